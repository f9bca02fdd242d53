/*
 * Forwards each raw device operation to the function held in one process-wide table. The table is
 * built on first use from the Windows implementations, and a replaced entry takes effect from the
 * next call.
 */
#include "tools/scandisk/ScanDiskIO.h"

#include <atomic>

#include "tools/scandisk/ScanDiskWindows.h"

namespace nimbrel {

namespace {

// The atomic makes each load or store whole, but opening a device and then reading from it remain
// separate steps.
std::atomic<int64_t> gPartitionBaseOffset{0};

TScanDiskIOTable windowsTable() {
  TScanDiskIOTable table;
  table.OpenVolume = WinOpenVolumeHandle;
  table.OpenPhysicalDrive = WinOpenPhysicalDriveHandle;
  table.Close = WinCloseDriveHandle;
  table.Read = WinReadDriveSectors;
  table.Write = WinWriteDriveSectors;
  return table;
}

}  // namespace

TScanDiskIOTable& ScanDiskIOTable() {
  static TScanDiskIOTable table = windowsTable();
  return table;
}

// Assigns into the same table object, so references handed out earlier stay valid and see the
// restored entries.
void ResetScanDiskIOTable() { ScanDiskIOTable() = windowsTable(); }

int64_t PartitionBaseOffset() { return gPartitionBaseOffset.load(); }
void SetPartitionBaseOffset(int64_t offset) { gPartitionBaseOffset.store(offset); }

TDriveHandle OpenVolumeHandle(uint8_t driveIndex, bool readOnly, uint16_t retries) {
  // An empty entry throws std::bad_function_call when called.
  return ScanDiskIOTable().OpenVolume(driveIndex, readOnly, retries);
}

TDriveHandle OpenPhysicalDriveHandle(uint8_t driveNo, int64_t startOffset, bool readOnly,
                                     uint16_t retries) {
  return ScanDiskIOTable().OpenPhysicalDrive(driveNo, startOffset, readOnly, retries);
}

void CloseDriveHandle(TDriveHandle& handle, uint16_t retries) {
  ScanDiskIOTable().Close(handle, retries);
}

bool ReadDriveSectors(TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t retries,
                      int64_t sector) {
  return ScanDiskIOTable().Read(handle, count, buffer, retries, sector);
}

bool WriteDriveSectors(TVolumeHandle* handle, uint16_t count, const void* buffer, uint16_t retries,
                       int64_t sector) {
  return ScanDiskIOTable().Write(handle, count, buffer, retries, sector);
}

}  // namespace nimbrel
