#include "platform/network/dns_query.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "platform/network/icmp_echo.h"

namespace nimbrel::platform::network {

namespace {

constexpr int kClassInternet = 1;  // C_IN
constexpr int kTypeA = 1;          // T_A
constexpr int kMaxAddresses = 64;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Outcome {
  bool done = false;
  DnsAnswer answer;
};

DnsQueryStatus statusOf(int status) {
  switch (status) {
    case ARES_SUCCESS:
    case ARES_ENODATA:
      return DnsQueryStatus::Answered;
    case ARES_ENOTFOUND:
      return DnsQueryStatus::NotFound;
    case ARES_ETIMEOUT:
      return DnsQueryStatus::TimedOut;
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED:
    case ARES_ESERVFAIL:
      return DnsQueryStatus::Refused;
    default:
      return DnsQueryStatus::Failed;
  }
}

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto& outcome = *static_cast<Outcome*>(arg);
  outcome.done = true;
  outcome.answer.status = statusOf(status);
  if (status != ARES_SUCCESS || abuf == nullptr) return;
  ares_addrttl records[kMaxAddresses];
  int count = kMaxAddresses;
  const int parsed = ares_parse_a_reply(abuf, alen, nullptr, records, &count);
  if (parsed == ARES_ENODATA) return;
  if (parsed != ARES_SUCCESS) {
    outcome.answer.status = DnsQueryStatus::Failed;
    return;
  }
  for (int i = 0; i < count; ++i) outcome.answer.addresses.push_back(records[i].ipaddr.s_addr);
}

}  // namespace

std::optional<DnsServerAddress> parseDnsServer(std::string_view text) {
  DnsServerAddress server;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    server.port = static_cast<uint16_t>(value);
    text = text.substr(0, colon);
  }
  auto address = parseDottedIPv4(text);
  if (!address) return std::nullopt;
  server.address = *address;
  return server;
}

struct DnsResolver::Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

DnsResolver::DnsResolver(std::chrono::milliseconds timeout)
    : channel_(std::make_unique<Channel>()), timeout_(timeout) {
  initLibrary();
  ares_options options{};
  options.timeout = static_cast<int>(timeout.count());
  options.tries = 1;
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
  if (ares_init_options(&channel_->channel, &options, mask) != ARES_SUCCESS)
    channel_->channel = nullptr;
}

DnsResolver::~DnsResolver() = default;

DnsAnswer DnsResolver::queryA(const DnsServerAddress& server, std::string_view host) {
  DnsAnswer refused;
  if (channel_->channel == nullptr || host.empty()) return refused;
  if (!destinationAllowed(server.address)) {
    refused.status = DnsQueryStatus::NotReached;
    return refused;
  }
  ares_channel channel = channel_->channel;
  ares_addr_port_node node{};
  node.next = nullptr;
  node.family = AF_INET;
  node.addr.addr4.s_addr = server.address;
  node.udp_port = server.port;
  node.tcp_port = server.port;
  if (ares_set_servers_ports(channel, &node) != ARES_SUCCESS) return refused;

  Outcome outcome;
  const std::string name(host);
  ares_query(channel, name.c_str(), kClassInternet, kTypeA, onAnswer, &outcome);
  while (!outcome.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    timeval wait{};
    timeval* next = ares_timeout(channel, nullptr, &wait);
    if (count == 0 && next == nullptr) {
      ares_cancel(channel);  // nothing to wait for: the answer's callback runs now
      break;
    }
    const int ms = next == nullptr
                       ? static_cast<int>(timeout_.count())
                       : static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, ms);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & POLLOUT) != 0;
      if (in || out)
        ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                        out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return outcome.answer;
}

}  // namespace nimbrel::platform::network
