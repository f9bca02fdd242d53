// The demo machine: what the generator makes opens with the program's own layers and with outside
// tools, and holds every finding docs/demo-machine.md lists.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell_link.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "support/test_support.h"
#include "tools/demo/demo_machine.h"

extern char** environ;

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using namespace nimbrel::platform;
using nimbrel::test::readFile;
using nimbrel::test::sourceDir;
using nimbrel::test::TempDir;
using nimbrel::test::writeFile;
using namespace nimbrel::demo::test;

// Takes a Windows path on the current machine, so one must be set before the call.
std::optional<std::string> readWinFile(std::string_view path) {
  std::error_code ec;
  return readWholeFile(path, ec);
}

// Makes one machine for the whole suite and opens it again for each test. The tests share its
// files, so they must only read them; a test that changes a machine makes its own, as the one with
// the marker file does.
class DemoMachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the call below, because root() dereferences dir_.
    dir_ = new TempDir();
    MakeOptions options;
    // makeDemoMachine returns false when it keeps a machine that is already there, so true also
    // shows that this one is new.
    ASSERT_TRUE(makeDemoMachine(root(), options));
  }
  static void TearDownTestSuite() {
    // The machine is unset before the folder it was opened from is deleted.
    Machine::setCurrent(nullptr);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { Machine::setCurrent(Machine::open(root())); }
  void TearDown() override { Machine::setCurrent(nullptr); }
  static fs::path root() { return dir_->path() / "machine"; }

  static TempDir* dir_;
};
TempDir* DemoMachineTest::dir_ = nullptr;

TEST_F(DemoMachineTest, EveryListedFindingIsThere) {
  // Without a section name this is the first table of the document, which describes the fresh
  // machine.
  const auto rows = findingsTable();
  ASSERT_GE(rows.size(), 40u);
  std::set<std::string> checks;
  nlohmann::json state = nlohmann::json::parse(readFile(root() / "machine.json"));
  for (const Finding& f : rows) {
    checks.insert(f.check);
    expectFinding(f, root(), state);
  }
  // A set holds a name once, so this counts different checks and not rows.
  EXPECT_EQ(checks.size(), 10u) << "every check has something to find";
}

TEST_F(DemoMachineTest, HivesOpenWithHivex) {
  // hivexget reads the hive files directly, so this does not depend on the program's own registry
  // layer having both written and read them.
  fs::path config = root() / "drives/C/Windows/System32/config";
  auto r = runProgram({"hivexget", (config / "SYSTEM").string(),
                       "ControlSet001\\Services\\RemoteRegistry", "Start"});
  EXPECT_EQ(r.status, 0) << r.output;
  // The tool prints a DWORD in decimal, followed by a line break.
  EXPECT_EQ(r.output, "2\n");
  r = runProgram({"hivexget", (config / "SOFTWARE").string(),
                  "Microsoft\\Windows\\CurrentVersion\\Uninstall\\OldScanner", "DisplayName"});
  EXPECT_EQ(r.output, "Old Scanner 2.1\n");
  // For these two hives it is enough that hivexsh opens them and lists something at their root;
  // "ls" reaches it through stdin.
  for (fs::path hive :
       {root() / "drives/C/Users/User/NTUSER.DAT",
        root() / "drives/C/Users/User/AppData/Local/Microsoft/Windows/UsrClass.dat"}) {
    r = runProgram({"hivexsh", hive.string()}, "ls\n");
    EXPECT_EQ(r.status, 0) << hive << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  r = runProgram({"hivexget", (root() / "drives/C/Users/User/NTUSER.DAT").string(),
                  "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "SpeedyTray"});
  // The inner quotes belong to the stored value: the path contains blanks, and a Run entry is a
  // command line.
  EXPECT_EQ(r.output, "\"C:\\Program Files (x86)\\Speedy Updater\\SpeedyTray.exe\"\n");
}

TEST_F(DemoMachineTest, LinksReadBackWithCodecAndLnkinfo) {
  size_t links = 0;
  for (const auto& e : fs::recursive_directory_iterator(
           root() / "drives/C", fs::directory_options::skip_permission_denied)) {
    // Symbolic links are passed over, so a shortcut counts once, under its real path.
    if (e.is_symlink() || e.path().extension() != ".lnk") continue;
    ++links;
    SCOPED_TRACE(e.path().string());
    std::string error;
    auto link = shell::readShellLinkFile(e.path(), &error);
    ASSERT_TRUE(link) << error;
    // The next lines dereference linkInfo to choose the label, so a shortcut without it stops the
    // test here.
    ASSERT_TRUE(link->linkInfo);
    auto r = runProgram({"lnkinfo", e.path().string()});
    EXPECT_EQ(r.status, 0) << r.output;
    // lnkinfo prints a different label for a target on a network share. The tabs are part of its
    // output and have to match.
    const char* label = link->linkInfo->network ? "Network path\t\t\t: " : "Local path\t\t\t: ";
    EXPECT_NE(r.output.find(label + link->targetPath()), std::string::npos) << r.output;
  }
  EXPECT_EQ(links, 26u);  // one of them a disabled Startup entry in the program's own TEMP folder
}

TEST_F(DemoMachineTest, BrowserDatabasesAndRecycleBin) {
  // sqlite3 is an outside program and needs the path on the host, not the Windows one.
  auto places = toLinuxPath(
      "C:\\Users\\User\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\d3m0abcd.default\\places."
      "sqlite");
  ASSERT_TRUE(places);
  auto r = runProgram({"sqlite3", places->string(), "SELECT count(*) FROM moz_places;"});
  // A status of -1 means the command did not start. The skip ends the whole test, so the recycle
  // bin and attribute checks below are then not run either.
  if (r.status == -1) GTEST_SKIP() << "no sqlite3 command";
  EXPECT_EQ(r.output, "3\n");
  // $I record of Windows 7: version 1, size, time, the original path in UTF-16.
  auto info =
      readWinFile("C:\\$Recycle.Bin\\S-1-5-21-1004336348-1177238915-682003330-1000\\$IA1B2C3.doc");
  ASSERT_TRUE(info);
  // 8 bytes each for version, size and time make 24, and the fixed path field of 260 UTF-16 units
  // adds 520: 544 in total.
  ASSERT_EQ(info->size(), 544u);
  // The length is given because a string built from the literal alone would end at its first zero
  // byte. The version is a little-endian 64-bit 1.
  EXPECT_EQ(info->substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  const std::string original = utf8ToUtf16le("C:\\Users\\User\\Documents\\old letter.doc");
  // Two more bytes than the path are compared, so the UTF-16 terminator right after it is checked
  // too.
  EXPECT_EQ(info->substr(24, original.size() + 2), original + std::string(2, '\0'));
  auto attrs = fileAttributes("C:\\Users\\User\\Pictures\\Thumbs.db");
  // The mask lets other attributes be set as well; both of these must be.
  EXPECT_EQ(attrs & (fileattr::Hidden | fileattr::System), fileattr::Hidden | fileattr::System);
}

// Covers the three outcomes of makeDemoMachine: true when it made a machine, false when it kept
// one, and an exception when the folder is not a demo machine or is reached through a link.
TEST_F(DemoMachineTest, KeptUnlessRecreatedAndNeverOverAForeignFolder) {
  TempDir dir;
  fs::path m = dir / "m";
  MakeOptions options;
  ASSERT_TRUE(makeDemoMachine(m, options));
  // The generator does not write this file, so its presence later tells a kept folder from one
  // made again.
  writeFile(m / "marker", "x");
  EXPECT_FALSE(makeDemoMachine(m, options));
  EXPECT_TRUE(fs::exists(m / "marker"));
  options.recreate = true;
  // Without planted damage the D image has to pass fsck.fat with status 0, which is checked below.
  options.plantDamage = false;
  EXPECT_TRUE(makeDemoMachine(m, options));
  EXPECT_FALSE(fs::exists(m / "marker"));
  // The clean image passes the file-system check.
  auto r = runProgram({"fsck.fat", "-n", (m / "images" / "D.img").string()});
  EXPECT_EQ(r.status, 0) << r.output;

  fs::path foreign = dir / "foreign";
  writeFile(foreign / "notes.txt", "mine");
  // recreate is still set, so this shows that it does not extend to a folder holding something
  // else.
  EXPECT_THROW(makeDemoMachine(foreign, options), std::runtime_error);
  EXPECT_TRUE(fs::exists(foreign / "notes.txt"));
  fs::create_directory_symlink(m, dir / "link");
  // The link leads to a real demo machine, yet it is refused, and the check after it shows that
  // the target was left alone.
  EXPECT_THROW(makeDemoMachine(dir / "link", options), std::runtime_error);
  EXPECT_TRUE(fs::exists(m / "machine.json"));
}

TEST(DemoMachineVariants, XpAndWindows10) {
  TempDir dir;
  MakeOptions options;
  options.variant = Variant::WinXP;
  ASSERT_TRUE(makeDemoMachine(dir / "xp", options));
  {
    // The block ends with the machine unset, before the Windows 10 one is made, and lets s and v
    // be declared again below.
    Machine::setCurrent(Machine::open(dir / "xp"));
    MachineState s = Machine::current()->state();
    EXPECT_EQ(s.os.major, 5u);
    EXPECT_FALSE(s.os.is64Bit);
    EXPECT_EQ(s.userProfile, "C:\\Documents and Settings\\User");
    // 32-bit Windows has no Wow6432Node. Its absence is checked through the registry layer here
    // and in the hive file itself next, where hivexget has to fail.
    EXPECT_FALSE(registryValue(
        "HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "ToolbarHelper"));
    auto r =
        runProgram({"hivexget", (dir / "xp/drives/C/Windows/System32/config/SOFTWARE").string(),
                    "Wow6432Node"});
    EXPECT_NE(r.status, 0) << r.output;
    auto v = registryValue("HKLM\\SYSTEM\\ControlSet001\\Services\\Messenger", "Start");
    ASSERT_TRUE(v);
    EXPECT_EQ(valueText(*v), "dword:2");
    EXPECT_TRUE(fileExists("C:\\Documents and Settings\\User\\Local Settings\\Temp\\~DF3A7B.tmp"));
    EXPECT_TRUE(fileExists("C:\\Program Files\\Speedy Updater\\SpeedyUpdate.exe"));
    auto info2 = readWinFile("C:\\RECYCLER\\" + s.userSid + "\\INFO2");
    ASSERT_TRUE(info2);
    // INFO2 is one index for the whole bin: a 20-byte header and 800 bytes per deleted file, so
    // three files make 2,420 bytes.
    EXPECT_EQ(info2->size(), 20u + 3 * 800u);
    // Windows XP renames a deleted file to D, the letter of its drive and a number, and keeps the
    // extension.
    EXPECT_TRUE(fileExists("C:\\RECYCLER\\" + s.userSid + "\\Dc1.doc"));
    Machine::setCurrent(nullptr);
  }
  options.variant = Variant::Win10;
  ASSERT_TRUE(makeDemoMachine(dir / "w10", options));
  Machine::setCurrent(Machine::open(dir / "w10"));
  MachineState s = Machine::current()->state();
  EXPECT_EQ(s.os.major, 10u);
  EXPECT_EQ(s.os.build, 19045u);
  auto v = registryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         "CurrentMajorVersionNumber");
  ASSERT_TRUE(v);
  EXPECT_EQ(valueText(*v), "dword:10");
  EXPECT_FALSE(
      registryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion"));
  auto info = readWinFile("C:\\$Recycle.Bin\\" + s.userSid + "\\$IA1B2C3.doc");
  ASSERT_TRUE(info);
  // The Windows 10 record starts with version 2, where the Windows 7 one has 1.
  EXPECT_EQ(info->substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  Machine::setCurrent(nullptr);
}

// The values of a key as text (REG_EXPAND_SZ expanded with the machine's environment), and the
// names of those stored as REG_EXPAND_SZ.
std::map<std::string, std::string, INameLess> keyValues(
    HKEY root, std::string_view path, std::set<std::string>* expandable = nullptr) {
  // A key that cannot be opened gives an empty map, the same as a key without values, so callers
  // have to check for the entries they expect.
  std::map<std::string, std::string, INameLess> out;
  HKEY key = 0;
  if (regOpenKey(root, path, 0, keyaccess::Read, &key) != 0) return out;
  RegKeyHandle handle(key);
  std::vector<std::string> names;
  regEnumValues(key, names);
  for (const std::string& name : names) {
    RegValue v;
    if (regQueryValue(key, name, v) != 0) continue;
    std::string text = valueText(v);
    // Expansion uses the current machine's environment, so that machine must be set first. The
    // stored type is lost once the text is expanded; the optional set is how a caller can still
    // learn it.
    if (v.type == regtype::ExpandSz) {
      if (expandable) expandable->insert(name);
      text = expandEnvironmentStrings(text);
    }
    out[name] = text;
  }
  return out;
}

// Windows XP keeps every profile in Documents and Settings and has no Vista folders; its shell
// folders and profile list say so, and each folder they name is there.
TEST(DemoMachineVariants, XpHasTheProfileLayoutOfXp) {
  TempDir dir;
  MakeOptions options;
  options.variant = Variant::WinXP;
  ASSERT_TRUE(makeDemoMachine(dir / "xp", options));
  const fs::path c = dir / "xp/drives/C";
  // symlink_status does not follow links, so a link left under one of these names would be noticed
  // even if it led nowhere.
  for (const char* absent :
       {"Users", "ProgramData", "$Recycle.Bin", "Program Files (x86)", "Windows/SysWOW64"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(c / absent))) << absent;
  // Later Windows versions have a link of this name that leads to Users; here it must be the real
  // folder.
  EXPECT_FALSE(fs::is_symlink(c / "Documents and Settings"));
  for (const char* profile :
       {"User", "All Users", "Default User", "LocalService", "NetworkService"})
    EXPECT_TRUE(fs::is_directory(c / "Documents and Settings" / profile)) << profile;
  EXPECT_TRUE(fs::is_regular_file(c / "Documents and Settings/User/NTUSER.DAT"));
  EXPECT_TRUE(fs::is_regular_file(c / "Documents and Settings/User/Local Settings/Application "
                                      "Data/Microsoft/Windows/UsrClass.dat"));
  EXPECT_FALSE(fs::exists(c / "Documents and Settings/User/AppData"));

  // From here on the registry, folder and environment lookups all go to this machine.
  Machine::setCurrent(Machine::open(dir / "xp"));
  const std::string profile = Machine::current()->state().userProfile;
  const std::string allUsers = "C:\\Documents and Settings\\All Users";
  const std::string shell = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
  // Holds one hive's two versions of the folder list, so the same checks can run for the user and
  // for the machine.
  struct Folders {
    HKEY root;
    std::map<std::string, std::string, INameLess> values;
    std::set<std::string> expandable;
    // Despite the name, these texts are already expanded by keyValues; expandable records which of
    // them were stored in expandable form.
    std::map<std::string, std::string, INameLess> unexpanded;
  };
  std::vector<Folders> keys(2);
  keys[0].root = HKEY_CURRENT_USER;
  keys[1].root = HKEY_LOCAL_MACHINE;
  for (Folders& k : keys) {
    k.values = keyValues(k.root, shell + "Shell Folders");
    k.unexpanded = keyValues(k.root, shell + "User Shell Folders", &k.expandable);
    // A minimum count, since the loops below would pass on an empty key.
    EXPECT_GE(k.values.size(), 12u);
    for (const auto& [name, path] : k.values) {
      SCOPED_TRACE(name + "=" + path);
      // User folders must lie under the user's profile and the machine's under All Users. Fonts is
      // the one exception.
      EXPECT_TRUE(path.rfind(k.root == HKEY_CURRENT_USER ? profile : allUsers, 0) == 0 ||
                  iequals(name, "Fonts"));
      EXPECT_TRUE(directoryExists(path));
    }
    // Every user shell folder expands to the same folder as its shell folder.
    for (const auto& [name, path] : k.unexpanded) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(k.expandable.count(name));
      auto it = k.values.find(name);
      // Every name in User Shell Folders must also be in Shell Folders; the reverse is not
      // required. The iterator is dereferenced next, so a missing name stops the test.
      ASSERT_NE(it, k.values.end());
      EXPECT_TRUE(iequals(path, it->second)) << path;
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Personal", profile + "\\My Documents"},
      {"My Pictures", profile + "\\My Documents\\My Pictures"},
      {"Local AppData", profile + "\\Local Settings\\Application Data"},
      {"Cache", profile + "\\Local Settings\\Temporary Internet Files"},
      {"NetHood", profile + "\\NetHood"},
      {"Startup", profile + "\\Start Menu\\Programs\\Startup"}};
  // operator[] adds an empty text for a missing name, so a missing folder fails the comparison and
  // does not crash.
  for (const auto& [name, path] : expected) EXPECT_EQ(keys[0].values[name], path) << name;
  EXPECT_FALSE(keys[0].values.count("{374DE290-123F-4565-9164-39C4925E467B}"));
  EXPECT_EQ(keys[1].values["Common AppData"], allUsers + "\\Application Data");
  EXPECT_EQ(keys[1].values["CommonPictures"], allUsers + "\\Documents\\My Pictures");

  const std::string list = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  auto profiles = keyValues(HKEY_LOCAL_MACHINE, list);
  EXPECT_EQ(profiles["ProfilesDirectory"], "C:\\Documents and Settings");
  EXPECT_EQ(profiles["AllUsersProfile"], "All Users");
  EXPECT_EQ(profiles["DefaultUserProfile"], "Default User");
  for (const char* vista : {"ProgramData", "Public", "Default"})
    EXPECT_FALSE(profiles.count(vista)) << vista;
  const std::string sid = Machine::current()->state().userSid;
  std::set<std::string> expandable;
  // The user's own entry is a subkey named by the SID, and its path has to be stored in expandable
  // form.
  auto user = keyValues(HKEY_LOCAL_MACHINE, list + "\\" + sid, &expandable);
  EXPECT_EQ(user["ProfileImagePath"], profile);
  EXPECT_TRUE(expandable.count("ProfileImagePath"));
  EXPECT_EQ(keyValues(HKEY_LOCAL_MACHINE, list + "\\S-1-5-19")["ProfileImagePath"],
            "C:\\Documents and Settings\\LocalService");
  // Three variables are expanded in one call; the bar between them cannot occur in a Windows path,
  // so the parts stay distinct.
  EXPECT_EQ(expandEnvironmentStrings("%ALLUSERSPROFILE%|%APPDATA%|%TEMP%"),
            allUsers + "|" + profile + "\\Application Data|" + profile + "\\Local Settings\\Temp");
  Machine::setCurrent(nullptr);
}

// Each variant's machine.json: the working sets fit in the memory in use, the load is the share
// in use, and on Windows 7 emptying the user's working sets takes the load under half.
TEST(DemoMachineVariants, WorkingSetsFitTheMemoryInUse) {
  // Reads the generator's templates directly, so no machine has to be made for the three variants.
  const fs::path tpl = sourceDir() / "data" / "demo";
  for (const char* variant : {"win7", "xp", "win10"}) {
    SCOPED_TRACE(variant);
    nlohmann::json merged = nlohmann::json::parse(readFile(tpl / "machine.json"));
    if (fs::exists(tpl / "variants" / variant / "machine.json")) {
      // merge_patch lays the variant's members over the base. Objects are merged member by member,
      // but an array such as the process list is replaced as a whole. A variant without a file of
      // its own uses the base alone.
      merged.merge_patch(
          nlohmann::json::parse(readFile(tpl / "variants" / variant / "machine.json")));
    }
    const MachineState s = merged.get<MachineState>();
    uint64_t all = 0;
    // Starts from the status as stored. The loop then moves the working set of each of the user's
    // processes into available memory, while all adds up every process.
    MemoryStatus trimmed = s.memory;
    for (const ProcessEntry& p : s.processes) {
      all += p.workingSet;
      if (iequals(p.userName, s.userName)) trimmed = releaseIntoAvailable(trimmed, p.workingSet);
    }
    // Asserted first because the sizes are unsigned: the subtraction below would wrap to a huge
    // number and let the comparison pass.
    ASSERT_GT(s.memory.totalPhys, s.memory.availPhys);
    EXPECT_LE(all, s.memory.totalPhys - s.memory.availPhys);
    // Releasing 0 bytes changes no size but works out the load again, which shows whether the
    // stored load agrees with the stored sizes.
    EXPECT_EQ(releaseIntoAvailable(s.memory, 0).memoryLoad, s.memory.memoryLoad);
    EXPECT_GT(s.memory.memoryLoad, 50u) << "a fresh machine has a memory problem";
    // The load after trimming is checked for win7 and win10; for xp the checks above are all that
    // applies.
    if (std::string(variant) != "xp") {
      EXPECT_LT(trimmed.memoryLoad, 50u);
    }
  }
}

TEST(DemoMachineManifest, ParsesFieldsAndRejectsMalformedLines) {
  // The comment and the blank line yield no entry. A bar after a backslash does not end the field,
  // and the backslash stays in the text that field returns.
  auto entries = parseManifest(
      "# comment\n\nfile | C:\\a b\\c.txt | text=x \\| y | attr=HS\nlnk | C:\\l.lnk | "
      "target=C:\\t\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "C:\\a b\\c.txt");
  EXPECT_EQ(entries[0].field("text"), "x \\| y");
  EXPECT_EQ(entries[0].field("attr"), "HS");
  EXPECT_EQ(entries[1].field("target"), "C:\\t");
  for (const char* bad :
       {"file\n", "wobble | C:\\x\n", "file | C:\\x | novalue\n", "file |  | a=b\n"})
    EXPECT_THROW(parseManifest(bad), std::runtime_error) << bad;
  // On Windows XP {APPDATA} is the profile's Application Data folder, and {PF32} is plain Program
  // Files without "(x86)".
  EXPECT_EQ(fillManifestPlaceholders("{APPDATA}|{PF32}", Variant::WinXP,
                                     "C:\\Documents and Settings\\U", "S"),
            "C:\\Documents and Settings\\U\\Application Data|C:\\Program Files");
}

TEST(DemoMachineFat32, ChainsOfSmallAndDamagedImages) {
  const fs::path corpus = sourceDir() / "fuzz" / "corpus" / "demo_fat32";
  // The file's two clusters, 3 and 5, are not neighbours, so fragments would count two runs.
  EXPECT_EQ(fat32RootFileChainOfBytes(readFile(corpus / "fragmented.img"), "BACKUP  ZIP"),
            (std::vector<uint32_t>{3, 5}));
  // A cluster that points at itself ends when the chain is as long as the volume.
  EXPECT_LE(fat32RootFileChainOfBytes(readFile(corpus / "looping-chain.img"), "BACKUP  ZIP").size(),
            8u);
  EXPECT_TRUE(fat32RootFileChainOfBytes(readFile(corpus / "truncated.img"), "BACKUP  ZIP").empty());
  // 100 bytes are fewer than one 512-byte boot sector, so the reader has to give an empty chain
  // without reading past the end.
  EXPECT_TRUE(fat32RootFileChainOfBytes(std::string(100, '\0'), "BACKUP  ZIP").empty());
}

}  // namespace
}  // namespace nimbrel::demo
