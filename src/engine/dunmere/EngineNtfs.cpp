// NTFS volumes, read through the disk layer's master-file-table reader: every record in use,
// its unnamed $DATA runs (through its attribute list where it has one) and a folder's index
// allocation, the names from $FILE_NAME, the clusters in use from $Bitmap.
#include <array>
#include <cstring>
#include <map>

#include "engine/dunmere/EngineVolume.h"
#include "helpers/disk/NTFSUtils.h"
#include "platform/text.h"

namespace dunmere {
namespace {

using nimbrel::TMFT;
using nimbrel::TRunList;

constexpr int64_t kRootRecord = 5;
constexpr int64_t kBitmapRecord = 6;
constexpr int64_t kVolumeRecord = 3;
constexpr int64_t kFirstUserRecord = 16;

class TNtfsVolume final : public TVolume {
 public:
  TNtfsVolume(nimbrel::TSectorDevice& device, char letter, const std::array<uint8_t, 512>& boot)
      : device_(device), letter_(letter) {
    std::memcpy(&boot_, boot.data(), sizeof boot_);
  }

  void Load(const std::function<void(uint64_t, uint64_t)>& progress) override;
  std::string WhyUnmovable(const TVolumeItem& item) const override {
    return item.record < kFirstUserRecord ? "a system file" : "a file of an NTFS volume";
  }
  void Move(size_t, uint64_t) override { throw EVolumeFormat("NTFS files are not moved"); }

 private:
  static std::vector<TExtent> extentsOf(const TRunList& runs);
  std::string pathOf(int64_t record, int depth);

  nimbrel::TSectorDevice& device_;
  char letter_;
  nimbrel::TNTFSBootRecord boot_{};
  std::map<int64_t, std::pair<int64_t, std::string>> names_;  // record -> (parent, name)
  std::map<int64_t, std::string> paths_;
};

std::vector<TExtent> TNtfsVolume::extentsOf(const TRunList& runs) {
  std::vector<TExtent> extents;
  for (int i = 0; i < runs.Count(); ++i) {
    if (runs.IsSparse(i) || runs.GetRunLength(i) <= 0) continue;
    const auto start = static_cast<uint64_t>(runs.GetStartLCN(i));
    const auto count = static_cast<uint64_t>(runs.GetRunLength(i));
    if (!extents.empty() && extents.back().start + extents.back().count == start) {
      extents.back().count += count;
    } else {
      extents.push_back({start, count});
    }
  }
  return extents;
}

std::string TNtfsVolume::pathOf(int64_t record, int depth) {
  if (record == kRootRecord) return std::string(1, letter_) + ":";
  if (auto found = paths_.find(record); found != paths_.end()) return found->second;
  const auto named = names_.find(record);
  if (named == names_.end() || depth > 255) return std::string(1, letter_) + ":\\?";
  const std::string path = pathOf(named->second.first, depth + 1) + "\\" + named->second.second;
  paths_[record] = path;
  return path;
}

void TNtfsVolume::Load(const std::function<void(uint64_t, uint64_t)>& progress) {
  if (boot_.BytesPerSector != 512) throw EVolumeFormat("Unsupported sector size");
  if (!nimbrel::SupportedClusterSize(boot_)) throw EVolumeFormat("Unsupported cluster size");
  const uint64_t perCluster = nimbrel::SectorsPerCluster(boot_);
  if (boot_.SectorsInVolume <= 0) throw EVolumeFormat("Damaged boot sector");
  const auto sectors = static_cast<uint64_t>(boot_.SectorsInVolume);
  std::array<uint8_t, 512> probe{};
  device_.Read(static_cast<int64_t>(sectors - 1), 1, 512, probe.data());

  fileSystem = "NTFS";
  volumeBytes = sectors * 512;
  clusterBytes = perCluster * 512;
  firstCluster = 0;
  clusterCount = sectors / perCluster;
  dataStartByte = 0;
  use.assign(clusterCount, TClusterUse::Free);
  items.clear();

  TMFT mft(device_, boot_);
  const int64_t count = mft.Count();
  std::vector<uint8_t> record(nimbrel::kMFTRecordSize);
  std::vector<std::pair<int64_t, size_t>> itemOf;  // record -> item
  TVolumeItem root;
  root.folder = root.root = root.unmovable = root.system = true;
  root.record = kRootRecord;
  for (int64_t r = 0; r < count; ++r) {
    if (r % 256 == 0) progress(static_cast<uint64_t>(r), static_cast<uint64_t>(count));
    const uint8_t* rec = mft.GetFilerecord(r);
    std::memcpy(record.data(), rec, record.size());
    nimbrel::TNTFSFileRecord header{};
    std::memcpy(&header, record.data(), sizeof header);
    if (std::memcmp(header.MagicNumber, "FILE", 4) != 0) continue;
    if ((header.Flags & 1) == 0 || header.BaseFileRecord != 0) continue;
    const bool folder = (header.Flags & 2) != 0;

    if (r == kVolumeRecord) {
      if (const uint8_t* info = nimbrel::FindAttribute(mft, record.data(), 0x70)) {
        uint32_t length = 0;
        const uint8_t* value = nimbrel::GetResidentValue(info, length);
        if (value != nullptr && length >= 12) dirty = (value[10] & 1) != 0;
      }
    }
    TVolumeItem item;
    item.folder = folder;
    item.record = r;
    item.system = r < kFirstUserRecord;
    if (const uint8_t* fn = nimbrel::FindFileNameAttribute(mft, record.data())) {
      uint32_t length = 0;
      const uint8_t* value = nimbrel::GetResidentValue(fn, length);
      if (value != nullptr && length >= 66) {
        nimbrel::TNTFSFilenameAttr name{};
        std::memcpy(&name, value, std::min<size_t>(length, sizeof name));
        const size_t units = std::min<size_t>(name.FilenameLength, (length - 66) / 2);
        item.name = nimbrel::platform::toUtf8(std::u16string_view(name.Filename, units));
        names_[r] = {nimbrel::RecordNumberOf(name.ParentDirectory), item.name};
      }
    }
    if (folder) {
      if (const uint8_t* index =
              nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::IndexAllocation)) {
        if (index[8] != 0) item.extents = extentsOf(TRunList(index));
      }
    } else if (const uint8_t* data =
                   nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::Data)) {
      if (data[8] != 0) item.extents = extentsOf(TRunList(record.data(), mft));
      item.size = static_cast<uint64_t>(nimbrel::GetDataSize(mft, record.data()));
    } else if (nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::AttributeList)) {
      item.extents = extentsOf(TRunList(record.data(), mft));
    }
    for (const TExtent& e : item.extents) {
      claim(e, item.system ? TClusterUse::System : TClusterUse::Used);
    }
    if (r == kRootRecord) {
      root.extents = item.extents;
      items.insert(items.begin(), root);
      continue;
    }
    if (r == kBitmapRecord || r < kFirstUserRecord) item.unmovable = true;
    items.push_back(std::move(item));
  }
  if (items.empty() || !items[0].root) items.insert(items.begin(), root);
  items[0].path = std::string(1, letter_) + ":\\";
  std::map<int64_t, int64_t> indexOf;
  for (size_t i = 0; i < items.size(); ++i) indexOf[items[i].record] = static_cast<int64_t>(i);
  for (size_t i = 1; i < items.size(); ++i) {
    TVolumeItem& item = items[i];
    item.path = pathOf(item.record, 0);
    if (const auto named = names_.find(item.record); named != names_.end()) {
      if (const auto p = indexOf.find(named->second.first); p != indexOf.end()) {
        item.parent = p->second;
      }
      item.pageFile = named->second.first == kRootRecord &&
                      nimbrel::platform::iequals(item.name, "pagefile.sys");
    }
  }

  // Clusters $Bitmap holds in use that no record claims (the boot area): system.
  const TRunList bitmapRuns(mft, kBitmapRecord);
  std::vector<uint8_t> bitmap;
  for (int i = 0; i < bitmapRuns.Count(); ++i) {
    if (bitmapRuns.IsSparse(i)) continue;
    const uint64_t bytes = static_cast<uint64_t>(bitmapRuns.GetRunLength(i)) * clusterBytes;
    if (bitmap.size() + bytes > clusterCount / 8 + clusterBytes) break;
    const size_t at = bitmap.size();
    bitmap.resize(at + bytes);
    device_.Read(bitmapRuns.GetStartLCN(i) * static_cast<int64_t>(perCluster),
                 static_cast<uint32_t>(bytes / 512), 512, bitmap.data() + at);
  }
  for (uint64_t c = 0; c < clusterCount && c / 8 < bitmap.size(); ++c) {
    if ((bitmap[c / 8] >> (c % 8) & 1) != 0 && use[c] == TClusterUse::Free) {
      use[c] = TClusterUse::System;
    }
  }
  progress(static_cast<uint64_t>(count), static_cast<uint64_t>(count));
}

}  // namespace

std::unique_ptr<TVolume> OpenNtfsVolume(nimbrel::TSectorDevice& device, char letter,
                                        const std::array<uint8_t, 512>& boot) {
  return std::make_unique<TNtfsVolume>(device, letter, boot);
}

}  // namespace dunmere
