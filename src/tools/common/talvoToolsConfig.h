// The tools' own settings, built into the program (data/tools/tools-config.json).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

//! A text setting of the tools' config; empty when the config has no such text.
std::string ToolsSetting(std::string_view key);

}  // namespace nimbrel
