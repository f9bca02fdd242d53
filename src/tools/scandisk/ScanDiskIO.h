// The drive checker's lowest layer: a volume or a physical drive opened as a raw device and read
// or written in whole 512-byte sectors, with retries. Everything goes through one operation
// table, filled with the implementations of ScanDiskWindows; tests may put their own in.
//
// One partition base offset, process-wide, is added to every sector position: opening a volume
// sets it to 0, opening a physical drive to the given partition start. So only one device may be
// in use through this layer at a time. Counts are 16-bit: one transfer moves at most 65,535
// sectors. Nothing here raises or reports; failures come back as the invalid handle or false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "helpers/disk/VolumeHandle.h"

namespace nimbrel {

constexpr uint32_t kScanDiskSectorSize = 512;

//! An open device; empty is the invalid handle.
using TDriveHandle = std::unique_ptr<TVolumeHandle>;

struct TScanDiskIOTable {
  std::function<TDriveHandle(uint8_t driveIndex, bool readOnly, uint16_t retries)> OpenVolume;
  std::function<TDriveHandle(uint8_t driveNo, int64_t startOffset, bool readOnly, uint16_t retries)>
      OpenPhysicalDrive;
  std::function<void(TDriveHandle& handle, uint16_t retries)> Close;
  std::function<bool(TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t retries,
                     int64_t sector)>
      Read;
  std::function<bool(TVolumeHandle* handle, uint16_t count, const void* buffer, uint16_t retries,
                     int64_t sector)>
      Write;
};

//! The table every caller goes through.
TScanDiskIOTable& ScanDiskIOTable();
//! Puts the implementations of ScanDiskWindows back into the table.
void ResetScanDiskIOTable();

//! The byte offset added to every sector position.
int64_t PartitionBaseOffset();
void SetPartitionBaseOffset(int64_t offset);

//! The table's operations. Retries 0 makes no attempt (the invalid handle, false).
TDriveHandle OpenVolumeHandle(uint8_t driveIndex, bool readOnly, uint16_t retries);
TDriveHandle OpenPhysicalDriveHandle(uint8_t driveNo, int64_t startOffset, bool readOnly,
                                     uint16_t retries);
void CloseDriveHandle(TDriveHandle& handle, uint16_t retries);
//! Position = sector x 512 + the partition base offset; buffer holds count x 512 bytes.
bool ReadDriveSectors(TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t retries,
                      int64_t sector);
bool WriteDriveSectors(TVolumeHandle* handle, uint16_t count, const void* buffer, uint16_t retries,
                       int64_t sector);

}  // namespace nimbrel
