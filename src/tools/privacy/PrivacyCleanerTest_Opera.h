// Opera's GPU cache, disk cache and local storage below the user's profile folders.
#pragma once

#include <string>
#include <vector>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerFolderCacheTest.h"

namespace nimbrel {

class TPrivacyCleanerTest_Opera_Base : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  //! HKCU "SOFTWARE\Opera Software" exists (the native view).
  static bool IsAvailable();
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvOpera; }
};

class TPrivacyCleanerTest_Opera_InternetCache
    : public TPrivacyCleanerFolderCacheTest<TPrivacyCleanerTest_Opera_Base> {
 public:
  using TPrivacyCleanerFolderCacheTest::TPrivacyCleanerFolderCacheTest;

  std::string GetItemName() override { return "Erase Opera Internet Files"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  //! The folder that holds the roaming application-data folder ("...\AppData\").
  std::string BaseFolder() override;
  std::vector<std::string> Folders() override;

 protected:
  bool BrowserRunning() override { return IsOperaRunning(); }
  std::string ScanningMessage() override { return "Scanning for Opera Internet cache files"; }
  std::string ErasingMessage() override { return "Erasing Opera temporary Internet files"; }
};

}  // namespace nimbrel
