// The defragmenters, the memory optimizer and the SSD tool as the scan drives them.
//
// The disk defragmenter works in threads of its own and reports to the home-page callback
// (IDiskDefragToolHomepageIntf) on the main thread; ActionComplete turns true when an analysis or
// a defragmentation has ended, also after a cancel.
//
// MakeDiskDefragTool and SSDToolInstance answer nullptr while those tools are not built; the scan
// then ends the check as failed. MakeMemDefragTool gives the memory optimizer
// (talvoMemDefragTool.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoSystemInfo.h"
#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

// ---- Memory optimizer ------------------------------------------------------------------------

class IMemDefragTool : public IHomePageTool {
 public:
  //! The available physical memory, read from the system at each call.
  virtual int64_t FreeMemory() = 0;
  //! The total physical memory, measured when the tool was made.
  virtual int64_t TotalMemory() = 0;
  //! The part of memory in use, 0 to 1 (0 when the total is 0).
  virtual double Fragmentation() = 0;
  //! False when the machine gave no memory status (an installation that is not running): the
  //! figures above are then no measurement, and the check has nothing to tell or to repair.
  virtual bool MemoryMeasured() = 0;
  //! Recovers memory once (mode 0: the working sets; the scan passes 0) and records the result
  //! text. Fires OnDefragBegin, OnProgress, OnDefragEnd.
  virtual void DefragMemoryEx(int32_t mode) = 0;
  virtual void StopDefrag() = 0;
  virtual bool Cancelled() = 0;

  TToolNotifyEvent OnDefragBegin;
  TToolProgressEvent OnProgress;
  TToolNotifyEvent OnDefragEnd;
};

std::unique_ptr<IMemDefragTool> MakeMemDefragTool(const std::string& optionsKey, bool asSlaveTool,
                                                  TLogUsageType logUsage);

// ---- Disk defragmenter -----------------------------------------------------------------------

//! The defragmenter's callback, implemented by its home-page item.
class IDiskDefragToolHomepageIntf {
 public:
  static constexpr std::string_view kIID = "{9B6D0793-0F0D-4640-82A3-14694208932C}";
  virtual ~IDiskDefragToolHomepageIntf() = default;
  //! Answers continueWork false once the check was cancelled.
  virtual void Progress(bool& continueWork, int64_t position, int64_t total) = 0;
  virtual void AnalysisBegins() = 0;
  virtual void AnalysisEnds(bool cancelled) = 0;
  virtual void RepairBegins() = 0;
  virtual void RepairEnds(bool cancelled) = 0;
};

//! One drive row of the defragmenter.
struct TDiskDefragDriveEntry {
  bool Checked = false;
  char DriveLetter = 'C';
  std::string VolumeName;
  int64_t TotalSize = 0;
  int64_t FreeSpace = 0;
  int64_t FragFileCount = 0;
  int64_t DataFragFileCount = 0;
  int64_t SizeDataFragFiles = 0;
  double FileFragPct = 0.0;
  double FileEntrPct = 0.0;
};

//! The statistics record of the system drive (TToolDBStatItemDataDefrag with RootDrive set).
struct TDataDefragRootDriveStat {
  TDriveFormat DriveFormat = TDriveFormat::dfUnknown;
  int32_t Fragmentation = 0;      //!< percent
  int32_t DataFragmentation = 0;  //!< percent
  int64_t FragFileCount = 0;
  int64_t DataFragFileCount = 0;
};

class IDiskDefragTool : public IHomePageTool {
 public:
  //! Analyses the checked drives (only the system drive with systemDriveOnly) in the engine's
  //! threads. Returns at once; ActionComplete turns true at the end.
  virtual void AnalyzeDrives(bool systemDriveOnly) = 0;
  //! Defragments (or, in data-defrag mode, re-aligns) the system drive (systemDriveOnly) or every
  //! drive whose fragmentation is at least defragThreshold per cent. Returns at once.
  virtual void DefragRepair(int32_t defragThreshold, bool systemDriveOnly) = 0;
  virtual bool ActionComplete() = 0;
  virtual bool GetCancelled() = 0;
  //! Writing true stops the running operation.
  virtual void SetCancelled(bool value) = 0;
  virtual void LoadResults() = 0;
  //! The drive rows.
  virtual std::vector<TDiskDefragDriveEntry> DriveEntries() = 0;
  //! The text of the last repair ("Defragmented 12 files on drive (C:).").
  virtual std::string RepairResultsDescription() = 0;
  //! The first statistics record marked as the root drive; nullopt when there is none or the
  //! statistics are not available.
  virtual std::optional<TDataDefragRootDriveStat> RootDriveStatistics() = 0;
  //! Why the last analysis measured nothing of the drive it was to measure ("drive (C:) is
  //! FAT12, ..."); empty when it measured it, or when there was nothing to measure (a
  //! solid-state Windows drive).
  virtual std::string NotMeasured() { return {}; }
  //! Whether the last repair of the system drive left it still in need of one: the
  //! fragmentation (or, in the data variant, the misaligned share) it could not take away, of
  //! items the engine does not move, still at the threshold of a problem.
  virtual bool RepairLeftAProblem() { return false; }
};

//! dataDefrag selects the data-defrag options key and operation.
std::unique_ptr<IDiskDefragTool> MakeDiskDefragTool(bool dataDefrag, bool asSlaveTool,
                                                    TLogUsageType logUsage,
                                                    IDiskDefragToolHomepageIntf* homepage);

// ---- SSD tool --------------------------------------------------------------------------------

class ISSDTool {
 public:
  virtual ~ISSDTool() = default;
  //! Looks for solid-state drives; with sync set it has finished when the call returns.
  virtual void ScanForDrives(bool sync) = 0;
};

//! The SSD tool's single instance.
ISSDTool* SSDToolInstance();

}  // namespace nimbrel
