// The registry cleaner as one object: it owns the eleven registry tests, runs the checked ones
// one after another into the program-wide problem list, repairs problems, searches replacement
// files for problems that name missing files, keeps one report row per test, the settings, the
// user exclusions and the built-in white list, statistics, repair credits and the health
// quotient. Everything runs on the main thread; the tests pump the main loop, which is how a
// cancel request (StopScan) reaches a running scan.
//
// Settings live under HKEY_CURRENT_USER in the tool key: "ExcludeOnRepairFail", "ExpertMode",
// the user exclusions below "Exclusions", and the two option sets "Manual Options" and
// "Automatic Options" (see docs/registry-cleaner.md). An exclusion the tool adds (a failed repair
// with ExcludeOnRepairFail, ExcludeSelectedValues) is written to the tool key at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/registry/talvoInvalidRegistryItems.h"
#include "tools/registry/talvoRegistryEnumeration.h"
#include "tools/registry/talvoRegistryFileTool.h"
#include "tools/registry/talvoRegistryReportItems.h"
#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

//! The tool key of the registry cleaner's own settings, below HKEY_CURRENT_USER.
inline constexpr const char* kRegistryCleanerToolKey =
    "\\software\\talvo\\Corvane\\Duvizaru Daduvevov";
//! The named flag of a running scan.
inline constexpr std::string_view kRegistryScanCancelFlag = "TtalvoRegistryCleanerTool.Scan";

// ---- Option sets -------------------------------------------------------------------------------

class TtalvoRegistryCleanerOptions {
 public:
  //! Stores the key (below HKEY_CURRENT_USER); reads nothing.
  explicit TtalvoRegistryCleanerOptions(std::string optionsKey);
  virtual ~TtalvoRegistryCleanerOptions() = default;
  TtalvoRegistryCleanerOptions(const TtalvoRegistryCleanerOptions&) = delete;
  TtalvoRegistryCleanerOptions& operator=(const TtalvoRegistryCleanerOptions&) = delete;

  //! Version 0, the three flags true.
  virtual void Clear();
  //! Reads the set (creating its key) and, with tests, their check marks: a test is checked
  //! when its key "Test\<name>" is missing, else by its "Checked" value.
  virtual void Load(TtalvoRegistryCleanerTests* tests, bool isDisplayCall);
  //! Writes the set and, with tests, the check marks (the "Test" key written anew).
  virtual void Save(TtalvoRegistryCleanerTests* tests);
  //! Reads "Save Undo information" alone.
  void Refresh();

  const std::string& OptionsKey() const { return FOptionsKey; }
  int32_t Version = 0;
  bool AutomaticallyRepair = true;
  bool SearchForRepairOptions = true;
  bool SaveUndoInformation = true;

 private:
  std::string FOptionsKey;
};

// ---- Bookkeeping classes -----------------------------------------------------------------------

//! The credits-and-quotients ranges of the node "RegistryCleanerTool".
class TtalvoRegCleanerToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TtalvoRegCleanerToolStates() : TtalvoToolStatesXMLRanges("RegistryCleanerTool") {}
};

//! The statistics record "RegCleanerData": the base record plus ItemsCount, the number of
//! problems, kept as the element ItemsCount. Loading from the stored text changes nothing.
class TtalvoRegCleanerToolDBStatistics : public TToolDBStatisticsCollection {
 public:
  TtalvoRegCleanerToolDBStatistics();

  int32_t ItemsCount() const { return fItemsCount; }
  void SetItemsCount(int32_t value);
  int32_t GetCount() override { return fItemsCount; }
  void LoadFromCustomData() override {}
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

 private:
  int32_t fItemsCount = 0;
};

// ---- The tool ----------------------------------------------------------------------------------

class TtalvoRegistryCleanerTool : public TtalvoToolObject, public IToolInterface {
 public:
  using TNotify = std::function<void(void* sender)>;
  using TOnRegistryCleanerProgressEvent =
      std::function<void(void* sender, int32_t position, int32_t max, const std::string& msg)>;
  using TOnRegistryRepairProgressEvent =
      std::function<void(void* sender, int32_t position, int32_t max,
                         TtalvoInvalidRegistryItem* invalidItem, bool& canceled)>;
  using TOnRegistryRepairDoneEvent =
      std::function<void(void* sender, int32_t itemsRepaired, int32_t itemsFailed)>;
  using TOnTargetFoundEvent =
      std::function<void(void* sender, TtalvoInvalidRegistryItem* item, TtalvoFileDetails* target)>;

  //! The checkup item passes the tool key, its log usage, asSlaveTool true and no progress
  //! interface.
  TtalvoRegistryCleanerTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
                            std::shared_ptr<IToolProgress> toolProgress);
  ~TtalvoRegistryCleanerTool() override;

  std::string ClassName() const override { return "TtalvoRegistryCleanerTool"; }

  // IToolInterface.
  std::string GetToolGUID() override { return "0933DABE-ED9C-4A01-9125-45FAF6C35526"; }
  std::string GetToolClassName() override { return ClassName(); }
  std::string GetToolName() override { return "Registry Cleaner"; }
  //! ILogRegistryOptimizerInfo: the number of problems.
  int32_t GetInvalidItemsCount() { return InvalidRegistryItems().Count(); }

  //! Empties the problem list and the repaired problems, then reloads the settings.
  void Reset();

  // ---- Scan ------------------------------------------------------------------------------
  //! Runs the checked tests; never repairs (the argument has no effect).
  void StartScan(bool autoRepair);
  void StartQuickOptimization(bool enforceAutoRepair);
  void StartCompleteOptimization(bool enforceAutoRepair);
  void StartCustomOptimization(bool enforceAutoRepair);
  //! Stops the target search and sets the cancel flag (which stops every test).
  void StopScan();
  //! Looks on the fixed drives for files named like the ones the problems miss.
  void SearchForNewTargets();
  void UpdateStatuses();

  // ---- Repair -----------------------------------------------------------------------------
  //! Repairs, from the last problem to the first, those the mode takes (rmGroup: the problems
  //! of group groupId). Every processed problem leaves the problem list for RepairedItems.
  void Repair(TSelectionMode selectionMode, int32_t groupId, int32_t groupCount);
  void RepairAll() { Repair(TSelectionMode::rmAll, -1, 0); }
  void RepairChecked() { Repair(TSelectionMode::rmChecked, -1, 0); }
  void RepairSelected() { Repair(TSelectionMode::rmSelected, -1, 0); }
  //! Turns the selected problems into user exclusions (written at once); their number.
  int32_t ExcludeSelectedValues();
  //! Turns the problems that failed in the last repair into user exclusions.
  void ExcludeFailedItemsInLastRepairSession();

  // ---- Settings ---------------------------------------------------------------------------
  void LoadSettings();
  void SaveSettings();
  void RefreshSettings();

  // ---- Results, statistics, credits ---------------------------------------------------------
  void SaveResults(IDBEnumeratorProgress* progress);
  void LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress);
  void ClearResults(TOperationMode operationMode);
  void LoadStatistics();
  void UpdateStatisticsData();
  void SaveStatisticsData();
  TtalvoRegCleanerToolDBStatistics& DBStatistics() { return *FStats; }
  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) { FStats->SetLastQuickAnalysis(value); }
  void SetLastDeepAnalysis(TDateTime value) { FStats->SetLastDeepAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) { FStats->SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) { FStats->SetLastDeepRepair(value); }
  void SetLastAnalysisOperationMode(TOperationMode v) { FStats->SetLastAnalysisOperationMode(v); }
  void SetLastRepairOperationMode(TOperationMode v) { FStats->SetLastRepairOperationMode(v); }
  TDateTime AutoRepairCredit();
  void SetAutoRepairCredit(TDateTime value);
  TDateTime ManualRepairCredit();
  //! Also moves the automatic credit to the same date.
  void SetManualRepairCredit(TDateTime value);
  TDateTime ActualRepairCredit();
  int32_t HealthQuotient();
  int32_t SecurityQuotient() { return 0; }
  //! The expected seconds of an analysis (and of the repair when the mode's options repair
  //! automatically).
  int32_t GetDuration(TOperationMode operationMode, bool analyze, bool repair);
  using TtalvoToolObject::GetDuration;
  std::string EstimatedDurationText();
  void GetConfirmationDetails(std::vector<std::string>* strings, bool clearStrings);
  void GetRepairDetails(std::vector<std::string>* strings, bool clearStrings);

  // ---- Counts and state --------------------------------------------------------------------
  int32_t GetProblemsCount(int32_t testIndex);
  int32_t GetRepairedCount(int32_t testIndex);
  int32_t GetFailedCount(int32_t testIndex);
  int32_t TotalProblemsRemaining() { return InvalidRegistryItems().Count(); }
  int32_t TotalRepairedCount();
  int32_t TotalFailedCount();
  int32_t SkippedInvalidItemCount();
  bool IsCancelled();
  void SetIsCancelled(bool value);
  TtalvoChangeMethod ChangeMethod();
  bool ChangeBegun() const { return FChangeBegun; }
  void SetChangeBegun(bool value);
  bool IsInExpertMode() const { return FIsInExpertMode; }
  void SetIsInExpertMode(bool value);

  TtalvoRegistryCleanerTests& Tests() { return *FTests; }
  TtalvoInvalidRegistryItems& InvalidItems() { return InvalidRegistryItems(); }
  TtalvoInvalidRegistryItems& RepairedItems() { return *FRepairedItems; }
  TtalvoRegistryReportItems& ReportStatus() { return *FReportStatus; }
  TExclusions& Exclusions() { return *FExclusions; }
  TtalvoRegistryCleanerOptions& ManualOptions() { return *FManualOptions; }
  TtalvoRegistryCleanerOptions& AutomaticOptions() { return *FAutomaticOptions; }
  TtalvoRegistryFileTool& FileTool() { return *FFileTool; }
  TtalvoRegCleanerToolStates& StateDefs() { return *FStateDefs; }
  const std::string& OptionsKey() const { return FOptionsKey; }
  const std::string& RepairResultsDescription() const { return FRepairResultsDescription; }
  int32_t RepairSessionID() const { return FRepairSessionID; }
  int32_t TestSessionID() const { return FTestSessionID; }
  int32_t RunningRepairedCount() const { return FRunningRepairedCount; }
  int32_t RunningWhitelistedCount() const { return FRunningWhitelistedCount; }
  int32_t CurrentTestIndex() const { return FCurrentTestIndex; }

  bool ExcludeOnRepairFail = false;
  bool AllowSaveOptions = true;
  bool SkipChangeToolLogging = false;

  TNotify OnWorkBegin, OnRepairBegin, OnWorkDone, OnSearchBegin, OnSearchDone;
  TOnRegistryCleanerProgressEvent OnWorkProgress;
  TOnRegistryNewTestEvent OnNewTest;
  TOnRegistryNewTestEvent OnTestDone;
  TOnRegistryTestProgressEvent OnTestProgress;
  TOnRegistryCleanerProgressEvent OnSearchProgress, OnSearchPathProgress;
  std::function<void(void* sender, int32_t searchPathIndex)> OnNewSearchPath;
  TOnTargetFoundEvent OnTargetFound;
  TOnRegistryRepairProgressEvent OnRepairProgress;
  TOnRegistryRepairDoneEvent OnRepairDone;

 protected:
  //! The same with the file tool of a tool kind (the no-lock tool's is the no-lock file tool).
  TtalvoRegistryCleanerTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
                            std::shared_ptr<IToolProgress> toolProgress,
                            std::unique_ptr<TtalvoRegistryFileTool> fileTool);

  virtual void DoWorkBegin();
  virtual void DoWorkProgress(int32_t position, int32_t max, const std::string& msg);
  virtual void DoNewTest(int32_t testIndex);
  virtual void DoInvalidItemFound(void* sender, TtalvoInvalidRegistryItem* invalidItem);
  virtual void DoTestDone(void* sender, int32_t testIndex);
  virtual void DoRepairBegin();
  virtual void DoRepairProgress(void* sender, int32_t position, int32_t max,
                                TtalvoInvalidRegistryItem* invalidItem, bool& canceled);
  virtual void DoRepairDone(int32_t itemsRepaired, int32_t itemsFailed);
  virtual void DoWorkDone();
  void DoTestProgress(void* sender, int32_t position, int32_t max, const std::string& msg,
                      bool& cancelled);

 private:
  //! The option set of the operation mode (automatic for quick and deep, manual for custom);
  //! nullptr otherwise.
  TtalvoRegistryCleanerOptions* OptionsOfMode(TOperationMode mode);
  //! Checks exactly the quick tests.
  void CheckQuickTestsOnly();
  //! Adds the user exclusion of a problem's path to the list and GlobalExclusions.
  void ExcludeProblem(const TtalvoInvalidRegistryItem& item);
  void RebuildRepairResultsDescription();
  //! The summary markup: the header with countColumn, then a line per test that was not tested,
  //! was cancelled or completed (completed gives that line's image and text).
  void AddDetails(
      std::vector<std::string>* strings, bool clearStrings, const char* countColumn,
      const std::function<std::pair<const char*, std::string>(const TtalvoRegistryReportItem&)>&
          completed);
  int32_t CountRepaired(int32_t testIndex, TRepairStatus status);
  void TargetFound(TFileSearchRec& rec);
  //! Appends the found file to the problem's targets (every field of the search record).
  void AddTarget(TtalvoInvalidRegistryItem& problem, const TFileSearchRec& rec);

  std::string FOptionsKey;
  std::unique_ptr<TtalvoRegistryCleanerTests> FTests;
  std::unique_ptr<TtalvoInvalidRegistryItems> FRepairedItems;
  std::unique_ptr<TtalvoRegCleanerToolDBStatistics> FStats;
  std::unique_ptr<TtalvoRegCleanerToolStates> FStateDefs;
  std::unique_ptr<TtalvoRegistryReportItems> FReportStatus;
  std::unique_ptr<TtalvoRegistryCleanerOptions> FManualOptions;
  std::unique_ptr<TtalvoRegistryCleanerOptions> FAutomaticOptions;
  std::unique_ptr<TExclusions> FExclusions;
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmNone;
  int32_t FCurrentTestIndex = -1;
  std::unique_ptr<TtalvoRegistryFileTool> FFileTool;
  std::shared_ptr<IToolProgress> FToolProgressIntf;
  int32_t FTestsToRunCount = 0;
  int32_t FRunningTestIndex = 0;
  bool FIsInExpertMode = false;
  int32_t FTestSessionID = 0;
  int32_t FRepairSessionID = 0;
  bool FChangeBegun = false;
  std::string FRepairResultsDescription;
  int32_t FRunningWhitelistedCount = 0;
  int32_t FRunningRepairedCount = 0;
  //! The problems the target search's masks stand for, by mask index (collection ids).
  std::vector<std::vector<int32_t>> FMaskProblems;  //!< by mask: the problems naming that file
};

class TtalvoRegistryCleanerToolNoLock : public TtalvoRegistryCleanerTool {
 public:
  TtalvoRegistryCleanerToolNoLock(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
                                  std::shared_ptr<IToolProgress> toolProgress);
  std::string ClassName() const override { return "TtalvoRegistryCleanerToolNoLock"; }
  bool BypassCheckStrategy() override { return true; }
};

//! Rebuilds GlobalExclusions from the built-in white list (resource RCDATA "RGWLIST").
void LoadRegistryWhiteList();
//! Parses a white-list document into GlobalExclusions (emptied first); a broken item is
//! skipped, a broken document leaves what was added before the failure.
void LoadRegistryWhiteListFrom(std::string_view xml);
//! Adds one exclusion to GlobalExclusions; a path below HKLM\SOFTWARE\Classes or
//! HKCU\Software\Classes is also added in its HKEY_CLASSES_ROOT form, which the tests walk.
void AddGlobalExclusion(std::string_view keyName, bool recursive, std::string_view valName,
                        bool partialMatch);

}  // namespace nimbrel
