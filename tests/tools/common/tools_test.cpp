// Cancel flags across processes, the tool base and the change-tracking facade's real changes on
// a machine folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"

namespace nimbrel {
namespace {

// The current machine is process-wide, so each test opens its own folder as the machine before its
// body and drops it afterwards. Cancel flags are reset at both ends, so one test's flags do not
// reach the next.
class OnMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    ResetCancelEvents();
  }
  void TearDown() override {
    ResetCancelEvents();
    platform::Machine::setCurrent(nullptr);
  }
  // The host folder behind the machine's "C:\". Tests set up and check files through this path,
  // while the facade gets the same files by their Windows names.
  std::filesystem::path drive() const { return dir_.path() / "drives" / "C"; }
  // A member, so it is destroyed only after TearDown has reset the flags and let the machine go.
  test::TempDir dir_;
};

TEST_F(OnMachine, CancelFlagIsSharedWithAnotherProcess) {
  EXPECT_TRUE(GetCancelled("talvoGrid.Sort"));  // a new flag starts set
  SetCancelled("TALVOGRID.SORT", false);        // case does not matter
  EXPECT_FALSE(GetCancelled("talvoGrid.Sort"));

  // The child starts with a copy of the parent's memory, which alone could make the flag look
  // clear. It therefore opens the machine again and resets the flags before it reads, in the same
  // order as SetUp.
  pid_t pid = ::fork();
  if (pid == 0) {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    ResetCancelEvents();
    bool sawClear = !GetCancelled("talvoGrid.Sort");
    // A failed expectation in the child would not reach the parent's test result, so the exit code
    // carries the answer: 0 when the flag was seen clear. _exit also skips the exit handlers and
    // buffered output copied from the parent.
    SetCancelled("talvoGrid.Sort", true);
    ::_exit(sawClear ? 0 : 1);
  }
  // Waiting for the child to end orders the two sides: its write is done before the parent reads
  // the flag again.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked first with ASSERT, because the exit code has a meaning only when the child ended
  // normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(GetCancelled("talvoGrid.Sort"));

  // The steady clock is used so that a change of the system time cannot affect the limit. The flag
  // is cleared first, and the wait must then return within a second.
  auto start = std::chrono::steady_clock::now();
  SetCancelled("talvoGrid.Sort", false);
  CancelEvents().WaitForEventEnd("talvoGrid.Sort", 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

class FakeTool : public TtalvoToolObject {
 public:
  std::string ClassName() const override { return "TFakeTool"; }
};

TEST_F(OnMachine, ToolBaseRunningFlagDurationsAndLogging) {
  FakeTool a;
  FakeTool b;
  EXPECT_FALSE(a.IsRunning());  // never ran: not running
  // Set through one object and read through the other: the running flag belongs to the class name
  // within this process, not to the object.
  a.SetIsRunning(true);
  EXPECT_TRUE(b.IsRunning());
  a.SetIsRunning(false);
  EXPECT_FALSE(b.IsRunning());
  EXPECT_NE(a.RunningFlagEventName().find("TFakeTool.Running_PID_"), std::string::npos);

  EXPECT_EQ(a.GetDuration(true, false, true, true), 0);
  a.ScanDuration = 10;
  a.DeepScanDuration = 20;
  a.RemoveDuration = 3;
  a.RemoveUndoDuration = 4;
  // The four results fit one reading. The fourth argument picks the deep scan (20) over the scan
  // (10), and the third picks undo (4) over removal (3). A false second argument adds both parts:
  // 10 + 3 = 13 and 20 + 4 = 24. A true one keeps a single part, the scan if the first argument is
  // true (20), otherwise the removal (4).
  EXPECT_EQ(a.GetDuration(true, false, false, false), 13);
  EXPECT_EQ(a.GetDuration(false, false, true, true), 24);
  EXPECT_EQ(a.GetDuration(true, true, false, true), 20);
  EXPECT_EQ(a.GetDuration(false, true, true, false), 4);

  a.RealToolID = 7;
  EXPECT_EQ(ProgramSettings().ChangeTool().BeginLog(&a, false), 7);
  EXPECT_EQ(ProgramSettings().ChangeTool().BeginLog(nullptr, false), 0);

  // EndLogEx pulses the repair-history event whether or not logging is on.
  std::atomic<int> pulses{0};
  // Registered before EndLogEx, since a pulse wakes only those already waiting. The callback may
  // run on another thread, hence the atomic counter. It holds a reference to pulses, which is
  // declared earlier and so outlives the registration.
  auto wait =
      platform::EventWait::registerOn(kUpdateRepairHistoryEvent, false, [&](bool) { ++pulses; });
  ASSERT_NE(wait, nullptr);
  a.EndLogEx();
  // Polls for at most 200 x 5 ms, about one second, and stops at the first pulse.
  for (int i = 0; i < 200 && pulses == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pulses, 1);

  EXPECT_FALSE(a.RefreshRequired());
  // The atom works as a one-time request: the first RefreshRequired call that finds it also
  // removes it, so the second returns false.
  AddLocalAtom(kRefreshRequiredAtom);
  EXPECT_TRUE(a.RefreshRequired());
  EXPECT_FALSE(a.RefreshRequired());
}

TEST_F(OnMachine, FacadeChangesFilesFoldersAndRegistryDirectly) {
  auto& facade = ProgramSettings().ChangeTool();
  EXPECT_EQ(facade.ChangeMethod(), TtalvoChangeMethod::rmNone);
  facade.SetChangeMethod(TtalvoChangeMethod::rmSaveUndoInformation);
  EXPECT_EQ(facade.ChangeMethod(), TtalvoChangeMethod::rmNone);  // no undo is ever kept
  // Marker values: a failed load must leave the caller's variables as they were, not reset them to
  // zero or empty.
  int32_t count = 5;
  TDateTime date = 1;
  std::string data = "kept";
  EXPECT_FALSE(facade.SaveStatisticsByName("Tool", 2, 3, "<x/>"));
  EXPECT_FALSE(facade.LoadStatisticsByName("Tool", count, date, data));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(data, "kept");

  // A read-only file goes.
  test::writeFile(drive() / "Temp" / "junk.tmp", "x");
  // The call returns an error code, so false means the attribute was set. Without it the deletion
  // below would not test a read-only file.
  ASSERT_FALSE(platform::setFileAttributes("C:\\Temp\\junk.tmp", platform::fileattr::ReadOnly));
  EXPECT_TRUE(facade.DeleteFile("C:\\Temp\\junk.tmp"));
  EXPECT_FALSE(std::filesystem::exists(drive() / "Temp" / "junk.tmp"));
  EXPECT_FALSE(facade.DeleteFile("C:\\Temp\\junk.tmp"));

  // A folder goes with its content, but a link inside is removed as a link only.
  test::TempDir outside;
  // This folder lies outside the machine. A deletion that followed either link would take
  // precious.txt with it, so the text is read back after both calls.
  test::writeFile(outside / "precious.txt", "keep me");
  test::writeFile(drive() / "Cache" / "sub" / "a.bin", "a");
  std::filesystem::create_directory_symlink(outside.path(), drive() / "Cache" / "escape");
  std::filesystem::create_directory_symlink(outside.path(), drive() / "Linked");
  EXPECT_TRUE(facade.DeleteDir("C:\\Cache"));
  EXPECT_FALSE(std::filesystem::exists(drive() / "Cache"));
  EXPECT_TRUE(facade.DeleteDir("C:\\Linked"));
  EXPECT_FALSE(std::filesystem::is_symlink(drive() / "Linked"));
  EXPECT_EQ(test::readFile(outside / "precious.txt"), "keep me");
  // The root of a drive is refused.
  EXPECT_FALSE(facade.DeleteDir("C:\\"));

  // Registry values and keys change at once.
  std::string dword("\x2A\0\0\0", 4);
  // The data is raw little-endian bytes: 2A 00 00 00 is 42. The string was built with an explicit
  // length of 4, because its zero bytes would otherwise end it after the first.
  EXPECT_TRUE(facade.AddRegistryValue(HKEY_CURRENT_USER, "Software\\Nimbrel\\Test", "Answer", 4,
                                      dword, false));
  EXPECT_EQ(ReadRegistryInteger("Software\\Nimbrel\\Test", "Answer", HKEY_CURRENT_USER, false, 0),
            42);
  EXPECT_TRUE(facade.RenameRegistryValue(HKEY_CURRENT_USER, "Software\\Nimbrel\\Test", "Answer",
                                         "Reply", false));
  EXPECT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, "Software\\Nimbrel\\Test", "Reply", false));
  EXPECT_TRUE(
      facade.DeleteRegistryValue(HKEY_CURRENT_USER, "Software\\Nimbrel\\Test", "Reply", false));
  EXPECT_TRUE(facade.DeleteRegistryKey(HKEY_CURRENT_USER, "Software\\Nimbrel", "Test", false));
  EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, "Software\\Nimbrel\\Test", false));
  // With both names empty the call would point at the root key itself, so it must fail.
  EXPECT_FALSE(facade.DeleteRegistryKey(HKEY_CURRENT_USER, "", "", false));
}

TEST_F(OnMachine, ChangeTextFileContentReplacesOnlyWhereTheOldTextStands) {
  auto& facade = ProgramSettings().ChangeTool();
  const auto hosts = drive() / "Windows" / "System32" / "drivers" / "etc" / "hosts";
  const char* winHosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
  test::writeFile(hosts, "127.0.0.1 localhost\r\n0.0.0.0 ads.example\r\n");
  // Position 1: the start of the file.
  EXPECT_TRUE(facade.ChangeTextFileContent(winHosts, "127.0.0.1", "::1", 1, 0));
  // The next position counts in this changed text: "::1 localhost" has 13 characters and CR LF
  // makes 15, so the second line starts at 16. Before the change it started at 22.
  EXPECT_EQ(test::readFile(hosts), "::1 localhost\r\n0.0.0.0 ads.example\r\n");
  // 1-based: the second line starts at character 16; line endings stay CR LF.
  EXPECT_TRUE(facade.ChangeTextFileContent(winHosts, "0.0.0.0 ads.example\r\n", "", 16, 0));
  EXPECT_EQ(test::readFile(hosts), "::1 localhost\r\n");
  // The old text is not there: false and nothing written.
  EXPECT_FALSE(facade.ChangeTextFileContent(winHosts, "localhost", "x", 1, 0));
  // Position 99 is past the end of the 15 characters and must fail cleanly. The call before it
  // fails because the text is compared at the given position only: "localhost" stands at 5, not at
  // 1.
  EXPECT_FALSE(facade.ChangeTextFileContent(winHosts, "localhost", "x", 99, 0));
  EXPECT_EQ(test::readFile(hosts), "::1 localhost\r\n");
  EXPECT_FALSE(facade.ChangeTextFileContent("C:\\missing.txt", "", "x", 1, 0));

  // UTF-16 with a byte-order mark keeps its encoding.
  test::writeFile(drive() / "wide.txt", std::string("\xFF\xFE"
                                                    "a\0b\0\r\0\n\0",
                                                    10));
  // Positions count characters after the byte-order mark, so "b" is number 2 although it sits at
  // byte offset 4. The new text is passed as UTF-8 (C3 A9) and stored as the UTF-16 unit E9 00.
  EXPECT_TRUE(facade.ChangeTextFileContent("C:\\wide.txt", "b", "\xC3\xA9", 2, 0));
  EXPECT_EQ(test::readFile(drive() / "wide.txt"), std::string("\xFF\xFE"
                                                              "a\0\xE9\0\r\0\n\0",
                                                              10));
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST_F(OnMachine, RebootFlagAndCurrentUserFlag) {
  EXPECT_FALSE(TtalvoFileToolRestartReqdHelper::GetRebootFlagExists());
  EXPECT_FALSE(TtalvoFileToolRestartReqdHelper::CanShowRebootPrompt());
  SetRebootRequired(true);
  EXPECT_TRUE(TtalvoFileToolRestartReqdHelper::GetRebootFlagExists());
  EXPECT_TRUE(TtalvoFileToolRestartReqdHelper::CanShowRebootPrompt());  // no date: prompt
  TtalvoFileToolRestartReqdHelper::PostponeRebootPrompt(2);
  EXPECT_FALSE(TtalvoFileToolRestartReqdHelper::CanShowRebootPrompt());

  // A missing value reads as true, so only a stored false can show that the registry is really
  // read.
  EXPECT_TRUE(ReadCurrentUserBool("Software\\Nimbrel\\Missing", "Flag"));
  ASSERT_TRUE(
      WriteRegistryBool("Software\\Nimbrel\\Flags", "Flag", false, false, HKEY_CURRENT_USER));
  EXPECT_FALSE(ReadCurrentUserBool("Software\\Nimbrel\\Flags", "Flag"));
}

TEST(ActionRecords, TheLogKeepsNothingItIsHanded) {
  // Without the change-tracking server nothing stores a record: whatever the tool's log usage,
  // a record goes when its caller lets go of it.
  struct Case {
    TLogUsageType usage;
    bool slave;
  };
  for (const Case c :
       {Case{TLogUsageType::tlutManual, false}, Case{TLogUsageType::tlutManual, true},
        Case{TLogUsageType::tlutNone, false}}) {
    // The tool is created outside the inner block and is still alive at the check, so a reference
    // it had kept would show there.
    FakeTool tool;
    tool.LogUsage = c.usage;
    tool.AsSlaveTool = c.slave;
    std::weak_ptr<IChangeAction> watch;
    {
      // Inside the block this is the test's only owning pointer, and the weak one does not count
      // as an owner. When the block ends, the record must be gone unless something in the log
      // calls held on to it.
      IChangeActionPtr record =
          std::make_shared<TCompleteDiskDataDefragActionClass>("C:", u'C', 12, 3);
      watch = record;
      tool.BeginLogEx();
      tool.LogAction(record);
      tool.LogAction(std::make_shared<TCompleteMemoryDefragActionClass>(1));
      tool.EndLogEx();
    }
    EXPECT_TRUE(watch.expired()) << static_cast<int>(c.usage) << " slave " << c.slave;
  }
}

}  // namespace
}  // namespace nimbrel
