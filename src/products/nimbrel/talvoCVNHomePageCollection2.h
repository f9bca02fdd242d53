// The home-page item of the security-holes check (see talvoCVNHomePageCollection1.h for the
// family).
#pragma once

#include <memory>
#include <string>

#include "products/nimbrel/talvoCVNHomePageCollection1.h"

namespace nimbrel {

// Adapts one security optimizer tool to the home-page item interface. Quick and deep analysis
// differ only in the flag given to RunAnalysis; each calls the base class's start first.
class TtalvoCVNHomePageToolItemSecurityOptimizer final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemSecurityOptimizer(std::shared_ptr<IToolProgress> progressIntf,
                                             bool autoRepair, TLogUsageType logUsage,
                                             const TNBLToolMakers& makers);
  // The same object as Tool() returns, seen through the interface common to the home-page tools.
  IHomePageTool& HomeTool() override { return *FSecurityOptimizerTool; }
  ISecurityOptimizerTool& Tool() { return *FSecurityOptimizerTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemSecurityOptimizer"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptSecurityOptimizer; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scSecurity; }
  uint8_t GetToolCode() override { return 17; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  //! The tool's comprehensive pass (the default tests) instead of its quick one.
  void StartDeepAnalysis(bool ignoreCredit) override;
  bool HasDeepOperations() override { return true; }
  void SetLastDeepRepair(TDateTime value) override {
    FSecurityOptimizerTool->SetLastDeepRepair(value);
  }
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;

 private:
  // Both analysis starts end here: deep selects the comprehensive pass, otherwise the quick one
  // runs.
  void RunAnalysis(bool deep);

  // Set once in the constructor, which throws rather than leave it null. Its callbacks capture the
  // item's address, so the item must own it: the tool is then destroyed before the base class part
  // they call into.
  std::unique_ptr<ISecurityOptimizerTool> FSecurityOptimizerTool;
};

}  // namespace nimbrel
