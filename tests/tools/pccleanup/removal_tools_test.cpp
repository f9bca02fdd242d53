// The removal tool base and the removal tools on small machine folders: the analysis and the
// removal with their events, progress and result texts; the temporary files with their folders;
// the downloaded program files' age; the offline folders; the Recycle Bin of each Windows
// version; a browser cache through its test; the statistics record.
#include <gtest/gtest.h>

#include <functional>

#include "helpers/talvoFileTools.h"
#include "pccleanup_test_support.h"
#include "platform/shell/recycle_bin.h"
#include "platform/text.h"
#include "tools/pccleanup/talvoPcCleanupRemovalTools.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::kSid;
using test::kTemp;

// Adds nothing to ClutterMachine; it gives the tests below the machine set-up under a suite name
// of their own.
class RemovalTools : public test::ClutterMachine {};

// One tool object goes through four runs here: a real removal, a test run, an analysis and a
// removal with nothing to find. Reset() between them brings the tool back to the unmeasured state,
// so that the next Remove() searches again.
TEST_F(RemovalTools, ARemovalOfThreeFilesReportsItsWay) {
  TTempWinFilesRemoval tool(TLogUsageType::tlutHomepage);
  // -1 stands for "not measured yet" and differs from 0, which a finished run gives when it found
  // or freed nothing.
  EXPECT_EQ(tool.SpaceOccupied(), -1);
  EXPECT_EQ(tool.SpaceFreed(), -1);
  EXPECT_TRUE(tool.BypassCheckStrategy());
  file(kTemp + "a.tmp", 100);
  file(kTemp + "b.tmp", 200);
  file(kTemp + "c.tmp", 300);
  EventLog log;
  log.attach(tool);

  // Not analysed: the removal analyses first and its search announces the work.
  tool.Remove(false, false, false);
  EXPECT_TRUE(log.starting("analyze").empty());
  EXPECT_EQ(log.starting("work begin").size(), 1u);
  EXPECT_EQ(log.starting("work done").size(), 1u);
  std::vector<std::string> removing;
  // The progress counts files, not bytes: with three files it goes 1/3, 2/3, 3/3, rounded to 33,
  // 67 and 100. By bytes the first file would give 100 of 600, which is 17. substr(5, 3) skips
  // "work " and takes three characters, so a two-digit number brings its blank along.
  for (const std::string& line : log.starting("work ")) {
    if (line.find(" Removing ") != std::string::npos) removing.push_back(line.substr(5, 3));
  }
  EXPECT_EQ(removing, (std::vector<std::string>{"33 ", "67 ", "100"}));
  // The completion text at 100 comes before the closing event, so the two last lines have a fixed
  // order.
  EXPECT_EQ(log.lines.back(), "work done");
  EXPECT_EQ(log.lines[log.lines.size() - 2], "work 100 Cleanup complete");
  EXPECT_EQ(tool.SpaceOccupied(), 600);
  EXPECT_EQ(tool.SpaceFreed(), 600);
  EXPECT_EQ(tool.FilesRemovedCount(), 3);
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 600 bytes of drive space.");
  EXPECT_FALSE(platform::pathExists(kTemp + "b.tmp"));
  EXPECT_EQ(tool.GetChangeMethod(), TtalvoChangeMethod::rmDelete);

  // In test mode nothing is deleted and each file reports 0.
  file(kTemp + "a.tmp", 100);
  // The first run deleted both files, so they are made again; their 300 bytes are what the
  // analysis further down must find.
  file(kTemp + "b.tmp", 200);
  tool.Reset();
  EXPECT_EQ(tool.SpaceOccupied(), -1);
  EXPECT_EQ(tool.SpaceFreed(), -1);
  // Without this the lines of the first run would be mixed into those collected next.
  log.lines.clear();
  // The first argument asks for undo information and the third turns on the test mode; the second,
  // used below, stops after the analysis.
  tool.Remove(true, false, true);
  removing.clear();
  for (const std::string& line : log.starting("work ")) {
    // Two characters are enough here: the digit 0 and the blank after it.
    if (line.find(" Removing ") != std::string::npos) removing.push_back(line.substr(5, 2));
  }
  EXPECT_EQ(removing, (std::vector<std::string>{"0 ", "0 "}));
  EXPECT_TRUE(platform::fileExists(kTemp + "a.tmp"));
  // The run took place, so the value is 0 and no longer the -1 that Reset() left.
  EXPECT_EQ(tool.SpaceFreed(), 0);
  EXPECT_EQ(tool.GetChangeMethod(), TtalvoChangeMethod::rmSaveUndoInformation)
      << "the removal's own choice, whatever the options say";

  // Analysing only: nothing goes, the result text stays.
  tool.Reset();
  tool.Remove(false, true, false);
  EXPECT_TRUE(platform::fileExists(kTemp + "a.tmp"));
  // 100 + 200: both files outlived the test run and are found again.
  EXPECT_EQ(tool.SpaceOccupied(), 300);
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 0 bytes of drive space.");

  // Nothing to remove.
  ASSERT_FALSE(platform::deleteFile(kTemp + "a.tmp"));
  // The platform's file calls give a value that tests as false on success, so ASSERT_FALSE demands
  // that the deletion worked.
  ASSERT_FALSE(platform::deleteFile(kTemp + "b.tmp"));
  tool.Reset();
  log.lines.clear();
  tool.Remove(false, false, false);
  // An empty list still ends with the completion text at 100, so a listener that waits for it is
  // not left hanging.
  EXPECT_EQ(log.lines[log.lines.size() - 2], "work 100 Cleanup complete");
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 0 bytes of drive space.");
}

// The files are searched in both modes with the same tool, and then removed from the list of the
// last search. What matters as much as the two files taken is what has to stay: files in use, the
// program's own folder, the target of a link and folders that are no longer empty.
TEST_F(RemovalTools, TemporaryFilesQuickAndDeepAndTheFoldersTheyLeave) {
  file(kTemp + "Setup\\data.cab", 10);
  file(kTemp + "Setup\\Disk1\\data1.cab", 20);
  ASSERT_FALSE(platform::createDirectories(kTemp + "Empty"));
  ASSERT_FALSE(platform::createDirectories(kTemp + "Outer\\Inner"));
  ASSERT_FALSE(platform::createDirectories(kTemp + "Late"));
  file(kTemp + "Nimbrel\\Disabled Entries\\Current User\\Tray.lnk", 50);
  // Writing a file and deleting it again leaves an empty folder inside the program's own one. It
  // must stay, while the equally empty folder directly below TEMP goes.
  file(kTemp + "Nimbrel\\Empty\\.keep", 0);
  ASSERT_FALSE(platform::deleteFile(kTemp + "Nimbrel\\Empty\\.keep"));
  file(kTemp + "busy.log", 40);
  // The file is held with read sharing only, so Windows would refuse to delete it; the search has
  // to leave it out.
  holdOpen(kTemp + "busy.log", platform::fileshare::Read);
  test::TempDir outside;
  test::writeFile(outside / "precious.txt", "keep");
  // The link leads out of TEMP. A search that followed it would list precious.txt and the removal
  // would delete a file that is not temporary at all.
  fs::create_directory_symlink(outside.path(), linuxPath(kTemp + "Link"));

  TTempWinFilesRemoval tool(TLogUsageType::tlutHomepage);
  std::vector<std::string> found[2];
  // There is no Reset() between the two searches: the second must replace the list of the first.
  // If it appended, the second list would hold four names and differ from the first.
  for (TRepairMode mode : {TRepairMode::rmQuick, TRepairMode::rmComprehensive}) {
    tool.CleanupMode = mode;
    tool.Analyze();
    ASSERT_TRUE(tool.IsAnalyzed());
    std::vector<std::string>& names = found[mode == TRepairMode::rmQuick ? 0 : 1];
    for (int32_t i = 0; i < tool.JunkFiles().Count(); ++i) {
      names.push_back(tool.JunkFiles().Items(i)->FullName());
    }
    // Sorting makes the comparison independent of the search order. Upper case comes before lower
    // case, so "Disk1" stands before "data.cab".
    std::sort(names.begin(), names.end());
  }
  EXPECT_EQ(found[0], found[1]);
  EXPECT_EQ(found[0], (std::vector<std::string>{kTemp + "Setup\\Disk1\\data1.cab",
                                                kTemp + "Setup\\data.cab"}))
      << "neither the file held open, the program's own folder nor the link";
  // The loop ended in the comprehensive mode, for which the weights are 100 and 10. They follow
  // CleanupMode at the time of the call, so changing it below gives 2 and 4 without a new
  // analysis.
  EXPECT_EQ(tool.OperationMode, TOperationMode::tomDeep);
  EXPECT_EQ(tool.AnalyseWeigh(), 100);
  EXPECT_EQ(tool.RepairWeigh(), 10);
  tool.CleanupMode = TRepairMode::rmQuick;
  EXPECT_EQ(tool.AnalyseWeigh(), 2);
  EXPECT_EQ(tool.RepairWeigh(), 4);

  // A file that arrived after the scan keeps its folder.
  file(kTemp + "Late\\new.tmp", 5);
  // The tool is already analysed, so this works from the existing list, made while "Late" was
  // still empty.
  tool.Remove(false, false, false);
  // 10 + 20 for the two .cab files; the 5 bytes of new.tmp are not in the list and do not count.
  EXPECT_EQ(tool.SpaceFreed(), 30);
  for (const char* gone : {"Setup\\Disk1", "Setup\\data.cab", "Empty", "Outer\\Inner"}) {
    EXPECT_FALSE(platform::pathExists(kTemp + gone)) << gone;
  }
  // A folder whose content was a folder is not empty when its turn comes (parents come first):
  // it goes in a later run. The others stay.
  for (const char* kept : {"Setup", "Outer", "Late\\new.tmp", "busy.log", "Nimbrel\\Empty",
                           "Nimbrel\\Disabled Entries\\Current User\\Tray.lnk"}) {
    EXPECT_TRUE(platform::pathExists(kTemp + kept)) << kept;
  }
  EXPECT_TRUE(platform::pathExists(ProgramTempFolder2() + "maintenance.xml"));
  // Neither the link nor what it points to was touched.
  EXPECT_EQ(test::readFile(outside / "precious.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(linuxPath(kTemp + "Link")));
}

// The paths are built from the configuration itself, so a folder added there is tested without a
// change here.
TEST_F(RemovalTools, EveryExcludedFolderOfTheConfigurationHoldsAtAnyDepth) {
  // A file below each excluded folder of maintenance.xml, at a depth below TEMP, in another case.
  TtalvoJunkFilesOptions defaults;
  defaults.LoadFromXML();
  std::vector<std::string> kept;
  for (int32_t i = 0; i < defaults.FoldersToExclude().Count(); ++i) {
    const std::string location = defaults.FoldersToExclude().Items(i)->Location();
    const std::string path =
        kTemp + "d" + std::to_string(i) + "\\x\\" + platform::toUpper(location) + "deep\\f.tmp";
    file(path, 3);
    kept.push_back(path);
  }
  // Guards the test against passing for nothing: with an empty list the loops would check no
  // folder.
  ASSERT_GE(kept.size(), 18u);
  // A neighbour of an excluded folder at the same depth. That it is found shows that the search
  // gets this far down and that the other files are missing because of their folder, not their
  // depth.
  file(kTemp + "d0\\x\\plain\\taken.tmp", 4);
  TTempWinFilesRemoval tool(TLogUsageType::tlutHomepage);
  tool.Analyze();
  ASSERT_EQ(tool.JunkFiles().Count(), 1);
  EXPECT_EQ(tool.JunkFiles().Items(0)->FullName(), kTemp + "d0\\x\\plain\\taken.tmp");
  EXPECT_EQ(tool.SpaceOccupied(), 4);
  tool.Remove(false, false, false);
  EXPECT_EQ(tool.SpaceFreed(), 4);
  for (const std::string& path : kept) EXPECT_TRUE(platform::fileExists(path)) << path;
}

// Without the list of excluded folders a search could take files that must stay, so a tool that
// cannot read it lists nothing and gives its reason in NotMeasured().
TEST_F(RemovalTools, WithoutAReadableConfigurationTheFileToolsMeasureNothing) {
  file(kTemp + "junk.tmp", 7);
  const std::string xml = ProgramTempFolder2() + "maintenance.xml";
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"no file", [&] { ASSERT_FALSE(platform::deleteFile(xml)); }, "could not be found"},
      {"a file that does not parse", [&] { write(xml, "<MaintenanceWizard><Junk"); },
       "could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an intact configuration, so that the damage of the case before does
    // not count.
    writeMaintenanceXML();
    c.damage();
    // The tools are made after the damage and anew in each pass, so nothing loaded earlier can
    // help them.
    TTempWinFilesRemoval temp(TLogUsageType::tlutHomepage);
    temp.Analyze();
    EXPECT_NE(temp.NotMeasured().find(c.reason), std::string::npos) << temp.NotMeasured();
    EXPECT_EQ(temp.JunkFiles().Count(), 0);
    TOfflineFilesRemoval offline(TLogUsageType::tlutHomepage);
    offline.Analyze();
    if (std::string(c.what) == "no file") {
      EXPECT_FALSE(offline.NotMeasured().empty());
    }
  }
  // With the file back, the analysis measures again.
  writeMaintenanceXML();
  TTempWinFilesRemoval temp(TLogUsageType::tlutHomepage);
  temp.Analyze();
  EXPECT_TRUE(temp.NotMeasured().empty()) << temp.NotMeasured();
  // The 7 bytes of junk.tmp were there all along, so the empty lists above came from the
  // configuration and not from an empty TEMP.
  EXPECT_EQ(temp.SpaceOccupied(), 7);
  TEmptyRecycleBinRemoval bin(TLogUsageType::tlutHomepage);
  bin.Analyze();
  EXPECT_TRUE(bin.NotMeasured().empty()) << "the Recycle Bin needs no configuration";
}

// The limit is strict: a file of exactly 30 days stays and one of 31 days goes. The installer
// below the second folder shows that subfolders are searched as well.
TEST_F(RemovalTools, DownloadedProgramFilesOlderThanThirtyDays) {
  const std::string folder = "C:\\Windows\\Downloaded Program Files\\";
  struct Case {
    const char* name;
    int daysAgo;
    bool taken;
  } cases[] = {{"recent.ocx", 1, false}, {"thirty.ocx", 30, false}, {"older.ocx", 31, true}};
  for (const Case& c : cases) file(folder + c.name, 8, c.daysAgo);
  file("C:\\Windows\\Downloaded Installations\\{A1}\\setup.msi", 8, 90);
  TDownloadedProgramFilesRemoval tool(TLogUsageType::tlutHomepage);
  tool.Analyze();
  std::vector<std::string> names;
  for (int32_t i = 0; i < tool.JunkFiles().Count(); ++i) {
    // FileName is the bare name without its folder, which is enough because the names differ.
    names.push_back(tool.JunkFiles().Items(i)->FileName);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"older.ocx", "setup.msi"}));
  EXPECT_EQ(tool.GetRealToolID(), 34);
  EXPECT_EQ(tool.JunkFiles().TableName, "PcCleanup.Unused");
}

TEST_F(RemovalTools, OfflineFilesFromTheirFoldersAndNothingWithoutTheConfiguration) {
  // The sizes are different powers of ten, so a sum shows which files went into it: 111 is the
  // first three, 1000 the last one.
  file("C:\\Windows\\Offline Web Pages\\news\\today.mht", 100);
  file("C:\\Windows\\PCHEALTH\\HELP\\Offline Cache\\help.chm", 10);
  file("C:\\ProgramData\\Microsoft\\MSDAIPP\\Offline\\doc.xml", 1);
  file("C:\\Windows\\CSC\\v2.0.6\\namespace\\server\\share.dat", 1000);
  TTempOfflineFilesRemoval temporary(TLogUsageType::tlutHomepage);
  TOfflineFilesRemoval offline(TLogUsageType::tlutHomepage);
  temporary.Analyze();
  offline.Analyze();
  EXPECT_EQ(temporary.FilesFoundCount(), 3);
  EXPECT_EQ(temporary.SpaceOccupied(), 111);
  EXPECT_EQ(offline.FilesFoundCount(), 1);
  EXPECT_EQ(offline.SpaceOccupied(), 1000);
  EXPECT_EQ(temporary.ToolName(), "Temporary Offline Files");
  EXPECT_EQ(offline.ToolIndex(), 7);

  ASSERT_FALSE(platform::deleteFile(ProgramTempFolder2() + "maintenance.xml"));
  // The same tool is analysed again without Reset(). The 1000 bytes of the first analysis must
  // give way to 0, not stay and not become -1.
  offline.Analyze();
  EXPECT_TRUE(offline.IsAnalyzed()) << "an analysis without the configuration still counts";
  EXPECT_EQ(offline.SpaceOccupied(), 0);
  EXPECT_EQ(offline.FilesFoundCount(), 0);
}

// The Recycle Bin on each Windows version, with a removable drive's bin counted too.
TEST_F(RemovalTools, TheRecycleBinOfEachVersion) {
  struct Version {
    const char* what;
    uint32_t major, minor;
  } versions[] = {{"Windows 7, $I version 1", 6, 1},
                  {"Windows 10, $I version 2", 10, 0},
                  {"Windows XP, INFO2", 5, 1}};
  // The passes share one machine, so each must leave an empty bin, no open file and no drive E
  // behind for the next.
  for (const Version& v : versions) {
    SCOPED_TRACE(v.what);
    windows(v.major, v.minor);
    const bool xp = v.major < 6;
    auto item = [&](char drive, const std::string& id, uint64_t size, uint32_t index) {
      const std::string root = std::string(1, drive) + ":\\";
      if (xp) {
        const std::string bin = root + "RECYCLER\\" + kSid + "\\";
        std::string record = platform::toAnsi(root + "old\\" + id + ".dat");
        // The ANSI path fills a fixed field of 260 bytes, padded with zeros.
        record.resize(260, '\0');
        // Five 32-bit numbers, lowest byte first, with the index at the start and the size at the
        // end: 1000 is 0x3E8 and becomes E8 03 00 00.
        for (uint32_t w : {index, uint32_t{2}, 0u, 0u, static_cast<uint32_t>(size)}) {
          for (int b = 0; b < 4; ++b) record += static_cast<char>((w >> (8 * b)) & 0xFF);
        }
        std::string wide = platform::utf8ToUtf16le(root + "old\\" + id + ".dat");
        // The same path in UTF-16 fills 520 bytes, so a whole record is 260 + 20 + 520 = 800
        // bytes.
        wide.resize(520, '\0');
        // A second item is appended to the records already there; the header is made for the first
        // one only. Its length is given because the text contains zero bytes, at the first of
        // which a plain C string would end.
        std::string info2 = platform::fileExists(bin + "INFO2")
                                ? test::readFile(linuxPath(bin + "INFO2"))
                                : std::string("\x05\0\0\0\0\0\0\0\0\0\0\0\x20\x03\0\0\0\0\0\0", 20);
        write(bin + "INFO2", info2 + record + wide);
        write(bin + "Dc" + std::to_string(index) + ".dat", std::string(size, 'r'));
      } else {
        const std::string bin = root + "$Recycle.Bin\\" + kSid + "\\";
        write(bin + "$I" + id + ".dat",
              platform::shell::makeRecycleInfo(
                  {v.major >= 10 ? 2u : 1u, size, 0, root + "old\\" + id + ".dat"}));
        write(bin + "$R" + id + ".dat", std::string(size, 'r'));
      }
    };
    TEmptyRecycleBinRemoval tool(TLogUsageType::tlutHomepage);
    tool.Analyze();
    EXPECT_EQ(tool.JunkFiles().Count(), 0) << "an empty bin is no item";
    EXPECT_EQ(tool.SpaceOccupied(), 0);

    item('C', "AAA", 1000, 1);
    item('C', "BBB", 24, 2);
    // The new drive goes to the end of the list, which the pop_back() at the end of the pass
    // relies on. It must exist before an item is put into its bin.
    ASSERT_FALSE(machine_.machine().update([](platform::MachineState& s) {
      platform::DriveEntry d;
      d.letter = 'E';
      d.folder = "drives/E";
      d.type = platform::DriveType::Removable;
      d.fileSystem = "NTFS";
      s.drives.push_back(d);
    }));
    item('E', "CCC", 3, 1);
    EventLog log;
    log.attach(tool);
    tool.Analyze();
    // The list has one entry for each drive with a filled bin, not one for each deleted file, and
    // the entry's text is in FileName.
    ASSERT_EQ(tool.JunkFiles().Count(), 2);
    EXPECT_EQ(tool.JunkFiles().Items(0)->FileName, "There are 2 files on drive C:\\.");
    EXPECT_EQ(tool.JunkFiles().Items(0)->Size(), 1024);
    EXPECT_EQ(tool.JunkFiles().Items(1)->FileName, "There are 1 files on drive E:\\.");
    // 1000 + 24 on C and 3 on E.
    EXPECT_EQ(tool.SpaceOccupied(), 1027);
    EXPECT_EQ(tool.FilesFoundCount(), 0) << "the tool counts no files";
    auto has = [&](const std::string& line) {
      return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
    };
    EXPECT_TRUE(has("analyze 25 Calculating Recycle Bin size..."));
    EXPECT_TRUE(has("analyze 100 Search is done"));

    tool.Remove(false, false, false);
    EXPECT_EQ(tool.SpaceFreed(), 1027);
    // Here the occupied space drops to 0 after the removal, while the temporary files tool keeps
    // the size it found.
    EXPECT_EQ(tool.SpaceOccupied(), 0);
    EXPECT_EQ(tool.FilesRemovedCount(), 0);
    // 1027 / 1024 is 1.003, shown with two decimals.
    EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 1.00 KB of drive space.");
    EXPECT_TRUE(has("work 75 Emptying Recycle Bin..."));
    EXPECT_EQ(log.lines.back(), "work 100 Emptying Recycle Bin...");
    platform::shell::QueryRecycleBinInfo info;
    // The empty root asks for the bins of all drives together; 0 as the result means success.
    EXPECT_EQ(platform::shell::queryRecycleBin("", info), 0u);
    EXPECT_EQ(info.i64NumItems, 0);

    // An item held open stays; what went counts as freed.
    item('C', "DDD", 500, 3);
    item('C', "EEE", 70, 4);
    // Holds the content file of DDD, which under XP is named after its index 3.
    holdOpen(xp ? "C:\\RECYCLER\\" + kSid + "\\Dc3.dat"
                : "C:\\$Recycle.Bin\\" + kSid + "\\$RDDD.dat");
    // Reset() makes the removal search again; otherwise it would work with what it knew before DDD
    // and EEE arrived.
    tool.Reset();
    tool.Remove(false, false, false);
    // 570 bytes before and 500 after, so 70 were freed.
    EXPECT_EQ(tool.SpaceFreed(), 70);
    ASSERT_EQ(tool.JunkFiles().Count(), 1);
    EXPECT_EQ(tool.JunkFiles().Items(0)->FileName, "There are 1 files on drive C:\\.");
    // Releases the held file and takes drive E away, after which the bin on C can be emptied
    // completely for the next version.
    ASSERT_FALSE(machine_.machine().update([](platform::MachineState& s) {
      s.openFiles.clear();
      s.drives.pop_back();
    }));
    EXPECT_EQ(platform::shell::emptyRecycleBin("", 0), 0u);
  }
}

TEST_F(RemovalTools, ABrowserCacheThroughItsTest) {
  EXPECT_FALSE(TSafariCacheFilesRemoval::IsAvailable());
  // The text is in .reg form, where a backslash in a value is doubled, and C++ doubles it once
  // more: four here are one in the registry.
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Apple Computer, Inc.\\Safari]\n"
      "\"BrowserExe\"=\"C:\\\\Program Files (x86)\\\\Safari\\\\Safari.exe\"\n");
  EXPECT_TRUE(TSafariCacheFilesRemoval::IsAvailable());
  const std::string db = "C:\\Users\\User\\AppData\\Local\\Apple Computer\\Safari\\Cache.db";
  file(db, 4096);
  TSafariCacheFilesRemoval tool(TLogUsageType::tlutHomepage);
  EXPECT_EQ(tool.ClassName(), "TSafariCacheFilesRemoval");
  EXPECT_EQ(tool.ToolName(), "Safari Cache Files");
  EXPECT_EQ(tool.JunkFiles().TableName, "PcCleanup.SBCache");
  // The index and the real tool ID are separate numbers and must not be swapped.
  EXPECT_EQ(tool.ToolIndex(), 10);
  EXPECT_EQ(tool.GetRealToolID(), 2);
  EXPECT_EQ(tool.SpaceFreed(), -1);
  EventLog log;
  log.attach(tool);
  tool.Analyze();
  EXPECT_EQ(log.starting("analyze begin").size(), 1u);
  ASSERT_EQ(tool.JunkFiles().Count(), 1);
  EXPECT_EQ(tool.JunkFiles().Items(0)->FullName(), db);
  EXPECT_EQ(tool.SpaceOccupied(), 4096);
  EXPECT_EQ(tool.FilesFoundCount(), 1);
  EXPECT_EQ(tool.SpaceFreed(), 0) << "0 right after a scan";
  // Undo information is asked for, and still the file is gone afterwards and its space counts as
  // freed.
  tool.Remove(true, false, false);
  EXPECT_EQ(tool.GetChangeMethod(), TtalvoChangeMethod::rmSaveUndoInformation);
  EXPECT_FALSE(platform::pathExists(db));
  EXPECT_EQ(tool.SpaceFreed(), 4096);
  EXPECT_EQ(tool.FilesRemovedCount(), 1);
  EXPECT_EQ(tool.RepairResultsDescription(), "Freed up 4 KB of drive space.");

  // The Outlook tool is made whether or not Outlook is there; it then finds nothing.
  TOutlookCacheFilesRemoval outlook(TLogUsageType::tlutHomepage);
  EXPECT_FALSE(TOutlookCacheFilesRemoval::IsAvailable());
  outlook.Analyze();
  EXPECT_EQ(outlook.SpaceOccupied(), 0);
  EXPECT_EQ(outlook.Description(), "Remove unnecessary Outlook cache files");
}

// Writes the record as XML, reads values by name and loads the XML into a second record.
TEST(RemovalToolStatistics, ItemsAndSpaceInTheStatisticsText) {
  TRemovalToolDBStatistics stats;
  stats.SetAvailable(true);
  stats.SetItemsCount(12);
  // 5 * 2^32 is 21474836480, whose lower 32 bits are zero: a step that cut the size to 32 bits
  // would turn it into 0.
  stats.SetSpaceOccupied(int64_t{5} << 32);
  EXPECT_EQ(stats.GetCount(), 12);
  const std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<ItemsCount>12</ItemsCount>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<SpaceOccupied>21474836480</SpaceOccupied>"), std::string::npos) << xml;
  // The value comes back in a variant; std::get throws if it holds another type than int64_t.
  EXPECT_EQ(std::get<int64_t>(stats.GetPropertyByName("SpaceOccupied")), int64_t{5} << 32);
  stats.SetPropertyByName("ItemsCount", int64_t{3});
  EXPECT_EQ(stats.GetItemsCount(), 3);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str()));
  TRemovalToolDBStatistics back;
  back.LoadFromXMLNode(doc.document_element());
  // The XML was made before the count was changed to 3, so the second record gets 12.
  EXPECT_EQ(back.GetItemsCount(), 12);
  EXPECT_EQ(back.GetSpaceOccupied(), int64_t{5} << 32);
}

}  // namespace
}  // namespace nimbrel
