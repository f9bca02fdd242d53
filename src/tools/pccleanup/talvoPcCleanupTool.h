// The PC cleanup tool and the data it runs over:
//   - TPcRemovalTools: the ordered list of removal tools, one group per tool (its tool row, then
//     its option rows); the group's check mark says whether the tool takes part;
//   - TPcCleanupToolOptions: one such list with its registry layout (quick and deep sets);
//   - TPcRemovalToolDrives: the space a cleanup would gain per fixed drive;
//   - TPcCleanupTool: runs the checked tools of the current set one after another, in analysis
//     mode measuring, otherwise removing; one overall progress over them, totals, a summary text,
//     statistics ("PcCleanupData") and repair credits. TPcCleanupToolNoLock (the checkup's) skips
//     the single-run marker.
//
// The tool's events carry no sender: the tool fires them itself, and CurrentRemovalTool() is the
// tool whose turn it is. Main thread only; StopCleanup may come from a message handler that the
// tool's own message processing runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/pccleanup/talvoPcCleanupRemovalTools.h"
#include "tools/pccleanup/talvoPcCleanupToolIntf.h"

namespace nimbrel {

//! The option row of the temporary-files tool, and its registry value name.
inline constexpr std::string_view kDeepScanOption = "Perform deep scan for temporary files";
//! The fixed key "LastUsed" is written under, whatever key a tool object uses.
inline constexpr std::string_view kPcCleanupToolKey = "\\software\\talvo\\Corvane\\PC Cleanup Tool";

enum class TDisplayMode : uint8_t { dmOptions, dmRecommendations, dmReporting };

class TPcRemovalTools;

//! One row of the list: the tool row of a group (option name "Tool", which owns the tool) or an
//! option row (which holds the same tool without owning it; its check mark is the option's value).
class TPcRemovalToolItem : public TtalvoItemFound {
 public:
  explicit TPcRemovalToolItem(TtalvoItemsFound* collection) : TtalvoItemFound(collection) {}

  TRemovalToolBaseClass* RemovalTool() const { return FRemovalTool; }
  std::string ToolRecommendation;
  std::string OptionName;
  bool Recommended = true;
  bool RecommendedToRun = true;
  uint32_t DescWordWrapAdj = 16;
  std::vector<std::string> Details;
  bool ShowDetailsLink = false;

  bool IsToolRow() const { return OptionName == "Tool"; }
  //! Each does nothing without a tool; Remove keeps undo information and removes for real.
  void Analyze();
  void Remove();
  void Reset();
  void Cancel();

  std::string GetTextData(int32_t column) override;

 private:
  friend class TPcRemovalTools;
  std::unique_ptr<TRemovalToolBaseClass> FOwnedTool;  // the tool row's
  TRemovalToolBaseClass* FRemovalTool = nullptr;
};

class TPcRemovalTools : public TtalvoItemsFound {
 public:
  explicit TPcRemovalTools(TLogUsageType logUsage);

  TLogUsageType LogUsage() const { return fLogUsage; }
  TDisplayMode DisplayMode() const { return FDisplayMode; }
  //! Group visibility and row heights for a view mode.
  void SetDisplayMode(TDisplayMode mode);

  //! A new group for a tool of this class: its hidden tool row, the tool made with LogUsage().
  TPcRemovalToolItem* AddRemovalTool(const TRemovalToolClass& toolClass, int32_t groupId);
  //! An option row of a tool's group, shown.
  TPcRemovalToolItem* AddRemovalToolOption(TPcRemovalToolItem* toolItem,
                                           const std::string& optionName);
  TPcRemovalToolItem* Item(int32_t index) { return ItemAs<TPcRemovalToolItem>(Items(index)); }
  //! The tool row of the group at a group index; nullptr outside.
  TPcRemovalToolItem* GetToolByGroupIndex(int32_t index);
  //! The group index whose tool has this name (case ignored); -1 when none.
  int32_t GroupOf(std::string_view toolName);
  int32_t IndexOf(std::string_view toolName) { return GroupOf(toolName); }
  //! The row index of the first row of this option name (case ignored); -1 when none.
  int32_t IndexOfOption(std::string_view optionName);
  bool GetOptionValue(std::string_view optionName, bool defaultValue);
  //! False (and nothing changed) when no row has the option.
  bool SetOptionValue(std::string_view optionName, bool value);
  void SelectAll();
  void SelectRecommended();
  //! The tool row of the first group whose tool is of the class (or a descendant).
  TPcRemovalToolItem* GetItemByClass(const TRemovalToolClass& toolClass);

  //! A group's own mark; in dmRecommendations it answers together with RecommendedToRun and
  //! setting it sets RecommendedToRun only.
  bool GetChecked(int32_t level, int32_t indexParent, int32_t index) override;
  void SetChecked(int32_t level, int32_t indexParent, int32_t index, bool value) override;
  bool GetCheckedExt(int32_t level, int32_t indexParent, int32_t index) override;
  bool GetGroupChecked(int32_t groupIndex) { return GetChecked(0, -1, groupIndex); }
  void SetGroupChecked(int32_t groupIndex, bool value) { SetChecked(0, -1, groupIndex, value); }

  // ---- Totals over the groups' tools ----
  int64_t CheckedSpaceOccupied();
  int32_t RecommendedToolsCount();
  int64_t TotalFilesFound();
  int64_t TotalFilesRemoved();
  int64_t TotalSpaceOccupied();
  int64_t TotalSpaceFreed();
  bool RestartRequired();

  // ---- View ----
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool voHeaderVisible() override { return FDisplayMode != TDisplayMode::dmOptions; }
  std::string GetGroupName(int32_t groupId) override;
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

 private:
  TPcRemovalToolItem* FirstOfGroup(int32_t groupId);
  template <typename Fn>
  int64_t SumOverTools(Fn&& value);

  TDisplayMode FDisplayMode = TDisplayMode::dmOptions;
  TLogUsageType fLogUsage;
};

class TPcRemovalToolDriveItem : public TtalvoExtendedItem {
 public:
  using TtalvoExtendedItem::TtalvoExtendedItem;
  std::string DriveLetter;   //!< the drive root, "C:\"
  int64_t SpaceToGain = -1;  //!< -1: unknown
  std::string GetTextData(int32_t column) override;
};

class TPcRemovalToolDrives : public TtalvoExtendedItems {
 public:
  //! One row per fixed drive, in letter order, each unknown (-1).
  TPcRemovalToolDrives();
  TPcRemovalToolDriveItem* Item(int32_t index) {
    return ItemAs<TPcRemovalToolDriveItem>(Items(index));
  }
  //! Adds bytes to the row of path's drive (an unknown value first becomes 0); a drive that is
  //! not listed gets nothing.
  void AppendSpaceToGain(std::string_view path, int64_t spaceOccupied);
  void SetAllUnknown();
  void SetAllZero();
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 74 : 22; }
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}
};

//! The tools a set lists, in order: the six browser tools (each only when its browser is there),
//! then the six others. Tests pass lists of their own.
std::vector<TRemovalToolClass> DefaultRemovalToolClasses();

class TPcCleanupToolOptions {
 public:
  TPcCleanupToolOptions(
      std::string optionsKey, TLogUsageType logUsage,
      const std::vector<TRemovalToolClass>& classes = DefaultRemovalToolClasses());
  TPcCleanupToolOptions(const TPcCleanupToolOptions&) = delete;
  TPcCleanupToolOptions& operator=(const TPcCleanupToolOptions&) = delete;

  //! The set's key with a trailing backslash.
  const std::string& OptionsKey() const { return FOptionsKey; }
  void SetOptionsKey(std::string key);
  TPcRemovalTools& RemovalTools() { return *FRemovalTools; }
  bool SaveUndoInformation = false;
  TtalvoChangeMethod ChangeMethod() const {
    return SaveUndoInformation ? TtalvoChangeMethod::rmSaveUndoInformation
                               : TtalvoChangeMethod::rmDelete;
  }

  //! The registry layout below OptionsKey (HKEY_CURRENT_USER, 32-bit view).
  void Load();
  void Save();
  //! SaveUndoInformation again, true when the value is missing or not a DWORD.
  void Refresh();

 private:
  std::string FOptionsKey;
  std::unique_ptr<TPcRemovalTools> FRemovalTools;
};

//! Credits and quotients of the tool node "PcCleanupTool" (HKEY_CURRENT_USER).
class TPcCleanupToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TPcCleanupToolStates() : TtalvoToolStatesXMLRanges("PcCleanupTool") {}
};

//! Statistics "PcCleanupData": one record per tool (its name and item count) and the bytes found.
class TPcCleanupToolDBStatistics : public TToolDBStatisticsCollection {
 public:
  TPcCleanupToolDBStatistics();
  int64_t GetTotalSpaceOccupied() const { return fTotalSpaceOccupied; }
  void SetTotalSpaceOccupied(int64_t value);
  //! The stored text is kept, not parsed back.
  void LoadFromCustomData() override {}
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

 private:
  int64_t fTotalSpaceOccupied = 0;
};

class TPcCleanupTool : public TtalvoToolObject, public IPcCleanupTool {
 public:
  TPcCleanupTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
                 const std::vector<TRemovalToolClass>& classes = DefaultRemovalToolClasses());
  ~TPcCleanupTool() override;

  std::string ClassName() const override { return "TPcCleanupTool"; }
  std::string GetRunningFlagName() override { return ClassName() + ".Running"; }

  // ---- Modes and sets ----
  bool InTestMode = false;
  bool InAnalyzeMode = false;
  bool InConfirmationMode = false;
  TRepairMode GetCleanupMode() override { return FCleanupMode; }
  void SetCleanupMode(TRepairMode value) override { FCleanupMode = value; }
  void SetInAnalyzeMode(bool value) override { InAnalyzeMode = value; }
  TPcCleanupToolOptions& QuickOptions() { return *FQuickOptions; }
  TPcCleanupToolOptions& ComprehensiveOptions() { return *FComprehensiveOptions; }
  //! The quick set for rmQuick, the deep one for rmComprehensive, else nullptr.
  TPcCleanupToolOptions* CurrentOptions();
  TPcRemovalToolDrives& Drives() { return *FDrives; }
  const std::string& OptionsKey() const { return FOptionsKey; }
  void SetOptionsKey(const std::string& value);
  TPcRemovalToolItem* CurrentRemovalTool() const { return FCurrentRemovalTool; }
  std::string CurrentToolName() const;
  TDisplayMode GetDisplayMode();
  void SetDisplayMode(TDisplayMode mode);
  int64_t RunningClutterRemoved = 0;
  int32_t RunningFilesRemoved = 0;
  //! What the last analysis run found (bytes and files), over the tools that took part.
  int64_t AnalysisSpaceOccupied() const { return FAnalysisSpaceOccupied; }
  int64_t AnalysisFilesFound() const { return FAnalysisFilesFound; }
  const std::string& RepairResultsDescription() const { return FRepairResultsDecription; }
  void SetRepairResultsDescription(std::string value) {
    FRepairResultsDecription = std::move(value);
  }
  bool RestartRequired();
  std::string ETA();

  // ---- Runs ----
  void StartQuickCleanup() override;
  void StartDeepCleanup() override;
  //! One run over the checked tools of the current set.
  void StartCleanup();
  void StopCleanup() override;
  bool IsCancelled() override { return FIsCancelled; }
  //! True stops the running tool and every one after it; false only clears the flag.
  void SetIsCancelled(bool value);
  //! Analyses the checked tools one by one without removing.
  void Analyze();
  void Reset();
  void ResetDetails();
  bool GetRepairDetails(const std::string& toolName, std::vector<std::string>* strings,
                        bool clearStrings);

  // ---- Settings ----
  void SetOptionsDefaults() override;
  void LoadSettings() override;
  void SaveSettings();
  int32_t GetDuration(bool analize, bool confirm);
  using TtalvoToolObject::GetDuration;

  // ---- Results and statistics ----
  void LoadStatistics() override;
  void LoadResults(TOperationMode operationMode) override { LoadResults(operationMode, nullptr); }
  void LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress);
  void SaveResults() override { SaveResults(nullptr); }
  void SaveResults(IDBEnumeratorProgress* progress);
  void ClearResults(TOperationMode operationMode);
  //! The tools' counts into the statistics (their results saved first when asked); the total
  //! number of items.
  int32_t UpdateStatisticsData(bool saveResults, IDBEnumeratorProgress* progress);
  void UpdateStatisticsData() override { UpdateStatisticsData(false, nullptr); }
  void SaveStatisticsData();
  void RecalcAndSaveStatisticsData();
  TPcCleanupToolDBStatistics& DBStatistics() { return *FStats; }
  TPcCleanupToolStates& StateDefs() { return *FStateDefs; }
  int64_t StatisticsTotalSpaceOccupied() override { return FStats->GetTotalSpaceOccupied(); }
  bool StatisticsAvailable() override { return FStats->GetAvailable(); }
  bool StatisticsValidAnalysis() override { return FStats->GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return FStats->GetCount(); }

  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) override;
  void SetLastDeepAnalysis(TDateTime value);
  void SetLastQuickRepair(TDateTime value) override;
  void SetLastDeepRepair(TDateTime value);
  void SetLastAnalysisOperationMode(TOperationMode value);
  void SetLastRepairOperationMode(TOperationMode value) override;

  // ---- Credits and quotients ----
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Also writes AutoRepairCredit with the same date.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override {
    return FStateDefs->AutoRepairCreditDefaultDelta;
  }
  //! 0 while the credit lies ahead; else the days since it in the shared date ranges plus, with
  //! statistics, the megabytes found (TotalSpaceOccupied) in the tool's own ranges.
  int32_t HealthQuotient() override;
  int32_t SecurityQuotient() override { return 0; }

  // ---- The scan's face ----
  int32_t GroupCount() override;
  IRemovalTool* GetToolByGroupIndex(int32_t index) override;
  bool GetGroupChecked(int32_t index) override;
  void SetGroupChecked(int32_t index, bool checked) override;
  void SetOperationMode(TOperationMode value) override {
    TtalvoToolObject::SetOperationMode(value);
  }
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void BeginSlaveLogEx(IProvideToolInfo* info) override { TtalvoToolObject::BeginSlaveLogEx(info); }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }

 private:
  void WireEvents(TPcCleanupToolOptions& set);
  //! The overall position of the current tool at position / max of its own run.
  int32_t OverallPosition(int32_t position, int32_t max, bool work) const;
  void WorkProgress(int32_t position, int32_t max);
  void Preparation();
  void RecomputeDrives();
  void PrepareTool(TPcRemovalToolItem& row, TPcCleanupToolOptions& set);
  //! The deep set's option "Perform deep scan for temporary files" (missing counts as on).
  bool DeepScanForTemporaryFiles(TPcCleanupToolOptions& set);
  void ForEachTool(const std::function<void(TRemovalToolBaseClass&, TPcRemovalToolItem&)>& fn);
  void LogRemovals(TPcRemovalTools& list);
  std::string CreditKey() const;

  std::string FOptionsKey;
  bool FIsCancelled = false;
  TRepairMode FCleanupMode = TRepairMode::rmQuick;
  std::unique_ptr<TPcRemovalToolDrives> FDrives;
  std::unique_ptr<TPcCleanupToolOptions> FQuickOptions;
  std::unique_ptr<TPcCleanupToolOptions> FComprehensiveOptions;
  int32_t FCurrentItem = 0;
  int32_t FTotalItems = 0;
  TPcRemovalToolItem* FCurrentRemovalTool = nullptr;
  int32_t FCurrentRemovalToolIndex = -1;
  std::unique_ptr<TPcCleanupToolDBStatistics> FStats;
  std::unique_ptr<TPcCleanupToolStates> FStateDefs;
  std::string FRepairResultsDecription;
  int64_t FAnalysisSpaceOccupied = 0;
  int64_t FAnalysisFilesFound = 0;
  //! The scan's view of each tool, made on first request.
  std::map<const TRemovalToolBaseClass*, std::unique_ptr<IRemovalTool>> FFaces;
};

class TPcCleanupToolNoLock final : public TPcCleanupTool {
 public:
  using TPcCleanupTool::TPcCleanupTool;
  std::string ClassName() const override { return "TPcCleanupToolNoLock"; }
  bool BypassCheckStrategy() override { return true; }
};

}  // namespace nimbrel
