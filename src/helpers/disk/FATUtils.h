// Tests on the attribute byte of a FAT directory entry, and the little-endian helpers the FAT
// and NTFS readers share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nimbrel {

static_assert(std::endian::native == std::endian::little,
              "the on-disk records are read as little-endian structures");

bool IsReadOnlyAttr(uint8_t a);
bool IsHiddenAttr(uint8_t a);
bool IsSystemAttr(uint8_t a);
bool IsVolumeLabelAttr(uint8_t a);
bool IsDirectoryAttr(uint8_t a);
bool IsArchiveAttr(uint8_t a);
bool IsLongNameAttr(uint8_t a);

//! One bit per true test, in table order: 0x01 read-only, 0x02 hidden, 0x04 system, 0x08 volume
//! label, 0x10 directory, 0x20 archive, 0x40 long name.
uint8_t GetAttributeSet(uint8_t a);

//! Reads a little-endian value of type T at p (no alignment needed).
template <typename T>
T LoadLE(const void* p) {
  T v{};
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void StoreLE(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

//! Data clusters of a volume plus 2: the first cluster number that lies beyond the volume; 0
//! when the boot sector gives no usable geometry.
uint64_t FATClusterLimit(uint32_t totalSectors, uint32_t firstDataSector,
                         uint8_t sectorsPerCluster);

//! Element classes of an allocation-table entry.
enum class TFATElementClass { ecUnknown, ecNotUsed, ecBad, ecNextInChain, ecEOF };

}  // namespace nimbrel
