// The fsutil emulator: querying and setting Windows' TRIM switch, and what fsutil refuses.
#include "platform/commands/fsutil_command.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/registry_dword.h"

namespace nimbrel::platform::commands {
namespace {

class Fsutil : public ::testing::Test {
 protected:
  void SetUp() override { registerFsutilCommand(); }
  //! The stored value; nullopt when missing.
  std::optional<uint32_t> Stored() {
    return test::RegistryDword(HKEY_LOCAL_MACHINE, kFileSystemKey, kDisableDeleteNotificationValue);
  }
  test::CurrentMachine machine_;
};

TEST_F(Fsutil, QueryAndSetTheTrimSwitch) {
  const auto before = Stored();
  auto r = runCommand("fsutil behavior query disabledeletenotify");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "DisableDeleteNotify = " + std::to_string(before.value_or(0)) + "\r\n");

  r = runCommand("C:\\Windows\\System32\\fsutil.exe BEHAVIOR set DisableDeleteNotify 1");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "DisableDeleteNotify = 1\r\n");
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(runCommand("fsutil behavior query disabledeletenotify").output,
            "DisableDeleteNotify = 1\r\n");

  r = runCommand("fsutil behavior set disabledeletenotify 0");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(Fsutil, RefusesAndChangesNothing) {
  ASSERT_EQ(runCommand("fsutil behavior set disabledeletenotify 1").exitCode, 0);
  struct Case {
    const char* command;
    const char* firstLine;
  };
  const Case cases[] = {
      {"fsutil behavior set disabledeletenotify 2", "Usage : fsutil behavior set"},
      {"fsutil behavior set disabledeletenotify", "Usage : fsutil behavior set"},
      {"fsutil behavior set disablelastaccess 0", "Usage : fsutil behavior set"},
      {"fsutil behavior query", "Usage : fsutil behavior query"},
      {"fsutil behavior", "---- BEHAVIOR Commands Supported ----"},
      {"fsutil dirty query C:", "---- Commands Supported ----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = runCommand(c.command);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind(c.firstLine, 0), 0u) << r.output;
    EXPECT_EQ(Stored(), 1u);
  }
}

TEST_F(Fsutil, NeedsAdministratorsAndWindows7) {
  machine_.machine().update([](MachineState& s) { s.isAdmin = false; });
  auto r = runCommand("fsutil behavior set disabledeletenotify 1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "The FSUTIL utility requires that you have administrative privileges.\r\n");
  EXPECT_NE(Stored(), 1u);

  machine_.machine().update([](MachineState& s) {
    s.isAdmin = true;
    s.os.major = 6;
    s.os.minor = 0;  // Vista
  });
  r = runCommand("fsutil behavior query disabledeletenotify");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output.rfind("Usage : fsutil behavior query", 0), 0u);
}

}  // namespace
}  // namespace nimbrel::platform::commands
