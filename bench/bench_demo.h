// What the benchmarks of the demo machine share: a fresh demo machine in a temporary folder,
// current while it lives, the medians of paired timings and the thread's CPU time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "tools/demo/demo_machine.h"

namespace nimbrel::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

//! The CPU time this thread has used, in seconds.
inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
