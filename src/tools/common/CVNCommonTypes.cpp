/*
 * Gives tool objects their running flag, log sessions and duration estimates, and keeps a counted
 * table of named atoms for the process. Running flags go through CancelEvents() under a name that
 * carries the process id, while log calls pass a usage check, and mostly a slave check, before
 * they reach ProgramSettings().ChangeTool(). One mutex guards the atom table, which also carries
 * the refresh request that RefreshRequired consumes.
 */
#include "tools/common/CVNCommonTypes.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/ipc/named_objects.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/CancelEventHandler.h"

namespace nimbrel {

TOperationMode OperationModeFromOrdinal(int64_t ordinal, TOperationMode fallback) {
  // The range test runs on the full 64-bit number because the enumeration is one byte wide: cast
  // unchecked, 256 would become 0, tomNone. 4 gives tomAutomatic, 5 the fallback.
  if (ordinal < 0 || ordinal > static_cast<int64_t>(TOperationMode::tomAutomatic)) return fallback;
  return static_cast<TOperationMode>(ordinal);
}

namespace {
std::mutex& atomMutex() {
  static std::mutex m;
  return m;
}
// Callers hold atomMutex() for as long as they use the returned table or an iterator into it.
std::map<std::string, int, platform::INameLess>& atoms() {
  static std::map<std::string, int, platform::INameLess> table;
  return table;
}
}  // namespace

void AddLocalAtom(std::string_view name) {
  std::lock_guard lock(atomMutex());
  ++atoms()[std::string(name)];
}

bool FindLocalAtom(std::string_view name) {
  std::lock_guard lock(atomMutex());
  return atoms().count(std::string(name)) != 0;
}

bool DeleteLocalAtom(std::string_view name) {
  std::lock_guard lock(atomMutex());
  auto it = atoms().find(std::string(name));
  if (it == atoms().end()) return false;
  // Additions are counted: after two adds the first delete leaves 1 and the name is still found;
  // the second delete erases it.
  if (--it->second <= 0) atoms().erase(it);
  return true;
}

TtalvoToolObject::TtalvoToolObject() = default;

std::string TtalvoToolObject::RunningFlagEventName() {
  return GetRunningFlagName() + "_PID_" + std::to_string(::getpid());
}

void TtalvoToolObject::SetIsRunning(bool value) {
  CancelEvents().SetCancelled(RunningFlagEventName(), value, false);
}

bool TtalvoToolObject::GetIsRunning() {
  return CancelEvents().GetCancelled(RunningFlagEventName(), false);
}

void TtalvoToolObject::LogEvent(TLogActionType eventId) {
  if (GetLogUsage() == TLogUsageType::tlutNone || AsSlaveTool) return;
  ProgramSettings().ChangeTool().LogEvent(eventId);
}

void TtalvoToolObject::LogAction(const IChangeActionPtr& actionData) {
  // Unlike LogEvent, this lets a slave tool's actions through; only tlutNone stops them.
  if (GetLogUsage() == TLogUsageType::tlutNone) return;
  ProgramSettings().ChangeTool().LogAction(actionData);
}

void TtalvoToolObject::BeginLogEx() {
  if (GetLogUsage() != TLogUsageType::tlutNone && !AsSlaveTool) {
    ProgramSettings().ChangeTool().BeginLog(this, AsPowerTool);
    LogEvent(TLogActionType::tlgetOpenTool);
  }
}

void TtalvoToolObject::EndLogEx() {
  if (GetLogUsage() != TLogUsageType::tlutNone && !AsSlaveTool) {
    ProgramSettings().ChangeTool().LogEvent(TLogActionType::tlgetExitTool);
  }
  // Stands outside the test above, so the pulse is also sent for slave tools and with logging off.
  if (PulsesRepairHistory()) platform::PulseNamedEvent(kUpdateRepairHistoryEvent);
}

void TtalvoToolObject::BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo) {
  IProvideToolInfo* info = slaveToolInfo != nullptr ? slaveToolInfo : this;
  if (GetLogUsage() != TLogUsageType::tlutNone && AsSlaveTool) {
    ProgramSettings().ChangeTool().BeginLog(info, AsPowerTool);
  }
}

void TtalvoToolObject::EndSlaveLogEx() {
  if (GetLogUsage() != TLogUsageType::tlutNone && AsSlaveTool) {
    ProgramSettings().ChangeTool().LogEvent(TLogActionType::tlgetExitTool);
  }
}

int32_t TtalvoToolObject::GetDuration(bool analizeMode, bool confirmMode, bool saveUndo,
                                      bool deepMode) {
  int32_t scan = deepMode ? GetDeepScanDuration() : GetScanDuration();
  int32_t removal = saveUndo ? GetRemoveUndoDuration() : GetRemoveDuration();
  // With a scan of 10 and a removal of 4, an unconfirmed run counts both, 14; a confirmed one
  // counts only its current phase, 10 while analysing and 4 while removing.
  if (!confirmMode) return scan + removal;
  return analizeMode ? scan : removal;
}

bool TtalvoToolObject::RefreshRequired() { return DeleteLocalAtom(kRefreshRequiredAtom); }

void ProcessPendingMessages() { platform::mainLoop().processPending(); }

}  // namespace nimbrel
