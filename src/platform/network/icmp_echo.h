// ICMP echo over the host's own sockets, answered with the IP status numbers Windows uses
// (IP_SUCCESS, IP_PACKET_TOO_BIG, IP_REQ_TIMED_OUT, ...): what the echo of "icmp.dll" sends and
// waits for. IPv4 only.
//
// An echo goes out on a raw ICMP socket where the process may open one (CAP_NET_RAW), else on an
// ICMP datagram socket where net.ipv4.ping_group_range includes the process's group; where
// neither may be opened the echo fails with IP_GENERAL_FAILURE. With don't-fragment the socket
// sets IP_PMTUDISC_DO: a packet larger than the route's known MTU fails at once (EMSGSIZE), and
// a router's "fragmentation needed" answer arrives as that message (raw) or on the socket's error
// queue (datagram); both are IP_PACKET_TOO_BIG.
//
// Loopback only: with NIMBREL_NETWORK=loopback in the environment (the test processes set it)
// the program's echoes, DNS queries and name lookups reach 127.0.0.0/8 alone. Any other
// destination is unreachable and any name but "localhost" unresolved, and no packet leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::platform::network {

//! IP status numbers (IP_* of the IP helper), as the echo reports them.
namespace ipstatus {
constexpr uint32_t Success = 0;
constexpr uint32_t BufTooSmall = 11001;
constexpr uint32_t DestNetUnreachable = 11002;
constexpr uint32_t DestHostUnreachable = 11003;
constexpr uint32_t DestProtocolUnreachable = 11004;
constexpr uint32_t DestPortUnreachable = 11005;
constexpr uint32_t NoResources = 11006;
constexpr uint32_t BadOption = 11007;
constexpr uint32_t HardwareError = 11008;
constexpr uint32_t PacketTooBig = 11009;
constexpr uint32_t RequestTimedOut = 11010;
constexpr uint32_t BadRequest = 11011;
constexpr uint32_t BadRoute = 11012;
constexpr uint32_t TtlExpiredTransit = 11013;
constexpr uint32_t TtlExpiredReassembly = 11014;
constexpr uint32_t ParameterProblem = 11015;
constexpr uint32_t SourceQuench = 11016;
constexpr uint32_t OptionTooBig = 11017;
constexpr uint32_t BadDestination = 11018;
constexpr uint32_t GeneralFailure = 11050;
constexpr uint32_t Pending = 11255;
}  // namespace ipstatus

//! WSAHOST_NOT_FOUND: a name that does not resolve.
constexpr uint32_t kHostNotFound = 11001;

// ---- Addresses --------------------------------------------------------------------------------

//! A dotted IPv4 address "a.b.c.d" (four decimal parts, 0 to 255) in network byte order.
std::optional<uint32_t> parseDottedIPv4(std::string_view text);
//! The dotted text of an address in network byte order.
std::string dottedIPv4(uint32_t address);
//! True for 127.0.0.0/8 (network byte order).
bool isLoopbackAddress(uint32_t address);

//! NIMBREL_NETWORK=loopback is set: only loopback destinations are reached.
bool loopbackOnly();
//! The program may send to the address (always, unless loopbackOnly() and it is not loopback).
bool destinationAllowed(uint32_t address);

//! The first IPv4 address of a host name (a dotted address stands for itself), as Winsock's
//! gethostbyname answers it; nullopt with *error = kHostNotFound when the name does not resolve.
std::optional<uint32_t> resolveHostIPv4(std::string_view host, uint32_t* error = nullptr);

// ---- The echo -------------------------------------------------------------------------------

enum class EchoSocket : uint8_t {
  Any,       //!< raw where allowed, else datagram
  Raw,       //!< SOCK_RAW, needs CAP_NET_RAW
  Datagram,  //!< SOCK_DGRAM with IPPROTO_ICMP, needs ping_group_range
};

//! The socket kind an echo of that preference opens in this process; nullopt when none may be
//! opened.
std::optional<EchoSocket> openableEchoSocket(EchoSocket preference = EchoSocket::Any);
//! Why no socket of that preference opens, in one sentence naming what the host would have to
//! allow (the capability, the group and the ping_group_range it has).
std::string echoSocketRefusal(EchoSocket preference = EchoSocket::Any);

struct EchoRequest {
  uint32_t destination = 0;  //!< network byte order
  std::string_view payload;
  uint8_t ttl = 64;
  uint8_t tos = 0;
  bool dontFragment = false;
  std::chrono::milliseconds timeout{4000};
  EchoSocket socket = EchoSocket::Any;
};

struct EchoReply {
  uint32_t status = ipstatus::GeneralFailure;
  uint32_t address = 0;  //!< who answered (the destination, or the router of an error)
  uint32_t roundTripMs = 0;
  uint8_t ttl = 0;  //!< of the reply's IP header (0 on a datagram socket)
  uint8_t tos = 0;
  std::string data;  //!< the echoed payload
};

//! Sends one echo request and waits for its reply or an ICMP error about it, at most
//! request.timeout (then RequestTimedOut). A destination the program may not reach answers
//! DestHostUnreachable at once.
EchoReply sendEcho(const EchoRequest& request);

//! While a scope lives, the echoes of its thread give up early (RequestTimedOut) once cancel is
//! set: a thread that is asked to end need not wait out a time-out.
class EchoCancelScope {
 public:
  explicit EchoCancelScope(const std::atomic<bool>& cancel);
  ~EchoCancelScope();
  EchoCancelScope(const EchoCancelScope&) = delete;
  EchoCancelScope& operator=(const EchoCancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// ---- Received messages --------------------------------------------------------------------

//! One ICMP message as a socket hands it over.
struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  //! Of an echo reply its own; of an error message the echo request it quotes.
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  //! An error message that quotes an ICMP echo request (type 8); only then identifier and
  //! sequence are the request's.
  bool quotesEchoRequest = false;
  //! The MTU a "fragmentation needed" message names (0 when it names none).
  uint16_t nextHopMtu = 0;
  //! From the IP header, when the message came with one.
  uint32_t source = 0;
  uint8_t ttl = 0;
  uint8_t tos = 0;
  //! The payload of an echo or echo reply.
  std::string_view data;
};

//! Parses a received packet: with withIpHeader (a raw socket) an IPv4 header comes first, whose
//! length, total length and protocol are checked against the bytes. The ICMP checksum must hold.
//! An error message (types 3, 4, 5, 11, 12) must quote at least the 8 bytes of the offending
//! header after its IP header. nullopt for anything short, inconsistent or of another protocol.
std::optional<IcmpMessage> parseIcmpMessage(std::string_view packet, bool withIpHeader);

//! The IP status an ICMP message stands for: Success for an echo reply (type 0), the matching
//! "unreachable", "TTL expired", "parameter problem", "source quench" and "bad route" numbers
//! for the error types, PacketTooBig for "fragmentation needed"; GeneralFailure otherwise.
uint32_t icmpStatus(uint8_t type, uint8_t code);

//! The Internet checksum (RFC 1071) of bytes, as it is stored in a header.
uint16_t internetChecksum(std::string_view bytes);

}  // namespace nimbrel::platform::network
