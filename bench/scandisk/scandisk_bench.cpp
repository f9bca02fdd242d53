// The drive-corruption check's deep analysis on the demo's Windows 7 machine whose data drive D:
// is a FAT32 image of 1 GiB (64 MiB with --smoke) holding a few hundred files, paired in the same
// run with a baseline: `fsck.fat -n` alone on the same image. The deep analysis runs the check as
// nimbrel-check does (its home-page item and runner, every fixed drive; the runner's pauses
// before and after a check switched off); times and the ratio are medians of the pairs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_demo.h"
#include "platform/host_programs.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "tools/demo/check_run.h"
#include "tools/scandisk/talvoSectorionTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::MedianPairs;
using bench::msSince;
using bench::runsCleanly;

//! D.img becomes a FAT32 image of mib MiB with files of 4 KiB and 1 MiB in a few folders.
bool MakeDataDrive(const fs::path& image, const fs::path& scratch, int mib) {
  fs::remove(image);
  if (!runsCleanly({"mkfs.fat", "-C", "-F", "32", "-n", "DATA", image.string(),
                    std::to_string(mib * 1024)})) {
    return false;
  }
  for (int folder = 0; folder < 4; ++folder) {
    const fs::path dir = scratch / ("folder" + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) {
      std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << std::string(4096, 'x');
    }
    std::ofstream(dir / "large.bin") << std::string(1 << 20, 'y');
    if (!runsCleanly({"mcopy", "-s", "-i", image.string(), dir.string(), "::/"})) return false;
  }
  return true;
}

void BM_DeepAnalysisVsFsckAlone(benchmark::State& state) {
  const int runs = bench::smoke ? 1 : 7;
  const int mib = bench::smoke ? 64 : 1024;
  bench::DemoMachine machine("scandisk");
  const fs::path image = machine.root() / "images/D.img";
  const fs::path scratch = machine.root().parent_path() / "files";
  if (!MakeDataDrive(image, scratch, mib)) {
    state.SkipWithError("mkfs.fat or mcopy failed");
    return;
  }
  TSectorionTool::SetScheduleWaitEnabled(false);
  TToolThreadBase::SetPausesEnabled(false);
  MedianPairs times;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      demo::TCheckRequest request;
      request.check = TtalvoNBLToolType::nblttDriveCorruption;
      request.deep = true;
      const demo::TCheckOutcome outcome = demo::RunCheck(request);
      const double d = msSince(start);
      if (!outcome.ran || outcome.failed) {
        state.SkipWithError(("the deep analysis failed: " + outcome.outcome).c_str());
        return;
      }

      start = Clock::now();
      platform::runHostProgram({"fsck.fat", "-n", image.string()});
      const double f = msSince(start);
      times.add(d, f);
    }
  }
  TSectorionTool::SetScheduleWaitEnabled(true);
  TToolThreadBase::SetPausesEnabled(true);
  times.report(state, "deep_ms", "fsck_ms", "vs_fsck");
}
BENCHMARK(BM_DeepAnalysisVsFsckAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
