// The core object: command line, dispatch, launch and toaster decisions, the update chain, the
// event route, a scan through its events and the shutdown with threads still running.
#include "products/nimbrel/talvoNBLTool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "helpers/EventWaitingHelper.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLHints.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLWorkThread.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// The owner: records what the core forwards.
class FakeOwner : public INBLProgressIntf, public IBITSProgressIntf {
 public:
  void ShowView() override { ++showView; }
  void RequestClose() override { ++requestClose; }
  void SetOverallProgress(int position, int) override { overall.push_back(position); }
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json&, bool, bool) override {}
  bool IsCancelled() override { return false; }
  void SkipTool() override {}
  void Shutdown() override { ++shutdown; }
  void DismissPermanently() override {}
  void PageReady() override {}
  // The lock guards the append, because events can be published from a thread other than the one
  // that runs the test.
  void SendToView(const nlohmann::json& msg) override {
    std::lock_guard lock(mutex);
    viewMessages.push_back(msg);
  }
  std::string GetLanguage() override { return "en"; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return true; }
  void StartPageInit() override {}
  void ResultsPosted() override { ++resultsPosted; }
  std::string GetAppVersion() override { return "1.2.3.4"; }
  void DownloadStarted() override {}
  void DownloadProgress(const std::string&, bool&, int64_t, int64_t) override {}
  void DownloadComplete(int&, const std::string&) override { ++downloadComplete; }

  // Atomic, so that a test can poll a counter in PumpUntil while another thread raises it. Tests
  // that loop over cases set showView back to 0 by hand, as the owner outlives the cores it
  // serves.
  std::atomic<int> showView{0}, requestClose{0}, shutdown{0}, resultsPosted{0}, downloadComplete{0};
  std::vector<int> overall;
  std::mutex mutex;
  std::vector<nlohmann::json> viewMessages;
};

// Stands in for the local server without opening a socket. The view count is held by reference, so
// a test can connect or disconnect a page under a living core by changing views_. The port is
// copied, so port_ must be set before Make.
class FakeServer : public INBLServerThread {
 public:
  FakeServer(int& views, uint16_t port) : views_(views), port_(port) {}
  void Start() override {}
  void Stop() override {}
  int GetViewCount() override { return views_; }
  uint16_t Port() const override { return port_; }

 private:
  int& views_;
  uint16_t port_;
};

class FakeUpdate : public INBLUpdateHelperIntf {
 public:
  bool IsUpdateAvailable(const std::string& checkURL, const std::string& productID,
                         const std::string& brandID, const std::string& version,
                         const std::string& locale, bool, std::string& updateURL) override {
    // Thrown before asked is written, so after a failed check asked still holds the request of the
    // check before it.
    if (fail) throw std::runtime_error("service unreachable");
    asked = checkURL + "|" + productID + "|" + brandID + "|" + version + "|" + locale;
    updateURL = available ? "https://dl.invalid/setup.exe" : "";
    return available;
  }
  // Completes within the call itself, on the caller's thread: whatever the core does on completion
  // has happened when this returns. Completion is reported with or without a file, which lets a
  // test play a download that ends empty.
  void GetAvailableUpdate(const std::string& remoteFile, const std::string& localFile,
                          const std::string& jobName, IBITSProgressIntf* progress) override {
    download = remoteFile + "|" + jobName;
    // Set before DownloadComplete is called, so that DownloadedFile gives the right answer even
    // when it is asked from inside that callback. An empty string stands for no file.
    local = produceFile ? localFile : std::string();
    if (produceFile) platform::writeWholeFile(localFile, "MZ");
    // A named variable is needed here, because DownloadComplete takes its code by non-const
    // reference.
    int code = 0;
    progress->DownloadComplete(code, "");
  }
  std::string DownloadedFile() override { return local; }
  bool LaunchUpdate(const std::string& file) override {
    // Recorded before the answer is given, so a refused launch leaves its path behind too and
    // UpdateChain can compare it.
    launched = file;
    return launchOk;
  }
  // With these defaults no update is offered, and a check goes straight on to the command line.
  // Tests change them through update_ after Make.
  bool available = false, produceFile = false, launchOk = false, fail = false;
  std::string asked, download, local, launched;
};

// A runner that reports one check with a result of 3 problems.
class FakeRunner : public INBLCheckRunner {
 public:
  FakeRunner(INBLProgressIntf& owner, TtalvoNBLToolType tool, std::string title)
      : owner_(owner), tool_(tool), title_(std::move(title)) {}
  // The repeated 1 of 2 is deliberate input for the scan test: it must bring another overall
  // progress event but no second rise of the check's share. The whole report runs synchronously on
  // the calling thread.
  void DoAnalyze() override {
    owner_.ToolBegin(tool_, title_);
    owner_.SetOverallProgress(1, 2);
    owner_.SetOverallProgress(1, 2);
    owner_.SetOverallProgress(2, 2);
    // No securityQuotient is given. The scan test expects the end event to carry 0 for it, so a
    // value the check leaves out still reaches the page.
    nlohmann::json data = {{"toolID", Ord(tool_)},
                           {"data", {{{"problemCount", 3}, {"healthQuotient", 80}}}}};
    owner_.ToolEnd(tool_, data, false, false);
  }
  void DoRepair() override {}

 private:
  INBLProgressIntf& owner_;
  TtalvoNBLToolType tool_;
  std::string title_;
};

class FakeFactory : public INBLToolFactory {
 public:
  explicit FakeFactory(std::vector<int>& made) : made_(made) {}
  std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& owner, TtalvoNBLToolType tool,
                                                 const std::string& title) override {
    // Noted before the filter below, so made_ lists the tools the scan asked for, including those
    // that get nullptr and are passed over.
    made_.push_back(Ord(tool));
    // Only the first two checks of the scan list have runners here.
    if (tool != TtalvoNBLToolType::nblttInternetSpeed &&
        tool != TtalvoNBLToolType::nblttMemoryLevels)
      return nullptr;
    return std::make_unique<FakeRunner>(owner, tool, title);
  }

 private:
  std::vector<int>& made_;
};

// Writes both kinds of toaster into one list owned by the fixture, so a test can compare what was
// shown and in which order, for example "window 200x150" followed by "vkt".
class FakeToaster : public INBLToasterWindows {
 public:
  explicit FakeToaster(std::vector<std::string>& calls) : calls_(calls) {}
  void ShowToasterWindow(INBLToaterIntf&, int w, int h) override {
    calls_.push_back("window " + std::to_string(w) + "x" + std::to_string(h));
  }
  void RunVKTToaster(IVKTToasterIntf&) override { calls_.push_back("vkt"); }
  void Release() override {}

 private:
  std::vector<std::string>& calls_;
};

// Gives each test a machine in its own temporary folder and a core whose server, update service,
// browser, toasters and posting are replaced by recorders. Tests drive the core by handing
// messages to ProcessMessage themselves and reading its queues with the Drain methods.
class CoreObject : public ::testing::Test {
 protected:
  // The machine has to be current before the foundation is set up and before the settings are
  // first asked for, since both are to work in the temporary folder. Freeing the settings instance
  // drops what an earlier test left in memory.
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
    // The main queue is not taken in these tests: they look at what the core queued.
    TNBLCommQueueThread::SetStartDelay(std::chrono::hours(1));
    // Without the pause between tasks a scan fits well into the two seconds that PumpUntil allows.
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(0));
  }
  // The core goes first, while the settings and the machine it uses are still there, and the
  // machine goes last. The two delays are static and outlive the fixture, so they are set again
  // for whatever runs next in this process.
  void TearDown() override {
    core_.reset();
    TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(500));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(100));
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }

  TNBLTool& Make(std::vector<std::string> args) {
    TNBLToolServices services;
    services.makeServerThread = [this](TNBLTool&) {
      return std::make_unique<FakeServer>(views_, port_);
    };
    services.makeUpdateHelper = [this]() {
      auto helper = std::make_unique<FakeUpdate>();
      // A plain pointer into the helper that the core owns. It is valid until that core is
      // destroyed, and the next Make points it at a new helper with default flags.
      update_ = helper.get();
      return helper;
    };
    services.makeToolFactory = [this]() { return std::make_unique<FakeFactory>(made_); };
    services.makeToasterWindows = [this]() { return std::make_unique<FakeToaster>(toaster_); };
    services.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    // Answers at once with a fixed message in place of a network call. The lock allows the call to
    // come from a thread other than the test's.
    services.postRequest = [this](const TNBLMessage& request, const std::string&,
                                  const TNBLCancelCheck&) {
      std::lock_guard lock(postMutex_);
      posted_.push_back(request);
      return TNBLMessage{{"type", 2}};
    };
    // The new core is constructed before the assignment destroys the old one. Tests that make
    // several cores therefore reset core_ first, so that two of them never share the settings, the
    // named events and the recorders.
    core_ = std::make_unique<TNBLTool>(&owner_, &owner_, std::move(args), std::move(services));
    return *core_;
  }
  static std::vector<int> Types(const std::vector<TNBLMessage>& messages) {
    std::vector<int> types;
    // A message without a type becomes -1 instead of being left out, so it shows up as a
    // difference in the compared list.
    for (const auto& m : messages) types.push_back(m.value("type", -1));
    return types;
  }
  // Fetched anew on each call, because FreeInstance ends the life of the former object. A
  // reference kept across FreeInstance must not be used.
  INBLSettingsIntf& Settings() { return TNBLSettingsTool::Instance(); }
  // Pumps the main loop until done() or two seconds have passed.
  template <typename Fn>
  bool PumpUntil(Fn done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running anything from the main loop.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      platform::mainLoop().processPending();
      // The wait is cut to 10 ms, so a condition that another thread makes true without queueing
      // main loop work is still noticed soon.
      platform::mainLoop().waitForWork(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::TempDir dir_;
  FakeOwner owner_;
  int views_ = 0;
  // The default port, which a launch does not add to the page's URL. Any other known port is named
  // there.
  uint16_t port_ = 1086;
  FakeUpdate* update_ = nullptr;
  std::vector<int> made_;
  std::vector<std::string> toaster_;
  std::vector<std::string> opened_;
  std::mutex postMutex_;
  std::vector<TNBLMessage> posted_;
  // Declared last and so destroyed first: the services inside the core hold references to the
  // members above.
  std::unique_ptr<TNBLTool> core_;
};

TEST_F(CoreObject, RunEmbeddedStoresItsFieldsAndShowsTheView) {
  struct Case {
    const char* argument;
    std::vector<std::string> stored;  // department, partner, channel, campaign, lang
    bool ips;
  };
  // Four fields are required and the language falls back to "en". The flag becomes true for a
  // sixth field of exactly "1" with nothing after it: "a+b+c+d+fr+1+x" gives false, as do "0" and
  // "yes". An empty field is stored as empty, and quotes stay part of their field.
  const Case cases[] = {
      {"a+b+c+d", {"a", "b", "c", "d", "en"}, false},
      {"a+b+c+d+fr-ca+1", {"a", "b", "c", "d", "fr-ca"}, true},
      {"a+b+c+d+fr+1+x", {"a", "b", "c", "d", "fr"}, false},
      {"a+b+c+d+fr+0", {"a", "b", "c", "d", "fr"}, false},
      {"a+b+c+d+fr+yes", {"a", "b", "c", "d", "fr"}, false},
      {"\"a b\"+b++d", {"\"a b\"", "b", "", "d", "en"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    TNBLSettingsTool::FreeInstance();
    // Asking for the file name creates the settings instance again, which is why it is freed once
    // more below. Otherwise the core would start with an instance that was loaded before the file
    // was deleted.
    platform::deleteFile(TNBLSettingsTool::Instance().FileName());
    TNBLSettingsTool::FreeInstance();
    TNBLTool& core = Make({"/RunEmbedded", c.argument});
    EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{9});  // update check first
    core.HandleCheckUpdate();                                     // no update: the command line
    EXPECT_GE(owner_.showView.load(), 1);
    // What was stored is in the file, not only in memory.
    TNBLSettingsTool::FreeInstance();
    INBLSettingsIntf& s = Settings();
    EXPECT_EQ((std::vector<std::string>{s.GetDepartment(), s.GetPartner(), s.GetChannel(),
                                        s.GetCampaign(), s.GetLang()}),
              c.stored);
    EXPECT_EQ(s.GetIps(), c.ips);
    EXPECT_TRUE(s.GetEmbeddedView());
    // The brand string is the five stored values joined by plus signs, so the fourth case gives
    // "a+b+c+d+fr". An empty value keeps its place between two signs.
    EXPECT_EQ(core.GetBrandString(), c.stored[0] + "+" + c.stored[1] + "+" + c.stored[2] + "+" +
                                         c.stored[3] + "+" + c.stored[4]);
    core_.reset();
    owner_.showView = 0;
  }
}

TEST_F(CoreObject, RunEmbeddedWithFewerThanFourFieldsStoresNothing) {
  TNBLTool& core = Make({"/runembedded", "a+b+c"});
  // Called directly, without the update check that the constructor queued. The "en" expected below
  // is the setting's default and not something taken from the argument.
  core.HandleCommandLine();
  EXPECT_EQ(owner_.showView.load(), 0);
  EXPECT_EQ(Settings().GetDepartment(), "");
  EXPECT_FALSE(Settings().GetEmbeddedView());
  EXPECT_EQ(Settings().GetLang(), "en");
}

TEST_F(CoreObject, CommandLineSwitchesIgnoreCase) {
  for (const char* launch : {"/launch", "/LAUNCH", "/Launch"}) {
    SCOPED_TRACE(launch);
    TNBLTool& core = Make({launch});
    EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{9});
    core.HandleCommandLine();  // embeddedview false: the launch handling in the browser
    EXPECT_EQ(core.GetLaunchType(), TtalvoNBLLaunchType::nblltWeb);
    // With embeddedview off the switch does not open anything itself. It sets the launch type and
    // queues the launch message, whose outcome LaunchDecisions covers. With embeddedview on, as
    // further down, the view is shown at once.
    EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{7});
    core_.reset();
  }
  Settings().SetEmbeddedView(true);
  TNBLTool& core = Make({"/launch"});
  core.HandleCommandLine();
  EXPECT_EQ(core.GetLaunchType(), TtalvoNBLLaunchType::nblltEmbedded);
  EXPECT_EQ(owner_.showView.load(), 1);
}

TEST_F(CoreObject, ToasterStartAsksNoUpdateService) {
  TNBLTool& core = Make({"/TOASTER"});
  EXPECT_EQ(core.GetLaunchType(), TtalvoNBLLaunchType::nblltToaster);
  // The constructor chooses the first message from the command line: a toaster start queues 2
  // where the other starts queue the update check 9.
  EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{2});
  EXPECT_TRUE(update_->asked.empty());
}

TEST_F(CoreObject, StartWithoutArgumentsChecksForUpdateThenShowsTheView) {
  TNBLTool& core = Make({});
  EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{9});
  EXPECT_EQ(owner_.showView.load(), 0);
  core.ProcessMessage({{"type", 9}});
  // The parts are the check URL, product, brand, version and locale. Nothing is stored yet, so the
  // brand is four empty fields and the default language, "++++en". The version comes from the
  // owner.
  EXPECT_EQ(update_->asked,
            "https://services.nimbrel.invalid/__svc/webupdate/handler.ashx|"
            "4AC7B4E7-59B7-4E48-A60D-263C486FC33A|++++en|1.2.3.4|en");
  EXPECT_EQ(owner_.showView.load(), 1);
  EXPECT_NE(Settings().GetFirstRun(), 0.0);  // the first start is recorded
}

TEST_F(CoreObject, TheViewOfAStartWithoutArgumentsScansWithEmbeddedViewOff) {
  Settings().SetEmbeddedView(false);
  TNBLTool& core = Make({});
  core.DrainMessages();
  core.ProcessMessage({{"type", 9}});  // no update: the command line
  ASSERT_EQ(owner_.showView.load(), 1);
  EXPECT_EQ(core.GetLaunchType(), TtalvoNBLLaunchType::nblltEmbedded);
  core.PageReady();
  // The loop must be pumped and not merely waited on: the work thread hands parts of the scan to
  // the main thread and stands still until they have run. ResultsPosted comes at the end of the
  // scan, so the lists are complete after it.
  ASSERT_TRUE(PumpUntil([&] { return owner_.resultsPosted.load() == 1; }));
  EXPECT_EQ(made_, (std::vector<int>{1, 3, 4, 5, 7, 8, 9, 10}));
  ASSERT_FALSE(owner_.viewMessages.empty());
  // The setting is off, yet the events reach the view, because the core has already opened its own
  // view for this start. Compare EventsGoToTheViewOnlyWhenEmbedded, where no view was opened and
  // the same setting sends them to the server.
  EXPECT_EQ(owner_.viewMessages.front().value("type", 0), 8);  // the scan's begin, in the view
  EXPECT_TRUE(core.DrainEvents().empty());
}

TEST_F(CoreObject, UnknownSwitchShowsNothing) {
  TNBLTool& core = Make({"/other"});
  core.HandleCommandLine();
  EXPECT_EQ(owner_.showView.load(), 0);
  EXPECT_TRUE(core.DrainMessages().size() == 1);  // only the update check
}

TEST_F(CoreObject, DispatchIgnoresTypesWithoutHandler) {
  TNBLTool& core = Make({"/other"});
  core.DrainMessages();
  // Beside numbers without a handler, the list holds shapes that a loose reader might take for the
  // launch message 7: the text "7", a 7 under another key and a 7 in an array. A launch would show
  // up in showView or opened_.
  const TNBLMessage ignored[] = {{{"type", 3}},
                                 {{"type", 4}},
                                 {{"type", 5}},
                                 {{"type", 6}},
                                 {{"type", 8}},
                                 {{"type", 12}},
                                 {{"type", -1}},
                                 {{"type", "7"}},
                                 nullptr,
                                 {{"kind", 7}},
                                 nlohmann::json::array({7})};
  for (const auto& msg : ignored) {
    SCOPED_TRACE(msg.dump());
    core.ProcessMessage(msg);
  }
  EXPECT_EQ(owner_.showView.load(), 0);
  EXPECT_EQ(owner_.shutdown.load(), 0);
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(update_->asked.empty());
  EXPECT_EQ(core.PendingMessages() + core.PendingEvents() + core.PendingTasks(), 0);
}

TEST_F(CoreObject, InitStartsAScanOnlyInTheEmbeddedView) {
  TNBLTool& core = Make({"/other"});
  core.ProcessMessage({{"type", 1}});  // embeddedview false
  core.SetLaunchType(TtalvoNBLLaunchType::nblltWeb);
  Settings().SetEmbeddedView(true);
  core.ProcessMessage({{"type", 1}});  // launch type web
  // The empty made_ alone would prove little, since a queued scan cannot get as far as its tools
  // while the main loop is not pumped. The task count shows that none was queued.
  EXPECT_EQ(core.PendingTasks(), 0);
  EXPECT_TRUE(made_.empty());
}

TEST_F(CoreObject, LaunchDecisions) {
  struct Case {
    const char* name;
    TtalvoNBLLaunchType launchType;
    bool embeddedView;
    int views;
    const char* querystr;
    int showView;        // the owner's ShowView calls
    const char* opened;  // the URL opened in the browser, "" for none
    bool restartEvent;   // {"type": 23} published
  };
  // For a web launch a connected page comes first and is told to restart through event 23. With no
  // page, an http or https URL with a proper host goes to the browser, scheme in either case.
  // Anything else ends in the own view. The third case shows that the launch type web outweighs an
  // embeddedview that is on.
  const Case cases[] = {
      {"embedded view", TtalvoNBLLaunchType::nblltEmbedded, true, 0, "", 1, "", false},
      {"toaster to view", TtalvoNBLLaunchType::nblltToaster, true, 0, "", 1, "", false},
      {"web, no page, http", TtalvoNBLLaunchType::nblltWeb, true, 0, "http://scan.invalid/?a=1", 0,
       "http://scan.invalid/?a=1", false},
      {"web, no page, HTTPS", TtalvoNBLLaunchType::nblltWeb, false, 0, "HTTPS://scan.invalid/", 0,
       "HTTPS://scan.invalid/", false},
      {"page connected", TtalvoNBLLaunchType::nblltWeb, false, 1, "http://scan.invalid/", 0, "",
       true},
      // Nothing to open in the browser: the program's own view instead of no window at all.
      {"empty querystr", TtalvoNBLLaunchType::nblltWeb, false, 0, "", 1, "", false},
      {"file path", TtalvoNBLLaunchType::nblltWeb, false, 0, "C:\\Windows\\notepad.exe", 1, "",
       false},
      {"file url", TtalvoNBLLaunchType::nblltWeb, false, 0, "file:///C:/x.html", 1, "", false},
      {"no host", TtalvoNBLLaunchType::nblltWeb, false, 0, "http:///x", 1, "", false},
      {"blank inside", TtalvoNBLLaunchType::nblltWeb, false, 0, "http://a b/", 1, "", false},
      {"backslash", TtalvoNBLLaunchType::nblltWeb, false, 0, "http://scan.invalid\\..\\x", 1, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings().SetEmbeddedView(c.embeddedView);
    Settings().SetQueryStr(c.querystr);
    views_ = c.views;
    opened_.clear();
    owner_.showView = 0;
    TNBLTool& core = Make({"/other"});
    core.SetLaunchType(c.launchType);
    core.ProcessMessage({{"type", 7}});
    EXPECT_EQ(owner_.showView.load(), c.showView);
    EXPECT_EQ(opened_.empty() ? std::string() : opened_[0], c.opened);
    auto events = core.DrainEvents();
    EXPECT_EQ(!events.empty() && events[0].value("type", 0) == 23, c.restartEvent);
    // Showing the view also changes the launch type, even from web or toaster, so that the page's
    // init may start a scan and its events go to this view.
    if (c.showView > 0) {
      EXPECT_EQ(core.GetLaunchType(), TtalvoNBLLaunchType::nblltEmbedded);
    }
    core_.reset();
  }
}

TEST_F(CoreObject, ALaunchNamesTheServersPortInThePagesURLUnlessItIsTheDefault) {
  struct Case {
    uint16_t port;
    const char* querystr;
    const char* opened;
  };
  // An existing serverport is removed whatever its case and with or without a value, then the new
  // one is added at the end of the query but before the fragment. Empty parts disappear, so "?&&"
  // becomes "?serverport=2000", while "b=" is kept because it has a name.
  const Case cases[] = {
      {1086, "http://scan.invalid/?a=1", "http://scan.invalid/?a=1"},
      {0, "http://scan.invalid/?a=1", "http://scan.invalid/?a=1"},  // the port is not known
      {1087, "http://scan.invalid/", "http://scan.invalid/?serverport=1087"},
      {1087, "http://scan.invalid/?a=1&b=", "http://scan.invalid/?a=1&b=&serverport=1087"},
      {65535, "http://scan.invalid/p?a=1#top", "http://scan.invalid/p?a=1&serverport=65535#top"},
      // A port the stored URL names gives way to the one the server listens on.
      {2000, "http://scan.invalid/?ServerPort=1086&a=1&serverport",
       "http://scan.invalid/?a=1&serverport=2000"},
      {2000, "http://scan.invalid/?&&", "http://scan.invalid/?serverport=2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.querystr) + " on " + std::to_string(c.port));
    EXPECT_EQ(NBLLaunchURL(c.querystr, c.port), c.opened);
    Settings().SetEmbeddedView(false);
    Settings().SetQueryStr(c.querystr);
    views_ = 0;
    // Has to come before Make, since the fake server copies the port when it is created.
    port_ = c.port;
    opened_.clear();
    TNBLTool& core = Make({"/other"});
    core.SetLaunchType(TtalvoNBLLaunchType::nblltWeb);
    core.ProcessMessage({{"type", 7}});
    EXPECT_EQ(opened_, std::vector<std::string>{c.opened});
    core_.reset();
  }
}

TEST_F(CoreObject, TheOwnViewInPlaceOfABrowserPageScans) {
  // embeddedview off and no scan page to open: the own view opens, and its page starts a scan
  // whose events go into it.
  Settings().SetEmbeddedView(false);
  Settings().SetQueryStr("");
  TNBLTool& core = Make({"/other"});
  core.SetLaunchType(TtalvoNBLLaunchType::nblltWeb);
  core.ProcessMessage({{"type", 7}});
  EXPECT_EQ(owner_.showView.load(), 1);
  core.PageReady();
  ASSERT_TRUE(PumpUntil([&] { return owner_.resultsPosted.load() == 1; }));
  EXPECT_EQ(made_, (std::vector<int>{1, 3, 4, 5, 7, 8, 9, 10}));
  ASSERT_FALSE(owner_.viewMessages.empty());
  EXPECT_EQ(owner_.viewMessages.front().value("type", 0), 8);  // the scan's begin
  EXPECT_TRUE(core.DrainEvents().empty());
  // A page that connects to the local server takes the events from then on.
  views_ = 1;
  // The fake server reads views_ by reference, so it now reports one page. That outweighs the own
  // view, although the view is still open: the event waits in the queue for the server.
  core.PublishEvent({{"type", 23}});
  EXPECT_EQ(Types(core.DrainEvents()), std::vector<int>{23});
}

TEST_F(CoreObject, ServiceURLsFollowTheServiceHost) {
  struct Case {
    const char* host;
    const char* base;
  };
  const Case cases[] = {{"https://svc.invalid", "https://svc.invalid"},
                        {"https://svc.invalid/", "https://svc.invalid"},
                        {"svc.invalid", "http://svc.invalid"},
                        {"svc.invalid//", "http://svc.invalid"}};
  const std::string config = (dir_.path() / "config.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    test::writeFile(config, nlohmann::json{{"serviceHost", c.host}}.dump());
    ::setenv("NIMBREL_CONFIG", config.c_str(), 1);
    ReloadConfig();
    TNBLTool& core = Make({});
    core.ProcessMessage({{"type", 9}});
    const std::string base = c.base;
    EXPECT_EQ(update_->asked.substr(0, update_->asked.find('|')),
              base + "/__svc/webupdate/handler.ashx");
    EXPECT_EQ(core.ResultServiceURL(), base + "/__svc/Ravelin/PostResult.ashx");
    EXPECT_EQ(NBLHintsServiceURL(), base + "/__svc/hints/default.ashx");
    core_.reset();
  }
  ::unsetenv("NIMBREL_CONFIG");
  // Without this reload the last host would stay in memory for the tests that follow, even though
  // the variable is gone.
  ReloadConfig();
}

TEST_F(CoreObject, ToasterDecisions) {
  // Never dismissed: state 0 shows the first toaster, state 1 runs the toaster tool.
  TNBLTool& core = Make({"/toaster"});
  Settings().SetToasterState(0);
  core.ProcessMessage({{"type", 2}});
  Settings().SetToasterState(1);
  core.ProcessMessage({{"type", 2}});
  // A state other than 0 or 1 shows nothing and does not end the program either.
  Settings().SetToasterState(5);
  core.ProcessMessage({{"type", 2}});
  EXPECT_EQ(toaster_, (std::vector<std::string>{"window 200x150", "vkt"}));
  EXPECT_EQ(owner_.shutdown.load(), 0);
  // Dismissed less than two whole days ago: the program ends without showing anything.
  Settings().SetDismissed();
  // The state is still 5, which shows nothing by itself, so it is the shutdown that tells a
  // dismissed toaster from an idle one.
  core.ProcessMessage({{"type", 2}});
  EXPECT_EQ(owner_.shutdown.load(), 1);
  EXPECT_EQ(toaster_.size(), 2u);
}

TEST_F(CoreObject, ToasterDismissAndLaunch) {
  TNBLTool& core = Make({"/toaster"});
  core.DrainMessages();
  core.DismissToaster(true);
  // Dismissing with true ends the program but leaves no dismissal time, 0.0 meaning none.
  // Launching from the toaster does record one and queues the launch message.
  EXPECT_EQ(Settings().GetDismissed(), 0.0);
  EXPECT_EQ(owner_.shutdown.load(), 1);
  core.LaunchFromToaster();
  EXPECT_NE(Settings().GetDismissed(), 0.0);
  EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{7});
  EXPECT_TRUE(platform::iendsWith(core.GetToasterLibraryPath(), "\\NBL\\nbltstr.dll"));
  EXPECT_EQ(core.VKTIntf().GetProductId(), "918D30D3-AD9B-43A8-9EF7-463075DC93CD");
  EXPECT_EQ(core.VKTIntf().GetLocaleName(), "ENU");
  EXPECT_EQ(core.VKTIntf().GetAppVersion(), "0.0.0.0");  // the program file has no version
}

TEST_F(CoreObject, UpdateChain) {
  TNBLTool& core = Make({});
  core.DrainMessages();
  // A handler that raises does not reach the queue thread, which would end with it.
  update_->fail = true;
  EXPECT_NO_THROW(core.ProcessMessage({{"type", 9}}));
  update_->fail = false;
  update_->available = true;
  // The core keeps the URL it learns here and uses it for each download message below, which
  // carries no URL of its own.
  core.ProcessMessage({{"type", 9}});
  EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{10});
  EXPECT_EQ(owner_.showView.load(), 0);

  // A download that ends without a file goes on to the command line instead of hanging.
  core.ProcessMessage({{"type", 10}});
  EXPECT_EQ(update_->download, "https://dl.invalid/setup.exe|NBL Update");
  EXPECT_EQ(owner_.downloadComplete.load(), 1);
  EXPECT_TRUE(core.DrainMessages().empty());
  EXPECT_EQ(owner_.showView.load(), 1);

  // A download with its file queues the installation; a started installer ends the program.
  update_->produceFile = true;
  core.ProcessMessage({{"type", 10}});
  EXPECT_TRUE(platform::iendsWith(update_->local, "\\talvowebupdate\\NBLInst.tmp"));
  // The chain runs through the queue: check 9 queues 10, the download queues 11 once there is a
  // file, and 11 starts the installer. A step that cannot go on falls back to the command line,
  // which raises showView.
  EXPECT_EQ(Types(core.DrainMessages()), std::vector<int>{11});
  core.ProcessMessage({{"type", 11}});
  EXPECT_EQ(update_->launched, update_->local);
  EXPECT_EQ(owner_.shutdown.load(), 0);  // refused: the program goes on with its pages
  EXPECT_EQ(owner_.showView.load(), 2);
  update_->launchOk = true;
  core.ProcessMessage({{"type", 11}});
  EXPECT_EQ(owner_.shutdown.load(), 1);
}

TEST_F(CoreObject, EventsGoToTheViewOnlyWhenEmbedded) {
  TNBLTool& core = Make({"/other"});
  core.PublishEvent({{"type", 23}});  // embeddedview false: to the server
  Settings().SetEmbeddedView(true);
  core.PublishEvent({{"type", 8}});  // embedded: straight into the view
  core.SetLaunchType(TtalvoNBLLaunchType::nblltWeb);
  core.PublishEvent({{"type", 10}});
  // Embeddedview is still on for the last event, so the launch type web alone is enough to send it
  // to the server. The two queued events keep the order in which they were published.
  EXPECT_EQ(Types(core.DrainEvents()), (std::vector<int>{23, 10}));
  ASSERT_EQ(owner_.viewMessages.size(), 1u);
  EXPECT_EQ(owner_.viewMessages[0].value("type", 0), 8);
}

TEST_F(CoreObject, ScanPublishesItsEventsAndPostsTheResults) {
  Settings().SetEmbeddedView(true);
  Settings().SetToasterState(0);
  TNBLTool& core = Make({"/other"});
  core.PageReady();
  ASSERT_TRUE(PumpUntil([&] { return owner_.resultsPosted.load() == 1; }));
  EXPECT_EQ(made_, (std::vector<int>{1, 3, 4, 5, 7, 8, 9, 10}));
  std::vector<int> types;
  for (const auto& m : owner_.viewMessages) types.push_back(m.value("type", -1));
  // Two checks with runners: begin, progress (once more on a repeated fraction, 12 only when it
  // rises), end; the other checks are passed over without events.
  EXPECT_EQ(types, (std::vector<int>{8, 11, 9, 12, 9, 9, 12, 13, 11, 9, 12, 9, 9, 12, 13, 10}));
  // Index 7 is the first 13 in the list above, the end of the first check.
  const auto& end = owner_.viewMessages[7];
  EXPECT_EQ(end["data"]["results"]["problemCount"], 3);
  EXPECT_EQ(end["data"]["results"]["healthQuotient"], 80);
  EXPECT_EQ(end["data"]["results"]["securityQuotient"], 0);
  EXPECT_EQ(owner_.overall.back(), 25);  // two of eight checks done
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]["Status"], nlohmann::json::array({0, 0}));
  // The result travels as JSON text inside the JSON request, so it has to be parsed a second time.
  // It holds the two checks that had runners, not all eight that were asked for.
  auto results = nlohmann::json::parse(posted_[0]["Result"].get<std::string>());
  EXPECT_EQ(results["results"].size(), 2u);
  EXPECT_EQ(Settings().GetToasterState(), 1);
}

TEST_F(CoreObject, ShutdownEndsAScanCaughtInASynchronizedCall) {
  Settings().SetEmbeddedView(true);
  TNBLTool& core = Make({"/other"});
  core.QueueToolTasks();  // the work thread waits for the main thread to run ScanBegin
  // Gives the work thread time to reach its synchronized call. The main loop is not pumped in this
  // test, so the call is still waiting when the core is destroyed, and the empty lists below show
  // that it was dropped and not run late.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  core_.reset();  // must neither hang nor run the scan on a core that is going
  EXPECT_TRUE(owner_.viewMessages.empty());
  EXPECT_TRUE(made_.empty());
}

TEST_F(CoreObject, NamedEventsFromOtherProcessesReachTheCore) {
  TNBLTool& core = Make({"/other"});
  core.DrainMessages();
  ASSERT_TRUE(PulseNamedEvent(kNBLLaunchEventName));
  ASSERT_TRUE(PulseNamedEvent(kNBLToasterEventName));
  ASSERT_TRUE(PumpUntil([&] { return core.PendingMessages() == 2; }));
  auto types = Types(core.DrainMessages());
  // Two separate events may be noticed in either order, so the types are sorted before the
  // comparison.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<int>{2, 7}));
  ASSERT_TRUE(PulseNamedEvent(kNBLCloseEventName));
  // The close event takes effect although the message queue is held back for an hour in these
  // tests, so it does not depend on a queued message being handled.
  EXPECT_TRUE(PumpUntil([&] { return owner_.shutdown.load() == 1; }));
}

TEST(NBLViewLanguage, CutsAtTheFirstDash) {
  // This exact lower-case tag is the exception: it keeps both halves and loses the dash. The
  // comparison respects case, so "PT-BR" is cut like any other tag and gives "PT".
  EXPECT_EQ(NBLViewLanguage("pt-br"), "ptbr");
  EXPECT_EQ(NBLViewLanguage("zh-tw"), "zh");
  EXPECT_EQ(NBLViewLanguage("PT-BR"), "PT");
  EXPECT_EQ(NBLViewLanguage("en-us"), "en");
  EXPECT_EQ(NBLViewLanguage("fr"), "fr");
  EXPECT_EQ(NBLViewLanguage(""), "");
}

}  // namespace
}  // namespace nimbrel
