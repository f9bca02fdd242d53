#include "platform/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/diagnostics.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/memory_store.h"
#include "platform/registry/reg_text.h"
#include "platform/registry/regf_writer.h"
#include "platform/registry/template_hives.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

size_t index(HiveId h) { return static_cast<size_t>(h); }

// True when path has no empty name (no backslash at either end, none doubled).
bool isCanonicalPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '\\' || path.back() == '\\') return false;
  const char* at = path.data();
  const char* const end = at + path.size();
  // A backslash is never the last character, so the one after it can be read.
  while ((at = static_cast<const char*>(std::memchr(at, '\\', static_cast<size_t>(end - at)))))
    if (*++at == '\\') return false;
  return true;
}

// True when path names HKLM\\SYSTEM itself (whose listing adds CurrentControlSet).
bool isSystemRoot(std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return iequals(path, "SYSTEM");
}

// True when canonicalPath has at least depth components, counting only as far as needed.
bool depthAtLeast(std::string_view canonicalPath, size_t depth) {
  if (depth == 0) return true;
  if (canonicalPath.empty()) return false;
  size_t count = 1;
  for (size_t at = canonicalPath.find('\\'); count < depth && at != std::string_view::npos;
       at = canonicalPath.find('\\', at + 1))
    ++count;
  return count >= depth;
}

// The number of names of a path in normal form.
int namesIn(std::string_view canonicalPath) {
  if (canonicalPath.empty()) return 0;
  return static_cast<int>(std::count(canonicalPath.begin(), canonicalPath.end(), '\\')) + 1;
}

std::string canonical(std::string_view path) {
  if (isCanonicalPath(path)) return std::string(path);
  std::string out;
  for (std::string_view part : splitKeyPath(path)) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// The keys below HKLM\SOFTWARE that Windows 7 shares between the 32- and 64-bit views.
constexpr const char* kSharedSoftwareKeys[] = {
    "Microsoft\\COM3",
    "Microsoft\\Cryptography\\Calais\\Current",
    "Microsoft\\Cryptography\\Calais\\Readers",
    "Microsoft\\Cryptography\\Services",
    "Microsoft\\CTF\\SystemShared",
    "Microsoft\\CTF\\TIP",
    "Microsoft\\DFS",
    "Microsoft\\Driver Signing",
    "Microsoft\\EnterpriseCertificates",
    "Microsoft\\EventSystem",
    "Microsoft\\MSMQ",
    "Microsoft\\Non-Driver Signing",
    "Microsoft\\Notepad\\DefaultFonts",
    "Microsoft\\OLE",
    "Microsoft\\RAS",
    "Microsoft\\RPC",
    "Microsoft\\Shared Tools\\MSInfo",
    "Microsoft\\SystemCertificates",
    "Microsoft\\TermServLicensing",
    "Microsoft\\Transaction Server",
    "Microsoft\\Windows\\CurrentVersion\\App Paths",
    "Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cursors\\Schemes",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons",
    "Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap",
    "Microsoft\\Windows\\CurrentVersion\\Group Policy",
    "Microsoft\\Windows\\CurrentVersion\\Policies",
    "Microsoft\\Windows\\CurrentVersion\\PreviewHandlers",
    "Microsoft\\Windows\\CurrentVersion\\Setup",
    "Microsoft\\Windows\\CurrentVersion\\Telephony\\Locations",
    "Microsoft\\Windows NT\\CurrentVersion\\Console",
    "Microsoft\\Windows NT\\CurrentVersion\\FontDpi",
    "Microsoft\\Windows NT\\CurrentVersion\\FontLink",
    "Microsoft\\Windows NT\\CurrentVersion\\FontMapper",
    "Microsoft\\Windows NT\\CurrentVersion\\Fonts",
    "Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes",
    "Microsoft\\Windows NT\\CurrentVersion\\Gre_Initialize",
    "Microsoft\\Windows NT\\CurrentVersion\\LanguagePack",
    "Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
    "Microsoft\\Windows NT\\CurrentVersion\\Perflib",
    "Microsoft\\Windows NT\\CurrentVersion\\Ports",
    "Microsoft\\Windows NT\\CurrentVersion\\Print",
    "Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
    "Microsoft\\Windows NT\\CurrentVersion\\Time Zones",
    "Policies",
    "RegisteredApplications",
};

// The class keys Windows 7 redirects in the 32-bit view; the other class keys are shared.
constexpr const char* kRedirectedClassKeys[] = {"CLSID", "DirectShow", "Interface", "Media Type",
                                                "MediaFoundation"};

bool isUnder(std::string_view path, std::string_view prefix) {
  return iequals(path, prefix) ||
         (path.size() > prefix.size() && path[prefix.size()] == '\\' && istartsWith(path, prefix));
}

// A path below a Classes root in the 32-bit view.
std::string classesRule(std::string_view path) {
  auto parts = splitKeyPath(path);
  if (parts.empty()) return std::string(path);
  for (const char* k : kRedirectedClassKeys)
    if (iequals(parts[0], k)) return joinKeyPath("Wow6432Node", path);
  return std::string(path);
}

// A path below HKLM\SOFTWARE in the 32-bit view.
std::string softwareRule(std::string_view path) {
  auto parts = splitKeyPath(path);
  if (parts.empty()) return "Wow6432Node";
  if (iequals(parts[0], "Wow6432Node")) return std::string(path);
  if (iequals(parts[0], "Classes"))
    return joinKeyPath("Classes",
                       classesRule(path.substr(std::min(path.size(), parts[0].size() + 1))));
  for (const char* shared : kSharedSoftwareKeys)
    if (isUnder(path, shared)) return std::string(path);
  return joinKeyPath("Wow6432Node", path);
}

// The rest of path after its first n components. The parts of a canonical path are views
// into it, one backslash apart, so the rest is one piece of it.
std::string restAfter(const std::vector<std::string_view>& parts, size_t n) {
  if (n >= parts.size()) return {};
  bool contiguous = true;
  for (size_t i = n + 1; i < parts.size() && contiguous; ++i)
    contiguous = parts[i].data() == parts[i - 1].data() + parts[i - 1].size() + 1;
  if (contiguous)
    return std::string(parts[n].data(), static_cast<size_t>(parts.back().data() - parts[n].data()) +
                                            parts.back().size());
  std::string out;
  for (size_t i = n; i < parts.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += parts[i];
  }
  return out;
}

std::filesystem::path caseInsensitive(const std::filesystem::path& base, std::string_view winRel) {
  std::filesystem::path cur = base;
  std::error_code ec;
  for (std::string_view part : splitKeyPath(winRel)) {
    std::filesystem::path exact = cur / std::string(part);
    if (std::filesystem::exists(std::filesystem::symlink_status(exact, ec))) {
      cur = exact;
      continue;
    }
    bool found = false;
    for (std::filesystem::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
      if (iequals(it->path().filename().string(), part)) {
        cur = it->path();
        found = true;
        break;
      }
    }
    if (!found) cur = exact;
  }
  return cur;
}

std::string backslashed(std::string_view winPath) {
  std::string s(winPath);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A lock for the short sections of one handle's state (threads seldom share a handle, so it is
// almost never contended).
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// A handle's state.
struct KeyState : std::enable_shared_from_this<KeyState> {
  //! Set when the handle is closed: a thread that remembers the state (LastHandle) looks again.
  std::atomic<bool> closed{false};
  //! Set while the thread that opened the handle remembers the state by its address alone (as
  //! its last handle): a thread that closes the handle meanwhile leaves the state to the table
  //! (HandleTable::park) until the opener lets it go, so it is neither freed nor reused under it.
  std::atomic<bool> heldByOpener{false};
  std::shared_ptr<MachineRegistry> registry;
  HKEY root = 0;
  std::string path;
  bool view32 = true;
  uint32_t granted = 0;
  //! The lists regEnumKey and regEnumValue take their names from (under listMutex: threads may
  //! share a handle).
  std::mutex listMutex;
  std::vector<std::string> keyList;
  std::vector<std::string> valueList;
  //! Where the key lives when it has one hive-file place: reads go straight to the store. A
  //! spare state (see ThreadHandles) keeps its closed handle's place for the next open: its
  //! path's storage, and its store while the state keeps its registry (a place below a handle
  //! of the same store then takes no new reference).
  std::optional<MachineRegistry::Target> direct;
  //! A classes-root key's places with their cells: reads go by cell while both stores' stamps
  //! stay.
  std::optional<MachineRegistry::ClassesPlaces> classes;
  //! The values as regEnumValues listed them last from one hive-file place (a direct key's, or
  //! a classes-root key's single place), with types, sizes, places and short data: valid while
  //! that store's change stamp stays, so that the size and data queries of a walk need no
  //! lookup by name. Taken after the registry's lock and before the store's.
  struct ListedValues {
    SpinLock mutex;
    bool valid = false;
    const HiveRegistryStore* store = nullptr;
    uint64_t stamp = 0;
    std::vector<HiveRegistryStore::ValueEntry> entries;
    size_t hint = 0;
    //! The entry named exactly name while the list is hive's current one, else nullptr.
    const HiveRegistryStore::ValueEntry* find(std::string_view name,
                                              const HiveRegistryStore& hive) {
      if (!valid || store != &hive || stamp != hive.changeStamp()) return nullptr;
      const size_t count = entries.size();
      size_t at = hint < count ? hint : 0;
      for (size_t i = 0; i < count; ++i, at = at + 1 == count ? 0 : at + 1) {
        if (entries[at].name == name) {
          hint = at;
          return entries[at].handle ? &entries[at] : nullptr;
        }
      }
      return nullptr;
    }
  } listed;
  //! The keys above a handle opened below another (see MachineRegistry::openBelow).
  MachineRegistry::KeysAbove above;
};

// The open handles: a slot per handle, reused after it is closed. A handle's number carries its
// slot and the slot's generation, so a closed handle stays invalid after its slot is reused.
class HandleTable {
 public:
  static constexpr HKEY kFirst = 0x1000;
  static constexpr uint32_t kSlotBits = 20;
  static constexpr uint32_t kSlots = 1u << kSlotBits;
  static constexpr uint32_t kGenerationMask = 0xFF;
  //! Closed slots wait in line until this many are free, so a number comes back only late.
  static constexpr size_t kMinFree = 64;

  //! The new handle's number, the state taken; 0 when every slot is taken (state then stays).
  //! When the handle is added and closing is open, closing is removed as by remove() in the
  //! same look (its state to closed, for the caller to release outside the lock).
  HKEY add(std::shared_ptr<KeyState>& state, HKEY closing = 0,
           std::shared_ptr<KeyState>* closed = nullptr) {
    std::lock_guard lock(mutex_);
    const HKEY key = addLocked(state);
    if (key != 0 && closing != 0 && closing != key) *closed = removeLocked(closing);
    return key;
  }

  std::shared_ptr<KeyState> find(HKEY key) {
    std::lock_guard lock(mutex_);
    Slot* s = live(key);
    return s ? s->state : nullptr;
  }

  //! The state of a closed handle, for the caller to release outside the lock.
  std::shared_ptr<KeyState> remove(HKEY key) {
    std::lock_guard lock(mutex_);
    return removeLocked(key);
  }

  //! Keeps a closed handle's state that its opener still remembers by address, until it lets it
  //! go; the states parked before that their openers let go meanwhile are released. (A thread
  //! remembers one state so, so at most one a thread waits here.)
  void park(std::shared_ptr<KeyState> state) {
    std::vector<std::shared_ptr<KeyState>> released;  // let go after the lock
    std::lock_guard lock(mutex_);
    releaseParkedLocked(released);
    parked_.push_back(std::move(state));
  }
  //! Releases the parked states that their openers let go.
  void releaseParked() {
    std::vector<std::shared_ptr<KeyState>> released;
    std::lock_guard lock(mutex_);
    releaseParkedLocked(released);
  }

 private:
  HKEY addLocked(std::shared_ptr<KeyState>& state) {
    uint32_t slot = 0;
    if (free_.size() > kMinFree || (slots_.size() >= kSlots && free_.size() != 0)) {
      slot = free_.pop();
    } else if (slots_.size() < kSlots) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      return 0;
    }
    Slot& s = slots_[slot];
    s.state = std::move(state);
    return numberOf(slot, s.generation);
  }
  std::shared_ptr<KeyState> removeLocked(HKEY key) {
    Slot* s = live(key);
    if (!s) return nullptr;
    std::shared_ptr<KeyState> state = std::move(s->state);
    s->state.reset();
    state->closed.store(true, std::memory_order_release);
    s->generation = (s->generation + 1) & kGenerationMask;
    free_.push(static_cast<uint32_t>(s - slots_.data()));
    return state;
  }
  void releaseParkedLocked(std::vector<std::shared_ptr<KeyState>>& released) {
    for (size_t i = 0; i < parked_.size();) {
      if (parked_[i]->heldByOpener.load(std::memory_order_acquire)) {
        ++i;
        continue;
      }
      released.push_back(std::move(parked_[i]));
      parked_[i] = std::move(parked_.back());
      parked_.pop_back();
    }
  }
  struct Slot {
    std::shared_ptr<KeyState> state;
    uint32_t generation = 0;
  };
  static HKEY numberOf(uint32_t slot, uint32_t generation) {
    return kFirst + (((generation << kSlotBits) | slot) << 2);
  }
  //! The slot of an open handle (under the lock), nullptr for any other number.
  Slot* live(HKEY key) {
    if (key < kFirst || isPredefinedKey(key) || (key & 3) != 0) return nullptr;
    const uint32_t n = (key - kFirst) >> 2;
    const uint32_t slot = n & (kSlots - 1);
    const uint32_t generation = n >> kSlotBits;
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    return s.generation == generation && s.state ? &s : nullptr;
  }

  //! The closed slots in the order they were closed (a ring that grows when full).
  class FreeSlots {
   public:
    size_t size() const { return count_; }
    void push(uint32_t slot) {
      if (count_ == ring_.size()) {
        std::vector<uint32_t> grown(std::max<size_t>(64, ring_.size() * 2));
        for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
        ring_ = std::move(grown);
        head_ = 0;
      }
      ring_[(head_ + count_) & (ring_.size() - 1)] = slot;
      ++count_;
    }
    uint32_t pop() {
      const uint32_t slot = ring_[head_];
      head_ = (head_ + 1) & (ring_.size() - 1);
      --count_;
      return slot;
    }

   private:
    std::vector<uint32_t> ring_;  // a power of two long
    size_t head_ = 0;
    size_t count_ = 0;
  };

  SpinLock mutex_;
  std::vector<Slot> slots_;
  FreeSlots free_;
  std::vector<std::shared_ptr<KeyState>> parked_;
};

// Made before any other object of the program (it needs no constructor), so that handles closed
// by objects that end with the program still find it.
constinit HandleTable g_handles;
HandleTable& handles() { return g_handles; }

// A thread's own part of the handles, taken without any lock:
// - the handle it opened or looked up last, so that a run of calls on one key finds it without
//   the table. Trusted while its state is not closed. A state this thread opened is remembered
//   by address (KeyState::heldByOpener keeps it from being freed or reused meanwhile), one it
//   looked up is held;
// - the states of handles it closed, for its next opens (their strings keep their room, and
//   each keeps its registry while that is the current one, so the next handle on it needs no
//   new reference).
// The first is kept apart from what needs destroying, so that the calls on a handle reach it
// without the thread's storage being set up.
struct LastHandle {
  HKEY key = 0;
  KeyState* state = nullptr;
  bool held = false;  //!< looked up: ThreadHandles::lastHeld holds it
  //! Set once the thread's own part is gone (a handle closed while the thread ends): no more
  //! spare states and no state remembered by address.
  bool ended = false;
};
constinit thread_local LastHandle t_last;
struct ThreadHandles {
  static constexpr size_t kMaxSpare = 16;
  std::shared_ptr<KeyState> lastHeld;
  std::vector<std::shared_ptr<KeyState>> spare;
  ~ThreadHandles();
};
thread_local ThreadHandles t_handles;

void forgetLastHandle() {
  LastHandle& last = t_last;
  if (last.held) {
    t_handles.lastHeld.reset();
  } else if (last.state) {
    // Read before the state is let go: once it is, a thread that closed it may free it. Closed
    // by another thread meanwhile: parked, and released now (one parked just after this look
    // waits for the next park).
    const bool closed = last.state->closed.load(std::memory_order_acquire);
    last.state->heldByOpener.store(false, std::memory_order_release);
    if (closed) handles().releaseParked();
  }
  last.key = 0;
  last.state = nullptr;
  last.held = false;
}

ThreadHandles::~ThreadHandles() {
  forgetLastHandle();
  spare.clear();
  t_last.ended = true;
}

// This thread's last handle when it is key and open (never a root: roots are not remembered).
KeyState* lastHandleIf(HKEY key) {
  const LastHandle& last = t_last;
  return last.state && last.key == key && !last.state->closed.load(std::memory_order_acquire)
             ? last.state
             : nullptr;
}

// lastHandleState when key is not this thread's last handle.
[[gnu::noinline]] KeyState* lookUpHandle(HKEY key) {
  LastHandle& last = t_last;
  std::shared_ptr<KeyState> found = handles().find(key);
  forgetLastHandle();
  if (found && !last.ended) {
    last.key = key;
    last.state = found.get();
    last.held = true;
    t_handles.lastHeld = std::move(found);
  }
  return last.state;
}

// The state of key, from this thread's last handle or else the table (it then becomes the last
// handle); valid until this thread looks up, opens or closes another handle.
KeyState* lastHandleState(HKEY key) {
  if (KeyState* s = lastHandleIf(key)) return s;
  return lookUpHandle(key);
}

std::shared_ptr<KeyState> findHandle(HKEY key) {
  KeyState* s = lastHandleState(key);
  if (!s) return t_last.ended ? handles().find(key) : nullptr;  // held nowhere then
  return t_last.held ? t_handles.lastHeld : s->shared_from_this();
}

// A new state (out of line: an open most often takes a spare one).
[[gnu::noinline]] std::shared_ptr<KeyState> freshState() { return std::make_shared<KeyState>(); }

// A state for a new handle: one this thread closed before, or a new one.
std::shared_ptr<KeyState> newState() {
  if (t_last.ended) [[unlikely]]
    return freshState();
  ThreadHandles& t = t_handles;
  if (t.spare.empty()) return freshState();
  std::shared_ptr<KeyState> s = std::move(t.spare.back());
  t.spare.pop_back();
  return s;
}

// The registry a thread found current last and the change count of the current machine then (the
// address and the count apart from the reference, read without the thread storage's setup).
struct FoundRegistry {
  uint64_t changes = 0;
  const MachineRegistry* address = nullptr;
};
constinit thread_local FoundRegistry t_found;
thread_local std::weak_ptr<MachineRegistry> t_foundRegistry;

// Keeps the state of a closed handle that nothing else holds for this thread's next handle; it
// keeps its registry when that is the one the thread found current last.
void recycle(std::shared_ptr<KeyState> state) {
  if (state->heldByOpener.load(std::memory_order_acquire)) {
    handles().park(std::move(state));
    return;
  }
  if (t_last.ended || state.use_count() != 1) return;
  ThreadHandles& t = t_handles;
  if (t.spare.size() >= ThreadHandles::kMaxSpare) return;
  KeyState& s = *state;
  if (s.registry.get() != t_found.address) {
    s.registry.reset();
    if (s.direct) s.direct->store.reset();
  }
  s.root = 0;
  s.path.clear();
  s.view32 = true;
  s.granted = 0;
  s.keyList.clear();
  s.valueList.clear();
  s.classes.reset();
  s.listed.valid = false;
  s.closed.store(false, std::memory_order_relaxed);  // nothing else holds it
  t.spare.push_back(std::move(state));
}

// Adds a new handle's state to the table; it becomes this thread's last handle, remembered by
// address. 0 when the table is full. Once it is added, closing (0: none) is closed as by
// regCloseKey, in the same look at the table.
HKEY addHandle(std::shared_ptr<KeyState>& state, HKEY closing = 0) {
  LastHandle& last = t_last;
  KeyState* s = state.get();
  const bool remember = !last.ended;
  // Set before the table's lock publishes the handle to other threads.
  if (remember) s->heldByOpener.store(true, std::memory_order_relaxed);
  // The thread lets go of the handle it closes before the table marks it closed (as regCloseKey).
  if (closing != 0 && last.key == closing) forgetLastHandle();
  std::shared_ptr<KeyState> closed;
  const HKEY key = handles().add(state, closing, &closed);
  if (!key) {
    s->heldByOpener.store(false, std::memory_order_relaxed);
    return 0;
  }
  if (remember) {
    if (last.state) forgetLastHandle();
    last.key = key;
    last.state = s;
    // The thread's storage set up, so that its end lets the state go.
    [[maybe_unused]] ThreadHandles& own = t_handles;
  }
  if (closed) recycle(std::move(closed));
  return key;
}

// The state behind a handle; a predefined root gets a fresh state on the current registry.
std::shared_ptr<KeyState> stateOf(HKEY key) {
  if (isPredefinedKey(key)) {
    auto s = std::make_shared<KeyState>();
    s->registry = MachineRegistry::current();
    s->root = key;
    s->view32 = s->registry->is64BitMachine();
    s->granted = keyaccess::AllAccess;
    return s;
  }
  return findHandle(key);
}

// The state behind key for a call that looks up no other handle before it ends: a handle's state
// is borrowed from this thread's last-handle slot, which keeps it until then, so no reference is
// taken; a root's fresh state is held in keep.
[[gnu::noinline]] KeyState* borrowOther(HKEY key, std::shared_ptr<KeyState>& keep) {
  if (isPredefinedKey(key) || t_last.ended) {
    keep = stateOf(key);
    return keep.get();
  }
  return lookUpHandle(key);
}
KeyState* borrowState(HKEY key, std::shared_ptr<KeyState>& keep) {
  if (KeyState* s = lastHandleIf(key)) return s;
  return borrowOther(key, keep);
}

// True when path goes on below the key whose path is keyPath's first n characters.
bool pathGoesOnAt(std::string_view path, std::string_view keyPath, size_t n) {
  return path.size() > n && n <= keyPath.size() && path[n] == '\\' &&
         std::memcmp(path.data(), keyPath.data(), n) == 0;
}

// Whether names are one name or more in normal form; oneName receives whether they are one.
bool namesInNormalForm(std::string_view names, bool& oneName) {
  if (names.empty()) [[unlikely]]
    return false;
  oneName = std::memchr(names.data(), '\\', names.size()) == nullptr;
  return oneName || isCanonicalPath(names);
}

// Whether path goes on below the key whose path is keyPath or below one of the keys above it
// (the nearest): n receives the length of that key's path, up how many names above keyPath's
// key it is.
bool keyPathIsBelow(std::string_view path, std::string_view keyPath,
                    const MachineRegistry::KeysAbove& keys, size_t& n, size_t& up) {
  n = keyPath.size();
  up = 0;
  if (pathGoesOnAt(path, keyPath, n)) return true;
  while (up < keys.count && !pathGoesOnAt(path, keyPath, keys.pathLength[up])) ++up;
  if (up == keys.count) return false;
  n = keys.pathLength[up];
  ++up;
  return true;
}

// Whether path goes on, with names in normal form, below the key of the handle near or below
// one of the keys above it that the handle holds (the nearest): then path is in normal form (as
// near's is), and shared receives that key.
bool sharedKeyOf(const KeyState& near, std::string_view path, MachineRegistry::SharedKey& shared) {
  size_t n = 0;
  size_t up = 0;
  if (!keyPathIsBelow(path, near.path, near.above, n, up)) return false;
  // The shared key's path is near's up to a backslash: in normal form unless empty.
  if (n == 0 || path[n - 1] == '\\') [[unlikely]]
    return false;
  if (!namesInNormalForm(path.substr(n + 1), shared.oneName)) return false;
  shared.length = n;
  shared.up = up;
  return true;
}

// Whether parentPath\subKey is in normal form as it stands, for a handle's path parentPath (in
// normal form): then shared receives the parent as the key the two share.
bool sharedKeyBelow(std::string_view parentPath, std::string_view subKey,
                    MachineRegistry::SharedKey& shared) {
  if (parentPath.empty() || parentPath.back() == '\\' || !namesInNormalForm(subKey, shared.oneName))
    return false;
  shared.length = parentPath.size();
  shared.up = 0;
  return true;
}

// parent\subKey in normal form (no empty components), built in one string. (Out of line: the
// opens of paths in normal form below a handle or near one need not.)
[[gnu::noinline]] void joinCanonical(std::string& out, std::string_view parent,
                                     std::string_view subKey) {
  out.clear();
  out.reserve(parent.size() + subKey.size() + 1);
  out.append(parent.data(), parent.size());
  while (!out.empty() && out.back() == '\\') out.pop_back();
  if (isCanonicalPath(subKey)) {
    if (!out.empty() && !subKey.empty()) out += '\\';
    out.append(subKey.data(), subKey.size());
    return;
  }
  size_t start = 0;
  while (start < subKey.size()) {
    size_t end = subKey.find('\\', start);
    if (end == std::string_view::npos) end = subKey.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(subKey.substr(start, end - start));
    }
    start = end + 1;
  }
}

bool view32For(uint32_t sam, const MachineRegistry& registry, bool parentView32) {
  if (!registry.is64BitMachine()) return false;
  if (sam & keyaccess::Wow64_64Key) return false;
  if (sam & keyaccess::Wow64_32Key) return true;
  return parentView32;
}

bool view32For(uint32_t sam, const KeyState& parent) {
  return view32For(sam, *parent.registry, parent.view32);
}

// Direct places are hive-file places (see MachineRegistry::directTarget).
HiveRegistryStore& hiveOf(const MachineRegistry::Target& t) {
  return static_cast<HiveRegistryStore&>(*t.store);
}

// The existence check of a direct place, keeping the key's cell in it.
long findCell(MachineRegistry::Target& t) { return hiveOf(t).keyCell(t.path, t.cell); }

std::weak_ptr<Machine> g_registryMachine;
std::shared_ptr<MachineRegistry> g_registry;
//! Registries that were replaced while something still held them (open handles, spare
//! states): committed again at the end of the process if still there.
std::vector<std::weak_ptr<MachineRegistry>> g_replacedRegistries;
std::mutex g_registryMutex;

// True when registry (held by the caller) is the current registry as this thread found it last
// and the current machine has not changed since: no lock and no reference taken.
bool isCurrentRegistry(const MachineRegistry* registry) {
  const FoundRegistry& found = t_found;
  // A live registry at the address found is the one found (registry holds it alive).
  return registry && found.address == registry && found.changes == Machine::currentChanges() &&
         !t_foundRegistry.expired();
}

}  // namespace

// ---- MachineRegistry --------------------------------------------------------------------------

MachineRegistry::MachineRegistry(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {
  MachineState st = machine_->state();
  is64_ = st.os.is64Bit;
  isAdmin_ = st.isAdmin;
  isSystem_ = st.runningAsSystem;
  userSid_ = st.userSid;
  auto linuxOf = [&](std::string_view winPath) -> std::filesystem::path {
    std::string p = backslashed(winPath);
    if (p.size() < 2 || p[1] != ':') return {};
    std::filesystem::path drive = machine_->driveFolder(p[0]);
    if (drive.empty()) return {};
    return caseInsensitive(drive, std::string_view(p).substr(2));
  };
  std::string config = backslashed(st.systemRoot) + "\\System32\\config\\";
  hivePaths_[index(HiveId::Software)] = linuxOf(config + "SOFTWARE");
  hivePaths_[index(HiveId::System)] = linuxOf(config + "SYSTEM");
  hivePaths_[index(HiveId::DefaultUser)] = linuxOf(config + "DEFAULT");
  std::string profile = backslashed(st.userProfile);
  hivePaths_[index(HiveId::User)] = linuxOf(profile + "\\NTUSER.DAT");
  hivePaths_[index(HiveId::UserClasses)] = linuxOf(backslashed(userClassesHivePath(st)));
  token_.userSid = userSid_;
  token_.groups = {wellknownsid::Everyone, wellknownsid::Users, "S-1-5-4", "S-1-5-11"};
  if (isAdmin_) token_.groups.emplace_back(wellknownsid::Administrators);
  if (isSystem_) {
    token_.groups.emplace_back(wellknownsid::System);
    token_.groups.emplace_back(wellknownsid::Administrators);
  }
  token_.mayTakeOwnership = isAdmin_ || isSystem_;
  if (st.readOnly) {
    for (const std::string& key : st.registryOverlay) {
      std::vector<std::string_view> parts = splitKeyPath(key);
      if (parts.size() < 2) continue;
      OverlayKey o;
      if (iequals(parts[0], "HKEY_CURRENT_USER")) {
        o.root = HKEY_CURRENT_USER;
      } else if (iequals(parts[0], "HKEY_LOCAL_MACHINE") && iequals(parts[1], "SOFTWARE") &&
                 parts.size() > 2) {
        o.root = HKEY_LOCAL_MACHINE;
      } else {
        continue;  // only the user's tree and HKLM\SOFTWARE have an overlay hive
      }
      o.parts.assign(parts.begin() + 1, parts.end());
      size_t& deepest = overlayDepth_[o.root == HKEY_LOCAL_MACHINE ? 0 : 1];
      deepest = std::max(deepest, o.parts.size());
      overlayKeys_.push_back(std::move(o));
    }
  }
  for (HKEY root = HKEY_CLASSES_ROOT; root <= HKEY_DYN_DATA; ++root)
    for (const bool view32 : {false, true})
      stableDepths_[root - HKEY_CLASSES_ROOT][view32 ? 1 : 0] = stableDepth(root, view32);
}

bool MachineRegistry::overlaid(HKEY root, const std::vector<std::string_view>& parts,
                               size_t skip) const {
  for (const OverlayKey& o : overlayKeys_) {
    if (o.root != root || parts.size() < skip + o.parts.size()) continue;
    bool below = true;
    for (size_t i = 0; i < o.parts.size() && below; ++i)
      below = iequals(parts[skip + i], o.parts[i]);
    if (below) return true;
  }
  return false;
}

std::shared_ptr<RegistryStore> MachineRegistry::overlayStore(HiveId hive) {
  std::string problem;
  std::shared_ptr<RegistryStore> result;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<RegistryStore>& slot = overlayStores_[index(hive)];
    if (!slot) {
      const std::string name =
          hive == HiveId::User ? "NTUSER.DAT-" + userSid_ : std::string("SOFTWARE");
      const std::filesystem::path folder = machine_->runFolder() / "overlay" / "registry";
      const std::filesystem::path path = folder / name;
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        // Made beside its place and linked in, so that a hive another program made meanwhile
        // is never replaced.
        std::filesystem::create_directories(folder, ec);
        const std::filesystem::path made = folder / (name + ".new-" + std::to_string(::getpid()));
        if (!writeEmptyHive(made, "ROOT", name)) std::filesystem::create_hard_link(made, path, ec);
        std::filesystem::remove(made, ec);
      }
      auto store = std::make_shared<HiveRegistryStore>(
          path, machine_->runFolder() / ("registry-overlay-" + name + ".lock"));
      if (!store->openError().empty())
        problem = "The registry hive cannot be opened: " + store->openError();
      slot = std::move(store);
    }
    result = slot;
  }
  if (!problem.empty()) reportDiagnostic(problem);
  return result;
}

MachineRegistry::~MachineRegistry() { flush(); }

std::shared_ptr<MachineRegistry> MachineRegistry::current() {
  // While the current machine stays, each thread takes the registry it found last without the
  // two locks below (an open from a root whose spare state holds it asks isCurrentRegistry).
  FoundRegistry& last = t_found;
  const uint64_t changes = Machine::currentChanges();
  if (last.changes == changes)
    if (std::shared_ptr<MachineRegistry> r = t_foundRegistry.lock()) return r;
  std::shared_ptr<MachineRegistry> found = currentLocked();
  last.changes = changes;  // read before the lookup: a change meanwhile makes the next one look
  last.address = found.get();
  t_foundRegistry = found;
  // This thread's spare states let go of a registry that is no longer the current one.
  if (!t_last.ended)
    for (std::shared_ptr<KeyState>& s : t_handles.spare)
      if (s->registry != found) {
        s->registry.reset();
        if (s->direct) s->direct->store.reset();
      }
  return found;
}

std::shared_ptr<MachineRegistry> MachineRegistry::currentLocked() {
  std::shared_ptr<Machine> machine = Machine::current();
  std::shared_ptr<MachineRegistry> old;
  std::lock_guard lock(g_registryMutex);
  if (g_registry && g_registryMachine.lock() == machine) return g_registry;
  old = std::move(g_registry);
  g_registry = std::make_shared<MachineRegistry>(machine);
  g_registryMachine = machine;
  if (old) {
    old->flush();
    std::erase_if(g_replacedRegistries,
                  [](const std::weak_ptr<MachineRegistry>& r) { return r.expired(); });
    g_replacedRegistries.push_back(old);
  }
  static const bool atExit = [] {
    std::atexit([] {
      std::vector<std::shared_ptr<MachineRegistry>> last;
      {
        std::lock_guard l(g_registryMutex);
        last.push_back(std::move(g_registry));
        for (const std::weak_ptr<MachineRegistry>& r : g_replacedRegistries)
          last.push_back(r.lock());
      }
      for (const std::shared_ptr<MachineRegistry>& r : last)
        if (r) r->flush();
    });
    return true;
  }();
  (void)atExit;
  return g_registry;
}

std::filesystem::path MachineRegistry::hivePath(HiveId hive) const {
  return hivePaths_[index(hive)];
}

std::shared_ptr<RegistryStore> MachineRegistry::store(HiveId hive) {
  std::string problem;
  std::shared_ptr<RegistryStore> result;
  {
    std::lock_guard lock(mutex_);
    size_t i = index(hive);
    if (!opened_[i]) {
      opened_[i] = true;
      if (hive == HiveId::Hardware) {
        stores_[i] = std::make_shared<MemoryRegistryStore>("HARDWARE");
      } else {
        std::error_code ec;
        const auto& p = hivePaths_[i];
        if (!p.empty() && std::filesystem::is_regular_file(p, ec)) {
          std::string id = p.filename().string();
          if (hive == HiveId::User || hive == HiveId::UserClasses) id += "-" + userSid_;
          auto hiveStore = std::make_shared<HiveRegistryStore>(
              p, machine_->runFolder() / ("registry-" + id + ".lock"));
          if (!hiveStore->openError().empty()) {
            problem = "The registry hive cannot be opened: " + hiveStore->openError();
          }
          stores_[i] = std::move(hiveStore);
        }
      }
    }
    result = stores_[i];
  }
  // The rest of the registry stays usable; the log says once what this hive lacks (outside the
  // lock: the log's writer may look up paths).
  if (!problem.empty()) reportDiagnostic(problem);
  return result;
}

void MachineRegistry::replaceStore(HiveId hive, std::shared_ptr<RegistryStore> store) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  stores_[index(hive)] = std::move(store);
  opened_[index(hive)] = true;
}

std::string MachineRegistry::hiveError(HiveId hive) {
  auto s = store(hive);
  if (auto* h = dynamic_cast<HiveRegistryStore*>(s.get())) return h->openError();
  return {};
}

std::string MachineRegistry::unreadableHive(HKEY root, std::string_view path) {
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    targets = resolve(root, path, false).targets;
  }
  for (const Target& t : targets) {
    const auto* h = dynamic_cast<const HiveRegistryStore*>(t.store.get());
    if (h == nullptr || !h->damaged()) continue;
    const std::string why = h->openError().empty() ? "a damaged cell was met" : h->openError();
    return "the registry hive " + hivePath(t.hive).filename().string() + " cannot be read: " + why;
  }
  return {};
}

RegAccessToken MachineRegistry::token() const { return token_; }

RegKeySecurity MachineRegistry::defaultSecurity(HiveId hive) const {
  RegKeySecurity sd;
  const uint8_t ci = aceflag::ContainerInherit;
  if (hive == HiveId::User || hive == HiveId::UserClasses) {
    sd.owner = userSid_;
    sd.group = wellknownsid::System;
    sd.dacl = {{acetype::Allow, ci, keyaccess::AllAccess, userSid_},
               {acetype::Allow, ci, keyaccess::AllAccess, wellknownsid::System},
               {acetype::Allow, ci, keyaccess::AllAccess, wellknownsid::Administrators},
               {acetype::Allow, ci, keyaccess::Read, wellknownsid::Restricted}};
  } else {
    sd.owner = wellknownsid::Administrators;
    sd.group = wellknownsid::System;
    sd.dacl = {{acetype::Allow, ci, keyaccess::Read, wellknownsid::Users},
               {acetype::Allow, ci, keyaccess::AllAccess, wellknownsid::Administrators},
               {acetype::Allow, ci, keyaccess::AllAccess, wellknownsid::System},
               {acetype::Allow, static_cast<uint8_t>(ci | aceflag::InheritOnly),
                keyaccess::GenericAll, wellknownsid::CreatorOwner}};
  }
  return sd;
}

long MachineRegistry::flush() {
  long first = regerr::Success;
  std::shared_ptr<RegistryStore> all[12];
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < 6; ++i) {
      all[i] = stores_[i];
      all[6 + i] = overlayStores_[i];
    }
  }
  for (auto& s : all) {
    if (!s || !s->dirty()) continue;
    long st = s->flush();
    if (st != regerr::Success && first == regerr::Success) first = st;
  }
  return first;
}

std::string MachineRegistry::currentControlSet() {
  uint32_t current = 1;
  if (auto sys = store(HiveId::System)) {
    RegValue v;
    if (sys->getValue("Select", "Current", v) == regerr::Success && v.type == regtype::Dword &&
        v.data.size() == 4) {
      uint32_t n = 0;
      for (size_t i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<uint8_t>(v.data[i])) << (8 * i);
      if (n >= 1 && n <= 999) current = n;
    }
  }
  char name[20];
  std::snprintf(name, sizeof name, "ControlSet%03u", current);
  return name;
}

std::string MachineRegistry::redirectedPath(HKEY root, std::string_view path, bool view32) {
  std::string p = canonical(path);
  if (!view32) return p;
  auto parts = splitKeyPath(p);
  switch (root) {
    case HKEY_LOCAL_MACHINE:
      if (!parts.empty() && iequals(parts[0], "SOFTWARE"))
        return joinKeyPath(std::string(parts[0]), softwareRule(restAfter(parts, 1)));
      return p;
    case HKEY_CLASSES_ROOT:
      return classesRule(p);
    case HKEY_CURRENT_USER:
      if (parts.size() >= 2 && iequals(parts[0], "Software") && iequals(parts[1], "Classes"))
        return joinKeyPath(std::string(parts[0]) + "\\" + std::string(parts[1]),
                           classesRule(restAfter(parts, 2)));
      return p;
    case HKEY_USERS:
      if (!parts.empty() && iendsWith(parts[0], "_Classes"))
        return joinKeyPath(std::string(parts[0]), classesRule(restAfter(parts, 1)));
      if (parts.size() >= 3 && iequals(parts[1], "Software") && iequals(parts[2], "Classes"))
        return joinKeyPath(restAfter({parts.begin(), parts.begin() + 3}, 0),
                           classesRule(restAfter(parts, 3)));
      return p;
    default:
      return p;
  }
}

MachineRegistry::Resolved MachineRegistry::resolve(HKEY root, std::string_view path, bool view32) {
  Resolved r;
  std::string p = redirectedPath(root, path, view32 && is64_);
  auto parts = splitKeyPath(p);
  auto single = [&](HiveId hive, std::string storePath) {
    auto s = store(hive);
    if (!s) {
      r.status = regerr::FileNotFound;
      return;
    }
    r.targets.push_back({s, hive, std::move(storePath), {}});
  };
  auto overlay = [&](HiveId hive, std::string storePath) {
    r.targets.push_back({overlayStore(hive), hive, std::move(storePath), {}});
  };
  auto userTree = [&](size_t skip) {
    // The program's own keys of a read-only machine live in the overlay; Software\Classes of a
    // user lives in the user's UsrClass.dat.
    if (overlaid(HKEY_CURRENT_USER, parts, skip))
      overlay(HiveId::User, restAfter(parts, skip));
    else if (parts.size() >= skip + 2 && iequals(parts[skip], "Software") &&
             iequals(parts[skip + 1], "Classes"))
      single(HiveId::UserClasses, restAfter(parts, skip + 2));
    else
      single(HiveId::User, restAfter(parts, skip));
  };
  switch (root) {
    case HKEY_LOCAL_MACHINE:
      if (parts.empty()) {
        r.isVirtual = true;
        if (store(HiveId::Hardware)) r.virtualChildren.emplace_back("HARDWARE");
        if (store(HiveId::Software)) r.virtualChildren.emplace_back("SOFTWARE");
        if (store(HiveId::System)) r.virtualChildren.emplace_back("SYSTEM");
      } else if (iequals(parts[0], "SOFTWARE")) {
        if (overlaid(HKEY_LOCAL_MACHINE, parts, 0))
          overlay(HiveId::Software, restAfter(parts, 1));
        else
          single(HiveId::Software, restAfter(parts, 1));
      } else if (iequals(parts[0], "SYSTEM")) {
        std::string rest = restAfter(parts, 1);
        if (parts.size() >= 2 && iequals(parts[1], "CurrentControlSet"))
          rest = joinKeyPath(currentControlSet(), restAfter(parts, 2));
        single(HiveId::System, rest);
      } else if (iequals(parts[0], "HARDWARE")) {
        single(HiveId::Hardware, restAfter(parts, 1));
      } else {
        r.status = regerr::FileNotFound;
      }
      break;
    case HKEY_USERS:
      if (parts.empty()) {
        r.isVirtual = true;
        if (store(HiveId::DefaultUser)) r.virtualChildren.emplace_back(".DEFAULT");
        if (store(HiveId::User)) r.virtualChildren.push_back(userSid_);
        if (store(HiveId::UserClasses)) r.virtualChildren.push_back(userSid_ + "_Classes");
      } else if (iequals(parts[0], userSid_)) {
        userTree(1);
      } else if (iequals(parts[0], userSid_ + "_Classes")) {
        single(HiveId::UserClasses, restAfter(parts, 1));
      } else if (iequals(parts[0], ".DEFAULT")) {
        single(HiveId::DefaultUser, restAfter(parts, 1));
      } else {
        r.status = regerr::FileNotFound;
      }
      break;
    case HKEY_CURRENT_USER:
      userTree(0);
      break;
    case HKEY_CLASSES_ROOT:
      // A key whose first name the user's classes lack is the machine's alone (most keys of
      // the classes root are): one place to look in, while the user's classes keep the stamp
      // they have now.
      r.classesStamp = classesStamp();
      if (auto u = store(HiveId::UserClasses);
          u &&
          (r.classesStamp == 0 || parts.empty() || u->keyExists(parts[0]) != regerr::FileNotFound))
        r.targets.push_back({u, HiveId::UserClasses, p, {}});
      if (auto m = store(HiveId::Software))
        r.targets.push_back({m, HiveId::Software, joinKeyPath("Classes", p), {}});
      if (r.targets.empty()) r.status = regerr::FileNotFound;
      break;
    case HKEY_CURRENT_CONFIG:
      single(HiveId::System, joinKeyPath(currentControlSet() + "\\Hardware Profiles\\Current", p));
      break;
    default:
      r.status = regerr::FileNotFound;
      break;
  }
  return r;
}

std::shared_ptr<const MachineRegistry::Resolved> MachineRegistry::resolveCached(
    HKEY root, std::string_view path, bool view32) {
  if (!cachedValid_ || cachedRoot_ != root || cachedView32_ != view32 || cachedPath_ != path ||
      (root == HKEY_CLASSES_ROOT && cached_->classesStamp != classesStamp())) {
    keepResolved(root, path, view32, std::make_shared<const Resolved>(resolve(root, path, view32)));
  }
  return cached_;
}

void MachineRegistry::keepResolved(HKEY root, std::string_view path, bool view32,
                                   std::shared_ptr<const Resolved> r) {
  cached_ = std::move(r);
  cachedRoot_ = root;
  cachedView32_ = view32;
  cachedPath_.assign(path);
  cachedValid_ = true;
}

uint64_t MachineRegistry::classesStamp() {
  std::shared_ptr<RegistryStore> classes = store(HiveId::UserClasses);
  auto* hive = dynamic_cast<HiveRegistryStore*>(classes.get());
  if (hive == nullptr) return 0;
  hive->refresh();
  return hive->changeStamp();
}

std::optional<MachineRegistry::Target> MachineRegistry::existing(const Resolved& r) {
  for (const Target& t : r.targets)
    if (t.store->keyExists(t.path) == regerr::Success) return t;
  return std::nullopt;
}

std::optional<MachineRegistry::Target> MachineRegistry::writable(const Resolved& r) {
  if (r.targets.empty()) return std::nullopt;
  if (r.targets.size() > 1)
    if (auto e = existing(r)) return e;
  return r.targets.back();
}

// A status for a key that exists in no target: the first target's own answer (BadDb for a
// damaged hive), else FileNotFound.
static long missingStatus(const MachineRegistry::Resolved& r) {
  if (r.status != regerr::Success) return r.status;
  for (const auto& t : r.targets) {
    long s = t.store->keyExists(t.path);
    if (s != regerr::Success && s != regerr::FileNotFound) return s;
  }
  return regerr::FileNotFound;
}

long MachineRegistry::keyExists(HKEY root, std::string_view path, bool view32) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  if (r.isVirtual) return regerr::Success;
  if (existing(r)) return regerr::Success;
  return missingStatus(r);
}

long MachineRegistry::subKeyNames(HKEY root, std::string_view path, bool view32,
                                  std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  names.clear();
  if (r.isVirtual) {
    names = r.virtualChildren;
    return regerr::Success;
  }
  bool any = false;
  for (const Target& t : r.targets) {
    std::vector<std::string> part;
    if (t.store->subKeyNames(t.path, part) != regerr::Success) continue;
    any = true;
    if (names.empty()) {
      names = std::move(part);
      continue;
    }
    // The names kept so far, by name: a classes key merges thousands of names.
    names.reserve(names.size() + part.size());
    std::unordered_set<std::string_view, INameHash, INameEqual> seen(names.begin(), names.end());
    for (auto& n : part) {
      if (seen.count(n) != 0) continue;
      names.push_back(std::move(n));
      seen.insert(names.back());
    }
  }
  if (!any) return missingStatus(r);
  if (root == HKEY_LOCAL_MACHINE && isSystemRoot(path) &&
      std::none_of(names.begin(), names.end(),
                   [](const std::string& n) { return iequals(n, "CurrentControlSet"); }))
    names.emplace_back("CurrentControlSet");
  return regerr::Success;
}

// Adds the names of part that names lacks (in any letter case).
namespace {
// Drops each name that repeats one before it in any letter case (the merged listing's rule);
// the strings kept keep their storage.
void dropRepeatedNames(std::vector<std::string>& names) {
  size_t kept = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < kept && !seen; ++j) seen = iequals(names[j], names[i]);
    if (seen) continue;
    if (kept != i) names[kept].swap(names[i]);
    ++kept;
  }
  names.resize(kept);
}

// The names of part that no name of names repeats, appended to names.
void addValueNames(std::vector<std::string>& names, std::vector<std::string>& part) {
  names.insert(names.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  dropRepeatedNames(names);
}
}  // namespace

long MachineRegistry::valueNames(HKEY root, std::string_view path, bool view32,
                                 std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  names.clear();
  if (r.isVirtual) return regerr::Success;
  bool any = false;
  for (const Target& t : r.targets) {
    std::vector<std::string> part;
    if (t.store->valueNames(t.path, part) != regerr::Success) continue;
    any = true;
    addValueNames(names, part);
  }
  return any ? regerr::Success : missingStatus(r);
}

long MachineRegistry::getValue(HKEY root, std::string_view path, bool view32, std::string_view name,
                               RegValue& value) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  if (r.isVirtual) return regerr::FileNotFound;
  bool any = false;
  for (const Target& t : r.targets) {
    long s = t.store->getValue(t.path, name, value);
    if (s == regerr::Success) return s;
    if (s == regerr::BadDb) return s;
    if (t.store->keyExists(t.path) == regerr::Success) any = true;
  }
  return any ? regerr::FileNotFound : missingStatus(r);
}

long MachineRegistry::getValueInfo(HKEY root, std::string_view path, bool view32,
                                   std::string_view name, uint32_t& type, uint32_t& size) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  if (r.isVirtual) return regerr::FileNotFound;
  bool any = false;
  for (const Target& t : r.targets) {
    long s = t.store->getValueInfo(t.path, name, type, size);
    if (s == regerr::Success || s == regerr::BadDb) return s;
    if (t.store->keyExists(t.path) == regerr::Success) any = true;
  }
  return any ? regerr::FileNotFound : missingStatus(r);
}

long MachineRegistry::keyInfo(HKEY root, std::string_view path, bool view32, RegKeyInfo& info) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  info = {};
  if (r.isVirtual) {
    info.subKeys = static_cast<uint32_t>(r.virtualChildren.size());
    for (auto& c : r.virtualChildren)
      info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<uint32_t>(c.size()));
    return regerr::Success;
  }
  std::vector<Target> present;
  for (const Target& t : r.targets)
    if (t.store->keyExists(t.path) == regerr::Success) present.push_back(t);
  if (present.empty()) return missingStatus(r);
  if (present.size() == 1 && !(root == HKEY_LOCAL_MACHINE && isSystemRoot(path)))
    return present[0].store->keyInfo(present[0].path, info);
  // A merged key: count the union.
  long s = present[0].store->keyInfo(present[0].path, info);
  if (s != regerr::Success) return s;
  std::vector<std::string> keys, values;
  subKeyNames(root, path, view32, keys);
  valueNames(root, path, view32, values);
  for (size_t i = 1; i < present.size(); ++i) {
    RegKeyInfo other;
    if (present[i].store->keyInfo(present[i].path, other) != regerr::Success) continue;
    info.maxSubKeyLen = std::max(info.maxSubKeyLen, other.maxSubKeyLen);
    info.maxValueNameLen = std::max(info.maxValueNameLen, other.maxValueNameLen);
    info.maxValueLen = std::max(info.maxValueLen, other.maxValueLen);
  }
  info.subKeys = static_cast<uint32_t>(keys.size());
  info.values = static_cast<uint32_t>(values.size());
  return regerr::Success;
}

long MachineRegistry::createKey(HKEY root, std::string_view path, bool view32, uint32_t options,
                                bool* created) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  if (created) *created = false;
  Resolved r = resolve(root, path, view32);
  if (r.isVirtual) return regerr::Success;
  if (r.status != regerr::Success)
    return splitKeyPath(path).empty() ? r.status : regerr::AccessDenied;
  auto t = writable(r);
  if (!t) return regerr::FileNotFound;
  if (t->store->keyExists(t->path) == regerr::Success) return regerr::Success;
  std::string parent(parentKeyPath(t->path));
  if (!(options & keyoption::Volatile) && !t->path.empty() &&
      t->store->keyExists(parent) == regerr::Success && t->store->isVolatile(parent))
    return regerr::ChildMustBeVolatile;
  long s = t->store->createKey(t->path, created);
  if (s == regerr::Success && (options & keyoption::Volatile) && created && *created)
    t->store->setVolatile(t->path);
  return s;
}

long MachineRegistry::setValue(HKEY root, std::string_view path, bool view32, std::string_view name,
                               const RegValue& value) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  Resolved r = resolve(root, path, view32);
  if (r.isVirtual) return regerr::AccessDenied;
  auto t = existing(r);
  if (!t) return missingStatus(r);
  return t->store->setValue(t->path, name, value);
}

long MachineRegistry::deleteValue(HKEY root, std::string_view path, bool view32,
                                  std::string_view name) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  Resolved r = resolve(root, path, view32);
  if (r.isVirtual) return regerr::FileNotFound;
  auto t = existing(r);
  if (!t) return missingStatus(r);
  return t->store->deleteValue(t->path, name);
}

long MachineRegistry::deleteKey(HKEY root, std::string_view path, bool view32) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  Resolved r = resolve(root, path, view32);
  if (r.isVirtual) return regerr::AccessDenied;
  auto t = existing(r);
  if (!t) return missingStatus(r);
  if (t->path.empty()) return regerr::AccessDenied;  // a hive's root stays
  return t->store->deleteKey(t->path);
}

RegKeySecurity MachineRegistry::effectiveSecurity(const Target& t) {
  std::string p = t.path;
  int depth = 0;
  while (true) {
    if (auto sd = t.store->explicitSecurity(p)) {
      RegKeySecurity out = *sd;
      for (int i = 0; i < std::min(depth, 2); ++i) out = inheritSecurity(out);
      return out;
    }
    if (p.empty()) break;
    p = std::string(parentKeyPath(p));
    ++depth;
  }
  auto& inherited = inheritedDefaults_[index(t.hive)];
  if (!inherited) inherited = inheritSecurity(defaultSecurity(t.hive));
  return *inherited;
}

long MachineRegistry::getSecurity(HKEY root, std::string_view path, bool view32,
                                  RegKeySecurity& sd) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  const Resolved& r = *cached;
  if (r.isVirtual) {
    sd = defaultSecurity(HiveId::Software);
    return regerr::Success;
  }
  auto t = existing(r);
  if (!t) return missingStatus(r);
  sd = effectiveSecurity(*t);
  return regerr::Success;
}

long MachineRegistry::setSecurity(HKEY root, std::string_view path, bool view32,
                                  const RegKeySecurity& sd) {
  std::lock_guard lock(mutex_);
  forgetResolved();
  Resolved r = resolve(root, path, view32);
  if (r.isVirtual) return regerr::AccessDenied;
  auto t = existing(r);
  if (!t) return missingStatus(r);
  return t->store->setSecurity(t->path, sd);
}

std::optional<MachineRegistry::Target> MachineRegistry::directTargetLocked(HKEY root,
                                                                           std::string_view path,
                                                                           const Resolved& r) {
  if (root == HKEY_LOCAL_MACHINE && isSystemRoot(path)) return std::nullopt;
  // A classes-root key the machine alone has may get the user's too: its handles look anew.
  if (root == HKEY_CLASSES_ROOT || r.isVirtual || r.targets.size() != 1) return std::nullopt;
  if (!dynamic_cast<HiveRegistryStore*>(r.targets[0].store.get())) return std::nullopt;
  return r.targets[0];
}

std::optional<MachineRegistry::Target> MachineRegistry::directTarget(HKEY root,
                                                                     std::string_view path,
                                                                     bool view32) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  return directTargetLocked(root, path, *cached);
}

long MachineRegistry::checkAccessLocked(HKEY /*root*/, const Resolved& r, uint32_t desired,
                                        uint32_t* defaultGranted) {
  if (r.isVirtual) return regerr::Success;
  for (const Target& t : r.targets) t.store->refresh();
  auto t = existing(r);
  if (!t) return missingStatus(r);
  const long st = accessLocked(*t, desired);
  if (defaultGranted) *defaultGranted = t->defaultGranted;
  return st;
}

namespace {
// The rights an open asks to be checked.
uint32_t wantedRights(uint32_t desired) {
  uint32_t wanted = desired & ~keyaccess::Wow64Res;
  if (wanted & keyaccess::MaximumAllowed) wanted = keyaccess::QueryValue;
  return wanted;
}
}  // namespace

long MachineRegistry::accessLocked(Target& t, uint32_t desired) {
  t.defaultGranted = 0;
  const uint32_t wanted = wantedRights(desired);
  if (wanted == 0) return regerr::Success;
  if (!t.store->hasExplicitSecurity()) {
    // Every key of the tree has the default security: one decision per set of rights.
    auto key = std::make_pair(index(t.hive), wanted);
    auto it = defaultAccess_.find(key);
    if (it == defaultAccess_.end())
      it =
          defaultAccess_.emplace(key, keyAccessAllowed(effectiveSecurity(t), token_, wanted)).first;
    if (it->second) t.defaultGranted = wanted;
    return it->second ? regerr::Success : regerr::AccessDenied;
  }
  return keyAccessAllowed(effectiveSecurity(t), token_, wanted) ? regerr::Success
                                                                : regerr::AccessDenied;
}

long MachineRegistry::checkAccess(HKEY root, std::string_view path, bool view32, uint32_t desired) {
  std::lock_guard lock(mutex_);
  auto cached = resolveCached(root, path, view32);
  return checkAccessLocked(root, *cached, desired);
}

size_t MachineRegistry::stableDepth(HKEY root, bool view32) const {
  // The deepest component the root mapping, the 32-bit view and the overlay look at. In the
  // 32-bit view: HKLM\SOFTWARE plus the five components of the longest shared key. Otherwise
  // HKLM\SOFTWARE (SYSTEM and HARDWARE are never known keys), HKCU\Software\Classes and
  // HKU\<SID>\Software\Classes. An overlay key is as deep as its names. Below it a key's place
  // is its parent's place and its own name.
  size_t depth = 6;
  if (root == HKEY_CLASSES_ROOT)
    depth = 1;
  else if (!(view32 && is64_))
    depth = root == HKEY_LOCAL_MACHINE ? 1 : root == HKEY_CURRENT_USER ? 2 : 3;
  if (root == HKEY_LOCAL_MACHINE) return std::max(depth, overlayDepth_[0]);
  if (root == HKEY_CURRENT_USER) return std::max(depth, overlayDepth_[1]);
  if (root == HKEY_USERS && overlayDepth_[1] != 0) return std::max(depth, overlayDepth_[1] + 1);
  return depth;
}

bool MachineRegistry::placeNearKnownKey(HKEY root, std::string_view path, bool view32, Target& t,
                                        uint64_t& classesStamp) {
  // Known keys' paths are in normal form, so a path with a doubled backslash never shares keys
  // with one; only the ends need a look.
  if (path.empty() || path.front() == '\\' || path.back() == '\\') return false;
  const std::string_view parent = parentKeyPath(path);
  const size_t stable = stableDepth(root, view32);
  // The key shared with a known one lies at or above the parent: a parent above the stable depth
  // shares none deep enough (many keys straight below a shallow key ask here).
  if (!depthAtLeast(parent, stable)) return false;
  // The newest first: in a walk it is the key just opened, the parent of the next one.
  for (size_t i = 0; i < std::size(known_); ++i) {
    KnownKey& k = known_[(nextKnown_ + std::size(known_) - 1 - i) % std::size(known_)];
    if (!k.valid || k.root != root || k.view32 != view32) continue;
    // The key both paths begin with: the parent, the known key or the longest run of whole
    // names they share.
    const std::string_view known = k.path;
    size_t same = 0;
    const size_t shorter = std::min(known.size(), parent.size());
    while (same < shorter && known[same] == parent[same]) ++same;
    size_t shared = 0;  // the length of that key's path
    if (same == shorter && (known.size() == parent.size() ||
                            (known.size() > shorter ? known : parent)[shorter] == '\\'))
      shared = shorter;
    else if (const size_t cut = parent.substr(0, same).rfind('\\'); cut != std::string_view::npos)
      shared = cut;
    const std::string_view common = parent.substr(0, shared);
    if (!depthAtLeast(common, stable)) continue;
    if (k.root == HKEY_CLASSES_ROOT && this->classesStamp() != k.classesStamp) {
      k.valid = false;
      continue;
    }
    classesStamp = k.classesStamp;
    // Its place is the known place less the known key's names below it.
    std::string_view place = k.target.path;
    // (common is not empty and ends where a name of the known path ends).
    const std::string_view knownBelow = known.substr(shared);
    for (auto below = std::count(knownBelow.begin(), knownBelow.end(), '\\'); below > 0; --below) {
      const size_t cut = place.rfind('\\');
      place = cut == std::string_view::npos ? std::string_view() : place.substr(0, cut);
    }
    std::string_view rest = parent.substr(shared);  // "" or "\\Name..."
    if (place.empty() && !rest.empty()) rest.remove_prefix(1);
    const std::string_view name = lastKeyName(path);
    t.store = k.target.store;
    t.hive = k.target.hive;
    t.path.reserve(place.size() + rest.size() + 1 + name.size());
    t.path = place;
    t.path += rest;
    if (!t.path.empty()) t.path += '\\';
    t.path += name;
    return true;
  }
  return false;
}

void MachineRegistry::rememberKnownKey(HKEY root, std::string_view path, bool view32,
                                       const Resolved& r) {
  // Only single hive-file places whose mapping cannot change while the process runs (not
  // HKLM\SYSTEM, whose CurrentControlSet follows a value), and classes-root keys that are the
  // machine's alone, whose mapping follows from their first name while the user's classes stay.
  if (r.isVirtual || r.status != regerr::Success || r.targets.size() != 1) return;
  if (!isCanonicalPath(path)) return;
  const Target& t = r.targets[0];
  if (t.hive == HiveId::System || !dynamic_cast<HiveRegistryStore*>(t.store.get())) return;
  if (root == HKEY_CLASSES_ROOT && (t.hive != HiveId::Software || r.classesStamp == 0)) return;
  const size_t stable = stableDepth(root, view32);
  if (!depthAtLeast(path, stable)) return;
  KnownKey* slot = nullptr;
  for (KnownKey& k : known_)
    if (k.valid && k.root == root && k.view32 == view32 && k.path == path) slot = &k;
  if (slot == nullptr) {
    slot = &known_[nextKnown_];
    nextKnown_ = (nextKnown_ + 1) % std::size(known_);
  }
  slot->valid = true;
  slot->root = root;
  slot->view32 = view32;
  slot->path.assign(path);
  slot->target = t;
  slot->classesStamp = r.classesStamp;
}

long MachineRegistry::openAccess(HKEY root, std::string_view path, bool view32, uint32_t desired,
                                 std::optional<Target>& direct,
                                 std::optional<ClassesPlaces>* classes) {
  std::lock_guard lock(mutex_);
  Target t;
  if (direct) {
    t.path = std::move(direct->path);  // a closed handle's place: its storage
    direct.reset();
  }
  uint64_t stamp = 0;
  if (placeNearKnownKey(root, path, view32, t, stamp)) {
    // A known key's place is a single hive-file place, so the key is read there directly (a
    // classes-root key through the registry, which looks again at the user's classes).
    t.store->refresh();
    long st = findCell(t);
    if (st == regerr::Success) st = accessLocked(t, desired);
    if (root != HKEY_CLASSES_ROOT) {
      if (st == regerr::Success) {
        if (isCanonicalPath(path)) t.depth = namesIn(path);
        direct = std::move(t);
      }
      return st;
    }
    // The machine's alone while the user's classes keep the stamp the known key was found at.
    if (st == regerr::Success && classes && t.cell.node != 0) {
      ClassesPlaces& c = classes->emplace();
      c.places[0].store = store(HiveId::UserClasses);
      c.places[0].hive = HiveId::UserClasses;
      c.places[0].cell.stamp = stamp;
      c.places[1] = t;
      c.present[1] = true;
    }
    // What resolve() gives for the key while the user's classes keep that stamp: the
    // handle's next calls (its counts, its default value, its subkeys) find it in the cache.
    if (!cachedValid_ || cachedRoot_ != root || cachedView32_ != view32 || cachedPath_ != path) {
      auto r = std::make_shared<Resolved>();
      r->classesStamp = stamp;
      r->targets.push_back(std::move(t));
      keepResolved(root, path, view32, std::move(r));
    }
    return st;
  }
  auto cached = resolveCached(root, path, view32);
  if (root == HKEY_CLASSES_ROOT && classes) {
    for (const Target& place : cached->targets) place.store->refresh();
    ClassesPlaces c;
    if (classesPlacesOf(*cached, c)) {
      const long st = classesAccess(c, desired);
      if (st == regerr::Success) *classes = std::move(c);
      rememberKnownKey(root, path, view32, *cached);
      return st;
    }
  }
  uint32_t granted = 0;
  long st = checkAccessLocked(root, *cached, desired, &granted);
  if (st == regerr::Success) {
    direct = directTargetLocked(root, path, *cached);
    if (direct) {
      findCell(*direct);
      direct->defaultGranted = granted;
      if (isCanonicalPath(path)) direct->depth = namesIn(path);
    }
  }
  rememberKnownKey(root, path, view32, *cached);
  return st;
}

long MachineRegistry::openBelow(HKEY root, const Target& parent, const KeysAbove& parentAbove,
                                std::string_view parentPath, std::string_view path, bool view32,
                                uint32_t desired, std::optional<Target>& direct, KeysAbove& above,
                                const SharedKey* known) {
  // Below the stable depth a key's place is its parent's place and its own names (as for the
  // known keys); above it, for the classes root and for HKLM\SYSTEM (whose CurrentControlSet
  // follows a value) the whole path is resolved. The key shared with the parent is the parent
  // itself (path below it) or a key up names above it; both paths are in normal form, so the
  // pieces taken below lie within them.
  size_t shared = 0;  // the length of the shared key's path
  size_t up = 0;
  if (known) {
    shared = known->length;
    up = known->up;
  } else if (!keyPathIsBelow(path, parentPath, parentAbove, shared, up)) {
    return openAccess(root, path, view32, desired, direct);
  }
  size_t sharedPlace = parent.path.size();  // the length of the shared key's place
  if (up > 0) {
    // The names below the shared key end the place too (each was added to it as named, without
    // the backslash before the first when the shared key is the hive's root).
    const size_t below = parentPath.size() - shared;
    if (below > parent.path.size() + 1) [[unlikely]]
      return openAccess(root, path, view32, desired, direct);
    sharedPlace = below > parent.path.size() ? 0 : parent.path.size() - below;
  }
  const int parentDepth = parent.depth >= 0 ? parent.depth : namesIn(parentPath);
  // (One test of the four, none of them taken on a walk.)
  if ((root == HKEY_CLASSES_ROOT) | (parent.hive == HiveId::System) | (shared == 0) |
      (parentDepth - static_cast<int>(up) < static_cast<int>(stableDepthOf(root, view32))))
      [[unlikely]]
    return openAccess(root, path, view32, desired, direct);
  // The place and the cell need no lock of the registry (the stable depth and the view are fixed
  // when it is made), and neither does the rights check that the parent's decided already.
  // rest is "\\Name..." (path is longer than shared and has a backslash there).
  std::string_view rest(path.data() + shared, path.size() - shared);
  const std::string_view place(parent.path.data(), sharedPlace);
  if (place.empty()) rest.remove_prefix(1);
  // Made in place (over a closed handle's place, whose store is most often the parent's): the
  // handle's direct target when it opens.
  Target& t = direct ? *direct : direct.emplace();
  t.store = parent.store;  // the same store: no new reference
  t.hive = parent.hive;
  t.cell = {};
  t.defaultGranted = 0;
  t.depth = -1;
  // place and rest, most often the end of path itself (the place is the path less its first
  // names): then taken in one piece. Where the parent's place is the end of its path, the
  // shared key's place ends the shared key's path as well.
  t.path.clear();
  size_t placeFrom = KeysAbove::kNoPlace;
  if (place.empty()) {
    placeFrom = static_cast<size_t>(rest.data() - path.data());
  } else if (parentAbove.placeFrom == shared - place.size() ||
             (place.size() <= shared &&
              std::memcmp(path.data() + shared - place.size(), place.data(), place.size()) == 0)) {
    placeFrom = shared - place.size();
  }
  if (placeFrom != KeysAbove::kNoPlace) {
    t.path.append(path.data() + placeFrom, path.size() - placeFrom);
  } else {
    t.path.append(place.data(), place.size());
    t.path.append(rest.data(), rest.size());
  }
  HiveRegistryStore& hive = hiveOf(parent);
  hive.refresh(false);
  // One name below a shared key whose cell is current: the child's cell from the shared key's.
  KeyCell from = parent.cell;
  if (up > 0) from = {parentAbove.nodes[up - 1], parent.cell.stamp};
  const std::string_view name =
      rest.front() == '\\' ? std::string_view(rest.data() + 1, rest.size() - 1) : rest;
  const bool oneName =
      known ? known->oneName : std::memchr(name.data(), '\\', name.size()) == nullptr;
  long st = regerr::KeyDeleted;
  if (from.node != 0 && oneName) st = hive.childCell(from, name, t.cell);
  if (st == regerr::Success && t.cell.node != 0 && t.cell.stamp == from.stamp &&
      from.node <= UINT32_MAX && shared <= UINT32_MAX) {
    // The keys above it: the shared key and those above that.
    above.nodes[0] = static_cast<uint32_t>(from.node);
    above.pathLength[0] = static_cast<uint32_t>(shared);
    // (In one copy of a fixed size: those past the count are copied too, and do not count.)
    static_assert(KeysAbove::kRoom >= KeysAbove::kMax + KeysAbove::kMax - 1);
    const size_t more = std::min<size_t>(parentAbove.count - up, KeysAbove::kMax - 1);
    std::memcpy(above.nodes + 1, parentAbove.nodes + up, (KeysAbove::kMax - 1) * sizeof(uint32_t));
    std::memcpy(above.pathLength + 1, parentAbove.pathLength + up,
                (KeysAbove::kMax - 1) * sizeof(uint32_t));
    above.count = static_cast<uint32_t>(1 + more);
  }
  above.placeFrom =
      placeFrom <= UINT32_MAX ? static_cast<uint32_t>(placeFrom) : KeysAbove::kNoPlace;
  if (st == regerr::KeyDeleted) st = findCell(t);
  if (st == regerr::Success) {
    t.depth = parentDepth - static_cast<int>(up) + 1 +
              (oneName ? 0 : static_cast<int>(std::count(name.begin(), name.end(), '\\')));
    const uint32_t wanted = wantedRights(desired);
    if (wanted != 0 && wanted == parent.defaultGranted && !hive.hasExplicitSecurity()) {
      t.defaultGranted = wanted;
    } else {
      std::lock_guard lock(mutex_);
      st = accessLocked(t, desired);
    }
  }
  // (On failure the place's storage and store wait for the next open.)
  return st;
}

namespace {
// Whether a cell lookup's answer st settles a classes-root place: the key found with a cell
// written in the hive, or not there (present receives which); anything else is asked by path.
bool settlesPlace(long st, const KeyCell& cell, bool& present) {
  if (st == regerr::Success && cell.node == 0) return false;  // created, not written
  if (st != regerr::Success && st != regerr::FileNotFound) return false;
  present = st == regerr::Success;
  return true;
}
}  // namespace

bool MachineRegistry::classesPlacesOf(const Resolved& r, ClassesPlaces& c) {
  if (r.isVirtual || r.status != regerr::Success) return false;
  std::shared_ptr<RegistryStore> user = store(HiveId::UserClasses);
  // Without the user's classes' stamp a key they lack is looked for in them each time.
  if (user && r.classesStamp == 0) return false;
  c = {};
  c.places[0].store = user;
  c.places[0].hive = HiveId::UserClasses;
  c.places[0].cell.stamp = r.classesStamp;  // a place left out: the key is not there
  for (const Target& t : r.targets) {
    const size_t i = t.hive == HiveId::UserClasses ? 0 : 1;
    auto* hive = dynamic_cast<HiveRegistryStore*>(t.store.get());
    if (hive == nullptr || (i == 0 && t.store != user)) return false;
    Target& place = c.places[i];
    place = t;
    if (!settlesPlace(hive->keyCell(place.path, place.cell), place.cell, c.present[i]))
      return false;
  }
  return c.places[1].store != nullptr;
}

bool MachineRegistry::classesHold(const ClassesPlaces& c) {
  const Target& machine = c.places[1];
  if (!machine.store || store(HiveId::Software) != machine.store ||
      hiveOf(machine).changeStamp() != machine.cell.stamp)
    return false;
  if (store(HiveId::UserClasses) != c.places[0].store) return false;
  return !c.places[0].store || classesStamp() == c.places[0].cell.stamp;
}

long MachineRegistry::classesAccess(ClassesPlaces& c, uint32_t desired) {
  for (size_t i = 0; i < 2; ++i)
    if (c.present[i]) return accessLocked(c.places[i], desired);
  return regerr::FileNotFound;
}

template <typename Read>
long MachineRegistry::readClassesPlace(const ClassesPlaces& c, Read&& read) {
  std::lock_guard lock(mutex_);
  if (c.present[0] == c.present[1] || !classesHold(c)) return regerr::KeyDeleted;
  const Target& t = c.places[c.present[0] ? 0 : 1];
  return read(hiveOf(t), t);
}

long MachineRegistry::openBelowClasses(const ClassesPlaces& parent, std::string_view parentPath,
                                       std::string_view path, uint32_t desired,
                                       std::optional<ClassesPlaces>& classes) {
  // Below the first name a classes-root key's places are its parent's places and its own names.
  if (parentPath.empty() || path.size() <= parentPath.size() + 1 ||
      path.compare(0, parentPath.size(), parentPath) != 0 || path[parentPath.size()] != '\\' ||
      !isCanonicalPath(path.substr(parentPath.size() + 1)))
    return regerr::KeyDeleted;
  std::lock_guard lock(mutex_);
  if (parent.places[1].store) parent.places[1].store->refresh();
  if (!classesHold(parent)) return regerr::KeyDeleted;
  const std::string_view rest = path.substr(parentPath.size());  // "\\Name..."
  const bool oneName = rest.find('\\', 1) == std::string_view::npos;
  ClassesPlaces c;
  for (size_t i = 0; i < 2; ++i) {
    const Target& from = parent.places[i];
    Target& t = c.places[i];
    t.store = from.store;
    t.hive = from.hive;
    t.cell.stamp = from.cell.stamp;
    // A key below one that is not in a place is not there either.
    if (!parent.present[i]) continue;
    t.path.reserve(from.path.size() + rest.size());
    t.path = from.path;
    t.path += rest;
    HiveRegistryStore& hive = hiveOf(t);
    const long st = oneName ? hive.childCell(from.cell, lastKeyName(path), t.cell)
                            : hive.keyCell(t.path, t.cell);
    if (!settlesPlace(st, t.cell, c.present[i])) return regerr::KeyDeleted;
  }
  const long st = classesAccess(c, desired);
  if (st == regerr::Success) classes = std::move(c);
  return st;
}

// ---- The RegXxx calls -----------------------------------------------------------------------

std::string rootKeyName(HKEY root) {
  switch (root) {
    case HKEY_CLASSES_ROOT:
      return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER:
      return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE:
      return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS:
      return "HKEY_USERS";
    case HKEY_PERFORMANCE_DATA:
      return "HKEY_PERFORMANCE_DATA";
    case HKEY_CURRENT_CONFIG:
      return "HKEY_CURRENT_CONFIG";
    case HKEY_DYN_DATA:
      return "HKEY_DYN_DATA";
    default:
      return {};
  }
}

std::string unreadableRegistryHive(HKEY key, std::string_view subKey) {
  HKEY root = key;
  std::string path;
  if (!isPredefinedKey(key) && !regKeyLocation(key, root, path)) return {};
  path = joinKeyPath(path, canonical(subKey));
  return MachineRegistry::current()->unreadableHive(root, path);
}

bool regKeyOfCurrentMachine(HKEY key) {
  if (isPredefinedKey(key)) return false;
  std::shared_ptr<KeyState> keep;
  const KeyState* state = borrowState(key, keep);
  if (!state) return false;
  return isCurrentRegistry(state->registry.get()) || state->registry == MachineRegistry::current();
}

bool regKeyLocation(HKEY key, HKEY& root, std::string& path) {
  auto s = stateOf(key);
  if (!s) return false;
  root = s->root;
  path = s->path;
  return true;
}

namespace {
// regOpenKey; near (0: none), for a key opened from a root, an open handle whose place may tell
// where the key is (see regOpenKeyNear); closing (0: none) a handle closed once the key opens.
long openKey(HKEY key, std::string_view subKey, uint32_t samDesired, HKEY* result, HKEY near,
             HKEY closing) {
  if (!result) [[unlikely]]
    return regerr::InvalidParameter;
  *result = 0;
  // The parent: a root (of the current registry, in the machine's own view) or an open handle,
  // borrowed from this thread's last-handle slot, which holds it until the new handle is added.
  const bool fromRoot = isPredefinedKey(key);
  std::shared_ptr<KeyState> keep;
  const KeyState* parent = fromRoot ? nullptr : borrowState(key, keep);
  if (!fromRoot && !parent) [[unlikely]]
    return regerr::InvalidHandle;
  std::shared_ptr<KeyState> s = newState();
  // A spare state that holds the registry wanted keeps its reference.
  if (fromRoot) {
    if (!isCurrentRegistry(s->registry.get())) s->registry = MachineRegistry::current();
  } else if (s->registry != parent->registry) {
    s->registry = parent->registry;
  }
  s->root = fromRoot ? key : parent->root;
  // From a root near a handle of the same tree and view: from the place of the handle, whose
  // state this thread's last-handle slot holds until the new handle is added.
  if (fromRoot && near != 0 && !isPredefinedKey(near)) {
    parent = lastHandleState(near);
    if (parent && (parent->registry != s->registry || parent->root != s->root)) parent = nullptr;
  }
  // A path below the parent, or from a root one that goes on below the near handle's key or a
  // key above it that the handle holds (in normal form), is in normal form when the names below
  // are; the key it shares with the handle's is then known for the open below it.
  MachineRegistry::SharedKey shared;
  const bool sharedKnown = fromRoot ? parent && sharedKeyOf(*parent, subKey, shared)
                                    : sharedKeyBelow(parent->path, subKey, shared);
  if (sharedKnown) {
    s->path.clear();
    if (!fromRoot) {
      s->path.reserve(parent->path.size() + 1 + subKey.size());
      s->path.append(parent->path);
      s->path += '\\';
    }
    s->path.append(subKey.data(), subKey.size());
  } else {
    joinCanonical(s->path, fromRoot ? std::string_view() : std::string_view(parent->path), subKey);
  }
  s->view32 = view32For(samDesired, *s->registry,
                        fromRoot ? s->registry->is64BitMachine() : parent->view32);
  // Below an open key with one hive-file place in the same view: from the parent's place.
  long st = regerr::KeyDeleted;
  // Below an open classes-root key in the same view: from the parent's cells.
  if (parent && parent->classes && parent->view32 == s->view32) {
    st = s->registry->openBelowClasses(*parent->classes, parent->path, s->path, samDesired,
                                       s->classes);
    if (st != regerr::KeyDeleted) s->direct.reset();  // (a spare state's place)
  }
  s->above.count = 0;
  s->above.placeFrom = MachineRegistry::KeysAbove::kNoPlace;
  if (st == regerr::KeyDeleted)
    st = parent && parent->direct && parent->view32 == s->view32
             ? s->registry->openBelow(s->root, *parent->direct, parent->above, parent->path,
                                      s->path, s->view32, samDesired, s->direct, s->above,
                                      sharedKnown ? &shared : nullptr)
             : s->registry->openAccess(s->root, s->path, s->view32, samDesired, s->direct,
                                       &s->classes);
  if (st != regerr::Success) {
    recycle(std::move(s));
    return st;
  }
  // (Rights without generic ones are granted as asked.)
  constexpr uint32_t kMapped = keyaccess::GenericAll | keyaccess::GenericRead |
                               keyaccess::GenericWrite | keyaccess::GenericExecute |
                               keyaccess::MaximumAllowed;
  s->granted = (samDesired & kMapped) != 0 ? mapGenericKeyRights(samDesired) : samDesired;
  if (samDesired & keyaccess::MaximumAllowed) s->granted |= keyaccess::AllAccess;
  *result = addHandle(s, closing);
  return *result ? regerr::Success : regerr::OutOfMemory;
}
}  // namespace

long regOpenKey(HKEY key, std::string_view subKey, uint32_t /*options*/, uint32_t samDesired,
                HKEY* result) {
  return openKey(key, subKey, samDesired, result, 0, 0);
}

long regOpenKeyNear(HKEY near, HKEY root, std::string_view path, uint32_t /*options*/,
                    uint32_t samDesired, HKEY* result, bool closeNear) {
  return openKey(root, path, samDesired, result, near, closeNear ? near : 0);
}

long regCreateKey(HKEY key, std::string_view subKey, uint32_t options, uint32_t samDesired,
                  HKEY* result, uint32_t* disposition) {
  if (result) *result = 0;
  auto parent = stateOf(key);
  if (!parent) return regerr::InvalidHandle;
  std::string path = joinKeyPath(parent->path, canonical(subKey));
  bool view32 = view32For(samDesired, *parent);
  MachineRegistry& reg = *parent->registry;
  long st = reg.keyExists(parent->root, path, view32);
  bool created = false;
  if (st == regerr::FileNotFound) {
    // Creating needs KEY_CREATE_SUB_KEY on the nearest key above that exists.
    std::string above = path;
    while (!above.empty()) {
      above = std::string(parentKeyPath(above));
      if (reg.keyExists(parent->root, above, view32) == regerr::Success) break;
    }
    if (!isPredefinedKey(key) && above == parent->path &&
        !(parent->granted & keyaccess::CreateSubKey))
      return regerr::AccessDenied;
    st = reg.checkAccess(parent->root, above, view32, keyaccess::CreateSubKey);
    if (st != regerr::Success) return st;
    st = reg.createKey(parent->root, path, view32, options, &created);
    if (st != regerr::Success) return st;
  } else if (st != regerr::Success) {
    return st;
  }
  if (disposition) *disposition = created ? 1 : 2;
  if (!result) return regerr::Success;
  if (!created) return regOpenKey(key, subKey, options, samDesired, result);
  auto s = std::make_shared<KeyState>();
  s->registry = parent->registry;
  s->root = parent->root;
  s->path = path;
  s->view32 = view32;
  s->granted = mapGenericKeyRights(samDesired) | keyaccess::AllAccess;
  *result = addHandle(s);
  return *result ? regerr::Success : regerr::OutOfMemory;
}

long regCloseKey(HKEY key) {
  if (isPredefinedKey(key)) return regerr::Success;
  if (t_last.key == key) forgetLastHandle();
  std::shared_ptr<KeyState> state = handles().remove(key);
  if (!state) return regerr::InvalidHandle;
  recycle(std::move(state));
  return regerr::Success;
}

namespace {
long need(const KeyState& s, uint32_t right) {
  return (s.granted & right) == right ? regerr::Success : regerr::AccessDenied;
}

// The queries answered from the values the handle listed from place while place's stamp stays
// (see KeyState::listed). The size query: false when name is not listed there now.
bool listedInfo(KeyState& s, const HiveRegistryStore& place, std::string_view name, uint32_t& type,
                uint32_t& size) {
  std::lock_guard lock(s.listed.mutex);
  const auto* e = s.listed.find(name, place);
  if (!e) return false;
  type = e->type;
  size = e->size;
  return true;
}

// The whole value when its data was held with the listing; false otherwise.
bool listedValue(KeyState& s, const HiveRegistryStore& place, std::string_view name,
                 RegValue& value) {
  std::lock_guard lock(s.listed.mutex);
  const auto* e = s.listed.find(name, place);
  if (!e || !e->held) return false;
  value.type = e->type;
  value.data.assign(reinterpret_cast<const char*>(e->data.data()), e->size);
  return true;
}

// The data query (size: the buffer's size on entry): held short data, else the listed cell (the
// store checks the stamp again under its own lock); KeyDeleted when name is not listed there now.
inline long listedRead(KeyState& s, HiveRegistryStore& place, std::string_view name, uint32_t& type,
                       void* data, uint32_t& size) {
  uint64_t stamp = 0;
  size_t cell = 0;
  {
    std::lock_guard lock(s.listed.mutex);
    const auto* e = s.listed.find(name, place);
    if (!e) return regerr::KeyDeleted;
    if (e->held) [[likely]] {
      type = e->type;
      const bool fits = e->size <= size;
      if (fits && e->size) std::memcpy(data, e->data.data(), e->size);
      size = e->size;
      return fits ? regerr::Success : regerr::MoreData;
    }
    stamp = s.listed.stamp;
    cell = e->handle;
  }
  return place.readListedValue(stamp, cell, type, data, size);
}

// The handle's state when it is this thread's last handle, has one hive-file place and grants
// right: the calls of a walk, answered there by cell or from the handle's listing. Any other
// handle (a root, another thread's, a classes-root key, a merged place) takes the general path.
inline KeyState* directLast(HKEY key, uint32_t right) {
  KeyState* s = lastHandleIf(key);
  return s && s->direct && (s->granted & right) == right ? s : nullptr;
}

// The size query beyond the handle's listing (listedTried: s is a direct key whose listing does
// not hold name now).
[[gnu::noinline]] long queryValueInfoElsewhere(HKEY key, bool listedTried, std::string_view name,
                                               uint32_t* type, uint32_t* size) {
  std::shared_ptr<KeyState> keep;
  KeyState* s = borrowState(key, keep);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::QueryValue)) return st;
  // Direct targets are hive-file stores (see directTarget).
  HiveRegistryStore* hive = s->direct ? &hiveOf(*s->direct) : nullptr;
  uint32_t t = 0;
  uint32_t n = 0;
  long st = regerr::KeyDeleted;
  if (hive)
    st = !listedTried && listedInfo(*s, *hive, name, t, n)
             ? regerr::Success
             : hive->getValueInfo(s->direct->path, name, t, n);
  else if (s->classes)
    st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& place, const MachineRegistry::Target& at) {
          return listedInfo(*s, place, name, t, n) ? regerr::Success
                                                   : place.getValueInfo(at.path, name, t, n);
        });
  if (st == regerr::KeyDeleted)
    st = s->registry->getValueInfo(s->root, s->path, s->view32, name, t, n);
  if (st != regerr::Success) return st;
  if (type) *type = t;
  if (size) *size = n;
  return regerr::Success;
}

// The data query beyond the handle's listing (listedTried as for the size query).
[[gnu::noinline]] long queryValueDataElsewhere(HKEY key, bool listedTried, std::string_view name,
                                               uint32_t* type, void* data, uint32_t* size) {
  std::shared_ptr<KeyState> keep;
  KeyState* s = borrowState(key, keep);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::QueryValue)) return st;
  HiveRegistryStore* hive = s->direct ? &hiveOf(*s->direct) : nullptr;
  if (hive && size) {
    uint32_t t = 0;
    long st = listedTried ? regerr::KeyDeleted : listedRead(*s, *hive, name, t, data, *size);
    if (st == regerr::KeyDeleted) st = hive->readValue(s->direct->path, name, t, data, *size);
    if ((st == regerr::Success || st == regerr::MoreData) && type) *type = t;
    return st;
  }
  if (s->classes && size) {
    uint32_t t = 0;
    const long st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& place, const MachineRegistry::Target& at) {
          const long listed = listedRead(*s, place, name, t, data, *size);
          return listed != regerr::KeyDeleted ? listed
                                              : place.readValue(at.path, name, t, data, *size);
        });
    if (st != regerr::KeyDeleted) {
      if ((st == regerr::Success || st == regerr::MoreData) && type) *type = t;
      return st;
    }
  }
  RegValue v;
  long st = s->direct ? s->direct->store->getValue(s->direct->path, name, v)
                      : s->registry->getValue(s->root, s->path, s->view32, name, v);
  if (st != regerr::Success) return st;
  if (type) *type = v.type;
  uint32_t needed = static_cast<uint32_t>(v.data.size());
  if (!size) return regerr::InvalidParameter;  // (data is never null here)
  if (*size < needed) {
    *size = needed;
    return regerr::MoreData;
  }
  if (needed) std::memcpy(data, v.data.data(), needed);
  *size = needed;
  return regerr::Success;
}
}  // namespace

long regQueryValue(HKEY key, std::string_view name, RegValue& value) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::QueryValue)) return st;
  if (s->direct) {
    HiveRegistryStore& hive = hiveOf(*s->direct);
    if (listedValue(*s, hive, name, value)) return regerr::Success;
    return hive.getValue(s->direct->path, name, value);
  }
  if (s->classes) {
    const long st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& hive, const MachineRegistry::Target& t) {
          if (listedValue(*s, hive, name, value)) return regerr::Success;
          return hive.getValue(t.path, name, value);
        });
    if (st != regerr::KeyDeleted) return st;
  }
  return s->registry->getValue(s->root, s->path, s->view32, name, value);
}

long regQueryValueInfo(HKEY key, std::string_view name, uint32_t* type, uint32_t* size) {
  KeyState* s = directLast(key, keyaccess::QueryValue);
  if (!s) [[unlikely]]
    return queryValueInfoElsewhere(key, false, name, type, size);
  uint32_t t = 0;
  uint32_t n = 0;
  if (!listedInfo(*s, hiveOf(*s->direct), name, t, n)) [[unlikely]]
    return queryValueInfoElsewhere(key, true, name, type, size);
  if (type) *type = t;
  if (size) *size = n;
  return regerr::Success;
}

long regQueryValue(HKEY key, std::string_view name, uint32_t* type, void* data, uint32_t* size) {
  if (!data) return regQueryValueInfo(key, name, type, size);
  KeyState* s = directLast(key, keyaccess::QueryValue);
  if (!s || !size) [[unlikely]]
    return queryValueDataElsewhere(key, false, name, type, data, size);
  uint32_t t = 0;
  const long st = listedRead(*s, hiveOf(*s->direct), name, t, data, *size);
  if (st == regerr::KeyDeleted) [[unlikely]]
    return queryValueDataElsewhere(key, true, name, type, data, size);
  if ((st == regerr::Success || st == regerr::MoreData) && type) *type = t;
  return st;
}

long regSetValue(HKEY key, std::string_view name, uint32_t type, const void* data, uint32_t size) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::SetValue)) return st;
  if (!data && size) return regerr::InvalidParameter;
  RegValue v{type, std::string(static_cast<const char*>(data ? data : ""), size)};
  return s->registry->setValue(s->root, s->path, s->view32, name, v);
}

long regDeleteValue(HKEY key, std::string_view name) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::SetValue)) return st;
  return s->registry->deleteValue(s->root, s->path, s->view32, name);
}

long regDeleteKey(HKEY key, std::string_view subKey, uint32_t samDesired) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  std::string path = joinKeyPath(s->path, canonical(subKey));
  bool view32 = view32For(samDesired, *s);
  if (splitKeyPath(path).empty()) return regerr::AccessDenied;
  long st = s->registry->checkAccess(s->root, path, view32, keyaccess::Delete);
  if (st != regerr::Success) return st;
  return s->registry->deleteKey(s->root, path, view32);
}

namespace {
// The subkeys of a key with one hive-file place, by its cell (by its path when the cell no longer
// answers).
inline long listDirectSubKeys(const MachineRegistry::Target& t, std::vector<std::string>& names) {
  HiveRegistryStore& hive = hiveOf(t);
  if (t.cell.noSubKeys && hive.current(t.cell)) {
    names.clear();
    return regerr::Success;
  }
  const long st = hive.subKeyNamesAt(t.cell, t.path, names);
  if (st == regerr::KeyDeleted) [[unlikely]]
    return t.store->subKeyNames(t.path, names);
  return st;
}

// The subkey listing of a key that is not a direct last handle (see directLast).
[[gnu::noinline]] long enumKeysElsewhere(HKEY key, std::vector<std::string>& names) {
  std::shared_ptr<KeyState> keep;
  KeyState* s = borrowState(key, keep);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::EnumerateSubKeys)) return st;
  if (s->direct) return listDirectSubKeys(*s->direct, names);
  if (s->classes) {
    const long st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& hive, const MachineRegistry::Target& t) {
          names.clear();
          return t.cell.noSubKeys ? regerr::Success : hive.subKeyNamesAt(t.cell, t.path, names);
        });
    if (st != regerr::KeyDeleted) return st;
  }
  return s->registry->subKeyNames(s->root, s->path, s->view32, names);
}

// The place's values straight into names, and kept in the handle for the size and data queries
// after it (under the handle's list lock, taken after the registry's).
inline long listValuesInto(KeyState& s, HiveRegistryStore& hive, const KeyCell& cell,
                           std::vector<std::string>& names) {
  KeyState::ListedValues& listed = s.listed;
  listed.valid = false;
  listed.hint = 0;
  listed.store = &hive;
  if (cell.noValues && hive.current(cell)) {
    names.clear();
    listed.entries.clear();
    listed.stamp = cell.stamp;
    listed.valid = true;
    return regerr::Success;
  }
  const long st = hive.listValuesAt(cell, names, listed.entries, listed.stamp);
  listed.valid = st == regerr::Success;
  return st;
}

// A direct key's values by path, when its cell no longer answers.
[[gnu::noinline]] long listValuesByPath(KeyState& s, std::vector<std::string>& names) {
  const long st =
      hiveOf(*s.direct).listValues(s.direct->path, names, s.listed.entries, s.listed.stamp);
  s.listed.valid = st == regerr::Success;
  return st;
}

// The values of a key with one hive-file place, by its cell (by its path when the cell no longer
// answers), kept in the handle.
inline long listDirectValues(KeyState& s, std::vector<std::string>& names) {
  std::lock_guard lock(s.listed.mutex);
  const long st = listValuesInto(s, hiveOf(*s.direct), s.direct->cell, names);
  if (st == regerr::KeyDeleted) [[unlikely]]
    return listValuesByPath(s, names);
  return st;
}

// The value listing of a key that is not a direct last handle (see directLast).
[[gnu::noinline]] long enumValuesElsewhere(HKEY key, std::vector<std::string>& names) {
  std::shared_ptr<KeyState> keep;
  KeyState* s = borrowState(key, keep);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::QueryValue)) return st;
  if (s->direct) return listDirectValues(*s, names);
  if (s->classes) {
    const long st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& hive, const MachineRegistry::Target& t) {
          std::lock_guard lock(s->listed.mutex);
          const long listed = listValuesInto(*s, hive, t.cell, names);
          if (listed == regerr::Success) dropRepeatedNames(names);
          return listed;
        });
    if (st != regerr::KeyDeleted) return st;
  }
  return s->registry->valueNames(s->root, s->path, s->view32, names);
}
}  // namespace

long regEnumKeys(HKEY key, std::vector<std::string>& names) {
  KeyState* s = directLast(key, keyaccess::EnumerateSubKeys);
  if (!s) [[unlikely]]
    return enumKeysElsewhere(key, names);
  return listDirectSubKeys(*s->direct, names);
}

long regEnumValues(HKEY key, std::vector<std::string>& names) {
  KeyState* s = directLast(key, keyaccess::QueryValue);
  if (!s) [[unlikely]]
    return enumValuesElsewhere(key, names);
  return listDirectValues(*s, names);
}

namespace {
// RegEnumKeyEx and RegEnumValue: the name at index of a list kept in the handle's state, taken
// anew for index 0, for an index beyond the list taken before, and always for a root.
long enumByIndex(HKEY key, uint32_t index, std::string& name,
                 std::vector<std::string> KeyState::*list,
                 long (*take)(HKEY, std::vector<std::string>&)) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  std::lock_guard lock(s->listMutex);
  std::vector<std::string>& names = (*s).*list;
  if (index == 0 || index >= names.size() || isPredefinedKey(key)) {
    long st = take(key, names);
    if (st != regerr::Success) return st;
  }
  if (index >= names.size()) return regerr::NoMoreItems;
  name = names[index];
  return regerr::Success;
}
}  // namespace

long regEnumKey(HKEY key, uint32_t index, std::string& name) {
  return enumByIndex(key, index, name, &KeyState::keyList, regEnumKeys);
}

long regEnumValue(HKEY key, uint32_t index, std::string& name) {
  return enumByIndex(key, index, name, &KeyState::valueList, regEnumValues);
}

long regQueryInfoKey(HKEY key, RegKeyInfo& info) {
  std::shared_ptr<KeyState> keep;
  KeyState* s = borrowState(key, keep);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::QueryValue)) return st;
  // A direct place is a single hive-file place (never HKLM\SYSTEM's merged root).
  if (s->direct) {
    const MachineRegistry::Target& t = *s->direct;
    const long st = hiveOf(t).keyInfoAt(t.cell, info);
    return st != regerr::KeyDeleted ? st : t.store->keyInfo(t.path, info);
  }
  if (s->classes) {
    const long st = s->registry->readClassesPlace(
        *s->classes, [&](HiveRegistryStore& hive, const MachineRegistry::Target& t) {
          return hive.keyInfoAt(t.cell, info);
        });
    if (st != regerr::KeyDeleted) return st;
  }
  return s->registry->keyInfo(s->root, s->path, s->view32, info);
}

long regFlushKey(HKEY key) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  MachineRegistry::Resolved r = s->registry->resolve(s->root, s->path, s->view32);
  long first = regerr::Success;
  for (auto& t : r.targets) {
    long st = t.store->flush();
    if (st != regerr::Success && first == regerr::Success) first = st;
  }
  return first;
}

long regGetKeySecurity(HKEY key, RegKeySecurity& sd) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  if (long st = need(*s, keyaccess::ReadControl)) return st;
  return s->registry->getSecurity(s->root, s->path, s->view32, sd);
}

long regSetKeySecurity(HKEY key, uint32_t parts, const RegKeySecurity& sd) {
  auto s = stateOf(key);
  if (!s) return regerr::InvalidHandle;
  if ((parts & secinfo::Owner) && need(*s, keyaccess::WriteOwner)) return regerr::AccessDenied;
  if ((parts & (secinfo::Dacl | secinfo::Group)) && need(*s, keyaccess::WriteDac))
    return regerr::AccessDenied;
  RegKeySecurity current;
  long st = s->registry->getSecurity(s->root, s->path, s->view32, current);
  if (st != regerr::Success) return st;
  if (parts & secinfo::Owner) current.owner = sd.owner;
  if (parts & secinfo::Group) current.group = sd.group;
  if (parts & secinfo::Dacl) current.dacl = sd.dacl;
  return s->registry->setSecurity(s->root, s->path, s->view32, current);
}

long flushRegistry() { return MachineRegistry::current()->flush(); }

long importRegText(std::string_view text, std::string* error) {
  auto keys = parseRegText(text, error);
  if (!keys) return regerr::InvalidParameter;
  auto reg = MachineRegistry::current();
  static const std::pair<const char*, HKEY> roots[] = {
      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKEY_USERS", HKEY_USERS},
      {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const RegTextKey& key : *keys) {
    size_t cut = key.path.find('\\');
    std::string rootName = key.path.substr(0, cut);
    std::string path = cut == std::string::npos ? std::string() : key.path.substr(cut + 1);
    HKEY root = 0;
    for (const auto& [n, h] : roots)
      if (iequals(n, rootName)) root = h;
    if (!root) {
      if (error) *error = "unknown root key: " + rootName;
      return regerr::InvalidParameter;
    }
    if (key.remove) {
      std::function<long(const std::string&)> tree = [&](const std::string& p) -> long {
        std::vector<std::string> subs;
        long s = reg->subKeyNames(root, p, false, subs);
        if (s != regerr::Success) return s;
        for (const auto& sub : subs) tree(joinKeyPath(p, sub));
        return reg->deleteKey(root, p, false);
      };
      long s = tree(path);
      if (s != regerr::Success && s != regerr::FileNotFound) return s;
      continue;
    }
    long s = reg->createKey(root, path, false, 0, nullptr);
    if (s != regerr::Success) return s;
    for (const RegTextValue& v : key.values) {
      s = v.remove ? reg->deleteValue(root, path, false, v.name)
                   : reg->setValue(root, path, false, v.name, v.value);
      if (s != regerr::Success && !(v.remove && s == regerr::FileNotFound)) return s;
    }
  }
  return regerr::Success;
}

}  // namespace nimbrel::platform
