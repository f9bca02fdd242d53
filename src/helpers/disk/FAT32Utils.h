// FAT32 on-disk structures read (and patched) sector by sector: the boot sector, directory
// entries, the allocation-table reader, one directory sector and a whole directory built by
// following its cluster chain. Sectors are 512 bytes; sector numbers count from the boot sector.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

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

//! The allocation-table reader. Holds one sector of each table copy; changed entries are written
//! back by Flush (and when another sector has to be loaded).
class TFAT32 {
 public:
  static constexpr uint32_t kNoBackup = 0xCAFEBABE;
  static constexpr uint32_t kNoSector = 0xFFFFFFFF;

  //! Refuses a sector size other than 512 ("Assertion failure"); reads the first table sector.
  TFAT32(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount, const TExtFSBR& FSBR);
  ~TFAT32();
  TFAT32(const TFAT32&) = delete;
  TFAT32& operator=(const TFAT32&) = delete;

  //! The raw entry; Index must be below EntryCount ("Assertion failure").
  uint32_t GetEntries(int64_t index);
  void SetEntries(int64_t index, uint32_t value);
  void LoadSectors(uint32_t sector, uint32_t backupSector);
  void Flush();
  //! Steps aCluster to the next cluster of its chain; false at the end of the chain. The end
  //! comes at an end-of-chain or bad-cluster mark, at a free entry (unless DeletedFile, where the
  //! next cluster is taken as the following one), at an entry pointing at itself, and at a next
  //! value below 2 or beyond the table or the volume.
  bool Advance(uint32_t& aCluster, bool DeletedFile);
  static TFAT32ElementClass ClassifyElement(uint32_t anElement);
  //! Writes "Index\tNext\r" and one such line per entry of the first table sector.
  void DebugDumpToExcel(const std::filesystem::path& aFilename, const TExtFSBR& FSBR);

  uint8_t Drive() const { return device_.Drive(); }
  uint32_t StartSector() const { return FStartSector; }
  uint32_t BackupStartSector() const { return FBackupStartSector; }
  uint32_t SectorCount() const { return FSectorCount; }
  bool Valid() const { return FValid; }
  int64_t EntryCount() const { return FEntryCount; }
  const TExtFSBR& FSBR() const { return FFSBR; }
  bool HasBackupFAT() const { return FFSBR.BPB.NumberOfFATs > 1; }
  //! The first cluster number beyond both the table and the volume.
  uint64_t ClusterLimit() const { return clusterLimit_; }

 private:
  TSectorDevice& device_;
  TFAT32SectorBuffer FCurrentSectorBuffer{};
  TFAT32SectorBuffer FBackupSectorBuffer{};
  uint32_t FCurrentSector = kNoSector;
  uint32_t FCurrentBackupSector = kNoSector;
  uint32_t FSectorCount = 0;
  uint32_t FStartSector = 0;
  uint32_t FBackupStartSector = kNoBackup;
  bool FValid = false;
  int64_t FEntryCount = 0;
  const TExtFSBR& FFSBR;
  bool FDirty = false;
  uint64_t clusterLimit_ = 0;
};

//! One directory sector of 16 entries.
class TDirEntrySectorFAT32 {
 public:
  //! Reads the sector; a failed read only clears Valid.
  TDirEntrySectorFAT32(TSectorDevice& device, uint32_t aSector, const TExtFSBR& FSBR);

  TDirEntryFAT32 GetItems(int index) const;
  void SetItems(int index, const TDirEntryFAT32& value);
  //! Marks the entry deleted: every byte but byte 12 zeroed, first byte 0xE5, attributes 0x08.
  void RemoveEntry(int index);
  //! Clears bytes 1..31 of the deleted long-name entries just before index (entry 0 is kept).
  void RemoveLFNEntry(int index);
  //! Writes the sector back when Force or changed, and flushes the volume (never a sector that
  //! could not be read).
  void Flush(bool Force = false);
  //! Rereads the sector until entry index reads as deleted; false after TimeOut milliseconds
  //! (0 waits without limit).
  bool WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut);

  bool Valid() const { return FValid; }
  uint8_t Drive() const { return device_.Drive(); }
  uint32_t Sector() const { return FSector; }
  int ItemCount() const { return FItemCount; }
  bool IsDirty() const { return FIsDirty; }

 private:
  void read();

  TSectorDevice& device_;
  std::array<TDirEntryFAT32, 16> DirEntries{};
  bool FValid = false;
  uint32_t FSector = 0;
  int FItemCount = 16;
  bool FIsDirty = false;
};

//! A whole directory: its sectors in chain order.
class TDirEntrySectorsFAT32 {
 public:
  //! Follows the chain from aStartCluster; stops at the first unreadable sector (which is not
  //! kept, and clears Valid), at 4096 sectors, or at a cluster already met.
  TDirEntrySectorsFAT32(TSectorDevice& device, uint32_t aStartCluster, TFAT32& aFAT32,
                        const TExtFSBR& FSBR);

  int SectorCount() const { return static_cast<int>(FSectors.size()); }
  int ItemCount() const;
  TDirEntrySectorFAT32& GetSectors(int index);
  TDirEntryFAT32 GetItems(int index);
  void SetItems(int index, const TDirEntryFAT32& value);
  void RemoveEntry(int index);
  void RemoveLFNEntry(int index);
  bool WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut);
  void Flush(bool Force = false);

  uint8_t Drive() const { return device_.Drive(); }
  uint32_t StartCluster() const { return FStartCluster; }
  bool IsDirty() const { return FIsDirty; }
  bool Valid() const { return FValid; }

 private:
  TDirEntrySectorFAT32& sectorOf(int index, int& entry);

  TSectorDevice& device_;
  std::vector<std::unique_ptr<TDirEntrySectorFAT32>> FSectors;
  uint32_t FStartCluster = 0;
  bool FIsDirty = false;
  bool FValid = true;
};

}  // namespace nimbrel
