// The startup optimizer behind the face the scan's item drives (IStartupOptimizerTool).
#include "tools/startup/talvoStartupOptimizer3Tool.h"

namespace nimbrel {
namespace {

// Every call is passed straight on to the one tool it refers to, and the face keeps no state of
// its own beyond its event slots. The handlers it installs in the tool capture this, so the face
// has to stay alive, at the same address, for as long as the tool may raise events.
class TStartupOptimizerToolFace final : public IStartupOptimizerTool {
 public:
  // The tool has one slot for each event, so building the face replaces whatever handlers were
  // there before. The handlers read the face's slots when they run, so these may be filled,
  // changed or emptied later without touching the tool.
  explicit TStartupOptimizerToolFace(TtalvoStartupOptimizer3Tool& tool) : tool_(tool) {
    // The tool's events reach whatever the item has put into the face's at the time.
    tool_.OnWorkBegin = [this](void*) { Fire(OnWorkBegin); };
    tool_.OnWorkProgress = [this](void*, int32_t p, int32_t m, const std::string& s) {
      if (OnWorkProgress) OnWorkProgress(p, m, s);
    };
    tool_.OnWorkDone = [this](void*) { Fire(OnWorkDone); };
    tool_.OnRemoveBegin = [this](void*) { Fire(OnRemoveBegin); };
    tool_.OnRemoveEnd = [this](void*) { Fire(OnRemoveEnd); };
  }

  // IHomePageTool.
  int32_t HealthQuotient() override { return tool_.GetHealthQuotient(); }
  int32_t SecurityQuotient() override { return tool_.GetSecurityQuotient(); }
  TDateTime GetAutoRepairCredit() override { return tool_.GetAutoRepairCredit(); }
  void SetAutoRepairCredit(TDateTime value) override { tool_.SetAutoRepairCredit(value); }
  TDateTime GetManualRepairCredit() override { return tool_.GetManualRepairCredit(); }
  TDateTime GetActualRepairCredit() override { return tool_.GetActualRepairCredit(); }
  int32_t AutoRepairCreditDefaultDelta() override {
    return tool_.StateDefs().AutoRepairCreditDefaultDelta;
  }
  void SetLastQuickAnalysis(TDateTime value) override { tool_.SetLastQuickAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { tool_.SetLastQuickRepair(value); }
  void SetLastRepairOperationMode(TOperationMode value) override {
    tool_.SetLastRepairOperationMode(value);
  }
  void UpdateStatisticsData() override { tool_.UpdateStatisticsData(); }
  bool StatisticsAvailable() override { return tool_.DBStatistics().GetAvailable(); }
  bool StatisticsValidAnalysis() override { return tool_.DBStatistics().GetValidAnalysisExists(); }
  int32_t StatisticsCount() override { return tool_.DBStatistics().GetCount(); }
  void SetOperationMode(TOperationMode value) override { tool_.SetOperationMode(value); }
  void BeginSlaveLogEx() override { tool_.BeginSlaveLogEx(nullptr); }
  void EndSlaveLogEx() override { tool_.EndSlaveLogEx(); }

  // IStartupOptimizerTool.
  void StartQuickOptimization(IStartupOptimizerIntf* options, bool analysisOnly) override {
    // The run gets no IToolProgress object; its progress comes back through the OnWorkProgress
    // event.
    tool_.StartQuickOptimization(options, analysisOnly, nullptr);
  }
  void StopOptimization() override { tool_.StopOptimization(); }
  bool Cancelled() override { return tool_.Cancelled(); }
  void BeginLogEx(IStartupOptimizerIntf* options) override { tool_.BeginLogEx(options); }
  void EndLogEx() override { tool_.EndLogEx(); }
  void RemoveDangerousAndUnnecessary(IStartupOptimizerIntf* options) override {
    tool_.RemoveDangerousAndUnnecessary(options);
  }
  void SetSaveUndoInformation(bool value) override {
    // This changes only the settings in memory; writing them to storage is the separate step of
    // SaveOptions.
    tool_.CurrentSettings().SaveUndoInformation = value;
  }
  // Builds a fresh vector on each call. Listed items without an entry are left out, so the result
  // can be shorter than the tool's list and its positions must not be used as indexes into that
  // list.
  std::vector<TStartupOptimizerItemEntry> StartupItems() override {
    std::vector<TStartupOptimizerItemEntry> out;
    TtalvoStartupOptimizerItems& list = tool_.StartupItems();
    out.reserve(static_cast<size_t>(list.Count()));
    for (int32_t i = 0; i < list.Count(); ++i) {
      TtalvoStartupOptimizerItem& item = *list.Items(i);
      const TtalvoStartupItemBase* entry = item.ItemInfo();
      if (entry == nullptr) continue;
      out.push_back({item.Status(), item.GroupType(), item.Hash(), entry->FileName(),
                     entry->LookupInfo(), entry->GetReference()});
    }
    return out;
  }
  int32_t StatisticsDangerousCount() override { return tool_.DBStatistics().GetDangerousCount(); }
  int32_t StatisticsUnnecessaryCount() override {
    return tool_.DBStatistics().GetUnnecessaryCount();
  }
  // The tool holds this sink as a plain pointer, so clearing it drops the link and deletes
  // nothing.
  void ClearToolProgressIntf() override { tool_.OnToolProgressIntf = nullptr; }
  TFileInfoAnswerState FileInfoAnswerState() override { return tool_.FileInfoAnswerState(); }
  std::string FileInfoAnswerFailure() override { return tool_.FileInfoAnswerFailure(); }
  TFileInfoAnswerState WaitForFileInfoAnswer(const std::function<bool()>& keepWaiting) override {
    return tool_.WaitForFileInfoAnswer(keepWaiting);
  }

 private:
  // Calling an empty std::function throws std::bad_function_call, so an event nobody listens to
  // has to be tested first.
  static void Fire(const TToolNotifyEvent& event) {
    if (event) event();
  }

  TtalvoStartupOptimizer3Tool& tool_;
};

}  // namespace

// The face is made on the first call, which also fetches the tool through Instance and hooks its
// events. Later calls answer the same pointer; it belongs to the function, so callers must not
// delete it.
IStartupOptimizerTool* StartupOptimizerToolInstance() {
  static TStartupOptimizerToolFace face(TtalvoStartupOptimizer3Tool::Instance());
  return &face;
}

}  // namespace nimbrel
