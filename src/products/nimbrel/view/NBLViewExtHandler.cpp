/*
 * Switches on a bound call's dispatch id to run the matching method of the window's interface; a
 * missing interface or method, or an unlisted id, does nothing.
 */
#include "products/nimbrel/view/NBLViewExtHandler.h"

namespace nimbrel {

void TNBLViewExternalHandler::Invoke(const TNBLExternalCall& call) const {
  if (fIntf == nullptr || call.Method == nullptr) return;
  switch (call.Method->DispId) {
    case 201:
      fIntf->DoOnCancel();
      break;
    case 202:
      fIntf->DoOnPageReady();
      break;
    case 203:
      fIntf->DoOnFixNow();
      break;
    case 204:
      fIntf->DoOnSkipTool();
      break;
    case 205:
      fIntf->DoOnVisitWebsite(call.StringArg(0));
      break;
    default:
      break;
  }
}

// The ids overlap with the view's: 201 is DoOnCancel there and DoOnVisitWebsite here, so a call
// must be bound against the toaster's own interface.
void TNBLToasterExternalHandler::Invoke(const TNBLExternalCall& call) const {
  if (fIntf == nullptr || call.Method == nullptr) return;
  switch (call.Method->DispId) {
    case 201:
      fIntf->DoOnVisitWebsite(call.StringArg(0));
      break;
    case 202:
      fIntf->DismissToaster(call.IntArg(0));
      break;
    case 203:
      fIntf->LaunchNBL(call.StringArg(0));
      break;
    default:
      break;
  }
}

}  // namespace nimbrel
