/*
 * Lists the files in Outlook's temporary attachment folder and deletes them. LookUpFolders must
 * run before CollectFiles, which depends on the folder list it fills; DoTest and DoCleanup both
 * keep that order. Cleanup repeats the pair only when the scan left no files or no space.
 */
#include "tools/privacy/PrivacyCleanerTest_Windows.h"

#include <algorithm>

#include "platform/files.h"
#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {
namespace {
const std::string kErasing = "Erasing Outlook Temporary Downloaded Files";
}  // namespace

bool TPrivacyCleanerTest_Windows_OutlookCache::LookUpFolders() {
  // Both lists are emptied first, so a repeated lookup does not add to older results.
  FOutlookTempDocPaths.clear();
  CacheFiles().clear();
  const std::string folder = GetOutlookSecureTempFolder();
  if (!folder.empty() && platform::directoryExists(folder)) FOutlookTempDocPaths.push_back(folder);
  return !FOutlookTempDocPaths.empty();
}

bool TPrivacyCleanerTest_Windows_OutlookCache::CollectFiles() {
  if (FOutlookTempDocPaths.empty()) return false;
  SearchFolders(FOutlookTempDocPaths, [this](const TFileSearchRec& file) {
    const std::string name = file.FilePath + file.FileName;
    // Keeps each path listed once, so that a file is not added again when it is already in
    // CacheFiles.
    if (std::find(CacheFiles().begin(), CacheFiles().end(), name) == CacheFiles().end())
      AddFoundFile(file);
    return false;
  });
  return !CacheFiles().empty();
}

void TPrivacyCleanerTest_Windows_OutlookCache::DoTest() {
  if (LookUpFolders()) CollectFiles();
}

void TPrivacyCleanerTest_Windows_OutlookCache::DoCleanup() {
  ReportProgress(0, 100, kErasing);
  if (CacheFiles().empty() || OccupiedSpace() == 0) {
    if (LookUpFolders()) CollectFiles();
  }
  const std::vector<std::string> files = CacheFiles();
  // No percentage equals -1, so the first file is sure to report. After that only changes do: with
  // 300 files the first two both give 0 and report once, and the third gives 1.
  int32_t reported = -1;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Cancelled()) break;
    const auto percent = static_cast<int32_t>((i + 1) * 100 / files.size());
    if (percent != reported) {
      ReportProgress(percent, 100, kErasing);
      reported = percent;
    }
    bool cancelled = false;
    DeleteCacheFile(files[i], cancelled);
  }
  ReportProgress(100, 100, kErasing);
}

void TPrivacyCleanerTest_Windows_OutlookCache::AddRemovedSpace(int64_t size) {
  TPrivacyCleanerTest_Windows_Base::AddRemovedSpace(size);
  CountPrivacyViolation();
  ProgramSettings().ChangeTool().LogHistoryRecordsCleaned(1);
}

}  // namespace nimbrel
