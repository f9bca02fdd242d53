// Registration of COM libraries: in-process through the library's own DllRegisterServer, or for
// 64-bit libraries through the system's regsvr32 started with the file-system redirection of a
// 32-bit process switched off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/talvoFileTools.h"
#include "platform/process.h"

namespace nimbrel {

//! Loads a library (a Linux path of the machine's file), calls its DllRegisterServer and frees
//! it: the entry's status, or nullopt when the library cannot be loaded or has no such entry.
//! Windows libraries do not load on this platform: without an installed loader a library is
//! registered as the machine's regsvr32 registers it (platform::commands::isRegistrableLibrary).
using ActiveXLibraryLoader = std::function<std::optional<int32_t>(std::string_view fileName)>;
void SetActiveXLibraryLoader(ActiveXLibraryLoader loader);

//! True when the file exists and its DllRegisterServer reports success (status >= 0).
bool RegisterActiveXDll(std::string_view fileName);

//! The regsvr32 command line RegisterDLL64 runs.
std::string RegisterDLL64Command(std::string_view fileName, bool doRegister);
//! Runs regsvr32 silently on the library ("/s", "/u /s" to unregister) with redirection off,
//! waits while messages flow, and answers whether it exited with 0.
bool RegisterDLL64(std::string_view fileName, bool doRegister);

//! CreateProcess with the file-system redirection switched off on 64-bit Windows (on 32-bit
//! Windows it only starts the process). False, and no process, when the redirection cannot be
//! switched off; lastError is the process creation's.
bool CreateProcessNoRedirect(std::string_view applicationName, std::string_view commandLine,
                             const platform::ProcessOptions& options, TProcessHandle& process,
                             uint32_t* lastError = nullptr);

}  // namespace nimbrel
