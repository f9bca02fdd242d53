/*
 * Does the FAT32 address arithmetic and clears deleted directory entries in sector buffers. Data
 * starts right after the tables, so the root needs no separate case and is loaded through its
 * cluster chain. Edits stay in memory until a flush, which can be forced through the directory to
 * every sector it holds.
 */
#include "helpers/disk/FAT32Utils.h"

#include <cstring>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

bool ReadFAT32BootSector(TSectorDevice& device, std::unique_ptr<TExtFSBR>& buffer) {
  return fatdetail::readBootSector(device, buffer);
}

bool ReadFAT32BootSector(uint8_t drive, std::unique_ptr<TExtFSBR>& buffer) {
  TDriveSectorDevice device(drive);
  return ReadFAT32BootSector(device, buffer);
}

// With 32 reserved sectors, two tables of 1000 and 8 sectors per cluster, cluster 2 starts at
// sector 2032 and cluster 5 at 2056.
int64_t ClusterToSectorFAT32(uint32_t cluster, const TExtFSBR& boot) {
  const TExtBPB& b = boot.BPB;
  return static_cast<int64_t>(b.ReservedSectors) +
         static_cast<int64_t>(b.NumberOfFATs) * b.BigSectorsPerFat +
         (static_cast<int64_t>(cluster) - 2) * b.SectorsPerCluster;
}

uint64_t TFAT32Layout::firstDataSector(const TExtFSBR& boot) {
  return static_cast<uint64_t>(boot.BPB.ReservedSectors) +
         static_cast<uint64_t>(boot.BPB.NumberOfFATs) * boot.BPB.BigSectorsPerFat;
}

// A high word of 1 and a low word of 5 give cluster 65541; the mask drops the four bits that are
// not part of a cluster number.
uint32_t FirstClusterOf(const TDirEntryFAT32& entry) {
  return ((static_cast<uint32_t>(entry.EAHandle) << 16) | entry.FirstCluster) & 0x0FFFFFFF;
}

bool IsFreeEntry(const TDirEntryFAT32& e) { return fatdetail::isFreeEntry(e); }
bool IsDeletedEntry(const TDirEntryFAT32& e) { return fatdetail::isDeletedEntry(e); }
bool IsDotEntry(const TDirEntryFAT32& e) { return fatdetail::isDotEntry(e); }
bool IsFileOrDirEntry(const TDirEntryFAT32& e) { return fatdetail::isFileOrDirEntry(e); }
bool IsSubDirEntry(const TDirEntryFAT32& e) { return fatdetail::isSubDirEntry(e); }

// ---- TDirEntrySectorFAT32 ----

void TDirEntrySectorFAT32::RemoveEntry(int index) {
  checkEntry(index);
  uint8_t* bytes = entryBytes(index);
  // Byte 12 is saved first because the whole entry is zeroed next.
  const uint8_t keep = bytes[12];
  std::memset(bytes, 0, 32);
  bytes[12] = keep;
  bytes[0] = 0xE5;
  bytes[11] = 0x08;
  FIsDirty = true;
}

void TDirEntrySectorFAT32::RemoveLFNEntry(int index) {
  checkEntry(index);
  if (index <= 0) return;
  // Walks backwards and stops at the first entry that is not a long-name part already marked
  // deleted, so the parts must be marked before this call. From index 5, entries 4 and 3 are
  // cleared if deleted, and a live entry 2 ends the walk. Parts in a preceding sector are not
  // reached.
  for (int i = index - 1; i >= 1; --i) {
    uint8_t* bytes = entryBytes(i);
    if (bytes[11] != 0x0F || bytes[0] != 0xE5) break;
    std::memset(bytes + 1, 0, 31);
  }
  FIsDirty = true;
}

void TDirEntrySectorFAT32::Flush(bool Force) { writeBack(Force, true); }

// ---- TDirEntrySectorsFAT32 ----

TDirEntrySectorsFAT32::TDirEntrySectorsFAT32(TSectorDevice& device, uint32_t aStartCluster,
                                             TFAT32& aFAT32, const TExtFSBR& FSBR)
    : TFATDirectory(device, aStartCluster) {
  readChain(aFAT32, FSBR, false);
}

void TDirEntrySectorsFAT32::Flush(bool Force) {
  if (!Force && !FIsDirty) return;
  for (auto& sector : FSectors) sector->Flush(Force);
  FIsDirty = false;
}

}  // namespace nimbrel
