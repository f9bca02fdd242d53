// flock(2) as every lock file of the Windows layer takes it: a wait that a signal interrupts is
// taken up again, so that only a real failure reaches the caller.
#pragma once

#include <sys/file.h>

#include <cerrno>

namespace nimbrel::platform {

//! flock(fd, op), repeated while it fails with EINTR: 0, or -1 with errno set (EWOULDBLOCK for a
//! lock held elsewhere with LOCK_NB).
inline int flockRetry(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace nimbrel::platform
