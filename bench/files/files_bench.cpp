// Walking a tree of 200,000 files through the file layer's enumeration (find records with DOS
// attributes and FILETIMEs) against a plain readdir/lstat walk of the same tree, in one run.
// BM_WalkComparison reports both times and their ratio; the layer should cost at most 1.5 times
// the plain walk. With --smoke the tree holds 2,000 files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_timing.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/winpath.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using nimbrel::platform::FileFinder;
using nimbrel::platform::FindData;
namespace fileattr = nimbrel::platform::fileattr;

constexpr int kTopFolders = 20;
constexpr int kSubFolders = 10;

// A machine with a generated tree at C:\tree; removed at exit.
class Tree {
 public:
  Tree() {
    const int files = nimbrel::bench::smoke ? 2000 : 200000;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-bench-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    auto machine = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine);
    linuxTree_ = machine->driveFolder('C') / "tree";
    const int perFolder = files / (kTopFolders * kSubFolders);
    std::string name;
    for (int t = 0; t < kTopFolders; ++t) {
      for (int s = 0; s < kSubFolders; ++s) {
        auto folder = linuxTree_ / ("Folder" + std::to_string(t)) / ("Sub" + std::to_string(s));
        std::filesystem::create_directories(folder);
        for (int f = 0; f < perFolder; ++f) {
          name = (folder / ("file" + std::to_string(f) + ".dat")).string();
          FILE* out = std::fopen(name.c_str(), "wb");
          if (out != nullptr) {
            std::fputs("x", out);
            std::fclose(out);
          }
        }
      }
    }
    // A few files with stored attributes, as a real installation has.
    nimbrel::platform::setFileAttributes("C:\\tree\\Folder0\\Sub0\\file0.dat",
                                         fileattr::Hidden | fileattr::System);
    files_ = kTopFolders * kSubFolders * perFolder;
  }
  ~Tree() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const std::filesystem::path& linuxTree() const { return linuxTree_; }
  int files() const { return files_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path linuxTree_;
  int files_ = 0;
};

Tree& tree() {
  static Tree t;
  return t;
}

struct WalkResult {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Through the layer: FindFirstFile-style enumeration of each folder, recursing into folders
// that are not reparse points.
void layerWalk(const std::string& folder, WalkResult& result) {
  FileFinder finder(folder + "\\*");
  FindData data;
  while (finder.next(data)) {
    if ((data.attributes & fileattr::Directory) != 0) {
      if ((data.attributes & fileattr::ReparsePoint) == 0)
        layerWalk(folder + "\\" + data.name, result);
    } else {
      ++result.files;
      result.bytes += data.size;
    }
  }
}

// The plain walk: readdir and lstat of each entry's full path.
void plainWalk(const std::string& folder, WalkResult& result) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::string path;
  while (dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      plainWalk(path, result);
    } else {
      ++result.files;
      result.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
}

void BM_LayerWalk(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    WalkResult r;
    layerWalk("C:\\tree", r);
    benchmark::DoNotOptimize(r);
    if (r.files != static_cast<uint64_t>(t.files())) state.SkipWithError("wrong file count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t.files());
}

void BM_PlainWalk(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    WalkResult r;
    plainWalk(t.linuxTree().string(), r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t.files());
}

// Both walks in every iteration, alternating; reports each time and layer / plain.
void BM_WalkComparison(benchmark::State& state) {
  Tree& t = tree();
  using nimbrel::bench::Clock;
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    WalkResult a, b;
    auto t0 = Clock::now();
    plainWalk(t.linuxTree().string(), a);
    auto t1 = Clock::now();
    layerWalk("C:\\tree", b);
    auto t2 = Clock::now();
    times.add(t0, t1, t2);
    if (a.files != b.files) state.SkipWithError("the walks disagree");
  }
  state.counters["files"] = t.files();
  times.report(state, "plain_ms", "layer_ms");
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkComparison)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
