// The machine's registry: template hives, root keys mapped onto them, the 32-bit view, key
// security, handles, commits and a damaged hive.
#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/memory_store.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "walked_key.h"

namespace nimbrel::platform {
namespace {

// Decodes the value's bytes as UTF-16LE and takes off one trailing NUL, so a stored string
// compares equal to a plain literal. The type is not looked at: a dword 1 is the units 0x0001 and
// 0x0000, which come out as "\x01".
std::string text(const RegValue& v) {
  std::string s = utf16leToUtf8(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size());
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The text value of root\path, the key opened from the root (near the handle near when given).
std::optional<std::string> readText(HKEY root, std::string_view path, std::string_view name,
                                    uint32_t view = 0, HKEY near = 0) {
  RegKeyHandle key;
  // A near of 0 means no handle is given. With one, root and path are still passed whole, so near
  // tells where to start and not what the path is relative to. A failed open gives nullopt
  // whatever its status was.
  if ((near ? regOpenKeyNear(near, root, path, 0, keyaccess::Read | view, key.put())
            : regOpenKey(root, path, 0, keyaccess::Read | view, key.put())) != regerr::Success)
    return std::nullopt;
  RegValue v;
  // A missing value gives the same nullopt as a missing key, so a test that must tell the two
  // apart has to look at the status codes itself.
  if (regQueryValue(key.get(), name, v) != regerr::Success) return std::nullopt;
  return text(v);
}

// Makes the key when it is missing and sets a Sz value in it. The first status that is not Success
// is returned, so tests can also expect a refusal, as the one on key security does with
// AccessDenied.
long writeText(HKEY root, std::string_view path, std::string_view name, std::string_view value,
               uint32_t view = 0) {
  RegKeyHandle key;
  long st = regCreateKey(root, path, 0, keyaccess::AllAccess | view, key.put());
  if (st != regerr::Success) return st;
  // The two zero bytes are the UTF-16 terminator, counted in the size as registry strings usually
  // are: "1" is stored as 4 bytes, a size the MoreData check further down relies on. text() takes
  // the terminator off again.
  std::string data = utf8ToUtf16le(value) + std::string(2, '\0');
  return regSetValue(key.get(), name, regtype::Sz, data.data(), static_cast<uint32_t>(data.size()));
}

// gtest builds a new fixture for each test, so keys written and machine state changed in one test
// are not carried into the next through machine_.
class MachineRegistryTest : public ::testing::Test {
 protected:
  test::CurrentMachine machine_;
};

TEST_F(MachineRegistryTest, TemplateHivesCarryTheWindows7Keys) {
  auto reg = MachineRegistry::current();
  for (HiveId h : {HiveId::Software, HiveId::System, HiveId::User, HiveId::UserClasses}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(reg->hivePath(h))) << reg->hivePath(h);
    EXPECT_EQ(reg->hiveError(h), "");
  }
  const char* nt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // ProductName is asked for in the 64-bit view, CSDVersion below without a view flag. On a 64-bit
  // machine the second path goes through Wow6432Node, so the two reads check two different keys.
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, nt, "ProductName", keyaccess::Wow64_64Key),
            "Windows 7 Professional");
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, nt, "CSDVersion"), "Service Pack 1");  // 32-bit copy
  EXPECT_EQ(
      readText(HKEY_CURRENT_USER,
               "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", "Desktop"),
      "C:\\Users\\User\\Desktop");
  RegKeyHandle key;
  ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER,
                       "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                       0, keyaccess::Read, key.put()),
            regerr::Success);
  // Read without readText because the type matters here: the value must stay ExpandSz and its
  // %USERPROFILE% must come back unexpanded.
  RegValue v;
  ASSERT_EQ(regQueryValue(key.get(), "Personal", v), regerr::Success);
  EXPECT_EQ(v.type, regtype::ExpandSz);
  EXPECT_EQ(text(v), "%USERPROFILE%\\Documents");
  std::vector<std::string> roots;
  ASSERT_EQ(regEnumKeys(HKEY_LOCAL_MACHINE, roots), regerr::Success);
  // The vectors are compared whole, so the order and the absence of further names count too: a
  // root added to the template machine has to be added here.
  EXPECT_EQ(roots, (std::vector<std::string>{"HARDWARE", "SOFTWARE", "SYSTEM"}));
}

TEST_F(MachineRegistryTest, CurrentControlSetFollowsSelect) {
  // Checked before Select changes, so that the FileNotFound at the end of the test is known to
  // come from the switch and not from a key that was never there.
  EXPECT_EQ(MachineRegistry::current()->keyExists(HKEY_CURRENT_CONFIG, "System", false),
            regerr::Success);
  EXPECT_EQ(
      readText(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
               "ComputerName"),
      "DESKTOP");
  // Written under the set's own name while Current still points at another set, so this alone does
  // not change what CurrentControlSet shows.
  ASSERT_EQ(
      writeText(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet002\\Control\\ComputerName\\ComputerName",
                "ComputerName", "SECOND"),
      regerr::Success);
  RegKeyHandle select;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", 0, keyaccess::AllAccess, select.put()),
            regerr::Success);
  uint32_t two = 2;
  // Current is a four-byte number, and 2 selects ControlSet002. From here the path read above must
  // lead to the other set, with no commit or reopening in between.
  ASSERT_EQ(regSetValue(select.get(), "Current", regtype::Dword, &two, 4), regerr::Success);
  EXPECT_EQ(
      readText(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
               "ComputerName"),
      "SECOND");
  std::vector<std::string> names;
  RegKeyHandle system;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SYSTEM", 0, keyaccess::Read, system.put()),
            regerr::Success);
  ASSERT_EQ(regEnumKeys(system.get(), names), regerr::Success);
  // CurrentControlSet has to be listed among SYSTEM's children although its content is that of a
  // numbered set.
  EXPECT_NE(std::find(names.begin(), names.end(), "CurrentControlSet"), names.end());
  EXPECT_EQ(readText(HKEY_CURRENT_CONFIG, "Software", "x"), std::nullopt);
  // HKEY_CURRENT_CONFIG follows too: ControlSet002 has no hardware profile.
  EXPECT_EQ(MachineRegistry::current()->keyExists(HKEY_CURRENT_CONFIG, "System", false),
            regerr::FileNotFound);
}

TEST_F(MachineRegistryTest, ClassesRootMergesUserAndMachineClasses) {
  ASSERT_EQ(writeText(HKEY_CURRENT_USER, "Software\\Classes\\.nimbrel", "", "userfile"),
            regerr::Success);
  EXPECT_EQ(readText(HKEY_CLASSES_ROOT, ".nimbrel", ""), "userfile");
  // The same key by a second way: the user's classes also stand under HKEY_USERS as the user's SID
  // followed by _Classes.
  EXPECT_EQ(readText(HKEY_USERS,
                     std::string(MachineRegistry::current()->userSid()) + "_Classes\\.nimbrel", ""),
            "userfile");
  // The key .nimbrel under Classes is the same in both views, so nullopt here means the user's
  // write did not reach the machine's classes, not that the wrong view was read.
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.nimbrel", ""), std::nullopt);
  // A key only the machine has is written where it is; a new key goes to the machine.
  ASSERT_EQ(writeText(HKEY_CLASSES_ROOT, ".txt", "Extra", "x"), regerr::Success);
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.txt", "Extra"), "x");
  // No hive has .newext yet, so the merged root has to choose one. The read below finds it in the
  // machine's classes.
  ASSERT_EQ(writeText(HKEY_CLASSES_ROOT, ".newext", "", "m"), regerr::Success);
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.newext", ""), "m");
  // The user's key wins over the machine's of the same name.
  ASSERT_EQ(writeText(HKEY_CURRENT_USER, "Software\\Classes\\.txt", "", "mine"), regerr::Success);
  EXPECT_EQ(readText(HKEY_CLASSES_ROOT, ".txt", ""), "mine");
  std::vector<std::string> names;
  ASSERT_EQ(regEnumKeys(HKEY_CLASSES_ROOT, names), regerr::Success);
  // By now .txt is in both the user's and the machine's classes. The merged listing must name it
  // once, and the count ignores case so that a second spelling would not slip through.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return iequals(n, ".txt"); }),
            1);
  EXPECT_EQ(readText(HKEY_USERS,
                     MachineRegistry::current()->userSid() + "\\Software\\Classes\\.nimbrel", ""),
            "userfile");
}

// The order matters: the path is opened and read while the machine alone has it, and the user's
// key is added afterwards. An answer remembered from the first reads would still say "machine".
TEST_F(MachineRegistryTest, ClassesTheMachineAloneHasFollowChangesOfTheUsersClasses) {
  const char* open = "NimbrelKind\\shell\\open";
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Classes\\") + open, "", "machine"),
            regerr::Success);
  // Held open across the change. It was opened when the user's classes had no such key, and
  // lookups below it must still find what they gain later.
  RegKeyHandle shell;
  ASSERT_EQ(regOpenKey(HKEY_CLASSES_ROOT, "NimbrelKind\\shell", 0, keyaccess::Read, shell.put()),
            regerr::Success);
  EXPECT_EQ(readText(HKEY_CLASSES_ROOT, open, ""), "machine");
  // The user's classes gain the key behind the registry's back, as another writer of their
  // file would: the same path, a child of a key opened before and a new key all see it.
  auto classes = MachineRegistry::current()->store(HiveId::UserClasses);
  // Paths given to the store begin at the root of its hive, so they have no Software\Classes in
  // front. Going to the store directly also passes by the registry calls used elsewhere in the
  // test.
  ASSERT_EQ(classes->createKey(open), regerr::Success);
  ASSERT_EQ(
      classes->setValue(open, "", {regtype::Sz, utf8ToUtf16le("user") + std::string(2, '\0')}),
      regerr::Success);
  EXPECT_EQ(readText(HKEY_CLASSES_ROOT, open, ""), "user");
  RegKeyHandle child;
  ASSERT_EQ(regOpenKey(shell.get(), "open", 0, keyaccess::Read, child.put()), regerr::Success);
  RegValue v;
  ASSERT_EQ(regQueryValue(child.get(), "", v), regerr::Success);
  EXPECT_EQ(text(v), "user");
  ASSERT_EQ(classes->createKey("NimbrelKind\\shell\\edit"), regerr::Success);
  std::vector<std::string> names;
  ASSERT_EQ(regEnumKeys(shell.get(), names), regerr::Success);
  // The two names are open, now in both hives and counted once, and edit, which the user's classes
  // alone have.
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(
      regOpenKey(HKEY_CLASSES_ROOT, "NimbrelKind\\shell\\edit", 0, keyaccess::Read, child.put()),
      regerr::Success);
}

TEST_F(MachineRegistryTest, AKeyNearOneOpenedBeforeIsWhereItsOwnViewPutsIt) {
  // Each case opens a deep key, then a key beside it or beside one above it, whose place the
  // first one's tells only when their common key is deep enough.
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  // App Paths is shared by both views while Run is redirected. In the 32-bit view a.exe stays
  // below SOFTWARE\Microsoft but Run is below SOFTWARE\Wow6432Node\Microsoft, so their common
  // parent by name is not their common parent in the hive.
  const std::string appPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\a.exe";
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, run, "Tool", "64", keyaccess::Wow64_64Key),
            regerr::Success);
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, run, "Tool", "32", keyaccess::Wow64_32Key),
            regerr::Success);
  // No view flag is needed: this path is the same in both views, so the cases below can open it
  // with either one.
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, appPath + "\\Deep", "", "x"), regerr::Success);
  // CLSID is redirected below the classes root too, so each name is written twice, once per view.
  // The text is the view it was written in, which makes a read from the wrong view show at once.
  for (const char* clsid : {"CLSID\\{A}\\InprocServer32", "CLSID\\{B}"}) {
    ASSERT_EQ(writeText(HKEY_CLASSES_ROOT, clsid, "", "64", keyaccess::Wow64_64Key),
              regerr::Success);
    ASSERT_EQ(writeText(HKEY_CLASSES_ROOT, clsid, "", "32", keyaccess::Wow64_32Key),
              regerr::Success);
  }
  // One row: the key opened first, the key read then, the view used for both and the text that
  // view must give.
  struct Case {
    HKEY root;
    std::string first;
    std::string then;
    uint32_t view;
    const char* seen;
  };
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, appPath + "\\Deep", run, keyaccess::Wow64_32Key, "32"},
      {HKEY_LOCAL_MACHINE, appPath + "\\Deep", run, keyaccess::Wow64_64Key, "64"},
      {HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32", "CLSID\\{B}", keyaccess::Wow64_64Key, "64"},
      {HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32", "CLSID\\{B}", keyaccess::Wow64_32Key, "32"},
      {HKEY_CLASSES_ROOT, "CLSID\\{B}", "CLSID\\{A}\\InprocServer32", keyaccess::Wow64_32Key, "32"},
  };
  for (const Case& c : cases) {
    RegKeyHandle first;
    // This handle stays open to the end of the pass, but the read below is not given it: whatever
    // the first open left behind must not lead the second one astray.
    ASSERT_EQ(regOpenKey(c.root, c.first, 0, keyaccess::Read | c.view, first.put()),
              regerr::Success)
        << c.first;
    // The class keys hold their text in the default value, whose name is empty, and the Run key
    // holds it in Tool.
    EXPECT_EQ(readText(c.root, c.then, c.root == HKEY_CLASSES_ROOT ? "" : "Tool", c.view), c.seen)
        << c.first << " then " << c.then;
    // Near the first key walked to name by name, as a walk opens the keys after a subtree.
    RegKeyHandle walked = test::WalkedKey(c.root, c.first, keyaccess::Read | c.view);
    ASSERT_TRUE(walked) << c.first;
    EXPECT_EQ(
        readText(c.root, c.then, c.root == HKEY_CLASSES_ROOT ? "" : "Tool", c.view, walked.get()),
        c.seen)
        << c.first << " then near it " << c.then;
  }
}

TEST_F(MachineRegistryTest, AKeyNearOneOpenedBeforeKeepsItsOverlay) {
  // A read-only machine's own key four names deep lives in the overlay; a key beside it opened
  // first lives in the installation, and so does the copy of the own key planted there.
  const std::string app = "SOFTWARE\\Vendor\\App";
  // The 64-bit view is asked for throughout this test, so the paths stay right below SOFTWARE and
  // match the overlay entry set further down, which has no Wow6432Node in it.
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, app + "\\Other", "", "x", keyaccess::Wow64_64Key),
            regerr::Success);
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, app + "\\Own", "Setting", "installation",
                      keyaccess::Wow64_64Key),
            regerr::Success);
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, app + "\\Own\\Sub", "Setting", "installation",
                      keyaccess::Wow64_64Key),
            regerr::Success);
  // The machine is opened anew from its folder below, so the installation's values have to be in
  // the hive files before that.
  ASSERT_EQ(flushRegistry(), regerr::Success);
  ASSERT_FALSE(machine_.machine().update([](MachineState& s) {
    // From now on Own and what is below it belong to the overlay, while App and Other stay with
    // the installation. The state is changed before the machine is opened again, so the new one
    // starts with it.
    s.readOnly = true;
    s.registryOverlay = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Own"};
  }));
  Machine::setCurrent(Machine::open(machine_.root()));
  // The same path and value name as in the installation but another text, so a read answered by
  // the wrong hive gives "installation" instead of failing unnoticed.
  ASSERT_EQ(
      writeText(HKEY_LOCAL_MACHINE, app + "\\Own", "Setting", "overlay", keyaccess::Wow64_64Key),
      regerr::Success);
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, app + "\\Own\\Sub", "Setting", "overlay",
                      keyaccess::Wow64_64Key),
            regerr::Success);
  // Written after the change, so this key is in the overlay alone. It serves as a starting point
  // deep inside it.
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, app + "\\Own\\Deep\\Er", "", "x", keyaccess::Wow64_64Key),
            regerr::Success);
  // One start is a sibling of Own and the other is two levels above it. Both are in the
  // installation, and Own must still be read from the overlay.
  for (const char* first : {"SOFTWARE\\Vendor\\App\\Other", "SOFTWARE\\Vendor"}) {
    RegKeyHandle near;
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, first, 0, keyaccess::Read | keyaccess::Wow64_64Key,
                         near.put()),
              regerr::Success);
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, app + "\\Own", "Setting", keyaccess::Wow64_64Key),
              "overlay")
        << first;
  }
  // Near a key walked to name by name, inside the overlay or beside it: each key is in the
  // hive its own path puts it in.
  struct Near {
    const char* first;
    std::string then;
    const char* seen;
  };
  // The rows cross the border both ways. The last one starts inside the overlay at Own\Sub and
  // must leave it again to read "x" from Other in the installation.
  const Near rows[] = {
      {"SOFTWARE\\Vendor\\App\\Other", app + "\\Own", "overlay"},
      {"SOFTWARE\\Vendor\\App\\Other", app + "\\Own\\Sub", "overlay"},
      {"SOFTWARE\\Vendor\\App\\Own\\Deep\\Er", app + "\\Own\\Sub", "overlay"},
      {"SOFTWARE\\Vendor\\App\\Own\\Deep\\Er", app + "\\Own", "overlay"},
      {"SOFTWARE\\Vendor\\App\\Own\\Sub", app + "\\Other", "x"},
  };
  for (const Near& r : rows) {
    RegKeyHandle walked =
        test::WalkedKey(HKEY_LOCAL_MACHINE, r.first, keyaccess::Read | keyaccess::Wow64_64Key);
    ASSERT_TRUE(walked) << r.first;
    // Other keeps its text in the default value and the keys of the overlay keep theirs in
    // Setting, so the name follows from the end of the path.
    EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, r.then, r.then.ends_with("Other") ? "" : "Setting",
                       keyaccess::Wow64_64Key, walked.get()),
              r.seen)
        << r.first << " then near it " << r.then;
  }
}

TEST_F(MachineRegistryTest, TheThirtyTwoBitViewRedirectsAsWindows7Does) {
  struct Case {
    HKEY root;
    const char* path;
    const char* seen;
  };
  // A path that already has Wow6432Node does not get a second one, and the caller's own case is
  // kept, as in "software\Wow6432Node". Under Classes the node goes below Classes and before
  // CLSID, not right after SOFTWARE. The user's Software is left as it is outside its classes.
  const Case cases[] = {
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "SOFTWARE\\Wow6432Node\\talvo"},
      {HKEY_LOCAL_MACHINE, "software", "software\\Wow6432Node"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\x", "SOFTWARE\\Wow6432Node\\x"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT",
       "SOFTWARE\\Microsoft\\SystemCertificates\\ROOT"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\a.exe",
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\a.exe"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
       "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{x}",
       "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\{x}"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.txt", "SOFTWARE\\Classes\\.txt"},
      {HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "SYSTEM\\Select"},
      {HKEY_CLASSES_ROOT, "Interface\\{y}", "Wow6432Node\\Interface\\{y}"},
      {HKEY_CLASSES_ROOT, "txtfile", "txtfile"},
      {HKEY_CURRENT_USER, "Software\\Classes\\CLSID", "Software\\Classes\\Wow6432Node\\CLSID"},
      {HKEY_CURRENT_USER, "Software\\talvo", "Software\\talvo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MachineRegistry::redirectedPath(c.root, c.path, true), c.seen) << c.path;
    // Without the 32-bit view a path comes back exactly as it was given, for all rows.
    EXPECT_EQ(MachineRegistry::redirectedPath(c.root, c.path, false), c.path) << c.path;
  }
  // Written without a view flag, which on this 64-bit machine is the 32-bit view: the reads below
  // find it under Wow6432Node and not in the 64-bit SOFTWARE\talvo.
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "v", "32"), regerr::Success);
  EXPECT_EQ(
      readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\talvo", "v", keyaccess::Wow64_64Key),
      "32");
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "v", keyaccess::Wow64_64Key),
            std::nullopt);
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "v", keyaccess::Wow64_32Key), "32");
  // A subkey opened from a 64-bit handle without flags stays in the 64-bit view.
  RegKeyHandle software;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, keyaccess::Read | keyaccess::Wow64_64Key,
                       software.put()),
            regerr::Success);
  RegKeyHandle sub;
  // Were the subkey looked up in the default view instead of its parent's, it would be found,
  // since talvo is in the 32-bit part. FileNotFound therefore shows that the view comes from the
  // handle.
  EXPECT_EQ(regOpenKey(software.get(), "talvo", 0, keyaccess::Read, sub.put()),
            regerr::FileNotFound);
}

TEST_F(MachineRegistryTest, ThirtyTwoBitMachinesHaveNoRedirection) {
  machine_.machine().update([](MachineState& s) { s.os.is64Bit = false; });
  // Written without a flag and read back with the 64-bit one. If redirection were still on, the
  // write would go to Wow6432Node and the read would give nullopt.
  ASSERT_EQ(writeText(HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "v", "plain"), regerr::Success);
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SOFTWARE\\talvo", "v", keyaccess::Wow64_64Key), "plain");
}

TEST_F(MachineRegistryTest, KeySecurityDecidesWhatAnOpenMayDo) {
  machine_.machine().update([](MachineState& s) { s.isAdmin = false; });
  RegKeyHandle key;
  EXPECT_EQ(
      regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", 0, keyaccess::AllAccess, key.put()),
      regerr::AccessDenied);
  EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", 0, keyaccess::Read, key.put()),
            regerr::Success);
  // The open for AllAccess failed, so key is the handle opened for Read, which does not carry the
  // right to set values.
  EXPECT_EQ(regSetValue(key.get(), "x", regtype::Dword, "\0\0\0\0", 4), regerr::AccessDenied);
  EXPECT_EQ(writeText(HKEY_LOCAL_MACHINE, "SOFTWARE\\NewVendor", "v", "x"), regerr::AccessDenied);
  EXPECT_EQ(writeText(HKEY_CURRENT_USER, "Software\\NewVendor", "v", "x"), regerr::Success);

  // A key opened from a parent whose rights the tree's default security gave is decided on its
  // own once a key of the tree has security of its own.
  ASSERT_EQ(writeText(HKEY_CURRENT_USER, "Software\\Held\\Inner\\Leaf", "v", "x"), regerr::Success);
  RegKeyHandle inner, leaf;
  ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER, "Software\\Held\\Inner", 0,
                       keyaccess::Write | keyaccess::Wow64_64Key, inner.put()),
            regerr::Success);
  // Opened once for Write while default security alone applies. The same call is made again after
  // the deny entry, and this first success must not be remembered for it.
  ASSERT_EQ(
      regOpenKey(inner.get(), "Leaf", 0, keyaccess::Write | keyaccess::Wow64_64Key, leaf.put()),
      regerr::Success);
  // Opened again with other rights: ReadControl to read the security and WriteDac to replace its
  // access list, neither of which needs the right to set values.
  ASSERT_EQ(
      regOpenKey(inner.get(), "Leaf", 0,
                 keyaccess::ReadControl | keyaccess::WriteDac | keyaccess::Wow64_64Key, leaf.put()),
      regerr::Success);
  RegKeySecurity leafSd;
  ASSERT_EQ(regGetKeySecurity(leaf.get(), leafSd), regerr::Success);
  // Put first because entries are checked in order, and an allow entry met earlier would grant the
  // right before the deny was reached. Its flags are 0, so keys below do not inherit it.
  leafSd.dacl.insert(leafSd.dacl.begin(),
                     RegAce{acetype::Deny, 0, keyaccess::SetValue, leafSd.owner});
  ASSERT_EQ(regSetKeySecurity(leaf.get(), secinfo::Dacl, leafSd), regerr::Success);
  // Write includes SetValue, so denying that one right is enough to refuse the whole request, even
  // from a parent handle that was itself opened for Write.
  EXPECT_EQ(
      regOpenKey(inner.get(), "Leaf", 0, keyaccess::Write | keyaccess::Wow64_64Key, leaf.put()),
      regerr::AccessDenied);

  // A deny entry for the user takes the right away; the owner keeps READ_CONTROL / WRITE_DAC.
  RegKeyHandle mine;
  ASSERT_EQ(
      regOpenKey(HKEY_CURRENT_USER, "Software\\NewVendor", 0, keyaccess::AllAccess, mine.put()),
      regerr::Success);
  RegKeySecurity sd;
  ASSERT_EQ(regGetKeySecurity(mine.get(), sd), regerr::Success);
  EXPECT_EQ(sd.owner, MachineRegistry::current()->userSid());
  ASSERT_FALSE(sd.dacl.empty());
  // The key has had no security of its own set yet, so its first entry must be marked as coming
  // from above.
  EXPECT_TRUE(sd.dacl[0].flags & aceflag::Inherited);
  sd.dacl.insert(sd.dacl.begin(), RegAce{acetype::Deny, 0, keyaccess::SetValue, sd.owner});
  ASSERT_EQ(regSetKeySecurity(mine.get(), secinfo::Dacl, sd), regerr::Success);
  RegKeyHandle again;
  EXPECT_EQ(regOpenKey(HKEY_CURRENT_USER, "Software\\NewVendor", 0, keyaccess::Write, again.put()),
            regerr::AccessDenied);
  EXPECT_EQ(regOpenKey(HKEY_CURRENT_USER, "Software\\NewVendor", 0,
                       keyaccess::ReadControl | keyaccess::WriteDac, again.put()),
            regerr::Success);
  // A subkey created below inherits nothing of the non-inheritable deny entry.
  RegKeyHandle child;
  // The deny entry names SetValue alone, so making a subkey of NewVendor is still allowed.
  EXPECT_EQ(regCreateKey(HKEY_CURRENT_USER, "Software\\NewVendor\\Child", 0, keyaccess::Write,
                         child.put()),
            regerr::Success);
}

TEST_F(MachineRegistryTest, VolatileKeysAreMarkedAndOnlyVolatileChildrenMayFollow) {
  RegKeyHandle v;
  ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, "Volatile Environment", keyoption::Volatile,
                         keyaccess::AllAccess, v.put()),
            regerr::Success);
  auto store = MachineRegistry::current()->store(HiveId::User);
  // The path is given in another case than the key was made with: the volatile mark has to be
  // found by any case, as keys are.
  EXPECT_TRUE(store->isVolatile("volatile environment"));
  RegKeyHandle child;
  // A child that would outlast its volatile parent is refused. The same call with the Volatile
  // option succeeds next.
  EXPECT_EQ(regCreateKey(v.get(), "Child", 0, keyaccess::AllAccess, child.put()),
            regerr::ChildMustBeVolatile);
  EXPECT_EQ(regCreateKey(v.get(), "Child", keyoption::Volatile, keyaccess::AllAccess, child.put()),
            regerr::Success);
}

TEST_F(MachineRegistryTest, HandlesEnumerateQueryAndDeleteLikeRegistryCalls) {
  ASSERT_EQ(writeText(HKEY_CURRENT_USER, "Software\\T\\A", "v", "1"), regerr::Success);
  ASSERT_EQ(writeText(HKEY_CURRENT_USER, "Software\\T\\B", "v", "2"), regerr::Success);
  RegKeyHandle t;
  // The leading backslash is accepted and dropped: the location asked for at the end of the test
  // is Software\T without it.
  ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER, "\\Software\\T", 0, keyaccess::AllAccess, t.put()),
            regerr::Success);
  std::string name;
  EXPECT_EQ(regEnumKey(t.get(), 0, name), regerr::Success);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(regEnumKey(t.get(), 1, name), regerr::Success);
  // Indexes start at 0, so with A and B as children, 2 is the first one past the end.
  EXPECT_EQ(regEnumKey(t.get(), 2, name), regerr::NoMoreItems);
  RegKeyHandle a;
  ASSERT_EQ(regOpenKey(t.get(), "A", 0, keyaccess::Read, a.put()), regerr::Success);
  uint32_t type = 0;
  uint32_t size = 2;
  char small[2];
  // The size goes in as the room in the buffer, 2, and comes out as the bytes needed: one
  // character and the terminator make 4. The type is given even though the data does not fit.
  EXPECT_EQ(regQueryValue(a.get(), "v", &type, small, &size), regerr::MoreData);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, regtype::Sz);
  EXPECT_EQ(regDeleteKey(t.get(), "A"), regerr::Success);
  EXPECT_EQ(regDeleteKey(HKEY_CURRENT_USER, "Software\\T"), regerr::AccessDenied);  // B is left
  // An empty path names the root key itself, which may not be deleted.
  EXPECT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, ""), regerr::AccessDenied);
  EXPECT_EQ(regCloseKey(0x12345678), regerr::InvalidHandle);
  HKEY root = 0;
  std::string path;
  ASSERT_TRUE(regKeyLocation(t.get(), root, path));
  EXPECT_EQ(root, HKEY_CURRENT_USER);
  EXPECT_EQ(path, "Software\\T");
}

TEST_F(MachineRegistryTest, FlushWritesTheHiveFilesAndImportsReachEveryRoot) {
  std::string error;
  // The text has no view flag to go by, so the place its SOFTWARE key lands in is checked below:
  // the 64-bit one, unlike a plain regCreateKey.
  ASSERT_EQ(importRegText("Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\talvo\\Nimbrel]\n\"Version\"=\"1.0\"\n"
                          "[HKEY_CURRENT_USER\\Software\\talvo]\n\"u\"=dword:00000001\n",
                          &error),
            regerr::Success)
      << error;
  auto reg = MachineRegistry::current();
  EXPECT_TRUE(reg->store(HiveId::Software)->dirty());
  ASSERT_EQ(flushRegistry(), regerr::Success);
  EXPECT_FALSE(reg->store(HiveId::Software)->dirty());
  // A second store on the same file knows nothing of the first one's memory, so what it finds was
  // really written. Its paths begin below SOFTWARE, as that key is the root of the hive.
  HiveRegistryStore reread(reg->hivePath(HiveId::Software));
  RegValue v;
  EXPECT_EQ(reread.getValue("talvo\\Nimbrel", "Version", v), regerr::Success);  // 64-bit place
  HiveRegistryStore user(reg->hivePath(HiveId::User));
  EXPECT_EQ(user.getValue("Software\\talvo", "u", v), regerr::Success);
}

// Uses TEST with its own machine because the machine must be let go and opened again around the
// damage.
TEST(MachineRegistryDamage, ADamagedHiveIsAnErrorOfItsRootOnly) {
  test::CurrentMachine m;
  auto path = MachineRegistry(Machine::current()).hivePath(HiveId::Software);
  // Let go before the file is replaced, so that the registry opened below meets the damaged bytes
  // from the start.
  Machine::setCurrent(nullptr);
  // The header takes the first 4096 bytes, so a cut at 5000 keeps it whole and leaves 904 bytes of
  // the cells: the file still looks like a hive, but its keys are gone.
  std::string damaged = test::readFile(path).substr(0, 5000);
  test::writeFile(path, damaged);
  Machine::setCurrent(Machine::open(m.root()));
  RegKeyHandle key;
  EXPECT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", 0, keyaccess::Read, key.put()),
            regerr::BadDb);
  EXPECT_NE(MachineRegistry::current()->hiveError(HiveId::Software), "");
  EXPECT_EQ(writeText(HKEY_CURRENT_USER, "Software\\Still", "v", "works"), regerr::Success);
  // Current is the dword 1, which text() turns into the single character U+0001. That it can be
  // read shows the SYSTEM hive still works beside the damaged one.
  EXPECT_EQ(readText(HKEY_LOCAL_MACHINE, "SYSTEM\\Select", "Current"), "\x01");
  EXPECT_EQ(flushRegistry(), regerr::Success);
  // A commit passes over the damaged hive without an error and leaves its file byte for byte as it
  // was, so nothing that might be recovered from it is overwritten.
  EXPECT_EQ(test::readFile(path), damaged);
}

}  // namespace
}  // namespace nimbrel::platform
