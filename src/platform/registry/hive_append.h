// New keys written into a regf hive image in one pass.
//
// hivex adds a key by looking through every sibling for its name and copying the parent's whole
// subkey list, so adding many keys under one parent costs the square of their number. The hive
// store therefore collects the keys it creates and writes them here at once: each new key node
// is appended in new 4 KiB hive bins, and each parent that gets children has its subkey list
// written once, its old and new children merged in the order Windows keeps them (names compared
// upper-cased, unit by unit), as lh lists (the hash Windows uses: each upper-cased unit added to
// 37 times the hash before). A list of more than kLeafEntries children (what one bin holds) is
// split into leaves under an ri list. A new key takes its parent's security cell (whose reference
// count grows) and a Latin-1 name when every unit of its name fits, else its UTF-16LE units, as
// hivex writes them; the parent's subkey count and longest subkey name grow, and its old list
// cells are marked free.
//
// Every cell read from the image (the parents, their lists and security cells) is checked
// against the bytes there are: one that is not what it should be leaves the image as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbrel::platform {

//! A parent given as kNewKeyParent + i is the i-th key of the same call (an earlier one).
inline constexpr size_t kNewKeyParent = size_t{1} << 62;
//! The entries of one lh list: a leaf of this many fills one 4 KiB bin.
inline constexpr size_t kLeafEntries = 507;

struct NewHiveKey {
  size_t parent = 0;  // a key node of the image (its cell's offset in the file), or kNewKeyParent+i
  std::string name;   // UTF-8, as hivex would be given it; not one of the parent's names
  uint64_t time = 0;  // the last-write time (FILETIME)
};

//! Appends keys to image (a hive hivex wrote: its bins end where the file ends). The new keys'
//! nodes in the order given, or nullopt (image unchanged) when a parent, its list or its
//! security cell is damaged, a parent is no key, a name is empty or longer than 255 units, or a
//! parent would get more children than its list can hold.
std::optional<std::vector<size_t>> appendHiveKeys(std::string& image,
                                                  std::span<const NewHiveKey> keys);

}  // namespace nimbrel::platform
