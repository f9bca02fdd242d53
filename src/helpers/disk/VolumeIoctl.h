// The control codes the program sends to volumes, answered from the volume's image: drive
// geometry, partition information, NTFS volume data and NTFS file records (located through the
// MFT's run list). The structures are laid out as Windows lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "helpers/disk/VolumeHandle.h"

namespace nimbrel {

constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr uint32_t IOCTL_DISK_GET_PARTITION_INFO = 0x00074004;
constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr uint32_t FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
constexpr uint32_t FSCTL_GET_NTFS_FILE_RECORD = 0x00090068;
constexpr uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x002D4800;

//! Win32 error codes of the answers.
namespace ioctlerror {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidFunction = 1;
constexpr uint32_t NotReady = 21;
constexpr uint32_t ReadFault = 30;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t InsufficientBuffer = 122;
}  // namespace ioctlerror

//! MEDIA_TYPE values used.
constexpr uint32_t RemovableMedia = 11;
constexpr uint32_t FixedMedia = 12;

struct DISK_GEOMETRY {
  int64_t Cylinders;
  uint32_t MediaType;
  uint32_t TracksPerCylinder;
  uint32_t SectorsPerTrack;
  uint32_t BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct PARTITION_INFORMATION {
  int64_t StartingOffset;
  int64_t PartitionLength;
  uint32_t HiddenSectors;
  uint32_t PartitionNumber;
  uint8_t PartitionType;
  uint8_t BootIndicator;
  uint8_t RecognizedPartition;
  uint8_t RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct GET_LENGTH_INFORMATION {
  int64_t Length;
};

struct NTFS_VOLUME_DATA_BUFFER {
  int64_t VolumeSerialNumber;
  int64_t NumberSectors;
  int64_t TotalClusters;
  int64_t FreeClusters;
  int64_t TotalReserved;
  uint32_t BytesPerSector;
  uint32_t BytesPerCluster;
  uint32_t BytesPerFileRecordSegment;
  uint32_t ClustersPerFileRecordSegment;
  int64_t MftValidDataLength;
  int64_t MftStartLcn;
  int64_t Mft2StartLcn;
  int64_t MftZoneStart;
  int64_t MftZoneEnd;
};
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);

struct NTFS_FILE_RECORD_INPUT_BUFFER {
  int64_t FileReferenceNumber;
};

//! The fixed part of NTFS_FILE_RECORD_OUTPUT_BUFFER; the record's bytes follow at offset 12.
#pragma pack(push, 4)
struct NTFS_FILE_RECORD_OUTPUT_BUFFER {
  int64_t FileReferenceNumber;
  uint32_t FileRecordLength;
};
#pragma pack(pop)
constexpr size_t kFileRecordOutputHeader = 12;
static_assert(sizeof(NTFS_FILE_RECORD_OUTPUT_BUFFER) == kFileRecordOutputHeader);

//! DeviceIoControl on a volume or a physical drive. Returns a Win32 error code
//! (ioctlerror::Success on success) and the bytes written to out. FSCTL_GET_NTFS_FILE_RECORD
//! answers with the record asked for when it is in use, else with the nearest lower record in
//! use, as NTFS does; an image that is not NTFS gets InvalidFunction for the NTFS codes.
//! IOCTL_STORAGE_CHECK_VERIFY succeeds while the media is there (NotReady for a drive the drive
//! table marks not ready). A physical drive answers its geometry as a fixed disk of 255 heads and
//! 63 sectors per track, and its partition information as the whole disk (partition 0).
uint32_t DeviceIoControl(TVolumeHandle& volume, uint32_t code, const void* in, size_t inSize,
                         void* out, size_t outSize, size_t& bytesReturned);

}  // namespace nimbrel
