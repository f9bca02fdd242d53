// A writer of new, empty regf hive files: a base block and one bin holding the root key and its
// security cell. What goes into the hive afterwards is written through the hive store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbrel::platform {

//! The bytes of an empty hive whose root key is named rootName (Windows names the roots of its
//! hives like "CMI-CreateHive{...}" or "ROOT"; any ASCII name up to 255 characters serves).
//! fileName goes into the base block's file-name field (the hive's path as Windows records
//! it, last 31 characters kept). timeStamp is a FILETIME for the header and the root key.
std::string emptyHiveBytes(std::string_view rootName, std::string_view fileName,
                           uint64_t timeStamp);

//! Writes an empty hive to path through a temporary file and a rename.
std::error_code writeEmptyHive(const std::filesystem::path& path,
                               std::string_view rootName = "ROOT", std::string_view fileName = {});

//! The base block's checksum: XOR of its first 127 little-endian double words (0 becomes 1,
//! 0xFFFFFFFF becomes 0xFFFFFFFE).
uint32_t regfHeaderChecksum(std::string_view header);

}  // namespace nimbrel::platform
