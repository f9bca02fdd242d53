/*
 * Checks the common folder paths and the general file helpers: existence, sizes, types, drives,
 * times, environment strings and shortened paths. Each test makes its own machine and, where
 * folder paths matter, changes its state before initialising them, because the folder values are
 * worked out from that state. Expected texts are written out in full, including whether a folder
 * ends in a backslash, as the functions differ in this. The last test follows shortcut, version
 * and rename calls through to their results.
 */
#include "helpers/talvoFileTools.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "platform/files.h"

namespace nimbrel {
namespace {

TEST(CommonPaths, FoldersOfAWindows7Machine) {
  test::CurrentMachine m;
  InitFoundation();
  EXPECT_EQ(CommonDataFolder(), "C:\\ProgramData\\talvo\\");
  EXPECT_EQ(ProgramTempFolder(), "C:\\Users\\User\\AppData\\Local\\Temp\\Nimbrel\\");
  EXPECT_EQ(ProgramTempFolder2(), ProgramTempFolder());
  EXPECT_EQ(ProgramFilesFolder(), "C:\\Program Files (x86)\\talvo\\Nimbrel\\");
  EXPECT_EQ(ExeFolder(), ProgramFilesFolder());  // the test binary lives outside the machine
  EXPECT_EQ(LogsFolder(), "C:\\ProgramData\\talvo\\logs\\");
  // Initialising creates the data, program and log folders, but not the program's temporary
  // folder.
  EXPECT_TRUE(platform::directoryExists(CommonDataFolder()));
  EXPECT_TRUE(platform::directoryExists(ProgramFilesFolder()));
  EXPECT_TRUE(platform::directoryExists(LogsFolder()));
  EXPECT_FALSE(platform::directoryExists(ProgramTempFolder()));

  EXPECT_EQ(GetCommonDataFolder(), CommonDataFolder());
  // This function and GetSpecialFolderPath return no trailing backslash, unlike the other folder
  // functions here, so callers must add one before appending a name.
  EXPECT_EQ(GetFontsFolder(), "C:\\Windows\\Fonts");
  EXPECT_EQ(GetSpecialFolderPath(0x1A), "C:\\Users\\User\\AppData\\Roaming");
  EXPECT_EQ(GetSpecialFolderPath(0x03), "");  // Control Panel has no path
  EXPECT_EQ(GetCommonLibPath(), "C:\\Program Files (x86)\\talvo\\common\\Lib\\");
  EXPECT_EQ(GetTempFolder(), "C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_EQ(GetWindowsFolder(), "C:\\Windows\\");
  EXPECT_EQ(GetSystemFolder(), "C:\\Windows\\system32\\");
  EXPECT_EQ(GetNativeSystemFolder(), "C:\\Windows\\Sysnative\\");
  EXPECT_EQ(GetWow64SystemFolder(), "C:\\Windows\\SysWOW64\\");

  // The result stays empty until the folder exists; the call does not create it.
  EXPECT_EQ(GetTempResourcesFolder(), "");
  ASSERT_FALSE(platform::createDirectories(CommonDataFolder() + "TempResources"));
  EXPECT_EQ(GetTempResourcesFolder(), "C:\\ProgramData\\talvo\\TempResources\\");

  std::vector<std::string> temps;
  AddTempFolders(temps);
  EXPECT_EQ(temps, (std::vector<std::string>{"C:\\Users\\User\\AppData\\Local\\Temp\\",
                                             "C:\\Windows\\TEMP"}));
}

TEST(CommonPaths, ThirtyTwoBitAndRestrictedMachines) {
  test::CurrentMachine m;
  // The state must change before InitFoundation, which derives the folders from it. Without 64-bit
  // Windows there is one Program Files folder, and both the native and the WOW64 system folder are
  // plain system32.
  ASSERT_FALSE(m.machine().update([](platform::MachineState& s) {
    s.os.is64Bit = false;
    s.isAdmin = false;
  }));
  InitFoundation();
  EXPECT_EQ(ProgramFilesFolder(), "C:\\Program Files\\talvo\\Nimbrel\\");
  EXPECT_EQ(GetNativeSystemFolder(), "C:\\Windows\\system32\\");
  EXPECT_EQ(GetWow64SystemFolder(), "C:\\Windows\\system32\\");
  std::vector<std::string> temps;
  AddTempFolders(temps);
  // One folder instead of the two that the default machine gives.
  EXPECT_EQ(temps.size(), 1u);
  void* old = nullptr;
  // There is no redirection to switch on a 32-bit system, so both calls report failure.
  EXPECT_FALSE(DisableWow64Redirection(old));
  EXPECT_FALSE(RevertWow64Redirection(old));
}

TEST(CommonPaths, UnknownWindowsFoldersFallBackWithoutRaising) {
  test::CurrentMachine m;
  // Takes away the Windows folder and the recorded system root, leaving only WINNT, so that the
  // lookup has to probe the disk.
  std::filesystem::remove_all(m.driveC() / "Windows");
  std::filesystem::create_directories(m.driveC() / "WINNT" / "System32");
  ASSERT_FALSE(m.machine().update([](platform::MachineState& s) { s.systemRoot = ""; }));
  EXPECT_NO_THROW(InitCommonPaths());
  EXPECT_EQ(ProgramFilesFolder(), "");
  EXPECT_EQ(CommonDataFolder(), "talvo\\");  // the format's text without the shell's folder
  EXPECT_EQ(GetCommonDataFolder(), "talvo\\");
  EXPECT_EQ(GetCommonLibPath(), "");
  EXPECT_EQ(GetWindowsFolder(), "c:\\winnt\\");
  EXPECT_EQ(GetSystemFolder(), "c:\\winnt\\system32\\");
  std::filesystem::create_directories(m.driveC() / "Windows");
  // Once both folders exist, windows is preferred to winnt.
  EXPECT_EQ(GetWindowsFolder(), "c:\\windows\\");
}

TEST(FileTools, SysnativeReachesTheRealSystemFolder) {
  test::CurrentMachine m;
  InitFoundation();
  test::writeFile(m.driveC() / "Windows" / "System32" / "drivers" / "x.sys", "x");
  // Sysnative is not a folder on disk but an alias by which 32-bit programs reach the real
  // System32, so a file written there must be found through it, in any case.
  EXPECT_TRUE(FileExistsWithSysnative("C:\\Windows\\Sysnative\\drivers\\X.SYS"));
  EXPECT_TRUE(FileExistsWithSysnative("C:\\Windows\\system32\\drivers\\x.sys"));
  EXPECT_FALSE(FileExistsWithSysnative("C:\\Windows\\system32\\drivers"));  // a folder
  EXPECT_TRUE(PathExistsNoRedirect("C:\\Windows\\System32\\drivers\\*.sys", true));
  EXPECT_TRUE(DeleteFileWithSysnative("C:\\Windows\\Sysnative\\drivers\\x.sys"));
  // Fails because the call above, through the alias, has already deleted this same file.
  EXPECT_FALSE(DeleteFileWithSysnative("C:\\Windows\\System32\\drivers\\x.sys"));
}

TEST(FileTools, FileFacts) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Data" / "report.xyz", std::string(1234, 'r'));
  EXPECT_EQ(GetFileSize64("C:\\data\\REPORT.xyz"), 1234u);
  // Going through a find call lets the path hold a wildcard, and the size is that of the matching
  // file.
  EXPECT_EQ(GetFileSize64ByFind("C:\\data\\*.xyz"), 1234u);
  EXPECT_EQ(GetFileSize64("C:\\data\\none"), 0u);
  EXPECT_TRUE(IsDirectory("C:\\Data"));
  EXPECT_FALSE(IsDirectory("C:\\Data\\report.xyz"));
  EXPECT_FALSE(IsDirectory("C:\\nothing"));
  TWin32FindData data;
  EXPECT_TRUE(FindFileData("C:\\Data\\*", data));
  EXPECT_FALSE(FindFileData("C:\\Data\\*.none", data));

  // With the flag set, an unregistered type gets a made-up name from its extension in upper case;
  // without it, the result is empty.
  EXPECT_EQ(GetFileTypeName("C:\\Data\\report.xyz", true), "XYZ File");
  EXPECT_EQ(GetFileTypeName("C:\\Data\\report.xyz", false), "");
  EXPECT_EQ(GetFileTypeName("C:\\Data\\README", true), " File");  // no extension: the format's rest
  EXPECT_EQ(GetFileTypeName("C:\\Data", true), "File folder");
  // The source is asked with the dot included, and its answer comes before the made-up name.
  // Passing null below removes it again.
  SetFileTypeNameSource([](const std::string& ext) { return ext == ".xyz" ? "Report" : ""; });
  EXPECT_EQ(GetFileTypeName("C:\\Data\\report.xyz", true), "Report");
  SetFileTypeNameSource(nullptr);

  // A drive root holding exactly one file is not empty; an empty or unreadable folder is.
  ASSERT_FALSE(m.machine().update([](platform::MachineState& s) {
    // Adds a removable drive F backed by a folder under the machine's root, where only.txt is then
    // written.
    platform::DriveEntry d;
    d.letter = 'F';
    d.folder = "drives/F";
    d.type = platform::DriveType::Removable;
    s.drives.push_back(d);
  }));
  test::writeFile(m.root() / "drives" / "F" / "only.txt", "1");
  EXPECT_FALSE(IsFolderEmpty("F:\\"));
  // The path leads to a file, which cannot be listed as a folder and so counts as empty, like a
  // missing folder.
  EXPECT_TRUE(IsFolderEmpty("C:\\Data\\..\\Data\\report.xyz"));
  std::filesystem::create_directory(m.driveC() / "Empty");
  EXPECT_TRUE(IsFolderEmpty("C:\\Empty"));
  EXPECT_TRUE(IsFolderEmpty("C:\\Missing"));

  EXPECT_TRUE(IsDriveReady('C'));
  EXPECT_FALSE(IsDriveReady('Q'));
  // Letters are appended to what the string holds, hence the x in front, while the count covers
  // only the drives C and F.
  std::string letters = "x";
  int count = 0;
  EXPECT_TRUE(GetLogicalDriveLetters(letters, count));
  EXPECT_EQ(letters, "xCF");
  EXPECT_EQ(count, 2);
  std::vector<std::string> drives{"old"};
  // The last argument says whether the list is cleared first: false keeps old and adds F, true
  // starts afresh.
  GetDrivesOfTypes(&drives, {platform::DriveType::Removable}, false);
  EXPECT_EQ(drives, (std::vector<std::string>{"old", "F:\\"}));
  GetDrivesOfTypes(&drives, {platform::DriveType::Fixed, platform::DriveType::Removable}, true);
  EXPECT_EQ(drives, (std::vector<std::string>{"C:\\", "F:\\"}));
  EXPECT_THROW(GetDrivesOfTypes(nullptr, {}, true), EAssertionFailed);
}

TEST(FileTools, TimesAsLocalDosTimes) {
  test::CurrentMachine m;
  ASSERT_FALSE(m.machine().update([](platform::MachineState& s) { s.timeZoneBiasMinutes = -60; }));
  // 2020-06-01 12:00:03.5 UTC is 13:00:02 local at UTC+1 with the two-second grain.
  platform::FileTime ft = platform::fileTimeFromUnix(1591012803, 500000000);
  // The bias of -60 moves 12:00 UTC to 13:00, and DOS times store even seconds, so 3.5 s drops to
  // 2 s with no milliseconds.
  TDateTimeParts p = DecodeDateTime(FileTimeToLocalDateTime(ft));
  EXPECT_EQ(p.year, 2020);
  EXPECT_EQ(p.hour, 13);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 2);
  EXPECT_EQ(p.millisecond, 0);
  EXPECT_EQ(FileTimeToLocalDateTime(platform::fileTimeFromUnix(0)), 0.0);  // 1970: before DOS
  test::writeFile(m.driveC() / "t.bin", "abc");
  ASSERT_FALSE(platform::setFileTimes("C:\\t.bin", ft, std::nullopt, std::nullopt));
  TDateTime created = 1;
  uint64_t size = 0;
  EXPECT_TRUE(GetFileCreationTimeAndSize("C:\\t.bin", created, size));
  EXPECT_EQ(created, FileTimeToLocalDateTime(ft));
  EXPECT_EQ(size, 3u);
  // Both outputs hold values from the call before, so the zeros show that a failure resets them.
  EXPECT_FALSE(GetFileCreationTimeAndSize("C:\\none", created, size));
  EXPECT_EQ(created, 0.0);
  EXPECT_EQ(size, 0u);
}

TEST(FileTools, EnvironmentStrings) {
  test::CurrentMachine m;
  EXPECT_EQ(ExpandEnvironmentVars("%APPDATA%\\x"), "C:\\Users\\User\\AppData\\Roaming\\x");
  EXPECT_EQ(ExpandEnvironmentVarsLong("%windir%"), "C:\\Windows");
  // The text itself has 8 + 32760 = 32768 characters, but C:\Windows is 10 long, which makes 32770
  // after expansion. The input then comes back unexpanded.
  std::string huge = "%windir%" + std::string(32760, 'a');
  EXPECT_EQ(ExpandEnvironmentVarsLong(huge), huge);  // does not fit 32,768 characters
  // The reverse direction replaces a known folder at the start of a path with its variable; a path
  // outside such folders stays as it is.
  EXPECT_EQ(UnExpandEnvironmentVars("C:\\ProgramData\\x"), "%ALLUSERSPROFILE%\\x");
  EXPECT_EQ(UnExpandEnvironmentVars("E:\\x"), "E:\\x");
  EXPECT_EQ(IncludeTrailingBackslashW("C:\\a"), "C:\\a\\");
  EXPECT_EQ(IncludeTrailingBackslashW("C:\\a\\"), "C:\\a\\");
}

// The built-in measure counts 7 units per character, so the 40-character path needs 280 and a
// width of 140 leaves room for 20. The folder part is cut first and the file name kept; at 70
// units, or 10 characters, the file name is cut too. Below that a bare ellipsis or a single blank
// remains.
TEST(FileTools, CompactPathToWidth) {
  const std::string path = "C:\\Program Files\\Vendor\\Product\\file.txt";  // 40 characters
  EXPECT_EQ(CompactPathToWidth(AverageCharTextWidth, 8, path), " ");
  EXPECT_EQ(CompactPathToWidth(AverageCharTextWidth, 280, path), path);
  std::string shortened = CompactPathToWidth(AverageCharTextWidth, 140, path);  // 20 characters
  EXPECT_EQ(shortened, "C:\\Progr...\\file.txt");
  EXPECT_LE(AverageCharTextWidth(shortened), 140);
  EXPECT_EQ(CompactPathToWidth(AverageCharTextWidth, 70, path), "...\\fil...");
  EXPECT_EQ(CompactPathToWidth(AverageCharTextWidth, 10, path), "...");
  // Any function from text to width can be passed in; at 10 units per character, 150 allows 15
  // characters.
  auto wide = [](std::string_view t) { return static_cast<int>(t.size()) * 10; };
  EXPECT_LE(wide(CompactPathToWidth(wide, 150, path)), 150);
  std::string longPath = "C:\\" + std::string(400, 'd') + "\\f";
  // The width would hold all 405 characters, yet the result stops at 259, the longest classic
  // Windows path without its terminating null.
  EXPECT_EQ(CompactPathToWidth(AverageCharTextWidth, 100000, longPath), longPath.substr(0, 259));
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST(FileTools, ForwardsToTheShortcutVersionAndRenameHelpers) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Tools" / "tool.exe", "MZ");
  ASSERT_TRUE(TtalvoFileToolShortcutHelpers::CreateShortcut(
      "C:\\Users\\Public\\tool.lnk", "C:\\Tools\\tool.exe", "C:\\Tools", "/x", "", 0));
  TShellLinkInfo info;
  ASSERT_TRUE(GetShortcutInfo("C:\\Users\\Public\\TOOL.LNK", info));
  EXPECT_EQ(info.PathName, "C:\\Tools\\tool.exe");
  EXPECT_EQ(info.Arguments, "/x");
  EXPECT_FALSE(GetShortcutInfo("C:\\Tools\\tool.exe", info));

  EXPECT_EQ(GetFileVersionText("C:\\Tools\\tool.exe"), "0.0.0.0");  // no version resource
  EXPECT_TRUE(RenameFileOrFolder("C:\\Tools\\tool.exe", "C:\\Tools\\renamed.exe"));
  EXPECT_TRUE(platform::fileExists("C:\\Tools\\renamed.exe"));
  EXPECT_FALSE(platform::fileExists("C:\\Tools\\tool.exe"));
}

}  // namespace
}  // namespace nimbrel
