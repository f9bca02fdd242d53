/*
 * Finds the files in the Cache2 folders of the Firefox profiles and deletes them one by one. The
 * constructor fixes the paths, and both DoTest and DoCleanup reach the disk through Search.
 * Cleanup reuses the scan's list and searches itself only when that list is empty or its space is
 * zero.
 */
#include "tools/privacy/PrivacyCleanerTest_Firefox.h"

#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {
namespace {
const std::string kScanning = "Scanning for Firefox cache files";
const std::string kErasing = "Erasing Firefox cache";
}  // namespace

TPrivacyCleanerTest_Firefox_Cache::TPrivacyCleanerTest_Firefox_Cache(TtalvoItemsFound* collection)
    : TPrivacyCleanerTest_Firefox_Base(collection) {
  GetFirefoxProfileFolders(&FProfilePaths);
  GetFirefoxLocalProfileFolders(&FCachePaths);
  // Copied before the suffixes are added, so both lists start from the bare profile folders. The
  // suffixes bring no leading backslash: a folder "...\abc\" becomes "...\abc\Cache2\" and
  // "...\abc\OfflineCache\".
  FOfflineCachePaths = FCachePaths;
  for (std::string& p : FCachePaths) p += "Cache2\\";
  for (std::string& p : FOfflineCachePaths) p += "OfflineCache\\";
}

void TPrivacyCleanerTest_Firefox_Cache::Search() {
  SearchFolders(FCachePaths, [this](const TFileSearchRec& file) {
    AddFoundFile(file);
    return Cancelled();
  });
}

void TPrivacyCleanerTest_Firefox_Cache::DoTest() {
  SinkNote();
  ReportProgress(0, 1, kScanning);
  Search();
  SinkNoteEnd();
}

void TPrivacyCleanerTest_Firefox_Cache::DoCleanup() {
  ReportProgress(0, 100, kErasing);
  if (!IsFirefoxRunning()) {
    if (CacheFiles().empty() || OccupiedSpace() == 0) Search();
    const std::vector<std::string> files = CacheFiles();
    for (size_t i = 0; i < files.size(); ++i) {
      bool cancelled = false;
      DeleteCacheFile(files[i], cancelled);
      // Inside the loop the size is at least 1, so the division holds; three files report 33, 66
      // and 100.
      ReportProgress(static_cast<int32_t>((i + 1) * 100 / files.size()), 100, kErasing);
      if (cancelled) break;
    }
  }
  ReportProgress(100, 100, kErasing);
}

void TPrivacyCleanerTest_Firefox_Cache::AddRemovedSpace(int64_t size) {
  TPrivacyCleanerTest_Firefox_Base::AddRemovedSpace(size);
  ProgramSettings().ChangeTool().LogCacheFilesCleaned(1);
}

}  // namespace nimbrel
