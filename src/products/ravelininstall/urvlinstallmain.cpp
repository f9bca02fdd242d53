/*
 * Runs the small window that installs or uninstalls the product and carries the exit code. The
 * constructor builds the controls, turns away old Windows versions, reads the configuration and
 * starts the bar's timer. The work begins when WM_START_DEPLOY reaches the form's message target,
 * posted by Show or, in silent mode, by a timer. WMStartDeploy then calls the install or uninstall
 * helper with this form, whose Step shows progress and whose DeployComplete ends the run. The
 * closed_ flag keeps a closed form from starting.
 */
#include "products/ravelininstall/urvlinstallmain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <cstdlib>

#include "components/ImageProgressBar.h"
#include "components/talvoCanvas.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoWindowTools.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLLayout.h"

namespace nimbrel {

namespace {

// Both timers belong to one target and onMessage tells them apart by these ids, so they must
// differ.
constexpr uintptr_t kCylonTimer = 1;
constexpr uintptr_t kShowFormTimer = 2;
constexpr int kBarMax = 100;
constexpr int kClientWidth = 210;
constexpr int kClientHeight = 120;
// The product's band at the top of the picture (0x00BBGGRR).
constexpr TColor kBandColor = 0x9C7F12;
constexpr int kBandHeight = 44;

bool refusedWindows(TOSVersion os) {
  // The refused versions are listed, so a version not named here is accepted.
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

bool hasEnv(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as not set.
  return value != nullptr && *value != '\0';
}

}  // namespace

std::unique_ptr<QApplication> CreateRVLApplication() {
  // This must precede the QApplication, whose constructor picks the platform plugin and would
  // abort the program without a display.
  if (!hasEnv("QT_QPA_PLATFORM") && !hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps references to argc and argv for its whole life, so they are static; locals
  // would dangle once this function returns.
  static int argc = 1;
  static char name[] = "ravelininstall";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the form ends the main loop itself
  QApplication::setApplicationName(QStringLiteral("talvo Nimbrel"));
  EnsureComponentFonts();
  return app;
}

// ---- The controls ----------------------------------------------------------------------------

void TRVLDeployPicture::Paint() {
  TCanvas& c = Canvas();
  c.Brush.Style = TBrushStyle::bsSolid;
  c.Brush.Color = clWhite;
  c.FillRect(Rect(0, 0, Width(), Height()));
  c.Brush.Color = kBandColor;
  c.FillRect(Rect(0, 0, Width(), kBandHeight));
  c.Brush.Style = TBrushStyle::bsClear;
  c.Font = TFont("Tahoma", 12, fsBold, clWhite);
  TRect title = Rect(0, 0, Width(), kBandHeight);
  c.DrawText("talvo Nimbrel", title, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  c.Font = TFont("Tahoma", 8, 0, clGray);
  // The tagline takes rows 52 to 70 (44 + 8 to 44 + 26), clear of the bar, which starts at row 86
  // of the same area.
  TRect tagline = Rect(0, kBandHeight + 8, Width(), kBandHeight + 26);
  c.DrawText("PC checkup and repair", tagline,
             DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

void TRVLStatusLabel::Paint() {
  TCanvas& c = Canvas();
  c.Brush.Style = TBrushStyle::bsClear;
  c.Font = Font();
  TRect r = Rect(0, 0, Width(), Height());
  c.DrawText(Caption(), r, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
}

void TRVLFrame::Paint() {
  TCanvas& c = Canvas();
  c.Pen.Color = Color();
  c.Pen.Style = TPenStyle::psSolid;
  // A clear brush leaves the inside unpainted; the frame covers the whole client area and would
  // otherwise hide the controls below it.
  c.Brush.Style = TBrushStyle::bsClear;
  c.Rectangle(0, 0, Width(), Height());
}

// ---- The form --------------------------------------------------------------------------------

std::function<void(const std::string&)> TfrmRVLDeploy::ShowInformation =
    [](const std::string& text) {
      // Blocks until the box is dismissed, so the refusal in the constructor goes on only after
      // that.
      QMessageBox::information(nullptr, QStringLiteral("Information"), QString::fromStdString(text),
                               QMessageBox::Ok);
    };

TfrmRVLDeploy::TfrmRVLDeploy(const platform::ResourceTable& module, std::string exeName,
                             QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      module_(module),
      exeName_(std::move(exeName)) {
  auto& loop = platform::MainLoop::instance();
  // The callback captures this, so the registration must not outlive the form; the destructor
  // removes it.
  target_ = loop.registerTarget([this](const platform::Message& m) { onMessage(m); });
  // Must run before the bar's timer is set, as the tick handler uses pbCurrent.
  FormCreate();
  // A refused form is still a complete object: the exit code is set, the quit is posted and
  // closed_ makes a later Show do nothing.
  if (refusedWindows(GetOSVersion())) {
    constexpr const char* kRefusal =
        "Unable to proceed: Nimbrel requires Windows XP or later to run.";
    InstallLog(std::string("Main : ") + kRefusal);
    ShowInformation(kRefusal);
    exitCode_ = rvl::kExitWindowsRefused;
    closeForm();
    return;
  }
  loop.setTimer(target_, kCylonTimer, std::chrono::milliseconds(25));
  lblCurrentToolStatus->SetCaption("Initializing Deployment...");
  TRVLInstallUninstallHelper::GetDownloaderConfigInfo(exeName_, config_);
  if (config_.Silent) {
    // Hidden: no task-bar button, and the window is never shown.
    setWindowFlag(Qt::Tool, true);
    // Show is what posts the start message for a visible form; in silent mode this timer does it
    // after 1.5 seconds.
    loop.setTimer(target_, kShowFormTimer, std::chrono::milliseconds(1500));
  }
}

TfrmRVLDeploy::~TfrmRVLDeploy() {
  auto& loop = platform::MainLoop::instance();
  loop.killTimer(target_, kCylonTimer);
  loop.killTimer(target_, kShowFormTimer);
  loop.unregisterTarget(target_);
}

void TfrmRVLDeploy::FormCreate() {
  // A white window of its fixed size, centred on the primary monitor.
  SetUpWhiteFixedForm(*this, "talvo Nimbrel", kClientWidth, kClientHeight);

  pnlDeployProgress = new QWidget(this);
  pnlDeployProgress->setGeometry(0, 0, kClientWidth, kClientHeight);

  // Qt stacks later siblings above earlier ones, so the picture is created first and the frame
  // last. The parent widgets own and delete them all.
  Image1 = new TRVLDeployPicture(pnlDeployProgress);
  Image1->SetBounds(0, 0, kClientWidth, kClientHeight);

  lblCurrentToolStatus = new TRVLStatusLabel(pnlDeployProgress);
  lblCurrentToolStatus->SetBounds(19, 100, 174, 13);
  TFont statusFont("Tahoma", 8, 0, clGray);
  statusFont.SetHeight(-9);
  lblCurrentToolStatus->SetFont(statusFont);
  lblCurrentToolStatus->SetCaption("[progress]");

  pbCurrent = new TImageProgressBar(pnlDeployProgress);
  pbCurrent->SetBounds(19, 86, 174, 12);
  pbCurrent->SetMin(0);
  pbCurrent->SetMax(kBarMax);
  pbCurrent->SetStep(10);
  pbCurrent->SetTickWidth(40);
  pbCurrent->SetFakeProgress(true);
  LoadProgressBarPictures(pbCurrent, &CommonLibraryPictures());

  Shape1 = new TRVLFrame(pnlDeployProgress);
  Shape1->SetBounds(0, 0, kClientWidth, kClientHeight);
  Shape1->SetColor(clGray);
  // The frame lies on top of everything, so without this it would take the mouse events meant for
  // the controls below.
  Shape1->setAttribute(Qt::WA_TransparentForMouseEvents);
}

bool TfrmRVLDeploy::IsUninstaller() const {
  return TRVLInstallUninstallHelper::IsUninstaller(exeName_);
}

int TfrmRVLDeploy::position() const { return pbCurrent->Position(); }

void TfrmRVLDeploy::ProcessMessages() {
  // Handlers run inside this call, closeEvent among them, so closed_ may have changed when it
  // returns.
  QCoreApplication::processEvents();
  PumpWindowMessages();
}

void TfrmRVLDeploy::Show() {
  // A second call on a visible form returns here, so the start message is not posted twice.
  if (closed_ || isVisible()) return;
  show();
  raise();
  ProcessMessages();
  platform::MainLoop::instance().post(target_, rvl::WM_START_DEPLOY);
}

void TfrmRVLDeploy::onMessage(const platform::Message& message) {
  auto& loop = platform::MainLoop::instance();
  if (message.message == platform::msg::Timer && message.wParam == kCylonTimer) {
    // One step per 25 ms tick: 100 ticks up to 100 and one back to 0, about 2.5 seconds a round.
    // The bar shows activity, not real progress.
    pbCurrent->SetPosition(pbCurrent->Position() >= kBarMax ? 0 : pbCurrent->Position() + 1);
    QCoreApplication::processEvents();
  } else if (message.message == platform::msg::Timer && message.wParam == kShowFormTimer) {
    // Killed at its first tick so that the deployment is started only once.
    loop.killTimer(target_, kShowFormTimer);
    loop.post(target_, rvl::WM_START_DEPLOY);
  } else if (message.message == rvl::WM_START_DEPLOY) {
    WMStartDeploy();
  }
}

void TfrmRVLDeploy::WMStartDeploy() {
  // The start message may still be queued when the form is closed.
  if (closed_) return;
  ProcessMessages();
  // The program's own name decides between the two directions.
  if (IsUninstaller())
    TRVLInstallUninstallHelper::UninstallRVL(RebootNeeded, exeName_, this);
  else
    TRVLInstallUninstallHelper::InstallRVL(module_, exeName_, GetDefaultRVLTargetPath(), config_,
                                           this);
}

void TfrmRVLDeploy::Start() {
  platform::MainLoop::instance().setTimer(target_, kCylonTimer, std::chrono::milliseconds(25));
}

// Position and total are ignored, as the timer moves the bar. Pumping messages here lets the new
// text appear while the work occupies this thread.
void TfrmRVLDeploy::Step(int /*position*/, int /*total*/, const std::string& status) {
  lblCurrentToolStatus->SetCaption(status);
  lblCurrentToolStatus->Invalidate();
  ProcessMessages();
}

void TfrmRVLDeploy::AppLaunchDelayed(int seconds) {
  // A silent form was not shown, so there is nothing to hide; with 0 seconds the window stays
  // until DeployComplete.
  if (!config_.Silent && seconds >= 1) {
    hide();
    ProcessMessages();
  }
}

void TfrmRVLDeploy::DeployComplete(int code) {
  platform::MainLoop::instance().killTimer(target_, kCylonTimer);
  InstallLog("InstallNBL : NBL install/uninstall complete, setting app exit code = " +
             std::to_string(code) + ".");
  // Must be set before closeForm, which posts the quit with this value.
  exitCode_ = code;
  closeForm();
}

void TfrmRVLDeploy::closeEvent(QCloseEvent* event) {
  closed_ = true;
  event->accept();
}

void TfrmRVLDeploy::closeForm() {
  closed_ = true;
  close();
  // Closing the window does not end the program, since quitting on the last closed window is
  // switched off; this post does.
  platform::MainLoop::instance().postQuit(exitCode_);
}

}  // namespace nimbrel
