// The tool base: every tool of the program descends from TtalvoToolObject (or the component
// variant). It gives a tool its process-private running flag, its id, operation and log-usage
// modes, measured durations with an expected-duration estimate, and its activity-log session
// through the change-tracking facade.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "tools/common/talvoLogsToolDefs.h"

namespace nimbrel {

enum class TOperationMode : uint8_t { tomNone, tomQuick, tomDeep, tomCustom, tomAutomatic };
enum class TLogUsageType : uint8_t { tlutNone, tlutManual, tlutAutomatic, tlutHomepage };
enum class TRepairMode : uint8_t { rmQuick, rmComprehensive, rmScheduled };
enum class TSelectionMode : uint8_t { rmAll, rmSelected, rmChecked, rmGroup };
enum class TtalvoUndoTransactionType : uint8_t { uttManual, uttAutomatic };

//! The ordinal of an enumeration read from XML or the registry; a number that names no value
//! keeps the default.
TOperationMode OperationModeFromOrdinal(int64_t ordinal, TOperationMode fallback);

//! Progress of a tool: Sender, Position, Max, Msg.
using TtalvoOnProgressEvent =
    std::function<void(void* sender, int32_t position, int32_t max, const std::string& msg)>;

//! What a tool tells the change-tracking facade about itself.
class IProvideToolInfo {
 public:
  virtual ~IProvideToolInfo() = default;
  virtual int32_t GetToolID() = 0;
  virtual int32_t GetRealToolID() = 0;
  virtual void SetRealToolID(int32_t value) = 0;
  virtual TOperationMode GetOperationMode() = 0;
  virtual void SetOperationMode(TOperationMode value) = 0;
  virtual TLogUsageType GetLogUsage() = 0;
  virtual void SetLogUsage(TLogUsageType value) = 0;
};

//! The name of the event that asks for the repair-history list to be refreshed.
constexpr std::string_view kUpdateRepairHistoryEvent = "talvoCVN_UpdateRepairHistoryList";
//! The atom that asks the tools to re-read their settings.
constexpr std::string_view kRefreshRequiredAtom = "{7A647438-A833-4086-A42B-C1952766FD92}";

//! The process's local atom table (AddAtom, FindAtom, DeleteAtom).
void AddLocalAtom(std::string_view name);
bool FindLocalAtom(std::string_view name);
bool DeleteLocalAtom(std::string_view name);

class TtalvoToolObject : public IProvideToolInfo {
 public:
  TtalvoToolObject();
  ~TtalvoToolObject() override = default;
  TtalvoToolObject(const TtalvoToolObject&) = delete;
  TtalvoToolObject& operator=(const TtalvoToolObject&) = delete;

  //! The class name the running flag is named after; each tool class answers its own.
  virtual std::string ClassName() const { return "TtalvoToolObject"; }
  virtual std::string GetRunningFlagName() { return ClassName() + ".Running"; }
  //! The running flag's full name: flag name, "_PID_" and the process id.
  std::string RunningFlagEventName();
  virtual bool BypassCheckStrategy() { return false; }
  //! The running flag, shared by the tool objects of one class in this process. A flag that
  //! was never set reads false.
  virtual void SetIsRunning(bool value);
  virtual bool GetIsRunning();
  bool IsRunning() { return GetIsRunning(); }

  int32_t GetToolID() override { return GetRealToolID(); }
  int32_t GetRealToolID() override { return RealToolID; }
  void SetRealToolID(int32_t value) override { RealToolID = value; }
  TOperationMode GetOperationMode() override { return OperationMode; }
  void SetOperationMode(TOperationMode value) override { OperationMode = value; }
  TLogUsageType GetLogUsage() override { return LogUsage; }
  void SetLogUsage(TLogUsageType value) override { LogUsage = value; }

  virtual void LogEvent(TLogActionType eventId);
  virtual void LogAction(const IChangeActionPtr& actionData);

  virtual int32_t GetDeepScanDuration() { return DeepScanDuration; }
  virtual int32_t GetRemoveDuration() { return RemoveDuration; }
  virtual int32_t GetRemoveUndoDuration() { return RemoveUndoDuration; }
  virtual int32_t GetScanDuration() { return ScanDuration; }
  virtual void SetDeepScanDuration(int32_t v) { DeepScanDuration = v; }
  virtual void SetRemoveDuration(int32_t v) { RemoveDuration = v; }
  virtual void SetRemoveUndoDuration(int32_t v) { RemoveUndoDuration = v; }
  virtual void SetScanDuration(int32_t v) { ScanDuration = v; }

  virtual void BeginLogEx();
  virtual void EndLogEx();
  virtual void EndSlaveLogEx();
  virtual void BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo = nullptr);
  //! Expected seconds from the measured durations.
  virtual int32_t GetDuration(bool analizeMode, bool confirmMode, bool saveUndo, bool deepMode);
  //! True once after another part of the process added the refresh atom (the call deletes it).
  virtual bool RefreshRequired();

  bool FastAnalysis = false;
  int32_t RealToolID = 0;
  bool AsSlaveTool = false;
  bool AsPowerTool = false;
  TLogUsageType LogUsage = TLogUsageType::tlutNone;
  TOperationMode OperationMode = TOperationMode::tomNone;
  TDateTime ScanStarted = 0;
  TDateTime ScanStoped = 0;
  TDateTime RemoveStarted = 0;
  TDateTime RemoveStoped = 0;
  int32_t ScanDuration = 0;
  int32_t DeepScanDuration = 0;
  int32_t RemoveDuration = 0;
  int32_t RemoveUndoDuration = 0;

 protected:
  //! Whether EndLogEx pulses the repair-history event (the component variant does not).
  virtual bool PulsesRepairHistory() const { return true; }
};

//! The same contract for tools that live as components of a form.
class TtalvoToolComponent : public TtalvoToolObject {
 public:
  explicit TtalvoToolComponent(void* owner = nullptr) : Owner(owner) {}
  std::string ClassName() const override { return "TtalvoToolComponent"; }
  void* Owner = nullptr;

 protected:
  bool PulsesRepairHistory() const override { return false; }
};

//! Runs the window messages waiting for the calling thread (the main loop's pending work).
void ProcessPendingMessages();

}  // namespace nimbrel
