#include "tools/defrag/talvoDefragToolsIntf.h"

namespace nimbrel {

// The disk defragmenter and the SSD tool are not built yet (MakeMemDefragTool lives with its
// tool, talvoMemDefragTool.cpp).
std::unique_ptr<IDiskDefragTool> MakeDiskDefragTool(bool, bool, TLogUsageType,
                                                    IDiskDefragToolHomepageIntf*) {
  return nullptr;
}

ISSDTool* SSDToolInstance() { return nullptr; }

}  // namespace nimbrel
