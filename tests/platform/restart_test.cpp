/*
 * Sets up files on drive C:, a list of pending renames and a few registry keys, runs one restart
 * over them, then compares the drive, the registry and the returned report with what was prepared.
 * The setup must be complete and the key handles closed before restartMachine(), since the checks
 * after it read only what the restart left.
 */
#include "platform/restart.h"

#include <gtest/gtest.h>

#include "current_machine.h"
#include "platform/files.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class RestartTest : public ::testing::Test {
 protected:
  test::CurrentMachine machine_;
};

TEST_F(RestartTest, CarriesOutPendingRenamesAndDropsVolatileKeys) {
  const auto c = machine_.driveC();
  std::filesystem::create_directories(c / "Old" / "full");
  test::writeFile(c / "Old" / "gone.txt", "x");
  test::writeFile(c / "Old" / "full" / "kept.txt", "x");
  test::writeFile(c / "Old" / "moved.txt", "m");
  std::filesystem::create_directories(c / "Old" / "empty");
  // Entries go in pairs of source and target: an empty target deletes the source, and a leading !
  // lets a rename replace an existing file.
  const std::vector<std::string> pending = {
      R"(\??\C:\Old\gone.txt)",  "",  //
      R"(\??\C:\Old\moved.txt)", R"(!\??\C:\Old\renamed.txt)",
      R"(\??\C:\Old\empty)",     "",
      R"(\??\C:\Old\full)",      "",  // not empty: skipped
  };
  RegKeyHandle key;
  ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kSessionManager, 0, keyaccess::AllAccess, key.put()),
            0);
  std::string data;  // as the reboot-rename handler writes it: empty targets kept
  // Each string gets its own UTF-16 terminator, so an empty target is two zero bytes inside the
  // list; one more terminator closes it.
  for (const auto& entry : pending) data += utf8ToUtf16le(entry) + std::string(2, '\0');
  data += std::string(2, '\0');
  ASSERT_EQ(regSetValue(key.get(), "PendingFileRenameOperations", regtype::MultiSz, data.data(),
                        static_cast<uint32_t>(data.size())),
            0);
  RegKeyHandle lasting, volatileKey, below;
  ASSERT_EQ(
      regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lasting", 0, keyaccess::AllAccess, lasting.put()),
      0);
  ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lasting\\Flag", 1 /* volatile */,
                         keyaccess::AllAccess, volatileKey.put()),
            0);
  ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lasting\\Flag\\Below", 1,
                         keyaccess::AllAccess, below.put()),
            0);
  key.reset();
  lasting.reset();
  volatileKey.reset();
  below.reset();

  const RestartReport report = restartMachine();
  EXPECT_FALSE(std::filesystem::exists(c / "Old" / "gone.txt"));
  EXPECT_EQ(test::readFile(c / "Old" / "renamed.txt"), "m");
  EXPECT_FALSE(std::filesystem::exists(c / "Old" / "empty"));
  EXPECT_TRUE(std::filesystem::exists(c / "Old" / "full" / "kept.txt"));
  EXPECT_EQ(report.carriedOut.size(), 3u);
  EXPECT_EQ(report.failed, std::vector<std::string>{R"(C:\Old\full)"});
  // Below goes with Flag, so the two keys count as one drop.
  EXPECT_EQ(report.volatileKeysDropped, 1u);
  RegKeyHandle check;
  EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lasting", 0, keyaccess::Read, check.put()),
            0);
  check.reset();
  EXPECT_NE(
      regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lasting\\Flag", 0, keyaccess::Read, check.put()),
      0);
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, kSessionManager, 0, keyaccess::Read, check.put()), 0);
  RegValue left;
  // The list is removed although one of its entries failed.
  EXPECT_NE(regQueryValue(check.get(), "PendingFileRenameOperations", left), 0);
}

}  // namespace
}  // namespace nimbrel::platform
