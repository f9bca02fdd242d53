// The disk defragmenter's interactive operations against the fake engine: a file-list run, a
// single-drive analysis with its progress window, resuming a paused run, the junk-file step
// without a stored clean-up analysis, the threshold filter and the summary, and the counts the
// drive rows ask for.
#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include <chrono>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/defrag/DefragAnalyzeProgressIntf.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragMap.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/GenericTaskStatusItems.h"
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel {
namespace {

using test::FakeEngine;
using test::Request;

// Drives a real TtalvoDiskDefragTool while FakeEngine answers its engine calls. A test assigns
// script, which plays the engine by calling the callbacks in the request, then starts an operation
// on the tool. Wait pumps the main loop until the action is complete and no worker thread remains.
// Afterwards the test compares the recorded ordinals, the drive rows and what the small host and
// window stubs counted. The script runs on a worker thread, so what it writes is read after Wait,
// or through atomics when the test must act during the call.
struct SelectedHost final : IDiskDefragToolSelectedIntf {
  void DefragSelectedBegins() override { ++begins; }
  void DefragSelectedProgress(int64_t, int32_t, bool&, bool&, const std::string&) override {}
  int begins = 0;
};

// Records what the analysis sends to its window. QueryAnalyzeCancel answers 0 each time, so the
// run goes through to its end.
struct ProgressWindow final : IAnalyzeVolumeProgressIntf {
  void SetAnalyzeProgress(int32_t percent) override { percents.push_back(percent); }
  int16_t QueryAnalyzeCancel() override { return 0; }
  void EndAnalyzeProgress() override { ++ended; }
  std::vector<int32_t> percents;
  int ended = 0;
};

// Builds a fresh machine folder and a tool with rows for each test. The engine handler captures
// the fixture, so no worker may outlive it.
class InteractiveOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine has to be current before InitFoundation and before BuildDriveItems, which makes
    // the rows the tests look up by drive letter.
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    FakeEngine::Set([this](int32_t ordinal, const void* arguments) -> int32_t {
      // Ordinals from 5 up are refused without being recorded, so the ordinals list holds just the
      // calls below 5 that the tests compare.
      if (ordinal >= 5) return dunmere::E_NOINTERFACE;
      ordinals.push_back(ordinal);
      // With no script the call is still recorded but fails, which lets a test prove that an
      // operation made no engine call at all.
      return script ? script(ordinal, Request(arguments)) : dunmere::E_NOINTERFACE;
    });
    // No map, histogram or other display is attached; the one host passed is selected, which
    // counts the starts.
    tool =
        std::make_unique<TtalvoDiskDefragTool>(false, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               &selected, TLogUsageType::tlutNone, false);
    tool->BuildDriveItems();
  }
  void TearDown() override {
    // Workers must finish first: they may still be inside the handler that is removed below, and
    // that handler uses members of this fixture.
    TDiskDefragTool::Instance().WaitForThreads();
    tool.reset();
    FakeEngine::Set(nullptr);
    // The opener may capture locals of the test body, which are gone by now, so it must not stay
    // registered for the next test.
    SetAnalyzeProgressOpener({});
    platform::Machine::setCurrent(nullptr);
  }
  // Both conditions are needed: the action can be complete while a worker is still leaving, and a
  // worker can be gone while its last event is still queued. After 20 seconds the loop gives up,
  // and the expectations that follow show the unfinished state.
  void Wait() {
    auto& loop = platform::mainLoop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!tool->ActionComplete() || TDiskDefragTool::Instance().RunningThreads() > 0) &&
           std::chrono::steady_clock::now() < until) {
      loop.processPending();
      // The wait is cut to 1 ms so that the thread count and the deadline are looked at again even
      // when nothing is queued.
      loop.waitForWork(std::chrono::milliseconds(1));
    }
  }

  test::TempDir dir_;
  FakeEngine engine_;
  SelectedHost selected;
  std::unique_ptr<TtalvoDiskDefragTool> tool;
  std::vector<int32_t> ordinals;
  // Replaces the engine's behaviour for one test; it is called with the ordinal and the decoded
  // request, and its result goes back to the tool.
  std::function<int32_t(int32_t, const dunmere::TEngineRequest&)> script;
};

TEST_F(InteractiveOperations, AFileListIsOneEngineCallOverTheJoinedNames) {
  ASSERT_NE(tool->DriveItems().ItemByDriveLetter('C'), nullptr);
  std::u16string targets;
  bool subfolders = false, ext = true;
  script = [&](int32_t, const dunmere::TEngineRequest& r) {
    targets = r.Targets;
    subfolders = r.IncludeSubfolders != 0;
    // One flag covers three optional callbacks, so the later EXPECT_FALSE proves that none of them
    // was passed.
    ext = r.DefragExt != nullptr || r.DefragPause != nullptr || r.DefragBitmap != nullptr;
    r.Defrag->DefragError(5, u"Access is denied");
    return dunmere::S_OK;
  };
  // The first path has a small drive letter and still finds the row of C, yet the engine receives
  // both paths exactly as they were given.
  tool->DefragSelectedFileList({"c:\\Users\\a.txt", "C:\\Windows\\b.log"});
  EXPECT_EQ(tool->CurrentOperation(), 144);
  EXPECT_EQ(tool->CurrentIndex(),
            tool->DriveItems().ItemByDriveLetter('C')->Index());  // the first file's drive
  EXPECT_EQ(selected.begins, 1);
  Wait();
  // Two files make a single call with ordinal 3, not one call per file.
  EXPECT_EQ(ordinals, std::vector<int32_t>{3});
  EXPECT_EQ(targets, u"c:\\Users\\a.txt|C:\\Windows\\b.log");
  EXPECT_TRUE(subfolders);
  EXPECT_FALSE(ext);
  EXPECT_TRUE(tool->ActionComplete());  // an error is the only end a file-list run reports

  ordinals.clear();
  tool->DefragSelectedFileList({});
  EXPECT_TRUE(ordinals.empty());
}

TEST_F(InteractiveOperations, AFileListOnADriveWithoutARowStillStarts) {
  script = [](int32_t, const dunmere::TEngineRequest& r) {
    r.Defrag->DefragError(3, u"The path was not found");
    return dunmere::S_OK;
  };
  tool->DefragSelectedFileList({"Q:\\nowhere.bin"});
  // Without a matching row the index is Count(), one past the last row, so it must not be used to
  // fetch an item. The engine call is made all the same.
  EXPECT_EQ(tool->CurrentIndex(), tool->DriveItems().Count());
  Wait();
  EXPECT_EQ(ordinals, std::vector<int32_t>{3});
}

TEST_F(InteractiveOperations, ASingleDriveAnalysisFeedsAndEndsItsProgressWindow) {
  ProgressWindow window;
  std::string openedFor;
  SetAnalyzeProgressOpener([&](const std::string& volumeName, bool dataDefrag) {
    // The suffix makes the later comparison with the bare volume name also prove that dataDefrag
    // was false.
    openedFor = volumeName + (dataDefrag ? " data" : "");
    return &window;
  });
  script = [](int32_t, const dunmere::TEngineRequest& r) {
    EXPECT_EQ(r.Volume, u'C');
    EXPECT_NE(r.AnalyzeExt, nullptr);
    r.Analyze->AnalyzeBegin();
    r.Analyze->AnalyzeProgress(50, 210, 50, u"");
    // The 5 in this list is what the row must show as FragFileCount once the main loop has
    // delivered the result.
    r.Analyze->VolumeAnalyzed(u"NTFS", 1 << 30, 1 << 29, 10, 100, 110, 123456, 1, 5, 6, 9, 7, 0, 0,
                              4096, 0, 0, 0);
    return dunmere::S_OK;
  };
  TDiskDefragDriveItem* c = tool->DriveItems().ItemByDriveLetter('C');
  tool->AnalyzeDriveItem(c->Index(), "C", c->FVolumeName, c->FDriveFormat, c->FClusterSize, true,
                         false);
  EXPECT_EQ(tool->CurrentOperation(), 1);
  Wait();
  EXPECT_EQ(openedFor, c->FVolumeName);
  EXPECT_FALSE(window.percents.empty());
  // Exactly one end is expected: none would leave the window open, and a second would reach a
  // window that is already finished.
  EXPECT_EQ(window.ended, 1);
  EXPECT_TRUE(c->FAnalyzed);
  EXPECT_EQ(c->FragFileCount, 5);
}

// The window may free the tool while a drive is being defragmented: the worker's end event then
// finds no tool (under the sanitizer a call into the freed tool fails the test).
TEST_F(InteractiveOperations, AToolFreedWhileADriveIsDefragmentedIsNeverCalledBack) {
  // Atomics let the two threads take turns: the worker reports that it is inside the engine, and
  // the test decides when it may leave.
  std::atomic<bool> entered{false}, release{false};
  script = [&](int32_t ordinal, const dunmere::TEngineRequest&) {
    EXPECT_EQ(ordinal, 4);
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return dunmere::S_OK;
  };
  ASSERT_GT(tool->DriveItems().Count(), 0);
  tool->DriveItems().Items(0)->SetChecked(true);
  // The status steps are built from the checked rows, so the row is checked first and the steps
  // are populated before the run starts.
  tool->PopulateSelectedStatusItems(false);
  tool->DefragSelectedDrives(false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // This loop only sleeps and does not pump the main loop, so events queued so far are delivered
  // after the tool has been freed.
  while (!entered && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(entered);
  // The tool goes while the worker is held inside the engine call. Setting release first could let
  // the worker finish before the reset, and the test would no longer cover this case.
  tool.reset();
  release = true;
  auto& loop = platform::mainLoop();
  // The script refers to locals of this test, so the worker has to be gone before the function
  // returns. The deadline is shared with the loop above.
  while (TDiskDefragTool::Instance().RunningThreads() > 0 &&
         std::chrono::steady_clock::now() < until) {
    loop.processPending();
    loop.waitForWork(std::chrono::milliseconds(1));
  }
  // The thread count can reach zero before the last queued event has run, so the queue is emptied
  // once more.
  loop.processPending();
  EXPECT_EQ(TDiskDefragTool::Instance().RunningThreads(), 0);
}

TEST_F(InteractiveOperations, WhilePausedARunOnlyResumes) {
  tool->SetPaused(true);
  // In the paused state the call clears the pause and returns, without looking for checked drives
  // or starting a worker.
  tool->DefragSelectedDrives(false);
  EXPECT_FALSE(tool->GetPaused());
  EXPECT_TRUE(ordinals.empty());
}

TEST_F(InteractiveOperations, TheJunkFileStepWithoutAStoredAnalysisEndsCanceled) {
  tool->SetDeleteJunkFiles(true);
  TDiskDefragDriveItems& rows = tool->DriveItems();
  // With every row unchecked the junk-file step is the only one, which the count of 1 below
  // confirms.
  for (int32_t i = 0; i < rows.Count(); ++i) rows.Items(i)->SetChecked(false);
  tool->PopulateSelectedStatusItems(false);
  TGenericTaskStatusItems& steps = tool->StatusItems();
  ASSERT_EQ(steps.Count(), 1);
  EXPECT_EQ(steps.GetItem(0)->Caption, "Deleting junk files");
  EXPECT_EQ(steps.GetItem(0)->Position(), 25);
  tool->DefragSelectedDrives(true);
  Wait();
  EXPECT_TRUE(tool->ActionComplete());
  // The canceled step does not hold up the run: the action as a whole still completes.
  EXPECT_EQ(steps.GetItem(0)->Status(), TGenericTaskStatus::tsCanceled);
  EXPECT_EQ(steps.GetItem(0)->StatusDesc, "Canceled");
  EXPECT_TRUE(ordinals.empty());  // no drive was checked
}

TEST_F(InteractiveOperations, ThresholdFilterAndSummary) {
  TDiskDefragDriveItems& rows = tool->DriveItems();
  ASSERT_GE(rows.Count(), 1);
  // The row is added after BuildDriveItems and is expected at the end of the list, which the loop
  // over the middle rows below relies on.
  TDiskDefragDriveItem* extra = rows.Add();
  extra->SetDriveLetter('E');
  struct Fill {
    TDiskDefragDriveItem* row;
    int64_t excess;  // of 100 files: the fragmentation is excess / (excess + 100)
    bool complete;
  };
  // One drive lies above both thresholds and the other between them, so lowering the threshold
  // from 8 to 7 changes only the second.
  const Fill fills[] = {{rows.Items(0), 11, true}, {extra, 8, false}};
  for (const Fill& f : fills) {
    f.row->TotalFilesAnalyzed = 100;
    f.row->TotalExcessFragments = f.excess;
    f.row->FDefragAnalysisComplete = f.complete;
  }
  // Rows between the first and the added one get no analyzed files, so they cannot add to the
  // selected count, however many drives the machine has.
  for (int32_t i = 1; i < rows.Count() - 1; ++i) rows.Items(i)->TotalFilesAnalyzed = 0;
  tool->FilterResultsWithThreshold(8);  // 11/111 = 9.9 % and 8/108 = 7.4 %
  EXPECT_TRUE(rows.Items(0)->GetChecked());
  EXPECT_FALSE(extra->GetChecked());
  tool->FilterResultsWithThreshold(7);
  EXPECT_TRUE(extra->GetChecked());

  bool all = true;
  int32_t selectedCount = 0, finished = 0;
  // The outputs start with values that differ from the expected ones, so the call must write all
  // three. Two rows are checked and one is complete, hence all is false.
  tool->GetSummaryInfo(all, selectedCount, finished);
  EXPECT_EQ(selectedCount, 2);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(all);
  extra->FDefragAnalysisComplete = true;
  extra->FCanceled = true;  // a cancelled drive has not finished
  tool->GetSummaryInfo(all, selectedCount, finished);
  EXPECT_EQ(finished, 1);
}

TEST_F(InteractiveOperations, CountsTheRowsAskFor) {
  TDiskDefragDriveItem* c = tool->DriveItems().ItemByDriveLetter('C');
  c->FBootDefragCount = 3;
  // The letter is matched without regard to case, and a drive without a row counts as 0 rather
  // than failing.
  EXPECT_EQ(tool->GetPendingBootTimeFileCount("c"), 3);
  EXPECT_EQ(tool->GetPendingBootTimeFileCount("Q"), 0);

  EXPECT_EQ(tool->GetUserFailFileCount("C"), 0);  // the key is made when missing
  const std::string key =
      std::string(TtalvoDiskDefragTool::kOptionsKey) + "\\C\\User mode fail list";
  EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, key, false));
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // The count is the number of subkeys below the drive's list, so two created keys give 2.
  ASSERT_TRUE(reg.CreateKey(key + "\\one"));
  ASSERT_TRUE(reg.CreateKey(key + "\\two"));
  EXPECT_EQ(tool->GetUserFailFileCount("C"), 2);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

TEST_F(InteractiveOperations, AnAnalysisPaintsTheMapAndTheHistogramOfTheTool) {
  int owner = 0;
  TDefragMap map(&owner);
  TDefragPicture image;
  map.SetImage(&image);
  THistogramImage histogram;
  int histogramRefreshes = 0;
  histogram.OnRefresh = [&] { ++histogramRefreshes; };
  // This replaces the fixture's tool with one that has a map and a histogram. The new tool has no
  // rows yet, so BuildDriveItems has to run again.
  tool = std::make_unique<TtalvoDiskDefragTool>(true, &map, &histogram, nullptr, nullptr, nullptr,
                                                nullptr, TLogUsageType::tlutNone, false);
  tool->BuildDriveItems();
  // Every fourth cell is F and the rest f, which gives three contiguous cells for each fragmented
  // one. The pixel check below asks for a ratio of only 1.5.
  std::u16string text(kDefragMapCells, u'f');
  for (size_t i = 0; i < text.size(); i += 4) text[i] = u'F';
  // Each character carries its value plus one, so 51 is read back as 50. The text is passed as a C
  // string, where a zero character would end it.
  std::u16string data(kDefragMapCells, static_cast<char16_t>(51));  // value 50 each
  script = [&](int32_t, const dunmere::TEngineRequest& r) {
    r.Analyze->AnalyzeBegin();
    r.Analyze->AnalyzeProgress(10, 220, 10, u"");
    int32_t chunks = 0, dataChunks = 0;  // the engine asks first, as the real one does
    r.AnalyzeBitmap->GetBitmapChunkCount(&chunks);
    r.AnalyzeBitmap->GetDataBitmapChunkCount(&dataChunks);
    EXPECT_EQ(chunks, kDefragMapCells);
    EXPECT_EQ(dataChunks, kDefragMapCells);
    r.AnalyzeBitmap->SetBitmap(text.c_str());
    r.AnalyzeBitmap->SetDataBitmap(data.c_str());
    r.Analyze->VolumeAnalyzed(u"NTFS", 1 << 30, 1 << 29, 10, 100, 110, 123456, 1, 5, 6, 9, 7, 0, 0,
                              4096, 0, 3, 0);
    return dunmere::S_OK;
  };
  TDiskDefragDriveItem* c = tool->DriveItems().ItemByDriveLetter('C');
  tool->AnalyzeDriveItem(c->Index(), "C", c->FVolumeName, c->FDriveFormat, c->FClusterSize, true,
                         true);
  Wait();
  int red = 0, blue = 0;
  for (uint32_t px : image.Pixels) {
    red += px == map.FragColor;
    blue += px == map.ContColor;
  }
  EXPECT_GT(red, 1000);
  EXPECT_GT(blue, 3 * red / 2);
  EXPECT_EQ(tool->DataBitmap()[0], 50);
  EXPECT_GT(histogramRefreshes, 0);
  // All data values are equal, so the bars are equally high and two points just above the baseline
  // have the same colour.
  EXPECT_EQ(histogram.Picture.Pixel(kHistogramLeft + 10, kHistogramBottom - 2),
            histogram.Picture.Pixel(kHistogramLeft + 200, kHistogramBottom - 2));
  EXPECT_NE(histogram.Picture.Pixel(kHistogramLeft + 10, kHistogramBottom - 2),
            histogram.Picture.Pixel(kHistogramLeft + 10, kHistogramTop + 2));  // half height
  EXPECT_FALSE(c->DefragMap().Empty());  // the row keeps a copy of the map
}

}  // namespace
}  // namespace nimbrel
