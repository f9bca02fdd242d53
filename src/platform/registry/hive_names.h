// Key and value names as the registry layer carries them, and as hivex may be given them.
//
// A hive stores a name as Latin-1 or as UTF-16 units, and Windows takes any units: an unpaired
// surrogate is a name Windows lists, opens and deletes like any other. The layer carries names
// as UTF-8 text in the lossless form below, which round-trips every sequence of units:
//
//   - a code point (a unit, or a pair of surrogates) is its UTF-8;
//   - an unpaired surrogate u is U+FDD0 followed by U+E000 + (u - 0xD800);
//   - U+FDD0 itself is U+FDD0 U+FDD0.
//
// U+FDD0 is a noncharacter, which Unicode keeps for a program's own use; so the text is valid
// UTF-8 (pages, JSON and files take it), and a name without unpaired surrogates or U+FDD0 is its
// plain UTF-8. An U+FDD0 followed by anything else reads as U+FDD0.
//
// hivex cannot take such names (it converts names through iconv, which refuses an unpaired
// surrogate, and it walks a key's names to delete it). While hivex holds a changed hive, each
// stored name with an unpaired surrogate is replaced by a stand-in of the same length, its
// surrogates moved into the private-use area; HivexNames translates between the two and puts the
// stored names back into the file hivex writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nimbrel::platform {

//! The lossless text of a name's UTF-16 units.
std::string nameToUtf8(std::u16string_view units);
//! The units a lossless text stands for (malformed UTF-8 becomes U+FFFD, as toUtf16 does).
std::u16string nameToUtf16(std::string_view name);
//! Appends the lossless text of one unit or code point c (a code point of a surrogate pair, an
//! unpaired surrogate, or a plain unit).
void appendNameCodePoint(std::string& out, char32_t c);
//! How many bytes appendNameCodePoint appends for c.
constexpr size_t nameCodePointLength(char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return 6;
  if (c == 0xFDD0) return 6;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
bool hasUnpairedSurrogate(std::u16string_view units);

//! Walks the used cells of a hive image's bins (as many as the base block counts, each bin's
//! header checked; the walk stops at the first bin or cell that does not fit) and calls
//! visit(cell offset, cell length) for each.
template <typename Visit>
void forEachUsedCell(std::span<const uint8_t> image, Visit&& visit);
//! For each key node ("nk") and value ("vk") cell whose name lies inside it:
//! visit(cell offset, name offset, stored name length in bytes, stored as UTF-16).
template <typename Visit>
void forEachNamedCell(std::span<const uint8_t> image, Visit&& visit);

//! The stand-ins of one hive while hivex holds it (see the head of this file).
class HivexNames {
 public:
  //! Reads image (the bytes hivex is to be given) for what hivex cannot take: stored UTF-16
  //! names with an unpaired surrogate, and values of no data kept outside their cell (length 0
  //! without the inline mark; hivex refuses to read them and to delete a key holding either).
  //! When there are any, patched is a copy of image with each such name replaced by its stand-in
  //! and each such value marked inline (the same empty data); else patched is left empty. False
  //! when a name has no free stand-in (each form is a name of the hive already): the hive cannot
  //! be changed through hivex.
  bool prepare(std::span<const uint8_t> image, std::string& patched);

  //! A name hivex answered, in the layer's form.
  std::string fromHivex(std::string_view name) const;
  //! A name of the layer as hivex is to be given it; false when it cannot be (a name that is
  //! the stand-in of another one, or an odd name with no free stand-in).
  bool toHivex(std::string_view name, std::string& out);

  //! Puts the stored names back into a hive hivex wrote (in place: same lengths), and mends the
  //! hashes of the subkey lists that point at the keys whose names were put back.
  void restore(std::span<uint8_t> image) const;
  bool empty() const { return originals_.empty(); }

 private:
  //! A stand-in for units (which hold unpaired surrogates); empty when none is free.
  std::u16string standInFor(const std::u16string& units);

  std::unordered_map<std::u16string, std::u16string> originals_;  // stand-in -> stored units
  std::unordered_map<std::u16string, std::u16string> standIns_;   // stored units -> stand-in
  //! Upper-cased names of the hive (and names given since) with units where stand-ins live, so
  //! that no stand-in equals a real name.
  std::unordered_set<std::u16string> privateNames_;
};

// ---- implementation of the template -------------------------------------------------------

namespace hive_names_detail {
uint32_t le32(std::span<const uint8_t> b, size_t at);
uint16_t le16(std::span<const uint8_t> b, size_t at);
}  // namespace hive_names_detail

template <typename Visit>
void forEachUsedCell(std::span<const uint8_t> image, Visit&& visit) {
  using hive_names_detail::le32;
  constexpr size_t kBase = 0x1000;
  if (image.size() < kBase + 0x20) return;
  const size_t end = std::min<size_t>(image.size(), kBase + size_t{le32(image, 0x28)});
  for (size_t bin = kBase; bin + 0x20 <= end;) {
    if (image[bin] != 'h' || image[bin + 1] != 'b' || image[bin + 2] != 'i' ||
        image[bin + 3] != 'n')
      return;
    const size_t binSize = le32(image, bin + 8);
    if (binSize < 0x1000 || binSize % 0x1000 != 0 || binSize > end - bin) return;
    for (size_t cell = bin + 0x20; cell + 4 <= bin + binSize;) {
      const auto size = static_cast<int32_t>(le32(image, cell));
      const size_t length =
          size < 0 ? static_cast<size_t>(-static_cast<int64_t>(size)) : static_cast<size_t>(size);
      if (length < 8 || length % 4 != 0 || length > bin + binSize - cell) return;
      if (size < 0) visit(cell, length);
      cell += length;
    }
    bin += binSize;
  }
}

template <typename Visit>
void forEachNamedCell(std::span<const uint8_t> image, Visit&& visit) {
  using hive_names_detail::le16;
  forEachUsedCell(image, [&](size_t cell, size_t length) {
    const uint8_t a = image[cell + 4], b = image[cell + 5];
    if (a == 'n' && b == 'k' && length >= 4 + 76) {
      const size_t nameLength = le16(image, cell + 4 + 72);
      if (nameLength <= length - 4 - 76)
        visit(cell, cell + 4 + 76, nameLength, (le16(image, cell + 4 + 2) & 0x0020) == 0);
    } else if (a == 'v' && b == 'k' && length >= 4 + 20) {
      const size_t nameLength = le16(image, cell + 4 + 2);
      if (nameLength <= length - 4 - 20)
        visit(cell, cell + 4 + 20, nameLength, (le16(image, cell + 4 + 16) & 0x0001) == 0);
    }
  });
}

}  // namespace nimbrel::platform
