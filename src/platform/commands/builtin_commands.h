// The emulators every machine has: cmd, explorer and notepad (see platform/process.h).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::platform::commands {

//! Registers the built-in emulators; the command runner calls it before its first lookup.
void registerBuiltinCommands();

//! The command that "cmd /c <text>" runs: cmd's switches before /c or /k are skipped and its
//! quote rule applied (without /s, a line with exactly two quotes around a program name with
//! blanks and no special characters keeps its quotes; otherwise a leading quote and the last
//! quote are removed). Empty when there is no /c or /k. namesProgram decides whether the
//! quoted text names a program (programExists when not given).
std::string cmdInnerCommand(std::string_view arguments,
                            bool (*namesProgram)(std::string_view) = nullptr);

//! True when text holds one of cmd's command operators (& | < > ^) outside quotes.
bool hasCommandOperators(std::string_view text);

}  // namespace nimbrel::platform::commands
