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
  EXPECT_EQ(again->state().serviceStates.at("spooler").state, 1u);
  EXPECT_EQ(again->state().os.build, 2600u);
}

TEST(Machine, ServiceStatesAreNumbersOrObjects) {
  test::TempDir dir;
  test::writeFile(dir / "machine.json",
                  R"({"services": {"Spooler": 4, "Fax": {"state": 7, "controlsAccepted": 3,
                      "waitHint": 2000}, "wuauserv": {"state": 1}}})");
  auto machine = Machine::open(dir.path());
  auto states = machine->state().serviceStates;
  EXPECT_EQ(states.at("SPOOLER"), ServiceRunState(4));
  EXPECT_EQ(states.at("fax").state, 7u);
  EXPECT_EQ(states.at("Fax").controlsAccepted, 3u);
  EXPECT_EQ(states.at("Fax").waitHint, 2000u);
  EXPECT_FALSE(states.at("wuauserv").controlsAccepted.has_value());
  // Written back, a state alone stays a bare number and the object keeps its fields.
  ASSERT_FALSE(machine->update([](MachineState&) {}));
  auto j = nlohmann::json::parse(test::readFile(dir / "machine.json"));
  EXPECT_EQ(j["services"]["Spooler"], 4);
  EXPECT_EQ(j["services"]["wuauserv"], 1);
  EXPECT_EQ(j["services"]["Fax"]["controlsAccepted"], 3);
  test::writeFile(dir / "machine.json", R"({"services": {"Spooler": "running"}})");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
}

TEST(Machine, OpenFilesNameTheirSharing) {
  test::TempDir dir;
  test::writeFile(dir / "machine.json",
                  R"({"openFiles": [{"path": "C:\\Temp\\a.tmp", "pid": 2112},
                      {"path": "C:\\Temp\\b.tmp", "pid": 7, "sharing": ["read", "delete"]},
                      {"path": "C:\\Temp\\c.tmp", "pid": 8, "sharing": 3}]})");
  auto machine = Machine::open(dir.path());
  const auto files = machine->state().openFiles;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (OpenFileEntry{"C:\\Temp\\a.tmp", 2112, 0}));
  EXPECT_EQ(files[1].sharing, fileshare::Read | fileshare::Delete);
  EXPECT_EQ(files[2].sharing, fileshare::Read | fileshare::Write);
  ASSERT_FALSE(machine->update([](MachineState&) {}));
  auto j = nlohmann::json::parse(test::readFile(dir / "machine.json"));
  EXPECT_EQ(j["openFiles"][1]["sharing"], nlohmann::json::parse(R"(["read", "delete"])"));
  EXPECT_EQ(j["openFiles"][2]["sharing"], nlohmann::json::parse(R"(["read", "write"])"));
  test::writeFile(dir / "machine.json", R"({"openFiles": [{"path": "x", "sharing": ["all"]}]})");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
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
