// A small HTTP client over libcurl's easy interface: one request, its whole answer in memory (or
// written to a file), with the limits the program's web-service calls need. It is the transport
// under the web services of the program and under the download jobs.
//
// Only http and https are spoken, also across redirects; an https peer is verified against the
// system's CA store. Proxies come only from the options (the environment's proxy variables are
// never used). A transport failure (no connection, time-out, a refused certificate, an answer
// larger than allowed, a cancel) throws EHttpError; an answer with any status, 404 included, is a
// response.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::platform::http {

//! Why a request did not give an answer.
enum class Failure {
  Connect,    //!< no connection could be made (name, refusal, proxy)
  Timeout,    //!< the connection or the answer took too long
  Tls,        //!< the peer's certificate was refused
  TooLarge,   //!< the answer is larger than the options allow
  Cancelled,  //!< the cancel check asked to stop
  Protocol,   //!< a URL that is not http(s), or a broken exchange
  Write,      //!< the answer could not be written to its file
};

class EHttpError : public std::runtime_error {
 public:
  EHttpError(Failure failure, const std::string& message)
      : std::runtime_error(message), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

struct RequestOptions {
  //! "GET" or "POST" (a POST sends body).
  std::string method = "POST";
  //! Content-Type of the body; empty sends none.
  std::string contentType;
  std::string userAgent;
  //! Proxy as "scheme://host:port" (or "host:port"); empty: a direct connection.
  std::string proxy;
  std::chrono::milliseconds connectTimeout{45000};
  //! The longest time without any byte arriving; zero: no limit.
  std::chrono::milliseconds readTimeout{45000};
  //! The longest time of the whole exchange; zero: no limit.
  std::chrono::milliseconds totalTimeout{0};
  bool followRedirects = true;
  //! The largest answer kept in memory.
  size_t maxResponseBytes = 16u << 20;
  //! Asked now and then during the transfer; true stops it (Failure::Cancelled).
  std::function<bool()> cancelled;
  //! Told the bytes received and the expected total (0 when unknown) as they arrive.
  std::function<void(int64_t received, int64_t total)> progress;
};

struct Response {
  long status = 0;
  std::string contentType;
  std::string body;
};

//! The form encoding of one text (application/x-www-form-urlencoded: letters, digits and "-._~"
//! stay, a blank becomes "+", every other byte "%XX").
std::string formEscape(std::string_view text);
//! name=value pairs joined with "&", each side form-escaped.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

//! Sends one request and returns the answer. Throws EHttpError.
Response request(const std::string& url, std::string_view body, const RequestOptions& options);

//! Sends a GET and streams the answer body into file (created anew; the previous content is
//! lost). Returns the status and content type (body left empty); the file holds the body only
//! for a 2xx status. Throws EHttpError.
Response download(const std::string& url, const std::filesystem::path& file,
                  const RequestOptions& options);

//! True when a connection to the host and port of url (through proxy when not empty) opens within
//! timeout; nothing is sent. Never throws.
bool canConnect(const std::string& url, std::chrono::milliseconds timeout,
                const std::string& proxy = {});

}  // namespace nimbrel::platform::http
