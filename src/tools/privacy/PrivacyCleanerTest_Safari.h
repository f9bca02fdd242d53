// Safari's disk cache: the Cache.db database below local app data, deleted whole (also while
// Safari runs).
#pragma once

#include <string>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

class TPrivacyCleanerTest_Safari_Base : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  static bool IsAvailable() { return IsSafariInstalled(); }
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvSafari; }
};

class TPrivacyCleanerTest_Safari_Cache : public TPrivacyCleanerTest_Safari_Base {
 public:
  using TPrivacyCleanerTest_Safari_Base::TPrivacyCleanerTest_Safari_Base;

  std::string GetItemName() override { return "Erase Cache"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  void DoTest() override;
  void DoCleanup() override;
  void AddRemovedSpace(int64_t size) override;

  //! Local app data + "\Apple Computer\Safari\Cache.db".
  static std::string CacheDatabasePath();

 private:
  //! Lists the cache database when it is a file and answers its size (0 when it is not there).
  int64_t LookUpCacheDatabase();
};

}  // namespace nimbrel
