/*
 * Checks what the uninstall may delete and how it finds the folders it works in. Windows paths are
 * mapped to host paths by host(), so files, links and locks are real ones on the host while the
 * registry and the drives belong to the simulated machine. A guard decides whether a folder may be
 * wiped whole; the wipe deletes what it can and schedules the rest for the next restart; the
 * uninstall applies both to the product's folders and falls back to single known files elsewhere.
 * The tests place foreign files beside or behind the targets and compare them afterwards. The
 * later fixtures cover drive roots and the well-known folders.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell_folders.h"
#include "products/ravelininstall/talvoRVLFileTools.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using R = TtalvoFileToolFileRemoveHelpers;

// An empty text stays empty: a lone backslash would name the root of the drive.
std::string withBackslash(std::string text) {
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text;
}

// value() throws when there is no such folder, which ends the test instead of letting it go on
// with an empty path.
std::string folderOf(int csidl) {
  return withBackslash(platform::specialFolderPath(csidl).value());
}

// A file held the way a running program holds its image.
class LockedImage {
 public:
  // The file has to exist before it can be made executable and opened, and the lock needs the open
  // descriptor, so the steps cannot change places.
  explicit LockedImage(const std::filesystem::path& path) {
    test::writeFile(path, "ELF");
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise go
    // on holding the lock. The lock itself is advisory: it does not stop an unlink, and only code
    // that asks for a lock of its own finds the file in use.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::flock(fd_, LOCK_SH);
  }
  // Closing the descriptor releases the lock.
  ~LockedImage() { ::close(fd_); }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counts on it.
  LockedImage(const LockedImage&) = delete;
  LockedImage& operator=(const LockedImage&) = delete;

 private:
  int fd_ = -1;
};

class RVLRemovalTest : public test::RVLTest {};

TEST_F(RVLRemovalTest, GuardAdmitsOnlyTheInstallationLayout) {
  const std::string programFiles = GetBaseProgramFilesPath();
  const std::string commonData = folderOf(platform::csidl::CommonAppData);
  const std::string desktop = folderOf(platform::csidl::DesktopDirectory);
  const std::string temp = withBackslash(platform::tempPath());
  std::filesystem::create_directories(host(programFiles + "talvo"));
  // Its path lies below the maker's folder but leads to the desktop, so a check of the path's text
  // alone would accept it.
  std::filesystem::create_directory_symlink(host(desktop), host(programFiles + "talvo\\linked"));
  struct Case {
    std::string folder;
    bool safe;
  };
  // The shared roots themselves are refused, with or without a trailing backslash; what lies in
  // the maker's folder below them is accepted in any case of letters. "talvo\..\..\Windows" begins
  // like a good path but climbs out of Program Files. The maker's name alone is not enough either:
  // "talvo" on the desktop is refused.
  const Case cases[] = {
      {"", false},
      {"C:\\", false},
      {programFiles, false},
      {programFiles.substr(0, programFiles.size() - 1), false},
      {programFiles + "talvo\\Nimbrel\\", true},
      {programFiles + "talvo\\", true},
      {programFiles + "TALVO\\nimbrel", true},
      {programFiles + "talvo\\..\\..\\Windows\\", false},
      {programFiles + "talvo\\linked\\", false},  // a link out of the tree
      {programFiles + "Other\\", false},
      {commonData, false},
      {commonData + "talvo\\NBL\\", true},
      {desktop, false},
      {desktop + "talvo\\", false},
      {temp, false},
      {temp + "Nimbrel\\", true},
      {temp + "talvoinstall\\", true},
      {"C:\\Windows\\", false},
      {"C:\\Windows\\System32\\config\\", false},
      {"C:\\Games\\Nimbrel\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFolderSafeToClean(c.folder), c.safe) << c.folder;
}

TEST_F(RVLRemovalTest, FolderRemovalPostponesOnlyWhatIsLocked) {
  const std::string folder = GetBaseProgramFilesPath() + "talvo\\Nimbrel\\";
  const auto root = host(folder);
  std::filesystem::create_directories(root / "sub" / "deeper");
  test::writeFile(root / "a.txt", "a");
  test::writeFile(root / "sub" / "b.txt", "b");
  test::writeFile(root / "sub" / "deeper" / "c.txt", "c");
  // A link out of the tree: it goes, what it points at stays.
  const auto outside = host("C:\\Keep");
  std::filesystem::create_directories(outside);
  test::writeFile(outside / "precious.txt", "keep");
  std::filesystem::create_directory_symlink(outside, root / "link");
  std::filesystem::create_symlink(outside / "precious.txt", root / "file-link");
  // The lock lasts until the end of the test, so the program file is in use during the wipe and
  // all the checks.
  LockedImage locked(root / "running.exe");

  bool reboot = false;
  WipeFolderClean(folder, reboot);
  // The one locked file is enough to ask for a restart; everything else is already gone by then.
  EXPECT_TRUE(reboot);
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "sub"));
  EXPECT_FALSE(std::filesystem::is_symlink(root / "link"));
  EXPECT_FALSE(std::filesystem::is_symlink(root / "file-link"));
  EXPECT_EQ(test::readFile(outside / "precious.txt"), "keep");
  EXPECT_TRUE(std::filesystem::exists(root / "running.exe"));
  EXPECT_TRUE(R::IsFileScheduledForDeleteOnReboot(folder + "running.exe"));
  // The folder is scheduled along with the file, because it cannot go while the locked file is
  // still in it.
  EXPECT_TRUE(R::IsFileScheduledForDeleteOnReboot(folder));

  // A folder the guard refuses is left alone.
  reboot = false;
  WipeFolderClean("C:\\Keep\\", reboot);
  // The flag was reset before the call, so this shows that a refused folder does not ask for a
  // restart.
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(std::filesystem::exists(outside / "precious.txt"));
}

// The guard refuses the desktop as a whole, so for a program installed there the uninstall has to
// go by the names of the files it knows.
TEST_F(RVLRemovalTest, AProgramFolderOutsideTheLayoutLosesOnlyTheInstalledFiles) {
  const std::string desktop = folderOf(platform::csidl::DesktopDirectory);
  const auto root = host(desktop);
  test::writeFile(root / "Nimbrel.exe", "program");
  test::writeFile(root / "dunmere.dll", "engine");
  test::writeFile(root / "letter.doc", "mine");
  // The uninstall finds the program folder in two steps: the product's key names the application
  // key, and "AppPath" there names the program file. Both values are needed, or the desktop would
  // not be looked at.
  WriteRegistryString(GetRVLInstalledProdsKey(), "AppKey", "\\Software\\talvo\\Nimbrel", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", desktop + "Nimbrel.exe", false,
                      HKEY_LOCAL_MACHINE);
  TRVLInstallUninstallHelper::RemoveFromFileSystem();
  EXPECT_FALSE(std::filesystem::exists(root / "Nimbrel.exe"));
  EXPECT_FALSE(std::filesystem::exists(root / "dunmere.dll"));
  // A document in the same folder that is none of the product's files stays, with its content.
  EXPECT_EQ(test::readFile(root / "letter.doc"), "mine");
}

// Plants entries that lead out of a folder, by name or by link, in each folder the uninstall
// wipes, and then checks that the files they lead to are unchanged.
TEST_F(RVLRemovalTest, TheUninstallNeverReachesPastTheFoldersItWipes) {
  namespace fs = std::filesystem;
  const std::string program = GetBaseProgramFilesPath() + "talvo\\Nimbrel\\";
  WriteRegistryString(GetRVLInstalledProdsKey(), "AppKey", "\\Software\\talvo\\Nimbrel", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", program + "Nimbrel.exe", false,
                      HKEY_LOCAL_MACHINE);
  const fs::path documents = host(folderOf(platform::csidl::Personal));
  const fs::path hosts = host("C:\\Windows\\System32\\drivers\\etc\\hosts");
  const fs::path outside = host("C:\\Keep");
  // The files that must survive, with their contents, so that a file emptied or rewritten is
  // noticed as well as a deleted one.
  std::map<fs::path, std::string> canaries = {{documents / "thesis.docx", "thesis"},
                                              {documents / "Sub" / "notes.txt", "notes"},
                                              {hosts, "127.0.0.1 localhost"},
                                              {outside / "precious.txt", "keep"}};
  for (const auto& [path, bytes] : canaries) test::writeFile(path, bytes);
  // Each shape, planted in each folder the uninstall wipes; the names Windows cannot have stay.
  struct Shape {
    const char* entry;
    std::function<void(const fs::path&)> plant;
    bool stays;
  };
  // On the host a backslash is an ordinary character, so "..\..\..\Windows" is part of one entry's
  // name. Joined to a Windows path it would climb: from a folder three levels deep it reaches the
  // drive root and goes down again to the hosts file. Such entries stay where they are. The last
  // three are links with plain names: the link is deleted and its target kept.
  const Shape shapes[] = {
      {"..\\..\\..\\Users\\User\\Documents", [](const fs::path& p) { fs::create_directories(p); },
       true},
      {"..\\..\\..\\Windows\\System32\\drivers\\etc\\hosts",
       [](const fs::path& p) { test::writeFile(p, "x"); }, true},
      {"with\\back.dll", [](const fs::path& p) { test::writeFile(p, "x"); }, true},
      {"a:b?.log", [](const fs::path& p) { test::writeFile(p, "x"); }, true},
      {"trailing.", [](const fs::path& p) { test::writeFile(p, "x"); }, true},
      {"documents", [&](const fs::path& p) { fs::create_directory_symlink(documents, p); }, false},
      {"keep", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, false},
      {"hosts", [&](const fs::path& p) { fs::create_symlink(hosts, p); }, false},
  };
  std::vector<std::string> folders;
  for (const std::string& folder : {program, GetRVLCommonDataFolder(), GetRVLDataFolder(),
                                    withBackslash(platform::tempPath()) + "Nimbrel\\"}) {
    // Two lookups may give the same host folder under different spellings. Planting twice would
    // fail, because creating a link throws when the name is taken, so folders are compared by host
    // path.
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return host(f) == host(folder); }))
      folders.push_back(folder);
  }
  for (const std::string& folder : folders) {
    // An ordinary file in each folder: its removal shows that the wipe really ran there, without
    // which the surviving canaries would prove nothing.
    test::writeFile(host(folder) / "ours.dat", "ours");
    for (const Shape& shape : shapes) shape.plant(host(folder) / shape.entry);
  }

  TRVLInstallUninstallHelper::RemoveFromFileSystem();

  for (const auto& [path, bytes] : canaries) {
    // Stops at the first missing file, since reading it would only add a second, less clear
    // failure.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(test::readFile(path), bytes) << path;
  }
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(fs::exists(host(folder) / "ours.dat"));
    for (const Shape& shape : shapes) {
      // symlink_status looks at the entry itself. A plain exists() would follow a link and answer
      // for its target, which is meant to be there.
      EXPECT_EQ(fs::exists(fs::symlink_status(host(folder) / shape.entry)), shape.stays)
          << shape.entry;
    }
    // The link to the documents folder has to be deleted at once; left on the restart list, its
    // path would still be due for deletion later.
    EXPECT_FALSE(R::IsFileScheduledForDeleteOnReboot(folder + "documents"));
  }
}

// Deletes the values that mention one of the product's programs, by their name under one key and
// by their data under the other.
TEST_F(RVLRemovalTest, DeleteValuesNaming) {
  constexpr const char* kStore =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
      "Assistant\\Store";
  constexpr const char* kSHC = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UFH\\SHC";
  struct Case {
    const char* key;
    const char* name;
    std::string data;  // empty: a binary value naming a program
    bool byName;
    bool deleted;
  };
  // The second row has the program only in its data, under a key searched by name, so it stays.
  // Under kSHC it is the other way round: "1" goes because its path contains "uninstrvl.exe", and
  // "2" stays although its bytes spell "Nimbrel.exe", because it is binary and not text.
  const Case cases[] = {
      {kStore, "C:\\Program Files\\talvo\\Nimbrel\\Nimbrel.exe", "x", true, true},
      {kStore, "C:\\Other\\tool.exe", "Nimbrel.exe", true, false},
      // Names are compared with their case.
      {kStore, "C:\\Other\\nimbrel.exe", "x", true, false},
      {kSHC, "1", "C:\\ProgramData\\talvo\\uninstrvl.exe", false, true},
      {kSHC, "2", "", false, false},
      {kSHC, "3", "C:\\Other\\tool.exe", false, false},
  };
  for (const Case& c : cases) {
    if (c.data.empty()) {
      const std::string bytes = "Nimbrel.exe";
      WriteRegistryBinary(c.key, c.name, bytes.data(), false, static_cast<int32_t>(bytes.size()),
                          HKEY_CURRENT_USER);
    } else {
      WriteRegistryString(c.key, c.name, c.data, false, HKEY_CURRENT_USER);
    }
  }
  // The last argument selects what is compared with the program names: true for the name of each
  // value, false for its text.
  TRVLInstallUninstallHelper::DeleteValuesNaming(kStore, NBLProgramNames(), HKEY_CURRENT_USER,
                                                 true);
  TRVLInstallUninstallHelper::DeleteValuesNaming(kSHC, NBLProgramNames(), HKEY_CURRENT_USER, false);
  for (const Case& c : cases)
    EXPECT_EQ(RegistryValueExists(HKEY_CURRENT_USER, c.key, c.name, false), !c.deleted) << c.name;
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

class RVLDriveRootTest : public test::RVLTest {};

TEST_F(RVLDriveRootTest, ReadyDriveRootsByTypeAndReadiness) {
  // The cases below rest on these four drives, so a failed update ends the test here. Drive C is
  // not added because the machine already has it.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    auto add = [&s](char letter, platform::DriveType type, bool ready) {
      platform::DriveEntry drive;
      drive.letter = letter;
      drive.type = type;
      drive.totalBytes = 1u << 30;
      drive.freeBytes = 1u << 20;
      drive.ready = ready;
      s.drives.push_back(drive);
    };
    add('A', platform::DriveType::Removable, true);
    add('E', platform::DriveType::CdRom, false);  // no disc
    add('F', platform::DriveType::RamDisk, true);
    add('N', platform::DriveType::Remote, true);
  }));
  struct Case {
    bool withRemote, fromA;
    std::vector<std::string> roots;
  };
  // E has no disc and is left out of all three lists. N is listed only when remote drives are
  // wanted, and A only when the search starts at A; the fixed drive and the RAM disk are in each
  // list.
  const Case cases[] = {
      {false, false, {"C:\\", "F:\\"}},
      {true, false, {"C:\\", "F:\\", "N:\\"}},
      {false, true, {"A:\\", "C:\\", "F:\\"}},
  };
  for (const Case& c : cases) {
    // The old entry has to be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> roots{"stale"};
    GetReadyDriveRoots(roots, c.withRemote, c.fromA);
    EXPECT_EQ(roots, c.roots) << c.withRemote << c.fromA;
  }
  // A root is accepted in either case and without its backslash.
  for (const char* root : {"C:\\", "c:", "f:\\"}) EXPECT_TRUE(IsReadyDriveRoot(root)) << root;
  // A folder below a root is not a root. N and A are ready but refused, in line with the list that
  // leaves out remote drives and starts after A; E is not ready.
  for (const char* folder : {"C:\\Windows", "N:\\", "E:\\", "A:\\", ""})
    EXPECT_FALSE(IsReadyDriveRoot(folder)) << folder;
}

TEST_F(RVLDriveRootTest, InstallerResourcePathOnlyWhenItExists) {
  // An empty text means that there is no such folder; the path is not returned just because it
  // could be built.
  EXPECT_EQ(GetInstallerResourcePath(), "");
  const std::string folder = CommonDataFolder() + "TempResources\\";
  std::filesystem::create_directories(host(folder));
  EXPECT_EQ(GetInstallerResourcePath(), folder);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

class RVLWellKnownFolderTest : public test::RVLTest {};

// Gives each registry value its own folder name, so that each result shows which value and which
// view it was read from.
TEST_F(RVLWellKnownFolderTest, FoldersFromTheRegistryAndTheShell) {
  constexpr const char* kVersion = "\\Software\\Microsoft\\Windows\\CurrentVersion";
  const std::string system = platform::systemDirectory();
  // The system directory comes without a trailing backslash, while the folders built from it end
  // with one.
  EXPECT_EQ(GetDriversFolder(), system + "\\drivers\\");
  EXPECT_EQ(GetSystemConfigFolder(), system + "\\config\\");
  // The 32-bit program's view, then the 64-bit one.
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "CommonFilesDir", "C:\\CF32", false, HKEY_LOCAL_MACHINE));
  // The true before the root key selects the 64-bit view. "CommonFilesDir" is written to both
  // views with different data, which tells the two lookups apart.
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "CommonFilesDir (x86)", "C:\\CF86", true, HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "CommonFilesDir", "C:\\CF64", true, HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "ProgramFilesDir (x86)", "C:\\PF86", true, HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "ProgramFilesDir", "C:\\PF64", true, HKEY_LOCAL_MACHINE));
  // The 64-bit expectations below hold only on a 64-bit system, so the test stops here on another
  // one.
  ASSERT_TRUE(IsWindows64Bit());
  // This result gets a trailing backslash, while the four after it come back as stored. Code that
  // appends a file name has to allow for the difference.
  EXPECT_EQ(GetCommonFilesFolder(), "C:\\CF32\\");
  EXPECT_EQ(GetCommonFilesX86Folder(), "C:\\CF86");
  EXPECT_EQ(GetCommonFiles64Folder(), "C:\\CF64");
  EXPECT_EQ(GetProgramFilesX86Folder(), "C:\\PF86");
  EXPECT_EQ(GetProgramFiles64Folder(), "C:\\PF64");
  // A ProgramFilesDir that names no folder gives the shell's.
  ASSERT_TRUE(
      WriteRegistryString(kVersion, "ProgramFilesDir", "C:\\Missing", false, HKEY_LOCAL_MACHINE));
  EXPECT_EQ(GetProgramFilesFolder(),
            platform::specialFolderPath(platform::csidl::ProgramFiles).value() + "\\");
  // The startup folders: User Shell Folders first (expanded), then Shell Folders.
  constexpr const char* kUser =
      "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  constexpr const char* kShell =
      "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  // With the first source gone, the lookup has to fall back to "Shell Folders".
  DeleteRegistryValue(HKEY_CURRENT_USER, kUser, "Startup", false);
  ASSERT_TRUE(
      WriteRegistryString(kShell, "Startup", "C:\\Shell\\Startup", false, HKEY_CURRENT_USER));
  EXPECT_EQ(GetUserStartupFolder(), "C:\\Shell\\Startup");
  ASSERT_TRUE(
      WriteRegistryString(kUser, "Startup", "%SystemRoot%\\Start", false, HKEY_CURRENT_USER));
  // Both keys now hold a "Startup" value and the "User Shell Folders" one wins, with %SystemRoot%
  // replaced by the Windows directory.
  EXPECT_EQ(GetUserStartupFolder(), platform::windowsDirectory() + "\\Start");
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", kUser);
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", kShell);
  // With both keys gone the result is the word "ERROR" and not an empty text, so a caller that
  // tests only for empty would take it for a folder.
  EXPECT_EQ(GetCommonStartupFolder(), "ERROR");
  ASSERT_TRUE(
      WriteRegistryString(kShell, "Common Startup", "C:\\All\\Startup", false, HKEY_LOCAL_MACHINE));
  // Found through the second key, since "User Shell Folders" is still deleted.
  EXPECT_EQ(GetCommonStartupFolder(), "C:\\All\\Startup");
  // The parent of the profile folder.
  const std::string profile = platform::specialFolderPath(platform::csidl::Profile).value();
  EXPECT_EQ(GetProfilesFolder(), platform::winParentPath(profile) + "\\");
}

}  // namespace
}  // namespace nimbrel
