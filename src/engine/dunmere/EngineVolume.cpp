/*
 * Keeps a volume's cluster map and carries planned moves through it to the disk. OpenVolume picks
 * the FAT or NTFS reader by the boot sector. Plan marks the target run used at once and queues the
 * move; Commit hands the queue to the file system's writeMoves and then marks the old clusters
 * free. The free-space searches read the same map, so between the two calls an item's old and new
 * places both count as taken.
 */
#include "engine/dunmere/EngineVolume.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dunmere {

std::unique_ptr<TVolume> OpenFatVolume(nimbrel::TSectorDevice& device, char letter,
                                       const std::array<uint8_t, 512>& boot);
std::unique_ptr<TVolume> OpenNtfsVolume(nimbrel::TSectorDevice& device, char letter,
                                        const std::array<uint8_t, 512>& boot);

uint64_t TVolumeItem::clusters() const {
  uint64_t n = 0;
  for (const TExtent& e : extents) n += e.count;
  return n;
}

uint64_t TVolume::freeClusters() const {
  return static_cast<uint64_t>(std::count(use.begin(), use.end(), TClusterUse::Free));
}

std::optional<TExtent> TVolume::NextFreeRun(uint64_t from) const {
  // Clamping first keeps the unsigned subtraction below from wrapping: with firstCluster 2, a from
  // of 0 would become a huge index and find nothing.
  if (from < firstCluster) from = firstCluster;
  if (from - firstCluster >= use.size()) return std::nullopt;
  const TClusterUse* begin = use.data();
  const TClusterUse* end = begin + use.size();
  const TClusterUse* first = std::find(begin + (from - firstCluster), end, TClusterUse::Free);
  if (first == end) return std::nullopt;
  const TClusterUse* last =
      std::find_if(first, end, [](TClusterUse u) { return u != TClusterUse::Free; });
  return TExtent{firstCluster + static_cast<uint64_t>(first - begin),
                 static_cast<uint64_t>(last - first)};
}

uint64_t TVolume::LowestFree() const {
  const auto begin = use.begin();
  // Resumes at the remembered index, which is right only because Commit lowers it again when it
  // frees clusters further down.
  lowestFree_ = static_cast<uint64_t>(
      std::find(begin + static_cast<std::ptrdiff_t>(std::min<uint64_t>(lowestFree_, use.size())),
                use.end(), TClusterUse::Free) -
      begin);
  return firstCluster + lowestFree_;
}

std::vector<TExtent> TVolume::freeRuns() const {
  std::vector<TExtent> runs;
  const TClusterUse* begin = use.data();
  const TClusterUse* end = begin + use.size();
  for (const TClusterUse* p = begin; p < end;) {
    const TClusterUse* first = std::find(p, end, TClusterUse::Free);
    if (first == end) break;
    const TClusterUse* last =
        std::find_if(first, end, [](TClusterUse u) { return u != TClusterUse::Free; });
    runs.push_back(
        {firstCluster + static_cast<uint64_t>(first - begin), static_cast<uint64_t>(last - first)});
    p = last;
  }
  return runs;
}

void TVolume::claim(const TExtent& extent, TClusterUse how) {
  for (uint64_t c = extent.start; c < extent.start + extent.count; ++c) {
    if (c < firstCluster || c - firstCluster >= use.size()) {
      // The first bad cluster ends the claim; those before it stay marked, and an earlier message
      // is kept.
      if (damage.empty()) damage = "A cluster beyond the volume: " + std::to_string(c);
      return;
    }
    TClusterUse& u = use[c - firstCluster];
    if (u != TClusterUse::Free) claimedTwice = true;
    u = how;
  }
}

std::string TVolume::WhyNotTo(const TVolumeItem&, uint64_t) const { return ""; }

uint64_t TVolume::ClustersToMove(size_t index) const {
  uint64_t n = 0;
  for (size_t i : MovesWith(index)) n += items.at(i).clusters();
  return n;
}

void TVolume::Plan(size_t index, uint64_t target) {
  std::vector<TExtent> old;
  uint64_t n = 0;
  for (size_t i : MovesWith(index)) {
    const TVolumeItem& item = items.at(i);
    // Copied now, because writeMoves gives the items their new extents and Commit still has to
    // free these.
    old.insert(old.end(), item.extents.begin(), item.extents.end());
    n += item.clusters();
  }
  // Throws before anything is changed, so a refused plan leaves map and queue as they were. The
  // item's own clusters still count as used: a file at 100 to 109 cannot be planned to 95.
  checkFree(target, n);
  std::fill_n(use.begin() + static_cast<std::ptrdiff_t>(target - firstCluster), n,
              TClusterUse::Used);
  for (const TExtent& e : old) plannedFreesFrom_ = std::min(plannedFreesFrom_, e.start);
  planned_.push_back({index, target});
  plannedOld_.push_back(std::move(old));
  plannedClusters_ += n;
}

void TVolume::Commit() {
  if (planned_.empty()) return;
  // The queue is emptied before the write. If writeMoves throws, nothing stays planned, and Commit
  // leaves both old and new clusters taken, so no later plan gets either.
  const std::vector<TMove> moves = std::move(planned_);
  const std::vector<std::vector<TExtent>> old = std::move(plannedOld_);
  planned_.clear();
  plannedOld_.clear();
  plannedClusters_ = 0;
  plannedFreesFrom_ = UINT64_MAX;
  writeMoves(moves);
  for (const std::vector<TExtent>& extents : old) {
    for (const TExtent& e : extents) {
      std::fill_n(use.begin() + static_cast<std::ptrdiff_t>(e.start - firstCluster), e.count,
                  TClusterUse::Free);
      lowestFree_ = std::min(lowestFree_, e.start - firstCluster);
    }
  }
}

void TVolume::copyClusters(nimbrel::TSectorDevice& device, const std::vector<TExtent>& extents,
                           uint64_t target) const {
  constexpr uint64_t kCopyBytes = 4u << 20;
  // With 4096-byte clusters one pass carries 1024 of them; the lower bound of 1 serves clusters
  // larger than 4 MiB.
  const uint64_t perCopy = std::max<uint64_t>(1, kCopyBytes / clusterBytes);
  std::vector<uint8_t> buffer;
  // Runs on across the extents, which joins the fragments: clusters 50, 51 and 80 copied to target
  // 10 land in 10, 11 and 12.
  uint64_t to = target;
  for (const TExtent& e : extents) {
    for (uint64_t done = 0; done < e.count;) {
      const uint64_t part = std::min(e.count - done, perCopy);
      buffer.resize(part * clusterBytes);
      const auto sectors = static_cast<uint32_t>(part * clusterBytes / 512);
      // The divisions drop remainders, so dataStartByte and clusterBytes must be multiples of 512.
      device.Read(static_cast<int64_t>(clusterByte(e.start + done) / 512), sectors, 512,
                  buffer.data());
      device.Write(static_cast<int64_t>(clusterByte(to) / 512), sectors, 512, buffer.data());
      done += part;
      to += part;
    }
  }
}

void TVolume::checkFree(uint64_t target, uint64_t count) const {
  if (target < firstCluster || target - firstCluster + count > use.size()) {
    throw EVolumeFormat("No such free run");
  }
  for (uint64_t c = target; c < target + count; ++c) {
    if (use[c - firstCluster] != TClusterUse::Free)
      throw EVolumeFormat("The target run is not free");
  }
}

void AppendCluster(std::vector<TExtent>& extents, uint64_t cluster) {
  // Clusters 5, 6, 7, 9 become runs of 3 and 1; a descending pair such as 7, 6 stays two extents.
  if (!extents.empty() && extents.back().start + extents.back().count == cluster) {
    ++extents.back().count;
  } else {
    extents.push_back({cluster, 1});
  }
}

std::unique_ptr<TVolume> OpenVolume(nimbrel::TSectorDevice& device, char letter) {
  std::array<uint8_t, 512> boot{};
  device.Read(0, 1, 512, boot.data());
  // Tested first, since an NTFS boot sector also ends in 55 AA and would be taken for FAT below.
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) {
    return OpenNtfsVolume(device, letter, boot);
  }
  if (boot[510] == 0x55 && boot[511] == 0xAA) return OpenFatVolume(device, letter, boot);
  throw EVolumeFormat("Unknown file system");
}

}  // namespace dunmere
