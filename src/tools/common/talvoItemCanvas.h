// The drawing surface that found items paint their cells on. The result model is headless: the
// grid view implements this interface over its real canvas, tests over a recording one. Colours
// are 0x00BBGGRR values or system colours (0xFF0000nn), as the rest of the program keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

using TItemColor = int32_t;

//! The system highlight-text colour (COLOR_HIGHLIGHTTEXT) and highlight colour.
constexpr TItemColor kItemHighlightText = static_cast<TItemColor>(0xFF00000Eu);
constexpr TItemColor kItemHighlight = static_cast<TItemColor>(0xFF00000Du);
constexpr TItemColor kItemInactiveBorder = static_cast<TItemColor>(0xFF00000Bu);
//! The colour of action links in cell text.
constexpr TItemColor kItemLinkColor = 0xA15017;

//! Font styles as a bit set.
namespace fontstyle {
constexpr uint8_t Bold = 1;
constexpr uint8_t Italic = 2;
constexpr uint8_t Underline = 4;
constexpr uint8_t StrikeOut = 8;
}  // namespace fontstyle

//! DrawText flags used by cell painting.
namespace drawtext {
constexpr uint32_t NoClip = 0x100;
constexpr uint32_t CalcRect = 0x400;
constexpr uint32_t WordBreak = 0x10;
constexpr uint32_t VCenter = 0x4;
constexpr uint32_t SingleLine = 0x20;
constexpr uint32_t ExpandTabs = 0x40;
}  // namespace drawtext

struct TItemRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  bool operator==(const TItemRect&) const = default;
};

struct TItemSize {
  int32_t cx = 0;
  int32_t cy = 0;
};

//! A picture items draw: the bytes of a BMP file (empty: no picture), its size, and the colour
//! of its pixels that stay unpainted (kNoTransparentColor: none).
struct TItemBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::string Bytes;
  TItemColor TransparentColor = -1;
  bool Empty() const { return Bytes.empty() || Width <= 0 || Height <= 0; }
};
constexpr TItemColor kNoTransparentColor = -1;

//! A picture from BMP bytes: a whole file ("BM" and its file header) or a device-independent
//! bitmap as a RT_BITMAP resource holds it (its info header first), which gets a file header.
//! False (bitmap left empty) when the headers are short, their sizes do not fit the bytes, or
//! the size is not positive.
bool ItemBitmapFromBytes(std::string_view bytes, TItemBitmap& bitmap);

struct TItemFont {
  TItemColor Color = 0;
  uint8_t Style = 0;
  std::string Name = "Tahoma";
  int32_t Size = 8;
};

class IItemCanvas {
 public:
  virtual ~IItemCanvas() = default;
  virtual TItemFont& Font() = 0;
  //! The text-output flags (ETO_*) the canvas draws with.
  virtual uint32_t TextFlags() const = 0;
  virtual void SetTextFlags(uint32_t flags) = 0;
  virtual void TextOut(int32_t x, int32_t y, std::string_view text) = 0;
  virtual TItemSize TextExtent(std::string_view text) = 0;
  //! TabbedTextOut with one tab stop; answers the extent (width in the low 16 bits, height in
  //! the high 16 bits, as Windows packs it).
  virtual uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view text, int32_t tabStop) = 0;
  //! GetTabbedTextExtent with one tab stop, packed as above.
  virtual uint32_t TabbedTextExtent(std::string_view text, int32_t tabStop) = 0;
  //! DrawText: with drawtext::CalcRect only measures (rect grows or shrinks to the text);
  //! answers the text height.
  virtual int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t flags) = 0;

  // Shapes and pictures; a canvas that cannot draw them leaves them out.
  //! Fills the rectangle (right and bottom excluded).
  virtual void FillRect(const TItemRect& /*rect*/, TItemColor /*color*/) {}
  //! A one-pixel line from (x1, y1) up to, not including, (x2, y2).
  virtual void Line(int32_t /*x1*/, int32_t /*y1*/, int32_t /*x2*/, int32_t /*y2*/,
                    TItemColor /*color*/) {}
  //! Draws the leftmost width columns of the bitmap (all of them for -1) with its top-left at
  //! (x, y), leaving its transparent pixels unpainted.
  virtual void DrawBitmap(int32_t /*x*/, int32_t /*y*/, const TItemBitmap& /*bitmap*/,
                          int32_t /*width*/ = -1) {}
};

}  // namespace nimbrel
