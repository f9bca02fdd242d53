/*
 * Reads NTFS structures straight from sectors and turns them into file records, run lists and
 * directory trees. TMFT finds record 0 through the boot record, decodes the table's own run list
 * and then maps record numbers to sectors. TRunList translates a stream's cluster numbers (VCN) to
 * the volume's (LCN), and TNTFSDirectory uses both to load a whole index into a tree. TMFT has one
 * record buffer that a record read refills, and attribute pointers point into the record they came
 * from, so a record must be copied before another is read.
 */
#include "helpers/disk/NTFSUtils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "helpers/talvologgingtools.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr uint32_t kResidentHeader = 24;     // bytes of a resident attribute's header
constexpr uint32_t kNonResidentHeader = 64;  // bytes of a non-resident attribute's header
// This and the three limits below keep a damaged size or a looping structure from using up memory
// or stack.
constexpr size_t kMaxAttributeList = 256 * 1024;
constexpr uint32_t kMaxIndexBlockSectors = 128;  // 64 KiB
constexpr int kMaxIndexDepth = 32;
constexpr int kMaxDirectoryDepth = 256;

// These helpers read fixed offsets without a check. walkAttributes hands out no attribute shorter
// than 16 bytes, which covers them.
uint32_t attrType(const uint8_t* a) { return LoadLE<uint32_t>(a); }
uint32_t attrLength(const uint8_t* a) { return LoadLE<uint32_t>(a + 4); }
bool attrNonResident(const uint8_t* a) { return a[8] != 0; }
uint8_t attrNameLength(const uint8_t* a) { return a[9]; }

bool hasMagic(const uint8_t* record, const char* magic) {
  return std::memcmp(record, magic, 4) == 0;
}

// Walks the attributes of a record; calls f(attribute) for each whole attribute until f returns
// true (the attribute is the result) or the walk ends (nullptr). reachedEnd, when given, tells
// whether the walk ended at the end marker rather than at damage.
template <typename F>
const uint8_t* walkAttributes(const uint8_t* record, uint32_t limit, F&& f,
                              bool* reachedEnd = nullptr) {
  if (reachedEnd) *reachedEnd = false;
  // A torn record, which ReadMFTRecord marks "BAAD", fails here and so looks like a record without
  // attributes.
  if (!hasMagic(record, "FILE")) return nullptr;
  size_t pos = LoadLE<uint16_t>(record + 20);
  // The type and length take 8 bytes, so nothing shorter can be examined.
  while (pos + 8 <= limit) {
    const uint8_t* a = record + pos;
    if (attrType(a) == ntfsattr::End) {
      if (reachedEnd) *reachedEnd = true;
      return nullptr;
    }
    const uint32_t length = attrLength(a);
    // A length of 0 would keep the walk in place for ever. The upper limit is tested by
    // subtraction so that a huge length cannot wrap: at 1000 of 1024 bytes, a length of 32 exceeds
    // the 24 left and ends the walk.
    if (length < 16 || length > limit - pos) return nullptr;  // damaged or zero length
    if (f(a)) return a;
    pos += length;
  }
  return nullptr;
}

// The run-list bytes of a non-resident attribute: [begin, end) inside the attribute.
bool runBytes(const uint8_t* attribute, const uint8_t*& begin, const uint8_t*& end) {
  const uint32_t length = attrLength(attribute);
  if (!attrNonResident(attribute) || length < kNonResidentHeader) return false;
  const uint16_t offset = LoadLE<uint16_t>(attribute + 32);
  // At least one byte is left for the runs. The end is that of the attribute, and decode stops
  // sooner at a header without length bytes.
  if (offset >= length) return false;
  begin = attribute + offset;
  end = attribute + length;
  return true;
}

// Callers go straight on after this call, often to use the pointer they just tested, so they
// depend on a failed Assert not returning.
void damaged(const char* what) { Assert(false, what); }

}  // namespace

// ---- routines ----

bool ReadNTFSBootSector(TSectorDevice& device, std::unique_ptr<TNTFSBootRecord>& buffer) {
  // Emptied first and filled only after a good read, so a false result leaves a null buffer and
  // not an older boot sector.
  buffer.reset();
  try {
    auto boot = std::make_unique<TNTFSBootRecord>();
    device.Read(0, 1, 512, boot.get());
    buffer = std::move(boot);
    return true;
  } catch (...) {
    return false;
  }
}

bool ReadNTFSBootSector(uint8_t drive, std::unique_ptr<TNTFSBootRecord>& buffer) {
  TDriveSectorDevice device(drive);
  return ReadNTFSBootSector(device, buffer);
}

uint32_t SectorsPerCluster(const TNTFSBootRecord& boot) {
  const uint32_t n = boot.SectorsPerCluster;
  // Up to 0x80 the byte is the count itself. From 0xF4 it is a negative power of two: 0xF8 is 248,
  // and 1 << (256 - 248) gives 256 sectors. Values between give 0, which SupportedClusterSize
  // refuses.
  if (n <= 0x80) return n;
  return n >= 0xF4 ? uint32_t{1} << (256 - n) : 0;
}

bool SupportedClusterSize(const TNTFSBootRecord& boot) {
  const uint32_t s = SectorsPerCluster(boot);
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Zero would
  // pass that test and is excluded separately.
  return s != 0 && (s & (s - 1)) == 0;
}

TNTFSSectorNumber ClusterToSector(const TNTFSBootRecord& boot, uint16_t offset,
                                  TNTFSClusterNumber cluster) {
  TNTFSSectorNumber sector = 0;
  // The offset counts sectors inside the cluster: with 8 sectors per cluster, cluster 100 and
  // offset 2 give sector 802. Both steps are checked because the cluster number may come from a
  // damaged volume.
  if (__builtin_mul_overflow(cluster, static_cast<int64_t>(SectorsPerCluster(boot)), &sector) ||
      __builtin_add_overflow(sector, static_cast<int64_t>(offset), &sector)) {
    damaged("Cluster number out of range");
  }
  return sector;
}

bool ApplyFixups(uint8_t* buffer, size_t size) {
  if (size < 8) return true;
  const size_t usaOffset = LoadLE<uint16_t>(buffer + 4);
  const size_t usaCount = LoadLE<uint16_t>(buffer + 6);
  // A buffer without a usable update sequence array is left unchanged and counts as matching, so
  // true alone does not prove a valid record; callers look at the magic as well.
  if (usaCount < 2 || usaOffset + usaCount * 2 > size) return true;
  const uint16_t usn = LoadLE<uint16_t>(buffer + usaOffset);
  bool ok = true;
  // The count includes the sequence number itself, so a 1024-byte record has 3: the number and the
  // two words that belong at bytes 510 and 1022.
  for (size_t i = 0; i + 2 <= usaCount && 512 * (i + 1) <= size; ++i) {
    uint8_t* word = buffer + 512 * i + 510;
    // A mismatch is remembered but the loop goes on, so the remaining sectors get their own bytes
    // back too.
    if (LoadLE<uint16_t>(word) != usn) ok = false;
    std::memcpy(word, buffer + usaOffset + 2 * (i + 1), 2);
  }
  return ok;
}

const uint8_t* FindAttribute(const TMFT& mft, const uint8_t* record, uint32_t type) {
  // Looks in this one record only and ignores names. Callers that need other records go through
  // the attribute list, and those that need the unnamed stream test the name length.
  return walkAttributes(record, mft.RecordSize(),
                        [type](const uint8_t* a) { return attrType(a) == type; });
}

bool ForEachAttribute(const TMFT& mft, const uint8_t* record,
                      const std::function<void(const uint8_t* attribute)>& visit) {
  // The visitor below never stops the walk, so its result is null at the end marker and at damage
  // alike; this flag tells them apart. Attributes ahead of the damage have been visited by then.
  bool ended = false;
  walkAttributes(
      record, mft.RecordSize(),
      [&visit](const uint8_t* a) {
        visit(a);
        return false;
      },
      &ended);
  return ended;
}

const uint8_t* FindFileNameAttribute(const TMFT& mft, const uint8_t* record) {
  const uint8_t* first = nullptr;
  const uint8_t* win32 = walkAttributes(record, mft.RecordSize(), [&first](const uint8_t* a) {
    if (attrType(a) != ntfsattr::FileName) return false;
    if (first == nullptr) first = a;
    uint32_t length = 0;
    const uint8_t* value = attrNonResident(a) ? nullptr : GetResidentValue(a, length);
    // Byte 65 is the namespace, and its lowest bit is set for Win32 names. A DOS name (2) followed
    // by a Win32 name (1) gives the second; with no such name the first one found is used.
    return value != nullptr && length >= 66 && (value[65] & 0x01) != 0;
  });
  return win32 != nullptr ? win32 : first;
}

const uint8_t* GetResidentValue(const uint8_t* attribute) {
  uint32_t length = 0;
  return GetResidentValue(attribute, length);
}

const uint8_t* GetResidentValue(const uint8_t* attribute, uint32_t& length) {
  Assert(attribute != nullptr, "Assertion failure");
  length = 0;
  const uint32_t attrLen = attrLength(attribute);
  if (attrNonResident(attribute) || attrLen < kResidentHeader) return nullptr;
  const uint32_t valueLength = LoadLE<uint32_t>(attribute + 16);
  const uint16_t valueOffset = LoadLE<uint16_t>(attribute + 20);
  // The offset is tested first so that the subtraction cannot wrap. A null result means
  // non-resident or damaged, while an empty value gives a pointer and length 0.
  if (valueOffset > attrLen || valueLength > attrLen - valueOffset) return nullptr;
  length = valueLength;
  return attribute + valueOffset;
}

TNTFSSize GetDataSize(const TMFT& mft, const uint8_t* record) {
  const uint8_t* data = FindAttribute(mft, record, ntfsattr::Data);
  // A record without a data attribute gives the same 0 as an empty file.
  if (data == nullptr) return 0;
  if (attrNonResident(data)) {
    // The size is an 8-byte field at offset 48, so the header must reach byte 56. It is returned
    // as stored, and a damaged one may be negative.
    if (attrLength(data) < 56) return 0;
    return LoadLE<int64_t>(data + 48);
  }
  if (attrLength(data) < kResidentHeader) return 0;
  return LoadLE<uint32_t>(data + 16);
}

bool IsFileRecordFree(const uint8_t* record) {
  const uint16_t flags = LoadLE<uint16_t>(record + 22);
  // Bit 0 means in use and bit 1 directory, so 0 is a free file and 2 a free directory. Any other
  // value, such as 4, counts as in use.
  return flags == 0 || flags == 2;
}

bool IsFileRecordDirectory(const uint8_t* record) {
  return (LoadLE<uint16_t>(record + 22) & 0x0002) != 0;
}

std::vector<uint8_t> ReadVolumeBitmap(TMFT& mft, int64_t clusters) {
  Assert(clusters >= 0, "Assertion failure");
  // Record 6 is $Bitmap. It is copied because data points into it for the rest of the routine,
  // while the table's buffer changes with the next record read.
  const std::array<uint8_t, kMFTRecordSize> record = [&mft] {
    std::array<uint8_t, kMFTRecordSize> copy{};
    std::memcpy(copy.data(), mft.GetFilerecord(6), copy.size());
    return copy;
  }();
  const uint8_t* data = FindAttribute(mft, record.data(), ntfsattr::Data);
  if (data == nullptr) damaged("The volume bitmap has no data");
  const size_t bytes = static_cast<size_t>((clusters + 7) / 8);
  // Filled with zeros so that clusters the stored data does not cover, or that lie in a sparse
  // run, read as free.
  std::vector<uint8_t> bitmap(bytes, 0);
  if (!attrNonResident(data)) {
    uint32_t length = 0;
    const uint8_t* value = GetResidentValue(data, length);
    if (value == nullptr) damaged("The volume bitmap has no data");
    std::memcpy(bitmap.data(), value, std::min<size_t>(length, bytes));
    return bitmap;
  }
  const TRunList runs(data);
  const TNTFSBootRecord& boot = mft.FSBR();
  const uint32_t clusterBytes = SectorsPerCluster(boot) * 512;
  std::vector<uint8_t> cluster(clusterBytes);
  size_t at = 0;
  for (int64_t vcn = 0; vcn < runs.VCNCount() && at < bytes; ++vcn) {
    const TNTFSClusterNumber lcn = runs.VCN2LCN(vcn);
    // Clusters are read whole but only the needed part is kept. For 100000 clusters the bitmap
    // takes 12500 bytes, so with 4096-byte clusters three full reads are followed by one that
    // gives 212 bytes.
    const size_t take = std::min<size_t>(clusterBytes, bytes - at);
    if (lcn >= 0) {
      mft.Device().Read(ClusterToSector(boot, 0, lcn), SectorsPerCluster(boot), 512,
                        cluster.data());
      std::memcpy(bitmap.data() + at, cluster.data(), take);
    }
    at += take;
  }
  return bitmap;
}

std::vector<uint8_t> ReadAttributeList(TMFT& mft, const uint8_t* attribute) {
  std::vector<uint8_t> list;
  if (attribute == nullptr) return list;
  Assert(attrNameLength(attribute) == 0, "Assertion failure");
  if (!attrNonResident(attribute)) {
    uint32_t length = 0;
    const uint8_t* value = GetResidentValue(attribute, length);
    if (value != nullptr) list.assign(value, value + length);
    return list;
  }
  if (attrLength(attribute) < kNonResidentHeader) damaged("Damaged attribute list");
  const int64_t firstVcn = LoadLE<int64_t>(attribute + 16);
  const int64_t lastVcn = LoadLE<int64_t>(attribute + 24);
  const int64_t dataSize = LoadLE<int64_t>(attribute + 48);
  const TNTFSBootRecord& boot = mft.FSBR();
  const size_t clusterBytes = static_cast<size_t>(SectorsPerCluster(boot)) * 512;
  // These limits come before anything is allocated. With 4096-byte clusters they allow 65
  // clusters; the extra one leaves room when a cluster is larger than the limit itself.
  if (firstVcn < 0 || lastVcn < firstVcn || dataSize < 0 || clusterBytes == 0 ||
      static_cast<uint64_t>(lastVcn - firstVcn + 1) > kMaxAttributeList / clusterBytes + 1 ||
      static_cast<uint64_t>(dataSize) > kMaxAttributeList) {
    damaged("Damaged attribute list");
  }
  TRunList runs(attribute);
  for (int64_t vcn = firstVcn; vcn <= lastVcn; ++vcn) {
    const TNTFSClusterNumber lcn = runs.VCN2LCN(vcn);
    // A sparse run is refused here, whereas ReadVolumeBitmap takes it as zeros: a hole would hide
    // entries of the list.
    if (lcn < 0) damaged("Error in VCN2LCN");
    const size_t at = list.size();
    list.resize(at + clusterBytes);
    mft.Device().Read(ClusterToSector(boot, 0, lcn), SectorsPerCluster(boot), 512,
                      list.data() + at);
    PumpDiskMessages();
  }
  // The last cluster is seldom full; what lies past the data size is not part of the list.
  list.resize(std::min(list.size(), static_cast<size_t>(dataSize)));
  return list;
}

// ---- TRunList ----

TRunList::TRunList(const uint8_t* attribHeader) {
  Assert(attribHeader != nullptr, "Assertion failure");
  Assert(attrNonResident(attribHeader), "Resident attribute cannot have a runlist!");
  // Counts from the attribute's own first run, so VCN 0 is its first cluster even when its header
  // gives a later starting VCN.
  int64_t vcnCount = 0;
  decode(attribHeader, vcnCount);
  FVCNCount = vcnCount;
}

TRunList::TRunList(TMFT& mft, TMFTNumber MFTNo) {
  std::array<uint8_t, kMFTRecordSize> record{};
  // Set before build, which then reads records through this list: the table has no run list of its
  // own while this one is being made.
  FIsMFTRunList = MFTNo == 0;
  std::memcpy(record.data(), MFTNo == 0 ? mft.ReadMFTRecord(this, 0) : mft.GetFilerecord(MFTNo),
              record.size());
  build(mft, MFTNo, record.data());
}

TRunList::TRunList(const uint8_t* fileRecord, TMFT& mft) {
  std::array<uint8_t, kMFTRecordSize> record{};
  // fileRecord may be the table's own buffer, which build overwrites, so the copy comes first.
  std::memcpy(record.data(), fileRecord, record.size());
  const TMFTNumber number = LoadLE<uint32_t>(record.data() + 44);
  FIsMFTRunList = false;
  PumpDiskMessages();
  build(mft, number, record.data());
}

void TRunList::decode(const uint8_t* attribute, int64_t& vcnCount) {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  if (!runBytes(attribute, p, end)) damaged("Damaged run list");
  // The first offset of an attribute counts from 0, so the running cluster starts afresh with each
  // call, while vcnCount and the run vectors carry on from one extent to the next.
  TNTFSClusterNumber lcn = 0;
  while (p < end) {
    const uint8_t header = *p;
    // The low half of the header gives the bytes of the length, the high half those of the offset.
    // The bytes 21 10 00 01 (hex) mean one length byte, 16 clusters, and two offset bytes, 0x0100,
    // so the run starts 256 clusters further on.
    const unsigned l = header & 0x0F;
    const unsigned o = header >> 4;
    if (l == 0) break;
    // The header, length and offset must lie inside the attribute before they are read, and
    // neither number may exceed 64 bits.
    if (l > 8 || o > 8 || static_cast<size_t>(end - p) < 1 + l + o) damaged("Damaged run list");
    uint64_t length = 0;
    for (unsigned i = 0; i < l; ++i) length |= static_cast<uint64_t>(p[1 + i]) << (8 * i);
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(vcnCount, static_cast<int64_t>(length), &vcnCount)) {
      damaged("Damaged run list");
    }
    if (o == 0) {
      // A sparse run: no clusters on the volume; the running cluster stays where it was.
      FStartLCNs.push_back(kSparse);
    } else {
      uint64_t raw = 0;
      for (unsigned i = 0; i < o; ++i) raw |= static_cast<uint64_t>(p[1 + l + i]) << (8 * i);
      // Offsets are signed: after a run at 256, the single byte F0 means -16 and gives 240. With 8
      // bytes the sign bit is already in place, and a shift by 64 would be undefined.
      if (o < 8 && (raw >> (8 * o - 1)) != 0) raw |= ~0ULL << (8 * o);  // sign-extend
      const int64_t delta = static_cast<int64_t>(raw);
      // The offset is relative to the start of the last run that was not sparse.
      if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0) damaged("Damaged run list");
      FStartLCNs.push_back(lcn);
    }
    FLengths.push_back(static_cast<int64_t>(length));
    p += 1 + l + o;
  }
}

void TRunList::build(TMFT& mft, TMFTNumber MFTNo, const uint8_t* record) {
  // record must be the caller's own copy, because the reads below refill the table's buffer.
  const uint8_t* listAttr = FindAttribute(mft, record, ntfsattr::AttributeList);
  int64_t vcnCount = 0;
  if (listAttr == nullptr) {
    const uint8_t* data = FindAttribute(mft, record, ntfsattr::Data);
    // A resident or named data attribute adds no runs, which leaves the list empty with a VCN
    // count of 0.
    if (data != nullptr && attrNonResident(data) && attrNameLength(data) == 0) {
      decode(data, vcnCount);
    }
    FVCNCount = vcnCount;
  } else {
    const std::vector<uint8_t> list = ReadAttributeList(mft, listAttr);
    struct Extent {
      TMFTNumber record;
      int64_t firstVcn;
    };
    std::vector<Extent> extents;
    // 26 bytes are the fixed part of an entry. A zero length would never move on and ends the
    // walk, as does one that runs past the list.
    for (size_t pos = 0; pos + 26 <= list.size();) {
      const uint8_t* e = list.data() + pos;
      const uint16_t length = LoadLE<uint16_t>(e + 4);
      if (length == 0 || length > list.size() - pos) break;
      // Only the unnamed data stream: a named stream's runs belong to another stream.
      if (LoadLE<uint32_t>(e) == ntfsattr::Data && e[6] == 0) {
        // A file reference holds the record number in its low 48 bits; the sequence number in the
        // top 16 is left out.
        const TMFTNumber number = static_cast<TMFTNumber>(LoadLE<uint32_t>(e + 16)) |
                                  (static_cast<TMFTNumber>(LoadLE<uint16_t>(e + 20)) << 32);
        extents.push_back({number, LoadLE<int64_t>(e + 8)});
      }
      pos += length;
      PumpDiskMessages();
    }
    FStartLCNs.clear();
    FLengths.clear();
    FVCNCount = 0;
    std::array<uint8_t, kMFTRecordSize> extension{};
    // Runs are joined in list order. The VCN sums hold because NTFS keeps the entries of one
    // stream sorted by first VCN.
    for (const Extent& extent : extents) {
      // While the table's own list is being built, extension records are found through the runs
      // decoded so far; GetFilerecord would need the finished list.
      const uint8_t* r =
          FIsMFTRunList ? mft.ReadMFTRecord(this, extent.record) : mft.GetFilerecord(extent.record);
      std::memcpy(extension.data(), r, extension.size());
      const uint8_t* data = FindAttribute(mft, extension.data(), ntfsattr::Data);
      if (data != nullptr && attrNonResident(data) && attrNameLength(data) == 0) {
        decode(data, vcnCount);
      }
      FVCNCount = vcnCount;  // later extents are located through the runs known so far
    }
  }
  FVCNCount = vcnCount;
  // The reads above replaced the table's record buffer. Reading the record once more leaves it
  // there, as a caller that fetched it earlier expects.
  if (FIsMFTRunList) {
    mft.ReadMFTRecord(this, MFTNo);
  } else if (MFTNo >= 0) {
    mft.GetFilerecord(MFTNo);
  }
}

TNTFSClusterNumber TRunList::VCN2LCN(int64_t VCN) const {
  Assert(VCN >= 0 && VCN < FVCNCount, "VCN exceeds VCNCount");
  int64_t first = 0;
  // Adds up run lengths until VCN falls inside one. With 16 clusters at 256 and then 8 at 240, VCN
  // 18 lies in the second run and gives 240 + (18 - 16) = 242.
  for (size_t i = 0; i < FLengths.size(); ++i) {
    if (VCN < first + FLengths[i]) {
      // A hole has no cluster on the volume. Callers test the sign of the result before they read.
      if (FStartLCNs[i] == kSparse) return kSparse;
      return FStartLCNs[i] + (VCN - first);
    }
    first += FLengths[i];
  }
  Assert(false, "Error in VCN2LCN");
  return -1;
}

TNTFSClusterNumber TRunList::GetStartLCN(int index) const {
  Assert(index >= 0 && index < Count(), "Assertion failure");
  return FStartLCNs[static_cast<size_t>(index)];
}

int64_t TRunList::GetRunLength(int index) const {
  Assert(index >= 0 && index < Count(), "Assertion failure");
  return FLengths[static_cast<size_t>(index)];
}

void TRunList::Dump(std::vector<std::string>& S) const {
  for (size_t i = 0; i < FLengths.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    if (FStartLCNs[i] == kSparse) {
      S.push_back("Run " + number + ": sparse, " + std::to_string(FLengths[i]) + " clusters");
    } else {
      // The last cluster is inclusive: 16 clusters from 256 print as 256 - 271.
      S.push_back("Run " + number + ": clusters " + std::to_string(FStartLCNs[i]) + " - " +
                  std::to_string(FStartLCNs[i] + FLengths[i] - 1));
    }
  }
}

// ---- TMFT ----

TMFT::TMFT(TSectorDevice& device, const TNTFSBootRecord& aFSBR) : device_(device), FFSBR(aFSBR) {
  Assert(aFSBR.LCNofVCN0 >= 0, "Assertion failure");
  // A cluster size the reader cannot place records in fails here, not as an empty table.
  Assert(SupportedClusterSize(aFSBR),
         "Unsupported cluster size: " + std::to_string(aFSBR.SectorsPerCluster));
  // Record 0 is read from this sector without a run list, which is how the table can be used to
  // find the rest of itself.
  FStartSector = ClusterToSector(aFSBR, 0, aFSBR.LCNofVCN0);
  FCount = 0;
  FSectorsPerMFT = 0;
  device_.Flush();
  Assert(aFSBR.BytesPerSector > 0, "Oops: FSBR.BytesPerSector is 0");
  // Records are read as whole 512-byte sectors into a 1024-byte buffer.
  Assert(aFSBR.BytesPerSector == 512,
         "Unsupported sector size: " + std::to_string(aFSBR.BytesPerSector));
  // Must be set before the first record read, since RecordSize and the sector reads depend on it;
  // 1024 / 512 gives 2.
  FSectorsPerMFT = static_cast<int32_t>(kMFTRecordSize / aFSBR.BytesPerSector);
  const TNTFSSize size = GetDataSize(*this, ReadMFTRecord(nullptr, 0));
  FCount = size > 0 ? size / kMFTRecordSize : 0;
  // Receives this half-built object, so the start sector and sectors per record have to be in
  // place by now.
  FRunList = std::make_unique<TRunList>(*this, 0);
  // Never more records than the run list maps (a damaged size would send readers past it).
  const int64_t clusterBytes = static_cast<int64_t>(SectorsPerCluster(aFSBR)) * 512;
  // 100 mapped clusters of 4096 bytes hold 400 records. When the product would overflow, the count
  // from the data size stands.
  const int64_t mapped =
      clusterBytes > 0 && FRunList->VCNCount() <= std::numeric_limits<int64_t>::max() / clusterBytes
          ? FRunList->VCNCount() * clusterBytes / kMFTRecordSize
          : FCount;
  FCount = std::min(FCount, mapped);
}

TMFT::~TMFT() = default;

uint32_t TMFT::RecordSize() const {
  // Capped at the size of the record buffers, because the attribute walks use it as their limit.
  return static_cast<uint32_t>(FFSBR.BytesPerSector) * static_cast<uint32_t>(FSectorsPerMFT) >
                 kMFTRecordSize
             ? kMFTRecordSize
             : static_cast<uint32_t>(FFSBR.BytesPerSector) * static_cast<uint32_t>(FSectorsPerMFT);
}

TNTFSSectorNumber TMFT::CalcSectorOfMFTRecord(TMFTNumber index,
                                              const TRunList* PartialRunList) const {
  // Needs no run list, so it works while the list is still being built.
  if (index == 0) return FStartSector;
  Assert(FSectorsPerMFT > 0, "Oops: SectorsPerMFT is 0");
  Assert(index > 0, "Assertion failure");
  const uint32_t s = SectorsPerCluster(FFSBR);
  int64_t vcn = 0;
  uint16_t offset = 0;
  if (s == 1) {
    vcn = index * 2;
  } else if (s == 2) {
    vcn = index;
  } else if (SupportedClusterSize(FFSBR)) {  // 4 to 4096 sectors: several records a cluster
    // With 8 sectors per cluster there are 4 records in one: record 10 is in VCN 2 at offset (10 %
    // 4) * 2 = 4 sectors.
    vcn = index / (s / 2);
    offset = static_cast<uint16_t>((index % (s / 2)) * FSectorsPerMFT);
  } else {
    Assert(false, "Unsupported cluster size: " + std::to_string(FFSBR.SectorsPerCluster));
  }
  // The partial list goes first; FRunList is still null while the constructor builds it.
  const TRunList* runs = PartialRunList != nullptr ? PartialRunList : FRunList.get();
  Assert(runs != nullptr, "Assertion failure");
  const TNTFSClusterNumber lcn = runs->VCN2LCN(vcn);
  Assert(lcn >= 0, "Error in VCN2LCN");
  return ClusterToSector(FFSBR, offset, lcn);
}

void TMFT::readRecordSectors(const TRunList* PartialRunList, TMFTNumber index, uint8_t* out) {
  const uint32_t sectors = static_cast<uint32_t>(FSectorsPerMFT);
  const TNTFSSectorNumber first = CalcSectorOfMFTRecord(index, PartialRunList);
  // With two or more sectors per cluster a record never crosses a cluster, so one read is enough.
  // Record 0 is read in one piece as well, since there may be no runs yet to look up its second
  // half.
  if (SectorsPerCluster(FFSBR) != 1 || index == 0) {
    device_.Read(first, sectors, 512, out);
    return;
  }
  // One sector per cluster: the record's second half may lie in another run.
  const TRunList* runs = PartialRunList != nullptr ? PartialRunList : FRunList.get();
  device_.Read(first, 1, 512, out);
  for (uint32_t i = 1; i < sectors; ++i) {
    const TNTFSClusterNumber lcn = runs->VCN2LCN(index * 2 + i);
    Assert(lcn >= 0, "Error in VCN2LCN");
    device_.Read(ClusterToSector(FFSBR, 0, lcn), 1, 512, out + 512 * i);
  }
}

const uint8_t* TMFT::ReadMFTRecord(const TRunList* PartialRunList, TMFTNumber index) {
  // The result points to this buffer and holds only until the next record read.
  FFileRecord.fill(0);
  readRecordSectors(PartialRunList, index, FFileRecord.data());
  // Only a record with the "FILE" magic is marked, and only in memory. The mark makes attribute
  // walks find nothing in it.
  if (!ApplyFixups(FFileRecord.data(), RecordSize()) && hasMagic(FFileRecord.data(), "FILE")) {
    std::memcpy(FFileRecord.data(), "BAAD", 4);  // torn: a sector was not written with the rest
  }
  return FFileRecord.data();
}

const uint8_t* TMFT::GetFilerecord(TMFTNumber index) { return ReadMFTRecord(nullptr, index); }

void TMFT::DepthFirst(TMFTNumber MFTNb, TDepthFirstAction* Action) {
  Assert(Action != nullptr, "TMFT.DepthFirst called without specifying an action!");
  std::vector<TMFTNumber> walked;
  depthFirst(MFTNb, *Action, walked, 0);
}

void TMFT::depthFirst(TMFTNumber MFTNb, TDepthFirstAction& action, std::vector<TMFTNumber>& walked,
                      int depth) {
  // Directories are entered once in the whole walk. The root lists itself as ".", and this entry
  // keeps that from recursing.
  walked.push_back(MFTNb);
  // The index is loaded whole before the loop, so an action may read other records without
  // disturbing it.
  TNTFSDirectory directory(*this, MFTNb);
  uint64_t last = ~0ULL;
  for (TNTFSDirectoryNode* node = directory.GetFirst(); node != nullptr;
       node = directory.GetNext()) {
    PumpDiskMessages();
    const TNTFSFilenameAttr* name = node->FileName();
    if (node->IsLast() || name == nullptr || name->FilenameLength == 0) continue;
    const uint64_t ref = node->IndexEntry().FileRef;
    if (ref == last) continue;                   // the same file under its second name
    if (name->FilenameNamespace == 2) continue;  // a DOS-only name: the file has a long one too
    const TMFTNumber number = RecordNumberOf(ref);
    action.Visit(*this, number);
    last = ref;
    // This flag marks a directory in the file-name value. One that lies too deep or was entered
    // before is still visited, but not stepped into.
    if ((name->_Flags & 0x10000000) != 0 && depth < kMaxDirectoryDepth &&
        std::find(walked.begin(), walked.end(), number) == walked.end()) {
      action.StepIn(*this, number);
      depthFirst(number, action, walked, depth + 1);
      action.StepOut(*this, number);
    }
  }
}

bool TMFT::WaitForDeleteFlagToBeSet(TMFTNumber MFTNb, uint32_t TimeOut) {
  const auto start = std::chrono::steady_clock::now();
  while (!IsFileRecordFree(GetFilerecord(MFTNb))) {
    // A time-out of 0 waits without limit. The record is tested before the clock, so one that is
    // already free gives true at once.
    if (TimeOut != 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(TimeOut)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    device_.Flush();
    PumpDiskMessages();
  }
  return true;
}

void TMFT::CleanMFTNumber(TMFTNumber nb) {
  // The low records describe the file system itself and are never wiped; negative numbers stop
  // here too.
  if (nb <= 12) return;
  // Zeroing a record in use would destroy its file, so such a call returns without writing.
  if (!IsFileRecordFree(GetFilerecord(nb))) return;
  const std::array<uint8_t, kMFTRecordSize> zeros{};
  const TNTFSSectorNumber first = CalcSectorOfMFTRecord(nb);
  if (SectorsPerCluster(FFSBR) != 1) {
    device_.Write(first, static_cast<uint32_t>(FSectorsPerMFT), 512, zeros.data());
  } else {
    // With one sector per cluster the two halves may lie in different runs, so each is looked up
    // by itself, as in readRecordSectors.
    for (int32_t i = 0; i < FSectorsPerMFT; ++i) {
      const TNTFSClusterNumber lcn = FRunList->VCN2LCN(nb * 2 + i);
      Assert(lcn >= 0, "Error in VCN2LCN");
      device_.Write(ClusterToSector(FFSBR, 0, lcn), 1, 512, zeros.data());
    }
  }
  device_.Flush();
}

void TMFT::SanityCheck(std::vector<std::string>& S) const {
  S.push_back("*** BEGIN SANITY CHECK OF MFT ***");
  S.push_back("StartSector = " + std::to_string(FStartSector));
  S.push_back("Count = " + std::to_string(FCount));
  S.push_back("SectorsPerMFT = " + std::to_string(FSectorsPerMFT));
  S.push_back("SectorsPerMFT = " + std::to_string(FSectorsPerMFT));
  S.push_back("*** END SANITY CHECK OF MFT ***");
}

// ---- TNTFSDirectoryNode ----

TNTFSDirectoryNode::~TNTFSDirectoryNode() {
  // Unlink the sibling chain iteratively so a long chain does not recurse deeply.
  std::unique_ptr<TNTFSDirectoryNode> next = std::move(FSibling);
  while (next) next = std::move(next->FSibling);
}

const TNTFSIndexEntry& TNTFSDirectoryNode::IndexEntry() const {
  return *reinterpret_cast<const TNTFSIndexEntry*>(FIndexEntry.data());
}

const TNTFSFilenameAttr* TNTFSDirectoryNode::FileName() const {
  const TNTFSIndexEntry& e = IndexEntry();
  // The last entry of a node carries no name, and 66 bytes are the fixed part of a file-name
  // value, which starts after the 16-byte entry header.
  if ((e.Flags & 0x02) != 0 || e.StreamLength < 66) return nullptr;
  return reinterpret_cast<const TNTFSFilenameAttr*>(FIndexEntry.data() + 16);
}

std::string TNTFSDirectoryNode::Name() const {
  const TNTFSFilenameAttr* name = FileName();
  if (name == nullptr) return {};
  // The characters start at byte 82. The length counts UTF-16 units, so a name of 5 takes 10
  // bytes; buildChain has checked that they fit.
  return platform::utf16leToUtf8(FIndexEntry.data() + 16 + 66,
                                 static_cast<size_t>(name->FilenameLength) * 2);
}

// ---- TNTFSDirectory ----

TNTFSDirectory::TNTFSDirectory(TMFT& MFT, TMFTNumber MFTNb) : FMFT(MFT) {
  std::array<uint8_t, kMFTRecordSize> record{};
  std::memcpy(record.data(), MFT.GetFilerecord(MFTNb), record.size());
  // This reads the record from the device a second time, so it also fails when the record changed
  // in between.
  Assert(std::memcmp(record.data(), MFT.GetFilerecord(MFTNb), record.size()) == 0,
         "Memory error detected: Move failed??");
  Assert(IsFileRecordDirectory(record.data()),
         "MFT record " + std::to_string(MFTNb) +
             " is not a directory, so cannot create TNTFSDirectory object for it!");
  const uint8_t* listAttr = FindAttribute(MFT, record.data(), ntfsattr::AttributeList);
  if (listAttr == nullptr) {
    // The root must be taken first, because takeAllocation works out the block size from
    // FIndexRoot.
    takeRoot(record.data());
    takeAllocation(record.data());
  } else {
    const std::vector<uint8_t> list = ReadAttributeList(MFT, listAttr);
    std::array<uint8_t, kMFTRecordSize> other{};
    bool haveRoot = false;
    for (size_t pos = 0; pos + 26 <= list.size();) {
      const uint8_t* e = list.data() + pos;
      const uint16_t length = LoadLE<uint16_t>(e + 4);
      if (length == 0 || length > list.size() - pos) break;
      const uint32_t type = LoadLE<uint32_t>(e);
      if (type == ntfsattr::IndexRoot || type == ntfsattr::IndexAllocation) {
        const TMFTNumber number = static_cast<TMFTNumber>(LoadLE<uint32_t>(e + 16)) |
                                  (static_cast<TMFTNumber>(LoadLE<uint16_t>(e + 20)) << 32);
        std::memcpy(other.data(), MFT.GetFilerecord(number), other.size());
        if (type == ntfsattr::IndexRoot && !haveRoot) {
          Assert(LoadLE<int64_t>(e + 8) == 0, "Assertion failure");
          takeRoot(other.data());
          haveRoot = true;
        } else if (type == ntfsattr::IndexAllocation && !FRunList) {
          takeAllocation(other.data());
        }
      }
      pos += length;
      PumpDiskMessages();
    }
    Assert(haveRoot,
           "Trying to create TNTFSDirectory for an MFT record which doesn't have an IndexRoot "
           "attribute!");
  }
  // The root value: the index root (16 bytes) then its index header and entries.
  FTop = buildChain(rootValue_.data(), 16, rootValue_.size(), 0);
  // The nodes hold copies of their entries, so the raw root and the list of visited blocks are
  // needed only while the tree is built.
  rootValue_.clear();
  readBlocks_.clear();
}

TNTFSDirectory::~TNTFSDirectory() = default;

void TNTFSDirectory::takeRoot(const uint8_t* record) {
  const uint8_t* root = FindAttribute(FMFT, record, ntfsattr::IndexRoot);
  Assert(root != nullptr,
         "Trying to create TNTFSDirectory for an MFT record which doesn't have an IndexRoot "
         "attribute!");
  uint32_t length = 0;
  const uint8_t* value = GetResidentValue(root, length);
  Assert(value != nullptr && length >= sizeof(TNTFSIndexRootAttr), "Assertion failure");
  std::memcpy(&FIndexRoot, value, sizeof(FIndexRoot));
  // Copied because the record belongs to the caller, and the tree is built only after both
  // attributes have been taken.
  rootValue_.assign(value, value + length);
}

void TNTFSDirectory::takeAllocation(const uint8_t* record) {
  const uint8_t* alloc = FindAttribute(FMFT, record, ntfsattr::IndexAllocation);
  // A small directory fits in its root and has no allocation. FRunList then stays null, and
  // readChild refuses an entry that claims a child.
  if (alloc == nullptr) return;
  Assert(attrNonResident(alloc), "Resident IndexAllocation attribute??");
  Assert(attrNameLength(alloc) != 0, "Unnamed IndexAllocation attribute??");
  const uint32_t perCluster = SectorsPerCluster(FMFT.FSBR());
  // A 4096-byte block with 8 sectors per cluster and a clusters byte of 1 gives 1 * 8 = 8 sectors.
  // With 16 sectors per cluster the block is smaller than the cluster, and 4096 / 512 gives 8.
  const uint8_t clusters = FIndexRoot.ClustersPerIndexBlock;
  // A block smaller than a cluster is counted by its size (its clusters byte then counts 512-byte
  // units, or is negative).
  FSectorsPerIndexBlock =
      clusters > 0 && clusters < 0x80 && FIndexRoot.IndexBlockSize >= perCluster * 512
          ? clusters * perCluster
          : FIndexRoot.IndexBlockSize / 512;
  FRunList = std::make_unique<TRunList>(alloc);
}

std::unique_ptr<TNTFSDirectoryNode> TNTFSDirectory::buildChain(const uint8_t* buffer,
                                                               size_t headerPos, size_t limit,
                                                               int depth) {
  Assert(headerPos + sizeof(TNTFSIndexHeaderAttr) <= limit, "Damaged index");
  // Both values count from the index header, not from the buffer: the header lies at 16 in a root
  // value and at 24 in an index block.
  const uint32_t entriesOffset = LoadLE<uint32_t>(buffer + headerPos);
  const uint32_t indexLength = LoadLE<uint32_t>(buffer + headerPos + 4);
  // The smaller end wins, so a damaged length cannot lead past the buffer.
  const size_t end = std::min<size_t>(limit, headerPos + indexLength);
  size_t pos = headerPos + entriesOffset;
  std::unique_ptr<TNTFSDirectoryNode> first;
  TNTFSDirectoryNode* previous = nullptr;
  while (true) {
    Assert(pos + sizeof(TNTFSIndexEntry) <= end, "Damaged index");
    const uint8_t* e = buffer + pos;
    const uint16_t length = LoadLE<uint16_t>(e + 8);
    const uint16_t streamLength = LoadLE<uint16_t>(e + 10);
    const uint16_t flags = LoadLE<uint16_t>(e + 12);
    Assert(length >= sizeof(TNTFSIndexEntry) && length <= end - pos, "Damaged index");
    Assert(streamLength <= length - sizeof(TNTFSIndexEntry), "Damaged index");
    if ((flags & 0x02) == 0) {
      // Byte 64 of the value is the name length in characters. Checking it here lets Name read the
      // characters without a test of its own.
      Assert(streamLength >= 66 && 66 + 2 * static_cast<size_t>(e[16 + 64]) <= streamLength,
             "Damaged index");
    }
    const bool hasChild = (flags & 0x01) != 0;
    Assert(!hasChild || length >= sizeof(TNTFSIndexEntry) + 8, "Damaged index");
    // The copy is padded so that a file-name value can be read whole.
    std::vector<uint8_t> copy(std::max<size_t>(length, 16 + sizeof(TNTFSFilenameAttr)), 0);
    std::memcpy(copy.data(), e, length);
    auto node = std::make_unique<TNTFSDirectoryNode>(std::move(copy));
    // The child's VCN is in the last 8 bytes of the entry. The whole subtree is loaded here,
    // before the next sibling.
    if (hasChild) node->FChild = readChild(LoadLE<uint64_t>(e + length - 8), depth + 1);
    TNTFSDirectoryNode* raw = node.get();
    if (previous == nullptr) {
      first = std::move(node);
    } else {
      previous->FSibling = std::move(node);
    }
    previous = raw;
    // Tested after the child is read, because the last entry has no name but may lead to the names
    // that sort after the others.
    if ((flags & 0x02) != 0) break;  // the last entry of this node
    pos += length;
    Assert(pos < end, "Assertion failure");  // entries ran out without the last-entry mark
  }
  return first;
}

std::unique_ptr<TNTFSDirectoryNode> TNTFSDirectory::readChild(uint64_t vcn, int depth) {
  // The depth limit bounds the recursion, and the list of blocks read below catches an index that
  // leads back into itself.
  Assert(depth <= kMaxIndexDepth, "Damaged index");
  Assert(FRunList != nullptr, "Damaged index");
  Assert(std::find(readBlocks_.begin(), readBlocks_.end(), vcn) == readBlocks_.end(),
         "Damaged index");  // a block already in the tree: the index loops
  readBlocks_.push_back(vcn);
  const uint32_t sectors = FSectorsPerIndexBlock;
  Assert(sectors > 0 && sectors <= kMaxIndexBlockSectors, "Damaged index");
  Assert(vcn <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "Damaged index");
  // Index blocks smaller than a cluster are numbered in 512-byte units, larger ones in clusters.
  const uint32_t perCluster = SectorsPerCluster(FMFT.FSBR());
  const bool inSectors = sectors < perCluster;
  // With 16 sectors per cluster and blocks of 8, block number 24 is in cluster 24 / 16 = 1 at
  // sector 24 % 16 = 8.
  const TNTFSClusterNumber lcn =
      FRunList->VCN2LCN(static_cast<int64_t>(inSectors ? vcn / perCluster : vcn));
  Assert(lcn >= 0, "Error in VCN2LCN");
  const auto offset = static_cast<uint16_t>(inSectors ? vcn % perCluster : 0);
  std::vector<uint8_t> block(static_cast<size_t>(sectors) * 512);
  FMFT.Device().Read(ClusterToSector(FMFT.FSBR(), offset, lcn), sectors, 512, block.data());
  // The fixups are applied inside this condition, so it must be evaluated in every build; without
  // it the last two bytes of each sector would be wrong.
  Assert(hasMagic(block.data(), "INDX") && ApplyFixups(block.data(), block.size()),
         "Damaged index");
  return buildChain(block.data(), 24, block.size(), depth);
}

TNTFSDirectoryNode* TNTFSDirectory::descend(TNTFSDirectoryNode* node) {
  // Names in a child sort before the entry that leads to it, so the walk starts at the leftmost
  // leaf. The path stays on the stack with the current node on top.
  while (node->Child() != nullptr) {
    FNodeStack.Push(node);
    node = node->Child();
  }
  FNodeStack.Push(node);
  return node;
}

TNTFSDirectoryNode* TNTFSDirectory::GetFirst() {
  FNodeStack.Clear();
  FCurr = FTop ? descend(FTop.get()) : nullptr;
  return FCurr;
}

TNTFSDirectoryNode* TNTFSDirectory::GetNext() {
  if (FCurr == nullptr) return nullptr;
  // Drops the current node. If it has no sibling, its parent is now on top and comes next, since
  // the parent's child has been walked. An entry M whose child holds A gives A, the child's last
  // entry, then M; callers skip last entries with IsLast.
  FNodeStack.Pop();
  if (FCurr->Sibling() != nullptr) {
    FCurr = descend(FCurr->Sibling());
  } else {
    FCurr = FNodeStack.Top();
  }
  return FCurr;
}

TNTFSDirectoryNode* TNTFSDirectory::Find(const std::string& Filename) {
  // Both sides are compared in upper case as UTF-16, so the search ignores case. It leaves the
  // position of GetFirst and GetNext alone.
  const std::u16string wanted = platform::toUtf16(platform::toUpper(Filename));
  // Depth of the search is bounded by the tree's (kMaxIndexDepth).
  auto search = [&](auto&& self, TNTFSDirectoryNode* node) -> TNTFSDirectoryNode* {
    while (node != nullptr) {
      PumpDiskMessages();
      // There is no name to compare with, so whatever sorts after the named entries has to be
      // looked for in the child.
      if (node->IsLast() || node->Name().empty()) {
        if (TNTFSDirectoryNode* found = self(self, node->Child())) return found;
        node = node->Sibling();
        continue;
      }
      const std::u16string name = platform::toUtf16(platform::toUpper(node->Name()));
      if (name == wanted) return node;
      // A smaller name can only be in this entry's child, a larger one only further along the
      // chain, so one path is followed and not the whole tree.
      node = wanted < name ? node->Child() : node->Sibling();
    }
    return nullptr;
  };
  return search(search, FTop.get());
}

}  // namespace nimbrel
