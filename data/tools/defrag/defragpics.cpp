// Draws the defragmenter's pictures as uncompressed 24-bit bitmaps (BMP files) into the folder
// given as the only argument: the platter's shadow, the step rows' status glyphs, the report
// windows' sort marks and section toggles, the drive rows' placeholders for drives not analysed
// yet, and the histogram's background and bar gradient. Magenta (#FF00FF) is the transparent
// colour of the glyphs. Every picture is plain geometry, so the sources stay text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kMagenta{255, 0, 255};

class Picture {
 public:
  Picture(int w, int h, Rgb fill) : w_(w), h_(h), px_(static_cast<size_t>(w * h), fill) {}
  int w() const { return w_; }
  int h() const { return h_; }
  void set(int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[static_cast<size_t>(y * w_ + x)] = c;
  }
  void rect(int x0, int y0, int x1, int y1, Rgb c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, c);
  }
  //! Every pixel whose centre lies within width / 2 of the segment.
  void line(double x0, double y0, double x1, double y1, double width, Rgb c) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const double px = x + 0.5, py = y + 0.5, dx = x1 - x0, dy = y1 - y0;
        const double len2 = dx * dx + dy * dy;
        double t = len2 > 0 ? ((px - x0) * dx + (py - y0) * dy) / len2 : 0;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        const double qx = x0 + t * dx - px, qy = y0 + t * dy - py;
        if (qx * qx + qy * qy <= width * width / 4) set(x, y, c);
      }
  }
  static bool inEllipse(double x, double y, double cx, double cy, double a, double b) {
    const double dx = (x - cx) / a, dy = (y - cy) / b;
    return dx * dx + dy * dy <= 1.0;
  }
  void ellipse(double cx, double cy, double a, double b, Rgb c) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x)
        if (inEllipse(x + 0.5, y + 0.5, cx, cy, a, b)) set(x, y, c);
  }
  bool save(const std::string& path) const {
    const int stride = (w_ * 3 + 3) & ~3;
    const auto dataSize = static_cast<uint32_t>(stride * h_);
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
        const Rgb c = px_[static_cast<size_t>(y * w_ + x)];
        out[row + static_cast<size_t>(x * 3)] = c.b;
        out[row + static_cast<size_t>(x * 3 + 1)] = c.g;
        out[row + static_cast<size_t>(x * 3 + 2)] = c.r;
      }
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
  }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};

Rgb mix(Rgb a, Rgb b, double t) {
  auto m = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

// The platter's side and shadow, laid over the platter at (30, 1) of the 400 x 218 map: the
// platter's outer ellipse is (10, 21) .. (330, 195) here. Below it the disk's edge (a band of
// greys, darker to the bottom), and a soft shadow right and below; magenta everywhere else.
Picture CylinderShadow() {
  Picture p(341, 208, kMagenta);
  const double cx = 170, cy = 108, a = 160, b = 87;
  for (int y = 0; y < p.h(); ++y)
    for (int x = 0; x < p.w(); ++x) {
      const double px = x + 0.5, py = y + 0.5;
      if (Picture::inEllipse(px, py, cx, cy, a, b)) continue;
      if (Picture::inEllipse(px, py - 9, cx, cy, a, b) && py > cy) {
        const double t = (py - cy) / (b + 9);
        p.set(x, y, mix({176, 176, 180}, {96, 96, 104}, t));
      } else if (Picture::inEllipse(px - 4, py - 12, cx, cy, a + 2, b + 1) && py > cy - 40) {
        p.set(x, y, {200, 200, 204});
      }
    }
  return p;
}

Picture Complete() {
  Picture p(16, 16, kMagenta);
  p.ellipse(8, 8, 7.5, 7.5, {0, 128, 0});
  p.line(4.5, 8.5, 7, 11, 2.2, {255, 255, 255});
  p.line(7, 11, 11.5, 5, 2.2, {255, 255, 255});
  return p;
}

Picture Canceled() {
  Picture p(16, 16, kMagenta);
  p.ellipse(8, 8, 7.5, 7.5, {220, 0, 0});
  p.line(5, 5, 11, 11, 2.2, {255, 255, 255});
  p.line(11, 5, 5, 11, 2.2, {255, 255, 255});
  return p;
}

Picture SortMark(bool ascending) {
  Picture p(9, 5, kMagenta);
  for (int row = 0; row < 5; ++row) {
    const int y = ascending ? row : 4 - row;
    p.rect(4 - row, y, 5 + row, y + 1, {128, 128, 128});
  }
  return p;
}

Picture Toggle(bool less) {
  Picture p(16, 16, kMagenta);
  p.ellipse(8, 8, 7.5, 7.5, {90, 120, 180});
  p.ellipse(8, 8, 6.5, 6.5, {236, 242, 252});
  const double tip = less ? 5.5 : 10.5, base = less ? 9.5 : 6.5;
  p.line(4.5, base, 8, tip, 1.6, {40, 70, 140});
  p.line(8, tip, 11.5, base, 1.6, {40, 70, 140});
  return p;
}

// A drive not analysed yet: a grey platter (or a grey bar graph) with a question mark.
Picture PlatterUnknown() {
  Picture p(167, 100, {255, 255, 255});
  p.ellipse(83.5, 54, 80, 43, {150, 150, 150});
  p.ellipse(83.5, 50, 80, 43, {216, 216, 216});
  p.ellipse(83.5, 50, 12, 7, {255, 255, 255});
  p.line(76, 26, 83.5, 20, 3, {128, 128, 128});
  p.line(83.5, 20, 91, 27, 3, {128, 128, 128});
  p.line(91, 27, 83.5, 36, 3, {128, 128, 128});
  p.rect(82, 40, 86, 44, {128, 128, 128});
  return p;
}

Picture HistogramUnknown() {
  Picture p(170, 100, {255, 255, 255});
  p.rect(10, 90, 160, 91, {128, 128, 128});
  for (int i = 0; i < 14; ++i) {
    const int h = 12 + static_cast<int>(std::lround(30 * (1 + std::sin(i * 0.9))));
    p.rect(12 + i * 10, 90 - h, 19 + i * 10, 90, {216, 216, 216});
  }
  return p;
}

// The histogram's background: a white plot area (49, 18) .. (308, 156) with a grey frame and
// light grid lines, on a pale grey field.
Picture HistogramBackground() {
  Picture p(357, 180, {240, 240, 240});
  p.rect(48, 17, 309, 157, {160, 160, 160});
  p.rect(49, 18, 308, 156, {255, 255, 255});
  for (int i = 1; i < 4; ++i) {
    const int y = 18 + i * (156 - 18) / 4;
    p.rect(49, y, 308, y + 1, {232, 232, 236});
  }
  return p;
}

// The bars' colours, bottom (green) to top (red), one pixel wide.
Picture HistogramGradient() {
  Picture p(1, 138, {0, 0, 0});
  for (int y = 0; y < p.h(); ++y) {
    const double t = 1.0 - static_cast<double>(y) / (p.h() - 1);
    p.set(0, y,
          t < 0.5 ? mix({41, 204, 41}, {240, 220, 40}, t * 2)
                  : mix({240, 220, 40}, {217, 26, 26}, (t - 0.5) * 2));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel_defragpics <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = CylinderShadow().save(dir + "/CYLINDERSHADOW.bmp");
  ok &= Complete().save(dir + "/COMPLETE16X16.bmp");
  ok &= Canceled().save(dir + "/CANCELED16X16.bmp");
  ok &= SortMark(true).save(dir + "/SORTCOLASCENDING.bmp");
  ok &= SortMark(false).save(dir + "/SORTCOLDESCENDING.bmp");
  ok &= Toggle(true).save(dir + "/SHOWLESSGLYPH16X16.bmp");
  ok &= Toggle(false).save(dir + "/SHOWMOREGLYPH16X16.bmp");
  ok &= PlatterUnknown().save(dir + "/PLATTERUNK.bmp");
  ok &= HistogramUnknown().save(dir + "/HISTOGRAMUNK.bmp");
  ok &= HistogramBackground().save(dir + "/HISTOGRAM_BACKGROUND.bmp");
  ok &= HistogramGradient().save(dir + "/HISTOGRAM_GRADIENT.bmp");
  if (!ok) std::fprintf(stderr, "nimbrel_defragpics: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
