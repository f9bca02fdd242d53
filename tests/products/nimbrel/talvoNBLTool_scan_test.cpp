// A whole scan through the core, the factory and the runners, with fake tools behind two checks
// and the others not built: the events and their order, the progress, the statuses and results,
// a skipped check, a runner that does not end its check, and requests for a second scan.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "fake_tools.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "products/nimbrel/talvoNBLWorkThread.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Stands in for the program's window side. It counts what the tests ask about, keeps the events in
// order and ignores the other calls.
class Owner : public INBLProgressIntf {
 public:
  void ShowView() override { ++views; }
  void RequestClose() override { ++closes; }
  // Keeps the position only, so the last entry tells how far the scan got.
  void SetOverallProgress(int position, int) override { overall.push_back(position); }
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const json&, bool, bool) override {}
  bool IsCancelled() override { return false; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  // Every event for the page comes through here, in order; Trace and the tests work from this
  // list.
  void SendToView(const json& msg) override { events.push_back(msg); }
  std::string GetLanguage() override { return "en"; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return true; }
  void StartPageInit() override {}
  // PumpUntilPosted waits on this count, so it must rise once for each finished post.
  void ResultsPosted() override { ++posted; }
  std::string GetAppVersion() override { return "1.0.0.0"; }

  int views = 0, closes = 0, posted = 0;
  std::vector<int> overall;
  std::vector<json> events;
};

// Takes the place of the server thread so that the core runs without opening a port.
class NoServer : public INBLServerThread {
 public:
  void Start() override {}
  void Stop() override {}
  int GetViewCount() override { return 0; }
};

// A runner of a foreign kind that begins its check and raises.
class BrokenRunner : public INBLCheckRunner {
 public:
  explicit BrokenRunner(INBLProgressIntf& core) : core_(core) {}
  void DoAnalyze() override {
    // Begins the same check whichever one was asked for. These tests count begins and ends and do
    // not look at the tool.
    core_.ToolBegin(TtalvoNBLToolType::nblttInternetSpeed, "Internet Speed");
    // A handler for std::exception alone would miss an int, so the core must catch whatever a
    // runner raises.
    throw 42;  // not even an exception class
  }
  void DoRepair() override {}

 private:
  INBLProgressIntf& core_;
};

class BrokenFactory : public INBLToolFactory {
 public:
  std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& owner, TtalvoNBLToolType tool,
                                                 const std::string&) override {
    // One check fails even earlier: no runner is made, so its ToolBegin is never called.
    if (tool == TtalvoNBLToolType::nblttMemoryLevels) throw std::runtime_error("no item");
    return std::make_unique<BrokenRunner>(owner);
  }
};

class ScanFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine comes first, because the foundation and the settings file both live below it.
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
    TNBLSettingsTool::Instance().SetEmbeddedView(true);
    // Keeps the queue thread in its start pause for the whole test, so the tests drive the core
    // through direct calls alone.
    TNBLCommQueueThread::SetStartDelay(std::chrono::hours(1));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(0));
    TToolThreadBase::SetPausesEnabled(false);
    // An empty maker makes its checks report as failed with zero results, which leaves the
    // registry and shortcut checks as the two that run.
    makers_.wavelift = nullptr;           // the network optimizer counts as not built here
    makers_.memDefrag = nullptr;          // and so does the memory optimizer
    makers_.startupOptimizer = nullptr;   // and the startup optimizer
    makers_.securityOptimizer = nullptr;  // and the security optimizer
    makers_.pcCleanup = nullptr;          // and the clutter checks' PC cleanup tool
    makers_.registryCleaner = [this](const std::string&, bool, TLogUsageType) {
      auto tool = std::make_unique<test::FakeRegistryCleaner>();
      // The repeated 50 is there to show that a position that does not rise sends no event.
      tool->positions = {25, 50, 50, 100};
      tool->available = tool->validAnalysis = true;
      tool->health = 60;
      // Skips from inside the tool's own progress report, which is in the middle of the check. The
      // flag is read at that moment, so a test may set it after SetUp.
      tool->beforeReport = [this](int32_t p) {
        if (p == 50 && skipRegistry_ && core_) core_->SkipTool();
      };
      // Four entries become the problem count of 4 expected for tool 5; the two broken shortcuts
      // below do the same for tool 10.
      tool->invalid.resize(4);
      return tool;
    };
    makers_.shortcutsCleanup = [](const std::string&, bool, TLogUsageType, bool) {
      auto tool = std::make_unique<test::FakeShortcutsCleanup>();
      tool->broken.resize(2);
      return tool;
    };
  }
  void TearDown() override {
    // The core goes first, while the makers, the settings and the machine that it works with still
    // exist.
    core_.reset();
    TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(500));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(100));
    TToolThreadBase::SetPausesEnabled(true);
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }

  TNBLTool& Make(std::function<std::unique_ptr<INBLToolFactory>()> factory = {}) {
    TNBLToolServices services;
    services.makeServerThread = [](TNBLTool&) { return std::make_unique<NoServer>(); };
    // A test may bring its own factory; without one the real factory is used with the fixture's
    // makers.
    services.makeToolFactory = factory ? factory : [this]() -> std::unique_ptr<INBLToolFactory> {
      return std::make_unique<TToolFactory>(makers_);
    };
    services.postRequest = [this](const TNBLMessage& request, const std::string&,
                                  const TNBLCancelCheck&) {
      // The post runs on the posting thread while the test reads the list on the main thread, so
      // both sides take the lock.
      std::lock_guard lock(mutex_);
      posted_.push_back(request);
      return TNBLMessage{{"type", 2}};
    };
    core_ = std::make_unique<TNBLTool>(&owner_, nullptr, std::vector<std::string>{"/other"},
                                       std::move(services));
    return *core_;
  }
  bool PumpUntilPosted(int count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for both conditions, since the post and the end of the scan need not arrive together
    // and a following test step may start a new scan.
    while (owner_.posted < count || core_->ScanRunning()) {
      // A scan that hangs gives a failed assertion after ten seconds, not an endless loop.
      if (std::chrono::steady_clock::now() > until) return false;
      // Synchronized calls of the core's threads run here. If the main thread did not pump, the
      // scan would never get on.
      platform::mainLoop().processPending();
      platform::mainLoop().waitForWork(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The events as "type" or "type:toolID" texts.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    for (const json& e : owner_.events) {
      std::string text = std::to_string(e.value("type", -1));
      // Only events about one check carry a toolID, so begin of scan shows as "8" and begin of
      // check 5 as "11:5".
      if (e.contains("data") && e["data"].contains("toolID"))
        text += ":" + std::to_string(e["data"]["toolID"].get<int>());
      out.push_back(text);
    }
    return out;
  }

  test::TempDir dir_;
  Owner owner_;
  TNBLToolMakers makers_;
  bool skipRegistry_ = false;
  std::mutex mutex_;
  std::vector<TNBLMessage> posted_;
  // Declared last so that it would also be destroyed first, before the owner and the makers that
  // it refers to.
  std::unique_ptr<TNBLTool> core_;
};

TEST_F(ScanFlow, EightChecksInOrderEachEndedOnce) {
  TNBLTool& core = Make();
  // The page reporting itself ready is what starts the scan.
  core.PageReady();
  ASSERT_TRUE(PumpUntilPosted(1));
  std::vector<std::string> trace = Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "8");
  EXPECT_EQ(trace.back(), "10");
  // Per check: 11, progress, 13; the checks of the scan list in order.
  std::vector<std::string> begins, ends;
  for (const std::string& t : trace) {
    // Comparing rfind at position 0 tests for a prefix. Dropping three characters turns "11:10"
    // into "10".
    if (t.rfind("11:", 0) == 0) begins.push_back(t.substr(3));
    if (t.rfind("13:", 0) == 0) ends.push_back(t.substr(3));
  }
  const std::vector<std::string> list = {"1", "3", "4", "5", "7", "8", "9", "10"};
  EXPECT_EQ(begins, list);
  EXPECT_EQ(ends, list);
  // The registry check's progress: 12 only as its own position rises (25, 50, 100).
  std::vector<int> registryProgress;
  for (const json& e : owner_.events)
    if (e["type"] == 12 && e["data"]["toolID"] == 5)
      registryProgress.push_back(e["data"]["position"]);
  // Four reports, 25, 50, 50 and 100, give three events.
  EXPECT_EQ(registryProgress, (std::vector<int>{25, 50, 100}));
  EXPECT_EQ(owner_.overall.back(), 100) << "the last check reported its end";

  // The tool-end events carry what the checks computed; unbuilt checks report zeros.
  for (const json& e : owner_.events) {
    if (e["type"] != 13) continue;
    const int id = e["data"]["toolID"];
    EXPECT_EQ(e["data"]["results"]["problemCount"], id == 5 ? 4 : (id == 10 ? 2 : 0)) << id;
    EXPECT_EQ(e["data"]["results"]["healthQuotient"], id == 5 ? 60 : 0) << id;
    EXPECT_FALSE(e["data"]["skipped"]);
    // Only the two built checks ran; the page must not show the others as clean.
    EXPECT_EQ(e["data"]["failed"].get<bool>(), id != 5 && id != 10) << id;
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(posted_.size(), 1u);
  // One entry per check in list order, 1 for failed and 0 for done: tool 5 is fourth and tool 10
  // is eighth, so those two places hold 0.
  EXPECT_EQ(posted_[0]["Status"], json::parse("[1,1,1,0,1,1,1,0]"));
  json results = json::parse(posted_[0]["Result"].get<std::string>());
  // Failed checks appear in Status but add no result, so eight checks give two.
  ASSERT_EQ(results["results"].size(), 2u);
  EXPECT_EQ(results["results"][0]["toolID"], 5);
  EXPECT_EQ(results["results"][1]["toolID"], 10);
}

TEST_F(ScanFlow, SkippedCheckEndsAsSkippedAndTheNextRunsNormally) {
  // Makes the fake registry tool ask for a skip when it reports position 50.
  skipRegistry_ = true;
  TNBLTool& core = Make();
  core.PageReady();
  ASSERT_TRUE(PumpUntilPosted(1));
  for (const json& e : owner_.events) {
    if (e["type"] != 13) continue;
    EXPECT_EQ(e["data"]["skipped"].get<bool>(), e["data"]["toolID"] == 5) << e.dump();
  }
  std::lock_guard lock(mutex_);
  ASSERT_EQ(posted_.size(), 1u);
  // The fourth place changes from 0 to 2, the value for a skipped check; the others stay as in a
  // full scan.
  EXPECT_EQ(posted_[0]["Status"], json::parse("[1,1,1,2,1,1,1,0]"));
  // The skipped check adds no result although it had started, which leaves the one from the
  // shortcuts check.
  EXPECT_EQ(json::parse(posted_[0]["Result"].get<std::string>())["results"].size(), 1u);
}

TEST_F(ScanFlow, ASecondScanRequestDuringAScanStartsNothing) {
  TNBLTool& core = Make();
  const int viewsBefore = owner_.views;
  core.PageReady();
  // The scan counts as running as soon as PageReady returns, before the main thread has pumped, so
  // the requests below all meet a running scan.
  EXPECT_TRUE(core.ScanRunning());
  core.QueueToolTasks();  // the page's rescan
  core.PageReady();       // a second page load
  core.StartWorkThread(TtalvoNBLCommType::nblctAnalyze, 8);
  core.ProcessMessage({{"type", 7}});  // a launch: the open view stays the only one
  EXPECT_EQ(owner_.views, viewsBefore);
  // Eight checks and the entry that ends the work thread. None has been taken yet, because the
  // main thread has not pumped; a second scan would have doubled the number.
  EXPECT_EQ(core.PendingTasks(), 9) << "one scan's tasks only";
  ASSERT_TRUE(PumpUntilPosted(1));
  int begins = 0, ends = 0, checks = 0;
  for (const json& e : owner_.events) {
    // Each comparison adds 1 or 0, so the sums count the events of each kind.
    begins += e["type"] == 8;
    ends += e["type"] == 10;
    checks += e["type"] == 11;
  }
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(checks, 8);

  // Once the scan has ended a new one runs, and its post carries both scans' results.
  core.QueueToolTasks();
  ASSERT_TRUE(PumpUntilPosted(2));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(posted_.size(), 2u);
  // Status starts afresh with each scan and stays at eight entries, while the results add up: two
  // from each scan make four.
  EXPECT_EQ(posted_[1]["Status"].size(), 8u);
  EXPECT_EQ(json::parse(posted_[1]["Result"].get<std::string>())["results"].size(), 4u);
}

TEST_F(ScanFlow, ACheckThatRaisesWithoutEndingIsEndedByTheCore) {
  TNBLTool& core = Make([] { return std::make_unique<BrokenFactory>(); });
  core.PageReady();
  ASSERT_TRUE(PumpUntilPosted(1));
  int begins = 0, ends = 0;
  for (const json& e : owner_.events) {
    begins += e["type"] == 11;
    ends += e["type"] == 13;
  }
  // Eight checks were queued, and the memory check was lost when its runner could not be made, so
  // seven began.
  EXPECT_EQ(begins, 7) << "the check whose runner could not be made never began";
  // The runner itself never calls ToolEnd, so each of these ends must come from the core.
  EXPECT_EQ(ends, 7);
  std::lock_guard lock(mutex_);
  // Seven entries, all failed: a check that never began gets no place in Status.
  EXPECT_EQ(posted_.at(0)["Status"], json::parse("[1,1,1,1,1,1,1]"));
}

}  // namespace
}  // namespace nimbrel
