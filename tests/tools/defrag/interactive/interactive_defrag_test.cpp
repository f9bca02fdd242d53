// The defragmenter's interactive operations on a fresh demo machine whose data drive is clean
// (no planted damage), through the real engine: defragmenting D: with step rows, and a saved
// boot-time list that writes harrowick.cfg and the BootExecute line and reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "support/test_support.h"
#include "tools/defrag/DefragEngineLoader.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/GenericTaskStatusItems.h"
#include "tools/defrag/talvoDiskDefragTool.h"
#include "tools/defrag/talvoSSDTool.h"
#include "tools/demo/demo_machine.h"

namespace nimbrel {
namespace {

// These tests drive the defragmenter tool against a demo machine built in a temporary folder, then
// check the outcome both in the tool's own objects and in what was left behind. The fixture makes
// that machine current and scans its drives before a test creates a tool. Operations that use
// worker threads are started with a call and finished in Wait, which runs the main loop on the
// test thread. After that a test reads rows and summaries from the tool, file chains from the disk
// image, or the config file and registry values, often through a second tool that has to load them
// afresh.
constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class InteractiveDefrag : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so TearDown
  // must cope with a machine that was never set.
  void SetUp() override {
    root_ = dir_.path() / "machine";
    demo::MakeOptions options;
    options.plantDamage = false;
    ASSERT_TRUE(demo::makeDemoMachine(root_, options));
    platform::Machine::setCurrent(platform::Machine::open(root_));
    InitFoundation();
    TDefragEngineLoader::Instance().SetLibraryFolder(test::binaryDir() / "src/products/nimbrel");
    TtalvoSSDTool::Instance().ScanForDrives(true);
  }
  // The loader, the tool singleton and the current machine outlive the test, so they are put back
  // here. Waiting comes first, so that no worker thread is still running when the engine folder
  // and the machine are taken away.
  void TearDown() override {
    TDiskDefragTool::Instance().WaitForThreads();
    TDefragEngineLoader::Instance().SetLibraryFolder({});
    platform::Machine::setCurrent(nullptr);
  }

  std::unique_ptr<TtalvoDiskDefragTool> MakeTool() {
    auto tool =
        std::make_unique<TtalvoDiskDefragTool>(false, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, TLogUsageType::tlutNone, false);
    tool->BuildDriveItems();
    return tool;
  }
  // Completion needs both the tool's flag and a thread count of zero, since either can lag behind
  // the other. The test thread has to process the main loop's pending work itself, and the
  // 60-second limit turns a hang into a failure. The ASSERT leaves only this function, so the
  // caller's checks still run after a timeout.
  static void Wait(TtalvoDiskDefragTool& tool) {
    auto& loop = platform::mainLoop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!tool.ActionComplete() || TDiskDefragTool::Instance().RunningThreads() > 0) &&
           std::chrono::steady_clock::now() < until) {
      loop.processPending();
      loop.waitForWork(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(tool.ActionComplete());
  }
  // A key that cannot be opened gives an empty list. Empty strings are dropped so that comparisons
  // see only real entries, in their stored order.
  std::vector<std::string> BootExecute() {
    std::vector<std::string> lines;
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (reg.OpenKeyReadOnly(kSessionManager)) reg.ReadMultiString("BootExecute", &lines);
    std::erase(lines, std::string());
    return lines;
  }
  //! harrowick.cfg as text (it is UTF-16LE without a byte-order mark).
  std::string ConfigText() {
    // The file name is appended directly, so the folder must already end in a separator. An
    // unreadable file gives an empty string, which makes a search for an expected line fail.
    std::string folder = CommonDataFolder();
    std::error_code ec;
    const auto bytes = platform::readWholeFile(folder + "harrowick.cfg", ec);
    if (!bytes) return {};
    // The size test keeps the two index reads in range for a very short file, and the casts make
    // the comparison with 0xFF independent of whether the bytes are signed.
    EXPECT_FALSE(bytes->size() >= 2 && static_cast<uint8_t>((*bytes)[0]) == 0xFF &&
                 static_cast<uint8_t>((*bytes)[1]) == 0xFE);
    return DecodeDefragConfigBytes(*bytes);
  }

  test::TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(InteractiveDefrag, CheckedDataDriveIsDefragmentedWithStepRows) {
  // The name is in the directory's 8.3 form: BACKUP padded with spaces to eight characters, then
  // ZIP, without a dot.
  const auto before = demo::fat32RootFileChain(root_ / "images" / "D.img", "BACKUP  ZIP");
  ASSERT_GT(before.size(), 2u);
  // A chain such as 5, 6, 7 passes, while 5, 6, 9 fails because 9 is not 6 + 1. Empty and
  // one-element chains pass too, so the length is checked separately before and after the run.
  auto contiguous = [](const std::vector<uint32_t>& chain) {
    for (size_t i = 1; i < chain.size(); ++i)
      if (chain[i] != chain[i - 1] + 1) return false;
    return true;
  };
  ASSERT_FALSE(contiguous(before));

  auto tool = MakeTool();
  TDiskDefragDriveItems& rows = tool->DriveItems();
  TDiskDefragDriveItem* d = rows.ItemByDriveLetter('D');
  ASSERT_NE(d, nullptr);
  // Leaves D: as the one checked row whatever the defaults were; the step rows are then built from
  // this selection, so it must come first.
  for (int32_t i = 0; i < rows.Count(); ++i) rows.Items(i)->SetChecked(rows.Items(i) == d);
  tool->PopulateSelectedStatusItems(false);
  TGenericTaskStatusItems& steps = tool->StatusItems();
  ASSERT_EQ(steps.Count(), 2);
  EXPECT_EQ(steps.GetItem(0)->Caption, "Analyze " + d->FVolumeName);
  EXPECT_EQ(steps.GetItem(1)->Caption, "Defragment " + d->FVolumeName);
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(steps.GetItem(i)->Status(), TGenericTaskStatus::tsPending);
    EXPECT_EQ(steps.GetItem(i)->StatusDesc, "Pending");
  }

  std::vector<std::string> seen;
  // Records each change of status text once in a row: repeated "Defragmenting..." notifications
  // leave a single entry. It is attached before the run starts so that the early stages are
  // caught.
  steps.OnItemChangedVisual = [&](TtalvoItemFound* item, int32_t) {
    auto* step = dynamic_cast<TGenericTaskStatusItem*>(item);
    if (step != nullptr && (seen.empty() || seen.back() != step->StatusDesc))
      seen.push_back(step->StatusDesc);
  };
  tool->DefragSelectedDrives(true);
  Wait(*tool);

  EXPECT_FALSE(tool->GetCancelled());
  EXPECT_EQ(steps.GetItem(0)->Status(), TGenericTaskStatus::tsComplete);
  EXPECT_EQ(steps.GetItem(0)->StatusDesc, "Complete");
  EXPECT_EQ(steps.GetItem(1)->Status(), TGenericTaskStatus::tsComplete);
  EXPECT_EQ(steps.GetItem(1)->StatusDesc, "Complete");
  EXPECT_NE(steps.GetItem(1)->Summary.find("[before defrag]"), std::string::npos);
  // The drive's rows went through mapping, then defragmenting, then complete.
  const auto mapping = std::find(seen.begin(), seen.end(), "Mapping volume...");
  const auto defragmenting = std::find(seen.begin(), seen.end(), "Defragmenting...");
  EXPECT_NE(mapping, seen.end());
  EXPECT_NE(defragmenting, seen.end());
  // Both searches return the first match, so this compares when each stage was first seen. A
  // missing text would give the end position, which is why both are tested against it first.
  EXPECT_LT(mapping, defragmenting);
  EXPECT_EQ(seen.back(), "Complete");

  // The starting values are the opposite of what is expected, so a call that filled in nothing
  // would fail the checks.
  bool allComplete = false;
  int32_t selected = 0, finished = 0;
  tool->GetSummaryInfo(allComplete, selected, finished);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(allComplete);

  // The chain is read again from the image itself, so the result does not rest on the tool's own
  // report. An equal length shows that the file kept all its clusters.
  const auto after = demo::fat32RootFileChain(root_ / "images" / "D.img", "BACKUP  ZIP");
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(contiguous(after));
  // The -n option checks without writing to the image. Output is discarded and the shell prints
  // only the exit status, so a clean file system yields "0" and a newline.
  EXPECT_EQ(test::commandOutput("fsck.fat -n '" + (root_ / "images" / "D.img").string() +
                                "' >/dev/null 2>&1; echo $?"),
            "0\n");
}

// Flattens the callbacks into one list of strings, so a single comparison covers their order,
// number and text; position 0 of 2 becomes "0/2 " followed by the text.
struct BootTimeRecorder final : IDiskDefragToolBootTimeDefragIntf {
  void BootTimeBegin() override { events.push_back("begin"); }
  void BootTimeProgress(int32_t position, int32_t total, const std::string& text) override {
    events.push_back(std::to_string(position) + "/" + std::to_string(total) + " " + text);
  }
  void BootTimeEnd() override { events.push_back("end"); }
  std::vector<std::string> events;
};

TEST_F(InteractiveDefrag, TheDataVariantsAnalysisFillsTheHistogramFromTheEnginesDataMap) {
  TtalvoDiskDefragTool tool(true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            TLogUsageType::tlutNone, false);
  tool.BuildDriveItems();
  TDiskDefragDriveItem* c = tool.DriveItems().ItemByDriveLetter('C');
  ASSERT_NE(c, nullptr);
  tool.AnalyzeDrives(true);
  Wait(tool);
  ASSERT_TRUE(c->FAnalyzed);
  // The demo's C: holds files out of name order; the engine's data map says where.
  ASSERT_GT(c->DataFragFileCount, 0);
  const auto& values = tool.DataBitmap();
  // This check also rejects an empty bitmap, which the upper-limit check after it would let
  // through.
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int32_t v) { return v > 0; }));
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](int32_t v) { return v <= 100; }));
}

TEST_F(InteractiveDefrag, SavedBootTimeListWritesTheFileAndTheBootExecuteLine) {
  const std::vector<std::string> bootBefore = BootExecute();
  {
    auto tool = MakeTool();
    tool->LoadBootTimeConfigItems(nullptr);
    TDefragBootTimeItems& list = tool->BootTimeConfigItems();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(tool->AddBootTimeDefragFile("D:\\backup.zip", TDefragObjectType::dotSinglePass));
    // The same path in other letter case is refused even with a different type, so the list keeps
    // its first entry and old.log becomes item 1.
    EXPECT_FALSE(tool->AddBootTimeDefragFile("d:\\BACKUP.ZIP", TDefragObjectType::dotPermanent));
    EXPECT_TRUE(
        tool->AddBootTimeDefragFile("C:\\Users\\Public\\old.log", TDefragObjectType::dotPermanent));
    list.GetItem(1)->SetChecked(false);  // disabled: kept aside, not handed to the program
    BootTimeRecorder progress;
    tool->SaveBootTimeConfigItems(&progress);
    EXPECT_EQ(progress.events,
              (std::vector<std::string>{"begin", "0/2 Saving Boot-Time defrag options",
                                        "1/2 Saving Boot-Time defrag options", "end"}));
  }
  // The first tool is gone by now, so everything checked from here on was really stored. The
  // single-pass file is listed under FileOnce, and FileNum is 0 because the one permanent entry is
  // unchecked.
  const std::string cfg = ConfigText();
  EXPECT_NE(cfg.find("Enabled=1\r\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("FileOnceNum=1\r\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("FileOnce1=D:\\backup.zip\r\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("FileNum=0\r\n"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("old.log"), std::string::npos) << cfg;

  std::vector<std::string> boot = BootExecute();
  std::vector<std::string> expected = bootBefore;
  // The new line must come after the existing ones, which keep their content and order.
  expected.push_back("harrowick C:\\Windows\\system32");
  EXPECT_EQ(boot, expected);
  std::string disabled;
  // The unchecked entry is kept in the user's registry branch as path=type, which lets a later
  // load restore it with its type.
  ReadRegistryString(std::string(TtalvoDiskDefragTool::kOptionsKey) + "\\Boot-Time\\Disabled", "0",
                     HKEY_CURRENT_USER, disabled, false, "");
  EXPECT_EQ(disabled, "C:\\Users\\Public\\old.log=dotPermanent");

  {
    auto tool = MakeTool();
    BootTimeRecorder progress;
    tool->LoadBootTimeConfigItems(&progress);
    TDefragBootTimeItems& list = tool->BootTimeConfigItems();
    // The list is put together again from both places: the enabled entry from the config file and
    // the disabled one from the registry.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(0)->FileName(), "D:\\backup.zip");
    EXPECT_EQ(list.GetItem(0)->DefragType, TDefragObjectType::dotSinglePass);
    EXPECT_TRUE(list.GetItem(0)->GetChecked());
    EXPECT_EQ(list.GetItem(1)->FileName(), "C:\\Users\\Public\\old.log");
    EXPECT_EQ(list.GetItem(1)->DefragType, TDefragObjectType::dotPermanent);
    EXPECT_FALSE(list.GetItem(1)->GetChecked());
    EXPECT_EQ(progress.events.size(), 4u);
    // Loading ends its count at 2/2, whereas saving two entries reported 0/2 and 1/2.
    EXPECT_EQ(progress.events[2], "2/2 Loading Boot-Time defrag options");

    // Emptied, the list disables the file and takes the line out again.
    tool->RemoveAllBootTimeConfigItems();
    tool->SaveBootTimeConfigItems(nullptr);
  }
  EXPECT_NE(ConfigText().find("Enabled=0\r\n"), std::string::npos);
  EXPECT_EQ(BootExecute(), bootBefore);
}

TEST_F(InteractiveDefrag, SystemFilesAreHiddenRowsOfOneFrequency) {
  auto tool = MakeTool();
  tool->LoadBootTimeConfigItems(nullptr);
  EXPECT_EQ(tool->GetSystemFileFrequency(), TDefragObjectType::dotSinglePass);
  // Without at least one hive the prefix loop below would pass without checking anything.
  ASSERT_FALSE(tool->RegistryHives().empty());
  for (const std::string& hive : tool->RegistryHives())
    EXPECT_EQ(hive.rfind("c:\\windows\\system32\\config\\", 0), 0u) << hive;
  tool->SetDefragmentMFT(true);
  tool->SetDefragmentRegistryHives(true);
  TDefragBootTimeItems& list = tool->BootTimeConfigItems();
  const int32_t systemRows = list.Count();
  // One row for the MFT and one for each hive, so five hives would give six rows.
  EXPECT_EQ(systemRows, 1 + static_cast<int32_t>(tool->RegistryHives().size()));
  for (int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_FALSE(list.GetItem(i)->GetVisible());
    EXPECT_EQ(list.GetItem(i)->DefragType, TDefragObjectType::dotSinglePass);
  }
  EXPECT_EQ(list.GetItem(0)->FileName(), "C:\\$MFT");
  // The new frequency has to reach rows already in the list, not just ones added later.
  tool->SetSystemFileFrequency(TDefragObjectType::dotPermanent);
  for (int32_t i = 0; i < list.Count(); ++i)
    EXPECT_EQ(list.GetItem(i)->DefragType, TDefragObjectType::dotPermanent);
  // Only the hive rows go; the MFT row stays as the single entry.
  tool->SetDefragmentRegistryHives(false);
  EXPECT_EQ(list.Count(), 1);

  tool->SaveBootTimeConfigItems(nullptr);
  // A second tool starts without the first one's settings, so the flags and frequency it reports
  // must come from what was saved. The reloaded row must also still be known as the MFT, not as an
  // ordinary file.
  auto again = MakeTool();
  again->LoadBootTimeConfigItems(nullptr);
  EXPECT_TRUE(again->GetDefragmentMFT());
  EXPECT_FALSE(again->GetDefragmentRegistryHives());
  EXPECT_EQ(again->GetSystemFileFrequency(), TDefragObjectType::dotPermanent);
  ASSERT_EQ(again->BootTimeConfigItems().Count(), 1);
  EXPECT_EQ(again->BootTimeConfigItems().GetItem(0)->SysFileType,
            TtalvoDefragSytemFileType::tdfstMFT);
}

}  // namespace
}  // namespace nimbrel
