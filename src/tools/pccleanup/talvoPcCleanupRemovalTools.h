// The PC cleanup removal tools: TRemovalToolBaseClass, which turns the junk-file tool's scan and
// removal into Analyze, Remove, Reset and Cancel with counts, space, weights, events, a result
// text and a statistics record; and the twelve tools, each finding and removing one kind of
// clutter:
//
//   - the junk search over folders of their own: temporary files (7), downloaded program files
//     (8), temporary offline files (10), offline files (11);
//   - the shell's Recycle Bin (9);
//   - a cache test of the privacy cleaner: Internet Explorer, Firefox, Chrome, Safari, Edge,
//     Opera (1 to 6) and Outlook (12).
//
// Removing never follows a link out of the searched tree and deletes empty folders only with a
// plain folder removal, which fails for a folder that is no longer empty. Main thread only; the
// named flag "TPcCleanupRemovalTool.Scan" cancels every removal tool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/common/talvoToolDBStatistics.h"
#include "tools/pccleanup/talvoJunkFilesTool.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"
#include "tools/privacy/PrivacyCleanerTest_Chrome.h"
#include "tools/privacy/PrivacyCleanerTest_Edge.h"
#include "tools/privacy/PrivacyCleanerTest_Firefox.h"
#include "tools/privacy/PrivacyCleanerTest_IE.h"
#include "tools/privacy/PrivacyCleanerTest_Opera.h"
#include "tools/privacy/PrivacyCleanerTest_Safari.h"
#include "tools/privacy/PrivacyCleanerTest_Windows.h"

namespace nimbrel {

//! The named cancel flag that every removal tool shares.
constexpr std::string_view kPcCleanupRemovalToolScanFlag = "TPcCleanupRemovalTool.Scan";

using TOnProgressEvent = TtalvoOnProgressEvent;

//! A removal tool's statistics: the base record, the number of found items and their bytes.
class TRemovalToolDBStatistics : public TToolDBStatistics {
 public:
  int32_t GetItemsCount();
  void SetItemsCount(int32_t value);
  int64_t GetSpaceOccupied();
  void SetSpaceOccupied(int64_t value);
  int32_t GetCount() override { return GetItemsCount(); }
  //! The stored text is not parsed back: the values held stay.
  void LoadFromCustomData() override {}
  //! "ItemsCount" and "SpaceOccupied" after the base's elements, in decimal.
  void SaveToXMLNode(pugi::xml_node root) override;
  void LoadFromXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

 private:
  int64_t fSpaceOccupied = 0;
  int32_t fItemsCount = 0;
};

class TRemovalToolBaseClass : public TtalvoJunkFilesTool {
 public:
  explicit TRemovalToolBaseClass(TLogUsageType logUsage);
  ~TRemovalToolBaseClass() override;

  std::string ClassName() const override { return "TRemovalToolBaseClass"; }
  bool BypassCheckStrategy() override { return true; }
  std::string GetToolName() override { return "PC Cleanup Removal Tool"; }
  //! The tool's own flag or the named flag "TPcCleanupRemovalTool.Scan".
  bool GetIsCancelled() override;
  void SetIsCancelled(bool value) override;
  //! rmSaveUndoInformation while the removal keeps undo information, else rmDelete.
  TtalvoChangeMethod GetChangeMethod() override;

  // ---- Properties ----
  TRepairMode CleanupMode = TRepairMode::rmQuick;
  const std::string& ToolName() const { return FToolName; }
  const std::string& Description() const { return FDescription; }
  int32_t ToolIndex() const { return FToolIndex; }
  bool IsAnalyzed() const { return fIsAnalyzed; }
  void SetIsAnalyzed(bool value) { fIsAnalyzed = value; }
  //! Bytes found by the last analysis; -1 before any.
  int64_t SpaceOccupied() const { return fSpaceOccupied; }
  //! Why the last analysis measured nothing (its configuration, maintenance.xml, could not be
  //! read); empty when it measured. Its 0 is then no figure.
  const std::string& NotMeasured() const { return FNotMeasured; }
  int64_t SpaceFreed() { return GetSpaceFreed(); }
  int32_t FilesFoundCount() { return GetFilesFoundCount(); }
  int32_t FilesRemovedCount() { return GetFilesRemovedCount(); }
  const std::string& RepairResultsDescription() const { return FRepairResultsDescription; }
  int32_t AnalyseWeigh() { return GetAnalyseWeigh(); }
  int32_t RepairWeigh() { return GetRepairWeigh(); }
  TRemovalToolDBStatistics& DBStatistics() { return FStats; }
  TtalvoFilesFound& FoldersFound() { return FFoldersFound; }
  bool InTestMode() const { return FInTestMode; }

  TNotifyEvent OnAnalyzeBegin, OnAnalyzeDone, OnWorkBegin, OnWorkDone;
  TOnProgressEvent OnAnalyzeProgress, OnWorkProgress;

  // ---- What each tool gives ----
  virtual int32_t GetAnalyseWeigh() = 0;
  virtual int32_t GetRepairWeigh() = 0;
  //! The removal's position: Round(k * 100 / N) of the items handed to the removal so far.
  virtual uint8_t GetRemoveProgressPercent();
  virtual int32_t GetFilesFoundCount();
  virtual int32_t GetFilesRemovedCount();
  virtual void DoProgress(void* sender, int32_t position, int32_t max, const std::string& msg);
  virtual void DoWorkProgress(void* sender, int32_t position, int32_t max, const std::string& msg);
  virtual int64_t GetSpaceFreed() { return FSpaceFreed; }
  //! Options: SkipInUseFiles on, paths and masks cleared, the one mask "*" ("All Files").
  virtual void InitSearchOptions();

  // ---- Runs ----
  virtual void ClearResults();
  //! The scan, with any exception it raises dropped; analysed unless cancelled.
  virtual void Analyze();
  //! Analyses first when not analysed; then, unless analysing only or cancelled, removes what
  //! was found, then the empty folders met, and sets the result text.
  virtual void Remove(bool saveUndoInformation, bool inAnalyzeMode, bool inTestMode);
  virtual void Reset();
  virtual void Cancel() { SetIsCancelled(true); }
  virtual void UpdateStatisticsData();
  virtual void SaveStatisticsData();
  virtual int32_t GetDuration(TOperationMode operationMode, bool analyze, bool repair);
  using TtalvoJunkFilesTool::GetDuration;

  // ---- The junk tool's slots ----
  void DoSearchBegin() override;
  void DoFileFound(TFileSearchRec& rec, bool& cancel) override;
  void DoSearchDone() override;
  void DoRemoveBegin() override;
  void RemoveItem(TtalvoItemFound* item, bool& cancel) override;
  void DoRemoveDone() override;
  //! The junk search with the options InitSearchOptions set (tomCustom).
  void StartScan() override;
  void SaveResults(IDBEnumeratorProgress* progress) override;
  void LoadResults(IDBEnumeratorProgress* progress) override;
  void LoadStatistics() override;

 protected:
  //! Deletes the folders met whose content is gone, innermost first as they were met; a plain
  //! folder removal, so a folder that got an entry meanwhile stays.
  void DeleteEmptyFolders();
  //! Sets RepairResultsDescription from SpaceFreed and the cancel state.
  void SetResultText();
  //! The tool's name, the found list's collection name and the tool's place in the fixed order.
  void SetIdentity(std::string toolName, std::string collectionName, int32_t toolIndex);

  std::string FToolName = "PC Cleanup Base Tool";
  std::string FDescription;
  int64_t fSpaceOccupied = -1;
  int64_t FSpaceFreed = -1;
  int32_t FToolIndex = 0;
  bool fIsAnalyzed = false;
  TtalvoFilesFound FFoldersFound;
  TRemovalToolDBStatistics FStats;
  bool FInTestMode = false;
  std::string FRepairResultsDescription;
  std::string FNotMeasured;
  //! ValidateTool, noting in FNotMeasured why the scan cannot run.
  bool ValidateConfiguration();
  bool FSaveUndoInformation = true;
  bool FGoingToAnalyze = false;
  bool FGoingToRemove = false;
  //! The last position reported by the search or the removal.
  uint8_t FReportedPos = 0;

 private:
  TPolledCancelFlag FScanFlag{std::string(kPcCleanupRemovalToolScanFlag)};
};

//! A class of removal tool: its availability (browser tools) and its constructor.
struct TRemovalToolClass {
  std::string ClassName;
  std::function<bool()> IsAvailable;
  std::function<std::unique_ptr<TRemovalToolBaseClass>(TLogUsageType)> Create;
  //! Whether a tool object is of this class (or a descendant).
  std::function<bool(const TRemovalToolBaseClass*)> Matches;
};
template <typename T>
TRemovalToolClass RemovalToolClass() {
  return {
      T::kClassName, [] { return T::IsAvailable(); },
      [](TLogUsageType usage) -> std::unique_ptr<TRemovalToolBaseClass> {
        return std::make_unique<T>(usage);
      },
      [](const TRemovalToolBaseClass* tool) { return dynamic_cast<const T*>(tool) != nullptr; }};
}

// ---- The tools that search folders -------------------------------------------------------------

class TTempWinFilesRemoval : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "TTempWinFilesRemoval";
  static bool IsAvailable() { return true; }
  explicit TTempWinFilesRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  //! 100 / 10 in rmComprehensive, else 2 / 4.
  int32_t GetAnalyseWeigh() override;
  int32_t GetRepairWeigh() override;
  void InitSearchOptions() override;
  //! The temporary folders, every file (the junk tool's StartScanTemp).
  void StartScan() override;
  void DoFolderFound(const std::string& folder, bool& skipSubfolders) override;
};

class TDownloadedProgramFilesRemoval : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "TDownloadedProgramFilesRemoval";
  static bool IsAvailable() { return true; }
  explicit TDownloadedProgramFilesRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
  void InitSearchOptions() override;
  //! Only files last accessed more than 30 whole days ago go on to the junk tool's checks.
  void CheckFile(TFileSearchRec& rec, bool& cancel) override;
};

class TEmptyRecycleBinRemoval : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "TEmptyRecycleBinRemoval";
  static bool IsAvailable() { return true; }
  explicit TEmptyRecycleBinRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
  //! One found item per drive whose bin holds items: "There are N files on drive X:\.".
  void StartScan() override;
  //! Empties every drive's bin at once.
  void Remove(bool saveUndoInformation, bool inAnalyzeMode, bool inTestMode) override;
  int32_t GetFilesCount() override { return 0; }
  int32_t GetFilesFoundCount() override { return 0; }
  int32_t GetFilesRemovedCount() override { return 0; }
  //! The pauses between the progress steps (50 ms); tests set 0.
  static void SetPauseMs(int32_t ms);
};

class TTempOfflineFilesRemoval : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "TTempOfflineFilesRemoval";
  static bool IsAvailable() { return true; }
  explicit TTempOfflineFilesRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
  void InitSearchOptions() override;
};

class TOfflineFilesRemoval : public TRemovalToolBaseClass {
 public:
  static constexpr const char* kClassName = "TOfflineFilesRemoval";
  static bool IsAvailable() { return true; }
  explicit TOfflineFilesRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
  void InitSearchOptions() override;
};

// ---- The tools over a cache test ---------------------------------------------------------------

//! A removal tool that drives one privacy test and is the progress sink of its collection.
class TCacheTestRemovalBase : public TRemovalToolBaseClass, public IToolProgress {
 public:
  ~TCacheTestRemovalBase() override;

  TPrivacyCleanerBaseItem* Test() const { return FTest; }
  //! Lists the test's files that exist, with their sizes; SpaceOccupied is the test's.
  void StartScan() override;
  void Remove(bool saveUndoInformation, bool inAnalyzeMode, bool inTestMode) override;
  //! The test's cleanup (removal method rmDelete).
  void RemoveAll() override;
  int64_t GetSpaceFreed() override;
  int32_t GetFilesFoundCount() override;
  int32_t GetFilesRemovedCount() override;
  void SetIsCancelled(bool value) override;
  void ClearResults() override;
  void DoOnPrivacyFileDeleted(TPrivacyCleanerBaseItem* sender, const std::string& fileName);

  // IToolProgress of the test collection.
  void ToolBegin(IToolInterface* item) override;
  void ToolProgress(IToolInterface* item, int32_t position, int32_t max, const std::string& msg,
                    bool& cancel) override;
  void ToolEnd(IToolInterface* item) override;

 protected:
  TCacheTestRemovalBase(TLogUsageType logUsage, std::string description);
  //! Makes the tool's test in its collection (the constructors of the tools call it).
  template <typename Test>
  void CreateTest() {
    Test* test = ItemAs<Test>(FPrivacyCleanerTests->AddEx<Test>());
    FTest = test;
    test->OnPrivacyFileDeleted = [this](TPrivacyCleanerBaseItem* sender,
                                        const std::string& fileName) {
      DoOnPrivacyFileDeleted(sender, fileName);
    };
  }

  std::unique_ptr<TPrivacyCleanerItems> FPrivacyCleanerTests;
  TPrivacyCleanerBaseItem* FTest = nullptr;  // an item of FPrivacyCleanerTests
  bool FScanned = false;                     // a scan or removal ran (GetSpaceFreed)
};

//! The browser caches (tools 1 to 6).
class TInternetCacheFilesRemovalBase : public TCacheTestRemovalBase {
 public:
  static bool IsAvailable() { return true; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }

 protected:
  explicit TInternetCacheFilesRemovalBase(TLogUsageType logUsage);
};

//! One browser's cache tool: its test, names and place in the fixed order come from Traits.
template <typename Traits>
class TBrowserCacheFilesRemoval final : public TInternetCacheFilesRemovalBase {
 public:
  static constexpr const char* kClassName = Traits::kClassName;
  //! Whether the browser is there (its test's answer).
  static bool IsAvailable() { return Traits::Test::IsAvailable(); }
  explicit TBrowserCacheFilesRemoval(TLogUsageType logUsage)
      : TInternetCacheFilesRemovalBase(logUsage) {
    SetIdentity(Traits::kToolName, Traits::kCollectionName, Traits::kToolIndex);
    CreateTest<typename Traits::Test>();
  }
  std::string ClassName() const override { return kClassName; }
};

struct TIExplorerCacheTraits {
  using Test = TPrivacyCleanerTest_IE_TempInternetFiles;
  static constexpr const char* kClassName = "TIExplorerCacheFilesRemoval";
  static constexpr const char* kToolName = "Internet Explorer Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.Cache";
  static constexpr int32_t kToolIndex = 1;
};
struct TFireFoxCacheTraits {
  using Test = TPrivacyCleanerTest_Firefox_Cache;
  static constexpr const char* kClassName = "TFireFoxCacheFilesRemoval";
  static constexpr const char* kToolName = "Firefox Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.FFCache";
  static constexpr int32_t kToolIndex = 3;
};
struct TGoogleChromeCacheTraits {
  using Test = TPrivacyCleanerTest_Chrome_InternetCache;
  static constexpr const char* kClassName = "TGoogleChromeCacheFilesRemoval";
  static constexpr const char* kToolName = "Google Chrome Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.GCCache";
  static constexpr int32_t kToolIndex = 9;
};
struct TSafariCacheTraits {
  using Test = TPrivacyCleanerTest_Safari_Cache;
  static constexpr const char* kClassName = "TSafariCacheFilesRemoval";
  static constexpr const char* kToolName = "Safari Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.SBCache";
  static constexpr int32_t kToolIndex = 10;
};
struct TEdgeCacheTraits {
  using Test = TPrivacyCleanerTest_Edge_InternetCache;
  static constexpr const char* kClassName = "TEdgeCacheFilesRemoval";
  static constexpr const char* kToolName = "Edge Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.EDCache";
  static constexpr int32_t kToolIndex = 12;
};
struct TOperaCacheTraits {
  using Test = TPrivacyCleanerTest_Opera_InternetCache;
  static constexpr const char* kClassName = "TOperaCacheFilesRemoval";
  static constexpr const char* kToolName = "Opera Cache Files";
  static constexpr const char* kCollectionName = "PcCleanup.OPCache";
  static constexpr int32_t kToolIndex = 13;
};

using TIExplorerCacheFilesRemoval = TBrowserCacheFilesRemoval<TIExplorerCacheTraits>;
using TFireFoxCacheFilesRemoval = TBrowserCacheFilesRemoval<TFireFoxCacheTraits>;
using TGoogleChromeCacheFilesRemoval = TBrowserCacheFilesRemoval<TGoogleChromeCacheTraits>;
using TSafariCacheFilesRemoval = TBrowserCacheFilesRemoval<TSafariCacheTraits>;
using TEdgeCacheFilesRemoval = TBrowserCacheFilesRemoval<TEdgeCacheTraits>;
using TOperaCacheFilesRemoval = TBrowserCacheFilesRemoval<TOperaCacheTraits>;

//! Outlook's temporary attachments (tool 12).
class TOutlookCacheFilesRemoval : public TCacheTestRemovalBase {
 public:
  static constexpr const char* kClassName = "TOutlookCacheFilesRemoval";
  //! Whether Outlook is installed; the tool list creates the tool whatever it answers.
  static bool IsAvailable();
  explicit TOutlookCacheFilesRemoval(TLogUsageType logUsage);
  std::string ClassName() const override { return kClassName; }
  int32_t GetAnalyseWeigh() override { return 1; }
  int32_t GetRepairWeigh() override { return 1; }
};

}  // namespace nimbrel
