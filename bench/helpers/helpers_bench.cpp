// The file helpers against the standard tools on the same data, in the same run:
//   BM_MD5Comparison     MD5File of a 1 GiB file against `openssl md5` (goal: at least 0.9x
//                        its speed, i.e. ratio = ours / openssl <= 1.11)
//   BM_SearchComparison  TFileSearch over a tree of 200,000 files against GNU find listing the
//                        same files with their sizes and times (goal: ratio <= 1.5)
//   BM_WipeComparison    TFileWipeTool's three passes over a 256 MiB file against
//                        `shred -n 3` (goal: at least 0.8x its speed, ratio <= 1.25)
// Each reports both times and ratio = ours / tool. With --smoke the data is tiny (1 MiB files,
// 2,000 files in the tree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "helpers/md5.h"
#include "helpers/talvoFileSearch.h"
#include "helpers/talvoFileWipeTool.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/winpath.h"

// POSIX leaves this declaration to the program; run() passes it on so that the child gets this
// process's environment.
extern char** environ;

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs a program with fixed arguments (no shell), its output to /dev/null; true on exit 0.
bool run(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which outlive the call. args must not be empty, as
  // its first element names the program; the null pointer ends the list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so a tool's error messages still show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH and returns an error number directly instead of
  // setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends; the wait is then repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A machine in a temporary folder, current for the benchmark binary's life.
class BenchMachine {
 public:
  BenchMachine() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-bench-helpers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    machine_ = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine_);
    // Debug output is dropped, so that printing it adds nothing to the measured times.
    nimbrel::SetDebugOutputSink([](std::string_view) {});
  }
  ~BenchMachine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;
  std::filesystem::path driveC() const { return machine_->driveFolder('C'); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<nimbrel::platform::Machine> machine_;
};

// Made on first use and shared by the three comparisons, which is why each of them deletes its own
// data at the end.
BenchMachine& machine() {
  static BenchMachine m;
  return m;
}

// The seed is fixed, so two calls with the same size write identical bytes. Data is produced in
// blocks of 131,072 eight-byte values, 1 MiB each: a 1 GiB file takes 1,024 rounds, and a last
// partial block is cut to what remains. A size of 0 leaves an empty file.
void writeRandomFile(const std::filesystem::path& path, uint64_t size) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> block(1 << 17);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write the data file");
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = random();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
    std::fwrite(block.data(), 1, n, out);
    done += n;
  }
  std::fclose(out);
}

uint64_t dataSize(uint64_t full) { return nimbrel::bench::smoke ? (1u << 20) : full; }

void BM_MD5Comparison(benchmark::State& state) {
  const auto file = machine().driveC() / "md5.bin";
  // Written once, before the loop: hashing only reads the file, so every iteration can use it
  // again.
  writeRandomFile(file, dataSize(1ULL << 30));
  double ours = 0, tool = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto digest = nimbrel::MD5File("C:\\md5.bin");
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(digest);
    // The tool's time includes starting its process and waiting for it to end, here and in the
    // other two comparisons.
    if (!run({"openssl", "md5", file.string()})) state.SkipWithError("openssl md5 failed");
    auto t2 = Clock::now();
    ours += seconds(t0, t1);
    tool += seconds(t1, t2);
  }
  std::filesystem::remove(file);
  const double n = static_cast<double>(state.iterations());
  // The sums are in seconds: 6 s over 3 iterations is reported as 2,000 ms. The ratio needs no
  // division by n, since both sums cover the same iterations.
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["openssl_ms"] = tool / n * 1000;
  state.counters["ratio"] = tool > 0 ? ours / tool : 0;
}

void BM_SearchComparison(benchmark::State& state) {
  const int files = nimbrel::bench::smoke ? 2000 : 200000;
  const auto tree = machine().driveC() / "tree";
  std::string name;
  for (int t = 0; t < 20; ++t) {
    for (int s = 0; s < 10; ++s) {
      auto folder = tree / ("Folder" + std::to_string(t)) / ("Sub" + std::to_string(s));
      std::filesystem::create_directories(folder);
      // Each of the 200 folders gets 1,000 files, or 10 with --smoke. Even numbers become .txt and
      // odd ones .dat, so the mask "*.txt" fits exactly half.
      for (int f = 0; f < files / 200; ++f) {
        name = (folder / ("file" + std::to_string(f) + (f % 2 ? ".dat" : ".txt"))).string();
        if (FILE* out = std::fopen(name.c_str(), "wb")) {
          std::fputs("x", out);
          std::fclose(out);
        }
      }
    }
  }
  double ours = 0, tool = 0;
  for (auto _ : state) {
    uint64_t matched = 0;
    nimbrel::TFileSearchEvents events;
    events.OnMatchFound = [&](nimbrel::TFileSearch&, nimbrel::TFileSearchRec&, bool&) {
      ++matched;
    };
    // Built anew in each iteration because its handler refers to this iteration's counter, and
    // before t0 so that only StarSearch is timed.
    nimbrel::TFileSearch search(nullptr, false, events, true, {}, {}, {}, {"*.txt"}, {"C:\\tree"});
    auto t0 = Clock::now();
    search.StarSearch();
    auto t1 = Clock::now();
    // Printing size and times makes find read each file's metadata; a bare list of names could do
    // without much of that work.
    if (!run({"find", tree.string(), "-type", "f", "-printf", "%s %T@ %A@ %C@\n"})) {
      state.SkipWithError("find failed");
    }
    auto t2 = Clock::now();
    // The total covers files of both extensions, the matches only .txt: 200,000 and 100,000 in the
    // full run. A search that skipped part of the tree would look fast, so a mismatch is reported
    // as an error.
    if (search.TotalFilesCount() != static_cast<uint32_t>(files) ||
        matched != static_cast<uint64_t>(files / 2)) {
      state.SkipWithError("wrong counts");
    }
    ours += seconds(t0, t1);
    tool += seconds(t1, t2);
  }
  std::filesystem::remove_all(tree);
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = files;
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["find_ms"] = tool / n * 1000;
  state.counters["ratio"] = tool > 0 ? ours / tool : 0;
}

void BM_WipeComparison(benchmark::State& state) {
  const uint64_t size = dataSize(256ULL << 20);
  const auto ourFile = machine().driveC() / "wipe.bin";
  const auto toolFile = machine().driveC() / "shred.bin";
  double ours = 0, tool = 0;
  for (auto _ : state) {
    // Both files are written again for each iteration, since wiping destroys their contents. The
    // pause keeps this out of the library's own timing; the times summed below start at t0 anyway.
    state.PauseTiming();
    writeRandomFile(ourFile, size);
    writeRandomFile(toolFile, size);
    state.ResumeTiming();
    nimbrel::TFileWipeTool wipe(nullptr);
    auto t0 = Clock::now();
    int32_t wiped = wipe.WipeFileList({"C:\\wipe.bin"}, {"wipe.bin"}, 0, false);
    auto t1 = Clock::now();
    // Without -u, shred overwrites the file but does not delete it. It works on its own copy,
    // equal in size and content to the one wiped above.
    if (!run({"shred", "-n", "3", toolFile.string()})) state.SkipWithError("shred failed");
    auto t2 = Clock::now();
    if (wiped != 1) state.SkipWithError("the file was not wiped");
    ours += seconds(t0, t1);
    tool += seconds(t1, t2);
  }
  // remove only returns false for a path that no longer exists, so this holds whether or not the
  // wipe left the file in place.
  std::filesystem::remove(ourFile);
  std::filesystem::remove(toolFile);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters["shred_ms"] = tool / n * 1000;
  state.counters["ratio"] = tool > 0 ? ours / tool : 0;
}

// The iteration counts are fixed, as the library would otherwise choose them by running time.
BENCHMARK(BM_MD5Comparison)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchComparison)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WipeComparison)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
