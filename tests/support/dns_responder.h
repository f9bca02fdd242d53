// DNS servers for tests and benchmarks: UDP responders on loopback addresses (127.0.0.2 and up),
// each answering every A question after a set delay with one address, or refusing, or saying the
// name does not exist, or keeping silent. Each counts the questions it got. Standalone (no test
// framework), so the benchmarks use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

class DnsResponder {
 public:
  enum class Answer : uint8_t {
    Address,   //!< an A record
    NotFound,  //!< NXDOMAIN
    Refused,   //!< REFUSED
    Silent,    //!< no answer at all
  };

  //! Binds UDP on address (a dotted loopback address) at port (0: a free one); throws
  //! std::runtime_error when it cannot.
  DnsResponder(std::string address, std::chrono::microseconds delay,
               Answer answer = Answer::Address, uint16_t port = 0);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  //! "address:port", as the candidate list names a server.
  std::string server() const { return address_ + ":" + std::to_string(port_); }
  std::chrono::microseconds delay() const { return delay_; }
  //! Questions received so far.
  int queries() const { return queries_.load(); }
  //! The name of the last question ("www.example.com").
  std::string lastName() const;
  //! The address an A answer carries: 192.0.2.<last byte of the responder's address>.
  std::string answerAddress() const;

 private:
  void serve();

  std::string address_;
  std::chrono::microseconds delay_;
  Answer answer_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string lastName_;
  std::thread thread_;
};

//! Responders on 127.0.0.<first>, <first + 1>, ... with the delays given (microseconds).
std::vector<std::unique_ptr<DnsResponder>> startDnsResponders(
    const std::vector<std::chrono::microseconds>& delays, int first = 2);

//! The JSON text of a candidate list (one inner array) naming the servers.
std::string dnsCandidateList(const std::vector<std::string>& servers);

}  // namespace nimbrel::test
