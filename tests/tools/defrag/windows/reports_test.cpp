// The report windows and the drive rows on Qt's offscreen platform, on drive rows filled as an
// analysis and a defragmentation leave them: their texts, the lists they bind (and leave intact),
// the tip, moving rows between the two lists of the defragmentation report, and their pictures
// under artifacts/defrag/.
#include "tools/defrag/DefragReports.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <cstring>
#include <filesystem>

#include "components/components_test_support.h"
#include "components/talvoVirtualTreeView.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "resources/tools_defrag.h"
#include "support/test_support.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragMap.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DiskDefragCollections.h"

namespace nimbrel {
namespace {

// Fills drive rows with figures and painted maps, hands them to the grid or a report form, and
// compares the form's texts, bindings and counts with those figures. FillRow is the common source,
// so its numbers reappear in the expected texts. The forms work on the row's own lists rather than
// on copies, which is why the tests look at the row again after a form closes or moves items. Pump
// lets the widgets lay out and paint before Save grabs a picture.
void Pump(int ms = 30) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The assertion returns from this helper alone: a picture that cannot be written fails the test,
// but its caller carries on.
void Save(QWidget& widget, const std::string& name) {
  const std::filesystem::path dir = test::binaryDir() / "artifacts" / "defrag";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(
      widget.grab().toImage().save(QString::fromStdString((dir / (name + ".png")).string())));
}

std::string Text(QLabel* label) { return label->text().toStdString(); }

// The text must match a whole label. isVisibleTo leaves out labels hidden by themselves or by a
// parent below root, and works even when root itself is not shown.
bool ShowsText(QWidget& root, const std::string& text) {
  for (QLabel* l : root.findChildren<QLabel*>())
    if (l->text().toStdString() == text && l->isVisibleTo(&root)) return true;
  return false;
}

//! A platter painted from a map text: system files first, then files, some of them fragmented.
TDefragPicture Platter(int fragmentedEvery) {
  // The map is given just an address as its owner; a static keeps that address valid for the whole
  // run.
  static int owner = 0;
  TDefragMap map(&owner);
  TDefragPicture image;
  map.SetImage(&image);
  // Cells 0 to 15 are M, cells up to 249 are f or F, and the rest are o. With fragmentedEvery 5
  // the F cells are 20, 25 and so on to 245, 46 in all; with 23 they are 23 to 230, just 10, so a
  // defragmented platter looks clearly different. The argument is a divisor and must not be 0.
  for (int i = 0; i < kDefragMapCells; ++i) {
    char16_t c = i < 16 ? u'M' : (i < 250 ? u'f' : u'o');
    if (i >= 16 && i < 250 && i % fragmentedEvery == 0) c = u'F';
    map.MarkCluster(i, ClusterTypeOfMapChar(c), false);
  }
  return image;
}

TDefragPicture DataMap() {
  THistogramImage histogram;
  TDefragDataBitmap values{};
  // Gives a scattered but repeatable pattern within 0 to 89: the first cells get 0, 29, 58, 87,
  // 26. As 29 and 90 share no factor, a value comes back only after 90 cells.
  for (int i = 0; i < kDefragMapCells; ++i) values[static_cast<size_t>(i)] = (i * 29) % 90;
  PaintDefragHistogram(histogram.Picture, values, 'C', int64_t{40} << 30, {});
  return histogram.Picture;
}

class DefragReportWindows : public ::testing::Test {
 protected:
  // Writes files at the paths the report items name, with sizes that follow the name's length:
  // report.docx has 11 characters and gets 4096 + 11000 = 15096 bytes. They are on disk before the
  // machine is opened and made current.
  void SetUp() override {
    for (const char* name : {"report.docx", "video.mp4", "archive.zip", "setup.log"})
      test::writeFile(dir_.path() / "drives" / "C" / "Users" / "Public" / name,
                      std::string(4096 + std::strlen(name) * 1000, 'x'));
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
    test::qtApp();
  }
  // The current machine is global, so it is let go here, while its folder still exists: dir_ is
  // removed later, with the fixture.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  //! A row as an analysis and a defragmentation leave it.
  TDiskDefragDriveItem* FillRow(TDiskDefragDriveItems& rows, char letter, bool defragmented) {
    TDiskDefragDriveItem* row = rows.Add();
    row->SetDriveLetter(letter);
    row->FVolumeName = std::string("(") + letter + ":) " + (letter == 'C' ? "System" : "Data");
    // The int64_t is needed before the shift, as 40 << 30 does not fit in a 32-bit int.
    row->FTotalSize = int64_t{40} << 30;
    row->FFreeSpace = int64_t{12} << 30;
    row->FAnalyzed = true;
    row->SetChecked(true);
    row->TotalFilesAnalyzed = 48210;
    row->OrigTotalFilesAnalyzed = 48210;
    // The figures before and after agree with the totals set below for a defragmented row: 6400 -
    // 2100 = 4300 fragments eliminated, 1204 - 312 = 892 files, 1230 - 310 = 920 MB, 7000 - 4821 =
    // 2179 realigned files and 3 - 2 = 1 GB. Change one and its partners have to follow, along
    // with the texts the tests expect.
    row->TotalExcessFragments = 2100;
    row->OrigTotalExcessFragments = 6400;
    row->FragFileCount = 312;
    row->OrigFragFileCount = 1204;
    row->SizeFragFiles = int64_t{310} << 20;
    row->OriginalSizeFragFiles = int64_t{1230} << 20;
    row->DataFragFileCount = 4821;  // 10.00 % entropy
    row->OrigDataFragFileCount = 7000;
    row->SizeDataFragFiles = int64_t{2} << 30;
    row->OriginalSizeDataFragFiles = int64_t{3} << 30;
    row->TotalFilesDefragged = defragmented ? 892 : 0;
    row->TotalSizeOfFilesDefragged = defragmented ? int64_t{920} << 20 : 0;
    row->ExcessFileFragEliminated = defragmented ? 4300 : 0;
    row->TotalFilesMoved = defragmented ? 1500 : 0;
    row->TotalFilesDataDefragged = defragmented ? 2179 : 0;
    row->TotalSizeOfFilesDataDefragged = defragmented ? int64_t{1} << 30 : 0;
    const TItemRect mapRect{32, 16, 370, 218};
    // The current map depends on the mode while the original one keeps the dense pattern, so a
    // report of a defragmented row shows a visible change between the two.
    row->CopyDefragMap(Platter(defragmented ? 23 : 5), mapRect);
    row->CopyOriginalMap(Platter(5), mapRect);
    const TDefragPicture data = DataMap();
    row->CopyDefragDataMap(data, {0, 0, data.Width, data.Height});
    row->CopyOriginalDataMap(data, {0, 0, data.Width, data.Height});
    auto add = [](TDefragReportItems& list, const char* name, int fragments) {
      TDefragReportItem* item = list.Add();
      item->SetFileName(std::string("C:\\Users\\Public\\") + name);
      item->FragCount = fragments;
      item->FragPct = fragments * 3;
    };
    // Tests rely on this order and these counts: the sorting test expects 12, 31, 5 to be
    // rearranged, and the scheduling test takes setup.log at index 0 and video.mp4 at index 1 of
    // the second list.
    add(row->DefragReportItems(), "report.docx", 12);
    add(row->DefragReportItems(), "video.mp4", 31);
    add(row->DefragReportItems(), "archive.zip", 5);
    add(row->NotDefragReportItems(), "setup.log", 4);
    add(row->NotDefragReportItems(), "video.mp4", 31);
    add(row->BootItemReportItems(), "archive.zip", 5);
    // Set by hand to the lengths of the two lists above; the report's headings are expected to
    // show these numbers.
    row->FNotDefragCount = 2;
    row->FBootDefragCount = 1;
    return row;
  }
  void LoadGlyphs(TDiskDefragDriveItems& rows) {
    auto load = [](TItemBitmap& b, const char* name, bool transparent) {
      // A resource that is not found leaves the bitmap as it was, without failing the test.
      if (const auto bytes = resources::tools_defrag().find("BITMAP", name))
        ItemBitmapFromBytes(*bytes, b);
      // Magenta is the key colour, and its value reads the same in RGB and BGR order.
      if (transparent) b.TransparentColor = 0xFF00FF;
    };
    load(rows.PlatterUnkGlyph, "PLATTERUNK", false);
    load(rows.HistogramUnkGlyph, "HISTOGRAMUNK", false);
    load(rows.CompleteGlyph, "COMPLETE16X16", true);
    load(rows.CanceledGlyph, "CANCELED16X16", true);
  }

  test::TempDir dir_;
};

// Apart from the saving itself nothing is asserted here; the result is three pictures. The second
// row stays without an analysis, so each picture shows a filled and an unanalysed drive side by
// side.
TEST_F(DefragReportWindows, RowsInNormalDataAndReportingMode) {
  struct Case {
    bool data, reporting;
    const char* name;
  };
  const Case cases[] = {
      {false, false, "rows_normal"}, {true, false, "rows_data"}, {false, true, "rows_reporting"}};
  for (const Case& c : cases) {
    TDiskDefragDriveItems rows(nullptr, c.data);
    LoadGlyphs(rows);
    FillRow(rows, 'C', c.reporting);
    TDiskDefragDriveItem* d = rows.Add();  // not analysed yet
    d->SetDriveLetter('D');
    d->FVolumeName = "(D:) Data";
    d->FTotalSize = int64_t{8} << 30;
    d->SetChecked(c.reporting);
    rows.SetReportingMode(c.reporting);
    TtalvoVirtualTree grid;
    grid.resize(c.data ? 760 : 640, 320);
    grid.SettalvoCollection(&rows);
    grid.show();
    Pump();
    Save(grid, c.name);
    // Unbinds the collection while both grid and rows are still alive.
    grid.SettalvoCollection(nullptr);
  }
}

TEST_F(DefragReportWindows, AnalysisReportBindsTheFragmentedFilesAndLeavesThemIntact) {
  for (bool data : {false, true}) {
    TDiskDefragDriveItems rows(nullptr, data);
    TDiskDefragDriveItem* row = FillRow(rows, 'C', false);
    {
      TfrmDefragAnalysisReport form(nullptr, data);
      form.SetDriveItem(row);
      EXPECT_EQ(Text(form.lblTitle), data ? "File System Entropy Report for (C:) System"
                                          : "File Fragmentation Report for (C:) System");
      EXPECT_EQ(form.windowTitle().toStdString(),
                data ? "Corvane File System Entropy Report" : "Corvane File Fragmentation Report");
      // Compares addresses: the tree has to show the row's own list, not a copy.
      EXPECT_EQ(form.vtReport->talvoCollection(), &row->DefragReportItems());
      EXPECT_FALSE(row->DefragReportItems().ShowCheckboxes());
      EXPECT_EQ(Text(form.lblListTitle), "Fragmented files: 312  (310 MB)");
      form.show();
      Pump(40);
      EXPECT_TRUE(ShowsText(form, "File fragmentation: " + DefragPercentText(row->FileFragPct())));
      // Checks both ways: the label has to show in data mode and must not show in normal mode.
      EXPECT_EQ(ShowsText(form, "Misaligned files: 4,821  (2 GB)"), data);
      Save(form, data ? "report_analysis_data" : "report_analysis");
      form.close();
      // Closing must already unbind the list, before the form is destroyed at the end of this
      // block. The row then still has its three items, and a second form can bind them again.
      EXPECT_EQ(form.vtReport->talvoCollection(), nullptr);
    }
    EXPECT_EQ(row->DefragReportItems().Count(), 3);
    TfrmDefragAnalysisReport again(nullptr, data);
    again.SetDriveItem(row);
    EXPECT_EQ(again.vtReport->talvoCollection(), &row->DefragReportItems());
    // A click on "Fragments" sorts by the count, a second click the other way.
    auto order = [&again] {
      // Reads the counts through the tree's nodes rather than from the list, so the result is the
      // order the user sees.
      std::vector<int32_t> counts;
      for (int32_t i = 0; i < again.vtReport->RootNodeCount(); ++i)
        counts.push_back(dynamic_cast<TDefragReportItem*>(
                             again.vtReport->GetNodeData(again.vtReport->Level0NodeAtIndex(i)))
                             ->FragCount);
      return counts;
    };
    again.HeaderClick(4);
    EXPECT_EQ(order(), (std::vector<int32_t>{5, 12, 31}));
    again.HeaderClick(4);
    EXPECT_EQ(order(), (std::vector<int32_t>{31, 12, 5}));
  }
}

TEST_F(DefragReportWindows, DefragReportTextsListsAndPicture) {
  TDiskDefragDriveItems rows(nullptr, false);
  TDiskDefragDriveItem* row = FillRow(rows, 'C', true);
  TfrmDefragReport form(nullptr, false);
  form.SetDriveItem(row);
  EXPECT_EQ(form.windowTitle().toStdString(), "Corvane Defragmentation Report");
  EXPECT_EQ(Text(form.lblTitle), "Defragmentation Report for (C:) System");
  EXPECT_EQ(Text(form.lblNotDefrag), "2 files were not defragmented");
  EXPECT_EQ(Text(form.lblBootDefrag), "1 file will be defragmented after restart");
  EXPECT_EQ(form.vtNotFragmented->talvoCollection(), &row->NotDefragReportItems());
  EXPECT_EQ(form.vtBootTimeDefrag->talvoCollection(), &row->BootItemReportItems());
  form.show();
  // Opens both lists so that the picture includes their rows.
  form.ToggleNotDefragList();
  form.ToggleBootTimeList();
  Pump(300);
  EXPECT_TRUE(ShowsText(form, "Files defragmented: 892  (920 MB)"));
  EXPECT_TRUE(ShowsText(form, "File fragments eliminated: 4,300"));
  EXPECT_TRUE(ShowsText(form, "Files moved: 1,500"));
  EXPECT_TRUE(
      ShowsText(form, "Original file fragmentation: " + DefragPercentText(row->OrigFileFragPct())));
  EXPECT_FALSE(form.pnlHastewellTip->isVisibleTo(&form));  // normal mode
  // Scrolls back to the top so that the picture starts with the beginning of the report.
  form.sbReport->verticalScrollBar()->setValue(0);
  Save(form, "report_defrag");
  form.close();
  EXPECT_EQ(row->NotDefragReportItems().Count(), 2);
  EXPECT_EQ(form.vtNotFragmented->talvoCollection(), nullptr);
}

TEST_F(DefragReportWindows, TipShowsForTenPercentEntropyUnlessCancelled) {
  struct Case {
    int64_t misaligned;
    bool cancelled, tip;
  };
  // The limit is inclusive and taken on the unrounded share: 4821 of 48210 is exactly 10 %, while
  // 4820 is about 9.998 %, which two decimals would show as 10.00 and which must still give no
  // tip. A cancelled run gets none even at the limit.
  const Case cases[] = {{4821, false, true}, {4820, false, false}, {4821, true, false}};
  for (const Case& c : cases) {
    TDiskDefragDriveItems rows(nullptr, true);
    TDiskDefragDriveItem* row = FillRow(rows, 'C', true);
    // Has to be set before SetDriveItem, as the form's tip is checked right after that call.
    row->DataFragFileCount = c.misaligned;
    row->FCanceled = c.cancelled;
    TfrmDefragReport form(nullptr, true);
    form.SetDriveItem(row);
    EXPECT_EQ(form.pnlHastewellTip->isVisibleTo(&form), c.tip) << c.misaligned << c.cancelled;
    if (c.tip) {
      form.show();
      Pump(300);
      Save(form, "report_defrag_data");
    }
  }
}

TEST_F(DefragReportWindows, SchedulingAndRemovingMoveRowsAndCounts) {
  TDiskDefragDriveItems rows(nullptr, false);
  TDiskDefragDriveItem* row = FillRow(rows, 'C', true);
  // Leaves exactly video.mp4 checked, so the menu text for checked rows must say 1 file whatever
  // FillRow left checked.
  row->NotDefragReportItems().UnCheckAll();
  row->NotDefragReportItems().Items(1)->SetChecked(true);
  TfrmDefragReport form(nullptr, false);
  form.SetDriveItem(row);
  // Nothing selected: the menu offers the one checked row only.
  TDefragMenuCaptions captions = form.ScheduleMenuCaptions();
  EXPECT_EQ(captions.First, "");
  EXPECT_EQ(captions.Second, "Defragment selected (1 file) after restart");
  form.RefreshCommands();
  EXPECT_TRUE(form.btnSchedule->isEnabled());

  // Focuses setup.log, which is not the checked row, to show that ScheduleFocused goes by the
  // focus and not by the check mark.
  form.vtNotFragmented->SetFocusedNode(form.vtNotFragmented->Level0NodeAtIndex(0));
  form.ScheduleFocused();
  // The move has to keep counts and lists in step: 2 and 1 become 1 and 2, and setup.log lands
  // behind archive.zip, at index 1. The headings change between singular and plural with them.
  EXPECT_EQ(row->FNotDefragCount, 1);
  EXPECT_EQ(row->FBootDefragCount, 2);
  EXPECT_EQ(row->NotDefragReportItems().Count(), 1);
  ASSERT_EQ(row->BootItemReportItems().Count(), 2);
  EXPECT_EQ(row->BootItemReportItems().GetItem(1)->ShortFileName(), "setup.log");
  EXPECT_EQ(Text(form.lblNotDefrag), "1 file was not defragmented");
  EXPECT_EQ(Text(form.lblBootDefrag), "2 files will be defragmented after restart");
  // Nothing toggled this list here, so scheduling a file must have opened it.
  EXPECT_TRUE(form.pnlBootDefragList->isVisibleTo(form.pnlBootDefrag));

  form.vtBootTimeDefrag->SetFocusedNode(form.vtBootTimeDefrag->Level0NodeAtIndex(0));
  // The way back: one row leaves the restart list and the counts return to 1 and 2.
  form.RemoveFocused();
  EXPECT_EQ(row->FBootDefragCount, 1);
  EXPECT_EQ(row->FNotDefragCount, 2);
  EXPECT_EQ(row->BootItemReportItems().Count(), 1);

  // A grid action without a focused report row does nothing.
  form.vtBootTimeDefrag->SetFocusedNode(nullptr);
  form.RemoveFocused();
  EXPECT_EQ(row->FBootDefragCount, 1);
}

}  // namespace
}  // namespace nimbrel
