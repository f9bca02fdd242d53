/*
 * Tests attribute bytes bit by bit, gathers the results into one set and computes the cluster
 * bound used to check chains.
 */
#include "helpers/disk/FATUtils.h"

namespace nimbrel {

// 0x0F marks a long-name entry and sets all four low bits, so these four tests exclude it.
bool IsReadOnlyAttr(uint8_t a) { return (a & 0x01) != 0 && a != 0x0F; }
bool IsHiddenAttr(uint8_t a) { return (a & 0x02) != 0 && a != 0x0F; }
bool IsSystemAttr(uint8_t a) { return (a & 0x04) != 0 && a != 0x0F; }
bool IsVolumeLabelAttr(uint8_t a) { return (a & 0x08) != 0 && a != 0x0F; }
bool IsDirectoryAttr(uint8_t a) { return (a & 0x10) != 0; }
bool IsArchiveAttr(uint8_t a) { return (a & 0x20) != 0; }
bool IsLongNameAttr(uint8_t a) { return a == 0x0F; }

// 0x27 gives 0x27, but 0x0F gives only 0x40.
uint8_t GetAttributeSet(uint8_t a) {
  uint8_t set = 0;
  if (IsReadOnlyAttr(a)) set |= 0x01;
  if (IsHiddenAttr(a)) set |= 0x02;
  if (IsSystemAttr(a)) set |= 0x04;
  if (IsVolumeLabelAttr(a)) set |= 0x08;
  if (IsDirectoryAttr(a)) set |= 0x10;
  if (IsArchiveAttr(a)) set |= 0x20;
  if (IsLongNameAttr(a)) set |= 0x40;
  return set;
}

uint64_t FATClusterLimit(uint32_t totalSectors, uint32_t firstDataSector,
                         uint8_t sectorsPerCluster) {
  // Also prevents the unsigned subtraction from wrapping.
  if (sectorsPerCluster == 0 || totalSectors <= firstDataSector) return 0;
  // Clusters are numbered from 2: (65536 - 536) / 4 + 2 = 16252, so 16251 is the last.
  return (totalSectors - firstDataSector) / sectorsPerCluster + 2;
}

}  // namespace nimbrel
