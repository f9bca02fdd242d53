// PE files come from the examined machine: any bytes may be a damaged or hostile image, its
// certificate table included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/pe/pe_image.h"
#include "platform/trust/authenticode.h"
#include "platform/trust/certificate_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pe::parseVersionInfo(bytes);
  (void)pe::parseStringBlock(bytes);
  (void)trust::serializedProperty(bytes, trust::kCertPropCertificate);
  auto image = pe::PeImage::parse(pe::viewSource(bytes));
  if (!image) return 0;
  for (const auto& e : image->resources()) (void)image->resourceData(e);
  if (auto info = image->versionInfo()) (void)info->value("ProductName");
  (void)image->loadString(1);
  (void)image->iconFile();
  (void)image->rvaToOffset(0x1000);
  static const trust::MemoryCertificateStore noStores;
  (void)trust::verifyImage(*image, noStores);
  return 0;
}
