// The brander's writing side reads a branding configuration file and the program file it copies:
// any bytes may stand in either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "products/ravelininstall/talvoResourceBrandingHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::ParseFileBrandRequest(bytes);
  std::string reason;
  (void)nimbrel::SetImageResource(bytes, "XML", "PARTNER.XML", "<BrandInfo/>", reason);
  return 0;
}
