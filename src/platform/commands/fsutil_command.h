// The fsutil emulator, for the one setting the program reads and sets through it: whether Windows
// sends TRIM (delete notifications) to solid-state drives.
//
//   fsutil behavior query disabledeletenotify       prints "DisableDeleteNotify = <0|1>"
//   fsutil behavior set disabledeletenotify <0|1>   sets it and prints the same line
//
// The setting is the REG_DWORD "DisableDeleteNotification" of
// HKLM\SYSTEM\CurrentControlSet\Control\FileSystem (missing reads 0: TRIM on). fsutil needs
// administrative rights (machine.json "isAdmin"), and Windows knows the setting from Windows 7
// (NT 6.1) on. Anything else prints fsutil's usage text and exits with 1, changing nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace nimbrel::platform::commands {

//! The value, its key (HKEY_LOCAL_MACHINE) and the name fsutil shows.
constexpr const char* kFileSystemKey = "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr const char* kDisableDeleteNotificationValue = "DisableDeleteNotification";

//! Registers the "fsutil" emulator with the command runner.
void registerFsutilCommand();

//! The emulator registered as "fsutil".
uint32_t runFsutil(const CommandInvocation& call, std::string& output);

}  // namespace nimbrel::platform::commands
