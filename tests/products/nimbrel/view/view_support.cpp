/*
 * Turns the asynchronous web engine and the program's main loop into calls that a test can write
 * one after another. WaitUntil is the core: it pumps both loops until a condition holds, and Spin
 * and RunScript are built on it. EnsureTestApplication has to run before widgets or pages are
 * made. The remaining helpers find and unpack the built page library and save pictures of widgets.
 */
#include "view_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QPixmap>
#include <QVariant>
#include <QWebEnginePage>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/main_loop.h"
#include "platform/pe/module_resources.h"
#include "products/nimbrel/view/NBLViewWindows.h"

namespace nimbrel::test {

namespace {

//! Frees the application object after the last test, while the program still runs.
class ApplicationEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { ShutdownNBLApplication(); }
};

// The variable exists only to run the registration before main. GoogleTest takes ownership of the
// environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace

void EnsureTestApplication() {
  // Qt reads this variable when the application object is created, so it must be set first; the 1
  // overrides a value from the caller's environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EnsureNBLApplication();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Asks once more, since the condition may have come true after the loop's check.
    if (std::chrono::steady_clock::now() > end) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    platform::mainLoop().processPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Spin(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  // The limit is twice the time so that the condition ends the wait: 200 ms of spinning may take
  // up to 400 ms.
  WaitUntil([&] { return std::chrono::steady_clock::now() > end; }, time + time);
}

std::optional<nlohmann::json> RunScript(QWebEnginePage* page, const std::string& code) {
  // Shared with the callback, which may still run after a time-out has ended this function.
  auto done = std::make_shared<bool>(false);
  auto value = std::make_shared<std::string>();
  page->runJavaScript(
      QString::fromStdString("JSON.stringify((function(){ return (" + code + "); })())"),
      [done, value](const QVariant& result) {
        *value = result.toString().toStdString();
        *done = true;
      });
  if (!WaitUntil([&] { return *done; }, std::chrono::milliseconds(10000))) return std::nullopt;
  if (value->empty()) return nlohmann::json();
  auto parsed = nlohmann::json::parse(*value, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json();
  return parsed;
}

std::filesystem::path ViewPageLibrary() {
  std::filesystem::path path = std::filesystem::path(NIMBREL_BINARY_DIR) / "web" / "nblebhtml.dll";
  return std::filesystem::exists(path) ? path : std::filesystem::path();
}

int UnpackPageLibrary(const std::filesystem::path& library, const std::filesystem::path& folder) {
  auto module = platform::pe::openResourceModule(library);
  // An unreadable library counts as 0 files, the same as one without pages.
  if (!module) return 0;
  std::filesystem::create_directories(folder);
  int count = 0;
  for (const auto& [type, name] : module->list()) {
    // Resource types are listed as text; 23 is RT_HTML.
    if (type != "23") continue;
    auto bytes = module->find(type, name);
    if (!bytes) continue;
    std::ofstream out(folder / name, std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    ++count;
  }
  return count;
}

bool SaveScreenshot(QWidget* widget, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(NIMBREL_BINARY_DIR) / "artifacts" / "view";
  std::filesystem::create_directories(dir);
  QPixmap picture = widget->grab();
  return !picture.isNull() &&
         picture.save(QString::fromStdString((dir / (name + ".png")).string()), "PNG");
}

}  // namespace nimbrel::test
