#include "tools/privacy/PrivacyCleanerTest_Edge.h"

#include "helpers/talvoFileTools.h"

namespace nimbrel {

std::string TPrivacyCleanerTest_Edge_InternetCache::BaseFolder() {
  const std::string local = GetSpecialFolderPath(28);
  return local.empty() ? local : IncludeTrailingBackslashW(local);
}

std::vector<std::string> TPrivacyCleanerTest_Edge_InternetCache::Folders() {
  const std::string package = "Packages\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\AC\\";
  return {package + "Temp", package + "#!001\\Temp", package + "#!002\\Temp",
          package + "#!001\\Microsoft\\CryptnetUrlCache",
          package + "#!002\\Microsoft\\CryptnetUrlCache"};
}

}  // namespace nimbrel
