// Google Chrome's disk cache: the Cache folder of the default profile. Nothing is erased while
// Chrome runs.
#pragma once

#include <string>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

class TPrivacyCleanerTest_Chrome_Base : public TPrivacyCleanerTest_SQLiteSupport {
 public:
  using TPrivacyCleanerTest_SQLiteSupport::TPrivacyCleanerTest_SQLiteSupport;
  static bool IsAvailable() { return IsChromeInstalled(); }
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvChrome; }
};

class TPrivacyCleanerTest_Chrome_InternetCache : public TPrivacyCleanerTest_Chrome_Base {
 public:
  using TPrivacyCleanerTest_Chrome_Base::TPrivacyCleanerTest_Chrome_Base;

  std::string GetItemName() override { return "Erase Internet Cache"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  void DoTest() override;
  void DoCleanup() override;
  void AddRemovedSpace(int64_t size) override;

 private:
  void Search();
};

}  // namespace nimbrel
