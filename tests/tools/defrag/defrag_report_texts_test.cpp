// The report windows' texts and placement: counts and sizes, singular and plural headers, the
// menus' captions and where a window goes on screens of different widths.
#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/defrag/DefragReportTexts.h"

namespace nimbrel {
namespace {

// Compares the finished texts and window rectangles with literal values. The text tests run on a
// machine opened from a temporary folder, with the foundation initialised after it is made
// current; the placement test is plain arithmetic and needs neither.
class ReportTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }
  test::TempDir dir_;
};

TEST_F(ReportTexts, CountsSizesAndPercentages) {
  // 1.2 times 1,073,741,824 is 1,288,490,188.8, so this is the first whole number of bytes that
  // reaches 1.20 GB.
  EXPECT_EQ(DefragCountSizeText("Fragmented files", 1204, int64_t{1288490189}),
            "Fragmented files: 1,204  (1.20 GB)");
  EXPECT_EQ(DefragCountSizeText("Misaligned files", 0, 0), "Misaligned files: 0  (0 bytes)");
  EXPECT_EQ(DefragPercentText(8.0), "8.00%");
  EXPECT_EQ(DefragPercentText(12.345), "12.35%");
}

TEST_F(ReportTexts, HeadersAreSingularForOneOnly) {
  struct Case {
    int64_t count;
    const char* text;
  };
  // The singular text is used as it stands for 1; every other count, 0 included, goes through the
  // plural format, whose %.0n writes 12345 as 12,345.
  const Case cases[] = {{1, "1 file was not defragmented"},
                        {0, "0 files were not defragmented"},
                        {2, "2 files were not defragmented"},
                        {12345, "12,345 files were not defragmented"}};
  for (const Case& c : cases)
    EXPECT_EQ(DefragCountHeader(c.count, "1 file was not defragmented",
                                "%.0n files were not defragmented"),
              c.text)
        << c.count;
}

TEST_F(ReportTexts, MenuCaptionsBySelectionAndChecks) {
  struct Case {
    const char* selected;
    bool selectedChecked;
    int32_t checked;
    const char *first, *second;
  };
  // The first caption names the selected row and is empty without one. The second counts the
  // checked rows and is left out when the single checked row is the selected one, since both
  // entries would then do the same.
  const Case cases[] = {
      {"a.doc", false, 0, "Defragment 'a.doc' after restart", ""},
      {"a.doc", true, 1, "Defragment 'a.doc' after restart", ""},  // the checked row is selected
      {"a.doc", false, 1, "Defragment 'a.doc' after restart",
       "Defragment selected (1 file) after restart"},
      {"", false, 1, "", "Defragment selected (1 file) after restart"},
      {"a.doc", true, 2500, "Defragment 'a.doc' after restart",
       "Defragment selected (2,500 files) after restart"},
  };
  for (const Case& c : cases) {
    const TDefragMenuCaptions got =
        DefragScheduleMenuCaptions(c.selected, c.selectedChecked, c.checked);
    EXPECT_EQ(got.First, c.first) << c.selected << " " << c.checked;
    EXPECT_EQ(got.Second, c.second) << c.selected << " " << c.checked;
  }
  // The removal menu applies the same counting but uses the bare file name and a shorter second
  // caption.
  const TDefragMenuCaptions remove = DefragRemoveMenuCaptions("b.doc", false, 3);
  EXPECT_EQ(remove.First, "b.doc");
  EXPECT_EQ(remove.Second, "Selected (3 files)");
  EXPECT_EQ(DefragRemoveMenuCaptions("", false, 1).Second, "Selected (1 file)");
}

TEST(ReportPlacement, WideScreensGetEightHundredBySixHundredCentred) {
  struct Case {
    int32_t width, height;
    platform::Rect expected;
  };
  // At width 1280 the left edge is (1280 - 800) / 2 = 240 and the top (1000 - 600) / 2 = 200. At
  // 800 the minimum size applies: (800 - 795) / 2 gives 2, and the right edge is 2 + 795 = 797.
  // Where the difference is negative, as with 560 - 600 or 640 - 795, the edge is held at 0.
  const Case cases[] = {
      {1280, 1000, {240, 200, 1040, 800}},
      {801, 560, {0, 0, 800, 600}},  // taller than the work area: Top 0
      {800, 700, {2, 5, 797, 535}},  // exactly 800: the minimum size at Top 5
      {640, 480, {0, 5, 795, 535}},  // narrower than the window: Left 0
  };
  for (const Case& c : cases) {
    const platform::Rect r = DefragReportPlacement({0, 0, c.width, c.height}, 795, 530);
    EXPECT_EQ(r.left, c.expected.left) << c.width;
    EXPECT_EQ(r.top, c.expected.top) << c.width;
    EXPECT_EQ(r.right, c.expected.right) << c.width;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.width;
  }
}

}  // namespace
}  // namespace nimbrel
