// A progress bar drawn entirely from seven pictures, normal or sliding ("fake progress"), the
// stand-alone routines that draw such bars on any canvas, the loaders of the two picture sets,
// and the window fades (through the window's opacity).
#pragma once

#include <cstdint>
#include <functional>

#include "components/talvoControl.h"

namespace nimbrel {

//! Draws a normal bar at (Left, Top); any picture may be null or empty (it then draws nothing
//! and counts as 0 wide).
void DrawImageProgress(TCanvas* Canvas, int Top, int Left, int Width, int Min, int Max,
                       int Position, const TPicture* ContainerEmpty, const TPicture* LeftEdgeEmpty,
                       const TPicture* RightEdgeEmpty, const TPicture* Filled,
                       const TPicture* LeftEdgeFilled, const TPicture* RightEdgeFilled,
                       const TPicture* BarRightEdge);
//! Draws a sliding segment of TickWidth pixels for fake progress.
void DrawImageFakeProgress(TCanvas* Canvas, int Top, int Left, int Width, int TickWidth, int Min,
                           int Max, int Position, const TPicture* ContainerEmpty,
                           const TPicture* LeftEdgeEmpty, const TPicture* RightEdgeEmpty,
                           const TPicture* Filled, const TPicture* LeftEdgeFilled,
                           const TPicture* RightEdgeFilled);

class TImageProgressBar : public TtalvoControl {
 public:
  explicit TImageProgressBar(QWidget* parent = nullptr);
  ~TImageProgressBar() override;

  int Min() const { return FMin; }
  void SetMin(int Value);
  int Max() const { return FMax; }
  void SetMax(int Value);
  int Position() const { return FPosition; }
  void SetPosition(int Value);
  int Step() const { return FStep; }
  void SetStep(int Value) { FStep = Value; }
  int TickWidth() const { return FTickWidth; }
  void SetTickWidth(int Value);
  bool FakeProgress() const { return FFakeProgress; }
  void SetFakeProgress(bool Value);
  int Percent() const { return FPercent; }
  void StepIt() { StepBy(FStep); }
  void StepBy(int Delta) { SetPosition(FPosition + Delta); }
  //! Filled width at the last repaint decision; -1 before the first.
  int LastFillWidth() const { return FLastW; }

  // The pictures; writing one copies it and repaints. The loaders write them directly.
  TPicture& PicContainerEmpty() { return FPicContainerEmpty; }
  TPicture& PicContainerLeftEdgeEmpty() { return FPicContainerLeftEdgeEmpty; }
  TPicture& PicContainerRightEdgeEmpty() { return FPicContainerRightEdgeEmpty; }
  TPicture& PicContainerFilled() { return FPicContainerFilled; }
  TPicture& PicContainerLeftEdgeFilled() { return FPicContainerLeftEdgeFilled; }
  TPicture& PicContainerRightEdgeFilled() { return FPicContainerRightEdgeFilled; }
  TPicture& PicBarRightEdge() { return FPicBarRightEdge; }
  void SetPicContainerEmpty(const TPicture& p) { assignPicture(FPicContainerEmpty, p); }
  void SetPicContainerLeftEdgeEmpty(const TPicture& p) {
    assignPicture(FPicContainerLeftEdgeEmpty, p);
  }
  void SetPicContainerRightEdgeEmpty(const TPicture& p) {
    assignPicture(FPicContainerRightEdgeEmpty, p);
  }
  void SetPicContainerFilled(const TPicture& p) { assignPicture(FPicContainerFilled, p); }
  void SetPicContainerLeftEdgeFilled(const TPicture& p) {
    assignPicture(FPicContainerLeftEdgeFilled, p);
  }
  void SetPicContainerRightEdgeFilled(const TPicture& p) {
    assignPicture(FPicContainerRightEdgeFilled, p);
  }
  void SetPicBarRightEdge(const TPicture& p) { assignPicture(FPicBarRightEdge, p); }

  TControlNotifyEvent OnPercentChange;

 protected:
  void Paint() override;

 private:
  void assignPicture(TPicture& target, const TPicture& source) {
    target.Assign(source);
    Invalidate();
  }
  void UpdatePercent();
  void UpdateFillWidth();
  double fraction() const;

  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
  int FStep = 10;
  TPicture FPicContainerEmpty;
  TPicture FPicContainerLeftEdgeEmpty;
  TPicture FPicContainerRightEdgeEmpty;
  TPicture FPicContainerFilled;
  TPicture FPicContainerLeftEdgeFilled;
  TPicture FPicContainerRightEdgeFilled;
  TPicture FPicBarRightEdge;
  int FLastW = -1;
  int FPercent = 0;
  bool FFakeProgress = false;
  int FTickWidth = 40;
};

//! Registers the controls' own pictures with the program's resources (once).
void RegisterComponentResources();
//! The picture set the common resource library holds ("PROGRESSS_..." bitmaps).
const platform::ResourceTable& CommonLibraryPictures();

//! Loads the common library's set from that module (nullptr: the program's own resources, which
//! do not hold it). Throws the resource-not-found error at the first missing picture.
void LoadProgressBarPictures(TImageProgressBar* Bar, const platform::ResourceTable* CommonModule);
//! Loads the 20-pixel set from the program's own resources.
void LoadProgressBarPictures20(TImageProgressBar* Bar);

//! What a fade needs of a window. The default one (FadeTargetOf) drives a Qt window's opacity.
class TFadeTarget {
 public:
  virtual ~TFadeTarget() = default;
  virtual bool LayeredAvailable() = 0;
  virtual void MakeLayered() = 0;
  virtual void SetAlpha(uint8_t Alpha) = 0;
  virtual void ShowAndRedraw() = 0;
  //! Posts the close request (it runs from the event loop).
  virtual void PostClose() = 0;
  virtual void Sleep(int Ms) = 0;
};

//! Lowers the alpha from FromAlpha towards ToAlpha in steps of 15 ms, then posts a close when
//! CloseAfter. Equal alphas change nothing.
void FadeOutWindow(TFadeTarget& Window, int DurationMs, uint8_t FromAlpha, uint8_t ToAlpha,
                   bool CloseAfter);
//! Shows the window and raises its alpha from StartAlpha to exactly TargetAlpha.
void FadeWindowAlpha(TFadeTarget& Window, int DurationMs, uint8_t TargetAlpha, uint8_t StartAlpha);
void FadeOutWindow(QWidget* Handle, int DurationMs, uint8_t FromAlpha, uint8_t ToAlpha,
                   bool CloseAfter);
void FadeWindowAlpha(QWidget* Handle, int DurationMs, uint8_t TargetAlpha, uint8_t StartAlpha);

}  // namespace nimbrel
