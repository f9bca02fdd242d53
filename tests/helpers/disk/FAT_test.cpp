// FAT16 and FAT32 structures: element classes, chains on damaged tables, directory sizes, the
// write side, on images made by mkfs.fat/mtools and on small volumes built in memory.
#include <gtest/gtest.h>

#include "disk_fixtures.h"
#include "helpers/disk/FAT16Utils.h"
#include "helpers/disk/FAT32Utils.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/talvologgingtools.h"

namespace nimbrel {
namespace {

using test::SyntheticFat32;
using E = TFATElementClass;

TEST(FATElements, ClassifyEndsChainsAtMarksAndTakesBadAsBad) {
  struct Case {
    uint32_t value;
    E fat32;
  };
  // The values sit on both sides of the limits: 0x0FFFFFF6 is still a link, 0x0FFFFFF7 is the bad
  // mark and 0x0FFFFFF8 starts the end marks. Value 1 is bad because clusters are numbered from 2.
  // 0xFFFFFFFF also ends a chain, although its top four bits are not part of a FAT32 link.
  for (const Case& c :
       {Case{0, E::ecNotUsed}, Case{1, E::ecBad}, Case{2, E::ecNextInChain},
        Case{0x0FFFFFF6, E::ecNextInChain}, Case{0x0FFFFFF7, E::ecBad}, Case{0x0FFFFFF8, E::ecEOF},
        Case{0x0FFFFFFC, E::ecEOF}, Case{0x0FFFFFFF, E::ecEOF}, Case{0xFFFFFFFF, E::ecEOF}}) {
    EXPECT_EQ(TFAT32::ClassifyElement(c.value), c.fat32) << std::hex << c.value;
  }
  EXPECT_EQ(TFAT16::ClassifyElement(0xFFF7), E::ecBad);
  EXPECT_EQ(TFAT16::ClassifyElement(0xFFF8), E::ecEOF);
  EXPECT_EQ(TFAT16::ClassifyElement(0xFFFE), E::ecEOF);
  EXPECT_EQ(TFAT16::ClassifyElement(0xFFF6), E::ecNextInChain);
  EXPECT_EQ(TFAT16::ClassifyElement(1), E::ecBad);
}

TEST(FATEntries, AttributeAndEntryTests) {
  EXPECT_EQ(GetAttributeSet(0x0F), 0x40);  // a long name is nothing else
  // 0x31 is 0x01 + 0x10 + 0x20, so ordinary attribute bits pass through one by one, whereas the
  // long-name combination 0x0F above becomes the single value 0x40.
  EXPECT_EQ(GetAttributeSet(0x31), 0x01 | 0x10 | 0x20);
  EXPECT_FALSE(IsVolumeLabelAttr(0x0F));
  TDirEntryFAT32 e{};
  std::memcpy(e.Name, "\xE5\0      ", 8);
  EXPECT_FALSE(IsDeletedEntry(e));  // 0xE5 then 0: a name, not a deleted entry
  e.Name[1] = 'A';
  EXPECT_TRUE(IsDeletedEntry(e));
  e.Attributes = 0x08;
  EXPECT_FALSE(IsDeletedEntry(e));  // a deleted volume label
  std::memcpy(e.Name, "..      ", 8);
  e.Attributes = 0x10;
  // The ".." entry carries the directory attribute but does not count as a subdirectory, so a walk
  // that descends into subdirectories does not climb back to the parent.
  EXPECT_TRUE(IsDotEntry(e));
  EXPECT_FALSE(IsSubDirEntry(e));
  // EAHandle holds the upper half of the cluster number. Its top four bits are dropped: 0xF001
  // becomes 0x0001, which joined with 0x0203 gives 0x00010203.
  e.EAHandle = 0xF001;
  e.FirstCluster = 0x0203;
  EXPECT_EQ(FirstClusterOf(e), 0x00010203U);
}

TEST(FAT32Chains, DamagedChainsEnd) {
  SyntheticFat32 v(64);
  // 3 -> 4 -> 3 (a loop), 5 -> 5 (itself), 6 -> beyond the table, 7 -> bad mark, 8 -> 1.
  v.setEntry(3, 4);
  v.setEntry(4, 3);
  v.setEntry(5, 5);
  v.setEntry(6, 0x00FFFFFF);
  v.setEntry(7, 0x0FFFFFF7);
  v.setEntry(8, 1);
  TMemorySectorDevice device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TFAT32 fat(device, 32, v.fatSectors, boot);
  // When there is no usable next cluster, Advance answers false and leaves its argument alone, so
  // the caller still knows the last good cluster.
  for (uint32_t start : {5U, 6U, 7U, 8U}) {
    uint32_t c = start;
    EXPECT_FALSE(fat.Advance(c, false)) << start;
    EXPECT_EQ(c, start);
  }
  uint32_t c = 3;
  // Advance judges a single step, so it follows 3 to 4 although the two form a loop. Stopping at a
  // cluster already seen is up to the directory class below.
  ASSERT_TRUE(fat.Advance(c, false));
  EXPECT_EQ(c, 4U);
  // A directory over the loop holds each cluster once.
  v.setEntry(2, 3);
  TMemorySectorDevice looped(v.bytes);
  TFAT32 fat2(looped, 32, v.fatSectors, boot);
  TDirEntrySectorsFAT32 dir(looped, 2, fat2, boot);
  EXPECT_EQ(dir.SectorCount(), 3);
  EXPECT_EQ(dir.ItemCount(), 48);
  // A deleted file's free entries are taken as the following clusters.
  c = 40;
  EXPECT_TRUE(fat2.Advance(c, true));
  EXPECT_EQ(c, 41U);
  c = 65;  // the last cluster of the volume
  EXPECT_FALSE(fat2.Advance(c, true));
}

TEST(FAT32Chains, LongDirectoryIsCutAt4096Sectors) {
  SyntheticFat32 v(5000);
  // This links clusters 2 to 5001 into one chain of 5000 single-sector clusters, well past the
  // limit. The directory is cut at 4096 sectors yet still counts as valid.
  for (uint32_t c = 2; c < 5001; ++c) v.setEntry(c, c + 1);
  v.setEntry(5001, 0x0FFFFFFF);
  TMemorySectorDevice device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TFAT32 fat(device, 32, v.fatSectors, boot);
  TDirEntrySectorsFAT32 dir(device, 2, fat, boot);
  EXPECT_EQ(dir.SectorCount(), 4096);
  EXPECT_TRUE(dir.Valid());
}

TEST(FAT32Chains, UnreadableSectorEndsDirectoryWithoutKeepingIt) {
  SyntheticFat32 v(16);
  v.setEntry(2, 3);
  v.setEntry(3, 4);
  v.setEntry(4, 0x0FFFFFFF);
  TMemorySectorDevice device(v.bytes);
  // Bad sectors are listed by sector number, so the byte offset of cluster 4 is divided by 512.
  device.badSectors.push_back(static_cast<int64_t>(v.clusterOffset(4) / 512));
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TFAT32 fat(device, 32, v.fatSectors, boot);
  TDirEntrySectorsFAT32 dir(device, 2, fat, boot);
  EXPECT_FALSE(dir.Valid());
  // Clusters 2 and 3 were read before the failure at 4. Their 32 entries stay usable at indexes 0
  // to 31, and index 32 is refused.
  EXPECT_EQ(dir.SectorCount(), 2);
  EXPECT_NO_THROW(dir.GetItems(31));
  EXPECT_THROW(dir.GetItems(32), EAssertionFailed);
  // The unreadable sector on its own: not valid, and never written back (not even forced).
  std::memset(v.bytes.data() + v.clusterOffset(4), 0x5A, 512);
  TMemorySectorDevice marked(v.bytes);
  const uint32_t bad = static_cast<uint32_t>(v.clusterOffset(4) / 512);
  marked.badSectors.push_back(bad);
  TDirEntrySectorFAT32 sector(marked, bad, boot);
  EXPECT_FALSE(sector.Valid());
  // The mark is taken away so that it cannot be what holds back a write. The 0x5A pattern then
  // survives because Flush declines to write a sector that was never read.
  marked.badSectors.clear();
  sector.Flush(true);
  EXPECT_EQ(marked.bytes()[v.clusterOffset(4)], 0x5A);
}

TEST(FAT32Table, SingleCopyAndWriteBack) {
  SyntheticFat32 one(32, 1);
  TMemorySectorDevice device(one.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, one.bytes.data(), 512);
  {
    TFAT32 fat(device, 32, one.fatSectors, boot);
    // With a single table copy there is no backup start, and this fixed number is returned in its
    // place. HasBackupFAT is the test to use before relying on the start sector.
    EXPECT_EQ(fat.BackupStartSector(), 0xCAFEBABEU);
    EXPECT_FALSE(fat.HasBackupFAT());
    fat.SetEntries(9, 0x0FFFFFFF);
    fat.Flush();
  }
  uint32_t written = 0;
  // The table starts at sector 32 and an entry takes 4 bytes, so entry 9 lies at 32 * 512 + 36 =
  // 16420.
  std::memcpy(&written, device.bytes().data() + 32 * 512 + 9 * 4, 4);
  EXPECT_EQ(written, 0x0FFFFFFFU);

  // A table sector holds 512 / 4 = 128 entries. With 300 clusters the table needs several sectors,
  // which puts entry 9 in the first and entry 200 in the second.
  SyntheticFat32 two(300, 2);
  TMemorySectorDevice device2(two.bytes);
  std::memcpy(&boot, two.bytes.data(), 512);
  TFAT32 fat(device2, 32, two.fatSectors, boot);
  fat.SetEntries(9, 12);
  fat.GetEntries(200);  // loading another sector writes the changed one first
  // The backup copy follows the first one directly, hence the added fatSectors. No Flush was
  // called: loading the other sector wrote the change.
  std::memcpy(&written, device2.bytes().data() + (32 + two.fatSectors) * 512 + 9 * 4, 4);
  EXPECT_EQ(written, 12U);
  EXPECT_THROW(fat.GetEntries(fat.EntryCount()), EAssertionFailed);
}

TEST(FAT32Table, DebugDumpWritesCarriageReturnLines) {
  SyntheticFat32 v(32);
  TMemorySectorDevice device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TFAT32 fat(device, 32, v.fatSectors, boot);
  test::TempDir dir;
  fat.DebugDumpToExcel(dir / "fat.txt", boot);
  const std::string text = test::readFile(dir / "fat.txt");
  // One heading line and 128 entries from the single table sector make 129 line ends.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 129);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 11), "Index\tNext\r");
  // Entries are printed in decimal: 268435455 is 0x0FFFFFFF, the end mark of the one-cluster root
  // directory.
  EXPECT_NE(text.find("\r2\t268435455\r"), std::string::npos);
}

TEST(FAT32Sector, RemoveEntryAndLongNameEntries) {
  SyntheticFat32 v(8);
  v.putEntry(2, 0, "KEEP    TXT", 0x20, 0);
  // Entries 2 to 4 are long-name parts in front of the file at 5. The two nearest to it get the
  // deleted mark 0xE5 below, while entry 2 stays live.
  for (int i = 2; i <= 4; ++i) v.putEntry(2, i, "LONGNAME   ", 0x0F, 0);
  v.bytes[v.clusterOffset(2) + 3 * 32] = 0xE5;
  v.bytes[v.clusterOffset(2) + 4 * 32] = 0xE5;
  v.putEntry(2, 5, "FILE    TXT", 0x20, 7);
  TMemorySectorDevice device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TDirEntrySectorFAT32 sector(device, static_cast<uint32_t>(v.clusterOffset(2) / 512), boot);
  // Entry 0 has nothing before it, so the call changes nothing and the sector stays clean.
  sector.RemoveLFNEntry(0);
  EXPECT_FALSE(sector.IsDirty());
  // The walk goes backwards from the entry before 5, clearing 4 and 3.
  sector.RemoveLFNEntry(5);
  const auto raw = [&](int i) { return sector.GetItems(i); };
  EXPECT_EQ(static_cast<uint8_t>(raw(4).Name[0]), 0xE5);
  EXPECT_EQ(raw(4).Name[1], 0);
  EXPECT_EQ(raw(4).Attributes, 0);
  EXPECT_EQ(raw(3).Attributes, 0);
  EXPECT_EQ(raw(2).Attributes, 0x0F);  // not deleted: the walk stops there
  sector.RemoveEntry(5);
  EXPECT_EQ(static_cast<uint8_t>(raw(5).Name[0]), 0xE5);
  // The removed entry is turned into a volume label with no first cluster. IsDeletedEntry does not
  // accept such an entry, so it is not listed as a deleted file again.
  EXPECT_EQ(raw(5).Attributes, 0x08);
  EXPECT_EQ(raw(5).FirstCluster, 0);
  sector.Flush();
  EXPECT_FALSE(sector.IsDirty());
  EXPECT_EQ(device.bytes()[v.clusterOffset(2) + 5 * 32 + 11], 0x08);
  // Entry 0 was never deleted, so the wait gives up and answers false.
  EXPECT_FALSE(sector.WaitForDeleteFlagToBeSet(0, 30));
}

TEST(FAT16Sector, RemoveEntryKeepsTheMiddleBytes) {
  std::vector<uint8_t> bytes(1024, 0);
  // Each byte holds the low part of its own offset, so byte 512 + 12 holds 12. Any byte that a
  // removal touches by mistake shows up as a wrong number.
  for (size_t i = 512; i < 512 + 64; ++i) bytes[i] = static_cast<uint8_t>(i);
  TMemorySectorDevice device(bytes);
  TFSBR boot{};
  boot.BPB.BytesPerSector = 512;
  TDirEntrySectorFAT16 sector(device, 1, boot);
  ASSERT_TRUE(sector.Valid());
  sector.RemoveEntry(0);
  sector.RemoveLFNEntry(1);
  sector.Flush();
  const auto& out = device.bytes();
  EXPECT_EQ(out[512], 0xE5);
  EXPECT_EQ(out[512 + 1], 0);
  EXPECT_EQ(out[512 + 11], 0x08);
  for (size_t i = 12; i < 22; ++i) EXPECT_EQ(out[512 + i], static_cast<uint8_t>(512 + i)) << i;
  EXPECT_EQ(out[512 + 22], 0);
  // The long-name entry: first byte 0xE5, the first character of each name part cleared.
  const size_t e = 512 + 32;
  // In the FAT16 class RemoveLFNEntry clears the entry at the index it is given, here 1, whereas
  // the FAT32 class starts at the one before. The name parts begin at offsets 1, 14 and 28.
  EXPECT_EQ(out[e], 0xE5);
  for (size_t at : {1U, 14U, 28U}) EXPECT_EQ(LoadLE<uint16_t>(&out[e + at]), 0) << at;
  EXPECT_EQ(out[e + 3], static_cast<uint8_t>(e + 3));
}

TEST(FAT16Image, DefaultRootAndOneClusterSubdirectory) {
  test::TempDir dir;
  const auto image = dir / "f16.img";
  test::makeFatImage(image, 16, 32768);
  test::populateFat(image, {"SUB/", "SUB/a.txt"});
  std::vector<uint8_t> bytes = test::readBytes(image, 0, 32 << 20);
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TFSBR> boot;
  ASSERT_TRUE(ReadFAT16BootSector(device, boot));
  ASSERT_EQ(boot->BPB.SectorsPerCluster, 4);
  // The root has room for 512 entries of 32 bytes, which is 16384 bytes or 32 sectors.
  EXPECT_EQ(RootDirSectorsFAT16(*boot), 32U);
  TFAT16 fat(device, boot->BPB.ReservedSectors, boot->BPB.SectorsPerFAT, *boot);
  TDirEntrySectorsFAT16 root(device, 2, fat, *boot, true);
  EXPECT_EQ(root.SectorCount(), 32);
  EXPECT_EQ(root.ItemCount(), 512);
  uint16_t cluster = 2;
  // A FAT16 root is a fixed area outside the clusters, so with the root flag set there is no chain
  // to follow, whatever number is passed.
  EXPECT_FALSE(fat.Advance(cluster, true, false));
  int sub = -1;
  for (int i = 0; i < root.ItemCount(); ++i) {
    if (std::string(root.GetItems(i).Name, 3) == "SUB") sub = i;
  }
  ASSERT_GE(sub, 0);
  TDirEntrySectorsFAT16 subdir(device, root.GetItems(sub).FirstCluster, fat, *boot, false);
  EXPECT_TRUE(subdir.Valid());
  // One cluster of 4 sectors with 16 entries each gives 64 items.
  EXPECT_EQ(subdir.ItemCount(), 64);
  // A cluster that holds no directory: one sector, marked invalid.
  TDirEntrySectorsFAT16 notDir(device, 40, fat, *boot, false);
  EXPECT_FALSE(notDir.Valid());
  EXPECT_EQ(notDir.SectorCount(), 1);
}

TEST(FAT16Image, AnUnreadableRootSectorKeepsItsSlotSoLaterEntriesStayAtTheirIndex) {
  test::TempDir dir;
  const auto image = dir / "f16.img";
  test::makeFatImage(image, 16, 32768);
  // 60 short names fill the root's first four sectors (16 entries each) from entry 0 on.
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back("F" + std::to_string(100 + i) + ".TXT");
  test::populateFat(image, files);
  std::vector<uint8_t> bytes = test::readBytes(image, 0, 32 << 20);
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TFSBR> boot;
  ASSERT_TRUE(ReadFAT16BootSector(device, boot));
  TFAT16 fat(device, boot->BPB.ReservedSectors, boot->BPB.SectorsPerFAT, *boot);
  auto names = [](TDirEntrySectorsFAT16& root) {
    std::vector<std::string> out;
    for (int i = 0; i < root.ItemCount(); ++i) {
      // EntryReadable has to be asked first, because GetItems throws for an entry in an unreadable
      // sector.
      out.push_back(root.EntryReadable(i) ? std::string(root.GetItems(i).Name, 8) : "damaged");
    }
    return out;
  };
  TDirEntrySectorsFAT16 sound(device, 2, fat, *boot, true);
  const std::vector<std::string> before = names(sound);
  // Entry 47 is file 100 + 47, which proves that no label or other entry shifts the numbering.
  ASSERT_EQ(before[47].substr(0, 4), "F147");

  // The device fails the read of the root's second sector (entries 16 to 31).
  device.badSectors.push_back(ClusterToSectorFAT16(2, *boot, true) + 1);
  TDirEntrySectorsFAT16 damaged(device, 2, fat, *boot, true);
  // The FAT32 directory above ends at its bad sector; this fixed-size root keeps all 32 slots and
  // stays valid, with just the one sector marked invalid.
  EXPECT_TRUE(damaged.Valid());
  EXPECT_EQ(damaged.SectorCount(), 32);
  EXPECT_EQ(damaged.ItemCount(), 512);
  EXPECT_FALSE(damaged.GetSectors(1).Valid());
  const std::vector<std::string> after = names(damaged);
  for (int i = 0; i < 512; ++i) {
    if (i >= 16 && i < 32) {
      EXPECT_EQ(after[static_cast<size_t>(i)], "damaged") << i;
    } else {
      EXPECT_EQ(after[static_cast<size_t>(i)], before[static_cast<size_t>(i)]) << i;
    }
  }
  // The entries of the unreadable sector cannot be read.
  EXPECT_THROW(damaged.GetItems(20), EAssertionFailed);
}

TEST(FAT16Table, ChainOfAFileAndWriteBackToBothCopies) {
  test::TempDir dir;
  const auto image = dir / "f16.img";
  test::makeFatImage(image, 16, 32768);
  // Five clusters take 10240 bytes, and the one byte more needs a sixth.
  test::writeFile(dir / "big.bin", std::string(5 * 2048 + 1, 'x'));  // 6 clusters of 2 KiB
  ASSERT_EQ(test::run("mcopy -i " + test::shellQuote(image) + " " +
                      test::shellQuote(dir / "big.bin") + " ::/BIG.BIN"),
            0);
  std::vector<uint8_t> bytes = test::readBytes(image, 0, 32 << 20);
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TFSBR> boot;
  ASSERT_TRUE(ReadFAT16BootSector(device, boot));
  TFAT16 fat(device, boot->BPB.ReservedSectors, boot->BPB.SectorsPerFAT, *boot);
  EXPECT_EQ(fat.EntryCount(), static_cast<int64_t>(boot->BPB.SectorsPerFAT) * 256);
  EXPECT_LE(fat.ClusterLimit(), 0xFFF7U);
  TDirEntrySectorsFAT16 root(device, 2, fat, *boot, true);
  uint16_t cluster = 0;
  for (int i = 0; i < root.ItemCount(); ++i) {
    if (std::string(root.GetItems(i).Name, 3) == "BIG") cluster = root.GetItems(i).FirstCluster;
  }
  ASSERT_GE(cluster, 2);
  // The count starts at 1 for the first cluster, and five steps succeed. The failed sixth leaves
  // the variable on the last cluster, whose entry must then be an end mark.
  int clusters = 1;
  while (fat.Advance(cluster, false, false)) ++clusters;
  EXPECT_EQ(clusters, 6);
  EXPECT_EQ(TFAT16::ClassifyElement(fat.GetEntries(cluster)), TFATElementClass::ecEOF);
  // A changed entry goes to its 16-bit slot in both copies of the table.
  fat.SetEntries(300, 0xFFF7);
  fat.Flush();
  const auto& out = device.bytes();
  const size_t first = static_cast<size_t>(boot->BPB.ReservedSectors) * 512 + 300 * 2;
  const size_t second = first + static_cast<size_t>(boot->BPB.SectorsPerFAT) * 512;
  EXPECT_EQ(LoadLE<uint16_t>(&out[first]), 0xFFF7);
  EXPECT_EQ(LoadLE<uint16_t>(&out[second]), 0xFFF7);
  EXPECT_EQ(LoadLE<uint16_t>(&out[first + 2]), 0);
}

// A device whose writes to one sector fail while failing is set.
class FailingWrites : public TMemorySectorDevice {
 public:
  using TMemorySectorDevice::TMemorySectorDevice;
  void Write(int64_t startSector, uint32_t count, uint32_t sectorSize,
             const void* buffer) override {
    // A write fails when its range, start included and end excluded, contains the chosen sector.
    // The exception comes before the base class is called, so nothing of that write is stored.
    if (failing && startSector <= failSector && failSector < startSector + count) {
      throw EReadError("write failed");
    }
    TMemorySectorDevice::Write(startSector, count, sectorSize, buffer);
  }
  int64_t failSector = -1;
  bool failing = false;
};

// A table whose backup copy could not be written stays dirty: the next flush writes it.
TEST(FATTable, AFailedBackupWriteIsWrittenByTheNextFlush) {
  SyntheticFat32 v(8);
  FailingWrites device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  TFAT32 fat(device, 32, v.fatSectors, boot);
  fat.SetEntries(5, 0x0FFFFFF7);
  device.failSector = 32 + v.fatSectors;  // the first sector of the backup copy
  device.failing = true;
  // The device throws EReadError, but Flush reports the failure as EAssertionFailed. The change
  // must remain pending after that.
  EXPECT_THROW(fat.Flush(), EAssertionFailed);
  device.failing = false;
  fat.Flush();
  const size_t backup = (32 + size_t{v.fatSectors}) * 512 + 5 * 4;
  EXPECT_EQ(LoadLE<uint32_t>(&device.bytes()[backup]), 0x0FFFFFF7u);
  EXPECT_EQ(LoadLE<uint32_t>(&device.bytes()[32 * 512 + 5 * 4]), 0x0FFFFFF7u);
}

TEST(FATBoot, SectorSizeOtherThan512IsRefused) {
  SyntheticFat32 v(8);
  // Bytes 11 and 12 hold the sector size in little-endian order, so 4 in the upper byte makes
  // 0x0400, or 1024.
  v.bytes[12] = 4;  // 1024 bytes per sector
  TMemorySectorDevice device(v.bytes);
  TExtFSBR boot{};
  std::memcpy(&boot, v.bytes.data(), 512);
  // Refused in plain words, without a source position.
  try {
    TFAT32 fat(device, 32, v.fatSectors, boot);
    ADD_FAILURE() << "not refused";
  } catch (const EAssertionFailed& e) {
    ADD_FAILURE() << "an assertion: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the volume has 1024-byte sectors; only 512-byte sectors are read");
  }
}

}  // namespace
}  // namespace nimbrel
