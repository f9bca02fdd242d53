// The home-page tool item: one object per check of the scan. It wraps the check's tool, starts
// its analysis or repair, turns the tool's progress into notifications for the check runner,
// keeps the state machine of one operation and applies the repair credits.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoCVNHomePageDefs.h"
#include "tools/common/talvoToolDBStatistics.h"

namespace nimbrel {

//! What loads a check's stored results from XML; no check of this program has one.
class IXMLLoadIntf;

//! The silent exception: an operation is not to run.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

//! The identity of a tool in progress notifications.
class IToolInterface {
 public:
  virtual ~IToolInterface() = default;
  virtual std::string GetToolGUID() = 0;
  virtual std::string GetToolClassName() = 0;
  virtual std::string GetToolName() = 0;
};

//! Where a check's progress goes (the check runner).
class IToolProgress {
 public:
  virtual ~IToolProgress() = default;
  virtual void ToolBegin(IToolInterface* item) = 0;
  virtual void ToolProgress(IToolInterface* item, int32_t position, int32_t max,
                            const std::string& msg, bool& cancel) = 0;
  virtual void ToolEnd(IToolInterface* item) = 0;
  virtual void ToolReserved1() {}
  virtual void ToolReserved2() {}
};

class IHomepageToolItemIntf {
 public:
  virtual ~IHomepageToolItemIntf() = default;
  virtual std::string GetAnalysisCaption() = 0;
  virtual std::string GetRepairCaption() = 0;
  virtual std::string GetRepairVerb() = 0;
  virtual std::string GetAnalysisResultsCaption() = 0;
  virtual std::string GetCancelWarning() = 0;
  virtual std::string GetProblemSolutionText() = 0;
};

class TtalvoCVNHomePageToolItemBase : public TtalvoItemFound,
                                      public IToolInterface,
                                      public IHomepageToolItemIntf {
 public:
  using State = TtalvoCVNHomePageToolState;

  TtalvoCVNHomePageToolItemBase(TtalvoItemsFound* collection,
                                std::shared_ptr<IToolProgress> progress = nullptr,
                                bool autoRepair = false,
                                TLogUsageType logUsage = TLogUsageType::tlutNone);
  ~TtalvoCVNHomePageToolItemBase() override;

  // Progress and the operation's state.
  virtual void DoProgressBegin(void* sender);
  virtual void DoProgress(void* sender, int32_t position, int32_t max, const std::string& msg);
  virtual void DoProgressEnd(void* sender);
  virtual void DoAnalysisBegin(void* sender);
  virtual void DoAnalysisProgress(void* sender, int32_t position, int32_t max,
                                  const std::string& msg);
  virtual void DoAnalysisEnd(void* sender);
  virtual void DoRepairBegin(void* sender);
  virtual void DoRepairProgress(void* sender, int32_t position, int32_t max,
                                const std::string& msg);
  //! Applies the repair credit and the last-repair date of a repair that ran to its end.
  virtual void DoRepairEnd(void* sender);
  virtual State GetState() { return FState; }
  virtual void SetState(State value) { FState = value; }
  virtual void CancelCurrentOperation() { FState = State::tsCancelled; }

  // Operations.
  //! Sets the mode; a check not included in the mode is skipped (EAbort); a running repair
  //! credit aborts (EAbort) unless ignoreCredit.
  virtual void StartQuickAnalysis(bool ignoreCredit);
  virtual void StartDeepAnalysis(bool ignoreCredit);
  virtual void StartQuickRepair(bool ignoreCredit);
  virtual void StartDeepRepair(bool ignoreCredit);
  virtual void StartRepair(TOperationMode mode, bool ignoreCredit);
  //! EAbort while the credit that applies (auto or manual) lies in the future.
  void CheckRepairCredit();

  // What the scan core asks.
  virtual TtalvoCVNHomePageItemProblemType GetProblemType();
  virtual TtalvoCVNHomePageItemProblemClassification GetProblemClassification() {
    return TtalvoCVNHomePageItemProblemClassification::pcNone;
  }
  virtual bool GetRestartRequired() { return false; }
  virtual bool GetAutoRepair() { return FAutoRepair; }
  virtual void SetAutoRepair(bool value) { FAutoRepair = value; }
  virtual std::shared_ptr<IToolProgress> GetProgressIntf() { return FProgressIntf; }
  virtual void SetProgressIntf(std::shared_ptr<IToolProgress> value);
  virtual TDateTime GetResultsDate();
  virtual TToolDBStatistics* GetDBStatisticsIntf();
  virtual bool GetIsRepairable() { return true; }
  virtual bool GetAutoRepairable() { return true; }
  virtual std::string GetMoreInfoLink() { return {}; }
  virtual bool GetManuallyRepairable() { return true; }
  virtual bool GetHasProblemReport() { return true; }
  virtual bool GetIncludeInQuickMode() { return true; }
  virtual bool GetIncludeInDeepMode() { return true; }
  virtual int64_t GetProblemsCount();
  virtual THPProblemsActionButtonType GetActionButtonType();
  virtual std::string GetInstantRepairButtonCaption() { return {}; }
  virtual std::string GetManualRepairButtonCaption() { return {}; }
  virtual IXMLLoadIntf* GetXMLLoadIntf() { return nullptr; }
  virtual void SetXMLLoadIntf(IXMLLoadIntf* /*value*/) {}

  // Texts of the check (each check's item supplies them).
  virtual std::string GetAutoRepairOptionText();
  virtual std::string GetAutoRepairOptionDetails() { return GetProblemTypeDetails(); }
  virtual std::string GetAutoRepairEnabledText();
  virtual std::string GetProblemTypeDescription();
  virtual std::string GetProblemTypeDetails();
  virtual std::string GetResultsDescription();
  virtual std::string GetShortResultsDescription();
  virtual std::string GetRepairResultsDescription();
  virtual std::string GetProblemSolution() { return {}; }
  virtual void GetRepairOptionStrings(std::string& instantRepairAction,
                                      std::string& instantRepairDescription,
                                      std::string& manualRepairAction,
                                      std::string& manualRepairDescription);
  std::string GetInstantRepairAction();
  std::string GetInstantRepairDescription();
  std::string GetManualRepairAction();
  std::string GetManualRepairDescription();

  // Credits and quotients (kept by each tool's item).
  virtual TDateTime GetActualRepairCredit();
  virtual TDateTime GetAutoRepairCredit();
  virtual TDateTime GetManualRepairCredit();
  virtual void SetAutoRepairCredit(TDateTime value);
  virtual void SetManualRepairCredit(TDateTime value);
  virtual int32_t GetAutoRepairCreditDefaultDelta();
  virtual int32_t GetHealthQuotient();
  virtual int32_t GetSecurityQuotient();

  // The last analyses and repairs, by mode (kept by each tool's item).
  virtual TDateTime GetLastQuickAnalysis();
  virtual TDateTime GetLastDeepAnalysis();
  virtual void SetLastQuickAnalysis(TDateTime value);
  virtual void SetLastDeepAnalysis(TDateTime value);
  virtual TDateTime GetLastQuickRepair();
  virtual TDateTime GetLastDeepRepair();
  virtual void SetLastQuickRepair(TDateTime value);
  virtual void SetLastDeepRepair(TDateTime value);
  virtual TOperationMode GetLastAnalysisOperationMode();
  virtual TOperationMode GetLastRepairOperationMode();
  virtual void SetLastAnalysisOperationMode(TOperationMode value);
  virtual void SetLastRepairOperationMode(TOperationMode value);
  //! The later of the two last repairs (the deep one when equal).
  TDateTime GetLastRepair();
  virtual TtalvoCVNHomePageToolStatusCategory GetStatusCategory();

  // Stored results and statistics (each check's item supplies them).
  virtual void LoadStatistics();
  //! Loads the stored result list of a mode; progress is that of the stored-collection load.
  virtual void LoadResults(TOperationMode mode, IDBEnumeratorProgress* progress);
  virtual void SaveResults(IDBEnumeratorProgress* progress);
  virtual void ClearResults(TOperationMode mode);
  //! Copies the tool's current counts and dates into its statistics.
  virtual void UpdateStatisticsData();
  virtual void SaveStatisticsData();

  //! A per-tool constant byte that this program does not read.
  virtual uint8_t GetToolCode();
  virtual int32_t GetToolSubCode() { return 0; }
  virtual int32_t GetToolKindCode() { return 1; }
  virtual bool GetIsBootTime() { return false; }
  virtual int32_t GetDefaultQuickAnalysisWeight() { return 100; }
  virtual int32_t GetDefaultDeepAnalysisWeight() { return GetDefaultQuickAnalysisWeight(); }
  int32_t GetQuickAnalysisWeight();
  int32_t GetDeepAnalysisWeight();
  virtual int32_t GetDuration(TOperationMode mode, bool analyze, bool repair);
  std::string GetETA(TOperationMode mode, bool analyze, bool repair);
  virtual bool GetProblemReport(std::vector<std::string>& lines);
  virtual void RefreshSettings() {}

  // IToolInterface.
  std::string GetToolGUID() override { return ToolGUID(GetProblemType()); }
  std::string GetToolClassName() override { return ClassName(); }
  std::string GetToolName() override { return ToolName(GetProblemType()); }
  virtual std::string ClassName() const { return "TtalvoCVNHomePageToolItemBase"; }

  // IHomepageToolItemIntf.
  std::string GetAnalysisCaption() override;
  std::string GetRepairCaption() override;
  std::string GetRepairVerb() override { return {}; }
  std::string GetAnalysisResultsCaption() override { return GetResultsDescription(); }
  std::string GetCancelWarning() override { return {}; }
  std::string GetProblemSolutionText() override { return GetProblemSolution(); }

  void ImplicitDoOnRepairBegin() { DoRepairBegin(this); }
  void ImplicitDoOnRepairDone() { DoRepairEnd(this); }

  TOperationMode OperationMode() const { return FOperationMode; }
  TLogUsageType LogUsage = TLogUsageType::tlutNone;
  TtalvoOnProgressEvent OnWorkProgress;
  bool Skipped = false;
  TDateTime AnalysisBegin() const { return FAnalysisBegin; }
  TDateTime AnalysisEnd() const { return FAnalysisEnd; }
  TDateTime RepairBegin() const { return FRepairBegin; }
  TDateTime RepairEnd() const { return FRepairEnd; }
  //! The clock, replaceable by tests.
  std::function<TDateTime()> Clock = [] { return Now(); };

 protected:
  void StartAnalysis(TOperationMode mode, bool included, bool ignoreCredit);

  State FState = State::tsNone;
  TOperationMode FOperationMode = TOperationMode::tomQuick;
  std::shared_ptr<IToolProgress> FProgressIntf;
  bool FAutoRepair = false;
  TDateTime FAnalysisBegin = 0;
  TDateTime FAnalysisEnd = 0;
  TDateTime FRepairBegin = 0;
  TDateTime FRepairEnd = 0;
};

}  // namespace nimbrel
