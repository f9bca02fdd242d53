// GetDiskFreeSpace: a drive's space counted in clusters. A drive with a volume image (or device)
// answers from the volume itself: the cluster size from its boot sector, the free clusters of a
// FAT volume counted in its first allocation table, those of an NTFS volume in $Bitmap. A drive
// that is only a folder answers from its free-space figures (GetDiskFreeSpaceEx) in clusters of
// 4 KiB, eight sectors of 512 bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbrel {

struct TDiskFreeSpace {
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerSector = 0;
  uint32_t NumberOfFreeClusters = 0;
  uint32_t TotalNumberOfClusters = 0;
};

//! The space of the drive of root ("D:\", "D:"); false when the drive does not exist, is not
//! ready, or neither its volume nor its folder can be read. Counts above 2^32 - 1 are cut there.
bool GetDiskFreeSpace(std::string_view root, TDiskFreeSpace& space);

}  // namespace nimbrel
