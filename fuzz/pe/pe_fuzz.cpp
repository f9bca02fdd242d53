// PE files come from the examined machine: any bytes may be a damaged or hostile image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/pe/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform::pe;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parseVersionInfo(bytes);
  (void)parseStringBlock(bytes);
  auto image = PeImage::parse(viewSource(bytes));
  if (!image) return 0;
  for (const auto& e : image->resources()) (void)image->resourceData(e);
  if (auto info = image->versionInfo()) (void)info->value("ProductName");
  (void)image->loadString(1);
  (void)image->rvaToOffset(0x1000);
  return 0;
}
