// The security optimizer: the tool of the security-holes check. It registers the security
// tests in a fixed order, runs them in a quick or a comprehensive pass (optionally repairing
// each test's findings right after it), repairs findings afterwards (all, the checked or the
// selected ones, one, a group, a test), keeps the session and permanent ignore lists, two
// option sets, the last scan date, the repair credits, its statistics and the security
// quotient, and reports progress through its events.
//
// Registry (HKEY_CURRENT_USER, below kSecurityOptimizerKey): "Options" and "Manual Options"
// (AutoRepair, SaveUndo and each test's Include in a subkey of its own), "Tests" (Include read
// at registration), "Ignore" and "IgnoreSession" (talvoSecurityOptimizerCollections.h),
// "LastScanDate", "AutoRepairCredit" and "ManualRepairCredit" (8-byte date-times).
//
// One thread at a time uses the tool (in the program: the main thread); the repair loops run
// that thread's pending messages before each group or item, so a Cancel button served by the
// same thread can stop them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/security/talvoSecurityOptimizerCollections.h"
#include "tools/security/talvoSecurityOptimizerToolIntf.h"

namespace nimbrel {

class TtalvoSecurityOptimizerTool;

//! One option set, kept under an HKCU key.
class TtalvoSecurityOptimizerToolOptions {
 public:
  TtalvoSecurityOptimizerToolOptions(std::string optionsKey, TOperationMode operationMode)
      : fOptionsKey(std::move(optionsKey)), fOperationMode(operationMode) {}

  //! Opens (creating) the key: AutoRepair from "AutoRepair" (default: true for the set of
  //! tomDeep), SaveUndo from "SaveUndo" (default true); nothing changes when the key does not
  //! open.
  void Load();
  //! SaveUndo only, the same way.
  void Refresh();
  //! Both as REG_DWORD Booleans.
  void Save();

  const std::string& OptionsKey() const { return fOptionsKey; }
  TOperationMode OperationMode() const { return fOperationMode; }

  bool AutoRepair = false;
  bool SaveUndo = true;

 private:
  std::string fOptionsKey;
  TOperationMode fOperationMode;
};

//! The statistics record: the base record plus the repairable problems and the overall threat
//! level, whose sum of levels the security quotient is looked up with.
class TSecurityOptimizerToolDBStatistics : public TToolDBStatistics {
 public:
  //! The record is never read back from its text (no store holds one).
  void LoadFromCustomData() override {}
  //! Under a root named "Statistics": "RepairableProblemCount" and "OverallThreatLevel".
  void SaveToXMLNode(pugi::xml_node root) override;
  void LoadFromXMLNode(pugi::xml_node root) override;
  //! Also "RepairableProblemCount" and "OverallThreatLevel" (any case).
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;
  //! RepairableProblemCount.
  int32_t GetCount() override { return FRepairableProblemCount; }

  int32_t GetRepairableProblemCount() const { return FRepairableProblemCount; }
  void SetRepairableProblemCount(int32_t value);
  int32_t GetOverallThreatLevel() const { return FOverallThreatLevel; }
  void SetOverallThreatLevel(int32_t value);

 private:
  int32_t FRepairableProblemCount = 0;
  int32_t FOverallThreatLevel = 0;
};

//! Credits and quotient ranges of the tool: node "SecurityOptimizerTool", credits in HKCU.
class TSecurityOptimizerToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TSecurityOptimizerToolStates() : TtalvoToolStatesXMLRanges("SecurityOptimizerTool") {}
};

//! What a repair from a list repairs.
enum class TSecOptRepairType : uint8_t { rtGroup, rtTest, rtProblem, rtMixed };
struct TSecOptRepairRequest {
  TSecOptRepairType RepairType = TSecOptRepairType::rtMixed;
  TSelectionMode SelectionMode = TSelectionMode::rmAll;
  TtalvoSecurityProblemItem* ProblemToRepair = nullptr;
  TtalvoSecurityHoleTest* TestToRepair = nullptr;
  int32_t GroupToRepair = -1;
};
//! Runs a repair from a list in the repair progress window: the window points the tool's repair
//! events at itself, shows itself modally and runs RunRepairRequest from there.
using TSecOptRepairWindowHook =
    std::function<void(TtalvoSecurityOptimizerTool& tool, const TSecOptRepairRequest& request)>;

class TtalvoSecurityOptimizerTool final : public TtalvoToolObject,
                                          public ISecurityOptimizerTool,
                                          public IDBOnItemAddEvents,
                                          public ILogSecurityOptInfo {
 public:
  //! The scan passes (tlutHomepage, true, 100, 500).
  TtalvoSecurityOptimizerTool(TLogUsageType logUsage, bool asSlaveTool, int32_t sleepMin,
                              int32_t sleepMax);
  ~TtalvoSecurityOptimizerTool() override;

  std::string ClassName() const override { return "TtalvoSecurityOptimizerTool"; }

  //! The random pauses of every security optimizer (on by default; tests and benchmarks switch
  //! them off).
  static void SetPausesEnabled(bool enabled);
  //! The repair progress window; without one (the default) the window's repairs run directly.
  static void SetRepairWindowHook(TSecOptRepairWindowHook hook);

  // ---- Lists and settings ------------------------------------------------------------------
  const std::string& OptionsKey() const { return FOptionsKey; }
  TtalvoSecurityTestItems& TestItems() { return *FTestItems; }
  TtalvoSecurityProblemItems& ProblemItems() { return *FProblemItems; }
  TtalvoSecurityProblemItems& IgnoredProblemItems() { return *FIgnoredProblemItems; }
  TtalvoSecurityTestStatusItems& TestStatusItems() { return *FTestStatusItems; }
  TSecurityOptimizerToolDBStatistics& DBStatistics() { return *FDBStatistics; }
  TSecurityOptimizerToolStates& StateDefs() { return *FStateDefs; }
  const std::string& ToolName() const { return FToolName; }
  TtalvoChangeMethod ChangeMethod() const { return FChangeMethod; }
  //! Also hands the method to every test.
  void SetChangeMethod(TtalvoChangeMethod value);
  TSecurityProblemSortMode ProblemSortMethod() const { return FProblemItems->SortBy(); }
  void SetProblemSortMethod(TSecurityProblemSortMode value) { FProblemItems->SetSortBy(value); }

  TtalvoSecurityOptimizerToolOptions& AutomaticOptions() { return *FAutomaticOptions; }
  TtalvoSecurityOptimizerToolOptions& ManualOptions() { return *FManualOptions; }
  //! The automatic set in modes tomQuick and tomDeep, the manual set otherwise; a change of set
  //! reloads the test settings.
  TtalvoSecurityOptimizerToolOptions& CurrentOptions();
  //! Stores the mode and asks for CurrentOptions.
  void SetOperationMode(TOperationMode value) override;

  void LoadOptions();
  //! Only when AllowSaveOptions, the log usage is tlutManual and a set is in force: saves it
  //! and, outside tomQuick, the test settings under its key.
  void SaveOptions();
  //! Every test's Include (QuickTest in tomQuick, else its settings under the current set's
  //! key), then every row's check := Include.
  void LoadTestSettings();
  void SaveTestSettings(const std::string& key);
  void IncludeDefaultTests();
  void IncludeQuickTests();
  void IncludeCheckedTests();
  //! "LastScanDate"; 0 when absent.
  static TDateTime GetLastScanDate();

  // ---- Passes --------------------------------------------------------------------------------
  void StartComprehensiveOptimization(bool autoRepair) override;
  void StartQuickOptimization(bool autoRepair) override;
  //! One pass. A cancelled pass raises EAbort after OnTestingEnd; a test that raises ends as
  //! tsCanceled with what it found, its error goes to Common.log and the pass goes on.
  void PerformTests(TOperationMode opMode, bool overrideRepair, bool autoRepair);
  void PrepareTests();
  //! Cancels the running pass or repair and stops every test.
  void StopTests() override;
  bool IsCancelled() override { return FCancelled.load(); }
  bool CancelRequested() { return IsCancelled(); }
  int32_t GetDuration(bool /*analizeMode*/, bool /*confirmMode*/, bool /*saveUndo*/,
                      bool /*deepMode*/) override {
    return 5;
  }

  // ---- Counts ----------------------------------------------------------------------------------
  void GetProblemCounts(int32_t& problemCount, int32_t& suggestionCount, int32_t& repairedCount);
  int32_t GetRepairedItemCount();
  int32_t GetIgnoredItemCount();
  int32_t GetHiddenIgnoredItemCount();
  //! The sum, over the tests, of the level of each test's first open finding.
  int32_t GetOverallThreatLevel();
  //! The number of findings (the activity log's question).
  int32_t GetSecurityProblemCount() override { return FProblemItems->Count(); }
  int32_t CountRepairableProblems(TSelectionMode mode);
  int32_t CountRepairableProblemsOfTest(const TtalvoSecurityHoleTest* test, TSelectionMode mode);
  int32_t CountRepairableProblemsOfGroup(int32_t groupId, TSelectionMode mode);

  // ---- Results and statistics ------------------------------------------------------------------
  void SaveResults(IDBEnumeratorProgress* progress = nullptr);
  void LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress = nullptr);
  void ClearResults(TOperationMode operationMode);
  void LoadStatistics();
  void UpdateStatisticsData() override;
  void SaveStatisticsData();
  //! The stored-row factory: a finding of the stored ItemClass (a plain one for an unknown
  //! class), attached to the registered test whose class the stored TestClass names (none when
  //! no registered test has that class), made the current record.
  void DBOnItemAddToCollection(IDBEnumerator* collection, IDBRowValuesEnumerator* row,
                               bool& itemAdded) override;

  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) override {
    FDBStatistics->SetLastQuickAnalysis(value);
  }
  void SetLastDeepAnalysis(TDateTime value) { FDBStatistics->SetLastDeepAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { FDBStatistics->SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) override { FDBStatistics->SetLastDeepRepair(value); }
  void SetLastAnalysisOperationMode(TOperationMode value) {
    FDBStatistics->SetLastAnalysisOperationMode(value);
  }
  void SetLastRepairOperationMode(TOperationMode value) override {
    FDBStatistics->SetLastRepairOperationMode(value);
  }
  bool StatisticsAvailable() override { return FDBStatistics->GetAvailable(); }
  bool StatisticsValidAnalysis() override { return FDBStatistics->GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return FDBStatistics->GetCount(); }

  // ---- Credits and quotients
  // ---------------------------------------------------------------------
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Also writes AutoRepairCredit with the same date.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override {
    return FStateDefs->AutoRepairCreditDefaultDelta;
  }
  int32_t HealthQuotient() override { return 0; }
  //! 0 while the actual credit lies ahead; else the days since it in the last-optimization
  //! ranges plus, with statistics, the overall threat level in the tool's own ranges.
  int32_t SecurityQuotient() override;

  // ---- Repairs
  // -------------------------------------------------------------------------------------
  void RepairAdvanced(TSelectionMode selectionMode) override;
  void RepairAdvanced(TtalvoSecurityProblemItem* problemItem);
  void RepairAdvanced(int32_t groupId);
  void RepairAdvanced(TtalvoSecurityHoleTest* testObject);
  //! The repair of a request, as the repair window runs it.
  void RunRepairRequest(const TSecOptRepairRequest& request);
  void RepairChecked() { RepairAdvanced(TSelectionMode::rmChecked); }
  // The repairs from a list, through the repair window where the program has one.
  void RepairSelected();
  //! Nothing for nullptr or a repaired finding.
  void RepairProblem(TtalvoSecurityProblemItem* problemItem);
  void RepairGroup(int32_t groupId);
  //! Nothing for nullptr.
  void RepairTest(TtalvoSecurityHoleTest* testObject);
  //! Every repairable finding, test by test.
  void RepairAuto();
  bool CanRepairChecked() { return CountRepairableProblems(TSelectionMode::rmChecked) > 0; }
  bool CanRepairSelected() { return CountRepairableProblems(TSelectionMode::rmSelected) > 0; }

  // ---- Ignore lists
  // --------------------------------------------------------------------------------
  void IgnoreSelected() { IgnoreItems(TSelectionMode::rmSelected, false); }
  void IgnoreChecked() { IgnoreItems(TSelectionMode::rmChecked, false); }
  void IgnoreAll() { IgnoreItems(TSelectionMode::rmAll, false); }
  void IgnoreSelectedPermanently() { IgnoreItems(TSelectionMode::rmSelected, true); }
  void IgnoreCheckedPermanently() { IgnoreItems(TSelectionMode::rmChecked, true); }
  void IgnoreAllPermanently() { IgnoreItems(TSelectionMode::rmAll, true); }
  bool CanIngoreSelected();
  bool CanPermIgnoreSelected();
  //! Empties both lists (keys and flags) and the hidden ignored findings.
  void ClearIgnoreList();
  //! The true Boolean values below "Ignore" and "IgnoreSession" (subkeys included).
  void GetIgnoreListCount(int32_t& permCount, int32_t& sessionCount);
  void GetIgnoreListCountStr(std::string& permCountStr, std::string& sessionCountStr);
  bool GetIgnoreListIsEmpty();
  bool IgnoringAV();
  bool IgnoringFW();
  void IgnoreAV(bool value);
  void IgnoreFW(bool value);

  // ---- Detail texts
  // --------------------------------------------------------------------------------
  //! One line of markup per test (the zone tests aside), for a confirmation or a report.
  void GetConfirmationDetails(std::vector<std::string>* strings, bool clearStrings);
  void GetRepairDetails(std::vector<std::string>* strings, bool clearStrings);

  // ---- The face
  // ------------------------------------------------------------------------------------
  std::vector<TSecurityTestEntry> TestEntries() override;
  std::vector<TSecurityProblemEntry> ProblemEntries() override;
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo) override {
    TtalvoToolObject::BeginSlaveLogEx(slaveToolInfo);
  }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }

  // ---- State
  // -----------------------------------------------------------------------------------------
  bool IsInTestMode = false;
  bool SkipSleepRandom = false;
  bool AllowSaveOptions = true;
  std::string RepairResultsDescription;
  bool RequiresRestart = false;
  int32_t RunningRepairedCount = 0;
  int32_t RunningWhitelistedCount = 0;
  int32_t RepairableCount = 0;
  int32_t RepairedCount = 0;
  int32_t RepairAttemptCount = 0;
  int32_t RepairGroupAttemptCount = 0;
  int32_t RepairTestAttemptCount = 0;
  std::string RepairGroupName;
  int32_t PosCur = 0;
  int32_t PosMax = 0;
  int32_t PosOverallCur = 0;
  int32_t PosOverallMax = 0;

  // ---- Events (OnTesting* and the face's OnAuto* are ISecurityOptimizerTool's) ------------------
  TOnSecOptTestBeginEvent OnTestBegin;
  TOnSecOptTestProgressEvent OnTestProgress;
  TOnSecOptTestEndEvent OnTestEnd;
  TOnSecOptTestScrollEvent OnTestScroll;
  TtalvoOnProgressEvent OnSchedWorkProgress;
  TOnSecOptRepairBeginEvent OnRepairBegin;
  TOnSecOptRepairEndEvent OnRepairEnd;
  TOnSecOptProblemRepairBeginEvent OnProblemRepairBegin;
  TOnSecOptProblemRepairProgressEvent OnProblemRepairProgress;
  TOnSecOptProblemRepairEndEvent OnProblemRepairEnd;
  TOnSecOptProblemRepairBeginEvent OnAutoProblemRepairBegin;
  TOnSecOptProblemRepairEndEvent OnAutoProblemRepairEnd;
  std::function<void(void* sender)> RequiresRestartNotify;

 private:
  void RegisterTests();
  //! The random pause after an event (none with SkipSleepRandom or the pauses off).
  void SleepRandom();
  bool Repairable(TtalvoSecurityProblemItem& item, TSelectionMode mode);
  void ResetRepairCounters();
  void ClearRepairEvents();
  //! The repair events from the OnAuto ones (each only when it is set, with copyAll all five).
  void CopyAutoEvents(bool copyAll);
  void UpdateChangeMethod();
  //! Runs one test; a test that raises ends as tsCanceled and is logged.
  void RunTest(TtalvoSecurityHoleTest& test);
  void RepairProblemsOfGroup(int32_t groupId, TSelectionMode mode);
  //! The counters, the positions (a step of 100 per finding) and the change method of a repair.
  void StartRepairRun(int32_t repairable);
  //! The repair begin, the work and the repair end (also when the work raises).
  void BetweenRepairBeginAndEnd(const std::function<void()>& work);
  //! Tries up to limit open findings of the test in list order, counting them in attempts;
  //! with pumping the thread's messages run before each and a cancel stops the walk.
  void TryItemsOfTest(const TtalvoSecurityHoleTest& test, int32_t limit, bool pumping,
                      int32_t& attempts);
  //! Repairs one finding (or marks it in test mode), commits its registry changes (CommitItem)
  //! and moves the positions by the repair step.
  void TryItem(TtalvoSecurityProblemItem& item);
  //! After a repair of a test that changes the registry: commits the registry. A failed commit
  //! is kept in FCommitError and turns a repaired finding into rsFailedToRepair.
  void CommitItem(TtalvoSecurityProblemItem& item);
  //! Lets every test make the changes it gathered (CommitRepairs); the findings that failed
  //! there leave the repaired counts.
  void CommitGatheredRepairs();
  void RepairWithWindow(const TSecOptRepairRequest& request);
  void IgnoreItems(TSelectionMode mode, bool permanently);
  std::string BuildRepairResultsDescription();
  void Details(std::vector<std::string>* strings, bool clearStrings, bool repair);

  // Forwarders of the tests' events.
  void DoTestBegin(void* sender, TtalvoSecurityHoleTest* test);
  void DoTestProgress(void* sender, TtalvoSecurityHoleTest* test, int32_t curPos, int32_t maxPos,
                      const std::string& msg);
  void DoTestEnd(void* sender, TtalvoSecurityHoleTest* test);
  void DoProblemRepairBegin(void* sender, TtalvoSecurityProblemItem* problem);
  void DoProblemRepairProgress(void* sender, TtalvoSecurityProblemItem* problem, int32_t curPos,
                               int32_t maxPos, const std::string& msg);
  void DoProblemRepairEnd(void* sender, TtalvoSecurityProblemItem* problem);
  void DoRepairBegin();
  void DoRepairEnd();

  std::string FOptionsKey;
  std::string FToolName = "Security Optimizer";
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  std::unique_ptr<TtalvoSecurityOptimizerToolOptions> FAutomaticOptions;
  std::unique_ptr<TtalvoSecurityOptimizerToolOptions> FManualOptions;
  TtalvoSecurityOptimizerToolOptions* FCurrentOptions = nullptr;
  // Freed in reverse: the status rows before the tests they watch, the tests before the lists.
  std::unique_ptr<TtalvoSecurityProblemItems> FProblemItems;
  std::unique_ptr<TtalvoSecurityProblemItems> FIgnoredProblemItems;
  std::unique_ptr<TtalvoSecurityTestItems> FTestItems;
  std::unique_ptr<TtalvoSecurityTestStatusItems> FTestStatusItems;
  std::unique_ptr<TSecurityOptimizerToolDBStatistics> FDBStatistics;
  std::unique_ptr<TSecurityOptimizerToolStates> FStateDefs;
  TBasicAction FRepairLinkAction;
  std::atomic<bool> FCancelled{false};
  //! The first failed registry commit of the running repair (0: none).
  long FCommitError = 0;
  int32_t FSleepMin = 0;
  int32_t FSleepMax = 0;
  uint32_t FRandomState = 0;
  int32_t FCurrentBase = 0;
  int32_t FOverallBase = 0;
  int32_t FRepairStep = 0;
  double FLastTestProgressTick = 0;
  double FLastRepairProgressTick = 0;
};

}  // namespace nimbrel
