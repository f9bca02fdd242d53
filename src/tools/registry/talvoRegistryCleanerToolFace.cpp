// The registry cleaner as the scan drives it: IRegistryCleanerTool over TtalvoRegistryCleanerTool.
// The face's events are fired from the tool's (the tool's carry a sender and more arguments).
#include <memory>

#include "tools/registry/talvoRegistryCleanerToolIntf.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {

namespace {

class TRegistryCleanerToolFace final : public IRegistryCleanerTool {
 public:
  TRegistryCleanerToolFace(const std::string& optionsKey, bool asSlaveTool, TLogUsageType logUsage)
      : tool_(std::make_unique<TtalvoRegistryCleanerTool>(optionsKey, logUsage, asSlaveTool,
                                                          nullptr)) {
    TtalvoRegistryCleanerTool& t = *tool_;
    t.OnWorkBegin = [this](void*) {
      if (OnWorkBegin) OnWorkBegin();
    };
    t.OnWorkProgress = [this](void*, int32_t position, int32_t max, const std::string& msg) {
      if (OnWorkProgress) OnWorkProgress(position, max, msg);
    };
    t.OnWorkDone = [this](void*) {
      if (OnWorkDone) OnWorkDone();
    };
    t.OnRepairBegin = [this](void*) {
      if (OnRepairBegin) OnRepairBegin();
    };
    t.OnRepairProgress = [this](void*, int32_t position, int32_t max,
                                TtalvoInvalidRegistryItem* item, bool&) {
      if (OnRepairProgress) OnRepairProgress(position, max, item ? item->ToString() : "");
    };
    t.OnRepairDone = [this](void*, int32_t, int32_t) {
      if (OnRepairDone) OnRepairDone();
    };
  }

  // IHomePageTool.
  int32_t HealthQuotient() override { return tool_->HealthQuotient(); }
  int32_t SecurityQuotient() override { return tool_->SecurityQuotient(); }
  TDateTime GetAutoRepairCredit() override { return tool_->AutoRepairCredit(); }
  void SetAutoRepairCredit(TDateTime value) override { tool_->SetAutoRepairCredit(value); }
  TDateTime GetManualRepairCredit() override { return tool_->ManualRepairCredit(); }
  TDateTime GetActualRepairCredit() override { return tool_->ActualRepairCredit(); }
  int32_t AutoRepairCreditDefaultDelta() override {
    return tool_->StateDefs().AutoRepairCreditDefaultDelta;
  }
  void SetLastQuickAnalysis(TDateTime value) override { tool_->SetLastQuickAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { tool_->SetLastQuickRepair(value); }
  void SetLastRepairOperationMode(TOperationMode value) override {
    tool_->SetLastRepairOperationMode(value);
  }
  void UpdateStatisticsData() override { tool_->UpdateStatisticsData(); }
  bool StatisticsAvailable() override { return tool_->DBStatistics().GetAvailable(); }
  bool StatisticsValidAnalysis() override { return tool_->DBStatistics().GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return tool_->DBStatistics().GetCount(); }
  void SetOperationMode(TOperationMode value) override { tool_->SetOperationMode(value); }
  void BeginSlaveLogEx() override { tool_->BeginSlaveLogEx(nullptr); }
  void EndSlaveLogEx() override { tool_->EndSlaveLogEx(); }

  // IRegistryCleanerTool.
  void StartQuickOptimization(bool repair) override { tool_->StartQuickOptimization(repair); }
  void StopScan() override { tool_->StopScan(); }
  void Repair(TSelectionMode mode, int32_t groupId, int32_t groupCount) override {
    tool_->Repair(mode, groupId, groupCount);
  }
  bool IsCancelled() override { return tool_->IsCancelled(); }
  std::vector<TRegistryCleanerTestEntry> Tests() override {
    std::vector<TRegistryCleanerTestEntry> out;
    TtalvoRegistryCleanerTests& tests = tool_->Tests();
    for (int32_t i = 0; i < tests.Count(); ++i) {
      TtalvoRegistryTest* test = tests.Items(i)->TestObject();
      if (test) out.push_back({test->TestName(), test->Description(), test->TestIndex()});
    }
    return out;
  }
  std::vector<TInvalidRegistryEntry> InvalidItems() override {
    std::vector<TInvalidRegistryEntry> out;
    TtalvoInvalidRegistryItems& problems = tool_->InvalidItems();
    out.reserve(static_cast<size_t>(problems.Count()));
    for (int32_t i = 0; i < problems.Count(); ++i) {
      TtalvoInvalidRegistryItem* p = problems.Items(i);
      out.push_back({p->TestIndex(), p->KeyName, p->ValueName, p->ValueData, p->Diagnosis,
                     p->DiagnosisResult, p->RepairStatus});
    }
    return out;
  }

 private:
  std::unique_ptr<TtalvoRegistryCleanerTool> tool_;
};

}  // namespace

std::unique_ptr<IRegistryCleanerTool> MakeRegistryCleanerTool(const std::string& optionsKey,
                                                              bool asSlaveTool,
                                                              TLogUsageType logUsage) {
  return std::make_unique<TRegistryCleanerToolFace>(optionsKey, asSlaveTool, logUsage);
}

}  // namespace nimbrel
