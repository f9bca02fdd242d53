#include "products/nimbrel/NBLWebSocketFrames.h"

#include <algorithm>

namespace nimbrel {

bool TNBLFrameCounter::Feed(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size && !exceeded_) {
    if (payloadLeft_ > 0) {
      uint64_t skip = std::min<uint64_t>(payloadLeft_, size - at);
      payloadLeft_ -= skip;
      at += static_cast<size_t>(skip);
      continue;
    }
    header_[headerBytes_++] = data[at++];
    if (headerBytes_ == 2) {
      // Byte 2: the mask bit and a 7-bit length; 126 and 127 announce 16- and 64-bit lengths.
      const size_t length7 = header_[1] & 0x7Fu;
      const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
      const size_t maskBytes = (header_[1] & 0x80u) != 0 ? 4 : 0;
      headerNeeded_ = 2 + lengthBytes + maskBytes;
    }
    if (headerBytes_ == headerNeeded_) HeaderDone();
  }
  return !exceeded_;
}

void TNBLFrameCounter::HeaderDone() {
  const bool fin = (header_[0] & 0x80) != 0;
  const unsigned opcode = header_[0] & 0x0Fu;
  const size_t length7 = header_[1] & 0x7Fu;
  uint64_t length = length7;
  if (length7 == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
  } else if (length7 == 127) {
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
  }
  payloadLeft_ = length;
  headerBytes_ = 0;
  headerNeeded_ = 2;
  if (opcode >= 8) return;  // ping, pong, close: between the frames of a message
  if (++frames_ > maxFrames_) {
    exceeded_ = true;
    return;
  }
  if (fin) frames_ = 0;
}

}  // namespace nimbrel
