// The security-holes check on fresh demo machines, run by the developer command as a scan and a
// repair scan run it (nimbrel-check): the scan finds the disabled updates and the risky services,
// the repair changes their start types, run states and the update setting in the hive files and
// machine.json, and a second scan finds none of them. A finding ignored for good through the
// tool stays out of the next scan.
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

class SecurityHolesEndToEnd : public ::testing::Test {
 protected:
  void MakeMachine(const char* variant) {
    auto made = runProgram({(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(),
                            "--variant", variant, root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path root() const { return dir_.path() / "machine"; }
  json State() const { return json::parse(readFile(root() / "machine.json")); }

  //! nimbrel-check on the machine: the check's own object of the result it printed.
  json Check(bool repair, const std::string& outcome) {
    std::vector<std::string> args = {(binaryDir() / "src/tools/demo/nimbrel-check").string()};
    if (repair) args.push_back("--repair");
    args.push_back("security holes");
    args.push_back(root().string());
    auto run = runProgram(args, {}, true);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string line =
        "Security Holes (" + std::string(repair ? "repair" : "analysis") + "): " + outcome + "\n";
    EXPECT_NE(run.errors.find(line), std::string::npos) << run.errors;
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output;
    return result.is_object() ? result["data"].at(0) : json();
  }

  //! A REG_DWORD of a hive file as hivexget reads it ("" when absent).
  std::string HiveValue(const char* hive, const std::string& key, const char* name) {
    const fs::path file = root() / "drives/C/Windows/System32/config" / hive;
    auto run = runProgram({"hivexget", file.string(), key, name});
    return run.output.substr(0, run.output.find('\n'));
  }

  static std::vector<std::string> ProblemNames(const json& result) {
    std::vector<std::string> names;
    for (const json& p : result["problems"]) names.push_back(p["problemName"]);
    return names;
  }

  nimbrel::test::TempDir dir_;
};

TEST_F(SecurityHolesEndToEnd, TheRepairFixesWindows7sUpdatesAndRemoteRegistry) {
  MakeMachine("win7");
  json result = Check(false, "found 2 problems");
  EXPECT_EQ(ProblemNames(result),
            (std::vector<std::string>{"Windows Automatic Updates Service is Disabled",
                                      "Windows Remote Registry Service is Enabled"}));
  EXPECT_EQ(result["securityQuotient"], 50) << "threat levels 6 and 7";
  EXPECT_EQ(result["tests"].size(), 2u);
  EXPECT_NE(readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log")
                .find("] Security Holes: ended: found 2 problems\r\n"),
            std::string::npos)
      << "the scan's outcome line";

  result = Check(true, "found 0 problems");
  EXPECT_EQ(result["errorCode"], 0);
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\wuauserv", "Start"), "2");
  EXPECT_EQ(
      HiveValue("SOFTWARE", "\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update",
                "AUOptions"),
      "2");
  const json state = State();
  EXPECT_EQ(state["services"]["RemoteRegistry"], 1);
  EXPECT_EQ(state["services"]["wuauserv"], 4);
  const std::string log = readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log");
  EXPECT_NE(log.find("] Security optimizer: Repaired 2 security vulnerabilities.\r\n"),
            std::string::npos)
      << log;

  // What docs/demo-machine.md says a repair leaves.
  platform::Machine::setCurrent(platform::Machine::open(root()));
  InitFoundation();
  size_t rows = 0;
  for (const Finding& f : findingsTable("What a repair leaves")) {
    if (f.check != "security holes") continue;
    ++rows;
    expectFinding(f, root(), state);
  }
  EXPECT_EQ(rows, 5u);
  platform::Machine::setCurrent(nullptr);

  result = Check(false, "found 0 problems");
  EXPECT_TRUE(result["problems"].empty());
}

TEST_F(SecurityHolesEndToEnd, OnWindowsXPMessengerIsTheThirdProblem) {
  MakeMachine("xp");
  json result = Check(false, "found 3 problems");
  EXPECT_EQ(ProblemNames(result).back(), "Windows Messenger Service is Enabled");
  Check(true, "found 0 problems");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\Messenger", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "4");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\wuauserv", "Start"), "2");
  const json state = State();
  EXPECT_EQ(state["services"]["Messenger"], 1);
  EXPECT_EQ(state["services"]["wuauserv"], 4);
  Check(false, "found 0 problems");
}

TEST_F(SecurityHolesEndToEnd, AProblemIgnoredForGoodStaysOutOfTheNextScan) {
  MakeMachine("win7");
  {
    platform::Machine::setCurrent(platform::Machine::open(root()));
    InitFoundation();
    TtalvoSecurityOptimizerTool::SetPausesEnabled(false);
    TtalvoSecurityOptimizerTool tool(TLogUsageType::tlutManual, false, 100, 500);
    tool.StartQuickOptimization(false);
    ASSERT_EQ(tool.ProblemItems().Count(), 2);
    TtalvoSecurityProblemItem* remote = tool.ProblemItems().GetItem(1);
    ASSERT_EQ(remote->KindId(), "RemoteRegistry");
    remote->SetSelected(true);
    tool.IgnoreSelectedPermanently();
    TtalvoSecurityOptimizerTool::SetPausesEnabled(true);
  }
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::setCurrent(nullptr);

  json result = Check(false, "found 1 problem");
  EXPECT_EQ(ProblemNames(result),
            (std::vector<std::string>{"Windows Automatic Updates Service is Disabled"}));
  Check(true, "found 0 problems");
  EXPECT_EQ(HiveValue("SYSTEM", "\\ControlSet001\\Services\\RemoteRegistry", "Start"), "2")
      << "an ignored problem is not repaired";
  EXPECT_EQ(State()["services"]["RemoteRegistry"], 4);
}

}  // namespace
}  // namespace nimbrel::demo
