// The pieces the core object (TNBLTool) works with but does not build itself: the local server
// thread, the web-update helper, the tool factory with its check runners, the first-run tasks
// and page libraries, and the toaster window and toaster tool. Each is an interface here; the core
// gets its implementations through TNBLToolServices when it is created. A piece that is not
// built yet has a stand-in (NBLCoreStandIns.h) that logs what it would do and does nothing else.
//
// Every method is called on the main thread unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/NBLDefinitions.h"

namespace nimbrel {

class TNBLTool;

//! Reports of a download job: implemented by the core and by the main form; the download handler
//! calls them on the main thread.
class IBITSProgressIntf {
 public:
  static constexpr std::string_view kIID = "{9F9BC4A6-071E-4BF7-827F-837BF3A159B6}";
  virtual ~IBITSProgressIntf() = default;
  virtual void DownloadStarted() = 0;
  //! Byte counts of the transfer; cancel is passed in as false and not read afterwards.
  virtual void DownloadProgress(const std::string& msg, bool& cancel, int64_t transferred,
                                int64_t total) = 0;
  //! The job's exit code and the text of its error.
  virtual void DownloadComplete(int& exitCode, const std::string& msg) = 0;
};

//! The local HTTP/WebSocket server thread. The core makes it (through the services' factory,
//! with the core itself, whose INBLPubQueueIntf, INBLCommQueueIntf and INBLTaskQueueIntf the
//! server uses), starts it once and stops it once when it ends.
class INBLServerThread {
 public:
  virtual ~INBLServerThread() = default;
  //! Starts serving (the thread and its publish thread run from here on).
  virtual void Start() = 0;
  //! Ends the thread: the core has already put {"type": 0} into its publish queue, so the publish
  //! thread ends; Stop asks the server thread to terminate, waits for it (and it for its publish
  //! thread) and stops the server. Called on the main thread; while it waits it must keep running
  //! the main loop's synchronized calls (TNBLCoreThread::WaitFor does).
  virtual void Stop() = 0;
  //! The number of registered WebSocket pages.
  virtual int GetViewCount() = 0;
  //! The port the server listens on; 0 while it does not listen (or cannot say).
  virtual uint16_t Port() const { return 0; }
};

//! The web-update helper: asks the update service, downloads the installer, starts it.
class INBLUpdateHelperIntf {
 public:
  virtual ~INBLUpdateHelperIntf() = default;
  //! True when the service names a newer version; updateURL is then its download address.
  virtual bool IsUpdateAvailable(const std::string& checkURL, const std::string& productID,
                                 const std::string& brandID, const std::string& version,
                                 const std::string& locale, bool forceUpdate,
                                 std::string& updateURL) = 0;
  //! Starts the download of remoteFile into localFile as the job jobName; progress and the end
  //! are reported to workProgress.
  virtual void GetAvailableUpdate(const std::string& remoteFile, const std::string& localFile,
                                  const std::string& jobName, IBITSProgressIntf* workProgress) = 0;
  //! The local file of the last download (a Windows path).
  virtual std::string DownloadedFile() = 0;
  //! Starts the downloaded installer when it is the maker's signed file; false otherwise.
  virtual bool LaunchUpdate(const std::string& fileToLaunch) = 0;
};

//! The runner of one check; it reports to the progress interface it was made with.
class INBLCheckRunner {
 public:
  virtual ~INBLCheckRunner() = default;
  virtual void DoAnalyze() = 0;
  virtual void DoRepair() = 0;
};

//! Makes the runner of a check from its number.
class INBLToolFactory {
 public:
  virtual ~INBLToolFactory() = default;
  //! nullptr when the check has no runner.
  virtual std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& owner,
                                                         TtalvoNBLToolType tool,
                                                         const std::string& title) = 0;
};

//! First-run tasks, the page libraries and the unpacked view pages.
class INBLPageTasks {
 public:
  virtual ~INBLPageTasks() = default;
  //! Makes the scheduled tasks and the shortcuts of the first start.
  virtual void CreateFirstRunTasks() = 0;
  //! Writes the toaster and view page libraries into dataFolder and unpacks the view pages.
  virtual void WritePageLibraries(const std::string& dataFolder) = 0;
  //! Deletes the second scheduled task ("talvo NBL task two").
  virtual void DeleteSecondTask() = 0;
  //! Deletes the unpacked view pages.
  virtual void ClearHomeFolder(const std::string& dataFolder) = 0;
};

//! The toaster tool's view of the core.
class IVKTToasterIntf {
 public:
  static constexpr std::string_view kIID = "{407D274E-7366-42D1-9B45-E710D36DA205}";
  virtual ~IVKTToasterIntf() = default;
  virtual std::string GetToasterId() = 0;
  virtual std::string GetAppVersion() = 0;
  virtual TDateTime GetFirstRun() = 0;
  virtual std::string GetLocaleName() = 0;
  virtual uint8_t GetScanType() = 0;
  virtual TDateTime GetLastShown() = 0;
  virtual std::string GetProductId() = 0;
  virtual void ShowToaster(const std::string& page, int width, int height) = 0;
  virtual void CloseToaster() = 0;
};

//! The toaster window and the toaster tool that decides what it shows.
class INBLToasterWindows {
 public:
  virtual ~INBLToasterWindows() = default;
  //! Creates the toaster window once (on the core's INBLToaterIntf), sizes it, loads and shows
  //! its page.
  virtual void ShowToasterWindow(INBLToaterIntf& core, int width, int height) = 0;
  //! The toaster tool's check of what to show (it may call back ShowToaster or CloseToaster).
  virtual void RunVKTToaster(IVKTToasterIntf& core) = 0;
  //! Releases the toaster window and the toaster tool.
  virtual void Release() = 0;
};

//! The windows the main form opens: the view (which shows the pages and reports like the core's
//! progress interface) and the download progress window. A factory answers nullptr when it has
//! no such window; the form then has none open.
class INBLWindowFactory {
 public:
  virtual ~INBLWindowFactory() = default;
  //! The view on the view page viewPagePath, reporting to form.
  virtual std::unique_ptr<INBLProgressIntf> CreateView(INBLProgressIntf& form,
                                                       const std::string& viewPagePath) = 0;
  //! The download progress window.
  virtual std::unique_ptr<INBLProgressIntf> CreateProgressWindow(INBLProgressIntf& form) = 0;
};

//! Opens a URL in the user's default browser.
using TNBLOpenUrlFn = std::function<void(const std::string& url)>;

//! Asked now and then while a web-service call waits; true ends the call at once.
using TNBLCancelCheck = std::function<bool()>;

//! Posts one request of the result-posting thread to url and answers the service's reply; a
//! failure (no connection, time-out, an answer that does not decipher, a cancel) is an exception
//! whose text the core gets. cancelled turns true when the core ends: the post stops waiting for
//! the service then. Runs on the result-posting thread.
using TNBLPostRequestFn = std::function<TNBLMessage(
    const TNBLMessage& request, const std::string& url, const TNBLCancelCheck& cancelled)>;

//! What the core is made with; an empty member gets its stand-in.
struct TNBLToolServices {
  std::function<std::unique_ptr<INBLServerThread>(TNBLTool& core)> makeServerThread;
  std::function<std::unique_ptr<INBLUpdateHelperIntf>()> makeUpdateHelper;
  std::function<std::unique_ptr<INBLToolFactory>()> makeToolFactory;
  std::function<std::unique_ptr<INBLPageTasks>()> makePageTasks;
  std::function<std::unique_ptr<INBLToasterWindows>()> makeToasterWindows;
  TNBLOpenUrlFn openUrl;
  TNBLPostRequestFn postRequest;
};

}  // namespace nimbrel
