// The network optimizer TtalvoWaveliftTool, the tool behind the internet-speed check: it builds
// one setting item for every TCP/IP and HTTP setting it tunes on the examined Windows version,
// reads their live values, tells whether all hold their optimal values for the connection type,
// sets and writes the optimal values, and keeps its statistics, repair credits and health
// quotient. Resetting to the defaults or the first-seen values, profiles and the text log come
// with it.
//
// A write that fails ends SaveToRegistry: the failure is logged, OnWorkEnd is raised, the
// settings are read back and the error passes to the caller, so the check's repair counts as
// failed; the automatic repair credit that the optimization's end moved goes back to what it
// was. After the writes the settings are always read back from the system: IsOptimized and
// the statistics tell what the system holds, not what was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/network/talvoWaveliftCollections.h"
#include "tools/network/talvoWaveliftToolIntf.h"

namespace nimbrel {

//! The options: the change method, stored by name in "Change method" (REG_SZ) of the tool's key
//! under HKEY_CURRENT_USER; "rmSaveUndoInformation" when missing or unknown.
class TWaveliftToolOptions {
 public:
  void Load();
  void Refresh() { Load(); }
  void Save();
  TtalvoChangeMethod ChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
};

//! The statistics record with "IsOptimized" (-1 true, 0 false) under the root "Statistics".
class TWaveliftToolDBStatistics : public TToolDBStatistics {
 public:
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;
  bool GetIsOptimized();
  void SetIsOptimized(bool value);

 private:
  bool fIsOptimized = false;
};

//! The tool's credits and quotient ranges ("WaveliftTool").
class TtalvoWaveliftToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TtalvoWaveliftToolStates() : TtalvoToolStatesXMLRanges("WaveliftTool") {}
};

//! Sender, position, total, message.
using TtalvoWaveliftProgressEvent =
    std::function<void(void* sender, int32_t position, int32_t max, const std::string& msg)>;

//! HKEY_LOCAL_MACHINE "\software\talvo\Corvane\General Options" "ConnectionType" (REG_DWORD):
//! 2 broadband over PPPoE, 3 dial-up, anything else (or none) broadband.
TtalvoWVLConnectionType ReadConnectionType();

class TtalvoWaveliftTool : public TtalvoToolObject, public IWaveliftTool {
 public:
  //! Reads the connection type, then as the main constructor.
  TtalvoWaveliftTool(TLogUsageType logUsage, bool asSlaveTool);
  //! Builds the setting list of the Windows version (each item reads its value once) and loads
  //! the statistics.
  TtalvoWaveliftTool(TtalvoWVLConnectionType connType, TLogUsageType logUsage, bool asSlaveTool);
  ~TtalvoWaveliftTool() override;

  std::string ClassName() const override { return "TtalvoWaveliftTool"; }
  //! tomCustom for manual and home-page use, tomAutomatic otherwise.
  TOperationMode GetOperationMode() override;
  void SetOperationMode(TOperationMode value) override { OperationMode = value; }
  int32_t GetDuration(bool, bool, bool, bool) override { return 5; }

  // ---- The settings ------------------------------------------------------------------------
  void SetAllFromRegistry() override;
  //! Every item's optimal value, in memory only; the statistics count as optimized.
  void OptimizeSettings() override;
  //! Writes every item to the system, reads them back and commits the registry.
  void SaveToRegistry() override;
  void SetAllDefault();
  void SetAllOriginal();
  //! Every item except the DNS setting holds its optimal value (true for an empty list).
  bool IsOptimized() override;
  int32_t GetChangedCount();
  void SaveToLog();
  void LoadOptions();

  // ---- Profiles (HKEY_CURRENT_USER "...\Wavelift\Profiles\<name>") --------------------------
  //! An existing profile is replaced only when the user answers Yes (OverwritePrompt), else
  //! false; without the prompt it is written over.
  bool SaveAsProfile(const std::string& profileName, bool overwritePrompt);
  bool LoadFromProfile(const std::string& profileName);
  void GetProfileNames(std::vector<std::string>* profileNames);
  //! Asks first; true when the profile was deleted.
  bool DeleteProfile(const std::string& profileName);
  //! Asks the user a Yes/No question (the text); true for Yes. Unset: No.
  std::function<bool(const std::string& text)> OnAskYesNo;

  // ---- Results ---------------------------------------------------------------------------------
  int32_t HealthQuotient() override;
  int32_t SecurityQuotient() override { return 0; }
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Writes the manual credit and the same date as the automatic one.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override {
    return FStateDefs->AutoRepairCreditDefaultDelta;
  }
  void SetLastQuickAnalysis(TDateTime value) override { FStats->SetLastQuickAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { FStats->SetLastQuickRepair(value); }
  void SetLastRepairOperationMode(TOperationMode value) override {
    FStats->SetLastRepairOperationMode(value);
  }
  TDateTime LastQuickAnalysis();
  TDateTime LastQuickRepair();
  TOperationMode LastRepairOperationMode();
  //! The record becomes available and takes IsOptimized.
  void UpdateStatisticsData() override;
  bool StatisticsAvailable() override { return FStats->GetAvailable(); }
  bool StatisticsValidAnalysis() override { return FStats->GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return FStats->GetCount(); }
  using TtalvoToolObject::BeginSlaveLogEx;
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }
  void SetFastAnalysis(bool value) override { FastAnalysis = value; }
  std::vector<std::pair<std::string, std::string>> Measurements() override;
  void LoadResults() { LoadStatistics(); }
  void LoadStatistics();
  void SaveResults();
  //! The record's IsOptimized becomes Repaired, then as SaveResults without recomputing.
  void SaveStatisticsData();

  // ---- Properties
  // --------------------------------------------------------------------------------
  const std::string& ToolName() const { return FToolName; }
  void SetToolName(const std::string& value);
  TtalvoChangeMethod ChangeMethod() const { return FChangeMethod; }
  //! Only rmNone and rmSaveUndoInformation are taken.
  void SetChangeMethod(TtalvoChangeMethod value);
  TtalvoWaveliftItems& WaveliftItems() { return *FWaveliftItems; }
  TWaveliftToolDBStatistics& DBStatistics() { return *FStats; }
  TtalvoWaveliftToolStates& StateDefs() { return *FStateDefs; }
  TWaveliftToolOptions& Options() { return *FOptions; }
  TOSVersion OSVersion() const { return FOSVersion; }
  TtalvoWVLConnectionType NetConnType() const { return FNetConnType; }
  const std::string& CallerToolID() const { return fCallerToolID; }
  void SetCallerToolID(std::string value) { fCallerToolID = std::move(value); }
  bool Repaired() const { return fRepaired; }
  void SetRepaired(bool value) { fRepaired = value; }
  bool RestartRequired() const { return FRestartRequired; }
  int32_t ProgressSleepInterval = 0;
  bool AllowSaveOptions = true;

  TToolNotifyEvent OnWorkBegin;
  TToolNotifyEvent OnWorkEnd;
  TtalvoWaveliftProgressEvent OnProgress;

  //! The pauses after each write (500 ms, and the random one while OnProgress is set); tests
  //! switch them off.
  static void SetWritePausesEnabled(bool enabled);

 private:
  void BuildItems();
  void DoOnMTUChanged(void* sender, int32_t mtu);
  void DoOnRepairDone();
  void Report(int32_t position, int32_t count, const std::string& text);
  void PauseAfterWrite();

  std::string FOptionsKey;
  std::unique_ptr<TtalvoWaveliftItems> FWaveliftItems;
  std::shared_ptr<TWaveliftToolDBStatistics> FStats;
  std::unique_ptr<TtalvoWaveliftToolStates> FStateDefs;
  std::string FToolName;
  TtalvoChangeMethod FChangeMethod = TtalvoChangeMethod::rmSaveUndoInformation;
  TOSVersion FOSVersion = TOSVersion::osUnknown;
  TtalvoWVLConnectionType FNetConnType = TtalvoWVLConnectionType::connHighSpeed;
  TtalvoWaveliftNotifyMTUChangedEvent FMTUChangedEvent;
  std::unique_ptr<TWaveliftToolOptions> FOptions;
  bool FRestartRequired = false;
  std::string fCallerToolID;
  bool fRepaired = false;
  //! The automatic credit before the last optimization moved it; restored when its writes fail.
  std::optional<TDateTime> fCreditBeforeRepair;
};

}  // namespace nimbrel
