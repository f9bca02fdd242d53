/*
 * Covers splitting command lines, running and waiting for child processes, short path names,
 * moving files and opening things through the shell. The fixture fills drive C of a test machine
 * with a few files and maps one Windows path to a real helper program, so exit codes and output
 * come from a true process. Shell requests are checked through the command log, and file moves
 * through the resulting contents on disk.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// machine_ is built before the constructor body runs, so the system information and the files
// already refer to the test machine. The destructor removes the program mapping while machine_
// still exists.
class FileToolsProcessTest : public ::testing::Test {
 protected:
  FileToolsProcessTest() {
    InitSystemInfo();
    const auto c = machine_.driveC();
    // These files only have to exist, with names that contain blanks; their content is not a
    // runnable program.
    test::writeFile(c / "Program Files" / "My App" / "app.exe", "MZ");
    test::writeFile(c / "Program Files (x86)" / "x.txt", "x");
    test::writeFile(c / "Tools" / "child.exe", "MZ");
    // Ties the Windows path to the helper binary built with the tests, which is what makes
    // child.exe runnable.
    platform::registerOwnProgram(kChild,
                                 test::binaryDir() / "tests" / "bin" / "nimbrel_test_child");
  }
  ~FileToolsProcessTest() override { platform::unregisterOwnProgram(kChild); }

  static constexpr const char* kChild = R"(C:\Tools\child.exe)";
  test::CurrentMachine machine_;
};

// The split depends on which files exist, not on the text alone, so the cases rely on app.exe from
// the fixture. The first case grows from C:\Program until it reaches app.exe, and the rest becomes
// the parameters.
TEST_F(FileToolsProcessTest, SplitCommandLineCases) {
  struct Case {
    const char* line;
    const char* program;
    const char* parameters;
  };
  const Case cases[] = {
      // An unquoted path with blanks grows until it names an existing file.
      {R"(C:\Program Files\My App\app.exe /s /t)", R"(C:\Program Files\My App\app.exe)", "/s /t"},
      {R"(C:\Program Files\My App\app.exe)", R"(C:\Program Files\My App\app.exe)", ""},
      // Quoted: without quotes, the parameters without the leading blank (and not trimmed).
      {R"("C:\Program Files\My App\app.exe" -x  y )", R"(C:\Program Files\My App\app.exe)",
       "-x  y "},
      {R"("C:\Program Files\My App\app.exe")", R"(C:\Program Files\My App\app.exe)", ""},
      // Never an existing file: the whole line, no parameters.
      {R"(C:\Missing Dir\x.exe /a)", R"(C:\Missing Dir\x.exe /a)", ""},
      {R"("C:\Missing Dir\x.exe" /a)", R"("C:\Missing Dir\x.exe" /a)", ""},
      // A folder.
      {R"(C:\Some Folder\)", R"(C:\Some Folder\)", ""},
      {"a", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with old text, so a case expecting an empty result proves that they are
    // overwritten.
    std::string program = "old";
    std::string parameters = "old";
    SplitCommandLine(c.line, program, parameters);
    EXPECT_EQ(program, c.program) << c.line;
    EXPECT_EQ(parameters, c.parameters) << c.line;
  }
}

TEST_F(FileToolsProcessTest, RunProcessAndWaitGivesExitCodesOutputAndMinusOne) {
  const std::string child = std::string("\"") + kChild + "\"";
  // With no program given, it is taken from the start of the command line; the next calls name it
  // separately and may leave the line empty.
  EXPECT_EQ(RunProcessAndWait({}, child + " --exit 0", 0, {}), 0);
  EXPECT_EQ(RunProcessAndWait(kChild, child + " --exit 42", 0, {}), 42);
  EXPECT_EQ(RunProcessAndWait(kChild, {}, 0, {}), 0);

  // Normal output and error output go to the same file, and the folder C:\Logs\run is made on the
  // way.
  EXPECT_EQ(RunProcessAndWait({}, child + " --out to-out --err to-err --exit 1", 0,
                              R"(C:\Logs\run\out.log)"),
            1);
  EXPECT_EQ(test::readFile(machine_.driveC() / "Logs" / "run" / "out.log"), "to-out\nto-err\n");
  // An output file that cannot be created leaves the output unredirected; the child still runs.
  EXPECT_EQ(RunProcessAndWait({}, child + " --exit 5", 0, R"(Q:\nowhere\out.log)"), 5);

  // -1 means that the process could not be started. A command unknown to cmd.exe is different: the
  // shell itself runs and reports 9009.
  EXPECT_EQ(RunProcessAndWait(R"(C:\Tools\missing.exe)", {}, 0, {}), -1);
  EXPECT_EQ(RunProcessAndWait({}, R"(C:\Program Files\My App\app.exe /s)", 0, {}), -1)
      << "a Windows program of the machine cannot run here";
  EXPECT_EQ(RunProcessAndWait({}, "cmd.exe /c nosuch", 0, {}), 9009);
}

TEST_F(FileToolsProcessTest, WaitForProcessWithMessagesKeepsTheLoopRunning) {
  std::atomic<bool> ran{false};
  // The task is queued before the wait begins and sets the flag only if the main loop is served,
  // which the wait must do while the child sleeps for 100 ms.
  platform::mainLoop().post([&] { ran = true; });
  auto process =
      platform::Process::start({}, std::string("\"") + kChild + "\" --sleep 100 --exit 3");
  ASSERT_TRUE(process);
  // The wait takes over the process object. A null one gives -1, like a failed start.
  EXPECT_EQ(WaitForProcessWithMessages(std::move(process)), 3);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(WaitForProcessWithMessages(nullptr), -1);
  StartProcess({}, std::string("\"") + kChild + "\" --exit 0", 0);  // returns at once
}

// A short name drops blanks, keeps up to six characters and adds a number: My App becomes MYAPP~1.
// app.exe already fits the short form and stays, and the quotes go because no blanks are left.
// C:\Program Files (x86) gets ~2, since C:\Program Files shortens to the same six letters.
TEST_F(FileToolsProcessTest, ShortCommandLineUsesAliasesAsWindowsMakesThem) {
  std::string line = R"("C:\Program Files\My App\app.exe" /s)";
  GetShortCommandLine(line);
  EXPECT_EQ(line, R"(C:\PROGRA~1\MYAPP~1\app.exe /s)");
  EXPECT_EQ(GetShortPathNameOf(R"(C:\Program Files (x86)\x.txt)"), R"(C:\PROGRA~2\x.txt)");
  line = R"(C:\Missing Dir\x.exe /a)";
  GetShortCommandLine(line);
  EXPECT_EQ(line, R"(C:\Missing Dir\x.exe /a)") << "no short form: unchanged";
}

TEST_F(FileToolsProcessTest, ShellMoveFileMovesFilesFoldersAndPatterns) {
  const auto c = machine_.driveC();
  test::writeFile(c / "src" / "a.txt", "a");
  test::writeFile(c / "src" / "b.txt", "b");
  test::writeFile(c / "src" / "c.dat", "c");
  // A folder whose name fits *.txt, there to show that the pattern moves files and passes over
  // folders.
  test::writeFile(c / "src" / "sub.txt" / "inner", "folder named like a match");
  test::writeFile(c / "dst" / "a.txt", "old");
  EXPECT_TRUE(ShellMoveFile(R"(C:\src\a.txt)", R"(C:\dst)", "Moving", false));
  EXPECT_EQ(test::readFile(c / "dst" / "a.txt"), "a") << "replaced without confirmation";
  // a.txt has already been moved, so b.txt is the file left to match. The target folder does not
  // exist yet and is created.
  EXPECT_TRUE(ShellMoveFile(R"(C:\src\*.txt)", R"(C:\new\made)", "Moving", false));
  EXPECT_EQ(test::readFile(c / "new" / "made" / "b.txt"), "b");
  EXPECT_TRUE(std::filesystem::is_directory(c / "src" / "sub.txt")) << "files only";
  // Here the destination names the file itself, so c.dat arrives under a new name.
  EXPECT_TRUE(ShellMoveFile(R"(C:\src\c.dat)", R"(C:\other\renamed.dat)", "Moving", true));
  EXPECT_EQ(test::readFile(c / "other" / "renamed.dat"), "c");
  EXPECT_FALSE(ShellMoveFile(R"(C:\src\gone.txt)", R"(C:\dst)", "Moving", false));
}

TEST_F(FileToolsProcessTest, ShellVerbsReachTheEmulatorsAndTheLog) {
  test::writeFile(machine_.driveC() / "Data" / "f.txt", "x");
  OpenFolderInExplorer(R"(C:\Data\f.txt)");
  OpenFolderInExplorer(R"(C:\Data)");
  OpenFolderInExplorer(R"(C:\Data\gone.txt)");
  OpenInNotepad(R"(C:\Data\f.txt)");
  EXPECT_TRUE(ShowFileProperties(R"(C:\Data\f.txt)"));
  EXPECT_FALSE(ShowFileProperties(R"(C:\Data\gone.txt)"));
  const auto log = platform::readCommandLog();
  // Six calls give six entries, so the request for the missing file's properties is logged
  // although it returned false. The loop at the end checks for empty notes only on the first five.
  ASSERT_EQ(log.size(), 6u);
  // A file is shown selected in its folder, while a folder is opened directly.
  EXPECT_EQ(log[0].commandLine, R"("Explorer.exe" /select, "C:\Data\f.txt")");
  EXPECT_EQ(log[1].commandLine, R"("Explorer.exe" C:\Data)");
  EXPECT_EQ(log[2].commandLine, R"("Explorer.exe" C:\Data)") << "a missing file: its folder";
  EXPECT_EQ(log[3].commandLine, R"("Notepad.exe" C:\Data\f.txt)");
  EXPECT_EQ(log[4].commandLine, R"(shell:properties "C:\Data\f.txt")");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(log[i].note, "") << i;
}

}  // namespace
}  // namespace nimbrel
