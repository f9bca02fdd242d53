/*
 * Fills the three-part buffer that Part reads from, with BuildPattern laying it out by FMethod and
 * RefillRandom renewing part 1; BuildPattern has to run first, since neither of the other two
 * allocates the buffer.
 */
#include "helpers/talvoWipeTool.h"

#include <chrono>
#include <cstring>

#include "platform/text.h"

namespace nimbrel {

TtalvoWipeTool::TtalvoWipeTool()
    : FBufferSize(kBufferSize),
      FRandom(static_cast<uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count())) {}

void TtalvoWipeTool::FillRandom(uint8_t* data, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = FRandom();
    std::memcpy(data + i, &v, 8);
  }
  // A tail shorter than 8 bytes takes its bytes from one more random number.
  if (i < size) {
    uint64_t v = FRandom();
    std::memcpy(data + i, &v, size - i);
  }
}

void TtalvoWipeTool::BuildPattern() {
  // The zeros also clear what an earlier method left, so methods 1 and 2 leave parts 2 and 3 all
  // zero.
  FPattern.assign(size_t{3} * FBufferSize, 0);
  uint8_t* part1 = FPattern.data();
  switch (FMethod) {
    case 0: {
      FillRandom(part1, FBufferSize);
      uint8_t* part2 = part1 + FBufferSize;
      for (uint32_t i = 0; i < FBufferSize; ++i) part2[i] = static_cast<uint8_t>(~part1[i]);
      FillRandom(part2 + FBufferSize, FBufferSize);
      break;
    }
    case 1: {
      // The low byte of each character of the pattern text, repeated; "U" without a text.
      std::u16string text = platform::toUtf16(FPatternText);
      for (uint32_t i = 0; i < FBufferSize; ++i) {
        // The text "AB" gives 0x41, 0x42, 0x41 and so on.
        part1[i] = text.empty() ? 0x55 : static_cast<uint8_t>(text[i % text.size()] & 0xFF);
      }
      break;
    }
    default:
      FillRandom(part1, FBufferSize);
      break;
  }
}

void TtalvoWipeTool::RefillRandom() { FillRandom(FPattern.data(), FBufferSize); }

}  // namespace nimbrel
