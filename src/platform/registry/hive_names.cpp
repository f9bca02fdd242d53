#include "platform/registry/hive_names.h"

#include <cstring>

#include "platform/text.h"

namespace nimbrel::platform {

namespace hive_names_detail {
// Assembles the bytes by hand, so the host's byte order does not matter. Nothing checks the range:
// the caller must know that at + 3 lies inside b.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace hive_names_detail

namespace {

using hive_names_detail::le16;
using hive_names_detail::le32;

constexpr char32_t kEscape = 0xFDD0;
constexpr char16_t kEscaped = 0xE000;  // an escaped surrogate u follows as kEscaped + (u - 0xD800)
// The stand-ins of an unpaired surrogate u: base + (u - 0xD800), in the private-use area; the
// first base whose stand-in is no name of the hive is taken.
constexpr char16_t kStandInBases[] = {0xE000, 0xE800, 0xF000};
constexpr char16_t kPrivateFirst = 0xE000, kPrivateLast = 0xF7FF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls f(code point) for each code point or unpaired surrogate of units.
template <typename F>
void forEachCodePoint(std::u16string_view units, F&& f) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // Only a high surrogate directly followed by a low one is joined: 0xD83D 0xDE00 gives 0x10000
    // + 0xF400 + 0x200 = 0x1F600. Otherwise the unit goes out alone and the next one is judged
    // afresh.
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      f(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      f(static_cast<char32_t>(u));
    }
  }
}

bool hasPrivateUnit(std::u16string_view units) {
  for (char16_t u : units)
    if (u >= kPrivateFirst && u <= kPrivateLast) return true;
  return false;
}

// Works unit by unit, so the length stays the same and surrogates, paired or not, pass unchanged.
std::u16string upperUnits(std::u16string_view units) {
  std::u16string out(units);
  for (char16_t& u : out)
    if (!isSurrogate(u)) u = static_cast<char16_t>(upperCodePoint(u));
  return out;
}

std::u16string unitsAt(std::span<const uint8_t> image, size_t at, size_t bytes) {
  std::u16string units(bytes / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(le16(image, at + 2 * i));
  return units;
}

// The hash an lh list keeps of a key's name: 37 × hash + each upper-cased unit.
uint32_t nameHash(std::u16string_view units) {
  // Wraps modulo 2^32. For "ab" the units count as 65 and 66, so the hash is 65 * 37 + 66 = 2471.
  uint32_t h = 0;
  for (char16_t u : units) h = h * 37 + (isSurrogate(u) ? u : upperCodePoint(u));
  return h;
}

}  // namespace

void appendNameCodePoint(std::string& out, char32_t c) {
  if (isSurrogate(c)) {
    appendUtf8(out, kEscape);
    appendUtf8(out, kEscaped + (c - 0xD800));
    return;
  }
  appendUtf8(out, c);
  // Doubled so that a real U+FDD0 before, say, U+E001 is not read back as the escaped surrogate
  // 0xD801.
  if (c == kEscape) appendUtf8(out, kEscape);
}

std::string nameToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  forEachCodePoint(units, [&](char32_t c) { appendNameCodePoint(out, c); });
  return out;
}

std::u16string nameToUtf16(std::string_view name) {
  const std::u16string plain = toUtf16(name);
  if (plain.find(static_cast<char16_t>(kEscape)) == std::u16string::npos) return plain;
  std::u16string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    const char16_t u = plain[i];
    if (u == kEscape && i + 1 < plain.size()) {
      const char16_t next = plain[i + 1];
      // Both units are consumed, so the second cannot start another escape: U+FDD0 U+FDD0 U+E001
      // reads as U+FDD0 U+E001.
      if (next == kEscape) {
        out.push_back(u);
        ++i;
        continue;
      }
      if (next >= kEscaped && next < kEscaped + 0x800) {
        out.push_back(static_cast<char16_t>(0xD800 + (next - kEscaped)));
        ++i;
        continue;
      }
    }
    out.push_back(u);
  }
  return out;
}

bool hasUnpairedSurrogate(std::u16string_view units) {
  bool found = false;
  forEachCodePoint(units, [&](char32_t c) { found |= isSurrogate(c); });
  return found;
}

std::u16string HivexNames::standInFor(const std::u16string& units) {
  if (auto it = standIns_.find(units); it != standIns_.end()) return it->second;
  for (char16_t base : kStandInBases) {
    std::u16string candidate;
    candidate.reserve(units.size());
    // Each unpaired surrogate becomes one unit and each pair is split into two again, so the
    // candidate is as long as units and can overwrite the name in place.
    forEachCodePoint(units, [&](char32_t c) {
      if (isSurrogate(c)) {
        candidate.push_back(static_cast<char16_t>(base + (c - 0xD800)));
      } else if (c >= 0x10000) {
        candidate.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        candidate.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        candidate.push_back(static_cast<char16_t>(c));
      }
    });
    const std::u16string upper = upperUnits(candidate);
    if (privateNames_.count(upper) != 0) continue;
    privateNames_.insert(upper);
    originals_.emplace(candidate, units);
    standIns_.emplace(units, candidate);
    return candidate;
  }
  return {};
}

bool HivexNames::prepare(std::span<const uint8_t> image, std::string& patched) {
  originals_.clear();
  standIns_.clear();
  privateNames_.clear();
  patched.clear();
  struct Odd {
    size_t name;
    std::u16string units;
  };
  std::vector<Odd> odd;
  std::vector<size_t> emptyValues;  // value cells whose no data is kept outside them
  forEachNamedCell(image, [&](size_t cell, size_t name, size_t length, bool utf16) {
    // Tested before the UTF-16 check, so that values with Latin-1 names are caught as well.
    if (image[cell + 4] == 'v' && le32(image, cell + 8) == 0) emptyValues.push_back(cell);
    if (!utf16 || length % 2 != 0) return;
    std::u16string units = unitsAt(image, name, length);
    if (const size_t nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    if (hasUnpairedSurrogate(units)) {
      odd.push_back({name, std::move(units)});
    } else if (hasPrivateUnit(units)) {
      privateNames_.insert(upperUnits(units));
    }
  });
  std::vector<std::u16string> standIns;
  standIns.reserve(odd.size());
  for (const Odd& o : odd) {
    standIns.push_back(standInFor(o.units));
    if (standIns.back().empty()) return false;
  }
  if (odd.empty() && emptyValues.empty()) return true;
  patched.assign(reinterpret_cast<const char*>(image.data()), image.size());
  // Byte 11 is the top byte of the little-endian data length at cell + 8, so a length of 0 becomes
  // 0x80000000.
  for (size_t cell : emptyValues) patched[cell + 11] = '\x80';  // the same empty data, inline
  for (size_t i = 0; i < odd.size(); ++i) {
    for (size_t u = 0; u < standIns[i].size(); ++u) {
      patched[odd[i].name + 2 * u] = static_cast<char>(standIns[i][u] & 0xFF);
      patched[odd[i].name + 2 * u + 1] = static_cast<char>(standIns[i][u] >> 8);
    }
  }
  return true;
}

std::string HivexNames::fromHivex(std::string_view name) const {
  // U+E000 to U+F7FF and U+FDD0 all start with byte 0xEE or 0xEF; other names are as hivex
  // gives them.
  if (name.find_first_of("\xEE\xEF") == std::string_view::npos) return std::string(name);
  const std::u16string units = toUtf16(name);
  if (auto it = originals_.find(units); it != originals_.end()) return nameToUtf8(it->second);
  return nameToUtf8(units);
}

bool HivexNames::toHivex(std::string_view name, std::string& out) {
  const std::u16string units = nameToUtf16(name);
  if (hasUnpairedSurrogate(units)) {
    const std::u16string standIn = standInFor(units);
    if (standIn.empty()) return false;
    out = toUtf8(standIn);
    return true;
  }
  if (hasPrivateUnit(units)) {
    // A real name in the stand-ins' range: never one of them, and kept from becoming one.
    const std::u16string upper = upperUnits(units);
    for (const auto& [standIn, original] : originals_)
      if (upperUnits(standIn) == upper) return false;
    privateNames_.insert(upper);
  }
  out = toUtf8(units);
  return true;
}

// Puts back names only; the inline marks prepare set on empty values stay.
void HivexNames::restore(std::span<uint8_t> image) const {
  if (originals_.empty()) return;
  std::unordered_map<size_t, uint32_t> hashes;  // restored key node -> its name's hash
  forEachNamedCell(image, [&](size_t cell, size_t name, size_t length, bool utf16) {
    if (!utf16 || length % 2 != 0) return;
    std::u16string units = unitsAt(image, name, length);
    if (const size_t nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    if (!hasPrivateUnit(units)) return;
    auto it = originals_.find(units);
    // The size must match because the units are written over the stored ones without moving
    // anything.
    if (it == originals_.end() || it->second.size() != units.size()) return;
    for (size_t i = 0; i < units.size(); ++i) {
      image[name + 2 * i] = static_cast<uint8_t>(it->second[i] & 0xFF);
      image[name + 2 * i + 1] = static_cast<uint8_t>(it->second[i] >> 8);
    }
    if (image[cell + 4] == 'n') hashes.emplace(cell, nameHash(it->second));
  });
  if (hashes.empty()) return;
  // A second walk, because a list may lie before the keys it points at.
  forEachUsedCell(image, [&](size_t cell, size_t length) {
    if (image[cell + 4] != 'l' || image[cell + 5] != 'h') return;
    const size_t count = le16(image, cell + 6);
    // Entries of 8 bytes follow an 8-byte head, so a 24-byte cell holds at most 2. A list that
    // claims more is left untouched.
    if (count > (length - 8) / 8) return;
    for (size_t i = 0; i < count; ++i) {
      const size_t entry = cell + 8 + i * 8;
      // Lists hold offsets from the first bin, while hashes is keyed from the start of the file:
      // entry 0x20 means the cell at 0x1020.
      auto it = hashes.find(0x1000 + size_t{le32(image, entry)});
      if (it == hashes.end()) continue;
      for (size_t b = 0; b < 4; ++b)
        image[entry + 4 + b] = static_cast<uint8_t>((it->second >> (8 * b)) & 0xFF);
    }
  });
}

}  // namespace nimbrel::platform
