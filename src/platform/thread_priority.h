// Thread priorities. Windows sets a thread's priority relative to its process; Linux gives each
// thread a nice value of its own, and an unprivileged process may raise a thread's nice value
// (lower its priority) but never lower it again. So the program lowers where Windows lowers and
// keeps the normal priority where Windows raises (see docs/core.md).
#pragma once

namespace nimbrel::platform {

//! Lowers the calling thread's priority one step below normal (Windows' "below normal"): its nice
//! value rises by 2. False when the system refuses; the thread then runs at its priority as before.
bool lowerCurrentThreadPriority();

//! The calling thread's nice value.
int currentThreadNice();

}  // namespace nimbrel::platform
