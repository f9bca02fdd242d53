// The SSD scan's answer is XML from the engine library: any bytes may arrive. Every drive read
// from it has a one-character ASCII letter and is a solid-state or trim-capable drive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/defrag/talvoSSDTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (const nimbrel::TtalvoSSDDrive& drive : nimbrel::ParseSSDDrivesData(xml)) {
    if (static_cast<unsigned char>(drive.DriveLetter()) >= 0x80) __builtin_trap();
    if (!drive.IsSSD() && !drive.IsTrimCapable()) __builtin_trap();
  }
  return 0;
}
