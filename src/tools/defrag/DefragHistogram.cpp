/*
 * Draws the data-map values as bars one pixel wide, rising from the bottom of the plot rectangle.
 * The background comes first, then the bars from left to right, then the caption, so later steps
 * paint over earlier ones. The picture is changed in place and nothing is kept between calls.
 */
#include "tools/defrag/DefragHistogram.h"

#include <algorithm>

#include "helpers/talvoLocaleTools.h"

namespace nimbrel {

std::string HistogramCaption(char letter, int64_t size) {
  return std::string(" (") + letter + ":) " + FormatByteSize(2, size) + " ";
}

void PaintDefragHistogram(TDefragPicture& image, const TDefragDataBitmap& values, char letter,
                          int64_t size, const TDefragHistogramStyle& style) {
  if (style.Background != nullptr)
    image.Draw(0, 0, *style.Background);
  else
    image.FillRect(kHistogramLeft, kHistogramTop, kHistogramRight, kHistogramBottom,
                   defragcolor::White);
  const int32_t width = kHistogramRight - kHistogramLeft;
  const int32_t height = kHistogramBottom - kHistogramTop;
  // Each pixel column shows the largest value of the cells that fall into it.
  for (int32_t column = 0; column < width; ++column) {
    // With 392 cells on 259 columns a span holds one or two cells: column 0 takes cell 0, column 1
    // takes cells 1 and 2.
    const int32_t first = column * kDefragMapCells / width;
    const int32_t last = std::max(first + 1, (column + 1) * kDefragMapCells / width);
    int32_t value = 0;
    for (int32_t i = first; i < last && i < kDefragMapCells; ++i)
      value = std::max(value, std::clamp(values[static_cast<size_t>(i)], 0, 100));
    const int32_t bar = value * height / 100;
    const int32_t x = kHistogramLeft + column;
    for (int32_t h = 0; h < bar; ++h) {
      const int32_t y = kHistogramBottom - 1 - h;
      // The next column paints over this shadow pixel wherever its own bar is as high, so it
      // survives only beside a drop.
      if (style.DrawShadow && column + 1 < width) image.SetPixel(x + 1, y, style.ShadowColor);
      TDefragColor color = DefragRGB(41, 204, 41);
      if (style.Gradient != nullptr && !style.Gradient->Empty()) {
        // Scaled to the full plot height, not to the bar, so a short bar shows just the gradient's
        // lower part.
        const int32_t gy = style.Gradient->Height - 1 - h * style.Gradient->Height / height;
        color = style.Gradient->Pixel(0, std::clamp(gy, 0, style.Gradient->Height - 1));
      }
      image.SetPixel(x, y, color);
    }
  }
  if (style.CaptionPainter)
    style.CaptionPainter(image, HistogramCaption(letter, size), kHistogramCaptionX,
                         kHistogramCaptionY);
}

}  // namespace nimbrel
