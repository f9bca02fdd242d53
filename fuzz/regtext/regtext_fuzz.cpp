// .reg text comes from files the program imports and from fixtures: any bytes may be malformed.
// What parses is applied to a memory store, exported, and parsed again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry/memory_store.h"
#include "platform/registry/reg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto keys = parseRegText(bytes, &error);
  if (!keys) return 0;
  MemoryRegistryStore store;
  if (applyRegText(*keys, store, "HKEY_LOCAL_MACHINE") != regerr::Success) return 0;
  std::string text = exportRegText(store, "", "HKEY_LOCAL_MACHINE");
  if (!parseRegText(text, &error)) __builtin_trap();  // what we write must read back
  return 0;
}
