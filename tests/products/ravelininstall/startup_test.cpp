#include <gtest/gtest.h>

#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "rvl_test_support.h"

namespace nimbrel {
namespace {

using H = TRVLInstallUninstallHelper;

class RVLStartupTest : public test::RVLTest {
 protected:
  void TearDown() override {
    SetRVLCommandLine({});
    RVLTest::TearDown();
  }
};

TEST_F(RVLStartupTest, SwitchesFillTheSettingsRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string brand;
    std::string launchParams;
    bool silent;
  };
  const Case cases[] = {
      {{}, "", "", true},
      {{"/bi=ABC"}, "ABC", "/runembedded ABC", true},
      // Anywhere in an argument, in any case.
      {{"x/BI=ABC"}, "ABC", "/runembedded ABC", true},
      {{"/bi="}, "", "/runembedded ", true},
      // A brand with a blank is handed over as one argument.
      {{"/bi=A B"}, "A B", "/runembedded \"A B\"", true},
      // A control character refuses the brand.
      {{"/bi=A\nB"}, "", "", true},
      {{"/uninstall"}, "", "", false},
      {{"/uninstall", "/SILENT"}, "", "", true},
      {{"/uninstall", "/silent2"}, "", "", false},
      {{"/uninstall", "/bi=Q", "/silent"}, "Q", "/runembedded Q", true},
  };
  for (const Case& c : cases) {
    SetRVLCommandLine(c.args);
    TDownloadConfigInfo config;
    H::GetDownloaderConfigInfo("C:\\Setup\\ravelininstall.exe", config);
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(config.BrandID, c.brand) << what;
    EXPECT_EQ(config.AppLaunchParams, c.launchParams) << what;
    EXPECT_EQ(config.Silent, c.silent) << what;
    EXPECT_FALSE(config.SkipAppLaunch);
    EXPECT_EQ(config.DelayAppLaunch, 0);
  }
}

TEST_F(RVLStartupTest, UninstallerByNameOrExactSwitch) {
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    bool uninstaller;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\talvo\\UNINSTRVL.EXE", {}, true},
      {"/host/build/uninstrvl.exe", {}, true},
      {"C:\\Setup\\ravelininstall.exe", {"/Uninstall"}, true},
      {"C:\\Setup\\ravelininstall.exe", {"/uninstallx"}, false},
      {"C:\\Setup\\uninstrvl.exe.bak", {}, false},
  };
  for (const Case& c : cases) {
    SetRVLCommandLine(c.args);
    EXPECT_EQ(H::IsUninstaller(c.exe), c.uninstaller) << c.exe;
  }
}

TEST_F(RVLStartupTest, LanguagesByPartnerTableThenProductTable) {
  struct Case {
    uint32_t lcid;
    const char* shortName;
  };
  const Case cases[] = {
      {0x0816, "pt-BR"},  // the partner table wins over the product table's "pt"
      {0x0418, "en"},     // in neither table
      {0x0409, "en"},    {0x0C0C, "fr"}, {0x0C0A, "es"},    {0x0807, "de"},
      {0x041D, "sv"},    {0x0406, "da"}, {0x1404, "zh-cn"}, {0x0435, "zu"},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageShortNameForLCID(c.lcid), c.shortName) << c.lcid;
}

}  // namespace
}  // namespace nimbrel
