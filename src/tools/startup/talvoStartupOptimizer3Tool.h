// The startup optimizer: the tool behind the startup-speed check. A scan lists the programs that
// start with Windows from seven search areas (talvoStartupOptimizerTests.h), sends them to the
// maker's file-information service (talvoFileInfoServerProxy.h), and lists those the answer rates
// Dangerous or Unnecessary in its item list; the repair turns each of them off at its source. It
// also keeps the user's decisions on single programs, statistics, credits and the health
// quotient.
//
// The answer arrives on the service thread and is handed to the main thread, where it fills the
// list; an answer to an older scan is dropped. Until it arrives the list is empty and the scan's
// answer state is pending; every query ends, with the answer or with the reason it failed
// (FileInfoAnswerState, FileInfoAnswerFailure). WaitForFileInfoAnswer runs the main loop until
// then. Without an answer nothing is rated, so nothing is listed.
//
// What is rated: an entry's program (for a service that the shared service host runs, its
// service DLL), by file name and folder. Whatever the answer says, a program that may not be
// blocked (CanBlockFile) or that is this program's own is never listed, and so never turned off.
// An entry that is already disabled is listed as previously turned off when the undo setting is
// off (the checkup's runner switches it off), and not at all when it is on.
//
// Main thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "tools/common/CVNCommonTypes.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/startup/talvoFileInfoProxy.h"
#include "tools/startup/talvoStartupItems2.h"
#include "tools/startup/talvoStartupOptimizerItems.h"
#include "tools/startup/talvoStartupOptimizerOptions.h"
#include "tools/startup/talvoStartupOptimizerToolIntf.h"

namespace nimbrel {

//! The tool's key below HKEY_CURRENT_USER.
inline constexpr std::string_view kStartupOptimizerKey =
    "\\software\\talvo\\Corvane\\Startup Optimizer";
//! The product GUID the requests name.
inline constexpr std::string_view kStartupOptimizerProductID =
    "4AC7B4E7-59B7-4E48-A60D-263C486FC33A";
//! How much longer than the service's time-out the checkup waits for an answer.
inline constexpr std::chrono::milliseconds kFileInfoAnswerMargin{15000};

//! The classification of an answer's StatusID.
struct TStartupClassification {
  std::string Name;
  TStatusCatType Category;
};
TStartupClassification ClassifyStatusID(int32_t statusID);

//! The file the optimizer rates for an entry: a shared-host service's DLL, else its program.
std::string RatedFileName(const TtalvoStartupItemBase& entry);

//! The answer matching: for each element of the answer's root (in order), the index of the
//! entry it rates, or -1. An element takes the first entry not taken by an earlier one whose
//! rated file (ratedFiles, a full path each; empty: never rated) has the element's FileName and
//! lies in one of the folders of its FoldersList (FileInfoFolderMatches).
std::vector<int32_t> MatchFileInfoAnswer(const pugi::xml_document& answer,
                                         const std::vector<std::string>& ratedFiles,
                                         bool windows64);

//! The result text of a removal that turned off dangerous and unnecessary programs.
std::string StartupRepairResultsText(int32_t dangerous, int32_t unnecessary, bool cancelled);
//! What a removal adds to that text for the programs it could not turn off.
std::string StartupNotRemovedText(int32_t count);

//! Text as XML character data: & < > " ' as entity references.
std::string EscapeXMLText(std::string_view text);

class TtalvoStartupOptimizer3Tool : public TtalvoToolComponent,
                                    public IToolInterface,
                                    public IStartupOptimizerGetCategoryInfo {
 public:
  TtalvoStartupOptimizer3Tool();
  ~TtalvoStartupOptimizer3Tool() override;

  //! The process's tool, made on first use.
  static TtalvoStartupOptimizer3Tool& Instance();
  std::string ClassName() const override { return "TtalvoStartupOptimizer3Tool"; }

  // ---- Runs --------------------------------------------------------------------------------
  //! Deep mode over all seven areas (the quick form is the same); analysisOnly as given.
  void StartDeepOptimization(IStartupOptimizerIntf* startupIntf, bool analyze,
                             IToolProgress* toolProgress);
  void StartQuickOptimization(IStartupOptimizerIntf* startupIntf, bool analyze,
                              IToolProgress* toolProgress);
  //! Custom mode over the checked areas.
  void StartCustomOptimization(IStartupOptimizerIntf* startupIntf, IToolProgress* toolProgress);
  void StopOptimization();
  //! Turns off every Dangerous and Unnecessary program still on, whatever a cancel asks. A
  //! program that cannot be turned off is logged and counted (StartupItemsNotRemoved) and the
  //! others are still tried; the removal ends as always (OnRemoveEnd, the change façade's
  //! EndUpdate, the result text with both counts), and then raises when any was refused.
  void RemoveDangerousAndUnnecessary(IStartupOptimizerIntf* startupIntf);
  //! Turns one listed program off at its source and counts it; raises when it is refused.
  void RemoveItemSource(TtalvoStartupOptimizerItem& item);
  void BeginLogEx(IStartupOptimizerIntf* startupIntf);
  void BeginLogEx() override { TtalvoToolComponent::BeginLogEx(); }

  // ---- The answer ----------------------------------------------------------------------------
  TFileInfoAnswerState FileInfoAnswerState() const { return fAnswerState; }
  const std::string& FileInfoAnswerFailure() const { return fAnswerFailure; }
  //! Runs the main loop until the last scan's answer was handled or failed, at most the
  //! service's time-out and kFileInfoAnswerMargin (the query then fails), or until keepWaiting
  //! answers false (asked about every 100 ms; the query stays pending). A quit request of the
  //! main loop gives the query up: the state is then fasCancelled and the tool cancelled.
  TFileInfoAnswerState WaitForFileInfoAnswer(const std::function<bool()>& keepWaiting = {});
  //! Handles an answer of the query of a scan (on the main thread; a stale one is dropped).
  void HandleFileInfoAnswer(uint64_t query, const std::string& xml);
  void HandleFileInfoFailure(uint64_t query, const std::string& reason);
  //! The last answer.
  const pugi::xml_document& ServerXML() const { return FServerXML; }
  //! The query of the last scan (its lines joined with line breaks).
  std::string QueryXML() const;

  // ---- User decisions ------------------------------------------------------------------------
  void UserTurnItemOff(TtalvoStartupOptimizerItem* item, bool synchronize);
  void UserKeepItemOn(TtalvoStartupOptimizerItem* item, bool synchronize);
  void UserTurnItemBackOn(TtalvoStartupOptimizerItem* item, bool synchronize);
  void UserRemoveItemFromWhitelist(TtalvoStartupOptimizerItem* item, bool synchronize);

  // ---- Results -------------------------------------------------------------------------------
  void LoadResults(TOperationMode mode, IDBEnumeratorProgress* progress);
  void SaveResults(IDBEnumeratorProgress* progress);
  void ClearResults(TOperationMode mode);
  void UpdateLookupInfo(int32_t index);
  void GetConfirmationDetails(std::vector<std::string>* strings, bool clearStrings);
  void GetRepairDetails(std::vector<std::string>* strings, bool clearStrings);

  // ---- Settings, statistics, credits ---------------------------------------------------------
  void LoadOptions() { FAdvancedOptions.Load(); }
  void SaveOptions() { FAdvancedOptions.Save(!AllowSaveOptions); }
  void LoadStatistics();
  void UpdateStatisticsData();
  void SaveStatisticsData();
  int32_t GetDuration(bool analizeMode, bool confirmMode, bool saveUndo, bool deepMode) override;
  std::string ETA();
  TDateTime GetAutoRepairCredit();
  void SetAutoRepairCredit(TDateTime value);
  TDateTime GetManualRepairCredit();
  //! Also moves the automatic credit.
  void SetManualRepairCredit(TDateTime value);
  TDateTime GetActualRepairCredit();
  TDateTime GetRecommendationCredit();
  void SetRecommendationCredit(TDateTime value);
  int32_t GetHealthQuotient();
  int32_t GetSecurityQuotient() { return 0; }
  TDateTime GetLastQuickAnalysis();
  TDateTime GetLastDeepAnalysis();
  TDateTime GetLastQuickRepair();
  TDateTime GetLastDeepRepair();
  TOperationMode GetLastAnalysisOperationMode();
  TOperationMode GetLastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) { FStats.SetLastQuickAnalysis(value); }
  void SetLastDeepAnalysis(TDateTime value) { FStats.SetLastDeepAnalysis(value); }
  void SetLastQuickRepair(TDateTime value) { FStats.SetLastQuickRepair(value); }
  void SetLastDeepRepair(TDateTime value) { FStats.SetLastDeepRepair(value); }
  void SetLastAnalysisOperationMode(TOperationMode value) {
    FStats.SetLastAnalysisOperationMode(value);
  }
  void SetLastRepairOperationMode(TOperationMode value) {
    FStats.SetLastRepairOperationMode(value);
  }

  // ---- Properties ------------------------------------------------------------------------------
  bool Cancelled() const { return FCancelled.load(); }
  void SetCancelled(bool value) { FCancelled = value; }
  TtalvoStartupOptimizerItems& StartupItems() { return FStartupItems; }
  TStartupOptimizerOptions& AdvancedOptions() { return FAdvancedOptions; }
  TStartupOptimizerOptions& CurrentSettings() { return FAdvancedOptions; }
  TStartupOptimizerToolDBStatistics& DBStatistics() { return FStats; }
  TStartupOptimizerToolStates& StateDefs() { return FStateDefs; }
  int32_t StartupItemsRemoved() const { return FStartupItemsRemoved; }
  //! The programs the last removal could not turn off.
  int32_t StartupItemsNotRemoved() const { return FStartupItemsNotRemoved; }
  int32_t DangerousItemsRemoved() const { return FDangerousItemsRemoved; }
  int32_t UnnecessaryItemsRemoved() const { return FUnnecessaryItemsRemoved; }
  int32_t UserChoiceItemsRemoved() const { return FUserChoiceItemsRemoved; }
  //! The listed items less the dangerous and unnecessary ones turned off.
  int32_t StartupItemsFound();
  int32_t DangerousItemsFound() const { return FDangerousItemsFound; }
  int32_t UnnecessaryItemsFound() const { return FUnnecessaryItemsFound; }
  int32_t UserChoiceItemsFound() const { return FUserChoiceItemsFound; }
  //! ILogStartupOptimizerInfo: the dangerous and unnecessary items found.
  int32_t GetStartupProblemCount() const { return FDangerousItemsFound + FUnnecessaryItemsFound; }
  bool AnalysisOnly() const { return FAnalysisOnly; }
  bool BlockOnRemove = false;
  bool AllowSaveOptions = true;
  bool IsInWizard = false;
  int32_t RunningRepairedCount = 0;
  int32_t RunningWhitelistedCount = 0;
  std::string RepairResultsDescription;
  bool RestartRequired() const { return FRestartRequired; }
  bool FileInfoReady() const { return false; }
  //! The database object (none in this system).
  const IFileInfoListPtr& FileInfoList() const { return FXMLDB; }

  // Events and sinks.
  std::function<void(void* sender)> OnWorkBegin;
  TtalvoOnProgressEvent OnWorkProgress;
  std::function<void(void* sender)> OnWorkDone;
  std::function<void(void* sender)> OnRemoveBegin;
  std::function<void(void* sender)> OnRemoveEnd;
  IToolProgress* OnToolProgressIntf = nullptr;
  IToolProgress* OnRemoveIntf = nullptr;

  // IToolInterface.
  std::string GetToolGUID() override { return "7481A9E6-5358-4BB5-9E35-712A8A7F618F"; }
  std::string GetToolClassName() override { return ClassName(); }
  std::string GetToolName() override { return "Startup Optimizer"; }

  // IStartupOptimizerGetCategoryInfo.
  int32_t GetCategoryCount() override;
  std::string GetCategoryName(const std::string& category) override;
  TItemBitmap GetCategoryImage(int32_t index, const std::string& number) override;

  // The outside performance-measurement component's side (nothing in this system calls it).
  //! Copies measurements into the item at index.
  void SetItemPIAInfo(int32_t index, const TPIAInfo& info, int32_t tcpPorts, int32_t udpPorts,
                      const std::string& scoreDescription);
  //! 1 while cancelled, else 0.
  int32_t PIAClientCancelled() const { return Cancelled() ? 1 : 0; }
  //! Measuring fills the first 66 positions, before any area is scanned.
  void PIAClientProgress(double percent);

  // Steps of a scan, for the tests.
  //! The per-entry callback of the sources.
  void DoOnStartupItemFound(std::unique_ptr<TtalvoStartupItemBase> entry, bool& findNext);
  //! Whether an answered entry is listed.
  bool CanListStartupItem(const TtalvoStartupItemBase& entry, TStatusCatType category);
  const std::vector<std::unique_ptr<TtalvoStartupItemBase>>& PendingItems() const {
    return FItemCollection;
  }

 private:
  class TAnswerRelay;
  struct Token {};

  void Starting(IStartupOptimizerIntf* startupIntf, TOperationMode mode,
                IToolProgress* toolProgress);
  void RunOptimizationScan();
  //! A credit's date (value name below the options key), 0 when none is stored.
  TDateTime ReadCredit(const char* name);
  void WriteCredit(const char* name, TDateTime value);
  void ProcessFileInfoAnswer(pugi::xml_node answerItem,
                             std::unique_ptr<TtalvoStartupItemBase>& slot);
  void DoRemoveBegin();
  void DoRemoveItem(TtalvoItemFound* item, bool& cancelled);
  void DoRemoveEnd();
  void DoWorkBegin();
  void DoWorkProgress(int32_t position, const std::string& text, int32_t max);
  void DoWorkDone();
  void Details(std::vector<std::string>* strings, bool clearStrings, bool report);
  //! Applies a decision to the item and, with synchronize, to every item of the same program.
  void Decide(TtalvoStartupOptimizerItem* item, bool synchronize,
              const std::function<void(TtalvoStartupOptimizerItem&)>& decision);
  bool IsOwnProgram(std::string_view fileName) const;

  std::string FOptionsKey;
  IFileInfoListPtr FXMLDB;
  TtalvoStartupOptimizerItems FStartupItems;
  TStartupOptimizerOptions FAdvancedOptions;
  TStartupOptimizerToolDBStatistics FStats;
  TStartupOptimizerToolStates FStateDefs;
  std::atomic<bool> FCancelled{false};
  int32_t FDangerousItemsFound = 0;
  int32_t FUnnecessaryItemsFound = 0;
  int32_t FUserChoiceItemsFound = 0;
  int32_t FSelectedToRemove = 0;
  int32_t FRemovedInAdvance = 0;
  int32_t FStartupItemsRemoved = 0;
  int32_t FStartupItemsNotRemoved = 0;
  std::string FNotRemovedReason;  //!< why the first program refused was not turned off
  int32_t FDangerousItemsRemoved = 0;
  int32_t FUnnecessaryItemsRemoved = 0;
  int32_t FUserChoiceItemsRemoved = 0;
  int32_t FCurrentPosition = 0;
  int32_t FMaxPosition = 0;
  bool FAnalysisOnly = false;
  bool FCanceled = false;
  bool FRestartRequired = false;
  std::vector<std::string> FObjectXML;
  std::vector<std::unique_ptr<TtalvoStartupItemBase>> FItemCollection;
  pugi::xml_document FServerXML;
  std::unique_ptr<TtalvoFileInfoProxy> FFileInfoProxy;

  uint64_t fQuery = 0;
  TFileInfoAnswerState fAnswerState = TFileInfoAnswerState::fasNone;
  std::string fAnswerFailure;
  std::shared_ptr<Token> fAlive = std::make_shared<Token>();
};

}  // namespace nimbrel
