// The global TCP parameter manager: the output parser, the commands it runs and how it checks
// them, the registry branches of systems before Windows 8, the Nsi templates of Windows 8 and
// later, and the command capture.
#include "tools/network/talvoWVLToolHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "network_machine.h"
#include "platform/commands/netsh_command.h"
#include "platform/process.h"

namespace nimbrel {
namespace {

using G = TGlobalNetPropertiesValues;
using test::NetworkMachine;

std::vector<std::string> Lines(std::string_view text) { return SplitTextLines(text); }

TEST(TCPGlobalParametersParser, RowsCountFromTheLastSeparator) {
  struct Case {
    const char* name;
    const char* output;
    bool win8;
    TTCPGlobalParameterFields expected;
  };
  auto fields = [](auto... setters) {
    TTCPGlobalParameterFields f;
    (setters(f), ...);
    return f;
  };
  const Case cases[] = {
      {"no separator: lines 1 to 12 are the rows",
       "header\nx enabled\nx automatic\nx disabled\nx enabled\nx experimental\nx ctcp\n"
       "x enabled\nx enabled\nx : 2000\nx disabled\nx enabled\nx : 5",
       true, fields([](auto& f) {
         f.fRCV_SIDE_SCALING_STATE = G::gnpEnabled;
         f.fCHIMMEY_OFFLOAD_STATE = G::gnpAutomatic;
         f.fNET_DMA_STATE = G::gnpDisabled;
         f.fDIRECT_DCA = G::gnpEnabled;
         f.fRCV_WIN_AUTO_TUN = G::gnpExperimental;
         f.fADD_ON_CONGESTION_PRV = G::gnpCtcp;
         f.fECN_CAPABILITY = G::gnpEnabled;
         f.fRFC_1323_TIMESTAMPS = G::gnpEnabled;
         f.fINITIAL_RTO = 2000;
         f.fRCV_SEGMENT_COAL_STATE = G::gnpDisabled;
         f.fNON_SACK_RTT_RESILIENCY = G::gnpEnabled;
         f.fMAX_SYN_RETRANSMISSIONS = 5;
       })},
      {"\"highlyrestricted\": the restricted test matches first and is overwritten",
       "----------\nRSS : enabled\nChimney : default\nNetDMA : enabled\nDCA : disabled\n"
       "Auto-Tuning Level : highlyrestricted\nProvider : none\nECN : disabled\nTS : disabled",
       false, fields([](auto& f) {
         f.fRCV_SIDE_SCALING_STATE = G::gnpEnabled;
         f.fNET_DMA_STATE = G::gnpEnabled;
         f.fDIRECT_DCA = G::gnpDisabled;
         f.fRCV_WIN_AUTO_TUN = G::gnpHighlyrestricted;
         f.fADD_ON_CONGESTION_PRV = G::gnpNone;
         f.fECN_CAPABILITY = G::gnpDisabled;
         f.fRFC_1323_TIMESTAMPS = G::gnpDisabled;
       })},
      {"numbers that are none fall back to 3000 and 2",
       "--------- --------\n\n\n\n\n\n\n\n\nInitial RTO : 3 s\n\n\nMax SYN Retransmissions : ",
       true, fields([](auto& f) {
         f.fINITIAL_RTO = 3000;
         f.fMAX_SYN_RETRANSMISSIONS = 2;
       })},
      {"a line without \":\" leaves the number rows unchanged",
       "----------\n\n\n\n\n\n\n\n\nInitial RTO 1000\n\n\nMax SYN Retransmissions 4", true,
       fields([](auto&) {})},
      {"the last separator counts; rows 9 to 12 are Windows 8's only",
       "-----------\nx disabled\n-----------\nx : enabled\n\n\n\n\n\n\n\nx : 1000", false,
       fields([](auto& f) { f.fRCV_SIDE_SCALING_STATE = G::gnpEnabled; })},
      {"case-sensitive tests", "---------\nRSS : ENABLED\nChimney : Disabled", false,
       fields([](auto&) {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPGlobalParameterFields got;
    ParseTCPGlobalParameters(Lines(c.output), c.win8, got);
    const auto& e = c.expected;
    EXPECT_EQ(got.fRCV_SIDE_SCALING_STATE, e.fRCV_SIDE_SCALING_STATE);
    EXPECT_EQ(got.fCHIMMEY_OFFLOAD_STATE, e.fCHIMMEY_OFFLOAD_STATE);
    EXPECT_EQ(got.fNET_DMA_STATE, e.fNET_DMA_STATE);
    EXPECT_EQ(got.fDIRECT_DCA, e.fDIRECT_DCA);
    EXPECT_EQ(got.fRCV_WIN_AUTO_TUN, e.fRCV_WIN_AUTO_TUN);
    EXPECT_EQ(got.fADD_ON_CONGESTION_PRV, e.fADD_ON_CONGESTION_PRV);
    EXPECT_EQ(got.fECN_CAPABILITY, e.fECN_CAPABILITY);
    EXPECT_EQ(got.fRFC_1323_TIMESTAMPS, e.fRFC_1323_TIMESTAMPS);
    EXPECT_EQ(got.fINITIAL_RTO, e.fINITIAL_RTO);
    EXPECT_EQ(got.fRCV_SEGMENT_COAL_STATE, e.fRCV_SEGMENT_COAL_STATE);
    EXPECT_EQ(got.fNON_SACK_RTT_RESILIENCY, e.fNON_SACK_RTT_RESILIENCY);
    EXPECT_EQ(got.fMAX_SYN_RETRANSMISSIONS, e.fMAX_SYN_RETRANSMISSIONS);
  }
  EXPECT_EQ(Lines("a\r\nb\rc\n\nd\r\n"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

using TCPManager = NetworkMachine;

TEST_F(TCPManager, ReadsTheEmulatorsOutputAndWritesThroughNetsh) {
  TTCPManager manager;
  machine_.machine().update([](platform::MachineState& s) {
    s.tcpGlobal.chimney = "disabled";
    s.tcpGlobal.autotuninglevel = "highlyrestricted";
  });
  EXPECT_EQ(manager.GetTCP_CHIMMEY_OFFLOAD_STATE(), G::gnpDisabled);
  EXPECT_EQ(manager.GetTCP_RCV_WIN_AUTO_TUN(), G::gnpHighlyrestricted);
  EXPECT_EQ(manager.GetTCP_ADD_ON_CONGESTION_PRV(), G::gnpNone);
  EXPECT_EQ(manager.RawOutput().size(), 13u);

  const size_t before = platform::readCommandLog().size();
  manager.SetTCP_CHIMMEY_OFFLOAD_STATE(G::gnpAutomatic);
  manager.SetTCP_ADD_ON_CONGESTION_PRV(G::gnpCtcp);
  EXPECT_EQ(machine_.machine().state().tcpGlobal.chimney, "automatic");
  EXPECT_EQ(machine_.machine().state().tcpGlobal.congestionprovider, "ctcp");
  auto log = platform::readCommandLog();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].commandLine,
            "C:\\Windows\\SysNative\\netsh.exe int tcp set global chimney=automatic");

  // A value netsh has no text for starts nothing.
  manager.SetTCP_NET_DMA_STATE(G::gnpDefault);
  manager.SetTCP_RCV_WIN_AUTO_TUN(G::gnpEnabled);
  EXPECT_EQ(platform::readCommandLog().size(), before + 2);
}

TEST_F(TCPManager, AFailedOrMissingSetCommandRaises) {
  TTCPManager manager;
  platform::registerCommand("netsh", [](const platform::CommandInvocation&, std::string& out) {
    out += "The parameter is incorrect.\r\n";
    return 1u;
  });
  EXPECT_THROW(
      {
        try {
          manager.SetTCP_ECN_CAPABILITY(G::gnpEnabled);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("exit code 1: The parameter is incorrect."),
                    std::string::npos)
              << e.what();
          throw;
        }
      },
      std::runtime_error);
  platform::unregisterCommand("netsh");
  EXPECT_THROW(manager.SetTCP_ECN_CAPABILITY(G::gnpEnabled), std::runtime_error)
      << "netsh cannot start";
  // The query swallows the same failure and reads the reset states.
  EXPECT_EQ(manager.GetTCP_RCV_SIDE_SCALING_STATE(), G::gnpDefault);
  platform::commands::registerNetshCommand();
  EXPECT_EQ(manager.GetTCP_RCV_SIDE_SCALING_STATE(), G::gnpEnabled);
}

TEST_F(TCPManager, BeforeWindows8TheRegistryKeepsSynRetriesRtoSackAndNagle) {
  Import(test::kTwoAdapters);
  TTCPManager manager;
  const char* tcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  EXPECT_EQ(manager.GetTCP_MaxSYNRetransmissions(), 0) << "missing";
  manager.SetTCP_MaxSYNRetransmissions(7);
  EXPECT_EQ(Dword(platform::HKEY_LOCAL_MACHINE, tcpip, "TCPMaxDataRetransmissions"), 7u);
  EXPECT_EQ(manager.GetTCP_MaxSYNRetransmissions(), 7);

  // Milliseconds in the registry, seconds in the setting; 3 without a value.
  EXPECT_EQ(manager.GetTCP_InitialRTO(), 3);
  manager.SetTCP_InitialRTO(2);
  EXPECT_EQ(Interface("{A}", "TcpInitialRTT"), 2000u);
  EXPECT_EQ(Interface("{B}", "TcpInitialRTT"), 2000u);
  EXPECT_EQ(manager.GetTCP_InitialRTO(), 2);

  EXPECT_EQ(manager.GetTCP_Non_Sack_RTT_Resiliency(), G::gnpEnabled);
  manager.SetTCP_Non_Sack_RTT_Resiliency(G::gnpEnabled);
  EXPECT_FALSE(Dword(platform::HKEY_LOCAL_MACHINE, tcpip, "SackOpts")) << "enabling writes nothing";
  manager.SetTCP_Non_Sack_RTT_Resiliency(G::gnpDisabled);
  EXPECT_EQ(Dword(platform::HKEY_LOCAL_MACHINE, tcpip, "SackOpts"), 0u);
  EXPECT_EQ(manager.GetTCP_Non_Sack_RTT_Resiliency(), G::gnpDisabled);

  EXPECT_EQ(manager.GetTCP_NaglesAlgorithmState(), G::gnpEnabled) << "no TCPAckFrequency";
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\MSMQ\Parameters]
)");
  manager.SetTCP_NaglesAlgorithmState(G::gnpDisabled);
  EXPECT_EQ(Interface("{A}", "TCPAckFrequency"), 1u);
  EXPECT_EQ(Interface("{B}", "TCPAckFrequency"), 1u);
  EXPECT_EQ(
      Dword(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\MSMQ\\Parameters", "TCPNoDelay"),
      1u);
  EXPECT_EQ(manager.GetTCP_NaglesAlgorithmState(), G::gnpDisabled);
  EXPECT_EQ(manager.GetTCP_MTU(), 1400);
  EXPECT_TRUE(platform::readCommandLog().empty()) << "no command for the registry branches";
}

TEST_F(TCPManager, Windows8SelectsCompoundTcpThroughTheNsiTemplates) {
  SetVersion(10, 0);
  TTCPManager manager;
  const std::string key = std::string(platform::commands::kNsiTcpTemplatesKey);
  manager.SetTCP_ADD_ON_CONGESTION_PRV(G::gnpCtcp);
  EXPECT_FALSE(Dword(platform::HKEY_LOCAL_MACHINE, key, "0200")) << "no Nsi key: nothing written";

  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Nsi\{eb004a03-9b1a-11d4-9123-0050047759bc}\0]
)");
  manager.SetTCP_ADD_ON_CONGESTION_PRV(G::gnpCtcp);
  auto value = [&](const char* name) {
    platform::RegKeyHandle handle;
    platform::RegValue v;
    if (platform::regOpenKey(platform::HKEY_LOCAL_MACHINE, key, 0,
                             platform::keyaccess::QueryValue | platform::keyaccess::Wow64_64Key,
                             handle.put()) == platform::regerr::Success)
      platform::regQueryValue(handle.get(), name, v);
    return v;
  };
  auto hex = [](const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(c));
      text += buf;
    }
    return text;
  };
  EXPECT_EQ(value("0200").type, platform::regtype::Binary);
  EXPECT_EQ(hex(value("0200").data),
            "00 00 00 00 01 00 00 07 00 00 00 00 00 00 00 00 1e 00 00 00 00 00 00 00 00 00 00 00 "
            "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 ff 00 ff ff 00 00 00 00 "
            "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00 ff ff 00 00 ff ff ff ff 00 00 00 00 "
            "00 00 00 00 ");
  EXPECT_EQ(hex(value("1700").data),
            "00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 ff 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 00 00 00 ff ff ff ff 00 00 00 00 "
            "00 00 00 00 ");
  EXPECT_EQ(manager.GetTCP_ADD_ON_CONGESTION_PRV(), G::gnpCtcp);

  manager.SetTCP_ADD_ON_CONGESTION_PRV(G::gnpNone);
  EXPECT_EQ(value("0200").type, platform::regtype::None);
  EXPECT_EQ(value("1700").type, platform::regtype::None);
  EXPECT_EQ(manager.GetTCP_ADD_ON_CONGESTION_PRV(), G::gnpNone);

  // The query-based numbers of Windows 8: seconds from milliseconds, commands for writes.
  EXPECT_EQ(manager.GetTCP_InitialRTO(), 3);
  manager.SetTCP_InitialRTO(2);
  manager.SetTCP_MaxSYNRetransmissions(7);
  EXPECT_EQ(machine_.machine().state().tcpGlobal.initialrto, 2000u);
  EXPECT_EQ(manager.GetTCP_MaxSYNRetransmissions(), 7);
  EXPECT_EQ(manager.GetTCP_RCV_SEGMENT_COAL_STATE(), G::gnpEnabled);
}

TEST_F(TCPManager, ExecuteAndCaptureKeepsTheTimeOut) {
  platform::registerOwnProgram("C:\\Tools\\child.exe",
                               NIMBREL_BINARY_DIR "/tests/bin/nimbrel_test_child");
  std::vector<std::string> output;
  uint32_t exitCode = 0;
  ASSERT_TRUE(ExecuteAndCapture("C:\\Tools\\child.exe --out one --err two --exit 3", output, {}, 5,
                                exitCode));
  EXPECT_EQ(exitCode, 3u);
  EXPECT_EQ(output, (std::vector<std::string>{"one", "two"}));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      ExecuteAndCapture("C:\\Tools\\child.exe --out early --sleep 20000", output, {}, 1, exitCode));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(exitCode, 259u) << "STILL_ACTIVE";
  platform::unregisterOwnProgram("C:\\Tools\\child.exe");

  EXPECT_FALSE(ExecuteAndCapture("C:\\Tools\\missing.exe", output, {}, 1, exitCode));
  EXPECT_TRUE(output.empty());

  platform::registerCommand("bigout", [](const platform::CommandInvocation&, std::string& out) {
    out.assign(kCaptureBufferSize, 'x');
    return 0u;
  });
  EXPECT_THROW(ExecuteAndCapture("bigout", output, {}, 1, exitCode), std::runtime_error);
  platform::unregisterCommand("bigout");
}

}  // namespace
}  // namespace nimbrel
