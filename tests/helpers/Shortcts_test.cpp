/*
 * Drives shell links from property to disk and back on a simulated machine with Windows paths.
 * TShortCut objects and the static helpers write .lnk files, which are read back through the same
 * classes, through ReadShellLink for the raw fields and, in one test, through the external lnkinfo
 * tool. An active TShortCut keeps link files in step with its set of places, so the tests look at
 * the disk after changing a property. The fixture supplies a target file, a desktop folder and the
 * running program's name, which serves as the target when none is set.
 */
#include "helpers/Shortcts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "helpers/talvoCommonRes.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

constexpr const char* kDesktop = "C:\\Users\\User\\Desktop";
constexpr const char* kPrograms =
    "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
constexpr const char* kTarget = "C:\\Program Files\\App\\app.exe";

class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    // These platform calls return an error that is false on success, hence ASSERT_FALSE. The
    // content is 7 bytes long, the size that the saved link is later expected to record.
    ASSERT_FALSE(platform::writeWholeFile(kTarget, "MZ tool"));
    ASSERT_FALSE(platform::createDirectories(kDesktop));
    SetRunningProgramFileName("C:\\Program Files (x86)\\talvo\\Nimbrel\\Nimbrel.exe");
  }
  // The running program's name outlives the fixture, so it is cleared for the tests that follow.
  void TearDown() override { SetRunningProgramFileName(""); }
  test::CurrentMachine machine_;
};

TEST_F(Shortcuts, SaveAndLoadKeepEveryProperty) {
  TShortCut out;
  out.SetDescription("My App");
  out.SetPath("c:\\program files\\app\\APP.EXE");
  out.SetWorkingDirectory("C:\\Program Files\\App");
  out.SetArguments("/quiet \"x y\"");
  out.SetIconPath("C:\\Windows\\icons.dll");
  out.SetIconIndex(4);
  out.SetShowCmd(TShowCmd::cmdShowMaximized);
  const std::string file = std::string(kDesktop) + "\\My App.lnk";
  out.SaveToFile(file);

  TShortCut in;
  in.LoadFromFile(file);
  EXPECT_EQ(in.Path(), kTarget);  // the case found on disk
  EXPECT_EQ(in.Description(), "My App");
  EXPECT_EQ(in.WorkingDirectory(), "C:\\Program Files\\App");
  EXPECT_EQ(in.Arguments(), "/quiet \"x y\"");
  EXPECT_EQ(in.IconPath(), "C:\\Windows\\icons.dll");
  EXPECT_EQ(in.IconIndex(), 4);
  EXPECT_EQ(in.ShowCmd(), TShowCmd::cmdShowMaximized);

  auto link = ReadShellLink(file);
  ASSERT_TRUE(link);
  // The raw fields hold plain Windows numbers: show command 3 is a maximized window and drive type
  // 3 is a fixed disk.
  EXPECT_EQ(link->showCommand, 3u);
  EXPECT_EQ(link->fileSize, 7u);
  EXPECT_EQ(link->linkInfo->volume->driveType, 3u);

  // The checks above have run by now; without the tool just the reading by an independent parser
  // is left out.
  if (std::system("command -v lnkinfo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no lnkinfo";
  auto linuxFile = platform::toLinuxPath(file);
  std::string command = "lnkinfo '" + linuxFile->string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string info;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    info.append(buffer.data(), n);
  EXPECT_NE(info.find("Local path\t\t\t: C:\\Program Files\\App\\app.exe"), std::string::npos)
      << info;
  EXPECT_NE(info.find("Icon location\t\t\t: C:\\Windows\\icons.dll"), std::string::npos) << info;
}

TEST_F(Shortcuts, DefaultsAndFailures) {
  TShortCut s;
  EXPECT_EQ(s.IconIndex(), 1);
  EXPECT_EQ(s.Place(), TPlaces{TPlace::plProgramsMenu});
  EXPECT_EQ(s.ExactFolderBase(), TFolderBase::fbProgramsMenu);
  s.SaveToFile("C:\\self.lnk");
  // No path was set, so the link names the running program, and the icon path follows the path.
  EXPECT_EQ(s.Path(), RunningProgramFileName());
  EXPECT_EQ(s.IconPath(), s.Path());
  TShortCut back;
  back.LoadFromFile("C:\\self.lnk");
  EXPECT_EQ(back.Path(), "C:\\Program Files (x86)\\talvo\\Nimbrel\\Nimbrel.exe");

  // The name has 3 + 510 + 4 = 517 characters. The exception is caught by hand because its text is
  // compared as well, including the lone carriage return between its two lines.
  const std::string longName = "C:\\" + std::string(510, 'a') + ".lnk";
  try {
    s.SaveToFile(longName);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "IPersistFile.Save - Link creation error!\rFile Name \"" + longName + "\"");
  }
  EXPECT_THROW(s.SaveToFile("Q:\\nodrive.lnk"), std::runtime_error);
  ASSERT_FALSE(platform::writeWholeFile("C:\\bad.lnk", "not a link"));
  EXPECT_THROW(back.LoadFromFile("C:\\bad.lnk"), std::runtime_error);
  EXPECT_THROW(back.LoadFromFile("C:\\missing.lnk"), std::runtime_error);
}

TEST_F(Shortcuts, ActiveShortcutFollowsItsPlaces) {
  TShortCut s;
  int changed = 0, activated = 0, synchronized = 0;
  s.OnChanged = [&](TShortCut&) { ++changed; };
  s.OnActivate = [&](TShortCut&) { ++activated; };
  s.OnSynchronized = [&](TShortCut&) { ++synchronized; };
  s.SetDescription("App");
  s.SetPath(kTarget);
  s.SetExactFolderBase(TFolderBase::fbProgramsMenu);
  s.SetExactFolder("Vendor\\App");
  s.SetPlace({TPlace::plDesktop, TPlace::plExactFolder});
  // Setting properties on an inactive shortcut reports changes but synchronizes nothing;
  // activation then writes the links for both places in one synchronization.
  EXPECT_EQ(synchronized, 0);
  s.SetActive(true);
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(synchronized, 1);
  // Description, path, exact folder, places and Active differ from their earlier values, which
  // makes five. The folder base is set to the value it already has, so the bound does not count on
  // it.
  EXPECT_GE(changed, 5);
  const std::string exact = std::string(kPrograms) + "\\Vendor\\App\\App.lnk";
  EXPECT_TRUE(platform::fileExists(std::string(kDesktop) + "\\App.lnk"));
  EXPECT_TRUE(platform::fileExists(exact));
  // The default place was the programs menu; SetPlace replaces the whole set instead of adding to
  // it.
  EXPECT_FALSE(platform::fileExists(std::string(kPrograms) + "\\App.lnk"));

  // Leaving the exact folder deletes its link and the folders that became empty.
  s.SetPlace({TPlace::plDesktop, TPlace::plProgramsMenu});
  EXPECT_EQ(synchronized, 2);
  EXPECT_FALSE(platform::fileExists(exact));
  EXPECT_FALSE(platform::pathExists(std::string(kPrograms) + "\\Vendor"));
  EXPECT_TRUE(platform::directoryExists(kPrograms));
  EXPECT_TRUE(platform::fileExists(std::string(kPrograms) + "\\App.lnk"));

  // The places follow the user's Shell Folders values.
  InitSystemInfo();
  // The value is stored with a trailing backslash and PlaceFolder gives it without one. The folder
  // is looked up again after the registry changes, so the next SetPlace writes to the new desktop.
  ASSERT_TRUE(
      WriteRegistryString("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          "Desktop", "C:\\Elsewhere\\Desk\\", false, HKEY_CURRENT_USER));
  EXPECT_EQ(s.PlaceFolder(TPlace::plDesktop), "C:\\Elsewhere\\Desk");
  s.SetPlace({TPlace::plDesktop});
  EXPECT_TRUE(platform::fileExists("C:\\Elsewhere\\Desk\\App.lnk"));

  // Assign copies the properties, Active last.
  TShortCut copy;
  copy.Assign(s);
  EXPECT_TRUE(copy.Active());
  EXPECT_EQ(copy.Path(), kTarget);
  EXPECT_EQ(copy.Place(), s.Place());
}

TEST_F(Shortcuts, DescriptionsThatAreNotNamesPlaceNothing) {
  // This resolves to C:\Users\User\victim.lnk, the very file that the description "..\victim"
  // would reach from the desktop folder.
  ASSERT_FALSE(platform::writeWholeFile(std::string(kDesktop) + "\\..\\victim.lnk", "keep"));
  TShortCut s;
  s.SetPath(kTarget);
  s.SetPlace({TPlace::plDesktop});
  // A parent step, a separator, an empty name and a colon: none can serve as a plain file name, so
  // PlaceFileName answers with an empty string.
  for (const char* description : {"..\\victim", "a\\b", "", "x:y"}) {
    s.SetDescription(description);
    EXPECT_EQ(s.PlaceFileName(TPlace::plDesktop), "") << description;
  }
  // The last description, "x:y", is in force here. Activating and then clearing the places goes
  // through both writing and deleting, and neither may touch the file beside the desktop.
  s.SetActive(true);
  s.SetPlace({});
  std::error_code ec;
  EXPECT_EQ(platform::readWholeFile("C:\\Users\\User\\victim.lnk", ec), "keep");
  // An exact folder may not climb out of its base.
  s.SetDescription("App");
  s.SetExactFolder("..\\..\\Windows");
  EXPECT_EQ(s.PlaceFolder(TPlace::plExactFolder), "");
  // Without a base there is nothing to put the exact folder under, so even the harmless name "x"
  // gives no folder.
  s.SetExactFolderBase(TFolderBase::fbNone);
  s.SetExactFolder("x");
  EXPECT_EQ(s.PlaceFolder(TPlace::plExactFolder), "");
}

TEST_F(Shortcuts, HelperOperations) {
  using H = TtalvoFileToolShortcutHelpers;
  // The upper-case extension shows that the helpers recognize a link whatever the case of its
  // suffix.
  const std::string file = std::string(kDesktop) + "\\Tool.LNK";
  ASSERT_TRUE(H::CreateShortcut(file, kTarget, "C:\\Program Files\\App", "", "", 0));
  TShellLinkInfo info;
  ASSERT_TRUE(H::GetShortcutInformation(file, info));
  EXPECT_EQ(info.PathName, kTarget);
  EXPECT_EQ(info.WorkingDirectory, "C:\\Program Files\\App");
  EXPECT_EQ(info.Arguments, "");
  EXPECT_EQ(info.ShowCmd, 1);
  EXPECT_EQ(info.HotKey, 0);

  // A failed read leaves the caller's record as it was, so earlier contents survive a false
  // answer.
  TShellLinkInfo untouched;
  untouched.Description = "keep";
  ASSERT_FALSE(platform::writeWholeFile("C:\\notes.txt", "x"));
  EXPECT_FALSE(H::GetShortcutInformation("C:\\notes.txt", untouched));
  EXPECT_EQ(untouched.Description, "keep");

  info.PathName = "C:\\Windows\\notepad.exe";
  info.Arguments = "a.txt";
  info.ShowCmd = 7;
  ASSERT_TRUE(H::SetShortcutTarget(file, info));
  TShellLinkInfo after;
  ASSERT_TRUE(H::GetShellLinkInfo(file, after, 1000));
  EXPECT_EQ(after.PathName, "C:\\Windows\\notepad.exe");
  EXPECT_EQ(after.Arguments, "a.txt");
  EXPECT_EQ(after.ShowCmd, 7);
  info.ShowCmd = 5;  // not a value the helper knows: the old one stays
  ASSERT_TRUE(H::SetShortcutTarget(file, info));
  ASSERT_TRUE(H::GetShellLinkInfo(file, after));
  EXPECT_EQ(after.ShowCmd, 7);

  // The low byte 0x41 is the key A and the high byte 0x02 is the Ctrl modifier; the number must
  // reach the file unchanged.
  info.HotKey = 0x0241;
  ASSERT_TRUE(H::SetShellLinkInfo("C:\\info.lnk", info));
  EXPECT_EQ(ReadShellLink("C:\\info.lnk")->hotKey, 0x0241);
  EXPECT_FALSE(H::GetShellLinkInfo("C:\\notes.txt", after));
}

TEST_F(Shortcuts, SettingATargetKeepsWhatThePropertiesDoNotName) {
  using H = TtalvoFileToolShortcutHelpers;
  const std::string file = std::string(kDesktop) + "\\Keys.lnk";
  ASSERT_TRUE(H::CreateShortcut(file, kTarget, "C:\\Program Files\\App", "/a", "", 0));
  auto made = ReadShellLink(file);
  ASSERT_TRUE(made);
  made->hotKey = 0x0641;      // Ctrl+Alt+A
  made->flags |= 0x00002000;  // RunInSeparateProcess, a flag no property names
  // The bytes are little-endian: 0xFDE9 is 65001. The explicit length 4 is needed because the
  // literal contains zero bytes, at which a plain C string would end.
  made->setBlock(0xA0000004, std::string("\xE9\xFD\0\0", 4));  // console code page 65001
  ASSERT_FALSE(WriteShellLink(file, *made));

  TShellLinkInfo info;
  ASSERT_TRUE(H::GetShortcutInformation(file, info));
  // The record still holds what was read from the link, so the path is the one difference that
  // SetShortcutTarget has to apply. The hot key, the extra flag and the console block must come
  // through the rewrite.
  info.PathName = "C:\\Windows\\notepad.exe";
  ASSERT_TRUE(H::SetShortcutTarget(file, info));
  auto after = ReadShellLink(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->targetPath(), "C:\\Windows\\notepad.exe");
  EXPECT_EQ(after->arguments, std::optional<std::string>("/a"));
  EXPECT_EQ(after->workingDir, std::optional<std::string>("C:\\Program Files\\App"));
  EXPECT_EQ(after->hotKey, 0x0641);
  EXPECT_NE(after->flags & 0x00002000, 0u);
  const auto* block = after->findBlock(0xA0000004);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->data, std::string("\xE9\xFD\0\0", 4));
  // Nothing changed when nothing differs: the file stays byte for byte.
  const std::string before = test::readFile(*platform::toLinuxPath(file));
  // The link already names notepad.exe from the call above, so this one finds no difference.
  ASSERT_TRUE(H::SetShortcutTarget(file, info));
  EXPECT_EQ(test::readFile(*platform::toLinuxPath(file)), before);
}

TEST_F(Shortcuts, ALinkWithoutATargetAndADamagedLink) {
  using H = TtalvoFileToolShortcutHelpers;
  // No target given: the link names none, not the running program.
  TShellLinkInfo info;
  info.Description = "no target";
  info.Arguments = "/x";
  ASSERT_TRUE(H::SetShellLinkInfo("C:\\bare.lnk", info));
  auto bare = ReadShellLink("C:\\bare.lnk");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->targetPath(), "");
  // An absent list and an absent icon are empty optionals, which is not the same as fields that
  // are present with empty text.
  EXPECT_FALSE(bare->idList);
  EXPECT_FALSE(bare->iconLocation);
  EXPECT_EQ(bare->name, std::optional<std::string>("no target"));
  EXPECT_EQ(bare->arguments, std::optional<std::string>("/x"));

  // A damaged link is a false answer, not an exception that ends a scan over many links.
  ASSERT_FALSE(platform::writeWholeFile("C:\\broken.lnk", std::string("L\0\0\0junk", 8)));
  TShellLinkInfo untouched;
  EXPECT_FALSE(H::GetShortcutInformation("C:\\broken.lnk", untouched));
  EXPECT_FALSE(H::GetShellLinkInfo("C:\\broken.lnk", untouched));
}

TEST_F(Shortcuts, EnvironmentTargetsKeepTheirVariables) {
  ASSERT_TRUE(TtalvoFileToolShortcutHelpers::CreateShortcut(
      "C:\\env.lnk", "%SystemRoot%\\notepad.exe", "", "", "", 0));
  auto link = ReadShellLink("C:\\env.lnk");
  ASSERT_TRUE(link && link->environmentPath());
  // The link stores the target twice: the environment block keeps the variable as written, while
  // the ordinary target path holds it expanded.
  EXPECT_EQ(link->environmentPath()->path(), "%SystemRoot%\\notepad.exe");
  EXPECT_EQ(link->targetPath(), "C:\\Windows\\notepad.exe");
}

TEST_F(Shortcuts, RemoveQuicklaunchItem) {
  using H = TtalvoFileToolShortcutHelpers;
  const std::string pinned =
      "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick "
      "Launch\\User Pinned\\TaskBar";
  ASSERT_FALSE(platform::createDirectories(pinned));
  ASSERT_TRUE(H::CreateShortcut(pinned + "\\App.lnk", kTarget, "", "", "", 0));
  ASSERT_TRUE(H::CreateShortcut(pinned + "\\Other.lnk", "C:\\Windows\\x.exe", "", "", "", 0));
  // The argument is a target, not a link: the pinned links are searched for those that point to
  // it. A second call finds none left and answers false.
  EXPECT_TRUE(H::RemoveQuicklaunchItem(kTarget));
  EXPECT_FALSE(platform::fileExists(pinned + "\\App.lnk"));
  EXPECT_TRUE(platform::fileExists(pinned + "\\Other.lnk"));
  EXPECT_FALSE(H::RemoveQuicklaunchItem(kTarget));

  // Before Windows 7 the file itself goes, and the answer is false.
  ASSERT_FALSE(machine_.machine().update([](platform::MachineState& s) { s.os.minor = 0; }));
  // On the older system the argument is the link file itself, unlike the target passed above.
  EXPECT_FALSE(H::RemoveQuicklaunchItem(pinned + "\\Other.lnk"));
  EXPECT_FALSE(platform::fileExists(pinned + "\\Other.lnk"));
}

}  // namespace
}  // namespace nimbrel
