// The "at" command of the older task scheduler. Its jobs are tasks of the scheduler named "At1",
// "At2", ... in the root task folder, as Windows keeps them from Vista on:
//
//   at                               lists the jobs ("There are no entries in the list." when
//                                    there are none)
//   at <hh:mm[:ss]> [/interactive] "<command>"   adds a job run once at that time and prints
//                                    "Added a new job with job ID = <n>"
//   at <n> /delete                   deletes job n ("The AT job ID does not exist." and exit 1
//                                    when there is none)
//   at /delete /yes                  deletes every job; without /yes it asks and, with no one to
//                                    answer, deletes nothing
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace nimbrel::platform::commands {

//! The emulator registered as "at".
uint32_t runAt(const CommandInvocation& call, std::string& output);

}  // namespace nimbrel::platform::commands
