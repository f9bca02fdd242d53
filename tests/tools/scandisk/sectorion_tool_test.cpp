// The drive checker tool: how it reads a drive's checker output, what a drive's row becomes at the
// end of its test, the boot-time check entries of BootExecute, the rows in the registry and as a
// stored table, their drawing, and the health quotient.
#include <gtest/gtest.h>

#include <map>

#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/registry/reg_values.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/ScanDiskNtfsVolume.h"
#include "tools/scandisk/talvoSectorionTool.h"

namespace nimbrel {
namespace {

using S = TDriveState;
namespace msg = platform::ulibmsg;

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char* kAutocheck = "autocheck autochk *";
const std::string kP = "autocheck autochk /p \\??\\";
const std::string kR = "autocheck autochk /r \\??\\";

std::string Message(uint32_t id, const std::vector<std::string>& arguments = {}) {
  for (const auto& entry : platform::ulibMessageTable()) {
    if (entry.id != id) continue;
    std::string line = platform::formatMessageText(0, entry.text, arguments).value_or("");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return {};
}

class SectorionTool : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFoundation();
    TSectorionTool::SetScheduleWaitEnabled(false);
    tool_ = std::make_unique<TSectorionTool>(TLogUsageType::tlutHomepage, true);
    tool_->LoadOptions();
  }
  void TearDown() override { TSectorionTool::SetScheduleWaitEnabled(true); }

  std::vector<std::string> BootExecute() {
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg.OpenKeyReadOnly(kSessionManager));
    platform::RegValue v;
    if (platform::regQueryValue(reg.CurrentKey(), "BootExecute", v) != 0) return {};
    return v.type == platform::regtype::MultiSz ? platform::regValueStrings(v)
                                                : std::vector<std::string>{"<not a list>"};
  }
  void SetBootExecute(const std::vector<std::string>& lines) {
    TtalvoRegistry reg(KEY_ALL_ACCESS, false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kSessionManager, false));
    const platform::RegValue v = platform::regStringsValue(lines);
    ASSERT_EQ(platform::regSetValue(reg.CurrentKey(), "BootExecute", v.type, v.data.data(),
                                    static_cast<uint32_t>(v.data.size())),
              0);
  }
  //! A row of drive in the tool's current rows, in state with its previous state.
  TSectorionDiskDriveItem& Row(const std::string& drive, S previous = S::dsNone) {
    TSectorionDiskDrives& rows = tool_->CurrentOptions().DiskDrives();
    TSectorionDiskDriveItem* row = rows.ItemsByDriveLetter(drive);
    if (row == nullptr) {
      row = rows.Add();
      row->SetDriveLetter(drive);
    }
    row->SetChecked(true);
    row->PreviousState = previous;
    row->PreviousStatus = previous == S::dsNone ? "" : "the previous status";
    row->State = S::dsTesting;
    row->LogData().clear();
    return *row;
  }
  // The end of a row's test as the engine reports it.
  void Complete(TSectorionDiskDriveItem& row, bool testsCompleted) {
    tool_->SetCurrentDiskDrive(&row);
    tool_->ScandiskManager().OnComplete(nullptr, "", testsCompleted);
    tool_->SetCurrentDiskDrive(nullptr);
  }

  test::DiskMachine machine_;
  std::unique_ptr<TSectorionTool> tool_;
  TFatVolume fat_{"FAT32", 3, 3, "DATA", 0, 0};
  TNtfsVolume ntfs_{"NTFS", 3, 3, "DATA", 0, 0};
};

// What a healthy NTFS volume's read-only check prints on Windows XP and later.
std::vector<std::string> KnownNtfsReport() {
  return {Message(msg::VolumeLabel, {"DATA"}),
          Message(msg::ReadOnlyCheck),
          Message(msg::StagesFollow),
          Message(msg::StageFileRecords, {"1", "3"}),
          Message(msg::FileRecordsDone),
          Message(msg::StageIndexes, {"2", "3"}),
          Message(msg::IndexesDone),
          Message(msg::StageSecurity, {"3", "3"}),
          Message(msg::SecurityDone),
          Message(msg::SummaryFollows),
          "1000 KB total space."};
}

TEST_F(SectorionTool, TheOutputReadsAsHealthyRepairsRequiredRepairedOrUnableToRepair) {
  using R = TCheckResult;
  std::vector<std::string> stranger = KnownNtfsReport();
  stranger.insert(stranger.begin() + 4, "The file record 40 is damaged.");
  std::vector<std::string> unfinished = KnownNtfsReport();
  unfinished.resize(9);  // up to the summary, without it
  struct Case {
    const char* name;
    std::vector<std::string> log;
    bool ntfs;
    R expected;
  };
  const std::vector<Case> cases = {
      {"1125 and /F", {Message(msg::NoProblemsFound), "run it with /f"}, false, R::crHealthy},
      {"/F on FAT", {"Problems were found. Run with /F."}, false, R::crRepairsRequired},
      {"only the known NTFS lines", KnownNtfsReport(), true, R::crHealthy},
      {"a line among them that is not known", stranger, true, R::crRepairsRequired},
      {"the report without its end", unfinished, true, R::crRepairsRequired},
      {"the /F line on NTFS", {Message(msg::RunWithFix)}, true, R::crRepairsRequired},
      {"1126", {"x", Message(msg::ProblemsRepaired)}, false, R::crRepaired},
      {"1128", {Message(msg::RepairIncomplete)}, false, R::crUnableToRepair},
      {"none of them", {"nothing that matters"}, false, R::crNoVerdict},
      {"a listed name that holds 1125, then the /F line",
       {"Checking \\" + Message(msg::NoProblemsFound) + "x", Message(msg::RunWithFix)},
       false,
       R::crRepairsRequired},
      {"a listed name that holds 1125 alone",
       {"Checking \\" + Message(msg::NoProblemsFound) + "x"},
       false,
       R::crNoVerdict},
      {"the last verdict line decides",
       {Message(msg::RunWithFix), Message(msg::ProblemsRepaired)},
       false,
       R::crRepaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSectorionDiskDriveItem& row = Row("D:\\");
    row.LogData() = c.log;
    tool_->SetActiveVolume(c.ntfs ? static_cast<TCustomVolume*>(&ntfs_) : &fat_);
    EXPECT_EQ(tool_->ReadCheckOutput(row), c.expected);
  }
}

TEST_F(SectorionTool, TheEndOfATestSetsTheRowAndItsBootTimeCheck) {
  tool_->SetActiveVolume(&fat_);
  const std::vector<std::string> healthy = {Message(msg::NoProblemsFound)};
  const std::vector<std::string> damaged = {Message(msg::RunWithFix)};
  const std::vector<std::string> repaired = {Message(msg::ProblemsRepaired)};
  const std::vector<std::string> unable = {Message(msg::RepairIncomplete)};
  struct Case {
    const char* name;
    std::vector<std::string> log;
    bool fix;
    S previous;
    S state;
    std::string status;
    std::vector<std::string> bootExecute;
  };
  const std::string p = kP + "D:";
  const std::vector<Case> cases = {
      {"healthy",
       healthy,
       false,
       S::dsComplete,
       S::dsComplete,
       "No problems detected:  Drive is healthy",
       {kAutocheck}},
      {"healthy, scheduled before",
       healthy,
       true,
       S::dsRepairScheduled,
       S::dsComplete,
       "No problems detected:  Drive is healthy",
       {kAutocheck}},
      {"damaged",
       damaged,
       false,
       S::dsComplete,
       S::dsFailed,
       "Problems detected:  Repairs are required",
       {kAutocheck}},
      {"unable",
       unable,
       false,
       S::dsComplete,
       S::dsFailed,
       "Problems detected:  Unable to repair",
       {kAutocheck}},
      {"damaged, fixing",
       damaged,
       true,
       S::dsComplete,
       S::dsRepairScheduled,
       "Drive Locked: Analysis scheduled for next restart",
       {p, kAutocheck}},
      {"damaged, scheduled before",
       damaged,
       false,
       S::dsRepairScheduled,
       S::dsRepairScheduled,
       "the previous status",
       {p, kAutocheck}},
      {"repaired",
       repaired,
       true,
       S::dsComplete,
       S::dsRepaired,
       "Problems detected:  Successfully repaired",
       {kAutocheck}},
      {"repaired, scheduled before",
       repaired,
       true,
       S::dsRepairScheduled,
       S::dsRepaired,
       "Problems detected:  Successfully repaired",
       {kAutocheck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBootExecute(c.previous == S::dsRepairScheduled ? std::vector<std::string>{p, kAutocheck}
                                                      : std::vector<std::string>{kAutocheck});
    tool_->CurrentOptions().AutomaticallyFixProblems = c.fix;
    TSectorionDiskDriveItem& row = Row("D:\\", c.previous);
    row.LogData() = c.log;
    Complete(row, true);
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(BootExecute(), c.bootExecute);
  }
}

TEST_F(SectorionTool, ATestThatEndedWithoutAVerdictTakesTheFailurePath) {
  tool_->SetActiveVolume(&fat_);
  struct Case {
    const char* name;
    bool wroteSomething;
    bool fix;
    S state;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"nothing written: locked", false, false, S::dsLockedAndSkipped,
       "Not tested:  Drive locked by another application"},
      {"nothing written, fixing", false, true, S::dsRepairScheduled,
       "Drive Locked: Analysis scheduled for next restart"},
      // The checker could not check the drive: not tested, never "Drive Locked", no boot-time
      // check.
      {"an early end", true, false, S::dsSkipped, "Not tested:  An unspecified error occurred."},
      {"an early end, fixing", true, true, S::dsSkipped,
       "Not tested:  An unspecified error occurred."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBootExecute({kAutocheck});
    tool_->CurrentOptions().AutomaticallyFixProblems = c.fix;
    TSectorionDiskDriveItem& row = Row("D:\\");
    if (c.wroteSomething) row.LogData() = {"An unspecified error occurred."};
    Complete(row, false);
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.WasInternalRepairSchedule, c.fix);
    if (c.wroteSomething) {
      EXPECT_EQ(BootExecute(), std::vector<std::string>{kAutocheck});
    }
  }
  // After a cancel.
  tool_->StopTest();
  TSectorionDiskDriveItem& row = Row("D:\\", S::dsRepairScheduled);
  tool_->SetCurrentDiskDrive(&row);
  tool_->ScandiskManager().OnFailure(nullptr, "");
  EXPECT_EQ(row.State, S::dsCancelledWithRepairScheduled);
  EXPECT_EQ(row.Status, "Cancelled");
}

TEST_F(SectorionTool, BootTimeChecksAreAddedInDriveOrderAndRemovedOneLineAtATime) {
  tool_->CurrentOptions().AutomaticallyFixProblems = true;
  SetBootExecute({kAutocheck});
  // Scheduled in the order E, C, D: the lines stand in drive order, before the check of all.
  for (const char* drive : {"E:\\", "C:\\", "D:\\"}) tool_->ScheduleRepairsOnRestart(Row(drive));
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kP + "C:", kP + "D:", kP + "E:", kAutocheck}));
  EXPECT_EQ(tool_->DrivesWithRebootScheduled(), (std::vector<std::string>{"C:", "D:", "E:"}));

  int32_t status = -1;
  // An /r line covers a /p one: nothing is written, the drive counts as scheduled.
  SetBootExecute({kR + "D:"});
  EXPECT_TRUE(AddBootCheckEntry("D:", 0, false, status));
  EXPECT_EQ(status, 2);
  // A /p line does not cover an /r one: the row is scheduled all the same, marked as the tool's.
  SetBootExecute({kP + "D:"});
  tool_->CurrentOptions().PerformFullSurfaceScan = true;
  TSectorionDiskDriveItem& row = Row("D:\\");
  tool_->ScheduleRepairsOnRestart(row);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kP + "D:"}));
  EXPECT_EQ(row.State, S::dsRepairScheduled);
  EXPECT_TRUE(row.WasInternalRepairSchedule);
  tool_->CurrentOptions().PerformFullSurfaceScan = false;

  // Both lines: the first cancel removes the /p line, the second the /r line.
  SetBootExecute({kR + "D:", kAutocheck, kP + "D:"});
  tool_->CancelRepairsOnRestart(row);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kR + "D:", kAutocheck}));
  EXPECT_EQ(row.State, S::dsNeedsRepairScheduled);
  EXPECT_EQ(row.Status, "Analysis on next restart recommended");
  tool_->CancelRepairsOnRestart(row);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kAutocheck}));
  EXPECT_FALSE(RemoveBootCheckEntry("D:", status));
  EXPECT_EQ(status, 1);

  // A position beyond the lines appends.
  EXPECT_TRUE(AddBootCheckEntry("F:", 7, false, status));
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kAutocheck, kP + "F:"}));

  // A value that is not a list is not read, and not written over.
  ASSERT_TRUE(
      WriteRegistryString(kSessionManager, "BootExecute", kAutocheck, false, HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(AddBootCheckEntry("D:", 0, false, status));
  EXPECT_EQ(status, 4);
  EXPECT_FALSE(RemoveBootCheckEntry("D:", status));
  EXPECT_EQ(status, 3);
  std::string text;
  ReadRegistryString(kSessionManager, "BootExecute", HKEY_LOCAL_MACHINE, text, false, "");
  EXPECT_EQ(text, kAutocheck);
  tool_->ScheduleRepairsOnRestart(row);
  EXPECT_EQ(row.Status, "Unable to schedule analysis or repairs on restart");
}

TEST_F(SectorionTool, ScheduledChecksAreFoundWhenTheOptionsLoad) {
  SetBootExecute({kP + "C:", kAutocheck});
  TSectorionTool fresh(TLogUsageType::tlutHomepage, true);
  fresh.LoadOptions();
  TSectorionDiskDriveItem* c = fresh.AutomaticOptions().DiskDrives().ItemsByDriveLetter("C:\\");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->State, S::dsRepairScheduled);
  EXPECT_EQ(c->Status, "Analysis on next restart is scheduled");
  EXPECT_EQ(fresh.AdvancedOptions().DiskDrives().Items(0)->State, S::dsRepairScheduled);
  EXPECT_EQ(fresh.DrivesWithRebootScheduled(), (std::vector<std::string>{"C:"}));
}

TEST_F(SectorionTool, TheRowsKeepTheirChecksDatesAndCountsInTheRegistry) {
  test::makeFatImage(machine_.addImageDrive('D', "d.img", "FAT32"), 32, 40000);
  const std::string drives = "\\software\\talvo\\Corvane\\Sectorion\\Automatic\\Disk Drives";
  // An entry for D: (unchecked, with a date) and one for E:, a drive that is gone.
  ASSERT_TRUE(
      WriteRegistryString(drives + "\\any name", "Drive Letter", "D:\\", false, HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryBool(drives + "\\any name", "Checked", false, false, HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryDateTime(drives + "\\any name", "Last test date", HKEY_CURRENT_USER,
                                    false, 41000.5));
  ASSERT_TRUE(WriteRegistryInteger(drives + "\\any name", "Last test result: Problems found", 1,
                                   false, HKEY_CURRENT_USER));
  ASSERT_TRUE(
      WriteRegistryString(drives + "\\Drive #9", "Drive Letter", "E:\\", false, HKEY_CURRENT_USER));
  TSectorionToolOptions& options = tool_->AutomaticOptions();
  options.Load();
  TSectorionDiskDrives& rows = options.DiskDrives();
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.Items(0)->DriveLetter(), "C:\\");
  EXPECT_TRUE(rows.Items(0)->GetChecked());
  EXPECT_EQ(rows.Items(1)->DriveLetter(), "D:\\");
  EXPECT_FALSE(rows.Items(1)->GetChecked());
  EXPECT_EQ(rows.Items(1)->LastTestDate, 41000.5);
  EXPECT_EQ(rows.Items(1)->LastTestResult(), "1 problem found");
  EXPECT_EQ(rows.Items(1)->VolumeLabel(), "");
  EXPECT_FALSE(options.PerformFullSurfaceScan);
  EXPECT_TRUE(options.AutomaticallyFixProblems) << "the default when missing";

  options.AutomaticallyFixProblems = false;
  options.Save();
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly(drives));
  std::vector<std::string> keys;
  reg.GetKeyNames(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"Drive #1", "Drive #2"}));
  std::string letter;
  ReadRegistryString(drives + "\\Drive #2", "Drive Letter", HKEY_CURRENT_USER, letter, false, "");
  EXPECT_EQ(letter, "D:\\");
  EXPECT_FALSE(ReadRegistryBool(drives + "\\Drive #2", "Checked", HKEY_CURRENT_USER, false, true));
  EXPECT_FALSE(ReadRegistryBool("\\software\\talvo\\Corvane\\Sectorion\\Automatic",
                                "Automatically fix problems", HKEY_CURRENT_USER, false, true));
}

TEST_F(SectorionTool, TheRowsAsAStoredTable) {
  TSectorionDiskDrives rows;
  EXPECT_TRUE(rows.Eof());
  rows.AppendRecord();
  EXPECT_EQ(rows.GetCurrentRecordNo(), 0);
  rows.SetFieldValue(0, std::string("C:\\"));
  rows.SetFieldValue(7, int64_t{6});
  rows.SetFieldValue(8, std::string("Problems detected:  Repairs are required"));
  EXPECT_EQ(rows.Items(0)->State, S::dsFailed);
  EXPECT_EQ(VarToStr(rows.GetFieldValue(10)), rows.Items(0)->Hash());
  EXPECT_EQ(rows.GetFieldName(10), "ItemID");
  EXPECT_EQ(rows.GetFieldType(1), TFieldType::ftDateTime);
  EXPECT_EQ(rows.GetFieldSize(0), 6);
  try {
    rows.GetFieldName(11);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (11)");
  }
  rows.SetCurrentRecordNo(5);
  EXPECT_TRUE(rows.Eof());
  EXPECT_EQ(rows.GetCurrentRecordNo(), 0) << "kept inside the list";
  rows.SetCurrentRecordNo(-1);
  try {
    rows.GetFieldValue(0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Collection current item index out of bounds (-1)");
  }
}

TEST_F(SectorionTool, RowsTellTheirResultsAndTheListsTheirDrives) {
  TSectorionToolOptions options("\\software\\talvo\\test");
  TSectorionDiskDrives& rows = options.DiskDrives();
  for (auto [drive, state] :
       {std::pair{"C:\\", S::dsLockedAndSkipped}, std::pair{"D:\\", S::dsRepairScheduled},
        std::pair{"E:\\", S::dsFailed}}) {
    TSectorionDiskDriveItem* row = rows.Add();
    row->SetDriveLetter(drive);
    row->State = state;
  }
  EXPECT_EQ(options.LockedDrivesList(), "C:\\, D:\\");
  EXPECT_EQ(options.LockedDrivesCount(), 2);
  EXPECT_EQ(options.FailedDrivesList(), "E:\\");
  EXPECT_EQ(options.RepairedDrivesList(), "");
  TSectorionDiskDriveItem& row = *rows.Items(0);
  EXPECT_EQ(row.LastTestResult(), "Never Tested");
  row.LastTestProblemsFound = 1;
  row.LastTestProblemsFixed = 2;
  EXPECT_EQ(row.LastTestResult(), "1 problem found, 2 problems fixed");
  // The hash follows the label.
  const std::string before = row.Hash();
  machine_.machine().update([](platform::MachineState& s) { s.drives[0].label = "SYSTEM"; });
  row.SetDriveLetter("C:\\");
  EXPECT_EQ(row.VolumeLabel(), "SYSTEM");
  EXPECT_NE(row.Hash(), before);
}

// Records the texts drawn (not the measuring) at 6 pixels a character and 12 a line.
class RecordingCanvas : public IItemCanvas {
 public:
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  void TextOut(int32_t x, int32_t y, std::string_view text) override {
    drawn.push_back({x, y, std::string(text)});
  }
  TItemSize TextExtent(std::string_view text) override {
    return {static_cast<int32_t>(text.size()) * 6, 12};
  }
  uint32_t TabbedTextOut(int32_t, int32_t, std::string_view, int32_t) override { return 0; }
  uint32_t TabbedTextExtent(std::string_view, int32_t) override { return 0; }
  int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t flags) override {
    if ((flags & drawtext::CalcRect) == 0) TextOut(rect.Left, rect.Top, text);
    return 12;
  }
  struct Drawn {
    int32_t x, y;
    std::string text;
  };
  std::vector<Drawn> drawn;

 private:
  TItemFont font_;
};

TEST_F(SectorionTool, DrawingARowShowsItsLinksAndChangesNoState) {
  TSectorionDiskDrives rows;
  TSectorionDiskDriveItem& row = *rows.Add();
  row.SetDriveLetter("C:\\");
  row.SetChecked(true);
  row.State = S::dsFailed;
  row.Status = "Problems detected:  Repairs are required";
  RecordingCanvas canvas;
  const TItemRect cell{100, 40, 400, 80};
  row.DrawItem(canvas, cell, cell, false, 0);
  row.DrawItem(canvas, cell, cell, false, 2);
  ASSERT_EQ(canvas.drawn.size(), 3u);
  EXPECT_EQ(canvas.drawn[0].text, "Local Disk (C:\\)");
  EXPECT_EQ(canvas.drawn[1].text, row.Status);
  EXPECT_EQ(canvas.drawn[2].text, "Click here to analyze and repair drive during next restart");
  EXPECT_EQ(canvas.drawn[2].y, 40 + 4 + 20);
  EXPECT_EQ(row.State, S::dsFailed) << "drawing changes no state";
  const TItemRect link = row.WithinAction(canvas, cell, 0, 2);
  EXPECT_EQ(link, (TItemRect{4, 24, 4 + 58 * 6, 36}));
  EXPECT_EQ(row.WithinAction(canvas, cell, 1, 2), kNoActionRect);

  row.State = S::dsRepairScheduled;
  row.Status = "Drive Locked: Analysis scheduled for next restart";
  canvas.drawn.clear();
  row.DrawItem(canvas, cell, cell, false, 2);
  ASSERT_EQ(canvas.drawn.size(), 2u);
  EXPECT_EQ(canvas.drawn[0].text, "Analysis on next restart is scheduled");
  EXPECT_EQ(canvas.drawn[1].text, "Click here to cancel scheduled repairs on next restart");
  EXPECT_EQ(row.WithinAction(canvas, cell, 0, 2), kNoActionRect);
  EXPECT_NE(row.WithinAction(canvas, cell, 1, 2), kNoActionRect);
  EXPECT_EQ(row.GetImageIndex(0, 1), 5);
  EXPECT_EQ(row.GetHeight(), 20);
}

TEST_F(SectorionTool, TheHealthQuotientFollowsTheCreditAndTheFailedDrives) {
  EXPECT_EQ(tool_->HealthQuotient(), 0) << "no statistics: only the date's score, never filled";
  tool_->SetAutoRepairCredit(Now() + 1);
  tool_->UpdateStatisticsData();
  EXPECT_EQ(tool_->HealthQuotient(), 0) << "while the credit runs";
  tool_->SetManualRepairCredit(Now() - 2);
  EXPECT_EQ(tool_->GetAutoRepairCredit(), tool_->GetManualRepairCredit());
  for (auto [failed, score] : {std::pair{0, 100}, std::pair{1, 75}, std::pair{10, 25}}) {
    tool_->DBStatistics().SetFailedDrivesCount(failed);
    EXPECT_EQ(tool_->HealthQuotient(), score) << failed << " failed drives";
  }
  EXPECT_EQ(tool_->SecurityQuotient(), 0);
  // The credits live in HKEY_LOCAL_MACHINE.
  EXPECT_NE(ReadRegistryDateTime("\\software\\talvo\\Corvane\\Sectorion", "ManualRepairCredit",
                                 HKEY_LOCAL_MACHINE, false, 0),
            0.0);
}

}  // namespace
}  // namespace nimbrel
