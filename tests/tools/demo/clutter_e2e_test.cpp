// The system-clutter and internet-clutter checks on a fresh demo machine, run by the developer
// command as a scan and a repair scan run them: what each tool lists is what the machine's own
// files add up to; the repair removes exactly that, frees those bytes and leaves what must stay
// (the program's own temporary folder, the file a running program holds open, the browsers'
// databases, the running Chrome's cache); a second scan lists none of it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "helpers/talvoLocaleTools.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace nimbrel::demo::test;
using nimbrel::test::binaryDir;
using nimbrel::test::readFile;
using nimbrel::test::sqliteIntegrity;

using Files = std::map<fs::path, uint64_t>;

//! The regular files below a folder (links are not followed), with their sizes.
Files FilesBelow(const fs::path& folder, const std::set<fs::path>& leaveOut = {}) {
  // Sizes are file lengths as the file system reports them. Because the map is keyed by path, a
  // file counts once in a sum even when two results are merged.
  Files files;
  std::error_code ec;
  // A missing folder gives an empty map instead of an exception, so a mistyped path shows up later
  // as a wrong count and not here.
  if (!fs::exists(folder, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    // Paths in leaveOut must be built from the same root as folder, because they are compared as
    // spelled. For a left-out folder, continue alone would skip just its own entry and the
    // iterator would still walk into it; disable_recursion_pending keeps its contents out too.
    if (leaveOut.count(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows a link to its target, so a link to a file passes the first test and
    // needs the second one to drop it.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files[it->path()] = it->file_size(ec);
  }
  return files;
}

uint64_t Sum(const Files& files) {
  uint64_t sum = 0;
  for (const auto& [path, size] : files) sum += size;
  return sum;
}

// Gives each test its own folder with a newly made machine, so a repair in one test cannot spoil
// another. The scans and repairs run as separate processes on that folder, and the files on disk
// are what carries the effect of one run to the next.
class ClutterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // runProgram leaves the status at -1 when the program cannot be started, so that fails here as
    // well. A fatal failure in SetUp keeps the test body from running on a half-made machine.
    auto made = runProgram(
        {(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(), root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // The test makes this machine current near its end; it is unset here, before dir_ is destroyed
  // together with the fixture.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path root() const { return dir_.path() / "machine"; }
  // rel has to be relative: joining an absolute path with / would discard the machine's root.
  fs::path c(const std::string& rel) const { return root() / "drives/C" / rel; }
  std::string Log() const {
    return readFile(root() / "drives/C/ProgramData/talvo/logs/Common.log");
  }

  //! nimbrel-check on the machine: the check's own object of the result it printed.
  json Check(const std::string& check, bool repair, const std::string& outcome) {
    // runCheck keeps stderr apart, so the report lines cannot get mixed into the JSON that is
    // parsed from stdout below.
    auto run = runCheck(root(), check, repair);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string first = run.errors.substr(0, run.errors.find('\n'));
    // The fragment starts at the mode, as in " (analysis): found 0 problems", so a report of 10
    // problems does not pass for one of 0.
    EXPECT_NE(first.find(std::string(repair ? " (repair): " : " (analysis): ") + outcome),
              std::string::npos)
        << first;
    // With exceptions turned off, unreadable JSON becomes a discarded value, which is not an
    // object, and the test fails with the raw output shown.
    json result = json::parse(run.output, nullptr, false);
    EXPECT_TRUE(result.is_object()) << run.output;
    return result.is_object() ? result["data"].at(0) : json::object();
  }
  //! Each listed tool's files and bytes, by class name.
  static std::map<std::string, std::pair<int64_t, int64_t>> Listed(const json& result) {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const json& p : result["problems"]) {
      out[p["className"]] = {p["fileCount"].get<int64_t>(), p["spaceOccupied"].get<int64_t>()};
    }
    return out;
  }

  nimbrel::test::TempDir dir_;
};

TEST_F(ClutterEndToEnd, TheRepairRemovesWhatTheScanListedAndNothingElse) {
  // Read before any check runs, so it describes the machine as it was made.
  const json state = json::parse(readFile(root() / "machine.json"));
  ASSERT_EQ(state["openFiles"].size(), 1u);
  EXPECT_EQ(state["openFiles"][0]["pid"], 2112) << "the running SpeedyUpdate.exe";
  const fs::path held = c("Users/User/AppData/Local/Temp/Speedy Updater/su_download.tmp");
  const fs::path own = c("Users/User/AppData/Local/Temp/Nimbrel");
  const std::string sid = state["userSid"];

  // What the machine's own files add up to.
  const Files temp = [&] {
    // The program's own folder and the held file lie inside the user's Temp folder but must
    // survive, so they are left out of the expected total and compared byte for byte later. The
    // two merged folders share no path, so merge drops nothing.
    Files files = FilesBelow(c("Users/User/AppData/Local/Temp"), {own, held});
    files.merge(FilesBelow(c("Windows/Temp")));
    return files;
  }();
  const auto bin = FilesBelow(c("$Recycle.Bin/" + sid));
  Files binContents;
  for (const auto& [path, size] : bin) {
    if (path.filename().string().rfind("$R", 0) == 0) binContents[path] = size;
  }
  const auto offline = FilesBelow(c("Windows/Offline Web Pages"));
  const std::string local = "Users/User/AppData/Local/";
  const auto ie = FilesBelow(c(local + "Microsoft/Windows/Temporary Internet Files/Content.IE5"),
                             {c(local + "Microsoft/Windows/Temporary Internet Files/Content.IE5/"
                                        "index.dat")});
  const auto firefox = FilesBelow(c(local + "Mozilla/Firefox/Profiles/d3m0abcd.default/cache2"));
  const auto chrome = FilesBelow(c(local + "Google/Chrome/User Data/Default/Cache"));
  const auto safari = FilesBelow(c(local + "Apple Computer/Safari"));
  // Fixed counts keep the later comparisons from passing on empty folders, where 0 would equal 0.
  EXPECT_EQ(temp.size(), 9u);
  EXPECT_EQ(binContents.size(), 3u);
  EXPECT_EQ(offline.size(), 2u);
  // 15u << 20 is 15 MiB, or 15,728,640 bytes.
  EXPECT_GT(Sum(temp), 15u << 20);
  EXPECT_GT(Sum(binContents), 5u << 20);
  EXPECT_GT(Sum(offline), 5u << 20);

  // Chrome runs, so its cache must stay.
  bool chromeRuns = false;
  for (const json& p : state["processes"]) {
    chromeRuns |= p["imagePath"].get<std::string>().ends_with("\\Chrome\\Application\\chrome.exe");
  }
  EXPECT_TRUE(chromeRuns);

  // What must stay, byte for byte; the profiles' databases also stay sound.
  std::map<fs::path, std::string> kept;
  // The contents are taken before the repair runs, since the comparison at the end needs the
  // original bytes.
  for (const auto& [path, size] : FilesBelow(own)) kept[path] = readFile(path);
  for (const auto& [path, size] : chrome) kept[path] = readFile(path);
  kept[held] = readFile(held);
  std::vector<fs::path> databases;
  for (const char* db : {"Roaming/Mozilla/Firefox/Profiles/d3m0abcd.default/places.sqlite",
                         "Roaming/Mozilla/Firefox/Profiles/d3m0abcd.default/cookies.sqlite",
                         "Roaming/Mozilla/Firefox/Profiles/d3m0abcd.default/formhistory.sqlite",
                         "Local/Google/Chrome/User Data/Default/History",
                         "Local/Google/Chrome/User Data/Default/Cookies",
                         "Roaming/Opera Software/Opera Stable/Cookies"}) {
    databases.push_back(c(std::string("Users/User/AppData/") + db));
    ASSERT_TRUE(fs::exists(databases.back())) << db;
    kept[databases.back()] = readFile(databases.back());
  }

  // The scans: each listed tool's files and bytes are the machine's.
  const int64_t systemFiles = static_cast<int64_t>(temp.size() + offline.size());
  json system =
      Check("system clutter", false, "found " + std::to_string(systemFiles) + " problems");
  using Entry = std::pair<int64_t, int64_t>;
  // Whole maps are compared, so an extra tool in the list fails the test just as a missing one
  // does.
  EXPECT_EQ(Listed(system),
            (std::map<std::string, Entry>{{"TTempWinFilesRemoval", {9, Sum(temp)}},
                                          {"TEmptyRecycleBinRemoval", {0, Sum(binContents)}},
                                          {"TTempOfflineFilesRemoval", {2, Sum(offline)}}}));
  // The bin's bytes belong to the total even though its files are not counted.
  EXPECT_EQ(system["spaceOccupied"], Sum(temp) + Sum(binContents) + Sum(offline));
  // 7 + 7 + 7 + 1 = 22 files. The repair below takes 15 of them and leaves Chrome's 7.
  json internet = Check("internet clutter", false, "found 22 problems");
  EXPECT_EQ(Listed(internet),
            (std::map<std::string, Entry>{{"TIExplorerCacheFilesRemoval", {7, Sum(ie)}},
                                          {"TFireFoxCacheFilesRemoval", {7, Sum(firefox)}},
                                          {"TGoogleChromeCacheFilesRemoval", {7, Sum(chrome)}},
                                          {"TSafariCacheFilesRemoval", {1, Sum(safari)}}}));

  // The repairs remove exactly those files and free their bytes.
  system = Check("system clutter", true, "repaired 11, 0 left");
  EXPECT_TRUE(system["problems"].empty());
  internet = Check("internet clutter", true, "repaired 15, 7 left");
  EXPECT_EQ(Listed(internet),
            (std::map<std::string, Entry>{{"TGoogleChromeCacheFilesRemoval", {7, Sum(chrome)}}}))
      << "Chrome runs: its cache is measured and left";
  // Read once, after both repairs have finished, because the lines of both are looked up in this
  // copy.
  const std::string log = Log();
  // Matches from the closing bracket of the line's prefix to its line end, so a longer number
  // cannot pass. One file gives "(1 file removed)", and 0 gives "(0 files removed)", as for the
  // recycle bin.
  auto freed = [&](const std::string& tool, uint64_t bytes, size_t files) {
    const std::string line = "] PC cleanup: " + tool + ": freed " + std::to_string(bytes) +
                             " bytes (" + std::to_string(files) +
                             (files == 1 ? " file" : " files") + " removed)\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  };
  freed("Temporary Windows files", Sum(temp), temp.size());
  freed("Empty Recycle Bin", Sum(binContents), 0);
  freed("Temporary Offline Files", Sum(offline), offline.size());
  freed("Internet Explorer Cache Files", Sum(ie), ie.size());
  freed("Firefox Cache Files", Sum(firefox), firefox.size());
  freed("Safari Cache Files", Sum(safari), safari.size());
  EXPECT_NE(log.find("] PC cleanup: Freed up " +
                     FormatByteSize(
                         2, static_cast<int64_t>(Sum(temp) + Sum(binContents) + Sum(offline))) +
                     " of drive space.\r\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Google Chrome Cache Files: freed"), std::string::npos);
  for (const Files* listed : {&temp, &bin, &offline, &ie, &firefox, &safari}) {
    for (const auto& [path, size] : *listed) EXPECT_FALSE(fs::exists(path)) << path;
  }
  for (const auto& [path, bytes] : kept) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(readFile(path), bytes) << path;
  }
  // Runs after the byte comparison, so opening the databases cannot influence it.
  for (const fs::path& db : databases) EXPECT_EQ(sqliteIntegrity(db), "ok") << db;

  // A second scan lists none of them.
  system = Check("system clutter", false, "found 0 problems");
  EXPECT_TRUE(system["problems"].empty());
  EXPECT_EQ(system["spaceOccupied"], 0);
  // The 7 problems are Chrome's cache files again, under one tool.
  internet = Check("internet clutter", false, "found 7 problems");
  EXPECT_EQ(Listed(internet).size(), 1u);

  // The rows of docs/demo-machine.md.
  platform::Machine::setCurrent(platform::Machine::open(root()));
  size_t rows = 0;
  for (const Finding& f : findingsTable("What a repair leaves")) {
    // The section also holds rows for other checks, whose repairs have not been run on this
    // machine.
    if (f.check != "system clutter" && f.check != "internet clutter") continue;
    ++rows;
    expectFinding(f, root(), json::parse(readFile(root() / "machine.json")));
  }
  // Keeps the loop from passing without work, for example after the heading or a check's name
  // changed in the document.
  EXPECT_GE(rows, 15u);
}

}  // namespace
}  // namespace nimbrel::demo
