/*
 * Settings are merged once, on the first lookup, from the built-in JSON and an optional override
 * file, then served from memory under a lock. A later change to the file or the environment
 * variable has no effect until the program restarts.
 */
#include "products/ravelininstall/RVLConfig.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "resources/ravelininstall_config.h"

namespace nimbrel {

namespace {

nlohmann::json load() {
  nlohmann::json values = nlohmann::json::object();
  if (auto builtIn = resources::ravelininstall_config().find("RCDATA", "CONFIG")) {
    // With exceptions off, malformed JSON comes back as a discarded value, which is_object()
    // rejects, so the empty object stays.
    auto parsed = nlohmann::json::parse(*builtIn, nullptr, false);
    if (parsed.is_object()) values = std::move(parsed);
  }
  if (const char* file = std::getenv("NIMBREL_INSTALLER_CONFIG"); file != nullptr && *file) {
    std::ifstream in(file, std::ios::binary);
    auto overrides = nlohmann::json::parse(in, nullptr, false);
    // An unreadable file also parses as discarded and leaves the built-in values; otherwise
    // top-level keys are replaced one by one.
    if (overrides.is_object()) values.update(overrides);
  }
  return values;
}

}  // namespace

std::string RVLConfigValue(std::string_view key) {
  static std::mutex mutex;
  static std::optional<nlohmann::json> values;
  std::lock_guard lock(mutex);
  if (!values) values = load();
  auto it = values->find(std::string(key));
  return it != values->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace nimbrel
