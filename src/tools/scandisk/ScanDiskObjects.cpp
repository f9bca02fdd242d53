/*
 * Builds the objects that tests run on. Volumes come from a registry of factories keyed by name
 * and fill themselves through ReadDevice. Drives come from the THardDrives constructor, which
 * probes them by number, hands a sector reader to the partition-table walk and turns each returned
 * entry into a TPartition. Links between volumes and partitions are not set here and start as
 * null.
 */
#include "tools/scandisk/ScanDiskObjects.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "helpers/disk/DiskFreeSpace.h"
#include "helpers/disk/FATUtils.h"
#include "helpers/talvoWindowTools.h"
#include "platform/text.h"
#include "tools/scandisk/ScanDiskWindows.h"

namespace nimbrel {

// ---- Volumes ---------------------------------------------------------------------------------

TCustomVolume::TCustomVolume(std::string fileSystem, int32_t driveIndex, TVolumeKind deviceType,
                             std::string volumeStr, uint32_t sn, TFSCaps fsCaps)
    : DriveIndex(driveIndex),
      DeviceType(deviceType),
      VolumeStr(std::move(volumeStr)),
      SN(sn),
      FsCaps(fsCaps),
      FileSystem(std::move(fileSystem)) {}

// Answers true even when both queries fail, so refusing a volume is left to overrides. A failed
// free-space query keeps the old counts, while a failed partition query zeroes its structure.
bool TCustomVolume::ReadDevice() {
  TDiskFreeSpace space;
  if (GetDiskFreeSpace(GetRootPath(), space)) {
    SectPerClust = space.SectorsPerCluster;
    BytesPerSect = space.BytesPerSector;
    FreeClusters = space.NumberOfFreeClusters;
    TotalClusters = space.TotalNumberOfClusters;
  }
  if (DriveIndex >= 0 && DriveIndex < 26) {
    TDriveHandle handle = OpenVolumeHandle(static_cast<uint8_t>(DriveIndex), true, 1);
    if (handle && !GetPartitionInfo(handle.get(), PartitionInformation)) PartitionInformation = {};
    CloseDriveHandle(handle, 1);
  }
  return true;
}

std::string TCustomVolume::GetRootPath() const {
  return std::string(1, static_cast<char>('A' + DriveIndex)) + ":\\";
}

// A second registration under the same name, in whatever letter case, replaces the first, so the
// registry can be filled again.
void TVolumeManager::Register(std::string_view fileSystem, TVolumeClass volumeClass) {
  classes_[platform::toUpperAscii(fileSystem)] = std::move(volumeClass);
}

std::unique_ptr<TCustomVolume> TVolumeManager::Instantiate(const std::string& fileSystem,
                                                           int32_t driveIndex,
                                                           TVolumeKind deviceType,
                                                           const std::string& volumeStr,
                                                           uint32_t sn, TFSCaps fsCaps) const {
  auto it = classes_.find(platform::toUpperAscii(fileSystem));
  if (it == classes_.end()) return nullptr;
  return it->second(fileSystem, driveIndex, deviceType, volumeStr, sn, fsCaps);
}

bool TVolumeManager::IsRegistered(std::string_view fileSystem) const {
  return classes_.count(platform::toUpperAscii(fileSystem)) != 0;
}

TVolumeManager& VolumeManager() {
  static TVolumeManager manager;
  return manager;
}

// ---- Partition tables ------------------------------------------------------------------------

namespace {

constexpr int kMaxTableDepth = 32;
// The depth limit alone would not bound the work, since one table can hold four extended entries
// and branch at each level.
constexpr size_t kMaxTables = 256;

bool isExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

class TTableWalk {
 public:
  TTableWalk(const TDriveSectorReader& read, uint32_t bytesPerSector, int32_t filter)
      : read_(read), bytesPerSector_(bytesPerSector), filter_(filter) {}

  void walk(int64_t sector, int depth) {
    if (seen_.size() >= kMaxTables || !seen_.insert(sector).second) return;
    int64_t at = 0;
    uint8_t table[512];
    if (__builtin_mul_overflow(sector, int64_t{512}, &at) || !read_(at, table)) return;
    if (LoadLE<uint16_t>(table + 510) != 0xAA55) return;
    std::vector<uint32_t> extended;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = table + 446 + 16 * i;
      const uint8_t type = e[4];
      const uint32_t start = LoadLE<uint32_t>(e + 8);
      const uint32_t count = LoadLE<uint32_t>(e + 12);
      // The filter decides only what is listed. Numbering and descent ignore it, so a partition
      // keeps its PartNo under every filter.
      if (type != 0 && (filter_ == -1 || type == filter_)) {
        TPartitionTableEntry entry;
        entry.PartNo = counter_;
        entry.PartitionType = type;
        entry.BootIndicator = e[0] == 0x80;
        // The start counts from the table's own sector: 63 in a table at sector 2048, with
        // 512-byte sectors, gives 2111 * 512 = 1080832.
        entry.StartingOffset = (static_cast<int64_t>(start) + sector) * bytesPerSector_;
        entry.PartitionLength = static_cast<int64_t>(count) * bytesPerSector_;
        entries_.push_back(entry);
      }
      if (!isExtended(type) || counter_ <= 4) ++counter_;
      if (isExtended(type)) extended.push_back(start);
    }
    // Descent waits until all four entries are numbered, so the first table uses 0 to 3 and leaves
    // 4, raised here to 5. A chained table with a data partition, a link and two empty entries
    // gives the partition 5 and leaves 8 for the next table.
    for (uint32_t start : extended) {
      if (depth >= kMaxTableDepth) break;
      counter_ = std::max(counter_, 5);
      if (depth == 1) extendedBase_ = sector;
      // From depth 2 on, links count from the depth 1 table, not from the table holding them. If
      // that table is at sector 1000, a link of 200 found deeper leads to 1200.
      walk((depth <= 1 ? sector : extendedBase_) + start, depth + 1);
    }
  }

  std::vector<TPartitionTableEntry> take() { return std::move(entries_); }

 private:
  const TDriveSectorReader& read_;
  int64_t bytesPerSector_;
  int32_t filter_;
  int32_t counter_ = 0;
  int64_t extendedBase_ = 0;
  std::set<int64_t> seen_;
  std::vector<TPartitionTableEntry> entries_;
};

}  // namespace

std::vector<TPartitionTableEntry> WalkPartitionTables(const TDriveSectorReader& read,
                                                      uint32_t bytesPerSector, int32_t filter) {
  TTableWalk walk(read, bytesPerSector, filter);
  walk.walk(0, 0);
  return walk.take();
}

// ---- Hard drives -----------------------------------------------------------------------------

THardDrives::THardDrives(int32_t partitionTypeFilter) {
  const auto started = std::chrono::steady_clock::now();
  for (uint32_t number = 0;; ++number) {
    PumpWindowMessages();
    // Checked only between drives, so one slow drive can overrun the limit; drives already found
    // are kept.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) break;
    std::error_code ec;
    auto handle = TVolumeHandle::openPhysicalDrive(number, false, ec);
    if (!handle) break;
    PumpWindowMessages();
    DISK_GEOMETRY geometry{};
    // A drive that opens but fails either query is skipped without ending the search, so DriveNo
    // can differ from the index in drives_.
    if (!CheckDriveVerify(handle.get()) || !GetDriveGeometry(handle.get(), geometry)) continue;
    auto drive = std::make_unique<THardDrive>();
    drive->Name = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
    drive->DriveNo = static_cast<int32_t>(number);
    drive->Geometry = geometry;
    const TVolumeHandle& device = *handle;
    auto read = [&device](int64_t offset, uint8_t* sector) {
      return offset >= 0 && device.readAt(static_cast<uint64_t>(offset), sector, 512) == 512;
    };
    for (const TPartitionTableEntry& entry :
         WalkPartitionTables(read, geometry.BytesPerSector, partitionTypeFilter)) {
      auto partition = std::make_unique<TPartition>();
      partition->PartNo = entry.PartNo;
      // Each drive is a separate heap object, so this pointer stays valid when its owner moves
      // into drives_ and that vector grows.
      partition->HardDrive = drive.get();
      partition->PartitionType = entry.PartitionType;
      partition->BootIndicator = entry.BootIndicator;
      partition->StartingOffset = entry.StartingOffset;
      partition->PartitionLength = entry.PartitionLength;
      if (!read(entry.StartingOffset, partition->BootSector.data())) partition->BootSector.fill(0);
      drive->Partitions.push_back(std::move(partition));
    }
    drives_.push_back(std::move(drive));
  }
}

}  // namespace nimbrel
