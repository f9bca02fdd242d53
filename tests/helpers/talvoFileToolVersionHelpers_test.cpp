/*
 * Writes small DLLs with chosen version numbers and checks how versions are read, turned into text
 * or a single number, and compared. The fixture creates the files before each test that reads
 * versions from disk, while the last test works on version strings alone. The files are picked so
 * that the joined number and a comparison part by part disagree for some pairs.
 */
#include "helpers/talvoFileToolVersionHelpers.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/pe/pe_writer.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

using V = TtalvoFileToolVersionHelpers;

// Writes a resource-only DLL with that file version at a Windows path of the current machine.
void writeVersionedDll(const std::string& winPath, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  platform::pe::VersionResource version;
  // Each 32-bit word carries two 16-bit parts: a and b go into the first, c and d into the second.
  std::tie(version.fixed.fileVersionMS, version.fixed.fileVersionLS) =
      platform::pe::versionWords(a, b, c, d);
  version.strings = {{"FileVersion", "x"}};
  auto path = platform::toLinuxPath(winPath);
  // A failed ASSERT leaves only this helper; the SetUp that called it carries on with the next
  // file.
  ASSERT_TRUE(path);
  ASSERT_FALSE(platform::pe::writeResourceDll(*path, {}, version));
}

class VersionHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    writeVersionedDll("C:\\v\\a.dll", 5, 2, 3, 14);
    writeVersionedDll("C:\\v\\small.dll", 1, 12, 0, 0);
    writeVersionedDll("C:\\v\\big.dll", 11, 2, 0, 0);
    writeVersionedDll("C:\\v\\two.dll", 2, 0, 0, 0);
    writeVersionedDll("C:\\v\\ten.dll", 10, 0, 0, 0);
    ASSERT_FALSE(platform::writeWholeFile("C:\\v\\plain.txt", "not a PE file"));
  }
  test::CurrentMachine machine_;
};

TEST_F(VersionHelpers, PartsTextsAndIntegers) {
  EXPECT_EQ(V::GetFileVersionStr("C:\\v\\a.dll", false), "5.2.3.14");
  // The true flag shortens the text to the first two parts, and the path is matched in any case.
  EXPECT_EQ(V::GetFileVersionStr("c:\\V\\A.DLL", true), "5.2");
  std::string major, minor, rev, build;
  V::GetFileVersionParts("C:\\v\\a.dll", major, minor, rev, build);
  // The callers' arrangement: the second part in aBuild, the fourth in aMinor.
  EXPECT_EQ(major, "5");
  EXPECT_EQ(build, "2");
  EXPECT_EQ(rev, "3");
  EXPECT_EQ(minor, "14");
  uint32_t imajor, iminor, irev, ibuild;
  V::GetFileVersionParts("C:\\v\\a.dll", imajor, iminor, irev, ibuild);
  EXPECT_EQ((std::array<uint32_t, 4>{imajor, ibuild, irev, iminor}),
            (std::array<uint32_t, 4>{5, 2, 3, 14}));
  // The first two parts are joined as they are and the last two are padded with zeros to the given
  // width, 2 by default: 5, 2, 03, 14 make 520314. Width 3 gives 5, 2, 003, 014, and width 1
  // leaves 14 with both digits.
  EXPECT_EQ(V::GetFileVersionInt("C:\\v\\a.dll"), 520314);
  EXPECT_EQ(V::GetFileVersionInt("C:\\v\\a.dll", 3), 52003014);
  EXPECT_EQ(V::GetFileVersionInt("C:\\v\\a.dll", 1), 52314);
}

TEST_F(VersionHelpers, FilesWithoutVersionAreZero) {
  // Not a PE file, no file, no drive and an empty path all read as version zero, with no error
  // raised. Such files are therefore not newer than one another, but any higher version beats
  // them.
  for (const char* file : {"C:\\v\\plain.txt", "C:\\v\\missing.dll", "Q:\\no\\drive.dll", ""}) {
    EXPECT_EQ(V::GetFileVersionStr(file, false), "0.0.0.0") << file;
    EXPECT_EQ(V::GetFileVersionInt(file), 0) << file;
  }
  EXPECT_FALSE(V::IsFileNewer("C:\\v\\missing.dll", "C:\\v\\plain.txt"));
  EXPECT_TRUE(V::IsFileNewer("C:\\v\\a.dll", "C:\\v\\missing.dll"));
}

TEST_F(VersionHelpers, DiffAndNewerComparePartByPart) {
  // 1.12.0.0 and 11.2.0.0 make the same joined number, yet they differ.
  EXPECT_EQ(V::GetFileVersionInt("C:\\v\\small.dll"), V::GetFileVersionInt("C:\\v\\big.dll"));
  // Both files join to 1120000, so the sign has to come from the parts: 1 is less than 11.
  EXPECT_LT(V::GetFileVersionDiff("C:\\v\\small.dll", "C:\\v\\big.dll"), 0);
  EXPECT_GT(V::GetFileVersionDiff("C:\\v\\big.dll", "C:\\v\\small.dll", 4), 0);
  EXPECT_EQ(V::GetFileVersionDiff("C:\\v\\a.dll", "C:\\v\\a.dll"), 0);
  // Where the joined numbers order correctly, their difference is the answer.
  EXPECT_EQ(V::GetFileVersionDiff("C:\\v\\a.dll", "C:\\v\\two.dll"), 520314 - 200000);
  // The parts are compared as numbers; compared as text, 2 would rank above 10.
  EXPECT_FALSE(V::IsFileNewer("C:\\v\\two.dll", "C:\\v\\ten.dll"));
  EXPECT_TRUE(V::IsFileNewer("C:\\v\\ten.dll", "C:\\v\\two.dll"));
  EXPECT_FALSE(V::IsFileNewer("C:\\v\\ten.dll", "C:\\v\\ten.dll"));
}

TEST(VersionText, ParsingAndComparison) {
  // For strings the default width is 1 and a missing part counts as 0, so 5, 2, 3, 0 make 5230.
  EXPECT_EQ(V::GetFileVersionIntFromStrVer("5.2.3"), 5230);
  EXPECT_EQ(V::GetFileVersionIntFromStrVer("5.2.3.14", 2), 520314);
  EXPECT_EQ(V::GetFileVersionIntFromStrVer(""), 0);
  EXPECT_EQ(V::GetFileVersionIntFromStrVer("a.b"), 0);
  EXPECT_EQ(V::GetFileMajorVersionIntFromStrVer("12.3.4"), 12);
  EXPECT_EQ(V::GetFileMajorVersionIntFromStrVer(""), 0);
  EXPECT_EQ(V::GetFileMajorVersionIntFromStrVer("x.1"), 0);
  // Commas and dots both separate parts. A text with fewer than two parts gives 0.0, even when it
  // is a number such as 7.
  const std::pair<const char*, const char*> majorMinor[] = {
      {"5,2,3,1", "5.2"}, {"5.2.3.1", "5.2"}, {"7", "0.0"}, {"", "0.0"}, {"9.1", "9.1"}};
  for (const auto& [text, expected] : majorMinor) {
    EXPECT_EQ(V::GetFileMajorMinorVerStrFromStrVer(text), expected) << text;
  }
  EXPECT_EQ(V::CompareVersionStr("1.2.3.4", "1.2.5.0"), -2);
  EXPECT_EQ(V::CompareVersionStr("10.0.0.0", "2.0.0.0"), 8);
  EXPECT_EQ(V::CompareVersionStr("1.2.3", "1.2.3.4"), 0);
  EXPECT_EQ(V::CompareVersionStr("1.x.3.4", "1.0.3.5"), -1);
}

}  // namespace
}  // namespace nimbrel
