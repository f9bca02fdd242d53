// The answers of the hints and the update services: XML from the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "products/nimbrel/talvoNBLHints.h"
#include "products/nimbrel/talvoNBLUpdateHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    nimbrel::THintsAnswer answer = nimbrel::ParseHintsAnswer(text);
    (void)nimbrel::NBLHintsScriptText(answer.HintsHTML);
  } catch (const nimbrel::EHintsLoader&) {
  }
  std::string url;
  bool required = false;
  (void)nimbrel::ParseUpdateAnswer(text, url, required);
  return 0;
}
