/*
 * Runs one HTTP exchange on a fresh curl handle and turns the result into a Response or an
 * EHttpError. Both request() and download() fill a Transfer with a sink and hand it to perform(),
 * which sets up the handle and blocks until the exchange ends. While it runs, curl calls onWrite
 * and onProgress on the same thread. They can stop the transfer only through their return value,
 * so they leave the reason as a flag in the Transfer, and perform() reads it afterwards. No handle
 * is reused, so calls share only curl's global initialisation.
 */
#include "platform/downloads/http_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace nimbrel::platform::http {

namespace {

// Requests may start on several threads at once. The first caller initialises curl while the
// others wait, and later calls cost almost nothing.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What one exchange shares with its callbacks. curl holds a bare pointer to it, so it must outlive
// curl_easy_perform. Either file is set or body must be, because onWrite dereferences body
// whenever file is null.
struct Transfer {
  const RequestOptions* options = nullptr;
  std::string* body = nullptr;  // memory sink
  std::FILE* file = nullptr;    // file sink
  bool tooLarge = false;
  bool writeFailed = false;
  bool cancelled = false;
  bool stalled = false;
  // No real byte count equals -1, so the first progress call counts as a change and starts the
  // stall clock from there.
  curl_off_t lastBytes = -1;
  std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
};

// Returning fewer bytes than were offered makes curl abort with a write error. The flag set
// beforehand lets perform() tell a full disk from an answer that is too large.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->file != nullptr) {
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->writeFailed = true;
      return 0;
    }
    return n;
  }
  // Checked before appending, so the body never grows past the limit. With the default of 16777216
  // bytes, an answer of exactly that size is kept and one more byte stops the transfer. The file
  // sink has no such limit.
  if (t->body->size() + n > t->options->maxResponseBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

// curl calls this regularly even when no data moves, which is what lets a cancel or a stall be
// noticed on a silent connection. A nonzero return aborts the transfer.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->cancelled && t->options->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  // The read time-out: the longest time in which not a byte moved.
  auto now = std::chrono::steady_clock::now();
  // Sent and received bytes are added, so a slow upload also counts as life. With a readTimeout of
  // 45000 ms, a sum that stays at 5000 for longer than 45 seconds ends the transfer, while a
  // single new byte restarts the wait.
  if (dlnow + ulnow != t->lastBytes) {
    t->lastBytes = dlnow + ulnow;
    t->lastChange = now;
  } else if (t->options->readTimeout.count() > 0 && now - t->lastChange > t->options->readTimeout) {
    t->stalled = true;
    return 1;
  }
  if (t->options->progress) t->options->progress(dlnow, dltotal);
  return 0;
}

// Shared core of request() and download(). It returns the status and content type only, as the
// body has already gone to the sink in transfer. The body view must stay valid throughout the
// call.
Response perform(const std::string& url, std::string_view body, const RequestOptions& options,
                 Transfer& transfer) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw EHttpError(Failure::Protocol, "The HTTP client could not be created");
  CURL* c = easy.get();
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which would not work in a program that
  // transfers on worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy text switches curl's use of the environment's proxy variables off.
  curl_easy_setopt(c, CURLOPT_PROXY, options.proxy.c_str());
  if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  }
  if (options.totalTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, the same pointer as before once the list has
    // an entry. Ownership is therefore released before reset(), which would otherwise free the
    // list it is about to hold. On failure the old list is still owned and is freed by the throw.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw EHttpError(Failure::Protocol, "Out of memory");
    (void)headers.release();
    headers.reset(next);
  };
  // A header name without a value removes curl's own header, so a larger POST does not wait for a
  // "100 Continue" answer before sending its body.
  addHeader("Expect:");
  if (!options.contentType.empty()) addHeader("Content-Type: " + options.contentType);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (options.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying. The size is given explicitly because a string_view
    // need not end in a zero byte and may contain some.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // curl leaves the progress callback out unless this is switched off, and cancelling and the read
  // time-out both depend on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    // The flags come before the curl code, because an abort by a callback reaches this point only
    // as a general "aborted" or "write error" code.
    if (transfer.cancelled) throw EHttpError(Failure::Cancelled, "The transfer was cancelled");
    if (transfer.stalled) throw EHttpError(Failure::Timeout, "Read timed out");
    if (transfer.tooLarge) throw EHttpError(Failure::TooLarge, "The answer is too large");
    if (transfer.writeFailed) throw EHttpError(Failure::Write, "The answer could not be written");
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        throw EHttpError(Failure::Timeout, text);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        throw EHttpError(Failure::Connect, text);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
        throw EHttpError(Failure::Tls, text);
      default:
        throw EHttpError(Failure::Protocol, text);
    }
  }
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // The text belongs to the handle, so it is copied into the response before the handle is cleaned
  // up on return.
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.contentType = type;
  }
  return response;
}

}  // namespace

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex. The UTF-8 bytes C3 A9
    // become "%C3%A9".
    auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // An empty out marks the first pair reliably, since every pair adds at least its "=". The
    // pairs a="1 2" and b="&" give "a=1+2&b=%26".
    if (!out.empty()) out += '&';
    out += formEscape(name);
    out += '=';
    out += formEscape(value);
  }
  return out;
}

Response request(const std::string& url, std::string_view body, const RequestOptions& options) {
  // Collected outside the Response, which perform() creates itself, and moved in at the end. When
  // perform() throws, the partial body is dropped.
  std::string received;
  Transfer transfer;
  transfer.options = &options;
  transfer.body = &received;
  Response response = perform(url, body, options, transfer);
  response.body = std::move(received);
  return response;
}

Response download(const std::string& url, const std::filesystem::path& file,
                  const RequestOptions& options) {
  // The "x" mode refuses a name that already exists. An old file is then removed and the creation
  // tried once more, so the data goes into a new file rather than into whatever stood there, such
  // as the target of a link.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.c_str(), "wbx"));
  if (!out) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    out.reset(std::fopen(file.c_str(), "wbx"));
  }
  if (!out) throw EHttpError(Failure::Write, "The download file could not be created");
  // A copy, because the caller's options are const and their default method is POST.
  // transfer.options points to this copy, so it has to live until perform() returns.
  RequestOptions get = options;
  get.method = "GET";
  Transfer transfer;
  transfer.options = &get;
  transfer.file = out.get();
  Response response = perform(url, {}, get, transfer);
  // Buffered bytes may fail to reach the disk only now, and FileCloser ignores the result of
  // fclose, so this is where such an error is caught.
  if (std::fflush(out.get()) != 0)
    throw EHttpError(Failure::Write, "The answer could not be written");
  return response;
}

bool canConnect(const std::string& url, std::chrono::milliseconds timeout,
                const std::string& proxy) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return false;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // Makes curl stop once the connection is set up, without sending a request. Every failure, from
  // a bad URL to a time-out, comes back as the same false.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  return curl_easy_perform(c) == CURLE_OK;
}

}  // namespace nimbrel::platform::http
