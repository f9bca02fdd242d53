// The Startup folders (shortcuts and files that tests make) and the old batch files.
#include "tools/startup/talvoStartupItemsFiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "helpers/Shortcts.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "startup_support.h"

namespace nimbrel {
namespace {

using S = TtalvoStartupItemStatus;
using A = TtalvoStartupItemAllowedAction;

// Both folder paths end in a backslash because the tests append file names to them directly.
const std::string kUserStartup =
    "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\";
const std::string kCommonStartup =
    "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\";

// Fills both Startup folders before each test. The user folder then holds five files that become
// entries, plus desktop.ini, and the common folder holds one link. The sizes expected below (5, 7
// and 205) build on these five, so a file added here changes several tests.
class FolderSourcesTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // The target is created so that App.lnk leads to a real program; the first test expects its
    // entry not to be invalid.
    program("C:\\Tools\\app.exe");
    link(kUserStartup + "App.lnk", "C:\\Tools\\app.exe", "-tray");
    link(kUserStartup + "Empty.lnk", "", "");
    file(kUserStartup + "desktop.ini", "[.ShellClassInfo]");
    file(kUserStartup + "run.cmd", "@echo off");
    file(kUserStartup + "readme.txt", "hello");
    // Only the name says that this is a link. Its content cannot be read as one, which forces the
    // fallback to an ordinary file entry.
    file(kUserStartup + "Broken.lnk", "not a link");
    link(kCommonStartup + "Common.lnk", "C:\\Tools\\app.exe", "");
  }
  // ASSERT_TRUE in a void helper returns from the helper only. A shortcut that could not be
  // created is reported as a failure, but the calling test runs on.
  void link(const std::string& path, const std::string& target, const std::string& args) {
    ASSERT_TRUE(TtalvoFileToolShortcutHelpers::CreateShortcut(path, target, "", args, "", 0));
  }
  //! The user's store of disabled entries (the folders are known once the foundation started).
  static std::string store() { return ProgramTempFolder() + "Disabled Entries\\Current User\\"; }
};

TEST_F(FolderSourcesTest, EveryFileOfTheFolderIsAnEntry) {
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  // The five are App.lnk, Empty.lnk, run.cmd, readme.txt and Broken.lnk. The check is an ASSERT
  // because the lookups below make no sense on another set.
  ASSERT_EQ(user.size(), 5u);  // desktop.ini is skipped
  TtalvoStartupItemBase* app = find(user, "app.exe");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->FileName(), "C:\\Tools\\app.exe");
  EXPECT_EQ(app->Params(), "-tray");
  // For a link, FileName is the program it leads to while ReferenceField is the .lnk file itself.
  // Disabling and enabling are checked against that second path.
  EXPECT_EQ(app->ReferenceField(), kUserStartup + "App.lnk");
  EXPECT_EQ(app->StartupMode(), TJclServiceStartType::sstAuto);
  EXPECT_TRUE(app->Allows(A::aaMove));
  EXPECT_FALSE(app->Has(S::isInvalid));
  // A link without a target: an entry with no file, invalid.
  TtalvoStartupItemBase* empty = find(user, "");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Has(S::isInvalid));
  // Unlike App.lnk, a link without a target does not even report its own path, so this entry
  // cannot be traced back to Empty.lnk through its reference.
  EXPECT_EQ(empty->ReferenceField(), "");
  // A batch file is its own command line; a text file cannot be started.
  TtalvoStartupItemBase* cmd = find(user, "run.cmd");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->FileName(), kUserStartup + "run.cmd");
  EXPECT_TRUE(cmd->Allows(A::aaStart));
  TtalvoStartupItemBase* txt = find(user, "readme.txt");
  ASSERT_NE(txt, nullptr);
  EXPECT_FALSE(txt->Allows(A::aaStart));
  EXPECT_FALSE(txt->Allows(A::aaStop));
  EXPECT_FALSE(txt->Allows(A::aaRestart));
  // A damaged link is listed as the file it is.
  EXPECT_NE(find(user, "Broken.lnk"), nullptr);

  test::Items common = scan(TtalvoStartupItemCommonFolder::Class());
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0]->GetSourceName(), "Common Startup");
  // With a machine name as the second argument the user folder yields nothing, although the same
  // scan without it has just found five entries.
  EXPECT_TRUE(scan(TtalvoStartupItemUserFolder::Class(), "\\\\FILESERVER").empty());

  // Outside the NT family there is no all-users Startup folder to scan.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    s.os.platformId = 1;
    s.os.major = 4;
    s.os.minor = 10;
  }));
  // The foundation is started again after the system was changed, so that the scan below runs
  // against the new system. Common.lnk is still on the disk, so the empty result comes from the
  // system check and not from an empty folder.
  InitFoundation();
  EXPECT_TRUE(scan(TtalvoStartupItemCommonFolder::Class()).empty());
}

TEST_F(FolderSourcesTest, ALinkFileThatIsAPipeOrASymbolicLinkIsListedAsTheFileItIs) {
  // A pipe without a writer would keep a reader waiting for ever; a symbolic link is never
  // followed out of the folder. Neither is read as a link.
  link("C:\\Tools\\Elsewhere.lnk", "C:\\Tools\\app.exe", "-elsewhere");
  // mkfifo and the symbolic link calls work on the host's file system, so the Windows path has to
  // be translated first.
  const std::filesystem::path folder = *platform::toLinuxPath(kUserStartup);
  // Opening a pipe for reading blocks until a writer opens it. If the scan ever read this file,
  // the test would hang instead of failing with a message.
  ASSERT_EQ(::mkfifo((folder / "Piped.lnk").c_str(), 0600), 0);
  // The file pointed to is a good shortcut with the argument "-elsewhere". Were the symbolic link
  // followed, the entry would show app.exe and that argument instead of its own path and no
  // parameters.
  std::filesystem::create_symlink(*platform::toLinuxPath("C:\\Tools\\Elsewhere.lnk"),
                                  folder / "Pointer.lnk");
  // A symbolic link to a folder is a folder, and no entry.
  std::filesystem::create_directory_symlink(*platform::toLinuxPath("C:\\Tools"),
                                            folder / "Tools.lnk");
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  // Five entries from SetUp plus Piped.lnk and Pointer.lnk. Tools.lnk leads to a folder and adds
  // none.
  EXPECT_EQ(user.size(), 7u);
  for (const char* name : {"Piped.lnk", "Pointer.lnk"}) {
    TtalvoStartupItemBase* entry = find(user, name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->FileName(), kUserStartup + name);
    EXPECT_EQ(entry->Params(), "");
  }
  EXPECT_NE(find(user, "app.exe"), nullptr);  // the folder's own link is still read
  EXPECT_EQ(find(user, "Tools.lnk"), nullptr);
}

TEST_F(FolderSourcesTest, ALinkIsReadWhateverTheCaseOfItsNameWithItsVariablesExpanded) {
  // A link that names its target only through variables (its environment block).
  platform::shell::ShellLink byVariables;
  // No other target is set on this link, so the path expected below can only come from expanding
  // the variables in this block.
  byVariables.setEnvironmentPath({"%SystemRoot%\\notepad.exe", "%SystemRoot%\\notepad.exe"});
  byVariables.arguments = "readme.txt";
  // WriteShellLink reports an error, so false means that it was written. The upper-case .LNK
  // checks that the extension is compared without regard to case.
  ASSERT_FALSE(WriteShellLink(kUserStartup + "NOTES.LNK", byVariables));
  file(kUserStartup + "Old.pif", "a program information file");
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  TtalvoStartupItemBase* notes = find(user, "notepad.exe");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->FileName(), "C:\\Windows\\notepad.exe");
  EXPECT_EQ(notes->Params(), "readme.txt");
  EXPECT_EQ(notes->ReferenceField(), kUserStartup + "NOTES.LNK");
  // A .pif is no shell link: it is listed as the file it is.
  TtalvoStartupItemBase* pif = find(user, "Old.pif");
  ASSERT_NE(pif, nullptr);
  EXPECT_EQ(pif->FileName(), kUserStartup + "Old.pif");
}

TEST_F(FolderSourcesTest, AFullFolderListsEachLinkWithItsOwnTargetAndStopsWhenAsked) {
  // Enough links to be read ahead on threads of their own, damaged ones and pipes among them.
  constexpr int kLinks = 200;
  const std::filesystem::path folder = *platform::toLinuxPath(kUserStartup);
  const auto name = [](int i) { return "L" + std::to_string(i) + ".lnk"; };
  for (int i = 0; i < kLinks; ++i) {
    // In each run of ten, number 3 is a pipe and number 7 a damaged file. The 200 names are
    // therefore 20 pipes, 20 damaged files and 160 readable links in mixed order.
    if (i % 10 == 3) {
      ASSERT_EQ(::mkfifo((folder / name(i)).c_str(), 0600), 0);
    } else if (i % 10 == 7) {
      file(kUserStartup + name(i), "damaged");
    } else {
      // Each link carries its own number as argument. All of them share one target, so only this
      // number shows whether a result was given to the wrong link.
      link(kUserStartup + name(i), "C:\\Tools\\app.exe", "-n " + std::to_string(i));
    }
  }
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  ASSERT_EQ(user.size(), 5u + kLinks);
  std::map<std::string, TtalvoStartupItemBase*> byReference;
  // The reference is the key because 160 entries share the file name app.exe. The map only borrows
  // the pointers; the items belong to user, which has to outlive it.
  for (const auto& item : user) byReference[item->ReferenceField()] = item.get();
  for (int i = 0; i < kLinks; ++i) {
    // For a missing key operator[] inserts a null pointer, so an entry that was not listed is
    // caught by the next check.
    TtalvoStartupItemBase* entry = byReference[kUserStartup + name(i)];
    ASSERT_NE(entry, nullptr) << i;
    const bool read = i % 10 != 3 && i % 10 != 7;
    EXPECT_EQ(entry->FileName(), read ? "C:\\Tools\\app.exe" : kUserStartup + name(i)) << i;
    EXPECT_EQ(entry->Params(), read ? "-n " + std::to_string(i) : "") << i;
  }

  // A listener that has enough ends the listing.
  size_t made = 0;
  // The listener owns each item it is handed and drops it here at once. Calls one and two leave
  // findNext true (1 < 3, 2 < 3) and the third sets it to false, so made stops at 3.
  TtalvoStartupItemUserFolder::Class()->Scan(
      [&](std::unique_ptr<TtalvoStartupItemBase>, bool& findNext) { findNext = ++made < 3; }, "");
  EXPECT_EQ(made, 3u);
}

TEST_F(FolderSourcesTest, DisablingMovesTheFileIntoTheStoreAndBack) {
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  // The reference points into user, so that list has to stay alive as long as app is used.
  TtalvoStartupItemBase& app = *find(user, "app.exe");
  // A file of the same name already waits in the store, so Disable has to replace it instead of
  // failing on the name.
  file(store() + "App.lnk", "an older copy");
  app.Disable();
  EXPECT_TRUE(app.Has(S::isDisabled));
  EXPECT_FALSE(exists(kUserStartup + "App.lnk"));
  ASSERT_TRUE(exists(store() + "App.lnk"));
  TShellLinkInfo info;
  // The older copy was plain text. Reading a link with the right target from the store shows that
  // the user's file took its place.
  ASSERT_TRUE(TtalvoFileToolShortcutHelpers::GetShellLinkInfo(store() + "App.lnk", info));
  EXPECT_EQ(info.PathName, "C:\\Tools\\app.exe");  // the older copy was replaced

  // A new scan has only the disk to go by, so the disabled state must be found from the file's
  // place in the store and not from the object changed above.
  test::Items again = scan(TtalvoStartupItemUserFolder::Class());
  TtalvoStartupItemBase* listed = find(again, "app.exe");
  ASSERT_NE(listed, nullptr);
  EXPECT_TRUE(listed->Has(S::isDisabled));
  EXPECT_EQ(listed->StartupMode(), TJclServiceStartType::sstDemand);
  EXPECT_EQ(listed->ReferenceField(), kUserStartup + "App.lnk");  // the folder, not the store
  // Enable is called on the item of the second scan, so an item that was listed as disabled must
  // know both its store file and the folder to return it to.
  listed->Enable();
  EXPECT_TRUE(exists(kUserStartup + "App.lnk"));
  EXPECT_FALSE(exists(store() + "App.lnk"));

  // A disabled entry is deleted from the store.
  listed->Disable();
  listed->Delete();
  EXPECT_FALSE(exists(store() + "App.lnk"));
  // The file is gone after the first Delete, and a second one raises instead of passing silently.
  EXPECT_THROW(listed->Delete(), EtalvoStartupItem);
}

TEST_F(FolderSourcesTest, MoveAndNewEntriesAndTheXmlForm) {
  test::Items user = scan(TtalvoStartupItemUserFolder::Class());
  // A cast to a reference throws std::bad_cast when the item is of another class, so no null check
  // is needed.
  auto& app = dynamic_cast<TtalvoStartupItemFolder&>(*find(user, "app.exe"));
  app.Move();
  EXPECT_FALSE(exists(kUserStartup + "App.lnk"));
  EXPECT_TRUE(exists(kCommonStartup + "App.lnk"));

  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  // The item is saved after the move, yet the source and path expected below are still those of
  // the user folder. Move changes the file on the disk and leaves the object describing where it
  // was found; a new scan is needed to see the new place.
  app.SaveToXMLNode(node);
  EXPECT_STREQ(node.child_value("Source"), "Current User Startup");
  EXPECT_STREQ(node.child_value("Path"), (kUserStartup + "App.lnk").c_str());
  EXPECT_STREQ(node.child_value("AbsolutePath"), "C:\\Tools\\app.exe");
  EXPECT_STREQ(node.child_value("Reference"), "Startup Folders\\Current User");
  EXPECT_STREQ(node.child_value("RegValueName"), "CurrentUser");
  // Path must be written once only; child_value alone would show the first element and hide a
  // second.
  EXPECT_EQ(std::distance(node.children("Path").begin(), node.children("Path").end()), 1);

  // New entries are made through the class's prototype, so no scanned item is needed for them.
  const auto& proto =
      dynamic_cast<const TtalvoStartupItemFolder&>(TtalvoStartupItemUserFolder::Class()->Proto());
  ASSERT_TRUE(proto.NewEntry("C:\\Tools\\app.exe -hidden", false));
  // The same command is added twice on purpose. The first call can take app.lnk because Move
  // emptied that name; the second must not overwrite it and takes app_1.lnk.
  ASSERT_TRUE(proto.NewEntry("C:\\Tools\\app.exe -hidden", false));
  ASSERT_TRUE(exists(kUserStartup + "app.lnk"));
  ASSERT_TRUE(exists(kUserStartup + "app_1.lnk"));
  TShellLinkInfo info;
  ASSERT_TRUE(TtalvoFileToolShortcutHelpers::GetShellLinkInfo(kUserStartup + "app.lnk", info));
  EXPECT_EQ(info.PathName, "C:\\Tools\\app.exe");
  EXPECT_EQ(info.Arguments, "-hidden");
  // The working directory was not given to NewEntry; it is the program's folder with its closing
  // backslash.
  EXPECT_EQ(info.WorkingDirectory, "C:\\Tools\\");
}

TEST(BatchLines, ProgramLinesOfAutoexecAndConfig) {
  // As the cases show, the first list holds the starts of comment lines, the second the prefixes
  // dropped before the program, and the third the extensions that mark a program. KEYB with
  // KEYBOARD.SYS gives no entry here because .sys is not among them.
  const TtalvoStartupItemBAT::BatchRules autoexec = {
      {"rem "}, {"lh "}, {".exe", ".com", ".bat"}, {}};
  // The same parser with other lists: ";" also starts a comment, and .sys counts as a program.
  // This is why "country=049,,C:\DOS\COUNTRY.SYS" gives COUNTRY.SYS.
  const TtalvoStartupItemBAT::BatchRules config = {
      {"rem ", ";"}, {"device=", "country="}, {".exe", ".sys"}, {}};
  struct Case {
    const TtalvoStartupItemBAT::BatchRules* rules;
    const char* line;
    const char* command;  // nullptr: no entry
    bool disabled;
  };
  // Commands come back without prefix, parameters or surrounding blanks: "lh C:\MOUSE\MOUSE.COM
  // /Y" gives C:\MOUSE\MOUSE.COM. Prefixes and extensions match in either case, but the disabling
  // marker only as written, so "rem by corvane" is a plain comment.
  const Case cases[] = {
      {&autoexec, "lh C:\\MOUSE\\MOUSE.COM /Y", "C:\\MOUSE\\MOUSE.COM", false},
      {&autoexec, "  C:\\DOS\\SMARTDRV.EXE 2048  ", "C:\\DOS\\SMARTDRV.EXE", false},
      {&autoexec, "REM C:\\OLD\\TSR.EXE", nullptr, false},
      {&autoexec, "C:\\TOOLS\\RUN.BAT rem start it", "C:\\TOOLS\\RUN.BAT", false},
      {&autoexec, "PATH=C:\\DOS;C:\\WINDOWS", nullptr, false},
      {&autoexec, "SET PATH=C:\\DOS.EXE", nullptr, false},
      {&autoexec, "mode con codepage prepare", nullptr, false},
      {&autoexec, "KEYB GR,,C:\\DOS\\KEYBOARD.SYS", nullptr, false},
      {&autoexec, "echo off", nullptr, false},
      {&autoexec, "doskey.com", "doskey.com", false},
      {&autoexec, "REM by Corvane lh C:\\TOOLS\\TSR.EXE /q", "C:\\TOOLS\\TSR.EXE", true},
      {&autoexec, "rem by corvane C:\\TOOLS\\TSR.EXE", nullptr, false},  // the marker's case counts
      {&config, "device=C:\\DOS\\HIMEM.SYS", "C:\\DOS\\HIMEM.SYS", false},
      {&config, "DEVICE=C:\\WINDOWS\\EMM386.EXE NOEMS", "C:\\WINDOWS\\EMM386.EXE", false},
      {&config, "; device=C:\\DOS\\ANSI.SYS", nullptr, false},
      {&config, "country=049,,C:\\DOS\\COUNTRY.SYS", "C:\\DOS\\COUNTRY.SYS", false},
      {&config, "FILES=40", nullptr, false},
      {&config, "X:\\", "X:\\", false},
  };
  for (const Case& c : cases) {
    auto lines = ParseBatchLines(c.line, *c.rules);
    if (!c.command) {
      EXPECT_TRUE(lines.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].command, c.command) << c.line;
    EXPECT_EQ(lines[0].disabled, c.disabled) << c.line;
  }
}

class BatchSourcesTest : public test::StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // Batch files are not scanned on 64-bit Windows, so the machine has to be made an XP before
    // the files are of any use.
    makeXp();
    // MOUSE.COM is the only program of the batch files that exists, which lets the tests tell a
    // valid entry from an invalid one.
    file("C:\\MOUSE\\MOUSE.COM");
    // Three of the five lines start a program: MOUSE.COM, the disabled TSR.EXE and LATER.EXE. The
    // blanks around LATER.EXE are there to show later that a rewrite trims lines.
    file("C:\\AUTOEXEC.BAT",
         "@ECHO OFF\r\nlh C:\\MOUSE\\MOUSE.COM /Y\r\nPATH=C:\\DOS\r\n"
         "REM by Corvane C:\\TOOLS\\TSR.EXE\r\n  C:\\TOOLS\\LATER.EXE  \r\n");
    file("C:\\CONFIG.SYS", "device=C:\\DOS\\HIMEM.SYS\r\n;device=C:\\DOS\\ANSI.SYS\r\n");
  }
  // Reads the file anew on each call, so a test sees what the last change wrote. An unreadable
  // file gives an empty text.
  std::string autoexec() {
    std::error_code ec;
    return platform::readWholeFile("C:\\AUTOEXEC.BAT", ec).value_or("");
  }
};

TEST_F(BatchSourcesTest, LinesThatStartProgramsAreEntries) {
  test::Items items = scan(TtalvoStartupItemBATAutoexec::Class());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->FileName(), "C:\\MOUSE\\MOUSE.COM");
  // The line ends in /Y, but parameters of a batch line are not taken over into the entry.
  EXPECT_EQ(items[0]->Params(), "");
  EXPECT_EQ(items[0]->ReferenceField(), "C:\\AUTOEXEC.BAT");
  EXPECT_FALSE(items[0]->Has(S::isInvalid));
  EXPECT_TRUE(items[1]->Has(S::isDisabled));
  // Disabled and invalid are independent: the marker makes this entry disabled, and the missing
  // TSR.EXE makes it invalid.
  EXPECT_TRUE(items[1]->Has(S::isInvalid));
  EXPECT_EQ(items[1]->FileName(), "C:\\TOOLS\\TSR.EXE");
  test::Items config = scan(TtalvoStartupItemBATConfig::Class());
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]->FileName(), "C:\\DOS\\HIMEM.SYS");

  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child("Item");
  items[0]->SaveToXMLNode(node);
  EXPECT_STREQ(node.child_value("Source"), "BF: AUTOEXEC.BAT");
  EXPECT_STREQ(node.child_value("AbsolutePath"), "C:\\MOUSE\\MOUSE.COM");
  EXPECT_STREQ(node.child_value("Reference"), "Batch Files\\AUTOEXEC.BAT");
  EXPECT_STREQ(node.child_value("RegValueName"), "AUTOEXEC.BAT");
}

TEST_F(BatchSourcesTest, DisableEnableAndDeleteRewriteTheLines) {
  test::Items items = scan(TtalvoStartupItemBATAutoexec::Class());
  // The marker goes in front of the whole line, "lh" and "/Y" included, so that Enable can restore
  // it by taking the marker off again.
  items[0]->Disable();
  EXPECT_NE(autoexec().find("REM by Corvane lh C:\\MOUSE\\MOUSE.COM /Y\r\n"), std::string::npos);
  // Disabling a line that already carries the marker right before the program changes nothing.
  items[1]->Statuses().Exclude(S::isDisabled);
  // The status is cleared in the object only, while the line on the disk keeps its marker. A
  // second marker written here would break the match below, which wants the program right after
  // one marker.
  items[1]->Disable();
  EXPECT_NE(autoexec().find("\r\nREM by Corvane C:\\TOOLS\\TSR.EXE\r\n"), std::string::npos);

  // Enabling removes the marker only at the start of a line; lines come back trimmed.
  items[0]->Enable();
  // The whole file is compared, so this also shows that enabling one entry leaves the marker of
  // TSR.EXE alone.
  EXPECT_EQ(autoexec(),
            "@ECHO OFF\r\nlh C:\\MOUSE\\MOUSE.COM /Y\r\nPATH=C:\\DOS\r\n"
            "REM by Corvane C:\\TOOLS\\TSR.EXE\r\nC:\\TOOLS\\LATER.EXE\r\n");
  // A deleted disabled line becomes a plain comment without the marker.
  items[1]->Delete();
  EXPECT_NE(autoexec().find("\r\nREM C:\\TOOLS\\TSR.EXE\r\n"), std::string::npos);
  test::Items again = scan(TtalvoStartupItemBATAutoexec::Class());
  // MOUSE.COM and LATER.EXE remain. The deleted line is still in the file, but without the marker
  // it is an ordinary comment and no entry.
  EXPECT_EQ(again.size(), 2u);

  const auto& proto =
      dynamic_cast<const TtalvoStartupItemBAT&>(TtalvoStartupItemBATAutoexec::Class()->Proto());
  // The last argument asks for a disabled entry, so the marker is written too. The line is
  // appended at the end with "lh" before the program.
  EXPECT_TRUE(proto.NewEntry("C:\\AUTOEXEC.BAT", "C:\\NEW\\NEW.EXE", true));
  EXPECT_TRUE(autoexec().ends_with("REM by Corvane lh C:\\NEW\\NEW.EXE\r\n"));
  EXPECT_FALSE(proto.NewEntry("C:\\MISSING.BAT", "C:\\NEW\\NEW.EXE", false));
}

TEST_F(BatchSourcesTest, NoBatchFileIsScannedOnSixtyFourBitWindows) {
  ASSERT_FALSE(
      platform::Machine::current()->update([](platform::MachineState& s) { s.os.is64Bit = true; }));
  InitFoundation();
  // AUTOEXEC.BAT from SetUp is still there, so only the 64-bit flag can make this scan empty.
  EXPECT_TRUE(scan(TtalvoStartupItemBATAutoexec::Class()).empty());
}

}  // namespace
}  // namespace nimbrel
