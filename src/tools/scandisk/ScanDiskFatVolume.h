// The FAT volume class of the drive-check engine ("FAT", "FAT12", "FAT16", "FAT32").
#pragma once

#include <array>
#include <cstdint>

#include "tools/scandisk/ScanDiskObjects.h"

namespace nimbrel {

enum class TKind : uint8_t { fat12, fat16, fat32 };

//! The first sector of a FAT volume, its boot record.
using TSBR = std::array<uint8_t, 512>;

class TFatVolume : public TCustomVolume {
 public:
  //! Kind from the name: fat12 for "FAT12" and "FAT", fat16 for "FAT16", fat32 for "FAT32" (any
  //! case).
  TFatVolume(std::string fileSystem, int32_t driveIndex, TVolumeKind deviceType,
             std::string volumeStr, uint32_t sn, TFSCaps fsCaps);

  //! The base's reads, then the first sector through a read-only open of the volume; false when
  //! the volume cannot be opened.
  bool ReadDevice() override;

  TKind Kind = TKind::fat12;
  TSBR SBR{};
};

//! The class as the volume registry makes it.
TVolumeClass FatVolumeClass();

}  // namespace nimbrel
