// Renames, reboot renames, unique names and temporary names of files of the machine (Windows
// paths).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

class TtalvoFileToolFileRenameHelpers {
 public:
  //! Moves (renames) a file or folder at once; an existing target is never replaced. True on
  //! success.
  static bool talvoRenameFileW(std::string_view oldName, std::string_view newName);
  //! Registers the move to be done at the next start of Windows; nothing is reported.
  static void RenameFileOnReboot(std::string_view fileName, std::string_view newFileName);
  //! targetFileName when nothing of that name exists; otherwise the same folder and name with
  //! "(n)" before the extension, for the first n = 1, 2, ... whose name is free.
  static std::string GenerateUniqueFileName(std::string_view targetFileName);
  //! The user's temporary folder + tempSubDir + "\" (created) + a new braced GUID + ".tmp".
  static std::string GenerateTempGUIDFileName(std::string_view tempSubDir);
};

}  // namespace nimbrel
