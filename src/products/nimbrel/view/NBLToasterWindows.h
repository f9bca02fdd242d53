// The toaster window and the toaster tool as the core asks for them (INBLToasterWindows): the
// window is made once, on the first ShowToasterWindow, and the tool once, on the first
// RunVKTToaster; Release frees both.
#pragma once

#include <memory>

#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

std::unique_ptr<INBLToasterWindows> MakeNBLToasterWindows();

}  // namespace nimbrel
