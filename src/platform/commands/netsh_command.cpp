#include "platform/commands/netsh_command.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel::platform::commands {

const std::array<uint8_t, 88> kNsiCtcpTemplate0200 = {
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00,
    0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const std::array<uint8_t, 88> kNsiCtcpTemplate1700 = {
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00,
    0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Which Windows versions know a key.
enum class Since : uint8_t { All, Before8, From8 };

//! One parameter: its tag, its row, the values set global takes and where the record keeps it.
struct GlobalKey {
  std::string_view tag;
  std::string_view label;
  Since since;
  std::vector<std::string_view> values;  // empty: a number in [low, high]
  uint32_t low = 0;
  uint32_t high = 0;
  std::string TcpGlobalParameters::*text = nullptr;
  uint32_t TcpGlobalParameters::*number = nullptr;
};

using P = TcpGlobalParameters;

// In the order of the rows of "show global".
const std::vector<GlobalKey>& globalKeys() {
  static const std::vector<GlobalKey> keys = {
      {"rss",
       "Receive-Side Scaling State",
       Since::All,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::rss},
      {"chimney",
       "Chimney Offload State",
       Since::All,
       {"enabled", "disabled", "automatic", "default"},
       0,
       0,
       &P::chimney},
      {"netdma", "NetDMA State", Since::All, {"enabled", "disabled", "default"}, 0, 0, &P::netdma},
      {"dca",
       "Direct Cache Access (DCA)",
       Since::All,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::dca},
      {"autotuninglevel",
       "Receive Window Auto-Tuning Level",
       Since::All,
       {"disabled", "highlyrestricted", "restricted", "normal", "experimental"},
       0,
       0,
       &P::autotuninglevel},
      {"congestionprovider",
       "Add-On Congestion Control Provider",
       Since::Before8,
       {"none", "ctcp", "default"},
       0,
       0,
       &P::congestionprovider},
      {"ecncapability",
       "ECN Capability",
       Since::All,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::ecncapability},
      {"timestamps",
       "RFC 1323 Timestamps",
       Since::All,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::timestamps},
      {"initialrto", "Initial RTO", Since::From8, {}, 300, 3000, nullptr, &P::initialrto},
      {"rsc",
       "Receive Segment Coalescing State",
       Since::From8,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::rsc},
      {"nonsackrttresiliency",
       "Non Sack Rtt Resiliency",
       Since::From8,
       {"enabled", "disabled", "default"},
       0,
       0,
       &P::nonsackrttresiliency},
      {"maxsynretransmissions",
       "Max SYN Retransmissions",
       Since::From8,
       {},
       2,
       8,
       nullptr,
       &P::maxsynretransmissions},
  };
  return keys;
}

bool knownOn(const GlobalKey& key, bool windows8OrLater) {
  switch (key.since) {
    case Since::Before8:
      return !windows8OrLater;
    case Since::From8:
      return windows8OrLater;
    case Since::All:
      break;
  }
  return true;
}

std::optional<uint32_t> decimal(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

//! One key=value of set global, checked: the key and the value to store.
struct Change {
  const GlobalKey* key = nullptr;
  std::string text;
  uint32_t number = 0;
};

//! The change an argument asks for; the error text when netsh refuses it.
std::optional<Change> parseChange(std::string_view argument, bool windows8OrLater,
                                  std::string& error) {
  const size_t eq = argument.find('=');
  const std::string tag = toLowerAscii(argument.substr(0, eq));
  const GlobalKey* key = nullptr;
  for (const GlobalKey& k : globalKeys()) {
    if (k.tag == tag && knownOn(k, windows8OrLater)) key = &k;
  }
  if (eq == std::string_view::npos || key == nullptr) {
    error = "'" + std::string(argument.substr(0, eq)) +
            "' is not a valid argument for this command.\r\n"
            "The syntax supplied for this command is not valid. Check help for the correct "
            "syntax.\r\n";
    return std::nullopt;
  }
  const std::string_view value = argument.substr(eq + 1);
  Change change;
  change.key = key;
  if (key->number != nullptr) {
    auto n = decimal(value);
    if (n && *n >= key->low && *n <= key->high) {
      change.number = *n;
      return change;
    }
  } else {
    const std::string lower = toLowerAscii(value);
    for (std::string_view v : key->values) {
      if (v == lower) {
        // "default" is the value of a fresh installation.
        change.text = lower == "default" ? TcpGlobalParameters{}.*(key->text) : lower;
        return change;
      }
    }
  }
  error = "'" + std::string(value) + "' is not an acceptable value for '" + std::string(key->tag) +
          "'.\r\nThe parameter is incorrect.\r\n";
  return std::nullopt;
}

uint32_t setGlobal(const std::vector<std::string>& arguments, bool windows8OrLater,
                   std::string& output) {
  if (arguments.empty()) {
    output +=
        "One or more essential parameters were not entered.\r\n"
        "Verify the required parameters, and reenter them.\r\n";
    return 1;
  }
  std::vector<Change> changes;
  for (const std::string& argument : arguments) {
    std::string error;
    auto change = parseChange(argument, windows8OrLater, error);
    if (!change) {
      output += error;
      return 1;
    }
    changes.push_back(*change);
  }
  const std::error_code ec = Machine::current()->update([&](MachineState& state) {
    for (const Change& c : changes) {
      if (c.key->number != nullptr) {
        state.tcpGlobal.*(c.key->number) = c.number;
      } else {
        state.tcpGlobal.*(c.key->text) = c.text;
      }
    }
  });
  if (ec) {
    output += "Set global command failed on IPv4 " + ec.message() + "\r\n";
    return 1;
  }
  output += "Ok.\r\n\r\n";
  return 0;
}

// ---- interface set interface ------------------------------------------------------------------

//! A REG_SZ or REG_EXPAND_SZ of HKEY_LOCAL_MACHINE (64-bit view); empty when missing.
std::string machineString(std::string_view key, std::string_view name) {
  HKEY handle = 0;
  if (regOpenKey(HKEY_LOCAL_MACHINE, key, 0, keyaccess::QueryValue | keyaccess::Wow64_64Key,
                 &handle) != regerr::Success) {
    return {};
  }
  RegKeyHandle owner(handle);
  RegValue value;
  if (regQueryValue(handle, name, value) != regerr::Success ||
      (value.type != regtype::Sz && value.type != regtype::ExpandSz)) {
    return {};
  }
  std::string text =
      utf16leToUtf8(reinterpret_cast<const uint8_t*>(value.data.data()), value.data.size());
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

//! The servers of a NameServer or DhcpNameServer text (separated by commas or blanks).
std::vector<std::string> nameServerList(std::string_view text) {
  std::vector<std::string> servers;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(", \t", at), text.size());
    if (end > at) servers.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return servers;
}

//! set interface [name=]<connection> [admin=]ENABLED|DISABLED: the adapter's "up"; enabling
//! takes the DNS servers of its interface key, as a restarted connection does.
uint32_t setInterface(const std::vector<std::string>& arguments, std::string& output) {
  std::optional<std::string> name;
  std::optional<std::string> admin;
  for (const std::string& argument : arguments) {
    const size_t eq = argument.find('=');
    const std::string tag = eq == std::string::npos ? "" : toLowerAscii(argument.substr(0, eq));
    const std::string value = eq == std::string::npos ? argument : argument.substr(eq + 1);
    // Untagged values stand in the order name, admin.
    const bool forName = tag == "name" || (tag.empty() && !name);
    const bool forAdmin = tag == "admin" || (tag.empty() && name);
    if (forName && !name) {
      name = value;
    } else if (forAdmin && !admin) {
      admin = value;
    } else {
      output += "'" + argument +
                "' is not a valid argument for this command.\r\n"
                "The syntax supplied for this command is not valid. Check help for the correct "
                "syntax.\r\n";
      return 1;
    }
  }
  if (!name || !admin) {
    output +=
        "One or more essential parameters were not entered.\r\n"
        "Verify the required parameters, and reenter them.\r\n";
    return 1;
  }
  const bool enable = iequals(*admin, "enabled");
  if (!enable && !iequals(*admin, "disabled")) {
    output += "'" + *admin +
              "' is not an acceptable value for 'admin'.\r\nThe parameter is incorrect.\r\n";
    return 1;
  }
  const auto adapterName =
      Machine::current()->inspect([&](const MachineState& state) -> std::optional<std::string> {
        for (const NetworkAdapter& adapter : state.adapters) {
          if (iequals(adapter.connectionName, *name)) return adapter.name;
        }
        return std::nullopt;
      });
  if (!adapterName) {
    output += "An interface with this name is not registered with the router.\r\n";
    return 1;
  }
  std::vector<std::string> servers;
  if (enable) {
    const std::string key =
        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + *adapterName;
    servers = nameServerList(machineString(key, "NameServer"));
    if (servers.empty()) servers = nameServerList(machineString(key, "DhcpNameServer"));
  }
  const std::error_code ec = Machine::current()->update([&](MachineState& state) {
    for (NetworkAdapter& adapter : state.adapters) {
      if (adapter.name != *adapterName) continue;
      adapter.up = enable;
      if (enable) adapter.dnsServers = servers;
    }
  });
  if (ec) {
    output += ec.message() + "\r\n";
    return 1;
  }
  return 0;
}

}  // namespace

bool isWindows8OrLater(const OsVersionRecord& os) {
  return os.major > 6 || (os.major == 6 && os.minor >= 2);
}

bool nsiSelectsCtcp() {
  HKEY key = 0;
  if (regOpenKey(HKEY_LOCAL_MACHINE, kNsiTcpTemplatesKey, 0,
                 keyaccess::QueryValue | keyaccess::Wow64_64Key, &key) != regerr::Success) {
    return false;
  }
  RegKeyHandle handle(key);
  RegValue value;
  if (regQueryValue(key, "0200", value) != regerr::Success || value.type != regtype::Binary)
    return false;
  return value.data == std::string(kNsiCtcpTemplate0200.begin(), kNsiCtcpTemplate0200.end());
}

std::string tcpGlobalParametersText(const TcpGlobalParameters& parameters, bool windows8OrLater,
                                    bool ctcpSelected) {
  std::string text =
      "Querying active state...\r\n\r\nTCP Global Parameters\r\n"
      "----------------------------------------------\r\n";
  for (const GlobalKey& key : globalKeys()) {
    if (key.since == Since::From8 && !windows8OrLater) continue;
    std::string value;
    if (key.number != nullptr) {
      value = std::to_string(parameters.*(key.number));
    } else if (key.since == Since::Before8 && windows8OrLater) {
      value = ctcpSelected ? "ctcp" : "none";
    } else {
      value = parameters.*(key.text);
    }
    std::string label(key.label);
    label.resize(36, ' ');
    text += label + ": " + value + "\r\n";
  }
  return text + "\r\n";
}

uint32_t runNetsh(const CommandInvocation& call, std::string& output) {
  std::vector<std::string> args(call.argv.begin() + (call.argv.empty() ? 0 : 1), call.argv.end());
  auto is = [&](size_t i, std::string_view word) {
    return i < args.size() && iequals(args[i], word);
  };
  const bool tcpGlobal = (is(0, "interface") || is(0, "int")) && is(1, "tcp") && is(3, "global");
  if (tcpGlobal && is(2, "show") && args.size() == 4) {
    const MachineState state = Machine::current()->state();
    const bool win8 = isWindows8OrLater(state.os);
    output += tcpGlobalParametersText(state.tcpGlobal, win8, win8 && nsiSelectsCtcp());
    return 0;
  }
  if (tcpGlobal && is(2, "set")) {
    const bool win8 = isWindows8OrLater(Machine::current()->state().os);
    return setGlobal(std::vector<std::string>(args.begin() + 4, args.end()), win8, output);
  }
  if ((is(0, "interface") || is(0, "int")) && is(1, "set") && is(2, "interface"))
    return setInterface(std::vector<std::string>(args.begin() + 3, args.end()), output);
  output +=
      "The following command was not found: " + std::string(trimText(call.arguments)) + ".\r\n";
  return 1;
}

void registerNetshCommand() { registerCommand("netsh", runNetsh); }

}  // namespace nimbrel::platform::commands
