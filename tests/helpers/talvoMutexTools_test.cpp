/*
 * Checks that a second process notices the running instance and hands over to its window, and that
 * waits on named events call back. A forked child plays the second instance and opens its own
 * Machine on the directory the parent uses. The parent has to publish its window and take the
 * semaphore before it starts a child.
 */
#include "helpers/talvoMutexTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "helpers/EventWaitingHelper.h"
#include "platform/ipc/window_link.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using platform::MainLoop;

constexpr const char* kSemaphore = "Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}";

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { platform::Machine::setCurrent(platform::Machine::open(dir_.path())); }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  // The child leaves by _exit so that the test runner's exit handlers do not run a second time in
  // it. Its exit status is 0 when another instance was found and 1 when not; -1 means it did not
  // end normally.
  int secondInstance() {
    pid_t pid = ::fork();
    if (pid == 0) {
      platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
      ::_exit(IsAnotherInstanceRunning(777, kSemaphore, true) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Messages reach received_ only while this thread runs the main loop. The limit is 200 waits of
  // 10 ms, about two seconds, so a lost message fails the caller's size check instead of hanging.
  std::vector<platform::Message> pumpUntil(size_t count) {
    for (int i = 0; i < 200 && received_.size() < count; ++i) {
      MainLoop::instance().waitForWork(10ms);
      MainLoop::instance().processPending();
    }
    return received_;
  }

  test::TempDir dir_;
  std::vector<platform::Message> received_;
};

TEST_F(SingleInstance, SecondInstanceHandsOverByWindowState) {
  auto& loop = MainLoop::instance();
  auto target = loop.registerTarget([&](const platform::Message& m) { received_.push_back(m); });
  auto window = platform::WindowLink::publish(target);
  ASSERT_TRUE(window);
  // This first call finds nobody and takes the semaphore, so the children below find it taken.
  EXPECT_FALSE(IsAnotherInstanceRunning(window->handle(), kSemaphore, true));

  // Hidden: message 9923; minimised: restore; visible: to the front.
  EXPECT_EQ(secondInstance(), 0);
  // The flags are visible and minimised, in that order. A minimised window is restored although
  // its visible flag is false.
  window->setState({false, true});
  EXPECT_EQ(secondInstance(), 0);
  window->setState({true, false});
  EXPECT_EQ(secondInstance(), 0);
  auto got = pumpUntil(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, WM_NBL_ANOTHER_INSTANCE);
  EXPECT_EQ(got[1].message, platform::msg::SysCommand);
  EXPECT_EQ(got[1].wParam, platform::msg::ScRestore);
  EXPECT_EQ(got[2].message, platform::msg::BringToFront);
  loop.unregisterTarget(target);
}

TEST_F(SingleInstance, HandleZeroHoldsNothing) {
  EXPECT_FALSE(IsAnotherInstanceRunning(0, "Local\\zero", true));
  // The zero handle above only asked, so this call still finds nobody and takes the semaphore; the
  // next one then finds it held within the same process.
  EXPECT_FALSE(IsAnotherInstanceRunning(5, "Local\\zero", true));
  EXPECT_TRUE(IsAnotherInstanceRunning(6, "Local\\zero", false));
  // The second form answers the handle of the semaphore this process holds, else 0.
  uintptr_t semaphore = 1;
  EXPECT_FALSE(IsAnotherInstanceRunning(0, "Local\\handle", false, semaphore));
  EXPECT_EQ(semaphore, 0u);
  EXPECT_FALSE(IsAnotherInstanceRunning(8, "Local\\handle", false, semaphore));
  EXPECT_NE(semaphore, 0u);
  // The handle from the previous call is overwritten with 0, so a caller that needs it must keep a
  // copy.
  EXPECT_TRUE(IsAnotherInstanceRunning(9, "Local\\handle", false, semaphore));
  EXPECT_EQ(semaphore, 0u);
}

TEST_F(SingleInstance, RegisteredWaitsCallBackWithTheirContext) {
  std::atomic<int> calls{0};
  int context = 42;
  // The callback runs on another thread, hence the atomic counter and the polling below. A wrong
  // context or a set flag would leave the counter at 0.
  auto handle = RegisterWaitOnNamedEvent("Global\\{76E666AB-6CCA-4618-B3C9-F689E7B9A6D0}", false,
                                         &context, [&](void* c, bool fired) {
                                           if (c == &context && !fired) ++calls;
                                         });
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(PulseNamedEvent("Global\\{76E666AB-6CCA-4618-B3C9-F689E7B9A6D0}"));
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(UnregisterWaitOnNamedEvent(handle));
  EXPECT_FALSE(UnregisterWaitOnNamedEvent(handle));
  EXPECT_FALSE(PulseNamedEvent("Global\\{76E666AB-6CCA-4618-B3C9-F689E7B9A6D0}"));
}

}  // namespace
}  // namespace nimbrel
