// Download jobs: what the Background Intelligent Transfer Service gives a program, over the HTTP
// client of http_client.h. A job has a display name and a list of files (remote URL, local
// Windows path); once resumed it transfers its files one after the other on its own worker
// thread, into temporary files beside the local names. The owner polls the job's state and
// progress; when the state is Transferred, complete() moves the files to their local names and
// the job is acknowledged. cancel() stops a job in any state and removes its temporary files.
//
// Jobs are kept by a manager per process and recorded in the machine's run/downloads folder, so
// that a job left over by an earlier run of the program is found again by its name (it comes back
// suspended and transfers its files anew when resumed).
//
// Local names must lie inside the current machine's drives: a path that cannot be mapped, or
// whose folder leads out of the machine folder through a link, is refused when the file is added
// and again before the file is moved into place. Errors are HRESULT numbers as BITS reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/downloads/http_client.h"

namespace nimbrel::platform::downloads {

//! The states of a job, in BITS order.
enum class JobState : uint8_t {
  Queued,
  Connecting,
  Transferring,
  Suspended,
  Error,
  TransientError,
  Transferred,
  Acknowledged,
  Cancelled,
};

//! HRESULT numbers the jobs answer.
namespace hresult {
constexpr uint32_t Ok = 0;
constexpr uint32_t Fail = 0x80004005u;             //!< E_FAIL
constexpr uint32_t AccessDenied = 0x80070005u;     //!< E_ACCESSDENIED
constexpr uint32_t InvalidArg = 0x80070057u;       //!< E_INVALIDARG
constexpr uint32_t NotLoggedOn = 0x800704DDu;      //!< ERROR_NOT_LOGGED_ON as an HRESULT
constexpr uint32_t InvalidState = 0x8020000Eu;     //!< BG_E_INVALID_STATE
constexpr uint32_t EmptyJob = 0x80200011u;         //!< BG_E_EMPTY: a job without files
constexpr uint32_t Timeout = 0x80072EE2u;          //!< the connection timed out
constexpr uint32_t NameNotResolved = 0x80072EE7u;  //!< the server name could not be resolved
constexpr uint32_t CannotConnect = 0x80072EFDu;    //!< no connection to the server
constexpr uint32_t HttpStatusBase = 0x80190000u;   //!< + the HTTP status (404: 0x80190194)
constexpr uint32_t WriteFault = 0x8007001Du;       //!< ERROR_WRITE_FAULT as an HRESULT
}  // namespace hresult

//! The system message text of an HRESULT of the jobs (FormatMessage's text).
std::string errorMessage(uint32_t code);

struct JobFile {
  std::string remoteName;
  std::string localName;
};

struct JobError {
  uint32_t code = 0;
  std::string context;  //!< "remote file", "local file", "transfer"
};

class DownloadManager;

class DownloadJob {
 public:
  ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  const std::string& id() const { return id_; }
  const std::string& displayName() const { return name_; }

  //! Adds a file; only while the job is queued or suspended. InvalidArg for a remote name that is
  //! not an http(s) URL, AccessDenied for a local name outside the machine.
  uint32_t addFile(const std::string& remoteName, const std::string& localName);
  std::vector<JobFile> files() const;

  //! Starts (or restarts) the transfer on the job's worker thread. EmptyJob without files.
  uint32_t resume();
  //! Stops a running transfer; the job keeps its files and waits for resume().
  uint32_t suspend();
  //! Ends the job in any state but acknowledged: the transfer stops, temporary files go.
  uint32_t cancel();
  //! In state Transferred: moves every file to its local name and acknowledges the job.
  uint32_t complete();

  JobState state() const;
  void progress(int64_t& transferred, int64_t& total) const;
  JobError error() const;

  //! The proxy the transfer uses ("scheme://host:port"; empty: direct).
  void setProxy(std::string proxy);
  //! The transfer's time limits (the connection, and the longest time without a byte).
  void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds noProgress);

 private:
  friend class DownloadManager;
  DownloadJob(DownloadManager& manager, std::string id, std::string name);

  void run(uint64_t generation);
  void stopWorker();
  void removeTemporaryFiles();
  void save() const;
  std::filesystem::path temporaryFile(size_t index) const;
  bool isCurrent(uint64_t generation) const;

  DownloadManager& manager_;
  const std::string id_;
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<JobFile> files_;
  JobState state_ = JobState::Suspended;
  JobError error_;
  int64_t transferred_ = 0;
  int64_t total_ = 0;
  int64_t finishedBytes_ = 0;
  std::string proxy_;
  std::chrono::milliseconds connectTimeout_{60000};
  std::chrono::milliseconds noProgressTimeout_{60000};
  uint64_t generation_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class DownloadManager {
 public:
  //! The manager of this process.
  static DownloadManager& instance();

  //! A new job named displayName (names need not be unique), suspended, without files.
  std::shared_ptr<DownloadJob> createJob(const std::string& displayName);
  //! The jobs not yet acknowledged or cancelled, including those an earlier run recorded in the
  //! current machine.
  std::vector<std::shared_ptr<DownloadJob>> jobs();
  //! Forgets every job of this process (their transfers are stopped first); for tests.
  void reset();

  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;
  ~DownloadManager();

 private:
  friend class DownloadJob;
  DownloadManager() = default;
  void loadRecords();
  void forget(const std::string& id);

  std::mutex mutex_;
  std::vector<std::shared_ptr<DownloadJob>> jobs_;
  std::filesystem::path loadedFrom_;
};

}  // namespace nimbrel::platform::downloads
