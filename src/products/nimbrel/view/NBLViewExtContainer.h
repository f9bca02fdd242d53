// The hosts of the view's and the toaster's browsers: the common host rules (TNulWBContainer)
// with the window's own object as window.external.
#pragma once

#include "products/nimbrel/view/NBLViewExtHandler.h"
#include "products/nimbrel/view/UNulContainer.h"

namespace nimbrel {

class TNBLViewExtContainer final : public TNulWBContainer {
 public:
  TNBLViewExtContainer(TNBLWebBrowser* hostedBrowser, INBLViewExternalHandler* viewDlgIntf,
                       TNBLHostLog log = {});

 private:
  TNBLViewExternalHandler fExternalObj;
};

class TNBLToasterExtContainer final : public TNulWBContainer {
 public:
  TNBLToasterExtContainer(TNBLWebBrowser* hostedBrowser, IVKTToasterExternalHandler* toasterDlgIntf,
                          TNBLHostLog log = {});

 private:
  TNBLToasterExternalHandler fExternalObj;
};

}  // namespace nimbrel
