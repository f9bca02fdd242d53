// The memory optimizer on a machine folder: the working-set pass and its progress, cancelling,
// the measured result, the program mode, statistics, credits and the health quotient.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/datetime.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/defrag/talvoMemDefragTool.h"

namespace nimbrel {
namespace {

// Runs the memory optimizer on a simulated machine whose memory figures and processes a test sets
// through SetMachine. MakeTool has to follow, because the tool measures memory when it is made and
// later compares the result with that figure. DefragMemoryEx calls the connected callbacks before
// it returns, so the recorded events and positions can be checked straight away. The tests then
// look at the tool's figures, the machine's processes and the registry values of the run. Health,
// credits and statistics are tested without running a pass.
constexpr int64_t MiB = int64_t{1} << 20;
constexpr const char* kOptionsKey = "\\software\\talvo\\Corvane\\Ramwright";

// The mark of a running pass lies under HKEY_LOCAL_MACHINE, while the time of the last run is kept
// for the user.
bool InProgressValueExists() {
  return RegistryValueExists(HKEY_LOCAL_MACHINE, TMemDefragBasicTool::kCorvaneKey,
                             TMemDefragBasicTool::kInProgressValue, false);
}

// A missing value reads as 0, so a result of 0.0 in the tests means that no run was recorded.
TDateTime LastRun() {
  return ReadRegistryDateTime(TMemDefragBasicTool::kRamwrightKey,
                              TMemDefragBasicTool::kLastRunValue, HKEY_CURRENT_USER, false, 0);
}

//! A machine of the user "User" with the memory and processes a test gives, pauses off.
class MemoryOptimizer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    // The switch is static and outlives the fixture, so TearDown turns the pauses on again for
    // whatever runs next.
    TMemDefragBasicTool::SetPausesEnabled(false);
  }
  void TearDown() override {
    TMemDefragBasicTool::SetPausesEnabled(true);
    platform::Machine::setCurrent(nullptr);
  }

  //! count processes of user with a working set of workingSet bytes each.
  void SetMachine(int64_t total, int64_t avail, int count, const char* user, int64_t workingSet) {
    // The update gives back an error that is true on failure, hence ASSERT_FALSE. A failed
    // assertion leaves only this helper, not the calling test.
    ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
      s.userName = "User";
      s.memory.totalPhys = static_cast<uint64_t>(total);
      s.memory.availPhys = static_cast<uint64_t>(avail);
      // The list is replaced, not extended, so a test can call this once per case.
      s.processes.clear();
      for (int i = 0; i < count; ++i) {
        platform::ProcessEntry p;
        // The identifiers run 1000, 1004, 1008 and so on: distinct, and multiples of four as on
        // Windows.
        p.pid = static_cast<uint32_t>(1000 + 4 * i);
        p.userName = user;
        p.imagePath = "C:\\Program Files\\app" + std::to_string(i) + ".exe";
        p.workingSet = static_cast<uint64_t>(workingSet);
        s.processes.push_back(p);
      }
    }));
  }

  // The callbacks write to the fixture, and positions_ and events_ are not cleared here, so a test
  // that makes several tools clears them itself.
  std::unique_ptr<TtalvoMemDefragTool> MakeTool() {
    auto tool =
        std::make_unique<TtalvoMemDefragTool>(kOptionsKey, TLogUsageType::tlutHomepage, true);
    tool->OnDefragBegin = [this] {
      events_.push_back("begin");
      // The mark has to be read during the callback, because it is gone again once DefragMemoryEx
      // returns.
      inProgressAtBegin_ = InProgressValueExists();
    };
    tool->OnProgress = [this](int32_t position, int32_t max, const std::string& msg) {
      positions_.push_back(position);
      EXPECT_EQ(max, 100);
      EXPECT_EQ(msg, "Allocating Memory");
      // The hook runs inside the pass, so a test can stop the pass or change the machine at a
      // chosen position.
      if (onProgress_) onProgress_(position);
    };
    tool->OnDefragEnd = [this] { events_.push_back("end"); };
    return tool;
  }

  test::TempDir dir_;
  std::vector<std::string> events_;
  std::vector<int32_t> positions_;
  std::function<void(int32_t)> onProgress_;
  bool inProgressAtBegin_ = false;
};

TEST_F(MemoryOptimizer, WorkingSetPassReportsEveryProcessAndRecordsItsEnd) {
  // 50 sets of 2 MB are 100 MB, so the available memory must grow from 100 to 200 MB.
  SetMachine(1000 * MiB, 100 * MiB, 50, "User", 2 * MiB);
  auto tool = MakeTool();
  const TDateTime before = Now();
  tool->DefragMemoryEx(0);

  std::vector<int32_t> expected;
  // Process i of 50 reports i * 100 / 50, which gives 0, 2, up to 98. The closing 100 is a report
  // of its own.
  for (int32_t p = 0; p <= 98; p += 2) expected.push_back(p);
  expected.push_back(100);
  EXPECT_EQ(positions_, expected);
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "end"}));
  EXPECT_TRUE(inProgressAtBegin_) << "the pass marks itself while it runs";
  EXPECT_FALSE(InProgressValueExists());
  // Dates count in days, so 1.0 / 86400 is one second. It allows for a stored time that has lost
  // its fraction of a second.
  EXPECT_GE(LastRun(), before - 1.0 / 86400);
  EXPECT_EQ(tool->LastRunDate(), LastRun());

  EXPECT_FALSE(tool->Cancelled());
  EXPECT_EQ(tool->RepairResultsDescription(), "Recovered 100 MB of system memory.");
  EXPECT_EQ(tool->FreeMemory(), 200 * MiB);
  EXPECT_EQ(tool->OrigFreeMemory(), 100 * MiB) << "measured when the tool was made";
  // 200 of 1000 MB are free, so the share in use is 0.8.
  EXPECT_DOUBLE_EQ(tool->Fragmentation(), 0.8);
  for (const platform::ProcessEntry& p : platform::machineProcesses()) EXPECT_EQ(p.workingSet, 0u);
}

TEST_F(MemoryOptimizer, AWorkingSetPassWritesTheMachineStateOnceAsEachTrimWouldHave) {
  SetMachine(1000 * MiB, 500 * MiB, 60, "User", 0);
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    for (size_t i = 0; i < s.processes.size(); ++i) {
      // Sets of every size, some empty, every third process another user's; together more
      // than the memory not available, so the available memory reaches the total.
      s.processes[i].workingSet = (i % 5) * 7 * static_cast<uint64_t>(MiB) + i;
      // Sixty sets hold 840 MB, of which the user's forty hold 560 MB and a few bytes. That
      // exceeds the 500 MB not available, so the result must stop at the total.
      if (i % 3 == 2) s.processes[i].userName = "Alice";
    }
  }));
  // The same machine, each process trimmed by itself: one write of machine.json each.
  test::TempDir reference;
  // The copy is taken after the setup and before any trim, so both machines start from the same
  // state.
  std::filesystem::copy_file(dir_ / "machine.json", reference / "machine.json");
  // The first machine is kept so that the same object can be made current again after the
  // reference run.
  const auto machine = platform::Machine::current();
  platform::Machine::setCurrent(platform::Machine::open(reference.path()));
  {
    test::FileReplacements writes(reference.path(), "machine.json");
    for (const platform::ProcessEntry& p : platform::machineProcesses()) {
      // These are the two rights that emptying a working set asks of a process handle.
      constexpr uint32_t kAccess =
          platform::processaccess::SetQuota | platform::processaccess::QueryInformation;
      if (platform::HANDLE handle = platform::openProcess(kAccess, false, p.pid)) {
        platform::emptyWorkingSet(handle);
        platform::closeHandle(handle);
      }
    }
    // Of 60 processes 20 belong to the other user. Of the remaining 40, process 0 has an empty
    // set, since (0 % 5) * 7 MB + 0 is 0, and an empty set causes no write. That leaves 39.
    EXPECT_EQ(writes.count(), 39) << "the user's processes with a working set";
  }
  platform::Machine::setCurrent(machine);

  // Counting starts before the tool is made, so the single write expected below also proves that
  // making the tool writes nothing.
  test::FileReplacements writes(dir_.path(), "machine.json");
  auto tool = MakeTool();
  tool->DefragMemoryEx(0);
  EXPECT_EQ(writes.count(), 1);
  // Comparing the whole text shows that the one combined write leaves the same processes and
  // memory as the 39 separate ones.
  EXPECT_EQ(test::readFile(dir_ / "machine.json"), test::readFile(reference / "machine.json"));
  EXPECT_EQ(tool->FreeMemory(), 1000 * MiB);
}

TEST_F(MemoryOptimizer, StopDefragEndsThePassAfterTheCurrentProcess) {
  struct Case {
    const char* user;  // whose processes run: the user's can be trimmed, Alice's not
    const char* text;
  };
  // Four processes of 1 MB are handled before the pass stops. When they are the user's, 4 MB are
  // recovered and reported despite the cancel; when they are Alice's, nothing is recovered and the
  // text says so.
  const Case cases[] = {{"Alice", "Canceled."}, {"User", "Recovered 4 MB of system memory."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    positions_.clear();
    events_.clear();
    SetMachine(1000 * MiB, 100 * MiB, 10, c.user, 1 * MiB);
    auto tool = MakeTool();
    // The cancel comes from another thread, as a skip of the check would.
    onProgress_ = [&](int32_t position) {
      // The join makes sure that the cancel has been set before the callback returns, so the pass
      // always stops at the same process.
      if (position == 30) std::thread([&] { tool->StopDefrag(); }).join();
    };
    tool->DefragMemoryEx(0);
    // Ten processes give steps of 10. After 30 the pass goes directly to the closing 100.
    EXPECT_EQ(positions_, (std::vector<int32_t>{0, 10, 20, 30, 100}));
    EXPECT_EQ(events_, (std::vector<std::string>{"begin", "end"}));
    EXPECT_TRUE(tool->Cancelled());
    EXPECT_EQ(LastRun(), 0.0) << "a cancelled pass is not a run";
    EXPECT_FALSE(InProgressValueExists());
    EXPECT_EQ(tool->RepairResultsDescription(), c.text);
    // The hook refers to this case's tool, which is destroyed at the end of the loop body, so it
    // must not stay set.
    onProgress_ = nullptr;
  }
}

TEST_F(MemoryOptimizer, MemoryThatShrinksDuringThePassCountsAsNoneRecovered) {
  SetMachine(1000 * MiB, 300 * MiB, 4, "User", 10 * MiB);
  auto tool = MakeTool();
  onProgress_ = [](int32_t position) {
    // The memory is taken once, at the first report. Taking 200 MB at each report would carry the
    // unsigned figure below zero.
    if (position != 0) return;
    // Another program takes more than the pass frees.
    ASSERT_FALSE(platform::Machine::current()->update(
        [](platform::MachineState& s) { s.memory.availPhys -= 200 * MiB; }));
  };
  tool->DefragMemoryEx(0);
  // 300 MB less the 200 taken plus the 40 freed are 140. That is 160 below the start, and the
  // description shows 0 rather than a negative amount.
  EXPECT_EQ(tool->FreeMemory(), 140 * MiB);
  EXPECT_EQ(tool->RepairResultsDescription(), "Recovered 0 bytes of system memory.");
  // A pass that recovers nothing still counts as a run, unlike a cancelled one.
  EXPECT_GT(LastRun(), 0.0);
}

TEST_F(MemoryOptimizer, WithoutTheProcessStatusLibraryThePassStillRuns) {
  SetMachine(1000 * MiB, 100 * MiB, 4, "User", 10 * MiB);
  ASSERT_FALSE(platform::Machine::current()->update(
      [](platform::MachineState& s) { s.os.platformId = 1; }));  // the 9x family has no PSAPI.dll
  auto tool = MakeTool();
  tool->DefragMemoryEx(0);
  // The four processes are still walked in steps of 25, although none can be trimmed; the first
  // working set is checked below as unchanged.
  EXPECT_EQ(positions_, (std::vector<int32_t>{0, 25, 50, 75, 100}));
  EXPECT_EQ(tool->RepairResultsDescription(), "Recovered 0 bytes of system memory.");
  EXPECT_EQ(platform::machineProcesses().at(0).workingSet, static_cast<uint64_t>(10 * MiB));
}

TEST_F(MemoryOptimizer, ProgramModeWithoutTheProgramRunsItsHundredAndOneSteps) {
  SetMachine(1000 * MiB, 100 * MiB, 3, "User", 10 * MiB);
  auto tool = MakeTool();
  tool->DefragMemoryEx(1);
  // This is an assertion because front and back below need a list that is not empty.
  ASSERT_EQ(positions_.size(), 101u);
  EXPECT_EQ(positions_.front(), 0);
  EXPECT_EQ(positions_.back(), 100);
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "end"}));
  EXPECT_EQ(LastRun(), 0.0) << "only the working-set pass records its end";
  EXPECT_FALSE(InProgressValueExists());
  EXPECT_EQ(platform::machineProcesses().at(0).workingSet, static_cast<uint64_t>(10 * MiB));

  // The start was tried in the folder of the program file and failed at once.
  bool tried = false;
  for (const platform::CommandLogEntry& line : platform::readCommandLog()) {
    // The path is quoted, as a folder name may contain spaces, and the log entry must match it
    // exactly.
    if (line.commandLine == "\"" + ExeFolder() + "quillane.exe\"") {
      tried = true;
      EXPECT_FALSE(line.note.empty()) << "the start failed";
    }
  }
  EXPECT_TRUE(tried);
}

TEST_F(MemoryOptimizer, HealthQuotientFromTheShareInUseUnlessACreditRuns) {
  struct Case {
    int64_t availMiB;   // of 1000
    double creditDays;  // the actual credit relative to now; 0: none
    int32_t health;
  };
  // The availability is given and the share in use is scored: 130 of 1000 available means 87 % in
  // use. The cases at 46 % and 51 % fall into different bands, 75 and 50.
  const Case cases[] = {
      {130, 0, 25},   // 87 % in use
      {540, 0, 75},   // 46 %
      {950, 0, 100},  // 5 %
      {490, 0, 50},   // 51 %
      {130, -1, 25},  // a credit that has passed changes nothing
      {540, 1, 0},    // while a credit lies ahead the quotient is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.availMiB) + " " + std::to_string(c.creditDays));
    SetMachine(1000 * MiB, c.availMiB * MiB, 0, "User", 0);
    auto tool = MakeTool();
    // No credit has to be passed as 0. Adding 0 days to Now() would store a real date instead.
    tool->SetAutoRepairCredit(c.creditDays != 0 ? Now() + c.creditDays : 0);
    EXPECT_EQ(tool->HealthQuotient(), c.health);
    EXPECT_EQ(tool->SecurityQuotient(), 0);
  }
}

TEST_F(MemoryOptimizer, NoTotalMemoryMeansNoShareInUse) {
  SetMachine(0, 0, 0, "User", 0);
  auto tool = MakeTool();
  EXPECT_EQ(tool->TotalMemory(), 0);
  // With a total of 0 the share cannot be divided out; it is defined as 0, both here and in the
  // statistics below.
  EXPECT_EQ(tool->Fragmentation(), 0.0);
  EXPECT_EQ(tool->HealthQuotient(), 100) << "the score of 0 % in use";
  tool->UpdateStatisticsData();
  EXPECT_EQ(tool->DBStatistics().GetFragmentation(), 0.0);
}

TEST_F(MemoryOptimizer, FiguresNoMachineHasMeasureNothing) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* what;
    uint64_t total, avail;
    bool measured;
  };
  // The figures are checked in relation to each other and to the signed range. The last case is
  // the limit that still counts: available equal to total.
  const std::vector<Case> cases = {
      {"no memory", 0, 0, false},
      {"more available than there is", 1000 * kMiB, 2000 * kMiB, false},
      {"beyond a signed count", UINT64_MAX, 100 * kMiB, false},
      {"all of it available", 1000 * kMiB, 1000 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
      s.memory.totalPhys = c.total;
      s.memory.availPhys = c.avail;
    }));
    auto tool = MakeTool();
    EXPECT_EQ(tool->MemoryMeasured(), c.measured);
    // These bounds hold whether or not the figures were measured. Computed directly, 2000
    // available of 1000 would give a share of -1.
    EXPECT_GE(tool->TotalMemory(), 0);
    EXPECT_GE(tool->Fragmentation(), 0.0);
    EXPECT_LE(tool->Fragmentation(), 1.0);
  }
}

TEST_F(MemoryOptimizer, AnOfflineMachineMeasuresNoMemory) {
  // The status a running machine would have, on a machine that is not running.
  SetMachine(1000 * MiB, 100 * MiB, 0, "User", 0);
  ASSERT_FALSE(
      platform::Machine::current()->update([](platform::MachineState& s) { s.offline = true; }));
  // A failed call must also leave the sizes at 0, so a caller that ignores the result sees no
  // memory rather than old figures.
  TMemoryStatusEx status;
  EXPECT_FALSE(GetMemoryStatus(status));
  EXPECT_EQ(status.ullTotalPhys, 0u);
  EXPECT_EQ(status.ullAvailPhys, 0u);
  auto tool = MakeTool();
  EXPECT_FALSE(tool->MemoryMeasured());
  EXPECT_EQ(tool->TotalMemory(), 0);
  EXPECT_EQ(tool->FreeMemory(), 0);

  ASSERT_FALSE(
      platform::Machine::current()->update([](platform::MachineState& s) { s.offline = false; }));
  EXPECT_TRUE(GetMemoryStatus(status));
  // A new tool is needed here, because the first one measured while the machine was offline.
  EXPECT_TRUE(MakeTool()->MemoryMeasured());
}

TEST_F(MemoryOptimizer, ManualCreditAlsoWritesTheAutomaticOne) {
  SetMachine(1000 * MiB, 500 * MiB, 0, "User", 0);
  auto tool = MakeTool();
  EXPECT_EQ(tool->GetActualRepairCredit(), 0.0);
  const TDateTime manual = Now() + 0.5;
  tool->SetManualRepairCredit(manual);
  // The dates are compared exactly, so storing and reading a credit must not round it.
  EXPECT_EQ(tool->GetManualRepairCredit(), manual);
  EXPECT_EQ(tool->GetAutoRepairCredit(), manual);
  EXPECT_EQ(ReadRegistryDateTime(kOptionsKey, "AutoRepairCredit", HKEY_CURRENT_USER, false, 0),
            manual);

  const TDateTime later = manual + 1;
  tool->SetAutoRepairCredit(later);
  EXPECT_EQ(tool->GetManualRepairCredit(), manual) << "the automatic credit writes itself only";
  // With the manual credit one day earlier, the automatic one is the credit in effect.
  EXPECT_EQ(tool->GetActualRepairCredit(), later);
  EXPECT_EQ(tool->AutoRepairCreditDefaultDelta(), 24);
}

TEST_F(MemoryOptimizer, TheToolAsTheScanMakesIt) {
  SetMachine(4096 * MiB, 532 * MiB, 0, "User", 0);
  std::unique_ptr<IMemDefragTool> made =
      MakeMemDefragTool(kOptionsKey, true, TLogUsageType::tlutHomepage);
  // The factory gives back the interface; the cast reaches members of the concrete tool. The
  // pointer does not own anything and is valid as long as made is.
  auto* tool = dynamic_cast<TtalvoMemDefragTool*>(made.get());
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->GetRealToolID(), 12);
  EXPECT_TRUE(tool->AsSlaveTool);
  EXPECT_EQ(tool->GetLogUsage(), TLogUsageType::tlutHomepage);
  EXPECT_EQ(tool->ManualOptions().OptionsKey(), std::string(kOptionsKey) + "\\Manual Options");
  EXPECT_EQ(tool->AutomaticOptions().OptionsKey(),
            std::string(kOptionsKey) + "\\Automatic Options");
  EXPECT_EQ(tool->Duration(), 10);
  EXPECT_EQ(tool->ETA(), "< 1 minute");
  EXPECT_EQ(tool->TotalMemory(), 4096 * MiB);
  // 4096 less 532 available leaves 3564 in use.
  EXPECT_EQ(tool->MemoryInUse(), 3564 * MiB);

  // Statistics: the live figures once updated; nothing is stored, so a load makes them absent.
  EXPECT_FALSE(tool->StatisticsAvailable());
  tool->UpdateStatisticsData();
  EXPECT_TRUE(tool->StatisticsAvailable());
  EXPECT_EQ(tool->DBStatistics().GetFreeMemory(), 532 * MiB);
  tool->SetLastQuickAnalysis(Now());
  EXPECT_TRUE(tool->StatisticsValidAnalysis());
  EXPECT_GT(tool->LastQuickAnalysis(), 0.0);
  tool->LoadResults(TOperationMode::tomQuick);
  EXPECT_FALSE(tool->StatisticsAvailable());
  EXPECT_EQ(tool->LastQuickAnalysis(), 0.0);
}

TEST(MemDefragStatistics, XmlRoundTripAndPropertiesByName) {
  TMemDefragToolDBStatistics stats;
  // The total is 2 to the power of 32, one more than an unsigned 32-bit number can hold, so a
  // narrowed value would show at once.
  stats.SetTotalMemory(4294967296);
  stats.SetFreeMemory(1073741824);
  // Day, month, hour, minute and second all differ, so exchanged parts would change the text
  // compared below.
  stats.SetLastQuickRepair(StatStrToDateTime("03/04/2024 05:06:07"));
  const std::string xml = stats.GetCustomData();
  EXPECT_NE(xml.find("<TotalMemory>4294967296</TotalMemory>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<FreeMemory>1073741824</FreeMemory>"), std::string::npos) << xml;

  TMemDefragToolDBStatistics back;
  back.SetCustomData(xml);
  EXPECT_EQ(back.GetTotalMemory(), 4294967296);
  EXPECT_EQ(back.GetFreeMemory(), 1073741824);
  EXPECT_EQ(StatDateTimeToStr(back.GetLastQuickRepair()), "03/04/2024 05:06:07");
  // 1073741824 / 4294967296 is 0.25. In this record the figure is the free share, whereas the
  // tool's own Fragmentation is the share in use.
  EXPECT_DOUBLE_EQ(back.GetFragmentation(), 0.25) << "the free share";
  EXPECT_EQ(back.GetPropertyByName("TotalMemory"), TtalvoVariant(int64_t{4294967296}));
  // Property names are found regardless of case, and an unknown name gives Null instead of an
  // error.
  EXPECT_EQ(back.GetPropertyByName("fragmentation"), TtalvoVariant(0.25));
  EXPECT_TRUE(VarIsNull(back.GetPropertyByName("Other")));
  // A number given as text is converted. The value is 2 to the power of 31, just past the signed
  // 32-bit range.
  back.SetPropertyByName("FreeMemory", TtalvoVariant(std::string("2147483648")));
  EXPECT_EQ(back.GetFreeMemory(), 2147483648);
  EXPECT_NE(back.GetCustomData().find("<FreeMemory>2147483648</FreeMemory>"), std::string::npos);

  // Empty or missing values keep what the record holds; a document of another root is not read.
  TMemDefragToolDBStatistics partial;
  partial.SetTotalMemory(7);
  // The empty element must not be read as 0, which would replace the 7 already held.
  partial.SetCustomData("<Statistics><TotalMemory></TotalMemory></Statistics>");
  EXPECT_EQ(partial.GetTotalMemory(), 7);
  TMemDefragToolDBStatistics other;
  other.SetCustomData("<Other><TotalMemory>9</TotalMemory></Other>");
  EXPECT_EQ(other.GetTotalMemory(), 0);
}

}  // namespace
}  // namespace nimbrel
