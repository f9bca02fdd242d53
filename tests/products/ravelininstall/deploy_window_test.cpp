// The deploy window on Qt's offscreen platform: its design and picture, a silent run that never
// shows it, and a shown uninstall that closes it at the end. Pictures go to
// <build>/artifacts/installer/.
#include "products/ravelininstall/urvlinstallmain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "components/ImageProgressBar.h"
#include "helpers/talvoSystemInfo.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"

namespace nimbrel {
namespace {

// The application lives as long as the process: Qt cannot be torn down from exit handlers.
QApplication& application() {
  // The static is set on the first call only, and release() takes the object away from its owner,
  // so nothing deletes it at exit.
  static QApplication* app = CreateRVLApplication().release();
  return *app;
}

//! The colour of a pixel as 0xRRGGBB.
uint32_t rgb(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

// grab() renders the widget into a picture even while it is hidden, so the design test can save
// one without showing the window.
void saveShot(QWidget& window, const std::string& name) {
  const std::filesystem::path dir = test::binaryDir() / "artifacts" / "installer";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(window.grab().save(QString::fromStdString((dir / (name + ".png")).string()), "PNG"));
}

//! Counts the times a window was shown.
class ShowCounter : public QObject {
 public:
  int shown = 0;

 protected:
  // Only shows after installEventFilter are counted. The event is passed on to the base, which
  // does not swallow it, so the window behaves as it would without the counter.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shown;
    return QObject::eventFilter(watched, event);
  }
};

class RVLDeployWindowTest : public test::RVLTest {
 protected:
  // The application has to come first, because Qt allows no widget without one. The loop is shared
  // by the whole process and is reset so that nothing left by an earlier test runs in this one.
  void SetUp() override {
    application();
    RVLTest::SetUp();
    platform::mainLoop().reset();
  }
  void TearDown() override {
    // The command line outlives a test too. The silent run sets none and relies on finding it
    // empty.
    SetRVLCommandLine({});
    platform::mainLoop().reset();
    RVLTest::TearDown();
  }
  const platform::ResourceTable empty_{{}};
};

TEST_F(RVLDeployWindowTest, DesignAndPicture) {
  // The command line has to be set before the form is built, as the form takes its configuration
  // from it: with "/uninstall" Silent is false, with no arguments it is true.
  SetRVLCommandLine({"/uninstall"});
  TfrmRVLDeploy form(empty_, R"(C:\ProgramData\talvo\uninstrvl.exe)");
  EXPECT_EQ(form.size(), QSize(210, 120));
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.windowType(), Qt::Window) << "a shown window keeps its task-bar button";
  EXPECT_EQ(form.windowTitle().toStdString(), "talvo Nimbrel");
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.pnlDeployProgress->geometry(), QRect(0, 0, 210, 120));
  EXPECT_EQ(form.Image1->geometry(), QRect(0, 0, 210, 120));
  EXPECT_EQ(form.lblCurrentToolStatus->geometry(), QRect(19, 100, 174, 13));
  EXPECT_EQ(form.lblCurrentToolStatus->Font().Height(), -9);
  EXPECT_EQ(form.status(), "Initializing Deployment...");
  const TImageProgressBar& bar = *form.pbCurrent;
  EXPECT_EQ(bar.geometry(), QRect(19, 86, 174, 12));
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Step(), 10);
  EXPECT_EQ(bar.TickWidth(), 40);
  EXPECT_TRUE(bar.FakeProgress());
  EXPECT_FALSE(form.pbCurrent->PicContainerFilled().Empty()) << "the 12-pixel set is loaded";
  EXPECT_FALSE(form.config().Silent);

  // The bar slides one step a tick and starts again after its end.
  form.pbCurrent->SetPosition(99);
  // Each pass waits long enough for one tick and then runs it. From 99 the bar goes to 100, the
  // Max, then back to 0, the Min, then to 1. The slide moves by 1 and not by the Step of 10.
  for (int expected : {100, 0, 1}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    platform::mainLoop().processPending();
    EXPECT_EQ(form.position(), expected);
  }

  const QImage shot = form.grab().toImage();
  saveShot(form, "deploy_window");
  // The picture is 210 by 120, so x = 0 is its left edge and (209, 119) its last pixel. Both must
  // lie on the frame.
  EXPECT_EQ(rgb(shot, 0, 60), 0x808080u) << "the grey frame";
  EXPECT_EQ(rgb(shot, 209, 119), 0x808080u);
  EXPECT_EQ(rgb(shot, 3, 3), 0x127F9Cu) << "the product's band";
  EXPECT_EQ(rgb(shot, 5, 75), 0xFFFFFFu) << "the white ground";
  // The status line is grey text on white.
  bool text = false;
  // The ranges are the label's own rectangle: 19 + 174 = 193 and 100 + 13 = 113. One pixel that is
  // not white is enough, so the check does not depend on the font's exact shapes.
  for (int x = 19; x < 193; ++x)
    for (int y = 100; y < 113; ++y) text = text || rgb(shot, x, y) != 0xFFFFFFu;
  EXPECT_TRUE(text);
}

TEST_F(RVLDeployWindowTest, ASilentRunNeverShowsTheWindow) {
  // Nothing to deploy: the install ends with 10 after the hidden start.
  TfrmRVLDeploy form(empty_, R"(C:\Setup\ravelininstall.exe)");
  ShowCounter counter;
  form.installEventFilter(&counter);
  EXPECT_TRUE(form.config().Silent);
  EXPECT_EQ(form.windowType(), Qt::Tool) << "no task-bar button";
  const auto start = std::chrono::steady_clock::now();
  // The loop runs until the form ends it, and its result is the exit code, the same one the form
  // keeps in exitCode().
  EXPECT_EQ(platform::mainLoop().runUntilQuit(), rvl::kExitNotDeployed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(form.closed());
  EXPECT_EQ(form.exitCode(), rvl::kExitNotDeployed);
  // The counter catches a window that was shown for a moment and hidden again, which isVisible()
  // at the end would miss.
  EXPECT_EQ(counter.shown, 0);
  EXPECT_FALSE(form.isVisible());
  EXPECT_GT(form.position(), 0) << "the bar moved while it waited";
  EXPECT_EQ(form.status(), "") << "each step clears the status line";
}

TEST_F(RVLDeployWindowTest, AShownUninstallClosesTheWindowAtItsEnd) {
  SetRVLCommandLine({"/uninstall"});
  TfrmRVLDeploy form(empty_, GetTempRVLUninstallerPath());
  ShowCounter counter;
  form.installEventFilter(&counter);
  form.Show();
  EXPECT_TRUE(form.isVisible());
  saveShot(form, "deploy_window_uninstall");
  // The loop has to run for the uninstall to reach its end; the window that was visible before it
  // is closed after it.
  EXPECT_EQ(platform::mainLoop().runUntilQuit(), rvl::kExitOK);
  EXPECT_EQ(counter.shown, 1);
  EXPECT_TRUE(form.closed());
  EXPECT_FALSE(form.isVisible());
}

TEST_F(RVLDeployWindowTest, ADelayedLaunchHidesOnlyAShownWindow) {
  SetRVLCommandLine({"/uninstall"});
  TfrmRVLDeploy form(empty_, GetTempRVLUninstallerPath());
  form.show();
  // A delay of 0 leaves the window alone, while 1 hides it. The test runs no loop of its own
  // between the calls, so each change comes from the call before the check.
  form.AppLaunchDelayed(0);
  EXPECT_TRUE(form.isVisible()) << "no delay";
  form.AppLaunchDelayed(1);
  EXPECT_FALSE(form.isVisible());
}

TEST_F(RVLDeployWindowTest, WindowsOlderThanXPIsRefused) {
  struct Case {
    uint32_t major, minor;
    bool refused;
  };
  // XP is version 5.1, so major and minor have to be compared together: 5.0 is refused and 5.1
  // accepted, though both have major 5.
  const Case cases[] = {{4, 0, true}, {5, 0, true}, {5, 1, false}, {6, 1, false}};
  std::vector<std::string> shown;
  const auto saved = TfrmRVLDeploy::ShowInformation;
  // The dialog is a replaceable static function, so the test can collect its text without waiting
  // for a user. The lambda refers to a local vector, so the saved function must be put back before
  // the test ends.
  TfrmRVLDeploy::ShowInformation = [&](const std::string& text) { shown.push_back(text); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    machine_.machine().update([&](platform::MachineState& state) {
      state.os.platformId = 2;
      state.os.major = c.major;
      state.os.minor = c.minor;
    });
    // The system information is read again after the machine has changed and before the form is
    // built; otherwise the form would judge the version of an earlier case.
    InitSystemInfo();
    TfrmRVLDeploy form(empty_, R"(C:\Setup\ravelininstall.exe)");
    EXPECT_EQ(form.closed(), c.refused);
    // An accepted form still has the code 0 because the loop is never run here, so no install
    // starts.
    EXPECT_EQ(form.exitCode(), c.refused ? rvl::kExitWindowsRefused : 0);
    EXPECT_FALSE(form.isVisible());
    // The refusal is told in a dialog before anything happens.
    EXPECT_EQ(shown, c.refused ? std::vector<std::string>{"Unable to proceed: Nimbrel requires "
                                                          "Windows XP or later to run."}
                               : std::vector<std::string>{});
    shown.clear();
    // Whatever the form left in the loop is dropped, so that the next case starts clean.
    platform::mainLoop().reset();
  }
  TfrmRVLDeploy::ShowInformation = saved;
}

}  // namespace
}  // namespace nimbrel
