// The install report: one HTTP GET to the maker's install-report service after a deployment, on a
// thread of its own whose answer nobody reads.
//
// The URL is the endpoint with "?p=<installer product GUID>&b=<brand>", then "&m=<machine id>"
// (when one is found), "&t=<install type>", "&u=" and "&eml=" (when given) and "&v=<version>"
// (when asked and known). Every value is form-escaped, so a brand holding "&", "=" or a blank
// stays one value.
//
// The user and e-mail values travel enciphered: the text's ANSI bytes enciphered as the checkup
// program enciphers its web-service bodies (EncryptTextAnsi, under the installer's setting
// "passPhrase", which holds the checkup program's pass phrase), and that Base64 text once more in
// MIME Base64 (lines of 76 characters joined by CR LF).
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

//! Base64 with lines of at most 76 characters joined by CR LF (no break after the last line).
std::string MimeEncode(std::string_view bytes);
//! A user or e-mail value as the report carries it (see above); empty for an empty text or when
//! enciphering fails.
std::string EncodeMarketingValue(std::string_view text, std::string_view passPhrase);
//! The base URL with only "&m=<machine id>" (when one is found) and "&u=<encoded user>" (when
//! given), form-escaped.
std::string BuildMarketingLinkOnlyCVNURL(std::string_view baseUrl, std::string_view machineId,
                                         std::string_view encodedUser);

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

  //! Builds the URL (user and e-mail enciphered) and starts the request; answers the URL.
  //! Without wait the thread is kept until WaitForMarketingLinks, which the program calls
  //! before it ends (a report is never cut off by the end of the process that sent it).
  static std::string CallMarketingLink(std::string_view baseUrl, std::string_view user,
                                       std::string_view email, int installType, bool wait,
                                       bool appendVersion);
  //! The same without the e-mail value ("&eml=" is never added).
  static std::string CallMarketingLink(std::string_view baseUrl, std::string_view user,
                                       int installType, bool wait, bool appendVersion);
  //! Only the machine and the enciphered user after the base URL; never waits.
  static std::string CallMarketingLinkOnlyCVN(std::string_view baseUrl, std::string_view user);
  //! The e-mail enciphered and MIME-encoded; empty when enciphering gives nothing.
  static std::string GetMimeEncodedEncryptedEmail(std::string_view email);

 private:
  void Execute();
  static void Run(std::string url, bool wait);

  std::string url_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

//! The FileVersion of the running program's version note; empty when it has none.
std::string RunningProgramFileVersion();
//! Waits for every request started without waiting.
void WaitForMarketingLinks();

}  // namespace nimbrel
