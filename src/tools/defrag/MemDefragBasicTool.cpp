#include "tools/defrag/MemDefragBasicTool.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/libraries/system_libraries.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace nimbrel {

namespace {

std::atomic<bool> pausesEnabled{true};

//! The rights EmptyWorkingSet needs on a process handle.
constexpr uint32_t kTrimAccess =
    platform::processaccess::SetQuota | platform::processaccess::QueryInformation;

//! Removes the in-progress value when the pass ends, also when a report raised.
class InProgressMark {
 public:
  InProgressMark() {
    WriteRegistryDateTime(TMemDefragBasicTool::kCorvaneKey, TMemDefragBasicTool::kInProgressValue,
                          HKEY_LOCAL_MACHINE, false, Now());
  }
  ~InProgressMark() {
    DeleteRegistryValue(HKEY_LOCAL_MACHINE, TMemDefragBasicTool::kCorvaneKey,
                        TMemDefragBasicTool::kInProgressValue, false);
  }
  InProgressMark(const InProgressMark&) = delete;
  InProgressMark& operator=(const InProgressMark&) = delete;
};

//! One load of a system library for the length of a pass.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(std::string_view name) : module_(platform::loadLibrary(name)) {}
  ~LoadedLibrary() {
    if (module_ != 0) platform::freeLibrary(module_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  platform::HMODULE module() const { return module_; }

 private:
  platform::HMODULE module_;
};

}  // namespace

TMemDefragBasicTool::TMemDefragBasicTool(IMemDefragProgress* progressIntf)
    : FProgressIntf(progressIntf) {
  TMemoryStatusEx status;
  FMeasured = GetMemoryStatus(status);
  // Figures no machine has (no memory, more than a signed 64-bit count, more available than
  // there is) measure nothing: the check says so instead of scoring them.
  if (status.ullTotalPhys == 0 ||
      status.ullTotalPhys > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      status.ullAvailPhys > status.ullTotalPhys) {
    FMeasured = false;
  }
  FTotalMemory = FMeasured ? static_cast<int64_t>(status.ullTotalPhys) : 0;
  FOrigFreeMemory = FMeasured ? static_cast<int64_t>(status.ullAvailPhys) : 0;
}

void TMemDefragBasicTool::SetPausesEnabled(bool enabled) { pausesEnabled.store(enabled); }

void TMemDefragBasicTool::Pause() {
  if (pausesEnabled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TMemoryStatusEx TMemDefragBasicTool::MemoryStatus() const {
  TMemoryStatusEx status;
  GetMemoryStatus(status);
  return status;
}

int64_t TMemDefragBasicTool::FreeMemory() const {
  // Never more than the total: the share in use stays within 0 and 1.
  const uint64_t available = MemoryStatus().ullAvailPhys;
  return static_cast<int64_t>(std::min<uint64_t>(available, static_cast<uint64_t>(FTotalMemory)));
}

TDateTime TMemDefragBasicTool::LastRunDate() const {
  return ReadRegistryDateTime(kRamwrightKey, kLastRunValue, HKEY_CURRENT_USER, false, 0);
}

void TMemDefragBasicTool::Report(int32_t position) {
  if (FProgressIntf) FProgressIntf->DefragProgress(this, position, 100, std::string(kStepText));
}

void TMemDefragBasicTool::DefragMemory3(bool deepMode) {
  FIsCancelled.store(false);
  {
    InProgressMark mark;
    if (FProgressIntf) FProgressIntf->DefragBegin(this);
    if (deepMode) {
      RunOutsideProgram();
    } else {
      EmptyWorkingSets();
    }
  }
  if (FProgressIntf) FProgressIntf->DefragEnd(this);
}

void TMemDefragBasicTool::RunOutsideProgram() {
  // The program runs in a thread of its own; this thread only paces the progress. A cancel
  // stops the progress, not the program: the pass still waits for its end (also when a report
  // raises, as the thread is joined when it goes).
  const std::string program = ExeFolder() + std::string(kProgramFileName);
  std::jthread runner([program] { RunProcessAndWait(program, "", platform::showmode::Hide, ""); });
  for (int32_t i = 0; i <= 100; ++i) {
    Pause();
    Report(i);
    if (FIsCancelled.load()) break;
  }
}

void TMemDefragBasicTool::EmptyWorkingSets() {
  const std::vector<platform::ProcessEntry> processes = platform::machineProcesses();
  const LoadedLibrary psapi("PSAPI.dll");
  auto* emptyWorkingSet = psapi.module() != 0 ? platform::getProcAddressAs<bool(platform::HANDLE)>(
                                                    psapi.module(), "EmptyWorkingSet")
                                              : nullptr;
  const size_t n = processes.size();
  // Each trim changes the machine's state at once; machine.json is written once, for the pass.
  platform::MachineStateBatch stateWrite(platform::Machine::current());
  for (size_t i = 0; i < n; ++i) {
    // A process that cannot be trimmed (not the user's, ended meanwhile) is passed over.
    if (emptyWorkingSet != nullptr) {
      if (platform::HANDLE handle = platform::openProcess(kTrimAccess, false, processes[i].pid)) {
        emptyWorkingSet(handle);
        platform::closeHandle(handle);
      }
    }
    Pause();
    Report(static_cast<int32_t>(i * 100 / n));
    if (FIsCancelled.load()) break;
  }
  (void)stateWrite.commit();  // a failed write fails as each trim's own did: passed over
  Report(100);
  if (!FIsCancelled.load()) {
    WriteRegistryDateTime(kRamwrightKey, kLastRunValue, HKEY_CURRENT_USER, false, Now());
  }
}

}  // namespace nimbrel
