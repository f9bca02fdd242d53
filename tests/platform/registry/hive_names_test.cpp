// Names and values of real hives that are not what hivex writes: key and value names with
// unpaired surrogates (listed, opened, changed, deleted and created, and written back as the
// hive stores them), a name that runs past its cell (damage, never a key left out), and a value
// of no data whose data offset is 0xFFFFFFFF (empty, as Windows reads it).
#include <gtest/gtest.h>
#include <hivex.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "hive_image.h"
#include "platform/registry/hive_cells.h"
#include "platform/registry/hive_names.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/regf_writer.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {
using namespace hive_image;

TEST(HiveNamesTest, TheLosslessFormRoundTripsAnyUnits) {
  const struct {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"plain", "plain"},
      {u"Größe", "Größe"},
      {u"\xD83D\xDE00", "😀"},
      {u"\xD800", "\xEF\xB7\x90\xEE\x80\x80"},
      {u"a\xDFFF"
       u"b",
       "a\xEF\xB7\x90\xEE\x9F\xBF"
       "b"},
      {u"\xDE00\xD83D", "\xEF\xB7\x90\xEE\x98\x80\xEF\xB7\x90\xEE\x80\xBD"},  // reversed pair
      {u"\xFDD0", "\xEF\xB7\x90\xEF\xB7\x90"},
      {u"\xFDD0\xE000", "\xEF\xB7\x90\xEF\xB7\x90\xEE\x80\x80"},  // not a surrogate
      {u"\xE000", "\xEE\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nameToUtf8(c.units), c.text);
    EXPECT_EQ(nameToUtf16(c.text), c.units);
  }
  // An escape followed by anything else is itself.
  EXPECT_EQ(nameToUtf16("\xEF\xB7\x90"
                        "x"),
            u"\xFDD0"
            u"x");
  EXPECT_EQ(nameToUtf16("\xEF\xB7\x90"), u"\xFDD0");
}

// Units whose stored form replaces a marker in a name hivex wrote (UTF-16, as "键" makes it).
const std::u16string kHighAlone =
                         u"\xD800"
                         u"1",
                     kLowAlone =
                         u"\xDC01"
                         u"2",
                     kEscape =
                         u"\xFDD0"
                         u"3",
                     kOddValue =
                         u"\xD83D"
                         u"v";

struct OddHive {
  test::TempDir dir;
  std::filesystem::path file = dir / "NTUSER.DAT";
  std::string bytes;
  size_t high = 0, low = 0, escape = 0, plain = 0, oddValue = 0, empty = 0;
};

// Replaces the stored UTF-16 name of a key node or value cell by units of the same length.
void storeName(std::string& image, size_t nameAt, const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) put16(image, nameAt + 2 * i, units[i]);
}

void buildOddHive(OddHive& h) {
  ASSERT_FALSE(writeEmptyHive(h.file));
  {
    HiveRegistryStore store(h.file);
    for (const char* key : {"Odd\\键1", "Odd\\键2", "Odd\\键3", "Odd\\Plain\\Child"})
      ASSERT_EQ(store.createKey(key), regerr::Success);
    ASSERT_EQ(store.setValue("Odd\\键1", "键v", {regtype::Dword, std::string(4, '\x07')}),
              regerr::Success);
    ASSERT_EQ(store.setValue("Odd\\键1", "plain", {regtype::Sz, std::string(2, '\0')}),
              regerr::Success);
    ASSERT_EQ(store.setValue("Odd\\Plain", "empty", {regtype::Binary, ""}), regerr::Success);
    ASSERT_EQ(store.setValue("Odd\\Plain", "t201", {0x201, std::string("a\0\0\0", 4)}),
              regerr::Success);
    ASSERT_EQ(store.setValue("Odd\\Plain", "t1f4", {0x1F4, "\x01"}), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  std::unique_ptr<hive_h, int (*)(hive_h*)> hx(hivex_open(h.file.c_str(), 0), hivex_close);
  ASSERT_TRUE(hx);
  const size_t odd = hivex_node_get_child(hx.get(), hivex_root(hx.get()), "Odd");
  h.high = hivex_node_get_child(hx.get(), odd, "键1");
  h.low = hivex_node_get_child(hx.get(), odd, "键2");
  h.escape = hivex_node_get_child(hx.get(), odd, "键3");
  h.plain = hivex_node_get_child(hx.get(), odd, "Plain");
  ASSERT_TRUE(h.high && h.low && h.escape && h.plain);
  h.oddValue = hivex_node_get_value(hx.get(), h.high, "键v");
  h.empty = hivex_node_get_value(hx.get(), h.plain, "empty");
  ASSERT_TRUE(h.oddValue && h.empty);
  h.bytes = test::readFile(h.file);
  storeName(h.bytes, h.high + kNkName, kHighAlone);
  storeName(h.bytes, h.low + kNkName, kLowAlone);
  storeName(h.bytes, h.escape + kNkName, kEscape);
  storeName(h.bytes, h.oddValue + 4 + 20, kOddValue);
  // No data, kept as Windows may keep it: length 0 without the inline mark, offset 0xFFFFFFFF.
  put32(h.bytes, h.empty + kVkDataLength, 0);
  put32(h.bytes, h.empty + kVkDataOffset, 0xFFFFFFFF);
  test::writeFile(h.file, h.bytes);
}

std::string name(const std::u16string& units) { return nameToUtf8(units); }
std::string odd(const std::u16string& units) { return "Odd\\" + nameToUtf8(units); }

std::set<std::string> subkeys(HiveRegistryStore& store, std::string_view path) {
  std::vector<std::string> names;
  EXPECT_EQ(store.subKeyNames(path, names), regerr::Success);
  return {names.begin(), names.end()};
}
std::set<std::string> values(HiveRegistryStore& store, std::string_view path) {
  std::vector<std::string> names;
  EXPECT_EQ(store.valueNames(path, names), regerr::Success);
  return {names.begin(), names.end()};
}

// The stored UTF-16 names of every key node and value of a hive file.
std::set<std::u16string> storedNames(const std::string& image) {
  std::set<std::u16string> out;
  forEachNamedCell(bytesOf(image), [&](size_t, size_t at, size_t length, bool utf16) {
    if (!utf16) return;
    std::u16string units(length / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = get16(image, at + 2 * i);
    out.insert(units);
  });
  return out;
}

TEST(HiveNamesTest, KeysWithUnpairedSurrogatesAreListedOpenedChangedAndDeleted) {
  OddHive h;
  buildOddHive(h);
  ASSERT_FALSE(HasFailure());
  const std::set<std::string> listed = {name(kHighAlone), name(kLowAlone), name(kEscape), "Plain"};
  {
    HiveRegistryStore store(h.file);
    EXPECT_EQ(subkeys(store, "Odd"), listed);
    EXPECT_EQ(store.keyExists(odd(kLowAlone)), regerr::Success);
    EXPECT_EQ(store.keyExists(odd(u"\xD801"
                                  u"1")),
              regerr::FileNotFound);  // another surrogate
    EXPECT_EQ(values(store, odd(kHighAlone)), (std::set<std::string>{name(kOddValue), "plain"}));
    RegValue v;
    ASSERT_EQ(store.getValue(odd(kHighAlone), name(kOddValue), v), regerr::Success);
    EXPECT_EQ(v.data, std::string(4, '\x07'));
    ASSERT_EQ(store.getValue("Odd\\Plain", "empty", v), regerr::Success);
    EXPECT_EQ(v.type, regtype::Binary);
    EXPECT_EQ(v.data, "");

    // Changed through hivex: the same names, and every change lands on the key it names.
    ASSERT_EQ(store.setValue(odd(kHighAlone), "new", {regtype::Dword, std::string(4, '\x01')}),
              regerr::Success);
    EXPECT_EQ(subkeys(store, "Odd"), listed);
    EXPECT_EQ(values(store, odd(kHighAlone)),
              (std::set<std::string>{name(kOddValue), "plain", "new"}));
    ASSERT_EQ(store.getValue("Odd\\Plain", "empty", v), regerr::Success);
    EXPECT_EQ(v.data, "");
    EXPECT_EQ(store.deleteValue(odd(kHighAlone), name(kOddValue)), regerr::Success);
    EXPECT_EQ(store.deleteKey(odd(kLowAlone)), regerr::Success);
    EXPECT_EQ(store.deleteKey("Odd\\Plain\\Child"), regerr::Success);
    EXPECT_EQ(store.deleteKey("Odd\\Plain"), regerr::Success);  // with its empty value
    const std::u16string created =
        u"\xDBFF"
        u"new";
    EXPECT_EQ(store.createKey(odd(created)), regerr::Success);
    EXPECT_EQ(store.setValue(odd(created), name(u"\xDC00"), {regtype::Sz, std::string(2, '\0')}),
              regerr::Success);
    // A real name that is a stand-in hivex holds for another is refused, never confused.
    EXPECT_EQ(store.createKey(odd(u"\xE000"
                                  u"1")),
              regerr::InvalidParameter);
    EXPECT_EQ(subkeys(store, "Odd"),
              (std::set<std::string>{name(kHighAlone), name(kEscape), name(created)}));
    ASSERT_EQ(store.flush(), regerr::Success);
  }

  // The file holds the names as they were stored, and no stand-in.
  const std::string written = test::readFile(h.file);
  const std::set<std::u16string> stored = storedNames(written);
  for (const std::u16string& units : {kHighAlone, kEscape,
                                      std::u16string(u"\xDBFF"
                                                     u"new"),
                                      std::u16string(u"\xDC00")})
    EXPECT_EQ(stored.count(units), 1u) << name(units);
  for (const std::u16string& units : stored)
    for (char16_t u : units) EXPECT_FALSE(u >= 0xE000 && u <= 0xF7FF) << name(units);
  HiveRegistryStore reread(h.file);
  EXPECT_EQ(subkeys(reread, "Odd"), (std::set<std::string>{name(kHighAlone), name(kEscape),
                                                           name(u"\xDBFF"
                                                                u"new")}));
  EXPECT_EQ(values(reread, odd(kHighAlone)), (std::set<std::string>{"plain", "new"}));

  // The key made with an odd name is hashed in its parent's list as the format hashes it.
  HiveCells cells(bytesOf(written));
  std::vector<size_t> kids;
  size_t oddKey = 0, created = 0;
  ASSERT_TRUE(cells.children(cells.root(), kids));
  for (size_t k : kids) {
    std::string n;
    if (cells.nodeName(k, n) && n == "Odd") oddKey = k;
  }
  ASSERT_TRUE(cells.children(oddKey, kids));
  for (size_t k : kids) {
    std::string n;
    if (cells.nodeName(k, n) && n == name(u"\xDBFF"
                                          u"new"))
      created = k;
  }
  ASSERT_NE(created, 0u);
  uint32_t hash = 0;
  for (char16_t u : std::u16string(u"\xDBFF"
                                   u"NEW"))
    hash = hash * 37 + u;
  const size_t list = 0x1000 + get32(written, oddKey + kNkSubkeyList);
  ASSERT_EQ(written.substr(list + 4, 2), "lh");
  bool hashed = false;
  for (size_t i = 0; i < get16(written, list + 6); ++i)
    if (0x1000 + get32(written, list + 8 + i * 8) == created)
      hashed = get32(written, list + 12 + i * 8) == hash;
  EXPECT_TRUE(hashed);
}

TEST(HiveNamesTest, ANameLongerThanItsCellIsDamageNeverAKeyLeftOut) {
  for (bool changedFirst : {false, true}) {
    SCOPED_TRACE(changedFirst ? "after a change (hivex reads)" : "unchanged (cells read)");
    OddHive h;
    buildOddHive(h);
    ASSERT_FALSE(HasFailure());
    std::string image = h.bytes;
    put16(image, h.low + kNkNameLength, 0x7FFF);
    put16(image, h.oddValue + kVkNameLength, 0x7FFF);
    test::writeFile(h.file, image);
    HiveRegistryStore store(h.file);
    if (changedFirst) {
      ASSERT_EQ(store.createKey("Elsewhere"), regerr::Success);
    }
    std::vector<std::string> names;
    EXPECT_EQ(store.subKeyNames("Odd", names), regerr::BadDb);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(store.keyExists(odd(kEscape)), regerr::BadDb);  // listed after the damaged one
    EXPECT_EQ(store.valueNames(odd(kHighAlone), names), regerr::BadDb);
    EXPECT_TRUE(store.damaged());
    EXPECT_EQ(store.flush(), changedFirst ? regerr::BadDb : regerr::Success);
    EXPECT_EQ(test::readFile(h.file), image);
  }
}

// The seeds of the hive and hivecells fuzz targets of these shapes are made here: with
// NIMBREL_WRITE_FUZZ_SEEDS set to the corpus folder (scripts/fixtures/make-hive-fuzz-seeds.sh)
// they are written; every run checks that the seeds checked in still hold them.
TEST(HiveNamesTest, FuzzSeedsHoldTheOddShapes) {
  OddHive h;
  buildOddHive(h);
  ASSERT_FALSE(HasFailure());
  std::string pastCell = h.bytes;
  put16(pastCell, h.low + kNkNameLength, 0x7FFF);
  const std::pair<const char*, const std::string*> seeds[] = {{"odd-names.hive", &h.bytes},
                                                              {"name-past-cell.hive", &pastCell}};
  const std::filesystem::path corpus = test::sourceDir() / "fuzz/corpus";
  if (const char* out = std::getenv("NIMBREL_WRITE_FUZZ_SEEDS")) {
    for (const char* target : {"hive", "hivecells"}) {
      std::filesystem::create_directories(std::filesystem::path(out) / target);
      for (const auto& [file, bytes] : seeds)
        test::writeFile(std::filesystem::path(out) / target / file, *bytes);
    }
  }
  test::TempDir dir;
  for (const char* target : {"hive", "hivecells"}) {
    SCOPED_TRACE(target);
    std::filesystem::copy_file(corpus / target / "odd-names.hive", dir / "odd",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(corpus / target / "name-past-cell.hive", dir / "past",
                               std::filesystem::copy_options::overwrite_existing);
    HiveRegistryStore odd(dir / "odd");
    std::vector<std::string> names;
    ASSERT_EQ(odd.subKeyNames("Odd", names), regerr::Success);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return hasUnpairedSurrogate(nameToUtf16(n));
    }));
    uint32_t type = 0, size = 0;
    ASSERT_EQ(odd.getValueInfo("Odd\\Plain", "t201", type, size), regerr::Success);
    EXPECT_EQ(type, 0x201u);
    HiveRegistryStore past(dir / "past");
    EXPECT_EQ(past.subKeyNames("Odd", names), regerr::BadDb);
  }
}

}  // namespace
}  // namespace nimbrel::platform
