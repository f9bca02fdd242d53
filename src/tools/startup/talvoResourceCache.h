// Three small start-up services of the startup optimizer: TtalvoResourceCache, which answers
// whether a module file carries a resource of a given name (the item cards ask before they load
// a button image); the localized names of the program classifications, registered with the
// program's culture object; and the debug privilege of the program's own process.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

class TtalvoResourceCache {
 public:
  //! True when the PE file moduleFileName (a Windows path; empty: no module) has a named
  //! resource of any type called resName, compared without regard to case. False for no module
  //! or a file that does not exist; a file that is no PE file raises std::runtime_error. The
  //! file is read anew on every call.
  bool ResourceNameExists(std::string_view moduleFileName, std::string_view resName) const;
};

//! The process's resource lookup.
TtalvoResourceCache& ResourceCache();

//! The classification names the file-information data uses, in their registration order.
inline constexpr std::string_view kStartupStatusNames[] = {
    "System",  "Necessary", "Unnecessary", "User Choice", "Dangerous",
    "Unknown", "Home",      "Homepage",    "Wizard"};

//! Registers each classification name with its translation (the built-in English texts) in the
//! program's culture object; a name registered already keeps its first translation.
void RegisterStartupStatusNames();

//! Enables a privilege of the program's process token; true when it is enabled now. The
//! Windows layer keeps no token: a known privilege counts as enabled exactly when the program
//! runs with administrator rights, and what the program may open stays as the layer rules.
bool EnablePrivilege(std::string_view privilegeName);

//! The unit starts of the optimizer, once per process: the debug privilege (its result is not
//! used) and the classification names.
void InitStartupOptimizerUnits();

}  // namespace nimbrel
