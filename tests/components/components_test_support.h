// Shared by the controls' tests: a headless Qt application, pixel reading and screenshots.
#pragma once

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "components/talvoCanvas.h"
#include "components/talvoControl.h"
#include "support/test_support.h"

namespace nimbrel::test {

//! The application, started once on the offscreen platform.
inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "components_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* a = new QApplication(argc, argv);
    EnsureComponentFonts();
    return a;
  }();
  return *app;
}

//! The 0x00BBGGRR colour of a pixel of a painted control.
inline uint32_t px(const QImage& img, int x, int y) {
  const QRgb v = img.pixel(x, y);
  return RGB(qRed(v), qGreen(v), qBlue(v));
}

inline uint32_t rgbOf(TColor c) { return ColorToRGB(c); }

//! Saves a control's picture (over the window colour) under artifacts/components/.
inline void saveShot(const QImage& image, const std::string& name) {
  const std::filesystem::path dir = binaryDir() / "artifacts" / "components";
  std::filesystem::create_directories(dir);
  QImage out(image.size(), QImage::Format_RGB32);
  out.fill(QColor(0xF0, 0xF0, 0xF0));
  {
    QPainter p(&out);
    p.drawImage(0, 0, image);
  }
  out.save(QString::fromStdString((dir / (name + ".png")).string()));
}

//! Renders a whole widget tree (children included) and saves it.
inline void saveWidgetShot(QWidget& w, const std::string& name) {
  saveShot(w.grab().toImage(), name);
}

}  // namespace nimbrel::test
