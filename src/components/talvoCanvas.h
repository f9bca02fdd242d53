// A drawing surface with the semantics of a Windows device context, over a QImage: colours as
// TColor values (0x00BBGGRR, or a system colour), a pen and a brush, lines that leave out their
// end point, rectangles that exclude their right and bottom edges, flood fills, text measured and
// drawn with word-break and calculate modes, bitmaps with a transparent colour, image lists with
// masks and ternary raster operations.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/resources.h"

class QFont;

namespace nimbrel {

//! A colour: 0x00BBGGRR for a plain colour, 0xFF0000nn for system colour nn.
using TColor = int32_t;

constexpr TColor tcolor(uint32_t v) { return static_cast<TColor>(v); }

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clScrollBar = tcolor(0xFF000000);
constexpr TColor clBackground = tcolor(0xFF000001);
constexpr TColor clActiveCaption = tcolor(0xFF000002);
constexpr TColor clWindow = tcolor(0xFF000005);
constexpr TColor clWindowFrame = tcolor(0xFF000006);
constexpr TColor clWindowText = tcolor(0xFF000008);
constexpr TColor clHighlight = tcolor(0xFF00000D);
constexpr TColor clHighlightText = tcolor(0xFF00000E);
constexpr TColor clBtnFace = tcolor(0xFF00000F);
constexpr TColor clBtnShadow = tcolor(0xFF000010);
constexpr TColor clGrayText = tcolor(0xFF000011);
constexpr TColor clBtnText = tcolor(0xFF000012);
constexpr TColor clBtnHighlight = tcolor(0xFF000014);
constexpr TColor cl3DDkShadow = tcolor(0xFF000015);
constexpr TColor cl3DLight = tcolor(0xFF000016);
constexpr TColor clInfoText = tcolor(0xFF000017);
constexpr TColor clInfoBk = tcolor(0xFF000018);
constexpr TColor clNone = tcolor(0x1FFFFFFF);
constexpr TColor clDefault = tcolor(0x20000000);

//! The plain colour 0x00BBGGRR of a colour; system colours answer the system's scheme.
uint32_t ColorToRGB(TColor color);
//! The identifier of a colour that has one ("clWhite", "clBtnFace", ...).
std::optional<std::string_view> ColorToIdent(TColor color);
std::optional<TColor> IdentToColor(std::string_view ident);

constexpr uint8_t GetRValue(uint32_t rgb) { return static_cast<uint8_t>(rgb); }
constexpr uint8_t GetGValue(uint32_t rgb) { return static_cast<uint8_t>(rgb >> 8); }
constexpr uint8_t GetBValue(uint32_t rgb) { return static_cast<uint8_t>(rgb >> 16); }
constexpr uint32_t RGB(int r, int g, int b) {
  return static_cast<uint32_t>(r & 0xFF) | (static_cast<uint32_t>(g & 0xFF) << 8) |
         (static_cast<uint32_t>(b & 0xFF) << 16);
}

using TPoint = platform::Point;
using TRect = platform::Rect;

inline TRect Rect(int l, int t, int r, int b) { return {l, t, r, b}; }

enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = uint8_t;

//! A font as a control keeps it. Height is the character height in pixels, negative as forms
//! store it (8 points at 96 dots per inch are -11); Size in points follows from it.
class TFont {
 public:
  TFont() = default;
  TFont(std::string name, int size, TFontStyles style, TColor color);
  TFont(const TFont& other)
      : name_(other.name_),
        height_(other.height_),
        style_(other.style_),
        color_(other.color_),
        charset_(other.charset_) {}
  TFont& operator=(const TFont& other);  // copies the settings and fires OnChange when they differ

  const std::string& Name() const { return name_; }
  int Height() const { return height_; }
  int Size() const;
  TFontStyles Style() const { return style_; }
  TColor Color() const { return color_; }
  int Charset() const { return charset_; }
  void SetName(std::string name);
  void SetHeight(int height);
  void SetSize(int points);
  void SetStyle(TFontStyles style);
  void SetColor(TColor color);
  void SetCharset(int charset);
  bool SameSettings(const TFont& other) const {
    return name_ == other.name_ && height_ == other.height_ && style_ == other.style_ &&
           color_ == other.color_ && charset_ == other.charset_;
  }

  //! The Qt font with the documented substitute family (see docs/components.md).
  QFont ToQFont() const;

  std::function<void()> OnChange;

 private:
  void changed();
  std::string name_ = "Tahoma";
  int height_ = -11;
  TFontStyles style_ = 0;
  TColor color_ = clWindowText;
  int charset_ = 1;  // DEFAULT_CHARSET
};

//! Loads the program's fonts (once) and maps the form fonts onto them.
void EnsureComponentFonts();

enum class TPenStyle : uint8_t { psSolid, psClear };
enum class TBrushStyle : uint8_t { bsSolid, bsClear };

struct TPen {
  TColor Color = clBlack;
  TPenStyle Style = TPenStyle::psSolid;
};

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = TBrushStyle::bsSolid;
};

enum class TFillStyle : uint8_t { fsSurface, fsBorder };

// Text flags of DrawText.
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_RIGHT = 0x2;
constexpr uint32_t DT_VCENTER = 0x4;
constexpr uint32_t DT_BOTTOM = 0x8;
constexpr uint32_t DT_WORDBREAK = 0x10;
constexpr uint32_t DT_SINGLELINE = 0x20;
constexpr uint32_t DT_CALCRECT = 0x400;
constexpr uint32_t DT_NOPREFIX = 0x800;
constexpr uint32_t DT_RTLREADING = 0x20000;

// Raster operations.
constexpr uint32_t SRCCOPY = 0x00CC0020;
constexpr uint32_t SRCAND = 0x008800C6;
constexpr uint32_t SRCPAINT = 0x00EE0086;
constexpr uint32_t SRCINVERT = 0x00660046;
constexpr uint32_t PATCOPY = 0x00F00021;
constexpr uint32_t DSPDxax = 0x00E20746;

class TBitmap;

//! A device context over an image. The image may be any 32-bit or 24-bit format; drawing writes
//! opaque pixels. Coordinates outside the image are clipped.
class TCanvas {
 public:
  explicit TCanvas(QImage* target = nullptr) : target_(target) {}
  void SetTarget(QImage* target) { target_ = target; }
  QImage* Target() const { return target_; }
  int Width() const { return target_ ? target_->width() : 0; }
  int Height() const { return target_ ? target_->height() : 0; }

  TPen Pen;
  TBrush Brush;
  TFont Font;

  TColor Pixel(int x, int y) const;  // 0x00BBGGRR; clNone outside
  void SetPixel(int x, int y, TColor color);

  void MoveTo(int x, int y) { pos_ = {x, y}; }
  //! A one-pixel line in the pen colour from the current position up to, not including, (x, y).
  void LineTo(int x, int y);
  TPoint PenPos() const { return pos_; }
  void FillRect(const TRect& r);
  void FrameRect(const TRect& r);  // in the brush colour, as GDI does
  //! Outline in the pen colour, inside in the brush colour; right and bottom excluded.
  void Rectangle(int x1, int y1, int x2, int y2);
  void Polygon(const std::vector<TPoint>& points);
  void FloodFill(int x, int y, TColor color, TFillStyle style);

  int TextWidth(std::string_view text) const;
  int TextHeight(std::string_view text) const;
  //! Text with its cell's top-left at (x, y); the cell is filled with the brush unless it is clear.
  void TextOut(int x, int y, std::string_view text);
  //! DrawText: lays text out in r (word break, alignment, '&' prefixes); with DT_CALCRECT only
  //! measures, setting r's right and bottom. Answers the text's height.
  int DrawText(std::string_view text, TRect& r, uint32_t flags);

  void Draw(int x, int y, const TBitmap& bitmap);
  void StretchDraw(const TRect& r, const TBitmap& bitmap);
  //! A ternary raster operation of the source rectangle, the brush and this canvas.
  void BitBlt(int x, int y, int w, int h, const QImage& source, int sx, int sy, uint32_t rop);

 private:
  QImage* target_;
  TPoint pos_;
};

enum class TTransparentMode : uint8_t { tmAuto, tmFixed };

//! A 24-bit bitmap (bytes blue, green, red in each row) with a canvas and a transparent colour.
class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(int width, int height);
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }
  bool Empty() const { return image_.isNull() || image_.width() == 0 || image_.height() == 0; }
  void SetSize(int width, int height);  // new pixels are white
  void Assign(const TBitmap& other);    // copies pixels and transparency, fires OnChange
  void Clear();
  //! Reads a BMP (or PNG) from bytes; false when they are no picture.
  bool LoadFromBytes(std::string_view bytes);
  //! Loads the bitmap resource of that name from a module's resources (nullptr: the program's own).
  //! Throws std::runtime_error "Resource <name> not found" when it is missing or no picture.
  void LoadFromResourceName(const platform::ResourceTable* module, std::string_view name);

  uint8_t* ScanLine(int y) { return image_.scanLine(y); }
  const QImage& Image() const { return image_; }
  QImage& Image() { return image_; }
  void SetImage(QImage image);  // converted to 24 bits
  TCanvas& Canvas();
  //! Marks a change made through the canvas or the rows (fires OnChange).
  void Changed();

  bool Transparent = false;
  TTransparentMode TransparentMode() const { return mode_; }
  void SetTransparentMode(TTransparentMode mode) { mode_ = mode; }
  //! tmAuto: the bottom-left pixel's colour; tmFixed: the colour set.
  TColor TransparentColor() const;
  void SetTransparentColor(TColor color);

  std::function<void()> OnChange;

 private:
  QImage image_;
  std::unique_ptr<TCanvas> canvas_;
  TTransparentMode mode_ = TTransparentMode::tmAuto;
  TColor transparentColor_ = clDefault;
};

//! A picture as forms hold it: here always a bitmap.
using TPicture = TBitmap;

constexpr uint32_t ILD_NORMAL = 0x0;
constexpr uint32_t ILD_TRANSPARENT = 0x1;
constexpr TColor CLR_NONE = tcolor(0xFFFFFFFF);

//! Images of one size, each with an optional mask of its transparent pixels.
class TCustomImageList {
 public:
  TCustomImageList(int width, int height) : width_(width), height_(height) {}
  virtual ~TCustomImageList() = default;
  int Width() const { return width_; }
  int Height() const { return height_; }
  int ImageCount() const { return static_cast<int>(images_.size()); }
  //! Appends an image; the mask marks the pixels of maskColor (clDefault: the bottom-left
  //! pixel's colour; clNone: no mask). Answers its index.
  int AddImage(const TBitmap& image, TColor maskColor);
  void ReplaceImage(int index, const TBitmap& image, TColor maskColor);
  //! ILD_TRANSPARENT leaves masked pixels alone; ILD_NORMAL paints them in bkColor
  //! (CLR_NONE: the image's own pixels).
  void Draw(TCanvas& canvas, int x, int y, int index, uint32_t style, TColor bkColor) const;
  const QImage& ImageAt(int index) const { return images_.at(static_cast<size_t>(index)).image; }

 private:
  struct Entry {
    QImage image;
    std::vector<bool> mask;  // true: transparent
  };
  static Entry makeEntry(const TBitmap& image, TColor maskColor, int w, int h);
  int width_;
  int height_;
  std::vector<Entry> images_;
};

}  // namespace nimbrel
