// The deploy window: started hidden (the installer is always silent) or shown as a small splash
// while it uninstalls, it starts the install or uninstall sequence on the main loop, shows a
// bar that only tells that something happens, and closes when the sequence is over.
//
// The form runs on the platform main loop: its two timers (the 25 ms bar tick and the 1.5 s
// start of a hidden run) and the start message 1124 are main-loop timers and messages.
#pragma once

#include <functional>
#include <string>

#include "platform/main_loop.h"
#include "platform/resources.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"

namespace nimbrel {

class TfrmRVLDeploy : public ItalvoRVLInstallUninstallProgress {
 public:
  //! Creates the form (FormCreate): refuses Windows older than XP (exit code 30 and the
  //! application asked to end), starts the bar and fills the settings record.
  TfrmRVLDeploy(const platform::ResourceTable& module, std::string exeName);
  ~TfrmRVLDeploy() override;
  TfrmRVLDeploy(const TfrmRVLDeploy&) = delete;
  TfrmRVLDeploy& operator=(const TfrmRVLDeploy&) = delete;

  platform::TargetId handle() const { return target_; }
  bool IsUninstaller() const;
  const TDownloadConfigInfo& config() const { return config_; }
  //! Makes the window visible (FormShow: the deployment starts at once).
  void Show();
  bool visible() const { return visible_; }
  //! The status line and the bar position.
  const std::string& status() const { return status_; }
  int position() const { return position_; }
  bool RebootNeeded = false;

  //! The process exit code the form decided (DeployComplete or a refused Windows).
  int exitCode() const { return exitCode_; }
  //! True once the form has closed.
  bool closed() const { return closed_; }

  void Start() override;
  void Step(int position, int total, const std::string& status) override;
  void AppLaunchDelayed(int seconds) override;
  void DeployComplete(int code) override;

 private:
  void onMessage(const platform::Message& message);
  void WMStartDeploy();
  void close();

  const platform::ResourceTable& module_;
  std::string exeName_;
  TDownloadConfigInfo config_;
  platform::TargetId target_ = 0;
  std::string status_;
  int position_ = 0;
  bool visible_ = false;
  bool closed_ = false;
  int exitCode_ = 0;
};

}  // namespace nimbrel
