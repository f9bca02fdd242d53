// The registry cleaner's whole scan (all eleven tests) over a machine whose SOFTWARE hive holds
// about 200,000 keys — classes with their servers, program IDs, type libraries with their
// interfaces, uninstall entries — against a raw hivex walk of every key and value of the same
// hives, in the same run. --smoke makes a few hundred keys. The scan runs five times, each paired
// with a raw walk right before or after it (alternating); the ratios are medians.
#include <benchmark/benchmark.h>
#include <hivex.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_demo.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "tools/registry/talvoRegistryTool.h"

#include <cerrno>
#include <cstring>

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;
using bench::median;
using bench::threadCpuSeconds;
namespace fs = std::filesystem;

constexpr int kRuns = 5;

std::string Guid(const char* prefix, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "{%s-%04X-4%03X-8000-%012X}", prefix, n & 0xFFFF,
                (n >> 16) & 0xFFF, n);
  return text;
}

// A REG_SZ value's bytes (UTF-16LE with its NUL) that outlive the hivex call.
struct Text {
  explicit Text(const std::string& s) {
    for (char c : s) {
      bytes.push_back(c);
      bytes.push_back('\0');
    }
    bytes.append(2, '\0');
  }
  std::string bytes;
};

hive_node_h Child(hive_h* h, hive_node_h parent, const std::string& name) {
  hive_node_h node = hivex_node_get_child(h, parent, name.c_str());
  return node != 0 ? node : hivex_node_add_child(h, parent, name.c_str());
}

hive_node_h Path(hive_h* h, const std::string& path) {
  hive_node_h node = hivex_root(h);
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('\\', at), path.size());
    node = Child(h, node, path.substr(at, end - at));
    at = end + 1;
  }
  return node;
}

void SetDefault(hive_h* h, hive_node_h node, const std::string& text) {
  Text t(text);
  hive_set_value v{const_cast<char*>(""), hive_t_REG_SZ, t.bytes.size(), t.bytes.data()};
  hivex_node_set_value(h, node, &v, 0);
}

struct Fixture {
  fs::path dir;
  std::vector<fs::path> hives;
  size_t keys = 0;
  size_t missing = 0;
  Fixture() = default;
  Fixture(Fixture&& o) noexcept
      : dir(std::exchange(o.dir, {})),
        hives(std::move(o.hives)),
        keys(o.keys),
        missing(o.missing) {}
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  Fixture& operator=(Fixture&&) = delete;
  ~Fixture() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

[[noreturn]] void Fail(const std::string& step) {
  std::fprintf(stderr, "The generated machine could not be made: %s: %s\n", step.c_str(),
               std::strerror(errno));
  std::exit(1);
}

// Every 97th server, program or type library names a file that is not there.
bool Missing(int n) { return n % 97 == 13; }

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    char tmpl[] = "/tmp/nimbrel-bench-registrycleaner-XXXXXX";
    x.dir = mkdtemp(tmpl);
    auto machine = platform::Machine::open(x.dir / "machine");
    platform::MachineRegistry registry(machine);
    for (auto id : {platform::HiveId::Software, platform::HiveId::System, platform::HiveId::User,
                    platform::HiveId::UserClasses})
      x.hives.push_back(registry.hivePath(id));
    const fs::path vendor = machine->driveFolder('C') / "Program Files" / "Vendor";
    fs::create_directories(vendor);
    for (int i = 0; i < 50; ++i)
      std::fclose(std::fopen((vendor / ("lib" + std::to_string(i) + ".dll")).c_str(), "w"));

    // No key gets more than a few thousand subkeys: hivex adds a subkey in time that grows with
    // its siblings and cannot write one list of tens of thousands.
    const int n = nimbrel::bench::smoke ? 20 : 5500;
    hive_h* h = hivex_open(x.hives[0].c_str(), HIVEX_OPEN_WRITE);
    if (h == nullptr) Fail("open the hive");
    auto file = [&](int i) {
      if (Missing(i)) {
        ++x.missing;
        return "C:\\Program Files\\Gone\\lib" + std::to_string(i) + ".dll";
      }
      return i % 2 == 0 ? "C:\\Windows\\System32\\lib" + std::to_string(i) + ".dll"
                        : "C:\\Program Files\\Vendor\\lib" + std::to_string(i % 50) + ".dll";
    };
    auto add = [&](hive_node_h parent, const std::string& name, const std::string& text = {}) {
      hive_node_h node = hivex_node_add_child(h, parent, name.c_str());
      if (node == 0) Fail("add the key " + name);
      if (!text.empty()) SetDefault(h, node, text);
      ++x.keys;
      return node;
    };
    // Classes with their servers and the keys real registrations carry, in both views.
    for (const char* root : {"Classes\\CLSID", "Classes\\Wow6432Node\\CLSID"}) {
      hive_node_h clsid = Path(h, root);
      for (int i = 0; i < n; ++i) {
        hive_node_h cls = add(clsid, Guid("C1A55E50", i), "Class " + std::to_string(i));
        add(cls, "InprocServer32", file(i));
        add(cls, "ProgID", "Vendor.Program" + std::to_string(i) + ".1");
        add(cls, "VersionIndependentProgID", "Vendor.Program" + std::to_string(i));
        add(cls, "TypeLib", Guid("7E1B0000", i));
        add(cls, "Version", "1.0");
        add(add(cls, "Implemented Categories"), "{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
      }
    }
    // Program IDs: most name a class that exists, the others one never registered.
    hive_node_h classesRoot = Path(h, "Classes");
    for (int i = 0; i < n; ++i) {
      hive_node_h prog = add(classesRoot, "Vendor.Program" + std::to_string(i) + ".1",
                             "Program " + std::to_string(i));
      if (Missing(i)) ++x.missing;
      add(prog, "CLSID", Guid("C1A55E50", Missing(i) ? n + i : i));
      add(prog, "CurVer", "Vendor.Program" + std::to_string(i) + ".1");
    }
    // Type libraries and the interfaces that name them.
    hive_node_h typeLib = Path(h, "Classes\\TypeLib");
    for (int i = 0; i < n; ++i) {
      hive_node_h lib = add(typeLib, Guid("7E1B0000", i));
      hive_node_h version = add(lib, "1.0", "Library " + std::to_string(i));
      hive_node_h locale = add(version, "0");
      add(locale, "win32", file(i + 1));
      add(locale, "win64", file(i + 1));
      add(version, "FLAGS", "0");
      add(version, "HELPDIR", "C:\\Windows\\System32");
    }
    for (const char* root : {"Classes\\Interface", "Classes\\Wow6432Node\\Interface"}) {
      hive_node_h iface = Path(h, root);
      for (int i = 0; i < n; ++i) {
        hive_node_h itf = add(iface, Guid("1F000000", i), "IThing" + std::to_string(i));
        add(itf, "ProxyStubClsid32", "{00020424-0000-0000-C000-000000000046}");
        add(itf, "TypeLib", Guid("7E1B0000", i));
        add(itf, "NumMethods", "7");
      }
    }
    // Uninstall entries of both views.
    for (const char* root : {"Microsoft\\Windows\\CurrentVersion\\Uninstall",
                             "Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
      hive_node_h uninstallKey = Path(h, root);
      for (int i = 0; i < n; ++i) {
        hive_node_h entry = add(uninstallKey, "Product" + std::to_string(i));
        Text name("Product " + std::to_string(i));
        Text location("C:\\Program Files\\Vendor\\");
        hive_set_value v[2] = {
            {const_cast<char*>("DisplayName"), hive_t_REG_SZ, name.bytes.size(), name.bytes.data()},
            {const_cast<char*>("InstallLocation"), hive_t_REG_SZ, location.bytes.size(),
             location.bytes.data()}};
        hivex_node_set_values(h, entry, 2, v, 0);
      }
    }
    if (hivex_commit(h, nullptr, 0) != 0) Fail("commit the hive");
    hivex_close(h);
    platform::Machine::setCurrent(machine);
    InitSystemInfo();
    return x;
  }();
  return f;
}

size_t rawWalk(hive_h* h, hive_node_h node) {
  size_t keys = 1;
  char* name = hivex_node_name(h, node);
  benchmark::DoNotOptimize(name);
  std::free(name);
  hive_value_h* values = hivex_node_values(h, node);
  for (hive_value_h* v = values; v && *v; ++v) {
    char* key = hivex_value_key(h, *v);
    hive_type t;
    size_t len = 0;
    char* data = hivex_value_value(h, *v, &t, &len);
    benchmark::DoNotOptimize(data);
    std::free(key);
    std::free(data);
  }
  std::free(values);
  hive_node_h* children = hivex_node_children(h, node);
  for (hive_node_h* c = children; c && *c; ++c) keys += rawWalk(h, *c);
  std::free(children);
  return keys;
}

struct Timing {
  double seconds = 0;
  double cpu = 0;
};

template <typename Fn>
Timing Timed(Fn&& fn) {
  const double cpu = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  fn();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          threadCpuSeconds() - cpu};
}

Timing RawWalk(const Fixture& f, size_t& keys) {
  return Timed([&] {
    keys = 0;
    for (const fs::path& hive : f.hives) {
      hive_h* h = hivex_open(hive.c_str(), 0);
      if (h == nullptr) continue;
      keys += rawWalk(h, hivex_root(h));
      hivex_close(h);
    }
  });
}

// The machine's registry opened afresh, so the hives are opened inside the measured time.
Timing Scan(const Fixture& f, int32_t& problems) {
  return Timed([&] {
    platform::Machine::setCurrent(platform::Machine::open(f.dir / "machine"));
    TtalvoRegistryCleanerTool tool(kRegistryCleanerToolKey, TLogUsageType::tlutNone, true, nullptr);
    tool.AllowSaveOptions = false;
    tool.StartCompleteOptimization(false);
    problems = InvalidRegistryItems().Count();
    InvalidRegistryItems().Clear();
  });
}

void BM_RegistryCleanerScan(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> wall, cpu, rawWall, ratio, cpuRatio;
  bool rawFirst = true;
  size_t rawKeys = 0;
  int32_t problems = 0;
  for (auto _ : state) {
    Timing raw, scan;
    if (rawFirst) raw = RawWalk(f, rawKeys);
    scan = Scan(f, problems);
    if (!rawFirst) raw = RawWalk(f, rawKeys);
    rawFirst = !rawFirst;
    wall.push_back(scan.seconds);
    cpu.push_back(scan.cpu);
    rawWall.push_back(raw.seconds);
    ratio.push_back(scan.seconds / raw.seconds);
    cpuRatio.push_back(scan.cpu / raw.cpu);
  }
  state.counters["generated_keys"] = static_cast<double>(f.keys);
  state.counters["raw_keys"] = static_cast<double>(rawKeys);
  state.counters["problems"] = problems;
  state.counters["missing_references"] = static_cast<double>(f.missing);
  state.counters["scan_ms"] = median(wall) * 1000.0;
  state.counters["scan_cpu_ms"] = median(cpu) * 1000.0;
  state.counters["raw_walk_ms"] = median(rawWall) * 1000.0;
  state.counters["vs_raw_walk"] = median(ratio);
  state.counters["vs_raw_walk_cpu"] = median(cpuRatio);
}

BENCHMARK(BM_RegistryCleanerScan)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace
