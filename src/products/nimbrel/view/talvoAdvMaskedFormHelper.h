// Rounded corners for a borderless window and, optionally, resizing by its edges and corners
// although it has no frame. While enabled, the host window has no caption and its shape is a
// rounded rectangle (corner ellipses MaskCornerWidth x MaskCornerHeight), kept after every
// resize. With Sizeable, a mouse filter of the thread watches the presses and moves over the host
// and resizes it by the zone the press began in.
#pragma once

#include <QCursor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QWidget>

namespace nimbrel {

enum class TWindowLocation {
  wlOutside,
  wlClient,
  wlTitle,
  wlLeftEdge,
  wlRightEdge,
  wlTopEdge,
  wlBottomEdge,
  wlTLCorner,
  wlTRCorner,
  wlBLCorner,
  wlBRCorner,
};

//! The sizes of the zones.
struct TMaskedFormZones {
  int TopBorderHeight = 5, BottomBorderHeight = 5, RightBorderWidth = 5, LeftBorderWidth = 5;
  int TopLeftCornerHeight = 10, TopLeftCornerWidth = 10, TopRightCornerHeight = 10,
      TopRightCornerWidth = 10, BottomLeftCornerHeight = 10, BottomLeftCornerWidth = 10,
      BottomRightCornerHeight = 10, BottomRightCornerWidth = 10;
  int TitleBarHeight = 20;
};

class TtalvoAdvMaskedFormHelper final : public QObject {
  Q_OBJECT
 public:
  explicit TtalvoAdvMaskedFormHelper(QWidget* hostForm = nullptr);
  ~TtalvoAdvMaskedFormHelper() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  QWidget* HostForm() const { return host_; }
  void SetHostForm(QWidget* form);
  //! True while the helper's mouse filter is installed.
  bool Hooked() const { return hooked_; }
  int MaskCornerWidth() const { return cornerWidth_; }
  int MaskCornerHeight() const { return cornerHeight_; }
  void SetMaskCornerWidth(int value);
  void SetMaskCornerHeight(int value);
  bool Sizeable() const { return sizeable_; }
  void SetSizeable(bool value);
  TMaskedFormZones& Zones() { return zones_; }
  //! Sets every border, corner and title size to 0.
  void ClearZones();

  //! The zone of a client point: the first of TL, TR, BL, BR corner, top, bottom, left, right
  //! edge, title bar that holds it (edges inclusive), else the client; wlOutside when the form is
  //! not the foreground window or the point is outside.
  static TWindowLocation HitZone(QPoint clientPos, QSize clientSize, const TMaskedFormZones& zones,
                                 bool foreground);
  //! The cursor of a zone (saved: the cursor before the helper changed it).
  static Qt::CursorShape ZoneCursor(TWindowLocation zone, Qt::CursorShape saved);
  //! The host's new geometry when the press began in zone and the mouse is at clientPos now;
  //! minimum and maximum sizes apply (a maximum of 0 or QWIDGETSIZE_MAX is none).
  static QRect ResizedGeometry(TWindowLocation zone, QPoint clientPos, QRect geometry,
                               QSize minimum, QSize maximum);
  //! The smallest size a drag leaves the host (below its own minimum size only when that is
  //! larger): one pixel more than the zones of two opposite sides.
  static QSize DragFloor(const TMaskedFormZones& zones);
  //! The window region of the mask for a size.
  static QRegion MaskRegion(QSize size, int cornerWidth, int cornerHeight);

  TWindowLocation DragOrigin() const { return dragOrigin_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Apply();
  void RemoveMask();
  void ApplyMask();
  void Hook(bool on);
  void SetFlags(bool frameless);

  QPointer<QWidget> host_;
  bool enabled_ = false;
  bool sizeable_ = true;
  bool hooked_ = false;
  bool destroying_ = false;
  int cornerWidth_ = 0;
  int cornerHeight_ = 0;
  TMaskedFormZones zones_;
  TWindowLocation dragOrigin_ = TWindowLocation::wlClient;
  Qt::CursorShape savedCursor_ = Qt::ArrowCursor;
};

}  // namespace nimbrel
