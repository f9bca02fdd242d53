// The frame headers the local server follows in what a WebSocket peer sends. The first byte
// gives the size of the pieces the bytes arrive in (reads end anywhere in a header or payload).
#include <cstddef>
#include <cstdint>

#include "products/nimbrel/NBLWebSocketFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 32) + 1;
  nimbrel::TNBLFrameCounter counter(8);
  bool ok = true;
  for (size_t at = 1; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    bool fed = counter.Feed(data + at, n);
    if (!ok && fed) __builtin_trap();  // once exceeded, always exceeded
    ok = fed;
  }
  if (counter.FramesOfMessage() > 9) __builtin_trap();
  return 0;
}
