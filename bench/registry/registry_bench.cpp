// Walking every key and value of a large hive: through TtalvoRegistry (the machine's registry,
// root mapping, views, handles and security included) against a raw hivex walk of the same file,
// and the memory that opening and walking the hive cost. Full mode generates 200,400 keys and
// 1,000,000 values; --smoke a few hundred. The wrapper's walk runs seven times, each paired with
// a raw walk; times and ratios are medians.
#include <benchmark/benchmark.h>
#include <hivex.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench_demo.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/atomic_file.h"
#include "platform/machine.h"
#include "platform/registry/hive_compact.h"
#include "platform/registry/regf_writer.h"
#include "platform/registry/registry.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;
using bench::median;
using bench::threadCpuSeconds;

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path hive;
  size_t keys = 0;
  size_t values = 0;
  Fixture() = default;
  Fixture(Fixture&& o) noexcept
      : dir(std::exchange(o.dir, {})), hive(std::move(o.hive)), keys(o.keys), values(o.values) {}
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  Fixture& operator=(Fixture&&) = delete;
  //! The generated machine (over a gigabyte in full mode) is not left behind in /tmp.
  ~Fixture() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

long rssKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// The wrapper's walk runs this many times, each paired with a raw walk; the counters give the
// medians, so one run disturbed by other work on the machine does not decide the comparison.
constexpr int kRuns = 7;

// Page faults this thread has taken: mapping a hive's pages costs a fault per few pages.
double minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// User-space instructions of this thread while it lives (0 when the kernel does not count
// them): a measure of the walks that other work on the machine does not disturb.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;
  double read() const {
    long long n = 0;
    if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return static_cast<double>(n);
  }

 private:
  int fd_ = -1;
};

// hivex leaves every list it grows behind as free space (a parent of thousands of keys made one
// by one leaves tens of megabytes): the generated hive is written compacted, as Windows keeps
// its hives.
void compactFile(const std::filesystem::path& hive) {
  std::error_code ec;
  const auto bytes = nimbrel::platform::readFileBytes(hive, ec);
  if (!bytes) return;
  const auto compact = nimbrel::platform::compactHive(
      {reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  if (!compact) return;
  std::ofstream out(hive, std::ios::binary | std::ios::trunc);
  out.write(compact->data(), static_cast<std::streamsize>(compact->size()));
}

// A machine in a new folder whose SOFTWARE hive is an empty one, to be filled.
Fixture emptyMachine() {
  Fixture x;
  char tmpl[] = "/tmp/nimbrel-bench-registry-XXXXXX";
  x.dir = mkdtemp(tmpl);
  auto machine = nimbrel::platform::Machine::open(x.dir / "machine");
  x.hive =
      nimbrel::platform::MachineRegistry(machine).hivePath(nimbrel::platform::HiveId::Software);
  nimbrel::platform::writeEmptyHive(x.hive);
  return x;
}

// Shaped as a user's classes hive: many small keys, most with one value or none. Per class an
// extension key with its default value and a program ID with shell\open\command (five keys),
// about 10,000 keys in full mode.
Fixture& smallKeysFixture() {
  static Fixture f = [] {
    Fixture x = emptyMachine();
    const int classes = nimbrel::bench::smoke ? 40 : 2000;
    hive_h* h = hivex_open(x.hive.c_str(), HIVEX_OPEN_WRITE);
    hive_node_h bench = hivex_node_add_child(h, hivex_root(h), "Bench");
    x.keys = 1;
    char sz[] = "o\0p\0e\0n\0\0";
    for (int i = 0; i < classes; ++i) {
      const std::string id = std::to_string(i);
      hive_set_value def{const_cast<char*>(""), hive_t_REG_SZ, 10, sz};
      hive_node_h ext = hivex_node_add_child(h, bench, (".ext" + id).c_str());
      hivex_node_set_values(h, ext, 1, &def, 0);
      hive_node_h prog = hivex_node_add_child(h, bench, ("Vendor.Document." + id).c_str());
      hive_node_h shell = hivex_node_add_child(h, prog, "shell");
      hive_node_h open = hivex_node_add_child(h, shell, "open");
      hive_node_h command = hivex_node_add_child(h, open, "command");
      hivex_node_set_values(h, command, 1, &def, 0);
      x.keys += 5;
      x.values += 2;
    }
    hivex_commit(h, nullptr, 0);
    hivex_close(h);
    compactFile(x.hive);
    return x;
  }();
  return f;
}

// Top keys with children, five values each (a string, a DWORD, binary, an expandable string and a
// multi-string), generated straight through hivex.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture x = emptyMachine();
    auto machine = nimbrel::platform::Machine::open(x.dir / "machine");
    const int tops = nimbrel::bench::smoke ? 20 : 400;
    const int children = nimbrel::bench::smoke ? 10 : 500;
    hive_h* h = hivex_open(x.hive.c_str(), HIVEX_OPEN_WRITE);
    hive_node_h bench = hivex_node_add_child(h, hivex_root(h), "Bench");
    x.keys = 1;
    char sz[] = "s\0o\0m\0e\0 \0t\0e\0x\0t\0\0";
    char dword[] = "\x2a\0\0";
    char bin[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char exp[] = "%\0T\0E\0M\0P\0%\0\0";
    char multi[] = "a\0\0\0b\0\0\0\0";
    for (int t = 0; t < tops; ++t) {
      std::string topName = "Top" + std::to_string(t);
      hive_node_h top = hivex_node_add_child(h, bench, topName.c_str());
      ++x.keys;
      for (int c = 0; c < children; ++c) {
        std::string name = "Key" + std::to_string(c);
        hive_node_h node = hivex_node_add_child(h, top, name.c_str());
        hive_set_value v[5] = {{const_cast<char*>("Name"), hive_t_REG_SZ, 20, sz},
                               {const_cast<char*>("Count"), hive_t_REG_DWORD, 4, dword},
                               {const_cast<char*>("Blob"), hive_t_REG_BINARY, 16, bin},
                               {const_cast<char*>("Path"), hive_t_REG_EXPAND_SZ, 14, exp},
                               {const_cast<char*>("List"), hive_t_REG_MULTI_SZ, 10, multi}};
        hivex_node_set_values(h, node, 5, v, 0);
        ++x.keys;
        x.values += 5;
      }
    }
    hivex_commit(h, nullptr, 0);
    hivex_close(h);

    nimbrel::platform::Machine::setCurrent(machine);
    return x;
  }();
  return f;
}

struct RawCounts {
  size_t keys = 0;
  size_t values = 0;
  size_t bytes = 0;
};

void rawWalk(hive_h* h, hive_node_h node, RawCounts& counts) {
  ++counts.keys;
  char* name = hivex_node_name(h, node);
  benchmark::DoNotOptimize(name);
  std::free(name);
  hive_value_h* values = hivex_node_values(h, node);
  for (hive_value_h* v = values; v && *v; ++v) {
    char* key = hivex_value_key(h, *v);
    hive_type t;
    size_t len = 0;
    char* data = hivex_value_value(h, *v, &t, &len);
    counts.bytes += len;
    ++counts.values;
    std::free(key);
    std::free(data);
  }
  std::free(values);
  hive_node_h* children = hivex_node_children(h, node);
  for (hive_node_h* c = children; c && *c; ++c) rawWalk(h, *c, counts);
  std::free(children);
}

// What one timed walk took.
struct Run {
  double seconds = 0;
  double cpuSeconds = 0;
  double instructions = 0;
  double faults = 0;
};

// Opens the hive with hivex, walks it and closes it.
Run timedRawWalk(const Fixture& f, RawCounts& counts) {
  Run run;
  InstructionCounter instructions;
  const double cpuStart = threadCpuSeconds();
  const double faults = minorFaults();
  auto start = std::chrono::steady_clock::now();
  hive_h* h = hivex_open(f.hive.c_str(), 0);
  rawWalk(h, hivex_root(h), counts);
  hivex_close(h);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpuSeconds = threadCpuSeconds() - cpuStart;
  run.instructions = instructions.read();
  run.faults = minorFaults() - faults;
  return run;
}

void BM_RawHivexWalk(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    RawCounts counts;
    const Run run = timedRawWalk(f, counts);
    wall.push_back(run.seconds);
    cpu.push_back(run.cpuSeconds);
    state.counters["faults"] = run.faults;
    state.counters["keys"] = static_cast<double>(counts.keys);
    state.counters["values"] = static_cast<double>(counts.values);
  }
  state.counters["ms"] = median(wall) * 1000.0;
  state.counters["cpu_ms"] = median(cpu) * 1000.0;
}

void registryWalk(TtalvoRegistry& reg, const std::string& path, RawCounts& counts,
                  std::vector<char>& buffer) {
  if (!reg.OpenKeyReadOnly(path)) return;
  ++counts.keys;
  std::vector<std::string> names;
  reg.GetValueNames(names);
  for (const std::string& n : names) {
    TRegDataInfoEx info;
    if (!reg.GetDataInfoEx(n, info)) continue;
    if (buffer.size() < static_cast<size_t>(info.DataSize))
      buffer.resize(static_cast<size_t>(info.DataSize));
    TRegDataTypeEx type;
    if (reg.GetDataEx(n, buffer.data(), info.DataSize, type))
      counts.bytes += static_cast<size_t>(info.DataSize);
    ++counts.values;
  }
  reg.GetKeyNames(names);
  for (const std::string& n : names) registryWalk(reg, path + "\\" + n, counts, buffer);
}

// Opens the machine's registry afresh (so the hive is opened inside the measured time), walks
// SOFTWARE\Bench through TtalvoRegistry; openSeconds and the resident memory opening took.
Run timedRegistryWalk(const Fixture& f, RawCounts& counts, double& openSeconds, long& openRssKb) {
  Run run;
  InstructionCounter instructions;
  const double cpuStart = threadCpuSeconds();
  const double faults = minorFaults();
  auto start = std::chrono::steady_clock::now();
  long before = rssKb("VmRSS:");
  nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(f.dir / "machine"));
  TtalvoRegistry reg(KEY_READ, true);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.OpenKeyReadOnly("\\SOFTWARE");
  openRssKb = rssKb("VmRSS:") - before;
  openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<char> buffer(64);
  registryWalk(reg, "\\SOFTWARE\\Bench", counts, buffer);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpuSeconds = threadCpuSeconds() - cpuStart;
  run.instructions = instructions.read();
  run.faults = minorFaults() - faults;
  return run;
}

// Lets the registry of the walk before go (and its hive's mapping with it), so that the raw walk
// after it does not count it as its own memory.
void dropRegistry(const Fixture& f) {
  nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(f.dir / "machine"));
  (void)nimbrel::platform::MachineRegistry::current();
}

// The wrapper's walk, each run paired with a raw walk right before or after it (alternating):
// the machine's speed drifts between runs by more than the difference measured, so the
// comparison is the median of the pairs' ratios.
void pairedWalks(benchmark::State& state, Fixture& f) {
  std::vector<double> wall, cpu, open, ratio, cpuRatio, instructionRatio;
  const double hiveKb = static_cast<double>(std::filesystem::file_size(f.hive)) / 1024.0;
  bool rawFirst = true;
  for (auto _ : state) {
    RawCounts rawCounts, counts;
    double openSeconds = 0;
    long openRssKb = 0;
    Run raw, run;
    if (rawFirst) raw = timedRawWalk(f, rawCounts);
    run = timedRegistryWalk(f, counts, openSeconds, openRssKb);
    dropRegistry(f);
    if (!rawFirst) raw = timedRawWalk(f, rawCounts);
    rawFirst = !rawFirst;
    wall.push_back(run.seconds);
    cpu.push_back(run.cpuSeconds);
    open.push_back(openSeconds);
    ratio.push_back(run.seconds / raw.seconds);
    cpuRatio.push_back(run.cpuSeconds / raw.cpuSeconds);
    if (raw.instructions > 0 && run.instructions > 0)
      instructionRatio.push_back(run.instructions / raw.instructions);
    state.counters["keys"] = static_cast<double>(counts.keys);
    state.counters["values"] = static_cast<double>(counts.values);
    if (wall.size() == 1) {  // later runs also unmap the registry of the run before
      state.counters["open_rss_kb"] = static_cast<double>(openRssKb);
      state.counters["open_rss_per_hive"] = static_cast<double>(openRssKb) / hiveKb;
    }
    state.counters["faults"] = run.faults;
  }
  state.counters["hive_kb"] = hiveKb;
  state.counters["ms"] = median(wall) * 1000.0;
  state.counters["open_ms"] = median(open) * 1000.0;
  state.counters["cpu_ms"] = median(cpu) * 1000.0;
  state.counters["vs_raw_walk"] = median(ratio);
  state.counters["vs_raw_walk_cpu"] = median(cpuRatio);
  if (!instructionRatio.empty())
    state.counters["vs_raw_walk_instructions"] = median(instructionRatio);
  const double peakKb = static_cast<double>(rssKb("VmHWM:"));
  state.counters["peak_rss_kb"] = peakKb;
  state.counters["peak_rss_per_hive"] = peakKb / hiveKb;
}

void BM_TtalvoRegistryWalk(benchmark::State& state) { pairedWalks(state, fixture()); }

// The same pairing over a hive of many small keys, as a user's classes hive is.
void BM_SmallKeysWalk(benchmark::State& state) { pairedWalks(state, smallKeysFixture()); }

// A machine whose SOFTWARE holds classes: per class its CLSID key with InprocServer32 (a default
// value and ThreadingModel) and a program ID with CLSID (about 33,000 keys in full mode).
Fixture classesMachine(int classes, std::vector<std::string>& clsids) {
  Fixture x = emptyMachine();
  hive_h* h = hivex_open(x.hive.c_str(), HIVEX_OPEN_WRITE);
  hive_node_h cls = hivex_node_add_child(h, hivex_root(h), "Classes");
  hive_node_h clsidRoot = hivex_node_add_child(h, cls, "CLSID");
  char path[] = "C\0:\0\\\0x\0.\0d\0l\0l\0\0\0";
  char model[] = "B\0o\0t\0h\0\0\0";
  for (int i = 0; i < classes; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-000000000000}", i);
    clsids.emplace_back(id);
    hive_node_h key = hivex_node_add_child(h, clsidRoot, id);
    hive_node_h server = hivex_node_add_child(h, key, "InprocServer32");
    hive_set_value v[2] = {
        {const_cast<char*>(""), hive_t_REG_SZ, sizeof path - 1, path},
        {const_cast<char*>("ThreadingModel"), hive_t_REG_SZ, sizeof model - 1, model}};
    hivex_node_set_values(h, server, 2, v, 0);
    const std::string prog = "Vendor.Class." + std::to_string(i);
    hive_node_h progKey = hivex_node_add_child(h, cls, prog.c_str());
    hivex_node_add_child(h, progKey, "CLSID");
    x.keys += 4;
  }
  hivex_commit(h, nullptr, 0);
  hivex_close(h);
  compactFile(x.hive);
  return x;
}

// A repair's deletions: 1,500 class keys (each with its server key) deleted through the registry
// layer and committed, against hivex deleting the same keys and committing; the hive's size
// before and after.
void BM_RepairDeletions(benchmark::State& state) {
  const int classes = nimbrel::bench::smoke ? 200 : 8300;
  const int problems = nimbrel::bench::smoke ? 30 : 1500;
  std::vector<std::string> clsids;
  Fixture f = classesMachine(classes, clsids);
  const std::filesystem::path copy = f.dir / "raw-copy";
  std::filesystem::copy_file(f.hive, copy);
  const double before = static_cast<double>(std::filesystem::file_size(f.hive));
  for (auto _ : state) {
    const double cpuStart = threadCpuSeconds();
    nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(f.dir / "machine"));
    for (int i = 0; i < problems; ++i)
      DeleteRegistryKey(HKEY_LOCAL_MACHINE,
                        "SOFTWARE\\Classes\\CLSID\\" + clsids[static_cast<size_t>(i * 5)], true);
    nimbrel::platform::flushRegistry();
    const double layer = threadCpuSeconds() - cpuStart;

    const double rawStart = threadCpuSeconds();
    hive_h* h = hivex_open(copy.c_str(), HIVEX_OPEN_WRITE);
    hive_node_h clsidRoot =
        hivex_node_get_child(h, hivex_node_get_child(h, hivex_root(h), "Classes"), "CLSID");
    for (int i = 0; i < problems; ++i) {
      hive_node_h key =
          hivex_node_get_child(h, clsidRoot, clsids[static_cast<size_t>(i * 5)].c_str());
      if (key) hivex_node_delete_child(h, key);
    }
    hivex_commit(h, nullptr, 0);
    hivex_close(h);
    const double raw = threadCpuSeconds() - rawStart;
    state.counters["cpu_ms"] = layer * 1000.0;
    state.counters["raw_hivex_cpu_ms"] = raw * 1000.0;
    state.counters["vs_raw_hivex"] = layer / raw;
  }
  state.counters["keys"] = static_cast<double>(f.keys);
  state.counters["problems"] = problems;
  state.counters["hive_kb_before"] = before / 1024.0;
  state.counters["hive_kb_after"] =
      static_cast<double>(std::filesystem::file_size(f.hive)) / 1024.0;
  state.counters["raw_hive_kb_after"] =
      static_cast<double>(std::filesystem::file_size(copy)) / 1024.0;
  state.counters["peak_rss_kb"] = static_cast<double>(rssKb("VmHWM:"));
}

// Importing .reg text of n classes (a key with a default value each, under one parent).
double importSeconds(int n) {
  Fixture f = emptyMachine();
  nimbrel::platform::Machine::setCurrent(nimbrel::platform::Machine::open(f.dir / "machine"));
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (int i = 0; i < n; ++i)
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Class" + std::to_string(i) +
            "]\n@=\"Document " + std::to_string(i) + "\"\n\n";
  const double start = threadCpuSeconds();
  nimbrel::platform::importRegText(text);
  nimbrel::platform::flushRegistry();
  const double seconds = threadCpuSeconds() - start;
  nimbrel::platform::Machine::setCurrent(nullptr);
  return seconds;
}

// The import of 30,000 classes, and how its time grows against a tenth of them (1.0: linear).
void BM_ImportClasses(benchmark::State& state) {
  const int large = nimbrel::bench::smoke ? 300 : 30000;
  for (auto _ : state) {
    const double small = importSeconds(large / 10);
    const double big = importSeconds(large);
    state.counters["classes"] = large;
    state.counters["cpu_ms"] = big * 1000.0;
    state.counters["tenth_cpu_ms"] = small * 1000.0;
    state.counters["growth_vs_linear"] = big / small / 10.0;
  }
  state.counters["peak_rss_kb"] = static_cast<double>(rssKb("VmHWM:"));
}

BENCHMARK(BM_RawHivexWalk)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TtalvoRegistryWalk)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_SmallKeysWalk)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_RepairDeletions)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ImportClasses)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
