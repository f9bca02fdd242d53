// Outside bytes read as a hosts file: split into lines as the hosts test splits them, each line
// taken apart into its address and host name and the address classified, as on Windows XP and on
// Windows 7.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "platform/text_file.h"
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const platform::TextFileContent content = platform::decodeTextFile(bytes, 1252);
  for (const std::string& line : platform::splitTextLines(content.text)) {
    const auto entry = ParseHostsLine(line);
    if (!entry) continue;
    (void)IsLocalHostsAddress(entry->IPAddress, false);
    (void)IsLocalHostsAddress(entry->IPAddress, true);
  }
  (void)platform::textLineSpans(platform::toUtf16(content.text));
  return 0;
}
