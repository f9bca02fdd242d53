// The MTU probe: TICMP and PingWithDontFragment over icmp.dll, the probe's steps on a scripted
// echo layer (a stand-in of icmp.dll that answers by payload size), the MTU setting that starts
// the process's probe and reads its result, a probe that outlives its setting, and the real echo
// to 127.0.0.1 where the host permits it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "network_machine.h"
#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/network/icmp_echo.h"
#include "platform/network/icmp_library.h"
#include "support/dns_responder.h"
#include "tools/network/talvoDNSDeterminator.h"
#include "tools/network/talvoICMPPing.h"
#include "tools/network/talvoMTUDeterminator.h"
#include "tools/network/talvoWaveliftOptimizeMTU.h"

namespace nimbrel {
namespace {

namespace net = platform::network;
using namespace std::chrono_literals;

//! What the scripted icmp.dll answers: a status per payload size from a size on (the largest
//! "from" not above the size decides; Success below the first), the sizes asked, and a gate that
//! holds every echo while it is closed.
struct EchoScript {
  std::mutex mutex;
  std::condition_variable opened;
  std::map<int, uint32_t> statusFrom;
  std::vector<int> sizes;
  bool dontFragmentEveryTime = true;
  bool gateOpen = true;

  void Reset(std::map<int, uint32_t> from) {
    std::lock_guard lock(mutex);
    statusFrom = std::move(from);
    sizes.clear();
    dontFragmentEveryTime = true;
    gateOpen = true;
  }
  void SetGate(bool open) {
    {
      std::lock_guard lock(mutex);
      gateOpen = open;
    }
    opened.notify_all();
  }
  std::vector<int> Sizes() {
    std::lock_guard lock(mutex);
    return sizes;
  }
};

EchoScript& Script() {
  static EchoScript script;
  return script;
}

uint32_t ScriptedSendEcho(net::IcmpHandle, uint32_t destination, const void*, uint16_t size,
                          const net::IpOptionInformation* options, void* reply, uint32_t,
                          uint32_t) {
  EchoScript& s = Script();
  std::unique_lock lock(s.mutex);
  s.opened.wait(lock, [&] { return s.gateOpen; });
  s.sizes.push_back(size);
  if (options == nullptr || (options->Flags & net::kIpFlagDontFragment) == 0)
    s.dontFragmentEveryTime = false;
  uint32_t status = net::ipstatus::Success;
  for (const auto& [from, answer] : s.statusFrom) {
    if (size >= from) status = answer;
  }
  net::IcmpEchoReply record;
  record.Address = destination;
  record.Status = status;
  std::memcpy(reply, &record, sizeof record);
  platform::setLastError(status);
  return status == net::ipstatus::Success ? 1 : 0;
}

net::IcmpHandle InvalidHandle() { return net::kInvalidIcmpHandle; }

void RegisterScriptedIcmp(bool withSendEcho = true, bool handles = true) {
  std::vector<platform::LibraryEntryPoint> entries = {
      handles ? platform::entryPoint("IcmpCreateFile", &net::icmpCreateFile)
              : platform::entryPoint("IcmpCreateFile", &InvalidHandle),
      platform::entryPoint("IcmpCloseHandle", &net::icmpCloseHandle)};
  if (withSendEcho) entries.push_back(platform::entryPoint("IcmpSendEcho", &ScriptedSendEcho));
  platform::registerSystemLibrary({.name = "icmp.dll",
                                   .families = platform::WindowsFamily::All,
                                   .entryPoints = std::move(entries),
                                   .messages = {}});
}

//! Sizes from..to in steps of 20, then the extra ones.
std::vector<int> Steps(int from, int to, std::vector<int> then = {}) {
  std::vector<int> sizes;
  for (int s = from; s <= to; s += 20) sizes.push_back(s);
  sizes.insert(sizes.end(), then.begin(), then.end());
  return sizes;
}

class MTUProbe : public test::NetworkMachine {
 protected:
  void SetUp() override {
    NetworkMachine::SetUp();
    RegisterScriptedIcmp();
    Script().Reset({});
  }
  void TearDown() override {
    Script().SetGate(true);
    NetworkMachine::TearDown();
    net::registerIcmpLibrary();
  }
  //! Waits until the process's probe has measured (or time runs out).
  bool WaitForMeasurement(const std::shared_ptr<TMTUProbeResult>& result) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(2ms)) {
      if (result && result->Finished()) return true;
    }
    return false;
  }
};

TEST_F(MTUProbe, TICMPStatusTextsAndTheLibraryItNeeds) {
  EXPECT_EQ(ICMPStatusText(0), "No error");
  EXPECT_EQ(ICMPStatusText(11009), "Packet too big");
  EXPECT_EQ(ICMPStatusText(11010), "Request timed out");
  EXPECT_EQ(ICMPStatusText(11018), "Bad Destination");
  EXPECT_EQ(ICMPStatusText(11050), "General failure");
  EXPECT_EQ(ICMPStatusText(11255), "Pending");
  EXPECT_EQ(ICMPStatusText(11100), "ICMP error #11100");

  // A ping sends "Ping..." and blanks of its size, with the flags and TTL given.
  TICMP icmp;
  std::vector<uint32_t> replies;
  int requests = 0;
  icmp.OnEchoRequest = [&](void*) { ++requests; };
  icmp.OnEchoReply = [&](void*, uint32_t code, const std::string& text) {
    replies.push_back(code);
    EXPECT_EQ(text, ICMPStatusText(code));
  };
  icmp.SetAddress("127.0.0.1");
  EXPECT_EQ(icmp.Ping(), 1);
  EXPECT_EQ(icmp.HostIP(), "127.0.0.1");
  EXPECT_EQ(Script().Sizes(), std::vector<int>{56});
  EXPECT_FALSE(Script().dontFragmentEveryTime) << "flags 0 at creation";
  std::vector<std::string> shown;
  icmp.OnDisplay = [&](void*, const std::string& msg) { shown.push_back(msg); };
  icmp.SetAddress("host.invalid");
  EXPECT_EQ(icmp.Ping(), 0);
  EXPECT_EQ(icmp.ErrorCode(), net::ipstatus::BadDestination);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"Unable to resolve host.invalid", "Invalid host address"}));
  EXPECT_EQ(requests, 1) << "no echo for a host that does not resolve";
  EXPECT_EQ(replies, std::vector<uint32_t>{0});

  struct Case {
    const char* what;
    bool registered, withSendEcho, handles;
    const char* error;
  };
  const Case cases[] = {
      {"no icmp.dll", false, true, true, "Unable to register icmp.dll"},
      {"no IcmpSendEcho", true, false, true, "Error loading dll functions"},
      {"no handle", true, true, false, "Unable to get ping handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registered) {
      RegisterScriptedIcmp(c.withSendEcho, c.handles);
    } else {
      platform::unregisterSystemLibrary("icmp.dll");
    }
    try {
      TICMP failing;
      ADD_FAILURE() << "no exception";
    } catch (const TICMPException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The probe catches it and measures nothing.
    auto result = std::make_shared<TMTUProbeResult>();
    TMTUDeterminator probe(result, "127.0.0.1", 1500);
    probe.Start();
    probe.WaitFor();
    EXPECT_TRUE(result->Finished());
    EXPECT_EQ(result->MTU(), 0);
  }
}

TEST_F(MTUProbe, StepsOnAScriptedEchoLayer) {
  using S = std::map<int, uint32_t>;
  const uint32_t tooBig = net::ipstatus::PacketTooBig;
  struct Case {
    const char* what;
    std::string host;
    int32_t currentMTU;
    S script;
    std::vector<int> sizes;
    int32_t mtu;
  };
  const Case cases[] = {
      {"1460 passes and 1472 is refused", "127.0.0.1", 1500, S{{1461, tooBig}},
       Steps(1000, 1460, {1472}), 1488},
      {"every size passes up to the current MTU's payload", "127.0.0.1", 1500, S{},
       Steps(1000, 1460, {1472}), 1500},
      {"a path of 1400", "127.0.0.1", 1500, S{{1373, tooBig}}, Steps(1000, 1380), 1388},
      {"the first size is refused", "127.0.0.1", 1500, S{{1000, tooBig}}, {1000}, 0},
      {"a time-out", "127.0.0.1", 1500, S{{1040, net::ipstatus::RequestTimedOut}},
       Steps(1000, 1040), 0},
      {"no socket may be opened",
       "127.0.0.1",
       1500,
       S{{0, net::ipstatus::GeneralFailure}},
       {1000},
       0},
      {"an unresolved host ends the probe", "host.invalid", 1500, S{}, {}, 0},
      {"a current MTU below the first size", "127.0.0.1", 576, S{}, {548}, 576},
      // No IPv4 echo carries more than 65,507 bytes: a larger size is too big and not sent.
      {"an adapter MTU of 200,000", "127.0.0.1", 200000, S{}, Steps(1000, 65500), 65528},
      {"an MTU of 65,535 sends its payload of 65,507", "127.0.0.1", 65535, S{},
       Steps(1000, 65500, {65507}), 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script().Reset(c.script);
    auto result = std::make_shared<TMTUProbeResult>();
    TMTUDeterminator probe(result, c.host, c.currentMTU);
    probe.Start();
    probe.WaitFor();
    EXPECT_EQ(Script().Sizes(), c.sizes);
    EXPECT_TRUE(Script().dontFragmentEveryTime);
    EXPECT_TRUE(result->Finished());
    EXPECT_EQ(result->MTU(), c.mtu);
    EXPECT_EQ(probe.DeterminedMTU(), c.mtu);
    EXPECT_EQ(LastDeterminedMTU(), c.mtu) << "every probe leaves its result for the process";
  }
}

TEST_F(MTUProbe, TheSettingTakesTheProcesssMeasurement) {
  Import(test::kTwoAdapters);  // the current MTU is the smallest, 1400
  auto mtuOf = [](TtalvoWaveliftTool& tool) {
    return static_cast<TtalvoWaveliftItem_OptimizeMTU_W6*>(tool.WaveliftItems().GetItem(0));
  };
  {
    SCOPED_TRACE("no test host: no probe, nothing measured");
    TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
    EXPECT_FALSE(mtuOf(tool)->MTUDetermined());
    EXPECT_EQ(mtuOf(tool)->GetOptimalValue(tool.NetConnType()), TWaveliftValue(1400));
    EXPECT_TRUE(Script().Sizes().empty());
  }
  SetWaveliftNetworkSettings({"127.0.0.1", "", ""});
  {
    SCOPED_TRACE("the first size refused: not measured, so the current value is optimal");
    Script().Reset({{1000, net::ipstatus::PacketTooBig}});
    Script().SetGate(false);
    TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
    auto running = StartMTUProbe(1400);  // the setting's own probe, which waits at the gate
    Script().SetGate(true);
    ASSERT_TRUE(WaitForMeasurement(running));
    EXPECT_EQ(Script().Sizes(), std::vector<int>{1000});
    EXPECT_FALSE(mtuOf(tool)->MTUDetermined());
    EXPECT_TRUE(mtuOf(tool)->GetIsOptimized(tool.NetConnType()));
    EXPECT_EQ(LastDeterminedMTU(), 0);
  }
  Script().Reset({{1345, net::ipstatus::PacketTooBig}});
  Script().SetGate(false);
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  auto* mtu = mtuOf(tool);
  EXPECT_FALSE(mtu->MTUDetermined()) << "while the probe runs";
  EXPECT_TRUE(mtu->GetIsOptimized(tool.NetConnType()));
  // A second request joins the probe that runs rather than starting another.
  auto running = StartMTUProbe(1400);
  Script().SetGate(true);
  ASSERT_TRUE(WaitForMeasurement(running));
  EXPECT_EQ(Script().Sizes(), Steps(1000, 1340, {1360}));
  EXPECT_TRUE(mtu->MTUDetermined());
  EXPECT_EQ(mtu->GetOptimalValue(tool.NetConnType()), TWaveliftValue(1368));
  EXPECT_EQ(tool.Measurements().at(0),
            std::make_pair(std::string("mtu"), std::string("measured 1368")));
  EXPECT_FALSE(mtu->GetIsOptimized(tool.NetConnType()));
  EXPECT_FALSE(tool.IsOptimized());
  mtu->SetValueToOptimal(tool.NetConnType());
  EXPECT_EQ(mtu->GetValue(), TWaveliftValue(1368));
  EXPECT_EQ(mtu->GetControlPos(), 137);

  // Settings made later take the measurement without probing.
  Script().Reset({});
  TtalvoWaveliftTool later(TLogUsageType::tlutHomepage, true);
  EXPECT_TRUE(mtuOf(later)->MTUDetermined());
  EXPECT_EQ(mtuOf(later)->GetOptimalValue(later.NetConnType()), TWaveliftValue(1368));
  EXPECT_TRUE(Script().Sizes().empty());
}

TEST_F(MTUProbe, AnAnalysisWhoseEchoesAndQueriesAreAllRefusedSaysNotMeasured) {
  // Every echo refused, and the only candidate server not there.
  SetWaveliftNetworkSettings(
      {"127.0.0.1", "www.example.com", test::dnsCandidateList({"127.0.0.9:9"})});
  Script().Reset({{0, net::ipstatus::GeneralFailure}});
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  auto probe = StartMTUProbe(1500);
  ASSERT_TRUE(WaitForMeasurement(probe));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !DNSBenchmarkDone() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(DNSBenchmarkDone());
  tool.SetAllFromRegistry();
  EXPECT_EQ(tool.Measurements(), (std::vector<std::pair<std::string, std::string>>{
                                     {"mtu", "not measured"}, {"dns", "not measured"}}));
  EXPECT_TRUE(tool.WaveliftItems().GetItem(0)->GetIsOptimized(tool.NetConnType()))
      << "no finding without a measurement";
  StopWaveliftMeasurements(true);
}

TEST_F(MTUProbe, AProbeThatOutlivesItsSettingReachesNoFreedItem) {
  SetWaveliftNetworkSettings({"127.0.0.1", "", ""});
  Script().Reset({{1101, net::ipstatus::PacketTooBig}});
  Script().SetGate(false);
  auto tool = std::make_unique<TtalvoWaveliftTool>(TLogUsageType::tlutHomepage, true);
  tool.reset();  // the setting goes while its probe waits for an echo
  auto result = StartMTUProbe(1500);
  ASSERT_TRUE(result) << "the probe still runs";
  EXPECT_FALSE(result->Finished());
  Script().SetGate(true);
  ASSERT_TRUE(WaitForMeasurement(result));
  EXPECT_EQ(result->MTU(), 1128);
  EXPECT_EQ(LastDeterminedMTU(), 1128);
}

TEST_F(MTUProbe, StoppingEndsAProbeWithoutAMeasurement) {
  SetWaveliftNetworkSettings({"127.0.0.1", "", ""});
  Script().SetGate(false);
  auto result = StartMTUProbe(1500);
  ASSERT_TRUE(result);
  std::thread open([] {
    std::this_thread::sleep_for(50ms);
    Script().SetGate(true);
  });
  StopWaveliftMeasurements();
  open.join();
  EXPECT_TRUE(result->Finished());
  EXPECT_EQ(result->MTU(), 0) << "still running when it was stopped";
  EXPECT_LE(Script().Sizes().size(), 1u);
}

TEST(MTUProbeOnLoopback, TheRealEchoMeasuresTheCurrentMTU) {
  if (!net::openableEchoSocket()) GTEST_SKIP() << net::echoSocketRefusal();
  auto result = std::make_shared<TMTUProbeResult>();
  TMTUDeterminator probe(result, "127.0.0.1", 1500);
  probe.Start();
  probe.WaitFor();
  EXPECT_EQ(result->MTU(), 1500) << "loopback carries 1472 bytes unfragmented";
  StopWaveliftMeasurements(true);
}

}  // namespace
}  // namespace nimbrel
