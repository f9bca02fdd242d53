// The local server's handling of what any local page may send: HTTP request bytes (parsed as
// the socket layer parses them, then dispatched) and WebSocket text messages. The first byte
// chooses: even for an HTTP request, odd for WebSocket messages separated by newlines. Work for
// the main thread and timers run at once, in order.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "products/nimbrel/talvoNBLServerDispatcher.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace nimbrel;

class InlineHost final : public INBLServerHost {
 public:
  void RunOnMain(std::function<void()> work, std::function<void(bool)> then) override {
    pending.emplace_back([work = std::move(work), then = std::move(then)] {
      bool ok = true;
      try {
        work();
      } catch (...) {
        ok = false;
      }
      then(ok);
    });
  }
  void After(std::chrono::milliseconds, std::function<void()> fn) override {
    pending.push_back(std::move(fn));
  }
  void SendText(const std::string&, const std::string& text) override { sent += text.size(); }
  void Drain() {
    for (int steps = 0; !pending.empty() && steps < 10000; ++steps) {
      auto fn = std::move(pending.front());
      pending.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> pending;
  size_t sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  InlineHost host;
  TNBLServerHooks hooks;
  int sessions = 0;
  hooks.NewSessionId = [&] { return "{S" + std::to_string(++sessions) + "}"; };
  hooks.SetQueryStr = [](const std::string&) {};
  hooks.QueueToolTasks = [] {};
  hooks.SetCancelled = [] {};
  TNBLServerPolicy policy;
  policy.Port = 1086;
  policy.AllowedOrigins = {"https://scan.example.test"};
  policy.LongPollPause = std::chrono::milliseconds(0);
  policy.LongPollLimit = std::chrono::milliseconds(0);
  TNBLServerDispatcher dispatcher(host, hooks, policy);

  if ((data[0] & 1) == 0) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& req = parser.get();
    TNBLHttpRequest request;
    request.Method = std::string(req.method_string());
    size_t hosts = 0, origins = 0;
    for (const auto& field : req) {
      if (field.name() == bhttp::field::host) {
        ++hosts;
        request.Host = std::string(field.value());
      } else if (field.name() == bhttp::field::origin) {
        ++origins;
        request.Origin = std::string(field.value());
      }
    }
    request.DuplicateHeaders = hosts > 1 || origins > 1;
    request.ContentType = std::string(req[bhttp::field::content_type]);
    request.Body = req.body();
    int replies = 0;
    dispatcher.HandleHttp(request, [&](TNBLHttpAnswer) { ++replies; });
    host.Drain();
    if (replies > 1) __builtin_trap();  // one request, one answer
    // A session the request may have made, then a poll and an event on top.
    dispatcher.DeliverEvent(nlohmann::json{{"type", 9}});
    request.Method = "ILP";
    request.Body = R"([{"type":4,"sessionID":")" + dispatcher.LPSession() + R"("}])";
    dispatcher.HandleHttp(request, [](TNBLHttpAnswer) {});
    host.Drain();
  } else {
    size_t start = 0;
    while (start <= input.size()) {
      size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      dispatcher.HandleSocketMessage(start % 2 == 0 ? "{A}" : "{B}",
                                     input.substr(start, end - start));
      host.Drain();
      start = end + 1;
    }
    dispatcher.DeliverEvent(nlohmann::json{{"type", 9}});
    dispatcher.SocketClosed("{A}");
    host.Drain();
  }
  return 0;
}
