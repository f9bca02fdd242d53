// The hives of the built-in machine: SOFTWARE, SYSTEM and the user's NTUSER.DAT and UsrClass.dat,
// made from the .reg texts built into the program (data/registry/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace nimbrel::platform {

//! Creates each template hive of the machine folder at root that does not exist yet (existing
//! hives are kept). The user, profile, computer name and system root come from machine.json
//! (the template's defaults when it cannot be read). Failures leave the hive missing.
void createTemplateHives(const std::filesystem::path& machineRoot);

//! The built-in .reg text of a template hive ("SOFTWARE", "SYSTEM", "NTUSER", "UsrClass").
std::optional<std::string_view> templateHiveText(std::string_view name);

//! A template text with its {{NAME}} and {{EXPAND:text}} placeholders filled from state.
std::string fillTemplatePlaceholders(std::string_view text, const MachineState& state);

//! Where a user's UsrClass.dat lies (a Windows path): "Local Settings\Application Data" of the
//! profile before Windows Vista, "AppData\Local" since.
std::string userClassesHivePath(const MachineState& state);

}  // namespace nimbrel::platform
