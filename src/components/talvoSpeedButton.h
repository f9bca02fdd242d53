// Speed buttons: TSpeedButton, the plain flat or raised button with a glyph, a caption and group
// latching, and TtalvoSpeedButton, which frames it in custom colours while the mouse is over it
// or while it is disabled.
#pragma once

#include "components/talvoAdvToolButton_Sup.h"
#include "components/talvoControl.h"

namespace nimbrel {

//! Draws a square one-pixel frame: top (0, 0)-(W, 0), left (0, 0)-(0, H), bottom
//! (W-1, H-1)-(0, H-1), right (W-1, 0)-(W-1, H-1), each without its end point.
void DrawSquareFrame(TCanvas& Canvas, int W, int H, TColor Top, TColor Left, TColor Bottom,
                     TColor Right);
//! A one-pixel 3D edge around r: top and left in one colour, bottom and right in the other.
void DrawEdge3D(TCanvas& Canvas, const TRect& r, TColor TopLeft, TColor BottomRight);

class TSpeedButton : public TtalvoControl {
 public:
  explicit TSpeedButton(QWidget* parent = nullptr);
  ~TSpeedButton() override;

  bool Flat() const { return flat_; }
  void SetFlat(bool v);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool v);
  int GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(int v);
  bool AllowAllUp() const { return allowAllUp_; }
  void SetAllowAllUp(bool v) { allowAllUp_ = v; }
  bool Down() const { return down_; }
  virtual void SetDown(bool v);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout v);
  int Margin() const { return margin_; }
  void SetMargin(int v);
  int Spacing() const { return spacing_; }
  void SetSpacing(int v);
  const TBitmap& Glyph() const { return glyph_.Glyph(); }
  void SetGlyph(const TBitmap* bitmap) { glyph_.SetGlyph(bitmap); }
  int NumGlyphs() const { return glyph_.NumGlyphs(); }
  virtual void SetNumGlyphs(int v);
  TtalvoButtonGlyph& GlyphObject() { return glyph_; }
  TtalvoButtonState State() const { return state_; }
  bool MouseInControl() const { return mouseInControl_; }

  //! Another button of the parent pressed in a group.
  virtual void ButtonPressed(int Group, TSpeedButton* Sender);

  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseMove(TShiftState Shift, int X, int Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseEnter() override;
  void MouseLeave() override;

 protected:
  void Paint() override;
  void EnabledChanged() override { Invalidate(); }
  //! Tells the other buttons of the parent that this one went down in its group.
  void BroadcastPressed();
  bool InsideForDrag(int X, int Y) const {
    return X >= 0 && X < ClientWidth() && Y >= 0 && Y <= ClientHeight();
  }

  TtalvoButtonState state_ = bsUp;
  bool down_ = false;
  bool dragging_ = false;
  bool mouseInControl_ = false;
  bool flat_ = false;
  bool transparent_ = true;
  bool allowAllUp_ = false;
  int groupIndex_ = 0;
  TButtonLayout layout_ = blGlyphLeft;
  int margin_ = -1;
  int spacing_ = 4;
  TtalvoButtonGlyph glyph_;
};

class TtalvoSpeedButton : public TSpeedButton {
 public:
  explicit TtalvoSpeedButton(QWidget* parent = nullptr);

  bool UseCustomBorderColors() const { return useCustomBorderColors_; }
  void SetUseCustomBorderColors(bool v) {
    useCustomBorderColors_ = v;
    Invalidate();
  }
  bool DrawDisabledBorders() const { return drawDisabledBorders_; }
  void SetDrawDisabledBorders(bool v) {
    drawDisabledBorders_ = v;
    Invalidate();
  }
#define NIMBREL_FRAME_COLOR(Name, field) \
  TColor Name() const { return field; }  \
  void Set##Name(TColor v) {             \
    if (field == v) return;              \
    field = v;                           \
    Invalidate();                        \
  }
  NIMBREL_FRAME_COLOR(EnabledTopBorderColor, fEnabledTopBorderColor)
  NIMBREL_FRAME_COLOR(EnabledLeftBorderColor, fEnabledLeftBorderColor)
  NIMBREL_FRAME_COLOR(EnabledBottomBorderColor, fEnabledBottomBorderColor)
  NIMBREL_FRAME_COLOR(EnabledRightBorderColor, fEnabledRightBorderColor)
  NIMBREL_FRAME_COLOR(DisabledTopBorderColor, fDisabledTopBorderColor)
  NIMBREL_FRAME_COLOR(DisabledLeftBorderColor, fDisabledLeftBorderColor)
  NIMBREL_FRAME_COLOR(DisabledBottomBorderColor, fDisabledBottomBorderColor)
  NIMBREL_FRAME_COLOR(DisabledRightBorderColor, fDisabledRightBorderColor)
#undef NIMBREL_FRAME_COLOR

  //! The caption's width in the button's font plus twice Margin.
  virtual int GetOptimalWidth(int AMargin);
  //! The cursor lies in the client rectangle.
  bool IsMouseHovering() const { return CursorOver(); }
  int aTag() const { return aTag_; }

  TControlNotifyEvent OnMouseEnter;
  TControlNotifyEvent OnMouseLeave;

  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  bool DialogChar() override;

 protected:
  void Paint() override;
  //! The enter and leave handling without the events (the tool button fires its own).
  void SpeedEnter();
  void SpeedLeave();

  bool useCustomBorderColors_ = true;
  bool drawDisabledBorders_ = false;
  TColor fEnabledTopBorderColor = clScrollBar;
  TColor fEnabledLeftBorderColor = clScrollBar;
  TColor fEnabledBottomBorderColor = clGrayText;
  TColor fEnabledRightBorderColor = clGrayText;
  TColor fDisabledTopBorderColor = clGrayText;
  TColor fDisabledLeftBorderColor = clGrayText;
  TColor fDisabledBottomBorderColor = clGrayText;
  TColor fDisabledRightBorderColor = clGrayText;
  int aTag_ = 0;
};

}  // namespace nimbrel
