#include "helpers/disk/talvoFileEnumeration.h"

#include <array>
#include <cstring>
#include <exception>
#include <string>

#include "helpers/disk/VolumeIoctl.h"

namespace nimbrel {

namespace {

uint8_t driveNumberOf(std::string_view volume) {
  if (volume.empty()) return 0;
  char c = volume[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 1) : 0;
}

// True when a FAT entry is one the count passes over: long name, volume label, deleted, "." or
// "..". (A free entry, first byte 0, ends the directory.)
template <typename Entry>
bool skipped(const Entry& e) {
  if (e.Attributes == 0x0F || (e.Attributes & 0x08) != 0) return true;
  if (static_cast<uint8_t>(e.Name[0]) == 0xE5 && e.Name[1] != 0) return true;
  return IsDotEntry(e);
}

// What an exception from reading a volume's structures says.
std::string reasonOf(const std::exception& e) { return e.what(); }

}  // namespace

// ---- facade ----

TtalvoFileEnumeration::TtalvoFileEnumeration() : fOsVersion(GetOSVersion()) {}

TtalvoFileEnumeration::~TtalvoFileEnumeration() = default;

bool TtalvoFileEnumeration::GetFileCount(std::string_view aVolume, int64_t& TotalFiles,
                                         int64_t& TotalDirectories, int64_t& TotalFilesSize) {
  TotalFiles = 0;
  TotalDirectories = 0;
  TotalFilesSize = 0;
  fVolume = std::string(aVolume);
  fFailReason.clear();
  TDriveFormat format = TDriveFormat::dfUnknown;
  int64_t freeBytes = 0, totalBytes = 0;
  int32_t bytesPerCluster = 0;
  if (!GetDriveFormat(aVolume, format, freeBytes, bytesPerCluster, totalBytes)) return false;
  TotalFilesSize = totalBytes - freeBytes;
  if (fOsVersion < TOSVersion::osWinNT || fOsVersion > TOSVersion::osWin8) return false;
  std::unique_ptr<TBaseFileEnumType> counter;
  switch (format) {
    case TDriveFormat::dfFAT16:
      counter = std::make_unique<TNTFAT16FileEnumType>(aVolume);
      break;
    case TDriveFormat::dfFAT32:
      counter = std::make_unique<TNTFAT32FileEnumType>(aVolume);
      break;
    case TDriveFormat::dfNTFS:
      counter = std::make_unique<TNTFSFileEnumType>(aVolume);
      break;
    default:
      return false;  // FAT12, CD and UDF media, exFAT, raw and the rest
  }
  counter->OnCountBegin = OnCountBegin;
  counter->OnCountEnd = OnCountEnd;
  counter->OnCountProgress = OnCountProgress;
  counter->GetFileInfo(TotalFiles, TotalDirectories);
  fFailReason = counter->FailReason();
  if (fFailReason.empty()) return true;
  TotalFiles = 0;
  TotalDirectories = 0;
  return false;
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
  if (!ReadNTFSBootSector(*fDevice, fSBR)) {
    Fail("the boot sector of " + fVolume + " cannot be read");
    return;
  }
  try {
    fMFT = std::make_unique<TMFT>(*fDevice, *fSBR);
    // Record 0 describes the table itself: a table whose first record is none is not read.
    const uint8_t* first = fMFT->GetFilerecord(0);
    if (std::memcmp(first, "FILE", 4) != 0 || (LoadLE<uint16_t>(first + 22) & 0x0001) == 0 ||
        fMFT->Count() <= 0) {
      fMFT.reset();
      Fail("record 0 of the master file table of " + fVolume + " is not a file record in use");
    }
  } catch (const std::exception& e) {
    fMFT.reset();  // a volume whose table cannot be read is not counted
    Fail("the master file table of " + fVolume + " cannot be read: " + reasonOf(e));
  }
}

TNTFSFileEnumType::~TNTFSFileEnumType() = default;

void TNTFSFileEnumType::GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  CloseVolume();
  if (OnCountBegin) OnCountBegin(this);
  if (fMFT && !OpenVolume()) Fail(fVolume + " cannot be opened");
  if (fHandle && fMFT) {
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
      if (error == ioctlerror::ReadFault) {
        // A record between here and the last one counted could not be read: the count is
        // not the volume's.
        Fail("a file record of " + fVolume + " at or below record " + std::to_string(n) +
             " cannot be read");
        break;
      }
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

// ---- FAT16 and FAT32 ----

template <typename Counting>
TNTFATFileEnumBase<Counting>::TNTFATFileEnumBase(std::string_view aVolume)
    : TNTFileEnumType(aVolume) {
  init();
}

template <typename Counting>
TNTFATFileEnumBase<Counting>::TNTFATFileEnumBase(std::string_view aVolume,
                                                 std::unique_ptr<TSectorDevice> device)
    : TNTFileEnumType(aVolume, std::move(device)) {
  init();
}

template <typename Counting>
void TNTFATFileEnumBase<Counting>::init() {
  if (!Counting::ReadBoot(*fDevice, fSBR)) {
    Fail("the boot sector of " + fVolume + " cannot be read");
    return;
  }
  if (fSBR->BPB.SectorsPerCluster == 0) {
    Fail("the boot sector of " + fVolume + " gives 0 sectors per cluster");
    return;
  }
  try {
    fFAT = std::make_unique<typename Counting::Table>(*fDevice, fSBR->BPB.ReservedSectors,
                                                      Counting::SectorsPerFAT(*fSBR), *fSBR);
  } catch (const std::exception& e) {
    fFAT.reset();  // a volume whose table cannot be read is not counted
    Fail("the allocation table of " + fVolume + " cannot be read: " + reasonOf(e));
  }
}

template <typename Counting>
TNTFATFileEnumBase<Counting>::~TNTFATFileEnumBase() = default;

template <typename Counting>
void TNTFATFileEnumBase<Counting>::GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (OnCountBegin) OnCountBegin(this);
  CloseVolume();
  if (!OpenVolume() || !fSBR || !fFAT) {
    if (fSBR && fFAT) Fail(fVolume + " cannot be opened");
    CloseVolume();
    return;
  }
  CountDevice(TotalFiles, TotalDirectories);
  if (OnCountEnd) OnCountEnd(this);
  CloseVolume();
}

template <typename Counting>
void TNTFATFileEnumBase<Counting>::CountDevice(int64_t& TotalFiles, int64_t& TotalDirectories) {
  TotalFiles = 0;
  TotalDirectories = 0;
  if (!fSBR || !fFAT) return;
  cancel_ = false;
  position_ = 0;
  walked_.clear();
  typename Counting::Directory root = Counting::Root(*fDevice, *fFAT, *fSBR, walked_);
  bool readable = false;
  for (int i = 0; i < root.SectorCount() && !readable; ++i) readable = root.GetSectors(i).Valid();
  if (!readable) {
    // A root that could not be read is no empty volume.
    Fail("the root folder of " + fVolume + " cannot be read");
    return;
  }
  // Every directory sector of a sound volume lies in the data area once: directory chains that
  // merge would have the walk read the same sectors again and again.
  readBudget_ =
      static_cast<int64_t>(fFAT->ClusterLimit()) * fSBR->BPB.SectorsPerCluster + root.SectorCount();
  sectorsRead_ = root.SectorCount();
  fTotalFrags = root.ItemCount();
  walk(root, 1, TotalFiles, TotalDirectories);
  if (sectorsRead_ > readBudget_) {
    TotalFiles = 0;
    TotalDirectories = 0;
    Fail("the folders of " + fVolume +
         " hold more sectors than the volume has (directory chains merge)");
  }
}

template <typename Counting>
void TNTFATFileEnumBase<Counting>::walk(typename Counting::Directory& directory, int level,
                                        int64_t& files, int64_t& dirs) {
  const int count = directory.ItemCount();
  for (int i = 0; i < count && !cancel_; ++i) {
    if (!directory.EntryReadable(i)) continue;  // a root sector that could not be read
    const typename Counting::DirEntry entry = directory.GetItems(i);
    if (level == 1) position_ = i;
    if (OnCountProgress) OnCountProgress(this, fTotalFrags, position_, cancel_);
    if (entry.Name[0] == 0) break;  // the end of the directory: what follows is stale
    if (skipped(entry)) continue;
    if ((entry.Attributes & 0x10) != 0) {
      const typename Counting::Cluster cluster = Counting::FirstCluster(entry);
      // A directory met before, or nested too deep, is counted but not walked again.
      if (1 - level < kMaxFATCountDepth && walked_.insert(cluster).second) {
        typename Counting::Directory sub = Counting::Subdirectory(*fDevice, cluster, *fFAT, *fSBR);
        sectorsRead_ += sub.SectorCount();
        if (sectorsRead_ > readBudget_) {
          cancel_ = true;  // the count fails (CountDevice)
          return;
        }
        walk(sub, level - 1, files, dirs);
      }
      ++dirs;
    } else {
      ++files;
    }
  }
}

template class TNTFATFileEnumBase<TFAT16Counting>;
template class TNTFATFileEnumBase<TFAT32Counting>;

}  // namespace nimbrel
