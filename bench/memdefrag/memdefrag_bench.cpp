// The memory optimizer's working-set pass over a machine of 2,000 user processes (--smoke: 100),
// pauses off, against a raw baseline in the same run: one read of the same machine.json and one
// atomic write that empties every working set at once. The pass writes machine.json back after
// each process it trims, so the ratio tells what those per-process writes cost. Each pass is
// paired with a baseline right before or after it (alternating); times and ratios are medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "tools/defrag/MemDefragBasicTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr uint64_t MiB = 1ULL << 20;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

//! A machine in a temporary folder, removed afterwards.
struct Fixture {
  fs::path dir;
  size_t processes = 0;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-memdefrag-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~Fixture() {
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

//! The machine's user runs count processes of 1 MiB each in 64 GiB with 1 GiB available.
void Reset(size_t count) {
  (void)platform::Machine::current()->update([&](platform::MachineState& s) {
    s.memory.totalPhys = 64ULL << 30;
    s.memory.availPhys = 1ULL << 30;
    s.processes.clear();
    for (size_t i = 0; i < count; ++i) {
      platform::ProcessEntry p;
      p.pid = static_cast<uint32_t>(1000 + 4 * i);
      p.parentPid = 1000;
      p.userName = s.userName;
      p.imagePath = "C:\\Program Files\\Bench\\worker" + std::to_string(i) + ".exe";
      p.commandLine = "\"" + p.imagePath + "\" --serve";
      p.workingSet = MiB;
      s.processes.push_back(std::move(p));
    }
  });
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

//! The pass: TMemDefragBasicTool's working-set pass without pauses.
double TimedPass(size_t count, bool& trimmedAll) {
  Reset(count);
  TMemDefragBasicTool tool(nullptr);
  const auto start = std::chrono::steady_clock::now();
  tool.DefragMemory3(false);
  const double seconds = Seconds(start);
  trimmedAll = platform::Machine::current()->state().memory.availPhys == (1ULL << 30) + count * MiB;
  return seconds;
}

//! The baseline: one read of machine.json and one atomic write that empties them all.
double TimedRaw(size_t count) {
  Reset(count);
  const auto start = std::chrono::steady_clock::now();
  platform::Machine::current()->reload();
  (void)platform::Machine::current()->update([](platform::MachineState& s) {
    for (platform::ProcessEntry& p : s.processes) {
      s.memory = platform::releaseIntoAvailable(s.memory, p.workingSet);
      p.workingSet = 0;
    }
  });
  return Seconds(start);
}

void BM_WorkingSetPass(benchmark::State& state) {
  Fixture f;
  if (f.dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  platform::Machine::setCurrent(platform::Machine::open(f.dir / "machine"));
  InitFoundation();
  TMemDefragBasicTool::SetPausesEnabled(false);
  const size_t count = bench::smoke ? 100 : 2000;
  std::vector<double> pass, raw, ratio;
  bool rawFirst = true;
  for (auto _ : state) {
    double r = 0;
    if (rawFirst) r = TimedRaw(count);
    bool trimmedAll = false;
    const double p = TimedPass(count, trimmedAll);
    if (!trimmedAll) state.SkipWithError("the pass did not empty every working set");
    if (!rawFirst) r = TimedRaw(count);
    rawFirst = !rawFirst;
    pass.push_back(p);
    raw.push_back(r);
    ratio.push_back(p / r);
  }
  TMemDefragBasicTool::SetPausesEnabled(true);
  state.counters["processes"] = static_cast<double>(count);
  state.counters["machine_json_kb"] =
      static_cast<double>(fs::file_size(f.dir / "machine" / "machine.json")) / 1024.0;
  state.counters["pass_ms"] = median(pass) * 1000.0;
  state.counters["raw_ms"] = median(raw) * 1000.0;
  state.counters["us_per_process"] = median(pass) * 1e6 / static_cast<double>(count);
  state.counters["vs_raw"] = median(ratio);
}

BENCHMARK(BM_WorkingSetPass)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace
