/*
 * Locates FAT16 clusters on disk and edits directory entries in sector buffers. The root directory
 * is a fixed run of sectors between the tables and the data area, so address arithmetic, chain
 * stepping and directory loading each treat it apart from ordinary cluster chains. Removing an
 * entry only changes the buffer and marks the sector dirty; a later flush is needed to write it.
 */
#include "helpers/disk/FAT16Utils.h"

#include <algorithm>
#include <cstring>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

bool ReadFAT16BootSector(TSectorDevice& device, std::unique_ptr<TFSBR>& buffer) {
  return fatdetail::readBootSector(device, buffer);
}

bool ReadFAT16BootSector(uint8_t drive, std::unique_ptr<TFSBR>& buffer) {
  TDriveSectorDevice device(drive);
  return ReadFAT16BootSector(device, buffer);
}

// Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes, and 500
// entries still take 32. A zero sector size returns 0 to avoid dividing by zero.
uint32_t RootDirSectorsFAT16(const TFSBR& boot) {
  const uint32_t bytesPerSector = boot.BPB.BytesPerSector;
  if (bytesPerSector == 0) return 0;
  return (static_cast<uint32_t>(boot.BPB.RootDirEntries) * 32 + bytesPerSector - 1) /
         bytesPerSector;
}

// With 1 reserved sector, two tables of 250 sectors, 512 root entries and 4 sectors per cluster,
// the root starts at 501, data cluster 2 at 533 and cluster 3 at 537. Cluster 2 thus has two
// meanings, which IsRoot tells apart.
int64_t ClusterToSectorFAT16(uint32_t cluster, const TFSBR& boot, bool IsRoot) {
  const TBPB& b = boot.BPB;
  const int64_t rootStart = static_cast<int64_t>(b.ReservedSectors) +
                            static_cast<int64_t>(b.NumberOfFATs) * b.SectorsPerFAT;
  if (cluster == 2 && IsRoot) return rootStart;
  return RootDirSectorsFAT16(boot) + rootStart +
         (static_cast<int64_t>(cluster) - 2) * b.SectorsPerCluster;
}

uint64_t TFAT16Layout::firstDataSector(const TFSBR& boot) {
  return static_cast<uint64_t>(boot.BPB.ReservedSectors) +
         static_cast<uint64_t>(boot.BPB.NumberOfFATs) * boot.BPB.SectorsPerFAT +
         RootDirSectorsFAT16(boot);
}

bool IsFreeEntry(const TDirEntryFAT16& e) { return fatdetail::isFreeEntry(e); }
bool IsDeletedEntry(const TDirEntryFAT16& e) { return fatdetail::isDeletedEntry(e); }
bool IsDotEntry(const TDirEntryFAT16& e) { return fatdetail::isDotEntry(e); }
bool IsFileOrDirEntry(const TDirEntryFAT16& e) { return fatdetail::isFileOrDirEntry(e); }
bool IsSubDirEntry(const TDirEntryFAT16& e) { return fatdetail::isSubDirEntry(e); }

// ---- TFAT16 ----

bool TFAT16::Advance(uint16_t& aCluster, bool IsRoot, bool DeletedFile) {
  if (aCluster == 2 && IsRoot) return false;
  return TFATTable::Advance(aCluster, DeletedFile);
}

// ---- TDirEntrySectorFAT16 ----

void TDirEntrySectorFAT16::RemoveEntry(int index) {
  // Bytes 12 to 21 keep their old content. The markers are written after the zeroing, which would
  // otherwise erase them.
  checkEntry(index);
  uint8_t* bytes = entryBytes(index);
  std::memset(bytes, 0, 12);
  std::memset(bytes + 22, 0, 10);
  bytes[0] = 0xE5;
  bytes[11] = 0x08;
  FIsDirty = true;
}

void TDirEntrySectorFAT16::RemoveLFNEntry(int index) {
  checkEntry(index);
  uint8_t* bytes = entryBytes(index);
  StoreLE<uint16_t>(bytes + 1, 0);
  StoreLE<uint16_t>(bytes + 14, 0);
  StoreLE<uint16_t>(bytes + 28, 0);
  bytes[0] = 0xE5;
  FIsDirty = true;
}

void TDirEntrySectorFAT16::Flush() { writeBack(false, false); }

// ---- TDirEntrySectorsFAT16 ----

TDirEntrySectorsFAT16::TDirEntrySectorsFAT16(TSectorDevice& device, uint16_t aStartCluster,
                                             TFAT16& aFAT16, const TFSBR& FSBR, bool IsRoot)
    : TFATDirectory(device, aStartCluster) {
  if (IsRoot && aStartCluster == 2) {
    FMaxEntries = FSBR.BPB.RootDirEntries;
    const int64_t first = ClusterToSectorFAT16(2, FSBR, true);
    const uint32_t sectors = RootDirSectorsFAT16(FSBR);
    for (uint32_t i = 0; i < sectors; ++i) {
      // Every sector keeps its slot, an unreadable one too (it reads as damaged: its entries
      // are not readable), so that each later entry stays at its own index.
      FSectors.push_back(
          std::make_unique<TDirEntrySectorFAT16>(device, static_cast<uint32_t>(first + i), FSBR));
    }
    return;
  }
  // Other directories have no entry limit in the boot sector, so the cap is the largest value the
  // 16-bit field holds.
  FMaxEntries = 65535;
  readChain(aFAT16, FSBR, true);
}

// The last root sector can have slots beyond the declared count: 500 entries occupy 32 sectors
// with 512 slots, and the cap hides the last 12.
int TDirEntrySectorsFAT16::ItemCount() const {
  return std::min<int>(TFATDirectory::ItemCount(), FMaxEntries);
}

void TDirEntrySectorsFAT16::Flush() {
  // While the directory's own flag is clear, no sector is visited.
  if (!FIsDirty) return;
  for (auto& sector : FSectors) sector->Flush();
  FIsDirty = false;
}

}  // namespace nimbrel
