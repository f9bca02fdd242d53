// Start-up: the real program as a single instance on a machine folder, the hand-over of a second
// start, the close event of another process, and the hidden main form's messages and relays.
#include "products/nimbrel/NBLMain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoMutexTools.h"
#include "helpers/talvologgingtools.h"
#include "nbl_server_test_support.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "support/fake_service.h"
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

TEST_F(Startup, AStartThatFailsEndsWithAnErrorAndTheNextStartRuns) {
  // The view's page library cannot be written where a folder stands in its place.
  const std::string library = CommonDataFolder() + "NBL\\nblebhtml.dll";
  ASSERT_FALSE(platform::createDirectories(library));
  auto failed = platform::Process::start("", "Nimbrel.exe /toaster");
  ASSERT_NE(failed, nullptr);
  const auto failedCode = failed->waitFor(30s);
  if (!failedCode) failed->terminate(9);  // a start that hangs must not take the next one
  EXPECT_EQ(failedCode, std::optional<uint32_t>(1));
  const std::string log = platform::toLinuxPath(LogFileName()).value_or("").string();
  EXPECT_NE(test::readFile(log).find("] The program ended after an error: Cannot create file \"" +
                                     library + "\"."),
            std::string::npos)
      << test::readFile(log);
  EXPECT_FALSE(platform::namedObjectExists(kNBLCloseEventName));

  // The failed start left no instance behind to hand the next start over to.
  ASSERT_FALSE(platform::removeDirectory(library));
  auto next = platform::Process::start("", "Nimbrel.exe /toaster");
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(WaitUntil([] { return platform::namedObjectExists(kNBLCloseEventName); }, 30s));
  EXPECT_FALSE(next->finished());
  EXPECT_EQ(test::CloseProgram(*next), std::optional<uint32_t>(0));
  if (!next->finished()) next->terminate(9);
}

// The result service of a launch test: the update check finds no update, and the result post
// is taken in and never answered until the test ends.
class SilentResultService {
 public:
  SilentResultService()
      : service_([this](const test::ServiceRequest& request) {
          test::ServiceReply reply;
          if (request.target.find("PostResult") == std::string::npos) {
            reply.status = 404;
            return reply;
          }
          posted_ = true;
          while (!released_) std::this_thread::sleep_for(20ms);
          reply.drop = true;
          return reply;
        }) {
    config_ = dir_.path() / "config.json";
    test::writeFile(config_, "{\"serviceHost\": \"" + service_.url("") +
                                 "\", \"resultPostTimeoutMs\": \"600000\"}\n");
    ::setenv("NIMBREL_CONFIG", config_.c_str(), 1);
  }
  ~SilentResultService() {
    ::unsetenv("NIMBREL_CONFIG");
    released_ = true;
  }
  bool Posted() const { return posted_; }

 private:
  std::atomic<bool> posted_{false};
  std::atomic<bool> released_{false};
  test::TempDir dir_;
  std::filesystem::path config_;
  test::FakeService service_;
};

TEST_F(Startup, ALaunchWithNoPageScansInTheOwnViewAndACloseEndsAWaitingPost) {
  // A fresh machine: no scan page to open and the setting embeddedview off.
  SilentResultService service;
  auto program = platform::Process::start("", "Nimbrel.exe /launch");
  ASSERT_NE(program, nullptr);
  const std::string log = platform::toLinuxPath(LogFileName()).value_or("").string();
  const bool posted = WaitUntil([&] { return service.Posted(); }, 60s);
  if (!posted) program->terminate(9);
  ASSERT_TRUE(posted) << test::readFile(log);
  const std::string lines = test::readFile(log);
  EXPECT_NE(lines.find("the program's own view is shown instead"), std::string::npos) << lines;
  EXPECT_NE(lines.find("] The scan ended\r\n"), std::string::npos) << lines;

  // The post waits for an answer for minutes; the close event ends it and the program.
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(test::CloseProgram(*program), std::optional<uint32_t>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 20s);
  if (!program->finished()) program->terminate(9);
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
