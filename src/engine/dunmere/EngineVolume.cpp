#include "engine/dunmere/EngineVolume.h"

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
  uint64_t n = 0;
  for (TClusterUse u : use) n += u == TClusterUse::Free ? 1 : 0;
  return n;
}

std::vector<TExtent> TVolume::freeRuns() const {
  std::vector<TExtent> runs;
  for (uint64_t i = 0; i < use.size(); ++i) {
    if (use[i] != TClusterUse::Free) continue;
    AppendCluster(runs, firstCluster + i);
  }
  return runs;
}

void TVolume::claim(const TExtent& extent, TClusterUse how) {
  for (uint64_t c = extent.start; c < extent.start + extent.count; ++c) {
    if (c < firstCluster || c - firstCluster >= use.size()) {
      throw EVolumeFormat("A cluster beyond the volume: " + std::to_string(c));
    }
    TClusterUse& u = use[c - firstCluster];
    if (u != TClusterUse::Free) claimedTwice = true;
    u = how;
  }
}

void AppendCluster(std::vector<TExtent>& extents, uint64_t cluster) {
  if (!extents.empty() && extents.back().start + extents.back().count == cluster) {
    ++extents.back().count;
  } else {
    extents.push_back({cluster, 1});
  }
}

std::unique_ptr<TVolume> OpenVolume(nimbrel::TSectorDevice& device, char letter) {
  std::array<uint8_t, 512> boot{};
  device.Read(0, 1, 512, boot.data());
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0) {
    return OpenNtfsVolume(device, letter, boot);
  }
  if (boot[510] == 0x55 && boot[511] == 0xAA) return OpenFatVolume(device, letter, boot);
  throw EVolumeFormat("Unknown file system");
}

}  // namespace dunmere
