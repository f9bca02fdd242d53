// Connects the file layer to the machine's registry: special folders from the Shell Folders
// keys, renames queued for the next start in PendingFileRenameOperations, and file type names
// from the classes root.
#pragma once

#include <optional>
#include <string>

namespace nimbrel {

//! Installs the three sources into the platform layer. Called once at start, after the
//! machine is current.
void InstallRegistryHooks();

//! The folder of a CSIDL as the user's "User Shell Folders" (expanded) or "Shell Folders" value
//! gives it, HKLM's for the common folders; nullopt when neither holds one.
std::optional<std::string> RegistryShellFolder(int csidl);

//! Appends a rename (to empty: a delete) to PendingFileRenameOperations.
bool QueueRenameAtReboot(const std::string& from, const std::string& to);

//! The friendly type name of an extension (".txt" -> "txtfile" -> "Text Document").
std::string RegistryFileTypeName(const std::string& extension);

}  // namespace nimbrel
