/*
 * Publishes a window through WindowLink and has a forked process read its state and post two
 * messages by handle. The posts reach the parent's MainLoop, which passes them to the registered
 * target when it processes pending work. Destroying the link makes the handle unknown again.
 */
#include "platform/ipc/window_link.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowLink, AnotherProcessReadsTheStateAndPostsMessages) {
  test::TempDir dir;
  Machine::setCurrent(Machine::open(dir.path()));
  auto& loop = MainLoop::instance();
  std::vector<Message> received;
  TargetId target = loop.registerTarget([&](const Message& m) { received.push_back(m); });
  auto link = WindowLink::publish(target);
  ASSERT_TRUE(link);
  // Not visible but minimized, which is what the child checks for.
  link->setState({false, true});

  pid_t pid = ::fork();
  if (pid == 0) {
    Machine::setCurrent(Machine::open(dir.path()));
    auto state = remoteWindowState(link->handle());
    bool ok = state && state->minimized && !state->visible &&
              postToRemoteWindow(link->handle(), msg::SysCommand, msg::ScRestore, 0) &&
              postToRemoteWindow(link->handle(), 9923, 0, 0) && !remoteWindowState(12345);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The callback fills received only while this loop runs. Up to 200 waits of 10ms, about 2s, are
  // allowed for both posts.
  for (int i = 0; i < 200 && received.size() < 2; ++i) {
    loop.waitForWork(10ms);
    loop.processPending();
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].message, msg::SysCommand);
  EXPECT_EQ(received[0].wParam, msg::ScRestore);
  EXPECT_EQ(received[1].message, 9923u);

  uint64_t handle = link->handle();
  link.reset();
  EXPECT_FALSE(remoteWindowState(handle));
  EXPECT_FALSE(postToRemoteWindow(handle, 9923, 0, 0));
  loop.unregisterTarget(target);
  Machine::setCurrent(nullptr);
}

}  // namespace
}  // namespace nimbrel::platform
