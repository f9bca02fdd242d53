// "A module's resources": one lookup for the program's own resources (embedded at build time)
// and for the resources of a PE file read as data (a resource library such as the common theme
// library or the page libraries). Nothing of a PE file is loaded as code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pe/pe_image.h"
#include "platform/resources.h"

namespace nimbrel::platform::pe {

class ModuleResources {
 public:
  virtual ~ModuleResources() = default;
  //! The bytes of the resource of that type and name. Types and names are texts as a program
  //! passes them: "RCDATA" or "#10" or "10" for a numbered type, "1" or "#1" for a numbered
  //! name, anything else a name compared without regard to case. A language is honoured where
  //! the module has several (a PE file); otherwise the first one is given.
  virtual std::optional<std::string> find(std::string_view type, std::string_view name,
                                          std::optional<uint16_t> language = {}) const = 0;
  //! (type, name) texts of every resource, numbers as decimal text.
  virtual std::vector<std::pair<std::string, std::string>> list() const = 0;
};

//! The resources of one embedded table (kept alive by the caller; generated tables are static).
std::unique_ptr<ModuleResources> embeddedModule(const ResourceTable& table);
//! The program's own resources: every table registered with registerProgramResources.
std::unique_ptr<ModuleResources> programModule();
//! The resources of a parsed PE image.
std::unique_ptr<ModuleResources> peModule(PeImage image);
//! Opens a PE file for its resources only; nullptr when it is not a readable PE file.
std::unique_ptr<ModuleResources> openResourceModule(const std::filesystem::path& path);

}  // namespace nimbrel::platform::pe
