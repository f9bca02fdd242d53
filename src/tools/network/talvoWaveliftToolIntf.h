// The network optimizer as the scan drives it: read every setting, tell whether all hold their
// optimal values, set and save the optimal values.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

class IWaveliftTool : public IHomePageTool {
 public:
  //! Reads every setting's current value from the system.
  virtual void SetAllFromRegistry() = 0;
  //! Every setting except the DNS optimization holds its optimal value (computed when read).
  virtual bool IsOptimized() = 0;
  //! Sets every setting to its optimal value, in memory. Fires the OnRepair... events.
  virtual void OptimizeSettings() = 0;
  //! Writes every setting to the system and reads them back; raises when a write fails.
  virtual void SaveToRegistry() = 0;
  virtual void SetFastAnalysis(bool value) = 0;
  //! What the measurements of the settings that rest on them found, by name ("mtu", "dns"):
  //! "measured 1500" (the MTU probe's packet size), "measured" (the DNS benchmark), or "not
  //! measured" (nothing measured yet, or nothing could be: offline, every echo or query refused).
  //! Empty on a Windows version without those settings.
  virtual std::vector<std::pair<std::string, std::string>> Measurements() = 0;

  TToolNotifyEvent OnRepairBegin;
  TToolProgressEvent OnRepairProgress;
  TToolNotifyEvent OnRepairDone;
};

//! The home-page form of the tool (TtalvoWaveliftTool): it reads the connection type itself.
std::unique_ptr<IWaveliftTool> MakeWaveliftTool(TLogUsageType logUsage, bool asSlaveTool);

//! Ends the process's MTU probe and DNS benchmark, which the tool starts in the background and
//! which outlive it, and waits for them (the core does so when it ends); forget also drops what
//! they measured, so that the next settings measure anew.
void StopWaveliftMeasurements(bool forget = false);

}  // namespace nimbrel
