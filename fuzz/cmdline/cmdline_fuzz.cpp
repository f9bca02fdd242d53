// Command lines come from the examined machine (startup entries, tasks, uninstall strings): any
// text is taken apart the way Windows does it, and arguments written back must read the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands/builtin_commands.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv = commandLineToArgv(line);
  (void)splitProgram(line, [](std::string_view p) { return p.size() % 3 == 0; });
  (void)commands::cmdInnerCommand(line, [](std::string_view p) { return !p.empty(); });
  (void)commands::hasCommandOperators(line);
  // Arguments after the program survive quoting (the program itself takes no escapes and
  // cannot hold a quote).
  if (!argv.empty()) {
    argv[0].assign(1, 'p');
    if (commandLineToArgv(joinCommandLine(argv)) != argv) __builtin_trap();
  }
  return 0;
}
