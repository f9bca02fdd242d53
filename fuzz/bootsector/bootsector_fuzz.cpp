// The first sector of a drive image comes from the examined machine: any bytes may be a damaged
// FAT, exFAT or NTFS boot sector.
#include <cstddef>
#include <cstdint>

#include "helpers/talvoSystemInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto g = nimbrel::ParseBootSectorGeometry(data, size)) {
    // A geometry that was accepted describes whole sectors and clusters.
    if (g->bytesPerSector == 0 || g->sectorsPerCluster == 0) __builtin_trap();
  }
  return 0;
}
