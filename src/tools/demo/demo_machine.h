// The demo machine: a Windows installation with something for every check to find, built into a
// machine folder from the text template in data/demo (see docs/demo-machine.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::demo {

enum class Variant { Win7, WinXP, Win10 };

//! "win7", "xp" or "win10" (any case); nullopt for other names.
std::optional<Variant> variantFromName(std::string_view name);
std::string variantName(Variant variant);

//! The template folder: $NIMBREL_DEMO_TEMPLATE when set, else data/demo of the source tree.
std::filesystem::path defaultTemplateDir();

struct MakeOptions {
  Variant variant = Variant::Win7;
  std::filesystem::path templateDir = defaultTemplateDir();
  //! Plants the damage of the data drive image (dirty flag, lost cluster chain).
  bool plantDamage = true;
  //! Removes an existing machine folder first (only one that holds machine.json, or is empty).
  bool recreate = false;
};

//! One line of the file manifest (data/demo/files.txt).
struct ManifestEntry {
  std::string kind;  // file, dir, lnk, sqlite, recycle, pe
  std::string path;  // Windows path, placeholders filled
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> field(std::string_view name) const;
};

//! Placeholders of the manifest ({PROFILE}, {APPDATA}, ...) for a variant.
std::string fillManifestPlaceholders(std::string_view text, Variant variant,
                                     const std::string& userProfile, const std::string& userSid);

//! Parses manifest text: "kind | path | name=value | ...", "#" comments. Throws
//! std::runtime_error naming the line of an entry it cannot read.
std::vector<ManifestEntry> parseManifest(std::string_view text);

//! Builds the demo machine at root. A folder that already holds a machine is kept as it is
//! (false) unless options.recreate; true when the machine was built. Throws std::runtime_error
//! when the template cannot be read or a step fails. The machine is current while it is built;
//! afterwards no machine is current (the next Machine::current() opens the default folder).
bool makeDemoMachine(const std::filesystem::path& root, const MakeOptions& options = {});

//! The clusters of a file in the root folder of a FAT32 image, in chain order (empty when not
//! found). Name is the 8.3 name as stored ("BIG     BIN").
std::vector<uint32_t> fat32RootFileChain(const std::filesystem::path& image,
                                         std::string_view name83);
//! The same of an image's bytes; every offset is checked against them (empty when damaged).
std::vector<uint32_t> fat32RootFileChainOfBytes(const std::string& image, std::string_view name83);

}  // namespace nimbrel::demo
