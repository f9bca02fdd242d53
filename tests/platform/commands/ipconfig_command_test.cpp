// The ipconfig emulator: /flushdns, /release and /renew print Windows' texts for the machine's
// adapters, and refuse what ipconfig refuses.
#include "platform/commands/ipconfig_command.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"

namespace nimbrel::platform::commands {
namespace {

class Ipconfig : public ::testing::Test {
 protected:
  void SetUp() override {
    registerIpconfigCommand();
    machine_.machine().update([](MachineState& s) {
      NetworkAdapter lan;
      lan.name = "{A}";
      lan.connectionName = "Local Area Connection";
      lan.addresses = {{"192.168.1.20", "255.255.255.0"}};
      lan.gateways = {"192.168.1.1"};
      NetworkAdapter off = lan;
      off.connectionName = "Disabled One";
      off.up = false;
      s.adapters = {lan, off};
    });
  }
  test::CurrentMachine machine_;
};

TEST_F(Ipconfig, PrintsWindowsTexts) {
  const std::string header = "\r\nWindows IP Configuration\r\n\r\n";
  const std::string configured =
      "\r\nEthernet adapter Local Area Connection:\r\n\r\n"
      "   Connection-specific DNS Suffix  . : \r\n"
      "   IPv4 Address. . . . . . . . . . . : 192.168.1.20\r\n"
      "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n"
      "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n";
  struct Case {
    const char* command;
    std::string output;
  };
  const Case cases[] = {
      {"ipconfig /flushdns", header + "Successfully flushed the DNS Resolver Cache.\r\n"},
      {"C:\\Windows\\System32\\ipconfig.exe -FLUSHDNS",
       header + "Successfully flushed the DNS Resolver Cache.\r\n"},
      {"ipconfig /release", header + "\r\nEthernet adapter Local Area Connection:\r\n\r\n"
                                     "   Connection-specific DNS Suffix  . : \r\n"
                                     "   Default Gateway . . . . . . . . . : \r\n"},
      {"ipconfig /renew", header + configured},
      {"ipconfig /renew \"local area connection\"", header + configured},
      {"ipconfig", header + configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = runCommand(c.command);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, c.output);
  }
  // The lease is not kept: the machine still has its address.
  EXPECT_EQ(machine_.machine().state().adapters[0].addresses.size(), 1u);
}

TEST_F(Ipconfig, RefusesUnknownSwitchesAndALeaseWithoutDhcp) {
  for (const char* command : {"ipconfig /all2", "ipconfig flushdns", "ipconfig /flushdns x"}) {
    auto r = runCommand(command);
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_NE(r.output.find("Error: unrecognized or incomplete command line."), std::string::npos);
  }
  machine_.machine().update([](MachineState& s) { s.adapters[0].dhcp = false; });
  auto r = runCommand("ipconfig /renew");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no adapter is in the state permissible"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::platform::commands
