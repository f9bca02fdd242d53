// FAT12, FAT16 and FAT32 volumes: the allocation table read whole, the directory tree walked from
// the root, and a file moved in an order that leaves at most a lost chain after a crash at any
// write.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "engine/dunmere/EngineVolume.h"
#include "platform/byte_order.h"
#include "platform/text.h"

namespace dunmere {
namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kCopyBytes = 4u << 20;  // the most one directory read holds

using nimbrel::platform::le16;
using nimbrel::platform::le32;
using nimbrel::platform::put16;
using nimbrel::platform::put32;

std::string shortName(const uint8_t* entry) {
  auto part = [](const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  std::string name = part(entry, 8);
  if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05) name[0] = '\xE5';
  const std::string ext = part(entry + 8, 3);
  return ext.empty() ? name : name + "." + ext;
}

class TFatVolume final : public TVolume {
 public:
  TFatVolume(nimbrel::TSectorDevice& device, char letter, const std::array<uint8_t, 512>& boot)
      : device_(device), letter_(letter), boot_(boot) {}

  void Load(const std::function<void(uint64_t, uint64_t)>& progress) override;
  std::string WhyUnmovable(const TVolumeItem& item) const override;
  std::vector<size_t> MovesWith(size_t index) const override;

 private:
  void writeMoves(const std::vector<TMove>& moves) override;
  //! The clusters of a folder, copied to the run from start with its "." and "..", and the
  //! entries of the folders that move with it, pointing at their new places.
  void copyFolder(size_t folder, const std::map<size_t, uint64_t>& newStart);
  //! Sets the first cluster of the 32-byte entry at e.
  void pointEntry(uint8_t* e, uint64_t first) const;
  //! Where byte lies in the chain of extents, counted from the chain's first byte; UINT64_MAX
  //! when it lies outside.
  uint64_t offsetIn(const std::vector<TExtent>& extents, uint64_t byte) const;
  uint32_t entry(uint64_t cluster) const;
  void setEntry(uint64_t cluster, uint32_t value);
  bool isEnd(uint32_t value) const { return value >= endMark_; }
  //! The clusters of the chain from first, in order; stops at its end, at a damaged link, or
  //! when it would run longer than the volume.
  //! A chain that starts or goes outside the volume, or runs longer than it, is noted in damage.
  std::vector<TExtent> chain(uint64_t first);
  void readDirectory(int64_t folder, const std::vector<TExtent>& extents, uint64_t fixedStart,
                     uint64_t fixedBytes, std::vector<int64_t>& pending);
  void writeTable();
  void readBytes(uint64_t byte, size_t size, uint8_t* out) const;

  nimbrel::TSectorDevice& device_;
  char letter_;
  std::array<uint8_t, 512> boot_;
  uint32_t bits_ = 16;
  uint32_t reserved_ = 0, fats_ = 0, fatSectors_ = 0, fsInfo_ = 0;
  uint32_t endMark_ = 0xFFF8;
  std::vector<uint8_t> table_;     // the first allocation table, raw
  std::set<uint32_t> dirtyTable_;  // its sectors changed since the last write
};

void TFatVolume::readBytes(uint64_t byte, size_t size, uint8_t* out) const {
  const uint64_t first = byte / kSector;
  const uint64_t last = (byte + size + kSector - 1) / kSector;
  std::vector<uint8_t> buffer((last - first) * kSector);
  device_.Read(static_cast<int64_t>(first), static_cast<uint32_t>(last - first), kSector,
               buffer.data());
  std::memcpy(out, buffer.data() + (byte - first * kSector), size);
}

void TFatVolume::Load(const std::function<void(uint64_t, uint64_t)>& progress) {
  const uint8_t* b = boot_.data();
  const uint32_t bytesPerSector = le16(b + 11);
  const uint32_t perCluster = b[13];
  reserved_ = le16(b + 14);
  fats_ = b[16];
  const uint32_t rootEntries = le16(b + 17);
  const uint64_t total = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
  fatSectors_ = le16(b + 22) != 0 ? le16(b + 22) : le32(b + 36);
  if (bytesPerSector != kSector) throw EVolumeFormat("Unsupported sector size");
  if (perCluster == 0 || (perCluster & (perCluster - 1)) != 0) {
    throw EVolumeFormat("Unsupported cluster size");
  }
  if (reserved_ == 0 || fats_ == 0 || fats_ > 4 || fatSectors_ == 0 || total == 0) {
    throw EVolumeFormat("Damaged boot sector");
  }
  const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + kSector - 1) / kSector;
  const uint64_t dataStart = reserved_ + uint64_t{fats_} * fatSectors_ + rootSectors;
  if (dataStart >= total) throw EVolumeFormat("Damaged boot sector");
  // The volume must hold every sector its boot sector counts.
  std::array<uint8_t, kSector> probe{};
  device_.Read(static_cast<int64_t>(total - 1), 1, kSector, probe.data());

  uint64_t clusters = (total - dataStart) / perCluster;
  // A table size only in the FAT32 field makes FAT32 whatever the cluster count (mkfs.fat makes
  // small FAT32 volumes, which Linux and mtools read as FAT32); otherwise the count decides.
  bits_ = le16(b + 22) == 0 ? 32 : clusters < 4085 ? 12 : 16;
  // The table may not list more clusters than it has entries for.
  const uint64_t entries = uint64_t{fatSectors_} * kSector * 8 / bits_;
  clusters = std::min(clusters, entries > 2 ? entries - 2 : 0);
  if (clusters == 0) throw EVolumeFormat("Damaged boot sector");
  endMark_ = bits_ == 12 ? 0xFF8 : bits_ == 16 ? 0xFFF8 : 0x0FFFFFF8;

  fileSystem = "FAT" + std::to_string(bits_);
  volumeBytes = total * kSector;
  clusterBytes = uint64_t{perCluster} * kSector;
  firstCluster = 2;
  clusterCount = clusters;
  dataStartByte = dataStart * kSector;
  use.assign(clusters, TClusterUse::Free);
  items.clear();

  const uint64_t tableBytes = ((clusters + 2) * bits_ + 7) / 8;
  const uint32_t tableSectors = static_cast<uint32_t>((tableBytes + kSector - 1) / kSector);
  table_.assign(uint64_t{tableSectors} * kSector + 2, 0);
  device_.Read(reserved_, tableSectors, kSector, table_.data());

  // The clean-shutdown bit of entry 1 and the boot sector's dirty flag.
  if (bits_ == 16) dirty = (entry(1) & 0x8000) == 0 || (b[37] & 1) != 0;
  if (bits_ == 32) dirty = (entry(1) & 0x08000000) == 0 || (b[65] & 1) != 0;
  fsInfo_ = bits_ == 32 ? le16(b + 48) : 0;

  uint64_t inUse = 0;
  for (uint64_t c = 2; c < clusters + 2; ++c) inUse += entry(c) != 0 ? 1u : 0u;

  TVolumeItem root;
  root.path = std::string(1, letter_) + ":\\";
  root.folder = root.root = root.unmovable = true;
  items.push_back(root);
  std::vector<int64_t> pending;
  if (bits_ == 32) {
    items[0].extents = chain(le32(b + 44));
    for (const TExtent& e : items[0].extents) claim(e, TClusterUse::Used);
    readDirectory(0, items[0].extents, 0, 0, pending);
  } else {
    readDirectory(0, {}, (reserved_ + uint64_t{fats_} * fatSectors_) * kSector,
                  rootSectors * kSector, pending);
  }
  uint64_t seen = items[0].clusters();
  while (!pending.empty()) {
    const int64_t folder = pending.back();
    pending.pop_back();
    seen += items[static_cast<size_t>(folder)].clusters();
    const std::vector<TExtent> extents = items[static_cast<size_t>(folder)].extents;
    readDirectory(folder, extents, 0, 0, pending);
    progress(std::min(seen, inUse), inUse);
  }
  // Clusters the table holds in use that no entry reaches (lost chains, bad clusters) are no
  // free space: nothing is ever moved into them.
  for (uint64_t c = 2; c < clusters + 2; ++c) {
    if (entry(c) != 0 && use[c - 2] == TClusterUse::Free) use[c - 2] = TClusterUse::System;
  }
}

uint32_t TFatVolume::entry(uint64_t cluster) const {
  if (bits_ == 12) {
    const uint64_t at = cluster + cluster / 2;
    const uint32_t v = le16(table_.data() + at);
    return (cluster & 1) != 0 ? v >> 4 : v & 0xFFF;
  }
  if (bits_ == 16) return le16(table_.data() + cluster * 2);
  return le32(table_.data() + cluster * 4) & 0x0FFFFFFF;
}

void TFatVolume::setEntry(uint64_t cluster, uint32_t value) {
  uint64_t at = 0;
  if (bits_ == 12) {
    at = cluster + cluster / 2;
    uint32_t v = le16(table_.data() + at);
    v = (cluster & 1) != 0 ? (v & 0x000F) | (value << 4) : (v & 0xF000) | (value & 0xFFF);
    put16(table_.data() + at, v);
    dirtyTable_.insert(static_cast<uint32_t>((at + 1) / kSector));
  } else if (bits_ == 16) {
    at = cluster * 2;
    put16(table_.data() + at, value);
  } else {
    at = cluster * 4;
    // The top four bits are reserved and kept.
    put32(table_.data() + at, (le32(table_.data() + at) & 0xF0000000) | (value & 0x0FFFFFFF));
  }
  dirtyTable_.insert(static_cast<uint32_t>(at / kSector));
}

void TFatVolume::writeTable() {
  for (uint32_t copy = 0; copy < fats_; ++copy) {
    for (uint32_t s : dirtyTable_) {
      device_.Write(reserved_ + int64_t{copy} * fatSectors_ + s, 1, kSector,
                    table_.data() + uint64_t{s} * kSector);
    }
  }
  dirtyTable_.clear();
  device_.Flush();
}

std::vector<TExtent> TFatVolume::chain(uint64_t first) {
  std::vector<TExtent> extents;
  if (first == 0) return extents;
  const auto fault = [&](const std::string& what) {
    if (damage.empty()) damage = what;
  };
  if (first < 2 || first >= clusterCount + 2) {
    fault("A chain starts outside the volume: cluster " + std::to_string(first));
    return extents;
  }
  uint64_t c = first;
  for (uint64_t n = 0;; ++n) {
    if (n >= clusterCount) {
      fault("A chain runs longer than the volume from cluster " + std::to_string(first));
      break;
    }
    AppendCluster(extents, c);
    const uint32_t next = entry(c);
    if (isEnd(next)) break;
    if (next < 2 || next >= clusterCount + 2) {
      fault("The chain from cluster " + std::to_string(first) + " leaves the volume at cluster " +
            std::to_string(c));
      break;
    }
    c = next;
  }
  return extents;
}

void TFatVolume::readDirectory(int64_t folder, const std::vector<TExtent>& extents,
                               uint64_t fixedStart, uint64_t fixedBytes,
                               std::vector<int64_t>& pending) {
  // Where each 32-byte entry lies in the volume, in directory order.
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // (first byte, bytes)
  if (fixedBytes != 0) spans.emplace_back(fixedStart, fixedBytes);
  for (const TExtent& e : extents) spans.emplace_back(clusterByte(e.start), e.count * clusterBytes);

  std::u16string longName;
  const std::string prefix = items[static_cast<size_t>(folder)].path;
  std::vector<uint8_t> bytes;
  for (const auto& [start, size] : spans) {
    for (uint64_t done = 0; done < size;) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyBytes));
      bytes.resize(part);
      readBytes(start + done, part, bytes.data());
      for (size_t at = 0; at + 32 <= part; at += 32) {
        const uint8_t* e = bytes.data() + at;
        if (e[0] == 0) return;  // the end of the directory
        const uint8_t attributes = e[11];
        if (e[0] == 0xE5) {
          longName.clear();
          continue;
        }
        if (attributes == 0x0F) {
          // A long-name piece: 13 UTF-16 units; the pieces come last to first.
          std::u16string piece;
          for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
            const char16_t ch = static_cast<char16_t>(le16(e + off));
            if (ch == 0 || ch == 0xFFFF) break;
            piece.push_back(ch);
          }
          longName = (e[0] & 0x40) != 0 ? piece : piece + longName;
          continue;
        }
        const std::u16string lfn = std::move(longName);
        longName.clear();
        if ((attributes & 0x08) != 0) continue;  // the volume label
        const std::string name = lfn.empty() ? shortName(e) : nimbrel::platform::toUtf8(lfn);
        if (name == "." || name == "..") continue;
        TVolumeItem item;
        item.name = name;
        item.path = prefix + (prefix.back() == '\\' ? "" : "\\") + name;
        item.folder = (attributes & 0x10) != 0;
        item.system = (attributes & 0x04) != 0;
        item.size = item.folder ? 0 : le32(e + 28);
        item.parent = folder;
        item.entryByte = start + done + at;
        item.pageFile = folder == 0 && nimbrel::platform::iequals(name, "pagefile.sys");
        const uint64_t first = (bits_ == 32 ? uint64_t{le16(e + 20)} << 16 : 0) | le16(e + 26);
        item.extents = chain(first);
        const bool met = claimedTwice;
        claimedTwice = false;
        for (const TExtent& x : item.extents) claim(x, TClusterUse::Used);
        const bool twice = claimedTwice;
        claimedTwice = met || twice;
        items.push_back(std::move(item));
        // A folder whose clusters were met before is not walked again (a loop).
        if (items.back().folder && !twice && !items.back().extents.empty()) {
          pending.push_back(static_cast<int64_t>(items.size() - 1));
        }
      }
      done += part;
    }
  }
}

std::string TFatVolume::WhyUnmovable(const TVolumeItem& item) const {
  if (item.root) return "the root folder";
  if (item.pageFile) return "the page file";
  if (item.system) return item.folder ? "a system folder" : "a system file";
  if (item.extents.empty()) return "no clusters";
  return "";
}

std::vector<size_t> TFatVolume::MovesWith(size_t index) const {
  if (!items.at(index).folder) return {index};
  // The folder and every folder below it, parents before their children.
  std::vector<size_t> group{index};
  std::vector<bool> in(items.size(), false);
  in[index] = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const TVolumeItem& item = items[i];
    if (!item.folder || in[i] || item.parent < 0) continue;
    // Items follow their parents in the walk, so a folder's parent is decided before it.
    if (in[static_cast<size_t>(item.parent)] && !item.extents.empty()) {
      in[i] = true;
      group.push_back(i);
    }
  }
  return group;
}

uint64_t TFatVolume::offsetIn(const std::vector<TExtent>& extents, uint64_t byte) const {
  uint64_t before = 0;
  for (const TExtent& e : extents) {
    const uint64_t from = clusterByte(e.start), bytes = e.count * clusterBytes;
    if (byte >= from && byte < from + bytes) return before + (byte - from);
    before += bytes;
  }
  return UINT64_MAX;
}

void TFatVolume::pointEntry(uint8_t* e, uint64_t first) const {
  if (bits_ == 32) put16(e + 20, static_cast<uint32_t>(first >> 16));
  put16(e + 26, static_cast<uint32_t>(first & 0xFFFF));
}

void TFatVolume::copyFolder(size_t folder, const std::map<size_t, uint64_t>& newStart) {
  const TVolumeItem& item = items[folder];
  std::vector<uint8_t> bytes(item.clusters() * clusterBytes);
  uint64_t at = 0;
  for (const TExtent& e : item.extents) {
    readBytes(clusterByte(e.start), e.count * clusterBytes, bytes.data() + at);
    at += e.count * clusterBytes;
  }
  const uint64_t start = newStart.at(folder);
  // "." is the folder itself; ".." its parent, which moved only when it is in the group.
  if (bytes.size() >= 64 && std::memcmp(bytes.data(), ".          ", 11) == 0) {
    pointEntry(bytes.data(), start);
  }
  if (const auto parent = newStart.find(static_cast<size_t>(item.parent));
      parent != newStart.end() && bytes.size() >= 64 &&
      std::memcmp(bytes.data() + 32, "..         ", 11) == 0) {
    pointEntry(bytes.data() + 32, parent->second);
  }
  for (const auto& [child, childStart] : newStart) {
    if (items[child].parent != static_cast<int64_t>(folder)) continue;
    const uint64_t offset = offsetIn(item.extents, items[child].entryByte);
    if (offset + 32 <= bytes.size()) pointEntry(bytes.data() + offset, childStart);
  }
  device_.Write(static_cast<int64_t>(clusterByte(start) / kSector),
                static_cast<uint32_t>(bytes.size() / kSector), kSector, bytes.data());
}

void TFatVolume::writeMoves(const std::vector<TMove>& moves) {
  // Where each item that moves goes: a move's group laid out one after the other.
  std::vector<std::pair<size_t, uint64_t>> placed;
  std::map<size_t, uint64_t> folderStart;
  for (const TMove& m : moves) {
    uint64_t at = m.target;
    for (size_t i : MovesWith(m.index)) {
      placed.emplace_back(i, at);
      if (items[i].folder) folderStart[i] = at;
      at += items[i].clusters();
    }
  }
  // 1. The data to the new runs (a folder's copy already names its new place).
  for (const auto& [i, start] : placed) {
    if (items[i].folder) {
      copyFolder(i, folderStart);
    } else {
      copyClusters(device_, items[i].extents, start);
    }
  }
  device_.Flush();
  // 2. The new chains into every table copy: until an entry points at one, a lost chain.
  for (const auto& [i, start] : placed) {
    const uint64_t end = start + items[i].clusters();
    for (uint64_t c = start; c < end; ++c) {
      setEntry(c, c + 1 < end ? static_cast<uint32_t>(c + 1) : 0x0FFFFFFF);
    }
  }
  writeTable();
  // 3. The directory entries point at the new chains, a sector at a time; the old chains are
  // now the lost ones. A group's inner entries were written with its copies.
  std::map<uint64_t, std::array<uint8_t, kSector>> sectors;
  for (const TMove& m : moves) {
    const uint64_t entrySector = items[m.index].entryByte / kSector;
    auto [at, fresh] = sectors.try_emplace(entrySector);
    if (fresh) device_.Read(static_cast<int64_t>(entrySector), 1, kSector, at->second.data());
    pointEntry(at->second.data() + items[m.index].entryByte % kSector, m.target);
  }
  for (const auto& [sector, bytes] : sectors) {
    device_.Write(static_cast<int64_t>(sector), 1, kSector, bytes.data());
  }
  device_.Flush();
  // 4. The old chains freed.
  for (const auto& [i, start] : placed) {
    (void)start;
    for (const TExtent& x : items[i].extents) {
      for (uint64_t c = x.start; c < x.start + x.count; ++c) setEntry(c, 0);
    }
  }
  writeTable();
  // The entries inside moved folders now lie in their copies.
  for (TVolumeItem& item : items) {
    if (item.parent < 0) continue;
    const auto parent = folderStart.find(static_cast<size_t>(item.parent));
    if (parent == folderStart.end()) continue;
    const uint64_t offset = offsetIn(items[parent->first].extents, item.entryByte);
    if (offset != UINT64_MAX) item.entryByte = clusterByte(parent->second) + offset;
  }
  uint64_t freed = 0, last = 0;
  for (const auto& [i, start] : placed) {
    freed += items[i].clusters();
    last = std::max(last, start + items[i].clusters());
    items[i].extents = {{start, items[i].clusters()}};
  }
  // 5. The free-cluster count and the next-free hint of FSINFO (the map still holds the old
  // clusters, which the engine frees after this).
  if (fsInfo_ != 0 && fsInfo_ < reserved_) {
    std::array<uint8_t, kSector> sector{};
    device_.Read(fsInfo_, 1, kSector, sector.data());
    if (le32(sector.data()) == 0x41615252 && le32(sector.data() + 484) == 0x61417272) {
      put32(sector.data() + 488, static_cast<uint32_t>(freeClusters() + freed));
      put32(sector.data() + 492, static_cast<uint32_t>(last));
      device_.Write(fsInfo_, 1, kSector, sector.data());
      device_.Flush();
    }
  }
}

}  // namespace

std::unique_ptr<TVolume> OpenFatVolume(nimbrel::TSectorDevice& device, char letter,
                                       const std::array<uint8_t, 512>& boot) {
  return std::make_unique<TFatVolume>(device, letter, boot);
}

}  // namespace dunmere
