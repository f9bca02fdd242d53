/*
 * Gives a window a rounded, frameless shape and lets the user resize it by dragging zones along
 * its border. Changes to the shape or the enabled state end in Apply, which takes the mask off
 * and, when enabled, puts it on again. Resizing needs a mouse filter on the whole application,
 * which one helper holds at a time and only while it is both enabled and sizeable. The filter
 * turns each mouse position into a zone, remembers the zone of the press and computes the new
 * geometry from it on every move. Dragging the title zone changes nothing here.
 */
#include "products/nimbrel/view/talvoAdvMaskedFormHelper.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPolygon>
#include <algorithm>

namespace nimbrel {

namespace {

//! The one helper whose mouse filter is installed.
TtalvoAdvMaskedFormHelper* gHookOwner = nullptr;

// Both ends count as inside, so neighbouring zones overlap and the order of the tests in HitZone
// decides. A left border of width 0 is still hit at x = 0.
bool In(QPoint p, int left, int top, int right, int bottom) {
  return p.x() >= left && p.x() <= right && p.y() >= top && p.y() <= bottom;
}

// A maximum of 0 or of QWIDGETSIZE_MAX means no limit. The minimum is applied last and wins a
// conflict: value 100, minimum 80 and maximum 60 give 80.
int Clamp(int value, int minimum, int maximum) {
  if (maximum > 0 && maximum < QWIDGETSIZE_MAX && value > maximum) value = maximum;
  return std::max(value, minimum);
}

}  // namespace

// The host's own cursor is remembered, to be shown again wherever no resize cursor applies.
TtalvoAdvMaskedFormHelper::TtalvoAdvMaskedFormHelper(QWidget* hostForm) : host_(hostForm) {
  if (hostForm) savedCursor_ = hostForm->cursor().shape();
}

TtalvoAdvMaskedFormHelper::~TtalvoAdvMaskedFormHelper() {
  // Marked first: disabling lets go of the host's events and the mouse filter, and leaves the
  // host's mask, frame and visibility alone (the host may be going too).
  destroying_ = true;
  SetEnabled(false);
  Hook(false);
}

void TtalvoAdvMaskedFormHelper::SetEnabled(bool value) {
  if (value == enabled_) return;
  if (host_) {
    if (value) {
      host_->installEventFilter(this);  // re-applies the mask on every resize
    } else {
      host_->removeEventFilter(this);
    }
  }
  // Stored before the next two calls, because Apply reads it to decide whether the mask goes back
  // on.
  enabled_ = value;
  Hook(enabled_ && sizeable_);
  Apply();
}

// Switching off first frees the old host from filter, mask and frameless flag; the new host then
// gets the same enabled state.
void TtalvoAdvMaskedFormHelper::SetHostForm(QWidget* form) {
  if (form == host_) return;
  bool was = enabled_;
  SetEnabled(false);
  host_ = form;
  if (form) savedCursor_ = form->cursor().shape();
  SetEnabled(was);
}

void TtalvoAdvMaskedFormHelper::SetMaskCornerWidth(int value) {
  if (value == cornerWidth_) return;
  cornerWidth_ = value;
  Apply();
}

void TtalvoAdvMaskedFormHelper::SetMaskCornerHeight(int value) {
  if (value == cornerHeight_) return;
  cornerHeight_ = value;
  Apply();
}

void TtalvoAdvMaskedFormHelper::SetSizeable(bool value) {
  sizeable_ = value;
  // A resize cursor may be showing at this moment, and without the filter nothing would set it
  // back.
  if (!value && host_) host_->setCursor(savedCursor_);
  Hook(enabled_ && sizeable_);
}

// With these values DragFloor falls to 1 by 1, so only the host's own minimum limits a drag.
void TtalvoAdvMaskedFormHelper::ClearZones() {
  zones_ = TMaskedFormZones{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The first match wins, from corners over edges and title to client. With a 400 by 300 client, 10
// by 10 corners, a top border of 4 and a title of 20, (5,3) is the top left corner, (200,3) the
// top edge and (200,15) the title. An inactive window answers wlOutside everywhere, so a press on
// it starts no resize.
TWindowLocation TtalvoAdvMaskedFormHelper::HitZone(QPoint p, QSize client,
                                                   const TMaskedFormZones& z, bool foreground) {
  using L = TWindowLocation;
  if (!foreground) return L::wlOutside;
  const int w = client.width();
  const int h = client.height();
  if (In(p, 0, 0, z.TopLeftCornerWidth, z.TopLeftCornerHeight)) return L::wlTLCorner;
  if (In(p, w - z.TopRightCornerWidth, 0, w, z.TopRightCornerHeight)) return L::wlTRCorner;
  if (In(p, 0, h - z.BottomLeftCornerHeight, z.BottomLeftCornerWidth, h)) return L::wlBLCorner;
  if (In(p, w - z.BottomRightCornerWidth, h - z.BottomRightCornerHeight, w, h)) {
    return L::wlBRCorner;
  }
  if (In(p, 0, 0, w, z.TopBorderHeight)) return L::wlTopEdge;
  if (In(p, 0, h - z.BottomBorderHeight, w, h)) return L::wlBottomEdge;
  if (In(p, 0, 0, z.LeftBorderWidth, h)) return L::wlLeftEdge;
  if (In(p, w - z.RightBorderWidth, 0, w, h)) return L::wlRightEdge;
  if (In(p, 0, 0, w, z.TitleBarHeight)) return L::wlTitle;
  if (In(p, 0, 0, w, h)) return L::wlClient;
  return L::wlOutside;
}

Qt::CursorShape TtalvoAdvMaskedFormHelper::ZoneCursor(TWindowLocation zone, Qt::CursorShape saved) {
  using L = TWindowLocation;
  switch (zone) {
    case L::wlTitle:
      return Qt::ArrowCursor;
    case L::wlLeftEdge:
    case L::wlRightEdge:
      return Qt::SizeHorCursor;
    case L::wlTopEdge:
    case L::wlBottomEdge:
      return Qt::SizeVerCursor;
    case L::wlTLCorner:
    case L::wlBRCorner:
      return Qt::SizeFDiagCursor;
    case L::wlTRCorner:
    case L::wlBLCorner:
      return Qt::SizeBDiagCursor;
    case L::wlOutside:
    case L::wlClient:
      return saved;
  }
  return saved;
}

// The point is relative to the window's present top left corner, so for the right and bottom sides
// it is the new width or height itself. Zones that are not an edge or corner return the geometry
// unchanged.
QRect TtalvoAdvMaskedFormHelper::ResizedGeometry(TWindowLocation zone, QPoint p, QRect g,
                                                 QSize minimum, QSize maximum) {
  using L = TWindowLocation;
  // With left 100, width 400 and the pointer at x = 30, the width becomes 370 and the left 130. A
  // minimum of 380 stops it at width 380 and left 120, so the window does not drift once the limit
  // is reached.
  auto left = [&] {
    int width = Clamp(g.width() - p.x(), minimum.width(), maximum.width());
    g.setLeft(g.left() + (g.width() - width));  // the right edge stays where it is
  };
  auto right = [&] { g.setWidth(Clamp(p.x(), minimum.width(), maximum.width())); };
  auto top = [&] {
    int height = Clamp(g.height() - p.y(), minimum.height(), maximum.height());
    g.setTop(g.top() + (g.height() - height));
  };
  auto bottom = [&] { g.setHeight(Clamp(p.y(), minimum.height(), maximum.height())); };
  switch (zone) {
    case L::wlLeftEdge:
      left();
      break;
    case L::wlRightEdge:
      right();
      break;
    case L::wlTopEdge:
      top();
      break;
    case L::wlBottomEdge:
      bottom();
      break;
    case L::wlTLCorner:
      // A corner joins two sides; one changes only the vertical and the other only the horizontal
      // values, so their order does not matter.
      top();
      left();
      break;
    case L::wlTRCorner:
      top();
      right();
      break;
    case L::wlBLCorner:
      bottom();
      left();
      break;
    case L::wlBRCorner:
      bottom();
      right();
      break;
    case L::wlOutside:
    case L::wlClient:
    case L::wlTitle:
      break;
  }
  return g;
}

// Borders of 4 on each side and corners 20 wide give a width of 41, as the widest pair counts.
QSize TtalvoAdvMaskedFormHelper::DragFloor(const TMaskedFormZones& z) {
  // One pixel more than the zones of both sides take: whatever the drag, an edge or corner is
  // left to grab.
  const int width = std::max({z.LeftBorderWidth + z.RightBorderWidth,
                              z.TopLeftCornerWidth + z.TopRightCornerWidth,
                              z.BottomLeftCornerWidth + z.BottomRightCornerWidth, 0});
  const int height = std::max({z.TopBorderHeight + z.BottomBorderHeight,
                               z.TopLeftCornerHeight + z.BottomLeftCornerHeight,
                               z.TopRightCornerHeight + z.BottomRightCornerHeight, 0});
  return {width + 1, height + 1};
}

// The corner sizes are full diameters and are halved to radii: 20 by 10 gives radii of 10 and 5. A
// region works in whole pixels, so the curve is rounded to integer points.
QRegion TtalvoAdvMaskedFormHelper::MaskRegion(QSize size, int cornerWidth, int cornerHeight) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, size.width(), size.height()), cornerWidth / 2.0,
                      cornerHeight / 2.0);
  return QRegion(path.toFillPolygon().toPolygon());
}

void TtalvoAdvMaskedFormHelper::SetFlags(bool frameless) {
  // The host is a guarded pointer: taken once, it is the window tested and changed.
  QWidget* host = host_.data();
  if (host == nullptr) return;
  // Before the native window exists the flag is merely stored, with nothing to hide or show again.
  if (!host->testAttribute(Qt::WA_WState_Created)) {
    host->setWindowFlag(Qt::FramelessWindowHint, frameless);
    return;
  }
  // Changing the flag hides a window, so an unchanged state must leave here; this lets a resize
  // renew the mask without the window blinking.
  if (host->windowFlags().testFlag(Qt::FramelessWindowHint) == frameless) return;
  bool visible = host->isVisible();
  host->setWindowFlag(Qt::FramelessWindowHint, frameless);
  if (visible) host->show();  // changing the flags hides a window
}

void TtalvoAdvMaskedFormHelper::RemoveMask() {
  if (!host_) return;
  host_->clearMask();
  SetFlags(false);
  host_->update();
}

void TtalvoAdvMaskedFormHelper::ApplyMask() {
  if (!host_) return;
  SetFlags(true);
  host_->setMask(MaskRegion(host_->size(), cornerWidth_, cornerHeight_));
}

// Starting from the unmasked state lets disabling and changing the corners share one path.
void TtalvoAdvMaskedFormHelper::Apply() {
  if (destroying_ || !host_) return;
  RemoveMask();
  if (enabled_) ApplyMask();
}

// The filter sits on the application because mouse events go to the child widgets, where a filter
// on the host would not see them. Without an application object the state stays unhooked, so a
// later call can try again.
void TtalvoAdvMaskedFormHelper::Hook(bool on) {
  if (on == hooked_) return;
  if (QCoreApplication::instance() == nullptr) return;
  if (on) {
    // The former owner is unhooked through its own method, so that its state stays right. It does
    // not return by itself; it hooks again when its own settings are next applied.
    if (gHookOwner && gHookOwner != this) gHookOwner->Hook(false);
    qApp->installEventFilter(this);
    gHookOwner = this;
  } else {
    qApp->removeEventFilter(this);
    if (gHookOwner == this) gHookOwner = nullptr;
  }
  hooked_ = on;
}

bool TtalvoAdvMaskedFormHelper::eventFilter(QObject* watched, QEvent* event) {
  QWidget* host = host_.data();
  if (host == nullptr) return false;
  if (watched == host && event->type() == QEvent::Resize && enabled_) {
    ApplyMask();
    return false;
  }
  if (!hooked_ || !sizeable_) return false;
  // The application filter also sees objects that are not widgets, and widgets of other windows
  // such as popups; both are passed over.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != host) return false;
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseMove) {
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  // Going through global coordinates gives the same host position whichever child received the
  // event.
  QPoint p = host->mapFromGlobal(mouse->globalPosition().toPoint());
  bool foreground = host->isActiveWindow();
  TWindowLocation zone = HitZone(p, host->size(), zones_, foreground);
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
    // The zone of the press governs the whole drag, even after the pointer has left that zone.
    dragOrigin_ = zone;
    host->setCursor(ZoneCursor(zone, savedCursor_));
  } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
    // wlClient is a zone that ResizedGeometry does not act on, so it stands for "no drag".
    dragOrigin_ = TWindowLocation::wlClient;
  } else if (type == QEvent::MouseMove) {
    if (!(mouse->buttons() & Qt::LeftButton)) {
      host->setCursor(ZoneCursor(zone, savedCursor_));
    } else {
      QRect g =
          ResizedGeometry(dragOrigin_, p, host->geometry(),
                          host->minimumSize().expandedTo(DragFloor(zones_)), host->maximumSize());
      // A pointer beyond the limits keeps giving the same rectangle, which is not set again. A
      // real change of size brings a resize event, and that renews the mask.
      if (g != host->geometry()) host->setGeometry(g);
    }
  }
  return false;  // the event always goes on
}

}  // namespace nimbrel
