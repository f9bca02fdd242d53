// Phase 1 (the FAT copies and the table), phase 3 (the read test of unallocated clusters), phase
// 4 (clusters that belong to no file) and the FSINFO free count.
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

void assertCluster(bool ok) {
  if (!ok) throw std::logic_error("Assertion failure");
}

// The owner that phase 4 gives the clusters of a lost chain.
const TFatFile kDummyOwner{};

}  // namespace

uint32_t TFatCheck::FatMask() const { return ((uint32_t{1} << fs_.EffFatBits) - 1) & 0x0FFFFFF0; }

TFatEntry TFatCheck::GetFatEntry(const uint8_t* fat, size_t fatBytes, uint32_t cluster) const {
  TFatEntry entry;
  const auto at = [&](size_t i) -> uint32_t { return i < fatBytes ? fat[i] : 0; };
  switch (fs_.FatBits) {
    case 12: {
      const size_t pos = static_cast<size_t>(cluster) * 3 / 2;
      const uint32_t pair = at(pos) | (at(pos + 1) << 8);
      entry.Value = (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
      break;
    }
    case 16:
      entry.Value = at(cluster * size_t{2}) | (at(cluster * size_t{2} + 1) << 8);
      break;
    case 32: {
      const size_t pos = cluster * size_t{4};
      const uint32_t v = at(pos) | (at(pos + 1) << 8) | (at(pos + 2) << 16) | (at(pos + 3) << 24);
      entry.Value = v & 0x0FFFFFFF;
      entry.Reserved = v >> 28;
      break;
    }
    default:
      const_cast<TFatCheck*>(this)->FatFatal(
          FatFormat("Bad FAT entry size: {} bits.", fs_.FatBits));
  }
  return entry;
}

void TFatCheck::SetFat(uint32_t cluster, int64_t newValue) {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  uint32_t value = newValue == -1   ? EndMarker()
                   : newValue == -2 ? BadMarker()
                                    : static_cast<uint32_t>(newValue);
  TFatEntry& entry = fs_.Fat[cluster];
  entry.Value = value;
  uint8_t data[4] = {};
  uint32_t size = 0;
  int64_t offset = 0;
  switch (fs_.FatBits) {
    case 12: {
      offset = static_cast<int64_t>(cluster) * 3 / 2;
      if ((cluster & 1) != 0) {
        const uint32_t previous = fs_.Fat[cluster - 1].Value;
        data[0] = static_cast<uint8_t>(((previous >> 8) & 0xF) | ((value & 0xF) << 4));
        data[1] = static_cast<uint8_t>(value >> 4);
      } else {
        const uint32_t next = cluster == fs_.Clusters + 1 ? 0 : fs_.Fat[cluster + 1].Value;
        data[0] = static_cast<uint8_t>(value & 0xFF);
        data[1] = static_cast<uint8_t>(((value >> 8) & 0xF) | ((next & 0xF) << 4));
      }
      size = 2;
      break;
    }
    case 16:
      offset = static_cast<int64_t>(cluster) * 2;
      data[0] = static_cast<uint8_t>(value);
      data[1] = static_cast<uint8_t>(value >> 8);
      size = 2;
      break;
    case 32: {
      offset = static_cast<int64_t>(cluster) * 4;
      const uint32_t v = (entry.Reserved << 28) | (value & 0x0FFFFFFF);
      for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(v >> (8 * i));
      size = 4;
      break;
    }
    default:
      FatFatal(FatFormat("Bad FAT entry size: {} bits.", fs_.FatBits));
  }
  FsWrite(size, data, false, fs_.FatStart + offset);
  if (fs_.NumFats == 2) FsWrite(size, data, false, fs_.FatStart + fs_.FatSize + offset);
}

bool TFatCheck::BadCluster(uint32_t cluster) const {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  return fs_.Fat[cluster].Value == BadMarker();
}

int64_t TFatCheck::NextCluster(uint32_t cluster) {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  const uint32_t value = fs_.Fat[cluster].Value;
  if (value == BadMarker()) FatFatal("Internal error: NextCluster on bad cluster");
  return IsEndMarker(value, FatMask()) ? -1 : static_cast<int64_t>(value);
}

int64_t TFatCheck::ClusterStart(uint32_t cluster) const {
  return fs_.DataStart + static_cast<int64_t>(cluster - 2) * fs_.ClusterSize;
}

const TFatFile* TFatCheck::GetOwner(uint32_t cluster) const {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  return fs_.Fat[cluster].Owner;
}

void TFatCheck::SetOwner(uint32_t cluster, const TFatFile* owner) {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  if (owner != nullptr && fs_.Fat[cluster].Owner != nullptr) {
    FatFatal("Internal error: attempt to change file owner");
  }
  fs_.Fat[cluster].Owner = owner;
}

void TFatCheck::ReadFat() {
  const bool skip = FatProgress(1, 0.0f);
  const uint64_t size64 = ((uint64_t{fs_.Clusters} + 2) * fs_.FatBits + 7) / 8;
  const auto size = static_cast<uint32_t>(size64);
  std::vector<uint8_t> first(size), second;
  FsRead(size, first.data(), fs_.FatStart);
  if (fs_.NumFats > 1) {
    second.resize(size);
    FsRead(size, second.data(), fs_.FatStart + fs_.FatSize);
  }
  if (transferFailed_) Abort("Read failed");
  const uint8_t* chosen = first.data();
  if (!skip && fs_.NumFats > 1 && first != second) {
    const uint32_t mask = FatMask();
    const bool firstOk = (GetFatEntry(first.data(), size, 0).Value & mask) == mask;
    const bool secondOk = (GetFatEntry(second.data(), size, 0).Value & mask) == mask;
    int copy = -1;  // 0: the first over the second, 1: the second over the first
    if (firstOk && !secondOk) {
      FatWarning("FATs differ - using first FAT.");
      copy = 0;
    } else if (!firstOk && secondOk) {
      FatWarning("FATs differ - using second FAT.");
      copy = 1;
    } else if (firstOk && secondOk) {
      findings_ = true;
      const int32_t answer =
          FatPrompt("FATs differ but appear to be intact. Use which FAT?",
                    {"Use first FAT", "Use second FAT", "Leave as is (no action)"}, 0);
      if (answer == 0) {
        if (!settings_.Interactive) {
          FatWarning("FATs differ but appear to be intact. Using first FAT.");
        }
        copy = 0;
      } else if (answer == 1) {
        copy = 1;
      }
    } else {
      FatFatal("Both FATs appear to be corrupt. Giving up.");
    }
    if (copy == 0) {
      FsWrite(size, first.data(), false, fs_.FatStart + fs_.FatSize);
    } else if (copy == 1) {
      FsWrite(size, second.data(), false, fs_.FatStart);
      chosen = second.data();
    }
  }
  fs_.Fat = arena_.NewArray<TFatEntry>(size_t{fs_.Clusters} + 2);
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) fs_.Fat[c] = GetFatEntry(chosen, size, c);
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    const uint32_t value = fs_.Fat[c].Value;
    if (value >= fs_.Clusters + 2 && value < BadMarker()) {
      FatWarning(FatFormat("Cluster {} out of range ({} > {}). Setting to EOF.", c - 2, value,
                           fs_.Clusters + 1));
      SetFat(c, -1);
    }
  }
  FatProgress(1, 1.0f);
}

void TFatCheck::ScanUnusedClusters() {
  if (settings_.Verbose) FatInfo("Scanning unallocated clusters");
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (FatProgress(3, static_cast<float>(c) / static_cast<float>(fs_.Clusters + 1))) break;
    if (GetOwner(c) != nullptr || BadCluster(c)) continue;
    if (!FsTest(fs_.ClusterSize, ClusterStart(c))) {
      FatWarning(FatFormat("Cluster {} is unreadable.", c));
      MarkBadCluster(c);
    }
  }
}

void TFatCheck::FreeUnusedClusters() {
  if (FatProgress(4, 0.0f)) return;
  if (settings_.Verbose) FatInfo("Checking for unused clusters.");
  uint32_t count = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (GetOwner(c) == nullptr && fs_.Fat[c].Value != 0 && !BadCluster(c)) {
      SetFat(c, 0);
      ++count;
    }
  }
  if (count > 0) {
    findings_ = true;
    FatInfo(FatFormat("Reclaimed {} unused cluster(s) ({} bytes)", count,
                      static_cast<uint64_t>(count) * fs_.ClusterSize));
  }
  FatProgress(4, 1.0f);
}

void TFatCheck::TagFreeChains(const TFatFile* dummy) {
  for (uint32_t head = 2; head < fs_.Clusters + 2; ++head) {
    const TFatEntry& h = fs_.Fat[head];
    if (h.Value == 0 || BadCluster(head) || h.Owner != nullptr || h.Prev != 0) continue;
    uint32_t prev = 0;
    int64_t walk = head;
    while (walk > 0) {
      const auto c = static_cast<uint32_t>(walk);
      const TFatFile* owner = GetOwner(c);
      if (owner == dummy) {
        SetFat(prev, -1);
        break;
      }
      if (owner != nullptr) FatFatal("Internal error: free chain collides with file");
      SetOwner(c, dummy);
      prev = c;
      if (BadCluster(c)) break;
      walk = NextCluster(c);
      if (walk == 0) break;
    }
  }
}

void TFatCheck::ReclaimUnusedChains() {
  if (FatProgress(4, 0.0f)) return;
  if (settings_.Verbose) FatInfo("Reclaiming unconnected clusters");
  const TFatFile* dummy = &kDummyOwner;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) fs_.Fat[c].Prev = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    const uint32_t next = fs_.Fat[c].Value;
    if (GetOwner(c) != nullptr || next == 0 || next >= fs_.Clusters + 2 || BadCluster(c)) continue;
    if (next < 2 || GetOwner(next) != nullptr || fs_.Fat[next].Value == 0 || BadCluster(next)) {
      SetFat(c, -1);
    } else {
      ++fs_.Fat[next].Prev;
    }
  }
  for (;;) {
    TagFreeChains(dummy);
    uint32_t cycle = 0;
    for (uint32_t c = 2; c < fs_.Clusters + 2 && cycle == 0; ++c) {
      if (fs_.Fat[c].Value != 0 && !BadCluster(c) && GetOwner(c) == nullptr) cycle = c;
    }
    if (cycle == 0) break;
    const uint32_t next = fs_.Fat[cycle].Value;
    if (next < 2 || next >= fs_.Clusters + 2 || fs_.Fat[next].Prev == 0) {
      FatFatal("Internal error: prev going below zero");
    }
    --fs_.Fat[next].Prev;
    SetFat(cycle, -1);
    FatWarning(FatFormat("Broke cycle at cluster {} in free chain.", cycle));
  }
  uint32_t clusters = 0, files = 0;
  for (uint32_t head = 2; head < fs_.Clusters + 2; ++head) {
    if (GetOwner(head) != dummy || fs_.Fat[head].Prev != 0) continue;
    uint32_t length = 0;
    for (int64_t walk = head; walk > 0;) {
      ++length;
      const auto c = static_cast<uint32_t>(walk);
      if (BadCluster(c)) break;
      walk = NextCluster(c);
      if (length > fs_.Clusters) break;
    }
    const int64_t position = AllocRootDirEntry("FSCK{:04}REC");
    uint8_t entry[32];
    FsRead(32, entry, position);
    entry[26] = static_cast<uint8_t>(head);
    entry[27] = static_cast<uint8_t>(head >> 8);
    if (fs_.FatBits == 32) {
      entry[20] = static_cast<uint8_t>(head >> 16);
      entry[21] = static_cast<uint8_t>(head >> 24);
    }
    const uint64_t size = static_cast<uint64_t>(length) * fs_.ClusterSize;
    for (int i = 0; i < 4; ++i) entry[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    FsWrite(32, entry, false, position);
    clusters += length;
    ++files;
  }
  if (clusters > 0) {
    findings_ = true;
    FatInfo(FatFormat("Reclaimed {} unused cluster(s) ({} bytes) in {} chain.", clusters,
                      static_cast<uint64_t>(clusters) * fs_.ClusterSize, files));
  }
  FatProgress(4, 1.0f);
}

int64_t TFatCheck::AllocRootDirEntry(std::string_view pattern) {
  std::vector<int64_t> slots;  // every root slot's position, in order
  int64_t found = -1;
  std::vector<std::array<uint8_t, 11>> names;
  const auto consider = [&](const uint8_t* e, int64_t at) {
    if (found < 0 && (e[0] == 0 || e[0] == 0xE5) && e[11] != 0x0F) found = at;
    if (e[0] != 0 && e[0] != 0xE5) {
      std::array<uint8_t, 11> n{};
      std::memcpy(n.data(), e, 11);
      names.push_back(n);
    }
  };
  if (fs_.FatBits != 32) {
    std::vector<uint8_t> root(size_t{fs_.RootEntries} * 32);
    FsRead(static_cast<uint32_t>(root.size()), root.data(), fs_.RootStart);
    for (uint32_t i = 0; i < fs_.RootEntries; ++i)
      consider(&root[i * size_t{32}], fs_.RootStart + i * 32);
    if (found < 0) FatFatal("Root directory is full.");
  } else {
    if (fs_.RootCluster < 2 || fs_.RootCluster >= fs_.Clusters + 2) {
      FatFatal("Root directory has no cluster allocated!");
    }
    uint32_t last = fs_.RootCluster;
    std::vector<uint8_t> cluster(fs_.ClusterSize);
    uint32_t steps = 0;
    for (int64_t walk = fs_.RootCluster;
         walk >= 2 && walk < fs_.Clusters + 2 && steps <= fs_.Clusters; ++steps) {
      const auto c = static_cast<uint32_t>(walk);
      last = c;
      FsRead(fs_.ClusterSize, cluster.data(), ClusterStart(c));
      for (uint32_t i = 0; i < fs_.ClusterSize / 32; ++i) {
        consider(&cluster[i * size_t{32}], ClusterStart(c) + i * 32);
      }
      if (BadCluster(c)) break;
      walk = NextCluster(c);
    }
    if (found < 0) {
      uint32_t free = 0;
      for (uint32_t i = 1; i <= fs_.Clusters && free == 0; ++i) {
        const uint32_t c = (last - 2 + i) % fs_.Clusters + 2;
        if (fs_.Fat[c].Value == 0 && GetOwner(c) == nullptr) free = c;
      }
      if (free == 0) FatFatal("Root directory full and no free cluster");
      SetFat(last, free);
      SetFat(free, -1);
      const uint8_t zero[32] = {};
      for (uint32_t i = 0; i < fs_.ClusterSize / 32; ++i) {
        FsWrite(32, zero, false, ClusterStart(free) + i * 32);
      }
      found = ClusterStart(free);
    }
  }
  uint8_t entry[32] = {};
  uint32_t& counter = ReclaimNameCounter();
  for (;;) {
    if (counter >= 10000) FatFatal("Unable to create unique name");
    const std::string name = FatFormat(pattern, counter) + std::string(11, ' ');
    std::memcpy(entry, name.data(), 11);
    bool taken = false;
    for (const auto& n : names) taken = taken || std::memcmp(n.data(), entry, 11) == 0;
    if (!taken) break;
    ++counter;
  }
  FsWrite(32, entry, false, found);
  return found;
}

uint32_t TFatCheck::UpdateFreeCount() {
  uint32_t count = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (GetOwner(c) == nullptr && fs_.Fat[c].Value == 0) ++count;
  }
  if (fs_.FsInfoStart == 0) return count;
  if (settings_.Verbose) FatInfo("Checking free cluster summary.");
  int32_t answer = 1;
  if (fs_.FreeClusters < 0) {
    const std::string text = FatFormat("Free cluster summary uninitialized (should be {})", count);
    FatWarning(text);
    answer = FatPrompt(text, {"Set it", "Leave as is (no action)"}, 1);
  } else if (static_cast<uint32_t>(fs_.FreeClusters) != count) {
    FatWarning(FatFormat("Free cluster summary wrong ({} vs. really {})", fs_.FreeClusters, count));
    // Corrected by default: a repair that left it would leave a volume the system checker
    // still finds damaged.
    answer = FatPrompt(
        FatFormat("Free cluster summary wrong ({} vs. really {}).", fs_.FreeClusters, count),
        {"Correct this?", "Leave as is (no action)"}, 0);
  } else {
    return count;
  }
  if (answer == 0) {
    fs_.FreeClusters = static_cast<int32_t>(count);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    FsWrite(4, bytes, false, fs_.FsInfoStart + 488);
  }
  return count;
}

}  // namespace nimbrel::fatcheck
