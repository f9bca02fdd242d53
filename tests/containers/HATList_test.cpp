/*
 * Checks THATList, a list of pointers kept in equal leaves, and TAllocator, which hands out
 * fixed-size chunks from pages. The list tests add and remove items, then compare the order with
 * the expected one and watch capacity, leaf length and leaves in use. Capacity is the square of
 * the leaf length, so growth changes both and the items must keep their indexes. The allocator
 * tests fill a page, then reuse a released chunk.
 */
#include "containers/HATList.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "containers/Allocators.h"

namespace nimbrel {
namespace {

// Makes a distinct pointer from a number; it is only compared, never dereferenced.
void* item(uintptr_t n) { return reinterpret_cast<void*>(n); }

TEST(HATList, FifthItemQuadruplesCapacityAndKeepsIndexes) {
  THATList list;
  EXPECT_EQ(list.Capacity(), 4);
  EXPECT_EQ(list.LeafLength(), 2);
  for (uintptr_t i = 1; i <= 4; ++i) list.Add(item(i));
  EXPECT_EQ(list.Capacity(), 4);
  EXPECT_EQ(list.Add(item(5)), 4);
  EXPECT_EQ(list.Capacity(), 16);
  EXPECT_EQ(list.LeafLength(), 4);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(list[i], item(static_cast<uintptr_t>(i + 1)));
}

TEST(HATList, InsertDeleteMoveAgreeWithAVectorAcrossLeaves) {
  THATList list;
  std::vector<void*> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 4000; ++step) {
    auto r = rng() % 10;
    // An empty model forces an insert, which also keeps the modulo operations below from dividing
    // by zero.
    if (r < 5 || model.empty()) {
      auto at = static_cast<int32_t>(rng() % (model.size() + 1));
      void* v = item(static_cast<uintptr_t>(step + 1));
      list.Insert(at, v);
      model.insert(model.begin() + at, v);
    } else if (r < 8) {
      auto at = static_cast<int32_t>(rng() % model.size());
      list.Delete(at);
      model.erase(model.begin() + at);
    } else {
      auto from = static_cast<int32_t>(rng() % model.size());
      // The target index counts after the item has been taken out, as the erase and insert on the
      // model show; moving to the old last index therefore appends.
      auto to = static_cast<int32_t>(rng() % model.size());
      list.Move(from, to);
      void* v = model[static_cast<size_t>(from)];
      model.erase(model.begin() + from);
      model.insert(model.begin() + to, v);
    }
    ASSERT_EQ(list.Count(), static_cast<int32_t>(model.size()));
    // Allocated leaves are exactly those that hold items.
    ASSERT_EQ(list.TopUsed(), model.empty() ? 0 : (list.Count() - 1) / list.LeafLength() + 1);
  }
  for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(list[static_cast<int32_t>(i)], model[i]);
  list.Exchange(0, 1);
  EXPECT_EQ(list[0], model[1]);
}

TEST(HATList, DeletingTheOnlyItemOfALeafReleasesIt) {
  THATList list;
  for (uintptr_t i = 1; i <= 3; ++i) list.Add(item(i));
  EXPECT_EQ(list.TopUsed(), 2);
  // Leaves hold two items here, so index 2 is alone in the second leaf.
  list.Delete(2);
  EXPECT_EQ(list.TopUsed(), 1);
  list.Delete(0);
  list.Delete(0);
  EXPECT_EQ(list.TopUsed(), 0);
  EXPECT_EQ(list.Count(), 0);
}

TEST(HATList, CapacityIsThePowerOfFourAboveTheValue) {
  struct Case {
    int64_t value;
    // Strictly above: 3 stays at 4, but 4 already gives 16 and 16 gives 64.
    int32_t capacity;
  } cases[] = {{0, 4}, {3, 4}, {4, 16}, {5, 16}, {16, 64}, {100, 256}};
  for (const auto& c : cases) {
    THATList list;
    list.SetCapacity(c.value);
    EXPECT_EQ(list.Capacity(), c.capacity) << c.value;
  }
  THATList list;
  try {
    list.SetCapacity(100000000);
    FAIL() << "no error";
  } catch (const EHATListError& e) {
    // The message carries the rounded capacity, 4 to the power 14, not the value passed in.
    EXPECT_STREQ(e.what(), "Invalid capacity value (268435456)");
  }
  for (uintptr_t i = 1; i <= 20; ++i) list.Add(item(i));
  EXPECT_EQ(list.Capacity(), 64);
  // 10 would round to 16, too few for the 20 items.
  EXPECT_THROW(list.SetCapacity(10), EHATListError);  // cannot shrink below the items
  list.SetCapacity(300);
  EXPECT_EQ(list.Capacity(), 1024);
  for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(list[i], item(static_cast<uintptr_t>(i + 1)));
  list.Clear();
  EXPECT_EQ(list.Capacity(), 4);
}

TEST(HATList, EfficiencyCountsAllocatedSlots) {
  THATList list;
  EXPECT_EQ(list.GetEfficiency(), 0);
  for (uintptr_t i = 1; i <= 4; ++i) list.Add(item(i));
  EXPECT_EQ(list.GetEfficiency(), 66);  // 4 * 100 div (2 * 2 + 2)
}

TEST(Allocator, ChunksArePointerSizedAtLeastAndPagesHoldWholeChunks) {
  EXPECT_EQ(TAllocator(1).ChunkSize(), sizeof(void*));
  TAllocator a(20);
  size_t page = TAllocator::SystemPageSize() / 20 * 20;
  EXPECT_EQ(a.PageSize(), page);  // 4080 on 4096-byte pages
  std::set<void*> seen;
  while (a.PageCount() < 2) {
    void* p = a.Allocate();
    // The chunk that opens the second page is left out, so the set ends up with exactly the first
    // page's chunks.
    if (a.PageCount() == 1) {
      EXPECT_TRUE(seen.insert(p).second);
    }
  }
  EXPECT_EQ(seen.size(), a.PageChunks(1));
  EXPECT_TRUE(a.PageChunks(1) == page / 20 || a.PageChunks(1) == page / 20 - 1);
}

TEST(Allocator, DisposedChunkComesBackFirstWithItsDataBeyondTheLink) {
  TAllocator a(32);
  auto* p = static_cast<unsigned char*>(a.Allocate());
  for (size_t i = sizeof(void*); i < 32; ++i) EXPECT_EQ(p[i], 0) << i;  // beyond the link
  std::fill(p, p + 32, 0xAB);
  a.Dispose(p);
  auto* q = static_cast<unsigned char*>(a.Allocate());
  EXPECT_EQ(q, p);
  // Disposal may overwrite only the pointer-sized start of the chunk, so the fill is checked at
  // the first byte behind it and at the last.
  EXPECT_EQ(q[sizeof(void*)], 0xAB);
  EXPECT_EQ(q[31], 0xAB);
}

}  // namespace
}  // namespace nimbrel
