// One check on its own, as nimbrel-check runs it, with fake tools behind the registry check:
// the names a check answers to, an analysis and a repair of a built check (what ran, the result
// object, the end line in Common.log), the failures a check can end with, and --deep on an item
// that has no deep entry points.
#include "tools/demo/check_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "products/nimbrel/fake_tools.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "support/test_support.h"

namespace nimbrel::demo {
namespace {

using T = TtalvoNBLToolType;

// Checks how a name is turned into a check, then runs single checks through RunCheck with a fake
// cleaner in place of the registry tool. The fixture's request_ carries the check, its mode and
// the maker that builds the fake. RunCheck returns an outcome, the fake leaves its calls in
// calls_, and Log() reads what reached the machine's log, so a test can compare all three. Names
// must match whole: "registry" and "registry errors now" give nothing, nor do 0, 11 or 007.
TEST(CheckNames, NumbersTitlesAndDocNamesInAnyCaseAndSpacing) {
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"5", T::nblttRegistryErrors},
      {"10", T::nblttShortcutsCheck},
      {"1", T::nblttInternetSpeed},
      {"registry errors", T::nblttRegistryErrors},
      {"Registry Issues", T::nblttRegistryErrors},
      {"registry-errors", T::nblttRegistryErrors},
      {"REGISTRY_ISSUES", T::nblttRegistryErrors},
      {"  broken   shortcuts ", T::nblttShortcutsCheck},
      {"Shortcuts Check", T::nblttShortcutsCheck},
      {"drive-fragments", T::nblttDriveFragments},
      {"Drive Corruption", T::nblttDriveCorruption},
      {"internet clutter", T::nblttInternetClutter},
      {"0", std::nullopt},
      {"11", std::nullopt},
      {"007", std::nullopt},
      {"", std::nullopt},
      {"registry", std::nullopt},
      {"registry errors now", std::nullopt},
      {"complete", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(CheckFromName(text), expected) << "\"" << text << "\"";
  }
  // Starts at 1, as ordinal 0 is not a check that can be asked for; each documented name must lead
  // back to its own check.
  for (int i = 1; i < kNBLToolTypeCount; ++i) {
    auto check = *NBLToolTypeFromOrdinal(i);
    EXPECT_EQ(CheckFromName(CheckDocName(check)), check) << CheckDocName(check);
  }
}

// A registry cleaner that hands what it was asked to the test when its item frees it.
class RecordingCleaner : public test::FakeRegistryCleaner {
 public:
  explicit RecordingCleaner(std::shared_ptr<std::vector<std::string>> sink)
      : sink_(std::move(sink)) {}
  // The base class's log still exists while this destructor runs. The assignment replaces what the
  // sink held, so after several runs it has the last cleaner's calls; the shared pointer keeps the
  // sink alive beyond the tool.
  ~RecordingCleaner() override { *sink_ = log; }

 private:
  std::shared_ptr<std::vector<std::string>> sink_;
};

class CheckRun : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    InitNBLDefinitions();
    // This switch is shared by all tool threads, so TearDown turns the pauses on again for other
    // tests.
    TToolThreadBase::SetPausesEnabled(false);
    request_.check = T::nblttRegistryErrors;
    // Runs when the check creates its tool, so a test sets throwOnScan_ and throwOnRepair_ before
    // RunCheck. The three invalid entries are the 3 problems the outcomes count.
    request_.makers.registryCleaner = [this](const std::string&, bool, TLogUsageType) {
      auto tool = std::make_unique<RecordingCleaner>(calls_);
      tool->invalid.resize(3);
      tool->throwOnScan = throwOnScan_;
      tool->throwOnRepair = throwOnRepair_;
      return tool;
    };
  }
  void TearDown() override {
    TToolThreadBase::SetPausesEnabled(true);
    platform::Machine::setCurrent(nullptr);
  }
  // A log that cannot be read gives an empty text, so the search for a line fails as an ordinary
  // expectation.
  std::string Log() {
    std::error_code ec;
    return platform::readWholeFile(LogFileName(), ec).value_or("");
  }

  test::TempDir dir_;
  TCheckRequest request_;
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  bool throwOnScan_ = false;
  bool throwOnRepair_ = false;
};

TEST_F(CheckRun, AnAnalysisScansOnlyAndReportsTheResultObject) {
  TCheckOutcome out = RunCheck(request_);
  EXPECT_TRUE(out.ran);
  EXPECT_TRUE(out.built);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.title, "Registry Issues");
  EXPECT_EQ(out.outcome, "found 3 problems");
  // A lone scan proves that an analysis did not touch the repair side.
  EXPECT_EQ(*calls_, (std::vector<std::string>{"scan"}));
  EXPECT_EQ(out.result["toolID"], 5);
  EXPECT_EQ(out.result["reslutType"], 0);
  ASSERT_EQ(out.result["data"].size(), 1u);
  EXPECT_EQ(out.result["data"][0]["problemCount"], 3);
  EXPECT_NE(Log().find("] Registry Issues: ended: found 3 problems\r\n"), std::string::npos);
}

TEST_F(CheckRun, ARepairScansThenRepairsAsARepairScanDoes) {
  request_.repair = true;
  TCheckOutcome out = RunCheck(request_);
  EXPECT_FALSE(out.failed);
  // The repair call has to lie between the begin and end of the slave log, and after a scan of its
  // own. The fake's three entries remain, hence "repaired 0, 3 left".
  EXPECT_EQ(*calls_,
            (std::vector<std::string>{"scan", "begin slave log", "repair -1", "end slave log"}));
  EXPECT_EQ(out.result["reslutType"], 1);
  EXPECT_EQ(out.outcome, "repaired 0, 3 left");
  EXPECT_NE(Log().find("] Registry Issues: ended: repaired 0, 3 left\r\n"), std::string::npos);
}

TEST_F(CheckRun, FailuresEndTheCheckAsFailedWithTheirReason) {
  struct Case {
    bool scanRaises, repairRaises, repair;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {true, false, false, "failed: the analysis failed: the hive could not be read"},
      {true, false, true, "failed: the repair failed: the hive could not be read"},
      {false, true, true, "failed: the repair failed: access denied"},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so each turn sets all three switches anew.
    throwOnScan_ = c.scanRaises;
    throwOnRepair_ = c.repairRaises;
    request_.repair = c.repair;
    TCheckOutcome out = RunCheck(request_);
    EXPECT_TRUE(out.failed) << c.outcome;
    EXPECT_TRUE(out.ran) << c.outcome;
    EXPECT_EQ(out.outcome, c.outcome);
    // Cuts the 8 characters of "failed: ", because the log line holds the reason without that
    // prefix. The log grows from case to case, but the three texts differ, so an earlier line
    // cannot satisfy a later case.
    EXPECT_NE(Log().find("] Registry Issues: " + c.outcome.substr(8) + "\r\n"), std::string::npos)
        << c.outcome;
  }
  EXPECT_NE(Log().find("] Registry Issues: ended: failed\r\n"), std::string::npos);
}

TEST_F(CheckRun, ACheckWhoseToolIsNotBuiltSaysSo) {
  // Also the checks a scan leaves out run here.
  request_.check = T::nblttDriveCorruption;
  // An empty maker stands for a tool that is not built. The check still returns a result object
  // with its toolID, but with empty data.
  request_.makers.sectorion = nullptr;
  TCheckOutcome out = RunCheck(request_);
  EXPECT_TRUE(out.failed);
  EXPECT_FALSE(out.built);
  EXPECT_EQ(out.outcome, "failed: not built (The drive checker (TSectorionTool) is not built yet)");
  EXPECT_EQ(out.result["toolID"], 6);
  EXPECT_TRUE(out.result["data"].empty());
  EXPECT_NE(Log().find("] Drive Corruption: ended: failed\r\n"), std::string::npos);
}

TEST_F(CheckRun, DeepOnAnItemWithoutDeepEntryPointsRunsTheQuickOnes) {
  request_.deep = true;
  request_.repair = true;
  TCheckOutcome out = RunCheck(request_);
  // The outcome reports the mode that ran, not the one asked for: deep was requested, yet the
  // calls are the same as in a quick repair.
  EXPECT_FALSE(out.deep);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(*calls_,
            (std::vector<std::string>{"scan", "begin slave log", "repair -1", "end slave log"}));
}

}  // namespace
}  // namespace nimbrel::demo
