// The broken-shortcut cleaner on small machine folders: the verdict on each kind of target, the
// places of the quick and the deep cleanup, the replacement search, the repair (retarget, delete,
// failures, cancel), the option sets, statistics, credits and the health quotient.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/environment.h"
#include "platform/shell_folders.h"
#include "shortcuts_fixture.h"

namespace nimbrel {
namespace {

using platform::DriveType;
using platform::shell::ShellLink;

constexpr const char* kKey = "\\software\\talvo\\Corvane\\Repair Shortcuts";

class ShortcutsCleanup : public test::ShortcutsTest {
 protected:
  //! The broken shortcuts of the list: link file -> target as recorded.
  std::map<std::string, std::string> Found() {
    std::map<std::string, std::string> out;
    TBrokenShortcuts& list = tool_.BrokenShortcuts();
    for (int32_t i = 0; i < list.Count(); ++i) {
      out[list.Items(i)->FileName] = list.Items(i)->ShortcutData().Path();
    }
    return out;
  }
  TBrokenShortcutItem* ItemOf(const std::string& file) {
    TBrokenShortcuts& list = tool_.BrokenShortcuts();
    const int32_t i = list.IndexOfFilename(file);
    return i < 0 ? nullptr : list.Items(i);
  }
  void ScanFolder(const std::string& folder) {
    tool_.SearchPaths = {folder};
    tool_.StartScan();
  }

  TtalvoShortcutsCleanupTool tool_{kKey, TLogUsageType::tlutHomepage, true};
};

// Runs lnkinfo on a machine file and answers its output.
std::string Lnkinfo(const std::string& winPath) {
  auto path = platform::toLinuxPath(winPath);
  return path ? test::commandOutput("lnkinfo '" + path->string() + "' 2>&1") : std::string();
}

TEST_F(ShortcutsCleanup, EachKindOfTargetIsJudgedOrLeftAlone) {
  Drive('E', DriveType::Removable);
  Drive('F', DriveType::CdRom);
  Drive('G', DriveType::Removable, false);
  Drive('Z', DriveType::Remote);
  File("C:\\Apps\\real.exe");
  File("C:\\Windows\\notepad.exe");
  File("C:\\Windows\\System32\\tool64.exe");
  File("C:\\Program Files\\Both\\both.exe");
  File("C:\\Program Files\\Half\\other.exe");
  struct Case {
    const char* link;
    const char* target;
    std::optional<std::string> recorded;  // nullopt: not reported
  };
  const Case cases[] = {
      {"existing", "C:\\Apps\\real.exe", std::nullopt},
      {"missing", "C:\\Apps\\gone.exe", "C:\\Apps\\gone.exe"},
      {"env existing", "%SystemRoot%\\notepad.exe", std::nullopt},
      {"env missing", "%SystemRoot%\\gone.exe", "C:\\Windows\\gone.exe"},
      {"sysnative", "C:\\Windows\\Sysnative\\tool64.exe", std::nullopt},
      {"system32", "C:\\Windows\\System32\\tool64.exe", std::nullopt},
      {"x86 with the 64-bit file", "C:\\Program Files (x86)\\Both\\both.exe", std::nullopt},
      {"x86 with the 64-bit folder", "C:\\Program Files (x86)\\Half\\half.exe",
       "C:\\Program Files\\Half\\half.exe"},
      {"x86 without the 64-bit folder", "C:\\Program Files (x86)\\None\\none.exe",
       "C:\\Program Files (x86)\\None\\none.exe"},
      {"unc", "\\\\server\\share\\gone.exe", std::nullopt},
      {"mapped drive", "Z:\\share\\gone.doc", std::nullopt},
      {"absent drive", "Q:\\Reports\\old.doc", std::nullopt},
      {"not ready", "G:\\setup.exe", std::nullopt},
      {"removable", "E:\\Photos\\show.exe", std::nullopt},
      {"cd-rom", "F:\\setup.exe", std::nullopt},
  };
  for (const Case& c : cases) Link(std::string("C:\\Links\\") + c.link + ".lnk", c.target);
  File("C:\\Links\\truncated.lnk", Bytes("C:\\Links\\missing.lnk").substr(0, 90));
  File("C:\\Links\\text.lnk", "C:\\Apps\\gone.exe");
  ShellLink nothing;  // a link that names no file-system target
  nothing.name = "nothing";
  ASSERT_FALSE(WriteShellLink("C:\\Links\\nothing.lnk", nothing));

  for (bool ignoreRemovable : {true, false}) {
    SCOPED_TRACE(ignoreRemovable ? "fixed drives only" : "removable media judged");
    tool_.CurrentWorkMode = TShortcutWorkMode::swmAdvanced;
    tool_.AdvancedOptions().IgnoreRemovableMediaRef = ignoreRemovable;
    ScanFolder("C:\\Links");
    std::map<std::string, std::string> expected;
    for (const Case& c : cases) {
      std::optional<std::string> recorded = c.recorded;
      if (!ignoreRemovable && std::string_view(c.link) == "removable")
        recorded = "E:\\Photos\\show.exe";
      if (!ignoreRemovable && std::string_view(c.link) == "cd-rom") recorded = "F:\\setup.exe";
      if (recorded) expected[std::string("C:\\Links\\") + c.link + ".lnk"] = *recorded;
    }
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(tool_.ShortcutsFound(), static_cast<int32_t>(expected.size()));
  }
  // What a scan records of a broken shortcut.
  const TBrokenShortcutItem* item = ItemOf("C:\\Links\\missing.lnk");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->FileSize, static_cast<int64_t>(Bytes("C:\\Links\\missing.lnk").size()));
  EXPECT_EQ(item->RepairStatus, TShortcutRepairStatus::srsNone);
  EXPECT_EQ(item->RepairIndex(), -1);
}

TEST_F(ShortcutsCleanup, TheQuickCleanupSearchesTheDesktopsAndStartupFoldersOnce) {
  const std::string desktop = GetSpecialFolderPath(platform::csidl::Desktop);
  const std::string common = GetSpecialFolderPath(platform::csidl::CommonDesktopDirectory);
  const std::string startup = GetSpecialFolderPath(platform::csidl::Startup);
  const std::string commonStartup = GetSpecialFolderPath(platform::csidl::CommonStartup);
  const std::string startMenu = GetSpecialFolderPath(platform::csidl::Programs);
  for (const std::string& folder : {desktop, common, startup, commonStartup, startMenu}) {
    Link(folder + "\\Gone.lnk", "C:\\Gone\\gone.exe");
  }
  Link(desktop + "\\Sub\\Deeper.lnk", "C:\\Gone\\deeper.exe");
  tool_.StartQuickCleanup();
  EXPECT_EQ(tool_.OperationMode, TOperationMode::tomQuick);
  EXPECT_EQ(tool_.SearchPaths, (std::vector<std::string>{desktop, common, startup, commonStartup}));
  std::set<std::string> files;
  for (const auto& [file, target] : Found()) files.insert(file);
  EXPECT_EQ(files, (std::set<std::string>{desktop + "\\Gone.lnk", desktop + "\\Sub\\Deeper.lnk",
                                          common + "\\Gone.lnk", startup + "\\Gone.lnk",
                                          commonStartup + "\\Gone.lnk"}));

  // A desktop that is not there is left out.
  ASSERT_TRUE(std::filesystem::remove_all(*platform::toLinuxPath(desktop)));
  tool_.StartQuickCleanup();
  EXPECT_EQ(tool_.SearchPaths, (std::vector<std::string>{common, startup, commonStartup}));
  EXPECT_EQ(tool_.ShortcutsFound(), 3);

  // The common desktop that is the user's desktop is searched once.
  Link(desktop + "\\Gone.lnk", "C:\\Gone\\gone.exe");
  ASSERT_TRUE(WriteRegistryString(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
      "Common Desktop", desktop, true, HKEY_LOCAL_MACHINE));
  ASSERT_EQ(GetSpecialFolderPath(platform::csidl::CommonDesktopDirectory), desktop);
  tool_.StartQuickCleanup();
  EXPECT_EQ(tool_.SearchPaths, (std::vector<std::string>{desktop, startup, commonStartup}));
  EXPECT_EQ(tool_.ShortcutsFound(), 3);
}

TEST_F(ShortcutsCleanup, TheDeepCleanupWalksEachFixedDriveOnceAndSkipsRecyclerAndWinSxs) {
  ASSERT_TRUE(platform::fileAttributes("C:\\Documents and Settings") &
              platform::fileattr::ReparsePoint)
      << "the template keeps the old profile folder as a link to Users";
  Link("C:\\Users\\User\\Desktop\\Gone.lnk", "C:\\Gone\\gone.exe");
  Link("C:\\RECYCLER\\S-1-5-21\\Gone.lnk", "C:\\Gone\\gone.exe");
  Link("C:\\Windows\\WinSxs\\x86_old\\Gone.lnk", "C:\\Gone\\gone.exe");
  Link("C:\\Windows\\System32\\Gone.lnk", "C:\\Gone\\gone.exe");
  Drive('D', DriveType::Fixed);
  Link("D:\\Data\\Gone.lnk", "C:\\Gone\\gone.exe");
  Link("D:\\RECYCLER\\Gone.lnk", "C:\\Gone\\gone.exe");
  tool_.StartDeepCleanup();
  EXPECT_EQ(tool_.OperationMode, TOperationMode::tomDeep);
  EXPECT_EQ(tool_.ShortcutsFound(), 3) << "each link once, none through the old profile folder";
  std::set<std::string> files;
  for (const auto& [file, target] : Found()) files.insert(file);
  EXPECT_EQ(files,
            (std::set<std::string>{"C:\\Users\\User\\Desktop\\Gone.lnk",
                                   "C:\\Windows\\System32\\Gone.lnk", "D:\\Data\\Gone.lnk"}));
  EXPECT_EQ(tool_.FoldersToExclude,
            (std::vector<std::string>{"C:\\RECYCLER\\", "D:\\RECYCLER\\", "C:\\Windows\\WinSxs"}));
}

TEST_F(ShortcutsCleanup, TheReplacementSearchGivesEachBrokenShortcutItsOwnCandidates) {
  // More than a thousand broken shortcuts: the mask index runs past 1000.
  const int kLinks = 1003;
  const std::filesystem::path links = machine_.driveC() / "Links";
  for (int i = 0; i < kLinks; ++i) {
    const std::vector<platform::shell::PathComponent> parts{
        {"Gone", true}, {"file" + std::to_string(i) + ".exe", false}};
    test::writeFile(links / ("link" + std::to_string(i) + ".lnk"),
                    serializeShellLink(platform::shell::makeFileLink('C', parts, {})));
  }
  // A second shortcut to a name another shortcut also misses.
  Link("C:\\Links\\again.lnk", "C:\\Elsewhere\\file1002.exe");
  for (int i : {0, 1000, 1002}) File("C:\\Found\\a\\file" + std::to_string(i) + ".exe");
  File("C:\\Found\\b\\FILE1002.EXE");
  // The older access first.
  ASSERT_FALSE(platform::setFileTimes("C:\\Found\\b\\FILE1002.EXE", std::nullopt,
                                      platform::fileTimeNow() - 864000000000ULL, std::nullopt));
  ScanFolder("C:\\Links");
  ASSERT_EQ(tool_.ShortcutsFound(), kLinks + 1);

  int targetsFound = 0;
  tool_.OnTargetFound = [&](void*, TFileSearchRec&, bool&) { ++targetsFound; };
  tool_.SearchForNewTargets();
  EXPECT_EQ(tool_.SearchMode(), TShortcutsSearchMode::smReplacementTargets);
  EXPECT_EQ(targetsFound, 4);
  auto candidates = [this](const std::string& link) {
    std::vector<std::string> out;
    TBrokenShortcutItem* item = ItemOf("C:\\Links\\" + link + ".lnk");
    if (item == nullptr) return out;
    for (int32_t i = 0; i < item->AvailableTargets().Count(); ++i) {
      out.push_back(TBrokenShortcutItem::TargetFullName(*item->AvailableTargets().Items(i)));
    }
    return out;
  };
  EXPECT_EQ(candidates("link0"), std::vector<std::string>{"C:\\Found\\a\\file0.exe"});
  EXPECT_EQ(candidates("link1000"), std::vector<std::string>{"C:\\Found\\a\\file1000.exe"});
  EXPECT_EQ(candidates("link1"), std::vector<std::string>{});
  const std::vector<std::string> sorted{"C:\\Found\\b\\FILE1002.EXE", "C:\\Found\\a\\file1002.exe"};
  EXPECT_EQ(candidates("link1002"), sorted);
  EXPECT_EQ(candidates("again"), sorted);
  EXPECT_EQ(ItemOf("C:\\Links\\link1002.lnk")->RepairIndex(), 0);
  EXPECT_EQ(ItemOf("C:\\Links\\link1.lnk")->RepairIndex(), -1);
  EXPECT_EQ(tool_.ShortcutsRepairable(), 4);
  EXPECT_EQ(tool_.BrokenShortcuts().TargetsCount(), 6);
}

TEST_F(ShortcutsCleanup, ARetargetedLinkNamesTheNewTargetAndKeepsEverythingElse) {
  File("C:\\Program Files\\Scanner 2\\scanner.exe", std::string(300, 's'));
  Link("C:\\Users\\User\\Desktop\\Scanner.lnk", "C:\\Program Files\\OldScanner\\scanner.exe",
       [](ShellLink& link) {
         link.name = "Scan documents";
         link.arguments = "/duplex /dpi 300";
         link.workingDir = "C:\\Users\\User\\Documents";
         link.iconLocation = "C:\\Windows\\System32\\shell32.dll";
         link.iconIndex = 23;
         link.hotKey = 0x0653;  // Ctrl+Alt+S
         link.showCommand = platform::shell::kShowMaximized;
         link.relativePath = "..\\..\\..\\Program Files\\OldScanner\\scanner.exe";
         link.setEnvironmentPath({"%ProgramFiles%\\OldScanner\\scanner.exe",
                                  "%ProgramW6432%\\OldScanner\\scanner.exe"});
         link.setTracker(platform::shell::TrackerData{"demo-pc", {}, {}, {}, {}});
         link.setBlock(platform::shell::blocksig::PropertyStore, std::string("\x05\x06\x07", 3));
       });
  const auto before = ReadShellLink("C:\\Users\\User\\Desktop\\Scanner.lnk");
  ASSERT_TRUE(before);
  tool_.LoadOptions();
  tool_.StartCustomCleanup();
  ASSERT_EQ(tool_.ShortcutsFound(), 1);
  tool_.SearchForNewTargets();
  tool_.RepairBrokenShortcuts(false, TShortcutRepairMode::srmAll);
  EXPECT_EQ(tool_.ShortcutsRepaired(), 1);
  EXPECT_EQ(tool_.ShortcutsRemoved(), 0);
  EXPECT_EQ(tool_.SpaceFreed(), 0);
  EXPECT_EQ(tool_.RepairResultsDescription(), "Repaired 1 broken shortcut.");
  EXPECT_EQ(tool_.BrokenShortcuts().Count(), 0);

  const auto after = ReadShellLink("C:\\Users\\User\\Desktop\\Scanner.lnk");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->targetPath(), "C:\\Program Files\\Scanner 2\\scanner.exe");
  EXPECT_EQ(after->fileSize, 300u);
  EXPECT_EQ(after->relativePath, "..\\..\\..\\Program Files\\Scanner 2\\scanner.exe");
  ASSERT_TRUE(after->environmentPath());
  EXPECT_EQ(after->environmentPath()->path(), "C:\\Program Files\\Scanner 2\\scanner.exe");
  EXPECT_FALSE(after->tracker());
  for (auto field : {&ShellLink::name, &ShellLink::arguments, &ShellLink::workingDir,
                     &ShellLink::iconLocation}) {
    EXPECT_EQ((*after).*field, (*before).*field);
  }
  EXPECT_EQ(after->iconIndex, 23);
  EXPECT_EQ(after->hotKey, 0x0653);
  EXPECT_EQ(after->showCommand, platform::shell::kShowMaximized);
  ASSERT_TRUE(after->findBlock(platform::shell::blocksig::PropertyStore));
  EXPECT_EQ(after->findBlock(platform::shell::blocksig::PropertyStore)->data, "\x05\x06\x07");
  TShortCut read;
  read.LoadFromFile("C:\\Users\\User\\Desktop\\Scanner.lnk");
  EXPECT_EQ(read.Path(), "C:\\Program Files\\Scanner 2\\scanner.exe");

  if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lnkinfo";
  const std::string info = Lnkinfo("C:\\Users\\User\\Desktop\\Scanner.lnk");
  for (const char* line :
       {"Local path\t\t\t: C:\\Program Files\\Scanner 2\\scanner.exe",
        "Description\t\t\t: Scan documents",
        "Relative path\t\t\t: ..\\..\\..\\Program Files\\Scanner 2\\scanner.exe",
        "Working directory\t\t: C:\\Users\\User\\Documents",
        "Command line arguments\t\t: /duplex /dpi 300",
        "Icon location\t\t\t: C:\\Windows\\System32\\shell32.dll",
        "Environment variables location\t: C:\\Program Files\\Scanner 2\\scanner.exe",
        "Long name\t\t: Scanner 2", "Long name\t\t: scanner.exe"}) {
    EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
  }
  EXPECT_EQ(info.find("Machine identifier"), std::string::npos) << info;
}

TEST_F(ShortcutsCleanup, TheCheckupRepairDeletesTheCheckedBrokenShortcuts) {
  Link("C:\\Users\\User\\Desktop\\Gone.lnk", "C:\\Gone\\gone.exe",
       [](ShellLink& link) { link.arguments = std::string(400, 'a'); });
  Link("C:\\Users\\User\\Desktop\\Old.lnk", "C:\\Gone\\old.exe");
  File("C:\\Windows\\explorer.exe");
  Link("C:\\Users\\User\\Desktop\\Sound.lnk", "C:\\Windows\\explorer.exe");
  const std::string sound = Bytes("C:\\Users\\User\\Desktop\\Sound.lnk");
  const auto sizes = Bytes("C:\\Users\\User\\Desktop\\Gone.lnk").size() +
                     Bytes("C:\\Users\\User\\Desktop\\Old.lnk").size();
  tool_.LoadOptions();
  tool_.StartQuickCleanup();
  ASSERT_EQ(tool_.ShortcutsFound(), 2);
  std::vector<std::string> progress;
  tool_.OnRemoveProgress = [&](void*, int32_t p, int32_t m, const std::string& msg) {
    progress.push_back(std::to_string(p) + "/" + std::to_string(m) + " " + msg);
  };
  tool_.RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  EXPECT_FALSE(platform::pathExists("C:\\Users\\User\\Desktop\\Gone.lnk"));
  EXPECT_FALSE(platform::pathExists("C:\\Users\\User\\Desktop\\Old.lnk"));
  EXPECT_EQ(Bytes("C:\\Users\\User\\Desktop\\Sound.lnk"), sound);
  EXPECT_EQ(tool_.ShortcutsRemoved(), 2);
  EXPECT_EQ(tool_.SpaceFreed(), static_cast<int64_t>(sizes));
  EXPECT_EQ(tool_.RepairResultsDescription(), "Repaired 2 broken shortcuts.");
  EXPECT_EQ(tool_.RunningRepairedCount, 2);
  EXPECT_EQ(tool_.BrokenShortcuts().Count(), 0);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].substr(0, 14), "1/2 Repairing ");

  // A second scan finds nothing; a repair of nothing says so.
  tool_.StartQuickCleanup();
  EXPECT_EQ(tool_.ShortcutsFound(), 0);
  tool_.RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  EXPECT_EQ(tool_.RepairResultsDescription(), "No broken shortcuts found.");
}

TEST_F(ShortcutsCleanup, FailedRepairsAreCountedAndSaidAndOnlyScannedLinksAreTouched) {
  Link("C:\\Links\\a.lnk", "C:\\Gone\\a.exe");
  Link("C:\\Links\\b.lnk", "C:\\Gone\\b.exe");
  Link("C:\\Other\\c.lnk", "C:\\Gone\\c.exe");
  tool_.LoadOptions();
  ScanFolder("C:\\Links");
  ASSERT_EQ(tool_.ShortcutsFound(), 2);
  // One link went away after the scan; another item names a link the scan never met.
  ASSERT_FALSE(platform::deleteFile("C:\\Links\\a.lnk"));
  TBrokenShortcutItem* foreign = tool_.BrokenShortcuts().Add();
  foreign->FileName = "C:\\Other\\c.lnk";
  ASSERT_FALSE(platform::deleteFile("C:\\Links\\b.lnk"));
  tool_.RepairBrokenShortcuts(true, TShortcutRepairMode::srmAll);
  EXPECT_EQ(tool_.ShortcutsFailed(), 3);
  EXPECT_EQ(static_cast<ILogShortcutRepairInfo&>(tool_).GetShortcutsFailed(), 3);
  EXPECT_EQ(tool_.ShortcutsRemoved(), 0);
  EXPECT_EQ(tool_.RepairResultsDescription(), "Failed to repair 3 broken shortcuts.");
  EXPECT_TRUE(platform::fileExists("C:\\Other\\c.lnk"));
  EXPECT_EQ(tool_.BrokenShortcuts().Count(), 0) << "failed items leave the list too";
  EXPECT_EQ(tool_.RunningRepairedCount, 0);

  // A link reached through a linked folder is not deleted, though the scan met it there.
  Link("C:\\Real\\d.lnk", "C:\\Gone\\d.exe");
  std::filesystem::create_directory_symlink(*platform::toLinuxPath("C:\\Real"),
                                            *platform::toLinuxPath("C:\\Linked"));
  ScanFolder("C:\\Linked");
  ASSERT_EQ(Found(),
            (std::map<std::string, std::string>{{"C:\\Linked\\d.lnk", "C:\\Gone\\d.exe"}}));
  tool_.RepairBrokenShortcuts(true, TShortcutRepairMode::srmAll);
  EXPECT_TRUE(platform::fileExists("C:\\Real\\d.lnk"));
  EXPECT_EQ(tool_.RepairResultsDescription(), "Failed to repair 1 broken shortcut.");
}

TEST_F(ShortcutsCleanup, ACancelStopsTheRepairBeforeTheNextItem) {
  for (const char* name : {"a", "b", "c"}) {
    Link(std::string("C:\\Links\\") + name + ".lnk", std::string("C:\\Gone\\") + name + ".exe");
  }
  tool_.LoadOptions();
  ScanFolder("C:\\Links");
  tool_.OnRemoveProgress = [this](void*, int32_t position, int32_t, const std::string&) {
    if (position == 2) tool_.StopRepair();
  };
  tool_.RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  EXPECT_TRUE(tool_.RepairCanceled());
  EXPECT_EQ(tool_.ShortcutsRemoved(), 2) << "the item that asked to stop was repaired";
  EXPECT_EQ(tool_.BrokenShortcuts().Count(), 2) << "and stays in the list with the unrepaired one";
  EXPECT_EQ(tool_.RepairResultsDescription(), "Repaired 2 broken shortcuts.");

  TtalvoShortcutsCleanupTool other{kKey, TLogUsageType::tlutHomepage, true};
  other.SetIsCancelled(true);
  other.RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  EXPECT_EQ(other.RepairResultsDescription(), "Canceled.");
}

TEST_F(ShortcutsCleanup, OptionSetsLiveInTheRegistryWithTheirDefaults) {
  tool_.LoadOptions();
  const TtalvoShortcutsCleanupOptions& automatic = tool_.AutomaticOptions();
  EXPECT_FALSE(automatic.SearchForNewTargets);
  EXPECT_TRUE(automatic.IgnoreRemovableMediaRef);
  EXPECT_FALSE(automatic.AutoAssignNewTargets);
  EXPECT_TRUE(automatic.DeleteUnfixableShortcuts);
  EXPECT_EQ(automatic.ChangeMethod, TtalvoChangeMethod::rmDelete);
  EXPECT_TRUE(automatic.SaveUndo);
  EXPECT_TRUE(
      RegistryKeyExists(HKEY_CURRENT_USER, std::string(kKey) + "\\Automatic Options", false));
  EXPECT_TRUE(tool_.AdvancedOptions().AutoAssignNewTargets);
  EXPECT_EQ(tool_.CurrentRepairMode(),
            TShortcutRepairMethod{TShortcutRepairMethodFlag::srmDeleteIfNoTarget});
  EXPECT_EQ(tool_.GetChangeMethod(), TtalvoChangeMethod::rmSaveUndoInformation);

  const std::string automaticKey = std::string(kKey) + "\\Automatic Options";
  for (const char* method : {"rmNone", "rmSaveUndoInformation", "rmNoSuchMethod", "rmDelete"}) {
    ASSERT_TRUE(
        WriteRegistryString(automaticKey, "Change Method", method, false, HKEY_CURRENT_USER));
    tool_.LoadOptions();
    EXPECT_EQ(tool_.AutomaticOptions().ChangeMethod, TtalvoChangeMethod::rmDelete) << method;
  }
  ASSERT_TRUE(WriteRegistryString(automaticKey, "Change Method", "rmMoveToRecycleBin", false,
                                  HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryString(automaticKey, "Delete unfixable shortcuts", "not a number", false,
                                  HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryBool(automaticKey, "Automatically assign new targets", true, false,
                                HKEY_CURRENT_USER));
  tool_.LoadOptions();
  EXPECT_EQ(tool_.GetChangeMethod(), TtalvoChangeMethod::rmMoveToRecycleBin);
  EXPECT_TRUE(tool_.AutomaticOptions().DeleteUnfixableShortcuts) << "a mistyped value: default";
  EXPECT_EQ(tool_.CurrentRepairMode(),
            (TShortcutRepairMethod{TShortcutRepairMethodFlag::srmAssignNewTarget,
                                   TShortcutRepairMethodFlag::srmDeleteIfNoTarget}));

  // Saved and read back; Refresh re-reads the undo setting only.
  tool_.AutomaticOptions().SearchForNewTargets = true;
  tool_.AutomaticOptions().SaveUndo = false;
  tool_.SaveOptions();
  EXPECT_EQ(
      ReadRegistryInteger(automaticKey, "Search for new targets", HKEY_CURRENT_USER, false, -1), 1);
  std::string text;
  ReadRegistryString(automaticKey, "Change Method", HKEY_CURRENT_USER, text, false, "");
  EXPECT_EQ(text, "rmMoveToRecycleBin");
  ASSERT_TRUE(
      WriteRegistryBool(automaticKey, "Save undo information", true, false, HKEY_CURRENT_USER));
  tool_.AutomaticOptions().SearchForNewTargets = false;
  tool_.AutomaticOptions().Refresh();
  EXPECT_TRUE(tool_.AutomaticOptions().SaveUndo);
  EXPECT_FALSE(tool_.AutomaticOptions().SearchForNewTargets);
  tool_.AllowSaveOptions = false;
  tool_.AutomaticOptions().SaveUndo = false;
  tool_.SaveOptions();
  EXPECT_TRUE(
      ReadRegistryBool(automaticKey, "Save undo information", HKEY_CURRENT_USER, false, false));
}

TEST_F(ShortcutsCleanup, StatisticsCreditsAndTheHealthQuotient) {
  EXPECT_EQ(tool_.GetHealthQuotient(), 0) << "no statistics: no score for the count";
  Link("C:\\Links\\a.lnk", "C:\\Gone\\a.exe");
  ScanFolder("C:\\Links");
  tool_.UpdateStatisticsData();
  TShortcutsCleanupToolDBStatistics& stats = tool_.DBStatistics();
  EXPECT_TRUE(stats.GetAvailable());
  EXPECT_EQ(stats.GetCount(), 1);
  EXPECT_EQ(tool_.GetHealthQuotient(), 90);  // 1-5 broken shortcuts
  const std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<BrokenShortcutsCount>1</BrokenShortcutsCount>"), std::string::npos) << xml;
  EXPECT_EQ(VarToInt(stats.GetPropertyByName("brokenshortcutscount")), 1);
  TShortcutsCleanupToolDBStatistics read;
  read.SetCustomData(xml);
  EXPECT_EQ(read.GetBrokenShortcutsCount(), 1);
  tool_.ClearResults(TOperationMode::tomQuick);
  EXPECT_EQ(tool_.GetHealthQuotient(), 100);
  EXPECT_EQ(tool_.GetLastQuickAnalysis(), 0);
  tool_.SetLastQuickAnalysis(Now());
  EXPECT_TRUE(stats.GetValidAnalysisExists());

  // A running credit makes the quotient 0; the manual credit moves the automatic one too.
  EXPECT_EQ(tool_.GetActualRepairCredit(), 0);
  tool_.SetAutoRepairCredit(Now() + 1);
  EXPECT_EQ(tool_.GetHealthQuotient(), 0);
  const TDateTime manual = Now() + 2;
  tool_.SetManualRepairCredit(manual);
  EXPECT_EQ(tool_.GetManualRepairCredit(), manual);
  EXPECT_EQ(tool_.GetAutoRepairCredit(), manual);
  EXPECT_EQ(tool_.GetActualRepairCredit(), manual);
  tool_.SetAutoRepairCredit(Now() - 1);
  tool_.SetManualRepairCredit(Now() - 1);
  EXPECT_EQ(tool_.GetHealthQuotient(), 100);
  EXPECT_EQ(tool_.StateDefs().AutoRepairCreditDefaultDelta, 168);

  // Expected durations: both parts, the scan alone, the removal alone.
  tool_.ScanDuration = 10;
  tool_.DeepScanDuration = 100;
  tool_.RemoveDuration = 1;
  tool_.RemoveUndoDuration = 2;
  tool_.LoadOptions();
  EXPECT_EQ(tool_.GetDuration(TOperationMode::tomQuick, true, true), 12);
  EXPECT_EQ(tool_.GetDuration(TOperationMode::tomDeep, true, false), 100);
  EXPECT_EQ(tool_.GetDuration(TOperationMode::tomQuick, false, true), 2);
  EXPECT_EQ(tool_.GetDuration(TOperationMode::tomNone, false, true), 1);
}

TEST_F(ShortcutsCleanup, TheScansFacePassesEventsAndFindings) {
  Link("C:\\Users\\User\\Desktop\\Gone.lnk", "C:\\Gone\\gone.exe",
       [](ShellLink& link) { link.workingDir = "C:\\Gone"; });
  auto face = MakeShortcutsCleanupTool(kKey, true, TLogUsageType::tlutHomepage, true);
  ASSERT_TRUE(face);
  std::vector<std::string> events;
  face->OnSearchBegin = [&] { events.push_back("begin"); };
  face->OnPreSearchBegin = [&] { events.push_back("pre-begin"); };
  face->OnPreSearchEnd = [&] { events.push_back("pre-end"); };
  face->OnSearchDone = [&] { events.push_back("done"); };
  int progress = 0;
  face->OnSearchProgress = [&](int32_t, int32_t max, const std::string&) {
    EXPECT_EQ(max, 100);
    ++progress;
  };
  face->LoadOptions();
  face->StartQuickCleanup();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "begin");
  EXPECT_EQ(events[1], "pre-begin");
  EXPECT_EQ(events[2], "pre-end");
  EXPECT_EQ(events.back(), "done");
  EXPECT_GT(progress, 0);
  EXPECT_FALSE(face->IsCancelled());
  const auto broken = face->BrokenShortcuts();
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].FileName, "C:\\Users\\User\\Desktop\\Gone.lnk");
  EXPECT_EQ(broken[0].Path, "C:\\Gone\\gone.exe");
  face->UpdateStatisticsData();
  EXPECT_EQ(face->StatisticsBrokenShortcutsCount(), 1);
  EXPECT_EQ(face->StatisticsCount(), 1);

  int removed = 0;
  face->OnRemoveProgress = [&](int32_t, int32_t, const std::string&) { ++removed; };
  face->RepairBrokenShortcuts(true, TShortcutRepairMode::srmChecked);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(platform::pathExists("C:\\Users\\User\\Desktop\\Gone.lnk"));
  face->SetIsCancelled(true);
  EXPECT_TRUE(face->IsCancelled());
}

}  // namespace
}  // namespace nimbrel
