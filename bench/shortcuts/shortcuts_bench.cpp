// The broken-shortcut cleaner's deep cleanup over a generated drive of 100,000 files, 5,000 of
// them links (1,000 broken), against a plain walk of the same drive that parses each .lnk with the
// codec and looks up its target, in one run. BM_DeepCleanupComparison reports both times and
// their ratio (the goal: at most 2). The repair is not measured. With --smoke the drive holds
// 1,000 files and 50 links.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "helpers/Shortcts.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/shell/shell_link.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/registry/talvoShortcutsCleanupTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;
using nimbrel::platform::shell::PathComponent;

void writeBytes(const fs::path& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

class Drive {
 public:
  Drive() {
    const int files = nimbrel::bench::smoke ? 1000 : 100000;
    const int topFolders = nimbrel::bench::smoke ? 2 : 20, subFolders = 10;
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-shortcuts-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    auto machine = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine);
    nimbrel::InitFoundation();
    const fs::path tree = machine->driveFolder('C') / "Data";
    const int perFolder = files / (topFolders * subFolders);
    for (int t = 0; t < topFolders; ++t) {
      for (int s = 0; s < subFolders; ++s) {
        const std::string top = "Folder" + std::to_string(t), sub = "Sub" + std::to_string(s);
        fs::create_directories(tree / top / sub);
        for (int f = 0; f < perFolder; ++f) {
          const std::string name = "file" + std::to_string(f);
          if (f % 20 != 19) {
            writeBytes(tree / top / sub / (name + ".dat"), "x");
            continue;
          }
          // Every 20th file is a link to a file of the folder; every fifth link's is gone.
          ++links_;
          const bool broken = links_ % 5 == 0;
          broken_ += broken ? 1 : 0;
          const std::vector<PathComponent> parts{
              {"Data", true},
              {top, true},
              {sub, true},
              {broken ? "gone" + std::to_string(f) + ".dat" : "file0.dat", false, 1}};
          writeBytes(tree / top / sub / (name + ".lnk"),
                     serializeShellLink(nimbrel::platform::shell::makeFileLink('C', parts, {})));
        }
      }
    }
    files_ = topFolders * subFolders * perFolder;
  }
  ~Drive() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  int files() const { return files_; }
  int broken() const { return broken_; }

 private:
  fs::path root_;
  int files_ = 0;
  int links_ = 0;
  int broken_ = 0;
};

Drive& drive() {
  static Drive d;
  return d;
}

int deepCleanup() {
  nimbrel::ResetCancelEvents();
  nimbrel::TtalvoShortcutsCleanupTool tool("\\software\\talvo\\Corvane\\Repair Shortcuts",
                                           nimbrel::TLogUsageType::tlutNone, true);
  tool.LoadOptions();
  tool.StartDeepCleanup();
  return tool.ShortcutsFound();
}

// The walk a program would do without the tool: every folder of the drive, every .lnk parsed
// and its target looked up.
int walk(const std::string& folder) {
  int broken = 0;
  nimbrel::platform::FileFinder finder(folder + "*");
  if (finder.error()) return 0;
  nimbrel::platform::FindData entry;
  while (finder.next(entry)) {
    if ((entry.attributes & nimbrel::platform::fileattr::ReparsePoint) != 0) continue;
    if ((entry.attributes & nimbrel::platform::fileattr::Directory) != 0) {
      broken += walk(folder + entry.name + "\\");
    } else if (entry.name.size() > 4 && entry.name.ends_with(".lnk")) {
      auto link = nimbrel::ReadShellLink(folder + entry.name);
      if (link && !nimbrel::platform::pathExists(link->targetPath())) ++broken;
    }
  }
  return broken;
}

void BM_DeepCleanup(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) benchmark::DoNotOptimize(deepCleanup());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * d.files());
}

void BM_PlainWalk(benchmark::State& state) {
  Drive& d = drive();
  for (auto _ : state) benchmark::DoNotOptimize(walk("C:\\"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * d.files());
}

void BM_DeepCleanupComparison(benchmark::State& state) {
  Drive& d = drive();
  using nimbrel::bench::Clock;
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int walked = walk("C:\\");
    auto t1 = Clock::now();
    const int found = deepCleanup();
    auto t2 = Clock::now();
    times.add(t0, t1, t2);
    if (walked != d.broken() || found != d.broken()) state.SkipWithError("the counts disagree");
  }
  state.counters["files"] = d.files();
  state.counters["broken"] = d.broken();
  times.report(state, "walk_ms", "tool_ms");
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepCleanup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepCleanupComparison)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
