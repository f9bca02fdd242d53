// Edge's (the Windows 10 browser's) temporary and certificate caches below its package folder.
#pragma once

#include <string>
#include <vector>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerFolderCacheTest.h"

namespace nimbrel {

// Adapts the shared folder-cache cleaner to Edge. The base class supplies the test group and the
// Windows 10 condition, and the derived class passes it to the TPrivacyCleanerFolderCacheTest
// template as its base. What differs for Edge is given through overrides: the base folder, the
// folders, the running check and the two messages. No scan or erase step is written here, so a
// change to that sequence belongs in the template.
class TPrivacyCleanerTest_Edge_Base : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  static bool IsAvailable() { return IsWindows10(); }
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvEdge; }
};

class TPrivacyCleanerTest_Edge_InternetCache
    : public TPrivacyCleanerFolderCacheTest<TPrivacyCleanerTest_Edge_Base> {
 public:
  using TPrivacyCleanerFolderCacheTest::TPrivacyCleanerFolderCacheTest;

  std::string GetItemName() override { return "Erase Edge Internet Files"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  //! Local app data.
  std::string BaseFolder() override;
  std::vector<std::string> Folders() override;

 protected:
  bool BrowserRunning() override { return IsEdgeRunning(); }
  std::string ScanningMessage() override { return "Scanning for Edge Internet cache files"; }
  std::string ErasingMessage() override { return "Erasing Edge temporary Internet files"; }
  bool PumpBeforeScan() override { return true; }
};

}  // namespace nimbrel
