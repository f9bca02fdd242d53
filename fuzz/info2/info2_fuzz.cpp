// The INFO2 index of Windows XP's Recycle Bin comes from the examined machine: any bytes may be a
// damaged or hostile file. Every record that reads names its contents file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/recycle_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform::shell;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (uint32_t codePage : {1252u, 65001u}) {
    auto file = parseInfo2(bytes, codePage);
    if (!file) continue;
    if (file->header.size() != 20 || (size - 20) / file->recordSize != file->records.size()) {
      __builtin_trap();
    }
    for (const Info2Record& r : file->records) (void)info2ItemName(r);
  }
  return 0;
}
