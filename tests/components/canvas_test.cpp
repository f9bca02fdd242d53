/*
 * Pins down the drawing rules that the controls build on: colour values, the edges of lines and
 * rectangles, flood fills, text measuring, masked copies, image lists and gradients. Each test
 * draws into a bitmap of a few pixels and reads it back, mostly with at(), which gives colours
 * with blue in the high byte and red in the low one. A new bitmap is white, so an expected
 * 0xFFFFFF means that nothing was drawn there.
 */
#include <gtest/gtest.h>

#include "components/talvoCanvas.h"
#include "components/talvoGraphicsTools.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::qtApp;

// The cast to unsigned lets the result be compared with hexadecimal literals without a signed and
// unsigned mismatch.
uint32_t at(TBitmap& b, int x, int y) { return static_cast<uint32_t>(b.Canvas().Pixel(x, y)); }

TEST(Canvas, BitmapRowsHoldBlueGreenRedBytes) {
  qtApp();
  TBitmap b(2, 2);
  b.Canvas().SetPixel(1, 0, 0x00332211);  // red 0x11, green 0x22, blue 0x33
  const uint8_t* row = b.ScanLine(0);
  // Pixel 1 starts at byte 3 * 1 of the row, so bytes 3, 4 and 5 are its blue, green and red.
  EXPECT_EQ(row[3], 0x33);
  EXPECT_EQ(row[4], 0x22);
  EXPECT_EQ(row[5], 0x11);
  EXPECT_EQ(at(b, 1, 0), 0x00332211u);
}

TEST(Canvas, ColoursResolveSystemColoursAndIdentifiers) {
  EXPECT_EQ(ColorToRGB(clBtnFace), 0xF0F0F0u);
  EXPECT_EQ(ColorToRGB(clGrayText), 0x6D6D6Du);
  EXPECT_EQ(ColorToRGB(clRed), 0x0000FFu);
  EXPECT_EQ(ColorToIdent(clBtnFace).value(), "clBtnFace");
  // 16777215 is 0xFFFFFF and so has a name; a colour without one gives an empty result instead of
  // a number as text. The lookup by name below ignores case.
  EXPECT_EQ(ColorToIdent(16777215).value(), "clWhite");
  EXPECT_FALSE(ColorToIdent(10447926).has_value());
  EXPECT_EQ(IdentToColor("clgraytext").value(), clGrayText);
}

TEST(Canvas, LinesLeaveOutTheirEndPointAndRectanglesTheirRightAndBottom) {
  qtApp();
  TBitmap b(10, 10);
  TCanvas& c = b.Canvas();
  c.Pen.Color = clRed;
  c.MoveTo(1, 1);
  // The line covers x 1 to 4.
  c.LineTo(5, 1);
  EXPECT_EQ(at(b, 4, 1), 0x0000FFu);
  EXPECT_EQ(at(b, 5, 1), 0xFFFFFFu);
  c.Brush.Color = clBlue;
  c.FillRect(Rect(2, 4, 4, 6));
  EXPECT_EQ(at(b, 3, 5), 0xFF0000u);
  EXPECT_EQ(at(b, 4, 5), 0xFFFFFFu);
  EXPECT_EQ(at(b, 3, 6), 0xFFFFFFu);
  c.Pen.Color = clBlack;
  c.Brush.Color = clLime;
  // The outline covers 5 to 8 in both directions and takes the pen's colour; the brush fills the 2
  // x 2 pixels inside it.
  c.Rectangle(5, 5, 9, 9);
  EXPECT_EQ(at(b, 5, 5), 0u);
  EXPECT_EQ(at(b, 8, 8), 0u);
  EXPECT_EQ(at(b, 6, 6), 0x00FF00u);
  EXPECT_EQ(at(b, 9, 9), 0xFFFFFFu);
}

TEST(Canvas, FloodFillStopsAtOtherColours) {
  qtApp();
  TBitmap b(8, 8);
  TCanvas& c = b.Canvas();
  c.Pen.Color = clBlack;
  c.MoveTo(4, 0);
  // The end point lies below the bitmap, so leaving it out costs nothing and the line closes the
  // whole column down to row 7. If it ended at row 7, the fill would leak to the right.
  c.LineTo(4, 8);
  c.Brush.Color = clRed;
  c.FloodFill(1, 1, clWhite, TFillStyle::fsSurface);
  EXPECT_EQ(at(b, 3, 7), 0x0000FFu);
  EXPECT_EQ(at(b, 4, 3), 0u);
  EXPECT_EQ(at(b, 5, 3), 0xFFFFFFu);
  // The colour reaches (7, 0), above and to the right of the given point, because it spreads
  // through the white area right of the line.
  FillRectWithColor(&c, 6, 6, clBlue);
  EXPECT_EQ(at(b, 7, 0), 0xFF0000u);
  EXPECT_EQ(c.Brush.Color, clRed);  // the brush is restored
}

TEST(Canvas, DrawTextMeasuresWithWordBreakAndPrefixes) {
  qtApp();
  TBitmap b(200, 100);
  TCanvas& c = b.Canvas();
  // The bottom of 0 is no limit here: DT_CALCRECT draws nothing, writes the measured size into the
  // rectangle and returns the height.
  TRect single{0, 0, 200, 0};
  const int h = c.DrawText("Scan now", single, DT_CALCRECT);
  EXPECT_EQ(h, c.TextHeight("Scan now"));
  EXPECT_EQ(single.Width(), c.TextWidth("Scan now"));
  TRect prefixed{0, 0, 200, 0};
  c.DrawText("&Scan now", prefixed, DT_CALCRECT);
  EXPECT_EQ(prefixed.Width(), single.Width());
  // Two pixels more than "Scan" leave no room for the second word, so word breaking gives exactly
  // two lines.
  TRect narrow{0, 0, c.TextWidth("Scan") + 2, 0};
  const int two = c.DrawText("Scan now", narrow, DT_CALCRECT | DT_WORDBREAK);
  EXPECT_EQ(two, 2 * h);
  TRect empty{5, 5, 50, 50};
  EXPECT_EQ(c.DrawText("", empty, DT_CALCRECT), 0);
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(Canvas, DspdxaxPutsTheBrushWhereTheMaskIsSet) {
  qtApp();
  TBitmap dest(2, 1);
  dest.Canvas().SetPixel(0, 0, clRed);
  dest.Canvas().SetPixel(1, 0, clRed);
  QImage mask(2, 1, QImage::Format_BGR888);
  mask.setPixel(0, 0, qRgb(255, 255, 255));
  mask.setPixel(1, 0, qRgb(0, 0, 0));
  dest.Canvas().Brush.Color = clBlue;
  // A white mask pixel takes the brush's blue and a black one keeps the destination's red.
  dest.Canvas().BitBlt(0, 0, 2, 1, mask, 0, 0, DSPDxax);
  EXPECT_EQ(at(dest, 0, 0), 0xFF0000u);
  EXPECT_EQ(at(dest, 1, 0), 0x0000FFu);
}

TEST(Canvas, ImageListMasksTheMaskColour) {
  qtApp();
  TBitmap img(2, 1);
  img.Canvas().SetPixel(0, 0, clFuchsia);
  img.Canvas().SetPixel(1, 0, clGreen);
  TCustomImageList list(2, 1);
  const int i = list.AddImage(img, clFuchsia);
  TBitmap target(2, 1);
  target.Canvas().SetPixel(0, 0, clYellow);
  // The masked pixel lets the yellow below show through. The same image drawn with ILD_NORMAL gets
  // the passed background colour in that place.
  list.Draw(target.Canvas(), 0, 0, i, ILD_TRANSPARENT, clBtnFace);
  EXPECT_EQ(at(target, 0, 0), ColorToRGB(clYellow));
  EXPECT_EQ(at(target, 1, 0), ColorToRGB(clGreen));
  list.Draw(target.Canvas(), 0, 0, i, ILD_NORMAL, clBtnFace);
  EXPECT_EQ(at(target, 0, 0), ColorToRGB(clBtnFace));
}

// ---- Gradients ----

TEST(Gradient, HorizontalAndVerticalChannelValues) {
  qtApp();
  TBitmap h(4, 2);
  HorizontalGradient(h, 0, 0, 4, 2, clBlack, clWhite);
  for (int y = 0; y < 2; ++y) {
    const uint8_t* row = h.ScanLine(y);
    // Column x has 255 * (x + 1) / 4, rounded down: 63, 127, 191, 255. The end colour is reached
    // and the start colour is not. Rows use 255 * y / 4 instead, so the vertical gradient starts
    // at pure black and stops at 191.
    const int expected[] = {63, 127, 191, 255};
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(row[3 * x + ch], expected[x]) << x << "," << ch;
  }
  TBitmap v(3, 4);
  VerticalGradient(v, 0, 0, 3, 4, clBlack, clWhite);
  const int expected[] = {0, 63, 127, 191};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(at(v, x, y), static_cast<uint32_t>(expected[y] * 0x010101));
}

TEST(Gradient, VerticalReflectiveWithoutOffset) {
  qtApp();
  TBitmap b(3, 100);
  const TColor A = 0x102030, B = 0xF0E0D0;
  // Each half has 50 rows: A to B from row 0, B back to A from row 50. Red is the low byte, so row
  // 49 has (48 + 208 * 49) / 50 = 204 and row 99 has (208 + 48 * 49) / 50 = 51.
  GradientFill(gsVerticalReflective, A, B, 0, otInner, b);
  EXPECT_EQ(at(b, 0, 0), ColorToRGB(A));
  EXPECT_EQ(at(b, 2, 50), ColorToRGB(B));
  // One step of fifty away from B and from A.
  EXPECT_EQ(GetRValue(at(b, 0, 49)), (0x30 * 1 + 0xD0 * 49) / 50);
  EXPECT_EQ(GetRValue(at(b, 0, 99)), (0xD0 * 1 + 0x30 * 49) / 50);
}

TEST(Gradient, OffsetBands) {
  qtApp();
  const TColor A = 0x0000C0, B = 0xC00000;
  TBitmap plain(4, 60);
  GradientFill(gsVertical, A, B, 10, otInner, plain);
  for (int y = 0; y < 10; ++y) EXPECT_EQ(at(plain, 1, y), ColorToRGB(A)) << y;
  EXPECT_EQ(at(plain, 1, 10), ColorToRGB(A));  // the gradient starts at A
  EXPECT_NE(at(plain, 1, 59), ColorToRGB(A));

  TBitmap inner(4, 60);
  GradientFill(gsVerticalReflective, A, B, 11, otInner, inner);
  // The band of B lies around the middle row 30 with 11 / 2 = 5 rows on each side, so an offset of
  // 11 gives ten solid rows, 25 to 34.
  for (int y = 25; y <= 34; ++y) EXPECT_EQ(at(inner, 2, y), ColorToRGB(B)) << y;
  EXPECT_NE(at(inner, 2, 23), ColorToRGB(B));
  EXPECT_EQ(at(inner, 2, 0), ColorToRGB(A));

  TBitmap columns(60, 3);
  GradientFill(gsHorizontal, A, B, 10, otInner, columns);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(at(columns, x, 1), ColorToRGB(A)) << x;
}

TEST(Gradient, EdgeCasesTouchNothingOutside) {
  qtApp();
  TBitmap b(5, 5);
  // No style has the value 7 here; black for both colours would make any painting visible on the
  // white bitmap.
  GradientFill(static_cast<TGradientStyle>(7), clBlack, clBlack, 0, otInner, b);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(at(b, x, y), 0xFFFFFFu);
  TBitmap thin(1, 6);
  // With one column the formula gives (0 + 1) / 1, so the end colour fills it without a division
  // by zero.
  HorizontalGradient(thin, 0, 0, 1, 6, clBlack, clRed);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(at(thin, 0, y), 0x0000FFu);
  // Offsets beyond the bitmap, spans beyond its edges and the last row are clipped.
  TBitmap small(6, 6);
  GradientFill(gsVertical, clRed, clBlue, 50, otInner, small);
  GradientFill(gsHorizontalReflective, clRed, clBlue, 40, otOuter, small);
  HorizontalGradient(small, 4, 5, 10, 10, clBlack, clWhite);
  VerticalGradient(small, -3, -3, 20, 20, clBlack, clWhite);
  // The last call repaints the whole bitmap, so the value comes from it alone: 255 * 3 / 20 = 38.
  // Clipping must not restart the gradient at the visible edge.
  EXPECT_EQ(GetRValue(at(small, 0, 0)), 255 * 3 / 20);  // row 0 is row 3 of the 20 asked for
}

}  // namespace
}  // namespace nimbrel
