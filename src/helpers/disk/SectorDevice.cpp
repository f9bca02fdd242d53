/*
 * Moves runs of sectors between a caller's buffer and one of three backings: a numbered drive, an
 * open volume handle or a vector of bytes. The drive version cuts a transfer into parts and leaves
 * errors to the sector layer. The other two first turn the sectors into a byte range and raise
 * EReadError, for writes too, when that range is refused or not moved in full. No position is kept
 * between calls, so each call stands alone.
 */
#include "helpers/disk/SectorDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "helpers/talvoWindowTools.h"

namespace nimbrel {

namespace {

// Byte range of a sector transfer; false when it overflows or starts before the volume.
bool byteRange(int64_t startSector, uint32_t count, uint32_t sectorSize, uint64_t& offset,
               uint64_t& size) {
  if (startSector < 0) return false;
  // Two 32-bit factors cannot overflow the 64-bit product, so only the start and the end need
  // checks.
  size = static_cast<uint64_t>(count) * sectorSize;
  const uint64_t start = static_cast<uint64_t>(startSector);
  // Dividing the limit tests the product before it is formed; a sector size of 0 skips the
  // division and gives an empty range at 0.
  if (sectorSize != 0 && start > std::numeric_limits<uint64_t>::max() / sectorSize) return false;
  offset = start * sectorSize;
  return offset <= std::numeric_limits<uint64_t>::max() - size;
}

}  // namespace

namespace {

// The sector layer moves at most 65535 sectors at a time: transfer(part, bytes, startSector) for
// each part of a larger transfer, in order.
template <typename Byte, typename Transfer>
void inParts(int64_t startSector, uint32_t count, uint32_t sectorSize, Byte* bytes,
             Transfer transfer) {
  while (count > 0) {
    // With 70000 sectors the first part takes 65535 and the second 4465; a count of 0 makes no
    // call. An exception from a part leaves the loop, with the earlier parts already moved.
    const uint16_t part = static_cast<uint16_t>(std::min<uint32_t>(count, 0xFFFF));
    transfer(part, bytes, startSector);
    bytes += static_cast<size_t>(part) * sectorSize;
    startSector += part;
    count -= part;
  }
}

}  // namespace

void TDriveSectorDevice::Read(int64_t startSector, uint32_t count, uint32_t sectorSize,
                              void* buffer) {
  inParts(startSector, count, sectorSize, static_cast<uint8_t*>(buffer),
          [&](uint16_t part, uint8_t* out, int64_t start) {
            ReadSectors(drive_, part, out, sectorSize, start);
          });
}

void TDriveSectorDevice::Write(int64_t startSector, uint32_t count, uint32_t sectorSize,
                               const void* buffer) {
  inParts(startSector, count, sectorSize, static_cast<const uint8_t*>(buffer),
          [&](uint16_t part, const uint8_t* in, int64_t start) {
            WriteSectors(drive_, part, in, sectorSize, start);
          });
}

void THandleSectorDevice::Read(int64_t startSector, uint32_t count, uint32_t sectorSize,
                               void* buffer) {
  uint64_t offset = 0, size = 0;
  // The volume's size is not tested here: a read past the end comes back short and fails below.
  if (!byteRange(startSector, count, sectorSize, offset, size)) {
    throw EReadError(ReadErrorText(startSector, handle_.letter(), std::strerror(EINVAL)));
  }
  const int64_t n = handle_.readAt(offset, buffer, static_cast<size_t>(size));
  if (n != static_cast<int64_t>(size)) {
    // errno is set only when n is negative; a short transfer leaves it stale, so EIO stands in.
    throw EReadError(
        ReadErrorText(startSector, handle_.letter(), std::strerror(n < 0 ? errno : EIO)));
  }
}

void THandleSectorDevice::Write(int64_t startSector, uint32_t count, uint32_t sectorSize,
                                const void* buffer) {
  uint64_t offset = 0, size = 0;
  // Writing past the end of an image file would make it grow, so the range must fit first. Testing
  // offset before the subtraction keeps it from wrapping.
  if (!byteRange(startSector, count, sectorSize, offset, size) || offset > handle_.size() ||
      size > handle_.size() - offset) {
    throw EReadError(ReadErrorText(startSector, handle_.letter(), std::strerror(ENOSPC)));
  }
  const int64_t n = handle_.writeAt(offset, buffer, static_cast<size_t>(size));
  if (n != static_cast<int64_t>(size)) {
    throw EReadError(
        ReadErrorText(startSector, handle_.letter(), std::strerror(n < 0 ? errno : EIO)));
  }
}

uint8_t THandleSectorDevice::Drive() const {
  const char l = handle_.letter();
  // Drive C gives 3; a handle opened without a letter, such as a physical drive's, gives 0.
  return l >= 'A' && l <= 'Z' ? static_cast<uint8_t>(l - 'A' + 1) : 0;
}

void TMemorySectorDevice::Read(int64_t startSector, uint32_t count, uint32_t sectorSize,
                               void* buffer) {
  uint64_t offset = 0, size = 0;
  if (!byteRange(startSector, count, sectorSize, offset, size) || offset > bytes_.size() ||
      size > bytes_.size() - offset) {
    throw EReadError(ReadErrorText(startSector, '?', std::strerror(EIO)));
  }
  for (int64_t bad : badSectors) {
    const uint64_t badOffset = static_cast<uint64_t>(bad) * 512;
    // Bad sectors count in 512 bytes whatever sectorSize is: bad sector 5 covers bytes 2560 to
    // 3071, so reading sector 1 of 2048 bytes (2048 to 4095) fails. This runs before the copy, so
    // a failed read leaves the buffer as it was.
    if (bad >= 0 && badOffset < offset + size && badOffset + 512 > offset) {
      throw EReadError(ReadErrorText(startSector, '?', std::strerror(EIO)));
    }
  }
  // An empty vector may have a null data(), which memcpy does not accept even for 0 bytes.
  if (size > 0) std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(size));
}

void TMemorySectorDevice::Write(int64_t startSector, uint32_t count, uint32_t sectorSize,
                                const void* buffer) {
  uint64_t offset = 0, size = 0;
  if (!byteRange(startSector, count, sectorSize, offset, size) || offset > bytes_.size() ||
      size > bytes_.size() - offset) {
    throw EReadError(ReadErrorText(startSector, '?', std::strerror(ENOSPC)));
  }
  if (size > 0) std::memcpy(bytes_.data() + offset, buffer, static_cast<size_t>(size));
}

void PumpDiskMessages() { PumpWindowMessages(); }

}  // namespace nimbrel
