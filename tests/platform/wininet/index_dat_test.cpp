/*
 * Builds cache index files in memory, reads them back through CacheFile::parse and urlEntries, and
 * checks that the bytes, counts and listed records agree. Most tests start from sampleFile, whose
 * returned record offsets let them erase a record or damage a chosen field with put32. Three tests
 * also hand the bytes to msiecfexport, when it is installed, as an independent reader. Damage to
 * the header must make parse fail, while damage to hash tables or records must only shorten the
 * listing.
 */
#include "platform/wininet/index_dat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "platform/wininet/msiecf_export.h"
#include "support/test_support.h"

namespace nimbrel::platform::indexdat {
namespace {

// Times come in two forms: lastModified and lastAccess stay 64-bit FILETIME values, while expiry
// and sync time are converted to FAT form. Expiry lies 10^14 units of 100 ns after the last
// access, which is 10,000,000 seconds or about 116 days.
UrlEntry entry(std::string url, std::string fileName, uint8_t directory, uint64_t size) {
  UrlEntry e;
  e.url = std::move(url);
  e.fileName = std::move(fileName);
  e.directory = directory;
  e.entryType = 1;
  e.fileSize = size;
  e.lastModified = 130050000000000000ull;
  e.lastAccess = 130060000000000000ull;
  e.expireTime = fileTimeToFatTime(130160000000000000ull);
  e.lastSyncTime = fileTimeToFatTime(130060000000000000ull);
  e.hits = 3;
  e.useCount = 1;
  e.headers = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
  return e;
}

// The three entries of the tests: a plain one, one whose record passes 4,096 bytes, and one
// without a local file.
CacheFile sampleFile(std::vector<uint32_t>* offsets = nullptr) {
  CacheFile f = CacheFile::create({"K3ZQ8W1P", "9TPLR2XA"});
  for (const UrlEntry& e : {entry("http://www.example.com/img/logo.png", "logo[1].png", 0, 6144),
                            entry("http://www.example.com/search?q=" + std::string(5000, 'q'),
                                  "search[1].htm", 1, 70000),
                            entry("http://www.example.com/moved", "", kNoDirectory, 0)}) {
    // A failed add is reported but pushes no offset, so offsets[i] belongs to entry i only when
    // the adds before it succeeded.
    auto at = f.add(e);
    EXPECT_TRUE(at);
    if (offsets && at) offsets->push_back(*at);
  }
  return f;
}

// Reproduces the exporter's text exactly, since the comparison is by string: folder 1 of
// sampleFile gives "1 (0x01)(9TPLR2XA)". kNoDirectory has to be handled first because it is no
// index into directories().
std::string exportedDirectory(const CacheFile& f, const UrlEntry& e) {
  if (e.directory == kNoDirectory) return "-1 (0xff)";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", e.directory);
  return std::to_string(e.directory) + " (0x" + hex + ")(" + f.directories()[e.directory].name +
         ")";
}

// What msiecfexport lists of the file agrees with urlEntries(): the same records, locations,
// file names, folders and extents, and no recovered records.
void expectMsiecfexportAgrees(const CacheFile& f, const std::filesystem::path& file) {
  // The skip, like the ASSERT below, returns from this helper only; the calling test goes on with
  // its remaining lines, and its earlier checks have already run.
  if (!test::haveMsiecfexport()) GTEST_SKIP() << "no msiecfexport (libmsiecf-utils)";
  test::writeFile(file, f.bytes());
  test::MsiecfExport exported = test::msiecfExport(file);
  ASSERT_TRUE(exported.ran);
  // Sets make the comparison independent of the order in which either side lists records;
  // identical lines count once.
  std::set<std::string> ours, theirs;
  for (const UrlEntry& e : f.urlEntries()) {
    // The end is exclusive and covers the whole allocated blocks, not just the bytes the record
    // uses.
    const uint32_t end = e.recordOffset + e.blocks * kBlockSize;
    ours.insert(std::to_string(e.recordOffset) + " - " + std::to_string(end) + " (" +
                std::to_string(e.blocks * kBlockSize) + ")|" + e.url + "|" + e.fileName + "|" +
                exportedDirectory(f, e));
  }
  for (const test::MsiecfRecord& r : exported.records) {
    EXPECT_FALSE(r.recovered) << r.location;
    EXPECT_EQ(r.type, "URL");
    theirs.insert(r.offset + "|" + r.location + "|" + r.fileName + "|" + r.directory);
  }
  EXPECT_EQ(ours, theirs);
}

TEST(IndexDat, WrittenFileReadsBackAndMsiecfexportAgrees) {
  std::vector<uint32_t> offsets;
  CacheFile f = sampleFile(&offsets);
  auto parsed = CacheFile::parse(f.bytes());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->directories().size(), 2u);
  EXPECT_EQ(parsed->directories()[0].name, "K3ZQ8W1P");
  EXPECT_EQ(parsed->directories()[0].fileCount, 1u);
  EXPECT_EQ(parsed->directories()[1].fileCount, 1u);
  // The entry without a local file has size 0 and no folder, so it adds to neither the cache size
  // nor a file count: 6,144 + 70,000 = 76,144.
  EXPECT_EQ(parsed->cacheSize(), 6144u + 70000u);
  std::vector<UrlEntry> entries = parsed->urlEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].recordOffset, offsets[0]);
  EXPECT_EQ(entries[0].url, "http://www.example.com/img/logo.png");
  EXPECT_EQ(entries[0].fileName, "logo[1].png");
  EXPECT_EQ(entries[0].fileSize, 6144u);
  EXPECT_EQ(entries[0].hits, 3u);
  EXPECT_EQ(entries[0].headers, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
  EXPECT_EQ(entries[0].lastAccess, 130060000000000000ull);
  EXPECT_GT(entries[1].blocks * kBlockSize, 4096u);
  EXPECT_EQ(entries[1].url.size(), 32u + 5000u);
  EXPECT_EQ(entries[2].fileName, "");
  EXPECT_EQ(entries[2].directory, kNoDirectory);
  test::TempDir dir;
  expectMsiecfexportAgrees(*parsed, dir / "index.dat");
}

TEST(IndexDat, EraseFreesTheRecordForGood) {
  std::vector<uint32_t> offsets;
  CacheFile f = sampleFile(&offsets);
  const uint32_t allocated = f.allocatedBlocks();
  // Read before the erase, while the record can still be looked up.
  const uint32_t longBlocks = f.urlEntryAt(offsets[1])->blocks;
  ASSERT_TRUE(f.erase(offsets[1]));
  EXPECT_FALSE(f.erase(offsets[1]));  // listed no longer
  // An offset one block into the file's first record is not the start of a listed record, so erase
  // must refuse it and change nothing.
  EXPECT_FALSE(f.erase(offsets[0] + kBlockSize));
  EXPECT_EQ(f.allocatedBlocks(), allocated - longBlocks);
  EXPECT_EQ(f.cacheSize(), 6144u);
  EXPECT_EQ(f.directories()[1].fileCount, 0u);
  std::vector<UrlEntry> entries = f.urlEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].fileName, "logo[1].png");
  // Nothing of the record is left for a recovering reader.
  EXPECT_EQ(f.bytes().find(std::string(100, 'q')), std::string::npos);
  test::TempDir dir;
  expectMsiecfexportAgrees(f, dir / "index.dat");
  // The freed blocks are used again.
  auto again = f.add(entry("http://www.example.com/other", "other[1].gif", 1, 10));
  ASSERT_TRUE(again);
  // The shorter record is expected at the very start of the hole, so this also pins down how add
  // picks free blocks.
  EXPECT_EQ(*again, offsets[1]);
}

TEST(IndexDat, GrowsAndChainsHashTables) {
  CacheFile f = CacheFile::create({"AAAAAAAA"});
  const size_t initialSize = f.bytes().size();
  for (int i = 0; i < 700; ++i)
    ASSERT_TRUE(f.add(
        entry("http://host.example/" + std::to_string(i), std::to_string(i) + ".gif", 0, 100)));
  EXPECT_GT(f.bytes().size(), initialSize);
  // The file has to grow in whole blocks: its size is the data start plus the block count times
  // the block size, with no spare bytes.
  EXPECT_EQ(f.bytes().size(), kDataStart + static_cast<size_t>(f.totalBlocks()) * kBlockSize);
  auto parsed = CacheFile::parse(f.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->urlEntries().size(), 700u);
  EXPECT_EQ(parsed->directories()[0].fileCount, 700u);
  test::TempDir dir;
  expectMsiecfexportAgrees(*parsed, dir / "index.dat");
}

// Overwrites four bytes in place, low byte first whatever the host's byte order: 0x01000000
// becomes 00 00 00 01. The caller must keep at + 4 within the string.
void put32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(IndexDat, RejectsWhatIsNotACacheFileOfItsVersion) {
  // Each case below changes one thing in a copy of this valid file, so a refusal can be traced to
  // that change.
  const std::string good = sampleFile().bytes();
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"header only", good.substr(0, 0x1000)});
  std::string v47 = good;
  v47.replace(24, 3, "4.7");
  cases.push_back({"version 4.7", v47});
  std::string other = good;
  other[0] = 'X';
  cases.push_back({"signature", other});
  std::string longer = good;
  put32(longer, 28, static_cast<uint32_t>(good.size()) + 128);
  cases.push_back({"declared size past the end", longer});
  std::string blocks = good;
  // A count this large would also wrap if multiplied by the block size in 32 bits, so the check
  // must hold against overflow too.
  put32(blocks, 36, 0x7FFFFFFF);
  cases.push_back({"block count past the end", blocks});
  std::string folders = good;
  put32(folders, 72, 33);
  cases.push_back({"33 cache folders", folders});
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(CacheFile::parse(c.bytes, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(IndexDat, DamagedHashEntriesAndRecordsAreSkipped) {
  std::vector<uint32_t> offsets;
  const std::string good = sampleFile(&offsets).bytes();
  // An entry is a hash followed by the record offset, which is why a case below writes at
  // firstSlot + 4.
  const size_t firstSlot = kDataStart + 16;  // the first entry of the first hash table
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    size_t listed;
  };
  // The expected counts show how far damage may spread. A table chained to itself must end the
  // walk without listing records twice, giving 3; an unreachable first table gives 0; one bad
  // entry or location loses that record alone, giving 2; bad headers leave their record listed,
  // giving 3.
  const std::vector<Case> cases = {
      {"hash table chained to itself", [](std::string& b) { put32(b, kDataStart + 8, kDataStart); },
       3},
      {"first hash table outside the file", [](std::string& b) { put32(b, 32, 0x7FFFFF80); }, 0},
      {"hash entry past the end",
       [&](std::string& b) { put32(b, firstSlot + 4, static_cast<uint32_t>(b.size()) - 4); }, 2},
      {"record longer than the file", [&](std::string& b) { put32(b, offsets[0] + 4, 0x01000000); },
       2},
      {"location outside its record", [&](std::string& b) { put32(b, offsets[0] + 52, 0x100000); },
       2},
      {"location without its end",
       [&](std::string& b) {
         // Filling from 0x68 to the end of the second block leaves no zero byte there to end the
         // location.
         const size_t end = offsets[0] + 2 * kBlockSize;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(offsets[0] + 0x68),
                   b.begin() + static_cast<std::ptrdiff_t>(end), 'x');
       },
       2},
      {"headers past the record", [&](std::string& b) { put32(b, offsets[0] + 72, 0xFFFFFFF0); },
       3},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    auto f = CacheFile::parse(bytes);
    // Parsing must still succeed here, because this damage is met only when the entries are
    // listed.
    ASSERT_TRUE(f) << c.name;
    std::vector<UrlEntry> entries = f->urlEntries();
    EXPECT_EQ(entries.size(), c.listed) << c.name;
    // The genuine headers are 44 bytes long, so a result above 100 would mean bytes were taken
    // from beyond them.
    for (const UrlEntry& e : entries) EXPECT_LE(e.headers.size(), 100u) << c.name;
  }
}

TEST(IndexDat, FatTimesKeepTheirSecondsToTwo) {
  const FileTime t = 130060000000000000ull;  // 2013-02-22 09:46:40 UTC
  // The round trip is exact only because this time falls on an even second; FAT times count in
  // steps of two.
  EXPECT_EQ(fatTimeToFileTime(fileTimeToFatTime(t)), t);
  // Zero stands for no time and must stay zero both ways instead of turning into a calendar date.
  EXPECT_EQ(fatTimeToFileTime(0), 0u);
  EXPECT_EQ(fileTimeToFatTime(0), 0u);
  // The date is in the low word: 2013-02-22 is (33 << 9) | (2 << 5) | 22.
  EXPECT_EQ(fileTimeToFatTime(t) & 0xFFFF, (33u << 9) | (2u << 5) | 22u);
}

}  // namespace
}  // namespace nimbrel::platform::indexdat
