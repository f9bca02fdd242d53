// FAT16 on-disk structures read (and patched) sector by sector: the boot sector, directory
// entries, the allocation-table reader, one directory sector and a whole directory built by
// following its cluster chain. Sectors are 512 bytes; sector numbers count from the boot sector.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "helpers/disk/FATCommon.h"
#include "helpers/disk/FATUtils.h"
#include "helpers/disk/SectorDevice.h"

namespace nimbrel {

#pragma pack(push, 1)
//! The BIOS parameter block of a FAT16 boot sector (offset 11 of the sector).
struct TBPB {
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint16_t ReservedSectors;
  uint8_t NumberOfFATs;
  uint16_t RootDirEntries;
  uint16_t SectorsOnDrive;
  uint8_t MediaDescriptor;
  uint16_t SectorsPerFAT;
  uint16_t SectorsPerTrack;
  uint16_t NumberOfHeads;
  uint32_t HiddenSectors;
  uint32_t BigSectorsOnDrive;
  uint8_t PhysicalDrive;
  uint8_t Reserved;
  uint8_t BootSignature;
  uint32_t VolumeSerial;
  char VolumeLabel[11];
  char SystemType[8];
};
//! A FAT16 boot sector.
struct TFSBR {
  uint8_t BootJump[3];
  char OEMName[8];
  TBPB BPB;
  uint8_t BootCode[448];
  uint16_t SectorSignature;
};
//! A FAT16 directory entry.
struct TDirEntryFAT16 {
  char Name[8];
  char Extention[3];
  uint8_t Attributes;
  uint8_t Reserved[2];
  uint16_t ModificationTime;
  uint16_t ModificationDate;
  uint16_t LastAccessDate;
  uint16_t Reserved2;
  uint16_t CreationTime;
  uint16_t CreationDate;
  uint16_t FirstCluster;
  uint32_t FileSize;
};
#pragma pack(pop)
static_assert(sizeof(TFSBR) == 512);
static_assert(sizeof(TDirEntryFAT16) == 32);

using TFAT16ElementClass = TFATElementClass;
using TFAT16SectorBuffer = std::array<uint16_t, 256>;

//! Flushes the drive's volume and reads its boot sector; false (and Buffer empty) on any failure.
bool ReadFAT16BootSector(uint8_t drive, std::unique_ptr<TFSBR>& buffer);
bool ReadFAT16BootSector(TSectorDevice& device, std::unique_ptr<TFSBR>& buffer);

//! Sectors of the fixed root directory.
uint32_t RootDirSectorsFAT16(const TFSBR& boot);
//! First sector of a cluster; cluster 2 of the root (IsRoot) is the first root-directory sector.
int64_t ClusterToSectorFAT16(uint32_t cluster, const TFSBR& boot, bool IsRoot);

bool IsFreeEntry(const TDirEntryFAT16& e);
bool IsDeletedEntry(const TDirEntryFAT16& e);
bool IsDotEntry(const TDirEntryFAT16& e);
bool IsFileOrDirEntry(const TDirEntryFAT16& e);
bool IsSubDirEntry(const TDirEntryFAT16& e);

//! FAT16 for the shared FAT classes: 16-bit entries, the data area after the fixed root.
struct TFAT16Layout {
  using Entry = uint16_t;
  using Boot = TFSBR;
  using DirEntry = TDirEntryFAT16;
  static constexpr Entry kMask = 0xFFFF;
  static constexpr Entry kBadMark = 0xFFF7;
  static constexpr Entry kFirstEndMark = 0xFFF8;
  //! Cluster numbers from the bad mark up are no clusters.
  static constexpr uint64_t kClusterCap = 0xFFF7;
  static constexpr std::string_view kFlushFailed = "TFAT16.Flush failed";
  static constexpr std::string_view kBackupFlushFailed = "TFAT16.Flush backup FAT failed";
  static uint64_t firstDataSector(const TFSBR& boot);
  static int64_t clusterToSector(uint32_t cluster, const TFSBR& boot) {
    return ClusterToSectorFAT16(cluster, boot, false);
  }
};

//! The allocation-table reader (see TFATTable).
class TFAT16 : public TFATTable<TFAT16Layout> {
 public:
  using TFATTable::TFATTable;
  //! TFATTable::Advance, and false at once for cluster 2 of the root (IsRoot: the root has no
  //! chain).
  bool Advance(uint16_t& aCluster, bool IsRoot, bool DeletedFile);
};

//! One directory sector of 16 entries.
class TDirEntrySectorFAT16 : public TFATDirSector<TFAT16Layout> {
 public:
  using TFATDirSector::TFATDirSector;

  //! Marks the entry deleted: bytes 0..11 and 22..31 zeroed, first byte 0xE5, attributes 0x08.
  void RemoveEntry(int index);
  //! Clears the first character of each of the entry's three name parts; first byte 0xE5.
  void RemoveLFNEntry(int index);
  //! Writes the sector back when changed (never a sector that could not be read).
  void Flush();
};

//! A whole directory: its sectors in chain order.
class TDirEntrySectorsFAT16 : public TFATDirectory<TFAT16Layout, TDirEntrySectorFAT16> {
 public:
  //! The root (IsRoot, cluster 2): its fixed sectors, each in its slot; an unreadable one is kept
  //! as a sector that is not Valid, whose entries EntryReadable answers false for, and the
  //! directory stays Valid. Otherwise the
  //! chain from aStartCluster; stops at the first unreadable sector (not kept; clears Valid), at
  //! a table sector that cannot be read (clears Valid), at a first sector whose entries 0 and 1
  //! are not "." and ".." (clears Valid), at 4096 sectors, or at a cluster already met.
  TDirEntrySectorsFAT16(TSectorDevice& device, uint16_t aStartCluster, TFAT16& aFAT16,
                        const TFSBR& FSBR, bool IsRoot);

  //! The entries of the sectors read, at most MaxEntries.
  int ItemCount() const;
  void Flush();

  uint16_t MaxEntries() const { return FMaxEntries; }

 private:
  uint16_t FMaxEntries = 65535;
};

}  // namespace nimbrel
