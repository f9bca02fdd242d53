// Hints: HTML that the maker's hints service chooses for this installation, shown by the toaster.
// The loader sends one request on a background thread (a URL wait thread of NBLHttp.h) and, on
// the main thread, keeps the HTML and the size the service asks for, puts them into a page when
// it has one, and reports through its events.
//
// Hints HTML is outside text: before it travels inside a script call to a page it is escaped
// with NBLHintsScriptText, which leaves no quote, backslash, "%" or control character in it; the
// page decodes it with decodeURIComponent after turning "+" back into blanks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/datetime.h"
#include "products/nimbrel/NBLHttp.h"

namespace nimbrel {

enum class TtalvoHintRequestType : uint8_t { thtApplication, thtCVNGadget, thtToaster };

class EHintsLoader : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The values of one hints request.
struct THintsRequest {
  std::string ProductID;
  std::string BrandID;
  std::string AppVersion;
  TDateTime InstallDate = 0;
  std::string Locale;
  int Countdown = 0;
  int Bits = 64;
  TtalvoHintRequestType SourceType = TtalvoHintRequestType::thtToaster;
  int ScanType = 0;
  //! The local time zone's offset from UTC in minutes (east positive).
  int UtcOffsetMinutes = 0;
};

//! "GMT+05:30", "GMT+01:00", "GMT-03:00".
std::string FormatHintsTimeZone(int utcOffsetMinutes);
//! The request document (root "request", version "1").
std::string BuildHintsRequestXml(const THintsRequest& request);

//! What an answer gives; sizes are -1 when the answer leaves them out or they are no integers.
struct THintsAnswer {
  std::string HintsHTML;
  int Width = -1;
  int Height = -1;
  int MaxHeight = -1;
};
//! Reads an answer document. Raises EHintsLoader "Response document of wrong type", "Content
//! missing" or "No hints".
THintsAnswer ParseHintsAnswer(std::string_view xml);

//! The text of hints HTML for a string argument of a page script call: a blank becomes "+";
//! quotes, "&", "+", "/", ":", ";", "<", "=", ">", "?", "\", "%", "`" and every control character
//! (line breaks, tabs, U+2028 and U+2029 included) become "%XX" escapes of their UTF-8 bytes.
std::string NBLHintsScriptText(std::string_view html);

//! The page the loader puts hints into.
class IHintsBrowser {
 public:
  virtual ~IHintsBrowser() = default;
  //! Calls a page function; text arguments are already escaped for the call.
  virtual void CallPageFunction(const std::string& name,
                                const std::vector<nlohmann::json>& args) = 0;
  //! Clears the document and writes html into it (after showing "about:blank").
  virtual void WriteDocument(const std::string& html) = 0;
  //! The height of the browser's panel; 0 hides the area.
  virtual void SetPanelHeight(int height) = 0;
  virtual void HideScrollbars() = 0;
  virtual void SetBodyStyle(const std::string& style) = 0;
};

//! The request thread: builds the request, posts it, reads the answer.
class TWaitForHintsThread4 final : public TWaitForURLThread {
 public:
  TWaitForHintsThread4(std::string url, int maxRetrySteps, THintsRequest request,
                       std::string passPhrase);
  const THintsAnswer& Answer() const { return answer_; }

 protected:
  std::string GetUserAgent() override { return "talvo Hints Loader"; }
  std::string GetWaitCaption() override { return "Wait For Hints"; }
  void FillParams(std::vector<std::string>& params) override;
  void ProcessResponse(const std::string& response) override;
  bool IsValidContentType(const std::string& contentType) override;

 private:
  THintsRequest request_;
  std::string passPhrase_;
  THintsAnswer answer_;
};

//! The hints loader (main thread).
class THintsLoader4 {
 public:
  THintsLoader4();
  ~THintsLoader4();
  THintsLoader4(const THintsLoader4&) = delete;
  THintsLoader4& operator=(const THintsLoader4&) = delete;

  //! Starts one request; nothing while one runs.
  void CheckHints(const std::string& productID, const std::string& brandID,
                  const std::string& appVersion, TDateTime installDate, const std::string& locale,
                  int countdown, int bitsValue, TtalvoHintRequestType sourceType, int scanType);
  bool Requesting() const { return fHintsThread != nullptr; }

  IHintsBrowser* WebBrowser = nullptr;
  bool UseWidget = true;
  std::string HintsURL;
  TtalvoHintRequestType SourceType = TtalvoHintRequestType::thtToaster;
  std::string MessageID;
  std::function<void()> OnError, OnCouldNotConnect, OnRetry, OnBegin, OnReady;
  //! Attempts per request and the pause between them (1000 ms).
  int MaxRetrySteps = 5;
  std::chrono::milliseconds RetryPause{1000};

  const std::string& HintsHTML() const { return fHintsHTML; }
  int BrowserWidth() const { return fBrowserWidth; }
  int BrowserHeight() const { return fBrowserHeight; }
  int BrowserMaxHeight() const { return fBrowserMaxHeight; }

 private:
  void ProcessHints();
  void ErrorPath();
  void CouldNotConnectPath();

  std::unique_ptr<TWaitForHintsThread4> fHintsThread;
  std::string fHintsHTML;
  int fBrowserWidth = 0;
  int fBrowserHeight = 0;
  int fBrowserMaxHeight = 0;
};

//! The hints service URL: "/__svc/hints/default.ashx" on the service host.
std::string NBLHintsServiceURL();

}  // namespace nimbrel
