// The drive checker tool: construction, options, the run over the checked rows, the engine's
// start, information, step and progress events, statistics, credits and quotients.
#include "tools/scandisk/talvoSectorionTool.h"

#include <algorithm>
#include <cmath>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/ScanDiskNtfsVolume.h"
#include "tools/scandisk/ScanDiskTestFat.h"
#include "tools/scandisk/ScanDiskTestNtNaitive.h"

namespace nimbrel {

namespace {

using S = TDriveState;

// Runs disk tests over the checked rows of the active option set and turns the outcome into row
// states, a one-line summary and statistics. A Start method picks the mode, StartTest prepares the
// manager and calls RunRow for one row after another, and EndRun sums up. During a test the
// manager's events come back through the handlers, which write to the row in FCurrentDiskDrive and
// advance FPosCur. FCancelled links StopTest with the run loop and the handlers. CurrentOptions
// follows FActiveTestMode, so results, statistics and estimates concern whichever set is active.
constexpr std::string_view kToolName = "SectorionTool";
constexpr std::string_view kAutoRepairCredit = "AutoRepairCredit";
constexpr std::string_view kManualRepairCredit = "ManualRepairCredit";
// Must equal the name in the test registry exactly, or RunRow passes over every test for a FAT
// volume.
constexpr const char* kFatTestName = "FAT TEST";

// Every "CHKDSK" of a text, any case, replaced by "Sectorion".
std::string withToolName(std::string text) {
  // Each search resumes 9 characters on, the length of the inserted word, so replaced text is not
  // scanned again.
  for (size_t at = platform::ifind(text, "CHKDSK"); at != std::string::npos;
       at = platform::ifind(text, "CHKDSK", at + 9)) {
    text.replace(at, 6, "Sectorion");
  }
  return text;
}

void setBool(TParams& params, std::string_view name, bool value) {
  params.ParamByName(name).SetBoolean(value);
}

// The names stand in the order of TDriveState, whose value is the index. A new state needs its
// name at the same position, or the lookup is wrong or runs past the table.
const char* stateName(TDriveState state) {
  static const char* const kNames[] = {"dsNone",
                                       "dsPending",
                                       "dsSkipped",
                                       "dsLockedAndSkipped",
                                       "dsTesting",
                                       "dsCancelled",
                                       "dsFailed",
                                       "dsComplete",
                                       "dsRepaired",
                                       "dsNeedsRepairScheduled",
                                       "dsRepairScheduled",
                                       "dsCancelledWithRepairScheduled"};
  return kNames[static_cast<size_t>(state)];
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

TSectorionTool::TSectorionTool(TLogUsageType logUsage, bool asSlaveTool) {
  Construct(logUsage, asSlaveTool);
}

TSectorionTool::TSectorionTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool) {
  // Construct creates both option sets under the default key, so they are given the caller's key
  // afterwards: key K gives K\Automatic and K\Advanced.
  Construct(logUsage, asSlaveTool);
  FOptionsKey = std::move(optionsKey);
  FAutomaticOptions->SetOptionsKey(FOptionsKey + "\\Automatic");
  FAdvancedOptions->SetOptionsKey(FOptionsKey + "\\Advanced");
}

// Shared by both constructors. The event lambdas capture this, so the tool must stay at its
// address for as long as the manager can raise events.
void TSectorionTool::Construct(TLogUsageType logUsage, bool asSlaveTool) {
  FRestartRequired = false;
  AllowSaveOptions = true;
  AsSlaveTool = asSlaveTool;
  SetRealToolID(7);
  SetLogUsage(logUsage);
  FCancelled = false;
  FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  FOptionsKey = std::string(kDefaultOptionsKey);
  FAutomaticOptions = std::make_unique<TSectorionToolOptions>(FOptionsKey + "\\Automatic");
  FAdvancedOptions = std::make_unique<TSectorionToolOptions>(FOptionsKey + "\\Advanced");
  FScandiskManager = std::make_unique<TScandiskManager>();
  TScandiskManager& m = *FScandiskManager;
  m.OnStart = [this](TCustomTest* t, const std::string& msg) { HandleStart(t, msg); };
  m.OnInfo = [this](TCustomTest* t, const std::string& msg, bool& c) { HandleInfo(t, msg, c); };
  // The own FAT checker of the 9x family reports its findings as warnings and errors: they are
  // logged like the info lines, so that the row's reading sees them.
  const auto logFatFinding = [this](TCustomTest* t, const std::string& msg, bool& c) {
    // Warnings and errors from other kinds of test are not passed on by this handler.
    if (dynamic_cast<TFatTest*>(t) != nullptr) HandleInfo(t, msg, c);
  };
  m.OnWarning = logFatFinding;
  m.OnError = logFatFinding;
  m.OnProgress = [this](TCustomTest* t, float p, const std::string& s, bool& c) {
    HandleProgress(t, p, s, c);
  };
  m.OnStep = [this](TCustomTest* t, bool& c) { HandleStep(t, c); };
  m.OnComplete = [this](TCustomTest* t, const std::string& msg, bool done) {
    HandleComplete(t, msg, done);
  };
  m.OnFailure = [this](TCustomTest* t, const std::string& msg) { HandleFailure(t, msg); };
  FCurrentDiskDrive = nullptr;
  FStats = std::make_unique<TSectorionToolDBStatistics>();
  FStats->ItemHandlers = this;
  FStateDefs = std::make_unique<TSectorionToolStates>();
  BeginLogEx();
  // Earlier durations are kept in fields, so the destructor can write all four back although a run
  // measures just one of them.
  int32_t scan = 0, removeUndo = 0, remove = 0, deepScan = 0;
  ProgramSettings().ChangeTool().RetrieveToolDurationTime(kToolName, scan, removeUndo, remove,
                                                          deepScan);
  ScanDuration = scan;
  RemoveUndoDuration = removeUndo;
  RemoveDuration = remove;
  DeepScanDuration = deepScan;
}

TSectorionTool::~TSectorionTool() {
  EndLogEx();
  // An end time exists only after a run that was not cancelled; without one the stored durations
  // are left alone.
  if (ScanStoped != 0) {
    // TDateTime counts days, so the difference times 86400 gives seconds: 0.0125 days become 1080.
    const auto seconds = static_cast<int32_t>(std::llround((ScanStoped - ScanStarted) * 86400.0));
    if (CurrentOptions().PerformFullSurfaceScan) {
      DeepScanDuration = seconds;
    } else {
      ScanDuration = seconds;
    }
    ProgramSettings().ChangeTool().UpdateToolDurationTime(
        kToolName, ScanDuration, RemoveUndoDuration, RemoveDuration, DeepScanDuration);
  }
  // Released in the body, while the manager and its volumes still exist; members are destroyed
  // only after it.
  FActiveTest.reset();
}

// ---- Options ---------------------------------------------------------------------------------

TSectorionToolOptions& TSectorionTool::CurrentOptions() {
  // Returns a reference, so a Start method that sets a flag changes the option set itself, and a
  // later SaveOptions saves that value.
  return FActiveTestMode == TSectorionTestMode::dmtmAdvanced ? *FAdvancedOptions
                                                             : *FAutomaticOptions;
}

void TSectorionTool::LoadOptions() {
  FAutomaticOptions->Load();
  FAdvancedOptions->Load();
  LoadStatistics();
  // Both option sets get the test dates from the statistics. The first record with the same drive
  // letter, in any case, decides; a zero date leaves the row's own date in place.
  for (TSectorionToolOptions* options : {FAutomaticOptions.get(), FAdvancedOptions.get()}) {
    TSectorionDiskDrives& rows = options->DiskDrives();
    for (int32_t i = 0; i < rows.Count(); ++i) {
      TSectorionDiskDriveItem& row = *rows.Items(i);
      for (int32_t r = 0; r < FStats->Collection().Count(); ++r) {
        const TToolDBStatItemSectorion* record = FStats->Record(r);
        if (record == nullptr || !platform::iequals(record->DriveLetter, row.DriveLetter()))
          continue;
        if (record->AnalysisDate != 0) row.LastTestDate = record->AnalysisDate;
        break;
      }
    }
  }
  // The boot-time checks already in BootExecute: a later run of any process removes a line once
  // the drive checks healthy, instead of leaving autochk to run at every start.
  PopulateRebootScheduledList();
}

void TSectorionTool::SaveOptions() {
  if (!AllowSaveOptions) return;
  FAutomaticOptions->Save();
  FAdvancedOptions->Save();
}

// ---- Runs ------------------------------------------------------------------------------------

void TSectorionTool::StartQuickTest() {
  // The mode comes first because CurrentOptions depends on it. Surface scan and fixing are both
  // turned off, so a quick test looks without repairing.
  FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  CurrentOptions().PerformFullSurfaceScan = false;
  CurrentOptions().AutomaticallyFixProblems = false;
  StartTest();
}

// Forces the surface scan but takes AutomaticallyFixProblems as the automatic set holds it.
void TSectorionTool::StartCompleteTest() {
  FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  CurrentOptions().PerformFullSurfaceScan = true;
  StartTest();
}

// Uses the advanced set unchanged, with its own rows and flags.
void TSectorionTool::StartCustomTest() {
  FActiveTestMode = TSectorionTestMode::dmtmAdvanced;
  StartTest();
}

void TSectorionTool::StopTest() {
  // The flag stops the loops between rows and tests, while Cancel reaches the test now running.
  // Setting the flag first means the handlers already answer with it when the test reacts.
  FCancelled = true;
  if (TCustomTest* test = FActiveTest.get()) test->Cancel();
}

// Carries out one run in the active mode. Row states are reset first, then the volumes are
// prepared, because RunRow matches rows against the manager's volumes. EndRun follows whether the
// rows were completed or cancelled.
void TSectorionTool::StartTest() {
  ScanStarted = Now();
  FCancelled = false;
  TSectorionToolOptions& options = CurrentOptions();
  TSectorionDiskDrives& rows = options.DiskDrives();
  rows.ResetStatus();
  FDrivesScanned = 0;
  if (OnWorkBegin) OnWorkBegin();
  WorkProgress(0, 100, "");
  if (OnPreSearchBegin) OnPreSearchBegin();
  try {
    FScandiskManager->InitializeObjects();
  } catch (...) {
    // The end event is also raised on failure, so a listener that saw the begin event gets its
    // counterpart before the exception goes on.
    if (OnPreSearchEnd) OnPreSearchEnd();
    throw;
  }
  if (OnPreSearchEnd) OnPreSearchEnd();
  FPosCur = 0;
  const int32_t checked = rows.CheckedCount();
  // A checked drive is worth 300 steps, or 500 with a surface scan: two drives give 600 or 1000.
  FPosMax = checked * 300 + (options.PerformFullSurfaceScan ? checked * 200 : 0);
  for (int32_t i = 0; i < rows.Count(); ++i) {
    if (FCancelled) {
      CancelFrom(i);
      break;
    }
    RunRow(i);
  }
  EndRun();
}

// Marks the checked rows from index on and leaves unchecked ones alone. A repair scheduled earlier
// remains visible in the combined state, which EndRun still counts as scheduled.
void TSectorionTool::CancelFrom(int32_t index) {
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  for (int32_t i = index; i < rows.Count(); ++i) {
    TSectorionDiskDriveItem& row = *rows.Items(i);
    if (!row.GetChecked()) continue;
    row.Status = "Cancelled";
    row.State = row.PreviousState == S::dsRepairScheduled ? S::dsCancelledWithRepairScheduled
                                                          : S::dsCancelled;
  }
}

// Tests one row: finds its volume, runs the registered tests that support it and logs the outcome.
// FCurrentDiskDrive and FActiveVolume are set only for this time, as the handlers read both.
void TSectorionTool::RunRow(int32_t index) {
  TSectorionToolOptions& options = CurrentOptions();
  TSectorionDiskDrives& rows = options.DiskDrives();
  TSectorionDiskDriveItem& row = *rows.Items(index);
  row.TestDescription.clear();
  row.Status.clear();
  if (!row.GetChecked()) {
    // An unchecked row with a scheduled repair shows its earlier status again, so the pending
    // repair is not hidden behind "Skipped".
    row.Status = row.State == S::dsRepairScheduled ? row.PreviousStatus : "Skipped";
    return;
  }
  FCurrentDiskDrive = &row;
  row.LogData().clear();
  FActiveVolume = nullptr;
  for (int32_t v = 0; v < FScandiskManager->VolumeCount(); ++v) {
    // The comparison is exact, so the drive letter must be written just like the volume's root
    // path.
    if (FScandiskManager->GetVolume(v)->GetRootPath() == row.DriveLetter()) {
      FActiveVolume = FScandiskManager->GetVolume(v);
      break;
    }
  }
  auto unableToAccess = [&row] {
    row.State = S::dsSkipped;
    // The opening words "Not tested" matter: EndRun looks for them to tell this row from one that
    // was merely skipped.
    row.Status = "Not tested:  Unable to access drive";
  };
  if (FActiveVolume == nullptr && !FCancelled) {
    unableToAccess();
    row.DoItemChangedVisual();
    LogRowOutcome(row);
    FCurrentDiskDrive = nullptr;
    return;
  }
  ++FDrivesScanned;
  const int32_t checked = rows.CheckedCount();
  if (checked != 0) {
    // Moves to the start of this drive's share, whatever the tests before it reported. With
    // FPosMax 1000 and two checked drives, the second starts at 500.
    FPosCur = static_cast<int32_t>(
        std::nearbyint(static_cast<double>(FPosMax) / checked * (FDrivesScanned - 1)));
  }
  if (OnNewVolume) OnNewVolume(this, index);
  row.LastTestDate = Now();
  row.State = S::dsTesting;

  TTestCaseManager& registry = TestCaseManager();
  const bool fatVolume = dynamic_cast<TFatVolume*>(FActiveVolume) != nullptr;
  bool tested = false;
  for (int32_t t = 0; t < registry.Count(); ++t) {
    if (FActiveVolume == nullptr || !registry.Supported(t, FActiveVolume)) continue;
    // Held in FActiveTest so that StopTest can reach it.
    FActiveTest = registry.Instantiate(FScandiskManager.get(), t, "test...", FActiveVolume, nullptr,
                                       TLogLevel::llError);
    // Catches a cancel that came while the test was being created, before any of it has run.
    if (FCancelled) {
      CancelFrom(index);
      FActiveTest.reset();
      break;
    }
    // FAT volumes are checked by the one test of this name, even when others in the registry
    // support them.
    if (fatVolume && registry.Strings(t) != kFatTestName) {
      FActiveTest.reset();
      continue;
    }
    SetTestParams(*FActiveTest);
    const bool ntTest = dynamic_cast<TNtNativeTest*>(FActiveTest.get()) != nullptr;
    const std::string kind = ntTest ? "NTFS" : "FAT";
    row.TestDescription =
        (options.PerformFullSurfaceScan ? "Deep Integrity Scan (" : "Integrity Scan (") + kind +
        ")";
    row.Status = "Testing...";
    // Last look at the flag before Start. This row is included in the cancelled ones, which
    // replaces its "Testing..." status.
    if (FCancelled) {
      CancelFrom(index);
      FActiveTest.reset();
      break;
    }
    if (OnNewTest) {
      OnNewTest(FActiveTest.get(),
                "Searching for errors on Drive " + FActiveVolume->GetRootPath().substr(0, 2));
    }
    FActiveTest->Start(false);
    tested = true;
    FActiveTest.reset();
  }
  // No test could take the volume (none registered for its system): it was not tested, and the
  // row must not stay "Testing...".
  if (!tested && row.State == S::dsTesting) unableToAccess();
  // The row was set to dsTesting above, so either state was reached during this run. The entry
  // stored under the row's hash is then removed.
  if (row.State == S::dsRepaired || row.State == S::dsRepairScheduled) {
    ProgramSettings().ChangeTool().DeleteCollectionItem(&rows, row.Hash());
  }
  LogRowOutcome(row);
  // From here on log and progress text no longer goes to this row.
  FCurrentDiskDrive = nullptr;
  FActiveVolume = nullptr;
}

// Turns the options into the parameters of the given kind of test; other kinds keep what they
// have. The names are looked up as text, so they must match those the test defines.
void TSectorionTool::SetTestParams(TCustomTest& test) {
  TSectorionToolOptions& options = CurrentOptions();
  const bool fix = options.AutomaticallyFixProblems;
  const bool full = options.PerformFullSurfaceScan;
  TParams& params = test.Params();
  if (dynamic_cast<TFatTest*>(&test) != nullptr) {
    for (const char* check : {"Check Compare Fats", "Check File Names", "Check File Dates",
                              "Check Cross Links", "Check Duplicate Names"}) {
      // The five checks run in either mode. Without fixing, "@Ignore" is on and the correcting
      // choices below are off.
      setBool(params, check, true);
      setBool(params, std::string(check) + "@Ignore", !fix);
    }
    for (const char* choice : {"Check Compare Fats@Copy Second", "Check File Names@Auto Rename",
                               "Check File Dates@Auto Correct", "Check Cross Links@Copy Data",
                               "Check Duplicate Names@Auto Rename Second"}) {
      setBool(params, choice, fix);
    }
    setBool(params, "Read Test", full);
    setBool(params, "Verify", fix);
    setBool(params, "Fix Errors", fix);
    setBool(params, "Scan Sectors", full);
    setBool(params, "Verbose", true);
    // An analysis writes nothing: the own checker does not even flush what it queued.
    setBool(params, "No Write", !fix);
  } else if (dynamic_cast<TNtNativeTest*>(&test) != nullptr) {
    const TOSVersion os = GetOSVersion();
    const bool readOnly = os >= TOSVersion::osWin2000 && os <= TOSVersion::osWin10;
    // On systems from Windows 2000 to Windows 10, fixing stays off for this test even when the
    // option asks for it.
    setBool(params, "Fix Errors", fix && !readOnly);
    setBool(params, "Scan Sectors", full);
    setBool(params, "Verbose", false);
  }
}

// Counts the row states, builds the summary and raises the closing events. It must run after the
// last row, since it reads only what the rows hold by then.
void TSectorionTool::EndRun() {
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  int32_t repaired = 0;
  int32_t scheduled = 0;
  int32_t failed = 0;
  int32_t notTested = 0;
  for (int32_t i = 0; i < rows.Count(); ++i) {
    const TSectorionDiskDriveItem& row = *rows.Items(i);
    const TDriveState state = row.State;
    if (state == S::dsRepaired) ++repaired;
    if (state == S::dsRepairScheduled || state == S::dsCancelledWithRepairScheduled) ++scheduled;
    if (state == S::dsFailed) ++failed;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // status begins with these words. Other skipped rows are not counted.
    if ((state == S::dsSkipped || state == S::dsLockedAndSkipped) &&
        row.Status.rfind("Not tested", 0) == 0) {
      ++notTested;
    }
  }
  const auto drives = [](int32_t n) {
    return n == 1 ? std::string("1 hard drive") : std::to_string(n) + " hard drives";
  };
  std::string description;
  // With nothing repaired or scheduled, the first that applies wins: cancelled, failed, not
  // tested, no errors. One failed and two untested drives give "Errors found on 1 hard drive. 2
  // hard drives not tested."
  if (repaired == 0 && scheduled == 0) {
    // The one line agrees with the rows: a failed or untested drive is never "no errors".
    if (FCancelled) {
      description = "Canceled.";
    } else if (failed > 0) {
      description = "Errors found on " + drives(failed) + ".";
    } else if (notTested > 0) {
      description = drives(notTested) + " not tested.";
    } else {
      description = "No hard drive errors detected.";
    }
    if (!FCancelled && failed > 0 && notTested > 0) {
      description += " " + drives(notTested) + " not tested.";
    }
  } else {
    // The sentences add up here. Two repaired, one scheduled and one failed give "Repaired errors
    // on 2 hard drives. Additional repairs are scheduled for next restart. Errors remain on 1 hard
    // drive."
    if (repaired == 1) {
      description = "Repaired errors on 1 hard drive.";
    } else if (repaired > 1) {
      description = "Repaired errors on " + std::to_string(repaired) + " hard drives.";
    }
    if (scheduled > 0) {
      description = repaired >= 1
                        ? description + " Additional repairs are scheduled for next restart."
                        : "Repairs are scheduled for next restart.";
    }
    if (failed > 0) description += " Errors remain on " + drives(failed) + ".";
    if (notTested > 0) description += " " + drives(notTested) + " not tested.";
  }
  FRepairResultsDescription = description;
  LogLine("Drive checker: " + description);
  // Once set, the flag stays set through later runs of the same tool, even if they schedule
  // nothing.
  FRestartRequired = FRestartRequired || scheduled > 0;
  if (FRestartRequired) SetRebootRequired(true);
  if (rows.Count() > 0) WorkProgress(100, 100, "");
  if (OnWorkhDone) OnWorkhDone();
  // A cancelled run sets no end time, because its length would say nothing about a full one.
  if (!FCancelled) ScanStoped = Now();
}

// Reports a percentage and adds the message to the current row's log. Position 450 of 600 gives
// 75; the product is 64-bit so that it cannot overflow, and the cap covers positions beyond max. A
// zero position or max gives 0.
void TSectorionTool::WorkProgress(int32_t position, int32_t max, const std::string& msg) {
  int32_t percent = 0;
  if (position != 0 && max > 0) {
    percent =
        std::min<int32_t>(100, static_cast<int32_t>(static_cast<int64_t>(position) * 100 / max));
  }
  if (OnWorkProgress) OnWorkProgress(percent, 100, msg);
  // Progress lines built by HandleProgress that continue with "Sectorion" are kept out of the log,
  // which they would otherwise fill with repeats. The two spaces before the dash must match the
  // text built there.
  if (FCurrentDiskDrive != nullptr && !platform::trimText(msg).empty() &&
      msg.find("Repairing " + FCurrentDiskDrive->DriveLetter() + "  - Sectorion") ==
          std::string::npos) {
    FCurrentDiskDrive->LogData().push_back(msg);
  }
}

// Blank text is dropped, as is text that arrives while no row is being tested.
void TSectorionTool::LogText(const std::string& text) {
  if (FCurrentDiskDrive != nullptr && !platform::trimText(text).empty()) {
    FCurrentDiskDrive->LogData().push_back(text);
  }
}

void TSectorionTool::LogRowOutcome(const TSectorionDiskDriveItem& row) {
  LogLine("Drive checker: " + row.DriveLetter() + " " + stateName(row.State) + ": " + row.Status);
}

// ---- The engine's events ---------------------------------------------------------------------

void TSectorionTool::HandleStart(TCustomTest* /*sender*/, const std::string& msg) {
  // A new test counts its percentage from 0, so HandleProgress must not compare it with the last
  // value of the test before.
  FLastPct = 0;
  LogText(msg);
}

void TSectorionTool::HandleInfo(TCustomTest* sender, const std::string& msg, bool& cancel) {
  LogText(msg);
  // Kept because HandleProgress shows the latest message as the status of an NTFS volume.
  FActiveTestInfo = msg;
  if (OnTestInfo) OnTestInfo(sender, msg, cancel);
}

// Assigns the flag in both directions, so a cancel value already set by someone else is
// overwritten.
void TSectorionTool::HandleStep(TCustomTest* /*sender*/, bool& cancel) { cancel = FCancelled; }

// Turns a test's fraction into a row status and a step in the overall position. FAT volumes show a
// fixed sentence, NTFS volumes the last info message, and others an empty text.
void TSectorionTool::HandleProgress(TCustomTest* sender, float percentage,
                                    const std::string& /*status*/, bool& cancel) {
  cancel = FCancelled;
  std::string text;
  if (dynamic_cast<TFatVolume*>(FActiveVolume) != nullptr) {
    text = "Sectorion is performing disk integrity tests";
  } else if (dynamic_cast<TNtfsVolume*>(FActiveVolume) != nullptr) {
    text = FActiveTestInfo;
  }
  text = withToolName(std::move(text));
  const auto pct = static_cast<int32_t>(std::nearbyint(percentage * 100.0f));
  if (OnTestProgress) OnTestProgress(sender, pct, 100, text);
  if (FCurrentDiskDrive != nullptr) FCurrentDiskDrive->Status = text;
  // Adds only the gain since the last event: from 40 to 55 adds 15. A lower value is taken as a
  // new pass starting at 0, so 10 after 100 adds 10.
  FPosCur += pct >= FLastPct ? pct - FLastPct : pct;
  FLastPct = pct;
  const std::string drive = FCurrentDiskDrive ? FCurrentDiskDrive->DriveLetter() : std::string();
  WorkProgress(FPosCur, FPosMax, "Repairing " + drive + "  - " + text.substr(0, 1024));
}

// ---- Details ---------------------------------------------------------------------------------

void TSectorionTool::GetRepairDetails(std::vector<std::string>* strings, bool clearStrings) {
  if (strings == nullptr) return;
  // With clearStrings false the table is appended to what the list already holds.
  if (clearStrings) strings->clear();
  strings->push_back("<B>Drive</B><IND x=\"100\"><B>Status</B><HR>");
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  const int image = DetailImageIndexOf("SECTORIONDRIVEIMAGE");
  for (int32_t i = 0; i < rows.Count(); ++i) {
    TSectorionDiskDriveItem& row = *rows.Items(i);
    // The indent of 100 repeats that of the heading, which keeps the status column aligned.
    strings->push_back("<IMG src=\"idx:" + std::to_string(image) + "\">&nbsp;" + row.DriveLetter() +
                       "<IND x=\"100\">" + row.Status);
  }
}

// Replaces the user's selection: failed rows become checked and all others unchecked, so a
// following run covers only the failures.
void TSectorionTool::FilterFailedResultsOnly() {
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  for (int32_t i = 0; i < rows.Count(); ++i) {
    rows.Items(i)->SetChecked(rows.Items(i)->State == S::dsFailed);
  }
}

// Depends on the active option set, so the mode and its surface scan flag must be set before
// asking.
std::string TSectorionTool::ETA() {
  return GetDurationEstimateText(
      GetDuration(true, false, false, CurrentOptions().PerformFullSurfaceScan));
}

// ---- Results and statistics ------------------------------------------------------------------

void TSectorionTool::LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress) {
  // Quick and deep results both belong to the automatic set; any other mode reads into the set
  // that is active now.
  if (operationMode == TOperationMode::tomQuick || operationMode == TOperationMode::tomDeep) {
    FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  }
  ProgramSettings().ChangeTool().LoadCollection(&CurrentOptions().DiskDrives(), false, progress,
                                                nullptr);
}

void TSectorionTool::SaveResults(IDBEnumeratorProgress* progress) {
  // The records must be rebuilt from the rows first, because the custom data saved with the
  // collection comes from them. If validation against the row count fails, nothing is saved.
  UpdateStatisticsData();
  if (FStats->ValidateCustomData(CurrentOptions().DiskDrives().Count())) {
    ProgramSettings().ChangeTool().SaveCollection(&CurrentOptions().DiskDrives(),
                                                  FStats->GetCustomData(), false, progress);
  }
}

void TSectorionTool::ClearResults(TOperationMode operationMode) {
  if (operationMode == TOperationMode::tomQuick || operationMode == TOperationMode::tomDeep) {
    FActiveTestMode = TSectorionTestMode::dmtmAutomatic;
  }
  CurrentOptions().DiskDrives().Clear();
  // Done between Clear and Load, while the set has no rows, so the statistics end up without
  // records.
  UpdateStatisticsData();
  CurrentOptions().Load();
}

void TSectorionTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      &CurrentOptions().DiskDrives(), count, recordDate, customData);
  FStats->SetAvailable(available);
  // Older values stay in FStats, but the getters below check availability first and do not return
  // them.
  if (!available) return;
  FStats->SetCount(count);
  FStats->SetRecordDate(recordDate);
  FStats->SetCustomData(customData);
}

// Rebuilds the records from scratch, one for each row in row order, and marks them available even
// when there are no rows.
void TSectorionTool::UpdateStatisticsData() {
  FStats->SetAvailable(true);
  TToolDBStatCollection& records = FStats->Collection();
  records.Clear();
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  for (int32_t i = 0; i < rows.Count(); ++i) {
    TSectorionDiskDriveItem& row = *rows.Items(i);
    // The collection must create items of this type, as the result of the cast is used directly.
    auto* record = dynamic_cast<TToolDBStatItemSectorion*>(records.Add());
    record->DriveLetter = row.DriveLetter();
    // The state is kept as the enum's number and SaveStatItem writes it out, so reordering
    // TDriveState would change the meaning of saved data.
    record->State = static_cast<int32_t>(row.State);
    record->AnalysisDate = row.LastTestDate;
  }
  FStats->SetRepack();
  FStats->SetFailedDrivesCount(CurrentOptions().FailedDrivesCount());
}

// Saves the statistics alone, under the table name of the active rows and with the present time as
// record date; the rows themselves are not written.
void TSectorionTool::SaveStatisticsData() {
  if (FStats->ValidateCustomData(FStats->ItemsCount())) {
    ProgramSettings().ChangeTool().SaveStatisticsByName(
        CurrentOptions().DiskDrives().GetTableName(), Now(), FStats->ItemsCount(),
        FStats->GetCustomData());
  }
}

// Looks at the records, not the rows, so it answers from loaded statistics even before any test
// has run.
bool TSectorionTool::StatisticsHasFailedDrive() {
  for (int32_t i = 0; i < FStats->Collection().Count(); ++i) {
    const TToolDBStatItemSectorion* record = FStats->Record(i);
    if (record && record->State == static_cast<int32_t>(S::dsFailed)) return true;
  }
  return false;
}

TDateTime TSectorionTool::LastQuickAnalysis() {
  // Zero stands for no known date; the three getters after it follow the same rule.
  return FStats->GetAvailable() ? FStats->GetLastQuickAnalysis() : 0;
}
TDateTime TSectorionTool::LastDeepAnalysis() {
  return FStats->GetAvailable() ? FStats->GetLastDeepAnalysis() : 0;
}
TDateTime TSectorionTool::LastQuickRepair() {
  return FStats->GetAvailable() ? FStats->GetLastQuickRepair() : 0;
}
TDateTime TSectorionTool::LastDeepRepair() {
  return FStats->GetAvailable() ? FStats->GetLastDeepRepair() : 0;
}
TOperationMode TSectorionTool::LastAnalysisOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TSectorionTool::LastRepairOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// Writes one record as three child elements with text. An index of -1, an empty node or an unknown
// record writes nothing.
void TSectorionTool::SaveStatItem(pugi::xml_node node, int32_t index) {
  if (!node || index == -1) return;
  const TToolDBStatItemSectorion* record = FStats->Record(index);
  if (record == nullptr) return;
  auto text = [&node](const char* name, const std::string& value) {
    node.append_child(name).append_child(pugi::node_pcdata).set_value(value.c_str());
  };
  text("DriveLetter", record->DriveLetter);
  text("State", std::to_string(record->State));
  text("AnalysisDate", StatDateTimeToStr(record->AnalysisDate));
}

// The counterpart of SaveStatItem, using the same element names. A missing or empty element leaves
// the record's value as it was, so partial data does not erase anything.
void TSectorionTool::LoadStatItem(pugi::xml_node node, int32_t index) {
  TToolDBStatItemSectorion* record = FStats->Record(index);
  if (!node || record == nullptr) return;
  std::string text;
  if (GetXMLChildText(node, "DriveLetter", text) && !text.empty()) record->DriveLetter = text;
  if (GetXMLChildText(node, "State", text) && !text.empty()) {
    try {
      // Leading digits are enough for stoi, so "5x" gives 5; text without a number, or one too
      // large, throws.
      record->State = std::stoi(text);
    } catch (const std::exception&) {
      // an unreadable number keeps the record's state
    }
  }
  if (GetXMLChildText(node, "AnalysisDate", text) && !text.empty()) {
    record->AnalysisDate = StatStrToDateTime(text);
  }
}

// ---- Credits and quotients -------------------------------------------------------------------

TDateTime TSectorionTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, kAutoRepairCredit, FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TSectorionTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, kAutoRepairCredit, FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TSectorionTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, kManualRepairCredit, FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TSectorionTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, kManualRepairCredit, FStateDefs->GetToolRegRootKey(), false,
                        value);
  // A manual repair moves the automatic credit as well, whereas SetAutoRepairCredit leaves the
  // manual one untouched.
  SetAutoRepairCredit(value);
}

TDateTime TSectorionTool::GetActualRepairCredit() {
  // The later of the two dates counts, since the automatic credit can be set on its own.
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

// Adds a score for the days since the last repair credit to one for the number of failed drives.
// The second part is left out when no statistics are available.
int32_t TSectorionTool::HealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  // A credit dated in the future gives 0 at once and keeps the day count below from being
  // negative.
  if (now < credit) return 0;
  // Only full days count: 3.9 days give 3. With a credit of 0 the result is the whole day number
  // of today, a very large age.
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  int32_t score = FStateDefs->LastOptimizationDateScores().Estimate(days);
  if (FStats->GetAvailable()) score += FStateDefs->Ranges.Estimate(FStats->GetFailedDrivesCount());
  return score;
}

// ---- The face --------------------------------------------------------------------------------

std::unique_ptr<ISectorionTool> MakeSectorionTool(const std::string& optionsKey, bool asSlaveTool,
                                                  TLogUsageType logUsage) {
  return std::make_unique<TSectorionTool>(optionsKey, logUsage, asSlaveTool);
}

}  // namespace nimbrel
