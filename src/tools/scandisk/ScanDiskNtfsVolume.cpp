/*
 * Extends the base volume's reads with the NTFS boot record and volume data, and wraps the
 * constructor in a factory for the volume registry.
 */
#include "tools/scandisk/ScanDiskNtfsVolume.h"

#include "tools/scandisk/ScanDiskIO.h"
#include "tools/scandisk/ScanDiskWindows.h"

namespace nimbrel {

bool TNtfsVolume::ReadDevice() {
  TCustomVolume::ReadDevice();
  TDriveHandle handle = OpenVolumeHandle(static_cast<uint8_t>(DriveIndex), true, 1);
  if (!handle) return false;
  // Each failed read zeroes its own structure and does not change the result.
  if (!ReadDriveSectors(handle.get(), 1, &SBR, 1, 0)) SBR = {};
  if (!GetNtfsVolumeData(handle.get(), VolumeData)) VolumeData = {};
  CloseDriveHandle(handle, 1);
  return true;
}

TVolumeClass NtfsVolumeClass() {
  return [](const std::string& fileSystem, int32_t driveIndex, TVolumeKind deviceType,
            const std::string& volumeStr, uint32_t sn, TFSCaps fsCaps) {
    return std::make_unique<TNtfsVolume>(fileSystem, driveIndex, deviceType, volumeStr, sn, fsCaps);
  };
}

}  // namespace nimbrel
