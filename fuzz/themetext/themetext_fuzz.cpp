// Feeds bytes to the component-text reader; whatever it accepts must write back and read again
// to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/talvoComponentText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const nimbrel::TComponentText object = nimbrel::ParseComponentText(text);
    const std::string written = nimbrel::WriteComponentText(object);
    const std::string again = nimbrel::WriteComponentText(nimbrel::ParseComponentText(written));
    if (again != written) std::abort();
  } catch (const nimbrel::EParserError&) {
  }
  return 0;
}
