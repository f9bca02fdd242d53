// The netsh emulator: "interface tcp show global" in Windows' layout per version, "set global"
// on the machine's tcpGlobal record, "set interface" on the adapters of machine.json, and
// netsh's refusals.
#include "platform/commands/netsh_command.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"
#include "platform/registry/registry.h"

namespace nimbrel::platform::commands {
namespace {

class Netsh : public ::testing::Test {
 protected:
  void SetUp() override { registerNetshCommand(); }
  void SetVersion(uint32_t major, uint32_t minor) {
    machine_.machine().update([&](MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
    });
  }
  TcpGlobalParameters Record() { return machine_.machine().state().tcpGlobal; }
  //! The value shown in the row that starts with label; "(no row)" when there is none.
  std::string Row(std::string_view label) {
    const std::string text = runCommand("netsh int tcp show global").output;
    const size_t at = text.find("\r\n" + std::string(label) + " ");
    if (at == std::string::npos) return "(no row)";
    const size_t colon = text.find(": ", at);
    return text.substr(colon + 2, text.find("\r\n", colon) - colon - 2);
  }
  void SetNsi0200(const std::string& bytes) {
    HKEY key = 0;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kNsiTcpTemplatesKey, 0,
                           keyaccess::AllAccess | keyaccess::Wow64_64Key, &key),
              regerr::Success);
    RegKeyHandle handle(key);
    ASSERT_EQ(regSetValue(key, "0200", regtype::Binary, bytes.data(),
                          static_cast<uint32_t>(bytes.size())),
              regerr::Success);
  }
  test::CurrentMachine machine_;
};

TEST_F(Netsh, ShowGlobalPrintsWindowsLayoutOfAFreshWindows7) {
  auto shown = runCommand("C:\\Windows\\System32\\netsh.exe interface tcp show global");
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.output,
            "Querying active state...\r\n"
            "\r\n"
            "TCP Global Parameters\r\n"
            "----------------------------------------------\r\n"
            "Receive-Side Scaling State          : enabled\r\n"
            "Chimney Offload State               : automatic\r\n"
            "NetDMA State                        : enabled\r\n"
            "Direct Cache Access (DCA)           : disabled\r\n"
            "Receive Window Auto-Tuning Level    : normal\r\n"
            "Add-On Congestion Control Provider  : none\r\n"
            "ECN Capability                      : disabled\r\n"
            "RFC 1323 Timestamps                 : disabled\r\n"
            "\r\n");
  EXPECT_EQ(runCommand("netsh INT Tcp SHOW Global").output, shown.output);
}

TEST_F(Netsh, Windows8AddsFourRowsAndTakesTheCongestionProviderFromTheNsiStore) {
  SetVersion(6, 2);
  const std::string text = runCommand("netsh int tcp show global").output;
  const std::string tail =
      "RFC 1323 Timestamps                 : disabled\r\n"
      "Initial RTO                         : 3000\r\n"
      "Receive Segment Coalescing State    : enabled\r\n"
      "Non Sack Rtt Resiliency             : disabled\r\n"
      "Max SYN Retransmissions             : 2\r\n"
      "\r\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  EXPECT_EQ(Row("Add-On Congestion Control Provider"), "none");
  SetNsi0200(std::string(kNsiCtcpTemplate0200.begin(), kNsiCtcpTemplate0200.end()));
  EXPECT_EQ(Row("Add-On Congestion Control Provider"), "ctcp");
  SetNsi0200(std::string(88, '\0'));  // some other template
  EXPECT_EQ(Row("Add-On Congestion Control Provider"), "none");
}

TEST_F(Netsh, SetThenShowRoundTripsEveryKey) {
  struct Case {
    uint32_t minor;  // 1 Windows 7, 2 Windows 8
    const char* argument;
    const char* label;
    const char* shown;
  };
  const Case cases[] = {
      {1, "rss=disabled", "Receive-Side Scaling State", "disabled"},
      {1, "chimney=enabled", "Chimney Offload State", "enabled"},
      {1, "netdma=disabled", "NetDMA State", "disabled"},
      {1, "dca=enabled", "Direct Cache Access (DCA)", "enabled"},
      {1, "autotuninglevel=highlyrestricted", "Receive Window Auto-Tuning Level",
       "highlyrestricted"},
      {1, "congestionprovider=ctcp", "Add-On Congestion Control Provider", "ctcp"},
      {1, "ecncapability=ENABLED", "ECN Capability", "enabled"},
      {1, "timestamps=enabled", "RFC 1323 Timestamps", "enabled"},
      {2, "initialrto=1000", "Initial RTO", "1000"},
      {2, "rsc=disabled", "Receive Segment Coalescing State", "disabled"},
      {2, "nonsackrttresiliency=enabled", "Non Sack Rtt Resiliency", "enabled"},
      {2, "MaxSynRetransmissions=7", "Max SYN Retransmissions", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    SetVersion(6, c.minor);
    auto set = runCommand(std::string("netsh int tcp set global ") + c.argument);
    EXPECT_EQ(set.exitCode, 0) << set.output;
    EXPECT_EQ(set.output, "Ok.\r\n\r\n");
    EXPECT_EQ(Row(c.label), c.shown);
  }
  // The record is machine.json's: another opening of the machine sees it.
  TcpGlobalParameters reopened = Machine::open(machine_.root())->state().tcpGlobal;
  EXPECT_EQ(reopened.autotuninglevel, "highlyrestricted");
  EXPECT_EQ(reopened.maxsynretransmissions, 7u);

  // "default" is the value of a fresh installation; several keys go in one call.
  SetVersion(6, 1);
  EXPECT_EQ(runCommand("netsh int tcp set global chimney=default ecncapability=default").exitCode,
            0);
  EXPECT_EQ(Record().chimney, "automatic");
  EXPECT_EQ(Record().ecncapability, "disabled");
}

TEST_F(Netsh, RefusalsPrintNetshsErrorExitWithOneAndChangeNothing) {
  struct Case {
    uint32_t minor;
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {1, "int tcp set global rss=on", "'on' is not an acceptable value for 'rss'."},
      {1, "int tcp set global speed=fast", "'speed' is not a valid argument for this command."},
      {1, "int tcp set global rss", "'rss' is not a valid argument for this command."},
      {1, "int tcp set global", "One or more essential parameters were not entered."},
      {1, "int tcp set global initialrto=1000", "'initialrto' is not a valid argument"},
      {2, "int tcp set global congestionprovider=ctcp",
       "'congestionprovider' is not a valid argument"},
      {2, "int tcp set global initialrto=200", "'200' is not an acceptable value"},
      {2, "int tcp set global maxsynretransmissions=9", "'9' is not an acceptable value"},
      {2, "int tcp set global maxsynretransmissions=x7", "'x7' is not an acceptable value"},
      // One bad pair refuses the whole call.
      {1, "int tcp set global chimney=disabled dca=maybe", "'maybe' is not an acceptable value"},
      {1, "int ip show config", "The following command was not found: int ip show config."},
      {1, "int tcp show global extra", "The following command was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    SetVersion(6, c.minor);
    const std::string json = test::readFile(machine_.root() / "machine.json");
    auto r = runCommand(std::string("netsh ") + c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    EXPECT_EQ(test::readFile(machine_.root() / "machine.json"), json);
  }
  EXPECT_EQ(Record().chimney, "automatic");
}

// ---- set interface ------------------------------------------------------------------------

class NetshInterface : public Netsh {
 protected:
  void SetUp() override {
    Netsh::SetUp();
    machine_.machine().update([](MachineState& s) {
      NetworkAdapter lan;
      lan.name = "{A}";
      lan.connectionName = "Local Area Connection";
      lan.dnsServers = {"192.168.1.1"};
      NetworkAdapter wifi = lan;
      wifi.name = "{B}";
      wifi.connectionName = "Wireless Network Connection";
      s.adapters = {lan, wifi};
    });
    std::string error;
    ASSERT_EQ(importRegText(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{A}]
"NameServer"="8.8.8.8,8.8.4.4"
"DhcpNameServer"="192.168.1.1"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{B}]
"NameServer"=""
"DhcpNameServer"="10.0.0.1 10.0.0.2"
)",
                            &error),
              regerr::Success)
        << error;
  }
  const NetworkAdapter& Adapter(size_t i) {
    adapters_ = machine_.machine().state().adapters;
    return adapters_.at(i);
  }
  std::vector<NetworkAdapter> adapters_;
};

TEST_F(NetshInterface, DisablingAndEnablingSetTheConnectionStateAndItsDnsServers) {
  struct Case {
    const char* arguments;
    size_t adapter;
    bool up;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      // The older form: the name and the state without tags.
      {"interface set interface \"Local Area Connection\" DISABLED", 0, false, {"192.168.1.1"}},
      // Enabling reads NameServer, as a restarted connection does.
      {"interface set interface \"local area connection\" ENABLED",
       0,
       true,
       {"8.8.8.8", "8.8.4.4"}},
      {"int set interface name=\"Wireless Network Connection\" admin=disabled",
       1,
       false,
       {"192.168.1.1"}},
      // An empty NameServer leaves DhcpNameServer.
      {"int set interface name=\"Wireless Network Connection\" admin=ENABLED",
       1,
       true,
       {"10.0.0.1", "10.0.0.2"}},
      {"interface set interface admin=disabled name=\"Local Area Connection\"",
       0,
       false,
       {"8.8.8.8", "8.8.4.4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto r = runCommand(std::string("netsh ") + c.arguments);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(Adapter(c.adapter).up, c.up);
    EXPECT_EQ(Adapter(c.adapter).dnsServers, c.dns);
  }
  EXPECT_TRUE(Adapter(1).up) << "the other connection is left alone";
}

TEST_F(NetshInterface, RefusalsChangeNothing) {
  struct Case {
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {"interface set interface \"Nowhere\" disabled",
       "An interface with this name is not registered with the router."},
      {"interface set interface \"Local Area Connection\"",
       "One or more essential parameters were not entered."},
      {"interface set interface \"Local Area Connection\" off",
       "'off' is not an acceptable value for 'admin'."},
      {"interface set interface name=x admin=enabled connect=connected",
       "'connect=connected' is not a valid argument for this command."},
  };
  const std::string json = test::readFile(machine_.root() / "machine.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto r = runCommand(std::string("netsh ") + c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    EXPECT_EQ(test::readFile(machine_.root() / "machine.json"), json);
  }
}

}  // namespace
}  // namespace nimbrel::platform::commands
