// The program's well-known folders, computed once at start (InitCommonPaths) and only read
// afterwards. Every text is a Windows path ending with a backslash.
#pragma once

#include <string>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

//! The common application-data folder + "talvo\" ("C:\ProgramData\talvo\"); created at start.
const std::string& CommonDataFolder();
//! The user's temporary folder + "Nimbrel\"; not created.
const std::string& ProgramTempFolder();
//! The same text as ProgramTempFolder.
const std::string& ProgramTempFolder2();
//! The Program Files folder + "talvo\Nimbrel\"; created at start. Empty when the Program Files
//! folder is unknown (nothing is created then).
const std::string& ProgramFilesFolder();
//! The folder of the running program file: its Windows path when the executable lies inside the
//! machine, else ProgramFilesFolder (where the installer puts Nimbrel.exe).
const std::string& ExeFolder();
//! CommonDataFolder + "logs\" (created by the logging unit).
const std::string& LogsFolder();

//! The path of a shell special folder (CSIDL number), without a trailing backslash; empty when
//! the shell has no such folder.
std::string GetSpecialFolderPath(int folder);

//! Unit start: computes the folders above from Machine::current() in their order and creates
//! CommonDataFolder and ProgramFilesFolder when missing (failures are ignored). Call it after a
//! machine is made current and before InitLoggingUnit.
void InitCommonPaths();

//! The foundation helpers' unit starts in their order: InitSystemInfo (version and rights), the
//! registry's sources for the file layer (InstallRegistryHooks), InitCommonPaths,
//! InitLoggingUnit (with logStart), InitLocale (the UI language of the "Locale" setting) and
//! InitCommonResUnit. Main calls it once the machine is current; test fixtures call it after making
//! a machine current (and again after changing its version record).
void InitFoundation(TLogStart logStart = TLogStart::lsNewLog);

}  // namespace nimbrel
