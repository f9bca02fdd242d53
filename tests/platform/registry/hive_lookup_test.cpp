// Lookups of a hive store that a walk takes: children just listed, opened by any case, and
// values read straight into a caller's buffer; changes after the listing are always seen.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry/hive_store.h"
#include "platform/registry/regf_writer.h"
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

}  // namespace
}  // namespace nimbrel::platform
