/*
 * Puts the three calls of "icmp.dll" on top of sendEcho and hands them to the system libraries. A
 * handle is only a number in a mutex-guarded set and carries no socket or settings, so a send
 * needs it only to pass the membership check. The send then turns its arguments into an
 * EchoRequest, blocks in sendEcho, and packs the answer into the caller's buffer and the thread's
 * last error.
 */
#include "platform/network/icmp_library.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/network/icmp_echo.h"

namespace nimbrel::platform::network {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;

struct Handles {
  std::mutex mutex;
  std::set<IcmpHandle> open;
  // Grows by 4 with each handle (0x4000, 0x4004, 0x4008), so a closed handle's number is not
  // handed out again and a stale one stays invalid.
  IcmpHandle next = 0x4000;
};

Handles& handles() {
  static Handles instance;
  return instance;
}

// The lock ends with this check and is not held during the echo, so other threads can open, close
// and send while one waits.
bool isOpen(IcmpHandle handle) {
  Handles& h = handles();
  std::lock_guard lock(h.mutex);
  return h.open.count(handle) != 0;
}

}  // namespace

IcmpHandle icmpCreateFile() {
  Handles& h = handles();
  std::lock_guard lock(h.mutex);
  const IcmpHandle handle = h.next;
  h.next += 4;
  h.open.insert(handle);
  setLastError(0);
  return handle;
}

bool icmpCloseHandle(IcmpHandle handle) {
  Handles& h = handles();
  std::lock_guard lock(h.mutex);
  if (h.open.erase(handle) == 0) {
    setLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

uint32_t icmpSendEcho(IcmpHandle handle, uint32_t destination, const void* requestData,
                      uint16_t requestSize, const IpOptionInformation* requestOptions,
                      void* replyBuffer, uint32_t replySize, uint32_t timeout) {
  if (!isOpen(handle)) {
    setLastError(kErrorInvalidHandle);
    return 0;
  }
  // The size test also keeps the subtraction for room below from wrapping. With 32 bytes of data
  // the buffer needs at least 28 + 32 = 60.
  if (replyBuffer == nullptr || replySize < sizeof(IcmpEchoReply) + requestSize ||
      (requestData == nullptr && requestSize > 0)) {
    setLastError(ipstatus::BufTooSmall);
    return 0;
  }
  EchoRequest request;
  request.destination = destination;
  request.payload =
      std::string_view(static_cast<const char*>(requestData), requestData ? requestSize : 0);
  // Without options the EchoRequest defaults stand: TTL 64, TOS 0, fragmentation allowed.
  if (requestOptions != nullptr) {
    request.ttl = requestOptions->Ttl;
    request.tos = requestOptions->Tos;
    request.dontFragment = (requestOptions->Flags & kIpFlagDontFragment) != 0;
  }
  request.timeout = std::chrono::milliseconds(timeout);
  const EchoReply answer = sendEcho(request);

  IcmpEchoReply record;
  record.Address = answer.address;
  record.Status = answer.status;
  record.RoundTripTime = answer.roundTripMs;
  auto* bytes = static_cast<unsigned char*>(replyBuffer);
  const size_t room = replySize - sizeof record;
  const size_t copied = std::min(answer.data.size(), room);
  record.DataSize = static_cast<uint16_t>(copied);
  record.Data = static_cast<uint32_t>(sizeof record);
  record.OptionsTtl = answer.ttl;
  record.OptionsTos = answer.tos;
  // The record is written for failures too: a time-out leaves Status 11010 here and returns 0.
  // Copying bytes avoids relying on the buffer's alignment.
  std::memcpy(bytes, &record, sizeof record);
  if (copied > 0) std::memcpy(bytes + sizeof record, answer.data.data(), copied);
  setLastError(answer.status);
  return answer.status == ipstatus::Success ? 1 : 0;
}

void registerIcmpLibrary() {
  registerSystemLibrary({
      .name = "icmp.dll",
      .families = WindowsFamily::All,
      .entryPoints = {entryPoint("IcmpCreateFile", &icmpCreateFile),
                      entryPoint("IcmpCloseHandle", &icmpCloseHandle),
                      entryPoint("IcmpSendEcho", &icmpSendEcho)},
      .messages = {},
  });
}

}  // namespace nimbrel::platform::network
