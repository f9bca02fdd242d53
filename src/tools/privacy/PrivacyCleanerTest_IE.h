// Internet Explorer's temporary Internet files, reached through WinINet's URL-cache functions,
// which are resolved by name from wininet.dll at run time (platform/wininet/url_cache.h plays
// them over the machine's index.dat). Internet Explorer's running state is not asked: the cache
// functions work while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/privacy/PrivacyCleanerCollectionBase.h"

namespace nimbrel {

//! Loads wininet.dll and resolves FindFirstUrlCacheEntryExW, FindNextUrlCacheEntryExW and
//! DeleteUrlCacheEntryW (FindCloseUrlCache too, when there); true when the three are there. A
//! successful load is kept for the process; a failed one frees the library again.
bool LoadUrlCacheFunctions();

//! The cache's normal, sticky and history entries: their count, their local file names (when
//! a list is given) and their total size. An entry that does not fit the 4,096-byte buffer grows
//! it and the walk goes on; cancel is read between entries. 0 without the functions.
int64_t ScanUrlCache(int32_t& count, std::vector<std::string>* fileList, const bool& cancel);

//! Called with each entry's local file name before it is deleted; setting stop ends the walk after
//! that entry.
using TUrlCacheEntryCallback = std::function<void(const std::string& localFileName, bool& stop)>;
//! Deletes every such entry (by its URL), after asking callback; removedBytes and removedCount
//! count the entries whose deletion succeeded. False without the functions, for a failed first
//! lookup other than an empty cache, or when the walk stopped at its first entry.
bool DeleteUrlCacheEntries(int64_t& removedBytes, int64_t& removedCount,
                           const TUrlCacheEntryCallback& callback);

class TPrivacyCleanerTest_IE_Base : public TPrivacyCleanerBaseItem {
 public:
  using TPrivacyCleanerBaseItem::TPrivacyCleanerBaseItem;
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvIE; }
};

class TPrivacyCleanerTest_IE_TempInternetFiles : public TPrivacyCleanerTest_IE_Base {
 public:
  using TPrivacyCleanerTest_IE_Base::TPrivacyCleanerTest_IE_Base;

  std::string GetItemName() override { return "Erase Temporary Internet Files"; }
  std::string GetItemDescription() override { return WebCacheTestDescription(); }
  void DoTest() override;
  void DoCleanup() override;
  void AddRemovedSpace(int64_t size) override;
  //! Each deleted entry: the base's event, then progress by the share of ResultsMax done.
  void DoPrivacyFileDeleted(const std::string& fileName) override;

 private:
  void Scan();

  int32_t FCurFileCnt = 0;
  int32_t FPrevProgPct = 0;
};

}  // namespace nimbrel
