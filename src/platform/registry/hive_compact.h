// Compaction of a regf hive: the cells its keys reach, packed into fresh hive bins.
//
// hivex never reuses a cell it frees: every change of a key's values writes all of them anew at
// the end of the hive, and a deleted key's cells stay behind as free space. The hive store
// therefore compacts a hive it commits once the free space passes a bound, so that repairs never
// grow a hive beyond what it holds plus that slack.
//
// Reached from the root key: key nodes, their subkey lists (lf, lh, li, ri), value lists, values,
// their data (one cell, or a big-data record with its segment list and segments), class names
// and security cells (with the neighbours of their list). Every cell is copied as it stands, in
// the order it is reached (a key's lists and values near it), and the offsets it holds are
// changed to the cells' new places; the base block keeps every field but the root's offset, the
// size of the hive bins and the checksum. A reached cell that is not what it should be (free,
// outside the bins, of the wrong kind or too short for its entries) stops the compaction: the
// hive is then left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbrel::platform {

//! The bytes of the free cells in the hive bins of image (0 when image is no hive).
size_t hiveFreeBytes(std::span<const uint8_t> image);

//! image with only the cells its keys reach, in new bins; nullopt when a reached cell is damaged.
std::optional<std::string> compactHive(std::span<const uint8_t> image);

}  // namespace nimbrel::platform
