// The junk-file tool on small machine folders: the options' registry layout, the files left for
// a reboot action, the three scan setups, the folder and file decisions with their groups, the
// progress, the removal texts and the removal method.
#include <gtest/gtest.h>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistry.h"
#include "pccleanup_test_support.h"
#include "tools/pccleanup/talvoJunkFilesTool.h"

namespace nimbrel {
namespace {

using test::kTemp;
using test::kWindowsTemp;
//! The system's TEMP as the tool names it: "%SystemRoot%\TEMP" expanded.
const std::string kSystemTemp = "C:\\Windows\\TEMP\\";

class JunkFiles : public test::ClutterMachine {
 protected:
  //! The found files as "group path", sorted.
  static std::vector<std::string> Found(TtalvoJunkFilesTool& tool) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < tool.JunkFiles().Count(); ++i) {
      TtalvoFileDetails* f = tool.JunkFiles().Items(i);
      out.push_back(std::to_string(f->GroupID()) + " " + f->FullName());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(JunkFiles, OptionsKeepTheirValuesUnderTheOptionsKey) {
  TtalvoJunkFilesOptions o{std::string(kJunkFileToolKey)};
  o.SetSkipSystemAndReadOnlyFiles(true);
  o.SkipInUseFiles = true;
  o.FindInWindowsTemp = true;
  o.FindEmptySubfoldersInTemp = true;
  o.SkipRecentlyUsedFiles = true;
  o.FileAgeToSkip = 14;
  o.AutoChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  o.AutoEstimateTemp = true;
  o.Save();

  TtalvoRegistry reg(false);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\talvo\\Corvane\\Junk File Tool\\Options"));
  for (const char* name :
       {"Skip system files", "Skip read-only files", "Skip in-use files",
        "Find in the Windows \"Temporary\" folder", "Find empty temporary subfolders",
        "Skip recently used files", "Find zero length files", "Auto Estimate"}) {
    EXPECT_EQ(reg.GetDataTypeEx(name), TRegDataTypeEx::erdInteger) << name;
  }
  EXPECT_EQ(reg.ReadInteger("Skip in-use files"), 1);
  EXPECT_EQ(reg.ReadInteger("Find zero length files"), 0);
  EXPECT_EQ(reg.ReadInteger("Age of files to skip in days"), 14);
  EXPECT_EQ(reg.ReadString("Auto Change Method"), "rmSaveUndoInformation");
  reg.CloseKey();

  TtalvoJunkFilesOptions back{std::string(kJunkFileToolKey)};
  back.Load();
  EXPECT_TRUE(back.GetSkipSystemAndReadOnlyFiles());
  EXPECT_TRUE(back.SkipInUseFiles && back.FindInWindowsTemp && back.FindEmptySubfoldersInTemp &&
              back.SkipRecentlyUsedFiles && back.AutoEstimateTemp);
  EXPECT_FALSE(back.FindZeroLengthFiles);
  EXPECT_EQ(back.FileAgeToSkip, 14);
  EXPECT_EQ(back.AutoChangeMethod, TtalvoChangeMethod::rmSaveUndoInformation);

  // The method's name: unknown names, rmNone and a shredder that is not there give rmDelete.
  struct Case {
    const char* stored;
    TtalvoChangeMethod loaded;
  } cases[] = {{"rmNone", TtalvoChangeMethod::rmDelete},
               {"rmSomethingElse", TtalvoChangeMethod::rmDelete},
               {"rmPyresealImmediately", TtalvoChangeMethod::rmDelete},
               {"rmMoveToPyrelock", TtalvoChangeMethod::rmDelete},
               {"RMSTOREUNDOINFORMATION", TtalvoChangeMethod::rmStoreUndoInformation}};
  for (const Case& c : cases) {
    ASSERT_TRUE(reg.OpenKey("\\software\\talvo\\Corvane\\Junk File Tool\\Options", false));
    reg.WriteString("Auto Change Method", c.stored);
    reg.CloseKey();
    back.Load();
    EXPECT_EQ(back.AutoChangeMethod, c.loaded) << c.stored;
  }
  // Missing values read as off; the age stays as it was.
  ASSERT_TRUE(reg.DeleteKey("\\software\\talvo\\Corvane\\Junk File Tool\\Options"));
  back.Load();
  EXPECT_FALSE(back.SkipInUseFiles || back.FindInWindowsTemp || back.SkipSystemFiles);
  EXPECT_EQ(back.FileAgeToSkip, 14);
  EXPECT_EQ(back.AutoChangeMethod, TtalvoChangeMethod::rmDelete);
}

TEST_F(JunkFiles, FilesLeftForARebootActionAreNamedUpperCased) {
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Corvane\\FRA]\n"
      "\"C:\\\\Temp\\\\Locked.dat\"=\"\"\n");
  // What MoveFileEx queues: a deletion (empty target) and a rename.
  file(kTemp + "gone at reboot.tmp");
  file(kTemp + "renamed.tmp");
  ASSERT_FALSE(
      platform::moveFile(kTemp + "gone at reboot.tmp", "", platform::movefile::DelayUntilReboot));
  ASSERT_FALSE(platform::moveFile(kTemp + "renamed.tmp", kTemp + "new name.tmp",
                                  platform::movefile::DelayUntilReboot));
  TtalvoJunkFilesOptions o;
  o.LoadPrevBootActionFiles();
  EXPECT_EQ(o.FilesMarkedForRebootAction,
            (std::vector<std::string>{"C:\\TEMP\\LOCKED.DAT",
                                      platform::toUpper(kTemp + "gone at reboot.tmp")}));
}

TEST_F(JunkFiles, TheThreeScanSetups) {
  file("C:\\Data\\x.tmp");
  TtalvoJunkFilesTool tool;
  TtalvoJunkFilesOptions& o = tool.Options();
  o.SearchPaths().Add() = {"C:\\Data", "data", true, true, 0};
  o.SearchPaths().Add() = {"C:\\Other", "other", false, true, 0};
  o.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "", true);
  o.AddMask(TtalvoInclusionType::itInclude, "*.bak", "", false);
  o.AddMask(TtalvoInclusionType::itExclude, "keep.*", "", true);
  o.AddFolder(TtalvoInclusionType::itExclude, "C:\\Data\\Private", "", true);
  o.FindInWindowsTemp = true;
  TtalvoJunkFilesOptions& d = tool.DefaultOptions();
  d.AddMask(TtalvoInclusionType::itInclude, "*.old", "", true);
  d.FoldersToInclude().Add()->SetLocation("C:\\Inc");
  d.FoldersToInclude().Items(0)->SetChecked(true);
  d.AddFolder(TtalvoInclusionType::itExclude, "Windows\\WinSxs\\", "", true);
  d.FindInWindowsTemp = true;
  const std::vector<std::string> temps = {kTemp, kSystemTemp};
  EXPECT_EQ(tool.TempFolders(), temps);
  using L = std::vector<std::string>;
  const L recycler = {"C:\\RECYCLER\\"};
  auto plus = [](L a, const L& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* what;
    std::function<void()> start;
    TOperationMode mode;
    L paths, masks, excludeMasks, include, exclude;
  } cases[] = {
      {"the user's options",
       [&] { tool.StartScan(); },
       TOperationMode::tomCustom,
       plus({"C:\\Data"}, temps),
       {"*.tmp"},
       {"keep.*"},
       {},
       plus({"C:\\Data\\Private"}, recycler)},
      {"the defaults over every fixed drive",
       [&] { tool.StartScanWithDefaults(); },
       TOperationMode::tomDeep,
       {"C:\\"},
       {"*.old"},
       {},
       plus({"C:\\Inc"}, temps),
       plus({"Windows\\WinSxs\\"}, recycler)},
      {"the temporary folders, quick",
       [&] { tool.StartScanTemp(true); },
       TOperationMode::tomQuick,
       temps,
       {"*"},
       {},
       plus({"C:\\Inc"}, temps),
       plus({"Windows\\WinSxs\\"}, recycler)},
      {"the temporary folders, deep",
       [&] { tool.StartScanTemp(false); },
       TOperationMode::tomDeep,
       temps,
       {"*"},
       {},
       plus({"C:\\Inc"}, temps),
       plus({"Windows\\WinSxs\\"}, recycler)},
      {"no mask selected: the temporary folders only",
       [&] {
         o.UnSelectAllMasks(TtalvoInclusionType::itInclude);
         tool.StartScan();
       },
       TOperationMode::tomCustom,
       temps,
       {"*"},
       {"keep.*"},
       {},
       plus({"C:\\Data\\Private"}, recycler)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.start();
    EXPECT_EQ(tool.OperationMode, c.mode);
    EXPECT_EQ(tool.SearchPaths, c.paths);
    EXPECT_EQ(tool.FileMasks, c.masks);
    EXPECT_EQ(tool.FileMasksToExclude, c.excludeMasks);
    EXPECT_EQ(tool.FoldersToInclude, c.include);
    EXPECT_EQ(tool.FoldersToExclude, c.exclude);
  }
  // Without FindInWindowsTemp and a selected mask nothing is searched.
  o.FindInWindowsTemp = false;
  tool.StartScan();
  EXPECT_TRUE(tool.SearchPaths.empty());
}

TEST_F(JunkFiles, FileDecisionsAndGroups) {
  file(kTemp + "zero.log", 0);
  file(kTemp + "plain.log", 5);
  file(kTemp + "readonly.log", 3);
  ASSERT_FALSE(platform::setFileAttributes(kTemp + "readonly.log", platform::fileattr::ReadOnly));
  file(kTemp + "busy.log", 7);
  holdOpen(kTemp + "busy.log", platform::fileshare::Read | platform::fileshare::Write);
  file(kTemp + "reboot.tmp", 11, 11);
  ASSERT_FALSE(platform::moveFile(kTemp + "reboot.tmp", "", platform::movefile::DelayUntilReboot));
  file(kTemp + "Nimbrel\\kept.tmp", 1, 40);
  file(kTemp + "Nimbrel\\Disabled Entries\\Current User\\entry.tmp", 1, 40);
  file(kWindowsTemp + "win.log", 2);
  file("C:\\Data\\readonly.tmp", 1, 40);
  ASSERT_FALSE(platform::setFileAttributes("C:\\Data\\readonly.tmp", platform::fileattr::ReadOnly));
  file("C:\\Data\\system.tmp", 1, 40);
  ASSERT_FALSE(platform::setFileAttributes("C:\\Data\\system.tmp", platform::fileattr::System));
  file("C:\\Data\\old.tmp", 4, 11);
  file("C:\\Data\\edge.tmp", 4, 10);
  file("C:\\Data\\new.tmp", 4, 0);
  file("C:\\Data\\note.txt", 4, 40);

  TtalvoJunkFilesTool tool;
  TtalvoJunkFilesOptions& o = tool.Options();
  o.SearchPaths().Add() = {"C:\\Data", "data", true, true, 0};
  o.AddMask(TtalvoInclusionType::itInclude, "*.bak", "", true);
  o.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "", true);
  o.FindInWindowsTemp = o.FindZeroLengthFiles = true;
  o.SetSkipSystemAndReadOnlyFiles(true);
  o.SkipInUseFiles = o.SkipRecentlyUsedFiles = true;
  o.FileAgeToSkip = 10;
  tool.StartScan();
  EXPECT_EQ(Found(tool),
            (std::vector<std::string>{
                "0 " + kTemp + "plain.log",     // inside TEMP: whatever its name
                "0 " + kTemp + "readonly.log",  // ... and its attributes
                "0 " + kSystemTemp + "win.log",
                "1001 C:\\Data\\old.tmp",        // the mask's place in the options' list
                "1001 " + kTemp + "reboot.tmp",  // left by DoFileFound, taken by its mask
                "2 " + kTemp + "zero.log",       // zero length before TEMP
            }));
  EXPECT_EQ(tool.JunkFiles().GetGroupName(0), "Items found in TEMP Folder");
  EXPECT_EQ(tool.JunkFiles().GetGroupName(2), "Items found as having zero size");
  EXPECT_EQ(tool.JunkFiles().GetGroupName(1001), ".tmp");
  EXPECT_EQ(tool.JunkFiles().GetGroupName(1000), "Extension group 1000");
  EXPECT_EQ(tool.JunkFiles().GetGroupName(500), "*.* (All files)");
  EXPECT_EQ(tool.JunkFiles().GetGroupDescription(500), "*.*");

  // Without the age limit the recent files are junk too; without the in-use test the open file.
  o.FileAgeToSkip = 0;
  o.SkipInUseFiles = false;
  tool.StartScan();
  const std::vector<std::string> found = Found(tool);
  for (const std::string& name :
       {std::string("1001 C:\\Data\\edge.tmp"), std::string("1001 C:\\Data\\new.tmp"),
        "0 " + kTemp + "busy.log"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
  }
  // The program's own temporary folder is never entered.
  for (const std::string& f : found) EXPECT_EQ(f.find("\\Nimbrel\\"), std::string::npos) << f;
}

TEST_F(JunkFiles, ProgressStopsAtAHundred) {
  TtalvoJunkFilesTool tool;
  EXPECT_EQ(tool.GetProgressPercent(), 0);
  tool.TotalItemsCount = 3;
  tool.FoundItemsCount = 1;
  EXPECT_EQ(tool.GetProgressPercent(), 33);
  tool.FoundItemsCount = 8;
  EXPECT_EQ(tool.GetProgressPercent(), 100);
  tool.TotalItemsCount = 200;
  tool.FoundItemsCount = 1;
  EXPECT_EQ(tool.GetProgressPercent(), 0) << "0.5 rounds to the even 0";
  tool.FoundItemsCount = 3;
  EXPECT_EQ(tool.GetProgressPercent(), 2) << "1.5 rounds to the even 2";
  tool.TotalItemsCount = 0;
  EXPECT_EQ(tool.GetProgressPercent(), 2) << "no total: the last value";
}

TEST_F(JunkFiles, RemovalReportsEachGroupAndDeletesTheFiles) {
  file(kTemp + "a.log", 1024);
  file(kTemp + "zero.log", 0);
  file("C:\\Data\\b.tmp", 512, 40);
  file("C:\\Data\\c.tmp", 512, 40);
  TtalvoJunkFilesTool tool;
  TtalvoJunkFilesOptions& o = tool.Options();
  o.SearchPaths().Add() = {"C:\\Data", "data", true, true, 0};
  o.AddMask(TtalvoInclusionType::itInclude, "*.tmp", "", true);
  o.FindInWindowsTemp = o.FindZeroLengthFiles = true;
  tool.StartScan();
  ASSERT_EQ(tool.JunkFilesCount(), 4);
  std::vector<std::string> texts;
  std::vector<int32_t> positions;
  tool.OnRemoveProgress = [&](void*, int32_t p, int32_t m, const std::string& msg) {
    positions.push_back(p);
    EXPECT_EQ(m, 4);
    texts.push_back(msg);
  };
  tool.RemoveAll();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Removing *.tmp files (1 KB)", "Removing *.tmp files (1 KB)",
                                      "Removing items found as having zero size (0 bytes)",
                                      "Removing items found in temp folder (1 KB)"}));
  EXPECT_EQ(positions, (std::vector<int32_t>{1, 2, 3, 4})) << "one event per file, by its group";
  EXPECT_EQ(tool.TotalItemsRemoved(), 4);
  EXPECT_EQ(tool.TotalBytesRemoved(), 2048);
  EXPECT_FALSE(platform::pathExists("C:\\Data\\b.tmp"));
  EXPECT_FALSE(platform::pathExists(kTemp + "zero.log"));
}

TEST_F(JunkFiles, RemovalMethodAndBlackList) {
  TtalvoJunkFilesTool tool;
  TtalvoJunkFilesOptions& o = tool.Options();
  using M = TtalvoChangeMethod;
  struct Case {
    TOperationMode mode;
    M method, autoMethod;
    bool saveUndo;
    M expected;
  } cases[] = {
      {TOperationMode::tomCustom, M::rmDelete, M::rmMoveToRecycleBin, false, M::rmDelete},
      {TOperationMode::tomCustom, M::rmDelete, M::rmDelete, true, M::rmSaveUndoInformation},
      {TOperationMode::tomQuick, M::rmDelete, M::rmMoveToRecycleBin, false, M::rmMoveToRecycleBin},
      {TOperationMode::tomDeep, M::rmDelete, M::rmStoreUndoInformation, false, M::rmDelete},
      {TOperationMode::tomDeep, M::rmDelete, M::rmSaveUndoInformation, true,
       M::rmSaveUndoInformation},
      {TOperationMode::tomCustom, M::rmPyresealImmediately, M::rmDelete, false, M::rmDelete},
  };
  for (const Case& c : cases) {
    tool.OperationMode = c.mode;
    o.ChangeMethod = c.method;
    o.AutoChangeMethod = c.autoMethod;
    o.SaveUndo = c.saveUndo;
    EXPECT_EQ(tool.GetChangeMethod(), c.expected) << ChangeMethodName(c.method);
  }
  EXPECT_EQ(o.ChangeMethod, M::rmDelete) << "a missing shredder switches the options too";
  EXPECT_TRUE(tool.IsPatternInBlackList("*.EXE"));
  EXPECT_TRUE(tool.IsPatternInBlackList("*.tmpl"));
  EXPECT_FALSE(tool.IsPatternInBlackList("*.tmp"));
  EXPECT_EQ(tool.GetToolName(), "Get Rid of System Junk");
  EXPECT_EQ(tool.GetRealToolID(), 19);
  EXPECT_EQ(tool.Options().OptionsKey, kJunkFileToolKey);
  EXPECT_EQ(tool.DefaultOptions().OptionsKey, std::string(kJunkFileToolKey) + "\\Defaults");
  EXPECT_TRUE(tool.ValidateTool());
}

}  // namespace
}  // namespace nimbrel
