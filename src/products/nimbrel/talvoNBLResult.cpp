/*
 * Sends a JSON request to the result service as enciphered text and returns the deciphered JSON
 * answer. NBLPostRequest reads the configured time limits, adds the cancel check and calls
 * NBLPostResultRequest, which does the whole exchange. Failures leave as exceptions, so a returned
 * value is a JSON object.
 */
#include "products/nimbrel/talvoNBLResult.h"

#include <cstdlib>

#include "helpers/talvoCryptTools.h"
#include "platform/downloads/http_client.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLHttp.h"

namespace nimbrel {

TNBLMessage NBLPostResultRequest(const TNBLMessage& request, const std::string& url,
                                 const TNBLResultPostOptions& options) {
  if (!request.is_object()) throw ENBLHttpError("The result request is no JSON object");
  // Works on a copy, so erasing "type" leaves the caller's request as it was.
  TNBLMessage body = request;
  // A request without "type" gives null here, and the answer then carries a null type.
  TNBLMessage type = body.contains("type") ? body["type"] : TNBLMessage();
  body.erase("type");
  std::string passPhrase = options.PassPhrase.empty() ? ProgramPassPhrase() : options.PassPhrase;
  std::string cipher;
  EncryptTextAnsi(body.dump(), passPhrase, cipher);

  platform::http::RequestOptions http;
  http.method = "POST";
  http.contentType = "text/plain";
  http.connectTimeout = options.ConnectTimeout;
  http.readTimeout = options.ReadTimeout;
  http.cancelled = options.Cancelled;
  platform::http::Response response = platform::http::request(url, cipher, http);
  if (response.status >= 400) {
    throw ENBLHttpError("HTTP/1.1 " + std::to_string(response.status) + " from the result service");
  }
  std::string text;
  DecryptTextAnsi(response.body, passPhrase, text);
  // With false as the last argument a syntax error yields a discarded value instead of an
  // exception, so it meets the same throw as a non-object.
  TNBLMessage answer = TNBLMessage::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw ENBLHttpError("The answer of the result service is not JSON");
  }
  // Replaces a "type" the service may have sent.
  answer["type"] = type;
  return answer;
}

TNBLResultPostOptions NBLResultPostOptions() {
  TNBLResultPostOptions options;
  const std::string text = ConfigValue("resultPostTimeoutMs");
  char* end = nullptr;
  const long long ms = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  // The number must fill the whole text: "30000" sets both limits to 30 s, while "30000ms", "0"
  // and "-5" keep the defaults.
  if (ms > 0 && end != nullptr && *end == '\0') {
    options.ConnectTimeout = options.ReadTimeout = std::chrono::milliseconds(ms);
  }
  return options;
}

TNBLMessage NBLPostRequest(const TNBLMessage& request, const std::string& url,
                           const TNBLCancelCheck& cancelled) {
  TNBLResultPostOptions options = NBLResultPostOptions();
  options.Cancelled = cancelled;
  return NBLPostResultRequest(request, url, options);
}

std::string NBLResultServiceURL() { return NBLServiceURL(kNBLResultServicePath); }

}  // namespace nimbrel
