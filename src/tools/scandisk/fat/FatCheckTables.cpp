// Phase 1 (the FAT copies and the table), phase 3 (the read test of unallocated clusters), phase
// 4 (clusters that belong to no file) and the FSINFO free count.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

namespace {

// Guards the table accessors against a cluster number outside the table. Data clusters are
// numbered from 2, so the highest valid number is Clusters + 1. A failure throws std::logic_error
// instead of reporting a finding, because it means that a caller passed on a number without
// checking it.
void assertCluster(bool ok) {
  if (!ok) throw std::logic_error("Assertion failure");
}

// The owner that phase 4 gives the clusters of a lost chain.
const TFatFile kDummyOwner{};

}  // namespace

// With 12 effective bits the result is 0xFF0, with 16 it is 0xFFF0. The low four bits are left
// out, so ReadFat accepts entry 0 whatever they hold: 0xFF8 & 0xFF0 gives 0xFF0 and passes, while
// 0x0F8 gives 0x0F0 and fails.
uint32_t TFatCheck::FatMask() const { return ((uint32_t{1} << fs_.EffFatBits) - 1) & 0x0FFFFFF0; }

// Decodes one entry from a raw FAT image and does not touch fs_.Fat, so ReadFat can look at entry
// 0 of both copies before it has chosen one to load.
TFatEntry TFatCheck::GetFatEntry(const uint8_t* fat, size_t fatBytes, uint32_t cluster) const {
  TFatEntry entry;
  // Bytes past the end of the buffer read as zero, so the multi-byte reads below need no bounds
  // checks of their own.
  const auto at = [&](size_t i) -> uint32_t { return i < fatBytes ? fat[i] : 0; };
  switch (fs_.FatBits) {
    case 12: {
      // On FAT12 two entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
      // bits of bytes 3 and 4; cluster 3 starts at byte 4 (3 * 3 / 2) and takes the high 12 bits
      // of bytes 4 and 5.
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
      // A FAT32 entry has 28 bits of link. The upper four are kept apart in Reserved, so that
      // SetFat can write them back unchanged.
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

// Changes an entry in memory and on the volume in one step, so the walks that follow see the
// repair at once. The value -1 ends a chain, -2 marks the cluster bad, 0 frees it, and other
// values are the next cluster. The parameter is signed and 64 bits wide, so the two codes can't
// collide with a cluster number.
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
        // An odd FAT12 entry shares its first byte with the entry before it. That neighbour's top
        // four bits are taken from memory, so fs_.Fat must already hold it, or the write would
        // wipe part of its link.
        const uint32_t previous = fs_.Fat[cluster - 1].Value;
        data[0] = static_cast<uint8_t>(((previous >> 8) & 0xF) | ((value & 0xF) << 4));
        data[1] = static_cast<uint8_t>(value >> 4);
      } else {
        // An even entry shares its second byte with the entry after it. The last cluster has no
        // such neighbour in the table, so zero bits stand in for it.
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
      // The reserved bits read from the volume go back with the new link; just the lower 28 bits
      // change.
      const uint32_t v = (entry.Reserved << 28) | (value & 0x0FFFFFFF);
      for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(v >> (8 * i));
      size = 4;
      break;
    }
    default:
      FatFatal(FatFormat("Bad FAT entry size: {} bits.", fs_.FatBits));
  }
  FsWrite(size, data, false, fs_.FatStart + offset);
  // With two copies the same bytes go to both, at the same offset within each, so a repair doesn't
  // make the FATs differ.
  if (fs_.NumFats == 2) FsWrite(size, data, false, fs_.FatStart + fs_.FatSize + offset);
}

bool TFatCheck::BadCluster(uint32_t cluster) const {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  return fs_.Fat[cluster].Value == BadMarker();
}

// Returns the next cluster, -1 at the end of the chain, or 0 when the entry is free, so walkers
// can go on while the result is positive. A bad cluster has no successor and is fatal here:
// callers test BadCluster first.
int64_t TFatCheck::NextCluster(uint32_t cluster) {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  const uint32_t value = fs_.Fat[cluster].Value;
  if (value == BadMarker()) FatFatal("Internal error: NextCluster on bad cluster");
  return IsEndMarker(value, FatMask()) ? -1 : static_cast<int64_t>(value);
}

int64_t TFatCheck::ClusterStart(uint32_t cluster) const {
  // The data area begins with cluster 2, hence the subtraction. With clusters of 4096 bytes,
  // cluster 5 lies 12288 bytes after DataStart.
  return fs_.DataStart + static_cast<int64_t>(cluster - 2) * fs_.ClusterSize;
}

const TFatFile* TFatCheck::GetOwner(uint32_t cluster) const {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  return fs_.Fat[cluster].Owner;
}

void TFatCheck::SetOwner(uint32_t cluster, const TFatFile* owner) {
  assertCluster(cluster <= fs_.Clusters + 1 && cluster < fs_.Fat.size());
  // Ownership can't pass directly from one file to another. The old owner has to be cleared with
  // nullptr first; this catches a walk that claims a cluster without having dealt with a
  // cross-link.
  if (owner != nullptr && fs_.Fat[cluster].Owner != nullptr) {
    FatFatal("Internal error: attempt to change file owner");
  }
  fs_.Fat[cluster].Owner = owner;
}

void TFatCheck::ReadFat() {
  const bool skip = FatProgress(1, 0.0f);
  // Counts the two entries before the first data cluster and rounds up to whole bytes. On FAT12,
  // 101 clusters make 103 entries or 1236 bits, which is 154.5 bytes, so 155 are read.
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
    // Entry 0 serves as the test of a copy: the bits of the mask must all be set. If just one copy
    // passes, it replaces the other without a question; if both pass, the choice goes to the
    // prompt.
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
      // The first copy stays the source of the table unless the second is chosen here. That holds
      // also when the comparison is skipped or the copies are left as they are.
      chosen = second.data();
    }
  }
  fs_.Fat = arena_.NewArray<TFatEntry>(size_t{fs_.Clusters} + 2);
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) fs_.Fat[c] = GetFatEntry(chosen, size, c);
  // A second loop, because SetFat on FAT12 packs the neighbouring entry into the bytes it writes.
  // Correcting while the table was still loading would write an entry not yet read as zero.
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    const uint32_t value = fs_.Fat[c].Value;
    // Links that lead to no data cluster are turned into chain ends, so later walks can use a link
    // as an index. With 100 clusters the valid links are 2 to 101: 1 and 102 are cut, while 0
    // (free), the bad marker and the values above it stay.
    if ((value == 1 || value >= fs_.Clusters + 2) && value < BadMarker()) {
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
    // Depends on the owners recorded in phase 2: a cluster without an owner belongs to no file.
    // Clusters already marked bad aren't read again.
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
    // Without an owner, yet not free in the table: the cluster is part of a lost chain. Bad
    // clusters are excluded, because writing 0 would lose their marker and offer them for use
    // again.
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

// Gives the chain from head to the dummy owner. The head must have no owner yet, since prev is
// still 0 at the first step and a cut there would have no cluster to end.
void TFatCheck::TagChainFrom(uint32_t head, const TFatFile* dummy) {
  uint32_t prev = 0;
  int64_t walk = head;
  while (walk > 0) {
    const auto c = static_cast<uint32_t>(walk);
    const TFatFile* owner = GetOwner(c);
    // The chain runs into clusters tagged before, either of another lost chain or its own. If 5
    // and 6 both lead to 7, head 5 takes 7, and on the walk from 6 the cluster 6 becomes a chain
    // end.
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

void TFatCheck::TagFreeChains(const TFatFile* dummy) {
  for (uint32_t head = 2; head < fs_.Clusters + 2; ++head) {
    const TFatEntry& h = fs_.Fat[head];
    // A head is an ownerless cluster in use to which no counted link leads. Prev must therefore be
    // complete before this runs.
    if (h.Value == 0 || BadCluster(head) || h.Owner != nullptr || h.Prev != 0) continue;
    TagChainFrom(head, dummy);
  }
}

void TFatCheck::ReclaimUnusedChains() {
  if (FatProgress(4, 0.0f)) return;
  if (settings_.Verbose) FatInfo("Reclaiming unconnected clusters");
  const TFatFile* dummy = &kDummyOwner;
  // Prev counts the links between lost clusters that lead to a cluster. The counts are built from
  // zero here, as both the search for heads and the breaking of cycles rest on them.
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) fs_.Fat[c].Prev = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    const uint32_t next = fs_.Fat[c].Value;
    if (GetOwner(c) != nullptr || next == 0 || next >= fs_.Clusters + 2 || BadCluster(c)) continue;
    // A lost cluster that leads into a file, a free cluster or a bad one becomes a chain end.
    // After this loop the lost chains lead only to lost clusters, which TagChainFrom relies on.
    if (next < 2 || GetOwner(next) != nullptr || fs_.Fat[next].Value == 0 || BadCluster(next)) {
      SetFat(c, -1);
    } else {
      ++fs_.Fat[next].Prev;
    }
  }
  // Every chain that has a head is tagged in one pass; what is left lies on cycles. Each cycle
  // is broken at its lowest cluster and tagged from the cluster after the cut, so the whole
  // phase stays linear in the number of clusters.
  TagFreeChains(dummy);
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (fs_.Fat[c].Value == 0 || BadCluster(c) || GetOwner(c) != nullptr) continue;
    const uint32_t next = fs_.Fat[c].Value;
    if (next < 2 || next >= fs_.Clusters + 2 || fs_.Fat[next].Prev == 0) {
      FatFatal("Internal error: prev going below zero");
    }
    // For the cycle 5 to 9 to 7 to 5, the cut is made at 5: the count of 9 drops to 0, 5 becomes a
    // chain end, and the tagging runs 9, 7, 5. Lowering the count is what lets the loop below find
    // 9 as a head.
    --fs_.Fat[next].Prev;
    SetFat(c, -1);
    FatWarning(FatFormat("Broke cycle at cluster {} in free chain.", c));
    TagChainFrom(next, dummy);
  }
  uint32_t clusters = 0, files = 0, freed = 0;
  rootSlots_.reset();
  for (uint32_t head = 2; head < fs_.Clusters + 2; ++head) {
    // One recovered file is made for each head. A cluster where two lost chains met keeps a count
    // above zero and so isn't taken for a head.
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
    if (position < 0) {
      // The fixed root directory is full: the chain is freed instead of kept.
      for (int64_t walk = head; walk > 0;) {
        const auto c = static_cast<uint32_t>(walk);
        if (BadCluster(c)) break;
        // The successor has to be read before the entry is set to 0, or the rest of the chain
        // would be lost.
        walk = NextCluster(c);
        SetOwner(c, nullptr);
        SetFat(c, 0);
        ++freed;
      }
      continue;
    }
    uint8_t entry[32];
    // AllocRootDirEntry has just written an entry that holds only the name. It is read back so
    // that the start cluster, size and dates can be filled in around that name.
    FsRead(32, entry, position);
    entry[26] = static_cast<uint8_t>(head);
    entry[27] = static_cast<uint8_t>(head >> 8);
    if (fs_.FatBits == 32) {
      entry[20] = static_cast<uint8_t>(head >> 16);
      entry[21] = static_cast<uint8_t>(head >> 24);
    }
    const uint64_t size = static_cast<uint64_t>(length) * fs_.ClusterSize;
    for (int i = 0; i < 4; ++i) entry[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    // Dated the day it was found, not 1980-00-00.
    const auto now = std::chrono::system_clock::now();
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(now - day)};
    // The year takes seven bits counted from 1980, so it is held within 0 to 127.
    const unsigned year =
        static_cast<unsigned>(std::clamp(static_cast<int>(ymd.year()) - 1980, 0, 127));
    // Day in bits 0 to 4, month in bits 5 to 8, year above: 15 March 2024 is 15 | 3 << 5 | 44 << 9
    // = 0x586F.
    const uint16_t date = static_cast<uint16_t>(
        static_cast<unsigned>(ymd.day()) | (static_cast<unsigned>(ymd.month()) << 5) | (year << 9));
    // Seconds are stored in steps of two, so 13:45:30 becomes 15 | 45 << 5 | 13 << 11 = 0x6DAF.
    // The clock is not converted to local time.
    const uint16_t time = static_cast<uint16_t>(
        (hms.seconds().count() / 2) | (hms.minutes().count() << 5) | (hms.hours().count() << 11));
    for (int at : {14, 22}) {
      entry[at] = static_cast<uint8_t>(time);
      entry[at + 1] = static_cast<uint8_t>(time >> 8);
    }
    for (int at : {16, 18, 24}) {
      entry[at] = static_cast<uint8_t>(date);
      entry[at + 1] = static_cast<uint8_t>(date >> 8);
    }
    FsWrite(32, entry, false, position);
    clusters += length;
    ++files;
  }
  // The slot list is a snapshot of the root directory for this phase and is dropped, so later use
  // has to read the directory again.
  rootSlots_.reset();
  if (clusters > 0) {
    findings_ = true;
    FatInfo(FatFormat("Reclaimed {} unused cluster(s) ({} bytes) in {} chain.", clusters,
                      static_cast<uint64_t>(clusters) * fs_.ClusterSize, files));
  }
  if (freed > 0) {
    findings_ = true;
    FatWarning(FatFormat("Root directory is full: freed {} unused cluster(s) ({} bytes) instead.",
                         freed, static_cast<uint64_t>(freed) * fs_.ClusterSize));
  }
  FatProgress(4, 1.0f);
}

namespace {

// The name with number n: FSCK0000 .. FSCK9999, then four base-36 digits.
std::string reclaimName(std::string_view pattern, uint32_t n) {
  if (n < 10000) return FatFormat(pattern, n);
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Number 10035 gives 35, hence the digits 000Z. Some numbers here repeat a decimal name, such as
  // 10000, which gives 0000 again; the caller tests each name and moves on.
  uint32_t v = n - 10000;
  std::string digits(4, '0');
  for (int i = 3; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = kDigits[v % 36];
    v /= 36;
  }
  // The pattern must yield four characters, then four digits, then the rest, since the base-36
  // digits replace positions 4 to 7.
  const std::string decimal = FatFormat(pattern, 0u);  // e.g. "FSCK0000REC"
  return decimal.substr(0, 4) + digits + decimal.substr(8);
}

constexpr uint32_t kReclaimNames = 10000 + 36 * 36 * 36 * 36;

}  // namespace

void TFatCheck::ReadRootSlots() {
  rootSlots_ = std::make_unique<TRootSlots>();
  TRootSlots& r = *rootSlots_;
  const auto consider = [&r](const uint8_t* e, int64_t at) {
    // A slot can be reused if it is unused (0x00) or deleted (0xE5), but deleted long-name slots
    // aren't offered. The position on the volume is stored, so an entry can be written without
    // another walk.
    if ((e[0] == 0 || e[0] == 0xE5) && e[11] != 0x0F) r.Free.push_back(at);
    if (e[0] != 0 && e[0] != 0xE5) r.Names.emplace(reinterpret_cast<const char*>(e), 11);
  };
  if (fs_.FatBits != 32) {
    std::vector<uint8_t> root(size_t{fs_.RootEntries} * 32);
    FsRead(static_cast<uint32_t>(root.size()), root.data(), fs_.RootStart);
    for (uint32_t i = 0; i < fs_.RootEntries; ++i)
      consider(&root[i * size_t{32}], fs_.RootStart + i * 32);
    return;
  }
  if (fs_.RootCluster < 2 || fs_.RootCluster >= fs_.Clusters + 2) {
    FatFatal("Root directory has no cluster allocated!");
  }
  r.Last = fs_.RootCluster;
  std::vector<uint8_t> cluster(fs_.ClusterSize);
  uint32_t steps = 0;
  for (int64_t walk = fs_.RootCluster;
       walk >= 2 && walk < fs_.Clusters + 2 && steps <= fs_.Clusters; ++steps) {
    const auto c = static_cast<uint32_t>(walk);
    r.Last = c;
    FsRead(fs_.ClusterSize, cluster.data(), ClusterStart(c));
    for (uint32_t i = 0; i < fs_.ClusterSize / 32; ++i) {
      consider(&cluster[i * size_t{32}], ClusterStart(c) + i * 32);
    }
    if (BadCluster(c)) break;
    walk = NextCluster(c);
  }
  r.Search = r.Last;
}

int64_t TFatCheck::AllocRootDirEntry(std::string_view pattern) {
  if (!rootSlots_) ReadRootSlots();
  TRootSlots& r = *rootSlots_;
  // Slots are handed out in directory order. When they run out, a FAT32 root grows by one cluster,
  // whereas the fixed root of FAT12 and FAT16 can't grow.
  if (r.Next >= r.Free.size()) {
    if (fs_.FatBits != 32) {
      // A full fixed root: phase 4 frees what it cannot keep.
      return -1;
    }
    // The free cluster nearest after the last root cluster, searching upward and wrapping; the
    // search goes on from there the next time.
    uint32_t free = 0;
    for (uint32_t i = 1; i <= fs_.Clusters && free == 0; ++i) {
      // With 100 clusters and Search at 10, the search tries 11 first, reaches 101, goes on at 2
      // and ends at 10 itself.
      const uint32_t c = (r.Search - 2 + i) % fs_.Clusters + 2;
      if (fs_.Fat[c].Value == 0 && GetOwner(c) == nullptr) free = c;
    }
    if (free == 0) FatFatal("Root directory full and no free cluster");
    SetFat(r.Last, free);
    SetFat(free, -1);
    const uint8_t zero[32] = {};
    // The cluster may still hold old data that would read as directory entries. Zeroed slots count
    // as unused, and they join the free list.
    for (uint32_t i = 0; i < fs_.ClusterSize / 32; ++i) {
      FsWrite(32, zero, false, ClusterStart(free) + i * 32);
      r.Free.push_back(ClusterStart(free) + i * 32);
    }
    r.Last = free;
    r.Search = free;
  }
  const int64_t found = r.Free[r.Next++];
  uint8_t entry[32] = {};
  uint32_t& counter = ReclaimNameCounter();
  // The counter lives for the process; it wraps, so that no number of runs exhausts the names.
  for (uint32_t tried = 0;; ++tried) {
    if (tried >= kReclaimNames) FatFatal("Unable to create unique name");
    counter %= kReclaimNames;
    const std::string name = reclaimName(pattern, counter) + std::string(11, ' ');
    std::memcpy(entry, name.data(), 11);
    // The insertion is also the test: it fails if the root already has this name or an earlier
    // call took it. The counter isn't advanced on success, so the next call finds its first name
    // taken and moves on.
    if (r.Names.emplace(reinterpret_cast<const char*>(entry), 11).second) break;
    ++counter;
  }
  FsWrite(32, entry, false, found);
  return found;
}

uint32_t TFatCheck::UpdateFreeCount() {
  uint32_t count = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    // Ownerless clusters that aren't bad count as free, so the owners must be settled before:
    // phase 4 has freed the lost chains or given them an owner.
    if (GetOwner(c) == nullptr && !BadCluster(c)) ++count;
  }
  if (fs_.FsInfoStart == 0) return count;
  // Becomes true when the summary is right or gets corrected. RefreshFreeCount does nothing while
  // it is false, which respects the choice to leave the summary as it is.
  freeCountKept_ = false;
  if (fsInfoFresh_) {
    // The FSINFO sector this run made anew gets its count: the repair is not finished before.
    fsInfoFresh_ = false;
    fs_.FreeClusters = static_cast<int32_t>(count);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    // The free count of the FSINFO sector lies at offset 488, low byte first: 1000 is stored as E8
    // 03 00 00.
    FsWrite(4, bytes, false, fs_.FsInfoStart + 488);
    freeCountKept_ = true;
    return count;
  }
  if (settings_.Verbose) FatInfo("Checking free cluster summary.");
  int32_t answer = 1;
  // A negative number stands for a summary that was not set: four bytes of 0xFF read as a signed
  // number are -1.
  if (fs_.FreeClusters < 0) {
    const std::string text = FatFormat("Free cluster summary uninitialized (should be {})", count);
    FatWarning(text);
    // Set by default when the run repairs: left, the same finding would come back at every run.
    answer = FatPrompt(text, {"Set it", "Leave as is (no action)"}, 0);
  } else if (static_cast<uint32_t>(fs_.FreeClusters) != count) {
    FatWarning(FatFormat("Free cluster summary wrong ({} vs. really {})", fs_.FreeClusters, count));
    // Corrected by default: a repair that left it would leave a volume the system checker
    // still finds damaged.
    answer = FatPrompt(
        FatFormat("Free cluster summary wrong ({} vs. really {}).", fs_.FreeClusters, count),
        {"Correct this?", "Leave as is (no action)"}, 0);
  } else {
    freeCountKept_ = true;
    return count;
  }
  if (answer == 0) {
    freeCountKept_ = true;
    fs_.FreeClusters = static_cast<int32_t>(count);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    FsWrite(4, bytes, false, fs_.FsInfoStart + 488);
  }
  return count;
}

void TFatCheck::RefreshFreeCount() {
  // Brings the summary up to date without a question if clusters changed hands after
  // UpdateFreeCount. Nothing is written if the count still agrees.
  if (fs_.FsInfoStart == 0 || !freeCountKept_) return;
  uint32_t count = 0;
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (GetOwner(c) == nullptr && !BadCluster(c)) ++count;
  }
  if (fs_.FreeClusters >= 0 && static_cast<uint32_t>(fs_.FreeClusters) == count) return;
  if (settings_.Verbose) FatInfo(FatFormat("Free cluster summary set to {}.", count));
  fs_.FreeClusters = static_cast<int32_t>(count);
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
  FsWrite(4, bytes, false, fs_.FsInfoStart + 488);
}

}  // namespace nimbrel::fatcheck
