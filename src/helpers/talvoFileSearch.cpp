/*
 * Walks the search paths folder by folder, reports files through optional callbacks, and keeps
 * totals for the files seen and the files matched. StarSearch resets the counters and starts
 * SearchFolder for each path; SearchFolder calls itself for subfolders and passes each file to
 * MatchTest. FCanceled is shared by all levels of the walk, so one cancel request ends every loop.
 */
#include "helpers/talvoFileSearch.h"

#include "helpers/SearchFunctionsInterface.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

// The FILETIME as a local date-time to its full precision (no DOS date: no two-second grain and
// no limit at 1980), with the time-zone bias the caller read once; a time that has no local
// date-time gives 0 and is logged.
TDateTime localTime(platform::FileTime time, int64_t biasMinutes) {
  if (auto local = FileTimeToLocalFileTime(time, biasMinutes)) return FileTimeToDateTime(*local);
  Assert(false, "!->EXCEPTION: TFileSearch:FileTimeToDateTime");
  // The 64-bit time is logged as its two halves: 0x100000002 gives low part 2 and high part 1.
  Assert(false, "!->" + std::string("FileTimeToDateTime") +
                    ", (dwLowDateTime: " + std::to_string(time & 0xFFFFFFFF) +
                    ", dwHighDateTime: " + std::to_string(time >> 32) + ")");
  return 0;
}

// An empty path becomes a single backslash here.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

}  // namespace

TFileSearch::TFileSearch(void* owner, bool skipVistaRestricted, TFileSearchEvents events,
                         bool includeSubDirs, const std::vector<std::string>& foldersToExclude,
                         const std::vector<std::string>& fileMasksToExclude,
                         const std::vector<std::string>& foldersToInclude,
                         const std::vector<std::string>& fileMasks,
                         const std::vector<std::string>& searchPaths)
    : FOwner(owner),
      FSkipVistaRestricted(skipVistaRestricted),
      FSearchPaths(searchPaths),
      FFileMasks(fileMasks),
      FFoldersToInclude(foldersToInclude),
      FFileMasksToExclude(fileMasksToExclude),
      FFoldersToExclude(foldersToExclude),
      FIncludeSubDirs(includeSubDirs),
      FEvents(std::move(events)) {
  // An empty mask list means all files. The masks are lowered once because MatchTest compares them
  // with a lowered file name.
  if (FFileMasks.empty()) FFileMasks.emplace_back("*.*");
  for (auto& mask : FFileMasks) mask = platform::toLowerAscii(mask);
}

void TFileSearch::StarSearch() {
  // Runs before the counters are cleared, so a handler still sees the totals of the previous run.
  if (FEvents.OnSearchBegin) FEvents.OnSearchBegin(*this);
  FCanceled = false;
  FTotalFilesCount = FMatchedFilesCount = 0;
  FTotalFilesSize = FMatchedFilesSize = 0;
  for (size_t i = 0; i < FSearchPaths.size() && !FCanceled; ++i) {
    if (FEvents.OnNewSearchPath) FEvents.OnNewSearchPath(*this, static_cast<int>(i));
    SearchFolder(withBackslash(FSearchPaths[i]), "*");
  }
  // Fires after a cancelled search too.
  if (FEvents.OnSearchDone) FEvents.OnSearchDone(*this);
}

// Search paths come here directly, so the include and exclude lists are tested for the subfolders
// found below them, not for the path itself.
void TFileSearch::SearchFolder(const std::string& folder, const std::string& mask) {
  if (FCanceled) return;
  platform::FileFinder finder(folder + mask);
  // A folder that cannot be opened is passed over without a callback, and the walk goes on with
  // its siblings.
  if (finder.error()) return;
  const int64_t bias = LocalTimeBiasMinutes();
  platform::FindData entry;
  while (!FCanceled && finder.next(entry)) {
    // Links and junctions are neither entered nor counted, which keeps the walk from circling back
    // to a folder above.
    if ((entry.attributes & platform::fileattr::ReparsePoint) != 0) continue;
    if ((entry.attributes & platform::fileattr::Directory) != 0) {
      // Entering "." or ".." would recurse without end.
      if (!FIncludeSubDirs || entry.name == "." || entry.name == "..") continue;
      const std::string sub = folder + entry.name + "\\";
      bool skip = false;
      if (FEvents.OnFolderFound) FEvents.OnFolderFound(*this, sub, skip);
      if (skip) continue;
      // An include entry outranks an exclude entry for the same folder. A folder left out here
      // takes its whole subtree with it, because nothing below it is visited.
      if (PathContainsAnyFolder(sub, FFoldersToInclude) ||
          !PathContainsAnyFolder(sub, FFoldersToExclude)) {
        SearchFolder(sub, mask);
      }
      continue;
    }
    FFileFound = folder + entry.name;
    FFoundData = entry;
    // These totals cover every file reached, before any mask is applied.
    ++FTotalFilesCount;
    FTotalFilesSize += entry.size;
    FSearchRec = TFileSearchRec{};
    FSearchRec.Attributes = entry.attributes;
    FSearchRec.CreationTime = localTime(entry.creationTime, bias);
    FSearchRec.LastAccessTime = localTime(entry.lastAccessTime, bias);
    FSearchRec.LastWriteTime = localTime(entry.lastWriteTime, bias);
    FSearchRec.Size = entry.size;
    FSearchRec.FileName = entry.name;
    FSearchRec.FilePath = folder;
    FSearchRec.Id = entry.id;
    bool cancel = false;
    // The record arrives before matching, so Reserved1 is not yet filled in. A cancel request
    // stops the walk only after this file has also been tested and, on a match, counted and
    // reported.
    if (FEvents.OnFileFound) FEvents.OnFileFound(*this, FSearchRec, cancel);
    if (cancel) FCanceled = true;
    if (MatchTest(FFileFound, FSearchRec)) {
      ++FMatchedFilesCount;
      FMatchedFilesSize += entry.size;
      cancel = false;
      if (FEvents.OnMatchFound) FEvents.OnMatchFound(*this, FSearchRec, cancel);
      if (cancel) FCanceled = true;
    }
  }
}

// The order decides: an excluded mask rejects the file even inside an included folder, and an
// included folder accepts it whatever the search masks say.
bool TFileSearch::MatchTest(const std::string& fileName, TFileSearchRec& rec) {
  rec.Reserved1 = 0;
  if ((rec.Attributes & platform::fileattr::Directory) != 0) return false;
  const std::string name = platform::toLowerAscii(platform::winFileName(fileName));
  if (MatchesAnyMask(name, FFileMasksToExclude)) return false;
  // Cutting off the file name keeps the closing backslash: "C:\Data\a.txt" has 13 characters, the
  // name 5, which leaves the 8 of "C:\Data\".
  const std::string folder =
      fileName.substr(0, fileName.size() - platform::winFileName(fileName).size());
  if (PathContainsAnyFolder(folder, FFoldersToInclude)) return true;
  int index = IndexOfMatchingMask(name, FFileMasks);
  if (index < 0) return false;
  // Records which mask matched. With the masks "*.txt" and "*.log", "A.LOG" matches index 1 and
  // gets 1001; a file accepted through its folder keeps 0.
  rec.Reserved1 = 1000u + static_cast<uint32_t>(index);
  return true;
}

void FileSearch(void* owner, bool skipVistaRestricted, TFileSearchEvents events,
                bool includeSubDirs, std::vector<std::string>& foldersToExclude,
                const std::vector<std::string>& fileMasksToExclude,
                std::vector<std::string>& foldersToInclude,
                const std::vector<std::string>& fileMasks,
                const std::vector<std::string>& searchPaths) {
  TFileSearch search(owner, skipVistaRestricted, std::move(events), includeSubDirs,
                     foldersToExclude, fileMasksToExclude, foldersToInclude, fileMasks,
                     searchPaths);
  // Changes the caller's own lists: "Temp" becomes "\Temp\", "C:\Data" becomes "C:\Data\", and an
  // empty entry becomes "\". Entries already in this form stay the same, so the lists can be
  // passed again.
  auto rewrite = [](std::vector<std::string>& list) {
    for (auto& entry : list) {
      const bool driveRooted = entry.size() >= 2 && entry[1] == ':';
      if (!driveRooted && (entry.empty() || entry.front() != '\\')) entry.insert(0, "\\");
      entry = withBackslash(entry);
    }
  };
  rewrite(foldersToInclude);
  rewrite(foldersToExclude);
  search.StarSearch();
}

}  // namespace nimbrel
