// The broken-shortcut cleaner: finds shortcut files (*.lnk) whose target no longer exists on the
// machine's drives, can search the fixed drives for files that could replace a missing target,
// and repairs: points a shortcut at the chosen replacement, or deletes it.
//
//   TBrokenShortcutItem, TBrokenShortcuts   one broken shortcut (the link file, what it names,
//                                           the replacement candidates and the repair's outcome)
//                                           and the list of them, which is also the stored table
//                                           "BrokenShortcuts" (talvoShortcutsCleanupTool_items.cpp)
//   TtalvoShortcutsCleanupOptions           one option set below the tool's key of HKCU
//   TtalvoShortcutsCleanupTool              the file tool: quick, deep and custom cleanups, the
//                                           verdict on each link, the replacement search, the
//                                           repair, statistics, credits and the health quotient
//
// What counts as broken: the link parses, names a target on a drive letter of the machine whose
// drive is ready and of a judged type (fixed; with removable media judged also removable and
// CD-ROM), and the target, with its environment variables expanded, exists neither as it stands
// nor under the 64-bit system folder ("Sysnative") nor without " (x86)". Links that do not
// parse, network targets (UNC paths, mapped drives) and drives that are absent or not ready are
// never reported.
//
// A retarget changes only where the link points: the ID list, LinkInfo, the relative path and an
// environment block that named the old target are rewritten for the new target; description,
// arguments, working folder, icon, show command, hot key and every other block stay as they were.
// Repairs touch only links the tool's own last scan met, never through a linked folder.
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "helpers/Shortcts.h"
#include "helpers/talvoFileSearch.h"
#include "helpers/talvoSystemTools.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoSystemImageList.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/filetools/talvoFileTool.h"
#include "tools/registry/talvoRegistryCleanerToolIntf.h"

namespace nimbrel {

enum class TShortcutRepairStatus : uint8_t { srsNone, srsDeleted, srsRepaired, srsFailed };
enum class TShortcutRepairMethodFlag : uint8_t { srmAssignNewTarget, srmDeleteIfNoTarget };
using TShortcutRepairMethod = std::set<TShortcutRepairMethodFlag>;
enum class TShortcutWorkMode : uint8_t { swmAdvanced, swmAutomatic };
enum class TShortcutsSearchMode : uint8_t { smBrokenShortcuts, smReplacementTargets };

//! The name of the cancel flag of the tool's searches and repairs.
constexpr std::string_view kShortcutsScanFlag = "TtalvoShortcutsCleanupTool.Scan";

//! Points the link file at newTarget (a drive path): ID list, LinkInfo and header facts made for
//! the new target as the shell makes them, the relative path (when the link has one) recomputed
//! from the link's folder, and the environment block rewritten when it named the old target;
//! everything else is kept. False when the file does not exist, is not a link or cannot be
//! written.
bool RetargetShortcutFile(std::string_view linkFileName, std::string_view newTarget);

// ---- Broken shortcut ----------------------------------------------------------------------------

class TBrokenShortcuts;

class TBrokenShortcutItem : public TtalvoExtendedItem {
 public:
  explicit TBrokenShortcutItem(TtalvoItemsFound* collection);

  //! From another broken shortcut: file name, size, and the description and target of its
  //! shortcut data; then the base copy.
  void Assign(const TtalvoItemFound& source) override;

  std::string FileName;  //!< the shortcut file (Windows path)
  int64_t FileSize = 0;
  TShortcutRepairStatus RepairStatus = TShortcutRepairStatus::srsNone;
  //! The Active element of the stored form. The shortcut object itself is never switched on:
  //! an active TShortCut writes link files into its place folders.
  bool ShortcutActive = false;

  //! What the link holds: a scan fills Description and Path (the target as judged).
  TShortCut& ShortcutData() { return FShortcutData; }
  const TShortCut& ShortcutData() const { return FShortcutData; }
  //! The replacement candidates.
  TtalvoFilesFound& AvailableTargets() { return FAvailableTargets; }
  int32_t RepairIndex() const { return fRepairIndex; }
  //! Stores the choice and asks for the row to be repainted.
  void SetRepairIndex(int32_t value);
  //! The candidate at RepairIndex; nullptr when RepairIndex names none.
  TtalvoFileDetails* SelectedTarget();
  //! MD5 (lower-case hex) of FileName, target, working folder, arguments and exact folder
  //! joined, in the machine's ANSI code page: the key of the stored table.
  std::string Hash() const;
  //! The candidate's full name: its folder with a trailing backslash, then its name.
  static std::string TargetFullName(const TtalvoFileDetails& target);

  //! Retargets to the selected candidate (srmAssignNewTarget) or deletes a shortcut without
  //! candidates (srmDeleteIfNoTarget); sets RepairStatus when it acted.
  //! With a guard (platform::TreeGuard, docs/machine.md) the shortcut is rewritten or deleted
  //! only below its root and while it is the file seen; without one, in its own folder.
  void Repair(const TShortcutRepairMethod& repairMode, const platform::TreeGuard* guard = nullptr,
              const platform::FileId& seen = {});
  //! The bytes the last Repair freed by deleting the shortcut, measured as it went.
  uint64_t BytesFreed = 0;
  //! Adds the file as a candidate (or finds it among them) and selects it; a file that does not
  //! exist selects nothing (-1).
  void AddTarget(const std::string& fileName);
  //! Index of the candidate whose full name is fileName (letter case ignored); -1 if none.
  int32_t TargetExists(std::string_view fileName);

  //! The stored forms of ShortcutData and of the candidates (XML texts).
  std::string ShortcutDataXML() const;
  //! Sets the properties the text holds; a text whose root is not "ShortcutData" (any case)
  //! changes nothing.
  void LoadShortcutDataXML(std::string_view text);
  std::string AvailableTargetsXML();
  //! Empties the candidates, then adds every "Targets" element with a non-empty FileName.
  void LoadAvailableTargetsXML(std::string_view text);

  //! The file name without ".lnk" (any case) when that is its ending.
  std::string DisplayName() const;
  const TItemRect& TargetDirLinkRect() const { return fTargetDirLink; }
  const TItemRect& OptionsLinkRect() const { return fOptionsLink; }

  // Presentation.
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t DefinedActionsCount() override { return 2; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return 65; }
  int32_t GetVerticalAlignment() override { return 14; }

 private:
  TBrokenShortcuts* Shortcuts() const;

  TShortCut FShortcutData;
  TtalvoFilesFound FAvailableTargets;
  TItemRect fTargetDirLink{};
  TItemRect fOptionsLink{};
  int32_t fRepairIndex = -1;
};

// ---- Broken-shortcut list -----------------------------------------------------------------------

class TBrokenShortcuts : public TtalvoExtendedItems, public IDBEnumerator {
 public:
  TBrokenShortcuts();

  TBrokenShortcutItem* Add() { return ItemAs<TBrokenShortcutItem>(TtalvoItemsFound::Add()); }
  TBrokenShortcutItem* Insert(int32_t index) {
    return ItemAs<TBrokenShortcutItem>(TtalvoItemsFound::Insert(index));
  }
  TBrokenShortcutItem* Items(int32_t index) {
    return ItemAs<TBrokenShortcutItem>(TtalvoItemsFound::Items(index));
  }
  void Clear() override { TtalvoItemsFound::Clear(); }

  //! The number of candidates of all items.
  int32_t TargetsCount();
  //! Empties every item's candidates (one update).
  void ClearTargets();
  //! The first item whose FileName is fileName (exactly); -1 if none.
  int32_t IndexOfFilename(std::string_view fileName);
  //! The first item whose ShortcutData().Path() is path (exactly); -1 if none.
  int32_t IndexOfShortcutPath(std::string_view path);

  //! Whether a retarget keeps undo information (the current option set of the tool that
  //! repairs); none when unset.
  std::function<bool()> SaveUndoInformation;
  std::string TableName = "BrokenShortcuts";

  // Grid presentation: one owner-drawn column, no header.
  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 997; }
  int32_t GetColumnWidth(int32_t /*column*/) override { return 98; }
  bool voHeaderVisible() override { return false; }

  // IDBEnumerator.
  std::string GetTableName() override { return TableName; }
  int32_t GetFieldCount() override { return 8; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 6; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return fCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || fEof; }
  bool IsEmpty() override { return Count() == 0; }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(fCurrentRecordNo + 1); }

 private:
  TBrokenShortcutItem& Current();

  bool fEof = true;
  int32_t fCurrentRecordNo = -1;
  TtalvoSystemImageList fImages;
};

// ---- Options ------------------------------------------------------------------------------------

class TtalvoShortcutsCleanupOptions {
 public:
  explicit TtalvoShortcutsCleanupOptions(std::string optionsKey)
      : FOptionsKey(std::move(optionsKey)) {}
  virtual ~TtalvoShortcutsCleanupOptions() = default;

  const std::string& OptionsKey() const { return FOptionsKey; }
  virtual void Clear() {}
  //! Reads the set (creating its key); an absent or mistyped value takes its default. "Change
  //! Method" names a TtalvoChangeMethod; an unknown name, rmNone and rmSaveUndoInformation read
  //! as rmDelete. A key that cannot be opened leaves the fields as they are.
  virtual void Load();
  //! Writes all six values.
  virtual void Save();
  //! Re-reads "Save undo information" when it is there.
  void Refresh();

  bool SearchForNewTargets = false;
  //! Judge only targets on fixed drives.
  bool IgnoreRemovableMediaRef = true;
  //! A repair points a shortcut at its chosen replacement.
  bool AutoAssignNewTargets = false;
  //! A repair deletes a shortcut without candidates.
  bool DeleteUnfixableShortcuts = true;
  TtalvoChangeMethod ChangeMethod = TtalvoChangeMethod::rmDelete;
  bool SaveUndo = true;

 private:
  std::string FOptionsKey;
};

// ---- Statistics and states ----------------------------------------------------------------------

class TShortcutsCleanupToolDBStatistics : public TToolDBStatistics, IToolDBStatisticsHandlers {
 public:
  TShortcutsCleanupToolDBStatistics() { SetHandlers(this); }

  int32_t GetBrokenShortcutsCount();
  //! A different value marks the record for rebuilding its text.
  void SetBrokenShortcutsCount(int32_t value);
  //! BrokenShortcutsCount.
  int32_t GetCount() override { return GetBrokenShortcutsCount(); }
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

 private:
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  using TToolDBStatistics::LoadFromXMLNode;
  using TToolDBStatistics::SaveToXMLNode;

  int32_t fBrokenShortcutsCount = 0;
};

class TShortcutsCleanupToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TShortcutsCleanupToolStates() : TtalvoToolStatesXMLRanges("ShortcutsCleanupTool") {}
};

// ---- The tool -----------------------------------------------------------------------------------

//! What the activity log asks of a shortcut repair.
class ILogShortcutRepairInfo {
 public:
  static constexpr std::string_view kIID = "{D92B9FB7-FDCA-4DA8-BB45-339CDAD8AE67}";
  virtual ~ILogShortcutRepairInfo() = default;
  //! The shortcuts the last repair failed on.
  virtual int32_t GetShortcutsFailed() = 0;
};

class TtalvoShortcutsCleanupTool : public TtalvoFileTool, public ILogShortcutRepairInfo {
 public:
  using TOnNewLocationFoundEvent =
      std::function<void(void* sender, const std::string& location, bool& skipSubfolders)>;
  using TOnBrokenShortcutFoundEvent =
      std::function<void(void* sender, TBrokenShortcutItem* brokenShortcut)>;
  using TOnTargetFoundEvent = std::function<void(void* sender, TFileSearchRec& rec, bool& cancel)>;

  TtalvoShortcutsCleanupTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool);
  //! useProtection false makes BypassCheckStrategy answer true.
  TtalvoShortcutsCleanupTool(std::string optionsKey, bool useProtection, TLogUsageType logUsage,
                             bool asSlaveTool);
  ~TtalvoShortcutsCleanupTool() override;

  std::string ClassName() const override { return "TtalvoShortcutsCleanupTool"; }
  bool BypassCheckStrategy() override { return fBypassCheckStrategy; }
  std::string GetToolName() override { return "Fix Invalid Shortcuts"; }

  // ---- Options
  //! Loads both sets; then, in memory, the advanced set assigns and deletes.
  void LoadOptions();
  //! Saves both sets when AllowSaveOptions.
  void SaveOptions() override;
  TShortcutWorkMode CurrentWorkMode = TShortcutWorkMode::swmAutomatic;
  TtalvoShortcutsCleanupOptions& CurrentOptions();
  TtalvoShortcutsCleanupOptions& AutomaticOptions() { return *FAutomaticOptions; }
  TtalvoShortcutsCleanupOptions& AdvancedOptions() { return *FAdvancedOptions; }
  TShortcutRepairMethod CurrentRepairMode();
  bool AllowSaveOptions = true;
  //! CurrentOptions' method; rmDelete with SaveUndo answers rmSaveUndoInformation.
  TtalvoChangeMethod GetChangeMethod() override;
  void SetChangeMethod(TtalvoChangeMethod value) override;

  // ---- Scans
  //! The user's and the common desktop and startup folders (each once, when it exists).
  void StartQuickCleanup();
  //! Every fixed drive, with the automatic set.
  void StartDeepCleanup();
  //! Every fixed drive, with the advanced set.
  void StartCustomCleanup();
  //! Over the search paths the caller filled: every *.lnk is judged.
  void StartScan() override;
  void StopScan() override;
  void StopRepair();
  void Reset();
  //! One pass over the fixed drives for the file names of all broken shortcuts' targets; each
  //! match becomes a candidate of every shortcut whose target has that name. Candidates are
  //! sorted by last access and the first is chosen.
  void SearchForNewTargets();

  // ---- Repair
  //! Repairs the items the mode picks with CurrentRepairMode (automatic set when isAuto) and
  //! takes each processed item out of the list; sets RepairResultsDescription.
  void RepairBrokenShortcuts(bool isAuto, TShortcutRepairMode repairMode);
  const std::string& RepairResultsDescription() const { return FRepairResultsDescription; }
  //! The 50 ms pause after each repaired item (on by default; tests switch it off).
  static void SetRepairPauseEnabled(bool enabled);

  // ---- Results
  TBrokenShortcuts& BrokenShortcuts() { return *FBrokenShortcuts; }
  TShortcutsSearchMode SearchMode() const { return FSearchMode; }
  bool SearchCanceled() const { return FSearchCanceled; }
  bool RepairCanceled() const { return FRepairCanceled; }
  int32_t ShortcutsFound() const { return FShortcutsFound; }
  //! Broken shortcuts with at least one candidate.
  int32_t ShortcutsRepairable();
  int32_t ShortcutsRemoved() const { return FShortcutsRemoved; }
  int32_t ShortcutsRepaired() const { return FShortcutsRepaired; }
  int32_t ShortcutsFailed() const { return FShortcutsFailed; }
  int32_t GetShortcutsFailed() override { return FShortcutsFailed; }
  int64_t SpaceFreed() const { return FSpaceFreed; }
  int32_t RunningRepairedCount = 0;
  int32_t RunningWhitelistedCount = 0;

  TOnNewLocationFoundEvent OnNewLocation;
  TOnBrokenShortcutFoundEvent OnBrokenShortcutFound;
  TOnTargetFoundEvent OnTargetFound;

  // ---- Statistics, credits and quotients
  void SaveResults(IDBEnumeratorProgress* progress);
  void LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress);
  void ClearResults(TOperationMode operationMode);
  void LoadStatistics();
  void UpdateStatisticsData();
  void SaveStatisticsData();
  TShortcutsCleanupToolDBStatistics& DBStatistics() { return FStats; }
  TShortcutsCleanupToolStates& StateDefs() { return *FStateDefs; }
  TDateTime GetLastQuickAnalysis();
  TDateTime GetLastDeepAnalysis();
  TDateTime GetLastQuickRepair();
  TDateTime GetLastDeepRepair();
  TOperationMode GetLastAnalysisOperationMode();
  TOperationMode GetLastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) { FStats.SetLastQuickAnalysis(value); }
  void SetLastDeepAnalysis(TDateTime value) { FStats.SetLastDeepAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) { FStats.SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) { FStats.SetLastDeepRepair(value); }
  void SetLastAnalysisOperationMode(TOperationMode value) {
    FStats.SetLastAnalysisOperationMode(value);
  }
  void SetLastRepairOperationMode(TOperationMode value) {
    FStats.SetLastRepairOperationMode(value);
  }
  //! "AutoRepairCredit" / "ManualRepairCredit" below the tool's key; 0 when missing.
  TDateTime GetAutoRepairCredit();
  void SetAutoRepairCredit(TDateTime value);
  TDateTime GetManualRepairCredit();
  //! Writes the manual credit and the same date as the automatic one.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit();
  int32_t GetSecurityQuotient() { return 0; }
  //! 0 while a repair credit runs; else the date score plus, with statistics, the score of the
  //! number of broken shortcuts.
  int32_t GetHealthQuotient();
  //! Expected seconds of a run in a mode: scan and repair, the scan alone or the repair alone.
  int32_t GetDuration(TOperationMode operationMode, bool analyze, bool repair);
  using TtalvoFileTool::GetDuration;
  std::string GetDurationEstimate();

  // ---- The file tool's hooks
  //! The tool's own flag, or the named flag "TtalvoShortcutsCleanupTool.Scan" that another
  //! process may set (read at most every 10 ms).
  bool GetIsCancelled() override;
  //! Sets both.
  void SetIsCancelled(bool value) override;
  uint8_t GetProgressPercent() override;
  void DoSearchBegin() override;
  void DoSearchDone() override;
  void DoFolderFound(const std::string& folder, bool& skipSubfolders) override;
  void CheckFile(TFileSearchRec& rec, bool& cancel) override;
  int32_t FillFileMasks(std::vector<std::string>* list) override;
  int32_t FillFoldersToExclude(std::vector<std::string>* list) override;
  void DoRemoveBegin() override;
  void RemoveItem(TtalvoItemFound* item, bool& cancel) override;

 private:
  //! Fills SearchPaths with the root of every fixed drive.
  void SearchAllFixedDrives();
  //! The target as a broken shortcut records it (" (x86)" taken out when only the 64-bit folder
  //! exists); nullopt when the target is sound or is not judged.
  std::optional<std::string> BrokenTarget(const std::string& target);
  //! The text of RepairResultsDescription for the counts of the last repair.
  std::string RepairSummary();

  bool fBypassCheckStrategy = false;
  bool FSearchCanceled = false;
  bool FRepairCanceled = false;
  bool FCancelled = false;
  TPolledCancelFlag FScanFlag{std::string(kShortcutsScanFlag)};
  TShortcutsSearchMode FSearchMode = TShortcutsSearchMode::smBrokenShortcuts;
  std::unique_ptr<TtalvoShortcutsCleanupOptions> FAutomaticOptions;
  std::unique_ptr<TtalvoShortcutsCleanupOptions> FAdvancedOptions;
  std::unique_ptr<TBrokenShortcuts> FBrokenShortcuts;
  int32_t FShortcutsFound = 0;
  int32_t FShortcutsRemoved = 0;
  int32_t FShortcutsRepaired = 0;
  int32_t FShortcutsFailed = 0;
  int64_t FSpaceFreed = 0;
  std::string FOptionsKey;
  TShortcutsCleanupToolDBStatistics FStats;
  std::unique_ptr<TShortcutsCleanupToolStates> FStateDefs;
  uint8_t FLastProgressPos = 0;
  std::string FRepairResultsDescription;
  int32_t FRemovePosition = 0;
  int32_t FRemoveTotal = 0;
};

}  // namespace nimbrel
