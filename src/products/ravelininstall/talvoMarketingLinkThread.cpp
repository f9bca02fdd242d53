/*
 * Builds the install report's URL and sends it as a GET on a separate thread. The values are
 * gathered first (machine digest, enciphered user and e-mail, file version), then joined to the
 * base URL, and the finished text goes to Run. Run either waits for the request or moves its owner
 * to a shared list guarded by a mutex. WaitForMarketingLinks empties that list and must be called
 * before the process ends. Failures while enciphering or sending are logged and do not reach the
 * caller.
 */
#include "products/ravelininstall/talvoMarketingLinkThread.h"

#include <mutex>

#include "helpers/md5.h"
#include "helpers/talvoCryptTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/downloads/http_client.h"
#include "platform/machine.h"
#include "platform/pe/version_note.h"
#include "platform/text.h"
#include "products/ravelininstall/RVLConfig.h"
#include "products/ravelininstall/RVLDefinitions.h"

namespace nimbrel {

namespace {

// A function-local static is built on first use, so the order in which source files are
// initialized does not matter.
std::mutex& pendingMutex() {
  static std::mutex mutex;
  return mutex;
}

// Access only while holding pendingMutex. A finished request stays here too, until
// WaitForMarketingLinks takes it.
std::vector<std::unique_ptr<TtalvoMarketingLinkThread>>& pending() {
  static std::vector<std::unique_ptr<TtalvoMarketingLinkThread>> threads;
  return threads;
}

}  // namespace

// The break is written before each line except the first, so none trails. For example, 100 bytes
// give 136 Base64 characters, split into lines of 76 and 60.
std::string MimeEncode(std::string_view bytes) {
  constexpr size_t kLineLength = 76;
  const std::string text = platform::base64Encode(bytes);
  std::string out;
  for (size_t at = 0; at < text.size(); at += kLineLength) {
    if (at != 0) out += "\r\n";
    out.append(text, at, kLineLength);
  }
  return out;
}

std::string EncodeMarketingValue(std::string_view text, std::string_view passPhrase) {
  if (text.empty()) return {};
  try {
    std::string cipher;
    EncryptTextAnsi(text, passPhrase, cipher);
    return cipher.empty() ? std::string() : MimeEncode(cipher);
  } catch (const std::exception& e) {
    // A value that cannot be enciphered becomes empty, and the URL builders then drop its item;
    // the report still goes out.
    OutputDebugText(std::string("EXCEPTION: ") + e.what());
    return {};
  }
}

std::string BuildMarketingLinkOnlyCVNURL(std::string_view baseUrl, std::string_view machineId,
                                         std::string_view encodedUser) {
  using platform::http::formEscape;
  // Items are joined with "&" from the start, so the base URL must already hold its "?" and a
  // first item.
  std::string url(baseUrl);
  if (!machineId.empty()) url += "&m=" + formEscape(machineId);
  if (!encodedUser.empty()) url += "&u=" + formEscape(encodedUser);
  return url;
}

// The first address that qualifies wins, so adapter order decides the identifier. Given "",
// "00-00-00-00-00-00" and a real address, the third one's digest is returned. The digest covers
// the trimmed text as it stands, so other separators or letter case would give another identifier.
std::string GetMachineIdentifier(const std::vector<std::string>& macAddresses) {
  OutputDebugText("adresses.Count " + std::to_string(macAddresses.size()));
  for (size_t i = 0; i < macAddresses.size(); ++i) {
    const std::string address(platform::trimText(macAddresses[i]));
    const std::string digest = MD5Print(MD5String(address));
    OutputDebugText("adresses[" + std::to_string(i) + "] " + address + " -> " + digest);
    if (address.empty() || platform::iequals(address, "00-00-00-00-00-00")) continue;
    OutputDebugText("Qualified as MAC");
    return digest;
  }
  return {};
}

std::string GetMachineIdentifier() {
  std::vector<std::string> addresses;
  // Without a current machine the list stays empty, and so does the identifier.
  if (auto machine = platform::Machine::current())
    for (const auto& adapter : machine->state().adapters) addresses.push_back(adapter.mac);
  return GetMachineIdentifier(addresses);
}

// The brand item is written even when the brand is empty, leaving "&b=" with no value.
std::string BuildInstallReportBaseURL(std::string_view endpoint, std::string_view brand) {
  return std::string(endpoint) + "?p=" + rvl::kInstallerProductGUID +
         "&b=" + platform::http::formEscape(brand);
}

std::string BuildMarketingLinkURL(std::string_view baseUrl, std::string_view machineId,
                                  int installType, std::string_view user, std::string_view email,
                                  std::string_view version) {
  using platform::http::formEscape;
  std::string url(baseUrl);
  if (!machineId.empty()) url += "&m=" + formEscape(machineId);
  // The install type is the only item added unconditionally: type 2 with all else empty appends
  // just "&t=2".
  url += "&t=" + std::to_string(installType);
  if (!user.empty()) url += "&u=" + formEscape(user);
  if (!email.empty()) url += "&eml=" + formEscape(email);
  if (!version.empty()) url += "&v=" + formEscape(version);
  return url;
}

TtalvoMarketingLinkThread::TtalvoMarketingLinkThread(std::string url) : url_(std::move(url)) {
  OutputDebugText("MarketingLink: " + url_);
  // The thread starts only after url_ is set, and it keeps a pointer to this object. The object
  // must therefore stay at its address while the request runs, which is why owners hold it by
  // unique_ptr and move only the pointer.
  thread_ = std::thread([this] { Execute(); });
}

// Destroying a std::thread that is still joinable would terminate the program, so the join has to
// come first.
TtalvoMarketingLinkThread::~TtalvoMarketingLinkThread() { WaitFor(); }

void TtalvoMarketingLinkThread::WaitFor() {
  // After a join the thread is no longer joinable, so the destructor's call after an explicit
  // WaitFor does nothing.
  if (thread_.joinable()) thread_.join();
}

void TtalvoMarketingLinkThread::Execute() {
  OutputDebugText("TtalvoMarketingLinkThread.Execute");
  // An exception leaving a thread function would terminate the process, so request errors end
  // here.
  try {
    platform::http::RequestOptions options;
    options.method = "GET";
    options.followRedirects = true;
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.readTimeout = std::chrono::milliseconds(3000);
    // The total limit also bounds how long a caller that waits, or the program's exit, can be held
    // up.
    options.totalTimeout = std::chrono::milliseconds(10000);
    // The answer is dropped, so an HTTP error status goes unnoticed.
    platform::http::request(url_, {}, options);
  } catch (const std::exception& e) {
    OutputDebugText(std::string("EXCEPTION: ") + e.what());
  }
  OutputDebugText("TtalvoMarketingLinkThread.Execute END");
  // Set after a failure as well: it means the request has ended, not that it was delivered.
  finished_ = true;
}

void TtalvoMarketingLinkThread::Run(std::string url, bool wait) {
  OutputDebugText(std::string("TtalvoMarketingLinkThread.FreeOnTerminate ") +
                  (wait ? "False" : "True"));
  auto thread = std::make_unique<TtalvoMarketingLinkThread>(std::move(url));
  if (wait) {
    OutputDebugText("TtalvoMarketingLinkThread.WaitFor");
    thread->WaitFor();
    OutputDebugText("TtalvoMarketingLinkThread.Free");
  } else {
    // The request is already running here; the lock covers only the hand-over of ownership.
    std::lock_guard lock(pendingMutex());
    pending().push_back(std::move(thread));
  }
}

// The returned URL says nothing about the outcome of the request, even with wait set.
std::string TtalvoMarketingLinkThread::CallMarketingLink(std::string_view baseUrl,
                                                         std::string_view user,
                                                         std::string_view email, int installType,
                                                         bool wait, bool appendVersion) {
  OutputDebugText("TtalvoMarketingLinkThread.CallMarketingLink");
  OutputDebugText("InstallFinished " + std::to_string(installType));
  const std::string passPhrase = RVLConfigValue("passPhrase");
  std::string url = BuildMarketingLinkURL(
      baseUrl, GetMachineIdentifier(), installType, EncodeMarketingValue(user, passPhrase),
      EncodeMarketingValue(email, passPhrase),
      appendVersion ? RunningProgramFileVersion() : std::string());
  Run(url, wait);
  OutputDebugText("TtalvoMarketingLinkThread.CallMarketingLink END");
  return url;
}

std::string TtalvoMarketingLinkThread::CallMarketingLink(std::string_view baseUrl,
                                                         std::string_view user, int installType,
                                                         bool wait, bool appendVersion) {
  // An empty e-mail encodes to an empty value, which leaves out "&eml=".
  return CallMarketingLink(baseUrl, user, {}, installType, wait, appendVersion);
}

std::string TtalvoMarketingLinkThread::CallMarketingLinkOnlyCVN(std::string_view baseUrl,
                                                                std::string_view user) {
  OutputDebugText("TtalvoMarketingLinkThread.CallMarketingLinkOnlyCVN");
  std::string url = BuildMarketingLinkOnlyCVNURL(
      baseUrl, GetMachineIdentifier(), EncodeMarketingValue(user, RVLConfigValue("passPhrase")));
  Run(url, false);
  OutputDebugText("TtalvoMarketingLinkThread.CallMarketingLinkOnlyCVN END");
  return url;
}

std::string TtalvoMarketingLinkThread::GetMimeEncodedEncryptedEmail(std::string_view email) {
  return EncodeMarketingValue(email, RVLConfigValue("passPhrase"));
}

std::string RunningProgramFileVersion() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result, here or below, makes the URL builder leave out "&v=".
  if (ec) return {};
  auto info = platform::pe::readFileVersionNote(self);
  if (!info) return {};
  return info->value("FileVersion").value_or("");
}

void WaitForMarketingLinks() {
  std::vector<std::unique_ptr<TtalvoMarketingLinkThread>> threads;
  {
    std::lock_guard lock(pendingMutex());
    // The list is swapped out under the lock and joined outside it, so a thread calling Run is not
    // blocked meanwhile. A request added after the swap is left for the next call.
    threads.swap(pending());
  }
  threads.clear();  // each destructor waits for its request
}

}  // namespace nimbrel
