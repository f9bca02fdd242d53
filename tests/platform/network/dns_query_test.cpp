// DNS queries on c-ares against UDP responders on loopback: the answer's addresses, a name that
// does not exist, a refusal, a closed port, silence past the time limit, and a server the tests
// may not reach; and the server texts the candidate lists use.
#include "platform/network/dns_query.h"

#include <gtest/gtest.h>

#include "platform/network/icmp_echo.h"
#include "support/dns_responder.h"

namespace nimbrel::platform::network {
namespace {

using namespace std::chrono_literals;
using test::DnsResponder;

TEST(DnsServerText, AnAddressWithAnOptionalPort) {
  struct Case {
    const char* text;
    bool parses;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"8.8.8.8", true, "8.8.8.8", 53},
      {"127.0.0.2:5353", true, "127.0.0.2", 5353},
      {"127.0.0.2:65535", true, "127.0.0.2", 65535},
      {"127.0.0.2:0", false, "", 0},
      {"127.0.0.2:65536", false, "", 0},
      {"127.0.0.2:", false, "", 0},
      {"127.0.0.2:53x", false, "", 0},
      {"dns.example:53", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = parseDnsServer(c.text);
    ASSERT_EQ(server.has_value(), c.parses);
    if (!server) continue;
    EXPECT_EQ(dottedIPv4(server->address), c.address);
    EXPECT_EQ(server->port, c.port);
  }
}

TEST(DnsQuery, AnswersRefusalsAndSilence) {
  DnsResponder answers("127.0.0.2", 0us);
  DnsResponder missing("127.0.0.3", 0us, DnsResponder::Answer::NotFound);
  DnsResponder refusing("127.0.0.4", 0us, DnsResponder::Answer::Refused);
  DnsResponder silent("127.0.0.5", 0us, DnsResponder::Answer::Silent);
  DnsResponder slow("127.0.0.6", 400ms);
  struct Case {
    std::string server;
    DnsQueryStatus status;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {answers.server(), DnsQueryStatus::Answered, {"192.0.2.2"}},
      {missing.server(), DnsQueryStatus::NotFound, {}},
      {refusing.server(), DnsQueryStatus::Refused, {}},
      {silent.server(), DnsQueryStatus::TimedOut, {}},
      {slow.server(), DnsQueryStatus::TimedOut, {}},
      // Nothing listens on port 9 of 127.0.0.7: the port is closed.
      {"127.0.0.7:9", DnsQueryStatus::Refused, {}},
      {"192.0.2.53", DnsQueryStatus::NotReached, {}},
  };
  DnsResolver resolver(100ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const auto start = std::chrono::steady_clock::now();
    DnsAnswer answer = resolver.queryA(*parseDnsServer(c.server), "www.example.com");
    EXPECT_EQ(answer.status, c.status);
    std::vector<std::string> addresses;
    for (uint32_t a : answer.addresses) addresses.push_back(dottedIPv4(a));
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "one try, 100 ms";
  }
  EXPECT_EQ(answers.queries(), 1);
  EXPECT_EQ(answers.lastName(), "www.example.com");
  EXPECT_EQ(silent.queries(), 1) << "no retry";
}

}  // namespace
}  // namespace nimbrel::platform::network
