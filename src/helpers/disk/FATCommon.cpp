/*
 * Reads and changes FAT allocation tables and directories through a sector device, keeping sectors
 * in memory and writing changed ones back later. A directory is built by readChain, which turns a
 * cluster number into sectors, makes one sector object for each and asks the table's Advance for
 * the next cluster until the chain ends. The table holds one sector per copy, so a lookup
 * elsewhere first writes out pending changes. Directory-wide indexes are split by sectorOf into a
 * sector and an entry within it, and that sector does the work. Edits reach the disk only through
 * Flush or writeBack.
 */
#include "helpers/disk/FATCommon.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

#include "helpers/disk/FAT16Utils.h"
#include "helpers/disk/FAT32Utils.h"
#include "helpers/talvologgingtools.h"
#include "platform/atomic_file.h"

namespace nimbrel {

// Reads exactly 8 bytes, so name needs no terminator. The casts to uint8_t matter where char is
// signed: a byte such as 0x82 would otherwise compare as negative and be trimmed as a blank. A
// name of blanks only moves begin up to 8 and gives an empty string.
std::string fatdetail::trimmedName(const char* name) {
  size_t begin = 0, end = 8;
  while (begin < end && static_cast<uint8_t>(name[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<uint8_t>(name[end - 1]) <= 0x20) --end;
  return std::string(name + begin, end - begin);
}

namespace {

// The structures are read as 512-byte sectors: another size is refused in plain words.
void requireSectorSize(uint32_t bytesPerSector) {
  if (bytesPerSector != 512) {
    throw std::runtime_error("the volume has " + std::to_string(bytesPerSector) +
                             "-byte sectors; only 512-byte sectors are read");
  }
}

}  // namespace

// ---- TFATTable ----

template <typename Layout>
TFATTable<Layout>::TFATTable(TSectorDevice& device, uint32_t aStartSector, uint32_t aSectorCount,
                             const Boot& FSBR)
    : device_(device), FSectorCount(aSectorCount), FStartSector(aStartSector), FFSBR(FSBR) {
  // Without a second copy the backup number is only a marker; LoadSectors and Flush test
  // HasBackupFAT before they use it.
  FBackupStartSector = FSBR.BPB.NumberOfFATs > 1 ? FStartSector + FSectorCount : kNoBackup;
  device_.Flush();
  requireSectorSize(FSBR.BPB.BytesPerSector);
  FCurrentSector = kNoSector;
  FCurrentBackupSector = kNoSector;
  FValid = true;
  FEntryCount = static_cast<int64_t>(FSectorCount) * kEntriesPerSector;
  // The boot sector has a short and a long sector count; the short one is zero when the volume is
  // too large for it.
  const uint32_t totalSectors =
      FSBR.BPB.SectorsOnDrive != 0 ? FSBR.BPB.SectorsOnDrive : FSBR.BPB.BigSectorsOnDrive;
  const uint64_t firstData = Layout::firstDataSector(FSBR);
  // A data area that starts beyond 32-bit sector numbers gives limit 0, which makes Advance refuse
  // every cluster.
  const uint64_t limit = firstData > 0xFFFFFFFFULL
                             ? 0
                             : FATClusterLimit(totalSectors, static_cast<uint32_t>(firstData),
                                               FSBR.BPB.SectorsPerCluster);
  // The smallest bound wins, so a cluster below clusterLimit_ is also a valid index for
  // GetEntries. A table of 32 sectors with 2-byte entries holds 32 * 256 = 8192 entries, and no
  // chain passes 8191 even if the volume claims more clusters.
  clusterLimit_ =
      std::min<uint64_t>({limit, static_cast<uint64_t>(FEntryCount), Layout::kClusterCap});
  LoadSectors(FStartSector, FBackupStartSector);
}

// Nothing is written back here: whoever changed entries must call Flush before the table goes
// away.
template <typename Layout>
TFATTable<Layout>::~TFATTable() = default;

// Makes the given sector of each copy the current one. Both buffers share one dirty flag, so
// pending changes are flushed while the old sector numbers still stand; after a reload the flush
// would put the new contents over the wrong sectors.
template <typename Layout>
void TFATTable<Layout>::LoadSectors(uint32_t sector, uint32_t backupSector) {
  if (sector != FCurrentSector) {
    Flush();
    // Forgotten before the read, so that if the read throws, a half-filled buffer is not taken for
    // a loaded sector on the next call.
    FCurrentSector = kNoSector;
    device_.Read(sector, 1, 512, FCurrentSectorBuffer.data());
    FValid = true;
    FCurrentSector = sector;
  }
  // Checked apart from the first copy, so a backup read that failed earlier is tried again even
  // when the main sector is already loaded.
  if (HasBackupFAT() && backupSector != FCurrentBackupSector) {
    Flush();
    FCurrentBackupSector = kNoSector;
    device_.Read(backupSector, 1, 512, FBackupSectorBuffer.data());
    FCurrentBackupSector = backupSector;
  }
}

template <typename Layout>
typename TFATTable<Layout>::Entry TFATTable<Layout>::GetEntries(int64_t index) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  // With 256 entries per sector, index 300 lies in table sector 1 at position 44.
  const uint32_t sectorIndex = static_cast<uint32_t>(index / kEntriesPerSector);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  return FCurrentSectorBuffer[static_cast<size_t>(index % kEntriesPerSector)];
}

template <typename Layout>
void TFATTable<Layout>::SetEntries(int64_t index, Entry value) {
  Assert(index >= 0 && index < FEntryCount, "Assertion failure");
  const uint32_t sectorIndex = static_cast<uint32_t>(index / kEntriesPerSector);
  LoadSectors(FStartSector + sectorIndex, FBackupStartSector + sectorIndex);
  const auto at = static_cast<size_t>(index % kEntriesPerSector);
  FCurrentSectorBuffer[at] = value;
  // Both copies get the same value in memory, but the rest of the backup sector keeps what was
  // read from the backup copy.
  if (HasBackupFAT()) FBackupSectorBuffer[at] = value;
  FDirty = true;
}

template <typename Layout>
void TFATTable<Layout>::Flush() {
  if (!FDirty) return;
  // The table stays dirty until both copies are written: a failed write is tried again.
  bool ok = true;
  // Only EDiskError becomes an assertion with the layout's own text; other exceptions pass
  // through. In both cases FDirty is still set, so the next Flush writes the first copy again as
  // well.
  try {
    device_.Write(FCurrentSector, 1, 512, FCurrentSectorBuffer.data());
  } catch (const EDiskError&) {
    ok = false;
  }
  Assert(ok, Layout::kFlushFailed);
  if (!ok) return;
  if (HasBackupFAT()) {
    try {
      device_.Write(FCurrentBackupSector, 1, 512, FBackupSectorBuffer.data());
    } catch (const EDiskError&) {
      ok = false;
    }
    Assert(ok, Layout::kBackupFlushFailed);
    if (!ok) return;
  }
  FDirty = false;
}

// The mask drops bits that are not part of the cluster number before the comparisons. Value 1 is
// never a data cluster and counts as bad, so Advance ends the chain there.
template <typename Layout>
TFATElementClass TFATTable<Layout>::ClassifyElement(Entry anElement) {
  const Entry e = static_cast<Entry>(anElement & Layout::kMask);
  if (e == 0) return TFATElementClass::ecNotUsed;
  if (e == 1 || e == Layout::kBadMark) return TFATElementClass::ecBad;
  if (e >= Layout::kFirstEndMark) return TFATElementClass::ecEOF;
  return TFATElementClass::ecNextInChain;
}

template <typename Layout>
bool TFATTable<Layout>::Advance(Entry& aCluster, bool DeletedFile) {
  // Keeps the lookup below inside the table; clusters 0 and 1 have entries but no data.
  if (aCluster < 2 || aCluster >= clusterLimit_) return false;
  const Entry next = static_cast<Entry>(GetEntries(aCluster) & Layout::kMask);
  if (next == aCluster) return false;
  const auto cls = ClassifyElement(next);
  if (cls == TFATElementClass::ecNextInChain) {
    if (next < 2 || next >= clusterLimit_) return false;
    aCluster = next;
    return true;
  }
  // Deleting a file frees its entries, so its chain can no longer be followed and the file is
  // taken to lie in one piece: from cluster 9 with a zero entry the walk goes on to 10. Nothing
  // here ends such a walk but the limit or an entry in use, so the caller has to stop at the
  // file's size.
  if (DeletedFile && cls == TFATElementClass::ecNotUsed && aCluster + 1ULL < clusterLimit_) {
    ++aCluster;
    return true;
  }
  return false;
}

template <typename Layout>
void TFATTable<Layout>::DebugDumpToExcel(const std::filesystem::path& aFilename, const Boot& FSBR) {
  Assert(FValid, "Assertion failure");
  std::string text = "Index\tNext\r";
  const int entries = FSBR.BPB.BytesPerSector / 4;
  for (int i = 0; i < entries && i < FEntryCount; ++i) {
    text += std::to_string(i) + "\t" + std::to_string(GetEntries(i)) + "\r";
  }
  platform::writeFileAtomically(aFilename, text);
}

// ---- TFATDirSector ----

template <typename Layout>
TFATDirSector<Layout>::TFATDirSector(TSectorDevice& device, uint32_t aSector,
                                     const typename Layout::Boot& FSBR)
    : device_(device), FSector(aSector) {
  requireSectorSize(FSBR.BPB.BytesPerSector);
  // 512 / 32 gives 16, the fixed size of DirEntries.
  FItemCount = FSBR.BPB.BytesPerSector / 32;
  read();
  FIsDirty = false;
}

template <typename Layout>
void TFATDirSector<Layout>::read() {
  try {
    device_.Read(FSector, 1, 512, DirEntries.data());
    FValid = true;
  } catch (const EDiskError&) {
    // Clears whatever a failed read left behind; with FValid false, checkEntry refuses access and
    // writeBack writes nothing.
    DirEntries = {};
    FValid = false;
  }
}

template <typename Layout>
void TFATDirSector<Layout>::checkEntry(int index) const {
  Assert(FValid && index >= 0 && index < FItemCount, "Assertion failure");
}

template <typename Layout>
uint8_t* TFATDirSector<Layout>::entryBytes(int index) {
  return reinterpret_cast<uint8_t*>(&DirEntries[static_cast<size_t>(index)]);
}

template <typename Layout>
typename TFATDirSector<Layout>::DirEntry TFATDirSector<Layout>::GetItems(int index) const {
  checkEntry(index);
  return DirEntries[static_cast<size_t>(index)];
}

// Changes the buffer only; writeBack puts it on disk.
template <typename Layout>
void TFATDirSector<Layout>::SetItems(int index, const DirEntry& value) {
  checkEntry(index);
  DirEntries[static_cast<size_t>(index)] = value;
  FIsDirty = true;
}

template <typename Layout>
void TFATDirSector<Layout>::writeBack(bool force, bool flushDevice) {
  // An unread sector is skipped even when force is set, since writing it would replace 16 real
  // entries with zeros.
  if ((!force && !FIsDirty) || !FValid) return;
  device_.Write(FSector, 1, 512, DirEntries.data());
  if (flushDevice) device_.Flush();
  // Reached only when the write and any flush succeeded; an exception leaves the sector marked as
  // changed.
  FIsDirty = false;
}

// Tests the entry already in memory first, so a deleted one returns at once without touching the
// disk. Unlike the first read, a failed reread here is passed on to the caller as an exception.
template <typename Layout>
bool TFATDirSector<Layout>::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
  Assert(index >= 0 && index < FItemCount, "Assertion failure");
  const auto start = std::chrono::steady_clock::now();
  while (!(FValid && fatdetail::isDeletedEntry(DirEntries[static_cast<size_t>(index)]))) {
    // The time is checked after the entry, so giving up always follows a test of the latest read.
    // With TimeOut 25 and passes about 10 ms apart, false comes at roughly 30 ms.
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

// ---- TFATDirectory ----

template <typename Layout, typename Sector>
void TFATDirectory<Layout, Sector>::readChain(TFATTable<Layout>& fat,
                                              const typename Layout::Boot& FSBR,
                                              bool firstMustBeDirectory) {
  Entry cluster = FStartCluster;
  // A boot sector with zero sectors per cluster gives the table a limit of 0, so it is refused
  // here too.
  if (cluster < 2 || cluster >= fat.ClusterLimit()) {
    FValid = false;
    return;
  }
  // A damaged chain can lead back to a cluster further up, such as 5, 6, 7, 5; Advance itself only
  // notices an entry that points at itself.
  std::unordered_set<Entry> visited;
  while (true) {
    visited.insert(cluster);
    const int64_t first = Layout::clusterToSector(cluster, FSBR);
    for (uint32_t i = 0; i < FSBR.BPB.SectorsPerCluster; ++i) {
      // Computed in 64 bits so that a number beyond 32 bits is caught by the range test and not
      // cut down to some other sector.
      const int64_t sector = first + i;
      auto item = sector >= 0 && sector <= 0xFFFFFFFF
                      ? std::make_unique<Sector>(device_, static_cast<uint32_t>(sector), FSBR)
                      : nullptr;
      if (!item || !item->Valid()) {
        FValid = false;  // an unreadable sector ends the directory and is not kept
        return;
      }
      FSectors.push_back(std::move(item));
      // Runs once, right after the first sector is stored and known to be readable. On a mismatch
      // that sector stays in FSectors, so callers must look at Valid and not only at the count.
      if (firstMustBeDirectory && FSectors.size() == 1 &&
          !(fatdetail::isDotEntry(FSectors[0]->GetItems(0)) &&
            fatdetail::isDotEntry(FSectors[0]->GetItems(1)))) {
        FValid = false;  // the cluster does not start a directory
        return;
      }
    }
    // Tested between clusters, so whole clusters are kept: at 8 sectors each, reading stops after
    // 512 clusters. Valid stays true here, as it does when a loop is met.
    if (FSectors.size() >= fatdetail::kMaxDirectorySectors) break;
    bool more = false;
    try {
      more = fat.Advance(cluster, false);
    } catch (const EDiskError&) {
      FValid = false;  // the chain's table sector cannot be read: the directory ends here
      return;
    }
    if (!more || visited.count(cluster) != 0) break;
  }
}

template <typename Layout, typename Sector>
int TFATDirectory<Layout, Sector>::ItemCount() const {
  if (FSectors.empty()) return 0;
  return SectorCount() * FSectors.front()->ItemCount();
}

template <typename Layout, typename Sector>
Sector& TFATDirectory<Layout, Sector>::GetSectors(int index) {
  Assert(index >= 0 && index < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(index)];
}

// Every sector holds the same number of entries, so index 35 with 16 per sector is entry 3 of
// sector 2. The second assertion is the upper bound on index, and the callers rely on it.
template <typename Layout, typename Sector>
Sector& TFATDirectory<Layout, Sector>::sectorOf(int index, int& entry) {
  Assert(!FSectors.empty() && index >= 0, "Assertion failure");
  const int per = FSectors.front()->ItemCount();
  const int sector = index / per;
  entry = index % per;
  Assert(sector < SectorCount(), "Assertion failure");
  return *FSectors[static_cast<size_t>(sector)];
}

// False means only that the sector was not read; an index outside the directory still raises the
// assertion.
template <typename Layout, typename Sector>
bool TFATDirectory<Layout, Sector>::EntryReadable(int index) {
  int entry = 0;
  return sectorOf(index, entry).Valid();
}

template <typename Layout, typename Sector>
typename TFATDirectory<Layout, Sector>::DirEntry TFATDirectory<Layout, Sector>::GetItems(
    int index) {
  int entry = 0;
  return sectorOf(index, entry).GetItems(entry);
}

template <typename Layout, typename Sector>
void TFATDirectory<Layout, Sector>::SetItems(int index, const DirEntry& value) {
  int entry = 0;
  sectorOf(index, entry).SetItems(entry, value);
  // Reached only if the sector accepted the change. The mark is for the directory as a whole,
  // while each sector keeps its own.
  FIsDirty = true;
}

template <typename Layout, typename Sector>
void TFATDirectory<Layout, Sector>::RemoveEntry(int index) {
  int entry = 0;
  // Sector is the derived class, so its own way of marking an entry deleted is picked at compile
  // time without virtual calls.
  sectorOf(index, entry).RemoveEntry(entry);
  FIsDirty = true;
}

template <typename Layout, typename Sector>
void TFATDirectory<Layout, Sector>::RemoveLFNEntry(int index) {
  int entry = 0;
  sectorOf(index, entry).RemoveLFNEntry(entry);
  FIsDirty = true;
}

template <typename Layout, typename Sector>
bool TFATDirectory<Layout, Sector>::WaitForDeleteFlagToBeSet(int index, uint32_t TimeOut) {
  int entry = 0;
  return sectorOf(index, entry).WaitForDeleteFlagToBeSet(entry, TimeOut);
}

// The template bodies are visible only in this unit, so each layout has to be instantiated here; a
// new one without these lines would fail to link.
template class TFATTable<TFAT16Layout>;
template class TFATTable<TFAT32Layout>;
template class TFATDirSector<TFAT16Layout>;
template class TFATDirSector<TFAT32Layout>;
template class TFATDirectory<TFAT16Layout, TDirEntrySectorFAT16>;
template class TFATDirectory<TFAT32Layout, TDirEntrySectorFAT32>;

}  // namespace nimbrel
