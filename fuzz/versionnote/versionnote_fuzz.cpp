// The version note is looked for in every file of the machine the command runner is asked to
// start: any bytes may be a damaged or hostile ELF image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/pe/version_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pe::parseVersionNote(bytes);
  (void)pe::readVersionNote(*pe::viewSource(bytes));
  return 0;
}
