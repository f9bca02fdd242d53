// The repair progress window on Qt's offscreen platform: its progress text, a repair it runs from
// a list, what it shows afterwards, its Cancel button, and the window the program installs.
#include "tools/security/SecurityOptimizer_RepairProgress.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "components/ImageProgressBar.h"

#include "components/components_test_support.h"
#include "security_machine.h"

namespace nimbrel {
namespace {

using test::AddFakeTest;
using test::FakeTest;
using RepairWindow = test::SecurityMachine;

std::string Text(QLabel* label) { return label->text().toStdString(); }

TEST(RepairWindowText, PercentTruncatedAndCancelling) {
  struct Case {
    int32_t position, max;
    bool cancelling;
    const char* text;
  };
  // Two of 3 is 66.67 and one of 6 is 16.67, so rounding to nearest would give 67% and 17% and
  // fail here. The maximum of 0 must yield 0% instead of a division by zero. In the last row the
  // cancelling note follows the percentage and does not replace it.
  const Case cases[] = {{2, 3, false, "66%"},
                        {1, 6, false, "16%"},
                        {5, 0, false, "0%"},
                        {300, 300, false, "100%"},
                        {1, 2, true, "50% (Cancelling...)"}};
  for (const Case& c : cases)
    EXPECT_EQ(RepairProgressText(c.position, c.max, c.cancelling), c.text) << c.position;
}

class WindowOnTool : public RepairWindow {
 protected:
  void SetUp() override {
    RepairWindow::SetUp();
    test::qtApp();
    tool_ = std::make_unique<TtalvoSecurityOptimizerTool>(TLogUsageType::tlutManual, true, 0, 0);
    tool_->SkipSleepRandom = true;
    // Takes the tests already in the list out of the quick pass. This runs before the fake is
    // added, because the loop would otherwise clear the fake's flag as well.
    for (int32_t i = 0; i < tool_->TestItems().Count(); ++i)
      tool_->TestItems().Test(i)->QuickTest = false;
    // Two levels file two findings, items 0 and 1, so one repair is half of the work.
    fake_ = &AddFakeTest(*tool_, "Fake", {4, 6});
    tool_->StartQuickOptimization(false);
  }
  // The hook is static and would outlast this test, so it is cleared before the tool goes. The
  // tool is destroyed here, ahead of the base's teardown, and fake_ must not be used afterwards.
  void TearDown() override {
    TtalvoSecurityOptimizerTool::SetRepairWindowHook(nullptr);
    tool_.reset();
    RepairWindow::TearDown();
  }

  std::unique_ptr<TtalvoSecurityOptimizerTool> tool_;
  // Borrowed from a row of the tool's test list, not owned.
  FakeTest* fake_ = nullptr;
};

TEST_F(WindowOnTool, RunsTheRepairOfAGroupAndShowsWhatItDid) {
  TfrmRepairProgress window;
  EXPECT_EQ(Text(window.lblHeader), "Preparing to Repair...");
  EXPECT_EQ(Text(window.lblSelected), "0");
  EXPECT_EQ(window.pbTotal->Max(), 100);
  window.HookTool(*tool_);
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtGroup;
  request.GroupToRepair = static_cast<int32_t>(TSecurityTestGroup::stg_NetworkSettings);
  window.SetRequest(request);
  bool closeRefused = false;
  // Runs in the middle of each finding's repair, while Repairing() should hold. The close request
  // is made there and its effect read at once; the flag keeps the answer of the last repair.
  fake_->DuringRepair = [&] {
    window.close();
    closeRefused = window.isVisible() && window.Repairing();
  };
  // Nobody presses a button here, so exec() returning at all shows that the window closes itself
  // once the repair ends. The labels can still be read because the window object lives on the
  // stack.
  window.exec();
  EXPECT_TRUE(closeRefused) << "the window stays while it repairs";
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(fake_->Repairs, 2);
  EXPECT_EQ(Text(window.lblSelected), "2");
  EXPECT_EQ(Text(window.lblRepaired), "2");
  EXPECT_EQ(Text(window.lblHeader), "Repairing Network Settings [2]");
  EXPECT_EQ(Text(window.lblProgress), "100%");
  // The bar counts 100 for a finding: two findings raise its maximum from the initial 100 to 200.
  EXPECT_EQ(window.pbTotal->Max(), 200);
  EXPECT_EQ(window.lblSelected->x(), window.lblRepaired->x());
  EXPECT_GT(window.lblSelected->x(), window.Label4->x() + window.Label4->width());
}

TEST_F(WindowOnTool, CancelStopsTheRepairAtTheNextFinding) {
  TfrmRepairProgress window;
  window.HookTool(*tool_);
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtTest;
  request.TestToRepair = fake_;
  window.SetRequest(request);
  // The click arrives during the first finding's repair, which still completes, since the fake
  // marks the finding repaired after this callback. The second is not started, leaving 1 of 2
  // done, or 50%.
  fake_->DuringRepair = [&] { window.btnCancel->click(); };
  window.exec();
  EXPECT_EQ(fake_->Repairs, 1);
  EXPECT_EQ(Text(window.lblProgress), "50% (Cancelling...)");
  EXPECT_EQ(tool_->RepairResultsDescription, "Repaired 1 security vulnerability.");
}

TEST_F(WindowOnTool, TheInstalledWindowRunsTheToolsRepairsFromAList) {
  InstallSecurityRepairWindow();
  TtalvoSecurityProblemItem* second = tool_->ProblemItems().GetItem(1);
  tool_->RepairProblem(second);
  EXPECT_EQ(second->RepairStatus, TSecurityRepairStatus::rsRepaired);
  EXPECT_EQ(fake_->Repairs, 1);
  EXPECT_FALSE(tool_->OnProblemRepairBegin) << "the window's handlers are cleared";
  tool_->ProblemItems().GetItem(0)->SetSelected(true);
  tool_->RepairSelected();
  // The counter runs on across both calls, so 2 means that RepairSelected() repaired one more
  // finding, the one just selected.
  EXPECT_EQ(fake_->Repairs, 2);
}

}  // namespace
}  // namespace nimbrel
