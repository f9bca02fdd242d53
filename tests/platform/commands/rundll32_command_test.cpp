// The rundll32 emulator: the call taken apart as rundll32 does, the one entry it answers
// (shell32's Control_RunDLL) and its refusals; and the shell's change notifications, recorded in
// the machine's run folder.
#include "platform/commands/rundll32_command.h"

#include <gtest/gtest.h>

#include "platform/current_machine.h"
#include "platform/process.h"
#include "platform/shell/shell_notify.h"

namespace nimbrel::platform::commands {
namespace {

// Blanks before the first word are skipped and its quotes are dropped. The comma after the library
// splits off the entry, and the text after the next blanks is passed on whole, so the commas in
// "x.cpl,,1" survive. With no comma at all the entry comes back empty.
TEST(Rundll32Arguments, TheFirstWordIsLibraryAndEntry) {
  const Rundll32Call call =
      parseRundll32Arguments("  \"C:\\Windows\\System32\\shell32.dll\",Control_RunDLL  x.cpl,,1");
  EXPECT_EQ(call.library, "C:\\Windows\\System32\\shell32.dll");
  EXPECT_EQ(call.entryPoint, "Control_RunDLL");
  EXPECT_EQ(call.commandLine, "x.cpl,,1");
  EXPECT_EQ(parseRundll32Arguments("shell32.dll").entryPoint, "");
}

class Rundll32 : public ::testing::Test {
 protected:
  // The command has to be registered before runCommand can reach the emulator. The machine is a
  // member, so it is already current by the time this runs.
  void SetUp() override { registerRundll32Command(); }
  test::CurrentMachine machine_;
};

// The library is judged by where it lies as well as by its name: the SysWOW64 copy is accepted in
// any letter case, while a shell32.dll in a user's folder is refused as a module that cannot be
// found.
TEST_F(Rundll32, AnswersControlRunDllOfTheSystemsShell32Only) {
  struct Case {
    const char* line;
    uint32_t exitCode;
    const char* output;  // a part of it
  };
  const Case cases[] = {
      {"rundll32.exe shell32.dll,Control_RunDLL Inetcpl.cpl,,1", 0, ""},
      {"rundll32 C:\\Windows\\SysWOW64\\SHELL32.DLL,control_rundll main.cpl", 0, ""},
      {"rundll32.exe shell32.dll", 1, "Missing entry:"},
      {"rundll32.exe C:\\Users\\User\\shell32.dll,Control_RunDLL x.cpl", 1,
       "The specified module could not be found."},
      {"rundll32.exe evil.dll,Run", 1, "There was a problem starting evil.dll"},
      {"rundll32.exe shell32.dll,ShellAbout", 1, "Missing entry: ShellAbout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto run = runCommand(c.line);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    // Refused calls are logged too, and the line is kept word for word as it was given.
    EXPECT_EQ(readCommandLog().back().commandLine, c.line);
  }
}

TEST_F(Rundll32, ShellNotificationsAreRecordedAndCounted) {
  EXPECT_EQ(shell::changeNotifyCount(shell::shcne::AssocChanged), 0u);
  shell::changeNotify(shell::shcne::AssocChanged, shell::shcnf::IdList);
  // Only the first backslash pair is an escaped backslash here; the "\t" after the "a" is a real
  // tab character.
  shell::changeNotify(0x00000002, shell::shcnf::IdList, "C:\\a\tb.txt", "");
  const auto all = shell::shellNotifications();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].eventId, shell::shcne::AssocChanged);
  EXPECT_EQ(all[1].item1, "C:\\a b.txt") << "a tab inside an item becomes a blank";
  // The count goes by event id: two notifications are recorded, but one of them has this id.
  EXPECT_EQ(shell::changeNotifyCount(shell::shcne::AssocChanged), 1u);
}

}  // namespace
}  // namespace nimbrel::platform::commands
