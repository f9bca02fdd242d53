// The drive-fragments check on fresh demo machines, run by the developer command as the home
// page's item runs it (nimbrel-check): the analysis finds the demo's C: fragmented through its
// sector view; the repair defragments it, the image stays a sound NTFS volume and every file keeps
// its bytes; a second analysis under the repair's credit is skipped, one after it finds it under
// 8 %. On the Windows 10 demo C: is a solid-state
// drive: it gets no row and the check ends at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "demo_findings.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "support/test_support.h"
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace nimbrel::demo::test;
using nimbrel::test::binaryDir;
using nimbrel::test::commandOutput;
using nimbrel::test::readFile;

class DriveFragmentsEndToEnd : public ::testing::Test {
 protected:
  void Make(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {
        (binaryDir() / "src/tools/demo/nimbrel-make-machine").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(root().string());
    auto made = runProgram(args);
    ASSERT_EQ(made.status, 0) << made.output;
  }
  fs::path root() const { return dir_.path() / "machine"; }
  fs::path image() const { return root() / "images/C.img"; }
  std::string Log() const {
    return readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log");
  }

  //! nimbrel-check on the machine: the check's own object of the result it printed.
  json Check(bool repair, const std::string& outcome) {
    auto run = runCheck(root(), "drive fragments", repair);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string said =
        "Drive Fragments (" + std::string(repair ? "repair" : "analysis") + "): " + outcome;
    // An outcome ending in a blank names the line's beginning only ("repaired "); else the line.
    EXPECT_NE(run.errors.find(outcome.ends_with(' ') ? said : said + "\n"), std::string::npos)
        << run.errors;
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output;
    if (!result.is_object() || result["data"].empty()) return json::object();
    return result["data"].at(0);
  }

  //! The last fragmentation of C: the defragmenter logged, in per cent.
  double LoggedFragmentation() const {
    const std::string log = Log();
    const std::regex line(R"(Disk defragmenter: drive \(C:\) is ([0-9.]+) % fragmented)");
    double last = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      last = std::stod((*it)[1].str());
    }
    return last;
  }

  //! The bytes of a file of the image, by its path from the root ("/Users/...").
  std::string ImageFile(const std::string& path) const {
    return commandOutput("ntfscat '" + image().string() + "' '" + path + "' 2>/dev/null");
  }

  nimbrel::test::TempDir dir_;
};

TEST_F(DriveFragmentsEndToEnd, TheRepairDefragmentsTheWindowsDriveAndKeepsEveryFile) {
  Make();
  ASSERT_TRUE(fs::exists(image()));

  // The analysis: the planted files take C: above 8 %, one problem.
  json result = Check(false, "found 1 problem");
  EXPECT_EQ(result["problemCount"], 1);
  EXPECT_EQ(result["errorCode"], 0);
  EXPECT_GT(LoggedFragmentation(), 8.0);
  EXPECT_EQ(result["healthQuotient"], 50) << "fragmented (code 2) scores 50";

  // The files the repair will move, as the image holds them now.
  std::vector<std::pair<std::string, std::string>> files;
  for (const Finding& f : findingsTable()) {
    if (f.check != "drive fragments" || f.where.rfind("C: fragmented", 0) != 0) continue;
    files.emplace_back(f.expect, ImageFile(f.expect));
    EXPECT_FALSE(files.back().second.empty()) << f.expect;
  }
  ASSERT_EQ(files.size(), 3u);

  // The repair reports the files it defragmented; the volume stays sound, every file its bytes.
  Check(true, "repaired ");
  EXPECT_NE(Log().find("] Drive Fragments: ended: repaired "), std::string::npos);
  const std::regex repaired(
      R"(Disk defragmenter: Defragmented ([0-9,]+) files? on drive \(C:\)\.)");
  std::smatch match;
  const std::string log = Log();
  ASSERT_TRUE(std::regex_search(log, match, repaired)) << log;
  EXPECT_GE(std::stoi(match[1].str()), 3);
  const std::string fix = commandOutput("ntfsfix -n '" + image().string() + "' 2>&1; echo rc=$?");
  EXPECT_NE(fix.find("rc=0"), std::string::npos) << fix;
  for (const auto& [path, bytes] : files) EXPECT_EQ(ImageFile(path), bytes) << path;

  // A second analysis under the repair's credit is skipped and says so; once the credit has run
  // out one finds C: under 8 %.
  Check(false, "skipped: not measured: a repair's credit runs until ");
  platform::Machine::setCurrent(platform::Machine::open(root()));
  for (std::string_view key :
       {TtalvoDiskDefragTool::kOptionsKey, TtalvoDiskDefragTool::kDataOptionsKey}) {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      DeleteRegistryValue(hive, key, "AutoRepairCredit", false);
    }
  }
  ASSERT_EQ(platform::flushRegistry(), 0);
  platform::Machine::setCurrent(nullptr);
  result = Check(false, "found 0 problems");
  EXPECT_EQ(result["problemCount"], 0);
  EXPECT_GE(LoggedFragmentation(), 0.0);
  EXPECT_LT(LoggedFragmentation(), 8.0);
}

TEST_F(DriveFragmentsEndToEnd, OnASolidStateWindowsDriveTheCheckEndsAtOnce) {
  Make({"--variant", "win10"});
  json result = Check(false, "found 0 problems");
  EXPECT_EQ(result["problemCount"], 0);
  EXPECT_EQ(LoggedFragmentation(), -1) << "no drive was analysed";
  EXPECT_EQ(Log().find("Disk defragmenter: drive ("), std::string::npos);
}

TEST_F(DriveFragmentsEndToEnd, ADriveTheCheckCannotMeasureIsSkippedAsNotMeasured) {
  struct Case {
    const char* what;
    std::string make;        // the shell command that replaces C:'s image ("" keeps it)
    std::string fileSystem;  // C:'s file system in the drive table ("" keeps it)
    bool noImage;            // C:'s row loses its image: no sector view
    const char* why;         // what the outcome says after "not measured: "
  };
  const std::vector<Case> cases = {
      {"FAT12", "truncate -s 4M IMG && mkfs.fat -F 12 IMG", "FAT12", false,
       "drive (C:) is FAT12, which the defragmenter does not work on"},
      {"2048-byte sectors", "truncate -s 16M IMG && mkntfs -F -Q -q -s 2048 IMG", "", false,
       "drive (C:) was not analyzed: "},
      {"no sector view", "", "", true, "drive (C:) was not analyzed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    Make();
    if (!c.make.empty()) {
      std::string command = c.make;
      for (size_t at; (at = command.find("IMG")) != std::string::npos;) {
        command.replace(at, 3, "'" + image().string() + "'");
      }
      ASSERT_EQ(std::system((command + " > /dev/null 2>&1").c_str()), 0) << command;
    }
    if (!c.fileSystem.empty() || c.noImage) {
      json machine = json::parse(readFile(root() / "machine.json"));
      for (json& drive : machine["drives"]) {
        if (drive["letter"] != "C") continue;
        if (!c.fileSystem.empty()) drive["fileSystem"] = c.fileSystem;
        if (c.noImage) drive["image"] = "";
      }
      std::ofstream(root() / "machine.json") << machine.dump(2);
    }
    auto run = runCheck(root(), "drive fragments", false);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string said = "Drive Fragments (analysis): skipped: not measured: ";
    const size_t at = run.errors.find(said);
    ASSERT_NE(at, std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.compare(at + said.size(), std::strlen(c.why), c.why), 0) << run.errors;
    EXPECT_NE(Log().find("Drive Fragments: not measured: " + std::string(c.why)), std::string::npos)
        << Log();
  }
}

}  // namespace
}  // namespace nimbrel::demo
