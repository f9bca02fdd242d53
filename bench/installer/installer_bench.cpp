// The installer's folder removal (RemoveDirAndFiles: the guard-free core that empties a folder
// through the file layer, removing links as links and postponing what it cannot delete) on a
// tree of 20,000 files, against std::filesystem::remove_all on a copy of the same tree, in one
// run. BM_RemovalComparison reports both times and their ratio. With --smoke the tree holds
// 2,000 files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "products/ravelininstall/talvoRVLFileTools.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 20;
constexpr int kSubFolders = 10;

// A machine in a temporary folder; removed at exit.
class Machine {
 public:
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-installer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    machine_ = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine_);
    nimbrel::InitFoundation(nimbrel::TLogStart::lsAppend);
  }
  ~Machine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  fs::path driveC() const { return machine_->driveFolder('C'); }
  int files() const { return nimbrel::bench::smoke ? 2000 : 20000; }

  // Writes the tree at C:\<name>.
  void makeTree(const std::string& name) const {
    const int perFolder = files() / (kTopFolders * kSubFolders);
    for (int t = 0; t < kTopFolders; ++t) {
      for (int s = 0; s < kSubFolders; ++s) {
        const fs::path folder =
            driveC() / name / ("Folder" + std::to_string(t)) / ("Sub" + std::to_string(s));
        fs::create_directories(folder);
        for (int f = 0; f < perFolder; ++f) {
          FILE* out = std::fopen((folder / ("file" + std::to_string(f) + ".dat")).c_str(), "wb");
          if (out != nullptr) {
            std::fputs("x", out);
            std::fclose(out);
          }
        }
      }
    }
  }

 private:
  fs::path root_;
  std::shared_ptr<nimbrel::platform::Machine> machine_;
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_RemovalComparison(benchmark::State& state) {
  Machine& m = machine();
  double layerSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    m.makeTree("layer");
    m.makeTree("plain");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    nimbrel::TRemoveDirResult result;
    nimbrel::TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles("C:\\layer\\", true, result);
    layerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    fs::remove_all(m.driveC() / "plain");
    plainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.rebootNeeded || fs::exists(m.driveC() / "layer"))
      state.SkipWithError("the tree was not removed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["layer_s"] = layerSeconds / n;
  state.counters["remove_all_s"] = plainSeconds / n;
  state.counters["ratio"] = plainSeconds > 0 ? layerSeconds / plainSeconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * m.files());
}
BENCHMARK(BM_RemovalComparison)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
