// The registry cleaner tool: construction, scans, progress, report rows, repairs, exclusions and
// the replacement-target search. Settings are in talvoRegistryTool_settings.cpp, results,
// statistics, credits and summaries in talvoRegistryTool_bookkeeping.cpp.
#include "tools/registry/talvoRegistryTool.h"

#include <algorithm>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_notify.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/registry/talvoRegistryAssocTests.h"
#include "tools/registry/talvoRegistryCOMTest.h"
#include "tools/registry/talvoRegistryFileReference.h"
#include "tools/registry/talvoRegistryFileTests.h"

namespace nimbrel {

namespace {

// The caller builds the plural text with its number already in it, so this picks one of two
// finished strings. Anything but 1 takes the plural, 0 included.
std::string Plural(int32_t n, const char* one, const std::string& many) {
  return n == 1 ? std::string(one) : many;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

TtalvoRegistryCleanerTool::TtalvoRegistryCleanerTool(std::string optionsKey, TLogUsageType logUsage,
                                                     bool asSlaveTool,
                                                     std::shared_ptr<IToolProgress> toolProgress)
    : TtalvoRegistryCleanerTool(std::move(optionsKey), logUsage, asSlaveTool,
                                std::move(toolProgress),
                                std::make_unique<TtalvoRegistryFileTool>()) {}

// Both other constructors end up here and differ in the file tool they pass in. The option sets
// build their keys from FOptionsKey, because optionsKey has been moved from by then; FOptionsKey
// must therefore be declared before them in the class, as members are initialized in declaration
// order.
TtalvoRegistryCleanerTool::TtalvoRegistryCleanerTool(
    std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
    std::shared_ptr<IToolProgress> toolProgress, std::unique_ptr<TtalvoRegistryFileTool> fileTool)
    : FOptionsKey(std::move(optionsKey)),
      FTests(std::make_unique<TtalvoRegistryCleanerTests>()),
      FRepairedItems(std::make_unique<TtalvoInvalidRegistryItems>()),
      FStats(std::make_unique<TtalvoRegCleanerToolDBStatistics>()),
      FStateDefs(std::make_unique<TtalvoRegCleanerToolStates>()),
      FReportStatus(std::make_unique<TtalvoRegistryReportItems>()),
      FManualOptions(
          std::make_unique<TtalvoRegistryCleanerOptions>(FOptionsKey + "\\Manual Options")),
      FAutomaticOptions(
          std::make_unique<TtalvoRegistryCleanerOptions>(FOptionsKey + "\\Automatic Options")),
      FExclusions(std::make_unique<TExclusions>()),
      FFileTool(std::move(fileTool)),
      FToolProgressIntf(std::move(toolProgress)) {
  AllowSaveOptions = true;
  AsSlaveTool = asSlaveTool;
  RealToolID = 1;
  LogUsage = logUsage;

  // The file tool's events are passed on with this tool as the sender. Each lambda tests the outer
  // handler when the event fires, not now, so handlers may be assigned or cleared after
  // construction.
  TtalvoRegistryFileTool& files = *FFileTool;
  files.OnSearchBegin = [this](void*) {
    if (OnSearchBegin) OnSearchBegin(this);
  };
  files.OnSearchProgress = [this](void*, int32_t position, int32_t max, const std::string& msg) {
    if (OnSearchProgress) OnSearchProgress(this, position, max, msg);
  };
  files.OnNewSearchPath = [this](void*, int32_t index) {
    if (OnNewSearchPath) OnNewSearchPath(this, index);
  };
  // The file tool's own message is dropped here and replaced by a fixed text, unlike
  // OnSearchProgress, which passes its message through.
  files.OnSearchPathProgress = [this](void*, int32_t position, int32_t max, const std::string&) {
    if (OnSearchPathProgress)
      OnSearchPathProgress(this, position, max, "Searching for all possible repair options");
  };
  files.OnSearchDone = [this](void*) {
    if (OnSearchDone) OnSearchDone(this);
  };
  // Matches are not forwarded raw: TargetFound first maps the record back to the problems that
  // asked for that file name.
  files.OnMatchFound = [this](void*, TFileSearchRec& rec, bool&) { TargetFound(rec); };

  // UpdateStatuses counts problems for test indexes 0 to Count() - 1, so with these eleven classes
  // the indexes have to lie in 0 to 10. A test numbered outside that range would show zero counts
  // in its report row.
  const TRegistryTestClass classes[] = {RegistryTestClass<TInvalidApplicationFolders>(),
                                        RegistryTestClass<TInvalidUninstallers>(),
                                        RegistryTestClass<TInvalidHelpFiles>(),
                                        RegistryTestClass<TInvalidSharedDLL>(),
                                        RegistryTestClass<TInvalidFonts>(),
                                        RegistryTestClass<TInvalidSounds>(),
                                        RegistryTestClass<TInvalidAutoRun>(),
                                        RegistryTestClass<TInvalidServices>(),
                                        RegistryTestClass<TUnusedSoftwareKeys>(),
                                        RegistryTestClass<TInvalidFileAssoc>(),
                                        RegistryTestClass<TInvalidCOM>()};
  for (const TRegistryTestClass& testClass : classes) {
    TtalvoRegistryCleanerTestItem* entry = FTests->AddTest(
        testClass,
        [this](void* sender, int32_t position, int32_t max, const std::string& msg,
               bool& cancelled) { DoTestProgress(sender, position, max, msg, cancelled); },
        [this](void* sender, TtalvoInvalidRegistryItem* item) { DoInvalidItemFound(sender, item); },
        [this](void* sender, int32_t index) { DoTestDone(sender, index); });
    // The test index doubles as the image index, so renumbering a test also changes the picture it
    // gets.
    entry->SetImageIndex(0, 0, entry->TestObject()->TestIndex());
  }
  // The report rows are made from the test list, so this has to follow the loop that fills it.
  FReportStatus->FillWithTests(FTests.get());

  // The option sets are loaded here without a test list. The Start...Optimization methods load the
  // set they use again, this time with FTests, just before they scan.
  LoadSettings();
  FManualOptions->Load(nullptr, true);
  FAutomaticOptions->Load(nullptr, true);
  ProgramSettings().ChangeTool().RetrieveToolDurationTime(
      "RegistryTool", ScanDuration, DeepScanDuration, RemoveDuration, RemoveUndoDuration);
}

TtalvoRegistryCleanerToolNoLock::TtalvoRegistryCleanerToolNoLock(
    std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
    std::shared_ptr<IToolProgress> toolProgress)
    : TtalvoRegistryCleanerTool(std::move(optionsKey), logUsage, asSlaveTool,
                                std::move(toolProgress),
                                std::make_unique<TtalvoRegistryFileToolNoLock>()) {}

TtalvoRegistryCleanerTool::~TtalvoRegistryCleanerTool() {
  // A stop time above zero means that a scan has reached its end or raised. Without one there is
  // no measured duration, and the stored ones are left as they are.
  if (ScanStoped > 0) {
    // TDateTime counts in days, so the difference is multiplied by 86400 and cut to whole seconds:
    // 0.001 day is 86.4 and gives 86.
    const auto seconds = [](TDateTime from, TDateTime to) {
      return static_cast<int32_t>((to - from) * 86400.0);
    };
    const int32_t scan = seconds(ScanStarted, ScanStoped);
    // Quick scans have their own duration; deep and custom scans share DeepScanDuration.
    if (OperationMode == TOperationMode::tomQuick) {
      ScanDuration = scan;
    } else {
      DeepScanDuration = scan;
    }
    const int32_t removal = seconds(RemoveStarted, RemoveStoped);
    // FChangeMethod holds what ChangeMethod() last worked out, so the time is filed under the way
    // the repair was run, with or without undo information.
    if (FChangeMethod == TtalvoChangeMethod::rmSaveUndoInformation) {
      RemoveUndoDuration = removal;
    } else {
      RemoveDuration = removal;
    }
    ProgramSettings().ChangeTool().UpdateToolDurationTime(
        "RegistryTool", ScanDuration, DeepScanDuration, RemoveDuration, RemoveUndoDuration);
  }
  // An exception that left the destructor would end the program, so it is stopped here.
  try {
    SaveSettings();
  } catch (...) {
    // Settings that cannot be written are lost; the tool still goes.
  }
}

// Empties both the open problems and the copies of handled ones. The repaired and failed totals
// are counted from those copies, so they start again from zero here.
void TtalvoRegistryCleanerTool::Reset() {
  InvalidRegistryItems().Clear();
  FRepairedItems->Clear();
  RefreshSettings();
}

// ---- The cancel flag ---------------------------------------------------------------------------

bool TtalvoRegistryCleanerTool::IsCancelled() {
  return GetCancelled(kRegistryScanCancelFlag, false);
}

// Setting the flag also stops the tests; clearing it touches nothing but the flag.
void TtalvoRegistryCleanerTool::SetIsCancelled(bool value) {
  SetCancelled(kRegistryScanCancelFlag, value);
  if (value) FTests->StopAllTests();
}

// Stops both kinds of work, the file search and the registry tests, so the caller need not know
// which one is running.
void TtalvoRegistryCleanerTool::StopScan() {
  FFileTool->StopScan();
  SetIsCancelled(true);
}

// ---- Scans -------------------------------------------------------------------------------------

void TtalvoRegistryCleanerTool::CheckQuickTestsOnly() {
  // Sets each check from IsQuickTest() and so overrides what was there before. An entry without a
  // test object ends up unchecked.
  for (int32_t i = 0; i < FTests->Count(); ++i) {
    TtalvoRegistryCleanerTestItem* entry = FTests->Items(i);
    entry->SetChecked(entry->TestObject() && entry->TestObject()->IsQuickTest());
  }
}

// The options are loaded first and the checks set afterwards; the other way round, loading with
// the test list could undo the quick selection.
void TtalvoRegistryCleanerTool::StartQuickOptimization(bool enforceAutoRepair) {
  OperationMode = TOperationMode::tomQuick;
  FAutomaticOptions->Load(FTests.get(), true);
  CheckQuickTestsOnly();
  StartScan(enforceAutoRepair || FAutomaticOptions->AutomaticallyRepair);
}

void TtalvoRegistryCleanerTool::StartCompleteOptimization(bool enforceAutoRepair) {
  OperationMode = TOperationMode::tomDeep;
  FAutomaticOptions->Load(FTests.get(), true);
  StartScan(enforceAutoRepair || FAutomaticOptions->AutomaticallyRepair);
}

// Uses the manual options, where the quick and complete scans use the automatic ones. This is also
// the one scan that can go on to look for replacement files.
void TtalvoRegistryCleanerTool::StartCustomOptimization(bool enforceAutoRepair) {
  OperationMode = TOperationMode::tomCustom;
  FManualOptions->Load(FTests.get(), false);
  StartScan(enforceAutoRepair || FManualOptions->AutomaticallyRepair);
  // The search works on the problems that the scan has just filed, so it has to come after
  // StartScan, and it is left out when the user canceled.
  if (!IsCancelled() && FManualOptions->SearchForRepairOptions) SearchForNewTargets();
}

// Runs the checked tests one after another on the calling thread. DoWorkBegin and DoWorkDone frame
// the run, and the second is reached on a normal end, after a cancel and when a test raises, so
// that the log and the progress interface are closed each time.
void TtalvoRegistryCleanerTool::StartScan(bool /*autoRepair*/) {
  ScanStarted = Now();
  Reset();
  // Closes a change that an earlier repair left open, for example because an event handler raised;
  // otherwise this does nothing.
  SetChangeBegun(false);
  // DoTestProgress divides by this number, so it is set before the first test can report.
  FTestsToRunCount = FTests->CheckedCount();
  ++FTestSessionID;
  FRunningTestIndex = 0;
  DoWorkBegin();
  LogEvent(TLogActionType::tlgetNone);
  TRegistryPathCache files;  // the scan asks about many files more than once
  try {
    InvalidRegistryItems().Clear();
    FTests->ResetSkippedInvalidItemCounts();
    for (int32_t i = 0; i < FTests->Count(); ++i) {
      // Cancel is looked at between tests. The test that is running is stopped through
      // StopAllTests, which SetIsCancelled calls.
      if (IsCancelled()) break;
      TtalvoRegistryCleanerTestItem* entry = FTests->Items(i);
      TtalvoRegistryTest* test = entry->TestObject();
      if (!entry->GetChecked() || test == nullptr) continue;
      DoWorkProgress(FRunningTestIndex, FTestsToRunCount, test->TestName());
      // The row has to read "Testing" before PerformTest starts, as that call does not return
      // until the test is over.
      DoNewTest(test->TestIndex());
      test->PerformTest();
      // Raised after the test, so that while a test runs this is the number of tests already
      // finished, which is what DoTestProgress needs.
      ++FRunningTestIndex;
    }
  } catch (...) {
    // A test that raised ends the scan: its time is kept like any other's.
    ScanStoped = Now();
    // Closes what DoWorkBegin opened before the exception travels on to the caller.
    DoWorkDone();
    throw;
  }
  DoWorkDone();
  if (!IsCancelled()) ScanStoped = Now();
}

// Opens what DoWorkDone closes: BeginLogEx with EndLogEx, and ToolBegin with ToolEnd. A new step
// added to one of them probably needs its counterpart in the other.
void TtalvoRegistryCleanerTool::DoWorkBegin() {
  BeginLogEx();
  // A flag left from an earlier cancel would end the new scan before its first test and hold back
  // progress from the interface, so it is cleared before anything is reported.
  SetIsCancelled(false);
  FCurrentTestIndex = -1;
  for (int32_t i = 0; i < FTests->Count(); ++i) {
    TtalvoRegistryCleanerTestItem* entry = FTests->Items(i);
    if (TtalvoRegistryTest* test = entry->TestObject())
      test->SetStatus(entry->GetChecked() ? TTestStatus::tsPending : TTestStatus::tsNotTested);
  }
  UpdateStatuses();
  if (OnWorkBegin) OnWorkBegin(this);
  DoWorkProgress(0, 100, "");
  if (FToolProgressIntf) FToolProgressIntf->ToolBegin(this);
}

// Reports to the event and then to the progress interface, which can answer with a cancel request.
// That request goes to StopScan and so reaches the file search and the tests alike.
void TtalvoRegistryCleanerTool::DoWorkProgress(int32_t position, int32_t max,
                                               const std::string& msg) {
  if (OnWorkProgress) OnWorkProgress(this, position, max, msg);
  // Once canceled, the interface hears no more progress and cannot ask for a second stop. For the
  // same reason the closing "Canceled" text of DoWorkDone goes to OnWorkProgress alone.
  if (FToolProgressIntf && !IsCancelled()) {
    bool cancel = false;
    FToolProgressIntf->ToolProgress(this, position, max, msg, cancel);
    if (cancel) StopScan();
  }
}

// Turns the progress of one test into progress of the whole scan, then passes the test's own
// figures on unchanged. The cancelled reference goes to the handler, which can stop the test
// through it.
void TtalvoRegistryCleanerTool::DoTestProgress(void* sender, int32_t position, int32_t max,
                                               const std::string& msg, bool& cancelled) {
  // Both numbers are divisors below; with either at zero the overall figure is left out and the
  // test's own event still fires.
  if (FTestsToRunCount != 0 && max != 0) {
    // Finished tests count in full and the running one by its share. With 4 tests, one of them
    // finished, and position 50 of 200, this is 25 + 6.25 = 31.25, reported as 31. The division is
    // done in floating point so that small steps are not lost.
    const double overall = static_cast<double>(FRunningTestIndex) * 100.0 / FTestsToRunCount +
                           static_cast<double>(position) * 100.0 / max / FTestsToRunCount;
    DoWorkProgress(static_cast<int32_t>(overall), 100, msg);
  }
  if (OnTestProgress) OnTestProgress(sender, position, max, msg, cancelled);
}

void TtalvoRegistryCleanerTool::DoNewTest(int32_t testIndex) {
  FCurrentTestIndex = testIndex;
  if (TtalvoRegistryTest* test = FTests->TestByIndex(testIndex))
    test->SetStatus(TTestStatus::tsTesting);
  UpdateStatuses();
  if (OnNewTest) OnNewTest(this, testIndex);
}

// Neither argument is needed, because UpdateStatuses counts again from the problem list itself.
void TtalvoRegistryCleanerTool::DoInvalidItemFound(void* /*sender*/,
                                                   TtalvoInvalidRegistryItem* /*invalidItem*/) {
  UpdateStatuses();
}

void TtalvoRegistryCleanerTool::DoTestDone(void* sender, int32_t testIndex) {
  UpdateStatuses();
  if (OnTestDone) OnTestDone(sender, testIndex);
}

// The statuses are refreshed before any handler is told, so a handler that reads the report rows
// sees the final state.
void TtalvoRegistryCleanerTool::DoWorkDone() {
  FCurrentTestIndex = -1;
  UpdateStatuses();
  DoWorkProgress(100, 100, IsCancelled() ? "Canceled" : "Done");
  if (OnWorkDone) OnWorkDone(this);
  if (FToolProgressIntf) FToolProgressIntf->ToolEnd(this);
  EndLogEx();
}

// ---- Report rows -------------------------------------------------------------------------------

int32_t TtalvoRegistryCleanerTool::GetProblemsCount(int32_t testIndex) {
  // Problems are filed by group: each group's problems come from one test, so the count is the
  // sum over the groups of that test (the COM test's groups number from 100000).
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  int32_t n = 0;
  for (int32_t g = 0; g < problems.GetGroupCount(); ++g) {
    // The loop runs over positions, while the groups are looked up by ID, hence the translation.
    const int32_t groupId = problems.TranslateIndexToGroupID(g);
    const std::vector<int32_t>& ids = problems.GroupItemIDs(groupId);
    // Taking front() of an empty list is undefined, so empty groups are passed over.
    if (ids.empty()) continue;
    auto* first = dynamic_cast<TtalvoInvalidRegistryItem*>(problems.FindItemID(ids.front()));
    // The first item speaks for its whole group. Two groups of 4 and 3 problems whose first items
    // carry the index asked for give 7; a group whose first item cannot be found adds nothing.
    if (first && first->TestIndex() == testIndex) n += static_cast<int32_t>(ids.size());
  }
  return n;
}

// Counts the copies that Repair files for handled problems, failed ones included. They add up over
// several repairs until Reset clears the list.
int32_t TtalvoRegistryCleanerTool::CountRepaired(int32_t testIndex, TRepairStatus status) {
  int32_t n = 0;
  for (int32_t i = 0; i < FRepairedItems->Count(); ++i) {
    TtalvoInvalidRegistryItem* item = FRepairedItems->Items(i);
    if (item->TestIndex() == testIndex && item->RepairStatus == status) ++n;
  }
  return n;
}

int32_t TtalvoRegistryCleanerTool::GetRepairedCount(int32_t testIndex) {
  return CountRepaired(testIndex, TRepairStatus::rsRepaired);
}

int32_t TtalvoRegistryCleanerTool::GetFailedCount(int32_t testIndex) {
  return CountRepaired(testIndex, TRepairStatus::rsFailedToRepair);
}

int32_t TtalvoRegistryCleanerTool::TotalRepairedCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < FRepairedItems->Count(); ++i)
    n += FRepairedItems->Items(i)->RepairStatus == TRepairStatus::rsRepaired;
  return n;
}

int32_t TtalvoRegistryCleanerTool::TotalFailedCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < FRepairedItems->Count(); ++i)
    n += FRepairedItems->Items(i)->RepairStatus == TRepairStatus::rsFailedToRepair;
  return n;
}

// The counts are kept by the tests themselves, and StartScan sets them back before it runs any.
int32_t TtalvoRegistryCleanerTool::SkippedInvalidItemCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < FTests->Count(); ++i)
    if (TtalvoRegistryTest* test = FTests->Items(i)->TestObject())
      n += test->SkippedInvalidItemCount();
  return n;
}

// Recalculates each report row from the lists instead of adjusting counters, so it can be called
// at any point of a scan or repair without the figures drifting.
void TtalvoRegistryCleanerTool::UpdateStatuses() {
  // One pass over each list gives every test's counts.
  const int32_t tests = FTests->Count();
  std::vector<int32_t> problems(static_cast<size_t>(tests), 0);
  std::vector<int32_t> repaired(problems), failed(problems);
  for (int32_t t = 0; t < tests; ++t) problems[static_cast<size_t>(t)] = GetProblemsCount(t);
  for (int32_t i = 0; i < FRepairedItems->Count(); ++i) {
    TtalvoInvalidRegistryItem* item = FRepairedItems->Items(i);
    const int32_t t = item->TestIndex();
    // The index is used as a vector position, so a copy with an index outside the test list is
    // left out.
    if (t < 0 || t >= tests) continue;
    if (item->RepairStatus == TRepairStatus::rsRepaired) ++repaired[static_cast<size_t>(t)];
    if (item->RepairStatus == TRepairStatus::rsFailedToRepair) ++failed[static_cast<size_t>(t)];
  }
  for (int32_t r = 0; r < FReportStatus->Count(); ++r) {
    TtalvoRegistryReportItem* row = FReportStatus->Items(r);
    TtalvoRegistryTest* test = FTests->TestByIndex(row->GroupID());
    if (test == nullptr) continue;
    // A negative index becomes a very large number in this cast, so the size checks below catch it
    // too and give zero counts.
    const auto t = static_cast<size_t>(test->TestIndex());
    const int32_t p = t < problems.size() ? problems[t] : 0;
    const int32_t ok = t < repaired.size() ? repaired[t] : 0;
    const int32_t bad = t < failed.size() ? failed[t] : 0;
    row->ProblemsCount = p;
    row->RepairedCount = ok;
    row->FailedCount = bad;
    // True once something was fixed and nothing is left open. Failed repairs do not enter into it:
    // 3 fixed, 1 failed and 0 open still gives true.
    row->Repaired = p == 0 && ok >= 1;
    auto state = [&](const char* text, TItemColor color, int32_t image) {
      row->State = text;
      row->Color = color;
      row->TestStateImageIndex = image;
    };
    switch (test->Status()) {
      case TTestStatus::tsNotTested:
        state("Not tested", kClWindowText, 5);
        break;
      case TTestStatus::tsPending:
        state("Pending", kClWindowText, 1);
        break;
      case TTestStatus::tsTesting:
        state("Testing", kClWindowText, 3);
        break;
      // The row keeps the text, color and image it had before; the counts are still brought up to
      // date.
      case TTestStatus::tsRepairing:
        break;
      case TTestStatus::tsCanceled:
        state("Canceled", kClWindowText, 4);
        break;
      case TTestStatus::tsCompleted:
        // Open problems outweigh repairs, so 2 fixed with 1 open is "Failed". With nothing open, 0
        // fixed and 2 failed is "Failed" as well, 0 and 0 is "Passed", and 3 fixed is "Repaired".
        if (p >= 1 || (ok == 0 && bad > 0)) {
          state("Failed", kClRed, 4);
        } else if (ok == 0) {
          state("Passed", kClBlue, 2);
        } else {
          state("Repaired", kClGreen, 2);
        }
        break;
    }
    std::string info;
    // Once a repair has handled something, the text tells of its results and then of what is left.
    // With 2 fixed, 1 failed and 3 open it reads "Fixed 2 problems. Failed to fix 1 problem. 3
    // problems remain." Before that, it gives the number found, or stays empty when there is none.
    if (ok + bad >= 1) {
      if (ok >= 1)
        info += Plural(ok, "Fixed 1 problem. ", "Fixed " + std::to_string(ok) + " problems. ");
      if (bad >= 1)
        info += Plural(bad, "Failed to fix 1 problem. ",
                       "Failed to fix " + std::to_string(bad) + " problems. ");
      if (p >= 1)
        info += Plural(p, "1 problem remains. ", std::to_string(p) + " problems remain. ");
    } else if (p >= 1) {
      info = Plural(p, "Found 1 problem. ", "Found " + std::to_string(p) + " problems. ");
    }
    while (!info.empty() && info.back() == ' ') info.pop_back();
    row->InfoText = info;
    // Called last, when the row's counts, state and text agree with each other.
    row->DoItemChangedVisual();
  }
}

// ---- Repair ------------------------------------------------------------------------------------

void TtalvoRegistryCleanerTool::DoRepairBegin() {
  if (OnRepairBegin) OnRepairBegin(this);
  if (SkipChangeToolLogging) return;
  BeginLogEx();
  TtalvoChangeToolWrapper& change = ProgramSettings().ChangeTool();
  change.SetToolname("Fix, Clean, and Optimize the Registry");
  // ChangeMethod() reads the options of the current mode afresh, so the choice about undo
  // information is made at the start of each repair.
  change.SetChangeMethod(ChangeMethod());
  change.BeginUpdate();
  SetChangeBegun(true);
}

void TtalvoRegistryCleanerTool::DoRepairProgress(void* sender, int32_t position, int32_t max,
                                                 TtalvoInvalidRegistryItem* invalidItem,
                                                 bool& canceled) {
  UpdateStatuses();
  if (OnRepairProgress) OnRepairProgress(sender, position, max, invalidItem, canceled);
}

// The description is rebuilt and the rows are refreshed before OnRepairDone, so its handler can
// read both. Repair logs the same description afterwards.
void TtalvoRegistryCleanerTool::DoRepairDone(int32_t itemsRepaired, int32_t itemsFailed) {
  RebuildRepairResultsDescription();
  UpdateStatuses();
  if (OnRepairDone) OnRepairDone(this, itemsRepaired, itemsFailed);
  SetChangeBegun(false);
  ProgramSettings().ChangeTool().EndUpdate();
  EndLogEx();
}

// The first case that fits wins, and a success comes before anything else: 3 repaired and 2 failed
// reads "Repaired 3 registry problems." The totals cover the copies filed since the last Reset, so
// they can be higher than the figures of the latest repair.
void TtalvoRegistryCleanerTool::RebuildRepairResultsDescription() {
  const int32_t repaired = TotalRepairedCount();
  const int32_t failed = TotalFailedCount();
  if (repaired == 1) {
    FRepairResultsDescription = "Repaired 1 registry problem.";
  } else if (repaired > 1) {
    FRepairResultsDescription = "Repaired " + std::to_string(repaired) + " registry problems.";
  } else if (IsCancelled()) {
    FRepairResultsDescription = "Canceled";
  } else if (failed > 0) {
    // Repairs that all failed are no clean run: the summary says so.
    FRepairResultsDescription =
        failed == 1 ? "Failed to repair 1 registry problem."
                    : "Failed to repair " + std::to_string(failed) + " registry problems.";
  } else {
    FRepairResultsDescription = "No registry problems found.";
  }
}

// Repairs the chosen problems one by one and moves each from the problem list to FRepairedItems,
// whether or not it worked. A failed one is therefore not tried again by a second call; it takes a
// new scan to bring it back.
void TtalvoRegistryCleanerTool::Repair(TSelectionMode selectionMode, int32_t groupId,
                                       int32_t groupCount) {
  RemoveStarted = Now();
  TtalvoChangeToolWrapper& change = ProgramSettings().ChangeTool();
  change.BeginUpdateLog();
  // Each copy is stamped with this number, which lets ExcludeFailedItemsInLastRepairSession tell
  // the latest repair from earlier ones.
  ++FRepairSessionID;
  int32_t repaired = 0;
  int32_t failed = 0;
  int32_t counter = 0;
  bool canceled = false;
  bool associationsChanged = false;
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  int32_t total = 0;
  // The total serves the progress report alone. In group mode it is the caller's groupCount, and a
  // wrong value there changes the display but not which problems are repaired.
  switch (selectionMode) {
    case TSelectionMode::rmAll:
      total = problems.Count();
      break;
    case TSelectionMode::rmSelected:
      total = problems.SelectedCount();
      break;
    case TSelectionMode::rmChecked:
      total = problems.CheckedCount();
      break;
    case TSelectionMode::rmGroup:
      total = groupCount;
      break;
  }
  bool excludedAny = false;
  // Step 7 runs on every way out, also when an event handler raises.
  auto finish = [&] {
    problems.EndUpdate();
    change.EndUpdateLog();
    // Exclusions added in memory are written at once, so the next scan's reload keeps them.
    if (excludedAny) SaveSettings();
    if (associationsChanged)
      platform::shell::changeNotify(platform::shell::shcne::AssocChanged,
                                    platform::shell::shcnf::IdList);
    platform::flushRegistry();
    if (!IsCancelled()) RemoveStoped = Now();
  };
  problems.BeginUpdate();
  try {
    DoRepairBegin();
    // Runs from the end because Delete(i) moves later items down: after item 4 of 6 is removed,
    // the former item 5 sits at 4 but has been looked at already, and 3 comes next. A cancel is
    // noticed here, so the current problem is still counted and moved first.
    for (int32_t i = problems.Count() - 1; i >= 0 && !canceled; --i) {
      TtalvoInvalidRegistryItem* item = problems.Items(i);
      // Skips what is outside the selection. Group -1 stands for no group, so group mode then
      // repairs nothing.
      if ((selectionMode == TSelectionMode::rmChecked && !item->GetChecked()) ||
          (selectionMode == TSelectionMode::rmSelected && !item->GetSelected()) ||
          (selectionMode == TSelectionMode::rmGroup &&
           (groupId == -1 || item->GroupID() != groupId)))
        continue;
      ++counter;
      try {
        // False for a null test object too, since dynamic_cast of a null pointer gives null.
        const bool association = dynamic_cast<TInvalidFileAssoc*>(item->RefTestObject) != nullptr;
        item->Repair();
        if (item->RepairStatus == TRepairStatus::rsRepaired) {
          // The shell hears of changed associations only when one did change.
          associationsChanged |= association;
          change.DeleteCollectionItem(&problems, item->Hash());
        }
      } catch (...) {
        // A problem whose repair raised counts as failed; the repair goes on.
      }
      // Reported while the item is still in the problem list, so the handler gets a live item. The
      // rows refreshed by this call do not yet count it as handled; the next call, or
      // DoRepairDone, catches up.
      DoRepairProgress(this, counter, total, item, canceled);
      // The item's status decides, not whether the block above raised: an exception after a
      // successful repair still counts as repaired.
      if (item->RepairStatus == TRepairStatus::rsRepaired) {
        ++repaired;
        ++FRunningRepairedCount;
      } else {
        ++failed;
        // The exclusion is made in memory here and written once in finish, not once per failed
        // problem.
        if (ExcludeOnRepairFail) {
          ExcludeProblem(*item);
          ++FRunningWhitelistedCount;
          excludedAny = true;
        }
      }
      // The copy has to be made before Delete takes the item out of the list. SessionID is set
      // after Assign, so that it holds this repair's number whatever the item carried.
      TtalvoInvalidRegistryItem* copy = FRepairedItems->Add();
      copy->Assign(*item);
      copy->SessionID = FRepairSessionID;
      problems.Delete(i);
    }
    DoRepairDone(repaired, failed);
    LogLine(FRepairResultsDescription);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// ---- Exclusions --------------------------------------------------------------------------------

void TtalvoRegistryCleanerTool::ExcludeProblem(const TtalvoInvalidRegistryItem& item) {
  // The exclusion names the full key, made of the root key's name, a backslash and the key name,
  // together with the value name. It goes to the tool's own list and to the global one. Nothing is
  // saved here; that is left to the callers, who may add several in a row.
  const std::string key = platform::rootKeyName(item.RootKey) + "\\" + item.KeyName;
  FExclusions->AddExclusion(key, false, item.ValueName, false);
  AddGlobalExclusion(key, false, item.ValueName, false);
}

// Excludes the selected problems and returns how many there were. They stay in the problem list,
// and with none selected nothing is written.
int32_t TtalvoRegistryCleanerTool::ExcludeSelectedValues() {
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  int32_t n = 0;
  for (int32_t i = problems.Count() - 1; i >= 0; --i) {
    TtalvoInvalidRegistryItem* item = problems.Items(i);
    if (!item->GetSelected()) continue;
    ExcludeProblem(*item);
    ++n;
  }
  if (n > 0) {
    SaveSettings();
    platform::flushRegistry();
  }
  return n;
}

// Works on the copies in FRepairedItems, because Repair has already taken the problems out of the
// open list.
void TtalvoRegistryCleanerTool::ExcludeFailedItemsInLastRepairSession() {
  bool any = false;
  for (int32_t i = 0; i < FRepairedItems->Count(); ++i) {
    TtalvoInvalidRegistryItem* item = FRepairedItems->Items(i);
    // Any status other than rsRepaired counts as failed here, the same reading that Repair uses.
    if (item->RepairStatus == TRepairStatus::rsRepaired || item->SessionID != FRepairSessionID)
      continue;
    ExcludeProblem(*item);
    ++FRunningWhitelistedCount;
    ProgramSettings().ChangeTool().DeleteCollectionItem(FRepairedItems.get(), item->Hash());
    any = true;
  }
  if (any) {
    SaveSettings();
    platform::flushRegistry();
  }
}

// ---- Replacement targets -----------------------------------------------------------------------

void TtalvoRegistryCleanerTool::SearchForNewTargets() {
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  if (problems.Count() == 0) return;
  // Candidates of an earlier search are dropped first; otherwise a second search would list the
  // same files twice.
  problems.ClearTargets();
  TtalvoRegistryFileTool& files = *FFileTool;
  files.SearchPaths.clear();
  GetDrivesOfTypes(&files.SearchPaths, {platform::DriveType::Fixed}, true);
  files.FileMasks.clear();
  // FMaskProblems runs parallel to FileMasks: entry n holds the IDs of the problems that want mask
  // n. Both are emptied together and grow together, because TargetFound relies on equal positions.
  FMaskProblems.clear();
  for (int32_t i = 0; i < problems.Count(); ++i) {
    TtalvoInvalidRegistryItem* item = problems.Items(i);
    std::string name;
    // The diagnosis tells where the broken path is, in the value's name or in its data. Other
    // diagnoses give no file name to look for and are passed over.
    if (item->DiagnosisResult == TDiagnosisResult::drInvalidValueName) {
      name = FileNamePart(item->ValueName);
    } else if (item->DiagnosisResult == TDiagnosisResult::drInvalidValueData) {
      name = FileNamePart(item->ValueData);
    } else {
      continue;
    }
    // Problems that name the same file share one mask, and each gets every file found for it.
    auto same = std::find_if(files.FileMasks.begin(), files.FileMasks.end(),
                             [&](const std::string& m) { return platform::iequals(m, name); });
    if (same != files.FileMasks.end()) {
      // If problems 7 and 9 name "a.dll" and "A.DLL", there is one mask, "a.dll", and its entry
      // here becomes {7, 9}.
      FMaskProblems[static_cast<size_t>(same - files.FileMasks.begin())].push_back(item->ID());
      continue;
    }
    files.FileMasks.push_back(name);
    FMaskProblems.push_back({item->ID()});
  }
  if (files.FileMasks.empty()) return;
  const TOSVersion os = GetOSVersion();
  const std::string componentStore = GetWindowsFolder() + "WinSxS";
  // FoldersToExclude is not emptied between searches, so the folder is added only if it is not
  // there yet. On Windows NT, 2000 and XP it is not added by this code.
  if (os != TOSVersion::osWinNT && os != TOSVersion::osWin2000 && os != TOSVersion::osWinXP &&
      std::none_of(files.FoldersToExclude.begin(), files.FoldersToExclude.end(),
                   [&](const std::string& f) { return platform::iequals(f, componentStore); }))
    files.FoldersToExclude.push_back(componentStore);
  // Matches arrive through OnMatchFound and TargetFound while this runs. The sort below counts on
  // their having been delivered by the time it returns.
  files.StartScan();
  for (int32_t i = 0; i < problems.Count(); ++i)
    problems.Items(i)->AvailableTargets().SortByFilePath();
}

void TtalvoRegistryCleanerTool::TargetFound(TFileSearchRec& rec) {
  // The record names its mask as 1000 + the mask's index; a number that names no mask is no
  // candidate of any problem.
  const int64_t mask = static_cast<int64_t>(rec.Reserved1) - 1000;
  // With three masks the valid numbers are 1000 to 1002, and 1002 leads to entry 2. The
  // subtraction is done in 64 bits, so a number below 1000 turns negative and is refused here.
  if (mask < 0 || mask >= static_cast<int64_t>(FMaskProblems.size())) return;
  for (const int32_t id : FMaskProblems[static_cast<size_t>(mask)]) {
    // Problems are kept by ID and looked up again for each match, so one that has left the list
    // meanwhile is skipped.
    auto* item = dynamic_cast<TtalvoInvalidRegistryItem*>(InvalidRegistryItems().FindItemID(id));
    if (item != nullptr) AddTarget(*item, rec);
  }
}

// Gives the problem its own copy of the file's details, so several problems can share one found
// record. The event fires after the last field is filled in; the candidates are still in the order
// found, as sorting waits for the end of the search.
void TtalvoRegistryCleanerTool::AddTarget(TtalvoInvalidRegistryItem& problem,
                                          const TFileSearchRec& rec) {
  TtalvoInvalidRegistryItem* item = &problem;
  TtalvoFileDetails* target = item->AvailableTargets().Add();
  target->FileName = rec.FileName;
  target->FilePath = rec.FilePath;
  target->AlternateFileName = rec.AlternateFileName;
  target->Attributes = rec.Attributes;
  target->SetSize(static_cast<int64_t>(rec.Size));
  target->CreationTime = rec.CreationTime;
  target->LastAccessTime = rec.LastAccessTime;
  target->LastWriteTime = rec.LastWriteTime;
  target->Reserved0 = rec.Reserved0;
  target->Reserved1 = rec.Reserved1;
  if (OnTargetFound) OnTargetFound(this, item, target);
}

// ---- Change method -----------------------------------------------------------------------------

TtalvoRegistryCleanerOptions* TtalvoRegistryCleanerTool::OptionsOfMode(TOperationMode mode) {
  if (mode == TOperationMode::tomQuick || mode == TOperationMode::tomDeep)
    return FAutomaticOptions.get();
  if (mode == TOperationMode::tomCustom) return FManualOptions.get();
  return nullptr;
}

// Works out the method from the current mode's options and also stores it in FChangeMethod, which
// the destructor reads. Any mode but quick and deep falls back to the manual options here, so
// there is no null to handle.
TtalvoChangeMethod TtalvoRegistryCleanerTool::ChangeMethod() {
  if (RefreshRequired()) {
    FManualOptions->Refresh();
    FAutomaticOptions->Refresh();
  }
  TtalvoRegistryCleanerOptions* options =
      OperationMode == TOperationMode::tomQuick || OperationMode == TOperationMode::tomDeep
          ? FAutomaticOptions.get()
          : FManualOptions.get();
  FChangeMethod = options->SaveUndoInformation ? TtalvoChangeMethod::rmSaveUndoInformation
                                               : TtalvoChangeMethod::rmNone;
  return FChangeMethod;
}

void TtalvoRegistryCleanerTool::SetChangeBegun(bool value) {
  // Setting the same value again does nothing, which keeps BeginChange and EndChange in pairs even
  // when false is set twice, as by a repair's end and the next scan's start.
  if (value == FChangeBegun) return;
  FChangeBegun = value;
  if (value) {
    ProgramSettings().ChangeTool().BeginChange();
  } else {
    ProgramSettings().ChangeTool().EndChange();
  }
}

// The mode is kept in the tool and in the problem list, so it should be changed through this
// method to keep the two equal.
void TtalvoRegistryCleanerTool::SetIsInExpertMode(bool value) {
  FIsInExpertMode = value;
  InvalidRegistryItems().SetIsInExpertMode(value);
}

}  // namespace nimbrel
