// TFileWipeTool: overwrites files so their contents cannot be brought back, then (optionally)
// renames and deletes them and removes the folders that held them.
//
// Safety: a file is opened without following a link, so a link is never written through; folder
// expansion never enters links or junctions, so nothing outside the selected trees is touched;
// the renames before deletion pick a name that does not exist (nothing is ever replaced); an
// emptied folder is removed with a plain rmdir.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/talvoWipeTool.h"
#include "platform/files.h"

namespace nimbrel {

//! The progress sink (the wipe server's events interface). A call may throw; the exception goes
//! to the caller of WipeFileList.
class IWipeToolEvents {
 public:
  virtual ~IWipeToolEvents() = default;
  virtual void Start(int32_t passes, int32_t files) = 0;
  //! cancel is in-out: a non-zero value stops the run.
  virtual void Progress(int32_t overallPercent, int32_t filePercent, int16_t& cancel,
                        const std::string& displayName, int32_t pass, int32_t fileNumber) = 0;
  virtual void End() = 0;
  virtual void FileStart(const std::string& displayName, int32_t pass, int32_t fileIndex) = 0;
  virtual void FileEnd(const std::string& displayName, int32_t pass, int32_t fileIndex) = 0;
};

//! The settings of HKCU "software\talvo\Pyrelock".
struct TWipeSettings {
  int32_t WipeMethod = 0;
  int32_t WipeCount = 3;
  std::string WipePattern = "0101010101010101010101";
};
//! Replaces where they come from (tests); without a source they are read from the current
//! user's hive, with the defaults above for missing values.
void SetWipeSettingsSource(std::function<TWipeSettings()> source);

class TFileWipeTool : public TtalvoWipeTool {
 public:
  //! Reads the settings and builds the pattern.
  explicit TFileWipeTool(std::shared_ptr<IWipeToolEvents> events);
  ~TFileWipeTool() override = default;

  //! Wipes the files and folders of items (Windows paths; displayNames by the same index) with
  //! passes passes. Every write, rename and delete goes through the guard of platform/files.h:
  //! rooted at the item itself for a folder, at its folder for a file (below 1: the WipeCount
  //! setting, or 3 for method 0; otherwise passes with fresh random data). Answers the number of
  //! files wiped (every byte overwritten in every pass run; a failed write is no wipe, a file
  //! with a second hard link only loses its name with deleteAfter and is not counted) plus, with
  //! deleteAfter, the number of folders removed.
  int32_t WipeFileList(const std::vector<std::string>& items,
                       const std::vector<std::string>& displayNames, int32_t passes,
                       bool deleteAfter);

  //! Asks a running WipeFileList to stop (any thread).
  void Cancel() { FCancel = 1; }
  uint64_t TotalBytes() const { return FTotalBytes; }
  uint64_t BytesWritten() const { return FBytesWritten; }

 private:
  //! Wipes one file below the guard's root, while it is the file seen (when known); lastPass is
  //! the pass it reached (fewer than passes after a cancel, 1 on a drive that is not fixed).
  //! True only when every pass it ran wrote every byte. A file with more than one link is not
  //! written (false, otherName set): its data belongs to its other names as well.
  bool WipeOneFile(const platform::TreeGuard& guard, const platform::FileId& seen,
                   const std::string& path, const std::string& displayName, int32_t passes,
                   int32_t fileIndex, int32_t& lastPass, bool& otherName);
  void Report(int32_t filePercent, const std::string& displayName, int32_t pass,
              int32_t fileNumber);

  std::shared_ptr<IWipeToolEvents> FEvents;
  bool FImpersonating = false;
  std::atomic<int16_t> FCancel{0};
  uint64_t FTotalBytes = 0;
  uint64_t FBytesWritten = 0;
};

//! A name for path's last component made of "_" characters of the same length that names
//! nothing in its folder (digits replace trailing "_" when all-underscore names are taken);
//! nullopt when none is free.
std::optional<std::string> FreeUnderscoreName(const std::string& path);

}  // namespace nimbrel
