/*
 * Answers a volume's control codes from its image. DeviceIoControl clears the byte count and picks
 * a handler by code, and the fixed-size answers leave through one shared copy step. Geometry and
 * partition answers parse the boot sector again on each call, while the NTFS codes share one
 * reader kept in the handle's ioctlState by the first call that manages to build it. File records
 * are copied out separately, because their length comes from the volume.
 */
#include "helpers/disk/VolumeIoctl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "helpers/disk/NTFSUtils.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"

namespace nimbrel {

namespace {

// What the NTFS answers of one handle keep between calls.
struct NtfsState {
  // The table reader is built from device and boot, so mft is declared last and destroyed first.
  // The state lives on the heap, which keeps the addresses of both members fixed.
  explicit NtfsState(const TVolumeHandle& volume) : device(volume) {}
  THandleSectorDevice device;
  TNTFSBootRecord boot{};
  std::unique_ptr<TMFT> mft;
};

bool readBoot(TVolumeHandle& volume, uint8_t* sector) {
  // A short read fails like an error, so an image under 512 bytes has no boot sector.
  return volume.readAt(0, sector, 512) == 512;
}

bool isNtfsBoot(const uint8_t* sector) { return std::memcmp(sector + 3, "NTFS    ", 8) == 0; }

// The NTFS reader of a handle, made on first use; nullptr when the image is not NTFS or its
// structures cannot be read.
NtfsState* ntfsOf(TVolumeHandle& volume) {
  // ioctlState is untyped, so this cast holds only while NtfsState is the one type stored there.
  if (volume.ioctlState) return static_cast<NtfsState*>(volume.ioctlState.get());
  auto state = std::make_shared<NtfsState>(volume);
  uint8_t sector[512];
  if (!readBoot(volume, sector) || !isNtfsBoot(sector)) return nullptr;
  std::memcpy(&state->boot, sector, sizeof(state->boot));
  try {
    state->mft = std::make_unique<TMFT>(state->device, state->boot);
  } catch (const std::exception&) {
    return nullptr;
  }
  // Stored only once the table reader exists: after a failure the slot stays empty and the next
  // call tries again from the boot sector.
  volume.ioctlState = state;
  return state.get();
}

// Copies a whole structure or nothing. A buffer that is too small leaves returned as the caller
// set it, which DeviceIoControl has made 0.
uint32_t answer(const void* value, size_t size, void* out, size_t outSize, size_t& returned) {
  if (out == nullptr || outSize < size) return ioctlerror::InsufficientBuffer;
  std::memcpy(out, value, size);
  returned = size;
  return ioctlerror::Success;
}

uint32_t fileRecord(TVolumeHandle& volume, const void* in, size_t inSize, void* out, size_t outSize,
                    size_t& returned) {
  if (in == nullptr || inSize < sizeof(NTFS_FILE_RECORD_INPUT_BUFFER)) {
    return ioctlerror::InvalidParameter;
  }
  NtfsState* ntfs = ntfsOf(volume);
  if (ntfs == nullptr) return ioctlerror::InvalidFunction;
  TMFT& mft = *ntfs->mft;
  const uint32_t recordSize = mft.RecordSize();
  // The room is checked before any record is read, so a short buffer fails whatever the search
  // would find.
  if (out == nullptr || outSize < kFileRecordOutputHeader + recordSize) {
    return ioctlerror::InsufficientBuffer;
  }
  int64_t wanted = 0;
  std::memcpy(&wanted, in, sizeof(wanted));
  wanted = RecordNumberOf(static_cast<uint64_t>(wanted));
  if (mft.Count() <= 0) return ioctlerror::InvalidParameter;
  // Searches downwards from the record asked for. With 100 records, a request for 100 starts at
  // 99; if 99 and 98 are free and 97 is in use, the answer is 97. The caller learns of the
  // substitution only from the number in the header.
  for (int64_t n = std::min(wanted, mft.Count() - 1); n >= 0; --n) {
    const uint8_t* record = nullptr;
    try {
      record = mft.GetFilerecord(n);
    } catch (const std::exception&) {
      // A record that cannot be read is not known to be free: the request fails, so that no
      // caller counts it as not in use.
      return ioctlerror::ReadFault;
    }
    // Offset 22 holds the record's flags, and bit 0 marks it in use. A deleted record can still
    // begin with FILE, so both tests are needed.
    if (std::memcmp(record, "FILE", 4) != 0 || (LoadLE<uint16_t>(record + 22) & 0x0001) == 0) {
      continue;
    }
    NTFS_FILE_RECORD_OUTPUT_BUFFER header{n, recordSize};
    auto* bytes = static_cast<uint8_t*>(out);
    std::memcpy(bytes, &header, kFileRecordOutputHeader);
    std::memcpy(bytes + kFileRecordOutputHeader, record, recordSize);
    returned = kFileRecordOutputHeader + recordSize;
    return ioctlerror::Success;
  }
  // Reached when no record from the starting one down to 0 is in use.
  return ioctlerror::InvalidParameter;
}

// Free clusters from $Bitmap (record 6); nullopt when it cannot be read. Clusters the image does
// not hold count as in use.
std::optional<int64_t> freeClusters(NtfsState& ntfs, int64_t totalClusters, uint64_t imageBytes) {
  try {
    const int64_t clusterBytes = static_cast<int64_t>(SectorsPerCluster(ntfs.boot)) * 512;
    // Bounds the bitmap scan by what the image really holds. For 1000 clusters with an image of
    // 900, held is 900 and the count of used clusters starts at 100.
    const int64_t held =
        std::min(totalClusters,
                 clusterBytes > 0 ? static_cast<int64_t>(imageBytes) / clusterBytes : int64_t{0});
    const std::vector<uint8_t> bitmap = ReadVolumeBitmap(*ntfs.mft, held);
    int64_t used = totalClusters - held;
    for (int64_t bit = 0; bit < held; ++bit) {
      // The lowest bit of a byte is its first cluster: cluster 10 is bit 2 of byte 1.
      if ((bitmap[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) ++used;
    }
    return totalClusters - used;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

uint32_t volumeData(TVolumeHandle& volume, void* out, size_t outSize, size_t& returned) {
  NtfsState* ntfs = ntfsOf(volume);
  if (ntfs == nullptr) return ioctlerror::InvalidFunction;
  const TNTFSBootRecord& boot = ntfs->boot;
  NTFS_VOLUME_DATA_BUFFER data{};
  data.VolumeSerialNumber = static_cast<int64_t>(boot.VolumeSerial);
  data.NumberSectors = boot.SectorsInVolume;
  const uint32_t perCluster = SectorsPerCluster(boot);
  data.TotalClusters = perCluster ? boot.SectorsInVolume / perCluster : 0;
  // An unreadable bitmap is reported as 0 free clusters, and the call still succeeds.
  data.FreeClusters = freeClusters(*ntfs, data.TotalClusters, volume.size()).value_or(0);
  data.BytesPerSector = boot.BytesPerSector;
  data.BytesPerCluster = static_cast<uint32_t>(boot.BytesPerSector) * perCluster;
  data.BytesPerFileRecordSegment = kMFTRecordSize;
  // Stays 0 when one cluster holds a whole record. With 1024-byte records, 512-byte clusters give
  // 2. The max keeps a cluster size of 0 from dividing by zero.
  data.ClustersPerFileRecordSegment = data.BytesPerCluster >= kMFTRecordSize
                                          ? 0
                                          : kMFTRecordSize / std::max(1U, data.BytesPerCluster);
  data.MftValidDataLength = ntfs->mft->Count() * kMFTRecordSize;
  data.MftStartLcn = boot.LCNofVCN0;
  data.Mft2StartLcn = boot.LCNofVCN0Mirror;
  data.MftZoneStart = boot.LCNofVCN0;
  data.MftZoneEnd = boot.LCNofVCN0 + data.TotalClusters / 8;  // the default zone: an eighth
  return answer(&data, sizeof(data), out, outSize, returned);
}

// Heads, sectors per track and hidden sectors from a FAT or NTFS boot sector.
struct BootGeometry {
  uint32_t heads = 255;
  uint32_t sectorsPerTrack = 63;
  uint32_t hidden = 0;
  uint8_t partitionType = 0;
};

// Without a full sector ending in 55 AA the defaults come back: 255 heads, 63 sectors, nothing
// hidden, type 0.
BootGeometry bootGeometry(TVolumeHandle& volume) {
  BootGeometry g;
  uint8_t s[512];
  if (!readBoot(volume, s) || s[510] != 0x55 || s[511] != 0xAA) return g;
  const uint16_t spt = LoadLE<uint16_t>(s + 24);
  const uint16_t heads = LoadLE<uint16_t>(s + 26);
  // Both values are taken or neither, so the cylinder division never meets a zero divisor.
  if (spt != 0 && heads != 0) {
    g.sectorsPerTrack = spt;
    g.heads = heads;
  }
  g.hidden = LoadLE<uint32_t>(s + 28);
  // FAT32 keeps its type label at offset 82, FAT12 and FAT16 at 54, because its boot sector has
  // more fields before it. No match leaves type 0, which is reported as an unrecognized partition.
  if (isNtfsBoot(s)) {
    g.partitionType = 0x07;
  } else if (std::memcmp(s + 82, "FAT32   ", 8) == 0) {
    g.partitionType = 0x0C;
  } else if (std::memcmp(s + 54, "FAT16   ", 8) == 0) {
    g.partitionType = 0x06;
  } else if (std::memcmp(s + 54, "FAT12   ", 8) == 0) {
    g.partitionType = 0x01;
  }
  return g;
}

}  // namespace

uint32_t DeviceIoControl(TVolumeHandle& volume, uint32_t code, const void* in, size_t inSize,
                         void* out, size_t outSize, size_t& bytesReturned) {
  bytesReturned = 0;
  switch (code) {
    case IOCTL_STORAGE_CHECK_VERIFY: {
      if (!volume.isPhysicalDrive()) {
        // Only a drive row marked not ready fails; without a machine or a row the check succeeds.
        auto machine = platform::Machine::current();
        auto drive = machine ? machine->drive(volume.letter()) : std::nullopt;
        if (drive && !drive->ready) return ioctlerror::NotReady;
      }
      return ioctlerror::Success;
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      const BootGeometry g = volume.isPhysicalDrive() ? BootGeometry{} : bootGeometry(volume);
      DISK_GEOMETRY geometry{};
      geometry.BytesPerSector = 512;
      geometry.SectorsPerTrack = g.sectorsPerTrack;
      geometry.TracksPerCylinder = g.heads;
      // Rounds down to whole cylinders: 1 GiB is 2097152 sectors, and over 255 * 63 = 16065 that
      // gives 130. Heads and sectors come from 16-bit fields, so their product fits in 32 bits.
      geometry.Cylinders =
          static_cast<int64_t>(volume.size() / 512 / (g.heads * g.sectorsPerTrack));
      geometry.MediaType = FixedMedia;
      if (auto machine = platform::Machine::current(); machine && !volume.isPhysicalDrive()) {
        auto drive = machine->drive(volume.letter());
        if (drive && drive->type == platform::DriveType::Removable) {
          geometry.MediaType = RemovableMedia;
        }
      }
      return answer(&geometry, sizeof(geometry), out, outSize, bytesReturned);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      PARTITION_INFORMATION info{};
      if (volume.isPhysicalDrive()) {
        info.PartitionLength = static_cast<int64_t>(volume.size());
        return answer(&info, sizeof(info), out, outSize, bytesReturned);
      }
      const BootGeometry g = bootGeometry(volume);
      // The hidden sectors are those before the partition, so 63 of them give a starting offset of
      // 32256 bytes.
      info.StartingOffset = static_cast<int64_t>(g.hidden) * 512;
      info.PartitionLength = static_cast<int64_t>(volume.size());
      info.HiddenSectors = g.hidden;
      info.PartitionNumber = 1;
      info.PartitionType = g.partitionType;
      info.RecognizedPartition = g.partitionType != 0;
      return answer(&info, sizeof(info), out, outSize, bytesReturned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      GET_LENGTH_INFORMATION length{static_cast<int64_t>(volume.size())};
      return answer(&length, sizeof(length), out, outSize, bytesReturned);
    }
    case FSCTL_GET_NTFS_VOLUME_DATA:
      return volumeData(volume, out, outSize, bytesReturned);
    case FSCTL_GET_NTFS_FILE_RECORD:
      return fileRecord(volume, in, inSize, out, outSize, bytesReturned);
    default:
      return ioctlerror::InvalidFunction;
  }
}

}  // namespace nimbrel
