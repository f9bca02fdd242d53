/*
 * Keeps the settings as one JSON object in memory and mirrors it to an enciphered file. The
 * constructor loads the file once; after that a getter reads memory only, has convert turn the
 * stored value into the wanted type and falls back to its default when the key is absent or the
 * value does not convert. Setters go through SetValue, which changes the object and at once saves
 * the whole of it. Instance creates the shared store on first use without a lock, and FreeInstance
 * destroys it, so references taken earlier must not be used afterwards.
 */
#include "products/nimbrel/talvoNBLSettingsTool.h"

#include <cmath>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "products/nimbrel/NBLConfig.h"

namespace nimbrel {

namespace {

std::unique_ptr<TNBLSettingsTool>& instanceSlot() {
  static std::unique_ptr<TNBLSettingsTool> slot;
  return slot;
}

// A member converted as the JSON library's rules allow; nullopt when it cannot be.
template <typename T>
std::optional<T> convert(const nlohmann::json& value);

template <>
std::optional<std::string> convert(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// Numbers and numeric text count as true unless they are zero: 2 and "0.5" give true, "0" gives
// false. Empty text, and text with anything left after the number such as "1x", give nullopt, so
// GetBool returns its fallback.
template <>
std::optional<bool> convert(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end != nullptr && *end == '\0') return d != 0.0;
  }
  return std::nullopt;
}

template <>
std::optional<int64_t> convert(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2 to the 63rd, about 9.223e18, because casting a double outside
    // the int64_t range is undefined. The cast drops the fraction, so 3.9 becomes 3.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end != nullptr && *end == '\0') return n;
  }
  return std::nullopt;
}

}  // namespace

TNBLSettingsTool& TNBLSettingsTool::Instance() {
  auto& slot = instanceSlot();
  if (!slot) slot = std::make_unique<TNBLSettingsTool>(CommonDataFolder() + "NBL\\");
  return *slot;
}

void TNBLSettingsTool::FreeInstance() { instanceSlot().reset(); }

TNBLSettingsTool::TNBLSettingsTool(std::string folder) : folder_(std::move(folder)) {
  LoadSettings();
}

void TNBLSettingsTool::LoadSettings() {
  settings_ = nlohmann::json::object();
  std::string text;
  if (!LoadEncryptedTextFile(FileName(), ProgramPassPhrase(), text)) {
    // Missing or undecipherable: every read gives its default.
    if (platform::fileExists(FileName())) LogLine("Settings file could not be deciphered");
    return;
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, parse gives a discarded value for malformed text. is_object is
  // false for that as well as for a valid array or number, so settings_ then stays the empty
  // object set above.
  if (parsed.is_object()) {
    settings_ = std::move(parsed);
  } else {
    LogLine("Settings file could not be read; defaults are used");
  }
}

void TNBLSettingsTool::SaveSettings() {
  // A failed write leaves the value set in memory; the next successful save writes it.
  SaveEncryptedTextFile(FileName(), settings_.dump(), ProgramPassPhrase());
}

void TNBLSettingsTool::SetValue(const char* key, nlohmann::json value) {
  settings_[key] = std::move(value);
  SaveSettings();
}

std::string TNBLSettingsTool::GetText(const char* key, const char* fallback) const {
  auto it = settings_.find(key);
  if (it == settings_.end()) return fallback;
  return convert<std::string>(*it).value_or(fallback);
}

bool TNBLSettingsTool::GetBool(const char* key, bool fallback) const {
  auto it = settings_.find(key);
  if (it == settings_.end()) return fallback;
  return convert<bool>(*it).value_or(fallback);
}

int64_t TNBLSettingsTool::GetInt(const char* key, int64_t fallback) const {
  auto it = settings_.find(key);
  if (it == settings_.end()) return fallback;
  return convert<int64_t>(*it).value_or(fallback);
}

TDateTime TNBLSettingsTool::GetTime(const char* key) const {
  // A missing key and a stored 0 both read as date 0.
  int64_t seconds = GetInt(key, 0);
  return seconds == 0 ? 0.0 : UnixToDateTime(seconds);
}

void TNBLSettingsTool::SetFirstRun() {
  if (GetFirstRun() != 0.0) return;
  SetValue("firstrun", DateTimeToUnix(Now()));
}

void TNBLSettingsTool::SetDismissed() { SetValue("dismissed", DateTimeToUnix(Now())); }

}  // namespace nimbrel
