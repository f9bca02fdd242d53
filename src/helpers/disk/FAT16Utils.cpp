#include "helpers/disk/FAT16Utils.h"

#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>

#include "helpers/talvologgingtools.h"
#include "platform/atomic_file.h"

namespace nimbrel {

namespace {

std::string trimmedName(const char* name) {
  size_t begin = 0, end = 8;
  while (begin < end && static_cast<uint8_t>(name[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<uint8_t>(name[end - 1]) <= 0x20) --end;
  return std::string(name + begin, end - begin);
}

constexpr size_t kMaxDirectorySectors = 4096;

}  // namespace

bool ReadFAT16BootSector(TSectorDevice& device, std::unique_ptr<TFSBR>& buffer) {
  buffer.reset();
  try {
    device.Flush();
    auto boot = std::make_unique<TFSBR>();
    device.Read(0, 1, 512, boot.get());
    buffer = std::move(boot);
    return true;
  } catch (...) {
    return false;
  }
}

bool ReadFAT16BootSector(uint8_t drive, std::unique_ptr<TFSBR>& buffer) {
  TDriveSectorDevice device(drive);
  return ReadFAT16BootSector(device, buffer);
}

uint32_t RootDirSectorsFAT16(const TFSBR& boot) {
  const uint32_t bytesPerSector = boot.BPB.BytesPerSector;
  if (bytesPerSector == 0) return 0;
  return (static_cast<uint32_t>(boot.BPB.RootDirEntries) * 32 + bytesPerSector - 1) /
         bytesPerSector;
}

int64_t ClusterToSectorFAT16(uint32_t cluster, const TFSBR& boot, bool IsRoot) {
  const TBPB& b = boot.BPB;
  const int64_t rootStart = static_cast<int64_t>(b.ReservedSectors) +
                            static_cast<int64_t>(b.NumberOfFATs) * b.SectorsPerFAT;
  if (cluster == 2 && IsRoot) return rootStart;
  return RootDirSectorsFAT16(boot) + rootStart +
         (static_cast<int64_t>(cluster) - 2) * b.SectorsPerCluster;
}

bool IsFreeEntry(const TDirEntryFAT16& e) { return e.Name[0] == 0; }
bool IsDeletedEntry(const TDirEntryFAT16& e) {
  return static_cast<uint8_t>(e.Name[0]) == 0xE5 && e.Name[1] != 0 &&
         !IsVolumeLabelAttr(e.Attributes);
}
bool IsDotEntry(const TDirEntryFAT16& e) {
  const std::string name = trimmedName(e.Name);
  return name == "." || name == "..";
}
bool IsFileOrDirEntry(const TDirEntryFAT16& e) {
  return !IsVolumeLabelAttr(e.Attributes) && e.Attributes != 0x0F;
}
bool IsSubDirEntry(const TDirEntryFAT16& e) {
  return !IsDotEntry(e) && IsDirectoryAttr(e.Attributes);
}

// ---- TFAT16 ----

TFAT16::TFAT16(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount,
               const TFSBR& FSBR)
    : device_(device), FSectorCount(aSectorCount), FStartSector(aStartSector), FFSBR(FSBR) {
  FBackupStartSector = FSBR.BPB.NumberOfFATs > 1 ? FStartSector + FSectorCount : kNoBackup;
  device_.Flush();
  Assert(FSBR.BPB.BytesPerSector == 512, "Assertion failure");
  FCurrentSector = kNoSector;
  FCurrentBackupSector = kNoSector;
  FValid = true;
  FEntryCount = static_cast<int64_t>(FSectorCount) * 256;
  const uint32_t totalSectors =
      FSBR.BPB.SectorsOnDrive != 0 ? FSBR.BPB.SectorsOnDrive : FSBR.BPB.BigSectorsOnDrive;
  const uint64_t firstData = static_cast<uint64_t>(FSBR.BPB.ReservedSectors) +
                             static_cast<uint64_t>(FSBR.BPB.NumberOfFATs) * FSBR.BPB.SectorsPerFAT +
                             RootDirSectorsFAT16(FSBR);
  const uint64_t limit =
      FATClusterLimit(totalSectors, static_cast<uint32_t>(firstData), FSBR.BPB.SectorsPerCluster);
  clusterLimit_ = std::min<uint64_t>({limit, static_cast<uint64_t>(FEntryCount), 0xFFF7});
  LoadSectors(FStartSector, FBackupStartSector);
}

TFAT16::~TFAT16() = default;

void TFAT16::LoadSectors(uint32_t sector, uint32_t backupSector) {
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

uint16_t TFAT16::GetEntries(int64_t index) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  const uint32_t sectorIndex = static_cast<uint32_t>(index / 256);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  return FCurrentSectorBuffer[static_cast<size_t>(index % 256)];
}

void TFAT16::SetEntries(int64_t index, uint16_t value) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  const uint32_t sectorIndex = static_cast<uint32_t>(index / 256);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  FCurrentSectorBuffer[static_cast<size_t>(index % 256)] = value;
  if (HasBackupFAT()) FBackupSectorBuffer[static_cast<size_t>(index % 256)] = value;
  FDirty = true;
}

void TFAT16::Flush() {
  if (!FDirty) return;
  FDirty = false;
  bool ok = true;
  try {
    device_.Write(FCurrentSector, 1, 512, FCurrentSectorBuffer.data());
  } catch (const EDiskError&) {
    ok = false;
  }
  Assert(ok, "TFAT16.Flush failed");
  if (HasBackupFAT()) {
    try {
      device_.Write(FCurrentBackupSector, 1, 512, FBackupSectorBuffer.data());
    } catch (const EDiskError&) {
      ok = false;
    }
    Assert(ok, "TFAT16.Flush backup FAT failed");
  }
}

TFAT16ElementClass TFAT16::ClassifyElement(uint16_t e) {
  if (e == 0) return TFATElementClass::ecNotUsed;
  if (e == 1 || e == 0xFFF7) return TFATElementClass::ecBad;
  if (e >= 0xFFF8) return TFATElementClass::ecEOF;
  return TFATElementClass::ecNextInChain;
}

bool TFAT16::Advance(uint16_t& aCluster, bool IsRoot, bool DeletedFile) {
  if (aCluster == 2 && IsRoot) return false;
  if (aCluster < 2 || aCluster >= clusterLimit_) return false;
  const uint16_t next = GetEntries(aCluster);
  if (next == aCluster) return false;
  const auto cls = ClassifyElement(next);
  if (cls == TFATElementClass::ecNextInChain) {
    if (next < 2 || next >= clusterLimit_) return false;
    aCluster = next;
    return true;
  }
  if (DeletedFile && cls == TFATElementClass::ecNotUsed && aCluster + 1U < clusterLimit_) {
    ++aCluster;
    return true;
  }
  return false;
}

void TFAT16::DebugDumpToExcel(const std::filesystem::path& aFilename, const TFSBR& FSBR) {
  Assert(FValid, "Assertion failure");
  std::string text = "Index\tNext\r";
  const int entries = FSBR.BPB.BytesPerSector / 4;
  for (int i = 0; i < entries && i < FEntryCount; ++i) {
    text += std::to_string(i) + "\t" + std::to_string(GetEntries(i)) + "\r";
  }
  platform::writeFileAtomically(aFilename, text);
}

// ---- TDirEntrySectorFAT16 ----

TDirEntrySectorFAT16::TDirEntrySectorFAT16(TSectorDevice& device, uint32_t aSector,
                                           const TFSBR& FSBR)
    : device_(device), FSector(aSector) {
  Assert(FSBR.BPB.BytesPerSector == 512, "Assertion failure");
  FItemCount = FSBR.BPB.BytesPerSector / 32;
  read();
  FIsDirty = false;
}

void TDirEntrySectorFAT16::read() {
  try {
    device_.Read(FSector, 1, 512, DirEntries.data());
    FValid = true;
  } catch (const EDiskError&) {
    DirEntries = {};
    FValid = false;
  }
}

TDirEntryFAT16 TDirEntrySectorFAT16::GetItems(int index) const {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  return DirEntries[static_cast<size_t>(index)];
}

void TDirEntrySectorFAT16::SetItems(int index, const TDirEntryFAT16& value) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  DirEntries[static_cast<size_t>(index)] = value;
  FIsDirty = true;
}

void TDirEntrySectorFAT16::RemoveEntry(int index) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  auto* bytes = reinterpret_cast<uint8_t*>(&DirEntries[static_cast<size_t>(index)]);
  std::memset(bytes, 0, 12);
  std::memset(bytes + 22, 0, 10);
  bytes[0] = 0xE5;
  bytes[11] = 0x08;
  FIsDirty = true;
}

void TDirEntrySectorFAT16::RemoveLFNEntry(int index) {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
  auto* bytes = reinterpret_cast<uint8_t*>(&DirEntries[static_cast<size_t>(index)]);
  StoreLE<uint16_t>(bytes + 1, 0);
  StoreLE<uint16_t>(bytes + 14, 0);
  StoreLE<uint16_t>(bytes + 28, 0);
  bytes[0] = 0xE5;
  FIsDirty = true;
}

void TDirEntrySectorFAT16::Flush() {
  // A sector that could not be read is never written back (its buffer holds no disk data).
  if (!FIsDirty || !FValid) return;
  device_.Write(FSector, 1, 512, DirEntries.data());
  FIsDirty = false;
}

bool TDirEntrySectorFAT16::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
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

// ---- TDirEntrySectorsFAT16 ----

TDirEntrySectorsFAT16::TDirEntrySectorsFAT16(TSectorDevice& device, uint16_t aStartCluster,
                                             TFAT16& aFAT16, const TFSBR& FSBR, bool IsRoot)
    : device_(device), FStartCluster(aStartCluster) {
  if (IsRoot && aStartCluster == 2) {
    FMaxEntries = FSBR.BPB.RootDirEntries;
    const int64_t first = ClusterToSectorFAT16(2, FSBR, true);
    const uint32_t sectors = RootDirSectorsFAT16(FSBR);
    for (uint32_t i = 0; i < sectors; ++i) {
      auto item =
          std::make_unique<TDirEntrySectorFAT16>(device, static_cast<uint32_t>(first + i), FSBR);
      // An unreadable root sector is passed over; the rest of the root still counts.
      if (item->Valid()) FSectors.push_back(std::move(item));
    }
    return;
  }
  FMaxEntries = 65535;
  uint16_t cluster = aStartCluster;
  if (cluster < 2 || cluster >= aFAT16.ClusterLimit()) {
    FValid = false;
    return;
  }
  std::unordered_set<uint16_t> visited;
  while (true) {
    visited.insert(cluster);
    const int64_t first = ClusterToSectorFAT16(cluster, FSBR, false);
    for (uint32_t i = 0; i < FSBR.BPB.SectorsPerCluster; ++i) {
      const int64_t sector = first + i;
      auto item =
          sector >= 0 && sector <= 0xFFFFFFFF
              ? std::make_unique<TDirEntrySectorFAT16>(device, static_cast<uint32_t>(sector), FSBR)
              : nullptr;
      if (!item || !item->Valid()) {
        FValid = false;
        return;
      }
      FSectors.push_back(std::move(item));
      if (FSectors.size() == 1 &&
          !(IsDotEntry(FSectors[0]->GetItems(0)) && IsDotEntry(FSectors[0]->GetItems(1)))) {
        FValid = false;  // the cluster does not start a directory
        return;
      }
    }
    if (FSectors.size() >= kMaxDirectorySectors) break;
    if (!aFAT16.Advance(cluster, false, false) || visited.count(cluster) != 0) break;
  }
}

int TDirEntrySectorsFAT16::ItemCount() const {
  if (FSectors.empty()) return 0;
  return std::min<int>(SectorCount() * FSectors.front()->ItemCount(), FMaxEntries);
}

TDirEntrySectorFAT16& TDirEntrySectorsFAT16::GetSectors(int index) {
  Assert(index >= 0 && index < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(index)];
}

TDirEntrySectorFAT16& TDirEntrySectorsFAT16::sectorOf(int index, int& entry) {
  Assert(!FSectors.empty() && index >= 0, "Assertion failure");
  const int per = FSectors.front()->ItemCount();
  const int sector = index / per;
  entry = index % per;
  Assert(sector < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(sector)];
}

TDirEntryFAT16 TDirEntrySectorsFAT16::GetItems(int index) {
  int entry = 0;
  return sectorOf(index, entry).GetItems(entry);
}

void TDirEntrySectorsFAT16::SetItems(int index, const TDirEntryFAT16& value) {
  int entry = 0;
  sectorOf(index, entry).SetItems(entry, value);
  FIsDirty = true;
}

void TDirEntrySectorsFAT16::RemoveEntry(int index) {
  int entry = 0;
  sectorOf(index, entry).RemoveEntry(entry);
  FIsDirty = true;
}

void TDirEntrySectorsFAT16::RemoveLFNEntry(int index) {
  int entry = 0;
  sectorOf(index, entry).RemoveLFNEntry(entry);
  FIsDirty = true;
}

bool TDirEntrySectorsFAT16::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
  int entry = 0;
  return sectorOf(index, entry).WaitForDeleteFlagToBeSet(entry, TimeOut);
}

void TDirEntrySectorsFAT16::Flush() {
  if (!FIsDirty) return;
  for (auto& sector : FSectors) sector->Flush();
  FIsDirty = false;
}

}  // namespace nimbrel
