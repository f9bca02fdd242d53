/*
 * Creates the program's Qt application on demand and runs the main loop around it. The window
 * factory calls EnsureNBLApplication before it makes a widget, which Qt requires. RunNBLMainLoop
 * starts on the platform loop alone and moves over to Qt's loop once the application exists.
 * ShutdownNBLApplication destroys the application and empties the shared holder.
 */
#include "products/nimbrel/view/NBLViewWindows.h"

#include <unistd.h>
#include <QApplication>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/main_loop.h"
#include "products/nimbrel/view/NBLProgress.h"
#include "products/nimbrel/view/UNulContainer.h"
#include "products/nimbrel/view/talvoNBLViewForm.h"

namespace nimbrel {

namespace {

//! The application object. Its holder is never destroyed with the program's statics (a web engine
//! cannot be torn down from exit handlers): ShutdownNBLApplication frees it while the program still
//! runs.
std::unique_ptr<QApplication>& application() {
  static auto* holder = new std::unique_ptr<QApplication>();
  return *holder;
}

// A variable set to an empty text counts as unset.
bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

class TNBLWindowFactory final : public INBLWindowFactory {
 public:
  std::unique_ptr<INBLProgressIntf> CreateView(INBLProgressIntf& form,
                                               const std::string& /*viewPagePath*/) override {
    EnsureNBLApplication();
    return std::make_unique<TfrmNBLView>(&form);
  }
  std::unique_ptr<INBLProgressIntf> CreateProgressWindow(INBLProgressIntf& /*form*/) override {
    EnsureNBLApplication();
    return std::make_unique<TfrmNBLProgress>();
  }
};

}  // namespace

std::unique_ptr<INBLWindowFactory> MakeNBLWindowFactory() {
  return std::make_unique<TNBLWindowFactory>();
}

QApplication& EnsureNBLApplication() {
  auto& app = application();
  if (app) return *app;
  if (!HasEnv("QT_QPA_PLATFORM") && !HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Chromium will not start its sandbox as root, so it is switched off there unless the variable
  // already has a value.
  if (geteuid() == 0 && !HasEnv("QTWEBENGINE_DISABLE_SANDBOX")) {
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }
  RegisterNBLUrlSchemes();
  // Qt needs this attribute before the application is constructed.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // QApplication keeps references to argc and argv for its whole life, hence the statics.
  static int argc = 1;
  static char name[] = "nimbrel";
  static char* argv[] = {name, nullptr};
  app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the main form decides when the program ends
  return *app;
}

bool NBLApplicationExists() { return application() != nullptr; }

void ShutdownNBLApplication() { application().reset(); }

int RunNBLMainLoop() {
  auto& loop = platform::mainLoop();
  while (!NBLApplicationExists()) {
    // Waits at most a second: a timer due in 250 ms gives 250, one due in 5 s gives 1000.
    auto due = loop.nextTimerDue();
    auto wait =
        due ? std::min(*due, std::chrono::milliseconds(1000)) : std::chrono::milliseconds(1000);
    loop.waitForWork(wait);
    if (!loop.processPending()) return loop.runUntilQuit();
  }

  // Qt drives the platform loop from here on: new work wakes a queued pump, the next timer a
  // single-shot Qt timer; a quit request ends Qt's loop.
  struct Driver {
    std::atomic<bool> scheduled{false};
    std::atomic<bool> alive{true};
    QTimer timer;
  };
  auto driver = std::make_shared<Driver>();
  driver->timer.setSingleShot(true);
  auto pump = [&loop](const std::shared_ptr<Driver>& d) {
    if (!d->alive.load()) return;
    // Cleared before the work runs, so work that arrives during processPending can queue another
    // pump.
    d->scheduled.store(false);
    if (!loop.processPending()) {
      QCoreApplication::exit(0);
      return;
    }
    // The wait is capped at 60 s: for a timer due in 90 s the pump runs after 60 and sets the
    // remaining 30.
    if (auto due = loop.nextTimerDue()) {
      d->timer.start(
          static_cast<int>(std::min<std::chrono::milliseconds::rep>(due->count(), 60000)));
    } else {
      d->timer.stop();
    }
  };
  QApplication* app = application().get();
  QObject::connect(&driver->timer, &QTimer::timeout, app, [driver, pump] { pump(driver); });
  std::weak_ptr<Driver> weak = driver;
  auto schedule = [weak, app, pump] {
    auto d = weak.lock();
    // Several wakes before the pump runs leave one queued call, since only the first finds the
    // flag false.
    if (!d || d->scheduled.exchange(true)) return;
    QMetaObject::invokeMethod(
        app,
        [weak, pump] {
          if (auto locked = weak.lock()) pump(locked);
        },
        Qt::QueuedConnection);
  };
  loop.setWakeHandler(schedule);
  // Covers work queued before the handler was in place, and arms the first timer.
  schedule();
  QApplication::exec();
  loop.setWakeHandler(nullptr);
  driver->alive.store(false);
  driver->timer.stop();
  driver.reset();
  return loop.runUntilQuit();
}

}  // namespace nimbrel
