// The program's own FAT checker (the "FAT Test" of the Windows 9x family): one run over one FAT12,
// FAT16 or FAT32 volume, in phases. Reading the boot sector, its backup and FSINFO
// (FatCheckBoot.cpp); the FAT copies, chains, the read test of free clusters and lost clusters
// (FatCheckTables.cpp); short and long names (FatCheckNames.cpp); the directory tree and the file
// checks (FatCheckTree.cpp); the destructive write test (FatWriteTest.cpp); the I/O with its change
// cache (FatCheckIO.cpp) and the order of the phases, messages and aborts (FatChecker.cpp).
//
// Every disk access goes through ScanDiskIO's operation table, so a test or a fuzzer can put an
// in-memory device behind it. Repairs are queued and reach the disk only at the end of a run that
// ended normally; an aborted run writes nothing that was queued (changes written at once, with
// "Immediate Write" or by the write test, stay, each written whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tools/scandisk/ScanDiskIO.h"

namespace nimbrel {

class TParams;

namespace fatcheck {

//! The checker's messages: "{}" takes the next argument; "{:x}", "{:02x}", "{:10}", "{:03}",
//! "{:o}" give hex, zero fill, width and octal to numbers.
std::string FormatArg(std::string_view spec, int64_t value);
std::string FormatArg(std::string_view spec, uint64_t value);
std::string FormatArg(std::string_view spec, std::string_view value);

using TFormatValue = std::variant<int64_t, uint64_t, std::string_view>;
std::string FatFormatValues(std::string_view pattern, std::span<const TFormatValue> values);

template <class T>
TFormatValue ToFormatValue(const T& arg) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(arg);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(arg);
  } else {
    return std::string_view(arg);
  }
}

template <class... Args>
std::string FatFormat(std::string_view pattern, const Args&... args) {
  const TFormatValue values[] = {TFormatValue{}, ToFormatValue(args)...};
  return FatFormatValues(pattern, std::span<const TFormatValue>(values).subspan(1));
}

//! The run's settings, read from the test's parameters.
struct TFatRunSettings {
  uint16_t IoRetries = 3;
  bool Verify = true;
  bool ReadTest = true;
  bool WriteTest = false;
  bool Verbose = false;
  bool Interactive = false;
  bool ReclaimUnused = true;
  bool ImmediateWrite = false;
  bool NoWrite = false;
  std::string PatternChars = std::string("\xA5\x0F\xF0\x00\xFF", 5);
  bool CheckCompareFats = true;
  bool CheckFileNames = true;
  bool CheckFileDates = true;
  bool CheckDuplicateNames = true;
  bool CheckCrossLinks = true;
  //! The default answers of the prompts, from the choice groups.
  int32_t CompareFatsChoice = 2;
  int32_t FileNamesChoice = 3;
  int32_t FileDatesChoice = 2;
  int32_t DuplicateNamesChoice = 6;
  int32_t CrossLinksChoice = 2;
};

//! Reads the settings and applies the adjustments: "Write Test" off with "No Write", "Read
//! Test" on with "Write Test".
TFatRunSettings ReadRunSettings(const TParams& params);

//! What the checker reports to; each Cancel answer true aborts the run.
struct TFatEvents {
  std::function<void(const std::string&text, bool&cancel)> Info, Warning, Error, Fatal;
  //! Only asked when "Interactive" is on; choice comes preset to the default.
  std::function<void(const std::string& text, const std::vector<std::string>& options,
                     int32_t& choice)>
      Prompt;
  std::function<void(float fraction, const std::string& phase, bool& cancel)> Progress;
  //! The step check before every transfer; false aborts the run ("Cancelled by user").
  std::function<bool()> Step;
};

//! The silent abort of a run; only the driver catches it and nothing shows its text.
class EFatAbort : public std::exception {
 public:
  explicit EFatAbort(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

//! The run's memory: zero-filled blocks of trivially destructible objects, freed all at once.
class TFatArena {
 public:
  template <class T>
  std::span<T> NewArray(size_t count) {
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>);
    if (count == 0) return {};
    void* block = Allocate(count * sizeof(T), alignof(T));
    return {static_cast<T*>(block), count};
  }
  template <class T>
  T* New() {
    return NewArray<T>(1).data();
  }
  //! A copy of the text, alive until Clear.
  std::string_view NewString(std::string_view text);
  void Clear();
  size_t BytesInUse() const { return used_; }

 private:
  void* Allocate(size_t size, size_t alignment);
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t blockFree_ = 0;
  std::byte* next_ = nullptr;
  size_t used_ = 0;
};

struct TFatFile;

//! One cluster of the table.
struct TFatEntry {
  uint32_t Value = 0;
  uint32_t Reserved = 0;
  const TFatFile* Owner = nullptr;
  uint32_t Prev = 0;
};

//! One directory entry of the tree.
struct TFatFile {
  uint8_t DirEntry[32];
  std::string_view Lfn;
  bool HasLfn;
  int64_t Offset;
  TFatFile* Parent;
  TFatFile* Next;
  TFatFile* First;
  TFatFile* NextInScan;
};

//! The volume geometry of a run.
struct TFatFileSystem {
  uint32_t NumFats = 0;
  int64_t FatStart = 0;
  uint32_t FatSize = 0;
  uint32_t FatBits = 0;
  uint32_t EffFatBits = 0;
  uint32_t RootCluster = 0;
  int64_t RootStart = 0;
  uint32_t RootEntries = 0;
  int64_t DataStart = 0;
  uint32_t ClusterSize = 0;
  uint32_t Clusters = 0;
  int64_t FsInfoStart = 0;
  int32_t FreeClusters = -1;
  int64_t BackupBootStart = 0;
  std::span<TFatEntry> Fat;
};

//! What the subject of a run is: a volume by drive index, or a partition of a hard drive.
struct TFatSubject {
  bool Partition = false;
  uint8_t DriveIndex = 0;
  uint8_t DriveNo = 0;
  int64_t StartOffset = 0;
};

//! What a finished run found and did, for its verdict line.
struct TFatRunOutcome {
  bool Completed = false;    //!< no abort
  bool Findings = false;     //!< a warning or an error in the first pass
  bool Written = false;      //!< queued repairs reached the disk
  bool VerifyClean = false;  //!< the verification pass ran and found nothing
  bool VerifyRan = false;
  //! The run ended on a fatal finding about the volume (not a cancel, not a failed transfer).
  bool FatalFinding = false;
  int64_t FreeClusters = -1;
};

//! One run of the own checker.
class TFatCheck {
 public:
  TFatCheck(TFatRunSettings settings, TFatEvents events);
  ~TFatCheck();
  TFatCheck(const TFatCheck&) = delete;
  TFatCheck& operator=(const TFatCheck&) = delete;

  //! The whole run: opens the subject, the phases, closes; false after an abort or when the
  //! subject could not be opened. Never raises EFatAbort.
  bool Run(const TFatSubject& subject);
  const TFatRunOutcome& Outcome() const { return outcome_; }

  // ---- the phase table and progress (FatChecker.cpp) ----
  struct TPhase {
    std::string Name;
    uint32_t Weight = 0;
    uint32_t Start = 0;
  };
  const std::vector<TPhase>& Phases() const { return phases_; }
  uint32_t PhaseTotal() const { return total_; }
  //! Reports progress of a phase; answers the handler's Cancel.
  bool FatProgress(int phase, float fraction);

  // ---- messages (FatChecker.cpp) ----
  void FatInfo(const std::string& text);
  void FatWarning(const std::string& text);
  void FatError(const std::string& text, bool cancel);
  [[noreturn]] void FatFatal(const std::string& text);
  int32_t FatPrompt(const std::string& text, const std::vector<std::string>& options,
                    int32_t defaultAnswer);
  void FatCheckStep();
  [[noreturn]] void Abort(const std::string& text);

  // ---- I/O and the change cache (FatCheckIO.cpp) ----
  void FsOpen(const TFatSubject& subject);
  bool FsRead(uint32_t size, void* buffer, int64_t position);
  bool FsWrite(uint32_t size, const void* data, bool immediate, int64_t position);
  bool FsTest(uint32_t size, int64_t position);
  //! Writes the queued changes oldest first; a failed write restores what was written before
  //! and aborts the run.
  void FsFlush();
  void FsClose();
  void FsAbandon();
  size_t PendingChanges() const { return changes_.size(); }

  // ---- boot sector (FatCheckBoot.cpp) ----
  void ReadBootSector();
  const TFatFileSystem& Fs() const { return fs_; }

  // ---- FAT tables (FatCheckTables.cpp) ----
  static bool IsEndMarker(uint32_t value, uint32_t fatMask) { return value >= (fatMask | 0xFF8); }
  uint32_t FatMask() const;
  uint32_t EndMarker() const { return FatMask() | 0xFF8; }
  uint32_t BadMarker() const { return FatMask() | 0xFF7; }
  TFatEntry GetFatEntry(const uint8_t* fat, size_t fatBytes, uint32_t cluster) const;
  void SetFat(uint32_t cluster, int64_t value);
  void MarkBadCluster(uint32_t cluster) { SetFat(cluster, -2); }
  bool BadCluster(uint32_t cluster) const;
  int64_t NextCluster(uint32_t cluster);
  int64_t ClusterStart(uint32_t cluster) const;
  const TFatFile* GetOwner(uint32_t cluster) const;
  void SetOwner(uint32_t cluster, const TFatFile* owner);
  void ReadFat();
  void ScanUnusedClusters();
  void FreeUnusedClusters();
  void ReclaimUnusedChains();
  //! pattern: FatFormat text with the counter, e.g. "FSCK{:04}REC". The root is read once per
  //! phase 4 (the free slots and names kept); -1 when a FAT12/16 root has no free slot.
  int64_t AllocRootDirEntry(std::string_view pattern);
  uint32_t UpdateFreeCount();
  //! After the last pass: the FSINFO free count written again when the pass changed the table
  //! (silently: it is the end of a repair already reported).
  void RefreshFreeCount();

  // ---- names (FatCheckNames.cpp) ----
  static std::string RenderShortName(const uint8_t* name);
  static std::string ConvertUnicodeName(const char16_t* chars, size_t count);
  bool BadName(const uint8_t* name) const;
  void LfnAddSlot(const uint8_t* slot, int64_t position);
  //! The long name; false when there is none.
  bool LfnGet(const uint8_t* entry, std::string_view& name);
  void LfnReset();
  void ClearLfnSlots(size_t first, size_t last);
  static uint8_t ShortNameChecksum(const uint8_t* name);

  // ---- the tree (FatCheckTree.cpp) ----
  bool ScanRoot();
  std::string PathName(const TFatFile* file);
  uint32_t FileStart(const TFatFile* file) const;
  void SetFileStart(TFatFile* file, uint32_t cluster);
  void SetFileFirstByte(TFatFile* file, uint8_t value);
  void SetFileAttr(TFatFile* file, uint8_t value);
  void SetFileSize(TFatFile* file, uint32_t size);
  TFatFile* RootList() const { return root_; }
  static bool IsSystemFile(std::string_view name, bool withSwapFiles);

  // ---- write test (FatWriteTest.cpp) ----
  void WriteTest();
  bool PatternTestCluster(uint32_t cluster);
  uint32_t NearestFreeCluster(uint32_t cluster) const;
  bool CopyCluster(uint32_t from, uint32_t to);

 private:
  struct TFatChange {
    std::vector<uint8_t> Data;
    int64_t Position;
  };

  // boot
  void CheckBackupBoot(uint8_t* boot, uint32_t sectorSize, uint32_t reserved);
  void CheckFsInfo(uint8_t* boot, uint32_t sectorSize, uint32_t reserved);
  void DumpBootSector(const uint8_t* boot);
  // io
  bool TransferRead(void* buffer, int64_t alignedStart, uint32_t alignedSize);
  bool TransferWrite(const void* buffer, int64_t alignedStart, uint32_t alignedSize);
  bool WriteNow(uint32_t size, const void* data, int64_t position);
  // tables
  void TagFreeChains(const TFatFile* dummy);
  void TagChainFrom(uint32_t head, const TFatFile* dummy);
  void ReadRootSlots();
  struct TRootSlots {
    std::vector<int64_t> Free;  //!< free root slots, in order
    size_t Next = 0;
    std::unordered_set<std::string> Names;  //!< the 11 name bytes of every root entry
    uint32_t Last = 0;                      //!< FAT32: the last root cluster
    uint32_t Search = 0;                    //!< FAT32: where the search for a free cluster goes on
  };
  std::unique_ptr<TRootSlots> rootSlots_;
  bool fsInfoFresh_ = false;
  bool freeCountKept_ = false;  //!< the FSINFO count is right or was corrected by this run
  // tree
  //! slot: the 32 bytes read at position (unused for the FAT32 root, position 0).
  void AddFile(TFatFile**& tail, TFatFile* parent, int64_t position, const uint8_t* slot);
  bool ScanDir(TFatFile* dir);
  bool ScanSubdirs(TFatFile* dir);
  bool CheckDir(TFatFile*& list, TFatFile* dir, bool dotsExpected);
  bool CheckDots(TFatFile* file, bool dotsExpected);
  bool CheckFiles(TFatFile* list);
  bool CheckFile(TFatFile* file);
  //! Copies at most limit clusters of the shared chain; copied: how many the file's chain gained.
  bool CopyChainData(TFatFile* file, uint32_t prev, uint64_t limit, uint64_t& copied);
  void TestFile(TFatFile* file);
  void CheckDates(TFatFile* file);
  void CheckTime(TFatFile* file, int position, const char* label);
  void CheckDate(TFatFile* file, int position, const char* label);
  //! The clusters of the file's chain that it owns lose their owner (from its start on).
  void ReleaseChain(const TFatFile* file);
  void DropFile(TFatFile* file);
  void TruncateFile(TFatFile* file, uint32_t keep);
  void AutoRename(TFatFile* file);
  [[noreturn]] void RenameFile(TFatFile* file);
  void EndChainAt(TFatFile* file, uint32_t prev);
  bool IsFat32Root(const TFatFile* file) const { return file->Offset == 0; }
  void RelinkCluster(TFatFile* file, uint32_t prev, uint32_t cluster);

  TFatRunSettings settings_;
  TFatEvents events_;
  TFatRunOutcome outcome_;
  std::vector<TPhase> phases_;
  uint32_t total_ = 0;
  bool verificationPass_ = false;
  bool findings_ = false;
  bool transferFailed_ = false;
  bool fatal_ = false;

  TDriveHandle handle_;
  std::vector<TFatChange> changes_;
  //! The changes on each 512-byte sector, oldest first (indexes into changes_).
  std::unordered_map<int64_t, std::vector<uint32_t>> changeIndex_;
  void ClearChanges();
  TFatFileSystem fs_;
  TFatArena arena_;
  std::vector<uint8_t> boot_;

  // long names
  int32_t lfnSlot_ = -1;
  uint8_t lfnChecksum_ = 0;
  std::vector<char16_t> lfnUnicode_;
  std::vector<int64_t> lfnOffsets_;
  // tree
  TFatFile* root_ = nullptr;
  TFatFile* scanTail_ = nullptr;
  uint64_t clustersProcessed_ = 0;
  uint32_t copySearch_ = 2;
};

//! The process-wide counter of names made by AllocRootDirEntry (FSCK0000.REC, ...).
uint32_t& ReclaimNameCounter();

}  // namespace fatcheck
}  // namespace nimbrel
