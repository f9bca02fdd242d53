// The registry cleaner and the broken-shortcut cleaner as the scan drives them: a quick scan with
// progress events, the repair of the checked problems, the tests and problems they found.
//
// MakeRegistryCleanerTool is defined in talvoRegistryCleanerToolFace.cpp, MakeShortcutsCleanupTool
// in talvoShortcutsCleanupTool.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/CVNHomePageToolIntf.h"

namespace nimbrel {

enum class TDiagnosisResult : uint8_t {
  drEmptyKey,
  drInvalidKey,
  drInvalidValueName,
  drInvalidValueData
};
enum class TRepairStatus : uint8_t { rsNone, rsRepaired, rsFailedToRepair, rsIgnored };

//! One registry test, in the fixed test order.
struct TRegistryCleanerTestEntry {
  std::string TestName;
  std::string Description;
  int32_t TestIndex = 0;
};

//! One problem a test found.
struct TInvalidRegistryEntry {
  int32_t RefTestIndex = 0;  //!< TestIndex of the test that found it
  std::string KeyName;
  std::string ValueName;
  std::string ValueData;
  std::string Diagnosis;
  TDiagnosisResult DiagnosisResult = TDiagnosisResult::drEmptyKey;
  TRepairStatus RepairStatus = TRepairStatus::rsNone;
};

class IRegistryCleanerTool : public IHomePageTool {
 public:
  //! Quick mode: the automatic options, the quick tests only; repairs afterwards when repair is
  //! set or the options ask for it. Fires OnWorkBegin, OnWorkProgress, OnWorkDone.
  virtual void StartQuickOptimization(bool repair) = 0;
  //! Sets the cancel flag and stops the running tests.
  virtual void StopScan() = 0;
  //! Repairs what mode selects; testIndex -1 for all tests. Fires the OnRepair... events.
  virtual void Repair(TSelectionMode mode, int32_t testIndex, int32_t reserved) = 0;
  virtual bool IsCancelled() = 0;
  virtual std::vector<TRegistryCleanerTestEntry> Tests() = 0;
  virtual std::vector<TInvalidRegistryEntry> InvalidItems() = 0;

  TToolNotifyEvent OnWorkBegin;
  TToolProgressEvent OnWorkProgress;
  TToolNotifyEvent OnWorkDone;
  TToolNotifyEvent OnRepairBegin;
  TToolProgressEvent OnRepairProgress;
  TToolNotifyEvent OnRepairDone;
};

std::unique_ptr<IRegistryCleanerTool> MakeRegistryCleanerTool(const std::string& optionsKey,
                                                              bool asSlaveTool,
                                                              TLogUsageType logUsage);

// ---- Broken shortcuts ------------------------------------------------------------------------

//! How the repair picks the shortcuts it repairs.
enum class TShortcutRepairMode : uint8_t { srmAll, srmSelected, srmChecked };

struct TShortcutTargetEntry {
  std::string FileName;
  std::string FilePath;
};

//! One broken shortcut with what its link holds and the replacement targets found.
struct TBrokenShortcutEntry {
  std::string FileName;  //!< the shortcut file
  std::string Description;
  std::string WorkingDirectory;
  std::string Path;
  std::string ExactFolder;
  std::vector<TShortcutTargetEntry> AvailableTargets;
};

class IShortcutsCleanupTool : public IHomePageTool {
 public:
  virtual void LoadOptions() = 0;
  //! Quick mode with the automatic options: scans the desktops and startup folders for broken
  //! shortcuts. Fires OnPreSearchBegin/End and OnSearchBegin/Progress/Done.
  virtual void StartQuickCleanup() = 0;
  //! Repairs or removes the broken shortcuts the mode picks, with the automatic options when
  //! isAuto. Fires the OnRemove... events.
  virtual void RepairBrokenShortcuts(bool isAuto, TShortcutRepairMode mode) = 0;
  virtual bool IsCancelled() = 0;
  //! Writing true stops the running scan.
  virtual void SetIsCancelled(bool value) = 0;
  virtual std::vector<TBrokenShortcutEntry> BrokenShortcuts() = 0;
  //! BrokenShortcutsCount of the stored statistics.
  virtual int32_t StatisticsBrokenShortcutsCount() = 0;

  TToolNotifyEvent OnPreSearchBegin;
  TToolNotifyEvent OnPreSearchEnd;
  TToolNotifyEvent OnSearchBegin;
  TToolProgressEvent OnSearchProgress;
  TToolNotifyEvent OnSearchDone;
  TToolNotifyEvent OnRemoveBegin;
  TToolProgressEvent OnRemoveProgress;
  TToolNotifyEvent OnRemoveDone;
};

//! checkStrategy true makes the tool's BypassCheckStrategy answer false.
std::unique_ptr<IShortcutsCleanupTool> MakeShortcutsCleanupTool(const std::string& optionsKey,
                                                                bool asSlaveTool,
                                                                TLogUsageType logUsage,
                                                                bool checkStrategy);

}  // namespace nimbrel
