// A stand-in for the maker's web services on loopback: answers each request with what the test's
// handler returns, records what arrived, and serves as an HTTP proxy too (a request through a
// proxy arrives with the whole URL as its target).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

struct ServiceRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string userAgent;
  std::string body;
};

struct ServiceReply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
  std::chrono::milliseconds delay{0};
  //! Close the connection without any answer.
  bool drop = false;
};

class FakeService {
 public:
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;

  explicit FakeService(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(ioc_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<ServiceRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void Serve() {
    namespace http = boost::beast::http;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) break;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      ServiceRequest r{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::content_type]),
                       std::string(req[http::field::user_agent]), req.body()};
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      ServiceReply reply = handler_(r);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.drop) continue;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.contentType);
      res.body() = reply.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ServiceRequest> requests_;
  std::thread thread_;
};

//! A loopback port on which nothing listens (bound once, then closed).
inline uint16_t ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace nimbrel::test
