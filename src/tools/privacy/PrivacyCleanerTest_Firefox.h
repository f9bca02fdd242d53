// Firefox's disk cache: the "Cache2" folder of every profile below local app data (the profiles
// come from profiles.ini). The offline caches are known but not searched. Nothing is erased while
// Firefox runs.
#pragma once

#include <string>
#include <vector>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

class TPrivacyCleanerTest_Firefox_Base : public TPrivacyCleanerTest_SQLiteSupport {
 public:
  using TPrivacyCleanerTest_SQLiteSupport::TPrivacyCleanerTest_SQLiteSupport;
  static bool IsAvailable() { return IsFirefox3OrLater(); }
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvFirefox; }
};

class TPrivacyCleanerTest_Firefox_Cache : public TPrivacyCleanerTest_Firefox_Base {
 public:
  //! Reads the profile folders once; they stay for the life of the test.
  explicit TPrivacyCleanerTest_Firefox_Cache(TtalvoItemsFound* collection);

  std::string GetItemName() override { return "Erase Cache"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  void DoTest() override;
  void DoCleanup() override;
  void AddRemovedSpace(int64_t size) override;

  const std::vector<std::string>& ProfilePaths() const { return FProfilePaths; }
  //! Each local profile folder + "Cache2\".
  const std::vector<std::string>& CachePaths() const { return FCachePaths; }
  //! Each local profile folder + "OfflineCache\".
  const std::vector<std::string>& OfflineCachePaths() const { return FOfflineCachePaths; }

 private:
  void Search();

  std::vector<std::string> FProfilePaths;
  std::vector<std::string> FCachePaths;
  std::vector<std::string> FOfflineCachePaths;
};

}  // namespace nimbrel
