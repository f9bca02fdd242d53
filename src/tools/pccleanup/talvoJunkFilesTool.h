// The junk-file tool: the file-scan tool that finds junk files by search paths, masks, folders
// and file conditions, groups them and removes them. Its options are kept in the registry
// ("\software\talvo\Corvane\Junk File Tool") and filled from maintenance.xml as defaults.
//
// Three ways a scan is set up: StartScan (the user's options), StartScanWithDefaults (every fixed
// drive with the defaults) and StartScanTemp (the temporary folders, every file). Files inside a
// temporary folder or of size 0 may be taken whatever their name (DoFileFound, groups 0 and 2);
// the others when a mask matches and the attribute, age and in-use tests let them (CheckFile).
//
// The program's own temporary folder (ProgramTempFolder: maintenance.xml, the crowd-source data,
// disabled Startup entries) is never entered and nothing in it is taken. A file in use (one that
// cannot be opened exclusively) is left out whenever the set's SkipInUseFiles is on, also when it
// would be taken whatever its name.
//
// Main thread only; the named flag "TtalvoJunkFileTool.Scan" stops a running scan from anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/common/CancelEventHandler.h"
#include "tools/filetools/talvoFileTool.h"
#include "tools/pccleanup/talvoMaintenanceXML.h"

namespace nimbrel {

//! The named cancel flag of every junk-file tool.
constexpr std::string_view kJunkFileToolScanFlag = "TtalvoJunkFileTool.Scan";
//! The tool's options key below HKEY_CURRENT_USER ("\software\talvo\Corvane\Junk File Tool"; the
//! file tool options take their keys without the leading backslash).
constexpr std::string_view kJunkFileToolKey = "software\\talvo\\Corvane\\Junk File Tool";
//! HKLM key whose value names are files an earlier cleanup left for a reboot action.
constexpr std::string_view kRebootActionFilesKey = "\\software\\talvo\\Corvane\\FRA";

//! The fixed groups of the found list; ids from kJunkMaskGroups on are mask groups.
constexpr int32_t kJunkGroupTemp = 0;
constexpr int32_t kJunkGroupUserFolder = 1;
constexpr int32_t kJunkGroupZeroSize = 2;
constexpr int32_t kJunkMaskGroups = 1000;

class TtalvoJunkFilesOptions : public TtalvoFilesOptions {
 public:
  using TtalvoFilesOptions::TtalvoFilesOptions;

  bool FindInWindowsTemp = false;
  bool FindZeroLengthFiles = false;
  bool SkipRecentlyUsedFiles = false;
  //! Days; only values above 0 take effect.
  int32_t FileAgeToSkip = 0;
  bool SkipSystemFiles = false;
  bool SkipReadOnlyFiles = false;
  bool SkipInUseFiles = false;
  //! Stored and synchronised; no scan consults it.
  bool FindEmptySubfoldersInTemp = false;
  //! The removal method in every operation mode but tomCustom.
  TtalvoChangeMethod AutoChangeMethod = TtalvoChangeMethod::rmDelete;
  //! Stored; no scan consults it.
  bool AutoEstimateTemp = false;

  bool GetSkipSystemAndReadOnlyFiles() const { return SkipSystemFiles && SkipReadOnlyFiles; }
  void SetSkipSystemAndReadOnlyFiles(bool value) { SkipSystemFiles = SkipReadOnlyFiles = value; }

  //! The base part, then the values of OptionsKey + "\Options", then LoadPrevBootActionFiles.
  void Load() override;
  //! The base part, then the values of OptionsKey + "\Options".
  void Save() override;
  //! Fills the set from XMLFilePath(); a missing file warns (outside COM-server mode) and loads
  //! nothing; a file that does not parse raises EXMLDocError.
  void LoadFromXML() override;
  //! The configuration file to read: ProgramTempFolder2 + XMLOptionsFileName() (the UI
  //! language's) when it exists, else the scan core's ProgramTempFolder2 + "maintenance.xml";
  //! empty when neither exists.
  std::string XMLFilePath();
  void SaveToXML() override {}
  //! FilesMarkedForRebootAction: the value names of the FRA key, then the files that
  //! PendingFileRenameOperations deletes at the next start, all upper-cased.
  void LoadPrevBootActionFiles() override;
  //! The base part; when that changed the set and defaults are junk options, their flags too.
  bool SynchronizeWith(TtalvoFilesOptions* defaults) override;
  //! LoadFromXML's steps over a loaded document: version, search paths, masks, excluded folders
  //! (with the Windows folder's side-by-side store), included folders, the options.
  void LoadFromDocument(const TXMLMaintenanceWizardType& root);
};

class TtalvoJunkFile : public TtalvoFileDetails {
 public:
  using TtalvoFileDetails::TtalvoFileDetails;
};

class TtalvoJunkFilesFound : public TtalvoFilesFound {
 public:
  TtalvoJunkFilesFound();

  int32_t GetInitialGroupID() override { return kJunkMaskGroups; }
  //! Groups 0 to 2 by their fixed names; 3 to 999 "*.* (All files)"; a mask group by the
  //! extension of its first file, or "Extension group <id>" while it is empty.
  std::string GetGroupName(int32_t groupId) override;
  std::string GetGroupDescription(int32_t groupId);
  //! For group 1 the folder of its first file; empty for any other group.
  std::string GetUserFolderFound(int32_t groupId);
  TtalvoJunkFile* Add() { return ItemAs<TtalvoJunkFile>(TtalvoFilesFound::Add()); }
};

class TtalvoJunkFilesTool : public TtalvoFileTool {
 public:
  explicit TtalvoJunkFilesTool(TLogUsageType logUsage = TLogUsageType::tlutNone,
                               bool asSlaveTool = false);
  TtalvoJunkFilesTool(const std::string& optionsKey, TLogUsageType logUsage, bool asSlaveTool);
  ~TtalvoJunkFilesTool() override;

  std::string ClassName() const override { return "TtalvoJunkFilesTool"; }

  TtalvoFilesOptionsClass GetOptionsClass() override;
  TtalvoJunkFilesOptions& Options() { return *FJunkOptions; }
  TtalvoJunkFilesOptions& DefaultOptions() { return *FJunkDefaults; }
  TtalvoJunkFilesFound& JunkFiles() { return FJunkFiles; }
  TtalvoJunkFilesFound& JunkRemoved() { return FJunkRemoved; }
  int32_t JunkFilesCount() { return FJunkFiles.Count(); }
  //! The temporary folders with a trailing backslash (compared without regard to case).
  const std::vector<std::string>& TempFolders() const { return FTempFolders; }
  bool RestartRequired() const { return FRestartReqrd; }

  std::string GetToolName() override { return "Get Rid of System Junk"; }
  //! The tool's own flag or the named flag "TtalvoJunkFileTool.Scan".
  bool GetIsCancelled() override;
  void SetIsCancelled(bool value) override;
  int32_t GetFilesCount() override { return FJunkFiles.Count(); }
  TtalvoFilesFound* GetFiles() override { return &FJunkFiles; }
  TtalvoFilesFound* GetFilesRemoved() override { return &FJunkRemoved; }
  //! Round(found * 100 / total), halves to even, at most 100; the last value while total < 1.
  uint8_t GetProgressPercent() override;
  TtalvoChangeMethod GetChangeMethod() override;

  void DoSearchBegin() override;
  void DoFolderFound(const std::string& folder, bool& skipSubfolders) override;
  void DoFileFound(TFileSearchRec& rec, bool& cancel) override;
  void CheckFile(TFileSearchRec& rec, bool& cancel) override;
  void DoRemoveBegin() override;
  void RemoveItem(TtalvoItemFound* item, bool& cancel) override;
  void DoRemoveDone() override;

  //! With the user's options (tomCustom).
  void StartScan() override;
  //! With the default options over every fixed drive (tomDeep).
  void StartScanWithDefaults();
  //! The temporary folders only, every file (tomQuick when quick, else tomDeep).
  void StartScanTemp(bool quick);
  //! The base's, and the options' XMLFilePath() names a file.
  bool ValidateTool() override;

  //! The options' masks replaced by the defaults', then saved.
  void ResetToDefaultFileMasks();
  //! True for a pattern that is never used ("*.exe", "*.dll", ...; case ignored).
  bool IsPatternInBlackList(std::string_view pattern) const;
  //! The deep or quick scan duration plus the removal (with undo) duration, in seconds.
  int32_t GetDuration(bool saveUndo, bool deepScan);
  using TtalvoFileTool::GetDuration;

  //! The change-tracking facade keeps no collections: nothing is stored or loaded.
  virtual void SaveResults(IDBEnumeratorProgress* progress);
  virtual void LoadResults(IDBEnumeratorProgress* progress);
  virtual void LoadStatistics() {}

 protected:
  //! The option set the file decisions of this scan use: Options in tomCustom, else the defaults.
  TtalvoJunkFilesOptions& ScanOptions();
  //! True for a folder (with a trailing backslash) the scan may not enter or take files from:
  //! the program's own temporary folder and everything below it.
  bool IsOwnTempFolder(std::string_view folder) const;
  //! True when the folder is matched by the exclusion masks of the running scan.
  bool IsExcludedFolder(const std::string& folder) const;
  //! The in-use test: the file cannot be opened for reading and writing unshared, because a
  //! running process holds it. The files held open are resolved once per scan (RunScan) to
  //! device and inode; each file is tested once, however many of the scan's steps ask.
  bool FileInUse(const TFileSearchRec& rec);

  bool FNonMaskFileAdded = false;
  uint8_t FLastProgressPos = 0;
  bool FRestartReqrd = false;

 private:
  void Construct(TLogUsageType logUsage, bool asSlaveTool);
  void BuildTempFolders();
  //! The search: sets the mode and the next group id, loads the reboot files, runs the base.
  void RunScan(TOperationMode mode);
  void AddTempFoldersTo(std::vector<std::string>& list) const;
  void AddFile(const TFileSearchRec& rec, int32_t groupId);

  // The base's two option objects, made by GetOptionsClass.
  TtalvoJunkFilesOptions* FJunkOptions = nullptr;
  TtalvoJunkFilesOptions* FJunkDefaults = nullptr;
  TtalvoJunkFilesFound FJunkFiles;
  TtalvoJunkFilesFound FJunkRemoved;
  std::map<int32_t, int64_t> FGroupSizesCache;
  std::vector<std::string> FTempFolders;
  std::vector<std::string> FBlackList;
  std::vector<std::string> FExcludeMasks;
  std::unordered_set<std::string> FRebootFiles;  // Options' FilesMarkedForRebootAction
  std::vector<platform::FileId> FHeldOpen;       // the files held open, as this scan began
  platform::FileId FInUseTested;                 // the last file tested, and its answer
  bool FInUseAnswer = false;
  TPolledCancelFlag FScanFlag{std::string(kJunkFileToolScanFlag)};
  std::string FOwnTempFolder;
};

}  // namespace nimbrel
