// The broken-shortcut cleaner behind the face the scan's item drives (IShortcutsCleanupTool).
#include "tools/registry/talvoShortcutsCleanupTool.h"

namespace nimbrel {
namespace {

// Wraps one cleanup tool, owned by value, behind the interface the scan's item works with. Nearly
// every method passes its call straight to the tool, so results, options and statistics live there
// and the face keeps no copy. Events run the other way: the constructor hooks the tool's search
// and remove events to lambdas that call the face's own handlers. A caller usually loads options,
// runs the quick cleanup, reads the broken shortcuts as plain entries and then asks for the
// repair, which takes processed items out of the tool's list.
class TShortcutsCleanupToolFace final : public IShortcutsCleanupTool {
 public:
  // The tool takes its arguments in another order: checkStrategy goes second, as its
  // useProtection, and asSlaveTool goes last. Both are bool, so a swap would still compile.
  // Passing false for checkStrategy makes the tool's BypassCheckStrategy answer true.
  TShortcutsCleanupToolFace(const std::string& optionsKey, bool asSlaveTool, TLogUsageType logUsage,
                            bool checkStrategy)
      : tool_(optionsKey, checkStrategy, logUsage, asSlaveTool) {
    // The tool's events reach whatever the item has put into the face's at the time.
    tool_.OnPreSearchBegin = [this](void*) { Fire(OnPreSearchBegin); };
    tool_.OnPreSearchEnd = [this](void*) { Fire(OnPreSearchEnd); };
    tool_.OnSearchBegin = [this](void*) { Fire(OnSearchBegin); };
    tool_.OnSearchProgress = [this](void*, int32_t p, int32_t m, const std::string& s) {
      // Progress events carry a position, a maximum and a text, so they can't go through Fire and
      // test for an unset handler themselves.
      if (OnSearchProgress) OnSearchProgress(p, m, s);
    };
    tool_.OnSearchDone = [this](void*) { Fire(OnSearchDone); };
    tool_.OnRemoveBegin = [this](void*) { Fire(OnRemoveBegin); };
    tool_.OnRemoveProgress = [this](void*, int32_t p, int32_t m, const std::string& s) {
      if (OnRemoveProgress) OnRemoveProgress(p, m, s);
    };
    tool_.OnRemoveDone = [this](void*) { Fire(OnRemoveDone); };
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

  // IShortcutsCleanupTool.
  void LoadOptions() override { tool_.LoadOptions(); }
  void StartQuickCleanup() override { tool_.StartQuickCleanup(); }
  void RepairBrokenShortcuts(bool isAuto, TShortcutRepairMode mode) override {
    tool_.RepairBrokenShortcuts(isAuto, mode);
  }
  bool IsCancelled() override { return tool_.IsCancelled(); }
  void SetIsCancelled(bool value) override { tool_.SetIsCancelled(value); }
  // Builds a new vector from the list as it stands, in list order. A call made after a repair can
  // return fewer entries, because repaired items leave the list.
  std::vector<TBrokenShortcutEntry> BrokenShortcuts() override {
    std::vector<TBrokenShortcutEntry> out;
    TBrokenShortcuts& list = tool_.BrokenShortcuts();
    out.reserve(static_cast<size_t>(list.Count()));
    for (int32_t i = 0; i < list.Count(); ++i) {
      TBrokenShortcutItem& item = *list.Items(i);
      const TShortCut& data = item.ShortcutData();
      // The values are positional: link file, description, working directory, target path, exact
      // folder, then an empty candidate list that the loop below fills.
      TBrokenShortcutEntry entry{item.FileName, data.Description(), data.WorkingDirectory(),
                                 data.Path(),   data.ExactFolder(), {}};
      TtalvoFilesFound& targets = item.AvailableTargets();
      for (int32_t t = 0; t < targets.Count(); ++t) {
        // The name comes before the folder here, the reverse of the order in which TargetFullName
        // joins them.
        entry.AvailableTargets.push_back({targets.Items(t)->FileName, targets.Items(t)->FilePath});
      }
      out.push_back(std::move(entry));
    }
    return out;
  }
  // Comes from the statistics record and not from the live list, so it can differ from the size of
  // BrokenShortcuts(). StatisticsCount gives the same number.
  int32_t StatisticsBrokenShortcutsCount() override {
    return tool_.DBStatistics().GetBrokenShortcutsCount();
  }

 private:
  static void Fire(const TToolNotifyEvent& event) {
    if (event) event();
  }

  // The lambdas set in the constructor capture this face, so the tool must not outlive it; holding
  // it by value ensures that.
  TtalvoShortcutsCleanupTool tool_;
};

}  // namespace

std::unique_ptr<IShortcutsCleanupTool> MakeShortcutsCleanupTool(const std::string& optionsKey,
                                                                bool asSlaveTool,
                                                                TLogUsageType logUsage,
                                                                bool checkStrategy) {
  return std::make_unique<TShortcutsCleanupToolFace>(optionsKey, asSlaveTool, logUsage,
                                                     checkStrategy);
}

}  // namespace nimbrel
