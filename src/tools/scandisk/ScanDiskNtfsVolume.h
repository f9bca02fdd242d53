// The NTFS volume class of the drive-check engine ("NTFS").
#pragma once

#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/VolumeIoctl.h"
#include "tools/scandisk/ScanDiskObjects.h"

namespace nimbrel {

class TNtfsVolume : public TCustomVolume {
 public:
  using TCustomVolume::TCustomVolume;

  //! The base's reads, then the first sector and the NTFS volume data through one read-only open
  //! of the volume; false when the volume cannot be opened.
  bool ReadDevice() override;

  TNTFSBootRecord SBR{};
  NTFS_VOLUME_DATA_BUFFER VolumeData{};
};

//! The class as the volume registry makes it.
TVolumeClass NtfsVolumeClass();

}  // namespace nimbrel
