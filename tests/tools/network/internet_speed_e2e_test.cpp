// The internet-speed check end to end on the demo machine: the scan core runs the check's
// analysis and repair as a scan does (StartWorkThread with a one-check task list), the network
// optimizer reads and writes the machine through the netsh emulator and the hives, and a second
// scan reads the result back from the machine. With a configuration that points the MTU probe at
// 127.0.0.1 and the DNS candidates at loopback responders, the measurements run too, and the
// result does not depend on the host's network.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "network_machine.h"
#include "platform/commands/netsh_command.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/network/icmp_echo.h"
#include "platform/process.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLHttp.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "products/nimbrel/talvoNBLWorkThread.h"
#include "support/dns_responder.h"
#include "support/test_support.h"
#include "tools/demo/demo_machine.h"
#include "tools/network/talvoDNSDeterminator.h"
#include "tools/network/talvoMTUDeterminator.h"
#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {
namespace {

using json = nlohmann::json;

// The main form as the core sees it: only what the check reports is kept.
class Owner : public INBLProgressIntf {
 public:
  void ShowView() override {}
  void RequestClose() override {}
  void SetOverallProgress(int, int) override {}
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const json&, bool, bool failed) override {
    ends.push_back(failed);
  }
  bool IsCancelled() override { return false; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const json&) override {}
  std::string GetLanguage() override { return "en"; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return true; }
  void StartPageInit() override {}
  void ResultsPosted() override { ++posted; }
  std::string GetAppVersion() override { return "1.0.0.0"; }

  std::vector<bool> ends;
  int posted = 0;
};

class NoServer : public INBLServerThread {
 public:
  void Start() override {}
  void Stop() override {}
  int GetViewCount() override { return 0; }
};

class InternetSpeedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    TNBLCommQueueThread::SetStartDelay(std::chrono::hours(1));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(0));
    TToolThreadBase::SetPausesEnabled(false);
    TtalvoWaveliftTool::SetWritePausesEnabled(false);
  }
  void TearDown() override {
    core_.reset();
    TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(500));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(100));
    TToolThreadBase::SetPausesEnabled(true);
    TtalvoWaveliftTool::SetWritePausesEnabled(true);
    TNBLSettingsTool::FreeInstance();
    unsetenv("NIMBREL_CONFIG");
    ReloadConfig();
    SetWaveliftNetworkSettings({});
    StopWaveliftMeasurements(true);
    platform::Machine::setCurrent(nullptr);
  }

  void MakeMachine(demo::Variant variant) {
    demo::MakeOptions options;
    options.variant = variant;
    ASSERT_TRUE(demo::makeDemoMachine(dir_ / "machine", options));
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
    TNBLSettingsTool::FreeInstance();
    TNBLSettingsTool::Instance().SetEmbeddedView(true);
    TNBLToolServices services;
    services.makeServerThread = [](TNBLTool&) { return std::make_unique<NoServer>(); };
    // The program's own factory: the real network optimizer behind the check.
    services.makeToolFactory = []() -> std::unique_ptr<INBLToolFactory> {
      return std::make_unique<TToolFactory>();
    };
    services.postRequest = [this](const TNBLMessage& request, const std::string&,
                                  const TNBLCancelCheck&) {
      std::lock_guard lock(mutex_);
      posted_.push_back(request);
      return TNBLMessage{{"type", 2}};
    };
    core_ = std::make_unique<TNBLTool>(&owner_, nullptr, std::vector<std::string>{"/other"},
                                       std::move(services));
  }

  //! Runs the internet-speed check alone, as an analysis or a repair scan; its result object
  //! (null when the check failed, as status 1 expects).
  json RunCheck(TtalvoNBLCommType command, int status = 0) {
    const size_t before = posted_.size();
    const auto tool = TtalvoNBLToolType::nblttInternetSpeed;
    core_->PutTask(MakeScanTask(NBLToolTitle(tool), Ord(tool)));
    core_->PutTask(MakeScanTask("complete", Ord(TtalvoNBLToolType::nblttComplete)));
    core_->StartWorkThread(command, 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (core_->ScanRunning() || posted() <= before) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the scan did not end";
        return {};
      }
      platform::mainLoop().processPending();
      platform::mainLoop().waitForWork(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(posted_.back()["Status"], json::array({status}));
    if (status != 0) return {};
    // The post carries the results of every scan so far; this check's are the last.
    json results = json::parse(posted_.back()["Result"].get<std::string>())["results"];
    if (results.empty() || results.back()["data"].size() != 1) {
      ADD_FAILURE() << results.dump();
      return {};
    }
    EXPECT_EQ(results.back()["reslutType"], command == TtalvoNBLCommType::nblctRepair ? 1 : 0);
    return results.back()["data"][0];
  }
  //! The repair's credit as if its hours had passed: an analysis reads the machine again.
  static void CreditRunsOut() {
    ASSERT_TRUE(
        DeleteRegistryValue(platform::HKEY_CURRENT_USER, kWaveliftKey, "AutoRepairCredit", false));
  }
  size_t posted() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  std::string CommonLog() {
    std::error_code ec;
    return platform::readWholeFile(LogFileName(), ec).value_or("");
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::TempDir dir_;
  Owner owner_;
  std::mutex mutex_;
  std::vector<TNBLMessage> posted_;
  std::unique_ptr<TNBLTool> core_;
};

TEST_F(InternetSpeedCheck, Windows7RepairSetsTheGlobalTcpParametersAndASecondScanReadsThem) {
  MakeMachine(demo::Variant::Win7);
  json analysis = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(analysis["problemCount"], 1) << analysis.dump();
  EXPECT_EQ(analysis["optimized"], false);
  EXPECT_EQ(analysis["healthQuotient"], 75);
  // No test host is configured here: neither measurement ran, and the result says so.
  EXPECT_EQ(analysis["measurements"], (json{{"mtu", "not measured"}, {"dns", "not measured"}}));
  EXPECT_EQ(Count(CommonLog(), "Internet Speed: ended: found 1 problem\r\n"), 1u) << CommonLog();

  json repair = RunCheck(TtalvoNBLCommType::nblctRepair);
  EXPECT_EQ(repair["optimized"], true) << repair.dump();
  const platform::TcpGlobalParameters tcp = platform::Machine::current()->state().tcpGlobal;
  EXPECT_EQ(tcp.chimney, "automatic");
  EXPECT_EQ(tcp.autotuninglevel, "normal");
  EXPECT_EQ(tcp.ecncapability, "enabled");
  EXPECT_EQ(tcp.congestionprovider, "ctcp");
  EXPECT_EQ(tcp.timestamps, "disabled");
  std::vector<std::string> sets;
  for (const auto& entry : platform::readCommandLog())
    if (entry.commandLine.find("set global") != std::string::npos)
      sets.push_back(entry.commandLine.substr(entry.commandLine.find("set global") + 11));
  EXPECT_EQ(sets, (std::vector<std::string>{"rss=enabled", "chimney=automatic", "netdma=enabled",
                                            "dca=disabled", "autotuninglevel=normal",
                                            "congestionprovider=ctcp", "ecncapability=enabled",
                                            "timestamps=disabled"}));
  using test::RegistryDword;
  const auto HKLM = platform::HKEY_LOCAL_MACHINE;
  const char* tcpip = "SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters";
  const char* lan =
      "SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters\\Interfaces\\"
      "{7A1C3E52-9B64-4D2E-8F0A-3C5D6E7F8091}";
  EXPECT_EQ(RegistryDword(HKLM, tcpip, "TCPMaxDataRetransmissions"), 7u);
  EXPECT_EQ(RegistryDword(HKLM, lan, "TCPAckFrequency"), 1u);
  EXPECT_EQ(RegistryDword(HKLM, lan, "TcpInitialRTT"), 3000u);
  EXPECT_EQ(RegistryDword(HKLM, lan, "MTU"), 1500u);

  // A second scan under the repair's credit is skipped and says why (the credit would classify
  // every finding away); once the credit has run out it reads the machine: optimized.
  RunCheck(TtalvoNBLCommType::nblctAnalyze, 2);
  EXPECT_EQ(Count(CommonLog(), "Internet Speed: not measured: a repair's credit runs until "), 1u)
      << CommonLog();
  CreditRunsOut();
  json second = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(second["optimized"], true);
  EXPECT_EQ(second["problemCount"], 0);
  EXPECT_EQ(Count(CommonLog(), "Internet Speed: ended: failed"), 0u);
}

TEST_F(InternetSpeedCheck, ARefusedSetCommandFailsTheRepairAndLeavesTheProblem) {
  MakeMachine(demo::Variant::Win7);
  platform::registerCommand("netsh", [](const platform::CommandInvocation& call, std::string& out) {
    if (call.arguments.find("ecncapability") != std::string::npos) {
      out += "Set global command failed on IPv4 The parameter is incorrect.\r\n";
      return 1u;
    }
    return platform::commands::runNetsh(call, out);
  });
  RunCheck(TtalvoNBLCommType::nblctRepair, 1);
  platform::commands::registerNetshCommand();
  const std::string log = CommonLog();
  EXPECT_EQ(Count(log, "Internet Speed: ended: failed\r\n"), 1u) << log;
  EXPECT_NE(log.find("Wavelift: writing the settings failed: ECN Capability: "), std::string::npos);
  EXPECT_EQ(platform::Machine::current()->state().tcpGlobal.ecncapability, "disabled");

  // No credit hides what is still off its optimum.
  json again = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(again["optimized"], false);
  EXPECT_EQ(again["problemCount"], 1);
}

TEST_F(InternetSpeedCheck, XPRepairWritesTheTcpipAndInternetSettingsValues) {
  MakeMachine(demo::Variant::WinXP);
  json analysis = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(analysis["problemCount"], 1) << analysis.dump();
  EXPECT_EQ(analysis["optimized"], false);
  EXPECT_FALSE(analysis.contains("measurements")) << "XP's settings rest on no measurement";
  json repair = RunCheck(TtalvoNBLCommType::nblctRepair);
  EXPECT_EQ(repair["optimized"], true) << repair.dump();

  struct Value {
    platform::HKEY root;
    const char* key;
    const char* name;
    uint32_t expected;
  };
  const char* tcpip = "SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters";
  const char* http = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  const Value values[] = {
      {platform::HKEY_LOCAL_MACHINE, tcpip, "TcpWindowSize", 256960},
      {platform::HKEY_LOCAL_MACHINE, tcpip, "DefaultTTL", 64},
      {platform::HKEY_LOCAL_MACHINE, tcpip, "Tcp1323Opts", 1},
      {platform::HKEY_LOCAL_MACHINE, tcpip, "MaxDupAcks", 3},
      {platform::HKEY_LOCAL_MACHINE, tcpip, "EnablePMTUDiscovery", 1},
      {platform::HKEY_CURRENT_USER, http, "MaxConnectionsPerServer", 8},
      {platform::HKEY_CURRENT_USER, http, "MaxConnectionsPer1_0Server", 10},
      {platform::HKEY_LOCAL_MACHINE,
       "SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters\\Interfaces\\"
       "{7A1C3E52-9B64-4D2E-8F0A-3C5D6E7F8091}",
       "MTU", 1500},
  };
  for (const Value& v : values) {
    EXPECT_EQ(test::RegistryDword(v.root, v.key, v.name), v.expected) << v.name;
  }
  for (const auto& entry : platform::readCommandLog())
    EXPECT_EQ(entry.commandLine.find("netsh"), std::string::npos)
        << "XP keeps it all in the registry";

  CreditRunsOut();
  json second = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(second["optimized"], true);
}

TEST_F(InternetSpeedCheck, TheMeasurementsOfTheConfigurationStayOnLoopback) {
  using namespace std::chrono_literals;
  auto responders = test::startDnsResponders({5ms, 0us});
  const std::filesystem::path config = dir_ / "config.json";
  std::ofstream(config) << nlohmann::json{
      {"mtuTestHost", "127.0.0.1"},
      {"dnsTestHost", "www.example.com"},
      {"dnsCandidates",
       test::dnsCandidateList({responders[0]->server(), responders[1]->server()})}};
  setenv("NIMBREL_CONFIG", config.c_str(), 1);
  ReloadConfig();
  NBLApplyNetworkProbeSettings();
  MakeMachine(demo::Variant::Win7);

  json analysis = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(analysis["problemCount"], 1) << analysis.dump();
  // The probe and the benchmark started with the check's tool and outlive it.
  auto probe = StartMTUProbe(1500);  // the running probe, or one more of the same kind
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (!DNSBenchmarkDone() || !probe->Finished()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(DNSBenchmarkDone());
  ASSERT_TRUE(probe->Finished());
  // Loopback carries 1472 bytes unfragmented; where no ICMP socket may be opened nothing is
  // measured.
  EXPECT_EQ(LastDeterminedMTU(), platform::network::openableEchoSocket() ? 1500 : 0);
  for (const auto& responder : responders) {
    EXPECT_EQ(responder->queries(), 1);
    EXPECT_EQ(responder->lastName(), "www.example.com");
  }
  // The machine's own server (192.168.1.1) is not asked here, so nothing is compared with it.
  EXPECT_EQ(LastDNSBenchmarkResults().LastBestDNSServer, "");

  json repair = RunCheck(TtalvoNBLCommType::nblctRepair);
  EXPECT_EQ(repair["optimized"], true) << repair.dump();
  EXPECT_EQ(test::RegistryDword(platform::HKEY_LOCAL_MACHINE,
                                "SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters\\Interfaces\\"
                                "{7A1C3E52-9B64-4D2E-8F0A-3C5D6E7F8091}",
                                "MTU"),
            1500u);
  CreditRunsOut();
  json second = RunCheck(TtalvoNBLCommType::nblctAnalyze);
  EXPECT_EQ(second["optimized"], true);
  EXPECT_EQ(second["problemCount"], 0);
  EXPECT_EQ(second["measurements"]["mtu"],
            platform::network::openableEchoSocket() ? "measured 1500" : "not measured");
  EXPECT_EQ(second["measurements"]["dns"], "not measured") << "the current server was not timed";
  EXPECT_EQ(responders[1]->queries(), 1) << "one benchmark per process";
}

}  // namespace
}  // namespace nimbrel
