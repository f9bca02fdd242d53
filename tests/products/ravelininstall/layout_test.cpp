/*
 * Pins down the rules by which the installer finds its registry keys, paths, brand and report
 * address. Most tests are tables: each row writes or clears registry values, calls a lookup and
 * compares the answer, so a row must undo whatever the row before it could leave behind. Brand
 * values live under one key, which the reading and the storing tests both fill and empty. The last
 * tests need no registry, as they build addresses and parse brand data from their arguments alone.
 */
#include <gtest/gtest.h>

#include "helpers/talvoRegistryTools.h"
#include "platform/shell_folders.h"
#include "products/ravelininstall/talvoMarketingLinkThread.h"
#include "products/ravelininstall/talvoProductComponentHelpers.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "products/ravelininstall/talvoResourceBrandingHelper.h"
#include "rvl_test_support.h"

namespace nimbrel {
namespace {

using M = rvl::TtalvoRVLModelType;
// The brand tests delete this whole key before each row, so no value of an earlier row can win the
// lookup.
constexpr const char* kIdKey = "\\Software\\talvo\\Nimbrel\\id";

class RVLLayoutTest : public test::RVLTest {};

TEST_F(RVLLayoutTest, AnAppKeyCountsOnlyDirectlyBelowTheMakersKey) {
  constexpr const char* kProducts =
      "software\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}";
  struct Case {
    const char* appKey;
    const char* used;  // what GetRVLAppRegKey answers
  };
  // A usable value is one name directly below Software\talvo. Case and a missing leading backslash
  // don't matter, and a trailing backslash is handed back as it was. The other rows fall back to
  // the default key: an empty value, a foreign or too deep path, a doubled backslash, the list of
  // installed products, a longer maker name that merely starts alike, and a line break inside the
  // name.
  const Case cases[] = {
      {"\\Software\\talvo\\Nimbrel", "\\Software\\talvo\\Nimbrel"},
      {"SOFTWARE\\TALVO\\Mine\\", "SOFTWARE\\TALVO\\Mine\\"},
      {"", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\Microsoft", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo\\", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo\\Nimbrel\\id", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo\\\\Nimbrel", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo\\Installed Products", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvoX\\Nimbrel", "\\Software\\talvo\\Nimbrel"},
      {"\\Software\\talvo\\Nim\nbrel", "\\Software\\talvo\\Nimbrel"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteRegistryString(kProducts, "AppKey", c.appKey, false, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(GetRVLAppRegKey(), c.used) << c.appKey;
  }
  // The stand-alone product's: empty stays empty, a damaged one gives the default.
  constexpr const char* kStandalone =
      "software\\talvo\\Installed Products\\{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}";
  ASSERT_TRUE(WriteRegistryString(kStandalone, "AppKey", "", false, HKEY_LOCAL_MACHINE));
  // The two products differ here: the same empty value gave the default key in the table above. A
  // caller must therefore be ready for an empty answer.
  EXPECT_EQ(GetNBLAppRegKey(), "");
  ASSERT_TRUE(
      WriteRegistryString(kStandalone, "AppKey", "\\Software\\Classes", false, HKEY_LOCAL_MACHINE));
  EXPECT_EQ(GetNBLAppRegKey(), "\\Software\\talvo\\Nimbrel");
  EXPECT_TRUE(IsMakerProductKey("software\\talvo\\Installed Products\\{X}"));
  EXPECT_FALSE(IsMakerProductKey("software\\talvo"));
  // The maker's name has to stand directly below Software; further down, below another company's
  // key, it doesn't count.
  EXPECT_FALSE(IsMakerProductKey("\\Software\\Microsoft\\talvo\\x"));
}

TEST_F(RVLLayoutTest, TheCurrentBrandIsStored) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> values;
    M model;
    const char* result;
    const char* storedAs;  // nullptr: no brand value written but Current and Binary
  };
  // A brand already stored beats the binary's "B" if the model may use it. With Full "F" and iFull
  // "X", the model rvlmtIFull takes "F" and writes it over "X" in iFull. With only Full stored,
  // rvlmtScanOnly finds nothing it may use, so "B" goes into ScanOnly. A Licensed or Overridden
  // brand wins without a model's value being expected.
  const Case cases[] = {
      {{{"Licensed", "L"}, {"Full", "F"}}, M::rvlmtFull, "L", nullptr},
      {{{"Overridden", "O"}}, M::rvlmtIFull, "O", nullptr},
      {{}, M::rvlmtNone, "B", "iFull"},
      {{{"Full", "F"}}, M::rvlmtScanOnly, "B", "ScanOnly"},
      {{{"Full", "F"}}, M::rvlmtFull, "F", "Full"},
      {{}, M::rvlmtFull, "B", "Full"},
      {{{"ScanOnly", "S"}}, M::rvlmtIScanOnly, "S", "iScanOnly"},
      {{{"iFull", "X"}}, M::rvlmtIFull, "X", "iFull"},
      {{{"Full", "F"}, {"iFull", "X"}}, M::rvlmtIFull, "F", "iFull"},
      {{{"Full", "F"}}, M::rvlmtIOverride, "B", "Overridden"},
  };
  for (const Case& c : cases) {
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", kIdKey);
    for (const auto& [name, value] : c.values)
      ASSERT_TRUE(WriteRegistryString(kIdKey, name, value, false, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(SetRVLCurrentBrandID("B", c.model), c.result);
    std::string current, binary, stored;
    ReadRegistryString(kIdKey, "Current", HKEY_LOCAL_MACHINE, current, false, "");
    ReadRegistryString(kIdKey, "Binary", HKEY_LOCAL_MACHINE, binary, false, "");
    EXPECT_EQ(current, c.result);
    // Binary keeps the brand passed in even when a stored one wins, so the two can differ: "L" in
    // Current and "B" here in the first row.
    EXPECT_EQ(binary, "B");
    if (c.storedAs) {
      ReadRegistryString(kIdKey, c.storedAs, HKEY_LOCAL_MACHINE, stored, false, "");
      EXPECT_EQ(stored, c.result) << c.storedAs;
    }
  }
}

TEST_F(RVLLayoutTest, UsersGroupNameByTheStoredLanguage) {
  // The stored language is matched without regard to case ("NL"), and with or without a region
  // ("pt-BR", "pt"). A missing, unknown or unlisted language gives the English name.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "Users"}, {"fr", "Utilisateurs"}, {"NL", "Gebruikers"},
      {"de", "Benutzer"}, {"es", "Usuarios"},     {"pt-BR", "Usuários"},
      {"pt", "Usuários"}, {"ja", "Users"},        {"xx", "Users"},
  };
  for (const auto& [shortName, group] : cases) {
    // Without this the nullptr row would depend on a language that is already stored, since that
    // row writes none itself.
    DeleteRegistryValue(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Nimbrel", "mlugn", false);
    if (shortName) {
      ASSERT_TRUE(WriteRegistryString("\\Software\\talvo\\Nimbrel", "mlugn", shortName, false,
                                      HKEY_LOCAL_MACHINE));
    }
    EXPECT_EQ(GetLocalizedUsersGroupName(), group) << (shortName ? shortName : "(none)");
  }
}

TEST_F(RVLLayoutTest, BrandResolution) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> values;
    M model;
    const char* brand;
  };
  // Licensed and Overridden answer first, Licensed even for rvlmtNone. The i-models then try the
  // plain name before their own, so Full "F" beats iFull "X". It doesn't work evenly for the plain
  // models: rvlmtFull reads Full, but rvlmtScanOnly doesn't take ScanOnly and gets the default.
  const Case cases[] = {
      {{}, M::rvlmtIFull, "DEF"},
      {{{"iFull", "X"}}, M::rvlmtIFull, "X"},
      {{{"Full", "F"}, {"iFull", "X"}}, M::rvlmtIFull, "F"},
      {{{"iFull", "X"}, {"Licensed", "L"}}, M::rvlmtIFull, "L"},
      {{{"Licensed", "L"}}, M::rvlmtNone, "L"},
      {{{"Overridden", "O"}, {"Full", "F"}}, M::rvlmtFull, "O"},
      {{{"ScanOnly", "S"}}, M::rvlmtIScanOnly, "S"},
      {{{"ScanOnly", "S"}}, M::rvlmtScanOnly, "DEF"},
      {{{"Full", "F"}}, M::rvlmtFull, "F"},
      {{{"Full", "F"}}, M::rvlmtNone, "DEF"},
  };
  for (const Case& c : cases) {
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", kIdKey);
    for (const auto& [name, value] : c.values)
      ASSERT_TRUE(WriteRegistryString(kIdKey, name, value, false, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(GetRVLBrandIDFromReg(c.model, "DEF"), c.brand) << static_cast<int>(c.model);
    // An installation counts as present just when a brand came from the registry; falling back to
    // the default means there is none.
    EXPECT_EQ(GetRVLInstallExists(c.model, "def"), std::string(c.brand) != "DEF");
  }
}

TEST_F(RVLLayoutTest, AppPathIsTheTargetOnlyWhenItNamesTheProgram) {
  const std::string desktop =
      platform::specialFolderPath(platform::csidl::DesktopDirectory).value();
  const std::string standard = GetBaseProgramFilesPath() + "talvo\\Nimbrel\\";
  const std::string productsKey = GetRVLInstalledProdsKey();
  // The path lookups go through this entry to the application key, where each row then sets
  // AppPath.
  WriteRegistryString(productsKey, "AppKey", "\\Software\\talvo\\Nimbrel", false,
                      HKEY_LOCAL_MACHINE);
  struct Case {
    std::string appPath;
    std::string exe;
    std::string folder;
  };
  // The file name decides: tool.exe on the Desktop is refused, Nimbrel.exe in the same folder is
  // accepted. The folder has a further condition, that it exists, so for C:\Gone the two functions
  // disagree on purpose: the program path is kept while the folder is the default one. Callers
  // can't assume that one lies inside the other.
  const Case cases[] = {
      {"", standard + "Nimbrel.exe", standard},
      // A value naming a folder (the Desktop) is not taken.
      {desktop, standard + "Nimbrel.exe", standard},
      {desktop + "\\tool.exe", standard + "Nimbrel.exe", standard},
      {desktop + "\\Nimbrel.exe", desktop + "\\Nimbrel.exe", desktop + "\\"},
      // The program's folder no longer exists: the default folder.
      {"C:\\Gone\\Nimbrel.exe", "C:\\Gone\\Nimbrel.exe", standard},
  };
  for (const Case& c : cases) {
    WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", c.appPath, false,
                        HKEY_LOCAL_MACHINE);
    EXPECT_EQ(GetInstalledRVLExePath(""), c.exe) << c.appPath;
    EXPECT_EQ(GetInstalledRVLFolder(""), c.folder) << c.appPath;
  }
}

TEST_F(RVLLayoutTest, KeyNamesAndVersions) {
  using P = TtalvoProductsHelper;
  // Braces are taken off for the installer key and put on for the two below, so callers may pass
  // an id in either form to suit.
  EXPECT_EQ(P::GetProdInstallerKeyName("{ABC}"), "software\\talvo\\installer\\ABC");
  EXPECT_EQ(P::GetProdInstalledProdsKeyName("ABC"), "software\\talvo\\Installed Products\\{ABC}");
  EXPECT_EQ(P::GetProdUninstallKeyName("ABC", true),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}_is1");
  // An empty id stays empty instead of becoming "{}", which would look like a real key name.
  EXPECT_EQ(EnsureBraces(""), "");
  EXPECT_EQ(StripBraces("{{A}}"), "A");
  EXPECT_EQ(MajorVersionOf("12.5.0.1"), "12");
  EXPECT_EQ(PrevMajorVersionOf("12.5.0.1"), "11");
  // The previous version stops at 1: 12 gives 11, but 1 gives 1 and not 0.
  EXPECT_EQ(PrevMajorVersionOf("1.0"), "1");
  EXPECT_TRUE(P::GetProductIsSuiteProduct("{bbd3f66b-1180-4785-b679-3f91572cd3b4}"));
  // Only the family and the three further products count as other products of the maker.
  EXPECT_FALSE(IsOtherTalvoProductInstalled());
  RegCreateKeyPath(HKEY_LOCAL_MACHINE, "software\\talvo\\Installed Products",
                   "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}", false);
  // The stand-alone product belongs to the same family, so its key alone must not change the
  // answer; the id added next does.
  EXPECT_FALSE(IsOtherTalvoProductInstalled());
  RegCreateKeyPath(HKEY_LOCAL_MACHINE, "software\\talvo\\Installed Products",
                   "{36ED6646-A91F-4078-8781-9F2EB056D706}", false);
  EXPECT_FALSE(IsCVNInstalled());
  EXPECT_TRUE(IsOtherTalvoProductInstalled());
}

TEST_F(RVLLayoutTest, ReportURL) {
  const std::string endpoint = "http://127.0.0.1:9/__svc/installer/record.aspx";
  struct Case {
    std::string brand;
    std::string machine;
    int type;
    std::string version;
    std::string url;
  };
  const std::string p = endpoint + "?p=918D30D3-AD9B-43A8-9EF7-463075DC93CD";
  // The brand parameter is written even when empty, while an empty machine or version drops its
  // parameter, as in the last row. Brands are escaped: "A&B C" becomes A%26B+C, because a bare
  // ampersand would start a new parameter and cut the brand short.
  const Case cases[] = {
      {"", "m5", 1, "0.1.0.0", p + "&b=&m=m5&t=1&v=0.1.0.0"},
      {"A&B C", "m5", 2, "0.1.0.0", p + "&b=A%26B+C&m=m5&t=2&v=0.1.0.0"},
      {"x=y", "", 1, "", p + "&b=x%3Dy&t=1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildMarketingLinkURL(BuildInstallReportBaseURL(endpoint, c.brand), c.machine, c.type,
                                    "", "", c.version),
              c.url);
  // The all-zero and the blank address are passed over, leaving one address to be digested.
  EXPECT_EQ(GetMachineIdentifier({"00-00-00-00-00-00", " ", "08-00-27-3A-5C-11"}),
            "3d7d6230e762a0d4b5e497c0fa153c0b");
  // With no usable address the identifier is empty, not the digest of an empty text, and the
  // report then goes out without its m parameter.
  EXPECT_EQ(GetMachineIdentifier({"00-00-00-00-00-00"}), "");
  EXPECT_EQ(GetMachineIdentifier({}), "");
}

TEST_F(RVLLayoutTest, BrandResource) {
  struct Case {
    const char* xml;
    const char* brand;
    int model;
  };
  // Blanks around the brand are trimmed, element names match in either case and unknown elements
  // are skipped. A model that is missing or no number becomes 0, and broken XML gives an empty
  // brand and model 0 rather than an error.
  const Case cases[] = {
      {"<BrandInfo><BrandID> B1 </BrandID><Model>4</Model></BrandInfo>", "B1", 4},
      {"<brandinfo><Other/><brandid>B2</brandid></brandinfo>", "B2", 0},
      {"<BrandInfo><Model>x</Model></BrandInfo>", "", 0},
      // Another root: no brand, but the model is read.
      {"<Other><BrandID>B3</BrandID><Model>2</Model></Other>", "", 2},
      {"<BrandInfo><BrandID>", "", 0},
  };
  for (const Case& c : cases) {
    const TBrandInfo info = ParseBrandInfo(c.xml);
    EXPECT_EQ(info.brandID, c.brand) << c.xml;
    EXPECT_EQ(info.model, c.model) << c.xml;
  }
  // A program without a brand resource still has a brand, the built-in one, with model 0.
  const platform::ResourceTable none({});
  EXPECT_EQ(TtalvoResourceBrander::GetFileResourceBrand(none),
            "9DB8570D-FAB0-445E-AA3B-40549BE876F4");
  EXPECT_EQ(TtalvoResourceBrander::GetFileResourceModel(none), 0);
  const platform::ResourceTable branded(
      {{"XML", "PARTNER.XML", "<BrandInfo><BrandID>P</BrandID><Model>3</Model></BrandInfo>"}});
  EXPECT_EQ(TtalvoResourceBrander::GetFileResourceBrand(branded), "P");
  EXPECT_EQ(TtalvoResourceBrander::GetFileResourceModel(branded), 3);
}

}  // namespace
}  // namespace nimbrel
