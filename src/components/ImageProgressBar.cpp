/*
 * Draws a progress bar out of pictures and fades windows in or out over time. The control's
 * setters keep FMin <= FPosition <= FMax and refresh the cached percentage; Paint then hands the
 * state to one of two free drawing routines, chosen by FFakeProgress. The loaders fill the
 * control's pictures by resource name. The fades work on a TFadeTarget; the QWidget overloads wrap
 * the widget in one for the length of the call and block the calling thread between steps.
 */
#include "components/ImageProgressBar.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "resources/components.h"
#include "resources/components_commonlib.h"

namespace nimbrel {

namespace {

int widthOf(const TPicture* p) { return p && !p->Empty() ? p->Width() : 0; }

void drawAt(TCanvas& c, const TPicture* p, int x, int y) {
  if (p && !p->Empty()) c.Draw(x, y, *p);
}

void stretchAt(TCanvas& c, const TPicture* p, int x0, int y, int x1) {
  if (p && !p->Empty() && x1 > x0) c.StretchDraw(Rect(x0, y, x1, y + p->Height()), *p);
}

// A zero range gives 0.0 instead of a division by zero. Both operands become double before the
// subtraction, so limits far apart cannot overflow int.
double fractionOf(int Min, int Max, int Position) {
  if (Max == Min) return 0.0;
  return (static_cast<double>(Position) - Min) / (static_cast<double>(Max) - Min);
}

// Rounds halves to the even neighbour, as the bar's arithmetic does.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// The clamp comes before the cast: a value rounding to -1 becomes 0, where the cast alone would
// wrap it to 255.
uint8_t alphaByte(double v) { return static_cast<uint8_t>(std::clamp(roundEven(v), 0, 255)); }

}  // namespace

// The filled length is a share of the space between the two end pictures, cut to whole pixels.
// With Width 129, ends 4 wide and Position 50 of 0..100, inner is 121 and F is 60; a BarRightEdge
// 5 wide then starts 55 pixels into that space, so it ends flush with the fill.
void DrawImageProgress(TCanvas* Canvas, int Top, int Left, int Width, int Min, int Max,
                       int Position, const TPicture* ContainerEmpty, const TPicture* LeftEdgeEmpty,
                       const TPicture* RightEdgeEmpty, const TPicture* Filled,
                       const TPicture* LeftEdgeFilled, const TPicture* RightEdgeFilled,
                       const TPicture* BarRightEdge) {
  if (!Canvas) return;
  TCanvas& c = *Canvas;
  if (Position < Max) stretchAt(c, ContainerEmpty, Left, Top, Left + Width);
  const TPicture* leftEnd = Position == Min ? LeftEdgeEmpty : LeftEdgeFilled;
  drawAt(c, leftEnd, Left, Top);
  const int L = widthOf(leftEnd);
  const TPicture* rightEnd = Position == Max ? RightEdgeFilled : RightEdgeEmpty;
  const int R = widthOf(rightEnd);
  drawAt(c, rightEnd, Left + Width - R, Top);
  const int inner = Width - L - R;
  const int F = static_cast<int>(fractionOf(Min, Max, Position) * inner);
  if (F >= 1) stretchAt(c, Filled, Left + L, Top, Left + L + F);
  if (Min < Position && Position < Max) {
    const int X = std::max(0, F - widthOf(BarRightEdge));
    drawAt(c, BarRightEdge, Left + L + X, Top);
  }
}

// The segment enters from beyond the left end and leaves beyond the right, so its travel is Width
// + TickWidth. With Width 100 and TickWidth 40, r runs from -40 to 100: nothing shows at either
// limit, and halfway the segment covers 30 to 70. A filled edge is drawn only where the segment's
// end lies inside the bar.
void DrawImageFakeProgress(TCanvas* Canvas, int Top, int Left, int Width, int TickWidth, int Min,
                           int Max, int Position, const TPicture* ContainerEmpty,
                           const TPicture* LeftEdgeEmpty, const TPicture* RightEdgeEmpty,
                           const TPicture* Filled, const TPicture* LeftEdgeFilled,
                           const TPicture* RightEdgeFilled) {
  if (!Canvas) return;
  TCanvas& c = *Canvas;
  stretchAt(c, ContainerEmpty, Left, Top, Left + Width);
  drawAt(c, LeftEdgeEmpty, Left, Top);
  drawAt(c, RightEdgeEmpty, Left + Width - widthOf(RightEdgeEmpty), Top);
  const double f = fractionOf(Min, Max, Position);
  const int r = roundEven(f * (static_cast<double>(Width) + TickWidth) - TickWidth);
  const int S = std::max(Left, Left + r);
  const int E = std::min(Left + r + TickWidth, Left + Width);
  if (E - S > 0) {
    stretchAt(c, Filled, S, Top, E);
    if (S > Left) drawAt(c, LeftEdgeFilled, S, Top);
    if (E < Left + Width) drawAt(c, RightEdgeFilled, E - widthOf(RightEdgeFilled), Top);
  }
}

// ---- TImageProgressBar ----

TImageProgressBar::TImageProgressBar(QWidget* parent) : TtalvoControl(parent) {
  // Qt does not clear the area before Paint, so the pictures have to cover it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(129, 17);
}

TImageProgressBar::~TImageProgressBar() { BeginDestroy(); }

double TImageProgressBar::fraction() const { return fractionOf(FMin, FMax, FPosition); }

void TImageProgressBar::SetPosition(int Value) {
  const int v = Value < FMin ? FMin : std::min(Value, FMax);
  if (v == FPosition) return;
  FPosition = v;
  UpdatePercent();
  UpdateFillWidth();
}

// Repaints only when the whole-pixel width changes. At client width 129 and range 0..1000,
// positions 1 to 7 all give 0 and position 8 gives 1, so a long run of small steps costs few
// repaints.
void TImageProgressBar::UpdateFillWidth() {
  const int w = FMax == FMin ? 0 : static_cast<int>(ClientWidth() * fraction());
  if (w == FLastW) return;
  FLastW = w;
  Invalidate();
}

// A maximum below the minimum pulls the minimum down with it, then the position. UpdatePercent
// comes after these corrections because it may call OnPercentChange, whose handler can read the
// range.
void TImageProgressBar::SetMax(int Value) {
  if (Value == FMax) return;
  FMax = Value;
  if (Value < FMin) FMin = Value;
  if (FMax < FPosition) FPosition = FMax;
  UpdatePercent();
  Invalidate();
}

void TImageProgressBar::SetMin(int Value) {
  if (Value == FMin) return;
  FMin = Value;
  if (Value > FMax) FMax = Value;
  if (FMin > FPosition) FPosition = FMin;
  UpdatePercent();
  Invalidate();
}

void TImageProgressBar::SetTickWidth(int Value) {
  if (Value == FTickWidth) return;
  FTickWidth = Value;
  Invalidate();
}

void TImageProgressBar::SetFakeProgress(bool Value) {
  if (Value == FFakeProgress) return;
  FFakeProgress = Value;
  UpdatePercent();
  Invalidate();
}

// Fake progress reports 0. Otherwise the share is cut, not rounded: 2 of 3 gives 66. FPercent is
// stored before the event, so the handler reads the new value, and it is called only on a change.
void TImageProgressBar::UpdatePercent() {
  int p = 0;
  if (!FFakeProgress) {
    p = static_cast<int>(fraction() * 100);
    if (p >= 100) p = 100;
    if (p <= 0) p = 0;
  }
  if (p == FPercent) return;
  FPercent = p;
  if (OnPercentChange) OnPercentChange(this);
}

void TImageProgressBar::Paint() {
  TCanvas& c = Canvas();
  if (FFakeProgress)
    DrawImageFakeProgress(&c, 0, 0, ClientWidth(), FTickWidth, FMin, FMax, FPosition,
                          &FPicContainerEmpty, &FPicContainerLeftEdgeEmpty,
                          &FPicContainerRightEdgeEmpty, &FPicContainerFilled,
                          &FPicContainerLeftEdgeFilled, &FPicContainerRightEdgeFilled);
  else
    DrawImageProgress(&c, 0, 0, ClientWidth(), FMin, FMax, FPosition, &FPicContainerEmpty,
                      &FPicContainerLeftEdgeEmpty, &FPicContainerRightEdgeEmpty,
                      &FPicContainerFilled, &FPicContainerLeftEdgeFilled,
                      &FPicContainerRightEdgeFilled, &FPicBarRightEdge);
}

// ---- Picture sets ----

void RegisterComponentResources() {
  static std::once_flag once;
  std::call_once(once, [] { platform::registerProgramResources(resources::components()); });
}

const platform::ResourceTable& CommonLibraryPictures() { return resources::components_commonlib(); }

namespace {

// Pairs the two arrays by index, so their orders must match. The name is prefix, part and suffix,
// as in "PGBR_CONTAINEREMPTY20". If a load throws, the pictures before it have already been
// replaced.
void loadSet(TImageProgressBar* Bar, const platform::ResourceTable* module, const char* prefix,
             const char* suffix) {
  if (!Bar) return;
  TPicture* pictures[] = {&Bar->PicContainerEmpty(),
                          &Bar->PicContainerLeftEdgeEmpty(),
                          &Bar->PicContainerRightEdgeEmpty(),
                          &Bar->PicContainerFilled(),
                          &Bar->PicContainerLeftEdgeFilled(),
                          &Bar->PicContainerRightEdgeFilled(),
                          &Bar->PicBarRightEdge()};
  const char* names[] = {"CONTAINEREMPTY",  "CONTAINERLEFTEDGEEMPTY",  "CONTAINERRIGHTEDGEEMPTY",
                         "CONTAINERFILLED", "CONTAINERLEFTEDGEFILLED", "CONTAINERRIGHTEDGEFILLED",
                         "BARRIGHTEDGE"};
  for (size_t i = 0; i < 7; ++i)
    pictures[i]->LoadFromResourceName(module, std::string(prefix) + names[i] + suffix);
}

}  // namespace

void LoadProgressBarPictures(TImageProgressBar* Bar, const platform::ResourceTable* CommonModule) {
  loadSet(Bar, CommonModule, "PROGRESSS_", "");
}

void LoadProgressBarPictures20(TImageProgressBar* Bar) {
  // Must come first: the null module below makes the lookup use the program's own resources.
  RegisterComponentResources();
  loadSet(Bar, nullptr, "PGBR_", "20");
}

// ---- Fades ----

namespace {

// Acts on the top-level window of the widget, which it does not own and which must outlive the
// fade.
class WidgetFadeTarget : public TFadeTarget {
 public:
  explicit WidgetFadeTarget(QWidget* w) : w_(w) {}
  bool LayeredAvailable() override {
    return w_ != nullptr && QGuiApplication::platformName() != QStringLiteral("minimal");
  }
  void MakeLayered() override {}
  void SetAlpha(uint8_t Alpha) override {
    if (w_) w_->window()->setWindowOpacity(Alpha / 255.0);
  }
  void ShowAndRedraw() override {
    if (!w_) return;
    w_->window()->show();
    w_->window()->repaint();
  }
  void PostClose() override {
    // Queued, so the close runs from the event loop and not inside the fade.
    if (w_) QMetaObject::invokeMethod(w_->window(), "close", Qt::QueuedConnection);
  }
  void Sleep(int Ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

 private:
  QWidget* w_;
};

}  // namespace

// D cancels out of N, leaving DurationMs / 15 steps, while its sign gives s its direction; D == 0
// is kept out because it would divide by zero. N is cut to whole steps, so the last alpha can stop
// short: 310 ms from 255 to 0 gives 20 steps of about 12.34 and ends at 8. The close is posted
// even when no fading took place.
void FadeOutWindow(TFadeTarget& Window, int DurationMs, uint8_t FromAlpha, uint8_t ToAlpha,
                   bool CloseAfter) {
  const int D = static_cast<int>(FromAlpha) - static_cast<int>(ToAlpha);
  if (Window.LayeredAvailable() && D != 0) {
    Window.MakeLayered();
    const double N = static_cast<double>(DurationMs) / (15.0 * D) * D;
    const double s = D / N;
    double a = 0;
    const long steps = static_cast<long>(N);
    for (long i = 0; i < steps; ++i) {
      a += s;
      Window.SetAlpha(alphaByte(FromAlpha - a));
      Window.Sleep(15);
    }
  }
  if (CloseAfter) Window.PostClose();
}

// Returns before showing the window when layering is unavailable or both alphas are equal.
void FadeWindowAlpha(TFadeTarget& Window, int DurationMs, uint8_t TargetAlpha, uint8_t StartAlpha) {
  const int D = static_cast<int>(TargetAlpha) - static_cast<int>(StartAlpha);
  if (!Window.LayeredAvailable() || D == 0) return;
  Window.MakeLayered();
  const double N = static_cast<double>(DurationMs) / (15.0 * D) * D;
  const double s = D / N;
  double a = 0;
  Window.ShowAndRedraw();
  const long steps = static_cast<long>(N);
  for (long i = 0; i < steps; ++i) {
    a += s;
    Window.SetAlpha(alphaByte(StartAlpha + a));
    Window.Sleep(15);
  }
  // Makes up for the cut step count: 310 ms from 0 to 255 leaves the loop at 247, and this sets
  // 255. Under 15 ms the loop does not run and a rising fade jumps straight to the target.
  if (roundEven(StartAlpha + a) < TargetAlpha) Window.SetAlpha(TargetAlpha);
}

void FadeOutWindow(QWidget* Handle, int DurationMs, uint8_t FromAlpha, uint8_t ToAlpha,
                   bool CloseAfter) {
  WidgetFadeTarget target(Handle);
  FadeOutWindow(target, DurationMs, FromAlpha, ToAlpha, CloseAfter);
}

void FadeWindowAlpha(QWidget* Handle, int DurationMs, uint8_t TargetAlpha, uint8_t StartAlpha) {
  WidgetFadeTarget target(Handle);
  FadeWindowAlpha(target, DurationMs, TargetAlpha, StartAlpha);
}

}  // namespace nimbrel
