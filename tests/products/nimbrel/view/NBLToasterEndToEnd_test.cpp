// The scheduled start on a machine folder, with the windows offscreen: "/toaster" shows the init
// page while the toaster state is the first one, and hints from a loopback hints service once it
// is the standard one. In this process (the main form, the core, its page tasks, which write the
// toaster page library, and the toaster windows), with screenshots of both toasters in
// <build>/artifacts/view/; and the same road in the real program, seen through its log.
#include <gtest/gtest.h>

#include <QImage>
#include <QWebEnginePage>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../nbl_server_test_support.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLMain.h"
#include "products/nimbrel/talvoNBLPageTasks.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/view/NBLToasterWindows.h"
#include "products/nimbrel/view/UNulContainer.h"
#include "products/nimbrel/view/talvoNBLToasterForm.h"
#include "support/test_support.h"
#include "view_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

class ToasterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureTestApplication();
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
  }
  void TearDown() override {
    form_.reset();
    platform::mainLoop().processPending();
    if (platform::mainLoop().quitRequested()) platform::mainLoop().runUntilQuit();
    TNBLSettingsTool::FreeInstance();
    unsetenv("NIMBREL_CONFIG");
    ReloadConfig();
    platform::Machine::setCurrent(nullptr);
  }

  //! Starts the program as the scheduled task does.
  void StartToaster() {
    TNBLToolServices services;
    services.makePageTasks = [] { return MakeNBLPageTasks(); };
    services.makeToasterWindows = MakeNBLToasterWindows;
    form_ = std::make_unique<TMainForm>(std::vector<std::string>{"/toaster"}, std::move(services));
    form_->FormCreate();
  }
  static bool ToasterPlaced() {
    return TfrmNBLToaster::Current() != nullptr && TfrmNBLToaster::Current()->Placed();
  }
  //! Waits until the toaster's page has been painted (a grab taken right after placing can still
  //! show the empty panel), so the screenshot shows what a user sees.
  static void WaitForPaintedPage(TfrmNBLToaster* toaster) {
    test::WaitUntil(
        [&] {
          QImage picture = toaster->grab().toImage();
          const int top = 26, bottom = picture.height() - 7;
          for (int y = top; y < bottom; y += 2) {
            for (int x = 5; x < picture.width() - 5; x += 2) {
              if (picture.pixel(x, y) != picture.pixel(5, top)) return true;
            }
          }
          return false;
        },
        5s);
  }
  static std::optional<nlohmann::json> Script(const std::string& code) {
    return test::RunScript(TfrmNBLToaster::Current()->Browser()->page(), code);
  }

  test::TempDir dir_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(ToasterEndToEnd, InitPageFirstThenHintsFromTheService) {
  // The first toaster: the init page, no service asked.
  TNBLSettingsTool::Instance().SetToasterState(Ord(TtalvoToasterState::nblmtsInit));
  StartToaster();
  ASSERT_TRUE(test::WaitUntil(ToasterPlaced, 30s)) << "no init toaster";
  TfrmNBLToaster* toaster = TfrmNBLToaster::Current();
  EXPECT_NE(toaster->DocumentURL().find("nbltstr.dll/INITTOASTER.HTM"), std::string::npos)
      << toaster->DocumentURL();
  EXPECT_EQ(toaster->geometry(), QRect(1366 - 4 - 200, 728 - 4 - 183, 200, 183));
  EXPECT_EQ(Script("document.getElementById('lnkLaunch').textContent"), "System Analysis Required");
  WaitForPaintedPage(toaster);
  EXPECT_TRUE(test::SaveScreenshot(toaster, "toaster_e2e_init"));
  form_.reset();
  EXPECT_EQ(TfrmNBLToaster::Current(), nullptr) << "the core's end frees the toaster";

  // The standard toaster: the hints service on loopback decides what it shows.
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{
        200, "text/xml",
        "<Root><HintsHtml><![CDATA[<div style=\"padding:6px\"><b id=\"head\">3 problems found"
        "</b><p>Your registry has 3 invalid entries & your start-up is 20% slower.</p>"
        "<div id=\"fix\" onclick=\"external.LaunchNBL('')\"></div><span "
        "id=\"spHintButtonParameters\"><span>fix|Fix now|90</span></span></div>]]></HintsHtml>"
        "<Width>370</Width><Height>110</Height></Root>"};
  });
  std::filesystem::path config = dir_ / "config.json";
  std::ofstream(config) << "{\"serviceHost\": \"" << service.url("") << "\"}";
  setenv("NIMBREL_CONFIG", config.c_str(), 1);
  ReloadConfig();
  TNBLSettingsTool::Instance().SetToasterState(Ord(TtalvoToasterState::nblmtsStandard));
  StartToaster();
  ASSERT_TRUE(test::WaitUntil(ToasterPlaced, 30s)) << "no hints toaster";
  toaster = TfrmNBLToaster::Current();
  ASSERT_EQ(service.count(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/__svc/hints/default.ashx");
  EXPECT_NE(toaster->DocumentURL().find("nbltstr.dll/TOASTER.HTM"), std::string::npos);
  EXPECT_EQ(Script("document.getElementById('head').textContent"), "3 problems found");
  EXPECT_EQ(Script("document.querySelectorAll('.action_button').length"), 1);
  EXPECT_EQ(toaster->width(), 370);
  EXPECT_EQ(toaster->x() + toaster->width(), 1366 - 4);
  EXPECT_EQ(toaster->y() + toaster->height(), 728 - 4);
  EXPECT_EQ(toaster->height(), 26 + toaster->PanelHeight() + 7);
  WaitForPaintedPage(toaster);
  EXPECT_TRUE(test::SaveScreenshot(toaster, "toaster_e2e_hints"));

  // The close button ends the program and records the dismissal.
  toaster->ClickCloseButton();
  ASSERT_TRUE(test::WaitUntil([&] { return form_->Closed(); }, 10s));
  EXPECT_GT(TNBLSettingsTool::Instance().GetDismissed(), 0.0);
}

//! Waits until the log holds text; the log's text.
std::string WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    std::error_code ec;
    auto read = platform::readWholeFile(LogFileName(), ec);
    if (read) log = *read;
    if (log.find(text) != std::string::npos) break;
  }
  return log;
}

TEST_F(ToasterEndToEnd, TheProgramShowsTheInitToasterThenTheServicesHints) {
  platform::registerOwnProgram("Nimbrel.exe", NIMBREL_BINARY_DIR "/src/products/nimbrel/nimbrel");
  test::FakeService service([&](const test::ServiceRequest&) {
    return test::ServiceReply{200, "text/xml",
                              "<Root><HintsHtml><![CDATA[<p>Hints</p>]]></HintsHtml><Width>370"
                              "</Width><Height>90</Height></Root>"};
  });
  std::filesystem::path config = dir_ / "config.json";
  std::ofstream(config) << "{\"serviceHost\": \"" << service.url("") << "\"}";
  setenv("NIMBREL_CONFIG", config.c_str(), 1);

  // The init toaster: 200 x (26 + 150 + 7) in the corner of the 1366 x 728 work area.
  TNBLSettingsTool::Instance().SetToasterState(Ord(TtalvoToasterState::nblmtsInit));
  TNBLSettingsTool::FreeInstance();
  auto program = platform::Process::start("", "Nimbrel.exe /toaster");
  ASSERT_NE(program, nullptr);
  std::string log = WaitForLog("The toaster shows the init page at 1162, 541 (200 x 183)", 60s);
  EXPECT_NE(log.find("The toaster shows the init page at 1162, 541 (200 x 183)"), std::string::npos)
      << log;
  EXPECT_EQ(test::CloseProgram(*program, 10s), std::optional<uint32_t>(0));
  EXPECT_EQ(service.count(), 0u) << "the init toaster asks no service";

  // The standard toaster: the service's hints at 370 x (26 + 90 + 7).
  TNBLSettingsTool::Instance().SetToasterState(Ord(TtalvoToasterState::nblmtsStandard));
  TNBLSettingsTool::FreeInstance();
  program = platform::Process::start("", "Nimbrel.exe /toaster");
  ASSERT_NE(program, nullptr);
  log = WaitForLog("The toaster shows its hints at 992, 601 (370 x 123)", 60s);
  EXPECT_NE(log.find("The toaster shows its hints at 992, 601 (370 x 123)"), std::string::npos)
      << log;
  EXPECT_EQ(service.count(), 1u);
  EXPECT_EQ(test::CloseProgram(*program, 10s), std::optional<uint32_t>(0));
  platform::unregisterOwnProgram("Nimbrel.exe");
}

}  // namespace
}  // namespace nimbrel
