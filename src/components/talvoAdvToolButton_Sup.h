// A tool button's glyph: the bitmap with up to five state frames side by side, the state images
// built on demand into image lists shared by every button of the same frame size, and the layout
// and drawing of glyph and caption.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/talvoCanvas.h"

namespace nimbrel {

enum TtalvoButtonState : int { bsUp = 0, bsDisabled = 1, bsDown = 2, bsExclusive = 3, bsHot = 4 };

//! Frames side by side in a glyph bitmap: 1 to 5.
using TtalvoNumGlyphs = int;

enum TButtonLayout : int { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

//! An image list whose freed slots are recycled.
class TtalvoGlyphList : public TCustomImageList {
 public:
  TtalvoGlyphList(int AWidth, int AHeight) : TCustomImageList(AWidth, AHeight) {}
  //! Stores the image in the first free slot (appending one when none is free) and answers it.
  int AddMasked(const TBitmap& Image, TColor MaskColor, bool GlyphIsTransparent);
  void Delete(int Index);
  int Count() const { return count_; }

 private:
  std::vector<bool> used_;
  int count_ = 0;
};

//! The image lists of all glyphs, one per frame size.
class TtalvoGlyphCache {
 public:
  TtalvoGlyphList* GetList(int AWidth, int AHeight);
  //! Frees a list that holds no image any more.
  void ReturnList(TtalvoGlyphList* List);
  bool Empty() const { return lists_.empty(); }
  size_t ListCount() const { return lists_.size(); }

 private:
  std::vector<std::unique_ptr<TtalvoGlyphList>> lists_;
};

//! The process's glyph cache; nullptr while no button glyph exists.
TtalvoGlyphCache* GlyphCache();

class TtalvoButtonGlyph {
 public:
  TtalvoButtonGlyph();
  ~TtalvoButtonGlyph();
  TtalvoButtonGlyph(const TtalvoButtonGlyph&) = delete;
  TtalvoButtonGlyph& operator=(const TtalvoButtonGlyph&) = delete;

  const TBitmap& Glyph() const { return original_; }
  //! Copies the bitmap (nullptr clears it); a bitmap whose width is a whole multiple of its
  //! height sets NumGlyphs to the quotient (1 above 5).
  void SetGlyph(const TBitmap* Value);
  TtalvoNumGlyphs NumGlyphs() const { return numGlyphs_; }
  void SetNumGlyphs(TtalvoNumGlyphs Value);
  TColor TransparentColor() const { return transparentColor_; }
  std::function<void(TtalvoButtonGlyph*)> OnChange;

  //! Releases the built state images.
  void Invalidate();
  //! The image slot of a state, built when needed; -1 for an empty glyph.
  int CreateButtonGlyph(TtalvoButtonState State, bool GlyphIsTransparent);
  TtalvoGlyphList* GlyphList() const { return glyphList_; }
  int SlotOf(TtalvoButtonState State) const { return indexs_[static_cast<size_t>(State)]; }

  struct Layout {
    TPoint GlyphPos;
    TRect TextBounds;
  };
  Layout CalcButtonLayout(TCanvas& Canvas, const TRect& Client, TPoint Offset,
                          const std::string& Caption, TButtonLayout ALayout, int Margin,
                          int Spacing, uint32_t BiDiFlags) const;

  //! Lays out and draws glyph and caption in Client; answers the caption's rectangle.
  TRect Draw(TCanvas& Canvas, const TRect& Client, TPoint Offset, const std::string& Caption,
             TButtonLayout ALayout, int Margin, int Spacing, TtalvoButtonState State,
             bool Transparent, uint32_t BiDiFlags, TColor SelectedFontColor,
             TColor DisabledFontColor, TColor DisabledFontShadowColor, TColor HoverFontColor,
             bool UnderlineCaptionOnHover, bool MouseIsInControl, bool UseHoverFontColor,
             bool AutoStretch);

 private:
  void glyphChanged();
  void drawButtonGlyph(TCanvas& Canvas, TPoint GlyphPos, TtalvoButtonState State, bool Transparent,
                       bool AutoStretch, const TRect& Client);
  static void drawButtonText(TCanvas& Canvas, const std::string& Caption, TRect TextBounds,
                             TtalvoButtonState State, uint32_t BiDiFlags, TColor SelectedFontColor,
                             TColor DisabledFontColor, TColor DisabledFontShadowColor,
                             TColor HoverFontColor, bool UnderlineCaptionOnHover,
                             bool MouseIsInControl, bool UseHoverFontColor);

  TBitmap original_;
  TtalvoGlyphList* glyphList_ = nullptr;
  std::array<int, 5> indexs_{-1, -1, -1, -1, -1};
  TColor transparentColor_ = clOlive;
  TtalvoNumGlyphs numGlyphs_ = 1;
};

}  // namespace nimbrel
