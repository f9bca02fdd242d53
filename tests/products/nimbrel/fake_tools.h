// Fake tools behind the faces the scan's items drive: each records what it was asked and
// reports what the test sets.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/main_loop.h"
#include "products/nimbrel/talvoCVNHomePageCollection1.h"

namespace nimbrel::test {

//! The members every tool has, with settable answers.
template <typename Face>
class FakeHomeTool : public Face {
 public:
  // The getters read the public fields below each time they are called, so a test can change an
  // answer between two steps of an item.
  int32_t HealthQuotient() override { return health; }
  int32_t SecurityQuotient() override { return security; }
  TDateTime GetAutoRepairCredit() override { return autoCredit; }
  void SetAutoRepairCredit(TDateTime value) override { autoCredit = value; }
  TDateTime GetManualRepairCredit() override { return manualCredit; }
  // The later of the two credits counts: with an automatic credit of 3 and a manual one of 5 the
  // answer is 5.
  TDateTime GetActualRepairCredit() override {
    return autoCredit > manualCredit ? autoCredit : manualCredit;
  }
  int32_t AutoRepairCreditDefaultDelta() override { return delta; }
  void SetLastQuickAnalysis(TDateTime value) override { lastQuickAnalysis = value; }
  void SetLastQuickRepair(TDateTime value) override { lastQuickRepair = value; }
  // The mode is dropped here, so a test cannot check it; the operation mode passed to
  // SetOperationMode is kept.
  void SetLastRepairOperationMode(TOperationMode) override {}
  void UpdateStatisticsData() override { ++statisticsUpdates; }
  bool StatisticsAvailable() override { return available; }
  bool StatisticsValidAnalysis() override { return validAnalysis; }
  int32_t StatisticsCount() override { return count; }
  void SetOperationMode(TOperationMode value) override { mode = value; }
  // The slave-log marks go into the same list as the entries of the derived fakes, so a test can
  // check that a scan or repair falls between them.
  void BeginSlaveLogEx() override { log.push_back("begin slave log"); }
  void EndSlaveLogEx() override { log.push_back("end slave log"); }

  int32_t health = 0, security = 0, delta = 0, count = 0, statisticsUpdates = 0;
  // Credits start at 0, the lowest useful date, so a credit that an item sets shows as a change.
  TDateTime autoCredit = 0, manualCredit = 0, lastQuickAnalysis = 0, lastQuickRepair = 0;
  bool available = false, validAnalysis = false;
  TOperationMode mode = TOperationMode::tomNone;
  std::vector<std::string> log;
};

//! A registry cleaner that reports the positions it is given (of 100) during its scan; the
//! hook runs before each report (a test may skip the check from there).
class FakeRegistryCleaner : public FakeHomeTool<IRegistryCleanerTool> {
 public:
  // The scan runs to its end on the caller's thread. The log entry comes first, so even a scan
  // that throws leaves a trace, but the throw comes before OnWorkBegin and the caller then gets no
  // callback at all.
  void StartQuickOptimization(bool repair) override {
    log.push_back(repair ? "scan+repair" : "scan");
    if (throwOnScan) throw std::runtime_error("the hive could not be read");
    if (OnWorkBegin) OnWorkBegin();
    // The loop does not look at cancelled: when beforeReport leads to StopScan, the remaining
    // positions are still reported and OnWorkDone still comes. Stopping early is left to the
    // caller's handling of the reports.
    for (int32_t p : positions) {
      if (beforeReport) beforeReport(p);
      if (OnWorkProgress) OnWorkProgress(p, 100, "key");
    }
    if (OnWorkDone) OnWorkDone();
  }
  // Nothing in this class sets cancelled back, so a fake used for a second scan still answers that
  // it was cancelled.
  void StopScan() override {
    cancelled = true;
    log.push_back("stop");
  }
  // Only the test index is logged, as in "repair 3"; the other two arguments are dropped. A repair
  // set to throw does so before onRepair, leaving whatever that hook would change as it was.
  // Otherwise the hook has finished before the first callback, so code run from OnRepairDone
  // already sees the repaired state.
  void Repair(TSelectionMode, int32_t testIndex, int32_t) override {
    log.push_back("repair " + std::to_string(testIndex));
    if (throwOnRepair) throw std::runtime_error("access denied");
    if (onRepair) onRepair();
    if (OnRepairBegin) OnRepairBegin();
    if (OnRepairProgress) OnRepairProgress(1, 1, "");
    if (OnRepairDone) OnRepairDone();
  }
  bool IsCancelled() override { return cancelled; }
  std::vector<TRegistryCleanerTestEntry> Tests() override { return tests; }
  // The list is what the test put there, before and after a repair alike; a test that wants
  // entries to disappear empties it in onRepair.
  std::vector<TInvalidRegistryEntry> InvalidItems() override { return invalid; }

  // By default a scan makes a single report, 100 of 100.
  std::vector<int32_t> positions{100};
  std::function<void(int32_t)> beforeReport;
  //! What the repair does to the machine before it reports.
  std::function<void()> onRepair;
  bool throwOnScan = false, throwOnRepair = false, cancelled = false;
  std::vector<TRegistryCleanerTestEntry> tests;
  std::vector<TInvalidRegistryEntry> invalid;
};

// A shortcut search that ends within the call, with two fixed reports, 50 and 100 of 100. It
// neither reads nor resets cancelled, and its repair leaves the broken list as it is.
class FakeShortcutsCleanup : public FakeHomeTool<IShortcutsCleanupTool> {
 public:
  void LoadOptions() override {}
  void StartQuickCleanup() override {
    if (OnSearchBegin) OnSearchBegin();
    if (OnSearchProgress) OnSearchProgress(50, 100, "");
    if (OnSearchProgress) OnSearchProgress(100, 100, "");
    if (OnSearchDone) OnSearchDone();
  }
  void RepairBrokenShortcuts(bool, TShortcutRepairMode) override {}
  bool IsCancelled() override { return cancelled; }
  void SetIsCancelled(bool value) override { cancelled = value; }
  std::vector<TBrokenShortcutEntry> BrokenShortcuts() override { return broken; }
  // Counted from the list itself, so the figure and the entries cannot disagree.
  int32_t StatisticsBrokenShortcutsCount() override { return static_cast<int32_t>(broken.size()); }

  bool cancelled = false;
  std::vector<TBrokenShortcutEntry> broken;
};

// One cleanup group's tool with fixed figures. No method here changes the removed count or the
// freed space: they stay 0 unless a test sets the fields.
class FakeRemovalTool : public IRemovalTool {
 public:
  FakeRemovalTool(std::string name, int64_t occupied, int32_t found = 1)
      : name_(std::move(name)), occupied_(occupied), found_(found) {}
  std::string ClassName() override { return name_; }
  int32_t FilesFoundCount() override { return found_; }
  int32_t FilesRemovedCount() override { return removed_; }
  int64_t SpaceOccupied() override { return occupied_; }
  int64_t SpaceFreed() override { return freed_; }
  void SetIsAnalyzed(bool) override {}
  std::string NotMeasured() override { return notMeasured; }
  // The caller gets the fake's own vector, so folders it adds can be read back from the folders
  // field.
  std::vector<std::string>& FoldersToInclude() override { return folders; }

  std::string notMeasured;
  std::string name_;
  int64_t occupied_ = 0, freed_ = 0;
  int32_t found_ = 0, removed_ = 0;
  std::vector<std::string> folders;
};

//! A PC cleanup tool with one group per removal tool; every group starts checked.
class FakePcCleanup : public FakeHomeTool<IPcCleanupTool> {
 public:
  void SetOptionsDefaults() override { std::fill(checked_.begin(), checked_.end(), true); }
  TRepairMode GetCleanupMode() override { return cleanupMode; }
  void SetCleanupMode(TRepairMode value) override { cleanupMode = value; }
  int32_t GroupCount() override { return static_cast<int32_t>(tools.size()); }
  // An index out of range gives nullptr here, while the two checked-state methods below throw
  // std::out_of_range for it through at(). The tool stays owned by this fake, so the pointer must
  // not be deleted or outlive it.
  IRemovalTool* GetToolByGroupIndex(int32_t index) override {
    return index >= 0 && index < GroupCount() ? tools[static_cast<size_t>(index)].get() : nullptr;
  }
  bool GetGroupChecked(int32_t index) override { return checked_.at(static_cast<size_t>(index)); }
  void SetGroupChecked(int32_t index, bool value) override {
    checked_.at(static_cast<size_t>(index)) = value;
  }
  void SetInAnalyzeMode(bool value) override { analyzeMode = value; }
  //! The checked groups of each removal run.
  std::vector<std::vector<bool>> checkedAtRemoval;
  // Analysis and removal share this path, and only a run with analyzeMode off is recorded. The
  // selection is copied before the first callback, so later changes do not alter the record: three
  // groups with the second unchecked give {true, false, true}.
  void StartQuickCleanup() override {
    if (!analyzeMode) checkedAtRemoval.push_back(checked_);
    if (OnWorkBegin) OnWorkBegin();
    if (OnToolProgress) OnToolProgress(1, 1, "");
    if (OnWorkDone) OnWorkDone();
  }
  void StopCleanup() override { cancelled = true; }
  bool IsCancelled() override { return cancelled; }
  int64_t StatisticsTotalSpaceOccupied() override { return storedSpace; }
  void LoadSettings() override {}
  void LoadStatistics() override {}
  void LoadResults(TOperationMode) override {}
  void SaveResults() override {}
  // A deep cleanup takes the quick path, so its removal runs land in checkedAtRemoval too.
  void StartDeepCleanup() override { StartQuickCleanup(); }

  // Adds to both vectors at once, since they are matched by index. A tool pushed into tools alone
  // would be counted by GroupCount but have no checked state, and GetGroupChecked would throw for
  // it.
  void Add(std::string name, int64_t occupied, int32_t files = 1) {
    tools.push_back(std::make_unique<FakeRemovalTool>(std::move(name), occupied, files));
    checked_.push_back(true);
  }
  std::vector<std::unique_ptr<FakeRemovalTool>> tools;
  std::vector<bool> checked_;
  TRepairMode cleanupMode = TRepairMode::rmComprehensive;
  bool analyzeMode = false, cancelled = false;
  // Set by the test on its own, not summed from the tools, so stored statistics can differ from
  // what the groups report.
  int64_t storedSpace = 0;
};

// Memory figures come from the fields alone. A defragmentation pass is counted but frees nothing,
// so a test that needs an improvement changes the fields itself.
class FakeMemDefrag : public FakeHomeTool<IMemDefragTool> {
 public:
  int64_t FreeMemory() override { return freeBytes; }
  int64_t TotalMemory() override { return totalBytes; }
  double Fragmentation() override { return fragmentation; }
  bool MemoryMeasured() override { return measured; }
  void DefragMemoryEx(int32_t) override { ++passes; }
  void StopDefrag() override { cancelled = true; }
  bool Cancelled() override { return cancelled; }

  int64_t freeBytes = 0, totalBytes = 0;
  double fragmentation = 0.0;
  bool cancelled = false;
  bool measured = true;
  int passes = 0;
};

class FakeStartupOptimizer : public FakeHomeTool<IStartupOptimizerTool> {
 public:
  void StartQuickOptimization(IStartupOptimizerIntf* options, bool analysisOnly) override {
    // The options are read during the call and not kept; a null pointer counts as not being a
    // slave tool.
    slaveFromOptions = options != nullptr && options->GetAsSlaveTool();
    log.push_back(analysisOnly ? "analyse" : "optimize");
    if (OnWorkBegin) OnWorkBegin();
    if (OnWorkDone) OnWorkDone();
  }
  void StopOptimization() override {}
  bool Cancelled() override { return false; }
  void BeginLogEx(IStartupOptimizerIntf*) override {}
  void EndLogEx() override { ++logEnds; }
  // When refuseRepair is set, the exception follows both callbacks, so the caller has already been
  // told that the removal ended when it has to handle the failure.
  void RemoveDangerousAndUnnecessary(IStartupOptimizerIntf*) override {
    if (OnRemoveBegin) OnRemoveBegin();
    if (OnRemoveEnd) OnRemoveEnd();
    if (refuseRepair) throw std::runtime_error("1 startup item was not turned off, 2 turned off");
  }
  void SetSaveUndoInformation(bool value) override { saveUndo = value; }
  std::vector<TStartupOptimizerItemEntry> StartupItems() override { return items; }
  // Both counts are 0 whatever items holds; a test that fills the list must not expect the
  // statistics to follow.
  int32_t StatisticsDangerousCount() override { return 0; }
  int32_t StatisticsUnnecessaryCount() override { return 0; }
  void ClearToolProgressIntf() override {}
  TFileInfoAnswerState FileInfoAnswerState() override { return answer; }
  std::string FileInfoAnswerFailure() override { return failure; }
  // Returns at once without calling the function it is given, so no test waits here.
  TFileInfoAnswerState WaitForFileInfoAnswer(const std::function<bool()>&) override {
    return answer;
  }

  bool slaveFromOptions = false, saveUndo = true;
  //! The repair turns off what it can and then raises, as when a change was refused.
  bool refuseRepair = false;
  int logEnds = 0;
  std::vector<TStartupOptimizerItemEntry> items;
  //! The answer of the file-information service the fake's scans get.
  TFileInfoAnswerState answer = TFileInfoAnswerState::fasHandled;
  std::string failure;
};

}  // namespace nimbrel::test

namespace nimbrel::test {

//! A defragmenter whose work runs on a thread of its own and reaches the item through the main
//! loop, as the engine's threads do.
class FakeDiskDefrag : public FakeHomeTool<IDiskDefragTool> {
 public:
  // The homepage pointer is borrowed: it must stay valid until the last posted step of a run has
  // called it.
  FakeDiskDefrag(bool dataDefrag, IDiskDefragToolHomepageIntf* homepage)
      : dataDefrag_(dataDefrag), homepage_(homepage) {}
  // Destroying a std::thread that is still joinable ends the process, hence the join. The steps
  // posted to the loop hold this object as well, so they must have run before it goes.
  ~FakeDiskDefrag() override {
    if (worker_.joinable()) worker_.join();
  }
  void AnalyzeDrives(bool) override { Run(true); }
  void DefragRepair(int32_t threshold, bool systemDriveOnly) override {
    log.push_back("repair " + std::to_string(threshold) + (systemDriveOnly ? " system" : " all"));
    Run(false);
  }
  // Turns true in the last step on the main loop, not when the worker thread ends. Code waiting
  // for it on the main thread has to keep the loop running.
  bool ActionComplete() override { return complete_.load(); }
  bool GetCancelled() override { return cancelled; }
  void SetCancelled(bool value) override { cancelled = value; }
  void LoadResults() override { log.push_back("load results"); }
  std::vector<TDiskDefragDriveEntry> DriveEntries() override { return drives; }
  std::string RepairResultsDescription() override { return {}; }
  std::optional<TDataDefragRootDriveStat> RootDriveStatistics() override { return root; }
  std::string NotMeasured() override { return notMeasured; }
  bool RepairLeftAProblem() override { return leftAProblem; }

  bool dataDefrag_;
  std::string notMeasured;    //!< why the analysis measured nothing ("": it measured)
  bool leftAProblem = false;  //!< the repair left the drive still in need of one
  bool cancelled = false;
  std::vector<TDiskDefragDriveEntry> drives;
  std::optional<TDataDefragRootDriveStat> root;
  //! (position, total) reports of a run.
  std::vector<std::pair<int64_t, int64_t>> reports{{10, 100}, {5, 100}, {20, 90}};

 private:
  // The flag is cleared before the thread starts, so a caller that asks right after the call does
  // not take the earlier run's end for this one's. The earlier thread is joined first because
  // assigning over a joinable std::thread would end the process.
  void Run(bool analysis) {
    complete_ = false;
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, analysis] {
      auto& loop = platform::mainLoop();
      loop.post(
          [this, analysis] { analysis ? homepage_->AnalysisBegins() : homepage_->RepairBegins(); });
      for (auto [position, total] : reports) {
        loop.post([this, position, total] {
          // The flag is new for each report and is not read afterwards, so all reports are
          // delivered whatever the homepage does with it.
          bool go = true;
          homepage_->Progress(go, position, total);
        });
      }
      loop.post([this, analysis] {
        analysis ? homepage_->AnalysisEnds(false) : homepage_->RepairEnds(false);
        // Set after the end call and in the same step: set earlier, it could let a waiting item
        // return before it had heard that the work ended.
        complete_ = true;
      });
    });
  }
  IDiskDefragToolHomepageIntf* homepage_;
  // Starts true, so a defragmenter that has not run yet does not count as busy.
  std::atomic<bool> complete_{true};
  std::thread worker_;
};

}  // namespace nimbrel::test
