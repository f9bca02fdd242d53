// The program's side of the maker's web services: their addresses (the service host is a
// setting), the proxy of the internet settings, and the URL wait thread, a form POST with
// retries over a list of proxies that the hints loader builds on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/downloads/http_client.h"

namespace nimbrel {

//! The address of a service path on the maker's service host (the "serviceHost" setting); a host
//! given without a scheme is reached over http.
std::string NBLServiceURL(std::string_view path);

//! A proxy entry of the internet settings as the HTTP client takes it ("scheme://host:port");
//! nullopt when the entry names no host (the "<local>" bypass entry among them). Never throws.
std::optional<std::string> NBLProxyFromEntry(std::string_view entry);

//! The proxy of the internet settings for http (GetProxySettings), "http://host:port"; empty for
//! a direct connection.
std::string NBLSystemProxy();

//! Hands the connection-check settings of the configuration ("connectivityCheckURL",
//! "connectivityFallbackURL", "reachabilityPingHost") to the internet tools.
void NBLApplyInternetCheckSettings();

//! Hands the file-information service's settings of the configuration to the startup optimizer:
//! "fileInfoServiceHost" (empty or absent: "serviceHost"), "fileInfoServiceTimeoutMs" (45000
//! when absent or not positive), the pass phrase and "crowdSourceArchivePassword".
void NBLApplyFileInfoSettings();

//! Hands the hosts of the maker's web site and of the web search ("webSiteHost", "searchHost")
//! to the website links; a host the configuration does not name keeps its built-in value.
void NBLApplyWebsiteSettings();

//! Hands the settings of the internet-speed check's measurements ("mtuTestHost", "dnsTestHost",
//! "dnsCandidates") to the network optimizer.
void NBLApplyNetworkProbeSettings();

//! What the program's own failures of a web-service call raise.
class ENBLHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! A thread that posts one form to a URL: first directly, then through each entry of ProxyList
//! while nothing succeeded, each set-up tried up to maxRetrySteps times, 1000 ms apart. The owner
//! learns the outcome on the main thread: OnTerminate after a success (once ProcessResponse has
//! read the answer), OnCouldNotConnect when no attempt got an answer, OnError (with ErrorMessage)
//! when the answer or its processing failed; after Terminate, none of them.
class TWaitForURLThread {
 public:
  TWaitForURLThread(std::string postURL, int maxRetrySteps);
  virtual ~TWaitForURLThread();
  TWaitForURLThread(const TWaitForURLThread&) = delete;
  TWaitForURLThread& operator=(const TWaitForURLThread&) = delete;

  //! Starts the thread (once).
  void Start();
  //! Ends the thread's waits and asks it to stop; no event fires afterwards.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  //! Waits until the thread has ended.
  void WaitFor();
  bool Finished() const { return finished_.load(); }

  // Set before Start; the events are called on the main thread.
  std::function<void()> OnTerminate;
  std::function<void()> OnCouldNotConnect;
  std::function<void()> OnError;
  std::function<void()> OnProgress;
  std::vector<std::string> ProxyList;
  bool TryProxies = true;
  std::string HintsURL;
  int BrowserWidth = 0;
  int BrowserHeight = 0;
  //! The pause after a failed try, and the client's time limits.
  std::chrono::milliseconds RetryPause{1000};
  std::chrono::milliseconds ConnectTimeout{45000};
  std::chrono::milliseconds ReadTimeout{45000};

  //! The failure text of OnError.
  std::string ErrorMessage() const;
  const std::string& PostURL() const { return fPostURL; }
  int MaxRetrySteps() const { return fMaxRetrySteps; }

 protected:
  virtual std::string GetUserAgent() = 0;
  virtual std::string GetWaitCaption() { return "Wait For URL"; }
  //! The lines of the form; posted as they are, joined with "&" (the fields are not encoded).
  virtual void FillParams(std::vector<std::string>& params) = 0;
  //! Reads a successful answer (on the thread); may throw.
  virtual void ProcessResponse(const std::string& response) = 0;
  //! True when the content type contains "text/html", compared without regard to case.
  virtual bool IsValidContentType(const std::string& contentType);
  virtual void Done() {}

 private:
  void Execute();
  bool TryPost(int index, const std::string& body, platform::http::Response& response);
  //! Waits on the exit event; true when it was set.
  bool WaitExit(std::chrono::milliseconds timeout);

  std::string fPostURL;
  int fMaxRetrySteps;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable exitEvent_;
  bool exitSet_ = false;
  std::string errorMessage_;
  std::thread thread_;
  // Cleared when the object goes: events posted to the main thread are then dropped.
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace nimbrel
