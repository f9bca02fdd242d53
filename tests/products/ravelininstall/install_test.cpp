#include <gtest/gtest.h>

#include <cstring>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/pe/version_note.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using H = TRVLInstallUninstallHelper;

// The smallest 64-bit ELF image whose version note says major.minor.0.0.
std::string notedImage(uint16_t major, uint16_t minor) {
  const std::string text = std::to_string(major) + "." + std::to_string(minor) + ".0.0";
  std::string note(platform::pe::kVersionNoteMagic);
  auto put16 = [](std::string& b, uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  for (uint16_t part : {major, minor, uint16_t{0}, uint16_t{0}}) put16(note, part);
  put16(note, static_cast<uint16_t>(text.size()));
  note += text;
  const std::string names = std::string("\0.shstrtab\0.nimbrel.version\0", 28);
  const uint64_t noteAt = 64, namesAt = noteAt + note.size();
  const uint64_t sectionsAt = (namesAt + names.size() + 7) / 8 * 8;
  std::string image(sectionsAt + 3 * 64, '\0');
  auto put = [&image](size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  std::memcpy(image.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  put(0x28, sectionsAt, 8);
  put(0x3A, 64, 2);
  put(0x3C, 3, 2);
  put(0x3E, 1, 2);
  image.replace(noteAt, note.size(), note);
  image.replace(namesAt, names.size(), names);
  const uint64_t section1 = sectionsAt + 64, section2 = sectionsAt + 128;
  put(section1, 1, 4);
  put(section1 + 24, namesAt, 8);
  put(section1 + 32, names.size(), 8);
  put(section2, 11, 4);
  put(section2 + 24, noteAt, 8);
  put(section2 + 32, note.size(), 8);
  return image;
}

class Progress : public ItalvoRVLInstallUninstallProgress {
 public:
  void Start() override {}
  void Step(int, int, const std::string&) override {}
  void AppLaunchDelayed(int) override {}
  void DeployComplete(int exitCode) override { code = exitCode; }
  int code = -1;
};

class RVLInstallTest : public test::RVLTest {
 protected:
  void SetUp() override {
    RVLTest::SetUp();
    installer_ = dir_ / "ravelininstall";
    test::writeFile(installer_, notedImage(1, 0));
  }
  test::TempDir dir_;
  std::filesystem::path installer_;
};

TEST_F(RVLInstallTest, ANewerOrUnreplaceableProgramIsLeftAsItWas) {
  const std::string exe = GetInstalledRVLExePath("");
  std::filesystem::create_directories(host(exe).parent_path());
  const std::string program = notedImage(1, 0);  // the table views these bytes
  const platform::ResourceTable module({{"RCDATA", "MAINFILEEXE", program}});
  TDownloadConfigInfo config;
  config.SkipAppLaunch = true;
  struct Case {
    std::string installed;
    int code;
  };
  const Case cases[] = {
      {notedImage(1, 12), 10},  // newer: part by part, 1.12 is above 1.0
      {notedImage(2, 0), 10},
  };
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
  test::writeFile(host(exe), notedImage(1, 0) + "old");
  Progress progress;
  H::InstallRVL(module, installer_.string(), "", config, &progress);
  EXPECT_EQ(progress.code, 0);
  EXPECT_EQ(test::readFile(host(exe)), notedImage(1, 0));
  EXPECT_EQ(test::readFile(host(GetRVLUninstallerPath())), notedImage(1, 0));
  std::string displayName;
  ReadRegistryString(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "{918D30D3-AD9B-43A8-9EF7-463075DC93CD}_is1",
      "DisplayName", HKEY_LOCAL_MACHINE, displayName, false, "");
  EXPECT_EQ(displayName, "Nimbrel 1.0");
}

}  // namespace
}  // namespace nimbrel
