// The stores under one set of tests (memory and hive), the .reg text parser and writer, the
// regf writer, commits checked with hivexsh, and damaged hive files.
#include <gtest/gtest.h>
#include <hivex.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "hive_image.h"
#include "platform/registry/hive_append.h"
#include "platform/registry/hive_cells.h"
#include "platform/registry/hive_compact.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/memory_store.h"
#include "platform/registry/reg_text.h"
#include "platform/registry/regf_writer.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

// Each value of App uses another notation of the .reg format: escaped quotes and backslashes, a
// dword, hex bytes continued on a second line by a trailing backslash, and hex(n) with the type
// number n itself in hexadecimal. The last two sections belong together: Vendor\Old is first
// created with a value and then removed by the [-...] line, so a loader that applies the sections
// in order leaves no such key.
const char* kFixture = R"(Windows Registry Editor Version 5.00

; a comment
[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\App]
@="default text"
"Text"="a \"quoted\" \\ word"
"Number"=dword:0000002a
"Bytes"=hex:01,02,\
  03,ff
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Qword"=hex(b):01,00,00,00,00,00,00,00
"Odd"=hex(1234):de,ad
"Expand"=hex(2):25,00,54,00,25,00,00,00

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\App\Sub\Deep]
"Größe"="Ключ"

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Old]
"x"="y"

[-HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Old]
)";

// Appends byte by byte instead of going through a C string, so zero bytes are kept: bytes({0x2a,
// 0, 0, 0}) is four bytes long. Values above 127, such as 0xff, are cast to the matching char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// The script goes through a file in a temporary directory that lives until the function returns.
// stderr is folded into stdout, so an error message of hivexsh turns up in the returned text; the
// exit status is not passed on, and callers judge by the text alone. The paths stand in single
// quotes in the shell command, so they must not contain one themselves.
std::string runHivexsh(const std::filesystem::path& hive, const std::string& script) {
  test::TempDir dir;
  test::writeFile(dir / "script", script);
  std::string cmd = "hivexsh -f '" + (dir / "script").string() + "' '" + hive.string() + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Both stores behave the same; the hive store is made on a new empty hive.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the store: true for the hive, false for memory. writeEmptyHive gives a
  // value that tests as true on failure, hence ASSERT_FALSE. A fatal failure here makes gtest skip
  // the test body, so no test runs with a null store_.
  void SetUp() override {
    if (GetParam()) {
      ASSERT_FALSE(writeEmptyHive(hive_));
      store_ = std::make_unique<HiveRegistryStore>(hive_);
    } else {
      store_ = std::make_unique<MemoryRegistryStore>();
    }
  }
  // The order of these members matters: hive_ is built from dir_, so dir_ has to come first, and
  // since members are destroyed in reverse, the store goes before the directory its file lies in.
  test::TempDir dir_;
  std::filesystem::path hive_ = dir_ / "SOFTWARE";
  std::unique_ptr<RegistryStore> store_;
};

// Loads the fixture under the prefix HKEY_LOCAL_MACHINE\SOFTWARE, which is cut from the key paths:
// [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\App] becomes Vendor\App in the store. The default value,
// written @ in the text, is the value with the empty name.
TEST_P(StoreTest, LoadsRegTextWithEveryValueTypeByteForByte) {
  std::string error;
  ASSERT_EQ(loadRegText(kFixture, *store_, "HKEY_LOCAL_MACHINE\\SOFTWARE", &error), regerr::Success)
      << error;
  RegValue v;
  ASSERT_EQ(store_->getValue("Vendor\\App", "", v), regerr::Success);
  EXPECT_EQ(v.type, regtype::Sz);
  // Strings are held as UTF-16LE with a two-byte terminator, so the 12 characters of "default
  // text" make 24 + 2 = 26 bytes.
  EXPECT_EQ(v.data, utf8ToUtf16le("default text") + std::string(2, '\0'));
  ASSERT_EQ(store_->getValue("vendor\\APP", "text", v), regerr::Success);  // names ignore case
  EXPECT_EQ(v.data, utf8ToUtf16le("a \"quoted\" \\ word") + std::string(2, '\0'));
  ASSERT_EQ(store_->getValue("Vendor\\App", "Number", v), regerr::Success);
  // The text gives the number with its highest digit first, the store holds it little-endian:
  // 0000002a becomes 2a 00 00 00.
  EXPECT_EQ(v, (RegValue{regtype::Dword, bytes({0x2a, 0, 0, 0})}));
  ASSERT_EQ(store_->getValue("Vendor\\App", "Bytes", v), regerr::Success);
  EXPECT_EQ(v, (RegValue{regtype::Binary, bytes({1, 2, 3, 0xff})}));
  ASSERT_EQ(store_->getValue("Vendor\\App", "Multi", v), regerr::Success);
  EXPECT_EQ(v.type, regtype::MultiSz);
  // Ten bytes are five UTF-16 units: "a", a terminator, "b", a terminator, and the further zero
  // that ends the whole list. None of the zeros may be trimmed.
  EXPECT_EQ(v.data.size(), 10u);
  ASSERT_EQ(store_->getValue("Vendor\\App", "Qword", v), regerr::Success);
  EXPECT_EQ(v.type, regtype::Qword);
  ASSERT_EQ(store_->getValue("Vendor\\App", "Odd", v), regerr::Success);
  // The 1234 in hex(1234) is read as hexadecimal, giving type 4660. It is no type with a name of
  // its own, so this also shows that unknown types pass through with their data untouched.
  EXPECT_EQ(v, (RegValue{0x1234, bytes({0xde, 0xad})}));
  ASSERT_EQ(store_->getValue("Vendor\\App", "Expand", v), regerr::Success);
  EXPECT_EQ(v.type, regtype::ExpandSz);
  // Ignoring case maps one character to one character: ö and Ö match, but ß is not widened to SS,
  // so GRÖSSE is a different name from Größe while grÖße on the next line is the same.
  ASSERT_EQ(store_->getValue("Vendor\\App\\Sub\\Deep", "GRÖSSE", v), regerr::FileNotFound);
  ASSERT_EQ(store_->getValue("Vendor\\App\\Sub\\Deep", "grÖße", v), regerr::Success);
  EXPECT_EQ(v.data, utf8ToUtf16le("Ключ") + std::string(2, '\0'));
  EXPECT_EQ(store_->keyExists("Vendor\\Old"), regerr::FileNotFound);
  std::string name;
  ASSERT_EQ(store_->keyName("VENDOR\\app\\SUB", name), regerr::Success);
  EXPECT_EQ(name, "Sub");  // case kept
}

// Runs one small tree through creation, replacement and deletion. The steps build on each other:
// A\B can't be deleted while C is below it, and the counts read near the end depend on the
// deletions before them.
TEST_P(StoreTest, KeysAndValuesChangeAsRegistryCallsDo) {
  bool created = false;
  // Missing parents are made along the way, and created tells about the last key of the path. That
  // is why A\B, made here as a parent, is reported as already there by the next call.
  ASSERT_EQ(store_->createKey("A\\B\\C", &created), regerr::Success);
  EXPECT_TRUE(created);
  ASSERT_EQ(store_->createKey("a\\b", &created), regerr::Success);
  EXPECT_FALSE(created);
  ASSERT_EQ(store_->setValue("A\\B", "V", {regtype::Dword, bytes({1, 0, 0, 0})}), regerr::Success);
  ASSERT_EQ(store_->setValue("A\\B", "v", {regtype::Dword, bytes({2, 0, 0, 0})}), regerr::Success);
  std::vector<std::string> names;
  ASSERT_EQ(store_->valueNames("A\\B", names), regerr::Success);
  EXPECT_EQ(names, std::vector<std::string>{"V"});             // replaced, first case kept
  EXPECT_EQ(store_->deleteKey("A\\B"), regerr::AccessDenied);  // has a subkey
  // The empty path is the root of the store, which can't be deleted.
  EXPECT_EQ(store_->deleteKey(""), regerr::AccessDenied);
  EXPECT_EQ(store_->deleteKey("A\\B\\C"), regerr::Success);
  EXPECT_EQ(store_->deleteValue("A\\B", "V"), regerr::Success);
  EXPECT_EQ(store_->deleteValue("A\\B", "V"), regerr::FileNotFound);
  RegKeyInfo info;
  ASSERT_EQ(store_->keyInfo("A", info), regerr::Success);
  // Only direct children count: B is still below A, and C was deleted from a level further down.
  EXPECT_EQ(info.subKeys, 1u);
  EXPECT_EQ(info.values, 0u);
  // The number is 1 January 1970 as a Windows file time, that is 11644473600 seconds since 1601 in
  // units of 100 ns. A time left at zero, or one given in Unix seconds, would fall below it.
  EXPECT_GT(info.lastWriteTime, 116444736000000000ULL);
  // The path is A followed by two backslashes. The empty parts after A don't make the call fail.
  EXPECT_EQ(store_->createKey("A\\\\"), regerr::Success);
  EXPECT_EQ(store_->keyInfo("Missing", info), regerr::FileNotFound);
}

// The names are created out of order and in mixed case. Comparing plain bytes would put "C" (0x43)
// before "a" (0x61); comparing the upper-cased names gives a, b, C, while the names come back in
// the case they were created with.
TEST_P(StoreTest, SubkeysEnumerateInUpperCaseNameOrder) {
  for (const char* n : {"b", "C", "a"}) ASSERT_EQ(store_->createKey(n), regerr::Success);
  std::vector<std::string> names;
  ASSERT_EQ(store_->subKeyNames("", names), regerr::Success);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "C"}));
}

TEST_P(StoreTest, ExportedTextLoadsBackToTheSameTree) {
  // The fixture spells the root key in full while the prefix here is the short HKLM, so the load
  // succeeds only if both forms are taken as the same root.
  ASSERT_EQ(loadRegText(kFixture, *store_, "HKLM\\SOFTWARE"), regerr::Success);
  std::string text = exportRegText(*store_, "Vendor", "HKEY_LOCAL_MACHINE\\SOFTWARE");
  MemoryRegistryStore copy;
  std::string error;
  ASSERT_EQ(loadRegText(text, copy, "HKEY_LOCAL_MACHINE\\SOFTWARE", &error), regerr::Success)
      << error;
  // The trees are compared through their exports: if the text lost or changed a value on its way
  // into the copy, the second export would differ from the first.
  EXPECT_EQ(exportRegText(copy, "Vendor", "HKEY_LOCAL_MACHINE\\SOFTWARE"), text);
}

// A value name may hold characters that have a meaning in the text format. Export has to write
// them so that neither the line structure nor the closing quote of the name is lost, and the
// parser has to undo exactly that.
TEST(RegTextTest, NamesWithLineBreaksQuotesAndNulsReadBack) {
  MemoryRegistryStore store;
  ASSERT_EQ(store.createKey("K"), regerr::Success);
  // The NUL is added as a single char, since a literal turned into a std::string would end at it.
  // The name therefore goes on with "end" after the NUL, and a reader that stops there returns a
  // shorter name.
  const std::string name = std::string("two\nlines\r \"q\" \\ ") + '\0' + "end";
  ASSERT_EQ(store.setValue("K", name, RegValue{regtype::Dword, bytes({1, 0, 0, 0})}),
            regerr::Success);
  const std::string text = exportRegText(store, "", "HKEY_LOCAL_MACHINE");
  MemoryRegistryStore copy;
  std::string error;
  ASSERT_EQ(loadRegText(text, copy, "HKEY_LOCAL_MACHINE", &error), regerr::Success) << error;
  std::vector<std::string> names;
  ASSERT_EQ(copy.valueNames("K", names), regerr::Success);
  EXPECT_EQ(names, std::vector<std::string>{name});
}

// The third argument names the runs, so a failure reads as Memory or Hive instead of as an index.
INSTANTIATE_TEST_SUITE_P(MemoryAndHive, StoreTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Hive" : "Memory"; });

TEST(RegTextTest, RejectsMalformedText) {
  // In order: no header, the header of another format, a value before any key, a key line without
  // its closing bracket, nine digits for a dword, an empty place between two commas, a type number
  // of 33 bits, a name whose quote closes after v= so that x follows where an equals sign belongs,
  // and text after a closed string.
  const char* bad[] = {
      "",
      "REGEDIT5\n[HKEY_CURRENT_USER\\X]\n",
      "Windows Registry Editor Version 5.00\n\"v\"=\"outside a key\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:123456789\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex:1,,2\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"v\"=hex(1ffffffff):00\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"v=\"x\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"v\"=\"x\" trailing\n",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(parseRegText(text, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

// The same bytes are loaded twice. FF FE marks them as UTF-16LE, so they are decoded before
// parsing. The second load gives a prefix that the key in the text does not lie under, and this is
// reported as an error instead of the key being skipped.
TEST(RegTextTest, ReadsUtf16WithByteOrderMarkAndKeysOutsideThePrefixFail) {
  std::string text = "\xFF\xFE" + utf8ToUtf16le(
                                      "Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_CURRENT_USER\\Software\\X]\r\n\"n\"=\"é\"\r\n");
  MemoryRegistryStore store;
  ASSERT_EQ(loadRegText(text, store, "HKEY_CURRENT_USER"), regerr::Success);
  RegValue v;
  ASSERT_EQ(store.getValue("Software\\X", "n", v), regerr::Success);
  EXPECT_EQ(v.data, utf8ToUtf16le("é") + std::string(2, '\0'));
  EXPECT_EQ(loadRegText(text, store, "HKEY_LOCAL_MACHINE\\SOFTWARE"), regerr::InvalidParameter);
}

TEST(RegfWriterTest, EmptyHiveHasAValidHeaderAndOpensInHivexsh) {
  std::string hive = emptyHiveBytes("ROOT", "\\SystemRoot\\System32\\Config\\SOFTWARE", 1);
  // The smallest hive is a header of 4096 bytes followed by one bin of 4096 bytes.
  ASSERT_EQ(hive.size(), 8192u);
  EXPECT_EQ(hive.substr(0, 4), "regf");
  // The checksum is the little-endian number at 0x1FC, right after the first 508 bytes of the
  // header. Each byte goes through uint8_t before it is widened, because a negative char would
  // otherwise set the upper bits of the result.
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<uint32_t>(static_cast<uint8_t>(hive[static_cast<size_t>(0x1FC + i)]))
              << (8 * i);
  EXPECT_EQ(stored, regfHeaderChecksum(hive));
  test::TempDir dir;
  test::writeFile(dir / "h", hive);
  // Listing an empty root prints nothing, and errors would be part of the output too, so an empty
  // string means hivexsh opened the hive and ran both commands.
  EXPECT_EQ(runHivexsh(dir / "h", "ls\nlsval\n"), "");
  HiveRegistryStore store(dir / "h");
  EXPECT_TRUE(store.openError().empty());
}

// Checks a commit from two sides: hivexsh reads the file without the program's own code, then a
// new store reads it again. The inner scope ends the writing store first, so what is read
// afterwards comes from the file and not from pending state.
TEST(HiveStoreTest, CommittedChangesSurviveReopeningAndHivexshReadsThem) {
  test::TempDir dir;
  ASSERT_FALSE(writeEmptyHive(dir / "NTUSER.DAT"));
  {
    HiveRegistryStore store(dir / "NTUSER.DAT");
    ASSERT_EQ(loadRegText(kFixture, store, "HKEY_LOCAL_MACHINE\\SOFTWARE"), regerr::Success);
    EXPECT_TRUE(store.dirty());
    ASSERT_EQ(store.flush(), regerr::Success);
    EXPECT_FALSE(store.dirty());
  }
  std::string out = runHivexsh(dir / "NTUSER.DAT", "cd Vendor\\App\nlsval\nls\n");
  EXPECT_NE(out.find("\"Number\"=dword:0000002a"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Bytes\"=hex(3):01,02,03,ff"), std::string::npos) << out;
  // hivexsh prints type numbers in decimal, so the fixture's hex(1234) appears as 4660.
  EXPECT_NE(out.find("\"Odd\"=hex(4660):de,ad"), std::string::npos) << out;
  EXPECT_NE(out.find("Sub"), std::string::npos) << out;
  HiveRegistryStore again(dir / "NTUSER.DAT");
  RegValue v;
  EXPECT_EQ(again.getValue("Vendor\\App\\Sub\\Deep", "Größe", v), regerr::Success);
  RegKeyInfo info;
  ASSERT_EQ(again.keyInfo("Vendor\\App", info), regerr::Success);
  EXPECT_GT(info.lastWriteTime, 116444736000000000ULL);  // stamped at the change
  // A finished flush leaves no temporary file beside the hive.
  EXPECT_FALSE(std::filesystem::exists(dir / "NTUSER.DAT.tmp"));
}

TEST(HiveStoreTest, TwoWritersOfOneHiveLoseNoChange) {
  test::TempDir dir;
  ASSERT_FALSE(writeEmptyHive(dir / "SYSTEM"));
  // Both stores open the file before either changes it, so each starts from the same empty hive.
  // If the second flush wrote out only what that store knows, the key "One" would be lost.
  HiveRegistryStore first(dir / "SYSTEM");
  HiveRegistryStore second(dir / "SYSTEM");
  ASSERT_EQ(first.createKey("One"), regerr::Success);
  // Keys created in numbers (written at once) are replayed as well.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(second.createKey("Many\\Key" + std::to_string(i)), regerr::Success);
  ASSERT_EQ(second.createKey("Two"), regerr::Success);
  ASSERT_EQ(second.setSecurity("Two", {"S-1-5-32-544", "", {}}), regerr::Success);
  ASSERT_EQ(first.flush(), regerr::Success);
  ASSERT_EQ(second.flush(), regerr::Success);  // reloads first's file, replays its own change
  // A third store, opened after both commits, sees only what reached the file.
  HiveRegistryStore reader(dir / "SYSTEM");
  EXPECT_EQ(reader.keyExists("One"), regerr::Success);
  EXPECT_EQ(reader.keyExists("Two"), regerr::Success);
  std::vector<std::string> many;
  ASSERT_EQ(reader.subKeyNames("Many", many), regerr::Success);
  EXPECT_EQ(many.size(), 100u);
  ASSERT_TRUE(reader.explicitSecurity("two"));
  EXPECT_EQ(reader.explicitSecurity("two")->owner, "S-1-5-32-544");
  // The first store loaded its view before the second one committed; refresh brings it up to the
  // file as it is now.
  first.refresh();
  EXPECT_EQ(first.keyExists("Two"), regerr::Success);
}

// Everything a store reads of a hive, as text: every key and value with its type and data.
std::string treeText(const std::filesystem::path& hive) {
  HiveRegistryStore store(hive);
  EXPECT_FALSE(store.damaged()) << store.openError();
  std::string out;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    out += "[" + path + "]\n";
    std::vector<std::string> names;
    EXPECT_EQ(store.valueNames(path, names), regerr::Success);
    for (const std::string& name : names) {
      RegValue v;
      EXPECT_EQ(store.getValue(path, name, v), regerr::Success);
      out += name + "=" + std::to_string(v.type) + ":" + v.data + "\n";
    }
    // The vector that held the value names is filled anew with the subkeys. Each level of the
    // recursion has its own, so the loop below is not disturbed by the calls it makes.
    EXPECT_EQ(store.subKeyNames(path, names), regerr::Success);
    for (const std::string& name : names) walk(path.empty() ? name : path + "\\" + name);
  };
  walk("");
  return out;
}

// hivex writes all of a key's values anew on each change and never reuses a freed cell: the
// store writes each changed key's values once per commit and compacts a hive whose free space
// passes 64 KiB, so many changes leave the hive the size of what it holds.
TEST(HiveStoreTest, ManyChangesLeaveTheHiveTheSizeOfWhatItHolds) {
  test::TempDir dir;
  const std::filesystem::path hive = dir / "SOFTWARE";
  ASSERT_FALSE(writeEmptyHive(hive));
  // A segment carries at most 16344 bytes, so 40000 bytes split into 16344 + 16344 + 7312.
  const std::string big(40000, '\x5b');  // big data: a segment list and three segments
  {
    HiveRegistryStore store(hive);
    ASSERT_EQ(store.setValue("", "root value", {regtype::Dword, "\x01\x02\x03\x04"}),
              regerr::Success);
    // setValue does not create a missing key. The call has to stand before createKey, which makes
    // Big as the parent of Below.
    ASSERT_EQ(store.setValue("Big", "data", {regtype::Binary, big}), regerr::FileNotFound);
    ASSERT_EQ(store.createKey("Big\\Below"), regerr::Success);
    ASSERT_EQ(store.setValue("Big", "data", {regtype::Binary, big}), regerr::Success);
    ASSERT_EQ(store.createKey("Run"), regerr::Success);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(store.setValue("Run", "value " + std::to_string(i),
                               {regtype::Sz, std::string(40, static_cast<char>('a' + i % 26))}),
                regerr::Success);
    RegValue v;
    // The values are still pending here, so the read must find them without a commit, and by a
    // name in another case.
    ASSERT_EQ(store.getValue("Run", "VALUE 999", v), regerr::Success);  // read before the commit
    // 999 % 26 is 11, which gives the letter l, the one searched for in the file below.
    EXPECT_EQ(v.data, std::string(40, static_cast<char>('a' + 999 % 26)));
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  // The size after the first commit is the measure for the later ones. Writing all values anew at
  // each of the 1000 changes would store 1 + 2 + ... + 1000 = 500500 value copies, far beyond the
  // 256 KiB allowed.
  const uintmax_t planted = std::filesystem::file_size(hive);
  EXPECT_LT(planted, 256u * 1024) << "each value written once";
  EXPECT_NE(treeText(hive).find("value 999=1:" + std::string(40, 'l')), std::string::npos);
  {
    // Every value changed once, half of them deleted, a key made and deleted again.
    HiveRegistryStore store(hive);
    // "Value 7" and "value 7" name the same value, so these calls replace the data and add
    // nothing. The name keeps its first spelling, which is checked further down.
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(store.setValue("Run", "Value " + std::to_string(i), {regtype::Sz, "changed"}),
                regerr::Success);
    for (int i = 0; i < 1000; i += 2)
      ASSERT_EQ(store.deleteValue("Run", "value " + std::to_string(i)), regerr::Success);
    // The deletion is not committed yet, but the store already answers as if the value were gone.
    ASSERT_EQ(store.deleteValue("Run", "value 0"), regerr::FileNotFound);
    ASSERT_EQ(store.createKey("Gone\\Deeper"), regerr::Success);
    // The child goes first, because a key with a subkey can't be deleted. Both keys are created
    // and deleted within one commit and must leave nothing in the file.
    ASSERT_EQ(store.deleteKey("Gone\\Deeper"), regerr::Success);
    ASSERT_EQ(store.deleteKey("Gone"), regerr::Success);
    std::vector<std::string> names;
    ASSERT_EQ(store.valueNames("Run", names), regerr::Success);
    ASSERT_EQ(names.size(), 500u);
    EXPECT_EQ(names.front(), "value 1");  // the first case kept
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  // Free space of up to 64 KiB may stay in the file before it is compacted, so the hive may exceed
  // its first size by that much.
  EXPECT_LE(std::filesystem::file_size(hive), planted + 64 * 1024);
  const std::string changed = treeText(hive);
  EXPECT_EQ(changed.find("value 0="), std::string::npos);
  EXPECT_NE(changed.find("value 1=1:changed"), std::string::npos);
  // The big value was not touched in this round. Finding all of its 40000 bytes shows that its
  // segments are carried along when the hive is rewritten.
  EXPECT_NE(changed.find("data=3:" + big), std::string::npos);
  EXPECT_NE(changed.find("root value=4:\x01\x02\x03\x04"), std::string::npos);
  EXPECT_EQ(changed.find("[Gone"), std::string::npos);
  // hivexsh, outside the program, reads the compacted hive too.
  const std::string out = runHivexsh(hive, "cd Run\nlsval\ncd \\Big\nls\n");
  EXPECT_NE(out.find("\"value 999\"="), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("Below"), std::string::npos) << out.substr(0, 400);
  {
    // Deleting what was planted gives the room back.
    HiveRegistryStore store(hive);
    // The even values are gone already, so deleting the odd ones empties Run.
    for (int i = 1; i < 1000; i += 2)
      ASSERT_EQ(store.deleteValue("Run", "value " + std::to_string(i)), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  EXPECT_LT(std::filesystem::file_size(hive), planted);
  // Compared as a whole, so a leftover value, a leftover key or a changed order shows up as well.
  // Run stays as an empty key.
  EXPECT_EQ(treeText(hive),
            "[]\nroot value=4:\x01\x02\x03\x04\n[Big]\ndata=3:" + big + "\n[Big\\Below]\n[Run]\n");
}

// A hive as hivexml reads it (outside the program), without times and cell offsets.
std::string hivexmlText(const std::filesystem::path& hive) {
  std::string xml = test::commandOutput("hivexml '" + hive.string() + "' 2>&1");
  xml = std::regex_replace(xml, std::regex("<mtime>[^<]*</mtime>"), "");
  return std::regex_replace(xml, std::regex("<byte_runs>[\\s\\S]*?</byte_runs>"), "");
}

// The reference count of the security cell the root key uses.
uint32_t rootSecurityReferences(const std::filesystem::path& hive) {
  const std::string b = test::readFile(hive);
  const auto at = [&](size_t o) { return hive_image::get32(b, o); };
  const size_t root = 0x1000 + at(0x24);
  return at(0x1000 + at(root + 48) + 16);
}

// Many keys created at once (an import) are written into the hive in one pass: the hive reads in
// hivex as the same keys and values added by hivex one by one do (hivexml), the lists in the
// order and with the hashes Windows keeps (a long one split under an ri list), the parent's
// security shared with one reference per key.
TEST(HiveStoreTest, AnImportOfManyKeysReadsAsKeysAddedOneByOne) {
  test::TempDir dir;
  const std::filesystem::path hive = dir / "SOFTWARE";
  const std::filesystem::path reference = dir / "reference";
  ASSERT_FALSE(writeEmptyHive(hive));
  {
    HiveRegistryStore store(hive);
    // A few keys exist before the import, among them first, middle and last names, so the new ones
    // have to be merged into a list already there and not just written as a new one.
    for (const char* k : {"Classes\\alpha", "Classes\\Mid", "Classes\\zeta", "Other"})
      ASSERT_EQ(store.createKey(k), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  // Both files start from the same bytes. One then gets the import through the store and the other
  // gets the same keys through hivex.
  std::filesystem::copy_file(hive, reference);

  // (path, dword value or -1)
  std::vector<std::pair<std::string, int>> keys;
  // 7919 and 700 share no factor, so i * 7919 % 700 gives each number from 0 to 699 once, in
  // scattered order: 0, 219, 438 and so on. Even and odd i use different prefixes and cases, so
  // the sort has to ignore case. Each third key has no value.
  for (int i = 0; i < 700; ++i)
    keys.emplace_back(
        (i % 2 ? "Classes\\Class" : "Classes\\class_") + std::to_string(i * 7919 % 700),
        i % 3 ? i : -1);
  // These cover a chain of new parents below an old key, names outside ASCII and a new key
  // directly under the root.
  keys.emplace_back("Classes\\New\\Deep\\Deeper", 5);
  keys.emplace_back("Other\\Größe", 6);
  keys.emplace_back("Other\\Ключ\\Sub", -1);
  keys.emplace_back("Fresh", 7);
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (const auto& [path, value] : keys) {
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + path + "]\n";
    if (value >= 0) {
      char line[64];
      std::snprintf(line, sizeof line, "\"Number\"=dword:%08x\n", value);
      text += line;
    }
    text += "\n";
  }
  {
    HiveRegistryStore store(hive);
    ASSERT_EQ(loadRegText(text, store, "HKEY_LOCAL_MACHINE\\SOFTWARE"), regerr::Success);
    // Deep is named only as a parent in the text, yet it is found, and in another case, while the
    // keys are still held back.
    EXPECT_EQ(store.keyExists("classes\\NEW\\deep"), regerr::Success);  // before the write
    RegValue v;
    // Class1 comes from i = 179, as 179 * 7919 % 700 is 1, and 179 is no multiple of 3, so it has
    // a value.
    ASSERT_EQ(store.getValue("Classes\\Class1", "Number", v), regerr::Success);  // written here
    std::vector<std::string> names;
    ASSERT_EQ(store.subKeyNames("Classes", names), regerr::Success);
    // Three old keys, 700 imported ones and New make 704.
    ASSERT_EQ(names.size(), 704u);
    EXPECT_EQ(names.front(), "alpha");
    EXPECT_EQ(names.back(), "zeta");
    // One more key after the bulk write, so that a single addition to the long list is covered
    // too.
    ASSERT_EQ(store.createKey("Classes\\zzLater"), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  {
    // An ASSERT leaves the test early; the deleter closes the hivex handle in that case as well.
    struct Close {
      void operator()(hive_h* h) const { hivex_close(h); }
    };
    std::unique_ptr<hive_h, Close> h(hivex_open(reference.c_str(), HIVEX_OPEN_WRITE));
    ASSERT_TRUE(h);
    // The store got this key on its own, after the import, so the reference needs it before the
    // two can be equal.
    keys.emplace_back("Classes\\zzLater", -1);
    for (const auto& [path, value] : keys) {
      hive_node_h node = hivex_root(h.get());
      for (std::string_view part : splitKeyPath(path)) {
        const std::string name(part);
        // The child is looked up before it is added, since many paths share a parent such as
        // Classes, and adding it blindly would give it a twin. A handle of 0 means there is none.
        hive_node_h child = hivex_node_get_child(h.get(), node, name.c_str());
        if (!child) child = hivex_node_add_child(h.get(), node, name.c_str());
        ASSERT_NE(child, 0u) << path;
        node = child;
      }
      if (value < 0) continue;
      // The largest value is 698, so two bytes are enough: 0x2BA becomes BA 02 00 00.
      char data[4] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8), 0, 0};
      hive_set_value set{const_cast<char*>("Number"), hive_t_REG_DWORD, 4, data};
      ASSERT_EQ(hivex_node_set_values(h.get(), node, 1, &set, 0), 0);
    }
    // Without a file name hivex writes back to the file it opened.
    ASSERT_EQ(hivex_commit(h.get(), nullptr, 0), 0);
  }
  const std::string written = hivexmlText(hive);
  // hivexml's errors are part of the text, so two failed runs could look alike. Finding a known
  // key first shows that a tree was read.
  EXPECT_NE(written.find("Deeper"), std::string::npos) << written.substr(0, 300);
  EXPECT_EQ(written, hivexmlText(reference));
  // The XML says nothing about shared security, so the count is compared directly.
  EXPECT_EQ(rootSecurityReferences(hive), rootSecurityReferences(reference));

  // The long list: an ri list of lh leaves, each child where Windows looks for it (names
  // upper-cased in order, each hash the upper-cased name's).
  const std::string b = test::readFile(hive);
  // The span only points into b, so b has to outlive it and the cells read through it.
  const std::span<const uint8_t> img = hive_image::bytesOf(b);
  HiveCells cells(img);
  std::vector<size_t> top, classes;
  ASSERT_TRUE(cells.children(cells.root(), top));
  std::string name;
  size_t classesNode = 0;
  for (size_t c : top)
    if (cells.nodeName(c, name) && name == "Classes") classesNode = c;
  ASSERT_TRUE(cells.children(classesNode, classes));
  ASSERT_EQ(classes.size(), 705u);
  std::string previous;
  for (size_t c : classes) {
    ASSERT_TRUE(cells.nodeName(c, name));
    // The comparison is strict, so it rules out two names that differ only in case as well as a
    // wrong order. The empty first value of previous sorts before any name.
    EXPECT_LT(toUpper(previous), toUpper(name));
    previous = name;
  }
  // The key cell holds the offset of its subkey list at 32. In a list cell the 4-byte size comes
  // first, then a two-letter signature, a 16-bit count, and the entries from 8 on.
  const size_t list = 0x1000 + hive_image::get32(b, classesNode + 32);
  EXPECT_EQ(b.substr(list + 4, 2), "ri");
  const size_t leaf = 0x1000 + hive_image::get32(b, list + 8);
  ASSERT_EQ(b.substr(leaf + 4, 2), "lh");
  // The first leaf has to be full: the list is split because it is too long, not into arbitrary
  // pieces.
  EXPECT_EQ(hive_image::get16(b, leaf + 6), kLeafEntries);
  // The hash runs over the upper-cased name, times 37 plus the next byte, modulo 2^32. For
  // "alpha", the first child, it goes 65, 2481, 91877, 3399521, 125782342. In an lh leaf the hash
  // follows the child's offset, hence 8 and 12 below.
  uint32_t hash = 0;
  ASSERT_TRUE(cells.nodeName(0x1000 + hive_image::get32(b, leaf + 8), name));
  for (char c : toUpper(name)) hash = hash * 37 + static_cast<uint8_t>(c);
  EXPECT_EQ(hive_image::get32(b, leaf + 12), hash) << name;
}

// Parents whose cells are not what they should be leave the image as it was; no cell is read
// outside the image.
TEST(HiveAppendTest, DamagedParentsLeaveTheImageAsItWas) {
  test::TempDir dir;
  ASSERT_FALSE(writeEmptyHive(dir / "h"));
  {
    HiveRegistryStore store(dir / "h");
    ASSERT_EQ(store.createKey("A\\B"), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  const std::string good = test::readFile(dir / "h");
  const auto u32 = [&](const std::string& b, size_t o) { return hive_image::get32(b, o); };
  const size_t root = 0x1000 + u32(good, 0x24);
  const size_t rootList = 0x1000 + u32(good, root + 32);
  const size_t rootSecurity = 0x1000 + u32(good, root + 48);
  // A parent is either the file offset of a key cell or kNewKeyParent plus an index into this same
  // list. Here Y goes below entry 0, which is X.
  const std::vector<NewHiveKey> add{{root, "X", 1}, {kNewKeyParent, "Y", 1}};
  {
    std::string image = good;
    const auto nodes = appendHiveKeys(image, add);
    ASSERT_TRUE(nodes.has_value());
    HiveCells cells(hive_image::bytesOf(image));
    std::vector<size_t> children;
    ASSERT_TRUE(cells.children((*nodes)[0], children));
    EXPECT_EQ(children, std::vector<size_t>{(*nodes)[1]});
  }
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<NewHiveKey> keys;
  };
  const auto put = [](std::string& b, size_t o, uint32_t v) { hive_image::put32(b, o, v); };
  // The first five and the last damage the image, the others leave it intact and ask for something
  // impossible. A used cell has a negative size, so writing 0x10 marks the list as free.
  // 0xFFFFFFF0 plus 0x1000 would wrap round in 32 bits. kNewKeyParent + 1 in entry 0 names a
  // parent that comes later in the list. "a" collides with the existing A, "q" with the new Q, and
  // a name of 256 characters is one over the registry's limit of 255.
  const std::vector<Case> cases = {
      {"bins past the file", [&](std::string& b) { put(b, 0x28, 0x100000); }, add},
      {"list freed", [&](std::string& b) { put(b, rootList, 0x10); }, add},
      {"list outside", [&](std::string& b) { put(b, root + 32, 0x7FFFFFF0); }, add},
      {"security no sk", [&](std::string& b) { b[rootSecurity + 4] = 'x'; }, add},
      {"security outside", [&](std::string& b) { put(b, root + 48, 0xFFFFFFF0); }, add},
      {"parent no key", [](std::string&) {}, {{rootList, "X", 1}}},
      {"parent outside", [](std::string&) {}, {{size_t{1} << 40, "X", 1}}},
      {"later parent", [](std::string&) {}, {{kNewKeyParent + 1, "X", 1}, {root, "Y", 1}}},
      {"twin of a child", [](std::string&) {}, {{root, "a", 1}}},
      {"twin names", [](std::string&) {}, {{root, "Q", 1}, {root, "q", 1}}},
      {"empty name", [](std::string&) {}, {{root, "", 1}}},
      {"long name", [](std::string&) {}, {{root, std::string(256, 'n'), 1}}},
      {"truncated", [](std::string& b) { b.resize(b.size() - 8); }, add},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = good;
    c.damage(image);
    // Taken after the damage, because the image has to stay as the call received it.
    const std::string before = image;
    EXPECT_FALSE(appendHiveKeys(image, c.keys).has_value());
    // Compared as a bool, so a failure does not print two whole binary images.
    EXPECT_TRUE(image == before);
  }
}

// The compactor over the seeds of its fuzz target (hives with odd names, big data, a name past
// its cell, truncated): no read outside, a damaged reached cell refused, and a compacted hive
// compacts to the same bytes.
TEST(HiveCompactTest, SeedsCompactOnceAndForAll) {
  size_t compacted = 0;
  for (const auto& seed :
       std::filesystem::directory_iterator(test::sourceDir() / "fuzz/corpus/hivecompact")) {
    SCOPED_TRACE(seed.path().filename().string());
    const std::string bytes = test::readFile(seed.path());
    (void)hiveFreeBytes(hive_image::bytesOf(bytes));
    const std::optional<std::string> once = compactHive(hive_image::bytesOf(bytes));
    // A refused seed is a valid outcome; the count kept below makes sure that not all of them are
    // refused.
    if (!once) continue;
    ++compacted;
    // Compacting may leave some free space, such as the rest of a bin, but it must stay under
    // 0x8000 bytes, half of the 64 KiB at which a store compacts.
    EXPECT_EQ(hiveFreeBytes(hive_image::bytesOf(*once)) < 0x1000 * 8, true);
    // The result of compacting is itself a valid hive, and a second pass finds nothing to move or
    // drop.
    const std::optional<std::string> twice = compactHive(hive_image::bytesOf(*once));
    ASSERT_TRUE(twice.has_value());
    EXPECT_TRUE(*twice == *once);
  }
  EXPECT_GE(compacted, 3u);
}

TEST(HiveStoreTest, DamagedFilesAreErrorsAndAreNeverRewritten) {
  test::TempDir dir;
  std::string good = emptyHiveBytes("ROOT", "", 1);
  std::string badSignature = good;
  badSignature[0] = 'X';
  std::string badChecksum = good;
  // XOR with a number other than zero changes the byte whatever it was, so the checksum is sure to
  // be wrong.
  badChecksum[0x1FC] = static_cast<char>(badChecksum[0x1FC] ^ 0x5A);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated header", good.substr(0, 100)},
      {"truncated bin", good.substr(0, 4096 + 40)},
      {"bad signature", badSignature},
      {"bad checksum", badChecksum},
      {"garbage", std::string(8192, '\x7f')},
  };
  // The constructor does not fail on a bad file. The store remembers the error, and later calls
  // answer BadDb. Since createKey was refused, no change is pending and flush has nothing to
  // write, so the bytes on disk have to be the same afterwards.
  for (const auto& [name, bytesOnDisk] : cases) {
    test::writeFile(dir / name, bytesOnDisk);
    HiveRegistryStore store(dir / name);
    EXPECT_TRUE(store.damaged()) << name;
    EXPECT_FALSE(store.openError().empty()) << name;
    EXPECT_EQ(store.keyExists(""), regerr::BadDb) << name;
    EXPECT_EQ(store.createKey("X"), regerr::BadDb) << name;
    EXPECT_EQ(store.flush(), regerr::Success) << name;  // nothing pending
    EXPECT_EQ(test::readFile(dir / name), bytesOnDisk) << name;
  }
  // A file that is not there gives the same error as a damaged one; it is not taken for an empty
  // hive.
  HiveRegistryStore missing(dir / "missing");
  EXPECT_EQ(missing.keyExists(""), regerr::BadDb);
}

// One list is broken while the rest of the hive is good. Reading and changing the other keys goes
// on, but once the damage has been noticed nothing is committed, not even a change to a good key.
TEST(HiveStoreTest, ADamagedSubkeyListIsAnErrorOfThatKeyOnly) {
  test::TempDir dir;
  ASSERT_FALSE(writeEmptyHive(dir / "h"));
  {
    HiveRegistryStore store(dir / "h");
    ASSERT_EQ(store.createKey("Good\\Child"), regerr::Success);
    ASSERT_EQ(store.createKey("Bad\\Child"), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  // Point the subkey list of "Bad" outside the file.
  std::string image = test::readFile(dir / "h");
  // ASCII key names are stored with one byte per character, so the name can be found as plain
  // text.
  size_t at = image.find("Bad");
  ASSERT_NE(at, std::string::npos);
  size_t nk = at - 80;  // the name follows the 80-byte fixed part of the key cell
  ASSERT_EQ(image.substr(nk + 4, 2), "nk");
  // Four bytes of 0x7f make the offset 0x7F7F7F7F, far past the end of this small file. The
  // header's checksum covers only the header, so the hive still opens and the damage shows only
  // when the list is read.
  for (size_t i = 0; i < 4; ++i) image[nk + 32 + i] = '\x7f';
  test::writeFile(dir / "h", image);
  HiveRegistryStore store(dir / "h");
  std::vector<std::string> names;
  EXPECT_EQ(store.subKeyNames("Good", names), regerr::Success);
  EXPECT_EQ(store.subKeyNames("Bad", names), regerr::BadDb);
  // The damage was found by reading Bad's list just before, not by opening the file.
  EXPECT_TRUE(store.damaged());
  EXPECT_EQ(store.setValue("Good", "v", {regtype::Sz, std::string(2, '\0')}), regerr::Success);
  EXPECT_EQ(store.flush(), regerr::BadDb);
  EXPECT_EQ(test::readFile(dir / "h"), image);
}

// hivex's limits on the lists it reads (hivex-internal.h).
constexpr size_t kHivexMaxSubkeys = 70000, kHivexMaxValues = 110000;

// A hive whose key "Big" has one subkey more than hivex reads, in two lf lists under an ri list,
// and whose key "Wide" has one value more. The keys and values past the first are copies of the
// first, made by hand (hivex would write the whole list anew for each one added).
std::string hiveOverHivexLimits(const std::filesystem::path& file) {
  using namespace hive_image;
  // 70001 subkeys do not fit the 16-bit count of one list, so they are split into 35000 and 35001
  // under the ri list.
  constexpr size_t kSubkeys = kHivexMaxSubkeys + 1, kValues = kHivexMaxValues + 1;
  constexpr size_t kFirstList = kSubkeys / 2;
  {
    HiveRegistryStore store(file);
    EXPECT_EQ(store.createKey("Big\\k00000"), regerr::Success);
    EXPECT_EQ(store.createKey("Wide"), regerr::Success);
    // Data of four bytes or less lies inside the value cell itself, so copying that cell copies
    // the whole value and no data cells are needed.
    EXPECT_EQ(store.setValue("Wide", "v000000", {regtype::Dword, std::string(4, '\x07')}),
              regerr::Success);
    EXPECT_EQ(store.createKey("Other"), regerr::Success);
    EXPECT_EQ(store.flush(), regerr::Success);
  }
  size_t big = 0, first = 0, wide = 0, firstValue = 0;
  {
    // Opened for reading only. hivex's handles are the file offsets of the cells, so they are used
    // as positions in the image below.
    std::unique_ptr<hive_h, int (*)(hive_h*)> h(hivex_open(file.c_str(), 0), hivex_close);
    if (!h) return {};
    const size_t root = hivex_root(h.get());
    big = hivex_node_get_child(h.get(), root, "Big");
    first = hivex_node_get_child(h.get(), big, "k00000");
    wide = hivex_node_get_child(h.get(), root, "Wide");
    firstValue = hivex_node_get_value(h.get(), wide, "v000000");
  }
  if (!big || !first || !wide || !firstValue) return {};
  std::string image = test::readFile(file);
  // Used cells have a negative size, and it includes the 4-byte size field. reserve is asked for
  // the content alone, hence the - 4 below.
  const auto nkSize = static_cast<size_t>(-cellSize(image, first));
  const auto vkSize = static_cast<size_t>(-cellSize(image, firstValue));
  BinAppender bin(image);
  // Entry 0 of each vector is the sample cell that exists already; new cells are reserved from 1
  // on.
  std::vector<size_t> keys{first}, values{firstValue};
  for (size_t i = 1; i < kSubkeys; ++i) keys.push_back(bin.reserve(nkSize - 4));
  for (size_t i = 1; i < kValues; ++i) values.push_back(bin.reserve(vkSize - 4));
  // Four bytes for signature and count, then eight for each entry: 280004 bytes for the first list
  // and 280012 for the second.
  const size_t lists[2] = {bin.reserve(4 + kFirstList * 8),
                           bin.reserve(4 + (kSubkeys - kFirstList) * 8)};
  const size_t ri = bin.reserve(4 + 2 * 4);
  // A value list has no signature or count of its own, just offsets; the count stands in the key.
  const size_t valueList = bin.reserve(kValues * 4);
  bin.finish();
  char name[8];  // k00000 to k70000, v000000 to v110000
  for (size_t i = 0; i < kSubkeys; ++i) {
    std::snprintf(name, sizeof name, "k%05zu", i);
    if (i > 0) {
      // The copy starts after the size field, so the new cell keeps its own. The copied parent
      // offset already points to Big, and the name has the same length as the sample's, so its
      // length field stays right.
      image.replace(keys[i] + 4, nkSize - 4, image, first + 4, nkSize - 4);
      image.replace(keys[i] + kNkName, 6, name);
    }
    // Key 34999 is the last entry of the first list, and key 35000 the first of the second, at
    // lists[1] + 8. As the numbers are padded with zeros, the order of the numbers is also the
    // order of the names.
    const size_t entry =
        i < kFirstList ? lists[0] + 8 + i * 8 : lists[1] + 8 + (i - kFirstList) * 8;
    put32(image, entry, stored(keys[i]));
    image.replace(entry + 4, 4, name, 4);  // an lf entry's hint: the name's first letters
  }
  for (size_t l = 0; l < 2; ++l) {
    image.replace(lists[l] + 4, 2, "lf");
    put16(image, lists[l] + 6, static_cast<uint16_t>(l == 0 ? kFirstList : kSubkeys - kFirstList));
    put32(image, ri + 8 + l * 4, stored(lists[l]));
  }
  image.replace(ri + 4, 2, "ri");
  put16(image, ri + 6, 2);
  // Only now do the keys point to the new lists. Count and list have to be changed together, as
  // the old list of one entry does not match the new count.
  put32(image, big + kNkSubkeyCount, kSubkeys);
  put32(image, big + kNkSubkeyList, stored(ri));
  for (size_t i = 0; i < kValues; ++i) {
    std::snprintf(name, sizeof name, "v%06zu", i);
    if (i > 0) {
      image.replace(values[i] + 4, vkSize - 4, image, firstValue + 4, vkSize - 4);
      image.replace(values[i] + 4 + 20, 7, name);  // a value's name follows its 20-byte head
    }
    put32(image, valueList + 4 + i * 4, stored(values[i]));
  }
  put32(image, wide + kNkValueCount, kValues);
  put32(image, wide + kNkValueList, stored(valueList));
  seal(image);
  test::writeFile(file, image);
  return image;
}

// A list that is too long for hivex is not damage: it gives CantRead for that key, the store does
// not count as damaged, and other changes can still be committed, unlike with a broken list.
TEST(HiveStoreTest, KeysPastHivexLimitsFailAloneAndChangesAreStillCommitted) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "h";
  ASSERT_FALSE(writeEmptyHive(file));
  ASSERT_FALSE(hiveOverHivexLimits(file).empty());
  std::vector<std::string> names;
  {
    HiveRegistryStore store(file);
    // Nothing has been changed yet, and both long lists are read in full. k70000 is the last of
    // the 70001 keys, as counting starts at 0.
    ASSERT_EQ(store.subKeyNames("Big", names), regerr::Success);
    ASSERT_EQ(names.size(), kHivexMaxSubkeys + 1);
    EXPECT_EQ(names.back(), "k70000");
    ASSERT_EQ(store.valueNames("Wide", names), regerr::Success);
    EXPECT_EQ(names.size(), kHivexMaxValues + 1);
  }
  {
    // After the first change hivex reads the tree, and refuses these two keys' lists.
    HiveRegistryStore store(file);
    ASSERT_EQ(store.createKey("Other\\New"), regerr::Success);
    EXPECT_EQ(store.subKeyNames("Big", names), regerr::CantRead);
    // The answer is CantRead and not FileNotFound, because a caller told that the key is missing
    // might go on to create it.
    EXPECT_EQ(store.keyExists("Big\\k00042"), regerr::CantRead);
    EXPECT_EQ(store.createKey("Big\\k00042"), regerr::CantRead) << "never a second k00042";
    EXPECT_EQ(store.valueNames("Wide", names), regerr::CantRead);
    EXPECT_EQ(store.setValue("Wide", "v000001", {regtype::Dword, std::string(4, '\0')}),
              regerr::CantRead);
    EXPECT_FALSE(store.damaged());
    EXPECT_EQ(store.keyExists(""), regerr::Success);
    EXPECT_EQ(store.setValue("Other", "kept", {regtype::Dword, std::string(4, '\x01')}),
              regerr::Success);
    EXPECT_EQ(store.flush(), regerr::Success);
  }
  // A new store reads what was committed: both changes to Other are there, and the two long lists
  // still have all of their entries although hivex could not read them during the commit.
  HiveRegistryStore reread(file);
  EXPECT_EQ(reread.keyExists("Other\\New"), regerr::Success);
  EXPECT_EQ(reread.valueNames("Other", names), regerr::Success);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  ASSERT_EQ(reread.subKeyNames("Big", names), regerr::Success);
  EXPECT_EQ(names.size(), kHivexMaxSubkeys + 1);
  ASSERT_EQ(reread.valueNames("Wide", names), regerr::Success);
  EXPECT_EQ(names.size(), kHivexMaxValues + 1);
}

}  // namespace
}  // namespace nimbrel::platform
