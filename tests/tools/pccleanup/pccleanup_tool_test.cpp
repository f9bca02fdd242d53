// The PC cleanup tool, its removal-tool list and option sets: the list's order and group ids
// with and without browsers, the option sets' registry layout, a run's overall progress, cancel,
// confirmation and analysis modes, statistics, credits and quotients, and the scan's face.
#include <gtest/gtest.h>

#include "helpers/talvoRegistry.h"
#include "helpers/talvoRegistryTools.h"
#include "pccleanup_test_support.h"
#include "tools/pccleanup/talvoPcCleanupTool.h"

namespace nimbrel {
namespace {

// Runs the PC cleanup tool and its option sets against the fixture's machine and checks what they
// leave in files, registry and totals. A run test builds a TPcCleanupTool, calls
// SetOptionsDefaults, sets flags such as InAnalyzeMode, then starts a quick or deep cleanup, which
// works through the checked tools in group order and reports through callbacks. Three tests
// replace the default removal tools with small folder tools, so that shares and byte counts follow
// from plain arithmetic. This key is the root under which each option set has a subkey of its own.
const std::string kKey = "\\software\\talvo\\Corvane\\PC Cleanup Tool";

//! A removal tool over the folder C:\Clutter\<N>, every file.
template <int N>
class FolderTool final : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "FolderTool";
  // Keeps the tool in the list whatever the machine has installed.
  static bool IsAvailable() { return true; }
  explicit FolderTool(TLogUsageType logUsage) : TRemovalToolBaseClass(logUsage) {
    // The name built here, such as "Folder tool 1", is the one the statistics test finds the tool
    // by, so the two have to change together.
    SetIdentity("Folder tool " + std::to_string(N), "Test.Folder" + std::to_string(N), N);
  }
  // N is part of the name because kClassName is the same for all instances of the template.
  std::string ClassName() const override { return kClassName + std::to_string(N); }
  // Equal weights here and below give each tool the same share of a run. The progress test's 33,
  // 67 and 100 depend on that.
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
  void InitSearchOptions() override {
    TRemovalToolBaseClass::InitSearchOptions();
    // Adds one folder to what the base class sets up; for N = 2 that is C:\Clutter\2.
    Options().SearchPaths().Add() = {"C:\\Clutter\\" + std::to_string(N), "", true, true, 0};
  }
};

// The order here becomes the group order, so folder tool 1 is group 0 and folder tool 3 is group
// 2.
std::vector<TRemovalToolClass> ThreeFolderTools() {
  return {RemovalToolClass<FolderTool<1>>(), RemovalToolClass<FolderTool<2>>(),
          RemovalToolClass<FolderTool<3>>()};
}

class PcCleanup : public test::ClutterMachine {
 protected:
  //! The class names of a list's tools and their group ids, in group order.
  static std::vector<std::string> Groups(TPcRemovalTools& list) {
    std::vector<std::string> out;
    for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
      TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
      // Uses the row's own id and not g, because the two can differ: without Internet Explorer the
      // first group, at g = 0, has id 1.
      out.push_back(std::to_string(row->GroupID()) + " " + row->RemovalTool()->ClassName());
    }
    return out;
  }
  //! The positions of the whole run's progress (out of 100).
  static std::vector<int32_t>& RecordProgress(TPcCleanupTool& tool, std::vector<int32_t>& into) {
    // The handler keeps a reference to the vector, so the vector has to live as long as runs are
    // reported. Reports with a maximum other than 100 are left out.
    tool.OnWorkProgress = [&into](int32_t p, int32_t max, const std::string&) {
      if (max == 100) into.push_back(p);
    };
    return into;
  }
};

TEST_F(PcCleanup, TheListsOrderAndGroupIdsWithAndWithoutBrowsers) {
  // The template machine has only Internet Explorer.
  TPcCleanupToolOptions plain(kKey + "\\Quick Cleanup", TLogUsageType::tlutHomepage);
  EXPECT_EQ(Groups(plain.RemovalTools()),
            (std::vector<std::string>{"0 TIExplorerCacheFilesRemoval", "1 TTempWinFilesRemoval",
                                      "2 TDownloadedProgramFilesRemoval",
                                      "3 TEmptyRecycleBinRemoval", "4 TTempOfflineFilesRemoval",
                                      "5 TOfflineFilesRemoval", "6 TOutlookCacheFilesRemoval"}));
  TPcRemovalTools& list = plain.RemovalTools();
  // Seven tool rows plus one row for the deep scan option.
  ASSERT_EQ(list.Count(), 8);
  // The lookup ignores letter case, as does GroupOf below.
  const int32_t option = list.IndexOfOption("PERFORM DEEP SCAN FOR TEMPORARY FILES");
  ASSERT_GE(option, 0);
  EXPECT_EQ(list.Item(option)->GroupID(), 1);
  // The option row shares its group and its removal tool object with the group's own row, so a
  // change made through either reaches the same tool.
  EXPECT_EQ(list.Item(option)->RemovalTool(), list.GetToolByGroupIndex(1)->RemovalTool());
  EXPECT_FALSE(list.GetToolByGroupIndex(1)->GetVisible()) << "the group row stands for it";
  EXPECT_TRUE(list.Item(option)->GetVisible());
  EXPECT_EQ(list.GroupOf("temporary windows FILES"), 1);
  // A tool left out because its browser is absent has no group, which reads as -1.
  EXPECT_EQ(list.GroupOf("Firefox Cache Files"), -1);
  EXPECT_EQ(list.GetItemByClass(RemovalToolClass<TEmptyRecycleBinRemoval>())->GroupID(), 3);
  // For an unknown option the getter hands back the default it was given, and the setter reports
  // failure by returning false.
  EXPECT_TRUE(list.GetOptionValue("No such option", true));
  EXPECT_FALSE(list.SetOptionValue("No such option", true));

  // The browser tools take ids in a row, each only when its browser is there.
  auto with = [](std::initializer_list<std::string> present) {
    std::vector<TRemovalToolClass> classes = DefaultRemovalToolClasses();
    // Relies on the six browser tools being first in the default list. The classes after them keep
    // their own availability check.
    for (size_t i = 0; i < 6; ++i) {
      const bool there =
          std::find(present.begin(), present.end(), classes[i].ClassName) != present.end();
      // Captured by value, since the check is called long after this loop pass has ended.
      classes[i].IsAvailable = [there] { return there; };
    }
    return classes;
  };
  // In these cases id 0 appears only with Internet Explorer; otherwise numbering starts at 1. With
  // Chrome alone, Chrome gets 1 and the temporary files tool 2.
  struct Case {
    std::initializer_list<std::string> browsers;
    std::vector<std::string> first;
  } cases[] = {
      {{}, {"1 TTempWinFilesRemoval", "2 TDownloadedProgramFilesRemoval"}},
      {{"TGoogleChromeCacheFilesRemoval"},
       {"1 TGoogleChromeCacheFilesRemoval", "2 TTempWinFilesRemoval"}},
      {{"TIExplorerCacheFilesRemoval", "TFireFoxCacheFilesRemoval",
        "TGoogleChromeCacheFilesRemoval", "TSafariCacheFilesRemoval", "TEdgeCacheFilesRemoval",
        "TOperaCacheFilesRemoval"},
       {"0 TIExplorerCacheFilesRemoval", "1 TFireFoxCacheFilesRemoval",
        "2 TGoogleChromeCacheFilesRemoval", "3 TSafariCacheFilesRemoval",
        "4 TEdgeCacheFilesRemoval", "5 TOperaCacheFilesRemoval", "6 TTempWinFilesRemoval"}},
  };
  for (const Case& c : cases) {
    TPcCleanupToolOptions set(kKey, TLogUsageType::tlutHomepage, with(c.browsers));
    std::vector<std::string> groups = Groups(set.RemovalTools());
    // The 6 are the tools that need no browser.
    EXPECT_EQ(groups.size(), c.browsers.size() + 6);
    // Cuts the list to the part the case spells out. If there were too few groups, resize would
    // add empty strings and the comparison would fail.
    groups.resize(c.first.size());
    EXPECT_EQ(groups, c.first);
  }
}

TEST_F(PcCleanup, AnOptionSetKeepsItsToolsInTheRegistry) {
  TPcCleanupToolOptions set(kKey + "\\Quick Cleanup", TLogUsageType::tlutHomepage);
  TPcRemovalTools& list = set.RemovalTools();
  set.SaveUndoInformation = true;
  // Group 2 is the downloaded program files tool. Subkeys count from 1, so its state is checked
  // under "Tools #3" below.
  list.SetGroupChecked(2, false);
  list.SetOptionValue(kDeepScanOption, false);
  set.Save();

  const std::string tools = kKey + "\\Quick Cleanup\\Available Tools\\Tools #";
  EXPECT_TRUE(ReadRegistryBool(kKey + "\\Quick Cleanup", "Save Undo Information", HKEY_CURRENT_USER,
                               false, false));
  std::string name;
  ReadRegistryString(tools + "1", "Tool Name", HKEY_CURRENT_USER, name, false, "");
  EXPECT_EQ(name, "Internet Explorer Cache Files");
  ReadRegistryString(tools + "2", "Tool Name", HKEY_CURRENT_USER, name, false, "");
  EXPECT_EQ(name, "Temporary Windows files");
  // The option is stored as a value in the subkey of the tool it belongs to. The default of -1
  // tells a missing value apart from a stored 0.
  EXPECT_EQ(
      ReadRegistryInteger(tools + "2", std::string(kDeepScanOption), HKEY_CURRENT_USER, false, -1),
      0);
  EXPECT_EQ(ReadRegistryInteger(tools + "3", "Checked", HKEY_CURRENT_USER, false, -1), 0);
  EXPECT_EQ(ReadRegistryInteger(tools + "4", "Checked", HKEY_CURRENT_USER, false, -1), 1);

  // A subkey naming a tool the list no longer has is ignored.
  TtalvoRegistry reg(false);
  // Seven tools fill the subkeys 1 to 7, so number 9 cannot belong to any of them.
  ASSERT_TRUE(reg.OpenKey(tools + "9", true));
  reg.WriteString("Tool Name", "Netscape Cache Files");
  reg.WriteBool("Checked", false);
  reg.CloseKey();
  // A second object on the same key, so what it shows after Load comes from the registry and not
  // from memory.
  TPcCleanupToolOptions back(kKey + "\\Quick Cleanup", TLogUsageType::tlutHomepage);
  back.Load();
  EXPECT_TRUE(back.SaveUndoInformation);
  EXPECT_FALSE(back.RemovalTools().GetGroupChecked(2));
  EXPECT_TRUE(back.RemovalTools().GetGroupChecked(0));
  EXPECT_TRUE(back.RemovalTools().GetGroupChecked(6));
  // The default passed is the opposite of the expected value, so a lookup that finds nothing would
  // fail the test.
  EXPECT_FALSE(back.RemovalTools().GetOptionValue(kDeepScanOption, true));

  // Without any option value the deep scan is on, whatever the subkeys say.
  ASSERT_TRUE(reg.OpenKey(tools + "2", false));
  ASSERT_TRUE(reg.DeleteValue(std::string(kDeepScanOption)));
  // Unchecks the tool itself, to show that its state and the option's default do not influence
  // each other.
  reg.WriteBool("Checked", false);
  reg.CloseKey();
  // This object still has the deep scan off from the earlier load, so Load has to set it back to
  // on when no value is found.
  back.Load();
  EXPECT_TRUE(back.RemovalTools().GetOptionValue(kDeepScanOption, false));
  EXPECT_FALSE(back.RemovalTools().GetGroupChecked(1));

  // Refresh reads a value that is not a DWORD as true; Load as false.
  ASSERT_TRUE(reg.OpenKey(kKey + "\\Quick Cleanup", false));
  // Replaces the stored number by a string under the same name, so the value exists but has the
  // wrong type.
  reg.WriteString("Save Undo Information", "yes");
  reg.CloseKey();
  back.Load();
  EXPECT_FALSE(back.SaveUndoInformation);
  back.Refresh();
  EXPECT_TRUE(back.SaveUndoInformation);
}

// Each tool finds one file of 10 bytes, so a full run frees 30 bytes in 3 files.
TEST_F(PcCleanup, ARunsProgressGoesThroughItsCheckedTools) {
  for (int n = 1; n <= 3; ++n) file("C:\\Clutter\\" + std::to_string(n) + "\\junk.tmp", 10);
  TPcCleanupTool tool(kKey, TLogUsageType::tlutHomepage, true, ThreeFolderTools());
  tool.SetOptionsDefaults();
  std::vector<int32_t> positions;
  RecordProgress(tool, positions);
  // Each tool's run (its analysis, then its removal) fills its share; where a tool ends, the
  // overall position is the share of the tools done.
  int begins = 0;
  std::vector<int32_t> atToolEnd;
  tool.OnToolBegin = [&] { ++begins; };
  // Takes the last overall position at the moment a tool ends. With three equal tools that is 1/3,
  // 2/3 and 3/3 of 100, rounded to 33, 67 and 100.
  tool.OnToolDone = [&] { atToolEnd.push_back(positions.back()); };
  tool.StartQuickCleanup();
  EXPECT_EQ(begins, 3);
  EXPECT_EQ(atToolEnd, (std::vector<int32_t>{33, 67, 100}));
  EXPECT_EQ(*std::max_element(positions.begin(), positions.end()), 100);
  EXPECT_EQ(positions.back(), 100);
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 30 bytes of drive space.");
  EXPECT_EQ(tool.RunningClutterRemoved, 30);
  EXPECT_EQ(tool.RunningFilesRemoved, 3);
  EXPECT_FALSE(platform::pathExists("C:\\Clutter\\2\\junk.tmp"));
  // After a real cleanup nothing is left to gain on the drive.
  EXPECT_EQ(tool.Drives().Item(0)->SpaceToGain, 0);

  // In confirmation mode a tool not marked to run is skipped, and the total counts two.
  file("C:\\Clutter\\2\\junk.tmp", 10);
  tool.InConfirmationMode = true;
  // Leaves tool 1 checked but not recommended, so two tools share the run and end at 50 and 100.
  tool.QuickOptions().RemovalTools().GetToolByGroupIndex(0)->RecommendedToRun = false;
  positions.clear();
  atToolEnd.clear();
  tool.StartQuickCleanup();
  EXPECT_EQ(atToolEnd, (std::vector<int32_t>{50, 100}));
  // The running totals carry on over runs of the same object: 30 from the first and 10 from this
  // one.
  EXPECT_EQ(tool.RunningClutterRemoved, 40);

  // With no checked tool no tool runs.
  tool.InConfirmationMode = false;
  for (int32_t g = 0; g < tool.GroupCount(); ++g) tool.SetGroupChecked(g, false);
  begins = 0;
  tool.StartQuickCleanup();
  EXPECT_EQ(begins, 0);
  // The description covers the last run only, while the running total would still be 40.
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 0 bytes of drive space.");
}

// Folder 1 starts without a file, so the first tool frees nothing before the cancel. That is what
// makes the result read "Cancelled." and not an amount.
TEST_F(PcCleanup, ACancelDuringTheSecondToolEndsTheRun) {
  for (int n = 2; n <= 3; ++n) file("C:\\Clutter\\" + std::to_string(n) + "\\junk.tmp", 10);
  TPcCleanupTool tool(kKey, TLogUsageType::tlutHomepage, true, ThreeFolderTools());
  tool.SetOptionsDefaults();
  int begins = 0;
  tool.OnToolBegin = [&] {
    // Stops the run from within the callback, before the second tool has removed anything, so its
    // file is still there afterwards.
    if (++begins == 2) tool.StopCleanup();
  };
  tool.StartQuickCleanup();
  EXPECT_EQ(begins, 2) << "no tool after the cancelled one";
  EXPECT_TRUE(tool.IsCancelled());
  EXPECT_EQ(tool.RepairResultsDescription(), "Cancelled.");
  EXPECT_TRUE(platform::fileExists("C:\\Clutter\\2\\junk.tmp"));
  EXPECT_TRUE(platform::fileExists("C:\\Clutter\\3\\junk.tmp"));

  // A cancel after something was freed reports what was freed; the next run starts afresh.
  file("C:\\Clutter\\1\\junk.tmp", 10);
  // Starts the count again so that the cancel comes at the second tool once more, this time after
  // the first has freed 10 bytes.
  begins = 0;
  tool.StartQuickCleanup();
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 10 bytes of drive space.");
  // Removes the cancelling handler. The third run then goes to the end and also shows that a new
  // run clears the cancelled state.
  tool.OnToolBegin = nullptr;
  tool.StartQuickCleanup();
  EXPECT_FALSE(tool.IsCancelled());
  EXPECT_FALSE(platform::pathExists("C:\\Clutter\\3\\junk.tmp"));
}

TEST_F(PcCleanup, AnAnalysisMeasuresAndTheDeepSetsOptionPicksTheTemporaryScan) {
  file("C:\\Users\\User\\AppData\\Local\\Temp\\setup.tmp", 2048);
  TPcCleanupTool tool(kKey, TLogUsageType::tlutHomepage, true);
  tool.SetOptionsDefaults();
  // Switches the option off in the deep set only, which is the set StartDeepCleanup uses.
  tool.ComprehensiveOptions().RemovalTools().SetOptionValue(kDeepScanOption, false);
  tool.InAnalyzeMode = true;
  tool.StartDeepCleanup();
  // An analysis adds to its own totals and leaves the running ones at 0, and the file stays on
  // disk.
  EXPECT_EQ(tool.RunningClutterRemoved, 0);
  EXPECT_EQ(tool.AnalysisSpaceOccupied(), 2048);
  EXPECT_EQ(tool.AnalysisFilesFound(), 1);
  EXPECT_TRUE(platform::fileExists("C:\\Users\\User\\AppData\\Local\\Temp\\setup.tmp"));
  TPcRemovalTools& deep = tool.ComprehensiveOptions().RemovalTools();
  for (int32_t g = 0; g < deep.GetGroupCount(); ++g) {
    TRemovalToolBaseClass* removal = deep.GetToolByGroupIndex(g)->RemovalTool();
    const bool temporary = removal->ClassName() == "TTempWinFilesRemoval";
    // With the option off the temporary files tool works in quick mode even in a deep cleanup; the
    // other tools keep the comprehensive mode.
    EXPECT_EQ(removal->CleanupMode, temporary ? TRepairMode::rmQuick : TRepairMode::rmComprehensive)
        << removal->ClassName();
  }
  EXPECT_EQ(tool.Drives().Item(0)->DriveLetter, "C:\\");
  EXPECT_EQ(tool.Drives().Item(0)->SpaceToGain, 2048);
  // A path on a drive that is not in the list is ignored and adds no drive.
  tool.Drives().AppendSpaceToGain("Q:\\x", 5);
  EXPECT_EQ(tool.Drives().Count(), 1);

  // The scan's face: the current set's tools by group.
  IPcCleanupTool& face = tool;
  // The mode decides which option set the group calls below refer to.
  face.SetCleanupMode(TRepairMode::rmQuick);
  ASSERT_EQ(face.GroupCount(), 7);
  IRemovalTool* temporary = face.GetToolByGroupIndex(1);
  ASSERT_NE(temporary, nullptr);
  EXPECT_EQ(temporary->ClassName(), "TTempWinFilesRemoval");
  // Valid indexes are 0 to 6; one past the end gives null.
  EXPECT_EQ(face.GetToolByGroupIndex(7), nullptr);
  // Asking twice for the same group gives the same pointer, not a new wrapper.
  EXPECT_EQ(temporary, face.GetToolByGroupIndex(1));
  face.SetGroupChecked(1, false);
  EXPECT_FALSE(face.GetGroupChecked(1));
  // The scheduled mode has no tools here, so the count is 0 and even index 0 gives null.
  face.SetCleanupMode(TRepairMode::rmScheduled);
  EXPECT_EQ(face.GroupCount(), 0);
  EXPECT_EQ(face.GetToolByGroupIndex(0), nullptr);
}

TEST_F(PcCleanup, StatisticsCreditsAndTheHealthQuotient) {
  // 20 << 20 is 20971520 bytes, the number expected in the XML below.
  file("C:\\Clutter\\1\\big.tmp", 20 << 20);
  TPcCleanupTool tool(kKey, TLogUsageType::tlutHomepage, true, ThreeFolderTools());
  tool.SetOptionsDefaults();
  EXPECT_FALSE(tool.StatisticsAvailable());
  EXPECT_EQ(tool.LastQuickAnalysis(), 0);
  tool.InAnalyzeMode = true;
  tool.StartQuickCleanup();
  // The statistics become available only with this call, after an analysis run has measured
  // something.
  EXPECT_EQ(tool.UpdateStatisticsData(false, nullptr), 1);
  EXPECT_TRUE(tool.StatisticsAvailable());
  EXPECT_EQ(tool.StatisticsTotalSpaceOccupied(), 20 << 20);
  EXPECT_EQ(tool.StatisticsCount(), 1);
  // One entry for each of the three tools, although only the first found a file.
  ASSERT_EQ(tool.DBStatistics().Collection().Count(), 3);
  EXPECT_EQ(tool.DBStatistics().Collection().Items(0)->Name, "Folder tool 1");
  EXPECT_EQ(tool.DBStatistics().Collection().Items(0)->Tag, 1);
  const std::string xml = tool.DBStatistics().GetCustomData();
  EXPECT_NE(xml.find("<PcCleanupDataStatistics>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<TotalSpaceOccupied>20971520</TotalSpaceOccupied>"), std::string::npos);

  // 20 MB of clutter scores 90 in the table's megabyte ranges; no credit has run.
  EXPECT_EQ(tool.HealthQuotient(), 90);
  EXPECT_EQ(tool.SecurityQuotient(), 0);
  // A TDateTime counts in days, so this is one day from now. With no automatic credit set yet, the
  // automatic one reads as the manual one.
  tool.SetManualRepairCredit(Now() + 1.0);
  EXPECT_DOUBLE_EQ(tool.GetAutoRepairCredit(), tool.GetManualRepairCredit());
  EXPECT_EQ(tool.HealthQuotient(), 0) << "the credit lies ahead";
  tool.SetAutoRepairCredit(Now() + 2.0);
  // With the manual credit one day ahead and the automatic one two, the later of them counts.
  EXPECT_DOUBLE_EQ(tool.GetActualRepairCredit(), tool.GetAutoRepairCredit());
  EXPECT_GT(ReadRegistryDateTime(kKey, "AutoRepairCredit", HKEY_CURRENT_USER, false, 0), 0);

  const TDateTime when = Now();
  tool.SetLastQuickAnalysis(when);
  EXPECT_DOUBLE_EQ(tool.LastQuickAnalysis(), when);
  // Setting the time on the cleanup tool also passes it on to the removal tools' own statistics,
  // checked here on the last of the three.
  EXPECT_DOUBLE_EQ(tool.QuickOptions()
                       .RemovalTools()
                       .GetToolByGroupIndex(2)
                       ->RemovalTool()
                       ->DBStatistics()
                       .GetLastQuickAnalysis(),
                   when);
  EXPECT_GT(ReadRegistryDateTime(kKey, "LastUsed", HKEY_CURRENT_USER, false, 0), 0);

  std::vector<std::string> details;
  TPcRemovalToolItem* row = tool.QuickOptions().RemovalTools().GetToolByGroupIndex(0);
  row->Details = {"one", "two"};
  EXPECT_TRUE(tool.GetRepairDetails("Folder tool 1", &details, true));
  EXPECT_EQ(details, (std::vector<std::string>{"one", "two"}));
  // Unlike the option and group lookups, this one is sensitive to letter case. A null list is
  // answered with false.
  EXPECT_FALSE(tool.GetRepairDetails("FOLDER TOOL 1", &details, true));
  EXPECT_FALSE(tool.GetRepairDetails("Folder tool 1", nullptr, true));
}

TEST_F(PcCleanup, TheMakersAnswerBothVariants) {
  std::unique_ptr<IPcCleanupTool> checkup =
      MakePcCleanupToolNoLock(kKey, true, TLogUsageType::tlutHomepage);
  // The makers return the interface, so a cast is needed to see which class was built.
  auto* noLock = dynamic_cast<TPcCleanupToolNoLock*>(checkup.get());
  ASSERT_NE(noLock, nullptr);
  EXPECT_TRUE(noLock->BypassCheckStrategy());
  EXPECT_EQ(noLock->GetRunningFlagName(), "TPcCleanupToolNoLock.Running");
  EXPECT_EQ(noLock->QuickOptions().OptionsKey(), kKey + "\\Quick Cleanup\\");
  EXPECT_EQ(noLock->GetRealToolID(), 28);
  // The key is given with a trailing backslash this time, and the option key checked below still
  // has a single one.
  std::unique_ptr<IPcCleanupTool> defrag =
      MakePcCleanupTool(kKey + "\\", TLogUsageType::tlutManual, false);
  auto* locking = dynamic_cast<TPcCleanupTool*>(defrag.get());
  ASSERT_NE(locking, nullptr);
  EXPECT_EQ(dynamic_cast<TPcCleanupToolNoLock*>(defrag.get()), nullptr);
  EXPECT_FALSE(locking->BypassCheckStrategy());
  EXPECT_EQ(locking->ComprehensiveOptions().OptionsKey(), kKey + "\\Deep Cleanup\\");
  // Nothing is stored on this machine, so these are the settings of a first start: deep scan off
  // for the quick set, on for the deep one. The defaults passed are the opposite of what is
  // expected, so they cannot be the source.
  defrag->LoadSettings();
  EXPECT_FALSE(locking->QuickOptions().RemovalTools().GetOptionValue(kDeepScanOption, true));
  EXPECT_TRUE(
      locking->ComprehensiveOptions().RemovalTools().GetOptionValue(kDeepScanOption, false));
}

}  // namespace
}  // namespace nimbrel
