// Hives left in the middle of a write: read with their transaction logs applied (old format with
// its dirty vector, new format with hashed log entries split over LOG1 and LOG2), logs that do not
// check ignored with a line naming them, and neither the hive nor a log written unless a change
// is committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "hive_image.h"
#include "platform/diagnostics.h"
#include "platform/registry/hive_log.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/regf_writer.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {
using namespace hive_image;

// Published test vectors of Marvin32 (the seeds, data and 64-bit hashes of .NET's own tests),
// for the layer's function and for the tests' own, with which the logs below are hashed.
TEST(HiveLogTest, Marvin32MatchesItsPublishedVectors) {
  constexpr uint64_t kSeed1 = 0x004FB61A001BDBCCULL, kSeed2 = 0x804FB61A001BDBCCULL,
                     kSeed3 = 0x804FB61A801BDBCCULL;
  const struct {
    uint64_t seed;
    std::vector<uint8_t> data;
    uint64_t hash;
  } vectors[] = {
      {kSeed1, {}, 0x30ED35C100CD3C7DULL},
      {kSeed1, {0xAF}, 0x48E73FC77D75DDC1ULL},
      {kSeed1, {0xE7, 0x0F}, 0xB5F6E1FC485DBFF8ULL},
      {kSeed1, {0x37, 0xF4, 0x95}, 0xF0B07C789B8CF7E8ULL},
      {kSeed1, {0x86, 0x42, 0xDC, 0x59}, 0x7008F2E87E9CF556ULL},
      {kSeed1, {0x15, 0x3F, 0xB7, 0x98, 0x26}, 0xE6C08C6DA2AFA997ULL},
      {kSeed1, {0x09, 0x32, 0xE6, 0x24, 0x6C, 0x47}, 0x6F04BF1A5EA24060ULL},
      {kSeed1, {0xAB, 0x42, 0x7E, 0xA8, 0xD1, 0x0F, 0xC7}, 0xE11847E4F0678C41ULL},
      {kSeed2, {}, 0x10A9D5D3996FD65DULL},
      {kSeed2, {0xAF}, 0x68201F91960EBF91ULL},
      {kSeed2, {0xE7, 0x0F}, 0x64B581631F6AB378ULL},
      {kSeed2, {0x37, 0xF4, 0x95}, 0xE1F2DFA6E5131408ULL},
      {kSeed2, {0x86, 0x42, 0xDC, 0x59}, 0x36289D9654FB49F6ULL},
      {kSeed2, {0x15, 0x3F, 0xB7, 0x98, 0x26}, 0x0A06114B13464DBDULL},
      {kSeed2, {0x09, 0x32, 0xE6, 0x24, 0x6C, 0x47}, 0xD6DD5E40AD1BC2EDULL},
      {kSeed2, {0xAB, 0x42, 0x7E, 0xA8, 0xD1, 0x0F, 0xC7}, 0xE203987DBA252FB3ULL},
      {kSeed3, {0x00}, 0xA37FB0DA2ECAE06CULL},
      {kSeed3, {0xFF}, 0xFECEF370701AE054ULL},
      {kSeed3, {0x00, 0xFF}, 0xA638E75700048880ULL},
      {kSeed3, {0xFF, 0x00}, 0xBDFB46D969730E2AULL},
      {kSeed3, {0xFF, 0x00, 0xFF}, 0x9D8577C0FE0D30BFULL},
      {kSeed3, {0x00, 0xFF, 0x00}, 0x4F9FBDDE15099497ULL},
      {kSeed3, {0x00, 0xFF, 0x00, 0xFF}, 0x24EAA279D9A529CAULL},
      {kSeed3, {0xFF, 0x00, 0xFF, 0x00}, 0xD3BEC7726B057943ULL},
      {kSeed3, {0xFF, 0x00, 0xFF, 0x00, 0xFF}, 0x920B62BBCA3E0B72ULL},
      {kSeed3, {0x00, 0xFF, 0x00, 0xFF, 0x00}, 0x1D7DDF9DFDF3C1BFULL},
      {kSeed3, {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, 0xEC21276A17E821A5ULL},
      {kSeed3, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, 0x6911A53CA8C12254ULL},
      {kSeed3, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, 0xFDFD187B1D3CE784ULL},
      {kSeed3, {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, 0x71876F2EFB1B0EE8ULL},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(testing::Message() << std::hex << v.seed << " " << std::dec << v.data.size());
    EXPECT_EQ(marvin32(v.data, v.seed), v.hash);
    EXPECT_EQ(referenceMarvin32(v.data, v.seed), v.hash);
  }
  // Windows' seed, not its bytes reversed.
  EXPECT_EQ(kHiveLogHashSeed, kWindowsLogSeed);
}

// Three states of one hive: before (keys Keep and Gone), middle (Added as well) and after (Gone
// deleted), each written by the store in turn.
struct HiveStates {
  std::string before, middle, after;
};

HiveStates hiveStates(const test::TempDir& dir) {
  HiveStates s;
  const std::filesystem::path file = dir / "states";
  EXPECT_FALSE(writeEmptyHive(file));
  {
    HiveRegistryStore store(file);
    EXPECT_EQ(store.createKey("Keep\\Deep"), regerr::Success);
    EXPECT_EQ(store.setValue("Keep", "v", {regtype::Dword, std::string(4, '\x2a')}),
              regerr::Success);
    EXPECT_EQ(store.createKey("Gone"), regerr::Success);
    EXPECT_EQ(store.flush(), regerr::Success);
  }
  s.before = test::readFile(file);
  {
    HiveRegistryStore store(file);
    EXPECT_EQ(store.createKey("Added"), regerr::Success);
    EXPECT_EQ(store.setValue("Added", "big", {regtype::Binary, std::string(9000, '\x5c')}),
              regerr::Success);
    EXPECT_EQ(store.flush(), regerr::Success);
  }
  s.middle = test::readFile(file);
  {
    HiveRegistryStore store(file);
    EXPECT_EQ(store.deleteKey("Gone"), regerr::Success);
    EXPECT_EQ(store.flush(), regerr::Success);
  }
  s.after = test::readFile(file);
  return s;
}

std::vector<std::string> subkeys(HiveRegistryStore& store, std::string_view path = "") {
  std::vector<std::string> names;
  EXPECT_EQ(store.subKeyNames(path, names), regerr::Success);
  return names;
}

// The diagnostic lines reported while it lives.
class DiagnosticLines {
 public:
  DiagnosticLines() {
    previous_ = setDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~DiagnosticLines() { setDiagnosticSink(std::move(previous_)); }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  DiagnosticSink previous_;
};

// The logs of the interrupted write from before to after, as each Windows would leave them.
struct LogSet {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // suffix, bytes
};

// An old-format log of another write than the hive's last (its last-written time differs).
std::string ofAnotherWrite(std::string log) {
  put64(log, kTimestamp, get64(log, kTimestamp) - 1);
  seal(log);
  return log;
}

// The after state with the first cell of a changed bin made invalid (its size 0): a log that
// carries it gives a hive that hivex refuses, though every page is in place.
std::string withBrokenCell(const HiveStates& s) {
  std::string after = s.after;
  for (size_t block : changedBlocks(s.before, s.after))
    if (after.compare(0x1000 + block, 4, "hbin") == 0) {
      put32(after, 0x1000 + block + 0x20, 0);
      return after;
    }
  ADD_FAILURE() << "no changed bin";
  return after;
}

std::vector<LogSet> logSets(const HiveStates& s) {
  const uint32_t n = get32(s.before, kSecondarySequence);
  return {
      {"old format, LOG1's pages damaged, LOG2 whole",
       {{".LOG1", oldFormatLog(s.before, withBrokenCell(s), n + 1)},
        {".LOG2", oldFormatLog(s.before, s.after, n + 1)}}},
      {"old format, Windows XP's .LOG", {{".LOG", oldFormatLog(s.before, s.after, n + 1)}}},
      {"old format in LOG2, LOG1 of an earlier write",
       {{".LOG1", ofAnotherWrite(oldFormatLog(s.middle, s.after, n))},
        {".LOG2", oldFormatLog(s.before, s.after, n + 1)}}},
      {"new format, both writes in LOG1",
       {{".LOG1",
         newFormatLog(s.before, n,
                      {logEntry(s.before, s.middle, n), logEntry(s.middle, s.after, n + 1)})},
        {".LOG2", ""},
        {".LOG", ""}}},
      {"new format, split over LOG1 and LOG2, with an old entry before",
       {{".LOG1",
         newFormatLog(s.before, n,
                      {logEntry(s.before, s.before, n - 1), logEntry(s.before, s.middle, n)})},
        {".LOG2", newFormatLog(s.middle, n + 1, {logEntry(s.middle, s.after, n + 1)})}}},
  };
}

TEST(HiveLogTest, ADirtyHiveReadsAsItsLogsFinishItAndNothingIsWritten) {
  test::TempDir dir;
  const HiveStates s = hiveStates(dir);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(get32(s.after, kBinsSize), get32(s.before, kBinsSize));  // the write grew the hive
  for (const LogSet& set : logSets(s)) {
    SCOPED_TRACE(set.what);
    test::TempDir machine;
    const std::filesystem::path hive = machine / "SOFTWARE";
    const std::string dirty = interruptedWrite(s.before);
    test::writeFile(hive, dirty);
    for (const auto& [suffix, bytes] : set.files) test::writeFile(hive.string() + suffix, bytes);
    ASSERT_TRUE(hiveIsDirty(bytesOf(dirty)));
    {
      DiagnosticLines lines;
      HiveRegistryStore store(hive);
      EXPECT_TRUE(store.recovered());
      EXPECT_FALSE(store.damaged());
      EXPECT_EQ(subkeys(store), (std::vector<std::string>{"Added", "Keep"}));
      EXPECT_EQ(subkeys(store, "Keep"), std::vector<std::string>{"Deep"});
      RegValue big;
      ASSERT_EQ(store.getValue("Added", "big", big), regerr::Success);
      EXPECT_EQ(big.data, std::string(9000, '\x5c'));
      EXPECT_EQ(store.keyExists("Gone"), regerr::FileNotFound);
      EXPECT_NE(lines.all().find("applied"), std::string::npos) << lines.all();
      EXPECT_EQ(store.flush(), regerr::Success);  // nothing to write
    }
    EXPECT_TRUE(test::readFile(hive) == dirty);
    for (const auto& [suffix, bytes] : set.files)
      EXPECT_TRUE(test::readFile(hive.string() + suffix) == bytes) << suffix;
  }
}

TEST(HiveLogTest, ACommitWritesTheRecoveredHiveWithTheChangeAsOneCleanHive) {
  test::TempDir dir;
  const HiveStates s = hiveStates(dir);
  ASSERT_FALSE(HasFailure());
  const uint32_t n = get32(s.before, kSecondarySequence);
  const std::filesystem::path hive = dir / "NTUSER.DAT";
  const std::filesystem::path log1 = dir / "ntuser.dat.LOG1";  // names match without case
  const std::string log = newFormatLog(
      s.before, n, {logEntry(s.before, s.middle, n), logEntry(s.middle, s.after, n + 1)});
  test::writeFile(hive, interruptedWrite(s.before));
  test::writeFile(log1, log);
  {
    HiveRegistryStore store(hive);
    ASSERT_TRUE(store.recovered());
    ASSERT_EQ(store.createKey("Added\\New"), regerr::Success);
    ASSERT_EQ(store.setValue("Keep", "w", {regtype::Sz, std::string(2, '\0')}), regerr::Success);
    ASSERT_EQ(store.flush(), regerr::Success);
  }
  const std::string written = test::readFile(hive);
  EXPECT_FALSE(hiveIsDirty(bytesOf(written)));
  EXPECT_GT(get32(written, kSecondarySequence), n + 1);
  EXPECT_TRUE(test::readFile(log1) == log);
  HiveRegistryStore reread(hive);
  EXPECT_FALSE(reread.recovered());
  EXPECT_EQ(subkeys(reread), (std::vector<std::string>{"Added", "Keep"}));
  EXPECT_EQ(subkeys(reread, "Added"), std::vector<std::string>{"New"});
  std::vector<std::string> values;
  ASSERT_EQ(reread.valueNames("Keep", values), regerr::Success);
  EXPECT_EQ(values, (std::vector<std::string>{"v", "w"}));
}

// A base block that fails its checksum (the write was cut inside it) still holds the time of the
// write its log belongs to; the first bin's time differs here, so only that match recovers it.
TEST(HiveLogTest, ADamagedBaseBlockIsRecoveredFromTheLogOfItsWrite) {
  test::TempDir dir;
  const HiveStates s = hiveStates(dir);
  ASSERT_FALSE(HasFailure());
  const uint32_t n = get32(s.before, kSecondarySequence);
  std::string damaged = s.before;
  put64(damaged, 0x1000 + 20, get64(s.before, kTimestamp) + 12345);  // the first bin's time
  damaged.at(0x70) ^= 0x5A;  // inside the base block, not resealed
  ASSERT_TRUE(hiveIsDirty(bytesOf(damaged)));
  const struct {
    const char* what;
    std::string log;
  } cases[] = {
      {"old format", oldFormatLog(s.before, s.after, n)},
      {"new format", newFormatLog(s.before, n, {logEntry(s.before, s.after, n)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir machine;
    test::writeFile(machine / "SOFTWARE", damaged);
    test::writeFile(machine / "SOFTWARE.LOG1", c.log);
    HiveRegistryStore store(machine / "SOFTWARE");
    EXPECT_TRUE(store.recovered());
    EXPECT_FALSE(store.damaged()) << store.openError();
    EXPECT_EQ(subkeys(store), (std::vector<std::string>{"Added", "Keep"}));
    EXPECT_TRUE(test::readFile(machine / "SOFTWARE") == damaged);
  }
}

TEST(HiveLogTest, LogsThatDoNotCheckAreIgnoredWithALineNamingThem) {
  test::TempDir dir;
  const HiveStates s = hiveStates(dir);
  ASSERT_FALSE(HasFailure());
  const uint32_t n = get32(s.before, kSecondarySequence);
  const std::string entry = logEntry(s.before, s.after, n);
  const auto patched = [](std::string bytes, size_t at, char c) {
    bytes.at(at) = c;
    return bytes;
  };
  const std::string newLog = newFormatLog(s.before, n, {entry});
  const std::string oldLog = oldFormatLog(s.before, s.after, n + 1);
  std::string unfinished = oldLog;
  put32(unfinished, kPrimarySequence, n + 2);
  seal(unfinished);
  std::string uneven = entry;  // an entry whose hive bins end inside a page
  put32(uneven, 16, get32(s.after, kBinsSize) + 512);
  sealEntry(uneven);
  const struct {
    const char* what;
    std::string log;
    const char* why;
  } cases[] = {
      {"a page of the entry changed", patched(newLog, 512 + 200, '\x01'), "fails its hashes"},
      {"the entry's header changed", patched(newLog, 512 + 20, '\x7f'), "fails its hashes"},
      {"an entry for a later write",
       newFormatLog(s.before, n, {logEntry(s.before, s.after, n + 3)}), "holds no log entry"},
      {"an entry cut off", newLog.substr(0, newLog.size() - 512), "runs past the file"},
      {"hive bins that end inside a page", newFormatLog(s.before, n, {uneven}),
       "does not fit the hive"},
      {"a base block that fails its checksum", patched(newLog, 100, '\x33'), "checksum"},
      {"not a log at all", std::string(4096, 'x'), "not a transaction log"},
      {"the hive itself", s.before, "not a transaction log"},
      {"an old log of another write", ofAnotherWrite(oldLog), "another write"},
      {"an old log whose own write did not finish", unfinished, "did not finish"},
      {"an old log without its pages", oldLog.substr(0, 1024 + 512), "cut off"},
      {"an old log without its dirty vector", patched(oldLog, 512, 'X'), "no dirty vector"},
      {"an old log whose pages give a hive that cannot be read",
       oldFormatLog(s.before, withBrokenCell(s), n + 1), "cannot be read"},
      {"a new log whose pages give a hive that cannot be read",
       newFormatLog(s.before, n, {logEntry(s.before, withBrokenCell(s), n)}), "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir machine;
    const std::filesystem::path hive = machine / "SYSTEM";
    const std::string dirty = interruptedWrite(s.before);
    test::writeFile(hive, dirty);
    test::writeFile(machine / "SYSTEM.LOG1", c.log);
    DiagnosticLines lines;
    {
      HiveRegistryStore store(hive);
      EXPECT_FALSE(store.recovered());
      EXPECT_FALSE(store.damaged());
      EXPECT_EQ(subkeys(store), (std::vector<std::string>{"Gone", "Keep"}));  // as it stands
      ASSERT_EQ(store.recoveryNotes().size(), 1u);
      EXPECT_NE(store.recoveryNotes()[0].what.find(c.why), std::string::npos)
          << store.recoveryNotes()[0].what;
    }
    const std::string said = lines.all();
    EXPECT_NE(said.find((machine / "SYSTEM.LOG1").string()), std::string::npos) << said;
    EXPECT_NE(said.find("ignored"), std::string::npos) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
    EXPECT_TRUE(test::readFile(hive) == dirty);
    EXPECT_TRUE(test::readFile(machine / "SYSTEM.LOG1") == c.log);
  }

  // A dirty hive without logs is read as it stands, and says so; a clean one never looks at its
  // logs, even one with entries to apply.
  {
    test::TempDir machine;
    test::writeFile(machine / "SAM", interruptedWrite(s.before));
    DiagnosticLines lines;
    HiveRegistryStore store(machine / "SAM");
    EXPECT_FALSE(store.recovered());
    EXPECT_EQ(subkeys(store), (std::vector<std::string>{"Gone", "Keep"}));
    EXPECT_NE(lines.all().find("no transaction log"), std::string::npos) << lines.all();
  }
  {
    test::TempDir machine;
    test::writeFile(machine / "SAM", s.before);
    test::writeFile(machine / "SAM.LOG1", newLog);
    DiagnosticLines lines;
    HiveRegistryStore store(machine / "SAM");
    EXPECT_FALSE(store.recovered());
    EXPECT_TRUE(store.recoveryNotes().empty());
    EXPECT_EQ(subkeys(store), (std::vector<std::string>{"Gone", "Keep"}));
    EXPECT_EQ(lines.all(), "");
  }
}

}  // namespace
}  // namespace nimbrel::platform

namespace nimbrel::platform {
namespace {
using namespace hive_image;

// One input of the hivelog fuzz target: the hive and the first log after their lengths, then
// the second log.
std::string fuzzInput(const std::string& hive, const std::string& log1, const std::string& log2) {
  std::string out;
  for (const std::string* part : {&hive, &log1}) {
    std::string size(4, '\0');
    put32(size, 0, static_cast<uint32_t>(part->size()));
    out += size + *part;
  }
  return out + log2;
}

// The seeds of the hivelog fuzz target are made here: with NIMBREL_WRITE_FUZZ_SEEDS set to the
// corpus folder (scripts/fixtures/make-hive-fuzz-seeds.sh) they are written; every run checks
// that the seeds checked in still hold the shapes they were made for.
TEST(HiveLogTest, FuzzSeedsHoldDirtyHivesAndTheirLogs) {
  test::TempDir dir;
  const HiveStates s = hiveStates(dir);
  ASSERT_FALSE(HasFailure());
  const uint32_t n = get32(s.before, kSecondarySequence);
  const std::string dirty = interruptedWrite(s.before);
  std::string badHash = newFormatLog(s.before, n, {logEntry(s.before, s.after, n)});
  badHash.at(512 + 300) ^= 0x10;
  const struct {
    const char* file;
    std::string input;
    bool recovers;
  } seeds[] = {
      {"old-format.bin", fuzzInput(dirty, oldFormatLog(s.before, s.after, n + 1), ""), true},
      {"new-format-split.bin",
       fuzzInput(dirty, newFormatLog(s.before, n, {logEntry(s.before, s.middle, n)}),
                 newFormatLog(s.middle, n + 1, {logEntry(s.middle, s.after, n + 1)})),
       true},
      {"new-format-bad-hash.bin", fuzzInput(dirty, badHash, ""), false},
  };
  const std::filesystem::path corpus = test::sourceDir() / "fuzz/corpus/hivelog";
  if (const char* out = std::getenv("NIMBREL_WRITE_FUZZ_SEEDS")) {
    std::filesystem::create_directories(std::filesystem::path(out) / "hivelog");
    for (const auto& seed : seeds)
      test::writeFile(std::filesystem::path(out) / "hivelog" / seed.file, seed.input);
    // The store's target meets a dirty hive without logs (it opens bytes with nothing beside).
    test::writeFile(std::filesystem::path(out) / "hive" / "dirty.hive", dirty);
  }
  EXPECT_TRUE(
      hiveIsDirty(bytesOf(test::readFile(test::sourceDir() / "fuzz/corpus/hive/dirty.hive"))));
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.file);
    const std::string input = test::readFile(corpus / seed.file);
    ASSERT_GT(input.size(), 8u);
    const std::string hive = input.substr(4, get32(input, 0));
    const size_t second = 4 + hive.size();
    const std::string log1 = input.substr(second + 4, get32(input, second));
    const std::string log2 = input.substr(second + 4 + log1.size());
    std::vector<HiveLogNote> notes;
    const auto recovered = recoverHive(bytesOf(hive), {{"LOG1", log1}, {"LOG2", log2}}, notes);
    EXPECT_EQ(recovered.has_value(), seed.recovers);
  }
}

}  // namespace
}  // namespace nimbrel::platform
