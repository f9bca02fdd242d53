// The ICMP echo client TICMP over the system library "icmp.dll" (IcmpCreateFile, IcmpSendEcho,
// IcmpCloseHandle), and PingWithDontFragment, one echo with the don't-fragment flag, on which
// the MTU probe stands.
//
// TICMP resolves its address once (a dotted address, else the host name), sends one echo of Size
// bytes ("Ping..." and blanks) with the TTL and flags set, waits at most Timeout milliseconds,
// keeps the reply record and the status (ErrorCode) and tells OnEchoReply. The statuses are the
// IP helper's numbers (11001 "Buffer too small" ... 11255 "Pending"); an unresolved host is
// 11018 "Bad Destination" and raises no OnEchoReply.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/libraries/system_libraries.h"
#include "platform/network/icmp_library.h"

namespace nimbrel {

//! The largest payload of an IPv4 echo: 65,535 bytes less the 20 of the IP header and the 8 of
//! the ICMP header. A ping of more answers "Packet too big" (11009) without sending.
inline constexpr int32_t kLargestEchoPayload = 65507;

//! What TICMP raises when icmp.dll cannot be used.
class TICMPException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! Sender, message.
using TICMPDisplay = std::function<void(void* sender, const std::string& msg)>;
//! Sender, status, its text.
using TICMPReply =
    std::function<void(void* sender, uint32_t resultCode, const std::string& resultString)>;
using TICMPNotify = std::function<void(void* sender)>;

//! The text of an echo status: the table of the IP helper's statuses ("No error" for 0), else
//! "ICMP error #" and the number.
std::string ICMPStatusText(uint32_t code);

class TICMP {
 public:
  //! Loads icmp.dll ("Unable to register icmp.dll"), looks up its three functions ("Error
  //! loading dll functions") and creates the handle ("Unable to get ping handle"); each failure
  //! raises TICMPException. Size 56, TTL 64, Timeout 4000, Flags 0.
  TICMP();
  //! Closes the handle and frees the library.
  ~TICMP();
  TICMP(const TICMP&) = delete;
  TICMP& operator=(const TICMP&) = delete;

  //! Resolves the address when it is not yet resolved and sends one echo; the number of replies
  //! (0 or 1). An unresolved address sets ErrorCode 11018, tells OnDisplay "Invalid host
  //! address" and returns 0 without an echo.
  int32_t Ping();

  const std::string& Address() const { return FAddress; }
  //! A different text makes the next Ping resolve it anew.
  void SetAddress(const std::string& value);
  int32_t Size() const { return FSize; }
  void SetSize(int32_t value) { FSize = value; }
  int32_t Timeout() const { return FTimeOut; }
  void SetTimeout(int32_t value) { FTimeOut = value; }
  int32_t TTL() const { return FTTL; }
  void SetTTL(int32_t value) { FTTL = value; }
  int32_t Flags() const { return FFlags; }
  void SetFlags(int32_t value) { FFlags = value; }
  //! The first 28 bytes of the last echo's reply buffer.
  const platform::network::IcmpEchoReply& Reply() const { return FReply; }
  uint32_t ErrorCode() const { return FLastError; }
  std::string ErrorString() const { return GetErrorString(); }
  std::string GetErrorString() const { return ICMPStatusText(FLastError); }
  const std::string& HostName() const { return FHostName; }
  const std::string& HostIP() const { return FHostIP; }

  TICMPDisplay OnDisplay;
  TICMPNotify OnEchoRequest;
  TICMPReply OnEchoReply;

 private:
  void ResolveAddress();

  platform::HMODULE hICMPdll = 0;
  platform::network::IcmpCreateFileFunction* IcmpCreateFile = nullptr;
  platform::network::IcmpCloseHandleFunction* IcmpCloseHandle = nullptr;
  platform::network::IcmpSendEchoFunction* IcmpSendEcho = nullptr;
  platform::network::IcmpHandle hICMP = platform::network::kInvalidIcmpHandle;
  platform::network::IcmpEchoReply FReply;
  std::string FAddress;
  std::string FHostName;
  std::string FHostIP;
  uint32_t FIPAddress = 0xFFFFFFFFu;  // unresolved
  int32_t FSize = 56;
  int32_t FTimeOut = 4000;
  int32_t FTTL = 64;
  int32_t FFlags = 0;
  uint32_t FLastError = 0;
  bool FAddrResolved = false;
};

//! One echo of size bytes to host with don't-fragment (flags 2); replyHandler hears its status.
//! Returns the status (11018 for a host that does not resolve, which the handler never hears).
//! Raises TICMPException when icmp.dll cannot be used.
uint32_t PingWithDontFragment(int32_t size, const std::string& host,
                              const TICMPReply& replyHandler);

}  // namespace nimbrel
