/*
 * Answers text settings from a JSON resource built into the program, parsed once on the first call
 * and then kept; a missing or malformed resource counts as an empty object, so lookups give empty
 * text.
 */
#include "tools/common/talvoToolsConfig.h"

#include <nlohmann/json.hpp>

#include "resources/toolscommon.h"

namespace nimbrel {

std::string ToolsSetting(std::string_view key) {
  static const nlohmann::json config = [] {
    auto bytes = resources::toolscommon().find("RCDATA", "TOOLSCONFIG");
    if (!bytes) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }();
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace nimbrel
