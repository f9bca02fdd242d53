// A program file's brand resource ("PARTNER.XML") is read from the file's own resources: any
// bytes may stand there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "products/ravelininstall/talvoResourceBrandingHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::ParseBrandInfo(bytes);
  return 0;
}
