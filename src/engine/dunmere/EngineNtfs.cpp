// NTFS volumes, read through the disk layer's master-file-table reader: every record in use,
// its unnamed $DATA runs (through its attribute list where it has one) and a folder's index
// allocation, the names from $FILE_NAME, the clusters in use from $Bitmap.
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "engine/dunmere/EngineVolume.h"
#include "helpers/disk/NTFSUtils.h"
#include "platform/byte_order.h"
#include "platform/text.h"

namespace dunmere {
namespace {

using nimbrel::TMFT;
using nimbrel::TRunList;

constexpr int64_t kRootRecord = 5;
constexpr int64_t kBitmapRecord = 6;
constexpr int64_t kVolumeRecord = 3;
constexpr int64_t kFirstUserRecord = 16;
constexpr int64_t kExtendRecord = 11;
constexpr int64_t kFirstFreeRecord = 24;  // 16-23 are reserved for the file system
constexpr uint32_t kVolumeInformation = 0x70;

class TNtfsVolume final : public TVolume {
 public:
  TNtfsVolume(nimbrel::TSectorDevice& device, char letter, const std::array<uint8_t, 512>& boot)
      : device_(device), letter_(letter) {
    std::memcpy(&boot_, boot.data(), sizeof boot_);
  }

  void Load(const std::function<void(uint64_t, uint64_t)>& progress) override;
  std::string WhyUnmovable(const TVolumeItem& item) const override {
    if (item.root || item.folder) return "a folder";
    if (item.system || item.record < kFirstFreeRecord) return "a system file";
    if (const auto named = names_.find(item.record);
        named != names_.end() && named->second.first == kExtendRecord) {
      return "a system file";  // the files of $Extend belong to the file system
    }
    const auto why = why_.find(item.record);
    if (why != why_.end()) return why->second;
    return item.extents.empty() ? "no clusters" : "";
  }
  std::string WhyNotTo(const TVolumeItem& item, uint64_t target) const override;
  void EndWrites() override;

 private:
  void writeMoves(const std::vector<TMove>& moves) override;
  //! Sets or clears the dirty flag of $Volume in the table and in its mirror, each copy flushed
  //! before the other: set in the table first, cleared in the mirror first, so that the mirror
  //! differs from the table only while the table says dirty.
  void markVolume(bool flagged);
  //! The item's record as it reads (fixups undone) and with its run list set to the one run of
  //! its clusters from target; EVolumeFormat when it cannot be.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> movedRecord(TMFT& mft,
                                                                    const TVolumeItem& item,
                                                                    uint64_t target) const;
  //! The sectors of a record in the volume, in record order: where each one maps through runs,
  //! the run list of the table or of its mirror (with one sector per cluster a record may lie
  //! across two of its pieces); EVolumeFormat when one maps nowhere.
  std::vector<int64_t> recordSectors(const TRunList& runs, int64_t record) const;
  //! Whether record's data can be moved: "" or the reason it cannot.
  static std::string movable(const TMFT& mft, const uint8_t* record);
  //! Sets or clears the $Bitmap bits of the clusters of extents, and flushes.
  void markClusters(const std::vector<TExtent>& extents, bool used);
  static std::vector<TExtent> extentsOf(const TRunList& runs);
  std::string pathOf(int64_t record, int depth);

  nimbrel::TSectorDevice& device_;
  char letter_;
  nimbrel::TNTFSBootRecord boot_{};
  std::map<int64_t, std::pair<int64_t, std::string>> names_;  // record -> (parent, name)
  std::map<int64_t, std::string> paths_;
  std::map<int64_t, std::string> why_;  // records whose data cannot be moved, and why
  std::unique_ptr<TRunList> bitmapRuns_;
  std::unique_ptr<TRunList> mftRuns_;
  std::unique_ptr<TRunList> mirrorRuns_;
  bool marked_ = false;  // this run set the dirty flag of $Volume
};

constexpr uint16_t kCompressed = 0x0001, kEncrypted = 0x4000, kSparse = 0x8000;

using nimbrel::platform::le16;
using nimbrel::platform::le32;

//! The parent record and the name of a record's $FILE_NAME (the Win32 one where there are
//! several); nullopt without one.
std::optional<std::pair<int64_t, std::string>> nameIn(const TMFT& mft, const uint8_t* record) {
  const uint8_t* fn = nimbrel::FindFileNameAttribute(mft, record);
  if (fn == nullptr) return std::nullopt;
  uint32_t length = 0;
  const uint8_t* value = nimbrel::GetResidentValue(fn, length);
  if (value == nullptr || length < 66) return std::nullopt;
  nimbrel::TNTFSFilenameAttr name{};
  std::memcpy(&name, value, std::min<size_t>(length, sizeof name));
  const size_t units = std::min<size_t>(name.FilenameLength, (length - 66) / 2);
  return std::make_pair(nimbrel::RecordNumberOf(name.ParentDirectory),
                        nimbrel::platform::toUtf8(std::u16string_view(name.Filename, units)));
}

//! The record's unnamed $DATA attribute, or nullptr.
const uint8_t* unnamedData(const TMFT& mft, const uint8_t* record) {
  const uint8_t* found = nullptr;
  nimbrel::ForEachAttribute(mft, record, [&](const uint8_t* a) {
    if (found == nullptr && le32(a) == nimbrel::ntfsattr::Data && a[9] == 0) found = a;
  });
  return found;
}

std::string TNtfsVolume::movable(const TMFT& mft, const uint8_t* record) {
  if (nimbrel::FindAttribute(mft, record, nimbrel::ntfsattr::AttributeList) != nullptr) {
    return "its attributes continue in other records";
  }
  const uint8_t* data = unnamedData(mft, record);
  if (data == nullptr) return "no unnamed data";
  if (data[8] == 0) return "resident data";
  if ((le16(data + 12) & (kCompressed | kEncrypted | kSparse)) != 0) {
    return "compressed, encrypted or sparse";
  }
  if (le32(data + 16) != 0) return "its data continues in other records";  // lowest VCN
  return "";
}

//! The bytes of a run of length clusters from lcn, as the only run of a list (and the end mark).
std::vector<uint8_t> encodeSingleRun(uint64_t length, uint64_t lcn) {
  const auto bytesOf = [](uint64_t v) {
    uint8_t n = 1;
    while (n < 8 && (v >> (8 * n - 1)) != 0) ++n;  // signed: the top bit stays clear
    return n;
  };
  const uint8_t l = bytesOf(length), o = bytesOf(lcn);
  std::vector<uint8_t> run{static_cast<uint8_t>(l | o << 4)};
  for (uint8_t i = 0; i < l; ++i) run.push_back(static_cast<uint8_t>(length >> (8 * i)));
  for (uint8_t i = 0; i < o; ++i) run.push_back(static_cast<uint8_t>(lcn >> (8 * i)));
  run.push_back(0);
  return run;
}

void TNtfsVolume::markClusters(const std::vector<TExtent>& extents, bool used) {
  const uint64_t perCluster = clusterBytes / 512;
  std::map<int64_t, std::array<uint8_t, 512>> sectors;  // $Bitmap sectors changed
  for (const TExtent& e : extents) {
    for (uint64_t c = e.start; c < e.start + e.count; ++c) {
      const uint64_t byte = c / 8;
      const int64_t lcn = bitmapRuns_->VCN2LCN(static_cast<int64_t>(byte / clusterBytes));
      if (lcn < 0) throw EVolumeFormat("$Bitmap has no cluster for " + std::to_string(c));
      const auto sector =
          static_cast<int64_t>(static_cast<uint64_t>(lcn) * perCluster + byte % clusterBytes / 512);
      auto [at, fresh] = sectors.try_emplace(sector);
      if (fresh) device_.Read(sector, 1, 512, at->second.data());
      uint8_t& bits = at->second[byte % 512];
      const auto bit = static_cast<uint8_t>(1u << (c % 8));
      bits = used ? static_cast<uint8_t>(bits | bit) : static_cast<uint8_t>(bits & ~bit);
    }
  }
  for (const auto& [sector, bytes] : sectors) device_.Write(sector, 1, 512, bytes.data());
  device_.Flush();
}

//! The record's bytes as they lie on the disk: the last two bytes of each sector replaced by the
//! update sequence number usn and kept in the update sequence array; EVolumeFormat when the
//! record's array is damaged.
std::vector<uint8_t> withFixups(std::vector<uint8_t> record, uint16_t usn) {
  const uint16_t usaOffset = le16(record.data() + 4);
  const uint16_t usaCount = le16(record.data() + 6);
  if (usaCount < 2 || usaOffset + 2u * usaCount > record.size() ||
      (usaCount - 1u) * 512 > record.size()) {
    throw EVolumeFormat("Damaged record");
  }
  record[usaOffset] = static_cast<uint8_t>(usn);
  record[usaOffset + 1u] = static_cast<uint8_t>(usn >> 8);
  for (uint16_t i = 1; i < usaCount; ++i) {
    uint8_t* end = record.data() + i * 512u - 2;
    uint8_t* slot = record.data() + usaOffset + 2u * i;
    slot[0] = end[0];
    slot[1] = end[1];
    end[0] = static_cast<uint8_t>(usn);
    end[1] = static_cast<uint8_t>(usn >> 8);
  }
  return record;
}

//! A record as it goes to the disk in place of old (both with their fixups undone), and the
//! indexes of its sectors to write. With old's own update sequence number only the sectors whose
//! bytes change are written: when that is one sector, a crash never tears the record. When more
//! change, every sector gets a fresh number, so that a torn record is told from a whole one.
std::pair<std::vector<uint8_t>, std::vector<size_t>> recordOnDisk(const std::vector<uint8_t>& old,
                                                                  const std::vector<uint8_t>& now) {
  const uint16_t usaOffset = le16(old.data() + 4);
  if (old.size() < 8 || usaOffset + 2u > old.size()) throw EVolumeFormat("Damaged record");
  const uint16_t usn = le16(old.data() + usaOffset);
  const std::vector<uint8_t> before = withFixups(old, usn);
  std::vector<uint8_t> after = withFixups(now, usn);
  std::vector<size_t> changed;
  for (size_t i = 0; i < after.size() / 512; ++i) {
    if (std::memcmp(before.data() + i * 512, after.data() + i * 512, 512) != 0) {
      changed.push_back(i);
    }
  }
  if (changed.size() > 1) {
    uint16_t fresh = static_cast<uint16_t>(usn + 1);
    if (fresh == 0 || fresh == 0xFFFF) fresh = 1;
    after = withFixups(now, fresh);
    changed.clear();
    for (size_t i = 0; i < after.size() / 512; ++i) changed.push_back(i);
  }
  return {std::move(after), std::move(changed)};
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> TNtfsVolume::movedRecord(
    TMFT& mft, const TVolumeItem& item, uint64_t target) const {
  std::vector<uint8_t> record(nimbrel::kMFTRecordSize);
  std::memcpy(record.data(), mft.GetFilerecord(item.record), record.size());
  if (std::memcmp(record.data(), "FILE", 4) != 0 || !movable(mft, record.data()).empty()) {
    throw EVolumeFormat("The file's record changed");
  }
  std::vector<uint8_t> moved = record;
  auto* data = const_cast<uint8_t*>(unnamedData(mft, moved.data()));
  const uint32_t length = le32(data + 4);
  const uint16_t pairs = le16(data + 32);
  const std::vector<uint8_t> run = encodeSingleRun(item.clusters(), target);
  if (pairs >= length || pairs + run.size() > length) {
    throw EVolumeFormat("The new run list does not fit the record");
  }
  std::memset(data + pairs, 0, length - pairs);
  std::memcpy(data + pairs, run.data(), run.size());
  (void)withFixups(moved, 1);  // the update sequence array must be sound
  return {std::move(record), std::move(moved)};
}

std::vector<int64_t> TNtfsVolume::recordSectors(const TRunList& runs, int64_t record) const {
  constexpr uint32_t kSectors = nimbrel::kMFTRecordSize / 512;
  const uint64_t perCluster = clusterBytes / 512;
  std::vector<int64_t> sectors;
  for (uint32_t i = 0; i < kSectors; ++i) {
    const uint64_t byte = static_cast<uint64_t>(record) * nimbrel::kMFTRecordSize + i * 512u;
    const auto vcn = static_cast<int64_t>(byte / clusterBytes);
    const int64_t lcn = vcn < runs.VCNCount() ? runs.VCN2LCN(vcn) : -1;
    if (lcn < 0 || static_cast<uint64_t>(lcn) >= clusterCount) {
      throw EVolumeFormat("The table has no cluster for record " + std::to_string(record));
    }
    sectors.push_back(
        static_cast<int64_t>(static_cast<uint64_t>(lcn) * perCluster + byte % clusterBytes / 512));
  }
  return sectors;
}

std::string TNtfsVolume::WhyNotTo(const TVolumeItem& item, uint64_t target) const {
  try {
    TMFT mft(device_, boot_);
    (void)movedRecord(mft, item, target);
    (void)recordSectors(*mftRuns_, item.record);
  } catch (const EVolumeFormat& e) {
    return e.what();
  }
  return "";
}

void TNtfsVolume::writeMoves(const std::vector<TMove>& moves) {
  TMFT mft(device_, boot_);
  //! One sector of a record to write: where it goes and its bytes.
  struct TSectorWrite {
    int64_t sector;
    std::array<uint8_t, 512> bytes;
  };
  std::vector<TSectorWrite> writes;
  std::vector<TExtent> taken, freed;
  for (const TMove& m : moves) {
    const TVolumeItem& item = items.at(m.index);
    if (!WhyUnmovable(item).empty()) throw EVolumeFormat("The file cannot be moved");
    const auto [old, moved] = movedRecord(mft, item, m.target);
    const std::vector<int64_t> sectors = recordSectors(*mftRuns_, item.record);
    // The run list lies in one sector: that sector alone is written, never torn by a crash.
    const auto [after, changed] = recordOnDisk(old, moved);
    for (size_t i : changed) {
      TSectorWrite w{sectors[i], {}};
      std::memcpy(w.bytes.data(), after.data() + i * 512, 512);
      writes.push_back(w);
    }
    taken.push_back({m.target, item.clusters()});
    freed.insert(freed.end(), item.extents.begin(), item.extents.end());
  }
  // 0. The volume flagged dirty for the run: from here to its end a crash may leave lost
  // clusters, which the drive check that the flag calls for frees.
  if (!marked_) {
    markVolume(true);
    marked_ = true;
  }
  // 1. The data to the new runs.
  for (const TMove& m : moves) copyClusters(device_, items[m.index].extents, m.target);
  device_.Flush();
  // 2. The new clusters taken in $Bitmap: until a record points at them, lost clusters.
  markClusters(taken, true);
  // 3. The records with their new run lists, each sector where it lies.
  for (const TSectorWrite& w : writes) device_.Write(w.sector, 1, 512, w.bytes.data());
  device_.Flush();
  // 4. The old clusters freed.
  markClusters(freed, false);
  for (const TMove& m : moves) {
    items[m.index].extents = {{m.target, items[m.index].clusters()}};
  }
}

//! The flags of the $VOLUME_INFORMATION of a copy of record 3 in memory (two bytes), or nullptr.
uint8_t* volumeFlags(const TMFT& mft, std::vector<uint8_t>& record) {
  const uint8_t* info = nimbrel::FindAttribute(mft, record.data(), kVolumeInformation);
  if (info == nullptr) return nullptr;
  uint32_t length = 0;
  const uint8_t* value = nimbrel::GetResidentValue(info, length);
  if (value == nullptr || length < 12 || value < record.data() ||
      value + 12 > record.data() + record.size()) {
    return nullptr;
  }
  return record.data() + (value - record.data()) + 10;
}

void TNtfsVolume::markVolume(bool flagged) {
  if (!mftRuns_ || !mirrorRuns_) throw EVolumeFormat("$Volume has no copy in $MFTMirr");
  TMFT mft(device_, boot_);
  std::vector<uint8_t> old(nimbrel::kMFTRecordSize);
  std::memcpy(old.data(), mft.GetFilerecord(kVolumeRecord), old.size());
  std::vector<uint8_t> now = old;
  uint8_t* flags = std::memcmp(old.data(), "FILE", 4) == 0 ? volumeFlags(mft, now) : nullptr;
  if (flags == nullptr) throw EVolumeFormat("$Volume has no volume information");
  flags[0] = flagged ? static_cast<uint8_t>(flags[0] | 1) : static_cast<uint8_t>(flags[0] & ~1);
  const auto onDisk = recordOnDisk(old, now);
  const auto& bytes = onDisk.first;
  const auto& changed = onDisk.second;
  const std::vector<int64_t> inTable = recordSectors(*mftRuns_, kVolumeRecord);
  const std::vector<int64_t> inMirror = recordSectors(*mirrorRuns_, kVolumeRecord);
  // The mirror's sectors that differ from the record as it is to be (those that change, when
  // the mirror was the table's copy).
  std::vector<size_t> mirrorChanged;
  std::array<uint8_t, 512> sector{};
  for (size_t i = 0; i < inMirror.size(); ++i) {
    device_.Read(inMirror[i], 1, 512, sector.data());
    if (std::memcmp(sector.data(), bytes.data() + i * 512, 512) != 0) mirrorChanged.push_back(i);
  }
  const auto write = [&](const std::vector<int64_t>& sectors, const std::vector<size_t>& which) {
    if (which.empty()) return;
    for (size_t i : which) device_.Write(sectors[i], 1, 512, bytes.data() + i * 512);
    device_.Flush();
  };
  if (flagged) {
    write(inTable, changed);
    write(inMirror, mirrorChanged);
  } else {
    write(inMirror, mirrorChanged);
    write(inTable, changed);
  }
}

void TNtfsVolume::EndWrites() {
  if (!marked_) return;
  markVolume(false);
  marked_ = false;
}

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
  std::map<int64_t, std::pair<int64_t, std::string>> extensionNames;  // base record -> name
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
    if ((header.Flags & 1) == 0) continue;
    if (header.BaseFileRecord != 0) {
      // An extension record: its base's name may lie here (a long attribute list moves it).
      const int64_t base = nimbrel::RecordNumberOf(header.BaseFileRecord);
      if (auto named = nameIn(mft, record.data()); named && base >= 0 && base < count) {
        extensionNames.try_emplace(base, std::move(*named));
      }
      continue;
    }
    const bool folder = (header.Flags & 2) != 0;

    if (r == kVolumeRecord) {
      if (const uint8_t* info = nimbrel::FindAttribute(mft, record.data(), kVolumeInformation)) {
        uint32_t length = 0;
        const uint8_t* value = nimbrel::GetResidentValue(info, length);
        if (value != nullptr && length >= 12) dirty = (value[10] & 1) != 0;
      }
    }
    TVolumeItem item;
    item.folder = folder;
    item.record = r;
    item.system = r < kFirstUserRecord;
    if (const auto named = nameIn(mft, record.data())) {
      item.name = named->second;
      names_[r] = *named;
      // The files of $Extend belong to the file system.
      item.system = item.system || named->first == kExtendRecord;
    }
    if (folder) {
      if (const uint8_t* index =
              nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::IndexAllocation)) {
        if (index[8] != 0) item.extents = extentsOf(TRunList(index));
      }
    } else if (const uint8_t* data =
                   nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::Data)) {
      if (const std::string why = movable(mft, record.data()); !why.empty()) why_[r] = why;
      if (data[8] != 0) item.extents = extentsOf(TRunList(record.data(), mft));
      item.size = static_cast<uint64_t>(nimbrel::GetDataSize(mft, record.data()));
    } else if (nimbrel::FindAttribute(mft, record.data(), nimbrel::ntfsattr::AttributeList)) {
      item.extents = extentsOf(TRunList(record.data(), mft));
      why_[r] = "its attributes continue in other records";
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
  // Names that only an extension record holds.
  for (TVolumeItem& item : items) {
    if (item.root || names_.count(item.record) != 0) continue;
    const auto named = extensionNames.find(item.record);
    if (named == extensionNames.end()) continue;
    item.name = named->second.second;
    names_[item.record] = named->second;
    item.system = item.system || named->second.first == kExtendRecord;
  }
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

  // The zone kept for the table to grow: an eighth of the volume after the table's first run.
  for (const TVolumeItem& item : items) {
    if (item.record == 0 && !item.extents.empty()) {
      const uint64_t start = item.extents.front().start + item.extents.front().count;
      reservedZone = {start,
                      std::min(clusterCount / 8, clusterCount - std::min(start, clusterCount))};
    }
  }
  // Clusters $Bitmap holds in use that no record claims (the boot area): system.
  bitmapRuns_ = std::make_unique<TRunList>(mft, kBitmapRecord);
  mftRuns_ = std::make_unique<TRunList>(mft, 0);
  // The run's dirty flag goes into both copies of $Volume: a volume whose mirror holds none is
  // not written.
  try {
    mirrorRuns_ = std::make_unique<TRunList>(mft, 1);
    (void)recordSectors(*mirrorRuns_, kVolumeRecord);
    (void)recordSectors(*mftRuns_, kVolumeRecord);
    std::vector<uint8_t> volume(nimbrel::kMFTRecordSize);
    std::memcpy(volume.data(), mft.GetFilerecord(kVolumeRecord), volume.size());
    if (std::memcmp(volume.data(), "FILE", 4) != 0 || volumeFlags(mft, volume) == nullptr) {
      throw EVolumeFormat("no volume information");
    }
    (void)withFixups(volume, 1);  // its update sequence array must be sound
  } catch (const nimbrel::EReadError&) {
    throw;
  } catch (const std::exception&) {
    mirrorRuns_.reset();
    if (damage.empty()) damage = "$Volume has no copy in $MFTMirr to flag dirty";
  }
  const TRunList& bitmapRuns = *bitmapRuns_;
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
