// scripts/demo.sh on a machine made --from a Windows tree, read-only and writable, each made
// with a relative folder: the script finds the program's log wherever the machine keeps it (the
// overlay of a read-only machine, the linked drive of a writable one), prints an outcome for
// every check of the scan, and takes the view window's screenshot. The script runs the ci build's
// programs (NIMBREL_DEMO_BUILD) on a virtual X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_findings.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "products/nimbrel/nbl_server_test_support.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using nimbrel::test::binaryDir;
using nimbrel::test::sourceDir;
using test::runProgram;

class DemoScript : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    platform::Machine::setCurrent(nullptr);
    unsetenv("NIMBREL_MACHINE");
    unsetenv("NIMBREL_DEMO_BUILD");
  }
  nimbrel::test::TempDir dir_;
};

TEST_P(DemoScript, ScansAMachineMadeFromAWindowsTree) {
  const bool writable = GetParam();
  const std::string maker = (binaryDir() / "src/tools/demo/nimbrel-make-machine").string();
  auto demo = runProgram({maker, (dir_.path() / "demo").string()});
  ASSERT_EQ(demo.status, 0) << demo.output;
  fs::copy(dir_.path() / "demo/drives/C", dir_.path() / "windows",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  // Both folders relative to the working folder.
  std::vector<std::string> make = {"env", "-C", dir_.path().string(), maker, "--from", "windows"};
  if (writable) make.push_back("--writable");
  make.push_back("machine");
  auto made = runProgram(make);
  ASSERT_EQ(made.status, 0) << made.output;

  const fs::path machine = dir_.path() / "machine";
  const fs::path shot = dir_.path() / "scan.png";
  // The program's local server on a free port, as its installer's setting (other tests run the
  // program at the same time).
  platform::Machine::setCurrent(platform::Machine::open(machine));
  ASSERT_EQ(nimbrel::test::SetProgramPort(nimbrel::test::ClosedPort()), 0);
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::setCurrent(nullptr);
  setenv("NIMBREL_MACHINE", machine.c_str(), 1);
  setenv("NIMBREL_DEMO_BUILD", binaryDir().c_str(), 1);
  auto run = runProgram({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                         (sourceDir() / "scripts/demo.sh").string(), "--timeout", "240",
                         "--screenshot", shot.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_NE(run.output.find("The scan of " + machine.string() + ":"), std::string::npos)
      << run.output;
  for (const char* check :
       {"Internet Speed", "Memory Levels", "Startup Speed", "Registry Issues", "Security Holes",
        "System Clutter", "Internet Clutter", "Shortcuts Check"}) {
    const size_t at = run.output.find(std::string("  ") + check + ":");
    ASSERT_NE(at, std::string::npos) << check << "\n" << run.output;
    const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
    EXPECT_EQ(line.find("no outcome logged"), std::string::npos) << line;
  }
  const std::string log = writable ? "drives/C/ProgramData/talvo/logs/Common.log"
                                   : "run/overlay/C/ProgramData/talvo/logs/Common.log";
  EXPECT_NE(run.output.find("the program's log: " + (machine / log).string()), std::string::npos)
      << run.output;
  EXPECT_GT(fs::file_size(shot), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyAndWritable, DemoScript, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Writable" : "ReadOnly";
                         });

}  // namespace
}  // namespace nimbrel::demo
