// The registry cleaner's file search: the file-scan tool that looks on the fixed drives for
// files named like the ones a problem misses, as replacement targets. Each match is handed to
// OnMatchFound; the search stops on its own cancel flag or the named flag
// "TtalvoRegistryCleanerTool.Scan_AVAILABLETARGETS".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/filetools/talvoFileTool.h"

namespace nimbrel {

//! The named flag that stops a running target search.
constexpr std::string_view kRegistryTargetsCancelFlag =
    "TtalvoRegistryCleanerTool.Scan_AVAILABLETARGETS";

class TtalvoRegistryFileTool : public TtalvoFileTool {
 public:
  TtalvoRegistryFileTool() = default;

  std::string ClassName() const override { return "TtalvoRegistryFileTool"; }
  std::string GetToolName() override { return "Fix, Clean, and Optimize the Registry"; }
  bool GetIsCancelled() override;
  void SetIsCancelled(bool value) override;
  //! Found files x 100 / counted files, rounded, at most 100; the last value while nothing was
  //! counted.
  uint8_t GetProgressPercent() override;

  void DoSearchBegin() override;
  void DoSearchDone() override;
  void DoRemoveBegin() override;
  void CheckFile(TFileSearchRec& rec, bool& cancel) override;

  //! A file that fits a mask: the search record (Reserved1 = 1000 + the mask's index).
  std::function<void(void* sender, TFileSearchRec& rec, bool& cancel)> OnMatchFound;

 private:
  uint8_t FProgressPercent = 0;
};

class TtalvoRegistryFileToolNoLock : public TtalvoRegistryFileTool {
 public:
  std::string ClassName() const override { return "TtalvoRegistryFileToolNoLock"; }
  bool BypassCheckStrategy() override { return true; }
};

}  // namespace nimbrel
