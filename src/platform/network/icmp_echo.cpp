#include "platform/network/icmp_echo.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/text.h"

namespace nimbrel::platform::network {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestinationUnreachable = 3;
constexpr uint8_t kSourceQuench = 4;
constexpr uint8_t kRedirect = 5;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kParameterProblem = 12;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kIpHeaderMin = 20;
constexpr uint8_t kProtocolIcmp = 1;
//! How often a wait looks at its thread's cancel flag.
constexpr std::chrono::milliseconds kCancelSlice{50};

thread_local const std::atomic<bool>* cancelFlag = nullptr;

bool cancelled() { return cancelFlag != nullptr && cancelFlag->load(); }

uint16_t be16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                               static_cast<uint8_t>(bytes[at + 1]));
}

uint32_t rawAddress(std::string_view bytes, size_t at) {
  uint32_t address = 0;
  std::memcpy(&address, bytes.data() + at, sizeof address);
  return address;
}

//! The header length of the IPv4 header at the start of bytes (checked: version 4, at least 20
//! bytes, within bytes); 0 when it is none.
size_t ipHeaderLength(std::string_view bytes) {
  if (bytes.size() < kIpHeaderMin) return 0;
  const auto first = static_cast<uint8_t>(bytes[0]);
  if ((first >> 4) != 4) return 0;
  const size_t length = static_cast<size_t>(first & 0x0f) * 4;
  if (length < kIpHeaderMin || length > bytes.size()) return 0;
  return length;
}

bool isErrorType(uint8_t type) {
  return type == kDestinationUnreachable || type == kSourceQuench || type == kRedirect ||
         type == kTimeExceeded || type == kParameterProblem;
}

//! A socket descriptor, closed with its owner.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

 private:
  int fd_;
};

int openKind(EchoSocket kind) {
  const int type = kind == EchoSocket::Raw ? SOCK_RAW : SOCK_DGRAM;
  return ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
}

//! Opens a socket of the preference into fd: the kind opened, or nullopt.
std::optional<EchoSocket> openEchoSocket(EchoSocket preference, int& fd) {
  for (EchoSocket kind : {EchoSocket::Raw, EchoSocket::Datagram}) {
    if (preference != EchoSocket::Any && preference != kind) continue;
    fd = openKind(kind);
    if (fd >= 0) return kind;
  }
  return std::nullopt;
}

uint32_t statusOfSendError(int error) {
  switch (error) {
    case EMSGSIZE:
      return ipstatus::PacketTooBig;
    case ENETUNREACH:
      return ipstatus::DestNetUnreachable;
    case EHOSTUNREACH:
      return ipstatus::DestHostUnreachable;
    case ENOBUFS:
    case ENOMEM:
      return ipstatus::NoResources;
    default:
      return ipstatus::GeneralFailure;
  }
}

uint16_t nextIdentifier() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(::getpid()) * 2654435761u};
  return static_cast<uint16_t>(counter.fetch_add(40503u) >> 8);
}

uint16_t nextSequence() {
  static std::atomic<uint16_t> sequence{1};
  return sequence.fetch_add(1);
}

std::string echoRequestPacket(uint16_t identifier, uint16_t sequence, std::string_view payload) {
  std::string packet(kIcmpHeaderSize, '\0');
  packet[0] = static_cast<char>(kEchoRequest);
  packet[4] = static_cast<char>(identifier >> 8);
  packet[5] = static_cast<char>(identifier & 0xff);
  packet[6] = static_cast<char>(sequence >> 8);
  packet[7] = static_cast<char>(sequence & 0xff);
  packet.append(payload);
  const uint16_t sum = internetChecksum(packet);
  packet[2] = static_cast<char>(sum >> 8);
  packet[3] = static_cast<char>(sum & 0xff);
  return packet;
}

uint32_t elapsedMs(Clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

//! Reads one entry of a datagram socket's error queue: the status it stands for, or nullopt when
//! it is not about the request of that sequence.
std::optional<uint32_t> readErrorQueue(int fd, uint16_t sequence, uint32_t& offender) {
  char data[576];
  char control[512];
  sockaddr_in from{};
  iovec io{data, sizeof data};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  // The queued packet is the request that failed: its sequence tells whose error it is.
  const std::string_view sent(data, static_cast<size_t>(n));
  if (sent.size() >= kIcmpHeaderSize && be16(sent, 6) != sequence) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err error{};
    std::memcpy(&error, CMSG_DATA(c), sizeof error);
    sockaddr_in who{};
    std::memcpy(&who, reinterpret_cast<const char*>(CMSG_DATA(c)) + sizeof error,
                std::min(sizeof who, static_cast<size_t>(c->cmsg_len) - CMSG_LEN(sizeof error)));
    offender = who.sin_addr.s_addr;
    if (error.ee_origin == SO_EE_ORIGIN_ICMP) return icmpStatus(error.ee_type, error.ee_code);
    if (error.ee_origin == SO_EE_ORIGIN_LOCAL && error.ee_errno == EMSGSIZE)
      return ipstatus::PacketTooBig;
    return statusOfSendError(static_cast<int>(error.ee_errno));
  }
  return std::nullopt;
}

//! The first line of a /proc file, its runs of blanks and tabs as one blank.
std::string readProcText(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::string text;
  for (char c : trimText(line)) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && !text.empty() && text.back() == ' ') continue;
    text += blank ? ' ' : c;
  }
  return text;
}

}  // namespace

// ---- Addresses --------------------------------------------------------------------------------

std::optional<uint32_t> parseDottedIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::string dottedIPv4(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool isLoopbackAddress(uint32_t address) { return (ntohl(address) >> 24) == 127; }

bool loopbackOnly() {
  const char* value = std::getenv("NIMBREL_NETWORK");
  return value != nullptr && iequals(value, "loopback");
}

bool destinationAllowed(uint32_t address) { return !loopbackOnly() || isLoopbackAddress(address); }

std::optional<uint32_t> resolveHostIPv4(std::string_view host, uint32_t* error) {
  if (auto dotted = parseDottedIPv4(host)) return dotted;
  if (iequals(host, "localhost")) return htonl(INADDR_LOOPBACK);
  auto notFound = [&]() -> std::optional<uint32_t> {
    if (error != nullptr) *error = kHostNotFound;
    return std::nullopt;
  };
  if (host.empty() || loopbackOnly()) return notFound();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return notFound();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, std::min(sizeof address, size_t{found->ai_addrlen}));
  return address.sin_addr.s_addr;
}

// ---- Sockets ----------------------------------------------------------------------------------

std::optional<EchoSocket> openableEchoSocket(EchoSocket preference) {
  int fd = -1;
  const auto kind = openEchoSocket(preference, fd);
  const Socket socket(fd);
  return kind;
}

std::string echoSocketRefusal(EchoSocket preference) {
  const std::string raw = "a raw ICMP socket needs CAP_NET_RAW, which this process lacks";
  const std::string datagram = "an ICMP datagram socket needs net.ipv4.ping_group_range (\"" +
                               readProcText("/proc/sys/net/ipv4/ping_group_range") +
                               "\") to include the group " + std::to_string(::getgid());
  switch (preference) {
    case EchoSocket::Raw:
      return raw;
    case EchoSocket::Datagram:
      return datagram;
    case EchoSocket::Any:
      break;
  }
  return "no ICMP socket may be opened: " + raw + ", and " + datagram;
}

// ---- The echo -------------------------------------------------------------------------------

EchoCancelScope::EchoCancelScope(const std::atomic<bool>& cancel) : previous_(cancelFlag) {
  cancelFlag = &cancel;
}

EchoCancelScope::~EchoCancelScope() { cancelFlag = previous_; }

EchoReply sendEcho(const EchoRequest& request) {
  EchoReply reply;
  reply.address = request.destination;
  if (!destinationAllowed(request.destination)) {
    reply.status = ipstatus::DestHostUnreachable;
    return reply;
  }
  int fd = -1;
  const auto kind = openEchoSocket(request.socket, fd);
  const Socket socket(fd);
  if (!kind) {
    reply.status = ipstatus::GeneralFailure;
    return reply;
  }
  const bool raw = *kind == EchoSocket::Raw;
  const int ttl = request.ttl;
  const int tos = request.tos;
  const int pmtu = request.dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  if (!raw) ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);

  const uint16_t identifier = nextIdentifier();
  const uint16_t sequence = nextSequence();
  const std::string packet = echoRequestPacket(identifier, sequence, request.payload);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = request.destination;
  const Clock::time_point start = Clock::now();
  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0) {
    reply.status = statusOfSendError(errno);
    return reply;
  }

  const Clock::time_point deadline = start + request.timeout;
  std::vector<char> buffer(65536 + 64);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || cancelled()) break;
    const auto wait = cancelFlag != nullptr ? std::min(left, kCancelSlice) : left;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p.revents & POLLERR) != 0 && !raw) {
      uint32_t offender = 0;
      if (auto status = readErrorQueue(fd, sequence, offender)) {
        reply.status = *status;
        if (offender != 0) reply.address = offender;
        reply.roundTripMs = elapsedMs(start);
        return reply;
      }
      continue;
    }
    if ((p.revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    auto message = parseIcmpMessage(std::string_view(buffer.data(), static_cast<size_t>(n)), raw);
    if (!message) continue;
    const uint32_t source = raw ? message->source : from.sin_addr.s_addr;
    // A datagram socket's replies carry the socket's own identifier, set by the kernel.
    const bool ours = message->sequence == sequence && (!raw || message->identifier == identifier);
    if (message->type == kEchoReply && ours && source == request.destination) {
      reply.status = ipstatus::Success;
      reply.address = source;
      reply.roundTripMs = elapsedMs(start);
      reply.ttl = message->ttl;
      reply.tos = message->tos;
      reply.data = std::string(message->data);
      return reply;
    }
    if (isErrorType(message->type) && message->quotesEchoRequest && ours) {
      reply.status = icmpStatus(message->type, message->code);
      reply.address = source;
      reply.roundTripMs = elapsedMs(start);
      return reply;
    }
  }
  reply.status = ipstatus::RequestTimedOut;
  return reply;
}

// ---- Received messages --------------------------------------------------------------------

std::optional<IcmpMessage> parseIcmpMessage(std::string_view packet, bool withIpHeader) {
  IcmpMessage message;
  std::string_view icmp = packet;
  if (withIpHeader) {
    const size_t header = ipHeaderLength(packet);
    if (header == 0) return std::nullopt;
    const size_t total = be16(packet, 2);
    if (total < header || total > packet.size()) return std::nullopt;
    if (static_cast<uint8_t>(packet[9]) != kProtocolIcmp) return std::nullopt;
    message.tos = static_cast<uint8_t>(packet[1]);
    message.ttl = static_cast<uint8_t>(packet[8]);
    message.source = rawAddress(packet, 12);
    icmp = packet.substr(header, total - header);
  }
  if (icmp.size() < kIcmpHeaderSize || internetChecksum(icmp) != 0) return std::nullopt;
  message.type = static_cast<uint8_t>(icmp[0]);
  message.code = static_cast<uint8_t>(icmp[1]);
  if (message.type == kEchoReply || message.type == kEchoRequest) {
    message.identifier = be16(icmp, 4);
    message.sequence = be16(icmp, 6);
    message.data = icmp.substr(kIcmpHeaderSize);
    return message;
  }
  if (!isErrorType(message.type)) return message;
  if (message.type == kDestinationUnreachable && message.code == 4)
    message.nextHopMtu = be16(icmp, 6);
  // The quoted header of the packet that failed, and the first 8 bytes of what it carried.
  const std::string_view quoted = icmp.substr(kIcmpHeaderSize);
  const size_t header = ipHeaderLength(quoted);
  if (header == 0 || quoted.size() < header + kIcmpHeaderSize) return std::nullopt;
  if (static_cast<uint8_t>(quoted[9]) == kProtocolIcmp &&
      static_cast<uint8_t>(quoted[header]) == kEchoRequest) {
    message.quotesEchoRequest = true;
    message.identifier = be16(quoted, header + 4);
    message.sequence = be16(quoted, header + 6);
  }
  return message;
}

uint32_t icmpStatus(uint8_t type, uint8_t code) {
  switch (type) {
    case kEchoReply:
      return ipstatus::Success;
    case kDestinationUnreachable:
      switch (code) {
        case 0:
        case 6:
        case 9:
        case 11:
          return ipstatus::DestNetUnreachable;
        case 2:
          return ipstatus::DestProtocolUnreachable;
        case 3:
          return ipstatus::DestPortUnreachable;
        case 4:
          return ipstatus::PacketTooBig;
        case 5:
          return ipstatus::BadRoute;
        default:
          return ipstatus::DestHostUnreachable;
      }
    case kSourceQuench:
      return ipstatus::SourceQuench;
    case kRedirect:
      return ipstatus::BadRoute;
    case kTimeExceeded:
      return code == 1 ? ipstatus::TtlExpiredReassembly : ipstatus::TtlExpiredTransit;
    case kParameterProblem:
      return ipstatus::ParameterProblem;
    default:
      return ipstatus::GeneralFailure;
  }
}

uint16_t internetChecksum(std::string_view bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += be16(bytes, i);
  if (i < bytes.size()) sum += static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

}  // namespace nimbrel::platform::network
