// Whole files of the host: replacement that never leaves a half-written file (the new bytes go to
// a temporary file beside the target, are flushed to disk, and take the target's place by one
// rename), and reading one whole. Paths are the host's; Windows paths go through files.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbrel::platform {

//! Writes bytes to path through a temporary file in the same folder, fsync and rename. The
//! folder is created when missing. A symbolic link at path is replaced, never followed.
//! Returns an error code instead of throwing; on failure the old file is untouched.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

//! The bytes of the file at path; nullopt (and ec set) when it cannot be opened or read.
std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::error_code& ec);

}  // namespace nimbrel::platform
