// The security optimizer tool: registration, passes and their positions, a test that raises, the
// overall threat level, quotient and credits, options, the stored-row factory, the repairs, the
// ignore lists and the texts that sum a run up.
#include "tools/security/talvoSecurityOptimizerTool.h"

#include <gtest/gtest.h>

#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "security_machine.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

namespace nimbrel {
namespace {

using test::AddFakeTest;
using test::FakeProblem;
using test::FakeTest;
using Tool = test::SecurityMachine;

// The default usage suits tests that don't care about saved options. Those that check what a tool
// writes when it is destroyed pass tlutManual.
std::unique_ptr<TtalvoSecurityOptimizerTool> MakeTool(
    TLogUsageType usage = TLogUsageType::tlutHomepage) {
  auto tool = std::make_unique<TtalvoSecurityOptimizerTool>(usage, true, 100, 500);
  tool->SkipSleepRandom = true;
  return tool;
}

//! Keeps the registered service tests out of quick passes, so only the fakes run.
void OnlyFakes(TtalvoSecurityOptimizerTool& tool) {
  // The real tests stay registered and are only left out, so they still take up the first
  // positions in TestItems and show as "Not Tested" in the detail texts. Fakes are recognised by
  // their type, so it makes no difference whether they are added before or after this call.
  for (int32_t i = 0; i < tool.TestItems().Count(); ++i) {
    TtalvoSecurityHoleTest* test = tool.TestItems().Test(i);
    if (dynamic_cast<FakeTest*>(test) == nullptr) test->QuickTest = false;
  }
}

//! A stored row, as the change-tracking store would hand it to the factory.
class StoredRow : public IDBRowValuesEnumerator {
 public:
  StoredRow(std::string itemClass, std::string testClass)
      : itemClass_(std::move(itemClass)), testClass_(std::move(testClass)) {}
  bool HasValues() override { return true; }
  int32_t GetValueCount() override { return 13; }
  // Of the 13 columns only the first, the finding's class, and the last, the test's class, are
  // filled. The rest come back as empty variants, so the factory has to cope with a row that
  // carries nothing else.
  TtalvoVariant GetValue(int32_t index) override {
    if (index == 0) return itemClass_;
    if (index == 12) return testClass_;
    return {};
  }

 private:
  std::string itemClass_, testClass_;
};

TEST_F(Tool, RegistersTheTestsInOrderByWindowsVersion) {
  using G = TSecurityTestGroup;
  // The order matters as well as the content, since the comparison is by position. These 14
  // entries are the Windows 7 list, and the other two lists are derived from it.
  const std::vector<std::pair<std::string, G>> seven = {
      {"TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates", G::stg_WindowsServices},
      {"TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry", G::stg_WindowsServices},
      {"TtalvoSecurityHoleTest_IESecurityZone_Internet", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IESecurityZone_TrustedSites", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IETrustedSites", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IETrustedPublishers", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IEStartPage", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_IESearchPage", G::stg_InternetExplorer},
      {"TtalvoSecurityHoleTest_NullSession", G::stg_NetworkSettings},
      {"TtalvoSecurityHoleTest_DOSAttack", G::stg_NetworkSettings},
      {"TtalvoSecurityHoleTest_HostsFileRedirection", G::stg_NetworkSettings},
      {"TtalvoSecurityHoleTest_ExeFileTypes", G::stg_FileAssociations},
  };
  // Besides collecting the pairs, it checks that each test's TestIndex equals its position, which
  // an insertion in the middle, such as Messenger's, could upset.
  auto classesAndGroups = [](TtalvoSecurityOptimizerTool& tool) {
    std::vector<std::pair<std::string, G>> out;
    for (int32_t i = 0; i < tool.TestItems().Count(); ++i) {
      EXPECT_EQ(tool.TestItems().Test(i)->TestIndex, i);
      out.emplace_back(tool.TestItems().Test(i)->ClassName(), tool.TestItems().Test(i)->TestGroup);
    }
    return out;
  };
  auto quick = [](TtalvoSecurityOptimizerTool& tool) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < tool.TestItems().Count(); ++i)
      if (tool.TestItems().Test(i)->QuickTest) names.push_back(tool.TestItems().Test(i)->TestName);
    return names;
  };
  {
    auto tool = MakeTool();
    EXPECT_EQ(classesAndGroups(*tool), seven);
    // Nine of the fourteen take part in a quick pass. The start page, the search page, null
    // sessions, the denial of service test and the file types are left to other passes.
    EXPECT_EQ(quick(*tool), (std::vector<std::string>{
                                "Windows Automatic Updates", "Windows Remote Registry Service",
                                "Web Content Zone Security Settings - Internet",
                                "Web Content Zone Security Settings - Local Intranet",
                                "Web Content Zone Security Settings - Trusted Sites",
                                "Web Content Zone Security Settings - Restricted Sites",
                                "Trusted Sites", "Trusted Publishers", "Hosts File Redirections"}));
  }

  {
    SetVersion(5, 1);
    std::vector<std::pair<std::string, G>> xp = seven;
    // Messenger goes in at index 2, after the other services, and moves all later tests up by one:
    // the null-session test is at index 10 on Windows 7 and at 11 on XP. A position is therefore
    // no lasting name for a test.
    xp.insert(xp.begin() + 2,
              {"TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger", G::stg_WindowsServices});
    auto tool = MakeTool();
    EXPECT_EQ(classesAndGroups(*tool), xp);
    EXPECT_EQ(tool->TestStatusItems().Count(), 15);
  }

  // The anti-malware product guards the file types itself; on 64-bit Windows its 32-bit key
  // is enough.
  SetVersion(6, 1);
  Import(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Malwarebytes' Anti-Malware]\r\n");
  auto tool = MakeTool();
  std::vector<std::pair<std::string, G>> without = seven;
  // The file type test is the last entry, so dropping the end of the list is all the difference
  // expected.
  without.pop_back();
  EXPECT_EQ(classesAndGroups(*tool), without);
  EXPECT_EQ(tool->GetRealToolID(), 18);
  EXPECT_EQ(tool->GetDuration(true, false, false, false), 5);
}

TEST_F(Tool, PassPositionsWithAndWithoutRepairAfterEachTest) {
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    auto tool = MakeTool();
    OnlyFakes(*tool);
    for (int i = 0; i < 12; ++i) AddFakeTest(*tool, "T" + std::to_string(i), {});
    // Starts at -1 so that a begin event that never fires fails the check. The maximum is read
    // inside the event because it has to be settled before the first test runs.
    int32_t max = -1;
    tool->OnTestingBegin = [&] { max = tool->PosOverallMax; };
    tool->StartQuickOptimization(repair);
    // Each pending test is worth 100 steps, and another 100 when repairs follow it: 12 tests give
    // 1200 or 2400. The position reaches the maximum even though these tests find nothing, so the
    // unused repair share is counted too.
    EXPECT_EQ(max, repair ? 2400 : 1200) << "12 pending tests";
    EXPECT_EQ(tool->PosOverallCur, max);
  }

  // Three repairable findings of one test: 100 for the test, 33 per finding tried, 1 more.
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& three = AddFakeTest(*tool, "Three", {4, 5, 6});
  AddFakeTest(*tool, "None", {});
  std::vector<int32_t> positions;
  tool->OnAutoProblemRepairEnd = [&](void*, TtalvoSecurityProblemItem*) {
    positions.push_back(tool->PosOverallCur);
  };
  // Leaves out the test with the findings, so the last number recorded is where the pass stands
  // when it turns to "None".
  tool->OnTestScroll = [&](void*, TtalvoSecurityHoleTest* test) {
    if (test != &three) positions.push_back(tool->PosOverallCur);
  };
  int begun = 0, ended = 0;
  tool->OnAutoRepairBegin = [&] { ++begun; };
  tool->OnAutoRepairEnd = [&] { ++ended; };
  tool->StartQuickOptimization(true);
  // Trace: the test itself brings the position to 100, and 100 / 3 gives 33 whole steps per
  // finding, hence 133, 166 and 199. The step lost to rounding is added before the next test,
  // which starts at 200.
  EXPECT_EQ(positions, (std::vector<int32_t>{133, 166, 199, 200}));
  EXPECT_EQ(tool->PosOverallMax, 400);
  EXPECT_EQ(three.Repairs, 3);
  EXPECT_EQ(tool->GetRepairedItemCount(), 3);
  EXPECT_EQ(begun, 1) << "the test without findings repairs nothing";
  EXPECT_EQ(ended, 1);
}

TEST_F(Tool, ATestThatRaisesEndsCanceledAndThePassGoesOn) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& broken = AddFakeTest(*tool, "Broken", {3});
  // The fake both reports its finding and raises. The pass must keep that finding, mark the test
  // as canceled and still run the one after it.
  broken.Raise = true;
  AddFakeTest(*tool, "Fine", {5});
  const TDateTime before = Now();
  tool->StartQuickOptimization(false);
  EXPECT_EQ(broken.Status(), TTestStatus::tsCanceled);
  ASSERT_EQ(tool->ProblemItems().Count(), 2) << "what both found";
  EXPECT_EQ(tool->ProblemItems().GetItem(1)->ProblemName, "Fine problem");
  // A date counts in days, so 1.0 / 86400 is one second, left as slack in case the stored date is
  // less exact than Now().
  EXPECT_GE(TtalvoSecurityOptimizerTool::GetLastScanDate(), before - 1.0 / 86400);
  std::error_code ec;
  // The exception doesn't reach the caller, so the log is where its text can be found. It has to
  // name the test as well as the reason.
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Security optimizer: the test \"Broken\" failed: the registry answered "
                      "nonsense"),
            std::string::npos);
}

TEST_F(Tool, ACancelledPassAbortsAfterItsEnd) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  AddFakeTest(*tool, "First", {3});
  FakeTest& second = AddFakeTest(*tool, "Second", {4});
  bool ended = false;
  // Cancelling from inside a progress event mimics a user pressing stop in the middle of a pass.
  // The request is noted and acted on between steps, so what the first test found is kept.
  tool->OnTestingProgress = [&](int32_t, int32_t, const std::string&) { tool->StopTests(); };
  tool->OnTestingEnd = [&] { ended = true; };
  // EAbort leaves the method only after OnTestingEnd has fired. A caller can rely on the end event
  // for its tidying up, but has to expect the exception as well.
  EXPECT_THROW(tool->StartQuickOptimization(false), EAbort);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(tool->IsCancelled());
  EXPECT_EQ(second.Status(), TTestStatus::tsCanceled);
  EXPECT_EQ(tool->ProblemItems().Count(), 1);
  EXPECT_EQ(TtalvoSecurityOptimizerTool::GetLastScanDate(), 0.0) << "no scan date when cancelled";
}

TEST_F(Tool, OverallThreatLevelTakesTheFirstOpenFindingOfEachTest) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& a = AddFakeTest(*tool, "A", {3, 7});
  AddFakeTest(*tool, "B", {2});
  tool->StartQuickOptimization(false);
  // The level is a sum over tests, with one finding from each: 3 + 2 = 5. A's 7 is not added
  // although it is the more serious one.
  EXPECT_EQ(tool->GetOverallThreatLevel(), 5) << "3 of A, 2 of B";

  TtalvoSecurityProblemItems& items = tool->ProblemItems();
  items.GetItem(0)->SetIgnored(true);
  EXPECT_EQ(tool->GetOverallThreatLevel(), 5) << "a session-ignored finding is still open";
  tool->ClearIgnoreList();
  struct Case {
    const char* what;
    std::function<void(TtalvoSecurityProblemItem&)> change;
  };
  // Each change closes A's first finding in a different way, and all have the same effect: the
  // next open one takes its place, so 7 + 2 = 9.
  const Case cases[] = {
      {"repaired", [](auto& p) { p.RepairStatus = TSecurityRepairStatus::rsRepaired; }},
      {"not repairable", [](auto& p) { p.RepairStatus = TSecurityRepairStatus::rsNotRepairable; }},
      {"ignored for good", [](auto& p) { p.SetIgnoredPermanently(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pass replaces the findings changed by the case before it, so index 0 is again A's open
    // finding of level 3.
    tool->StartQuickOptimization(false);
    c.change(*items.GetItem(0));
    EXPECT_EQ(tool->GetOverallThreatLevel(), 9) << "A's next one: 7";
    // Needed for the case that ignores for good: otherwise the next pass would file that finding
    // among the hidden ones and index 0 would be another.
    tool->ClearIgnoreList();
  }
  items.Clear();
  // It is tied to a real test and has a high level, so only its class can be the reason that it
  // adds nothing.
  auto* suggestion = items.AddEx<TtalvoSecurityProblemItem_Suggestion>();
  suggestion->RefTestObject = &a;
  suggestion->SetThreatLevel(10);
  EXPECT_EQ(tool->GetOverallThreatLevel(), 0) << "suggestions never count";
}

TEST_F(Tool, QuotientAndCredits) {
  auto tool = MakeTool();
  EXPECT_EQ(tool->GetActualRepairCredit(), 0.0);
  EXPECT_EQ(tool->SecurityQuotient(), 0) << "no statistics: only the days, scored 0";
  // The overall threat level in the tool's ranges of the built-in table.
  for (auto [level, score] : {std::pair{0, 100}, {1, 90}, {4, 90}, {5, 75}, {13, 50}, {20, 25}}) {
    tool->DBStatistics().SetAvailable(true);
    tool->DBStatistics().SetOverallThreatLevel(level);
    EXPECT_EQ(tool->SecurityQuotient(), score) << level;
  }
  EXPECT_EQ(tool->HealthQuotient(), 0);

  tool->SetAutoRepairCredit(Now() + 1);
  EXPECT_EQ(tool->SecurityQuotient(), 0) << "a credit in the future";
  // Kept in a variable because the comparisons below are exact, and a second call of Now() would
  // give a different value.
  const TDateTime manual = Now() + 2;
  tool->SetManualRepairCredit(manual);
  EXPECT_EQ(tool->GetManualRepairCredit(), manual);
  EXPECT_EQ(tool->GetAutoRepairCredit(), manual) << "writing the manual credit writes both";
  // Now only the automatic credit is in the past. The manual one, still two days ahead, is what
  // counts as the actual credit.
  tool->SetAutoRepairCredit(Now() - 3);
  EXPECT_EQ(tool->GetActualRepairCredit(), manual);
  EXPECT_EQ(tool->AutoRepairCreditDefaultDelta(), 168);

  // The statistics record: its count and its two values in the XML.
  tool->UpdateStatisticsData();
  auto& stats = tool->DBStatistics();
  EXPECT_EQ(stats.GetCount(), 0);
  stats.SetRepairableProblemCount(2);
  stats.SetOverallThreatLevel(13);
  const std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<RepairableProblemCount>2</RepairableProblemCount>"), std::string::npos);
  EXPECT_NE(xml.find("<OverallThreatLevel>13</OverallThreatLevel>"), std::string::npos);
  // The name is given in lower case although the XML element is not, so the lookup has to ignore
  // case.
  EXPECT_EQ(VarToInt(stats.GetPropertyByName("overallthreatlevel")), 13);
  EXPECT_EQ(stats.GetCount(), 2);
}

TEST_F(Tool, OptionDefaultsAndTheirKeys) {
  {
    auto tool = MakeTool(TLogUsageType::tlutManual);
    EXPECT_TRUE(tool->AutomaticOptions().AutoRepair) << "the automatic set repairs";
    EXPECT_FALSE(tool->ManualOptions().AutoRepair);
    EXPECT_TRUE(tool->AutomaticOptions().SaveUndo);
    EXPECT_TRUE(tool->ManualOptions().SaveUndo);
    EXPECT_EQ(&tool->CurrentOptions(), &tool->ManualOptions()) << "tomNone: the manual set";
    // The operation mode decides which set CurrentOptions refers to, so the two changes below land
    // in the automatic set and its test settings.
    tool->SetOperationMode(TOperationMode::tomDeep);
    EXPECT_EQ(&tool->CurrentOptions(), &tool->AutomaticOptions());
    tool->CurrentOptions().SaveUndo = false;
    tool->TestItems().GetItem(1)->SetChecked(false);
  }  // a manual tool saves its options when it goes
  // "AutoRepair" is 1 under the same key, which is the automatic set's default and not the manual
  // one's. So "\\Options" holds the automatic set.
  EXPECT_EQ(UserFlag("\\Options", "SaveUndo"), 0u);
  EXPECT_EQ(UserFlag("\\Options", "AutoRepair"), 1u);
  EXPECT_EQ(UserFlag("\\Options\\RemoteRegistry", ""), 0u);
  EXPECT_EQ(UserFlag("\\Options\\AutoUpdates", ""), 1u);

  // A second tool starts from nothing but the registry, so the false read here proves the saved
  // value and not leftover state.
  auto tool = MakeTool();
  EXPECT_FALSE(tool->AutomaticOptions().SaveUndo) << "read back";
  tool->SetOperationMode(TOperationMode::tomDeep);
  // Changing the mode also reloads each test's Include flag from the set that goes with it. Test 1
  // is therefore off in the deep mode and on again in the custom one.
  EXPECT_FALSE(tool->TestItems().Test(1)->Include) << "the set's test settings";
  tool->SetOperationMode(TOperationMode::tomCustom);
  EXPECT_TRUE(tool->TestItems().Test(1)->Include) << "the manual set has its own";
  // A deep pass of the checkup takes the default tests and saves nothing.
  tool->StartComprehensiveOptimization(false);
  // Test 1 was switched off in the stored automatic set, yet it is included here. AllowSaveOptions
  // must be false afterwards, or these defaults would be written over the user's choice.
  EXPECT_TRUE(tool->TestItems().Test(1)->Include);
  EXPECT_FALSE(tool->AllowSaveOptions);
}

TEST_F(Tool, StoredRowsFindTheirTestByClassName) {
  struct Case {
    uint32_t major;
    const char* itemClass;
    const char* testClass;
    const char* madeClass;
    const char* testFound;  // nullptr: no test
  };
  // A finding's class and its test are looked up separately. A known class is still made when its
  // test isn't registered, just with no test attached, and letter case is ignored. An empty test
  // class is different: the row becomes the plain base class even though its item class is known.
  const Case cases[] = {
      {6, "TtalvoSecurityProblemItem_WindowsServiceRunning",
       "TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry",
       "TtalvoSecurityProblemItem_WindowsServiceRunning",
       "TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry"},
      {5, "ttalvosecurityproblemitem_windowsservicerunning",
       "TTALVOSECURITYHOLETEST_WINDOWSSERVICERUNNING_MESSENGER",
       "TtalvoSecurityProblemItem_WindowsServiceRunning",
       "TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger"},
      // Messenger is not registered on Windows 7: no test, whatever its position would be.
      {6, "TtalvoSecurityProblemItem_WindowsServiceRunning",
       "TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger",
       "TtalvoSecurityProblemItem_WindowsServiceRunning", nullptr},
      {6, "TtalvoSecurityProblemItem_NoAntivirus", "TtalvoSecurityHoleTest_Antivirus",
       "TtalvoSecurityProblemItem_NoAntivirus", nullptr},
      // On Windows 7 the null-session test is the eleventh registered (Messenger is absent).
      {6, "TtalvoSecurityProblemItem_NullSession", "TtalvoSecurityHoleTest_NullSession",
       "TtalvoSecurityProblemItem_NullSession", "TtalvoSecurityHoleTest_NullSession"},
      {6, "TtalvoSecurityProblemItem_IESecurityZone",
       "TtalvoSecurityHoleTest_IESecurityZone_Internet", "TtalvoSecurityProblemItem_IESecurityZone",
       "TtalvoSecurityHoleTest_IESecurityZone_Internet"},
      {6, "TtalvoSecurityProblemItem_TrustedPublisherReg",
       "TtalvoSecurityHoleTest_IETrustedPublishers",
       "TtalvoSecurityProblemItem_TrustedPublisherReg",
       "TtalvoSecurityHoleTest_IETrustedPublishers"},
      {6, "TtalvoSecurityProblemItem_RegEnablePMTUDiscovery", "TtalvoSecurityHoleTest_DOSAttack",
       "TtalvoSecurityProblemItem_RegEnablePMTUDiscovery", "TtalvoSecurityHoleTest_DOSAttack"},
      {6, "TtalvoSecurityProblemItem_WindowsServiceNotRunning", "", "TtalvoSecurityProblemItem",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.itemClass) + " / " + c.testClass);
    // The minor version is fixed at 1, so major 5 gives XP, which registers Messenger, and 6 gives
    // Windows 7, which does not.
    SetVersion(c.major, 1);
    auto tool = MakeTool();
    // Takes index 0, so the stored row has to be appended at index 1 and the current record number
    // has to follow it there. With an empty list a number stuck at 0 would go unnoticed.
    tool->ProblemItems().AddEx<FakeProblem>();
    StoredRow row(c.itemClass, c.testClass);
    bool added = false;
    tool->DBOnItemAddToCollection(&tool->ProblemItems(), &row, added);
    EXPECT_TRUE(added);
    ASSERT_EQ(tool->ProblemItems().Count(), 2);
    TtalvoSecurityProblemItem* item = tool->ProblemItems().GetItem(1);
    EXPECT_EQ(item->ClassName(), c.madeClass);
    EXPECT_EQ(tool->ProblemItems().GetCurrentRecordNo(), 1);
    if (c.testFound == nullptr) {
      EXPECT_EQ(item->RefTestObject, nullptr);
    } else {
      ASSERT_NE(item->RefTestObject, nullptr);
      EXPECT_EQ(item->RefTestObject->ClassName(), c.testFound);
    }
  }
}

TEST_F(Tool, RepairsTheCheckedFindingsAndSumsThemUp) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& a = AddFakeTest(*tool, "A", {3, 4});
  FakeTest& b = AddFakeTest(*tool, "B", {5}, TSecurityTestGroup::stg_InternetExplorer);
  tool->StartQuickOptimization(false);
  EXPECT_EQ(tool->CountRepairableProblems(TSelectionMode::rmChecked), 3)
      << "what a pass finds starts checked";
  EXPECT_TRUE(tool->CanRepairChecked());

  // B's repair now fails while A's two succeed, so one run covers both halves of the summary text.
  b.RepairSucceeds = false;
  std::vector<std::string> groups;
  tool->OnAutoRepairBegin = [&] {
    // The maximum is noted at the beginning and the position at the end. With three checked
    // findings both are 300, so a failed repair moves the position as far as a successful one.
    groups.push_back("begin " + std::to_string(tool->PosOverallMax));
  };
  tool->OnAutoRepairEnd = [&] { groups.push_back("end " + std::to_string(tool->PosOverallCur)); };
  tool->RepairAdvanced(TSelectionMode::rmChecked);
  EXPECT_EQ(groups, (std::vector<std::string>{"begin 300", "end 300"}));
  EXPECT_EQ(a.Repairs, 2);
  EXPECT_EQ(tool->RepairedCount, 2);
  EXPECT_EQ(tool->RepairAttemptCount, 3);
  EXPECT_EQ(tool->RepairResultsDescription,
            "Repaired 2 security vulnerabilities. Failed to repair 1 security vulnerability.");
  EXPECT_EQ(tool->CountRepairableProblems(TSelectionMode::rmChecked), 1)
      << "the failed one stays checked";

  // The texts of a repair: none to repair, cancelled, one repaired, failures only.
  tool->ProblemItems().GetItem(2)->SetChecked(false);
  tool->RepairAdvanced(TSelectionMode::rmChecked);
  EXPECT_EQ(tool->RepairableCount, 0);
  EXPECT_EQ(tool->PosOverallMax, 0);
  EXPECT_EQ(groups.size(), 4u) << "begin and end still fire";
  tool->ProblemItems().Clear();
  tool->RepairAdvanced(TSelectionMode::rmAll);
  EXPECT_EQ(tool->RepairResultsDescription, "No repairable security vulnerabilities found.");
  // The list is empty here too, so without the stop the text would be the one checked just above:
  // being cancelled takes precedence.
  tool->OnAutoRepairBegin = [&] { tool->StopTests(); };
  tool->RepairAdvanced(TSelectionMode::rmAll);
  EXPECT_EQ(tool->RepairResultsDescription, "Canceled.");
  // Has to be removed, or it would cancel each of the repairs that follow.
  tool->OnAutoRepairBegin = nullptr;
  tool->StartQuickOptimization(false);
  b.RepairSucceeds = true;
  // RepairAdvanced is overloaded on what to repair: a selection mode, a single finding, a test or
  // a group. The new pass has brought back all three findings, with B's again at index 2.
  tool->RepairAdvanced(tool->ProblemItems().GetItem(2));
  EXPECT_EQ(tool->RepairResultsDescription, "Repaired 1 security vulnerability.");
  a.RepairSucceeds = false;
  tool->RepairAdvanced(&a);
  // This call only tried A's two findings, yet B's repair from the call before is still counted.
  // The text sums up more than the latest call.
  EXPECT_EQ(tool->RepairResultsDescription,
            "Repaired 1 security vulnerability. Failed to repair 2 security vulnerabilities.");
}

TEST_F(Tool, RepairsFromAListUseTheWindowWhenThereIsOne) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& a = AddFakeTest(*tool, "A", {3, 4});
  tool->StartQuickOptimization(false);
  TtalvoSecurityProblemItem* first = tool->ProblemItems().GetItem(0);

  // Without a window the same repair runs directly.
  tool->RepairProblem(first);
  EXPECT_EQ(first->RepairStatus, TSecurityRepairStatus::rsRepaired);
  std::vector<TSecOptRepairType> shown;
  // The hook belongs to the class and not to this tool, so it would reach every tool made later.
  // It also captures a local variable by reference, which is why it must be reset before the test
  // returns.
  TtalvoSecurityOptimizerTool::SetRepairWindowHook(
      [&](TtalvoSecurityOptimizerTool& t, const TSecOptRepairRequest& request) {
        shown.push_back(request.RepairType);
        // Stands in for the window, which has to run the request itself; the tool doesn't repair a
        // second time once the hook has been called.
        t.RunRepairRequest(request);
      });
  // The finding is already repaired, so no window may open for it, nor for a null one.
  tool->RepairProblem(first);
  tool->RepairProblem(nullptr);
  EXPECT_TRUE(shown.empty()) << "nothing to do for a repaired finding";
  EXPECT_EQ(a.Repairs, 1);
  tool->ProblemItems().GetItem(1)->SetSelected(true);
  tool->RepairSelected();
  // A group or a test opens the window even when all its findings are repaired, unlike a single
  // finding. A null test opens none, which leaves three entries.
  tool->RepairGroup(static_cast<int32_t>(TSecurityTestGroup::stg_NetworkSettings));
  tool->RepairTest(&a);
  tool->RepairTest(nullptr);
  TtalvoSecurityOptimizerTool::SetRepairWindowHook(nullptr);
  EXPECT_EQ(shown,
            (std::vector<TSecOptRepairType>{TSecOptRepairType::rtMixed, TSecOptRepairType::rtGroup,
                                            TSecOptRepairType::rtTest}));
  EXPECT_EQ(a.Repairs, 2) << "the selected one; the group and the test had nothing left";
  EXPECT_FALSE(tool->OnRepairBegin) << "the window's events are cleared afterwards";
}

TEST_F(Tool, AGroupRepairTriesAnIgnoredFindingButLeavesIt) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& a = AddFakeTest(*tool, "A", {3, 4});
  tool->StartQuickOptimization(false);
  tool->ProblemItems().GetItem(0)->SetIgnored(true);
  const int32_t group = static_cast<int32_t>(TSecurityTestGroup::stg_NetworkSettings);
  EXPECT_EQ(tool->CountRepairableProblemsOfGroup(group, TSelectionMode::rmAll), 1);
  // The variable is an int32_t, so this picks the overload for a group. The ignored finding is
  // passed over when counting but not when walking the group: one is repairable, two are tried,
  // and the fake's repair runs once.
  tool->RepairAdvanced(group);
  EXPECT_EQ(tool->RepairableCount, 1);
  EXPECT_EQ(tool->RepairGroupAttemptCount, 2) << "the ignored one counts as tried";
  EXPECT_EQ(a.Repairs, 1);
  EXPECT_EQ(tool->ProblemItems().GetItem(0)->RepairStatus, TSecurityRepairStatus::rsNone);
  EXPECT_EQ(tool->RepairGroupName, "Network Settings");

  // Test mode only marks; RepairAuto walks the tests.
  tool->ClearIgnoreList();
  // Both findings are open again after the lists are cleared and the pass repeated, so the 2
  // counted at the end owes nothing to the earlier repair.
  tool->StartQuickOptimization(false);
  tool->IsInTestMode = true;
  tool->RepairAuto();
  // Still 1: in test mode the findings are marked as repaired without the repair being called.
  EXPECT_EQ(a.Repairs, 1);
  EXPECT_EQ(tool->GetRepairedItemCount(), 2);
}

TEST_F(Tool, IgnoreListsKeepFindingsOutOfLaterPasses) {
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\RemoteRegistry]
"Start"=dword:00000002
"Type"=dword:00000020
)");
  auto tool = MakeTool();
  // OnlyFakes is left out on purpose, as this test needs findings from registered tests that a
  // later pass can recognise.
  tool->StartQuickOptimization(false);
  ASSERT_EQ(tool->ProblemItems().Count(), 2) << "updates not configured, Remote Registry on";
  std::string perm, session;
  tool->GetIgnoreListCountStr(perm, session);
  EXPECT_EQ(perm, "Your Permanent Ignore List is empty");
  EXPECT_TRUE(tool->GetIgnoreListIsEmpty());

  TtalvoSecurityProblemItem* remote = tool->ProblemItems().GetItem(1);
  remote->SetSelected(true);
  EXPECT_TRUE(tool->CanPermIgnoreSelected());
  tool->IgnoreSelectedPermanently();
  EXPECT_TRUE(remote->IgnoredPermanently());
  EXPECT_EQ(tool->RunningWhitelistedCount, 1);
  EXPECT_FALSE(tool->CanPermIgnoreSelected());
  tool->GetIgnoreListCountStr(perm, session);
  EXPECT_EQ(perm, "Your Permanent Ignore List contains 1 item");
  // One finding shows up in both lists, because ignoring it for good also sets the session's flag.
  // That is why the two counts add up to 2.
  EXPECT_EQ(session, "Your Session Ignore List contains 1 item");
  int32_t permCount = 0, sessionCount = 0;
  tool->GetIgnoreListCount(permCount, sessionCount);
  EXPECT_EQ(permCount + sessionCount, 2);
  EXPECT_FALSE(tool->GetIgnoreListIsEmpty());

  // The next pass files it among the hidden ignored findings.
  tool->StartQuickOptimization(false);
  // The finding moves out of ProblemItems altogether, so what remains, the updates finding, is now
  // at index 0.
  ASSERT_EQ(tool->ProblemItems().Count(), 1);
  EXPECT_EQ(tool->GetHiddenIgnoredItemCount(), 1);
  EXPECT_EQ(tool->GetIgnoredItemCount(), 1);
  EXPECT_EQ(tool->ProblemEntries().size(), 1u);

  // Ignored for the session: gone for this tool's life only.
  tool->ProblemItems().GetItem(0)->SetSelected(true);
  tool->IgnoreSelected();
  tool->StartQuickOptimization(false);
  EXPECT_EQ(tool->ProblemItems().Count(), 0);
  // The old tool is destroyed first. A plain assignment would build the new tool while the old one
  // still existed, and the session's flags might not be seen to end with it.
  tool.reset();
  tool = MakeTool();
  tool->StartQuickOptimization(false);
  ASSERT_EQ(tool->ProblemItems().Count(), 1) << "a new tool drops the session's flags";
  // Remote Registry stays away even from the new tool, since its permanent entry is stored outside
  // any tool. Only the updates finding, ignored for the session, returns.
  EXPECT_EQ(tool->ProblemItems().GetItem(0)->ClassName(),
            "TtalvoSecurityProblemItem_WindowsServiceNotRunning");

  tool->ClearIgnoreList();
  tool->GetIgnoreListCountStr(perm, session);
  EXPECT_EQ(perm, "Your Permanent Ignore List is empty");
  EXPECT_EQ(session, "Your Session Ignore List is empty");
  // Clearing empties the hidden list at once, but the findings only come back with the next pass,
  // which again reports both.
  EXPECT_EQ(tool->GetHiddenIgnoredItemCount(), 0);
  tool->StartQuickOptimization(false);
  EXPECT_EQ(tool->ProblemItems().Count(), 2);

  EXPECT_FALSE(tool->IgnoringAV());
  tool->IgnoreFW(true);
  EXPECT_TRUE(tool->IgnoringFW());
  EXPECT_EQ(UserFlag("\\Ignore\\NoFirewall", ""), 1u);
}

TEST_F(Tool, DetailTextsSumUpEachTest) {
  auto tool = MakeTool();
  OnlyFakes(*tool);
  FakeTest& passed = AddFakeTest(*tool, "Passed", {});
  FakeTest& failed = AddFakeTest(*tool, "Failed", {4, 5});
  FakeTest& fixed = AddFakeTest(*tool, "Fixed", {6});
  passed.HelpContextID = 7;
  tool->StartQuickOptimization(false);
  tool->RepairAdvanced(&fixed);
  // Index 1 is the second finding of "Failed", so that test ends with two found, none repaired and
  // one ignored.
  tool->ProblemItems().GetItem(1)->SetIgnored(true);
  ASSERT_EQ(tool->ProblemItems().GetItem(1)->RefTestObject, &failed);

  // The old entry shows that the list is replaced and not appended to.
  std::vector<std::string> lines = {"old"};
  tool->GetRepairDetails(&lines, true);
  auto NotTested = [](const std::string& name, int help) {
    return "<IMG src=\"idx:1\" align=\"middle\">&nbsp;" + name + "&nbsp;&nbsp;<A href=\"" +
           std::to_string(help) + "\">More Info</A><IND x=\"300\"><B>Not Tested</B>";
  };
  // The order is that of registration, with the fakes last. A test with open findings gets all its
  // counts, even "0 problems repaired", while one whose findings are all repaired gets just that
  // number.
  const std::vector<std::string> expected = {
      "<B>Test Name</B><IND x=\"300\"><B>Status</B><HR>",
      "<IMG src=\"idx:1\" align=\"middle\">&nbsp;Windows Automatic Updates&nbsp;&nbsp;<A "
      "href=\"258\">More Info</A><IND x=\"300\"><B>Not Tested</B>",
      "<IMG src=\"idx:1\" align=\"middle\">&nbsp;Windows Remote Registry Service&nbsp;&nbsp;<A "
      "href=\"260\">More Info</A><IND x=\"300\"><B>Not Tested</B>",
      // The zone tests have no line.
      NotTested("Trusted Sites", 250),
      NotTested("Trusted Publishers", 256),
      NotTested("Default Home Page", 246),
      NotTested("Default Search Page", 246),
      NotTested("Null Sessions", 254),
      NotTested("Denial of Service Attack", 247),
      NotTested("Hosts File Redirections", 249),
      NotTested("Dangerous File Types", 243),
      "<P><IMG src=\"idx:0\" align=\"middle\">&nbsp;Passed&nbsp;&nbsp;<A href=\"7\">More "
      "Info</A><IND x=\"300\"><FONT color=\"clBlue\"><B>Passed</B></FONT></P>",
      "<P><IMG src=\"idx:2\" align=\"middle\">&nbsp;Failed&nbsp;&nbsp;<A href=\"-1\">More "
      "Info</A><IND x=\"300\"><FONT color=\"clRed\"><B>Failed</B></FONT></P>",
      "<P><IND x=\"300\"><FONT size=\"7\">2 problems found</FONT></P>",
      "<P><IND x=\"300\"><FONT size=\"7\">0 problems repaired</FONT></P>",
      "<P><IND x=\"300\"><FONT size=\"7\">1 problem ignored</FONT></P>",
      "<P><IMG src=\"idx:0\" align=\"middle\">&nbsp;Fixed&nbsp;&nbsp;<A href=\"-1\">More "
      "Info</A><IND x=\"300\"><FONT color=\"clGreen\"><B>Repaired</B></FONT></P>",
      "<P><IND x=\"300\"><FONT size=\"7\">1 problem repaired</FONT></P>",
  };
  EXPECT_EQ(lines, expected);

  tool->GetConfirmationDetails(&lines, true);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_NE(lines[15].find("<B>Failed</B>"), std::string::npos)
      << "a confirmation never says repaired";
  EXPECT_EQ(lines[16], "<P><IND x=\"300\"><FONT size=\"7\">1 problem found</FONT></P>");
  // A null list has to be accepted; the check is simply that the call returns.
  tool->GetConfirmationDetails(nullptr, true);
}

}  // namespace
}  // namespace nimbrel
