/*
 * Treats Safari's cache as one database file, so scanning is a single lookup and not a folder
 * search. DoTest records the size that LookUpCacheDatabase returns, while DoCleanup needs only the
 * path it puts in CacheFiles, and looks it up again when the scan left no files or no space.
 */
#include "tools/privacy/PrivacyCleanerTest_Safari.h"

#include "helpers/talvoFileTools.h"
#include "platform/files.h"
#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {
namespace {
const std::string kScanning = "Scanning for Safari cache";
}  // namespace

std::string TPrivacyCleanerTest_Safari_Cache::CacheDatabasePath() {
  const std::string local = GetSpecialFolderPath(28);
  // An empty folder stays empty; otherwise the result would be a path from the drive's root, and
  // the lookup would test that.
  return local.empty() ? local : local + "\\Apple Computer\\Safari\\Cache.db";
}

int64_t TPrivacyCleanerTest_Safari_Cache::LookUpCacheDatabase() {
  const std::string db = CacheDatabasePath();
  if (db.empty() || !platform::fileExists(db)) return 0;
  CacheFiles().push_back(db);
  return static_cast<int64_t>(GetFileSize64(db));
}

void TPrivacyCleanerTest_Safari_Cache::DoTest() {
  ReportProgress(0, 0, kScanning);
  SetOccupiedSpace(LookUpCacheDatabase());
  ReportProgress(0, 100, kScanning);
}

void TPrivacyCleanerTest_Safari_Cache::DoCleanup() {
  if (CacheFiles().empty() || OccupiedSpace() == 0) LookUpCacheDatabase();
  const std::vector<std::string> files = CacheFiles();
  for (const std::string& file : files) {
    bool cancelled = false;
    DeleteCacheFile(file, cancelled);
  }
}

void TPrivacyCleanerTest_Safari_Cache::AddRemovedSpace(int64_t size) {
  TPrivacyCleanerTest_Safari_Base::AddRemovedSpace(size);
  CountInternetDebris();
  ProgramSettings().ChangeTool().LogCacheFilesCleaned(1);
}

}  // namespace nimbrel
