// The drive checker: the tool of the drive-corruption check.
//
//   TSectorionDiskDriveItem, TSectorionDiskDrives   one row per fixed drive (identity, what the
//                                                   last check found, this run's state, status
//                                                   and the checker's output) and their list,
//                                                   which is also the stored table "Sectorion"
//                                                   and draws itself in the grid view
//                                                   (talvoSectorionTool_rows.cpp)
//   TSectorionToolOptions                           an option set below the tool's key of HKCU,
//                                                   with its rows
//   TSectorionTool                                  the runs over the checked rows through the
//                                                   drive-check engine, statistics, credits and
//                                                   the health quotient; reading the checker's
//                                                   output and the boot-time checks in
//                                                   BootExecute (talvoSectorionTool_results.cpp)
//
// Main thread only, except StopTest, which any thread may call.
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
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/scandisk/ScanDiskManager.h"
#include "tools/scandisk/talvoSectorionToolIntf.h"

namespace nimbrel {

class TSectorionTool;

// ---- Drive rows ------------------------------------------------------------------------------

//! The state image of a row in that state (-1: none).
int32_t DriveStateImageIndex(TDriveState state);

class TSectorionDiskDriveItem : public TtalvoExtendedItem {
 public:
  explicit TSectorionDiskDriveItem(TtalvoItemsFound* collection);

  //! From another row: the check state, the drive text (no volume read), the last test date and
  //! counts; from any other item the base's copy.
  void Assign(const TtalvoItemFound& source) override;

  const std::string& DriveLetter() const { return FDriveLetter; }
  //! Stores the root ("C:\") and reads the volume's label (kept when it cannot be read) and its
  //! size and free space (-1 when they cannot be read).
  void SetDriveLetter(std::string value);
  const std::string& VolumeLabel() const { return FVolumeLabel; }
  int64_t TotalSize() const { return FTotalSize; }
  int64_t FreeSpace() const { return FFreeSpace; }

  TDateTime LastTestDate = 0;
  int32_t LastTestProblemsFound = 0;
  int32_t LastTestProblemsFixed = 0;
  std::string TestDescription;
  TDriveState PreviousState = TDriveState::dsNone;
  std::string PreviousStatus;
  TDriveState State = TDriveState::dsNone;
  std::string Status;
  //! The boot-time check was scheduled by the tool itself with fixing on.
  bool WasInternalRepairSchedule = false;
  //! The state image remembered when scheduling changed the state.
  int32_t CurrImageIndex = -1;

  //! "1 problem found, 2 problems fixed"; "Never Tested" when both counts are 0.
  std::string LastTestResult() const;
  //! The checker's output and progress lines of this run.
  std::vector<std::string>& LogData() { return FLogData; }
  const std::vector<std::string>& LogData() const { return FLogData; }
  //! MD5 of the drive text and the label (ANSI), 32 lower-case hexadecimal characters.
  std::string Hash() const;
  const TItemRect& RepairRect() const { return FRepairRect; }
  const TItemRect& CancelRepairRect() const { return FCancelRepairRect; }

  // The row in the grid view: three columns, all drawn by the row.
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override;
  int32_t GetVerticalAlignment() override { return 12; }
  int32_t DefinedActionsCount() override { return 2; }
  //! Action 0 of column 2: the scheduling link (drawn for a row that needs a boot-time check);
  //! action 1: the cancelling link (a scheduled row). kNoActionRect otherwise.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  //! The row shows the scheduling link.
  bool OffersRepairLink() const;

 private:
  std::string FDriveLetter;
  std::string FVolumeLabel;
  int64_t FTotalSize = 0;
  int64_t FFreeSpace = 0;
  std::vector<std::string> FLogData;
  TItemRect FRepairRect = kNoActionRect;
  TItemRect FCancelRepairRect = kNoActionRect;
  int32_t FWordWrapAdjCol0 = 0;
  int32_t FWordWrapAdjCol1 = 0;
  int32_t FWordWrapAdjCol2 = 0;
};

class TSectorionDiskDrives : public TtalvoExtendedItems, public IDBEnumerator {
 public:
  TSectorionDiskDrives();

  TSectorionDiskDriveItem* Add() {
    return ItemAs<TSectorionDiskDriveItem>(TtalvoItemsFound::Add());
  }
  TSectorionDiskDriveItem* Insert(int32_t index) {
    return ItemAs<TSectorionDiskDriveItem>(TtalvoItemsFound::Insert(index));
  }
  TSectorionDiskDriveItem* Items(int32_t index) {
    return ItemAs<TSectorionDiskDriveItem>(TtalvoItemsFound::Items(index));
  }
  void SetItem(int32_t index, const TSectorionDiskDriveItem& value) { Items(index)->Assign(value); }
  void Clear() override { TtalvoItemsFound::Clear(); }

  //! The first row whose DriveLetter is drive exactly; -1 when none.
  int32_t IndexOf(std::string_view drive);
  //! That row, nullptr when none.
  TSectorionDiskDriveItem* ItemsByDriveLetter(std::string_view drive);
  //! Assigns value to that row; a drive not in the list raises the list's index error.
  void SetItemByDriveLetter(std::string_view drive, const TSectorionDiskDriveItem& value);
  //! This run's state and status become the previous ones; checked rows become dsPending
  //! ("Pending"), unchecked ones dsSkipped ("Skipped") unless a boot-time check is scheduled.
  void ResetStatus();
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  // The grid: three columns in per cent of the width, no check boxes, one selected row.
  int32_t GetColumnCount() override { return 3; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool voCheckSupport() override { return false; }
  bool voFullRowSelection() override { return true; }
  bool voMultiSelect() override { return false; }

  // IDBEnumerator: table "Sectorion", 11 fields, key field 10 ("ItemID").
  std::string GetTableName() override { return fTableName; }
  int32_t GetFieldCount() override { return 11; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 10; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return fCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || fEof; }
  bool IsEmpty() override { return Count() == 0; }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(fCurrentRecordNo + 1); }

 private:
  TSectorionDiskDriveItem& Current();

  bool fEof = true;
  int32_t fCurrentRecordNo = -1;
  std::string fTableName = "Sectorion";
};

// ---- Option sets -----------------------------------------------------------------------------

class TSectorionToolOptions : public ISectorionToolOptions {
 public:
  explicit TSectorionToolOptions(std::string optionsKey) : FOptionsKey(std::move(optionsKey)) {}

  const std::string& OptionsKey() const { return FOptionsKey; }
  void SetOptionsKey(std::string value) { FOptionsKey = std::move(value); }
  TSectorionDiskDrives& DiskDrives() { return FDiskDrives; }
  bool PerformFullSurfaceScan = false;
  bool AutomaticallyFixProblems = true;

  //! A row per fixed drive that reports a file system, checked; then what the registry keeps
  //! of a drive present (check state, date, counts); then the two switches.
  void Load();
  //! Rewrites "Disk Drives" (one "Drive #n" per row) and the two switches.
  void Save();

  int32_t FailedDrivesCount();
  std::string FailedDrivesList();
  int32_t LockedDrivesCount();
  std::string LockedDrivesList();
  int32_t RepairedDrivesCount();
  std::string RepairedDrivesList();
  int32_t RepairScheduledDrivesCount();
  std::string RepairScheduledDrivesList();
  int32_t RepairNeedsScheduledDrivesCount();
  std::string RepairNeedsScheduledDrivesList();

  // ISectorionToolOptions
  int32_t DriveCount() override { return FDiskDrives.Count(); }
  std::string DriveLetter(int32_t index) override {
    return FDiskDrives.Items(index)->DriveLetter();
  }
  bool GetDriveChecked(int32_t index) override { return FDiskDrives.Items(index)->GetChecked(); }
  void SetDriveChecked(int32_t index, bool checked) override {
    FDiskDrives.Items(index)->SetChecked(checked);
  }
  TDriveState DriveState(int32_t index) override { return FDiskDrives.Items(index)->State; }
  std::string DriveStatus(int32_t index) override { return FDiskDrives.Items(index)->Status; }
  void SetPerformFullSurfaceScan(bool value) override { PerformFullSurfaceScan = value; }
  void SetAutomaticallyFixProblems(bool value) override { AutomaticallyFixProblems = value; }

 private:
  int32_t countOf(std::initializer_list<TDriveState> states);
  std::string listOf(std::initializer_list<TDriveState> states);

  std::string FOptionsKey;
  TSectorionDiskDrives FDiskDrives;
};

// ---- Statistics and states -------------------------------------------------------------------

class TSectorionToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TSectorionToolStates() : TtalvoToolStatesXMLRanges("SectorionTool") {}
  HKEY GetToolRegRootKey() override { return HKEY_LOCAL_MACHINE; }
};

class TToolDBStatItemSectorion : public TToolDBStatItemBase {
 public:
  void Assign(const TToolDBStatItemBase& source) override;
  std::string DriveLetter;
  int32_t State = 0;  //!< the TDriveState ordinal
  TDateTime AnalysisDate = 0;
  TDateTime RepairDate = 0;
};

class TSectorionToolDBStatistics : public TToolDBStatisticsCollection {
 public:
  TSectorionToolDBStatistics();
  int32_t GetFailedDrivesCount() const { return fFailedDrivesCount; }
  //! A different value marks the record for rebuilding its text.
  void SetFailedDrivesCount(int32_t value);
  int32_t GetCount() override { return fFailedDrivesCount; }
  //! The stored text is not read back (no stored text ever arrives here).
  void LoadFromCustomData() override {}
  void SaveToXMLNode(pugi::xml_node root) override;
  void LoadFromXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;
  TToolDBStatItemSectorion* Record(int32_t index);

 private:
  int32_t fFailedDrivesCount = 0;
};

// ---- Boot-time checks ------------------------------------------------------------------------

//! "autocheck autochk /r \??\C:" with the surface scan, else the /p form.
std::string BootCheckEntry(std::string_view drive, bool fullSurfaceScan);
//! The drive of a row's DriveLetter for an entry: without the trailing delimiter, ":" appended
//! when it holds no colon ("C:").
std::string BootCheckDrive(std::string_view driveLetter);
//! The first line equal to wanted (found 1) or other (found 2), case ignored; -1 and found 0 when
//! neither is there.
int32_t FindBootCheckEntry(std::string_view wanted, std::string_view other,
                           const std::vector<std::string>& lines, int32_t& found);
//! Adds the entry of a drive to BootExecute at insertIndex (at most the line count). Status: 0
//! added, 1 already there, 2 the other form is there (success when it is the /r form), 3 the key
//! cannot be opened, 4 the value cannot be read (also a value that is not a multi-string, which
//! is then left as it is), 5 it cannot be written. On the 9x family nothing happens: success.
bool AddBootCheckEntry(std::string_view drive, int32_t insertIndex, bool fullSurfaceScan,
                       int32_t& status);
//! Removes one line of the drive (the /p form first): status 1 none there, 2 the key cannot be
//! opened, 3 the value cannot be read, 4 it cannot be written.
bool RemoveBootCheckEntry(std::string_view drive, int32_t& status);

// ---- The tool --------------------------------------------------------------------------------

enum class TSectorionTestMode : uint8_t { dmtmAutomatic, dmtmAdvanced };

//! How the tool reads one drive's checker output.
enum class TCheckResult : int32_t {
  crHealthy = 0,
  crRepairsRequired = 1,
  crRepaired = 2,
  crUnableToRepair = 3,
  //! The output ends without any of the verdicts: the drive was not tested.
  crNoVerdict = 4
};

class TSectorionTool final : public TtalvoToolObject,
                             public ISectorionTool,
                             private IToolDBStatisticsItemHandlers {
 public:
  using TOnNewVolumeEvent = std::function<void(TSectorionTool* sender, int32_t volumeIndex)>;
  using TOnProgressEvent =
      std::function<void(void* sender, int32_t position, int32_t max, const std::string& msg)>;
  using TOnNewTestEvent = std::function<void(TCustomTest* sender, const std::string& msg)>;

  static constexpr std::string_view kDefaultOptionsKey = "\\software\\talvo\\Corvane\\Sectorion";
  static constexpr std::string_view kSessionManagerKey =
      "\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

  //! Raises "Must Be Administrator" on the NT family without administrator rights.
  TSectorionTool(TLogUsageType logUsage, bool asSlaveTool);
  TSectorionTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool);
  ~TSectorionTool() override;

  std::string ClassName() const override { return "TSectorionTool"; }

  // ---- Options
  //! Loads both option sets and the statistics, takes the rows' dates from the statistics and
  //! marks the rows whose boot-time check is in BootExecute.
  void LoadOptions() override;
  void SaveOptions();
  bool AllowSaveOptions = true;
  TSectorionTestMode ActiveTestMode() const { return FActiveTestMode; }
  void SetActiveTestMode(TSectorionTestMode mode) { FActiveTestMode = mode; }
  TSectorionToolOptions& CurrentOptions() override;
  TSectorionToolOptions& AutomaticOptions() override { return *FAutomaticOptions; }
  TSectorionToolOptions& AdvancedOptions() { return *FAdvancedOptions; }
  void SetActiveTestModeAutomatic() override {
    FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  }
  TScandiskManager& ScandiskManager() { return *FScandiskManager; }
  TSectorionDiskDriveItem* CurrentDiskDrive() const { return FCurrentDiskDrive; }
  void SetCurrentDiskDrive(TSectorionDiskDriveItem* row) { FCurrentDiskDrive = row; }
  TCustomTest* ActiveTest() const { return FActiveTest.get(); }
  //! The engine volume of the row under test (the run sets it; the output is read against it).
  TCustomVolume* ActiveVolume() const { return FActiveVolume; }
  void SetActiveVolume(TCustomVolume* volume) { FActiveVolume = volume; }

  // ---- Runs
  void StartQuickTest() override;
  void StartCompleteTest();
  void StartCustomTest();
  void StartTest() override;
  void StopTest() override;
  bool Cancelled() override { return FCancelled; }
  bool RestartRequired() const { return FRestartRequired; }
  std::string RepairResultsDescription() override { return FRepairResultsDescription; }
  void SetRepairResultsDescription(std::string value) {
    FRepairResultsDescription = std::move(value);
  }
  int32_t DrivesWithRestartAnalysisScheduledCount() const {
    return static_cast<int32_t>(FDrivesWithRebootScheduled.size());
  }
  const std::vector<std::string>& DrivesWithRebootScheduled() const {
    return FDrivesWithRebootScheduled;
  }
  //! The one-second wait before each scheduling (on by default; tests switch it off).
  static void SetScheduleWaitEnabled(bool enabled);

  // ---- Boot-time checks of one row
  void ScheduleRepairsOnRestart(TSectorionDiskDriveItem& row);
  void CancelRepairsOnRestart(TSectorionDiskDriveItem& row);
  //! Marks every row whose boot-time check entry is in BootExecute.
  void PopulateRebootScheduledList();
  //! How the row's output reads (Part of the completion handling, kept apart for tests).
  TCheckResult ReadCheckOutput(const TSectorionDiskDriveItem& row);

  void GetRepairDetails(std::vector<std::string>* strings, bool clearStrings);
  void FilterFailedResultsOnly();
  std::string ETA();

  // ---- Results, statistics, credits
  void LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress);
  void SaveResults(IDBEnumeratorProgress* progress);
  void ClearResults(TOperationMode operationMode);
  void LoadStatistics();
  void UpdateStatisticsData() override;
  void SaveStatisticsData();
  TSectorionToolDBStatistics& DBStatistics() { return *FStats; }
  TSectorionToolStates& StateDefs() { return *FStateDefs; }
  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) override { FStats->SetLastQuickAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { FStats->SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) override { FStats->SetLastDeepRepair(value); }
  void SetLastRepairOperationMode(TOperationMode value) override {
    FStats->SetLastRepairOperationMode(value);
  }
  bool StatisticsAvailable() override { return FStats->GetAvailable(); }
  bool StatisticsValidAnalysis() override { return FStats->GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return FStats->GetCount(); }
  bool StatisticsHasFailedDrive() override;
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Also writes the automatic credit with the same date.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override {
    return FStateDefs->AutoRepairCreditDefaultDelta;
  }
  //! 0 while the actual credit lies ahead; else the days since it in the last-optimization
  //! ranges plus, with statistics, the failed drives in the tool's own ranges.
  int32_t HealthQuotient() override;
  int32_t SecurityQuotient() override { return 0; }

  // ---- Tool base, as the scan's item reaches it
  void SetOperationMode(TOperationMode value) override {
    TtalvoToolObject::SetOperationMode(value);
  }
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo) override {
    TtalvoToolObject::BeginSlaveLogEx(slaveToolInfo);
  }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }

  TOnNewVolumeEvent OnNewVolume;
  TOnNewTestEvent OnNewTest;
  TTestNotifyEvent OnTestInfo;
  TOnProgressEvent OnTestProgress;

 private:
  void Construct(TLogUsageType logUsage, bool asSlaveTool);
  void RunRow(int32_t index);
  void SetTestParams(TCustomTest& test);
  void CancelFrom(int32_t index);
  void EndRun();
  void WorkProgress(int32_t position, int32_t max, const std::string& msg);
  void LogText(const std::string& text);
  void MarkScheduled(TSectorionDiskDriveItem& row);
  void RestorePrevious(TSectorionDiskDriveItem& row);
  void LogRowOutcome(const TSectorionDiskDriveItem& row);

  // The manager's events.
  void HandleStart(TCustomTest* sender, const std::string& msg);
  void HandleInfo(TCustomTest* sender, const std::string& msg, bool& cancel);
  void HandleStep(TCustomTest* sender, bool& cancel);
  void HandleProgress(TCustomTest* sender, float percentage, const std::string& status,
                      bool& cancel);
  void HandleComplete(TCustomTest* sender, const std::string& msg, bool testsCompleted);
  void HandleFailure(TCustomTest* sender, const std::string& msg);

  // IToolDBStatisticsItemHandlers
  void LoadStatItem(pugi::xml_node node, int32_t index) override;
  void SaveStatItem(pugi::xml_node node, int32_t index) override;

  std::string FOptionsKey;
  std::atomic<bool> FCancelled{false};
  TSectorionTestMode FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  std::unique_ptr<TSectorionToolOptions> FAutomaticOptions;
  std::unique_ptr<TSectorionToolOptions> FAdvancedOptions;
  std::unique_ptr<TScandiskManager> FScandiskManager;
  TSectorionDiskDriveItem* FCurrentDiskDrive = nullptr;
  TCustomVolume* FActiveVolume = nullptr;
  std::unique_ptr<TCustomTest> FActiveTest;
  std::string FActiveTestInfo;
  int32_t FDrivesScanned = 0;
  std::unique_ptr<TSectorionToolDBStatistics> FStats;
  std::unique_ptr<TSectorionToolStates> FStateDefs;
  int32_t FPosCur = 0;
  int32_t FPosMax = 0;
  int32_t FLastPct = 0;
  int32_t FRebootScanIX = 0;
  std::vector<std::string> FDrivesWithRebootScheduled;
  std::string FRepairResultsDescription;
  bool FRestartRequired = false;
};

}  // namespace nimbrel
