// Every startup source, in the order the startup-items listing shows them: the Run keys of the
// user and of the machine, the Startup folders, the Internet Explorer add-ons, the known
// libraries, the services, Winlogon, BootExecute and the old batch files.
#pragma once

#include <vector>

#include "tools/startup/talvoStartupItems2.h"

namespace nimbrel {

const std::vector<TtalvoStartupItemClass>& AllStartupSources();

//! Runs the Scan of every source for the local computer, in that order.
void ScanAllStartupSources(const TtalvoStartupNewItemEvent& onNewItem);

}  // namespace nimbrel
