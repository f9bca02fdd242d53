// The setting items: the first-seen store, profiles and the log line of the item base, and the
// registry settings of Windows 2000 and XP on hives loaded from .reg text.
#include <gtest/gtest.h>

#include "helpers/talvologgingtools.h"
#include "network_machine.h"
#include "platform/files.h"
#include "tools/network/talvoWaveliftCollections.h"
#include "tools/network/talvoWaveliftGlobalTCPSettings.h"
#include "tools/network/talvoWaveliftRegistrySettings.h"

namespace nimbrel {
namespace {

using test::NetworkMachine;

constexpr const char* kTcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kOriginal = "software\\talvo\\Corvane\\Wavelift\\Original";

class XPSettings : public NetworkMachine {
 protected:
  void SetUp() override {
    NetworkMachine::SetUp();
    SetVersion(5, 1);
  }
  std::string LogText() {
    std::error_code ec;
    return platform::readWholeFile(GetLogFilePath("Wavelift_Log.txt"), ec).value_or("");
  }
  TtalvoWaveliftItems items_;
};

TEST_F(XPSettings, TheMTUIsTheSmallestAdapterMTUAndIsWrittenToEveryAdapter) {
  {
    SCOPED_TRACE("no adapter has an MTU: the default, and an MSS of 1460");
    TtalvoWaveliftItems items;
    auto* mtu = items.AddEx<TtalvoWaveliftItem_MTU>();
    auto* window = items.AddEx<TtalvoWaveliftItem_TCPRcvWinSize>();
    EXPECT_EQ(window->GetControlMin(), 0) << "before the MTU notification";
    EXPECT_EQ(window->GetControlFreq(), 0);
    mtu->OnMTUChanged = [window](void* s, int32_t m) { window->DoOnMTUChange(s, m); };
    mtu->SetValueFromRegistry();
    EXPECT_EQ(std::get<int32_t>(mtu->GetValue()), 1500);
    EXPECT_EQ(window->MSSValue(), 1460);
    EXPECT_EQ(window->GetControlMax(), 1460000);
  }
  Import(test::kTwoAdapters);
  auto* mtu = items_.AddEx<TtalvoWaveliftItem_MTU>();
  EXPECT_EQ(std::get<int32_t>(mtu->GetValue()), 1400);
  EXPECT_EQ(mtu->GetControlItemIndex(), -1) << "1400 is not in the list";
  std::vector<std::pair<std::string, uint32_t>> captured;
  mtu->CaptureData([&](platform::HKEY, const std::string& key, uint32_t type, const void* data,
                       uint32_t size, const std::string& name) {
    EXPECT_EQ(type, platform::regtype::Dword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(name, "MTU");
    captured.emplace_back(key.substr(key.rfind('\\') + 1), *static_cast<const uint32_t*>(data));
  });
  EXPECT_EQ(captured,
            (std::vector<std::pair<std::string, uint32_t>>{{"{A}", 1500}, {"{B}", 1400}}));

  mtu->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeedPPPOE);
  EXPECT_EQ(mtu->GetControlItemIndex(), 3);
  mtu->SaveValueToRegistry();
  EXPECT_EQ(Interface("{A}", "MTU"), 1492u);
  EXPECT_EQ(Interface("{B}", "MTU"), 1492u);
  mtu->SetControlItemIndex(7);
  EXPECT_EQ(std::get<int32_t>(mtu->GetValue()), 1492) << "an index outside the list";
}

TEST_F(XPSettings, ControlsMapValuesAsTheSettingsWindowShowsThem) {
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters]
"DefaultTTL"=dword:000000ff
"Tcp1323Opts"=dword:00000002
"SackOpts"="1"
)");
  auto* ttl = items_.AddEx<TtalvoWaveliftItem_TimeToLive>();
  auto* large = items_.AddEx<TtalvoWaveliftItem_TCPLargeWin>();
  auto* sack = items_.AddEx<TtalvoWaveliftItem_SACK>();
  EXPECT_EQ(ttl->GetControlPos(), 8) << "255 / 32";
  ttl->SetValue(64);
  EXPECT_EQ(ttl->GetControlPos(), 2);
  ttl->SetValue(80);
  EXPECT_EQ(ttl->GetControlPos(), 2) << "2.5 rounds to even";
  ttl->SetControlPos(3);
  EXPECT_EQ(std::get<int32_t>(ttl->GetValue()), 96);
  EXPECT_EQ(std::get<int32_t>(sack->GetValue()), 1) << "a text value keeps the default";

  EXPECT_EQ(std::get<int32_t>(large->GetValue()), 2);
  EXPECT_EQ(large->GetControlItemIndex(), -1);
  large->SaveToLog();
  sack->SaveToLog();
  EXPECT_NE(LogText().find("  Support for TCP Large Windows (TCPLW): \r\n"), std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("  SACK (Support for Selective Acknowledgements): Enabled\r\n"),
            std::string::npos);
  large->SetControlItemIndex(2);
  EXPECT_EQ(std::get<int32_t>(large->GetValue()), 3);
  large->SetControlItemIndex(5);
  EXPECT_EQ(std::get<int32_t>(large->GetValue()), -1);
  EXPECT_FALSE(platform::fileExists("Wavelift_Log.txt")) << "never in the current folder";
}

TEST_F(XPSettings, ValuesAreWrittenAsDwordsAndReadBack) {
  auto* http = items_.AddEx<TtalvoWaveliftItem_HTTP11Conn>();
  auto* window = items_.AddEx<TtalvoWaveliftItem_TCPRcvWinSize>();
  EXPECT_EQ(std::get<int32_t>(http->GetValue()), 2);
  EXPECT_FALSE(http->GetIsOptimized(TtalvoWVLConnectionType::connHighSpeed));
  http->SetValueToOptimal(TtalvoWVLConnectionType::connDialUp56k);
  window->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeed);
  http->SaveValueToRegistry();
  window->SaveValueToRegistry();
  EXPECT_EQ(Dword(platform::HKEY_CURRENT_USER,
                  "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                  "MaxConnectionsPerServer"),
            8u);
  EXPECT_EQ(Dword(platform::HKEY_LOCAL_MACHINE, kTcpip, "TcpWindowSize"), 256960u);
  TtalvoWaveliftItems again;
  EXPECT_TRUE(again.AddEx<TtalvoWaveliftItem_HTTP11Conn>()->GetIsOptimized(
      TtalvoWVLConnectionType::connHighSpeed));
}

using Stores = NetworkMachine;

TEST_F(Stores, TheFirstSeenValueIsStoredOnlyOnce) {
  const char* tcpip = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters]
"MaxDupAcks"=dword:00000005
)";
  SetVersion(5, 1);
  Import(tcpip);
  TtalvoWaveliftItems items;
  auto* first = items.AddEx<TtalvoWaveliftItem_FastRecovery>();
  EXPECT_EQ(Dword(platform::HKEY_CURRENT_USER, kOriginal, "FastRecovery"), 5u);
  first->SetValue(9);
  first->SaveValueToRegistry();
  auto* second = items.AddEx<TtalvoWaveliftItem_FastRecovery>();
  EXPECT_EQ(std::get<int32_t>(second->GetValue()), 9);
  EXPECT_EQ(Dword(platform::HKEY_CURRENT_USER, kOriginal, "FastRecovery"), 5u) << "kept";
  second->SetValueToOriginal();
  EXPECT_EQ(std::get<int32_t>(second->GetValue()), 5);

  // Without a stored original, and with one of another type, the value stays.
  auto* ttl = items.AddEx<TtalvoWaveliftItem_TimeToLive>();
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\Wavelift\Original]
"TimeToLive"=hex:01,02
"DetectBH"="0"
)");
  ttl->SetValue(32);
  ttl->SetValueToOriginal();
  EXPECT_EQ(std::get<int32_t>(ttl->GetValue()), 32);
  auto* detect = items.AddEx<TtalvoWaveliftItem_DetectBH>();
  detect->SetValue(1);
  detect->SetValueToOriginal();
  EXPECT_EQ(detect->GetValue(), TWaveliftValue(std::string("0"))) << "a REG_SZ original is text";
}

TEST_F(Stores, ProfilesKeepEachSettingUnderItsId) {
  TtalvoWaveliftItems items;
  auto* rss = items.AddEx<TtalvoWaveliftItem_ReceiveSideScalingState_W6>();
  EXPECT_EQ(std::get<int32_t>(rss->GetValue()), 1) << "gnpEnabled from the emulator";
  rss->SaveValueToProfile("Gaming");
  EXPECT_EQ(
      Dword(platform::HKEY_CURRENT_USER, "software\\talvo\\Corvane\\Wavelift\\Profiles\\Gaming",
            "ReceiveSideScalingState"),
      1u);
  rss->SetControlChecked(false);
  rss->LoadValueFromProfile("Missing");
  EXPECT_EQ(std::get<int32_t>(rss->GetValue()), 2) << "unchanged";
  rss->LoadValueFromProfile("Gaming");
  EXPECT_EQ(std::get<int32_t>(rss->GetValue()), 1);
  // An empty profile name is the profiles key itself.
  rss->SaveValueToProfile("");
  EXPECT_EQ(Dword(platform::HKEY_CURRENT_USER, "software\\talvo\\Corvane\\Wavelift\\Profiles",
                  "ReceiveSideScalingState"),
            1u);
}

}  // namespace
}  // namespace nimbrel
