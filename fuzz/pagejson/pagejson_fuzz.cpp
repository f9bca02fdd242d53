// Page requests arrive from any page that reaches the local server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "products/nimbrel/NBLProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto requests = nimbrel::ParsePageRequests(text)) {
    for (const auto& r : *requests) {
      if (r.registration)
        (void)nimbrel::ToWire(nimbrel::MakeViewRegistered(r.registration->querystr));
    }
  }
  return 0;
}
