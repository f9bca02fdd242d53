/*
 * Adds new keys to an in-memory registry hive without rebuilding it. Input keys are first resolved
 * into a table of keys and a table of parents, which refer to each other by index, and the old
 * children of each parent are read along the way. Every new cell is then given its file offset,
 * and only after that does the image grow and get written. All refusals come before the growth, so
 * a nullopt result leaves the bytes untouched. The steps share file offsets, which have 0x1000
 * subtracted whenever they are stored in the hive.
 */
#include "platform/registry/hive_append.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/byte_order.h"
#include "platform/registry/hive_cells.h"
#include "platform/registry/regf_writer.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

constexpr size_t kBase = 0x1000;  // cell offsets in the file count from the first bin
constexpr size_t kBinSize = 0x1000;
constexpr size_t kBinHeader = 0x20;
// Stored in an offset field to say that there is no such cell.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kMaxNameUnits = 255;
// An ri list of this many leaves fills one bin, as a full leaf does.
constexpr size_t kMaxLeaves = (kBinSize - kBinHeader - 8) / 4;
// Key node fields, from the cell's start (its size field).
constexpr size_t kNkFlags = 6;
constexpr size_t kNkTime = 8;
constexpr size_t kNkParent = 20;
// These offsets are four more than those hive_cells.cpp uses for the same fields, since it counts
// from past the size field: the subkey count is at 24 here and at 20 there.
constexpr size_t kNkSubkeys = 24;
constexpr size_t kNkSubkeyList = 32;
constexpr size_t kNkVolatileList = 36;
constexpr size_t kNkValueList = 44;
constexpr size_t kNkSecurity = 48;
constexpr size_t kNkClass = 52;
constexpr size_t kNkMaxName = 56;
constexpr size_t kNkNameLength = 76;
constexpr size_t kNkName = 80;
constexpr uint16_t kNkCompName = 0x0020;
constexpr size_t kSkRefs = 16;

// Cell lengths are kept to multiples of 8: a node with a 3-byte name needs 80 + 3 = 83 bytes and
// takes 88.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// The length of the used cell at offset when it lies inside the bins, is at least min bytes long
// and starts with the signature (two letters); 0 otherwise.
size_t usedCell(std::span<const uint8_t> img, size_t binsEnd, size_t offset, size_t min,
                const char* sig) {
  // Eight bytes must remain so that the size field and both signature letters can be read.
  if (offset < kBase + kBinHeader || offset > binsEnd || binsEnd - offset < 8) return 0;
  const int32_t size = static_cast<int32_t>(get32(img, offset));
  if (size >= 0) return 0;
  // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
  // The length includes the size field, and so does min.
  const size_t length = static_cast<size_t>(-static_cast<int64_t>(size));
  if (length < min || length > binsEnd - offset) return 0;
  if (sig && (img[offset + 4] != static_cast<uint8_t>(sig[0]) ||
              img[offset + 5] != static_cast<uint8_t>(sig[1])))
    return 0;
  return length;
}

// Maps one unit to exactly one unit. Surrogates stay as they are, and so does a unit whose upper
// case would need a pair.
char16_t upperUnit(char16_t u) {
  if (u < 0x80) return u >= 'a' && u <= 'z' ? static_cast<char16_t>(u - 'a' + 'A') : u;
  if (u >= 0xD800 && u <= 0xDFFF) return u;
  const char32_t up = upperCodePoint(u);
  return up <= 0xFFFF ? static_cast<char16_t>(up) : u;
}

// The upper-cased units of a key node's stored name (up to its first NUL); false when the node
// is no key node or its name runs past its cell.
bool storedUpper(std::span<const uint8_t> img, size_t binsEnd, size_t node, std::u16string& out) {
  // Asking for at least kNkName bytes keeps the subtraction below from wrapping.
  const size_t length = usedCell(img, binsEnd, node, kNkName, "nk");
  if (!length) return false;
  const size_t stored = get16(img, node + kNkNameLength);
  if (stored > length - kNkName) return false;
  const uint8_t* name = img.data() + node + kNkName;
  out.clear();
  if (get16(img, node + kNkFlags) & kNkCompName) {
    for (size_t i = 0; i < stored && name[i] != 0; ++i) out += upperUnit(name[i]);
  } else {
    if (stored % 2 != 0) return false;
    for (size_t i = 0; i < stored; i += 2) {
      const auto u = static_cast<char16_t>(le16(name + i));
      if (u == 0) break;
      out += upperUnit(u);
    }
  }
  return true;
}

// Arithmetic wraps at 32 bits. The input must already be upper-cased: "AB" gives 65 * 37 + 66 =
// 2471.
uint32_t nameHash(const std::u16string& upper) {
  uint32_t h = 0;
  for (char16_t u : upper) h = h * 37 + u;
  return h;
}

// The cells of one subkey list to be: its leaves' offsets (and the ri list's, when there are
// several) in the file.
struct ListPlace {
  std::vector<size_t> leaves;
  size_t index = 0;  // the ri list, 0 for none
  // Gives the cell a key node points to. Without an ri list there must be at least one leaf, which
  // holds because a parent is recorded only when a key is added to it.
  size_t first() const { return index ? index : leaves.front(); }
};

// Places cells in new 4 KiB bins after the image's bins.
class Placer {
 public:
  explicit Placer(size_t end) : end_(end) {}
  // Hands out offsets without touching the image. Only the newest bin is tried, and a cell never
  // spans two bins, so length must be at most 0x1000 - 0x20 = 4064 bytes; a full leaf takes 8 + 8
  // * 507 = 4064, exactly that.
  size_t place(size_t length) {
    if (bins_.empty() || bins_.back().second + length > kBinSize) {
      bins_.emplace_back(end_, kBinHeader);
      end_ += kBinSize;
    }
    auto& [bin, used] = bins_.back();
    const size_t at = bin + used;
    used += length;
    return at;
  }
  size_t end() const { return end_; }
  //! Each bin's offset and the bytes its cells use (with its header).
  const std::vector<std::pair<size_t, size_t>>& bins() const { return bins_; }

 private:
  size_t end_;
  std::vector<std::pair<size_t, size_t>> bins_;
};

struct Child {
  size_t node;  // file offset
  std::u16string upper;
};

// One key that gets children: its children in list order and where the list goes.
struct Parent {
  // Zero can mark a new key because no cell lies at file offset 0.
  size_t node = 0;            // an existing key's node (0 for a new key)
  size_t newKey = 0;          // the new key's index otherwise
  size_t security = 0;        // the security cell its new children take
  size_t oldCount = 0;        // children it had
  std::vector<size_t> added;  // new keys' indexes
  std::vector<Child> children;
  ListPlace list;
};

}  // namespace

std::optional<std::vector<size_t>> appendHiveKeys(std::string& image,
                                                  std::span<const NewHiveKey> keys) {
  const std::span<const uint8_t> img(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  if (keys.empty()) return std::vector<size_t>{};
  if (img.size() < kBase || std::memcmp(img.data(), "regf", 4) != 0) return std::nullopt;
  const size_t bins = get32(img, 0x28);
  // The recorded bins length must match the file exactly, since the new bins are placed at the end
  // of the image and have to follow the old ones directly.
  if (bins == 0 || bins % kBinSize != 0 || bins != img.size() - kBase) return std::nullopt;
  const size_t binsEnd = img.size();

  struct Key {
    std::string stored;
    bool latin1 = true;
    std::u16string upper;
    size_t parent = 0;  // index into parents
    // Index of this key's own entry in parents, or SIZE_MAX while no key has been put under it.
    size_t asParent = SIZE_MAX;
    size_t node = 0;
  };
  std::vector<Key> made(keys.size());
  std::vector<Parent> parents;
  std::unordered_map<size_t, size_t> parentOf;  // existing node -> parents index
  // Views the same bytes as img, so it too is usable only until the image is resized.
  const HiveCells cells(img);
  for (size_t i = 0; i < keys.size(); ++i) {
    Key& k = made[i];
    const std::u16string units = toUtf16(keys[i].name);
    if (units.empty() || units.size() > kMaxNameUnits) return std::nullopt;
    for (char16_t u : units) {
      // Readers end a stored name at its first NUL, so a name holding one could not be read back
      // whole.
      if (u == 0) return std::nullopt;
      if (u > 0xFF) k.latin1 = false;
      k.upper += upperUnit(u);
    }
    // The width is chosen for the whole name, so storing waits until each unit has been seen. One
    // unit above 0xFF widens them all: "a" followed by U+0100 is stored as 61 00 00 01.
    for (char16_t u : units) {
      if (k.latin1) {
        k.stored += static_cast<char>(u);
      } else {
        k.stored += static_cast<char>(u & 0xFF);
        k.stored += static_cast<char>(u >> 8);
      }
    }
    const size_t p = keys[i].parent;
    if (p >= kNewKeyParent) {
      const size_t j = p - kNewKeyParent;
      // Only earlier keys are accepted, so the parent's own parent and security cell are already
      // known and no cycle can form.
      if (j >= i) return std::nullopt;
      if (made[j].asParent == SIZE_MAX) {
        made[j].asParent = parents.size();
        Parent& np = parents.emplace_back();
        np.newKey = j;
        // Security passes down a chain of new keys, each taking the cell found for the existing
        // key at its top.
        np.security = parents[made[j].parent].security;
      }
      k.parent = made[j].asParent;
    } else {
      // The map receives the index that the emplace_back below will fill. Later keys under the
      // same node reuse the entry, so its children are read once.
      auto [it, fresh] = parentOf.try_emplace(p, parents.size());
      if (fresh) {
        if (!usedCell(img, binsEnd, p, kNkName, "nk")) return std::nullopt;
        Parent& ep = parents.emplace_back();
        ep.node = p;
        // The cell must reach past its reference count, which is raised at the end.
        const size_t sk = kBase + get32(img, p + kNkSecurity);
        if (!usedCell(img, binsEnd, sk, kSkRefs + 4, "sk")) return std::nullopt;
        ep.security = sk;
        std::vector<size_t> existing;
        // Also fails when the number of listed children differs from the count in the node.
        if (!cells.children(p, existing)) return std::nullopt;
        ep.oldCount = existing.size();
        ep.children.reserve(existing.size());
        for (size_t c : existing) {
          Child& child = ep.children.emplace_back();
          child.node = c;
          if (!storedUpper(img, binsEnd, c, child.upper)) return std::nullopt;
        }
      }
      k.parent = it->second;
    }
    parents[k.parent].added.push_back(i);
  }

  // Where the new cells go: the key nodes first, then each parent's list.
  Placer placer(binsEnd);
  // Nodes are placed before the lists because list entries, and their sorted order, are built from
  // children whose offsets must be known.
  for (Key& k : made) k.node = placer.place(align8(kNkName + k.stored.size()));
  for (Parent& p : parents) {
    std::vector<Child> fresh;
    fresh.reserve(p.added.size());
    for (size_t i : p.added) fresh.push_back({made[i].node, made[i].upper});
    auto less = [](const Child& a, const Child& b) { return a.upper < b.upper; };
    std::sort(fresh.begin(), fresh.end(), less);
    std::vector<Child> merged;
    merged.reserve(p.children.size() + fresh.size());
    // The merge relies on the old children already being in upper-cased order. Equal names then
    // end up side by side, so comparing neighbours finds twins such as "Run" and "RUN", whether
    // old or new.
    std::merge(p.children.begin(), p.children.end(), fresh.begin(), fresh.end(),
               std::back_inserter(merged), less);
    for (size_t i = 1; i < merged.size(); ++i)
      if (merged[i].upper == merged[i - 1].upper) return std::nullopt;  // a twin name
    p.children = std::move(merged);
    const size_t n = p.children.size();
    // Rounds up: 508 children give (508 + 506) / 507 = 2 leaves, holding 507 and 1.
    const size_t leaves = (n + kLeafEntries - 1) / kLeafEntries;
    if (leaves > kMaxLeaves || n > UINT32_MAX) return std::nullopt;
    for (size_t l = 0; l < leaves; ++l) {
      const size_t entries = std::min(kLeafEntries, n - l * kLeafEntries);
      p.list.leaves.push_back(placer.place(align8(8 + 8 * entries)));
    }
    if (leaves > 1) p.list.index = placer.place(align8(8 + 4 * leaves));
  }

  // Security cells' new references, and the old lists of existing parents, checked before
  // anything is written.
  std::unordered_map<size_t, uint64_t> references;
  // Every new key counts as one reference, so three keys under one parent add 3. The sum is
  // checked in 64 bits and cannot wrap.
  for (const Key& k : made) ++references[parents[k.parent].security];
  for (const auto& [sk, more] : references)
    if (get32(img, sk + kSkRefs) + more > UINT32_MAX) return std::nullopt;
  std::vector<size_t> freed;
  for (const Parent& p : parents) {
    // A new key has no old list, and for a count of 0 the list offset is not read.
    if (!p.node || p.oldCount == 0) continue;
    const size_t list = kBase + get32(img, p.node + kNkSubkeyList);
    if (usedCell(img, binsEnd, list, 8, "ri")) {
      const size_t length = usedCell(img, binsEnd, list, 8, "ri");
      const size_t count = get16(img, list + 6);
      if (8 + 4 * count > length) return std::nullopt;
      for (size_t e = 0; e < count; ++e) {
        const size_t leaf = kBase + get32(img, list + 8 + 4 * e);
        if (!usedCell(img, binsEnd, leaf, 8, "lf") && !usedCell(img, binsEnd, leaf, 8, "lh") &&
            !usedCell(img, binsEnd, leaf, 8, "li"))
          return std::nullopt;
        // Leaves are freed along with the ri list that points to them.
        freed.push_back(leaf);
      }
    } else if (!usedCell(img, binsEnd, list, 8, "lf") && !usedCell(img, binsEnd, list, 8, "lh") &&
               !usedCell(img, binsEnd, list, 8, "li")) {
      return std::nullopt;
    }
    freed.push_back(list);
  }
  // Freeing negates a cell's size, so a cell listed twice, say by two parents sharing a list,
  // would be turned back into a used one. Sorting brings such repeats together.
  std::sort(freed.begin(), freed.end());
  if (std::adjacent_find(freed.begin(), freed.end()) != freed.end()) return std::nullopt;

  // The new bins.
  image.resize(placer.end(), '\0');
  // Growing the string may move its buffer, so from here img and cells must not be used and old
  // values are read through out. The added bytes are zero, which leaves unwritten fields, such as
  // a new key's value count, at 0.
  auto* out = reinterpret_cast<uint8_t*>(image.data());
  for (const auto& [bin, used] : placer.bins()) {
    std::memcpy(out + bin, "hbin", 4);
    put32(out + bin + 4, static_cast<uint32_t>(bin - kBase));
    put32(out + bin + 8, static_cast<uint32_t>(kBinSize));
    // The rest of the bin is one free cell.
    if (used < kBinSize) put32(out + bin + used, static_cast<uint32_t>(kBinSize - used));
  }
  auto cellHeader = [&](size_t at, size_t length, const char* sig) {
    // A negative size marks a used cell: 96 bytes are stored as 0xFFFFFFA0.
    put32(out + at, static_cast<uint32_t>(-static_cast<int32_t>(length)));
    out[at + 4] = static_cast<uint8_t>(sig[0]);
    out[at + 5] = static_cast<uint8_t>(sig[1]);
  };
  for (size_t i = 0; i < made.size(); ++i) {
    const Key& k = made[i];
    const size_t at = k.node;
    cellHeader(at, align8(kNkName + k.stored.size()), "nk");
    put16(out + at + kNkFlags, k.latin1 ? kNkCompName : 0);
    put32(out + at + kNkTime, static_cast<uint32_t>(keys[i].time));
    put32(out + at + kNkTime + 4, static_cast<uint32_t>(keys[i].time >> 32));
    const Parent& parent = parents[k.parent];
    // The parent may be an existing node or another new key, whose offset is known whatever the
    // writing order.
    put32(out + at + kNkParent,
          static_cast<uint32_t>((parent.node ? parent.node : made[parent.newKey].node) - kBase));
    // A default for keys without children. The loop over parents must come after this one, as it
    // overwrites the field for new keys that have some.
    put32(out + at + kNkSubkeyList, kNone);
    put32(out + at + kNkVolatileList, kNone);
    put32(out + at + kNkValueList, kNone);
    put32(out + at + kNkSecurity, static_cast<uint32_t>(parent.security - kBase));
    put32(out + at + kNkClass, kNone);
    put16(out + at + kNkNameLength, static_cast<uint32_t>(k.stored.size()));
    std::memcpy(out + at + kNkName, k.stored.data(), k.stored.size());
  }
  for (Parent& p : parents) {
    const size_t n = p.children.size();
    // Measured in UTF-16 bytes whatever the stored form, so the Latin-1 name "Run" counts as 6.
    // Old names are left out, as the node's present maximum stands for them.
    size_t maxName = 0;
    for (size_t i : p.added)
      maxName =
          std::max(maxName, made[i].latin1 ? 2 * made[i].stored.size() : made[i].stored.size());
    for (size_t l = 0; l < p.list.leaves.size(); ++l) {
      const size_t at = p.list.leaves[l];
      const size_t from = l * kLeafEntries;
      const size_t entries = std::min(kLeafEntries, n - from);
      cellHeader(at, align8(8 + 8 * entries), "lh");
      put16(out + at + 6, static_cast<uint32_t>(entries));
      for (size_t e = 0; e < entries; ++e) {
        const Child& c = p.children[from + e];
        put32(out + at + 8 + 8 * e, static_cast<uint32_t>(c.node - kBase));
        put32(out + at + 12 + 8 * e, nameHash(c.upper));
      }
    }
    if (p.list.index) {
      const size_t at = p.list.index;
      cellHeader(at, align8(8 + 4 * p.list.leaves.size()), "ri");
      put16(out + at + 6, static_cast<uint32_t>(p.list.leaves.size()));
      for (size_t l = 0; l < p.list.leaves.size(); ++l)
        put32(out + at + 8 + 4 * l, static_cast<uint32_t>(p.list.leaves[l] - kBase));
    }
    // From here on old and new parents are treated alike.
    const size_t nk = p.node ? p.node : made[p.newKey].node;
    put32(out + nk + kNkSubkeys, static_cast<uint32_t>(n));
    put32(out + nk + kNkSubkeyList, static_cast<uint32_t>(p.list.first() - kBase));
    // The maximum is only ever raised.
    if (le16(out + nk + kNkMaxName) < maxName)
      put16(out + nk + kNkMaxName, static_cast<uint32_t>(std::min<size_t>(maxName, 0xFFFF)));
  }
  for (const auto& [sk, more] : references)
    put32(out + sk + kSkRefs, static_cast<uint32_t>(le32(out + sk + kSkRefs) + more));
  // Turns the negative size positive, which marks the cell free. Its contents stay in place.
  for (size_t cell : freed)
    put32(out + cell, static_cast<uint32_t>(-static_cast<int32_t>(le32(out + cell))));
  // The bins length lies within the header, so it must be set before the checksum is taken.
  put32(out + 0x28, static_cast<uint32_t>(image.size() - kBase));
  put32(out + 0x1FC, regfHeaderChecksum(std::string_view(image).substr(0, 0x200)));

  std::vector<size_t> nodes;
  nodes.reserve(made.size());
  // Earlier cells are never moved, so these offsets can serve as parents in a later call.
  for (const Key& k : made) nodes.push_back(k.node);
  return nodes;
}

}  // namespace nimbrel::platform
