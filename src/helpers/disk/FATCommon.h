// What FAT16 and FAT32 share: the allocation-table reader, one directory sector and a whole
// directory read along its cluster chain. Each is written once over a layout type that names the
// entry width, the boot sector, the directory entry and where a cluster's sectors lie
// (TFAT16Layout in FAT16Utils.h, TFAT32Layout in FAT32Utils.h); the two units derive their
// classes from these and add what differs (the FAT16 root, the FAT32 forced flush, the ways an
// entry is marked deleted). Sectors are 512 bytes; sector numbers count from the boot sector.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/disk/FATUtils.h"
#include "helpers/disk/SectorDevice.h"

namespace nimbrel {

namespace fatdetail {

//! The 8-byte name without leading and trailing blanks (and other control bytes).
std::string trimmedName(const char* name);

//! The most sectors a directory is read to (a damaged chain may run on without end).
constexpr size_t kMaxDirectorySectors = 4096;

// The tests on a directory entry, alike for both entry layouts (Name at 0, Attributes at 11).
template <typename DirEntry>
bool isFreeEntry(const DirEntry& e) {
  return e.Name[0] == 0;
}
template <typename DirEntry>
bool isDeletedEntry(const DirEntry& e) {
  return static_cast<uint8_t>(e.Name[0]) == 0xE5 && e.Name[1] != 0 &&
         !IsVolumeLabelAttr(e.Attributes);
}
template <typename DirEntry>
bool isDotEntry(const DirEntry& e) {
  const std::string name = trimmedName(e.Name);
  return name == "." || name == "..";
}
template <typename DirEntry>
bool isFileOrDirEntry(const DirEntry& e) {
  return !IsVolumeLabelAttr(e.Attributes) && e.Attributes != 0x0F;
}
template <typename DirEntry>
bool isSubDirEntry(const DirEntry& e) {
  return !isDotEntry(e) && IsDirectoryAttr(e.Attributes);
}

//! Flushes the device and reads its boot sector; false (and buffer empty) on any failure.
template <typename Boot>
bool readBootSector(TSectorDevice& device, std::unique_ptr<Boot>& buffer) {
  buffer.reset();
  try {
    device.Flush();
    auto boot = std::make_unique<Boot>();
    device.Read(0, 1, 512, boot.get());
    buffer = std::move(boot);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace fatdetail

//! The allocation-table reader. Holds one sector of each table copy; changed entries are written
//! back by Flush (and when another sector has to be loaded).
template <typename Layout>
class TFATTable {
 public:
  using Entry = typename Layout::Entry;
  using Boot = typename Layout::Boot;
  static constexpr uint32_t kNoBackup = 0xCAFEBABE;
  static constexpr uint32_t kNoSector = 0xFFFFFFFF;
  static constexpr int64_t kEntriesPerSector = 512 / sizeof(Entry);

  //! Refuses a sector size other than 512 ("Assertion failure"); reads the first table sector.
  TFATTable(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount, const Boot& FSBR);
  ~TFATTable();
  TFATTable(const TFATTable&) = delete;
  TFATTable& operator=(const TFATTable&) = delete;

  //! The raw entry; Index must be below EntryCount ("Assertion failure").
  Entry GetEntries(int64_t index);
  void SetEntries(int64_t index, Entry value);
  void LoadSectors(uint32_t sector, uint32_t backupSector);
  void Flush();
  //! Steps aCluster to the next cluster of its chain; false at the end of the chain. The end
  //! comes at an end-of-chain or bad-cluster mark, at a free entry (unless DeletedFile, where the
  //! next cluster is taken as the following one), at an entry pointing at itself, and at a next
  //! value below 2 or beyond the table or the volume.
  bool Advance(Entry& aCluster, bool DeletedFile);
  static TFATElementClass ClassifyElement(Entry anElement);
  //! Writes "Index\tNext\r" and one such line per entry of the first table sector.
  void DebugDumpToExcel(const std::filesystem::path& aFilename, const Boot& FSBR);

  uint8_t Drive() const { return device_.Drive(); }
  uint32_t StartSector() const { return FStartSector; }
  uint32_t BackupStartSector() const { return FBackupStartSector; }
  uint32_t SectorCount() const { return FSectorCount; }
  bool Valid() const { return FValid; }
  int64_t EntryCount() const { return FEntryCount; }
  const Boot& FSBR() const { return FFSBR; }
  bool HasBackupFAT() const { return FFSBR.BPB.NumberOfFATs > 1; }
  //! The first cluster number beyond both the table and the volume.
  uint64_t ClusterLimit() const { return clusterLimit_; }

 private:
  using SectorBuffer = std::array<Entry, static_cast<size_t>(kEntriesPerSector)>;

  TSectorDevice& device_;
  SectorBuffer FCurrentSectorBuffer{};
  SectorBuffer FBackupSectorBuffer{};
  uint32_t FCurrentSector = kNoSector;
  uint32_t FCurrentBackupSector = kNoSector;
  uint32_t FSectorCount = 0;
  uint32_t FStartSector = 0;
  uint32_t FBackupStartSector = kNoBackup;
  bool FValid = false;
  int64_t FEntryCount = 0;
  const Boot& FFSBR;
  bool FDirty = false;
  uint64_t clusterLimit_ = 0;
};

//! One directory sector of 16 entries.
template <typename Layout>
class TFATDirSector {
 public:
  using DirEntry = typename Layout::DirEntry;

  //! Reads the sector; a failed read only clears Valid.
  TFATDirSector(TSectorDevice& device, uint32_t aSector, const typename Layout::Boot& FSBR);

  DirEntry GetItems(int index) const;
  void SetItems(int index, const DirEntry& value);
  //! Rereads the sector until entry index reads as deleted; false after TimeOut milliseconds
  //! (0 waits without limit).
  bool WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut);

  bool Valid() const { return FValid; }
  uint8_t Drive() const { return device_.Drive(); }
  uint32_t Sector() const { return FSector; }
  int ItemCount() const { return FItemCount; }
  bool IsDirty() const { return FIsDirty; }

 protected:
  //! Raises "Assertion failure" unless the sector was read and index is one of its entries.
  void checkEntry(int index) const;
  //! The 32 bytes of entry index (after checkEntry).
  uint8_t* entryBytes(int index);
  //! Writes the sector back when force or changed, then flushes the device when flushDevice;
  //! never a sector that could not be read (its buffer holds no disk data).
  void writeBack(bool force, bool flushDevice);

  TSectorDevice& device_;
  std::array<DirEntry, 16> DirEntries{};
  bool FValid = false;
  uint32_t FSector = 0;
  int FItemCount = 16;
  bool FIsDirty = false;

 private:
  void read();
};

//! A whole directory: its sectors in chain order.
template <typename Layout, typename Sector>
class TFATDirectory {
 public:
  using Entry = typename Layout::Entry;
  using DirEntry = typename Layout::DirEntry;

  int SectorCount() const { return static_cast<int>(FSectors.size()); }
  int ItemCount() const;
  //! True when the sector that holds entry index was read. The entries of a sector that could
  //! not be read (kept only in the FAT16 root) raise an assertion failure in GetItems.
  bool EntryReadable(int index);
  Sector& GetSectors(int index);
  DirEntry GetItems(int index);
  void SetItems(int index, const DirEntry& value);
  void RemoveEntry(int index);
  void RemoveLFNEntry(int index);
  bool WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut);

  uint8_t Drive() const { return device_.Drive(); }
  Entry StartCluster() const { return FStartCluster; }
  bool IsDirty() const { return FIsDirty; }
  bool Valid() const { return FValid; }

 protected:
  TFATDirectory(TSectorDevice& device, Entry aStartCluster)
      : device_(device), FStartCluster(aStartCluster) {}

  //! Reads the chain from the start cluster: stops at the first unreadable sector (not kept;
  //! clears Valid), at a table sector that cannot be read (clears Valid), when
  //! firstMustBeDirectory at a first sector whose entries 0 and 1 are not
  //! "." and ".." (clears Valid), at kMaxDirectorySectors sectors, or at a cluster already met.
  //! A start cluster below 2 or beyond the table or volume reads nothing and clears Valid.
  void readChain(TFATTable<Layout>& fat, const typename Layout::Boot& FSBR,
                 bool firstMustBeDirectory);

  TSectorDevice& device_;
  std::vector<std::unique_ptr<Sector>> FSectors;
  Entry FStartCluster = 0;
  bool FIsDirty = false;
  bool FValid = true;

 private:
  Sector& sectorOf(int index, int& entry);
};

}  // namespace nimbrel
