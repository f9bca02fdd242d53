/*
 * Drives the one shared MainLoop through its queue, timers and quit request. Threads hand in work
 * with post, or with send, which waits until the work has run; the main thread carries it out when
 * it pumps with processPending or runUntilQuit. Because the tests share the instance, the fixture
 * resets it before and after each of them.
 */
#include "platform/main_loop.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::platform {
namespace {

using namespace std::chrono_literals;

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop().reset();
    // Queued work runs only on the main thread, so the tests depend on the thread that runs them
    // being that one after a reset.
    ASSERT_TRUE(loop().isMainThread());
  }
  // Targets and timers left by a test capture its locals by reference, and those are gone by now,
  // so nothing may be pumped before this reset.
  void TearDown() override { loop().reset(); }
  static MainLoop& loop() { return MainLoop::instance(); }

  //! Pumps until done() or the time runs out.
  template <typename Done>
  static bool pumpUntil(Done done, std::chrono::milliseconds limit = 5s) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // The wait is short because done() may depend on a flag another thread sets without queuing
      // work. Such a change is seen after about 10 ms at the latest, and so is the end of the time
      // limit.
      loop().waitForWork(10ms);
      loop().processPending();
    }
    return true;
  }
};

TEST_F(MainLoopTest, PostsFromSeveralThreadsKeepEachThreadsOrder) {
  std::vector<std::pair<int, uintptr_t>> seen;  // (thread, sequence)
  TargetId target = loop().registerTarget([&](const Message& m) {
    EXPECT_TRUE(loop().isMainThread());
    // No lock is needed, as the handler runs on the main thread alone.
    seen.emplace_back(static_cast<int>(m.lParam), m.wParam);
  });
  constexpr int kThreads = 4;
  constexpr uintptr_t kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uintptr_t i = 0; i < kEach; ++i) ASSERT_TRUE(loop().post(target, msg::User, i, t));
    });
  }
  // With the posting threads joined, all 4 * 200 = 800 messages are queued and a single pump has
  // to deliver them.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(loop().processPending());
  ASSERT_EQ(seen.size(), kThreads * kEach);
  std::vector<uintptr_t> next(kThreads, 0);
  // Threads may interleave freely, so each has its own counter: the message from thread t must
  // carry the number that follows its previous one.
  for (const auto& [t, i] : seen) EXPECT_EQ(i, next[static_cast<size_t>(t)]++);
  EXPECT_FALSE(loop().post(target + 1000, msg::User)) << "unknown target";
}

TEST_F(MainLoopTest, PostedClosuresAndMessagesRunInPostOrderIncludingThoseQueuedWhileRunning) {
  std::string order;
  TargetId target = loop().registerTarget([&](const Message& m) {
    order += static_cast<char>(m.wParam);
    // By the time 'b' runs, 'c' is already queued, so 'd' lands behind it and still runs within
    // the same processPending call.
    if (m.wParam == 'b') loop().post([&] { order += 'd'; });
  });
  loop().post([&] { order += 'a'; });
  loop().post(target, msg::User, 'b');
  loop().post([&] { order += 'c'; });
  EXPECT_EQ(loop().pendingCount(), 3u);
  loop().processPending();
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ(loop().pendingCount(), 0u);
}

TEST_F(MainLoopTest, UnregisteredTargetLosesItsQueuedMessages) {
  int calls = 0;
  TargetId target = loop().registerTarget([&](const Message&) { ++calls; });
  loop().post(target, msg::User);
  loop().unregisterTarget(target);
  loop().processPending();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(loop().isTarget(target));
}

TEST_F(MainLoopTest, ProcessPendingForOneTargetLeavesOthersQueued) {
  std::string order;
  TargetId a = loop().registerTarget([&](const Message&) { order += 'a'; });
  TargetId b = loop().registerTarget([&](const Message&) { order += 'b'; });
  loop().post(b, msg::User);
  loop().post(a, msg::User);
  // The message for b is at the head of the queue, so the pump has to reach past it to a's message
  // without running or dropping it.
  loop().processPending(a);
  EXPECT_EQ(order, "a");
  loop().processPending();
  EXPECT_EQ(order, "ab");
}

TEST_F(MainLoopTest, SendRunsOnTheMainThreadAndWaits) {
  std::atomic<int> value{0};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    loop().send([&] {
      EXPECT_TRUE(loop().isMainThread());
      value = 42;
    });
    EXPECT_EQ(value.load(), 42);  // the closure has run when send returns
    returned = true;
  });
  // The main thread must pump before it joins. The worker is blocked in send until its closure has
  // run here, so joining first would deadlock.
  EXPECT_TRUE(pumpUntil([&] { return returned.load(); }));
  worker.join();

  // On the main thread send runs at once, without pumping.
  bool ran = false;
  // Queuing the closure and waiting for it would never end here, since the waiting thread is the
  // one that would have to run it.
  loop().send([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, SendRethrowsTheClosuresExceptionInTheCallingThread) {
  std::atomic<bool> caught{false};
  std::thread worker([&] {
    try {
      loop().send([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  // The exception must not surface in this pump, which only runs the closure. It travels back to
  // the worker blocked in send.
  EXPECT_TRUE(pumpUntil([&] { return caught.load(); }));
  worker.join();
}

TEST_F(MainLoopTest, PostedExceptionGoesToTheHandlerAndTheQueueGoesOn) {
  std::string what;
  bool after = false;
  loop().setExceptionHandler([&](std::exception_ptr e) {
    try {
      // An exception_ptr cannot be inspected directly; rethrowing it is the way to get at its
      // text.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    }
  });
  loop().post([] { throw std::runtime_error("bad handler"); });
  loop().post([&] { after = true; });
  loop().processPending();
  // The handler refers to a local of this test, so it is removed before that goes out of scope.
  loop().setExceptionHandler(nullptr);
  EXPECT_EQ(what, "bad handler");
  EXPECT_TRUE(after);
}

TEST_F(MainLoopTest, TimersFireWhilePumpingAndStopWhenKilled) {
  int ticks = 0;
  uintptr_t timerSeen = 0;
  TargetId target = loop().registerTarget([&](const Message& m) {
    if (m.message == msg::Timer) {
      timerSeen = m.wParam;
      ++ticks;
    }
  });
  ASSERT_TRUE(loop().setTimer(target, 7, 5ms));
  EXPECT_TRUE(pumpUntil([&] { return ticks >= 3; }));
  EXPECT_EQ(timerSeen, 7u);
  EXPECT_TRUE(loop().killTimer(target, 7));
  // The second call finds no such timer, which shows that the first one removed it.
  EXPECT_FALSE(loop().killTimer(target, 7));
  const int before = ticks;
  // This is four periods of the 5 ms timer, so one that had survived would be due at the next
  // pump.
  std::this_thread::sleep_for(20ms);
  loop().processPending();
  EXPECT_EQ(ticks, before);

  int closureTicks = 0;
  uintptr_t id = loop().setTimer(1ms, [&] { ++closureTicks; });
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(loop().nextTimerDue().has_value());
  std::this_thread::sleep_for(10ms);
  loop().processPending();
  // About ten periods of 1 ms have passed, yet the missed ticks are merged into one instead of
  // being made up for.
  EXPECT_EQ(closureTicks, 1) << "a due timer fires once per pump, however late it is";
  // A timer with a closure belongs to no target, so it is killed with target 0 and the id that
  // setTimer returned.
  EXPECT_TRUE(loop().killTimer(0, id));
  EXPECT_FALSE(loop().nextTimerDue().has_value());
  EXPECT_FALSE(loop().setTimer(target + 99, 1, 1ms)) << "unknown target";
}

TEST_F(MainLoopTest, QuitStopsPumpingStaysInForceAndEndsRunUntilQuit) {
  std::vector<int> ran;
  std::thread worker([&] {
    // send returns only after the closure has run, so 1 is recorded before 2 is even queued. The
    // quit request comes last and must not overtake the posted closure.
    loop().send([&] { ran.push_back(1); });
    loop().post([&] { ran.push_back(2); });
    loop().postQuit(5);
  });
  EXPECT_EQ(loop().runUntilQuit(), 5);
  worker.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop().quitRequested()) << "runUntilQuit takes the request";

  loop().postQuit(3);
  EXPECT_FALSE(loop().processPending()) << "a pump stops at the quit request";
  EXPECT_TRUE(loop().quitRequested()) << "and leaves it for the outer loop";
  // The request from postQuit(3) was left in force by the pump above, so this call returns without
  // new work.
  EXPECT_EQ(loop().runUntilQuit(), 3);
}

TEST_F(MainLoopTest, WakeHandlerIsCalledForWorkFromOtherThreads) {
  std::atomic<int> wakes{0};
  loop().setWakeHandler([&] { ++wakes; });
  std::thread([&] { loop().post([] {}); }).join();
  loop().setWakeHandler(nullptr);
  // The test asks for at least one wake and leaves the exact number open.
  EXPECT_GE(wakes.load(), 1);
  // A zero wait only asks whether work is queued. The closure is still there, because the wake
  // handler did not pump.
  EXPECT_TRUE(loop().waitForWork(0ms));
  loop().processPending();
  EXPECT_FALSE(loop().waitForWork(1ms));
}

TEST_F(MainLoopTest, ProcessPendingOffTheMainThreadRunsNothing) {
  bool ran = false;
  loop().post([&] { ran = true; });
  // The closure stays queued after this call, so the main thread can still run it below.
  std::thread([&] { loop().processPending(); }).join();
  EXPECT_FALSE(ran);
  loop().processPending();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace nimbrel::platform
