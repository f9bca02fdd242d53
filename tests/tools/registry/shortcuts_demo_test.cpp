// The broken-shortcuts check on the demo machine, run as nimbrel-check runs it (the check's
// runner with the real tool): it finds the broken links of the quick scan's places that
// docs/demo-machine.md lists, its repair deletes exactly those, a second scan finds none and every
// other link keeps its bytes; the deep cleanup finds the quick and the deep rows.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "helpers/talvoCommonPaths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "support/test_support.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/demo/check_run.h"
#include "tools/demo/demo_findings.h"
#include "tools/demo/demo_machine.h"
#include "tools/registry/talvoShortcutsCleanupTool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ShortcutsOnTheDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::makeDemoMachine(dir_ / "machine"));
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    InitNBLDefinitions();
    ResetCancelEvents();
    TToolThreadBase::SetPausesEnabled(false);
    TtalvoShortcutsCleanupTool::SetRepairPauseEnabled(false);
    for (const demo::test::Finding& row : demo::test::findingsTable()) {
      if (row.check != "broken shortcuts") continue;
      if (row.finding.starts_with("quick scan:")) quick_.insert(row.where);
      if (row.finding.starts_with("deep scan:")) deep_.insert(row.where);
    }
  }
  void TearDown() override {
    TToolThreadBase::SetPausesEnabled(true);
    TtalvoShortcutsCleanupTool::SetRepairPauseEnabled(true);
    ResetCancelEvents();
    platform::Machine::setCurrent(nullptr);
  }

  //! Every link file of the machine's drives (Windows path) with its bytes.
  std::map<std::string, std::string> Links() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "machine" / "drives")) {
      if (e.is_symlink() || e.path().extension() != ".lnk") continue;
      out[*platform::toWindowsPath(e.path())] = test::readFile(e.path());
    }
    return out;
  }
  //! Runs the check as a scan does (a repair scan when repair) and answers its result object.
  json RunCheck(bool repair) {
    demo::TCheckRequest request;
    request.check = TtalvoNBLToolType::nblttShortcutsCheck;
    request.repair = repair;
    const demo::TCheckOutcome outcome = demo::RunCheck(request);
    EXPECT_TRUE(outcome.ran && outcome.built && !outcome.failed) << outcome.outcome;
    return outcome.result.is_object() ? outcome.result["data"][0] : json();
  }

  test::TempDir dir_;
  std::set<std::string> quick_, deep_;
};

TEST_F(ShortcutsOnTheDemo, TheCheckupFindsAndDeletesTheQuickScansBrokenLinksOnly) {
  ASSERT_EQ(quick_.size(), 5u) << "the table lists the broken links of the four quick places";
  const std::map<std::string, std::string> before = Links();

  const json found = RunCheck(false);
  EXPECT_EQ(found["problemCount"], quick_.size());
  std::set<std::string> reported;
  for (const json& problem : found["problems"]) reported.insert(problem["fileName"]);
  EXPECT_EQ(reported, quick_);
  EXPECT_EQ(found["healthQuotient"], 75);  // 5 to 19 broken shortcuts
  EXPECT_EQ(Links(), before) << "a scan changes nothing";

  RunCheck(true);
  const std::map<std::string, std::string> after = Links();
  for (const auto& [file, bytes] : before) {
    if (quick_.contains(file)) {
      EXPECT_FALSE(after.contains(file)) << file;
    } else {
      ASSERT_TRUE(after.contains(file)) << file;
      EXPECT_EQ(after.at(file), bytes) << file;
    }
  }
  EXPECT_EQ(after.size(), before.size() - quick_.size());

  const json again = RunCheck(false);
  EXPECT_EQ(again["problemCount"], 0);
  EXPECT_TRUE(again["problems"].empty());
}

TEST_F(ShortcutsOnTheDemo, TheDeepCleanupAlsoFindsTheStartMenuQuickLaunchAndSendToLinks) {
  ASSERT_EQ(deep_.size(), 5u);
  TtalvoShortcutsCleanupTool tool("\\software\\talvo\\Corvane\\Repair Shortcuts",
                                  TLogUsageType::tlutHomepage, true);
  tool.LoadOptions();
  tool.StartDeepCleanup();
  std::set<std::string> found;
  for (int32_t i = 0; i < tool.BrokenShortcuts().Count(); ++i) {
    found.insert(tool.BrokenShortcuts().Items(i)->FileName);
  }
  std::set<std::string> expected = quick_;
  expected.insert(deep_.begin(), deep_.end());
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace nimbrel
