/*
 * Opens volumes and physical drives, moves whole sectors to and from them with repeated tries, and
 * asks the device a few control questions. The open functions set the shared partition base
 * offset, and each transfer adds it to its sector number. The most recent open therefore decides
 * where sector 0 lies, whichever handle is passed.
 */
#include "tools/scandisk/ScanDiskWindows.h"

#include <limits>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

namespace {

// The byte position of a sector with the base offset; false when it does not fit 64 bits.
bool positionOf(int64_t sector, uint64_t& position) {
  // With a base offset of 1,048,576, sector 2 lies at 2 * 512 + 1,048,576 = 1,049,600. The sum is
  // checked too, since a negative base could pull it below zero.
  int64_t bytes = 0;
  if (sector < 0 ||
      __builtin_mul_overflow(sector, static_cast<int64_t>(kScanDiskSectorSize), &bytes) ||
      __builtin_add_overflow(bytes, PartitionBaseOffset(), &bytes) || bytes < 0) {
    return false;
  }
  position = static_cast<uint64_t>(bytes);
  return true;
}

// The count is the total number of tries, not of extra ones: 3 means at most three opens, and 0
// gives null without trying.
template <typename Open>
TDriveHandle openWithRetries(uint16_t retries, Open&& open) {
  for (uint16_t attempt = 0; attempt < retries; ++attempt) {
    if (TDriveHandle handle = open()) return handle;
  }
  return nullptr;
}

// Succeeds only if one try moves the full length. For 8 sectors that is 4096 bytes; a shorter
// transfer counts as failed, and the next try starts again from the same position.
template <typename Transfer>
bool transferWithRetries(TVolumeHandle* handle, uint16_t count, uint16_t retries, int64_t sector,
                         Transfer&& transfer) {
  if (retries == 0 || handle == nullptr) return false;
  uint64_t position = 0;
  // The position is set once; a position that cannot be set fails every try.
  if (!positionOf(sector, position)) return false;
  const size_t bytes = static_cast<size_t>(count) * kScanDiskSectorSize;
  bool done = false;
  for (uint16_t attempt = 0; attempt < retries && !done; ++attempt) {
    done = transfer(position, bytes) == static_cast<int64_t>(bytes);
  }
  return done;
}

// A null handle becomes an error code, so the queries answer false instead of touching a device.
// The returned size is not passed on.
uint32_t control(TVolumeHandle* handle, uint32_t code, void* out, size_t size) {
  if (handle == nullptr) return ioctlerror::InvalidParameter;
  size_t returned = 0;
  return DeviceIoControl(*handle, code, nullptr, 0, out, size, returned);
}

}  // namespace

TDriveHandle WinOpenVolumeHandle(uint8_t driveIndex, bool readOnly, uint16_t retries) {
  // Set before the index is checked, so even a refused open leaves the base offset at 0.
  SetPartitionBaseOffset(0);
  if (driveIndex >= 26) return nullptr;
  const char letter = static_cast<char>('A' + driveIndex);
  return openWithRetries(retries, [&] {
    std::error_code ec;
    return TVolumeHandle::open(letter, !readOnly, ec);
  });
}

TDriveHandle WinOpenPhysicalDriveHandle(uint8_t driveNo, int64_t startOffset, bool readOnly,
                                        uint16_t retries) {
  // The offset stays set even if no try succeeds.
  SetPartitionBaseOffset(startOffset);
  return openWithRetries(retries, [&] {
    std::error_code ec;
    return TVolumeHandle::openPhysicalDrive(driveNo, !readOnly, ec);
  });
}

void WinCloseDriveHandle(TDriveHandle& handle, uint16_t /*retries*/) {
  // Closing a descriptor cannot be retried meaningfully: the first close always ends it.
  handle.reset();
}

bool WinReadDriveSectors(TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t retries,
                         int64_t sector) {
  return transferWithRetries(handle, count, retries, sector, [&](uint64_t at, size_t bytes) {
    // A count of 0 succeeds without touching the device, but only after the handle, the tries and
    // the position have passed their checks.
    return bytes == 0 ? int64_t{0} : handle->readAt(at, buffer, bytes);
  });
}

// After a failure part of the sectors may already have been written, as a short write is not
// undone.
bool WinWriteDriveSectors(TVolumeHandle* handle, uint16_t count, const void* buffer,
                          uint16_t retries, int64_t sector) {
  return transferWithRetries(handle, count, retries, sector, [&](uint64_t at, size_t bytes) {
    return bytes == 0 ? int64_t{0} : handle->writeAt(at, buffer, bytes);
  });
}

bool GetDriveGeometry(TVolumeHandle* handle, DISK_GEOMETRY& geometry) {
  return control(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry) ==
         ioctlerror::Success;
}

bool GetPartitionInfo(TVolumeHandle* handle, PARTITION_INFORMATION& info) {
  return control(handle, IOCTL_DISK_GET_PARTITION_INFO, &info, sizeof info) == ioctlerror::Success;
}

bool CheckDriveVerify(TVolumeHandle* handle) {
  // This query returns no data, so only the call's success matters.
  return control(handle, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0) == ioctlerror::Success;
}

bool GetNtfsVolumeData(TVolumeHandle* handle, NTFS_VOLUME_DATA_BUFFER& data) {
  // Unlike the other queries, this one treats a null handle as a caller's error rather than
  // answering false.
  Assert(handle != nullptr, "Assertion failure");
  return control(handle, FSCTL_GET_NTFS_VOLUME_DATA, &data, sizeof data) == ioctlerror::Success;
}

}  // namespace nimbrel
