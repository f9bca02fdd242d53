/*
 * Turns configuration values into service addresses and into the settings of the network,
 * file-information and website helpers, and runs a form post on a background thread. The thread
 * tries a direct connection first, then the listed proxies in order, and finishes with at most one
 * closing event. Events are posted to the main loop, guarded by a shared flag that the destructor
 * clears. Terminate cuts both a running request and a pause short.
 */
#include "products/nimbrel/NBLHttp.h"

#include <exception>

#include "helpers/talvoIEProxy.h"
#include "helpers/talvoInternetTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/thread_priority.h"
#include "products/nimbrel/NBLConfig.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/startup/talvoFileInfoSettings.h"

namespace nimbrel {

namespace {

// Folds only the ASCII letters A to Z, so the result does not depend on the locale. An empty part
// is found in any text.
bool containsNoCase(std::string_view text, std::string_view part) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && lower(text[i + j]) == lower(part[j])) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

}  // namespace

std::string NBLServiceURL(std::string_view path) {
  std::string host = ConfigValue("serviceHost");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.find("://") == std::string::npos) host = "http://" + host;
  return host + std::string(path);
}

std::optional<std::string> NBLProxyFromEntry(std::string_view entry) {
  try {
    std::string scheme;
    std::string host;
    int port = 0;
    if (!ParseProxyEntry(entry, scheme, host, port)) return std::nullopt;
    // These characters would change how the finished URL is read: in "a@b" the part before the @
    // would count as user information.
    if (host.find_first_of("/@ \t") != std::string::npos) return std::nullopt;
    std::string s = scheme.empty() ? "http" : scheme;
    return s + "://" + host + (port > 0 ? ":" + std::to_string(port) : std::string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string NBLSystemProxy() {
  std::string host;
  int port = -1;
  if (!GetProxySettings(host, port, "http")) return {};
  if (host.find_first_of("/@ \t") != std::string::npos) return {};
  return "http://" + host + (port > 0 ? ":" + std::to_string(port) : std::string());
}

void NBLApplyInternetCheckSettings() {
  // Starts from the current settings so that fields not set here survive. The three below are
  // overwritten even when their key is missing.
  TInternetCheckSettings settings = InternetCheckSettings();
  settings.ConnectivityCheckURL = ConfigValue("connectivityCheckURL");
  settings.ConnectivityFallbackURL = ConfigValue("connectivityFallbackURL");
  settings.ReachabilityPingHost = ConfigValue("reachabilityPingHost");
  SetInternetCheckSettings(std::move(settings));
}

void NBLApplyFileInfoSettings() {
  TFileInfoServiceSettings settings;
  settings.Host = ConfigValue("fileInfoServiceHost");
  if (settings.Host.empty()) settings.Host = ConfigValue("serviceHost");
  settings.PassPhrase = ProgramPassPhrase();
  const int64_t timeout = ConfigInteger("fileInfoServiceTimeoutMs", 45000);
  // A timeout of zero or less falls back to the same 45 seconds as a missing one.
  settings.Timeout = std::chrono::milliseconds(timeout > 0 ? timeout : 45000);
  settings.CrowdSourceArchivePassword = ConfigValue("crowdSourceArchivePassword");
  SetFileInfoServiceSettings(std::move(settings));
}

void NBLApplyWebsiteSettings() {
  TVisitWebsiteSettings settings = VisitWebsiteSettings();
  // An empty value leaves the present host in place.
  if (std::string host = ConfigValue("webSiteHost"); !host.empty()) settings.WebSiteHost = host;
  if (std::string host = ConfigValue("searchHost"); !host.empty()) settings.SearchHost = host;
  SetVisitWebsiteSettings(std::move(settings));
}

void NBLApplyNetworkProbeSettings() {
  TWaveliftNetworkSettings settings;
  settings.MTUTestHost = ConfigValue("mtuTestHost");
  settings.DNSTestHost = ConfigValue("dnsTestHost");
  settings.DNSCandidates = ConfigValue("dnsCandidates");
  SetWaveliftNetworkSettings(std::move(settings));
}

// ---- TWaitForURLThread ------------------------------------------------------------------------

TWaitForURLThread::TWaitForURLThread(std::string postURL, int maxRetrySteps)
    : fPostURL(std::move(postURL)),
      fMaxRetrySteps(maxRetrySteps),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  Assert(!fPostURL.empty(), "aPostURL is empty");
}

// Clearing the flag first turns callbacks still waiting in the main loop into no-ops. The join
// then ensures that Execute no longer uses members about to be destroyed.
TWaitForURLThread::~TWaitForURLThread() {
  *alive_ = false;
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TWaitForURLThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::lowerCurrentThreadPriority();  // below normal: the hints wait behind everything
    Execute();
  });
}

void TWaitForURLThread::Terminate() {
  {
    // Setting the flag under the mutex keeps WaitExit from missing the notification between its
    // test and its sleep.
    std::lock_guard lock(mutex_);
    exitSet_ = true;
  }
  exitEvent_.notify_all();
  terminated_ = true;
}

void TWaitForURLThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

std::string TWaitForURLThread::ErrorMessage() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return errorMessage_;
}

// A substring match, so "text/html; charset=utf-8" passes.
bool TWaitForURLThread::IsValidContentType(const std::string& contentType) {
  return containsNoCase(contentType, "text/html");
}

// True when an exit was requested, at once if that happened earlier; false when the full timeout
// passed.
bool TWaitForURLThread::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return exitEvent_.wait_for(lock, timeout, [&] { return exitSet_; });
}

// Index -1 posts directly, others select a proxy, and an unusable proxy entry fails without a try.
// A pause follows every failed try, the last included, so with 3 steps a dead route costs three
// requests and three pauses.
bool TWaitForURLThread::TryPost(int index, const std::string& body,
                                platform::http::Response& response) {
  platform::http::RequestOptions options;
  options.method = "POST";
  options.contentType = "application/x-www-form-urlencoded";
  options.userAgent = GetUserAgent();
  options.connectTimeout = ConnectTimeout;
  options.readTimeout = ReadTimeout;
  options.cancelled = [this] { return terminated_.load(); };
  if (index >= 0) {
    auto proxy = NBLProxyFromEntry(ProxyList.at(static_cast<size_t>(index)));
    if (!proxy) return false;
    options.proxy = *proxy;
  }
  for (int attempt = 0; attempt < fMaxRetrySteps && !terminated_.load(); ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (exitSet_) break;
    }
    try {
      response = platform::http::request(fPostURL, body, options);
      // Statuses 200 to 399 count as success; a 404 or 500 is retried like a failed connection.
      if (response.status >= 200 && response.status < 400) return true;
    } catch (const platform::http::EHttpError&) {
      // a failed try
    }
    if (terminated_.load()) break;
    if (OnProgress) {
      std::weak_ptr<std::atomic<bool>> alive = alive_;
      platform::mainLoop().post([this, alive] {
        auto a = alive.lock();
        if (!a || !*a || terminated_.load() || !OnProgress) return;
        std::function<void()> fn = OnProgress;
        fn();
      });
    }
    if (WaitExit(RetryPause)) {
      // Marks the whole thread as terminated, so Execute skips the remaining proxies and posts no
      // closing event.
      terminated_ = true;
      break;
    }
  }
  return false;
}

void TWaitForURLThread::Execute() {
  std::function<void()>* event = nullptr;
  try {
    Assert(!fPostURL.empty(), "fPostURL is empty");
    std::vector<std::string> params;
    FillParams(params);
    std::string body;
    // Lines are joined as they are, "a=1" and "b=2" giving "a=1&b=2". Nothing is encoded here, so
    // FillParams must deliver encoded text.
    for (const auto& line : params) body += (body.empty() ? "" : "&") + line;
    platform::http::Response response;
    bool ok = TryPost(-1, body, response);
    for (size_t i = 0; !ok && !terminated_.load() && TryProxies && i < ProxyList.size(); ++i) {
      {
        std::lock_guard lock(mutex_);
        if (exitSet_) break;
      }
      ok = TryPost(static_cast<int>(i), body, response);
    }
    if (!terminated_.load()) {
      if (ok) {
        if (!IsValidContentType(response.contentType)) {
          // Caught below, so a wrong document type ends in OnError and no further proxy is tried.
          throw ENBLHttpError(
              "Unexpected problem encountered:  Response document is incorrect type.  Please "
              "re-try download.");
        }
        ProcessResponse(response.body);
        event = &OnTerminate;
      } else {
        event = &OnCouldNotConnect;
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    errorMessage_ = e.what();
    event = &OnError;
  }
  try {
    // Runs on this thread after success, failure and termination alike. Its exceptions are
    // swallowed because one escaping a thread function would end the program.
    Done();
  } catch (...) {
  }
  // Set before the event is posted, so a handler already finds the thread finished.
  finished_ = true;
  if (terminated_.load() || event == nullptr || !*event) return;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  platform::mainLoop().post([this, alive, event] {
    auto a = alive.lock();
    // The flag is tested before event is used, since event points to a member of this object.
    if (!a || !*a || terminated_.load()) return;
    std::function<void()> fn = *event;  // the handler may free this thread
    fn();
  });
}

}  // namespace nimbrel
