// Process handles over machine.json and the working sets that EmptyWorkingSet of the
// process-status library empties.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/current_machine.h"
#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/winpath.h"

namespace nimbrel::platform {
namespace {

constexpr uint64_t MiB = 1ULL << 20;
constexpr uint32_t kTrimRights = processaccess::SetQuota | processaccess::QueryInformation;

ProcessEntry process(uint32_t pid, const char* user, uint64_t workingSet) {
  ProcessEntry p;
  p.pid = pid;
  p.userName = user;
  p.imagePath = "C:\\Windows\\p" + std::to_string(pid) + ".exe";
  p.workingSet = workingSet;
  return p;
}

//! A machine of 1000 MiB with 200 MiB available and the user "User".
class WorkingSets : public ::testing::Test {
 protected:
  WorkingSets() {
    EXPECT_FALSE(machine_.machine().update([](MachineState& s) {
      s.userName = "User";
      s.memory.totalPhys = 1000 * MiB;
      s.memory.availPhys = 200 * MiB;
      s.memory.memoryLoad = 80;
      s.processes = {process(0, "SYSTEM", 0),          process(4, "SYSTEM", 1 * MiB),
                     process(804, "SYSTEM", 50 * MiB), process(1604, "user", 60 * MiB),
                     process(2240, "User", 300 * MiB), process(3000, "Alice", 40 * MiB)};
    }));
    psapi_ = loadLibrary("PSAPI.dll");
    EXPECT_NE(psapi_, 0u);
    emptyWorkingSet_ = getProcAddressAs<bool(HANDLE)>(psapi_, "EmptyWorkingSet");
    EXPECT_NE(emptyWorkingSet_, nullptr);
  }
  ~WorkingSets() override { freeLibrary(psapi_); }

  //! Opens, trims through PSAPI.dll and closes: 0, or the error of the step that failed.
  uint32_t trim(uint32_t pid) {
    setLastError(0);
    HANDLE handle = openProcess(kTrimRights, false, pid);
    if (handle == 0) return getLastError();
    const bool trimmed = emptyWorkingSet_(handle);
    const uint32_t error = trimmed ? 0 : getLastError();
    EXPECT_TRUE(closeHandle(handle));
    return error;
  }
  uint64_t workingSet(uint32_t pid) { return findMachineProcess(pid).value().workingSet; }

  test::CurrentMachine machine_;
  HMODULE psapi_ = 0;
  bool (*emptyWorkingSet_)(HANDLE) = nullptr;
};

TEST_F(WorkingSets, WhoMayTrimWhat) {
  struct Case {
    uint32_t pid;
    bool asSystem;
    uint32_t error;
  };
  const Case cases[] = {
      {2240, false, 0},  // the user's own process
      {1604, false, 0},  // user names compare without case
      {3000, false, win32::ERROR_ACCESS_DENIED},
      {804, false, win32::ERROR_ACCESS_DENIED},
      {4, false, win32::ERROR_ACCESS_DENIED},
      {0, false, win32::ERROR_ACCESS_DENIED},
      {3000, true, 0},
      {804, true, 0},
      {4, true, win32::ERROR_ACCESS_DENIED},
      {0, true, win32::ERROR_ACCESS_DENIED},
      {9999, true, win32::ERROR_INVALID_PARAMETER},  // no such process
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + (c.asSystem ? " as SYSTEM" : " as the user"));
    ASSERT_FALSE(machine_.machine().update([&](MachineState& s) {
      s.runningAsSystem = c.asSystem;
      for (ProcessEntry& p : s.processes) p.workingSet = p.pid == 0 ? 0 : 10 * MiB;
    }));
    EXPECT_EQ(trim(c.pid), c.error);
    if (c.pid != 9999) {
      EXPECT_EQ(workingSet(c.pid), c.error == 0 || c.pid == 0 ? 0 : 10 * MiB);
    }
  }
}

TEST_F(WorkingSets, TrimsMoveBytesToAvailableAndAreWrittenBack) {
  ASSERT_EQ(trim(2240), 0u);
  MachineState state = machine_.machine().state();
  EXPECT_EQ(state.memory.availPhys, 500 * MiB);
  EXPECT_EQ(state.memory.memoryLoad, 50u);
  EXPECT_EQ(workingSet(2240), 0u);
  EXPECT_EQ(workingSet(804), 50 * MiB) << "other processes keep theirs";

  ASSERT_EQ(trim(1604), 0u);
  ASSERT_EQ(trim(2240), 0u) << "an empty working set trims again without a change";

  // machine.json on disk holds the change.
  const MachineState reread = Machine::open(machine_.root())->state();
  EXPECT_EQ(reread.memory.availPhys, 560 * MiB);
  EXPECT_EQ(reread.memory.memoryLoad, 44u);
  EXPECT_EQ(reread.processes.at(3).workingSet, 0u);
  EXPECT_EQ(reread.processes.at(4).workingSet, 0u);
  EXPECT_EQ(reread.processes.at(5).workingSet, 40 * MiB);
}

TEST(ReleaseIntoAvailable, CapsAtTotalAndRoundsTheLoad) {
  struct Case {
    uint64_t total, avail, workingSet;
    uint32_t loadBefore;
    uint64_t availAfter;
    uint32_t loadAfter;
  };
  const Case cases[] = {
      {1000, 200, 300, 80, 500, 50},   {1000, 200, 5, 80, 205, 80},  // 79.5 % rounds up
      {1000, 200, 6, 80, 206, 79},                                   // 79.4 %
      {1000, 900, 500, 10, 1000, 0},                                 // capped at the total
      {1000, 1200, 50, 0, 1200, 0},     // already above: nothing is added, the load follows
      {0, 0, 100, 40, 0, 40},           // no total: nothing changes
      {4096, 532, 1674, 87, 2206, 46},  // MiB: the demo machine's repair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " " + std::to_string(c.avail) + " +" +
                 std::to_string(c.workingSet));
    MemoryStatus memory;
    memory.totalPhys = c.total;
    memory.availPhys = c.avail;
    memory.memoryLoad = c.loadBefore;
    const MemoryStatus after = releaseIntoAvailable(memory, c.workingSet);
    EXPECT_EQ(after.availPhys, c.availAfter);
    EXPECT_EQ(after.memoryLoad, c.loadAfter);
  }
}

TEST_F(WorkingSets, HandlesNeedTheirRightsAndTheirProcess) {
  HANDLE query = openProcess(processaccess::QueryInformation, false, 2240);
  ASSERT_NE(query, 0u);
  EXPECT_FALSE(emptyWorkingSet_(query));
  EXPECT_EQ(getLastError(), win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(closeHandle(query));

  HANDLE limited =
      openProcess(processaccess::SetQuota | processaccess::QueryLimitedInformation, false, 2240);
  EXPECT_TRUE(emptyWorkingSet_(limited));
  EXPECT_TRUE(closeHandle(limited));
  EXPECT_FALSE(emptyWorkingSet_(limited));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(closeHandle(limited));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_HANDLE);

  // The process ends while its handle is open.
  HANDLE ending = openProcess(kTrimRights, false, 1604);
  ASSERT_NE(ending, 0u);
  ASSERT_FALSE(terminateMachineProcess(1604));
  EXPECT_FALSE(emptyWorkingSet_(ending));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(closeHandle(ending));
  EXPECT_EQ(machine_.machine().state().memory.availPhys, 500 * MiB);
}

TEST(Psapi, OnlyTheNtFamilyHasIt) {
  test::CurrentMachine machine;
  ASSERT_FALSE(machine.machine().update([](MachineState& s) { s.os.platformId = 1; }));
  EXPECT_EQ(loadLibrary("psapi"), 0u);
  EXPECT_EQ(getLastError(), win32::ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace nimbrel::platform
