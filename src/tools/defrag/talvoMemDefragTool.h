// The memory optimizer: the tool of the memory-levels check. It owns the basic tool, measures
// the memory a pass recovered and writes the one-line result, logs the pass to the activity log,
// and keeps the check's statistics ("MaxMemTool"), repair credits (HKCU, under its options key)
// and health quotient ("MemDefragTool" ranges over the per cent of memory in use).
//
// Main thread only, except StopDefrag, which any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/defrag/MemDefragBasicTool.h"
#include "tools/defrag/MemDefragToolIntf.h"
#include "tools/defrag/talvoDefragToolsIntf.h"

namespace nimbrel {

//! The tool's option sets, which hold no stored setting.
class TtalvoMemDefragOptions {
 public:
  explicit TtalvoMemDefragOptions(std::string optionsKey) : fOptionsKey(std::move(optionsKey)) {
    TtalvoMemDefragOptions::Clear();
  }
  virtual ~TtalvoMemDefragOptions() = default;
  virtual void Clear() { fVersion = 0; }
  virtual void Load() { Clear(); }
  virtual void Save() {}
  const std::string& OptionsKey() const { return fOptionsKey; }
  int32_t Version() const { return fVersion; }

 protected:
  std::string fOptionsKey;
  int32_t fVersion = 0;
};

//! Credits and quotients of the tool: node "MemDefragTool", credits under HKEY_CURRENT_USER.
class TtalvoMemDefragToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TtalvoMemDefragToolStates() : TtalvoToolStatesXMLRanges("MemDefragTool") {}
};

//! The statistics stored under "MaxMemTool": the base record plus the memory measured last.
class TMemDefragToolDBStatistics : public TToolDBStatistics {
 public:
  static constexpr std::string_view kName = "MaxMemTool";

  int64_t GetTotalMemory();
  void SetTotalMemory(int64_t value);
  int64_t GetFreeMemory();
  void SetFreeMemory(int64_t value);
  //! The free share, FreeMemory / TotalMemory (0 while TotalMemory is not above 0); unlike the
  //! tool's Fragmentation, which is the share in use.
  double GetFragmentation();

  //! Under a root named "Statistics": "TotalMemory" and "FreeMemory" in decimal.
  void SaveToXMLNode(pugi::xml_node root) override;
  void LoadFromXMLNode(pugi::xml_node root) override;
  //! Also "TotalMemory", "FreeMemory" and "Fragmentation".
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  //! Also "TotalMemory" and "FreeMemory".
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;

 private:
  int64_t fTotalMemory = 0;
  int64_t fFreeMemory = 0;
};

class TtalvoMemDefragTool final : public TtalvoToolObject,
                                  public IMemDefragTool,
                                  private IMemDefragProgress {
 public:
  //! The scan passes the options key "\software\talvo\Corvane\Ramwright".
  TtalvoMemDefragTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool);
  ~TtalvoMemDefragTool() override;

  std::string ClassName() const override { return "TtalvoMemDefragTool"; }

  // ---- The pass ----
  //! One pass with measurement: mode 0 empties the working sets, any other mode runs the
  //! outside program. Sets RepairResultsDescription; logs the recovered bytes when there are any.
  void DefragMemoryEx(int32_t mode) override;
  //! Cancelled := true: the running pass stops at its next step.
  void StopDefrag() override;
  bool Cancelled() override { return FMemDefragBasicTool->GetCancelled(); }
  void SetCancelled(bool value) { FMemDefragBasicTool->SetCancelled(value); }
  const std::string& RepairResultsDescription() const { return FRepairResultsDescription; }
  void SetRepairResultsDescription(std::string value) {
    FRepairResultsDescription = std::move(value);
  }
  TMemDefragBasicTool& BasicTool() { return *FMemDefragBasicTool; }

  // ---- Memory ----
  int64_t FreeMemory() override { return FMemDefragBasicTool->FreeMemory(); }
  int64_t TotalMemory() override { return FMemDefragBasicTool->TotalMemory(); }
  int64_t MemoryInUse() { return FMemDefragBasicTool->MemoryInUse(); }
  int64_t OrigFreeMemory() { return FMemDefragBasicTool->OrigFreeMemory(); }
  //! MemoryInUse / TotalMemory, the share in use from 0 to 1; 0 while TotalMemory is not above 0.
  double Fragmentation() override;
  bool MemoryMeasured() override { return FMemDefragBasicTool->Measured(); }
  TDateTime LastRunDate() { return FMemDefragBasicTool->LastRunDate(); }
  //! The seconds a pass is expected to take: always 10.
  int32_t Duration() const { return 10; }
  std::string ETA() const;

  // ---- Options, results and statistics ----
  TtalvoMemDefragOptions& ManualOptions() { return *fManualOptions; }
  TtalvoMemDefragOptions& AutomaticOptions() { return *fAutomaticOptions; }
  void LoadOptions();
  void SaveOptions();
  void LoadResults(TOperationMode operationMode);
  void LoadStatistics();
  void UpdateStatisticsData() override;
  void SaveResults(IDBEnumeratorProgress* progress = nullptr);
  void SaveStatisticsData();
  TMemDefragToolDBStatistics& DBStatistics() { return *fStats; }
  TtalvoMemDefragToolStates& StateDefs() { return *fStateDefs; }

  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) override { fStats->SetLastQuickAnalysis(value); }
  void SetLastDeepAnalysis(TDateTime value) { fStats->SetLastDeepAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { fStats->SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) { fStats->SetLastDeepRepair(value); }
  void SetLastAnalysisOperationMode(TOperationMode value) {
    fStats->SetLastAnalysisOperationMode(value);
  }
  void SetLastRepairOperationMode(TOperationMode value) override {
    fStats->SetLastRepairOperationMode(value);
  }
  bool StatisticsAvailable() override { return fStats->GetAvailable(); }
  bool StatisticsValidAnalysis() override { return fStats->GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return fStats->GetCount(); }

  // ---- Credits and quotients ----
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Also writes AutoRepairCredit with the same date.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override {
    return fStateDefs->AutoRepairCreditDefaultDelta;
  }
  //! 0 while the actual credit lies ahead; else the days since it in the last-optimization
  //! ranges plus the per cent in use in the tool's own ranges.
  int32_t HealthQuotient() override;
  int32_t SecurityQuotient() override { return 0; }

  // ---- Tool base, as the scan's items reach it ----
  void SetOperationMode(TOperationMode value) override {
    TtalvoToolObject::SetOperationMode(value);
  }
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo) override {
    TtalvoToolObject::BeginSlaveLogEx(slaveToolInfo);
  }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }

 private:
  // IMemDefragProgress of the basic tool: each raises the event of the same name when set.
  void DefragBegin(void* sender) override;
  void DefragEnd(void* sender) override;
  void DefragProgress(void* sender, int32_t position, int32_t max, const std::string& msg) override;

  std::unique_ptr<TMemDefragBasicTool> FMemDefragBasicTool;
  std::unique_ptr<TtalvoMemDefragOptions> fManualOptions;
  std::unique_ptr<TtalvoMemDefragOptions> fAutomaticOptions;
  std::string fOptionsKey;
  std::unique_ptr<TMemDefragToolDBStatistics> fStats;
  std::unique_ptr<TtalvoMemDefragToolStates> fStateDefs;
  std::string FRepairResultsDescription;
};

}  // namespace nimbrel
