#include "products/ravelininstall/urvlinstallmain.h"

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoWindowTools.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLLayout.h"

namespace nimbrel {

namespace {

constexpr uintptr_t kCylonTimer = 1;
constexpr uintptr_t kShowFormTimer = 2;
constexpr int kBarMax = 100;

bool refusedWindows(TOSVersion os) {
  switch (os) {
    case TOSVersion::osWinNT:
    case TOSVersion::osWin2000:
    case TOSVersion::osWin95:
    case TOSVersion::osWin95OSR2:
    case TOSVersion::osWin98:
    case TOSVersion::osWin98SE:
    case TOSVersion::osWinME:
      return true;
    default:
      return false;
  }
}

}  // namespace

TfrmRVLDeploy::TfrmRVLDeploy(const platform::ResourceTable& module, std::string exeName)
    : module_(module), exeName_(std::move(exeName)) {
  auto& loop = platform::MainLoop::instance();
  target_ = loop.registerTarget([this](const platform::Message& m) { onMessage(m); });
  if (refusedWindows(GetOSVersion())) {
    InstallLog("Main : Unable to proceed: Nimbrel requires Windows XP or later to run.");
    exitCode_ = rvl::kExitWindowsRefused;
    close();
    return;
  }
  loop.setTimer(target_, kCylonTimer, std::chrono::milliseconds(25));
  status_ = "Initializing Deployment...";
  TRVLInstallUninstallHelper::GetDownloaderConfigInfo(exeName_, config_);
  if (config_.Silent) loop.setTimer(target_, kShowFormTimer, std::chrono::milliseconds(1500));
}

TfrmRVLDeploy::~TfrmRVLDeploy() {
  auto& loop = platform::MainLoop::instance();
  loop.killTimer(target_, kCylonTimer);
  loop.killTimer(target_, kShowFormTimer);
  loop.unregisterTarget(target_);
}

bool TfrmRVLDeploy::IsUninstaller() const {
  return TRVLInstallUninstallHelper::IsUninstaller(exeName_);
}

void TfrmRVLDeploy::Show() {
  if (closed_ || visible_) return;
  visible_ = true;
  PumpWindowMessages();
  platform::MainLoop::instance().post(target_, rvl::WM_START_DEPLOY);
}

void TfrmRVLDeploy::onMessage(const platform::Message& message) {
  auto& loop = platform::MainLoop::instance();
  if (message.message == platform::msg::Timer && message.wParam == kCylonTimer) {
    position_ = position_ >= kBarMax ? 0 : position_ + 1;
  } else if (message.message == platform::msg::Timer && message.wParam == kShowFormTimer) {
    loop.killTimer(target_, kShowFormTimer);
    loop.post(target_, rvl::WM_START_DEPLOY);
  } else if (message.message == rvl::WM_START_DEPLOY) {
    WMStartDeploy();
  }
}

void TfrmRVLDeploy::WMStartDeploy() {
  if (closed_) return;
  PumpWindowMessages();
  if (IsUninstaller())
    TRVLInstallUninstallHelper::UninstallRVL(RebootNeeded, exeName_, this);
  else
    TRVLInstallUninstallHelper::InstallRVL(module_, exeName_, GetDefaultRVLTargetPath(), config_,
                                           this);
}

void TfrmRVLDeploy::Start() {
  platform::MainLoop::instance().setTimer(target_, kCylonTimer, std::chrono::milliseconds(25));
}

void TfrmRVLDeploy::Step(int /*position*/, int /*total*/, const std::string& status) {
  status_ = status;
  PumpWindowMessages();
}

void TfrmRVLDeploy::AppLaunchDelayed(int seconds) {
  if (!config_.Silent && seconds >= 1) {
    visible_ = false;
    PumpWindowMessages();
  }
}

void TfrmRVLDeploy::DeployComplete(int code) {
  platform::MainLoop::instance().killTimer(target_, kCylonTimer);
  InstallLog("InstallNBL : NBL install/uninstall complete, setting app exit code = " +
             std::to_string(code) + ".");
  exitCode_ = code;
  close();
}

void TfrmRVLDeploy::close() {
  closed_ = true;
  visible_ = false;
  platform::MainLoop::instance().postQuit(exitCode_);
}

}  // namespace nimbrel
