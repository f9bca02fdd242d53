/*
 * Sends single ICMP echoes through functions looked up in icmp.dll at run time. The constructor
 * obtains the library and the handle, which the object owns until its destructor; Ping then
 * resolves the address if needed, checks the size, sends and stores the status. That status,
 * FLastError, is the one place where results from the checks, the lookup and the send meet, and
 * ICMPStatusText turns it into text.
 */
#include "tools/network/talvoICMPPing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/network/icmp_echo.h"

namespace nimbrel {

namespace {

namespace net = platform::network;

constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

}  // namespace

std::string ICMPStatusText(uint32_t code) {
  switch (code) {
    case 0:
      return "No error";
    case 11001:
      return "Buffer too small";
    case 11002:
      return "Destination network unreachable";
    case 11003:
      return "Destination host unreachable";
    case 11004:
      return "Destination protocol unreachable";
    case 11005:
      return "Destination port unreachable";
    case 11006:
      return "No resources";
    case 11007:
      return "Bad option";
    case 11008:
      return "Hardware error";
    case 11009:
      return "Packet too big";
    case 11010:
      return "Request timed out";
    case 11011:
      return "Bad request";
    case 11012:
      return "Bad route";
    case 11013:
      return "TTL expired in transit";
    case 11014:
      return "TTL expired in reassembly";
    case 11015:
      return "Parameter problem";
    case 11016:
      return "Source quench";
    case 11017:
      return "Option too big";
    case 11018:
      return "Bad Destination";
    case 11019:
      return "Address deleted";
    case 11020:
      return "Spec MTU change";
    case 11021:
      return "MTU change";
    case 11050:
      return "General failure";
    case 11255:
      return "Pending";
    default:
      // Gaps in the table and ordinary system error codes end up here, for example "ICMP error
      // #11022" or "ICMP error #5".
      return "ICMP error #" + std::to_string(code);
  }
}

TICMP::TICMP() {
  hICMPdll = platform::loadLibrary("icmp.dll");
  if (hICMPdll == 0) throw TICMPException("Unable to register icmp.dll");
  try {
    IcmpCreateFile =
        platform::getProcAddressAs<net::IcmpCreateFileFunction>(hICMPdll, "IcmpCreateFile");
    IcmpCloseHandle =
        platform::getProcAddressAs<net::IcmpCloseHandleFunction>(hICMPdll, "IcmpCloseHandle");
    IcmpSendEcho = platform::getProcAddressAs<net::IcmpSendEchoFunction>(hICMPdll, "IcmpSendEcho");
  } catch (const std::logic_error&) {
    // Clearing one pointer sends a failed lookup into the check below, so both kinds of failure
    // free the library and raise the same exception.
    IcmpCreateFile = nullptr;
  }
  if (IcmpCreateFile == nullptr || IcmpCloseHandle == nullptr || IcmpSendEcho == nullptr) {
    // A constructor that throws gets no destructor call, so the library has to be freed by hand
    // here and below.
    platform::freeLibrary(hICMPdll);
    throw TICMPException("Error loading dll functions");
  }
  hICMP = IcmpCreateFile();
  if (hICMP == net::kInvalidIcmpHandle) {
    platform::freeLibrary(hICMPdll);
    throw TICMPException("Unable to get ping handle");
  }
}

TICMP::~TICMP() {
  // The handle goes first: IcmpCloseHandle points into the library and can't be called once that
  // is freed.
  if (hICMP != net::kInvalidIcmpHandle) IcmpCloseHandle(hICMP);
  platform::freeLibrary(hICMPdll);
}

void TICMP::SetAddress(const std::string& value) {
  // Setting the same text again keeps the earlier resolution and saves a lookup.
  if (value == FAddress) return;
  FAddress = value;
  FAddrResolved = false;
}

void TICMP::ResolveAddress() {
  FIPAddress = net::parseDottedIPv4(FAddress).value_or(kUnresolved);
  if (FIPAddress != kUnresolved) {
    FHostName = FAddress;
  } else {
    uint32_t error = 0;
    auto found = net::resolveHostIPv4(FAddress, &error);
    if (!found) {
      // Ping replaces this code with BadDestination, so after a Ping the lookup's own error is no
      // longer visible; OnDisplay hears both messages.
      FLastError = error;
      if (OnDisplay) OnDisplay(this, "Unable to resolve " + FAddress);
      return;
    }
    FIPAddress = *found;
    FHostName = FAddress;
  }
  FHostIP = net::dottedIPv4(FIPAddress);
  FAddrResolved = true;
}

int32_t TICMP::Ping() {
  FLastError = 0;
  if (!FAddrResolved) ResolveAddress();
  if (!FAddrResolved || FIPAddress == kUnresolved) {
    FLastError = net::ipstatus::BadDestination;
    if (OnDisplay) OnDisplay(this, "Invalid host address");
    return 0;
  }
  // No IPv4 echo carries more than 65,507 bytes (65,535 less the IP and ICMP headers): a
  // larger payload is too big for any path, and nothing is sent.
  if (FSize > kLargestEchoPayload) {
    // Checked after resolving, so an oversized ping to an unknown host ends as 11018, not 11009.
    // OnEchoReply is told, though OnEchoRequest was not.
    FLastError = net::ipstatus::PacketTooBig;
    if (OnEchoReply) OnEchoReply(this, FLastError, GetErrorString());
    return 0;
  }
  const size_t size = static_cast<size_t>(std::max(FSize, 0));
  std::string payload(size, ' ');
  const std::string_view marker = "Ping...";
  // Cut to the payload: size 4 carries "Ping", size 56 the 7 marker characters and 49 blanks, and
  // a negative size counts as 0.
  std::memcpy(payload.data(), marker.data(), std::min(marker.size(), size));
  // Room for the reply record and the echoed data. The zero fill means FReply reads as zeros where
  // nothing was written.
  std::vector<unsigned char> reply(size + sizeof(net::IcmpEchoReply), 0);
  if (OnEchoRequest) OnEchoRequest(this);
  net::IpOptionInformation options;
  options.Ttl = static_cast<uint8_t>(FTTL);
  options.Tos = 0;
  options.Flags = static_cast<uint8_t>(FFlags);
  const uint32_t replies = IcmpSendEcho(
      hICMP, FIPAddress, payload.data(), static_cast<uint16_t>(size), &options, reply.data(),
      static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(std::max(FTimeOut, 0)));
  // Taken right after the send, before another call, or the client's callback, can change the
  // thread's last error.
  FLastError = platform::getLastError();
  std::memcpy(&FReply, reply.data(), sizeof FReply);
  if (OnEchoReply) OnEchoReply(this, FLastError, GetErrorString());
  return static_cast<int32_t>(replies);
}

uint32_t PingWithDontFragment(int32_t size, const std::string& host,
                              const TICMPReply& replyHandler) {
  // Each call loads the library and opens its own handle, so calls share no state. Size 1472
  // probes a 1500-byte packet, as 28 bytes of headers are added.
  TICMP icmp;
  icmp.OnEchoReply = replyHandler;
  icmp.SetSize(size);
  icmp.SetFlags(net::kIpFlagDontFragment);
  icmp.SetAddress(host);
  icmp.Ping();
  return icmp.ErrorCode();
}

}  // namespace nimbrel
