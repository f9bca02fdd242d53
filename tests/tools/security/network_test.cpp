// The network hardening tests on the template machine: null sessions and the denial-of-service
// settings by Windows version, hosts lines and their classification, and the hosts repair on
// fixture files (line ends, a line that another line begins with, the header once).
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "security_machine.h"

namespace nimbrel {
namespace {

using Network = test::SecurityTestsMachine;

// Registry text given to Import starts with this signature and a blank line, in CR LF like the key
// lines the tests append to it.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST(HostsLines, AddressesAndHostNames) {
  struct Case {
    const char* line;
    const char* address;  // nullptr: skipped
    const char* host;
  };
  const Case cases[] = {
      {"1.2.3.4 host # a note", "1.2.3.4", "host"},
      {"1.2.3.4", "1.2.3.4", ""},
      {"\t 203.0.113.7\twww.bank.example  ", "203.0.113.7", "www.bank.example"},
      {"5.6.7.8 a.example b.example#c", "5.6.7.8", "a.example b.example"},
      {"   # 1.2.3.4 commented", nullptr, nullptr},
      {"", nullptr, nullptr},
      {" \t ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = ParseHostsLine(c.line);
    ASSERT_EQ(entry.has_value(), c.address != nullptr);
    // The skipped lines have null pointers in the table, so they must leave before the comparisons
    // below read them.
    if (!entry) continue;
    EXPECT_EQ(entry->IPAddress, c.address);
    EXPECT_EQ(entry->HostName, c.host);
  }
}

TEST(HostsLines, WhichAddressesAreLocal) {
  struct Case {
    const char* address;
    // Expected result when the second argument is false; seven is the one for true. The two
    // columns differ for ::1 alone.
    bool xp;
    bool seven;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},     {"10.1.2.3", true, true},    {"192.168.0.5", true, true},
      {"172.16.0.1", true, true},    {"172.31.0.9", true, true},  {"172.32.0.9", false, false},
      {"172.160.0.1", false, false}, {"172.1.0.1", false, false}, {"0.0.0.0", false, false},
      {"127.0.0.2", false, false},   {"::1", false, true},        {"192.169.0.1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsLocalHostsAddress(c.address, false), c.xp);
    EXPECT_EQ(IsLocalHostsAddress(c.address, true), c.seven);
  }
}

// One pass per Windows version: restore the weak settings, repair what the two tests find, read
// the values back, then run both again to see that they accept what they wrote.
TEST_F(Network, NullSessionsAndDenialOfServiceByWindowsVersion) {
  struct Version {
    uint32_t major, minor;
    bool examined;
  };
  const Version versions[] = {
      {5, 1, true}, {6, 1, true}, {6, 2, true}, {6, 3, false}, {10, 0, false}};
  for (const Version& v : versions) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    SetVersion(v.major, v.minor);
    // A key in brackets with a leading minus is deleted by the import. Together with
    // restrictanonymous set back to 1, this undoes the repairs of the pass before; otherwise 6.1
    // would start with the values written for 5.1 and find nothing.
    Import(std::string(kHeader) +
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Lsa]\r\n"
           "\"restrictanonymous\"=dword:00000001\r\n\r\n"
           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters]\r\n"
           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\NetBT\\Parameters]\r\n");
    auto& nulls = Make<TtalvoSecurityHoleTest_NullSession>();
    // Null here means that the run had no finding, which is the expected answer for 6.3 and 10.0.
    auto* null = Only<TtalvoSecurityProblemItem_NullSession>(nulls);
    ASSERT_EQ(null != nullptr, v.examined) << "1 is NT 4.0's value; later ones want 2";
    if (null != nullptr) {
      nulls.RepairProblem(null);
      EXPECT_EQ(null->RepairStatus, TSecurityRepairStatus::rsRepaired);
      EXPECT_EQ(
          Dword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", "restrictanonymous"),
          2u);
    }
    auto& dos = Make<TtalvoSecurityHoleTest_DOSAttack>();
    auto found = Run(dos);
    ASSERT_EQ(found.size(), v.examined ? 4u : 0u) << "missing values are their weak defaults";
    if (!v.examined) {
      // A stored finding cannot be repaired there.
      auto* stored = problems_.AddEx<TtalvoSecurityProblemItem_RegEnableDeadGWDetect>();
      dos.RepairProblem(stored);
      EXPECT_EQ(stored->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
      continue;
    }
    // KeepAliveTime is absent after the import, so the number is the default that stands in for
    // it: 7,200,000 ms, two hours. The index also fixes the order of the findings, with the
    // keep-alive one third.
    EXPECT_EQ(found[2]->GetProblemName(), "TCP Keep-alive setting is too high (7,200,000 ms)");

    for (auto* f : found) dos.RepairProblem(f);
    // Path MTU discovery is not among the four findings of the run, so its item is added by hand
    // to cover its repair as well.
    auto* pmtu = problems_.AddEx<TtalvoSecurityProblemItem_RegEnablePMTUDiscovery>();
    dos.RepairProblem(pmtu);
    // The import wrote to ControlSet001 and the values are read through CurrentControlSet, so
    // these checks also need the one to lead to the other.
    const std::string tcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    // Five repairs have to leave eight values, seven here and one under NetBT, so a finding may
    // write more than one value.
    for (auto [name, value] :
         std::initializer_list<std::pair<const char*, uint32_t>>{{"SynAttackProtect", 1},
                                                                 {"TcpMaxPortsExhausted", 5},
                                                                 {"TcpMaxHalfOpen", 500},
                                                                 {"TcpMaxHalfOpenRetried", 400},
                                                                 {"EnableDeadGWDetect", 0},
                                                                 {"KeepAliveTime", 300000},
                                                                 {"EnablePMTUDiscovery", 0}})
      EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, tcpip, name), value) << name;
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters",
                    "NoNameReleaseOnDemand"),
              1u);
    EXPECT_TRUE(Run(nulls).empty());
    EXPECT_TRUE(Run(dos).empty());
  }
}

// The accepted value is exact: hex 000493e0 is 300,000 ms and gives no problem, one less is too
// low and one more is too high.
TEST_F(Network, KeepAliveTimeNames) {
  struct Case {
    const char* value;
    const char* name;  // nullptr: no problem
  };
  const Case cases[] = {{"000493e0", nullptr},
                        {"000493df", "TCP Keep-alive setting is too low (299,999 ms)"},
                        {"000493e1", "TCP Keep-alive setting is too high (300,001 ms)"}};
  auto& dos = Make<TtalvoSecurityHoleTest_DOSAttack>();
  // The import below sets KeepAliveTime alone. The other missing values would count as weak and be
  // findings too, so their checks are switched off to leave at most the keep-alive one.
  dos.SynAttackProtectEnabled = dos.DeadGWDetectEnabled = dos.NoNameReleaseOnDemandEnabled = false;
  for (const Case& c : cases) {
    // A dword in registry text is written in hex, which is why the table holds hex digits while
    // the names show decimal milliseconds. Each import replaces the value of the case before.
    Import(std::string(kHeader) +
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Tcpip\\Parameters]\r\n"
           "\"KeepAliveTime\"=dword:" +
           c.value + "\r\n");
    auto* item = Only<TtalvoSecurityProblemItem_RegKeepAliveTime>(dos);
    ASSERT_EQ(item != nullptr, c.name != nullptr) << c.value;
    if (item != nullptr) {
      EXPECT_EQ(item->GetProblemName(), c.name);
    }
  }
}

// Fixture of one hosts test object and the file it reads. Write sets the file up, Found runs the
// test over it and Read returns what a repair left.
class Hosts : public Network {
 protected:
  void SetUp() override {
    Network::SetUp();
    test_ = &Make<TtalvoSecurityHoleTest_HostsFileRedirection>();
    // Write and Read go through this name, so a wrong path must stop the test here, before a file
    // is written somewhere else.
    ASSERT_EQ(test_->HostsFileName, "C:\\Windows\\System32\\Drivers\\Etc\\hosts");
  }
  void Write(const std::string& text) {
    // The call returns an error that is false on success, hence the negated assertion.
    ASSERT_FALSE(platform::writeWholeFile(test_->HostsFileName, text));
  }
  std::string Read() {
    std::error_code ec;
    // A file that cannot be read gives this text, so a comparison fails with a plain message
    // instead of passing for an empty file.
    return platform::readWholeFile(test_->HostsFileName, ec).value_or("(missing)");
  }
  // The findings come in the order of the run, and the tests index them by it. An item of another
  // type would stay in the list as null, so the sizes still count it.
  std::vector<TtalvoSecurityProblemItem_HostsFileRedirection*> Found() {
    std::vector<TtalvoSecurityProblemItem_HostsFileRedirection*> out;
    for (auto* f : Run(*test_))
      out.push_back(dynamic_cast<TtalvoSecurityProblemItem_HostsFileRedirection*>(f));
    return out;
  }
  TtalvoSecurityHoleTest_HostsFileRedirection* test_ = nullptr;
};

TEST_F(Hosts, FindsTheRedirectingLines) {
  Write(
      "# sample\r\n127.0.0.1 localhost\r\n  1.2.3.4  a.example # ads\r\n::1 localhost\r\n"
      "172.160.4.2\tportal.example\r\n5.6.7.8\r\n");
  auto found = Found();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]->GetProblemName(),
            "Hosts file redirection at line #3  (\"a.example\" redirects to \"1.2.3.4\")");
  EXPECT_EQ(found[0]->Line, "  1.2.3.4  a.example # ads") << "as read";
  EXPECT_EQ(found[1]->LineNo, 5);
  EXPECT_EQ(found[2]->HostName, "");
  EXPECT_EQ(found[2]->GetRepairDesc(), "Disable Hosts file redirection at line #6");

  ASSERT_FALSE(platform::deleteFile(test_->HostsFileName));
  EXPECT_TRUE(Found().empty()) << "no file";
}

TEST_F(Hosts, RepairsCommentTheLineOutAndAddTheHeaderOnce) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<int> repaired;  // indexes of the findings, repaired in this order
    std::string after;          // "HEADER" stands for the header, with the file's line ends
    size_t left;                // findings of a second run
  };
  // In the third case the wanted line is the beginning of the one above it, so a plain text search
  // would comment out a.example.org instead. In the last case the second line is repaired first;
  // the header then moves the first line down, and the number stored in its finding no longer
  // fits.
  const Case cases[] = {
      {"the first line",
       "1.2.3.4 a.example\r\n127.0.0.1 localhost\r\n",
       {0},
       "HEADER#Corvane: 1.2.3.4 a.example\r\n127.0.0.1 localhost\r\n",
       0},
      {"a middle line of an LF file",
       "# x\n1.2.3.4 a.example\n127.0.0.1 localhost",
       {0},
       "HEADER# x\n#Corvane: 1.2.3.4 a.example\n127.0.0.1 localhost",
       0},
      {"a line that another line begins with",
       "# x\r\n1.2.3.4 a.example.org\r\n1.2.3.4 a.example\r\n",
       {1},
       "HEADER# x\r\n1.2.3.4 a.example.org\r\n#Corvane: 1.2.3.4 a.example\r\n",
       1},
      {"two lines, the header once",
       "1.2.3.4 a.example\r\n5.6.7.8 b.example\r\n",
       {1, 0},
       "HEADER#Corvane: 1.2.3.4 a.example\r\n#Corvane: 5.6.7.8 b.example\r\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.before);
    auto found = Found();
    for (int i : c.repaired) {
      test_->RepairProblem(found[static_cast<size_t>(i)]);
      EXPECT_EQ(found[static_cast<size_t>(i)]->RepairStatus, TSecurityRepairStatus::rsRepaired);
    }
    std::string after = c.after;
    // The header must take the line ends of the file. A file without a single CR LF counts as LF,
    // as in the second case.
    const bool lf = c.before.find("\r\n") == std::string::npos;
    after.replace(after.find("HEADER"), 6, HostsFileHeader(lf ? "\n" : "\r\n"));
    EXPECT_EQ(Read(), after);

    // The same line again: nothing to comment out, the file stays.
    const std::string repaired = Read();
    auto* again = found[static_cast<size_t>(c.repaired.front())];
    // The status is reset so that the failure expected below can only come from this second
    // repair.
    again->RepairStatus = TSecurityRepairStatus::rsNone;
    test_->RepairProblem(again);
    EXPECT_EQ(again->RepairStatus, TSecurityRepairStatus::rsFailedToRepair);
    EXPECT_EQ(Read(), repaired);
    EXPECT_EQ(Found().size(), c.left);
  }
}

TEST_F(Hosts, AnIgnoredLineReusesItsSubkeyAndStaysAside) {
  Write("1.2.3.4 a.example\r\n5.6.7.8 b.example\r\n");
  auto found = Found();
  ASSERT_EQ(found.size(), 2u);
  // Ignored first, b.example gets subkey 0 although it is the second line. The repeated call
  // checks that the same line does not take another subkey.
  found[1]->SetIgnoredPermanently(true);
  found[1]->SetIgnoredPermanently(true);
  found[0]->SetIgnored(true);
  const std::string permanent = "\\Ignore\\HostsFileRedirection";
  EXPECT_EQ(UserFlag(permanent + "\\0", ""), 1u);
  EXPECT_EQ(
      RegText(HKEY_CURRENT_USER, std::string(kSecurityOptimizerKey) + permanent + "\\0", "Line"),
      "5.6.7.8 b.example");
  EXPECT_EQ(UserFlag(permanent + "\\1", ""), 0u) << "a.example: not for good";
  EXPECT_FALSE(UserFlag(permanent + "\\2", "")) << "the same line keeps its subkey";

  // The two lines have changed places and one its case, so a match by line number or by exact text
  // would bring them back as findings.
  Write("5.6.7.8 B.EXAMPLE\r\n1.2.3.4 a.example\r\n");
  found = Found();
  EXPECT_TRUE(found.empty()) << "both lines are ignored, whatever their case";
  EXPECT_EQ(ignored_.Count(), 2);
}

}  // namespace
}  // namespace nimbrel
