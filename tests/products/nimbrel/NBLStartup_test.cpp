// The program's start on machine folders it cannot use: the real nimbrel on each kind of broken
// folder ends with status 3 and one line on stderr naming the file and the fault, writes that
// line into the machine's Common.log where the machine still opens, and changes no file of the
// folder. Also: --help, a damaged hive logged once, and the machine check's own answers.
#include "products/nimbrel/NBLStartup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "products/nimbrel/NBLMain.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string Program() { return (test::binaryDir() / "src/products/nimbrel/nimbrel").string(); }

// Every regular file below root with its bytes, and every link with its target.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    files["."] = test::readFile(root);
    return files;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      files[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[rel] = test::readFile(it->path());
    }
  }
  return files;
}

const char* const kLog = "drives/C/ProgramData/talvo/logs/Common.log";

// A machine made from the template, with machine.json changed by edit.
void TemplateMachine(const fs::path& root, const std::function<void(json&)>& edit) {
  platform::createMachineFromTemplate(root);
  json state = json::parse(test::readFile(root / "machine.json"));
  edit(state);
  test::writeFile(root / "machine.json", state.dump(2));
}

TEST(BrokenMachineFolder, TheProgramSaysWhatIsWrongAndChangesNothing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> make;
    std::string file;   // relative to the folder; "" the folder itself
    std::string fault;  // the start of the fault's text
    bool logged;        // the machine still opens: its Common.log takes the line
  };
  const std::vector<Case> cases = {
      {"a regular file", [](const fs::path& root) { test::writeFile(root, "not a machine\n"); }, "",
       "is not a folder", false},
      {"machine.json that is not JSON",
       [](const fs::path& root) { test::writeFile(root / "machine.json", "{\"os\": {\n"); },
       "machine.json", "is not valid JSON: parse error", false},
      {"machine.json that is not an object",
       [](const fs::path& root) { test::writeFile(root / "machine.json", "[1, 2]\n"); },
       "machine.json", "does not hold a JSON object", false},
      {"a drive without a letter",
       [](const fs::path& root) {
         TemplateMachine(root, [](json& j) { j["drives"][0].erase("letter"); });
       },
       "machine.json", "has a record that cannot be read: key 'letter' not found", false},
      {"no row for the system drive",
       [](const fs::path& root) {
         TemplateMachine(root, [](json& j) { j["systemRoot"] = "E:\\Windows"; });
       },
       "machine.json", "has no drive table row for the system drive E: (systemRoot E:\\Windows)",
       false},
      {"the system drive's folder is missing",
       [](const fs::path& root) {
         TemplateMachine(root, [](json& j) { j["drives"][0]["folder"] = "drives/Gone"; });
       },
       "drives/Gone", "is missing (the folder of drive C: in ", false},
      {"another drive's folder is missing",
       [](const fs::path& root) {
         TemplateMachine(root, [](json& j) {
           j["drives"].push_back({{"letter", "E"}, {"folder", "drives/E"}});
         });
       },
       "drives/E", "is missing (the folder of drive E: in ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir.path() / "machine";
    c.make(root);
    const auto before = Files(root);

    auto run = test::runChild({Program(), "/toaster"}, {{"NIMBREL_MACHINE", root.string()}});
    EXPECT_EQ(run.status, std::optional<int>(kNBLExitMachineUnusable)) << run.err;
    const std::string file = c.file.empty() ? root.string() : (root / c.file).string();
    const std::string line = "The machine folder cannot be used: " + file + " " + c.fault;
    EXPECT_EQ(run.err.rfind("nimbrel: " + line, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;

    auto after = Files(root);
    const std::string log = after.count(kLog) ? after[kLog] : std::string();
    after.erase(kLog);
    EXPECT_EQ(after, before);
    if (c.logged) {
      const std::string written = run.err.substr(9, run.err.size() - 10);  // without "nimbrel: "
      EXPECT_NE(log.find("] " + written + "\r\n"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.empty()) << log;
    }
  }
}

TEST(BrokenMachineFolder, AFolderThatCannotBeReadOrWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads and writes every folder";
  test::TempDir dir;
  const fs::path root = dir.path() / "machine";
  platform::createMachineFromTemplate(root);
  ASSERT_EQ(::chmod(root.c_str(), 0500), 0);
  auto run = test::runChild({Program(), "/toaster"}, {{"NIMBREL_MACHINE", root.string()}});
  ::chmod(root.c_str(), 0700);
  EXPECT_EQ(run.status, std::optional<int>(kNBLExitMachineUnusable));
  EXPECT_EQ(run.err, "nimbrel: The machine folder cannot be used: " + root.string() +
                         " cannot be read and written: Permission denied\n");
}

TEST(CommandLine, HelpListsTheSwitchesOfDocsCli) {
  const std::string docs = test::readFile(test::sourceDir() / "docs/cli.md");
  for (const char* ask : {"--help", "-h", "/?"}) {
    SCOPED_TRACE(ask);
    // No machine is opened or made for it.
    test::TempDir dir;
    auto run = test::runChild({Program(), ask}, {{"NIMBREL_MACHINE", (dir / "m").string()}});
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.err;
    EXPECT_EQ(run.out, std::string(NBLCommandLineHelp()));
    EXPECT_FALSE(fs::exists(dir / "m"));
  }
  for (const char* sw : {"/launch", "/toaster", "/runembedded", "/uninstall", "/silent", "/bi="}) {
    EXPECT_NE(NBLCommandLineHelp().find(sw), std::string_view::npos) << sw;
    EXPECT_NE(docs.find(std::string("`") + sw), std::string::npos) << sw << " in docs/cli.md";
  }
  EXPECT_TRUE(IsNBLHelpRequest({"/?"}));
  EXPECT_FALSE(IsNBLHelpRequest({"/launch", "--help"}));  // only the first argument is a switch
  EXPECT_FALSE(IsNBLHelpRequest({}));
}

class StartedMachine : public ::testing::Test {
 protected:
  // A program started by an earlier test in this process left its log's sink behind: what the
  // Windows layer reports before this start must wait for this start's log.
  void SetUp() override {
    platform::setDiagnosticSink({});
    platform::createMachineFromTemplate(dir_.path());
  }
  void TearDown() override {
    platform::setDiagnosticSink({});
    platform::Machine::setCurrent(nullptr);
  }
  test::TempDir dir_;
};

TEST_F(StartedMachine, ADamagedHiveIsLoggedOnceAndTheRestOfTheRegistryStays) {
  const fs::path software = dir_.path() / "drives/C/Windows/System32/config/SOFTWARE";
  std::string bytes = test::readFile(software);
  bytes.replace(0, 4, "junk");  // no "regf" signature
  test::writeFile(software, bytes);
  OpenNBLMachine(dir_.path());
  StartNBLProgram(TLogStart::lsNewLog);
  for (int i = 0; i < 3; ++i) {
    platform::RegValue value;
    EXPECT_NE(platform::MachineRegistry::current()->getValue(
                  platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                  false, "ProgramFilesDir", value),
              0);
  }
  platform::RegValue user;
  EXPECT_EQ(platform::MachineRegistry::current()->getValue(
                platform::HKEY_CURRENT_USER,
                "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                "Shell Folders",
                false, "Desktop", user),
            0);
  const std::string log = test::readFile(dir_.path() / kLog);
  const std::string line =
      "] The registry hive cannot be opened: not a usable registry hive: " + software.string() +
      " (";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
}

TEST(MachineCheck, SoundAndNewFoldersPass) {
  test::TempDir dir;
  EXPECT_FALSE(platform::checkMachineFolder(dir / "new/machine"));  // made from the template
  EXPECT_FALSE(platform::checkMachineFolder(dir.path()));           // no machine.json: filled in
  platform::createMachineFromTemplate(dir / "m");
  EXPECT_FALSE(platform::checkMachineFolder(dir / "m"));
  // A drive that is not ready may lack its folder.
  json state = json::parse(test::readFile(dir / "m/machine.json"));
  state["drives"].push_back({{"letter", "R"}, {"folder", "drives/R"}, {"ready", false}});
  test::writeFile(dir / "m/machine.json", state.dump());
  EXPECT_FALSE(platform::checkMachineFolder(dir / "m"));
  // Below a file, no folder can be made.
  test::writeFile(dir / "file", "x");
  auto fault = platform::checkMachineFolder(dir / "file/machine");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->file, dir / "file");
}

}  // namespace
}  // namespace nimbrel
