// Counting the files and directories of a whole volume from its own structures: the master file
// table on NTFS, the directory clusters and the allocation table on FAT16 and FAT32. The facade
// picks the counter by the volume's format; the file-scan tools use it for a drive's root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "helpers/disk/FAT16Utils.h"
#include "helpers/disk/FAT32Utils.h"
#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/VolumeHandle.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"

namespace nimbrel {

class TtalvoFileEnumeration;

using TOnFileCountBeginEvent = std::function<void(TtalvoFileEnumeration* Sender)>;
using TOnFileCountEndEvent = std::function<void(TtalvoFileEnumeration* Sender)>;
//! Progress; the handler sets Cancel to stop the count.
using TOnFileCountProgress =
    std::function<void(TtalvoFileEnumeration* Sender, int64_t Max, int64_t Current, bool& Cancel)>;

class TtalvoFileEnumeration {
 public:
  //! Copies the process-wide Windows version (GetOSVersion).
  TtalvoFileEnumeration();
  virtual ~TtalvoFileEnumeration();
  TtalvoFileEnumeration(const TtalvoFileEnumeration&) = delete;
  TtalvoFileEnumeration& operator=(const TtalvoFileEnumeration&) = delete;

  //! Counts the volume whose root is aVolume ("C:\"). TotalFilesSize is the used space (total
  //! minus free) whenever the volume's format can be read; a count is made only on Windows NT 4
  //! to 8 and only for FAT16, FAT32 and NTFS. True when the count was made; false when none is
  //! made for the volume, or when its structures could not be read (FailReason() then says why,
  //! and the counts are 0).
  bool GetFileCount(std::string_view aVolume, int64_t& TotalFiles, int64_t& TotalDirectories,
                    int64_t& TotalFilesSize);
  //! Why the last count failed; empty when it was made or none was to be made.
  const std::string& FailReason() const { return fFailReason; }

  TOnFileCountBeginEvent OnCountBegin;
  TOnFileCountEndEvent OnCountEnd;
  TOnFileCountProgress OnCountProgress;

  const std::string& Volume() const { return fVolume; }

 protected:
  std::string fVolume;
  TOSVersion fOsVersion = TOSVersion::osUnknown;
  std::string fFailReason;
};

//! Base of the counters: each carries its own volume and handlers, and the reason (FailReason)
//! when the volume could not be counted.
class TBaseFileEnumType : public TtalvoFileEnumeration {
 public:
  explicit TBaseFileEnumType(std::string_view aVolume) { fVolume = std::string(aVolume); }
  virtual void GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) = 0;

 protected:
  //! Records why the count fails (the first reason stays).
  void Fail(std::string reason) {
    if (fFailReason.empty()) fFailReason = std::move(reason);
  }
};

//! A counter that reads the volume, with a plain volume handle of its own.
class TNTFileEnumType : public TBaseFileEnumType {
 public:
  //! Reads the drive of aVolume's first letter through the sector layer.
  explicit TNTFileEnumType(std::string_view aVolume);
  //! Reads the structures from device instead (tests, fuzzing).
  TNTFileEnumType(std::string_view aVolume, std::unique_ptr<TSectorDevice> device);
  ~TNTFileEnumType() override;
  //! Opens the volume of fVolume read-only; true when the handle is valid.
  bool OpenVolume();
  void CloseVolume();
  uint8_t Drive() const { return fDrive; }

 protected:
  std::unique_ptr<TVolumeHandle> fHandle;
  uint8_t fDrive = 0;
  std::unique_ptr<TSectorDevice> fDevice;
};

class TNTFSFileEnumType : public TNTFileEnumType {
 public:
  explicit TNTFSFileEnumType(std::string_view aVolume);
  TNTFSFileEnumType(std::string_view aVolume, std::unique_ptr<TSectorDevice> device);
  ~TNTFSFileEnumType() override;
  //! Asks the file system for the records from the last downwards (FSCTL_GET_NTFS_FILE_RECORD);
  //! each record in use from 16 on with $STANDARD_INFORMATION and $FILE_NAME counts once.
  void GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) override;
  TMFT* MFT() const { return fMFT.get(); }

 private:
  void init();
  std::unique_ptr<TNTFSBootRecord> fSBR;
  std::unique_ptr<TMFT> fMFT;
};

//! What a FAT count needs of one FAT kind: its structures, how its root is read and where an
//! entry's first cluster is.
struct TFAT16Counting {
  using Boot = TFSBR;
  using Table = TFAT16;
  using Directory = TDirEntrySectorsFAT16;
  using DirEntry = TDirEntryFAT16;
  using Cluster = uint16_t;
  static bool ReadBoot(TSectorDevice& device, std::unique_ptr<TFSBR>& boot) {
    return ReadFAT16BootSector(device, boot);
  }
  static uint32_t SectorsPerFAT(const TFSBR& boot) { return boot.BPB.SectorsPerFAT; }
  //! The fixed root, which is no cluster: nothing is marked walked.
  static Directory Root(TSectorDevice& device, TFAT16& fat, const TFSBR& boot,
                        std::unordered_set<uint32_t>& /*walked*/) {
    return Directory(device, 2, fat, boot, true);
  }
  static Directory Subdirectory(TSectorDevice& device, Cluster cluster, TFAT16& fat,
                                const TFSBR& boot) {
    return Directory(device, cluster, fat, boot, false);
  }
  static Cluster FirstCluster(const TDirEntryFAT16& entry) { return entry.FirstCluster; }
};

struct TFAT32Counting {
  using Boot = TExtFSBR;
  using Table = TFAT32;
  using Directory = TDirEntrySectorsFAT32;
  using DirEntry = TDirEntryFAT32;
  using Cluster = uint32_t;
  static bool ReadBoot(TSectorDevice& device, std::unique_ptr<TExtFSBR>& boot) {
    return ReadFAT32BootSector(device, boot);
  }
  static uint32_t SectorsPerFAT(const TExtFSBR& boot) { return boot.BPB.BigSectorsPerFat; }
  //! The root's chain from its start cluster, which is marked walked.
  static Directory Root(TSectorDevice& device, TFAT32& fat, const TExtFSBR& boot,
                        std::unordered_set<uint32_t>& walked) {
    const uint32_t rootCluster = boot.BPB.RootDirStartCluster;
    walked.insert(rootCluster);
    return Directory(device, rootCluster, fat, boot);
  }
  static Directory Subdirectory(TSectorDevice& device, Cluster cluster, TFAT32& fat,
                                const TExtFSBR& boot) {
    return Directory(device, cluster, fat, boot);
  }
  static Cluster FirstCluster(const TDirEntryFAT32& entry) { return FirstClusterOf(entry); }
};

//! The FAT counter: walks the directories from the root, each directory once and at most
//! kMaxFATCountDepth levels deep, counting files and folders; a directory ends at its first
//! free entry (first name byte 0), as the format says.
template <typename Counting>
class TNTFATFileEnumBase : public TNTFileEnumType {
 public:
  explicit TNTFATFileEnumBase(std::string_view aVolume);
  TNTFATFileEnumBase(std::string_view aVolume, std::unique_ptr<TSectorDevice> device);
  ~TNTFATFileEnumBase() override;
  void GetFileInfo(int64_t& TotalFiles, int64_t& TotalDirectories) override;
  //! The count itself, on the structures already read (no volume handle needed).
  void CountDevice(int64_t& TotalFiles, int64_t& TotalDirectories);

 private:
  void init();
  void walk(typename Counting::Directory& directory, int level, int64_t& files, int64_t& dirs);

  std::unique_ptr<typename Counting::Boot> fSBR;
  std::unique_ptr<typename Counting::Table> fFAT;
  int64_t fTotalFrags = 0;
  int64_t position_ = 0;
  bool cancel_ = false;
  std::unordered_set<uint32_t> walked_;
  //! Directory sectors read by this count, and the most a sound volume can hold.
  int64_t sectorsRead_ = 0;
  int64_t readBudget_ = 0;
};

class TNTFAT16FileEnumType : public TNTFATFileEnumBase<TFAT16Counting> {
 public:
  using TNTFATFileEnumBase::TNTFATFileEnumBase;
};

class TNTFAT32FileEnumType : public TNTFATFileEnumBase<TFAT32Counting> {
 public:
  using TNTFATFileEnumBase::TNTFATFileEnumBase;
};

//! The deepest directory level a FAT count walks into (a damaged volume may nest without end).
constexpr int kMaxFATCountDepth = 128;

}  // namespace nimbrel
