// The own FAT checker over mkfs.fat/mcopy images damaged by patching, next to `fsck.fat -n` on the
// same images: what each finds, what a repair leaves, and what a failing device leaves.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel
