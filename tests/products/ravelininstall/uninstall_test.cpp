/*
 * Plants registry keys, files, tasks and scheduler jobs on the test machine, runs a removal step
 * of the installer, and checks what is gone and what has stayed. Something that must survive, such
 * as another product's key or another program's job, is often planted beside the target, so a
 * removal that sweeps too widely fails as well as one that misses something. Commands a step
 * issued are read from the platform's command log, and its own report from its text log. Where a
 * test runs a removal twice, it plants state again in between.
 */
#include <gtest/gtest.h>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry/regf_writer.h"
#include "platform/shell_folders.h"
#include "products/ravelininstall/talvoRVLFileTools.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "rvl_test_support.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using H = TRVLInstallUninstallHelper;
// The removal tests plant an AppKey value here that names the product's application key, so that
// the product counts as registered.
constexpr const char* kStandaloneProducts =
    "software\\talvo\\Installed Products\\{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}";
constexpr const char* kOtherProduct =
    "software\\talvo\\Installed Products\\{BBD3F66B-1180-4785-B679-3F91572CD3B4}";
// In this key a program's full path is the name of the value, not its data, so a trace is found by
// its value name.
constexpr const char* kStore =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    "Assistant\\Store";

class RVLUninstallTest : public test::RVLTest {
 protected:
  bool keyExists(HKEY root, const std::string& key) { return RegistryKeyExists(root, key, false); }
  // Looks for a part of a command line, so a test can name just the telling piece. A hit shows
  // that the command was issued, not what it achieved.
  bool logged(std::string_view text) {
    for (const auto& entry : platform::readCommandLog())
      if (entry.commandLine.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(RVLUninstallTest, TheStandaloneInstallationGoesAnotherMakerProductStays) {
  const std::string commonData =
      platform::specialFolderPath(platform::csidl::CommonAppData).value() + "\\";
  const std::string program = GetBaseProgramFilesPath() + "talvo\\Nimbrel\\";
  // The stand-alone product, with an application key of its own, its program and data, a task
  // and a per-user trace; another maker product with data beside it.
  WriteRegistryString(kStandaloneProducts, "AppKey", "\\Software\\talvo\\NimbrelOld", false,
                      HKEY_LOCAL_MACHINE);
  // The AppKey value above leads to this key. Its name differs from the Nimbrel key used in other
  // tests, so a removal that assumed that name would leave it behind.
  WriteRegistryString("\\Software\\talvo\\NimbrelOld", "AppPath", program + "Nimbrel.exe", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString(
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}_is1",
      "DisplayName", "Nimbrel", false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(kOtherProduct, "AppKey", "\\Software\\talvo\\Other", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Other", "AppPath", "C:\\x.exe", false,
                      HKEY_LOCAL_MACHINE);
  WriteRegistryString(kStore, program + "Nimbrel.exe", "x", false, HKEY_CURRENT_USER);
  std::filesystem::create_directories(host(program));
  test::writeFile(host(program + "Nimbrel.exe"), "old");
  std::filesystem::create_directories(host(commonData + "talvo\\NBL"));
  test::writeFile(host(commonData + "talvo\\NBL\\settings.dat"), "old");
  // This folder lies beside NBL under the same maker folder, so the removal cannot pass by
  // deleting the maker folder whole.
  std::filesystem::create_directories(host(commonData + "talvo\\Other"));
  test::writeFile(host(commonData + "talvo\\Other\\data.dat"), "theirs");
  // The setup is asserted because the task's absence is checked later, and that check would also
  // pass if the task had not been created.
  ASSERT_EQ(
      platform::runCommand(R"(schtasks /create /tn "talvo Nimbrel" /tr "C:\n.exe" /sc onlogon)")
          .exitCode,
      0);
  ASSERT_EQ(platform::runCommand(R"(at 10:00 "C:\Tools\backup.exe")").exitCode, 0);
  // The jobs are numbered in order of creation: the backup is job 1 and this one is job 2, the
  // number expected in the delete command below.
  ASSERT_EQ(platform::runCommand(R"(at 11:00 ")" + program + R"(Nimbrel.exe")").exitCode, 0);

  H::HandleRemoveExistingNBL();

  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kStandaloneProducts));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\NimbrelOld"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE,
                         "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                         "{4AC7B4E7-59B7-4E48-A60D-263C486FC33A}_is1"));
  // The value is checked rather than the key, because other programs' entries share this key.
  EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, kStore, program + "Nimbrel.exe", false));
  EXPECT_FALSE(std::filesystem::exists(host(program)));
  EXPECT_FALSE(std::filesystem::exists(host(commonData + "talvo\\NBL")));
  // The query ends with exit code 1 when there is no such task.
  EXPECT_EQ(platform::runCommand(R"(schtasks /query /tn "talvo Nimbrel")").exitCode, 1);
  // The other product keeps its keys and data; the other user's job stays.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kOtherProduct));
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Other"));
  EXPECT_EQ(test::readFile(host(commonData + "talvo\\Other\\data.dat")), "theirs");
  const std::string jobs = platform::runCommand("at").output;
  EXPECT_NE(jobs.find("backup.exe"), std::string::npos);
  EXPECT_EQ(jobs.find("Nimbrel.exe"), std::string::npos);
  // The program's job is deleted by its number. The form without a number, /delete /YES, would
  // clear the backup job as well.
  EXPECT_TRUE(logged("at 2 /delete"));
  EXPECT_FALSE(logged("/delete /YES"));
}

TEST_F(RVLUninstallTest, DisabledStartupEntriesStayTheProgramsJobsGoTheLogIsOneFile) {
  const std::string temp = platform::tempPath() + "\\";
  const std::string nimbrelTemp = temp + "Nimbrel\\";
  const std::string dataFolder = GetRVLDataFolder();
  const std::string disabled = nimbrelTemp + "Disabled Entries\\Current User\\";
  // Plants one file to keep and two to lose. It runs before both removals because the first one
  // takes the scratch files away.
  auto plant = [&] {
    test::writeFile(host(disabled + "Tool.lnk"), "a disabled startup entry");
    test::writeFile(host(nimbrelTemp + "scan.tmp"), "scratch");
    test::writeFile(host(nimbrelTemp + "NBL\\page.htm"), "scratch");
  };
  auto expectKept = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(test::readFile(host(disabled + "Tool.lnk")), "a disabled startup entry");
    EXPECT_FALSE(std::filesystem::exists(host(nimbrelTemp + "scan.tmp")));
    EXPECT_FALSE(std::filesystem::exists(host(nimbrelTemp + "NBL")));
    // A folder marked for deletion at the next start would lose the kept entry later, even though
    // the file is still there now.
    EXPECT_FALSE(TtalvoFileToolFileRemoveHelpers::IsFileScheduledForDeleteOnReboot(nimbrelTemp));
  };

  // The stand-alone product's removal keeps them ...
  WriteRegistryString(kStandaloneProducts, "AppKey", "\\Software\\talvo\\Nimbrel", false,
                      HKEY_LOCAL_MACHINE);
  plant();
  H::HandleRemoveExistingNBL();
  expectKept("the stand-alone removal");
  // A maker folder that does not exist is not logged as deleted.
  const std::string appDataMaker =
      platform::specialFolderPath(platform::csidl::AppData).value() + "\\talvo\\";
  // The folder has to be missing beforehand, or the absence of its line from the log would prove
  // nothing.
  ASSERT_FALSE(platform::directoryExists(appDataMaker));
  const std::string removalLog = test::readFile(
      host(InstallLogFolder() + "CVNRemoveNBL_Uninstall Log " + InstallLogDate() + ".txt"));
  // Finding a line that must be there shows that the right log was read, which gives the missing
  // line checked next its meaning.
  EXPECT_NE(removalLog.find("Removing NBL Files and Folders"), std::string::npos);
  EXPECT_EQ(removalLog.find("Deleting path \"" + appDataMaker), std::string::npos);

  // ... and so does the uninstall, which removes the program's jobs of the older scheduler
  // (the start of its page and its launcher) and no other job.
  plant();
  ASSERT_EQ(platform::runCommand(R"(at 10:00 "C:\Tools\backup.exe")").exitCode, 0);
  // Both jobs start a link in the product's data folder. The backup job starts a program elsewhere
  // and marks where the removal has to stop.
  for (const char* link : {"nblststr.lnk", "nbllnch.lnk"})
    ASSERT_EQ(
        platform::runCommand("at 09:00:00 /INTERACTIVE /every:M,T \"" + dataFolder + link + "\"")
            .exitCode,
        0);
  SetRVLCommandLine({"/uninstall"});
  // The log's name is set before the first line is written, so that this line and those of
  // UninstallRVL end up in one file, as the count below requires.
  H::SetUninstallLogFileName();
  InstallLog("Main : the first line.");
  bool reboot = false;
  EXPECT_TRUE(H::UninstallRVL(reboot, "uninstrvl.exe", nullptr));
  // This fixture has no reset of the command line after a test, so it is done here. A failed
  // expectation above does not end the test, so the reset still runs.
  SetRVLCommandLine({});
  expectKept("the uninstall");
  const std::string jobs = platform::runCommand("at").output;
  EXPECT_NE(jobs.find("backup.exe"), std::string::npos);
  EXPECT_EQ(jobs.find("nblststr.lnk"), std::string::npos);
  EXPECT_EQ(jobs.find("nbllnch.lnk"), std::string::npos);

  // The log is one file in the temporary folder, whole from its first line to its last.
  std::vector<std::string> logs;
  // The name has to begin with these words, which leaves out a log named "CVNRemoveNBL_Uninstall
  // Log", as the stand-alone removal writes.
  for (const auto& entry : std::filesystem::directory_iterator(host(temp)))
    if (entry.path().filename().string().starts_with("Uninstall Log"))
      logs.push_back(test::readFile(entry.path()));
  // This is an assertion because the checks below read logs[0], which needs at least one element.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Main : the first line."), std::string::npos);
  EXPECT_NE(logs[0].find("Removing scheduled tasks"), std::string::npos);
}

TEST_F(RVLUninstallTest, TheDisabledStartupEntriesInTheRegistryStay) {
  constexpr const char* kConfiguration = "software\\talvo\\Corvane\\Startup Manager\\Configuration";
  // The part below Disabled\Registry repeats a full registry path, hive name included. The kept
  // value therefore lies many keys deep, and the keys above it have to survive with it.
  const std::string run = std::string(kConfiguration) +
                          "\\Disabled\\Registry\\HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                          "CurrentVersion\\Run";
  const std::string services = std::string(kConfiguration) + "\\Disabled\\Services";
  // The flag decides whether the disabled entries are planted. The remaining values are written
  // either way, so the two rounds differ in the store alone.
  auto plant = [&](bool withStore) {
    if (withStore) {
      ASSERT_TRUE(WriteRegistryString(run, "Tool", R"("C:\Tools\tool.exe" /tray)", false,
                                      HKEY_CURRENT_USER));
      ASSERT_TRUE(WriteRegistryInteger(services, "Spooler", 2, false, HKEY_CURRENT_USER));
    }
    ASSERT_TRUE(WriteRegistryString(kConfiguration, "Options", "x", false, HKEY_CURRENT_USER));
    ASSERT_TRUE(WriteRegistryString("software\\talvo\\Corvane\\Startup Manager\\Other", "v", "x",
                                    false, HKEY_CURRENT_USER));
    ASSERT_TRUE(WriteRegistryString("software\\talvo\\Corvane\\Memory", "v", "x", false,
                                    HKEY_CURRENT_USER));
    ASSERT_TRUE(
        WriteRegistryString("software\\talvo\\Nimbrel", "v", "x", false, HKEY_CURRENT_USER));
    ASSERT_TRUE(WriteRegistryString("software\\talvo\\Corvane\\Memory", "v", "x", false,
                                    HKEY_LOCAL_MACHINE));
  };
  plant(true);
  H::RemoveRVLRegistryEntries();
  std::string tool;
  // The defaults given here and below, an empty text and 0, differ from the planted values, so a
  // lost entry cannot pass as a kept one.
  ReadRegistryString(run, "Tool", HKEY_CURRENT_USER, tool, false, "");
  EXPECT_EQ(tool, R"("C:\Tools\tool.exe" /tray)");
  EXPECT_EQ(ReadRegistryInteger(services, "Spooler", HKEY_CURRENT_USER, false, 0), 2);
  // Everything else of the maker goes, the values on the way to the store too.
  EXPECT_FALSE(RegistryValueExists(HKEY_CURRENT_USER, kConfiguration, "Options", false));
  // The configuration key has to stay as a parent of the store, which is why its value was checked
  // and not the key. These keys lie off that path and go whole.
  for (const char* gone : {"software\\talvo\\Corvane\\Startup Manager\\Other",
                           "software\\talvo\\Corvane\\Memory", "software\\talvo\\Nimbrel"})
    EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, gone, false)) << gone;
  EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, "software\\talvo", false));

  // Without a store the user's maker key goes whole.
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", "software\\talvo");
  plant(false);
  H::RemoveRVLRegistryEntries();
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, "software\\talvo", false));
}

TEST_F(RVLUninstallTest, AnEarlierInstallationOfThisProductIsRemoved) {
  constexpr const char* kProducts =
      "software\\talvo\\Installed Products\\{918D30D3-AD9B-43A8-9EF7-463075DC93CD}";
  constexpr const char* kEntry =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      "{918D30D3-AD9B-43A8-9EF7-463075DC93CD}_is1";
  // A folder of the test's own: the log found in it at the end shows that the removal wrote where
  // it was told to.
  const std::string logs = platform::tempPath() + "\\removal logs\\";
  std::filesystem::create_directories(host(logs));
  // Not installed: nothing is touched.
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "AppPath", "x", false, HKEY_LOCAL_MACHINE);
  // An application key exists, but the product is not registered under Installed Products. The key
  // alone must not set off a removal.
  H::HandleRemoveExistingRVL();
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Nimbrel"));

  WriteRegistryString(kProducts, "AppKey", "\\Software\\talvo\\Nimbrel", false, HKEY_LOCAL_MACHINE);
  WriteRegistryString(kEntry, "DisplayName", "Nimbrel 1.0", false, HKEY_LOCAL_MACHINE);
  const std::string program = GetInstalledRVLFolder("");
  test::writeFile(host(program + "Nimbrel.exe"), "old");
  test::writeFile(host(GetStartMenuShortcutPath()), "link");
  // With the product registered and an uninstall entry present, the removal has to go through. The
  // log line checked at the end shows that it reaches HandleRemoveExistingRVL.
  H::CVNRemoveInstalledNBL(logs);
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kProducts));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kEntry));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, "\\Software\\talvo\\Nimbrel"));
  EXPECT_FALSE(platform::fileExists(program + "Nimbrel.exe"));
  EXPECT_TRUE(platform::fileExists(GetStartMenuShortcutPath())) << "the Start menu stays";
  const std::string log =
      test::readFile(host(logs + "CVNRemoveNBL_Uninstall Log " + InstallLogDate() + ".txt"));
  EXPECT_NE(log.find("HandleRemoveExistingRVL : Removing RVL Scheduled Tasks."), std::string::npos);
}

TEST_F(RVLUninstallTest, TheUninstallIsScheduledForAnIdleMachine) {
  // The new task starts a link file with the highest run level once the machine has been idle for
  // ten minutes (/i 10). The commands are compared as text, so the order of switches and the
  // quoting count too.
  H::CreateRVLScheduledTaskUninstall();
  const std::string link = GetRVLCommonDataFolder() + "rvlustask.lnk";
  EXPECT_TRUE(platform::fileExists(link));
  EXPECT_TRUE(logged("schtasks /end /tn \"talvo Ravelin Uninstall\""));
  EXPECT_TRUE(logged("schtasks /create /tn \"talvo Nimbrel Uninstall\" /tr \"" + link +
                     "\" /sc onidle /i 10 /rl HIGHEST"));
}

TEST_F(RVLUninstallTest, MarksForTheNextStart) {
  using F = TtalvoFileToolFileRemoveHelpers;
  const std::pair<bool (*)(std::string_view, std::string_view), const char*> cases[] = {
      {&F::MoveToPyrelockOnReboot, "mi"},
      {&F::PyresealOnReboot, "ii"},
      {&F::MoveToRecycleBinOnReboot, "mrb"},
  };
  // The marked path becomes a value name in the FRA key below the given application key, and the
  // data is a short code for the action: C:\Temp\mi.tmp gets "mi". The paths differ between cases,
  // so one mark cannot stand in for another.
  for (const auto& [mark, data] : cases) {
    const std::string path = std::string("C:\\Temp\\") + data + ".tmp";
    ASSERT_TRUE(mark(path, "\\Software\\talvo\\Nimbrel"));
    std::string value;
    ReadRegistryString("\\Software\\talvo\\Nimbrel\\FRA", path, HKEY_LOCAL_MACHINE, value, false,
                       "");
    EXPECT_EQ(value, data);
  }
}

TEST_F(RVLUninstallTest, PerUserTracesGoFromEveryUserHive) {
  // The default user's hive beside the user's own: HKEY_USERS lists both.
  ASSERT_FALSE(platform::writeEmptyHive(
      host(machine_.machine().state().systemRoot + "\\System32\\config\\DEFAULT")));
  // The machine is opened again from the same root after the hive file is written, so the registry
  // calls below work on a machine opened with that hive in place.
  platform::Machine::setCurrent(platform::Machine::open(machine_.root()));
  // Here the value names are plain numbers and the program's path is the data, the reverse of the
  // compatibility store.
  constexpr const char* kSHC = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UFH\\SHC";
  const std::string sid = machine_.machine().state().userSid;
  struct Case {
    platform::HKEY root;
    std::string key;
    std::string name;
    std::string data;
    bool deleted;
  };
  // A trace is recognised by the program name in its path, whether that path is the value's name
  // or its data, and the last case has no .exe at all. The two other.exe entries share keys with
  // deleted ones, so dropping a whole key would fail.
  const Case cases[] = {
      {HKEY_USERS, std::string(".DEFAULT\\") + kStore, R"(C:\Tools\Nimbrel.exe)", "x", true},
      {HKEY_USERS, std::string(".DEFAULT\\") + kStore, R"(C:\Tools\other.exe)", "x", false},
      {HKEY_USERS, std::string(".DEFAULT\\") + kSHC, "1", R"(C:\x\uninstrvl.exe)", true},
      {HKEY_USERS, std::string(".DEFAULT\\") + kSHC, "2", R"(C:\x\other.exe)", false},
      {HKEY_USERS, sid + "\\" + kSHC, "3", R"(C:\x\NBLDownloader.exe)", true},
      {HKEY_CURRENT_USER, kStore, R"(C:\Tools\Nimbrel)", "x", true},
  };
  // The cases are planted together before the single clean-up, so entries to delete and entries to
  // keep sit side by side while it runs.
  for (const Case& c : cases)
    ASSERT_TRUE(WriteRegistryString(c.key, c.name, c.data, false, c.root)) << c.key;

  H::CleanPerUserProgramEntries();

  for (const Case& c : cases)
    EXPECT_EQ(RegistryValueExists(c.root, c.key, c.name, false), !c.deleted) << c.key << c.name;
}

TEST_F(RVLUninstallTest, TheSurveyOpensOnlyWhenTheProgramAskedForIt) {
  // Neither value has been written yet, so nothing may be opened. This check has to come before
  // the second call, whose opening would be found in the log.
  H::OpenUninstallSurvey();
  EXPECT_FALSE(logged("shell:open"));
  WriteRegistryBool("\\Software\\talvo\\Nimbrel", "suis", true, false, HKEY_LOCAL_MACHINE);
  WriteRegistryString("\\Software\\talvo\\Nimbrel", "uispid", "PAGE-1", false, HKEY_LOCAL_MACHINE);
  // With suis set to true the survey opens, and the text stored in uispid has to appear in what is
  // opened.
  H::OpenUninstallSurvey();
  EXPECT_TRUE(logged("redirect/process.aspx"));
  EXPECT_TRUE(logged("PAGE-1"));
}

}  // namespace
}  // namespace nimbrel
