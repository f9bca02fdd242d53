// The look of image panels apart from the panels: background, gradient, margin colours, fonts
// and the button style their buttons take over. Several panels share one theme; a theme is saved
// and loaded as component text (.thm files and text resources).
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "components/talvoComponentText.h"
#include "components/talvoControl.h"
#include "components/talvoGraphicsTools.h"

namespace nimbrel {

class TtalvoImagePanelTheme;
class TtalvoImagePanel;

// The simple properties of a button style in their stored order: kind, name, initial value.
#define NIMBREL_IPBUTTONSTYLE_FLAGS(X)                \
  X(Bool, DrawBorders, true)                          \
  X(Bool, ShiftOnClick, false)                        \
  X(Bool, DrawDormantDownBorders, true)               \
  X(Bool, DrawDormantUpBorders, true)                 \
  X(Bool, UseCustomBorderColors, true)                \
  X(Bool, DrawDisabledBorders, false)                 \
  X(Color, ButtonBackgroundColor, 10447926)           \
  X(Color, EnabledTopBorderColor, 12950882)           \
  X(Color, EnabledLeftBorderColor, 12950882)          \
  X(Color, EnabledBottomBorderColor, 13677447)        \
  X(Color, EnabledRightBorderColor, 8409612)          \
  X(Color, DisabledTopBorderColor, clGrayText)        \
  X(Color, DisabledLeftBorderColor, clGrayText)       \
  X(Color, DisabledBottomBorderColor, clGrayText)     \
  X(Color, DisabledRightBorderColor, clGrayText)      \
  X(Color, ButtonDownColor, 12947783)                 \
  X(Color, ButtonDownTextColor, 16777215)             \
  X(Color, ButtonDownDisabledForeTextColor, 13414813) \
  X(Color, ButtonDownDisabledBackTextColor, 11301678) \
  X(Color, ButtonUpColor, 11301678)                   \
  X(Color, ButtonHotColor, 12221490)                  \
  X(Color, DormantDownTopBorderColor, 13677447)       \
  X(Color, DormantDownLeftBorderColor, 13677447)      \
  X(Color, DormantDownBottomBorderColor, 12947783)    \
  X(Color, DormantDownRightBorderColor, 8409612)      \
  X(Color, DormantUpTopBorderColor, 12950882)         \
  X(Color, DormantUpLeftBorderColor, 12950882)        \
  X(Color, DormantUpBottomBorderColor, 13677447)      \
  X(Color, DormantUpRightBorderColor, 8409612)        \
  X(Color, EnabledDownTopBorderColor, 13677447)       \
  X(Color, EnabledDownLeftBorderColor, 13677447)      \
  X(Color, EnabledDownBottomBorderColor, 12947783)    \
  X(Color, EnabledDownRightBorderColor, 8409612)      \
  X(Bool, HideDropDownMarker, false)                  \
  X(Int, DropDownMarkerOffset, 7)                     \
  X(Color, SeparatorLeftColor, 8409612)               \
  X(Color, SeparatorRightColor, 12950882)             \
  X(Bool, Transparent, false)                         \
  X(Bool, DrawBordersOnTransparent, false)            \
  X(Bool, DrawButtonHotColorOnTransparent, false)

// The theme's own simple properties in their stored order.
#define NIMBREL_THEME_PROPS(X)                                   \
  X(Color, BackgroundColor, 10447926)                            \
  X(Color, BackgroundColor2, 14536631)                           \
  X(Bool, DrawBackgroundGradient, false)                         \
  X(GradientStyle, BackgroundGradientStyle, gsVertical)          \
  X(Int, BackgroundGradientOffset, 0)                            \
  X(OffsetType, BackgroundReflectiveGradientOffsetType, otInner) \
  X(Color, BottomMarginBottomBorderColor, 10380560)              \
  X(Color, BottomMarginColor, 12947783)                          \
  X(Color, BottomMarginTopBorderColor, 13677447)                 \
  X(Color, TopMarginBottomBorderColor, 10380560)                 \
  X(Color, TopMarginColor, 12947783)                             \
  X(Color, TopMarginTopBorderColor, 13677447)

namespace theme_detail {
using Bool = bool;
using Color = TColor;
using Int = int;
using GradientStyle = TGradientStyle;
using OffsetType = TReflectiveGradientOffsetType;
}  // namespace theme_detail

//! Everything an image panel's button takes over from the theme.
class TIPButtonStyle {
 public:
  explicit TIPButtonStyle(TtalvoImagePanelTheme* AOwner);
  TIPButtonStyle(const TIPButtonStyle&) = delete;
  TIPButtonStyle& operator=(const TIPButtonStyle&) = delete;

  //! Copies every value from another style, without notification.
  void Assign(const TIPButtonStyle& Source);

  TCursor Cursor() const { return fCursor; }
  void SetCursor(TCursor v);
  TFont& Font() { return FFont; }
  const TFont& Font() const { return FFont; }
  void SetFont(const TFont& v) { FFont = v; }  // the font's change hook notifies

#define NIMBREL_DECLARE(Kind, Name, Init)             \
  theme_detail::Kind Name() const { return F##Name; } \
  void Set##Name(theme_detail::Kind v);
  NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_DECLARE)
#undef NIMBREL_DECLARE

 private:
  friend class TtalvoImagePanelTheme;
  void changed();
  TCursor fCursor = crHandPoint;
  TFont FFont;
#define NIMBREL_FIELD(Kind, Name, Init) theme_detail::Kind F##Name = Init;
  NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_FIELD)
#undef NIMBREL_FIELD
  TtalvoImagePanelTheme* fOwner;
};

class TtalvoImagePanelTheme : public QObject {
 public:
  //! The owner is a form (any widget) or an image panel; the theme lives as its child.
  explicit TtalvoImagePanelTheme(QObject* aOwner = nullptr);
  ~TtalvoImagePanelTheme() override;

  TIPButtonStyle& ButtonStyle() { return *fButtonStyle; }
  const TIPButtonStyle& ButtonStyle() const { return *fButtonStyle; }
  void SetButtonStyle(const TIPButtonStyle& v);
  const std::string& LoadFromFileName() const { return fLoadFromFileName; }
  //! Stores the name (at design time the theme loads from it at once).
  void SetLoadFromFileName(const std::string& v) { fLoadFromFileName = v; }

#define NIMBREL_DECLARE(Kind, Name, Init)             \
  theme_detail::Kind Name() const { return f##Name; } \
  void Set##Name(theme_detail::Kind v);
  NIMBREL_THEME_PROPS(NIMBREL_DECLARE)
#undef NIMBREL_DECLARE

  TFont& TextBlurbFont() { return fTextBlurbFont; }
  const TFont& TextBlurbFont() const { return fTextBlurbFont; }
  void SetTextBlurbFont(const TFont& v) { fTextBlurbFont = v; }
  TFont& CaptionFont() { return fCaptionFont; }
  const TFont& CaptionFont() const { return fCaptionFont; }
  void SetCaptionFont(const TFont& v) { fCaptionFont = v; }
  int Tag = 0;

  QObject* Owner() const { return parent(); }
  //! Set by a panel that frees its own theme, so that the theme leaves the form's panels alone.
  bool fRecreating = false;
  bool DoNotPaint() const { return FDoNotPaint; }

  //! Restyles and repaints the panels that show this theme.
  void ThemeChanged();

  //! The theme as component text (without LoadFromFileName).
  std::string ThemeToString() const;
  //! A new theme read from component text; raises EParserError for bad text.
  static std::unique_ptr<TtalvoImagePanelTheme> StringToTheme(std::string_view Text);
  //! Writes the theme text through a temporary file; an empty name asks with a dialog.
  void SaveToFile(std::string aFileName);
  //! Reads a theme file into this theme; an empty name asks; a missing file changes nothing.
  void LoadFromFile(std::string aFileName);
  //! Reads the RCDATA resource of that name (up to its size or a zero byte) into TargetTheme
  //! (this theme when null). A missing resource shows "Theme resource not found: <name>".
  void LoadFromResource(const platform::ResourceTable* AInstance, std::string_view ThemeResName,
                        TtalvoImagePanelTheme* TargetTheme = nullptr);
  //! Copies the look (not the file name or Tag) into Target and restyles Target's panels (and
  //! this theme's, when it is another).
  void AssignTheme(TtalvoImagePanelTheme& Target, const TtalvoImagePanelTheme& Source);
  //! Copies everything from another theme without repainting; any other object raises.
  void Assign(const QObject* Source);

  //! A panel that shows this theme (the panels register themselves).
  void AddUser(TtalvoImagePanel* Panel);

  //! Shows an error message box; tests replace it.
  static std::function<void(const std::string&)> ShowError;

 private:
  void copyLook(const TtalvoImagePanelTheme& Source);
  void applyProperty(const std::string& objectName, const std::string& name,
                     const TComponentValue& value);
  std::vector<TtalvoImagePanel*> panelsUsingThis() const;
  std::vector<QPointer<TtalvoImagePanel>> users_;

  std::string fLoadFromFileName;
  std::unique_ptr<TIPButtonStyle> fButtonStyle;
#define NIMBREL_FIELD(Kind, Name, Init) theme_detail::Kind f##Name = Init;
  NIMBREL_THEME_PROPS(NIMBREL_FIELD)
#undef NIMBREL_FIELD
  TFont fTextBlurbFont;
  TFont fCaptionFont;
  bool FDoNotPaint = false;
  bool loading_ = false;
  bool destroying_ = false;
};

}  // namespace nimbrel
