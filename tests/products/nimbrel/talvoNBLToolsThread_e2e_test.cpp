// The whole road of a scan in the real program: nimbrel on a machine folder, a page connected to
// its local server over WebSocket asks for a scan and reads every event of it. Every check of the
// scan list begins and ends once; a check whose tool is built reports its progress and results,
// those whose tool is not built yet end as failed and without results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "nbl_server_test_support.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "support/fileinfo_peer.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(ScanEndToEnd, APageRunsAScanOfChecksThatAreNotBuilt) {
  test::TempDir dir;
  platform::Machine::setCurrent(platform::Machine::open(dir.path()));
  InitFoundation();
  TNBLSettingsTool::FreeInstance();
  const uint16_t port = test::ClosedPort();
  ASSERT_EQ(test::SetProgramPort(port), 0);
  ASSERT_EQ(platform::flushRegistry(), 0);
  // The startup check asks a loopback stand-in of the file-information service, which rates
  // nothing of the template machine.
  test::FileInfoPeer fileInfo({}, ProgramPassPhrase());
  const std::string config = (dir.path() / "config.json").string();
  test::writeFile(config, json{{"fileInfoServiceHost", fileInfo.host()}}.dump());
  setenv("NIMBREL_CONFIG", config.c_str(), 1);
  platform::registerOwnProgram("Nimbrel.exe", NIMBREL_BINARY_DIR "/src/products/nimbrel/nimbrel");
  auto program = platform::Process::start("", "Nimbrel.exe");
  unsetenv("NIMBREL_CONFIG");
  ASSERT_NE(program, nullptr);

  test::WsClient page;
  const std::string origin = test::AllowedOrigin();
  bool connected = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !connected && std::chrono::steady_clock::now() < until;) {
    connected = page.Connect(port, origin);
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);
  page.Send(R"([{"type":1,"args":[]}])");
  auto registered = page.Read(10s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(json::parse(*registered)["type"], 5);

  page.Send(R"([{"type":3,"args":[{"type":1}]}])");  // the page's init: run a scan
  std::vector<json> events;
  while (events.empty() || events.back()["type"] != 10) {
    auto text = page.Read(20s);
    ASSERT_TRUE(text) << "the scan stopped after " << events.size() << " events";
    events.push_back(json::parse(*text));
  }

  EXPECT_EQ(events.front()["type"], 8);
  // What the built checks compute on the template machine: the network optimizer finds the fresh
  // Windows 7 without Compound TCP; 40 % of 4 GiB is in use; no startup program is rated
  // harmful; the security optimizer finds the updates not configured (no "AUOptions"), a threat
  // level of 6; no clutter, no cache, no links to break.
  const json clean = json::parse(R"({"problemCount":0,"securityQuotient":0,"healthQuotient":100})");
  const std::map<int, json> builtResults = {
      {1, json::parse(R"({"problemCount":1})")},
      {3, json::parse(R"({"problemCount":0,"securityQuotient":0,"healthQuotient":75})")},
      {4, clean},
      {7, json::parse(R"({"problemCount":1,"securityQuotient":75,"healthQuotient":0})")},
      {8, clean},
      {9, clean},
      {10, clean}};
  std::vector<int> begun, ended;
  for (const json& e : events) {
    const int type = e["type"];
    if (type == 11) {
      begun.push_back(e["data"]["toolID"]);
      EXPECT_FALSE(e["data"]["toolName"].get<std::string>().empty());
    } else if (type == 13) {
      const int id = e["data"]["toolID"];
      ended.push_back(id);
      auto built = builtResults.find(id);
      if (built != builtResults.end()) {
        for (const auto& [key, value] : built->second.items())
          EXPECT_EQ(e["data"]["results"][key], value) << key << " " << e.dump();
      } else {
        EXPECT_EQ(e["data"]["results"],
                  json::parse(R"({"problemCount":0,"securityQuotient":0,"healthQuotient":0})"));
      }
      EXPECT_EQ(e["data"]["failed"].get<bool>(), built == builtResults.end()) << id;
      EXPECT_FALSE(e["data"]["skipped"]);
    } else if ((type == 9 || type == 12) && begun.size() > ended.size() &&
               builtResults.count(begun.back())) {
      // the scan's and the check's progress while a built check runs
    } else {
      EXPECT_TRUE(type == 8 || type == 10)
          << "no progress from checks that did not run: " << e.dump();
    }
  }
  const std::vector<int> scanList = {1, 3, 4, 5, 7, 8, 9, 10};
  EXPECT_EQ(begun, scanList);
  EXPECT_EQ(ended, scanList) << "each check ends exactly once";
  // Begin and end alternate: every check ends before the next begins.
  std::vector<json> checkEvents;
  for (const json& e : events)
    if (e["type"] == 11 || e["type"] == 13) checkEvents.push_back(e);
  for (size_t i = 0; i + 1 < checkEvents.size(); i += 2) {
    EXPECT_EQ(checkEvents[i]["type"], 11) << i;
    EXPECT_EQ(checkEvents[i + 1]["type"], 13) << i;
  }
  page.Close();

  ASSERT_EQ(test::CloseProgram(*program), std::optional<uint32_t>(0));

  // The log names what is missing.
  std::error_code ec;
  auto log = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(log) << LogFileName();
  EXPECT_NE(log->find("The registry cleaner (TtalvoRegistryCleanerTool) is not built yet"),
            std::string::npos);
  EXPECT_FALSE(fileInfo.requests().empty()) << "the startup check asked the service";

  platform::unregisterOwnProgram("Nimbrel.exe");
  TNBLSettingsTool::FreeInstance();
  platform::Machine::setCurrent(nullptr);
}

}  // namespace
}  // namespace nimbrel
