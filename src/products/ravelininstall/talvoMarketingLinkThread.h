// The install report: one HTTP GET to the maker's install-report service after a deployment, on a
// thread of its own whose answer nobody reads.
//
// The URL is the endpoint with "?p=<installer product GUID>&b=<brand>", then "&m=<machine id>"
// (when one is found), "&t=<install type>", "&u=" and "&eml=" (when given) and "&v=<version>"
// (when asked and known). Every value is form-escaped, so a brand holding "&", "=" or a blank
// stays one value.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel {

//! The MD5 (32 lower-case hex digits) of the first adapter address of the machine that is not
//! empty and not "00-00-00-00-00-00"; empty when there is none.
std::string GetMachineIdentifier(const std::vector<std::string>& macAddresses);
//! The same over the current machine's adapters.
std::string GetMachineIdentifier();

//! endpoint + "?p=" + product GUID + "&b=" + the escaped brand.
std::string BuildInstallReportBaseURL(std::string_view endpoint, std::string_view brand);
//! The base URL completed with the items after the brand.
std::string BuildMarketingLinkURL(std::string_view baseUrl, std::string_view machineId,
                                  int installType, std::string_view user, std::string_view email,
                                  std::string_view version);

class TtalvoMarketingLinkThread {
 public:
  //! Starts the GET of url (redirects followed, cookies off, read time-out 3 s).
  explicit TtalvoMarketingLinkThread(std::string url);
  //! Waits for the request.
  ~TtalvoMarketingLinkThread();
  TtalvoMarketingLinkThread(const TtalvoMarketingLinkThread&) = delete;
  TtalvoMarketingLinkThread& operator=(const TtalvoMarketingLinkThread&) = delete;

  const std::string& url() const { return url_; }
  bool finished() const { return finished_.load(); }
  void WaitFor();

  //! Builds the URL and starts the request. Without wait the thread is kept until
  //! WaitForMarketingLinks, which the program calls before it ends (a report is never cut off
  //! by the end of the process that sent it).
  static void CallMarketingLink(std::string_view baseUrl, std::string_view user,
                                std::string_view email, int installType, bool wait,
                                bool appendVersion);

 private:
  void Execute();

  std::string url_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

//! The FileVersion of the running program's version note; empty when it has none.
std::string RunningProgramFileVersion();
//! Waits for every request started without waiting.
void WaitForMarketingLinks();

}  // namespace nimbrel
