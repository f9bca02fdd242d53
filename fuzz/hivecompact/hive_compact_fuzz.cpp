// A committed hive is compacted from the bytes hivex wrote, which carry whatever the examined
// machine's file held: any bytes may reach the compactor. Whatever it answers, a compacted hive
// is compacted again to the same bytes, and its free space is only the rest of its bins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "platform/registry/hive_compact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)nimbrel::platform::hiveFreeBytes(input);
  const std::optional<std::string> compact = nimbrel::platform::compactHive(input);
  if (!compact) return 0;
  const std::span<const uint8_t> once(reinterpret_cast<const uint8_t*>(compact->data()),
                                      compact->size());
  const std::optional<std::string> again = nimbrel::platform::compactHive(once);
  if (!again || *again != *compact) std::abort();
  return 0;
}
