/*
 * Sets up a FAT volume object and reads its boot sector. The constructor settles the FAT kind from
 * the file system name, ReadDevice fills the sector buffer through the ScanDiskIO layer, and
 * FatVolumeClass wraps construction in a factory.
 */
#include "tools/scandisk/ScanDiskFatVolume.h"

#include "platform/text.h"
#include "tools/scandisk/ScanDiskIO.h"

namespace nimbrel {

TFatVolume::TFatVolume(std::string fileSystem, int32_t driveIndex, TVolumeKind deviceType,
                       std::string volumeStr, uint32_t sn, TFSCaps fsCaps)
    : TCustomVolume(std::move(fileSystem), driveIndex, deviceType, std::move(volumeStr), sn,
                    fsCaps) {
  if (platform::iequals(FileSystem, "FAT16")) {
    Kind = TKind::fat16;
  } else if (platform::iequals(FileSystem, "FAT32")) {
    Kind = TKind::fat32;
  }
}

bool TFatVolume::ReadDevice() {
  TCustomVolume::ReadDevice();
  TDriveHandle handle = OpenVolumeHandle(static_cast<uint8_t>(DriveIndex), true, 1);
  if (!handle) return false;
  // A failed read still gives true, with the buffer zeroed so that no bytes of an earlier read
  // remain.
  if (!ReadDriveSectors(handle.get(), 1, SBR.data(), 1, 0)) SBR.fill(0);
  CloseDriveHandle(handle, 1);
  return true;
}

TVolumeClass FatVolumeClass() {
  return [](const std::string& fileSystem, int32_t driveIndex, TVolumeKind deviceType,
            const std::string& volumeStr, uint32_t sn, TFSCaps fsCaps) {
    return std::make_unique<TFatVolume>(fileSystem, driveIndex, deviceType, volumeStr, sn, fsCaps);
  };
}

}  // namespace nimbrel
