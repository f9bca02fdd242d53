// Volume file counts on FAT16, FAT32 and NTFS images, checked against what mdir and ntfsls
// list; damaged volumes, versions without a count, progress and cancelling.
#include <gtest/gtest.h>

#include "disk_fixtures.h"
#include "helpers/disk/FATUtils.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/talvoFileEnumeration.h"
#include "helpers/talvoSystemInfo.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

struct Counts {
  int64_t files = -1, dirs = -1, size = -1;
};

Counts countVolume(const std::string& root, TtalvoFileEnumeration& counter) {
  Counts c;
  counter.GetFileCount(root, c.files, c.dirs, c.size);
  CloseCachedVolume();
  return c;
}

Counts countVolume(const std::string& root) {
  TtalvoFileEnumeration counter;
  return countVolume(root, counter);
}

const std::vector<std::string> kTree = {"readme.txt",
                                        "A long file name.document",
                                        "SUB/",
                                        "SUB/one.txt",
                                        "SUB/Another long name.txt",
                                        "SUB/DEEP/",
                                        "SUB/DEEP/two.bin",
                                        "SUB/DEEP/DEEPER/",
                                        "SUB/DEEP/DEEPER/three.c",
                                        "EMPTY/",
                                        "Second Folder With Long Name/",
                                        "Second Folder With Long Name/x"};

TEST(FileCount, FatVolumesCountWhatMdirLists) {
  for (int bits : {16, 32}) {
    test::DiskMachine machine;
    const fs::path image = machine.addImageDrive('F', "f.img", bits == 16 ? "FAT" : "FAT32");
    test::makeFatImage(image, bits, bits == 16 ? 32768 : 40000);
    std::vector<std::string> tree = kTree;
    for (int i = 0; i < 40; ++i) tree.push_back("SUB/many " + std::to_string(i) + ".txt");
    test::populateFat(image, tree);
    const auto [files, dirs] = test::mdirCounts(image);
    ASSERT_EQ(files, 7 + 40);
    ASSERT_EQ(dirs, 5);
    int64_t lastMax = -1, progressCalls = 0;
    bool began = false, ended = false;
    TtalvoFileEnumeration counter;
    counter.OnCountBegin = [&](TtalvoFileEnumeration*) { began = true; };
    counter.OnCountEnd = [&](TtalvoFileEnumeration*) { ended = true; };
    counter.OnCountProgress = [&](TtalvoFileEnumeration*, int64_t max, int64_t, bool&) {
      lastMax = max;
      ++progressCalls;
    };
    const Counts c = countVolume("F:\\", counter);
    EXPECT_EQ(c.files, files) << bits;
    EXPECT_EQ(c.dirs, dirs) << bits;
    EXPECT_EQ(c.size, 48LL << 20);
    EXPECT_TRUE(began && ended);
    EXPECT_EQ(lastMax, bits == 16 ? 512 : 16);  // the root's entries
    EXPECT_GT(progressCalls, 0);
  }
}

TEST(FileCount, NtfsCountsWhatNtfslsLists) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('N', "n.img", "NTFS");
  test::makeNtfsImage(image, 24, 110);
  const auto [files, dirs] = test::ntfslsCounts(image);
  ASSERT_EQ(files, 110 + 3);  // and $Quota, $ObjId, $Reparse in $Extend
  ASSERT_EQ(dirs, 0);
  const Counts c = countVolume("n:");
  EXPECT_EQ(c.files, files);
  EXPECT_EQ(c.dirs, dirs);

  // Cancel in the first progress call: the loop ends after that pass.
  TtalvoFileEnumeration counter;
  int calls = 0;
  counter.OnCountProgress = [&](TtalvoFileEnumeration*, int64_t, int64_t, bool& cancel) {
    ++calls;
    cancel = true;
  };
  const Counts cancelled = countVolume("N:\\", counter);
  EXPECT_EQ(calls, 1);
  EXPECT_LT(cancelled.files, c.files);
}

TEST(FileCount, NoCountOnNewerWindowsOrOtherFormats) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('F', "f.img", "FAT32");
  test::makeFatImage(image, 32, 40000);
  test::populateFat(image, {"a.txt", "b.txt"});
  machine.machine().update([](platform::MachineState& s) {
    s.os.major = 6;
    s.os.minor = 3;  // Windows 8.1
  });
  InitSystemInfo();
  Counts c = countVolume("F:\\");
  EXPECT_EQ(c.files, 0);
  EXPECT_EQ(c.dirs, 0);
  EXPECT_EQ(c.size, 48LL << 20);
  machine.machine().update([](platform::MachineState& s) { s.os.minor = 2; });
  InitSystemInfo();
  EXPECT_EQ(countVolume("F:\\").files, 2);

  const fs::path small = machine.addImageDrive('S', "s.img", "FAT");
  test::makeFatImage(small, 12, 1440);
  test::populateFat(small, {"a.txt"});
  EXPECT_EQ(countVolume("S:\\").files, 0);  // FAT12
  EXPECT_EQ(countVolume("Q:\\").size, 0);   // no such drive
}

uint64_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(b[at]) | (static_cast<uint64_t>(b[at + 1]) << 8);
}

uint64_t le32(const std::vector<uint8_t>& b, size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// The byte offset of an entry (by its 8.3 name) among the bytes entries of a directory at dir.
uint64_t entryOffset(const fs::path& image, uint64_t dir, size_t bytes, const std::string& name83) {
  const auto entries = test::readBytes(image, dir, bytes);
  for (size_t i = 0; i + 32 <= entries.size(); i += 32) {
    if (std::string(entries.begin() + static_cast<std::ptrdiff_t>(i),
                    entries.begin() + static_cast<std::ptrdiff_t>(i + 11)) == name83) {
      return dir + i;
    }
  }
  ADD_FAILURE() << name83;
  return 0;
}

// The byte offset of a root entry (by its 8.3 name) of a FAT16 image.
uint64_t rootEntryOffset(const fs::path& image, const std::string& name83) {
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t root = (le16(boot, 14) + boot[16] * le16(boot, 22)) * 512;
  return entryOffset(image, root, 512 * 32, name83);
}

// The same in the first cluster of a FAT32 root.
uint64_t fat32RootEntryOffset(const fs::path& image, const std::string& name83) {
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t root =
      (le16(boot, 14) + boot[16] * le32(boot, 36) + (le32(boot, 44) - 2) * boot[13]) * 512;
  return entryOffset(image, root, 512 * size_t{boot[13]}, name83);
}

TEST(FileCount, DamagedFatVolumes) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('F', "f.img", "FAT");
  test::makeFatImage(image, 16, 32768);
  test::populateFat(image, {"KEEP.TXT", "E5NAME.TXT", "LABEL.TXT", "SUB/", "SUB/a.txt", "SUB/DEEP/",
                            "SUB/DEEP/b.txt"});
  ASSERT_EQ(countVolume("F:\\").files, 5);
  // A name starting 0xE5 0x00 is a name (counted); a label is never counted, even with the
  // directory bit.
  test::patchBytes(image, rootEntryOffset(image, "E5NAME  TXT"), {0xE5, 0x00});
  test::patchBytes(image, rootEntryOffset(image, "LABEL   TXT") + 11, {0x18});
  Counts c = countVolume("F:\\");
  EXPECT_EQ(c.files, 4);
  EXPECT_EQ(c.dirs, 2);
  // DEEP's entry pointing back at SUB: the loop is walked once.
  const uint64_t sub = rootEntryOffset(image, "SUB        ");
  const auto subCluster = test::readBytes(image, sub + 26, 2);
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t firstData = (le16(boot, 14) + boot[16] * le16(boot, 22) + 32) * 512;
  const uint64_t subAt = firstData + (le16(subCluster, 0) - 2) * boot[13] * 512;
  const auto subEntries = test::readBytes(image, subAt, 512);
  for (size_t i = 0; i < 512; i += 32) {
    if (std::string(subEntries.begin() + static_cast<std::ptrdiff_t>(i),
                    subEntries.begin() + static_cast<std::ptrdiff_t>(i + 4)) == "DEEP") {
      test::patchBytes(image, subAt + i + 26, subCluster);
    }
  }
  c = countVolume("F:\\");
  EXPECT_EQ(c.files, 3);  // KEEP, the 0xE5 name, SUB/a.txt
  EXPECT_EQ(c.dirs, 2);
}

// A free entry (first byte 0) ends a directory: the entries after it are stale, left from
// before, and neither Windows nor mtools lists them.
TEST(FileCount, AFatDirectoryEndsAtItsFirstFreeEntry) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('F', "f.img", "FAT32");
  test::makeFatImage(image, 32, 40000);
  test::populateFat(image, {"SUB/", "SUB/X.TXT", "A.TXT", "B.TXT", "C.TXT"});
  ASSERT_EQ(countVolume("F:\\").files, 4);
  test::patchBytes(image, fat32RootEntryOffset(image, "A       TXT"), {0x00});
  const auto [files, dirs] = test::mdirCounts(image);
  EXPECT_EQ(files, 1);  // SUB\X.TXT; B and C come after the end
  EXPECT_EQ(dirs, 1);
  const Counts c = countVolume("F:\\");
  EXPECT_EQ(c.files, files);
  EXPECT_EQ(c.dirs, dirs);
}

TEST(FileCount, TornNtfsRecordIsNotCounted) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('N', "n.img", "NTFS");
  test::makeNtfsImage(image, 16, 20);
  const int64_t before = countVolume("N:\\").files;
  // Record 70 is the seventh file; tear its second sector.
  const auto boot = test::readBytes(image, 0, 512);
  int64_t mftLcn = 0;
  std::memcpy(&mftLcn, &boot[48], 8);
  const uint64_t record = static_cast<uint64_t>(mftLcn) * boot[13] * 512 + 70U * 1024;
  auto word = test::readBytes(image, record + 1022, 2);
  word[1] = static_cast<uint8_t>(word[1] ^ 0xFF);
  test::patchBytes(image, record + 1022, word);
  EXPECT_EQ(countVolume("N:\\").files, before - 1);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The fuzz seeds are small volumes too; their counts keep them meaningful.
TEST(FileCount, FuzzSeedVolumes) {
  test::DiskMachine machine;
  const auto seed = [](const char* name) {
    const auto path = test::sourceDir() / "fuzz/corpus/fat" / name;
    return std::make_unique<TMemorySectorDevice>(
        test::readBytes(path, 0, static_cast<size_t>(fs::file_size(path))));
  };
  int64_t files = 0, dirs = 0;
  TNTFAT16FileEnumType fat16("F:\\", seed("fat16-head.bin"));
  fat16.CountDevice(files, dirs);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(dirs, 2);
  TNTFAT32FileEnumType fat32("F:\\", seed("fat32-head.bin"));
  fat32.CountDevice(files, dirs);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(dirs, 2);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// A table sector that cannot be read ends a directory's chain like an unreadable directory
// sector; a table that cannot be read at all, or a sector size other than 512, leaves the volume
// uncounted, with the reason. Neither raises out of the count (the file tools then walk the
// drive as a folder).
TEST(FileCount, UnreadableTableEndsTheCountInsteadOfRaising) {
  test::DiskMachine machine;
  test::SyntheticFat32 v(300, 1);
  // The root's first cluster full (a free entry would end the directory there), then a second.
  for (int i = 0; i < 16; ++i) {
    v.putEntry(
        2, i,
        (i == 0 ? std::string("ONE") : "F" + std::to_string(i)).append(8, ' ').substr(0, 8) + "TXT",
        0x20, 0);
  }
  v.setEntry(2, 200);
  v.setEntry(200, 0x0FFFFFFF);
  v.putEntry(200, 0, "TWO     TXT", 0x20, 0);
  struct Case {
    const char* what;
    int64_t badSector;
    uint16_t bytesPerSector;
    int64_t files;
  };
  for (const Case& c :
       {Case{"the table sector of clusters 128 to 255", 33, 512, 17},
        Case{"the table's first sector", 32, 512, 0}, Case{"1024-byte sectors", -1, 1024, 0}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = v.bytes;
    bytes[11] = static_cast<uint8_t>(c.bytesPerSector & 0xFF);
    bytes[12] = static_cast<uint8_t>(c.bytesPerSector >> 8);
    auto device = std::make_unique<TMemorySectorDevice>(bytes);
    if (c.badSector >= 0) device->badSectors.push_back(c.badSector);
    std::unique_ptr<TNTFAT32FileEnumType> counter;
    ASSERT_NO_THROW(counter = std::make_unique<TNTFAT32FileEnumType>("F:\\", std::move(device)));
    int64_t files = -1, dirs = -1;
    ASSERT_NO_THROW(counter->CountDevice(files, dirs));
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(dirs, 0);
    EXPECT_EQ(counter->FailReason().empty(), c.files > 0) << counter->FailReason();
  }
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// A device that counts the sectors read.
class CountingDevice : public TMemorySectorDevice {
 public:
  using TMemorySectorDevice::TMemorySectorDevice;
  void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) override {
    sectors += count;
    TMemorySectorDevice::Read(startSector, count, sectorSize, buffer);
  }
  uint64_t sectors = 0;
};

// A volume that cannot be read is not counted as empty: the count fails and says why.
TEST(FileCount, AVolumeWithoutAReadableRootOrTableFailsWithAReason) {
  test::DiskMachine machine;
  test::TempDir dir;
  const fs::path fat16Image = dir / "f16.img";
  test::makeFatImage(fat16Image, 16, 32768);
  test::populateFat(fat16Image, {"A.TXT", "SUB/", "SUB/B.TXT"});
  const auto fat16 = test::readBytes(fat16Image, 0, static_cast<size_t>(fs::file_size(fat16Image)));
  const auto fat16Root = static_cast<int64_t>(le16(fat16, 14) + fat16[16] * le16(fat16, 22));
  test::SyntheticFat32 v(300, 2);
  v.putEntry(2, 0, "ONE     TXT", 0x20, 0);
  struct Case {
    const char* what;
    bool fat32;
    std::function<void(std::vector<uint8_t>&, std::vector<int64_t>&)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"FAT32 root cluster 0", true, [](auto& b, auto&) { StoreLE<uint32_t>(&b[44], 0); },
       "the root folder of F:\\ cannot be read"},
      {"FAT32 root cluster beyond the volume", true,
       [](auto& b, auto&) { StoreLE<uint32_t>(&b[44], 100000); },
       "the root folder of F:\\ cannot be read"},
      {"FAT32 root cluster unreadable", true,
       [](auto& b, auto& bad) { bad.push_back(static_cast<int64_t>(32 + 2 * le32(b, 36))); },
       "the root folder of F:\\ cannot be read"},
      {"0 sectors per cluster", true, [](auto& b, auto&) { b[13] = 0; },
       "the boot sector of F:\\ gives 0 sectors per cluster"},
      {"every FAT16 root sector unreadable", false,
       [fat16Root](auto&, auto& bad) {
         for (int64_t s = 0; s < 32; ++s) bad.push_back(fat16Root + s);
       },
       "the root folder of F:\\ cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.fat32 ? v.bytes : fat16;
    std::vector<int64_t> bad;
    c.damage(bytes, bad);
    auto device = std::make_unique<TMemorySectorDevice>(bytes);
    device->badSectors = bad;
    int64_t files = -1, dirs = -1;
    std::unique_ptr<TBaseFileEnumType> counter;
    if (c.fat32) {
      auto fat = std::make_unique<TNTFAT32FileEnumType>("F:\\", std::move(device));
      fat->CountDevice(files, dirs);
      counter = std::move(fat);
    } else {
      auto fat = std::make_unique<TNTFAT16FileEnumType>("F:\\", std::move(device));
      fat->CountDevice(files, dirs);
      counter = std::move(fat);
    }
    EXPECT_EQ(files, 0);
    EXPECT_EQ(counter->FailReason(), c.reason);
  }

  // NTFS: record 0 that is no file record, and an image cut short (records beyond it cannot be
  // read), through the volume's own file-record requests.
  const fs::path ntfs = machine.addImageDrive('N', "n.img", "NTFS");
  test::makeNtfsImage(ntfs, 8, 200);
  ASSERT_GT(countVolume("N:\\").files, 100);
  const auto boot = test::readBytes(ntfs, 0, 512);
  int64_t mftLcn = 0;
  std::memcpy(&mftLcn, &boot[48], 8);
  const uint64_t mft = static_cast<uint64_t>(mftLcn) * boot[13] * 512;
  const auto whole = test::readBytes(ntfs, 0, static_cast<size_t>(fs::file_size(ntfs)));
  struct NtfsCase {
    const char* what;
    std::function<void()> damage;
    const char* reason;
  };
  const std::vector<NtfsCase> ntfsCases = {
      {"record 0 is no record",
       [&] {
         test::patchBytes(ntfs, mft, {'X', 'X', 'X', 'X'});
       },
       "record 0 of the master file table of N:\\ is not a file record in use"},
      {"the image cut after its first records", [&] { fs::resize_file(ntfs, mft + 40 * 1024); },
       "cannot be read"},
  };
  for (const NtfsCase& c : ntfsCases) {
    SCOPED_TRACE(c.what);
    test::patchBytes(ntfs, 0, whole);
    c.damage();
    TtalvoFileEnumeration counter;
    int64_t files = -1, dirs = -1, size = -1;
    EXPECT_FALSE(counter.GetFileCount("N:\\", files, dirs, size));
    CloseCachedVolume();
    EXPECT_EQ(files, 0);
    EXPECT_NE(counter.FailReason().find(c.reason), std::string::npos) << counter.FailReason();
  }
}

// Directory chains that merge into one long chain: the walk stops within the volume's own
// sector count, and the count fails.
TEST(FileCount, MergedDirectoryChainsCostABoundedNumberOfReads) {
  constexpr uint32_t kClusters = 5000;
  test::SyntheticFat32 v(kClusters, 1);
  for (uint32_t c = 3; c + 1 < kClusters + 2; ++c) v.setEntry(c, c + 1);
  v.setEntry(kClusters + 1, 0x0FFFFFFF);
  for (int i = 0; i < 16; ++i) {
    v.putEntry(2, i, ("D" + std::to_string(i) + "         ").substr(0, 11), 0x10,
               static_cast<uint32_t>(3 + i));
  }
  auto device = std::make_unique<CountingDevice>(v.bytes);
  CountingDevice* reads = device.get();
  TNTFAT32FileEnumType counter("F:\\", std::move(device));
  int64_t files = -1, dirs = -1;
  counter.CountDevice(files, dirs);
  EXPECT_NE(counter.FailReason().find("directory chains merge"), std::string::npos)
      << counter.FailReason();
  // Without a bound, 16 directories of 4,096 sectors each.
  EXPECT_LT(reads->sectors, 3u * kClusters);
}

}  // namespace
}  // namespace nimbrel
