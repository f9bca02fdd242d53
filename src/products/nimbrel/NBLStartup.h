// The start of the project's programs on a machine folder: the folder is opened and made current
// (a folder that cannot be used is said in one line naming the file and the fault), then the
// foundation helpers, the checks' titles, the settings of the internet check and of the website
// links, and the program's resources start. nimbrel and the developer commands that run its
// checks start through here.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

//! The exit status of a program whose machine folder cannot be used (docs/machine.md).
inline constexpr int kNBLExitMachineUnusable = 3;
//! The exit status of a program that ended after an error it could not handle.
inline constexpr int kNBLExitFailure = 1;

//! A machine folder that a program cannot use; what() names the file and the fault.
class ENBLMachineUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Opens the machine folder root (a folder that does not exist yet is made from the built-in
//! template) and makes it the current machine. Throws ENBLMachineUnusable.
void OpenNBLMachine(const std::filesystem::path& root);

//! The program's start on the current machine: InitFoundation (logStart says whether Common.log
//! begins anew), the checks' titles, the internet-check, network-probe and website settings and
//! the program's resources.
void StartNBLProgram(TLogStart logStart);

//! Says why a program cannot go on: "<program>: <text>" on stderr, and text as a line of
//! Common.log when the program's log can be written.
void ReportNBLFailure(std::string_view program, std::string_view text);

}  // namespace nimbrel
