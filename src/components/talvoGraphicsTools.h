// Two-colour linear gradients written straight into the rows of 24-bit bitmaps, plain and
// mirrored (reflective) backgrounds with solid bands, and solid fills of legend pictures.
#pragma once

#include "components/talvoCanvas.h"

namespace nimbrel {

enum TGradientStyle : int {
  gsVertical = 0,
  gsHorizontal = 1,
  gsVerticalReflective = 2,
  gsHorizontalReflective = 3
};

//! Where the solid band of a reflective gradient lies.
enum TReflectiveGradientOffsetType : int { otInner = 0, otOuter = 1 };

//! Fills Width x Height pixels at (X, Y) from LeftColor (one step away, first column) to
//! RightColor (exactly, last column). The rectangle is clipped to the bitmap.
void HorizontalGradient(TBitmap& bitmap, int X, int Y, int Width, int Height, TColor LeftColor,
                        TColor RightColor);
//! The same from TopColor (exactly, first row) to BottomColor (one step away, last row).
void VerticalGradient(TBitmap& bitmap, int X, int Y, int Width, int Height, TColor TopColor,
                      TColor BottomColor);
void VerticalGradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                          TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap);
void HorizontalGradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                            TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap);
//! Fills the whole bitmap by the style; a value outside the four styles draws nothing.
void GradientFill(TGradientStyle Style, TColor Color1, TColor Color2, int Offset,
                  TReflectiveGradientOffsetType OffsetType, TBitmap& bitmap);

//! Flood-fills the surface of the colour found at (X, Y) with Color; the brush is restored.
void FillRectWithColor(TCanvas* Canvas, int X, int Y, TColor Color);
//! Fills a rectangle with a solid colour; the brush is restored.
void FillRectWithColor(TCanvas* Canvas, const TRect& Rect, TColor Color);

}  // namespace nimbrel
