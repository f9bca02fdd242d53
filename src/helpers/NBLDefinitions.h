// The shared vocabulary of the scan core: the message types its queues carry, the ten checks, the
// ways the pages are shown, the toaster state, the check titles, and the interfaces through which
// the core, its threads, its windows and its settings meet.
//
// Every enumeration is one byte, numbered from 0; where a value crosses a JSON message, the
// settings file or a queue it travels as its ordinal. The ...FromOrdinal functions turn a number
// back into a value and accept only the type's range.
//
// The interfaces are abstract classes. Whoever holds one does not own the object behind it: the
// core outlives its threads and windows. "Supports" is a dynamic_cast to the interface; each
// interface keeps its identifier (kIID) for code that names interfaces by it. Queue messages are
// JSON objects; a take from a queue that does not exist gives nullopt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/datetime.h"

namespace nimbrel {

//! The message types of the core (the integer "type" of a core message).
enum class TtalvoNBLCommType : uint8_t {
  nblctComplete,        //!< end of a queue: the thread that takes it stops
  nblctInit,            //!< page initialisation
  nblctToaster,         //!< start in toaster mode
  nblctAnalyze,         //!< run a scan
  nblctOTRepair,        //!< repair request, first form
  nblctRepair,          //!< repair request, second form
  nblctSkip,            //!< skip the running check
  nblctLaunch,          //!< show the pages
  nblctReScan,          //!< scan again
  nblctCheckUpdate,     //!< ask the update service whether a newer version exists
  nblctDownloadUpdate,  //!< download the newer version
  nblctInstallUpdate,   //!< start the downloaded installer
};

//! The checks, numbered in the order a scan runs them; 0 ends a scan's task list.
enum class TtalvoNBLToolType : uint8_t {
  nblttComplete,
  nblttInternetSpeed,
  nblttDriveFragments,
  nblttMemoryLevels,
  nblttStartupSpeed,
  nblttRegistryErrors,
  nblttDriveCorruption,
  nblttSecurityHoles,
  nblttSystemClutter,
  nblttInternetClutter,
  nblttShortcutsCheck,
};

//! How the pages are shown.
enum class TtalvoNBLLaunchType : uint8_t {
  nblltWeb,       //!< in the user's web browser, talking to the local server
  nblltToaster,   //!< the toaster window
  nblltEmbedded,  //!< the program's own view window
};

//! The toaster state kept in the settings.
enum class TtalvoToasterState : uint8_t {
  nblmtsInit,      //!< the first toaster, which shows the initial page
  nblmtsStandard,  //!< the regular toaster
};

constexpr int kNBLCommTypeCount = 12;
constexpr int kNBLToolTypeCount = 11;
constexpr int kNBLLaunchTypeCount = 3;
constexpr int kToasterStateCount = 2;

std::optional<TtalvoNBLCommType> NBLCommTypeFromOrdinal(int64_t ordinal);
std::optional<TtalvoNBLToolType> NBLToolTypeFromOrdinal(int64_t ordinal);
std::optional<TtalvoNBLLaunchType> NBLLaunchTypeFromOrdinal(int64_t ordinal);
std::optional<TtalvoToasterState> ToasterStateFromOrdinal(int64_t ordinal);

template <typename E>
constexpr int Ord(E value) {
  return static_cast<int>(value);
}

// ---- Check titles -------------------------------------------------------------------------

//! The English titles of the checks; entry 0 is the fixed literal "complete".
inline constexpr std::array<std::string_view, kNBLToolTypeCount> kNBLToolTitlesEnglish = {
    "complete",       "Internet Speed",   "Drive Fragments",  "Memory Levels",
    "Startup Speed",  "Registry Issues",  "Drive Corruption", "Security Holes",
    "System Clutter", "Internet Clutter", "Shortcuts Check"};

//! Looks up the text of a localizable string in the chosen UI language.
using TNBLTranslateFn = std::function<std::string(std::string_view english)>;

//! Fills the title table: entry 0 stays "complete", entries 1 to 10 go through translate (the
//! English texts without one). Called once the UI language is chosen.
void InitNBLDefinitions(const TNBLTranslateFn& translate = {});
//! Releases the title table (the titles read empty afterwards).
void FinalizeNBLDefinitions();
//! The title of a check, from the table.
std::string NBLToolTitle(TtalvoNBLToolType tool);
//! The whole table (11 entries).
std::array<std::string, kNBLToolTypeCount> NBLToolTitles();

// ---- Interfaces ---------------------------------------------------------------------------

using TNBLMessage = nlohmann::json;

//! Progress of the running check and the views: implemented by the core, the main form, the
//! view and the progress window.
class INBLProgressIntf {
 public:
  static constexpr std::string_view kIID = "{18639854-8247-45B3-ABAE-7A8AAACAEEE2}";
  virtual ~INBLProgressIntf() = default;
  virtual void ShowView() = 0;
  virtual void RequestClose() = 0;
  virtual void SetOverallProgress(int position, int total) = 0;
  virtual void SetToolProgress(TtalvoNBLToolType toolID, int position, int total) = 0;
  virtual void ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) = 0;
  virtual void NextToolStep() = 0;
  virtual void ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skipped,
                       bool failed) = 0;
  virtual bool IsCancelled() = 0;
  virtual void SkipTool() = 0;
  virtual void Shutdown() = 0;
  virtual void DismissPermanently() = 0;
  virtual void PageReady() = 0;
  virtual void SendToView(const nlohmann::json& msg) = 0;
  virtual std::string GetLanguage() = 0;
  virtual std::string GetViewPagePath() = 0;
  virtual int GetShowIps() = 0;
  virtual std::string GetOfferUrl() = 0;
  virtual bool GetUseEmbeddedBrowser() = 0;
  virtual void StartPageInit() = 0;
  virtual void ResultsPosted() = 0;
  virtual std::string GetAppVersion() = 0;
};

//! The task queue of one scan, served by the work thread.
class INBLTaskQueueIntf {
 public:
  static constexpr std::string_view kIID = "{C21A3084-D80A-44CA-8B0B-DE8FE83FD496}";
  virtual ~INBLTaskQueueIntf() = default;
  //! Waits for the next task.
  virtual std::optional<TNBLMessage> TakeTask() = 0;
  virtual void PutTask(const TNBLMessage& task) = 0;
  //! Runs one check.
  virtual void RunTask(const TNBLMessage& task) = 0;
  virtual void ScanBegin() = 0;
  virtual void ScanEnd() = 0;
  virtual void SetCancelled() = 0;
  virtual void StartWorkThread(TtalvoNBLCommType command, int taskCount) = 0;
  //! Fills the task queue for a new scan and starts it.
  virtual void QueueToolTasks() = 0;
};

//! The core's main queue, served by the queue thread.
class INBLCommQueueIntf {
 public:
  static constexpr std::string_view kIID = "{A523BCBE-12E5-4174-B25A-2EE9E0076EFD}";
  virtual ~INBLCommQueueIntf() = default;
  virtual std::optional<TNBLMessage> TakeMessage() = 0;
  virtual void PutMessage(const TNBLMessage& msg) = 0;
  virtual void ProcessMessage(const TNBLMessage& msg) = 0;
};

//! The request queue of the result service, served by the result-posting thread.
class INBLServerCommQueueIntf {
 public:
  static constexpr std::string_view kIID = "{8CDBD518-CC72-4036-B9EC-9EFCFF5F5323}";
  virtual ~INBLServerCommQueueIntf() = default;
  virtual std::optional<TNBLMessage> TakeRequest() = 0;
  virtual void PutRequest(const TNBLMessage& msg) = 0;
  virtual void ProcessAnswer(const TNBLMessage& answer) = 0;
  //! The posting failed.
  virtual void ServerCommDone(const std::string& errorText) = 0;
};

//! The route of events to the pages; the server thread implements it too.
class INBLPubQueueIntf {
 public:
  static constexpr std::string_view kIID = "{D9A213C0-830B-4CEC-AF02-7138A231EDB3}";
  virtual ~INBLPubQueueIntf() = default;
  virtual std::optional<TNBLMessage> TakeEvent() = 0;
  virtual void PutEvent(const TNBLMessage& event) = 0;
  virtual void DeliverEvent(const TNBLMessage& event) = 0;
  virtual int GetViewCount() = 0;
  virtual TtalvoNBLLaunchType GetLaunchType() = 0;
};

//! The persistent settings; each setter stores the value and saves the file at once.
class INBLSettingsIntf {
 public:
  static constexpr std::string_view kIID = "{A29CF2C2-D234-46FF-B9A6-A84B1D1519C5}";
  virtual ~INBLSettingsIntf() = default;
  virtual std::string GetQueryStr() = 0;
  virtual void SetQueryStr(const std::string& value) = 0;
  virtual std::string GetToasterId() = 0;
  virtual void SetToasterId(const std::string& value) = 0;
  virtual TDateTime GetFirstRun() = 0;
  //! Stores the current time only when no first run is stored yet.
  virtual void SetFirstRun() = 0;
  virtual TDateTime GetDismissed() = 0;
  //! Stores the current time.
  virtual void SetDismissed() = 0;
  virtual bool GetEmbeddedView() = 0;
  virtual void SetEmbeddedView(bool value) = 0;
  virtual std::string GetDepartment() = 0;
  virtual void SetDepartment(const std::string& value) = 0;
  virtual std::string GetPartner() = 0;
  virtual void SetPartner(const std::string& value) = 0;
  virtual std::string GetChannel() = 0;
  virtual void SetChannel(const std::string& value) = 0;
  virtual std::string GetCampaign() = 0;
  virtual void SetCampaign(const std::string& value) = 0;
  virtual std::string GetLang() = 0;
  virtual void SetLang(const std::string& value) = 0;
  virtual bool GetIps() = 0;
  virtual void SetIps(bool value) = 0;
  virtual int GetToasterState() = 0;
  virtual void SetToasterState(int value) = 0;
};

//! The toaster window's view of the core.
class INBLToaterIntf {
 public:
  static constexpr std::string_view kIID = "{664153C2-4406-49AA-AC14-AEFD220DD42A}";
  virtual ~INBLToaterIntf() = default;
  virtual std::string GetToasterPage() = 0;
  virtual std::string GetToasterLibraryPath() = 0;
  virtual void DismissToaster(bool silent) = 0;
  virtual void LaunchFromToaster() = 0;
  virtual TtalvoToasterState GetToasterState() = 0;
};

}  // namespace nimbrel
