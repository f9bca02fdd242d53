// The hosts test on a blocking list's hosts file (100,000 lines of "0.0.0.0 <host>", every one a
// finding), paired with splitting the same file into lines; and the repair of 1,000 of its lines,
// each a checked replacement that reads and writes the whole file, against writing the file once.
// Times and ratios are medians of the pairs. The smoke run takes 10,000 lines and 5 repairs.
// Also the scan's repair of the same list (every line a checked finding, so one run comments
// them all out in one rewrite) against one sed rewrite of the same lines, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_demo.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/text_file.h"
#include "platform/winpath.h"
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"
#include "tools/security/talvoSecurityOptimizerTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

using bench::Clock;
using bench::median;
using bench::msSince;

std::string BlockingList(int lines) {
  std::string text = "# a blocking list\r\n127.0.0.1 localhost\r\n";
  for (int i = 0; i < lines; ++i) text += "0.0.0.0 ads" + std::to_string(i) + ".example\r\n";
  return text;
}

void BM_HostsTestVsSplitting(benchmark::State& state) {
  const int runs = bench::smoke ? 2 : 7;
  bench::DemoMachine machine("hosts");
  TtalvoSecurityProblemItems problems, ignored;
  TtalvoSecurityHoleTest_HostsFileRedirection test(&problems, &ignored);
  const std::string text = BlockingList(bench::smoke ? 10000 : 100000);
  if (platform::writeWholeFile(test.HostsFileName, text)) {
    state.SkipWithError("the hosts file cannot be written");
    return;
  }
  std::vector<double> scan, split, ratio;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      problems.Clear();
      auto start = Clock::now();
      test.PerformTest();
      const double t = msSince(start);
      benchmark::DoNotOptimize(problems.Count());

      start = Clock::now();
      std::error_code ec;
      const auto bytes = platform::readWholeFile(test.HostsFileName, ec);
      const auto lines = platform::splitTextLines(platform::decodeTextFile(*bytes, 1252).text);
      benchmark::DoNotOptimize(lines.size());
      const double s = msSince(start);
      scan.push_back(t);
      split.push_back(s);
      ratio.push_back(t / s);
    }
  }
  state.counters["findings"] = problems.Count();
  state.counters["test_ms"] = median(scan);
  state.counters["split_ms"] = median(split);
  state.counters["vs_split"] = median(ratio);
}
BENCHMARK(BM_HostsTestVsSplitting)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostsRepairsVsOneRewrite(benchmark::State& state) {
  const int repairs = bench::smoke ? 5 : 1000;
  bench::DemoMachine machine("hostsrepair");
  TtalvoSecurityProblemItems problems, ignored;
  TtalvoSecurityHoleTest_HostsFileRedirection test(&problems, &ignored);
  const std::string text = BlockingList(bench::smoke ? 10000 : 100000);
  double repair = 0, rewrite = 0;
  for (auto _ : state) {
    if (platform::writeWholeFile(test.HostsFileName, text)) {
      state.SkipWithError("the hosts file cannot be written");
      return;
    }
    problems.Clear();
    test.PerformTest();
    // Spread over the file: every hundredth finding.
    auto start = Clock::now();
    for (int i = 0; i < repairs; ++i) test.RepairProblem(problems.GetItem(i * 100));
    repair = msSince(start);

    start = Clock::now();
    benchmark::DoNotOptimize(platform::writeWholeFile(test.HostsFileName, text));
    rewrite = msSince(start);
  }
  state.counters["repairs"] = repairs;
  state.counters["repairs_ms"] = repair;
  state.counters["rewrite_ms"] = rewrite;
  state.counters["per_repair_vs_rewrite"] = repair / repairs / rewrite;
}
BENCHMARK(BM_HostsRepairsVsOneRewrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScanRepairOfABlockingListVsSed(benchmark::State& state) {
  const int lines = bench::smoke ? 10000 : 100000;
  const int runs = bench::smoke ? 1 : 5;
  bench::DemoMachine machine("hostsscan");
  TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
  const std::string hosts = "C:\\Windows\\System32\\Drivers\\Etc\\hosts";
  std::error_code ec;
  const auto linuxHosts = platform::toLinuxPath(hosts, ec);
  if (!linuxHosts) {
    state.SkipWithError("no hosts path");
    return;
  }
  const std::filesystem::path copy = linuxHosts->string() + ".sed";
  const std::string text = BlockingList(lines);
  const std::string sed = "sed -i 's/^0\\.0\\.0\\.0 /#Corvane: &/' '" + copy.string() + "'";
  std::vector<double> repair, sedMs, ratio;
  int32_t repaired = 0;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      if (platform::writeWholeFile(hosts, text) || platform::writeFileAtomically(copy, text)) {
        state.SkipWithError("the hosts file cannot be written");
        return;
      }
      TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutHomepage, true, 100, 500);
      tool.SkipSleepRandom = true;
      tool.StartQuickOptimization(false);
      auto start = Clock::now();
      tool.RepairAdvanced(TSelectionMode::rmChecked);
      const double r = msSince(start);
      repaired = tool.RepairedCount;

      start = Clock::now();
      const int status = std::system(sed.c_str());
      const double s = msSince(start);
      if (status != 0) {
        state.SkipWithError("sed did not run");
        return;
      }
      repair.push_back(r);
      sedMs.push_back(s);
      ratio.push_back(r / s);
    }
  }
  std::filesystem::remove(copy, ec);
  TtalvoSecurityOptimizerTool::SetPausesEnabled(true);
  state.counters["lines"] = lines;
  state.counters["repaired"] = repaired;
  state.counters["repair_ms"] = median(repair);
  state.counters["sed_ms"] = median(sedMs);
  state.counters["vs_sed"] = median(ratio);
}
BENCHMARK(BM_ScanRepairOfABlockingListVsSed)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
