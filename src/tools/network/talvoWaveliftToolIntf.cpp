#include "tools/network/talvoWaveliftToolIntf.h"

namespace nimbrel {

// The tool is not built yet.
std::unique_ptr<IWaveliftTool> MakeWaveliftTool(TLogUsageType, bool) { return nullptr; }

}  // namespace nimbrel
