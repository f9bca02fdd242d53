/*
 * Calls the install helper in process, with tiny made-up program images instead of the real
 * binaries, and checks the files, the registry and the code handed to Progress. One test runs the
 * same payload against a series of already installed programs, each run starting from what the
 * last one left. The other follows the report flag to the application key that the product's own
 * entry names.
 */
#include <gtest/gtest.h>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using H = TRVLInstallUninstallHelper;

using test::Progress;

class RVLInstallTest : public test::RVLTest {
 protected:
  void SetUp() override {
    RVLTest::SetUp();
    installer_ = dir_ / "ravelininstall";
    test::writeFile(installer_, test::notedImage(1, 0));
  }
  test::TempDir dir_;
  std::filesystem::path installer_;
};

TEST_F(RVLInstallTest, ANewerOrUnreplaceableProgramIsLeftAsItWas) {
  const std::string exe = GetInstalledRVLExePath("");
  std::filesystem::create_directories(host(exe).parent_path());
  const std::string program = test::notedImage(1, 0);  // the table views these bytes
  const std::string digests = test::digestLine("MAINFILEEXE", program);
  // Program and digest line come from the same bytes, so the refusals below are due to the version
  // and not to a damaged payload.
  const platform::ResourceTable module(
      {{"RCDATA", "MAINFILEEXE", program}, {"RCDATA", "DIGESTS", digests}});
  TDownloadConfigInfo config;
  config.SkipAppLaunch = true;
  struct Case {
    std::string installed;
    int code;
  };
  const Case cases[] = {
      {test::notedImage(1, 12), 10},  // newer: part by part, 1.12 is above 1.0
      {test::notedImage(2, 0), 10},
  };
  // The refusals have to run before the successful install: they expect no product key and no
  // uninstaller, and that install writes the uninstaller.
  for (const Case& c : cases) {
    test::writeFile(host(exe), c.installed);
    Progress progress;
    H::InstallRVL(module, installer_.string(), "", config, &progress);
    EXPECT_EQ(progress.code, c.code);
    EXPECT_EQ(test::readFile(host(exe)), c.installed);
    EXPECT_FALSE(std::filesystem::exists(host(exe + ".new")));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, GetRVLInstalledProdsKey(), false));
    EXPECT_FALSE(platform::fileExists(GetRVLUninstallerPath()));
  }
  // An equal version is replaced.
  test::writeFile(host(exe), test::notedImage(1, 0) + "old");
  Progress progress;
  H::InstallRVL(module, installer_.string(), "", config, &progress);
  EXPECT_EQ(progress.code, 0);
  // The appended "old" made the installed file differ from the payload at the same version 1.0, so
  // equal bytes here prove that it was overwritten.
  EXPECT_EQ(test::readFile(host(exe)), test::notedImage(1, 0));
  EXPECT_EQ(test::readFile(host(GetRVLUninstallerPath())), test::notedImage(1, 0));
  std::string displayName;
  ReadRegistryString(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "{918D30D3-AD9B-43A8-9EF7-463075DC93CD}_is1",
      "DisplayName", HKEY_LOCAL_MACHINE, displayName, false, "");
  EXPECT_EQ(displayName, "Nimbrel 1.0");
}

TEST_F(RVLInstallTest, TheReportFlagsGoIntoTheInstallationsOwnKey) {
  // The installer product names an application key of its own; the stand-alone product's
  // (absent here) would be the default one.
  ASSERT_TRUE(WriteRegistryString(
      "software\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}", "AppKey",
      "\\Software\\talvo\\Mine", false, HKEY_LOCAL_MACHINE));
  TDownloadConfigInfo config;
  H::SendInstallReport(config, true);
  EXPECT_EQ(ReadRegistryInteger("\\Software\\talvo\\Mine", "sitype", HKEY_LOCAL_MACHINE, false, 0),
            2);
  // A value under the default key would mean that the AppKey entry written above was ignored.
  EXPECT_FALSE(
      RegistryValueExists(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Nimbrel", "sitype", false));
}

}  // namespace
}  // namespace nimbrel
