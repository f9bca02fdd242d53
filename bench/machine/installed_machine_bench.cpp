// Making a machine folder over a Windows installation (nimbrel-make-machine --from) against
// reading the same values raw through hivex in the same run: a tree with 50 user profiles and a
// SOFTWARE hive of 200,000 keys (--smoke: 2,000). Each derivation is paired with a raw read;
// the counters give the medians and their ratio.
#include <benchmark/benchmark.h>
#include <hivex.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/regf_writer.h"
#include "tools/demo/installed_machine.h"

namespace nimbrel::bench {
// Decides the hive's size when tree() first runs. That tree is then kept for the whole process, so
// a later change of the flag has no effect on it.
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;

// Shared by tree(), which writes the profiles, and rawRead(), which looks them up by the same
// sid(i), so both sides cover the same profiles.
constexpr int kProfiles = 50;
// An odd count gives median() a true middle: of 5 sorted times it takes the third.
constexpr int kRuns = 5;

// Widens each byte to two by adding a zero byte, which is correct UTF-16LE for ASCII text only.
// The appended '\0' becomes the two-byte terminator that registry strings carry, so "6.1" gives 8
// bytes.
std::string utf16(const std::string& text) {
  std::string out;
  for (char c : text + '\0') {
    out += c;
    out += '\0';
  }
  return out;
}

void setString(hive_h* h, hive_node_h node, const char* name, const std::string& text,
               hive_type type = hive_t_REG_SZ) {
  // The buffer has to outlive the hivex call, because the value struct holds just a pointer into
  // it.
  std::string data = utf16(text);
  hive_set_value v{const_cast<char*>(name), type, data.size(), data.data()};
  hivex_node_set_value(h, node, &v, 0);
}

void setDword(hive_h* h, hive_node_h node, const char* name, uint32_t n) {
  // REG_DWORD data is stored low byte first whatever the host's byte order: 1 becomes 01 00 00 00.
  char data[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  hive_set_value v{const_cast<char*>(name), hive_t_REG_DWORD, 4, data};
  hivex_node_set_value(h, node, &v, 0);
}

// Walks down from the root and creates each key that is missing, so calls with a common prefix
// share nodes: the ProfileList path reuses the CurrentVersion key made before it.
hive_node_h path(hive_h* h, const std::vector<std::string>& names) {
  hive_node_h node = hivex_root(h);
  for (const std::string& name : names) {
    hive_node_h child = hivex_node_get_child(h, node, name.c_str());
    node = child != 0 ? child : hivex_node_add_child(h, node, name.c_str());
  }
  return node;
}

// Gives each profile its own last number, from 1000 for profile 0 to 1049 for profile 49. The
// builder and the raw read must both take their key names from here.
std::string sid(int i) {
  return "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1000 + i);
}

// Owns the temporary folder: whichever object holds a non-empty dir deletes it, so copying and
// assignment are ruled out.
struct Tree {
  fs::path dir;
  fs::path root;
  size_t keys = 0;
  Tree() = default;
  // A plain move may leave the source path unspecified. The exchange empties it for certain, so
  // the destructor of the moved-from object does not delete the folder the new owner uses.
  Tree(Tree&& o) noexcept : dir(std::exchange(o.dir, {})), root(std::move(o.root)), keys(o.keys) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree& operator=(Tree&&) = delete;
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared afterwards; the static's destructor removes the folder at
// exit.
Tree& tree() {
  static Tree made = [] {
    Tree x;
    char tmpl[] = "/tmp/nimbrel-bench-installed-XXXXXX";
    x.dir = mkdtemp(tmpl);
    x.root = x.dir / "C";
    const fs::path config = x.root / "Windows/System32/config";
    fs::create_directories(config);
    fs::create_directories(x.root / "Windows/SysWOW64");
    // hivex opens existing hives and cannot create one, so empty ones are written first.
    nimbrel::platform::writeEmptyHive(config / "SOFTWARE");
    nimbrel::platform::writeEmptyHive(config / "SYSTEM");

    hive_h* h = hivex_open((config / "SOFTWARE").c_str(), HIVEX_OPEN_WRITE);
    hive_node_h version = path(h, {"Microsoft", "Windows NT", "CurrentVersion"});
    setString(h, version, "ProductName", "Windows 7 Professional");
    setString(h, version, "CurrentVersion", "6.1");
    setString(h, version, "CurrentBuildNumber", "7601");
    setString(h, version, "CSDVersion", "Service Pack 1");
    setString(h, version, "EditionID", "Professional");
    hive_node_h list = path(h, {"Microsoft", "Windows NT", "CurrentVersion", "ProfileList"});
    for (int i = 0; i < kProfiles; ++i) {
      std::string name = "User" + std::to_string(i);
      hive_node_h profile = hivex_node_add_child(h, list, sid(i).c_str());
      // The text keeps %SystemDrive% unexpanded, hence the expandable string type.
      setString(h, profile, "ProfileImagePath", "%SystemDrive%\\Users\\" + name,
                hive_t_REG_EXPAND_SZ);
      fs::create_directories(x.root / "Users" / name / "AppData/Local/Microsoft/Windows");
      std::ofstream(x.root / "Users" / name / "NTUSER.DAT") << "regf";
      std::ofstream(x.root / "Users" / name / "AppData/Local/Microsoft/Windows/UsrClass.dat")
          << "regf";
    }
    hive_node_h card = path(h, {"Microsoft", "Windows NT", "CurrentVersion", "NetworkCards", "7"});
    setString(h, card, "ServiceName", "{0A1B2C3D-0000-4000-8000-000000000007}");
    setString(h, card, "Description", "Ethernet adapter");
    // The bulk: class registrations, as a used installation has them by the hundred thousand.
    const int tops = nimbrel::bench::smoke ? 20 : 400;
    // 400 x 500 gives 200,000 keys, and 20 x 100 gives the 2,000 of a smoke run.
    const int children = nimbrel::bench::smoke ? 100 : 500;
    hive_node_h classes = path(h, {"Classes"});
    for (int t = 0; t < tops; ++t) {
      // Adds directly instead of through path(): the names are unique under their parent, so no
      // lookup is needed.
      hive_node_h top = hivex_node_add_child(h, classes, ("Type" + std::to_string(t)).c_str());
      for (int c = 0; c < children; ++c) {
        hive_node_h node = hivex_node_add_child(h, top, ("Key" + std::to_string(c)).c_str());
        // An empty name sets the key's default value.
        setString(h, node, "", "handler");
        // Counts the leaf keys alone, without the Type parents or the keys written earlier.
        ++x.keys;
      }
    }
    // Changes stay in memory until the commit; a null file name writes them back to the file that
    // was opened. Closing first would drop them.
    hivex_commit(h, nullptr, 0);
    hivex_close(h);

    h = hivex_open((config / "SYSTEM").c_str(), HIVEX_OPEN_WRITE);
    // Current = 1 selects ControlSet001, under which the remaining SYSTEM values are placed.
    setDword(h, path(h, {"Select"}), "Current", 1);
    setString(h, path(h, {"ControlSet001", "Control", "ComputerName", "ComputerName"}),
              "ComputerName", "BENCH-PC");
    setString(h, path(h, {"ControlSet001", "Control", "ProductOptions"}), "ProductType", "WinNT");
    // The interface key bears the same GUID as the network card's ServiceName in SOFTWARE, which
    // ties the two together.
    hive_node_h tcp = path(h, {"ControlSet001", "Services", "Tcpip", "Parameters", "Interfaces",
                               "{0A1B2C3D-0000-4000-8000-000000000007}"});
    setDword(h, tcp, "EnableDHCP", 1);
    setString(h, tcp, "DhcpIPAddress", "10.0.0.5");
    setString(h, tcp, "DhcpSubnetMask", "255.0.0.0");
    setString(h, tcp, "DhcpNameServer", "10.0.0.1");
    hivex_commit(h, nullptr, 0);
    hivex_close(h);
    return x;
  }();
  return made;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The same values through hivex alone: open both hives, find each key by name, read each value.
size_t rawRead(const fs::path& root) {
  // Counts the values found. On the full tree that is 62: 5 version values, 50 profile paths, the
  // card's service name, Current, the computer name and 4 TCP/IP values.
  size_t read = 0;
  auto value = [&](hive_h* h, const std::vector<std::string>& names, const char* name) {
    hive_node_h node = hivex_root(h);
    for (const std::string& n : names)
      if (node != 0) node = hivex_node_get_child(h, node, n.c_str());
    // hivex returns 0 for a child it does not find; the loop then stops descending, and the value
    // is skipped uncounted.
    if (node == 0) return;
    hive_value_h v = hivex_node_get_value(h, node, name);
    if (v == 0) return;
    hive_type type;
    size_t len = 0;
    char* data = hivex_value_value(h, v, &type, &len);
    benchmark::DoNotOptimize(data);
    // hivex allocates the value's data with malloc and leaves freeing it to the caller.
    std::free(data);
    ++read;
  };
  const fs::path config = root / "Windows/System32/config";
  // Flags 0 open the hive read-only. Both opens fall within the timed span, so the baseline
  // includes the cost of loading the hives.
  hive_h* software = hivex_open((config / "SOFTWARE").c_str(), 0);
  hive_h* system = hivex_open((config / "SYSTEM").c_str(), 0);
  const std::vector<std::string> version = {"Microsoft", "Windows NT", "CurrentVersion"};
  for (const char* name :
       {"ProductName", "CurrentVersion", "CurrentBuildNumber", "CSDVersion", "EditionID"})
    value(software, version, name);
  for (int i = 0; i < kProfiles; ++i)
    value(software, {"Microsoft", "Windows NT", "CurrentVersion", "ProfileList", sid(i)},
          "ProfileImagePath");
  value(software, {"Microsoft", "Windows NT", "CurrentVersion", "NetworkCards", "7"},
        "ServiceName");
  value(system, {"Select"}, "Current");
  value(system, {"ControlSet001", "Control", "ComputerName", "ComputerName"}, "ComputerName");
  const std::vector<std::string> tcp = {"ControlSet001", "Services",
                                        "Tcpip",         "Parameters",
                                        "Interfaces",    "{0A1B2C3D-0000-4000-8000-000000000007}"};
  for (const char* name : {"EnableDHCP", "DhcpIPAddress", "DhcpSubnetMask", "DhcpNameServer"})
    value(system, tcp, name);
  hivex_close(software);
  hivex_close(system);
  return read;
}

// Sorts its own copy, leaving the caller's order intact. An even count would give the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_DeriveMachineJson(benchmark::State& state) {
  // Fetched ahead of the loop, so building the tree is in neither measured time.
  Tree& t = tree();
  std::vector<double> derived, raw;
  int made = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      // The counter gives every run a fresh folder name, inside the folder that is deleted at
      // exit.
      const fs::path machine = t.dir / ("machine-" + std::to_string(made++));
      nimbrel::demo::InstallationOptions options;
      options.systemDrive = t.root;
      auto start = std::chrono::steady_clock::now();
      nimbrel::demo::makeInstallationMachine(machine, options);
      derived.push_back(seconds(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(rawRead(t.root));
      raw.push_back(seconds(std::chrono::steady_clock::now() - start));
      // Keeps the cleanup out of the benchmark's own reported time; the derived and raw figures
      // come from separate clock readings.
      state.PauseTiming();
      std::error_code ec;
      fs::remove_all(machine, ec);  // the links only: the tree stays
      state.ResumeTiming();
    }
  }
  state.counters["keys"] = static_cast<double>(t.keys);
  state.counters["profiles"] = kProfiles;
  state.counters["derive_ms"] = median(derived) * 1e3;
  state.counters["raw_hivex_ms"] = median(raw) * 1e3;
  // Divides the two medians, rather than taking a median of per-pair ratios; 0 stands for a
  // baseline too short to measure.
  state.counters["ratio"] = median(raw) > 0 ? median(derived) / median(raw) : 0;
}
// One iteration suffices because the body itself repeats the pair kRuns times.
BENCHMARK(BM_DeriveMachineJson)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
