// The data histogram: the 392 data-map values of a drive (0 to 100 each, one per map chunk) as a
// bar graph over a background picture, with a caption naming the drive and its size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/defrag/DefragMap.h"
#include "tools/defrag/DefragPicture.h"

namespace nimbrel {

using TDefragDataBitmap = std::array<int32_t, kDefragMapCells>;

struct TDefragHistogramStyle {
  const TDefragPicture* Background = nullptr;  //!< drawn first at (0, 0), when given
  const TDefragPicture* Gradient = nullptr;    //!< the bars' colours, bottom to top, when given
  bool DrawShadow = false;
  TDefragColor ShadowColor = DefragRGB(160, 160, 160);
  //! Draws the caption centred on (cx, cy), in Tahoma 7 points, white on grey (RGB 90, 90, 90);
  //! the picture itself has no fonts, so the window (or a test) supplies this.
  std::function<void(TDefragPicture& image, const std::string& caption, int32_t cx, int32_t cy)>
      CaptionPainter;
};

//! The bar graph's rectangle in the image and the point the caption is centred on.
constexpr int32_t kHistogramLeft = 49, kHistogramTop = 18, kHistogramRight = 308,
                  kHistogramBottom = 156;
constexpr int32_t kHistogramCaptionX = 178, kHistogramCaptionY = 165;

//! The image control the histogram is painted into: its picture and what shows it again.
class THistogramImage {
 public:
  static constexpr int32_t kWidth = 357, kHeight = 190;
  THistogramImage() { Picture.SetSize(kWidth, kHeight); }
  TDefragPicture Picture;
  //! Called after each painting (a window repaints from here).
  std::function<void()> OnRefresh;
  //! Draws the caption (the picture has no fonts: a window or a test supplies it; without one
  //! the histogram has no caption).
  std::function<void(TDefragPicture& image, const std::string& caption, int32_t cx, int32_t cy)>
      CaptionPainter;
};

//! The caption " (C:) 40.00 GB ".
std::string HistogramCaption(char letter, int64_t size);

//! Paints the histogram into image (which keeps its size).
void PaintDefragHistogram(TDefragPicture& image, const TDefragDataBitmap& values, char letter,
                          int64_t size, const TDefragHistogramStyle& style);

}  // namespace nimbrel
