/*
 * Holds the shared look of image panels, tells the panels when it changes, and converts it to and
 * from component text. Look setters and font hooks lead to ThemeChanged, which restyles the panels
 * the theme's parent gives access to. Loading parses the text into a separate parentless theme
 * through applyProperty, and AssignTheme then copies the finished look into the target, so bad
 * text leaves the target as it was. ThemeToString and applyProperty expand the same two property
 * lists, which keeps written and read names in step. FDoNotPaint, loading_ and destroying_ mute
 * ThemeChanged during bulk work and teardown.
 */
#include "components/talvoImagePanelTheme.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/talvoImagePanel.h"
#include "platform/atomic_file.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr std::string_view kClassName = "TtalvoImagePanelTheme";
constexpr const char* kFilter = "talvoImagePanelTheme Settings (*.thm)";

// Pairs a cursor number with its identifier in theme text; toCursor and fromCursor search the same
// table in opposite directions.
struct CursorName {
  TCursor value;
  std::string_view name;
};
// There is no entry for -5, so that cursor is written as the plain number -5 and comes back
// through the integer path of toCursor.
constexpr std::array<CursorName, 22> kCursors = {{
    {0, "crDefault"},     {-1, "crNone"},     {-2, "crArrow"},      {-3, "crCross"},
    {-4, "crIBeam"},      {-6, "crSizeNESW"}, {-7, "crSizeNS"},     {-8, "crSizeNWSE"},
    {-9, "crSizeWE"},     {-10, "crUpArrow"}, {-11, "crHourGlass"}, {-12, "crDrag"},
    {-13, "crNoDrop"},    {-14, "crHSplit"},  {-15, "crVSplit"},    {-16, "crMultiDrag"},
    {-17, "crSQLWait"},   {-18, "crNo"},      {-19, "crAppStart"},  {-20, "crHelp"},
    {-21, "crHandPoint"}, {-22, "crSizeAll"},
}};

// The position in the array serves as the enum value: toEnum returns the index and toText indexes
// with the value, so gsHorizontal stands for 1. Reordering the names would map saved themes to
// other styles.
constexpr std::array<std::string_view, 4> kGradientStyles = {
    "gsVertical", "gsHorizontal", "gsVerticalReflective", "gsHorizontalReflective"};
constexpr std::array<std::string_view, 2> kOffsetTypes = {"otInner", "otOuter"};

struct CharsetName {
  int value;
  std::string_view name;
};
constexpr std::array<CharsetName, 4> kCharsets = {
    {{0, "ANSI_CHARSET"}, {1, "DEFAULT_CHARSET"}, {2, "SYMBOL_CHARSET"}, {255, "OEM_CHARSET"}}};

// Being noreturn, it lets the converters below end in a call to it without returning a value.
[[noreturn]] void invalidValue(const std::string& prop) {
  throw EParserError("Invalid property value of " + prop);
}

// Accepts a 32-bit number in signed or unsigned form, from -2147483648 to 4294967295; another kind
// of value or a number outside that range raises EParserError.
int toInt(const TComponentValue& v, const std::string& prop) {
  if (v.kind != TComponentValue::Kind::Integer || v.integer < INT32_MIN || v.integer > UINT32_MAX)
    invalidValue(prop);
  // Folds the upper unsigned half into negative numbers: 4278190080 (hex FF000000) becomes
  // -16777216, while -1 passes through unsigned and comes out as -1 again.
  return static_cast<int>(
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v.integer))));
}

// Only the identifiers True and False count, in either case of letters; a number such as 1 is
// rejected.
bool toBool(const TComponentValue& v, const std::string& prop) {
  if (v.kind == TComponentValue::Kind::Ident) {
    if (platform::iequals(v.text, "True")) return true;
    if (platform::iequals(v.text, "False")) return false;
  }
  invalidValue(prop);
}

// An identifier must be a known colour name. It does not fall through to the number path, so a
// misspelt name raises an error.
TColor toColor(const TComponentValue& v, const std::string& prop) {
  if (v.kind == TComponentValue::Kind::Ident) {
    if (auto c = IdentToColor(v.text)) return *c;
    invalidValue(prop);
  }
  return toInt(v, prop);
}

// Prefers the colour's name and falls back to the number; toColor reads both forms.
TComponentValue fromColor(TColor c) {
  if (auto ident = ColorToIdent(c)) return TComponentValue::Identifier(std::string(*ident));
  return TComponentValue::Int(c);
}

TComponentValue fromBool(bool b) { return TComponentValue::Identifier(b ? "True" : "False"); }

// Matches names without regard to case and returns the index, which the caller casts to the enum.
// Numbers are not accepted here.
template <size_t N>
int toEnum(const TComponentValue& v, const std::array<std::string_view, N>& names,
           const std::string& prop) {
  if (v.kind == TComponentValue::Kind::Ident)
    for (size_t i = 0; i < N; ++i)
      if (platform::iequals(v.text, names[i])) return static_cast<int>(i);
  invalidValue(prop);
}

TCursor toCursor(const TComponentValue& v, const std::string& prop) {
  if (v.kind == TComponentValue::Kind::Ident) {
    for (const CursorName& c : kCursors)
      if (platform::iequals(v.text, c.name)) return c.value;
    invalidValue(prop);
  }
  const int i = toInt(v, prop);
  // Limits numeric cursors to 16 bits before the narrowing cast: 40000 would fit an int but is
  // refused here.
  if (i < INT16_MIN || i > INT16_MAX) invalidValue(prop);
  return static_cast<TCursor>(i);
}

TComponentValue fromCursor(TCursor c) {
  for (const CursorName& n : kCursors)
    if (n.value == c) return TComponentValue::Identifier(std::string(n.name));
  return TComponentValue::Int(c);
}

// Typed conversions used by the property lists.
TComponentValue toText(int v) { return TComponentValue::Int(v); }
// The overloads let one macro write int and enum properties alike, since the static type of the
// field picks the conversion.
TComponentValue toText(TGradientStyle v) {
  const auto i = static_cast<size_t>(v);
  // The bounds check keeps a value beyond the name table from indexing past its end; a negative
  // value turns into a huge size_t and fails the same test.
  return i < kGradientStyles.size() ? TComponentValue::Identifier(std::string(kGradientStyles[i]))
                                    : TComponentValue::Int(v);
}
TComponentValue toText(TReflectiveGradientOffsetType v) {
  const auto i = static_cast<size_t>(v);
  return i < kOffsetTypes.size() ? TComponentValue::Identifier(std::string(kOffsetTypes[i]))
                                 : TComponentValue::Int(v);
}

void fontToText(std::vector<std::pair<std::string, TComponentValue>>& out,
                const std::string& prefix, const TFont& f) {
  // Starts as the number and is replaced when the table has a name: 2 becomes SYMBOL_CHARSET,
  // while 204 stays 204.
  TComponentValue charset = TComponentValue::Int(f.Charset());
  for (const CharsetName& c : kCharsets)
    if (c.value == f.Charset()) charset = TComponentValue::Identifier(std::string(c.name));
  out.emplace_back(prefix + "Charset", charset);
  out.emplace_back(prefix + "Color", fromColor(f.Color()));
  // Only Height is written, though fontFromText also understands Size.
  out.emplace_back(prefix + "Height", TComponentValue::Int(f.Height()));
  out.emplace_back(prefix + "Name", TComponentValue::Str(f.Name()));
  std::vector<std::string> styles;
  if (f.Style() & fsBold) styles.emplace_back("fsBold");
  if (f.Style() & fsItalic) styles.emplace_back("fsItalic");
  if (f.Style() & fsUnderline) styles.emplace_back("fsUnderline");
  if (f.Style() & fsStrikeOut) styles.emplace_back("fsStrikeOut");
  out.emplace_back(prefix + "Style", TComponentValue::SetOf(std::move(styles)));
}

// Applies one font property; false when the font has no such property.
bool fontFromText(TFont& f, std::string_view name, const TComponentValue& v,
                  const std::string& prop) {
  // The setters used here can fire the font's change hook, so StringToTheme sets loading_ before
  // any property is applied.
  if (platform::iequals(name, "Charset")) {
    if (v.kind == TComponentValue::Kind::Ident) {
      for (const CharsetName& c : kCharsets)
        if (platform::iequals(v.text, c.name)) {
          f.SetCharset(c.value);
          return true;
        }
      invalidValue(prop);
    }
    f.SetCharset(toInt(v, prop));
  } else if (platform::iequals(name, "Color")) {
    f.SetColor(toColor(v, prop));
  } else if (platform::iequals(name, "Height")) {
    f.SetHeight(toInt(v, prop));
  } else if (platform::iequals(name, "Size")) {
    f.SetSize(toInt(v, prop));
  } else if (platform::iequals(name, "Name")) {
    if (v.kind != TComponentValue::Kind::String) invalidValue(prop);
    f.SetName(v.text);
  } else if (platform::iequals(name, "Style")) {
    if (v.kind != TComponentValue::Kind::Set) invalidValue(prop);
    // Starts from no styles, so the set in the text replaces the font's styles instead of adding
    // to them; an empty set clears them all.
    TFontStyles s = 0;
    for (const std::string& item : v.set) {
      if (platform::iequals(item, "fsBold"))
        s |= fsBold;
      else if (platform::iequals(item, "fsItalic"))
        s |= fsItalic;
      else if (platform::iequals(item, "fsUnderline"))
        s |= fsUnderline;
      else if (platform::iequals(item, "fsStrikeOut"))
        s |= fsStrikeOut;
      else
        invalidValue(prop);
    }
    // Reached only when each item was recognised, so an unknown style name leaves the font's
    // styles untouched.
    f.SetStyle(s);
  } else if (platform::iequals(name, "Pitch") || platform::iequals(name, "Quality")) {
    // Pitch and Quality are checked to be identifiers and then dropped, so text that carries them
    // still loads.
    if (v.kind != TComponentValue::Kind::Ident) invalidValue(prop);
  } else {
    // An unknown name is reported by the return value, not by an exception, so that applyProperty
    // can raise its own "does not exist" error.
    return false;
  }
  return true;
}

TFont themeFont(TColor color) { return TFont("Tahoma", 8, fsBold, color); }

// The image panels below a form (the controls carry no meta-object of their own, so the search
// goes by the C++ type).
std::vector<TtalvoImagePanel*> panelsOf(QObject* form) {
  std::vector<TtalvoImagePanel*> out;
  // findChildren searches the whole tree by default, so panels nested inside other widgets are
  // found too.
  for (QObject* o : form->findChildren<QObject*>())
    if (auto* p = dynamic_cast<TtalvoImagePanel*>(o)) out.push_back(p);
  return out;
}

}  // namespace

// Called by LoadFromResource when the resource is missing; parse and file write errors are raised
// as exceptions instead.
std::function<void(const std::string&)> TtalvoImagePanelTheme::ShowError =
    [](const std::string& text) {
      QMessageBox::critical(nullptr, QString(), QString::fromStdString(text), QMessageBox::Ok);
    };

// ---- TIPButtonStyle ----

TIPButtonStyle::TIPButtonStyle(TtalvoImagePanelTheme* AOwner)
    : FFont(themeFont(clWhite)), fOwner(AOwner) {
  // Connected after the font is built, so construction notifies nobody. The hook captures this,
  // which ties it to this one object.
  FFont.OnChange = [this] { changed(); };
}

void TIPButtonStyle::changed() {
  if (fOwner) fOwner->ThemeChanged();
}

void TIPButtonStyle::SetCursor(TCursor v) {
  // Setting the current value again causes no restyling.
  if (v == fCursor) return;
  fCursor = v;
  changed();
}

// One setter per list entry: X(Bool, DrawBorders, true) yields SetDrawBorders(bool), which
// compares and stores FDrawBorders and then notifies.
#define NIMBREL_DEFINE(Kind, Name, Init)                 \
  void TIPButtonStyle::Set##Name(theme_detail::Kind v) { \
    if (F##Name == v) return;                            \
    F##Name = v;                                         \
    changed();                                           \
  }
NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_DEFINE)
#undef NIMBREL_DEFINE

void TIPButtonStyle::Assign(const TIPButtonStyle& Source) {
  if (&Source == this) return;
  // The hook is taken off during the font assignment, which keeps the copy silent, and put back
  // afterwards so that later font edits still reach this style's owner. It is cleared explicitly
  // because moving from a callable need not empty it.
  auto hook = std::move(FFont.OnChange);
  FFont.OnChange = nullptr;
  fCursor = Source.fCursor;
  FFont = Source.FFont;
  FFont.OnChange = std::move(hook);
// Writes the fields directly, since the setters would notify the theme once per changed value.
#define NIMBREL_COPY(Kind, Name, Init) F##Name = Source.F##Name;
  NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_COPY)
#undef NIMBREL_COPY
}

// ---- TtalvoImagePanelTheme ----

TtalvoImagePanelTheme::TtalvoImagePanelTheme(QObject* aOwner)
    : QObject(aOwner),
      fButtonStyle(std::make_unique<TIPButtonStyle>(this)),
      fTextBlurbFont(themeFont(14535613)),
      fCaptionFont(themeFont(clWhite)) {
  // Edits made through the references from TextBlurbFont() and CaptionFont() reach the panels only
  // by way of these hooks.
  fTextBlurbFont.OnChange = [this] { ThemeChanged(); };
  fCaptionFont.OnChange = [this] { ThemeChanged(); };
}

TtalvoImagePanelTheme::~TtalvoImagePanelTheme() {
  // Set first, so that anything the teardown sets off finds ThemeChanged muted.
  destroying_ = true;
  fTextBlurbFont.OnChange = nullptr;
  fCaptionFont.OnChange = nullptr;
  fButtonStyle->FFont.OnChange = nullptr;
  // Panels of the form that show this theme fall back to a default theme of their own.
  if (!fRecreating && parent() && !dynamic_cast<TtalvoImagePanel*>(parent()))
    for (TtalvoImagePanel* panel : panelsUsingThis()) panel->SetTheme(nullptr);
}

std::vector<TtalvoImagePanel*> TtalvoImagePanelTheme::panelsUsingThis() const {
  std::vector<TtalvoImagePanel*> out;
  for (const QPointer<TtalvoImagePanel>& p : users_) {
    TtalvoImagePanel* panel = p.data();
    // A panel that moved to another theme stays registered in users_, so its current theme is
    // compared before it counts.
    if (panel != nullptr && panel->Theme() == this) out.push_back(panel);
  }
  return out;
}

void TtalvoImagePanelTheme::AddUser(TtalvoImagePanel* Panel) {
  // Entries of destroyed panels are null by now and are dropped here, which keeps the list from
  // growing as panels come and go.
  users_.erase(std::remove_if(users_.begin(), users_.end(),
                              [](const QPointer<TtalvoImagePanel>& p) { return p.isNull(); }),
               users_.end());
  // A panel that registers twice is kept once.
  for (const QPointer<TtalvoImagePanel>& p : users_)
    if (p == Panel) return;
  users_.emplace_back(Panel);
}

void TtalvoImagePanelTheme::SetButtonStyle(const TIPButtonStyle& v) {
  fButtonStyle->Assign(v);
  // Needed because TIPButtonStyle::Assign is silent; the whole style costs one restyle.
  ThemeChanged();
}

#define NIMBREL_DEFINE(Kind, Name, Init)                        \
  void TtalvoImagePanelTheme::Set##Name(theme_detail::Kind v) { \
    if (f##Name == v) return;                                   \
    f##Name = v;                                                \
    ThemeChanged();                                             \
  }
NIMBREL_THEME_PROPS(NIMBREL_DEFINE)
#undef NIMBREL_DEFINE

void TtalvoImagePanelTheme::ThemeChanged() {
  // FDoNotPaint is set in Assign, loading_ while text is parsed, and destroying_ in the
  // destructor.
  if (FDoNotPaint || loading_ || destroying_) return;
  // A theme owned by a panel serves that panel alone and also refreshes its text blurb; otherwise
  // the panels below the parent are searched.
  if (auto* panel = dynamic_cast<TtalvoImagePanel*>(parent())) {
    panel->UpdateButtonStyles();
    panel->Repaint();
    panel->UpdateTextBlurb(panel->ActiveBlurbButton());
    return;
  }
  // Themes made by StringToTheme have no parent, so they have nobody to notify.
  if (!parent()) return;
  for (TtalvoImagePanel* p : panelsOf(parent())) {
    p->UpdateButtonStyles();
    p->Repaint();
  }
}

// Copies style, simple properties and fonts without notifying; callers send ThemeChanged if they
// want a restyle. The object name, Tag and fLoadFromFileName are left alone.
void TtalvoImagePanelTheme::copyLook(const TtalvoImagePanelTheme& Source) {
  fButtonStyle->Assign(*Source.fButtonStyle);
#define NIMBREL_COPY(Kind, Name, Init) f##Name = Source.f##Name;
  NIMBREL_THEME_PROPS(NIMBREL_COPY)
#undef NIMBREL_COPY
  auto blurbHook = std::move(fTextBlurbFont.OnChange);
  auto captionHook = std::move(fCaptionFont.OnChange);
  fTextBlurbFont.OnChange = nullptr;
  fCaptionFont.OnChange = nullptr;
  fTextBlurbFont = Source.fTextBlurbFont;
  fCaptionFont = Source.fCaptionFont;
  fTextBlurbFont.OnChange = std::move(blurbHook);
  fCaptionFont.OnChange = std::move(captionHook);
}

void TtalvoImagePanelTheme::AssignTheme(TtalvoImagePanelTheme& Target,
                                        const TtalvoImagePanelTheme& Source) {
  // With the same theme on both sides nothing is copied, but the panels are still restyled.
  if (&Source != &Target) Target.copyLook(Source);
  Target.ThemeChanged();
  if (&Target != this) ThemeChanged();
}

void TtalvoImagePanelTheme::Assign(const QObject* Source) {
  const auto* other = dynamic_cast<const TtalvoImagePanelTheme*>(Source);
  // Raised before any panel is suspended, so a wrong source changes nothing. A null source gives
  // "Cannot assign a nil to a TtalvoImagePanelTheme".
  if (!other) {
    const std::string name = Source ? Source->metaObject()->className() : "nil";
    throw std::runtime_error("Cannot assign a " + name + " to a " + std::string(kClassName));
  }
  const std::vector<TtalvoImagePanel*> panels = panelsUsingThis();
  // Painting is held back on the panels showing this theme while its values change; no
  // ThemeChanged follows, so a caller who wants a restyle must ask for it.
  for (TtalvoImagePanel* p : panels) p->SetDoNotPaint(true);
  FDoNotPaint = true;
  if (other != this) {
    fLoadFromFileName = other->fLoadFromFileName;
    copyLook(*other);
    Tag = other->Tag;
  }
  FDoNotPaint = false;
  for (TtalvoImagePanel* p : panels) p->SetDoNotPaint(false);
}

std::string TtalvoImagePanelTheme::ThemeToString() const {
  TComponentText obj;
  obj.name = objectName().toStdString();
  obj.className = std::string(kClassName);
  auto& props = obj.properties;
  const TIPButtonStyle& s = *fButtonStyle;
  props.emplace_back("ButtonStyle.Cursor", fromCursor(s.fCursor));
  fontToText(props, "ButtonStyle.Font.", s.FFont);
// The kind from the list picks the writer by token pasting: X(Color, ButtonUpColor, ...) in the
// style list becomes an entry "ButtonStyle.ButtonUpColor" with the value from fromColor.
#define NIMBREL_WRITE_Bool(Prefix, Name, value) props.emplace_back(Prefix #Name, fromBool(value));
#define NIMBREL_WRITE_Color(Prefix, Name, value) props.emplace_back(Prefix #Name, fromColor(value));
#define NIMBREL_WRITE_Int(Prefix, Name, value) props.emplace_back(Prefix #Name, toText(value));
#define NIMBREL_WRITE_GradientStyle NIMBREL_WRITE_Int
#define NIMBREL_WRITE_OffsetType NIMBREL_WRITE_Int
#define NIMBREL_STYLE(Kind, Name, Init) NIMBREL_WRITE_##Kind("ButtonStyle.", Name, s.F##Name)
  NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_STYLE)
#undef NIMBREL_STYLE
#define NIMBREL_THEME(Kind, Name, Init) NIMBREL_WRITE_##Kind("", Name, f##Name)
  NIMBREL_THEME_PROPS(NIMBREL_THEME)
#undef NIMBREL_THEME
  fontToText(props, "TextBlurbFont.", fTextBlurbFont);
  fontToText(props, "CaptionFont.", fCaptionFont);
  // Zero is the initial Tag, so leaving it out loses nothing when the text is read into a new
  // theme.
  if (Tag != 0) props.emplace_back("Tag", TComponentValue::Int(Tag));
  return WriteComponentText(obj);
}

void TtalvoImagePanelTheme::applyProperty(const std::string& objectName, const std::string& name,
                                          const TComponentValue& v) {
  // Names the property for error messages; an unnamed object goes by its class name.
  const std::string prop = (objectName.empty() ? std::string(kClassName) : objectName) + "." + name;
  auto is = [&](std::string_view n) { return platform::iequals(name, n); };
  auto startsWith = [&](std::string_view prefix) { return platform::istartsWith(name, prefix); };
  TIPButtonStyle& s = *fButtonStyle;
#define NIMBREL_READ_Bool(field) field = toBool(v, prop)
#define NIMBREL_READ_Color(field) field = toColor(v, prop)
#define NIMBREL_READ_Int(field) field = toInt(v, prop)
#define NIMBREL_READ_GradientStyle(field) \
  field = static_cast<TGradientStyle>(toEnum(v, kGradientStyles, prop))
#define NIMBREL_READ_OffsetType(field) \
  field = static_cast<TReflectiveGradientOffsetType>(toEnum(v, kOffsetTypes, prop))
  if (startsWith("ButtonStyle.Font.")) {
    // 17 is the length of "ButtonStyle.Font.", so "ButtonStyle.Font.Height" passes "Height" on. An
    // unknown font property falls through to the final throw.
    if (fontFromText(s.FFont, std::string_view(name).substr(17), v, prop)) return;
  } else if (is("ButtonStyle.Cursor")) {
    s.fCursor = toCursor(v, prop);
    return;
  }
// Each list entry becomes one case-insensitive test that stores into the field directly, without a
// setter or notification. A new kind in the lists needs both a WRITE and a READ macro.
#define NIMBREL_STYLE(Kind, Name, Init) \
  if (is("ButtonStyle." #Name)) {       \
    NIMBREL_READ_##Kind(s.F##Name);     \
    return;                             \
  }
  NIMBREL_IPBUTTONSTYLE_FLAGS(NIMBREL_STYLE)
#undef NIMBREL_STYLE
#define NIMBREL_THEME(Kind, Name, Init) \
  if (is(#Name)) {                      \
    NIMBREL_READ_##Kind(f##Name);       \
    return;                             \
  }
  NIMBREL_THEME_PROPS(NIMBREL_THEME)
#undef NIMBREL_THEME
  if (startsWith("TextBlurbFont.")) {
    // 14 and, below, 12 are the lengths of "TextBlurbFont." and "CaptionFont.", dots included;
    // they must change along with the prefixes.
    if (fontFromText(fTextBlurbFont, std::string_view(name).substr(14), v, prop)) return;
  } else if (startsWith("CaptionFont.")) {
    if (fontFromText(fCaptionFont, std::string_view(name).substr(12), v, prop)) return;
  } else if (is("Tag")) {
    Tag = toInt(v, prop);
    return;
  } else if (is("LoadFromFileName")) {
    if (v.kind != TComponentValue::Kind::String) invalidValue(prop);
    fLoadFromFileName = v.text;
    return;
  }
  throw EParserError("Error reading " + prop + ": Property " + name + " does not exist");
}

std::unique_ptr<TtalvoImagePanelTheme> TtalvoImagePanelTheme::StringToTheme(std::string_view Text) {
  const TComponentText obj = ParseComponentText(Text);
  if (!platform::iequals(obj.className, kClassName))
    throw EParserError("Class " + obj.className + " not found");
  if (!obj.children.empty()) throw EParserError("A theme holds no nested objects");
  // Properties the text leaves out keep their built-in defaults. After AssignTheme the target has
  // those defaults too, not its former values.
  auto theme = std::make_unique<TtalvoImagePanelTheme>(nullptr);
  theme->loading_ = true;
  theme->setObjectName(QString::fromStdString(obj.name));
  // If a property is bad, the exception leaves here and the unique_ptr frees the partly filled
  // theme.
  for (const auto& [name, value] : obj.properties) theme->applyProperty(obj.name, name, value);
  theme->loading_ = false;
  return theme;
}

void TtalvoImagePanelTheme::SaveToFile(std::string aFileName) {
  if (aFileName.empty()) {
    aFileName = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Theme Settings"),
                                             QString(), QString::fromUtf8(kFilter))
                    .toStdString();
    if (aFileName.empty()) return;
    // Applies only to names chosen in the dialog: "blue" becomes "blue.thm", while "blue.v2"
    // already has an extension and stays.
    if (std::filesystem::path(aFileName).extension().empty()) aFileName += ".thm";
  }
  const std::string saved = std::move(fLoadFromFileName);
  fLoadFromFileName.clear();
  const std::string text = ThemeToString();
  fLoadFromFileName = saved;
  if (const std::error_code ec = platform::writeFileAtomically(aFileName, text))
    throw std::runtime_error("Cannot create file \"" + aFileName + "\". " + ec.message());
}

void TtalvoImagePanelTheme::LoadFromFile(std::string aFileName) {
  if (aFileName.empty()) {
    aFileName = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Load Theme Settings"),
                                             QString(), QString::fromUtf8(kFilter))
                    .toStdString();
    if (aFileName.empty()) return;
  }
  std::error_code ec;
  // The error_code overload makes a missing path or a directory return quietly instead of
  // throwing.
  if (!std::filesystem::is_regular_file(aFileName, ec)) return;
  std::ifstream in(aFileName, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Parsed completely before this theme is touched. The bytes are read as code page 1252, and the
  // Tag and object name in the file do not reach this theme.
  const auto theme = StringToTheme(platform::fromAnsi(bytes.str(), 1252));
  AssignTheme(*this, *theme);
}

void TtalvoImagePanelTheme::LoadFromResource(const platform::ResourceTable* AInstance,
                                             std::string_view ThemeResName,
                                             TtalvoImagePanelTheme* TargetTheme) {
  TtalvoImagePanelTheme* target = TargetTheme ? TargetTheme : this;
  // A null table means the program's own resources.
  const std::optional<std::string_view> bytes =
      AInstance ? AInstance->find("RCDATA", ThemeResName)
                : platform::findProgramResource("RCDATA", ThemeResName);
  if (!bytes) {
    ShowError("Theme resource not found: " + std::string(ThemeResName));
    return;
  }
  // The text ends at the resource's size, or earlier at a zero byte.
  std::string_view text = *bytes;
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
    text = text.substr(0, zero);
  const auto theme = StringToTheme(platform::fromAnsi(text, 1252));
  // When the target is another theme, AssignTheme restyles this theme's panels as well.
  AssignTheme(*target, *theme);
}

}  // namespace nimbrel
