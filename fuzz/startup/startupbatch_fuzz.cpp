// Batch and configuration files come from the examined machine: any text is scanned for the
// lines that start programs, under the rules of AUTOEXEC, CONFIG and WINSTART.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/startup/talvoStartupItemsFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const TtalvoStartupItemBAT::BatchRules rules[] = {
      {{"rem "}, {"lh "}, {".exe", ".com", ".bat"}, {}},
      {{"rem ", ";"}, {"device=", "country="}, {".exe", ".sys"}, {}},
  };
  for (const auto& r : rules) {
    for (const BatchLine& line : ParseBatchLines(text, r)) {
      if (line.command.empty() || line.command.size() > text.size()) __builtin_trap();
    }
  }
  return 0;
}
