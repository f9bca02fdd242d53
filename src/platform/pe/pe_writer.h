// A writer of resource-only PE DLLs (and program images of the same make): headers, one .rsrc
// section with the given resources and an optional version resource. Windows loads such a file
// as a resource library; PeImage reads it back. The file holds no code (its entry point is 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pe/pe_image.h"

namespace nimbrel::platform::pe {

//! One resource to write. Names are stored upper-cased, as the resource compiler stores them
//! (Windows looks names up without regard to case).
struct ResourceData {
  ResourceId type;
  ResourceId name;
  uint16_t language = 0x0409;
  std::string bytes;
};

//! A version resource: the fixed part and one string table.
struct VersionResource {
  FixedFileInfo fixed;
  uint16_t language = 0x0409;
  uint16_t codePage = 1200;                                  // UTF-16
  std::vector<std::pair<std::string, std::string>> strings;  // "FileDescription", "ProductName" ...
};

//! The four version parts as VS_FIXEDFILEINFO's two double words (major.minor, release.build).
inline std::pair<uint32_t, uint32_t> versionWords(uint16_t major, uint16_t minor, uint16_t release,
                                                  uint16_t build) {
  return {(uint32_t{major} << 16) | minor, (uint32_t{release} << 16) | build};
}

//! The bytes of a RT_VERSION resource (VS_VERSIONINFO with StringFileInfo and VarFileInfo). Block
//! lengths are 16 bits: the strings together must stay well under 64 KiB.
std::string buildVersionResource(const VersionResource& version);

//! The bytes of one RT_STRING block: up to 16 texts, counted UTF-16 (missing ones empty).
std::string buildStringBlock(const std::vector<std::string>& texts);

struct ResourceDllOptions {
  bool pe32plus = false;  // a 64-bit (x64) DLL instead of a 32-bit (i386) one
  uint32_t timeDateStamp = 0;
  //! A program image (.exe: no DLL flag, a program's image base) that holds only resources,
  //! as the demo machine's installed programs are; it has no code and never runs.
  bool program = false;
};

//! The bytes of a resource-only DLL holding the resources (and the version resource, as type
//! 16 name 1, when given). The header's checksum is set.
std::string buildResourceDll(const std::vector<ResourceData>& resources,
                             const std::optional<VersionResource>& version = {},
                             const ResourceDllOptions& options = {});

//! Writes buildResourceDll's bytes to path atomically.
std::error_code writeResourceDll(const std::filesystem::path& path,
                                 const std::vector<ResourceData>& resources,
                                 const std::optional<VersionResource>& version = {},
                                 const ResourceDllOptions& options = {});

//! The PE header checksum of a file's bytes (the CheckSum field at checkSumOffset is skipped).
uint32_t computePeChecksum(std::string_view bytes, uint64_t checkSumOffset);

}  // namespace nimbrel::platform::pe
