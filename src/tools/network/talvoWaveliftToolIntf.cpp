/*
 * Keeps the concrete optimizer class out of its callers' includes by creating it behind
 * IWaveliftTool, and ends the MTU probe before the DNS benchmark.
 */
#include "tools/network/talvoWaveliftToolIntf.h"

#include "tools/network/talvoDNSDeterminator.h"
#include "tools/network/talvoMTUDeterminator.h"
#include "tools/network/talvoWaveliftTool.h"

namespace nimbrel {

std::unique_ptr<IWaveliftTool> MakeWaveliftTool(TLogUsageType logUsage, bool asSlaveTool) {
  return std::make_unique<TtalvoWaveliftTool>(logUsage, asSlaveTool);
}

void StopWaveliftMeasurements(bool forget) {
  StopMTUProbes(forget);
  StopDNSBenchmarks(forget);
}

}  // namespace nimbrel
