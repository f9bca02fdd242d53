/*
 * Checks the glyph helper, the two button controls and their frame drawing by painting into small
 * bitmaps and comparing single pixels. makeGlyph builds strips of plainly coloured frames, so a
 * sampled colour tells which frame was used. The glyph tests go from SetGlyph through
 * CreateButtonGlyph to a slot in an image list, and those lists sit in a cache that the glyph
 * objects share. The button tests call the mouse methods directly, then read the state or paint.
 * Where a layout depends on a caption's width, the test first searches for characters that give
 * that width in the current font.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "components/talvoAdvToolButton.h"
#include "components/talvoAdvToolButton_Sup.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::px;
using test::qtApp;
using test::rgbOf;

// A glyph bitmap of n frames of size s x s, frame i filled with colours[i], bottom-left pixel in
// the transparent colour.
void makeGlyph(TBitmap& b, int n, int s, const std::vector<TColor>& colours) {
  // The frames lie side by side, so the width is a whole multiple of the height: 5 frames of 16
  // make 80 x 16, from which SetGlyph gets its count of 5.
  b.SetSize(n * s, s);
  TCanvas& c = b.Canvas();
  for (int i = 0; i < n; ++i) {
    // The modulo repeats a short colour list: one colour with n = 5 paints five equal frames.
    c.Brush.Color = colours[static_cast<size_t>(i) % colours.size()];
    c.FillRect(Rect(i * s, 0, (i + 1) * s, s));
    // Each frame gets its own marker pixel. For s = 4 it is (0, 3) within the frame, so a test
    // that samples (1, 1) reads the frame's real colour.
    c.SetPixel(i * s, s - 1, clFuchsia);
  }
}

TEST(ButtonGlyph, FrameCountFollowsTheBitmap) {
  qtApp();
  TtalvoButtonGlyph g;
  TBitmap b;
  makeGlyph(b, 5, 16, {clRed});
  g.SetGlyph(&b);
  EXPECT_EQ(g.NumGlyphs(), 5);
  // 112 / 16 gives seven whole frames, more than the five a button accepts, and the count falls
  // back to 1 instead of stopping at 5.
  b.SetSize(112, 16);
  g.SetGlyph(&b);
  EXPECT_EQ(g.NumGlyphs(), 1);
  // The count is moved away from 1 first; otherwise "unchanged" could not be told from another
  // fallback to 1. 50 / 16 leaves a remainder of 2.
  g.SetNumGlyphs(3);
  b.SetSize(50, 16);
  g.SetGlyph(&b);
  EXPECT_EQ(g.NumGlyphs(), 3);  // not a whole multiple: unchanged
}

TEST(ButtonGlyph, StatesUseTheirFrames) {
  qtApp();
  TtalvoButtonGlyph g;
  TBitmap b;
  makeGlyph(b, 2, 4, {clRed, clLime});
  g.SetGlyph(&b);
  // Asks for the slot of a state and samples its image, so the test sees which frame went into the
  // list rather than a frame number.
  auto frameColour = [&](TtalvoButtonState s) {
    const int slot = g.CreateButtonGlyph(s, false);
    return test::px(g.GlyphList()->ImageAt(slot), 1, 1);
  };
  EXPECT_EQ(frameColour(bsDown), rgbOf(clRed));  // fewer than 3 frames: the up image
  EXPECT_EQ(frameColour(bsHot), rgbOf(clRed));
  // The hot state was already asked for with the two-frame strip and gave red. Aqua below shows
  // that a new glyph does not get the old slot's image back. With five frames, hot takes index 4
  // and exclusive index 3.
  makeGlyph(b, 5, 4, {clRed, clLime, clBlue, clYellow, clAqua});
  g.SetGlyph(&b);
  EXPECT_EQ(frameColour(bsHot), rgbOf(clAqua));
  EXPECT_EQ(frameColour(bsExclusive), rgbOf(clYellow));
}

TEST(ButtonGlyph, DisabledSingleFrameEmbossesBlackLines) {
  qtApp();
  TtalvoButtonGlyph g;
  TBitmap b(6, 6);
  TCanvas& c = b.Canvas();
  c.Brush.Color = clRed;
  c.FillRect(Rect(0, 0, 6, 6));
  c.Pen.Color = clBlack;
  // The line covers x 1 to 3 on row 2, as LineTo leaves out (4, 2). Its highlight copy therefore
  // ends at (4, 3), a pixel that the black line itself does not touch.
  c.MoveTo(1, 2);
  c.LineTo(4, 2);
  g.SetGlyph(&b);
  const int slot = g.CreateButtonGlyph(bsDisabled, false);
  // A negative slot would make the ImageAt below meaningless, so the test stops here.
  ASSERT_GE(slot, 0);
  const QImage& img = g.GlyphList()->ImageAt(slot);
  EXPECT_EQ(px(img, 1, 2), rgbOf(clBtnShadow));
  EXPECT_EQ(px(img, 4, 3), rgbOf(clBtnHighlight));  // one pixel right and down of the line's end
  EXPECT_EQ(px(img, 0, 5), rgbOf(clBtnFace));       // the red face vanished
}

TEST(ButtonGlyph, ListsAreSharedPerFrameSizeAndFreedWhenEmpty) {
  qtApp();
  TBitmap b;
  makeGlyph(b, 1, 16, {clRed});
  {
    // The inner block ends the life of both glyphs before the last check: the cache still exists
    // with no lists inside the block and is gone after it. A glyph left alive elsewhere in the
    // process would upset these counts.
    TtalvoButtonGlyph one, two;
    one.SetGlyph(&b);
    two.SetGlyph(&b);
    one.CreateButtonGlyph(bsUp, true);
    two.CreateButtonGlyph(bsUp, true);
    // Without this check two null lists would compare equal on the next line and pass as shared.
    ASSERT_NE(one.GlyphList(), nullptr);
    EXPECT_EQ(one.GlyphList(), two.GlyphList());
    EXPECT_EQ(one.GlyphList()->Count(), 2);
    EXPECT_EQ(GlyphCache()->ListCount(), 1u);
    // Dropping the picture is enough to give back a glyph's images; the list goes once both glyphs
    // have done so, while the glyph objects still live.
    one.SetGlyph(nullptr);
    two.SetGlyph(nullptr);
    EXPECT_EQ(GlyphCache()->ListCount(), 0u);
  }
  EXPECT_EQ(GlyphCache(), nullptr);
}

TEST(ButtonGlyph, LayoutMarginsAndSpacing) {
  qtApp();
  TtalvoButtonGlyph g;
  TBitmap b;
  makeGlyph(b, 1, 16, {clRed});
  g.SetGlyph(&b);
  TBitmap surface(100, 30);
  TCanvas& c = surface.Canvas();
  // A caption of exactly 30 pixels is made of repeated characters until it measures 30.
  std::string caption;
  std::string candidate;
  // The break leaves just the inner loop; the test on caption.empty() is what ends the outer one.
  for (int n = 1; n < 40 && caption.empty(); ++n)
    for (char ch : std::string("ilrtjfnmxWM")) {
      candidate = std::string(static_cast<size_t>(n), ch);
      if (c.TextWidth(candidate) == 30) {
        caption = candidate;
        break;
      }
    }
  // Text widths depend on the fonts of the machine, so a missing 30-pixel caption skips the test
  // instead of failing it.
  if (caption.empty()) GTEST_SKIP() << "no caption of 30 pixels in this font";
  // With margin and spacing both -1 the free width is shared out in three equal parts: 100 - 16 -
  // 30 = 54, 54 / 3 = 18. The glyph starts at 18 and the text at 18 + 16 + 18 = 52.
  const auto l =
      g.CalcButtonLayout(c, Rect(0, 0, 100, 30), {0, 0}, caption, blGlyphLeft, -1, -1, 0);
  EXPECT_EQ(l.GlyphPos.x, 18);
  EXPECT_EQ(l.TextBounds.left, 52);
  // The spacing of 4 has no effect without a caption. The sum is 85 / 2 = 42 in whole numbers, and
  // the offset of {1, 1} moves the glyph to 43.
  const auto empty = g.CalcButtonLayout(c, Rect(0, 0, 100, 30), {1, 1}, "", blGlyphLeft, -1, 4, 0);
  EXPECT_TRUE(empty.TextBounds.IsEmpty());
  EXPECT_EQ(empty.GlyphPos.x, (100 - 16 + 1) / 2 + 1);  // no spacing: the glyph is centred
}

TEST(ButtonGlyph, DisabledCaptionHasItsShadowOnePixelDownRight) {
  qtApp();
  TtalvoButtonGlyph g;
  TBitmap surface(80, 20);
  TCanvas& c = surface.Canvas();
  c.Font.SetColor(clBlack);
  g.Draw(c, Rect(0, 0, 80, 20), {0, 0}, "Hello", blGlyphLeft, -1, 4, bsDisabled, true, 0, clBlack,
         clBlue, clRed, clBlack, false, false, false, false);
  // The text's lowest and rightmost ink has the shadow one pixel further.
  int blueX = -1, blueY = -1, redX = -1, redY = -1;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 80; ++x) {
      const uint32_t p = static_cast<uint32_t>(c.Pixel(x, y));
      // A margin of 100 between the channels ignores weakly blended edge pixels, and white or grey
      // ones count for neither colour because their red and blue are equal. The largest x and y
      // are kept separately and may come from different pixels.
      const int r = GetRValue(p), b = GetBValue(p);
      if (b > r + 100) blueX = std::max(blueX, x), blueY = std::max(blueY, y);
      if (r > b + 100) redX = std::max(redX, x), redY = std::max(redY, y);
    }
  // Still -1 means that no blue text was found; the two comparisons below would then say nothing
  // about the shadow.
  ASSERT_GE(blueX, 0);
  EXPECT_EQ(redX, blueX + 1);
  EXPECT_EQ(redY, blueY + 1);
}

// ---- Buttons ----

TEST(ToolButton, DefaultsAfterConstruction) {
  qtApp();
  TtalvoAdvToolButton b;
  EXPECT_TRUE(b.Flat());
  EXPECT_TRUE(b.UseCustomBorderColors());
  EXPECT_TRUE(b.GlyphTransparent());
  EXPECT_TRUE(b.DrawButtonHotColorOnTransparent());
  EXPECT_EQ(b.NumGlyphs(), 1);
  for (TColor c :
       {b.ButtonBackgroundColor(), b.ButtonDownColor(), b.ButtonUpColor(), b.ButtonHotColor()})
    EXPECT_EQ(c, clBtnFace);
  // Too large a count is cut to the maximum of 5, unlike an oversized bitmap, which resets the
  // count to 1.
  b.SetNumGlyphs(9);
  EXPECT_EQ(b.NumGlyphs(), 5);
}

TEST(ToolButton, HotFrameNeedsFiveGlyphFrames) {
  qtApp();
  TtalvoAdvToolButton five, one;
  TBitmap b;
  makeGlyph(b, 5, 8, {clRed, clGray, clBlue, clBlue, clLime});
  five.SetGlyph(&b);
  // The bitmap is redrawn as a single frame while the first button is still in use. Its hot state
  // and the lime pixel below rely on it having kept the five-frame picture.
  makeGlyph(b, 1, 8, {clRed});
  one.SetGlyph(&b);
  five.MouseEnter();
  one.MouseEnter();
  EXPECT_EQ(five.State(), bsHot);
  EXPECT_EQ(one.State(), bsUp);
  five.resize(20, 20);
  const QImage img = five.PaintToImage();
  EXPECT_EQ(px(img, 10, 10), rgbOf(clLime));  // the hot frame shows
  five.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  EXPECT_EQ(five.State(), bsDown);
}

TEST(ToolButton, GroupsLatchAndRaise) {
  qtApp();
  QWidget form;
  TtalvoAdvToolButton a(&form), b(&form), loose(&form);
  // A button that belongs to no group cannot be latched, so the request is ignored.
  loose.SetDown(true);
  EXPECT_FALSE(loose.Down());
  a.SetGroupIndex(1);
  b.SetGroupIndex(1);
  a.SetDown(true);
  EXPECT_TRUE(a.Down());
  // Latching one member raises the other even without AllowAllUp, which limits only the raising of
  // the last button that is down.
  b.SetDown(true);
  EXPECT_TRUE(b.Down());
  EXPECT_FALSE(a.Down());
  b.SetDown(false);  // without AllowAllUp a down button stays down
  EXPECT_TRUE(b.Down());
  b.SetAllowAllUp(true);
  b.SetDown(false);
  EXPECT_FALSE(b.Down());
}

TEST(ToolButton, ClicksCountOnlyWhenReleasedInside) {
  qtApp();
  QWidget form;
  form.resize(200, 100);
  TtalvoAdvToolButton b(&form);
  b.SetBounds(10, 10, 60, 24);
  int clicks = 0;
  b.OnClick = [&](QObject*) { ++clicks; };
  b.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  // Mouse positions are relative to the button, so x = 100 is outside its width of 60. Leaving it
  // while pressed raises it at once, before the release.
  b.MouseMove(0, 100, 5);
  EXPECT_EQ(b.State(), bsUp);
  b.MouseUp(TMouseButton::mbLeft, 0, 100, 5);
  EXPECT_EQ(clicks, 0);
  b.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  b.MouseUp(TMouseButton::mbLeft, 0, 6, 6);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(b.aTag(), 0);
  // Disabling the form disables the button through its parent. Neither a press and release inside
  // nor a direct Click may then raise the count.
  form.setEnabled(false);
  b.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  b.MouseUp(TMouseButton::mbLeft, 0, 6, 6);
  b.Click();
  EXPECT_EQ(clicks, 1);
}

TEST(ToolButton, ShiftOnClickMovesTheContents) {
  qtApp();
  TtalvoAdvToolButton b;
  b.resize(24, 24);
  TBitmap g(4, 4);
  g.Canvas().Brush.Color = clRed;
  g.Canvas().FillRect(Rect(0, 0, 4, 4));
  b.SetGlyph(&g);
  // The glyph is red down to its bottom-left pixel, which normally carries the transparent colour,
  // so transparency is turned off to keep it visible.
  b.SetGlyphTransparent(false);
  b.SetShiftOnClick(true);
  b.SetMargin(4);
  const QImage up = b.PaintToImage();
  b.MouseDown(TMouseButton::mbLeft, 0, 5, 5);
  const QImage down = b.PaintToImage();
  // Up: the glyph at x 5..8 (margin 4 inside the 1-pixel edge); pressed: one pixel further.
  EXPECT_EQ(px(up, 5, 11), rgbOf(clRed));
  // Pressed, the glyph covers x 6 to 9, so column 5 loses the red and column 9 gains it. Rows 11
  // and 12 stay within its four rows, which start at (24 - 4) / 2 = 10, even when it also moves
  // down by one.
  EXPECT_NE(px(down, 5, 11), rgbOf(clRed));
  EXPECT_EQ(px(down, 9, 12), rgbOf(clRed));
  EXPECT_NE(px(up, 9, 12), rgbOf(clRed));
}

TEST(ToolButton, FixLocalizedButtonWidensToTheCaption) {
  qtApp();
  TtalvoAdvToolButton b;
  b.SetBounds(0, 0, 75, 23);
  // A caption of exactly 80 pixels, when this font makes one of repeated characters.
  std::string caption;
  // Once a caption is found, the inner condition fails at n = 1 for the remaining characters, so
  // the first match is kept.
  for (char ch : std::string("ilrtjfnmxWMabcdeo0")) {
    for (int n = 1; n < 80 && caption.empty(); ++n) {
      if (b.Canvas().TextWidth(std::string(static_cast<size_t>(n), ch)) == 80)
        caption = std::string(static_cast<size_t>(n), ch);
    }
  }
  if (caption.empty()) caption = "Repair the selected problems";
  b.SetCaption(caption);
  const int w = b.Canvas().TextWidth(caption);
  b.FixLocalizedButton();
  EXPECT_EQ(b.Width(), w + 12);
  // The exact number can be checked only when the search succeeded: 80 + 12 = 92. The fallback
  // sentence has whatever width the font gives it.
  if (w == 80) {
    EXPECT_EQ(b.Width(), 92);
  }
  EXPECT_EQ(b.ButtonHotColor(), 16576729);
  EXPECT_EQ(b.DormantUpTopBorderColor(), 7368816);
  EXPECT_TRUE(b.Glyph().Empty());

  // The short caption plus 12 needs less than 75 pixels: the button is widened when necessary but
  // not narrowed.
  TtalvoAdvToolButton small;
  small.SetBounds(0, 0, 75, 23);
  small.SetCaption("OK");
  small.FixLocalizedButton();
  EXPECT_EQ(small.Width(), 75);
  EXPECT_EQ(small.Margin(), (23 - small.Canvas().TextHeight("OK")) / 2);
}

TEST(SpeedButton, HoverFrameInCustomColours) {
  qtApp();
  TtalvoSpeedButton b;
  b.resize(30, 20);
  b.SetEnabledTopBorderColor(clRed);
  b.SetEnabledLeftBorderColor(clLime);
  b.SetEnabledBottomBorderColor(clBlue);
  b.SetEnabledRightBorderColor(clYellow);
  int enters = 0;
  b.OnMouseEnter = [&](QObject*) { ++enters; };
  b.MouseEnter();
  EXPECT_EQ(enters, 1);
  // The control is 30 x 20, so its last column is 29 and its last row 19. The corner pixels pin
  // down the order in which the four sides are drawn.
  const QImage img = b.PaintToImage();
  EXPECT_EQ(px(img, 10, 0), rgbOf(clRed));
  EXPECT_EQ(px(img, 0, 0), rgbOf(clLime));  // left is drawn after top
  EXPECT_EQ(px(img, 0, 10), rgbOf(clLime));
  EXPECT_EQ(px(img, 10, 19), rgbOf(clBlue));
  EXPECT_EQ(px(img, 29, 0), rgbOf(clYellow));
  EXPECT_EQ(px(img, 29, 19), rgbOf(clBlue));  // the right line leaves out its end point
}

// The rounded frame, pixel by pixel: each expected pixel has the colour of its side.
struct FramePixel {
  int x, y;
  char side;  // t, l, b, r, or '.' for background
};

TEST(ToolButton, RoundedFrameSegments) {
  qtApp();
  constexpr int W = 20, H = 14;
  const TFrameColors colours{clRed, clLime, clBlue, clYellow};
  // Any other letter, in practice '.', means the background. A new bitmap is white, so matching
  // clBtnFace shows that the frame function paints the corners outside the curve itself.
  auto colourOf = [&](char side) -> uint32_t {
    switch (side) {
      case 't':
        return rgbOf(colours.Top);
      case 'l':
        return rgbOf(colours.Left);
      case 'b':
        return rgbOf(colours.Bottom);
      case 'r':
        return rgbOf(colours.Right);
      default:
        return rgbOf(clBtnFace);
    }
  };
  // The last column is 19 and the last row 13. A flat side has square corners there and keeps the
  // other side rounded. The two flat cases are not mirror images: at the bottom, the left corner
  // (0, 13) has the left colour, but the right corner (19, 13) has the bottom colour.
  const struct {
    TButtonFlatSide side;
    std::vector<FramePixel> pixels;
  } cases[] = {
      {fsNone,
       {{2, 1, 't'},   {3, 1, 't'},   {4, 0, 't'},   {15, 0, 't'},  {16, 1, 't'}, {17, 1, 't'},
        {0, 0, '.'},   {1, 1, '.'},   {18, 1, '.'},  {19, 0, '.'},  {1, 2, 'l'},  {1, 3, 'l'},
        {0, 4, 'l'},   {0, 9, 'l'},   {1, 10, 'l'},  {1, 11, 'l'},  {3, 12, 'b'}, {2, 12, 'b'},
        {3, 13, 'b'},  {15, 13, 'b'}, {17, 12, 'b'}, {16, 12, 'b'}, {0, 13, '.'}, {19, 13, '.'},
        {18, 10, 'r'}, {18, 11, 'r'}, {19, 4, 'r'},  {19, 9, 'r'},  {18, 2, 'r'}, {18, 3, 'r'}}},
      {fsLeft,
       {{0, 0, 't'},
        {1, 0, 't'},
        {3, 0, 't'},
        {0, 1, 'l'},
        {0, 3, 'l'},
        {0, 13, 'l'},
        {1, 13, 'b'},
        {2, 13, 'b'},
        {16, 1, 't'},
        {19, 0, '.'},
        {18, 10, 'r'}}},
      {fsRight,
       {{19, 0, 'r'},
        {16, 0, 't'},
        {19, 3, 'r'},
        {19, 12, 'r'},
        {19, 13, 'b'},
        {15, 13, 'b'},
        {2, 1, 't'},
        {0, 0, '.'}}},
  };
  for (const auto& c : cases) {
    // A fresh bitmap for each case keeps pixels of the previous frame from satisfying a check.
    TBitmap bmp(W, H);
    DrawRoundedFrame(bmp.Canvas(), W, H, c.side, clBtnFace, colours);
    for (const FramePixel& p : c.pixels)
      EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(p.x, p.y)), colourOf(p.side))
          << "flat side " << c.side << " at " << p.x << "," << p.y;
  }
}

TEST(ToolButton, RoundedHotFaceKeepsTheFlatSideSquare) {
  qtApp();
  TBitmap bmp(20, 14);
  // The bitmap starts white, so white afterwards means that the face left the pixel alone. On row
  // 1 the rounded right side ends at x 15, and both left corners are filled.
  DrawRoundedHotFace(bmp.Canvas(), 20, 14, fsLeft, clRed);
  EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(1, 1)), rgbOf(clRed));  // square corner
  EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(18, 1)), 0xFFFFFFu);    // cut corner
  EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(15, 1)), rgbOf(clRed));
  EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(16, 1)), 0xFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(bmp.Canvas().Pixel(1, 12)), rgbOf(clRed));
}

}  // namespace
}  // namespace nimbrel
