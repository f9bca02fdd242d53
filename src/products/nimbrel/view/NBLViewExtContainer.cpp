/*
 * Gives each container its window's handler as window.external, by registering the matching
 * interface with a callback that passes bound calls to fExternalObj.
 */
#include "products/nimbrel/view/NBLViewExtContainer.h"

namespace nimbrel {

TNBLViewExtContainer::TNBLViewExtContainer(TNBLWebBrowser* hostedBrowser,
                                           INBLViewExternalHandler* viewDlgIntf, TNBLHostLog log)
    : TNulWBContainer(hostedBrowser, std::move(log)), fExternalObj(viewDlgIntf) {
  // This waits for the constructor body because fExternalObj is built after the base. The callback
  // holds this, so the container must keep its address.
  SetExternal(NBLViewExternalInterface(),
              [this](const TNBLExternalCall& call) { fExternalObj.Invoke(call); });
}

TNBLToasterExtContainer::TNBLToasterExtContainer(TNBLWebBrowser* hostedBrowser,
                                                 IVKTToasterExternalHandler* toasterDlgIntf,
                                                 TNBLHostLog log)
    : TNulWBContainer(hostedBrowser, std::move(log)), fExternalObj(toasterDlgIntf) {
  SetExternal(VKTToasterExternalInterface(),
              [this](const TNBLExternalCall& call) { fExternalObj.Invoke(call); });
}

}  // namespace nimbrel
