// The web update: the update service is asked whether a newer version exists, the installer it
// names is downloaded by a download job (TtalvoBITSHandler, polled on the main thread), and the
// downloaded installer is started only when it carries the maker's signature.
//
// The installer is copied into a fresh folder that only this program may write to, its
// signature is checked on that copy, and that same copy is started (through the command runner),
// so nothing can swap the file between the check and the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "products/nimbrel/NBLCoreIntf.h"

namespace nimbrel {

namespace platform::downloads {
class DownloadJob;
}

//! The request document of an update check.
std::string BuildUpdateRequestXml(const std::string& productID, const std::string& brandID,
                                  const std::string& version, const std::string& locale,
                                  bool forceUpdate, int osOrdinal, bool is64Bit);

//! Downloads the files of one job and reports start, progress and end to the progress interface
//! (main thread). Exit codes: 0 downloaded (or failed with the error's text), 3 cancelled, 13 no
//! job, 53 the job could not be started, 63 a file could not be added, 64 the same because the
//! user is not logged on.
class TtalvoBITSHandler {
 public:
  using TLogFn = std::function<void(const std::string&)>;
  TtalvoBITSHandler(std::string jobName, IBITSProgressIntf* workProgress, TLogFn logging = {});
  ~TtalvoBITSHandler();
  TtalvoBITSHandler(const TtalvoBITSHandler&) = delete;
  TtalvoBITSHandler& operator=(const TtalvoBITSHandler&) = delete;

  //! Adds the pair unless one with the same names (without regard to case) is there.
  void AddJobFile(const std::string& remoteFile, const std::string& localFile);
  void ClearJobFiles() { fJobFileArray.clear(); }
  void PerformUpdate();
  void CancelUpdate();

  bool Initialized() const { return fIsInitialized; }
  bool DownloadSucceeded() const { return fDownloaded; }
  bool DownloadCanceled() const { return fCanceled; }
  int ErrorCode() const { return fJobErrorCode; }
  bool Ended() const { return fDownloadEndCalled; }

  //! How often the job is polled (300 ms), the proxy of the transfer, and the job's time limits.
  std::chrono::milliseconds PollInterval{300};
  std::string Proxy;
  std::chrono::milliseconds NoProgressTimeout{60000};
  //! The pause between the last two progress reports of a finished transfer (the first with the
  //! bytes transferred, the second with the whole size), and before the second connectivity try
  //! of a failed job.
  std::chrono::milliseconds FinalReportWait{500};
  std::chrono::milliseconds ConnectivityRetryWait{1500};

 private:
  void Poll();
  void Progress(bool final);
  void HandleError(bool transient);
  //! DownloadProgress with the system message of code and (100, 100).
  void ReportError(uint32_t code);
  void CompleteJob();
  void ReleaseJob();
  void CancelAndEnd(int exitCode);
  void EndDownload();
  void Log(const std::string& line);

  std::string fLocalFileName;
  std::string fJobName;
  std::vector<std::pair<std::string, std::string>> fJobFileArray;
  std::shared_ptr<platform::downloads::DownloadJob> fCopyJob;
  IBITSProgressIntf* fWorkProgress;
  TLogFn fLogging;
  uintptr_t fTimer = 0;
  bool fDownloaded = false;
  bool fCanceled = false;
  bool fIsInitialized = true;
  bool fDownloadEndCalled = false;
  bool fDownloadStarted = false;
  bool fProcessingState = false;
  bool fWasCanceled = false;
  bool fWasError = false;
  int fJobErrorCode = 0;
  int fJobExitCode = 0;
};

class TNBLUpdateHelper final : public INBLUpdateHelperIntf {
 public:
  //! signatureCheck answers whether a file (a Windows path) carries the maker's trusted
  //! signature; empty: IsFileSignedByMaker.
  explicit TNBLUpdateHelper(std::function<bool(const std::string&)> signatureCheck = {});
  ~TNBLUpdateHelper() override;

  bool IsUpdateAvailable(const std::string& checkURL, const std::string& productID,
                         const std::string& brandID, const std::string& version,
                         const std::string& locale, bool forceUpdate,
                         std::string& updateURL) override;
  void GetAvailableUpdate(const std::string& remoteFile, const std::string& localFile,
                          const std::string& jobName, IBITSProgressIntf* workProgress) override;
  std::string DownloadedFile() override { return fDownloadedFile; }
  //! Copies the file into a private folder, checks the copy's signature and starts the copy;
  //! true when it was started.
  bool LaunchUpdate(const std::string& fileToLaunch) override;

  bool IsRequired() const { return fIsRequired; }
  TtalvoBITSHandler* Downloader() { return fBITSDownloader.get(); }
  //! The read time-out of the update check (10 s) and the pass phrase (empty: the program's).
  std::chrono::milliseconds CheckReadTimeout{10000};
  std::string PassPhrase;
  //! The download's poll interval.
  std::chrono::milliseconds PollInterval{300};

 private:
  std::unique_ptr<TtalvoBITSHandler> fBITSDownloader;
  bool fIsRequired = false;
  std::string fDownloadedFile;
  std::function<bool(const std::string&)> fSignatureCheck;
};

//! Reads the update service's deciphered answer: the installer's address (ShellUrl of
//! WebUpdateResponse) and whether the update is mandatory; false when the answer has no address.
bool ParseUpdateAnswer(std::string_view text, std::string& updateURL, bool& required);

//! The core's web-update helper (the maker's signature check).
std::unique_ptr<INBLUpdateHelperIntf> MakeNBLUpdateHelper();

}  // namespace nimbrel
