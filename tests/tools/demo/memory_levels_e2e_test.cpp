// The memory-levels check on a fresh demo machine, run by the developer command as a scan and a
// repair scan run it (nimbrel-check, with its pauses): the scan reports the load it measured,
// the repair empties the user's working sets and reports what it recovered, and a second scan
// under the repair's credit is skipped, and one after the credit has run out measures the lower
// load the repair left.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "support/test_support.h"
#include "tools/defrag/MemDefragBasicTool.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace nimbrel::demo::test;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;

class MemoryLevelsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = runProgram(
        {(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(), root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path root() const { return dir_.path() / "machine"; }
  json State() const { return json::parse(readFile(root() / "machine.json")); }
  std::string Log() const {
    return readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log");
  }

  //! nimbrel-check on the machine: the check's own object of the result it printed.
  json Check(bool repair, const std::string& outcome) {
    auto run = runCheck(root(), "memory levels", repair);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors.substr(0, run.errors.find('\n')),
              "Memory Levels (" + std::string(repair ? "repair" : "analysis") + "): " + outcome);
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output;
    EXPECT_EQ(result["reslutType"], repair ? 1 : 0);
    return result["data"].at(0);
  }

  nimbrel::test::TempDir dir_;
};

TEST_F(MemoryLevelsEndToEnd, TheRepairEmptiesTheUsersWorkingSetsAndASecondScanFindsNothing) {
  const json fresh = State();
  int64_t usersWorkingSets = 0;
  for (const json& p : fresh["processes"]) {
    if (p["userName"] == "User") usersWorkingSets += p["workingSet"].get<int64_t>();
  }
  ASSERT_GT(usersWorkingSets, 0);

  // The scan: 87 % of 4 GiB in use is one problem.
  json result = Check(false, "found 1 problem");
  EXPECT_EQ(result["problemCount"], 1);
  EXPECT_EQ(result["freeMemory"], 558366720);
  EXPECT_EQ(result["freeMemoryAsStr"], "532.50 MB");
  EXPECT_EQ(result["totalMemory"], 4294967296);
  EXPECT_EQ(result["totalMemoryAsStr"], "4 GB");
  EXPECT_EQ(result["healthQuotient"], 25);
  EXPECT_NE(Log().find("] Memory Levels: ended: found 1 problem\r\n"), std::string::npos);

  // The repair scan's step for the check: what it recovered is the users' working sets.
  // The check ends measuring what the repair left, under the repair's credit.
  result = Check(true, "repaired 1, 0 left");
  EXPECT_EQ(result["errorCode"], 0);
  const std::string recovered = FormatByteSize(2, usersWorkingSets);
  EXPECT_EQ(recovered, "1.73 GB");
  EXPECT_NE(Log().find("] Memory optimizer: Recovered " + recovered + " of system memory.\r\n"),
            std::string::npos)
      << Log();
  platform::Machine::setCurrent(platform::Machine::open(root()));
  InitFoundation();  // starts a new Common.log
  EXPECT_GT(ReadRegistryDateTime(TMemDefragBasicTool::kRamwrightKey,
                                 TMemDefragBasicTool::kLastRunValue, HKEY_CURRENT_USER, false, 0),
            0.0);
  for (bool use64 : {false, true}) {
    EXPECT_FALSE(RegistryValueExists(HKEY_LOCAL_MACHINE, TMemDefragBasicTool::kCorvaneKey,
                                     TMemDefragBasicTool::kInProgressValue, use64));
  }

  // machine.json as the repair wrote it: what docs/demo-machine.md says a repair leaves.
  const json repaired = State();
  EXPECT_EQ(repaired["memory"]["availPhys"].get<int64_t>(),
            fresh["memory"]["availPhys"].get<int64_t>() + usersWorkingSets);
  size_t memoryRows = 0;
  for (const Finding& f : findingsTable("What a repair leaves")) {
    if (f.check != "memory levels") continue;
    ++memoryRows;
    expectFinding(f, root(), repaired);
  }
  EXPECT_GE(memoryRows, 8u);
  for (const json& p : repaired["processes"]) {
    if (p["userName"] != "User") {
      EXPECT_GT(p["workingSet"].get<int64_t>(), 0)
          << "a system process keeps its working set " << p.dump();
    }
  }

  // A second scan under the repair's credit is skipped and says so: the credit would classify
  // every finding away and score 0. Once the credit has run out it measures the lower load.
  auto skipped = runCheck(root(), "memory levels", false);
  EXPECT_EQ(skipped.status, 0) << skipped.errors;
  EXPECT_EQ(skipped.errors.rfind("Memory Levels (analysis): skipped: not measured: a repair's "
                                 "credit runs until ",
                                 0),
            0u)
      << skipped.errors;
  json nothing = json::parse(skipped.output, nullptr, false);
  ASSERT_TRUE(nothing.is_object()) << skipped.output;
  EXPECT_TRUE(nothing["data"].empty()) << "no figure under the credit";
  EXPECT_NE(Log().find("] Memory Levels: ended: skipped\r\n"), std::string::npos) << Log();

  // The registry as the command left it, changed and written back before the next run.
  platform::Machine::setCurrent(platform::Machine::open(root()));
  ASSERT_TRUE(DeleteRegistryValue(HKEY_CURRENT_USER, TMemDefragBasicTool::kRamwrightKey,
                                  "AutoRepairCredit", false));
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::setCurrent(nullptr);
  result = Check(false, "found 0 problems");
  EXPECT_EQ(result["problemCount"], 0);
  EXPECT_EQ(result["freeMemory"], repaired["memory"]["availPhys"]);
  EXPECT_LT(1.0 - result["freeMemory"].get<double>() / result["totalMemory"].get<double>(), 0.5);
  EXPECT_EQ(result["healthQuotient"], 75);
}

}  // namespace
}  // namespace nimbrel::demo
