// The file-scan tool base: search, pre-count, progress and guarded removal.
#include "tools/filetools/talvoFileTool.h"

#include <algorithm>
#include <filesystem>

#include "helpers/disk/talvoFileEnumeration.h"
#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"

namespace nimbrel {
namespace {

// Leaves a path that already ends in a backslash alone, so calling it twice does no harm. An empty
// path becomes "\", which callers with optional entries must filter out first.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

// Wants exactly three characters, as in "C:\"; "C:" and "C:/" are not roots here. Callers add the
// backslash first.
bool isDriveRoot(std::string_view path) {
  return path.size() == 3 && path[1] == ':' && path[2] == '\\';
}

//! The folder walk of the pre-count. Answers false when the stop flag was seen.
class CountWalk {
 public:
  //! Without bytes the entries are counted from the folder listings alone.
  explicit CountWalk(bool withBytes) : options_{false, !withBytes} {}
  // Adds to files and bytes as it goes, so they hold a partial count when it answers false. The
  // folder must end in a backslash, because the search pattern and the subfolder names are simply
  // appended.
  bool walk(const std::string& folder, bool recursive) {
    platform::FileFinder finder(folder + "*", options_);
    // A folder that cannot be listed adds nothing and does not end the count of the others.
    if (finder.error()) return true;
    const bool root = isDriveRoot(folder);
    platform::FindData entry;
    while (finder.next(entry)) {
      // The counter runs on through all levels of the recursion and includes skipped entries, so
      // many small folders are polled as often as one large one: at entries 25, 50, 75 and so on.
      if (++entries_ % 25 == 0) {
        if (GetCancelled(kFileToolCountFlag)) return false;
        ProcessPendingMessages();
      }
      // Links and junctions are not followed, which keeps the walk out of loops and stops it
      // counting a folder under two names.
      if ((entry.attributes & platform::fileattr::ReparsePoint) != 0) continue;
      if (entry.name == "." || entry.name == "..") continue;
      if ((entry.attributes & platform::fileattr::Directory) == 0) {
        ++files;
        bytes += static_cast<int64_t>(entry.size);
        continue;
      }
      if (!recursive) continue;
      // Folders directly under a drive root add one each to the count: a root with 3 folders and 2
      // files starts from 5, before the folders' contents.
      if (root) ++files;
      const std::string sub = folder + entry.name + "\\";
      // Does not descend into the component store. The name alone is not enough:
      // "C:\Windows\WinSxS\" is skipped, while "D:\Backup\WinSxS\" is walked.
      if (platform::iequals(entry.name, "WinSxs") &&
          platform::ifind(sub, "windows\\winsxs\\") != std::string::npos) {
        continue;
      }
      // Passes the stop up through every level, so that no further folder is opened.
      if (!walk(sub, recursive)) return false;
    }
    return true;
  }
  int64_t files = 0;
  int64_t bytes = 0;

 private:
  platform::FindOptions options_;
  uint32_t entries_ = 0;
};

// Progress works with 32-bit counts: 3,000,000,000 becomes 2,147,483,647 instead of wrapping to a
// negative number.
int32_t clampCount(int64_t n) { return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX)); }

}  // namespace

std::vector<std::string> SearchFolderFragments(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& entry : folders) {
    // An empty entry would become a lone backslash, a fragment found in every full path.
    if (entry.empty()) continue;
    out.push_back(withBackslash(entry));
  }
  return out;
}

// Tries the volume counter for a whole drive and walks the folders otherwise. The result is a
// maximum for progress, not an exact promise: a missing folder gives 0 and a stopped walk gives
// what it had reached.
int32_t PreCountFiles(std::string_view folderIn, int64_t* totalBytes, bool recursive) {
  const std::string folder = withBackslash(std::string(folderIn));
  if (totalBytes != nullptr) *totalBytes = 0;
  if (!platform::directoryExists(folder)) return 0;
  if (recursive && isDriveRoot(folder)) {
    const std::string windows = GetWindowsFolder();
    const bool systemDrive =
        !windows.empty() && std::toupper(static_cast<unsigned char>(windows[0])) ==
                                std::toupper(static_cast<unsigned char>(folder[0]));
    // The system drive of Windows Vista or later always takes the walk; the counter is tried for
    // other drives, and for the system drive of older versions.
    if (!systemDrive || GetOSVersion() < TOSVersion::osWinVista) {
      TtalvoFileEnumeration counter;
      counter.OnCountProgress = [](TtalvoFileEnumeration*, int64_t, int64_t, bool& cancel) {
        // Uses the same flag as the walk. If a stop makes the counter fail, the walk that follows
        // sees the flag at its 25th entry and ends as well.
        cancel = GetCancelled(kFileToolCountFlag);
        ProcessPendingMessages();
      };
      int64_t files = 0, dirs = 0, size = 0;
      // The search meets files only: the counter's folders are no part of the maximum.
      if (counter.GetFileCount(folder, files, dirs, size)) {
        if (totalBytes != nullptr) *totalBytes = size;
        return clampCount(files);
      }
      // No count for this volume (another format, a newer Windows), or its structures could not
      // be read (the counter's FailReason): it is walked like a folder.
    }
  }
  // Sizes are asked for only when the caller wants them; otherwise the walk makes do with the
  // folder listings.
  CountWalk walk(totalBytes != nullptr);
  walk.walk(folder, recursive);
  if (totalBytes != nullptr) *totalBytes = walk.bytes;
  return clampCount(walk.files);
}

// The walk's answer is not looked at, so a raised stop flag gives the bytes added up to that
// point.
int64_t FolderByteTotal(std::string_view folderIn, bool recursive) {
  const std::string folder = withBackslash(std::string(folderIn));
  if (!platform::directoryExists(folder)) return 0;
  CountWalk walk(true);
  walk.walk(folder, recursive);
  return walk.bytes;
}

// ---- TtalvoFileTool ----------------------------------------------------------------------------

TtalvoFileTool::TtalvoFileTool() { CreateOptions(); }

// Ends a change that is still open, so that each BeginChange gets its EndChange even when the tool
// goes away after a removal.
TtalvoFileTool::~TtalvoFileTool() { SetChangeBegun(false); }

// Makes two separate objects of the same class: one holds the user's settings, the other stays as
// the reference for CheckWithNewOptions.
void TtalvoFileTool::CreateOptions() {
  TtalvoFilesOptionsClass make = GetOptionsClass();
  FOptions = make();
  FDefaultOptions = make();
}

TtalvoFilesOptionsClass TtalvoFileTool::GetOptionsClass() {
  return [] { return std::make_unique<TtalvoFilesOptions>(); };
}

// This and the four getters below answer 0 while the tool has no list of files.
int64_t TtalvoFileTool::GetTotalBytes() {
  auto* f = GetFiles();
  return f != nullptr ? f->TotalSizeBytes : 0;
}
int64_t TtalvoFileTool::GetTotalBytesChecked() {
  auto* f = GetFiles();
  return f != nullptr ? f->TotalBytesChecked : 0;
}
int64_t TtalvoFileTool::GetTotalBytesSelected() {
  auto* f = GetFiles();
  return f != nullptr ? f->TotalBytesSelected : 0;
}
int32_t TtalvoFileTool::GetFilesCount() {
  auto* f = GetFiles();
  return f != nullptr ? f->Count() : 0;
}
int32_t TtalvoFileTool::GetGroupCount() {
  auto* f = GetFiles();
  return f != nullptr ? f->GetGroupCount() : 0;
}

// More than a getter: when the Pyrelock extension is not registered, a method that needs it is
// replaced by rmDelete in the options too. The next SaveOptions would then store the replacement.
TtalvoChangeMethod TtalvoFileTool::GetChangeMethod() {
  TtalvoChangeMethod m = FOptions->ChangeMethod;
  if ((m == TtalvoChangeMethod::rmMoveToPyrelock ||
       m == TtalvoChangeMethod::rmPyresealImmediately) &&
      !IsPyrelockShellExtRegistered()) {
    FOptions->ChangeMethod = TtalvoChangeMethod::rmDelete;
    return TtalvoChangeMethod::rmDelete;
  }
  return m;
}

void TtalvoFileTool::SetChangeMethod(TtalvoChangeMethod value) { FOptions->ChangeMethod = value; }

void TtalvoFileTool::SetChangeBegun(bool value) {
  // Ignores a repeated value, which keeps the facade's calls in pairs: true, true, false gives one
  // BeginChange and one EndChange.
  if (value == FChangeBegun) return;
  FChangeBegun = value;
  auto& facade = ProgramSettings().ChangeTool();
  if (value) {
    facade.BeginChange();
  } else {
    facade.EndChange();
  }
}

void TtalvoFileTool::LoadAndCheckNewOptions() {
  FOptions->Load();
  CheckWithNewOptions();
}
void TtalvoFileTool::CheckWithNewOptions() {
  // Saves only when SynchronizeWith answers true, so that a load does not write the options back
  // each time.
  if (FOptions->SynchronizeWith(FDefaultOptions.get())) FOptions->Save();
}
void TtalvoFileTool::SaveOptions() { FOptions->Save(); }
void TtalvoFileTool::ResetToDefaults() {
  FOptions->ResetToDefaults();
  FOptions->Save();
}

// Raises both flags because a scan has two phases: the pre-count polls the named flag, the search
// itself asks GetIsCancelled.
void TtalvoFileTool::StopScan() {
  SetIsCancelled(true);
  SetCancelled(kFileToolCountFlag, true);
}

void TtalvoFileTool::StopRemoval() { SetIsCancelled(true); }

// ---- Search ------------------------------------------------------------------------------------

void TtalvoFileTool::StartScan() {
  ScanStarted = Now();
  // Closes the change that an earlier removal left open; DoRemoveBegin opens it and DoRemoveDone
  // does not end it.
  SetChangeBegun(false);
  SetCancelled(kFileToolCountFlag, false);
  if (auto* f = GetFiles()) f->Clear();
  if (auto* f = GetFilesRemoved()) f->Clear();
  // The seen entries and the guards refer to search paths by index, so both must go before a scan
  // with possibly different paths.
  FSeen.clear();
  FGuards.clear();

  std::vector<std::string> include = SearchFolderFragments(FoldersToInclude);
  std::vector<std::string> exclude = SearchFolderFragments(FoldersToExclude);
  FileSearch(this, false, SearchEvents(), true, exclude, FileMasksToExclude, include, FileMasks,
             SearchPaths);

  // A stopped scan keeps the earlier duration, since its shorter time would say nothing about a
  // full one.
  if (!GetCancelled(kFileToolCountFlag)) {
    ScanStoped = Now();
    // The difference is in days, and 86400 is the number of seconds in one: 0.001 of a day gives
    // 86.4, cut to 86.
    const auto seconds = static_cast<int32_t>((ScanStoped - ScanStarted) * 86400.0);
    if (OperationMode == TOperationMode::tomQuick) {
      SetScanDuration(seconds);
    } else {
      SetDeepScanDuration(seconds);
    }
  }
  // Leaves the flag raised between scans; StartScan lowers it again before the next count.
  SetCancelled(kFileToolCountFlag, true);
}

// Each handler captures this, so the events must not be used after the tool is gone.
TFileSearchEvents TtalvoFileTool::SearchEvents() {
  TFileSearchEvents events;
  events.OnSearchBegin = [this](TFileSearch&) { DoSearchBegin(); };
  events.OnNewSearchPath = [this](TFileSearch&, int index) { DoNewSearchPath(index); };
  events.OnFolderFound = [this](TFileSearch&, const std::string& folder, bool& skip) {
    DoFolderFound(folder, skip);
  };
  events.OnFileFound = [this](TFileSearch&, TFileSearchRec& rec, bool& cancel) {
    DoFileFound(rec, cancel);
  };
  events.OnMatchFound = [this](TFileSearch&, TFileSearchRec& rec, bool& cancel) {
    CheckFile(rec, cancel);
  };
  events.OnSearchDone = [this](TFileSearch&) { DoSearchDone(); };
  return events;
}

void TtalvoFileTool::DoSearchBegin() {
  // Reset before the counting, not after it: a StopScan during the count must still be seen when
  // the search reports its first file.
  SetIsCancelled(false);
  TotalItemsCount = 0;
  FoundItemsCount = 0;
  CurrentSearchPath.clear();
  CurrentFileName.clear();
  if (OnSearchBegin) OnSearchBegin(this);
  if (OnSearchProgress) OnSearchProgress(this, 0, 100, {});
  if (OnSearchPathProgress) OnSearchPathProgress(this, 0, 100, {});
  if (OnPreSearchBegin) OnPreSearchBegin(this);
  // One slot for each path, at 0 until counted. Paths left out by a stop or an exception keep
  // their 0, which DoNewSearchPath takes as "not counted yet".
  FPathCounts.assign(SearchPaths.size(), 0);
  try {
    for (size_t i = 0; i < SearchPaths.size(); ++i) {
      FPathCounts[i] = PreCountFiles(SearchPaths[i]);
      // Adds in 64 bits and clamps after every path, so several huge paths cannot overflow the
      // 32-bit total.
      TotalItemsCount = clampCount(static_cast<int64_t>(TotalItemsCount) + FPathCounts[i]);
      if (OnPreSearchProgress) OnPreSearchProgress(this);
      if (GetCancelled(kFileToolCountFlag)) break;
    }
  } catch (const std::exception&) {
    // A failed count ends the counting; the search runs without a maximum.
  }
  // Makes room for the expected names at once, which spares rehashing during the search. The clamp
  // keeps the total from being negative, so the cast holds.
  FSeen.reserve(FSeen.size() + static_cast<size_t>(TotalItemsCount));
  FETA.Reset();
}

void TtalvoFileTool::DoNewSearchPath(int32_t index) {
  // Cleared first, so that the handlers called below do not see the previous path's figures.
  CurrentPathMax = 0;
  CurrentPathPosition = 0;
  CurrentPathIndex = index;
  const auto i = static_cast<size_t>(index);
  CurrentSearchPath = i < SearchPaths.size() ? SearchPaths[i] : std::string();
  if (OnSearchProgress) OnSearchProgress(this, GetProgressPercent(), 100, CurrentSearchPath);
  if (OnPreSearchEnd) OnPreSearchEnd(this);
  if (OnNewSearchPath) OnNewSearchPath(this, index);
  CurrentPathMax = i < FPathCounts.size() ? FPathCounts[i] : 0;
  // Zero means that the pre-count did not reach this path or found nothing in it, so it is counted
  // now.
  if (CurrentPathMax == 0) CurrentPathMax = PreCountFiles(CurrentSearchPath);
}

void TtalvoFileTool::DoFolderFound(const std::string& folder, bool& skipSubfolders) {
  if (OnFolderFound) OnFolderFound(this, folder, skipSubfolders);
  // Recorded after the handler had its say: a folder it skips is not in FSeen, and what is not
  // there cannot be removed later. Folders get an empty id.
  if (!skipSubfolders) FSeen[platform::toUpper(folder)] = TSeenEntry{{}, CurrentPathIndex};
}

void TtalvoFileTool::DoFileFound(TFileSearchRec& rec, bool& cancel) {
  CurrentFileName = rec.FilePath + rec.FileName;
  // Records every file the search meets, not only the matches, with its id and the index of the
  // path it was found under. GuardOf needs both.
  FSeen[platform::toUpper(CurrentFileName)] = TSeenEntry{rec.Id, CurrentPathIndex};
  ++FoundItemsCount;
  ++CurrentPathPosition;
  FETA.Recalculate(FoundItemsCount, TotalItemsCount);
  if (OnSearchProgress) OnSearchProgress(this, GetProgressPercent(), 100, CurrentSearchPath);
  if (OnSearchPathProgress) {
    OnSearchPathProgress(this, CurrentPathPosition, CurrentPathMax, CurrentFileName);
  }
  cancel = GetIsCancelled();
}

// A match only passes on the stop request here; nothing is added to the list of files.
void TtalvoFileTool::CheckFile(TFileSearchRec& /*rec*/, bool& cancel) { cancel = GetIsCancelled(); }

void TtalvoFileTool::DoSearchDone() {
  if (OnSearchProgress) OnSearchProgress(this, 100, 100, {});
  CurrentSearchPath.clear();
  CurrentFileName.clear();
  FETA.Reset();
  if (OnSearchDone) OnSearchDone(this);
}

// Compares in upper case, as the names were stored, and tries a second form with a backslash:
// "C:\Temp" is found if the scan recorded "C:\TEMP\".
bool TtalvoFileTool::ConfirmedByScan(std::string_view fullName) const {
  std::string key = platform::toUpper(fullName);
  if (FSeen.count(key) != 0) return true;
  return FSeen.count(withBackslash(key)) != 0;
}

// ---- Removal -----------------------------------------------------------------------------------

const platform::TreeGuard* TtalvoFileTool::GuardOf(const std::string& fullName,
                                                   platform::FileId& seen) {
  std::string key = platform::toUpper(fullName);
  auto it = FSeen.find(key);
  if (it == FSeen.end()) it = FSeen.find(withBackslash(key));
  // An entry without a valid path index has no tree to be confined to; the null answer makes
  // RemoveItem leave the item alone.
  if (it == FSeen.end() || it->second.Root < 0 ||
      static_cast<size_t>(it->second.Root) >= SearchPaths.size()) {
    return nullptr;
  }
  seen = it->second.Id;
  // One guard serves all items of a search path and is made at the first request. The index is
  // looked up in SearchPaths now, so that list must stay as it was during the scan.
  auto& guard = FGuards[it->second.Root];
  if (!guard) {
    guard =
        std::make_unique<platform::TreeGuard>(SearchPaths[static_cast<size_t>(it->second.Root)]);
  }
  return guard.get();
}

// Decides from the scan's record and from the folders on disk as they are now. Every doubt about
// the path itself answers false.
bool TtalvoFileTool::SafeToRemove(const std::string& fullName) const {
  if (!ConfirmedByScan(fullName)) return false;
  std::error_code ec;
  auto parsed = platform::parseWinPath(fullName, ec);
  // A path without components is a drive root, which must never be an item to remove.
  if (!parsed || parsed->components.empty()) return false;
  // Demands a drive letter at the start, which turns away network paths such as "\\server\share".
  if (!isDriveRoot(fullName.substr(0, 3))) return false;
  // The path as it maps (no link on the way may leave the drive), then every folder between the
  // drive root and the item, top down: each must be a real folder, not a link.
  auto mapped = platform::toLinuxPath(*parsed, ec);
  if (!mapped) return false;
  // Most often no link lies anywhere on the way, which one question answers.
  if (platform::isLinkFreeFolder(mapped->parent_path())) return true;
  std::vector<std::filesystem::path> folders;
  std::filesystem::path folder = mapped->parent_path();
  // Collects the parents from the bottom up: for "C:\A\B\f.txt" first B, then A. The loop below
  // runs backwards over them, so that A is checked before B.
  for (size_t i = 0; i + 1 < parsed->components.size(); ++i) {
    folders.push_back(folder);
    folder = folder.parent_path();
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const auto status = std::filesystem::symlink_status(*it, ec);
    if (ec || !std::filesystem::exists(status))
      return true;  // vanished on the way: nothing to follow
    if (std::filesystem::is_symlink(status)) return false;
  }
  return true;
}

// Lends this tool's handlers to the list for one removal. The figures kept first are the baseline
// for the "in this session" totals.
void TtalvoFileTool::RemoveWith(TtalvoItemCanRemove canRemove, int32_t selected) {
  TtalvoFilesFound* files = GetFiles();
  if (files == nullptr) return;
  SelectedToRemove = selected;
  TtalvoFilesFound* removed = GetFilesRemoved();
  SpaceFreedPrev = removed != nullptr ? removed->TotalBytesChecked : 0;
  FilesFreedPrev = removed != nullptr ? removed->CheckedCount() : 0;
  RemovedInAdvance = 0;
  files->OnRemoveBegin = [this](TtalvoItemsFound*) { DoRemoveBegin(); };
  files->OnRemoveItem = [this](TtalvoItemFound* item, bool& cancel) { RemoveItem(item, cancel); };
  files->OnRemoveEnd = [this](TtalvoItemsFound*) { DoRemoveDone(); };
  auto& facade = ProgramSettings().ChangeTool();
  facade.BeginUpdateLog();
  try {
    // Both ways out close the log update and detach the handlers, which capture this and must not
    // stay in the list.
    files->RemoveDesired(canRemove, false);
  } catch (...) {
    facade.EndUpdateLog();
    files->OnRemoveBegin = nullptr;
    files->OnRemoveItem = nullptr;
    files->OnRemoveEnd = nullptr;
    throw;
  }
  facade.EndUpdateLog();
  files->OnRemoveBegin = nullptr;
  files->OnRemoveItem = nullptr;
  files->OnRemoveEnd = nullptr;
}

void TtalvoFileTool::RemoveChecked() {
  if (auto* f = GetFiles()) RemoveWith(f->CanRemoveChecked(), f->CheckedCount());
}
void TtalvoFileTool::RemoveSelected() {
  if (auto* f = GetFiles()) RemoveWith(f->CanRemoveSelected(), f->SelectedCount());
}
void TtalvoFileTool::RemoveAll() {
  if (auto* f = GetFiles()) RemoveWith(f->CanRemoveAll(), f->Count());
}
void TtalvoFileTool::RemoveNotSelected() {
  if (auto* f = GetFiles()) RemoveWith(f->CanRemoveNotSelected(), f->SelectedCount());
}

void TtalvoFileTool::DoRemoveBegin() {
  RemoveStarted = Now();
  // Clears a stop left over from the scan, which would otherwise end the removal after its first
  // item.
  SetIsCancelled(false);
  CurrentSearchPath.clear();
  CurrentFileName.clear();
  // Set before the change begins, and through GetChangeMethod, so that a method whose extension is
  // missing has already been replaced.
  ProgramSettings().ChangeTool().SetChangeMethod(GetChangeMethod());
  SetChangeBegun(true);
  FETA.Reset();
  if (OnRemoveBegin) OnRemoveBegin(this);
}

// Removes one item, notes the outcome in the removed list and takes it out of the found list. An
// item is touched only if it has a guard and SafeToRemove agrees.
void TtalvoFileTool::RemoveItem(TtalvoItemFound* item, bool& cancel) {
  ++RemovedInAdvance;
  auto& facade = ProgramSettings().ChangeTool();
  if (auto* file = dynamic_cast<TtalvoFileDetails*>(item)) {
    // A copy, because the progress event below still needs the name after the item may have left
    // the list.
    const std::string fullName = file->FullName();
    bool result = false;
    // What the removal freed, measured as it removed: a file that vanished meanwhile counts as
    // removed, but frees nothing of ours.
    uint64_t freed = 0;
    platform::FileId seen;
    const platform::TreeGuard* guard = GuardOf(fullName, seen);
    if (guard != nullptr && SafeToRemove(fullName)) {
      if ((file->Attributes & platform::fileattr::Directory) != 0) {
        // A folder that is gone counts as removed (the facade keeps no activity log to note it).
        result = platform::directoryExists(fullName)
                     ? facade.DeleteDirBelow(*guard, fullName, seen, &freed)
                     : true;
      } else {
        // So does a file (asked only when its deletion failed: most files are there).
        result = facade.DeleteFileBelow(*guard, fullName, seen, &freed) ||
                 !platform::pathExists(fullName);
      }
    }
    // After a cancel, the item is neither noted nor dropped, so it stays in the found list as it
    // was.
    if (!facade.ChangeCancelled()) {
      if (TtalvoFilesFound* removed = GetFilesRemoved()) {
        TtalvoFileDetails* copy = removed->Add();
        copy->Assign(*file);
        // Replaces the size from the scan with what was really freed. A file of 5000 bytes that
        // had vanished before its deletion is noted with 0.
        if (result) copy->SetSize(static_cast<int64_t>(freed));
        // The check mark records success: failed items are listed unchecked, and the totals below
        // count checked ones only.
        copy->SetChecked(result);
      }
      if (result && GetFiles() != nullptr) {
        facade.DeleteCollectionItem(GetFiles(), file->Hash());
      }
    }
    if (OnRemoveProgress) OnRemoveProgress(this, RemovedInAdvance, SelectedToRemove, fullName);
  }
  // Either side can stop the removal: the facade during a deletion, or StopRemoval through the
  // tool's own flag.
  cancel = facade.ChangeCancelled() || GetIsCancelled();
}

void TtalvoFileTool::DoRemoveDone() {
  CurrentSearchPath.clear();
  CurrentFileName.clear();
  FETA.Reset();
  if (OnRemoveDone) OnRemoveDone(this);
  // A cancelled removal has no meaningful duration, so the stored ones stay as they are.
  if (GetIsCancelled()) return;
  RemoveStoped = Now();
  const auto seconds = static_cast<int32_t>((RemoveStoped - RemoveStarted) * 86400.0);
  // Removals with undo information are timed apart from the others, so the two durations do not
  // overwrite each other.
  if (GetChangeMethod() == TtalvoChangeMethod::rmSaveUndoInformation) {
    SetRemoveUndoDuration(seconds);
  } else {
    SetRemoveDuration(seconds);
  }
}

int32_t TtalvoFileTool::TotalItemsRemoved() {
  auto* r = GetFilesRemoved();
  return r != nullptr ? r->CheckedCount() : 0;
}
int64_t TtalvoFileTool::TotalBytesRemoved() {
  auto* r = GetFilesRemoved();
  return r != nullptr ? r->TotalBytesChecked : 0;
}
// The removed list keeps growing until the next scan clears it, so the baseline from RemoveWith is
// taken off: 14 removed in all with 10 before gives 4.
int32_t TtalvoFileTool::FilesRemovedInThisSession() { return TotalItemsRemoved() - FilesFreedPrev; }
int64_t TtalvoFileTool::SpaceFreedInThisSession() { return TotalBytesRemoved() - SpaceFreedPrev; }

}  // namespace nimbrel
