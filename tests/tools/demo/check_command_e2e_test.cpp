// nimbrel-check on a fresh demo machine: every one of the ten checks, its analysis and then what
// a repair scan does for it. A check whose tool is not built says so and fails; a built check
// prints its result object, finds something where docs/demo-machine.md lists findings for it (with
// --deep when the table says only its deep analysis finds them), and finds no more after its
// repair. Every run leaves its end line in the machine's Common.log.
// Also the command line's own answers: help, a bad command line, an unknown check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLConfig.h"
#include "support/fileinfo_peer.h"
#include "support/test_support.h"
#include "tools/demo/check_run.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;
using test::runProgram;

std::string CheckProgram() { return (binaryDir() / "src/tools/demo/nimbrel-check").string(); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CheckCommand : public ::testing::Test {
 protected:
  // The startup check asks the demo's stand-in of the file-information service.
  void SetUp() override {
    const std::string config = (dir_.path() / "config.json").string();
    nimbrel::test::writeFile(config, json{{"fileInfoServiceHost", fileInfo_.host()}}.dump());
    setenv("NIMBREL_CONFIG", config.c_str(), 1);
  }
  void TearDown() override { unsetenv("NIMBREL_CONFIG"); }
  fs::path MakeMachine() {
    const fs::path root = dir_.path() / "machine";
    auto made =
        runProgram({(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(), root.string()});
    EXPECT_EQ(made.status, 0) << made.output;
    return root;
  }
  nimbrel::test::TempDir dir_;
  nimbrel::test::FileInfoPeer fileInfo_{
      nimbrel::test::LoadFileInfoRatings(nimbrel::test::sourceDir() /
                                         "data/demo/fileinfo-ratings.json"),
      ProgramPassPhrase()};
};

TEST_F(CheckCommand, RunsEachChecksAnalysisAndRepairOnADemoMachine) {
  const fs::path root = MakeMachine();
  const fs::path log = root / "drives/C/ProgramData/talvo/logs/Common.log";
  std::set<std::string> listed;
  // Checks whose findings only their deep analysis reports (every row says "deep analysis:").
  std::set<std::string> deepOnly;
  std::set<std::string> quickToo;
  for (const test::Finding& f : test::findingsTable()) {
    listed.insert(f.check);
    (f.finding.rfind("deep analysis:", 0) == 0 ? deepOnly : quickToo).insert(f.check);
  }
  for (const std::string& check : quickToo) deepOnly.erase(check);

  int underCredit = 0;
  for (int number = 1; number < kNBLToolTypeCount; ++number) {
    const auto check = *NBLToolTypeFromOrdinal(number);
    const std::string name(CheckDocName(check));
    const std::string title(kNBLToolTitlesEnglish[static_cast<size_t>(number)]);
    SCOPED_TRACE(name);
    // The checks by number, by their names and by slugs, in turn.
    const std::string asked = number % 3 == 0   ? std::to_string(number)
                              : number % 3 == 1 ? name
                                                : title;
    const std::vector<std::string> mode =
        deepOnly.count(name) ? std::vector<std::string>{"--deep"} : std::vector<std::string>{};
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), mode.begin(), mode.end());
      args.insert(args.begin(), CheckProgram());
      return runProgram(args, {}, true);
    };
    auto analysis = run({asked, root.string()});
    // stderr holds the outcome line and nothing else (no debugging output).
    EXPECT_EQ(Count(analysis.errors, "\n"), 1u) << analysis.errors;
    json result = json::parse(analysis.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << analysis.output << analysis.errors;
    EXPECT_EQ(result["toolID"], number);
    EXPECT_EQ(result["reslutType"], 0);
    EXPECT_EQ(Count(readFile(log), "] " + title + ": ended: "), 1u);

    if (analysis.errors.find(title + " (analysis): failed: not built (") != std::string::npos) {
      EXPECT_EQ(analysis.status, 1) << analysis.errors;
      EXPECT_TRUE(result["data"].empty());
      auto repair = run({"--repair", asked, root.string()});
      EXPECT_EQ(repair.status, 1) << repair.errors;
      EXPECT_NE(repair.errors.find(title + " (repair): failed: not built ("), std::string::npos)
          << repair.errors;
      continue;
    }
    EXPECT_EQ(analysis.status, 0) << analysis.errors;
    ASSERT_EQ(result["data"].size(), 1u);
    const int before = result["data"][0].value("problemCount", 0);
    if (listed.count(name)) {
      EXPECT_GT(before, 0) << "docs/demo-machine.md lists findings";
    }

    auto repair = run({"--repair", asked, root.string()});
    EXPECT_EQ(repair.status, 0) << repair.errors;
    json repaired = json::parse(repair.output, nullptr, false);
    ASSERT_TRUE(repaired.is_object()) << repair.output;
    EXPECT_EQ(repaired["reslutType"], 1);
    // A repair that ran says what it took away of what its analysis found, and what is left.
    EXPECT_EQ(Count(repair.errors, "\n"), 1u) << repair.errors;
    if (!repaired["data"].empty() && repaired["data"][0].contains("foundCount")) {
      const json& own = repaired["data"][0];
      const int found = own.value("foundCount", -1);
      const int left = own.value("problemCount", -1);
      EXPECT_EQ(own.value("repairedCount", -1), std::max(0, found - left));
      EXPECT_EQ(repair.errors.rfind(title + " (", 0), 0u) << repair.errors;
      EXPECT_NE(
          repair.errors.find("repair): repaired " + std::to_string(std::max(0, found - left)) +
                             ", " + std::to_string(left) + " left"),
          std::string::npos)
          << repair.errors;
      EXPECT_EQ(Count(readFile(log), "] " + title + ": ended: repaired "), 1u);
    } else {
      EXPECT_EQ(repair.errors.find(" (repair): found "), std::string::npos) << repair.errors;
    }
    auto again = run({asked, root.string()});
    EXPECT_EQ(again.status, 0) << again.errors;
    json after = json::parse(again.output, nullptr, false);
    ASSERT_TRUE(after.is_object()) << again.output;
    // Under the credit its repair earned the analysis is skipped, and says so: never
    // "found 0 problems" for what it did not report.
    if (again.errors.find("analysis): skipped: not measured: a repair's credit runs until ") !=
        std::string::npos) {
      ++underCredit;
      EXPECT_TRUE(after["data"].empty()) << again.output;
      EXPECT_EQ(Count(readFile(log), "] " + title + ": ended: skipped"), 1u);
      continue;
    }
    ASSERT_EQ(after["data"].size(), 1u) << again.output << again.errors;
    EXPECT_LE(after["data"][0].value("problemCount", 0), before);
  }
  EXPECT_GT(underCredit, 0) << "the repairs that ran earn their credits";
}

TEST_F(CheckCommand, AnswersItsCommandLine) {
  auto help = runProgram({CheckProgram(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: nimbrel-check [--repair] [--deep] CHECK [FOLDER]"),
            std::string::npos);
  EXPECT_NE(help.output.find("10 broken shortcuts"), std::string::npos);

  const std::string folder = (dir_.path() / "machine").string();
  const std::map<std::string, std::vector<std::string>> bad = {
      {"no check", {CheckProgram()}},
      {"unknown check", {CheckProgram(), "defragment everything", folder}},
      {"check 11", {CheckProgram(), "11", folder}},
      {"unknown option", {CheckProgram(), "--fast", "5", folder}},
      {"three operands", {CheckProgram(), "5", folder, folder}},
  };
  for (const auto& [what, args] : bad) {
    auto r = runProgram(args);
    EXPECT_EQ(r.status, 2) << what << ": " << r.output;
    EXPECT_NE(r.output.find("usage: nimbrel-check"), std::string::npos) << what;
  }
  // None of them touched the machine folder.
  EXPECT_FALSE(fs::exists(folder));

  // A machine folder that cannot be used.
  nimbrel::test::writeFile(folder, "not a machine\n");
  auto r = runProgram({CheckProgram(), "5", folder}, {}, true);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.errors,
            "nimbrel-check: The machine folder cannot be used: " + folder + " is not a folder\n");
  EXPECT_TRUE(r.output.empty()) << r.output;
}

}  // namespace
}  // namespace nimbrel::demo
