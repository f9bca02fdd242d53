// DNS queries on c-ares: one question of type A to one chosen server, waited for at most a time
// limit, with no search list, no retry and no cache. What the resolver component of the network
// optimizer asks of Winsock's DNS. Under NIMBREL_NETWORK=loopback (icmp_echo.h) a server outside
// 127.0.0.0/8 is not asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform::network {

//! A DNS server: an IPv4 address and a UDP port.
struct DnsServerAddress {
  uint32_t address = 0;  //!< network byte order
  uint16_t port = 53;
};

//! "a.b.c.d" (port 53) or "a.b.c.d:port" (1 to 65535); nullopt for anything else.
std::optional<DnsServerAddress> parseDnsServer(std::string_view text);

enum class DnsQueryStatus : uint8_t {
  Answered,    //!< the server answered (the answer may hold no A record)
  NotFound,    //!< the server answered that the name does not exist
  Refused,     //!< the server refused, or failed (SERVFAIL), or the port is closed
  TimedOut,    //!< no answer in time
  NotReached,  //!< the server may not be asked (NIMBREL_NETWORK=loopback)
  Failed,      //!< any other failure (a bad name, no resources)
};

struct DnsAnswer {
  DnsQueryStatus status = DnsQueryStatus::Failed;
  //! The A records of the answer, network byte order.
  std::vector<uint32_t> addresses;
};

//! One c-ares channel. Not thread-safe: one resolver per thread.
class DnsResolver {
 public:
  explicit DnsResolver(std::chrono::milliseconds timeout);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }
  //! Asks server for the A records of host and waits for the answer (at most the time limit).
  DnsAnswer queryA(const DnsServerAddress& server, std::string_view host);

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
  std::chrono::milliseconds timeout_;
};

}  // namespace nimbrel::platform::network
