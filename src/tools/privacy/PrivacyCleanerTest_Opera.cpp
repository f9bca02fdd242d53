/*
 * Tells the shared folder-cache cleaner where Opera keeps its caches, and uses a registry key to
 * decide whether Opera is there at all.
 */
#include "tools/privacy/PrivacyCleanerTest_Opera.h"

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"

namespace nimbrel {

bool TPrivacyCleanerTest_Opera_Base::IsAvailable() {
  return RegistryKeyExists(HKEY_CURRENT_USER, "SOFTWARE\\Opera Software", IsWindows64Bit());
}

std::string TPrivacyCleanerTest_Opera_InternetCache::BaseFolder() {
  // The parent of the roaming folder, whatever the folders above it are called.
  const std::string roaming = GetSpecialFolderPath(26);
  // An empty roaming path is handed on as it is, so no parent is worked out from a lone backslash.
  return roaming.empty() ? roaming : GetParentFolder(IncludeTrailingBackslashW(roaming));
}

std::vector<std::string> TPrivacyCleanerTest_Opera_InternetCache::Folders() {
  // Relative to BaseFolder, which lies one level above Roaming, so one base reaches both the
  // Roaming and the Local branch.
  return {"Roaming\\Opera Software\\Opera Stable\\GPUCache",
          "Local\\Opera Software\\Opera Stable\\Cache\\",
          "Roaming\\Opera Software\\Opera Stable\\Local Storage\\"};
}

}  // namespace nimbrel
