#include "tools/pccleanup/talvoPcCleanupToolIntf.h"

namespace nimbrel {

// The tool is not built yet.
std::unique_ptr<IPcCleanupTool> MakePcCleanupToolNoLock(const std::string&, bool, TLogUsageType) {
  return nullptr;
}

}  // namespace nimbrel
