#include "platform/volume_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "current_machine.h"

namespace nimbrel::platform {
namespace {

// Takes the lock of letter in a child process of the same machine; its answer as exit code 0
// (taken) or 1 (refused as held).
int tryInChild(const std::filesystem::path& root, char letter) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Machine::setCurrent(Machine::open(root));
    VolumeLockError why = VolumeLockError::None;
    auto lock = VolumeLock::tryAcquire(letter, &why);
    ::_exit(lock ? 0 : why == VolumeLockError::Held ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VolumeLock, OneWriterPerVolumeInThisAndOtherProcesses) {
  test::CurrentMachine machine;
  VolumeLockError why = VolumeLockError::None;
  auto first = VolumeLock::tryAcquire('d', &why);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->letter(), 'D');
  EXPECT_TRUE(volumeLockHeld('D'));
  EXPECT_EQ(volumeLockPath('d'), machine.root() / "run/locks/volume-D.lock");

  // A second lock of the same volume fails, here and in another process; another volume's
  // lock is free.
  EXPECT_FALSE(VolumeLock::tryAcquire('D', &why));
  EXPECT_EQ(why, VolumeLockError::Held);
  EXPECT_EQ(tryInChild(machine.root(), 'D'), 1);
  EXPECT_EQ(tryInChild(machine.root(), 'E'), 0);

  first.reset();
  EXPECT_FALSE(volumeLockHeld('D'));
  EXPECT_EQ(tryInChild(machine.root(), 'D'), 0) << "a holder that ended released it";
  EXPECT_FALSE(VolumeLock::tryAcquire('1', &why));
  EXPECT_EQ(why, VolumeLockError::Unusable);
}

}  // namespace
}  // namespace nimbrel::platform
