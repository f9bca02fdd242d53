#include "platform/registry/hive_cells.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/byte_order.h"
#include "platform/registry/hive_names.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

// Cell offsets in the file count from the first bin, which follows the 4 KiB base block.
constexpr size_t kBase = 0x1000;
// What a key node, a value and a subkey list hold before their names or entries (from the cell's
// payload, past its size field).
constexpr size_t kKeyFixed = 76;
constexpr size_t kValueFixed = 20;
constexpr size_t kListFixed = 4;
// An ri list points to lists; one of lists is all Windows writes. Deeper nesting is damage.
constexpr int kMaxListDepth = 2;
// vk flag: the name is Latin-1 (else UTF-16LE). nk flag likewise.
constexpr uint16_t kValueCompName = 0x0001;
constexpr uint16_t kKeyCompName = 0x0020;
constexpr uint32_t kInlineData = 0x80000000u;
// A big-data record's segments carry this much each (the last one less); their cells are longer.
constexpr size_t kSegmentData = 16344;

// A list's two signature letters as get16 reads them.
constexpr uint16_t listKind(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) | (static_cast<uint8_t>(b) << 8));
}

bool signature(std::span<const uint8_t> payload, char a, char b) {
  return payload.size() >= 2 && payload[0] == static_cast<uint8_t>(a) &&
         payload[1] == static_cast<uint8_t>(b);
}

// The first byte of w (little-endian) that is a NUL or not ASCII, 8 when none is. (Below the
// first NUL no byte borrows, so the NUL test is exact there.)
inline size_t firstStop(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  return static_cast<size_t>(std::countr_zero(((w - kOnes) & ~w & kHigh) | (w & kHigh))) >> 3;
}

// The name as it stands when it is Latin-1 of ASCII characters only (up to its first NUL), which
// is its layer's form too: most names are. False for any other name. end: where the readable
// bytes around raw end (the file's); names with 16 bytes readable from each block are looked at
// 16 bytes at once (the bytes past the name only read, never used).
bool asciiName(std::span<const uint8_t> raw, bool latin1, std::string_view& out,
               const uint8_t* end = nullptr) {
  if (!latin1) return false;
  const uint8_t* const p = raw.data();
  const size_t n = raw.size();
  size_t used = 0;
  while (used < n && end != nullptr && end - (p + used) >= 16) {
    const uint64_t a = le64(p + used);
    const uint64_t b = le64(p + used + 8);
    const size_t inA = firstStop(a);
    const size_t stop = inA < 8 ? inA : 8 + firstStop(b);
    used += stop;
    // The name ends (or holds a byte that is not ASCII) here, or past its length.
    if (stop < 16) break;
  }
  while (used < n && p[used] != 0 && p[used] < 0x80) ++used;
  if (used < n && p[used] != 0) return false;
  out = {reinterpret_cast<const char*>(p), std::min(used, n)};
  return true;
}

// The layer's form of a stored name (hive_names.h: UTF-8, unpaired surrogates and U+FDD0
// escaped) and its length, or false for a UTF-16 name of an odd number of bytes. The name ends at
// its first NUL. Without out only the length is wanted.
bool decodeName(std::span<const uint8_t> raw, bool latin1, std::string* out, size_t& length,
                const uint8_t* end = nullptr) {
  length = 0;
  const bool counting = out == nullptr;
  if (!counting) out->clear();
  if (latin1) {
    // Most names are plain ASCII: one pass to find the end, one copy.
    if (std::string_view ascii; asciiName(raw, latin1, ascii, end)) {
      length = ascii.size();
      // (out is empty: appending skips the general replace that assign takes)
      if (!counting) out->append(ascii);
      return true;
    }
    for (uint8_t c : raw) {
      if (c == 0) break;
      length += utf8EncodedLength(c);
      if (!counting) appendUtf8(*out, c);
    }
    return true;
  }
  if (raw.size() % 2 != 0) return false;
  for (size_t i = 0; i < raw.size(); i += 2) {
    uint32_t c = get16(raw, i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A pair is one code point; a surrogate without its other half is kept as it is.
      if (c <= 0xDBFF && i + 4 <= raw.size()) {
        const uint32_t low = get16(raw, i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      length += nameCodePointLength(c);
      if (!counting) appendNameCodePoint(*out, c);
      continue;
    }
    if (c == 0xFDD0) {
      length += nameCodePointLength(c);
      if (!counting) appendNameCodePoint(*out, c);
      continue;
    }
    length += utf8EncodedLength(c);
    if (!counting) appendUtf8(*out, c);
  }
  return true;
}

}  // namespace

// Copies bytes (at most capacity of them) to to: in 16-byte blocks when both ends have room for
// them (the file's bytes past the data are copied too, into to's spare room), which saves a
// call whose branches depend on the length.
inline void HiveCells::copyShort(std::span<const uint8_t> bytes, uint8_t* to,
                                 size_t capacity) const {
  const size_t n = bytes.size();
  const size_t blocks = (n + 15) & ~size_t{15};
  if (blocks <= capacity && static_cast<size_t>(end() - bytes.data()) >= blocks) {
    for (size_t at = 0; at < n; at += 16) std::memcpy(to + at, bytes.data() + at, 16);
  } else if (n != 0) {
    std::memcpy(to, bytes.data(), n);
  }
}

namespace {

// Where a key node's or a value's name lies in its cell: its length field, its flags field and
// the flag that marks it Latin-1, and where it starts.
struct NameField {
  size_t lengthAt;
  size_t flagsAt;
  uint16_t latin1Flag;
  size_t start;
};
constexpr NameField kKeyName{72, 2, kKeyCompName, kKeyFixed};
constexpr NameField kValueName{2, 16, kValueCompName, kValueFixed};

// The stored bytes of a cell's name and whether they are Latin-1; false when the length the
// cell records runs past it.
bool nameBytes(std::span<const uint8_t> cell, const NameField& field, std::span<const uint8_t>& raw,
               bool& latin1) {
  const size_t stored = get16(cell, field.lengthAt);
  if (stored > cell.size() - field.start) return false;
  raw = cell.subspan(field.start, stored);
  latin1 = (get16(cell, field.flagsAt) & field.latin1Flag) != 0;
  return true;
}

bool readName(std::span<const uint8_t> cell, const NameField& field, std::string* out,
              size_t& length, const uint8_t* end) {
  std::span<const uint8_t> raw;
  bool latin1 = false;
  return nameBytes(cell, field, raw, latin1) && decodeName(raw, latin1, out, length, end);
}

}  // namespace

// A read-only mapping of a whole file, unmapped with the reader.
struct HiveCells::Mapping {
  void* address = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (address != MAP_FAILED) ::munmap(address, size);
  }
};

HiveCells::HiveCells(std::span<const uint8_t> bytes) { init(bytes); }

void HiveCells::init(std::span<const uint8_t> bytes) {
  bytes_ = bytes;
  root_ = 0;
  if (bytes_.size() < kBase || std::memcmp(bytes_.data(), "regf", 4) != 0) return;
  const size_t root = kBase + get32(bytes_, 0x24);
  if (!keyCell(root).empty()) root_ = root;
}

HiveCells::~HiveCells() = default;

std::unique_ptr<HiveCells> HiveCells::map(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<HiveCells> cells = map(fd, error);
  ::close(fd);
  if (!cells) error = path.string() + ": " + error;
  return cells;
}

std::unique_ptr<HiveCells> HiveCells::map(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (st.st_size <= 0) {
    error = "empty file";
    return nullptr;
  }
  auto mapping = std::make_unique<Mapping>();
  mapping->size = static_cast<size_t>(st.st_size);
  mapping->address = ::mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping->address == MAP_FAILED) {
    error = std::string("cannot map: ") + std::strerror(errno);
    return nullptr;
  }
  auto cells = std::make_unique<HiveCells>(
      std::span<const uint8_t>(static_cast<const uint8_t*>(mapping->address), mapping->size));
  cells->mapping_ = std::move(mapping);
  return cells;
}

std::unique_ptr<HiveCells> HiveCells::own(std::string image) {
  auto cells = std::make_unique<HiveCells>(std::span<const uint8_t>());
  cells->image_ = std::move(image);
  cells->init({reinterpret_cast<const uint8_t*>(cells->image_.data()), cells->image_.size()});
  return cells;
}

inline std::span<const uint8_t> HiveCells::cell(size_t offset, size_t min) const {
  if (offset < kBase || offset % 4 != 0 || bytes_.size() < 4 || offset > bytes_.size() - 4)
    return {};
  const auto size = static_cast<int32_t>(get32(bytes_, offset));
  if (size >= 0) return {};  // a free cell
  const size_t length = static_cast<size_t>(-static_cast<int64_t>(size));
  if (length < 4 + min || length > bytes_.size() - offset) return {};
  return bytes_.subspan(offset + 4, length - 4);
}

inline std::span<const uint8_t> HiveCells::keyCell(size_t node) const {
  std::span<const uint8_t> c = cell(node, kKeyFixed);
  return signature(c, 'n', 'k') ? c : std::span<const uint8_t>();
}

std::span<const uint8_t> HiveCells::valueCell(size_t value) const {
  std::span<const uint8_t> c = cell(value, kValueFixed);
  return signature(c, 'v', 'k') ? c : std::span<const uint8_t>();
}

bool HiveCells::childCount(size_t node, size_t& count) const {
  std::span<const uint8_t> nk = keyCell(node);
  if (nk.empty()) return false;
  count = get32(nk, 20);
  return true;
}

bool HiveCells::counts(size_t node, size_t& children, size_t& values) const {
  std::span<const uint8_t> nk = keyCell(node);
  if (nk.empty()) return false;
  children = get32(nk, 20);
  values = get32(nk, 36);
  return true;
}

template <typename Entry>
bool HiveCells::appendChildren(size_t list, int depth, std::vector<Entry>& out,
                               std::vector<std::string>* names) const {
  std::span<const uint8_t> c = cell(list, kListFixed);
  if (c.empty()) return false;
  const size_t count = get16(c, 2);
  // (one reading of the signature, its kinds told apart without a branch each)
  const uint16_t kind = get16(c, 0);
  const bool hashed = (kind == listKind('l', 'f')) | (kind == listKind('l', 'h'));
  const bool indirect = kind == listKind('r', 'i');
  if (!(hashed | indirect | (kind == listKind('l', 'i')))) return false;
  const size_t step = hashed ? 8 : 4;
  if (count > (c.size() - kListFixed) / step) return false;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kBase + get32(c, kListFixed + i * step);
    if (indirect) {
      if (depth + 1 >= kMaxListDepth || !appendChildren(at, depth + 1, out, names)) return false;
      continue;
    }
    std::span<const uint8_t> nk = keyCell(at);
    if (nk.empty()) return false;
    // names holds at least out.size() strings: the ones filled, then the caller's old ones.
    if (names && out.size() == names->size()) names->emplace_back();
    if constexpr (std::is_same_v<Entry, Child>) {
      // names is given; its name read once, kept as a view when it is plain ASCII.
      std::string& name = (*names)[out.size()];
      Child& child = out.emplace_back();
      child.node = at;
      child.children = get32(nk, 20);
      child.values = get32(nk, 36);
      std::span<const uint8_t> raw;
      bool latin1 = false;
      if (!nameBytes(nk, kKeyName, raw, latin1)) return false;
      child.plain = asciiName(raw, latin1, child.ascii, end());
      if (child.plain) {
        name.clear();  // (then appending skips the general replace that assign takes)
        name.append(child.ascii);
      } else {
        size_t length = 0;
        if (!decodeName(raw, latin1, &name, length, end())) return false;
      }
    } else {
      size_t length = 0;
      if (names && !readName(nk, kKeyName, &(*names)[out.size()], length, end())) return false;
      out.push_back(at);
    }
  }
  return true;
}

template <typename Entry>
bool HiveCells::childrenOf(size_t node, std::vector<Entry>& out,
                           std::vector<std::string>* names) const {
  out.clear();
  std::span<const uint8_t> nk = keyCell(node);
  bool ok = !nk.empty();
  const size_t count = ok ? get32(nk, 20) : 0;
  // Each child takes at least a 4-byte list entry; a count beyond that is damage, not a size to
  // reserve.
  if (ok && count != 0) {
    ok = count <= bytes_.size() / 4;
    if (ok) {
      out.reserve(count);
      // The caller's list grows once (a damaged count is not a size to reserve in full).
      if (names && names->capacity() < count) names->reserve(std::min(count, size_t{1} << 16));
      ok = appendChildren(kBase + get32(nk, 28), 0, out, names) && out.size() == count;
    }
  }
  if (!ok) {
    out.clear();
    if (names) names->clear();
    return false;
  }
  if (names) names->resize(count);
  return true;
}

bool HiveCells::children(size_t node, std::vector<size_t>& out) const {
  return childrenOf(node, out, nullptr);
}

bool HiveCells::children(size_t node, std::vector<size_t>& out,
                         std::vector<std::string>& names) const {
  return childrenOf(node, out, &names);
}

bool HiveCells::children(size_t node, std::vector<Child>& out,
                         std::vector<std::string>& names) const {
  return childrenOf(node, out, &names);
}

bool HiveCells::nodeName(size_t node, std::string& out) const {
  std::span<const uint8_t> nk = keyCell(node);
  size_t length = 0;
  return !nk.empty() && readName(nk, kKeyName, &out, length, end());
}

bool HiveCells::nodeNameLength(size_t node, size_t& length) const {
  std::span<const uint8_t> nk = keyCell(node);
  return !nk.empty() && readName(nk, kKeyName, nullptr, length, end());
}

bool HiveCells::nodeTimestamp(size_t node, uint64_t& time) const {
  std::span<const uint8_t> nk = keyCell(node);
  if (nk.empty()) return false;
  time = get64(nk, 4);
  return true;
}

size_t HiveCells::ValueList::operator[](size_t i) const { return kBase + get32(list_, i * 4); }

bool HiveCells::valueList(size_t node, ValueList& out) const {
  out = {};
  std::span<const uint8_t> nk = keyCell(node);
  if (nk.empty()) return false;
  const size_t count = get32(nk, 36);
  if (count == 0) return true;
  std::span<const uint8_t> list = cell(kBase + get32(nk, 40), 0);
  if (list.empty() || count > list.size() / 4) return false;
  out.list_ = list;
  out.count_ = count;
  return true;
}

bool HiveCells::values(size_t node, std::vector<size_t>& out) const {
  out.clear();
  ValueList list;
  if (!valueList(node, list)) return false;
  out.resize(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    out[i] = list[i];
    if (valueCell(out[i]).empty()) {
      out.clear();
      return false;
    }
  }
  return true;
}

bool HiveCells::valueName(size_t value, std::string& out) const {
  std::span<const uint8_t> vk = valueCell(value);
  size_t length = 0;
  return !vk.empty() && readName(vk, kValueName, &out, length, end());
}

bool HiveCells::valueNameLength(size_t value, size_t& length) const {
  std::span<const uint8_t> vk = valueCell(value);
  return !vk.empty() && readName(vk, kValueName, nullptr, length, end());
}

bool HiveCells::valueEntry(size_t value, std::string& name, uint32_t& type, size_t& length) const {
  std::span<const uint8_t> vk = valueCell(value);
  size_t nameLength = 0;
  if (vk.empty() || !readName(vk, kValueName, &name, nameLength, end())) return false;
  type = get32(vk, 12);
  length = get32(vk, 4) & ~kInlineData;
  return true;
}

bool HiveCells::valueEntry(size_t value, std::string& name, uint32_t& type, size_t& length,
                           uint8_t* small, size_t capacity, bool& held) const {
  held = false;
  std::span<const uint8_t> vk = valueCell(value);
  size_t nameLength = 0;
  if (vk.empty() || !readName(vk, kValueName, &name, nameLength, end())) return false;
  type = get32(vk, 12);
  length = get32(vk, 4) & ~kInlineData;
  if (length <= capacity) {
    // Data this short lies inline or in one cell (a big-data record is never held).
    DataPlace place;
    uint32_t dataType = 0;
    held = dataPlaceOf(vk, dataType, place) && place.segments.empty();
    if (held) copyShort(place.bytes, small, capacity);
  }
  return true;
}

bool HiveCells::valueType(size_t value, uint32_t& type, size_t& length) const {
  std::span<const uint8_t> vk = valueCell(value);
  if (vk.empty()) return false;
  type = get32(vk, 12);
  length = get32(vk, 4) & ~kInlineData;
  return true;
}

bool HiveCells::dataPlace(size_t value, uint32_t& type, DataPlace& place) const {
  std::span<const uint8_t> vk = valueCell(value);
  return !vk.empty() && dataPlaceOf(vk, type, place);
}

bool HiveCells::dataPlaceOf(std::span<const uint8_t> vk, uint32_t& type, DataPlace& place) const {
  type = get32(vk, 12);
  const uint32_t stored = get32(vk, 4);
  place = {};
  place.length = stored & ~kInlineData;
  if (stored & kInlineData) {
    // Up to four bytes kept in the offset field itself.
    if (place.length > 4) return false;
    place.bytes = vk.subspan(8, place.length);
    return true;
  }
  if (place.length == 0) return true;
  std::span<const uint8_t> c = cell(kBase + get32(vk, 8), 0);
  if (c.empty()) return false;
  if (place.length <= c.size()) {
    place.bytes = c.first(place.length);
    return true;
  }
  // Longer data is a big-data record: a segment count and a list of segment cells.
  if (!signature(c, 'd', 'b') || c.size() < 8) return false;
  const size_t count = get16(c, 2);
  std::span<const uint8_t> list = cell(kBase + get32(c, 4), 0);
  if (count == 0 || list.empty() || count > list.size() / 4) return false;
  place.segments = list.first(count * 4);
  return true;
}

bool HiveCells::copyData(const DataPlace& place, uint8_t* to) const {
  if (place.segments.empty()) {
    if (!place.bytes.empty()) std::memcpy(to, place.bytes.data(), place.bytes.size());
    return true;
  }
  size_t left = place.length;
  for (size_t i = 0; i < place.segments.size() && left; i += 4) {
    std::span<const uint8_t> segment = cell(kBase + get32(place.segments, i), 0);
    const size_t take = std::min(left, kSegmentData);
    if (segment.size() < take) return false;
    std::memcpy(to, segment.data(), take);
    to += take;
    left -= take;
  }
  return left == 0;
}

bool HiveCells::valueData(size_t value, uint32_t& type, std::string& out) const {
  DataPlace place;
  if (!dataPlace(value, type, place)) return false;
  if (place.length > bytes_.size()) return false;  // more than the file could hold
  out.resize(place.length);
  if (!copyData(place, reinterpret_cast<uint8_t*>(out.data()))) {
    out.clear();
    return false;
  }
  return true;
}

bool HiveCells::valueData(size_t value, uint32_t& type, void* buffer, size_t capacity,
                          size_t& length) const {
  DataPlace place;
  if (!dataPlace(value, type, place)) return false;
  length = place.length;
  if (length > capacity) return true;
  return copyData(place, static_cast<uint8_t*>(buffer));
}

}  // namespace nimbrel::platform
