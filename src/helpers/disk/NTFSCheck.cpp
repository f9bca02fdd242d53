/*
 * Checks an NTFS volume in three passes and collects the problems it finds as lines of text.
 * Checker::run chains the steps in a fixed order, and a step leaves behind what later ones need:
 * readBoot sets the cluster count, checkRecords fills inUse_, checkAllocations marks claimed_, and
 * checkBitmap compares claimed_ with the volume bitmap. A step that returns false ends the chain,
 * so the report stays incomplete but keeps the counts and findings gathered up to then.
 */
#include "helpers/disk/NTFSCheck.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "helpers/disk/NTFSUtils.h"

namespace nimbrel {

namespace {

// The values index Findings::counts_, so they must start at 0 without gaps and kKinds must grow
// with the list.
enum Kind { kUnreadable, kTorn, kAttributes, kRunList, kOutside, kTwice, kUsedFree, kUnowned };
constexpr size_t kKinds = 8;

// The findings, at most kNTFSCheckFindingsPerKind listed of each kind.
class Findings {
 public:
  // Keeps a reference to the report's own list. Problems that end the check are pushed to that
  // list directly and so escape the limit per kind.
  explicit Findings(std::vector<std::string>& lines) : lines_(lines) {}
  void add(Kind kind, std::string text) {
    // The count goes on rising past the limit, since finish needs the surplus: 25 problems of one
    // kind give 20 lines and then "5 more problems".
    if (++counts_[kind] <= kNTFSCheckFindingsPerKind) lines_.push_back(std::move(text));
  }
  // One line per kind for the findings that were not listed.
  void finish() {
    for (size_t kind = 0; kind < kKinds; ++kind) {
      if (counts_[kind] > kNTFSCheckFindingsPerKind) {
        lines_.push_back(std::to_string(counts_[kind] - kNTFSCheckFindingsPerKind) +
                         " more problems of the same kind were found.");
      }
    }
  }

 private:
  std::vector<std::string>& lines_;
  std::array<size_t, kKinds> counts_{};
};

std::string recordText(int64_t record) { return "file record " + std::to_string(record); }

// Both ends are inclusive, and the text stops after its verb so that the caller can add the rest:
// 5 and 5 give "Cluster 5 is", 5 and 7 give "Clusters 5 to 7 are".
std::string clusterRange(int64_t first, int64_t last) {
  if (first == last) return "Cluster " + std::to_string(first) + " is";
  return "Clusters " + std::to_string(first) + " to " + std::to_string(last) + " are";
}

std::string hexType(uint32_t type) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Digits come out lowest first and go in at the front. The test stands at the end so that type 0
  // still gives "0x0".
  do {
    text.insert(text.begin(), kDigits[type & 0xF]);
    type >>= 4;
  } while (type != 0);
  return "0x" + text;
}

// One bit per cluster, lowest bit of a byte first, as in the volume bitmap. Indexes are not
// checked, so callers must keep them from 0 to count - 1.
class Bits {
 public:
  explicit Bits(int64_t count) : bytes_(static_cast<size_t>((count + 7) / 8), 0) {}
  bool test(int64_t i) const { return (bytes_[static_cast<size_t>(i / 8)] >> (i % 8)) & 1; }
  void set(int64_t i) { bytes_[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1 << (i % 8)); }

 private:
  std::vector<uint8_t> bytes_;
};

// Reports each run of clusters below count for which pick is true, through report(first, last).
template <typename Pick, typename Report>
void forEachRange(int64_t count, Pick&& pick, Report&& report) {
  for (int64_t c = 0; c < count;) {
    if (!pick(c)) {
      ++c;
      continue;
    }
    // The first cluster of a run is put to pick twice, so pick must give the same answer both
    // times. Clusters 3, 4 and 5 picked out of 8 give report(3, 5).
    const int64_t first = c;
    while (c < count && pick(c)) ++c;
    report(first, c - 1);
  }
}

class Checker {
 public:
  Checker(TSectorDevice& device, uint64_t deviceBytes, const TNTFSCheckProgress& progress,
          TNTFSCheckReport& report)
      : device_(device),
        deviceBytes_(deviceBytes),
        progress_(progress),
        report_(report),
        findings_(report.findings) {}

  void run() {
    if (readBoot() && openMFT() && checkRecords() && checkAllocations() && checkBitmap()) {
      report_.complete = true;
    }
    // Runs after an early stop too, so that surplus problems counted before it are still told.
    findings_.finish();
  }

 private:
  bool step(int stage, int64_t done, int64_t total) {
    // The callback is asked at every 256th item and at the end: for 600 records at 0, 256, 512 and
    // 600. Without a callback the check goes on.
    if (!progress_ || (done % 256 != 0 && done != total)) return true;
    return progress_(stage, total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1);
  }

  bool readBoot() {
    try {
      device_.Read(0, 1, 512, &boot_);
    } catch (const std::exception&) {
      report_.findings.emplace_back("The boot sector cannot be read.");
      return false;
    }
    if (std::memcmp(boot_.SystemID, "NTFS    ", 8) != 0) {
      report_.findings.emplace_back("The boot sector is not an NTFS boot sector.");
      return false;
    }
    // TMFT's constructor asserts the same two conditions. Testing them here gives a finding of its
    // own and keeps the divisions below from dividing by 0.
    if (boot_.BytesPerSector != 512 || !SupportedClusterSize(boot_)) {
      report_.findings.emplace_back(
          "The boot sector gives a sector or cluster size that is not "
          "supported.");
      return false;
    }
    const uint32_t perCluster = SectorsPerCluster(boot_);
    report_.bytesPerCluster = perCluster * 512;
    const int64_t held = static_cast<int64_t>(deviceBytes_ / report_.bytesPerCluster);
    int64_t clusters = boot_.SectorsInVolume > 0 ? boot_.SectorsInVolume / perCluster : 0;
    if (clusters <= 0) {
      report_.findings.emplace_back("The boot sector gives no size of the volume.");
      return false;
    }
    // The check goes on with the clusters the device can hold. With 4096-byte clusters, a device
    // of 4096000 bytes holds 1000, so a boot sector that claims 1010 gives a finding and a total
    // of 1000.
    if (clusters > held) {
      report_.findings.push_back("The boot sector gives " + std::to_string(clusters) +
                                 " clusters, but the volume holds " + std::to_string(held) + ".");
      clusters = held;
    }
    report_.totalClusters = clusters;
    return true;
  }

  bool openMFT() {
    try {
      mft_ = std::make_unique<TMFT>(device_, boot_);
    } catch (const std::exception& e) {
      report_.findings.push_back(std::string("The master file table cannot be read: ") + e.what());
      return false;
    }
    return true;
  }

  // A copy of record n, nullopt when it cannot be read (reported when report is set).
  bool readRecord(int64_t n, std::array<uint8_t, kMFTRecordSize>& record, bool report) {
    try {
      // GetFilerecord returns the table's single record buffer, which the next record read
      // overwrites, hence the copy.
      std::memcpy(record.data(), mft_->GetFilerecord(n), record.size());
      return true;
    } catch (const std::exception&) {
      if (report) findings_.add(kUnreadable, "The " + recordText(n) + " cannot be read.");
      return false;
    }
  }

  // Stage 1: every record's fixups and attribute chain.
  bool checkRecords() {
    // Never more records than the volume holds (a damaged size would keep the walk going).
    const int64_t count =
        std::min<int64_t>(mft_->Count(), static_cast<int64_t>(deviceBytes_ / kMFTRecordSize));
    std::array<uint8_t, kMFTRecordSize> record{};
    for (int64_t n = 0; n < count; ++n) {
      if (!step(1, n, count)) return false;
      ++report_.recordsExamined;
      if (!readRecord(n, record, true)) continue;
      // ReadMFTRecord puts this mark into the copy in memory when the fixups do not match.
      if (std::memcmp(record.data(), "BAAD", 4) == 0) {
        findings_.add(kTorn,
                      "The " + recordText(n) + " is damaged: its update sequence does not match.");
        continue;
      }
      if (std::memcmp(record.data(), "FILE", 4) != 0 || IsFileRecordFree(record.data())) continue;
      ++report_.recordsInUse;
      // The visitor does nothing; only the answer counts, which is true when the walk reached the
      // end marker.
      if (!ForEachAttribute(*mft_, record.data(), [](const uint8_t*) {})) {
        findings_.add(kAttributes, "The " + recordText(n) + " has a damaged attribute.");
        // The record stays out of inUse_, so its clusters are not claimed and stage 3 may list
        // them as belonging to no file.
        continue;
      }
      inUse_.push_back(n);
    }
    return step(1, count, count);
  }

  // Stage 2: the run lists of the records in use: inside the volume, no cluster twice.
  bool checkAllocations() {
    claimed_ = std::make_unique<Bits>(report_.totalClusters);
    const auto total = static_cast<int64_t>(inUse_.size());
    std::array<uint8_t, kMFTRecordSize> record{};
    for (int64_t i = 0; i < total; ++i) {
      if (!step(2, i, total)) return false;
      const int64_t n = inUse_[static_cast<size_t>(i)];
      if (!readRecord(n, record, false)) continue;
      ForEachAttribute(*mft_, record.data(), [&](const uint8_t* attribute) {
        // Byte 8 is the non-resident flag. A resident attribute has no run list, and TRunList
        // would refuse it.
        if (attribute[8] != 0) claim(n, attribute);
      });
    }
    return step(2, total, total);
  }

  void claim(int64_t record, const uint8_t* attribute) {
    const uint32_t type = LoadLE<uint32_t>(attribute);
    std::unique_ptr<TRunList> runs;
    try {
      // The whole list is decoded before a cluster is claimed, so a damaged list claims nothing.
      runs = std::make_unique<TRunList>(attribute);
    } catch (const std::exception&) {
      findings_.add(kRunList, "The run list of attribute " + hexType(type) + " in " +
                                  recordText(record) + " is damaged.");
      return;
    }
    for (int i = 0; i < runs->Count(); ++i) {
      if (runs->IsSparse(i)) continue;
      const int64_t start = runs->GetStartLCN(i);
      const int64_t length = runs->GetRunLength(i);
      int64_t end = 0;  // one past the last cluster
      if (length <= 0) continue;
      // With 1000 clusters in all, a run of 10 from 990 ends at 1000 and passes, while a run of 11
      // is reported as 990 to 1000 and left unclaimed. This test keeps the bit indexes below in
      // range.
      if (__builtin_add_overflow(start, length, &end) || end > report_.totalClusters) {
        findings_.add(kOutside, "Attribute " + hexType(type) + " of " + recordText(record) +
                                    " uses clusters " + std::to_string(start) + " to " +
                                    std::to_string(start + (length - 1)) + ", outside the volume.");
        continue;
      }
      int64_t twiceFrom = -1;
      // Goes one step past the run so that a doubly used stretch at its end is reported too. In a
      // run of 10 to 14 with 12 to 14 already claimed, the report comes at c = 15.
      for (int64_t c = start; c <= end; ++c) {
        const bool twice = c < end && claimed_->test(c);
        if (twice && twiceFrom < 0) twiceFrom = c;
        if (!twice && twiceFrom >= 0) {
          findings_.add(kTwice, clusterRange(twiceFrom, c - 1) + " used by " + recordText(record) +
                                    " and by another file as well.");
          twiceFrom = -1;
        }
        // A cluster claimed before is not counted again, so clustersInUse counts distinct
        // clusters.
        if (c < end && !twice) {
          claimed_->set(c);
          ++report_.clustersInUse;
        }
      }
    }
  }

  // Stage 3: the volume bitmap against the clusters the attributes use.
  bool checkBitmap() {
    if (!step(3, 0, 1)) return false;
    std::vector<uint8_t> bitmap;
    try {
      bitmap = ReadVolumeBitmap(*mft_, report_.totalClusters);
    } catch (const std::exception&) {
      report_.findings.emplace_back("The volume bitmap cannot be read.");
      return false;
    }
    const int64_t total = report_.totalClusters;
    // Cluster 10 is bit 2 of byte 1. ReadVolumeBitmap returns enough bytes for the total, so c
    // needs no check.
    auto marked = [&bitmap](int64_t c) {
      return (bitmap[static_cast<size_t>(c / 8)] >> (c % 8)) & 1;
    };
    for (int64_t c = 0; c < total; ++c) {
      if (!marked(c)) ++report_.clustersFree;
    }
    forEachRange(
        total, [&](int64_t c) { return claimed_->test(c) && !marked(c); },
        [&](int64_t first, int64_t last) {
          findings_.add(kUsedFree, clusterRange(first, last) +
                                       " in use but marked free in the volume bitmap.");
        });
    forEachRange(
        total, [&](int64_t c) { return marked(c) && !claimed_->test(c); },
        [&](int64_t first, int64_t last) {
          findings_.add(kUnowned,
                        clusterRange(first, last) +
                            " marked in use in the volume bitmap without belonging to a file.");
        });
    // A refusal at this last call still leaves the report incomplete.
    return step(3, 1, 1);
  }

  TSectorDevice& device_;
  uint64_t deviceBytes_;
  // Only a reference to the caller's function; it holds because the Checker lives no longer than
  // the CheckNTFSVolume call.
  const TNTFSCheckProgress& progress_;
  TNTFSCheckReport& report_;
  Findings findings_;
  TNTFSBootRecord boot_{};
  std::unique_ptr<TMFT> mft_;
  // Records that passed stage 1, in ascending order. Only numbers are kept; stage 2 reads the
  // records again.
  std::vector<int64_t> inUse_;
  std::unique_ptr<Bits> claimed_;
};

}  // namespace

TNTFSCheckReport CheckNTFSVolume(TSectorDevice& device, uint64_t deviceBytes,
                                 const TNTFSCheckProgress& progress) {
  TNTFSCheckReport report;
  Checker(device, deviceBytes, progress, report).run();
  return report;
}

}  // namespace nimbrel
