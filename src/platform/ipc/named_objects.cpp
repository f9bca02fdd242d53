/*
 * Implements events, mutexes and a single-instance semaphore that processes share by name, using
 * small files in one folder and flock locks on them. A holder of an event or mutex keeps a shared
 * lock on the name's .h file, so the object lasts while some descriptor holds that lock, and the
 * kernel drops it when a process dies. Opening runs under the .lock file, which makes the test for
 * a first holder and the setup of the state one step. Event state is a flag plus a generation
 * counter; waiters watch the state file and compare generations.
 */
#include "platform/ipc/named_objects.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/file_lock.h"
#include "platform/machine.h"

namespace nimbrel::platform {

namespace {

constexpr size_t kStateSize = 16;  // byte 0: signalled; bytes 8-15: generation

// Kernel object names hold backslashes and braces ("Global\{...}"); everything outside a safe
// set is percent-encoded so that a name is one file name and can never leave the folder.
std::string encodeName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // The unsigned value keeps bytes above 127 from giving a negative table index. A backslash is
    // 0x5C, so "Global\A" becomes "Global%5CA".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-' || c == '{' || c == '}') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '%');
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int openFile(const std::filesystem::path& path, bool create) {
  // A descriptor inherited by a started program would keep its flock after this process closed it,
  // hence O_CLOEXEC; O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
  // link.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  return ::open(path.c_str(), flags, 0600);
}

// Holds <base>.lock exclusively for its lifetime.
class Guard {
 public:
  explicit Guard(const std::filesystem::path& base) : fd_(openFile(base.string() + ".lock", true)) {
    // Each Guard opens the file anew, and flock belongs to that opening, so two threads of one
    // process exclude each other just as two processes do.
    ok_ = fd_.get() >= 0 && flockRetry(fd_.get(), LOCK_EX) == 0;
  }
  bool ok() const { return ok_; }

 private:
  Fd fd_;
  bool ok_ = false;
};

std::filesystem::path baseFor(std::string_view name) {
  std::filesystem::path folder = namedObjectsFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder / encodeName(name);
}

// Opens <base>.h with a shared lock (one more holder). first tells whether nobody held it before.
// Must be called under the guard. Returns -1 on failure.
int openHold(const std::filesystem::path& base, bool create, bool& first) {
  std::string path = base.string() + ".h";
  Fd fd(openFile(path, create));
  if (fd.get() < 0) return -1;
  // An exclusive lock succeeds only when no one else holds the shared one, which is the test for
  // the first holder. It is then turned into a shared lock so that later openers can join; the
  // guard keeps others from testing in between.
  if (flockRetry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    first = true;
    if (!create) return -1;  // nobody holds it: the object does not exist
  } else {
    first = false;
  }
  if (flockRetry(fd.get(), LOCK_SH) != 0) return -1;
  return fd.release();
}

bool readState(int fd, bool& signalled, uint64_t& generation) {
  std::array<unsigned char, kStateSize> buf{};
  ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
  if (n < 0) return false;
  // A newly created file is empty and reads as clear with generation 0. The counter is taken only
  // from a full 16-byte record, lowest byte first, so bytes 2 and 1 followed by zeros give 258.
  signalled = n > 0 && buf[0] != 0;
  generation = 0;
  if (n == static_cast<ssize_t>(kStateSize)) {
    for (size_t i = 0; i < 8; ++i) generation |= static_cast<uint64_t>(buf[8 + i]) << (8 * i);
  }
  return true;
}

bool storeState(int fd, bool signalled, uint64_t generation) {
  std::array<unsigned char, kStateSize> buf{};
  buf[0] = signalled ? 1 : 0;
  for (size_t i = 0; i < 8; ++i) buf[8 + i] = static_cast<unsigned char>(generation >> (8 * i));
  return ::pwrite(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(kStateSize);
}

}  // namespace

std::filesystem::path namedObjectsFolder() { return Machine::current()->runFolder() / "objects"; }

bool namedObjectExists(std::string_view name) {
  // A probe creates nothing: without the holders' file no object of the name exists, and
  // neither the folder nor the lock file is made for asking.
  const std::filesystem::path base = namedObjectsFolder() / encodeName(name);
  std::error_code ec;
  if (std::filesystem::exists(base.string() + ".h", ec)) {
    // The probe may briefly hold the exclusive lock itself. Without the guard, an opener at that
    // moment would take it for a holder and skip setting up its state.
    Guard guard(base);
    if (guard.ok()) {
      Fd fd(openFile(base.string() + ".h", false));
      if (fd.get() >= 0 && flockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
    }
  }
  // The single-instance semaphore is held through its ownership file alone.
  Fd own(openFile(base.string() + ".own", false));
  return own.get() >= 0 && flockRetry(own.get(), LOCK_EX | LOCK_NB) != 0;
}

// --- events ---

NamedEvent::NamedEvent(std::string name, std::filesystem::path base, int holdFd, int stateFd)
    : name_(std::move(name)), base_(std::move(base)), holdFd_(holdFd), stateFd_(stateFd) {}

// Closing holdFd_ gives up this holder's shared lock. The files stay, and the next openOrCreate
// after the last holder has gone counts as first and writes a fresh state.
NamedEvent::~NamedEvent() {
  if (stateFd_ >= 0) ::close(stateFd_);
  if (holdFd_ >= 0) ::close(holdFd_);
}

std::unique_ptr<NamedEvent> NamedEvent::openOrCreate(std::string_view name, bool initialState,
                                                     bool* created) {
  std::filesystem::path base = baseFor(name);
  Guard guard(base);
  if (!guard.ok()) return nullptr;
  bool first = false;
  Fd hold(openHold(base, true, first));
  if (hold.get() < 0) return nullptr;
  Fd state(openFile(base.string() + ".state", true));
  if (state.get() < 0) return nullptr;
  if (first) {
    bool oldSignalled = false;
    uint64_t generation = 0;
    readState(state.get(), oldSignalled, generation);
    // A new event keeps counting generations so that a waiter of an older incarnation that
    // still watches the file is never confused by a reset counter.
    if (!storeState(state.get(), initialState, generation + 1)) return nullptr;
  }
  if (created != nullptr) *created = first;
  return std::unique_ptr<NamedEvent>(
      new NamedEvent(std::string(name), base, hold.release(), state.release()));
}

std::unique_ptr<NamedEvent> NamedEvent::openExisting(std::string_view name) {
  std::filesystem::path base = baseFor(name);
  Guard guard(base);
  if (!guard.ok()) return nullptr;
  bool first = false;
  Fd hold(openHold(base, false, first));
  if (hold.get() < 0) return nullptr;
  Fd state(openFile(base.string() + ".state", false));
  if (state.get() < 0) return nullptr;
  return std::unique_ptr<NamedEvent>(
      new NamedEvent(std::string(name), base, hold.release(), state.release()));
}

// The read and the write share one guard: without it, two sets that both read generation 4 would
// both store 5, and waiters comparing counters would see one signal.
bool NamedEvent::writeState(bool signalled, bool bumpGeneration) {
  Guard guard(base_);
  if (!guard.ok()) return false;
  bool old = false;
  uint64_t generation = 0;
  if (!readState(stateFd_, old, generation)) return false;
  return storeState(stateFd_, signalled, bumpGeneration ? generation + 1 : generation);
}

// From clear at generation 4, set gives signalled at 5, a reset then gives clear at 5, and a pulse
// gives clear at 6. Only set and pulse count, so a reset lets no waiter through.
bool NamedEvent::set() { return writeState(true, true); }
bool NamedEvent::reset() { return writeState(false, false); }
bool NamedEvent::pulse() { return writeState(false, true); }

bool NamedEvent::isSignalled() const {
  bool signalled = false;
  uint64_t generation = 0;
  return readState(stateFd_, signalled, generation) && signalled;
}

uint64_t NamedEvent::generation() const {
  bool signalled = false;
  uint64_t generation = 0;
  readState(stateFd_, signalled, generation);
  return generation;
}

namespace {

// Waits until pred(signalled, generation) holds, the stop descriptor becomes readable, or the
// time is up. Changes are seen through inotify on the state file, so nothing polls.
template <typename Pred>
WaitResult waitOnState(int stateFd, const std::filesystem::path& statePath, int stopFd,
                       std::optional<std::chrono::milliseconds> timeout, Pred pred) {
  Fd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.get() < 0) return WaitResult::Failed;
  // The watch must exist before the first read of the state: a change after that read then queues
  // an event and the poll returns at once. Added later, it could miss the change and sleep on.
  if (::inotify_add_watch(notify.get(), statePath.c_str(), IN_MODIFY) < 0) {
    return WaitResult::Failed;
  }
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  for (;;) {
    bool signalled = false;
    uint64_t generation = 0;
    if (!readState(stateFd, signalled, generation)) return WaitResult::Failed;
    if (pred(signalled, generation)) return WaitResult::Signalled;
    int waitMs = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitResult::TimedOut;
      waitMs = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    std::array<pollfd, 2> fds{pollfd{notify.get(), POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    nfds_t count = stopFd >= 0 ? 2 : 1;
    int r = ::poll(fds.data(), count, waitMs);
    if (r < 0 && errno != EINTR) return WaitResult::Failed;
    // A stop has no result of its own: it comes back as Failed, which EventWait::run takes as its
    // sign to leave.
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return WaitResult::Failed;
    if ((fds[0].revents & POLLIN) != 0) {
      std::array<char, 4096> drain{};
      while (::read(notify.get(), drain.data(), drain.size()) > 0) {
      }
    }
  }
}

}  // namespace

WaitResult NamedEvent::wait(std::optional<std::chrono::milliseconds> timeout) const {
  // The starting generation lets a waiter notice a pulse, whose flag is already clear when the
  // waiter wakes.
  uint64_t start = generation();
  return waitOnState(stateFd_, base_.string() + ".state", -1, timeout,
                     [&](bool signalled, uint64_t g) { return signalled || g != start; });
}

WaitResult NamedEvent::waitForChange(uint64_t sinceGeneration, int stopFd,
                                     std::optional<std::chrono::milliseconds> timeout) const {
  return waitOnState(stateFd_, base_.string() + ".state", stopFd, timeout,
                     [&](bool, uint64_t g) { return g != sinceGeneration; });
}

bool PulseNamedEvent(std::string_view name) {
  auto event = NamedEvent::openExisting(name);
  return event && event->pulse();
}

// --- registered waits ---

EventWait::EventWait(std::unique_ptr<NamedEvent> event, bool once, Callback callback, int stopFd)
    : event_(std::move(event)), once_(once), callback_(std::move(callback)), stopFd_(stopFd) {
  // The state is read before the thread starts, so a signal right after registration is seen.
  uint64_t seen = event_->generation();
  bool fire = event_->isSignalled();
  thread_ = std::thread([this, seen, fire] { run(seen, fire); });
}

std::unique_ptr<EventWait> EventWait::registerOn(std::string_view name, bool executeOnlyOnce,
                                                 Callback callback) {
  auto event = NamedEvent::openOrCreate(name, false);
  if (!event) return nullptr;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return nullptr;
  return std::unique_ptr<EventWait>(
      new EventWait(std::move(event), executeOnlyOnce, std::move(callback), stopFd));
}

void EventWait::run(uint64_t seen, bool fire) {
  // An event that was signalled when the wait was registered satisfies it at once; after that,
  // every set or pulse (a new generation) calls back once.
  for (;;) {
    if (!fire) {
      WaitResult r = event_->waitForChange(seen, stopFd_, std::nullopt);
      if (r != WaitResult::Signalled) return;
      // Taking the latest value merges signals that came during a callback: if the counter went
      // from 5 to 8 meanwhile, one more call follows.
      seen = event_->generation();
    }
    fire = false;
    callback_(false);
    if (once_) return;
  }
}

EventWait::~EventWait() {
  uint64_t one = 1;
  // The eventfd is never read, so the stop stays visible even if the thread is inside a callback
  // now. The join waits for that callback, so a callback must not destroy its own EventWait.
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(stopFd_);
}

// --- single-instance semaphore ---

InstanceSemaphore::Result InstanceSemaphore::acquire(std::string_view name, uint64_t value) {
  Result result;
  if (value == 0) return result;
  std::filesystem::path base = baseFor(name);
  Fd own(openFile(base.string() + ".own", true));
  if (own.get() < 0) return result;
  // This lock alone decides ownership; no guard or .h file is involved. When the write below
  // fails, own closes on return and so releases it.
  if (flockRetry(own.get(), LOCK_EX | LOCK_NB) == 0) {
    std::string text = std::to_string(value);
    // The old text is cut first, or writing 77 over 12345 would read as 77345.
    if (::ftruncate(own.get(), 0) != 0 ||
        ::pwrite(own.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return result;
    }
    ::fsync(own.get());
    result.held.reset(new InstanceSemaphore(own.release()));
    return result;
  }
  result.alreadyRunning = true;
  std::array<char, 32> buf{};
  ssize_t n = ::pread(own.get(), buf.data(), buf.size() - 1, 0);
  // buf is zeroed and its last byte is never read into, so the text ends in a NUL. An empty file,
  // as between the owner's truncation and write, leaves ownerValue unchanged.
  if (n > 0) result.ownerValue = std::strtoull(buf.data(), nullptr, 10);
  return result;
}

InstanceSemaphore::~InstanceSemaphore() {
  if (fd_ >= 0) ::close(fd_);
}

// --- mutexes ---

std::unique_ptr<NamedMutex> NamedMutex::openOrCreate(std::string_view name) {
  std::filesystem::path base = baseFor(name);
  Guard guard(base);
  if (!guard.ok()) return nullptr;
  bool first = false;
  Fd hold(openHold(base, true, first));
  if (hold.get() < 0) return nullptr;
  Fd own(openFile(base.string() + ".own", true));
  if (own.get() < 0) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(hold.release(), own.release()));
}

NamedMutex::~NamedMutex() {
  if (ownFd_ >= 0) ::close(ownFd_);
  if (holdFd_ >= 0) ::close(holdFd_);
}

// Repeated locks are not counted: a second lock through the same object returns true, and one
// unlock releases it. Two objects of the same name exclude each other even in one process.
bool NamedMutex::lock(std::optional<std::chrono::milliseconds> timeout) {
  if (owned_) return true;
  if (!timeout) {
    owned_ = flockRetry(ownFd_, LOCK_EX) == 0;
    return owned_;
  }
  auto deadline = std::chrono::steady_clock::now() + *timeout;
  // flock has no timed form, so the lock is tried about every 2 ms; the try comes before the time
  // check, so a zero timeout still makes one attempt.
  for (;;) {
    if (flockRetry(ownFd_, LOCK_EX | LOCK_NB) == 0) {
      owned_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void NamedMutex::unlock() {
  if (owned_) flockRetry(ownFd_, LOCK_UN);
  owned_ = false;
}

}  // namespace nimbrel::platform
