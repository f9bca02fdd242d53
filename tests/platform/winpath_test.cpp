#include "platform/winpath.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/text.h"

namespace nimbrel::platform {
namespace {

TEST(WinPath, ParsesTheFormsWindowsAccepts) {
  test::CurrentMachine m;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\x\\AppData", "C:\\Users\\x\\AppData"},
      {"c:/users//x/", "C:\\users\\x"},
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:x\\y", "C:\\x\\y"},
      {"\\Windows", "C:\\Windows"},
      {"\\\\?\\C:\\Windows\\System32", "C:\\Windows\\System32"},
      {"\\\\.\\d:\\a", "D:\\a"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\a\\..", "C:\\"},
  };
  for (const auto& c : cases) {
    auto got = normalizeWinPath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(WinPath, RefusesWhatMapsToNoFile) {
  test::CurrentMachine m;
  struct Case {
    const char* in;
    PathError error;
    uint32_t win32;
  } cases[] = {
      {"C:\\..", PathError::Escape, win32::ERROR_ACCESS_DENIED},
      {"C:\\a\\..\\..\\machine.json", PathError::Escape, win32::ERROR_ACCESS_DENIED},
      {"\\\\server\\share\\file.txt", PathError::NetworkPath, win32::ERROR_BAD_NETPATH},
      {"\\\\?\\UNC\\server\\share", PathError::NetworkPath, win32::ERROR_BAD_NETPATH},
      {"\\\\.\\PHYSICALDRIVE0", PathError::DevicePath, win32::ERROR_INVALID_NAME},
      {"relative\\file", PathError::InvalidName, win32::ERROR_INVALID_NAME},
      {"", PathError::InvalidName, win32::ERROR_INVALID_NAME},
      {"C:\\a*b", PathError::InvalidName, win32::ERROR_INVALID_NAME},
      {"C:\\file.txt:stream", PathError::InvalidName, win32::ERROR_INVALID_NAME},
      {"Q:\\x", PathError::NoSuchDrive, win32::ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(toLinuxPath(c.in, ec).has_value()) << c.in;
    EXPECT_EQ(ec, make_error_code(c.error)) << c.in;
    EXPECT_EQ(toWin32Error(ec), c.win32) << c.in;
  }
  std::string withNul("C:\\a\0b", 6);
  EXPECT_FALSE(toLinuxPath(withNul).has_value());
}

TEST(WinPath, ResolvesEveryComponentIgnoringCase) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Data" / "Sub Folder" / "File.TXT", "x");
  auto p = toLinuxPath("c:\\DATA\\sub folder\\file.txt");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, m.driveC() / "Data" / "Sub Folder" / "File.TXT");
  // Missing components keep the case given, below the part that exists.
  p = toLinuxPath("C:\\data\\New\\Thing.dat");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, m.driveC() / "Data" / "New" / "Thing.dat");
  // The exact case wins when both spellings exist.
  test::writeFile(m.driveC() / "data" / "other", "y");
  EXPECT_EQ(*toLinuxPath("C:\\data\\other"), m.driveC() / "data" / "other");
  EXPECT_EQ(toWindowsPath(m.driveC() / "Data" / "Sub Folder"), "C:\\Data\\Sub Folder");
  EXPECT_FALSE(toWindowsPath(m.root() / "machine.json").has_value());
}

TEST(WinPath, LinksInsideTheDriveAreFollowedOutsideRefused) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Users" / "Public" / "a.txt", "x");
  // The template keeps "Documents and Settings" as a link to "Users".
  std::filesystem::create_directory_symlink(m.root(), m.driveC() / "Out");
  auto inside = toLinuxPath("C:\\documents and settings\\public\\A.TXT");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(test::readFile(*inside), "x");
  // Spelt as it is on disk, the path through the link is the same (the link's name, not its
  // target's).
  EXPECT_EQ(toLinuxPath("C:\\Documents and Settings\\Public\\a.txt"),
            m.driveC() / "Documents and Settings" / "Public" / "a.txt");
  EXPECT_EQ(toLinuxPath("C:\\Documents and Settings\\Public\\a.txt"), inside);
  std::filesystem::create_directory_symlink("../..", m.driveC() / "Users" / "Up");
  for (const char* escaping : {"C:\\Out\\machine.json", "C:\\users\\UP\\machine.json"}) {
    std::error_code ec;
    EXPECT_FALSE(toLinuxPath(escaping, ec).has_value()) << escaping;
    EXPECT_EQ(ec, make_error_code(PathError::Escape)) << escaping;
  }
  // The link itself (last component) maps: operations act on the link, not its target.
  EXPECT_EQ(toLinuxPath("C:\\out"), m.driveC() / "Out");
}

TEST(WinPath, DriveWithoutFolderIsNotReady) {
  test::CurrentMachine m;
  ASSERT_FALSE(m.machine().update([](MachineState& s) {
    DriveEntry d;
    d.letter = 'E';
    d.image = "images/E.img";
    d.type = DriveType::Removable;
    s.drives.push_back(d);
  }));
  std::error_code ec;
  EXPECT_FALSE(toLinuxPath("E:\\x", ec).has_value());
  EXPECT_EQ(toWin32Error(ec), win32::ERROR_NOT_READY);
}

TEST(WinPath, PathTextHelpers) {
  EXPECT_EQ(joinWinPath("C:\\a\\", "\\b"), "C:\\a\\b");
  EXPECT_EQ(joinWinPath("C:\\a", "b"), "C:\\a\\b");
  EXPECT_EQ(winParentPath("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(winParentPath("C:\\b.txt"), "C:\\");
  EXPECT_EQ(winFileName("C:\\a\\b.txt"), "b.txt");
  EXPECT_TRUE(isUncPath("\\\\srv\\share"));
  EXPECT_FALSE(isUncPath("\\\\?\\C:\\x"));
}

TEST(WinPath, ExtensionOfTheFileName) {
  struct Case {
    const char* path;
    bool lnk;
  };
  const Case cases[] = {
      {"C:\\Startup\\App.lnk", true},
      {"App.LNK", true},
      {"Ünïcodé.Lnk", true},
      {".lnk", true},
      {"lnk", false},
      {"App.lnkx", false},
      {"C:\\x.lnk\\App", false},
      {"App.l\xC3\xB1k", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasWinExtension(c.path, ".lnk"), c.lnk) << c.path;
    EXPECT_EQ(hasWinExtension(c.path, ".lnk"), iendsWith(winFileName(c.path), ".lnk")) << c.path;
  }
}

}  // namespace
}  // namespace nimbrel::platform
