/*
 * Checks that environment variables, their expansion and the shell folder paths are worked out
 * from the state of the current machine. Each test makes its own machine current, changes its
 * state through update() where needed and then asks the free functions, which read that machine.
 * update() gives back an error code, so ASSERT_FALSE around it means that the change was stored.
 * The source of shell folders is global and not part of the machine, so the test that sets it has
 * to clear it again.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/shell_folders.h"

namespace nimbrel::platform {
namespace {

TEST(Environment, VariablesFollowTheMachineState) {
  test::CurrentMachine m;
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    s.userName = "Alice";
    s.userProfile = "C:\\Users\\Alice";
    s.computerName = "PC1";
    // Stored under "temp" but read as "TEMP" below: names are compared without regard to case, and
    // a stored value wins over the one derived from the profile. TMP is not stored, so it keeps
    // the derived folder.
    s.environment["temp"] = "D:\\Tmp";
    s.environment["MyVar"] = "mine";
  }));
  auto env = environmentVariables();
  // On 64-bit Windows the answers are those a 32-bit process gets: ProgramFiles is the x86 folder,
  // and ProgramW6432 leads to the 64-bit one. The profile folders follow the changed userProfile.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"SystemRoot", "C:\\Windows"},
      {"WINDIR", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"ProgramFiles", "C:\\Program Files (x86)"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"ProgramW6432", "C:\\Program Files"},
      {"ProgramData", "C:\\ProgramData"},
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
      {"USERPROFILE", "C:\\Users\\Alice"},
      {"APPDATA", "C:\\Users\\Alice\\AppData\\Roaming"},
      {"LOCALAPPDATA", "C:\\Users\\Alice\\AppData\\Local"},
      {"TEMP", "D:\\Tmp"},
      {"TMP", "C:\\Users\\Alice\\AppData\\Local\\Temp"},
      {"COMPUTERNAME", "PC1"},
      {"USERNAME", "Alice"},
      {"myvar", "mine"},
  };
  for (const auto& c : cases) EXPECT_EQ(getEnvironmentVariable(c.name), c.value) << c.name;
  // A third spelling finds the same single entry, so the override did not add a second variable
  // beside the default.
  EXPECT_EQ(env.count("Temp"), 1u);
  EXPECT_FALSE(getEnvironmentVariable("NOT_SET").has_value());
}

TEST(Environment, ThirtyTwoBitWindowsHasNoX86Folders) {
  test::CurrentMachine m;
  // The same defaults with one flag changed: the x86 variable disappears, and ProgramFiles loses
  // its suffix.
  ASSERT_FALSE(m.machine().update([](MachineState& s) { s.os.is64Bit = false; }));
  EXPECT_EQ(getEnvironmentVariable("ProgramFiles"), "C:\\Program Files");
  EXPECT_FALSE(getEnvironmentVariable("ProgramFiles(x86)").has_value());
  EXPECT_EQ(specialFolderPath(csidl::ProgramFiles), "C:\\Program Files");
  // With no SysWOW64 folder the x86 system folder falls back to system32, while asking for the
  // SysWOW64 folder itself gives an empty path.
  EXPECT_EQ(specialFolderPath(csidl::SystemX86), "C:\\Windows\\system32");
  EXPECT_EQ(systemWow64Directory(), "");
}

TEST(Environment, ExpansionKeepsWhatIsNotAVariable) {
  test::CurrentMachine m;
  // An unknown name is copied with its opening percent sign, and its closing one may open the next
  // name. In "%NOPE%windir%" the text "%NOPE" is kept and "%windir%" is then expanded. In the same
  // way "%%windir%" keeps one percent sign before the folder.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%SystemRoot%\\system32", "C:\\Windows\\system32"},
      {"%systemroot%\\%USERNAME%.log", "C:\\Windows\\User.log"},
      {"%NOPE%", "%NOPE%"},
      {"%NOPE%windir%", "%NOPEC:\\Windows"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"%%windir%", "%C:\\Windows"},
      {"no variables", "no variables"},
      {"%windir", "%windir"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandEnvironmentStrings(c.in), c.out) << c.in;
  // The most specific variable is chosen: the path also begins with the user profile and the
  // system drive, but APPDATA covers more of it.
  EXPECT_EQ(unexpandEnvironmentStrings("C:\\Users\\User\\AppData\\Roaming\\x.ini"),
            "%APPDATA%\\x.ini");
  EXPECT_EQ(unexpandEnvironmentStrings("c:\\windows"), "%SystemRoot%");
  EXPECT_EQ(unexpandEnvironmentStrings("C:\\Other\\a"), "%SystemDrive%\\Other\\a");
  // A variable must cover whole path parts. "C:\WindowsApps" begins with the text of SystemRoot,
  // but only the drive is replaced.
  EXPECT_EQ(unexpandEnvironmentStrings("C:\\WindowsApps"), "%SystemDrive%\\WindowsApps");
  // When no variable fits there is no value at all, and not the unchanged path.
  EXPECT_FALSE(unexpandEnvironmentStrings("D:\\x").has_value());
}

TEST(ShellFolders, EveryFolderOfWindows7) {
  test::CurrentMachine m;
  const std::string u = "C:\\Users\\User";
  // The user's shell folders hang below this path in the roaming profile, and those shared by all
  // users below the next one.
  const std::string shell = u + "\\AppData\\Roaming\\Microsoft\\Windows";
  const std::string common = "C:\\ProgramData\\Microsoft\\Windows";
  struct Case {
    int id;
    std::string path;
  } cases[] = {
      {csidl::Desktop, u + "\\Desktop"},
      {csidl::DesktopDirectory, u + "\\Desktop"},
      {csidl::Programs, shell + "\\Start Menu\\Programs"},
      {csidl::Personal, u + "\\Documents"},
      {csidl::Favorites, u + "\\Favorites"},
      {csidl::Startup, shell + "\\Start Menu\\Programs\\Startup"},
      {csidl::Recent, shell + "\\Recent"},
      {csidl::SendTo, shell + "\\SendTo"},
      {csidl::StartMenu, shell + "\\Start Menu"},
      {csidl::MyMusic, u + "\\Music"},
      {csidl::MyVideo, u + "\\Videos"},
      {csidl::NetHood, shell + "\\Network Shortcuts"},
      {csidl::Fonts, "C:\\Windows\\Fonts"},
      {csidl::Templates, shell + "\\Templates"},
      {csidl::CommonStartMenu, common + "\\Start Menu"},
      {csidl::CommonPrograms, common + "\\Start Menu\\Programs"},
      {csidl::CommonStartup, common + "\\Start Menu\\Programs\\Startup"},
      {csidl::CommonDesktopDirectory, "C:\\Users\\Public\\Desktop"},
      {csidl::AppData, u + "\\AppData\\Roaming"},
      {csidl::PrintHood, shell + "\\Printer Shortcuts"},
      {csidl::LocalAppData, u + "\\AppData\\Local"},
      {csidl::InternetCache, u + "\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"},
      {csidl::Cookies, shell + "\\Cookies"},
      {csidl::History, u + "\\AppData\\Local\\Microsoft\\Windows\\History"},
      {csidl::CommonAppData, "C:\\ProgramData"},
      {csidl::Windows, "C:\\Windows"},
      {csidl::System, "C:\\Windows\\system32"},
      {csidl::ProgramFiles, "C:\\Program Files (x86)"},
      {csidl::MyPictures, u + "\\Pictures"},
      {csidl::Profile, u},
      {csidl::SystemX86, "C:\\Windows\\SysWOW64"},
      {csidl::ProgramFilesX86, "C:\\Program Files (x86)"},
      {csidl::ProgramFilesCommon, "C:\\Program Files (x86)\\Common Files"},
      {csidl::CommonTemplates, common + "\\Templates"},
      {csidl::CommonDocuments, "C:\\Users\\Public\\Documents"},
      {csidl::CommonAdminTools, common + "\\Start Menu\\Programs\\Administrative Tools"},
      {csidl::AdminTools, shell + "\\Start Menu\\Programs\\Administrative Tools"},
      {csidl::CommonMusic, "C:\\Users\\Public\\Music"},
      {csidl::Resources, "C:\\Windows\\resources"},
  };
  for (const auto& c : cases) EXPECT_EQ(specialFolderPath(c.id), c.path) << c.id;
  // Ids such as Internet, Controls or Drives name places of the shell that are not folders on
  // disk, so they give no path. An id that is not known gives none either.
  for (int id : {csidl::Internet, csidl::Controls, csidl::Printers, csidl::BitBucket, csidl::Drives,
                 csidl::Network, csidl::AltStartup, csidl::Connections, 0x7F}) {
    EXPECT_FALSE(specialFolderPath(id).has_value()) << id;
  }
  EXPECT_EQ(windowsDirectory(), "C:\\Windows");
  EXPECT_EQ(systemDirectory(), "C:\\Windows\\system32");
  EXPECT_EQ(systemWow64Directory(), "C:\\Windows\\SysWOW64");
}

TEST(ShellFolders, SourceAnswersFirstAndCreateFlagMakesTheFolder) {
  test::CurrentMachine m;
  // The source is asked before the built-in table. Here it answers for one id only, and for the
  // others its nullopt hands the question on, as the AppData check shows.
  setShellFolderSource([](int id) -> std::optional<std::string> {
    if (id == csidl::Personal) return "C:\\Elsewhere\\Docs\\";
    return std::nullopt;
  });
  // The create flag is a bit within the id. It is taken off before the source is asked, or the
  // comparison with Personal would fail. The trailing backslash of the answer is trimmed.
  EXPECT_EQ(specialFolderPath(csidl::Personal | csidl::FlagCreate), "C:\\Elsewhere\\Docs");
  EXPECT_TRUE(directoryExists("C:\\Elsewhere\\Docs"));
  EXPECT_EQ(specialFolderPath(csidl::AppData), "C:\\Users\\User\\AppData\\Roaming");
  // The source would otherwise stay in force for every test that follows in this process.
  setShellFolderSource(nullptr);
  EXPECT_EQ(specialFolderPath(csidl::Personal), "C:\\Users\\User\\Documents");
}

TEST(ShellFolders, TempPathFallsBackInWindowsOrder) {
  test::CurrentMachine m;
  // The result ends in a backslash, unlike the folder paths above.
  EXPECT_EQ(tempPath(), "C:\\Users\\User\\AppData\\Local\\Temp\\");
  ASSERT_FALSE(m.machine().update([](MachineState& s) { s.environment["TMP"] = "D:\\T\\"; }));
  // TMP is asked before TEMP, and a value that already ends in a backslash does not get a second
  // one.
  EXPECT_EQ(tempPath(), "D:\\T\\");
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    s.environment["TMP"] = "";
    s.environment["TEMP"] = "";
  }));
  // With nothing usable in TMP and TEMP the user's profile folder is the next choice.
  EXPECT_EQ(tempPath(), "C:\\Users\\User\\");
}

}  // namespace
}  // namespace nimbrel::platform
