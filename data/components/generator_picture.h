// The pictures the build-time generators draw (data/components/picgen.cpp,
// data/tools/defrag/defragpics.cpp): plain geometry on 24-bit pixels, written as uncompressed
// BMP files.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace nimbrel::picgen {

// Shapes are drawn into a pixel buffer in memory, row by row from the top, and reach the disk only
// when save encodes the whole buffer. Lines, rings and ellipses test each pixel's centre, so edges
// are hard and a later shape overwrites an earlier one: call order decides what shows. All drawing
// goes through set, which drops pixels outside the picture, so shapes may overhang its edges.
struct Rgb {
  uint8_t r, g, b;
};

// Takes 0xRRGGBB: 0x5CC8F0 gives r 0x5C, g 0xC8, b 0xF0. The casts drop any higher bits.
constexpr Rgb hex(uint32_t v) {
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

class Picture {
 public:
  Picture(int w, int h, Rgb fill) : w_(w), h_(h), px_(static_cast<size_t>(w * h), fill) {}
  int w() const { return w_; }
  int h() const { return h_; }
  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[static_cast<size_t>(y * w_ + x)] = c;
  }
  // Unlike set, this does no range check; x and y must lie inside the picture.
  Rgb get(int x, int y) const { return px_[static_cast<size_t>(y * w_ + x)]; }
  // The right and bottom bounds are exclusive: rect(0, 10, 1, 19, c) fills rows 10 to 18 of column
  // 0.
  void rect(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, c);
  }
  void line(double x0, double y0, double x1, double y1, double width, Rgb c) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        const double dx = x1 - x0, dy = y1 - y0;
        const double len2 = dx * dx + dy * dy;
        // Position of the nearest point along the segment, 0 at the start and 1 at the end; a
        // zero-length line becomes a dot instead of dividing by zero.
        double t = len2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / len2 : 0;
        // Clamping measures beyond the ends from the end point, which gives round caps.
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        const double qx = x0 + t * dx - px, qy = y0 + t * dy - py;
        if (qx * qx + qy * qy <= width * width / 4) set(x, y, c);
      }
  }
  void ring(double cx, double cy, double r0, double r1, Rgb c) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d >= r0 && d <= r1) set(x, y, c);
      }
  }
  // The half-axes a and b must not be zero, as both are divisors.
  static bool inEllipse(double x, double y, double cx, double cy, double a, double b) {
    const double dx = (x - cx) / a, dy = (y - cy) / b;
    return dx * dx + dy * dy <= 1.0;
  }
  //! Every pixel whose centre lies inside the ellipse.
  void ellipse(double cx, double cy, double a, double b, Rgb c) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        if (inEllipse(x + 0.5, y + 0.5, cx, cy, a, b)) set(x, y, c);
  }
  //! Writes an uncompressed 24-bit BMP file.
  bool save(const std::string& path) const {
    // BMP rows are padded to a multiple of 4 bytes: 9 pixels take 27 bytes, so the stride is 28.
    const int stride = (w_ * 3 + 3) & ~3;
    const uint32_t dataSize = static_cast<uint32_t>(stride * h_);
    // Zero filling covers the row padding and the header fields not set below.
    std::vector<uint8_t> out(54 + dataSize, 0);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + dataSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w_));
    put32(22, static_cast<uint32_t>(h_));
    out[26] = 1;
    out[28] = 24;
    put32(34, dataSize);
    for (int y = 0; y < h_; ++y) {
      const size_t row = 54 + static_cast<size_t>((h_ - 1 - y) * stride);  // bottom-up rows
      for (int x = 0; x < w_; ++x) {
        const Rgb c = get(x, y);
        out[row + static_cast<size_t>(x * 3)] = c.b;
        out[row + static_cast<size_t>(x * 3 + 1)] = c.g;
        out[row + static_cast<size_t>(x * 3 + 2)] = c.r;
      }
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    // A failed open also ends here as false, since the write then does nothing.
    return static_cast<bool>(f);
  }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};

inline Rgb mix(Rgb a, Rgb b, double t) {
  // The bytes widen to int, so a falling channel works: 176 to 96 at t = 0.5 gives 136. Keep t
  // within 0 to 1, or the result may not fit a byte.
  auto m = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

}  // namespace nimbrel::picgen
