// The schtasks emulator: task files under Windows\System32\Tasks, its texts and exit codes.
#include "platform/commands/schtasks_command.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace nimbrel::platform::commands {
namespace {

class Schtasks : public ::testing::Test {
 protected:
  void SetUp() override { registerSchtasksCommand(); }
  // The folder as Linux sees it, so that the tests can look at the task files without going
  // through the emulator.
  std::filesystem::path tasks() const {
    return machine_.driveC() / "Windows" / "System32" / "Tasks";
  }
  // Task files are UTF-16LE with a byte order mark. A file without the mark FF FE gives an empty
  // text, so every search for an element in it fails; otherwise the two mark bytes are skipped and
  // the rest is converted to UTF-8.
  std::string taskXml(const std::string& name) const {
    std::string bytes = test::readFile(tasks() / name);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return {};
    return utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  }
  test::CurrentMachine machine_;
};

TEST_F(Schtasks, CreateWritesTheTaskAsXmlAndDeleteRemovesIt) {
  // The /tr value arrives as one quoted word and is split at its blank: the path becomes the
  // Command element and "/toaster" the Arguments element, both checked below.
  auto made = runCommand(
      "schtasks /create /tn \"talvo NBL task one\" /tr \"C:\\ProgramData\\talvo\\NBL\\nbllnch.lnk "
      "/toaster\" /sc hourly /mo 2 /st 08:00:00 /rl HIGHEST");
  EXPECT_EQ(made.exitCode, 0);
  EXPECT_EQ(
      made.output,
      "SUCCESS: The scheduled task \"talvo NBL task one\" has successfully been created.\r\n");
  std::string xml = taskXml("talvo NBL task one");
  // The schedule and its modifier together make the interval: hourly with /mo 2 is written as
  // PT2H.
  EXPECT_NE(xml.find("<Interval>PT2H</Interval>"), std::string::npos) << xml;
  // Only the time of day is compared, because the date before the T is not given on the command
  // line.
  EXPECT_NE(xml.find("T08:00:00</StartBoundary>"), std::string::npos);
  EXPECT_NE(xml.find("<RunLevel>HighestAvailable</RunLevel>"), std::string::npos);
  EXPECT_NE(xml.find("<Command>C:\\ProgramData\\talvo\\NBL\\nbllnch.lnk</Command>"),
            std::string::npos);
  EXPECT_NE(xml.find("<Arguments>/toaster</Arguments>"), std::string::npos);
  EXPECT_NE(xml.find("<URI>\\talvo NBL task one</URI>"), std::string::npos);

  // A second create without /f is refused and keeps the task; /f replaces it.
  auto again = runCommand("schtasks /create /tn \"talvo NBL task one\" /tr x.exe /sc daily");
  EXPECT_EQ(again.exitCode, 1);
  // The old two-hour interval is still in the file, so the refused create did not touch it.
  EXPECT_NE(taskXml("talvo NBL task one").find("PT2H"), std::string::npos);
  EXPECT_EQ(
      runCommand("schtasks /create /f /tn \"talvo NBL task one\" /tr x.exe /sc daily").exitCode, 0);
  // Daily without /mo counts as every single day, hence the interval of 1.
  EXPECT_NE(taskXml("talvo NBL task one").find("<DaysInterval>1</DaysInterval>"),
            std::string::npos);

  // The options may come in any order: /f stands before /delete here.
  auto gone = runCommand("schtasks /f /delete /tn \"talvo NBL task one\"");
  EXPECT_EQ(gone.exitCode, 0);
  EXPECT_EQ(gone.output,
            "SUCCESS: The scheduled task \"talvo NBL task one\" was successfully deleted.\r\n");
  EXPECT_FALSE(std::filesystem::exists(tasks() / "talvo NBL task one"));
  auto missing = runCommand("schtasks /f /delete /tn \"talvo NBL task one\"");
  // In a delete /f does not hide a missing task; the exit code is still 1.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, "ERROR: The system cannot find the file specified.\r\n");
}

// A task name becomes a path below the task folder, so names with "..", a colon or a forward slash
// are turned down, as is a lone backslash. The path function and the command are both asked, since
// the command must not get round the check.
TEST_F(Schtasks, RefusesNamesThatLeaveTheTaskFolderAndBadArguments) {
  for (const char* name : {"..\\..\\win.ini", "a\\..\\..\\b", "c:x", "a/b", "", "\\"}) {
    EXPECT_FALSE(scheduledTaskPath(name)) << name;
    auto r = runCommand(std::string("schtasks /create /tn \"") + name + "\" /tr x.exe /sc daily");
    EXPECT_EQ(r.exitCode, 1) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(machine_.driveC() / "Windows" / "win.ini.xml"));
  // An unknown schedule, a modifier of zero and an hour of 25 each end the create with 1, and the
  // check on "t" below shows that none of them leaves a task file behind.
  EXPECT_EQ(runCommand("schtasks /create /tn t /tr x.exe /sc sometimes").exitCode, 1);
  EXPECT_EQ(runCommand("schtasks /create /tn t /tr x.exe /sc hourly /mo 0").exitCode, 1);
  EXPECT_EQ(runCommand("schtasks /create /tn t /tr x.exe /sc daily /st 25:00").exitCode, 1);
  EXPECT_EQ(runCommand("schtasks /bogus").exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(tasks() / "t"));
  // A task in a folder of the scheduler.
  EXPECT_EQ(runCommand("schtasks /create /tn \"\\talvo\\Update\" /tr x.exe /sc onlogon").exitCode,
            0);
  // The leading backslash stands for the scheduler's root, so "\talvo\Update" is the file Update
  // in the subfolder talvo.
  EXPECT_NE(taskXml("talvo/Update").find("<LogonTrigger>"), std::string::npos);
  auto listed = runCommand("schtasks /query");
  EXPECT_NE(listed.output.find("\\talvo\\Update"), std::string::npos) << listed.output;
}

TEST_F(Schtasks, NeverWritesThroughALinkOutOfTheTaskFolder) {
  test::TempDir outside;
  // The link can only be made once the folder that is to hold it exists.
  std::filesystem::create_directories(tasks());
  // The name "escape\evil" has nothing wrong in its text. It is refused only if the folders on the
  // way are resolved on disk and found to lead outside.
  std::filesystem::create_directory_symlink(outside.path(), tasks() / "escape");
  auto r = runCommand("schtasks /create /tn \"escape\\evil\" /tr x.exe /sc daily");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace nimbrel::platform::commands
