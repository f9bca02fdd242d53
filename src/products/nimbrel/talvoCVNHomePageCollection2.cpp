/*
 * Runs the security optimizer as a home-page item: an analysis or repair is started on the tool,
 * whose callbacks are turned into the item's own begin, progress and end notifications. Analysis
 * and repair share the tool's testing callbacks, so each run assigns them before it sets the tool
 * going.
 */
#include "products/nimbrel/talvoCVNHomePageCollection2.h"

namespace nimbrel {

TtalvoCVNHomePageToolItemSecurityOptimizer::TtalvoCVNHomePageToolItemSecurityOptimizer(
    std::shared_ptr<IToolProgress> progressIntf, bool autoRepair, TLogUsageType logUsage,
    const TNBLToolMakers& makers)
    : TtalvoCVNHomePageToolItem(progressIntf, autoRepair, logUsage) {
  if (makers.securityOptimizer)
    FSecurityOptimizerTool = makers.securityOptimizer(logUsage, 500, 100, true);
  // Catches both an unset maker and one that returned null, so the other methods can dereference
  // the tool without a check.
  if (!FSecurityOptimizerTool)
    throw ENBLToolMissing("The security optimizer (TtalvoSecurityOptimizerTool)");
}

void TtalvoCVNHomePageToolItemSecurityOptimizer::CancelCurrentOperation() {
  TtalvoCVNHomePageToolItem::CancelCurrentOperation();
  FSecurityOptimizerTool->StopTests();
}

void TtalvoCVNHomePageToolItemSecurityOptimizer::StartQuickAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartQuickAnalysis(ignoreCredit);
  RunAnalysis(false);
}

void TtalvoCVNHomePageToolItemSecurityOptimizer::StartDeepAnalysis(bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartDeepAnalysis(ignoreCredit);
  RunAnalysis(true);
}

void TtalvoCVNHomePageToolItemSecurityOptimizer::RunAnalysis(bool deep) {
  ISecurityOptimizerTool& tool = *FSecurityOptimizerTool;
  // Assigned anew for each analysis, because an earlier repair leaves these three callbacks
  // reporting as repair steps.
  tool.OnTestingBegin = [this] { DoAnalysisBegin(this); };
  tool.OnTestingProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoAnalysisProgress(this, p, m, s);
  };
  tool.OnTestingEnd = [this] { DoAnalysisEnd(this); };
  if (deep) {
    tool.StartComprehensiveOptimization(false);
  } else {
    tool.StartQuickOptimization(false);
  }
}

void TtalvoCVNHomePageToolItemSecurityOptimizer::StartRepair(TOperationMode mode,
                                                             bool ignoreCredit) {
  TtalvoCVNHomePageToolItem::StartRepair(mode, ignoreCredit);
  ISecurityOptimizerTool& tool = *FSecurityOptimizerTool;
  tool.BeginSlaveLogEx();
  // Tests the tool runs during a repair must count as repair progress; with the callbacks of a
  // preceding analysis still in place they would be reported as analysis.
  tool.OnTestingBegin = [this] { DoRepairBegin(this); };
  tool.OnTestingProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnTestingEnd = [this] { DoRepairEnd(this); };
  tool.OnAutoRepairBegin = [this] { DoRepairBegin(this); };
  tool.OnAutoProblemRepairProgress = [this](int32_t p, int32_t m, const std::string& s) {
    DoRepairProgress(this, p, m, s);
  };
  tool.OnAutoRepairEnd = [this] { DoRepairEnd(this); };
  tool.RepairAdvanced(TSelectionMode::rmChecked);
  tool.EndSlaveLogEx();
}

}  // namespace nimbrel
