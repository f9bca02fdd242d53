// The deploy window: a small borderless white window that stays hidden when the run is silent
// (the installer always is) and shows as a splash while it uninstalls. It starts the install or
// uninstall sequence from the main loop, shows a bar that only tells that something happens,
// and closes when the sequence is over.
//
// The window is a Qt widget drawn through the components (the picture, the status line and the
// frame paint through a canvas; the bar is the image progress bar with the common library's
// 12-pixel pictures). Its behaviour runs on the platform main loop: the two timers (the 25 ms
// bar tick and the 1.5 s start of a hidden run) and the start message 1124 are main-loop timers
// and messages, and each tick lets Qt handle its pending events.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "components/talvoControl.h"
#include "platform/main_loop.h"
#include "platform/resources.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"

class QApplication;

namespace nimbrel {

class TImageProgressBar;

//! The application object of the installer: Qt's offscreen platform when the machine has no
//! display.
std::unique_ptr<QApplication> CreateRVLApplication();

//! A control that paints the window's picture: the product's band with its name on white.
class TRVLDeployPicture final : public TtalvoControl {
 public:
  explicit TRVLDeployPicture(QWidget* parent) : TtalvoControl(parent) {}

 protected:
  void Paint() override;
};

//! A transparent one-line label, its caption centred in its font's colour.
class TRVLStatusLabel final : public TtalvoControl {
 public:
  explicit TRVLStatusLabel(QWidget* parent) : TtalvoControl(parent) {}

 protected:
  void Paint() override;
};

//! A rectangle outline in its colour; the inside shows what lies below.
class TRVLFrame final : public TtalvoControl {
 public:
  explicit TRVLFrame(QWidget* parent) : TtalvoControl(parent) {}

 protected:
  void Paint() override;
};

class TfrmRVLDeploy final : public QWidget, public ItalvoRVLInstallUninstallProgress {
 public:
  //! Creates the form (FormCreate): refuses Windows older than XP (the information dialog,
  //! exit code 30 and the form closed), starts the bar and fills the settings record.
  TfrmRVLDeploy(const platform::ResourceTable& module, std::string exeName,
                QWidget* parent = nullptr);
  ~TfrmRVLDeploy() override;
  TfrmRVLDeploy(const TfrmRVLDeploy&) = delete;
  TfrmRVLDeploy& operator=(const TfrmRVLDeploy&) = delete;

  platform::TargetId handle() const { return target_; }
  bool IsUninstaller() const;
  const TDownloadConfigInfo& config() const { return config_; }
  //! Makes the window visible (FormShow: the deployment starts at once).
  void Show();
  //! The status line and the bar position.
  std::string status() const { return lblCurrentToolStatus->Caption(); }
  int position() const;
  bool RebootNeeded = false;

  //! Shows an information dialog with an OK button and waits for it (tests replace it).
  static std::function<void(const std::string&)> ShowInformation;

  //! The process exit code the form decided (DeployComplete or a refused Windows).
  int exitCode() const { return exitCode_; }
  //! True once the form has closed.
  bool closed() const { return closed_; }

  void Start() override;
  void Step(int position, int total, const std::string& status) override;
  void AppLaunchDelayed(int seconds) override;
  void DeployComplete(int code) override;

  // The form's controls (children of the window, which owns them).
  QWidget* pnlDeployProgress = nullptr;
  TRVLDeployPicture* Image1 = nullptr;
  TRVLStatusLabel* lblCurrentToolStatus = nullptr;
  TImageProgressBar* pbCurrent = nullptr;
  TRVLFrame* Shape1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void onMessage(const platform::Message& message);
  void WMStartDeploy();
  void ProcessMessages();
  void closeForm();

  const platform::ResourceTable& module_;
  std::string exeName_;
  TDownloadConfigInfo config_;
  platform::TargetId target_ = 0;
  bool closed_ = false;
  int exitCode_ = 0;
};

}  // namespace nimbrel
