// Phase 8, the destructive surface test: patterns written to every free cluster and, with each
// cluster's data moved aside meanwhile, to every cluster of every ordinary file.
#include <cstring>
#include <stdexcept>

#include "tools/scandisk/fat/FatChecker.h"

namespace nimbrel::fatcheck {

// Wears out suspect clusters by writing each pattern character over them and comparing what is
// read back. WriteTest first tries the free clusters, then walks each eligible file's chain,
// parking one cluster's data in the nearest free cluster while the original is tested. The FAT is
// relinked at each step, so the chain leads to a cluster that holds the data at the time of every
// test. A cluster that fails is marked bad, and its data, if it had any, stays where it was
// parked.
bool TFatCheck::PatternTestCluster(uint32_t cluster) {
  if (settings_.PatternChars.empty()) return true;  // nothing to write: nothing failed
  std::vector<uint8_t> pattern(fs_.ClusterSize), back(fs_.ClusterSize);
  for (const char c : settings_.PatternChars) {
    std::memset(pattern.data(), static_cast<uint8_t>(c), pattern.size());
    if (!FsWrite(fs_.ClusterSize, pattern.data(), true, ClusterStart(cluster))) return false;
    if (!FsRead(fs_.ClusterSize, back.data(), ClusterStart(cluster))) return false;
    if (back != pattern) return false;
  }
  return true;
}

// Searches down to 2, then up to Clusters + 1, with 0 standing for nothing found. A tie goes
// upwards: for cluster 10 with 8 and 12 free, 2 < 2 is false, so 12 is returned. Having no free
// cluster throws.
uint32_t TFatCheck::NearestFreeCluster(uint32_t cluster) const {
  int64_t lower = 0, upper = 0;
  for (int64_t c = static_cast<int64_t>(cluster) - 1; c >= 2; --c) {
    if (fs_.Fat[static_cast<size_t>(c)].Value == 0) {
      lower = c;
      break;
    }
  }
  for (int64_t c = static_cast<int64_t>(cluster) + 1; c <= fs_.Clusters + 1; ++c) {
    if (fs_.Fat[static_cast<size_t>(c)].Value == 0) {
      upper = c;
      break;
    }
  }
  if (lower != 0 && upper != 0) {
    return static_cast<uint32_t>(cluster - lower < upper - cluster ? lower : upper);
  }
  if (lower == 0 && upper == 0) throw std::logic_error("Assertion failure");
  return static_cast<uint32_t>(lower != 0 ? lower : upper);
}

bool TFatCheck::CopyCluster(uint32_t from, uint32_t to) {
  std::vector<uint8_t> data(fs_.ClusterSize);
  return FsRead(fs_.ClusterSize, data.data(), ClusterStart(from)) &&
         FsWrite(fs_.ClusterSize, data.data(), true, ClusterStart(to));
}

void TFatCheck::WriteTest() {
  if (settings_.Verbose) FatInfo("Write test pass");
  if (FatProgress(8, 0.0f)) return;
  const bool immediate = settings_.ImmediateWrite;
  // Stays on for the whole phase; TRestore puts the old value back on every exit, early returns
  // and exceptions included.
  settings_.ImmediateWrite = true;
  struct TRestore {
    TFatCheck& check;
    bool immediate;
    ~TRestore() {
      check.settings_.ImmediateWrite = immediate;
      try {
        check.FatProgress(8, 1.0f);
      } catch (...) {
        // The phase ends anyway.
      }
    }
  } restore{*this, immediate};
  uint64_t tested = 0;
  const auto progress = [&] {
    // With 101 clusters and 50 tested this reports 0.5. The cap matters because excluded files add
    // their whole size at once.
    return FatProgress(
        8, fs_.Clusters > 1
               ? std::min(1.0f, static_cast<float>(tested) / static_cast<float>(fs_.Clusters - 1))
               : 1.0f);
  };
  for (uint32_t c = 2; c < fs_.Clusters + 2; ++c) {
    if (fs_.Fat[c].Value != 0) continue;
    if (progress()) break;
    if (!PatternTestCluster(c)) {
      FatWarning(FatFormat("Cluster {} Marked Bad", c));
      MarkBadCluster(c);
    }
    ++tested;
  }
  for (TFatFile* file = root_; file != nullptr; file = file->NextInScan) {
    // Attribute bit 0x10 marks a directory. The four size bytes add up to 0 only when each is 0,
    // so empty files are skipped too.
    if (file->Offset == 0 || (file->DirEntry[11] & 0x10) != 0 ||
        file->DirEntry[28] + file->DirEntry[29] + file->DirEntry[30] + file->DirEntry[31] == 0) {
      continue;
    }
    const std::string shortName = RenderShortName(file->DirEntry);
    const std::string path = PathName(file);
    uint32_t size = 0;
    std::memcpy(&size, file->DirEntry + 28, 4);
    if (IsSystemFile(shortName, true)) {
      if (settings_.Verbose) {
        FatInfo(file->HasLfn ? FatFormat("Excluded from Write Test: {} [{}]", path, shortName)
                             : FatFormat("Excluded from Write Test: {}", path));
      }
      if (progress()) return;
      // Rounds up to whole clusters: 10000 bytes at 4096 per cluster give 3. The 64-bit sum cannot
      // wrap for sizes near 4 GB.
      tested += (uint64_t{size} + fs_.ClusterSize - 1) / fs_.ClusterSize;
      continue;
    }
    if (settings_.Verbose) {
      FatInfo(file->HasLfn ? FatFormat("Checking {} ({})", path, shortName)
                           : FatFormat("Checking {}", path));
    }
    uint32_t prev = 0;
    uint64_t guard = 0;
    // The guard ends the walk after Clusters + 1 steps, even if the chain loops.
    for (int64_t walk = FileStart(file); walk > 0 && guard++ <= fs_.Clusters;) {
      const auto c = static_cast<uint32_t>(walk);
      if (c < 2 || c >= fs_.Clusters + 2) {
        throw std::logic_error("Should have been fixed at read scan pass");
      }
      if (progress()) break;
      ++tested;
      const uint32_t temp = NearestFreeCluster(c);
      if (!CopyCluster(c, temp)) {
        FatError(
            FatFormat("{}: Failed to copy cluster {} data to temporary cluster {} ", path, c, temp),
            true);
        return;
      }
      // Read before any link changes, because the walk continues from it after c may have been
      // marked bad.
      const int64_t next = NextCluster(c);
      // The temporary cluster gets its successor before the predecessor points to it. For 5, 6, 9
      // with 7 free, 7 is linked to 9 and then 5 to 7.
      SetFat(temp, next > 0 ? next : -1);
      RelinkCluster(file, prev, temp);
      if (PatternTestCluster(c)) {
        if (!CopyCluster(temp, c)) {
          FatError(FatFormat("{}: Failed to copy cluster {} back from temporary cluster {}", path,
                             c, temp),
                   true);
          // The file stays whole here: its chain still runs through the temporary cluster.
          return;
        }
        RelinkCluster(file, prev, c);
        SetFat(temp, 0);
        // The free cluster gets the last pattern back, so that no copy of the data stays in free
        // space and every free cluster ends as the free pass left it.
        if (!settings_.PatternChars.empty()) {
          const std::vector<uint8_t> fill(fs_.ClusterSize,
                                          static_cast<uint8_t>(settings_.PatternChars.back()));
          FsWrite(fs_.ClusterSize, fill.data(), true, ClusterStart(temp));
        }
        prev = c;
      } else {
        FatWarning(FatFormat("{}: Data relocated from cluster {} to {}", path, c, temp));
        MarkBadCluster(c);
        // The temporary cluster is now part of the file, so it is the predecessor of the next one.
        prev = temp;
      }
      walk = next;
    }
  }
}

}  // namespace nimbrel::fatcheck
