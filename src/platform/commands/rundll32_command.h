// rundll32: runs an entry point of a library of the machine (see docs/commands.md). A library's
// code cannot run here, so only the entry points the program calls are emulated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::platform::commands {

//! rundll32's exit codes as the emulator answers them.
namespace rundll32exit {
constexpr uint32_t Success = 0;
constexpr uint32_t BadCall = 1;  //!< no "library,entry" given, or an entry that is not emulated
}  // namespace rundll32exit

//! "<library>,<entry> <arguments>" taken apart as rundll32 does: the first word (quotes
//! removed) up to its first comma is the library, the rest of the word the entry point, and what
//! follows the word the entry point's command line.
struct Rundll32Call {
  std::string library;
  std::string entryPoint;
  std::string commandLine;
};
Rundll32Call parseRundll32Arguments(std::string_view arguments);

//! Registers the "rundll32" emulator with the command runner (the built-in commands include it).
void registerRundll32Command();

}  // namespace nimbrel::platform::commands
