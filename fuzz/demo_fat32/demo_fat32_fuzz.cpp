// The FAT32 chain reader of the demo machine's tools over arbitrary image bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/demo/demo_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::demo::fat32RootFileChainOfBytes(image, "BACKUP  ZIP");
  return 0;
}
