#include "tools/defrag/talvoDefragToolsIntf.h"

namespace nimbrel {

// None of these tools is built yet.
std::unique_ptr<IMemDefragTool> MakeMemDefragTool(const std::string&, bool, TLogUsageType) {
  return nullptr;
}

std::unique_ptr<IDiskDefragTool> MakeDiskDefragTool(bool, bool, TLogUsageType,
                                                    IDiskDefragToolHomepageIntf*) {
  return nullptr;
}

ISSDTool* SSDToolInstance() { return nullptr; }

}  // namespace nimbrel
