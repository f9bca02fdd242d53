// The security-holes check on fresh demo machines, run by the developer command as a scan and a
// repair scan run it (nimbrel-check): the scan finds the disabled updates, the risky services,
// the Internet zone's suggestion, the trusted site, the trusted publisher and the hosts
// redirections; the repair changes the hive files, machine.json, the hosts file and the
// certificate store, and a second scan finds only the suggestion. A pass of every test finds and
// repairs the rest. A finding ignored for good through the tool stays out of the next scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../demo/demo_findings.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "support/test_support.h"
#include "tools/security/talvoSecurityOptimizerTool.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace nimbrel::demo::test;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;

// Each test builds its own machine in a temporary directory. The command and hivexget run as
// separate processes, so they and the test share state through the machine's files alone. A test
// that opens the machine in this process has to flush its registry changes before another process
// can see them.
class SecurityHolesEndToEnd : public ::testing::Test {
 protected:
  void MakeMachine(const char* variant) {
    auto made = runProgram({(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(),
                            "--variant", variant, root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // The current machine is global to the process. Clearing it here also covers a test that left
  // early on a failed ASSERT, and it happens before dir_ deletes the files.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path root() const { return dir_.path() / "machine"; }
  json State() const { return json::parse(readFile(root() / "machine.json")); }

  //! nimbrel-check on the machine: the check's own object of the result it printed.
  json Check(bool repair, const std::string& outcome, bool deep = false) {
    std::vector<std::string> args = {(binaryDir() / "src/tools/demo/nimbrel-check").string()};
    if (deep) args.push_back("--deep");
    if (repair) args.push_back("--repair");
    args.push_back("security holes");
    args.push_back(root().string());
    auto run = runProgram(args, {}, true);
    EXPECT_EQ(run.status, 0) << run.errors;
    // For a deep repair this builds "Security Holes (deep repair): repaired 7, 1 left" and a line
    // feed. The line feed ends the match, so "found 1 problem" cannot be satisfied by "found 1
    // problems". The line is looked for in the error stream; the JSON comes from standard output.
    const std::string line = "Security Holes (" + std::string(deep ? "deep " : "") +
                             std::string(repair ? "repair" : "analysis") + "): " + outcome + "\n";
    EXPECT_NE(run.errors.find(line), std::string::npos) << run.errors;
    // With exceptions turned off, unreadable output gives a discarded value that is not an object.
    // The expectation below then prints what the command wrote, where a parse exception would hide
    // it.
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output;
    return result.is_object() ? result["data"].at(0) : json();
  }

  //! A REG_DWORD of a hive file as hivexget reads it ("" when absent).
  std::string HiveValue(const char* hive, const std::string& key, const char* name) {
    const fs::path file = root() / "drives/C/Windows/System32/config" / hive;
    auto run = runProgram({"hivexget", file.string(), key, name});
    // Keeps the first line without its line feed: "4\n" becomes "4". When there is no line feed,
    // find() returns npos and the whole output is kept, so empty output stays "".
    return run.output.substr(0, run.output.find('\n'));
  }
  //! A string of a hive file (a path below drives/C, or a name in System32\config), as
  //! hivexget reads it; "" names the default value.
  std::string HiveString(const std::string& hive, const std::string& key, const std::string& name) {
    // A slash decides where the hive is: "Users/User/NTUSER.DAT" is taken below drives/C, while
    // "SOFTWARE" has none and is taken from System32/config.
    const fs::path file = hive.find('/') != std::string::npos
                              ? root() / "drives/C" / hive
                              : root() / "drives/C/Windows/System32/config" / hive;
    auto run = runProgram({"hivexget", file.string(), key, name.empty() ? "@" : name});
    return run.output.substr(0, run.output.find('\n'));
  }

  // Keeps the order of the result, so comparing with a list checks the order of the findings as
  // well as their names.
  static std::vector<std::string> ProblemNames(const json& result) {
    std::vector<std::string> names;
    for (const json& p : result["problems"]) names.push_back(p["problemName"]);
    return names;
  }

  nimbrel::test::TempDir dir_;
};

// The order matters beyond the comparison. Later tests insert at position 5, between the publisher
// and the hosts lines, insert before the last three entries, and erase entry 1, the Remote
// Registry service. Adding or moving an entry means adjusting those positions.
const std::vector<std::string> kQuickFindings = {
    "Windows Automatic Updates Service is Disabled",
    "Windows Remote Registry Service is Enabled",
    "Web content zone Internet is not set to the default security level",
    "Trusted Site: \"http://www.search-toolbar.example\" is a Trusted Site",
    "Trusted Publisher: \"Toolbar Helper Software\" is a trusted publisher",
    "Hosts file redirection at line #9  (\"www.bank.example\" redirects to \"203.0.113.7\")",
    "Hosts file redirection at line #10  (\"updates.securityvendor.example\" redirects to "
    "\"0.0.0.0\")",
    "Hosts file redirection at line #12  (\"portal.example\" redirects to \"172.160.4.2\")"};
// The one finding a repair leaves, which is why 8 problems end as "repaired 7, 1 left". The text
// must equal the third entry of kQuickFindings.
const char* kZoneSuggestion = "Web content zone Internet is not set to the default security level";

TEST_F(SecurityHolesEndToEnd, TheRepairFixesWhatWindows7sQuickPassFinds) {
  MakeMachine("win7");
  json result = Check(false, "found 8 problems");
  EXPECT_EQ(ProblemNames(result), kQuickFindings);
  EXPECT_EQ(result["tests"].size(), 14u);
  EXPECT_NE(readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log")
                .find("] Security Holes: ended: found 8 problems\r\n"),
            std::string::npos)
      << "the scan's outcome line";

  result = Check(true, "repaired 7, 1 left");
  EXPECT_EQ(result["errorCode"], 0);
  EXPECT_EQ(ProblemNames(result), std::vector<std::string>{kZoneSuggestion});
  // Start is the configured start type: 4 is disabled and 2 is automatic. It is separate from the
  // run state in machine.json, checked further down, so a repair must change both.
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\wuauserv", "Start"), "2");
  EXPECT_EQ(
      HiveValue("SOFTWARE", "\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update",
                "AUOptions"),
      "2");
  const json state = State();
  // Run states, not start types: 1 is stopped and 4 is running. The risky service was stopped at
  // once and the update service started.
  EXPECT_EQ(state["services"]["RemoteRegistry"], 1);
  EXPECT_EQ(state["services"]["wuauserv"], 4);
  const std::string log = readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log");
  EXPECT_NE(log.find("] Security optimizer: Repaired 7 security vulnerabilities.\r\n"),
            std::string::npos)
      << log;
  const std::string hosts = readFile(root() / "drives/C/Windows/System32/drivers/etc/hosts");
  // rfind() with position 0 can match at the very start alone, which makes this a starts-with
  // test.
  EXPECT_EQ(hosts.rfind("# ---", 0), 0u) << "the header first";
  // The repair disables three hosts lines, yet the header must be written once, not once for each
  // line.
  size_t headers = 0;
  for (size_t at = hosts.find("This file was modified"); at != std::string::npos;
       at = hosts.find("This file was modified", at + 1))
    ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_NE(
      hosts.find("\r\n192.168.1.5     nas.local\r\n#Corvane: 172.160.4.2     portal.example\r\n"),
      std::string::npos)
      << hosts;

  // What docs/demo-machine.md says a repair leaves.
  platform::Machine::setCurrent(platform::Machine::open(root()));
  InitFoundation();
  // Counts the rows compared, so that a renamed heading or check name in the document fails the
  // test instead of leaving the loop with nothing to do.
  size_t rows = 0;
  for (const Finding& f : findingsTable("What a repair leaves")) {
    if (f.check != "security holes") continue;
    ++rows;
    expectFinding(f, root(), state);
  }
  EXPECT_EQ(rows, 11u);
  platform::Machine::setCurrent(nullptr);

  result = Check(false, "found 1 problem");
  EXPECT_EQ(ProblemNames(result), std::vector<std::string>{kZoneSuggestion});
}

TEST_F(SecurityHolesEndToEnd, TheDeepAnalysisAndRepairRunTheComprehensivePass) {
  MakeMachine("win7");
  // The default tests are the quick ones: the same findings, by the deep entry points.
  EXPECT_EQ(ProblemNames(Check(false, "found 8 problems", true)), kQuickFindings);
  EXPECT_EQ(ProblemNames(Check(true, "repaired 7, 1 left", true)),
            std::vector<std::string>{kZoneSuggestion});
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "4");
}

// Drives the tool inside this process, then reads the hive files with hivexget to prove that the
// repairs reached the disk.
TEST_F(SecurityHolesEndToEnd, APassOfEveryTestFindsAndRepairsTheRest) {
  MakeMachine("win7");
  platform::Machine::setCurrent(platform::Machine::open(root()));
  InitFoundation();
  // A static switch shared by all tools in the process, so it is turned back on after the passes.
  TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
  auto pass = [](TtalvoSecurityOptimizerTool& tool) {
    // The manual option set's test settings first, then every row checked over them.
    tool.SetOperationMode(TOperationMode::tomCustom);
    tool.TestItems().CheckAll();
    tool.IncludeCheckedTests();
    tool.PerformTests(TOperationMode::tomCustom, true, false);
    // Copies the names out, so the list stays valid whatever the tool does with its findings
    // afterwards.
    std::vector<std::string> names;
    for (int32_t i = 0; i < tool.ProblemItems().Count(); ++i)
      names.push_back(tool.ProblemItems().GetItem(i)->GetProblemName());
    return names;
  };
  {
    TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutManual, false, 100, 500);
    std::vector<std::string> expected = kQuickFindings;
    const std::vector<std::string> more = {
        "Home page is not set to default (\"http://www.search-toolbar.example/home\")",
        "Search Button page is not set to default (\"http://www.search-toolbar.example/search\")",
        "Null sessions are enabled",
        "Your computer is vulnerable to SYN attacks",
        "Dead Gateway Detection is enabled",
        "TCP Keep-alive setting is too high (7,200,000 ms)",
        "Name release on demand is enabled",
        "Dangerous File Type Association: .vbs  (VBScript Script File)",
        "Dangerous File Type Association: .hta  (HTML Application)"};
    // The nine extra names go in at three places. Two follow the publisher, making 10 entries;
    // five go before the three hosts lines, making 15; the last two are appended, making 17. The
    // append has to come last, because end() - 3 finds the first hosts line only while those lines
    // close the list.
    expected.insert(expected.begin() + 5, more.begin(), more.begin() + 2);
    expected.insert(expected.end() - 3, more.begin() + 2, more.begin() + 7);
    expected.insert(expected.end(), more.begin() + 7, more.end());
    EXPECT_EQ(pass(tool), expected);
    tool.RepairAdvanced(TSelectionMode::rmChecked);
    // Of the 17 findings, 16 are repaired and the zone suggestion remains.
    EXPECT_EQ(tool.RepairResultsDescription, "Repaired 16 security vulnerabilities.");
  }
  {
    // A new tool, built after the first one is destroyed, so this pass judges the machine's state
    // and not the first tool's findings.
    TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutManual, false, 100, 500);
    EXPECT_EQ(pass(tool), std::vector<std::string>{kZoneSuggestion});
  }
  // hivexget reads the files, so the changes made in this process must be written out before the
  // checks below.
  ASSERT_EQ(platform::flushRegistry(), 0);
  TtalvoSecurityOptimizerTool::SetPausesEnabled(true);
  platform::Machine::setCurrent(nullptr);

  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Control\\Lsa", "restrictanonymous"), "2");
  // Six values answer three findings: the SYN, dead gateway and keep-alive ones. The keep-alive
  // time, for instance, goes from the reported 7,200,000 ms, two hours, to 300,000 ms, five
  // minutes.
  for (auto [name, value] :
       std::initializer_list<std::pair<const char*, const char*>>{{"SynAttackProtect", "1"},
                                                                  {"TcpMaxPortsExhausted", "5"},
                                                                  {"TcpMaxHalfOpen", "500"},
                                                                  {"TcpMaxHalfOpenRetried", "400"},
                                                                  {"EnableDeadGWDetect", "0"},
                                                                  {"KeepAliveTime", "300000"}})
    EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\Tcpip\\Parameters", name), value)
        << name;
  EXPECT_EQ(
      HiveValue("SYSTEM", "\\ControlSet001\\Services\\NetBT\\Parameters", "NoNameReleaseOnDemand"),
      "1");
  // Opening such a script now shows its text in Notepad instead of running it. The empty name asks
  // for the key's default value, where the open command is kept.
  EXPECT_EQ(HiveString("SOFTWARE", "\\Classes\\VBSFile\\Shell\\Open\\Command", ""),
            "NOTEPAD.EXE \"%1\"");
  EXPECT_EQ(HiveString("SOFTWARE", "\\Classes\\htafile\\Shell\\Open\\Command", ""),
            "NOTEPAD.EXE \"%1\"");
  EXPECT_EQ(HiveString("Users/User/NTUSER.DAT", "\\Software\\Microsoft\\Internet Explorer\\Main",
                       "Start Page"),
            "http://www.msn.com/");
  // The tabs on both sides make the event code match as a whole field of the log line.
  EXPECT_NE(readFile(root() / "run/shell-notifications.log").find("\t0x08000000\t"),
            std::string::npos)
      << "the shell was told that associations changed";
}

TEST_F(SecurityHolesEndToEnd, OnWindowsXPMessengerIsTheThirdProblem) {
  MakeMachine("xp");
  json result = Check(false, "found 9 problems");
  // Index 2 is the third place, between the Remote Registry service and the Internet zone. This
  // extra finding turns Windows 7's 8 problems into 9, and the 7 repairs into 8.
  EXPECT_EQ(ProblemNames(result).at(2), "Windows Messenger Service is Enabled");
  Check(true, "repaired 8, 1 left");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\Messenger", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\wuauserv", "Start"), "2");
  const json state = State();
  EXPECT_EQ(state["services"]["Messenger"], 1);
  EXPECT_EQ(state["services"]["wuauserv"], 4);
  Check(false, "found 1 problem");
}

TEST_F(SecurityHolesEndToEnd, AProblemIgnoredForGoodStaysOutOfTheNextScan) {
  MakeMachine("win7");
  {
    platform::Machine::setCurrent(platform::Machine::open(root()));
    InitFoundation();
    TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
    TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutManual, false, 100, 500);
    tool.StartQuickOptimization(false);
    // Guards the access by index below: with a different count, item 1 might be another problem or
    // not exist. The KindId check then confirms which finding is about to be ignored.
    ASSERT_EQ(tool.ProblemItems().Count(), 8);
    TtalvoSecurityProblemItem* remote = tool.ProblemItems().GetItem(1);
    ASSERT_EQ(remote->KindId(), "RemoteRegistry");
    remote->SetSelected(true);
    tool.IgnoreSelectedPermanently();
    TtalvoSecurityOptimizerTool::SetPausesEnabled(true);
  }
  // The next scan is another process, so the ignored entry has to be in the hive files before it
  // starts.
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::setCurrent(nullptr);

  json result = Check(false, "found 7 problems");
  std::vector<std::string> left = kQuickFindings;
  left.erase(left.begin() + 1);
  EXPECT_EQ(ProblemNames(result), left);
  // Seven findings remain; six are repaired and the zone suggestion is left, as in the other runs.
  Check(true, "repaired 6, 1 left");
  // Still automatic, and the run state below still running: the repair passed over the service
  // entirely.
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "2")
      << "an ignored problem is not repaired";
  EXPECT_EQ(State()["services"]["RemoteRegistry"], 4);
}

}  // namespace
}  // namespace nimbrel::demo
