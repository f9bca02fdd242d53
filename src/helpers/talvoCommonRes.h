// The common resource library Brindlow.dll: the theme library holding the bitmaps of the maker's
// controls. It is chosen once at start and read for its resources only, as data through the PE
// reader: nothing of it is ever loaded or run as code, so a library planted in a shared folder
// cannot run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/pe/module_resources.h"

namespace nimbrel {

//! The resources of a loaded library; null when none is loaded ("a module handle of 0").
using TResourceModule = std::shared_ptr<const platform::pe::ModuleResources>;

//! GetCommonLibPath(), set by InitCommonResUnit.
const std::string& CommonLibPath();
//! The loaded common resource library; null when none.
TResourceModule CommonResHandle();

//! The Windows path of the running program file; the program's launchers (and tests) may set
//! it, otherwise it is the executable's Windows path inside the machine, or ExeFolder() +
//! "Nimbrel.exe".
std::string RunningProgramFileName();
void SetRunningProgramFileName(std::string fileName);

//! The library to load: the temporary resources copy when the installer runs the program from
//! a ".tmp" file or the maker's update stub runs, else the library path's copy, else the one
//! beside the program; empty when none of the candidates exists.
std::string GetCommonResFileName();
//! With reset the handle is dropped first; then, when GetCommonResFileName names an existing
//! file, its resources are opened and kept in CommonResHandle.
void AssignCommonResHandle(bool reset);

//! Unit start: sets CommonLibPath, then AssignCommonResHandle(false). Call it after
//! InitCommonPaths.
void InitCommonResUnit();

}  // namespace nimbrel
