// The stand-in of "icmp.dll": IcmpCreateFile, IcmpCloseHandle and IcmpSendEcho over the echo of
// icmp_echo.h, loaded through LoadLibrary and GetProcAddress (platform/libraries).
//
// IcmpSendEcho sends one echo and waits for it; it answers the number of replies (1 when an
// echo reply came back, else 0), fills one reply record at the start of the reply buffer with
// the status, and leaves the status as the thread's last error (0 after a reply), so a caller
// that reads GetLastError right after the call sees the status either way. The record is the
// 28-byte ICMP_ECHO_REPLY of a 32-bit process; since this process is not one, its data and
// option pointers hold offsets into the reply buffer (the echoed data follows the record).
#pragma once

#include <cstdint>

namespace nimbrel::platform::network {

//! An ICMP handle; kInvalidIcmpHandle (INVALID_HANDLE_VALUE) when none was made.
using IcmpHandle = uintptr_t;
constexpr IcmpHandle kInvalidIcmpHandle = ~IcmpHandle{0};

//! IP_FLAG_DF of IP_OPTION_INFORMATION.Flags: don't fragment.
constexpr uint8_t kIpFlagDontFragment = 0x02;

//! IP_OPTION_INFORMATION: the request's IP options.
struct IpOptionInformation {
  uint8_t Ttl = 64;
  uint8_t Tos = 0;
  uint8_t Flags = 0;
  uint8_t OptionsSize = 0;
  const uint8_t* OptionsData = nullptr;
};

//! ICMP_ECHO_REPLY of a 32-bit process (28 bytes).
struct IcmpEchoReply {
  uint32_t Address = 0;  //!< network byte order
  uint32_t Status = 0;
  uint32_t RoundTripTime = 0;
  uint16_t DataSize = 0;
  uint16_t Reserved = 0;
  uint32_t Data = 0;  //!< offset of the echoed data in the reply buffer
  uint8_t OptionsTtl = 0;
  uint8_t OptionsTos = 0;
  uint8_t OptionsFlags = 0;
  uint8_t OptionsSize = 0;
  uint32_t OptionsData = 0;
};
static_assert(sizeof(IcmpEchoReply) == 28, "the reply record of a 32-bit process");

//! The entry points' types.
using IcmpCreateFileFunction = IcmpHandle();
using IcmpCloseHandleFunction = bool(IcmpHandle handle);
using IcmpSendEchoFunction = uint32_t(IcmpHandle handle, uint32_t destination,
                                      const void* requestData, uint16_t requestSize,
                                      const IpOptionInformation* requestOptions, void* replyBuffer,
                                      uint32_t replySize, uint32_t timeout);

//! The entry points, for a stand-in that replaces the library (tests script the echo so).
IcmpHandle icmpCreateFile();
bool icmpCloseHandle(IcmpHandle handle);
//! A handle that is not open fails with ERROR_INVALID_HANDLE (6); a reply buffer smaller than
//! one record and the request's data answers IP_BUF_TOO_SMALL.
uint32_t icmpSendEcho(IcmpHandle handle, uint32_t destination, const void* requestData,
                      uint16_t requestSize, const IpOptionInformation* requestOptions,
                      void* replyBuffer, uint32_t replySize, uint32_t timeout);

//! Registers "icmp.dll" (every Windows family) with the system libraries.
void registerIcmpLibrary();

}  // namespace nimbrel::platform::network
