// Startup command lines come from the examined machine (Run values, shortcuts, Winlogon,
// BootExecute, service image paths): any text is split into its program and parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "startup_fuzz_machine.h"
#include "tools/startup/talvoFileSummary.h"
#include "tools/startup/talvoStartupItemsWinlogon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  fuzz::ensureStartupMachine();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  for (bool findLocation : {true, false}) {
    TtalvoFileSummary summary;
    summary.SetFindLocation(findLocation);
    summary.SetFullCommandLine(line);
    std::string full = summary.FullCommandLine();
    if (full.compare(0, summary.FileName().size(), summary.FileName()) != 0) __builtin_trap();
    (void)summary.ShortLoweredFileName();
  }
  (void)TtalvoFileSummary::PrepareFileName(line);
  (void)BootExecuteCommandLine(platform::trimText(line));
  return 0;
}
