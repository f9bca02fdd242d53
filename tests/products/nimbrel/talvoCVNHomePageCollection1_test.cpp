// The home-page items beyond what the runner tests show: the drive-fragments item's wait for its
// defragmenter's threads, its progress that never moves back and its choice of defragmenter for
// a repair; the drive checker's system-drive-only selection.
#include "products/nimbrel/talvoCVNHomePageCollection1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// Turns an item's progress into short strings such as "10/100", so a whole run compares as one
// list. The bool reference is left untouched, so the sink does not ask an item to stop.
class RecordingSink : public IToolProgress {
 public:
  void ToolBegin(IToolInterface*) override { calls.push_back("begin"); }
  void ToolProgress(IToolInterface*, int32_t position, int32_t max, const std::string&,
                    bool&) override {
    calls.push_back(std::to_string(position) + "/" + std::to_string(max));
  }
  void ToolEnd(IToolInterface*) override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

// Builds items on fake defragmenters. The items own the fakes, and made_ only points at them in
// order of creation, so an entry may be used only while its item lives.
class HomePageItems : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    // The maker reads stats_ and root_ whenever it is called, so a test sets them before it
    // creates the item.
    makers_.diskDefrag = [this](bool dataDefrag, bool, TLogUsageType,
                                IDiskDefragToolHomepageIntf* homepage) {
      auto tool = std::make_unique<test::FakeDiskDefrag>(dataDefrag, homepage);
      tool->available = tool->validAnalysis = stats_;
      tool->root = root_;
      // The pointer is noted before ownership moves to the caller; afterwards the fixture has no
      // other way to reach the fake.
      made_.push_back(tool.get());
      return tool;
    };
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }
  std::unique_ptr<TtalvoCVNHomePageToolItemDiskDataDefrag> Item() {
    return std::make_unique<TtalvoCVNHomePageToolItemDiskDataDefrag>(
        std::shared_ptr<IToolProgress>(std::shared_ptr<void>(), &sink_), false,
        TLogUsageType::tlutHomepage, makers_);
  }

  test::TempDir dir_;
  TNBLToolMakers makers_;
  RecordingSink sink_;
  bool stats_ = false;
  std::optional<TDataDefragRootDriveStat> root_;
  std::vector<test::FakeDiskDefrag*> made_;
};

TEST_F(HomePageItems, DriveFragmentsAnalysisWaitsForTheDefragmenterAndNeverMovesBack) {
  auto item = Item();
  item->StartQuickAnalysis(false);
  // The fake sets this flag only in its last step on the main loop, so true here means that the
  // analysis ran the loop until then.
  EXPECT_TRUE(made_.back()->ActionComplete()) << "the analysis returned after its end";
  // The fake reports 10 of 100, 5 of 100 and 20 of 90. The step back to 5 is shown as 10 again,
  // and the third report keeps the total of 100.
  EXPECT_EQ(sink_.calls, (std::vector<std::string>{"begin", "10/100", "10/100", "20/100", "end"}));
  // First run: no statistics.
  EXPECT_EQ(item->GetProblemClassification(), THPClassification::pcNone);
  EXPECT_EQ(item->GetProblemType(), THPProblemType::ptDiskDataDefrag);
}

TEST_F(HomePageItems, DriveFragmentsSkipsADriveItCouldNotMeasure) {
  // The empty reason is the counter-case: the drive was measured and the item must not be skipped.
  const std::vector<std::string> reasons = {
      "", "drive (C:) is FAT12, which the defragmenter does not work on"};
  for (const std::string& why : reasons) {
    SCOPED_TRACE(why);
    auto item = Item();
    // The defragmenter exists as soon as the item does, so its answer can be set before the
    // analysis starts.
    made_.back()->notMeasured = why;
    item->StartQuickAnalysis(false);
    EXPECT_EQ(item->Skipped, !why.empty());
    EXPECT_EQ(item->NotMeasured(), why);
  }
}

TEST_F(HomePageItems, DriveFragmentsRepairEarnsACreditOnlyWhenItLeftNoProblem) {
  for (bool left : {false, true}) {
    SCOPED_TRACE(left);
    auto item = Item();
    made_.back()->delta = 60;
    made_.back()->leftAProblem = left;
    item->StartQuickRepair(false);
    // A credit ahead hides the drive's figures; one that did not move lets them show.
    EXPECT_EQ(made_.back()->autoCredit > Now(), !left);
  }
}

TEST_F(HomePageItems, DriveFragmentsRepairChoosesItsDefragmenter) {
  {
    SCOPED_TRACE("no statistics: the defragmenter made at creation, normal mode");
    auto item = Item();
    item->StartQuickRepair(false);
    // One entry means that the repair used the defragmenter made with the item.
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_FALSE(made_[0]->dataDefrag_);
    // The system drive only, 8 % being the threshold it ignores then.
    const auto& log = made_[0]->log;
    EXPECT_NE(std::find(log.begin(), log.end(), "repair 8 system"), log.end());
  }
  // The item above is gone and its fake with it, so the old pointers are dropped and the count
  // starts again at 0.
  made_.clear();
  {
    SCOPED_TRACE("NTFS 9 % and 11 %: a new one in data-defrag mode, with the saved rows");
    stats_ = true;
    root_ = TDataDefragRootDriveStat{TDriveFormat::dfNTFS, 9, 11, 0, 0};
    auto item = Item();
    EXPECT_EQ(item->GetProblemClassification(), THPClassification::pcWarning);
    item->StartQuickRepair(false);
    // The first was made with the item, the second for the repair.
    ASSERT_EQ(made_.size(), 2u);
    EXPECT_TRUE(made_[1]->dataDefrag_);
    // The saved rows must be loaded before anything else is logged, the repair included.
    EXPECT_EQ(made_[1]->log.front(), "load results");
  }
  made_.clear();
  {
    SCOPED_TRACE("FAT32 at 8 %: fragmentation only");
    // stats_ is still true from the block above, so this case differs only in the drive's figures.
    root_ = TDataDefragRootDriveStat{TDriveFormat::dfFAT32, 8, 0, 0, 0};
    auto item = Item();
    EXPECT_EQ(item->GetProblemType(), THPProblemType::ptDiskDefrag);
    item->StartQuickRepair(false);
    ASSERT_EQ(made_.size(), 2u);
    EXPECT_FALSE(made_[1]->dataDefrag_);
  }
}

// A drive checker with the drives C:\ and D:\.
class FakeSectorion : public test::FakeHomeTool<ISectorionTool>, public ISectorionToolOptions {
 public:
  void LoadOptions() override {}
  // Both option sets are this one object, so a drive checked through either shows up in checked.
  ISectorionToolOptions& AutomaticOptions() override { return *this; }
  ISectorionToolOptions& CurrentOptions() override { return *this; }
  void SetActiveTestModeAutomatic() override {}
  void StartQuickTest() override {}
  void StartTest() override {}
  void StopTest() override {}
  bool Cancelled() override { return false; }
  bool StatisticsHasFailedDrive() override { return false; }
  std::string RepairResultsDescription() override { return {}; }
  void SetLastDeepRepair(TDateTime) override {}
  int32_t DriveCount() override { return 2; }
  // The lower-case c differs from the "C:\" that SystemDrive gives, so the item finds the drive
  // only by ignoring case.
  std::string DriveLetter(int32_t index) override { return index == 0 ? "c:\\" : "D:\\"; }
  bool GetDriveChecked(int32_t index) override { return checked[static_cast<size_t>(index)]; }
  void SetDriveChecked(int32_t index, bool value) override {
    checked[static_cast<size_t>(index)] = value;
  }
  TDriveState DriveState(int32_t) override { return TDriveState::dsFailed; }
  std::string DriveStatus(int32_t) override { return {}; }
  void SetPerformFullSurfaceScan(bool value) override { surface = value; }
  void SetAutomaticallyFixProblems(bool value) override { fix = value; }
  // The starting selection is the reverse of the one expected, {true, false}, so an item that left
  // it alone would fail the test.
  bool checked[2] = {false, true};
  // Both start true, so the false values checked after construction can only come from the item.
  bool surface = true, fix = true;
};

TEST_F(HomePageItems, DriveCheckerTestsTheSystemDriveOnly) {
  FakeSectorion* tool = nullptr;
  makers_.sectorion = [&](const std::string&, bool, TLogUsageType) {
    auto fake = std::make_unique<FakeSectorion>();
    tool = fake.get();
    return fake;
  };
  // The item is made without a progress sink, so the runs below also go through with none.
  TtalvoCVNHomePageToolItemSectorion item(nullptr, false, TLogUsageType::tlutHomepage, makers_);
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(tool->surface);
  EXPECT_FALSE(tool->fix);
  EXPECT_EQ(TtalvoCVNHomePageToolItemSectorion::SystemDrive(), "C:\\");
  item.StartQuickAnalysis(false);
  EXPECT_TRUE(tool->checked[0]) << "the system drive, whatever the case of its letter";
  EXPECT_FALSE(tool->checked[1]);
  item.StartQuickRepair(false);
  EXPECT_TRUE(tool->fix);
  EXPECT_FALSE(tool->checked[1]);

  // The deep paths take every drive.
  EXPECT_TRUE(item.HasDeepOperations());
  // Unchecked by hand, as the second drive already is, so both checks can only come from the deep
  // analysis.
  tool->checked[0] = false;
  item.StartDeepAnalysis(false);
  EXPECT_TRUE(tool->checked[0] && tool->checked[1]);
  // Cleared again, so the deep repair has to select the drive itself and cannot rely on the
  // analysis before it.
  tool->checked[1] = false;
  item.StartDeepRepair(false);
  EXPECT_TRUE(tool->checked[0] && tool->checked[1]);
}

}  // namespace
}  // namespace nimbrel
