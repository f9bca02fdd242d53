// The drive checker as the scan drives it: its automatic option set with the drive list, the
// quick test (no surface scan, no fixing) and the test of the checked drives.
//
// MakeSectorionTool gives the drive checker (talvoSectorionTool.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

enum class TDriveState : uint8_t {
  dsNone,
  dsPending,
  dsSkipped,
  dsLockedAndSkipped,
  dsTesting,
  dsCancelled,
  dsFailed,
  dsComplete,
  dsRepaired,
  dsNeedsRepairScheduled,
  dsRepairScheduled,
  dsCancelledWithRepairScheduled,
};

//! One option set of the drive checker with its drive list.
class ISectorionToolOptions {
 public:
  virtual ~ISectorionToolOptions() = default;
  virtual int32_t DriveCount() = 0;
  //! The drive's root text, such as "C:\".
  virtual std::string DriveLetter(int32_t index) = 0;
  virtual bool GetDriveChecked(int32_t index) = 0;
  virtual void SetDriveChecked(int32_t index, bool checked) = 0;
  virtual TDriveState DriveState(int32_t index) = 0;
  //! The drive's status text of the last run.
  virtual std::string DriveStatus(int32_t index) = 0;
  virtual void SetPerformFullSurfaceScan(bool value) = 0;
  virtual void SetAutomaticallyFixProblems(bool value) = 0;
};

class ISectorionTool : public IHomePageTool {
 public:
  //! Loads both option sets and refreshes the drive list.
  virtual void LoadOptions() = 0;
  virtual ISectorionToolOptions& AutomaticOptions() = 0;
  //! The automatic set while the active test mode is automatic.
  virtual ISectorionToolOptions& CurrentOptions() = 0;
  virtual void SetActiveTestModeAutomatic() = 0;
  //! Automatic mode without surface scan and without fixing, then StartTest.
  virtual void StartQuickTest() = 0;
  //! Tests every checked drive and records each result in the drive's state. Both fire
  //! OnWorkBegin, OnWorkProgress, OnWorkhDone, OnPreSearchBegin, OnPreSearchEnd.
  virtual void StartTest() = 0;
  virtual void StopTest() = 0;
  virtual bool Cancelled() = 0;
  //! A record of the stored statistics has the state dsFailed.
  virtual bool StatisticsHasFailedDrive() = 0;
  //! The one-line outcome of the last run ("Repaired errors on 1 hard drive.").
  virtual std::string RepairResultsDescription() = 0;
  virtual void SetLastDeepRepair(TDateTime value) = 0;

  TToolNotifyEvent OnWorkBegin;
  TToolProgressEvent OnWorkProgress;
  TToolNotifyEvent OnWorkhDone;
  TToolNotifyEvent OnPreSearchBegin;
  TToolNotifyEvent OnPreSearchEnd;
};

std::unique_ptr<ISectorionTool> MakeSectorionTool(const std::string& optionsKey, bool asSlaveTool,
                                                  TLogUsageType logUsage);

}  // namespace nimbrel
