// The ipconfig emulator: what "ipconfig /flushdns", "/release" and "/renew" print for the
// machine's network adapters (machine.json), in Windows' layout. The resolver cache and the
// leases are not kept: /flushdns has nothing to empty, and /release and /renew print the adapters
// as the command leaves them without changing the machine. Without a switch ipconfig prints the
// configuration as /renew does.
#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace nimbrel::platform::commands {

//! Registers the "ipconfig" emulator with the command runner (registering again restores it after
//! a test replaced it).
void registerIpconfigCommand();

//! The emulator registered as "ipconfig".
uint32_t runIpconfig(const CommandInvocation& call, std::string& output);

}  // namespace nimbrel::platform::commands
