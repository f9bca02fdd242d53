/*
 * Runs tables of inputs through the installer's start-up helpers: switches become a settings
 * record, a program name or switch decides the uninstaller role, and identifiers of languages and
 * strings become names and texts. The settings and role tests depend on the command line set with
 * SetRVLCommandLine, which is shared state, so a case sets its own arguments before it calls the
 * helper. The string test reads the same blocks through an in-memory table and a parsed DLL image,
 * and both must agree.
 */
#include <gtest/gtest.h>

#include "platform/pe/pe_writer.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "rvl_test_support.h"

namespace nimbrel {
namespace {

using H = TRVLInstallUninstallHelper;

class RVLStartupTest : public test::RVLTest {
 protected:
  // The command line outlives a test, so it is emptied here; otherwise the last case's switches
  // would still hold for the next test.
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
  // Without /uninstall a run counts as silent; with it, /SILENT turns silence on while the longer
  // /silent2 does not.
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
  // The program must match by its whole file name, in any case and after either kind of slash, so
  // uninstrvl.exe.bak does not count.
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

TEST_F(RVLStartupTest, StringTableTextsOfAModule) {
  using platform::pe::ResourceId;
  // Block 1 holds the identifiers 0 to 15, block 2 the identifiers 16 to 31.
  const std::string long1500(1500, 'a');
  // U+1F600 as its pair of UTF-16 units spans the 1024th and 1025th characters.
  const std::string pairAtTheCut = std::string(1023, 'b') + "\xF0\x9F\x98\x80" + "c";
  const std::string first =
      platform::pe::buildStringBlock({"", "Unable to proceed", "", "\xC3\xA9t\xC3\xA9"});
  const std::string second = platform::pe::buildStringBlock({"", long1500, pairAtTheCut});
  const platform::ResourceTable table({{"#6", "1", first}, {"#6", "2", second}});
  const auto embedded = platform::pe::embeddedModule(table);
  const auto image =
      platform::pe::PeImage::parse(platform::pe::bufferSource(platform::pe::buildResourceDll(
          {{ResourceId::number(6), ResourceId::number(1), 0x0409, first},
           {ResourceId::number(6), ResourceId::number(2), 0x0409, second}})));
  ASSERT_TRUE(image);
  const auto pe = platform::pe::peModule(*image);
  struct Case {
    uint32_t id;
    std::string text;
  };
  // Identifier n sits in block n / 16 + 1 at place n % 16, so 18 is block 2, place 2. Its text
  // stops at 1023 characters because the cut at 1024 would keep half a pair. Identifier 40 needs
  // block 3, which neither module has, and gives an empty text.
  const Case cases[] = {
      {1, "Unable to proceed"},     {3, "\xC3\xA9t\xC3\xA9"},     {0, ""},  {4, ""},
      {17, std::string(1024, 'a')}, {18, std::string(1023, 'b')}, {40, ""},
  };
  for (const auto* module : {embedded.get(), pe.get()}) {
    for (const Case& c : cases) {
      // The leftover text shows that a missing string empties the output instead of leaving it
      // alone.
      std::string text = "stale";
      H::LoadResWideStr(*module, c.id, text);
      EXPECT_EQ(text, c.text) << c.id;
    }
  }
}

}  // namespace
}  // namespace nimbrel
