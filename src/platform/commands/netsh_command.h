// The netsh emulator: the global TCP parameters of "netsh interface tcp" over the machine's
// tcpGlobal record (machine.json), printed and refused as netsh prints and refuses them, and the
// administrative state of a network connection.
//
//   netsh interface tcp show global                 ("int" for "interface")
//   netsh interface tcp set global <key>=<value> [<key>=<value> ...]
//   netsh interface set interface [name=]<connection> [admin=]ENABLED|DISABLED
//
// set interface finds the adapter by its connection name (machine.json's adapters, case ignored)
// and sets its "up". Enabling takes the adapter's DNS servers from its TCP/IP interface key,
// "NameServer" or, when that is empty, "DhcpNameServer", as a restarted connection does.
//
// Windows 7 and older show the first eight rows (receive-side scaling to RFC 1323 timestamps);
// Windows 8 and later add initial RTO, receive segment coalescing, non-SACK RTT resiliency and
// maximum SYN retransmissions, and take their congestion provider from the Nsi store: the row
// reads "ctcp" while the value "0200" of that store holds the Compound TCP template, else
// "none" (set global no longer takes congestionprovider there). Keys and values are compared
// case-insensitively; "default" sets a key to the value of a fresh installation. An unknown
// command, key or value prints netsh's error and exits with 1, and changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine.h"
#include "platform/process.h"

namespace nimbrel::platform::commands {

//! Registers the "netsh" emulator with the command runner (again restores it after a test
//! replaced it).
void registerNetshCommand();

//! The emulator registered as "netsh".
uint32_t runNetsh(const CommandInvocation& call, std::string& output);

//! What "show global" prints for the parameters: the header, the line of dashes and one
//! "Name : value" row per parameter (twelve rows when windows8OrLater, else eight), with
//! "\r\n" line ends. ctcpSelected is the congestion provider of Windows 8 and later.
std::string tcpGlobalParametersText(const TcpGlobalParameters& parameters, bool windows8OrLater,
                                    bool ctcpSelected);

//! Windows 8 or later (6.2 and up) by the version record.
bool isWindows8OrLater(const OsVersionRecord& os);

//! The Nsi store key (HKEY_LOCAL_MACHINE) that holds the TCP templates of Windows 8 and later.
constexpr std::string_view kNsiTcpTemplatesKey =
    "SYSTEM\\CurrentControlSet\\Control\\Nsi\\{eb004a03-9b1a-11d4-9123-0050047759bc}\\0";
//! The REG_BINARY values "0200" and "1700" of that key that select Compound TCP.
extern const std::array<uint8_t, 88> kNsiCtcpTemplate0200;
extern const std::array<uint8_t, 88> kNsiCtcpTemplate1700;

//! The value "0200" of the Nsi store holds the Compound TCP template (current machine).
bool nsiSelectsCtcp();

}  // namespace nimbrel::platform::commands
