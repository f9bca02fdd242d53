#include "products/nimbrel/talvoCVNHomePageCollection1.h"

#include <exception>
#include <stdexcept>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"

namespace nimbrel {

using TS = TtalvoCVNHomePageToolState;

// ---- The family ------------------------------------------------------------------------------

bool TtalvoCVNHomePageToolItem::StatisticsValid() {
  IHomePageTool& tool = HomeTool();
  return tool.StatisticsAvailable() && tool.StatisticsValidAnalysis();
}

bool TtalvoCVNHomePageToolItem::CreditPassed() { return !(Now() < GetActualRepairCredit()); }

int32_t TtalvoCVNHomePageToolItem::GetHealthQuotient() {
  return StatisticsValid() ? HomeTool().HealthQuotient() : 0;
}

int32_t TtalvoCVNHomePageToolItem::GetSecurityQuotient() {
  return StatisticsValid() ? HomeTool().SecurityQuotient() : 0;
}

THPClassification TtalvoCVNHomePageToolItem::GetProblemClassification() {
  if (HomeTool().StatisticsAvailable() && CreditPassed() && HomeTool().StatisticsCount() > 0)
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- Internet speed --------------------------------------------------------------------------

TtalvoCVNHomePageToolItemWavelift::TtalvoCVNHomePageToolItemWavelift(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.wavelift) FWaveliftTool = makers.wavelift(logUsage, true);
  if (!FWaveliftTool) throw ENBLToolMissing("The network optimizer (TtalvoWaveliftTool)");
}

void TtalvoCVNHomePageToolItemWavelift::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  DoAnalysisBegin(this);
  try {
    FWaveliftTool->SetAllFromRegistry();
    DoRepairProgress(this, 100, 100, "");
  } catch (...) {
    DoAnalysisEnd(this);
    throw;
  }
  DoAnalysisEnd(this);
}

void TtalvoCVNHomePageToolItemWavelift::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IWaveliftTool& tool = *FWaveliftTool;
  tool.BeginSlaveLogEx();
  tool.SetFastAnalysis(false);
  tool.OnRepairBegin = [this] { DoRepairBegin(this); };
  tool.OnRepairProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnRepairDone = [this] { DoRepairEnd(this); };
  if (!tool.IsOptimized()) {
    tool.OptimizeSettings();
    tool.SaveToRegistry();
  }
  tool.EndSlaveLogEx();
}

THPClassification TtalvoCVNHomePageToolItemWavelift::GetProblemClassification() {
  if (FWaveliftTool->StatisticsAvailable() && CreditPassed() && !FWaveliftTool->IsOptimized())
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- Memory levels ---------------------------------------------------------------------------

TtalvoCVNHomePageToolItemMemDefrag::TtalvoCVNHomePageToolItemMemDefrag(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.memDefrag) FMemDefragTool = makers.memDefrag(kRamwrightKey, true, logUsage);
  if (!FMemDefragTool) throw ENBLToolMissing("The memory optimizer (TtalvoMemDefragTool)");
}

void TtalvoCVNHomePageToolItemMemDefrag::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FMemDefragTool->StopDefrag();
}

void TtalvoCVNHomePageToolItemMemDefrag::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  // Nothing to run: the memory figures are read live whenever they are needed.
  DoAnalysisBegin(this);
  if (!FMemDefragTool->MemoryMeasured()) {
    // No memory status, no figure: the check is skipped as not measured.
    Skipped = true;
    FState = TS::tsSkipped;
    DoAnalysisEnd(this);
    return;
  }
  DoRepairProgress(this, 100, 100, "");
  DoAnalysisEnd(this);
  if (FState != TS::tsComplete) FState = TS::tsComplete;
}

void TtalvoCVNHomePageToolItemMemDefrag::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IMemDefragTool& tool = *FMemDefragTool;
  if (!tool.MemoryMeasured()) {
    // A pass could not measure what it recovered: it is not run.
    Skipped = true;
    return;
  }
  tool.BeginSlaveLogEx();
  tool.OnProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnDefragBegin = [this] { DoRepairBegin(this); };
  tool.OnDefragEnd = [this] { DoRepairEnd(this); };
  tool.DefragMemoryEx(0);
  tool.EndSlaveLogEx();
}

THPClassification TtalvoCVNHomePageToolItemMemDefrag::GetProblemClassification() {
  if (CreditPassed() && FMemDefragTool->Fragmentation() * 100.0 > 50.0)
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- Startup speed ---------------------------------------------------------------------------

TtalvoCVNHomePageToolItemStartupOptimizer::TtalvoCVNHomePageToolItemStartupOptimizer(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage), FLogUsage(logUsage) {
  if (makers.startupOptimizer) FStartupOptimizerTool = makers.startupOptimizer();
  if (FStartupOptimizerTool == nullptr)
    throw ENBLToolMissing("The startup optimizer (TtalvoStartupOptimizer3Tool)");
}

TtalvoCVNHomePageToolItemStartupOptimizer::~TtalvoCVNHomePageToolItemStartupOptimizer() {
  ClearToolEvents();
}

void TtalvoCVNHomePageToolItemStartupOptimizer::ClearToolEvents() {
  IStartupOptimizerTool& tool = *FStartupOptimizerTool;
  tool.OnWorkBegin = nullptr;
  tool.OnWorkProgress = nullptr;
  tool.OnWorkDone = nullptr;
  tool.OnRemoveBegin = nullptr;
  tool.OnRemoveEnd = nullptr;
  tool.ClearToolProgressIntf();
}

void TtalvoCVNHomePageToolItemStartupOptimizer::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FStartupOptimizerTool->StopOptimization();
}

void TtalvoCVNHomePageToolItemStartupOptimizer::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  IStartupOptimizerTool& tool = *FStartupOptimizerTool;
  tool.OnWorkBegin = [this] { DoAnalysisBegin(this); };
  tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnWorkDone = [this] { DoAnalysisEnd(this); };
  // The tool outlives the item: its events are cleared also when the analysis raises.
  try {
    tool.StartQuickOptimization(this, true);
    // The rated items come with the file-information service's answer. The wait asks the
    // runner now and then, so that a cancel of the scan ends it.
    const TFileInfoAnswerState state = tool.WaitForFileInfoAnswer([this, &tool] {
      DoAnalysisProgress(this, 100, 100, "");
      return FState != TS::tsCancelled && !tool.Cancelled();
    });
    if (state == TFileInfoAnswerState::fasFailed) {
      throw std::runtime_error("The file-information service did not answer: " +
                               tool.FileInfoAnswerFailure());
    }
    // A cancel or a quit ended the wait before anything was rated: the analysis found nothing
    // to report, and so it ends as cancelled, not as "found 0".
    if (state != TFileInfoAnswerState::fasHandled) {
      FState = TS::tsCancelled;
      Skipped = true;
    }
  } catch (...) {
    ClearToolEvents();
    throw;
  }
  ClearToolEvents();
}

void TtalvoCVNHomePageToolItemStartupOptimizer::StartRepair(TOperationMode mode,
                                                            bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IStartupOptimizerTool& tool = *FStartupOptimizerTool;
  try {
    tool.BeginLogEx(this);
    tool.BeginSlaveLogEx();
    tool.OnRemoveBegin = [this] { DoRepairBegin(this); };
    tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
      DoRepairProgress(this, p, m, s);
    };
    tool.OnRemoveEnd = [this] { DoRepairEnd(this); };
    // A program that could not be turned off fails the repair after the others were tried; the
    // log brackets are closed either way.
    std::exception_ptr refused;
    try {
      tool.RemoveDangerousAndUnnecessary(this);
    } catch (...) {
      refused = std::current_exception();
    }
    tool.EndSlaveLogEx();
    tool.EndLogEx();
    if (refused) std::rethrow_exception(refused);
  } catch (...) {
    ClearToolEvents();
    throw;
  }
  ClearToolEvents();
}

THPClassification TtalvoCVNHomePageToolItemStartupOptimizer::GetProblemClassification() {
  IStartupOptimizerTool& tool = *FStartupOptimizerTool;
  if (tool.StatisticsAvailable() && CreditPassed() &&
      (tool.StatisticsDangerousCount() > 0 || tool.StatisticsUnnecessaryCount() > 0))
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- Registry errors -------------------------------------------------------------------------

TtalvoCVNHomePageToolItemRegistryCleaner::TtalvoCVNHomePageToolItemRegistryCleaner(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.registryCleaner)
    FRegCleanerTool = makers.registryCleaner(kRegistryCleanerKey, true, logUsage);
  if (!FRegCleanerTool) throw ENBLToolMissing("The registry cleaner (TtalvoRegistryCleanerTool)");
}

void TtalvoCVNHomePageToolItemRegistryCleaner::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FRegCleanerTool->StopScan();
}

void TtalvoCVNHomePageToolItemRegistryCleaner::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  IRegistryCleanerTool& tool = *FRegCleanerTool;
  tool.OnWorkBegin = [this] { DoAnalysisBegin(this); };
  tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnWorkDone = [this] { DoAnalysisEnd(this); };
  tool.SetOperationMode(TOperationMode::tomQuick);
  tool.StartQuickOptimization(false);
}

void TtalvoCVNHomePageToolItemRegistryCleaner::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IRegistryCleanerTool& tool = *FRegCleanerTool;
  tool.BeginSlaveLogEx();
  tool.OnRepairBegin = [this] { DoRepairBegin(this); };
  tool.OnRepairProgress = [this](int32_t p, int32_t m, const std::string&) {
    DoRepairProgress(this, p, m, "");
  };
  tool.OnRepairDone = [this] { DoRepairEnd(this); };
  tool.Repair(TSelectionMode::rmChecked, -1, 0);
  tool.EndSlaveLogEx();
}

// ---- Drive corruption ------------------------------------------------------------------------

TtalvoCVNHomePageToolItemSectorion::TtalvoCVNHomePageToolItemSectorion(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.sectorion) FSectorionTool = makers.sectorion(kSectorionKey, true, logUsage);
  if (!FSectorionTool) throw ENBLToolMissing("The drive checker (TSectorionTool)");
  ISectorionTool& tool = *FSectorionTool;
  tool.OnPreSearchBegin = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved1();
  };
  tool.OnPreSearchEnd = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved2();
  };
  tool.LoadOptions();
  tool.AutomaticOptions().SetAutomaticallyFixProblems(false);
  tool.AutomaticOptions().SetPerformFullSurfaceScan(false);
  tool.SetActiveTestModeAutomatic();
}

std::string TtalvoCVNHomePageToolItemSectorion::GetCancelWarning() {
  if (IsVistaOrLater()) return "This test cannot be cancelled";
  return TtalvoCVNHomePageToolItem::GetCancelWarning();
}

std::string TtalvoCVNHomePageToolItemSectorion::SystemDrive() {
  const std::string windir = ExpandEnvironmentVars("%windir%");
  std::string drive;
  if (windir.size() >= 2 && windir[1] == ':') drive = windir.substr(0, 2);
  if (drive.empty()) drive = "C:";
  if (drive.back() != '\\') drive += '\\';
  return drive;
}

void TtalvoCVNHomePageToolItemSectorion::SelectDrives(bool allDrives) {
  ISectorionToolOptions& options = FSectorionTool->AutomaticOptions();
  const std::string system = SystemDrive();
  for (int32_t i = 0; i < options.DriveCount(); ++i)
    options.SetDriveChecked(i, allDrives || platform::iequals(options.DriveLetter(i), system));
}

void TtalvoCVNHomePageToolItemSectorion::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FSectorionTool->StopTest();
}

void TtalvoCVNHomePageToolItemSectorion::RunAnalysis(TOperationMode mode, bool ignoreCredit) {
  if (mode == TOperationMode::tomDeep) {
    TtalvoCVNHomePageToolItem::StartDeepAnalysis(ignoreCredit);
  } else {
    TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  }
  ISectorionTool& tool = *FSectorionTool;
  tool.OnWorkBegin = [this] { DoAnalysisBegin(this); };
  tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnWorkhDone = [this] { DoAnalysisEnd(this); };
  SelectDrives(mode == TOperationMode::tomDeep);
  FNotTested.clear();
  tool.StartQuickTest();
  NoteUntestedDrives();
}

void TtalvoCVNHomePageToolItemSectorion::NoteUntestedDrives() {
  ISectorionToolOptions& options = FSectorionTool->AutomaticOptions();
  std::string untested;
  bool failed = false;
  for (int32_t i = 0; i < options.DriveCount(); ++i) {
    if (!options.GetDriveChecked(i)) continue;
    const TDriveState state = options.DriveState(i);
    // A failed, repaired or scheduled drive is a result the check reports as it stands.
    failed = failed || state == TDriveState::dsFailed || state == TDriveState::dsRepaired ||
             state == TDriveState::dsRepairScheduled;
    const std::string status = options.DriveStatus(i);
    if ((state == TDriveState::dsSkipped || state == TDriveState::dsLockedAndSkipped) &&
        status.rfind("Not tested", 0) == 0) {
      // "Not tested:  Unable to access drive" -> "D:\ Unable to access drive"
      const size_t at = status.find_first_not_of(" :", std::string_view("Not tested").size());
      untested += (untested.empty() ? "" : "; ") + options.DriveLetter(i) +
                  (at == std::string::npos ? std::string() : " " + status.substr(at));
    }
  }
  // A drive that could not be checked is no healthy drive: when nothing else came of the run,
  // the check says so instead of "found 0 problems".
  if (!failed && !untested.empty()) {
    FNotTested = "not tested: " + untested;
    Skipped = true;
  }
}

void TtalvoCVNHomePageToolItemSectorion::StartQuickAnalysis(bool ignoreCredit) {
  RunAnalysis(TOperationMode::tomQuick, ignoreCredit);
}

void TtalvoCVNHomePageToolItemSectorion::StartDeepAnalysis(bool ignoreCredit) {
  RunAnalysis(TOperationMode::tomDeep, ignoreCredit);
}

void TtalvoCVNHomePageToolItemSectorion::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  ISectorionTool& tool = *FSectorionTool;
  tool.BeginSlaveLogEx();
  tool.OnWorkBegin = [this] { DoRepairBegin(this); };
  tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnWorkhDone = [this] { DoRepairEnd(this); };
  tool.SetOperationMode(mode);
  SelectDrives(mode == TOperationMode::tomDeep);
  tool.AutomaticOptions().SetAutomaticallyFixProblems(true);
  FNotTested.clear();
  tool.StartTest();
  NoteUntestedDrives();
  tool.EndSlaveLogEx();
}

THPClassification TtalvoCVNHomePageToolItemSectorion::GetProblemClassification() {
  if (FSectorionTool->StatisticsAvailable() && CreditPassed() &&
      FSectorionTool->StatisticsHasFailedDrive())
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- System and internet clutter -------------------------------------------------------------

TtalvoCVNHomePageToolItemSystemClutter::TtalvoCVNHomePageToolItemSystemClutter(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.pcCleanup) FPcCleanupTool = makers.pcCleanup(kPcCleanupKey, true, logUsage);
  if (!FPcCleanupTool) throw ENBLToolMissing("The PC cleanup tool (TPcCleanupToolNoLock)");
  FPcCleanupTool->SetOptionsDefaults();
}

void TtalvoCVNHomePageToolItemSystemClutter::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FPcCleanupTool->StopCleanup();
}

void TtalvoCVNHomePageToolItemSystemClutter::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  IPcCleanupTool& tool = *FPcCleanupTool;
  tool.SetCleanupMode(TRepairMode::rmQuick);
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    if (IRemovalTool* removal = tool.GetToolByGroupIndex(i)) removal->SetIsAnalyzed(false);
  }
  tool.OnWorkBegin = [this] { DoAnalysisBegin(this); };
  tool.OnToolProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnWorkDone = [this] { DoAnalysisEnd(this); };
  tool.OnPreSearchBegin = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved1();
  };
  tool.OnPreSearchEnd = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved2();
  };
  tool.OnWorkProgress = nullptr;
  tool.OnToolBegin = nullptr;
  tool.OnToolDone = nullptr;
  tool.OnAnalyzeBegin = nullptr;
  tool.OnAnalyzeProgress = nullptr;
  tool.OnAnalyzeDone = nullptr;
  tool.SetInAnalyzeMode(true);
  FNotMeasured.clear();
  tool.StartQuickCleanup();
  NoteWhatWasNotMeasured();
  if (Skipped) FState = TS::tsSkipped;
}

void TtalvoCVNHomePageToolItemSystemClutter::NoteWhatWasNotMeasured() {
  IPcCleanupTool& tool = *FPcCleanupTool;
  for (int32_t i = 0; i < tool.GroupCount() && FNotMeasured.empty(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    if (removal != nullptr && tool.GetGroupChecked(i)) FNotMeasured = removal->NotMeasured();
  }
  // A figure without the file tools' part is no figure: the check is skipped, never 0.
  if (!FNotMeasured.empty()) Skipped = true;
}

void TtalvoCVNHomePageToolItemSystemClutter::StartRepair(TOperationMode mode, bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IPcCleanupTool& tool = *FPcCleanupTool;
  tool.BeginSlaveLogEx();
  tool.SetCleanupMode(TRepairMode::rmQuick);
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    if (IRemovalTool* removal = tool.GetToolByGroupIndex(i)) {
      removal->OnSearchProgress = [this](int32_t p, int32_t m, const std::string& s) {
        DoProgress(this, p, m, s);
      };
    }
  }
  tool.OnWorkBegin = [this] { DoRepairBegin(this); };
  tool.OnWorkProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnWorkDone = [this] { DoRepairEnd(this); };
  tool.SetInAnalyzeMode(false);
  FNotMeasured.clear();
  // Only what the analysis listed is removed: a store it did not list stays as it is.
  std::vector<int32_t> passedOver;
  for (int32_t i = 0; ListedForRepair && i < tool.GroupCount(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    if (removal == nullptr || !tool.GetGroupChecked(i) || ListedForRepair(*removal)) continue;
    tool.SetGroupChecked(i, false);
    passedOver.push_back(i);
  }
  struct CheckedAgain {
    IPcCleanupTool& tool;
    const std::vector<int32_t>& groups;
    ~CheckedAgain() {
      for (int32_t i : groups) tool.SetGroupChecked(i, true);
    }
  } checkedAgain{tool, passedOver};
  tool.StartQuickCleanup();
  NoteWhatWasNotMeasured();
  tool.EndSlaveLogEx();
}

THPClassification TtalvoCVNHomePageToolItemSystemClutter::GetProblemClassification() {
  constexpr int64_t kClutterLimit = 2621440;  // 2.5 MiB
  if (FPcCleanupTool->StatisticsAvailable() && CreditPassed() &&
      FPcCleanupTool->StatisticsTotalSpaceOccupied() >= kClutterLimit)
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

// ---- Broken shortcuts ------------------------------------------------------------------------

TtalvoCVNHomePageToolItemShortcutsCleanup::TtalvoCVNHomePageToolItemShortcutsCleanup(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.shortcutsCleanup)
    FShortcutsCleanupTool = makers.shortcutsCleanup(kRepairShortcutsKey, true, logUsage, true);
  if (!FShortcutsCleanupTool)
    throw ENBLToolMissing("The broken-shortcut cleaner (TtalvoShortcutsCleanupTool)");
  FShortcutsCleanupTool->LoadOptions();
}

void TtalvoCVNHomePageToolItemShortcutsCleanup::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FShortcutsCleanupTool->SetIsCancelled(true);
}

void TtalvoCVNHomePageToolItemShortcutsCleanup::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  IShortcutsCleanupTool& tool = *FShortcutsCleanupTool;
  tool.OnSearchBegin = [this] { DoAnalysisBegin(this); };
  tool.OnSearchProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnSearchDone = [this] { DoAnalysisEnd(this); };
  tool.OnPreSearchBegin = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved1();
  };
  tool.OnPreSearchEnd = [this] {
    if (FProgressIntf) FProgressIntf->ToolReserved2();
  };
  tool.StartQuickCleanup();
}

void TtalvoCVNHomePageToolItemShortcutsCleanup::StartRepair(TOperationMode mode,
                                                            bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  IShortcutsCleanupTool& tool = *FShortcutsCleanupTool;
  tool.BeginSlaveLogEx();
  tool.OnRemoveBegin = [this] { DoRepairBegin(this); };
  tool.OnRemoveProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnRemoveDone = [this] { DoRepairEnd(this); };
  tool.RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  tool.EndSlaveLogEx();
}

THPClassification TtalvoCVNHomePageToolItemShortcutsCleanup::GetProblemClassification() {
  if (FShortcutsCleanupTool->StatisticsAvailable() && CreditPassed() &&
      FShortcutsCleanupTool->StatisticsBrokenShortcutsCount() > 0)
    return THPClassification::pcWarning;
  return THPClassification::pcNone;
}

}  // namespace nimbrel
