#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"

namespace nimbrel::platform {
namespace {

class AtCommandTest : public ::testing::Test {
 protected:
  test::CurrentMachine machine_;
};

TEST_F(AtCommandTest, AddListAndDeleteJobs) {
  struct Step {
    const char* line;
    int exitCode;
    const char* printed;  // a text the output holds
  };
  const Step steps[] = {
      {"at", 0, "There are no entries in the list."},
      {R"(at 10:15:00 /INTERACTIVE "C:\ProgramData\talvo\uninstrvl.exe")", 0,
       "Added a new job with job ID = 1"},
      {R"(at 11:00 "C:\Tools\backup.exe")", 0, "Added a new job with job ID = 2"},
      {"at", 0, R"(C:\ProgramData\talvo\uninstrvl.exe)"},
      {"at", 0, "10:15:00"},
      {"at 7 /delete", 1, "The AT job ID does not exist."},
      {"at 1 /delete", 0, ""},
      {"at", 0, R"(C:\Tools\backup.exe)"},
      // Without /yes nobody answers the question: nothing goes.
      {"at /delete", 0, "(Y/N)"},
      {"at", 0, "backup.exe"},
      {"at /delete /yes", 0, ""},
      {"at", 0, "There are no entries in the list."},
      {"at tomorrow", 1, "The syntax of this command is:"},
  };
  for (const Step& s : steps) {
    const CommandResult result = runCommand(s.line);
    EXPECT_EQ(result.exitCode, s.exitCode) << s.line;
    EXPECT_NE(result.output.find(s.printed), std::string::npos) << s.line << "\n" << result.output;
  }
  EXPECT_EQ(runCommand("at").output.find("uninstrvl"), std::string::npos);
}

TEST_F(AtCommandTest, SchtasksEndsOnlyATaskThatExists) {
  EXPECT_EQ(runCommand(R"(schtasks /end /tn "talvo Nimbrel")").exitCode, 1);
  ASSERT_EQ(
      runCommand(R"(schtasks /create /tn "talvo Nimbrel" /tr "C:\x.exe" /sc onlogon)").exitCode, 0);
  const CommandResult ended = runCommand(R"(schtasks /end /tn "talvo Nimbrel")");
  EXPECT_EQ(ended.exitCode, 0);
  EXPECT_NE(ended.output.find("terminated"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::platform
