// Firefox's profiles.ini comes from the examined machine, and the folders it names are where the
// cache cleanup deletes: any bytes may be a damaged or hostile list. Every folder read from it
// ends with a backslash and never climbs out with "..".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& folder : nimbrel::ParseFirefoxProfilesIni(text, "C:\\Base\\")) {
    if (folder.empty() || folder.back() != '\\' || folder.find('/') != std::string::npos)
      __builtin_trap();
    if (("\\" + folder).find("\\..\\") != std::string::npos) __builtin_trap();
  }
  return 0;
}
