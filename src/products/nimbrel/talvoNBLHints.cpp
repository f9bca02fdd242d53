/*
 * Turns the installation's data into an encrypted XML request, reads the service's XML answer and
 * brings its HTML and sizes into a page. CheckHints copies its arguments into a THintsRequest and
 * starts one TWaitForHintsThread4, which supplies the request in FillParams and takes the answer
 * in ProcessResponse. The thread's events lead back into the loader: ProcessHints, ErrorPath and
 * CouldNotConnectPath each give up fHintsThread, and while that pointer is set CheckHints starts
 * nothing new. The free functions hold the formats and keep no state.
 */
#include "products/nimbrel/talvoNBLHints.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>

#include <pugixml.hpp>

#include "helpers/talvoCryptTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "products/nimbrel/NBLConfig.h"

namespace nimbrel {

namespace {

// The whole text has to be a number that fits an int: "300" and "+300" give 300, while "", " 300",
// "300px" and "2147483648" give nullopt. from_chars takes no leading plus, so it is cut off first.
std::optional<int> strictInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing element and a text that is no integer both leave field at the caller's default; only
// the second is reported through Assert.
void readSize(const pugi::xml_node& root, const char* name, const char* logLine, int& field) {
  pugi::xml_node node = root.child(name);
  if (!node) return;
  if (auto value = strictInt(node.child_value())) {
    field = *value;
  } else {
    Assert(false, logLine);
  }
}

// Zero padding keeps the text at fourteen digits without separators: 5 March 2024, 07:08:09
// becomes "20240305070809".
std::string formatDate(TDateTime value) {
  TDateTimeParts p = DecodeDateTime(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

}  // namespace

// The sign is split off first, because division and remainder of a negative number would carry it
// into both parts. For -210 the magnitude is 210, which gives "GMT-03:30".
std::string FormatHintsTimeZone(int utcOffsetMinutes) {
  char sign = utcOffsetMinutes < 0 ? '-' : '+';
  int magnitude = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "GMT%c%02d:%02d", sign, magnitude / 60, magnitude % 60);
  return buf;
}

std::string BuildHintsRequestXml(const THintsRequest& r) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("request");
  root.append_attribute("version") = "1";
  auto add = [&](const char* name, const std::string& value) {
    root.append_child(name).append_child(pugi::node_pcdata).set_value(value.c_str());
  };
  add("p", r.ProductID);
  add("b", r.BrandID);
  add("av", r.AppVersion);
  add("id", formatDate(r.InstallDate));
  add("lc", r.Locale);
  // A countdown of 0 is left out of the document instead of being sent as "0".
  if (r.Countdown != 0) add("cd", std::to_string(r.Countdown));
  add("bt", std::to_string(r.Bits));
  add("tz", FormatHintsTimeZone(r.UtcOffsetMinutes));
  // The source type travels as its position in the enum (0, 1 or 2), so reordering
  // TtalvoHintRequestType changes what the service receives.
  add("sc", std::to_string(static_cast<int>(r.SourceType)));
  add("st", std::to_string(r.ScanType));
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

THintsAnswer ParseHintsAnswer(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  pugi::xml_node root = doc.document_element();
  // Case is ignored for the root's name only; the child lookups below need the exact spelling.
  if (!parsed || !root || !platform::iequals(root.name(), "Root")) {
    Assert(false, "!Response document of wrong type");
    throw EHintsLoader("Response document of wrong type");
  }
  pugi::xml_node html = root.child("HintsHtml");
  if (!html) throw EHintsLoader("Content missing");
  THintsAnswer answer;
  // child_value gives the first text or CDATA child, so the HTML has to arrive escaped or inside
  // CDATA; real child elements would not be picked up.
  answer.HintsHTML = html.child_value();
  if (answer.HintsHTML.empty() || platform::iequals(answer.HintsHTML, "NONE")) {
    throw EHintsLoader("No hints");
  }
  readSize(root, "Width", "!Invalid browser Width integer value", answer.Width);
  readSize(root, "Height", "!Invalid browser Height integer value", answer.Height);
  readSize(root, "MaxHeight", "!Invalid browser Max Height integer value", answer.MaxHeight);
  return answer;
}

// Example: "<b>a b</b>" becomes "%3Cb%3Ea+b%3C%2Fb%3E". A plus sign in the HTML becomes "%2B" and
// a percent sign "%25", so the page can tell them from the blanks and escapes made here. Bytes
// from 0x80 up pass unchanged, except for the two separators handled in the loop.
std::string NBLHintsScriptText(std::string_view html) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEscaped = "\"'&+/:;<=>?\\%`";
  std::string out;
  out.reserve(html.size());
  auto escapeByte = [&](unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (size_t i = 0; i < html.size(); ++i) {
    auto b = static_cast<unsigned char>(html[i]);
    // U+2028 and U+2029 end a line inside a script string literal.
    if (b == 0xE2 && i + 2 < html.size() && static_cast<unsigned char>(html[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(html[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(html[i + 2]) == 0xA9)) {
      // All three bytes are escaped together, U+2028 as "%E2%80%A8", and i then skips the two
      // bytes already used. Other characters that start with 0xE2, such as the euro sign, fall
      // through unchanged.
      escapeByte(b);
      escapeByte(static_cast<unsigned char>(html[i + 1]));
      escapeByte(static_cast<unsigned char>(html[i + 2]));
      i += 2;
    } else if (b == ' ') {
      out += '+';
    } else if (b < 0x20 || b == 0x7F ||
               kEscaped.find(static_cast<char>(b)) != std::string_view::npos) {
      escapeByte(b);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// ---- TWaitForHintsThread4 ---------------------------------------------------------------------

TWaitForHintsThread4::TWaitForHintsThread4(std::string url, int maxRetrySteps,
                                           THintsRequest request, std::string passPhrase)
    : TWaitForURLThread(std::move(url), maxRetrySteps),
      request_(std::move(request)),
      passPhrase_(std::move(passPhrase)) {}

void TWaitForHintsThread4::FillParams(std::vector<std::string>& params) {
  std::string cipher;
  EncryptTextAnsi(BuildHintsRequestXml(request_), passPhrase_, cipher);
  params.push_back(cipher);
}

// ParseHintsAnswer throws before the assignment, so after a refused answer answer_ still has its
// empty HTML and sizes of -1.
void TWaitForHintsThread4::ProcessResponse(const std::string& response) {
  answer_ = ParseHintsAnswer(response);
}

// A substring test, so that "text/xml; charset=utf-8" is accepted too.
bool TWaitForHintsThread4::IsValidContentType(const std::string& contentType) {
  return platform::toLowerAscii(contentType).find("text/xml") != std::string::npos;
}

// ---- THintsLoader4 ----------------------------------------------------------------------------

std::string NBLHintsServiceURL() { return NBLServiceURL("/__svc/hints/default.ashx"); }

THintsLoader4::THintsLoader4() : HintsURL(NBLHintsServiceURL()) {}

// The thread's handlers capture this, and the owner's handlers may refer to objects already going
// away, so both sets are cleared before the thread is told to end.
THintsLoader4::~THintsLoader4() {
  OnError = OnCouldNotConnect = OnRetry = OnBegin = OnReady = nullptr;
  if (fHintsThread) {
    fHintsThread->OnTerminate = fHintsThread->OnError = fHintsThread->OnCouldNotConnect =
        fHintsThread->OnProgress = nullptr;
    fHintsThread->Terminate();
    fHintsThread.reset();
  }
}

void THintsLoader4::CheckHints(const std::string& productID, const std::string& brandID,
                               const std::string& appVersion, TDateTime installDate,
                               const std::string& locale, int countdown, int bitsValue,
                               TtalvoHintRequestType sourceType, int scanType) {
  // A call during a running request is dropped, not queued; its arguments are lost.
  if (fHintsThread) return;
  if (!UseWidget && WebBrowser != nullptr) WebBrowser->SetPanelHeight(0);
  // Runs before the thread exists, so Requesting() is still false inside this handler.
  if (OnBegin) OnBegin();
  THintsRequest request;
  request.ProductID = productID;
  request.BrandID = brandID;
  request.AppVersion = appVersion;
  request.InstallDate = installDate;
  request.Locale = locale;
  request.Countdown = countdown;
  request.Bits = bitsValue;
  request.SourceType = sourceType;
  request.ScanType = scanType;
  // The machine's bias counts west as positive, the request counts east as positive: a bias of
  // -330 becomes 330 and is sent as "GMT+05:30".
  request.UtcOffsetMinutes = -platform::Machine::current()->state().timeZoneBiasMinutes;
  fHintsThread =
      std::make_unique<TWaitForHintsThread4>(HintsURL, MaxRetrySteps, request, ProgramPassPhrase());
  // The pause and the handlers have to be in place before Start, since the thread may run at once.
  fHintsThread->RetryPause = RetryPause;
  fHintsThread->OnTerminate = [this] { ProcessHints(); };
  fHintsThread->OnError = [this] { ErrorPath(); };
  fHintsThread->OnCouldNotConnect = [this] { CouldNotConnectPath(); };
  fHintsThread->OnProgress = [this] {
    if (OnRetry) OnRetry();
  };
  fHintsThread->Start();
}

void THintsLoader4::ProcessHints() {
  // Taking the thread out of the member lets an OnReady handler call CheckHints again. The local
  // keeps the object alive to the end of this method, which answer and newHTML refer into.
  std::unique_ptr<TWaitForHintsThread4> thread = std::move(fHintsThread);
  if (SourceType == TtalvoHintRequestType::thtCVNGadget) {
    if (OnReady) OnReady();
    return;
  }
  const THintsAnswer& answer = thread->Answer();
  const std::string& newHTML = answer.HintsHTML;
  // Unchanged HTML ends here: page and sizes stay as they are and OnReady is not raised.
  if (newHTML == fHintsHTML) return;
  if (!newHTML.empty()) {
    fHintsHTML = newHTML;
    // A size beyond the work area would only grow the window (and its memory) past the screen.
    int maxWidth = std::numeric_limits<int>::max();
    int maxHeight = maxWidth;
    if (auto machine = platform::Machine::current()) {
      const auto& work = machine->state().screen.workArea;
      maxWidth = std::max(0, work.Width());
      maxHeight = std::max(0, work.Height());
    }
    // min limits only from above, so the -1 of an absent size survives. With a work area 1040
    // high, a height of 1500 becomes 1040. Without a current machine the limits are the largest
    // int and change nothing.
    fBrowserWidth = std::min(answer.Width, maxWidth);
    fBrowserHeight = std::min(answer.Height, maxHeight);
    fBrowserMaxHeight = std::min(answer.MaxHeight, maxHeight);
    if (WebBrowser != nullptr) {
      if (UseWidget) {
        if (fBrowserHeight != -1)
          WebBrowser->CallPageFunction("SetHeightHintsWidget", {fBrowserHeight});
        WebBrowser->CallPageFunction("SetHintsWidgetHtml", {NBLHintsScriptText(newHTML)});
        // Scrolling needs both heights known: 600 against a maximum of 400 scrolls, 600 against -1
        // does not.
        bool scroll =
            fBrowserHeight != -1 && fBrowserMaxHeight != -1 && fBrowserHeight > fBrowserMaxHeight;
        WebBrowser->CallPageFunction("SetHintsWidgetScrollY", {scroll});
        // Shown last, once height, content and scrolling are set.
        WebBrowser->CallPageFunction("SetHintsWidgetVisible", {true});
      } else {
        // The HTML goes in unescaped here, as it is written as a document and not passed as a
        // script argument.
        WebBrowser->WriteDocument(newHTML);
        if (fBrowserHeight <= fBrowserMaxHeight) WebBrowser->HideScrollbars();
        WebBrowser->SetBodyStyle("none");
        if (fBrowserHeight != -1) WebBrowser->SetPanelHeight(fBrowserHeight);
      }
    }
  } else if (WebBrowser != nullptr) {
    WebBrowser->CallPageFunction("SetHintsWidgetVisible", {false});
  }
  if (OnReady) OnReady();
}

// Forgetting the HTML matters for the next request: the same hints then differ from fHintsHTML and
// are put into the page again. The thread is released first, so an OnError handler can start a new
// request.
void THintsLoader4::ErrorPath() {
  fHintsThread.reset();
  fHintsHTML.clear();
  fBrowserWidth = fBrowserHeight = fBrowserMaxHeight = 0;
  if (UseWidget && WebBrowser != nullptr) {
    WebBrowser->CallPageFunction("SetHintsWidgetVisible", {false});
  }
  if (OnError) OnError();
}

// Unlike ErrorPath this keeps the last HTML, its sizes and what the page shows.
void THintsLoader4::CouldNotConnectPath() {
  fHintsThread.reset();
  if (OnCouldNotConnect) OnCouldNotConnect();
}

}  // namespace nimbrel
