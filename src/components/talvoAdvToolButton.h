// The tool button: a flat button that paints itself completely, with face colours per state,
// square or rounded edges with an optional flat side, four frame variants of four colours each,
// a five-frame glyph with a hot image, caption colours per state and a pressed shift.
#pragma once

#include "components/talvoSpeedButton.h"

namespace nimbrel {

enum TButtonEdgeStyle : int { esSquare, esRounded };
enum TButtonFlatSide : int { fsNone, fsLeft, fsTop, fsRight, fsBottom };

//! The four colours of one frame.
struct TFrameColors {
  TColor Top, Left, Bottom, Right;
};

//! Draws the rounded frame: the whole W x H first filled with Background, then each side as
//! three one-pixel segments; corners touching the flat side stay square, the others are cut.
void DrawRoundedFrame(TCanvas& Canvas, int W, int H, TButtonFlatSide FlatSide, TColor Background,
                      const TFrameColors& Colors);
//! The hot face of a rounded button: eight half lines one pixel inside the frame.
void DrawRoundedHotFace(TCanvas& Canvas, int W, int H, TButtonFlatSide FlatSide, TColor Hot);

class TtalvoAdvToolButton : public TtalvoSpeedButton {
 public:
  explicit TtalvoAdvToolButton(QWidget* parent = nullptr);
  ~TtalvoAdvToolButton() override;

  void SetDown(bool Value) override;
  bool DrawBorders() const { return drawBorders_; }
  void SetDrawBorders(bool v) {
    drawBorders_ = v;
    Invalidate();
  }
  bool ShiftOnClick() const { return shiftOnClick_; }
  void SetShiftOnClick(bool v) {
    shiftOnClick_ = v;
    Invalidate();
  }
  //! 1 to 5 frames; larger values become 5.
  void SetNumGlyphs(int v) override;
  void SetButtonState(TtalvoButtonState NewState);

#define NIMBREL_PROP(Type, Name, field) \
  Type Name() const { return field; }   \
  void Set##Name(Type v) {              \
    if (field == v) return;             \
    field = v;                          \
    Invalidate();                       \
  }
  NIMBREL_PROP(TColor, ButtonBackgroundColor, FButtonBackgroundColor)
  NIMBREL_PROP(TColor, ButtonDownColor, FButtonDownColor)
  NIMBREL_PROP(TColor, ButtonDownTextColor, FButtonDownTextColor)
  NIMBREL_PROP(TColor, ButtonDownDisabledBackTextColor, FButtonDownDisabledBackTextColor)
  NIMBREL_PROP(TColor, ButtonDownDisabledForeTextColor, FButtonDownDisabledForeTextColor)
  NIMBREL_PROP(TColor, ButtonUpColor, FButtonUpColor)
  NIMBREL_PROP(TColor, ButtonHotColor, FButtonHotColor)
  NIMBREL_PROP(TButtonEdgeStyle, ButtonEdgeStyle, FButtonEdgeStyle)
  NIMBREL_PROP(TButtonFlatSide, ButtonFlatSide, FButtonFlatSide)
  NIMBREL_PROP(TColor, DormantDownTopBorderColor, FDormantDown.Top)
  NIMBREL_PROP(TColor, DormantDownLeftBorderColor, FDormantDown.Left)
  NIMBREL_PROP(TColor, DormantDownBottomBorderColor, FDormantDown.Bottom)
  NIMBREL_PROP(TColor, DormantDownRightBorderColor, FDormantDown.Right)
  NIMBREL_PROP(TColor, DormantUpTopBorderColor, FDormantUp.Top)
  NIMBREL_PROP(TColor, DormantUpLeftBorderColor, FDormantUp.Left)
  NIMBREL_PROP(TColor, DormantUpBottomBorderColor, FDormantUp.Bottom)
  NIMBREL_PROP(TColor, DormantUpRightBorderColor, FDormantUp.Right)
  NIMBREL_PROP(TColor, EnabledDownTopBorderColor, FEnabledDown.Top)
  NIMBREL_PROP(TColor, EnabledDownLeftBorderColor, FEnabledDown.Left)
  NIMBREL_PROP(TColor, EnabledDownBottomBorderColor, FEnabledDown.Bottom)
  NIMBREL_PROP(TColor, EnabledDownRightBorderColor, FEnabledDown.Right)
  NIMBREL_PROP(TColor, EnabledTextColor, FEnabledTextColor)
  NIMBREL_PROP(bool, UseEnabledTextColor, FUseEnabledTextColor)
  NIMBREL_PROP(bool, DrawDormantDownBorders, FDrawDormantDownBorders)
  NIMBREL_PROP(bool, DrawDormantUpBorders, FDrawDormantUpBorders)
  NIMBREL_PROP(bool, DrawBordersOnTransparent, FDrawBordersOnTransparent)
  NIMBREL_PROP(bool, DrawButtonHotColorOnTransparent, FDrawButtonHotColorOnTransparent)
  NIMBREL_PROP(bool, UnderlineCaptionOnHover, FUnderlineCaptionOnHover)
  NIMBREL_PROP(bool, GlyphTransparent, FGlyphTransparent)
#undef NIMBREL_PROP

  //! Fits the button to a translated caption and gives it the fixed colour scheme.
  void FixLocalizedButton();
  void FixLocalizedAlertsButton();

  TControlNotifyEvent OnMouseExit;

  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseMove(TShiftState Shift, int X, int Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void Click() override;
  void ButtonPressed(int Group, TSpeedButton* Sender) override;
  void Loaded() override;

 protected:
  void Paint() override;
  void EnabledChanged() override;
  virtual void DoMouseEnter();
  virtual void DoMouseExit();
  virtual bool GetAutoStretch() { return false; }
  //! Processes a mouse enter or leave by where the cursor is now.
  void TrackingUpdate();

  bool drawBorders_ = false;
  bool shiftOnClick_ = false;
  TColor FButtonBackgroundColor = clBtnFace;
  TColor FButtonDownColor = clBtnFace;
  TColor FButtonDownTextColor = clWindowText;
  TColor FButtonDownDisabledBackTextColor = clGrayText;
  TColor FButtonDownDisabledForeTextColor = clBtnHighlight;
  TColor FButtonUpColor = clBtnFace;
  TColor FButtonHotColor = clBtnFace;
  TButtonEdgeStyle FButtonEdgeStyle = esSquare;
  TButtonFlatSide FButtonFlatSide = fsNone;
  TFrameColors FDormantDown{clGrayText, clGrayText, clScrollBar, clScrollBar};
  TFrameColors FDormantUp{clScrollBar, clScrollBar, clGrayText, clGrayText};
  TFrameColors FEnabledDown{clGrayText, clGrayText, clScrollBar, clScrollBar};
  TColor FEnabledTextColor = clBlack;
  bool FUseEnabledTextColor = false;
  bool FDrawDormantDownBorders = false;
  bool FDrawDormantUpBorders = false;
  bool FDrawBordersOnTransparent = false;
  bool FDrawButtonHotColorOnTransparent = true;
  bool FUnderlineCaptionOnHover = false;
  bool FGlyphTransparent = true;

 private:
  void drawFrame(TCanvas& c, const TFrameColors& colors);
  TRect drawContents(TCanvas& c, const TRect& r, TPoint offset);
};

}  // namespace nimbrel
