/*
 * Creates the toaster window and the toaster tool on first use and keeps both until Release or
 * destruction.
 */
#include "products/nimbrel/view/NBLToasterWindows.h"

#include "products/nimbrel/talvoVKTToasterTool.h"
#include "products/nimbrel/view/NBLViewWindows.h"
#include "products/nimbrel/view/talvoNBLToasterForm.h"

namespace nimbrel {

namespace {

class TNBLToasterWindows final : public INBLToasterWindows {
 public:
  ~TNBLToasterWindows() override { Release(); }

  void ShowToasterWindow(INBLToaterIntf& core, int width, int height) override {
    // A later call reuses the form and ignores its core argument; only after Release is a form
    // made with the core then passed. Size and document are set again on each call.
    if (!fToaster) {
      EnsureNBLApplication();
      fToaster = std::make_unique<TfrmNBLToaster>(&core);
    }
    fToaster->SetClientSize(width, height);
    fToaster->LoadDocument();
    // Off screen until the page has been measured; a toaster that closed at once stays closed.
    if (!fToaster->Closed()) fToaster->show();
  }

  void RunVKTToaster(IVKTToasterIntf& core) override {
    if (!fTool) fTool = std::make_unique<TVKTToasterTool>(&core);
    fTool->CheckVKT();
  }

  void Release() override {
    // The tool goes before the window, whereas plain member destruction would free the window
    // first.
    fTool.reset();
    fToaster.reset();
  }

 private:
  std::unique_ptr<TVKTToasterTool> fTool;
  std::unique_ptr<TfrmNBLToaster> fToaster;
};

}  // namespace

std::unique_ptr<INBLToasterWindows> MakeNBLToasterWindows() {
  return std::make_unique<TNBLToasterWindows>();
}

}  // namespace nimbrel
