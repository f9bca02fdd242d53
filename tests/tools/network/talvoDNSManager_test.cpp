// The DNS server manager and the DNS setting on a machine from .reg text with two connections:
// the switch (NameServer in every adapter key, netsh's argument vectors in the command log, the
// new server read back), the restore to automatic, the refusals, the restore task that needs the
// maker's signed helper, the setting's write that only "Lineharp" makes, and the captions.
#include <gtest/gtest.h>

#include "helpers/Shortcts.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvologgingtools.h"
#include "network_machine.h"
#include "platform/commands/schtasks_command.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/trust/machine_stores.h"
#include "platform/trust/signing_fixture.h"
#include "platform/winpath.h"
#include "support/dns_responder.h"
#include "tools/network/talvoDNSManager.h"
#include "tools/network/talvoWaveliftOptimizeDNS.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTwoConnections = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards\2]
"ServiceName"="{A}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkCards\7]
"ServiceName"="{B}"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{A}]
"NameServer"=""
"DhcpNameServer"="192.168.1.1"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Services\Tcpip\Parameters\Interfaces\{B}]
"DhcpNameServer"="192.168.1.1"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{A}\Connection]
"Name"="Local Area Connection"

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{B}\Connection]
"Name"="Wireless Network Connection"
)";

class DNSManager : public test::NetworkMachine {
 protected:
  void SetUp() override {
    NetworkMachine::SetUp();
    Import(kTwoConnections);
    machine_.machine().update([](platform::MachineState& s) {
      platform::NetworkAdapter lan;
      lan.name = "{A}";
      lan.connectionName = "Local Area Connection";
      lan.dnsServers = {"192.168.1.1"};
      platform::NetworkAdapter wifi = lan;
      wifi.name = "{B}";
      wifi.connectionName = "Wireless Network Connection";
      s.adapters = {lan, wifi};
    });
  }
  void TearDown() override {
    platform::trust::setMachineCertificateStore(nullptr);
    platform::commands::registerSchtasksCommand();
    NetworkMachine::TearDown();
  }
  std::string NameServer(const char* adapter) {
    std::string value = "(missing)";
    ReadRegistryString(AdapterInterfaceKey(adapter), "NameServer", HKEY_LOCAL_MACHINE, value, true,
                       "(missing)");
    return value;
  }
  std::string Stored(const char* name) {
    std::string value = "(missing)";
    ReadRegistryString(kWaveliftOriginalKey, name, HKEY_CURRENT_USER, value, false, "(missing)");
    return value;
  }
  //! The command lines of the log that hold text, from the entry at from on.
  std::vector<std::string> Commands(const std::string& text, size_t from = 0) {
    std::vector<std::string> lines;
    const auto log = platform::readCommandLog();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].commandLine.find(text) != std::string::npos) lines.push_back(log[i].commandLine);
    }
    return lines;
  }
  std::string Netsh(const char* connection, const char* state) {
    return platform::joinCommandLine(
        {GetNetshExePath(), "interface", "set", "interface", connection, state});
  }
  std::string CommonLog() {
    std::error_code ec;
    return platform::readWholeFile(LogFileName(), ec).value_or("");
  }
  //! Puts a file at a Windows path of the machine.
  void Place(const std::filesystem::path& file, const std::string& winPath) {
    auto target = platform::toLinuxPath(winPath);
    ASSERT_TRUE(target);
    std::filesystem::create_directories(target->parent_path());
    std::filesystem::copy_file(file, *target, std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(DNSManager, ASwitchAndARestoreToAutomatic) {
  TDNSManager manager;
  EXPECT_EQ(Stored("OriginalDNSToSwitch"), "") << "automatic at the first start";
  EXPECT_TRUE(manager.isOriginalDNSAutomatic());
  EXPECT_TRUE(manager.isCurrentDNSAutomatic());
  EXPECT_FALSE(manager.isDNSNotOriginal());
  EXPECT_EQ(manager.PrimaryDNSServer(), "192.168.1.1");
  EXPECT_EQ(manager.NetworkConnectionNames(),
            (std::vector<std::string>{"Local Area Connection", "Wireless Network Connection"}));
  EXPECT_EQ(manager.ShortcutLocation(), "C:\\Windows\\brisquel.lnk");

  const size_t before = platform::readCommandLog().size();
  EXPECT_TRUE(manager.SwitchDNSServer("9.9.9.9"));
  EXPECT_EQ(NameServer("{A}"), "9.9.9.9");
  EXPECT_EQ(NameServer("{B}"), "9.9.9.9");
  EXPECT_EQ(Commands("set interface", before),
            (std::vector<std::string>{Netsh("Local Area Connection", "DISABLED"),
                                      Netsh("Local Area Connection", "ENABLED"),
                                      Netsh("Wireless Network Connection", "DISABLED"),
                                      Netsh("Wireless Network Connection", "ENABLED")}));
  EXPECT_TRUE(Commands("cmd", before).empty()) << "no command interpreter";
  EXPECT_EQ(GetCurrentDNSServer(), "9.9.9.9");
  EXPECT_EQ(manager.PrimaryDNSServer(), "9.9.9.9");
  EXPECT_FALSE(manager.isCurrentDNSAutomatic());
  EXPECT_TRUE(manager.isDNSNotOriginal());

  TDNSManager second;
  EXPECT_EQ(Stored("OriginalDNSToSwitch"), "") << "written once";
  EXPECT_TRUE(second.RestoreOriginalDNSAndReload());
  EXPECT_EQ(NameServer("{A}"), "");
  EXPECT_EQ(GetCurrentDNSServer(), "192.168.1.1") << "back to the DHCP server";
  EXPECT_TRUE(second.isCurrentDNSAutomatic());
  EXPECT_FALSE(second.isDNSNotOriginal());
}

TEST_F(DNSManager, ARestoreWritesAStaticOriginalBack) {
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\talvo\Corvane\Wavelift\Original]
"OriginalDNSToSwitch"="8.8.4.4"
)");
  TDNSManager manager;
  EXPECT_EQ(manager.OriginalDNSServer(), "8.8.4.4");
  EXPECT_FALSE(manager.isOriginalDNSAutomatic());
  EXPECT_TRUE(manager.isDNSNotOriginal());
  const size_t before = platform::readCommandLog().size();
  manager.RestoreOriginalDNS();
  EXPECT_EQ(NameServer("{A}"), "8.8.4.4");
  EXPECT_EQ(NameServer("{B}"), "8.8.4.4");
  EXPECT_TRUE(Commands("netsh", before).empty()) << "no restart";
  EXPECT_EQ(GetCurrentDNSServer(), "192.168.1.1") << "until the connections restart";
  manager.EnableCurrentConnection();
  EXPECT_EQ(GetCurrentDNSServer(), "8.8.4.4");
}

TEST_F(DNSManager, RefusesServersAndConnectionNamesThatAreNoSuch) {
  TDNSManager manager;
  size_t before = platform::readCommandLog().size();
  for (const char* bad : {"9.9.9.9 & calc", "9.9.9", "dns.example", "::1", "\"9.9.9.9\""}) {
    EXPECT_FALSE(manager.SwitchDNSServer(bad)) << bad;
  }
  EXPECT_EQ(NameServer("{A}"), "");
  EXPECT_EQ(NameServer("{B}"), "(missing)");
  EXPECT_TRUE(Commands("netsh", before).empty());

  Import(R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{B}\Connection]
"Name"="Wireless\" & calc & \""
)");
  manager.Refresh();
  before = platform::readCommandLog().size();
  EXPECT_FALSE(manager.SwitchDNSServer("9.9.9.9")) << "one connection could not be restarted";
  EXPECT_EQ(Commands("set interface", before),
            (std::vector<std::string>{Netsh("Local Area Connection", "DISABLED"),
                                      Netsh("Local Area Connection", "ENABLED")}));
  EXPECT_NE(
      CommonLog().find("the connection name \"Wireless\" & calc & \"\" is not passed to netsh"),
      std::string::npos);
  EXPECT_FALSE(IsAcceptableConnectionName("Line\nbreak"));
  EXPECT_FALSE(IsAcceptableConnectionName(""));
  EXPECT_TRUE(IsAcceptableConnectionName("Local Area Connection 2"));
}

TEST_F(DNSManager, TheRestoreTaskNeedsTheMakersSignedHelper) {
  const auto& signing = test::SigningFixture::get();
  auto stores = std::make_shared<platform::trust::MemoryCertificateStore>();
  stores->addCertificate(platform::trust::kStoreRoot, signing.der("root"));
  platform::trust::setMachineCertificateStore(stores);
  const std::string helper = ExeFolder() + "brisquel.exe";
  const std::string task = GetSystemFolder() + "Tasks\\talvo DNS Fix";
  TDNSManager manager;
  struct Case {
    const char* what;
    std::filesystem::path file;  // empty: no helper
    bool schtasksFails;
    bool made;
  };
  const auto unsignedFile = signing.unsignedDll("brisquel-unsigned.exe");
  const auto rogue = signing.sign(unsignedFile, "brisquel-rogue.exe", "roguesigner");
  const auto good = signing.sign(unsignedFile, "brisquel-signed.exe");
  const Case cases[] = {
      {"no helper", {}, false, false},
      {"an unsigned helper", unsignedFile, false, false},
      {"a helper signed by another CA", rogue, false, false},
      {"the maker's helper, but schtasks fails", good, true, false},
      {"the maker's helper", good, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.file.empty()) Place(c.file, helper);
    if (c.schtasksFails) {
      platform::registerCommand("schtasks",
                                [](const platform::CommandInvocation&, std::string& out) {
                                  out += "ERROR: Access is denied.\r\n";
                                  return 1u;
                                });
    } else {
      platform::commands::registerSchtasksCommand();
    }
    const size_t before = platform::readCommandLog().size();
    EXPECT_EQ(manager.CreateDNSRestoreScheduledTask(), c.made);
    EXPECT_EQ(platform::fileExists(task), c.made);
    const auto schtasks = Commands("schtasks", before);
    EXPECT_EQ(schtasks.empty(), !c.made && !c.schtasksFails) << "nothing runs an unchecked helper";
    if (c.made) {
      EXPECT_EQ(schtasks.front(),
                platform::joinCommandLine({GetSystemFolder() + "schtasks.exe", "/create", "/tn",
                                           "talvo DNS Fix", "/tr", "C:\\Windows\\brisquel.lnk",
                                           "/sc", "onlogon", "/rl", "HIGHEST"}));
      auto link = ReadShellLink("C:\\Windows\\brisquel.lnk");
      ASSERT_TRUE(link);
      EXPECT_TRUE(platform::iequals(link->targetPath(), helper)) << link->targetPath();
    }
  }
}

class DNSSetting : public DNSManager {
 protected:
  TtalvoWaveliftItem_OptimizeDNS_W6* Make() {
    return items_.AddEx<TtalvoWaveliftItem_OptimizeDNS_W6>();
  }
  TtalvoWaveliftItems items_;
};

TEST_F(DNSSetting, WithoutAFasterServerItShowsTheFastestText) {
  auto* dns = Make();
  EXPECT_EQ(Stored("OriginalDNSToSwitch"), "");
  EXPECT_EQ(Stored("OptimizeDNS"), "") << "first-seen: automatic";
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string("192.168.1.1")));
  EXPECT_EQ(dns->GetControlCaption(),
            "Your current DNS server performance is the fastest available.");
  EXPECT_FALSE(dns->GetDisplayConfigurationControls());
  EXPECT_TRUE(dns->GetControlChecked()) << "the current server is the recommended one so far";
  dns->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeed);
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string())) << "the first-seen value";
  dns->SetValueToDefault();
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string()));

  // A faster server as the benchmark reports it.
  dns->SetValueFromRegistry();
  dns->OnDNSBenchmarkFasterDNSFound("192.168.1.1", "1.1.1.1", 150, 60, 60.0);
  EXPECT_TRUE(dns->GetDisplayConfigurationControls());
  EXPECT_EQ(dns->GetControlCaption(),
            "Wavelift has identified a DNS server with 60.00 % faster DNS lookup performance.\r\n"
            "\r\n"
            "Your current DNS server (192.168.1.1) response time is 150 ms.\r\n"
            "Recommended DNS server (1.1.1.1) response time is 60 ms. \r\n"
            "Click on \"Use Optimal\" and then \"Apply\" to change to a faster DNS server");
  EXPECT_FALSE(dns->GetControlChecked());
  dns->SetControlChecked(true);
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string("1.1.1.1")));
  EXPECT_TRUE(dns->GetControlChecked());
  dns->SetControlChecked(false);
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string()));
  dns->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeed);
  EXPECT_EQ(dns->GetValue(), TWaveliftValue(std::string("1.1.1.1")));
}

TEST_F(DNSSetting, OnlyLineharpsWriteSwitchesTheServer) {
  auto* dns = Make();
  dns->OnDNSBenchmarkFasterDNSFound("192.168.1.1", "1.1.1.1", 150, 60, 60.0);
  dns->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeed);
  size_t before = platform::readCommandLog().size();
  dns->SaveValueToRegistry();  // the checkup program's caller: nothing
  dns->SetCallerToolID("lineharp");
  dns->SaveValueToRegistry();
  EXPECT_TRUE(Commands("netsh", before).empty());
  EXPECT_EQ(NameServer("{A}"), "");

  dns->SetCallerToolID("Lineharp");
  dns->SetValueFromRegistry();
  dns->SaveValueToRegistry();  // the value is the current server: nothing
  EXPECT_TRUE(Commands("netsh", before).empty());
  dns->SetValueToOptimal(TtalvoWVLConnectionType::connHighSpeed);
  dns->SaveValueToRegistry();
  EXPECT_EQ(NameServer("{A}"), "1.1.1.1");
  EXPECT_EQ(Commands("set interface", before).size(), 4u);
  EXPECT_EQ(GetCurrentDNSServer(), "1.1.1.1");
  EXPECT_NE(CommonLog().find("is missing or not signed by the maker; no restore task"),
            std::string::npos);
  dns->SetValueFromRegistry();
  dns->SaveToLog();
  std::error_code ec;
  const auto log = platform::readWholeFile(GetLogFilePath("Wavelift_Log.txt"), ec).value_or("");
  EXPECT_NE(log.find("  DNS (Domain Name Service): 1.1.1.1\r\n"), std::string::npos) << log;
}

TEST_F(DNSSetting, TheBenchmarkReachesTheSettingThroughTheSharedResult) {
  // The current server is the machine's, asked at port 53: a responder there needs the right
  // to bind a port below 1024.
  std::unique_ptr<test::DnsResponder> current;
  try {
    current = std::make_unique<test::DnsResponder>("127.0.0.2", 40ms,
                                                   test::DnsResponder::Answer::Address, 53);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what() << ": binding port 53 needs root or CAP_NET_BIND_SERVICE";
  }
  test::DnsResponder fast("127.0.0.3", 0us);
  machine_.machine().update([](platform::MachineState& s) {
    for (auto& a : s.adapters) a.dnsServers = {"127.0.0.2"};
  });
  SetWaveliftNetworkSettings({"", "www.example.com", test::dnsCandidateList({fast.server()})});
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\Wavelift]
"DNS_threshold"=dword:0000000a
)");
  auto* dns = Make();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !DNSBenchmarkDone() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(DNSBenchmarkDone());
  EXPECT_TRUE(dns->DNSDetermined());
  EXPECT_EQ(dns->OptimalDNS(), fast.server());
  EXPECT_TRUE(dns->GetDisplayConfigurationControls());
  EXPECT_NE(dns->GetControlCaption().find("Your current DNS server (127.0.0.2) response time is"),
            std::string::npos);

  // A setting made later takes the result without a second run.
  TtalvoWaveliftItems more;
  auto* later = more.AddEx<TtalvoWaveliftItem_OptimizeDNS_W6>();
  EXPECT_TRUE(later->DNSCached());
  EXPECT_EQ(later->OptimalDNS(), fast.server());
  EXPECT_EQ(fast.queries(), 1);
  EXPECT_EQ(current->queries(), 1);
}

}  // namespace
}  // namespace nimbrel
