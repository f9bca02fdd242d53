// The disk defragmenter's host interfaces: what a defragmenter window, a file-list run, the
// boot-time list's progress and the activity log are told or asked. All are optional; the check
// gives none of them (the scan's callback, IDiskDefragToolHomepageIntf, is the scan face's,
// talvoDefragToolsIntf.h).
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

//! The defragmenter window: told when an analysis or a defragmentation begins and ends, when a
//! step, a pause or a resume happens; asked whether the user paused or cancelled.
class IDiskDefragToolIntf {
 public:
  virtual ~IDiskDefragToolIntf() = default;
  virtual void AnalysisBegins() = 0;
  virtual void AnalysisEnds(bool cancelled) = 0;
  virtual void DefragBegins() = 0;
  virtual void DefragEnds(bool cancelled) = 0;
  //! A drive's step began or changed (its volume name; empty when none).
  virtual void StepChanged(const std::string& volumeName, bool cancelled) = 0;
  virtual void Paused() = 0;
  virtual void Resumed(const std::string& volumeName) = 0;
  //! A step row changed: repaint.
  virtual void Refresh() = 0;
  //! The user's answers.
  virtual void QueryPauseCancel(bool& paused, bool& cancelled) = 0;
  //! A 64-bit value the drive rows pass through (IDiskDefragToolDiskItemIntf); its answer.
  virtual int64_t PassThrough(int64_t value) = 0;
};

//! The caller of a file-list run.
class IDiskDefragToolSelectedIntf {
 public:
  virtual ~IDiskDefragToolSelectedIntf() = default;
  virtual void DefragSelectedBegins() = 0;
  virtual void DefragSelectedProgress(int64_t fileCount, int32_t percent, bool& paused,
                                      bool& continueWork, const std::string& currentPath) = 0;
};

//! Progress of loading and saving the boot-time list.
class IDiskDefragToolBootTimeDefragIntf {
 public:
  virtual ~IDiskDefragToolBootTimeDefragIntf() = default;
  virtual void BootTimeBegin() = 0;
  virtual void BootTimeProgress(int32_t position, int32_t total, const std::string& text) = 0;
  virtual void BootTimeEnd() = 0;
};

//! What the activity log asks of the defragmenter: the letters of the checked drives.
class ILogDiskDefragInfo {
 public:
  virtual ~ILogDiskDefragInfo() = default;
  virtual std::string GetDefraggedDrives() = 0;
};

}  // namespace nimbrel
