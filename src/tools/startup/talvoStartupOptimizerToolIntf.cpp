#include "tools/startup/talvoStartupOptimizerToolIntf.h"

namespace nimbrel {

// The tool is not built yet.
IStartupOptimizerTool* StartupOptimizerToolInstance() { return nullptr; }

}  // namespace nimbrel
