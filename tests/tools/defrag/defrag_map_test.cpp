// The cluster map: the seed table against the drawing of the cell outlines, the chunk characters,
// and painting cells into the platter.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tools/defrag/DefragMap.h"

namespace nimbrel {
namespace {

using namespace defragcolor;

// Ties the cell numbers to pixels and then checks what painting does with them. Each seed starts a
// flood fill on the outline drawing, and the filled area must stay apart from that of every other
// cell. The paint tests give a map a picture owned by the fixture, mark cells by number and read
// back single pixels, several of them seeds checked here, such as (44, 91) for cell 0.
TEST(DefragMapSeeds, ExamplesOfTheLayout) {
  struct Case {
    int cell, x, y;
  };
  const Case cases[] = {{0, 44, 91},   {6, 191, 23},    {12, 343, 74},
                        {27, 41, 110}, {364, 159, 105}, {391, 159, 110}};
  for (const Case& c : cases) {
    const TClusterRec seed = DefragMapSeeds()[static_cast<size_t>(c.cell)];
    EXPECT_EQ(seed, (TClusterRec{static_cast<uint16_t>(c.x), static_cast<uint16_t>(c.y)}))
        << "cell " << c.cell;
  }
}

// Every seed lies on the top row of its own cell, the cells do not share pixels, and each fits
// the window MarkCluster scans (30 pixels left, 35 right of the seed, at most 50 pixels a row).
TEST(DefragMapSeeds, EachSeedOpensItsOwnCellFromTheTopRow) {
  // Drawn once and copied for each cell, so a fill never meets the colour left by the one before.
  const TDefragPicture outlines = DrawDefragMapOutlines();
  // Holds the cell that claimed each pixel, by y * width + x; -1 means still unclaimed.
  std::vector<int> owner(static_cast<size_t>(kDefragMapWidth * kDefragMapHeight), -1);
  for (int cell = 0; cell < kDefragMapCells; ++cell) {
    const TClusterRec seed = DefragMapSeeds()[static_cast<size_t>(cell)];
    // Stops the test at once, because a fill from a pixel that is not white would tell nothing
    // about the cell.
    ASSERT_EQ(outlines.Pixel(seed.x, seed.y), White) << "cell " << cell;
    TDefragPicture filled = outlines;
    filled.FloodFill(seed.x, seed.y, Black, Purple);
    // The top starts one past the last row, so a fill that colours nothing fails the comparison
    // with the seed's row.
    int top = kDefragMapHeight, count = 0;
    for (int y = 0; y < kDefragMapHeight; ++y) {
      int inRow = 0;
      for (int x = 0; x < kDefragMapWidth; ++x) {
        if (filled.Pixel(x, y) != Purple) continue;
        ++count;
        ++inRow;
        top = std::min(top, y);
        // For cell 0, whose seed has x 44, the filled pixels must lie between 14 and 79.
        EXPECT_GE(x, seed.x - 30) << "cell " << cell;
        EXPECT_LE(x, seed.x + 35) << "cell " << cell;
        // A reference into the table, so the assignment after the check claims the pixel for this
        // cell.
        int& o = owner[static_cast<size_t>(y * kDefragMapWidth + x)];
        EXPECT_EQ(o, -1) << "cells " << o << " and " << cell << " meet at " << x << "," << y;
        o = cell;
      }
      EXPECT_LE(inRow, 50) << "cell " << cell << " row " << y;
    }
    EXPECT_EQ(top, seed.y) << "cell " << cell;
    EXPECT_GT(count, 3) << "cell " << cell;
  }
}

TEST(DefragMapChars, CellKindsOfTheEngineCharacters) {
  struct Case {
    char16_t c;
    TClusterType type;
  };
  // Case matters for some letters: D and F are fragmented but d and f contiguous, and x is system
  // while X is free. H, M and P mean system in either case. The null character counts as free.
  const Case cases[] = {{u'D', TClusterType::ctFragmented}, {u'F', TClusterType::ctFragmented},
                        {u'H', TClusterType::ctSystem},     {u'M', TClusterType::ctSystem},
                        {u'P', TClusterType::ctSystem},     {u'h', TClusterType::ctSystem},
                        {u'm', TClusterType::ctSystem},     {u'p', TClusterType::ctSystem},
                        {u'x', TClusterType::ctSystem},     {u'd', TClusterType::ctContiguous},
                        {u'f', TClusterType::ctContiguous}, {u'o', TClusterType::ctFree},
                        {u'X', TClusterType::ctFree},       {u'\0', TClusterType::ctFree}};
  for (const Case& c : cases) EXPECT_EQ(ClusterTypeOfMapChar(c.c), c.type) << static_cast<int>(c.c);
}

class DefragMapPaint : public ::testing::Test {
 protected:
  // The picture starts without a size; SetImage() gives it one and draws the empty platter.
  void SetUp() override { map_.SetImage(&image_); }
  // Its value is not used: the map needs some owner, as a null one is refused.
  int owner_ = 0;
  TDefragMap map_{&owner_};
  TDefragPicture image_;
};

TEST_F(DefragMapPaint, ImageIsSizedAndShowsThePlatter) {
  EXPECT_EQ(image_.Width, 400);
  EXPECT_EQ(image_.Height, 218);
  EXPECT_EQ(image_.Pixel(2, 2), map_.BackgroundColor);
  EXPECT_EQ(image_.Pixel(44, 91), White);    // a cell, not yet painted
  EXPECT_EQ(image_.Pixel(200, 109), White);  // the hub
  // The shadow lies under the platter's lower rim.
  EXPECT_NE(image_.Pixel(200, 200), map_.BackgroundColor);
}

TEST_F(DefragMapPaint, CellsTakeTheColourOfTheirLastKind) {
  int refreshes = 0;
  map_.OnRefresh = [&] { ++refreshes; };
  map_.MarkCluster(0, TClusterType::ctFragmented, false);
  EXPECT_EQ(image_.Pixel(44, 91), map_.FragColor);
  // The third argument decides about the refresh: false changes the picture silently, true calls
  // OnRefresh once.
  EXPECT_EQ(refreshes, 0);
  map_.MarkCluster(0, TClusterType::ctContiguous, true);
  EXPECT_EQ(refreshes, 1);
  int contiguous = 0, fragmented = 0;
  // The window surrounds cell 0 and takes in part of cell 27 below it. No pixel in it may keep the
  // fragmented colour, so the second marking has to cover the first completely.
  for (int y = 80; y < 115; ++y)
    for (int x = 38; x < 60; ++x) {
      contiguous += image_.Pixel(x, y) == map_.ContColor;
      fragmented += image_.Pixel(x, y) == map_.FragColor;
    }
  EXPECT_GT(contiguous, 100);
  EXPECT_EQ(fragmented, 0);
  // The neighbours stay white, and the working picture is clean again.
  EXPECT_EQ(image_.Pixel(41, 110), White);
  EXPECT_EQ(map_.WorkingPicture(), DrawDefragMapOutlines());
}

TEST_F(DefragMapPaint, FailedCellsLookFreeAndOutOfRangeCellsAreIgnored) {
  map_.MarkCluster(391, TClusterType::ctFail, false);
  EXPECT_EQ(image_.Pixel(159, 110), map_.FreeColor);
  const TDefragPicture before = image_;
  // Cells run from 0 to 391, so these are the nearest numbers outside on both sides. The whole
  // picture is compared, so a stray pixel anywhere would show.
  map_.MarkCluster(-1, TClusterType::ctFragmented, true);
  map_.MarkCluster(392, TClusterType::ctFragmented, true);
  EXPECT_EQ(image_, before);
}

TEST(DefragMapCreate, AnOwnerIsRequired) {
  try {
    TDefragMap map(nullptr);
    // Reached only if the constructor does not throw.
    FAIL() << "created without an owner";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid owner");
  }
}

}  // namespace
}  // namespace nimbrel
