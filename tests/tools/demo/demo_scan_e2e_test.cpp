// The demo's main road end to end: a fresh demo machine made by nimbrel-make-machine, the real
// program started on it, a page connected to its local server that runs the whole scan and reads
// every event, the program closed through its close event, and the machine folder afterwards.
//
// Each check of the scan must end exactly once. A check whose tool is not built ends as failed
// with a "not built" line in the log and reports nothing; a built check must find something
// where docs/demo-machine.md lists findings for it. Either way a scan only looks: every file of
// the machine is still there with the same bytes, the hives still open with hivex and hold their
// keys, and every row of the findings table still holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/nbl_server_test_support.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "support/fileinfo_peer.h"
#include "support/test_support.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace nimbrel::demo::test;

// The checks of docs/demo-machine.md's table by the program's numbers.
const std::map<std::string, TtalvoNBLToolType> kTableChecks = {
    {"internet speed", TtalvoNBLToolType::nblttInternetSpeed},
    {"drive fragments", TtalvoNBLToolType::nblttDriveFragments},
    {"memory levels", TtalvoNBLToolType::nblttMemoryLevels},
    {"startup speed", TtalvoNBLToolType::nblttStartupSpeed},
    {"registry errors", TtalvoNBLToolType::nblttRegistryErrors},
    {"drive corruption", TtalvoNBLToolType::nblttDriveCorruption},
    {"security holes", TtalvoNBLToolType::nblttSecurityHoles},
    {"system clutter", TtalvoNBLToolType::nblttSystemClutter},
    {"internet clutter", TtalvoNBLToolType::nblttInternetClutter},
    {"broken shortcuts", TtalvoNBLToolType::nblttShortcutsCheck},
};

// Every file and link below the machine's drives and images: its bytes (as a hash and a size) or
// its link target. The hives are left out: the program writes its settings into them (they are
// checked through hivex and the registry instead).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  const std::set<std::string> hives = {"SOFTWARE", "SYSTEM", "NTUSER.DAT", "UsrClass.dat"};
  for (const char* top : {"drives", "images"}) {
    for (auto it = fs::recursive_directory_iterator(root / top); it != fs::end(it); ++it) {
      const fs::path rel = fs::relative(it->path(), root);
      if (it->is_symlink()) {
        out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file() && !hives.count(it->path().filename().string())) {
        const std::string bytes = nimbrel::test::readFile(it->path());
        out[rel.string()] =
            std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
      }
    }
  }
  return out;
}

// Lines of the log that begin with "] <title>: not run: " after their time stamp.
size_t notBuiltLines(const std::string& log, const std::string& title) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string mark = "] " + title + ": not run: ";
    size_t at = line.find(mark);
    if (at != std::string::npos && line.find("is not built yet", at) != std::string::npos) ++n;
  }
  return n;
}

class DemoScanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view window of the program runs on Qt's offscreen platform.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    platform::unregisterOwnProgram("Nimbrel.exe");
    TNBLSettingsTool::FreeInstance();
    platform::Machine::setCurrent(nullptr);
  }
  nimbrel::test::TempDir dir_;
};

TEST_F(DemoScanEndToEnd, AWholeScanOfAFreshDemoMachineEndsEveryCheckAndChangesNothing) {
  const fs::path root = dir_.path() / "machine";
  auto made =
      runProgram({(nimbrel::test::binaryDir() / "src/tools/demo/nimbrel-make-machine").string(),
                  root.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  const auto before = snapshot(root);
  ASSERT_GT(before.size(), 60u);

  // The program's local server on a free port, as its installer's setting.
  platform::Machine::setCurrent(platform::Machine::open(root));
  InitFoundation();
  TNBLSettingsTool::FreeInstance();
  const uint16_t port = nimbrel::test::ClosedPort();
  ASSERT_EQ(nimbrel::test::SetProgramPort(port), 0);
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::registerOwnProgram("Nimbrel.exe",
                               nimbrel::test::binaryDir() / "src/products/nimbrel/nimbrel");
  // The startup check asks the demo's stand-in of the file-information service.
  nimbrel::test::FileInfoPeer fileInfo(
      nimbrel::test::LoadFileInfoRatings(nimbrel::test::sourceDir() /
                                         "data/demo/fileinfo-ratings.json"),
      ProgramPassPhrase());
  const std::string settings = (dir_.path() / "config.json").string();
  nimbrel::test::writeFile(settings, json{{"fileInfoServiceHost", fileInfo.host()}}.dump());
  setenv("NIMBREL_CONFIG", settings.c_str(), 1);
  auto program = platform::Process::start("", "Nimbrel.exe");
  unsetenv("NIMBREL_CONFIG");
  ASSERT_NE(program, nullptr);

  // A page: registers, asks for the scan and reads its events up to the scan's end.
  nimbrel::test::WsClient page;
  bool connected = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !connected && std::chrono::steady_clock::now() < until;) {
    connected = page.Connect(port, nimbrel::test::AllowedOrigin());
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);
  page.Send(R"([{"type":1,"args":[]}])");
  auto registered = page.Read(10s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(json::parse(*registered)["type"], 5);
  page.Send(R"([{"type":3,"args":[{"type":1}]}])");
  std::vector<json> events;
  while (events.empty() || events.back()["type"] != 10) {
    auto text = page.Read(20s);
    ASSERT_TRUE(text) << "the scan stopped after " << events.size() << " events";
    events.push_back(json::parse(*text));
  }
  page.Close();
  ASSERT_EQ(nimbrel::test::CloseProgram(*program), std::optional<uint32_t>(0));

  // The log of the run, where the program keeps it, and the machine's command log.
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log) << LogFileName();
  EXPECT_GT(fs::file_size(root / "run" / "commands.log", ec), 0u) << ec.message();

  // Every check of the scan begins and ends once, in the scan's order.
  EXPECT_EQ(events.front()["type"], 8);
  std::map<int, json> ended;
  std::vector<int> begunOrder, endedOrder;
  for (const json& e : events) {
    if (e["type"] == 11) begunOrder.push_back(e["data"]["toolID"]);
    if (e["type"] == 13) {
      endedOrder.push_back(e["data"]["toolID"]);
      ended[e["data"]["toolID"]] = e["data"];
    }
  }
  std::vector<int> scanList;
  for (TtalvoNBLToolType t : kNBLScanList) scanList.push_back(Ord(t));
  EXPECT_EQ(begunOrder, scanList);
  EXPECT_EQ(endedOrder, scanList) << "each check ends exactly once";

  // What each check of the scan reports, against the findings table.
  const auto rows = findingsTable();
  std::map<int, size_t> listed;
  for (const Finding& f : rows) {
    auto it = kTableChecks.find(f.check);
    ASSERT_NE(it, kTableChecks.end()) << "unknown check in the table: " << f.check;
    ++listed[Ord(it->second)];
  }
  for (TtalvoNBLToolType t : kNBLScanList) {
    const int id = Ord(t);
    const std::string title(kNBLToolTitlesEnglish[static_cast<size_t>(id)]);
    SCOPED_TRACE(title);
    ASSERT_TRUE(ended.count(id));
    const json& end = ended[id];
    EXPECT_FALSE(end["skipped"]);
    const size_t notBuilt = notBuiltLines(*log, title);
    EXPECT_LE(notBuilt, 1u);
    if (notBuilt == 1) {
      // Failed, said so, and nothing reported.
      EXPECT_TRUE(end["failed"]);
      EXPECT_EQ(end["results"],
                json::parse(R"({"problemCount":0,"securityQuotient":0,"healthQuotient":0})"));
    } else if (listed[id] > 0) {
      EXPECT_FALSE(end["failed"]);
      EXPECT_GE(end["results"]["problemCount"].get<int>(), 1)
          << "the demo machine has " << listed[id] << " findings";
    }
  }

  // Nothing of the machine was changed or removed.
  const auto after = snapshot(root);
  size_t changed = 0;
  for (const auto& [path, facts] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != facts) {
      if (++changed <= 10) ADD_FAILURE() << path << (it == after.end() ? " is gone" : " changed");
    }
  }
  EXPECT_EQ(changed, 0u);

  // The hives still open with hivex and keep their keys, the program's own setting included.
  const fs::path config = root / "drives/C/Windows/System32/config";
  auto r = runProgram({"hivexget", (config / "SYSTEM").string(),
                       "ControlSet001\\Services\\RemoteRegistry", "Start"});
  EXPECT_EQ(r.output, "2\n");
  r = runProgram({"hivexget", (config / "SOFTWARE").string(),
                  "Microsoft\\Windows\\CurrentVersion\\Uninstall\\OldScanner", "DisplayName"});
  EXPECT_EQ(r.output, "Old Scanner 2.1\n");
  r = runProgram(
      {"hivexget", (config / "SOFTWARE").string(), "Wow6432Node\\talvo\\Nimbrel", "port"});
  EXPECT_EQ(r.output, std::to_string(port) + "\n");
  const std::vector<std::pair<fs::path, std::string>> userHives = {
      {root / "drives/C/Users/User/NTUSER.DAT", "Software"},
      {root / "drives/C/Users/User/AppData/Local/Microsoft/Windows/UsrClass.dat", ".wthr"}};
  for (const auto& [hive, key] : userHives) {
    r = runProgram({"hivexsh", hive.string()}, "ls\n");
    EXPECT_EQ(r.status, 0) << hive << r.output;
    EXPECT_NE(r.output.find(key + "\n"), std::string::npos) << hive << r.output;
  }

  // Every planted finding is still there, read afresh from the folder.
  TNBLSettingsTool::FreeInstance();
  platform::Machine::setCurrent(nullptr);
  platform::Machine::setCurrent(platform::Machine::open(root));
  const json state = json::parse(nimbrel::test::readFile(root / "machine.json"));
  for (const Finding& f : rows) expectFinding(f, root, state);
}

}  // namespace
}  // namespace nimbrel::demo
