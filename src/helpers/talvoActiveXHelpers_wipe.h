// The shredder's part of talvoActiveXHelpers: its two feature tests and the silent deletion of a
// folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

//! Replaces what the two feature tests read (tests): by default the Boolean "Enabled" of HKCU
//! "software\talvo\Pyrelock", and whether a key exists under HKEY_CLASSES_ROOT (64-bit view on
//! 64-bit Windows), from the machine's registry.
struct TPyrelockRegistry {
  std::function<std::optional<bool>()> enabled;
  std::function<bool(const std::string& classesKey)> classesKeyExists;
};
void SetPyrelockRegistry(TPyrelockRegistry registry);

//! The "Enabled" option (false when absent).
bool IsPyrelockEnabled();
//! True when "\CLSID\{D90EF6CF-32CB-476D-B57C-1A71E58E8301}" exists under HKEY_CLASSES_ROOT.
bool IsPyrelockShellExtRegistered();
//! Deletes a folder with everything in it, without asking; links inside are removed as links,
//! never followed. True when the folder is gone.
bool ShellDeleteFolder(std::string_view path);

}  // namespace nimbrel
