#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::platform {

namespace {

// setpriority with PRIO_PROCESS and a thread id acts on that one thread on Linux.
id_t currentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

int currentThreadNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, currentThreadId());
}

bool lowerCurrentThreadPriority() {
  const int nice = currentThreadNice();
  if (errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, currentThreadId(), nice + 2) == 0;
}

}  // namespace nimbrel::platform
