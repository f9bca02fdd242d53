/*
 * Tests how command lines are split and quoted, and then how Process starts what they name: a
 * registered own program runs as a real child, a registered command is answered by an emulator
 * inside the test process, and anything else fails with an error code. The fixture sets up a
 * machine and registers the test child, whose options choose its output and exit code. Starts,
 * failures and shell calls leave entries in the machine's command log, which several tests read
 * back in order. Registrations are not tied to a machine, so whatever a test registers it also
 * takes back.
 */
#include "platform/process.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "current_machine.h"
#include "platform/commands/builtin_commands.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLineToArgv, FollowsWindowsRules) {
  struct Case {
    const char* line;
    Args argv;
  };
  // Backslashes count in pairs just before a quote. In a\\\"b the three give one backslash and a
  // literal quote; in a\\\\"b c" the four give two, and the quote opens a quoted part that keeps
  // the blank. Elsewhere they stand for themselves, as in a\\b.
  const Case cases[] = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      // A doubled quote inside quotes is a literal quote and ends the quoting.
      {R"(p a"b"" c d)", {"p", R"(ab")", "c", "d"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p """")", {"p", R"(")"}},
      {"p \"\" x", {"p", "", "x"}},
      // The program takes no escapes and ends at its closing quote.
      {R"("C:\Program Files\a\" x)", {R"(C:\Program Files\a\)", "x"}},
      {R"("C:\x y\p.exe"next z)", {R"(C:\x y\p.exe)", "next", "z"}},
      {"C:\\dir\\p.exe\t  tab", {"C:\\dir\\p.exe", "tab"}},
      {R"(p \\server\share "trailing\\")", {"p", R"(\\server\share)", R"(trailing\)"}},
      {" lead", {"", "lead"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandLineToArgv(c.line), c.argv) << c.line;
}

TEST(CommandLineToArgv, QuotedArgumentsReadBackUnchanged) {
  const Args argv = {"C:\\Program Files\\x.exe", "",      "plain",     "two words", R"(q"uote)",
                     R"(C:\dir with blank\)",    R"(\\)", "tab\there", R"(a\\"b)"};
  // Joining must undo what parsing does, including the different rule for the program, which takes
  // no escapes. The list has the hard cases: empty, blank, tab, quote, and backslashes at the end
  // or before a quote.
  EXPECT_EQ(commandLineToArgv(joinCommandLine(argv)), argv);
  EXPECT_EQ(quoteArgument("plain"), "plain");
  // The final backslash is doubled; a single one would escape the closing quote and the argument
  // would run on.
  EXPECT_EQ(quoteArgument(R"(C:\a b\)"), R"("C:\a b\\")");
}

TEST(SplitProgram, GrowsAnUnquotedPathUntilItNamesAProgram) {
  // Stands in for the check on the disk. The path has blanks after "Program" and "My", so the
  // candidate has to grow twice before it is accepted.
  auto exists = [](std::string_view p) { return p == R"(C:\Program Files\My App\run.exe)"; };
  auto split = splitProgram(R"(C:\Program Files\My App\run.exe /a "b c")", exists);
  EXPECT_EQ(split.program, R"(C:\Program Files\My App\run.exe)");
  EXPECT_EQ(split.arguments, R"(/a "b c")");
  EXPECT_FALSE(split.quoted);

  // Nothing exists: the first token is the program.
  split = splitProgram(R"(C:\Program Files\x.exe /q)", exists);
  EXPECT_EQ(split.program, R"(C:\Program)");
  EXPECT_EQ(split.arguments, R"(Files\x.exe /q)");

  // The closing quote settles where the program ends, so no check for existence is passed.
  split = splitProgram(R"("C:\Program Files\x.exe" /q /r)");
  EXPECT_EQ(split.program, R"(C:\Program Files\x.exe)");
  EXPECT_EQ(split.arguments, "/q /r");
  EXPECT_TRUE(split.quoted);
}

//! A machine with the test child registered as an own program under C:\Prog Dir\child.exe.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    std::filesystem::create_directories(machine_.driveC() / "Windows" / "System32");
    std::filesystem::create_directories(machine_.driveC() / "Prog Dir");
    // These bytes are never run. Starting child.exe runs the host executable registered for it,
    // while foreign.exe exists without a registration and gives the BadFormat case.
    test::writeFile(machine_.driveC() / "Prog Dir" / "child.exe", "MZ");
    test::writeFile(machine_.driveC() / "Prog Dir" / "foreign.exe", "MZ");
    registerOwnProgram(kChild, child());
  }
  // The registration does not belong to machine_, so it would otherwise reach into later tests.
  ~ProcessTest() override { unregisterOwnProgram(kChild); }

  static std::filesystem::path child() {
    return test::binaryDir() / "tests" / "bin" / "nimbrel_test_child";
  }
  static std::string childLine(const std::string& args) {
    return std::string("\"") + kChild + "\" " + args;
  }
  // Gives the exit code, or -1 when the process did not start, so a failed start cannot be taken
  // for an exit code used here.
  static int run(const std::string& line, const std::string& outputFile = {}) {
    ProcessOptions options;
    options.outputFile = outputFile;
    auto process = Process::start({}, line, options);
    return process ? static_cast<int>(process->wait()) : -1;
  }

  static constexpr const char* kChild = R"(C:\Prog Dir\child.exe)";
  test::CurrentMachine machine_;
};

TEST_F(ProcessTest, OwnProgramRunsForRealWithItsExitCode) {
  EXPECT_EQ(run(childLine("--exit 0")), 0);
  EXPECT_EQ(run(childLine("--exit 3")), 3);
  // The largest code that fits the 8-bit exit status of a host process.
  EXPECT_EQ(run(childLine("--exit 255")), 255);
  // The unquoted path with a blank is grown until it names the program.
  EXPECT_EQ(run(R"(C:\Prog Dir\child.exe --exit 7)"), 7);
  // Found by the application name, with the extension left out of the command line.
  auto process = Process::start(kChild, "child --exit 9");
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->isEmulated());
  EXPECT_EQ(process->wait(), 9u);
  EXPECT_TRUE(process->finished());
}

TEST_F(ProcessTest, OutputFileTakesStandardOutputAndErrorAndIsCreatedAnew) {
  const std::string out = R"(C:\Logs\new folder\out.txt)";
  test::writeFile(machine_.driveC() / "Logs" / "new folder" / "out.txt", "old content here");
  // Both streams go to the same file in the order written, so "second" from standard error must
  // land between the two lines of standard output.
  EXPECT_EQ(run(childLine("--out first --err second --out \"third word\" --exit 2"), out), 2);
  EXPECT_EQ(test::readFile(machine_.driveC() / "Logs" / "new folder" / "out.txt"),
            "first\nsecond\nthird word\n");

  // A folder that does not exist yet is created.
  EXPECT_EQ(run(childLine("--out x"), R"(C:\Fresh\Sub\o.txt)"), 0);
  EXPECT_EQ(test::readFile(machine_.driveC() / "Fresh" / "Sub" / "o.txt"), "x\n");

  // A link at the path is not followed: the output stays unredirected, the target untouched.
  test::writeFile(machine_.root() / "outside.txt", "keep");
  std::filesystem::create_symlink(machine_.root() / "outside.txt", machine_.driveC() / "l.txt");
  // The refused redirection does not stop the start: the child still runs and returns 4.
  EXPECT_EQ(run(childLine("--exit 4"), R"(C:\l.txt)"), 4);
  EXPECT_EQ(test::readFile(machine_.root() / "outside.txt"), "keep");
}

TEST_F(ProcessTest, ChildGetsArgumentsMachineAndWorkingFolder) {
  ProcessOptions options;
  options.captureOutput = true;
  options.workingFolder = R"(C:\Prog Dir)";
  auto process = Process::start(
      {}, childLine(R"(--args "two words" a\"b --env NIMBREL_MACHINE --cwd)"), options);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait(), 0u);
  const std::string text = process->output();
  // The child prints its arguments in brackets, which shows where one ends: the quoted pair
  // arrives as one argument and a\"b as a"b.
  EXPECT_NE(text.find(R"([--args][two words][a"b][--env])"), std::string::npos) << text;
  // The child finds the machine through NIMBREL_MACHINE, which must hold this machine's root
  // folder on the host.
  EXPECT_NE(text.find(machine_.root().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find((machine_.driveC() / "Prog Dir").string()), std::string::npos) << text;

  // The options are otherwise unchanged, so the missing folder alone causes the failure.
  options.workingFolder = R"(C:\No Such Folder)";
  uint32_t error = 0;
  EXPECT_FALSE(Process::start({}, childLine("--exit 0"), options, &error));
  EXPECT_EQ(error, starterror::BadDirectory);
}

TEST_F(ProcessTest, ProgramThatCannotStartFails) {
  uint32_t error = 0;
  EXPECT_FALSE(Process::start({}, R"(C:\Nowhere\missing.exe /x)", {}, &error));
  EXPECT_EQ(error, starterror::FileNotFound);
  // The file is there but belongs to no own program, which is told apart from a missing file.
  EXPECT_FALSE(Process::start({}, R"("C:\Prog Dir\foreign.exe" /x)", {}, &error));
  EXPECT_EQ(error, starterror::BadFormat);
  EXPECT_FALSE(Process::start({}, "", {}, &error));
  // An own program whose executable is gone.
  registerOwnProgram(R"(C:\Gone\gone.exe)", "/nonexistent/nimbrel-gone");
  EXPECT_FALSE(Process::start({}, R"(C:\Gone\gone.exe)", {}, &error));
  EXPECT_EQ(error, starterror::FileNotFound);
  unregisterOwnProgram(R"(C:\Gone\gone.exe)");
}

TEST_F(ProcessTest, TerminateEndsARunningChildWithTheGivenCode) {
  auto process = Process::start({}, childLine("--sleep 10000"));
  ASSERT_TRUE(process);
  // The child sleeps far longer than this wait, so running out of time must give no value, not an
  // exit code.
  EXPECT_FALSE(process->waitFor(std::chrono::milliseconds(20)).has_value());
  EXPECT_FALSE(process->exitCode().has_value());
  EXPECT_TRUE(process->terminate(17));
  // The code can be read straight after terminate, with no wait in between.
  EXPECT_EQ(process->exitCode(), 17u);
  EXPECT_FALSE(process->terminate(1));
}

TEST_F(ProcessTest, CommandLogHasOneStampedLinePerCommand) {
  run(childLine("--exit 0"));
  // A command that cannot start is logged all the same, with the reason in its note.
  run(R"(C:\Nowhere\missing.exe)");
  run("explorer.exe /select, \"C:\\a b.txt\"");
  // Newlines and tabs would break the one-line entries of the log, so they come back as blanks.
  appendCommandLog("two\nlines\tand tab");
  const auto log = readCommandLog();
  ASSERT_EQ(log.size(), 4u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
  for (const auto& entry : log) EXPECT_TRUE(std::regex_match(entry.time, stamp)) << entry.time;
  EXPECT_EQ(log[0].commandLine, childLine("--exit 0"));
  EXPECT_EQ(log[0].note, "");
  EXPECT_EQ(log[1].commandLine, R"(C:\Nowhere\missing.exe)");
  EXPECT_EQ(log[1].note, "not started: unknown command");
  EXPECT_EQ(log[2].commandLine, "explorer.exe /select, \"C:\\a b.txt\"");
  EXPECT_EQ(log[3].commandLine, "two lines and tab");
  EXPECT_EQ(commandLogPath(), machine_.root() / "run" / "commands.log");
}

TEST_F(ProcessTest, EmulatorsAnswerBareNamesAndSystemFoldersOnly) {
  CommandInvocation seen;
  // Registered with the extension but called without it below: both spellings name the same
  // command.
  registerCommand("schtasks.exe", [&](const CommandInvocation& call, std::string& output) {
    seen = call;
    output += "SUCCESS\r\n";
    return 5u;
  });
  ProcessOptions options;
  options.captureOutput = true;
  auto process = Process::start({}, R"(schtasks /delete /tn "talvo x" /f)", options);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->isEmulated());
  EXPECT_EQ(process->wait(), 5u);
  EXPECT_EQ(process->output(), "SUCCESS\r\n");
  EXPECT_EQ(seen.name, "schtasks");
  EXPECT_EQ(seen.arguments, R"(/delete /tn "talvo x" /f)");
  EXPECT_EQ(seen.argv, (Args{"schtasks", "/delete", "/tn", "talvo x", "/f"}));

  EXPECT_EQ(run(R"(C:\WINDOWS\system32\SCHTASKS.EXE /query)"), 5);
  // Output of an emulated command reaches the output file just as a real child's does.
  EXPECT_EQ(run(R"("C:\Windows\Sysnative\schtasks.exe" /query)", R"(C:\q.txt)"), 5);
  EXPECT_EQ(test::readFile(machine_.driveC() / "q.txt"), "SUCCESS\r\n");
  EXPECT_EQ(run(R"(C:\Other\schtasks.exe /query)"), -1) << "not the system's command";
  // The handler holds a reference to seen, so it must be gone before the test returns.
  unregisterCommand("schtasks");
  EXPECT_EQ(run("schtasks /query"), -1);

  // An exception from a handler must end as exit code 1 and not reach the caller.
  registerCommand("thrower", [](const CommandInvocation&, std::string&) -> uint32_t {
    throw std::runtime_error("emulator failed");
  });
  EXPECT_EQ(run("thrower"), 1);
  unregisterCommand("thrower");
  EXPECT_TRUE(isCommandRegistered("EXPLORER.EXE"));
  EXPECT_TRUE(isCommandRegistered("notepad"));
}

TEST_F(ProcessTest, CmdRunsTheInnerCommandThroughTheRunner) {
  // The inner command's exit code and output must come back as if they were those of cmd itself.
  auto result = runCommand(R"(cmd.exe /C "C:\Prog Dir\child.exe" --out hi --exit 6)");
  EXPECT_EQ(result.exitCode, 6);
  EXPECT_EQ(result.output, "hi\n");

  result = runCommand("cmd /c nosuchtool /x");
  // 9009 is the code cmd gives for a command it does not know.
  EXPECT_EQ(result.exitCode, 9009);
  EXPECT_NE(result.output.find("'nosuchtool' is not recognized"), std::string::npos);

  // No text is handed to a shell: operators are refused, the second command never runs.
  result = runCommand(R"(cmd /c explorer & "C:\Prog Dir\child.exe" --exit 3)");
  EXPECT_EQ(result.exitCode, 1);
  const auto log = readCommandLog();
  ASSERT_GE(log.size(), 2u);
  // The refusal is the last entry, so nothing was started after it.
  EXPECT_EQ(log.back().note, "refused: command operators are not supported");

  EXPECT_EQ(runCommand("cmd").exitCode, 0);
  EXPECT_EQ(runCommand(R"(C:\Windows\System32\notepad.exe C:\x.txt)").exitCode, 0);
}

// Takes the place of the file check, so that p.exe counts as a program and q.exe does not.
bool namesTestProgram(std::string_view p) { return p == R"(C:\A B\p.exe)"; }

TEST(CmdInnerCommand, AppliesCmdsQuoteRule) {
  struct Case {
    const char* arguments;
    const char* inner;
  };
  // Quotes are kept when there are exactly two and they enclose a program. Otherwise a leading
  // quote goes together with the last one: the case with "arg x" has six quotes, loses the outer
  // two and leaves both inner pairs whole. Switches before /c or /k are skipped, and without
  // either there is no inner command.
  const Case cases[] = {
      {"/c schtasks /end /tn \"x y\" /f", "schtasks /end /tn \"x y\" /f"},
      {"/d /q /C  dir", "dir"},
      {R"(/c "C:\A B\p.exe")", R"("C:\A B\p.exe")"},   // two quotes around a program: kept
      {R"(/s /c "C:\A B\p.exe")", R"(C:\A B\p.exe)"},  // /s: stripped
      {R"(/c "C:\A B\q.exe")", R"(C:\A B\q.exe)"},     // not a program: stripped
      {R"(/c ""C:\A B\p.exe" "arg x"")", R"("C:\A B\p.exe" "arg x")"},
      {"/k explorer", "explorer"},
      {"/q", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commands::cmdInnerCommand(c.arguments, namesTestProgram), c.inner) << c.arguments;
  }
  EXPECT_TRUE(commands::hasCommandOperators("a > b"));
  EXPECT_TRUE(commands::hasCommandOperators("a && b"));
  // An operator between quotes is plain text and must not cause a refusal.
  EXPECT_FALSE(commands::hasCommandOperators(R"(echo "a & b")"));
}

TEST_F(ProcessTest, ShellExecuteRoutesVerbs) {
  EXPECT_TRUE(shellExecute("OPEN", "Explorer.exe", "/select, \"C:\\Prog Dir\\child.exe\"", {}, 5));
  EXPECT_TRUE(shellExecute("open", R"(C:\Prog Dir)", {}, {}, 5));
  EXPECT_TRUE(shellExecute("properties", R"(C:\Prog Dir\child.exe)", {}, {}, 5));
  uint32_t error = 0;
  EXPECT_FALSE(shellExecute("properties", R"(C:\missing.txt)", {}, {}, 5, &error));
  EXPECT_EQ(error, starterror::FileNotFound);
  EXPECT_TRUE(shellExecute("open", "https://example.invalid/help", {}, {}, 5));
  EXPECT_FALSE(shellExecute("print", R"(C:\Prog Dir\child.exe)", {}, {}, 5));
  EXPECT_TRUE(shellExecute({}, kChild, "--exit 0", {}, 0));

  const auto log = readCommandLog();
  // Seven calls leave seven entries although two of them failed.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].commandLine, "\"Explorer.exe\" /select, \"C:\\Prog Dir\\child.exe\"");
  EXPECT_EQ(log[1].commandLine, R"(explorer.exe "C:\Prog Dir")");
  // No program stands behind this verb, so the log shows a made-up shell: line in its place.
  EXPECT_EQ(log[2].commandLine, R"(shell:properties "C:\Prog Dir\child.exe")");
  EXPECT_EQ(log[6].commandLine, childLine("--exit 0"));
}

TEST_F(ProcessTest, TerminatingAMachineProcessUpdatesMachineJson) {
  // push_back copies the entry, so the same p can be changed and added a second time.
  machine_.machine().update([](MachineState& s) {
    ProcessEntry p;
    p.pid = 100;
    p.imagePath = R"(C:\Windows\explorer.exe)";
    s.processes.push_back(p);
    p.pid = 200;
    p.imagePath = R"(C:\Tools\tool.exe)";
    s.processes.push_back(p);
  });
  ASSERT_EQ(machineProcesses().size(), 2u);
  EXPECT_EQ(findMachineProcess(200)->imagePath, R"(C:\Tools\tool.exe)");
  // The result is an error code, so false means success; the second call finds the entry already
  // gone.
  EXPECT_FALSE(terminateMachineProcess(200));
  EXPECT_EQ(terminateMachineProcess(200), std::errc::no_such_process);
  // Opened anew from the folder, the machine shows that the removal was saved and not just made in
  // memory.
  auto reopened = Machine::open(machine_.root());
  ASSERT_EQ(reopened->state().processes.size(), 1u);
  EXPECT_EQ(reopened->state().processes[0].pid, 100u);
}

}  // namespace
}  // namespace nimbrel::platform
