/*
 * Moves files at once or at the next restart and builds names for new ones, passing the work to
 * the platform layer and keeping nothing between calls. The two name generators create no file
 * under the name they return, so it is not reserved until the caller creates one.
 */
#include "helpers/talvoFileToolFileRemoveAndRenameHelpers.h"

#include "helpers/talvoWindowTools.h"
#include "platform/files.h"
#include "platform/shell_folders.h"
#include "platform/winpath.h"

namespace nimbrel {

bool TtalvoFileToolFileRenameHelpers::talvoRenameFileW(std::string_view oldName,
                                                       std::string_view newName) {
  // The platform call gives an error code, which tests as false when the move went well, hence the
  // negation.
  return !platform::moveFile(oldName, newName, 0);
}

void TtalvoFileToolFileRenameHelpers::RenameFileOnReboot(std::string_view fileName,
                                                         std::string_view newFileName) {
  (void)platform::moveFile(fileName, newFileName, platform::movefile::DelayUntilReboot);
}

std::string TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(
    std::string_view targetFileName) {
  if (!platform::pathExists(targetFileName)) return std::string(targetFileName);
  // The extension starts at the last dot of the last component.
  size_t nameStart = targetFileName.find_last_of("\\/");
  nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
  size_t dot = targetFileName.rfind('.');
  // A dot before the last separator belongs to a folder name, so "c:\a.b\read" has no extension
  // and becomes "c:\a.b\read(1)".
  if (dot == std::string_view::npos || dot < nameStart) dot = targetFileName.size();
  const std::string_view stem = targetFileName.substr(0, dot);
  const std::string_view extension = targetFileName.substr(dot);
  for (uint64_t n = 1;; ++n) {
    std::string candidate =
        std::string(stem) + "(" + std::to_string(n) + ")" + std::string(extension);
    if (!platform::pathExists(candidate)) return candidate;
  }
}

std::string TtalvoFileToolFileRenameHelpers::GenerateTempGUIDFileName(std::string_view tempSubDir) {
  std::string folder = platform::tempPath() + std::string(tempSubDir) + "\\";
  (void)platform::createDirectories(folder);
  std::string guid;
  CreateGUIDString(guid);
  return folder + guid + ".tmp";
}

}  // namespace nimbrel
