// Outlook's temporary attachment folder: only the standard Content.Outlook folder below the
// temporary internet files, never a folder that the settings point elsewhere. Outlook's running
// state is not asked.
#pragma once

#include <string>
#include <vector>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

class TPrivacyCleanerTest_Windows_Base : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  static bool IsAvailable() { return IsOutlookInstalled(); }
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvWindows; }
};

class TPrivacyCleanerTest_Windows_OutlookCache : public TPrivacyCleanerTest_Windows_Base {
 public:
  using TPrivacyCleanerTest_Windows_Base::TPrivacyCleanerTest_Windows_Base;

  std::string GetItemName() override { return "Erase Outlook Temporary Downloaded Files"; }
  std::string GetItemDescription() override {
    return "Erase the temporary downloaded attachments for Microsoft Outlook";
  }
  void DoTest() override;
  void DoCleanup() override;
  void AddRemovedSpace(int64_t size) override;

  const std::vector<std::string>& OutlookTempDocPaths() const { return FOutlookTempDocPaths; }

 private:
  //! The folder (CacheFiles emptied first); true when there is one.
  bool LookUpFolders();
  //! Every file of the folder that is not listed yet; true when CacheFiles holds any.
  bool CollectFiles();

  std::vector<std::string> FOutlookTempDocPaths;
};

}  // namespace nimbrel
