// The registry-errors check through the scan core's runner on a fresh demo machine: the scan
// finds every kind of problem the demo plants, the repair scan removes them from the hive files
// (read back with hivexsh and hivexml, outside the program), everything else in the hives stays
// as it was, and a second scan finds none of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include <pugixml.hpp>

#include "helpers/NBLDefinitions.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "products/nimbrel/recording_core.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "support/test_support.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/demo/demo_machine.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs a program without a shell; its standard output and exit status.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args,
                                       const std::string& input) {
  test::TempDir dir;
  test::writeFile(dir / "in", input);
  std::string command;
  for (const std::string& a : args) command += "'" + a + "' ";
  command += "< '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2>&1";
  const int status = std::system(command.c_str());  // NOLINT: fixed arguments of the test
  return {status, test::readFile(dir / "out")};
}

// A hive's keys and values as hivexml reads them: "key path" and "key path|name=type:value".
std::set<std::string> HiveDump(const fs::path& hive) {
  const auto [status, xml] = RunProgram({"hivexml", hive.string()}, "");
  EXPECT_EQ(status, 0) << hive;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << hive;
  std::set<std::string> lines;
  std::function<void(pugi::xml_node, const std::string&)> walk = [&](pugi::xml_node node,
                                                                     const std::string& path) {
    for (pugi::xml_node child : node.children()) {
      const std::string_view name = child.name();
      if (name == "node") {
        const std::string sub = path + "\\" + platform::toUpper(child.attribute("name").value());
        lines.insert(sub);
        walk(child, sub);
      } else if (name == "value") {
        lines.insert(path + "|" + platform::toUpper(child.attribute("key").value()) + "=" +
                     child.attribute("type").value() + ":" + child.attribute("value").value());
      }
    }
  };
  walk(doc.child("hive").child("node"), "");
  return lines;
}

// What a scan reported: "key|value" of each problem.
std::set<std::string> Reported(const json& result) {
  std::set<std::string> out;
  for (const json& p : result["data"][0]["problems"])
    out.insert(p["keyName"].get<std::string>() + "|" + p["valueName"].get<std::string>());
  return out;
}

class RegistryCheckup : public ::testing::Test {
 protected:
  void SetUp() override {
    demo::MakeOptions options;
    options.plantDamage = false;
    ASSERT_TRUE(demo::makeDemoMachine(root_, options));
    platform::Machine::setCurrent(platform::Machine::open(root_));
    ResetCancelEvents();
    InitFoundation();
    InitNBLDefinitions();
    TToolThreadBase::SetPausesEnabled(false);
  }
  void TearDown() override {
    TToolThreadBase::SetPausesEnabled(true);
    ResetCancelEvents();
    platform::Machine::setCurrent(nullptr);
  }
  json Check(bool repair) {
    test::RecordingCore core;
    auto runner =
        TToolFactory().MakeRunner(&core, TtalvoNBLToolType::nblttRegistryErrors, "Registry Errors");
    EXPECT_NE(runner->Item(), nullptr) << runner->MissingTool();
    if (repair) {
      runner->DoRepair();
    } else {
      runner->DoAnalyze();
    }
    if (core.ends.size() != 1) {
      ADD_FAILURE() << "the check ends " << core.ends.size() << " times";
      return {};
    }
    EXPECT_FALSE(core.ends[0].failed);
    return core.ends[0].data;
  }
  std::map<std::string, std::set<std::string>> Hives() {
    const fs::path c = root_ / "drives" / "C";
    return {{"SOFTWARE", HiveDump(c / "Windows/System32/config/SOFTWARE")},
            {"SYSTEM", HiveDump(c / "Windows/System32/config/SYSTEM")},
            {"NTUSER", HiveDump(c / "Users/User/NTUSER.DAT")},
            {"UsrClass", HiveDump(c / "Users/User/AppData/Local/Microsoft/Windows/UsrClass.dat")}};
  }

  test::TempDir dir_;
  fs::path root_ = dir_ / "machine";
};

// Every kind the demo plants for the quick tests the check runs, by test: the problem's key and
// value name. (The empty software keys are for the complete scan: their test is no quick test.)
const char* const kPlanted[] = {
    // Invalid Application Folders
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OldScanner.exe|",
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    "Assistant\\Persisted|C:\\Program Files\\OldScanner\\scanner.exe",
    // Invalid Uninstallers
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OldScannerUpdate|",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Folders|C:\\Program "
    "Files\\OldScanner\\",
    // Invalid Help Files
    "SOFTWARE\\Microsoft\\Windows\\Help|oldscan.hlp",
    "SOFTWARE\\Microsoft\\Windows\\HTML Help|oldscan.chm",
    // Invalid Shared Dynamic Link Libraries
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs|C:\\Program Files\\Common "
    "Files\\OldScanner\\scancore.dll",
    // Invalid Fonts
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts|Old Scanner Symbols (TrueType)",
    // Invalid Sounds
    "AppEvents\\Schemes\\Apps\\OldScanner\\ScanComplete\\.Current|",
    // Invalid Auto-Run Programs: both roots, the run-once keys and the 32-bit twin
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|OldScanner",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce|CleanupOnce",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Run|WeatherWidget",
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce|FinishSetup",
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run|GoneMessenger",
    // Invalid Services and Device Drivers
    "SYSTEM\\CurrentControlSet\\Services\\OldPrinterHelper|ImagePath",
    // Invalid File Type Associations
    ".oldscan|",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.scn|",
    // Invalid COM References: the linked group, the type library, its interface, the classes
    "CLSID\\{9A8B7C6D-5E4F-4321-ABCD-112233445566}|",
    "OldScanner.ShellExt.1|",
    "AppID\\{9A8B7C6D-5E4F-4321-ABCD-1122334455AA}|",
    "TypeLib\\{9A8B7C6D-5E4F-4321-ABCD-1122334455BB}|",
    "Interface\\{9A8B7C6D-5E4F-4321-ABCD-1122334455CC}\\TypeLib|",
    "Wow6432Node\\CLSID\\{C0FFEE00-1234-4ABC-9DEF-00AA00BB00CC}|",
    "OldScanner.Scan|",
};

// The same places in the hive files, as HiveDump names them ("hive" and the upper-cased key,
// then the value name for a value).
const std::pair<const char*, const char*> kRepairedInHives[] = {
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\APP PATHS\\OLDSCANNER.EXE"},
    {"NTUSER",
     "\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\APPCOMPATFLAGS\\COMPATIBILITY "
     "ASSISTANT\\PERSISTED|C:\\PROGRAM FILES\\OLDSCANNER\\SCANNER.EXE"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\UNINSTALL\\OLDSCANNERUPDATE"},
    {"SOFTWARE",
     "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\INSTALLER\\FOLDERS|C:\\PROGRAM FILES\\OLDSCANNER\\"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\HELP|OLDSCAN.HLP"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\HTML HELP|OLDSCAN.CHM"},
    {"SOFTWARE",
     "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\SHAREDDLLS|C:\\PROGRAM FILES\\COMMON "
     "FILES\\OLDSCANNER\\SCANCORE.DLL"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\FONTS|OLD SCANNER SYMBOLS (TRUETYPE)"},
    {"NTUSER", "\\APPEVENTS\\SCHEMES\\APPS\\OLDSCANNER\\SCANCOMPLETE\\.CURRENT|"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN|OLDSCANNER"},
    {"SOFTWARE", "\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUNONCE|CLEANUPONCE"},
    {"NTUSER", "\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN|WEATHERWIDGET"},
    {"NTUSER", "\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUNONCE|FINISHSETUP"},
    {"SOFTWARE", "\\WOW6432NODE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN|GONEMESSENGER"},
    {"SYSTEM", "\\CONTROLSET001\\SERVICES\\OLDPRINTERHELPER"},
    {"SOFTWARE", "\\CLASSES\\.OLDSCAN"},
    {"NTUSER", "\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\EXPLORER\\FILEEXTS\\.SCN"},
    {"SOFTWARE", "\\CLASSES\\CLSID\\{9A8B7C6D-5E4F-4321-ABCD-112233445566}"},
    {"SOFTWARE", "\\CLASSES\\OLDSCANNER.SHELLEXT.1"},
    {"SOFTWARE", "\\CLASSES\\APPID\\{9A8B7C6D-5E4F-4321-ABCD-1122334455AA}"},
    {"SOFTWARE", "\\CLASSES\\TYPELIB\\{9A8B7C6D-5E4F-4321-ABCD-1122334455BB}"},
    {"SOFTWARE", "\\CLASSES\\INTERFACE\\{9A8B7C6D-5E4F-4321-ABCD-1122334455CC}\\TYPELIB"},
    {"SOFTWARE", "\\CLASSES\\WOW6432NODE\\CLSID\\{C0FFEE00-1234-4ABC-9DEF-00AA00BB00CC}"},
    {"SOFTWARE", "\\CLASSES\\OLDSCANNER.SCAN"},
};

// A dump line of the place: a key and everything below it, or a value ("key|NAME").
bool Below(const std::string& line, const std::string& place) {
  const bool value = place.find('|') != std::string::npos;
  if (!value && line == place) return true;
  if (line.size() <= place.size() || line.compare(0, place.size(), place) != 0) return false;
  const char next = line[place.size()];
  if (value) return next == '=';
  return next == '\\' || next == '|';
}

TEST_F(RegistryCheckup, TheDemoMachineIsScannedRepairedInItsHivesAndScannedClean) {
  const json scan = Check(false);
  const json& own = scan["data"][0];
  EXPECT_GT(own["problemCount"].get<int>(), 0);
  EXPECT_EQ(own["problemCount"].get<size_t>(), own["problems"].size());
  EXPECT_EQ(own["tests"].size(), 11u);
  const std::set<std::string> found = Reported(scan);
  for (const char* planted : kPlanted) EXPECT_EQ(found.count(planted), 1u) << planted;
  EXPECT_EQ(found.size(), std::size(kPlanted)) << "nothing the demo does not plant";

  const auto before = Hives();
  const json repair = Check(true);
  EXPECT_EQ(repair["data"][0]["problemCount"], 0) << repair.dump(1);
  const auto after = Hives();

  // hivexsh, outside the program, no longer finds the repaired keys.
  const fs::path software = root_ / "drives/C/Windows/System32/config/SOFTWARE";
  for (const char* key : {"\\Classes\\OldScanner.ShellExt.1",
                          "\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OldScanner.exe"}) {
    const auto [status, out] =
        RunProgram({"hivexsh", software.string()}, std::string("cd ") + key + "\n");
    EXPECT_NE(out.find("not found"), std::string::npos) << key << ": " << out << " " << status;
  }
  const auto [status, out] =
      RunProgram({"hivexsh", software.string()}, "cd \\Classes\\.txt\nlsval\n");  // still there
  EXPECT_NE(out.find("txtfile"), std::string::npos) << out << " " << status;

  // The repaired places are gone; the rest, the program's own settings aside, is unchanged.
  for (const auto& [hive, place] : kRepairedInHives) {
    const std::set<std::string>& now = after.at(hive);
    const bool gone = std::none_of(now.begin(), now.end(),
                                   [&](const std::string& line) { return Below(line, place); });
    EXPECT_TRUE(gone) << hive << " " << place;
    const std::set<std::string>& was = before.at(hive);
    EXPECT_TRUE(std::any_of(was.begin(), was.end(),
                            [&](const std::string& line) { return Below(line, place); }))
        << "planted: " << hive << " " << place;
  }
  for (const auto& [hive, lines] : before) {
    auto rest = [&](const std::set<std::string>& all) {
      std::set<std::string> kept;
      for (const std::string& line : all) {
        if (Below(line, "\\SOFTWARE\\TALVO")) continue;  // the program's own keys
        bool repaired = false;
        for (const auto& [h, place] : kRepairedInHives) repaired |= h == hive && Below(line, place);
        if (!repaired) kept.insert(line);
      }
      return kept;
    };
    const std::set<std::string> was = rest(lines);
    const std::set<std::string> now = rest(after.at(hive));
    std::vector<std::string> lost, added;
    std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(lost));
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(added));
    EXPECT_EQ(lost, std::vector<std::string>{}) << hive;
    EXPECT_EQ(added, std::vector<std::string>{}) << hive;
  }

  // A second scan finds none of them, nor anything else.
  const json again = Check(false);
  EXPECT_EQ(again["data"][0]["problemCount"], 0) << again.dump(1);

  // The complete scan also runs the unused-keys test: the demo's two empty program keys.
  TtalvoRegistryCleanerTool tool(kRegistryCleanerToolKey, TLogUsageType::tlutNone, true, nullptr);
  tool.StartCompleteOptimization(false);
  std::set<std::string> complete;
  for (int32_t i = 0; i < InvalidRegistryItems().Count(); ++i)
    complete.insert(InvalidRegistryItems().Items(i)->ToString());
  EXPECT_EQ(complete, (std::set<std::string>{"HKEY_CURRENT_USER\\SOFTWARE\\ChatNow",
                                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\OldPrinter"}));
  tool.RepairAll();
  EXPECT_EQ(tool.RepairResultsDescription(), "Repaired 2 registry problems.");
  const auto last = Hives();
  EXPECT_EQ(last.at("NTUSER").count("\\SOFTWARE\\CHATNOW"), 0u);
  EXPECT_EQ(last.at("SOFTWARE").count("\\OLDPRINTER"), 0u);
}

}  // namespace
}  // namespace nimbrel
