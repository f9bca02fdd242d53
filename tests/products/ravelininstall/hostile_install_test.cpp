// Hostile installs: a link planted under a name the installer writes, a damaged "AppKey", an
// older program held open, a damaged payload, links from the program folder to outside. Each
// install (and the uninstall after it) leaves what lies outside the product's own folders and
// keys byte for byte as it was; an install that cannot replace the older program leaves the
// older installation whole.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using H = TRVLInstallUninstallHelper;

// This is the older stand-alone product's key and the next one its uninstall entry. The
// installer's own key, further down, carries another id, so the tests can tell which of the two
// installations is present.
constexpr const char* kStandaloneProducts =
    "software\\talvo\\Installed Products\\{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}";
constexpr const char* kStandaloneEntry =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}_is1";
constexpr const char* kInstallerProducts =
    "software\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}";

// A product that the installer has no business with. Its AppKey leads to Software\talvo\Other, so
// both keys are watched for changes.
constexpr const char* kOtherProducts =
    "software\\talvo\\Installed Products\\{BBD3F66B-1180-4785-B679-3F91572CD3B4}";

using test::Progress;

// Every entry below a host folder: a link by its target, a file by its bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
  // The iterator does not descend into linked folders, so a link counts as one entry and what it
  // leads to stays out of the listing. The map is sorted by path, which lets two listings be
  // compared whatever order the disk gives.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // The link test has to come first: is_directory() follows links and would call a link to a
    // folder a plain folder, hiding that the link had been replaced.
    if (it->is_symlink())
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "folder";
    else
      out[rel] = test::readFile(it->path());
  }
  return out;
}

struct HostileCase {
  const char* name;
  int code;        // the install's exit code
  bool uninstall;  // whether the uninstall runs after the install
};

class RVLHostileInstallTest : public test::RVLTest,
                              public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    RVLTest::SetUp();
    installer_ = dir_ / "ravelininstall";
    // The installer file holds the same bytes as the main program resource, so the uninstaller
    // copied from it can be compared with program_.
    test::writeFile(installer_, program_);
    // What lies outside the machine, and keys of other products.
    fs::create_directories(outside_.path() / "folder");
    test::writeFile(outside_.path() / "victim.bin", "outside bytes");
    // These two carry the names the installer itself writes, so a write or delete that goes
    // through a linked folder would hit them and show in the listing.
    test::writeFile(outside_.path() / "folder" / "Nimbrel.exe", "outside program");
    test::writeFile(outside_.path() / "folder" / "dunmere.dll", "outside library");
    WriteRegistryString("Software\\Microsoft\\Canary", "kept", "yes", false, HKEY_LOCAL_MACHINE);
    WriteRegistryString("Software\\talvo\\Other", "AppPath", "C:\\Tools\\other.exe", false,
                        HKEY_LOCAL_MACHINE);
    WriteRegistryString(kOtherProducts, "AppKey", "\\Software\\talvo\\Other", false,
                        HKEY_LOCAL_MACHINE);
    // exe_ stays a Windows path, for registry values and the list of open files, while folder_ is
    // already the path on the host's disk.
    exe_ = GetInstalledRVLExePath("");
    folder_ = host(GetInstalledRVLFolder(""));
  }

  void link(const fs::path& at, const fs::path& to) {
    // create_symlink makes no parent folders and fails if the name is taken. It also takes the
    // target first, the reverse of this helper's order.
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
  }
  // An older stand-alone installation in the program folder the new one uses.
  void plantOlderInstallation() {
    // The chain runs from the products key through AppKey to the product's key, whose AppPath is
    // the very path the new program will use. The install therefore has to deal with this older
    // program before it can write its own.
    WriteRegistryString(kStandaloneProducts, "AppKey", "\\Software\\talvo\\Nimbrel", false,
                        HKEY_LOCAL_MACHINE);
    WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", exe_, false, HKEY_LOCAL_MACHINE);
    WriteRegistryString(kStandaloneEntry, "DisplayName", "Nimbrel", false, HKEY_LOCAL_MACHINE);
    fs::create_directories(folder_);
    test::writeFile(folder_ / "Nimbrel.exe", test::notedImage(0, 5));
    test::writeFile(folder_ / "dunmere.dll", "old library");
    test::writeFile(host(GetRVLDataFolder()) / "settings.dat", "old data");
  }

  std::map<std::string, std::string> keysOutside() {
    // The canary lies below Software\Microsoft, the key that the damaged AppKey points to. Its
    // loss would show that the AppKey had been followed.
    std::map<std::string, std::string> out;
    test::listKeys("Software\\Microsoft", out);
    test::listKeys("Software\\talvo\\Other", out);
    test::listKeys(kOtherProducts, out);
    return out;
  }

  int install(const std::string& program) {
    // The digests are taken from the intact members, while the table gets the program passed in. A
    // caller can thus hand over damaged bytes that no longer fit their digest line.
    const std::string digests =
        test::digestLine("MAINFILEEXE", program_) + test::digestLine("DEFRAGDLL", library_);
    const platform::ResourceTable module({{"RCDATA", "MAINFILEEXE", program},
                                          {"RCDATA", "DEFRAGDLL", library_},
                                          {"RCDATA", "DIGESTS", digests}});
    TDownloadConfigInfo config;
    // Nothing is launched after the install, so the exit code speaks for the deployment alone.
    config.SkipAppLaunch = true;
    Progress progress;
    H::InstallRVL(module, installer_.string(), "", config, &progress);
    return progress.code;
  }

  test::TempDir dir_;
  test::TempDir outside_;
  fs::path installer_;
  const std::string program_ = test::notedImage(1, 0);
  const std::string library_ = "the engine library";
  std::string exe_;
  fs::path folder_;
};

TEST_P(RVLHostileInstallTest, NothingOutsideTheProductChanges) {
  const HostileCase& c = GetParam();
  const std::string name = c.name;
  const fs::path outside = outside_.path();
  std::string program = program_;
  std::map<std::string, std::string> olderBefore, olderKeysBefore;

  if (name == "linked copy names") {
    // The uninstaller copy, the program's temporary name and the hand-over copy in TEMP are
    // links to a file outside the machine.
    for (const std::string& copy : {GetRVLUninstallerPath(), GetTempRVLUninstallerPath()}) {
      // Each copy is covered under its final name and under the temporary name beside it. Opening
      // either for writing without removing the link first would overwrite victim.bin.
      link(host(copy), outside / "victim.bin");
      link(host(copy + ".nimbrel-copy"), outside / "victim.bin");
    }
    link(folder_ / "Nimbrel.exe.new", outside / "victim.bin");
  } else if (name == "damaged AppKey") {
    // Both product keys, the installer's and the older product's, now name Software\Microsoft as
    // their own. Removing the key they point to would take other products' settings with it.
    WriteRegistryString(kInstallerProducts, "AppKey", "\\Software\\Microsoft", false,
                        HKEY_LOCAL_MACHINE);
    WriteRegistryString(kStandaloneProducts, "AppKey", "\\Software\\Microsoft", false,
                        HKEY_LOCAL_MACHINE);
  } else if (name == "held old program") {
    plantOlderInstallation();
    // The process and the open file share the pid 4242, so the old program is held by a viewer
    // that is no part of the product and the install cannot replace it.
    ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
      platform::ProcessEntry viewer;
      viewer.pid = 4242;
      viewer.imagePath = "C:\\Tools\\viewer.exe";
      s.processes.push_back(viewer);
      s.openFiles.push_back({exe_, 4242, 0});
    }));
    // Files and keys are recorded after planting and before the install, as the state that a
    // failed install has to leave.
    olderBefore = listing(folder_);
    test::listKeys(kStandaloneProducts, olderKeysBefore);
    test::listKeys(kStandaloneEntry, olderKeysBefore);
    test::listKeys("Software\\talvo\\Nimbrel", olderKeysBefore);
  } else if (name == "damaged payload") {
    // 64 bytes in the middle become zeros, so the program no longer matches the digest made from
    // program_.
    program.replace(program.size() / 2, 64, std::string(64, '\0'));
  } else if (name == "links from the program folder") {
    fs::create_directories(folder_);
    // One link stands where the installer writes a file, the other is a folder link it did not
    // make. The install may replace the first; the uninstall must not walk through the second into
    // the folder outside.
    link(folder_ / "dunmere.dll", outside / "victim.bin");
    link(folder_ / "docs", outside / "folder");
  } else if (name == "program folder linked outside") {
    fs::remove_all(folder_);  // the foundation made it empty
    // With the program folder itself a link, every file written below it would land outside, so
    // the install has to end with 10 and not replace single names.
    link(folder_, outside / "folder");
  }
  // The snapshots come after the planting, so what the case itself has set up is part of the
  // expected state.
  const auto outsideBefore = listing(outside);
  const auto keysBefore = keysOutside();

  EXPECT_EQ(install(program), c.code);
  if (c.code == 0) {
    EXPECT_EQ(test::readFile(host(exe_)), program_);
    // readFile follows links, so matching bytes alone would not show whether the uninstaller is a
    // real file. Hence the separate check for a link.
    EXPECT_FALSE(fs::is_symlink(host(GetRVLUninstallerPath())));
    EXPECT_EQ(test::readFile(host(GetRVLUninstallerPath())), program_);
    EXPECT_EQ(test::readFile(folder_ / "dunmere.dll"), library_);
  } else {
    // A failed install must leave neither its product key nor an uninstaller. Only a real file
    // counts as one; a link under that name does not.
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kInstallerProducts, false));
    EXPECT_FALSE(platform::fileExists(GetRVLUninstallerPath()) &&
                 !fs::is_symlink(host(GetRVLUninstallerPath())));
  }
  if (name == "linked copy names") {
    // The hand-over copy replaces the link as well.
    EXPECT_TRUE(H::CopyUninstallerFile(installer_.string(), GetTempRVLUninstallerPath()));
    EXPECT_FALSE(fs::is_symlink(host(GetTempRVLUninstallerPath())));
    EXPECT_EQ(test::readFile(host(GetTempRVLUninstallerPath())), program_);
  }
  // The same three key trees are listed as before the install, so a value that was added, removed
  // or changed makes the maps differ.
  if (name == "held old program") {
    // The older installation is whole: its files, keys, uninstall entry and data.
    EXPECT_EQ(listing(folder_), olderBefore);
    std::map<std::string, std::string> olderKeysAfter;
    test::listKeys(kStandaloneProducts, olderKeysAfter);
    test::listKeys(kStandaloneEntry, olderKeysAfter);
    test::listKeys("Software\\talvo\\Nimbrel", olderKeysAfter);
    EXPECT_EQ(olderKeysAfter, olderKeysBefore);
    EXPECT_EQ(test::readFile(host(GetRVLDataFolder()) / "settings.dat"), "old data");
  }
  // The uninstall also follows two installs that ended with 10, where it has to succeed with
  // nothing of the new product in place. It is left out for the held program, whose older
  // installation has to stay.
  if (c.uninstall) {
    bool reboot = false;
    EXPECT_TRUE(H::UninstallRVL(reboot, "uninstrvl.exe", nullptr));
    EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kInstallerProducts, false));
  }
  // These comparisons come last so that they cover the install, the hand-over copy and the
  // uninstall together.
  EXPECT_EQ(listing(outside), outsideBefore);
  EXPECT_EQ(keysOutside(), keysBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, RVLHostileInstallTest,
                         ::testing::Values(HostileCase{"linked copy names", 0, true},
                                           HostileCase{"damaged AppKey", 0, true},
                                           HostileCase{"held old program", 10, false},
                                           HostileCase{"damaged payload", 10, true},
                                           HostileCase{"links from the program folder", 0, true},
                                           HostileCase{"program folder linked outside", 10, true}),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                           // Test names may not contain spaces, so each character that is no
                           // letter or digit becomes "_": "held old program" turns into
                           // "held_old_program". The cast is needed because isalnum is undefined
                           // for negative char values.
                           std::string name = param.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace nimbrel
