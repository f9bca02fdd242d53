#include "helpers/disk/talvoFileEnumeration.h"

#include <array>
#include <cstring>

#include "helpers/disk/VolumeIoctl.h"
#include "platform/files.h"

namespace nimbrel {

namespace {

// Windows NT 4 to 8 (servers included where the version has a name): the versions on which the
// count is made.
bool countsOn(const platform::OsVersionRecord& os) {
  if (os.platformId != 2) return false;
  const bool workstation = os.productType == 1;
  if (os.major < 6) return true;
  if (os.major == 6 && os.minor == 0) return true;
  if (os.major == 6 && (os.minor == 1 || os.minor == 2)) return workstation;
  return false;
}

uint8_t driveNumberOf(std::string_view volume) {
  if (volume.empty()) return 0;
  char c = volume[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 1) : 0;
}

// Clusters of a FAT volume from its boot sector; 0 when it cannot be read.
uint64_t fatClusters(char letter) {
  std::error_code ec;
  auto handle = TVolumeHandle::open(letter, false, ec);
  if (!handle) return 0;
  std::array<uint8_t, 512> s{};
  if (handle->readAt(0, s.data(), s.size()) != 512) return 0;
  const uint16_t bytesPerSector = LoadLE<uint16_t>(&s[11]);
  const uint8_t perCluster = s[13];
  if (bytesPerSector == 0 || perCluster == 0) return 0;
  const uint32_t rootSectors =
      (LoadLE<uint16_t>(&s[17]) * 32U + bytesPerSector - 1U) / bytesPerSector;
  const uint32_t fatSectors =
      LoadLE<uint16_t>(&s[22]) != 0 ? LoadLE<uint16_t>(&s[22]) : LoadLE<uint32_t>(&s[36]);
  const uint32_t total =
      LoadLE<uint16_t>(&s[19]) != 0 ? LoadLE<uint16_t>(&s[19]) : LoadLE<uint32_t>(&s[32]);
  const uint64_t firstData =
      LoadLE<uint16_t>(&s[14]) + static_cast<uint64_t>(s[16]) * fatSectors + rootSectors;
  return total > firstData ? (total - firstData) / perCluster : 0;
}

// The format and space of a volume root; false when they cannot be read.
bool driveFormat(std::string_view root, TCountFormat& format, int64_t& freeBytes,
                 int64_t& totalBytes) {
  std::error_code ec;
  auto info = platform::volumeInformation(root, ec);
  if (!info) return false;
  auto space = platform::diskFreeSpace(root, ec);
  if (!space) return false;
  freeBytes = static_cast<int64_t>(space->freeBytesAvailable);
  totalBytes = static_cast<int64_t>(space->totalBytes);
  const std::string& name = info->fileSystem;
  if (name == "NTFS") {
    format = TCountFormat::NTFS;
  } else if (name == "FAT32") {
    format = TCountFormat::FAT32;
  } else if (name == "FAT") {
    // FAT12 when the volume has at most 4,086 clusters (and the count is known).
    const uint64_t clusters = root.empty() ? 0 : fatClusters(root[0]);
    format = clusters != 0 && clusters <= 4086 ? TCountFormat::Other : TCountFormat::FAT16;
  } else {
    format = TCountFormat::Other;
  }
  return true;
}

// True when a FAT entry is one the count passes over: long name, volume label, deleted, free,
// "." or "..".
template <typename Entry>
bool skipped(const Entry& e) {
  if (e.Attributes == 0x0F || (e.Attributes & 0x08) != 0) return true;
  if (static_cast<uint8_t>(e.Name[0]) == 0xE5 && e.Name[1] != 0) return true;
  if (e.Name[0] == 0) return true;
  return IsDotEntry(e);
}

}  // namespace

// ---- facade ----

TtalvoFileEnumeration::TtalvoFileEnumeration() {
  try {
    fOsVersion = platform::Machine::current()->state().os;
  } catch (const std::exception&) {
    fOsVersion = {};
  }
}

TtalvoFileEnumeration::~TtalvoFileEnumeration() = default;

void TtalvoFileEnumeration::GetFileCount(std::string_view aVolume, int64_t& TotalFiles,
                                         int64_t& TotalDirectories, int64_t& TotalFilesSize) {
  TotalFiles = 0;
  TotalDirectories = 0;
  TotalFilesSize = 0;
  fVolume = std::string(aVolume);
  TCountFormat format = TCountFormat::Other;
  int64_t freeBytes = 0, totalBytes = 0;
  if (!driveFormat(aVolume, format, freeBytes, totalBytes)) return;
  TotalFilesSize = totalBytes - freeBytes;
  if (!countsOn(fOsVersion)) return;
  std::unique_ptr<TBaseFileEnumType> counter;
  switch (format) {
    case TCountFormat::FAT16:
      counter = std::make_unique<TNTFAT16FileEnumType>(aVolume);
      break;
    case TCountFormat::FAT32:
      counter = std::make_unique<TNTFAT32FileEnumType>(aVolume);
      break;
    case TCountFormat::NTFS:
      counter = std::make_unique<TNTFSFileEnumType>(aVolume);
      break;
    case TCountFormat::Other:
      return;
  }
  counter->OnCountBegin = OnCountBegin;
  counter->OnCountEnd = OnCountEnd;
  counter->OnCountProgress = OnCountProgress;
  counter->GetFileInfo(TotalFiles, TotalDirectories);
}

// ---- TNTFileEnumType ----

TNTFileEnumType::TNTFileEnumType(std::string_view aVolume)
    : TBaseFileEnumType(aVolume),
      fDrive(driveNumberOf(aVolume)),
      fDevice(std::make_unique<TDriveSectorDevice>(fDrive)) {}

TNTFileEnumType::TNTFileEnumType(std::string_view aVolume, std::unique_ptr<TSectorDevice> device)
    : TBaseFileEnumType(aVolume), fDrive(driveNumberOf(aVolume)), fDevice(std::move(device)) {}

TNTFileEnumType::~TNTFileEnumType() = default;

bool TNTFileEnumType::OpenVolume() {
  std::string volume = fVolume;
  if (!volume.empty() && (volume.back() == '\\' || volume.back() == '/')) volume.pop_back();
  fHandle.reset();
  if (volume.size() != 2 || volume[1] != ':' || fDrive == 0) return false;
  std::error_code ec;
  fHandle = TVolumeHandle::open(DriveLetter(fDrive), false, ec);
  return fHandle != nullptr;
}

void TNTFileEnumType::CloseVolume() { fHandle.reset(); }

// ---- NTFS ----

TNTFSFileEnumType::TNTFSFileEnumType(std::string_view aVolume) : TNTFileEnumType(aVolume) {
  init();
}

TNTFSFileEnumType::TNTFSFileEnumType(std::string_view aVolume,
                                     std::unique_ptr<TSectorDevice> device)
    : TNTFileEnumType(aVolume, std::move(device)) {
  init();
}

void TNTFSFileEnumType::init() {
  if (ReadNTFSBootSector(*fDevice, fSBR)) {
    try {
      fMFT = std::make_unique<TMFT>(*fDevice, *fSBR);
    } catch (const std::exception&) {
      fMFT.reset();  // a volume whose table cannot be read is not counted
    }
  }
}

TNTFSFileEnumType::~TNTFSFileEnumType() = default;

void TNTFSFileEnumType::GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  CloseVolume();
  if (OnCountBegin) OnCountBegin(this);
  if (OpenVolume() && fMFT) {
    const int64_t count = fMFT->Count();
    int64_t n = count;
    bool cancel = false;
    std::vector<uint8_t> out(kFileRecordOutputHeader + kMFTRecordSize + 4);
    while (n >= 16 && !cancel) {
      std::fill(out.begin(), out.end(), 0);
      const NTFS_FILE_RECORD_INPUT_BUFFER in{n};
      size_t returned = 0;
      const uint32_t error = DeviceIoControl(*fHandle, FSCTL_GET_NTFS_FILE_RECORD, &in, sizeof(in),
                                             out.data(), out.size(), returned);
      NTFS_FILE_RECORD_OUTPUT_BUFFER header{};
      std::memcpy(&header, out.data(), kFileRecordOutputHeader);
      const int64_t answered = RecordNumberOf(static_cast<uint64_t>(header.FileReferenceNumber));
      if (error != ioctlerror::Success || answered > n ||
          returned < kFileRecordOutputHeader + fMFT->RecordSize()) {
        --n;  // a failed request (an answer above the record asked for is one too)
        continue;
      }
      if (answered != n) {
        n = answered;  // the nearest lower record in use; examined in the next pass
      } else {
        const uint8_t* record = out.data() + kFileRecordOutputHeader;
        if (std::memcmp(record, "FILE", 4) == 0 && LoadLE<uint16_t>(record + 22) != 0 &&
            FindAttribute(*fMFT, record, ntfsattr::StandardInformation) != nullptr &&
            FindFileNameAttribute(*fMFT, record) != nullptr) {
          if ((LoadLE<uint16_t>(record + 22) & 0x0002) != 0) {
            ++TotalDirectories;
          } else {
            ++TotalFiles;
          }
        }
        --n;
      }
      if (OnCountProgress && (count - n) % 25 == 0) OnCountProgress(this, count, count - n, cancel);
    }
  }
  if (OnCountEnd) OnCountEnd(this);
  CloseVolume();
}

// ---- FAT16 ----

TNTFAT16FileEnumType::TNTFAT16FileEnumType(std::string_view aVolume) : TNTFileEnumType(aVolume) {
  init();
}

TNTFAT16FileEnumType::TNTFAT16FileEnumType(std::string_view aVolume,
                                           std::unique_ptr<TSectorDevice> device)
    : TNTFileEnumType(aVolume, std::move(device)) {
  init();
}

void TNTFAT16FileEnumType::init() {
  if (ReadFAT16BootSector(*fDevice, fSBR)) {
    fFAT16 = std::make_unique<TFAT16>(*fDevice, fSBR->BPB.ReservedSectors, fSBR->BPB.SectorsPerFAT,
                                      *fSBR);
  }
}

TNTFAT16FileEnumType::~TNTFAT16FileEnumType() = default;

void TNTFAT16FileEnumType::GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (OnCountBegin) OnCountBegin(this);
  CloseVolume();
  if (!OpenVolume() || !fSBR || !fFAT16) {
    CloseVolume();
    return;
  }
  CountDevice(TotalFiles, TotalDirectories);
  if (OnCountEnd) OnCountEnd(this);
  CloseVolume();
}

void TNTFAT16FileEnumType::CountDevice(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (!fSBR || !fFAT16) return;
  cancel_ = false;
  position_ = 0;
  walked_.clear();
  TDirEntrySectorsFAT16 root(*fDevice, 2, *fFAT16, *fSBR, true);
  fTotalFrags = root.ItemCount();
  walk(root, 1, TotalFiles, TotalDirectories);
}

void TNTFAT16FileEnumType::walk(TDirEntrySectorsFAT16& directory, int level, int64_t& files,
                                int64_t& dirs) {
  const int count = directory.ItemCount();
  for (int i = 0; i < count && !cancel_; ++i) {
    const TDirEntryFAT16 entry = directory.GetItems(i);
    if (level == 1) position_ = i;
    if (OnCountProgress) OnCountProgress(this, fTotalFrags, position_, cancel_);
    if (skipped(entry)) continue;
    if ((entry.Attributes & 0x10) != 0) {
      const uint16_t cluster = entry.FirstCluster;
      // A directory met before, or nested too deep, is counted but not walked again.
      if (1 - level < kMaxFATCountDepth && walked_.insert(cluster).second) {
        TDirEntrySectorsFAT16 sub(*fDevice, cluster, *fFAT16, *fSBR, false);
        walk(sub, level - 1, files, dirs);
      }
      ++dirs;
    } else {
      ++files;
    }
  }
}

// ---- FAT32 ----

TNTFAT32FileEnumType::TNTFAT32FileEnumType(std::string_view aVolume) : TNTFileEnumType(aVolume) {
  init();
}

TNTFAT32FileEnumType::TNTFAT32FileEnumType(std::string_view aVolume,
                                           std::unique_ptr<TSectorDevice> device)
    : TNTFileEnumType(aVolume, std::move(device)) {
  init();
}

void TNTFAT32FileEnumType::init() {
  if (ReadFAT32BootSector(*fDevice, fSBR)) {
    fFAT32 = std::make_unique<TFAT32>(*fDevice, fSBR->BPB.ReservedSectors,
                                      fSBR->BPB.BigSectorsPerFat, *fSBR);
  }
}

TNTFAT32FileEnumType::~TNTFAT32FileEnumType() = default;

void TNTFAT32FileEnumType::GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (OnCountBegin) OnCountBegin(this);
  CloseVolume();
  if (!OpenVolume() || !fSBR || !fFAT32) {
    CloseVolume();
    return;
  }
  CountDevice(TotalFiles, TotalDirectories);
  if (OnCountEnd) OnCountEnd(this);
  CloseVolume();
}

void TNTFAT32FileEnumType::CountDevice(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (!fSBR || !fFAT32) return;
  cancel_ = false;
  position_ = 0;
  walked_.clear();
  const uint32_t rootCluster = fSBR->BPB.RootDirStartCluster;
  walked_.insert(rootCluster);
  TDirEntrySectorsFAT32 root(*fDevice, rootCluster, *fFAT32, *fSBR);
  fTotalFrags = root.ItemCount();
  walk(root, 1, TotalFiles, TotalDirectories);
}

void TNTFAT32FileEnumType::walk(TDirEntrySectorsFAT32& directory, int level, int64_t& files,
                                int64_t& dirs) {
  const int count = directory.ItemCount();
  for (int i = 0; i < count && !cancel_; ++i) {
    const TDirEntryFAT32 entry = directory.GetItems(i);
    if (level == 1) position_ = i;
    if (OnCountProgress) OnCountProgress(this, fTotalFrags, position_, cancel_);
    if (skipped(entry)) continue;
    if ((entry.Attributes & 0x10) != 0) {
      const uint32_t cluster = FirstClusterOf(entry);
      if (1 - level < kMaxFATCountDepth && walked_.insert(cluster).second) {
        TDirEntrySectorsFAT32 sub(*fDevice, cluster, *fFAT32, *fSBR);
        walk(sub, level - 1, files, dirs);
      }
      ++dirs;
    } else {
      ++files;
    }
  }
}

}  // namespace nimbrel
