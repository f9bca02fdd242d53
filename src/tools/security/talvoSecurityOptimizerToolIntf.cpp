#include "tools/security/talvoSecurityOptimizerToolIntf.h"

namespace nimbrel {

// The tool is not built yet.
std::unique_ptr<ISecurityOptimizerTool> MakeSecurityOptimizerTool(TLogUsageType, int32_t, int32_t,
                                                                  bool) {
  return nullptr;
}

}  // namespace nimbrel
