/*
 * Software drawing on a plain array of pixels, stored row by row from the top. The shapes, the
 * fill, the copy and the bitmap loader write through SetPixel, which drops points outside the
 * picture, so shapes may overlap the edges. Right and bottom bounds are exclusive throughout.
 * Ellipse and Line leave borders without gaps for a fill that moves in four directions, which is
 * what FloodFill relies on to stay within an outline.
 */
#include "tools/defrag/DefragPicture.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace nimbrel {

TDefragPicture MakeDefragPicture(int32_t width, int32_t height, TDefragColor fill) {
  TDefragPicture p;
  p.SetSize(width, height, fill);
  return p;
}

// Negative sizes count as 0. The old pixels are discarded, even when the size stays the same.
void TDefragPicture::SetSize(int32_t width, int32_t height, TDefragColor fill) {
  Width = std::max(0, width);
  Height = std::max(0, height);
  Pixels.assign(static_cast<size_t>(Width) * static_cast<size_t>(Height), fill);
}

void TDefragPicture::SetPixel(int32_t x, int32_t y, TDefragColor color) {
  if (!Contains(x, y)) return;
  Pixels[static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)] = color;
}

void TDefragPicture::FillRect(int32_t left, int32_t top, int32_t right, int32_t bottom,
                              TDefragColor color) {
  left = std::max(0, left);
  top = std::max(0, top);
  right = std::min(Width, right);
  bottom = std::min(Height, bottom);
  for (int32_t y = top; y < bottom; ++y)
    for (int32_t x = left; x < right; ++x) SetPixel(x, y, color);
}

namespace {

// Whether the pixel (x, y) lies inside the ellipse inscribed in the box: its centre is measured
// against half-axes that reach the outer edges of the box's border pixels.
struct EllipseShape {
  // The centre is that of the pixels, hence the - 1: for x 40 .. 360 it is 199.5 with a = 160, so
  // column 40 (159.5 away) can be inside and column 360 (160.5 away) can't.
  double cx, cy, a, b;
  EllipseShape(int32_t left, int32_t top, int32_t right, int32_t bottom)
      : cx((left + right - 1) / 2.0),
        cy((top + bottom - 1) / 2.0),
        a((right - left) / 2.0),
        b((bottom - top) / 2.0) {}
  bool Inside(int32_t x, int32_t y) const {
    if (a <= 0 || b <= 0) return false;
    const double dx = (x - cx) / a, dy = (y - cy) / b;
    return dx * dx + dy * dy <= 1.0;
  }
};

}  // namespace

void TDefragPicture::Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom,
                             TDefragColor pen, TDefragColor brush, bool brushClear) {
  if (right - left < 1 || bottom - top < 1) return;
  const EllipseShape e(left, top, right, bottom);
  for (int32_t y = top; y < bottom; ++y)
    for (int32_t x = left; x < right; ++x) {
      if (!e.Inside(x, y)) continue;
      // A pixel with an outside neighbour in one of four directions is border, so no fill can step
      // from the interior to the outside without meeting the pen colour.
      const bool edge =
          !e.Inside(x - 1, y) || !e.Inside(x + 1, y) || !e.Inside(x, y - 1) || !e.Inside(x, y + 1);
      if (edge)
        SetPixel(x, y, pen);
      else if (!brushClear)
        SetPixel(x, y, brush);
    }
}

// Bresenham's line for all directions. The end point is not painted, so equal points draw nothing:
// from (0, 0) to (2, 1) it paints (0, 0) and (1, 1).
void TDefragPicture::Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TDefragColor pen) {
  const int32_t dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
  const int32_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int32_t err = dx + dy;
  int32_t x = x1, y = y1;
  while (x != x2 || y != y2) {
    SetPixel(x, y, pen);
    // Taken once, before err changes, so that both tests judge the same position; when both hold,
    // the step is diagonal.
    const int32_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Replaces every colour but the border's, not just the one at the start. An explicit stack avoids
// deep recursion on large areas.
void TDefragPicture::FloodFill(int32_t x, int32_t y, TDefragColor border, TDefragColor color) {
  if (!Contains(x, y) || Pixel(x, y) == border || Pixel(x, y) == color) return;
  std::vector<std::pair<int32_t, int32_t>> stack{{x, y}};
  while (!stack.empty()) {
    auto [px, py] = stack.back();
    stack.pop_back();
    if (!Contains(px, py)) continue;
    const TDefragColor c = Pixel(px, py);
    // A pixel can be pushed several times; the test for the fill colour skips it once painted and
    // makes the loop end.
    if (c == border || c == color) continue;
    SetPixel(px, py, color);
    stack.emplace_back(px + 1, py);
    stack.emplace_back(px - 1, py);
    stack.emplace_back(px, py + 1);
    stack.emplace_back(px, py - 1);
  }
}

void TDefragPicture::Draw(int32_t x, int32_t y, const TDefragPicture& source,
                          uint32_t transparent) {
  for (int32_t sy = 0; sy < source.Height; ++sy)
    for (int32_t sx = 0; sx < source.Width; ++sx) {
      const TDefragColor c = source.Pixel(sx, sy);
      if (c == transparent) continue;
      SetPixel(x + sx, y + sy, c);
    }
}

namespace {

// Reads little-endian, so the bytes 36 00 00 00 (hex) give 54. Bounds are not checked: the caller
// must make sure that at + 3 is within the data.
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

}  // namespace

// On failure the picture is left at 0 x 0, as the old content is dropped first.
bool TDefragPicture::LoadFromBmp(std::string_view bytes) {
  SetSize(0, 0);
  size_t info = 0;
  size_t dataAt = 0;
  // The 14-byte file header is optional, because bitmaps in Windows resources are stored without
  // it.
  if (bytes.size() >= 14 && bytes[0] == 'B' && bytes[1] == 'M') {
    info = 14;
    dataAt = Get32(bytes, 10);
  }
  if (bytes.size() < info + 40) return false;
  const uint32_t headerSize = Get32(bytes, info);
  const auto width = static_cast<int32_t>(Get32(bytes, info + 4));
  const auto rawHeight = static_cast<int32_t>(Get32(bytes, info + 8));
  const uint16_t bpp = Get16(bytes, info + 14);
  const uint32_t compression = Get32(bytes, info + 16);
  if (headerSize < 40 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN ||
      (bpp != 24 && bpp != 32) || (compression != 0 && compression != 3))
    return false;
  // Also keeps the size calculation below from overflowing: at most 16384 x 4 x 16384 bytes, which
  // is 2^30.
  if (width > 16384 || std::abs(rawHeight) > 16384) return false;
  const int32_t height = std::abs(rawHeight);
  if (info == 0) dataAt = headerSize + (compression == 3 ? 12 : 0);
  const size_t bytesPerPixel = bpp / 8;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 16, not 15.
  const size_t stride = (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3};
  // dataAt is compared first, since the unsigned subtraction would wrap if it lay past the end.
  if (dataAt > bytes.size() || bytes.size() - dataAt < stride * static_cast<size_t>(height))
    return false;
  SetSize(width, height);
  for (int32_t y = 0; y < height; ++y) {
    // A positive height means the bottom row is stored first: with 3 rows, y = 0 reads file row 2.
    // A negative height means top row first.
    const int32_t fileRow = rawHeight > 0 ? height - 1 - y : y;
    const size_t row = dataAt + static_cast<size_t>(fileRow) * stride;
    for (int32_t x = 0; x < width; ++x) {
      const size_t at = row + static_cast<size_t>(x) * bytesPerPixel;
      // The file holds blue, green, red in this order; a fourth byte, at 32 bits, is ignored.
      SetPixel(x, y,
               DefragRGB(static_cast<uint8_t>(bytes[at + 2]), static_cast<uint8_t>(bytes[at + 1]),
                         static_cast<uint8_t>(bytes[at])));
    }
  }
  return true;
}

}  // namespace nimbrel
