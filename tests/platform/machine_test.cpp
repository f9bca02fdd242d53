#include "platform/machine.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

TEST(Machine, MissingFolderIsCreatedFromTemplate) {
  test::TempDir dir;
  auto machine = Machine::open(dir / "m");
  EXPECT_TRUE(std::filesystem::exists(dir / "m" / "machine.json"));
  auto state = machine->state();
  EXPECT_EQ(state.os.major, 6u);
  EXPECT_EQ(state.os.minor, 1u);
  ASSERT_TRUE(machine->drive('c').has_value());
  EXPECT_EQ(machine->driveFolder('C'), dir / "m" / "drives" / "C");
  EXPECT_FALSE(machine->drive('Q').has_value());
}

TEST(Machine, UpdateIsWrittenBackAndReadAgain) {
  test::TempDir dir;
  auto machine = Machine::open(dir.path());
  ASSERT_FALSE(machine->update([](MachineState& s) {
    s.serviceStates["Spooler"] = 1;
    s.os.build = 2600;
  }));
  auto again = Machine::open(dir.path());
  EXPECT_EQ(again->state().serviceStates.at("Spooler"), 1u);
  EXPECT_EQ(again->state().os.build, 2600u);
}

TEST(Machine, DamagedStateFileIsAClearError) {
  test::TempDir dir;
  test::writeFile(dir / "machine.json", "{ \"drives\": [ { \"letter\": \"CC\" } ] }");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
  test::writeFile(dir / "machine.json", "{ not json");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace nimbrel::platform
