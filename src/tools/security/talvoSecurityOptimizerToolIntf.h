// The security optimizer as the scan drives it: the quick tests, the repair of the checked
// problems, its tests and the problems they found.
//
// MakeSecurityOptimizerTool answers nullptr while the tool is not built; the scan then ends the
// check as failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

enum class TSecurityTestGroup : uint8_t {
  stg_WindowsServices,
  stg_NetworkSettings,
  stg_InternetExplorer,
  stg_Recommendations,
  stg_FileAssociations,
};

struct TSecurityTestEntry {
  std::string TestName;
  std::string TestDesc;
  int32_t TestIndex = 0;
  TSecurityTestGroup TestGroup = TSecurityTestGroup::stg_WindowsServices;
};

struct TSecurityProblemEntry {
  int32_t RefTestIndex = 0;  //!< TestIndex of the test that found it
  std::string ProblemName;
  int32_t ThreatLevel = 0;
  std::string ThreatDesc;
  std::string RepairDesc;
};

class ISecurityOptimizerTool : public IHomePageTool {
 public:
  //! Runs the quick tests only (allTests false). Fires OnTestingBegin/Progress/End.
  virtual void StartQuickOptimization(bool allTests) = 0;
  virtual void StopTests() = 0;
  virtual bool IsCancelled() = 0;
  //! Repairs what mode selects. Fires the testing and the auto-repair events.
  virtual void RepairAdvanced(TSelectionMode mode) = 0;
  virtual std::vector<TSecurityTestEntry> TestItems() = 0;
  virtual std::vector<TSecurityProblemEntry> ProblemItems() = 0;

  TToolNotifyEvent OnTestingBegin;
  TToolProgressEvent OnTestingProgress;
  TToolNotifyEvent OnTestingEnd;
  TToolNotifyEvent OnAutoRepairBegin;
  //! Position, total and text of the problem being repaired.
  TToolProgressEvent OnAutoProblemRepairProgress;
  TToolNotifyEvent OnAutoRepairEnd;
};

//! maxPause and minPause: bounds of the random pause between tests, in milliseconds.
std::unique_ptr<ISecurityOptimizerTool> MakeSecurityOptimizerTool(TLogUsageType logUsage,
                                                                  int32_t maxPause,
                                                                  int32_t minPause,
                                                                  bool asSlaveTool);

}  // namespace nimbrel
