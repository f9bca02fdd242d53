/*
 * Downloads files in background jobs, each with a worker thread that writes to temporary files
 * beside the targets until complete moves them into place. A job's mutex guards its state, file
 * list and counters, and is not held during a transfer or while waiting for the thread to end. The
 * stop flag ends a transfer early, and a generation number keeps a superseded run from changing
 * the job. The manager lists the jobs and restores them from one JSON record per job.
 */
#include "platform/downloads/download_jobs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::downloads {

namespace fs = std::filesystem;

namespace {

// Formats 16 bytes as upper-case hex in braces, grouped 8-4-4-4-12, which makes 38 characters.
// temporaryFile and the record's file name are built from this id.
std::string newJobId() {
  unsigned char bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // When the random generator fails, the eight bytes of a clock count fill both halves of the
    // id.
    auto seed = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(seed) >> ((i % 8) * 8));
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "{";
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 15];
  }
  id += '}';
  return id;
}

bool isHttpUrl(std::string_view url) {
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  size_t rest = istartsWith(url, "http://") ? 7 : istartsWith(url, "https://") ? 8 : 0;
  return rest != 0 && url.size() > rest;
}

// Compares whole path components, so "/m/abc" is not inside "/m/ab" although the text begins the
// same. The root itself counts as inside.
bool isInside(const fs::path& path, const fs::path& root) {
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto [rootEnd, pathIt] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  // A root written with a trailing slash has an empty last component, which the path need not
  // match.
  return rootEnd == r.end() || (std::next(rootEnd) == r.end() && rootEnd->empty());
}

// The Linux path of a local name whose folder exists and, with every link resolved, stays inside
// the machine folder; nullopt otherwise. The file itself need not exist.
std::optional<fs::path> checkedLocalPath(const std::string& localName) {
  auto linux = toLinuxPath(localName);
  if (!linux || !linux->has_filename()) return std::nullopt;
  std::error_code ec;
  // canonical fails for a folder that does not exist and resolves links in one that does. The root
  // is resolved the same way, so the two can be compared by name.
  fs::path folder = fs::canonical(linux->parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(Machine::current()->root(), ec);
  if (ec || !isInside(folder, root)) return std::nullopt;
  return folder / linux->filename();
}

// Cancellation does not come here; run handles it before asking for a code.
uint32_t failureCode(const http::EHttpError& e) {
  switch (e.failure()) {
    case http::Failure::Connect:
      return hresult::CannotConnect;
    case http::Failure::Timeout:
      return hresult::Timeout;
    case http::Failure::Write:
      return hresult::WriteFault;
    default:
      return hresult::Fail;
  }
}

fs::path recordFolder() { return Machine::current()->runFolder() / "downloads"; }

}  // namespace

std::string errorMessage(uint32_t code) {
  if (code == hresult::Ok) return "The operation completed successfully.";
  // HTTP failures are stored as the base plus the status, so base + 404 is read back as 404.
  if (code > hresult::HttpStatusBase && code < hresult::HttpStatusBase + 600) {
    uint32_t status = code - hresult::HttpStatusBase;
    if (status == 404) return "HTTP status 404: The requested URL does not exist on the server.";
    return "HTTP status " + std::to_string(status) + ": The server answered with an error.";
  }
  switch (code) {
    case hresult::AccessDenied:
      return "Access is denied.";
    case hresult::InvalidArg:
      return "The parameter is incorrect.";
    case hresult::NotLoggedOn:
      return "The operation being requested was not performed because the user has not logged on "
             "to the network. The specified service does not exist.";
    case hresult::InvalidState:
      return "The requested action is not allowed in the current job state.";
    case hresult::EmptyJob:
      return "There are currently no files attached to this job.";
    case hresult::Timeout:
      return "The operation timed out";
    case hresult::NameNotResolved:
      return "The server name or address could not be resolved";
    case hresult::CannotConnect:
      return "A connection with the server could not be established";
    case hresult::WriteFault:
      return "The system cannot write to the specified device.";
    default:
      return "Unspecified error";
  }
}

// ---- DownloadJob ------------------------------------------------------------------------------

DownloadJob::DownloadJob(DownloadManager& manager, std::string id, std::string name)
    : manager_(manager), id_(std::move(id)), name_(std::move(name)) {}

// The thread works on this object, so it has to end before the members go; destroying a joinable
// std::thread would also terminate the program.
DownloadJob::~DownloadJob() { stopWorker(); }

// The flag is set first, or the join would wait for the whole transfer. Call it without holding
// the mutex, which the worker needs in order to finish.
void DownloadJob::stopWorker() {
  stop_ = true;
  if (worker_.joinable()) worker_.join();
}

uint32_t DownloadJob::addFile(const std::string& remoteName, const std::string& localName) {
  if (!isHttpUrl(remoteName)) return hresult::InvalidArg;
  // This early check gives the caller an immediate answer; the path is resolved again when the
  // temporary file is named and when the job completes.
  if (!checkedLocalPath(localName)) return hresult::AccessDenied;
  std::lock_guard lock(mutex_);
  if (state_ != JobState::Queued && state_ != JobState::Suspended) return hresult::InvalidState;
  // Files are only appended, since a file's position is part of its temporary name.
  files_.push_back({remoteName, localName});
  save();
  return hresult::Ok;
}

std::vector<JobFile> DownloadJob::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

// Starts a stopped or failed job again from its first file with the counters at zero. A job that
// is waiting, running or transferred is left alone and answers Ok.
uint32_t DownloadJob::resume() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case JobState::Acknowledged:
    case JobState::Cancelled:
      return hresult::InvalidState;
    case JobState::Queued:
    case JobState::Connecting:
    case JobState::Transferring:
    case JobState::Transferred:
      return hresult::Ok;
    default:
      break;
  }
  if (files_.empty()) return hresult::EmptyJob;
  stop_ = true;
  if (worker_.joinable()) {
    // The previous run has ended (its state is no longer a running one) or ends at once.
    mutex_.unlock();
    // The mutex is released around the join because the ending worker may be waiting for it;
    // holding it here would deadlock.
    worker_.join();
    mutex_.lock();
  }
  // Cleared only after the old worker has ended, which could otherwise miss the request and go on.
  stop_ = false;
  state_ = JobState::Queued;
  error_ = {};
  transferred_ = total_ = finishedBytes_ = 0;
  // The new worker carries this number by value; suspend and cancel raise the counter, and the
  // worker sees that it no longer matches.
  uint64_t generation = ++generation_;
  save();
  worker_ = std::thread([this, generation] { run(generation); });
  return hresult::Ok;
}

// Does not wait for the worker: raising the generation already cuts it off from the job's state,
// and a later resume or stopWorker joins the thread.
uint32_t DownloadJob::suspend() {
  std::unique_lock lock(mutex_);
  if (state_ == JobState::Acknowledged || state_ == JobState::Cancelled) {
    return hresult::InvalidState;
  }
  ++generation_;
  state_ = JobState::Suspended;
  stop_ = true;
  return hresult::Ok;
}

uint32_t DownloadJob::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == JobState::Acknowledged || state_ == JobState::Cancelled) {
      return hresult::InvalidState;
    }
    ++generation_;
    state_ = JobState::Cancelled;
  }
  // The new state is set before this and the lock released, so the worker can end. The temporary
  // files are deleted after the join, when no worker can create them again.
  stopWorker();
  removeTemporaryFiles();
  manager_.forget(id_);
  return hresult::Ok;
}

uint32_t DownloadJob::complete() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != JobState::Transferred) return hresult::InvalidState;
  }
  stopWorker();
  std::vector<JobFile> files = this->files();
  for (size_t i = 0; i < files.size(); ++i) {
    // Checked again because folders and links may have changed since the file was added.
    auto target = checkedLocalPath(files[i].localName);
    std::error_code ec;
    if (!target) {
      ec = std::make_error_code(std::errc::permission_denied);
    } else {
      // The temporary file lies in the target's own folder, so the rename stays within one
      // directory and replaces an existing file in one step.
      fs::rename(temporaryFile(i), *target, ec);
    }
    if (ec) {
      std::lock_guard lock(mutex_);
      // An empty target means the path was refused; otherwise the rename itself failed.
      error_ = {target ? hresult::WriteFault : hresult::AccessDenied, "local file"};
      return error_.code;
    }
  }
  {
    std::lock_guard lock(mutex_);
    state_ = JobState::Acknowledged;
  }
  manager_.forget(id_);
  return hresult::Ok;
}

JobState DownloadJob::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DownloadJob::progress(int64_t& transferred, int64_t& total) const {
  std::lock_guard lock(mutex_);
  transferred = transferred_;
  total = total_;
}

JobError DownloadJob::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// A run copies the proxy and the timeouts when it starts, so a change reaches the next run and not
// the current one.
void DownloadJob::setProxy(std::string proxy) {
  std::lock_guard lock(mutex_);
  proxy_ = std::move(proxy);
}

void DownloadJob::setTimeouts(std::chrono::milliseconds connect,
                              std::chrono::milliseconds noProgress) {
  std::lock_guard lock(mutex_);
  connectTimeout_ = connect;
  noProgressTimeout_ = noProgress;
}

// Call with the mutex held, as the result is only good until another thread raises the generation.
bool DownloadJob::isCurrent(uint64_t generation) const { return generation == generation_; }

// Takes no lock itself, because run and removeTemporaryFiles call it with the mutex held. An empty
// path means the target is not allowed.
fs::path DownloadJob::temporaryFile(size_t index) const {
  auto target = checkedLocalPath(files_.at(index).localName);
  // Skips the opening brace of the id: "{1234ABCD-..." with index 0 gives "~nbl1234ABCD-0.tmp".
  std::string name = "~nbl" + id_.substr(1, 8) + "-" + std::to_string(index) + ".tmp";
  return target ? target->parent_path() / name : fs::path();
}

void DownloadJob::removeTemporaryFiles() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < files_.size(); ++i) {
    fs::path tmp = temporaryFile(i);
    std::error_code ec;
    if (!tmp.empty()) fs::remove(tmp, ec);
  }
}

// The worker's body. It copies what it needs under the lock, transfers without it, and checks the
// generation each time it takes the lock again.
void DownloadJob::run(uint64_t generation) {
  http::RequestOptions options;
  std::vector<JobFile> files;
  {
    std::lock_guard lock(mutex_);
    if (!isCurrent(generation)) return;
    files = files_;
    options.proxy = proxy_;
    options.connectTimeout = connectTimeout_;
    options.readTimeout = noProgressTimeout_;
  }
  options.cancelled = [this] { return stop_.load(); };
  // Called during the transfer and takes the mutex, so run must not hold it around http::download.
  options.progress = [this, generation](int64_t received, int64_t expected) {
    std::lock_guard lock(mutex_);
    if (!isCurrent(generation)) return;
    if (received > 0) state_ = JobState::Transferring;
    // Progress covers the whole job: with 1000 bytes from finished files and 200 of the current
    // one, it shows 1200.
    transferred_ = finishedBytes_ + received;
    // An unknown length leaves the total as it was, and max keeps it from shrinking.
    if (expected > 0) total_ = std::max(total_, finishedBytes_ + expected);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path tmp;
    {
      std::lock_guard lock(mutex_);
      if (!isCurrent(generation)) return;
      state_ = JobState::Connecting;
      tmp = temporaryFile(i);
    }
    uint32_t code = hresult::Ok;
    const char* context = "remote file";
    if (tmp.empty()) {
      code = hresult::AccessDenied;
      context = "local file";
    } else {
      try {
        http::Response r = http::download(files[i].remoteName, tmp, options);
        if (r.status >= 400 || r.status < 200) {
          code = hresult::HttpStatusBase + static_cast<uint32_t>(r.status);
        }
      } catch (const http::EHttpError& e) {
        if (e.failure() == http::Failure::Cancelled) {
          std::error_code ec;
          fs::remove(tmp, ec);
          return;  // suspend or cancel set the state
        }
        code = failureCode(e);
        if (e.failure() == http::Failure::Write) context = "local file";
      }
    }
    std::lock_guard lock(mutex_);
    if (!isCurrent(generation)) return;
    if (code != hresult::Ok) {
      std::error_code ec;
      if (!tmp.empty()) fs::remove(tmp, ec);
      // The first failed file ends the run; those after it are not tried.
      error_ = {code, context};
      state_ = JobState::Error;
      return;
    }
    std::error_code ec;
    auto size = fs::file_size(tmp, ec);
    // The size on disk is counted, since a server need not announce a length. A size that cannot
    // be read adds nothing.
    finishedBytes_ += ec ? 0 : static_cast<int64_t>(size);
    transferred_ = finishedBytes_;
    total_ = std::max(total_, finishedBytes_);
  }
  std::lock_guard lock(mutex_);
  if (isCurrent(generation)) state_ = JobState::Transferred;
}

// Call with the mutex held, since it reads the file list. State, progress, proxy and timeouts are
// not stored.
void DownloadJob::save() const {
  nlohmann::json record = {{"id", id_}, {"name", name_}, {"files", nlohmann::json::array()}};
  for (const auto& f : files_) {
    record["files"].push_back({{"remote", f.remoteName}, {"local", f.localName}});
  }
  std::error_code ec;
  fs::create_directories(recordFolder(), ec);
  (void)writeFileAtomically(recordFolder() / (id_ + ".json"), record.dump());
}

// ---- DownloadManager --------------------------------------------------------------------------

DownloadManager& DownloadManager::instance() {
  static DownloadManager manager;
  return manager;
}

DownloadManager::~DownloadManager() { reset(); }

std::shared_ptr<DownloadJob> DownloadManager::createJob(const std::string& displayName) {
  std::shared_ptr<DownloadJob> job(new DownloadJob(*this, newJobId(), displayName));
  {
    // The job's lock is released before the manager's is taken. jobs() takes them in the order
    // manager, then job, so holding both here the other way round could deadlock.
    std::lock_guard jobLock(job->mutex_);
    job->save();
  }
  std::lock_guard lock(mutex_);
  jobs_.push_back(job);
  return job;
}

// Runs under the manager's mutex. The folder is remembered, so records are read once and again
// only when the run folder changes or after a reset.
void DownloadManager::loadRecords() {
  fs::path folder = recordFolder();
  if (loadedFrom_ == folder) return;
  loadedFrom_ = folder;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Parsing without exceptions gives a discarded value for broken text, which the is_object test
    // below skips.
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string() ||
        !record.contains("name") || !record["name"].is_string()) {
      continue;
    }
    std::string id = record["id"].get<std::string>();
    // forget builds the file name from the id, so a record under another name could not be
    // removed.
    if (entry.path().stem() != id) continue;
    // Jobs created in this process have written records too and would otherwise appear twice.
    bool known = std::any_of(jobs_.begin(), jobs_.end(), [&](auto& j) { return j->id() == id; });
    if (known) continue;
    std::shared_ptr<DownloadJob> job(new DownloadJob(*this, id, record["name"].get<std::string>()));
    if (record.contains("files") && record["files"].is_array()) {
      for (const auto& f : record["files"]) {
        if (f.is_object() && f.contains("remote") && f["remote"].is_string() &&
            f.contains("local") && f["local"].is_string()) {
          job->files_.push_back({f["remote"].get<std::string>(), f["local"].get<std::string>()});
        }
      }
    }
    jobs_.push_back(std::move(job));
  }
}

std::vector<std::shared_ptr<DownloadJob>> DownloadManager::jobs() {
  std::lock_guard lock(mutex_);
  loadRecords();
  std::vector<std::shared_ptr<DownloadJob>> live;
  for (const auto& job : jobs_) {
    // Finished and cancelled jobs stay in the list until reset and are filtered out here.
    JobState s = job->state();
    if (s != JobState::Acknowledged && s != JobState::Cancelled) live.push_back(job);
  }
  return live;
}

// Deletes just the record, so that the job does not come back on a later load.
void DownloadManager::forget(const std::string& id) {
  std::error_code ec;
  fs::remove(recordFolder() / (id + ".json"), ec);
}

void DownloadManager::reset() {
  std::vector<std::shared_ptr<DownloadJob>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    loadedFrom_.clear();
  }
  // The workers are joined outside the manager's lock, so other callers are not blocked while
  // transfers end. The records stay on disk, and the next jobs() call loads them again.
  for (auto& job : jobs) job->stopWorker();
}

}  // namespace nimbrel::platform::downloads
