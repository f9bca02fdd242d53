/*
 * Checks the image progress bar and the window fades by exact numbers. The painting tests draw a
 * bar one pixel high out of seven single-colour pictures and turn the result into a string of
 * letters, so that a whole bar is compared in one expectation. The bar tests drive the setters,
 * count percent events and read the values back. Most fade tests hand the fade functions a
 * recorder in place of a window, which logs the alphas, the sleep time, the shows and the closes
 * without waiting. One test fades a real Qt widget and lets the event loop deliver the close.
 */
#include <gtest/gtest.h>

#include <vector>

#include "components/ImageProgressBar.h"
#include "components_test_support.h"

namespace nimbrel {
namespace {

using test::px;
using test::qtApp;
using test::rgbOf;

// The size is set before the fill, because the rectangle has to cover exactly the w by h pixels of
// the resized picture.
void solid(TPicture& p, int w, int h, TColor c) {
  p.SetSize(w, h);
  p.Canvas().Brush.Color = c;
  p.Canvas().FillRect(Rect(0, 0, w, h));
}

// Seven 1-pixel-high pictures of distinct colours: ends 1 pixel wide, cap 1 pixel wide.
struct Pictures {
  // The colours must differ from one another and from the white background, since paint() tells
  // the pictures apart by colour alone.
  TPicture empty, leftEmpty, rightEmpty, filled, leftFilled, rightFilled, cap;
  Pictures() {
    solid(empty, 1, 1, clSilver);
    solid(leftEmpty, 1, 1, clGray);
    solid(rightEmpty, 1, 1, clMaroon);
    solid(filled, 1, 1, clGreen);
    solid(leftFilled, 1, 1, clNavy);
    solid(rightFilled, 1, 1, clPurple);
    solid(cap, 1, 1, clRed);
  }
};

// Draws one bar over the fixed range 0 to 100, so pos is also the percentage, and reads it back as
// text. The tick width reaches only the fake bar.
std::string paint(bool fake, int width, int pos, int tick = 40) {
  Pictures p;
  TBitmap b(width, 1);
  // White has no letter in the table below, so a pixel that no picture covered comes out as '?'
  // and spoils the comparison.
  b.Canvas().Brush.Color = clWhite;
  b.Canvas().FillRect(Rect(0, 0, width, 1));
  if (fake)
    DrawImageFakeProgress(&b.Canvas(), 0, 0, width, tick, 0, 100, pos, &p.empty, &p.leftEmpty,
                          &p.rightEmpty, &p.filled, &p.leftFilled, &p.rightFilled);
  else
    DrawImageProgress(&b.Canvas(), 0, 0, width, 0, 100, pos, &p.empty, &p.leftEmpty, &p.rightEmpty,
                      &p.filled, &p.leftFilled, &p.rightFilled, &p.cap);
  // One letter per pixel: s empty, g/m left and right empty ends, f fill, n/p filled ends, c cap.
  std::string out;
  for (int x = 0; x < width; ++x) {
    const TColor c = b.Canvas().Pixel(x, 0);
    out += c == clSilver   ? 's'
           : c == clGray   ? 'g'
           : c == clMaroon ? 'm'
           : c == clGreen  ? 'f'
           : c == clNavy   ? 'n'
           : c == clPurple ? 'p'
           : c == clRed    ? 'c'
                           : '?';
  }
  return out;
}

TEST(ImageProgressBar, NewBarDefaults) {
  qtApp();
  TImageProgressBar bar;
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.Position(), 0);
  EXPECT_EQ(bar.Percent(), 0);
  EXPECT_EQ(bar.Step(), 10);
  EXPECT_EQ(bar.TickWidth(), 40);
  EXPECT_FALSE(bar.FakeProgress());
  EXPECT_EQ(bar.Width(), 129);
  EXPECT_EQ(bar.Height(), 17);
  // The -1 differs from 0 pixels, the fill width of an empty bar.
  EXPECT_EQ(bar.LastFillWidth(), -1);
}

TEST(ImageProgressBar, PositionClampsAndRangesPullEachOther) {
  qtApp();
  TImageProgressBar bar;
  int changes = 0;
  bar.OnPercentChange = [&](QObject*) { ++changes; };
  // 150 is cut to the maximum, so the percent moves from 0 to 100 and raises one event. The second
  // call is cut to the same 100 and raises none.
  bar.SetPosition(150);
  EXPECT_EQ(bar.Position(), 100);
  EXPECT_EQ(changes, 1);
  bar.SetPosition(150);
  EXPECT_EQ(changes, 1);
  bar.SetPosition(-5);
  EXPECT_EQ(bar.Position(), 0);
  bar.SetPosition(80);
  // The position 80 lies above the new maximum and is pulled down to 50, which is then 100
  // percent.
  bar.SetMax(50);
  EXPECT_EQ(bar.Position(), 50);
  EXPECT_EQ(bar.Percent(), 100);
  bar.SetMax(100);
  // A minimum above the maximum pushes the maximum and the position up to 120. The range is then
  // empty, and its percent is 0 instead of a division by zero.
  bar.SetMin(120);
  EXPECT_EQ(bar.Max(), 120);
  EXPECT_EQ(bar.Position(), 120);
  EXPECT_EQ(bar.Percent(), 0);
}

TEST(ImageProgressBar, PercentEventsPerWholePercentAndFillWidthRepaints) {
  qtApp();
  TImageProgressBar bar;
  bar.SetMax(1000);
  int changes = 0;
  bar.OnPercentChange = [&](QObject*) { ++changes; };
  // Each step is 0.1 percent; the whole percent changes at positions 10 and 20, which makes two
  // events for 25 calls.
  for (int p = 1; p <= 25; ++p) bar.SetPosition(p);  // 2.5 %
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(bar.Percent(), 2);
  // 129 x 25 / 1000 is 3.2, cut to 3 whole pixels.
  EXPECT_EQ(bar.LastFillWidth(), 129 * 25 / 1000);
  bar.StepIt();
  EXPECT_EQ(bar.Position(), 35);
  // In fake mode the percent stays 0 whatever the position is: 500 of 1000 would otherwise read
  // 50.
  bar.SetFakeProgress(true);
  EXPECT_EQ(bar.Percent(), 0);
  bar.SetPosition(500);
  EXPECT_EQ(bar.Percent(), 0);
}

TEST(ImageProgressBar, NormalPainting) {
  qtApp();
  const std::string half = paint(false, 100, 50);
  // The fill is Trunc(0.5 x 98) = 49 pixels from x = 1; the cap sits at x = 1 + 48.
  EXPECT_EQ(half, "n" + std::string(48, 'f') + "c" + std::string(49, 's') + "m");
  // At the maximum the right filled end takes the last pixel and no cap is drawn: 1 + 8 + 1 = 10.
  EXPECT_EQ(paint(false, 10, 100), "n" + std::string(8, 'f') + "p");
  EXPECT_EQ(paint(false, 10, 0), "g" + std::string(8, 's') + "m");
}

TEST(ImageProgressBar, FakeProgressSlidesASegment) {
  qtApp();
  const std::string s = paint(true, 200, 50);
  // At half way the 40-pixel segment covers pixels 80 to 119, ends included, with (200 - 40) / 2 =
  // 80 pixels left on either side.
  EXPECT_EQ(s.substr(80, 40), "n" + std::string(38, 'f') + "p");
  EXPECT_EQ(s[79], 's');
  EXPECT_EQ(s[120], 's');
  // Position 0 draws no segment at all, not one standing at the left edge.
  EXPECT_EQ(paint(true, 200, 0), "g" + std::string(198, 's') + "m");
}

TEST(ImageProgressBar, PictureSets) {
  qtApp();
  TImageProgressBar bar;
  LoadProgressBarPictures20(&bar);
  const QImage& empty = bar.PicContainerEmpty().Image();
  ASSERT_EQ(empty.width(), 1);
  ASSERT_EQ(empty.height(), 20);
  EXPECT_EQ(px(empty, 0, 0), 0x9F9F9Fu);
  EXPECT_EQ(px(empty, 0, 5), 0xFFFFFFu);
  EXPECT_EQ(px(empty, 0, 12), 0xECECECu);
  EXPECT_EQ(px(empty, 0, 19), 0x9F9F9Fu);
  EXPECT_EQ(px(bar.PicContainerFilled().Image(), 0, 9), RGB(0x00, 0x9F, 0xB1));
  EXPECT_EQ(px(bar.PicBarRightEdge().Image(), 0, 10), RGB(0x00, 0x80, 0x8F));
  EXPECT_EQ(px(bar.PicContainerLeftEdgeEmpty().Image(), 0, 7), 0x9F9F9Fu);

  TImageProgressBar common;
  // A missing library has to be refused before the bar is touched, so its pictures are still empty
  // afterwards.
  EXPECT_THROW(LoadProgressBarPictures(&common, nullptr), std::runtime_error);
  EXPECT_TRUE(common.PicContainerEmpty().Empty());
  LoadProgressBarPictures(&common, &CommonLibraryPictures());
  const int h = common.PicContainerEmpty().Height();
  // The parts are drawn side by side in one bar, so they must share one height.
  for (TPicture* p : {&common.PicContainerLeftEdgeEmpty(), &common.PicContainerFilled(),
                      &common.PicBarRightEdge(), &common.PicContainerRightEdgeFilled()})
    EXPECT_EQ(p->Height(), h);
  // A missing bar, unlike a missing library, is accepted without an exception.
  LoadProgressBarPictures(nullptr, &CommonLibraryPictures());
}

// A window that records what a fade does to it.
class Recorder : public TFadeTarget {
 public:
  bool layered = true;
  std::vector<int> alphas;
  int shows = 0, closes = 0, sleptMs = 0;
  bool LayeredAvailable() override { return layered; }
  void MakeLayered() override {}
  void SetAlpha(uint8_t a) override { alphas.push_back(a); }
  void ShowAndRedraw() override { ++shows; }
  void PostClose() override { ++closes; }
  // Adds the time up instead of waiting, so a fade of 500 ms runs at once and its length can still
  // be checked.
  void Sleep(int ms) override { sleptMs += ms; }
};

TEST(WindowFade, OutAndInSteps) {
  Recorder out;
  // 500 ms hold 33 whole steps of 15 ms, each lowering the alpha by 105 x 15 / 500 = 3.15. The
  // last gives 255 - 103.95 = 151.05, so this fade ends at 151, just short of 150.
  FadeOutWindow(out, 500, 255, 150, false);
  ASSERT_EQ(out.alphas.size(), 33u);
  EXPECT_EQ(out.alphas.front(), 252);  // 255 - 3.15
  EXPECT_EQ(out.alphas.back(), 151);
  EXPECT_EQ(out.sleptMs, 33 * 15);
  EXPECT_EQ(out.closes, 0);

  Recorder in;
  // 100 ms hold 6 steps of 15.75; a seventh call then sets the final 255 exactly.
  FadeWindowAlpha(in, 100, 255, 150);
  ASSERT_EQ(in.alphas.size(), 7u);
  EXPECT_EQ(in.alphas[5], 244);  // 150 + 6 x 15.75 = 244.5, halves to even
  EXPECT_EQ(in.alphas.back(), 255);
  EXPECT_EQ(in.shows, 1);
}

TEST(WindowFade, WithoutLayeredWindowsOnlyTheCloseHappens) {
  Recorder r;
  r.layered = false;
  FadeOutWindow(r, 500, 255, 150, true);
  EXPECT_TRUE(r.alphas.empty());
  EXPECT_EQ(r.closes, 1);
  Recorder same;
  FadeOutWindow(same, 500, 200, 200, true);  // equal alphas: no steps, still closes
  EXPECT_TRUE(same.alphas.empty());
  EXPECT_EQ(same.closes, 1);
}

TEST(WindowFade, DrivesAQtWindowsOpacity) {
  qtApp();
  QWidget w;
  w.resize(50, 50);
  FadeWindowAlpha(&w, 30, 255, 150);
  EXPECT_TRUE(w.isVisible());
  FadeOutWindow(&w, 30, 255, 150, true);
  // The close is only posted, so the window still exists here and its opacity can be read. It
  // disappears once the events are processed.
  EXPECT_NEAR(w.windowOpacity(), 150.0 / 255.0, 0.01);
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace nimbrel
