// The shredder against coreutils' shred in the same run: 200 files of 1 MiB, 7 overwrite passes,
// each file deleted afterwards. The shredder (status list, wipe client, in-process wipe server)
// shreds a folder of the machine; "shred -n 7 -u" shreds an identical copy beside it, one
// process for all files. BM_ShredComparison reports both times and shredder / shred; the goal is
// at most 1.5. With --smoke the folders hold 5 files.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "tools/privacy/talvoPyrelockWizardTool.h"

extern char** environ;

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileSize = 1 << 20;

class Machine {
 public:
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-shred-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(root_ / "machine"));
    nimbrel::InitFoundation();
    driveC_ = nimbrel::platform::Machine::current()->driveFolder('C');
  }
  ~Machine() {
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  int files() const { return nimbrel::bench::smoke ? 5 : 200; }
  //! Two identical folders of files: C:\shred\ours and C:\shred\theirs.
  std::vector<std::string> makeFolders() {
    std::vector<std::string> theirs;
    std::string bytes(kFileSize, '\0');
    for (int f = 0; f < files(); ++f) {
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(f)) % 26);
      for (const char* side : {"ours", "theirs"}) {
        fs::path p = driveC_ / "shred" / side / ("file" + std::to_string(f) + ".dat");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        if (std::string(side) == "theirs") theirs.push_back(p.string());
      }
    }
    ::sync();
    return theirs;
  }

 private:
  fs::path root_;
  fs::path driveC_;
};

Machine& machine() {
  static Machine m;
  return m;
}

bool runShred(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"shred", "-n", "7", "-u"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "shred", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runShredder() {
  nimbrel::TtalvoPyrelockWizardTool tool(nullptr);
  tool.SetOverwrites(7);
  tool.AddFile("C:\\shred\\ours");
  tool.BuildStatusCollection();
  tool.PyresealFiles();
  for (int32_t i = 0; i < tool.StatusItems().Count(); ++i)
    if (tool.StatusItems().Item(i)->Status() != nimbrel::TPyresealStatus::isPyresealed)
      return false;
  return true;
}

// Both in every iteration, shred first; reports each time and shredder / shred.
void BM_ShredComparison(benchmark::State& state) {
  Machine& m = machine();
  using nimbrel::bench::Clock;
  nimbrel::bench::SummedPair times;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> theirs = m.makeFolders();
    state.ResumeTiming();
    auto t0 = Clock::now();
    if (!runShred(theirs)) state.SkipWithError("shred failed");
    auto t1 = Clock::now();
    if (!runShredder()) state.SkipWithError("the shredder failed");
    auto t2 = Clock::now();
    times.add(t0, t1, t2);
  }
  state.counters["files"] = m.files();
  times.report(state, "shred_ms", "shredder_ms");
}

BENCHMARK(BM_ShredComparison)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
