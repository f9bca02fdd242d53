// What the scan's home-page items need of every tool they drive: the quotients, the repair
// credits, the dates the item records, the statistics gate, the slave log session. Each tool's
// own face (src/tools/<tool>/...Intf.h) adds its operations, lists and events to this one.
//
// Events are plain callables that a tool fires on the thread it works in; an empty one is not
// fired. The item points them at its handlers before a run and may clear them afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/datetime.h"
#include "tools/common/CVNCommonTypes.h"

namespace nimbrel {

//! A tool's event without arguments (begin, done).
using TToolNotifyEvent = std::function<void()>;
//! A tool's progress event: position, total and a message.
using TToolProgressEvent =
    std::function<void(int32_t position, int32_t max, const std::string& msg)>;

class IHomePageTool {
 public:
  virtual ~IHomePageTool() = default;

  virtual int32_t HealthQuotient() = 0;
  virtual int32_t SecurityQuotient() = 0;
  virtual TDateTime GetAutoRepairCredit() = 0;
  virtual void SetAutoRepairCredit(TDateTime value) = 0;
  virtual TDateTime GetManualRepairCredit() = 0;
  //! The later of the automatic and the manual credit.
  virtual TDateTime GetActualRepairCredit() = 0;
  //! Hours the automatic credit moves ahead after a repair (the tool's state definitions).
  virtual int32_t AutoRepairCreditDefaultDelta() = 0;
  virtual void SetLastQuickAnalysis(TDateTime value) = 0;
  virtual void SetLastQuickRepair(TDateTime value) = 0;
  virtual void SetLastRepairOperationMode(TOperationMode value) = 0;
  //! Copies the tool's current counts and dates into its statistics.
  virtual void UpdateStatisticsData() = 0;

  //! The statistics gate: stored statistics exist (Available) ...
  virtual bool StatisticsAvailable() = 0;
  //! ... and hold an analysis that is still valid (ValidAnalysisExists).
  virtual bool StatisticsValidAnalysis() = 0;
  //! The number of items the statistics record.
  virtual int32_t StatisticsCount() = 0;

  virtual void SetOperationMode(TOperationMode value) = 0;
  //! Opens and closes the log session inside the caller's session (no log interface given).
  virtual void BeginSlaveLogEx() = 0;
  virtual void EndSlaveLogEx() = 0;
};

}  // namespace nimbrel
