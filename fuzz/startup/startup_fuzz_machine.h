// The startup engine's fuzz targets run against a machine of their own: a template machine in a
// temporary folder, its foundation started, removed when the run ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"

namespace nimbrel::fuzz {

inline void ensureStartupMachine() {
  static const bool ready = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-fuzz-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    static const std::filesystem::path root = pattern;
    platform::Machine::setCurrent(platform::Machine::open(root / "machine"));
    InitSystemInfo();
    InitCommonPaths();
    std::atexit([] {
      platform::Machine::setCurrent(nullptr);
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)ready;
}

}  // namespace nimbrel::fuzz
