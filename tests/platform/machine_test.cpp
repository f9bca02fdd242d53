/*
 * Follows a machine's state between memory and machine.json. Opening reads the file or makes it
 * from the template, update changes the live state and writes it back, a batch delays that write
 * to its end, and reload reads the file again. Each test has its own temporary folder, and most
 * look at the file or open the folder a second time, because the live object alone would not show
 * that a write took place.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

TEST(Machine, MissingFolderIsCreatedFromTemplate) {
  test::TempDir dir;
  auto machine = Machine::open(dir / "m");
  EXPECT_TRUE(std::filesystem::exists(dir / "m" / "machine.json"));
  auto state = machine->state();
  // Version 6.1 is Windows 7.
  EXPECT_EQ(state.os.major, 6u);
  EXPECT_EQ(state.os.minor, 1u);
  // Drive letters are found in either case, while the host folder's name uses the capital letter.
  ASSERT_TRUE(machine->drive('c').has_value());
  EXPECT_EQ(machine->driveFolder('C'), dir / "m" / "drives" / "C");
  EXPECT_FALSE(machine->drive('Q').has_value());
}

TEST(Machine, UpdateIsWrittenBackAndReadAgain) {
  test::TempDir dir;
  auto machine = Machine::open(dir.path());
  // The result of update is false on success, hence ASSERT_FALSE wherever a write is expected to
  // work.
  ASSERT_FALSE(machine->update([](MachineState& s) {
    s.serviceStates["Spooler"] = 1;
    s.os.build = 2600;
  }));
  auto again = Machine::open(dir.path());
  // The entry was stored as "Spooler" and is found as "spooler", so the comparison that ignores
  // case must also hold for a map filled from the file.
  EXPECT_EQ(again->state().serviceStates.at("spooler").state, 1u);
  EXPECT_EQ(again->state().os.build, 2600u);
}

TEST(Machine, ABatchWritesTheStateOnceAtItsEnd) {
  test::TempDir dir;
  auto machine = Machine::open(dir.path());
  // Counts the times machine.json is replaced, which tells one write from several even when they
  // would leave the same content.
  test::FileReplacements writes(dir.path(), "machine.json");
  const std::string before = test::readFile(dir / "machine.json");
  auto onDisk = [&] { return nlohmann::json::parse(test::readFile(dir / "machine.json")); };
  const uint64_t stamp = machine->changes();
  {
    MachineStateBatch batch(machine);
    for (uint32_t build = 1; build <= 3; ++build) {
      ASSERT_FALSE(machine->update([&](MachineState& s) { s.os.build = build; }));
    }
    EXPECT_EQ(machine->changes(), stamp + 3) << "each change moves the stamp on";
    EXPECT_EQ(machine->state().os.build, 3u) << "the live state has every change at once";
    {
      MachineStateBatch inner(machine);
      ASSERT_FALSE(machine->update([](MachineState& s) { s.computerName = "INNER"; }));
      // A false result means no error here, not that something was written: the outer batch is
      // still open, so the change goes on waiting.
      EXPECT_FALSE(inner.commit());
    }
    EXPECT_EQ(writes.count(), 0) << "an inner batch's end writes nothing";
    EXPECT_EQ(test::readFile(dir / "machine.json"), before);
    // Another thread's change is written at once, with what the batch holds so far.
    std::thread([&] {
      EXPECT_FALSE(machine->update([](MachineState& s) { s.domain = "OTHER"; }));
    }).join();
    // The batch delays only the writes of the thread that opened it. Since a write takes the whole
    // state, build 3 and the name INNER reach the disk along with the other thread's domain.
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(onDisk()["os"]["build"], 3);
    ASSERT_FALSE(machine->update([](MachineState& s) { s.userName = "Last"; }));
    // That write did not end the batch: this thread's next change waits again, and the count moves
    // to 2 only when the scope closes.
    EXPECT_EQ(writes.count(), 1);
  }
  EXPECT_EQ(writes.count(), 2) << "the batch's end writes what waits";
  EXPECT_EQ(onDisk(), nlohmann::json(machine->state()));
  EXPECT_EQ(Machine::open(dir.path())->state().userName, "Last");
  // After the batch every change is written at once; a reload inside one writes what waits.
  ASSERT_FALSE(machine->update([](MachineState& s) { s.userName = "Again"; }));
  EXPECT_EQ(writes.count(), 3);
  MachineStateBatch batch(machine);
  ASSERT_FALSE(machine->update([](MachineState& s) { s.userName = "Kept"; }));
  // Reading first would replace the live state with the file's and lose "Kept", so the waiting
  // change has to be written before the reload. That is the fourth write.
  machine->reload();
  EXPECT_EQ(machine->state().userName, "Kept");
  EXPECT_EQ(writes.count(), 4);
  EXPECT_FALSE(batch.commit()) << "nothing waits";
  EXPECT_EQ(writes.count(), 4);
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
  // A field missing from the object stays empty instead of becoming 0, so writing back can tell
  // "not given" from a given zero.
  EXPECT_FALSE(states.at("wuauserv").controlsAccepted.has_value());
  // Written back, a state alone stays a bare number and the object keeps its fields.
  ASSERT_FALSE(machine->update([](MachineState&) {}));
  auto j = nlohmann::json::parse(test::readFile(dir / "machine.json"));
  EXPECT_EQ(j["services"]["Spooler"], 4);
  EXPECT_EQ(j["services"]["wuauserv"], 1);
  EXPECT_EQ(j["services"]["Fax"]["controlsAccepted"], 3);
  // A state that is neither a number nor an object is refused when the folder is opened, not
  // replaced by a default.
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
  // An entry without "sharing" gets 0, which shares nothing.
  EXPECT_EQ(files[0], (OpenFileEntry{"C:\\Temp\\a.tmp", 2112, 0}));
  EXPECT_EQ(files[1].sharing, fileshare::Read | fileshare::Delete);
  EXPECT_EQ(files[2].sharing, fileshare::Read | fileshare::Write);
  // Even an update that changes nothing rewrites the file. This turns the number 3 of the third
  // entry into the names "read" and "write", as the bits 1 and 2 make 3.
  ASSERT_FALSE(machine->update([](MachineState&) {}));
  auto j = nlohmann::json::parse(test::readFile(dir / "machine.json"));
  EXPECT_EQ(j["openFiles"][1]["sharing"], nlohmann::json::parse(R"(["read", "delete"])"));
  EXPECT_EQ(j["openFiles"][2]["sharing"], nlohmann::json::parse(R"(["read", "write"])"));
  test::writeFile(dir / "machine.json", R"({"openFiles": [{"path": "x", "sharing": ["all"]}]})");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
}

TEST(Machine, DamagedStateFileIsAClearError) {
  test::TempDir dir;
  // This is valid JSON with a drive letter of two characters, so it gets past the parser and must
  // fail when the state is read from it.
  test::writeFile(dir / "machine.json", "{ \"drives\": [ { \"letter\": \"CC\" } ] }");
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
  test::writeFile(dir / "machine.json", "{ not json");
  // The JSON library's own parse error does not derive from std::runtime_error, so open has to
  // translate it for callers that catch this type.
  EXPECT_THROW(Machine::open(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace nimbrel::platform
