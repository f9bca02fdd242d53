// Shell links come from the examined machine: any bytes may be a damaged or hostile .lnk file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/shell/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform::shell;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto link = parseShellLink(bytes);
  // What a listing reads of a link refuses the same bytes and names the same target.
  auto listed = parseShellLinkTarget(bytes);
  if (listed.has_value() != link.has_value()) __builtin_trap();
  if (!link) return 0;
  if (listed->path != link->targetPath() || listed->arguments != link->arguments.value_or(""))
    __builtin_trap();
  (void)link->targetPath();
  (void)link->environmentPath();
  (void)link->iconEnvironmentPath();
  (void)link->tracker();
  (void)link->knownFolder();
  (void)link->specialFolder();
  if (link->idList) (void)idListComponents(*link->idList);
  // What was read can be written again and reads back (unless a part no longer fits its field,
  // which the writer reports).
  try {
    if (!parseShellLink(serializeShellLink(*link))) __builtin_trap();
  } catch (const std::length_error&) {
  }
  // Pointed at another target, it still writes and reads back, naming that target.
  (void)relativeLinkPath("C:\\Users\\User\\Desktop", link->targetPath());
  const ShellLink target = makeFileLink('C', {{"Tools", true}, {"new.exe", false, 7}}, {});
  retargetShellLink(*link, target, relativeLinkPath("C:\\Users", "C:\\Tools\\new.exe"));
  try {
    auto back = parseShellLink(serializeShellLink(*link));
    if (!back || back->targetPath() != "C:\\Tools\\new.exe") __builtin_trap();
  } catch (const std::length_error&) {
  }
  return 0;
}
