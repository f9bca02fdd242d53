/*
 * Merges a built-in JSON object with the one in an optional file and answers key lookups from the
 * result. The first read loads both under a mutex that later reads and ReloadConfig also take, so
 * threads share one loaded copy. A source that is absent or malformed adds nothing and raises no
 * error.
 */
#include "products/nimbrel/NBLConfig.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "resources/nimbrel_config.h"

namespace nimbrel {

namespace {

struct Config {
  std::mutex mutex;
  std::optional<nlohmann::json> values;
};

Config& config() {
  static Config c;
  return c;
}

nlohmann::json load() {
  nlohmann::json values = nlohmann::json::object();
  if (auto builtIn = resources::nimbrel_config().find("RCDATA", "CONFIG")) {
    // With exceptions switched off, bad JSON yields a discarded value, which the is_object test
    // turns away.
    auto parsed = nlohmann::json::parse(*builtIn, nullptr, false);
    if (parsed.is_object()) values = std::move(parsed);
  }
  if (const char* file = std::getenv("NIMBREL_CONFIG"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    auto overrides = nlohmann::json::parse(in, nullptr, false);
    // Merging works on top-level keys: a nested object in the file replaces the built-in one
    // whole.
    if (overrides.is_object()) values.update(overrides);
  }
  return values;
}

}  // namespace

std::string ConfigValue(std::string_view key) {
  auto& c = config();
  std::lock_guard lock(c.mutex);
  if (!c.values) c.values = load();
  auto it = c.values->find(std::string(key));
  return it != c.values->end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t ConfigInteger(std::string_view key, int64_t fallback) {
  auto& c = config();
  std::lock_guard lock(c.mutex);
  if (!c.values) c.values = load();
  auto it = c.values->find(std::string(key));
  if (it == c.values->end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "250" gives 250, while "250ms" or a value beyond 64 bits
    // gives the fallback.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return fallback;
}

std::string ProgramPassPhrase() { return ConfigValue("passPhrase"); }

void ReloadConfig() {
  auto& c = config();
  std::lock_guard lock(c.mutex);
  c.values.reset();
}

}  // namespace nimbrel
