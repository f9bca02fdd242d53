/*
 * Checks the registry access object, the one-call read and write helpers, the fallback to an
 * elevated service and the registry item types. Tests that touch the registry get their own
 * machine; the fixture adds a small tree below HKEY_CURRENT_USER\Software\Test, and several checks
 * read a value back raw to see its type and bytes. Three things outlast a call: the object's
 * current key and access mask, the service factory, which has to be cleared again, and the system
 * information, which is set up again when the machine's flags change.
 */
#include "helpers/talvoRegistryTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

using platform::RegValue;
namespace regerr = platform::regerr;

// Other tests count on this content: Test has six values, and the walk by whole paths expects nine
// keys after adding two of its own. Change those numbers together with the text.
const char* kFixture = R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Test]
"Text"="  padded text	"
"Number"=dword:00000007
"Blob"=hex:01,02,03,04
"Date"=hex:00,00,00,00,00,40,e5,40
"Multi"=hex(7):61,00,00,00,00,00,62,00,00,00,00,00
"Empty"=hex(7):

[HKEY_CURRENT_USER\Software\Test\Tree\A\A1]
[HKEY_CURRENT_USER\Software\Test\Tree\A\A2\Deep]
[HKEY_CURRENT_USER\Software\Test\Tree\B]
"v"="x"
)";

// Reads through the platform layer and not through the class under test, so a mistake in writing
// cannot be hidden by the same mistake in reading. A key or value that does not open gives a
// default RegValue. view is added to the access mask, and 0 leaves the default view.
RegValue rawValue(HKEY root, std::string_view path, std::string_view name, uint32_t view = 0) {
  platform::RegKeyHandle key;
  RegValue v;
  if (platform::regOpenKey(root, path, 0, KEY_READ | view, key.put()) == regerr::Success)
    platform::regQueryValue(key.get(), name, v);
  return v;
}

class RegistryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSystemInfo();
    std::string error;
    ASSERT_EQ(platform::importRegText(kFixture, &error), regerr::Success) << error;
  }
  // The factory outlives a test, so one left installed would answer for the tests that follow.
  void TearDown() override { SetServiceRegistryAccessFactory(nullptr); }
  test::CurrentMachine machine_;
};

TEST_F(RegistryToolsTest, PathsAreRelativeToTheCurrentKeyOrAbsolute) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // A path without a leading backslash is taken below the current key, one with it from the root.
  // CurrentPath gives the path without that backslash.
  ASSERT_TRUE(reg.OpenKey("Software", false));
  EXPECT_EQ(reg.CurrentPath(), "Software");
  ASSERT_TRUE(reg.OpenKey("Test", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test");
  ASSERT_TRUE(reg.OpenKeyReadOnly("Tree"));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test\\Tree");
  ASSERT_TRUE(reg.OpenKey("\\Software\\Test", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test");
  EXPECT_FALSE(reg.OpenKey("Missing", false));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test");  // unchanged on failure
  // With true, missing parts are created on the way, here both New and Key, and the last one
  // becomes current.
  ASSERT_TRUE(reg.OpenKey("New\\Key", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test\\New\\Key");
  // CreateKey makes the key without moving to it, so the current path stays.
  EXPECT_TRUE(reg.CreateKey("\\Software\\Test\\Made"));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Test\\New\\Key");
  EXPECT_TRUE(reg.KeyExists("\\Software\\Test\\Made"));
}

// The path handed in may be the current path itself, short (kept inside the string) or long.
TEST_F(RegistryToolsTest, AReadOnlyOpenMayBeGivenPiecesOfTheCurrentPath) {
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_CURRENT_USER\\Loop\\Loop\\Loop\\Loop\\Loop]\n"),
            regerr::Success);
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Loop"));
  std::string expected = "Loop";
  for (int i = 0; i < 4; ++i) {
    // The view points into the object's own path, which the open is about to replace, so it has to
    // be used before that string changes. The path grows from 4 to 24 characters, past the 15 or
    // 22 that common std::string implementations keep inside the object.
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string_view(reg.CurrentPath()).substr(0, 4))) << i;
    expected += "\\Loop";
    EXPECT_EQ(reg.CurrentPath(), expected);
  }
  // The whole path taken below itself would need ten levels, and only five exist.
  EXPECT_FALSE(reg.OpenKeyReadOnly(reg.CurrentPath()));
  EXPECT_EQ(reg.CurrentPath(), expected);  // unchanged on failure
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Loop\\Loop"));
  EXPECT_EQ(reg.CurrentPath(), "Loop\\Loop");
}

// A walk by whole paths (each key's subkeys opened after it, the next key beside one whose
// subtree was just walked) sees in either view what an object opening each key afresh sees.
TEST_F(RegistryToolsTest, AWalkByWholePathsSeesWhatEachKeyOpenedAfreshHolds) {
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_CURRENT_USER\\Software\\Test\\Tree\\A\\A2\\Deep\\Er]\n"
                                    "[HKEY_CURRENT_USER\\Software\\Test\\Tree\\C]\n\"v\"=\"c\"\n"),
            regerr::Success);
  // Puts a key into one line: its path, its subkeys, then its values with their sizes. Comparing
  // lines shows at once when the walker still lists a key it was at before.
  const auto seen = [](TtalvoRegistry& reg, const std::string& path) {
    std::vector<std::string> keys, values;
    if (!reg.OpenKeyReadOnly(path)) return std::string("<missing>");
    reg.GetKeyNames(keys);
    reg.GetValueNames(values);
    std::string out = path + ":";
    for (const std::string& k : keys) out += " " + k;
    out += " |";
    for (const std::string& v : values) out += " " + v + "=" + std::to_string(reg.GetDataSizeEx(v));
    return out;
  };
  for (bool use64 : {true, false}) {
    SCOPED_TRACE(use64);
    TtalvoRegistry walker(KEY_READ, use64);
    walker.SetRootKey(HKEY_CURRENT_USER);
    std::vector<std::string> walked, afresh;
    // A std::function lets the lambda call itself. The subkey names are collected in a local list
    // before the descent, because the nested calls move the shared walker to other keys.
    const std::function<void(const std::string&)> walk = [&](const std::string& path) {
      walked.push_back(seen(walker, path));
      std::vector<std::string> keys;
      walker.GetKeyNames(keys);
      for (const std::string& k : keys) walk(path + "\\" + k);
    };
    walk("\\Software\\Test");
    for (const std::string& line : walked) {
      TtalvoRegistry fresh(KEY_READ, use64);
      fresh.SetRootKey(HKEY_CURRENT_USER);
      // The path is the text before the first colon, as no key name here contains one.
      afresh.push_back(seen(fresh, line.substr(0, line.find(':'))));
    }
    EXPECT_EQ(walked, afresh);
    // Equality alone is not enough: the fresh reads follow the walked lines, so a walk that
    // stopped early would still match. The nine keys are Test, Tree, A, A1, A2, Deep, Er, B and C.
    EXPECT_EQ(walked.size(), 9u);
  }
}

TEST_F(RegistryToolsTest, ReadStringTrimsAndRaisesOnOtherTypes) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Test"));
  EXPECT_EQ(reg.ReadString("Text"), "padded text");
  // A missing value reads as empty text without an error; only a value of another type raises.
  EXPECT_EQ(reg.ReadString("Missing"), "");
  try {
    reg.ReadString("Number");
    FAIL() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'Number'");
  }
}

TEST_F(RegistryToolsTest, TypedReadHelpersNeverRaiseAndCheckTheType) {
  const HKEY cu = HKEY_CURRENT_USER;
  EXPECT_EQ(ReadRegistryInteger("Software\\Test", "Number", cu, false, -1), 7);
  // A value of the wrong type gives the caller's default, just as a missing key does, so the two
  // cannot be told apart.
  EXPECT_EQ(ReadRegistryInteger("Software\\Test", "Text", cu, false, -1), -1);
  // The default is the opposite of what 7 means as a boolean, so true can only come from the
  // registry. In the next line the key is missing and the default itself has to return.
  EXPECT_TRUE(ReadRegistryBool("Software\\Test", "Number", cu, false, false));
  EXPECT_TRUE(ReadRegistryBool("Software\\Missing", "Number", cu, false, true));
  std::string s;
  ReadRegistryString("Software\\Test", "Number", cu, s, false, "def");
  EXPECT_EQ(s, "def");
  ReadRegistryString("Software\\Test", "Text", cu, s, false, "def");
  EXPECT_EQ(s, "padded text");
  // A date is kept as the 8 bytes of a double, which is why the size decides whether a binary
  // value can be one.
  EXPECT_DOUBLE_EQ(ReadRegistryDateTime("Software\\Test", "Date", cu, false, 1.0), 43520.0);
  // A binary value that is not 8 bytes long is not a date.
  EXPECT_DOUBLE_EQ(ReadRegistryDateTime("Software\\Test", "Blob", cu, false, 1.0), 1.0);
  EXPECT_TRUE(RegistryValueExists(cu, "Software\\Test", "Blob", false));
  EXPECT_FALSE(RegistryValueExists(cu, "Software\\Test", "Nope", false));
  EXPECT_TRUE(RegistryKeyExists(cu, "\\Software\\Test\\Tree", false));
}

TEST_F(RegistryToolsTest, MultiStringsRoundTripWithTheirEmptyEntries) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("Software\\Test", false));
  std::vector<std::string> in = {"a", "", "b"};
  ASSERT_TRUE(reg.WriteMultiString("Out", &in));
  RegValue v = rawValue(HKEY_CURRENT_USER, "Software\\Test", "Out");
  EXPECT_EQ(v.type, platform::regtype::MultiSz);
  // The 12 bytes are 4 for a, 4 for b and 4 zeros. Space is counted for the empty entry, but it
  // does not stay between a and b: its zeros end up behind them.
  EXPECT_EQ(v.data, std::string("a\0\0\0b\0\0\0\0\0\0\0", 12));
  // Reading appends, so "kept" survives and the list is cleared before the next reads. Each
  // successful read here ends with an empty entry, even that of a value without data.
  std::vector<std::string> out = {"kept"};
  ASSERT_TRUE(reg.ReadMultiString("Out", &out));
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b", ""}));
  out.clear();
  ASSERT_TRUE(reg.ReadMultiString("Multi", &out));  // a, empty, b inside the value
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b", ""}));
  out.clear();
  ASSERT_TRUE(reg.ReadMultiString("Empty", &out));
  EXPECT_EQ(out, std::vector<std::string>{""});
  out.clear();
  // A wrong type, a missing value and a null list all answer false, and the list stays untouched.
  EXPECT_FALSE(reg.ReadMultiString("Text", &out));
  EXPECT_FALSE(reg.ReadMultiString("Missing", &out));
  EXPECT_FALSE(reg.ReadMultiString("Multi", nullptr));
  EXPECT_TRUE(out.empty());
}

TEST_F(RegistryToolsTest, RawDataKeepsTypesAndBooleansAreFourByteIntegers) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("Software\\Test", false));
  // One byte goes in, but four are stored: the boolean becomes a DWORD with the bytes 01 00 00 00.
  uint8_t one = 1;
  ASSERT_TRUE(reg.PutDataEx("Flag", &one, 1, TRegDataTypeEx::erdBoolean));
  RegValue v = rawValue(HKEY_CURRENT_USER, "Software\\Test", "Flag");
  EXPECT_EQ(v.type, platform::regtype::Dword);
  EXPECT_EQ(v.data, std::string("\x01\0\0\0", 4));
  uint64_t q = 0x1122334455667788ULL;
  ASSERT_TRUE(reg.PutDataExW(u"Q", &q, 8, TRegDataTypeEx::erdInt64));
  TRegDataInfoEx info;
  ASSERT_TRUE(reg.GetDataInfoExW(u"Q", info));
  EXPECT_EQ(info.RegData, TRegDataTypeEx::erdInt64);
  EXPECT_EQ(info.DataSize, 8);
  // This type can be written but has no counterpart when read, so it comes back as erdUnknown with
  // its data intact enough to be fetched.
  ASSERT_TRUE(reg.PutDataEx("Odd", "xy", 2, TRegDataTypeEx::erdPlaceholder5));
  EXPECT_EQ(reg.GetDataTypeEx("Odd"), TRegDataTypeEx::erdUnknown);
  char buffer[8] = {};
  TRegDataTypeEx type{};
  ASSERT_TRUE(reg.GetDataEx("Odd", buffer, sizeof buffer, type));
  EXPECT_EQ(type, TRegDataTypeEx::erdUnknown);        // one mapping for both reads
  // Q holds 8 bytes and only 4 are offered, so the read answers false.
  EXPECT_FALSE(reg.GetDataEx("Q", buffer, 4, type));  // does not fit
  EXPECT_EQ(reg.GetDataSizeEx("Missing"), 0);
  EXPECT_EQ(reg.GetDataSizeEx("Blob"), 4);
  EXPECT_TRUE(reg.WriteInteger("I", 5));
  EXPECT_TRUE(reg.WriteExpandString("E", "%TEMP%"));
  EXPECT_EQ(reg.GetDataTypeEx("E"), TRegDataTypeEx::erdExpandString);
}

// Types above 0xFF (a hive keeps any 32-bit number) map the same way through both reads: by the
// whole number, never by its low byte, so 0x201 is not a string and 0x1F4 not a number outside
// the enumeration. Read from the committed hive's cells and again from hivex's image.
TEST_F(RegistryToolsTest, ValueTypesMapOnceForBothReads) {
  const struct {
    const char* name;
    uint32_t type;
    TRegDataTypeEx mapped;
  } cases[] = {
      {"t201", 0x201, TRegDataTypeEx::erdUnknown},
      {"t1f4", 0x1F4, TRegDataTypeEx::erdUnknown},
      {"t104", 0x104, TRegDataTypeEx::erdUnknown},
      {"t5", 5, TRegDataTypeEx::erdUnknown},
      {"t1", 1, TRegDataTypeEx::erdString},
      {"t4", 4, TRegDataTypeEx::erdInteger},
      {"t11", 11, TRegDataTypeEx::erdInt64},
      {"t7", 7, TRegDataTypeEx::erdMultiString},
      {"tbig", 0xFFFFFF03, TRegDataTypeEx::erdUnknown},
  };
  {
    // The platform layer is used for writing because it takes any type number, including those the
    // enumeration has no name for. All values share the same four bytes, so only the type differs.
    // The block closes the key before the reads start.
    platform::RegKeyHandle key;
    ASSERT_EQ(
        platform::regCreateKey(HKEY_CURRENT_USER, "Software\\Types", 0, KEY_ALL_ACCESS, key.put()),
        regerr::Success);
    for (const auto& c : cases)
      ASSERT_EQ(platform::regSetValue(key.get(), c.name, c.type, "ab\0\0", 4), regerr::Success);
  }
  // The first round commits the values so that they are read from the stored hive. The second
  // makes a fresh change and leaves it uncommitted, which leads the same reads through the other
  // source; a flush there would defeat it.
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "from the hive's cells" : "from hivex's image");
    if (committed) {
      platform::flushRegistry();
    } else {
      ASSERT_TRUE(WriteRegistryString("Software\\Types", "change", "x", false, HKEY_CURRENT_USER));
    }
    TtalvoRegistry reg(false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Types"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(rawValue(HKEY_CURRENT_USER, "Software\\Types", c.name).type, c.type);
      char buffer[8] = {};
      // No row expects erdBoolean, so a call that left the type unset would be noticed.
      TRegDataTypeEx type = TRegDataTypeEx::erdBoolean;
      ASSERT_TRUE(reg.GetDataEx(c.name, buffer, sizeof buffer, type));
      EXPECT_EQ(type, c.mapped);
      TRegDataInfoEx info;
      ASSERT_TRUE(reg.GetDataInfoEx(c.name, info));
      EXPECT_EQ(info.RegData, c.mapped);
      EXPECT_EQ(info.DataSize, 4);
      EXPECT_EQ(reg.GetDataTypeEx(c.name), c.mapped);
    }
  }

  // The W forms take any UTF-16 name: one with an unpaired surrogate names its own value.
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("Software\\Types", false));
  const uint32_t one = 1;
  // The next lookups differ only in the first unit. 0xFFFD is the replacement character that a
  // lossy conversion puts in place of a lone surrogate; finding the value under it would mean that
  // distinct names had been merged.
  ASSERT_TRUE(reg.PutDataExW(u"\xD800odd", &one, 4, TRegDataTypeEx::erdInteger));
  TRegDataInfoEx info;
  EXPECT_TRUE(reg.GetDataInfoExW(u"\xD800odd", info));
  EXPECT_FALSE(reg.GetDataInfoExW(u"\xD801odd", info));
  EXPECT_FALSE(reg.GetDataInfoExW(u"\xFFFDodd", info));
}

TEST_F(RegistryToolsTest, DeleteKeyRemovesTheTreeButNeverARoot) {
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // An empty path would mean the root itself. It has to be refused, and the key checked next shows
  // that nothing below the root was removed.
  EXPECT_FALSE(reg.DeleteKey(""));
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", true));
  reg.SetRootKey(HKEY_CURRENT_USER);
  EXPECT_TRUE(reg.DeleteKey("Software\\Test\\Tree"));
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, "Software\\Test\\Tree", false));
  EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, "Software\\Test", false));
  // The tree went with all its levels in one call, so repeating it finds no key and answers false.
  EXPECT_FALSE(reg.DeleteKey("Software\\Test\\Tree"));
}

TEST_F(RegistryToolsTest, WriteAndRenameHelpers) {
  const HKEY cu = HKEY_CURRENT_USER;
  // Argument order varies between these helpers: most writers take the value before the view flag
  // and the root, while the date writer takes root and flag first and the value last.
  EXPECT_TRUE(WriteRegistryString("Software\\W", "s", "text", false, cu));
  EXPECT_TRUE(WriteRegistryInteger("Software\\W", "i", 9, false, cu));
  EXPECT_TRUE(WriteRegistryBool("Software\\W", "b", true, false, cu));
  EXPECT_TRUE(WriteRegistryDateTime("Software\\W", "d", cu, false, 40000.5));
  // Type and length are taken as given: 0x99 and the two bytes come back unchanged, with no
  // terminator added. Strings, checked in the next line, are stored with a two-byte terminator.
  EXPECT_TRUE(WriteRegistryValueData("\\Software\\W", "raw", "ab", false, cu, 0x99, 2));
  EXPECT_EQ(rawValue(cu, "Software\\W", "s").data,
            platform::utf8ToUtf16le("text") + std::string(2, '\0'));
  EXPECT_EQ(ReadRegistryInteger("Software\\W", "b", cu, false, 0), 1);
  EXPECT_DOUBLE_EQ(ReadRegistryDateTime("Software\\W", "d", cu, false, 0), 40000.5);
  EXPECT_EQ(rawValue(cu, "Software\\W", "raw"), (RegValue{0x99, "ab"}));
  EXPECT_TRUE(RenameRegistryValue(cu, "Software\\W", "s", false, "s2"));
  EXPECT_FALSE(RegistryValueExists(cu, "Software\\W", "s", false));
  EXPECT_TRUE(RegCreateKeyPath(cu, "Software\\W", "Sub", false));
  EXPECT_TRUE(WriteRegistryString("Software\\W\\Sub\\Deeper", "x", "y", false, cu));
  // The parent path and the old name are separate arguments. A rename carries along values and
  // deeper subkeys, so Sub\Deeper is found below W2 with its content.
  EXPECT_TRUE(RenameRegistryKey(cu, "Software", "W", false, "W2"));
  EXPECT_FALSE(RegistryKeyExists(cu, "Software\\W", false));
  std::string s;
  ReadRegistryString("Software\\W2\\Sub\\Deeper", "x", cu, s, false, "");
  EXPECT_EQ(s, "y");
  EXPECT_EQ(ReadRegistryInteger("Software\\W2", "i", cu, false, 0), 9);
  EXPECT_TRUE(DeleteRegistryValue(cu, "Software\\W2", "i", false));
  EXPECT_TRUE(DeleteRegistryKey(cu, "Software\\W2", false));
  EXPECT_FALSE(RegistryKeyExists(cu, "Software\\W2", false));
  EXPECT_TRUE(WriteRegistryString("Software\\T2\\a\\b", "x", "y", false, cu));
  // This form takes the root by name, in any case. The empty path is refused below, so a whole
  // root cannot be deleted through it.
  EXPECT_TRUE(DeleteRegistryKeyTree("hkey_current_user", "Software\\T2"));
  EXPECT_FALSE(RegistryKeyExists(cu, "Software\\T2", false));
  EXPECT_FALSE(DeleteRegistryKeyTree("HKEY_CURRENT_USER", ""));
}

// A rename never overwrites or merges into another key and never moves a key below itself; a
// new spelling of the same name is taken.
TEST_F(RegistryToolsTest, RenamesThatWouldLoseOrNeverEndAreRefused) {
  const HKEY cu = HKEY_CURRENT_USER;
  const std::string tree = "Software\\Test\\Tree";
  // Lists the real names in their order, so a change of spelling shows up, which a lookup that
  // ignores case would miss.
  const auto names = [&] {
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(cu);
    std::vector<std::string> out;
    if (reg.OpenKeyReadOnly(tree)) reg.GetKeyNames(out);
    return out;
  };
  const struct {
    const char* newName;
    bool renamed;
    std::vector<std::string> after;
  } cases[] = {
      {"B", false, {"A", "B"}},         // an existing key
      {"A\\Inner", false, {"A", "B"}},  // below the key itself
      {"a", true, {"a", "B"}},          // the same name in another case
  };
  // The rows work on one tree, so each refused rename has to leave it as it was. The rename that
  // succeeds comes last; the paths through A still open after it because key names match in any
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newName);
    EXPECT_EQ(RenameRegistryKey(cu, tree, "A", false, c.newName), c.renamed);
    EXPECT_EQ(names(), c.after);
    EXPECT_TRUE(RegistryKeyExists(cu, tree + "\\A\\A2\\Deep", false));
    EXPECT_TRUE(RegistryKeyExists(cu, tree + "\\A\\A1", false));
    EXPECT_FALSE(RegistryKeyExists(cu, tree + "\\B\\A1", false)) << "nothing merged";
    EXPECT_FALSE(RegistryKeyExists(cu, tree + "\\A\\Inner", false));
    std::string v;
    ReadRegistryString(tree + "\\B", "v", cu, v, false, "");
    EXPECT_EQ(v, "x");
  }
}

// A name that runs past its cell is damage: the lists raise instead of coming back empty.
TEST_F(RegistryToolsTest, ADamagedNameNeverEmptiesAListSilently) {
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_CURRENT_USER\\Software\\Dmg\\Sub]\n"
                                    "\"Fine\"=\"a\"\n\"Breaks\"=\"b\"\n"
                                    "[HKEY_CURRENT_USER\\Software\\Dmg\\Sub\\Broken]\n"),
            regerr::Success);
  // The damage is made in the file, so the imported keys have to be written out before it is read.
  ASSERT_EQ(platform::flushRegistry(), regerr::Success);
  const std::filesystem::path hive =
      platform::MachineRegistry::current()->hivePath(platform::HiveId::User);
  std::string bytes = test::readFile(hive);
  // The name lengths of the key "Broken" and the value "Breaks", past their cells.
  const auto damage = [&](std::string_view name, size_t nameAt, size_t lengthAt) {
    // The name may occur in several places. The right one has the record's signature nameAt bytes
    // before it: "nk" for a key, with its length field at 72 and name at 76, or "vk" for a value,
    // with length at 2 and name at 20. The length offset thus also tells which kind is wanted.
    for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
      // The offsets are unsigned, so a match too near the start is skipped before the subtraction
      // could wrap.
      if (at < nameAt ||
          bytes.compare(at - nameAt, 2, std::string_view(lengthAt == 72 ? "nk" : "vk")) != 0)
        continue;
      // The two bytes form the little-endian length 0x7FFF, or 32767, far more than the cell
      // holds.
      bytes[at - nameAt + lengthAt] = '\xff';
      bytes[at - nameAt + lengthAt + 1] = '\x7f';
      return true;
    }
    return false;
  };
  ASSERT_TRUE(damage("Broken", 76, 72));
  ASSERT_TRUE(damage("Breaks", 20, 2));
  test::writeFile(hive, bytes);
  // The machine is dropped and opened again on the same folder so that the registry is loaded from
  // the damaged file.
  platform::Machine::setCurrent(nullptr);
  platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // The old entry shows that the list is emptied before the error is raised, so a caller that
  // catches it does not go on with stale names.
  std::vector<std::string> names{"left over"};
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Dmg\\Sub"));
  EXPECT_THROW(reg.GetKeyNames(names), ERegistryException);
  EXPECT_TRUE(names.empty());
  names = {"left over"};
  EXPECT_THROW(reg.GetValueNames(names), ERegistryException);
  EXPECT_TRUE(names.empty());
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Test"));
  reg.GetKeyNames(names);  // the rest of the hive lists as before
  EXPECT_EQ(names, (std::vector<std::string>{"Tree"}));
  reg.GetValueNames(names);
  // These are the six values of the fixture's Test key, untouched by the damage to another key.
  EXPECT_EQ(names.size(), 6u);
  reg.CloseKey();
  reg.GetKeyNames(names);  // no key open: an empty list, as always
  EXPECT_TRUE(names.empty());
}

TEST(RegistryToolsNames, RootKeyFromName) {
  EXPECT_EQ(RootKeyFromName("hkey_users"), HKEY_USERS);
  EXPECT_EQ(RootKeyFromName("HKEY_LOCAL_MACHINE"), HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RootKeyFromName("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT);
  EXPECT_EQ(RootKeyFromName("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG);
  // Short forms are not known. Like other unknown names they give HKEY_CURRENT_USER and no error,
  // so a caller cannot see a misspelling from the result.
  EXPECT_EQ(RootKeyFromName("HKLM"), HKEY_CURRENT_USER);
  // The table is indexed by the distance from HKEY_CLASSES_ROOT, so its order has to follow the
  // values of the predefined handles.
  EXPECT_STREQ(RootKeyNames[HKEY_DYN_DATA - HKEY_CLASSES_ROOT], "HKEY_DYN_DATA");
}

// What the elevated service was asked.
struct FakeService : IServiceRegistryAccess {
  // A call can go wrong in two ways: status reports whether the call itself worked, and answer is
  // the outcome of the requested operation.
  int32_t status = 0;
  bool answer = true;
  std::vector<std::string> calls;
  std::u16string data;
  uint32_t size = 0;
  int32_t SetValue(HKEY, const std::u16string& key, const std::u16string& name, uint32_t type,
                   uint32_t dataSize, const std::u16string& packed, bool use64,
                   bool& result) override {
    // Only the operation, key, name, type and view go into the log. data and size are overwritten
    // by each call, so they describe the last write.
    calls.push_back("set " + platform::toUtf8(key) + " " + platform::toUtf8(name) + " " +
                    std::to_string(type) + (use64 ? " 64" : " 32"));
    data = packed;
    size = dataSize;
    result = answer;
    return status;
  }
  int32_t DeleteKey(HKEY, const std::u16string& key, bool, bool& result) override {
    calls.push_back("delkey " + platform::toUtf8(key));
    result = answer;
    return status;
  }
  int32_t DeleteValue(HKEY, const std::u16string& key, const std::u16string& name, bool,
                      bool& result) override {
    calls.push_back("delvalue " + platform::toUtf8(key) + " " + platform::toUtf8(name));
    result = answer;
    return status;
  }
};

TEST(RegistryToolsElevated, FallbackSendsWhatTheDirectWriteCouldNotDo) {
  test::CurrentMachine machine;
  // A user without admin rights cannot write below HKEY_LOCAL_MACHINE here, so the direct write
  // fails and the fallback gets its turn.
  machine.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  InitSystemInfo();
  // No service: the failed write stays false.
  EXPECT_FALSE(WriteRegistryString("SOFTWARE\\Denied", "v", "x", false, HKEY_LOCAL_MACHINE));
  auto service = std::make_shared<FakeService>();
  // The lambda shares ownership of the fake, so the helpers fill in the same object that the test
  // inspects.
  SetServiceRegistryAccessFactory([service] { return service; });
  EXPECT_TRUE(
      WriteRegistryBinary("SOFTWARE\\Denied", "b", "\x01\x02\x03", true, 3, HKEY_LOCAL_MACHINE));
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0], "set SOFTWARE\\Denied b 3 64");
  // The bytes travel packed into 16-bit units, low byte first: 01 02 03 becomes 0x0201 and 0x0003.
  // The size is sent as well, since the padding byte could not be told from data without it.
  EXPECT_EQ(service->size, 3u);
  EXPECT_EQ(service->data,
            (std::u16string{char16_t{0x0201}, char16_t{0x0003}}));  // ceil(3/2), zero pad
  EXPECT_TRUE(WriteRegistryString("SOFTWARE\\Denied", "s", "ab", false, HKEY_LOCAL_MACHINE));
  // "ab" and its terminator are three UTF-16 units, hence 6 bytes and 3 packed units.
  EXPECT_EQ(service->size, 6u);
  EXPECT_EQ(service->data.size(), 3u);
  EXPECT_TRUE(DeleteRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft", "x", false));
  // The key does not exist, yet the result is true: once the direct attempt has failed, the
  // service's answer is what the caller gets.
  EXPECT_TRUE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", false));
  EXPECT_EQ(service->calls.back(), "delkey SOFTWARE\\Nothing");
  // A direct success never reaches the service.
  size_t before = service->calls.size();
  EXPECT_TRUE(WriteRegistryString("Software\\Mine", "v", "x", false, HKEY_CURRENT_USER));
  EXPECT_EQ(service->calls.size(), before);
  // A failing status raises EOleSysError instead of giving false, so callers of these bool helpers
  // also have to expect an exception.
  service->status = static_cast<int32_t>(0x80070005u);
  EXPECT_THROW(WriteRegistryInteger("SOFTWARE\\Denied", "i", 1, false, HKEY_LOCAL_MACHINE),
               EOleSysError);
  SetServiceRegistryAccessFactory(nullptr);
}

TEST(RegistryToolsElevated, SystemAccountsNeverUseTheService) {
  test::CurrentMachine machine;
  machine.machine().update([](platform::MachineState& s) {
    s.isAdmin = false;
    // This flag is the difference from the test above, where the same deletion was passed on and
    // gave true. Here the direct failure is final.
    s.runningAsSystem = true;
  });
  InitSystemInfo();
  auto service = std::make_shared<FakeService>();
  SetServiceRegistryAccessFactory([service] { return service; });
  EXPECT_FALSE(DeleteRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", false));
  EXPECT_TRUE(service->calls.empty());
  SetServiceRegistryAccessFactory(nullptr);
}

TEST(RegistryToolsViews, AQueryOnlyKeyStillOpensReadOnlyInTheSixtyFourBitView) {
  test::CurrentMachine machine;
  machine.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  InitSystemInfo();
  auto reg = platform::MachineRegistry::current();
  auto software = reg->store(platform::HiveId::Software);
  ASSERT_EQ(software->createKey("Locked"), regerr::Success);
  platform::RegKeySecurity sd{platform::wellknownsid::Administrators, "", {}};
  // The user gets the query right only. KEY_READ also asks for enumeration, so a plain read open
  // of this key is refused.
  sd.dacl.push_back({platform::acetype::Allow, 0, KEY_QUERY_VALUE, reg->userSid()});
  ASSERT_EQ(software->setSecurity("Locked", sd), regerr::Success);
  TtalvoRegistry r(0, true);
  r.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(r.KeyExists("SOFTWARE\\Locked"));  // no enumeration right
  ASSERT_TRUE(r.OpenKeyReadOnly("SOFTWARE\\Locked"));
  // The open fell back to the query right alone, and the mask that worked is what Access reports,
  // together with the flag for the 64-bit view.
  EXPECT_EQ(r.Access(), KEY_WOW64_64KEY | KEY_QUERY_VALUE);
  // From the root with a key open (a walk's next key): the weaker rights are tried in turn, and
  // a key that does not open leaves the current one open and readable.
  ASSERT_EQ(software->setValue(
                "Locked", "v",
                platform::RegValue{platform::regtype::Dword, std::string("\x07\0\0\0", 4)}),
            regerr::Success);
  TtalvoRegistry walk(0, true);
  walk.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(walk.OpenKeyReadOnly("\\SOFTWARE"));
  ASSERT_TRUE(walk.OpenKeyReadOnly("\\SOFTWARE\\Locked"));
  // Access still gives KEY_READ, the mask that opened SOFTWARE, although Locked grants the user
  // less. With a key already open it does not tell the rights on the current one.
  EXPECT_EQ(walk.Access(), KEY_WOW64_64KEY | KEY_READ);
  EXPECT_EQ(walk.CurrentPath(), "SOFTWARE\\Locked");
  EXPECT_FALSE(walk.OpenKeyReadOnly("\\SOFTWARE\\Nope"));
  EXPECT_EQ(walk.CurrentPath(), "SOFTWARE\\Locked");
  int32_t value = 0;
  TRegDataTypeEx type = TRegDataTypeEx::erdUnknown;
  // Reading a value needs the query right only, so the key opened with weaker rights still serves,
  // even after the failed open.
  EXPECT_TRUE(walk.GetDataEx("v", &value, sizeof value, type));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(type, TRegDataTypeEx::erdInteger);
  EXPECT_EQ(walk.GetDataSizeEx("v"), 4);
  TtalvoRegistry r32(0, false);
  r32.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(r32.OpenKeyReadOnly("SOFTWARE\\Locked"));  // the 32-bit view has no such key
  // ReadOnly is true for a key that can be read but not written. The last item below shows that a
  // key which does not exist does not count as read-only.
  TRegistryItem item(HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Locked", "", 0, 0, 1);
  EXPECT_TRUE(item.ReadOnly());
  TRegistryItem writable(HKEY_CURRENT_USER, "Software", "", 0, 0, 1);
  EXPECT_FALSE(writable.ReadOnly());
  TRegistryItem missing(HKEY_CURRENT_USER, "Software\\Nope", "", 0, 0, 1);
  EXPECT_FALSE(missing.ReadOnly());
}

TEST(RegistryToolsViews, KeyExistsOpensWithTheMaskPlusReadRightsAndRestoresTheMask) {
  test::CurrentMachine machine;
  machine.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  InitSystemInfo();
  auto reg = platform::MachineRegistry::current();
  auto software = reg->store(platform::HiveId::Software);
  ASSERT_EQ(software->createKey("ReadOnly"), regerr::Success);
  platform::RegKeySecurity sd{platform::wellknownsid::Administrators, "", {}};
  sd.dacl.push_back({platform::acetype::Allow, 0, KEY_READ, reg->userSid()});
  ASSERT_EQ(software->setSecurity("ReadOnly", sd), regerr::Success);
  struct Case {
    uint32_t mask;
    bool exists;
  };
  // The user may read the key but not write it: an object that asks for write rights does not
  // get it open.
  for (const Case& c : {Case{0, true}, Case{KEY_QUERY_VALUE, true}, Case{KEY_READ, true},
                        Case{KEY_ALL_ACCESS, false}, Case{KEY_SET_VALUE, false}}) {
    // KeyExists adds read rights to the mask, which is why even 0 finds the key. KEY_SET_VALUE
    // stays in the request and is refused, so false can also mean that the key exists but denies
    // these rights.
    TtalvoRegistry r(c.mask, true);
    r.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(r.KeyExists("SOFTWARE\\ReadOnly"), c.exists) << std::hex << c.mask;
    EXPECT_EQ(r.Access(), c.mask | KEY_WOW64_64KEY) << std::hex << c.mask;
    // The lookup of a missing key comes before the second mask check, because the mask has to be
    // restored after a failure too.
    EXPECT_FALSE(r.KeyExists("SOFTWARE\\NotThere"));
    EXPECT_EQ(r.Access(), c.mask | KEY_WOW64_64KEY) << std::hex << c.mask;
  }
}

TEST(RegistryItem, EmptyKeysRedirectionAndTimeStamps) {
  test::CurrentMachine machine;
  InitSystemInfo();
  // The two numbers after the empty name count the values and the subkeys. Both are 0 here, so the
  // key is empty.
  TRegistryItem empty(HKEY_CURRENT_USER, "Software\\X", "", 0, 0, 2);
  EXPECT_TRUE(empty.IsKeyEmpy());
  TRegistryItem onlyDefault(HKEY_CURRENT_USER, "Software\\X", "", 1, 0, 2);
  EXPECT_FALSE(onlyDefault.IsKeyEmpy());
  // A default value without data is not content, so a count of 1 still leaves the key empty. Once
  // it has data, the key is no longer empty.
  onlyDefault.SetDefExists(true);
  EXPECT_TRUE(onlyDefault.IsKeyEmpy());
  onlyDefault.SetValueData("x");
  EXPECT_FALSE(onlyDefault.IsKeyEmpy());
  TRegistryItem withKeys(HKEY_CURRENT_USER, "Software\\X", "", 0, 1, 2);
  EXPECT_FALSE(withKeys.IsKeyEmpy());
  TRegistryItem value(HKEY_CURRENT_USER, "Software\\X", "v", "data");
  EXPECT_FALSE(value.IsKeyEmpy());

  TRegistryItem redirected(HKEY_LOCAL_MACHINE, "SOFTWARE\\wow6432node\\X", "", 0, 0, 0);
  EXPECT_TRUE(redirected.Redirected());
  EXPECT_EQ(redirected.TimeStamp(), "");
  // Afternoon hours turn into the 12-hour form: 17:05:09 shows as 5:05:09 PM, and month and day
  // have no leading zeros. Before a time is set, the text is empty.
  redirected.SetTimeStampRaw(DateTimeToFileTime(*EncodeDateTime({2012, 3, 4, 17, 5, 9, 0})));
  EXPECT_EQ(redirected.TimeStamp(), "3/4/2012  5:05:09 PM");
  machine.machine().update([](platform::MachineState& s) { s.os.is64Bit = false; });
  InitSystemInfo();
  // The same object answers differently once the machine is 32-bit, so redirection is worked out
  // at the call and not fixed at construction.
  EXPECT_FALSE(redirected.Redirected());

  TRegItems items;
  // The list takes ownership through the unique_ptr and keeps the order of adding, so index 1 is
  // the second item.
  items.AddItem(std::make_unique<TRegistryItem>(HKEY_CURRENT_USER, "a", "", "x"));
  items.AddItem(std::make_unique<TRegistryItem>(HKEY_CURRENT_USER, "b", "", "y"));
  ASSERT_EQ(items.Count(), 2);
  EXPECT_EQ(items[1]->KeyName(), "b");
}

}  // namespace
}  // namespace nimbrel
