// The texts the registry cleaner judges come from the examined machine's hives: command lines,
// quoted programs, environment strings, paths of any length. RegistryPathExists takes any text
// on a machine with a few files and answers without failing; a text it cannot judge (too short,
// a list or wildcard character) always exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "tools/registry/talvoRegistryFileReference.h"

namespace {

// A machine in a temporary folder for the whole run, with a program and a library on C:, removed
// at exit.
struct FuzzMachine {
  FuzzMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(root / "machine"));
    nimbrel::InitSystemInfo();
    nimbrel::platform::createDirectories("C:\\App");
    nimbrel::platform::writeWholeFile("C:\\App\\tool.exe", "MZ");
    nimbrel::platform::writeWholeFile("C:\\Program Files\\App\\lib.dll", "MZ");
  }
  ~FuzzMachine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzMachine machine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool exists = nimbrel::RegistryPathExists(text, false);
  const bool skipping = nimbrel::RegistryPathExists(text, true);
  if (exists && !skipping) __builtin_trap();  // skipping the Windows folder only adds "exists"
  if (text.find_first_of(",;|?*<>=") != std::string_view::npos && !exists) __builtin_trap();
  (void)nimbrel::PathExistsWithRedirection(text);
  (void)nimbrel::StartsWithWindowsFolder(text);
  return 0;
}
