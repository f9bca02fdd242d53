// The wipe's pattern generator: a buffer of three parts of 32,768 bytes each, filled by the wipe
// method: 0 random, its complement, new random (one part per pass in turn); 1 a fixed text
// pattern; 2 fresh random data for every write.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nimbrel {

class TtalvoWipeTool {
 public:
  static constexpr uint32_t kBufferSize = 32768;

  TtalvoWipeTool();
  virtual ~TtalvoWipeTool() = default;

  uint32_t BufferSize() const { return FBufferSize; }
  uint8_t Method() const { return FMethod; }
  uint32_t PassCount() const { return FPassCount; }
  const std::string& PatternText() const { return FPatternText; }

  //! Fills the pattern buffer for the method (see above); the random generator is seeded from
  //! the clock.
  void BuildPattern();
  //! New random bytes in part 1 (method 2 between writes).
  void RefillRandom();
  //! One part of the pattern (0, 1 or 2).
  const uint8_t* Part(uint32_t index) const { return FPattern.data() + index * FBufferSize; }

 protected:
  void FillRandom(uint8_t* data, size_t size);

  uint32_t FBufferSize;
  std::vector<uint8_t> FPattern;
  uint8_t FMethod = 0;
  uint32_t FPassCount = 3;
  std::string FPatternText;
  std::mt19937_64 FRandom;
};

}  // namespace nimbrel
