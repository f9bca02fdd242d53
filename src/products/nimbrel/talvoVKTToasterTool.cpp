#include "products/nimbrel/talvoVKTToasterTool.h"

#include <cmath>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"

namespace nimbrel {

int VKTCountdown(TDateTime now, TDateTime lastShown) {
  if (lastShown == 0.0) return 0;
  const double days = std::trunc(std::fabs(lastShown - now) + 1e-9);
  if (days > 1e6) return lastShown > now ? 1000000 : -1000000;
  const int whole = static_cast<int>(days);
  return lastShown > now ? whole : -whole;
}

TVKTToasterTool::TVKTToasterTool(IVKTToasterIntf* intf, std::chrono::milliseconds mutexWait)
    : fIntf(intf) {
  fMutexHandle = platform::NamedMutex::openOrCreate(kVKTToasterMutexName);
  if (fMutexHandle && !fMutexHandle->lock(mutexWait)) {
    LogLine("The toaster tool did not get its mutex within " + std::to_string(mutexWait.count()) +
            " ms: another process's toaster tool runs; this one shows nothing");
    fMutexHandle.reset();
  } else if (!fMutexHandle) {
    LogLine("The toaster tool could not open its mutex; it shows nothing");
  }
  fHintsLoader = std::make_unique<THintsLoader4>();
  fHintsLoader->SourceType = TtalvoHintRequestType::thtToaster;
  fHintsLoader->OnReady = [this] { HintsReady(); };
  fHintsLoader->OnError = [this] { HintsError(); };
  fHintsLoader->OnCouldNotConnect = [this] { HintsUnreachable(); };
}

TVKTToasterTool::~TVKTToasterTool() {
  // The loader's request thread ends with the loader, before the mutex is let go.
  fHintsLoader.reset();
  if (fMutexHandle && fMutexHandle->owned()) fMutexHandle->unlock();
  fMutexHandle.reset();
}

void TVKTToasterTool::CheckVKT() {
  if (fIntf == nullptr) return;
  if (!HoldsMutex()) {
    // Without the mutex another toaster tool may be asking now: this process ends instead.
    fIntf->CloseToaster();
    return;
  }
  const std::string toasterId = fIntf->GetToasterId();
  const std::string appVersion = fIntf->GetAppVersion();
  const TDateTime firstRun = std::trunc(fIntf->GetFirstRun());
  const std::string locale = fIntf->GetLocaleName();
  const uint8_t scanType = fIntf->GetScanType();
  const TDateTime lastShown = fIntf->GetLastShown();
  const std::string productId = fIntf->GetProductId();
  const int bits = IsWindows64Bit() ? 64 : 32;
  const int countdown = VKTCountdown(Now(), lastShown);
  fHintsLoader->CheckHints(productId, toasterId, appVersion, firstRun, locale, countdown, bits,
                           TtalvoHintRequestType::thtToaster, scanType);
}

void TVKTToasterTool::HintsReady() {
  if (fIntf == nullptr) return;
  const std::string& html = fHintsLoader->HintsHTML();
  if (!html.empty()) {
    fIntf->ShowToaster(html, fHintsLoader->BrowserWidth(), fHintsLoader->BrowserHeight());
    return;
  }
  // Nothing to show: a toaster process without a window would only wait for the next start.
  LogLine("The hints service answered no hints; no toaster is shown");
  fIntf->CloseToaster();
}

void TVKTToasterTool::HintsError() {
  if (fIntf) fIntf->CloseToaster();
}

void TVKTToasterTool::HintsUnreachable() {
  // A toaster process left without a window would take the next scheduled start as a launch
  // (and open the scan view): it ends instead.
  LogLine("The hints service could not be reached; no toaster is shown");
  if (fIntf) fIntf->CloseToaster();
}

}  // namespace nimbrel
