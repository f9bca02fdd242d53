// The network tests' machine: the template machine (Windows 7 SP1 64-bit) made current, with the
// version switched and .reg text loaded on demand, the tool's pauses and the DNS manager's waits
// off, and no MTU probe or DNS benchmark left behind (nor what they measured).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/talvoCommonPaths.h"
#include "platform/current_machine.h"
#include "platform/registry/registry.h"
#include "platform/registry_dword.h"
#include "tools/network/talvoDNSManager.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftTool.h"

namespace nimbrel::test {

//! Two adapters (interface keys {A} with MTU 1500 and {B} with MTU 1400) and a card whose service
//! name is not text.
constexpr const char* kTwoAdapters = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards\2]
"ServiceName"="{A}"
"Description"="First adapter"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards\7]
"ServiceName"="{B}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards\9]
"ServiceName"=dword:00000001

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{A}]
"MTU"=dword:000005dc

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{B}]
"MTU"=dword:00000578
)";

class NetworkMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    TtalvoWaveliftTool::SetWritePausesEnabled(false);
    TDNSManager::SetWaitsEnabled(false);
  }
  void TearDown() override {
    StopWaveliftMeasurements(true);
    SetWaveliftNetworkSettings({});
    TtalvoWaveliftTool::SetWritePausesEnabled(true);
    TDNSManager::SetWaitsEnabled(true);
  }

  //! Windows by its version numbers; 5.1 is XP 32-bit, the others 64-bit.
  void SetVersion(uint32_t major, uint32_t minor) {
    machine_.machine().update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      s.os.is64Bit = major > 5;
    });
    InitFoundation();
  }
  void Import(const char* regText) {
    std::string error;
    ASSERT_EQ(platform::importRegText(regText, &error), platform::regerr::Success) << error;
  }
  std::optional<uint32_t> Dword(platform::HKEY root, std::string_view key, std::string_view name) {
    return RegistryDword(root, key, name);
  }
  std::optional<uint32_t> Interface(std::string_view adapter, std::string_view name) {
    return Dword(platform::HKEY_LOCAL_MACHINE,
                 "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                     std::string(adapter),
                 name);
  }

  CurrentMachine machine_;
};

}  // namespace nimbrel::test
