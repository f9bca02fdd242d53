#include "products/nimbrel/talvoNBLResult.h"

#include "helpers/talvoCryptTools.h"
#include "platform/downloads/http_client.h"
#include "products/nimbrel/NBLConfig.h"
#include "products/nimbrel/NBLHttp.h"

namespace nimbrel {

TNBLMessage NBLPostResultRequest(const TNBLMessage& request, const std::string& url,
                                 const TNBLResultPostOptions& options) {
  if (!request.is_object()) throw ENBLHttpError("The result request is no JSON object");
  TNBLMessage body = request;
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
  platform::http::Response response = platform::http::request(url, cipher, http);
  if (response.status >= 400) {
    throw ENBLHttpError("HTTP/1.1 " + std::to_string(response.status) + " from the result service");
  }
  std::string text;
  DecryptTextAnsi(response.body, passPhrase, text);
  TNBLMessage answer = TNBLMessage::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    throw ENBLHttpError("The answer of the result service is not JSON");
  }
  answer["type"] = type;
  return answer;
}

TNBLMessage NBLPostRequest(const TNBLMessage& request, const std::string& url) {
  return NBLPostResultRequest(request, url);
}

std::string NBLResultServiceURL() { return NBLServiceURL("/__svc/Ravelin/PostResult.ashx"); }

}  // namespace nimbrel
