// The startup-speed check on fresh demo machines, run by the developer command as a scan and a
// repair scan run it (nimbrel-check), with the demo's stand-in for the file-information service
// rating the programs: the scan finds the Dangerous and Unnecessary entries, the repair turns
// them off at their sources, and a second scan lists them as previously turned off and finds
// none. Without an answer of the service the check fails and reports nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../demo/demo_findings.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fileinfo_peer.h"
#include "support/test_support.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace nimbrel::demo::test;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StartupSpeedEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto made = runProgram({(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(),
                            "--variant", GetParam(), root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override {
    unsetenv("NIMBREL_CONFIG");
    platform::Machine::setCurrent(nullptr);
  }

  //! Points the program at host as its file-information service.
  void UseService(const std::string& host) {
    const std::string config = (dir_.path() / "config.json").string();
    nimbrel::test::writeFile(config, json{{"fileInfoServiceHost", host}}.dump());
    setenv("NIMBREL_CONFIG", config.c_str(), 1);
  }

  fs::path root() const { return dir_.path() / "machine"; }
  json State() const { return json::parse(readFile(root() / "machine.json")); }
  std::string Log() const {
    const fs::path c = root() / "drives/C";
    const fs::path log = GetParam() == std::string("xp")
                             ? c / "Documents and Settings/All Users/Application Data/talvo/logs"
                             : c / "ProgramData/talvo/logs";
    return readFile(log / "Common.log");
  }

  //! nimbrel-check on the machine: its exit status, outcome line and result object.
  struct Outcome {
    int status;
    std::string errors;
    json result;
  };
  Outcome Check(bool repair) {
    std::vector<std::string> args = {(binaryDir() / "src/tools/demo/nimbrel-check").string()};
    if (repair) args.push_back("--repair");
    args.push_back("startup speed");
    args.push_back(root().string());
    auto run = runProgram(args, {}, true);
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output << run.errors;
    return {run.status, run.errors, result};
  }
  void ExpectOutcome(const Outcome& o, bool repair, const std::string& outcome) {
    EXPECT_EQ(o.status, 0) << o.errors;
    const std::string line =
        "Startup Speed (" + std::string(repair ? "repair" : "analysis") + "): " + outcome + "\n";
    EXPECT_NE(o.errors.find(line), std::string::npos) << o.errors;
  }

  nimbrel::test::TempDir dir_;
  nimbrel::test::FileInfoPeer peer_{
      nimbrel::test::LoadFileInfoRatings(nimbrel::test::sourceDir() /
                                         "data/demo/fileinfo-ratings.json"),
      ProgramPassPhrase()};
};

TEST_P(StartupSpeedEndToEnd, TheRepairTurnsTheRatedProgramsOffAndASecondScanFindsNone) {
  UseService(peer_.host());
  // The planted program, the tray program, the toolbar helper four times (three on XP, whose
  // machine's Run key does not start it), the updater's service twice (docs/demo-machine.md);
  // entries of missing programs are not sent.
  const bool xp = GetParam() == std::string("xp");
  const int unnecessary = xp ? 6 : 7;
  const std::string found = "found " + std::to_string(unnecessary + 1) + " problems";
  Outcome scan = Check(false);
  ExpectOutcome(scan, false, found);
  EXPECT_EQ(scan.result["data"].at(0)["problemCount"], unnecessary + 1);
  std::string log = Log();
  EXPECT_NE(log.find("] Startup Speed: ended: " + found + "\r\n"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "] Startup Optimizer: Dangerous: "), 1u) << log;
  EXPECT_EQ(Count(log, "] Startup Optimizer: Unnecessary: "), size_t(unnecessary)) << log;
  ASSERT_EQ(peer_.requests().size(), 1u);
  const auto first = peer_.requests()[0];
  EXPECT_TRUE(first.deciphered);
  EXPECT_FALSE(first.cacheVersion) << "the first run has no cache";
  EXPECT_TRUE(first.known.empty());
  for (const auto& [command, path] : first.unknown) {
    EXPECT_NE(command, "chatnow.exe") << "a missing program is not rated";
    EXPECT_NE(command, "weather.exe") << "a missing program is not rated";
  }

  Outcome repair = Check(true);
  EXPECT_EQ(repair.status, 0) << repair.errors;
  EXPECT_EQ(repair.result["reslutType"], 1);
  log = Log();
  EXPECT_NE(log.find("] Startup Optimizer: Removed 1 dangerous and " + std::to_string(unnecessary) +
                     " unnecessary startup items."),
            std::string::npos)
      << log;

  if (!xp) {
    // What docs/demo-machine.md says a repair leaves.
    const json state = State();
    platform::Machine::setCurrent(platform::Machine::open(root()));
    InitFoundation();
    size_t rows = 0;
    for (const Finding& f : findingsTable("What a repair leaves")) {
      if (f.check != "startup speed") continue;
      ++rows;
      SCOPED_TRACE(f.where);
      expectFinding(f, root(), state);
    }
    EXPECT_EQ(rows, 17u);
    platform::Machine::setCurrent(nullptr);
  }

  // The second scan asks again, now with the cache's programs sent as known.
  const size_t logBefore = Log().size();
  Outcome again = Check(false);
  ExpectOutcome(again, false, "found 0 problems");
  EXPECT_EQ(again.result["data"].at(0)["problemCount"], 0);
  log = Log();
  // The second scan's lines: the programs the repair turned off, and the tray program's Startup
  // link that the demo machine has turned off already.
  ASSERT_LE(logBefore, log.size()) << log;
  const std::string second = log.substr(logBefore);
  EXPECT_EQ(Count(second, "] Startup Optimizer: Previously turned off: "), size_t(unnecessary + 2))
      << log;
  EXPECT_NE(second.find("Previously turned off: " +
                        std::string(xp ? "C:\\Program Files\\" : "C:\\Program Files (x86)\\") +
                        "Speedy Updater\\SpeedyTray.exe (Current User Startup)"),
            std::string::npos)
      << log;
  const auto requests = peer_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests.back().cacheVersion);
  EXPECT_FALSE(requests.back().known.empty());
}

TEST_P(StartupSpeedEndToEnd, WithoutTheServiceTheCheckFailsAndReportsNothing) {
  UseService("http://127.0.0.1:" + std::to_string(nimbrel::test::ClosedPort()));
  Outcome scan = Check(false);
  EXPECT_NE(scan.status, 0);
  EXPECT_NE(scan.errors.find("Startup Speed (analysis): failed: "), std::string::npos)
      << scan.errors;
  EXPECT_TRUE(scan.result["data"].empty()) << scan.result.dump();
  const std::string log = Log();
  EXPECT_NE(log.find("] Startup Speed: the analysis failed: The file-information service did not "
                     "answer: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Startup Speed: ended: failed\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("] Startup Optimizer: Unnecessary: "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Variants, StartupSpeedEndToEnd, ::testing::Values("win7", "xp"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace nimbrel::demo
