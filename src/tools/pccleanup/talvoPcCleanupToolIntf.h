// The PC cleanup tool and its removal tools as the scan and the defragmenter drive them: the
// quick and deep option sets with one removal tool per group, analysis-only runs, and what each
// removal tool found and removed. The tool itself is talvoPcCleanupTool.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

//! Class names of the removal tools the scan picks by identity.
inline constexpr std::string_view kEmptyRecycleBinRemoval = "TEmptyRecycleBinRemoval";
inline constexpr std::string_view kTempWinFilesRemoval = "TTempWinFilesRemoval";
inline constexpr std::string_view kTempOfflineFilesRemoval = "TTempOfflineFilesRemoval";
inline constexpr std::string_view kOfflineFilesRemoval = "TOfflineFilesRemoval";
inline constexpr std::string_view kIExplorerCacheFilesRemoval = "TIExplorerCacheFilesRemoval";
inline constexpr std::string_view kFireFoxCacheFilesRemoval = "TFireFoxCacheFilesRemoval";
inline constexpr std::string_view kGoogleChromeCacheFilesRemoval = "TGoogleChromeCacheFilesRemoval";
inline constexpr std::string_view kSafariCacheFilesRemoval = "TSafariCacheFilesRemoval";

//! One removal tool: what its last run found and removed.
class IRemovalTool {
 public:
  virtual ~IRemovalTool() = default;
  virtual std::string ClassName() = 0;
  virtual int32_t FilesFoundCount() = 0;
  virtual int32_t FilesRemovedCount() = 0;
  virtual int64_t SpaceOccupied() = 0;
  virtual int64_t SpaceFreed() = 0;
  virtual void SetIsAnalyzed(bool value) = 0;
  //! Why its last analysis measured nothing (no readable maintenance.xml); empty when it did.
  virtual std::string NotMeasured() = 0;
  //! The folders searched besides the tool's own.
  virtual std::vector<std::string>& FoldersToInclude() = 0;

  TToolProgressEvent OnSearchProgress;
};

class IPcCleanupTool : public IHomePageTool {
 public:
  //! Quick set: deep scan off, every removal tool checked; deep set: deep scan on, all checked.
  virtual void SetOptionsDefaults() = 0;
  virtual TRepairMode GetCleanupMode() = 0;
  //! rmQuick selects the quick option set, rmComprehensive the deep one.
  virtual void SetCleanupMode(TRepairMode value) = 0;
  //! The removal-tool groups of the current option set, one tool per group in list order.
  virtual int32_t GroupCount() = 0;
  //! nullptr for an index outside 0 .. GroupCount() - 1.
  virtual IRemovalTool* GetToolByGroupIndex(int32_t index) = 0;
  virtual bool GetGroupChecked(int32_t index) = 0;
  virtual void SetGroupChecked(int32_t index, bool checked) = 0;
  //! True: the checked removal tools analyse only; false: they remove what they find.
  virtual void SetInAnalyzeMode(bool value) = 0;
  //! Quick mode, then the cleanup over the checked tools. Fires OnWorkBegin, OnToolProgress,
  //! OnWorkDone, OnPreSearchBegin, OnPreSearchEnd (and OnWorkProgress while removing).
  virtual void StartQuickCleanup() = 0;
  virtual void StopCleanup() = 0;
  virtual bool IsCancelled() = 0;
  //! TotalSpaceOccupied of the stored statistics.
  virtual int64_t StatisticsTotalSpaceOccupied() = 0;

  // What the defragmenter's pre-clean calls besides.
  //! Defaults, then both sets from the registry (the quick set's deep scan forced off).
  virtual void LoadSettings() = 0;
  virtual void LoadStatistics() = 0;
  virtual void LoadResults(TOperationMode operationMode) = 0;
  virtual void SaveResults() = 0;
  //! Deep mode, then the cleanup over the checked tools.
  virtual void StartDeepCleanup() = 0;

  TToolNotifyEvent OnWorkBegin;
  TToolProgressEvent OnWorkProgress;
  TToolNotifyEvent OnWorkDone;
  TToolProgressEvent OnToolProgress;
  TToolNotifyEvent OnToolBegin;
  TToolNotifyEvent OnToolDone;
  TToolNotifyEvent OnAnalyzeBegin;
  TToolProgressEvent OnAnalyzeProgress;
  TToolNotifyEvent OnAnalyzeDone;
  TToolNotifyEvent OnPreSearchBegin;
  TToolNotifyEvent OnPreSearchEnd;
};

//! The PC cleanup tool whose BypassCheckStrategy answers true (TPcCleanupToolNoLock), with its
//! quick and deep sets under optionsKey: the tool of the clutter checks.
std::unique_ptr<IPcCleanupTool> MakePcCleanupToolNoLock(const std::string& optionsKey,
                                                        bool asSlaveTool, TLogUsageType logUsage);
//! The PC cleanup tool with its single-run marker (TPcCleanupTool): the defragmenter's pre-clean
//! (options key "\software\talvo\Corvane\PC Cleanup Tool\", tlutManual, not a slave).
std::unique_ptr<IPcCleanupTool> MakePcCleanupTool(const std::string& optionsKey,
                                                  TLogUsageType logUsage, bool asSlaveTool);

}  // namespace nimbrel
