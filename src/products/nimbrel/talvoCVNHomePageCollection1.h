// The home-page tool items of the scan: one adapter per check between its runner and the tool of
// the product family that does the work. An item owns its tool (the startup optimizer's is
// process-wide), points the tool's events at its progress notifications, forwards the credit,
// date and statistics members the item base consults, and turns the tool's statistics into the
// two quotients and the problem classification.
//
// The tools come from TNBLToolMakers; a maker that answers no tool (the tool is not built yet)
// makes the item's constructor raise ENBLToolMissing, naming the tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/defrag/talvoDefragToolsIntf.h"
#include "tools/network/talvoWaveliftToolIntf.h"
#include "tools/pccleanup/talvoPcCleanupToolIntf.h"
#include "tools/registry/talvoRegistryCleanerToolIntf.h"
#include "tools/scandisk/talvoSectorionToolIntf.h"
#include "tools/security/talvoSecurityOptimizerToolIntf.h"
#include "tools/startup/talvoStartupOptimizerToolIntf.h"

namespace nimbrel {

//! A check's tool is not there.
class ENBLToolMissing : public std::runtime_error {
 public:
  explicit ENBLToolMissing(const std::string& tool)
      : std::runtime_error(tool + " is not built yet") {}
};

//! How the items get their tools; each member defaults to the tool library's own maker.
struct TNBLToolMakers {
  std::function<std::unique_ptr<IWaveliftTool>(TLogUsageType, bool)> wavelift = MakeWaveliftTool;
  std::function<std::unique_ptr<IMemDefragTool>(const std::string&, bool, TLogUsageType)>
      memDefrag = MakeMemDefragTool;
  std::function<IStartupOptimizerTool*()> startupOptimizer = StartupOptimizerToolInstance;
  std::function<std::unique_ptr<IRegistryCleanerTool>(const std::string&, bool, TLogUsageType)>
      registryCleaner = MakeRegistryCleanerTool;
  std::function<std::unique_ptr<ISectorionTool>(const std::string&, bool, TLogUsageType)>
      sectorion = MakeSectorionTool;
  std::function<std::unique_ptr<ISecurityOptimizerTool>(TLogUsageType, int32_t, int32_t, bool)>
      securityOptimizer = MakeSecurityOptimizerTool;
  std::function<std::unique_ptr<IPcCleanupTool>(const std::string&, bool, TLogUsageType)>
      pcCleanup = MakePcCleanupToolNoLock;
  std::function<std::unique_ptr<IShortcutsCleanupTool>(const std::string&, bool, TLogUsageType,
                                                       bool)>
      shortcutsCleanup = MakeShortcutsCleanupTool;
  std::function<std::unique_ptr<IDiskDefragTool>(bool, bool, TLogUsageType,
                                                 IDiskDefragToolHomepageIntf*)>
      diskDefrag = MakeDiskDefragTool;
  std::function<ISSDTool*()> ssdTool = SSDToolInstance;
};

//! Option keys the items hand to their tools.
inline constexpr const char* kRegistryCleanerKey = "\\software\\talvo\\Corvane\\Duvizaru Daduvevov";
inline constexpr const char* kRamwrightKey = "\\software\\talvo\\Corvane\\Ramwright";
inline constexpr const char* kSectorionKey = "\\software\\talvo\\Corvane\\Sectorion";
inline constexpr const char* kPcCleanupKey = "\\software\\talvo\\Corvane\\PC Cleanup Tool";
inline constexpr const char* kRepairShortcutsKey = "\\software\\talvo\\Corvane\\Repair Shortcuts";

using THPClassification = TtalvoCVNHomePageItemProblemClassification;
using THPProblemType = TtalvoCVNHomePageItemProblemType;
using THPStatusCategory = TtalvoCVNHomePageToolStatusCategory;

//! What every item of the scan shares: the forwarded members and the statistics gate.
class TtalvoCVNHomePageToolItem : public TtalvoCVNHomePageToolItemBase {
 public:
  //! Items of the scan belong to no collection; progressIntf is the check runner.
  TtalvoCVNHomePageToolItem(std::shared_ptr<IToolProgress> progressIntf, bool autoRepair,
                            TLogUsageType logUsage)
      : TtalvoCVNHomePageToolItemBase(nullptr, std::move(progressIntf), autoRepair, logUsage) {}

  //! The tool behind the item.
  virtual IHomePageTool& HomeTool() = 0;
  THPStatusCategory GetStatusCategory() override = 0;
  //! A per-tool constant.
  uint8_t GetToolCode() override = 0;

  TDateTime GetActualRepairCredit() override { return HomeTool().GetActualRepairCredit(); }
  TDateTime GetAutoRepairCredit() override { return HomeTool().GetAutoRepairCredit(); }
  void SetAutoRepairCredit(TDateTime value) override { HomeTool().SetAutoRepairCredit(value); }
  TDateTime GetManualRepairCredit() override { return HomeTool().GetManualRepairCredit(); }
  int32_t GetAutoRepairCreditDefaultDelta() override {
    return HomeTool().AutoRepairCreditDefaultDelta();
  }
  void SetLastQuickAnalysis(TDateTime value) override { HomeTool().SetLastQuickAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) override { HomeTool().SetLastQuickRepair(value); }
  void SetLastRepairOperationMode(TOperationMode value) override {
    HomeTool().SetLastRepairOperationMode(value);
  }
  void UpdateStatisticsData() override { HomeTool().UpdateStatisticsData(); }
  //! True when the item's deep analysis and repair (StartDeepAnalysis, StartDeepRepair) do more
  //! than its quick ones. The scan never runs them; the developer command's --deep does where
  //! this answers true.
  virtual bool HasDeepOperations() { return false; }
  //! The tool's quotients when its statistics hold a valid analysis, else 0.
  int32_t GetHealthQuotient() override;
  int32_t GetSecurityQuotient() override;
  //! pcWarning when the statistics are available, the repair credit has passed and the
  //! statistics count items; else pcNone.
  THPClassification GetProblemClassification() override;

 protected:
  bool StatisticsValid();
  //! Now is not before the actual repair credit.
  bool CreditPassed();
};

class TtalvoCVNHomePageToolItemWavelift final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemWavelift(std::shared_ptr<IToolProgress> progressIntf, bool autoRepair,
                                    TLogUsageType logUsage, const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FWaveliftTool; }
  IWaveliftTool& Tool() { return *FWaveliftTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemWavelift"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptWavelift; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scSpeed; }
  uint8_t GetToolCode() override { return 18; }
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  THPClassification GetProblemClassification() override;

 private:
  std::unique_ptr<IWaveliftTool> FWaveliftTool;
};

class TtalvoCVNHomePageToolItemMemDefrag final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemMemDefrag(std::shared_ptr<IToolProgress> progressIntf, bool autoRepair,
                                     TLogUsageType logUsage, const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FMemDefragTool; }
  IMemDefragTool& Tool() { return *FMemDefragTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemMemDefrag"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptMemDefrag; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scSpeed; }
  uint8_t GetToolCode() override { return 22; }
  void CancelCurrentOperation() override;
  //! On a machine without a memory status (offline) the analysis ends Skipped, in tsSkipped.
  void StartQuickAnalysis(bool ignoreCredit) override;
  //! There also the pass is not run: the item ends Skipped.
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  //! Without the statistics gate: the memory figures are live.
  int32_t GetHealthQuotient() override { return FMemDefragTool->HealthQuotient(); }
  int32_t GetSecurityQuotient() override { return FMemDefragTool->SecurityQuotient(); }
  THPClassification GetProblemClassification() override;

 private:
  std::unique_ptr<IMemDefragTool> FMemDefragTool;
};

class TtalvoCVNHomePageToolItemStartupOptimizer final : public TtalvoCVNHomePageToolItem,
                                                        public IStartupOptimizerIntf {
 public:
  TtalvoCVNHomePageToolItemStartupOptimizer(std::shared_ptr<IToolProgress> progressIntf,
                                            bool autoRepair, TLogUsageType logUsage,
                                            const TNBLToolMakers& makers);
  //! The tool is process-wide: it is left as it is, with none of its events pointing here.
  ~TtalvoCVNHomePageToolItemStartupOptimizer() override;
  IHomePageTool& HomeTool() override { return *FStartupOptimizerTool; }
  IStartupOptimizerTool& Tool() { return *FStartupOptimizerTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemStartupOptimizer"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptStartupOptimizer; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scSpeed; }
  uint8_t GetToolCode() override { return 15; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  THPClassification GetProblemClassification() override;
  // IStartupOptimizerIntf
  TLogUsageType GetLogUsage() override { return FLogUsage; }
  bool GetAsSlaveTool() override { return true; }

 private:
  void ClearToolEvents();
  IStartupOptimizerTool* FStartupOptimizerTool = nullptr;
  TLogUsageType FLogUsage;
};

class TtalvoCVNHomePageToolItemRegistryCleaner final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemRegistryCleaner(std::shared_ptr<IToolProgress> progressIntf,
                                           bool autoRepair, TLogUsageType logUsage,
                                           const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FRegCleanerTool; }
  IRegistryCleanerTool& Tool() { return *FRegCleanerTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemRegistryCleaner"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptRegistryCleaner; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scFitness; }
  uint8_t GetToolCode() override { return 14; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;

 private:
  std::unique_ptr<IRegistryCleanerTool> FRegCleanerTool;
};

class TtalvoCVNHomePageToolItemSectorion final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemSectorion(std::shared_ptr<IToolProgress> progressIntf, bool autoRepair,
                                     TLogUsageType logUsage, const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FSectorionTool; }
  ISectorionTool& Tool() { return *FSectorionTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemSectorion"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptSectorion; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scFitness; }
  uint8_t GetToolCode() override { return 16; }
  void CancelCurrentOperation() override;
  //! The system drive only.
  void StartQuickAnalysis(bool ignoreCredit) override;
  //! Every drive.
  void StartDeepAnalysis(bool ignoreCredit) override;
  //! Every drive in tomDeep, else the system drive only.
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  bool HasDeepOperations() override { return true; }
  void SetLastDeepRepair(TDateTime value) override { FSectorionTool->SetLastDeepRepair(value); }
  THPClassification GetProblemClassification() override;
  //! On Windows Vista and later a started disk check cannot be cancelled.
  std::string GetCancelWarning() override;
  //! The drive of %windir% as "X:\" ("C:\" when it has none).
  static std::string SystemDrive();
  //! After a run that failed no drive but left a checked one untested: "not tested: D:\ ..."
  //! (the item then counts as skipped); empty otherwise.
  const std::string& NotTested() const { return FNotTested; }

 private:
  //! Checks the system drive only, or every drive.
  void SelectDrives(bool allDrives);
  //! Marks the item skipped when a checked drive was not tested and nothing else came of the run.
  void NoteUntestedDrives();
  std::string FNotTested;
  void RunAnalysis(TOperationMode mode, bool ignoreCredit);
  std::unique_ptr<ISectorionTool> FSectorionTool;
};

class TtalvoCVNHomePageToolItemSystemClutter final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemSystemClutter(std::shared_ptr<IToolProgress> progressIntf,
                                         bool autoRepair, TLogUsageType logUsage,
                                         const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FPcCleanupTool; }
  IPcCleanupTool& Tool() { return *FPcCleanupTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemSystemClutter"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptSystemClutter; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scClutter; }
  uint8_t GetToolCode() override { return 13; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  //! pcWarning from 2,621,440 bytes (2.5 MiB) of stored clutter on.
  THPClassification GetProblemClassification() override;
  //! Why the last run measured nothing (a checked removal tool could not read its
  //! configuration): the run then ends Skipped; empty otherwise.
  const std::string& NotMeasured() const { return FNotMeasured; }
  //! Which checked removal tools the analysis listed; the repair passes over the others (its
  //! run unchecks them and checks them again after). Unset: every checked tool is repaired.
  std::function<bool(IRemovalTool&)> ListedForRepair;

 private:
  //! Skipped, with FNotMeasured, when a checked removal tool measured nothing.
  void NoteWhatWasNotMeasured();
  std::unique_ptr<IPcCleanupTool> FPcCleanupTool;
  std::string FNotMeasured;
};

class TtalvoCVNHomePageToolItemShortcutsCleanup final : public TtalvoCVNHomePageToolItem {
 public:
  TtalvoCVNHomePageToolItemShortcutsCleanup(std::shared_ptr<IToolProgress> progressIntf,
                                            bool autoRepair, TLogUsageType logUsage,
                                            const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return *FShortcutsCleanupTool; }
  IShortcutsCleanupTool& Tool() { return *FShortcutsCleanupTool; }
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemShortcutsCleanup"; }
  THPProblemType GetProblemType() override { return THPProblemType::ptShortcutsCleanup; }
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scFitness; }
  uint8_t GetToolCode() override { return 23; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  THPClassification GetProblemClassification() override;

 private:
  std::unique_ptr<IShortcutsCleanupTool> FShortcutsCleanupTool;
};

// ---- Drive fragments ------------------------------------------------------------------------

enum class TDefragProblemType : uint8_t { tdfptNone, tdfptData, tdfptFrag, tdfptBoth };

//! From the system drive's statistics record: NTFS needs more than 8 % fragmentation or more
//! than 10 % data fragmentation; other file systems 8 % fragmentation or more.
TDefragProblemType DefragProblemTypeOf(const std::optional<TDataDefragRootDriveStat>& root);

class TtalvoCVNHomePageToolItemDiskDefrag : public TtalvoCVNHomePageToolItem,
                                            public IDiskDefragToolHomepageIntf {
 public:
  TtalvoCVNHomePageToolItemDiskDefrag(std::shared_ptr<IToolProgress> progressIntf, bool autoRepair,
                                      TLogUsageType logUsage, const TNBLToolMakers& makers);
  IHomePageTool& HomeTool() override { return GetDefragTool(); }
  //! The defragmenter; made in data-defrag mode first when there is none.
  virtual IDiskDefragTool& GetDefragTool();
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemDiskDefrag"; }
  THPProblemType GetProblemType() override;
  THPStatusCategory GetStatusCategory() override { return THPStatusCategory::scSpeed; }
  uint8_t GetToolCode() override { return 20; }
  void CancelCurrentOperation() override;
  void StartQuickAnalysis(bool ignoreCredit) override;
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
  THPClassification GetProblemClassification() override;
  TDefragProblemType DefragProblemType();

  // IDiskDefragToolHomepageIntf
  //! Positions and totals never move backwards within one run.
  void Progress(bool& continueWork, int64_t position, int64_t total) override;
  void AnalysisBegins() override { DoAnalysisBegin(this); }
  //! The ends do not read the cancelled flag the tool passes. An analysis that could not measure
  //! the drive skips the check (NotMeasured says why).
  void AnalysisEnds(bool /*cancelled*/) override;
  //! Why the last analysis measured nothing ("" when it measured the drive).
  std::string NotMeasured() { return FDiskDefragTool ? FDiskDefragTool->NotMeasured() : ""; }
  void RepairBegins() override { DoRepairBegin(this); }
  //! A repair that left the drive still in need of one earns no credit.
  void RepairEnds(bool /*cancelled*/) override;

 protected:
  std::unique_ptr<IDiskDefragTool> NewDefragTool(bool dataDefrag);
  //! Runs the main loop until the defragmenter has completed its action.
  void WaitForAction();

  TNBLToolMakers fMakers;
  int64_t fPrevCurrentCount = -1;
  int64_t fPrevMaxCount = -1;
  std::unique_ptr<IDiskDefragTool> FDiskDefragTool;
};

class TtalvoCVNHomePageToolItemDiskDataDefrag final : public TtalvoCVNHomePageToolItemDiskDefrag {
 public:
  using TtalvoCVNHomePageToolItemDiskDefrag::TtalvoCVNHomePageToolItemDiskDefrag;
  std::string ClassName() const override { return "TtalvoCVNHomePageToolItemDiskDataDefrag"; }
  //! Replaces the defragmenter by one of the mode the statistics call for, then repairs.
  void StartRepair(TOperationMode mode, bool ignoreCredit) override;
};

}  // namespace nimbrel
