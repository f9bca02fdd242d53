// The disk defragmenter's check side against the fake engine: the analysis of the system drive
// (figures, progress that never moves back, the end in every case), the repair (its text, the
// figures it takes off, one end after an engine error), solid-state system drives, the options,
// the statistics, credits and the health quotient.
#include "tools/defrag/talvoDiskDefragTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/GenericTaskStatusItems.h"

namespace nimbrel {
namespace {

using test::FakeEngine;
using test::Request;

//! The scan's side of the callback: what the tool told it, in order.
class Homepage final : public IDiskDefragToolHomepageIntf {
 public:
  void Progress(bool& continueWork, int64_t position, int64_t total) override {
    positions.push_back(position);
    EXPECT_EQ(total, 100);
    continueWork = !cancelAt || position < cancelAt;
  }
  void AnalysisBegins() override { events.push_back("analysis begins"); }
  void AnalysisEnds(bool cancelled) override {
    events.push_back(std::string("analysis ends") + (cancelled ? " cancelled" : ""));
  }
  void RepairBegins() override { events.push_back("repair begins"); }
  void RepairEnds(bool /*cancelled*/) override { events.push_back("repair ends"); }
  std::vector<std::string> events;
  std::vector<int64_t> positions;
  int64_t cancelAt = 0;
};

//! The 17 figures of VolumeAnalyzed with the ones the rows read.
struct Figures {
  int64_t files = 0, excess = 0, fragmentedFiles = 0, fragmentedSize = 0, dataFiles = 0;
};

void SendVolumeAnalyzed(const dunmere::TEngineRequest& r, const Figures& f) {
  r.Analyze->VolumeAnalyzed(u"NTFS", 1 << 30, 1 << 29, 10, f.files, f.files + 10, 123456, 1,
                            f.fragmentedFiles, f.fragmentedFiles + 1, f.excess, 7, 0, 0,
                            f.fragmentedSize, 0, f.dataFiles, 0);
}

void SendPreDefrag(const dunmere::TEngineRequest& r, const Figures& f) {
  r.Defrag->PreDefragAnalysis(10, f.files, f.files + 10, 123456, 1, f.fragmentedFiles,
                              f.fragmentedFiles + 1, f.excess, 7, 0, 0, f.fragmentedSize, 0,
                              f.dataFiles, 0);
}

void SendVolumeDefragged(const dunmere::TEngineRequest& r, int64_t files, int64_t bytes,
                         int64_t dataFiles) {
  r.Defrag->VolumeDefragged(0, u"NTFS", 1 << 30, 1 << 29, 10, 100, 110, 123456, 0, files, files,
                            files * 2, 7, 3, files, bytes, 0, dataFiles, 0);
}

class DiskDefragTool : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    FakeEngine::Set(
        [this](int32_t ordinal, const void* arguments) { return Engine(ordinal, arguments); });
    TtalvoSSDTool::Instance().ScanForDrives(true);
  }
  void TearDown() override {
    TDiskDefragTool::Instance().WaitForThreads();
    FakeEngine::Set(nullptr);
    TDefragEngineLoader::Instance().SetLibraryFolder({});
  }

  //! The SSD scan answers the drive table's flags; other ordinals go to the test's script.
  int32_t Engine(int32_t ordinal, const void* arguments) {
    if (ordinal == 5) {
      const auto& r = *static_cast<const dunmere::TSSDRequest*>(arguments);
      std::string xml = "<ssd_drives><values>";
      for (const auto& d : platform::Machine::current()->state().drives) {
        xml += std::string("<drive><drive_id>") + d.letter + "</drive_id><is_ssd>" +
               (d.ssd ? "1" : "0") + "</is_ssd><trim_capable>" + (d.trim ? "1" : "0") +
               "</trim_capable></drive>";
      }
      xml += "</values></ssd_drives>";
      r.Scan->ScanBegin();
      r.Scan->SSDDrivesFound(platform::toUtf16(xml).c_str());
      r.Scan->ScanEnd();
      return dunmere::S_OK;
    }
    ordinals.push_back(ordinal);
    return script ? script(ordinal, Request(arguments)) : dunmere::E_NOINTERFACE;
  }

  std::unique_ptr<TtalvoDiskDefragTool> MakeTool(bool dataDefrag = false) {
    return std::make_unique<TtalvoDiskDefragTool>(dataDefrag, nullptr, nullptr, nullptr, nullptr,
                                                  &home, nullptr, TLogUsageType::tlutHomepage,
                                                  true);
  }
  //! Pumps the main loop until the tool's run is over and its threads have ended.
  void Wait(TtalvoDiskDefragTool& tool) {
    auto& loop = platform::mainLoop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!tool.ActionComplete() || TDiskDefragTool::Instance().RunningThreads() > 0) &&
           std::chrono::steady_clock::now() < until) {
      loop.processPending();
      loop.waitForWork(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(tool.ActionComplete());
  }
  void SetSystemDriveSSD() {
    platform::Machine::current()->update(
        [](platform::MachineState& s) { s.drives.front().ssd = true; });
    TtalvoSSDTool::Instance().ScanForDrives(true);
  }

  test::TempDir dir_;
  FakeEngine engine_;
  Homepage home;
  std::vector<int32_t> ordinals;
  std::function<int32_t(int32_t, const dunmere::TEngineRequest&)> script;
};

TEST_F(DiskDefragTool, AnalysesTheSystemDriveIntoItsRow) {
  script = [](int32_t, const dunmere::TEngineRequest& r) {
    EXPECT_EQ(r.Volume, u'C');
    EXPECT_EQ(r.IncludeFreeSpace, dunmere::kFalse);
    EXPECT_EQ(r.AnalyzeExt, nullptr) << "the check wants no file notices";
    EXPECT_NE(r.AnalyzeBitmap, nullptr);
    int32_t chunks = 0;
    r.AnalyzeBitmap->GetBitmapChunkCount(&chunks);
    EXPECT_EQ(chunks, 392);
    r.Analyze->AnalyzeBegin();
    r.Analyze->AnalyzeProgress(100, 200, 100, u"");  // 6 % of the drive
    r.Analyze->AnalyzeProgress(50, 210, 50, u"");    // 6 + 24 = 30 %
    r.Analyze->AnalyzeProgress(10, 200, 10, u"");    // an earlier phase again: held at 30
    r.Analyze->AnalyzeProgress(100, 220, 100, u"");  // 100 %
    SendVolumeAnalyzed(
        r, {.files = 920, .excess = 80, .fragmentedFiles = 40, .fragmentedSize = 4096000});
    return dunmere::S_OK;
  };
  auto tool = MakeTool();
  ASSERT_EQ(tool->DriveItems().Count(), 1);
  tool->AnalyzeDrives(true);
  Wait(*tool);
  EXPECT_EQ(home.events, (std::vector<std::string>{"analysis begins", "analysis ends"}));
  EXPECT_EQ(home.positions, (std::vector<int64_t>{6, 30, 30, 100}));
  TDiskDefragDriveItem& row = *tool->DriveItems().Items(0);
  EXPECT_TRUE(row.FAnalyzed);
  EXPECT_TRUE(row.FRootDrive);
  EXPECT_EQ(row.TotalFilesAnalyzed, 920);
  EXPECT_EQ(row.TotalExcessFragments, 80);
  EXPECT_EQ(row.FragFileCount, 40);
  EXPECT_EQ(row.SizeFragFiles, 4096000);
  EXPECT_DOUBLE_EQ(row.FileFragPct(), 8.0);
  EXPECT_EQ(row.FreeSpaceFragmentCount, 7);
  EXPECT_EQ(ordinals, (std::vector<int32_t>{2}));

  tool->UpdateStatisticsData();
  tool->SetLastQuickAnalysis(Now());
  const auto root = tool->RootDriveStatistics();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Fragmentation, 8);
  EXPECT_EQ(root->DriveFormat, TDriveFormat::dfNTFS);
  EXPECT_TRUE(tool->StatisticsValidAnalysis());
  EXPECT_NE(test::readFile(dir_.path() / "drives/C/ProgramData/talvo/logs/Common.log")
                .find("Disk defragmenter: drive (C:) is 8.00 % fragmented"),
            std::string::npos);
}

// However the engine fails, the check's wait ends: an engine error, a missing library, a call
// that returns without its end; the drive is then not analysed and marked cancelled.
TEST_F(DiskDefragTool, AnalysisEndsOnEveryFailure) {
  struct Case {
    const char* name;
    bool missingLibrary;
    std::function<int32_t(int32_t, const dunmere::TEngineRequest&)> engine;
  };
  const std::vector<Case> cases = {
      {"engine error", false,
       [](int32_t, const dunmere::TEngineRequest& r) {
         r.Analyze->AnalyzeError(4, u"The volume is dirty.");
         return dunmere::S_OK;
       }},
      {"library missing", true, nullptr},
      {"no end sent", false, [](int32_t, const dunmere::TEngineRequest&) { return dunmere::S_OK; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir empty;
    if (k.missingLibrary) TDefragEngineLoader::Instance().SetLibraryFolder(empty.path());
    script = k.engine;
    home.events.clear();
    auto tool = MakeTool();
    tool->AnalyzeDrives(true);
    Wait(*tool);
    EXPECT_EQ(home.events,
              (std::vector<std::string>{"analysis begins", "analysis ends cancelled"}));
    EXPECT_TRUE(tool->GetCancelled());
    EXPECT_FALSE(tool->DriveItems().Items(0)->FAnalyzed);
    EXPECT_TRUE(tool->DriveItems().Items(0)->FCanceled);
    // Nothing was measured, and the check says so instead of a figure.
    EXPECT_EQ(tool->NotMeasured().rfind("drive (C:) was not analyzed: ", 0), 0u)
        << tool->NotMeasured();
    TDefragEngineLoader::Instance().SetLibraryFolder({});
  }
}

// The credit covers what the engine moves: a repair that left the drive fragmented (items the
// engine does not move) does not hide that fragmentation.
TEST_F(DiskDefragTool, ARepairThatLeftTheDriveFragmentedSaysSo) {
  struct Case {
    int64_t filesDefragged;  // each takes away two excess fragments
    bool leftAProblem;
  };
  for (const Case& c : {Case{0, true}, Case{40, true}, Case{100, false}}) {
    SCOPED_TRACE(c.filesDefragged);
    script = [&](int32_t, const dunmere::TEngineRequest& r) {
      r.Defrag->DefragBegin();
      // 200 excess fragments over 920 files: 17.9 %.
      SendPreDefrag(r, {.files = 920, .excess = 200, .fragmentedFiles = 100});
      SendVolumeDefragged(r, c.filesDefragged, 1000, 0);
      return dunmere::S_OK;
    };
    auto tool = MakeTool();
    tool->DefragRepair(8, true);
    Wait(*tool);
    EXPECT_EQ(tool->RepairLeftAProblem(), c.leftAProblem);
  }
}

// A solid-state system drive has no row: nothing is analysed and the run ends at once.
TEST_F(DiskDefragTool, SolidStateSystemDriveHasNoRow) {
  SetSystemDriveSSD();
  auto tool = MakeTool();
  EXPECT_EQ(tool->DriveItems().Count(), 0);
  EXPECT_TRUE(tool->RootIsSSD());
  tool->AnalyzeDrives(true);
  EXPECT_TRUE(tool->ActionComplete()) << "ended without waiting for anything";
  EXPECT_EQ(home.events, (std::vector<std::string>{"analysis begins", "analysis ends"}));
  tool->DefragRepair(8, true);
  EXPECT_TRUE(tool->ActionComplete());
  EXPECT_TRUE(ordinals.empty());
  EXPECT_EQ(tool->NotMeasured(), "") << "a solid-state drive needs no figure";
}

// The statistics stored a drive's letter in either case: its row finds its last defragmentation
// all the same.
TEST_F(DiskDefragTool, TheLastDefragmentationIsFoundWhateverTheCaseOfTheStoredLetter) {
  for (const char stored : {'C', 'c'}) {
    SCOPED_TRACE(stored);
    const TDateTime when = 46000.25 + stored;
    auto tool = MakeTool();
    ASSERT_EQ(tool->DriveItems().Count(), 1);
    tool->DriveItems().Items(0)->FLastDefrag = when;
    tool->UpdateStatisticsData();
    ASSERT_NE(tool->DBStatistics().Record(0), nullptr);
    tool->DBStatistics().Record(0)->DiskLetter = stored;
    tool->BuildDriveItems();  // the rows made again, their dates from the statistics
    ASSERT_EQ(tool->DriveItems().Count(), 1);
    EXPECT_EQ(tool->DriveItems().Items(0)->DriveLetter(), 'C');
    EXPECT_DOUBLE_EQ(tool->DriveItems().Items(0)->FLastDefrag, when);
  }
}

TEST_F(DiskDefragTool, RepairDefragmentsTheSystemDriveAndReportsIt) {
  script = [](int32_t ordinal, const dunmere::TEngineRequest& r) {
    EXPECT_EQ(ordinal, 4);
    EXPECT_EQ(r.DefragPause, nullptr) << "the check's repair cannot be paused";
    EXPECT_EQ(r.DefragExt, nullptr);
    r.Defrag->DefragBegin();
    r.Defrag->DefragProgress(50, 240, 50, u"C:\\big.bin");
    SendPreDefrag(r, {.files = 920, .excess = 80, .fragmentedFiles = 40, .fragmentedSize = 5000});
    // More files than were counted: the count stays at 0.
    SendVolumeDefragged(r, 55, 9000, 0);
    return dunmere::S_OK;
  };
  auto tool = MakeTool();
  tool->DefragRepair(8, true);
  Wait(*tool);
  EXPECT_EQ(home.events, (std::vector<std::string>{"repair begins", "repair ends"}));
  EXPECT_EQ(tool->RepairResultsDescription(), "Defragmented 55 files on drive (C:).");
  TDiskDefragDriveItem& row = *tool->DriveItems().Items(0);
  EXPECT_EQ(row.FragFileCount, 0);
  EXPECT_EQ(row.SizeFragFiles, 0);
  EXPECT_EQ(row.OrigFragFileCount, 40);
  EXPECT_EQ(row.TotalFilesDefragged, 55);
  EXPECT_TRUE(row.FDefragAnalysisComplete);
  EXPECT_GT(row.FLastDefrag, 0);
  EXPECT_EQ(home.positions.front(), 2 + 14 + 14 + 35);
}

// An engine error ends the repair once: the worker's end event that follows starts no drive and
// does not end the repair a second time.
TEST_F(DiskDefragTool, RepairEndsOnceAfterAnEngineError) {
  script = [](int32_t, const dunmere::TEngineRequest& r) {
    r.Defrag->DefragError(5, u"The volume cannot be taken for writing.");
    return dunmere::S_OK;
  };
  auto tool = MakeTool();
  tool->DefragRepair(8, true);
  Wait(*tool);
  EXPECT_EQ(home.events, (std::vector<std::string>{"repair begins", "repair ends"}));
  EXPECT_TRUE(tool->DriveItems().Items(0)->FCanceled);
  EXPECT_EQ(ordinals.size(), 1u);
}

// The repair's text, by variant and count (the singular for exactly 1).
TEST(DiskDefragRepairText, Forms) {
  EXPECT_EQ(DefragRepairText(false, 'C', 1, 0), "Defragmented 1 file on drive (C:).");
  EXPECT_EQ(DefragRepairText(false, 'C', 0, 0), "Defragmented 0 files on drive (C:).");
  EXPECT_EQ(DefragRepairText(false, 'D', 12345, 0), "Defragmented 12,345 files on drive (D:).");
  EXPECT_EQ(DefragRepairText(true, 'C', 1, 1),
            "Defragmented 1 file on drive (C:). Re-aligned 1 file on drive (C:).");
  EXPECT_EQ(DefragRepairText(true, 'C', 2, 0),
            "Defragmented 2 files on drive (C:). Re-aligned 0 files on drive (C:).");
}

// Without a threshold of its own the repair takes every drive at or above it.
TEST_F(DiskDefragTool, RepairThresholdSelectsDrives) {
  auto tool = MakeTool();
  TDiskDefragDriveItem& row = *tool->DriveItems().Items(0);
  row.TotalFilesAnalyzed = 92;
  row.TotalExcessFragments = 8;  // exactly 8 %
  script = [](int32_t, const dunmere::TEngineRequest& r) {
    r.Defrag->DefragError(9, u"Cancelled.");
    return dunmere::S_OK;
  };
  tool->DefragRepair(9, false);
  Wait(*tool);
  EXPECT_TRUE(ordinals.empty());
  tool->DefragRepair(8, false);
  Wait(*tool);
  EXPECT_EQ(ordinals, (std::vector<int32_t>{4}));
}

// A cancel from the scan's callback reaches the engine at its next question.
TEST_F(DiskDefragTool, CancelTravelsToTheEngine) {
  bool cancelSeen = false;
  script = [&](int32_t, const dunmere::TEngineRequest& r) {
    r.Analyze->AnalyzeProgress(100, 210, 100, u"");
    dunmere::WordBool cancel = dunmere::kFalse;
    r.Analyze->QueryCancel(&cancel);
    cancelSeen = cancel != 0;
    r.Analyze->AnalyzeCancelled();
    return dunmere::S_OK;
  };
  home.cancelAt = 1;
  auto tool = MakeTool();
  tool->AnalyzeDrives(true);
  Wait(*tool);
  EXPECT_TRUE(cancelSeen);
  EXPECT_FALSE(tool->DriveItems().Items(0)->FAnalyzed);
  EXPECT_EQ(home.events.back(), "analysis ends cancelled");
}

// The options: the checked drives and the switches are written when the tool goes; the
// credits live under HKEY_LOCAL_MACHINE, the options under HKEY_CURRENT_USER.
TEST_F(DiskDefragTool, OptionsAndCredits) {
  {
    auto tool = MakeTool();
    tool->SetDeleteJunkFiles(true);
  }
  std::string selected;
  ReadRegistryString(TtalvoDiskDefragTool::kOptionsKey, "Selected drives", HKEY_CURRENT_USER,
                     selected, false, "");
  EXPECT_EQ(selected, "C");
  EXPECT_TRUE(ReadRegistryBool(TtalvoDiskDefragTool::kOptionsKey, "Delete Junk Files",
                               HKEY_CURRENT_USER, false, false));
  auto tool = MakeTool();
  EXPECT_TRUE(tool->DeleteJunkFiles());
  EXPECT_FALSE(tool->DefragFreeSpace()) << "written but never read back";

  const TDateTime later = Now() + 2;
  tool->SetManualRepairCredit(later);
  EXPECT_DOUBLE_EQ(ReadRegistryDateTime(TtalvoDiskDefragTool::kOptionsKey, "AutoRepairCredit",
                                        HKEY_LOCAL_MACHINE, false, 0),
                   later);
  EXPECT_DOUBLE_EQ(tool->GetActualRepairCredit(), later);
  EXPECT_EQ(tool->HealthQuotient(), 0) << "a credit ahead gives 0";
  auto data = MakeTool(true);
  EXPECT_EQ(data->OptionsKey(), TtalvoDiskDefragTool::kDataOptionsKey);
  EXPECT_DOUBLE_EQ(data->GetActualRepairCredit(), 0);
}

}  // namespace
}  // namespace nimbrel
