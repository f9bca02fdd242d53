// The drive checker's device access on this system: volumes and physical drives of the machine
// as the disk layer opens them (TVolumeHandle), transfers of whole 512-byte sectors with retries,
// and the four control queries the volume and hard-drive objects use. ScanDiskIO's operation
// table points at the first five functions; nothing else calls them directly.
#pragma once

#include <cstdint>

#include "helpers/disk/VolumeIoctl.h"
#include "tools/scandisk/ScanDiskIO.h"

namespace nimbrel {

//! CTL_CODE: device type << 16 | access << 14 | function << 2 | method.
constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method,
                            uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
static_assert(CTL_CODE(0x07, 0x000, 0, 0) == IOCTL_DISK_GET_DRIVE_GEOMETRY);
static_assert(CTL_CODE(0x07, 0x001, 0, 1) == IOCTL_DISK_GET_PARTITION_INFO);
static_assert(CTL_CODE(0x2D, 0x200, 0, 1) == IOCTL_STORAGE_CHECK_VERIFY);
static_assert(CTL_CODE(0x09, 0x019, 0, 0) == FSCTL_GET_NTFS_VOLUME_DATA);

//! Opens "\\.\X:" (driveIndex 0 is A:) and sets the partition base offset to 0.
TDriveHandle WinOpenVolumeHandle(uint8_t driveIndex, bool readOnly, uint16_t retries);
//! Opens "\\.\PHYSICALDRIVEn" and sets the partition base offset to startOffset.
TDriveHandle WinOpenPhysicalDriveHandle(uint8_t driveNo, int64_t startOffset, bool readOnly,
                                        uint16_t retries);
void WinCloseDriveHandle(TDriveHandle& handle, uint16_t retries);
bool WinReadDriveSectors(TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t retries,
                         int64_t sector);
bool WinWriteDriveSectors(TVolumeHandle* handle, uint16_t count, const void* buffer,
                          uint16_t retries, int64_t sector);

//! The control queries; true when the call succeeded.
bool GetDriveGeometry(TVolumeHandle* handle, DISK_GEOMETRY& geometry);
bool GetPartitionInfo(TVolumeHandle* handle, PARTITION_INFORMATION& info);
//! Success means the media is there.
bool CheckDriveVerify(TVolumeHandle* handle);
//! The handle must be valid (an assertion otherwise).
bool GetNtfsVolumeData(TVolumeHandle* handle, NTFS_VOLUME_DATA_BUFFER& data);

}  // namespace nimbrel
