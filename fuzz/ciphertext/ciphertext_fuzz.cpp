// Enciphered text comes from the settings file on disk and from web-service answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/talvoCryptTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text;
  try {
    nimbrel::DecryptTextWide(input, "fuzz pass phrase", text);
  } catch (const nimbrel::ECipherError&) {
  }
  return 0;
}
