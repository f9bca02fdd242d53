/*
 * Checks named events, registered waits, instance semaphores and mutexes between real processes.
 * The objects are shared through the machine's folder: the fixture opens dir_ as the current
 * machine, and a forked child opens it again before it runs its body. A child reports through its
 * exit code, so the gtest assertions stay in the parent. Where a registered wait is going to run,
 * the children are forked first and held on a pipe until they are needed.
 */
#include "platform/ipc/named_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

using namespace std::chrono_literals;

class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override { Machine::setCurrent(Machine::open(dir_.path())); }
  void TearDown() override { Machine::setCurrent(nullptr); }

  // Runs body in a child process that has the same machine open; returns its exit code.
  template <typename Body>
  int inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child opens the folder for itself, as an unrelated process would, and leaves by _exit
      // so that it neither returns into the test runner nor runs the parent's exit handlers.
      Machine::setCurrent(Machine::open(dir_.path()));
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 marks a death by signal; it can't be mistaken for an exit status, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A child forked now, while this process has no other thread, that runs body once go() is
  // called: a child forked while a wait thread runs may inherit a lock that thread held.
  struct HeldChild {
    pid_t pid = -1;
    int goFd = -1;
    // Sends the byte that the child's read is blocked on, then collects its exit code. It works
    // once, since it closes goFd and reaps the child.
    int go() {
      const char byte = 1;
      if (::write(goFd, &byte, 1) != 1) return -1;
      ::close(goFd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  };
  template <typename Body>
  HeldChild heldChild(Body body) {
    int fds[2];
    // The default pid and goFd of -1 make go() return -1, because its write fails.
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      Machine::setCurrent(Machine::open(dir_.path()));
      char byte = 0;
      // If all copies of the write end close without a byte, read returns 0 and the child exits
      // with 2, leaving body unrun.
      if (::read(fds[0], &byte, 1) != 1) ::_exit(2);
      ::_exit(body());
    }
    ::close(fds[0]);
    return {pid, fds[1]};
  }

  // As a member it is destroyed after TearDown, when the machine is no longer current.
  test::TempDir dir_;
};

TEST_F(NamedObjects, EventStateIsSharedAndEndsWithItsLastHolder) {
  const char* name = "Global\\{9E1705F5-A3BF-47A9-90DA-64AC878B9CC5}";
  EXPECT_FALSE(namedObjectExists(name));
  bool created = false;
  auto event = NamedEvent::openOrCreate(name, true, &created);
  ASSERT_TRUE(event);
  EXPECT_TRUE(created);
  EXPECT_TRUE(event->isSignalled());
  EXPECT_TRUE(namedObjectExists(name));

  // Another process opens the same event, sees its state and clears it.
  EXPECT_EQ(inChild([&] {
              // Starts as true to prove that opening an existing event writes false. The initial
              // state of false passed here has no effect either, as the event is still signalled.
              bool childCreated = true;
              auto e = NamedEvent::openOrCreate(name, false, &childCreated);
              if (!e || childCreated || !e->isSignalled()) return 1;
              return e->reset() ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(event->isSignalled());

  // The child has exited, so this was the last holder. The name goes with it, and the next open
  // creates a new event with its own initial state.
  event.reset();
  EXPECT_FALSE(namedObjectExists(name));
  EXPECT_FALSE(PulseNamedEvent(name));
  auto again = NamedEvent::openOrCreate(name, false, &created);
  EXPECT_TRUE(created);
  EXPECT_FALSE(again->isSignalled());
}

TEST_F(NamedObjects, WaitSeesSetAndPulseFromAnotherProcessAndTimesOut) {
  auto event = NamedEvent::openOrCreate("close", false);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->wait(0ms), WaitResult::TimedOut);
  EXPECT_EQ(event->wait(20ms), WaitResult::TimedOut);

  std::thread pulser([&] {
    // Gives the main thread time to start waiting. A pulse leaves nothing set behind, so one that
    // came too early would be missed and the unlimited wait would hang.
    std::this_thread::sleep_for(30ms);
    inChild([] { return PulseNamedEvent("close") ? 0 : 1; });
  });
  EXPECT_EQ(event->wait(std::nullopt), WaitResult::Signalled);
  pulser.join();
  EXPECT_FALSE(event->isSignalled());  // a pulse leaves the event reset

  event->set();
  EXPECT_EQ(event->wait(0ms), WaitResult::Signalled);
}

TEST_F(NamedObjects, RegisteredWaitCallsBackOncePerSignalUntilDestroyed) {
  std::vector<HeldChild> pulsers;
  for (int i = 0; i < 3; ++i)
    pulsers.push_back(heldChild([] { return PulseNamedEvent("toaster") ? 0 : 1; }));
  std::atomic<int> calls{0};
  auto wait = EventWait::registerOn("toaster", false, [&](bool) { ++calls; });
  ASSERT_TRUE(wait);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pulsers[static_cast<size_t>(i)].go(), 0);
    // Allows about 1s (200 times 5ms) for this pulse's callback before the next pulse is sent, so
    // that two pulses can't run together.
    for (int spin = 0; spin < 200 && calls.load() < i + 1; ++spin) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls.load(), 3);
  wait.reset();
  EXPECT_FALSE(PulseNamedEvent("toaster"));

  std::atomic<int> onceCalls{0};
  auto once = EventWait::registerOn("launch", true, [&](bool) { ++onceCalls; });
  once->event().pulse();
  for (int spin = 0; spin < 200 && onceCalls.load() < 1; ++spin) std::this_thread::sleep_for(5ms);
  once->event().pulse();
  // Leaves time for an unwanted second callback to arrive before the count is read.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(onceCalls.load(), 1);
}

TEST_F(NamedObjects, InstanceSemaphoreCarriesTheFirstValueAndIsReleasedByACrash) {
  const char* name = "Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}";
  // A child takes the semaphore and dies without cleaning up.
  EXPECT_EQ(inChild([&] {
              // The abort below ends the child by a signal, so inChild gives -1 and the destructor
              // of r never runs. The next acquire must still find the name free.
              auto r = InstanceSemaphore::acquire(name, 4242);
              if (r.alreadyRunning || !r.held) return 1;
              std::abort();
            }),
            -1);
  auto first = InstanceSemaphore::acquire(name, 1234);
  EXPECT_FALSE(first.alreadyRunning);
  ASSERT_TRUE(first.held);
  EXPECT_EQ(inChild([&] {
              // The refused caller reads the holder's 1234, not its own 99.
              auto r = InstanceSemaphore::acquire(name, 99);
              return r.alreadyRunning && !r.held && r.ownerValue == 1234 ? 0 : 1;
            }),
            0);
  // A value of 0 gets no semaphore, yet it isn't reported as another running instance.
  auto zero = InstanceSemaphore::acquire("other", 0);
  EXPECT_FALSE(zero.alreadyRunning);
  EXPECT_FALSE(zero.held);
}

TEST_F(NamedObjects, MutexExcludesOtherProcessesAndTimesOut) {
  auto mutex = NamedMutex::openOrCreate("Global\\0A4EC2BF-DF90-4477-83FD-361641882563");
  ASSERT_TRUE(mutex);
  ASSERT_TRUE(mutex->lock(std::nullopt));
  EXPECT_EQ(inChild([] {
              auto m = NamedMutex::openOrCreate("Global\\0A4EC2BF-DF90-4477-83FD-361641882563");
              return m && !m->lock(20ms) ? 0 : 1;
            }),
            0);
  mutex->unlock();
  EXPECT_EQ(inChild([] {
              auto m = NamedMutex::openOrCreate("Global\\0A4EC2BF-DF90-4477-83FD-361641882563");
              return m && m->lock(20ms) ? 0 : 1;
            }),
            0);
}

TEST_F(NamedObjects, NamesNeverLeaveTheObjectsFolder) {
  // Mixes parent steps and both separators, so using the name unchanged as a path would lead out
  // of the folder.
  auto event = NamedEvent::openOrCreate("../../escape/..\\x", false);
  ASSERT_TRUE(event);
  for (const auto& entry : std::filesystem::directory_iterator(namedObjectsFolder())) {
    EXPECT_EQ(entry.path().parent_path(), namedObjectsFolder());
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

}  // namespace
}  // namespace nimbrel::platform
