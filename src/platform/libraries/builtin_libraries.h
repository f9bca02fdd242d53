// The stand-ins of the Windows libraries the program loads at run time (system_libraries.h).
#pragma once

namespace nimbrel::platform {

//! Registers every built-in stand-in. The lookup calls it once, before its first answer.
void registerBuiltinLibraries();

}  // namespace nimbrel::platform
