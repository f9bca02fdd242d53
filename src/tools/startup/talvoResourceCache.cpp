/*
 * Looks up named resources in PE files and does the optimizer's one-time start-up work. The lookup
 * keeps no parsed image between calls and is independent of the rest. The start-up function runs
 * the privilege check first, then registers the classification names.
 */
#include "tools/startup/talvoResourceCache.h"

#include <mutex>
#include <stdexcept>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemTools.h"
#include "platform/files.h"
#include "platform/pe/pe_image.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

bool TtalvoResourceCache::ResourceNameExists(std::string_view moduleFileName,
                                             std::string_view resName) const {
  if (moduleFileName.empty() || !platform::fileExists(moduleFileName)) return false;
  auto path = platform::toLinuxPath(moduleFileName);
  if (!path) return false;
  std::string error;
  auto image = platform::pe::PeImage::parseFile(*path, &error);
  if (!image) {
    throw std::runtime_error("The resources of " + std::string(moduleFileName) +
                             " cannot be read: " + error);
  }
  for (const platform::pe::ResourceEntry& entry : image->resources()) {
    // Entries identified by a number are passed over, so asking for "101" does not find a resource
    // whose identifier is the number 101.
    if (entry.name.isName && platform::iequals(entry.name.name, resName)) return true;
  }
  return false;
}

TtalvoResourceCache& ResourceCache() {
  static TtalvoResourceCache cache;
  return cache;
}

void RegisterStartupStatusNames() {
  auto culture = CultureInfo();
  // The translations are the program's English resource texts.
  for (std::string_view name : kStartupStatusNames)
    culture->RegisterLocalizedString(std::string(name), std::string(name));
}

bool EnablePrivilege(std::string_view privilegeName) {
  static constexpr std::string_view kKnown[] = {
      "SeDebugPrivilege",      "SeShutdownPrivilege",      "SeBackupPrivilege",
      "SeRestorePrivilege",    "SeTakeOwnershipPrivilege", "SeSecurityPrivilege",
      "SeSystemtimePrivilege", "SeIncreaseQuotaPrivilege"};
  bool known = false;
  for (std::string_view name : kKnown) known = known || platform::iequals(name, privilegeName);
  // An unlisted name gives false without the administrator check being made.
  return known && HasAdminRights();
}

void InitStartupOptimizerUnits() {
  static std::once_flag once;
  // Threads arriving during the first run wait until it has finished. If the registration throws,
  // the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    (void)EnablePrivilege("SeDebugPrivilege");
    RegisterStartupStatusNames();
  });
}

}  // namespace nimbrel
