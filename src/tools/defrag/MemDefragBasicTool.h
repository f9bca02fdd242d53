// The memory optimizer's basic tool: it measures physical memory and runs one memory-recovery
// pass, either emptying the working set of every running process (through EmptyWorkingSet of
// the process-status library, loaded at run time) or starting the outside memory-optimizer
// program and waiting for it. A pass reports through IMemDefragProgress and marks itself in the
// registry while it runs (HKLM \software\talvo\Corvane, "RamwrightInProgress"); a completed
// working-set pass records its end in HKCU \software\talvo\Corvane\Ramwright, "Last Run". The
// working-set pass writes the machine's state (machine.json) once, at its end.
//
// A pass blocks its thread: 100 ms per process, or 101 steps of 100 ms while the outside
// program runs. SetPausesEnabled(false) takes the pauses out (tests). Cancelled may be set from
// any thread; the pass stops at its next step.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "helpers/talvoSystemInfo.h"
#include "platform/datetime.h"
#include "tools/defrag/MemDefragToolIntf.h"

namespace nimbrel {

class TMemDefragBasicTool {
 public:
  static constexpr std::string_view kCorvaneKey = "\\software\\talvo\\Corvane";
  static constexpr std::string_view kInProgressValue = "RamwrightInProgress";
  static constexpr std::string_view kRamwrightKey = "\\software\\talvo\\Corvane\\Ramwright";
  static constexpr std::string_view kLastRunValue = "Last Run";
  static constexpr std::string_view kStepText = "Allocating Memory";
  //! The outside memory-optimizer program, in the folder of the program file.
  static constexpr std::string_view kProgramFileName = "quillane.exe";

  //! Measures the total and the available physical memory. progressIntf may be nullptr; it is
  //! not owned.
  explicit TMemDefragBasicTool(IMemDefragProgress* progressIntf);
  TMemDefragBasicTool(const TMemDefragBasicTool&) = delete;
  TMemDefragBasicTool& operator=(const TMemDefragBasicTool&) = delete;

  //! One pass: the outside program with deepMode, else the working sets. Returns when the pass
  //! ended or was cancelled.
  void DefragMemory3(bool deepMode);

  bool GetCancelled() const { return FIsCancelled.load(); }
  //! True stops the running pass at its next step.
  void SetCancelled(bool value) { FIsCancelled.store(value); }

  //! Available physical memory now, in bytes.
  int64_t FreeMemory() const;
  //! Total physical memory measured at creation.
  int64_t TotalMemory() const { return FTotalMemory; }
  //! Available physical memory measured at creation.
  int64_t OrigFreeMemory() const { return FOrigFreeMemory; }
  //! TotalMemory minus the available physical memory now.
  int64_t MemoryInUse() const { return FTotalMemory - FreeMemory(); }
  //! False when the machine had no memory status when the tool was made (an installation that
  //! is not running): the figures are then 0, no measurement.
  bool Measured() const { return FMeasured; }
  TMemoryStatusEx MemoryStatus() const;
  //! The end of the last completed working-set pass; 0 when none is recorded.
  TDateTime LastRunDate() const;

  //! The pause after each process and each program step (on by default).
  static void SetPausesEnabled(bool enabled);

 private:
  void EmptyWorkingSets();
  void RunOutsideProgram();
  void Report(int32_t position);
  static void Pause();

  IMemDefragProgress* FProgressIntf;
  std::atomic<bool> FIsCancelled{false};
  int64_t FTotalMemory = 0;
  int64_t FOrigFreeMemory = 0;
  bool FMeasured = false;
};

}  // namespace nimbrel
