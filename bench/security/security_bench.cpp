// The security optimizer's quick pass on the demo's Windows 7 machine (the tool made, its service
// tests run, pauses off), paired in the same run with a raw baseline: the same three values
// (the "Start" of wuauserv and RemoteRegistry, "AUOptions") read straight from the hive files
// through hivex, the hives opened and closed each time. Times and the ratio are medians of the
// pairs.
#include <benchmark/benchmark.h>
#include <hivex.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "bench_demo.h"
#include "tools/security/talvoSecurityOptimizerTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

using bench::Clock;
using bench::median;
using bench::msSince;

//! A DWORD below the hive's root (path components), -1 when missing.
int64_t RawDword(hive_h* h, std::initializer_list<const char*> path, const char* name) {
  hive_node_h node = hivex_root(h);
  for (const char* part : path) {
    node = hivex_node_get_child(h, node, part);
    if (node == 0) return -1;
  }
  hive_value_h value = hivex_node_get_value(h, node, name);
  if (value == 0) return -1;
  return hivex_value_dword(h, value);
}

void BM_QuickPassVsRawHiveReads(benchmark::State& state) {
  const int runs = bench::smoke ? 3 : 21;
  bench::DemoMachine machine("security");
  TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
  const std::filesystem::path config = machine.root() / "drives/C/Windows/System32/config";
  const std::string system = (config / "SYSTEM").string();
  const std::string software = (config / "SOFTWARE").string();
  std::vector<double> pass, raw, ratio;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      {
        TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutHomepage, true, 100, 500);
        tool.StartQuickOptimization(false);
        benchmark::DoNotOptimize(tool.ProblemItems().Count());
      }
      const double p = msSince(start);

      start = Clock::now();
      hive_h* sys = hivex_open(system.c_str(), 0);
      hive_h* soft = hivex_open(software.c_str(), 0);
      if (sys == nullptr || soft == nullptr) {
        state.SkipWithError("the hives do not open");
        return;
      }
      benchmark::DoNotOptimize(RawDword(sys, {"ControlSet001", "Services", "wuauserv"}, "Start"));
      benchmark::DoNotOptimize(
          RawDword(sys, {"ControlSet001", "Services", "RemoteRegistry"}, "Start"));
      benchmark::DoNotOptimize(
          RawDword(soft, {"Microsoft", "Windows", "CurrentVersion", "WindowsUpdate", "Auto Update"},
                   "AUOptions"));
      hivex_close(soft);
      hivex_close(sys);
      const double r = msSince(start);
      pass.push_back(p);
      raw.push_back(r);
      ratio.push_back(p / r);
    }
  }
  TtalvoSecurityOptimizerTool::SetPausesEnabled(true);
  state.counters["pass_ms"] = median(pass);
  state.counters["raw_ms"] = median(raw);
  state.counters["vs_raw"] = median(ratio);
}
BENCHMARK(BM_QuickPassVsRawHiveReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
