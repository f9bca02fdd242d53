/*
 * Asks a server whether an update exists, downloads it, and starts the installer once its
 * signature has been checked. The question and the answer are XML texts encrypted with the same
 * pass phrase, and the answer yields the download address. TNBLUpdateHelper hands the download to
 * TtalvoBITSHandler, which starts or takes up a named job and then follows it from a main-loop
 * timer, so starting a download returns before it is finished. The handler's poll reads the job's
 * state, reports progress and announces the end once. Launching is a separate call for the caller
 * to make after that end; it works on a private copy of the file.
 */
#include "products/nimbrel/talvoNBLUpdateHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCryptTools.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoInternetTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/downloads/download_jobs.h"
#include "platform/downloads/http_client.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLHttp.h"

namespace nimbrel {

namespace dl = platform::downloads;

namespace {

// These codes go to the listener through DownloadComplete as the exit code. The error code kept
// beside them is a separate value and only selects the message text.
constexpr int kExitCancelled = 3;
constexpr int kExitNoJob = 13;
constexpr int kExitNotStarted = 53;
constexpr int kExitAddFailed = 63;
constexpr int kExitNotLoggedOn = 64;

// Failure codes are kept as signed integers in the handler, so the cast back to unsigned restores
// the value the download library reported before its text is looked up.
std::string systemMessage(int code) {
  if (code == 3) return "The system cannot find the path specified.";
  return dl::errorMessage(static_cast<uint32_t>(code));
}

// Accepts the word true in any letter case, or a whole number other than zero, with spaces around
// it ignored. So "1", "-1" and " TRUE " are true, while "0", "-0", "00", a lone "-", "yes" and an
// empty text are false.
bool isTrueText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (platform::iequals(text, "true")) return true;
  if (text.empty()) return false;
  bool digits = std::all_of(text.begin() + (text.front() == '-' ? 1 : 0), text.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
  return digits && text.find_first_not_of("-0") != std::string_view::npos;
}

// Copies a machine file into a new folder of its own that only this program can write to; the
// Windows path of the copy, or empty when any step fails (nothing is left behind then).
std::string CopyToPrivateFolder(const std::string& file) {
  auto source = platform::toLinuxPath(file);
  if (!source) return {};
  std::string id;
  // A fresh GUID names the folder, so two launches do not share one and a leftover copy is not
  // reused.
  if (CreateGUIDString(id) != kS_OK || id.empty()) return {};
  std::string folderWin = CommonDataFolder() + "NBL\\update\\" + id;
  auto folder = platform::toLinuxPath(folderWin);
  if (!folder) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder->parent_path(), ec);
  // Parent folders may exist already, but the last one must not: mkdir fails on an existing entry,
  // which proves the folder was made by this call. Mode 0700 keeps other accounts out from the
  // start, without a moment of wider access.
  if (ec || ::mkdir(folder->c_str(), 0700) != 0) return {};
  auto fail = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return std::string();
  };
  // Opening fails when the last part of the path is a symbolic link. The type check further down
  // uses the open descriptor, so it applies to the very file that is read even if the path is
  // replaced meanwhile.
  int in = ::open(source->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail();
  struct stat st {};
  std::string name = platform::winFileName(file);
  auto target = *folder / name;
  int out = -1;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && !name.empty();
  // O_EXCL insists on creating the target, so an entry already there under that name makes the
  // copy fail instead of being overwritten.
  if (ok) out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  ok = ok && out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    // A write may take fewer bytes than offered, so the rest is offered again from the new offset.
    // If 65536 bytes were read and 40000 written, the next round writes the remaining 25536.
    ssize_t off = 0;
    while (ok && off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) ok = false;
      off += w;
    }
  }
  // The finished copy becomes read and execute only, before its signature is checked. LaunchUpdate
  // has to restore the owner's rights when it deletes a rejected copy.
  ok = ok && ::fchmod(out, 0500) == 0;
  ::close(in);
  // A failed close counts as a failed copy, because a delayed write error may surface only there.
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) return fail();
  return folderWin + "\\" + name;
}

}  // namespace

std::string BuildUpdateRequestXml(const std::string& productID, const std::string& brandID,
                                  const std::string& version, const std::string& locale,
                                  bool forceUpdate, int osOrdinal, bool is64Bit) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto request = doc.append_child("Request");
  request.append_attribute("Version") = "1";
  auto info = request.append_child("ProductInfo");
  auto product = info.append_child("Product");
  product.append_attribute("ID") = productID.c_str();
  product.append_attribute("Version") = forceUpdate ? "0.0.0.0" : version.c_str();
  info.append_child("Brand").append_attribute("ID") = brandID.c_str();
  info.append_child("Locale").text().set(locale.c_str());
  auto web = request.append_child("WebUpdateRequest");
  web.append_child("OS").text().set(osOrdinal);
  web.append_child("Bit").text().set(is64Bit ? 64 : 32);
  web.append_child("ThrottleID").text().set(1);
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// ---- TtalvoBITSHandler ------------------------------------------------------------------------

TtalvoBITSHandler::TtalvoBITSHandler(std::string jobName, IBITSProgressIntf* workProgress,
                                     TLogFn logging)
    : fJobName(std::move(jobName)), fWorkProgress(workProgress), fLogging(std::move(logging)) {}

TtalvoBITSHandler::~TtalvoBITSHandler() {
  // The timer's callback holds this object's address, so it has to be removed before the object
  // goes away. The job is not cancelled and the listener is not told of an end here.
  if (fTimer != 0) platform::mainLoop().killTimer(0, fTimer);
}

void TtalvoBITSHandler::Log(const std::string& line) {
  if (fLogging) fLogging(line);
}

// The local name is remembered before the duplicate test, so the progress text names the file
// added last even when the pair was already listed. A pair counts as a duplicate only when both
// names match, ignoring letter case.
void TtalvoBITSHandler::AddJobFile(const std::string& remoteFile, const std::string& localFile) {
  fLocalFileName = localFile;
  for (const auto& [remote, local] : fJobFileArray) {
    if (platform::iequals(remote, remoteFile) && platform::iequals(local, localFile)) return;
  }
  fJobFileArray.emplace_back(remoteFile, localFile);
}

// The file list goes with the job. Another PerformUpdate on this handler needs its files added
// again, unless a job of the same name still exists.
void TtalvoBITSHandler::ReleaseJob() {
  fCopyJob.reset();
  fJobFileArray.clear();
}

// The way out for a download that could not be started. No timer is running to notice the
// cancelled job at that point, so the end is announced directly.
void TtalvoBITSHandler::CancelAndEnd(int exitCode) {
  fJobExitCode = exitCode;
  if (fCopyJob) fCopyJob->cancel();
  fCopyJob.reset();
  EndDownload();
}

void TtalvoBITSHandler::EndDownload() {
  // The flag is set before the listener is called, so a second or nested call does nothing and
  // DownloadComplete is sent once for a run. PerformUpdate clears the flag again.
  if (fDownloadEndCalled) return;
  fDownloadEndCalled = true;
  if (fTimer != 0) {
    platform::mainLoop().killTimer(0, fTimer);
    fTimer = 0;
  }
  int exitCode = fJobExitCode;
  Log("Download ended with exit code " + std::to_string(exitCode));
  if (fWorkProgress) fWorkProgress->DownloadComplete(exitCode, systemMessage(fJobErrorCode));
}

void TtalvoBITSHandler::PerformUpdate() {
  fDownloaded = fCanceled = false;
  fJobExitCode = fJobErrorCode = 0;
  fDownloadEndCalled = false;
  try {
    // A job of the same name left over from an earlier run is taken up again with its files.
    for (const auto& job : dl::DownloadManager::instance().jobs()) {
      if (platform::iequals(job->displayName(), fJobName)) {
        fCopyJob = job;
        for (const auto& f : job->files()) {
          // AddJobFile overwrites the remembered local name, so it is put back after each old
          // file. Otherwise the progress text would name a file of the earlier run instead of the
          // one requested now.
          std::string keep = fLocalFileName;
          AddJobFile(f.remoteName, f.localName);
          fLocalFileName = keep;
        }
        break;
      }
    }
    // A new job is made only when none of that name was found and there is something to fetch.
    // With no files and no old job, the run ends with kExitNoJob.
    if (!fCopyJob && !fJobFileArray.empty()) {
      fCopyJob = dl::DownloadManager::instance().createJob(fJobName);
    }
    if (!fCopyJob) {
      Log("No download job could be found or created");
      // The start is announced on this path too, so the listener sees a start before the end that
      // follows at once.
      if (fWorkProgress) fWorkProgress->DownloadStarted();
      CancelAndEnd(kExitNoJob);
      return;
    }
    if (fWorkProgress) fWorkProgress->DownloadStarted();
    fCopyJob->setTimeouts(std::chrono::milliseconds(60000), NoProgressTimeout);
    fCopyJob->setProxy(Proxy);
    std::vector<dl::JobFile> held = fCopyJob->files();
    for (const auto& pair : fJobFileArray) {
      const std::string& remote = pair.first;
      const std::string& local = pair.second;
      // A job taken up again may already hold the wanted file. Only pairs it lacks are added, so
      // the same file is not queued twice.
      bool there = std::any_of(held.begin(), held.end(), [&](const dl::JobFile& f) {
        return platform::iequals(f.remoteName, remote) && platform::iequals(f.localName, local);
      });
      if (there) continue;
      uint32_t hr = fCopyJob->addFile(remote, local);
      if (hr != dl::hresult::Ok) {
        fJobErrorCode = static_cast<int>(hr);
        Log("Adding " + remote + " failed: " + dl::errorMessage(hr));
        CancelAndEnd(hr == dl::hresult::NotLoggedOn ? kExitNotLoggedOn : kExitAddFailed);
        return;
      }
    }
    if (uint32_t hr = fCopyJob->resume(); hr != dl::hresult::Ok) {
      fJobErrorCode = static_cast<int>(hr);
      CancelAndEnd(kExitNotStarted);
      return;
    }
    fDownloadStarted = true;
    // Polling begins only after the job was resumed, so the failure paths above have no timer to
    // stop. From here on the state changes are handled in Poll.
    fTimer = platform::mainLoop().setTimer(PollInterval, [this] { Poll(); });
    PumpWindowMessagesThrottled(false);
  } catch (const std::exception& e) {
    Log(std::string("PerformUpdate: ") + typeid(e).name() + ": " + e.what());
  }
}

// Only asks for the cancellation. The end is announced by the poll that finds the job in the
// Cancelled state, with the exit code stored here. The job is called last so that the codes are
// already set.
void TtalvoBITSHandler::CancelUpdate() {
  fJobExitCode = kExitCancelled;
  fJobErrorCode = kExitCancelled;
  fWasCanceled = true;
  if (fCopyJob) fCopyJob->cancel();
}

void TtalvoBITSHandler::Progress(bool final) {
  if (!fCopyJob || !fWorkProgress) return;
  int64_t transferred = 0;
  int64_t total = 0;
  fCopyJob->progress(transferred, total);
  bool cancel = false;
  std::string text = "Downloading : " + fLocalFileName + ".";
  fWorkProgress->DownloadProgress(text, cancel, transferred, total);
  // At the end the listener gets one more report with the total as both values, which shows a full
  // bar whatever the last transferred figure was. The message pump lets the window draw it, and it
  // can also let the timer fire, which is why Poll guards against nesting.
  if (final) {
    std::this_thread::sleep_for(FinalReportWait);
    PumpWindowMessages();
    cancel = false;
    fWorkProgress->DownloadProgress(text, cancel, total, total);
  }
}

// Notes the error, tells the listener where needed and cancels the job; it does not end the
// download itself. fWasError makes the poll that finds the job cancelled treat this as a failure,
// not as the user's cancellation. The wait before the second connection test blocks the main loop.
void TtalvoBITSHandler::HandleError(bool transient) {
  fWasError = true;
  dl::JobError error = fCopyJob->error();
  fJobErrorCode = static_cast<int>(error.code);
  Log("Job " + fJobName + " error in " + error.context + ": " + std::to_string(error.code) +
      (transient ? " (transient) " : " ") + dl::errorMessage(error.code));
  // A connection that is down for a moment gets a second try.
  bool online = IsInternetConnected("");
  if (!online) {
    std::this_thread::sleep_for(ConnectivityRetryWait);
    online = IsInternetConnected("");
  }
  // The text goes out as progress only when the machine is offline or the server answered 404. For
  // other errors it reaches the listener with the end notification, through fJobErrorCode.
  if (!online || error.code == dl::hresult::HttpStatusBase + 404) ReportError(error.code);
  fCopyJob->cancel();
}

void TtalvoBITSHandler::ReportError(uint32_t code) {
  bool cancel = false;
  // The error text travels as an ordinary progress message at 100 of 100, since the listener has
  // no separate call for it here.
  if (fWorkProgress) fWorkProgress->DownloadProgress(dl::errorMessage(code), cancel, 100, 100);
}

void TtalvoBITSHandler::CompleteJob() {
  // An error the job still holds is said before its files are moved into place.
  if (dl::JobError pending = fCopyJob->error(); pending.code != dl::hresult::Ok) {
    ReportError(pending.code);
  }
  // Completing successfully does not end the download in this call; a poll that finds the job
  // Acknowledged does. When it fails, the job is cancelled and is picked up through the Cancelled
  // state.
  if (uint32_t hr = fCopyJob->complete(); hr != dl::hresult::Ok) {
    fJobErrorCode = static_cast<int>(hr);
    ReportError(hr);
    fCopyJob->cancel();
  }
}

void TtalvoBITSHandler::Poll() {
  // Handling a state can pump window messages, and the timer may then fire in the middle of it.
  // The nested call returns here, so a transferred job is not completed twice.
  if (fProcessingState) return;
  fProcessingState = true;
  if (!fCopyJob) {
    fJobExitCode = kExitNoJob;
    fProcessingState = false;
    return;
  }
  bool errorCancelled = false;
  switch (fCopyJob->state()) {
    case dl::JobState::Queued:
    case dl::JobState::Connecting:
      break;
    case dl::JobState::Transferring:
      Progress(false);
      break;
    case dl::JobState::Suspended:
      // A job that is suspended after the start is set going again. If it refuses, it is cancelled
      // and errorCancelled ends the download in this same poll, without waiting for the Cancelled
      // state.
      if (fDownloadStarted && fCopyJob->resume() != dl::hresult::Ok) {
        fCopyJob->cancel();
        errorCancelled = true;
      }
      break;
    case dl::JobState::Error:
    case dl::JobState::TransientError:
      HandleError(fCopyJob->state() == dl::JobState::TransientError);
      break;
    case dl::JobState::Transferred:
      Progress(true);
      CompleteJob();
      break;
    case dl::JobState::Acknowledged:
      fDownloaded = true;
      fCanceled = false;
      ReleaseJob();
      break;
    case dl::JobState::Cancelled:
      // The handler cancels the job itself after an error, so the Cancelled state alone does not
      // mean that the user stopped it; only without an earlier error does it count as a
      // cancellation.
      fCanceled = !fWasError;
      fDownloaded = false;
      ReleaseJob();
      break;
  }
  fProcessingState = false;
  // After an error the first poll cancels the job but still holds it, so no condition here is met.
  // A later poll sees Cancelled, releases the job, and the last condition ends the download. The
  // timer runs until then.
  if (fDownloaded || fCanceled || (errorCancelled) || (fWasError && !fCopyJob)) {
    EndDownload();
  }
}

// ---- TNBLUpdateHelper -------------------------------------------------------------------------

TNBLUpdateHelper::TNBLUpdateHelper(std::function<bool(const std::string&)> signatureCheck)
    : fSignatureCheck(std::move(signatureCheck)) {
  if (!fSignatureCheck) {
    fSignatureCheck = [](const std::string& file) { return IsFileSignedByMaker(file); };
  }
}

TNBLUpdateHelper::~TNBLUpdateHelper() = default;

// Expects WebUpdateResponse below the document's root element, whatever the root is called.
// Looking up a child of a missing node gives another empty node in pugixml, so only ShellUrl has
// to be tested. Without it there is no update; without Mandatory the update is optional.
bool ParseUpdateAnswer(std::string_view text, std::string& updateURL, bool& required) {
  updateURL.clear();
  required = false;
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return false;
  pugi::xml_node answer = doc.document_element().child("WebUpdateResponse");
  pugi::xml_node shell = answer.child("ShellUrl");
  if (!shell) return false;
  updateURL = shell.child_value();
  if (pugi::xml_node mandatory = answer.child("Mandatory")) {
    required = isTrueText(mandatory.child_value());
  }
  return true;
}

bool TNBLUpdateHelper::IsUpdateAvailable(const std::string& checkURL, const std::string& productID,
                                         const std::string& brandID, const std::string& version,
                                         const std::string& locale, bool forceUpdate,
                                         std::string& updateURL) {
  // Both results are cleared first, so a failed check does not leave the address or the required
  // flag of an earlier one behind.
  updateURL.clear();
  fIsRequired = false;
  try {
    auto state = platform::Machine::current()->state();
    std::string xml =
        BuildUpdateRequestXml(productID, brandID, version, locale, forceUpdate,
                              static_cast<int>(DetectOSVersion(state.os)), state.os.is64Bit);
    // The same phrase encrypts the request and decrypts the answer; the program's own phrase is
    // used only when none was set on this object.
    std::string passPhrase = PassPhrase.empty() ? ProgramPassPhrase() : PassPhrase;
    std::string cipher;
    EncryptTextAnsi(xml, passPhrase, cipher);
    platform::http::RequestOptions options;
    options.method = "POST";
    options.contentType = "text/plain";
    options.proxy = NBLSystemProxy();
    options.readTimeout = CheckReadTimeout;
    options.connectTimeout = CheckReadTimeout;
    platform::http::Response response = platform::http::request(checkURL, cipher, options);
    // An HTTP error or an empty body means no update and is not logged, unlike an exception, which
    // is caught and logged below.
    if (response.status >= 400 || response.body.empty()) return false;
    std::string text;
    DecryptTextAnsi(response.body, passPhrase, text);
    return ParseUpdateAnswer(text, updateURL, fIsRequired);
  } catch (const std::exception& e) {
    LogLine(std::string("The update check failed: ") + e.what());
    updateURL.clear();
    return false;
  }
}

void TNBLUpdateHelper::GetAvailableUpdate(const std::string& remoteFile,
                                          const std::string& localFile, const std::string& jobName,
                                          IBITSProgressIntf* workProgress) {
  // The handler is kept after its download ends, so a helper object serves one download and later
  // calls return without doing anything.
  if (fBITSDownloader) return;
  fDownloadedFile = localFile;
  fBITSDownloader = std::make_unique<TtalvoBITSHandler>(jobName, workProgress);
  // The interval and the proxy have to be set before PerformUpdate, which reads them while it
  // prepares the job and the timer.
  fBITSDownloader->PollInterval = PollInterval;
  fBITSDownloader->Proxy = NBLSystemProxy();
  fBITSDownloader->AddJobFile(remoteFile, localFile);
  fBITSDownloader->PerformUpdate();
}

bool TNBLUpdateHelper::LaunchUpdate(const std::string& fileToLaunch) {
  if (!FileExistsWithSysnative(fileToLaunch)) return false;
  // The copy is what gets checked and what gets started. If the original were checked instead, it
  // could be replaced between the check and the start.
  std::string copy = CopyToPrivateFolder(fileToLaunch);
  if (copy.empty()) {
    LogLine("The installer could not be copied for its check: " + fileToLaunch);
    return false;
  }
  bool trusted = false;
  try {
    trusted = fSignatureCheck(copy);
  } catch (const std::exception&) {
    // A check that raises counts as not signed, so the installer is refused when its signature
    // cannot be read.
    trusted = false;
  }
  if (!trusted) {
    LogLine("The installer is not signed by the maker and is not started: " + fileToLaunch);
    if (auto folder = platform::toLinuxPath(platform::winParentPath(copy))) {
      std::error_code ec;
      // The copy was left without write permission, so the owner's rights are given back before
      // the file and its folder are deleted. Errors are ignored, because the launch is refused
      // either way.
      std::filesystem::permissions(*folder / platform::winFileName(copy),
                                   std::filesystem::perms::owner_all, ec);
      std::filesystem::remove_all(*folder, ec);
    }
    return false;
  }
  platform::ProcessOptions options;
  options.showMode = platform::showmode::Normal;
  uint32_t error = 0;
  // The path is quoted for the command line because it may contain spaces. After a successful
  // start the copy stays in its folder, since the running installer is that file.
  auto process = platform::Process::start(copy, platform::quoteArgument(copy), options, &error);
  if (!process) {
    LogLine("The installer could not be started (" + std::to_string(error) + "): " + copy);
    return false;
  }
  return true;
}

std::unique_ptr<INBLUpdateHelperIntf> MakeNBLUpdateHelper() {
  return std::make_unique<TNBLUpdateHelper>();
}

}  // namespace nimbrel
