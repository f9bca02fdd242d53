/*
 * Tries a drive's own volume first and falls back to the platform's byte totals when the volume
 * gives no answer. The volume path reads the boot sector once, takes the cluster geometry from it,
 * then picks a way to count free clusters by the name stored at byte 3. Helpers signal failure
 * with an empty optional, so a half-read volume never leaves partial figures in the caller's
 * result. Results pass through a saturating conversion because the counters are 32 bits wide.
 */
#include "helpers/disk/DiskFreeSpace.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "helpers/disk/FATUtils.h"
#include "helpers/disk/VolumeHandle.h"
#include "helpers/disk/VolumeIoctl.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace nimbrel {

namespace {

constexpr uint32_t kFolderSectorsPerCluster = 8;

uint32_t clamp32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The free entries of a FAT volume's first table among clusters 2 .. clusters + 1.
std::optional<uint64_t> freeFATClusters(const TVolumeHandle& volume, const uint8_t* boot,
                                        uint64_t clusters) {
  // Boot sector offsets: 11 is the sector size, 14 the reserved sectors before the first table, 22
  // the 16-bit table size. FAT32 stores 0 at 22 and keeps its 32-bit size at 36.
  const uint32_t bytesPerSector = LoadLE<uint16_t>(boot + 11);
  const uint32_t reserved = LoadLE<uint16_t>(boot + 14);
  const uint16_t fatSize16 = LoadLE<uint16_t>(boot + 22);
  const uint64_t fatSectors = fatSize16 != 0 ? fatSize16 : LoadLE<uint32_t>(boot + 36);
  // The kind follows from the cluster count, as the format defines it.
  const unsigned bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  // The two extra bytes keep the last two-byte FAT12 read inside the buffer. With 2847 clusters,
  // 2849 * 12 / 8 gives 4273; cluster 2848 reads bytes 4272 and 4273, so 4273 bytes would be one
  // too few.
  const uint64_t needed = (clusters + 2) * bits / 8 + 2;
  const uint64_t tableBytes = fatSectors * bytesPerSector;
  // Comparing with the volume size also bounds the allocation when a damaged boot sector claims a
  // huge cluster count.
  if (tableBytes < needed - 2 || needed > volume.size()) return std::nullopt;
  std::vector<uint8_t> table(static_cast<size_t>(needed), 0);
  const int64_t got = volume.readAt(static_cast<uint64_t>(reserved) * bytesPerSector, table.data(),
                                    std::min<size_t>(table.size(), tableBytes));
  if (got < 0 || static_cast<uint64_t>(got) + 2 < needed) return std::nullopt;
  uint64_t free = 0;
  for (uint64_t c = 2; c < clusters + 2; ++c) {
    uint32_t value = 0;
    // The top four bits of a FAT32 entry are reserved, so they must not make a free cluster look
    // used.
    if (bits == 32) {
      value = LoadLE<uint32_t>(&table[c * 4]) & 0x0FFFFFFF;
    } else if (bits == 16) {
      value = LoadLE<uint16_t>(&table[c * 2]);
    } else {
      // FAT12 packs two entries in three bytes: cluster 2 is the low 12 bits at byte 3, cluster 3
      // the high 12 bits at byte 4.
      const uint16_t pair = LoadLE<uint16_t>(&table[c * 3 / 2]);
      value = (c & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
    }
    if (value == 0) ++free;
  }
  return free;
}

// The answer of a drive's volume image or device; nullopt when it has none or it cannot be read.
std::optional<TDiskFreeSpace> fromVolume(char letter) {
  std::error_code ec;
  auto volume = TVolumeHandle::open(letter, false, ec);
  if (!volume) return std::nullopt;
  uint8_t boot[512];
  if (volume->readAt(0, boot, sizeof boot) != sizeof boot) return std::nullopt;
  auto geometry = ParseBootSectorGeometry(boot, sizeof boot);
  if (!geometry || geometry->sectorsPerCluster == 0) return std::nullopt;
  TDiskFreeSpace space;
  space.SectorsPerCluster = geometry->sectorsPerCluster;
  space.BytesPerSector = geometry->bytesPerSector;
  space.TotalNumberOfClusters = clamp32(geometry->totalClusters);
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
    NTFS_VOLUME_DATA_BUFFER data{};
    size_t returned = 0;
    if (DeviceIoControl(*volume, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data,
                        returned) != ioctlerror::Success) {
      return std::nullopt;
    }
    space.NumberOfFreeClusters =
        clamp32(static_cast<uint64_t>(std::max<int64_t>(data.FreeClusters, 0)));
    return space;
  }
  // exFAT has no table this counter can read, so the caller uses the platform's totals instead.
  if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) return std::nullopt;
  auto free = freeFATClusters(*volume, boot, geometry->totalClusters);
  if (!free) return std::nullopt;
  space.NumberOfFreeClusters = clamp32(*free);
  return space;
}

}  // namespace

bool GetDiskFreeSpace(std::string_view root, TDiskFreeSpace& space) {
  space = {};
  if (root.empty()) return false;
  auto drive = platform::Machine::current()->drive(root[0]);
  if (!drive || !drive->ready) return false;
  if (auto fromImage = fromVolume(drive->letter)) {
    space = *fromImage;
    return true;
  }
  std::error_code ec;
  auto bytes = platform::diskFreeSpace(root, ec);
  if (!bytes) return false;
  constexpr uint64_t kClusterBytes = kFolderSectorsPerCluster * 512;
  space.SectorsPerCluster = kFolderSectorsPerCluster;
  space.BytesPerSector = 512;
  // Division rounds down: 10000 free bytes count as 2 clusters of 4096.
  space.NumberOfFreeClusters = clamp32(bytes->totalFreeBytes / kClusterBytes);
  space.TotalNumberOfClusters = clamp32(bytes->totalBytes / kClusterBytes);
  return true;
}

}  // namespace nimbrel
