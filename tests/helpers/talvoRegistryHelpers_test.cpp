/*
 * Checks the text form of registry paths, granting and revoking access to a key, taking ownership
 * of a tree, and opening a key in the registry editor. Security descriptors are read from and
 * written to the simulated registry directly, beside the helpers under test, so changes are seen
 * where they are kept. The machine's admin flag has to be set before InitSystemInfo and the helper
 * calls that depend on it.
 */
#include "helpers/talvoRegistryHelpers.h"

#include <gtest/gtest.h>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"

namespace nimbrel {
namespace {

namespace regerr = platform::regerr;

// gtest's ASSERT macros need a void function, so a failed read is only recorded here and the
// caller gets a descriptor without entries.
platform::RegKeySecurity securityOf(HKEY root, std::string_view path) {
  platform::RegKeySecurity sd;
  EXPECT_EQ(platform::MachineRegistry::current()->getSecurity(root, path, true, sd),
            regerr::Success);
  return sd;
}

TEST(RegistryPathText, JoinsRootKeyAndValue) {
  struct Case {
    HKEY root;
    const char* key;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\X", "v", "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\v"},
      {HKEY_CURRENT_USER, "  Software  ", "", "HKEY_CURRENT_USER\\  Software"},
      {HKEY_CLASSES_ROOT, "", "", "HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_CONFIG, " ", " v ", "HKEY_CURRENT_CONFIG\\ v "},
      {NO_ROOT_KEY, "", "value", "\\value"},
      {NO_ROOT_KEY, "Key", "", "Key"},
      {HKEY_PERFORMANCE_DATA, "Key", "", "\\Key"},  // not in the table: no name, a backslash
  };
  // The text starts as "old" to show that it is replaced and not extended. The key loses blanks at
  // its right end only, so a blank key vanishes with its separator, while the value " v " keeps
  // both of its blanks.
  for (const Case& c : cases) {
    std::string text = "old";
    BuildRegistryPathText(c.root, c.key, c.value, text);
    EXPECT_EQ(text, c.text) << c.key << "|" << c.value;
  }
}

class RegistryPermissionsTest : public ::testing::Test {
 protected:
  // Two branches of different depth give the ownership walk siblings to visit. The false argument
  // writes to the 32-bit view, which lies below Wow6432Node in the software hive.
  void SetUp() override {
    InitSystemInfo();
    ASSERT_TRUE(
        WriteRegistryString("SOFTWARE\\Vendor\\A\\A1", "v", "x", false, HKEY_LOCAL_MACHINE));
    ASSERT_TRUE(
        WriteRegistryString("SOFTWARE\\Vendor\\B\\B1\\B2", "v", "x", false, HKEY_LOCAL_MACHINE));
  }
  test::CurrentMachine machine_;
};

TEST_F(RegistryPermissionsTest, GrantThenRevokeLeavesTheAccessListAsItWas) {
  const std::string text = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\A";
  auto before = securityOf(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\A");
  ASSERT_TRUE(GrantRegistryKeyAccess(text));
  auto granted = securityOf(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\A");
  // The grant adds exactly one entry and puts it at the front, ahead of entries that were there
  // before.
  ASSERT_EQ(granted.dacl.size(), before.dacl.size() + 1);
  const auto& ace = granted.dacl.front();
  EXPECT_EQ(ace.sid, platform::MachineRegistry::current()->userSid());
  EXPECT_EQ(ace.mask, GENERIC_ALL);
  EXPECT_EQ(ace.flags, platform::aceflag::ContainerInherit | platform::aceflag::ObjectInherit);
  // The grant reaches the subkeys.
  EXPECT_EQ(securityOf(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\A\\A1").dacl.front().sid, ace.sid);
  ASSERT_TRUE(RevokeRegistryKeyAccess(text));
  // Comparing whole lists, not just sizes, shows that revoking removed the granted entry and kept
  // the order of the rest.
  EXPECT_EQ(securityOf(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\A").dacl, before.dacl);
  EXPECT_FALSE(RevokeRegistryKeyAccess(text));  // the first entry is no longer the user's
  EXPECT_FALSE(GrantRegistryKeyAccess("HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"));
  EXPECT_FALSE(GrantRegistryKeyAccess("NOROOT\\x"));
}

TEST_F(RegistryPermissionsTest, TakeOwnershipReachesEveryBranch) {
  // A branch whose list denies the administrators everything but taking ownership.
  auto store = platform::MachineRegistry::current()->store(platform::HiveId::Software);
  // The list has a single entry, for the system account. Administrators are shut out because no
  // entry names them, not by a deny entry.
  platform::RegKeySecurity locked{platform::wellknownsid::System, "", {}};
  locked.dacl.push_back(
      {platform::acetype::Allow, 0, KEY_ALL_ACCESS, platform::wellknownsid::System});
  // The store's paths start inside the hive, so Wow6432Node is written out here, while
  // RegTakeOwnership below gets the redirected path.
  ASSERT_EQ(store->setSecurity("Wow6432Node\\Vendor\\B\\B1", locked), regerr::Success);
  ASSERT_TRUE(RegTakeOwnership(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Vendor"));
  // B2 lies below the locked B1, so it is reached only if B1 is opened up before its subkeys are
  // listed.
  for (const char* key : {"SOFTWARE\\Vendor", "SOFTWARE\\Vendor\\A\\A1", "SOFTWARE\\Vendor\\B\\B1",
                          "SOFTWARE\\Vendor\\B\\B1\\B2"}) {
    auto sd = securityOf(HKEY_LOCAL_MACHINE, key);
    EXPECT_EQ(sd.owner, platform::wellknownsid::Administrators) << key;
    ASSERT_FALSE(sd.dacl.empty());
    EXPECT_EQ(sd.dacl.front().sid, platform::wellknownsid::Administrators) << key;
    EXPECT_EQ(sd.dacl.front().mask, GENERIC_ALL) << key;
  }
  EXPECT_FALSE(RegTakeOwnership(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"));
}

TEST(RegistryPermissions, UsersWithoutRightsCannotTakeOwnership) {
  test::CurrentMachine machine;
  // Without admin rights both helpers have to answer false, even though SOFTWARE\Microsoft exists.
  machine.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  InitSystemInfo();
  EXPECT_FALSE(RegTakeOwnership(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft"));
  EXPECT_FALSE(GrantRegistryKeyAccess("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft"));
}

TEST(RegistryRegedit, StoresTheLastKeyAndStartsTheEditor) {
  test::CurrentMachine machine;
  InitSystemInfo();
  OpenKeyInRegedit("HKEY_CURRENT_USER\\Software", false);
  std::string last;
  // Regedit opens at the key named by its LastKey value, so this is where the path has to be
  // stored, with Computer in front.
  ReadRegistryString("Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", "LastKey",
                     HKEY_CURRENT_USER, last, false, "");
  EXPECT_EQ(last, "Computer\\HKEY_CURRENT_USER\\Software");
  auto log = platform::readCommandLog();
  ASSERT_FALSE(log.empty());
  // Only the program name is looked for, so the folder and arguments of the command may change.
  EXPECT_NE(log.back().commandLine.find("regedt32.exe"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel
