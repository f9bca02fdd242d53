// Recovery of a dirty hive from its transaction logs, in memory, as Windows does when it loads
// the hive.
//
// Windows writes a hive's changes to a transaction log first and to the hive afterwards: the
// base block's primary sequence number is raised before the hive is written and its secondary
// one after, so a hive whose two numbers differ (or whose base block fails its checksum) was left
// in the middle of a write, and its last changes are only in the logs beside it:
//
//   - <hive>.LOG (Windows XP) or <hive>.LOG1 and <hive>.LOG2 (Vista to 8) in the old format: a
//     copy of the base block (file type 1), a dirty vector ("DIRT" and a bitmap of the 512-byte
//     pages of the hive bins) and the dirty pages in the order of their bits. It applies when its
//     two sequence numbers are equal and its last-written time is the hive's (when the hive's
//     base block fails its checksum: the time that block still holds, or its first bin's).
//   - <hive>.LOG1 and <hive>.LOG2 from Windows 8.1 on in the new format: a copy of the base block
//     (file type 6) and log entries ("HvLE", each at a 512-byte boundary) that carry a sequence
//     number, the size of the hive bins, dirty page references and pages, and two Marvin32
//     hashes. The entries from the one numbered as the hive's secondary sequence number on, in
//     unbroken order across both files, are applied; a hash or size that does not check ends the
//     recovery at the entry before.
//
// A log whose base block, dirty vector or pages do not check, that does not fit the hive, that
// holds no entry the hive is waiting for, or whose result the caller's check refuses, is ignored,
// with a note naming the file (an empty log, which Windows keeps as <hive>.LOG beside the other
// two, gets none). Neither the hive nor a log is ever written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

//! True when a hive's base block says a write did not finish: its checksum fails or its primary
//! and secondary sequence numbers differ. A file too short for a base block is not dirty.
bool hiveIsDirty(std::span<const uint8_t> hive);

//! What recovery did with each log it looked at.
struct HiveLogNote {
  std::filesystem::path log;
  bool applied = false;
  std::string what;  //!< "3 log entries applied", "ignored: its checksum fails", ...
};

//! The dirty hive's bytes with its logs applied, its base block marked clean (both sequence
//! numbers the last one applied, checksum computed); nullopt when no log applied (the hive is
//! then read as it stands). logs are the log files' bytes by name, in the order they are looked
//! at (LOG1, LOG2, then LOG).
struct HiveLogFile {
  std::filesystem::path path;
  std::string bytes;
};
//! refuses, when given, checks a recovered image: empty when it is a readable hive, else why
//! not; a log whose result it refuses is ignored (the next one is tried).
using HiveCheck = std::function<std::string(const std::string& image)>;
std::optional<std::string> recoverHive(std::span<const uint8_t> hive,
                                       const std::vector<HiveLogFile>& logs,
                                       std::vector<HiveLogNote>& notes,
                                       const HiveCheck& refuses = {});

//! The logs beside a hive file (names compared without regard to case, as on Windows): the
//! paths of <hive>.LOG1, <hive>.LOG2 and <hive>.LOG that exist, in that order.
std::vector<std::filesystem::path> hiveLogPaths(const std::filesystem::path& hive);

//! Marvin32 of data with a 64-bit seed, as the new log format hashes its entries.
uint64_t marvin32(std::span<const uint8_t> data, uint64_t seed);
//! The seed of the log entries' hashes.
constexpr uint64_t kHiveLogHashSeed = 0x82EF4D887A4E55C5ULL;

}  // namespace nimbrel::platform
