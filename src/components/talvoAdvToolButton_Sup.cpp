/*
 * Cuts the state frames out of a button bitmap, keeps them as masked images in lists shared by
 * frame size, and lays out and paints glyph and caption. Draw computes the layout, fetches the
 * state's slot through CreateButtonGlyph, which builds the image on first use, and paints the text
 * last. The lists belong to one cache behind cacheSlot; a glyph holds a plain pointer to its list
 * and one slot number per state. A change of bitmap or frame count has to run through Invalidate,
 * which gives the slots back so that the next draw builds them again.
 */
#include "components/talvoAdvToolButton_Sup.h"

#include <algorithm>

namespace nimbrel {

namespace {

std::unique_ptr<TtalvoGlyphCache>& cacheSlot() {
  static std::unique_ptr<TtalvoGlyphCache> cache;
  return cache;
}

// The cache can be gone while glyphs still live, because a dying glyph drops it once it holds no
// list. Asking for it here brings it back.
TtalvoGlyphCache& ensureCache() {
  auto& c = cacheSlot();
  if (!c) c = std::make_unique<TtalvoGlyphCache>();
  return *c;
}

// A mask image: white where the source pixel has the colour, black elsewhere.
QImage colourMask(const TBitmap& source, int sx, int w, int h, TColor colour) {
  QImage mask(w, h, QImage::Format_BGR888);
  TCanvas src(const_cast<QImage*>(&source.Image()));
  TCanvas dst(&mask);
  // Pixel answers plain 24-bit values, so a system colour has to be resolved first or it would
  // match no pixel.
  const TColor key = static_cast<TColor>(ColorToRGB(colour));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) dst.SetPixel(x, y, src.Pixel(sx + x, y) == key ? clWhite : clBlack);
  return mask;
}

}  // namespace

// ---- TtalvoGlyphList ----

int TtalvoGlyphList::AddMasked(const TBitmap& Image, TColor MaskColor, bool GlyphIsTransparent) {
  auto freeSlot = std::find(used_.begin(), used_.end(), false);
  int slot = 0;
  if (freeSlot == used_.end()) {
    // A blank image is appended just to obtain an index; ReplaceImage below then fills new and
    // recycled slots in the same way.
    TBitmap blank(Width(), Height());
    slot = AddImage(blank, clNone);
    used_.resize(static_cast<size_t>(slot) + 1, false);
  } else {
    slot = static_cast<int>(freeSlot - used_.begin());
  }
  used_[static_cast<size_t>(slot)] = true;
  ReplaceImage(slot, Image, GlyphIsTransparent ? MaskColor : clNone);
  ++count_;
  return slot;
}

// The image stays in the list and only its slot is marked free, because removing it would renumber
// slots that other buttons hold. With slots 0 to 2 in use, Delete(1) makes the next AddMasked
// answer 1. A slot that is already free is ignored, so count_ cannot drop twice.
void TtalvoGlyphList::Delete(int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= used_.size()) return;
  if (!used_[static_cast<size_t>(Index)]) return;
  used_[static_cast<size_t>(Index)] = false;
  --count_;
}

// ---- TtalvoGlyphCache ----

TtalvoGlyphList* TtalvoGlyphCache::GetList(int AWidth, int AHeight) {
  for (auto it = lists_.rbegin(); it != lists_.rend(); ++it)
    if ((*it)->Width() == AWidth && (*it)->Height() == AHeight) return it->get();
  // The vector owns the lists through pointers, so a list handed out earlier keeps its address
  // while the vector grows.
  lists_.push_back(std::make_unique<TtalvoGlyphList>(AWidth, AHeight));
  return lists_.back().get();
}

// A list that still holds another button's images is left alone, so the caller need not know who
// shares it. An empty one is destroyed, and the caller must drop its pointer.
void TtalvoGlyphCache::ReturnList(TtalvoGlyphList* List) {
  if (!List || List->Count() != 0) return;
  lists_.erase(std::remove_if(lists_.begin(), lists_.end(),
                              [List](const auto& l) { return l.get() == List; }),
               lists_.end());
}

TtalvoGlyphCache* GlyphCache() { return cacheSlot().get(); }

// ---- TtalvoButtonGlyph ----

TtalvoButtonGlyph::TtalvoButtonGlyph() {
  original_.OnChange = [this] { glyphChanged(); };
  ensureCache();
}

// The hook is removed before the teardown, so the bitmap cannot call back into a dying object.
// Invalidate has to come before the test for Empty, since it is what hands the last list back.
TtalvoButtonGlyph::~TtalvoButtonGlyph() {
  original_.OnChange = nullptr;
  Invalidate();
  auto& c = cacheSlot();
  if (c && c->Empty()) c.reset();
}

// The colour is read again before OnChange runs, so a listener that repaints at once gets images
// built with the new one.
void TtalvoButtonGlyph::glyphChanged() {
  transparentColor_ = original_.TransparentColor();
  Invalidate();
  if (OnChange) OnChange(this);
}

// The slots are freed before ReturnList, which only destroys a list whose count has reached 0. The
// pointer is cleared as well, because the next build may have another frame size and need another
// list.
void TtalvoButtonGlyph::Invalidate() {
  for (int& slot : indexs_) {
    if (slot != -1 && glyphList_) glyphList_->Delete(slot);
    slot = -1;
  }
  if (glyphList_ && cacheSlot()) cacheSlot()->ReturnList(glyphList_);
  glyphList_ = nullptr;
}

void TtalvoButtonGlyph::SetGlyph(const TBitmap* Value) {
  Invalidate();
  if (Value)
    original_.Assign(*Value);
  else
    original_.Clear();
  if (Value && Value->Height() > 0) {
    transparentColor_ = Value->TransparentColor();
    // An 80 x 16 bitmap gives 5 frames, 96 x 16 gives 6 and therefore counts as 1, and 40 x 16
    // keeps the count already set.
    if (Value->Width() % Value->Height() == 0) {
      int glyphs = Value->Width() / Value->Height();
      if (glyphs > 5) glyphs = 1;
      SetNumGlyphs(glyphs);
    }
  }
}

// Zero and negative values are ignored and large ones cut to 5, so numGlyphs_ can be used as a
// divisor everywhere.
void TtalvoButtonGlyph::SetNumGlyphs(TtalvoNumGlyphs Value) {
  if (Value <= 0 || Value == numGlyphs_) return;
  Invalidate();
  numGlyphs_ = std::min(Value, 5);
  glyphChanged();
}

// With fewer than three frames bsDown is folded into bsUp before the lookup, so both use one slot.
// Another state without a frame, such as bsHot in a two-frame bitmap, gets a slot of its own
// holding frame 0.
int TtalvoButtonGlyph::CreateButtonGlyph(TtalvoButtonState State, bool GlyphIsTransparent) {
  if (State == bsDown && numGlyphs_ < 3) State = bsUp;
  if (indexs_[static_cast<size_t>(State)] != -1) return indexs_[static_cast<size_t>(State)];
  if (original_.Width() == 0 || original_.Height() == 0) return -1;
  // A width of 50 with 3 frames gives 16 pixels each and leaves 2 columns unused; a bitmap
  // narrower than its frame count gives 0 and no image.
  const int fw = original_.Width() / numGlyphs_, fh = original_.Height();
  if (fw <= 0) return -1;
  if (!glyphList_) glyphList_ = ensureCache().GetList(fw, fh);

  TBitmap tmp(fw, fh);
  TCanvas& c = tmp.Canvas();
  c.Brush.Color = clBtnFace;
  const int frame = static_cast<int>(State) < numGlyphs_ ? static_cast<int>(State) : 0;
  int slot = -1;
  if (State != bsDisabled) {
    c.BitBlt(0, 0, fw, fh, original_.Image(), frame * fw, 0, SRCCOPY);
    const TColor mask =
        original_.TransparentMode() == TTransparentMode::tmFixed ? transparentColor_ : clDefault;
    slot = glyphList_->AddMasked(tmp, mask, GlyphIsTransparent);
  } else if (numGlyphs_ > 1) {
    // The disabled frame: white, grey and the transparent colour take the system's colours.
    c.BitBlt(0, 0, fw, fh, original_.Image(), fw, 0, SRCCOPY);
    const std::pair<TColor, TColor> passes[] = {
        {clWhite, clBtnHighlight}, {clGray, clBtnShadow}, {transparentColor_, clBtnFace}};
    // Each mask comes from original_ and not from tmp, so a colour painted by an earlier pass is
    // not mistaken for a source colour. The transparent colour goes last and wins if it is itself
    // white or grey.
    for (const auto& [from, to] : passes) {
      const QImage mask = colourMask(original_, fw, fw, fh, from);
      c.Brush.Color = to;
      c.BitBlt(0, 0, fw, fh, mask, 0, 0, DSPDxax);
    }
    slot = glyphList_->AddMasked(tmp, clDefault, GlyphIsTransparent);
  } else {
    // One frame: its black lines embossed on the face colour, the rest vanishes.
    const QImage mask = colourMask(original_, 0, fw, fh, clBlack);
    c.Brush.Color = clBtnFace;
    c.FillRect(Rect(0, 0, fw, fh));
    // The highlight goes down first, one pixel right and below; the shadow then covers it at the
    // true position, leaving a light edge beside the lines.
    c.Brush.Color = clBtnHighlight;
    c.BitBlt(1, 1, fw, fh, mask, 0, 0, DSPDxax);
    c.Brush.Color = clBtnShadow;
    c.BitBlt(0, 0, fw, fh, mask, 0, 0, DSPDxax);
    slot = glyphList_->AddMasked(tmp, clDefault, GlyphIsTransparent);
  }
  indexs_[static_cast<size_t>(State)] = slot;
  return slot;
}

TtalvoButtonGlyph::Layout TtalvoButtonGlyph::CalcButtonLayout(
    TCanvas& Canvas, const TRect& Client, TPoint Offset, const std::string& Caption,
    TButtonLayout ALayout, int Margin, int Spacing, uint32_t BiDiFlags) const {
  if (BiDiFlags & DT_RIGHT) {
    if (ALayout == blGlyphLeft)
      ALayout = blGlyphRight;
    else if (ALayout == blGlyphRight)
      ALayout = blGlyphLeft;
  }
  const TPoint C{Client.Width(), Client.Height()};
  TPoint G{0, 0};
  if (!original_.Empty()) G = {original_.Width() / numGlyphs_, original_.Height()};
  TRect text{0, 0, 0, 0};
  TPoint T{0, 0};
  if (!Caption.empty()) {
    text = Rect(0, 0, C.x, 0);
    Canvas.DrawText(Caption, text, DT_CALCRECT | BiDiFlags);
    T = {text.Width(), text.Height()};
  }
  TPoint glyphPos{0, 0}, textPos{0, 0};
  const bool horizontal = ALayout == blGlyphLeft || ALayout == blGlyphRight;
  if (horizontal) {
    glyphPos.y = (C.y - G.y + 1) / 2;
    textPos.y = (C.y - T.y + 1) / 2;
  } else {
    glyphPos.x = (C.x - G.x + 1) / 2;
    textPos.x = (C.x - T.x + 1) / 2;
  }
  // A lone glyph or caption has no gap to keep. This also turns a Spacing of -1 into 0, so a lone
  // item is centred below.
  if (T.x == 0 || G.x == 0) Spacing = 0;
  const int c = horizontal ? C.x : C.y, g = horizontal ? G.x : G.y, t = horizontal ? T.x : T.y;
  // With 100 pixels, a glyph of 16 and a text of 40, both values at -1 give 44 / 3 = 14 for margin
  // and gap. A Spacing of 4 gives a margin of 41 / 2 = 20. A Margin of 4 with Spacing -1 gives a
  // gap of 40 / 2 = 20.
  if (Margin == -1) {
    if (Spacing == -1) {
      Margin = (c - (g + t)) / 3;
      Spacing = Margin;
    } else {
      Margin = (c - (g + Spacing + t) + 1) / 2;
    }
  } else if (Spacing == -1) {
    Spacing = ((c - (Margin + g)) - t) / 2;
  }
  switch (ALayout) {
    case blGlyphLeft:
      glyphPos.x = Margin;
      textPos.x = glyphPos.x + G.x + Spacing;
      break;
    case blGlyphRight:
      glyphPos.x = C.x - Margin - G.x;
      textPos.x = glyphPos.x - Spacing - T.x;
      break;
    case blGlyphTop:
      glyphPos.y = Margin;
      textPos.y = glyphPos.y + G.y + Spacing;
      break;
    case blGlyphBottom:
      glyphPos.y = C.y - Margin - G.y;
      textPos.y = glyphPos.y - Spacing - T.y;
      break;
  }
  Layout out;
  out.GlyphPos = {glyphPos.x + Client.left + Offset.x, glyphPos.y + Client.top + Offset.y};
  out.TextBounds = text;
  out.TextBounds.Offset(textPos.x + Client.left + Offset.x, textPos.y + Client.top + Offset.y);
  return out;
}

void TtalvoButtonGlyph::drawButtonGlyph(TCanvas& Canvas, TPoint GlyphPos, TtalvoButtonState State,
                                        bool Transparent, bool AutoStretch, const TRect& Client) {
  if (original_.Width() == 0 || original_.Height() == 0) return;
  const int index = CreateButtonGlyph(State, Transparent);
  if (index < 0 || !glyphList_) return;
  const uint32_t style = (Transparent || State == bsExclusive) ? ILD_TRANSPARENT : ILD_NORMAL;
  const int fw = original_.Width() / numGlyphs_, fh = original_.Height();
  if (AutoStretch && fw < Client.Width()) {
    // Drawn at frame size first, then stretched over the client; masked pixels stay clear.
    constexpr TColor key = 0x010203;
    TBitmap tmp(fw, fh);
    TCanvas& tc = tmp.Canvas();
    tc.Brush.Color = key;
    tc.FillRect(Rect(0, 0, fw, fh));
    glyphList_->Draw(tc, 0, 0, index, style, clBtnFace);
    tmp.Transparent = true;
    // Pixels the list leaves out keep the key colour, and fixing it here makes StretchDraw skip
    // them.
    tmp.SetTransparentColor(key);
    Canvas.StretchDraw(Client, tmp);
    return;
  }
  glyphList_->Draw(Canvas, GlyphPos.x, GlyphPos.y, index, style, clBtnFace);
}

void TtalvoButtonGlyph::drawButtonText(TCanvas& Canvas, const std::string& Caption,
                                       TRect TextBounds, TtalvoButtonState State,
                                       uint32_t BiDiFlags, TColor SelectedFontColor,
                                       TColor DisabledFontColor, TColor DisabledFontShadowColor,
                                       TColor HoverFontColor, bool UnderlineCaptionOnHover,
                                       bool MouseIsInControl, bool UseHoverFontColor) {
  Canvas.Brush.Style = TBrushStyle::bsClear;
  const uint32_t flags = BiDiFlags | DT_CENTER | DT_VCENTER;
  if (State == bsDisabled) {
    TextBounds.Offset(1, 1);
    Canvas.Font.SetColor(DisabledFontShadowColor);
    Canvas.DrawText(Caption, TextBounds, flags);
    TextBounds.Offset(-1, -1);
    Canvas.Font.SetColor(DisabledFontColor);
    Canvas.DrawText(Caption, TextBounds, flags);
    return;
  }
  // Hover outranks the pressed state, so SelectedFontColor is not applied under the mouse. Colour
  // and underline stay set on the canvas font afterwards.
  if (MouseIsInControl) {
    if (UseHoverFontColor) Canvas.Font.SetColor(HoverFontColor);
    TFontStyles style = Canvas.Font.Style();
    style = UnderlineCaptionOnHover ? static_cast<TFontStyles>(style | fsUnderline)
                                    : static_cast<TFontStyles>(style & ~fsUnderline);
    Canvas.Font.SetStyle(style);
  } else if (State == bsDown || State == bsExclusive) {
    Canvas.Font.SetColor(SelectedFontColor);
  }
  Canvas.DrawText(Caption, TextBounds, flags);
}

TRect TtalvoButtonGlyph::Draw(TCanvas& Canvas, const TRect& Client, TPoint Offset,
                              const std::string& Caption, TButtonLayout ALayout, int Margin,
                              int Spacing, TtalvoButtonState State, bool Transparent,
                              uint32_t BiDiFlags, TColor SelectedFontColor,
                              TColor DisabledFontColor, TColor DisabledFontShadowColor,
                              TColor HoverFontColor, bool UnderlineCaptionOnHover,
                              bool MouseIsInControl, bool UseHoverFontColor, bool AutoStretch) {
  const Layout l =
      CalcButtonLayout(Canvas, Client, Offset, Caption, ALayout, Margin, Spacing, BiDiFlags);
  drawButtonGlyph(Canvas, l.GlyphPos, State, Transparent, AutoStretch, Client);
  drawButtonText(Canvas, Caption, l.TextBounds, State, BiDiFlags, SelectedFontColor,
                 DisabledFontColor, DisabledFontShadowColor, HoverFontColor,
                 UnderlineCaptionOnHover, MouseIsInControl, UseHoverFontColor);
  return l.TextBounds;
}

}  // namespace nimbrel
