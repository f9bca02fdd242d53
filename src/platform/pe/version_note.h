// The version note of the project's own executables: Linux programs have no PE version resource,
// so each executable of the build carries its version in an ELF section ".nimbrel.version"
// (cmake/NimbrelVersionNote.cmake writes it from the CMake project version). The note holds
//
//   "NBLVER01"                 8 bytes, the magic
//   major, minor, release, build   four little-endian 16-bit numbers
//   length                     a little-endian 16-bit byte count
//   FileVersion                that many bytes of text ("0.1.0.0"), then padding
//
// Read back it answers like a PE version resource (VS_FIXEDFILEINFO and a "FileVersion"
// string), so the file-version helpers read an own program the way they read a Windows one.
// The note also tells the command runner that a file of the machine is an own program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/pe/pe_image.h"

namespace nimbrel::platform::pe {

inline constexpr std::string_view kVersionNoteSection = ".nimbrel.version";
inline constexpr std::string_view kVersionNoteMagic = "NBLVER01";

//! Parses the note's bytes (the section's content); nullopt when they are not a note.
std::optional<VersionInfo> parseVersionNote(std::string_view bytes);
//! Finds the note section of a 64-bit little-endian ELF image and parses it; nullopt for any
//! other file, a malformed header or a missing section. Every offset and length is checked
//! against the bytes the source has.
std::optional<VersionInfo> readVersionNote(const ByteSource& source);
//! The same for a file (a Linux path).
std::optional<VersionInfo> readFileVersionNote(const std::filesystem::path& path);

}  // namespace nimbrel::platform::pe
