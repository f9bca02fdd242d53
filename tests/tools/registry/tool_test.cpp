// The registry cleaner tool: scans of whole machines, the tests each mode runs, progress and
// cancelling, the report rows, repairs with their summaries and exclusions, the replacement
// search, and the bookkeeping (statistics, credits, quotient, durations, summary markup).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <set>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_notify.h"
#include "registry_test_support.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {
namespace {

using test::ProblemTexts;

// The sink defaults to an empty pointer, so most tests watch the tool through its callbacks alone.
// Each caller declares its machine before the tool, and locals are destroyed in reverse order, so
// the tool is gone before the registry it works on.
std::unique_ptr<TtalvoRegistryCleanerTool> MakeTool(std::shared_ptr<IToolProgress> progress = {}) {
  return std::make_unique<TtalvoRegistryCleanerTool>(kRegistryCleanerToolKey,
                                                     TLogUsageType::tlutNone, true, progress);
}

// One problem for several tests: an empty software key, a font and a file association.
const char* const kProblems = R"reg([HKEY_CURRENT_USER\SOFTWARE\OldVendor]
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts]
"Gone (TrueType)"="gone.ttf"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.gone]
@="Gone.Document"
)reg";

// This is a running count that is not reset between repairs, so a test has to read it before the
// repair and compare the difference.
size_t ShellNotifications() {
  return platform::shell::changeNotifyCount(platform::shell::shcne::AssocChanged);
}

TEST(RegistryCleanerTool, TheBareTemplateMachineHasNoRegistryProblem) {
  test::RegistryMachine machine;
  auto tool = MakeTool();
  tool->StartCompleteOptimization(false);
  // No marks are stored on this machine, so the complete mode checks all 11 tests. Without this
  // line a run that checked nothing could also end with an empty problem list.
  EXPECT_EQ(tool->Tests().CheckedCount(), 11);
  EXPECT_EQ(ProblemTexts(), std::vector<std::string>{});
  for (int32_t i = 0; i < tool->ReportStatus().Count(); ++i) {
    EXPECT_EQ(tool->ReportStatus().Items(i)->State, "Passed") << i;
    EXPECT_EQ(tool->ReportStatus().Items(i)->Color, kClBlue);
  }
}

TEST(RegistryCleanerTool, TheQuickModeRunsTheQuickTestsWhateverIsStored) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  // The stored marks are the reverse of what the quick mode wants: the font test, a quick one, is
  // unchecked and the unused keys test, not a quick one, is checked. A quick run that read them
  // would fail both counts below.
  machine.Reg(
      R"reg([HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options\Test\Invalid Fonts]
"Checked"=dword:00000000
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Automatic Options\Test\Unused Software Keys]
"Checked"=dword:00000001
)reg");
  auto tool = MakeTool();
  tool->StartQuickOptimization(false);
  TtalvoRegistryCleanerTests& tests = tool->Tests();
  for (int32_t i = 0; i < tests.Count(); ++i)
    EXPECT_EQ(tests.Items(i)->GetChecked(), tests.Items(i)->TestObject()->IsQuickTest()) << i;
  // Problem counts, tests and report rows share one index: 4 is fonts, 8 the unused software keys
  // and 9 the file associations. The numbers recur throughout these tests, so a changed test order
  // breaks them.
  EXPECT_EQ(tool->GetProblemsCount(4), 1) << "fonts";
  EXPECT_EQ(tool->GetProblemsCount(8), 0) << "the unused keys are no quick test";
  EXPECT_EQ(tests.TestByIndex(8)->Status(), TTestStatus::tsNotTested);
  EXPECT_EQ(tool->ReportStatus().Items(8)->State, "Not tested");

  // The complete mode takes the stored marks.
  tool->StartCompleteOptimization(false);
  // The same tool and registry now give the opposite result, because the font test is skipped and
  // the key test runs. The count of 0 also shows that the font found by the quick run was dropped.
  EXPECT_EQ(tool->GetProblemsCount(4), 0) << "fonts unchecked";
  EXPECT_EQ(tool->GetProblemsCount(8), 1);
  // Each started scan opens a new session, so the quick run was 1 and the complete run is 2.
  EXPECT_EQ(tool->TestSessionID(), 2);

  // LoadResults in the quick mode leaves exactly the quick tests checked too.
  tool->LoadResults(TOperationMode::tomQuick, nullptr);
  for (int32_t i = 0; i < tests.Count(); ++i)
    EXPECT_EQ(tests.Items(i)->GetChecked(), tests.Items(i)->TestObject()->IsQuickTest()) << i;
}

TEST(RegistryCleanerTool, ProgressRunsFromZeroToHundredAndStatesFollowTheTests) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  auto tool = MakeTool();
  std::vector<std::string> events;
  tool->OnWorkBegin = [&](void* sender) {
    EXPECT_EQ(sender, tool.get());
    events.push_back("begin");
  };
  tool->OnWorkDone = [&](void*) { events.push_back("done"); };
  std::vector<int32_t> positions;
  std::string lastMessage;
  // Progress arrives on two scales, one up to 100 and one up to 11, the number of tests. Just the
  // first is collected, since mixing the two would spoil the order check below. The message is
  // kept from either scale, so lastMessage is the text of the very last call.
  tool->OnWorkProgress = [&](void*, int32_t position, int32_t max, const std::string& msg) {
    EXPECT_EQ(max == 100 || max == 11, true) << max;
    if (max == 100) positions.push_back(position);
    lastMessage = msg;
  };
  std::vector<int32_t> newTests;
  tool->OnNewTest = [&](void*, int32_t index) { newTests.push_back(index); };
  tool->StartCompleteOptimization(false);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "done"}));
  // The callback comes once for each checked test, in index order, whether or not the test finds
  // something.
  EXPECT_EQ(newTests, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(positions.back(), 100);
  // is_sorted accepts equal neighbours, so a position may be reported twice but may not go back.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_EQ(lastMessage, "Done");

  TtalvoRegistryReportItem* fonts = tool->ReportStatus().Items(4);
  EXPECT_EQ(fonts->State, "Failed");
  EXPECT_EQ(fonts->Color, kClRed);
  EXPECT_EQ(fonts->TestStateImageIndex, 4);
  EXPECT_EQ(fonts->InfoText, "Found 1 problem.");
  // One problem each from the empty key, the font and the association in kProblems.
  EXPECT_EQ(tool->ReportStatus().TotalProblemsCount(), 3);

  // Nothing checked: begin and done, 0 and then 100.
  for (int32_t i = 0; i < tool->Tests().Count(); ++i) tool->Tests().Items(i)->SetChecked(false);
  events.clear();
  positions.clear();
  // StartScan works with the marks as they stand. The complete mode would load the stored ones and
  // undo the loop above.
  tool->StartScan(false);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "done"}));
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 100}));
  // The three problems are still in the registry, so the empty list shows that a scan discards the
  // previous results even when no test runs.
  EXPECT_EQ(InvalidRegistryItems().Count(), 0);
}

// A progress sink that cancels once a position is reached.
class CancellingProgress : public IToolProgress {
 public:
  void ToolBegin(IToolInterface* item) override { begun = item != nullptr; }
  void ToolProgress(IToolInterface*, int32_t position, int32_t, const std::string&,
                    bool& cancel) override {
    // The answer is written on each call, so it also clears a flag that was set before. With
    // cancelAt at 30, position 29 lets the scan go on and 30 stops it.
    cancel = position >= cancelAt;
  }
  void ToolEnd(IToolInterface*) override { ended = true; }
  // The default lies above both progress scales, 100 and 11, so a sink left as it is does not
  // cancel.
  int32_t cancelAt = 1000;
  bool begun = false, ended = false;
};

TEST(RegistryCleanerTool, ACancelAnswerStopsTheRunningTestAndStartsNoOther) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  // The test keeps its own reference to the sink so that it can set the limit first and read the
  // flags after the run.
  auto progress = std::make_shared<CancellingProgress>();
  progress->cancelAt = 30;
  auto tool = MakeTool(progress);
  std::string lastMessage;
  tool->OnWorkProgress = [&](void*, int32_t, int32_t, const std::string& msg) {
    lastMessage = msg;
  };
  std::vector<int32_t> started;
  tool->OnNewTest = [&](void*, int32_t index) { started.push_back(index); };
  tool->StartCompleteOptimization(false);
  EXPECT_TRUE(progress->begun);
  EXPECT_TRUE(progress->ended);
  EXPECT_TRUE(tool->IsCancelled());
  EXPECT_EQ(lastMessage, "Canceled");
  // This tool has not finished a scan before, so the old end time is still zero.
  EXPECT_EQ(tool->ScanStoped, 0.0) << "a cancelled scan keeps its old end time";
  // This has to be a fatal check, because calling back() on an empty vector is undefined.
  ASSERT_FALSE(started.empty());
  const int32_t stopped = started.back();
  // The last test has index 10, so a smaller number proves that at least one test was left to
  // skip.
  EXPECT_LT(stopped, 10) << "no test starts after the cancel";
  // The interrupted test and those that did not start end in the same state. If the cancel came
  // during test 3, for example, rows 3 to 10 must all read Canceled.
  for (int32_t i = stopped; i < 11; ++i) {
    EXPECT_EQ(tool->Tests().TestByIndex(i)->Status(), TTestStatus::tsCanceled) << i;
    EXPECT_EQ(tool->ReportStatus().Items(i)->State, "Canceled") << i;
  }
  // A repair of nothing then says the flag is set.
  tool->Repair(TSelectionMode::rmGroup, -1, 3);
  // The same kind of call on a tool that was not cancelled answers "No registry problems found."
  // in the exclusions test below. The flag left by the scan therefore takes precedence over the
  // empty result.
  EXPECT_EQ(tool->RepairResultsDescription(), "Canceled");
}

TEST(RegistryCleanerTool, RepairsTheCheckedProblemsAndTellsTheShellOnce) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  // A second association makes the single notification meaningful: with one alone, a notification
  // per repair and a notification per run would look the same.
  machine.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.gone2]
@="Gone.Document"
)reg");
  auto tool = MakeTool();
  tool->StartCompleteOptimization(false);
  ASSERT_EQ(InvalidRegistryItems().Count(), 4);
  // The font stays unchecked.
  for (int32_t i = 0; i < InvalidRegistryItems().Count(); ++i) {
    TtalvoInvalidRegistryItem* item = InvalidRegistryItems().Items(i);
    // Test 4 is fonts, so three of the four problems stay checked: one key and two associations.
    if (item->TestIndex() == 4) item->SetChecked(false);
  }
  int begun = 0, done = 0;
  std::vector<int32_t> steps;
  tool->OnRepairBegin = [&](void*) { ++begun; };
  tool->OnRepairProgress = [&](void*, int32_t position, int32_t max, TtalvoInvalidRegistryItem*,
                               bool&) {
    // The maximum is the number of checked problems, 3, and not the 4 in the list. Positions start
    // at 1 and reach the maximum with the last repair.
    EXPECT_EQ(max, 3);
    steps.push_back(position);
  };
  tool->OnRepairDone = [&](void*, int32_t repaired, int32_t failed) {
    ++done;
    EXPECT_EQ(repaired, 3);
    EXPECT_EQ(failed, 0);
  };
  const size_t before = ShellNotifications();
  tool->RepairChecked();
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(steps, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ShellNotifications(), before + 1) << "two associations repaired, one notification";
  EXPECT_EQ(tool->RepairResultsDescription(), "Repaired 3 registry problems.");
  // A repaired problem moves from the list of invalid items to the tool's repaired items, so the
  // four found are now split into one and three.
  EXPECT_EQ(InvalidRegistryItems().Count(), 1) << "the unchecked font stays";
  EXPECT_EQ(tool->RepairedItems().Count(), 3);
  EXPECT_EQ(tool->RepairedItems().Items(0)->SessionID, 1);
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, "SOFTWARE\\OldVendor", false));
  // The association was planted under the machine's SOFTWARE\Classes and is looked up through the
  // merged classes root, which shows the deletion reached the key behind that view.
  EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, ".gone", false));
  EXPECT_EQ(tool->ReportStatus().Items(8)->State, "Repaired");
  EXPECT_EQ(tool->ReportStatus().Items(8)->InfoText, "Fixed 1 problem.");
  EXPECT_EQ(tool->ReportStatus().Items(9)->InfoText, "Fixed 2 problems.");
  // The font row keeps its scan text, since a repair rewrites the rows of the tests whose problems
  // it handled.
  EXPECT_EQ(tool->ReportStatus().Items(4)->InfoText, "Found 1 problem.");

  // A second repair without a scan counts both; a repair of fonts only tells the shell nothing.
  tool->OnRepairProgress = nullptr;
  tool->OnRepairDone = nullptr;
  tool->RepairAll();
  // The summary adds up over the session, 3 from the first repair and 1 from this one, until
  // another scan starts.
  EXPECT_EQ(tool->RepairResultsDescription(), "Repaired 4 registry problems.");
  EXPECT_EQ(ShellNotifications(), before + 1);
  EXPECT_EQ(tool->RunningRepairedCount(), 4);

  std::vector<std::string> details;
  tool->GetRepairDetails(&details, true);
  // One header line and 11 test lines make 12, so test i stands at index i + 1. Index 10 below is
  // therefore test 9, the associations, with its two repairs. The size check is fatal because the
  // lines are indexed next.
  ASSERT_EQ(details.size(), 12u);
  EXPECT_EQ(details[0], "<B>Test Name</B><IND x=\"300\"><B>Problems Repaired</B><HR>");
  EXPECT_EQ(details[1],
            "<IMG src=\"idx:0\" align=\"middle\">&nbsp;Invalid Application "
            "Folders<IND x=\"300\"><FONT color=\"clBlue\">0</FONT>");
  EXPECT_EQ(details[10],
            "<IMG src=\"idx:0\" align=\"middle\">&nbsp;Invalid File Type "
            "Associations<IND x=\"300\"><FONT color=\"clGreen\">2</FONT>");
}

// A hive's keys and values as hivexml reads them (outside the program): "path" and
// "path|name=type:value", leaving out the values whose names start with skip.
std::set<std::string> HiveDump(const std::filesystem::path& hive, const std::string& skip) {
  const std::string xml = test::commandOutput("hivexml '" + hive.string() + "'");
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << hive;
  // A set makes the comparison independent of the order in which the hive stores its keys, so a
  // repair may rearrange cells without failing the test.
  std::set<std::string> lines;
  // The type is spelled out because the lambda calls itself through the captured variable, which a
  // variable declared with auto would not allow inside its own initializer.
  std::function<void(pugi::xml_node, const std::string&)> walk = [&](pugi::xml_node node,
                                                                     const std::string& path) {
    for (pugi::xml_node child : node.children()) {
      const std::string_view name = child.name();
      if (name == "node") {
        // Each level adds a backslash and the name, so a key reads like \Microsoft\Windows,
        // without the name of the hive's root.
        const std::string sub = path + "\\" + child.attribute("name").value();
        lines.insert(sub);
        walk(child, sub);
      } else if (name == "value" &&
                 (skip.empty() ||
                  std::string_view(child.attribute("key").value()).rfind(skip, 0) != 0)) {
        // rfind with start 0 matches at the beginning of the name alone, so it is a prefix test:
        // with skip "Planted" the value Planted7 is left out. An attribute that is absent reads as
        // an empty string in pugixml and gives an empty field.
        lines.insert(path + "|" + child.attribute("key").value() + "=" +
                     child.attribute("type").value() + ":" + child.attribute("value").value());
      }
    }
  };
  // If the text did not parse, there is no root node and the walk adds nothing. The result is then
  // an empty set, which callers have to guard against.
  walk(doc.child("hive").child("node"), "");
  return lines;
}

// A repair writes only what it changes: taking 1,000 Run values of missing programs out grows
// SOFTWARE by at most 64 KiB, and everything else reads back as before.
TEST(RegistryCleanerTool, ARepairOfAThousandValuesKeepsTheHiveItsSize) {
  test::RegistryMachine machine;
  std::string planted = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n";
  // The data has four backslashes in the source because it is escaped twice, once for C++ and once
  // for the quoted .reg string. Each pair of them ends as a single backslash in the value.
  for (int i = 0; i < 1000; ++i)
    planted += "\"Planted" + std::to_string(i) + "\"=\"C:\\\\Gone\\\\planted" + std::to_string(i) +
               ".exe\"\n";
  machine.Reg(planted);
  // The planted values have to be in the file before its size is taken and its contents are
  // dumped, since both read the disk.
  ASSERT_EQ(platform::flushRegistry(), 0);
  const std::filesystem::path software =
      platform::MachineRegistry::current()->hivePath(platform::HiveId::Software);
  const uintmax_t before = std::filesystem::file_size(software);
  const std::set<std::string> rest = HiveDump(software, "Planted");
  // Two failed dumps would be equal and empty, so this guards the final comparison against passing
  // for nothing.
  ASSERT_GT(rest.size(), 100u);
  // The prefix must leave out exactly the planted values. If it also hid others, changes to those
  // would go unseen at the end.
  ASSERT_EQ(HiveDump(software, "").size(), rest.size() + 1000);

  auto tool = MakeTool();
  tool->StartQuickOptimization(false);
  ASSERT_EQ(InvalidRegistryItems().Count(), 1000);
  tool->RepairAll();
  EXPECT_EQ(tool->RepairResultsDescription(), "Repaired 1000 registry problems.");
  // The allowance is 65,536 bytes for 1,000 removals, about 65 bytes each, so a repair that
  // rewrote large parts of the hive at its end would exceed it.
  EXPECT_LE(std::filesystem::file_size(software), before + 64 * 1024);
  // Nothing is filtered this time, so a single planted value left behind would break the equality.
  // No flush comes between the repair and this read, so the repair itself must have brought the
  // changes to the file.
  EXPECT_EQ(HiveDump(software, ""), rest);
}

// A scan that meets a SOFTWARE hive it cannot read fails with the hive's name, never ending as a
// scan that found the problems of the other hives.
TEST(RegistryCleanerTool, AScanFailsWhenAHiveItWalksCannotBeRead) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  ASSERT_EQ(platform::flushRegistry(), 0);
  const std::filesystem::path software =
      platform::MachineRegistry::current()->hivePath(platform::HiveId::Software);
  std::string bytes = test::readFile(software);
  // Exclusive-or with a nonzero constant changes the byte whatever it held, so the checksum cannot
  // match by chance.
  bytes[0x1FC] = static_cast<char>(bytes[0x1FC] ^ 0x5A);  // the base block's checksum fails
  test::writeFile(software, bytes);
  // Setting the version opens the machine again, which makes it read the damaged file. It has to
  // follow the write.
  machine.SetWindows(6, 1, true);
  auto tool = MakeTool();
  try {
    tool->StartQuickOptimization(false);
    ADD_FAILURE() << "the scan ended with " << InvalidRegistryItems().Count() << " problems";
  } catch (const std::exception& e) {
    // The message is compared by its beginning alone, because the reason after the colon may vary.
    EXPECT_EQ(std::string(e.what()).rfind("the registry hive SOFTWARE cannot be read: ", 0), 0u)
        << e.what();
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary hive.
  EXPECT_TRUE(test::readFile(software) == bytes) << "a hive that cannot be read is never written";
}

TEST(RegistryCleanerTool, RepairsThatAllFailSaySoAndBecomeExclusionsThatLast) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  auto tool = MakeTool();
  tool->StartCompleteOptimization(false);
  ASSERT_EQ(InvalidRegistryItems().Count(), 3);
  // What the problems name is taken away before the repair, so every repair fails.
  ASSERT_TRUE(DeleteRegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\OldVendor", false));
  ASSERT_TRUE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.gone", true));
  ASSERT_TRUE(DeleteRegistryValue(HKEY_LOCAL_MACHINE,
                                  "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                                  "Gone (TrueType)", true));
  // The option is set before the repair because the failed problems are turned into exclusions
  // during it.
  tool->ExcludeOnRepairFail = true;
  const size_t notices = ShellNotifications();
  tool->RepairAll();
  EXPECT_EQ(tool->RepairResultsDescription(), "Failed to repair 3 registry problems.");
  EXPECT_EQ(ShellNotifications(), notices) << "no association changed, so the shell hears nothing";
  EXPECT_EQ(tool->TotalFailedCount(), 3);
  EXPECT_EQ(tool->RunningWhitelistedCount(), 3);
  EXPECT_EQ(tool->Exclusions().Count(), 3);
  // An exclusion is looked up by its full path, root name included.
  EXPECT_TRUE(GlobalExclusions().Contains("HKEY_CURRENT_USER\\SOFTWARE\\OldVendor"));
  EXPECT_EQ(tool->ReportStatus().Items(8)->State, "Failed");
  EXPECT_EQ(tool->ReportStatus().Items(8)->InfoText, "Failed to fix 1 problem.");

  // Written at once: the next scan's reload keeps them, so the problems stay excluded.
  machine.Reg(kProblems);
  tool->StartCompleteOptimization(false);
  EXPECT_EQ(ProblemTexts(), std::vector<std::string>{});
  // A new tool shares nothing with the first but the stored settings and globals, and it has the
  // three exclusions without having scanned.
  auto another = MakeTool();
  EXPECT_EQ(another->Exclusions().Count(), 3);

  // A repair of nothing at all.
  tool->Repair(TSelectionMode::rmGroup, -1, 5);
  // The last scan was not cancelled and found nothing, so the plain answer is given.
  EXPECT_EQ(tool->RepairResultsDescription(), "No registry problems found.");
}

TEST(RegistryCleanerTool, SelectedProblemsBecomeExclusionsAtOnce) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  auto tool = MakeTool();
  tool->StartCompleteOptimization(false);
  // Excluding goes by the selection, which is separate from the check mark that RepairChecked
  // uses.
  InvalidRegistryItems().Items(0)->SetSelected(true);
  EXPECT_EQ(tool->ExcludeSelectedValues(), 1);
  // Nothing was repaired in between, so the registry still holds all three problems and the count
  // of 2 is due to the exclusion.
  tool->StartCompleteOptimization(false);
  EXPECT_EQ(InvalidRegistryItems().Count(), 2) << "the excluded problem is not found again";
}

TEST(RegistryCleanerTool, TheWhiteListIsInForceInTheClassesRootTheTestsWalk) {
  test::RegistryMachine machine;
  // These entries have the shape of real problems: .wid names a class that does not exist, as
  // .gone does in kProblems, the servers point to missing files, and the last key is as empty as
  // OldVendor. They are planted under the machine's classes, while the tests meet them under the
  // classes root, so the list has to match that spelling too.
  machine.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Classes\.wid]
@="Gone.Wid"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CRF.CRFServer\CLSID]
@="{00000000-1111-2222-3333-444444444444}"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{30B3A8F7-D9EE-4DA7-B92E-DFE5B497E23C}\InprocServer32]
@="C:\\Gone\\one.dll"
[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{B7AFB2C1-EA78-41D9-90CE-C37D380B20CF}\LocalServer32]
@="C:\\Gone\\two.exe"
[HKEY_CURRENT_USER\SOFTWARE\Brother]
)reg");
  auto tool = MakeTool();
  tool->StartCompleteOptimization(false);
  EXPECT_EQ(ProblemTexts(), std::vector<std::string>{});
}

TEST(RegistryCleanerTool, TheCustomModeSearchesReplacementsOnFixedDrivesOnly) {
  test::RegistryMachine machine;
  machine.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts]
"Gone (TrueType)"="gone.ttf"
[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\SharedDLLs]
"C:\\Old\\moved.dll"=dword:00000001
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Manual Options]
"Search for Repair Options"=dword:00000001
)reg");
  machine.File("C:\\Elsewhere\\gone.ttf");
  machine.File("C:\\Moved\\moved.dll");
  // This third file has the same name as the moved library. Without the excluded folder it would
  // be a second candidate, and three matches would be reported.
  machine.File("C:\\Windows\\WinSxS\\x86_old\\moved.dll");
  auto tool = MakeTool();
  int found = 0;
  tool->OnTargetFound = [&](void*, TtalvoInvalidRegistryItem*, TtalvoFileDetails*) { ++found; };
  tool->StartCustomOptimization(false);
  ASSERT_EQ(InvalidRegistryItems().Count(), 2);
  EXPECT_EQ(found, 2) << "the component store is left out";
  for (int32_t i = 0; i < 2; ++i) {
    TtalvoInvalidRegistryItem* item = InvalidRegistryItems().Items(i);
    ASSERT_EQ(item->AvailableTargets().Count(), 1) << item->ToString();
  }
  // The font comes second although it was planted first, because the list follows the order of the
  // tests and not that of the registry text.
  TtalvoInvalidRegistryItem* font = InvalidRegistryItems().Items(1);
  ASSERT_EQ(font->TestIndex(), 4) << "the shared library's test runs first";
  // FilePath is the folder with its closing backslash and without the file name.
  EXPECT_EQ(font->AvailableTargets().Items(0)->FilePath, "C:\\Elsewhere\\");
  EXPECT_EQ(InvalidRegistryItems().Items(0)->AvailableTargets().Items(0)->FilePath, "C:\\Moved\\");

  // A match whose number names no mask is no one's candidate.
  TFileSearchRec stray;
  stray.FileName = "stray.dll";
  // Reserved1 carries 1000 plus the index of the mask that matched. With two masks, 1002 lies one
  // past the end and 999, tried next, gives index -1. Both have to be rejected before they are
  // used as an index.
  stray.Reserved1 = 1000 + 2;  // two masks: 1000 and 1001
  bool cancel = false;
  tool->FileTool().OnMatchFound(nullptr, stray, cancel);
  stray.Reserved1 = 999;
  tool->FileTool().OnMatchFound(nullptr, stray, cancel);
  EXPECT_EQ(InvalidRegistryItems().TargetsCount(), 2);

  // Chosen, the replacement is written into the value.
  font->SelectedTarget = 0;
  tool->RepairAll();
  std::string data;
  ReadRegistryString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", "Gone (TrueType)",
                     HKEY_LOCAL_MACHINE, data, true, "");
  // The value held the bare name gone.ttf and now holds the full path, folder and name joined.
  EXPECT_EQ(data, "C:\\Elsewhere\\gone.ttf");
}

// Problems that name the same file each get what the search finds for it; searching again adds
// the component store to the folders left out only once.
TEST(RegistryCleanerTool, ProblemsNamingOneFileShareItsReplacements) {
  test::RegistryMachine machine;
  // The two values differ in folder and letter case, yet both come down to the file name gone.ttf,
  // so the one file planted below must serve both.
  machine.Reg(R"reg([HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts]
"Gone (TrueType)"="gone.ttf"
"Gone Again (TrueType)"="C:\\Old\\GONE.TTF"
[HKEY_CURRENT_USER\Software\talvo\Corvane\Duvizaru Daduvevov\Manual Options]
"Search for Repair Options"=dword:00000001
)reg");
  machine.File("C:\\Elsewhere\\gone.ttf");
  auto tool = MakeTool();
  // The second pass uses the same tool on the same registry, so candidates left over from the
  // first would raise the counts to 2.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    tool->StartCustomOptimization(false);
    ASSERT_EQ(InvalidRegistryItems().Count(), 2);
    for (int32_t i = 0; i < 2; ++i) {
      TtalvoInvalidRegistryItem* item = InvalidRegistryItems().Items(i);
      ASSERT_EQ(item->AvailableTargets().Count(), 1) << item->ToString();
      EXPECT_EQ(item->AvailableTargets().Items(0)->FilePath, "C:\\Elsewhere\\");
      EXPECT_GE(item->AvailableTargets().Items(0)->Reserved1, 1000u);
    }
  }
  const auto& excluded = tool->FileTool().FoldersToExclude;
  // The folder is compared without regard to case, so a second entry in another spelling would be
  // counted as well.
  EXPECT_EQ(std::count_if(
                excluded.begin(), excluded.end(),
                [](const std::string& f) { return platform::iequals(f, "C:\\Windows\\WinSxS"); }),
            1);
}

TEST(RegistryCleanerTool, BookkeepingCreditsQuotientAndDurations) {
  test::RegistryMachine machine;
  machine.Reg(kProblems);
  auto tool = MakeTool();
  tool->LoadStatistics();
  EXPECT_FALSE(tool->DBStatistics().GetAvailable()) << "nothing is stored without the server";
  EXPECT_EQ(tool->LastQuickAnalysis(), 0.0);
  EXPECT_EQ(tool->LastRepairOperationMode(), TOperationMode::tomNone);

  tool->StartCompleteOptimization(false);
  tool->UpdateStatisticsData();
  EXPECT_EQ(tool->DBStatistics().ItemsCount(), 3);
  EXPECT_EQ(tool->DBStatistics().GetCount(), 3);
  // Each of the three problems belongs to a different test, which is why the number of records
  // equals the number of problems here.
  EXPECT_EQ(tool->DBStatistics().Collection().Count(), 3) << "one record per group";
  const std::string xml = tool->DBStatistics().GetCustomData();
  EXPECT_NE(xml.find("<RegCleanerDataStatistics"), std::string::npos);
  EXPECT_NE(xml.find("<ItemsCount>3</ItemsCount>"), std::string::npos) << xml;
  // Property names are matched without regard to case: this one is all lower case, the next is
  // not.
  EXPECT_EQ(VarToInt(tool->DBStatistics().GetPropertyByName("itemscount")), 3);
  tool->DBStatistics().SetPropertyByName("ItemsCount", int64_t{30});
  EXPECT_EQ(tool->DBStatistics().ItemsCount(), 30);
  tool->DBStatistics().SetCustomData(
      "<RegCleanerDataStatistics><ItemsCount>9</ItemsCount>"
      "</RegCleanerDataStatistics>");
  EXPECT_EQ(tool->DBStatistics().ItemsCount(), 30) << "the stored text is not read back";
  // The count was overwritten with 30 by hand, so the statistics are taken anew before the
  // quotient is checked for three problems.
  tool->UpdateStatisticsData();

  // Credits: the manual one moves the automatic one; the later one counts.
  EXPECT_EQ(tool->ActualRepairCredit(), 0.0);
  // Times count in days, so this is two days ahead. It is kept in a variable because a second call
  // of Now would give another value to compare with.
  const TDateTime future = Now() + 2.0;
  tool->SetManualRepairCredit(future);
  EXPECT_DOUBLE_EQ(tool->AutoRepairCredit(), future);
  EXPECT_DOUBLE_EQ(tool->ActualRepairCredit(), future);
  EXPECT_EQ(tool->HealthQuotient(), 0) << "0 while the credit lies ahead";
  // Yesterday must also pull the automatic credit back. If that one stayed two days ahead, it
  // would be the later of the two and the quotient would remain 0.
  tool->SetManualRepairCredit(Now() - 1.0);
  EXPECT_EQ(tool->HealthQuotient(), 90) << "3 problems score 90";
  EXPECT_EQ(tool->SecurityQuotient(), 0);

  // Durations come from the stored ones: the deep scan alone without automatic repair.
  tool->ScanDuration = 10;
  tool->DeepScanDuration = 20;
  tool->RemoveDuration = 5;
  tool->RemoveUndoDuration = 7;
  tool->OperationMode = TOperationMode::tomDeep;
  EXPECT_EQ(tool->GetDuration(TOperationMode::tomDeep, true, true), 20);
  tool->AutomaticOptions().AutomaticallyRepair = true;
  EXPECT_EQ(tool->GetDuration(TOperationMode::tomQuick, true, true), 10 + 7);

  // The vector starts with a line of its own, and the size of 12 shows that the old contents are
  // replaced and not added to.
  std::vector<std::string> details{"old"};
  tool->GetConfirmationDetails(&details, true);
  ASSERT_EQ(details.size(), 12u);
  EXPECT_EQ(details[5],
            "<IMG src=\"idx:2\" align=\"middle\">&nbsp;Invalid Fonts<IND "
            "x=\"300\"><FONT color=\"clRed\">1</FONT>");
  EXPECT_EQ(details[6],
            "<IMG src=\"idx:0\" align=\"middle\">&nbsp;Invalid Sounds<IND "
            "x=\"300\"><FONT color=\"clBlue\">0</FONT>");
  // A null list is accepted and must simply do nothing.
  tool->GetConfirmationDetails(nullptr, true);

  // IToolInterface.
  EXPECT_EQ(tool->GetToolGUID(), "0933DABE-ED9C-4A01-9125-45FAF6C35526");
  EXPECT_EQ(tool->GetToolName(), "Registry Cleaner");
  EXPECT_EQ(tool->GetInvalidItemsCount(), 3);
}

TEST(RegistryCleanerTool, TheNoLockToolAndItsFileToolNeedNoRunningCheck) {
  test::RegistryMachine machine;
  TtalvoRegistryCleanerToolNoLock tool(kRegistryCleanerToolKey, TLogUsageType::tlutNone, false,
                                       nullptr);
  EXPECT_TRUE(tool.BypassCheckStrategy());
  EXPECT_TRUE(tool.FileTool().BypassCheckStrategy());
  EXPECT_EQ(tool.FileTool().GetToolName(), "Fix, Clean, and Optimize the Registry");
  // The temporary tool lives until the end of the full expression, so the file tool it owns is
  // still valid when it is asked.
  EXPECT_FALSE(MakeTool()->FileTool().BypassCheckStrategy());
}

}  // namespace
}  // namespace nimbrel
