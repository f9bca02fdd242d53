// What an ICMP socket hands over comes from the network: any bytes are parsed as a raw socket's
// packet (with its IPv4 header) and as a datagram socket's message, and whatever parses keeps its
// payload inside the bytes and maps to an IP status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/network/icmp_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::platform::network;
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  for (bool withIpHeader : {true, false}) {
    auto message = parseIcmpMessage(packet, withIpHeader);
    if (!message) continue;
    const std::string_view payload = message->data;
    if (!payload.empty() && (payload.data() < packet.data() ||
                             payload.data() + payload.size() > packet.data() + packet.size())) {
      __builtin_trap();
    }
    if (message->quotesEchoRequest && message->type == 0) __builtin_trap();
    const uint32_t status = icmpStatus(message->type, message->code);
    if (status != ipstatus::Success &&
        (status < ipstatus::BufTooSmall || status > ipstatus::GeneralFailure)) {
      __builtin_trap();
    }
  }
  return 0;
}
