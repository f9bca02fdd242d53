/*
 * Serves the keys and values of one registry hive file and writes changes back to it. Reads start
 * on cells mapped from the file; the first change to a key or value moves the store to a hivex
 * handle, and the read helpers then take their other branch. Changes are applied in memory and
 * journaled by path, and a flush replays the journal if the file was replaced meanwhile, writes a
 * new file, renames it into place and maps it again. Caches and handles hold node offsets, which
 * are good only until changes_ or the open file moves on. The state is guarded by mutex_, which
 * the helpers expect to be held already.
 */
#include "platform/registry/hive_store.h"

#include <fcntl.h>
#include <hivex.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/diagnostics.h"
#include "platform/file_lock.h"
#include "platform/machine.h"
#include "platform/registry/hive_append.h"
#include "platform/registry/hive_compact.h"
#include "platform/registry/hive_log.h"
#include "platform/registry/memory_store.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

// Frees what hivex hands out with malloc.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, Freer>;

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The source is left with -1, so that of the two objects only the new one closes the descriptor.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The exclusive lock of one hive's writers, held for the life of the object.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    if (fd_.fd >= 0) flockRetry(fd_.fd, LOCK_EX);
  }
  // The body runs before fd_ is destroyed, so the lock is given back while the descriptor is still
  // open.
  ~FileLock() {
    if (fd_.fd >= 0) ::flock(fd_.fd, LOCK_UN);
  }
  bool held() const { return fd_.fd >= 0; }

 private:
  Fd fd_;
};

std::string canonicalPath(std::string_view path) {
  if (path.empty() ||
      (path.front() != '\\' && path.back() != '\\' && path.find("\\\\") == std::string_view::npos))
    return std::string(path);
  std::string out;
  for (std::string_view part : splitKeyPath(path)) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// Together with the process id this makes the name of a commit's temporary file. It is atomic
// because several stores in one process commit under separate mutexes.
std::atomic<unsigned> tempCounter{0};

// hive_type is a C enumeration with a few named types; values hold any 32-bit type number, so
// they pass through it as raw storage, never as enumeration values.
static_assert(sizeof(hive_type) == sizeof(uint32_t));
struct RawType {
  uint32_t value = 0;
  hive_type* ptr() { return reinterpret_cast<hive_type*>(&value); }
};
void setType(hive_set_value& v, uint32_t type) { std::memcpy(&v.t, &type, sizeof type); }

// hivex opens files by name; an open file (a memory file among them) is named through /proc.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Why hivex will not open the hive in the open file fd; empty when it will.
std::string hivexRefuses(int fd) {
  // A negative fd is explained by errno, so the call has to follow the failed open or memfd_create
  // directly.
  if (fd < 0) return std::strerror(errno);
  // Cleared so that a refusal which sets no errno gives the general text below and not the reason
  // of some older failure.
  errno = 0;
  std::unique_ptr<hive_h, int (*)(hive_h*)> checked(hivex_open(fdPath(fd).c_str(), 0), hivex_close);
  if (checked && hivex_root(checked.get()) != 0) return {};
  return errno ? std::strerror(errno) : "refused by hivex";
}

// A memory file holding bytes (-1 when it cannot be made).
Fd memoryFile(std::span<const uint8_t> bytes) {
  Fd fd(::memfd_create("hive", MFD_CLOEXEC));
  // One write may take only part of the bytes, so the loop goes on from done; an interrupted call
  // is simply made again.
  for (size_t done = 0; fd.fd >= 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd.fd);
      // Reset after the close, or the destructor would close the same number a second time, when
      // another thread may already have been given it.
      fd.fd = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
Fd memoryFile(const std::string& bytes) {
  return memoryFile({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Reads the whole of the open file fd (size bytes) into out.
bool readAll(int fd, size_t size, std::string& out) {
  out.resize(size);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole of bytes to the open file fd from its start.
bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The free space a committed hive may hold before it is written compacted.
constexpr size_t kCommitSlack = 64 * 1024;

// From this many new keys on, they are written into the image in one pass (which reads and
// writes the whole image once) rather than by hivex one at a time.
constexpr size_t kKeysInOnePass = 64;

// Sets a flag for the life of the guard.
class FlagGuard {
 public:
  explicit FlagGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
  // Puts back the value it found, not false, so a guard inside another leaves the flag set for the
  // outer one.
  ~FlagGuard() { flag_ = old_; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  bool& flag_;
  bool old_;
};

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic");

void StoreLock::wait(uint32_t seen) {
  // Marked as waited for, so that the holder wakes a sleeper when it gives the lock back.
  if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
  // An exchange that returns kFree has taken the lock. The state then reads kWaited even if nobody
  // else sleeps, which can cost one needless wake but never forgets a sleeper.
  while (seen != kFree) {
    // (returns at once when the state is no longer kWaited)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr,
              nullptr, 0);
    seen = state_.exchange(kWaited, std::memory_order_acquire);
  }
}

// Wakes one sleeper. It takes the lock through the exchange in wait(), which leaves kWaited in
// place, so the state still speaks for those who sleep on.
void StoreLock::wake() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

void HiveRegistryStore::HiveCloser::operator()(hive_h* h) const {
  if (h) hivex_close(h);
}

HiveRegistryStore::HiveRegistryStore(std::filesystem::path hivePath, std::filesystem::path lockPath)
    : path_(std::move(hivePath)), lockPath_(std::move(lockPath)) {
  // The lock needs a file of its own: a commit renames a new file over the hive, and a lock on the
  // old file would not hold off a writer that opens the new one.
  if (lockPath_.empty()) lockPath_ = path_.string() + ".lock";
  metaPath_ = path_.string() + ".security.json";
  std::lock_guard lock(mutex_);
  std::string error;
  // A failed open does not throw. The reason stays in openError_, neither cells_ nor hive_ is set,
  // and resolve() and apply() ask opened() before they use either.
  if (!openLocked(error)) openError_ = error;
}

HiveRegistryStore::~HiveRegistryStore() = default;

// Gives nothing when the file cannot be examined. Callers take that differently: refresh() keeps
// the tree it has, while ensureWritable() and commitLocked() open the file again and report the
// failure.
std::optional<HiveRegistryStore::FileIdentity> HiveRegistryStore::identityOf() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

// A hive replaced by rename shows in the inode, one written in place in its size or modification
// time. The seconds are widened before they are multiplied: 2 s and 5 ns make 2000000005.
HiveRegistryStore::FileIdentity HiveRegistryStore::identityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// Throws away everything tied to the former tree and maps the file as it is now. The caller holds
// mutex_. journal_ is left alone, so a caller with uncommitted changes must replay them, as
// commitLocked() does.
bool HiveRegistryStore::openLocked(std::string& error) {
  // Makes every KeyCell and value handle given out before this point stale, since their offsets
  // belong to the tree being dropped.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  cache_.clear();
  childIndex_.clear();
  nameIndex_.clear();
  touched_.clear();
  valuesNode_ = 0;
  valueList_.clear();
  pendingValues_.clear();
  pendingLists_.clear();
  newKeys_.clear();
  newKeyIndex_.clear();
  hive_.reset();
  cells_.reset();
  lastPath_.clear();
  lastNode_ = 0;
  writable_ = false;
  // One open file for the identity, hivex's check and the mapping, so all three see the same
  // file even when another process replaces the hive meanwhile.
  Fd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    error = "cannot read " + path_.string() + ": " + std::strerror(errno);
    damaged_ = true;
    // With no identity on record, the next refresh() that can examine the file tries to open it
    // again.
    loaded_ = std::nullopt;
    return false;
  }
  // Recorded before the content is checked, so a damaged file is not opened over and over:
  // refresh() tries again only when the file's identity changes.
  loaded_ = identityOf(st);
  recovered_ = false;
  names_ = HivexNames();
  std::string reason;
  // A hive left in the middle of a write is read as Windows loads it: with its logs applied.
  std::optional<std::string> recovered;
  {
    uint8_t base[512];
    // A file with fewer than 512 bytes cannot fill the buffer; it skips recovery and is left to
    // the checks below.
    if (::pread(file.fd, base, sizeof base, 0) == static_cast<ssize_t>(sizeof base) &&
        hiveIsDirty(base))
      recovered = recoverFromLogs(file.fd, static_cast<size_t>(st.st_size));
  }
  if (recovered) {
    Fd image = memoryFile(*recovered);
    reason = hivexRefuses(image.fd);
    if (reason.empty()) {
      // The bytes are moved only after the check, for which memoryFile() made its own copy.
      // recovered_ later tells ensureWritable() to give hivex this image, because the file on disk
      // is still the unfinished one.
      cells_ = HiveCells::own(std::move(*recovered));
      recovered_ = true;
    }
  } else {
    reason = hivexRefuses(file.fd);
    if (reason.empty()) cells_ = HiveCells::map(file.fd, reason);
  }
  if (reason.empty() && cells_ && cells_->root() == 0) reason = "the root key is damaged";
  if (!reason.empty()) {
    error = "not a usable registry hive: " + path_.string() + " (" + reason + ")";
    cells_.reset();
    damaged_ = true;
    return false;
  }
  damaged_ = false;
  openError_.clear();
  loadMetadataLocked();
  return true;
}

// Builds the hive image that results from applying the transaction logs to the file in fd. No
// result means that the caller reads the file as it stands. Logs that cannot be read are reported
// and passed over, and the others still get their chance.
std::optional<std::string> HiveRegistryStore::recoverFromLogs(int fd, size_t size) {
  std::string hive;
  if (!readAll(fd, size, hive)) return std::nullopt;
  std::vector<HiveLogFile> logs;
  for (const std::filesystem::path& log : hiveLogPaths(path_)) {
    HiveLogFile file{log, {}};
    Fd in(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 ||
        !readAll(in.fd, static_cast<size_t>(st.st_size), file.bytes)) {
      reportDiagnostic("registry: transaction log " + log.string() + " of " + path_.string() +
                       ": ignored: it cannot be read");
      continue;
    }
    logs.push_back(std::move(file));
  }
  std::vector<HiveLogNote> notes;
  // A log is applied only when the hive it gives opens; else the next log is tried, and with none
  // left the hive is read as it stands.
  const HiveCheck refuses = [](const std::string& image) {
    Fd memory = memoryFile(image);
    std::string why = hivexRefuses(memory.fd);
    // Both readers have to accept the image: hivex, which will take the changes, and HiveCells,
    // which serves the reads until then.
    if (why.empty() && HiveCells(bytesOf(image)).root() == 0) why = "the root key is damaged";
    return why;
  };
  std::optional<std::string> recovered = recoverHive(
      {reinterpret_cast<const uint8_t*>(hive.data()), hive.size()}, logs, notes, refuses);
  recoveryNotes_ = notes;
  if (notes.empty())
    reportDiagnostic("registry: " + path_.string() +
                     " was left in the middle of a write and has no transaction log; it is read "
                     "as it stands");
  for (const HiveLogNote& note : notes)
    reportDiagnostic("registry: transaction log " + note.log.string() + " of " + path_.string() +
                     ": " + note.what);
  if (!recovered && !notes.empty())
    reportDiagnostic("registry: " + path_.string() + " is read as it stands");
  return recovered;
}

// Loads the side file of key security and volatile marks. A missing file, or one that does not
// parse, leaves meta_ empty. hasMetadata_ mirrors whether there is anything, so that
// hasExplicitSecurity() can answer without the mutex.
void HiveRegistryStore::loadMetadataLocked() {
  meta_ = KeyMetadata();
  hasMetadata_.store(false, std::memory_order_release);
  std::ifstream in(metaPath_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_discarded()) meta_ = KeyMetadata::fromJson(j);
  hasMetadata_.store(!meta_.empty(), std::memory_order_release);
}

void HiveRegistryStore::refresh(bool force) {
  // Most calls come within 50 ms of the last look and need not take the lock.
  // The coarse clock (a few milliseconds fine) is read without a time-stamp counter: this runs on
  // every key open.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  constexpr int64_t kInterval = 50'000'000;
  // If the last look was at 100 ms, a call at 130 ms returns here, while one at 150 ms goes on,
  // since 50 is not less than 50.
  if (!force && now - lastRefreshNs_.load(std::memory_order_relaxed) < kInterval) return;
  std::lock_guard lock(mutex_);
  // Reopening would drop changes that exist only in memory. While there are any, the comparison
  // with the file is left to commitLocked(), which can replay them.
  if (!journal_.empty()) return;
  // Tested again because another thread may have looked while this one waited for the mutex.
  if (!force && now - lastRefreshNs_.load(std::memory_order_relaxed) < kInterval) return;
  // Stored before the file is examined, so that a missing hive is also looked for only once an
  // interval.
  lastRefreshNs_.store(now, std::memory_order_relaxed);
  std::optional<FileIdentity> id = identityOf();
  // A file that cannot be examined does not take away the tree in hand.
  if (!id || (loaded_ && *id == *loaded_)) return;
  std::string error;
  if (!openLocked(error)) openError_ = error;
}

// Moves the store from the mapped cells to a hivex handle, which is what accepts changes. After
// success hive_ is set and cells_ is gone, until openLocked() maps the file again. Any pointer or
// view into the mapping is dead after this call.
long HiveRegistryStore::ensureWritable() {
  if (!opened()) return regerr::BadDb;
  // A read-only machine's hives take no change at all, so none is reported as made.
  if (checkMachineWrite(path_)) return regerr::WriteProtect;
  if (writable_) return regerr::Success;
  // The same file opened for writing: node offsets stay valid, so the caches do too. A file
  // replaced since it was mapped is read afresh.
  std::optional<FileIdentity> id = identityOf();
  if (!id || !loaded_ || !(*id == *loaded_)) {
    std::string error;
    if (!openLocked(error)) {
      openError_ = error;
      return regerr::BadDb;
    }
  }
  if (!cells_) return regerr::BadDb;
  // hivex reads the file itself, unless the tree is a recovered image or holds what hivex cannot
  // take; then it is given the bytes.
  std::string patched;
  if (!names_.prepare(cells_->bytes(), patched)) return regerr::CantWrite;
  std::unique_ptr<hive_h, HiveCloser> w;
  if (recovered_ || !patched.empty()) {
    // The memory file closes at the end of this block. The handle outlives it because hivex reads
    // a hive opened for writing into memory of its own.
    Fd image = patched.empty() ? memoryFile(cells_->bytes()) : memoryFile(patched);
    if (image.fd >= 0) w.reset(hivex_open(fdPath(image.fd).c_str(), HIVEX_OPEN_WRITE));
  } else {
    w.reset(hivex_open(path_.c_str(), HIVEX_OPEN_WRITE));
  }
  if (!w || hivex_root(w.get()) == 0) {
    damaged_ = true;
    return regerr::BadDb;
  }
  hive_ = std::move(w);
  // The listed children's names are views into the mapping.
  childIndex_.clear();
  cells_.reset();
  writable_ = true;
  return regerr::Success;
}

// Turns the read that just failed into a status, using the kind that failedRead() left in
// readLimited_. A limit gives CantRead and leaves the hive usable; anything else marks it damaged,
// after which flush() refuses to write. The flag is cleared as it is used, so it speaks for one
// failure only.
long HiveRegistryStore::readFailure() {
  if (readLimited_) {
    readLimited_ = false;
    return regerr::CantRead;
  }
  damaged_ = true;
  return regerr::BadDb;
}

namespace {
constexpr size_t kCachedPaths = 65536;

// Copies the word out, because p may have any alignment and a cast pointer could not be read
// through legally.
template <typename Word>
Word wordAt(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the n bytes at a and b are the same: names up to 32 bytes long compared in a few
// overlapping words, inline (a call of memcmp branches on the length again).
inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (n > 32) return std::memcmp(a, b, n) == 0;
    // For 20 bytes the words start at 0, 8, 4 and 12 and so cover bytes 0 to 19; for 32 they start
    // at 0, 8, 16 and 24. No word reaches past n.
    const size_t mid = n > 16 ? n - 16 : 0;  // (for 8 to 16 bytes the middle words repeat)
    const size_t half = n > 16 ? 8 : 0;
    return ((wordAt<uint64_t>(a) ^ wordAt<uint64_t>(b)) |
            (wordAt<uint64_t>(a + half) ^ wordAt<uint64_t>(b + half)) |
            (wordAt<uint64_t>(a + mid) ^ wordAt<uint64_t>(b + mid)) |
            (wordAt<uint64_t>(a + n - 8) ^ wordAt<uint64_t>(b + n - 8))) == 0;
  }
  // Two words cover 4 to 7 bytes by overlapping: for 6 bytes they are bytes 0 to 3 and 2 to 5. The
  // next step does the same with half words for 2 or 3 bytes.
  if (n >= 4)
    return ((wordAt<uint32_t>(a) ^ wordAt<uint32_t>(b)) |
            (wordAt<uint32_t>(a + n - 4) ^ wordAt<uint32_t>(b + n - 4))) == 0;
  if (n >= 2)
    return ((wordAt<uint16_t>(a) ^ wordAt<uint16_t>(b)) |
            (wordAt<uint16_t>(a + n - 2) ^ wordAt<uint16_t>(b + n - 2))) == 0;
  return n == 0 || *a == *b;
}
// Keys with fewer children are searched name by name.
constexpr size_t kIndexedChildren = 64;
// Once this many parents have an index, a further one takes the place of the index used longest
// ago.
constexpr size_t kNameIndexes = 8;
}  // namespace

// Builds the name index of node from nodes_, which must already hold its children; childNamed()
// reads them just before the call. Returns null with status set when a child's name cannot be
// read.
HiveRegistryStore::NameIndex* HiveRegistryStore::nameIndexOf(size_t node, long& status) {
  NameIndex* index = nullptr;
  if (nameIndex_.size() < kNameIndexes) {
    index = &nameIndex_.emplace_back();
  } else {
    index = &*std::min_element(
        nameIndex_.begin(), nameIndex_.end(),
        [](const NameIndex& a, const NameIndex& b) { return a.lastUse < b.lastUse; });
  }
  // Zero while the index is being filled, so one left half built by a failure is not found by a
  // later lookup.
  index->node = 0;
  index->byName.clear();
  index->byName.reserve(nodes_.size());
  std::string childName;
  for (size_t c : nodes_) {
    if (!nameOf(c, childName)) {
      status = readFailure();
      return nullptr;
    }
    index->byName.emplace(childName, c);  // the first of two equal names wins
  }
  index->node = node;
  return index;
}

// The slot stays in place with node 0, which no key has, until nameIndexOf() takes it for another
// parent.
void HiveRegistryStore::forgetNameIndex(size_t node) {
  for (NameIndex& index : nameIndex_)
    if (index.node == node) index.node = 0;
}

// An index counts as the complete list of a key's children, so a child missing from it is reported
// as FileNotFound. Each key newly written must therefore be entered here.
void HiveRegistryStore::addToNameIndex(size_t node, std::string_view name, size_t child) {
  for (NameIndex& index : nameIndex_)
    if (index.node == node) index.byName.emplace(std::string(name), child);
}

// Removes what the caches hold about a key just deleted, and nothing more, so that deleting a
// large tree key by key does not empty them each time. path is in normal form. Only keys without
// subkeys are deleted, so cache_ can have no paths below this one to remove.
void HiveRegistryStore::forgetDeletedKey(std::string_view path, size_t node, size_t parent,
                                         const std::string& name) {
  cache_.erase(std::string(path));
  const std::string_view parentPath = parentKeyPath(path);
  for (size_t slot = 0; slot < childIndex_.size(); ++slot) {
    // The parent's listing held the key; the key's own listing is empty. Both are dropped (they
    // are hints), and so is any whose path is not known; the others stay.
    const ChildIndex& index = childIndex_[slot];
    const std::string* listed =
        index.keyNode == node || index.keyNode == parent ? nullptr : pathOf(slot);
    // The slots are visited from the top. Dropping one gives it a new listing number, so a slot
    // below that had not yet worked out its path can no longer do so and is dropped in its turn.
    if (!listed || iequals(*listed, parentPath) || iequals(*listed, path)) dropListing(slot);
  }
  forgetNameIndex(node);
  for (NameIndex& index : nameIndex_)
    if (index.node == parent) {
      auto it = index.byName.find(name);
      // Of two equal names the index holds the first, so the entry goes only when it really stands
      // for the deleted node.
      if (it != index.byName.end() && it->second == node) index.byName.erase(it);
    }
  if (lastNode_ == node || lastNode_ == parent) {
    lastPath_.clear();
    lastNode_ = 0;
  }
  // Values waiting for this node must not be written any more, because the key they belong to is
  // gone from the image.
  pendingLists_.erase(node);
}

// Finds a child of node by name, without regard to case. An existing index answers alone;
// otherwise the children are read and, from 64 on, indexed, while a shorter list is compared name
// by name. The result is 0 both when there is no such child and when reading failed, and only
// status tells the two apart.
size_t HiveRegistryStore::childNamed(size_t node, std::string_view name, long& status) {
  auto lookUp = [&](NameIndex& index) {
    index.lastUse = ++nameIndexUses_;
    auto it = index.byName.find(name);
    status = it == index.byName.end() ? regerr::FileNotFound : regerr::Success;
    return it == index.byName.end() ? 0 : it->second;
  };
  for (NameIndex& index : nameIndex_)
    if (index.node == node) return lookUp(index);
  if (!childrenOf(node, nodes_)) {
    status = readFailure();
    return 0;
  }
  if (nodes_.size() >= kIndexedChildren) {
    NameIndex* index = nameIndexOf(node, status);
    return index == nullptr ? 0 : lookUp(*index);
  }
  std::string childName;
  for (size_t c : nodes_) {
    if (!nameOf(c, childName)) {
      status = readFailure();
      return 0;
    }
    if (iequals(childName, name)) {
      status = regerr::Success;
      return c;
    }
  }
  status = regerr::FileNotFound;
  return 0;
}

// Empties the slot but keeps it in the vector, where the position stands for the depth of the key
// and slots below may still be in use.
void HiveRegistryStore::dropListing(size_t slot) {
  ChildIndex& index = childIndex_[slot];
  index.path.clear();
  index.pathKnown = false;
  index.pathSize = kNoPath;
  index.listing = ++listings_;  // (the listings below it lose their paths)
  index.keyNode = 0;
  index.used = 0;
  index.next = 0;
  index.hashed = false;
}

// Works out the path of a listed key only when somebody asks. It joins the path of the slot above
// with the name of the child this listing was opened from: A and Bc give A\Bc, while the root's
// empty path and Bc give Bc. This holds only while the slot above still has the same listing, so
// its number is compared first. A failure is noted as kNoPath and not tried again.
const std::string* HiveRegistryStore::pathOf(size_t slot) {
  ChildIndex& index = childIndex_[slot];
  if (index.pathKnown) return &index.path;
  if (index.pathSize == kNoPath || slot == 0) return nullptr;
  const ChildIndex& above = childIndex_[slot - 1];
  const std::string* abovePath = above.listing == index.parentListing && index.parentAt < above.used
                                     ? pathOf(slot - 1)
                                     : nullptr;
  std::string scratch;
  std::string_view name;
  // (a name that would not make one name of a path makes no path)
  if (!abovePath || !listedName(above, index.parentAt, scratch, name) || name.empty() ||
      name.find('\\') != std::string_view::npos ||
      pathBelowSize(abovePath->size(), name.size()) != index.pathSize) {
    index.pathSize = kNoPath;
    return nullptr;
  }
  index.path.assign(*abovePath);
  if (!abovePath->empty()) index.path += '\\';
  index.path += name;
  index.pathKnown = true;
  return &index.path;
}

// Gives the name of child i without copying where it can. out may point into the mapping, into
// index.names or into scratch, so it is good only until one of these changes or scratch is used
// again.
bool HiveRegistryStore::listedName(const ChildIndex& index, size_t i, std::string& scratch,
                                   std::string_view& out) {
  const HiveCells::Child& c = index.children[i];
  if (c.plain || index.named) {
    out = c.plain ? c.ascii : std::string_view(index.names[i]);
    return true;
  }
  if (!nameOf(c.node, scratch)) return false;
  out = scratch;
  return true;
}

// Remembers where a child was found, so that listChildren() can derive its slot and path if it is
// opened next. index must be an element of childIndex_, since its slot is computed from its
// address.
inline void HiveRegistryStore::noteFound(const ChildIndex& index, size_t at, size_t nameSize) {
  found_.node = index.children[at].node;
  found_.stamp = changes_.load(std::memory_order_relaxed);
  found_.listing = index.listing;
  found_.slot = static_cast<size_t>(&index - childIndex_.data());
  found_.at = at;
  found_.nameSize = nameSize;
}

// Looks for name in a listing and returns 0 when it is not found. children and values mean
// something only when counted comes back true. The common case, the next name in order with
// exactly the same bytes, is settled here; everything else goes to searchChild().
inline size_t HiveRegistryStore::findChild(ChildIndex& index, std::string_view name, bool& counted,
                                           size_t& children, size_t& values) {
  // A walk opens the children in the order listed, by the names listed.
  if (index.next < index.used) {
    const HiveCells::Child& c = index.children[index.next];
    if (c.plain && c.ascii.size() == name.size() &&
        sameBytes(c.ascii.data(), name.data(), name.size())) {
      noteFound(index, index.next, name.size());
      ++index.next;
      counted = true;  // (plain: listed from the mapped cells)
      children = c.children;
      values = c.values;
      return c.node;
    }
  }
  return searchChild(index, name, counted, children, values);
}

// Tries the expected name and the one before it, then a table of upper-case names. A 0 may also
// mean that a name could not be read, so callers go on to a full lookup instead of reporting the
// key as missing.
size_t HiveRegistryStore::searchChild(ChildIndex& index, std::string_view name, bool& counted,
                                      size_t& children, size_t& values) {
  counted = false;
  std::string scratch;
  // (A name that cannot be read: the bytes listed are the bytes read now, so never while the
  // mapped cells serve.)
  const auto nameAt = [&](size_t i, std::string_view& out) {
    return listedName(index, i, scratch, out);
  };
  // The second position serves a key opened twice in a row. With next at 0 the subtraction wraps
  // to the largest value, which the range test passes over.
  for (size_t at : {index.next, index.next - 1}) {
    if (at >= index.used) continue;
    std::string_view n;
    if (!nameAt(at, n)) return 0;
    if (n == name || iequals(n, name)) {
      noteFound(index, at, n.size());
      index.next = at + 1;
      const HiveCells::Child& c = index.children[at];
      counted = !index.named;
      children = c.children;
      values = c.values;
      return c.node;
    }
  }
  // The table is built once for a listing, on the first name asked for out of order, so a walk in
  // order never pays for it.
  if (!index.hashed) {
    index.byName.clear();
    for (size_t i = 0; i < index.used; ++i) {
      std::string_view n;
      if (!nameAt(i, n)) {
        index.byName.clear();
        return 0;
      }
      index.byName.emplace(toUpper(n), index.children[i].node);
    }
    index.hashed = true;
  }
  // The table gives the node but not its position in the listing, so there is nothing from which
  // listChildren() could derive a path.
  found_.node = 0;
  auto it = index.byName.find(toUpper(name));
  return it == index.byName.end() ? 0 : it->second;
}

// Turns a path into the offset of its key, or 0 with the reason in status. It tries the cheapest
// source first: the last path, the listings of recent parents, the path cache, and at the end the
// parent, found by the same steps, and its children. The listings are only hints; the image has
// the last word.
size_t HiveRegistryStore::resolve(std::string_view path, long& status) {
  if (!opened()) {
    status = regerr::BadDb;
    return 0;
  }
  // Keys still being collected are not in the image yet, so they are written before the lookup. A
  // caller that has already asked newKeyAt() sets holdNewKeys_ to avoid this.
  if (!newKeys_.empty() && !holdNewKeys_) {
    status = writeNewKeys();
    if (status != regerr::Success) return 0;
  }
  if (lastNode_ && path == lastPath_) {
    status = regerr::Success;
    return lastNode_;
  }
  if (path.empty()) {
    status = regerr::Success;
    return rootNode();
  }
  // A child of a key listed last: its parent's path is one of the listed paths (which are in
  // normal form, so a path with a doubled backslash never matches one).
  if (const size_t cut = path.rfind('\\'); path.back() != '\\') {
    const std::string_view parentPath =
        cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
    if (parentPath.empty() || parentPath.back() != '\\')
      for (size_t slot = 0; slot < childIndex_.size(); ++slot) {
        ChildIndex& index = childIndex_[slot];
        // The sizes are compared first, so the path of a listing is put together only where it can
        // match.
        if (index.pathSize != parentPath.size()) continue;
        const std::string* listed = pathOf(slot);
        if (!listed || !(*listed == parentPath || iequals(*listed, parentPath))) continue;
        bool counted = false;
        size_t children = 0;
        size_t values = 0;
        if (size_t node = findChild(index, lastKeyName(path), counted, children, values)) {
          status = regerr::Success;
          lastPath_.assign(path);
          lastNode_ = node;
          return node;
        }
        // A miss in the listing proves nothing, so the search goes on with the cache and the
        // image.
        break;
      }
  }
  if (path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos)
    return resolve(canonicalPath(path), status);
  if (auto it = cache_.find(path); it != cache_.end()) {
    status = regerr::Success;
    lastPath_.assign(path);
    lastNode_ = it->second;
    return it->second;
  }
  // Each round takes one name off the path and ends at the empty path, the root. On the way back
  // every ancestor found this way enters the cache.
  size_t parent = resolve(parentKeyPath(path), status);
  if (!parent) return 0;
  size_t node = childNamed(parent, lastKeyName(path), status);
  if (!node) return 0;
  // A walk fills the cache to its limit: its buckets are made once, not doubled on the way.
  if (cache_.size() == kCachedPaths / 64) cache_.reserve(kCachedPaths);
  // A full cache is emptied as a whole rather than entry by entry; the lookups that follow fill it
  // again. The entry for this path is added afterwards, so it survives.
  if (cache_.size() > kCachedPaths) cache_.clear();
  cache_.emplace(std::string(path), node);
  return node;
}

// Makes valueList_ the names and handles of node's values, with valuesNode_ telling whose they
// are. Asking again for the same key costs nothing until a change resets valuesNode_.
bool HiveRegistryStore::loadValues(size_t node, long& status) {
  if (node == valuesNode_) return true;
  if (!valuesOf(node, values_)) {
    status = readFailure();
    return false;
  }
  // Cleared before the list is overwritten, so a failure halfway does not leave a mixed list that
  // passes for the former key's.
  valuesNode_ = 0;
  valueHint_ = 0;
  // The strings of the list before are reused.
  size_t used = 0;
  for (size_t v : values_) {
    if (used == valueList_.size()) valueList_.emplace_back();
    if (!valueNameOf(v, valueList_[used].first)) {  // damage, never a value left out
      valueList_.clear();
      status = readFailure();
      return false;
    }
    valueList_[used++].second = v;
  }
  valueList_.resize(used);
  valuesNode_ = node;
  return true;
}

// Finds a value by name in two passes: first the exact spelling, then without regard to case. An
// exact match anywhere in the list therefore wins over an earlier one that differs in case.
size_t HiveRegistryStore::valueNamed(size_t node, std::string_view name, long& status) {
  if (!loadValues(node, status)) return 0;
  // Values are mostly asked for in list order: start after the one found last.
  const size_t count = valueList_.size();
  size_t at = valueHint_ < count ? valueHint_ : 0;
  // Goes round the list once from the hint: with four values and a hint of 3 the order is 3, 0, 1,
  // 2. After a hit on the last value the hint equals count, and the next search starts at 0.
  for (size_t i = 0; i < count; ++i, at = at + 1 == count ? 0 : at + 1) {
    if (valueList_[at].first == name) {
      valueHint_ = at + 1;
      status = regerr::Success;
      return valueList_[at].second;
    }
  }
  for (const auto& [n, v] : valueList_)
    if (iequals(n, name)) {
      status = regerr::Success;
      return v;
    }
  status = regerr::FileNotFound;
  return 0;
}

size_t HiveRegistryStore::valueAt(std::string_view path, std::string_view name, long& status) {
  size_t node = resolve(path, status);
  return node ? valueNamed(node, name, status) : 0;
}

// Notes the time of a change under the key's offset. keyInfoOf() reports it at once, and
// commitLocked() writes it into the image.
void HiveRegistryStore::touch(size_t node) { touched_[node] = currentFileTime(); }

size_t HiveRegistryStore::rootNode() const {
  return cells_ ? cells_->root() : hivex_root(hive_.get());
}

// Always returns false, so a reader can end in "|| failedRead(...)". limited says whether hivex
// hit one of its limits rather than damage, and readFailure() turns that into the status.
bool HiveRegistryStore::failedRead(bool limited) const {
  readLimited_ = limited;
  return false;
}

bool HiveRegistryStore::childrenOf(size_t node, std::vector<size_t>& out) const {
  if (cells_) return cells_->children(node, out) || failedRead(false);
  out.clear();
  // Cleared so that ERANGE afterwards can come only from this call; it is taken as a limit and not
  // as damage.
  errno = 0;
  CPtr<hive_node_h> children(hivex_node_children(hive_.get(), node));
  if (!children) return failedRead(errno == ERANGE);
  // hivex ends the array with a zero, so no count is needed.
  for (hive_node_h* c = children.get(); *c; ++c) out.push_back(*c);
  return true;
}

bool HiveRegistryStore::childrenNamed(size_t node, std::vector<size_t>& out,
                                      std::vector<std::string>& names) const {
  if (cells_) return cells_->children(node, out, names) || failedRead(false);
  if (!childrenOf(node, out)) return false;
  names.resize(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    if (!nameOf(out[i], names[i])) return false;
  return true;
}

bool HiveRegistryStore::nameOf(size_t node, std::string& out) const {
  if (cells_) return cells_->nodeName(node, out) || failedRead(false);
  CPtr<char> name(hivex_node_name(hive_.get(), node));
  if (!name) return failedRead(false);
  // hivex may hold a substitute for a name it cannot take, so its text is turned back before
  // anyone compares or shows it.
  out = names_.fromHivex(name.get());
  return true;
}

bool HiveRegistryStore::nameLengthOf(size_t node, size_t& length) const {
  if (cells_) return cells_->nodeNameLength(node, length) || failedRead(false);
  length = hivex_node_name_len(hive_.get(), node);
  return true;
}

bool HiveRegistryStore::timestampOf(size_t node, uint64_t& time) const {
  if (cells_) return cells_->nodeTimestamp(node, time) || failedRead(false);
  time = static_cast<uint64_t>(hivex_node_timestamp(hive_.get(), node));
  return true;
}

bool HiveRegistryStore::valuesOf(size_t node, std::vector<size_t>& out) const {
  if (cells_) return cells_->values(node, out) || failedRead(false);
  out.clear();
  // Once a key's values have been changed, the image still has the old ones, so the pending list
  // answers in its place. Its handles are indexes into pendingValues_ marked with the
  // kPendingValue bit: index 5 becomes kPendingValue | 5, and the value readers test that bit
  // before they ask hivex.
  if (auto it = pendingLists_.find(node); it != pendingLists_.end()) {
    out.reserve(it->second.size());
    for (size_t i : it->second) out.push_back(kPendingValue | i);
    return true;
  }
  errno = 0;
  CPtr<hive_value_h> values(hivex_node_values(hive_.get(), node));
  if (!values) return failedRead(errno == ERANGE);
  for (hive_value_h* v = values.get(); *v; ++v) out.push_back(*v);
  return true;
}

bool HiveRegistryStore::valueNameOf(size_t value, std::string& out) const {
  if (cells_) return cells_->valueName(value, out) || failedRead(false);
  if (value & kPendingValue) {
    out = pendingValues_[value & ~kPendingValue].name;
    return true;
  }
  CPtr<char> name(hivex_value_key(hive_.get(), value));
  if (!name) return failedRead(false);
  out = names_.fromHivex(name.get());
  return true;
}

bool HiveRegistryStore::valueNameLengthOf(size_t value, size_t& length) const {
  if (cells_) return cells_->valueNameLength(value, length) || failedRead(false);
  if (value & kPendingValue) {
    length = pendingValues_[value & ~kPendingValue].name.size();
    return true;
  }
  length = hivex_value_key_len(hive_.get(), value);
  return true;
}

bool HiveRegistryStore::valueTypeOf(size_t value, uint32_t& type, size_t& length) const {
  if (cells_) return cells_->valueType(value, type, length) || failedRead(false);
  if (value & kPendingValue) {
    const RegValue& v = pendingValues_[value & ~kPendingValue].value;
    type = v.type;
    length = v.data.size();
    return true;
  }
  RawType t;
  if (hivex_value_type(hive_.get(), value, t.ptr(), &length) != 0) return failedRead(false);
  type = t.value;
  return true;
}

bool HiveRegistryStore::valueDataOf(size_t value, uint32_t& type, std::string& out) const {
  if (cells_) return cells_->valueData(value, type, out) || failedRead(false);
  if (value & kPendingValue) {
    const RegValue& v = pendingValues_[value & ~kPendingValue].value;
    type = v.type;
    out = v.data;
    return true;
  }
  RawType t;
  size_t len = 0;
  errno = 0;
  CPtr<char> data(hivex_value_value(hive_.get(), value, t.ptr(), &len));
  // Empty data may come back as no buffer; a refusal sets errno.
  if (!data && (len != 0 || errno != 0)) return failedRead(errno == ERANGE);
  type = t.value;
  out.assign(data ? data.get() : "", data ? len : 0);
  return true;
}

// Answers without writing the collected keys, so a run of createKey() calls with such checks in
// between can still go into the image in one pass.
long HiveRegistryStore::keyExists(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (newKeyAt(path)) return regerr::Success;
  long status = regerr::Success;
  FlagGuard hold(holdNewKeys_);  // a key below a new one would be new itself
  resolve(path, status);
  return status;
}

long HiveRegistryStore::keyName(std::string_view path, std::string& name) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  size_t node = resolve(path, status);
  if (!node) return status;
  if (!nameOf(node, name)) return readFailure();
  return regerr::Success;
}

long HiveRegistryStore::keyCell(std::string_view path, KeyCell& cell) {
  std::lock_guard lock(mutex_);
  cell = {};
  // A key still waiting to be written has no offset: the answer is Success with an empty cell.
  if (newKeyAt(path)) return regerr::Success;
  long status = regerr::Success;
  FlagGuard hold(holdNewKeys_);  // a key below a new one would be new itself
  cell.node = resolve(path, status);
  settleCell(cell);
  return status;
}

// Completes a cell with the current stamp and the two shortcuts. noSubKeys and noValues are set
// only when the counts are known to be zero; false can also mean that they were not read.
inline void HiveRegistryStore::settleCell(KeyCell& cell, bool counted, size_t children,
                                          size_t values) const {
  cell.stamp = changes_.load(std::memory_order_acquire);
  // While keys are waiting, no node is given out: calls that take a cell read the image directly
  // and would leave the new keys out of their listings.
  if (!newKeys_.empty()) cell.node = 0;
  counted = counted && cell.node;
  cell.noSubKeys = counted && children == 0;
  cell.noValues = counted && values == 0;
}

void HiveRegistryStore::settleCell(KeyCell& cell) const {
  size_t children = 0;
  size_t values = 0;
  // Only the mapped cells give counts cheaply; on the hivex image both shortcuts stay false.
  const bool counted = cells_ && cell.node && cells_->counts(cell.node, children, values);
  settleCell(cell, counted, children, values);
}

// Opens a child from its parent's cell without going through a path. KeyDeleted here means that
// the cell is stale, because any change to the store ends it; the key itself may well still exist.
long HiveRegistryStore::childCell(const KeyCell& parent, std::string_view name, KeyCell& child) {
  std::lock_guard lock(mutex_);
  child = {};
  if (!current(parent)) return regerr::KeyDeleted;
  long status = regerr::Success;
  bool counted = false;
  size_t children = 0;
  size_t values = 0;
  // The parent's listing where the hint of its node says, else searched.
  ChildIndex* index = nullptr;
  // The table holds the slot plus one. An empty entry, 0, wraps to the largest number and fails
  // the range test, and the node is compared as well because two nodes can share a hash.
  const size_t hinted = size_t{slotOf_[slotHash(parent.node)]} - 1;
  if (hinted < childIndex_.size() && childIndex_[hinted].keyNode == parent.node) {
    index = &childIndex_[hinted];
  } else {
    for (ChildIndex& i : childIndex_)
      if (i.keyNode == parent.node) {
        index = &i;
        break;
      }
  }
  if (index && index->used != 0) child.node = findChild(*index, name, counted, children, values);
  // (counted only for a child found in the index)
  if (!child.node) child.node = childNamed(parent.node, name, status);
  if (counted)
    settleCell(child, true, children, values);
  else
    settleCell(child);
  return status;
}

long HiveRegistryStore::subKeyNamesAt(const KeyCell& cell, std::string_view path,
                                      std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  if (!current(cell)) return regerr::KeyDeleted;
  return listChildren(cell.node, path, names);
}

long HiveRegistryStore::listValuesAt(const KeyCell& cell, std::vector<std::string>& names,
                                     std::vector<ValueEntry>& entries, uint64_t& stamp) {
  std::lock_guard lock(mutex_);
  if (!current(cell)) return regerr::KeyDeleted;
  stamp = cell.stamp;
  return listValuesOf(cell.node, names, entries);
}

long HiveRegistryStore::keyInfoAt(const KeyCell& cell, RegKeyInfo& info) {
  std::lock_guard lock(mutex_);
  if (!current(cell)) return regerr::KeyDeleted;
  return keyInfoOf(cell.node, info);
}

long HiveRegistryStore::keyInfo(std::string_view path, RegKeyInfo& info) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  size_t node = resolve(path, status);
  if (!node) return status;
  return keyInfoOf(node, info);
}

// Counts subkeys and values and finds the longest of each. It overwrites the scratch lists nodes_
// and values_, so no caller may rely on them across this call.
long HiveRegistryStore::keyInfoOf(size_t node, RegKeyInfo& info) {
  info = {};
  if (!childrenOf(node, nodes_) || !valuesOf(node, values_)) return readFailure();
  size_t length = 0;
  for (size_t c : nodes_) {
    ++info.subKeys;
    // A length that cannot be read is left out of the maximum, but the key still counts as a
    // subkey.
    if (nameLengthOf(c, length))
      info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<uint32_t>(length));
  }
  for (size_t v : values_) {
    ++info.values;
    if (valueNameLengthOf(v, length))
      info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<uint32_t>(length));
    uint32_t type = 0;
    if (valueTypeOf(v, type, length))
      info.maxValueLen = std::max(info.maxValueLen, static_cast<uint32_t>(length));
  }
  // The image keeps the old time until the commit, so a time noted by touch() goes first.
  if (auto it = touched_.find(node); it != touched_.end())
    info.lastWriteTime = it->second;
  else if (!timestampOf(node, info.lastWriteTime))
    return readFailure();
  return regerr::Success;
}

long HiveRegistryStore::subKeyNames(std::string_view path, std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  size_t node = resolve(path, status);
  if (!node) return status;
  return listChildren(node, path, names);
}

// Lists the names of a key's children and keeps the listing in childIndex_ for the lookups that
// usually follow. There is one slot for each depth, so listing another key at the same depth
// replaces it. path serves only to place the listing; the children come from node.
long HiveRegistryStore::listChildren(size_t node, std::string_view path,
                                     std::vector<std::string>& names) {
  // Each name is decoded once, into the caller's list; the index of its depth takes the
  // children (from the hivex image with a copy of the names).
  bool listed = false;
  if (cells_) {
    listed = cells_->children(node, children_, names) || failedRead(false);
  } else if ((listed = childrenNamed(node, nodes_, names))) {
    children_.resize(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) children_[i] = {nodes_[i], {}, 0, 0, false};
  }
  if (!listed) {
    names.clear();
    return readFailure();
  }
  // A key without subkeys is not worth an index (most keys of a walk are such leaves); the index
  // of another key left at that depth stays a valid hint.
  if (children_.empty()) return regerr::Success;
  // The key is most often the child found last in the listing above: its slot is the next one
  // and its path follows from that listing when it is asked for. Else path tells both.
  size_t depth = 0;
  size_t pathSize = kNoPath;
  std::string canonicalCopy;
  std::string_view canonical;
  // The remembered find may be used only if it is this very node, nothing has changed since, and
  // the slot it came from has not been listed anew; without a known path size there, no path could
  // follow.
  const bool derived =
      found_.node == node && found_.stamp == changes_.load(std::memory_order_relaxed) &&
      found_.slot < childIndex_.size() && childIndex_[found_.slot].listing == found_.listing &&
      childIndex_[found_.slot].pathSize != kNoPath;
  if (derived) {
    // If A, listed in slot 1, gave the child B, then A\B goes into slot 2. Its path is not built
    // here; pathOf() does that on demand.
    depth = found_.slot + 1;
    pathSize = pathBelowSize(childIndex_[found_.slot].pathSize, found_.nameSize);
  } else {
    depth = pathDepth(path, canonicalCopy, canonical);
  }
  // The reference below is taken after the resize, which may move the slots.
  if (childIndex_.size() <= depth) childIndex_.resize(depth + 1);
  ChildIndex& index = childIndex_[depth];
  index.pathKnown = !derived;
  index.path.clear();  // (appending skips the general replace that assign takes)
  if (derived) {
    index.pathSize = pathSize;
    index.parentListing = found_.listing;
    index.parentAt = found_.at;
  } else {
    index.path.append(canonical);
    index.pathSize = canonical.size();
  }
  // A new number for each listing cuts off the slots below that still refer to the former one:
  // pathOf() sees the mismatch and gives them no path.
  index.listing = ++listings_;
  slotOf_[slotHash(node)] = static_cast<uint32_t>(depth + 1);
  index.keyNode = node;
  index.next = 0;
  index.hashed = false;
  index.children.swap(children_);  // (children_ is scratch)
  index.used = index.children.size();
  index.named = !cells_;
  if (index.named) {
    // The vector only grows, so its strings are reused; used, not names.size(), says how many are
    // valid.
    if (index.names.size() < index.used) index.names.resize(index.used);
    for (size_t i = 0; i < index.used; ++i) index.names[i].assign(names[i]);
  }
  return regerr::Success;
}

// A\B\C has two separators and so depth 3; the empty path has depth 0. For \A\\B the first count
// is of no use, so the path is brought to A\B and counted again as 2. canonical refers to path or
// to copy and lives no longer than they do.
size_t HiveRegistryStore::pathDepth(std::string_view path, std::string& copy,
                                    std::string_view& canonical) {
  // The number of names in path, and whether it is in normal form (no empty names), in one pass.
  size_t depth = path.empty() ? 0 : 1;
  bool normal = path.empty() || path.front() != '\\';
  for (size_t at = path.find('\\'); at != std::string_view::npos; at = path.find('\\', at + 1)) {
    ++depth;
    if (at + 1 == path.size() || path[at + 1] == '\\') normal = false;
  }
  canonical = path;
  if (!normal) {
    copy = canonicalPath(path);
    canonical = copy;
    depth = canonical.empty() ? 0 : 1;
    for (char c : canonical) depth += c == '\\';
  }
  return depth;
}

long HiveRegistryStore::valueNames(std::string_view path, std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  size_t node = resolve(path, status);
  if (!node) return status;
  if (!loadValues(node, status)) return status;
  names.clear();
  names.reserve(valueList_.size());
  for (const auto& entry : valueList_) names.push_back(entry.first);
  return regerr::Success;
}

long HiveRegistryStore::getValue(std::string_view path, std::string_view name, RegValue& value) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  const size_t v = valueAt(path, name, status);
  if (!v) return status;
  if (!valueDataOf(v, value.type, value.data)) return readFailure();
  return regerr::Success;
}

long HiveRegistryStore::readValue(std::string_view path, std::string_view name, uint32_t& type,
                                  void* data, uint32_t& size) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  const size_t v = valueAt(path, name, status);
  if (!v) return status;
  return copyValue(v, type, data, size);
}

// On entry size is the room at data, on return the length of the value. For a value of 10 bytes
// and room for 4, size becomes 10 and the answer is MoreData, so the caller can come back with a
// larger buffer.
long HiveRegistryStore::copyValue(size_t v, uint32_t& type, void* data, uint32_t& size) {
  if (cells_) {
    size_t length = 0;
    if (!cells_->valueData(v, type, data, size, length) || length > UINT32_MAX)
      return readFailure();
    const bool fits = length <= size;
    size = static_cast<uint32_t>(length);
    return fits ? regerr::Success : regerr::MoreData;
  }
  std::string bytes;
  if (!valueDataOf(v, type, bytes) || bytes.size() > UINT32_MAX) return readFailure();
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (size < needed) {
    size = needed;
    return regerr::MoreData;
  }
  // Skipped for an empty value, where data may be null; memcpy must not be given a null pointer
  // even for 0 bytes.
  if (needed) std::memcpy(data, bytes.data(), needed);
  size = needed;
  return regerr::Success;
}

long HiveRegistryStore::getValueInfo(std::string_view path, std::string_view name, uint32_t& type,
                                     uint32_t& size) {
  std::lock_guard lock(mutex_);
  long status = regerr::Success;
  const size_t v = valueAt(path, name, status);
  if (!v) return status;
  size_t len = 0;
  if (!valueTypeOf(v, type, len)) return readFailure();
  size = static_cast<uint32_t>(len);
  return regerr::Success;
}

// stamp belongs to the handles in entries: readListedValue() accepts them only while changes_
// still has that value.
long HiveRegistryStore::listValues(std::string_view path, std::vector<std::string>& names,
                                   std::vector<ValueEntry>& entries, uint64_t& stamp) {
  std::lock_guard lock(mutex_);
  stamp = changes_.load(std::memory_order_acquire);
  long status = regerr::Success;
  size_t node = resolve(path, status);
  if (!node) return status;
  return listValuesOf(node, names, entries);
}

long HiveRegistryStore::listValuesOf(size_t node, std::vector<std::string>& names,
                                     std::vector<ValueEntry>& entries) {
  // The values straight into the caller's lists (the strings of both reused), each name decoded
  // once, with short data read in the same pass; the store's own list is left for lookups by
  // name, which a caller holding these entries seldom makes.
  const auto fail = [&] {
    // A failure hands back empty lists, so that no caller takes the part read so far for the
    // whole.
    names.clear();
    entries.clear();
    return readFailure();
  };
  // Each value's cell is checked as its entry is read (the mapped list is read where it lies).
  HiveCells::ValueList list;
  size_t count = 0;
  if (cells_) {
    if (!cells_->valueList(node, list)) {
      failedRead(false);
      return fail();
    }
    count = list.size();
  } else {
    if (!valuesOf(node, values_)) return fail();
    count = values_.size();
  }
  names.resize(count);
  entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t v = cells_ ? list[i] : values_[i];
    ValueEntry& e = entries[i];
    size_t len = 0;
    bool known = false;
    // A name that cannot be read is damage, never a value left out.
    if (cells_) {
      if (!cells_->valueEntry(v, names[i], e.type, len, e.data.data(), e.data.size(), e.held)) {
        failedRead(false);
        return fail();
      }
      known = len <= UINT32_MAX;
    } else {
      e.held = false;
      if (!valueNameOf(v, names[i])) return fail();
      known = valueTypeOf(v, e.type, len) && len <= UINT32_MAX;
    }
    e.name.assign(names[i]);
    e.size = static_cast<uint32_t>(len);
    e.handle = known ? v : 0;  // a value whose type cannot be read is asked for the slow way
    e.held = e.held && known;
  }
  return regerr::Success;
}

// Reads a value by the handle from a listing. A handle of 0 or an old stamp gives KeyDeleted, and
// the caller has to ask again by path and name. The stamp is compared under the mutex, so the tree
// cannot change between the test and the read.
long HiveRegistryStore::readListedValue(uint64_t stamp, size_t handle, uint32_t& type, void* data,
                                        uint32_t& size) {
  std::lock_guard lock(mutex_);
  if (!opened() || handle == 0 || stamp != changes_.load(std::memory_order_acquire))
    return regerr::KeyDeleted;
  return copyValue(handle, type, data, size);
}

// Makes one change in memory. The public methods journal it when this succeeds, and commitLocked()
// calls it again for each entry on a tree read afresh. An entry therefore names its key by path
// and never by offset.
long HiveRegistryStore::apply(const JournalEntry& e) {
  if (!opened()) return regerr::BadDb;
  hive_h* h = hive_.get();
  // Raised before the change is tried, so handles given out earlier are refused even if it then
  // fails.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  valuesNode_ = 0;
  valueList_.clear();
  long status = regerr::Success;
  // Security and volatile marks live in meta_, not in the hive, so these two need no writable
  // image.
  if (e.op != Op::SetSecurity && e.op != Op::SetVolatile) {
    status = ensureWritable();
    if (status != regerr::Success) return status;
    // A delete works on hivex's image: the new keys go into it first (which may replace it).
    if (e.op == Op::DeleteKey && (status = writeNewKeys()) != regerr::Success) return status;
    // Read again here because both calls above can put another handle into hive_.
    h = hive_.get();
  }
  switch (e.op) {
    case Op::CreateKey: {
      // The keys are collected (writeNewKeys puts them into the image).
      size_t node = rootNode();
      // Missing ancestors are collected too. If only A exists and three keys are waiting, creating
      // A\B\C queues B as number 3 with A's offset as parent, then C with kNewKeyParent + 3. Once
      // one part is new, those below it cannot be in the image and are not looked up there.
      size_t newParent = 0;  // kNewKeyParent + index while the key so far is new
      std::string sofar;
      for (std::string_view part : splitKeyPath(e.path)) {
        if (!validKeyName(part)) return regerr::InvalidParameter;
        sofar = joinKeyPath(sofar, part);
        if (auto it = newKeyIndex_.find(sofar); it != newKeyIndex_.end()) {
          newParent = kNewKeyParent + it->second;
          continue;
        }
        if (!newParent) {
          size_t child = childNamed(node, part, status);
          if (!child && status != regerr::FileNotFound) return status;  // unread: never a twin
          if (child) {
            cache_.insert_or_assign(sofar, child);
            node = child;
            continue;
          }
        }
        NewKey key;
        if (!names_.toHivex(part, key.hivexName)) return regerr::InvalidParameter;
        key.path = sofar;
        key.parent = newParent ? newParent : node;
        key.name = std::string(part);
        newKeyIndex_.emplace(sofar, newKeys_.size());
        newParent = kNewKeyParent + newKeys_.size();
        newKeys_.push_back(std::move(key));
      }
      status = regerr::Success;
      return regerr::Success;
    }
    case Op::SetValue:
    case Op::DeleteValue: {
      size_t node = 0;
      std::vector<size_t>* list = nullptr;
      // A key not yet written keeps its value list with itself; for any other key the list hangs
      // on its offset. From here on both are handled alike.
      if (NewKey* key = newKeyAt(e.path)) {
        key->hasValues = true;
        list = &key->values;
      } else {
        node = resolve(e.path, status);
        if (!node) return status;
        list = pendingListOf(node, status);
        if (!list) return status;
      }
      auto it = std::find_if(list->begin(), list->end(),
                             [&](size_t i) { return iequals(pendingValues_[i].name, e.name); });
      if (e.op == Op::DeleteValue) {
        if (it == list->end()) return regerr::FileNotFound;
        // Only the index leaves the list. The entry in pendingValues_ stays until all are written,
        // because removing it would shift the indexes that other lists hold.
        list->erase(it);
      } else if (it != list->end()) {
        pendingValues_[*it].value = e.value;  // the name keeps its first case
      } else {
        std::string hivexName;
        // The converted name is not kept. The conversion is made to refuse a bad name now, to the
        // caller that gave it, rather than at the commit.
        if (!names_.toHivex(e.name, hivexName)) return regerr::InvalidParameter;
        list->push_back(pendingValues_.size());
        pendingValues_.push_back({e.name, e.value});
      }
      if (node) touch(node);  // a new key is stamped when it is written
      return regerr::Success;
    }
    case Op::DeleteKey: {
      // The root key cannot be deleted.
      if (splitKeyPath(e.path).empty()) return regerr::AccessDenied;
      size_t node = resolve(e.path, status);
      if (!node) return status;
      size_t parent = resolve(parentKeyPath(e.path), status);
      if (!parent) return status;
      // Only a key without subkeys is deleted; a caller that wants a whole tree gone has to start
      // from its leaves.
      if (hivex_node_nr_children(h, node) > 0) return regerr::AccessDenied;
      std::string name;
      // Read before the delete, when the cell is still there; the parent's name index needs it to
      // find the entry.
      if (!nameOf(node, name)) return readFailure();
      if (hivex_node_delete_child(h, node) != 0) {
        // After a failed delete nothing remembered about the image is relied on, and the lookups
        // start from the image again.
        cache_.clear();
        childIndex_.clear();
        nameIndex_.clear();
        lastPath_.clear();
        lastNode_ = 0;
        return regerr::CantWrite;
      }
      forgetDeletedKey(canonicalPath(e.path), node, parent, name);
      touched_.erase(node);
      touch(parent);
      // Its security and volatile mark go with the key, so a later key of the same path does not
      // inherit them.
      meta_.keyDeleted(e.path);
      hasMetadata_.store(!meta_.empty(), std::memory_order_release);
      return regerr::Success;
    }
    case Op::SetSecurity:
      if (!newKeyAt(e.path) && !resolve(e.path, status)) return status;
      // Stored under the normal form, which is also what explicitSecurity() and isVolatile() ask
      // with.
      meta_.setSecurity(canonicalPath(e.path), e.security);
      hasMetadata_.store(!meta_.empty(), std::memory_order_release);
      return regerr::Success;
    case Op::SetVolatile:
      if (!newKeyAt(e.path) && !resolve(e.path, status)) return status;
      meta_.setVolatile(canonicalPath(e.path));
      hasMetadata_.store(!meta_.empty(), std::memory_order_release);
      return regerr::Success;
  }
  return regerr::InvalidParameter;
}

// Gives the list on which a key's values are changed. hivex can only replace all values of a key
// at once, so the first change copies every one of them out of the image. One that cannot be read
// stops this with an error, because writing the list without it would delete it.
std::vector<size_t>* HiveRegistryStore::pendingListOf(size_t node, long& status) {
  if (auto it = pendingLists_.find(node); it != pendingLists_.end()) return &it->second;
  std::vector<size_t> values;
  if (!valuesOf(node, values)) {
    status = readFailure();
    return nullptr;
  }
  std::vector<size_t> list;
  list.reserve(values.size());
  for (size_t v : values) {
    PendingValue pending;
    if (!valueNameOf(v, pending.name) || !valueDataOf(v, pending.value.type, pending.value.data)) {
      status = readFailure();
      return nullptr;
    }
    list.push_back(pendingValues_.size());
    pendingValues_.push_back(std::move(pending));
  }
  return &pendingLists_.emplace(node, std::move(list)).first->second;
}

// Puts each changed key's complete value list into the image. An empty list goes in as zero
// values, which leaves the key without any.
long HiveRegistryStore::writePendingValues() {
  std::vector<std::string> keys;
  std::vector<hive_set_value> set;
  for (const auto& [node, list] : pendingLists_) {
    // Sized before any pointer is taken: set points into these strings, and growing the vector
    // later could move them.
    keys.resize(list.size());
    set.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      PendingValue& v = pendingValues_[list[i]];
      if (!names_.toHivex(v.name, keys[i])) return regerr::InvalidParameter;
      set[i].key = keys[i].data();
      setType(set[i], v.value.type);
      set[i].len = v.value.data.size();
      set[i].value = v.value.data.data();
    }
    if (hivex_node_set_values(hive_.get(), node, set.size(), set.data(), 0) != 0)
      return regerr::CantWrite;
  }
  pendingLists_.clear();
  pendingValues_.clear();
  // The values now have new places in the image, so handles and lists from before are dropped.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  valuesNode_ = 0;
  valueList_.clear();
  return regerr::Success;
}

// Finds a key that is still waiting to be written. The pointer goes into newKeys_ and is dead once
// another key is added or the keys are written.
HiveRegistryStore::NewKey* HiveRegistryStore::newKeyAt(std::string_view path) {
  if (newKeys_.empty()) return nullptr;
  auto it = newKeyIndex_.find(path);
  // A path in normal form has had its answer; only one that may be spelled otherwise is worth a
  // second search with a copy.
  if (it == newKeyIndex_.end() && (path.empty() || path.front() == '\\' || path.back() == '\\' ||
                                   path.find("\\\\") != std::string_view::npos))
    it = newKeyIndex_.find(canonicalPath(path));
  return it == newKeyIndex_.end() ? nullptr : &newKeys_[it->second];
}

// Writes a whole batch into a copy of the image and lets hivex open the result. hive_ is replaced
// only after that passes the checks, so the empty list returned on failure means that nothing has
// changed and writeNewKeys() can add the keys singly.
std::vector<size_t> HiveRegistryStore::appendNewKeys(const std::vector<NewKey>& keys) {
  std::string image;
  {
    Fd written(::memfd_create("hive", MFD_CLOEXEC));
    struct stat st {};
    // Committing to a memory file gets the bytes of the image, including changes made since it was
    // opened, without touching the hive on disk.
    if (written.fd < 0 || hivex_commit(hive_.get(), fdPath(written.fd).c_str(), 0) != 0 ||
        ::fstat(written.fd, &st) != 0 ||
        !readAll(written.fd, static_cast<size_t>(st.st_size), image))
      return {};
  }
  std::vector<NewHiveKey> batch(keys.size());
  const uint64_t now = currentFileTime();
  for (size_t i = 0; i < keys.size(); ++i) batch[i] = {keys[i].parent, keys[i].hivexName, now};
  std::optional<std::vector<size_t>> nodes = appendHiveKeys(image, batch);
  if (!nodes) {
    reportDiagnostic("registry: " + path_.string() +
                     ": new keys are added one by one: a key they go under cannot be read");
    return {};
  }
  Fd appended = memoryFile(image);
  std::string().swap(image);  // hivex reads its own copy
  std::unique_ptr<hive_h, HiveCloser> w;
  if (appended.fd >= 0) w.reset(hivex_open(fdPath(appended.fd).c_str(), HIVEX_OPEN_WRITE));
  // The caches and pending lists keep their offsets across the swap, so the root must still be
  // where it was.
  bool checks = w && hivex_root(w.get()) == hivex_root(hive_.get());
  for (size_t i = 0; checks && i < keys.size(); ++i) {
    const size_t parent =
        keys[i].parent >= kNewKeyParent ? (*nodes)[keys[i].parent - kNewKeyParent] : keys[i].parent;
    // Every new key has to hang under the parent it was meant for; a parent from the same batch is
    // looked up by its number in nodes.
    checks = hivex_node_parent(w.get(), (*nodes)[i]) == parent;
  }
  if (!checks) {
    reportDiagnostic("registry: " + path_.string() +
                     ": new keys are added one by one: hivex does not read them written at once");
    return {};
  }
  hive_ = std::move(w);
  return std::move(*nodes);
}

// Puts the collected keys into the image, in one pass or singly, and then updates the caches in
// the same way for both. Afterwards each key has an offset, and values set on it meanwhile wait
// under that offset.
long HiveRegistryStore::writeNewKeys() {
  if (newKeys_.empty()) return regerr::Success;
  std::vector<NewKey> keys = std::move(newKeys_);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  newKeys_.clear();
  newKeyIndex_.clear();
  changes_.fetch_add(1, std::memory_order_acq_rel);
  valuesNode_ = 0;
  valueList_.clear();
  if (const long status = ensureWritable(); status != regerr::Success) return status;
  std::vector<size_t> nodes;
  // With 63 keys they are added one at a time, with 64 in one pass. If that pass gives nothing
  // back, the loop below adds them singly.
  if (keys.size() >= kKeysInOnePass) nodes = appendNewKeys(keys);
  const bool oneByOne = nodes.empty();
  auto parentOf = [&](const NewKey& key) {
    // apply() queues a parent before its children, so when a key's turn comes, its new parent
    // already has an entry in nodes.
    return key.parent >= kNewKeyParent ? nodes[key.parent - kNewKeyParent] : key.parent;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    NewKey& key = keys[i];
    if (oneByOne) {
      const size_t parent = parentOf(key);
      const size_t child = hivex_node_add_child(hive_.get(), parent, key.hivexName.c_str());
      if (!child) {
        forgetNameIndex(parent);
        cache_.clear();
        lastPath_.clear();
        lastNode_ = 0;
        return regerr::CantWrite;
      }
      nodes.push_back(child);
    }
    const size_t parent = parentOf(key);
    // Without this, an index built before would go on reporting the new key as missing.
    addToNameIndex(parent, key.name, nodes[i]);
    touch(parent);
    touch(nodes[i]);
    cache_.insert_or_assign(key.path, nodes[i]);
    // hasValues is passed on even with an empty list, so the values are then written as none.
    if (key.hasValues) pendingLists_[nodes[i]] = std::move(key.values);
  }
  return regerr::Success;
}

// Makes the key and any missing ancestors. A key that exists, or is already waiting, is a success
// that leaves *created false.
long HiveRegistryStore::createKey(std::string_view path, bool* created) {
  std::lock_guard lock(mutex_);
  if (created) *created = false;
  if (!opened()) return regerr::BadDb;
  if (newKeyAt(path)) return regerr::Success;
  long status = regerr::Success;
  {
    FlagGuard hold(holdNewKeys_);
    if (resolve(path, status)) return regerr::Success;
  }
  // Only a definite "not found" leads on to creation. After a read error the key may well exist,
  // and creating it would put a second one of the same name beside it.
  if (status != regerr::FileNotFound) return status;
  JournalEntry e{Op::CreateKey, canonicalPath(path), {}, {}, {}};
  status = apply(e);
  if (status == regerr::Success) {
    journal_.push_back(std::move(e));
    if (created) *created = true;
  }
  return status;
}

// Like the other changing methods, it applies the change first and journals it only on success, so
// a refused change is never replayed by a commit.
long HiveRegistryStore::setValue(std::string_view path, std::string_view name,
                                 const RegValue& value) {
  std::lock_guard lock(mutex_);
  JournalEntry e{Op::SetValue, canonicalPath(path), std::string(name), value, {}};
  long status = apply(e);
  if (status == regerr::Success) journal_.push_back(std::move(e));
  return status;
}

long HiveRegistryStore::deleteValue(std::string_view path, std::string_view name) {
  std::lock_guard lock(mutex_);
  JournalEntry e{Op::DeleteValue, canonicalPath(path), std::string(name), {}, {}};
  long status = apply(e);
  if (status == regerr::Success) journal_.push_back(std::move(e));
  return status;
}

long HiveRegistryStore::deleteKey(std::string_view path) {
  std::lock_guard lock(mutex_);
  JournalEntry e{Op::DeleteKey, canonicalPath(path), {}, {}, {}};
  long status = apply(e);
  if (status == regerr::Success) journal_.push_back(std::move(e));
  return status;
}

std::optional<RegKeySecurity> HiveRegistryStore::explicitSecurity(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (meta_.empty()) return std::nullopt;
  return meta_.security(canonicalPath(path));
}

long HiveRegistryStore::setSecurity(std::string_view path, const RegKeySecurity& security) {
  std::lock_guard lock(mutex_);
  JournalEntry e{Op::SetSecurity, canonicalPath(path), {}, {}, security};
  long status = apply(e);
  if (status == regerr::Success) journal_.push_back(std::move(e));
  return status;
}

// Reads the atomic flag and takes no lock, so it is cheap enough to ask before the path-based
// explicitSecurity().
bool HiveRegistryStore::hasExplicitSecurity() {
  return hasMetadata_.load(std::memory_order_acquire);
}

bool HiveRegistryStore::isVolatile(std::string_view path) {
  std::lock_guard lock(mutex_);
  return meta_.isVolatile(canonicalPath(path));
}

long HiveRegistryStore::setVolatile(std::string_view path) {
  std::lock_guard lock(mutex_);
  JournalEntry e{Op::SetVolatile, canonicalPath(path), {}, {}, {}};
  long status = apply(e);
  if (status == regerr::Success) journal_.push_back(std::move(e));
  return status;
}

bool HiveRegistryStore::dirty() const {
  std::lock_guard lock(mutex_);
  return !journal_.empty();
}

// With nothing journaled this succeeds without touching the file, and a damaged hive is never
// written over. The file lock is taken before commitLocked() compares the file with the one
// loaded, so that no other process using the lock can replace it in between.
long HiveRegistryStore::flush() {
  std::lock_guard lock(mutex_);
  if (journal_.empty()) return regerr::Success;
  if (!opened() || damaged_) return regerr::BadDb;
  FileLock fileLock(lockPath_);
  if (!fileLock.held()) return regerr::CantWrite;
  return commitLocked();
}

// Writes the image as a new file beside the hive, renames it into place, saves the metadata and
// maps the result. Until the rename the hive on disk is untouched, and until then each failure
// returns with the journal still in hand for another try.
long HiveRegistryStore::commitLocked() {
  if (checkMachineWrite(path_)) return regerr::WriteProtect;
  // Another process may have written the hive since we read it: start from its file and
  // replay our changes on top.
  std::optional<FileIdentity> now = identityOf();
  if (!now || !loaded_ || !(*now == *loaded_)) {
    // Put aside for the replay and put back on each way out, so a failed attempt does not lose the
    // changes.
    std::vector<JournalEntry> journal = std::move(journal_);
    journal_.clear();
    std::string error;
    if (!openLocked(error)) {
      openError_ = error;
      journal_ = std::move(journal);
      return regerr::BadDb;
    }
    // A change already made elsewhere is fine; one that could not be read for is not made.
    bool unread = false;
    // The |= always evaluates its right side, so every entry is applied even after one could not
    // be read.
    for (const JournalEntry& e : journal) unread |= apply(e) == regerr::CantRead;
    journal_ = std::move(journal);
    if (damaged_) return regerr::BadDb;
    if (unread) {
      loaded_.reset();  // the next commit starts again from the file
      return regerr::CantRead;
    }
  }

  // The keys go first, because writing them gives their values an offset in pendingLists_, from
  // which the next step takes them.
  if (const long written = writeNewKeys(); written != regerr::Success) return written;
  if (const long written = writePendingValues(); written != regerr::Success) return written;
  // The temporary file lies in the hive's own directory, so the rename stays within one file
  // system and replaces the hive in one step.
  std::filesystem::path temp =
      path_.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
  if (hivex_commit(hive_.get(), temp.c_str(), 0) != 0) {
    ::unlink(temp.c_str());
    return regerr::CantWrite;
  }
  {
    Fd fd(::open(temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    std::string image;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 ||
        !readAll(fd.fd, static_cast<size_t>(st.st_size), image)) {
      ::unlink(temp.c_str());
      return regerr::CantWrite;
    }
    // The names hivex held as stand-ins go back to what the hive stores.
    if (!names_.empty()) names_.restore({reinterpret_cast<uint8_t*>(image.data()), image.size()});
    // hivex keeps the last-write time a key had; stamp the keys we changed.
    for (const auto& [node, time] : touched_) {
      // The eight time bytes start at node + 8, so node + 16 must not pass the end. An offset that
      // no longer holds a key cell, marked "nk" after its 4-byte size, is passed over so that
      // other data is not overwritten.
      if (node + 16 > image.size() || image[node + 4] != 'n' || image[node + 5] != 'k') continue;
      // Stored with the lowest byte first: a time of 0x0102 begins with the bytes 02 and 01.
      for (size_t i = 0; i < 8; ++i)
        image[node + 8 + i] = static_cast<char>((time >> (8 * i)) & 0xFF);
    }
    // hivex never reuses a cell it freed: past a bounded slack the hive is written compacted,
    // when the compacted hive checks.
    if (hiveFreeBytes(bytesOf(image)) > kCommitSlack) {
      // This has to come after the names are restored and the times stamped, since compacting
      // moves cells and touched_ knows the keys by their old offsets. If it fails or does not
      // check, the longer image is written as it is.
      if (std::optional<std::string> compact = compactHive(bytesOf(image))) {
        Fd check = memoryFile(*compact);
        if (hivexRefuses(check.fd).empty() && HiveCells(bytesOf(*compact)).root() != 0)
          image = std::move(*compact);
        else
          reportDiagnostic("registry: " + path_.string() +
                           " is written as it stands: its compacted form does not check");
      } else {
        reportDiagnostic("registry: " + path_.string() +
                         " is written as it stands: a cell it reaches cannot be compacted");
      }
    }
    // Emptied first, because the new image may be shorter than what hivex wrote. The sync comes
    // before the rename, so that after a crash the hive's name does not lead to a file whose
    // content never reached the disk.
    if (::ftruncate(fd.fd, 0) != 0 || !writeAll(fd.fd, image) || ::fsync(fd.fd) != 0) {
      ::unlink(temp.c_str());
      return regerr::CantWrite;
    }
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return regerr::CantWrite;
  }
  {
    // A hive named without a directory lies in the current one. Syncing the directory makes the
    // rename itself last; the new hive is in place already, so a directory that cannot be opened
    // does not undo the commit.
    Fd dir(::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
  }
  bool metaChanged = false;
  for (const JournalEntry& e : journal_)
    if (e.op == Op::SetSecurity || e.op == Op::SetVolatile || e.op == Op::DeleteKey)
      metaChanged = true;
  if (metaChanged) {
    // Without metadata no side file is created, but one that exists is still rewritten, so that
    // entries since removed disappear from it.
    if (meta_.empty() && !std::filesystem::exists(metaPath_)) {
      // nothing to keep
    } else {
      writeFileAtomically(metaPath_, meta_.toJson().dump(1) + "\n");
    }
  }
  // The changes are in the file now, so they must not be replayed by a later commit.
  journal_.clear();
  std::string error;
  // Returns the store to mapped reads and records the identity of the new file, so that refresh()
  // does not take our own write for another process's.
  if (!openLocked(error)) {
    openError_ = error;
    return regerr::BadDb;
  }
  return regerr::Success;
}

}  // namespace nimbrel::platform
