/*
 * Checks how 64-bit registration through a regsvr32 command and in-process registration through a
 * library loader turn their outcomes into true or false. The tests replace the command and the
 * loader with small lambdas, so exit codes and status values are chosen by the test itself. Debug
 * lines are collected by a sink that the fixture installs, and the hooks are cleared again after
 * each test.
 */
#include "helpers/talvoActiveXHelpers.h"

#include <gtest/gtest.h>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

class ActiveXHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSystemInfo();
    SetDebugOutputSink([this](std::string_view t) { debug_.emplace_back(t); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before debug_ is destroyed.
    SetDebugOutputSink(nullptr);
    SetActiveXLibraryLoader(nullptr);
    platform::unregisterCommand("regsvr32");
  }
  test::CurrentMachine machine_;
  std::vector<std::string> debug_;
};

TEST_F(ActiveXHelpersTest, RegisterDLL64RunsTheNativeRegsvr32Silently) {
  EXPECT_EQ(RegisterDLL64Command("C:\\x\\a.dll", true),
            "\"C:\\Windows\\system32\\regsvr32.exe\" /s \"C:\\x\\a.dll\"");
  EXPECT_EQ(RegisterDLL64Command("C:\\x\\a.dll", false),
            "\"C:\\Windows\\system32\\regsvr32.exe\" /u /s \"C:\\x\\a.dll\"");
  std::vector<std::string> seen;
  platform::registerCommand("regsvr32", [&](const platform::CommandInvocation& call, std::string&) {
    seen.push_back(call.commandLine);
    // The argument count shows which form was run: program, /s and path make 3 and give 0, while
    // the added /u makes 4 and gives 5.
    return call.argv.size() == 3 ? 0u : 5u;
  });
  EXPECT_TRUE(RegisterDLL64("C:\\x\\a.dll", true));
  EXPECT_FALSE(RegisterDLL64("C:\\x\\a.dll", false));  // exit code 5
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(
      std::find(debug_.begin(), debug_.end(),
                "-> RegisterDLL64 \"C:\\Windows\\system32\\regsvr32.exe\" /s \"C:\\x\\a.dll\""),
      debug_.end());
  EXPECT_NE(std::find(debug_.begin(), debug_.end(), "-> RegisterDLL64 result 5"), debug_.end());
}

TEST_F(ActiveXHelpersTest, RegisterDLL64FailsWhenRegsvr32CannotStart) {
  // This test registers no command of its own: a launch that cannot start has to come back as
  // false.
  EXPECT_FALSE(RegisterDLL64("C:\\x\\a.dll", true));
}

TEST_F(ActiveXHelpersTest, RegisterActiveXDllNeedsTheFileAndASuccessfulEntry) {
  EXPECT_FALSE(RegisterActiveXDll("C:\\missing.dll"));
  auto path = platform::toLinuxPath("C:\\lib.dll");
  ASSERT_TRUE(path);
  test::writeFile(*path, "MZ");
  EXPECT_FALSE(RegisterActiveXDll("C:\\lib.dll"));  // no loader: the library does not load
  // The loader captures status by reference, so changing the variable changes the next answer
  // without installing a new loader.
  int32_t status = 0;
  SetActiveXLibraryLoader([&](std::string_view) { return std::optional<int32_t>(status); });
  EXPECT_TRUE(RegisterActiveXDll("C:\\lib.dll"));
  // The top bit is set, so the value is negative as an int32_t, which marks a failure HRESULT.
  status = static_cast<int32_t>(0x80004005u);
  EXPECT_FALSE(RegisterActiveXDll("C:\\lib.dll"));
  // An empty optional carries no status at all, and this must count as failure too.
  SetActiveXLibraryLoader([](std::string_view) { return std::optional<int32_t>(); });
  EXPECT_FALSE(RegisterActiveXDll("C:\\lib.dll"));
}

}  // namespace
}  // namespace nimbrel
