// The fuzzer's bytes are a FAT volume on an in-memory device: the own FAT checker runs over it
// whole, with "No Write", the read test and the verification pass, and must leave it untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/scandisk/fat/FatChecker.h"
#include "tools/scandisk/fat_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::vector<uint8_t> image(data, data + size);
  nimbrel::test::MemoryFatDevice device(image);
  nimbrel::fatcheck::TFatRunSettings settings;
  settings.NoWrite = true;
  settings.Verbose = true;
  nimbrel::fatcheck::TFatCheck check(settings, {});
  check.Run({});
  if (device.bytes != image) std::abort();
  return 0;
}
