// The defragmenter's drive rows, their table "Hastewell" and the statistics ("DataDefrag"): the
// percentages and verdicts at their limits, the painted lines and links, reporting mode and the
// boot-time moves, the table's fields and errors, the statistics' rounding, XML and averages,
// and the quotient's code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DiskDefragCollections.h"
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel {
namespace {

// Keeps each TextOut together with the font's colour and style at that moment, so a test can ask
// both what was painted and how it looked. The other text calls return fixed values and record
// nothing, so text drawn through DrawText or TabbedTextOut cannot be found with Find.
class RecordingCanvas final : public IItemCanvas {
 public:
  // Handed out by reference: a painter that sets Color or Style here changes what the next TextOut
  // records.
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  void TextOut(int32_t x, int32_t y, std::string_view text) override {
    drawn.push_back({x, y, std::string(text), font_.Color, font_.Style});
  }
  TItemSize TextExtent(std::string_view text) override {
    // Six units per character and 12 high, whatever the font. "Re-analyze" with its 10 characters
    // is 60 wide, so positions worked out from text widths do not depend on installed fonts.
    return {static_cast<int32_t>(text.size()) * 6, 12};
  }
  uint32_t TabbedTextOut(int32_t, int32_t, std::string_view, int32_t) override { return 0; }
  uint32_t TabbedTextExtent(std::string_view, int32_t) override { return 0; }
  int32_t DrawText(std::string_view, TItemRect&, uint32_t) override { return 12; }
  struct Drawn {
    int32_t x, y;
    std::string text;
    TItemColor color;
    uint8_t style;
  };
  // Matches the whole text and gives the first one drawn, or null. The pointer goes into the
  // vector, so another TextOut may invalidate it.
  const Drawn* Find(const std::string& text) const {
    for (const Drawn& d : drawn) {
      if (d.text == text) return &d;
    }
    return nullptr;
  }
  std::vector<Drawn> drawn;

 private:
  TItemFont font_;
};

//! The tool side the rows call.
class FakeTool final : public IDiskDefragToolDiskItemIntf {
 public:
  // Logs the index, the letter and the deep flag; the other arguments are ignored, so a test on
  // the log says nothing about them.
  void AnalyzeDriveItem(int32_t index, const std::string& letter, const std::string&, TDriveFormat,
                        int32_t, bool deep, bool) override {
    calls.push_back("analyze " + std::to_string(index) + " " + letter + (deep ? " deep" : ""));
  }
  int64_t PassThroughValue(int64_t v) override { return v; }
  void SaveBootTimeFiles(const std::vector<std::string>& f) override {
    // The log holds the number of files, not their names: a list of one file gives "save 1".
    calls.push_back("save " + std::to_string(f.size()));
  }
  void RemoveBootTimeFiles(const std::vector<std::string>& f) override {
    calls.push_back("remove " + std::to_string(f.size()));
  }
  // Differs from the 4 of GetUserFailFileCount, so a row that mixed up the two questions would
  // fail the test.
  int64_t GetPendingBootTimeFileCount(const std::string&) override { return 3; }
  int64_t GetUserFailFileCount(const std::string&) override { return 4; }
  std::vector<std::string> calls;
};

// Gives each test its own machine in a temporary folder. The machine is made current before
// InitFoundation, so whatever the foundation looks up there already finds this test's folder.
class DriveRows : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  nimbrel::test::TempDir dir_;
};

// The verdicts at their limits, in both modes; a drive without files reads 0.00 %.
TEST_F(DriveRows, PercentagesAndVerdicts) {
  // One row's figures with the texts expected from them. The flag data picks the mode: false
  // judges fragmentation from files and excess, true judges entropy from files and misaligned.
  struct Case {
    bool data;
    int64_t files, excess, misaligned;
    const char* pct;      // the mode's percentage line
    const char* verdict;  // empty: not analysed
  };
  // File mode counts the excess fragments in the divisor too: 8 / (8 + 92) is 8.00 % and reaches
  // the limit, 799 / (799 + 9201) is 7.99 % and stays below it. Data mode divides by the files
  // alone: 10 / 100 is 10.00 % and reaches its limit, 99 / 1000 is 9.90 % and does not.
  const std::vector<Case> cases = {
      {false, 0, 0, 0, "0.00%", "No action needed"},
      {false, 92, 8, 0, "8.00%", "Needs defragmentation"},
      {false, 9201, 799, 0, "7.99%", "No action needed"},
      {true, 100, 0, 10, "10.00%", "Needs optimization"},
      {true, 1000, 0, 99, "9.90%", "No action needed"},
      {true, 0, 0, 0, "0.00%", "No action needed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pct) + (k.data ? " data" : ""));
    TDiskDefragDriveItems rows(nullptr, k.data);
    TDiskDefragDriveItem& row = *rows.Add();
    row.TotalFilesAnalyzed = k.files;
    row.TotalExcessFragments = k.excess;
    row.DataFragFileCount = k.misaligned;
    const auto line =
        k.data ? TDriveItemDetail::detFileEntropyPct : TDriveItemDetail::detFileFragPct;
    // The figures are already set but FAnalyzed is not, so the row must not show a percentage or a
    // verdict worked out from them.
    EXPECT_EQ(row.DetailValue(line), "Analysis required");
    EXPECT_EQ(row.Verdict(), "");
    row.FAnalyzed = true;
    EXPECT_EQ(row.DetailValue(line), k.pct);
    EXPECT_EQ(row.Verdict(), k.verdict);
  }
}

TEST_F(DriveRows, LinesOfEachModeAndTheFreeSpace) {
  TDiskDefragDriveItems rows(nullptr, false);
  TDiskDefragDriveItem& row = *rows.Add();
  // A total size of 0 must give 0 % instead of a division by zero. With 4096 the same 1024 free
  // bytes are 25 %.
  row.FTotalSize = 0;
  row.FFreeSpace = 1024;
  EXPECT_EQ(row.DetailValue(TDriveItemDetail::detFreeSpace), "1 KB  (0%)");
  row.FTotalSize = 4096;
  EXPECT_EQ(row.DetailValue(TDriveItemDetail::detFreeSpace), "1 KB  (25%)");
  row.FragFileCount = 1234;
  row.SizeFragFiles = 2048;
  row.FAnalyzed = true;
  EXPECT_EQ(row.DetailValue(TDriveItemDetail::detFragFileCount), "1,234  (2 KB)");
  using D = TDriveItemDetail;
  // The order matters as well as the content, since the vectors are compared element by element.
  EXPECT_EQ(row.DetailLines(), (std::vector<D>{D::detTotalSize, D::detFreeSpace, D::detFileFragPct,
                                               D::detFragFileCount, D::detRecommendation}));
  rows.SetReportingMode(true);
  // Reporting mode keeps the two size lines and replaces the fragmentation figures and the
  // recommendation with the results of the run.
  EXPECT_EQ(row.DetailLines(), (std::vector<D>{D::detTotalSize, D::detFreeSpace,
                                               D::detFilesDefragged, D::detFragmentsEliminated}));
  EXPECT_EQ(row.GetHeight(), 106);
  row.FAnalyzed = false;
  // The list is still in reporting mode here, where a row without an analysis reads "Not analyzed"
  // and not "Analysis required" as in the normal mode.
  EXPECT_EQ(row.DetailValue(D::detFileFragPct), "Not analyzed");
  TDiskDefragDriveItems data(nullptr, true);
  EXPECT_EQ(data.Add()->GetHeight(), 156);
  // The width follows from the mode of the list: 730 in data mode, 600 in file mode.
  EXPECT_EQ(data.GetColumnWidth(0), 730);
  EXPECT_EQ(rows.GetColumnWidth(0), 600);
}

// Painting: the verdict in its colour, the links where they are drawn, the headings on the first
// row of the data mode only; a click on the analyse link asks the tool for a deep analysis.
TEST_F(DriveRows, PaintingDrawsTheLinksItClicks) {
  FakeTool tool;
  TDiskDefragDriveItems rows(&tool, true);
  TDiskDefragDriveItem& first = *rows.Add();
  TDiskDefragDriveItem& second = *rows.Add();
  first.SetDriveLetter('C');
  second.SetDriveLetter('D');
  first.FVolumeName = "Local Disk (C:)";
  first.FAnalyzed = true;
  first.TotalFilesAnalyzed = 100;
  // 12 of 100 files are 12.00 %, above the 10 % limit, so the row has to be painted with "Needs
  // optimization".
  first.DataFragFileCount = 12;
  RecordingCanvas canvas;
  const TItemRect rect{0, 0, 730, 156};
  // Painted before the link is asked for: AnalyzeLinkRect takes no canvas, and its left edge has
  // to match the x of the recorded text.
  first.DrawItem(canvas, rect, rect, true, 0);
  // ASSERT and not EXPECT, because the next line dereferences what Find returns.
  ASSERT_NE(canvas.Find("Local Disk (C:)"), nullptr);
  EXPECT_EQ(canvas.Find("Local Disk (C:)")->style, fontstyle::Bold);
  ASSERT_NE(canvas.Find("Needs optimization"), nullptr);
  EXPECT_EQ(canvas.Find("Needs optimization")->color, 0x0000FF);
  EXPECT_NE(canvas.Find("File system entropy"), nullptr) << "the heading of the first row";
  EXPECT_NE(canvas.Find("View report"), nullptr);
  ASSERT_NE(canvas.Find("Re-analyze"), nullptr);
  EXPECT_EQ(canvas.Find("Re-analyze")->style, fontstyle::Underline);
  const TItemRect link = first.AnalyzeLinkRect();
  EXPECT_EQ(link.Left, canvas.Find("Re-analyze")->x);
  // Action 0 is the analyse link. Action 7 matches no link of this row and gives an empty
  // rectangle, not an error.
  EXPECT_EQ(first.WithinAction(canvas, rect, 0, 0), link);
  EXPECT_EQ(first.WithinAction(canvas, rect, 7, 0), TItemRect{});
  EXPECT_EQ(first.AnalyzeLinkBottomLeft().cx, link.Left);

  // The click goes from the list to the tool with the row's index and letter, and the list
  // remembers which row asked.
  rows.DoItemAction(&first, 0, 0);
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"analyze 0 C deep"}));
  EXPECT_EQ(rows.AnalyzeItemIndex(), 0);

  // A fresh canvas, because on the first one Find would still meet the headings painted for the
  // first row.
  RecordingCanvas other;
  second.DrawItem(other, rect, rect, true, 0);
  EXPECT_EQ(other.Find("File system entropy"), nullptr) << "headings only on the first row";
  // The second row has no analysis, so its link invites a first one and there is no report to
  // open.
  EXPECT_NE(other.Find("Analyze now"), nullptr);
  EXPECT_NE(other.Find("Analysis required"), nullptr);
  EXPECT_EQ(other.Find("View report"), nullptr);
  // A link that was not drawn lies far to the left of the row's rectangle, so no point inside the
  // row can hit it.
  EXPECT_EQ(second.ViewReportLinkRect().Left, -9999);
}

// Reporting mode shows only the checked drives, without check boxes; leaving it shows all.
// Moving rows between the lists keeps the sum of both counts.
TEST_F(DriveRows, ReportingModeAndBootTimeMoves) {
  FakeTool tool;
  TDiskDefragDriveItems rows(&tool, false);
  TDiskDefragDriveItem& a = *rows.Add();
  TDiskDefragDriveItem& b = *rows.Add();
  a.SetChecked(true);
  b.SetChecked(false);
  rows.SetReportingMode(true);
  EXPECT_TRUE(a.GetVisible());
  EXPECT_FALSE(b.GetVisible());
  EXPECT_FALSE(a.GetCheckVisible());
  rows.SetReportingMode(false);
  EXPECT_TRUE(b.GetVisible());
  EXPECT_TRUE(b.GetCheckVisible());

  for (int i = 0; i < 3; ++i)
    a.NotDefragReportItems().Add()->SetFileName("C:\\f" + std::to_string(i));
  // The count is a field of its own beside the list, so it is set here to agree with the three
  // items; the moves below then change it.
  a.FNotDefragCount = 3;
  // Each item gets its check mark explicitly, so the test does not depend on how a new item
  // starts.
  a.NotDefragReportItems().GetItem(0)->SetChecked(true);
  a.NotDefragReportItems().GetItem(1)->SetChecked(false);
  a.NotDefragReportItems().GetItem(2)->SetChecked(true);
  // Moves f0 and f2, which leaves f1: the boot-time count goes from 0 to 2 and the other from 3 to
  // 1. The order is kept, so f0 comes first in the new list.
  a.AddCheckedNotFragToBootTime();
  EXPECT_EQ(a.FBootDefragCount, 2);
  EXPECT_EQ(a.FNotDefragCount, 1);
  EXPECT_EQ(a.BootItemReportItems().GetItem(0)->FileName(), "C:\\f0");
  a.BootItemReportItems().GetItem(0)->SetChecked(true);
  a.BootItemReportItems().GetItem(1)->SetChecked(false);
  // The boot-time list holds f0, now checked, and f2, now unchecked, so one file goes back and one
  // stays. The sum remains 3.
  a.RemoveCheckedBootTime();
  EXPECT_EQ(a.FBootDefragCount + a.FNotDefragCount, 3);
  a.SaveBootTimeFiles();
  // One file stayed for boot time and one was taken back, so the log shows a save of 1 followed by
  // a removal of 1.
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"save 1", "remove 1"}));
  EXPECT_EQ(a.PendingBootTimeFileCount(), 3);
  // Without a tool there is no one to ask, and the row answers 0 instead of calling through a null
  // pointer.
  TDiskDefragDriveItems alone(nullptr, false);
  EXPECT_EQ(alone.Add()->UserModeFailFileCount(), 0);
}

// The rows seen as a table: fields are reached by index and records through a cursor, and an
// access outside either range throws with the offending index in its text.
TEST_F(DriveRows, TheTableHastewell) {
  TDiskDefragDriveItems rows(nullptr, false);
  EXPECT_EQ(rows.GetTableName(), "Hastewell");
  EXPECT_EQ(rows.GetFieldCount(), 23);
  // The 23 fields have the indexes 0 to 22 and the key is the last of them, so a field added
  // before it would move the key as well.
  EXPECT_EQ(rows.GetKeyFieldIndex(), 22);
  EXPECT_EQ(rows.GetFieldName(8), "FragFileSize");
  EXPECT_EQ(rows.GetFieldType(2), TFieldType::ftLargeint);
  EXPECT_EQ(rows.GetFieldType(21), TFieldType::ftInteger);
  EXPECT_EQ(rows.GetFieldSize(1), 1024);
  EXPECT_TRUE(rows.Eof());
  try {
    // 23 equals the field count, so it is the first index past the end.
    rows.GetFieldName(23);
    ADD_FAILURE() << "no field 23";
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection field index out of bounds (23)");
  }
  try {
    // Field 0 exists, but the empty table has no current record. The cursor stands at -1, and the
    // message reports that number.
    rows.GetFieldValue(0);
    ADD_FAILURE() << "no current record";
  } catch (const EDBEnumeratorError& e) {
    EXPECT_STREQ(e.what(), "Collection current item index out of bounds (-1)");
  }
  // The appended record becomes the current one, so the SetFieldValue calls below write to it
  // without moving the cursor.
  rows.AppendRecord();
  rows.SetFieldValue(0, std::string());
  EXPECT_EQ(rows.Items(0)->DriveLetter(), 'A') << "an empty letter stores A";
  rows.SetFieldValue(0, std::string("D"));
  // The table's name for field 8 is FragFileSize, but the value is stored in the row's
  // SizeFragFiles.
  rows.SetFieldValue(8, int64_t{4096});
  rows.SetFieldValue(19, int64_t{5});
  // The drive format travels as the name of its enumerator, both when written and when read back.
  rows.SetFieldValue(20, std::string("dfFAT32"));
  // The key is worked out from the drive letter, so a value written to it is dropped without an
  // error.
  rows.SetFieldValue(22, std::string("ignored"));
  TDiskDefragDriveItem& row = *rows.Items(0);
  EXPECT_EQ(row.SizeFragFiles, 4096);
  EXPECT_EQ(row.FBootDefragCount, 5);
  EXPECT_EQ(row.FDriveFormat, TDriveFormat::dfFAT32);
  EXPECT_EQ(VarToStr(rows.GetFieldValue(20)), "dfFAT32");
  EXPECT_EQ(VarToStr(rows.GetFieldValue(22)), row.Hash());
  EXPECT_EQ(row.Hash(), "f623e75af30e62bbd73d6df5b50bb7b5");  // MD5 of "D"
  // Record 5 does not exist in a table with one row. The cursor reports the end while its number
  // stays at the row it was on, and First clears the end again.
  rows.SetCurrentRecordNo(5);
  EXPECT_TRUE(rows.Eof());
  EXPECT_EQ(rows.GetCurrentRecordNo(), 0);
  rows.First();
  EXPECT_FALSE(rows.Eof());
}

//! A tool over the template machine's C:, for the statistics.
class DefragStatistics : public DriveRows {
 protected:
  void SetUp() override {
    // The base set-up comes first, so that the scan looks at this test's machine.
    DriveRows::SetUp();
    // The rows leave out solid-state drives, so they wait for a scan that has ended.
    TtalvoSSDTool::Instance().ScanForDrives(true);
  }
  // Builds a tool in which the mode is the one thing that varies. Each call gives a new one, so no
  // figures carry over from an earlier case.
  std::unique_ptr<TtalvoDiskDefragTool> Tool(bool data) {
    return std::make_unique<TtalvoDiskDefragTool>(data, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, TLogUsageType::tlutNone, true);
  }
};

// Per-drive figures rounded to the nearest, halves to the even: 8.5 gives 8 and 9.5 gives 10.
TEST_F(DefragStatistics, RoundingAveragesAndXml) {
  // In the first two cases files and excess add up to 200, so one fragment is half a percent: 17
  // gives exactly 8.5 and 19 exactly 9.5. No other sum of this size would test the halves so
  // directly.
  struct Case {
    int64_t files, excess;
    int32_t fragmentation;
  };
  // FileFragPct = excess / (excess + files) × 100.
  for (const Case& k : std::vector<Case>{{183, 17, 8}, {181, 19, 10}, {1000, 0, 0}}) {
    SCOPED_TRACE(k.fragmentation);
    auto tool = Tool(true);
    // Guards Items(0) below, which needs at least one drive on the machine.
    ASSERT_GE(tool->DriveItems().Count(), 1);
    TDiskDefragDriveItem& row = *tool->DriveItems().Items(0);
    row.TotalFilesAnalyzed = k.files;
    row.TotalExcessFragments = k.excess;
    // Integer division: 183 and 181 files both give 17, and 1000 files give 95. The checks below
    // look for the FileEntropy element, not for its value.
    row.DataFragFileCount = k.files * 95 / 1000;  // 9.5 % entropy for 200 files: 10
    row.SetChecked(true);
    // Carries the rows' figures over to the statistics, so it has to follow every change to a row
    // that the statistics should show.
    tool->UpdateStatisticsData();
    TDataDefragToolDBStatistics& stats = tool->DBStatistics();
    EXPECT_EQ(stats.Record(0)->Fragmentation, k.fragmentation);
    EXPECT_EQ(stats.GetAvgFragmentation(), k.fragmentation);
    const std::string xml = stats.GetCustomData();
    EXPECT_NE(xml.find("<DataDefragStatistics>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Fragmentation>" + std::to_string(k.fragmentation) + "</Fragmentation>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<DriveFormat>dfNTFS</DriveFormat>"), std::string::npos);
    EXPECT_NE(xml.find("<RootDrive>True</RootDrive>"), std::string::npos);
    EXPECT_NE(xml.find("<AvgFragmentation>"), std::string::npos);
    EXPECT_NE(xml.find("<FileEntropy>"), std::string::npos);
    // The same figure is reached by a property path, with the item's index in brackets.
    EXPECT_EQ(VarToInt(stats.GetPropertyByName("Items[0].Fragmentation")), k.fragmentation);
    EXPECT_EQ(VarToStr(stats.GetPropertyByName("Items[0].DiskLetter")), "C");
  }

  // Without a checked row the average is 0 and the data average keeps its value.
  auto tool = Tool(true);
  // 33 is set by hand, so an average that was worked out again or cleared would show.
  tool->DBStatistics().SetAvgDataFragmentation(33);
  tool->DriveItems().Items(0)->SetChecked(false);
  tool->UpdateStatisticsData();
  EXPECT_EQ(tool->DBStatistics().GetAvgFragmentation(), 0);
  EXPECT_EQ(tool->DBStatistics().GetAvgDataFragmentation(), 33);
}

// Reading the XML back: an item without "DriveFormat" keeps dfUnknown; numbers that are not
// numbers read 0; an average that is not a number raises.
TEST_F(DefragStatistics, ReadingTheXmlBack) {
  auto tool = Tool(true);
  TDataDefragToolDBStatistics& stats = tool->DBStatistics();
  // The item leaves out DriveFormat and has "x" as its Fragmentation, while the other fields are
  // well formed, so one bad field can be seen not to disturb its neighbours.
  stats.SetCustomData(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DataDefragStatistics><Items ItemsCount=\"1\">"
      "<Item><Name><![CDATA[Local Disk (E:)]]></Name><Tag>0</Tag><DiskLetter>E</DiskLetter>"
      "<Fragmentation>x</Fragmentation><RootDrive>True</RootDrive><FileEntropy>12</FileEntropy>"
      "</Item></Items><AvgFragmentation>7</AvgFragmentation></DataDefragStatistics>");
  ASSERT_EQ(stats.Collection().Count(), 1);
  const TToolDBStatItemDataDefrag& item = *stats.Record(0);
  EXPECT_EQ(item.DiskLetter, 'E');
  EXPECT_EQ(item.Fragmentation, 0);
  EXPECT_TRUE(item.RootDrive);
  EXPECT_EQ(item.DataFragmentation, 12);
  EXPECT_EQ(item.DriveFormat, TDriveFormat::dfUnknown);
  EXPECT_EQ(stats.GetAvgFragmentation(), 7);
  EXPECT_EQ(item.Name, "Local Disk (E:)");

  stats.SetCustomData(
      "<?xml version=\"1.0\"?><DataDefragStatistics><AvgFragmentation>many</AvgFragmentation>"
      "</DataDefragStatistics>");
  // SetCustomData accepts the text "many"; the error comes when the average is read as a number. A
  // caller therefore has to expect it from the getter.
  EXPECT_ANY_THROW(stats.GetAvgFragmentation());
}

// The code the quotient scores, from the items marked as the system drive, in order.
TEST_F(DefragStatistics, QuotientCode) {
  struct Item {
    bool root;
    int32_t frag, data;
  };
  // Reaching 10 in data gives 1, reaching 8 in frag gives 2, and both in one item give 3. Items
  // without the root flag are skipped. The codes of several items are not added up: in the last
  // case the second item replaces 2 with 1, so the last item that reaches a limit decides.
  struct Case {
    std::vector<Item> items;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{{false, 50, 50}}, 0},
      {{{true, 8, 10}}, 3},
      {{{true, 8, 9}}, 2},
      {{{true, 7, 10}}, 1},
      {{{true, 7, 9}}, 0},
      {{{true, 9, 0}, {true, 1, 1}}, 2},  // an item below both limits keeps the code
      {{{true, 9, 0}, {true, 0, 20}}, 1},
  };
  for (const Case& k : cases) {
    TDataDefragToolDBStatistics stats;
    for (const Item& i : k.items) {
      // Add returns the collection's general item type, while the figures belong to the derived
      // one.
      auto* rec = dynamic_cast<TToolDBStatItemDataDefrag*>(stats.Collection().Add());
      rec->RootDrive = i.root;
      rec->Fragmentation = i.frag;
      rec->DataFragmentation = i.data;
    }
    EXPECT_EQ(DefragQuotientCode(stats), k.code) << k.items.size();
  }

  // The health quotient adds the code's score to the days' (never filled, so 0); without
  // statistics it is the days' alone. The check's runs never move the credits; a run of the
  // defragmenter window on the checked system drive earns the manual credit.
  auto tool = Tool(false);
  // The statistics do not exist until UpdateStatisticsData has run, and without them the code adds
  // no score.
  EXPECT_EQ(tool->HealthQuotient(), 0) << "statistics not available";
  tool->SetCurrentOperation(defragop::Automatic | defragop::VolumeAnalysis);
  tool->DriveItems().Items(0)->SetChecked(true);
  tool->UpdateStatisticsData();
  EXPECT_EQ(tool->GetActualRepairCredit(), 0);
  EXPECT_EQ(tool->HealthQuotient(), 100) << "code 0";
  // 10 / (10 + 90) is 10 %, above the 8 % limit, while the entropy stays at 0: code 2, and the
  // quotient drops from 100 to 50.
  tool->DriveItems().Items(0)->TotalFilesAnalyzed = 90;
  tool->DriveItems().Items(0)->TotalExcessFragments = 10;
  tool->UpdateStatisticsData();
  EXPECT_EQ(tool->HealthQuotient(), 50) << "code 2";
  // The same update as before, but now the operation is a defragmentation without the Automatic
  // flag, which is what earns the credit.
  tool->SetCurrentOperation(defragop::VolumeDefrag);
  tool->UpdateStatisticsData();
  // The credit is a point in time counted in days: 72 hours are 3.0 days from now. The tolerance
  // of 0.001 day is about 86 seconds and covers the time between the update and this Now().
  EXPECT_NEAR(tool->GetManualRepairCredit() - Now(), 72.0 / 24.0, 1e-3);
  EXPECT_EQ(tool->LastRepairOperationMode(), TOperationMode::tomDeep);
  // The figures have not changed since the 50 above; the credit that lies in the future brings the
  // quotient down to 0.
  EXPECT_EQ(tool->HealthQuotient(), 0) << "a credit ahead";
}

}  // namespace
}  // namespace nimbrel
