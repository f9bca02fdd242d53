// The startup optimizer as the scan drives it: one process-wide tool that lists and rates the
// startup items and turns off the dangerous and unnecessary ones. The caller hands it an
// IStartupOptimizerIntf from which the tool takes its log usage and slave flag.
//
// StartupOptimizerToolInstance answers nullptr while the tool is not built; the scan then ends
// the check as failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

//! Implemented by the tool's caller.
class IStartupOptimizerIntf {
 public:
  static constexpr std::string_view kIID = "{C2CD66FC-F8A5-4D6F-AD38-9816863AE925}";
  virtual ~IStartupOptimizerIntf() = default;
  virtual TLogUsageType GetLogUsage() = 0;
  virtual bool GetAsSlaveTool() = 0;
};

enum class TStartupItemStatus : uint8_t { sisDefault, sisDisabled, sisKeptOn, sisToBeDecidedLater };
enum class TStartupItemGroupType : uint8_t {
  sigDangerous,
  sigUnnecessary,
  sigUserChoice,
  sigDisabled
};

//! One startup item with its startup entry.
struct TStartupOptimizerItemEntry {
  TStartupItemStatus Status = TStartupItemStatus::sisDefault;
  TStartupItemGroupType GroupType = TStartupItemGroupType::sigUserChoice;
  std::string Hash;
  std::string FileName;
  std::string LookupInfo;
  std::string Reference;
};

class IStartupOptimizerTool : public IHomePageTool {
 public:
  //! Deep mode over all seven search areas; analysisOnly leaves every item as it is. Takes log
  //! usage and slave flag from options (when given). Fires OnWorkBegin, OnWorkProgress,
  //! OnWorkDone.
  virtual void StartQuickOptimization(IStartupOptimizerIntf* options, bool analysisOnly) = 0;
  virtual void StopOptimization() = 0;
  virtual bool Cancelled() = 0;
  virtual void BeginLogEx(IStartupOptimizerIntf* options) = 0;
  virtual void EndLogEx() = 0;
  //! Turns off every dangerous and unnecessary item still on. Fires OnRemoveBegin,
  //! OnWorkProgress, OnRemoveEnd.
  virtual void RemoveDangerousAndUnnecessary(IStartupOptimizerIntf* options) = 0;
  //! CurrentSettings.SaveUndoInformation.
  virtual void SetSaveUndoInformation(bool value) = 0;
  virtual std::vector<TStartupOptimizerItemEntry> StartupItems() = 0;
  //! Counts of the two groups in the stored statistics.
  virtual int32_t StatisticsDangerousCount() = 0;
  virtual int32_t StatisticsUnnecessaryCount() = 0;
  //! Forgets the progress interface kept for a run (OnToolProgressIntf).
  virtual void ClearToolProgressIntf() = 0;

  TToolNotifyEvent OnWorkBegin;
  TToolProgressEvent OnWorkProgress;
  TToolNotifyEvent OnWorkDone;
  TToolNotifyEvent OnRemoveBegin;
  TToolNotifyEvent OnRemoveEnd;
};

//! The tool's single instance, made on first use and kept until the program ends.
IStartupOptimizerTool* StartupOptimizerToolInstance();

}  // namespace nimbrel
