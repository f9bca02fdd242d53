/*
 * Implements a panel that lines up its buttons in a row or a column, and the buttons themselves.
 * The panel's fButtons list sets the order: RefreshSingleButton sizes a button and places it
 * across the line, layoutButtons places the whole list along it, and AdjustHeight and AdjustWidth
 * fit the panel around the result. Buttons find their panel through their parent and report back
 * on text, size, hover and destruction; repositioning_ marks bounds that come from the panel
 * itself. An associated notebook is kept against one side of the panel, and a click on a button
 * turns to the page with the button's index. Painting layers background, margin strips, corner
 * pictures, caption and the blurb of the hovered or pressed button.
 */
#include "components/talvoImagePanel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "components/talvoWizardNotebook.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

int picW(const TPicture& p) { return p.Width() > 0 ? p.Width() : 0; }
// The width decides whether a picture counts as present, so a height without a width is taken as
// 0.
int picH(const TPicture& p) { return p.Width() > 0 ? p.Height() : 0; }
bool present(const TPicture& p) { return p.Width() > 0; }

// Half of a length, rounded to the nearest integer with halves to even.
int halfEven(int v) { return static_cast<int>(std::nearbyint(v / 2.0)); }

// Asks for the keyboard state at this moment, because Click() receives no event to read the
// modifiers from.
bool altDown() { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; }

}  // namespace

// ---- TIPButton ----

TIPButton::TIPButton(QWidget* parent) : TtalvoAdvToolButton(parent) {}

// Works while the panel is being destroyed too: the panel has emptied its list by then, so
// buttonLeaving does not find the button and returns.
TIPButton::~TIPButton() {
  BeginDestroy();
  if (TtalvoImagePanel* p = Panel()) p->buttonLeaving(this);
}

// Null when the parent is not an image panel. The callers test for that, and the button then keeps
// its own bounds and has no index.
TtalvoImagePanel* TIPButton::Panel() const {
  return dynamic_cast<TtalvoImagePanel*>(parentWidget());
}

void TIPButton::SetAutoSize(bool v) {
  if (v == fAutoSize) return;
  fAutoSize = v;
  // Passing the current bounds through SetBounds again applies the caption width under the new
  // setting.
  SetBounds(Left(), Top(), Width(), Height());
  Invalidate();
}

// The position in the panel's list is the truth; fButtonIndex is refreshed from it on every call
// and becomes -1 for a button without a panel or not yet in the list.
int TIPButton::ButtonIndex() {
  TtalvoImagePanel* p = Panel();
  int index = -1;
  if (p) {
    const auto& list = p->Buttons();
    const auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) index = static_cast<int>(it - list.begin());
  }
  fButtonIndex = index;
  return index;
}

// Swaps two buttons rather than moving one: setting A to 2 in A, B, C gives C, B, A. An index
// outside the list leaves the order as it is.
void TIPButton::SetButtonIndex(int v) {
  TtalvoImagePanel* p = Panel();
  const int current = ButtonIndex();
  if (v == current) return;
  // Kept even when the button is not in a list yet, so that Loaded can apply the wanted index
  // after the button has joined.
  fButtonIndex = v;
  if (!p || current == -1) return;
  const int count = static_cast<int>(p->fButtons.size());
  if (v < 0 || v >= count || current >= count) return;
  std::swap(p->fButtons[static_cast<size_t>(v)], p->fButtons[static_cast<size_t>(current)]);
  p->RefreshButtons();
}

void TIPButton::SetButtonType(TIPButtonType v) {
  if (v == fButtonType) return;
  fButtonType = v;
  TtalvoImagePanel* p = Panel();
  // The hand is the fallback for a button that has not been given a style yet.
  const TCursor styleCursor = fButtonStyle ? fButtonStyle->Cursor() : crHandPoint;
  switch (v) {
    case btNormal:
      SetTransparent(false);
      SetGroupIndex(1);
      SetCursor(styleCursor);
      break;
    case btMenu:
      SetTransparent(false);
      SetGroupIndex(0);
      SetCursor(styleCursor);
      break;
    case btSeparator:
      SetTransparent(true);
      SetGroupIndex(0);
      SetCursor(crDefault);
      break;
  }
  if (p) p->RefreshSingleButton(this);
}

// The macro returns from the setter that uses it when the value is unchanged, so code placed after
// it would be skipped in that case.
#define NIMBREL_STORE(field, v) \
  if (field == v) return;       \
  field = v;                    \
  Invalidate()

void TIPButton::SetDropDownMenu(QMenu* v) {
  if (fDropDownMenu == v) return;
  fDropDownMenu = v;
  Invalidate();
}
void TIPButton::SetHideDropDownMarker(bool v) { NIMBREL_STORE(fHideDropDownMarker, v); }
void TIPButton::SetDropDownMarkerColor(TColor v) { NIMBREL_STORE(fDropDownMarkerColor, v); }
void TIPButton::SetDropDownMarkerOffset(int v) { NIMBREL_STORE(fDropDownMarkerOffset, v); }
void TIPButton::SetSeparatorDrawLine(bool v) { NIMBREL_STORE(fSeparatorDrawLine, v); }
void TIPButton::SetSeparatorLeftColor(TColor v) { NIMBREL_STORE(fSeparatorLeftColor, v); }
void TIPButton::SetSeparatorRightColor(TColor v) { NIMBREL_STORE(fSeparatorRightColor, v); }
#undef NIMBREL_STORE

void TIPButton::ApplyButtonStyle(const TIPButtonStyle* Style) {
  if (!Style) return;
  // The style is remembered as well as copied: SetButtonType later takes the cursor from it, and
  // Loaded compares it with the theme's style to see whether it must be applied.
  fButtonStyle = Style;
  // A separator is not clickable in look, so it shows the panel's cursor instead of the style's.
  if (fButtonType == btSeparator) {
    TtalvoImagePanel* p = Panel();
    SetCursor(p ? p->Cursor() : crDefault);
  } else {
    SetCursor(Style->Cursor());
  }
  SetFont(Style->Font());
  SetDrawBorders(Style->DrawBorders());
  SetShiftOnClick(Style->ShiftOnClick());
  SetDrawDormantDownBorders(Style->DrawDormantDownBorders());
  SetDrawDormantUpBorders(Style->DrawDormantUpBorders());
  SetUseCustomBorderColors(Style->UseCustomBorderColors());
  SetDrawDisabledBorders(Style->DrawDisabledBorders());
  SetButtonBackgroundColor(Style->ButtonBackgroundColor());
  SetEnabledTopBorderColor(Style->EnabledTopBorderColor());
  SetEnabledLeftBorderColor(Style->EnabledLeftBorderColor());
  SetEnabledBottomBorderColor(Style->EnabledBottomBorderColor());
  SetEnabledRightBorderColor(Style->EnabledRightBorderColor());
  SetDisabledTopBorderColor(Style->DisabledTopBorderColor());
  SetDisabledLeftBorderColor(Style->DisabledLeftBorderColor());
  SetDisabledBottomBorderColor(Style->DisabledBottomBorderColor());
  SetDisabledRightBorderColor(Style->DisabledRightBorderColor());
  SetButtonDownColor(Style->ButtonDownColor());
  SetButtonDownTextColor(Style->ButtonDownTextColor());
  SetButtonDownDisabledForeTextColor(Style->ButtonDownDisabledForeTextColor());
  SetButtonDownDisabledBackTextColor(Style->ButtonDownDisabledBackTextColor());
  SetButtonUpColor(Style->ButtonUpColor());
  SetButtonHotColor(Style->ButtonHotColor());
  SetDormantDownTopBorderColor(Style->DormantDownTopBorderColor());
  SetDormantDownLeftBorderColor(Style->DormantDownLeftBorderColor());
  SetDormantDownBottomBorderColor(Style->DormantDownBottomBorderColor());
  SetDormantDownRightBorderColor(Style->DormantDownRightBorderColor());
  SetDormantUpTopBorderColor(Style->DormantUpTopBorderColor());
  SetDormantUpLeftBorderColor(Style->DormantUpLeftBorderColor());
  SetDormantUpBottomBorderColor(Style->DormantUpBottomBorderColor());
  SetDormantUpRightBorderColor(Style->DormantUpRightBorderColor());
  SetEnabledDownTopBorderColor(Style->EnabledDownTopBorderColor());
  SetEnabledDownLeftBorderColor(Style->EnabledDownLeftBorderColor());
  SetEnabledDownBottomBorderColor(Style->EnabledDownBottomBorderColor());
  SetEnabledDownRightBorderColor(Style->EnabledDownRightBorderColor());
  SetHideDropDownMarker(Style->HideDropDownMarker());
  SetDropDownMarkerOffset(Style->DropDownMarkerOffset());
  SetSeparatorLeftColor(Style->SeparatorLeftColor());
  SetSeparatorRightColor(Style->SeparatorRightColor());
  SetTransparent(Style->Transparent());
  SetDrawBordersOnTransparent(Style->DrawBordersOnTransparent());
  SetDrawButtonHotColorOnTransparent(Style->DrawButtonHotColorOnTransparent());
}

void TIPButton::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  TtalvoImagePanel* p = Panel();
  // Without a panel, or when the panel itself is placing buttons, the bounds are taken as given.
  // This branch also ends the round trip, since RefreshSingleButton sets the flag before it calls
  // back here.
  if (!p || p->Repositioning()) {
    TtalvoAdvToolButton::SetBounds(ALeft, ATop, AWidth, AHeight);
    return;
  }
  // The panel decides where its buttons stand, so the requested position is dropped. Width and
  // height count when the panel's value is -2, which leaves the size to the button; otherwise the
  // width stays and the height is the panel's.
  ALeft = Left();
  ATop = Top();
  if (p->ButtonWidth() != -2) AWidth = Width();
  if (p->ButtonHeight() != -2) AHeight = p->ButtonHeight();
  if (fAutoSize) {
    TCanvas& c = Canvas();
    const int captionWidth = c.TextWidth(Caption());
    // Grows the button but does not shrink it: a caption of 80 in a width of 75 gives 85, while in
    // a width of 80 it stays 80.
    if (captionWidth > AWidth) AWidth = captionWidth + 5;
  }
  TtalvoAdvToolButton::SetBounds(ALeft, ATop, AWidth, AHeight);
  p->RefreshSingleButton(this);
}

bool TIPButton::GetAutoStretch() {
  TtalvoImagePanel* p = Panel();
  return fButtonType != btMenu && p && p->AssociatedNotebook();
}

void TIPButton::TextChanged() {
  // A new caption can change this button's width and with it the place of its neighbours, so the
  // whole panel is laid out again.
  if (TtalvoImagePanel* p = Panel(); p && !Destroying()) p->RefreshButtons();
}

void TIPButton::drawDropDownMarker(TCanvas& c) {
  if (fHideDropDownMarker) return;
  const int W = Width(), H = Height();
  // The marker's middle line; halves go to the even number, so a height of 25 gives 12 and one of
  // 27 gives 14.
  const int h = halfEven(H);
  const bool pressed = state_ == bsDown || state_ == bsExclusive;
  TColor colour = Font().Color();
  // The disabled colour wins over the pressed one.
  if (!Enabled())
    colour = FButtonDownDisabledForeTextColor;
  else if (pressed)
    colour = FButtonDownTextColor;
  c.Font = Font();
  c.Pen.Color = colour;
  c.Pen.Style = TPenStyle::psSolid;
  c.Brush.Color = colour;
  c.Brush.Style = TBrushStyle::bsSolid;
  const int captionWidth = c.TextWidth(Caption());
  // The marker follows the centred caption. In a width of 100, a caption of 40 and no offset give
  // x = 30 + 40 = 70, so the triangle spans 66 to 70. A glyph 16 wide beside the text moves it on
  // by 11.
  int x = (W - captionWidth) / 2 + captionWidth + fDropDownMarkerOffset;
  // One bitmap holds the glyph's pictures side by side, so its width is divided by their number;
  // max() guards against a count of 0.
  const int glyphWidth = Glyph().Width() / std::max(1, NumGlyphs());
  if ((layout_ == blGlyphLeft || layout_ == blGlyphRight) && glyphWidth > 0) x += glyphWidth - 5;
  // Once the pressed caption has shifted, the marker is drawn at a fixed distance from the right
  // edge and one pixel lower.
  if (shiftOnClick_ && (aTag_ == 1 || down_))
    c.Polygon({{W - 4, h}, {W - 8, h}, {W - 6, h + 2}});
  else
    c.Polygon({{x - 4, h - 1}, {x, h - 1}, {x - 2, h + 1}});
}

void TIPButton::drawSeparator(TCanvas& c) {
  if (!fSeparatorDrawLine) return;
  const int W = Width(), H = Height();
  TtalvoImagePanel* p = Panel();
  c.Pen.Style = TPenStyle::psSolid;
  // In a column the separator is a horizontal line, in a row a vertical one. Both are two
  // adjoining lines in the two colours, giving an engraved look: at a width of 8 they stand at x =
  // 3 and 4.
  if (p && p->ButtonLayout() == blVertical) {
    const int h = halfEven(H);
    c.Pen.Color = fSeparatorLeftColor;
    c.MoveTo(2, h - 1);
    c.LineTo(W - 2, h - 1);
    c.Pen.Color = fSeparatorRightColor;
    c.MoveTo(2, h);
    c.LineTo(W - 2, h);
  } else {
    const int w = halfEven(W);
    c.Pen.Color = fSeparatorLeftColor;
    c.MoveTo(w - 1, 2);
    c.LineTo(w - 1, H - 2);
    c.Pen.Color = fSeparatorRightColor;
    c.MoveTo(w, 2);
    c.LineTo(w, H - 2);
  }
}

void TIPButton::Paint() {
  TCanvas& c = Canvas();
  switch (fButtonType) {
    case btNormal:
      TtalvoAdvToolButton::Paint();
      break;
    case btMenu:
      TtalvoAdvToolButton::Paint();
      drawDropDownMarker(c);
      break;
    case btSeparator:
      drawSeparator(c);
      break;
  }
  // A press may have changed which blurb applies, so the button's painting brings it up to date.
  // While the panel paints it is skipped, because the panel's Paint does this itself.
  if (TtalvoImagePanel* p = Panel(); p && !p->painting_)
    p->UpdateTextBlurb(p->findActiveBlurbButton());
}

void TIPButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  TtalvoAdvToolButton::MouseDown(Button, Shift, X, Y);
  // The menu is a guarded pointer: taken once, it is the menu tested.
  QMenu* menu = fDropDownMenu.data();
  if (fButtonType != btMenu || menu == nullptr) return;
  // The menu opens below the button's lower left corner and is pulled back inside the work area.
  // If that corner is at y = 1000, the area ends at 1039 and the menu is 200 high, it opens at
  // 839.
  QPoint at = mapToGlobal(QPoint(0, Height()));
  if (const QScreen* screen = this->screen()) {
    const QRect work = screen->availableGeometry();
    if (at.x() < work.left()) at.setX(work.left());
    const int menuHeight = menu->sizeHint().height();
    if (at.y() + menuHeight > work.bottom()) at.setY(work.bottom() - menuHeight);
  }
  // exec() runs its own event loop until the menu closes, and a chosen action may delete this
  // button. The guarded pointer shows whether it still exists; if so, it gets the release that the
  // popup took, so that it does not stay pressed.
  QPointer<TIPButton> self(this);
  menu->exec(at);
  if (self) MouseUp(Button, Shift, X, Y);
}

void TIPButton::MouseMove(TShiftState Shift, int X, int Y) {
  TtalvoAdvToolButton::MouseMove(Shift, X, Y);
  if (TtalvoImagePanel* p = Panel()) p->UpdateTextBlurb(this);
}

void TIPButton::MouseEnter() {
  TtalvoAdvToolButton::MouseEnter();
  if (TtalvoImagePanel* p = Panel()) p->UpdateTextBlurb(this);
}

void TIPButton::MouseLeave() {
  TtalvoAdvToolButton::MouseLeave();
  // With no button named, the panel falls back to the blurb of a pressed button if blurbs are
  // persistent.
  if (TtalvoImagePanel* p = Panel()) p->UpdateTextBlurb(nullptr);
}

void TIPButton::Click() {
  TtalvoImagePanel* p = Panel();
  TtalvoWizardNotebook* notebook = p ? p->AssociatedNotebook() : nullptr;
  if (fButtonType == btMenu) {
    // A mouse click on a menu button ends here, since MouseDown has already opened the menu. With
    // Alt held, as for an accelerator, it goes on and opens the menu through a made-up MouseDown.
    if (!altDown() && (mouseInControl_ || aTag_ == 0)) return;
    TtalvoAdvToolButton::Click();
    const QPoint at = mapFromGlobal(CursorPos());
    MouseDown(TMouseButton::mbLeft, 0, at.x(), at.y());
  } else {
    const int index = ButtonIndex();
    // Button and page are matched by index, so a button beyond the last page is just clicked. With
    // three pages, indexes 0 to 2 turn the page.
    if (notebook && index >= 0 && notebook->PageCount() - 1 >= index) {
      // The base click runs before the page is changed, so what it triggers still finds the old
      // page.
      TtalvoAdvToolButton::Click();
      notebook->SetPageIndex(index);
      notebook->ShowPageCaptions();
    } else {
      TtalvoAdvToolButton::Click();
    }
  }
  if (notebook) notebook->RespondToPageChange();
}

void TIPButton::Loaded() {
  TtalvoAdvToolButton::Loaded();
  TtalvoImagePanel* p = Panel();
  if (!p) return;
  // Read before anything calls ButtonIndex(), which would replace the stored value with the
  // position in the list.
  const int streamed = fButtonIndex;
  p->buttonJoined(this);
  p->AdjustWidth();
  p->AdjustHeight();
  // Joining put the button at the end; this swaps it into its stored place. An index the list does
  // not reach yet has no effect, and the button stays last.
  if (streamed >= 0) SetButtonIndex(streamed);
  TtalvoImagePanelTheme* theme = p->Theme();
  // Skipped when the button already carries this theme's style.
  if (theme != nullptr && &theme->ButtonStyle() != fButtonStyle) {
    ApplyButtonStyle(&theme->ButtonStyle());
    p->RefreshSingleButton(this);
  }
}

// ---- Margins and corner pictures ----

void TtalvoImagePanelMargins::SetBottomMarginHeight(uint16_t v) {
  if (v == fBottomMarginHeight) return;
  fBottomMarginHeight = v;
  // Has an effect on the size under automatic height. The buttons are refreshed in either case,
  // because their place is counted from the margins, and the panel is repainted because it draws
  // the strip itself.
  fOwner->AdjustHeight();
  fOwner->RefreshButtons();
  fOwner->Repaint();
}

void TtalvoImagePanelMargins::SetTopMarginHeight(uint16_t v) {
  if (v == fTopMarginHeight) return;
  fTopMarginHeight = v;
  fOwner->AdjustHeight();
  fOwner->RefreshButtons();
  fOwner->Repaint();
}

void TtalvoImagePanelMargins::SetLeftButtonMargin(int v) {
  if (v == fLeftButtonMargin) return;
  fLeftButtonMargin = v;
  // Resizes the panel under automatic width and moves the buttons; this margin has no strip of its
  // own to repaint.
  fOwner->AdjustWidth();
  fOwner->RefreshButtons();
}

void TtalvoImagePanelMargins::SetRightButtonMargin(int v) {
  if (v == fRightButtonMargin) return;
  fRightButtonMargin = v;
  fOwner->AdjustWidth();
  fOwner->RefreshButtons();
}

void TtalvoImagePanelMargins::SetTopButtonMargin(int v) {
  if (v == fTopButtonMargin) return;
  fTopButtonMargin = v;
  fOwner->AdjustHeight();
  fOwner->RefreshButtons();
}

void TtalvoImagePanelMargins::SetBottomButtonMargin(int v) {
  if (v == fBottomButtonMargin) return;
  fBottomButtonMargin = v;
  fOwner->AdjustHeight();
  fOwner->RefreshButtons();
}

void TtalvoImagePanelCornerPictures::set(TPicture& target, const TPicture& source) {
  target.Assign(source);
  // Corner pictures take part in the panel's automatic size and push the buttons away from their
  // corner, so a new picture means new bounds and a new layout.
  fOwner->AdjustHeight();
  fOwner->AdjustWidth();
  fOwner->RefreshButtons();
  fOwner->Repaint();
}

// ---- TtalvoImagePanel ----

TtalvoImagePanel::TtalvoImagePanel(QWidget* parent)
    : TtalvoControl(parent), fCornerPictures(this), fMargins(this) {
  // Holds painting back until theme and margins are set.
  fDoNotPaint = true;
  fTheme = new TtalvoImagePanelTheme(this);
  fTheme->setObjectName(QStringLiteral("DefaultTheme"));
  fTheme->AddUser(this);
  // Written straight into the fields, because the setters would call back into a panel that is
  // still being built.
  fMargins.fTopMarginHeight = 8;
  fMargins.fBottomMarginHeight = 21;
  // Qt does not clear the background before a paint event then, so Paint has to cover the entire
  // area; its first FillRect does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(345, 65);
  fDoNotPaint = false;
  Repaint();
}

TtalvoImagePanel::~TtalvoImagePanel() {
  BeginDestroy();
  fDoNotPaint = true;
  if (TtalvoImagePanelTheme* theme = fTheme.data(); theme != nullptr && theme->parent() == this) {
    theme->fRecreating = true;
  }
  // The buttons still in the list go with the panel; they must not call back into it.
  const std::vector<TIPButton*> buttons = std::move(fButtons);
  fButtons.clear();
  // Deleted here and not left to QWidget, which deletes children after the panel part is gone. At
  // this point a button's cast to its panel still works.
  for (TIPButton* b : buttons) delete b;
}

// A null Value gives the panel a new default theme of its own. The new theme is in place before
// the old one is deleted, and the button styles are renewed before painting is allowed again.
void TtalvoImagePanel::SetTheme(TtalvoImagePanelTheme* Value) {
  fDoNotPaint = true;
  if (Value != fTheme || !Value) {
    TtalvoImagePanelTheme* old = fTheme;
    if (Value) {
      fTheme = Value;
    } else {
      auto* own = new TtalvoImagePanelTheme(this);
      own->setObjectName(QStringLiteral("DefaultTheme"));
      fTheme = own;
    }
    // A theme is deleted if the panel is its parent; one that belongs to another object is merely
    // let go.
    if (old && old != fTheme && old->parent() == this) {
      old->fRecreating = true;
      delete old;
    }
  }
  if (fTheme) fTheme->AddUser(this);
  UpdateButtonStyles();
  fDoNotPaint = false;
  Repaint();
}

// Returns from the setter when nothing changes; otherwise the value is stored and the lines after
// the macro run.
#define NIMBREL_CHANGED(field, v) \
  if (field == v) return;         \
  field = v

void TtalvoImagePanel::SetAutoHeight(bool v) {
  NIMBREL_CHANGED(fAutoHeight, v);
  // The height is settled before the buttons, because bottom-aligned buttons in a row count their
  // y from it.
  AdjustHeight();
  RefreshButtons();
}
void TtalvoImagePanel::SetAutoWidth(bool v) {
  NIMBREL_CHANGED(fAutoWidth, v);
  AdjustWidth();
}
void TtalvoImagePanel::SetButtonHeight(int v) {
  NIMBREL_CHANGED(fButtonHeight, v);
  AdjustHeight();
  RefreshButtons();
}
void TtalvoImagePanel::SetButtonWidth(int v) {
  NIMBREL_CHANGED(fButtonWidth, v);
  // Buttons come first here, since AdjustWidth adds up the widths they have just been given.
  RefreshButtons();
  AdjustWidth();
}
void TtalvoImagePanel::SetButtonTextMargin(uint16_t v) {
  NIMBREL_CHANGED(fButtonTextMargin, v);
  // The text margin is part of an automatic button width, so the buttons are measured again before
  // the panel is.
  RefreshButtons();
  AdjustWidth();
}
void TtalvoImagePanel::SetButtonAlignment(TButtonAlignment v) {
  NIMBREL_CHANGED(fButtonAlignment, v);
  RefreshButtons();
  AdjustHeight();
  AdjustWidth();
}
void TtalvoImagePanel::SetButtonLayout(talvoImagePanel::TButtonLayout v) {
  NIMBREL_CHANGED(fButtonLayout, v);
  AdjustHeight();
  AdjustWidth();
  RefreshButtons();
}
void TtalvoImagePanel::SetButtonSeparation(int v) {
  NIMBREL_CHANGED(fButtonSeparation, v);
  AdjustHeight();
  AdjustWidth();
  RefreshButtons();
}
void TtalvoImagePanel::SetCaptionVisible(bool v) {
  NIMBREL_CHANGED(fCaptionVisible, v);
  Repaint();
}
void TtalvoImagePanel::SetCaptionAlign(TBlurbAlign v) {
  NIMBREL_CHANGED(fCaptionAlign, v);
  Repaint();
}
void TtalvoImagePanel::SetTextBlurbOffset(int v) {
  NIMBREL_CHANGED(fTextBlurbOffset, v);
  Repaint();
}
void TtalvoImagePanel::SetTextBlurbAlign(TBlurbAlign v) {
  NIMBREL_CHANGED(fTextBlurbAlign, v);
  Repaint();
}
void TtalvoImagePanel::SetTextBlurbVisible(bool v) {
  NIMBREL_CHANGED(fTextBlurbVisible, v);
  Repaint();
}
void TtalvoImagePanel::SetTextBlurbPersistent(bool v) {
  NIMBREL_CHANGED(fTextBlurbPersistent, v);
  Repaint();
}
void TtalvoImagePanel::SetTextBlurbVisibleOnDisabled(bool v) {
  NIMBREL_CHANGED(fTextBlurbVisibleOnDisabled, v);
  Repaint();
}
void TtalvoImagePanel::SetAlignment(TAlignment v) {
  NIMBREL_CHANGED(fAlignment, v);
  Repaint();
}
#undef NIMBREL_CHANGED

void TtalvoImagePanel::SetAssociatedNotebook(TtalvoWizardNotebook* v) {
  if (v == fAssociatedNotebook) return;
  fAssociatedNotebook = v;
  // The link goes both ways: the notebook learns of its panel here.
  if (v) v->AssociatedtalvoImagePanel = this;
  AlignNotebook();
}

TIPButton* TtalvoImagePanel::AddButton() {
  QObject* owner = window();
  int n = 1;
  std::string name;
  const QList<QObject*> components = owner->findChildren<QObject*>();
  // Looks for the lowest free number among all objects of the window, without regard to case. If
  // IPButton1 and ipbutton2 exist, the new button is IPButton3.
  while (true) {
    name = "IPButton" + std::to_string(n);
    const bool taken = std::any_of(components.begin(), components.end(), [&](const QObject* o) {
      return platform::iequals(o->objectName().toStdString(), name);
    });
    if (!taken && !platform::iequals(owner->objectName().toStdString(), name)) break;
    ++n;
  }
  auto* b = new TIPButton(this);
  b->setObjectName(QString::fromStdString(name));
  b->SetCaption(name);
  b->SetGroupIndex(1);
  b->SetTransparent(false);
  {
    // With the flag set, TIPButton::SetBounds takes the values as they are; otherwise it would
    // drop them in favour of the panel's rules.
    repositioning_ = true;
    b->SetBounds(b->Left(), b->Top(), b->Width(), fButtonHeight == -2 ? 30 : fButtonHeight);
    repositioning_ = false;
  }
  // The style comes before the measuring below, because it sets the font that the caption is
  // measured in.
  if (fTheme) b->ApplyButtonStyle(&fTheme->ButtonStyle());
  if (fButtonWidth == -2) SetButtonAutoWidth(b);
  b->show();
  fButtons.push_back(b);
  b->fButtonIndex = static_cast<int>(fButtons.size()) - 1;
  // Refreshed before and after the panel is fitted: the first pass gives the button the size that
  // AdjustWidth adds up, the second places it in the panel's final bounds.
  RefreshSingleButton(b);
  AdjustWidth();
  AdjustHeight();
  RefreshSingleButton(b);
  return b;
}

void TtalvoImagePanel::buttonJoined(TIPButton* b) {
  // A button that is already listed, as after AddButton, is not added twice.
  if (std::find(fButtons.begin(), fButtons.end(), b) == fButtons.end()) fButtons.push_back(b);
}

void TtalvoImagePanel::buttonLeaving(TIPButton* b) {
  const auto it = std::find(fButtons.begin(), fButtons.end(), b);
  // Not listed means that the button never joined or that the panel is being destroyed; there is
  // nothing to lay out in either case.
  if (it == fButtons.end()) return;
  fButtons.erase(it);
  if (fActiveBlurbButton == b) fActiveBlurbButton = nullptr;
  if (Destroying()) return;
  AdjustHeight();
  AdjustWidth();
  // Closes the gap even when neither call above changed the panel's size.
  layoutButtons();
}

void TtalvoImagePanel::UpdateButtonStyles() {
  TtalvoImagePanelTheme* theme = fTheme.data();
  if (theme == nullptr) return;
  // Goes through the children and not fButtons, so a button that has not joined the list yet gets
  // the style too.
  for (QObject* child : children())
    if (auto* b = dynamic_cast<TIPButton*>(child)) b->ApplyButtonStyle(&theme->ButtonStyle());
  Repaint();
}

void TtalvoImagePanel::RefreshButtons() {
  for (QObject* child : children())
    if (auto* b = dynamic_cast<TIPButton*>(child)) RefreshSingleButton(b);
}

void TtalvoImagePanel::SetButtonAutoWidth(TIPButton* aButton) {
  if (!aButton) return;
  int w = 0;
  // A separator has no caption to measure and gets 8 pixels in a row. For the others, a caption of
  // 50 with a text margin of 10 gives 60, and a menu button with a marker offset of 2 gets 70.
  if (aButton->ButtonType() == btSeparator && fButtonLayout == blHorizontal) {
    w = 8;
  } else {
    TCanvas& c = aButton->Canvas();
    w = c.TextWidth(aButton->Caption()) + fButtonTextMargin;
    if (aButton->ButtonType() == btMenu) w += 8 + aButton->DropDownMarkerOffset();
  }
  // The former value is restored instead of false, because RefreshSingleButton calls this with the
  // flag already set.
  const bool was = repositioning_;
  repositioning_ = true;
  aButton->SetBounds(aButton->Left(), aButton->Top(), w, aButton->Height());
  repositioning_ = was;
}

void TtalvoImagePanel::RefreshSingleButton(TIPButton* aButton) {
  if (!aButton || Destroying()) return;
  const bool was = repositioning_;
  repositioning_ = true;
  // A button width of -1 means measured from the caption, -2 means that the button keeps its own,
  // and other values are used as a fixed width.
  if (fButtonWidth == -1)
    SetButtonAutoWidth(aButton);
  else if (fButtonWidth != -2)
    aButton->SetBounds(aButton->Left(), aButton->Top(), fButtonWidth, aButton->Height());
  const int h = fButtonHeight == -2 ? aButton->Height() : fButtonHeight;
  const int w = aButton->Width();
  switch (fButtonAlignment) {
    case alBottomLeft:
      aButton->SetAnchors(akLeft | akBottom);
      break;
    case alBottomRight:
      aButton->SetAnchors(akRight | akBottom);
      break;
    case alTopLeft:
      aButton->SetAnchors(akLeft | akTop);
      break;
    case alTopRight:
      aButton->SetAnchors(akTop | akRight);
      break;
  }
  const int H = Height(), W = Width();
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  const bool bottom = fButtonAlignment == alBottomLeft || fButtonAlignment == alBottomRight;
  const bool left = fButtonAlignment == alBottomLeft || fButtonAlignment == alTopLeft;
  int x = aButton->Left(), y = aButton->Top();
  // Fixes the coordinate across the line; layoutButtons does the one along it. Buttons overlap the
  // strip's border line by one pixel: with H = 65, a bottom margin of 21 and h = 30, y is 15 and
  // the button's last row is 44, where the strip begins.
  if (fButtonLayout == blHorizontal)
    y = bottom ? H + 1 - BMH - h - fMargins.fBottomButtonMargin
               : TMH - 1 + fMargins.fTopButtonMargin;
  else
    x = left ? fMargins.fLeftButtonMargin : W - fMargins.fRightButtonMargin - w;
  aButton->SetBounds(x, y, w, h);
  // A new width or height shifts the neighbours, so the full line is placed again after a single
  // button.
  layoutButtons();
  aButton->Repaint();
  repositioning_ = was;
}

void TtalvoImagePanel::layoutButtons() {
  if (fButtons.empty() || Destroying()) return;
  const bool was = repositioning_;
  repositioning_ = true;
  const TtalvoImagePanelCornerPictures& p = fCornerPictures;
  const int H = Height(), W = Width();
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  const int sep = fButtonSeparation;
  auto place = [](TIPButton* b, int x, int y) {
    b->SetBounds(x, y, b->Width(), b->Height());
    b->Repaint();
  };
  const size_t n = fButtons.size();
  if (fButtonLayout == blHorizontal) {
    if (fButtonAlignment == alTopLeft || fButtonAlignment == alBottomLeft) {
      // Left-aligned buttons run from the corner picture to the right. With a picture of 20, a
      // margin of 5, a separation of 2 and a first button of 40, the buttons start at 25 and 67.
      int start =
          (fButtonAlignment == alTopLeft ? picW(p.TopLeftPicture()) : picW(p.BottomLeftPicture())) +
          fMargins.fLeftButtonMargin;
      for (TIPButton* b : fButtons) {
        place(b, start, b->Top());
        start += b->Width() + sep;
      }
    } else {
      const int pic =
          fButtonAlignment == alTopRight ? picW(p.TopRightPicture()) : picW(p.BottomRightPicture());
      // Right-aligned buttons are placed from the last one backwards, so list order still reads
      // left to right. With W = 345, a margin of 5, no picture and widths of 40 and 30, the last
      // starts at 310 and the one before it at 268.
      int start = W - (pic + fMargins.fRightButtonMargin + fButtons.back()->Width());
      // The index is unsigned, so it is tested before it is lowered; i >= 0 would hold forever.
      for (size_t i = n; i-- > 0;) {
        place(fButtons[i], start, fButtons[i]->Top());
        if (i > 0) start -= fButtons[i - 1]->Width() + sep;
      }
    }
  } else {
    if (fButtonAlignment == alBottomLeft || fButtonAlignment == alBottomRight) {
      const int pic = fButtonAlignment == alBottomLeft ? picH(p.BottomLeftPicture())
                                                       : picH(p.BottomRightPicture());
      // Same idea upwards: the last button stands just above the bottom strip and picture, and the
      // earlier ones are stacked over it.
      int start = H - (pic + BMH + fButtons.back()->Height() + fMargins.fBottomButtonMargin);
      for (size_t i = n; i-- > 0;) {
        place(fButtons[i], fButtons[i]->Left(), start);
        if (i > 0) start -= fButtons[i - 1]->Height() + sep;
      }
    } else {
      const int pic =
          fButtonAlignment == alTopLeft ? picH(p.TopLeftPicture()) : picH(p.TopRightPicture());
      int start = pic + TMH + fMargins.fTopButtonMargin;
      for (TIPButton* b : fButtons) {
        place(b, b->Left(), start);
        start += b->Height() + sep;
      }
    }
  }
  repositioning_ = was;
}

void TtalvoImagePanel::AdjustHeight() {
  if (!fAutoHeight || Destroying()) return;
  const TtalvoImagePanelCornerPictures& p = fCornerPictures;
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  const int buttonMargins = fMargins.fTopButtonMargin + fMargins.fBottomButtonMargin;
  int h = 0;
  if (fButtonLayout == blHorizontal) {
    // The pictures' share of the height: a top picture plus the bottom one on its side, or the
    // opposite one if that is missing. The left side is tried first; with no top picture the
    // higher bottom one counts.
    int corner = 0;
    if (present(p.TopLeftPicture()))
      corner = picH(p.TopLeftPicture()) + (present(p.BottomLeftPicture())
                                               ? picH(p.BottomLeftPicture())
                                               : picH(p.BottomRightPicture()));
    else if (present(p.TopRightPicture()))
      corner = picH(p.TopRightPicture()) + (present(p.BottomRightPicture())
                                                ? picH(p.BottomRightPicture())
                                                : picH(p.BottomLeftPicture()));
    else
      corner = std::max(picH(p.BottomLeftPicture()), picH(p.BottomRightPicture()));
    // Pictures and buttons stand side by side in a row, so the higher of the two decides. With
    // margins of 8 and 21, a button height of 30 and nothing else, that is max(29, 58) = 58.
    h = std::max(corner + TMH + BMH, TMH + BMH + buttonMargins + fButtonHeight - 1);
  } else {
    const int n = static_cast<int>(fButtons.size());
    // In a column pictures and buttons follow one another, so everything is added. Three buttons
    // of 30 with a separation of 2 need 94, and with margins of 8 and 21 the panel is 123 high.
    h = TMH + BMH + buttonMargins + fButtonHeight * n + (n > 0 ? fButtonSeparation * (n - 1) : 0) +
        std::max(picH(p.TopLeftPicture()), picH(p.TopRightPicture())) +
        std::max(picH(p.BottomLeftPicture()), picH(p.BottomRightPicture()));
  }
  // SetBounds ignores a new height while the height is automatic; the flag lets this one through.
  IsLegalSizing = true;
  SetBounds(Left(), Top(), Width(), h);
  IsLegalSizing = false;
  AlignNotebook();
}

void TtalvoImagePanel::AdjustWidth() {
  if (!fAutoWidth || Destroying()) return;
  const TtalvoImagePanelCornerPictures& p = fCornerPictures;
  const int n = static_cast<int>(fButtons.size());
  int w = 0;
  if (fButtonLayout == blHorizontal) {
    int sum = 0;
    for (TIPButton* b : fButtons) sum += b->Width();
    // In a row the widths add up: buttons of 40 and 50, a separation of 2 and margins of 5 on both
    // sides give 102. Per side one picture counts, the upper if there is one.
    w = (present(p.TopLeftPicture()) ? picW(p.TopLeftPicture()) : picW(p.BottomLeftPicture())) +
        fMargins.fLeftButtonMargin + sum + (n > 0 ? fButtonSeparation * (n - 1) : 0) +
        (present(p.TopRightPicture()) ? picW(p.TopRightPicture()) : picW(p.BottomRightPicture())) +
        fMargins.fRightButtonMargin;
  } else {
    int widest = 0;
    for (TIPButton* b : fButtons) widest = std::max(widest, b->Width());
    // In a column pictures and buttons are above one another, so the widest of them sets the
    // width.
    const int widestPicture = std::max({picW(p.TopLeftPicture()), picW(p.TopRightPicture()),
                                        picW(p.BottomLeftPicture()), picW(p.BottomRightPicture())});
    w = std::max(widestPicture, widest) + fMargins.fLeftButtonMargin + fMargins.fRightButtonMargin;
  }
  IsLegalSizing = true;
  SetBounds(Left(), Top(), w, Height());
  IsLegalSizing = false;
  AlignNotebook();
}

void TtalvoImagePanel::AlignNotebook() {
  TtalvoWizardNotebook* nb = fAssociatedNotebook;
  if (!nb) return;
  // The notebook lies on the side the buttons are aligned to: below for bottom, above for top, and
  // left or right for a column. It takes the panel's extent along the shared edge and keeps its
  // other size. A panel at y = 100 with height 65 puts a notebook below it at 165.
  const bool bottom = fButtonAlignment == alBottomLeft || fButtonAlignment == alBottomRight;
  const bool left = fButtonAlignment == alBottomLeft || fButtonAlignment == alTopLeft;
  if (fButtonLayout == blHorizontal) {
    if (bottom)
      nb->setGeometry(Left(), Top() + Height(), Width(), nb->height());
    else
      nb->setGeometry(Left(), Top() - nb->height(), Width(), nb->height());
  } else {
    if (left)
      nb->setGeometry(Left() - nb->width(), Top(), nb->width(), Height());
    else
      nb->setGeometry(Left() + Width(), Top(), nb->width(), Height());
  }
}

void TtalvoImagePanel::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  // While a dimension is automatic, a caller's value for it is replaced by the present one;
  // AdjustHeight and AdjustWidth raise the flag to get past this.
  if (!IsLegalSizing) {
    if (fAutoHeight) AHeight = Height();
    if (fAutoWidth) AWidth = Width();
  }
  const QRect before = geometry();
  TtalvoControl::SetBounds(ALeft, ATop, AWidth, AHeight);
  if (geometry() == before || Destroying()) return;
  // Done here as well as in resizeEvent, because Qt holds back the resize event of a hidden widget
  // until it is shown.
  RefreshButtons();
  AlignNotebook();
}

void TtalvoImagePanel::resizeEvent(QResizeEvent* event) {
  TtalvoControl::resizeEvent(event);
  if (Destroying()) return;
  // Covers sizes that Qt sets directly, for example through a layout, without passing through
  // SetBounds.
  RefreshButtons();
  AlignNotebook();
}

void TtalvoImagePanel::moveEvent(QMoveEvent* event) {
  TtalvoControl::moveEvent(event);
  if (!Destroying()) AlignNotebook();
}

void TtalvoImagePanel::MouseEnter() {
  UpdateTextBlurb(nullptr);
  if (OnMouseEnter) OnMouseEnter(this);
}

void TtalvoImagePanel::MouseLeave() {
  if (OnMouseLeave) OnMouseLeave(this);
}

void TtalvoImagePanel::Loaded() {
  if (TtalvoImagePanelTheme* theme = fTheme.data()) SetColor(theme->BackgroundColor());
  RefreshButtons();
}

// The first match in list order wins. Pressed buttons count when blurbs are persistent, hovered
// ones in either case.
TIPButton* TtalvoImagePanel::findActiveBlurbButton() const {
  for (TIPButton* b : fButtons)
    if ((b->Down() && fTextBlurbPersistent) || b->MouseInControl()) return b;
  return nullptr;
}

void TtalvoImagePanel::UpdateTextBlurb(TIPButton* aButton) {
  if (!fTheme) return;
  fActiveBlurbButton = aButton;
  // No value means no blurb at all, which is kept apart from a button whose text is empty.
  std::optional<std::string> next;
  if (isVisible() && fTextBlurbVisible && aButton &&
      (aButton->Enabled() || fTextBlurbVisibleOnDisabled)) {
    next = aButton->TextBlurb();
  } else if (fTextBlurbPersistent && fTextBlurbVisible) {
    TIPButton* lastDown = nullptr;
    for (TIPButton* b : fButtons)
      if (b->Down()) lastDown = b;
    // Reached with a button when that button is disabled; if it is also the pressed one, its blurb
    // stays hidden here too. Of several pressed buttons the last in the list counts.
    if (lastDown && lastDown != aButton) next = lastDown->TextBlurb();
  }
  // Stops needless repaints: buttons call this from their own Paint, and an unchanged text must
  // not ask for another one.
  if (next == blurbText_) return;
  blurbText_ = std::move(next);
  // Within the panel's Paint no update is requested, since drawBlurb follows there at once.
  // Otherwise just the strip that holds the blurb is repainted.
  if (!painting_) {
    const int H = Height(), TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
    if (fTextBlurbAlign == alBottomMargin)
      update(0, H - BMH, Width(), BMH);
    else
      update(0, 0, Width(), TMH);
  }
}

void TtalvoImagePanel::clearBlurbArea(TCanvas& c, const TtalvoImagePanelTheme& theme) {
  const int H = Height(), W = Width();
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  c.Brush.Style = TBrushStyle::bsSolid;
  if (fTextBlurbAlign == alBottomMargin) {
    if (BMH == 0) return;
    c.Brush.Color = theme.BottomMarginColor();
    // Stays inside the two border lines that Paint draws at H - BMH and H - 1: for H = 65 and a
    // margin of 21 the fill runs from 45 up to 64, between the lines at 44 and 64.
    c.FillRect(Rect(0, H - BMH + 1, W, H - 1));
  } else {
    if (TMH == 0) return;
    c.Brush.Color = theme.TopMarginColor();
    c.FillRect(Rect(0, 1, W, TMH - 1));
  }
}

void TtalvoImagePanel::drawBlurb(TCanvas& c) {
  const TtalvoImagePanelTheme* theme = fTheme.data();
  if (theme == nullptr) return;
  clearBlurbArea(c, *theme);
  if (!blurbText_) return;
  const int H = Height();
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  c.Font = theme->TextBlurbFont();
  const int th = c.TextHeight(*blurbText_);
  int y = 0;
  if (fTextBlurbAlign == alBottomMargin) {
    // Centres the text in the strip. With H = 65, a margin of 21 and a text height of 13, y is 65
    // - (10 + 1 + 6) = 48.
    y = H - (BMH / 2 + 1 + th / 2);
    c.Brush.Color = theme->BottomMarginColor();
  } else {
    y = TMH / 2 - th / 2;
    c.Brush.Color = theme->TopMarginColor();
  }
  c.Brush.Style = TBrushStyle::bsSolid;
  c.TextOut(fTextBlurbOffset, y, *blurbText_);
}

void TtalvoImagePanel::Paint() {
  if (fDoNotPaint || Destroying() || !fTheme) return;
  // Tells UpdateTextBlurb and the buttons that the panel is drawing now, so they neither request a
  // repaint nor change the blurb. It must be cleared again at the end.
  painting_ = true;
  TCanvas& c = Canvas();
  const int W = Width(), H = Height();
  const int TMH = fMargins.fTopMarginHeight, BMH = fMargins.fBottomMarginHeight;
  const TtalvoImagePanelTheme& t = *fTheme;
  const TtalvoImagePanelCornerPictures& p = fCornerPictures;
  c.Brush.Style = TBrushStyle::bsSolid;
  c.Brush.Color = Color();
  c.FillRect(Rect(0, 0, W, H));
  // A background picture is tiled over the entire panel and takes the place of the gradient and
  // both margin strips.
  if (present(p.Background())) {
    for (int y = 0; y < H; y += p.Background().Height())
      for (int x = 0; x < W; x += p.Background().Width()) c.Draw(x, y, p.Background());
  } else {
    // The gradient fills the space between the strips, 36 rows for H = 65 with margins of 8 and
    // 21. If the strips leave no space, the plain colour is used.
    if (t.DrawBackgroundGradient() && H - TMH - BMH > 0) {
      TBitmap gradient(W, H - TMH - BMH);
      GradientFill(t.BackgroundGradientStyle(), t.BackgroundColor(), t.BackgroundColor2(),
                   t.BackgroundGradientOffset(), t.BackgroundReflectiveGradientOffsetType(),
                   gradient);
      c.Draw(0, TMH, gradient);
    } else {
      c.Brush.Color = t.BackgroundColor();
      c.FillRect(Rect(0, 0, W, H));
    }
    if (BMH != 0) {
      c.Brush.Color = t.BottomMarginColor();
      c.FillRect(Rect(0, H - BMH, W, H));
      // The borders come after the fill, because they lie on the strip's own last and first rows.
      c.Pen.Color = t.BottomMarginBottomBorderColor();
      c.MoveTo(0, H - 1);
      c.LineTo(W, H - 1);
      c.Pen.Color = t.BottomMarginTopBorderColor();
      c.MoveTo(0, H - BMH);
      c.LineTo(W, H - BMH);
    }
    if (TMH != 0) {
      c.Brush.Color = t.TopMarginColor();
      c.FillRect(Rect(0, 0, W, TMH));
      c.Pen.Color = t.TopMarginBottomBorderColor();
      c.MoveTo(0, TMH - 1);
      c.LineTo(W, TMH - 1);
      c.Pen.Color = t.TopMarginTopBorderColor();
      c.MoveTo(0, 0);
      c.LineTo(W, 0);
    }
  }
  // The corner pictures are drawn over the background and start at the inner edge of the strips.
  if (present(p.TopLeftPicture())) c.Draw(0, TMH, p.TopLeftPicture());
  if (present(p.TopRightPicture())) c.Draw(W - picW(p.TopRightPicture()), TMH, p.TopRightPicture());
  if (present(p.BottomRightPicture()))
    c.Draw(W - picW(p.BottomRightPicture()), H - picH(p.BottomRightPicture()) - BMH,
           p.BottomRightPicture());
  if (present(p.BottomLeftPicture()))
    c.Draw(0, H - picH(p.BottomLeftPicture()) - BMH, p.BottomLeftPicture());
  if (fCaptionVisible && !Caption().empty()) {
    c.Font = t.CaptionFont();
    const int th = c.TextHeight(Caption()), tw = c.TextWidth(Caption());
    int y = 0;
    if (fCaptionAlign == alBottomMargin) {
      y = H - (BMH / 2 + 1 + th / 2);
      c.Brush.Color = t.BottomMarginColor();
    } else {
      y = TMH / 2 - 1 - th / 2;
      c.Brush.Color = t.TopMarginColor();
    }
    constexpr int borderWidth = 0;
    // Centred unless the alignment says otherwise: W = 345 and a text width of 45 give 172 - 22 =
    // 150.
    int x = W / 2 - tw / 2;
    if (fAlignment == taLeftJustify) x = borderWidth;
    if (fAlignment == taRightJustify) x = W - (tw + borderWidth);
    c.Brush.Style = TBrushStyle::bsSolid;
    c.TextOut(x, y, Caption());
  }
  // The blurb is settled before it is drawn, so a change of hover or press since the last paint
  // shows in this one.
  UpdateTextBlurb(findActiveBlurbButton());
  drawBlurb(c);
  painting_ = false;
}

}  // namespace nimbrel
