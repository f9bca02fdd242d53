#include "tools/defrag/talvoDefragToolsIntf.h"

namespace nimbrel {

// The disk defragmenter is not built yet (MakeMemDefragTool lives with its tool,
// talvoMemDefragTool.cpp, and SSDToolInstance with the SSD tool, talvoSSDTool.cpp).
std::unique_ptr<IDiskDefragTool> MakeDiskDefragTool(bool, bool, TLogUsageType,
                                                    IDiskDefragToolHomepageIntf*) {
  return nullptr;
}

}  // namespace nimbrel
