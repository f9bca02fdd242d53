// The tool factory and the check runners of a scan. The factory makes one runner per scan task
// from the check's number; the runner creates the check's home-page item (which creates its
// tool), announces the check to the core, lets the item analyse (and for a repair, repair),
// relays the item's progress to the core and the core's cancel answer back, builds the check's
// result object and ends the check with it.
//
// Runners run on the main thread inside the work thread's synchronized task run; none starts a
// thread of its own. Every check a runner begins ends with exactly one tool-end call to the core,
// also when the item or its tool raises (the check then counts as failed), and no exception
// leaves DoAnalyze or DoRepair. A check whose tool is not built yet ends as failed with a log line
// naming the tool, and reports no result. A check whose item skipped itself (the memory check on
// an offline machine) ends as skipped with a log line saying why, reports no result and is not
// repaired. An analysis of a check whose count is its item's classification (internet speed,
// memory levels, drive fragments) while its repair credit runs (after a repair, for the hours of
// the credits table) ends as skipped too: "not measured: a repair's credit runs until <date>".
// A repair during which the machine refused a change (a read-only machine) ends as
// failed: "the repair failed: the machine is read-only: N changes were refused ...".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLCoreIntf.h"
#include "products/nimbrel/talvoCVNHomePageCollection1.h"
#include "products/nimbrel/talvoCVNHomePageCollection2.h"

namespace nimbrel {

//! The reason an analysis is skipped while a repair's credit (local date-time) lies after now;
//! empty when it does not.
std::string NBLCreditSkipReason(TDateTime credit, TDateTime now);

class TToolThreadBase : public INBLCheckRunner, public IToolProgress {
 public:
  //! owner may be nullptr: the runner then still runs its item but tells nobody.
  TToolThreadBase(INBLProgressIntf* owner, TtalvoNBLToolType toolID, std::string toolName,
                  TNBLToolMakers makers);
  ~TToolThreadBase() override;
  TToolThreadBase(const TToolThreadBase&) = delete;
  TToolThreadBase& operator=(const TToolThreadBase&) = delete;

  //! Creates the item (CreateTool). The factory calls it once, right after construction.
  void Init();

  void DoAnalyze() override;
  void DoRepair() override;

  // ---- IToolProgress (the item calls these)
  void ToolBegin(IToolInterface* item) override;
  //! Cancel := the core's IsCancelled; a position below the last one forwarded is dropped.
  void ToolProgress(IToolInterface* item, int32_t position, int32_t max, const std::string& msg,
                    bool& cancel) override;
  void ToolEnd(IToolInterface* /*item*/) override {}
  //! The pre-search begin and end of some items: nothing to do.
  void ToolReserved1() override {}
  void ToolReserved2() override {}

  TtalvoNBLToolType ToolID() const { return fToolID; }
  //! The check's item; nullptr when it could not be made.
  TtalvoCVNHomePageToolItem* Item() const { return fTool.get(); }
  //! Why there is no item (the tool that is not built, or the error of its creation).
  const std::string& MissingTool() const { return fMissing; }
  //! Why the last check failed, as its log line says it after "<title>: " ("not run: ...",
  //! "the analysis failed: ..."); empty when it did not fail.
  const std::string& FailureText() const { return fFailure; }
  //! Why the last check was skipped by its item ("not measured: ..."), as its log line says it
  //! after "<title>: "; empty when it was not.
  const std::string& SkipText() const { return fSkip; }

  //! The item's entry points the check runs: the quick ones (the scan's), or with tomDeep the
  //! deep ones where the item has them (HasDeepOperations); the quick ones otherwise.
  void SetOperationMode(TOperationMode mode) { fMode = mode; }
  //! True when the check runs the item's deep entry points.
  bool RunsDeep() const;

  //! The pauses after the begin and end notifications and between simulated steps (on by
  //! default; tests switch them off).
  static void SetPausesEnabled(bool enabled);

 protected:
  //! Makes the item into fTool; the base makes none.
  virtual void CreateTool() {}
  virtual void NotifyToolBegin(TtalvoNBLToolType toolID, const std::string& toolName,
                               uint8_t resultType);
  virtual void NotifyToolEnd();
  //! Appends exactly one object, the check's own result, to data (nothing when data is nullptr).
  virtual void BuildToolResult(nlohmann::json* data) = 0;
  //! Forwards the last position and total to the core's overall progress.
  virtual void ReportProgress();
  //! The log line's text for a check its item skipped.
  virtual std::string SkipReason() const { return "skipped by its tool"; }
  //! True where the check's problem count is its item's classification, which a running repair
  //! credit turns into none: its analysis is then skipped (the lists the other checks report
  //! stay what they found).
  virtual bool CountsByClassification() const { return false; }
  //! The item ran and skipped itself (its Skipped flag).
  bool ItemSkipped() const { return fTool && fTool->Skipped; }
  //! 50 reports of 2 to 100 of 100, 10 ms apart.
  void SimulateProgress();
  static void PauseMs(int milliseconds);
  //! The items' progress sink: this runner, which outlives its item (it frees the item itself).
  std::shared_ptr<IToolProgress> ProgressSink();
  //! A new home-page item that reports to this runner.
  template <typename ItemType>
  std::unique_ptr<ItemType> MakeItem() {
    return std::make_unique<ItemType>(ProgressSink(), false, TLogUsageType::tlutHomepage, fMakers);
  }

  TtalvoNBLToolType fToolID;
  std::unique_ptr<TtalvoCVNHomePageToolItem> fTool;
  INBLProgressIntf* fProgIntf = nullptr;
  int32_t fPosition = -1;
  int32_t fMax = 0;
  std::string fToolName;
  nlohmann::json fResults;
  bool fError = false;
  TNBLToolMakers fMakers;
  std::string fMissing;

 private:
  //! One check: the begin notification, steps on the item (a failure when there is none), the
  //! end notification; a raise anywhere goes to EndAfterFailure with step.
  void RunCheck(uint8_t resultType, const char* step,
                const std::function<void(TtalvoCVNHomePageToolItem& tool)>& steps);
  //! The failure path: the check counts as failed and ends once.
  void EndAfterFailure(const char* step, const std::string& what);
  //! Logs "<title>: <text>" and keeps text as the failure's.
  void LogFailure(const std::string& text);
  //! The check's problem count as its result object would report it now; -1 when it cannot be
  //! built.
  int ProblemCountNow();
  bool fEndSent = false;
  std::string fFailure;
  std::string fSkip;
  TOperationMode fMode = TOperationMode::tomQuick;
  //! What the analysis of a repair found before the repair ran; -1 outside a repair.
  int fFoundBeforeRepair = -1;
};

// ---- The checks' own result objects -----------------------------------------------------------

//! "securityQuotient", "healthQuotient", "errorCode" and "problemClassification" of an item.
nlohmann::json BaseToolResult(TtalvoCVNHomePageToolItem& item, bool cancelled);
nlohmann::json WaveliftToolResult(TtalvoCVNHomePageToolItemWavelift& item);
nlohmann::json DiskDefragToolResult(TtalvoCVNHomePageToolItemDiskDefrag& item);
nlohmann::json MemDefragToolResult(TtalvoCVNHomePageToolItemMemDefrag& item);
nlohmann::json StartupToolResult(TtalvoCVNHomePageToolItemStartupOptimizer& item);
nlohmann::json RegistryToolResult(TtalvoCVNHomePageToolItemRegistryCleaner& item);
nlohmann::json SectorionToolResult(TtalvoCVNHomePageToolItemSectorion& item);
nlohmann::json SecurityToolResult(TtalvoCVNHomePageToolItemSecurityOptimizer& item);
//! The clutter rule over the checked groups, last to first: system clutter lists the Recycle
//! Bin and the offline files tools above 5 MiB and the temporary Windows files above 15 MiB;
//! internet clutter lists any tool above 5 MiB.
nlohmann::json ClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item,
                                 bool internetClutter);
nlohmann::json SystemClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item);
//! Whether a clutter check lists the removal tool's remaining bytes as a problem (the
//! internet-clutter check's 5 MiB, the system-clutter check's 15 MiB for the temporary files and
//! 5 MiB for the others); its repair removes only what it listed.
bool ClutterToolListed(IRemovalTool& removal, bool internetClutter);
nlohmann::json InternetClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item);
nlohmann::json ShortcutToolResult(TtalvoCVNHomePageToolItemShortcutsCleanup& item);

// ---- The ten runners ------------------------------------------------------------------------

//! A runner over one home-page item: CreateTool makes an ItemType, BuildToolResult appends
//! Result(item). With SimulatedProgress the check shows 50 made-up progress steps before its end
//! (only when its tool ran).
template <typename ItemType, auto Result, bool SimulatedProgress = false>
class TItemToolThread : public TToolThreadBase {
 public:
  using TToolThreadBase::TToolThreadBase;

 protected:
  void CreateTool() override { fTool = MakeItem<ItemType>(); }
  void NotifyToolEnd() override {
    if constexpr (SimulatedProgress) {
      if (fTool && !ItemSkipped()) SimulateProgress();
    }
    TToolThreadBase::NotifyToolEnd();
  }
  void BuildToolResult(nlohmann::json* data) override {
    if (data == nullptr || !fTool) return;
    data->push_back(Result(static_cast<ItemType&>(*fTool)));
  }
};

class TWaveliftToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemWavelift, WaveliftToolResult, true> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  void ReportProgress() override {}
  bool CountsByClassification() const override { return true; }
};

class TDiskDefragToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemDiskDataDefrag, DiskDefragToolResult> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  //! The item skips itself where its analysis could not measure the drive.
  std::string SkipReason() const override {
    auto* item = static_cast<TtalvoCVNHomePageToolItemDiskDefrag*>(fTool.get());
    const std::string why = item != nullptr ? item->NotMeasured() : std::string();
    return "not measured: " + (why.empty() ? std::string("the drive was not analyzed") : why);
  }
  bool CountsByClassification() const override { return true; }
};

class TMemDefragToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemMemDefrag, MemDefragToolResult, true> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  void ReportProgress() override {}
  bool CountsByClassification() const override { return true; }
  //! The item skips itself where the machine has no memory status.
  std::string SkipReason() const override {
    return "not measured: the machine has no memory status (the installation is not running)";
  }
};

class TStartupToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemStartupOptimizer, StartupToolResult> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  void CreateTool() override;
  void NotifyToolBegin(TtalvoNBLToolType toolID, const std::string& toolName,
                       uint8_t resultType) override;
};

class TRegistryToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemRegistryCleaner, RegistryToolResult> {
 public:
  using TItemToolThread::TItemToolThread;
};

class TSectorionToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemSectorion, SectorionToolResult> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  //! The item skips itself when a checked drive was not tested and none failed.
  std::string SkipReason() const override {
    const auto* item = dynamic_cast<const TtalvoCVNHomePageToolItemSectorion*>(fTool.get());
    return item != nullptr && !item->NotTested().empty() ? item->NotTested()
                                                         : TItemToolThread::SkipReason();
  }
};

class TSecurityOptToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemSecurityOptimizer, SecurityToolResult, true> {
 public:
  using TItemToolThread::TItemToolThread;
};

class TSystemClutterToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemSystemClutter, SystemClutterToolResult> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  //! Checks the Recycle Bin and the temporary and offline files groups only; the temporary
  //! folder's Nimbrel subfolder joins the temporary and offline files tools.
  void CreateTool() override;
  //! The item skips itself when the file tools could not read maintenance.xml.
  std::string SkipReason() const override;
};

class TInternetClutterToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemSystemClutter, InternetClutterToolResult> {
 public:
  using TItemToolThread::TItemToolThread;

 protected:
  //! Checks the four browser-cache groups only.
  void CreateTool() override;
};

class TShortcutToolThread final
    : public TItemToolThread<TtalvoCVNHomePageToolItemShortcutsCleanup, ShortcutToolResult> {
 public:
  using TItemToolThread::TItemToolThread;
};

// ---- The factory ----------------------------------------------------------------------------

class TToolFactory final : public INBLToolFactory {
 public:
  //! Writes the junk-file configuration (the MAINTENANCEXML resource) to ProgramTempFolder2 +
  //! "maintenance.xml", replacing an older file.
  explicit TToolFactory(TNBLToolMakers makers = {});
  //! nullptr for 0 and for numbers above 10.
  std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& owner, TtalvoNBLToolType tool,
                                                 const std::string& title) override;
  //! The same with an owner that may be nullptr (tests).
  std::unique_ptr<TToolThreadBase> MakeRunner(INBLProgressIntf* owner, TtalvoNBLToolType tool,
                                              const std::string& title);

 private:
  TNBLToolMakers fMakers;
};

}  // namespace nimbrel
