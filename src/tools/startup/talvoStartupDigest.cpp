#include "tools/startup/talvoStartupDigest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "helpers/md5.h"

namespace nimbrel {

namespace {

// One 32-bit word of each text: the steps of the digest are the same for all eight, so they run
// on all of them at once (two registers of four words where no wider ones are compiled for),
// and the chains of dependent steps overlap instead of waiting on each other. Every function
// taking them is internal, so the calling convention's note on wide vectors does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
using Lanes = uint32_t __attribute__((vector_size(32)));
constexpr size_t kLanes = kStartupDigestLanes;
static_assert(sizeof(Lanes) == kLanes * sizeof(uint32_t));
// The words of a block are read as the machine holds them: MD5's words are little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr size_t kBlock = 64;
constexpr size_t kMaxBlocks = 3;

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

template <int S>
inline Lanes rotate(Lanes x) {
  return (x << S) | (x >> (32 - S));
}

// One step of round R (0-3) at step I (0-63) on the texts' words m.
template <int R, int I>
inline void step(Lanes& a, Lanes b, Lanes c, Lanes d, const Lanes* m) {
  Lanes f;
  int g;
  if constexpr (R == 0) {
    f = (b & c) | (~b & d);
    g = I;
  } else if constexpr (R == 1) {
    f = (d & b) | (~d & c);
    g = (5 * I + 1) % 16;
  } else if constexpr (R == 2) {
    f = b ^ c ^ d;
    g = (3 * I + 5) % 16;
  } else {
    f = c ^ (b | ~d);
    g = (7 * I) % 16;
  }
  a = b + rotate<kShift[R][I % 4]>(a + f + kSine[I] + m[g]);
}

template <int R, int... I>
inline void md5Round(Lanes& a, Lanes& b, Lanes& c, Lanes& d, const Lanes* m,
                     std::integer_sequence<int, I...>) {
  // Four steps at a time rotate the roles of a, b, c and d back to where they started.
  auto four = [&](auto base) {
    constexpr int k = 16 * R + 4 * decltype(base)::value;
    step<R, k>(a, b, c, d, m);
    step<R, k + 1>(d, a, b, c, m);
    step<R, k + 2>(c, d, a, b, m);
    step<R, k + 3>(b, c, d, a, m);
  };
  (four(std::integral_constant<int, I>{}), ...);
}

void block(Lanes state[4], const Lanes m[16]) {
  Lanes a = state[0], b = state[1], c = state[2], d = state[3];
  const auto quarters = std::make_integer_sequence<int, 4>{};
  md5Round<0>(a, b, c, d, m, quarters);
  md5Round<1>(a, b, c, d, m, quarters);
  md5Round<2>(a, b, c, d, m, quarters);
  md5Round<3>(a, b, c, d, m, quarters);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// The text's blocks with its padding (0x80, zeros, the length in bits), for a text that fits.
size_t pad(const std::string& text, unsigned char* out) {
  const size_t blocks = (text.size() + 8) / kBlock + 1;
  const size_t padded = blocks * kBlock;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0x80;
  std::memset(out + text.size() + 1, 0, padded - text.size() - 1 - 8);
  const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;  // little-endian, as the words
  std::memcpy(out + padded - 8, &bits, 8);
  return blocks;
}

// The two hexadecimal digits of each byte.
constexpr auto kHexPairs = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = hex[b >> 4];
    pairs[2 * b + 1] = hex[b & 0xF];
  }
  return pairs;
}();

void printDigest(const uint32_t words[4], std::string& out) {
  unsigned char bytes[16];
  std::memcpy(bytes, words, sizeof bytes);  // the digest's bytes: its words, little-endian
  char text[32];
  for (size_t i = 0; i < 16; ++i) std::memcpy(text + 2 * i, kHexPairs.data() + 2 * bytes[i], 2);
  out.assign(text, sizeof text);
}

}  // namespace

void StartupDigestsInPlace(std::span<std::string* const> texts) {
  while (!texts.empty()) {
    const size_t count = std::min(texts.size(), kLanes);
    alignas(16) unsigned char padded[kLanes][kMaxBlocks * kBlock] = {};
    size_t blocks[kLanes] = {};
    size_t most = 0;
    for (size_t lane = 0; lane < count; ++lane) {
      std::string& text = *texts[lane];
      if (text.size() + 9 > kMaxBlocks * kBlock) {
        text = MD5Print(MD5String(text));  // too long for the side-by-side buffers
        continue;
      }
      blocks[lane] = pad(text, padded[lane]);
      most = std::max(most, blocks[lane]);
    }
    Lanes state[4] = {Lanes{} + 0x67452301u, Lanes{} + 0xefcdab89u, Lanes{} + 0x98badcfeu,
                      Lanes{} + 0x10325476u};
    for (size_t b = 0; b < most; ++b) {
      Lanes m[16];
      for (size_t w = 0; w < 16; ++w)
        for (size_t lane = 0; lane < kLanes; ++lane) {
          uint32_t word;
          std::memcpy(&word, padded[lane] + b * kBlock + 4 * w, 4);
          m[w][lane] = word;
        }
      block(state, m);
      // A text whose last block this was takes its digest now (the lanes carry on over zeros).
      for (size_t lane = 0; lane < count; ++lane)
        if (blocks[lane] == b + 1) {
          const uint32_t words[4] = {state[0][lane], state[1][lane], state[2][lane],
                                     state[3][lane]};
          printDigest(words, *texts[lane]);
        }
    }
    texts = texts.subspan(count);
  }
}

}  // namespace nimbrel
