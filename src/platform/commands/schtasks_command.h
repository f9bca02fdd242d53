// The schtasks emulator: tasks of the Task Scheduler kept as Windows keeps them, one XML file
// (UTF-16LE with a byte-order mark) per task under <Windows>\System32\Tasks, named by the task's
// name (a name with backslashes names a task in a folder).
//
//   schtasks /create /tn <name> /tr <command> /sc <schedule> [/mo <n>] [/st hh:mm[:ss]]
//            [/sd <date>] [/rl HIGHEST|LIMITED] [/ru <user>] [/f]
//   schtasks /delete /tn <name> [/f]
//   schtasks /query [/tn <name>]
//
// Schedules: MINUTE, HOURLY, DAILY, WEEKLY, MONTHLY, ONCE, ONSTART, ONLOGON, ONIDLE. Texts and
// exit codes follow schtasks: "SUCCESS: ..." and 0, "ERROR: ..." and 1. A task name with an
// empty, "." or ".." part or a character Windows refuses in file names is invalid; the task
// folder is never left through a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace nimbrel::platform::commands {

//! Registers the "schtasks" emulator with the command runner (registering again restores it after
//! a test replaced it).
void registerSchtasksCommand();

//! The emulator registered as "schtasks".
uint32_t runSchtasks(const CommandInvocation& call, std::string& output);

//! The Windows path of a task's file ("C:\Windows\System32\Tasks\talvo NBL task one"); nullopt
//! for an invalid name. A leading backslash is the root folder of the scheduler.
std::optional<std::string> scheduledTaskPath(std::string_view taskName);

//! The XML of a task as /create writes it (UTF-8 text, before the conversion to UTF-16).
struct ScheduledTaskSpec {
  std::string name;
  std::string command;    //!< the program of /tr
  std::string arguments;  //!< the rest of /tr
  std::string schedule;   //!< upper case: "HOURLY", ...
  int modifier = 1;
  std::string startBoundary;  //!< "yyyy-mm-ddThh:mm:ss"
  bool highest = false;
  std::string userId;
  std::string author;
  std::string date;  //!< registration time, "yyyy-mm-ddThh:mm:ss"
};
//! nullopt when the schedule is unknown.
std::optional<std::string> scheduledTaskXml(const ScheduledTaskSpec& spec);

}  // namespace nimbrel::platform::commands
