// The removal tool base and the twelve removal tools.
#include "tools/pccleanup/talvoPcCleanupRemovalTools.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "helpers/md5.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "platform/files.h"
#include "platform/shell/recycle_bin.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace {

// Runs PC cleanup tools that scan for clutter, list it with sizes and remove it, reporting
// progress through events. Analyze wraps the overridable StartScan, which fills JunkFiles and
// fSpaceOccupied; Remove analyses first if needed, then calls RemoveAll and deletes emptied
// folders. FGoingToRemove and FGoingToAnalyze are the shared state that decides which listeners
// hear a scan and whether the start of work is announced again. Folder tools mostly just add
// search paths, the Recycle Bin tool asks the shell, and cache tools hand scan and cleanup to a
// privacy test that reports back through IToolProgress. This value is the pause between Recycle
// Bin progress steps.
std::atomic<int32_t> gRecycleBinPauseMs{50};

// A pause of zero or below skips the sleep entirely, so progress steps then follow each other at
// once.
void pauseRecycleBin() {
  const int32_t ms = gRecycleBinPauseMs.load();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Appends a new child on each call and never replaces one, so writing the same name twice into one
// node gives two elements.
void appendNumber(pugi::xml_node parent, const char* name, int64_t value) {
  parent.append_child(name)
      .append_child(pugi::node_pcdata)
      .set_value(std::to_string(value).c_str());
}

//! A selected search path below the Windows folder (or another base folder).
void addSearchPath(TtalvoFilesOptions& options, const std::string& path) {
  TSearchPathItem& item = options.SearchPaths().Add();
  item.Path = path;
  item.Selected = true;
  item.SubFolders = true;
}

// Rounds in the current floating-point mode, by default halves to even: 1 of 8 is 12.5 and gives
// 12, 3 of 8 is 37.5 and gives 38. The caller must make sure that whole is not zero.
int32_t roundedPercent(int64_t part, int64_t whole) {
  return static_cast<int32_t>(
      std::nearbyint(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
}

}  // namespace

// ==== Statistics ================================================================================

int32_t TRemovalToolDBStatistics::GetItemsCount() {
  // Pending stored data has to be taken in before the field is read; the other accessors of this
  // record follow the same rule.
  ReparseIfNeeded();
  return fItemsCount;
}

void TRemovalToolDBStatistics::SetItemsCount(int32_t value) {
  ReparseIfNeeded();
  // Setting the value already held returns early, so the record is not marked for repacking
  // without a change. The comparison comes after the reparse so that it is made against the
  // current value.
  if (value == fItemsCount) return;
  fItemsCount = value;
  SetRepack();
}

int64_t TRemovalToolDBStatistics::GetSpaceOccupied() {
  ReparseIfNeeded();
  return fSpaceOccupied;
}

void TRemovalToolDBStatistics::SetSpaceOccupied(int64_t value) {
  ReparseIfNeeded();
  if (value == fSpaceOccupied) return;
  fSpaceOccupied = value;
  SetRepack();
}

void TRemovalToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  // The two figures belong only to the record's own root element; for a node of another name just
  // the base's part is written.
  if (std::string_view(root.name()) != RootName()) return;
  appendNumber(root, "ItemsCount", fItemsCount);
  appendNumber(root, "SpaceOccupied", fSpaceOccupied);
}

// Writes the fields directly rather than through the setters, so loading neither triggers a
// reparse nor marks the record for repacking. A missing or empty element leaves the value already
// held.
void TRemovalToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  if (std::string_view(root.name()) != RootName()) return;
  std::string text;
  if (ReadNodeText(root, "ItemsCount", text) && !text.empty()) {
    fItemsCount = static_cast<int32_t>(VarToInt(text));
  }
  if (ReadNodeText(root, "SpaceOccupied", text) && !text.empty()) fSpaceOccupied = VarToInt(text);
}

// The base is asked first, and its answer wins unless it is null. Names match without regard to
// case, and an unknown name gives a null variant.
TtalvoVariant TRemovalToolDBStatistics::GetPropertyByName(const std::string& name) {
  TtalvoVariant base = TToolDBStatistics::GetPropertyByName(name);
  if (!VarIsNull(base)) return base;
  if (platform::iequals(name, "ItemsCount")) return static_cast<int64_t>(GetItemsCount());
  if (platform::iequals(name, "SpaceOccupied")) return GetSpaceOccupied();
  return {};
}

void TRemovalToolDBStatistics::SetPropertyByName(const std::string& name,
                                                 const TtalvoVariant& value) {
  // The base sees every name, including the two handled here, before the record's own setters run.
  TToolDBStatistics::SetPropertyByName(name, value);
  if (platform::iequals(name, "ItemsCount")) SetItemsCount(static_cast<int32_t>(VarToInt(value)));
  if (platform::iequals(name, "SpaceOccupied")) SetSpaceOccupied(VarToInt(value));
}

// ==== The base ==================================================================================

TRemovalToolBaseClass::TRemovalToolBaseClass(TLogUsageType logUsage)
    : TtalvoJunkFilesTool(logUsage, true) {
  JunkFiles().TableName = "PcCleanup.BaseTool";
}

TRemovalToolBaseClass::~TRemovalToolBaseClass() = default;

void TRemovalToolBaseClass::SetIdentity(std::string toolName, std::string collectionName,
                                        int32_t toolIndex) {
  FToolName = std::move(toolName);
  JunkFiles().TableName = std::move(collectionName);
  FToolIndex = toolIndex;
}

// Either source is enough to stop the tool: its own flag, or the named flag that the removal tools
// share.
bool TRemovalToolBaseClass::GetIsCancelled() {
  return TtalvoFileTool::GetIsCancelled() || FScanFlag.Get();
}

// Writes both flags, so passing false at the start of a scan also clears the shared one, and
// passing true reaches the other removal tools as well.
void TRemovalToolBaseClass::SetIsCancelled(bool value) {
  TtalvoFileTool::SetIsCancelled(value);
  FScanFlag.Set(value);
}

TtalvoChangeMethod TRemovalToolBaseClass::GetChangeMethod() {
  return FSaveUndoInformation ? TtalvoChangeMethod::rmSaveUndoInformation
                              : TtalvoChangeMethod::rmDelete;
}

uint8_t TRemovalToolBaseClass::GetRemoveProgressPercent() {
  // With nothing selected there is nothing to divide by, so the last reported position is returned
  // unchanged.
  if (SelectedToRemove < 1) return FReportedPos;
  // For example, 3 of 7 items is 42.86 and gives 43. The cap at 100 keeps the result a valid
  // percentage, and within uint8_t, should more items be counted than were selected.
  FReportedPos =
      static_cast<uint8_t>(std::min(roundedPercent(RemovedInAdvance, SelectedToRemove), 100));
  return FReportedPos;
}

int32_t TRemovalToolBaseClass::GetFilesFoundCount() { return JunkFiles().Count(); }

int32_t TRemovalToolBaseClass::GetFilesRemovedCount() { return TotalItemsRemoved(); }

void TRemovalToolBaseClass::DoProgress(void* /*sender*/, int32_t position, int32_t max,
                                       const std::string& msg) {
  // A scan started from inside Remove is part of the work, so its progress goes to the work
  // listener instead of the analysis listener.
  const TOnProgressEvent& event = FGoingToRemove ? OnWorkProgress : OnAnalyzeProgress;
  if (event) event(this, position, max, msg);
}

void TRemovalToolBaseClass::DoWorkProgress(void* /*sender*/, int32_t position, int32_t max,
                                           const std::string& msg) {
  if (OnWorkProgress) OnWorkProgress(this, position, max, msg);
}

// Starts from empty lists so that repeated scans do not pile up paths and masks. Overrides must
// call this first and add their own paths afterwards, or those would be cleared again.
void TRemovalToolBaseClass::InitSearchOptions() {
  TtalvoJunkFilesOptions& o = Options();
  o.SkipInUseFiles = true;
  o.SearchPaths().Clear();
  o.FileMasks().Clear();
  TFileMaskItem& all = o.FileMasks().Add();
  all.Mask = "*";
  all.Description = "All Files";
  all.Selected = true;
  all.Version = 0;
}

void TRemovalToolBaseClass::ClearResults() { JunkFiles().Clear(); }

// On failure leaves a readable reason in FNotMeasured, which lets a caller tell a size of 0 that
// was never measured from a real 0.
bool TRemovalToolBaseClass::ValidateConfiguration() {
  if (ValidateTool()) return true;
  FNotMeasured = "the configuration (" + Options().XMLOptionsFileName() +
                 " or maintenance.xml in " + IncludeTrailingBackslashW(ProgramTempFolder2()) +
                 ") could not be found";
  return false;
}

void TRemovalToolBaseClass::Analyze() {
  FGoingToAnalyze = true;
  // Cleared before the scan along with the earlier reason, so a cancelled run cannot leave the
  // previous result standing as current.
  fIsAnalyzed = false;
  FNotMeasured.clear();
  ScanStarted = Now();
  // The two specific handlers come before the general one because only they stand for a
  // configuration that could not be read and so fill FNotMeasured; the general handler would
  // otherwise catch them too.
  try {
    StartScan();
  } catch (const EXMLDocError& e) {
    FNotMeasured = std::string("the configuration could not be read: ") + e.what();
  } catch (const std::invalid_argument& e) {
    FNotMeasured = std::string("the configuration could not be read: ") + e.what();
  } catch (const std::exception&) {
    // A failed scan counts as done with what it found; the cleanup goes on with the next tool.
  }
  // A cancelled scan stays unanalysed, so the next Remove scans again instead of working from a
  // partial list. A failed configuration check still counts as analysed, with FNotMeasured telling
  // why.
  fIsAnalyzed = !IsCancelled();
  FGoingToAnalyze = false;
  if (fIsAnalyzed) ScanStoped = Now();
}

void TRemovalToolBaseClass::StartScan() {
  // An earlier cancel must be cleared first, or the new scan would stop at once.
  SetIsCancelled(false);
  fSpaceOccupied = 0;
  if (!ValidateConfiguration()) {
    // Without this, the list of an earlier scan would remain beside the fSpaceOccupied of 0 set
    // above.
    ClearResults();
    return;
  }
  InitSearchOptions();
  TtalvoJunkFilesTool::StartScan();
  // The total is taken from the list once the search has ended, so it matches the items found.
  fSpaceOccupied = JunkFiles().TotalSizeBytes;
}

void TRemovalToolBaseClass::Remove(bool saveUndoInformation, bool inAnalyzeMode, bool inTestMode) {
  BeginSlaveLogEx(nullptr);
  FSaveUndoInformation = saveUndoInformation;
  FInTestMode = inTestMode;
  // Set before Analyze so that DoSearchBegin and DoProgress already address the work events during
  // the scan made here.
  FGoingToRemove = true;
  if (!fIsAnalyzed) {
    Analyze();
    // Has to follow Analyze, which resets this flag on its way out. DoRemoveBegin reads it and
    // then does not raise OnWorkBegin a second time.
    FGoingToAnalyze = true;  // the analysis announced the work already
  } else {
    FGoingToAnalyze = false;
  }
  try {
    // The cancel state is tested again before each stage, because a cancel can arrive during the
    // analysis or during the removal itself.
    if (!inAnalyzeMode && !IsCancelled()) {
      RemoveStarted = Now();
      RemoveAll();
    }
    if (!inAnalyzeMode && !IsCancelled()) DeleteEmptyFolders();
  } catch (const std::exception&) {
    // What was removed so far still counts.
  }
  // Runs after an exception too, so the figure covers whatever was removed before the failure.
  FSpaceFreed = TotalBytesRemoved();
  FGoingToRemove = false;
  FGoingToAnalyze = false;
  if (!inAnalyzeMode) SetResultText();
  if (!IsCancelled()) RemoveStoped = Now();
  EndSlaveLogEx();
}

void TRemovalToolBaseClass::SetResultText() {
  // Goes through the virtual GetSpaceFreed, so cache tools report the figure of their test and not
  // the junk tool's byte count.
  const int64_t freed = SpaceFreed();
  // A cancelled run that had already freed something reports that amount; only a cancel with
  // nothing freed reads as cancelled.
  if (freed == 0 && IsCancelled()) {
    FRepairResultsDescription = "Canceled.";
  } else {
    FRepairResultsDescription = "Freed up " + FormatByteSize(2, freed) + " of drive space.";
  }
}

void TRemovalToolBaseClass::DeleteEmptyFolders() {
  // Walks the list in the order it was filled, so a parent folder is found empty only if its
  // subfolders came earlier and have already gone.
  for (int32_t i = 0; i < FFoldersFound.Count(); ++i) {
    const std::string folder = FFoldersFound.Items(i)->FilePath;
    // In test mode every folder is skipped, yet the list is still cleared below.
    if (FInTestMode || !IsFolderEmpty(folder)) continue;
    // A plain removal: a folder that got an entry since the test above stays with it. Only a
    // folder the scan met, below the search path it met it in.
    platform::FileId seen;
    // Without a guard for the folder nothing is deleted. The identity filled in by GuardOf is
    // handed to the removal along with the path.
    if (const platform::TreeGuard* guard = GuardOf(folder, seen))
      (void)guard->removeDirectory(folder, seen);
  }
  FFoldersFound.Clear();
}

void TRemovalToolBaseClass::Reset() {
  fIsAnalyzed = false;
  FFoldersFound.Clear();
  JunkFiles().Clear();
  JunkRemoved().Clear();
  // -1 means not measured, as opposed to 0 for measured and empty.
  fSpaceOccupied = -1;
  FSpaceFreed = -1;
}

void TRemovalToolBaseClass::UpdateStatisticsData() {
  FStats.SetAvailable(true);
  FStats.SetItemsCount(JunkFiles().Count());
  FStats.SetSpaceOccupied(JunkFiles().TotalSizeBytes);
}

// Saves what FStats holds and does not refresh it from the found list, so UpdateStatisticsData
// must have run before. SaveResults does that step by itself.
void TRemovalToolBaseClass::SaveStatisticsData() {
  ProgramSettings().ChangeTool().SaveStatisticsByName(
      JunkFiles().TableName, Now(), FStats.GetItemsCount(), FStats.GetCustomData());
}

int32_t TRemovalToolBaseClass::GetDuration(TOperationMode operationMode, bool analyze,
                                           bool repair) {
  return TtalvoToolObject::GetDuration(analyze, repair, DefaultOptions().SaveUndo,
                                       operationMode == TOperationMode::tomDeep);
}

// Each search starts its position and its folder list afresh; the position must be 0 because
// DoFileFound reports only increases.
void TRemovalToolBaseClass::DoSearchBegin() {
  FReportedPos = 0;
  TtalvoJunkFilesTool::DoSearchBegin();
  FFoldersFound.Clear();
  const TNotifyEvent& begin = FGoingToRemove ? OnWorkBegin : OnAnalyzeBegin;
  if (begin) begin(this);
  DoProgress(this, 0, 100, {});
}

void TRemovalToolBaseClass::DoFileFound(TFileSearchRec& rec, bool& cancel) {
  TtalvoJunkFilesTool::DoFileFound(rec, cancel);
  const uint8_t percent = GetProgressPercent();
  // Raises the event only when the whole percent grows, so many files within one percent cause a
  // single report and the position never moves backwards.
  if (percent > FReportedPos) {
    FReportedPos = percent;
    DoProgress(this, percent, 100, "Searching " + CurrentSearchPath);
  }
}

void TRemovalToolBaseClass::DoSearchDone() {
  TtalvoJunkFilesTool::DoSearchDone();
  DoProgress(this, 100, 100, "Search is done");
  // Inside a removal the end of the search is not the end of the work; DoRemoveDone raises
  // OnWorkDone for that.
  if (!FGoingToRemove && OnAnalyzeDone) OnAnalyzeDone(this);
  FReportedPos = 0;
}

void TRemovalToolBaseClass::DoRemoveBegin() {
  FReportedPos = 0;
  TtalvoJunkFilesTool::DoRemoveBegin();
  // Skipped when Remove made the analysis itself, since DoSearchBegin has then raised OnWorkBegin
  // already.
  if (!FGoingToAnalyze && OnWorkBegin) OnWorkBegin(this);
  DoWorkProgress(this, 0, 100, {});
}

void TRemovalToolBaseClass::RemoveItem(TtalvoItemFound* item, bool& cancel) {
  // Test mode leaves the item in place but still reports progress for it, so listeners see the
  // same kind of run.
  if (!FInTestMode) TtalvoJunkFilesTool::RemoveItem(item, cancel);
  FSpaceFreed = TotalBytesRemoved();
  std::string name;
  // An item that is not a file entry has no path to show and is reported with an empty name.
  if (auto* file = dynamic_cast<TtalvoFileDetails*>(item)) name = file->FilePath + file->FileName;
  DoWorkProgress(this, GetRemoveProgressPercent(), 100, "Removing " + name);
}

void TRemovalToolBaseClass::DoRemoveDone() {
  TtalvoJunkFilesTool::DoRemoveDone();
  DoWorkProgress(this, 100, 100, "Cleanup complete");
  if (OnWorkDone) OnWorkDone(this);
  FReportedPos = 0;
}

void TRemovalToolBaseClass::SaveResults(IDBEnumeratorProgress* progress) {
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveCollection(&JunkFiles(), FStats.GetCustomData(), true,
                                                progress);
}

void TRemovalToolBaseClass::LoadResults(IDBEnumeratorProgress* progress) {
  // Must come before loading, since it empties the lists and sets the sizes back to -1.
  Reset();
  ProgramSettings().ChangeTool().LoadCollection(&JunkFiles(), true, progress, nullptr);
  // A loaded list counts as an analysis, so Remove works from it without scanning again.
  fIsAnalyzed = true;
  fSpaceOccupied = JunkFiles().TotalSizeBytes;
}

void TRemovalToolBaseClass::LoadStatistics() {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      &JunkFiles(), count, recordDate, customData);
  FStats.SetAvailable(available);
  // With no stored record only the availability changes; the count, date and custom data held
  // before stay as they were.
  if (!available) return;
  FStats.SetCount(count);
  FStats.SetRecordDate(recordDate);
  FStats.SetCustomData(customData);
}

// ==== Temporary Windows files ===================================================================

TTempWinFilesRemoval::TTempWinFilesRemoval(TLogUsageType logUsage)
    : TRemovalToolBaseClass(logUsage) {
  SetRealToolID(33);
  SetIdentity("Temporary Windows files", "PcCleanup.TempWin", 2);
  FDescription = "Remove temporary files that are no longer used or necessary";
}

int32_t TTempWinFilesRemoval::GetAnalyseWeigh() {
  return CleanupMode == TRepairMode::rmComprehensive ? 100 : 2;
}

int32_t TTempWinFilesRemoval::GetRepairWeigh() {
  return CleanupMode == TRepairMode::rmComprehensive ? 10 : 4;
}

void TTempWinFilesRemoval::InitSearchOptions() {
  TRemovalToolBaseClass::InitSearchOptions();
  Options().FindInWindowsTemp = true;
  Options().SkipInUseFiles = true;
  // The stored defaults are loaded first, so the two flags set below hold whatever the XML
  // contained.
  DefaultOptions().LoadFromXML();
  DefaultOptions().FindInWindowsTemp = true;
  DefaultOptions().SkipInUseFiles = true;
}

// Repeats the base's steps but searches through StartScanTemp in place of the junk tool's general
// scan.
void TTempWinFilesRemoval::StartScan() {
  SetIsCancelled(false);
  fSpaceOccupied = 0;
  if (!ValidateConfiguration()) {
    ClearResults();
    return;
  }
  InitSearchOptions();
  StartScanTemp(CleanupMode == TRepairMode::rmQuick);
  fSpaceOccupied = JunkFiles().TotalSizeBytes;
}

void TTempWinFilesRemoval::DoFolderFound(const std::string& folder, bool& skipSubfolders) {
  TRemovalToolBaseClass::DoFolderFound(folder, skipSubfolders);
  // Only folders the search enters: their emptiness is the removal's to judge.
  if (skipSubfolders || IsOwnTempFolder(folder) || IsExcludedFolder(folder)) return;
  TtalvoFileDetails* entry = FFoldersFound.Add();
  entry->FilePath = folder;
  entry->Attributes = platform::fileattr::Directory;
}

// ==== Downloaded program files ==================================================================

TDownloadedProgramFilesRemoval::TDownloadedProgramFilesRemoval(TLogUsageType logUsage)
    : TRemovalToolBaseClass(logUsage) {
  SetRealToolID(34);
  SetIdentity("Unused Downloaded Internet Program Files", "PcCleanup.Unused", 4);
  FDescription = "Remove downloaded Internet program files that are unused for 30 days";
}

// The names are joined without a separator, so the Windows folder has to arrive with its trailing
// backslash.
void TDownloadedProgramFilesRemoval::InitSearchOptions() {
  TRemovalToolBaseClass::InitSearchOptions();
  const std::string windows = GetWindowsFolder();
  addSearchPath(Options(), windows + "Downloaded Installations");
  addSearchPath(Options(), windows + "Downloaded Program Files");
}

void TDownloadedProgramFilesRemoval::CheckFile(TFileSearchRec& rec, bool& cancel) {
  // Part days are cut off: 30.9 days gives 30 and the file is skipped, 31.0 gives 31 and it goes
  // on. An access time in the future gives zero or less and is skipped as well.
  const auto days = static_cast<int64_t>(std::trunc(Now() - rec.LastAccessTime));
  if (days > 30) {
    TRemovalToolBaseClass::CheckFile(rec, cancel);
  } else {
    // The base check is not called on this path, so the cancel state must be passed on here, or a
    // run of recent files would not notice a cancel.
    cancel = GetIsCancelled();
  }
}

// ==== Recycle Bin ===============================================================================

void TEmptyRecycleBinRemoval::SetPauseMs(int32_t ms) { gRecycleBinPauseMs = ms; }

TEmptyRecycleBinRemoval::TEmptyRecycleBinRemoval(TLogUsageType logUsage)
    : TRemovalToolBaseClass(logUsage) {
  // The real tool id stays the junk tool's.
  SetIdentity("Empty Recycle Bin", "PcCleanup.RecycleBin", 5);
  FDescription = "Permanently delete items currently stored in the Recycle Bin";
}

// Uses neither search paths nor the configuration check; it raises the search events itself around
// the shell queries. The four pauses add up to 200 ms at the default setting.
void TEmptyRecycleBinRemoval::StartScan() {
  const std::string calculating = "Calculating Recycle Bin size...";
  DoSearchBegin();
  for (int32_t position : {0, 25, 50}) {
    DoProgress(this, position, 100, calculating);
    pauseRecycleBin();
  }
  fSpaceOccupied = 0;
  JunkFiles().Clear();
  DoProgress(this, 75, 100, calculating);
  pauseRecycleBin();
  const uint32_t drives = platform::logicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Bit 0 stands for A, so C is bit 2, with mask 4; letters without a drive are passed over.
    if ((drives & (1u << (letter - 'A'))) == 0) continue;
    const std::string root = std::string(1, letter) + ":\\";
    platform::shell::QueryRecycleBinInfo info;
    // A drive whose bin cannot be queried is left out and the others are still counted.
    if (platform::shell::queryRecycleBin(root, info) != platform::shell::hresult::S_OK) continue;
    if (info.i64NumItems <= 0) continue;
    TtalvoJunkFile* item = JunkFiles().Add();
    // The name is a sentence for display, for example "There are 12 files on drive C:\.", not a
    // path that could be opened.
    item->FileName =
        "There are " + std::to_string(info.i64NumItems) + " files on drive " + root + ".";
    item->SetSize(info.i64Size);
    fSpaceOccupied += info.i64Size;
  }
  DoProgress(this, 100, 100, calculating);
  DoSearchDone();
}

// Replaces the base's sequence completely. FGoingToRemove is not set, so an analysis made here
// reports to the analysis events, while the emptying reports to the work events.
void TEmptyRecycleBinRemoval::Remove(bool saveUndoInformation, bool inAnalyzeMode,
                                     bool inTestMode) {
  BeginSlaveLogEx(nullptr);
  FSaveUndoInformation = saveUndoInformation;
  FInTestMode = inTestMode;
  if (!fIsAnalyzed) Analyze();
  RemoveStarted = Now();
  if (OnRemoveBegin) OnRemoveBegin(this);
  const std::string emptying = "Emptying Recycle Bin...";
  for (int32_t position : {0, 25, 50, 75}) {
    DoWorkProgress(this, position, 100, emptying);
    pauseRecycleBin();
  }
  FSpaceFreed = 0;
  if (!inAnalyzeMode && !inTestMode) {
    using namespace platform::shell;
    // The flags suppress the shell's confirmation, progress window and sound, as progress is
    // reported through the tool's own events.
    const uint32_t result =
        emptyRecycleBin({}, sherb::NoConfirmation | sherb::NoProgressUI | sherb::NoSound);
    if (result == hresult::S_OK) {
      JunkRemoved().Clear();
      // The found entries are copied to the removed list, marked as checked, before the found list
      // is cleared below.
      for (int32_t i = 0; i < JunkFiles().Count(); ++i) {
        TtalvoFileDetails* copy = JunkRemoved().Add();
        copy->Assign(*JunkFiles().Items(i));
        copy->SetChecked(true);
      }
      // Must be taken before fSpaceOccupied is set to zero.
      FSpaceFreed = fSpaceOccupied;
      JunkFiles().Clear();
      fSpaceOccupied = 0;
      ProgramSettings().ChangeTool().EmptyCollectionStorage(&JunkFiles());
      SetResultText();
    } else if (fSpaceOccupied > 0) {
      // Part of the bin could not be emptied (an item held open): what went counts as freed and
      // what is left stays listed, rather than reporting nothing freed.
      const int64_t before = fSpaceOccupied;
      fIsAnalyzed = false;
      // The new scan overwrites fSpaceOccupied, which is why the old value was kept. With 500 MB
      // before and 120 MB after, 380 MB counts as freed; if nothing shrank, the freed space stays
      // 0 and the result text is unchanged.
      Analyze();
      if (fSpaceOccupied < before) {
        FSpaceFreed = before - fSpaceOccupied;
        SetResultText();
      }
    }
  }
  DoWorkProgress(this, 100, 100, emptying);
  if (OnRemoveDone) OnRemoveDone(this);
  if (!IsCancelled()) RemoveStoped = Now();
  EndSlaveLogEx();
}

// ==== Offline files =============================================================================

TTempOfflineFilesRemoval::TTempOfflineFilesRemoval(TLogUsageType logUsage)
    : TRemovalToolBaseClass(logUsage) {
  SetRealToolID(35);
  SetIdentity("Temporary Offline Files", "PcCleanup.TmpOffline", 6);
  FDescription = "Remove temporary network files that have been automatically cached";
}

void TTempOfflineFilesRemoval::InitSearchOptions() {
  TRemovalToolBaseClass::InitSearchOptions();
  const std::string windows = GetWindowsFolder();
  addSearchPath(Options(), windows + "Offline Web Pages");
  addSearchPath(Options(), windows + "PCHEALTH\\HELP\\Offline Cache");
  addSearchPath(Options(),
                IncludeTrailingBackslashW(GetSpecialFolderPath(platform::csidl::CommonAppData)) +
                    "Microsoft\\MSDAIPP\\Offline");
}

TOfflineFilesRemoval::TOfflineFilesRemoval(TLogUsageType logUsage)
    : TRemovalToolBaseClass(logUsage) {
  SetRealToolID(36);
  SetIdentity("Offline Files", "PcCleanup.Offline", 7);
  FDescription = "Remove network files stored for offline access";
}

void TOfflineFilesRemoval::InitSearchOptions() {
  TRemovalToolBaseClass::InitSearchOptions();
  addSearchPath(Options(), GetWindowsFolder() + "CSC");
}

// ==== Cache tests ===============================================================================

TCacheTestRemovalBase::TCacheTestRemovalBase(TLogUsageType logUsage, std::string description)
    : TRemovalToolBaseClass(logUsage) {
  Options().SaveUndo = false;
  SetRealToolID(2);
  FDescription = std::move(description);
  FSaveUndoInformation = false;
  // The tool passes itself as the progress sink. FTest is still null here; the derived constructor
  // has to call CreateTest before any scan, because StartScan uses FTest without a test for null.
  FPrivacyCleanerTests = std::make_unique<TPrivacyCleanerItems>(static_cast<IToolProgress*>(this));
}

TCacheTestRemovalBase::~TCacheTestRemovalBase() {
  // FTest points into the collection, so it is cleared before the collection is destroyed;
  // SetIsCancelled checks it for null.
  FTest = nullptr;
  FPrivacyCleanerTests.reset();
}

void TCacheTestRemovalBase::StartScan() {
  JunkFiles().Clear();
  SetIsCancelled(false);
  // Leaving -1 makes GetSpaceFreed return the test's figure from now on.
  FSpaceFreed = 0;
  FTest->ResetTestsStatus();
  FTest->PerformTest();
  for (const std::string& name : FTest->CacheFiles()) {
    std::error_code ec;
    auto info = platform::fileInfo(name, ec);
    // Files that have vanished since the test and directories are not listed, so JunkFiles can
    // hold fewer entries than GetFilesFoundCount, which counts the test's own list.
    if (!info || (info->attributes & platform::fileattr::Directory) != 0) continue;
    TtalvoJunkFile* item = JunkFiles().Add();
    item->FileName = platform::winFileName(name);
    // The trailing backslash is needed because RemoveItem builds the full name by joining FilePath
    // and FileName directly.
    item->FilePath = IncludeTrailingBackslashW(platform::winParentPath(name));
    item->Attributes = info->attributes;
    item->SetSize(static_cast<int64_t>(info->size));
  }
  fSpaceOccupied = FTest->OccupiedSpace();
}

void TCacheTestRemovalBase::Remove(bool saveUndoInformation, bool inAnalyzeMode, bool inTestMode) {
  // Gives the test its expected number of results from the scan; with an empty list the test keeps
  // its own setting.
  if (JunkFiles().Count() > 0) FTest->SetResultsMax(JunkFiles().Count());
  TRemovalToolBaseClass::Remove(saveUndoInformation, inAnalyzeMode, inTestMode);
}

// The test deletes the files as one change, so test mode has to be handled here for the whole run
// rather than for each item. The change method is set before the change begins.
void TCacheTestRemovalBase::RemoveAll() {
  if (FInTestMode) return;
  auto& facade = ProgramSettings().ChangeTool();
  facade.SetChangeMethod(GetChangeMethod());
  facade.BeginChange();
  FTest->PerformCleanup();
  facade.EmptyCollectionStorage(&JunkFiles());
  facade.EndChange();
}

int64_t TCacheTestRemovalBase::GetSpaceFreed() {
  // The stored value serves only as a marker: below zero means no run yet, otherwise the amount
  // comes from the test.
  return FSpaceFreed < 0 ? -1 : FTest->RemovedSpace();
}

int32_t TCacheTestRemovalBase::GetFilesFoundCount() {
  return static_cast<int32_t>(FTest->CacheFiles().size());
}

int32_t TCacheTestRemovalBase::GetFilesRemovedCount() {
  return static_cast<int32_t>(FTest->FilesRemovedCount());
}

void TCacheTestRemovalBase::SetIsCancelled(bool value) {
  TRemovalToolBaseClass::SetIsCancelled(value);
  if (value && FTest != nullptr) FTest->Cancel();  // a test clears its flag when it starts
}

void TCacheTestRemovalBase::ClearResults() {
  TRemovalToolBaseClass::ClearResults();
  // GetFilesFoundCount counts this list, so clearing only JunkFiles would leave the old number
  // showing.
  FTest->CacheFiles().clear();
}

void TCacheTestRemovalBase::DoOnPrivacyFileDeleted(TPrivacyCleanerBaseItem* /*sender*/,
                                                   const std::string& fileName) {
  // Removes the file's entry from the stored collection, keyed by the MD5 of the name in ANSI
  // bytes; the key matches only if the stored entry was given the same form. JunkFiles in memory
  // is not shortened here.
  ProgramSettings().ChangeTool().DeleteCollectionItem(
      &JunkFiles(), MD5Print(MD5String(platform::toAnsi(fileName))));
}

// The test's callbacks are mapped to the search events, so a cache tool reports like a folder
// search although it runs none.
void TCacheTestRemovalBase::ToolBegin(IToolInterface* /*item*/) { DoSearchBegin(); }

void TCacheTestRemovalBase::ToolProgress(IToolInterface* /*item*/, int32_t position, int32_t max,
                                         const std::string& msg, bool& cancel) {
  DoProgress(this, position, max, msg);
  // Handing back the tool's state on each step lets the shared flag stop a running test, not just
  // a direct call to SetIsCancelled.
  cancel = IsCancelled();
}

void TCacheTestRemovalBase::ToolEnd(IToolInterface* /*item*/) { DoSearchDone(); }

TInternetCacheFilesRemovalBase::TInternetCacheFilesRemovalBase(TLogUsageType logUsage)
    : TCacheTestRemovalBase(logUsage, "Remove unnecessary Internet cache files") {}

bool TOutlookCacheFilesRemoval::IsAvailable() {
  return TPrivacyCleanerTest_Windows_OutlookCache::IsAvailable();
}

TOutlookCacheFilesRemoval::TOutlookCacheFilesRemoval(TLogUsageType logUsage)
    : TCacheTestRemovalBase(logUsage, "Remove unnecessary Outlook cache files") {
  SetIdentity("Outlook Cache Files", "PcCleanup.Outlook", 11);
  // Creates the test in the constructor so that FTest is set before the first scan.
  CreateTest<TPrivacyCleanerTest_Windows_OutlookCache>();
}

}  // namespace nimbrel
