// Lookups of a hive store that a walk takes: children just listed, opened by any case, keys with
// many children, and values read straight into a caller's buffer; changes after the listing are
// always seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/hive_store.h"
#include "platform/registry/regf_writer.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

class HiveLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(writeEmptyHive(hive_));
    store_ = std::make_unique<HiveRegistryStore>(hive_);
    for (const char* key : {"Top\\One", "Top\\Two", "Top\\Two\\Deep", "Other"})
      ASSERT_EQ(store_->createKey(key), regerr::Success);
    ASSERT_EQ(store_->setValue("Top\\One", "v", {regtype::Sz, "first"}), regerr::Success);
  }
  test::TempDir dir_;
  std::filesystem::path hive_ = dir_ / "SOFTWARE";
  std::unique_ptr<HiveRegistryStore> store_;
};

TEST_F(HiveLookupTest, ListedChildrenResolveAndFollowLaterChanges) {
  std::vector<std::string> names;
  ASSERT_EQ(store_->subKeyNames("Top", names), regerr::Success);
  ASSERT_EQ(names, (std::vector<std::string>{"One", "Two"}));
  std::string name;
  EXPECT_EQ(store_->keyName("tOP\\oNE", name), regerr::Success);
  EXPECT_EQ(name, "One");
  // Listing deeper keys and the root keeps what was listed above them.
  ASSERT_EQ(store_->subKeyNames("Top\\Two", names), regerr::Success);
  ASSERT_EQ(store_->subKeyNames("Top\\Two\\Deep", names), regerr::Success);
  ASSERT_EQ(store_->subKeyNames("", names), regerr::Success);
  EXPECT_EQ(store_->keyExists("Top\\Two\\Deep"), regerr::Success);
  EXPECT_EQ(store_->keyExists("Top\\Three"), regerr::FileNotFound);
  EXPECT_EQ(store_->keyExists("Other\\One"), regerr::FileNotFound);

  // A key deleted and made again after the listing is the new key.
  ASSERT_EQ(store_->subKeyNames("Top", names), regerr::Success);
  ASSERT_EQ(store_->deleteKey("Top\\One"), regerr::Success);
  EXPECT_EQ(store_->keyExists("Top\\One"), regerr::FileNotFound);
  ASSERT_EQ(store_->createKey("Top\\ONE"), regerr::Success);
  ASSERT_EQ(store_->createKey("Top\\Three"), regerr::Success);
  EXPECT_EQ(store_->keyExists("top\\three"), regerr::Success);
  RegValue value;
  EXPECT_EQ(store_->getValue("Top\\One", "v", value), regerr::FileNotFound);
  ASSERT_EQ(store_->keyName("Top\\one", name), regerr::Success);
  EXPECT_EQ(name, "ONE");

  // And after a commit the file read back answers the same.
  ASSERT_EQ(store_->flush(), regerr::Success);
  HiveRegistryStore reread(hive_);
  ASSERT_EQ(reread.subKeyNames("Top", names), regerr::Success);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(reread.keyExists("Top\\Three"), regerr::Success);
}

TEST_F(HiveLookupTest, ReadValueFillsTheBufferOrTellsTheSizeNeeded) {
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  uint32_t type = 0;
  uint32_t size = 2;
  EXPECT_EQ(store_->readValue("Top\\One", "V", type, buffer, size), regerr::MoreData);
  EXPECT_EQ(type, regtype::Sz);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[0], '#');
  size = sizeof buffer;
  EXPECT_EQ(store_->readValue("Top\\One", "v", type, buffer, size), regerr::Success);
  EXPECT_EQ(std::string(buffer, size), "first");
  size = sizeof buffer;
  EXPECT_EQ(store_->readValue("Top\\One", "missing", type, buffer, size), regerr::FileNotFound);
  EXPECT_EQ(store_->readValue("Top\\Gone", "v", type, buffer, size), regerr::FileNotFound);
  EXPECT_EQ(size, sizeof buffer);
}

TEST_F(HiveLookupTest, KeysWithManyChildrenAnswerByAnyCaseAndFollowChanges) {
  // More keys with many children than the store keeps indexes of, so that some are made again.
  constexpr int kKeys = 10;
  constexpr int kChildren = 70;
  auto child = [](int key, int c) {
    return "Many" + std::to_string(key) + "\\Child" + std::to_string(c);
  };
  for (int k = 0; k < kKeys; ++k)
    for (int c = 0; c < kChildren; ++c) ASSERT_EQ(store_->createKey(child(k, c)), regerr::Success);
  // Deleting a key drops what the store remembers of the paths made so far.
  ASSERT_EQ(store_->deleteKey("Other"), regerr::Success);
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < kKeys; ++k) {
      std::string name;
      ASSERT_EQ(store_->keyName(toUpper(child(k, 7 + round)), name), regerr::Success);
      EXPECT_EQ(name, "Child" + std::to_string(7 + round));
      EXPECT_EQ(store_->keyExists(child(k, 20 + round) + "x"), regerr::FileNotFound);
    }

  // A child added to an indexed key, or deleted from one, is seen at once.
  ASSERT_EQ(store_->keyExists("many3\\child30"), regerr::Success);
  ASSERT_EQ(store_->createKey("Many3\\Added\\Deeper"), regerr::Success);
  EXPECT_EQ(store_->keyExists("MANY3\\ADDED\\deeper"), regerr::Success);
  EXPECT_EQ(store_->keyExists("many3\\child31"), regerr::Success);
  ASSERT_EQ(store_->deleteKey("Many3\\Child31"), regerr::Success);
  EXPECT_EQ(store_->keyExists("many3\\child31"), regerr::FileNotFound);
  EXPECT_EQ(store_->keyExists("many3\\child32"), regerr::Success);
  std::vector<std::string> names;
  ASSERT_EQ(store_->subKeyNames("Many3", names), regerr::Success);
  EXPECT_EQ(names.size(), size_t{kChildren});
}

// Children listed from the file are found by their names read from its mapped cells, with the
// counts read at the listing; the first change replaces the mapping, and they are still found.
TEST_F(HiveLookupTest, ChildrenListedFromTheFileAreFoundBeforeAndAfterTheFirstChange) {
  for (const char* key : {"Top\\Z\u00fcrich", "Top\\Three", "Top\\Two\\Deep\\Er"})
    ASSERT_EQ(store_->createKey(key), regerr::Success);
  ASSERT_EQ(store_->flush(), regerr::Success);
  HiveRegistryStore store(hive_);
  KeyCell top;
  ASSERT_EQ(store.keyCell("Top", top), regerr::Success);
  std::vector<std::string> names;
  ASSERT_EQ(store.subKeyNamesAt(top, "Top", names), regerr::Success);
  ASSERT_EQ(names.size(), 4u);
  // In the listing's order and out of it, by any case: each child's node and counts as a
  // lookup by path gives them.
  for (const char* name : {"One", "three", "TWO", "Z\u00dcRICH", "Two", "one"}) {
    SCOPED_TRACE(name);
    KeyCell byParent, byPath;
    ASSERT_EQ(store.childCell(top, name, byParent), regerr::Success);
    ASSERT_EQ(store.keyCell(std::string("Top\\") + name, byPath), regerr::Success);
    EXPECT_EQ(byParent.node, byPath.node);
    EXPECT_EQ(byParent.noSubKeys, byPath.noSubKeys);
    EXPECT_EQ(byParent.noValues, byPath.noValues);
  }
  KeyCell missing;
  EXPECT_EQ(store.childCell(top, "Four", missing), regerr::FileNotFound);
  // Listed anew, then changed: the lookups after the change start at the listing's first child.
  ASSERT_EQ(store.subKeyNamesAt(top, "Top", names), regerr::Success);
  ASSERT_EQ(store.setValue("Other", "x", {regtype::Sz, "y"}), regerr::Success);
  for (const char* name : {"One", "Three", "Two", "z\u00fcrich", "one"}) {
    std::string found;
    ASSERT_EQ(store.keyName(std::string("TOP\\") + name, found), regerr::Success);
    EXPECT_TRUE(iequals(found, name)) << found;
  }
  EXPECT_EQ(store.keyExists("Top\\Four"), regerr::FileNotFound);
  EXPECT_EQ(store.keyExists("Top\\Two\\Deep\\Er"), regerr::Success);
}

// A key listed right after it was found below a listed key takes its path from that listing: the
// lookups by path find its children through it by any case, never once the listing above holds
// another key, and a delete below it is seen.
TEST_F(HiveLookupTest, ListingsOfKeysFoundByTheirParentAnswerLookupsByPath) {
  for (const char* key : {"Top\\One\\Leaf", "Other\\A", "Other\\A\\B"})
    ASSERT_EQ(store_->createKey(key), regerr::Success);
  ASSERT_EQ(store_->flush(), regerr::Success);
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "from the hivex image" : "from the mapped file");
    HiveRegistryStore store(hive_);
    if (changed) {
      ASSERT_EQ(store.setValue("Other", "x", {regtype::Sz, "y"}), regerr::Success);
    }
    std::vector<std::string> names;
    KeyCell top, one, other;
    const auto listOne = [&] {
      ASSERT_EQ(store.keyCell("Top", top), regerr::Success);
      ASSERT_EQ(store.subKeyNamesAt(top, "Top", names), regerr::Success);
      ASSERT_EQ(store.childCell(top, "oNE", one), regerr::Success);  // found by another case
      ASSERT_EQ(store.subKeyNamesAt(one, "Top\\oNE", names), regerr::Success);
      ASSERT_EQ(names, (std::vector<std::string>{"Leaf"}));
    };
    listOne();
    // The listing above now holds Other (whose first child, A, has no Leaf but a B).
    ASSERT_EQ(store.keyCell("Other", other), regerr::Success);
    ASSERT_EQ(store.subKeyNamesAt(other, "Other", names), regerr::Success);
    EXPECT_EQ(store.keyExists("Other\\A\\Leaf"), regerr::FileNotFound);
    EXPECT_EQ(store.keyExists("Other\\A\\B"), regerr::Success);
    EXPECT_EQ(store.keyExists("Top\\One\\Leaf"), regerr::Success);
    listOne();
    std::string name;
    EXPECT_EQ(store.keyName("TOP\\ONE\\leaf", name), regerr::Success);
    EXPECT_EQ(name, "Leaf");
    EXPECT_EQ(store.keyExists("Top\\One\\Gone"), regerr::FileNotFound);
    // Listed again the same way, then a child deleted: gone by path and by its parent's cell.
    ASSERT_EQ(store.subKeyNamesAt(top, "Top", names), regerr::Success);
    ASSERT_EQ(store.childCell(top, "One", one), regerr::Success);
    ASSERT_EQ(store.subKeyNamesAt(one, "Top\\One", names), regerr::Success);
    ASSERT_EQ(store.deleteKey("Top\\One\\Leaf"), regerr::Success);
    EXPECT_EQ(store.keyExists("Top\\One\\Leaf"), regerr::FileNotFound);
    ASSERT_EQ(store.keyCell("Top\\One", one), regerr::Success);
    KeyCell leaf;
    EXPECT_EQ(store.childCell(one, "Leaf", leaf), regerr::FileNotFound);
    ASSERT_EQ(store.subKeyNames("Top\\One", names), regerr::Success);
    EXPECT_TRUE(names.empty());
  }
}

// The next child in the listing's order is taken only when every byte of its name is the name
// asked for: a name one byte off, wherever that byte is, is none of the children.
TEST_F(HiveLookupTest, TheNextListedChildIsTakenOnlyForItsWholeName) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  for (size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 40u})
    ASSERT_EQ(store_->createKey("Other\\" + letters.substr(0, length)), regerr::Success);
  ASSERT_EQ(store_->flush(), regerr::Success);
  HiveRegistryStore store(hive_);
  KeyCell other;
  std::vector<std::string> names;
  ASSERT_EQ(store.keyCell("Other", other), regerr::Success);
  ASSERT_EQ(store.subKeyNamesAt(other, "Other", names), regerr::Success);
  ASSERT_EQ(names.size(), 16u);
  for (const std::string& name : names) {
    for (size_t at = 0; at < name.size(); ++at) {
      std::string off = name;
      off[at] = '#';
      KeyCell none;
      EXPECT_EQ(store.childCell(other, off, none), regerr::FileNotFound) << off;
    }
    KeyCell byParent, byPath;
    ASSERT_EQ(store.childCell(other, name, byParent), regerr::Success) << name;
    ASSERT_EQ(store.keyCell("Other\\" + name, byPath), regerr::Success);
    EXPECT_EQ(byParent.node, byPath.node) << name;
  }
}

// Readers share the store with a writer that holds it through its commits: each reader waits
// its turn (asleep) and reads a whole state, never half of one.
TEST_F(HiveLookupTest, ReadersWaitForAWriterCommittingAndSeeWholeStates) {
  ASSERT_EQ(store_->flush(), regerr::Success);
  constexpr int kCommits = 20;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      std::vector<std::string> names;
      RegValue a, b;
      while (!done.load()) {
        // Each round sets both values and commits: read apart they may be of different
        // rounds, never anything but a round's text.
        if (store_->subKeyNames("Top", names) != regerr::Success ||
            names != std::vector<std::string>{"One", "Two"})
          ++wrong;
        if (store_->getValue("Top\\One", "v", a) != regerr::Success ||
            store_->getValue("Top\\Two", "v", b) != regerr::Success ||
            a.data.compare(0, 5, "round") != 0 || b.data.compare(0, 5, "round") != 0)
          ++wrong;
        ++reads;
      }
    });
  for (int round = 0; round < kCommits; ++round) {
    const std::string text = "round" + std::to_string(round);
    ASSERT_EQ(store_->setValue("Top\\One", "v", {regtype::Sz, text}), regerr::Success);
    ASSERT_EQ(store_->setValue("Top\\Two", "v", {regtype::Sz, text}), regerr::Success);
    ASSERT_EQ(store_->flush(), regerr::Success);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  RegValue last;
  ASSERT_EQ(store_->getValue("Top\\Two", "v", last), regerr::Success);
  EXPECT_EQ(last.data, "round" + std::to_string(kCommits - 1));
}

}  // namespace
}  // namespace nimbrel::platform
