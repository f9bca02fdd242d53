/*
 * Bridges Qt's widget events to VCL-style notifications and paints through a TCanvas. A paint
 * event runs PaintToImage, which points the shared canvas at a fresh image, calls the virtual
 * Paint and lets the result be copied to the widget. Mouse events become MouseDown, MouseMove and
 * MouseUp, whose base versions call the handler when one is set. Between paints the canvas is
 * aimed at a one-pixel scratch image, so that text can still be measured. Two free functions at
 * the end set up a fixed white form and its labels.
 */
#include "components/talvoControl.h"

#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

namespace nimbrel {

std::function<QPoint()> TtalvoControl::CursorPos = [] { return QCursor::pos(); };

namespace {

TShiftState shiftOf(const QMouseEvent* e) {
  TShiftState s = 0;
  if (e->modifiers() & Qt::ShiftModifier) s |= ssShift;
  if (e->modifiers() & Qt::AltModifier) s |= ssAlt;
  if (e->modifiers() & Qt::ControlModifier) s |= ssCtrl;
  // buttons() holds the buttons still down after the event, so the release of the left button
  // reaches MouseUp without ssLeft.
  if (e->buttons() & Qt::LeftButton) s |= ssLeft;
  return s;
}

TMouseButton buttonOf(const QMouseEvent* e) {
  switch (e->button()) {
    case Qt::RightButton:
      return TMouseButton::mbRight;
    case Qt::MiddleButton:
      return TMouseButton::mbMiddle;
    default:
      // Extra buttons, such as back and forward, are reported as left too.
      return TMouseButton::mbLeft;
  }
}

}  // namespace

TtalvoControl::TtalvoControl(QWidget* parent)
    : QWidget(parent), scratch_(1, 1, QImage::Format_ARGB32_Premultiplied), canvas_(&scratch_) {
  font_.OnChange = [this] { Invalidate(); };
  // Without tracking, Qt sends move events while a button is held but not for plain hovering.
  setMouseTracking(true);
}

// Runs after the destructors of derived classes; one that must silence notifications earlier calls
// BeginDestroy itself.
TtalvoControl::~TtalvoControl() { destroying_ = true; }

void TtalvoControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
  setGeometry(ALeft, ATop, std::max(0, AWidth), std::max(0, AHeight));
}

void TtalvoControl::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  // The old shortcut is released before a new one is grabbed, or its key would stay taken; 0
  // stands for none. The caption "&Open" grabs Alt+O, which comes back through event() and
  // DialogChar.
  if (shortcut_ != 0) releaseShortcut(shortcut_);
  const QKeySequence mnemonic = QKeySequence::mnemonic(QString::fromStdString(caption));
  shortcut_ = mnemonic.isEmpty() ? 0 : grabShortcut(mnemonic);
  TextChanged();
  Invalidate();
}

void TtalvoControl::SetColor(TColor color) {
  if (color == color_) return;
  color_ = color;
  Invalidate();
}

void TtalvoControl::SetCursor(TCursor cursor) {
  cursor_ = cursor;
  if (cursor == crHandPoint)
    setCursor(Qt::PointingHandCursor);
  else if (cursor == crArrow)
    setCursor(Qt::ArrowCursor);
  else
    unsetCursor();
}

TCanvas& TtalvoControl::Canvas() {
  // Outside a paint the target is the scratch image. The font is reset to the control's on every
  // call, so a font set on the canvas lasts until the next Canvas().
  if (!painting_) canvas_.SetTarget(&scratch_);
  canvas_.Font = font_;
  return canvas_;
}

QImage TtalvoControl::PaintToImage() {
  // A control of zero size still gets a 1 x 1 image, because a QPainter cannot draw on a null one.
  QImage image(std::max(1, width()), std::max(1, height()), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const bool wasPainting = painting_;
  painting_ = true;
  canvas_.SetTarget(&image);
  canvas_.Font = font_;
  // Pen and brush start from their defaults, so nothing carries over from earlier drawing.
  canvas_.Pen = TPen();
  canvas_.Brush = TBrush();
  Paint();
  canvas_.SetTarget(&scratch_);
  painting_ = wasPainting;
  return image;
}

bool TtalvoControl::CursorOver() const {
  return isVisible() && rect().contains(mapFromGlobal(CursorPos()));
}

void TtalvoControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}

void TtalvoControl::MouseMove(TShiftState Shift, int X, int Y) {
  if (OnMouseMove) OnMouseMove(this, Shift, X, Y);
}

void TtalvoControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

void TtalvoControl::Click() {
  if (OnClick) OnClick(this);
}

bool TtalvoControl::DialogChar() { return false; }

void TtalvoControl::paintEvent(QPaintEvent*) {
  const QImage image = PaintToImage();
  QPainter painter(this);
  painter.drawImage(0, 0, image);
}

void TtalvoControl::mousePressEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  MouseDown(buttonOf(e), shiftOf(e), p.x(), p.y());
}

void TtalvoControl::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  MouseMove(shiftOf(e), p.x(), p.y());
}

void TtalvoControl::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  MouseUp(buttonOf(e), shiftOf(e), p.x(), p.y());
}

void TtalvoControl::enterEvent(QEnterEvent*) {
  if (!destroying_) MouseEnter();
}

void TtalvoControl::leaveEvent(QEvent*) {
  if (!destroying_) MouseLeave();
}

void TtalvoControl::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange && !destroying_) EnabledChanged();
  QWidget::changeEvent(e);
}

bool TtalvoControl::event(QEvent* e) {
  if (e->type() == QEvent::Shortcut) {
    if (!DialogChar()) return QWidget::event(e);
    return true;
  }
  return QWidget::event(e);
}

void SetUpWhiteFixedForm(QWidget& form, const std::string& caption, int width, int height) {
  form.setWindowTitle(QString::fromStdString(caption));
  form.setFixedSize(width, height);
  QPalette palette = form.palette();
  palette.setColor(QPalette::Window, Qt::white);
  form.setPalette(palette);
  form.setAutoFillBackground(true);
  form.setFont(TFont("Tahoma", 8, 0, clWindowText).ToQFont());
  // Without a primary screen the form keeps its position. A form 400 wide on a screen 1920 wide
  // starting at 0 lands at (1920 - 400) / 2 = 760.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    form.move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

QLabel* MakeFormLabel(QWidget* parent, int x, int y, int w, int h, const QString& text, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(x, y, w, h);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  return label;
}

}  // namespace nimbrel
