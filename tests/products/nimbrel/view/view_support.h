// Helpers of the view tests: the application object on the offscreen platform, waits that keep
// Qt and the main loop running, synchronous page scripts, the built page libraries.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QWebEnginePage;
class QWidget;

namespace nimbrel::test {

//! The application object, on the offscreen platform.
void EnsureTestApplication();
//! Runs Qt events and the main loop until cond holds or timeout passes; the last cond.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
//! Runs Qt events and the main loop for a while.
void Spin(std::chrono::milliseconds time);
//! Runs code in the page and answers its value as JSON (nullopt on time-out).
std::optional<nlohmann::json> RunScript(QWebEnginePage* page, const std::string& code);
//! The built view page library (nblebhtml.dll); empty when it has not been built.
std::filesystem::path ViewPageLibrary();
//! Writes every RT_HTML resource of a page library into folder, under its name; the count.
int UnpackPageLibrary(const std::filesystem::path& library, const std::filesystem::path& folder);
//! <build>/artifacts/view/<name>.png; false when the picture could not be written.
bool SaveScreenshot(QWidget* widget, const std::string& name);

}  // namespace nimbrel::test
