// regsvr32: registers or unregisters a COM library of the machine (see docs/commands.md).
#pragma once

#include <cstdint>
#include <filesystem>

namespace nimbrel::platform::commands {

//! regsvr32's exit codes.
namespace regsvr32exit {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidArgument = 1;  //!< unknown switch or no library named
constexpr uint32_t LoadFailed = 3;       //!< the library does not exist or cannot be read
constexpr uint32_t EntryNotFound = 4;    //!< the file is not a PE DLL, so it has no entry point
}  // namespace regsvr32exit

//! Whether file (a Linux path) is a library whose registration entry regsvr32 answers with
//! success: a PE image with the DLL flag. The program's in-process registration answers the same.
bool isRegistrableLibrary(const std::filesystem::path& file);

//! Registers the "regsvr32" emulator with the command runner (the built-in commands include it;
//! registering again restores it after a test replaced it).
void registerRegsvr32Command();

}  // namespace nimbrel::platform::commands
