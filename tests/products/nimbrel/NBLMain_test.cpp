// Start-up: the real program as a single instance on a machine folder, the hand-over of a second
// start, the close event of another process, and the hidden main form's messages and relays.
#include "products/nimbrel/NBLMain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoMutexTools.h"
#include "helpers/talvologgingtools.h"
#include "nbl_server_test_support.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

template <typename Fn>
bool WaitUntil(Fn done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool CommandLogHas(const std::string& text) {
  for (const auto& entry : platform::readCommandLog()) {
    if (entry.commandLine.find(text) != std::string::npos) return true;
  }
  return false;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
    platform::registerOwnProgram("Nimbrel.exe", NIMBREL_BINARY_DIR "/src/products/nimbrel/nimbrel");
  }
  void TearDown() override {
    platform::unregisterOwnProgram("Nimbrel.exe");
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }
  test::TempDir dir_;
};

TEST_F(Startup, SecondStartHandsOverAndTheCloseEventEndsTheFirst) {
  // The first instance's launch opens this page; a launch shows up in the command log.
  TNBLSettingsTool::Instance().SetQueryStr("http://scan.invalid/handover");
  TNBLSettingsTool::FreeInstance();

  auto first = platform::Process::start("", "Nimbrel.exe");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([] { return platform::namedObjectExists(kNBLCloseEventName); }, 30s));
  EXPECT_FALSE(CommandLogHas("http://scan.invalid/handover"));  // nothing launched yet
  // What the first instance has logged by now.
  const std::string log = platform::toLinuxPath(LogFileName()).value_or("").string();
  ASSERT_TRUE(WaitUntil([&] { return !test::readFile(log).empty(); }, 30s));
  const std::string firstLines = test::readFile(log);

  auto second = platform::Process::start("", "Nimbrel.exe /launch");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->waitFor(30s), std::optional<uint32_t>(0));
  // The first got message 9923 and acted on it as a launch.
  EXPECT_TRUE(WaitUntil([] { return CommandLogHas("http://scan.invalid/handover"); }, 30s));
  EXPECT_FALSE(first->finished());
  // The second start left the first one's log whole and added its own line.
  const std::string lines = test::readFile(log);
  EXPECT_EQ(lines.rfind(firstLines, 0), 0u) << lines;
  EXPECT_NE(lines.find("] A second start was handed over to the program that runs already\r\n",
                       firstLines.size()),
            std::string::npos)
      << lines;

  // Another process sets the close event: the first ends normally.
  ASSERT_EQ(test::CloseProgram(*first), std::optional<uint32_t>(0));
  EXPECT_FALSE(platform::namedObjectExists(kNBLCloseEventName));  // released with the process
}

// A view that records what the main form relays to it.
class FakeView : public INBLProgressIntf {
 public:
  explicit FakeView(std::vector<std::string>& calls) : calls_(calls) {}
  void ShowView() override { calls_.push_back("show"); }
  void RequestClose() override { calls_.push_back("close"); }
  void SetOverallProgress(int position, int total) override {
    calls_.push_back("overall " + std::to_string(position) + "/" + std::to_string(total));
  }
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json&, bool, bool) override {}
  bool IsCancelled() override { return true; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const nlohmann::json& msg) override { calls_.push_back("send " + msg.dump()); }
  std::string GetLanguage() override { return {}; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return true; }
  void StartPageInit() override {}
  void ResultsPosted() override { calls_.push_back("posted"); }
  std::string GetAppVersion() override { return {}; }

 private:
  std::vector<std::string>& calls_;
};

class FakeWindows : public INBLWindowFactory {
 public:
  explicit FakeWindows(std::vector<std::string>& calls) : calls_(calls) {}
  std::unique_ptr<INBLProgressIntf> CreateView(INBLProgressIntf&,
                                               const std::string& path) override {
    calls_.push_back("view " + path);
    return std::make_unique<FakeView>(calls_);
  }
  std::unique_ptr<INBLProgressIntf> CreateProgressWindow(INBLProgressIntf&) override {
    calls_.push_back("progress");
    return std::make_unique<FakeView>(calls_);
  }

 private:
  std::vector<std::string>& calls_;
};

class MainForm : public Startup {
 protected:
  void SetUp() override {
    Startup::SetUp();
    TNBLCommQueueThread::SetStartDelay(std::chrono::hours(1));  // the tests read the main queue
  }
  void TearDown() override {
    form_.reset();
    platform::mainLoop().processPending();
    if (platform::mainLoop().quitRequested()) platform::mainLoop().runUntilQuit();
    TNBLCommQueueThread::SetStartDelay(500ms);
    Startup::TearDown();
  }
  TMainForm& Make(std::vector<std::string> args) {
    form_ = std::make_unique<TMainForm>(std::move(args), TNBLToolServices{},
                                        std::make_unique<FakeWindows>(calls_));
    form_->FormCreate();
    return *form_;
  }
  std::vector<int> QueuedTypes() {
    std::vector<int> types;
    for (const auto& m : form_->Tool()->DrainMessages()) types.push_back(m.value("type", -1));
    return types;
  }
  std::vector<std::string> calls_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(MainForm, AnotherInstancesMessageActsAsALaunch) {
  TMainForm& form = Make({"/other"});  // a start that shows nothing
  EXPECT_NE(form.WindowHandle(), 0u);
  EXPECT_EQ(QueuedTypes(), std::vector<int>{9});
  platform::mainLoop().post(form.Target(), WM_NBL_ANOTHER_INSTANCE);
  platform::mainLoop().processPending();
  EXPECT_EQ(QueuedTypes(), std::vector<int>{7});
  EXPECT_FALSE(form.Closed());
}

TEST_F(MainForm, ShutdownClosesTheFormAndEndsTheLoop) {
  TMainForm& form = Make({"/other"});
  form.Tool()->Shutdown();  // the core forwards; the form posts its close message
  EXPECT_FALSE(form.Closed());
  platform::mainLoop().processPending();
  EXPECT_TRUE(form.Closed());
  EXPECT_EQ(platform::mainLoop().runUntilQuit(), 0);
}

TEST_F(MainForm, RelaysToTheOpenView) {
  TNBLSettingsTool::Instance().SetEmbeddedView(true);
  TNBLSettingsTool::Instance().SetLang("pt-br");
  TNBLSettingsTool::Instance().SetIps(true);
  TMainForm& form = Make({"/launch"});
  EXPECT_FALSE(form.ViewOpen());
  form.Tool()->HandleCommandLine();
  ASSERT_TRUE(form.ViewOpen());
  EXPECT_EQ(calls_[0], "view C:\\ProgramData\\talvo\\NBL\\home\\DEFAULT.HTML");
  EXPECT_EQ(calls_[1], "show");
  form.Tool()->PublishEvent({{"type", 8}});
  EXPECT_EQ(calls_.back(), "send {\"type\":8}");
  EXPECT_TRUE(form.Tool()->IsCancelled());  // the view's answer
  EXPECT_EQ(form.GetLanguage(), "ptbr");
  EXPECT_EQ(form.GetShowIps(), 1);
  EXPECT_EQ(form.GetAppVersion(), "0.0.0.0");

  form.Tool()->DrainMessages();
  form.Scanforproblems1Click();  // closes the view, then launches
  EXPECT_FALSE(form.ViewOpen());
  EXPECT_EQ(calls_.back(), "close");
  EXPECT_EQ(QueuedTypes(), std::vector<int>{7});
}

TEST_F(MainForm, DownloadProgressGoesToTheProgressWindow) {
  TMainForm& form = Make({"/other"});
  form.DownloadStarted();
  bool cancel = false;
  form.DownloadProgress("Downloading", cancel, 5, 10);
  // Counts beyond 32 bits are scaled down together and keep their share.
  form.DownloadProgress("Downloading", cancel, int64_t{3} << 32, int64_t{4} << 32);
  int code = 0;
  form.DownloadComplete(code, "");
  EXPECT_EQ(calls_, (std::vector<std::string>{"progress", "show", "overall 5/10",
                                              "overall 805306368/1073741824", "close"}));
}

TEST_F(MainForm, PowerAndSessionMessages) {
  TMainForm& form = Make({"/other"});
  EXPECT_EQ(form.OnPowerBroadcast(nblmsg::PbtApmQuerySuspend), -1);
  EXPECT_EQ(form.OnPowerBroadcast(nblmsg::PbtApmPowerStatusChange), 0);
  EXPECT_EQ(form.OnPowerBroadcast(7), 0);
}

}  // namespace
}  // namespace nimbrel
