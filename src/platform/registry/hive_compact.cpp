/*
 * Rebuilds a registry hive so that it holds just the cells reachable from the root key, and
 * measures how much of a hive is free space. Compactor leaves its input unchanged and works in two
 * passes: reach and follow walk the references breadth first and list each cell once, then write
 * gives the listed cells new offsets, copies them and has fix translate the offsets stored inside
 * them. The walk must finish first, since a cell may refer to one that is placed later. One bad
 * reference ends the run without a result instead of yielding a partial hive.
 */
#include "platform/registry/hive_compact.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/byte_order.h"
#include "platform/registry/regf_writer.h"

namespace nimbrel::platform {

namespace {

constexpr size_t kBase = 0x1000;  // the base block; cell offsets count from the first bin
constexpr size_t kBin = 0x1000;
constexpr size_t kBinHeader = 0x20;
constexpr size_t kRootAt = 36, kBinsSizeAt = 40, kChecksumAt = 508;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Set in a value's data length when the data sits in the offset field itself.
constexpr uint32_t kInlineData = 0x80000000u;

// The kind decides a cell's minimum size and signature in reach, and which of its fields follow
// reads and fix rewrites.
enum class Kind : uint8_t { Key, List, ValueList, Value, Data, BigData, SegmentList, Security };

struct Cell {
  uint32_t from = 0;    // offset from the first bin, in the image
  uint32_t length = 0;  // the cell's size as stored
  Kind kind = Kind::Data;
  uint32_t count = 0;  // entries of a value or segment list
  uint32_t to = 0;     // offset in the compacted hive
};

class Compactor {
 public:
  explicit Compactor(std::span<const uint8_t> image) : image_(image) {}

  std::optional<std::string> run() {
    if (image_.size() < kBase + kBinHeader || std::memcmp(image_.data(), "regf", 4) != 0)
      return std::nullopt;
    binsEnd_ = kBase + get32(image_, kBinsSizeAt);
    if (binsEnd_ > image_.size()) return std::nullopt;
    if (!reach(get32(image_, kRootAt), Kind::Key, 0)) return std::nullopt;
    // cells_ is also the work queue: follow appends to it during this loop, so size() must be read
    // again on each turn.
    for (size_t i = 0; i < cells_.size(); ++i)
      if (!follow(i)) return std::nullopt;
    return write();
  }

 private:
  // The payload of the used cell at offset (from the first bin), at least min bytes; empty when
  // there is none.
  std::span<const uint8_t> payload(uint32_t offset, size_t min, uint32_t* length = nullptr) const {
    const size_t at = kBase + size_t{offset};
    if (offset % 4 != 0 || at + 4 > binsEnd_) return {};
    const auto size = static_cast<int32_t>(get32(image_, at));
    // A used cell stores its size negated; zero or a positive size is not a used cell.
    if (size >= 0) return {};
    // Widened before negating, because the smallest 32-bit number has no positive counterpart in
    // 32 bits.
    const size_t len = static_cast<size_t>(-static_cast<int64_t>(size));
    // The length includes the 4-byte size field: a stored -96 gives 96 here and a payload of 92
    // bytes.
    if (len < 4 + min || len > binsEnd_ - at) return {};
    if (length) *length = static_cast<uint32_t>(len);
    return image_.subspan(at + 4, len - 4);
  }

  static bool signature(std::span<const uint8_t> p, const char* sig) {
    return p.size() >= 2 && p[0] == static_cast<uint8_t>(sig[0]) &&
           p[1] == static_cast<uint8_t>(sig[1]);
  }

  // Notes a cell to be kept (once); false when it is not a cell of that kind.
  bool reach(uint32_t offset, Kind kind, uint32_t count) {
    // Lets keys share a security cell and ends the walk on circular links. One offset used as two
    // kinds counts as damage, because fix can treat a cell as one kind only.
    if (auto it = index_.find(offset); it != index_.end()) return cells_[it->second].kind == kind;
    size_t min = 0;
    switch (kind) {
      case Kind::Key:
        // Reaches to the end of the class length at 74, the last field follow reads.
        min = 76;
        break;
      case Kind::Value:
        min = 20;
        break;
      case Kind::Security:
        min = 20;
        break;
      case Kind::List:
        min = 4;
        break;
      case Kind::BigData:
        min = 8;
        break;
      case Kind::ValueList:
      case Kind::SegmentList:
        // Three entries need 12 bytes, so follow can later read the whole list without further
        // bounds checks.
        min = size_t{count} * 4;
        break;
      case Kind::Data:
        min = count;
        break;
    }
    uint32_t length = 0;
    const std::span<const uint8_t> p = payload(offset, min, &length);
    if (p.empty() && min > 0) return false;
    // A 4-byte cell has an empty payload with a non-null pointer, while a failed lookup gives a
    // null one; only the latter is refused.
    if (p.empty() && !payload(offset, 0, &length).data()) return false;
    if ((kind == Kind::Key && !signature(p, "nk")) ||
        (kind == Kind::Value && !signature(p, "vk")) ||
        (kind == Kind::Security && !signature(p, "sk")) ||
        (kind == Kind::BigData && !signature(p, "db")))
      return false;
    index_.emplace(offset, cells_.size());
    cells_.push_back({offset, length, kind, count, 0});
    return true;
  }

  // Notes the cells that cell i points at.
  bool follow(size_t i) {
    // A copy, not a reference: reach may grow cells_ and move its elements.
    const Cell c = cells_[i];
    const std::span<const uint8_t> p = payload(c.from, 0);
    switch (c.kind) {
      case Kind::Key: {
        // The list offset means something only when the count is above zero, so the count is
        // tested first.
        if (get32(p, 20) > 0 && !reach(get32(p, 28), Kind::List, 0)) return false;
        if (const uint32_t values = get32(p, 36);
            values > 0 && !reach(get32(p, 40), Kind::ValueList, values))
          return false;
        if (get32(p, 44) != kNone && !reach(get32(p, 44), Kind::Security, 0)) return false;
        if (const uint16_t classLength = get16(p, 74);
            classLength > 0 && get32(p, 48) != kNone && !reach(get32(p, 48), Kind::Data, 0))
          return false;
        return true;
      }
      case Kind::List: {
        const bool hashed = signature(p, "lf") || signature(p, "lh");
        const bool indirect = signature(p, "ri");
        if (!hashed && !indirect && !signature(p, "li")) return false;
        const size_t step = hashed ? 8 : 4;
        const size_t count = get16(p, 2);
        // A 20-byte lf payload has room for (20 - 4) / 8 = 2 entries, so a count of 3 is refused.
        // The minimum of 4 in reach keeps the subtraction from wrapping.
        if (count > (p.size() - 4) / step) return false;
        for (size_t e = 0; e < count; ++e)
          if (!reach(get32(p, 4 + e * step), indirect ? Kind::List : Kind::Key, 0)) return false;
        return true;
      }
      case Kind::ValueList:
      case Kind::SegmentList:
        for (size_t e = 0; e < c.count; ++e)
          if (!reach(get32(p, e * 4), c.kind == Kind::ValueList ? Kind::Value : Kind::Data, 0))
            return false;
        return true;
      case Kind::Value: {
        const uint32_t stored = get32(p, 4);
        const uint32_t length = stored & ~kInlineData;
        // A stored 0x80000004 means 4 inline bytes, so there is no data cell to keep.
        if ((stored & kInlineData) != 0 || length == 0) return true;
        const uint32_t data = get32(p, 8);
        const std::span<const uint8_t> d = payload(data, 0);
        if (d.data() == nullptr) return false;
        // The data is taken as one cell if its length fits the payload there; otherwise that cell
        // must be a db record.
        if (length <= d.size()) return reach(data, Kind::Data, 0);
        return reach(data, Kind::BigData, 0);
      }
      case Kind::BigData: {
        const uint16_t count = get16(p, 2);
        return count > 0 && reach(get32(p, 4), Kind::SegmentList, count);
      }
      case Kind::Security:
        // Security cells link to each other in both directions, so reaching one keeps its whole
        // chain.
        return reach(get32(p, 4), Kind::Security, 0) && reach(get32(p, 8), Kind::Security, 0);
      case Kind::Data:
        return true;
    }
    return false;
  }

  uint32_t moved(uint32_t from) const {
    auto it = index_.find(from);
    // An offset that was not kept comes back unchanged.
    return it == index_.end() ? from : cells_[it->second].to;
  }

  std::string write() {
    // The places: bins of 4 KiB, a larger bin for a cell that does not fit one; each bin's
    // rest is one free cell.
    std::vector<std::pair<size_t, size_t>> bins;  // start (from the first bin), size
    size_t used = 0;                              // end of the cells of the last bin
    for (Cell& c : cells_) {
      const size_t length = (size_t{c.length} + 7) & ~size_t{7};
      // Only the last bin is tried, so new offsets rise in the order of cells_, which the search
      // for bin ends below relies on.
      if (bins.empty() || bins.back().first + bins.back().second - used < length) {
        const size_t start = bins.empty() ? 0 : bins.back().first + bins.back().second;
        // A 5000-byte cell needs 5032 with the header, which rounds up to a bin of 8192.
        const size_t size = (kBinHeader + length + kBin - 1) / kBin * kBin;
        bins.emplace_back(start, size);
        used = start + kBinHeader;
      }
      c.to = static_cast<uint32_t>(used);
      used += length;
      // From here on this is the rounded size, no longer the one stored in the image.
      c.length = static_cast<uint32_t>(length);
    }
    const size_t total = bins.empty() ? 0 : bins.back().first + bins.back().second;
    std::string out(kBase + total, '\0');
    std::memcpy(out.data(), image_.data(), kBase);
    for (const auto& [start, size] : bins) {
      std::memcpy(out.data() + kBase + start, image_.data() + kBase, kBinHeader);
      put32(out, kBase + start + 4, static_cast<uint32_t>(start));
      put32(out, kBase + start + 8, static_cast<uint32_t>(size));
      put32(out, kBase + start + kBinHeader, static_cast<uint32_t>(size - kBinHeader));
    }
    // The free rest of each bin, after its cells.
    std::vector<size_t> ends(bins.size(), 0);
    for (size_t b = 0, i = 0; b < bins.size(); ++b) {
      size_t end = bins[b].first + kBinHeader;
      for (; i < cells_.size() && cells_[i].to < bins[b].first + bins[b].second; ++i)
        end = cells_[i].to + size_t{cells_[i].length};
      ends[b] = end;
    }
    for (size_t b = 0; b < bins.size(); ++b) {
      const size_t rest = bins[b].first + bins[b].second - ends[b];
      // With no rest, this offset is the next bin's header or the end of the output, so nothing
      // may be written.
      if (rest > 0) put32(out, kBase + ends[b], static_cast<uint32_t>(rest));
    }
    for (const Cell& c : cells_) {
      const uint32_t stored = static_cast<uint32_t>(-static_cast<int32_t>(
          get32(image_, kBase + size_t{c.from})));  // the old length, as stored
      const size_t at = kBase + size_t{c.to};
      // Copies the old length only, as the rounded one could take in bytes of the following cell;
      // the padding stays zero.
      std::memcpy(out.data() + at, image_.data() + kBase + c.from, stored);
      put32(out, at, static_cast<uint32_t>(-static_cast<int32_t>(c.length)));
      fix(out, at + 4, c);
    }
    put32(out, kRootAt, moved(get32(image_, kRootAt)));
    put32(out, kBinsSizeAt, static_cast<uint32_t>(total));
    // Computed last, because the bytes it covers include the root offset and bins size just
    // written.
    put32(out, kChecksumAt, regfHeaderChecksum(std::string_view(out).substr(0, 512)));
    return out;
  }

  // Points the copied cell (its payload at at) at the new places of what it refers to.
  void fix(std::string& out, size_t at, const Cell& c) const {
    const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(out.data()) + at,
                                     c.length - 4);
    // Reads the old offset from the copy and overwrites it there, so a field may be relinked only
    // once; a second pass would look up a new offset as if it were old.
    auto relink = [&](size_t field) { put32(out, at + field, moved(get32(p, field))); };
    switch (c.kind) {
      case Kind::Key:
        relink(16);  // the parent (the root's points nowhere and stays)
        // With a count of zero the list was never followed, so its old offset is cleared instead
        // of pointing at unrelated bytes in the new layout.
        if (get32(p, 20) > 0)
          relink(28);
        else
          put32(out, at + 28, kNone);
        if (get32(p, 36) > 0)
          relink(40);
        else
          put32(out, at + 40, kNone);
        if (get32(p, 44) != kNone) relink(44);
        if (get16(p, 74) > 0 && get32(p, 48) != kNone) relink(48);
        return;
      case Kind::List: {
        const bool hashed = signature(p, "lf") || signature(p, "lh");
        const size_t step = hashed ? 8 : 4;
        // Only the offset of an lf or lh entry changes; its other 4 bytes stay as copied.
        for (size_t e = 0, n = get16(p, 2); e < n; ++e) relink(4 + e * step);
        return;
      }
      case Kind::ValueList:
      case Kind::SegmentList:
        for (size_t e = 0; e < c.count; ++e) relink(e * 4);
        return;
      case Kind::Value: {
        const uint32_t stored = get32(p, 4);
        if ((stored & kInlineData) == 0 && (stored & ~kInlineData) != 0) relink(8);
        return;
      }
      case Kind::BigData:
        relink(4);
        return;
      case Kind::Security:
        relink(4);
        relink(8);
        return;
      case Kind::Data:
        return;
    }
  }

  std::span<const uint8_t> image_;
  size_t binsEnd_ = 0;
  std::vector<Cell> cells_;
  std::unordered_map<uint32_t, size_t> index_;
};

}  // namespace

size_t hiveFreeBytes(std::span<const uint8_t> image) {
  if (image.size() < kBase || std::memcmp(image.data(), "regf", 4) != 0) return 0;
  // A header that claims more bytes than the image has is cut to the image's size.
  const size_t end = std::min(image.size(), kBase + size_t{get32(image, kBinsSizeAt)});
  size_t free = 0;
  for (size_t bin = kBase; bin + kBinHeader <= end;) {
    if (std::memcmp(image.data() + bin, "hbin", 4) != 0) break;
    const size_t size = get32(image, bin + 8);
    if (size < kBin || size > end - bin) break;
    for (size_t at = bin + kBinHeader; at + 4 <= bin + size;) {
      const auto cell = static_cast<int32_t>(get32(image, at));
      const size_t length =
          static_cast<size_t>(cell < 0 ? -static_cast<int64_t>(cell) : static_cast<int64_t>(cell));
      // A length below 4 could stall the loop. A bad cell ends the count for its own bin only,
      // while a bad bin header above ends it altogether.
      if (length < 4 || length > bin + size - at) break;
      if (cell > 0) free += length;
      at += length;
    }
    bin += size;
  }
  return free;
}

// The result is a complete new image; nullopt means that the header or a reachable cell failed a
// check.
std::optional<std::string> compactHive(std::span<const uint8_t> image) {
  return Compactor(image).run();
}

}  // namespace nimbrel::platform
