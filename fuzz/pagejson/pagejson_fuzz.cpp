// Page requests arrive from any page that reaches the local server. The request reader and the
// JSON document's reading must agree on every text: the same requests, or both refusing it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "products/nimbrel/NBLProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto requests = nimbrel::ParsePageRequests(text);
  if (requests != nimbrel::ParsePageRequestsByDocument(text)) __builtin_trap();
  if (requests) {
    for (const auto& r : *requests) {
      if (r.registration)
        (void)nimbrel::ToWire(nimbrel::MakeViewRegistered(r.registration->querystr));
    }
  }
  return 0;
}
