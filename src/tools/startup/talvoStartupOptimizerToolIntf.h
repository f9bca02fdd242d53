// The startup optimizer as the scan drives it: one process-wide tool that lists and rates the
// startup items and turns off the dangerous and unnecessary ones. The caller hands it an
// IStartupOptimizerIntf from which the tool takes its log usage and slave flag.
//
// A scan hands its programs to the file-information service and returns; the rated items
// arrive with the service's answer, on the main loop. The answer's state says whether they have
// (handled), whether the query still runs (pending) or why it ended without them (failed).
#pragma once

#include <cstdint>
#include <functional>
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

//! Where the file-information answer of the last scan stands. fasCancelled: the program began
//! to quit while the answer was waited for; the query was given up and nothing was rated.
enum class TFileInfoAnswerState : uint8_t {
  fasNone,
  fasPending,
  fasHandled,
  fasFailed,
  fasCancelled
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
  //! OnWorkProgress, OnRemoveEnd. An item that cannot be turned off does not stop the others;
  //! when any could not, it raises at the end, with the counts of both.
  virtual void RemoveDangerousAndUnnecessary(IStartupOptimizerIntf* options) = 0;
  //! CurrentSettings.SaveUndoInformation.
  virtual void SetSaveUndoInformation(bool value) = 0;
  virtual std::vector<TStartupOptimizerItemEntry> StartupItems() = 0;
  //! Counts of the two groups in the stored statistics.
  virtual int32_t StatisticsDangerousCount() = 0;
  virtual int32_t StatisticsUnnecessaryCount() = 0;
  //! Forgets the progress interface kept for a run (OnToolProgressIntf).
  virtual void ClearToolProgressIntf() = 0;
  //! The answer of the last scan: its state and, when it failed, the reason.
  virtual TFileInfoAnswerState FileInfoAnswerState() = 0;
  virtual std::string FileInfoAnswerFailure() = 0;
  //! Runs the main loop until the answer of the last scan was handled or failed (at most the
  //! service's time-out and a margin; the query then fails) or keepWaiting answers false
  //! (asked about every 100 ms; the query goes on, pending). A quit request of the main loop
  //! gives the query up (fasCancelled). Answers the state then.
  virtual TFileInfoAnswerState WaitForFileInfoAnswer(const std::function<bool()>& keepWaiting) = 0;

  TToolNotifyEvent OnWorkBegin;
  TToolProgressEvent OnWorkProgress;
  TToolNotifyEvent OnWorkDone;
  TToolNotifyEvent OnRemoveBegin;
  TToolNotifyEvent OnRemoveEnd;
};

//! The tool's single instance, made on first use and kept until the program ends.
IStartupOptimizerTool* StartupOptimizerToolInstance();

}  // namespace nimbrel
