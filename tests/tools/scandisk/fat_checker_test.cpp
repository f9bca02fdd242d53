// The own FAT checker over mkfs.fat/mcopy images damaged by patching, next to `fsck.fat -n` on the
// same images: what each finds, what a repair leaves, and what a failing device leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoCommonPaths.h"
#include "tools/scandisk/ScanDiskManager.h"
#include "tools/scandisk/ScanDiskTestFat.h"
#include "tools/scandisk/fat/FatChecker.h"
#include "tools/scandisk/fat_device.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using fatcheck::TFatCheck;
using fatcheck::TFatRunSettings;

uint32_t le(const std::vector<uint8_t>& b, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
void put(std::vector<uint8_t>& b, size_t at, int size, uint32_t v) {
  for (int i = 0; i < size; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// An image and what the tests need to patch it.
struct Image {
  std::vector<uint8_t> bytes;
  int bits = 0;
  size_t fatStart = 0, fatSize = 0, rootStart = 0, dataStart = 0, clusterSize = 0;
  uint32_t clusters = 0;

  explicit Image(std::vector<uint8_t> b) : bytes(std::move(b)) {
    const uint32_t sector = le(bytes, 11, 2), reserved = le(bytes, 14, 2);
    uint32_t fatSectors = le(bytes, 22, 2);
    const bool fat32 = fatSectors == 0;
    if (fat32) fatSectors = le(bytes, 36, 4);
    fatStart = size_t{reserved} * sector;
    fatSize = size_t{fatSectors} * sector;
    rootStart = fatStart + bytes[16] * fatSize;
    dataStart = rootStart + le(bytes, 17, 2) * 32;
    clusterSize = size_t{bytes[13]} * sector;
    clusters = static_cast<uint32_t>((bytes.size() - dataStart) / clusterSize);
    bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  }
  uint32_t fat(uint32_t c, int copy = 0) const {
    const size_t base = fatStart + static_cast<size_t>(copy) * fatSize;
    if (bits == 12) {
      const uint32_t pair = le(bytes, base + c * 3 / 2, 2);
      return (c & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    return bits == 16 ? le(bytes, base + c * 2, 2) : le(bytes, base + c * 4, 4) & 0x0FFFFFFF;
  }
  void setFat(uint32_t c, uint32_t value, int copies = 3) {
    for (int copy = 0; copy < 2; ++copy) {
      if ((copies & (1 << copy)) == 0) continue;
      const size_t base = fatStart + static_cast<size_t>(copy) * fatSize;
      if (bits == 12) {
        uint32_t pair = le(bytes, base + c * 3 / 2, 2);
        pair = (c & 1) != 0 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
        put(bytes, base + c * 3 / 2, 2, pair);
      } else if (bits == 16) {
        put(bytes, base + c * 2, 2, value);
      } else {
        put(bytes, base + c * 4, 4, value);
      }
    }
  }
  uint32_t eoc() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
  // The offset of the short entry (or, with lfn, of its first long-name slot).
  size_t entry(const std::string& name11, bool lfn = false) const {
    for (size_t at = rootStart; at + 32 <= bytes.size(); at += 32) {
      if (bytes[at + 11] == 0x0F || std::memcmp(&bytes[at], name11.data(), 11) != 0) continue;
      if (!lfn) return at;
      size_t slot = at;
      while (slot >= 32 && bytes[slot - 32 + 11] == 0x0F) slot -= 32;
      return slot;
    }
    ADD_FAILURE() << "no entry " << name11;
    return 0;
  }
  uint32_t start(size_t entryAt) const {
    return le(bytes, entryAt + 26, 2) | (bits == 32 ? le(bytes, entryAt + 20, 2) << 16 : 0);
  }
  void setStart(size_t entryAt, uint32_t c) {
    put(bytes, entryAt + 26, 2, c & 0xFFFF);
    if (bits == 32) put(bytes, entryAt + 20, 2, c >> 16);
  }
  size_t clusterAt(uint32_t c) const { return dataStart + (c - 2) * clusterSize; }
};

void writeImage(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readImage(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The base images: three FAT kinds with files of several clusters, a long name, folders.
class FatImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const fs::path src = dir_->path() / "src";
    fs::create_directories(src / "BAD");
    fs::create_directories(src / "SUB");
    test::writeFile(src / "A.TXT", std::string(3000, 'a'));
    test::writeFile(src / "B.TXT", std::string(1500, 'b'));
    test::writeFile(src / "Long File Name Example.txt", "long");
    test::writeFile(src / "SUB" / "C.TXT", "c");
    for (int i = 1; i <= 6; ++i)
      test::writeFile(src / "BAD" / ("F" + std::to_string(i) + ".TXT"), "f");
    for (const auto& [bits, kib] : std::map<int, int>{{12, 1024}, {16, 8192}, {32, 40960}}) {
      const fs::path image = dir_->path() / ("fat" + std::to_string(bits) + ".img");
      test::makeFatImage(image, bits, kib, "-s 1 -n NIMBREL");
      ASSERT_EQ(
          test::run("mcopy -s -i " + test::shellQuote(image) + " " +
                    test::shellQuote(src / "A.TXT") + " " + test::shellQuote(src / "B.TXT") + " " +
                    test::shellQuote(src / "Long File Name Example.txt") + " " +
                    test::shellQuote(src / "SUB") + " " + test::shellQuote(src / "BAD") + " ::/"),
          0);
      images_[bits] = readImage(image);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { InitFoundation(); }

  static int fsckVerdict(const std::vector<uint8_t>& bytes) {
    const fs::path image = dir_->path() / "check.img";
    writeImage(image, bytes);
    return test::run("fsck.fat -n " + test::shellQuote(image) + " >/dev/null 2>&1");
  }
  // Whether fsck.fat -n reports anything: a failing exit, or a line besides its version and its
  // summary (some findings, such as long-name damage, it reports with exit 0).
  static bool fsckFinds(const std::vector<uint8_t>& bytes) {
    if (fsckVerdict(bytes) != 0) return true;
    const fs::path image = dir_->path() / "check.img";
    const std::string out = test::capture("fsck.fat -n " + test::shellQuote(image) + " 2>&1");
    size_t lines = 0;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string line =
          out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!line.empty() && line.rfind("fsck.fat ", 0) != 0 &&
          line.find(" files, ") == std::string::npos) {
        ++lines;
      }
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines > 0;
  }

  struct RunResult {
    bool completed = false;
    std::vector<std::string> lines;  // warnings, errors, fatal and info lines, in order
    std::string all;
    fatcheck::TFatRunOutcome outcome;
    std::vector<uint8_t> after;
  };
  static RunResult check(const std::vector<uint8_t>& bytes, TFatRunSettings settings,
                         uint64_t failAt = 0) {
    test::MemoryFatDevice device(bytes);
    device.failAt = failAt;
    RunResult r;
    fatcheck::TFatEvents events;
    const auto log = [&r](const std::string& text, bool&) {
      r.lines.push_back(text);
      r.all += text + "\n";
    };
    events.Info = events.Warning = events.Error = events.Fatal = log;
    TFatCheck run(std::move(settings), std::move(events));
    r.completed = run.Run({});
    r.outcome = run.Outcome();
    r.after = device.bytes;
    return r;
  }
  static TFatRunSettings noWrite() {
    TFatRunSettings s;
    s.NoWrite = true;
    s.ReadTest = false;
    s.Verify = false;
    return s;
  }
  // The drive checker tool's choices when it fixes.
  static TFatRunSettings fixing() {
    TFatRunSettings s;
    s.ReadTest = false;
    s.Verify = true;
    s.CompareFatsChoice = 1;
    s.FileNamesChoice = 2;
    s.FileDatesChoice = 0;
    s.CrossLinksChoice = 3;
    s.DuplicateNamesChoice = 5;
    return s;
  }

  static test::TempDir* dir_;
  static std::map<int, std::vector<uint8_t>> images_;
};

test::TempDir* FatImages::dir_ = nullptr;
std::map<int, std::vector<uint8_t>> FatImages::images_;

struct Damage {
  const char* name;
  int bits;
  std::function<void(Image&)> patch;
  const char* finding;     // a line the own checker writes
  bool fsckFinds;          // fsck.fat -n reports something on the damaged image
  bool repairable = true;  // with the fixing choices, fsck.fat -n passes afterwards
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> rows = {
      {"lost chain", 16,
       [](Image& i) {
         const uint32_t c = i.clusters - 20;
         i.setFat(c, c + 1);
         i.setFat(c + 1, c + 2);
         i.setFat(c + 2, i.eoc());
       },
       "Reclaimed 3 unused cluster(s) (1536 bytes) in 1 chain.", true},
      {"lost cycle", 32,
       [](Image& i) {
         const uint32_t c = i.clusters - 20;
         i.setFat(c, c + 1);
         i.setFat(c + 1, c);
       },
       "in free chain.", true},
      {"cross-linked files", 12,
       [](Image& i) { i.setStart(i.entry("B       TXT"), i.start(i.entry("A       TXT"))); },
       "share clusters", true},
      {"chain longer than the size", 16,
       [](Image& i) { put(i.bytes, i.entry("A       TXT") + 28, 4, 700); },
       "'\\A.TXT': file size is 700 bytes, cluster chain length is > 1024 bytes. Truncating file "
       "to 700 bytes.",
       true},
      {"chain shorter than the size", 32,
       [](Image& i) { put(i.bytes, i.entry("B       TXT") + 28, 4, 9000); },
       "'\\B.TXT': file size is 9000 bytes, cluster chain length is > 1536 bytes. Truncating file "
       "to 1536 bytes.",
       true},
      {"FATs differ, first intact", 16,
       [](Image& i) {
         i.setFat(0, 0, 2);
         i.setFat(i.clusters - 5, i.eoc(), 2);
       },
       "FATs differ - using first FAT.", true},
      {"FATs differ, both intact", 12, [](Image& i) { i.setFat(i.clusters - 5, i.eoc(), 2); },
       "FATs differ but appear to be intact. Using first FAT.", true},
      {"FATs differ, neither intact", 16,
       [](Image& i) {
         i.setFat(0, 0, 1);
         i.setFat(0, 1, 2);
       },
       "Both FATs appear to be corrupt. Giving up.", true, false},
      {"backup boot sector differs", 32,
       [](Image& i) {
         i.bytes[6 * 512 + 3] ^= 0x20;
         i.bytes[6 * 512 + 200] ^= 0x01;
       },
       "Differences: (offset:original/backup)\r\n  3:6d/4d, 200:", true},
      {"FSINFO bad magic", 32, [](Image& i) { i.bytes[512] = 0; },
       "FSINFO sector has bad magic number: Offset 0: 0x41615200 <> expected 0x41615252", true},
      {"FSINFO wrong free count", 32, [](Image& i) { put(i.bytes, 512 + 488, 4, 12345); },
       "Free cluster summary wrong (12345 vs. really", true},
      {"bad short name", 16, [](Image& i) { i.bytes[i.entry("B       TXT") + 1] = '?'; },
       "'\\B?.TXT': bad file name.", true},
      {"duplicate short names", 12,
       [](Image& i) { std::memcpy(&i.bytes[i.entry("B       TXT")], "A       TXT", 11); },
       "'\\A.TXT' Duplicate directory entry.", true},
      {"long-name checksum", 16,
       [](Image& i) { i.bytes[i.entry("LONGFI~1TXT", true) + 13] ^= 0xFF; },
       "Wrong checksum for long file name", true},
      {"orphan long-name slot", 32, [](Image& i) { i.bytes[i.entry("LONGFI~1TXT", true)] = 0xE5; },
       "found outside a LFN sequence", true},
      {"unfinished long name", 16,
       [](Image& i) {
         const size_t first = i.entry("LONGFI~1TXT", true);
         i.bytes[first] = 0xE5;
         i.bytes[first + 32] = 0x42;  // a start slot that expects one more slot before the entry
       },
       "Unfinished long file name", true},
      {"wrong sequence number", 12,
       [](Image& i) { i.bytes[i.entry("LONGFI~1TXT", true) + 32] = 0x03; },
       "Unexpected long filename sequence number (3 vs. expected 1).", true},
      {"start slot numbered 0", 16, [](Image& i) { i.bytes[i.entry("LONGFI~1TXT", true)] = 0x40; },
       "found outside a LFN sequence", true},
      {"slot numbered 0 after a complete name", 32,
       [](Image& i) {
         const size_t first = i.entry("LONGFI~1TXT", true);
         i.bytes[first] = 0x41;       // a name of one slot, complete after it
         i.bytes[first + 32] = 0x20;  // then a slot numbered 0
       },
       // The fragment's default answer leaves it.
       "found outside a LFN sequence", true, false},
      {"wrong dot entry", 16,
       [](Image& i) {
         const uint32_t sub = i.start(i.entry("SUB        "));
         i.setStart(i.clusterAt(sub), sub + 1);
       },
       "'\\SUB\\.': Start (", true},
      {"missing dot-dot entry", 32,
       [](Image& i) {
         const uint32_t sub = i.start(i.entry("SUB        "));
         std::memcpy(&i.bytes[i.clusterAt(sub) + 32], "DOTDOT     ", 11);
       },
       "'\\SUB' '..' is missing. Can not fix this.", true, false},
      {"start cluster beyond the volume", 16,
       [](Image& i) { i.setStart(i.entry("B       TXT"), i.clusters + 100); },
       "Start cluster beyond limit", true},
      {"invalid time", 12,
       [](Image& i) { put(i.bytes, i.entry("C       TXT") + 22, 2, 25u << 11); },
       "File '\\SUB\\C.TXT' Modified time is invalid: hours=25 minutes=0 seconds=0", false},
      {"invalid date", 32,
       [](Image& i) { put(i.bytes, i.entry("B       TXT") + 24, 2, (34u << 9) | (13u << 5) | 1); },
       "File '\\B.TXT' Modofied date is invalid year=2014 month=13 day=1", false},
      {"directory of mostly bad entries", 16,
       [](Image& i) {
         for (const char* n : {"F1      TXT", "F2      TXT", "F3      TXT", "F4      TXT"}) {
           i.bytes[i.entry(n) + 1] = '*';
         }
       },
       "'\\BAD': has a large number of bad entries. (4/8)", true},
  };
  return rows;
}

TEST_F(FatImages, DamagesAreFoundAsFsckFindsThemAndRepaired) {
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Image image(images_.at(d.bits));
    d.patch(image);
    EXPECT_EQ(fsckFinds(image.bytes), d.fsckFinds);

    const RunResult analysis = check(image.bytes, noWrite());
    EXPECT_NE(analysis.all.find(d.finding), std::string::npos) << analysis.all;
    EXPECT_TRUE(analysis.outcome.Findings);
    EXPECT_EQ(analysis.after, image.bytes) << "No Write changed the image";

    const RunResult repair = check(image.bytes, fixing());
    if (!d.repairable) continue;
    EXPECT_TRUE(repair.completed) << repair.all;
    EXPECT_EQ(fsckVerdict(repair.after), 0) << repair.all;
  }
}

// The files of the base images and their bytes, as mtype shows them.
const std::map<std::string, std::string>& baseFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> f = {{"A.TXT", std::string(3000, 'a')},
                                            {"B.TXT", std::string(1500, 'b')},
                                            {"Long File Name Example.txt", "long"},
                                            {"SUB/C.TXT", "c"}};
    for (int i = 1; i <= 6; ++i) f["BAD/F" + std::to_string(i) + ".TXT"] = "f";
    return f;
  }();
  return files;
}

struct RepairRow {
  const char* name;
  int bits;
  std::function<void(Image&)> patch;
  //! The files whose bytes differ from the base after the repair (their expected bytes).
  std::map<std::string, std::string> changed;
  //! What fsck.fat -n still reports after the repair (a piece of its output); empty: clean.
  const char* left = "";
  //! The own checker ends the run without writing (a volume it refuses).
  bool refused = false;
};

const std::vector<RepairRow>& repairRows() {
  static const std::vector<RepairRow> rows = {
      {"backup boot field into the FAT",
       32,
       [](Image& i) { put(i.bytes, 50, 2, static_cast<uint32_t>(i.fatStart / 512 + 4)); },
       {}},
      {"FSINFO field into file data",
       32,
       [](Image& i) {
         put(i.bytes, 48, 2,
             static_cast<uint32_t>(i.clusterAt(i.start(i.entry("A       TXT"))) / 512));
       },
       {}},
      {"FSINFO field and backup field both into data",
       32,
       [](Image& i) {
         const auto a = static_cast<uint32_t>(i.clusterAt(i.start(i.entry("A       TXT"))) / 512);
         put(i.bytes, 48, 2, a);
         put(i.bytes, 50, 2, a + 1);
       },
       {}},
      {"FSINFO bad magic", 32, [](Image& i) { i.bytes[512] = 0; }, {}},
      {"FSINFO count uninitialised",
       32,
       [](Image& i) { put(i.bytes, 512 + 488, 4, 0xFFFFFFFF); },
       {}},
      {"root cluster beyond the volume",
       32,
       [](Image& i) { put(i.bytes, 44, 4, i.clusters + 10); },
       {},
       "",
       true},
      {"cross-link, copy data for each",
       16,
       [](Image& i) { i.setStart(i.entry("B       TXT"), i.start(i.entry("A       TXT"))); },
       {{"B.TXT", std::string(1500, 'a')}}},
      {"cross-link, copy data for each",
       32,
       [](Image& i) { i.setStart(i.entry("B       TXT"), i.start(i.entry("A       TXT"))); },
       {{"B.TXT", std::string(1500, 'a')}}},
      {"cross-link in the middle, copy data for each",
       32,
       [](Image& i) {
         // B's second cluster is replaced by A's second: B keeps its first 512 bytes.
         const uint32_t a2 = i.fat(i.start(i.entry("A       TXT")));
         i.setFat(i.start(i.entry("B       TXT")), a2);
       },
       {{"B.TXT", std::string(512, 'b') + std::string(988, 'a')}}},
      {"start cluster 1 on a file",
       16,
       [](Image& i) { i.setStart(i.entry("B       TXT"), 1); },
       {{"B.TXT", ""}, {"FSCK0000.REC", std::string(1500, 'b') + std::string(36, '\0')}}},
      {"start cluster 1 on a folder",
       32,
       [](Image& i) { i.setStart(i.entry("SUB        "), 1); },
       {{"SUB/C.TXT", ""}, {"FSCK0001.REC", "c" + std::string(511, '\0')}}},
      {"FAT entry 1 in a chain",
       16,
       [](Image& i) { i.setFat(i.start(i.entry("A       TXT")), 1); },
       {{"A.TXT", std::string(512, 'a')},
        {"FSCK0000.REC", std::string(2488, 'a') + std::string(72, '\0')}}},
      {"lost chain",
       32,
       [](Image& i) {
         const uint32_t c = i.clusters - 20;
         i.setFat(c, c + 1);
         i.setFat(c + 1, i.eoc());
       },
       {{"FSCK0000.REC", std::string(1024, '\0')}}},
      {"bad short name",
       16,
       [](Image& i) { i.bytes[i.entry("B       TXT") + 1] = '?'; },
       {{"B.TXT", ""}, {"AUTONAME.000", std::string(1500, 'b')}}},
      {"size beyond the chain",
       32,
       [](Image& i) { put(i.bytes, i.entry("B       TXT") + 28, 4, 9000); },
       {{"B.TXT", std::string(1500, 'b') + std::string(36, '\0')}}},
      {"FAT copies differ", 16, [](Image& i) { i.setFat(i.clusters - 5, i.eoc(), 2); }, {}},
      {"FAT copies differ", 32, [](Image& i) { i.setFat(i.clusters - 5, i.eoc(), 2); }, {}},
      {"heads 0", 16, [](Image& i) { put(i.bytes, 26, 2, 0); }, {}, "", true},
  };
  return rows;
}

std::string mtype(const fs::path& image, const std::string& file) {
  return test::capture("mtype -i " + test::shellQuote(image) + " " +
                       test::shellQuote("::/" + file) + " 2>/dev/null");
}

TEST_F(FatImages, RepairsKeepEveryFileAndLeaveAVolumeFsckFindsClean) {
  for (const RepairRow& row : repairRows()) {
    SCOPED_TRACE(std::string(row.name) + " FAT" + std::to_string(row.bits));
    Image image(images_.at(row.bits));
    row.patch(image);
    fatcheck::ReclaimNameCounter() = 0;
    const RunResult r = check(image.bytes, fixing());
    if (row.refused) {
      EXPECT_FALSE(r.completed) << r.all;
      EXPECT_EQ(r.after, image.bytes) << "a refused volume is not written";
      continue;
    }
    ASSERT_TRUE(r.completed) << r.all;
    EXPECT_TRUE(r.outcome.Findings) << r.all;
    EXPECT_TRUE(r.outcome.Written) << r.all;
    EXPECT_TRUE(r.outcome.VerifyClean) << r.all;
    const fs::path path = dir_->path() / "repaired.img";
    writeImage(path, r.after);
    std::map<std::string, std::string> expected = baseFiles();
    for (const auto& [name, bytes] : row.changed) {
      if (bytes.empty()) {
        expected.erase(name);
      } else {
        expected[name] = bytes;
      }
    }
    for (const auto& [name, bytes] : expected) EXPECT_EQ(mtype(path, name), bytes) << name;
    const std::string fsck = test::capture("fsck.fat -n " + test::shellQuote(path) + " 2>&1");
    if (*row.left == '\0') {
      EXPECT_FALSE(fsckFinds(r.after)) << fsck << r.all;
    } else {
      EXPECT_NE(fsck.find(row.left), std::string::npos) << fsck;
    }
    // The repair is finished: a second run finds nothing more.
    const RunResult again = check(r.after, fixing());
    EXPECT_TRUE(again.completed) << again.all;
    EXPECT_FALSE(again.outcome.Findings) << again.all;
  }
}

// Many lost chains: each kept as a file while the root takes it (a FAT32 root grows; a full
// FAT12/16 root frees the rest), the names going on past FSCK9999, and fsck.fat -n clean after.
TEST_F(FatImages, EveryLostChainIsCollectedOrFreed) {
  struct Row {
    int bits;
    uint32_t chains;
    uint32_t firstName;  // the process-wide name counter before the run
    uint32_t kept;       // FSCKnnnn.REC files afterwards
    const char* line;
  };
  const Row rows[] = {
      {32, 600, 9990, 600, "Reclaimed 600 unused cluster(s) (307200 bytes) in 600 chain."},
      {16, 600, 0, 504, "Root directory is full: freed 96 unused cluster(s)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bits);
    Image image(images_.at(row.bits));
    for (uint32_t i = 0; i < row.chains; ++i) image.setFat(image.clusters - 2000 + i, image.eoc());
    fatcheck::ReclaimNameCounter() = row.firstName;
    const RunResult r = check(image.bytes, fixing());
    ASSERT_TRUE(r.completed) << r.all.substr(0, 2000);
    EXPECT_NE(r.all.find(row.line), std::string::npos) << r.all.substr(0, 2000);
    EXPECT_FALSE(fsckFinds(r.after));
    const fs::path path = dir_->path() / "lost.img";
    writeImage(path, r.after);
    const std::string listing = test::capture("mdir -b -i " + test::shellQuote(path) + " ::/");
    uint32_t kept = 0;
    for (size_t at = listing.find("FSCK"); at != std::string::npos;
         at = listing.find("FSCK", at + 1)) {
      ++kept;
    }
    EXPECT_EQ(kept, row.kept);
    if (row.firstName > 0) {
      EXPECT_NE(listing.find("FSCK9999.REC"), std::string::npos);
      EXPECT_NE(listing.find("FSCK000A.REC"), std::string::npos) << "names go on in base 36";
    }
  }
}

TEST_F(FatImages, CleanImagesHaveNoFindings) {
  for (const auto& [bits, bytes] : images_) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(fsckVerdict(bytes), 0);
    TFatRunSettings s = fixing();
    s.ReadTest = true;
    const RunResult r = check(bytes, s);
    EXPECT_TRUE(r.completed) << r.all;
    EXPECT_FALSE(r.outcome.Findings) << r.all;
    EXPECT_EQ(r.after, bytes);
  }
}

TEST_F(FatImages, ADirectoryCycleEndsWithPathTooLongAndWritesNothing) {
  Image image(images_.at(16));
  const uint32_t sub = image.start(image.entry("SUB        "));
  // SUB\C.TXT becomes a directory whose clusters are SUB's own.
  const size_t c = image.entry("C       TXT");
  image.bytes[c + 11] = 0x10;
  image.setStart(c, sub);
  put(image.bytes, c + 28, 4, 0);
  const RunResult r = check(image.bytes, fixing());
  EXPECT_FALSE(r.completed);
  EXPECT_NE(r.all.find("Path name too long."), std::string::npos);
  EXPECT_EQ(r.after, image.bytes);
}

TEST_F(FatImages, AFailingTransferAtAnyPointLeavesTheImageUnchanged) {
  Image image(images_.at(12));
  damages()[0].patch(image);  // a lost chain
  damages()[2].patch(image);  // cross-linked files
  put(image.bytes, image.entry("A       TXT") + 28, 4, 700);
  test::MemoryFatDevice counting(image.bytes);
  const RunResult clean = check(image.bytes, fixing());
  ASSERT_TRUE(clean.completed);
  ASSERT_NE(clean.after, image.bytes);
  // Count the transfers of a whole run, then fail each in turn.
  uint64_t transfers = 0;
  {
    test::MemoryFatDevice device(image.bytes);
    fatcheck::TFatCheck run(fixing(), {});
    run.Run({});
    transfers = device.transfers;
  }
  ASSERT_GT(transfers, 10u);
  for (uint64_t n = 1; n <= transfers; ++n) {
    SCOPED_TRACE(n);
    const RunResult r = check(image.bytes, fixing(), n);
    EXPECT_EQ(r.after, image.bytes);
  }
}

// A FAT16-labelled volume of the given cluster count, 1-sector clusters, 16 sectors per FAT.
std::vector<uint8_t> syntheticVolume(uint32_t clusters) {
  const uint32_t total = 1 + 2 * 16 + 32 + clusters;
  std::vector<uint8_t> b(size_t{total} * 512, 0);
  put(b, 11, 2, 512);
  b[13] = 1;
  put(b, 14, 2, 1);
  b[16] = 2;
  put(b, 17, 2, 512);
  put(b, 19, 2, total);
  b[21] = 0xF8;
  put(b, 22, 2, 16);
  put(b, 24, 2, 32);
  put(b, 26, 2, 2);
  std::memcpy(&b[54], "FAT16   ", 8);
  put(b, 510, 2, 0xAA55);
  for (size_t fat : {size_t{512}, size_t{512 + 16 * 512}}) put(b, fat, 4, 0xFFFFFFF8);
  return b;
}

// A run opened on an image, up to its tables, for the checks of single routines.
struct OpenRun {
  explicit OpenRun(std::vector<uint8_t> bytes, TFatRunSettings settings = {})
      : device(std::move(bytes)), run(std::move(settings), {}) {
    run.FsOpen({});
    run.ReadBootSector();
  }
  test::MemoryFatDevice device;
  TFatCheck run;
};

TEST_F(FatImages, EdgeCases) {
  // The FAT kind follows the cluster count alone.
  for (const auto& [clusters, bits] : {std::pair{4084u, 12u}, std::pair{4085u, 16u}}) {
    OpenRun open(syntheticVolume(clusters));
    EXPECT_EQ(open.run.Fs().Clusters, clusters);
    EXPECT_EQ(open.run.Fs().FatBits, bits) << clusters;
  }

  // FAT12: entry 5 := 0x123 keeps entry 4's high nibble; the table ends at Clusters + 1.
  {
    const Image base(images_.at(12));
    OpenRun open(base.bytes);
    open.run.ReadFat();
    open.run.SetFat(5, 0x123);
    uint8_t bytes[2] = {};
    ASSERT_TRUE(open.run.FsRead(2, bytes, open.run.Fs().FatStart + 7));
    EXPECT_EQ(bytes[0], ((base.fat(4) >> 8) & 0xF) | 0x30);
    EXPECT_EQ(bytes[1], 0x12);
    const uint32_t last = open.run.Fs().Clusters + 1;
    EXPECT_NO_THROW(open.run.SetFat(last, 0));
    EXPECT_THROW(open.run.SetFat(last + 1, 0), std::logic_error);
    EXPECT_THROW(open.run.NextCluster(last + 1), std::logic_error);
    EXPECT_THROW(open.run.SetOwner(last + 1, nullptr), std::logic_error);
  }

  // The phase table of the default parameters, and the row that "Verbose" names.
  {
    const TParams& defaults = FatTestDefaultParams();
    std::vector<float> reported;
    fatcheck::TFatEvents events;
    events.Progress = [&reported](float f, const std::string&, bool&) { reported.push_back(f); };
    TFatCheck run(fatcheck::ReadRunSettings(defaults), std::move(events));
    EXPECT_EQ(run.PhaseTotal(), 75u);
    run.FatProgress(3, 0.5f);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_FLOAT_EQ(reported[0], (0.5f * 20 + 47) / 75);

    TParams firstOn, secondOn;
    int verboseRows = 0;
    for (int32_t i = 0; i < defaults.Count(); ++i) {
      TParam p = defaults[i], q = defaults[i];
      if (p.Name == "Verbose") {
        (verboseRows++ == 0 ? p : q).SetBoolean(true);
      }
      firstOn.Add(p);
      secondOn.Add(q);
    }
    EXPECT_EQ(verboseRows, 2);
    EXPECT_TRUE(fatcheck::ReadRunSettings(firstOn).Verbose);
    EXPECT_FALSE(fatcheck::ReadRunSettings(secondOn).Verbose);
  }

  // Names as the messages show them.
  const char16_t han[] = {0x4E2D};
  EXPECT_EQ(TFatCheck::ConvertUnicodeName(han, 1), ":4uj");
  EXPECT_EQ(TFatCheck::RenderShortName(reinterpret_cast<const uint8_t*>("AB CD   TXT")),
            "AB CD.TXT");
  EXPECT_EQ(TFatCheck::RenderShortName(reinterpret_cast<const uint8_t*>("A\x05      X  ")),
            "A\\005.X");

  // AUTONAME.000 taken: the next automatic name is AUTONAME.001; lost chains start at FSCK0000.
  {
    Image image(images_.at(16));
    std::memcpy(&image.bytes[image.entry("A       TXT")], "AUTONAME000", 11);
    image.bytes[image.entry("B       TXT") + 1] = '?';
    damages()[0].patch(image);
    fatcheck::ReclaimNameCounter() = 0;
    const RunResult r = check(image.bytes, fixing());
    EXPECT_NE(r.all.find("'\\B?.TXT' renamed to 'AUTONAME.001'"), std::string::npos) << r.all;
    const Image after(r.after);
    EXPECT_EQ(after.fat(after.start(after.entry("FSCK0000REC"))), after.clusters - 19);
    EXPECT_EQ(fsckVerdict(r.after), 0);
  }

  // NearestFreeCluster: free clusters 3 below and 3 above; the upper one wins the tie.
  {
    Image image(images_.at(16));
    const uint32_t c = image.clusters - 50;
    for (uint32_t i = c - 2; i <= c + 2; ++i) image.setFat(i, image.eoc());
    OpenRun open(image.bytes);
    open.run.ReadFat();
    EXPECT_EQ(open.run.NearestFreeCluster(c), c + 3);
    open.run.SetFat(c + 3, image.eoc());
    EXPECT_EQ(open.run.NearestFreeCluster(c), c - 3);
  }

  // FAT32 with 6 reserved sectors, FSINFO in sector 1 and no backup: the backup goes to sector 5.
  {
    const fs::path path = dir_->path() / "reserved6.img";
    test::makeFatImage(path, 32, 40960, "-s 1 -R 6");
    std::vector<uint8_t> bytes = readImage(path);
    put(bytes, 50, 2, 0);
    const RunResult r = check(bytes, fixing());
    EXPECT_NE(r.all.find("Created backup of boot sector in sector 5"), std::string::npos) << r.all;
    EXPECT_EQ(le(r.after, 50, 2), 5u);
    EXPECT_TRUE(std::equal(r.after.begin(), r.after.begin() + 512, r.after.begin() + 5 * 512));
  }
}

TEST_F(FatImages, TheWriteTestPatternsFreeClustersAndRelocatesAFailingFileCluster) {
  Image image(images_.at(12));
  const size_t a = image.entry("A       TXT");
  const uint32_t second = image.fat(image.start(a));
  const uint64_t bad = image.clusterAt(second);
  test::MemoryFatDevice device(image.bytes);
  device.failing = [bad](uint64_t offset, bool write) { return write && offset == bad; };
  TFatRunSettings s = fixing();
  s.WriteTest = true;
  TFatCheck run(s, {});
  ASSERT_TRUE(run.Run({}));
  const Image after(device.bytes);
  for (uint32_t c = 2; c < after.clusters + 2; ++c) {
    if (after.fat(c) != 0) continue;
    const auto* data = &after.bytes[after.clusterAt(c)];
    EXPECT_TRUE(std::all_of(data, data + after.clusterSize, [](uint8_t b) { return b == 0xFF; }))
        << "free cluster " << c;
  }
  EXPECT_EQ(after.fat(second), 0xFF7u) << "the failing cluster is marked bad";
  EXPECT_NE(after.fat(after.start(a)), second) << "the file no longer runs through it";
  const fs::path path = dir_->path() / "written.img";
  writeImage(path, device.bytes);
  EXPECT_EQ(test::capture("mtype -i " + test::shellQuote(path) + " ::/A.TXT"),
            std::string(3000, 'a'));
  EXPECT_EQ(fsckVerdict(device.bytes), 0);
}

}  // namespace
}  // namespace nimbrel
