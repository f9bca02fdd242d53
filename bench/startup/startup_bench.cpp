// Listing every startup source of a generated machine (5,000 Run values, 2,000 services, 1,000
// Startup-folder links; --smoke a few dozen) through the startup-items engine, against a raw
// hivex read of the same keys and a listing of the same folder, in the same run. No file fact
// (version texts, digest, signer) is read while listing. Five listings, each paired with a raw
// read; times and the ratios are medians. vs_raw compares with the walk over hives opened
// beforehand (the engine's registry has its hives open), vs_raw_with_open with a peer tool that
// opens the hive files too.
#include <benchmark/benchmark.h>
#include <hivex.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "platform/winpath.h"
#include "tools/startup/talvoStartupItemsFiles.h"
#include "tools/startup/talvoStartupItemsServices.h"
#include "tools/startup/talvoStartupSources.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
const std::string kStartup =
    "C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";

struct Sizes {
  int runValues, services, links;
};

std::string regQuote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return "\"" + out + "\"";
}

//! A generated machine in a temporary folder, current while the benchmark runs.
class Machine {
 public:
  explicit Machine(Sizes sizes) : sizes_(sizes) {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-bench-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    const int programs = 50;
    for (int i = 0; i < programs; ++i)
      platform::writeWholeFile("C:\\Program Files\\Vendor\\app" + std::to_string(i) + ".exe", "MZ");
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    // Half the Run values in the machine's 32-bit key, half in the user's.
    for (const char* key :
         {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\"
          "CurrentVersion\\Run",
          "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}) {
      text += std::string("[") + key + "]\n";
      for (int i = 0; i < sizes.runValues / 2; ++i)
        text += regQuote("Entry" + std::to_string(i)) + "=" +
                regQuote("\"C:\\Program Files\\Vendor\\app" + std::to_string(i % programs) +
                         ".exe\" /run " + std::to_string(i)) +
                "\n";
      text += "\n";
    }
    for (int i = 0; i < sizes.services; ++i) {
      text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\BenchSvc" + std::to_string(i) +
              "]\n\"Type\"=dword:00000010\n\"Start\"=dword:00000003\n\"ErrorControl\"=dword:"
              "00000001\n\"DisplayName\"=" +
              regQuote("Bench Service " + std::to_string(i)) + "\n\"ImagePath\"=" +
              regQuote("C:\\Program Files\\Vendor\\app" + std::to_string(i % programs) +
                       ".exe -service") +
              "\n\n";
    }
    if (platform::importRegText(text) != 0 || platform::flushRegistry() != 0) std::abort();
    for (int i = 0; i < sizes.links; ++i)
      TtalvoFileToolShortcutHelpers::CreateShortcut(
          kStartup + "\\Link" + std::to_string(i) + ".lnk",
          "C:\\Program Files\\Vendor\\app" + std::to_string(i % programs) + ".exe", "", "-tray", "",
          0);
    auto c = platform::Machine::current()->driveFolder('C');
    softwarePath_ = (c / "Windows/System32/config/SOFTWARE").string();
    systemPath_ = (c / "Windows/System32/config/SYSTEM").string();
    userPath_ = (c / "Users/User/NTUSER.DAT").string();
    startupFolder_ = *platform::toLinuxPath(kStartup);
  }
  ~Machine() {
    closeHives();
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  //! Opens the three hive files with hivex (what a peer tool does first).
  void openHives() {
    closeHives();
    software_ = hivex_open(softwarePath_.c_str(), 0);
    system_ = hivex_open(systemPath_.c_str(), 0);
    user_ = hivex_open(userPath_.c_str(), 0);
    if (!software_ || !system_ || !user_) std::abort();
  }
  void closeHives() {
    for (hive_h** h : {&software_, &system_, &user_}) {
      if (*h) hivex_close(*h);
      *h = nullptr;
    }
  }

  //! The raw read over the open hives: the Run keys' values, every service key's values, the
  //! folder's names.
  size_t rawRead() const {
    size_t n = 0;
    n += valuesAt(software_, {"Wow6432Node", "Microsoft", "Windows", "CurrentVersion", "Run"});
    n += valuesAt(user_, {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"});
    hive_node_h services = descend(system_, {"ControlSet001", "Services"});
    if (services) {
      hive_node_h* children = hivex_node_children(system_, services);
      for (hive_node_h* c = children; c && *c; ++c)
        n += readValues(system_, *c) > 0 ? size_t{1} : size_t{0};
      free(children);
    }
    for (const auto& entry : fs::directory_iterator(startupFolder_))
      n += entry.is_regular_file() ? size_t{1} : size_t{0};
    return n;
  }

  Sizes sizes() const { return sizes_; }

 private:
  static hive_node_h descend(hive_h* h, std::initializer_list<const char*> path) {
    if (!h) return 0;
    hive_node_h node = hivex_root(h);
    for (const char* part : path) {
      node = hivex_node_get_child(h, node, part);
      if (!node) return 0;
    }
    return node;
  }
  static size_t readValues(hive_h* h, hive_node_h node) {
    size_t n = 0;
    hive_value_h* values = hivex_node_values(h, node);
    for (hive_value_h* v = values; v && *v; ++v) {
      char* key = hivex_value_key(h, *v);
      hive_type t;
      size_t len = 0;
      char* data = hivex_value_value(h, *v, &t, &len);
      free(key);
      free(data);
      ++n;
    }
    free(values);
    return n;
  }
  static size_t valuesAt(hive_h* h, std::initializer_list<const char*> path) {
    hive_node_h node = descend(h, path);
    return node ? readValues(h, node) : 0;
  }

  Sizes sizes_;
  fs::path dir_;
  std::string softwarePath_, systemPath_, userPath_;
  hive_h* software_ = nullptr;
  hive_h* system_ = nullptr;
  hive_h* user_ = nullptr;
  fs::path startupFolder_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Fn>
double seconds(Fn&& fn) {
  auto begin = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_ListEverySource(benchmark::State& state) {
  Sizes sizes = bench::smoke ? Sizes{50, 20, 10} : Sizes{5000, 2000, 1000};
  Machine machine(sizes);
  std::vector<double> listed, raw, opened, ratio, ratioWithOpen;
  size_t entries = 0, rawItems = 0;
  bool factsRead = false;
  int run = 0;
  for (auto _ : state) {
    auto list = [&] {
      entries = 0;
      ScanAllStartupSources([&](std::unique_ptr<TtalvoStartupItemBase> item, bool&) {
        factsRead = factsRead || item->FileSummary().VersionLoaded();
        ++entries;
      });
    };
    auto open = [&] { machine.openHives(); };
    auto read = [&] { rawItems = machine.rawRead(); };
    // Alternate which goes first, so neither always meets a warm cache.
    double a = 0, b = 0, o = 0;
    if (run++ % 2 == 0) {
      a = seconds(list);
      o = seconds(open);
      b = seconds(read);
    } else {
      o = seconds(open);
      b = seconds(read);
      a = seconds(list);
    }
    listed.push_back(a);
    raw.push_back(b);
    opened.push_back(o);
    ratio.push_back(a / b);
    ratioWithOpen.push_back(a / (o + b));
  }
  if (factsRead) state.SkipWithError("a file fact was read while listing");
  // Where a listing's time goes: the sources with many entries (medians of five scans), and
  // the time of one of their entries.
  struct Part {
    const char* counter;
    const char* perEntry;
    int entries;
    std::vector<TtalvoStartupItemClass> sources;
  };
  for (const Part& part :
       {Part{"run_keys_ms",
             "run_value_us",
             sizes.runValues,
             {AllStartupSources()[0], AllStartupSources()[2]}},
        Part{"services_ms", "service_us", sizes.services, {TtalvoStartupItemServices::Class()}},
        Part{"folders_ms", "link_us", sizes.links, {TtalvoStartupItemUserFolder::Class()}}}) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      times.push_back(seconds([&] {
        TStartupFileExistenceMemo memo;  // as a listing has one
        for (TtalvoStartupItemClass c : part.sources)
          c->Scan([](std::unique_ptr<TtalvoStartupItemBase>, bool&) {}, "");
      }));
    }
    state.counters[part.counter] = median(times) * 1000.0;
    state.counters[part.perEntry] = median(times) * 1e6 / part.entries;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["raw_items"] = static_cast<double>(rawItems);
  state.counters["run_values"] = sizes.runValues;
  state.counters["services"] = sizes.services;
  state.counters["links"] = sizes.links;
  state.counters["list_ms"] = median(listed) * 1000.0;
  state.counters["raw_ms"] = median(raw) * 1000.0;
  state.counters["raw_open_ms"] = median(opened) * 1000.0;
  state.counters["vs_raw"] = median(ratio);
  state.counters["vs_raw_with_open"] = median(ratioWithOpen);
}

BENCHMARK(BM_ListEverySource)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace
