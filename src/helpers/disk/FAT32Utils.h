// FAT32 on-disk structures read (and patched) sector by sector: the boot sector, directory
// entries, the allocation-table reader, one directory sector and a whole directory built by
// following its cluster chain. Sectors are 512 bytes; sector numbers count from the boot sector.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "helpers/disk/FATCommon.h"
#include "helpers/disk/FATUtils.h"
#include "helpers/disk/SectorDevice.h"

namespace nimbrel {

#pragma pack(push, 1)
//! The BIOS parameter block of a FAT32 boot sector (offset 11 of the sector).
struct TExtBPB {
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
  uint32_t BigSectorsPerFat;
  uint16_t ExtFlags;
  uint16_t FileSysVersion;
  uint32_t RootDirStartCluster;
  uint16_t FileSysInfoSector;
  uint16_t BackupBootSector;
  uint8_t Reserved[12];
  uint8_t PhysicalDrive;
  uint8_t Reserved1;
  uint8_t BootSignature;
  uint32_t VolumeSerial;
  char VolumeLabel[11];
  char SystemType[8];
};
//! A FAT32 boot sector.
struct TExtFSBR {
  uint8_t BootJump[3];
  char OEMName[8];
  TExtBPB BPB;
  uint8_t BootCode[420];
  uint16_t SectorSignature;
};
//! A FAT32 directory entry.
struct TDirEntryFAT32 {
  char Name[8];
  char Extention[3];
  uint8_t Attributes;
  uint8_t Reserved;
  uint8_t CentiSeconds;
  uint16_t CreationTime;
  uint16_t CreationDate;
  uint16_t LastAccessDate;
  uint16_t EAHandle;  // high 16 bits of the first cluster
  uint16_t ModificationTime;
  uint16_t ModificationDate;
  uint16_t FirstCluster;  // low 16 bits
  uint32_t FileSize;
};
#pragma pack(pop)
static_assert(sizeof(TExtFSBR) == 512);
static_assert(sizeof(TDirEntryFAT32) == 32);

using TFAT32ElementClass = TFATElementClass;
using TFAT32SectorBuffer = std::array<uint32_t, 128>;

//! Flushes the drive's volume and reads its boot sector; false (and Buffer empty) on any failure.
bool ReadFAT32BootSector(uint8_t drive, std::unique_ptr<TExtFSBR>& buffer);
bool ReadFAT32BootSector(TSectorDevice& device, std::unique_ptr<TExtFSBR>& buffer);

//! First sector of a data cluster. A cluster below 2 gives a negative sector (no such sector).
int64_t ClusterToSectorFAT32(uint32_t cluster, const TExtFSBR& boot);
//! The first cluster of an entry (high and low words joined, 28 bits).
uint32_t FirstClusterOf(const TDirEntryFAT32& entry);

bool IsFreeEntry(const TDirEntryFAT32& e);
bool IsDeletedEntry(const TDirEntryFAT32& e);
bool IsDotEntry(const TDirEntryFAT32& e);
bool IsFileOrDirEntry(const TDirEntryFAT32& e);
bool IsSubDirEntry(const TDirEntryFAT32& e);

//! FAT32 for the shared FAT classes: 28-bit entries in 32 bits, the root a cluster chain.
struct TFAT32Layout {
  using Entry = uint32_t;
  using Boot = TExtFSBR;
  using DirEntry = TDirEntryFAT32;
  static constexpr Entry kMask = 0x0FFFFFFF;
  static constexpr Entry kBadMark = 0x0FFFFFF7;
  static constexpr Entry kFirstEndMark = 0x0FFFFFF8;
  static constexpr uint64_t kClusterCap = std::numeric_limits<uint64_t>::max();
  static constexpr std::string_view kFlushFailed = "TFAT32.Flush failed";
  static constexpr std::string_view kBackupFlushFailed = "TFAT32.Flush backup FAT failed";
  static uint64_t firstDataSector(const TExtFSBR& boot);
  static int64_t clusterToSector(uint32_t cluster, const TExtFSBR& boot) {
    return ClusterToSectorFAT32(cluster, boot);
  }
};

//! The allocation-table reader (see TFATTable; entries are read raw, chains by their low 28
//! bits).
class TFAT32 : public TFATTable<TFAT32Layout> {
 public:
  using TFATTable::TFATTable;
};

//! One directory sector of 16 entries.
class TDirEntrySectorFAT32 : public TFATDirSector<TFAT32Layout> {
 public:
  using TFATDirSector::TFATDirSector;

  //! Marks the entry deleted: every byte but byte 12 zeroed, first byte 0xE5, attributes 0x08.
  void RemoveEntry(int index);
  //! Clears bytes 1..31 of the deleted long-name entries just before index (entry 0 is kept).
  void RemoveLFNEntry(int index);
  //! Writes the sector back when Force or changed, and flushes the volume (never a sector that
  //! could not be read).
  void Flush(bool Force = false);
};

//! A whole directory: its sectors in chain order.
class TDirEntrySectorsFAT32 : public TFATDirectory<TFAT32Layout, TDirEntrySectorFAT32> {
 public:
  //! Follows the chain from aStartCluster; stops at the first unreadable sector (which is not
  //! kept, and clears Valid), at a table sector that cannot be read (clears Valid), at 4096
  //! sectors, or at a cluster already met.
  TDirEntrySectorsFAT32(TSectorDevice& device, uint32_t aStartCluster, TFAT32& aFAT32,
                        const TExtFSBR& FSBR);

  void Flush(bool Force = false);
};

}  // namespace nimbrel
