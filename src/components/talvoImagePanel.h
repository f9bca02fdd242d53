// The image panel: a themed toolbar or tab strip with a background (tiled picture, gradient or
// plain colour), top and bottom margin bands, four corner pictures, a caption and a text blurb in
// a margin, and a row or column of buttons (TIPButton) that it sizes, anchors and places. It can
// size itself to its contents and keep an associated wizard notebook glued to one of its sides.
#pragma once

#include <QMenu>
#include <QPointer>

#include <optional>
#include <string>
#include <vector>

#include "components/talvoAdvToolButton.h"
#include "components/talvoImagePanelTheme.h"
#include "components/talvoWizardNotebook.h"

namespace nimbrel {

class TtalvoImagePanel;

enum TButtonAlignment : int { alBottomLeft, alBottomRight, alTopLeft, alTopRight };
enum TBlurbAlign : int { alBottomMargin, alTopMargin };
enum TAlignment : int { taLeftJustify, taRightJustify, taCenter };

namespace talvoImagePanel {
//! Buttons in a row or in a column.
enum TButtonLayout : int { blHorizontal, blVertical };
}  // namespace talvoImagePanel
using talvoImagePanel::blHorizontal;
using talvoImagePanel::blVertical;

enum TIPButtonType : int { btNormal, btMenu, btSeparator };

//! The button of an image panel: a tool button styled by the panel's theme.
class TIPButton : public TtalvoAdvToolButton {
 public:
  explicit TIPButton(QWidget* parent = nullptr);
  ~TIPButton() override;

  TtalvoImagePanel* Panel() const;

  bool AutoSize() const { return fAutoSize; }
  void SetAutoSize(bool v);
  //! The position in the panel's button list; -1 outside a panel's list.
  int ButtonIndex();
  void SetButtonIndex(int v);
  TIPButtonType ButtonType() const { return fButtonType; }
  void SetButtonType(TIPButtonType v);
  QMenu* DropDownMenu() const { return fDropDownMenu; }
  void SetDropDownMenu(QMenu* v);
  bool HideDropDownMarker() const { return fHideDropDownMarker; }
  void SetHideDropDownMarker(bool v);
  TColor DropDownMarkerColor() const { return fDropDownMarkerColor; }
  void SetDropDownMarkerColor(TColor v);
  int DropDownMarkerOffset() const { return fDropDownMarkerOffset; }
  void SetDropDownMarkerOffset(int v);
  const std::string& TextBlurb() const { return fTextBlurb; }
  void SetTextBlurb(const std::string& v) { fTextBlurb = v; }
  bool SeparatorDrawLine() const { return fSeparatorDrawLine; }
  void SetSeparatorDrawLine(bool v);
  TColor SeparatorLeftColor() const { return fSeparatorLeftColor; }
  void SetSeparatorLeftColor(TColor v);
  TColor SeparatorRightColor() const { return fSeparatorRightColor; }
  void SetSeparatorRightColor(TColor v);

  //! Takes the style's look (run by the panel and by Loaded).
  void ApplyButtonStyle(const TIPButtonStyle* Style);
  const TIPButtonStyle* AppliedStyle() const { return fButtonStyle; }

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
  void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;
  void MouseMove(TShiftState Shift, int X, int Y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void Click() override;
  //! Joins the parent panel's list at the stored ButtonIndex and takes the panel's style.
  void Loaded() override;

 protected:
  void Paint() override;
  bool GetAutoStretch() override;
  void TextChanged() override;

 private:
  friend class TtalvoImagePanel;
  void drawDropDownMarker(TCanvas& c);
  void drawSeparator(TCanvas& c);

  bool fAutoSize = true;
  const TIPButtonStyle* fButtonStyle = nullptr;
  TIPButtonType fButtonType = btNormal;
  QPointer<QMenu> fDropDownMenu;
  bool fHideDropDownMarker = false;
  TColor fDropDownMarkerColor = clWhite;
  int fDropDownMarkerOffset = 7;
  std::string fTextBlurb;
  bool fSeparatorDrawLine = true;
  TColor fSeparatorLeftColor = 0;
  TColor fSeparatorRightColor = 0;
  int fButtonIndex = -1;
};

class TtalvoImagePanelMargins {
 public:
  explicit TtalvoImagePanelMargins(TtalvoImagePanel* AOwner) : fOwner(AOwner) {}
  uint16_t BottomMarginHeight() const { return fBottomMarginHeight; }
  void SetBottomMarginHeight(uint16_t v);
  uint16_t TopMarginHeight() const { return fTopMarginHeight; }
  void SetTopMarginHeight(uint16_t v);
  int LeftButtonMargin() const { return fLeftButtonMargin; }
  void SetLeftButtonMargin(int v);
  int RightButtonMargin() const { return fRightButtonMargin; }
  void SetRightButtonMargin(int v);
  int TopButtonMargin() const { return fTopButtonMargin; }
  void SetTopButtonMargin(int v);
  int BottomButtonMargin() const { return fBottomButtonMargin; }
  void SetBottomButtonMargin(int v);

 private:
  friend class TtalvoImagePanel;
  uint16_t fTopMarginHeight = 0;
  uint16_t fBottomMarginHeight = 0;
  int fLeftButtonMargin = 0;
  int fRightButtonMargin = 0;
  int fTopButtonMargin = 0;
  int fBottomButtonMargin = 0;
  TtalvoImagePanel* fOwner;
};

class TtalvoImagePanelCornerPictures {
 public:
  explicit TtalvoImagePanelCornerPictures(TtalvoImagePanel* AOwner) : fOwner(AOwner) {}
  const TPicture& TopLeftPicture() const { return fTopLeftPicture; }
  const TPicture& BottomLeftPicture() const { return fBottomLeftPicture; }
  const TPicture& TopRightPicture() const { return fTopRightPicture; }
  const TPicture& BottomRightPicture() const { return fBottomRightPicture; }
  const TPicture& Background() const { return fBackground; }
  //! Each copies the picture in, then the panel sizes itself, places its buttons and repaints.
  void SetTopLeftPicture(const TPicture& p) { set(fTopLeftPicture, p); }
  void SetBottomLeftPicture(const TPicture& p) { set(fBottomLeftPicture, p); }
  void SetTopRightPicture(const TPicture& p) { set(fTopRightPicture, p); }
  void SetBottomRightPicture(const TPicture& p) { set(fBottomRightPicture, p); }
  void SetBackground(const TPicture& p) { set(fBackground, p); }

 private:
  void set(TPicture& target, const TPicture& source);
  TtalvoImagePanel* fOwner;
  TPicture fTopLeftPicture;
  TPicture fBottomLeftPicture;
  TPicture fTopRightPicture;
  TPicture fBottomRightPicture;
  TPicture fBackground;
};

class TtalvoImagePanel : public TtalvoControl {
 public:
  explicit TtalvoImagePanel(QWidget* parent = nullptr);
  ~TtalvoImagePanel() override;

  TtalvoImagePanelTheme* Theme() const { return fTheme; }
  //! Shares a theme; nullptr gives the panel a fresh own theme named "DefaultTheme".
  void SetTheme(TtalvoImagePanelTheme* Value);
  TtalvoImagePanelMargins& Margins() { return fMargins; }
  TtalvoImagePanelCornerPictures& CornerPictures() { return fCornerPictures; }

  bool AutoHeight() const { return fAutoHeight; }
  void SetAutoHeight(bool v);
  bool AutoWidth() const { return fAutoWidth; }
  void SetAutoWidth(bool v);
  int ButtonHeight() const { return fButtonHeight; }
  void SetButtonHeight(int v);
  //! -1: each button as wide as its caption needs; -2: the buttons' widths are left alone.
  int ButtonWidth() const { return fButtonWidth; }
  void SetButtonWidth(int v);
  uint16_t ButtonTextMargin() const { return fButtonTextMargin; }
  void SetButtonTextMargin(uint16_t v);
  TButtonAlignment ButtonAlignment() const { return fButtonAlignment; }
  void SetButtonAlignment(TButtonAlignment v);
  talvoImagePanel::TButtonLayout ButtonLayout() const { return fButtonLayout; }
  void SetButtonLayout(talvoImagePanel::TButtonLayout v);
  int ButtonSeparation() const { return fButtonSeparation; }
  void SetButtonSeparation(int v);
  TtalvoWizardNotebook* AssociatedNotebook() const { return fAssociatedNotebook; }
  void SetAssociatedNotebook(TtalvoWizardNotebook* v);
  bool CaptionVisible() const { return fCaptionVisible; }
  void SetCaptionVisible(bool v);
  TBlurbAlign CaptionAlign() const { return fCaptionAlign; }
  void SetCaptionAlign(TBlurbAlign v);
  int TextBlurbOffset() const { return fTextBlurbOffset; }
  void SetTextBlurbOffset(int v);
  TBlurbAlign TextBlurbAlign() const { return fTextBlurbAlign; }
  void SetTextBlurbAlign(TBlurbAlign v);
  bool TextBlurbVisible() const { return fTextBlurbVisible; }
  void SetTextBlurbVisible(bool v);
  bool TextBlurbPersistent() const { return fTextBlurbPersistent; }
  void SetTextBlurbPersistent(bool v);
  bool TextBlurbVisibleOnDisabled() const { return fTextBlurbVisibleOnDisabled; }
  void SetTextBlurbVisibleOnDisabled(bool v);
  TAlignment Alignment() const { return fAlignment; }
  void SetAlignment(TAlignment v);

  TControlNotifyEvent OnMouseEnter;
  TControlNotifyEvent OnMouseLeave;

  //! The buttons in order (the button index).
  const std::vector<TIPButton*>& Buttons() const { return fButtons; }
  //! A new button named "IPButton<n>" (the smallest n no component of the form has).
  TIPButton* AddButton();
  void UpdateButtonStyles();
  void RefreshButtons();
  void RefreshSingleButton(TIPButton* aButton);
  void SetButtonAutoWidth(TIPButton* aButton);
  //! Shows the blurb of a button, or the persistent or empty state for nullptr.
  void UpdateTextBlurb(TIPButton* aButton);
  TIPButton* ActiveBlurbButton() const { return fActiveBlurbButton; }
  //! The text the blurb margin shows now (empty when it is cleared).
  std::optional<std::string> ShownBlurb() const { return blurbText_; }

  void SetDoNotPaint(bool v) { fDoNotPaint = v; }
  bool DoNotPaint() const { return fDoNotPaint; }
  bool Repositioning() const { return repositioning_; }

  void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void Loaded() override;

  void AdjustHeight();
  void AdjustWidth();
  void AlignNotebook();

 protected:
  void Paint() override;
  //! Geometry set from outside (a layout) places the buttons and the notebook as well.
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  friend class TIPButton;
  friend class TtalvoImagePanelCornerPictures;
  friend class TtalvoImagePanelMargins;
  void layoutButtons();
  void buttonJoined(TIPButton* b);
  void buttonLeaving(TIPButton* b);
  TIPButton* findActiveBlurbButton() const;
  void drawBlurb(TCanvas& c);
  void clearBlurbArea(TCanvas& c, const TtalvoImagePanelTheme& theme);

  TtalvoImagePanelCornerPictures fCornerPictures;
  QPointer<TtalvoImagePanelTheme> fTheme;
  TtalvoImagePanelMargins fMargins;
  bool fAutoHeight = false;
  bool fAutoWidth = false;
  int fButtonHeight = 30;
  int fButtonWidth = -1;
  uint16_t fButtonTextMargin = 8;
  TButtonAlignment fButtonAlignment = alBottomLeft;
  talvoImagePanel::TButtonLayout fButtonLayout = blHorizontal;
  int fButtonSeparation = 0;
  std::vector<TIPButton*> fButtons;
  QPointer<TtalvoWizardNotebook> fAssociatedNotebook;
  bool fCaptionVisible = false;
  TBlurbAlign fCaptionAlign = alTopMargin;
  int fTextBlurbOffset = 8;
  TBlurbAlign fTextBlurbAlign = alBottomMargin;
  bool fTextBlurbVisible = false;
  bool fTextBlurbPersistent = false;
  bool fTextBlurbVisibleOnDisabled = false;
  TAlignment fAlignment = taCenter;
  bool IsLegalSizing = false;
  bool repositioning_ = false;
  bool fDoNotPaint = false;
  bool painting_ = false;
  TIPButton* fActiveBlurbButton = nullptr;
  std::optional<std::string> blurbText_;
};

}  // namespace nimbrel
