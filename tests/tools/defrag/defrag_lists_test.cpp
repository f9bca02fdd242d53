// The defragmenter's lists: the step rows (status colours, position, the measured height, the
// shortened path), the report and boot-time rows (derived fields, texts, sorting, check boxes)
// and the histogram.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/GenericTaskStatusItems.h"

namespace nimbrel {
namespace {

// Runs the row lists against a canvas that records texts instead of painting them, and the
// histogram painter against a picture whose pixels are read back. StepRows keeps one row whose
// list callbacks note heights and redraws, so a test changes the row, draws it and then looks at
// what was recorded. ReportRows first lays out a small drive in a temporary folder and makes it
// the current machine, because file rows take their sizes from there. Expected colours are packed
// with red in the lowest byte, so Rgb(0, 73, 198) is 0xC64900.
constexpr TItemColor Rgb(int r, int g, int b) { return r | (g << 8) | (b << 16); }

//! Records the texts drawn; every character is 6 pixels wide, every line 12 high.
class RecordingCanvas : public IItemCanvas {
 public:
  // One font object serves the whole canvas, so what a row sets on it lasts until Draw() replaces
  // the canvas.
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return 0; }
  void SetTextFlags(uint32_t) override {}
  void TextOut(int32_t x, int32_t y, std::string_view text) override {
    drawn.push_back({x, y, std::string(text)});
  }
  TItemSize TextExtent(std::string_view text) override {
    return {static_cast<int32_t>(text.size()) * 6, 12};
  }
  // The result packs the height into the high word and the width into the low word, as the Windows
  // call does: "Complete" has 8 characters, 48 pixels, and gives 0x000C0030. Tab stops are
  // ignored.
  uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view text, int32_t) override {
    TextOut(x, y, text);
    return (12u << 16) | static_cast<uint32_t>(text.size() * 6);
  }
  uint32_t TabbedTextExtent(std::string_view text, int32_t) override {
    return (12u << 16) | static_cast<uint32_t>(text.size() * 6);
  }
  // A call with CalcRect is a measurement and must not be recorded, or Drew() would report texts
  // that were measured but not painted. The rectangle is left as it came, and the height is one
  // line whatever the length of the text.
  int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t flags) override {
    if ((flags & drawtext::CalcRect) == 0) TextOut(rect.Left, rect.Top, text);
    return 12;
  }
  void FillRect(const TItemRect&, TItemColor color) override { fills.push_back(color); }
  // Compares whole texts, so a shortened path does not pass for the full one.
  bool Drew(std::string_view text) const {
    for (const Drawn& d : drawn)
      if (d.text == text) return true;
    return false;
  }
  struct Drawn {
    int32_t x, y;
    std::string text;
  };
  std::vector<Drawn> drawn;
  std::vector<TItemColor> fills;

 private:
  TItemFont font_;
};

class StepRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callbacks are set before the row is added, so notices sent while adding or setting up
    // count too. The tests therefore compare with a count taken just before the step they check,
    // not with a fixed number.
    steps_.OnItemHeightVisual = [this](TtalvoItemFound*, int32_t height, int32_t) {
      heights_.push_back(height);
    };
    steps_.OnItemChangedVisual = [this](TtalvoItemFound*, int32_t) { ++redraws_; };
    row_ = steps_.Add();
    row_->Caption = "Defragment (C:) System";
    row_->StatusDesc = "Defragmenting...";
  }
  // Starts from an empty canvas, so a text left from an earlier drawing cannot satisfy Drew(). The
  // recorded heights and redraws keep adding up across drawings. A smaller right edge leaves less
  // room for the texts.
  void Draw(int32_t right = 700) {
    canvas_ = RecordingCanvas();
    row_->DrawItem(canvas_, {0, 0, right, 46}, {2, 0, right, 46}, true, 0);
  }

  TGenericTaskStatusItems steps_;
  // Handed out by steps_.Add(); the fixture does not delete it.
  TGenericTaskStatusItem* row_ = nullptr;
  RecordingCanvas canvas_;
  std::vector<int32_t> heights_;
  int redraws_ = 0;
};

TEST_F(StepRows, EachStatusSetsItsColoursAndImage) {
  struct Case {
    TGenericTaskStatus status;
    TItemColor text, gradient1, gradient2, separator;
    int32_t image;
  };
  // Progress has the same colour at both ends of its gradient, so its background is flat, while
  // the other three fade from white. Pending and progress share the image index -1.
  const Case cases[] = {{TGenericTaskStatus::tsCanceled, Rgb(255, 0, 0), Rgb(255, 255, 255),
                         Rgb(254, 235, 229), Rgb(243, 199, 174), 1},
                        {TGenericTaskStatus::tsComplete, Rgb(0, 128, 0), Rgb(255, 255, 255),
                         Rgb(240, 247, 231), Rgb(191, 225, 190), 0},
                        {TGenericTaskStatus::tsPending, Rgb(189, 189, 189), Rgb(255, 255, 255),
                         Rgb(236, 236, 239), Rgb(207, 207, 207), -1},
                        {TGenericTaskStatus::tsProgress, Rgb(0, 73, 198), Rgb(255, 239, 190),
                         Rgb(255, 239, 190), Rgb(245, 226, 170), -1}};
  // One row goes through the four states in turn, so each pass also shows that the values of the
  // state before are replaced.
  for (const Case& c : cases) {
    row_->SetStatus(c.status);
    EXPECT_EQ(row_->StatusColor, c.text) << static_cast<int>(c.status);
    EXPECT_EQ(row_->GradientColor1(), c.gradient1) << static_cast<int>(c.status);
    EXPECT_EQ(row_->GradientColor2(), c.gradient2) << static_cast<int>(c.status);
    EXPECT_EQ(row_->SeparatorColor(), c.separator) << static_cast<int>(c.status);
    EXPECT_EQ(row_->StatusImageIndex(), c.image) << static_cast<int>(c.status);
  }
}

TEST_F(StepRows, NewRowsArePendingAtTheDefaultHeight) {
  // SetUp() sets no status, so these are the values a row has straight from the list.
  EXPECT_EQ(row_->Status(), TGenericTaskStatus::tsPending);
  EXPECT_EQ(row_->GetHeight(), 46);
  EXPECT_EQ(row_->DefinedActionsCount(), 0);
  EXPECT_EQ(row_->GetImageIndex(0, 0), -1);
  EXPECT_EQ(steps_.GetColumnType(0), 750);
  EXPECT_FALSE(steps_.voHeaderVisible());
}

TEST_F(StepRows, PositionIsCappedAtOneHundredAndRedrawsOnlyOnChange) {
  struct Case {
    int32_t value, stored;
  };
  // The limit works at the top end alone: 250 becomes 100, but -5 is stored as it is. The last
  // case leaves 100 behind, which the check below relies on.
  const Case cases[] = {{40, 40}, {250, 100}, {-5, -5}, {100, 100}};
  for (const Case& c : cases) {
    row_->SetPosition(c.value);
    EXPECT_EQ(row_->Position(), c.stored) << c.value;
  }
  // Taken after the loop, when the position is 100 and the second description is still empty.
  // Setting both to the same values again must not raise the count.
  const int before = redraws_;
  row_->SetPosition(100);
  row_->SetStatusDesc2({});
  EXPECT_EQ(redraws_, before);
}

TEST_F(StepRows, AProgressRowIsScrolledIntoViewOfItsHost) {
  struct Host : IGenericTaskIntf {
    void ScrollItemIntoView(TGenericTaskStatusItem* item) override { shown.push_back(item); }
    std::vector<TGenericTaskStatusItem*> shown;
  } host;
  steps_.Wizard = &host;
  // Completing comes first to show that a change of status does not scroll by itself; the
  // comparison below then allows exactly one call, for this row.
  row_->SetStatus(TGenericTaskStatus::tsComplete);
  EXPECT_TRUE(host.shown.empty());
  row_->SetStatus(TGenericTaskStatus::tsProgress);
  EXPECT_EQ(host.shown, std::vector<TGenericTaskStatusItem*>{row_});
}

TEST_F(StepRows, AFullPathIsShortenedOtherTextsStandAsGiven) {
  row_->SetStatus(TGenericTaskStatus::tsProgress);
  // The path has 74 characters, 444 pixels on the recording canvas, more than the row leaves for
  // it at a right edge of 520.
  const std::string path =
      "C:\\Users\\Someone\\Documents\\A very long folder name\\Another one\\report.docx";
  row_->SetStatusDesc2(path);
  Draw(520);
  EXPECT_FALSE(canvas_.Drew(path));
  bool shortened = false;
  // "Defragmenting..." also contains three dots, so the file name is looked for in the same text;
  // without that the status line alone would satisfy the test.
  for (const auto& d : canvas_.drawn)
    shortened |=
        d.text.find("...") != std::string::npos && d.text.find("report") != std::string::npos;
  EXPECT_TRUE(shortened);

  // Holds backslashes but starts with a word instead of a drive, so it must be drawn without being
  // cut.
  const std::string notAPath = "Moving \\Users\\Someone\\Documents\\A very long folder name\\x";
  row_->SetStatusDesc2(notAPath);
  Draw(520);
  EXPECT_TRUE(canvas_.Drew(notAPath));
}

TEST_F(StepRows, AChangedHeightIsReportedOnce) {
  row_->SetStatus(TGenericTaskStatus::tsProgress);
  Draw();
  // The first drawing may itself report a height, so counting starts after it.
  const size_t first = heights_.size();
  Draw();
  EXPECT_EQ(heights_.size(), first);  // same content: nothing new
  // The second description changes the measured height, which brings one more notice. By then the
  // row must already hold the new height, since the value sent is compared with GetHeight().
  row_->SetStatusDesc2("C:\\Windows\\notepad.exe");
  Draw();
  ASSERT_EQ(heights_.size(), first + 1);
  EXPECT_EQ(heights_.back(), row_->GetHeight());
  Draw();
  EXPECT_EQ(heights_.size(), first + 1);
}

TEST_F(StepRows, DrawingShowsTheTextsOfTheStatus) {
  row_->Summary = "File fragmentation: 12.50% [before defrag]";
  row_->PETA = "About 2 minutes left";
  row_->SetStatus(TGenericTaskStatus::tsComplete);
  row_->StatusDesc = "Complete";
  Draw();
  EXPECT_TRUE(canvas_.Drew("Defragment (C:) System"));
  EXPECT_TRUE(canvas_.Drew("Complete"));
  EXPECT_FALSE(canvas_.Drew("About 2 minutes left"));  // only while pending or in progress
  // The remaining time is not set again here: completing hid the text without clearing it, so it
  // returns with the pending status.
  row_->SetStatus(TGenericTaskStatus::tsPending);
  Draw();
  EXPECT_TRUE(canvas_.Drew("About 2 minutes left"));
}

// ---- Report and boot-time rows ---------------------------------------------------------------

class ReportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(dir_.path() / "drives" / "C" / "data" / "big.bin", std::string(3000, 'x'));
    test::writeFile(dir_.path() / "drives" / "C" / "data" / "small.txt", std::string(10, 'x'));
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  // Runs before dir_ is destroyed, so the machine is no longer current when its temporary folder
  // goes.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }
  test::TempDir dir_;
};

TEST_F(ReportRows, AFileNameDerivesNameFolderAndSize) {
  TDefragReportItems list;
  TDefragReportItem* row = list.Add();
  EXPECT_EQ(row->FileType(), "File");
  EXPECT_TRUE(row->GetCheckVisible());
  // Setting the name fills in the short name, the folder with its closing backslash and the size
  // read from the drive. The fragment figures are plain fields that the caller sets.
  row->SetFileName("C:\\data\\big.bin");
  row->FragCount = 7;
  row->FragPct = 35;
  EXPECT_EQ(row->ShortFileName(), "big.bin");
  EXPECT_EQ(row->Directory(), "C:\\data\\");
  EXPECT_EQ(row->FileSizeInteger(), 3000);
  // 3000 bytes divided by 1024 are 2.9297, shown as 2.93 KB. The type text is taken from the row,
  // so the test does not depend on what a .bin file is called.
  const std::vector<std::string> texts = {"big.bin", "C:\\data\\", row->FileType(),
                                          "2.93 KB", "7",          "35%"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(row->GetTextData(c), texts[static_cast<size_t>(c)]) << c;
  // Columns are numbered 0 to 5; the one after the last gives an empty text instead of an error.
  EXPECT_EQ(row->GetTextData(6), "");

  TDefragReportItem* missing = list.Add();
  // SetUp() did not write this file: a missing file gives size 0, and setting its name does not
  // fail.
  missing->SetFileName("C:\\data\\gone.bin");
  EXPECT_EQ(missing->FileSizeInteger(), 0);

  TDefragReportItem* copy = list.Add();
  // The copy gets the derived size along with the plain fields, without a SetFileName() of its
  // own.
  copy->Assign(*row);
  EXPECT_EQ(copy->FileSizeInteger(), 3000);
  EXPECT_EQ(copy->FragCount, 7);
}

TEST_F(ReportRows, SizeSortsByBytesNotByText) {
  TDefragReportItems list;
  TDefragReportItem* big = list.Add();
  big->SetFileName("C:\\data\\big.bin");  // "2.93 KB"
  TDefragReportItem* small = list.Add();
  small->SetFileName("C:\\data\\small.txt");  // "10 bytes"
  // Column 3 compares 3000 with 10, so the larger file comes later, and swapping the rows swaps
  // the sign.
  EXPECT_GT(big->DoCompare(*small, 3), 0);
  EXPECT_LT(small->DoCompare(*big, 3), 0);
  EXPECT_LT(big->DoCompare(*small, 0), 0);  // "big.bin" < "small.txt"
  // A column the list does not have treats the rows as equal.
  EXPECT_EQ(big->DoCompare(*small, 9), 0);
}

TEST_F(ReportRows, CheckBoxesFollowTheList) {
  TDefragReportItems list;
  TDefragReportItem* a = list.Add();
  list.SetShowCheckboxes(false);
  EXPECT_FALSE(a->GetCheckVisible());
  // A row added while the boxes are hidden takes over the list's setting; switching them on again
  // reaches rows that already exist.
  EXPECT_FALSE(list.Add()->GetCheckVisible());
  list.SetShowCheckboxes(true);
  EXPECT_TRUE(a->GetCheckVisible());
}

TEST_F(ReportRows, ColumnsOfBothLists) {
  TDefragReportItems report;
  const std::vector<std::string> names = {"File", "Folder", "Type", "Size", "Fragments", "Frag %"};
  const std::vector<int32_t> widths = {20, 30, 15, 70, 75, 55};
  const std::vector<int32_t> types = {750, 750, 750, 622, 622, 622};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(report.GetColumnName(c), names[static_cast<size_t>(c)]);
    EXPECT_EQ(report.GetColumnWidth(c), widths[static_cast<size_t>(c)]);
    EXPECT_EQ(report.GetColumnType(c), types[static_cast<size_t>(c)]);
  }
  EXPECT_EQ(report.GetItemHeight(0, -1, -1), 18);
  TDefragBootTimeItems boot;
  EXPECT_EQ(boot.GetColumnCount(), 2);
  EXPECT_EQ(boot.GetColumnName(0), "Filename");
  EXPECT_EQ(boot.GetColumnWidth(0), 90);
  EXPECT_EQ(boot.GetColumnName(1), "Frequency");
  EXPECT_EQ(boot.GetColumnWidth(1), 10);
}

TEST_F(ReportRows, BootTimeRowsShowTheFrequencyAndSortItInReverse) {
  TDefragBootTimeItems list;
  struct Case {
    TDefragObjectType type;
    const char* text;
  };
  const Case cases[] = {{TDefragObjectType::dotNone, "None"},
                        {TDefragObjectType::dotAnalyzing, "[Analyzing...]"},
                        {TDefragObjectType::dotPermanent, "Always"},
                        {TDefragObjectType::dotSinglePass, "Once"}};
  std::vector<TDefragBootTimeItem*> rows;
  for (const Case& c : cases) {
    TDefragBootTimeItem* row = list.Add();
    row->SetFileName("C:\\data\\big.bin");
    row->DefragType = c.type;
    EXPECT_EQ(row->GetTextData(1), c.text);
    EXPECT_EQ(row->GetTextData(0), "C:\\data\\big.bin");
    rows.push_back(row);
  }
  EXPECT_EQ(rows[0]->DoCompare(*rows[3], 1), 1);  // dotNone after dotSinglePass
  // Of the types compared here dotSinglePass sorts first, before both dotPermanent and dotNone.
  // Exact values are expected, not just a sign.
  EXPECT_EQ(rows[3]->DoCompare(*rows[2], 1), -1);
  EXPECT_EQ(rows[2]->DoCompare(*rows[2], 1), 0);

  TDefragBootTimeItem* upper = list.Add();
  upper->SetFileName("C:\\DATA\\Big.bin");
  EXPECT_EQ(upper->DoCompare(*rows[0], 0), 0);  // names compare in lower case

  // The check box and IsEnabled are one state: changing the check writes the field in both
  // directions.
  rows[0]->SetChecked(false);
  EXPECT_FALSE(rows[0]->IsEnabled);
  rows[0]->SetChecked(true);
  EXPECT_TRUE(rows[0]->IsEnabled);
}

TEST(DefragObjectTypeNames, RoundTrip) {
  for (TDefragObjectType t : {TDefragObjectType::dotNone, TDefragObjectType::dotAnalyzing,
                              TDefragObjectType::dotPermanent, TDefragObjectType::dotSinglePass}) {
    TDefragObjectType back = TDefragObjectType::dotNone;
    ASSERT_TRUE(DefragObjectTypeFromName(DefragObjectTypeName(t), back));
    EXPECT_EQ(back, t);
  }
  // Starts from a value other than dotNone, so a failed lookup that reset the result would be
  // noticed.
  TDefragObjectType untouched = TDefragObjectType::dotAnalyzing;
  EXPECT_FALSE(DefragObjectTypeFromName("dotSometimes", untouched));
  EXPECT_EQ(untouched, TDefragObjectType::dotAnalyzing);
}

// ---- Histogram -------------------------------------------------------------------------------

TEST(DefragHistogramPaint, BarsRiseWithTheirValuesInsideThePlot) {
  TDefragPicture image;
  // An unusual background colour, so the checks at the end can tell pixels the painter left alone
  // from those it painted white.
  image.SetSize(THistogramImage::kWidth, THistogramImage::kHeight, DefragRGB(1, 2, 3));
  TDefragDataBitmap values{};
  // There are 392 values, one for each column of the plot, so 196 is where the right half begins.
  for (size_t i = 196; i < 392; ++i) values[i] = 100;  // the right half full
  values[0] = 250;                                     // out of range: drawn as 100
  std::string caption;
  TDefragHistogramStyle style;
  // The position checks run only if the painter is called; the caption compared afterwards proves
  // that it was.
  style.CaptionPainter = [&](TDefragPicture&, const std::string& text, int32_t cx, int32_t cy) {
    caption = text;
    EXPECT_EQ(cx, 178);
    EXPECT_EQ(cy, 165);
  };
  // The 3 is widened before the shift because 3 GB, 3,221,225,472 bytes, does not fit a 32-bit
  // int.
  PaintDefragHistogram(image, values, 'D', int64_t{3} << 30, style);
  EXPECT_EQ(caption, " (D:) 3 GB ");
  const TDefragColor bar = DefragRGB(41, 204, 41);
  // The right and bottom bounds are exclusive: the last painted column is kHistogramRight - 1, and
  // kHistogramRight itself must still show the background.
  EXPECT_EQ(image.Pixel(kHistogramRight - 1, kHistogramTop), bar);  // a full bar
  EXPECT_EQ(image.Pixel(kHistogramRight - 1, kHistogramBottom - 1), bar);
  // Value 60 is 0, so even the lowest pixel of its column stays white.
  EXPECT_EQ(image.Pixel(kHistogramLeft + 60, kHistogramBottom - 1), DefragRGB(255, 255, 255));
  EXPECT_EQ(image.Pixel(kHistogramLeft, kHistogramTop), bar);  // 250 counts as 100
  EXPECT_EQ(image.Pixel(10, 10), DefragRGB(1, 2, 3));          // outside the plot
  EXPECT_EQ(image.Pixel(kHistogramRight, kHistogramBottom - 1), DefragRGB(1, 2, 3));
}

}  // namespace
}  // namespace nimbrel
