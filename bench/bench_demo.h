// What the benchmarks of the demo machine share: a fresh demo machine in a temporary folder,
// current while it lives, a host program's run, and the timings of bench_timing.h.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench_timing.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/host_programs.h"
#include "platform/machine.h"
#include "tools/demo/demo_machine.h"

namespace nimbrel::bench {

//! Whether the host program (argv[0] and its arguments) started and exited with 0.
inline bool runsCleanly(const std::vector<std::string>& argv) {
  const platform::HostProgramResult r = platform::runHostProgram(argv);
  return r.started && r.exitCode == 0;
}

//! The demo machine (Windows 7) in /tmp/nimbrel-bench-<name>-XXXXXX, current while it lives.
class DemoMachine {
 public:
  explicit DemoMachine(const std::string& name) {
    std::string pattern = "/tmp/nimbrel-bench-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    demo::makeDemoMachine(root());
    platform::Machine::setCurrent(platform::Machine::open(root()));
    InitFoundation();
  }
  ~DemoMachine() {
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  DemoMachine(const DemoMachine&) = delete;
  DemoMachine& operator=(const DemoMachine&) = delete;

  std::filesystem::path root() const { return dir_ / "machine"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace nimbrel::bench
