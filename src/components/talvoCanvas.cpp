/*
 * Draws in the manner of a Windows canvas on Qt images: fonts, pens and brushes, bitmaps with a
 * transparent colour, and masked image lists. Colours travel as TColor and are resolved by
 * ColorToRGB to 0x00BBGGRR just before use. Lines, fills, blits and image lists go pixel by pixel
 * through readPixel and writePixel, which do no range check, so callers test or clamp coordinates
 * first; polygons and text go through QPainter. A bitmap owns its image and lends it to its
 * canvas, and painting there raises no change notice, whereas replacing the image does.
 */
#include "components/talvoCanvas.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace nimbrel {

namespace {

// Swaps the outer bytes, so bgr(0x0078D7) becomes 0xD77800.
constexpr uint32_t bgr(uint32_t rgbHex) {  // 0xRRGGBB as written in colour pickers -> 0x00BBGGRR
  return ((rgbHex & 0xFF) << 16) | (rgbHex & 0xFF00) | ((rgbHex >> 16) & 0xFF);
}

// The system colour scheme (the default light scheme of current Windows versions).
constexpr std::array<uint32_t, 31> kSystemColors = {
    bgr(0xC8C8C8), bgr(0x000000), bgr(0x99B4D1), bgr(0xBFCDDB), bgr(0xF0F0F0), bgr(0xFFFFFF),
    bgr(0x646464), bgr(0x000000), bgr(0x000000), bgr(0x000000), bgr(0xB4B4B4), bgr(0xF4F7FC),
    bgr(0xABABAB), bgr(0x0078D7), bgr(0xFFFFFF), bgr(0xF0F0F0), bgr(0xA0A0A0), bgr(0x6D6D6D),
    bgr(0x000000), bgr(0x000000), bgr(0xFFFFFF), bgr(0x696969), bgr(0xE3E3E3), bgr(0x000000),
    bgr(0xFFFFE1), bgr(0x000000), bgr(0x0066CC), bgr(0xB9D1EA), bgr(0xD7E4F2), bgr(0x3399FF),
    bgr(0xF0F0F0)};

struct ColorName {
  TColor color;
  std::string_view name;
};

// The lookups below walk this table from the top and take the first match. The array size has to
// follow the rows: too small does not compile, too large leaves nameless entries of colour 0.
constexpr std::array<ColorName, 52> kColorNames = {{
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {0xC0DCC0, "clMoneyGreen"},
    {0xF0CAA6, "clSkyBlue"},
    {0xF0FBFF, "clCream"},
    {0xA4A0A0, "clMedGray"},
    {tcolor(0xFF00000A), "clActiveBorder"},
    {clActiveCaption, "clActiveCaption"},
    {tcolor(0xFF00000C), "clAppWorkSpace"},
    {clBackground, "clBackground"},
    {clBtnFace, "clBtnFace"},
    {clBtnHighlight, "clBtnHighlight"},
    {clBtnShadow, "clBtnShadow"},
    {clBtnText, "clBtnText"},
    {tcolor(0xFF000009), "clCaptionText"},
    {clDefault, "clDefault"},
    {tcolor(0xFF00001B), "clGradientActiveCaption"},
    {tcolor(0xFF00001C), "clGradientInactiveCaption"},
    {clGrayText, "clGrayText"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {tcolor(0xFF00001A), "clHotLight"},
    {tcolor(0xFF00000B), "clInactiveBorder"},
    {tcolor(0xFF000003), "clInactiveCaption"},
    {tcolor(0xFF000013), "clInactiveCaptionText"},
    {clInfoBk, "clInfoBk"},
    {clInfoText, "clInfoText"},
    {tcolor(0xFF000004), "clMenu"},
    {tcolor(0xFF00001E), "clMenuBar"},
    {tcolor(0xFF00001D), "clMenuHighlight"},
    {tcolor(0xFF000007), "clMenuText"},
    {clNone, "clNone"},
    {clScrollBar, "clScrollBar"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clWindowText, "clWindowText"},
}};

// Rounds to the nearest whole number, halves away from zero, with a 64-bit product so that a * b
// cannot overflow. mulDiv(8, 96, 72) is (768 + 36) / 72 = 11. The divisor must be positive.
int mulDiv(int a, int b, int c) {
  const long long v = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(v >= 0 ? (v + half) / c : (v - half) / c);
}

// Pixel access of the formats a canvas draws on.
uint32_t readPixel(const QImage& img, int x, int y) {
  const uchar* line = img.constScanLine(y);
  // The bytes of a pixel lie blue, green, red, while the result carries red in its low byte.
  if (img.format() == QImage::Format_BGR888) {
    const uchar* p = line + 3 * x;
    return static_cast<uint32_t>(p[2]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[0]) << 16);
  }
  // These pixels are read as 0xAARRGGBB, so red and blue change places and alpha is dropped.
  if (img.depth() == 32) {
    uint32_t v = 0;
    std::memcpy(&v, line + 4 * x, 4);
    return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
  }
  const QRgb v = img.pixel(x, y);
  return RGB(qRed(v), qGreen(v), qBlue(v));
}

// scanLine detaches an image that shares its data, so other QImage copies do not see the change.
void writePixel(QImage& img, int x, int y, uint32_t rgb) {
  uchar* line = img.scanLine(y);
  if (img.format() == QImage::Format_BGR888) {
    uchar* p = line + 3 * x;
    p[0] = GetBValue(rgb);
    p[1] = GetGValue(rgb);
    p[2] = GetRValue(rgb);
    return;
  }
  if (img.depth() == 32) {
    // Alpha is set to full, since a TColor carries none and the pixel would otherwise turn out
    // see-through.
    const uint32_t v = 0xFF000000u | (static_cast<uint32_t>(GetRValue(rgb)) << 16) |
                       (static_cast<uint32_t>(GetGValue(rgb)) << 8) | GetBValue(rgb);
    std::memcpy(line + 4 * x, &v, 4);
    return;
  }
  img.setPixel(x, y, qRgb(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb)));
}

// A null image counts as outside, so callers that test this need no separate check for a missing
// target.
bool inside(const QImage* img, int x, int y) {
  return img && x >= 0 && y >= 0 && x < img->width() && y < img->height();
}

struct TextLine {
  std::string text;
  int width = 0;
};

// Removes the accelerator marks without underlining anything: "&File" becomes "File", "A && B"
// becomes "A & B", and a lone '&' at the end vanishes.
std::string stripPrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

int textAdvance(const QFontMetrics& fm, std::string_view s) {
  return fm.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())));
}

// Splits the text into the lines to be drawn, each with its width in pixels. DT_SINGLELINE beats
// DT_WORDBREAK, and width matters only when wrapping.
std::vector<TextLine> layoutText(const QFontMetrics& fm, std::string_view text, int width,
                                 uint32_t flags) {
  std::string s = (flags & DT_NOPREFIX) ? std::string(text) : stripPrefixes(text);
  std::vector<std::string> paragraphs;
  if (flags & DT_SINGLELINE) {
    // A line break becomes a blank and the carriage return goes, so "a\r\nb" is drawn as "a b".
    std::replace(s.begin(), s.end(), '\n', ' ');
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    paragraphs.push_back(s);
  } else {
    // Empty paragraphs are kept, so a blank line in the text takes up its height, and a trailing
    // line break adds an empty last line.
    size_t start = 0;
    while (true) {
      const size_t nl = s.find('\n', start);
      std::string p = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!p.empty() && p.back() == '\r') p.pop_back();
      paragraphs.push_back(std::move(p));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  std::vector<TextLine> lines;
  for (const std::string& p : paragraphs) {
    if (!(flags & DT_WORDBREAK) || (flags & DT_SINGLELINE)) {
      lines.push_back({p, textAdvance(fm, p)});
      continue;
    }
    // Greedy word wrap at spaces; a word wider than the rectangle keeps a line of its own.
    std::string current;
    size_t i = 0;
    bool any = false;
    // The test is <= so that an empty paragraph passes through once and still yields a line.
    while (i <= p.size()) {
      size_t j = p.find(' ', i);
      if (j == std::string::npos) j = p.size();
      const std::string word = p.substr(i, j - i);
      const std::string candidate = current.empty() ? word : current + " " + word;
      // A line is closed only if it already holds something, which is why an overlong word is
      // never split and never loops. If "one two" fits and "one two three" does not, "three"
      // starts the next line.
      if (!current.empty() && textAdvance(fm, candidate) > width) {
        lines.push_back({current, textAdvance(fm, current)});
        current = word;
      } else {
        current = candidate;
      }
      any = true;
      i = j + 1;
    }
    if (any) lines.push_back({current, textAdvance(fm, current)});
  }
  return lines;
}

QString qstr(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor qcolor(TColor c) {
  const uint32_t rgb = ColorToRGB(c);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

// Evaluates a ternary raster operation bitwise over three 24-bit values.
uint32_t rop3(uint32_t rop, uint32_t p, uint32_t s, uint32_t d) {
  // The third byte of the code is a truth table whose index i is built from one bit each of
  // pattern (4), source (2) and target (1). Each set bit adds the pixel bits with that
  // combination. SRCCOPY has 0xCC, bits 2, 3, 6 and 7, which are the four cases with the source
  // bit set, so the result is s.
  const uint32_t code = (rop >> 16) & 0xFF;
  uint32_t result = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if (!((code >> i) & 1)) continue;
    const uint32_t pm = ((0xF0u >> i) & 1) ? p : ~p;
    const uint32_t sm = ((0xCCu >> i) & 1) ? s : ~s;
    const uint32_t dm = ((0xAAu >> i) & 1) ? d : ~d;
    result |= pm & sm & dm;
  }
  // The complements above also set the top byte, which has to go before the value is used as a
  // colour.
  return result & 0xFFFFFF;
}

}  // namespace

// A top byte of 0xFF marks a system colour whose low byte is the table index: 0xFF00000F picks
// entry 15, 0xF0F0F0. An index past the table gives black. clNone and clDefault have no case here,
// so code that gives them a meaning must test for them first, as makeEntry does.
uint32_t ColorToRGB(TColor color) {
  const uint32_t v = static_cast<uint32_t>(color);
  if ((v & 0xFF000000u) == 0xFF000000u) {
    const uint32_t index = v & 0xFF;
    return index < kSystemColors.size() ? kSystemColors[index] : 0;
  }
  return v & 0xFFFFFF;
}

// Compares the unresolved value, so a plain colour that merely looks like a system colour does not
// get its name. The view points at a literal and stays valid.
std::optional<std::string_view> ColorToIdent(TColor color) {
  for (const ColorName& c : kColorNames)
    if (c.color == color) return c.name;
  return std::nullopt;
}

std::optional<TColor> IdentToColor(std::string_view ident) {
  for (const ColorName& c : kColorNames)
    if (c.name.size() == ident.size() &&
        std::equal(c.name.begin(), c.name.end(), ident.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return c.color;
  return std::nullopt;
}

// ---- TFont ----

TFont::TFont(std::string name, int size, TFontStyles style, TColor color)
    : name_(std::move(name)), height_(-mulDiv(size, 96, 72)), style_(style), color_(color) {}

// OnChange is not copied, since the listener belongs to this object and not to the settings. All
// fields are in place before the single notice goes out.
TFont& TFont::operator=(const TFont& other) {
  if (this == &other || SameSettings(other)) return *this;
  name_ = other.name_;
  height_ = other.height_;
  style_ = other.style_;
  color_ = other.color_;
  charset_ = other.charset_;
  changed();
  return *this;
}

// Undoes the constructor's conversion: 8 points are stored as height -11, and -11 gives 8 again. A
// positive height yields a negative size.
int TFont::Size() const { return -mulDiv(height_, 72, 96); }

void TFont::changed() {
  if (OnChange) OnChange();
}

// Like the other setters, stays silent when the value is unchanged, so setting the same font
// repeatedly causes no notices.
void TFont::SetName(std::string name) {
  if (name == name_) return;
  name_ = std::move(name);
  changed();
}
void TFont::SetHeight(int height) {
  if (height == height_) return;
  height_ = height;
  changed();
}
// Goes through SetHeight, so the check for a real change and the notice happen there; 9 points
// become -12.
void TFont::SetSize(int points) { SetHeight(-mulDiv(points, 96, 72)); }
void TFont::SetStyle(TFontStyles style) {
  if (style == style_) return;
  style_ = style;
  changed();
}
void TFont::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  changed();
}
void TFont::SetCharset(int charset) {
  if (charset == charset_) return;
  charset_ = charset;
  changed();
}

// Runs its body once per process, whichever thread comes first. The Windows family names are
// mapped to one bundled-style family, so that text measures the same wherever these fonts are
// absent. A font file that cannot be loaded is passed over.
void EnsureComponentFonts() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"})
      QFontDatabase::addApplicationFont(QString::fromUtf8(file));
    for (const char* family : {"Tahoma", "MS Sans Serif", "Microsoft Sans Serif", "MS Shell Dlg",
                               "MS Shell Dlg 2", "Segoe UI", "Arial", "Verdana"})
      QFont::insertSubstitution(QString::fromUtf8(family), QStringLiteral("DejaVu Sans"));
  });
}

QFont TFont::ToQFont() const {
  EnsureComponentFonts();
  QFont f(qstr(name_));
  // The sign of the height is ignored here, and 0 is raised to 1 because Qt accepts only pixel
  // sizes above zero.
  f.setPixelSize(std::max(1, std::abs(height_)));
  f.setBold((style_ & fsBold) != 0);
  f.setItalic((style_ & fsItalic) != 0);
  f.setUnderline((style_ & fsUnderline) != 0);
  f.setStrikeOut((style_ & fsStrikeOut) != 0);
  f.setHintingPreference(QFont::PreferFullHinting);
  return f;
}

// ---- TCanvas ----

TColor TCanvas::Pixel(int x, int y) const {
  // clNone tells the caller that the point lies outside the image or that there is no target.
  if (!inside(target_, x, y)) return clNone;
  return static_cast<TColor>(readPixel(*target_, x, y));
}

void TCanvas::SetPixel(int x, int y, TColor color) {
  if (inside(target_, x, y)) writePixel(*target_, x, y, ColorToRGB(color));
}

// Steps along the line with whole-number error terms and leaves out the end point, as Windows
// does: from (0,0) to (3,0) it paints x = 0, 1 and 2. The pen position moves even if nothing is
// painted. Each pixel is tested on its own, so a line may run outside the image.
void TCanvas::LineTo(int x, int y) {
  const TPoint from = pos_;
  pos_ = {x, y};
  if (!target_ || Pen.Style == TPenStyle::psClear) return;
  const uint32_t rgb = ColorToRGB(Pen.Color);
  int x0 = from.x, y0 = from.y;
  const int dx = std::abs(x - x0), dy = -std::abs(y - y0);
  const int sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
  int err = dx + dy;
  while (x0 != x || y0 != y) {
    if (inside(target_, x0, y0)) writePixel(*target_, x0, y0, rgb);
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Right and bottom are exclusive. The rectangle is cut to the image beforehand, so the loop needs
// no test per pixel, and an inverted rectangle paints nothing.
void TCanvas::FillRect(const TRect& r) {
  if (!target_ || Brush.Style == TBrushStyle::bsClear) return;
  const uint32_t rgb = ColorToRGB(Brush.Color);
  const int l = std::max(0, r.left), t = std::max(0, r.top);
  const int rr = std::min(target_->width(), r.right), b = std::min(target_->height(), r.bottom);
  for (int yy = t; yy < b; ++yy)
    for (int xx = l; xx < rr; ++xx) writePixel(*target_, xx, yy, rgb);
}

// Draws with the brush colour by borrowing the pen, which is put back at the end. The pen position
// is not restored and ends at the top left corner.
void TCanvas::FrameRect(const TRect& r) {
  if (r.IsEmpty()) return;
  const TPen saved = Pen;
  Pen.Color = Brush.Color;
  Pen.Style = TPenStyle::psSolid;
  MoveTo(r.left, r.top);
  // Each side omits its last pixel and the next side starts with it, so the corners are closed.
  LineTo(r.right - 1, r.top);
  LineTo(r.right - 1, r.bottom - 1);
  LineTo(r.left, r.bottom - 1);
  LineTo(r.left, r.top);
  Pen = saved;
}

// With a pen the fill is inset by one pixel and the outline takes the edge: Rectangle(0, 0, 10,
// 10) fills 1 to 8 and draws the border at 0 and 9. Without a pen the fill covers the full area.
// The pen position is kept.
void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (Pen.Style == TPenStyle::psClear) {
    FillRect({x1, y1, x2, y2});
    return;
  }
  FillRect({x1 + 1, y1 + 1, x2 - 1, y2 - 1});
  const TPoint saved = pos_;
  MoveTo(x1, y1);
  LineTo(x2 - 1, y1);
  LineTo(x2 - 1, y2 - 1);
  LineTo(x1, y2 - 1);
  LineTo(x1, y1);
  pos_ = saved;
}

void TCanvas::Polygon(const std::vector<TPoint>& points) {
  if (!target_ || points.empty()) return;
  QPolygon poly;
  for (const TPoint& p : points) poly << QPoint(p.x, p.y);
  QPainter painter(target_);
  // Smoothing would mix edge colours, and later exact comparisons, as in FloodFill or a
  // transparent colour, would miss them.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Pen.Style == TPenStyle::psClear ? QPen(Qt::NoPen) : QPen(qcolor(Pen.Color), 0));
  painter.setBrush(Brush.Style == TBrushStyle::bsClear ? QBrush(Qt::NoBrush)
                                                       : QBrush(qcolor(Brush.Color)));
  painter.drawPolygon(poly);
}

// Fills the area connected through left, right, up and down. fsSurface spreads over pixels equal
// to color; the other style spreads until it meets color.
void TCanvas::FloodFill(int x, int y, TColor color, TFillStyle style) {
  if (!inside(target_, x, y) || Brush.Style == TBrushStyle::bsClear) return;
  const uint32_t ref = ColorToRGB(color);
  const uint32_t fill = ColorToRGB(Brush.Color);
  const int w = target_->width(), h = target_->height();
  auto fillable = [&](int px, int py, const std::vector<bool>& done) {
    if (done[static_cast<size_t>(py * w + px)]) return false;
    const uint32_t c = readPixel(*target_, px, py);
    return style == TFillStyle::fsSurface ? c == ref : c != ref;
  };
  // Painted pixels are remembered here because their new colour may still pass the test, for
  // instance when the fill colour equals the colour being replaced, and the loop would then never
  // end.
  std::vector<bool> done(static_cast<size_t>(w) * static_cast<size_t>(h), false);
  if (!fillable(x, y, done)) return;
  std::vector<TPoint> stack{{x, y}};
  while (!stack.empty()) {
    const TPoint p = stack.back();
    stack.pop_back();
    // A pixel may be pushed several times before its turn comes, so it is tested again when
    // popped.
    if (!fillable(p.x, p.y, done)) continue;
    int l = p.x, r = p.x;
    while (l > 0 && fillable(l - 1, p.y, done)) --l;
    while (r + 1 < w && fillable(r + 1, p.y, done)) ++r;
    // The whole run is painted at once, and its neighbours above and below become new starting
    // points.
    for (int xx = l; xx <= r; ++xx) {
      done[static_cast<size_t>(p.y * w + xx)] = true;
      writePixel(*target_, xx, p.y, fill);
      if (p.y > 0 && fillable(xx, p.y - 1, done)) stack.push_back({xx, p.y - 1});
      if (p.y + 1 < h && fillable(xx, p.y + 1, done)) stack.push_back({xx, p.y + 1});
    }
  }
}

// Measures the text as it stands: '&' counts as a character, unlike in DrawText without
// DT_NOPREFIX.
int TCanvas::TextWidth(std::string_view text) const {
  return textAdvance(QFontMetrics(Font.ToQFont()), text);
}

int TCanvas::TextHeight(std::string_view /*text*/) const {
  return QFontMetrics(Font.ToQFont()).height();
}

// The point given is the top left corner, while Qt wants the baseline, hence the added ascent. A
// brush that is not clear fills the background first, and the pen position moves to the end of the
// text.
void TCanvas::TextOut(int x, int y, std::string_view text) {
  if (!target_) return;
  const QFont f = Font.ToQFont();
  const QFontMetrics fm(f);
  const int w = textAdvance(fm, text);
  FillRect({x, y, x + w, y + fm.height()});
  QPainter painter(target_);
  painter.setFont(f);
  painter.setPen(qcolor(Font.Color()));
  painter.drawText(QPoint(x, y + fm.ascent()), qstr(text));
  pos_ = {x + w, y};
}

// Returns the height of all lines, even with no target. With DT_CALCRECT nothing is drawn; r keeps
// its left and top, and its old width serves as the wrapping limit before being replaced by the
// widest line.
int TCanvas::DrawText(std::string_view text, TRect& r, uint32_t flags) {
  const QFont f = Font.ToQFont();
  const QFontMetrics fm(f);
  if (text.empty()) {
    if (flags & DT_CALCRECT) {
      r.right = r.left;
      r.bottom = r.top;
    }
    return 0;
  }
  const std::vector<TextLine> lines = layoutText(fm, text, r.Width(), flags);
  const int lineHeight = fm.height();
  const int total = lineHeight * static_cast<int>(lines.size());
  if (flags & DT_CALCRECT) {
    int widest = 0;
    for (const TextLine& l : lines) widest = std::max(widest, l.width);
    r.right = r.left + widest;
    r.bottom = r.top + total;
    return total;
  }
  if (!target_) return total;
  int y = r.top;
  // Vertical alignment works only for single lines; several lines start at the top. With a height
  // of 20 and a line height of 14, DT_VCENTER starts 3 pixels down.
  if (flags & DT_SINGLELINE) {
    if (flags & DT_VCENTER)
      y = r.top + (r.Height() - lineHeight) / 2;
    else if (flags & DT_BOTTOM)
      y = r.bottom - lineHeight;
  }
  QPainter painter(target_);
  // Text that does not fit is cut at the rectangle, so a caller that shifts the text must shift r
  // with it.
  painter.setClipRect(QRect(r.left, r.top, r.Width(), r.Height()));
  painter.setFont(f);
  for (const TextLine& l : lines) {
    int x = r.left;
    if (flags & DT_CENTER)
      x = r.left + (r.Width() - l.width) / 2;
    else if (flags & DT_RIGHT)
      x = r.right - l.width;
    if (Brush.Style != TBrushStyle::bsClear)
      painter.fillRect(QRect(x, y, l.width, lineHeight), qcolor(Brush.Color));
    painter.setPen(qcolor(Font.Color()));
    painter.drawText(QPoint(x, y + fm.ascent()), qstr(l.text));
    y += lineHeight;
  }
  return total;
}

void TCanvas::Draw(int x, int y, const TBitmap& bitmap) {
  if (!target_ || bitmap.Empty()) return;
  const QImage& src = bitmap.Image();
  const bool transparent = bitmap.Transparent;
  // The bitmap's colour may be a system colour, whereas the pixels compared below are plain 24-bit
  // values.
  const uint32_t key = ColorToRGB(bitmap.TransparentColor());
  for (int sy = 0; sy < src.height(); ++sy)
    for (int sx = 0; sx < src.width(); ++sx) {
      if (!inside(target_, x + sx, y + sy)) continue;
      const uint32_t c = readPixel(src, sx, sy);
      if (transparent && c == key) continue;
      writePixel(*target_, x + sx, y + sy, c);
    }
}

// Picks the nearest source pixel without blending, so the transparent colour stays exact and can
// be skipped. Four source columns over eight target columns are read as 0, 0, 1, 1, 2, 2, 3, 3.
void TCanvas::StretchDraw(const TRect& r, const TBitmap& bitmap) {
  if (!target_ || bitmap.Empty() || r.IsEmpty()) return;
  const QImage& src = bitmap.Image();
  const bool transparent = bitmap.Transparent;
  const uint32_t key = ColorToRGB(bitmap.TransparentColor());
  const int w = r.Width(), h = r.Height();
  for (int dy = 0; dy < h; ++dy) {
    const int sy = static_cast<int>(static_cast<long long>(dy) * src.height() / h);
    for (int dx = 0; dx < w; ++dx) {
      if (!inside(target_, r.left + dx, r.top + dy)) continue;
      const int sx = static_cast<int>(static_cast<long long>(dx) * src.width() / w);
      const uint32_t c = readPixel(src, sx, sy);
      if (transparent && c == key) continue;
      writePixel(*target_, r.left + dx, r.top + dy, c);
    }
  }
}

// The brush colour serves as the pattern of the raster operation.
void TCanvas::BitBlt(int x, int y, int w, int h, const QImage& source, int sx, int sy,
                     uint32_t rop) {
  if (!target_) return;
  const uint32_t pattern = ColorToRGB(Brush.Color);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      if (!inside(target_, x + i, y + j)) continue;
      const bool hasSource =
          sx + i >= 0 && sy + j >= 0 && sx + i < source.width() && sy + j < source.height();
      // Points outside the source count as black, so SRCCOPY paints them black, whereas an
      // operation using the source as a mask sees an unset pixel.
      const uint32_t s = hasSource ? readPixel(source, sx + i, sy + j) : 0;
      const uint32_t d = readPixel(*target_, x + i, y + j);
      writePixel(*target_, x + i, y + j, rop3(rop, pattern, s, d));
    }
}

// ---- TBitmap ----

TBitmap::TBitmap(int width, int height) { SetSize(width, height); }

// Keeps the old content at the top left, cut off when the bitmap shrinks, and leaves new area
// white. The same size again does nothing and sends no notice.
void TBitmap::SetSize(int width, int height) {
  if (width == Width() && height == Height() && !image_.isNull()) return;
  QImage next(std::max(0, width), std::max(0, height), QImage::Format_BGR888);
  next.fill(Qt::white);
  if (!image_.isNull()) {
    QPainter p(&next);
    p.drawImage(0, 0, image_);
  }
  image_ = std::move(next);
  if (canvas_) canvas_->SetTarget(&image_);
  Changed();
}

// Takes a deep copy and leaves OnChange as it is. The notice comes last, so that a listener asking
// for TransparentColor gets an answer from the new image and mode.
void TBitmap::Assign(const TBitmap& other) {
  if (this == &other) return;
  image_ = other.image_.copy();
  if (canvas_) canvas_->SetTarget(&image_);
  Transparent = other.Transparent;
  mode_ = other.mode_;
  transparentColor_ = other.transparentColor_;
  Changed();
}

void TBitmap::Clear() {
  image_ = QImage();
  if (canvas_) canvas_->SetTarget(&image_);
  Changed();
}

// Brings every image to BGR888, the same format SetSize creates; alpha is lost on the way.
void TBitmap::SetImage(QImage image) {
  image_ = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_BGR888);
  if (canvas_) canvas_->SetTarget(&image_);
  Changed();
}

// Decodes into a temporary image, so bytes that cannot be read leave the bitmap untouched. Qt
// takes the length as an int, hence the cap.
bool TBitmap::LoadFromBytes(std::string_view bytes) {
  QImage img;
  if (!img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                        static_cast<int>(std::min<size_t>(bytes.size(), 0x7FFFFFFF))))
    return false;
  SetImage(std::move(img));
  return true;
}

void TBitmap::LoadFromResourceName(const platform::ResourceTable* module, std::string_view name) {
  std::optional<std::string_view> bytes;
  // BITMAP is tried before RCDATA, and the search ends at the first entry found. Without a module
  // the program's own resources are searched. An entry that cannot be decoded raises the same
  // error as a missing one.
  for (std::string_view type : {"BITMAP", "RCDATA"}) {
    bytes = module ? module->find(type, name) : platform::findProgramResource(type, name);
    if (bytes) break;
  }
  if (!bytes || !LoadFromBytes(*bytes))
    throw std::runtime_error("Resource " + std::string(name) + " not found");
}

// Created on first use and kept, so brush, pen and font settings survive from one call to the
// next.
TCanvas& TBitmap::Canvas() {
  if (!canvas_) canvas_ = std::make_unique<TCanvas>(&image_);
  canvas_->SetTarget(&image_);
  return *canvas_;
}

void TBitmap::Changed() {
  if (OnChange) OnChange();
}

// In auto mode, or with clDefault stored, the bottom left pixel decides; an empty bitmap has none
// and answers clDefault. A fixed colour is returned unresolved.
TColor TBitmap::TransparentColor() const {
  if (mode_ == TTransparentMode::tmFixed && transparentColor_ != clDefault)
    return transparentColor_;
  if (Empty()) return clDefault;
  return static_cast<TColor>(readPixel(image_, 0, image_.height() - 1));
}

// Passing clDefault goes back to auto mode. The Transparent flag is separate and must be set too
// before drawing skips the colour.
void TBitmap::SetTransparentColor(TColor color) {
  transparentColor_ = color;
  mode_ = color == clDefault ? TTransparentMode::tmAuto : TTransparentMode::tmFixed;
}

// ---- TCustomImageList ----

TCustomImageList::Entry TCustomImageList::makeEntry(const TBitmap& image, TColor maskColor, int w,
                                                    int h) {
  Entry e;
  e.image = QImage(w, h, QImage::Format_BGR888);
  // An image smaller than the entry leaves black around it, and a larger one is cut off.
  e.image.fill(Qt::black);
  for (int y = 0; y < std::min(h, image.Height()); ++y)
    for (int x = 0; x < std::min(w, image.Width()); ++x)
      writePixel(e.image, x, y, readPixel(image.Image(), x, y));
  // clNone leaves the mask empty, which Draw takes as fully opaque. clDefault takes the key from
  // the image's bottom left pixel.
  if (maskColor != clNone) {
    uint32_t key = 0;
    if (maskColor == clDefault)
      key = image.Empty() ? 0 : readPixel(image.Image(), 0, image.Height() - 1);
    else
      key = ColorToRGB(maskColor);
    e.mask.assign(static_cast<size_t>(w) * static_cast<size_t>(h), false);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (readPixel(e.image, x, y) == key) {
          e.mask[static_cast<size_t>(y * w + x)] = true;
          writePixel(e.image, x, y, 0);  // masked pixels are black, as in a masked image list
        }
  }
  return e;
}

int TCustomImageList::AddImage(const TBitmap& image, TColor maskColor) {
  images_.push_back(makeEntry(image, maskColor, width_, height_));
  return static_cast<int>(images_.size()) - 1;
}

// Replaces in place, so the indexes of other images do not change; an unknown index is ignored.
void TCustomImageList::ReplaceImage(int index, const TBitmap& image, TColor maskColor) {
  if (index < 0 || index >= ImageCount()) return;
  images_[static_cast<size_t>(index)] = makeEntry(image, maskColor, width_, height_);
}

void TCustomImageList::Draw(TCanvas& canvas, int x, int y, int index, uint32_t style,
                            TColor bkColor) const {
  if (index < 0 || index >= ImageCount()) return;
  const Entry& e = images_[static_cast<size_t>(index)];
  for (int j = 0; j < height_; ++j)
    for (int i = 0; i < width_; ++i) {
      const bool masked = !e.mask.empty() && e.mask[static_cast<size_t>(j * width_ + i)];
      if (masked) {
        // A masked pixel keeps what is already on the canvas in transparent style or without a
        // background colour; otherwise it is painted in bkColor.
        if ((style & ILD_TRANSPARENT) || bkColor == CLR_NONE) continue;
        canvas.SetPixel(x + i, y + j, bkColor);
        continue;
      }
      canvas.SetPixel(x + i, y + j, static_cast<TColor>(readPixel(e.image, i, j)));
    }
}

}  // namespace nimbrel
