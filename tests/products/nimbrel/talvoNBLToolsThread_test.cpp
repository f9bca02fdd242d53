// The check runners with fake tools behind the items: what reaches the core, the result objects
// and their thresholds, failing, missing and cancelled tools, and the factory's choice of runner.
#include "products/nimbrel/talvoNBLToolsThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "fake_tools.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "recording_core.h"
#include "support/test_support.h"
#include "tools/pccleanup/talvoMaintenanceXML.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Each maker moves its fake out of the fixture into the caller's hands, while the raw pointer
// beside it goes on observing the fake. One fake therefore serves one runner: a test that needs a
// second runner on the same tool must first refill the unique_ptr, or the maker returns null, and
// must renew the raw pointer too if it goes on reading through it.
class CheckRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    InitNBLDefinitions();
    // The switch is static and outlives the test, so TearDown has to turn the pauses on again for
    // tests that run later in the same process.
    TToolThreadBase::SetPausesEnabled(false);
    // The key is kept for a test to compare, since it is an argument the maker receives and the
    // fake itself never sees.
    makers_.registryCleaner = [this](const std::string& key, bool slave, TLogUsageType usage) {
      registryKey_ = key;
      EXPECT_TRUE(slave);
      EXPECT_EQ(usage, TLogUsageType::tlutHomepage);
      return std::move(registry_);
    };
    makers_.pcCleanup = [this](const std::string&, bool, TLogUsageType) {
      return std::move(cleanup_);
    };
    makers_.memDefrag = [this](const std::string&, bool, TLogUsageType) {
      return std::move(memory_);
    };
    // Unlike the other three, this maker lends a pointer to a fixture member. Any number of
    // runners can share startup_, and its settings and counters carry over from one runner to the
    // next.
    makers_.startupOptimizer = [this]() -> IStartupOptimizerTool* { return &startup_; };
  }
  void TearDown() override {
    TToolThreadBase::SetPausesEnabled(true);
    platform::Machine::setCurrent(nullptr);
  }

  // Makes a runner the way the program does, through a factory built on makers_. A fresh factory
  // is made for each call, and its constructor rewrites maintenance.xml. The owner may be null.
  std::unique_ptr<TToolThreadBase> Runner(TtalvoNBLToolType tool, INBLProgressIntf* owner) {
    return TToolFactory(makers_).MakeRunner(owner, tool, NBLToolTitle(tool));
  }

  test::TempDir dir_;
  TNBLToolMakers makers_;
  // Each owning member must stay declared before its raw pointer. Members are initialised in
  // declaration order, and the pointer is taken from the owner with get().
  std::unique_ptr<test::FakeRegistryCleaner> registry_ =
      std::make_unique<test::FakeRegistryCleaner>();
  test::FakeRegistryCleaner* registryTool_ = registry_.get();
  std::string registryKey_;
  std::unique_ptr<test::FakePcCleanup> cleanup_ = std::make_unique<test::FakePcCleanup>();
  test::FakePcCleanup* cleanupTool_ = cleanup_.get();
  std::unique_ptr<test::FakeMemDefrag> memory_ = std::make_unique<test::FakeMemDefrag>();
  test::FakeMemDefrag* memoryTool_ = memory_.get();
  test::FakeStartupOptimizer startup_;
  test::RecordingCore core_;
};

// The valid checks are the numbers 1 to 10. The complete run and 11, one past the end, both get
// null instead of a runner.
TEST_F(CheckRunners, FactoryKnowsTheTenChecksOnly) {
  TToolFactory factory(makers_);
  EXPECT_EQ(factory.GetToolThread(core_, TtalvoNBLToolType::nblttComplete, "complete"), nullptr);
  EXPECT_EQ(factory.GetToolThread(core_, static_cast<TtalvoNBLToolType>(11), "x"), nullptr);
  for (int check = 1; check <= 10; ++check) {
    EXPECT_NE(factory.GetToolThread(core_, static_cast<TtalvoNBLToolType>(check), "t"), nullptr)
        << check;
  }
}

TEST_F(CheckRunners, FactoryWritesTheBuiltInJunkConfigurationAtEveryStart) {
  const std::string file = ProgramTempFolder2() + "maintenance.xml";
  // A stale copy is planted first, so the test shows that constructing a factory overwrites an
  // existing file and does not merely create a missing one.
  ASSERT_FALSE(platform::writeWholeFile(file, "an older, changed copy"));
  TToolFactory factory(makers_);
  std::error_code ec;
  auto written = platform::readWholeFile(file, ec);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, BuiltInMaintenanceXML()) << "the resource byte for byte";
  // The comparison above would also hold if both texts were empty, so the size is checked on its
  // own.
  EXPECT_GT(written->size(), 1000u);
}

TEST_F(CheckRunners, AnalysisReachesTheCoreWithItsResultObject) {
  // 5 lies below the 10 already reported. Together with the repeated 10, it separates "never
  // backwards" from "strictly forwards".
  registryTool_->positions = {10, 5, 10, 20, 100};
  registryTool_->health = 70;
  registryTool_->security = 40;
  registryTool_->available = registryTool_->validAnalysis = true;
  // count is 2 while one invalid entry is listed, and the result is expected to give a
  // problemCount of 1, which matches the list and not this figure.
  registryTool_->count = 2;
  registryTool_->tests = {{"Empty keys", "Keys without values", 0}, {"COM", "Classes", 1}};
  registryTool_->invalid = {{1, "HKCR\\CLSID\\{x}", "", "", "missing file",
                             TDiagnosisResult::drInvalidValueData, TRepairStatus::rsNone}};
  // The result carries its times as whole Unix seconds. Taking the clock on both sides of the run
  // gives bounds that hold however long the run takes, with equality when it stays within one
  // second.
  const int64_t before = DateTimeToUnix(Now());
  auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
  runner->DoAnalyze();
  const int64_t after = DateTimeToUnix(Now());

  EXPECT_EQ(registryKey_, "\\software\\talvo\\Corvane\\Duvizaru Daduvevov");
  EXPECT_EQ(core_.begins, (std::vector<std::string>{"5 Registry Issues"}));
  // 5 fell below the last forwarded position and is dropped; the repeated 10 is forwarded.
  EXPECT_EQ(core_.positions, (std::vector<int>{10, 10, 20, 100}));
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_FALSE(core_.ends[0].skipped);
  EXPECT_FALSE(core_.ends[0].failed);
  // A finished analysis stamps its date on the tool. The cancelled run and the run without a core,
  // tested further down, leave it at 0.
  EXPECT_GT(registryTool_->lastQuickAnalysis, 0.0);
  EXPECT_EQ(registryTool_->statisticsUpdates, 1);

  const json& result = core_.ends[0].data;
  EXPECT_EQ(result["toolID"], 5);
  EXPECT_EQ(result["toolName"], "Registry Issues");
  // An analysis is marked 0 here and a repair 1, as the repair in the failure test shows.
  EXPECT_EQ(result["reslutType"], 0);
  ASSERT_TRUE(result["beginTime"].is_number_integer());
  ASSERT_TRUE(result["endTime"].is_number_integer());
  EXPECT_GE(result["beginTime"].get<int64_t>(), before);
  EXPECT_LE(result["endTime"].get<int64_t>(), after);
  ASSERT_EQ(result["data"].size(), 1u);
  const json& own = result["data"][0];
  EXPECT_EQ(own["healthQuotient"], 70);
  EXPECT_EQ(own["securityQuotient"], 40);
  EXPECT_EQ(own["errorCode"], 0);
  EXPECT_EQ(own["problemClassification"], 1);  // pcWarning
  EXPECT_EQ(own["problemCount"], 1);
  // The problem below refers to its test through refTestObject, which equals the testIndex of this
  // entry, 1.
  EXPECT_EQ(own["tests"][1],
            (json{{"testName", "COM"}, {"testDesc", "Classes"}, {"testIndex", 1}}));
  EXPECT_EQ(own["problems"][0]["refTestObject"], 1);
  // Diagnosis and repair status travel as plain numbers: drInvalidValueData is written as 3 and
  // rsNone as 0. Reordering either enumeration would change what the core receives.
  EXPECT_EQ(own["problems"][0]["diagnosisResult"], 3);
  EXPECT_EQ(own["problems"][0]["repairStatus"], 0);
}

TEST_F(CheckRunners, SkipStopsTheToolAndLeavesTheAnalysisDate) {
  registryTool_->positions = {10, 20, 30};
  // The hook sets the flag before 20 is reported, so the core still records 20 and gives its
  // cancel answer to that report. The tool then has to stop before it gets to 30.
  registryTool_->beforeReport = [this](int32_t p) {
    if (p == 20) core_.cancelled = true;
  };
  auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
  runner->DoAnalyze();
  EXPECT_TRUE(registryTool_->cancelled) << "the cancel answer reached the tool";
  EXPECT_EQ(core_.positions, (std::vector<int>{10, 20})) << "nothing after the cancel";
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_TRUE(core_.ends[0].skipped);
  EXPECT_FALSE(core_.ends[0].failed);
  // A check cancelled while it runs still hands over its result object, marked with errorCode 1. A
  // check skipped because of a credit or a missing measurement hands over an empty data array
  // instead.
  EXPECT_EQ(core_.ends[0].data["data"][0]["errorCode"], 1);
  EXPECT_EQ(registryTool_->lastQuickAnalysis, 0.0);
}

// The three blocks share core_ but clear only its ends, so each can ask for exactly one end of its
// own. Each block after the first also refills registry_, because the runner before it took the
// fake.
TEST_F(CheckRunners, FailuresEndTheCheckOnceAsFailed) {
  {
    SCOPED_TRACE("analysis raises");
    registryTool_->throwOnScan = true;
    auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
    // The exception from the tool must stay inside the runner. The core learns of it through a
    // single end marked as failed.
    EXPECT_NO_THROW(runner->DoAnalyze());
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].failed);
  }
  {
    SCOPED_TRACE("repair raises");
    core_.ends.clear();
    registry_ = std::make_unique<test::FakeRegistryCleaner>();
    registryTool_ = registry_.get();
    registryTool_->throwOnRepair = true;
    auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
    EXPECT_NO_THROW(runner->DoRepair());
    // steps is not cleared between the blocks, so this 1 is the total of the failed analysis and
    // the failed repair together.
    EXPECT_EQ(core_.steps, 1);
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].failed);
    EXPECT_EQ(core_.ends[0].data["reslutType"], 1);
  }
  {
    SCOPED_TRACE("a repair credit still runs");
    core_.ends.clear();
    registry_ = std::make_unique<test::FakeRegistryCleaner>();
    registryTool_ = registry_.get();
    // A TDateTime counts days, so the credit runs out one day from now. With it ahead, the
    // registry check ends as failed and its tool is never called, whereas the memory check in the
    // next test ends as skipped.
    registryTool_->manualCredit = Now() + 1.0;
    auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
    runner->DoAnalyze();
    EXPECT_TRUE(registryTool_->log.empty()) << "the tool is not started";
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].failed);
  }
}

TEST_F(CheckRunners, AnAnalysisCountedByItsClassificationIsSkippedUnderARepairsCredit) {
  // Either credit counts (the automatic one a repair sets, the manual one); one that has run out
  // lets the analysis run and report what it found. A check that reports a list (system clutter)
  // runs under the credit: its list is what it found.
  struct Case {
    const char* what;
    TtalvoNBLToolType check;
    TDateTime autoCredit, manualCredit;  // days from now; 0: none
    bool skipped;
  };
  const Case cases[] = {
      {"automatic credit ahead", TtalvoNBLToolType::nblttMemoryLevels, 0.5, 0, true},
      {"manual credit ahead", TtalvoNBLToolType::nblttMemoryLevels, 0, 2.0, true},
      {"credits run out", TtalvoNBLToolType::nblttMemoryLevels, -0.5, -1.0, false},
      {"no credit", TtalvoNBLToolType::nblttMemoryLevels, 0, 0, false},
      {"a list under the credit", TtalvoNBLToolType::nblttSystemClutter, 0.5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything a case touches is made anew: the core for its ends, and both fakes because the
    // runner of the case before has taken one of them.
    core_ = test::RecordingCore();
    memory_ = std::make_unique<test::FakeMemDefrag>();
    memoryTool_ = memory_.get();
    cleanup_ = std::make_unique<test::FakePcCleanup>();
    cleanupTool_ = cleanup_.get();
    const TDateTime now = Now();
    // Offsets become absolute dates here, and 0 has to stay 0 to mean "never set". Adding it to
    // now would give a credit that ends at this moment, which is a different case.
    const TDateTime autoCredit = c.autoCredit == 0 ? 0 : now + c.autoCredit;
    const TDateTime manualCredit = c.manualCredit == 0 ? 0 : now + c.manualCredit;
    // Both fakes get the same credits, so a case can name either check without caring which tool
    // is behind it.
    memoryTool_->autoCredit = cleanupTool_->autoCredit = autoCredit;
    memoryTool_->manualCredit = cleanupTool_->manualCredit = manualCredit;
    // 0.9 is well above the 0.50 limit that ClassificationThresholds pins down, so without a
    // credit this would be a warning.
    memoryTool_->fragmentation = 0.9;  // a finding the credit would classify away
    auto runner = Runner(c.check, &core_);
    runner->DoAnalyze();
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_FALSE(core_.ends[0].failed);
    EXPECT_EQ(core_.ends[0].skipped, c.skipped);
    if (c.skipped) {
      EXPECT_TRUE(core_.ends[0].data["data"].empty()) << "no \"found 0\" with health 0";
      // The later of the two credits decides the text. With only the automatic one set, half a day
      // ahead, the other is 0 and the maximum picks the automatic date.
      EXPECT_EQ(runner->SkipText(), NBLCreditSkipReason(std::max(autoCredit, manualCredit), now));
      // rfind with start position 0 can match only at the beginning, so a result of 0 means that
      // the text starts with these words.
      EXPECT_EQ(runner->SkipText().rfind("not measured: a repair's credit runs until ", 0), 0u)
          << runner->SkipText();
      // A skipped analysis must leave the tool's statistics as they were, because nothing was
      // measured.
      EXPECT_EQ(memoryTool_->statisticsUpdates, 0);
    } else {
      ASSERT_EQ(core_.ends[0].data["data"].size(), 1u);
      EXPECT_TRUE(runner->SkipText().empty());
    }
  }
  // The log is read once, after the loop. One line from a skipped memory check is enough, and it
  // must carry the check's title so that a reader can tell which check was held back.
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(NBLToolTitle(TtalvoNBLToolType::nblttMemoryLevels) +
                      ": not measured: a repair's credit runs until "),
            std::string::npos);
}

TEST(CreditSkipReason, NamesTheCreditsEndOnlyWhileItLiesAhead) {
  // The end carries 6 seconds, but the expected text stops at the minute: 04:05:06 is shown as
  // 04:05.
  const TDateTime end = *EncodeDateTime({2031, 2, 3, 4, 5, 6, 0});
  struct Case {
    TDateTime credit, now;
    std::string reason;
  };
  // The limit itself counts as run out: a credit a quarter of a day ahead gives a reason, one
  // equal to now gives none. NaN is neither before nor after any date and is treated like no
  // credit.
  const Case cases[] = {
      {end, end - 0.25, "not measured: a repair's credit runs until 2031-02-03 04:05"},
      {end, end, ""},        // the credit ends now: the analysis runs
      {end, end + 1.0, ""},  // run out
      {0, end, ""},          // never set
      {std::nan(""), end, ""},
      // A stored date past any calendar still holds the analysis back, without a date.
      {1e12, end, "not measured: a repair's credit runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit);
    EXPECT_EQ(NBLCreditSkipReason(c.credit, c.now), c.reason);
  }
}

// Three repairs run here: one whose tool ignores the refusal, one whose tool throws over it, and
// one on a machine that is writable again. The first must still fail, so the runner has to notice
// refused changes itself and cannot rely on the tool to report them.
TEST_F(CheckRunners, ARepairWhoseChangesTheMachineRefusedFails) {
  // A read-only machine: the repair's tool carries on past its refused change, as the tools do.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    s.readOnly = true;
    // The program's own files (its log, the checks' configuration) go on being written.
    s.overlay = {"C:\\ProgramData\\talvo", s.userProfile + "\\AppData\\Local\\Temp\\Nimbrel"};
  }));
  // writeWholeFile returns an error that is true on failure. EXPECT_TRUE therefore asserts that
  // the write was refused, and the EXPECT_FALSE in the last repair asserts that it succeeded.
  registryTool_->onRepair = [] {
    EXPECT_TRUE(platform::writeWholeFile("C:\\Windows\\repaired.txt", "x"));
  };
  auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
  runner->DoAnalyze();
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_FALSE(core_.ends[0].failed) << "an analysis changes nothing";
  // The same runner goes on from analysis to repair, and each call brings its own end to the core.
  runner->DoRepair();
  ASSERT_EQ(core_.ends.size(), 2u);
  EXPECT_TRUE(core_.ends[1].failed);
  EXPECT_TRUE(core_.ends[1].data["data"].empty()) << "no result that reads as repaired";
  EXPECT_EQ(runner->FailureText().rfind("the repair failed: the machine is read-only: ", 0), 0u)
      << runner->FailureText();
  EXPECT_NE(runner->FailureText().find(" refused"), std::string::npos);

  // A tool that fails over the refused change in its own words is told the same way.
  registry_ = std::make_unique<test::FakeRegistryCleaner>();
  // The hook is set through registry_ and not registryTool_, which still points to the first fake.
  // That fake goes to the old runner, which is replaced a few lines below.
  registry_->onRepair = [] {
    EXPECT_TRUE(platform::writeWholeFile("C:\\Windows\\repaired.txt", "x"));
    throw std::runtime_error("Writing the settings failed: the file could not be written");
  };
  core_.ends.clear();
  runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
  runner->DoRepair();
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_TRUE(core_.ends[0].failed);
  // The text must open with the machine's state and not with the tool's own message about
  // settings. The count is 1 although the first repair had a change refused as well, so refusals
  // are counted for each repair and not summed over the test.
  EXPECT_EQ(runner->FailureText().rfind("the repair failed: the machine is read-only: 1 change was "
                                        "refused",
                                        0),
            0u)
      << runner->FailureText();

  // Writable again: the same repair is done.
  ASSERT_FALSE(
      platform::Machine::current()->update([](platform::MachineState& s) { s.readOnly = false; }));
  registry_ = std::make_unique<test::FakeRegistryCleaner>();
  registry_->onRepair = [] {
    EXPECT_FALSE(platform::writeWholeFile("C:\\Windows\\repaired.txt", "x"));
  };
  core_.ends.clear();
  runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, &core_);
  runner->DoRepair();
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_FALSE(core_.ends[0].failed) << runner->FailureText();
}

// Covers the checks left out of the set below. Such a check still gets a runner, but one without
// an item, which fails and says what is missing instead of handing over an invented result.
TEST_F(CheckRunners, ChecksWhoseToolIsNotBuiltFailWithoutAResult) {
  TToolFactory factory;  // the tool libraries' own makers
  const std::set<int> built = {
      Ord(TtalvoNBLToolType::nblttInternetSpeed),   Ord(TtalvoNBLToolType::nblttMemoryLevels),
      Ord(TtalvoNBLToolType::nblttStartupSpeed),    Ord(TtalvoNBLToolType::nblttDriveCorruption),
      Ord(TtalvoNBLToolType::nblttSecurityHoles),   Ord(TtalvoNBLToolType::nblttSystemClutter),
      Ord(TtalvoNBLToolType::nblttInternetClutter), Ord(TtalvoNBLToolType::nblttShortcutsCheck),
      Ord(TtalvoNBLToolType::nblttRegistryErrors),  Ord(TtalvoNBLToolType::nblttDriveFragments)};
  int unbuilt = 0;
  for (int check = 1; check <= 10; ++check) {
    // Only a number absent from the set goes through the body. When a tool becomes available, its
    // check has to join the set, or the expectation of a null Item() no longer fits.
    if (built.count(check)) continue;
    ++unbuilt;
    SCOPED_TRACE(check);
    core_.ends.clear();
    core_.positions.clear();
    auto runner = factory.MakeRunner(&core_, static_cast<TtalvoNBLToolType>(check), "t");
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->Item(), nullptr);
    EXPECT_NE(runner->MissingTool().find("is not built yet"), std::string::npos);
    runner->DoAnalyze();
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].failed);
    EXPECT_TRUE(core_.ends[0].data["data"].empty()) << "no result it did not compute";
    EXPECT_TRUE(core_.positions.empty()) << "no progress it did not make";
  }
  // With no unbuilt check, no runner has written the message, so there is no log line to look for.
  if (unbuilt == 0) return;  // every check's tool is built
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" is not built yet"), std::string::npos) << "the log names what is missing";
}

TEST_F(CheckRunners, WithoutACoreTheItemStillRuns) {
  auto runner = Runner(TtalvoNBLToolType::nblttRegistryErrors, nullptr);
  runner->DoAnalyze();
  // The scan runs without anyone to report to, yet the date of the last analysis stays 0. With a
  // core the same analysis sets it.
  EXPECT_EQ(registryTool_->log, (std::vector<std::string>{"scan"}));
  EXPECT_EQ(registryTool_->lastQuickAnalysis, 0.0);
}

TEST_F(CheckRunners, MemoryCheckReportsOnlyItsSimulatedRun) {
  // 0.51 is just past the 0.50 limit, so one problem of class 1, a warning, is expected.
  memoryTool_->fragmentation = 0.51;
  memoryTool_->freeBytes = 1536;
  memoryTool_->totalBytes = 4096;
  auto runner = Runner(TtalvoNBLToolType::nblttMemoryLevels, &core_);
  runner->DoAnalyze();
  // Fifty reports from 2 to 100 out of a total of 100, which is what steps of two give.
  ASSERT_EQ(core_.positions.size(), 50u);
  EXPECT_EQ(core_.positions.front(), 2);
  EXPECT_EQ(core_.positions.back(), 100);
  EXPECT_EQ(core_.totals.back(), 100);
  const json& own = core_.ends.at(0).data["data"][0];
  EXPECT_EQ(own["problemClassification"], 1);
  EXPECT_EQ(own["problemCount"], 1);
  EXPECT_EQ(own["freeMemory"], 1536);
  // 1536 bytes are 1.5 times 1024 and appear with two decimals, while 4096 bytes are exactly 4 KB
  // and appear without any.
  EXPECT_EQ(own["freeMemoryAsStr"], "1.50 KB");
  EXPECT_EQ(own["totalMemoryAsStr"], "4 KB");
}

// Analysis and repair must behave alike here. The repair is the riskier of the two, since it would
// otherwise act on a figure that nobody measured, so the passes of the tool are counted too.
TEST_F(CheckRunners, MemoryCheckWithoutAMemoryStatusIsSkippedAsNotMeasured) {
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "analysis");
    core_ = test::RecordingCore();
    memory_ = std::make_unique<test::FakeMemDefrag>();
    memoryTool_ = memory_.get();
    memoryTool_->measured = false;
    memoryTool_->fragmentation = 0.9;  // what a zeroed status must not turn into a finding
    auto runner = Runner(TtalvoNBLToolType::nblttMemoryLevels, &core_);
    if (repair) {
      runner->DoRepair();
    } else {
      runner->DoAnalyze();
    }
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].skipped);
    EXPECT_FALSE(core_.ends[0].failed);
    EXPECT_TRUE(core_.ends[0].data["data"].empty()) << "no figure it did not measure";
    EXPECT_TRUE(core_.positions.empty()) << "no simulated run either";
    EXPECT_EQ(memoryTool_->passes, 0) << "nothing is repaired that was not measured";
    EXPECT_EQ(core_.steps, 0);
    EXPECT_EQ(runner->SkipText().rfind("not measured: ", 0), 0u) << runner->SkipText();
    // The explanation belongs in SkipText alone. A text in FailureText would tell the same event a
    // second time, as a failure.
    EXPECT_TRUE(runner->FailureText().empty());
  }
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(NBLToolTitle(TtalvoNBLToolType::nblttMemoryLevels) + ": not measured: "),
            std::string::npos);
}

TEST_F(CheckRunners, ClassificationThresholds) {
  struct Case {
    double fragmentation;
    int64_t storedJunk;
    TDateTime credit;  // days from now
    int memory, clutter;
  };
  // The two limits differ at the edge. Fragmentation must exceed 0.50, so 0.50 itself is still
  // class 2, none. Stored junk counts from 2621440 bytes, which is 2.5 MiB, so one byte less is
  // still none and exactly that many is class 1, a warning.
  const Case cases[] = {
      {0.50, 2621439, 0, 2, 2},    // at the limits: pcNone
      {0.51, 2621440, 0, 1, 1},    // just past: pcWarning
      {0.90, 9000000, 1.0, 2, 2},  // a running repair credit: pcNone whatever the figures
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragmentation);
    // This fake only carries the figures of the case. The makers build a separate one for each
    // item, since every item takes its tool over.
    test::FakeMemDefrag memory;
    memory.fragmentation = c.fragmentation;
    memory.autoCredit = c.credit == 0 ? 0 : Now() + c.credit;
    TNBLToolMakers makers;
    makers.memDefrag = [&](const std::string&, bool, TLogUsageType) {
      auto fake = std::make_unique<test::FakeMemDefrag>();
      fake->fragmentation = memory.fragmentation;
      fake->autoCredit = memory.autoCredit;
      return fake;
    };
    makers.pcCleanup = [&](const std::string&, bool, TLogUsageType) {
      auto fake = std::make_unique<test::FakePcCleanup>();
      fake->available = true;
      fake->storedSpace = c.storedJunk;
      fake->autoCredit = memory.autoCredit;
      return fake;
    };
    TtalvoCVNHomePageToolItemMemDefrag memItem(nullptr, false, TLogUsageType::tlutHomepage, makers);
    TtalvoCVNHomePageToolItemSystemClutter junkItem(nullptr, false, TLogUsageType::tlutHomepage,
                                                    makers);
    EXPECT_EQ(static_cast<int>(memItem.GetProblemClassification()), c.memory);
    EXPECT_EQ(static_cast<int>(junkItem.GetProblemClassification()), c.clutter);
    EXPECT_EQ(junkItem.GetHealthQuotient(), 0) << "no valid analysis: no quotient";
  }
}

TEST_F(CheckRunners, SystemClutterGroupsAndThresholds) {
  // The sizes sit around the limits. The Recycle Bin has exactly 5 MiB (5242880) and stays out,
  // the offline files have one byte more and are listed, and the 10 MiB of Windows temporary files
  // stay below their own higher limit.
  cleanupTool_->Add("TEmptyRecycleBinRemoval", 5242880);
  cleanupTool_->Add("TTempWinFilesRemoval", 10 * 1048576, 7);
  cleanupTool_->Add("TOfflineFilesRemoval", 5242881, 3);
  cleanupTool_->Add("TFireFoxCacheFilesRemoval", 50000000);
  cleanupTool_->Add("TTempOfflineFilesRemoval", 6000000, 4);
  // The index follows the order of the Add calls, so tools[4] is the temporary offline files. With
  // 4 of 4 files removed nothing is left to offer, although 6000000 bytes is above 5 MiB.
  cleanupTool_->tools[4]->removed_ = 4;
  cleanupTool_->tools[4]->freed_ = 6000000;  // everything removed: never listed
  auto runner = Runner(TtalvoNBLToolType::nblttSystemClutter, &core_);
  // The selection is already in place once the runner has been made, before any analysis. Only the
  // Firefox cache is off, because browser caches belong to the internet clutter check.
  EXPECT_EQ(cleanupTool_->checked_, (std::vector<bool>{true, true, true, false, true}));
  // No folder is added: the program's own temporary folder is never searched.
  for (const auto& tool : cleanupTool_->tools) EXPECT_TRUE(tool->folders.empty());
  runner->DoAnalyze();
  EXPECT_TRUE(cleanupTool_->analyzeMode);
  const json& result = core_.ends.at(0).data["data"][0];
  ASSERT_EQ(result["problems"].size(), 1u) << result.dump();
  EXPECT_EQ(result["problems"][0]["className"], "TOfflineFilesRemoval");
  EXPECT_EQ(result["problems"][0]["spaceOccupied"], 5242881);
  // The one listed group holds 3 files, so the count is 3. The 7 files of the unlisted Windows
  // temporary group do not enter it.
  EXPECT_EQ(result["problemCount"], 3) << "files, not groups";
  EXPECT_EQ(result["fileCount"], 3);
  EXPECT_EQ(result["spaceOccupied"], 5242881);
  EXPECT_EQ(result["spaceOccupiedAsStr"], "5.00 MB");

  // One byte more in the Recycle Bin lists it too (groups are walked from the last).
  cleanupTool_->tools[0]->occupied_ = 5242881;
  // The result is built again directly from the item, without another analysis, so the changed
  // size counts at once. Tool 0 comes second in the list because the walk starts at the last tool.
  auto& item = static_cast<TtalvoCVNHomePageToolItemSystemClutter&>(*runner->Item());
  json again = ClutterToolResult(item, false);
  ASSERT_EQ(again["problems"].size(), 2u);
  EXPECT_EQ(again["problems"][1]["className"], "TEmptyRecycleBinRemoval");
}

TEST_F(CheckRunners, SystemClutterWithoutItsConfigurationIsSkippedAsNotMeasured) {
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "analysis");
    core_ = test::RecordingCore();
    cleanup_ = std::make_unique<test::FakePcCleanup>();
    cleanupTool_ = cleanup_.get();
    // This group alone would be listed, being far above 5 MiB. One group that could not be
    // measured is still enough to skip the whole check, so that a partial list is never shown as
    // the full one.
    cleanupTool_->Add("TEmptyRecycleBinRemoval", 90000000);  // measured: not enough
    cleanupTool_->Add("TTempWinFilesRemoval", 0, 0);
    cleanupTool_->tools[1]->notMeasured = "the configuration could not be found";
    auto runner = Runner(TtalvoNBLToolType::nblttSystemClutter, &core_);
    if (repair) {
      runner->DoRepair();
    } else {
      runner->DoAnalyze();
    }
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].skipped);
    EXPECT_FALSE(core_.ends[0].failed);
    EXPECT_TRUE(core_.ends[0].data["data"].empty()) << "no \"found 0 problems\"";
    EXPECT_EQ(runner->SkipText(), "not measured: the configuration could not be found");
  }
}

TEST_F(CheckRunners, ClutterRepairsRemoveOnlyWhatTheAnalysisListed) {
  cleanupTool_->Add("TEmptyRecycleBinRemoval", 90000000);
  cleanupTool_->Add("TTempWinFilesRemoval", 1048576, 3);  // below 15 MiB: not listed
  cleanupTool_->Add("TSafariCacheFilesRemoval", 1048576);
  auto runner = Runner(TtalvoNBLToolType::nblttSystemClutter, &core_);
  EXPECT_EQ(cleanupTool_->checked_, (std::vector<bool>{true, true, false}));
  // A repair analyses first and then removes, so no separate DoAnalyze is needed here.
  runner->DoRepair();
  ASSERT_EQ(cleanupTool_->checkedAtRemoval.size(), 1u);
  // Only the Recycle Bin, above its limit, is still checked when the removal runs. The temporary
  // files are unchecked for that moment and checked again afterwards, so the selection is not lost
  // for a later analysis.
  EXPECT_EQ(cleanupTool_->checkedAtRemoval[0], (std::vector<bool>{true, false, false}));
  EXPECT_EQ(cleanupTool_->checked_, (std::vector<bool>{true, true, false})) << "checked again";
}

TEST_F(CheckRunners, InternetClutterRepairPassesOverASmallCache) {
  cleanupTool_->Add("TSafariCacheFilesRemoval", 1048576);  // 1 MiB: no row
  cleanupTool_->Add("TGoogleChromeCacheFilesRemoval", 6000000, 2);
  auto runner = Runner(TtalvoNBLToolType::nblttInternetClutter, &core_);
  runner->DoRepair();
  ASSERT_EQ(cleanupTool_->checkedAtRemoval.size(), 1u);
  // 1048576 bytes stay below the 5 MiB limit and 6000000 are above it, so the removal runs with
  // the Chrome cache alone.
  EXPECT_EQ(cleanupTool_->checkedAtRemoval[0], (std::vector<bool>{false, true}));
}

TEST_F(CheckRunners, InternetClutterTakesTheBrowserCachesOnly) {
  cleanupTool_->Add("TEmptyRecycleBinRemoval", 90000000);
  // Exactly 5 MiB is not listed, while the 5242881 bytes of the next group are. The browser caches
  // thus keep the same limit as the Recycle Bin.
  cleanupTool_->Add("TIExplorerCacheFilesRemoval", 5242880);
  cleanupTool_->Add("TGoogleChromeCacheFilesRemoval", 5242881, 9);
  // Edge is not among the caches this check takes, so its 90000000 bytes appear neither in the
  // selection nor in the result.
  cleanupTool_->Add("TEdgeCacheFilesRemoval", 90000000);
  cleanupTool_->Add("TSafariCacheFilesRemoval", 0);
  cleanupTool_->Add("TFireFoxCacheFilesRemoval", 1);
  auto runner = Runner(TtalvoNBLToolType::nblttInternetClutter, &core_);
  EXPECT_EQ(cleanupTool_->checked_, (std::vector<bool>{false, true, true, false, true, true}));
  runner->DoAnalyze();
  const json& result = core_.ends.at(0).data["data"][0];
  ASSERT_EQ(result["problems"].size(), 1u);
  EXPECT_EQ(result["problems"][0]["className"], "TGoogleChromeCacheFilesRemoval");
  // Again files are counted and not groups: the 9 files of the one listed cache.
  EXPECT_EQ(result["problemCount"], 9);
}

TEST_F(CheckRunners, StartupListsKeepBothArraysAndSkipDisabledItems) {
  auto runner = Runner(TtalvoNBLToolType::nblttStartupSpeed, &core_);
  // The mode and the undo setting are fixed when the runner is made, before the analysis starts.
  EXPECT_EQ(startup_.mode, TOperationMode::tomQuick);
  EXPECT_FALSE(startup_.saveUndo);
  runner->DoAnalyze();
  EXPECT_TRUE(startup_.slaveFromOptions);
  // The two lists have fixed places, unnecessary first and dangerous second. Both stay present
  // when empty, so a reader can index them without asking.
  EXPECT_EQ(core_.ends.at(0).data["data"][0]["problems"],
            json::parse(R"([{"unnecessary":[]},{"dangerous":[]}])"));

  using S = TStartupItemStatus;
  using G = TStartupItemGroupType;
  // Two of the four entries count. b.exe drops out because it is disabled and d.exe because it is
  // left to the user, whereas c.exe stays although it is marked as kept on.
  startup_.items = {{S::sisDefault, G::sigDangerous, "h1", "a.exe", "info", "HKLM Run"},
                    {S::sisDisabled, G::sigDangerous, "h2", "b.exe", "", ""},
                    {S::sisKeptOn, G::sigUnnecessary, "h3", "c.exe", "", ""},
                    {S::sisDefault, G::sigUserChoice, "h4", "d.exe", "", ""}};
  auto& item = static_cast<TtalvoCVNHomePageToolItemStartupOptimizer&>(*runner->Item());
  // The fixture's fake is shared with the item, so the entries set above are seen without a new
  // analysis.
  json result = StartupToolResult(item);
  EXPECT_EQ(result["problemCount"], 2);
  EXPECT_EQ(result["problems"][0]["unnecessary"][0]["fileName"], "c.exe");
  EXPECT_EQ(
      result["problems"][1]["dangerous"],
      json::parse(
          R"([{"fileName":"a.exe","lookupInfo":"info","reference":"HKLM Run","hash":"h1"}])"));
}

TEST_F(CheckRunners, AStartupAnalysisWithoutAnAnswerEndsAsCancelledAndARefusedRepairFails) {
  // A quit (or a cancel) ended the wait for the ratings: nothing was rated, nothing is reported.
  for (TFileInfoAnswerState state :
       {TFileInfoAnswerState::fasCancelled, TFileInfoAnswerState::fasPending}) {
    core_.ends.clear();
    // An answer still pending when the wait ends is treated exactly like a cancelled one. Neither
    // may be read as "nothing found".
    startup_.answer = state;
    auto runner = Runner(TtalvoNBLToolType::nblttStartupSpeed, &core_);
    runner->DoAnalyze();
    ASSERT_EQ(core_.ends.size(), 1u);
    EXPECT_TRUE(core_.ends[0].skipped);
    EXPECT_FALSE(core_.ends[0].failed);
    EXPECT_TRUE(core_.ends[0].data["data"].empty()) << "no \"found 0\"";
  }
  // A repair that could not turn everything off fails, with its log brackets closed.
  core_.ends.clear();
  startup_.answer = TFileInfoAnswerState::fasHandled;
  startup_.refuseRepair = true;
  auto runner = Runner(TtalvoNBLToolType::nblttStartupSpeed, &core_);
  EXPECT_NO_THROW(runner->DoRepair());
  ASSERT_EQ(core_.ends.size(), 1u);
  EXPECT_TRUE(core_.ends[0].failed);
  // startup_ has been the same object through all three runs, so this is a total: the refused
  // repair closed its log once, and the two analyses without an answer added nothing.
  EXPECT_EQ(startup_.logEnds, 1);
}

// An item with deep entry points of its own, which record what ran.
class DeepItem final : public TtalvoCVNHomePageToolItem {
 public:
  // The parameters match those of the real items, because TItemToolThread builds the item itself.
  // The makers are ignored, as the tool is a member.
  DeepItem(std::shared_ptr<IToolProgress> progress, bool autoRepair, TLogUsageType usage,
           const TNBLToolMakers&)
      : TtalvoCVNHomePageToolItem(std::move(progress), autoRepair, usage) {}
  IHomePageTool& HomeTool() override { return tool_; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scFitness; }
  uint8_t GetToolCode() override { return 16; }
  bool HasDeepOperations() override { return deep; }
  void StartQuickAnalysis(bool) override { ran.push_back("quick analysis"); }
  void StartDeepAnalysis(bool) override { ran.push_back("deep analysis"); }
  // The mode is written into the record, so a test can tell a deep repair from a quick one
  // although both arrive at this one method.
  void StartRepair(TOperationMode mode, bool) override {
    ran.push_back(mode == TOperationMode::tomDeep ? "deep repair" : "quick repair");
  }

  // Both fields are static and thus shared by every DeepItem. A test must clear ran and set deep
  // before it makes a runner, or it sees the state left by the case before.
  static inline std::vector<std::string> ran;
  static inline bool deep = true;

 private:
  test::FakeMemDefrag tool_;
};

// The runner template takes this function as its second argument to turn the item into a result.
// An empty finding is enough here, since only the order of the calls matters.
json DeepItemResult(DeepItem&) { return {{"problemCount", 0}}; }

TEST_F(CheckRunners, TheDeepModeRunsTheItemsDeepEntryPointsWhereItHasThem) {
  using Runner = TItemToolThread<DeepItem, DeepItemResult>;
  struct Case {
    TOperationMode mode;
    bool itemHasDeep;
    bool repair;
    std::vector<std::string> ran;
  };
  // A repair is always preceded by an analysis of the same depth. Deep mode on an item without
  // deep operations falls back to the quick pair and does not fail.
  const std::vector<Case> cases = {
      {TOperationMode::tomQuick, true, false, {"quick analysis"}},
      {TOperationMode::tomDeep, true, false, {"deep analysis"}},
      {TOperationMode::tomDeep, true, true, {"deep analysis", "deep repair"}},
      {TOperationMode::tomDeep, false, true, {"quick analysis", "quick repair"}},
      {TOperationMode::tomQuick, true, true, {"quick analysis", "quick repair"}},
  };
  for (const Case& c : cases) {
    DeepItem::ran.clear();
    DeepItem::deep = c.itemHasDeep;
    Runner runner(&core_, TtalvoNBLToolType::nblttDriveCorruption, "Drive Corruption", makers_);
    // This runner does not come from the factory, so the test calls Init itself, before it sets
    // the mode and starts the run.
    runner.Init();
    runner.SetOperationMode(c.mode);
    EXPECT_EQ(runner.RunsDeep(), c.mode == TOperationMode::tomDeep && c.itemHasDeep);
    c.repair ? runner.DoRepair() : runner.DoAnalyze();
    EXPECT_EQ(DeepItem::ran, c.ran);
    // core_ collects the ends of all cases, so the latest one is examined.
    ASSERT_FALSE(core_.ends.empty());
    EXPECT_FALSE(core_.ends.back().failed);
  }
}

TEST(DefragProblemType, FromTheSystemDriveRecord) {
  using F = TDriveFormat;
  using P = TDefragProblemType;
  struct Case {
    F format;
    int frag, data;
    P expected;
  };
  // On NTFS fragmentation counts from 9 and data from 11, so 8/10 is none and 9/11 is both. FAT32
  // already counts a fragmentation of 8. On FAT16 a fragmentation of 7 is none, and a data value
  // of 90 does not change that.
  const Case cases[] = {
      {F::dfNTFS, 8, 10, P::tdfptNone}, {F::dfFAT32, 8, 10, P::tdfptFrag},
      {F::dfNTFS, 9, 11, P::tdfptBoth}, {F::dfNTFS, 9, 10, P::tdfptFrag},
      {F::dfNTFS, 8, 11, P::tdfptData}, {F::dfFAT16, 7, 90, P::tdfptNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frag) + "/" + std::to_string(c.data));
    EXPECT_EQ(DefragProblemTypeOf(TDataDefragRootDriveStat{c.format, c.frag, c.data, 0, 0}),
              c.expected);
  }
  // Without a record of the system drive there is nothing to judge, which counts as no problem.
  EXPECT_EQ(DefragProblemTypeOf(std::nullopt), P::tdfptNone);
}

}  // namespace
}  // namespace nimbrel
