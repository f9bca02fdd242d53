// A small picture of the defragmenter's own (24-bit colour, one 0x00BBGGRR value per pixel) with
// the few drawing operations its cluster map and histogram need, painted the way a Windows
// device context paints: ellipses inside their bounding box with the right and bottom edges
// left out, lines that leave out their end point, flood fills bounded by one colour. It is
// headless, so the tool can paint maps without a window; the windows show it and the drive rows
// keep copies of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! A colour as 0x00BBGGRR.
using TDefragColor = uint32_t;
constexpr TDefragColor DefragRGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TDefragColor>(r) | (static_cast<TDefragColor>(g) << 8) |
         (static_cast<TDefragColor>(b) << 16);
}

//! A picture as pixels, top row first, each 0x00BBGGRR (the program's colour form).
struct TDefragPicture {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint32_t> Pixels;

  bool Empty() const { return Width <= 0 || Height <= 0 || Pixels.empty(); }
  //! The pixel at (x, y), which must lie inside.
  uint32_t At(int32_t x, int32_t y) const {
    return Pixels[static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)];
  }
  bool Contains(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < Width && y < Height; }
  //! The pixel's colour; 0 outside the picture.
  TDefragColor Pixel(int32_t x, int32_t y) const { return Contains(x, y) ? At(x, y) : 0; }
  //! Sets a pixel; outside the picture nothing happens.
  void SetPixel(int32_t x, int32_t y, TDefragColor color);
  //! Resizes to width x height, every pixel fill.
  void SetSize(int32_t width, int32_t height, TDefragColor fill = DefragRGB(255, 255, 255));

  //! Fills (left, top) .. (right - 1, bottom - 1).
  void FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom, TDefragColor color);
  //! The ellipse inscribed in (left, top) .. (right - 1, bottom - 1): its outline in pen, its
  //! inside in brush unless brushClear.
  void Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom, TDefragColor pen,
               TDefragColor brush, bool brushClear = false);
  //! A one-pixel line from (x1, y1) up to, not including, (x2, y2).
  void Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TDefragColor pen);
  //! Fills the 4-connected area around (x, y) that is not border with color (nothing when the
  //! start pixel is the border colour or outside).
  void FloodFill(int32_t x, int32_t y, TDefragColor border, TDefragColor color);
  //! Draws source with its top-left at (x, y); pixels of the transparent colour stay unpainted
  //! (kNoTransparent: every pixel is drawn).
  static constexpr uint32_t kNoTransparent = 0xFFFFFFFFu;
  void Draw(int32_t x, int32_t y, const TDefragPicture& source,
            uint32_t transparent = kNoTransparent);
  //! Reads an uncompressed 24-bit or 32-bit BMP file (or the device-independent bitmap of a
  //! BITMAP resource); false, and the picture left empty, when the bytes are not one.
  bool LoadFromBmp(std::string_view bytes);

  bool operator==(const TDefragPicture&) const = default;
};

//! A picture of width x height, every pixel fill.
TDefragPicture MakeDefragPicture(int32_t width, int32_t height,
                                 TDefragColor fill = DefragRGB(255, 255, 255));

}  // namespace nimbrel
