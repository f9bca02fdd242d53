// The core of the program. The hidden main form makes exactly one when the program starts and
// frees it when the program ends. The core owns the four blocking queues of JSON messages and the
// threads that serve them, the local server thread, the tool factory and the web-update helper; it
// decides how the pages are shown (the launch type), dispatches the messages of its main queue,
// routes every event for the pages, drives a scan, shows the toaster and runs the update check.
//
// Everything the core does for a message, a page request or a scan step runs on the main thread;
// its threads only carry work to it. The queue methods (Take..., Put...) may be called from any
// thread. Every thread the core starts is stopped and joined before the core is gone.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "helpers/NBLDefinitions.h"
#include "products/nimbrel/NBLCoreIntf.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"
#include "products/nimbrel/talvoNBLServerCommThread.h"

namespace nimbrel {

class TNBLCommQueueThread;
class TNBLWorkThread;

using TNBLJsonQueue = TtalvoGenericBlockingQueue<TNBLMessage>;

//! The three named events other processes may signal.
inline constexpr std::string_view kNBLLaunchEventName =
    "Global\\{9E1705F5-A3BF-47A9-90DA-64AC878B9CC5}";
inline constexpr std::string_view kNBLToasterEventName =
    "Global\\{B696730B-83B3-4EFC-AD0F-99720CF8C90A}";
inline constexpr std::string_view kNBLCloseEventName =
    "Global\\{76E666AB-6CCA-4618-B3C9-F689E7B9A6D0}";
//! The product id the update request carries.
inline constexpr std::string_view kNBLUpdateProductId = "4AC7B4E7-59B7-4E48-A60D-263C486FC33A";
//! The product id the toaster tool reports.
inline constexpr std::string_view kNBLToasterProductId = "918D30D3-AD9B-43A8-9EF7-463075DC93CD";
//! The path of the update service on the maker's service host.
inline constexpr std::string_view kNBLUpdateServicePath = "/__svc/webupdate/handler.ashx";

//! The checks every scan runs, in order.
inline constexpr std::array<TtalvoNBLToolType, 8> kNBLScanList = {
    TtalvoNBLToolType::nblttInternetSpeed,   TtalvoNBLToolType::nblttMemoryLevels,
    TtalvoNBLToolType::nblttStartupSpeed,    TtalvoNBLToolType::nblttRegistryErrors,
    TtalvoNBLToolType::nblttSecurityHoles,   TtalvoNBLToolType::nblttSystemClutter,
    TtalvoNBLToolType::nblttInternetClutter, TtalvoNBLToolType::nblttShortcutsCheck};

//! The language text of the view: "pt-br" becomes "ptbr", otherwise the text before its first
//! "-" ("en-us" gives "en"; "PT-BR" gives "PT").
std::string NBLViewLanguage(const std::string& lang);

//! The file version of the program file as four dot-separated numbers; "0.0.0.0" when it has
//! no version information.
std::string NBLProgramVersion();

//! The "/runembedded" fields of its argument: the text split at every "+".
std::vector<std::string> SplitRunEmbeddedFields(const std::string& argument);

//! How a check ended, as the core's log line says it: "found N problems" (one "problem"),
//! "skipped" or "failed". N is the "problemCount" of the check's own object, the first of the
//! result object's "data" array (0 without one).
std::string NBLCheckEndText(const nlohmann::json& result, bool skipped, bool failed);
//! The scan page's URL as a launch opens it: the local server's port as the query value
//! "serverport" when it is not the pages' default 1086 (0: not known, the URL as it stands).
//! A "serverport" the URL already holds gives way to it; a fragment stays last.
std::string NBLLaunchURL(const std::string& url, uint16_t port);
//! The line the core logs when a check ends: "<English title>: ended: <NBLCheckEndText>".
std::string NBLCheckEndLine(TtalvoNBLToolType tool, const nlohmann::json& result, bool skipped,
                            bool failed);

class TNBLTool final : public IBITSProgressIntf,
                       public INBLToaterIntf,
                       public INBLServerCommQueueIntf,
                       public INBLProgressIntf,
                       public INBLPubQueueIntf,
                       public INBLCommQueueIntf,
                       public INBLTaskQueueIntf {
 public:
  //! progIntf and bitsIntf are the owner's (either may be nullptr); arguments the program's
  //! command line after the program (only the first is a switch). Construction registers the
  //! event waits, makes the queues, threads and helpers, and either queues the update check or
  //! handles the command line at once.
  TNBLTool(INBLProgressIntf* progIntf, IBITSProgressIntf* bitsIntf,
           std::vector<std::string> arguments, TNBLToolServices services = {});
  ~TNBLTool() override;
  TNBLTool(const TNBLTool&) = delete;
  TNBLTool& operator=(const TNBLTool&) = delete;

  // ---- IBITSProgressIntf
  void DownloadStarted() override;
  void DownloadProgress(const std::string& msg, bool& cancel, int64_t transferred,
                        int64_t total) override;
  void DownloadComplete(int& exitCode, const std::string& msg) override;

  // ---- INBLToaterIntf
  std::string GetToasterPage() override { return fToasterMessage; }
  std::string GetToasterLibraryPath() override { return fDynPath + "nbltstr.dll"; }
  void DismissToaster(bool silent) override;
  void LaunchFromToaster() override;
  TtalvoToasterState GetToasterState() override;

  // ---- INBLServerCommQueueIntf
  std::optional<TNBLMessage> TakeRequest() override;
  void PutRequest(const TNBLMessage& msg) override;
  void ProcessAnswer(const TNBLMessage& answer) override;
  //! Called on the result-posting thread or the main thread; the owner hears of it on the main
  //! thread.
  void ServerCommDone(const std::string& errorText) override;

  // ---- INBLProgressIntf
  void ShowView() override;
  void RequestClose() override;
  void SetOverallProgress(int position, int total) override;
  void SetToolProgress(TtalvoNBLToolType toolID, int position, int total) override;
  void ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) override;
  void NextToolStep() override { ++fRepairIndex; }
  void ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skipped,
               bool failed) override;
  bool IsCancelled() override;
  void SkipTool() override { fSkip = true; }
  void Shutdown() override;
  void DismissPermanently() override;
  void PageReady() override { HandleInit(); }
  void SendToView(const nlohmann::json& msg) override;
  std::string GetLanguage() override { return {}; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return fOfferURL; }
  bool GetUseEmbeddedBrowser() override { return false; }
  void StartPageInit() override {}
  void ResultsPosted() override;
  std::string GetAppVersion() override { return {}; }

  // ---- INBLPubQueueIntf
  std::optional<TNBLMessage> TakeEvent() override;
  void PutEvent(const TNBLMessage& event) override { PublishEvent(event); }
  void DeliverEvent(const TNBLMessage& event) override { SendToView(event); }
  int GetViewCount() override { return 0; }
  TtalvoNBLLaunchType GetLaunchType() override { return fLaunchType; }

  // ---- INBLCommQueueIntf
  std::optional<TNBLMessage> TakeMessage() override;
  void PutMessage(const TNBLMessage& msg) override;
  //! The dispatch; a handler's exception is logged, so the queue thread goes on.
  void ProcessMessage(const TNBLMessage& msg) override;

  // ---- INBLTaskQueueIntf
  std::optional<TNBLMessage> TakeTask() override;
  void PutTask(const TNBLMessage& task) override;
  void RunTask(const TNBLMessage& task) override;
  void ScanBegin() override;
  void ScanEnd() override;
  void SetCancelled() override { fSkip = true; }
  void StartWorkThread(TtalvoNBLCommType command, int taskCount) override;
  void QueueToolTasks() override;

  // ---- The core's own operations
  //! The dispatch of a main-queue message by its type; unknown types are ignored.
  void ProcessCommMessage(const TNBLMessage& msg);
  //! The one route of every event to the pages: into the embedded view, or into the publish
  //! queue for the local server.
  void PublishEvent(const TNBLMessage& event);
  //! True when the update check comes before the command line (stores the "/runembedded" fields).
  bool ShouldCheckForUpdate();
  //! Sets the launch type from the command line and starts the pages.
  void HandleCommandLine();
  void HandleInit();
  void HandleToaster();
  void HandleLaunch();
  void HandleCheckUpdate();
  void HandleDownloadUpdate();
  void HandleInstallUpdate();
  void ShowToasterWindow(int width, int height);
  void RunVKTToaster();
  //! department+partner+channel+campaign+lang.
  std::string GetBrandString();
  //! The toaster tool's view of the core.
  IVKTToasterIntf& VKTIntf();

  // State, for the owner and for tests.
  const std::string& DynPath() const { return fDynPath; }
  const TNBLMessage& Results() const { return fResults; }
  const TNBLMessage& ToolStatus() const { return fToolStatus; }
  const std::string& QueryString() const { return fQueryString; }
  void SetOfferUrl(std::string url) { fOfferURL = std::move(url); }
  void SetLaunchType(TtalvoNBLLaunchType type) { fLaunchType = type; }
  int PendingMessages() const { return fCommQueue ? fCommQueue->Count() : 0; }
  int PendingEvents() const { return fPubQueue ? fPubQueue->Count() : 0; }
  int PendingTasks() const { return fTaskQueue ? fTaskQueue->Count() : 0; }
  int PendingRequests() const { return fServerCommQueue ? fServerCommQueue->Count() : 0; }
  //! True from the start of a scan's work thread until its scan end.
  bool ScanRunning() const { return fScanning; }
  //! Takes every queued main-queue message without waiting (tests and diagnostics).
  std::vector<TNBLMessage> DrainMessages();
  std::vector<TNBLMessage> DrainEvents();
  //! The URL of the result service.
  std::string ResultServiceURL() const;

 private:
  class TVKTAdapter;

  //! The constructor's work; an exception from it is met by Finish.
  void Construct();
  //! Stops every thread the core started (each one's end message first), unregisters the event
  //! waits and clears the unpacked pages. Also for a core whose construction failed half-way;
  //! runs once.
  void Finish();
  INBLSettingsIntf& Settings();
  //! True while the pages are shown in the program's own view: the launch type is embedded and
  //! either the setting embeddedview is set, or the view was opened in place of a browser page
  //! and no page is connected to the local server (a page that connects takes the events).
  bool ShowsEmbeddedView();
  void ShowFallbackView(const char* reason);
  void ReapFinishedThreads();

  std::unique_ptr<TNBLJsonQueue> fTaskQueue;
  std::unique_ptr<TNBLJsonQueue> fCommQueue;
  std::unique_ptr<TNBLJsonQueue> fPubQueue;
  std::unique_ptr<TNBLJsonQueue> fServerCommQueue;
  INBLProgressIntf* fProgIntf = nullptr;
  IBITSProgressIntf* fBitsIntf = nullptr;
  std::unique_ptr<TNBLWorkThread> fWorkThread;
  std::unique_ptr<TNBLCommQueueThread> fCommQueueThread;
  std::unique_ptr<TNBLServerCommThread> fServerCommThread;
  // Threads of earlier scans and posts that were still running when a new one started.
  std::vector<std::unique_ptr<TNBLCoreThread>> fRetiredThreads;
  std::unique_ptr<INBLToolFactory> fToolFactory;
  int fToolIndex = -1;
  int fTaskCount = 0;
  int fRepairIndex = 0;
  int fPosition = 0;
  long double fDelta = 100.0L;
  long double fToolDelta = 100.0L;
  std::string fDynPath;
  std::string fQueryString;
  std::string fToasterMessage;
  std::string fOfferURL;
  std::unique_ptr<INBLServerThread> fCommThread;
  TtalvoNBLCommType fCommType = TtalvoNBLCommType::nblctAnalyze;
  TtalvoNBLToolType fTool = TtalvoNBLToolType::nblttComplete;
  TNBLMessage fResults;
  bool fSkip = false;
  // One scan at a time: set when a work thread starts, cleared at its scan end.
  bool fScanning = false;
  // A check has begun (ToolBegin) and not yet ended (ToolEnd).
  bool fToolOpen = false;
  // The program's own view is shown: the start without arguments, or no browser page to open
  // (ShowFallbackView). It scans whatever embeddedview says.
  bool fOwnView = false;
  TNBLMessage fToolStatus;
  uintptr_t fLaunchEventHandle = 0;
  uintptr_t fToasterEventHandle = 0;
  uintptr_t fCloseEventHandle = 0;
  std::unique_ptr<INBLToasterWindows> fToasterWindows;
  TtalvoNBLLaunchType fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
  std::unique_ptr<INBLUpdateHelperIntf> fUpdateHelper;
  std::string fUpdateURL;
  std::string fDownloadedFile;

  std::vector<std::string> fArguments;
  TNBLToolServices fServices;
  std::unique_ptr<INBLPageTasks> fPageTasks;
  std::unique_ptr<IVKTToasterIntf> fVKTIntf;
  // Shared with closures posted to the main thread: false once the core is going.
  std::shared_ptr<std::atomic<bool>> fAlive;
  bool fFinished = false;
};

}  // namespace nimbrel
