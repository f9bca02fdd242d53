// FAT16 on-disk structures read (and patched) sector by sector: the boot sector, directory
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

//! The allocation-table reader. Holds one sector of each table copy; changed entries are written
//! back by Flush (and when another sector has to be loaded).
class TFAT16 {
 public:
  static constexpr uint32_t kNoBackup = 0xCAFEBABE;
  static constexpr uint32_t kNoSector = 0xFFFFFFFF;

  //! Refuses a sector size other than 512 ("Assertion failure"); reads the first table sector.
  TFAT16(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount, const TFSBR& FSBR);
  ~TFAT16();
  TFAT16(const TFAT16&) = delete;
  TFAT16& operator=(const TFAT16&) = delete;

  //! The raw entry; Index must be below EntryCount ("Assertion failure").
  uint16_t GetEntries(int64_t index);
  void SetEntries(int64_t index, uint16_t value);
  void LoadSectors(uint32_t sector, uint32_t backupSector);
  void Flush();
  //! Steps aCluster to the next cluster of its chain; false at the end of the chain, and at
  //! once for cluster 2 of the root (IsRoot: the root has no chain). The end comes at an
  //! end-of-chain or bad-cluster mark, at a free entry (unless DeletedFile, where the next
  //! cluster is taken as the following one), at an entry pointing at itself, and at a next
  //! value below 2 or beyond the table or the volume.
  bool Advance(uint16_t& aCluster, bool IsRoot, bool DeletedFile);
  static TFAT16ElementClass ClassifyElement(uint16_t anElement);
  //! Writes "Index\tNext\r" and one such line per entry of the first table sector.
  void DebugDumpToExcel(const std::filesystem::path& aFilename, const TFSBR& FSBR);

  uint8_t Drive() const { return device_.Drive(); }
  uint32_t StartSector() const { return FStartSector; }
  uint32_t BackupStartSector() const { return FBackupStartSector; }
  uint32_t SectorCount() const { return FSectorCount; }
  bool Valid() const { return FValid; }
  int64_t EntryCount() const { return FEntryCount; }
  const TFSBR& FSBR() const { return FFSBR; }
  bool HasBackupFAT() const { return FFSBR.BPB.NumberOfFATs > 1; }
  //! The first cluster number beyond both the table and the volume.
  uint64_t ClusterLimit() const { return clusterLimit_; }

 private:
  TSectorDevice& device_;
  TFAT16SectorBuffer FCurrentSectorBuffer{};
  TFAT16SectorBuffer FBackupSectorBuffer{};
  uint32_t FCurrentSector = kNoSector;
  uint32_t FCurrentBackupSector = kNoSector;
  uint32_t FSectorCount = 0;
  uint32_t FStartSector = 0;
  uint32_t FBackupStartSector = kNoBackup;
  bool FValid = false;
  int64_t FEntryCount = 0;
  const TFSBR& FFSBR;
  bool FDirty = false;
  uint64_t clusterLimit_ = 0;
};

//! One directory sector of 16 entries.
class TDirEntrySectorFAT16 {
 public:
  //! Reads the sector; a failed read only clears Valid.
  TDirEntrySectorFAT16(TSectorDevice& device, uint32_t aSector, const TFSBR& FSBR);

  TDirEntryFAT16 GetItems(int index) const;
  void SetItems(int index, const TDirEntryFAT16& value);
  //! Marks the entry deleted: bytes 0..11 and 22..31 zeroed, first byte 0xE5, attributes 0x08.
  void RemoveEntry(int index);
  //! Clears the first character of each of the entry's three name parts; first byte 0xE5.
  void RemoveLFNEntry(int index);
  //! Writes the sector back when changed (never a sector that could not be read).
  void Flush();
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
  std::array<TDirEntryFAT16, 16> DirEntries{};
  bool FValid = false;
  uint32_t FSector = 0;
  int FItemCount = 16;
  bool FIsDirty = false;
};

//! A whole directory: its sectors in chain order.
class TDirEntrySectorsFAT16 {
 public:
  //! The root (IsRoot, cluster 2): its fixed sectors, an unreadable one skipped. Otherwise the
  //! chain from aStartCluster; stops at the first unreadable sector (not kept; clears Valid), at
  //! a first sector whose entries 0 and 1 are not "." and ".." (clears Valid), at 4096 sectors,
  //! or at a cluster already met.
  TDirEntrySectorsFAT16(TSectorDevice& device, uint16_t aStartCluster, TFAT16& aFAT16,
                        const TFSBR& FSBR, bool IsRoot);

  int SectorCount() const { return static_cast<int>(FSectors.size()); }
  int ItemCount() const;
  TDirEntrySectorFAT16& GetSectors(int index);
  TDirEntryFAT16 GetItems(int index);
  void SetItems(int index, const TDirEntryFAT16& value);
  void RemoveEntry(int index);
  void RemoveLFNEntry(int index);
  bool WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut);
  void Flush();

  uint8_t Drive() const { return device_.Drive(); }
  uint16_t StartCluster() const { return FStartCluster; }
  uint16_t MaxEntries() const { return FMaxEntries; }
  bool IsDirty() const { return FIsDirty; }
  bool Valid() const { return FValid; }

 private:
  TDirEntrySectorFAT16& sectorOf(int index, int& entry);

  TSectorDevice& device_;
  std::vector<std::unique_ptr<TDirEntrySectorFAT16>> FSectors;
  uint16_t FStartCluster = 0;
  bool FIsDirty = false;
  uint16_t FMaxEntries = 65535;
  bool FValid = true;
};

}  // namespace nimbrel
