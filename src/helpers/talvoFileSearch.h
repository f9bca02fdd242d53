// TFileSearch: a recursive search over start folders (Windows paths) with file masks, exclusion
// masks, folders to include or exclude, counters and callbacks. Reparse points (junctions,
// symbolic links) are never entered or counted. Masks are Windows masks (SearchFunctionsInterface).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/files.h"

namespace nimbrel {

//! The record handed to the callbacks.
struct TFileSearchRec {
  uint32_t Attributes = 0;
  TDateTime CreationTime = 0;  //!< local date-times; 0 when a conversion fails
  TDateTime LastAccessTime = 0;
  TDateTime LastWriteTime = 0;
  uint64_t Size = 0;
  uint32_t Reserved0 = 0;
  uint32_t Reserved1 = 0;         //!< the tag: 1000 + index of the file mask that matched, or 0
  std::string FileName;           //!< the entry's name
  std::string AlternateFileName;  //!< the short (8.3) name; empty (the machine keeps none)
  std::string FilePath;           //!< the folder, with a trailing backslash
  platform::FileId Id;            //!< the file as the search saw it (for the removal's guard)
};

class TFileSearch;

//! The callbacks, each optional.
struct TFileSearchEvents {
  std::function<void(TFileSearch& sender)> OnSearchBegin;
  std::function<void(TFileSearch& sender, int pathIndex)> OnNewSearchPath;
  std::function<void(TFileSearch& sender, const std::string& folder, bool& skip)> OnFolderFound;
  std::function<void(TFileSearch& sender, TFileSearchRec& rec, bool& cancel)> OnFileFound;
  std::function<void(TFileSearch& sender, TFileSearchRec& rec, bool& cancel)> OnMatchFound;
  std::function<void(TFileSearch& sender)> OnSearchDone;
};

class TFileSearch {
 public:
  //! Copies each list; no file masks means "*.*"; file masks are kept in lower case.
  TFileSearch(void* owner, bool skipVistaRestricted, TFileSearchEvents events, bool includeSubDirs,
              const std::vector<std::string>& foldersToExclude,
              const std::vector<std::string>& fileMasksToExclude,
              const std::vector<std::string>& foldersToInclude,
              const std::vector<std::string>& fileMasks,
              const std::vector<std::string>& searchPaths);
  virtual ~TFileSearch() = default;
  TFileSearch(const TFileSearch&) = delete;
  TFileSearch& operator=(const TFileSearch&) = delete;

  //! Runs the search: OnSearchBegin, each start folder in order (OnNewSearchPath, then its
  //! entries with the mask "*"), OnSearchDone (also after a cancel).
  void StarSearch();

  bool Canceled() const { return FCanceled; }
  void SetCanceled(bool value) { FCanceled = value; }
  uint32_t TotalFilesCount() const { return FTotalFilesCount; }
  uint32_t MatchedFilesCount() const { return FMatchedFilesCount; }
  uint64_t TotalFilesSize() const { return FTotalFilesSize; }
  uint64_t MatchedFilesSize() const { return FMatchedFilesSize; }
  bool SkipVistaRestricted() const { return FSkipVistaRestricted; }
  const std::vector<std::string>& FileMasks() const { return FFileMasks; }
  //! The current entry's full path.
  const std::string& FileFound() const { return FFileFound; }
  void* Owner() const { return FOwner; }

 protected:
  //! Whether the file matches; sets rec.Reserved1 (1000 + mask index, or 0).
  virtual bool MatchTest(const std::string& fileName, TFileSearchRec& rec);
  //! Searches one folder (with a trailing backslash) for the entries matching mask.
  virtual void SearchFolder(const std::string& folder, const std::string& mask);

 private:
  void* FOwner;
  bool FCanceled = false;
  std::string FFileFound;
  platform::FindData FFoundData;
  TFileSearchRec FSearchRec;
  uint32_t FTotalFilesCount = 0;
  uint32_t FMatchedFilesCount = 0;
  uint64_t FTotalFilesSize = 0;
  uint64_t FMatchedFilesSize = 0;
  bool FSkipVistaRestricted;
  std::vector<std::string> FSearchPaths;
  std::vector<std::string> FFileMasks;
  std::vector<std::string> FFoldersToInclude;
  std::vector<std::string> FFileMasksToExclude;
  std::vector<std::string> FFoldersToExclude;
  bool FIncludeSubDirs;
  TFileSearchEvents FEvents;
};

//! The search routine of the file tools: creates a search with these arguments, then rewrites
//! the caller's include and exclude folder lists in place (an entry that is neither drive-rooted
//! nor starts with a backslash gets one in front; every entry gets a trailing backslash), runs
//! StarSearch and frees the search (which works with the lists as they were given).
void FileSearch(void* owner, bool skipVistaRestricted, TFileSearchEvents events,
                bool includeSubDirs, std::vector<std::string>& foldersToExclude,
                const std::vector<std::string>& fileMasksToExclude,
                std::vector<std::string>& foldersToInclude,
                const std::vector<std::string>& fileMasks,
                const std::vector<std::string>& searchPaths);

}  // namespace nimbrel
