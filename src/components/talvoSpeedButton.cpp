/*
 * Draws and drives flat or raised push buttons that can latch within a group of siblings. Mouse
 * handlers turn presses, drags and releases into state_ and down_, and Paint derives the look from
 * these and from mouseInControl_. down_ is the latch that lasts, state_ the look of the moment, so
 * a change to one has to keep the other in step. SetDown latches a button and tells its siblings
 * through BroadcastPressed, which ends in their ButtonPressed. The derived button runs the base
 * handlers and adds custom hover and disabled frames, enter and leave events and a press marker.
 */
#include "components/talvoSpeedButton.h"

#include <algorithm>

namespace nimbrel {

void DrawSquareFrame(TCanvas& Canvas, int W, int H, TColor Top, TColor Left, TColor Bottom,
                     TColor Right) {
  Canvas.Pen.Style = TPenStyle::psSolid;
  Canvas.Pen.Color = Top;
  Canvas.MoveTo(0, 0);
  Canvas.LineTo(W, 0);
  // Strokes share corner pixels and the later one wins: left covers (0, 0), right covers (W-1, 0).
  Canvas.Pen.Color = Left;
  Canvas.MoveTo(0, 0);
  Canvas.LineTo(0, H);
  Canvas.Pen.Color = Bottom;
  Canvas.MoveTo(W - 1, H - 1);
  Canvas.LineTo(0, H - 1);
  Canvas.Pen.Color = Right;
  Canvas.MoveTo(W - 1, 0);
  Canvas.LineTo(W - 1, H - 1);
}

void DrawEdge3D(TCanvas& Canvas, const TRect& r, TColor TopLeft, TColor BottomRight) {
  if (r.IsEmpty()) return;
  Canvas.Pen.Style = TPenStyle::psSolid;
  Canvas.Pen.Color = TopLeft;
  Canvas.MoveTo(r.left, r.bottom - 1);
  Canvas.LineTo(r.left, r.top);
  Canvas.LineTo(r.right - 1, r.top);
  Canvas.Pen.Color = BottomRight;
  Canvas.LineTo(r.right - 1, r.bottom - 1);
  // LineTo leaves out its end point, so the stroke runs on to left - 1 to reach the bottom-left
  // pixel: for left 0 and bottom 22 it ends at (-1, 21) and paints (0, 21).
  Canvas.LineTo(r.left - 1, r.bottom - 1);
}

// ---- TSpeedButton ----

TSpeedButton::TSpeedButton(QWidget* parent) : TtalvoControl(parent) {
  resize(23, 22);
  glyph_.OnChange = [this](TtalvoButtonGlyph*) { Invalidate(); };
}

TSpeedButton::~TSpeedButton() {
  BeginDestroy();
  // The callback captures this, so it is dropped before the glyph member is destroyed.
  glyph_.OnChange = nullptr;
}

void TSpeedButton::SetFlat(bool v) {
  if (v == flat_) return;
  flat_ = v;
  Invalidate();
}

void TSpeedButton::SetTransparent(bool v) {
  if (v == transparent_) return;
  transparent_ = v;
  Invalidate();
}

void TSpeedButton::SetGroupIndex(int v) {
  if (v == groupIndex_) return;
  groupIndex_ = v;
  // Index 0 means no group, and a button outside a group cannot stay down.
  if (down_ && v == 0) {
    down_ = false;
    state_ = bsUp;
  }
  Invalidate();
}

void TSpeedButton::SetLayout(TButtonLayout v) {
  if (v == layout_) return;
  layout_ = v;
  Invalidate();
}

void TSpeedButton::SetMargin(int v) {
  if (v == margin_ || v < -1) return;
  margin_ = v;
  Invalidate();
}

void TSpeedButton::SetSpacing(int v) {
  if (v == spacing_) return;
  spacing_ = v;
  Invalidate();
}

void TSpeedButton::SetNumGlyphs(int v) { glyph_.SetNumGlyphs(std::clamp(v, 1, 4)); }

void TSpeedButton::SetDown(bool v) {
  if (groupIndex_ == 0) v = false;
  if (v == down_) return;
  // A latched button refuses to come up unless its group allows all up; a sibling releases it
  // through ButtonPressed, which sets down_ directly.
  if (down_ && !allowAllUp_) return;
  // Set before the broadcast, because siblings read Sender->Down() to decide whether to come up.
  down_ = v;
  if (v) {
    state_ = bsExclusive;
    BroadcastPressed();
  } else {
    state_ = bsUp;
  }
  Invalidate();
}

void TSpeedButton::BroadcastPressed() {
  QWidget* parent = parentWidget();
  if (!parent) return;
  for (QObject* child : parent->children())
    if (auto* b = dynamic_cast<TSpeedButton*>(child); b && b != this)
      b->ButtonPressed(groupIndex_, this);
}

void TSpeedButton::ButtonPressed(int Group, TSpeedButton* Sender) {
  if (Group != groupIndex_ || Sender == this) return;
  if (Sender->Down() && down_) {
    down_ = false;
    state_ = bsUp;
    Invalidate();
  }
  // The sender's setting spreads to its group, so the buttons in it agree on whether a click may
  // release the last one down.
  allowAllUp_ = Sender->AllowAllUp();
}

void TSpeedButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == TMouseButton::mbLeft && Enabled()) {
    if (!down_) {
      state_ = bsDown;
      Invalidate();
    }
    dragging_ = true;
  }
  TtalvoControl::MouseDown(Button, Shift, X, Y);
}

void TSpeedButton::MouseMove(TShiftState Shift, int X, int Y) {
  TtalvoControl::MouseMove(Shift, X, Y);
  if (!dragging_) return;
  // A latched button keeps its look during a drag; others follow the pointer in and out.
  const TtalvoButtonState next = down_ ? bsExclusive : (InsideForDrag(X, Y) ? bsDown : bsUp);
  if (next != state_) {
    state_ = next;
    Invalidate();
  }
}

void TSpeedButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  TtalvoControl::MouseUp(Button, Shift, X, Y);
  if (!dragging_) return;
  dragging_ = false;
  const bool doClick = InsideForDrag(X, Y);
  if (groupIndex_ == 0) {
    state_ = bsUp;
    // Drops the hover frame until the pointer enters again.
    mouseInControl_ = false;
    Invalidate();
  } else if (doClick) {
    SetDown(!down_);
    Invalidate();
  } else {
    if (down_) state_ = bsExclusive;
    Invalidate();
  }
  // Runs last, so a click handler sees the final state_ and down_.
  if (doClick) Click();
}

void TSpeedButton::MouseEnter() {
  mouseInControl_ = true;
  if (flat_ && Enabled()) Invalidate();
}

void TSpeedButton::MouseLeave() {
  mouseInControl_ = false;
  if (flat_ && Enabled()) Invalidate();
}

void TSpeedButton::Paint() {
  TCanvas& c = Canvas();
  // The disabled look is taken from Enabled() at painting; on enabling, the latch tells which look
  // returns.
  if (!Enabled())
    state_ = bsDisabled;
  else if (state_ == bsDisabled)
    state_ = (down_ && groupIndex_ != 0) ? bsExclusive : bsUp;
  const int W = Width(), H = Height();
  TRect r{0, 0, W, H};
  const bool pressed = state_ == bsDown || state_ == bsExclusive;
  if (!flat_) {
    c.Brush.Color = Color();
    c.FillRect(r);
    DrawEdge3D(c, r, pressed ? cl3DDkShadow : clBtnHighlight,
               pressed ? clBtnHighlight : cl3DDkShadow);
    r.Inflate(-1, -1);
    DrawEdge3D(c, r, pressed ? clBtnShadow : cl3DLight, pressed ? cl3DLight : clBtnShadow);
    r.Inflate(-1, -1);
  } else {
    if (!transparent_ || pressed) {
      c.Brush.Color = pressed ? cl3DLight : Color();
      c.FillRect(r);
    }
    if ((mouseInControl_ && Enabled()) || pressed)
      DrawEdge3D(c, r, pressed ? clBtnShadow : clBtnHighlight,
                 pressed ? clBtnHighlight : clBtnShadow);
    r.Inflate(-1, -1);
  }
  const TPoint offset = pressed ? TPoint{1, 1} : TPoint{0, 0};
  // The plain speed button always draws its glyph through the glyph's transparent colour.
  glyph_.Draw(c, r, offset, Caption(), layout_, margin_, spacing_, state_, true, 0, Font().Color(),
              clBtnShadow, clBtnHighlight, Font().Color(), false, false, false, false);
}

// ---- TtalvoSpeedButton ----

TtalvoSpeedButton::TtalvoSpeedButton(QWidget* parent) : TSpeedButton(parent) { flat_ = true; }

int TtalvoSpeedButton::GetOptimalWidth(int AMargin) {
  TCanvas& c = Canvas();
  // TextWidth measures with the canvas font, which may still be another one.
  c.Font = Font();
  return c.TextWidth(Caption()) + 2 * AMargin;
}

void TtalvoSpeedButton::Paint() {
  TSpeedButton::Paint();
  if (!flat_ || !useCustomBorderColors_) return;
  TCanvas& c = Canvas();
  if (Enabled() && mouseInControl_)
    DrawSquareFrame(c, Width(), Height(), fEnabledTopBorderColor, fEnabledLeftBorderColor,
                    fEnabledBottomBorderColor, fEnabledRightBorderColor);
  else if (drawDisabledBorders_ && !Enabled())
    DrawSquareFrame(c, Width(), Height(), fDisabledTopBorderColor, fDisabledLeftBorderColor,
                    fDisabledBottomBorderColor, fDisabledRightBorderColor);
}

void TtalvoSpeedButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == TMouseButton::mbLeft && Enabled() && groupIndex_ == 0) {
    state_ = bsDown;
    Invalidate();
    mouseInControl_ = true;
    aTag_ = 1;
  }
  TSpeedButton::MouseDown(Button, Shift, X, Y);
}

void TtalvoSpeedButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (Button == TMouseButton::mbLeft && Enabled() && groupIndex_ == 0) {
    state_ = bsUp;
    Invalidate();
  }
  // Cleared before the base call, which may run Click: a handler there already reads 0 from
  // aTag().
  aTag_ = 0;
  TSpeedButton::MouseUp(Button, Shift, X, Y);
}

void TtalvoSpeedButton::SpeedEnter() { TSpeedButton::MouseEnter(); }

void TtalvoSpeedButton::SpeedLeave() { TSpeedButton::MouseLeave(); }

void TtalvoSpeedButton::MouseEnter() {
  SpeedEnter();
  if (OnMouseEnter) OnMouseEnter(this);
}

void TtalvoSpeedButton::MouseLeave() {
  SpeedLeave();
  if (OnMouseLeave) OnMouseLeave(this);
}

// The key clicks the button while it and its direct parent are visible and enabled, and true
// reports it as used; a button without a parent needs no more than its own state.
bool TtalvoSpeedButton::DialogChar() {
  QWidget* parent = parentWidget();
  if (Enabled() && Visible() && (!parent || (parent->isVisible() && parent->isEnabled()))) {
    Click();
    return true;
  }
  return TSpeedButton::DialogChar();
}

}  // namespace nimbrel
