// The temporary-files tool over a generated TEMP tree of 200,000 files, in the same run as the
// plain tools over an identical tree:
//   - BM_AnalysisComparison: the tool's analysis (pre-count, search, in-use test, found list)
//     against find -type f -printf '%s\n' with its sizes summed;
//   - BM_RemovalComparison: the tool's removal of what it found (guarded deletion through the
//     change-tracking facade, then the emptied folders) against rm -r of an identical copy.
//   - BM_AnalysisWithAnOpenFile and BM_RemovalWithAnOpenFile: the same two over a tree of half
//     as many files (100,000) of which one is held open by a running process, so every file
//     meets the in-use test against what is held open;
//   - BM_InternetExplorerIndex: the Internet Explorer cache's deletion of an index.dat of 1,000
//     entries with their files against rm -r of an identical copy of the cache folder.
// Each reports both times and tool / plain; the goal is at most 2 for each. With --smoke the
// trees hold 2,000 files (1,000 with an open file, 100 index entries; NIMBREL_BENCH_FILES sets
// another number of files).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/wininet/index_dat.h"
#include "platform/wininet/url_cache.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/pccleanup/talvoMaintenanceXML.h"
#include "tools/pccleanup/talvoPcCleanupRemovalTools.h"
#include "tools/privacy/PrivacyCleanerTest_IE.h"

extern char** environ;

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;
using nimbrel::bench::Clock;
constexpr int kFolders = 200;

class Machine {
 public:
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-clutter-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(root_ / "machine"));
    nimbrel::InitFoundation();
    nimbrel::ResetCancelEvents();
    std::string xml(nimbrel::BuiltInMaintenanceXML());
    if (nimbrel::platform::writeWholeFile(nimbrel::ProgramTempFolder2() + "maintenance.xml", xml))
      throw std::runtime_error("cannot write maintenance.xml");
    temp_ = *nimbrel::platform::toLinuxPath("C:\\Users\\User\\AppData\\Local\\Temp");
  }
  ~Machine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  //! 200,000 (2,000 with --smoke); NIMBREL_BENCH_FILES chooses another number.
  int files() const {
    if (const char* n = std::getenv("NIMBREL_BENCH_FILES"); n != nullptr && std::atoi(n) > 0) {
      return std::atoi(n);
    }
    return nimbrel::bench::smoke ? 2000 : 200000;
  }
  //! The user's TEMP on the Linux side, and a folder outside the machine for the copies.
  const fs::path& temp() const { return temp_; }
  fs::path copy() const { return root_ / "copy"; }

  //! files() files (or count) of 0 to 600 bytes in kFolders folders of two levels below base.
  void makeTree(const fs::path& base, int count = 0) const {
    const int perFolder = (count > 0 ? count : files()) / kFolders;
    const std::string bytes(600, 'j');
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder =
          base / ("Setup" + std::to_string(d / 20)) / ("Part" + std::to_string(d % 20));
      fs::create_directories(folder);
      for (int f = 0; f < perFolder; ++f) {
        const std::string name = (folder / ("file" + std::to_string(f) + ".tmp")).string();
        FILE* out = std::fopen(name.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + name);
        std::fwrite(bytes.data(), 1, static_cast<size_t>((f % 7) * 100), out);
        std::fclose(out);
      }
    }
    ::sync();
  }

 private:
  fs::path root_;
  fs::path temp_;
};

Machine& machine() {
  static Machine m;
  return m;
}

//! Runs a program; with sum, adds up the numbers it prints, one per line.
bool run(std::vector<std::string> args, int64_t* sum = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* in = ::fdopen(out[0], "r");
  long long value = 0;
  while (in != nullptr && std::fscanf(in, "%lld", &value) == 1) {
    if (sum != nullptr) *sum += value;
  }
  if (in != nullptr) std::fclose(in);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void BM_AnalysisComparison(benchmark::State& state) {
  Machine& m = machine();
  m.makeTree(m.temp());
  nimbrel::bench::SummedPair times;
  int64_t toolBytes = 0, findBytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    findBytes = 0;
    if (!run({"find", m.temp().string(), "-type", "f", "-printf", "%s\\n"}, &findBytes)) {
      state.SkipWithError("find failed");
    }
    auto t1 = Clock::now();
    nimbrel::TTempWinFilesRemoval tool(nimbrel::TLogUsageType::tlutHomepage);
    tool.Analyze();
    auto t2 = Clock::now();
    toolBytes = tool.SpaceOccupied();
    if (tool.FilesFoundCount() != m.files()) state.SkipWithError("the tool missed files");
    times.add(t0, t1, t2);
  }
  // find also counts maintenance.xml in the program's own folder, which the tool leaves alone.
  if (findBytes - toolBytes != static_cast<int64_t>(nimbrel::BuiltInMaintenanceXML().size())) {
    state.SkipWithError("the tool and find disagree on the bytes");
  }
  state.counters["files"] = m.files();
  times.report(state, "find_ms", "tool_ms");
}

void BM_RemovalComparison(benchmark::State& state) {
  Machine& m = machine();
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    if (!fs::exists(m.temp() / "Setup0", ec)) m.makeTree(m.temp());
    m.makeTree(m.copy());
    nimbrel::TTempWinFilesRemoval tool(nimbrel::TLogUsageType::tlutHomepage);
    tool.Analyze();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!run({"rm", "-r", m.copy().string()})) state.SkipWithError("rm failed");
    auto t1 = Clock::now();
    tool.Remove(false, false, false);
    auto t2 = Clock::now();
    if (tool.FilesRemovedCount() != m.files()) state.SkipWithError("the tool left files");
    times.add(t0, t1, t2);
  }
  state.counters["files"] = m.files();
  times.report(state, "rm_ms", "tool_ms");
}

//! The TEMP tree with one of its files held open by a running process (and that open ended
//! after the run).
class OneOpenFile {
 public:
  OneOpenFile() {
    (void)nimbrel::platform::Machine::current()->update([](nimbrel::platform::MachineState& s) {
      nimbrel::platform::ProcessEntry p;
      p.pid = 4343;
      p.imagePath = "C:\\Program Files\\Updater\\update.exe";
      s.processes.push_back(p);
      s.openFiles.push_back({kHeld, 4343, 0});
    });
  }
  ~OneOpenFile() {
    (void)nimbrel::platform::Machine::current()->update([](nimbrel::platform::MachineState& s) {
      s.openFiles.clear();
      std::erase_if(s.processes, [](const auto& p) { return p.pid == 4343; });
    });
  }
  OneOpenFile(const OneOpenFile&) = delete;
  OneOpenFile& operator=(const OneOpenFile&) = delete;
  static constexpr const char* kHeld =
      "C:\\Users\\User\\AppData\\Local\\Temp\\Setup0\\Part0\\file1.tmp";
};

int openFileTreeFiles() { return machine().files() / 2; }

void BM_AnalysisWithAnOpenFile(benchmark::State& state) {
  Machine& m = machine();
  std::error_code ec;
  fs::remove_all(m.temp() / "Setup0", ec);
  for (int d = 1; d < 10; ++d) fs::remove_all(m.temp() / ("Setup" + std::to_string(d)), ec);
  m.makeTree(m.temp(), openFileTreeFiles());
  const OneOpenFile held;
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int64_t findBytes = 0;
    if (!run({"find", m.temp().string(), "-type", "f", "-printf", "%s\\n"}, &findBytes)) {
      state.SkipWithError("find failed");
    }
    auto t1 = Clock::now();
    nimbrel::TTempWinFilesRemoval tool(nimbrel::TLogUsageType::tlutHomepage);
    tool.Analyze();
    auto t2 = Clock::now();
    if (tool.FilesFoundCount() != openFileTreeFiles() - 1) {
      state.SkipWithError("the tool did not leave exactly the open file");
    }
    times.add(t0, t1, t2);
  }
  state.counters["files"] = openFileTreeFiles();
  times.report(state, "find_ms", "tool_ms");
}

void BM_RemovalWithAnOpenFile(benchmark::State& state) {
  Machine& m = machine();
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (int d = 0; d < 10; ++d) fs::remove_all(m.temp() / ("Setup" + std::to_string(d)), ec);
    fs::remove_all(m.copy(), ec);
    m.makeTree(m.temp(), openFileTreeFiles());
    m.makeTree(m.copy(), openFileTreeFiles());
    const OneOpenFile held;
    nimbrel::TTempWinFilesRemoval tool(nimbrel::TLogUsageType::tlutHomepage);
    tool.Analyze();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!run({"rm", "-r", m.copy().string()})) state.SkipWithError("rm failed");
    auto t1 = Clock::now();
    tool.Remove(false, false, false);
    auto t2 = Clock::now();
    if (tool.FilesRemovedCount() != openFileTreeFiles() - 1) {
      state.SkipWithError("the tool did not remove every file but the open one");
    }
    times.add(t0, t1, t2);
  }
  state.counters["files"] = openFileTreeFiles();
  times.report(state, "rm_ms", "tool_ms");
}

void BM_InternetExplorerIndex(benchmark::State& state) {
  Machine& m = machine();
  namespace indexdat = nimbrel::platform::indexdat;
  const int entries = nimbrel::bench::smoke ? 100 : 1000;
  const std::string index = nimbrel::platform::wininet::contentIndexPath();
  const std::string content = nimbrel::platform::winParentPath(index);
  nimbrel::bench::SummedPair times;
  int64_t removed = 0;
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const char* setup = nullptr;
    added = 0;
    auto cache = indexdat::CacheFile::create({"K3ZQ8W1P"});
    const fs::path folder = *nimbrel::platform::toLinuxPath(content) / "K3ZQ8W1P";
    const fs::path copy = m.copy() / "K3ZQ8W1P";
    fs::create_directories(folder);
    fs::create_directories(copy);
    for (int i = 0; i < entries; ++i) {
      indexdat::UrlEntry e;
      e.url = "http://www.example.com/page" + std::to_string(i);
      e.fileName = "page" + std::to_string(i) + "[1].htm";
      e.entryType = 1;
      e.fileSize = 2000;
      e.directory = 0;
      // The one hash table of a new index takes only so many entries per bucket: an entry
      // it refuses is left out, file and all.
      if (!cache.add(e)) continue;
      ++added;
      for (const fs::path& where : {folder, copy}) {
        FILE* out = std::fopen((where / e.fileName).c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write a cache file");
        std::fwrite(std::string(2000, 'h').data(), 1, 2000, out);
        std::fclose(out);
      }
    }
    if (nimbrel::platform::writeWholeFile(index, cache.bytes())) setup = "cannot write index.dat";
    fs::copy_file(*nimbrel::platform::toLinuxPath(index), m.copy() / "index.dat",
                  fs::copy_options::overwrite_existing);
    ::sync();
    state.ResumeTiming();
    if (setup != nullptr) {
      state.SkipWithError(setup);
      break;
    }
    auto t0 = Clock::now();
    if (!run({"rm", "-r", m.copy().string()})) state.SkipWithError("rm failed");
    auto t1 = Clock::now();
    int64_t bytes = 0;
    if (!nimbrel::DeleteUrlCacheEntries(bytes, removed, nullptr)) state.SkipWithError("failed");
    auto t2 = Clock::now();
    if (removed != added || bytes != int64_t{2000} * added) {
      state.SkipWithError("the cache's deletion left entries or miscounted");
    }
    times.add(t0, t1, t2);
  }
  state.counters["entries"] = added;
  times.report(state, "rm_ms", "tool_ms");
}

BENCHMARK(BM_AnalysisComparison)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RemovalComparison)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnalysisWithAnOpenFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RemovalWithAnOpenFile)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InternetExplorerIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
