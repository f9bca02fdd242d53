/*
 * Checks the helper that gives a frameless window its rounded mask and mouse resizing. The zone,
 * cursor and geometry functions are static, so the first two tests feed them plain numbers without
 * a window. The later tests attach a helper to a real widget, where a press picks a zone, moves
 * resize from it and a release ends the drag. Switching the helper on or off changes the widget's
 * flags, mask and mouse filter together, and destroying it with its window must not touch the
 * frame.
 */
#include "products/nimbrel/view/talvoAdvMaskedFormHelper.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "view_support.h"

namespace nimbrel {
namespace {

using L = TWindowLocation;
using H = TtalvoAdvMaskedFormHelper;

TEST(MaskedFormHelperTest, HitZones) {
  TMaskedFormZones zones;  // borders 5, corners 10, title 20
  const QSize client(200, 100);
  struct Case {
    QPoint p;
    L zone;
  };
  // Limits are inclusive and corners win over edges, edges over the title. With client width 200
  // and border 5, x = 195 is the right edge and 194 is client; y = 5 is the top edge, 6 to 20 the
  // title and 21 client. The point (200, 100) still counts as inside.
  const std::vector<Case> cases = {
      {{0, 0}, L::wlTLCorner},      {{10, 10}, L::wlTLCorner},   {{195, 5}, L::wlTRCorner},
      {{3, 95}, L::wlBLCorner},     {{200, 100}, L::wlBRCorner}, {{100, 0}, L::wlTopEdge},
      {{100, 5}, L::wlTopEdge},     {{100, 6}, L::wlTitle},      {{100, 20}, L::wlTitle},
      {{100, 96}, L::wlBottomEdge}, {{5, 50}, L::wlLeftEdge},    {{6, 50}, L::wlClient},
      {{195, 50}, L::wlRightEdge},  {{194, 50}, L::wlClient},    {{100, 21}, L::wlClient},
      {{201, 50}, L::wlOutside},    {{-1, 50}, L::wlOutside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(H::HitZone(c.p, client, zones, true), c.zone) << c.p.x() << "," << c.p.y();
  }
  // With the last argument false, even a corner point is reported as outside.
  EXPECT_EQ(H::HitZone({0, 0}, client, zones, false), L::wlOutside);
  EXPECT_EQ(H::ZoneCursor(L::wlLeftEdge, Qt::IBeamCursor), Qt::SizeHorCursor);
  EXPECT_EQ(H::ZoneCursor(L::wlTRCorner, Qt::IBeamCursor), Qt::SizeBDiagCursor);
  // Outside the resize zones the caller's own cursor comes back unchanged.
  EXPECT_EQ(H::ZoneCursor(L::wlClient, Qt::IBeamCursor), Qt::IBeamCursor);
}

TEST(MaskedFormHelperTest, ResizingKeepsTheOppositeEdge) {
  const QRect g(100, 50, 300, 200);
  const QSize min(120, 80), max(0, 0);
  // The point is relative to the window's top left. At x = -40 the left edge moves 40 pixels out,
  // so the width is 300 + 40 = 340; the zero maximum sets no limit.
  QRect left = H::ResizedGeometry(L::wlLeftEdge, {-40, 10}, g, min, max);
  EXPECT_EQ(left.right(), g.right());
  EXPECT_EQ(left.width(), 340);
  // The raw width would be 300 - 250 = 50. The minimum raises it to 120, and the left edge has to
  // give way so that the right one stays.
  QRect tooSmall = H::ResizedGeometry(L::wlLeftEdge, {250, 10}, g, min, max);
  EXPECT_EQ(tooSmall.width(), 120);
  EXPECT_EQ(tooSmall.right(), g.right());
  QRect top = H::ResizedGeometry(L::wlTopEdge, {0, 20}, g, min, max);
  EXPECT_EQ(top.bottom(), g.bottom());
  EXPECT_EQ(top.height(), 180);
  // For the bottom right corner the point itself is the new size, 350 x 260, and the maximum then
  // cuts the width to 320.
  QRect br = H::ResizedGeometry(L::wlBRCorner, {350, 260}, g, min, QSize(320, 1000));
  EXPECT_EQ(br.topLeft(), g.topLeft());
  EXPECT_EQ(br.size(), QSize(320, 260));
  EXPECT_EQ(H::ResizedGeometry(L::wlTitle, {1, 1}, g, min, max), g);
}

TEST(MaskedFormHelperTest, RoundedCornersStayAfterResizes) {
  test::EnsureTestApplication();
  QWidget form;
  form.resize(200, 100);
  H helper(&form);
  helper.SetMaskCornerWidth(6);
  helper.SetMaskCornerHeight(6);
  helper.SetSizeable(false);
  helper.SetEnabled(true);
  form.show();
  EXPECT_FALSE(helper.Hooked());  // not sizeable: no mouse filter
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::FramelessWindowHint));
  // The second size shows that the mask is rebuilt on a resize: one left at 200 x 100 would not
  // contain the new centre top, (160, 0), correctly cut for 320 x 240 corners.
  for (QSize size : {QSize(200, 100), QSize(320, 240)}) {
    form.resize(size);
    test::Spin(std::chrono::milliseconds(50));
    QRegion mask = form.mask();
    EXPECT_FALSE(mask.contains(QPoint(0, 0)));
    EXPECT_FALSE(mask.contains(QPoint(size.width() - 1, size.height() - 1)));
    EXPECT_TRUE(mask.contains(QPoint(size.width() / 2, 0)));
    EXPECT_TRUE(mask.contains(QPoint(size.width() / 2, size.height() / 2)));
  }
  // Changing this on an enabled helper takes effect at once, without enabling it again.
  helper.SetSizeable(true);
  EXPECT_TRUE(helper.Hooked());
  helper.SetEnabled(false);
  EXPECT_FALSE(helper.Hooked());
  EXPECT_TRUE(form.mask().isEmpty());
  EXPECT_FALSE(form.windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST(MaskedFormHelperTest, DraggingAnEdgePastTheOppositeOneLeavesAZoneToGrab) {
  test::EnsureTestApplication();
  QWidget form;
  form.setGeometry(100, 100, 200, 120);
  H helper(&form);
  helper.SetEnabled(true);  // sizeable, default zones
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  // Takes a point in window coordinates and maps it to the screen at the moment of sending, so it
  // follows a window that has moved. A move names no button of its own and carries the held one in
  // the button set. sendEvent returns after handling, so the geometry can be read straight away.
  auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), QPointF(form.mapToGlobal(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(&form, &event);
  };
  const QSize floor = H::DragFloor(helper.Zones());
  EXPECT_EQ(floor, QSize(21, 21));
  struct Case {
    QPoint press, to;
    QSize size;
  };
  // Left edge far past the right one, top edge past the bottom, then the left edge grabbed
  // again on the narrow window and dragged out.
  const Case cases[] = {{{2, 60}, {500, 60}, {21, 120}},
                        {{10, 2}, {10, 400}, {21, 21}},
                        {{2, 15}, {-80, 15}, {101, 21}}};
  // Each case starts from the geometry the one before left: 200 x 120 becomes 21 x 120, then 21 x
  // 21. In the last, x = -80 widens the window by 80 to 101, so the pointer's position counts, not
  // its distance from the press.
  for (const Case& c : cases) {
    const QRect before = form.geometry();
    mouse(QEvent::MouseButtonPress, c.press, Qt::LeftButton);
    mouse(QEvent::MouseMove, c.to, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, c.to, Qt::NoButton);
    EXPECT_EQ(form.size(), c.size) << c.press.x() << "," << c.press.y();
    EXPECT_EQ(form.geometry().bottomRight(), before.bottomRight()) << "the opposite edges stay";
  }
}

TEST(MaskedFormHelperTest, DestroyingAShownEnabledHostShowsItNoMore) {
  test::EnsureTestApplication();
  std::vector<QEvent::Type> seen;
  //! A window that owns its helper, as the view and the toaster do, and is freed while shown.
  class Host : public QWidget {
   public:
    explicit Host(std::vector<QEvent::Type>& seen) : seen_(seen) {}
    // The body runs before the members and the QWidget base are destroyed, so recording starts
    // ahead of the helper's end.
    ~Host() override { dying_ = true; }
    H helper{this};

   protected:
    bool event(QEvent* e) override {
      if (dying_) seen_.push_back(e->type());
      return QWidget::event(e);
    }

   private:
    std::vector<QEvent::Type>& seen_;
    bool dying_ = false;
  };
  {
    auto host = std::make_unique<Host>(seen);
    host->resize(200, 100);
    host->helper.SetMaskCornerWidth(6);
    host->helper.SetMaskCornerHeight(6);
    host->helper.SetSizeable(false);
    host->helper.SetEnabled(true);
    host->show();
    test::Spin(std::chrono::milliseconds(20));
    ASSERT_TRUE(host->isVisible());
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), QEvent::Show), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), QEvent::Hide), 0)
      << "the frame is left as it is (changing a shown window's flags hides it)";
}

}  // namespace
}  // namespace nimbrel
