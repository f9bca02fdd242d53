// The network optimizer tool: its setting list per Windows version, IsOptimized, the statistics
// and the health quotient, credits, options and profiles, and the write road with its read-back
// and its failures.
#include "tools/network/talvoWaveliftTool.h"

#include <gtest/gtest.h>

#include "helpers/talvologgingtools.h"
#include "network_machine.h"
#include "platform/commands/netsh_command.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftRegistrySettings.h"

namespace nimbrel {
namespace {

using test::NetworkMachine;
using Tool = NetworkMachine;

std::vector<std::string> SettingIDs(TtalvoWaveliftTool& tool) {
  std::vector<std::string> ids;
  for (int32_t i = 0; i < tool.WaveliftItems().Count(); ++i)
    ids.push_back(tool.WaveliftItems().GetItem(i)->SettingID());
  return ids;
}

// A setting that is never optimal and calls itself the DNS setting.
class FakeDNSSetting : public TtalvoWaveliftItem {
 public:
  explicit FakeDNSSetting(TtalvoItemsFound* c) : TtalvoWaveliftItem(c) {
    FSettingID = "OptimizeDNS";
  }
  TWaveliftValue GetOptimalValue(TtalvoWVLConnectionType) override {
    return std::string("8.8.8.8");
  }
  void SaveValueToRegistry() override {}
};

TEST_F(Tool, EachWindowsVersionGetsItsList) {
  const std::vector<std::string> w6 = {"OptimizeMTU",
                                       "ReceiveSideScalingState",
                                       "ChimneyOffloadSate",
                                       "NetDMASate",
                                       "DirectCacheAccess",
                                       "ReceiveWindowAutoTuningLevel",
                                       "AddOnCongestionControlProvider",
                                       "ECNCapability",
                                       "RFC1323Timestamps",
                                       "MaxSYNRetransmissions",
                                       "InitialRTO",
                                       "NonSackRttResiliency",
                                       "NagleAlgorithm",
                                       "OptimizeDNS"};
  std::vector<std::string> vista = w6;
  vista.erase(vista.begin() + 3, vista.begin() + 5);
  std::vector<std::string> win10 = vista;
  win10.insert(win10.end() - 2, "ReceiveSegmentCoalescingState");
  struct Case {
    uint32_t major, minor;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {5,
       1,
       {"MTU", "TCPRcvWinSize", "TimeToLive", "DetectBH", "DetectMTU", "TCPLargeWin", "SACK",
        "FastRecovery", "HTTP10Conn", "HTTP11Conn"}},
      {6, 1, w6},
      {6, 0, vista},
      {6, 3, vista},
      {10, 0, win10},
      {4, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    SetVersion(c.major, c.minor);
    TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
    EXPECT_EQ(SettingIDs(tool), c.ids);
    EXPECT_EQ(tool.GetOperationMode(), TOperationMode::tomCustom);
  }
  // An empty list is optimized and writes nothing; the DNS setting never counts.
  TtalvoWaveliftTool tool(TLogUsageType::tlutAutomatic, false);
  EXPECT_EQ(tool.GetOperationMode(), TOperationMode::tomAutomatic);
  int reports = 0;
  tool.OnProgress = [&](void*, int32_t, int32_t, const std::string&) { ++reports; };
  EXPECT_TRUE(tool.IsOptimized());
  tool.SaveToRegistry();
  EXPECT_EQ(reports, 0);
  tool.WaveliftItems().AddEx<FakeDNSSetting>();
  EXPECT_FALSE(tool.WaveliftItems().GetItem(0)->GetIsOptimized(tool.NetConnType()));
  EXPECT_TRUE(tool.IsOptimized());
}

TEST_F(Tool, OnXPTheReceiveWindowFollowsTheMTUSetting) {
  SetVersion(5, 1);
  Import(test::kTwoAdapters);
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  auto& window = static_cast<TtalvoWaveliftItem_TCPRcvWinSize&>(*tool.WaveliftItems().GetItem(1));
  EXPECT_EQ(window.MSSValue(), 1360) << "told once after both were made";
  tool.WaveliftItems().GetItem(0)->SetControlItemIndex(4);
  EXPECT_EQ(window.MSSValue(), 1460);
  EXPECT_EQ(window.GetControlFreq(), 1460);
}

TEST_F(Tool, StatisticsCarryIsOptimizedAndTheQuotientWaitsForTheCredit) {
  TWaveliftToolDBStatistics stats;
  stats.SetIsOptimized(true);
  EXPECT_NE(stats.GetCustomData().find("<IsOptimized>-1</IsOptimized>"), std::string::npos)
      << stats.GetCustomData();
  stats.SetIsOptimized(false);
  const std::string text = stats.GetCustomData();
  EXPECT_NE(text.find("<IsOptimized>0</IsOptimized>"), std::string::npos) << text;
  EXPECT_NE(text.find("<LastDates>"), std::string::npos);
  TWaveliftToolDBStatistics loaded;
  const std::string element = "<IsOptimized>0<";
  loaded.SetCustomData(
      std::string(text).replace(text.find(element), element.size(), "<IsOptimized>-1<"));
  EXPECT_TRUE(loaded.GetIsOptimized());
  EXPECT_EQ(std::get<bool>(loaded.GetPropertyByName("IsOptimized")), true);
  loaded.SetPropertyByName("IsOptimized", int64_t{0});
  EXPECT_FALSE(loaded.GetIsOptimized());

  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  EXPECT_FALSE(tool.StatisticsAvailable()) << "nothing is ever stored";
  EXPECT_EQ(tool.HealthQuotient(), 0) << "no statistics: the date ranges alone";
  tool.UpdateStatisticsData();
  ASSERT_TRUE(tool.StatisticsAvailable());
  EXPECT_FALSE(tool.DBStatistics().GetIsOptimized()) << "a fresh Windows 7 is off its optimum";
  EXPECT_EQ(tool.HealthQuotient(), 75);
  tool.DBStatistics().SetIsOptimized(true);
  EXPECT_EQ(tool.HealthQuotient(), 100);

  tool.SetAutoRepairCredit(Now() + 1.0);
  EXPECT_EQ(tool.HealthQuotient(), 0) << "the credit lies in the future";
  tool.SetManualRepairCredit(Now() - 2.0);
  EXPECT_DOUBLE_EQ(tool.GetAutoRepairCredit(), tool.GetManualRepairCredit())
      << "the manual credit moves the automatic one";
  EXPECT_EQ(tool.HealthQuotient(), 100);
  EXPECT_EQ(tool.AutoRepairCreditDefaultDelta(), 720);
}

TEST_F(Tool, ConnectionTypeOptionsAndChangeMethod) {
  struct Case {
    const char* value;
    TtalvoWVLConnectionType type;
  };
  const Case cases[] = {
      {"dword:00000003", TtalvoWVLConnectionType::connDialUp56k},
      {"dword:00000002", TtalvoWVLConnectionType::connHighSpeedPPPOE},
      {"dword:00000001", TtalvoWVLConnectionType::connHighSpeed},
      {"dword:00000007", TtalvoWVLConnectionType::connHighSpeed},
      {"\"3\"", TtalvoWVLConnectionType::connHighSpeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Import((std::string("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Corvane\\General "
                        "Options]\n\"ConnectionType\"=") +
            c.value + "\n")
               .c_str());
    EXPECT_EQ(ReadConnectionType(), c.type);
  }
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\Wavelift]
"Change method"="rmNone"
)");
  {
    TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
    EXPECT_EQ(tool.ChangeMethod(), TtalvoChangeMethod::rmNone);
    tool.SetChangeMethod(TtalvoChangeMethod::rmDelete);
    EXPECT_EQ(tool.ChangeMethod(), TtalvoChangeMethod::rmNone);
    tool.SetChangeMethod(TtalvoChangeMethod::rmSaveUndoInformation);
    EXPECT_EQ(tool.WaveliftItems().GetItem(5)->ChangeMethod(),
              TtalvoChangeMethod::rmSaveUndoInformation);
    EXPECT_EQ(tool.WaveliftItems().GetItem(5)->ToolName(), "Wavelift");
    tool.Options().ChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  }
  std::string saved;
  ReadRegistryString("\\software\\talvo\\Corvane\\Wavelift", "Change method", HKEY_CURRENT_USER,
                     saved, false, "");
  EXPECT_EQ(saved, "rmSaveUndoInformation") << "saved with the tool";
}

TEST_F(Tool, ProfilesSaveRefuseAnOverwriteLoadAndDelete) {
  TtalvoWaveliftTool tool(TLogUsageType::tlutManual, false);
  std::vector<std::string> asked;
  bool answer = false;
  tool.OnAskYesNo = [&](const std::string& text) {
    asked.push_back(text);
    return answer;
  };
  TtalvoWaveliftItem* ecn = tool.WaveliftItems().GetItem(7);
  ASSERT_EQ(ecn->SettingID(), "ECNCapability");
  ecn->SetControlChecked(true);
  EXPECT_TRUE(tool.SaveAsProfile("Fast", true));
  EXPECT_TRUE(asked.empty());

  ecn->SetControlChecked(false);
  EXPECT_FALSE(tool.SaveAsProfile("Fast", true));
  EXPECT_EQ(asked.back(), "A profile named \"Fast\" already exists.\rDo you want to replace it?");
  std::vector<std::string> names;
  tool.GetProfileNames(&names);
  EXPECT_EQ(names, std::vector<std::string>{"Fast"});

  EXPECT_TRUE(tool.LoadFromProfile("Fast"));
  EXPECT_TRUE(ecn->GetControlChecked()) << "the old profile is intact";
  EXPECT_EQ(tool.GetChangedCount(), tool.WaveliftItems().Count());
  EXPECT_FALSE(tool.LoadFromProfile("Slow"));
  EXPECT_EQ(asked.back(), "Profile \"Slow\" not found!");

  EXPECT_FALSE(tool.DeleteProfile("Fast")) << "answered No";
  answer = true;
  EXPECT_TRUE(tool.DeleteProfile("Fast"));
  EXPECT_EQ(asked.back(), "Delete Profile \"Fast?\"");
  tool.GetProfileNames(&names);
  EXPECT_TRUE(names.empty());
}

TEST_F(Tool, TheRepairWritesReadsBackAndCountsAsOptimized) {
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  std::vector<std::string> events;
  tool.OnRepairBegin = [&] { events.push_back("repair begin"); };
  tool.OnRepairDone = [&] { events.push_back("repair done"); };
  tool.OnWorkBegin = [&] { events.push_back("work begin"); };
  tool.OnWorkEnd = [&] { events.push_back("work end"); };
  std::vector<int32_t> positions;
  std::vector<std::string> texts;
  tool.OnProgress = [&](void*, int32_t p, int32_t, const std::string& text) {
    positions.push_back(p);
    texts.push_back(text);
  };
  EXPECT_FALSE(tool.IsOptimized());
  tool.OptimizeSettings();
  EXPECT_TRUE(tool.Repaired());
  EXPECT_EQ(platform::Machine::current()->state().tcpGlobal.congestionprovider, "none")
      << "optimizing changes memory only";
  tool.SaveToRegistry();
  EXPECT_EQ(events,
            (std::vector<std::string>{"repair begin", "repair done", "work begin", "work end"}));
  ASSERT_EQ(positions.size(), 28u) << "before and after each of the 14 writes";
  EXPECT_EQ(positions[0], 0);
  EXPECT_EQ(positions[1], 1);
  EXPECT_EQ(positions.back(), 14);
  EXPECT_EQ(texts[0], "Setting MTU (Maximum Transfer Unit)");
  EXPECT_EQ(texts[texts.size() - 3], "Setting Nagle\u2019s Algorithm");
  EXPECT_EQ(texts.back(), "Setting DNS (Domain Name Service)") << "which writes nothing here";
  const auto tcp = platform::Machine::current()->state().tcpGlobal;
  EXPECT_EQ(tcp.congestionprovider, "ctcp");
  EXPECT_EQ(tcp.ecncapability, "enabled");
  EXPECT_EQ(tcp.chimney, "automatic");
  EXPECT_EQ(Dword(platform::HKEY_LOCAL_MACHINE, std::string(kTcpipParametersKey).substr(1),
                  "TCPMaxDataRetransmissions"),
            7u);
  EXPECT_TRUE(tool.IsOptimized());
  EXPECT_TRUE(tool.DBStatistics().GetIsOptimized());

  // What a second tool reads from the machine.
  TtalvoWaveliftTool second(TLogUsageType::tlutHomepage, true);
  EXPECT_TRUE(second.IsOptimized());
}

TEST_F(Tool, AFailedWriteEndsTheRepairAsFailedWithoutACredit) {
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  const TDateTime credit = Now() + 30.0;
  tool.OnRepairDone = [&] { tool.SetAutoRepairCredit(credit); };  // as the scan's item does
  bool ended = false;
  tool.OnWorkEnd = [&] { ended = true; };
  platform::registerCommand("netsh", [](const platform::CommandInvocation& call, std::string& out) {
    if (call.arguments.find("chimney") != std::string::npos) {
      out += "Set global command failed on IPv4 The parameter is incorrect.\r\n";
      return 1u;
    }
    return platform::commands::runNetsh(call, out);
  });
  tool.OptimizeSettings();
  EXPECT_DOUBLE_EQ(tool.GetAutoRepairCredit(), credit);
  const size_t before = platform::readCommandLog().size();
  EXPECT_THROW(tool.SaveToRegistry(), std::runtime_error);
  platform::commands::registerNetshCommand();
  EXPECT_TRUE(ended);
  // RSS went out, chimney failed, nothing after it was written (the rest are the read-back).
  const auto log = platform::readCommandLog();
  ASSERT_GE(log.size(), before + 2);
  EXPECT_NE(log[before].commandLine.find("set global rss=enabled"), std::string::npos);
  EXPECT_NE(log[before + 1].commandLine.find("set global chimney=automatic"), std::string::npos);
  for (size_t i = before + 2; i < log.size(); ++i)
    EXPECT_NE(log[i].commandLine.find("show global"), std::string::npos) << log[i].commandLine;
  EXPECT_FALSE(tool.IsOptimized()) << "read back from the machine";
  EXPECT_FALSE(tool.DBStatistics().GetIsOptimized());
  EXPECT_FALSE(tool.Repaired());
  EXPECT_DOUBLE_EQ(tool.GetAutoRepairCredit(), 0.0) << "the credit is withdrawn";
  std::error_code ec;
  auto common = platform::readWholeFile(LogFileName(), ec);
  ASSERT_TRUE(common);
  EXPECT_NE(common->find("Wavelift: writing the settings failed: Chimney Offload State:"),
            std::string::npos);
}

TEST_F(Tool, SaveToLogFollowsTheLogSwitch) {
  TtalvoWaveliftTool tool(TLogUsageType::tlutHomepage, true);
  const std::string log = GetLogFilePath("Wavelift_Log.txt");
  tool.SaveToLog();
  std::error_code ec;
  auto text = platform::readWholeFile(log, ec);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  Chimney Offload State: Automatic\r\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  Max SYN Retransmissions: 0\r\n"), std::string::npos);
  EXPECT_NE(text->find("  Add-On Congestion Control Provider: None\r\n"), std::string::npos);
  ASSERT_TRUE(platform::deleteFile(log) == std::error_code());
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\logs]
"DoWavelift"=dword:00000000
)");
  tool.SaveToLog();
  EXPECT_FALSE(platform::fileExists(log));
}

}  // namespace
}  // namespace nimbrel
