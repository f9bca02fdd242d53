// The file-scan tool base and what it works with:
//   - TtalvoFileDetails / TtalvoFilesFound: a found file and the list of them, with running byte
//     totals (all, selected, checked, per group), sorting, a table view (IDBEnumerator) and a
//     binary file form;
//   - TtalvoFilesOptions: where to search, which masks to take and skip, which folders to skip,
//     how to remove; kept in the registry under a key of the tool below HKEY_CURRENT_USER and
//     merged with the tool's XML defaults by version;
//   - TtalvoFileTool: runs the file search over the tool's lists with its own callbacks,
//     pre-counts each search path for progress, and removes found items through the
//     change-tracking facade.
//
// Removal is guarded: an item is removed only when the tool's last scan saw that very path
// (a list loaded from a file proves nothing about the disk), and never when a folder on its
// way from the drive root is a link, so nothing outside the searched tree is touched.
// Main thread only; the one cross-thread signal is the named flag "FileTool.GetFilesCount".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "helpers/talvoFileSearch.h"
#include "platform/datetime.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoToolStatesXML.h"

namespace nimbrel {

//! The flag that stops a running pre-count (and marks a scan as finished), shared by every file
//! tool of the process.
constexpr std::string_view kFileToolCountFlag = "FileTool.GetFilesCount";

using TNotifyEvent = std::function<void(void* sender)>;
using TtalvoFileProgressEvent = TtalvoOnProgressEvent;
using TOnNewSearchPathEvent = std::function<void(void* sender, int32_t searchPathIndex)>;
using TOnFolderFound =
    std::function<void(void* sender, const std::string& folder, bool& skipSubfolders)>;

enum class TtalvoFileCollectionSortBy : uint8_t {
  srt_FilePath,
  srt_FileName,
  srt_FileExt,
  srt_FileSize,
  srt_LastWrite,
  srt_LastAccess,
  srt_Creation,
  srt_Version,
  srt_AltFileName,
  srt_Attribs,
  srt_GroupID
};
//! The stored "no sort column" value.
constexpr uint8_t kNoSortColumn = 255;
std::string SortByName(uint8_t value);
//! nullopt for a text that names no value ("None" is kNoSortColumn).
std::optional<uint8_t> SortByFromName(std::string_view name);
std::string ChangeMethodName(TtalvoChangeMethod value);
std::optional<TtalvoChangeMethod> ChangeMethodFromName(std::string_view name);

class TtalvoFilesFound;

// ---- Found file --------------------------------------------------------------------------------

class TtalvoFileDetails : public TtalvoItemFound {
 public:
  explicit TtalvoFileDetails(TtalvoItemsFound* collection) : TtalvoItemFound(collection) {}

  void Assign(const TtalvoItemFound& source) override;

  uint32_t Attributes = 0;
  TDateTime LastWriteTime = -1.0;
  TDateTime CreationTime = -1.0;
  TDateTime LastAccessTime = -1.0;
  std::string FileName;
  std::string FilePath;
  std::string AlternateFileName;
  int32_t CRC = 0;
  uint32_t Reserved0 = 0;
  uint32_t Reserved1 = 0;

  int64_t Size() const { return FSize; }
  //! Keeps the list's totals and the group's size.
  void SetSize(int64_t value);
  std::string FullName() const { return FilePath + FileName; }
  //! MD5 text of FilePath + FileName + AlternateFileName in ANSI: the key in stored tables.
  std::string Hash() const;

  //! Texts up to the first NUL, at most the array's length (260, 2048, 14).
  void SetFileNameFromArray(const char16_t* chars, size_t length = 260);
  void SetFilePathFromArray(const char16_t* chars, size_t length = 2048);
  void SetAltFileNameFromArray(const char16_t* chars, size_t length = 14);

  void SetChecked(bool value) override;
  void SetSelected(bool value) override;
  void SetGroupID(int32_t value) override;
  //! Column 0: the file's small icon in the system image list, asked of the shell for the full
  //! name once and kept as the item's image index; -1 (asked again next time) while the shell
  //! answers none (the file is not there). Other columns: -1. The list number is not looked at.
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  //! The icon of the file's type (its large icon in the system image list) as the bytes of an
  //! .ico file; empty when the file is not there. fileName is cut to 511 characters. The icons a
  //! program file holds itself are not read: index is not looked at.
  std::string GetItemIcon(const std::string& fileName, int32_t index) override;
  int32_t GetItemIconAux() { return 0; }
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;

 private:
  friend class TtalvoFilesFound;
  TtalvoFilesFound* Files() const;
  int64_t FSize = 0;
};

// ---- Found-file list ---------------------------------------------------------------------------

class TtalvoFilesFound : public TtalvoItemsFound, public IDBEnumerator {
 public:
  using TCompare =
      std::function<int32_t(TtalvoFileCollectionSortBy, TtalvoFileDetails&, TtalvoFileDetails&)>;

  //! With loadIcons, Images is the system image list of small icons and StateImages the one of
  //! large icons (both only shared: the system's lists stay as they are).
  explicit TtalvoFilesFound(TItemFactory itemClass = ItemClass<TtalvoFileDetails>(),
                            bool loadIcons = false);
  ~TtalvoFilesFound() override;

  //! Typed as the list's item class, a found file or a descendant (never null).
  TtalvoFileDetails* Add() { return ItemAs<TtalvoFileDetails>(TtalvoItemsFound::Add()); }
  TtalvoFileDetails* Insert(int32_t index) {
    return ItemAs<TtalvoFileDetails>(TtalvoItemsFound::Insert(index));
  }
  TtalvoFileDetails* Items(int32_t index) {
    return ItemAs<TtalvoFileDetails>(TtalvoItemsFound::Items(index));
  }
  void Clear() override;

  TtalvoFileCollectionSortBy SortedBy() const { return FSortedBy; }
  int64_t TotalSizeBytes = 0;
  int64_t TotalBytesSelected = 0;
  int64_t TotalBytesChecked = 0;
  std::string TableName = "FilesFound";

  virtual int64_t GetSizePerGroup(int32_t groupId);
  bool voHeaderVisible() override { return false; }

  virtual int32_t Compare(TtalvoFileCollectionSortBy sortBy, TtalvoFileDetails& item1,
                          TtalvoFileDetails& item2);
  virtual void Sort(TtalvoFileCollectionSortBy sortBy, const TCompare& compare);
  void SortByFilePath() { SortWith(TtalvoFileCollectionSortBy::srt_FilePath); }
  void SortByFileName() { SortWith(TtalvoFileCollectionSortBy::srt_FileName); }
  void SortByFileSize() { SortWith(TtalvoFileCollectionSortBy::srt_FileSize); }
  void SortByLastWrite() { SortWith(TtalvoFileCollectionSortBy::srt_LastWrite); }
  void SortByLastAccess() { SortWith(TtalvoFileCollectionSortBy::srt_LastAccess); }
  void SortByLastCreation() { SortWith(TtalvoFileCollectionSortBy::srt_Creation); }
  void SortByAltFileName() { SortWith(TtalvoFileCollectionSortBy::srt_AltFileName); }
  void SortByFileAttributes() { SortWith(TtalvoFileCollectionSortBy::srt_Attribs); }
  void SortByGroup() { SortWith(TtalvoFileCollectionSortBy::srt_GroupID); }

  //! Writes the binary form through a temporary file and a rename; a file that cannot be
  //! written is ignored.
  void SaveToFile(const std::string& fileName) override;
  //! Reads the binary form. Every count and length is checked against the bytes left; a file
  //! that cannot be read, is truncated or damaged leaves the list as it was.
  void LoadFromFile(const std::string& fileName) override;
  //! The binary form of the list, and its reader (false, list unchanged, for damaged bytes).
  //! Texts of up to 32,767 UTF-16 units each round-trip; an item with a longer one (no Windows
  //! name is) is left out of the form, never the others with it.
  std::string SaveToBytes();
  bool LoadFromBytes(std::string_view bytes);

  // IDBEnumerator.
  std::string GetTableName() override { return TableName; }
  int32_t GetFieldCount() override { return 13; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 12; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return FCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || FEof; }
  bool IsEmpty() override { return Count() == 0; }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(FCurrentRecordNo + 1); }

 protected:
  //! A deleted item takes its size out of the totals and its group.
  void DoRemoveItemVisual(TtalvoItemFound* item) override;

 private:
  friend class TtalvoFileDetails;
  void SortWith(TtalvoFileCollectionSortBy sortBy);
  void QuickSort(int32_t l, int32_t r, TtalvoFileCollectionSortBy sortBy, const TCompare& compare);
  TGroupIDsRec* GroupRecordOf(int32_t groupId);
  TtalvoFileDetails& Current();

  TtalvoFileCollectionSortBy FSortedBy = TtalvoFileCollectionSortBy::srt_FilePath;
  std::unique_ptr<IItemImageList> FSmallIcons;
  std::unique_ptr<IItemImageList> FLargeIcons;
  bool FEof = true;
  int32_t FCurrentRecordNo = -1;
};

// ---- Option lists ------------------------------------------------------------------------------

enum class TtalvoInclusionType : uint8_t { itInclude, itExclude };

struct TSearchPathItem {
  std::string Path;
  std::string Description;
  bool Selected = false;
  bool SubFolders = false;
  uint16_t Version = 0;
};

class TSearchPaths {
 public:
  TSearchPathItem& Add() { return items_.emplace_back(); }
  TSearchPathItem& Insert(int32_t index);
  TSearchPathItem& Items(int32_t index) { return items_.at(static_cast<size_t>(index)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }
  int32_t IndexOf(std::string_view path) const;
  bool PathExists(std::string_view path) const { return IndexOf(path) >= 0; }
  std::vector<std::string> Paths() const;

 private:
  std::vector<TSearchPathItem> items_;
};

struct TFileMaskItem {
  std::string Mask;
  std::string Description;
  bool Selected = false;
  uint16_t Version = 0;
};

class TFileMasks {
 public:
  TFileMaskItem& Add() { return items_.emplace_back(); }
  TFileMaskItem& Insert(int32_t index);
  TFileMaskItem& Items(int32_t index) { return items_.at(static_cast<size_t>(index)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }
  void Delete(int32_t index) { items_.erase(items_.begin() + index); }
  int32_t IndexOf(std::string_view mask) const;
  //! True when any mask is selected.
  bool Selected() const;
  std::vector<std::string> Masks() const;

 private:
  std::vector<TFileMaskItem> items_;
};

class TFoldersCollection;

class TFoldersItem : public TtalvoExtendedItemWDelay {
 public:
  explicit TFoldersItem(TtalvoItemsFound* collection) : TtalvoExtendedItemWDelay(collection) {}

  const std::string& Location() const { return FLocation; }
  void SetLocation(const std::string& value);
  std::string Description;
  uint16_t Version = 0;
  bool GetSubFolders();
  void SetSubFolders(bool value);
  int64_t Size() const { return FSize; }
  void SetSize(int64_t value) { FSize = value; }
  bool Calculating() const { return FCalculating; }

  int32_t GetHeight() override { return 18; }
  std::string GetTextData(int32_t column) override;
  void DoItemChanged() override;
  //! Measures the folder's bytes (into sub-folders only with SubFolders); -1 when stopped.
  virtual void CalculateSize();

 private:
  TFoldersCollection* Folders() const;
  std::string FLocation;
  bool FSubFolders = false;
  int64_t FSize = -1;
  bool FCalculating = false;
};

class TFoldersCollection : public TtalvoExtendedItems {
 public:
  TFoldersCollection() : TtalvoExtendedItems(ItemClass<TFoldersItem>()) {}

  TFoldersItem* Add();
  TFoldersItem* Insert(int32_t index);
  TFoldersItem* Items(int32_t index) {
    return ItemAs<TFoldersItem>(TtalvoItemsFound::Items(index));
  }
  int32_t IndexOf(std::string_view path);
  std::vector<std::string> Locations();
  void CalculateSizes();

  int32_t GetColumnCount() override { return 3; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  TtalvoFileProgressEvent OnCalcItem;
  TNotifyEvent OnCalcBegin, OnCalcEnd, OnItemCalcBegin, OnItemCalcEnd;
  bool Calculated = false;

  void DoCalcBegin() {
    if (OnCalcBegin) OnCalcBegin(this);
  }
  void DoCalcEnd() {
    if (OnCalcEnd) OnCalcEnd(this);
  }
  void DoCalcItem(TFoldersItem* item);
  void DoItemCalcBegin(TFoldersItem* item) {
    if (OnItemCalcBegin) OnItemCalcBegin(item);
  }
  void DoItemCalcEnd(TFoldersItem* item) {
    if (OnItemCalcEnd) OnItemCalcEnd(item);
  }
};

//! Index of the first checked entry whose location with a trailing backslash occurs in path
//! (ignoring case); -1 when none.
int32_t FindFolderIndex(std::string_view path, TFoldersCollection* folders);
//! The same over the selected search paths.
int32_t FindSearchPathIndex(std::string_view path, TSearchPaths* searchPaths);

// ---- Options -----------------------------------------------------------------------------------

class TtalvoFilesOptions {
 public:
  explicit TtalvoFilesOptions(std::string optionsKey = {});
  virtual ~TtalvoFilesOptions() = default;
  TtalvoFilesOptions(const TtalvoFilesOptions&) = delete;
  TtalvoFilesOptions& operator=(const TtalvoFilesOptions&) = delete;

  std::string OptionsKey;
  int32_t Version = 0;
  TSearchPaths& SearchPaths() { return FSearchPaths; }
  TFileMasks& FileMasks() { return FFileMasks; }
  TFoldersCollection& FoldersToInclude() { return FFoldersToInclude; }
  TFoldersCollection& SearchFolders() { return FSearchFolders; }
  TFileMasks& FileMasksToExclude() { return FFileMasksToExclude; }
  TFoldersCollection& FoldersToExclude() { return FFoldersToExclude; }
  TtalvoChangeMethod ChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  //! The byte as stored: 255 is "none".
  int32_t GetLastSortedColumn() const { return FLastSortedColumn; }
  void SetLastSortedColumn(int32_t value) {
    FLastSortedColumn = static_cast<uint8_t>(value & 0xFF);
  }
  bool SaveUndo = false;
  std::vector<std::string> FilesMarkedForRebootAction;

  virtual std::string XMLOptionsFileName();
  virtual void Clear();
  virtual void GetSearchPaths(std::vector<std::string>& list, bool onlySelected);
  virtual void GetFileMasks(std::vector<std::string>& list, bool onlySelected);
  virtual void GetFoldersToInclude(std::vector<std::string>& list, bool onlyChecked);
  virtual void GetFileMasksToExclude(std::vector<std::string>& list, bool onlySelected);
  virtual void GetFoldersToExclude(std::vector<std::string>& list, bool onlyChecked);
  virtual void Load();
  virtual void Save();
  virtual void Refresh();
  //! Each tool's options class reads its XML defaults here; the base reads nothing.
  virtual void LoadFromXML() {}
  virtual void SaveToXML() {}
  virtual void LoadPrevBootActionFiles() {}
  virtual bool SynchronizeWith(TtalvoFilesOptions* defaults);
  virtual void ResetToDefaults() { LoadFromXML(); }
  virtual void DeleteMask(TtalvoInclusionType type, std::string_view mask);
  virtual bool AddMask(TtalvoInclusionType type, const std::string& mask,
                       const std::string& description, bool selected);
  virtual bool EditMask(TtalvoInclusionType type, std::string_view oldMask,
                        const std::string& newMask, const std::string& description, bool selected);
  virtual void SelectAllMasks(TtalvoInclusionType type);
  virtual void UnSelectAllMasks(TtalvoInclusionType type);
  virtual TFoldersItem* AddFolder(TtalvoInclusionType type, const std::string& path,
                                  const std::string& description, bool selected);
  virtual void SelectAllFolders(TtalvoInclusionType type);
  virtual void UnSelectAllFolders(TtalvoInclusionType type);
  bool IsSubFolderOfExisting(TtalvoInclusionType type, std::string_view path);

  //! The root ("C:\") of every fixed drive, in drive-letter order.
  static void GetDefaultSearchPaths(std::vector<std::string>& list);

 private:
  TFileMasks& MasksOf(TtalvoInclusionType type) {
    return type == TtalvoInclusionType::itInclude ? FFileMasks : FFileMasksToExclude;
  }
  TFoldersCollection& FoldersOf(TtalvoInclusionType type) {
    return type == TtalvoInclusionType::itInclude ? FSearchFolders : FFoldersToExclude;
  }

  TSearchPaths FSearchPaths;
  TFileMasks FFileMasks;
  TFoldersCollection FFoldersToInclude;
  TFoldersCollection FSearchFolders;
  TFileMasks FFileMasksToExclude;
  TFoldersCollection FFoldersToExclude;
  uint8_t FLastSortedColumn = static_cast<uint8_t>(TtalvoFileCollectionSortBy::srt_FileName);
};

//! Makes the options object of a tool.
using TtalvoFilesOptionsClass = std::function<std::unique_ptr<TtalvoFilesOptions>()>;

// ---- Pre-count ---------------------------------------------------------------------------------

//! Counts the files below folder (and their bytes), leaving out reparse points and the component
//! store (Windows\WinSxs). Checks the flag "FileTool.GetFilesCount" every 25 entries and stops
//! when it is set. A drive root other than the system drive (or any root before Windows Vista)
//! is counted by the volume counter: its files (not its folders), with the volume's used bytes;
//! a volume the counter gives no count for is walked like a folder.
int32_t PreCountFiles(std::string_view folder, int64_t* totalBytes = nullptr,
                      bool recursive = true);
//! The bytes of the files below folder as the pre-count's folder walk finds them, for a drive
//! root too (never the volume's used bytes); stops at the flag "FileTool.GetFilesCount".
int64_t FolderByteTotal(std::string_view folder, bool recursive);

//! The folder lists as the search matches them: fragments that hold for a folder wherever they
//! occur in its path (case-insensitive; "sendto\" excludes "C:\Users\a\SendTo\" and everything
//! below it). Every entry ends with a backslash; empty entries are dropped.
std::vector<std::string> SearchFolderFragments(const std::vector<std::string>& folders);

// ---- Tool base ---------------------------------------------------------------------------------

class TtalvoFileTool : public TtalvoToolObject {
 public:
  TtalvoFileTool();
  ~TtalvoFileTool() override;

  std::string ClassName() const override { return "TtalvoFileTool"; }

  // Lists the search runs on; descendants fill them before StartScan.
  std::vector<std::string> SearchPaths, FileMasks, FoldersToInclude, FileMasksToExclude,
      FoldersToExclude;

  TNotifyEvent OnSearchBegin, OnSearchDone, OnRemoveBegin, OnRemoveDone, OnPreSearchBegin,
      OnPreSearchEnd, OnPreSearchProgress;
  TtalvoFileProgressEvent OnSearchProgress, OnSearchPathProgress, OnRemoveProgress;
  TOnNewSearchPathEvent OnNewSearchPath;
  TOnFolderFound OnFolderFound;

  int32_t CurrentPathIndex = 0;
  int32_t CurrentPathMax = 0;
  int32_t CurrentPathPosition = 0;
  std::string CurrentSearchPath;
  std::string CurrentFileName;
  int32_t TotalItemsCount = 0;
  int32_t FoundItemsCount = 0;
  int32_t SelectedToRemove = 0;
  int64_t SpaceFreedPrev = 0;
  int32_t FilesFreedPrev = 0;
  int32_t RemovedInAdvance = 0;

  virtual std::string GetETA() { return FETA.GetETA(); }
  TtalvoETA& ETA() { return FETA; }
  virtual TtalvoFilesOptionsClass GetOptionsClass();
  virtual TtalvoFilesOptions* GetOptions() { return FOptions.get(); }
  virtual TtalvoFilesOptions* GetDefaultOptions() { return FDefaultOptions.get(); }
  virtual std::string GetToolName() = 0;
  virtual bool GetIsCancelled() { return FIsCancelled; }
  virtual void SetIsCancelled(bool value) { FIsCancelled = value; }
  virtual int64_t GetTotalBytes();
  virtual int64_t GetTotalBytesChecked();
  virtual int64_t GetTotalBytesSelected();
  virtual int32_t GetFilesCount();
  virtual TtalvoFilesFound* GetFiles() { return nullptr; }
  virtual TtalvoFilesFound* GetFilesRemoved() { return nullptr; }
  virtual int32_t GetGroupCount();
  virtual uint8_t GetProgressPercent() { return 0; }
  virtual int32_t FillSearchPaths(std::vector<std::string>* list) { return FillEmpty(list); }
  virtual int32_t FillFileMasks(std::vector<std::string>* list) { return FillEmpty(list); }
  virtual int32_t FillFoldersToInclude(std::vector<std::string>* list) { return FillEmpty(list); }
  virtual int32_t FillFileMasksToExclude(std::vector<std::string>* list) { return FillEmpty(list); }
  virtual int32_t FillFoldersToExclude(std::vector<std::string>* list) { return FillEmpty(list); }
  virtual TtalvoChangeMethod GetChangeMethod();
  virtual void SetChangeMethod(TtalvoChangeMethod value);

  // Search callbacks.
  virtual void DoSearchBegin();
  virtual void DoNewSearchPath(int32_t searchPathIndex);
  virtual void DoFolderFound(const std::string& folder, bool& skipSubfolders);
  virtual void DoFileFound(TFileSearchRec& rec, bool& cancel);
  virtual void CheckFile(TFileSearchRec& rec, bool& cancel);
  virtual void DoSearchDone();
  // Removal callbacks.
  virtual void DoRemoveBegin();
  virtual void RemoveItem(TtalvoItemFound* item, bool& cancel);
  virtual void DoRemoveDone();

  virtual void StartScan();
  virtual void StopScan();
  virtual void StopRemoval();
  virtual void LoadAndCheckNewOptions();
  virtual void SaveOptions();
  virtual void CheckWithNewOptions();
  virtual void ResetToDefaults();
  virtual void RemoveSelected();
  virtual void RemoveChecked();
  virtual void RemoveAll();
  virtual void RemoveNotSelected();
  virtual bool ValidateTool() { return true; }

  int32_t FilesRemovedInThisSession();
  int64_t SpaceFreedInThisSession();
  int64_t TotalBytesRemoved();
  int32_t TotalItemsRemoved();

  bool ChangeBegun() const { return FChangeBegun; }
  void SetChangeBegun(bool value);
  bool IsCancelled() { return GetIsCancelled(); }
  //! The pre-count stored with each search path by the last DoSearchBegin.
  const std::vector<int32_t>& PathCounts() const { return FPathCounts; }
  //! Whether the last scan saw this full name (file or folder) in the searched tree.
  bool ConfirmedByScan(std::string_view fullName) const;

 protected:
  //! Makes both option objects; descendants whose options class differs call it from their
  //! constructor.
  void CreateOptions();
  //! False when the item may not be touched: the last scan did not see it, or a folder on its
  //! way from the drive root is a link. The removal then goes through the guard of the search
  //! path the item was found below (platform::TreeGuard, docs/machine.md).
  bool SafeToRemove(const std::string& fullName) const;
  //! The guard of an entry the last scan met (rooted at the search path it was found below) and
  //! the file it saw (seen; unknown for folders); null when the scan met no such entry.
  const platform::TreeGuard* GuardOf(const std::string& fullName, platform::FileId& seen);
  //! The search callbacks bound to this tool's handlers (a match goes to CheckFile).
  TFileSearchEvents SearchEvents();

 private:
  static int32_t FillEmpty(std::vector<std::string>* list) {
    if (list == nullptr) return 1;
    list->clear();
    return 0;
  }
  void RemoveWith(TtalvoItemCanRemove canRemove, int32_t selected);

  std::unique_ptr<TtalvoFilesOptions> FOptions;
  std::unique_ptr<TtalvoFilesOptions> FDefaultOptions;
  TtalvoETA FETA;
  bool FIsCancelled = false;
  bool FChangeBegun = false;
  std::vector<int32_t> FPathCounts;
  //! What the last scan met of an entry: the file as it was, and the search path it was found
  //! below (the root of the removal's guard).
  struct TSeenEntry {
    platform::FileId Id;
    int32_t Root = -1;
  };
  std::unordered_map<std::string, TSeenEntry> FSeen;  // upper-case full names the last scan met
  std::map<int32_t, std::unique_ptr<platform::TreeGuard>> FGuards;  // by search path
};

}  // namespace nimbrel
