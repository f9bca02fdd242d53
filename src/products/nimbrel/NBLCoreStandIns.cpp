#include "products/nimbrel/NBLCoreStandIns.h"

#include <atomic>
#include <stdexcept>

#include "helpers/talvologgingtools.h"
#include "products/nimbrel/talvoNBLPublishThread.h"
#include "products/nimbrel/talvoNBLTool.h"

namespace nimbrel {

namespace {

// Acts both as the server and as the queue its own publish thread works on. Taking and putting
// events goes straight to the core, so the core must outlive this object.
class TStandInServerThread final : public INBLServerThread, public INBLPubQueueIntf {
 public:
  explicit TStandInServerThread(TNBLTool& core) : core_(core) {}
  // Covers an owner that never called Stop. After an earlier Stop publish_ is null and this does
  // nothing; otherwise the end message must already be in the core's queue here too.
  ~TStandInServerThread() override { Stop(); }

  void Start() override {
    LogLine("No local server: no page can connect, events for pages are dropped");
    // The thread keeps working through this object, so it has to end before the object goes; Stop
    // sees to that.
    publish_ = std::make_unique<TNBLPublishThread>(this, false);
  }
  void Stop() override {
    // The wait comes before the reset so that the thread object is released only after its thread
    // has ended. A server that was never started has no thread to wait for.
    if (publish_) publish_->WaitFor();  // the core has put the end message into its queue
    publish_.reset();
  }
  int GetViewCount() override { return 0; }

  std::optional<TNBLMessage> TakeEvent() override { return core_.TakeEvent(); }
  void PutEvent(const TNBLMessage& event) override { core_.PublishEvent(event); }
  // An event ends here: TakeEvent has already removed it from the core, and no page is there to
  // receive it.
  void DeliverEvent(const TNBLMessage& /*event*/) override {}
  TtalvoNBLLaunchType GetLaunchType() override { return core_.GetLaunchType(); }

 private:
  TNBLTool& core_;
  std::unique_ptr<TNBLPublishThread> publish_;
};

class TStandInUpdateHelper final : public INBLUpdateHelperIntf {
 public:
  bool IsUpdateAvailable(const std::string& checkURL, const std::string& /*productID*/,
                         const std::string& /*brandID*/, const std::string& /*version*/,
                         const std::string& /*locale*/, bool /*forceUpdate*/,
                         std::string& updateURL) override {
    // A caller may reuse its string, so an address from an earlier check is wiped along with the
    // answer false.
    updateURL.clear();
    LogLine("No web update: the update service " + checkURL + " is not asked");
    return false;
  }
  void GetAvailableUpdate(const std::string& remoteFile, const std::string& /*localFile*/,
                          const std::string& /*jobName*/,
                          IBITSProgressIntf* workProgress) override {
    LogLine("No web update: " + remoteFile + " is not downloaded");
    // The end is reported from inside this call, before it returns, so the receiver must be ready
    // for DownloadComplete at once; DownloadStarted and DownloadProgress are not called. Without a
    // receiver nothing is reported.
    if (workProgress != nullptr) {
      // The interface takes the exit code by reference, hence the local; what the receiver writes
      // into it is discarded.
      int exitCode = 0;
      workProgress->DownloadComplete(exitCode, "No web update");
    }
  }
  std::string DownloadedFile() override { return {}; }
  bool LaunchUpdate(const std::string& fileToLaunch) override {
    LogLine("No web update: " + fileToLaunch + " is not started");
    return false;
  }
};

class TStandInToolFactory final : public INBLToolFactory {
 public:
  std::unique_ptr<INBLCheckRunner> GetToolThread(INBLProgressIntf& /*owner*/,
                                                 TtalvoNBLToolType tool,
                                                 const std::string& title) override {
    LogLine("No check runners: check " + std::to_string(Ord(tool)) + " (" + title +
            ") is passed over");
    // The factory interface uses nullptr for a check without a runner, so callers must test the
    // result before using it.
    return nullptr;
  }
};

class TStandInPageTasks final : public INBLPageTasks {
 public:
  void CreateFirstRunTasks() override {
    LogLine("No first-run tasks: no scheduled task or shortcut is made");
  }
  void WritePageLibraries(const std::string& /*dataFolder*/) override {
    LogLine("No page libraries: no page library is written or unpacked");
  }
  void DeleteSecondTask() override {
    LogLine("No first-run tasks: the second scheduled task is not deleted");
  }
  void ClearHomeFolder(const std::string& /*dataFolder*/) override {}
};

class TStandInToasterWindows final : public INBLToasterWindows {
 public:
  void ShowToasterWindow(INBLToaterIntf& /*core*/, int width, int height) override {
    LogLine("No toaster window: no toaster of " + std::to_string(width) + " x " +
            std::to_string(height) + " is shown");
  }
  // Neither ShowToaster nor CloseToaster is called back on the core from here.
  void RunVKTToaster(IVKTToasterIntf& /*core*/) override {
    LogLine("No toaster tool: no toaster is chosen or shown");
  }
  void Release() override {}
};

class TStandInWindowFactory final : public INBLWindowFactory {
 public:
  std::unique_ptr<INBLProgressIntf> CreateView(INBLProgressIntf& /*form*/,
                                               const std::string& viewPagePath) override {
    LogLine("No view window in this build: the view page " + viewPagePath + " is not shown");
    return nullptr;
  }
  std::unique_ptr<INBLProgressIntf> CreateProgressWindow(INBLProgressIntf& /*form*/) override {
    LogLine("No progress window in this build: the download's progress is not shown");
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<INBLServerThread> MakeStandInServerThread(TNBLTool& core) {
  return std::make_unique<TStandInServerThread>(core);
}
std::unique_ptr<INBLUpdateHelperIntf> MakeStandInUpdateHelper() {
  return std::make_unique<TStandInUpdateHelper>();
}
std::unique_ptr<INBLToolFactory> MakeStandInToolFactory() {
  return std::make_unique<TStandInToolFactory>();
}
std::unique_ptr<INBLPageTasks> MakeStandInPageTasks() {
  return std::make_unique<TStandInPageTasks>();
}
std::unique_ptr<INBLToasterWindows> MakeStandInToasterWindows() {
  return std::make_unique<TStandInToasterWindows>();
}
std::unique_ptr<INBLWindowFactory> MakeStandInWindowFactory() {
  return std::make_unique<TStandInWindowFactory>();
}

TNBLMessage StandInPostRequest(const TNBLMessage& /*request*/, const std::string& url,
                               const TNBLCancelCheck& /*cancelled*/) {
  LogLine("No result service client: nothing is posted to " + url);
  // Throwing follows the contract of TNBLPostRequestFn, where a failure is an exception whose text
  // reaches the core. An empty reply would look like an answer from the service.
  throw std::runtime_error("No result service client");
}

}  // namespace nimbrel
