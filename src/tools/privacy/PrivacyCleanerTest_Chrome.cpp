#include "tools/privacy/PrivacyCleanerTest_Chrome.h"

#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {
namespace {
const std::string kScanning = "Scanning for Google Chrome Internet cache files";
const std::string kErasing = "Erasing Google Chrome Internet cache";
}  // namespace

void TPrivacyCleanerTest_Chrome_InternetCache::Search() {
  SearchFolders({GetChromeCacheFolder()}, [this](const TFileSearchRec& file) {
    AddFoundFile(file);
    return Cancelled();
  });
}

void TPrivacyCleanerTest_Chrome_InternetCache::DoTest() {
  SinkNote();
  ReportProgress(0, 1, kScanning);
  Search();
  SinkNoteEnd();
}

void TPrivacyCleanerTest_Chrome_InternetCache::DoCleanup() {
  ReportProgress(0, 100, kErasing);
  if (!IsChromeRunning()) {
    if (CacheFiles().empty() || OccupiedSpace() == 0) Search();
    const std::vector<std::string> files = CacheFiles();
    for (size_t i = 0; i < files.size(); ++i) {
      DeleteCacheFile(files[i], CancelFlag());
      if (Cancelled()) break;
      ReportProgress(static_cast<int32_t>((i + 1) * 100 / files.size()), 100, kErasing);
    }
  }
  ReportProgress(100, 100, kErasing);
}

void TPrivacyCleanerTest_Chrome_InternetCache::AddRemovedSpace(int64_t size) {
  TPrivacyCleanerTest_Chrome_Base::AddRemovedSpace(size);
  ProgramSettings().ChangeTool().LogCacheFilesCleaned(1);
}

}  // namespace nimbrel
