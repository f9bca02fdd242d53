// The base of the controls: a Qt widget that paints itself through a TCanvas (Paint), with the
// properties and notifications the controls share: caption, font, colour, bounds and anchors,
// cursor, mouse enter and leave, enabled and text changes, keyboard accelerators.
#pragma once

#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "components/talvoCanvas.h"

namespace nimbrel {

//! A control's notification (VCL's TNotifyEvent). Named apart from the tools' sender events
//! (talvoFileTool.h), so that a window can show a tool's grid.
using TControlNotifyEvent = std::function<void(QObject* Sender)>;

enum class TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };

using TShiftState = uint8_t;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;
constexpr TShiftState ssLeft = 8;

using TMouseEvent =
    std::function<void(QObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(QObject* Sender, TShiftState Shift, int X, int Y)>;

enum TAnchorKind : uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = uint8_t;

using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crArrow = -2;
constexpr TCursor crHandPoint = -21;

class TtalvoControl : public QWidget {
 public:
  explicit TtalvoControl(QWidget* parent = nullptr);
  ~TtalvoControl() override;

  int Left() const { return x(); }
  int Top() const { return y(); }
  int Width() const { return width(); }
  int Height() const { return height(); }
  int ClientWidth() const { return width(); }
  int ClientHeight() const { return height(); }
  //! Moves and sizes the control; controls that manage their own size override it.
  virtual void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
  void SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
  void SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
  void SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
  void SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font) { font_ = font; }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool Enabled() const { return isEnabled(); }
  void SetEnabled(bool enabled) { setEnabled(enabled); }
  bool Visible() const { return !isHidden(); }
  void SetVisible(bool visible) { setVisible(visible); }
  TAnchors Anchors() const { return anchors_; }
  void SetAnchors(TAnchors anchors) { anchors_ = anchors; }
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor);
  int Tag = 0;

  //! The canvas: the paint surface during Paint, a measuring surface otherwise. It carries the
  //! control's font.
  TCanvas& Canvas();
  void Invalidate() { update(); }
  void Repaint() { update(); }
  //! Runs Paint on a fresh, fully transparent image of the control's size.
  QImage PaintToImage();

  // The notifications, public so that a form (or a test) can deliver them.
  virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void MouseMove(TShiftState Shift, int X, int Y);
  virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
  virtual void MouseEnter() {}
  virtual void MouseLeave() {}
  virtual void Click();
  //! A keyboard accelerator of the caption; answers whether it was handled.
  virtual bool DialogChar();
  virtual void Loaded() {}

  TControlNotifyEvent OnClick;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;
  TMouseMoveEvent OnMouseMove;

  //! The cursor's screen position; tests replace it.
  static std::function<QPoint()> CursorPos;
  //! The cursor lies over this control's client area.
  bool CursorOver() const;

 protected:
  virtual void Paint() {}
  virtual void EnabledChanged() {}
  virtual void TextChanged() {}
  //! Set first thing by a destructor, so that notifications arriving then do nothing.
  void BeginDestroy() { destroying_ = true; }
  bool Destroying() const { return destroying_; }
  bool IsDesigning() const { return false; }

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::string caption_;
  TFont font_;
  TColor color_ = clBtnFace;
  TAnchors anchors_ = akLeft | akTop;
  TCursor cursor_ = crDefault;
  QImage scratch_;
  TCanvas canvas_;
  bool destroying_ = false;
  bool painting_ = false;
  int shortcut_ = 0;
};

//! Sets up a form of a fixed client size with a white ground and the form font (Tahoma 8),
//! placed in the middle of the primary screen.
void SetUpWhiteFixedForm(QWidget& form, const std::string& caption, int width, int height);

//! A label of a form laid out by hand: placed at (x, y) with the given size, in the form's font,
//! bold when asked. Owned by its parent.
QLabel* MakeFormLabel(QWidget* parent, int x, int y, int w, int h, const QString& text, bool bold);

}  // namespace nimbrel
