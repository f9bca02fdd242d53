/*
 * Implements a tool button with custom frames, square or rounded, hover tracking and grouped
 * toggling. Mouse handlers move state_, down_, dragging_, mouseInControl_ and aTag_ and ask for a
 * redraw; Paint settles state_ once more and picks colours and frames from these fields. down_ is
 * the lasting toggle of a grouped button, while state_ is what is shown now. A release toggles
 * first and clicks afterwards, and tracking is then refreshed from the real cursor position.
 */
#include "components/talvoAdvToolButton.h"

#include <algorithm>

namespace nimbrel {

namespace {

struct Corners {
  bool tl, tr, br, bl;  // true: cut
};

// A corner stays square when it touches the flat side: fsLeft keeps tl and bl and cuts tr and br.
// A value matching none of the four sides cuts all corners.
Corners cornersOf(TButtonFlatSide side) {
  return {!(side == fsLeft || side == fsTop), !(side == fsTop || side == fsRight),
          !(side == fsRight || side == fsBottom), !(side == fsLeft || side == fsBottom)};
}

void seg(TCanvas& c, int x0, int y0, int x1, int y1) {
  c.MoveTo(x0, y0);
  c.LineTo(x1, y1);
}

}  // namespace

// Fills the whole W by H area first, so face and contents must be painted after it. A cut corner
// moves its short pieces one pixel inwards, for instance from row 0 to row 1, which leaves the
// corner itself in Background.
void DrawRoundedFrame(TCanvas& Canvas, int W, int H, TButtonFlatSide FlatSide, TColor Background,
                      const TFrameColors& Colors) {
  const Corners k = cornersOf(FlatSide);
  Canvas.Brush.Color = Background;
  Canvas.Brush.Style = TBrushStyle::bsSolid;
  Canvas.FillRect(Rect(0, 0, W, H));
  Canvas.Pen.Style = TPenStyle::psSolid;
  Canvas.Pen.Color = Colors.Top;
  if (k.tl)
    seg(Canvas, 2, 1, 4, 1);
  else
    seg(Canvas, 0, 0, 4, 0);
  seg(Canvas, 4, 0, W - 4, 0);
  if (k.tr)
    seg(Canvas, W - 4, 1, W - 2, 1);
  else
    seg(Canvas, W - 4, 0, W, 0);
  Canvas.Pen.Color = Colors.Left;
  if (k.tl)
    seg(Canvas, 1, 2, 1, 4);
  else
    seg(Canvas, 0, 1, 0, 4);
  seg(Canvas, 0, 4, 0, H - 4);
  if (k.bl)
    seg(Canvas, 1, H - 4, 1, H - 2);
  else
    seg(Canvas, 0, H - 4, 0, H);
  Canvas.Pen.Color = Colors.Bottom;
  if (k.bl)
    seg(Canvas, 3, H - 2, 1, H - 2);
  else
    seg(Canvas, 1, H - 1, 3, H - 1);
  seg(Canvas, 3, H - 1, W - 4, H - 1);
  if (k.br)
    seg(Canvas, W - 3, H - 2, W - 5, H - 2);
  else
    seg(Canvas, W - 5, H - 1, W, H - 1);
  Canvas.Pen.Color = Colors.Right;
  if (k.br)
    seg(Canvas, W - 2, H - 4, W - 2, H - 2);
  else
    seg(Canvas, W - 1, H - 2, W - 1, H - 5);
  seg(Canvas, W - 1, 4, W - 1, H - 4);
  if (k.tr)
    seg(Canvas, W - 2, 2, W - 2, 4);
  else
    seg(Canvas, W - 1, 0, W - 1, 4);
}

// Paints the one-pixel ring just inside the frame, which the caller's inner fill does not reach.
// Each side is drawn in two halves because its ends depend on different corners; starting at 4
// beside a cut corner keeps clear of the frame pieces there.
void DrawRoundedHotFace(TCanvas& Canvas, int W, int H, TButtonFlatSide FlatSide, TColor Hot) {
  const Corners k = cornersOf(FlatSide);
  Canvas.Brush.Color = Hot;
  Canvas.Brush.Style = TBrushStyle::bsSolid;
  Canvas.Pen.Color = Hot;
  Canvas.Pen.Style = TPenStyle::psSolid;
  seg(Canvas, k.tl ? 4 : 1, 1, W / 2, 1);
  seg(Canvas, W / 2, 1, k.tr ? W - 4 : W - 1, 1);
  seg(Canvas, k.bl ? 4 : 1, H - 2, W / 2, H - 2);
  seg(Canvas, W / 2, H - 2, k.br ? W - 4 : W - 1, H - 2);
  seg(Canvas, 1, k.tl ? 4 : 1, 1, H / 2);
  seg(Canvas, 1, H / 2, 1, k.bl ? H - 4 : H - 2);
  seg(Canvas, W - 2, k.tr ? 4 : 1, W - 2, H / 2);
  seg(Canvas, W - 2, H / 2, W - 2, k.br ? H - 4 : H - 1);
}

TtalvoAdvToolButton::TtalvoAdvToolButton(QWidget* parent) : TtalvoSpeedButton(parent) {
  FButtonDownTextColor = Font().Color();
}

TtalvoAdvToolButton::~TtalvoAdvToolButton() { BeginDestroy(); }

void TtalvoAdvToolButton::SetNumGlyphs(int v) { glyph_.SetNumGlyphs(std::clamp(v, 1, 5)); }

void TtalvoAdvToolButton::SetButtonState(TtalvoButtonState NewState) {
  if (NewState == state_) return;
  state_ = NewState;
  // Also drops the hover mark, so the hover frame stays away until the next MouseEnter.
  if (NewState == bsUp) mouseInControl_ = false;
  Invalidate();
}

// Without a group the button cannot stay down, so Value becomes false. When allowAllUp_ is off, a
// button that is down refuses to be released here; ButtonPressed releases it when another of its
// group goes down.
void TtalvoAdvToolButton::SetDown(bool Value) {
  if (groupIndex_ == 0) Value = false;
  if (Value == down_) return;
  if (down_ && !allowAllUp_) return;
  down_ = Value;
  if (Value) {
    if (state_ == bsUp) Invalidate();
    state_ = bsExclusive;
    BroadcastPressed();
  } else {
    state_ = bsUp;
    Repaint();
  }
}

void TtalvoAdvToolButton::FixLocalizedButton() {
  TCanvas& c = Canvas();
  const int captionWidth = c.TextWidth(Caption());
  // Widens but does not narrow: a caption of 100 needs 112, so a width of 90 becomes 112 and 130
  // stays.
  if (captionWidth + 12 > Width()) SetWidth(captionWidth + 12);
  SetMargin((Height() - c.TextHeight(Caption())) / 2);
  SetGlyph(nullptr);
  SetTransparent(false);
  SetDrawBorders(true);
  SetDrawDormantUpBorders(true);
  SetDrawDormantDownBorders(true);
  SetDrawDisabledBorders(true);
  SetButtonHotColor(16576729);
  SetButtonUpColor(15461355);
  SetButtonDownColor(15716760);
  SetEnabledTopBorderColor(11632444);
  SetEnabledLeftBorderColor(11632444);
  SetEnabledBottomBorderColor(11632444);
  SetEnabledRightBorderColor(11632444);
  // These three sets are assigned directly, without setters; the Invalidate at the end covers
  // them.
  FEnabledDown = {9134636, 9134636, 9134636, 9134636};
  FDormantUp = {7368816, 7368816, 7368816, 7368816};
  FDormantDown = {7368816, 7368816, 7368816, 7368816};
  SetDisabledTopBorderColor(11907757);
  SetDisabledLeftBorderColor(11907757);
  SetDisabledBottomBorderColor(11907757);
  SetDisabledRightBorderColor(11907757);
  SetButtonBackgroundColor(7368816);
  Invalidate();
}

void TtalvoAdvToolButton::FixLocalizedAlertsButton() {
  TCanvas& c = Canvas();
  // Makes glyph width plus spacing equal the left gap of a centred caption: width 200, text 80 and
  // glyph 16 give 60 - 16 = 44.
  SetSpacing((Width() - c.TextWidth(Caption())) / 2 - Glyph().Width());
}

// Runs MouseEnter or MouseLeave, with its event, on every call that passes the test, even if the
// cursor has not crossed the edge since the last one.
void TtalvoAdvToolButton::TrackingUpdate() {
  if (!flat_ || !Enabled() || Destroying()) return;
  if (CursorOver())
    MouseEnter();
  else
    MouseLeave();
}

void TtalvoAdvToolButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == TMouseButton::mbLeft && Enabled() && groupIndex_ == 0) {
    state_ = bsDown;
    Invalidate();
  }
  // While this is 1, Paint lays the pressed frame over the hover frame.
  aTag_ = 1;
  TtalvoSpeedButton::MouseDown(Button, Shift, X, Y);
  if (Button == TMouseButton::mbLeft && Enabled()) {
    if (!down_) {
      state_ = bsDown;
      Invalidate();
    }
    dragging_ = true;
  }
}

void TtalvoAdvToolButton::MouseMove(TShiftState Shift, int X, int Y) {
  TtalvoControl::MouseMove(Shift, X, Y);
  if (dragging_) {
    // A button that is down keeps its look during a drag; any other follows the pointer, pressed
    // inside and up outside.
    const TtalvoButtonState next = down_ ? bsExclusive : (InsideForDrag(X, Y) ? bsDown : bsUp);
    if (next != state_) {
      state_ = next;
      Invalidate();
    }
  } else if (!mouseInControl_) {
    TrackingUpdate();
  }
}

void TtalvoAdvToolButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == TMouseButton::mbLeft && Enabled()) {
    if (groupIndex_ == 0 || allowAllUp_ || (state_ != bsExclusive && !mouseInControl_)) {
      state_ = bsUp;
      Invalidate();
    }
    if (groupIndex_ == 0) {
      state_ = bsUp;
      Invalidate();
    }
  }
  aTag_ = 0;
  // Passes over TtalvoSpeedButton: the toggle and the click are done below.
  TtalvoControl::MouseUp(Button, Shift, X, Y);
  if (dragging_) {
    // Cleared before SetDown and Click, so code they run does not find a drag still going on.
    dragging_ = false;
    const bool doClick = InsideForDrag(X, Y);
    if (groupIndex_ == 0) {
      state_ = bsUp;
      mouseInControl_ = false;
      if (doClick) Invalidate();
    } else if (doClick) {
      // Toggled before Click, so a click handler reads the new Down value.
      SetDown(!down_);
      if (down_) Repaint();
    } else {
      if (down_) state_ = bsExclusive;
      Repaint();
    }
    if (doClick) Click();
  }
  if (!Destroying()) TrackingUpdate();
}

void TtalvoAdvToolButton::MouseEnter() {
  SpeedEnter();
  // Only a five-glyph button takes the hot state; with fewer, hovering shows through
  // mouseInControl_ alone.
  if (NumGlyphs() == 5 && Enabled() && state_ != bsDown && state_ != bsExclusive) state_ = bsHot;
  if (Enabled()) Invalidate();
  DoMouseEnter();
}

void TtalvoAdvToolButton::MouseLeave() {
  TtalvoSpeedButton::MouseLeave();
  if (Enabled() && state_ != bsDown && state_ != bsExclusive) state_ = bsUp;
  Invalidate();
  DoMouseExit();
}

void TtalvoAdvToolButton::DoMouseEnter() {
  if (OnMouseEnter) OnMouseEnter(this);
}

void TtalvoAdvToolButton::DoMouseExit() {
  if (OnMouseExit) OnMouseExit(this);
}

void TtalvoAdvToolButton::Click() {
  QWidget* parent = parentWidget();
  // A disabled parent swallows the click; a button without a parent still clicks.
  if (!parent || parent->isEnabled()) TtalvoSpeedButton::Click();
}

// Clears down_ directly because SetDown would refuse while allowAllUp_ is off. The sender's
// AllowAllUp is copied so that the group agrees on it.
void TtalvoAdvToolButton::ButtonPressed(int Group, TSpeedButton* Sender) {
  if (Group != groupIndex_ || Sender == this) return;
  if (Sender->Down() && down_) {
    down_ = false;
    state_ = bsUp;
    Invalidate();
  }
  allowAllUp_ = Sender->AllowAllUp();
}

void TtalvoAdvToolButton::EnabledChanged() {
  glyph_.CreateButtonGlyph(Enabled() ? bsUp : bsDisabled, FGlyphTransparent);
  TrackingUpdate();
  Invalidate();
}

void TtalvoAdvToolButton::Loaded() {
  TtalvoSpeedButton::Loaded();
  glyph_.CreateButtonGlyph(Enabled() ? bsUp : bsDisabled, FGlyphTransparent);
}

void TtalvoAdvToolButton::drawFrame(TCanvas& c, const TFrameColors& colors) {
  if (FButtonEdgeStyle == esRounded)
    DrawRoundedFrame(c, Width(), Height(), FButtonFlatSide, FButtonBackgroundColor, colors);
  else
    DrawSquareFrame(c, Width(), Height(), colors.Top, colors.Left, colors.Bottom, colors.Right);
}

TRect TtalvoAdvToolButton::drawContents(TCanvas& c, const TRect& r, TPoint offset) {
  return glyph_.Draw(c, r, offset, Caption(), layout_, margin_, spacing_, state_, FGlyphTransparent,
                     0, FButtonDownTextColor, FButtonDownDisabledForeTextColor,
                     FButtonDownDisabledBackTextColor, FEnabledTextColor, FUnderlineCaptionOnHover,
                     mouseInControl_, FUseEnabledTextColor, GetAutoStretch());
}

void TtalvoAdvToolButton::Paint() {
  const int W = Width(), H = Height();
  TRect r{0, 0, W, H};
  // Painting changes state_: disabling overrides whatever was set, and a grouped button that is
  // down returns to bsExclusive even if a mouse handler left another state.
  if (!Enabled())
    state_ = bsDisabled;
  else if (state_ == bsDisabled)
    state_ = bsUp;
  else if (down_ && groupIndex_ != 0)
    state_ = bsExclusive;
  TCanvas& c = Canvas();
  c.Font = Font();
  c.Brush.Style = TBrushStyle::bsSolid;
  const bool pressed = state_ == bsDown || state_ == bsExclusive;
  const bool hot = state_ == bsHot || (Enabled() && mouseInControl_) || IsDesigning();
  const TPoint shifted = (shiftOnClick_ && pressed) ? TPoint{1, 1} : TPoint{0, 0};

  bool square = FButtonEdgeStyle == esSquare;
  if (!flat_) {
    c.Brush.Color = FButtonUpColor;
    c.FillRect(r);
    DrawEdge3D(c, r, pressed ? cl3DDkShadow : clBtnHighlight,
               pressed ? clBtnHighlight : cl3DDkShadow);
    r.Inflate(-1, -1);
    DrawEdge3D(c, r, pressed ? clBtnShadow : cl3DLight, pressed ? cl3DLight : clBtnShadow);
    r.Inflate(-1, -1);
  } else if (square) {
    if (hot) {
      if (drawBorders_) {
        if (!transparent_) {
          c.Brush.Color = clBtnFace;
          c.FillRect(r);
        }
        DrawEdge3D(c, r, pressed ? clBtnShadow : clBtnHighlight,
                   pressed ? clBtnHighlight : clBtnShadow);
      }
      if (!(transparent_ && !FDrawButtonHotColorOnTransparent)) {
        c.Brush.Color = FButtonHotColor;
        c.FillRect(r);
      }
    } else if (!transparent_) {
      c.Brush.Color = FButtonUpColor;
      c.FillRect(r);
    }
    r.Inflate(-1, -1);
  }
  if (square) {
    if (pressed && (!flat_ || drawBorders_)) {
      c.Brush.Color = FButtonDownColor;
      c.FillRect(r);
    }
    // Square contents go before the custom frame, rounded ones after it, since the rounded frame
    // fills the whole area.
    drawContents(c, r, shifted);
  }
  if (flat_ && useCustomBorderColors_) {
    const TFrameColors enabled{fEnabledTopBorderColor, fEnabledLeftBorderColor,
                               fEnabledBottomBorderColor, fEnabledRightBorderColor};
    const TFrameColors disabled{fDisabledTopBorderColor, fDisabledLeftBorderColor,
                                fDisabledBottomBorderColor, fDisabledRightBorderColor};
    if (Enabled() && mouseInControl_ && drawBorders_) {
      // When both lines apply, the second frame wins. Neither down nor held draws only the enabled
      // frame; down and held draws only the pressed one.
      if (!down_ || aTag_ == 0) drawFrame(c, enabled);
      if (down_ || aTag_ == 1) drawFrame(c, FEnabledDown);
    } else if (!Enabled() && drawDisabledBorders_) {
      if (!down_ || aTag_ == 0) drawFrame(c, disabled);
      if (down_ || aTag_ == 1) drawFrame(c, disabled);
    }
    // Frames for when the cursor is away. A disabled button gets one only if drawDisabledBorders_
    // is off, as its disabled frame is otherwise already drawn.
    if (!mouseInControl_ && (Enabled() || !drawDisabledBorders_)) {
      if (!down_) {
        if (FDrawDormantUpBorders && (!transparent_ || FDrawBordersOnTransparent))
          drawFrame(c, FDormantUp);
      } else if (FDrawDormantDownBorders) {
        drawFrame(c, FDormantDown);
      }
    }
  }
  if (!square) {
    r.Inflate(-2, -2);
    c.Brush.Style = TBrushStyle::bsSolid;
    if (hot) {
      DrawRoundedHotFace(c, W, H, FButtonFlatSide, FButtonHotColor);
      c.Brush.Color = FButtonHotColor;
      c.FillRect(r);
    } else {
      c.Brush.Color = transparent_ ? Color() : FButtonUpColor;
      // Must precede FillRect. The fill starts in the ring outside r and looks for the colour
      // sampled inside r; at 100 by 30 it starts at (95, 1) and samples (95, 25). After FillRect
      // the sample would already be the new colour and no longer match the ring.
      c.FloodFill(W - 5, 1, c.Pixel(W - 5, H - 5), TFillStyle::fsSurface);
      c.FillRect(r);
    }
    if (pressed && (!flat_ || drawBorders_)) {
      c.Brush.Color = FButtonDownColor;
      c.FloodFill(W - 5, 1, c.Pixel(W - 5, H - 5), TFillStyle::fsSurface);
      c.FillRect(r);
    }
    // On a flat button this leaves the contents inset by 1, the same as in the square style.
    r.Inflate(1, 1);
    drawContents(c, r, shifted);
  }
}

}  // namespace nimbrel
