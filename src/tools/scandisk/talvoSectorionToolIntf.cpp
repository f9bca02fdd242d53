#include "tools/scandisk/talvoSectorionToolIntf.h"

namespace nimbrel {

// The tool is not built yet.
std::unique_ptr<ISectorionTool> MakeSectorionTool(const std::string&, bool, TLogUsageType) {
  return nullptr;
}

}  // namespace nimbrel
