// Draws the controls' own pictures as uncompressed 24-bit bitmaps (BMP files) into the folder
// given as the only argument: the progress bar's two picture sets, button glyphs and the image
// panel's corner pictures. Every picture is plain geometry, so the sources stay text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "generator_picture.h"

namespace {

using namespace nimbrel::picgen;

constexpr Rgb kKey = hex(0xFF00FF);  // transparent colour of the glyphs (their bottom-left pixel)

// The 20-pixel progress set: seven 1 x 20 strips with fixed colours.
void progress20(const std::string& dir, bool& ok) {
  Picture empty(1, 20, hex(0xFFFFFF));
  empty.rect(0, 10, 1, 19, hex(0xECECEC));
  empty.set(0, 0, hex(0x9F9F9F));
  empty.set(0, 19, hex(0x9F9F9F));
  ok &= empty.save(dir + "/PGBR_CONTAINEREMPTY20.bmp");
  const Picture edge(1, 20, hex(0x9F9F9F));
  ok &= edge.save(dir + "/PGBR_CONTAINERLEFTEDGEEMPTY20.bmp");
  ok &= edge.save(dir + "/PGBR_CONTAINERRIGHTEDGEEMPTY20.bmp");
  Picture filled(1, 20, hex(0x009FB1));
  filled.rect(0, 10, 1, 20, hex(0x00808F));
  for (const char* name : {"PGBR_CONTAINERFILLED20", "PGBR_CONTAINERLEFTEDGEFILLED20",
                           "PGBR_CONTAINERRIGHTEDGEFILLED20", "PGBR_BARRIGHTEDGE20"})
    ok &= filled.save(dir + "/" + name + ".bmp");
}

// The common library's set: 12 pixels high, rounded ends, a glossy fill.
void progressCommon(const std::string& dir, bool& ok) {
  constexpr int h = 12;
  const Rgb border = hex(0x8C8C8C), trackTop = hex(0xFDFDFD), trackBottom = hex(0xE2E2E2);
  const Rgb fillTop = hex(0x5CC8F0), fillBottom = hex(0x1A7FC0), fillBorder = hex(0x145F90);
  auto track = [&](Picture& p, int x) {
    for (int y = 1; y < h - 1; ++y)
      p.set(x, y, mix(trackTop, trackBottom, (y - 1) / double(h - 3)));
    p.set(x, 0, border);
    p.set(x, h - 1, border);
  };
  auto fill = [&](Picture& p, int x) {
    for (int y = 1; y < h - 1; ++y) p.set(x, y, mix(fillTop, fillBottom, (y - 1) / double(h - 3)));
    p.set(x, 0, fillBorder);
    p.set(x, h - 1, fillBorder);
  };
  Picture empty(1, h, trackTop);
  track(empty, 0);
  ok &= empty.save(dir + "/PROGRESSS_CONTAINEREMPTY.bmp");
  // Ends are 3 pixels wide: an outer border column with cut corners, then two track columns.
  auto end = [&](bool left, bool filled) {
    Picture p(3, h, hex(0xF0F0F0));
    const int outer = left ? 0 : 2, mid = 1, inner = left ? 2 : 0;
    for (int y = 2; y < h - 2; ++y) p.set(outer, y, filled ? fillBorder : border);
    if (filled) {
      fill(p, mid);
      fill(p, inner);
    } else {
      track(p, mid);
      track(p, inner);
    }
    p.set(mid, 0, hex(0xF0F0F0));
    p.set(mid, h - 1, hex(0xF0F0F0));
    p.set(mid, 1, filled ? fillBorder : border);
    p.set(mid, h - 2, filled ? fillBorder : border);
    return p;
  };
  ok &= end(true, false).save(dir + "/PROGRESSS_CONTAINERLEFTEDGEEMPTY.bmp");
  ok &= end(false, false).save(dir + "/PROGRESSS_CONTAINERRIGHTEDGEEMPTY.bmp");
  ok &= end(true, true).save(dir + "/PROGRESSS_CONTAINERLEFTEDGEFILLED.bmp");
  ok &= end(false, true).save(dir + "/PROGRESSS_CONTAINERRIGHTEDGEFILLED.bmp");
  Picture filled(1, h, fillTop);
  fill(filled, 0);
  ok &= filled.save(dir + "/PROGRESSS_CONTAINERFILLED.bmp");
  Picture cap(2, h, fillTop);
  fill(cap, 0);
  for (int y = 0; y < h; ++y) cap.set(1, y, fillBorder);
  ok &= cap.save(dir + "/PROGRESSS_BARRIGHTEDGE.bmp");
}

// A magnifier in five frames: up, disabled, down, exclusive, hot.
void glyphScan(const std::string& dir, bool& ok) {
  Picture p(80, 16, kKey);
  const Rgb glass[5] = {hex(0x2A6FB0), hex(0x808080), hex(0x1D4F80), hex(0x1D4F80), hex(0x3F9BE8)};
  for (int f = 0; f < 5; ++f) {
    const double ox = f * 16;
    const Rgb rim = f == 1 ? hex(0x808080) : hex(0x203040);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const double d = std::hypot(x + 0.5 - 6.5, y + 0.5 - 6.5);
        if (d < 4.0)
          p.set(static_cast<int>(ox) + x, y,
                f == 1 ? hex(0xFFFFFF) : mix(glass[f], hex(0xFFFFFF), 0.55));
      }
    p.ring(ox + 6.5, 6.5, 4.0, 5.6, rim);
    p.line(ox + 10.2, 10.2, ox + 14.5, 14.5, 2.6, f == 1 ? hex(0x808080) : glass[f]);
  }
  ok &= p.save(dir + "/GLYPH_SCAN.bmp");
}

// A check mark with a coloured disc: one frame, black lines (the disabled image embosses them).
void glyphRepair(const std::string& dir, bool& ok) {
  Picture p(16, 16, kKey);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (std::hypot(x + 0.5 - 8, y + 0.5 - 8) < 7.2) p.set(x, y, hex(0x3DAA4A));
  p.line(4.0, 8.2, 7.0, 11.2, 2.0, hex(0x000000));
  p.line(7.0, 11.2, 12.2, 4.8, 2.0, hex(0x000000));
  ok &= p.save(dir + "/GLYPH_REPAIR.bmp");
}

void glyphClose(const std::string& dir, bool& ok) {
  Picture p(32, 16, kKey);  // up and disabled
  p.line(4.5, 4.5, 11.5, 11.5, 2.0, hex(0x404040));
  p.line(11.5, 4.5, 4.5, 11.5, 2.0, hex(0x404040));
  p.line(20.5, 4.5, 27.5, 11.5, 2.0, hex(0xA0A0A0));
  p.line(27.5, 4.5, 20.5, 11.5, 2.0, hex(0xA0A0A0));
  ok &= p.save(dir + "/GLYPH_CLOSE.bmp");
}

// Rounded corners of a panel: the face colour of the window outside a quarter circle.
void corners(const std::string& dir, bool& ok) {
  const Rgb outside = hex(0xF0F0F0), inside = hex(0x366C9F), rim = hex(0x5A8DBE);
  for (int right = 0; right < 2; ++right) {
    Picture p(8, 8, inside);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const double cx = right ? 0.0 : 8.0;
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - 8.0);
        if (d > 8.0)
          p.set(x, y, outside);
        else if (d > 7.0)
          p.set(x, y, rim);
      }
    ok &= p.save(dir + (right ? "/PANEL_TOPRIGHT.bmp" : "/PANEL_TOPLEFT.bmp"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel_picgen <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return 1;
  bool ok = true;
  progress20(dir, ok);
  progressCommon(dir, ok);
  glyphScan(dir, ok);
  glyphRepair(dir, ok);
  glyphClose(dir, ok);
  corners(dir, ok);
  return ok ? 0 : 1;
}
