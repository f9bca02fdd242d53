/*
 * Checks the hand-over of values through the queue: they leave in the order they came, a take that
 * may not wait returns nothing when the queue is empty, and one that may wait stays blocked over a
 * Clear.
 */
#include "products/nimbrel/talvoGenericBlockingQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel {
namespace {

TEST(BlockingQueue, FifoOrderAndNonBlockingTake) {
  TtalvoGenericBlockingQueue<int> queue;
  EXPECT_FALSE(queue.Take(true, false));
  queue.Put(1);
  queue.Put(2);
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_EQ(queue.Take(true, true), 1);
  EXPECT_EQ(queue.Take(true, true), 2);

  queue.Put(3);
  queue.Put(4);
  queue.TakeAllBegin();
  EXPECT_EQ(queue.Take(false, false), 3);
  EXPECT_EQ(queue.Take(false, false), 4);
  EXPECT_FALSE(queue.Take(false, false));
  queue.TakeAllEnd();
}

TEST(BlockingQueue, BlockedTakeWaitsForAPutFromAnotherThread) {
  TtalvoGenericBlockingQueue<int> queue;
  std::optional<int> taken;
  std::thread taker([&] { taken = queue.Take(true, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Clear();  // wakes the taker, which waits on while the queue is empty
  queue.Put(7);
  // The join must come before taken is read, since the other thread writes it without a lock.
  taker.join();
  EXPECT_EQ(taken, 7);
}

}  // namespace
}  // namespace nimbrel
