#include "platform/commands/ipconfig_command.h"

#include <optional>
#include <vector>

#include "platform/text.h"

namespace nimbrel::platform::commands {

namespace {

constexpr const char* kHeader = "\r\nWindows IP Configuration\r\n\r\n";

std::string kindOf(const NetworkAdapter& adapter) {
  switch (adapter.type) {
    case 71:
      return "Wireless LAN adapter ";
    case 23:
      return "PPP adapter ";
    case 131:
      return "Tunnel adapter ";
    default:
      return "Ethernet adapter ";
  }
}

std::string row(std::string_view label, std::string_view value) {
  return "   " + std::string(label) + " : " + std::string(value) + "\r\n";
}

//! One adapter's block; released: its DHCP address is given back.
std::string adapterBlock(const NetworkAdapter& adapter, bool released) {
  std::string text = "\r\n" + kindOf(adapter) + adapter.connectionName + ":\r\n\r\n";
  text += row("Connection-specific DNS Suffix  .", "");
  if (!(released && adapter.dhcp)) {
    for (const AdapterAddress& address : adapter.addresses) {
      text += row("IPv4 Address. . . . . . . . . . .", address.address);
      text += row("Subnet Mask . . . . . . . . . . .", address.mask);
    }
  }
  const bool gateway = !adapter.gateways.empty() && !(released && adapter.dhcp);
  text += row("Default Gateway . . . . . . . . .", gateway ? adapter.gateways.front() : "");
  return text;
}

enum class Switch : uint8_t { Show, FlushDns, Release, Renew };

std::optional<Switch> switchOf(std::string_view argument) {
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) return std::nullopt;
  const std::string name = toLowerAscii(argument.substr(1));
  if (name == "flushdns") return Switch::FlushDns;
  if (name == "release") return Switch::Release;
  if (name == "renew") return Switch::Renew;
  return std::nullopt;
}

}  // namespace

uint32_t runIpconfig(const CommandInvocation& call, std::string& output) {
  const std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1),
                                      call.argv.end());
  std::optional<Switch> what = Switch::Show;
  if (!args.empty()) what = switchOf(args[0]);
  const bool leaseCommand = what == Switch::Release || what == Switch::Renew;
  if (!what || args.size() > (leaseCommand ? 2u : 1u)) {
    output +=
        "Error: unrecognized or incomplete command line.\r\n\r\n"
        "USAGE:\r\n    ipconfig [/? | /all | /renew [adapter] | /release [adapter] | "
        "/flushdns]\r\n";
    return 1;
  }
  if (what == Switch::FlushDns) {
    output += std::string(kHeader) + "Successfully flushed the DNS Resolver Cache.\r\n";
    return 0;
  }
  const std::string only = args.size() == 2 ? args[1] : std::string();
  const MachineState state = Machine::current()->state();
  std::vector<const NetworkAdapter*> shown;
  bool leased = false;
  for (const NetworkAdapter& adapter : state.adapters) {
    // A disabled connection is not listed; an adapter named on the command line alone is.
    if (!adapter.up || (!only.empty() && !iequals(adapter.connectionName, only))) continue;
    shown.push_back(&adapter);
    leased = leased || adapter.dhcp;
  }
  if (leaseCommand && !leased) {
    output += std::string(kHeader) +
              "The operation failed as no adapter is in the state permissible for this "
              "operation.\r\n";
    return 1;
  }
  output += kHeader;
  for (const NetworkAdapter* adapter : shown)
    output += adapterBlock(*adapter, what == Switch::Release);
  return 0;
}

void registerIpconfigCommand() { registerCommand("ipconfig", runIpconfig); }

}  // namespace nimbrel::platform::commands
