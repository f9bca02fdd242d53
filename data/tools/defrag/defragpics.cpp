// Draws the defragmenter's pictures as uncompressed 24-bit bitmaps (BMP files) into the folder
// given as the only argument: the platter's shadow, the step rows' status glyphs, the report
// windows' sort marks and section toggles, the drive rows' placeholders for drives not analysed
// yet, and the histogram's background and bar gradient. Magenta (#FF00FF) is the transparent
// colour of the glyphs. Every picture is plain geometry, so the sources stay text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "components/generator_picture.h"

namespace {

using namespace nimbrel::picgen;

constexpr Rgb kMagenta{255, 0, 255};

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
  Picture p(357, 190, {240, 240, 240});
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
