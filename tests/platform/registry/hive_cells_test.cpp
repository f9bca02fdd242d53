// The hive cell reader against hivex: every node and value of the template hives and of a hive
// hivex writes itself (non-ASCII names, inline and large data, a long subkey list, deep nesting),
// the lists and records hivex never writes (ri lists, big-data records) crafted by hand, and
// damaged images that must be refused without a read outside the bytes.
#include "platform/registry/hive_cells.h"
#include "platform/registry/hive_compact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hivex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "platform/registry/hive_image.h"
#include "platform/registry/hive_names.h"
#include "platform/registry/regf_writer.h"
#include "platform/registry/template_hives.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {
using namespace hive_image;

constexpr size_t kSegment = 16344;
// Subkeys of the long list: past a thousand, where Windows goes over to an ri list. hivex grows
// one list, writing it anew for each key added, so the image grows with the square of this.
constexpr size_t kMany = 1100;

std::span<const uint8_t> span(const std::string& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// test::readFile goes a character at a time; these hives are megabytes.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return in ? bytes : std::string();
}

struct HivexCloser {
  void operator()(hive_h* h) const { hivex_close(h); }
};
using Hivex = std::unique_ptr<hive_h, HivexCloser>;
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, Free>;

std::vector<size_t> handles(const size_t* list) {
  std::vector<size_t> out;
  for (const size_t* p = list; p && *p; ++p) out.push_back(*p);
  return out;
}

void expectValueSameAsHivex(hive_h* h, const HiveCells& cells, size_t value) {
  SCOPED_TRACE("value " + std::to_string(value));
  Malloced<char> key(hivex_value_key(h, value));
  ASSERT_TRUE(key);
  std::string name;
  ASSERT_TRUE(cells.valueName(value, name));
  EXPECT_EQ(name, key.get());
  size_t length = 0;
  ASSERT_TRUE(cells.valueNameLength(value, length));
  EXPECT_EQ(length, hivex_value_key_len(h, value));

  uint32_t hivexType = 0;  // any number: not loaded as a hive_type
  size_t hivexLength = 0;
  Malloced<char> data(
      hivex_value_value(h, value, reinterpret_cast<hive_type*>(&hivexType), &hivexLength));
  ASSERT_TRUE(data || hivexLength == 0);
  const std::string expected(data.get(), data ? hivexLength : 0);
  uint32_t type = 0;
  ASSERT_TRUE(cells.valueType(value, type, length));
  EXPECT_EQ(type, hivexType);
  EXPECT_EQ(length, hivexLength);
  std::string entryName;
  type = 0;
  length = 0;
  ASSERT_TRUE(cells.valueEntry(value, entryName, type, length));
  EXPECT_EQ(entryName, name);
  EXPECT_EQ(type, hivexType);
  EXPECT_EQ(length, hivexLength);
  // With the data when it is short, into a name that held a longer one.
  for (size_t capacity : {size_t{0}, size_t{4}, size_t{32}}) {
    std::array<uint8_t, 32> small{};
    bool held = true;
    entryName.assign(100, 'x');
    type = 0;
    ASSERT_TRUE(cells.valueEntry(value, entryName, type, length, small.data(), capacity, held));
    EXPECT_EQ(entryName, name);
    EXPECT_EQ(type, hivexType);
    EXPECT_EQ(length, hivexLength);
    EXPECT_EQ(held, expected.size() <= capacity) << capacity;
    if (held) {
      EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<ptrdiff_t>(length)),
                expected);
    }
  }
  std::string out;
  type = 0;
  ASSERT_TRUE(cells.valueData(value, type, out));
  EXPECT_EQ(type, hivexType);
  EXPECT_TRUE(out == expected);  // not EXPECT_EQ: a megabyte in a failure message helps nobody

  std::string buffer(expected.size() + 1, '#');
  length = 0;
  type = 0;
  ASSERT_TRUE(cells.valueData(value, type, buffer.data(), buffer.size(), length));
  EXPECT_EQ(type, hivexType);
  EXPECT_EQ(length, expected.size());
  EXPECT_TRUE(buffer.compare(0, expected.size(), expected) == 0);
  EXPECT_EQ(buffer.back(), '#');
  if (!expected.empty()) {  // one byte short: the length, nothing copied
    buffer.assign(expected.size(), '#');
    length = 0;
    ASSERT_TRUE(cells.valueData(value, type, buffer.data(), expected.size() - 1, length));
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(buffer.find_first_not_of('#'), std::string::npos);
  }
}

void expectNodeSameAsHivex(hive_h* h, const HiveCells& cells, size_t node,
                           std::vector<size_t>& kids) {
  SCOPED_TRACE("node " + std::to_string(node));
  Malloced<size_t> hivexKids(hivex_node_children(h, node));
  ASSERT_TRUE(hivexKids) << std::strerror(errno);
  ASSERT_TRUE(cells.children(node, kids));
  EXPECT_EQ(kids, handles(hivexKids.get()));
  // With the names, into a list that held other (and longer) names: each child's nodeName.
  std::vector<size_t> named;
  std::vector<std::string> names(kids.size() / 2 + 3, std::string(40, 'z'));
  ASSERT_TRUE(cells.children(node, named, names));
  EXPECT_EQ(named, kids);
  ASSERT_EQ(names.size(), kids.size());
  for (size_t i = 0; i < kids.size(); ++i) {
    std::string childName;
    ASSERT_TRUE(cells.nodeName(kids[i], childName));
    EXPECT_EQ(names[i], childName);
  }
  // With each child's facts: its node, counts and, for a plain ASCII name, the name itself.
  std::vector<HiveCells::Child> facts;
  std::vector<std::string> factNames{std::string(40, 'z')};
  ASSERT_TRUE(cells.children(node, facts, factNames));
  ASSERT_EQ(facts.size(), kids.size());
  EXPECT_EQ(factNames, names);
  for (size_t i = 0; i < kids.size(); ++i) {
    EXPECT_EQ(facts[i].node, kids[i]);
    EXPECT_EQ(facts[i].children, hivex_node_nr_children(h, kids[i]));
    EXPECT_EQ(facts[i].values, hivex_node_nr_values(h, kids[i]));
    const bool ascii = std::all_of(names[i].begin(), names[i].end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (facts[i].plain) {
      EXPECT_EQ(facts[i].ascii, names[i]);
    }
    if (!ascii) {
      EXPECT_FALSE(facts[i].plain) << names[i];
    }
  }
  size_t count = 0;
  ASSERT_TRUE(cells.childCount(node, count));
  EXPECT_EQ(count, hivex_node_nr_children(h, node));

  Malloced<char> hivexName(hivex_node_name(h, node));
  ASSERT_TRUE(hivexName);
  std::string name;
  ASSERT_TRUE(cells.nodeName(node, name));
  EXPECT_EQ(name, hivexName.get());
  size_t length = 0;
  ASSERT_TRUE(cells.nodeNameLength(node, length));
  EXPECT_EQ(length, hivex_node_name_len(h, node));
  uint64_t time = 0;
  ASSERT_TRUE(cells.nodeTimestamp(node, time));
  EXPECT_EQ(static_cast<int64_t>(time), hivex_node_timestamp(h, node));

  Malloced<size_t> hivexValues(hivex_node_values(h, node));
  ASSERT_TRUE(hivexValues);
  std::vector<size_t> values;
  ASSERT_TRUE(cells.values(node, values));
  ASSERT_EQ(values, handles(hivexValues.get()));
  for (size_t v : values) {
    expectValueSameAsHivex(h, cells, v);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Walks the whole hive through both readers; the number of nodes and values walked.
std::pair<size_t, size_t> expectSameAsHivex(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  Hivex h(hivex_open(file.c_str(), 0));
  EXPECT_TRUE(h) << std::strerror(errno);
  std::string error;
  std::unique_ptr<HiveCells> cells = HiveCells::map(file, error);
  EXPECT_TRUE(cells) << error;
  if (!h || !cells) return {};
  EXPECT_NE(cells->root(), 0u);
  EXPECT_EQ(cells->root(), hivex_root(h.get()));
  std::vector<size_t> stack{cells->root()};
  std::set<size_t> seen;
  size_t values = 0;
  std::vector<size_t> kids;
  while (!stack.empty() && !::testing::Test::HasFatalFailure()) {
    const size_t node = stack.back();
    stack.pop_back();
    EXPECT_TRUE(seen.insert(node).second) << "node reached twice: " << node;
    expectNodeSameAsHivex(h.get(), *cells, node, kids);
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
    values += hivex_node_nr_values(h.get(), node);
  }
  return {seen.size(), values};
}

// Every call of the reader on everything reachable, for damaged images: answers may be false,
// reads outside the bytes are what the sanitizer catches.
void touchEverything(const HiveCells& cells) {
  std::vector<size_t> stack;
  if (cells.root()) stack.push_back(cells.root());
  std::unordered_set<size_t> seen;
  std::vector<size_t> kids, values;
  std::string text;
  char small[3];
  while (!stack.empty() && seen.size() < 20000) {
    const size_t node = stack.back();
    stack.pop_back();
    if (!seen.insert(node).second) continue;
    size_t n = 0;
    uint64_t time = 0;
    uint32_t type = 0;
    cells.childCount(node, n);
    cells.nodeName(node, text);
    cells.nodeNameLength(node, n);
    cells.nodeTimestamp(node, time);
    if (cells.values(node, values))
      for (size_t v : values) {
        cells.valueName(v, text);
        cells.valueNameLength(v, n);
        cells.valueType(v, type, n);
        cells.valueEntry(v, text, type, n);
        cells.valueData(v, type, text);
        cells.valueData(v, type, small, sizeof small, n);
      }
    std::vector<HiveCells::Child> facts;
    std::vector<std::string> names;
    cells.children(node, facts, names);
    if (cells.children(node, kids)) stack.insert(stack.end(), kids.begin(), kids.end());
  }
}

TEST(HiveCellsTest, TemplateHivesReadAsHivexReadsThem) {
  test::TempDir dir;
  createTemplateHives(dir.path());
  size_t hives = 0, nodes = 0, values = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || readBytes(entry.path()).substr(0, 4) != "regf") continue;
    ++hives;
    auto [n, v] = expectSameAsHivex(entry.path());
    nodes += n;
    values += v;
  }
  EXPECT_EQ(hives, 4u);
  EXPECT_GT(nodes, 100u);
  EXPECT_GT(values, 100u);
}

// A hive written by hivex with everything a reader must get right, and the same hive with a
// hand-made ri list and big-data record added (hivex writes neither).
struct BuiltHive {
  test::TempDir dir;
  std::filesystem::path written = dir / "written.hive";
  std::filesystem::path crafted = dir / "crafted.hive";
  std::string bytes;  // crafted
  size_t root = 0, latin = 0, cjk = 0, emoji = 0, valuesKey = 0, many = 0, firstOfMany = 0;
  std::map<std::string, size_t> value;  // the values of valuesKey by name
  std::vector<size_t> manyChildren;     // as hivex wrote them
  std::string manyListSignature;        // what hivex made the long list
  std::string big;                      // the data of "big20k", now in a big-data record
  size_t ri = 0, outerRi = 0, firstLh = 0, db = 0, dbList = 0, secondSegment = 0;
  size_t li = 0, halfLi = 0;  // unused by the hive: all of the long list, and its first half
};

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xFF);
  return s;
}

void buildHive(BuiltHive& b) {
  const std::filesystem::path empty = b.dir / "empty.hive";
  test::writeFile(empty, emptyHiveBytes("ROOT", "", 1));
  Hivex h(hivex_open(empty.c_str(), HIVEX_OPEN_WRITE));
  ASSERT_TRUE(h) << std::strerror(errno);
  const size_t root = hivex_root(h.get());
  for (const char* name : {"Café", "键", "😀"})
    ASSERT_NE(hivex_node_add_child(h.get(), root, name), 0u) << name;

  const size_t many = hivex_node_add_child(h.get(), root, "Many");
  ASSERT_NE(many, 0u);
  for (size_t i = 0; i < kMany; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%04zu", (i * 7919) % kMany);  // added out of order
    ASSERT_NE(hivex_node_add_child(h.get(), many, name), 0u) << name;
  }
  size_t deep = hivex_node_add_child(h.get(), root, "Deep");
  for (int i = 0; i < 64 && deep; ++i)
    deep = hivex_node_add_child(h.get(), deep, ("d" + std::to_string(i)).c_str());
  ASSERT_NE(deep, 0u);
  // The values last: each page hivex adds copies its whole image, and the big values make that
  // slow.
  const size_t values = hivex_node_add_child(h.get(), root, "Values");
  ASSERT_NE(values, 0u);
  struct Value {
    std::string name;
    uint32_t type;
    std::string data;
  };
  std::vector<Value> list = {
      {"", 1, utf8ToUtf16le("default") + std::string(2, '\0')},
      {"Café", 1, utf8ToUtf16le("x") + std::string(2, '\0')},
      {"键", 3, "\x01\x02"},
      {"😀", 3, "\x7F"},
      {"in0", 3, ""},
      {"in1", 3, "\x01"},
      {"in2", 3, "\x01\x02"},
      {"in3", 3, "\x01\x02\x03"},
      {"in4", 3, "\x01\x02\x03\x04"},
      {"dword", 4, std::string("\x2A\0\0\0", 4)},
      {"multi", 7, utf8ToUtf16le(std::string("one\0two\0\0", 9))},
      {"odd", 0x12345678, "seven!!"},
      {"emptySz", 1, ""},
      {"big20k", 3, pattern(20000, 1)},
      {"big1m", 3, pattern(999000, 2)},  // hivex allocates no cell over 1,000,000 bytes
  };
  std::vector<hive_set_value> set;
  static_assert(sizeof(hive_type) == sizeof(uint32_t));
  for (Value& v : list) {
    hive_set_value& s = set.emplace_back();
    s.key = v.name.data();
    std::memcpy(&s.t, &v.type, sizeof v.type);  // any number, not only hive_type's
    s.len = v.data.size();
    s.value = v.data.data();
  }
  ASSERT_EQ(hivex_node_set_values(h.get(), values, set.size(), set.data(), 0), 0)
      << std::strerror(errno);

  ASSERT_EQ(hivex_commit(h.get(), b.written.c_str(), 0), 0) << std::strerror(errno);
  h.reset();

  // Handles from hivex reading what it wrote.
  h.reset(hivex_open(b.written.c_str(), 0));
  ASSERT_TRUE(h);
  b.root = hivex_root(h.get());
  b.latin = hivex_node_get_child(h.get(), b.root, "Café");
  b.cjk = hivex_node_get_child(h.get(), b.root, "键");
  b.emoji = hivex_node_get_child(h.get(), b.root, "😀");
  b.valuesKey = hivex_node_get_child(h.get(), b.root, "Values");
  b.many = hivex_node_get_child(h.get(), b.root, "Many");
  ASSERT_TRUE(b.latin && b.cjk && b.emoji && b.valuesKey && b.many);
  Malloced<size_t> vs(hivex_node_values(h.get(), b.valuesKey));
  for (size_t v : handles(vs.get())) {
    Malloced<char> key(hivex_value_key(h.get(), v));
    b.value[key.get()] = v;
  }
  ASSERT_EQ(b.value.size(), list.size());
  Malloced<size_t> kids(hivex_node_children(h.get(), b.many));
  b.manyChildren = handles(kids.get());
  ASSERT_EQ(b.manyChildren.size(), kMany);
  b.firstOfMany = b.manyChildren.front();
  b.big = list[13].data;

  // Craft: the long list split into two lh lists under an ri list (and an ri list holding that
  // one, for the nesting a reader refuses), and "big20k" moved into a big-data record of two
  // segments, the second longer than what is left of the data.
  b.bytes = readBytes(b.written);
  ASSERT_EQ(b.bytes.size(), 0x1000 + get32(b.bytes, 0x28));
  const size_t list0 = 0x1000 + get32(b.bytes, b.many + kNkSubkeyList);
  b.manyListSignature = b.bytes.substr(list0 + 4, 2);
  ASSERT_TRUE(b.manyListSignature == "lf" || b.manyListSignature == "lh")
      << "hivex now writes " << b.manyListSignature << "; the ri list is crafted from lf/lh";
  ASSERT_EQ(get16(b.bytes, list0 + 6), kMany);
  BinAppender bin(b.bytes);
  const size_t half = kMany / 2;
  b.firstLh = bin.reserve(4 + half * 8);
  const size_t secondLh = bin.reserve(4 + half * 8);
  b.ri = bin.reserve(4 + 2 * 4);
  b.outerRi = bin.reserve(4 + 4);
  const size_t firstSegment = bin.reserve(kSegment + 4);
  b.secondSegment = bin.reserve(kSegment + 4);
  b.dbList = bin.reserve(2 * 4);
  b.db = bin.reserve(8);
  b.li = bin.reserve(4 + kMany * 4);
  b.halfLi = bin.reserve(4 + half * 4);
  bin.finish();
  for (size_t li : {b.li, b.halfLi}) {
    const size_t count = li == b.li ? kMany : half;
    b.bytes.replace(li + 4, 2, "li");
    put16(b.bytes, li + 6, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i)
      put32(b.bytes, li + 8 + i * 4, get32(b.bytes, list0 + 8 + i * 8));
  }
  for (size_t lh : {b.firstLh, secondLh}) {
    b.bytes.replace(lh + 4, 2, b.manyListSignature);
    put16(b.bytes, lh + 6, static_cast<uint16_t>(half));
    const size_t from = list0 + 8 + (lh == b.firstLh ? 0 : half * 8);
    b.bytes.replace(lh + 8, half * 8, b.bytes, from, half * 8);
  }
  b.bytes.replace(b.ri + 4, 2, "ri");
  put16(b.bytes, b.ri + 6, 2);
  put32(b.bytes, b.ri + 8, stored(b.firstLh));
  put32(b.bytes, b.ri + 12, stored(secondLh));
  b.bytes.replace(b.outerRi + 4, 2, "ri");
  put16(b.bytes, b.outerRi + 6, 1);
  put32(b.bytes, b.outerRi + 8, stored(b.ri));
  put32(b.bytes, b.many + kNkSubkeyList, stored(b.ri));

  b.bytes.replace(firstSegment + 4, kSegment, b.big, 0, kSegment);
  b.bytes.replace(b.secondSegment + 4, b.big.size() - kSegment, b.big, kSegment);
  std::fill_n(
      b.bytes.begin() + static_cast<std::ptrdiff_t>(b.secondSegment + 4 + b.big.size() - kSegment),
      2 * kSegment - b.big.size(), 'Z');
  put32(b.bytes, b.dbList + 4, stored(firstSegment));
  put32(b.bytes, b.dbList + 8, stored(b.secondSegment));
  b.bytes.replace(b.db + 4, 2, "db");
  put16(b.bytes, b.db + 6, 2);
  put32(b.bytes, b.db + 8, stored(b.dbList));
  put32(b.bytes, b.value.at("big20k") + kVkDataOffset, stored(b.db));
  seal(b.bytes);
  test::writeFile(b.crafted, b.bytes);
}

const BuiltHive& builtHive() {
  static const std::unique_ptr<BuiltHive> hive = [] {
    auto b = std::make_unique<BuiltHive>();
    buildHive(*b);
    return b;
  }();
  if (hive->bytes.empty()) ADD_FAILURE() << "the hive could not be built";
  return *hive;
}

TEST(HiveCellsTest, HivexWrittenHiveReadsAsHivexReadsIt) {
  const BuiltHive& b = builtHive();
  ASSERT_FALSE(b.bytes.empty());
  const std::string written = readBytes(b.written);
  // How hivex stores the names: Latin-1 where it can, UTF-16LE (a surrogate pair for the emoji)
  // where it cannot; and one lf/lh list for thousands of subkeys.
  EXPECT_NE(get16(written, b.latin + kNkFlags) & 0x20, 0);
  EXPECT_EQ(get16(written, b.cjk + kNkFlags) & 0x20, 0);
  EXPECT_EQ(written.substr(b.emoji + kNkName, get16(written, b.emoji + kNkNameLength)),
            std::string("\x3D\xD8\x00\xDE", 4));
  EXPECT_NE(get16(written, b.value.at("Café") + kVkFlags) & 1, 0);
  EXPECT_EQ(get16(written, b.value.at("键") + kVkFlags) & 1, 0);
  EXPECT_EQ(get32(written, b.value.at("in3") + kVkDataLength), 0x80000003u);

  auto [nodes, values] = expectSameAsHivex(b.written);
  EXPECT_EQ(nodes, 1 + 3 + 1 + 1 + kMany + 1 + 64);
  EXPECT_EQ(values, b.value.size());
  expectSameAsHivex(b.crafted);

  // The crafted lists keep the order and the big-data record joins its segments and stops at the
  // value's length.
  HiveCells cells(span(b.bytes));
  std::vector<size_t> kids;
  ASSERT_TRUE(cells.children(b.many, kids));
  EXPECT_EQ(kids, b.manyChildren);
  std::string data;
  uint32_t type = 0;
  ASSERT_TRUE(cells.valueData(b.value.at("big20k"), type, data));
  EXPECT_EQ(type, 3u);
  EXPECT_TRUE(data == b.big);

  // li lists (offsets without hashes, as older Windows writes them) read like lh lists, on their
  // own and under an ri list.
  for (bool underRi : {false, true}) {
    std::string li = b.bytes;
    if (underRi)
      put32(li, b.ri + 8, stored(b.halfLi));
    else
      put32(li, b.many + kNkSubkeyList, stored(b.li));
    const std::filesystem::path file = b.dir / "li.hive";
    test::writeFile(file, li);
    expectSameAsHivex(file);
    HiveCells liCells(span(li));
    ASSERT_TRUE(liCells.children(b.many, kids)) << underRi;
    EXPECT_EQ(kids, b.manyChildren) << underRi;
  }

  // A reader over an fd that is closed at once keeps its mapping.
  std::string error;
  const int fd = ::open(b.crafted.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<HiveCells> mapped = HiveCells::map(fd, error);
  ::close(fd);
  ASSERT_TRUE(mapped) << error;
  EXPECT_EQ(mapped->root(), b.root);
  ASSERT_TRUE(mapped->valueData(b.value.at("big20k"), type, data));
  EXPECT_TRUE(data == b.big);
  EXPECT_FALSE(HiveCells::map(b.dir / "missing", error));
  EXPECT_NE(error, "");
  test::writeFile(b.dir / "zero", "");
  EXPECT_FALSE(HiveCells::map(b.dir / "zero", error));
}

bool dataRefused(const HiveCells& c, size_t value) {
  static std::vector<uint8_t> buffer(4 << 20);
  uint32_t type = 0;
  size_t length = 0;
  std::string out;
  std::array<uint8_t, 32> small{};
  bool held = false;
  std::string name;
  // Data that cannot be read is never held with its value's entry.
  c.valueEntry(value, name, type, length, small.data(), small.size(), held);
  return !c.valueData(value, type, out) &&
         !c.valueData(value, type, buffer.data(), buffer.size(), length) && !held;
}
bool childrenRefused(const HiveCells& c, size_t node) {
  std::vector<size_t> out;
  std::vector<std::string> names(3, "stale");
  std::vector<HiveCells::Child> facts(2);
  std::vector<std::string> factNames(3, "stale");
  return !c.children(node, out) && !c.children(node, out, names) && out.empty() && names.empty() &&
         !c.children(node, facts, factNames) && facts.empty() && factNames.empty();
}
bool nodeNameRefused(const HiveCells& c, size_t node) {
  std::string name;
  size_t length = 0;
  return !c.nodeName(node, name) && !c.nodeNameLength(node, length);
}
bool valueNameRefused(const HiveCells& c, size_t value) {
  std::string name;
  size_t length = 0;
  uint32_t type = 0;
  std::array<uint8_t, 32> small{};
  bool held = false;
  return !c.valueName(value, name) && !c.valueNameLength(value, length) &&
         !c.valueEntry(value, name, type, length) &&
         !c.valueEntry(value, name, type, length, small.data(), small.size(), held) && !held;
}
bool valuesRefused(const HiveCells& c, size_t node) {
  std::vector<size_t> out;
  return !c.values(node, out);
}

// Everything the cell reader gives of a hive, as text: key names in hive order, and each
// value's name, type and data.
std::string cellsText(const std::string& bytes) {
  HiveCells cells(span(bytes));
  std::string out;
  std::vector<std::pair<size_t, int>> stack{{cells.root(), 0}};
  std::vector<size_t> kids, values;
  std::string text;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    EXPECT_TRUE(cells.nodeName(node, text));
    out += std::string(static_cast<size_t>(depth), ' ') + text + "\n";
    EXPECT_TRUE(cells.values(node, values));
    for (size_t v : values) {
      uint32_t type = 0;
      std::string data;
      EXPECT_TRUE(cells.valueName(v, text) && cells.valueData(v, type, data));
      out += std::string(static_cast<size_t>(depth), ' ') + "=" + text + ":" +
             std::to_string(type) + ":" + data + "\n";
    }
    EXPECT_TRUE(cells.children(node, kids));
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return out;
}

// The compactor over the shapes Windows writes and hivex does not: the long list under an ri
// list, a big-data record with its segments, names that are not text. The compacted hive holds
// the same tree, reads the same through hivex, and its lists and records are whole.
TEST(HiveCellsTest, ACompactedHiveHoldsTheSameTree) {
  const BuiltHive& b = builtHive();
  ASSERT_FALSE(b.bytes.empty());
  const std::optional<std::string> compact = compactHive(span(b.bytes));
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(cellsText(*compact), cellsText(b.bytes));
  EXPECT_LT(hiveFreeBytes(span(*compact)), 0x1000u * 4);
  test::TempDir dir;
  test::writeFile(dir / "compact.hive", *compact);
  const auto [keys, values] = expectSameAsHivex(dir / "compact.hive");
  EXPECT_GT(keys, 1000u);
  EXPECT_GT(values, 5u);
  // The ri list is still one: some key's subkey list, as in the hive compacted.
  HiveCells cells(span(*compact));
  std::vector<size_t> stack{cells.root()}, kids;
  size_t riLists = 0;
  while (!stack.empty()) {
    const size_t node = stack.back();
    stack.pop_back();
    size_t count = 0;
    if (cells.childCount(node, count) && count > 0 &&
        compact->substr(0x1000 + get32(*compact, node + kNkSubkeyList) + 4, 2) == "ri")
      ++riLists;
    ASSERT_TRUE(cells.children(node, kids));
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  EXPECT_EQ(riLists, 1u);
  // A cell it reaches that is damaged leaves the hive alone.
  std::string damaged = b.bytes;
  put32(damaged, b.ri + 12, 0x7FFFFFF0);
  EXPECT_FALSE(compactHive(span(damaged)).has_value());
}

TEST(HiveCellsTest, DamagedCellsAreRefusedWithoutReadingOutside) {
  const BuiltHive& b = builtHive();
  ASSERT_FALSE(b.bytes.empty());
  using Bytes = std::string;
  const uint32_t past = static_cast<uint32_t>(b.bytes.size());  // stored: 4 KiB past the end
  const size_t vCjk = b.value.at("键");
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> patch;
    std::function<bool(const HiveCells&)> refused;
  };
  const Damage cases[] = {
      {"bad signature", [](Bytes& h) { h[0] = 'R'; },
       [](const HiveCells& c) { return c.root() == 0; }},
      {"root offset outside", [&](Bytes& h) { put32(h, 0x24, past); },
       [](const HiveCells& c) { return c.root() == 0; }},
      {"root offset not a cell start", [&](Bytes& h) { put32(h, 0x24, stored(b.root) + 2); },
       [](const HiveCells& c) { return c.root() == 0; }},
      {"root is a value", [&](Bytes& h) { put32(h, 0x24, stored(vCjk)); },
       [](const HiveCells& c) { return c.root() == 0; }},
      {"root is a free cell", [&](Bytes& h) { putSize(h, b.root, -cellSize(h, b.root)); },
       [](const HiveCells& c) { return c.root() == 0; }},
      {"subkey list past the end", [&](Bytes& h) { put32(h, b.many + kNkSubkeyList, past); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"subkey list is a value", [&](Bytes& h) { put32(h, b.many + kNkSubkeyList, stored(vCjk)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"child is a free cell",
       [&](Bytes& h) { putSize(h, b.firstOfMany, -cellSize(h, b.firstOfMany)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"child is not a key node", [&](Bytes& h) { h[b.firstOfMany + 4] = 'v'; },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"subkey count above the lists",
       [&](Bytes& h) { put32(h, b.many + kNkSubkeyCount, static_cast<uint32_t>(kMany + 1)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"subkey count below the lists",
       [&](Bytes& h) { put32(h, b.many + kNkSubkeyCount, static_cast<uint32_t>(kMany - 1)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"huge subkey count", [&](Bytes& h) { put32(h, b.many + kNkSubkeyCount, 0xFFFFFFFF); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"ri list inside an ri list",
       [&](Bytes& h) { put32(h, b.many + kNkSubkeyList, stored(b.outerRi)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"ri list holding itself", [&](Bytes& h) { put32(h, b.ri + 12, stored(b.ri)); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"ri entry past the end", [&](Bytes& h) { put32(h, b.ri + 12, past); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"lh count past its cell", [&](Bytes& h) { put16(h, b.firstLh + 6, 0xFFFF); },
       [&](const HiveCells& c) { return childrenRefused(c, b.many); }},
      {"key name past its cell", [&](Bytes& h) { put16(h, b.latin + kNkNameLength, 0xFFFF); },
       [&](const HiveCells& c) { return nodeNameRefused(c, b.latin); }},
      {"odd-length UTF-16 key name", [&](Bytes& h) { put16(h, b.cjk + kNkNameLength, 3); },
       [&](const HiveCells& c) { return nodeNameRefused(c, b.cjk); }},
      {"value name past its cell", [&](Bytes& h) { put16(h, vCjk + kVkNameLength, 0xFFFF); },
       [&](const HiveCells& c) { return valueNameRefused(c, vCjk); }},
      {"odd-length UTF-16 value name", [&](Bytes& h) { put16(h, vCjk + kVkNameLength, 3); },
       [&](const HiveCells& c) { return valueNameRefused(c, vCjk); }},
      {"value list past the end", [&](Bytes& h) { put32(h, b.valuesKey + kNkValueList, past); },
       [&](const HiveCells& c) { return valuesRefused(c, b.valuesKey); }},
      {"value count past its list",
       [&](Bytes& h) { put32(h, b.valuesKey + kNkValueCount, 100000); },
       [&](const HiveCells& c) { return valuesRefused(c, b.valuesKey); }},
      {"value is not a vk cell", [&](Bytes& h) { h[vCjk + 4] = 'n'; },
       [&](const HiveCells& c) { return valuesRefused(c, b.valuesKey); }},
      {"inline data longer than 4",
       [&](Bytes& h) { put32(h, b.value.at("in2") + kVkDataLength, 0x80000005); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("in2")); }},
      {"data cell shorter than the length",
       [&](Bytes& h) { put32(h, b.value.at("odd") + kVkDataLength, 100); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("odd")); }},
      {"data cell past the end",
       [&](Bytes& h) { put32(h, b.value.at("big1m") + kVkDataOffset, past); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big1m")); }},
      {"db segments short of the length",
       [&](Bytes& h) { put32(h, b.value.at("big20k") + kVkDataLength, 3 * kSegment); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big20k")); }},
      {"db segment count past its list", [&](Bytes& h) { put16(h, b.db + 6, 100); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big20k")); }},
      {"db segment past the end", [&](Bytes& h) { put32(h, b.dbList + 8, past); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big20k")); }},
      {"db segment is a free cell",
       [&](Bytes& h) { putSize(h, b.secondSegment, -cellSize(h, b.secondSegment)); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big20k")); }},
      {"db segment cell too short", [&](Bytes& h) { putSize(h, b.secondSegment, -8); },
       [&](const HiveCells& c) { return dataRefused(c, b.value.at("big20k")); }},
  };
  const HiveCells intact(span(b.bytes));
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    EXPECT_FALSE(d.refused(intact)) << "the check holds without the damage";
    Bytes damaged = b.bytes;
    d.patch(damaged);
    // An exactly sized copy, so that the sanitizer sees any read past the end.
    const std::vector<uint8_t> exact(damaged.begin(), damaged.end());
    HiveCells cells(exact);
    EXPECT_TRUE(d.refused(cells));
    touchEverything(cells);
  }

  // Truncated files: no root without the base block or the root's cell, data cut off refused.
  Hivex h(hivex_open(b.crafted.c_str(), 0));
  ASSERT_TRUE(h);
  size_t cellLength = 0;
  const size_t bigCell = hivex_value_data_cell_offset(h.get(), b.value.at("big1m"), &cellLength);
  ASSERT_NE(bigCell, 0u);
  for (size_t cut : {size_t{0}, size_t{3}, size_t{0x200}, size_t{0xFFF}, size_t{0x1000}, b.root + 8,
                     bigCell + cellLength / 2, b.bytes.size() / 2, b.bytes.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A copy of exactly cut bytes, so that the sanitizer sees any read past them.
    const std::vector<uint8_t> part(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut));
    HiveCells cells(part);
    if (cut <= b.root + 8) {
      EXPECT_EQ(cells.root(), 0u);
    }
    if (cut == bigCell + cellLength / 2) {
      EXPECT_TRUE(dataRefused(cells, b.value.at("big1m")));
    }
    touchEverything(cells);
  }
}

// Names Windows stores but that are not text: a surrogate without its other half is kept (as
// U+FDD0 and a private-use character), and U+FDD0 itself is doubled, so that every name reads
// back to the units the hive holds.
TEST(HiveCellsTest, UnpairedSurrogatesReadLosslessly) {
  const BuiltHive& b = builtHive();
  ASSERT_FALSE(b.bytes.empty());
  using Bytes = std::string;
  struct Odd {
    const char* what;
    std::function<void(Bytes&)> patch;
    std::u16string units;
    std::string text;
  };
  const Odd cases[] = {
      {"high surrogate without its low half",
       [&](Bytes& h) { put16(h, b.emoji + kNkName + 2, 'A'); },
       u"\xD83D"
       u"A",
       "\xEF\xB7\x90\xEE\x80\xBD"
       "A"},
      {"low surrogates alone", [&](Bytes& h) { put16(h, b.emoji + kNkName, 0xDE00); },
       u"\xDE00\xDE00", "\xEF\xB7\x90\xEE\x98\x80\xEF\xB7\x90\xEE\x98\x80"},
      {"name ending inside a surrogate pair",
       [&](Bytes& h) { put16(h, b.emoji + kNkNameLength, 2); }, u"\xD83D",
       "\xEF\xB7\x90\xEE\x80\xBD"},
      {"the escape itself", [&](Bytes& h) { put16(h, b.emoji + kNkName, 0xFDD0); }, u"\xFDD0\xDE00",
       "\xEF\xB7\x90\xEF\xB7\x90\xEF\xB7\x90\xEE\x98\x80"},
      {"a pair stays one character", [](Bytes&) {}, u"\xD83D\xDE00", "😀"},
  };
  for (const Odd& o : cases) {
    SCOPED_TRACE(o.what);
    Bytes patched = b.bytes;
    o.patch(patched);
    const std::vector<uint8_t> exact(patched.begin(), patched.end());
    HiveCells cells(exact);
    std::string name;
    ASSERT_TRUE(cells.nodeName(b.emoji, name));
    EXPECT_EQ(name, o.text);
    EXPECT_EQ(name, nameToUtf8(o.units));
    EXPECT_EQ(nameToUtf16(name), o.units);
    size_t length = 0;
    ASSERT_TRUE(cells.nodeNameLength(b.emoji, length));
    EXPECT_EQ(length, name.size());
    std::vector<size_t> kids;
    ASSERT_TRUE(cells.children(b.root, kids));  // the key is listed with its siblings
    EXPECT_NE(std::find(kids.begin(), kids.end(), b.emoji), kids.end());
  }
}

// Latin-1 names are told plain (ASCII up to their first NUL) in blocks of bytes: a NUL or a byte
// past 0x7F on either side of a block's edge, and bytes past the name's recorded length, each
// read as the name's own text says.
TEST(HiveCellsTest, LatinNamesAreToldPlainWhereverTheirBytesChange) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "names.hive";
  test::writeFile(file, emptyHiveBytes("ROOT", "", 1));
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 40
  size_t key = 0;
  {
    Hivex h(hivex_open(file.c_str(), HIVEX_OPEN_WRITE));
    ASSERT_TRUE(h);
    key = hivex_node_add_child(h.get(), hivex_root(h.get()), letters.c_str());
    ASSERT_NE(key, 0u);
    ASSERT_EQ(hivex_commit(h.get(), file.c_str(), 0), 0);
  }
  const std::string written = readBytes(file);
  ASSERT_NE(get16(written, key + kNkFlags) & 0x20, 0) << "stored as Latin-1";
  ASSERT_EQ(size_t{get16(written, key + kNkNameLength)}, letters.size());
  struct Case {
    size_t length;  // the recorded name length
    int at;         // where the byte is changed (-1: none)
    char byte;
  };
  std::vector<Case> cases;
  for (size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17},
                        size_t{31}, size_t{32}, size_t{33}, size_t{40}})
    for (int at : {-1, 0, 7, 8, 15, 16, 17, 31, 32, 39})
      for (char byte : {'\0', '\xE9', '\x80', '\x7F'}) cases.push_back({length, at, byte});
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " at " + std::to_string(c.at) + " byte " +
                 std::to_string(static_cast<uint8_t>(c.byte)));
    std::string bytes = written;
    put16(bytes, key + kNkNameLength, static_cast<uint16_t>(c.length));
    if (c.at >= 0) bytes[key + kNkName + static_cast<size_t>(c.at)] = c.byte;
    // The name as Latin-1 up to its first NUL, and whether that is ASCII.
    const std::string stored = bytes.substr(key + kNkName, c.length);
    const std::string text = stored.substr(0, stored.find('\0'));
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
    std::string utf8;
    for (char ch : text) appendUtf8(utf8, static_cast<uint8_t>(ch));
    HiveCells cells(span(bytes));
    std::vector<HiveCells::Child> children;
    std::vector<std::string> names;
    ASSERT_TRUE(cells.children(cells.root(), children, names));
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(names[0], utf8);
    EXPECT_EQ(children[0].plain, ascii);
    if (ascii) {
      EXPECT_EQ(children[0].ascii, text);
    }
    std::string name;
    ASSERT_TRUE(cells.nodeName(key, name));
    EXPECT_EQ(name, utf8);
  }
}

}  // namespace
}  // namespace nimbrel::platform
