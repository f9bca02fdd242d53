// A $I file of the Recycle Bin comes from the examined machine: any bytes may be a damaged or
// hostile record. What reads is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/recycle_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform::shell;
  auto info = parseRecycleInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  auto again = parseRecycleInfo(makeRecycleInfo(*info));
  if (!again || again->size != info->size || again->deleted != info->deleted) __builtin_trap();
  return 0;
}
