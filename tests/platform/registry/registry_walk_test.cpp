// What a walk of the registry leans on: deep keys opened one after another find the place their
// view and root mapping give, handles are reused without a closed one coming back, a size
// query followed by a data read sees changes made between the two, and handles that read
// through the cells they found follow every change of the tree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/current_machine.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "walked_key.h"

namespace nimbrel::platform {
namespace {

constexpr uint32_t kRead64 = keyaccess::Read | keyaccess::Wow64_64Key;

std::string utf16z(std::string_view s) { return utf8ToUtf16le(s) + std::string(2, '\0'); }

void setText(HKEY root, const std::string& path, std::string_view name, std::string_view value) {
  RegKeyHandle key;
  ASSERT_EQ(regCreateKey(root, path, 0, keyaccess::AllAccess | keyaccess::Wow64_64Key, key.put()),
            regerr::Success)
      << path;
  std::string data = utf16z(value);
  ASSERT_EQ(
      regSetValue(key.get(), name, regtype::Sz, data.data(), static_cast<uint32_t>(data.size())),
      regerr::Success);
}

// The value read the way a walk reads it: size first, then the data.
std::string readBySize(HKEY key, std::string_view name) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (regQueryValue(key, name, &type, nullptr, &size) != regerr::Success) return "<missing>";
  std::string data(size, '\0');
  if (regQueryValue(key, name, &type, data.data(), &size) != regerr::Success) return "<failed>";
  data.resize(size);
  std::string text = utf16leToUtf8(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class RegistryWalkTest : public ::testing::Test {
 protected:
  test::CurrentMachine machine_;
};

TEST_F(RegistryWalkTest, DeepKeysOpenedInTurnFindTheirViewsPlace) {
  // Every key on these paths says where it really is (its path in the 64-bit view), in both
  // views' places; opening each key of a path in turn, siblings included, in either view must
  // land where redirectedPath says.
  struct Case {
    HKEY root;
    std::string path;
  };
  const std::string sid = MachineRegistry::current()->userSid();
  const std::string autoplay =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers";
  const std::vector<Case> cases = {
      {HKEY_LOCAL_MACHINE, autoplay + "\\A\\B\\C"},  // shared by both views
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\X\\B\\C"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\App\\One\\Two\\Three\\Four"},
      {HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1}\\InprocServer32\\A\\B\\C"},
      {HKEY_CURRENT_USER, "Software\\Classes\\txtfile\\shell\\open\\command\\A\\B"},
      {HKEY_USERS, sid + "\\Software\\Classes\\Interface\\{2}\\A\\B\\C"},
      {HKEY_USERS, sid + "_Classes\\CLSID\\{3}\\A\\B\\C"},
  };
  auto prefixes = [](const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1))
      out.push_back(path.substr(0, at));
    out.push_back(path);
    return out;
  };
  // Each case names its value on its own: HKCU\Software\Classes, HKU\<SID>\Software\Classes
  // and HKU\<SID>_Classes are one tree.
  auto where = [](size_t i) { return "where" + std::to_string(i); };
  for (size_t i = 0; i < cases.size(); ++i)
    for (const std::string& p : prefixes(cases[i].path))
      for (bool view32 : {false, true}) {
        const std::string place = MachineRegistry::redirectedPath(cases[i].root, p, view32);
        setText(cases[i].root, place, where(i), place);
        setText(cases[i].root, place + "\\Sibling", where(i), place + "\\Sibling");
      }
  auto expectedAt = [](HKEY root, const std::string& key, uint32_t view) {
    std::string expected =
        MachineRegistry::redirectedPath(root, key, view == keyaccess::Wow64_32Key);
    if (key.ends_with("\\sibling")) expected.replace(expected.size() - 7, 7, "Sibling");
    return expected;
  };
  // Each key is opened from its root and from its parent's handle (with the view asked for and
  // with the handle's own).
  for (uint32_t view : {keyaccess::Wow64_64Key, keyaccess::Wow64_32Key})
    for (size_t i = 0; i < cases.size(); ++i) {
      RegKeyHandle parent;
      std::string parentPath;
      for (const std::string& p : prefixes(cases[i].path)) {
        for (const std::string& key : {p, p + "\\Sibling", p + "\\sibling"}) {
          const std::string expected = expectedAt(cases[i].root, key, view);
          RegKeyHandle h;
          ASSERT_EQ(regOpenKey(cases[i].root, key, 0, keyaccess::Read | view, h.put()),
                    regerr::Success)
              << key;
          EXPECT_EQ(readBySize(h.get(), where(i)), expected) << key << " view " << view;
          if (!parent) continue;
          const std::string below = key.substr(parentPath.size() + 1);
          for (uint32_t asked : {view, 0u}) {
            RegKeyHandle child;
            ASSERT_EQ(regOpenKey(parent.get(), below, 0, keyaccess::Read | asked, child.put()),
                      regerr::Success)
                << key;
            EXPECT_EQ(readBySize(child.get(), where(i)), expected)
                << key << " from its parent, view " << asked;
          }
        }
        ASSERT_EQ(regOpenKey(cases[i].root, p, 0, keyaccess::Read | view, parent.put()),
                  regerr::Success);
        parentPath = p;
      }
    }
  // And as a walk opens the keys after a subtree: near the deepest key, which was opened name by
  // name; each key on the way and beside one is where its view puts it.
  for (uint32_t view : {keyaccess::Wow64_64Key, keyaccess::Wow64_32Key})
    for (size_t i = 0; i < cases.size(); ++i) {
      RegKeyHandle deep = test::WalkedKey(cases[i].root, cases[i].path, keyaccess::Read | view);
      ASSERT_TRUE(deep) << cases[i].path;
      for (const std::string& p : prefixes(cases[i].path))
        for (const std::string& key : {p, p + "\\Sibling", p + "\\sibling"}) {
          RegKeyHandle h;
          ASSERT_EQ(
              regOpenKeyNear(deep.get(), cases[i].root, key, 0, keyaccess::Read | view, h.put()),
              regerr::Success)
              << key;
          EXPECT_EQ(readBySize(h.get(), where(i)), expectedAt(cases[i].root, key, view))
              << key << " near " << cases[i].path << ", view " << view;
        }
    }
}

TEST_F(RegistryWalkTest, AClosedHandleStaysInvalidWhenItsNumberIsReused) {
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk", "v", "x");
  HKEY first = 0;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk", 0, kRead64, &first), regerr::Success);
  EXPECT_EQ(readBySize(first, "v"), "x");  // the handle is looked up, and remembered
  ASSERT_EQ(regCloseKey(first), regerr::Success);
  uint32_t size = 0;
  EXPECT_EQ(regQueryValue(first, "v", nullptr, nullptr, &size), regerr::InvalidHandle);
  EXPECT_EQ(regCloseKey(first), regerr::InvalidHandle);
  // Open and close enough handles that every freed slot is taken again.
  std::vector<HKEY> seen;
  for (int round = 0; round < 600; ++round) {
    HKEY h = 0;
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk", 0, kRead64, &h), regerr::Success);
    EXPECT_NE(h, first);
    EXPECT_FALSE(isPredefinedKey(h));
    seen.push_back(h);
    if (round % 3 != 0) {
      ASSERT_EQ(regCloseKey(h), regerr::Success);
    }
  }
  EXPECT_EQ(regQueryValue(first, "v", nullptr, nullptr, &size), regerr::InvalidHandle);
  for (size_t i = 0; i < seen.size(); ++i) {
    const long expected = i % 3 == 0 ? regerr::Success : regerr::InvalidHandle;
    EXPECT_EQ(regCloseKey(seen[i]), expected) << i;
  }
}

TEST_F(RegistryWalkTest, AKeyOpenedInPlaceOfAnotherClosesItOnlyOnceItOpens) {
  // An open that closes the key it starts from (a walk's next key replacing the current one):
  // the key before stays open when the open fails, is closed for good when it succeeds (also
  // for another thread that looked it up), and numbers still come back only late.
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\A", "v", "a");
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\A\\B", "v", "b");
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\C", "v", "c");
  HKEY a = 0;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\A", 0, kRead64, &a), regerr::Success);
  HKEY h = 0;
  EXPECT_EQ(regOpenKeyNear(a, HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\A\\None", 0, kRead64, &h, true),
            regerr::FileNotFound);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(readBySize(a, "v"), "a");
  std::string other;
  std::thread([&] { other = readBySize(a, "v"); }).join();  // looked up by another thread
  EXPECT_EQ(other, "a");
  ASSERT_EQ(regOpenKeyNear(a, HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\A\\B", 0, kRead64, &h, true),
            regerr::Success);
  EXPECT_EQ(readBySize(h, "v"), "b");
  EXPECT_EQ(readBySize(a, "v"), "<missing>");
  std::thread([&] { other = readBySize(a, "v"); }).join();
  EXPECT_EQ(other, "<missing>");
  EXPECT_EQ(regCloseKey(a), regerr::InvalidHandle);
  // A walk's keys in turn, each replacing the one before: none comes back while 64 closed
  // before it wait, and every one closed stays invalid.
  std::vector<HKEY> closed = {a};
  HKEY current = h;
  for (int round = 0; round < 600; ++round) {
    const char* next = round % 2 == 0 ? "SOFTWARE\\Walk\\C" : "SOFTWARE\\Walk\\A\\B";
    HKEY opened = 0;
    ASSERT_EQ(regOpenKeyNear(current, HKEY_LOCAL_MACHINE, next, 0, kRead64, &opened, true),
              regerr::Success);
    for (size_t i = closed.size() > 64 ? closed.size() - 64 : 0; i < closed.size(); ++i)
      ASSERT_NE(opened, closed[i]) << round;
    closed.push_back(current);
    current = opened;
  }
  EXPECT_EQ(readBySize(current, "v"), "b");
  uint32_t size = 0;
  for (HKEY k : closed) {
    if (k != current) {
      EXPECT_EQ(regQueryValue(k, "v", nullptr, nullptr, &size), regerr::InvalidHandle);
    }
  }
  EXPECT_EQ(regCloseKey(current), regerr::Success);
}

TEST_F(RegistryWalkTest, SizeAndDataQueriesSeeChangesMadeSinceTheValuesWereListed) {
  const std::string big(3000, 'b');
  for (bool listFirst : {false, true})
    for (const std::string& later : {std::string("a longer text than before"), big}) {
      setText(HKEY_CURRENT_USER, "Software\\Walk", "v", "short");
      setText(HKEY_CURRENT_USER, "Software\\Walk", "w", "other");
      RegKeyHandle reader;
      ASSERT_EQ(regOpenKey(HKEY_CURRENT_USER, "Software\\Walk", 0, keyaccess::Read, reader.put()),
                regerr::Success);
      std::vector<std::string> names;
      if (listFirst) {
        ASSERT_EQ(regEnumValues(reader.get(), names), regerr::Success);
      }
      uint32_t type = 0;
      uint32_t size = 0;
      ASSERT_EQ(regQueryValue(reader.get(), "v", &type, nullptr, &size), regerr::Success);
      EXPECT_EQ(size, utf16z("short").size());
      setText(HKEY_CURRENT_USER, "Software\\Walk", "v", later);  // through another handle
      ASSERT_EQ(regQueryValue(reader.get(), "v", &type, nullptr, &size), regerr::Success);
      EXPECT_EQ(size, utf16z(later).size());
      std::string data(utf16z("short").size(), '\0');
      uint32_t got = static_cast<uint32_t>(data.size());
      EXPECT_EQ(regQueryValue(reader.get(), "v", &type, data.data(), &got), regerr::MoreData);
      EXPECT_EQ(got, utf16z(later).size());
      EXPECT_EQ(readBySize(reader.get(), "v"), later);
      // The same name in another case, and a value deleted since the listing.
      EXPECT_EQ(readBySize(reader.get(), "V"), later);
      EXPECT_EQ(readBySize(reader.get(), "w"), "other");
      RegKeyHandle writer;
      ASSERT_EQ(
          regOpenKey(HKEY_CURRENT_USER, "Software\\Walk", 0, keyaccess::AllAccess, writer.put()),
          regerr::Success);
      ASSERT_EQ(regDeleteValue(writer.get(), "w"), regerr::Success);
      EXPECT_EQ(regQueryValue(reader.get(), "w", &type, nullptr, &size), regerr::FileNotFound);
      EXPECT_EQ(readBySize(reader.get(), "w"), "<missing>");
    }
}

std::vector<std::string> subKeys(HKEY key) {
  std::vector<std::string> names;
  if (regEnumKeys(key, names) != regerr::Success) return {"<failed>"};
  return names;
}

std::vector<std::string> valueNamesOf(HKEY key) {
  std::vector<std::string> names;
  if (regEnumValues(key, names) != regerr::Success) return {"<failed>"};
  return names;
}

TEST_F(RegistryWalkTest, ListsHandedBackAndDataReadWithTheListingAnswerAsAReadByName) {
  // A walk hands its lists back for the next key, and the value listing reads short data with
  // the names: every list holds the key's names only, whatever it held, and the size and data
  // queries of listed values answer as a read by name does (data of every length around the
  // one read with the listing, buffers that fit and one byte short, both query forms), for a
  // key with one hive-file place and for a classes-root key with one place.
  struct Value {
    std::string name;
    uint32_t type;
    std::string data;
  };
  const size_t held = HiveRegistryStore::kHeldData;
  const std::vector<Value> values = {
      {"", regtype::Sz, utf16z("open")},
      {"Empty", regtype::Binary, ""},
      {"Dword", regtype::Dword, std::string("\x2a\0\0\0", 4)},
      {"Five", regtype::Binary, "12345"},
      {"AtLimit", regtype::Binary, std::string(held, 'a')},
      {"PastLimit", regtype::Binary, std::string(held + 1, 'b')},
      {"Long", regtype::Binary, std::string(3000, 'c')},
  };
  for (const auto& [root, path] :
       {std::pair{HKEY_CURRENT_USER, "Software\\Lists"},
        std::pair{HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\ListsClass"}}) {
    RegKeyHandle key;
    ASSERT_EQ(regCreateKey(root, path, 0, keyaccess::AllAccess | keyaccess::Wow64_64Key, key.put()),
              regerr::Success);
    for (const Value& v : values)
      ASSERT_EQ(regSetValue(key.get(), v.name, v.type, v.data.data(),
                            static_cast<uint32_t>(v.data.size())),
                regerr::Success);
    for (const char* sub : {"shell", "Vendor.Document.With.A.Long.Name", "b"}) {
      RegKeyHandle made;
      ASSERT_EQ(regCreateKey(key.get(), sub, 0, keyaccess::AllAccess, made.put()), regerr::Success);
    }
  }
  ASSERT_EQ(flushRegistry(), regerr::Success);  // read from the file's cells from here on
  const std::vector<std::string> keyNames = {"b", "shell", "Vendor.Document.With.A.Long.Name"};
  std::vector<std::string> valueNames;
  for (const Value& v : values) valueNames.push_back(v.name);

  const std::vector<std::vector<std::string>> handedIn = {
      {}, std::vector<std::string>(12, std::string(50, 'x')), {"a"}};
  for (const auto& [root, path] : {std::pair{HKEY_CURRENT_USER, "Software\\Lists"},
                                   std::pair{HKEY_CLASSES_ROOT, "ListsClass"}})
    for (const std::vector<std::string>& given : handedIn) {
      SCOPED_TRACE(std::string(path) + ", " + std::to_string(given.size()) + " names handed in");
      RegKeyHandle byName;  // never lists: every query is a read by name
      ASSERT_EQ(regOpenKey(root, path, 0, keyaccess::Read, byName.put()), regerr::Success);
      RegKeyHandle key;
      ASSERT_EQ(regOpenKey(root, path, 0, keyaccess::Read, key.put()), regerr::Success);
      std::vector<std::string> names = given;
      ASSERT_EQ(regEnumValues(key.get(), names), regerr::Success);
      EXPECT_EQ(names, valueNames);
      for (const Value& v : values) {
        SCOPED_TRACE(v.name);
        for (HKEY h : {byName.get(), key.get()}) {
          uint32_t type = 0;
          uint32_t size = 0;
          ASSERT_EQ(regQueryValue(h, v.name, &type, nullptr, &size), regerr::Success);
          EXPECT_EQ(type, v.type);
          EXPECT_EQ(size, v.data.size());
          std::string data(v.data.size() + 1, '#');
          size = static_cast<uint32_t>(data.size());
          type = 0;
          ASSERT_EQ(regQueryValue(h, v.name, &type, data.data(), &size), regerr::Success);
          EXPECT_EQ(type, v.type);
          EXPECT_EQ(data.substr(0, size), v.data);
          EXPECT_EQ(data.back(), '#');
          if (!v.data.empty()) {
            data.assign(v.data.size(), '#');
            size = static_cast<uint32_t>(v.data.size() - 1);
            type = 0;
            EXPECT_EQ(regQueryValue(h, v.name, &type, data.data(), &size), regerr::MoreData);
            EXPECT_EQ(type, v.type);
            EXPECT_EQ(size, v.data.size());
            EXPECT_EQ(data, std::string(v.data.size(), '#'));
          }
          RegValue value;
          ASSERT_EQ(regQueryValue(h, v.name, value), regerr::Success);
          EXPECT_EQ(value.type, v.type);
          EXPECT_EQ(value.data, v.data);
        }
      }
      ASSERT_EQ(regEnumKeys(key.get(), names), regerr::Success);  // the values' list handed back
      EXPECT_EQ(names, keyNames);
      names = given;
      ASSERT_EQ(regEnumKeys(key.get(), names), regerr::Success);
      EXPECT_EQ(names, keyNames);
    }
}

TEST_F(RegistryWalkTest, HandlesOpenedBeforeAChangeListAndOpenWhatTheTreeHoldsAfterIt) {
  // Handles read through the cells they found; every change, a created key still waiting to be
  // written and another writer's commit must make them look again.
  const uint32_t all = keyaccess::AllAccess | keyaccess::Wow64_64Key;
  auto open = [](HKEY from, const std::string& path, uint32_t sam = kRead64) {
    RegKeyHandle h;
    EXPECT_EQ(regOpenKey(from, path, 0, sam, h.put()), regerr::Success) << path;
    return h;
  };
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Parent\\Child", "v", "x");
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Deep\\Er", "v", "deep");
  RegKeyHandle made;
  ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Leaf", 0, all, made.put()),
            regerr::Success);
  made.reset();
  ASSERT_EQ(flushRegistry(), regerr::Success);
  RegKeyHandle parent = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Parent");
  RegKeyHandle leaf = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Leaf");
  EXPECT_EQ(subKeys(leaf.get()), std::vector<std::string>{});
  EXPECT_EQ(valueNamesOf(leaf.get()), std::vector<std::string>{});
  EXPECT_EQ(subKeys(parent.get()), std::vector<std::string>{"Child"});
  // A walk's deep key opened name by name before the changes, and the same key walked to anew:
  // the keys beside it and beside the keys above it, opened near either (from the cells of the
  // keys they share), answer what their opens by whole path answer.
  const std::string deepPath = "SOFTWARE\\Walk\\Deep\\Er";
  RegKeyHandle deep = test::WalkedKey(HKEY_LOCAL_MACHINE, deepPath, kRead64);
  ASSERT_TRUE(deep);
  auto nearAgrees = [&](const char* when) {
    SCOPED_TRACE(when);
    RegKeyHandle again = test::WalkedKey(HKEY_LOCAL_MACHINE, deepPath, kRead64);
    ASSERT_TRUE(again);
    // And the keys below SOFTWARE\Walk opened from its handle with the names below it.
    RegKeyHandle walk = test::WalkedKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk", kRead64);
    ASSERT_TRUE(walk);
    constexpr std::string_view kBelowWalk = "SOFTWARE\\Walk\\";
    auto location = [](HKEY h) {
      HKEY root = 0;
      std::string at;
      EXPECT_TRUE(regKeyLocation(h, root, at));
      return at;
    };
    for (HKEY near : {deep.get(), again.get()})
      for (const char* path :
           {"SOFTWARE\\Walk\\Leaf", "SOFTWARE\\Walk\\Leaf\\A", "SOFTWARE\\Walk\\Leaf\\b",
            "SOFTWARE\\Walk\\Parent\\Child", "SOFTWARE\\Walk\\Parent\\Theirs",
            "SOFTWARE\\Walk\\Deep", "SOFTWARE\\Walk\\deep\\Er", "SOFTWARE\\Walk\\Deep\\Again",
            "SOFTWARE\\Walk", "SOFTWARE\\Walk\\Parent",
            // Paths not in normal form near the handle's and the keys above it.
            "SOFTWARE\\Walk\\\\Leaf", "SOFTWARE\\Walk\\Leaf\\", "SOFTWARE\\Walk\\Deep\\\\Er",
            "SOFTWARE\\Walk\\Deep\\Er\\", "SOFTWARE\\Walk\\Deep\\Er\\\\",
            "SOFTWARE\\Walk\\Parent\\\\Child\\", "\\SOFTWARE\\Walk\\Leaf"}) {
        RegKeyHandle byPath, byNear, byParent;
        const long st = regOpenKey(HKEY_LOCAL_MACHINE, path, 0, kRead64, byPath.put());
        ASSERT_EQ(regOpenKeyNear(near, HKEY_LOCAL_MACHINE, path, 0, kRead64, byNear.put()), st)
            << path;
        const bool belowWalk = std::string_view(path).starts_with(kBelowWalk);
        if (belowWalk) {
          ASSERT_EQ(regOpenKey(walk.get(), path + kBelowWalk.size(), 0, kRead64, byParent.put()),
                    st)
              << path;
        }
        if (st != regerr::Success) continue;
        EXPECT_EQ(location(byNear.get()), location(byPath.get())) << path;
        if (belowWalk) {
          EXPECT_EQ(location(byParent.get()), location(byPath.get())) << path;
          EXPECT_EQ(subKeys(byParent.get()), subKeys(byPath.get())) << path;
        }
        EXPECT_EQ(subKeys(byNear.get()), subKeys(byPath.get())) << path;
        EXPECT_EQ(valueNamesOf(byNear.get()), valueNamesOf(byPath.get())) << path;
        for (const char* name : {"v", "w"})
          EXPECT_EQ(readBySize(byNear.get(), name), readBySize(byPath.get(), name)) << path;
      }
  };
  nearAgrees("before any change");

  // Changes through other handles: a value, a key created (and still waiting to be written when
  // the next one is created), a key deleted.
  RegKeyHandle writer = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Leaf", all);
  std::string data = utf16z("y");
  ASSERT_EQ(regSetValue(writer.get(), "w", regtype::Sz, data.data(), 4), regerr::Success);
  EXPECT_EQ(valueNamesOf(leaf.get()), std::vector<std::string>{"w"});
  nearAgrees("a value set");
  ASSERT_EQ(regCreateKey(writer.get(), "A", 0, all, made.put()), regerr::Success);
  RegKeyHandle leafAgain = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Leaf");
  nearAgrees("a key created, waiting to be written");
  ASSERT_EQ(regCreateKey(writer.get(), "B", 0, all, made.put()), regerr::Success);
  for (HKEY h : {leaf.get(), leafAgain.get()}) {
    EXPECT_EQ(subKeys(h), (std::vector<std::string>{"A", "B"}));
    RegKeyInfo info;
    ASSERT_EQ(regQueryInfoKey(h, info), regerr::Success);
    EXPECT_EQ(info.subKeys, 2u);
    EXPECT_TRUE(open(h, "b")) << "a key created after its parent's handle was opened";
  }
  RegKeyHandle child = open(parent.get(), "Child");
  EXPECT_EQ(readBySize(child.get(), "v"), "x");
  child.reset();
  ASSERT_EQ(regDeleteKey(parent.get(), "Child", keyaccess::Wow64_64Key), regerr::Success);
  EXPECT_EQ(subKeys(parent.get()), std::vector<std::string>{});
  HKEY gone = 0;
  EXPECT_EQ(regOpenKey(parent.get(), "Child", 0, kRead64, &gone), regerr::FileNotFound);
  nearAgrees("a key deleted");
  // The deep key's parent deleted and made again elsewhere in the hive: its old cell is gone.
  ASSERT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, deepPath, keyaccess::Wow64_64Key), regerr::Success);
  ASSERT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Deep", keyaccess::Wow64_64Key),
            regerr::Success);
  setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Deep\\Again", "v", "again");
  setText(HKEY_LOCAL_MACHINE, deepPath, "v", "deep again");
  nearAgrees("a key above deleted and made again");

  // Another writer of the hive file commits a key below Parent: the next open looks at the
  // file (at most every 50 ms), and the handles opened before see the key.
  ASSERT_EQ(flushRegistry(), regerr::Success);
  EXPECT_EQ(subKeys(parent.get()), std::vector<std::string>{});
  {
    HiveRegistryStore other(MachineRegistry::current()->hivePath(HiveId::Software));
    ASSERT_EQ(other.createKey("Walk\\Parent\\Theirs"), regerr::Success);
    ASSERT_EQ(other.flush(), regerr::Success);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\Leaf\\A"));
  EXPECT_EQ(subKeys(parent.get()), std::vector<std::string>{"Theirs"});
  EXPECT_TRUE(open(parent.get(), "Theirs"));
  EXPECT_EQ(valueNamesOf(leaf.get()), std::vector<std::string>{"w"});
  nearAgrees("another writer's commit");
}

TEST_F(RegistryWalkTest, ClassesRootHandlesOpenedBeforeAChangeInEitherPlaceFollowIt) {
  // A classes-root key has two places, the user's classes and the machine's; its handles read
  // through the cells they found there. Changes in either place, and another writer's commit of
  // the machine's hive, must show through handles opened before them exactly as the merged
  // view by path answers (the user's place first, the 32-bit view below Wow6432Node).
  std::shared_ptr<MachineRegistry> reg = MachineRegistry::current();
  ASSERT_NE(dynamic_cast<HiveRegistryStore*>(reg->store(HiveId::UserClasses).get()), nullptr);
  struct Case {
    std::string path;   // below HKEY_CLASSES_ROOT
    std::string place;  // below either place's Classes key
    uint32_t sam;
  };
  const std::vector<Case> cases = {
      {"WalkClass\\shell", "WalkClass\\shell", kRead64},
      {"CLSID\\{W}", "Wow6432Node\\CLSID\\{W}", keyaccess::Read | keyaccess::Wow64_32Key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const bool view32 = (c.sam & keyaccess::Wow64_32Key) != 0;
    const std::string machine = "SOFTWARE\\Classes\\" + c.place;
    const std::string user = "Software\\Classes\\" + c.place;
    setText(HKEY_LOCAL_MACHINE, machine + "\\open", "", "m");
    setText(HKEY_LOCAL_MACHINE, machine, "w", "machine");
    ASSERT_EQ(flushRegistry(), regerr::Success);
    RegKeyHandle parent;
    ASSERT_EQ(regOpenKey(HKEY_CLASSES_ROOT, parentKeyPath(c.path), 0, c.sam, parent.put()),
              regerr::Success);
    RegKeyHandle key;
    ASSERT_EQ(regOpenKey(parent.get(), lastKeyName(c.path), 0, c.sam, key.put()), regerr::Success);
    // The handles answer what the registry answers by path, and what is expected.
    auto agree = [&](std::vector<std::string> keys, std::vector<std::string> values,
                     const std::string& w) {
      std::vector<std::string> byPath;
      EXPECT_EQ(reg->subKeyNames(HKEY_CLASSES_ROOT, c.path, view32, byPath), regerr::Success);
      EXPECT_EQ(byPath, keys);
      EXPECT_EQ(subKeys(key.get()), keys);
      EXPECT_EQ(reg->valueNames(HKEY_CLASSES_ROOT, c.path, view32, byPath), regerr::Success);
      EXPECT_EQ(byPath, values);
      EXPECT_EQ(valueNamesOf(key.get()), values);
      RegKeyInfo info;
      ASSERT_EQ(regQueryInfoKey(key.get(), info), regerr::Success);
      EXPECT_EQ(info.subKeys, keys.size());
      EXPECT_EQ(info.values, values.size());
      EXPECT_EQ(readBySize(key.get(), "w"), w);
      RegValue value;
      ASSERT_EQ(regQueryValue(key.get(), "w", value), regerr::Success);
      EXPECT_EQ(value.data, utf16z(w));
      for (const std::string& k : keys) {
        RegKeyHandle child;
        EXPECT_EQ(regOpenKey(key.get(), k, 0, c.sam, child.put()), regerr::Success) << k;
      }
      EXPECT_EQ(reg->subKeyNames(HKEY_CLASSES_ROOT, parentKeyPath(c.path), view32, byPath),
                regerr::Success);
      EXPECT_EQ(subKeys(parent.get()), byPath);
    };
    agree({"open"}, {"w"}, "machine");
    RegKeyHandle open;
    ASSERT_EQ(regOpenKey(key.get(), "open", 0, c.sam, open.put()), regerr::Success);
    EXPECT_EQ(readBySize(open.get(), ""), "m");

    // The user's classes gain the key: their names first, their value wins.
    setText(HKEY_CURRENT_USER, user + "\\edit", "", "u");
    setText(HKEY_CURRENT_USER, user, "w", "user");
    agree({"edit", "open"}, {"w"}, "user");
    // A key that only the user's place had goes, and so does the machine's "open".
    ASSERT_EQ(regDeleteKey(HKEY_CURRENT_USER, user + "\\edit", keyaccess::Wow64_64Key),
              regerr::Success);
    open.reset();
    ASSERT_EQ(regDeleteKey(HKEY_LOCAL_MACHINE, machine + "\\open", keyaccess::Wow64_64Key),
              regerr::Success);
    agree({}, {"w"}, "user");
    HKEY gone = 0;
    EXPECT_EQ(regOpenKey(key.get(), "open", 0, c.sam, &gone), regerr::FileNotFound);
    EXPECT_EQ(regOpenKey(key.get(), "edit", 0, c.sam, &gone), regerr::FileNotFound);

    // Another writer commits a key into the machine's place; the next open looks at the file.
    ASSERT_EQ(flushRegistry(), regerr::Success);
    {
      HiveRegistryStore other(reg->hivePath(HiveId::Software));
      ASSERT_EQ(other.createKey("Classes\\" + c.place + "\\theirs"), regerr::Success);
      ASSERT_EQ(other.flush(), regerr::Success);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    RegKeyHandle theirs;
    EXPECT_EQ(regOpenKey(key.get(), "theirs", 0, c.sam, theirs.put()), regerr::Success);
    agree({"theirs"}, {"w"}, "user");
  }
}

TEST_F(RegistryWalkTest, ThreadsOpenReadAndCloseHandlesAtOnce) {
  for (int i = 0; i < 4; ++i)
    setText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\K" + std::to_string(i), "v", "value");
  RegKeyHandle shared;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\K0", 0, kRead64, shared.put()),
            regerr::Success);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string path = "SOFTWARE\\Walk\\K" + std::to_string(t);
      for (int round = 0; round < 300; ++round) {
        HKEY own = 0;
        if (regOpenKey(HKEY_LOCAL_MACHINE, path, 0, kRead64, &own) != regerr::Success) {
          ++wrong;
          continue;
        }
        std::vector<std::string> names;
        if (regEnumValues(own, names) != regerr::Success || names.size() != 1) ++wrong;
        if (readBySize(own, "v") != "value" || readBySize(shared.get(), "v") != "value") ++wrong;
        std::string name;
        if (regEnumValue(shared.get(), 0, name) != regerr::Success || name != "v") ++wrong;
        if (regCloseKey(own) != regerr::Success) ++wrong;
        uint32_t size = 0;
        if (regQueryValue(own, "v", nullptr, nullptr, &size) != regerr::InvalidHandle) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RegistryWalkTest, HandlesClosedByAnotherThreadStayInvalidWhileTheRegistryIsReplaced) {
  // Each thread opens a key from the root and one below it, hands the one below to the next
  // thread and reads it on while that thread reads and closes it. Meanwhile the current
  // registry is replaced: handles opened before go on working on the old one.
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  for (int i = 0; i < kThreads; ++i) {
    const std::string key = "SOFTWARE\\Walk\\K" + std::to_string(i);
    setText(HKEY_LOCAL_MACHINE, key, "v", "k" + std::to_string(i));
    setText(HKEY_LOCAL_MACHINE, key + "\\Sub", "v", "s" + std::to_string(i));
  }
  ASSERT_EQ(flushRegistry(), regerr::Success);
  RegKeyHandle old;
  ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\K0", 0,
                       keyaccess::AllAccess | keyaccess::Wow64_64Key, old.put()),
            regerr::Success);
  std::atomic<HKEY> handed[kThreads] = {};
  std::atomic<int> wrong{0};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string own = "s" + std::to_string(t);
      const std::string before = "s" + std::to_string((t + kThreads - 1) % kThreads);
      for (int round = 0; round < kRounds; ++round) {
        RegKeyHandle parent;
        HKEY sub = 0;
        if (regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\K" + std::to_string(t), 0, kRead64,
                       parent.put()) != regerr::Success ||
            regOpenKey(parent.get(), "Sub", 0, kRead64, &sub) != regerr::Success) {
          ++wrong;
          continue;
        }
        for (HKEY empty = 0; !handed[(t + 1) % kThreads].compare_exchange_weak(empty, sub);
             empty = 0)
          std::this_thread::yield();
        // The handle handed on answers its value until the next thread closes it, then is
        // invalid for good.
        bool gone = false;
        for (int i = 0; i < 20; ++i) {
          const std::string seen = readBySize(sub, "v");
          if (seen == "<missing>" || seen == "<failed>")  // closed before or between reads
            gone = true;
          else if (gone || seen != own)
            ++wrong;
        }
        HKEY got = 0;
        while ((got = handed[t].exchange(0)) == 0) std::this_thread::yield();
        std::vector<std::string> names;
        if (readBySize(got, "v") != before || regEnumValues(got, names) != regerr::Success ||
            names != std::vector<std::string>{"v"})
          ++wrong;
        if (regCloseKey(got) != regerr::Success || regCloseKey(got) != regerr::InvalidHandle)
          ++wrong;
        uint32_t size = 0;
        if (regQueryValue(got, "v", nullptr, nullptr, &size) != regerr::InvalidHandle) ++wrong;
      }
      --running;
    });
  // The current registry replaced while the threads run: the handle opened before writes and
  // reads in the old one, which the new one does not see until it is committed.
  for (int i = 0; running > 0 && i < 3; ++i) {
    Machine::setCurrent(Machine::open(machine_.root()));
    ASSERT_NE(MachineRegistry::current(), nullptr);  // the one before is committed here
    const std::string mark = "old" + std::to_string(i);
    const std::string data = utf16z(mark);
    EXPECT_EQ(
        regSetValue(old.get(), "v", regtype::Sz, data.data(), static_cast<uint32_t>(data.size())),
        regerr::Success);
    EXPECT_EQ(readBySize(old.get(), "v"), mark);
    EXPECT_FALSE(regKeyOfCurrentMachine(old.get()));
    RegKeyHandle fresh;
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk\\K0", 0, kRead64, fresh.put()),
              regerr::Success);
    EXPECT_TRUE(regKeyOfCurrentMachine(fresh.get()));
    EXPECT_NE(readBySize(fresh.get(), "v"), mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nimbrel::platform
