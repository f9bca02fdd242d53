// Paths, wildcard patterns, environment strings and stored attribute texts come from the examined
// machine (hive values, shortcuts, extended attributes). Any text is parsed; a parsed path written
// back parses to itself, and its mapping never leaves the drive folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/winpath.h"

namespace {

// A machine in a temporary folder for the whole run, removed at exit.
struct FuzzMachine {
  FuzzMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    auto machine = nimbrel::platform::Machine::open(root / "machine");
    nimbrel::platform::Machine::setCurrent(machine);
    drive = std::filesystem::weakly_canonical(machine->driveFolder('C'));
  }
  ~FuzzMachine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::filesystem::path drive;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform;
  static FuzzMachine machine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::error_code ec;
  if (auto parsed = parseWinPath(text, ec)) {
    std::string again = parsed->str();
    auto reparsed = parseWinPath(again, ec);
    if (!reparsed || reparsed->str() != again) __builtin_trap();
    if (parsed->drive == 'C') {
      if (auto mapped = toLinuxPath(*parsed, ec)) {
        auto rel = mapped->lexically_normal().lexically_relative(machine.drive);
        if (rel.empty() || *rel.begin() == "..") __builtin_trap();
      }
    }
  }

  const size_t split = text.find('\n');
  if (split != std::string_view::npos) {
    (void)matchesWildcard(text.substr(0, split), text.substr(split + 1));
  }
  EnvironmentBlock env{{"SystemRoot", "C:\\Windows"}, {"X", "%X%"}};
  std::string expanded = expandEnvironmentStrings(text, env);
  if (expanded.size() > text.size() * 11 + 1) __builtin_trap();  // "%X%" grows nothing itself
  (void)parseStoredAttributeText(text);
  return 0;
}
