// The lookups of the maker's products and shared components: uninstall keys and the uninstaller,
// version and application values, the application name and its default folder, the components
// lists and shared counts, and the built-in table of data components.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"
#include "products/ravelininstall/talvoProductComponentHelpers.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using P = TtalvoProductsHelper;
using C = TtalvoComponentsHelper;

// Written without braces, while kUnnamed below has them. The tests pass both forms, so the lookups
// have to add or strip braces themselves.
constexpr const char* kProduct = "918D30D3-AD9B-43A8-9EF7-463075DC93CD";
constexpr const char* kUnnamed = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Serves both as the data of "AppKey" and as the key the tests write to, so its leading backslash
// has to be accepted in either role.
constexpr const char* kAppKey = "\\Software\\talvo\\Nimbrel";
constexpr const char* kComponents = "software\\talvo\\Installed Components";
// One component GUID has braces and the other has none, so the lists expected further down show
// that stored names get their braces on the way in.
constexpr const char* kComponentA = "{0A0A0A0A-0000-0000-0000-00000000000A}";
constexpr const char* kComponentB = "0B0B0B0B-0000-0000-0000-00000000000B";

// Every key and value below an HKLM key.
std::map<std::string, std::string> listing(const std::string& key) {
  // A map sorts its entries, so two listings compare equal whatever order the registry enumerates
  // in, and differ as soon as a key or value is added, dropped or changed.
  std::map<std::string, std::string> out;
  test::listKeys(key, out);
  return out;
}

// Starts each test with kProduct installed: its key under "Installed Products" holds an "AppKey"
// value naming the application key. Version, sequence number, installation ID and program path are
// then looked up in two steps, from the product's key to "AppKey" and from there to the value.
class RVLProductLookupTest : public test::RVLTest {
 protected:
  void SetUp() override {
    RVLTest::SetUp();
    WriteRegistryString(P::GetProdInstalledProdsKeyName(kProduct), "AppKey", kAppKey, false,
                        HKEY_LOCAL_MACHINE);
  }
  // A null text deletes the value and an empty text stores an empty one. The two differ: without a
  // value the major version is "0", with an empty one it is "".
  static void version(const char* text) {
    if (text)
      WriteRegistryString(kAppKey, "Version", text, false, HKEY_LOCAL_MACHINE);
    else
      DeleteRegistryValue(HKEY_LOCAL_MACHINE, kAppKey, "Version", false);
  }
};

TEST_F(RVLProductLookupTest, VersionsAndValuesOfTheProductsKeys) {
  struct Case {
    const char* version;
    const char* major;
    const char* previous;
  };
  const Case cases[] = {
      {"12.5.0.1", "12", "11"}, {"1.0", "1", "1"}, {"2", "2", "1"},
      {nullptr, "0", "0"},      {"x.1", "x", "x"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    version(c.version);
    EXPECT_EQ(P::GetProdMajorVersion(kProduct), c.major) << (c.version ? c.version : "(none)");
    EXPECT_EQ(P::GetProdPrevMajorVersion(kProduct), c.previous);
  }
  // The same rules applied to a plain text, without a product or the registry.
  EXPECT_EQ(MajorVersionOf("12.5.0.1"), "12");
  EXPECT_EQ(PrevMajorVersionOf("1.0"), "1");

  // Defaults while nothing is stored.
  EXPECT_EQ(P::GetProdInstallerVersion(kProduct), "0.0.0.0");
  EXPECT_EQ(P::GetProdSequenceNum(kProduct), "0");
  EXPECT_EQ(P::GetProductInstallationID(kProduct), "");
  // This key carries the GUID without braces, while the lookup below asks with them, so the braces
  // have to be stripped here and not added as for the other keys.
  WriteRegistryString("software\\talvo\\installer\\" + std::string(kProduct), "Version", "3.1.0.7",
                      false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(kAppKey, "SeqNum", "42", false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(kAppKey, "InstallationID", "ID-7", false, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(P::GetProdInstallerVersion(EnsureBraces(kProduct)), "3.1.0.7");
  EXPECT_EQ(P::GetProdSequenceNum(kProduct), "42");
  EXPECT_EQ(P::GetProductInstallationID(kProduct), "ID-7");
  // A product without an application key has none of them.
  EXPECT_EQ(P::GetProdSequenceNum(kUnnamed), "0");
  EXPECT_EQ(P::GetProductInstallationID(kUnnamed), "");
  EXPECT_EQ(P::GetProdVersion(kUnnamed), "0.0.0.0");
  // "ABC" here and "{ABC}" in the next check both end up with a single pair of braces.
  EXPECT_EQ(P::GetProdWebUpdateKeyName("ABC"), "software\\talvo\\webupdate\\{ABC}");
  EXPECT_EQ(P::GetProdInstalledProdComponentsKeyName("{ABC}"),
            "software\\talvo\\Installed Products\\{ABC}\\Components");
}

// Three keys can describe the product's uninstall: the one named by its GUID, the one named by
// product name and major version, and the same for the previous major version. The first that
// exists, in this order, is the one in force.
TEST_F(RVLProductLookupTest, TheUninstallKeyInForceAndItsUninstaller) {
  const std::string entry = std::string(kUninstall) + "{" + kProduct + "}_is1";
  const std::string alt = std::string(kUninstall) + "Nimbrel 12_is1";
  const std::string prev = std::string(kUninstall) + "Nimbrel 11_is1";
  // The version has to be stored before the names are asked for, because the 12 and the 11 in them
  // are derived from it.
  version("12.5.0.1");
  EXPECT_EQ(P::GetProdAltUninstallKeyName(kProduct), alt);
  EXPECT_EQ(P::GetProdAltPrevVerUninstallKeyName(kProduct), prev);
  // A product without a name has no alternative key: a key " 0_is1" of anyone is not its own.
  EXPECT_EQ(P::GetProdAltUninstallKeyName(kUnnamed), "");
  // This name is what an empty product name, a blank and the major version "0" of a product
  // without a stored version would add up to.
  RegCreateKeyPath(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                   " 0_is1", false);
  EXPECT_FALSE(P::GetProductHasUninstallKey(kUnnamed));

  // The program folder holds a blank: an unquoted command line is read as Windows reads it.
  const std::string folder = GetBaseProgramFilesPath() + "talvo\\Nimbrel Old\\";
  // Windows tries an unquoted command line up to each blank until a file is found. The file must
  // therefore exist for the path to be taken whole and " /SILENT" to be left off.
  test::writeFile(host(folder + "unins000.exe"), "uninstaller");
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;  // key, UninstallString
    std::string actual;
    std::string uninstaller;
  };
  // A key of the previous version is in force when it stands alone, yet it yields no uninstaller.
  // The GUID key wins even with an empty "UninstallString": the path is then empty and the
  // alternative key's command is not used in its place.
  const Case cases[] = {
      {{}, "", ""},
      {{{prev, "\"C:\\prev.exe\" /x"}}, prev, ""},
      {{{alt, folder + "unins000.exe /SILENT"}, {prev, "C:\\prev.exe"}},
       alt,
       folder + "unins000.exe"},
      {{{entry, "\"C:\\Data\\uninstrvl.exe\" /uninstall"}, {alt, "C:\\alt.exe"}},
       entry,
       "C:\\Data\\uninstrvl.exe"},
      {{{entry, ""}, {alt, "C:\\alt.exe"}}, entry, ""},
  };
  for (const Case& c : cases) {
    // A key left over from the case before could rank higher than this case's keys and decide the
    // result, so all three go first.
    for (const std::string& key : {entry, alt, prev})
      DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", key);
    for (const auto& [key, line] : c.keys)
      WriteRegistryString(key, "UninstallString", line, false, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(P::GetActualProdUninstallKeyPath(kProduct), c.actual) << c.keys.size();
    // Having an uninstall key says nothing about having an uninstaller: the previous version's key
    // and the one with an empty command both count here.
    EXPECT_EQ(P::GetProductHasUninstallKey(kProduct), !c.actual.empty());
    EXPECT_EQ(P::GetProdUninstallerPath(kProduct), c.uninstaller) << c.actual;
  }
}

TEST_F(RVLProductLookupTest, TheApplicationNameAndItsDefaultFolder) {
  const std::string entry = std::string(kUninstall) + "{" + kProduct + "}_is1";
  const std::string base = GetBaseProgramFilesPath() + "talvo\\";
  struct Case {
    const char* displayName;  // nullptr: no uninstall key
    const char* appName;
    std::string folder;
  };
  // The application name is what follows the maker's name and apostrophe, in whatever case: "The
  // TALVO' Tune Kit" gives "Tune Kit". A missing or empty display name falls back to the built-in
  // product name. "Nimbrel 0.1" has no such mark and gives an empty name, and an empty name gives
  // an empty folder instead of the bare base folder.
  const Case cases[] = {
      {nullptr, "Nimbrel", base + "Nimbrel\\"},
      {"", "Nimbrel", base + "Nimbrel\\"},
      {"talvo' Nimbrel Plus", "Nimbrel Plus", base + "Nimbrel Plus\\"},
      {"The TALVO' Tune Kit", "Tune Kit", base + "Tune Kit\\"},
      {"Nimbrel 0.1", "", ""},
      // Names from the registry that are no single Windows name give no folder.
      {"talvo' ..\\..\\Windows", "..\\..\\Windows", ""},
      {"talvo' ..", "..", ""},
      {"talvo' A:B", "A:B", ""},
  };
  for (const Case& c : cases) {
    // Deleting the whole key makes the null case a product without an uninstall key, not one that
    // still has the display name of the row before.
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", entry);
    if (c.displayName)
      WriteRegistryString(entry, "DisplayName", c.displayName, false, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(P::GetProductAppName(kProduct), c.appName) << (c.displayName ? c.displayName : "-");
    EXPECT_EQ(P::GetProdDefaultAppFolder(kProduct), c.folder);
  }
  // A second GUID with the same name as kProduct, so a name does not identify one product.
  EXPECT_EQ(P::GetProductName("{4ac7b4e7-59b7-4e48-a60d-263c486fc33a}"), "Nimbrel");
  EXPECT_EQ(P::GetProductName(kUnnamed), "");
  EXPECT_EQ(P::GetProdDefaultAppFolder(kUnnamed), "");

  // The folder of "AppPath" counts only while it exists.
  const std::string there = base + "Nimbrel Plus\\";
  // Only the folder is made, not a Nimbrel.exe in it: the lookup below depends on the folder and
  // not on the program file.
  std::filesystem::create_directories(host(there));
  // The file name is cut off and the trailing backslash kept. A bare "Nimbrel.exe" has no folder
  // part and gives an empty text.
  const std::pair<std::string, std::string> folders[] = {
      {"", ""},
      {there + "Nimbrel.exe", there},
      {"C:\\Gone\\Nimbrel.exe", ""},
      {"Nimbrel.exe", ""},
  };
  for (const auto& [appPath, folder] : folders) {
    WriteRegistryString(kAppKey, "AppPath", appPath, false, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(P::GetProdAppFolder(kProduct), folder) << appPath;
  }
}

TEST_F(RVLProductLookupTest, InstalledProductsLists) {
  // kProduct is already installed at this point, so the empty list shows that it does not count as
  // a suite.
  EXPECT_EQ(P::GetInstalledSuiteProductsCSVList(), "");
  for (const char* guid : {"{BBD3F66B-1180-4785-B679-3F91572CD3B4}", kUnnamed,
                           "{d7dd0370-671d-4f58-b525-4e35b6e125c2}"})
    RegCreateKeyPath(HKEY_LOCAL_MACHINE, "software\\talvo\\Installed Products", guid, false);
  const std::string all = P::GetInstalledProductsCSVList();
  for (const char* guid :
       {"{918D30D3-AD9B-43A8-9EF7-463075DC93CD}", "{BBD3F66B-1180-4785-B679-3F91572CD3B4}",
        kUnnamed, "{d7dd0370-671d-4f58-b525-4e35b6e125c2}"})
    EXPECT_NE(all.find(guid), std::string::npos) << all;
  // The product from SetUp and the three added here make four entries, hence three commas and none
  // at the end.
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 3) << all;
  const std::string suites = P::GetInstalledSuiteProductsCSVList();
  // The list follows the order of the registry's enumeration, which is not fixed, so either order
  // is right.
  EXPECT_TRUE(
      suites == "{BBD3F66B-1180-4785-B679-3F91572CD3B4},{d7dd0370-671d-4f58-b525-4e35b6e125c2}" ||
      suites == "{d7dd0370-671d-4f58-b525-4e35b6e125c2},{BBD3F66B-1180-4785-B679-3F91572CD3B4}")
      << suites;
  // The key alone makes a product installed; this one has no values at all.
  EXPECT_TRUE(P::GetIsProductInstalled(kUnnamed));
  // An empty GUID names the parent key, which is no product.
  EXPECT_FALSE(P::GetIsProductInstalled(""));
  EXPECT_FALSE(P::GetIsProductInstalled("{}"));
}

// Follows the shared count through two owners. The component's record holds the count, the
// product's list says which components it holds, and removal through the product has to keep both
// in step.
TEST_F(RVLProductLookupTest, ComponentsOfAProductShareTheirRecord) {
  ASSERT_TRUE(C::AddToInstalledComponents(kComponentA, "Definitions", "1.2", "C:\\Data\\defs.dat"));
  EXPECT_EQ(C::GetComponentSharedCount(kComponentA), 1);
  // Added again: the values change, the count stays.
  ASSERT_TRUE(C::AddToInstalledComponents(kComponentA, "Definitions", "1.3", "C:\\Data\\defs.dat"));
  EXPECT_EQ(C::GetComponentSharedCount(kComponentA), 1);
  EXPECT_EQ(C::GetComponentVersion(kComponentA), "1.3");
  // The count of A is now 2, while B, added next, starts with 1.
  ASSERT_TRUE(C::IncComponentSharedCount(kComponentA));  // a second product takes a share
  ASSERT_TRUE(C::AddToInstalledComponents(kComponentB, "Profiles", "1.0", "C:\\Data\\p.dat"));

  // Listing a component under a product takes no share of its own: the count of A is still 2 after
  // this. An installer that adds a component has to see to the count separately.
  ASSERT_TRUE(P::ProductAddComponent(kProduct, StripBraces(kComponentA)));
  ASSERT_TRUE(P::ProductAddComponent(kProduct, kComponentB));
  EXPECT_TRUE(P::GetProductHasComponent(kProduct, kComponentA));
  EXPECT_TRUE(P::GetProductHasComponent(EnsureBraces(kProduct), EnsureBraces(kComponentB)));
  EXPECT_FALSE(P::GetProductHasComponent(kUnnamed, kComponentA));
  const std::string list = P::GetProductComponentCSVList(kProduct);
  EXPECT_TRUE(list == std::string(kComponentA) + "," + EnsureBraces(kComponentB) ||
              list == EnsureBraces(kComponentB) + "," + kComponentA)
      << list;

  // A product that does not hold the component releases no share of it.
  EXPECT_FALSE(P::ProductRemoveComponent(kUnnamed, kComponentA));
  EXPECT_EQ(C::GetComponentSharedCount(kComponentA), 2);

  // Each listed component gives back one share. A goes from 2 to 1 and keeps its record; B goes
  // from 1 to 0 and its record is deleted.
  ASSERT_TRUE(P::ProductRemoveComponents(kProduct));
  EXPECT_EQ(P::GetProductComponentCSVList(kProduct), "");
  EXPECT_TRUE(C::IsComponentInstalled(kComponentA));  // the other product's share
  EXPECT_EQ(C::GetComponentSharedCount(kComponentA), 1);
  EXPECT_FALSE(C::IsComponentInstalled(kComponentB));
  EXPECT_TRUE(P::ProductRemoveComponents(kProduct));  // nothing left: nothing fails
}

TEST_F(RVLProductLookupTest, TheSharedCountOfAComponent) {
  EXPECT_FALSE(C::IsComponentInstalled(kComponentA));
  EXPECT_TRUE(C::RemoveFromInstalledComponents(kComponentA));  // not installed: nothing to do
  // Setting a name is enough to create the record; the component was never added.
  ASSERT_TRUE(C::SetComponentName(kComponentA, "Crowd Data"));
  ASSERT_TRUE(C::SetComponentPath(kComponentA, "C:\\ProgramData\\talvo\\crowd.dat"));
  EXPECT_EQ(C::GetComponentName(kComponentA), "Crowd Data");
  // The folder is the path up to and including its last backslash, so "C:\crowd.dat" gives the
  // drive root and a path without a backslash gives an empty text.
  EXPECT_EQ(C::GetComponentFolder(kComponentA), "C:\\ProgramData\\talvo\\");
  ASSERT_TRUE(C::SetComponentPath(kComponentA, "C:\\crowd.dat"));
  EXPECT_EQ(C::GetComponentFolder(kComponentA), "C:\\");
  ASSERT_TRUE(C::SetComponentPath(kComponentA, "crowd.dat"));
  EXPECT_EQ(C::GetComponentFolder(kComponentA), "");

  struct Case {
    int32_t stored;  // the "sc" before; -99: none stored
    int32_t afterInc;
    int32_t afterDec;  // from the stored count
  };
  // A missing or negative count is taken as 0: from -5 an increment gives 1 and a decrement 0. At
  // INT32_MAX the increment succeeds but leaves the count as it is, since one more would wrap to a
  // negative number and look like no owners.
  const Case cases[] = {
      {-99, 1, 0}, {0, 1, 0}, {3, 4, 2}, {-5, 1, 0}, {INT32_MAX, INT32_MAX, INT32_MAX - 1},
  };
  const std::string key = C::GetComponentInstalledComponentsKeyName(kComponentA);
  for (const Case& c : cases) {
    // Runs before the increment and again before the decrement, so that both start from the same
    // stored count.
    auto store = [&] {
      if (c.stored == -99)
        DeleteRegistryValue(HKEY_LOCAL_MACHINE, key, "sc", false);
      else
        WriteRegistryInteger(key, "sc", c.stored, false, HKEY_LOCAL_MACHINE);
    };
    store();
    ASSERT_TRUE(C::IncComponentSharedCount(kComponentA));
    EXPECT_EQ(C::GetComponentSharedCount(kComponentA), c.afterInc) << c.stored;
    store();
    ASSERT_TRUE(C::DecComponentSharedcount(kComponentA));
    EXPECT_EQ(C::GetComponentSharedCount(kComponentA), c.afterDec) << c.stored;
  }
  // A count that is not a REG_DWORD counts as 0: the last release deletes the record.
  WriteRegistryString(key, "sc", "7", false, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(C::GetComponentSharedCount(kComponentA), 0);
  EXPECT_TRUE(C::RemoveFromInstalledComponents(kComponentA));
  EXPECT_FALSE(C::IsComponentInstalled(kComponentA));
}

// The GUID is used as a key name, so a malformed one could lead to the parent key or into another
// component's key. Such a call has to report failure and leave the registry exactly as it was.
TEST_F(RVLProductLookupTest, GuidsThatNameNoKeyOfTheirOwnTouchNothing) {
  // Components and a product of other owners, and a key below a component.
  ASSERT_TRUE(C::AddToInstalledComponents(kComponentA, "A", "1", "C:\\a.dat"));
  ASSERT_TRUE(WriteRegistryString(C::GetComponentInstalledComponentsKeyName(kComponentA) + "\\B}",
                                  "x", "kept", false, HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(P::ProductAddComponent(kProduct, kComponentA));
  // A components list damaged by hand: a value name that would name a key below another one.
  ASSERT_TRUE(WriteRegistryString(P::GetProdInstalledProdComponentsKeyName(kProduct),
                                  std::string(kComponentA) + "\\B}", "", false,
                                  HKEY_LOCAL_MACHINE));
  // Both listings are taken after the damaged entries are planted, so the comparison after the
  // loop covers those as well.
  const auto components = listing(kComponents);
  const auto products = listing("software\\talvo\\Installed Products");
  // Empty braces would leave just the parent key. The GUID of A followed by "\B}" starts and ends
  // with a brace, so checking the two ends is not enough: it names the key planted below A.
  const std::string hostile[] = {
      "", "{}", "{{}}", std::string(kComponentA) + "\\B}", "{0A0A0A0A}\n", "\\"};
  for (const std::string& guid : hostile) {
    EXPECT_FALSE(C::IsComponentInstalled(guid)) << guid;
    // Fails here, although the removal of a well-formed GUID that is not installed succeeds.
    EXPECT_FALSE(C::RemoveFromInstalledComponents(guid)) << guid;
    EXPECT_FALSE(C::AddToInstalledComponents(guid, "n", "v", "p")) << guid;
    EXPECT_FALSE(C::SetComponentName(guid, "n")) << guid;
    EXPECT_FALSE(C::IncComponentSharedCount(guid)) << guid;
    EXPECT_FALSE(C::DecComponentSharedcount(guid)) << guid;
    EXPECT_EQ(C::GetComponentName(guid), "") << guid;
    EXPECT_FALSE(P::ProductAddComponent(kProduct, guid)) << guid;
    // The product's GUID is checked as strictly as the component's, even when the component is a
    // good one.
    EXPECT_FALSE(P::ProductAddComponent(guid, kComponentA)) << guid;
    EXPECT_FALSE(P::ProductRemoveComponent(kProduct, guid)) << guid;
    EXPECT_FALSE(P::ProductRemoveComponents(guid)) << guid;
    EXPECT_EQ(P::GetProductComponentCSVList(guid), "") << guid;
  }
  EXPECT_EQ(listing(kComponents), components);
  EXPECT_EQ(listing("software\\talvo\\Installed Products"), products);
  // The removal of all of them stops at the damaged name, which stays listed.
  EXPECT_FALSE(P::ProductRemoveComponents(kProduct));
  EXPECT_TRUE(RegistryValueExists(HKEY_LOCAL_MACHINE,
                                  P::GetProdInstalledProdComponentsKeyName(kProduct),
                                  std::string(kComponentA) + "\\B}", false));
}

TEST_F(RVLProductLookupTest, TheTableOfDataComponents) {
  const std::string list = C::GetDefaultComponentNameCSVList();
  // Each name stands in quotes, so ten names make twenty quote marks.
  EXPECT_EQ(std::count(list.begin(), list.end(), '"'), 20) << list;
  EXPECT_EQ(list.front(), '"');
  EXPECT_EQ(list.find(",,"), std::string::npos);
  // Each row found both ways, whatever the braces and the case.
  size_t rows = 0;
  // The position is on an opening quote at the start of each turn. In "AB","C" it begins at 0, the
  // closing quote is at 3, and adding 2 steps over that quote and the comma to the next opening
  // quote at 5. After the last name it lies past the end, which stops the loop.
  for (size_t at = 0; at < list.size(); ++rows) {
    const size_t end = list.find('"', at + 1);
    const std::string name = list.substr(at + 1, end - at - 1);
    const std::string id = C::GetComponentIDFromName(platform::toLowerAscii(name));
    // 36 characters of a GUID and its two braces. A name that is not found gives an empty ID, and
    // the test stops there.
    ASSERT_EQ(id.size(), 38u) << name;
    // The name went in as lower case and the ID goes back as lower case without braces, yet the
    // name returned has to match the list's own spelling.
    EXPECT_EQ(C::GetDefaultComponentNameFromID(StripBraces(platform::toLowerAscii(id))), name);
    at = end + 2;
  }
  EXPECT_EQ(rows, 10u);
  EXPECT_EQ(C::GetComponentIDFromName(""), "");
  EXPECT_EQ(C::GetComponentIDFromName("No Such Data"), "");
  EXPECT_EQ(C::GetDefaultComponentNameFromID(kUnnamed), "");
  EXPECT_EQ(C::GetDefaultComponentNameFromID(""), "");
}

}  // namespace
}  // namespace nimbrel
