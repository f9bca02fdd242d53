// The security optimizer as the scan drives it: the quick tests, the repair of the checked
// problems, its tests and the problems they found.
//
// MakeSecurityOptimizerTool makes TtalvoSecurityOptimizerTool (talvoSecurityOptimizerTool.h).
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
  //! Runs the quick tests; with autoRepair each test's problems are repaired right after it.
  //! Fires OnTestingBegin/Progress/End.
  virtual void StartQuickOptimization(bool autoRepair) = 0;
  //! Runs the tests a deep analysis includes (the default ones), the same way.
  virtual void StartComprehensiveOptimization(bool autoRepair) = 0;
  //! The statistics' date of the last deep repair.
  virtual void SetLastDeepRepair(TDateTime value) = 0;
  virtual void StopTests() = 0;
  virtual bool IsCancelled() = 0;
  //! Repairs what mode selects. Fires the testing and the auto-repair events.
  virtual void RepairAdvanced(TSelectionMode mode) = 0;
  //! The registered tests, in registration order.
  virtual std::vector<TSecurityTestEntry> TestEntries() = 0;
  //! The problems the last pass found that are still open (a repair's are left out once
  //! repaired).
  virtual std::vector<TSecurityProblemEntry> ProblemEntries() = 0;

  TToolNotifyEvent OnTestingBegin;
  TToolProgressEvent OnTestingProgress;
  TToolNotifyEvent OnTestingEnd;
  TToolNotifyEvent OnAutoRepairBegin;
  //! Position, total and text of the problem being repaired.
  TToolProgressEvent OnAutoProblemRepairProgress;
  TToolNotifyEvent OnAutoRepairEnd;
};

//! maxPause and minPause: bounds of the random pause after the tests' and repairs' events, in
//! milliseconds.
std::unique_ptr<ISecurityOptimizerTool> MakeSecurityOptimizerTool(TLogUsageType logUsage,
                                                                  int32_t maxPause,
                                                                  int32_t minPause,
                                                                  bool asSlaveTool);

}  // namespace nimbrel
