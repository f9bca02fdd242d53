// The environment of the machine's user as a process of the program sees it, and %VAR%
// expansion. The variables are derived from machine.json (system root, user profile, names,
// bitness) as Windows 7 sets them, then the state's `environment` map adds to or overrides them.
// The program plays a 32-bit process: on 64-bit Windows ProgramFiles names "Program Files (x86)"
// and ProgramW6432 the 64-bit folder, as Windows gives them to a WOW64 process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel::platform {

//! Variables by name, compared case-insensitively.
using EnvironmentBlock = std::map<std::string, std::string, INameLess>;

//! True when the program runs as a 32-bit process on 64-bit Windows (the machine is 64-bit).
bool isWow64Process();

//! The environment block of the current machine's user.
EnvironmentBlock environmentVariables();
//! The same, derived from a given state (no machine needed).
EnvironmentBlock environmentVariables(const MachineState& state);

//! GetEnvironmentVariable: the value, or nullopt when the variable is not set.
std::optional<std::string> getEnvironmentVariable(std::string_view name);

//! ExpandEnvironmentStrings: every "%NAME%" of a set variable is replaced by its value; names
//! that are not set, a lone "%" and an unclosed "%NAME" stay as they are.
std::string expandEnvironmentStrings(std::string_view text);
std::string expandEnvironmentStrings(std::string_view text, const EnvironmentBlock& env);

//! PathUnExpandEnvStrings: replaces the longest leading folder that is the value of
//! ALLUSERSPROFILE, APPDATA, ProgramFiles, SystemRoot, SystemDrive or USERPROFILE by "%NAME%";
//! nullopt when none matches (the prefix must end at a backslash or at the end of the path).
std::optional<std::string> unexpandEnvironmentStrings(std::string_view path);

}  // namespace nimbrel::platform
