/*
 * Checks what a machine folder holds once the template has filled it. The first test goes through
 * calls that take Windows paths and no machine argument, so the current machine has to be set up
 * before them, and then reads machine.json directly from the machine's root. The second runs the
 * template over a folder that already holds a file and looks at both the old file and the folders
 * added around it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/shell_folders.h"

namespace nimbrel::platform {
namespace {

TEST(MachineTemplate, IsAWindows7SkeletonWhoseSpecialFoldersExist) {
  test::CurrentMachine m;
  for (const char* folder :
       {"C:\\Windows\\System32\\config", "C:\\Windows\\SysWOW64", "C:\\Windows\\Temp",
        "C:\\Windows\\Fonts", "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData",
        "C:\\Users\\Public", "C:\\Users\\Default\\AppData\\Local\\Temp",
        "C:\\Users\\User\\Downloads", "C:\\Documents and Settings\\User\\Desktop"}) {
    // The last path is where profiles lived before Vista. Windows 7 keeps Documents and Settings
    // as a link to Users, and old programs still use that spelling, so it has to lead to a
    // directory too.
    EXPECT_TRUE(directoryExists(folder)) << folder;
  }
  for (int id : {csidl::Desktop,
                 csidl::Programs,
                 csidl::Personal,
                 csidl::Favorites,
                 csidl::Startup,
                 csidl::Recent,
                 csidl::SendTo,
                 csidl::StartMenu,
                 csidl::MyMusic,
                 csidl::MyVideo,
                 csidl::NetHood,
                 csidl::Fonts,
                 csidl::Templates,
                 csidl::CommonStartMenu,
                 csidl::CommonPrograms,
                 csidl::CommonStartup,
                 csidl::CommonDesktopDirectory,
                 csidl::AppData,
                 csidl::PrintHood,
                 csidl::LocalAppData,
                 csidl::InternetCache,
                 csidl::Cookies,
                 csidl::History,
                 csidl::CommonAppData,
                 csidl::Windows,
                 csidl::System,
                 csidl::ProgramFiles,
                 csidl::MyPictures,
                 csidl::Profile,
                 csidl::SystemX86,
                 csidl::ProgramFilesCommon,
                 csidl::CommonTemplates,
                 csidl::CommonDocuments,
                 csidl::CommonAdminTools,
                 csidl::AdminTools,
                 csidl::CommonMusic,
                 csidl::CommonPictures,
                 csidl::CommonVideo,
                 csidl::Resources}) {
    auto path = specialFolderPath(id);
    // The path is an optional, so this must stop the test before the next line dereferences it. An
    // id without a path therefore also skips the remaining ids and the machine.json checks.
    ASSERT_TRUE(path.has_value()) << id;
    EXPECT_TRUE(directoryExists(*path)) << *path;
  }
  EXPECT_TRUE(directoryExists(tempPath()));
  // Text that is not JSON makes parse throw, which fails the test. The loop below asks only that
  // each key is present, not what type or value it has.
  auto json = nlohmann::json::parse(test::readFile(m.root() / "machine.json"));
  for (const char* key : {"os",
                          "isAdmin",
                          "runningAsSystem",
                          "userName",
                          "userSid",
                          "userProfile",
                          "computerName",
                          "domain",
                          "locale",
                          "uiLanguage",
                          "ansiCodePage",
                          "oemCodePage",
                          "timeZoneBiasMinutes",
                          "systemRoot",
                          "environment",
                          "drives",
                          "processes",
                          "services",
                          "adapters",
                          "memory",
                          "power",
                          "screen",
                          "internetConnected",
                          "tickCountBase"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
}

TEST(MachineTemplate, ExistingFilesAreKept) {
  test::TempDir dir;
  // The file must be there before the template runs. On the host, C:\Windows\win.ini is
  // drives/C/Windows/win.ini under the machine folder.
  test::writeFile(dir / "drives" / "C" / "Windows" / "win.ini", "[fonts]\r\n");
  createMachineFromTemplate(dir.path());
  EXPECT_EQ(test::readFile(dir / "drives" / "C" / "Windows" / "win.ini"), "[fonts]\r\n");
  // Nothing had created this folder beforehand, so it shows that the template did fill the tree
  // instead of leaving a folder that is not empty alone.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "drives" / "C" / "Users" / "User" / "Favorites"));
}

}  // namespace
}  // namespace nimbrel::platform
