// maintenance.xml: the built-in file read through the binding and into the junk-file options, the
// format's edge cases, and the binding's setters and lists.
#include <gtest/gtest.h>

#include <sstream>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "pccleanup_test_support.h"
#include "tools/pccleanup/talvoJunkFilesTool.h"

namespace nimbrel {
namespace {

using test::ClutterMachine;

// Checks maintenance.xml at two levels. Two tests parse a byte string with Load, take the root
// from GetMaintenanceWizard and read or write through the binding. The others let
// TtalvoJunkFilesOptions::LoadFromXML find the file in ProgramTempFolder2(), so that file has to
// be in place before a load; the fixture's SetUp puts the built-in one there, and a test
// overwrites or deletes it for other cases. The counts and versions read through the binding in
// the first test come back in the options tests, so a change to the built-in file touches both.
pugi::xml_document Load(std::string_view bytes) {
  pugi::xml_document doc;
  LoadMaintenanceXML(doc, bytes);
  return doc;
}

TEST(MaintenanceXML, TheBuiltInFileReadsThroughTheBinding) {
  const std::string_view bytes = BuiltInMaintenanceXML();
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "UTF-8 with a byte-order mark";
  pugi::xml_document doc = Load(bytes);
  auto root = GetMaintenanceWizard(doc);
  // The root is an optional, empty when the document has no acceptable root, so the test has to
  // stop here before dereferencing it.
  ASSERT_TRUE(root);
  const TXMLJunkFileToolType tool = root->JunkFileTool();
  EXPECT_EQ(tool.GetVersion(), 8500);
  EXPECT_EQ(tool.SearchPaths().Count(), 0);
  EXPECT_EQ(tool.ExtensionExcludeList().Count(), 0);
  EXPECT_EQ(tool.IncludedFoldersList().Count(), 0);

  const TXMLExtensionSearchListType masks = tool.ExtensionSearchList();
  // An assertion rather than an expectation, because the table below indexes up to entry 40.
  ASSERT_EQ(masks.Count(), 41);
  // Samples from the first index, 0, to the last, 40, with both states of Active, so a lost or
  // shifted entry shows up as a wrong name.
  struct Mask {
    int index;
    const char* name;
    const char* description;
    bool active;
  } expected[] = {{0, "*.~*", "Temporary Files", true},
                  {10, "mscreate.dir", "Temporary directory information", true},
                  {11, "0???????.nch", "Temporary cached newsgroup data", true},
                  {17, "file????._dd", "Norton Disk Doctor recovered file", false},
                  {32, "windowsupdate.log", "Windows Update log file", false},
                  {40, "*.xlk", "Excel backup files", false}};
  for (const Mask& m : expected) {
    const TXMLScanForFileType f = masks.ScanForFile(m.index);
    EXPECT_EQ(f.GetName(), m.name);
    EXPECT_EQ(f.GetDescription(), m.description);
    EXPECT_EQ(f.GetActive(), m.active) << m.name;
  }
  // 32 of the 41 masks are active, which leaves 9 switched off. Each mask also carries its own
  // version, 6500, apart from the tool's 8500.
  int active = 0;
  for (int32_t i = 0; i < masks.Count(); ++i) {
    EXPECT_EQ(masks.ScanForFile(i).GetVersion(), 6500);
    active += masks.ScanForFile(i).GetActive() ? 1 : 0;
  }
  EXPECT_EQ(active, 32);

  const TXMLExcludedFoldersListType folders = tool.ExcludedFoldersList();
  ASSERT_EQ(folders.Count(), 18);
  EXPECT_TRUE(folders.GetExcludeGlobalUndo());
  EXPECT_EQ(folders.FolderExclude(0).GetName(), "symantec shared\\virusdefs\\");
  // An entry with no description to give reads as an empty string and does not raise.
  EXPECT_EQ(folders.FolderExclude(9).GetDescription(), "");
  EXPECT_EQ(folders.FolderExclude(11).GetVersion(), 6021);
  // Names keep their letter case and trailing backslash. The next test searches the raw file for
  // this same entry.
  EXPECT_EQ(folders.FolderExclude(13).GetName(), "WinSxs\\");
  EXPECT_EQ(folders.FolderExclude(17).GetName(), "COMMON FILES\\INTUIT\\");
  for (int32_t i = 0; i < folders.Count(); ++i) {
    EXPECT_FALSE(folders.FolderExclude(i).GetAbsolutepath());
    EXPECT_TRUE(folders.FolderExclude(i).GetSubFolders());
    EXPECT_TRUE(folders.FolderExclude(i).GetActive());
  }

  const TXMLOptionsType options = tool.Options();
  EXPECT_EQ(options.OlderThan().GetDays(), 30);
  EXPECT_TRUE(options.SkipAttributes().GetSkipReadOnly());
  EXPECT_TRUE(options.SkipAttributes().GetSkipSystem());
  EXPECT_TRUE(options.SkipInUse().GetInUseByAssocApp());
  EXPECT_TRUE(options.TemporaryFolders().GetFindInWindowsTemp());
  EXPECT_TRUE(options.TemporaryFolders().GetFindEmptySubfoldersInTemp());
  EXPECT_FALSE(options.FileConditions().GetFindZeroLengthFiles());
  EXPECT_FALSE(options.FileConditions().GetFindInPrefetchCacheFolders());
}

// Loads the same object twice to show that a load replaces the lists. If it appended, the second
// pass would find 82 masks instead of 41.
TEST_F(ClutterMachine, TheOptionsTakeTheFileAndAddTheSideBySideStoreOnce) {
  TtalvoJunkFilesOptions o{std::string(kJunkFileToolKey)};
  o.SkipRecentlyUsedFiles = true;  // loading leaves it alone
  for (int pass = 0; pass < 2; ++pass) {
    o.LoadFromXML();
    EXPECT_EQ(o.Version, 8500);
    EXPECT_EQ(o.FileMasks().Count(), 41);
    EXPECT_EQ(o.FileMasks().Items(4).Mask, "*.tmp");
    EXPECT_TRUE(o.FileMasks().Items(4).Selected);
    EXPECT_FALSE(o.FileMasks().Items(17).Selected);
    EXPECT_EQ(o.FileMasks().Items(4).Version, 6500);
    // The file's "WinSxs\" is a fragment of another folder: the store is added, once.
    ASSERT_EQ(o.FoldersToExclude().Count(), 19);
    // Index 18 comes right after the file's own 18 entries (0 to 17), so the added store is the
    // last one.
    TFoldersItem* store = o.FoldersToExclude().Items(18);
    // Compared without regard to case, so the test does not depend on how the folder's name is
    // spelled.
    EXPECT_TRUE(platform::iequals(store->Location(), "Windows\\WinSxs\\"));
    EXPECT_EQ(store->Description, "Windows Side-By-Side Directory");
    EXPECT_EQ(store->Version, 8000);
    EXPECT_TRUE(store->GetChecked());
    EXPECT_EQ(o.FoldersToInclude().Count(), 0);
    EXPECT_EQ(o.FileAgeToSkip, 30);
    EXPECT_TRUE(o.GetSkipSystemAndReadOnlyFiles());
    EXPECT_TRUE(o.SkipInUseFiles);
    EXPECT_TRUE(o.FindInWindowsTemp);
    EXPECT_TRUE(o.FindEmptySubfoldersInTemp);
    EXPECT_FALSE(o.FindZeroLengthFiles);
    EXPECT_TRUE(o.AutoEstimateTemp);
    EXPECT_TRUE(o.SkipRecentlyUsedFiles);
  }
  // A file that lists the store already gets no second entry.
  std::string xml(BuiltInMaintenanceXML());
  const std::string entry = "name=\"WinSxs\\\"";
  // If the entry were not in the file, find would return npos and replace would throw, so a
  // changed built-in file cannot pass unnoticed. The new name is in lower case, which also shows
  // that the check for an existing store ignores case.
  xml.replace(xml.find(entry), entry.size(), "name=\"windows\\winsxs\\\"");
  write(ProgramTempFolder2() + "maintenance.xml", xml);
  o.LoadFromXML();
  // The entry was renamed, not added, so the file still lists 18 folders and the load adds none.
  EXPECT_EQ(o.FoldersToExclude().Count(), 18);
}

TEST_F(ClutterMachine, TheFormatsEdgeCases) {
  // Leaves JunkFileTool and MaintenanceWizard open. The loop below appends the closing tags, and
  // the parse failure further down comes from leaving them out.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><MaintenanceWizard><JunkFileTool Version=\"7\">";
  // Each body goes between the head and the closing tags, and the numbers are what the options
  // must then hold. In the last case "1" counts as true and " 0 ", blanks included, as false,
  // which gives two masks with one active.
  struct Case {
    const char* what;
    std::string body;
    int masks, activeMasks, searchPaths;
  } cases[] = {
      {"a mask without Active is not used",
       "<ExtensionSearchList><ScanForFile name=\"*.tmp\" description=\"t\"/>"
       "<ScanForFile name=\"*.bak\" Active=\"true\"/></ExtensionSearchList>",
       2, 1, 0},
      {"empty lists give empty option lists", "<SearchPaths/><ExtensionSearchList/>", 0, 0, 0},
      {"other letter case reads as missing attributes",
       "<ExtensionSearchList><ScanForFile Name=\"*.tmp\" ACTIVE=\"True\"/></ExtensionSearchList>"
       "<SearchPaths><SearchPath name=\"C:\\Data\" active=\"True\"/></SearchPaths>",
       1, 0, 1},
      {"numbers are Booleans too",
       "<ExtensionSearchList><ScanForFile name=\"a\" Active=\"1\"/>"
       "<ScanForFile name=\"b\" Active=\" 0 \"/></ExtensionSearchList>",
       2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(ProgramTempFolder2() + "maintenance.xml",
          head + c.body + "</JunkFileTool></MaintenanceWizard>");
    TtalvoJunkFilesOptions o;
    // A mask that is there before the load. If the load did not clear the list, each count would
    // be one too high, even where the file's list is empty.
    o.FileMasks().Add().Mask = "cleared first";
    o.LoadFromXML();
    EXPECT_EQ(o.Version, 7);
    ASSERT_EQ(o.FileMasks().Count(), c.masks);
    int active = 0;
    for (int32_t i = 0; i < o.FileMasks().Count(); ++i) {
      active += o.FileMasks().Items(i).Selected ? 1 : 0;
    }
    EXPECT_EQ(active, c.activeMasks);
    EXPECT_EQ(o.SearchPaths().Count(), c.searchPaths);
    if (c.searchPaths > 0) {
      // The path has active="True" in lower case, which is not the attribute Active, so it is
      // listed but not selected.
      EXPECT_FALSE(o.SearchPaths().Items(0).Selected);
    }
  }

  // What does not parse raises; a value that does not convert raises too.
  write(ProgramTempFolder2() + "maintenance.xml", head + "<ExtensionSearchList>");
  TtalvoJunkFilesOptions broken;
  // The list, the tool and the root are never closed, so the parser itself fails.
  EXPECT_THROW(broken.LoadFromXML(), EXMLDocError);
  write(
      ProgramTempFolder2() + "maintenance.xml",
      head + "<Options><OlderThan Days=\"thirty\"/></Options></JunkFileTool></MaintenanceWizard>");
  // The XML is well formed here and only the number fails to convert, hence a different exception
  // type than for a broken document.
  EXPECT_THROW(broken.LoadFromXML(), std::invalid_argument);
  write(ProgramTempFolder2() + "maintenance.xml", "<?xml version=\"1.0\"?><Other/>");
  // A well-formed document with a foreign root counts as a document error, like one that does not
  // parse.
  EXPECT_THROW(broken.LoadFromXML(), EXMLDocError);

  // Without the file nothing is loaded and the warning goes to Common.log.
  ASSERT_FALSE(platform::deleteFile(ProgramTempFolder2() + "maintenance.xml"));
  TtalvoJunkFilesOptions missing;
  // A marker value: it is still 3 after the load only if the load left the options untouched.
  missing.Version = 3;
  missing.LoadFromXML();
  EXPECT_EQ(missing.Version, 3);
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Warning: Couldn't find default settings file maintenance.xml in " +
                      ProgramTempFolder2()),
            std::string::npos);
}

TEST_F(ClutterMachine, UnderAnotherUILanguageTheLocalizedFileOrElseTheCoresFileIsRead) {
  // The UI language is the program's "Locale" setting.
  ASSERT_TRUE(
      WriteRegistryString("SOFTWARE\\talvo", "Locale", "French", false, HKEY_LOCAL_MACHINE));
  // SetUp ran this before the Locale value was written, so it has to run again for the language to
  // take effect.
  InitFoundation();
  // Puts the language back in a destructor, so that it also happens when an ASSERT leaves the test
  // early.
  struct EnglishAgain {
    ~EnglishAgain() { SetCurrentLanguage(0); }
  } englishAgain;
  TtalvoJunkFilesOptions o;
  EXPECT_EQ(o.XMLOptionsFileName(), GetLocalizedFileName("maintenance.xml"));
  EXPECT_NE(o.XMLOptionsFileName(), "maintenance.xml");
  // Only the scan core's file: it is read.
  o.LoadFromXML();
  EXPECT_EQ(o.FileMasks().Count(), 41);
  // The path falls back to the plain name although XMLOptionsFileName still gives the localized
  // one.
  EXPECT_EQ(o.XMLFilePath(), ProgramTempFolder2() + "maintenance.xml");
  TtalvoJunkFilesTool tool;
  EXPECT_TRUE(tool.ValidateTool());
  // A localized file, when there is one, comes first.
  write(ProgramTempFolder2() + o.XMLOptionsFileName(),
        "<MaintenanceWizard><JunkFileTool Version=\"9001\"><ExtensionSearchList>"
        "<ScanForFile name=\"*.fr\" Active=\"True\"/></ExtensionSearchList></JunkFileTool>"
        "</MaintenanceWizard>");
  TtalvoJunkFilesOptions localized;
  localized.LoadFromXML();
  // 9001 and a single mask can only come from the localized file, since the plain one has 8500 and
  // 41 masks.
  EXPECT_EQ(localized.Version, 9001);
  ASSERT_EQ(localized.FileMasks().Count(), 1);
  // Neither: nothing is read, and the tool cannot run.
  ASSERT_FALSE(platform::deleteFile(ProgramTempFolder2() + o.XMLOptionsFileName()));
  ASSERT_FALSE(platform::deleteFile(ProgramTempFolder2() + "maintenance.xml"));
  // The same options object gave a path before the files were deleted, so the path is looked up
  // anew at each call. The same goes for the tool's ValidateTool below.
  EXPECT_EQ(o.XMLFilePath(), "");
  EXPECT_FALSE(tool.ValidateTool());
}

TEST(MaintenanceXML, TheBindingWritesAndListsItems) {
  // SkipInUse is left out on purpose, for the setter call on a missing element further down.
  pugi::xml_document doc = Load(
      "<MaintenanceWizard><JunkFileTool><SearchPaths/><ExtensionSearchList/>"
      "<Options><OlderThan/></Options></JunkFileTool></MaintenanceWizard>");
  TXMLJunkFileToolType tool = GetMaintenanceWizard(doc)->JunkFileTool();
  tool.SetVersion(9000);
  TXMLSearchPathsType paths = tool.SearchPaths();
  // Add gives B, Insert(0) puts A before it, and Insert(5), past the end, appends C. The order is
  // then A, B, C.
  paths.Add().SetName("C:\\B");
  paths.Insert(0).SetName("C:\\A");
  paths.Insert(5).SetName("C:\\C");
  ASSERT_EQ(paths.Count(), 3);
  EXPECT_EQ(paths.SearchPath(0).GetName(), "C:\\A");
  EXPECT_EQ(paths.SearchPath(2).GetName(), "C:\\C");
  paths.SearchPath(1).SetActive(true);
  paths.SearchPath(1).SetSubFolders(false);
  tool.Options().OlderThan().SetDays(14);
  tool.Options().SkipInUse().SetInUseByAssocApp(true);  // no such element: nothing happens
  EXPECT_EQ(paths.SearchPath(7).GetName(), "") << "out of range reads as empty";
  std::ostringstream out;
  // Raw format writes no line breaks or indentation, so the output can be compared as one string.
  // The declaration is added by save, as the document has none.
  doc.save(out, "", pugi::format_raw);
  // Only attributes that were set appear, Booleans are written as True and False, and no SkipInUse
  // element was created.
  EXPECT_EQ(out.str(),
            "<?xml version=\"1.0\"?><MaintenanceWizard><JunkFileTool Version=\"9000\">"
            "<SearchPaths><SearchPath name=\"C:\\A\"/><SearchPath name=\"C:\\B\" Active=\"True\" "
            "SubFolders=\"False\"/><SearchPath name=\"C:\\C\"/></SearchPaths>"
            "<ExtensionSearchList/><Options><OlderThan Days=\"14\"/></Options></JunkFileTool>"
            "</MaintenanceWizard>");
  // The root's name has to match in letter case, and a root in a namespace is refused too.
  EXPECT_TRUE(GetMaintenanceWizard(Load("<maintenancewizard/>")) == std::nullopt);
  EXPECT_TRUE(GetMaintenanceWizard(Load("<MaintenanceWizard xmlns=\"urn:x\"/>")) == std::nullopt);
}

}  // namespace
}  // namespace nimbrel
