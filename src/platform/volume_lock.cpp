/*
 * Takes, probes and releases a drive's lock through a non-blocking flock on its lock file:
 * tryAcquire and volumeLockHeld both open the file through openLockFile, and a successful
 * tryAcquire hands the descriptor to a VolumeLock, whose destructor closes it.
 */
#include "platform/volume_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/machine.h"

namespace nimbrel::platform {

namespace {

char upperLetter(char letter) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

// Opens the lock file of a letter (created with its folder when missing); -1 when it cannot be.
int openLockFile(char upper) {
  // The machine is checked before volumeLockPath is called, which dereferences it unchecked.
  if (upper < 'A' || upper > 'Z' || !Machine::current()) return -1;
  const std::filesystem::path path = volumeLockPath(upper);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // A failed create_directories shows up here as a failed open, so ec is not looked at.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::filesystem::path volumeLockPath(char letter) {
  return Machine::current()->runFolder() / "locks" /
         (std::string("volume-") + upperLetter(letter) + ".lock");
}

std::unique_ptr<VolumeLock> VolumeLock::tryAcquire(char letter, VolumeLockError* why) {
  const char upper = upperLetter(letter);
  const int fd = openLockFile(upper);
  if (fd < 0) {
    if (why) *why = VolumeLockError::Unusable;
    return nullptr;
  }
  if (flockRetry(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may overwrite it.
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (why) *why = held ? VolumeLockError::Held : VolumeLockError::Unusable;
    return nullptr;
  }
  if (why) *why = VolumeLockError::None;
  return std::unique_ptr<VolumeLock>(new VolumeLock(upper, fd));
}

// Closing the descriptor drops the flock; the file itself stays for the next holder.
VolumeLock::~VolumeLock() { ::close(fd_); }

bool volumeLockHeld(char letter) {
  const int fd = openLockFile(upperLetter(letter));
  if (fd < 0) return false;
  // Probes by taking the lock for a moment; closing the descriptor gives it back.
  const bool held = flockRetry(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace nimbrel::platform
