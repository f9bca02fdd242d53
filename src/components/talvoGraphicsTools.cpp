/*
 * Computes two-colour gradients by integer blending and writes them into bitmap rows as three
 * bytes per pixel, in the order blue, green, red. HorizontalGradient and VerticalGradient fill a
 * clipped rectangle; the fill functions cover a whole bitmap by handing both directions to
 * axisFill. That function splits the axis into solid bands and gradients, drawing the gradients in
 * a temporary bitmap when there is an offset. Code that writes rows directly ends with Changed().
 * The two FillRectWithColor functions work on a canvas and put its brush back afterwards.
 */
#include "components/talvoGraphicsTools.h"

#include <algorithm>
#include <cstring>

namespace nimbrel {

namespace {

struct Channels {
  int r, g, b;
};

Channels channels(TColor c) {
  const uint32_t rgb = ColorToRGB(c);
  return {GetRValue(rgb), GetGValue(rgb), GetBValue(rgb)};
}

// The weights wa and wb must add up to total, which must not be 0; the result then stays between a
// and b. The division cuts off the fraction: 0 and 255 with weights 3 and 1 of 4 give 255 / 4 =
// 63.
uint8_t blend(int a, int b, int wa, int wb, int total) {
  return static_cast<uint8_t>((a * wa + b * wb) / total);
}

// Clips a rectangle to the bitmap; false when nothing of it remains.
bool clip(const TBitmap& bitmap, int& x, int& y, int& w, int& h) {
  // The far edges are taken before x and y move, so a part cut off on the left also shortens the
  // width. In a bitmap 10 wide, x = -3 with w = 8 gives x1 = 5, then x = 0 and w = 5.
  const int x1 = std::min(bitmap.Width(), x + w), y1 = std::min(bitmap.Height(), y + h);
  x = std::max(0, x);
  y = std::max(0, y);
  w = x1 - x;
  h = y1 - y;
  return w > 0 && h > 0;
}

}  // namespace

void HorizontalGradient(TBitmap& bitmap, int X, int Y, int Width, int Height, TColor LeftColor,
                        TColor RightColor) {
  // A bitmap one pixel wide has no room for a transition: the column is drawn in RightColor, and
  // the requested rectangle is not looked at.
  if (bitmap.Width() == 1) {
    TCanvas& c = bitmap.Canvas();
    c.Pen.Color = RightColor;
    c.MoveTo(0, 0);
    c.LineTo(0, bitmap.Height());
    bitmap.Changed();
    return;
  }
  if (bitmap.Height() < 2 || Width <= 0 || Height <= 0) return;
  const Channels l = channels(LeftColor), r = channels(RightColor);
  // The column values are those of the whole requested span, even where it is clipped.
  const int fullWidth = Width, originX = X;
  if (!clip(bitmap, X, Y, Width, Height)) return;
  uint8_t* row = bitmap.ScanLine(Y);
  for (int col = X; col < X + Width; ++col) {
    // Counts from 1 so that the last column is exactly the right colour. From 0 to 200 over a
    // width of 4 the columns are 50, 100, 150 and 200.
    const int i = col - originX + 1;
    uint8_t* p = row + 3 * col;
    p[0] = blend(l.b, r.b, fullWidth - i, i, fullWidth);
    p[1] = blend(l.g, r.g, fullWidth - i, i, fullWidth);
    p[2] = blend(l.r, r.r, fullWidth - i, i, fullWidth);
  }
  const size_t span = static_cast<size_t>(Width) * 3;
  // The rows are identical, so the first is computed and the others are copied from it.
  for (int k = 1; k < Height; ++k) std::memcpy(bitmap.ScanLine(Y + k) + 3 * X, row + 3 * X, span);
  bitmap.Changed();
}

void VerticalGradient(TBitmap& bitmap, int X, int Y, int Width, int Height, TColor TopColor,
                      TColor BottomColor) {
  if (bitmap.Height() == 1) {
    TCanvas& c = bitmap.Canvas();
    c.Pen.Color = BottomColor;
    c.MoveTo(0, 0);
    c.LineTo(bitmap.Width(), 0);
    bitmap.Changed();
    return;
  }
  if (bitmap.Height() < 2 || Width <= 0 || Height <= 0) return;
  const Channels t = channels(TopColor), b = channels(BottomColor);
  const int fullHeight = Height, originY = Y;
  if (!clip(bitmap, X, Y, Width, Height)) return;
  for (int rowIndex = Y; rowIndex < Y + Height; ++rowIndex) {
    // Counts from 0, so here the first row is exactly the top colour: 0 to 200 over a height of 4
    // gives 0, 50, 100 and 150. originY keeps the values right when rows above the bitmap were
    // clipped away.
    const int k = rowIndex - originY;
    uint8_t* row = bitmap.ScanLine(rowIndex);
    uint8_t* first = row + 3 * X;
    first[0] = blend(t.b, b.b, fullHeight - k, k, fullHeight);
    first[1] = blend(t.g, b.g, fullHeight - k, k, fullHeight);
    first[2] = blend(t.r, b.r, fullHeight - k, k, fullHeight);
    for (int col = 1; col < Width; ++col) std::memcpy(first + 3 * col, first, 3);
  }
  bitmap.Changed();
}

namespace {

// The fill of one axis; `vertical` chooses rows (true) or columns (false).
void axisFill(bool vertical, TGradientStyle style, TColor a, TColor b, int offset,
              TReflectiveGradientOffsetType offsetType, TBitmap& bitmap) {
  const int W = bitmap.Width(), H = bitmap.Height();
  const int L = vertical ? H : W;  // length along the gradient's axis
  auto gradient = [&](TBitmap& target, int pos, int len, TColor from, TColor to) {
    if (vertical)
      VerticalGradient(target, 0, pos, target.Width(), len, from, to);
    else
      HorizontalGradient(target, pos, 0, len, target.Height(), from, to);
  };
  auto band = [&](int from, int to) {
    TCanvas& c = bitmap.Canvas();
    c.FillRect(vertical ? Rect(0, from, W, to) : Rect(from, 0, to, H));
  };
  auto drawAt = [&](const TBitmap& t, int pos) {
    if (vertical)
      bitmap.Canvas().Draw(0, pos, t);
    else
      bitmap.Canvas().Draw(pos, 0, t);
  };
  const bool reflective = style == gsVerticalReflective || style == gsHorizontalReflective;
  if (offset == 0) {
    if (!reflective) {
      gradient(bitmap, 0, L, a, b);
    } else {
      gradient(bitmap, L / 2, L / 2, b, a);
      gradient(bitmap, 0, L / 2, a, b);
    }
    return;
  }
  auto sizeTemp = [&](TBitmap& t, int len) {
    // With no length left the bitmap stays empty, which the callers test before drawing a gradient
    // into it.
    if (len > 0) t.SetSize(vertical ? W : len, vertical ? len : H);
  };
  auto setPen = [&](TColor c) {
    TCanvas& cv = bitmap.Canvas();
    cv.Pen.Color = c;
    cv.Brush.Color = c;
    cv.Brush.Style = TBrushStyle::bsSolid;
  };
  // The band of the first colour takes the first `offset` pixels and the gradient the rest. With L
  // = 100 and an offset of 20 the band covers 0 to 20, and a gradient 80 long is drawn at 20.
  if (!reflective) {
    TBitmap t;
    sizeTemp(t, L - offset);
    if (!t.Empty()) gradient(t, 0, L - offset, a, b);
    setPen(a);
    band(0, offset);
    drawAt(t, offset);
  } else {
    // Half the offset goes to each side of the middle. With L = 100 and an offset of 20, O is 10
    // and len is 40. Inner: gradient at 0, band 40 to 60, mirrored gradient at 60. Outer: band 0
    // to 10, gradient at 10, mirrored gradient at 50, band at the end.
    const int O = offset / 2;
    const int len = L / 2 - O;
    TBitmap t;
    sizeTemp(t, len);
    if (offsetType == otInner) {
      setPen(b);
      if (!t.Empty()) gradient(t, 0, len, a, b);
      band(L / 2 - O, L / 2 + O);
      drawAt(t, 0);
      // The same temporary bitmap serves both halves, so the first half has to be drawn before it
      // is refilled with the colours swapped.
      if (!t.Empty()) gradient(t, 0, len, b, a);
      drawAt(t, L / 2 + O);
    } else {
      setPen(a);
      if (!t.Empty()) gradient(t, 0, len, a, b);
      band(0, O);
      drawAt(t, O);
      if (!t.Empty()) gradient(t, 0, len, b, a);
      // The band starts one pixel early and is drawn before the gradient, which covers the
      // overlap: for L = 100 and O = 10 the band begins at 89 and the gradient reaches through 89.
      band(L - O - 1, L);
      drawAt(t, L / 2);
    }
  }
  bitmap.Changed();
}

}  // namespace

void VerticalGradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                          TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap) {
  if (bitmap.Empty()) return;
  axisFill(true, Style, Color1, Color2, Offset, OffsetType, bitmap);
}

void HorizontalGradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                            TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap) {
  if (bitmap.Empty()) return;
  axisFill(false, Style, Color1, Color2, Offset, OffsetType, bitmap);
}

void GradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                  TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap) {
  switch (Style) {
    case gsVertical:
    case gsVerticalReflective:
      VerticalGradientFill(Style, Color1, Color2, Offset, OffsetType, bitmap);
      break;
    case gsHorizontal:
    case gsHorizontalReflective:
      HorizontalGradientFill(Style, Color1, Color2, Offset, OffsetType, bitmap);
      break;
  }
}

void FillRectWithColor(TCanvas* Canvas, int X, int Y, TColor Color) {
  if (!Canvas) return;
  const TBrush saved = Canvas->Brush;
  Canvas->Brush.Color = Color;
  Canvas->Brush.Style = TBrushStyle::bsSolid;
  // The colour found at the start point is the surface to fill, so the fill spreads over connected
  // pixels of that colour.
  Canvas->FloodFill(X, Y, Canvas->Pixel(X, Y), TFillStyle::fsSurface);
  Canvas->Brush = saved;
}

void FillRectWithColor(TCanvas* Canvas, const TRect& Rect, TColor Color) {
  if (!Canvas) return;
  const TBrush saved = Canvas->Brush;
  Canvas->Brush.Color = Color;
  Canvas->Brush.Style = TBrushStyle::bsSolid;
  Canvas->FillRect(Rect);
  Canvas->Brush = saved;
}

}  // namespace nimbrel
