// The own FAT checker ("No Write", "Read Test" off) against `fsck.fat -n` on the same FAT32 image
// of 1 GiB holding 100,000 files (64 MiB and 2,000 files with --smoke), paired in one run; times
// and the ratio are medians of the pairs. The checker reads the image through the drive checker's
// operation table, as it reads a volume. A second benchmark collects 5,000 and 20,000 lost
// chains of one cluster each ("Reclaim Unused" on) against `fsck.fat -n` on the same image.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_demo.h"
#include "helpers/disk/VolumeHandle.h"
#include "platform/host_programs.h"
#include "tools/scandisk/ScanDiskIO.h"
#include "tools/scandisk/fat/FatChecker.h"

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

//! A FAT32 image of mib MiB with files of 1 to 8 KiB in 100 folders.
bool MakeImage(const fs::path& image, const fs::path& scratch, int mib, int files) {
  fs::remove(image);
  if (!runsCleanly({"mkfs.fat", "-C", "-F", "32", image.string(), std::to_string(mib * 1024)})) {
    return false;
  }
  const int folders = 100;
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path dir = scratch / ("dir" + std::to_string(folder));
    fs::create_directories(dir);
    for (int i = 0; i < files / folders; ++i) {
      std::ofstream(dir / ("file" + std::to_string(i) + ".txt"))
          << std::string(static_cast<size_t>(1024 * (1 + i % 8)), 'x');
    }
  }
  std::vector<std::string> argv = {"mcopy", "-s", "-i", image.string()};
  for (int folder = 0; folder < folders; ++folder) {
    argv.push_back((scratch / ("dir" + std::to_string(folder))).string());
  }
  argv.push_back("::/");
  return runsCleanly(argv);
}

// /tmp/nimbrel-bench-fatcheck-XXXXXX, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/nimbrel-bench-fatcheck-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// The image itself behind the operation table.
void UseImage(const fs::path& image) {
  TScanDiskIOTable& table = ScanDiskIOTable();
  table.OpenVolume = [image](uint8_t, bool, uint16_t) {
    std::error_code ec;
    return TVolumeHandle::openPath(image, 'D', false, ec);
  };
  table.Read = [](TVolumeHandle* handle, uint16_t count, void* buffer, uint16_t, int64_t sector) {
    const size_t size = size_t{count} * kScanDiskSectorSize;
    return handle->readAt(static_cast<uint64_t>(sector) * kScanDiskSectorSize, buffer, size) ==
           static_cast<int64_t>(size);
  };
}

//! The own check ("No Write", "Read Test" and "Verify" off as in an analysis, "Reclaim Unused"
//! on) and `fsck.fat -n` on the image behind the operation table, in runs pairs. With lostChains
//! the check must collect the image's lost chains, otherwise find the image clean.
void CheckVsFsck(benchmark::State& state, const fs::path& image, int runs, bool lostChains) {
  UseImage(image);
  MedianPairs times;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      if (lostChains) fatcheck::ReclaimNameCounter() = 0;
      auto start = Clock::now();
      fatcheck::TFatRunSettings settings;
      settings.NoWrite = true;
      settings.ReadTest = false;
      settings.Verify = false;
      settings.ReclaimUnused = true;
      fatcheck::TFatCheck check(settings, {});
      const bool done = check.Run({});
      const double o = msSince(start);
      if (!done || check.Outcome().Findings != lostChains) {
        state.SkipWithError(lostChains ? "the own check did not collect the lost chains"
                                       : "the own check did not find the image clean");
        ResetScanDiskIOTable();
        return;
      }
      start = Clock::now();
      platform::runHostProgram({"fsck.fat", "-n", image.string()});
      const double f = msSince(start);
      times.add(o, f);
    }
  }
  ResetScanDiskIOTable();
  times.report(state, "own_ms", "fsck_ms", "vs_fsck");
}

void BM_OwnFatCheckVsFsck(benchmark::State& state) {
  const int runs = bench::smoke ? 1 : 7;
  const int mib = bench::smoke ? 64 : 1024;
  const int files = bench::smoke ? 2000 : 100000;
  TempFolder folder;
  const fs::path image = folder.path() / "volume.img";
  if (!MakeImage(image, folder.path() / "files", mib, files)) {
    state.SkipWithError("mkfs.fat or mcopy failed");
    return;
  }
  fs::remove_all(folder.path() / "files");
  CheckVsFsck(state, image, runs, false);
}
BENCHMARK(BM_OwnFatCheckVsFsck)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// An empty FAT32 image of 64 MiB with 1-sector clusters and chains lost chains of one cluster.
bool MakeLostChains(const fs::path& image, int chains) {
  fs::remove(image);
  if (!runsCleanly({"mkfs.fat", "-C", "-F", "32", "-s", "1", image.string(), "65536"}))
    return false;
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  if (!f.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
  const uint64_t reserved = boot[14] | (uint64_t{boot[15]} << 8);
  const uint64_t fatSectors = boot[36] | (uint64_t{boot[37]} << 8) | (uint64_t{boot[38]} << 16) |
                              (uint64_t{boot[39]} << 24);
  const std::vector<uint8_t> end = {0xFF, 0xFF, 0xFF, 0x0F};
  for (uint64_t copy = 0; copy < boot[16]; ++copy) {
    // Every other cluster from 1000 on, so that no two chains touch.
    for (int i = 0; i < chains; ++i) {
      f.seekp(static_cast<std::streamoff>((reserved + copy * fatSectors) * 512 +
                                          (1000 + 2 * static_cast<uint64_t>(i)) * 4));
      f.write(reinterpret_cast<const char*>(end.data()), 4);
    }
  }
  return static_cast<bool>(f);
}

void BM_LostChainsVsFsck(benchmark::State& state) {
  const int chains = static_cast<int>(state.range(0));
  const int runs = bench::smoke ? 1 : 5;
  TempFolder folder;
  const fs::path image = folder.path() / "lost.img";
  if (!MakeLostChains(image, chains)) {
    state.SkipWithError("mkfs.fat failed");
    return;
  }
  CheckVsFsck(state, image, runs, true);
}
BENCHMARK(BM_LostChainsVsFsck)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
