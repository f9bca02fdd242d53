// nimbrel-make-machine --from on a Windows tree: the demo machine's drive C without its
// machine.json (the Windows 7 and XP variants) stands for a user's installation. The machine
// made over it derives its facts from the tree's hives, refuses trees that are no system drive,
// leaves every byte of a read-only tree as it was through a whole scan (the program's own files
// go to run/overlay), and lets a repair change a writable one as it changes the demo. Where the
// host can mount with FUSE, the same on an NTFS image mounted with ntfs-3g, whose DOS attributes
// the file layer reads through ntfs-3g's attribute.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "helpers/NBLDefinitions.h"
#include "platform/commands/schtasks_command.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/winpath.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fileinfo_peer.h"
#include "support/test_support.h"
#include "tools/demo/check_run.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;
using test::runProgram;

std::string MakeMachineProgram() {
  return (binaryDir() / "src/tools/demo/nimbrel-make-machine").string();
}
std::string CheckProgram() { return (binaryDir() / "src/tools/demo/nimbrel-check").string(); }

// Every entry of a tree (links not followed) with its kind and bytes.
std::map<std::string, std::string> TreeBytes(const fs::path& root) {
  // Keys are paths relative to the root, so snapshots of two different trees can be compared as
  // well as two of the same tree. Times and attributes are not part of a snapshot.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    // The link test comes first because is_directory() follows links: a link to a folder would
    // otherwise be recorded as "folder" and its target lost.
    if (it->is_symlink())
      out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel.string()] = "folder";
    else
      out[rel.string()] = readFile(it->path());
  }
  return out;
}

// Runs nimbrel-make-machine as a separate program: MakeDemo builds a demo, and MakeFrom builds a
// machine over a tree, usually that demo's drives/C. Demos, machines and other trees all lie under
// dir_, so a test can compare the installation before and after.
class InstalledMachine : public ::testing::Test {
 protected:
  // The current machine is state shared beyond one test. Clearing it here also covers a test that
  // an ASSERT ended early, and happens before dir_ is destroyed.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  // A demo machine whose drive C is the installation the tests examine.
  fs::path MakeDemo(const std::string& variant) {
    // The variant is part of the folder's name, so one test can hold a win7 and an xp demo side by
    // side.
    const fs::path demo = dir_.path() / ("demo-" + variant);
    auto made = runProgram({MakeMachineProgram(), "--variant", variant, demo.string()});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // After a failure the path is still returned, and the caller's own assertions stop the test.
    EXPECT_EQ(made.status, 0) << made.output;
    return demo;
  }
  // The options go between the tree and the machine's folder, which comes last: with
  // {"--writable"} the arguments are --from, tree, --writable, machine. The caller checks the
  // status, since some tests expect a refusal.
  test::RunResult MakeFrom(const fs::path& tree, const fs::path& machine,
                           std::vector<std::string> more = {}) {
    std::vector<std::string> args = {MakeMachineProgram(), "--from", tree.string()};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(machine.string());
    return runProgram(args, {}, true);
  }
  nimbrel::test::TempDir dir_;
};

// The demo's machine.json is the yardstick. It lies at the demo's root, outside the drives/C
// handed to --from, so equal values must have been derived from the tree itself.
TEST_F(InstalledMachine, DerivesTheInstallationsFactsFromItsHives) {
  for (const std::string variant : {"win7", "xp"}) {
    SCOPED_TRACE(variant);
    const fs::path demo = MakeDemo(variant);
    const json facts = json::parse(readFile(demo / "machine.json"));
    const fs::path machine = dir_.path() / ("machine-" + variant);
    auto made = MakeFrom(demo / "drives/C", machine);
    ASSERT_EQ(made.status, 0) << made.errors;
    ASSERT_TRUE(fs::is_symlink(machine / "drives/C"));  // a link, never a copy
    // Both sides are made canonical, so the machine's link is resolved and a link anywhere in the
    // temporary path cannot make equal folders look different.
    EXPECT_EQ(fs::canonical(machine / "drives/C"), fs::canonical(demo / "drives/C"));
    const json derived = json::parse(readFile(machine / "machine.json"));

    for (const char* key : {"platformId", "major", "minor", "build", "productType", "csdVersion",
                            "servicePackMajor", "is64Bit"})
      EXPECT_EQ(derived["os"][key], facts["os"][key]) << key;
    for (const char* key : {"userName", "userSid", "userProfile", "computerName", "systemRoot"})
      EXPECT_EQ(derived[key], facts[key]) << key;
    // Fatal, because the next lines index the first user; the sizes of adapters and drives are
    // asserted below for the same reason.
    ASSERT_EQ(derived["users"].size(), 1u) << derived["users"].dump();
    EXPECT_EQ(derived["users"][0]["sid"], facts["userSid"]);
    EXPECT_EQ(derived["users"][0]["profile"], facts["userProfile"]);
    EXPECT_TRUE(derived["users"][0]["hasNtuser"]);

    ASSERT_EQ(derived["adapters"].size(), facts["adapters"].size());
    for (size_t i = 0; i < facts["adapters"].size(); ++i) {
      // Adapters are compared by position, so the derived list must keep the order of the demo's
      // list as well as its contents.
      for (const char* key : {"name", "connectionName", "description", "index", "addresses",
                              "gateways", "dnsServers", "dhcp"})
        EXPECT_EQ(derived["adapters"][i][key], facts["adapters"][i][key]) << key;
      EXPECT_EQ(derived["adapters"][i]["speed"], 0) << "an offline link speed is not measured";
    }

    // Nothing runs on an installation that is only files; nothing of it is measured.
    EXPECT_TRUE(derived["readOnly"]);
    EXPECT_TRUE(derived["offline"]);
    EXPECT_TRUE(derived["processes"].empty());
    EXPECT_TRUE(derived["services"].empty());
    EXPECT_EQ(derived["memory"]["totalPhys"], 0);
    ASSERT_EQ(derived["drives"].size(), 1u);
    EXPECT_EQ(derived["drives"][0]["folder"], "drives/C");
  }
}

// The user is named here by SID, and the derived facts must then give the account's name. The
// second half shows that an unknown name is refused before a machine folder is left behind.
TEST_F(InstalledMachine, ChoosesTheUserNamedAndDrivesGiven) {
  const fs::path demo = MakeDemo("win7");
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  const fs::path machine = dir_.path() / "machine";
  auto made = MakeFrom(
      demo / "drives/C", machine,
      {"--user", "S-1-5-21-1004336348-1177238915-682003330-1000", "--drive", "d=" + data.string()});
  ASSERT_EQ(made.status, 0) << made.errors;
  const json derived = json::parse(readFile(machine / "machine.json"));
  EXPECT_EQ(derived["userName"], "User");
  // The letter was given in lower case, "d=", and is recorded as "D". The system drive stays first
  // and the added one follows it.
  ASSERT_EQ(derived["drives"].size(), 2u);
  EXPECT_EQ(derived["drives"][1]["letter"], "D");
  EXPECT_EQ(fs::canonical(machine / "drives/D"), fs::canonical(data));

  auto unknown = MakeFrom(demo / "drives/C", dir_.path() / "other", {"--user", "Nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.errors.find("has no user profile \"Nobody\""), std::string::npos)
      << unknown.errors;
  EXPECT_FALSE(fs::exists(dir_.path() / "other"));
}

TEST_F(InstalledMachine, RefusesATreeThatIsNoWindowsSystemDrive) {
  const fs::path demo = MakeDemo("win7");
  const fs::path good = demo / "drives/C";
  // One refused tree. The tree is a function, so each is built only when its case runs, and the
  // error is a part of the message, not the whole of it.
  struct Case {
    std::string what;
    std::function<fs::path()> tree;  // builds the tree
    std::vector<std::string> options;
    std::string error;
  };
  // Copies only the folder of the registry hives, so a case can damage its own copy and leave the
  // demo whole for the cases after it.
  auto copyOf = [&](const std::string& name) {
    const fs::path copy = dir_.path() / name;
    // The parent folders are made first, because a recursive fs::copy creates the target folder
    // itself but not the folders above it.
    fs::create_directories(copy / "Windows/System32");
    fs::copy(good / "Windows/System32/config", copy / "Windows/System32/config",
             fs::copy_options::recursive);
    return copy;
  };
  const std::vector<Case> cases = {
      {"no Windows folder",
       [&] {
         fs::create_directories(dir_.path() / "empty/Users");
         return dir_.path() / "empty";
       },
       {},
       "holds no Windows folder: not the root of a Windows system drive"},
      {"the Windows folder itself",
       [&] { return good / "Windows"; },
       {},
       "holds no Windows folder"},
      {"no SOFTWARE hive",
       [&] {
         fs::path tree = copyOf("nosoftware");
         fs::remove(tree / "Windows/System32/config/SOFTWARE");
         return tree;
       },
       {},
       "the registry hive SOFTWARE is missing"},
      {"a SYSTEM hive that is no hive",
       [&] {
         fs::path tree = copyOf("badsystem");
         nimbrel::test::writeFile(tree / "Windows/System32/config/SYSTEM", "not a hive\n");
         return tree;
       },
       {},
       "the registry hive SYSTEM cannot be read"},
      {"a hibernated Windows made writable",
       [&] {
         fs::path tree = copyOf("hibernated");
         // The hives in this copy are left whole, so the refusal has to come from this 64-byte
         // file, 4 bytes of signature and 60 zeros, together with --writable.
         nimbrel::test::writeFile(tree / "hiberfil.sys", std::string("HIBR") + std::string(60, 0));
         return tree;
       },
       {"--writable"},
       "holds a hibernated Windows: --writable is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is built before the snapshot, so the case's own damage is part of the "before"
    // state and only what the program does afterwards can differ.
    const fs::path tree = c.tree();
    const auto before = TreeBytes(tree);
    // The case's index, taken from its address in the vector, gives each case a fresh machine
    // folder: the third gets machine-2. This needs the loop variable to be a reference, not a
    // copy.
    const fs::path machine = dir_.path() / ("machine-" + std::to_string(&c - cases.data()));
    auto made = MakeFrom(tree, machine, c.options);
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.errors.find(c.error), std::string::npos) << made.errors;
    EXPECT_FALSE(fs::exists(machine)) << "a refused machine leaves nothing behind";
    EXPECT_EQ(TreeBytes(tree), before);
  }
  // A folder that is already something else is not taken over.
  const fs::path used = dir_.path() / "used";
  nimbrel::test::writeFile(used / "keep.txt", "mine\n");
  // The tree is the good one, so only the folder in use can be the reason for the refusal.
  auto taken = MakeFrom(good, used);
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.errors.find("already exists and is not an empty folder"), std::string::npos);
  EXPECT_EQ(readFile(used / "keep.txt"), "mine\n");
}

// Tries each way of changing the installation through the platform layer: files, hives and
// scheduled tasks. It then shows that the program's own folder and registry keys are accepted,
// because they are kept in the machine's overlay, and ends by comparing the tree with its first
// snapshot.
TEST_F(InstalledMachine, AReadOnlyMachineRefusesEveryChangeOfTheInstallation) {
  const fs::path demo = MakeDemo("win7");
  const fs::path tree = demo / "drives/C";
  const fs::path machine = dir_.path() / "machine";
  ASSERT_EQ(MakeFrom(tree, machine).status, 0);
  const auto before = TreeBytes(tree);
  // From here on, platform calls given a path on C: work on this machine, so it has to be current
  // before the first of them.
  platform::Machine::setCurrent(platform::Machine::open(machine));

  using platform::toWin32Error;
  constexpr uint32_t kWriteProtect = platform::win32::ERROR_WRITE_PROTECT;
  const std::string desktop = "C:\\Users\\User\\Desktop";
  // Each change is held as a function and runs only in the loop below. The map runs them in the
  // order of their labels, "attributes" first, so no entry may depend on another having run.
  const std::map<std::string, std::function<std::error_code()>> changes = {
      {"write", [&] { return platform::writeWholeFile(desktop + "\\new.txt", "x"); }},
      {"delete", [&] { return platform::deleteFile("C:\\Windows\\System32\\config\\SOFTWARE"); }},
      {"remove folder", [&] { return platform::removeDirectory("C:\\Users\\Public\\Music"); }},
      {"make folder", [&] { return platform::createDirectory(desktop + "\\New"); }},
      {"make folders", [&] { return platform::createDirectories(desktop + "\\A\\B"); }},
      {"attributes",
       [&] { return platform::setFileAttributes(desktop, platform::fileattr::Hidden); }},
      {"times", [&] { return platform::setFileTimes(desktop, 1, 1, 1); }},
      {"move", [&] { return platform::moveFile("C:\\Users\\Public", "C:\\Users\\Gone"); }},
      {"copy",
       [&] {
         return platform::copyFile("C:\\Windows\\System32\\config\\SYSTEM", desktop + "\\S", false);
       }},
  };
  // The exact code matters: a change that failed for another reason, such as a missing file, would
  // not pass as refused.
  for (const auto& [what, change] : changes)
    EXPECT_EQ(toWin32Error(change()), kWriteProtect) << what;
  // An existing folder is there already: asking for it changes nothing.
  EXPECT_FALSE(platform::createDirectories(desktop));

  // A hive takes no change, so none is reported as made.
  platform::HiveRegistryStore software(tree / "Windows/System32/config/SOFTWARE");
  // The store is opened on the hive file by its host path, and it answers with registry status
  // codes instead of a std::error_code.
  EXPECT_EQ(software.setValue("Microsoft\\Windows\\CurrentVersion\\Run", "New",
                              platform::regTextValue("x.exe")),
            platform::regerr::WriteProtect);
  EXPECT_EQ(software.deleteKey("Microsoft\\Windows\\CurrentVersion\\Run"),
            platform::regerr::WriteProtect);
  // Both changes were refused, so nothing is waiting to be written and the flush still succeeds.
  EXPECT_EQ(software.flush(), platform::regerr::Success);

  // A scheduled task is a file of the installation too.
  platform::commands::registerSchtasksCommand();
  // The command must be registered in this process before it is run. Only a nonzero exit code is
  // asked for, not a particular one.
  EXPECT_NE(platform::runCommand("schtasks /create /f /tn Nightly /tr x.exe /sc daily").exitCode,
            0u);

  // The program's own folders live in the overlay: they take files.
  EXPECT_FALSE(platform::createDirectories("C:\\ProgramData\\talvo\\logs"));
  EXPECT_FALSE(platform::writeWholeFile("C:\\ProgramData\\talvo\\logs\\Common.log", "line\n"));
  // Reads the host's file directly, to show where the write went: the drive letter becomes a
  // folder below run/overlay and the rest of the path is kept.
  EXPECT_EQ(readFile(machine / "run/overlay/C/ProgramData/talvo/logs/Common.log"), "line\n");
  std::error_code ec;
  EXPECT_EQ(platform::readWholeFile("C:\\ProgramData\\talvo\\logs\\Common.log", ec).value_or(""),
            "line\n");
  // The mapping works backwards too: a file in the overlay is named by its place on drive C,
  // without a trace of run/overlay.
  EXPECT_EQ(platform::toWindowsPath(machine / "run/overlay/C/ProgramData/talvo/logs/Common.log"),
            "C:\\ProgramData\\talvo\\logs\\Common.log");

  // So do its own registry keys, in hives of the overlay; every other key stays refused.
  using platform::HKEY;
  namespace regerr = platform::regerr;
  // Writes the text as the value "Setting" and returns the first status that is not Success, so a
  // refusal shows whether it comes from creating the key or from setting the value. An opened key
  // is closed even when the value is refused.
  auto setText = [](HKEY root, const std::string& key, const std::string& text) {
    HKEY k = 0;
    long st = platform::regCreateKey(root, key, 0, platform::keyaccess::AllAccess, &k);
    if (st != regerr::Success) return st;
    const platform::RegValue v = platform::regTextValue(text);
    st = platform::regSetValue(k, "Setting", v.type, v.data.data(),
                               static_cast<uint32_t>(v.data.size()));
    platform::regCloseKey(k);
    return st;
  };
  // Returns the value's raw bytes as stored, which is why the caller compares them with
  // regTextValue(...).data and not with the plain text. A missing key and a missing value give
  // different marks, so a failure tells which it was.
  auto text = [](HKEY root, const std::string& key) {
    HKEY k = 0;
    platform::RegValue v;
    if (platform::regOpenKey(root, key, 0, platform::keyaccess::Read, &k) != regerr::Success)
      return std::string("(no key)");
    const long st = platform::regQueryValue(k, "Setting", v);
    platform::regCloseKey(k);
    return st == regerr::Success ? v.data : std::string("(no value)");
  };
  struct KeyCase {
    HKEY root;
    const char* key;
    long status;
  };
  // Key names match without regard to case, so SOFTWARE\TALVO is accepted like Software\talvo.
  // They match by whole names and not by prefix: Software\talvone begins with the same letters and
  // must still be refused.
  const KeyCase keys[] = {
      {platform::HKEY_CURRENT_USER, "Software\\talvo\\Corvane\\Ramwright", regerr::Success},
      {platform::HKEY_CURRENT_USER, "SOFTWARE\\TALVO", regerr::Success},
      // The program's 32-bit view of HKLM\SOFTWARE is Wow6432Node on 64-bit Windows.
      {platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo\\Corvane", regerr::Success},
      {platform::HKEY_CURRENT_USER, "Software\\talvone", regerr::WriteProtect},
      {platform::HKEY_CURRENT_USER, "Software\\Microsoft\\Notepad", regerr::WriteProtect},
      {platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows", regerr::WriteProtect},
  };
  // Each key stores its own path as its text, so a value read back later from the wrong key would
  // be noticed.
  for (const KeyCase& c : keys) EXPECT_EQ(setText(c.root, c.key, c.key), c.status) << c.key;
  // The flush has to come before the checks below, which look for the hive files on disk and then
  // open the machine anew.
  EXPECT_EQ(platform::flushRegistry(), regerr::Success);
  const std::string userSid = platform::Machine::current()->state().userSid;
  // The user's hive carries the SID in its file name, while the SOFTWARE hive keeps its plain
  // name.
  EXPECT_TRUE(fs::is_regular_file(machine / "run/overlay/registry" / ("NTUSER.DAT-" + userSid)));
  EXPECT_TRUE(fs::is_regular_file(machine / "run/overlay/registry/SOFTWARE"));
  // A program started afterwards reads them from there.
  platform::Machine::setCurrent(platform::Machine::open(machine));
  for (const KeyCase& c : keys) {
    if (c.status != regerr::Success) continue;
    EXPECT_EQ(text(c.root, c.key), platform::regTextValue(c.key).data) << c.key;
  }

  // The machine is let go before the last snapshot, so a write made at that moment would show in
  // the comparison as well.
  platform::Machine::setCurrent(nullptr);
  EXPECT_EQ(TreeBytes(tree), before);
}

// An NTFS volume mounted with ntfs-3g, unmounted again whatever the test's end.
class NtfsMount {
 public:
  // Only makes the mount point. Nothing is mounted until mount() is called.
  NtfsMount(fs::path image, fs::path folder)
      : image_(std::move(image)), folder_(std::move(folder)) {
    fs::create_directories(folder_);
  }
  // An object of this class must end before the temporary folder does, so that nothing is still
  // mounted when that folder goes. As a local of a test it does, since the fixture's dir_ outlives
  // the test's body.
  ~NtfsMount() { unmount(); }
  // A copy would unmount the same folder a second time, so there is none.
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  // Can be called again to change the mode, since it unmounts first; the NTFS test goes from
  // writable to read-only and back. Returns false when ntfs-3g fails, and then nothing counts as
  // mounted. The paths stand in single quotes for the shell, so they must not contain one.
  bool mount(bool readOnly) {
    unmount();
    // ntfs-3g stays as the mount's daemon: it must not inherit a pipe someone reads to its end.
    std::string command = "exec ntfs-3g " + std::string(readOnly ? "-o ro " : "") + "'" +
                          image_.string() + "' '" + folder_.string() +
                          "' </dev/null >/dev/null 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
    return mounted_;
  }
  // Does nothing unless a mount succeeded, so mount() and the destructor can call it at any time.
  void unmount() {
    if (mounted_)
      (void)std::system(("fusermount -u '" + folder_.string() + "' >/dev/null 2>&1").c_str());
    mounted_ = false;
  }

 private:
  fs::path image_, folder_;
  bool mounted_ = false;
};

// Why this host cannot mount an NTFS image with ntfs-3g; empty when it can.
std::string WhyNoNtfs3g() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened (no FUSE here)";
  // These three format the image, mount it and unmount it. "command -v" is built into the shell,
  // so it is asked through sh.
  for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
    if (runProgram({"sh", "-c", std::string("command -v ") + tool}).status != 0)
      return std::string(tool) + " is not installed";
  return {};
}

// The attribute holds four bytes, highest first: 00 00 00 26 gives 0x26. An attribute that is
// missing or of another size gives 0, the same as a file with no attributes set, so a caller
// should expect at least one bit.
uint32_t NtfsAttributeWord(const fs::path& file) {
  unsigned char word[4] = {};
  if (::getxattr(file.c_str(), "system.ntfs_attrib_be", word, 4) != 4) return 0;
  // Each byte is widened to 32 bits before its shift, so a high first byte is not shifted into the
  // sign of an int.
  return (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) | (uint32_t{word[2]} << 8) | word[3];
}

// Works on one image in three stages: mounted writable to install the demo and hide a file,
// read-only to examine it and run two checks, then writable again to change an attribute. It is
// skipped where the tools or the mount are not available.
TEST_F(InstalledMachine, ExaminesAnNtfsVolumeMountedWithNtfs3g) {
  if (std::string why = WhyNoNtfs3g(); !why.empty()) GTEST_SKIP() << why;
  const fs::path demo = MakeDemo("win7");
  const fs::path image = dir_.path() / "c.img";
  nimbrel::test::writeFile(image, "");
  // Grows the empty file to 48 MiB, 50331648 bytes, which is the size of the volume that mkntfs
  // then formats.
  fs::resize_file(image, 48u << 20);
  // The -F is needed because the target is an ordinary file and not a block device.
  ASSERT_EQ(runProgram({"mkntfs", "-F", "-q", "-f", "-L", "WINDOWS", image.string()}).status, 0);
  const fs::path mounted = dir_.path() / "mnt";
  NtfsMount volume(image, mounted);

  // The installation: the demo's drive C, with a file Windows keeps hidden.
  if (!volume.mount(false)) GTEST_SKIP() << "ntfs-3g cannot mount here";
  // cp, not std::filesystem::copy: FUSE answers the kernel's in-place copy with EIO.
  ASSERT_EQ(
      std::system(
          ("cp -a '" + (demo / "drives/C").string() + "/.' '" + mounted.string() + "/'").c_str()),
      0);
  const fs::path hidden = mounted / "Users/User/Desktop/desktop.ini";
  nimbrel::test::writeFile(hidden, "[.ShellClassInfo]\r\n");
  // 0x26 is 0x20 + 0x04 + 0x02. It stands in the last byte because the attribute is written
  // highest byte first.
  const unsigned char word[4] = {0, 0, 0, 0x26};  // archive, system, hidden
  ASSERT_EQ(::setxattr(hidden.c_str(), "system.ntfs_attrib_be", word, 4, 0), 0);
  // The attribute had to be set while the volume was writable. From here the volume itself is
  // read-only, below the machine that is made over it.
  ASSERT_TRUE(volume.mount(true));
  const auto before = TreeBytes(mounted);

  const fs::path machine = dir_.path() / "machine";
  auto made = MakeFrom(mounted, machine, {"--image", image.string()});
  ASSERT_EQ(made.status, 0) << made.errors;
  const json derived = json::parse(readFile(machine / "machine.json"));
  EXPECT_EQ(derived["drives"][0]["fileSystem"], "NTFS");
  EXPECT_EQ(derived["drives"][0]["image"], image.string());
  EXPECT_NE(derived["drives"][0]["serial"], 0);
  EXPECT_EQ(derived["computerName"], "DEMO-PC");
  // A volume ntfs-3g mounted read-only is not made writable.
  auto writable = MakeFrom(mounted, dir_.path() / "writable", {"--writable"});
  EXPECT_EQ(writable.status, 1);
  EXPECT_NE(writable.errors.find("is mounted read-only"), std::string::npos) << writable.errors;

  platform::Machine::setCurrent(platform::Machine::open(machine));
  auto info = platform::fileInfo("C:\\Users\\User\\Desktop\\desktop.ini");
  ASSERT_TRUE(info);
  // Only the three planted bits are compared, so other bits the volume may report do not matter.
  EXPECT_EQ(info->attributes & 0x26u, 0x26u);
  std::vector<platform::FindData> listed;
  ASSERT_FALSE(platform::findFiles("C:\\Users\\User\\Desktop\\*.ini", listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attributes & 0x26u, 0x26u) << "a listing reads them too";
  platform::Machine::setCurrent(nullptr);

  for (const char* check : {"7", "10"}) {
    // The check runs as a program of its own and opens the machine from its folder, so it does not
    // use the current machine of this process.
    auto run = runProgram({CheckProgram(), check, machine.string()}, {}, true);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.errors.find("): found "), std::string::npos) << run.errors;
  }
  EXPECT_EQ(TreeBytes(mounted), before);

  // Mounted writable, the attributes are written back through ntfs-3g's attribute (no stream of
  // the program's own).
  ASSERT_TRUE(volume.mount(false));
  const fs::path rw = dir_.path() / "machine-rw";
  ASSERT_EQ(MakeFrom(mounted, rw, {"--writable"}).status, 0);
  platform::Machine::setCurrent(platform::Machine::open(rw));
  // The new attributes replace the old set, they are not added to it: the file had 0x26 and is
  // asked to be hidden only.
  EXPECT_FALSE(platform::setFileAttributes("C:\\Users\\User\\Desktop\\desktop.ini",
                                           platform::fileattr::Hidden));
  platform::Machine::setCurrent(nullptr);
  // The mask 0x27 covers the bits 0x01, 0x02, 0x04 and 0x20. Of the earlier 0x26 only 0x02 may be
  // left, so 0x04 and 0x20 must have been cleared on the volume.
  EXPECT_EQ(NtfsAttributeWord(hidden) & 0x27u, 0x02u);
  // Asking with no buffer returns the attribute's length, or a negative number when it cannot be
  // had, so this expects that the file has no such attribute.
  EXPECT_LT(::getxattr(hidden.c_str(), "user.nimbrel.winattr", nullptr, 0), 0);
}

// Adds whole scans to the fixture. SetUp names a local file-information peer in a configuration
// file, the environment passes that file's path to each nimbrel-check that Scan starts, and Scan
// collects what each one reports.
class InstalledMachineScan : public InstalledMachine {
 protected:
  // The startup check asks the demo's stand-in of the file-information service.
  void SetUp() override {
    const std::string config = (dir_.path() / "config.json").string();
    nimbrel::test::writeFile(config, json{{"fileInfoServiceHost", fileInfo_.host()}}.dump());
    setenv("NIMBREL_CONFIG", config.c_str(), 1);
  }
  // The variable would otherwise reach later tests in this process and name a file that is gone.
  // The base class is called by hand, because this override replaces its TearDown.
  void TearDown() override {
    unsetenv("NIMBREL_CONFIG");
    InstalledMachine::TearDown();
  }
  // Each check's analysis as a scan runs it: its outcome line, and the result object.
  std::map<std::string, std::string> Scan(const fs::path& machine, bool repair = false) {
    std::map<std::string, std::string> outcomes;
    // Numbers start at 1 and also index the titles, so entry 0 of the titles is not used. The exit
    // status is left to the caller's view of the outcome, since a refused repair is a result like
    // any other here.
    for (int number = 1; number < kNBLToolTypeCount; ++number) {
      std::vector<std::string> args = {CheckProgram()};
      if (repair) args.push_back("--repair");
      args.push_back(std::to_string(number));
      args.push_back(machine.string());
      auto run = runProgram(args, {}, true);
      const std::string title(kNBLToolTitlesEnglish[static_cast<size_t>(number)]);
      // The outcome line: "<title> (<what ran>): <outcome>".
      const size_t at = run.errors.find(title + " (");
      EXPECT_NE(at, std::string::npos) << run.errors;
      // Without its line a check gets no entry, and the failure is already recorded. A later
      // outcomes.at() for that title would throw.
      if (at == std::string::npos) continue;
      // When the line is the last and has no line end, find() returns npos, the count is then
      // larger than the rest and substr() stops at the end of the text.
      const std::string line = run.errors.substr(at, run.errors.find('\n', at) - at);
      // The 3 skips the characters "): ", so "Title (x): skipped" gives "skipped".
      outcomes[title] = line.substr(line.find("): ") + 3);
      // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
      // next line with the program's output shown instead of throwing.
      json result = json::parse(run.output, nullptr, false);
      EXPECT_TRUE(result.is_object()) << title << ": " << run.output << run.errors;
    }
    return outcomes;
  }
  // Built with the fixture, so its address is known when SetUp writes the configuration, and it
  // lives until the test's last program has ended.
  nimbrel::test::FileInfoPeer fileInfo_{
      nimbrel::test::LoadFileInfoRatings(nimbrel::test::sourceDir() /
                                         "data/demo/fileinfo-ratings.json"),
      ProgramPassPhrase()};
};

// Scans twice over one machine, first analysing and then repairing, and compares the tree with the
// same snapshot after each. The outcome lines and the log in the overlay show that the checks ran
// and what they were refused.
TEST_F(InstalledMachineScan, AWholeScanLeavesAReadOnlyInstallationAsItWas) {
  const fs::path demo = MakeDemo("win7");
  const fs::path tree = demo / "drives/C";
  const fs::path machine = dir_.path() / "machine";
  ASSERT_EQ(MakeFrom(tree, machine).status, 0);
  const auto before = TreeBytes(tree);
  const auto outcomes = Scan(machine);
  EXPECT_EQ(TreeBytes(tree), before) << "no byte of the installation changes";
  for (const auto& [check, outcome] : outcomes) {
    SCOPED_TRACE(check);
    // rfind(text, 0) looks only at position 0, so comparing it with 0 asks whether the outcome
    // starts with that text.
    EXPECT_TRUE(outcome.rfind("found ", 0) == 0 || outcome == "skipped" ||
                outcome.rfind("skipped: ", 0) == 0 || outcome.rfind("failed: ", 0) == 0)
        << outcome;
  }
  // Nothing measures the memory of an installation that is not running.
  const std::string memory(
      kNBLToolTitlesEnglish[static_cast<size_t>(Ord(TtalvoNBLToolType::nblttMemoryLevels))]);
  EXPECT_EQ(outcomes.at(memory).rfind("skipped: not measured: ", 0), 0u) << outcomes.at(memory);
  // The program's log lies in the overlay, with each check's end line.
  const std::string log = readFile(machine / "run/overlay/C/ProgramData/talvo/logs/Common.log");
  for (const auto& [check, outcome] : outcomes)
    EXPECT_NE(log.find("] " + check + ": ended: "), std::string::npos) << check;

  // Its repairs fail where they would change the installation, and change nothing.
  const auto repairs = Scan(machine, true);
  EXPECT_EQ(TreeBytes(tree), before);
  using T = TtalvoNBLToolType;
  // This text itself starts with the shorter one below, so an entry marked "refused" asks for more
  // than one marked "failed": it must also name the read-only machine as the cause.
  const std::string refused = "failed: the repair failed: the machine is read-only: ";
  const std::string failed = "failed: the repair failed: ";  // its own tool says what failed
  // Checks that are not listed here have no expected repair outcome; the tree comparison above
  // covers them all the same.
  const std::pair<T, std::string> expected[] = {
      {T::nblttInternetSpeed, failed},    {T::nblttMemoryLevels, "skipped: not measured: "},
      {T::nblttStartupSpeed, failed},     {T::nblttRegistryErrors, refused},
      {T::nblttSecurityHoles, refused},   {T::nblttSystemClutter, refused},
      {T::nblttInternetClutter, refused}, {T::nblttShortcutsCheck, refused},
  };
  for (const auto& [check, start] : expected) {
    const std::string title(kNBLToolTitlesEnglish[static_cast<size_t>(Ord(check))]);
    EXPECT_EQ(repairs.at(title).rfind(start, 0), 0u) << title << ": " << repairs.at(title);
  }
  // The log is read again, because the copy above was taken before the repairs added their lines.
  EXPECT_NE(readFile(machine / "run/overlay/C/ProgramData/talvo/logs/Common.log")
                .find("The machine is read-only; a change was refused: "),
            std::string::npos);
}

// The repair changes the tree it works on, so it needs a second demo to compare with. The twin is
// made without --variant, and the comparison relies on its drive C holding the same files as the
// win7 demo's.
TEST_F(InstalledMachineScan, AWritableMachinesRepairChangesTheTreeAsOnTheDemo) {
  const fs::path demo = MakeDemo("win7");
  const fs::path twin = dir_.path() / "twin";
  ASSERT_EQ(runProgram({MakeMachineProgram(), twin.string()}).status, 0);
  const fs::path machine = dir_.path() / "machine";
  ASSERT_EQ(MakeFrom(demo / "drives/C", machine, {"--writable"}).status, 0);
  EXPECT_FALSE(json::parse(readFile(machine / "machine.json"))["readOnly"]);

  // The broken-shortcuts check's repair, on the installation and on a demo of its own: the same
  // files go.
  const fs::path tree = demo / "drives/C";
  // Both snapshots are taken before either repair runs, each from its own tree, so each tree is
  // measured against itself.
  const auto before = TreeBytes(tree);
  const auto twinBefore = TreeBytes(twin / "drives/C");
  for (const fs::path& m : {machine, twin}) {
    auto repair = runProgram({CheckProgram(), "--repair", "10", m.string()}, {}, true);
    EXPECT_EQ(repair.status, 0) << repair.errors;
  }
  // The paths that were there and no longer are: from {a, b, c} to {a, c, d} gives {b}. New files
  // and changed bytes do not count, so log files written during a repair do not disturb the
  // comparison.
  auto gone = [](const std::map<std::string, std::string>& was,
                 const std::map<std::string, std::string>& is) {
    std::set<std::string> out;
    for (const auto& [path, bytes] : was)
      if (!is.count(path)) out.insert(path);
    return out;
  };
  const auto removed = gone(before, TreeBytes(tree));
  EXPECT_FALSE(removed.empty()) << "the repair changed the installation";
  // The paths are relative to each drive C, so the two sets can be equal although the trees lie in
  // different folders.
  EXPECT_EQ(removed, gone(twinBefore, TreeBytes(twin / "drives/C")));
  // Fails only when both exist at once: the program's log inside the installation and an overlay
  // folder in the machine.
  EXPECT_FALSE(fs::exists(tree / "ProgramData/talvo/logs/Common.log") &&
               fs::exists(machine / "run/overlay"))
      << "a writable machine keeps the program's files in the installation, as the demo does";
}

}  // namespace
}  // namespace nimbrel::demo
