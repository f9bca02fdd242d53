// A scan of a generated tree of 200,000 files with 20 masks through the file-scan tool base (with
// its pre-count, progress and found-file list) against the file search alone over the same
// tree, in one run. BM_ScanComparison reports both times and their ratio. With --smoke the tree
// holds 2,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "helpers/talvoFileSearch.h"
#include "platform/machine.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/filetools/talvoFileTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

constexpr int kTopFolders = 20;
constexpr int kSubFolders = 10;
// CheckFile counts and the masks depend on this order: file f takes entry f % 5, so the files
// given a "~" prefix (f % 10 == 3) land on .bak, which the mask "~*.bak" needs.
const char* const kExtensions[] = {".tmp", ".log", ".dat", ".bak", ".txt"};

// Eighteen masks fit no generated file; the last two pick three files in every ten. Of file0 to
// file9 in a folder, file0.tmp and file5.tmp fit "*.tmp" and ~file3.bak fits "~*.bak", while
// file8.bak lacks the prefix. The full tree thus yields 60,000 matches and the smoke tree 600.
std::vector<std::string> masks() {
  std::vector<std::string> out;
  for (int i = 0; i < 18; ++i) out.push_back("*.x" + std::to_string(i));
  out.push_back("*.tmp");
  out.push_back("~*.bak");
  return out;
}

class Tree {
 public:
  Tree() {
    const int files = nimbrel::bench::smoke ? 2000 : 200000;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-bench-filetools-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    auto machine = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine);
    const auto tree = machine->driveFolder('C') / "tree";
    // The files are spread over 20 * 10 = 200 folders: 1,000 in each, or 10 with --smoke.
    const int perFolder = files / (kTopFolders * kSubFolders);
    std::string name;
    for (int t = 0; t < kTopFolders; ++t) {
      for (int s = 0; s < kSubFolders; ++s) {
        auto folder = tree / ("Folder" + std::to_string(t)) / ("Sub" + std::to_string(s));
        std::filesystem::create_directories(folder);
        for (int f = 0; f < perFolder; ++f) {
          const char* ext = kExtensions[f % 5];
          name = (folder / ((f % 10 == 3 ? "~file" : "file") + std::to_string(f) + ext)).string();
          FILE* out = std::fopen(name.c_str(), "wb");
          if (out != nullptr) {
            std::fputs("x", out);
            std::fclose(out);
          }
        }
      }
    }
    files_ = kTopFolders * kSubFolders * perFolder;
  }
  ~Tree() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    // With an error code, remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  int files() const { return files_; }

 private:
  std::filesystem::path root_;
  int files_ = 0;
};

// The tree is built on the first call and shared by the benchmarks after it; as a static it is
// removed when the program exits.
Tree& tree() {
  static Tree t;
  return t;
}

class BenchTool : public nimbrel::TtalvoFileTool {
 public:
  std::string GetToolName() override { return "bench"; }
  // The lists are members of the tool, so these pointers hold only as long as the tool does.
  nimbrel::TtalvoFilesFound* GetFiles() override { return &files; }
  nimbrel::TtalvoFilesFound* GetFilesRemoved() override { return &removed; }
  // Records each file handed to it before passing it on to the base class, so the list's length is
  // the number of CheckFile calls.
  void CheckFile(nimbrel::TFileSearchRec& rec, bool& cancel) override {
    nimbrel::TtalvoFileDetails* it = files.Add();
    it->FilePath = rec.FilePath;
    it->FileName = rec.FileName;
    it->SetSize(static_cast<int64_t>(rec.Size));
    TtalvoFileTool::CheckFile(rec, cancel);
  }
  nimbrel::TtalvoFilesFound files, removed;
};

int toolScan() {
  // A new tool for each scan starts with empty lists; a reused one would add the next scan's files
  // to the count.
  BenchTool tool;
  tool.SearchPaths = {"C:\\tree"};
  tool.FileMasks = masks();
  tool.StartScan();
  return tool.files.Count();
}

int searchAlone() {
  int matched = 0;
  nimbrel::TFileSearchEvents events;
  // The handler counts through a reference to the local, so it must not be called after this
  // function returns.
  events.OnMatchFound = [&](nimbrel::TFileSearch&, nimbrel::TFileSearchRec&, bool&) { ++matched; };
  std::vector<std::string> none, none2;
  nimbrel::FileSearch(nullptr, false, events, true, none, {}, none2, masks(), {"C:\\tree"});
  return matched;
}

void BM_ToolScan(benchmark::State& state) {
  // Fetched before the loop so that generating the tree is not timed.
  Tree& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(toolScan());
  // The rate counts all files of the tree, not just the matches.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t.files());
}

void BM_SearchAlone(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(searchAlone());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t.files());
}

void BM_ScanComparison(benchmark::State& state) {
  Tree& t = tree();
  using nimbrel::bench::Clock;
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int a = searchAlone();
    auto t1 = Clock::now();
    const int b = toolScan();
    auto t2 = Clock::now();
    times.add(t0, t1, t2);
    // Equal counts alone would also pass if both found nothing, hence the test for zero.
    if (a != b || a == 0) state.SkipWithError("the scans disagree");
  }
  state.counters["files"] = t.files();
  // The names follow the order of the intervals given to add: the search ran first, the tool
  // second.
  times.report(state, "search_ms", "tool_ms");
}

BENCHMARK(BM_SearchAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanComparison)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
