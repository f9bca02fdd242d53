// A physical drive's image comes from the examined machine: any bytes may be a damaged master
// boot record with primary, extended and logical entries, chains that loop or run off the disk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/scandisk/ScanDiskObjects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [data, size](int64_t offset, uint8_t* sector) {
    if (offset < 0 || static_cast<uint64_t>(offset) > size ||
        size - static_cast<size_t>(offset) < 512)
      return false;
    std::memcpy(sector, data + offset, 512);
    return true;
  };
  for (const uint32_t bytesPerSector : {512u, 4096u}) {
    const auto entries = nimbrel::WalkPartitionTables(read, bytesPerSector, -1);
    // Four entries per table, at most 256 tables.
    if (entries.size() > 4 * 256) __builtin_trap();
    for (const auto& entry : entries) {
      if (entry.PartitionType == 0 || entry.StartingOffset < 0 || entry.PartitionLength < 0)
        __builtin_trap();
    }
  }
  return 0;
}
