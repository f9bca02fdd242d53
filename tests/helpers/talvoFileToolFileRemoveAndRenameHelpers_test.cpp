/*
 * Exercises finding a free file name, renaming without overwriting, queuing a rename for the next
 * restart and making temporary names, all on a fresh test machine per test. Files are written and
 * read through the platform layer with Windows paths. The restart queue is replaced by a handler
 * that records the requests, so nothing is really scheduled.
 */
#include "helpers/talvoFileToolFileRemoveAndRenameHelpers.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/shell_folders.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

using R = TtalvoFileToolFileRenameHelpers;

// The number goes before the extension and rises until the name is free: a.txt and a(1).txt exist,
// so the result is a(2).txt. A free name comes back unchanged. The dot in d.x belongs to the
// folder, so noext gets its number at the end, and an existing folder counts as taken too.
TEST(RenameHelpers, UniqueNames) {
  test::CurrentMachine m;
  ASSERT_FALSE(platform::writeWholeFile("C:\\d\\a.txt", "1"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\d\\a(1).txt", "2"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\d.x\\noext", "3"));
  EXPECT_EQ(R::GenerateUniqueFileName("C:\\d\\a.txt"), "C:\\d\\a(2).txt");
  EXPECT_EQ(R::GenerateUniqueFileName("C:\\d\\A.TXT"), "C:\\d\\A(2).TXT");
  EXPECT_EQ(R::GenerateUniqueFileName("C:\\d\\b.txt"), "C:\\d\\b.txt");
  EXPECT_EQ(R::GenerateUniqueFileName("C:\\d.x\\noext"), "C:\\d.x\\noext(1)");
  EXPECT_EQ(R::GenerateUniqueFileName("C:\\d"), "C:\\d(1)");
}

TEST(RenameHelpers, RenamesNeverReplace) {
  test::CurrentMachine m;
  ASSERT_FALSE(platform::writeWholeFile("C:\\a.txt", "a"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\b.txt", "b"));
  EXPECT_FALSE(R::talvoRenameFileW("C:\\a.txt", "C:\\b.txt"));
  std::error_code ec;
  EXPECT_EQ(platform::readWholeFile("C:\\b.txt", ec), "b");
  EXPECT_TRUE(R::talvoRenameFileW("C:\\a.txt", "C:\\c.txt"));
  EXPECT_EQ(platform::readWholeFile("C:\\c.txt", ec), "a");
  EXPECT_FALSE(platform::pathExists("C:\\a.txt"));

  std::vector<std::pair<std::string, std::string>> queued;
  platform::setRebootRenameHandler([&](const std::string& from, const std::string& to) {
    queued.emplace_back(from, to);
    return std::error_code();
  });
  R::RenameFileOnReboot("C:\\c.txt", "C:\\d.txt");
  platform::setRebootRenameHandler(nullptr);
  ASSERT_EQ(queued.size(), 1u);
  // Only the ending is compared, which leaves the form of the path before it open.
  EXPECT_TRUE(platform::iendsWith(queued[0].second, "d.txt"));
  // Queuing moves nothing by itself, so the source must still be there.
  EXPECT_TRUE(platform::fileExists("C:\\c.txt"));
  R::RenameFileOnReboot("C:\\c.txt", "C:\\e.txt");  // no handler: nothing happens, nothing raised
}

TEST(RenameHelpers, TempGuidNames) {
  test::CurrentMachine m;
  std::string name = R::GenerateTempGUIDFileName("Sub");
  const std::string folder = platform::tempPath() + "Sub\\";
  ASSERT_TRUE(platform::istartsWith(name, folder)) << name;
  EXPECT_TRUE(platform::directoryExists(folder));
  std::string rest = name.substr(folder.size());
  // A GUID in braces has 38 characters and .tmp adds 4, so index 37 is the closing brace.
  ASSERT_EQ(rest.size(), 38u + 4u) << rest;
  EXPECT_EQ(rest.front(), '{');
  EXPECT_EQ(rest.substr(37), "}.tmp");
  EXPECT_NE(R::GenerateTempGUIDFileName("Sub"), name);
}

}  // namespace
}  // namespace nimbrel
