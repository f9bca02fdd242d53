// What the drive-check engine tests: the mounted volumes by drive letter, the physical hard
// drives with their partitions, and the registry of volume classes by file-system name.
//
// Physical drives are \\.\PHYSICALDRIVE0, 1, ... (the machine's disks/disk<n>.img), enumerated
// until the first number that does not open. Their partitions come from a walk of the partition
// tables from sector 0 (the published MBR layout: four 16-byte entries at byte 446, the signature
// 0xAA55 at byte 510), following extended partitions into their chains of tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/disk/VolumeIoctl.h"

namespace nimbrel {

//! Whatever a test can be run on: a volume or a partition.
class TScanDiskObject {
 public:
  virtual ~TScanDiskObject() = default;
};

//! The drive-type code (0 not determined, 1 no root directory, 2 removable, 3 fixed, 4 remote,
//! 5 CD-ROM, 6 RAM disk).
using TVolumeKind = uint32_t;
using TDeviceKindSet = std::set<TVolumeKind>;

//! The file-system capability flags of the volume-information call, in bit order.
enum class TFSCap : uint8_t {
  FILE_CASE_SENSITIVE_SEARCH,
  FILE_CASE_PRESERVED_NAMES,
  FILE_UNICODE_ON_DISK,
  FILE_PERSISTENT_ACLS,
  FILE_FILE_COMPRESSION,
  FILE_VOLUME_QUOTAS,
  FILE_SUPPORTS_SPARSE_FILES,
  FILE_SUPPORTS_REPARSE_POINTS,
  FILE_SUPPORTS_REMOTE_STORAGE,
  FILE_VOLUME_IS_COMPRESSED,
  FILE_SUPPORTS_OBJECT_IDS,
  FILE_SUPPORTS_ENCRYPTION,
  FILE_NAMED_STREAMS,
  FILE_READ_ONLY_VOLUME,
};
//! The low 16 bits of the volume-information flags, as received.
using TFSCaps = uint16_t;

class TPartition;
class THardDrive;

//! One mounted volume.
class TCustomVolume : public TScanDiskObject {
 public:
  TCustomVolume(std::string fileSystem, int32_t driveIndex, TVolumeKind deviceType,
                std::string volumeStr, uint32_t sn, TFSCaps fsCaps);

  //! Reads what the volume's device tells: the free space and the partition information, and in
  //! the classes the first sector. False when the device cannot be opened for reading: no volume
  //! is made of it then.
  virtual bool ReadDevice();
  //! "X:\" of DriveIndex.
  std::string GetRootPath() const;

  int32_t DriveIndex = 0;  //!< 0 = A:
  TVolumeKind DeviceType = 0;
  std::string VolumeStr;  //!< the label
  uint32_t SN = 0;
  TFSCaps FsCaps = 0;
  uint32_t SectPerClust = 0;
  uint32_t BytesPerSect = 0;
  uint32_t FreeClusters = 0;
  uint32_t TotalClusters = 0;
  //! All zero when it cannot be read.
  PARTITION_INFORMATION PartitionInformation{};
  //! The partition that holds the volume (set by matching), or nullptr.
  TPartition* Owner = nullptr;
  std::string FileSystem;
};

//! Makes a volume of a registered class.
using TVolumeClass = std::function<std::unique_ptr<TCustomVolume>(
    const std::string& fileSystem, int32_t driveIndex, TVolumeKind deviceType,
    const std::string& volumeStr, uint32_t sn, TFSCaps fsCaps)>;

//! The volume classes by file-system name (compared without regard to case).
class TVolumeManager {
 public:
  void Register(std::string_view fileSystem, TVolumeClass volumeClass);
  //! A new volume of the class registered for fileSystem; nullptr when none is.
  std::unique_ptr<TCustomVolume> Instantiate(const std::string& fileSystem, int32_t driveIndex,
                                             TVolumeKind deviceType, const std::string& volumeStr,
                                             uint32_t sn, TFSCaps fsCaps) const;
  bool IsRegistered(std::string_view fileSystem) const;

 private:
  std::map<std::string, TVolumeClass> classes_;  // by upper-cased name
};

//! The process-wide volume registry (filled by the drive checker's start-up).
TVolumeManager& VolumeManager();

//! One partition of a hard drive.
class TPartition : public TScanDiskObject {
 public:
  int32_t PartNo = 0;
  THardDrive* HardDrive = nullptr;
  TCustomVolume* Volume = nullptr;  //!< set by matching
  int32_t PartitionType = 0;
  bool BootIndicator = false;
  int64_t StartingOffset = 0;
  int64_t PartitionLength = 0;
  uint32_t HiddenSectors = 0;
  //! The partition's first sector; zero when it cannot be read.
  std::array<uint8_t, 512> BootSector{};
};
using TPartitions = std::vector<std::unique_ptr<TPartition>>;

//! One entry the partition-table walk found.
struct TPartitionTableEntry {
  int32_t PartNo = 0;
  uint8_t PartitionType = 0;
  bool BootIndicator = false;
  int64_t StartingOffset = 0;
  int64_t PartitionLength = 0;
};

//! Reads the 512-byte sector at a byte offset of the drive; false when it cannot.
using TDriveSectorReader = std::function<bool(int64_t byteOffset, uint8_t* sector)>;

//! The walk of the partition tables from sector 0: for each table, every entry whose type is not
//! 0 and matches filter (-1: every type) is listed, numbered by a running counter that advances
//! for every entry that is no extended one (types 0x05, 0x0F, 0x85), empty ones included, and for
//! an extended one only while it is at most 4; then each extended entry is followed (the counter
//! raised to at least 5) while the depth is below 32. A table sector is read once: a chain that
//! loops back ends there, and at most 256 tables are read.
std::vector<TPartitionTableEntry> WalkPartitionTables(const TDriveSectorReader& read,
                                                      uint32_t bytesPerSector, int32_t filter);

//! One physical drive.
class THardDrive {
 public:
  DISK_GEOMETRY Geometry{};
  std::string Name;  //!< the device path
  int32_t DriveNo = 0;
  TPartitions Partitions;
};

class THardDrives {
 public:
  //! Enumerates the physical drives (filter -1: partitions of every type), pumping the window
  //! messages; gives up after 10 seconds.
  explicit THardDrives(int32_t partitionTypeFilter = -1);
  int32_t Count() const { return static_cast<int32_t>(drives_.size()); }
  THardDrive& operator[](int32_t index) { return *drives_.at(static_cast<size_t>(index)); }
  auto begin() { return drives_.begin(); }
  auto end() { return drives_.end(); }

 private:
  std::vector<std::unique_ptr<THardDrive>> drives_;
};

}  // namespace nimbrel
