#include "tools/registry/talvoRegistryCleanerToolIntf.h"

namespace nimbrel {

// Neither tool is built yet.
std::unique_ptr<IRegistryCleanerTool> MakeRegistryCleanerTool(const std::string&, bool,
                                                              TLogUsageType) {
  return nullptr;
}

std::unique_ptr<IShortcutsCleanupTool> MakeShortcutsCleanupTool(const std::string&, bool,
                                                                TLogUsageType, bool) {
  return nullptr;
}

}  // namespace nimbrel
