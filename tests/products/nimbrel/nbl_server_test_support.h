// Clients of the local server for the tests: a Beast HTTP client, a Beast WebSocket client, curl,
// and the main-loop pumping the server needs while a client waits for its answer.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ipc/named_objects.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace nimbrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

//! Runs fn on a thread of its own and pumps the main loop until it returns.
template <typename Fn>
auto Pumped(Fn fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    platform::mainLoop().processPending();
  }
  return future.get();
}

//! Pumps the main loop for a while.
inline void PumpFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    platform::mainLoop().processPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool failed = false;
};

//! One request on a fresh connection. host empty: "127.0.0.1:<port>"; origin empty: none.
inline HttpResult HttpCall(uint16_t port, const std::string& method, const std::string& body,
                           const std::string& origin = {}, const std::string& host = {},
                           const std::string& contentType = "application/x-www-form-urlencoded") {
  HttpResult result;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target("/");
    req.version(11);
    req.set(bhttp::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    if (!origin.empty()) req.set(bhttp::field::origin, origin);
    if (!body.empty()) req.set(bhttp::field::content_type, contentType);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1 << 20);
    bhttp::read(stream, buffer, parser);
    auto& res = parser.get();
    result.status = static_cast<int>(res.result_int());
    for (const auto& f : res) result.headers[std::string(f.name_string())] = std::string(f.value());
    result.body = res.body();
  } catch (const std::exception&) {
    result.failed = true;
  }
  return result;
}

//! A WebSocket client on its own io context.
class WsClient {
 public:
  //! Connects and shakes hands; false when the server refused. Offers permessage-deflate when
  //! deflate is true.
  bool Connect(uint16_t port, const std::string& origin, bool deflate = false) {
    try {
      beast::get_lowest_layer(ws_).connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      if (deflate) {
        websocket::permessage_deflate pmd;
        pmd.client_enable = true;
        ws_.set_option(pmd);
      }
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(bhttp::field::origin, origin);
      }));
      websocket::response_type res;
      ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/");
      extensions_ = std::string(res[bhttp::field::sec_websocket_extensions]);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void Send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  //! The next text message, or nullopt when none comes within timeout.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    beast::flat_buffer buffer;
    std::optional<std::string> text;
    bool done = false;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_read(buffer, [&](const beast::error_code& ec, size_t) {
      done = true;
      if (!ec) text = beast::buffers_to_string(buffer.data());
    });
    ioc_.restart();
    ioc_.run();
    (void)done;
    return text;
  }
  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  const std::string& Extensions() const { return extensions_; }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  std::string extensions_;
};

//! curl with the arguments given (built by the tests from fixed parts); its output.
inline std::string Curl(const std::string& arguments) {
  std::string command = "curl -s -m 10 " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

//! Sets the port of the program's local server, as its installer does; 0 when it was written.
inline long SetProgramPort(uint16_t port) {
  char dword[16];
  std::snprintf(dword, sizeof dword, "%08x", port);
  return platform::importRegText(std::string("Windows Registry Editor Version 5.00\n\n"
                                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\"
                                             "Nimbrel]\n\"port\"=dword:") +
                                 dword + "\n");
}

//! The origin the program's own pages come from.
inline std::string AllowedOrigin() {
  std::ifstream in(sourceDir() / "data" / "nimbrel" / "config.json");
  return nlohmann::json::parse(in).value("allowedOrigin", "");
}

//! Ends a running program through the core's close event, as another process of its machine
//! does: its exit code, or nullopt when no program has made the event within waitForEvent (one
//! just started may not have it yet) or the program does not end within 30 s.
inline std::optional<uint32_t> CloseProgram(platform::Process& program,
                                            std::chrono::milliseconds waitForEvent = {}) {
  const auto until = std::chrono::steady_clock::now() + waitForEvent;
  auto close = platform::NamedEvent::openExisting(kNBLCloseEventName);
  while (!close && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close = platform::NamedEvent::openExisting(kNBLCloseEventName);
  }
  if (!close || !close->set()) return std::nullopt;
  return program.waitFor(std::chrono::seconds(30));
}

}  // namespace nimbrel::test
