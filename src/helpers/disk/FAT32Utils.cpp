#include "helpers/disk/FAT32Utils.h"

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>

#include "helpers/talvologgingtools.h"
#include "platform/atomic_file.h"

namespace nimbrel {

namespace {

// The 8-byte name without leading and trailing blanks (and other control bytes).
std::string trimmedName(const char* name) {
  size_t begin = 0, end = 8;
  while (begin < end && static_cast<uint8_t>(name[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<uint8_t>(name[end - 1]) <= 0x20) --end;
  return std::string(name + begin, end - begin);
}

constexpr size_t kMaxDirectorySectors = 4096;

}  // namespace

bool ReadFAT32BootSector(TSectorDevice& device, std::unique_ptr<TExtFSBR>& buffer) {
  buffer.reset();
  try {
    device.Flush();
    auto boot = std::make_unique<TExtFSBR>();
    device.Read(0, 1, 512, boot.get());
    buffer = std::move(boot);
    return true;
  } catch (...) {
    return false;
  }
}

bool ReadFAT32BootSector(uint8_t drive, std::unique_ptr<TExtFSBR>& buffer) {
  TDriveSectorDevice device(drive);
  return ReadFAT32BootSector(device, buffer);
}

int64_t ClusterToSectorFAT32(uint32_t cluster, const TExtFSBR& boot) {
  const TExtBPB& b = boot.BPB;
  return static_cast<int64_t>(b.ReservedSectors) +
         static_cast<int64_t>(b.NumberOfFATs) * b.BigSectorsPerFat +
         (static_cast<int64_t>(cluster) - 2) * b.SectorsPerCluster;
}

uint32_t FirstClusterOf(const TDirEntryFAT32& entry) {
  return ((static_cast<uint32_t>(entry.EAHandle) << 16) | entry.FirstCluster) & 0x0FFFFFFF;
}

bool IsFreeEntry(const TDirEntryFAT32& e) { return e.Name[0] == 0; }
bool IsDeletedEntry(const TDirEntryFAT32& e) {
  return static_cast<uint8_t>(e.Name[0]) == 0xE5 && e.Name[1] != 0 &&
         !IsVolumeLabelAttr(e.Attributes);
}
bool IsDotEntry(const TDirEntryFAT32& e) {
  const std::string name = trimmedName(e.Name);
  return name == "." || name == "..";
}
bool IsFileOrDirEntry(const TDirEntryFAT32& e) {
  return !IsVolumeLabelAttr(e.Attributes) && e.Attributes != 0x0F;
}
bool IsSubDirEntry(const TDirEntryFAT32& e) {
  return !IsDotEntry(e) && IsDirectoryAttr(e.Attributes);
}

// ---- TFAT32 ----

TFAT32::TFAT32(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount,
               const TExtFSBR& FSBR)
    : device_(device), FSectorCount(aSectorCount), FStartSector(aStartSector), FFSBR(FSBR) {
  FBackupStartSector = FSBR.BPB.NumberOfFATs > 1 ? FStartSector + FSectorCount : kNoBackup;
  device_.Flush();
  Assert(FSBR.BPB.BytesPerSector == 512, "Assertion failure");
  FCurrentSector = kNoSector;
  FCurrentBackupSector = kNoSector;
  FValid = true;
  FEntryCount = static_cast<int64_t>(FSectorCount) * 128;
  const uint32_t totalSectors =
      FSBR.BPB.SectorsOnDrive != 0 ? FSBR.BPB.SectorsOnDrive : FSBR.BPB.BigSectorsOnDrive;
  const uint64_t firstData =
      static_cast<uint64_t>(FSBR.BPB.ReservedSectors) +
      static_cast<uint64_t>(FSBR.BPB.NumberOfFATs) * FSBR.BPB.BigSectorsPerFat;
  const uint64_t limit = firstData > 0xFFFFFFFFULL
                             ? 0
                             : FATClusterLimit(totalSectors, static_cast<uint32_t>(firstData),
                                               FSBR.BPB.SectorsPerCluster);
  clusterLimit_ = std::min<uint64_t>(limit, static_cast<uint64_t>(FEntryCount));
  LoadSectors(FStartSector, FBackupStartSector);
}

TFAT32::~TFAT32() = default;

void TFAT32::LoadSectors(uint32_t sector, uint32_t backupSector) {
  if (sector != FCurrentSector) {
    Flush();
    FCurrentSector = kNoSector;
    device_.Read(sector, 1, 512, FCurrentSectorBuffer.data());
    FValid = true;
    FCurrentSector = sector;
  }
  if (HasBackupFAT() && backupSector != FCurrentBackupSector) {
    Flush();
    FCurrentBackupSector = kNoSector;
    device_.Read(backupSector, 1, 512, FBackupSectorBuffer.data());
    FCurrentBackupSector = backupSector;
  }
}

uint32_t TFAT32::GetEntries(int64_t index) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  const uint32_t sectorIndex = static_cast<uint32_t>(index / 128);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  return FCurrentSectorBuffer[static_cast<size_t>(index % 128)];
}

void TFAT32::SetEntries(int64_t index, uint32_t value) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  const uint32_t sectorIndex = static_cast<uint32_t>(index / 128);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  FCurrentSectorBuffer[static_cast<size_t>(index % 128)] = value;
  if (HasBackupFAT()) FBackupSectorBuffer[static_cast<size_t>(index % 128)] = value;
  FDirty = true;
}

void TFAT32::Flush() {
  if (!FDirty) return;
  FDirty = false;
  bool ok = true;
  try {
    device_.Write(FCurrentSector, 1, 512, FCurrentSectorBuffer.data());
  } catch (const EDiskError&) {
    ok = false;
  }
  Assert(ok, "TFAT32.Flush failed");
  if (HasBackupFAT()) {
    try {
      device_.Write(FCurrentBackupSector, 1, 512, FBackupSectorBuffer.data());
    } catch (const EDiskError&) {
      ok = false;
    }
    Assert(ok, "TFAT32.Flush backup FAT failed");
  }
}

TFAT32ElementClass TFAT32::ClassifyElement(uint32_t anElement) {
  const uint32_t e = anElement & 0x0FFFFFFF;
  if (e == 0) return TFATElementClass::ecNotUsed;
  if (e == 1 || e == 0x0FFFFFF7) return TFATElementClass::ecBad;
  if (e >= 0x0FFFFFF8) return TFATElementClass::ecEOF;
  return TFATElementClass::ecNextInChain;
}

bool TFAT32::Advance(uint32_t& aCluster, bool DeletedFile) {
  if (aCluster < 2 || aCluster >= clusterLimit_) return false;
  const uint32_t next = GetEntries(aCluster) & 0x0FFFFFFF;
  if (next == aCluster) return false;
  const auto cls = ClassifyElement(next);
  if (cls == TFATElementClass::ecNextInChain) {
    if (next < 2 || next >= clusterLimit_) return false;
    aCluster = next;
    return true;
  }
  if (DeletedFile && cls == TFATElementClass::ecNotUsed && aCluster + 1ULL < clusterLimit_) {
    ++aCluster;
    return true;
  }
  return false;
}

void TFAT32::DebugDumpToExcel(const std::filesystem::path& aFilename, const TExtFSBR& FSBR) {
  Assert(FValid, "Assertion failure");
  std::string text = "Index\tNext\r";
  const int entries = FSBR.BPB.BytesPerSector / 4;
  for (int i = 0; i < entries && i < FEntryCount; ++i) {
    text += std::to_string(i) + "\t" + std::to_string(GetEntries(i)) + "\r";
  }
  platform::writeFileAtomically(aFilename, text);
}

// ---- TDirEntrySectorFAT32 ----

TDirEntrySectorFAT32::TDirEntrySectorFAT32(TSectorDevice& device, uint32_t aSector,
                                           const TExtFSBR& FSBR)
    : device_(device), FSector(aSector) {
  Assert(FSBR.BPB.BytesPerSector == 512, "Assertion failure");
  FItemCount = FSBR.BPB.BytesPerSector / 32;
  read();
  FIsDirty = false;
}

void TDirEntrySectorFAT32::read() {
  try {
    device_.Read(FSector, 1, 512, DirEntries.data());
    FValid = true;
  } catch (const EDiskError&) {
    DirEntries = {};
    FValid = false;
  }
}

TDirEntryFAT32 TDirEntrySectorFAT32::GetItems(int index) const {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  return DirEntries[static_cast<size_t>(index)];
}

void TDirEntrySectorFAT32::SetItems(int index, const TDirEntryFAT32& value) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  DirEntries[static_cast<size_t>(index)] = value;
  FIsDirty = true;
}

void TDirEntrySectorFAT32::RemoveEntry(int index) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  auto* bytes = reinterpret_cast<uint8_t*>(&DirEntries[static_cast<size_t>(index)]);
  const uint8_t keep = bytes[12];
  std::memset(bytes, 0, 32);
  bytes[12] = keep;
  bytes[0] = 0xE5;
  bytes[11] = 0x08;
  FIsDirty = true;
}

void TDirEntrySectorFAT32::RemoveLFNEntry(int index) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  if (index <= 0) return;
  for (int i = index - 1; i >= 1; --i) {
    auto* bytes = reinterpret_cast<uint8_t*>(&DirEntries[static_cast<size_t>(i)]);
    if (bytes[11] != 0x0F || bytes[0] != 0xE5) break;
    std::memset(bytes + 1, 0, 31);
  }
  FIsDirty = true;
}

void TDirEntrySectorFAT32::Flush(bool Force) {
  // A sector that could not be read is never written back (its buffer holds no disk data).
  if ((!Force && !FIsDirty) || !FValid) return;
  device_.Write(FSector, 1, 512, DirEntries.data());
  device_.Flush();
  FIsDirty = false;
}

bool TDirEntrySectorFAT32::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
  Assert(index >= 0 && index < FItemCount, "Assertion failure");
  const auto start = std::chrono::steady_clock::now();
  while (!(FValid && IsDeletedEntry(DirEntries[static_cast<size_t>(index)]))) {
    if (TimeOut != 0 &&
        std::chrono::steady_clock::now() - start > std::chrono::milliseconds(TimeOut)) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    device_.Flush();
    device_.Read(FSector, 1, 512, DirEntries.data());
    FValid = true;
    PumpDiskMessages();
  }
  return true;
}

// ---- TDirEntrySectorsFAT32 ----

TDirEntrySectorsFAT32::TDirEntrySectorsFAT32(TSectorDevice& device, uint32_t aStartCluster,
                                             TFAT32& aFAT32, const TExtFSBR& FSBR)
    : device_(device), FStartCluster(aStartCluster) {
  uint32_t cluster = aStartCluster;
  if (cluster < 2 || cluster >= aFAT32.ClusterLimit()) {
    FValid = false;
    return;
  }
  std::unordered_set<uint32_t> visited;
  while (true) {
    visited.insert(cluster);
    const int64_t first = ClusterToSectorFAT32(cluster, FSBR);
    for (uint32_t i = 0; i < FSBR.BPB.SectorsPerCluster; ++i) {
      const int64_t sector = first + i;
      auto item =
          sector >= 0 && sector <= 0xFFFFFFFF
              ? std::make_unique<TDirEntrySectorFAT32>(device, static_cast<uint32_t>(sector), FSBR)
              : nullptr;
      if (!item || !item->Valid()) {
        FValid = false;  // an unreadable sector ends the directory and is not kept
        return;
      }
      FSectors.push_back(std::move(item));
    }
    if (FSectors.size() >= kMaxDirectorySectors) break;
    if (!aFAT32.Advance(cluster, false) || visited.count(cluster) != 0) break;
  }
}

int TDirEntrySectorsFAT32::ItemCount() const {
  if (FSectors.empty()) return 0;
  return SectorCount() * FSectors.front()->ItemCount();
}

TDirEntrySectorFAT32& TDirEntrySectorsFAT32::GetSectors(int index) {
  Assert(index >= 0 && index < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(index)];
}

TDirEntrySectorFAT32& TDirEntrySectorsFAT32::sectorOf(int index, int& entry) {
  Assert(!FSectors.empty() && index >= 0, "Assertion failure");
  const int per = FSectors.front()->ItemCount();
  const int sector = index / per;
  entry = index % per;
  Assert(sector < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(sector)];
}

TDirEntryFAT32 TDirEntrySectorsFAT32::GetItems(int index) {
  int entry = 0;
  return sectorOf(index, entry).GetItems(entry);
}

void TDirEntrySectorsFAT32::SetItems(int index, const TDirEntryFAT32& value) {
  int entry = 0;
  sectorOf(index, entry).SetItems(entry, value);
  FIsDirty = true;
}

void TDirEntrySectorsFAT32::RemoveEntry(int index) {
  int entry = 0;
  sectorOf(index, entry).RemoveEntry(entry);
  FIsDirty = true;
}

void TDirEntrySectorsFAT32::RemoveLFNEntry(int index) {
  int entry = 0;
  sectorOf(index, entry).RemoveLFNEntry(entry);
  FIsDirty = true;
}

bool TDirEntrySectorsFAT32::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
  int entry = 0;
  return sectorOf(index, entry).WaitForDeleteFlagToBeSet(entry, TimeOut);
}

void TDirEntrySectorsFAT32::Flush(bool Force) {
  if (!Force && !FIsDirty) return;
  for (auto& sector : FSectors) sector->Flush(Force);
  FIsDirty = false;
}

}  // namespace nimbrel
