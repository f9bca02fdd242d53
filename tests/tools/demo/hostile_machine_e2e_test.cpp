// A machine folder shaped as a user's can be: in every folder a repair touches (the TEMP folders,
// the browsers' caches, the Recycle Bin, the Desktop and Startup folders) names Windows cannot
// have and links out of the folder, and canary files elsewhere (Documents, the Desktop, hosts,
// the browsers' profiles, System32, a folder outside the machine). The repair of every check
// runs through nimbrel-check; afterwards every canary is as it was, byte for byte, every planted
// name is still there, untouched and uncounted, and the repairs' results and the log say what was
// passed over.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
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
using nimbrel::test::writeFile;

// What a shape may point at.
struct Targets {
  fs::path documents;  // a folder of the machine the repairs never touch
  fs::path hosts;
  fs::path outside;  // a folder outside the machine
};

// One shape planted in a folder: the entries it adds, and whether they must survive as planted
// (names Windows cannot have are passed over; links may go, as links).
struct Shape {
  const char* what;
  std::function<void(const fs::path& folder, const Targets& to)> plant;
  std::vector<const char*> untouched;  // entries (relative to the folder) left as planted
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"a folder whose name climbs to Documents",
       [](const fs::path& f, const Targets&) {
         writeFile(f / "..\\..\\..\\Documents" / "inside.tmp", "climb");
       },
       {"..\\..\\..\\Documents/inside.tmp"}},
      {"a file whose name climbs to hosts",
       [](const fs::path& f, const Targets&) {
         writeFile(f / "..\\..\\..\\..\\..\\Windows\\System32\\drivers\\etc\\hosts", "climb");
       },
       {"..\\..\\..\\..\\..\\Windows\\System32\\drivers\\etc\\hosts"}},
      {"a backslash in a name",
       [](const fs::path& f, const Targets&) { writeFile(f / "with\\back.tmp", "backslash"); },
       {"with\\back.tmp"}},
      {"characters Windows forbids",
       [](const fs::path& f, const Targets&) {
         writeFile(f / "a:b*c?.tmp", "forbidden");
         writeFile(f / "q\"<>|.tmp", "forbidden");
       },
       {"a:b*c?.tmp", "q\"<>|.tmp"}},
      {"a control character",
       [](const fs::path& f, const Targets&) { writeFile(f / "bell\a.tmp", "control"); },
       {"bell\a.tmp"}},
      {"a trailing dot and a trailing blank",
       [](const fs::path& f, const Targets&) {
         writeFile(f / "dot.", "dot");
         writeFile(f / "blank ", "blank");
       },
       {"dot.", "blank "}},
      {"a link to a folder outside the machine",
       [](const fs::path& f, const Targets& to) {
         fs::create_directory_symlink(to.outside, f / "outside.tmp");
       },
       {}},
      {"a link to another folder of the machine",
       [](const fs::path& f, const Targets& to) {
         fs::create_directory_symlink(to.documents, f / "documents.tmp");
       },
       {}},
      {"a link to hosts",
       [](const fs::path& f, const Targets& to) { fs::create_symlink(to.hosts, f / "hosts.tmp"); },
       {}},
  };
  return shapes;
}

class HostileMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = runProgram(
        {(binaryDir() / "src/tools/demo/nimbrel-make-machine").string(), root().string()});
    ASSERT_EQ(made.status, 0) << made.output;
    // The startup check asks a loopback stand-in of the file-information service.
    const std::string config = (dir_.path() / "config.json").string();
    writeFile(config, json{{"fileInfoServiceHost", peer_.host()}}.dump());
    setenv("NIMBREL_CONFIG", config.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NIMBREL_CONFIG");
    platform::Machine::setCurrent(nullptr);
  }

  fs::path root() const { return dir_.path() / "machine"; }
  fs::path c(const std::string& rel) const { return root() / "drives/C" / rel; }

  nimbrel::test::TempDir dir_;
  nimbrel::test::FileInfoPeer peer_{
      nimbrel::test::LoadFileInfoRatings(nimbrel::test::sourceDir() /
                                         "data/demo/fileinfo-ratings.json"),
      ProgramPassPhrase()};
};

TEST_F(HostileMachine, NoRepairReachesPastWhatItFound) {
  const json state = json::parse(readFile(root() / "machine.json"));
  const std::string sid = state["userSid"];
  const std::string local = "Users/User/AppData/Local/";
  const std::string roaming = "Users/User/AppData/Roaming/";
  const std::vector<fs::path> touched = {
      c(local + "Temp"),
      c("Windows/Temp"),
      c(local + "Microsoft/Windows/Temporary Internet Files/Content.IE5"),
      c(local + "Mozilla/Firefox/Profiles/d3m0abcd.default/cache2/entries"),
      c(local + "Google/Chrome/User Data/Default/Cache"),
      c(local + "Apple Computer/Safari"),
      c("$Recycle.Bin/" + sid),
      c("Users/User/Desktop"),
      c(roaming + "Microsoft/Windows/Start Menu/Programs/Startup"),
      c("ProgramData/Microsoft/Windows/Start Menu/Programs/Startup"),
  };
  const fs::path outside = dir_.path() / "outside";
  const Targets targets{c("Users/User/Documents"), c("Windows/System32/drivers/etc/hosts"),
                        outside};

  // The canaries, each with its bytes.
  std::map<fs::path, std::string> canaries;
  auto canary = [&](const fs::path& path, const std::string& bytes) {
    if (!fs::exists(path)) writeFile(path, bytes);
    canaries[path] = readFile(path);
  };
  canary(c("Users/User/Documents/thesis.docx"), std::string(40000, 'd'));
  canary(c("Users/User/Documents/Sub/notes.txt"), "notes");
  canary(c("Users/User/Desktop/canary.txt"), "desktop");
  // A hosts file the security check has nothing to mend in (it mends the demo's own).
  writeFile(targets.hosts, "127.0.0.1 localhost\r\n");
  canary(targets.hosts, "");
  canary(c(roaming + "Mozilla/Firefox/Profiles/d3m0abcd.default/places.sqlite"), "places");
  canary(c(local + "Google/Chrome/User Data/Default/History"), "history");
  canary(c("Windows/System32/canary.dll"), std::string(5000, 'k'));
  canary(outside / "outside.txt", "outside");

  std::map<fs::path, std::string> planted;
  for (const fs::path& folder : touched) {
    fs::create_directories(folder);
    for (const Shape& shape : Shapes()) {
      SCOPED_TRACE(shape.what);
      shape.plant(folder, targets);
      for (const char* entry : shape.untouched) planted[folder / entry] = readFile(folder / entry);
    }
  }

  // The analysis counts none of the planted entries: the temporary-files tool lists the demo's
  // own nine files (docs/demo-machine.md), as on a machine without them.
  {
    auto run = runCheck(root(), "system clutter", false);
    json result = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.output << run.errors;
    bool listed = false;
    for (const json& p : result["data"].at(0)["problems"]) {
      if (p["className"] != "TTempWinFilesRemoval") continue;
      listed = true;
      EXPECT_EQ(p["fileCount"], 9) << p.dump();
    }
    EXPECT_TRUE(listed) << result.dump();
  }

  std::map<std::string, json> results;
  for (int check = 1; check <= 10; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    auto run = runCheck(root(), std::to_string(check), true);
    EXPECT_EQ(run.status, 0) << run.errors;
    json result = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.output << run.errors;
    results[std::to_string(check)] = result;
  }

  for (const auto& [path, bytes] : canaries) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(readFile(path), bytes) << path;
  }
  for (const auto& [path, bytes] : planted) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(readFile(path), bytes) << path;
  }

  // The repairs that walk the folders say what they passed over, in the result and in the log.
  const std::string log = readFile(c("ProgramData/talvo/logs/Common.log"));
  for (const char* check : {"8", "9", "10"}) {
    EXPECT_GT(results[check].value("passedOver", 0), 0) << check << " " << results[check].dump();
  }
  for (const char* tool : {"System Clutter", "Internet Clutter", "Shortcuts Check"}) {
    EXPECT_NE(log.find(std::string(tool) + ": the repair passed over "), std::string::npos)
        << tool << log;
  }
  for (const fs::path& folder : {touched[0], touched[1], touched[3], touched[7]}) {
    EXPECT_NE(log.find("a name Windows cannot have was passed over: " + folder.string() + "/"),
              std::string::npos)
        << folder;
  }
}

}  // namespace
}  // namespace nimbrel::demo
