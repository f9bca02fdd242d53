/*
 * Turns bytes of any length into a key of up to 256 bytes. Each input byte is XORed both into a
 * 256-byte pool and into a four-word running key, which is mixed after every eighth byte.
 * Finishing pads the input, expands the running key into sixteen subkeys and enciphers the pool
 * blocks the result is cut from. A Digest serves one result: all updates first, then one finish,
 * which alters the state. Every constant, shift and step order shapes the keys, so none can change
 * without changing them.
 */
#include "platform/cipher/key_digest.h"

#include <array>
#include <stdexcept>

namespace nimbrel::platform {

namespace {

// The first 2048 bits of pi's fractional part.
constexpr std::array<uint8_t, 256> kPool = {
    0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E, 0x03, 0x70, 0x73, 0x44,
    0xA4, 0x09, 0x38, 0x22, 0x29, 0x9F, 0x31, 0xD0, 0x08, 0x2E, 0xFA, 0x98, 0xEC, 0x4E, 0x6C, 0x89,
    0x45, 0x28, 0x21, 0xE6, 0x38, 0xD0, 0x13, 0x77, 0xBE, 0x54, 0x66, 0xCF, 0x34, 0xE9, 0x0C, 0x6C,
    0xC0, 0xAC, 0x29, 0xB7, 0xC9, 0x7C, 0x50, 0xDD, 0x3F, 0x84, 0xD5, 0xB5, 0xB5, 0x47, 0x09, 0x17,
    0x92, 0x16, 0xD5, 0xD9, 0x89, 0x79, 0xFB, 0x1B, 0xD1, 0x31, 0x0B, 0xA6, 0x98, 0xDF, 0xB5, 0xAC,
    0x2F, 0xFD, 0x72, 0xDB, 0xD0, 0x1A, 0xDF, 0xB7, 0xB8, 0xE1, 0xAF, 0xED, 0x6A, 0x26, 0x7E, 0x96,
    0xBA, 0x7C, 0x90, 0x45, 0xF1, 0x2C, 0x7F, 0x99, 0x24, 0xA1, 0x99, 0x47, 0xB3, 0x91, 0x6C, 0xF7,
    0x08, 0x01, 0xF2, 0xE2, 0x85, 0x8E, 0xFC, 0x16, 0x63, 0x69, 0x20, 0xD8, 0x71, 0x57, 0x4E, 0x69,
    0xA4, 0x58, 0xFE, 0xA3, 0xF4, 0x93, 0x3D, 0x7E, 0x0D, 0x95, 0x74, 0x8F, 0x72, 0x8E, 0xB6, 0x58,
    0x71, 0x8B, 0xCD, 0x58, 0x82, 0x15, 0x4A, 0xEE, 0x7B, 0x54, 0xA4, 0x1D, 0xC2, 0x5A, 0x59, 0xB5,
    0x9C, 0x30, 0xD5, 0x39, 0x2A, 0xF2, 0x60, 0x13, 0xC5, 0xD1, 0xB0, 0x23, 0x28, 0x60, 0x85, 0xF0,
    0xCA, 0x41, 0x79, 0x18, 0xB8, 0xDB, 0x38, 0xEF, 0x8E, 0x79, 0xDC, 0xB0, 0x60, 0x3A, 0x18, 0x0E,
    0x6C, 0x9E, 0x0E, 0x8B, 0xB0, 0x1E, 0x8A, 0x3E, 0xD7, 0x15, 0x77, 0xC1, 0xBD, 0x31, 0x4B, 0x27,
    0x78, 0xAF, 0x2F, 0xDA, 0x55, 0x60, 0x5C, 0x60, 0xE6, 0x55, 0x25, 0xF3, 0xAA, 0x55, 0xAB, 0x94,
    0x57, 0x48, 0x98, 0x62, 0x63, 0xE8, 0x14, 0x40, 0x55, 0xCA, 0x39, 0x6A, 0x2A, 0xAB, 0x10, 0xB6,
    0xB4, 0xCC, 0x5C, 0x34, 0x11, 0x41, 0xE8, 0xCE, 0xA1, 0x54, 0x86, 0xAF, 0x7C, 0x72, 0xE9, 0x93,
};

// Unsigned 32-bit words, so the additions in mix wrap modulo 2^32 and left shifts drop the high
// bits, on which the result depends.
struct Words {
  uint32_t a, b, c, d;
};

// The eight-step mix; each assignment uses the values just updated. Step 7 mixes d into c.
// clang-format off
void mix(Words& w) {
  w.a += w.d; w.d += w.a; w.a ^= w.a >> 7;
  w.b += w.a; w.a += w.b; w.b ^= w.b << 13;
  w.c += w.b; w.b += w.c; w.c ^= w.c >> 17;
  w.d += w.c; w.c += w.d; w.d ^= w.d << 9;
  w.a += w.d; w.d += w.a; w.a ^= w.a >> 3;
  w.b += w.a; w.a += w.b; w.b ^= w.b << 7;
  w.c += w.b; w.b += w.c; w.c ^= w.d >> 15;
  w.d += w.c; w.c += w.d; w.d ^= w.d << 11;
}
// clang-format on

uint32_t loadLe(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void storeLe(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Digest {
 public:
  Digest() : pool_(kPool) {
    for (auto& word : key_) word = 0x55555555u;
  }

  void update(uint8_t x) {
    // The 8-bit position wraps from 255 to 0, so input byte 256 (counted from 0) is XORed over the
    // same pool byte as input byte 0.
    pool_[poolPos_] ^= x;
    poolPos_ = static_cast<uint8_t>(poolPos_ + 1);
    // Packs bytes low end first: at keyPos_ 5 the byte goes into key_[1], shifted left by 8.
    unsigned shift = 8 * (keyPos_ % 4);
    key_[keyPos_ / 4] ^= static_cast<uint32_t>(x) << shift;
    if (++keyPos_ == 8) {
      // Eight bytes fill only key_[0] and key_[1]. Loading the words in reverse puts those two
      // into d and c, while storing runs forward, so the next eight bytes land on other words.
      Words w{key_[3], key_[2], key_[1], key_[0]};
      for (int i = 0; i < 4; ++i) mix(w);
      key_ = {w.a, w.b, w.c, w.d};
      keyPos_ = 0;
    }
  }

  std::string finish(size_t keySize) {
    // Taken before the updates move keyPos_, which is 0 to 7 here, so pad is 1 to 8. At keyPos_ 5
    // it is 3: one 0x01 and two zeros. At 0 a whole group of eight is added. Either way the
    // running key has just been mixed when it is read below, and the padding has entered the pool
    // too.
    size_t pad = 8 - keyPos_;
    update(0x01);
    for (size_t i = 1; i < pad; ++i) update(0x00);

    std::array<uint32_t, 16> sub{};
    const uint32_t salts[2] = {0x55555555u, 0xAAAAAAAAu};
    for (int g = 0; g < 2; ++g) {
      uint32_t s = salts[g];
      // The four key words alternate with the salt. Each salt yields eight subkeys, filling sub[0]
      // to sub[7] and then sub[8] to sub[15].
      uint32_t A = key_[0], B = s, C = key_[1], D = s, E = key_[2], F = s, G = key_[3], H = s;
      // clang-format off
      for (int round = 0; round < 8; ++round) {
        A ^= B << 11; D += A; B += C;
        B ^= C >> 2;  E += B; C += D;
        C ^= D << 8;  F += C; D += E;
        D ^= E >> 16; G += D; E += F;
        E ^= F << 10; H += E; F += G;
        F ^= G >> 4;  A += F; G += H;
        G ^= H << 8;  B += G; H += A;
        H ^= A >> 9;  C += H; A += B;
      }
      // clang-format on
      uint32_t* out = &sub[static_cast<size_t>(8 * g)];
      out[0] = A, out[1] = B, out[2] = C, out[3] = D, out[4] = E, out[5] = F, out[6] = G,
      out[7] = H;
    }

    // Rounds up to whole 16-byte blocks: keySize 20 needs 2, and 256 needs 16, exactly the pool.
    // Later blocks are never returned, so they are left alone.
    size_t blocks = (keySize + 15) / 16;
    for (size_t blk = 0; blk < blocks; ++blk) {
      uint8_t* p = &pool_[16 * blk];
      uint32_t r0 = loadLe(p), r1 = loadLe(p + 4), l0 = loadLe(p + 8), l1 = loadLe(p + 12);
      // A Feistel network: each round mixes the r half with two subkeys, XORs the result into the
      // l half and swaps the halves. Eight rounds use up the sixteen subkeys.
      for (size_t round = 0; round < 8; ++round) {
        Words w{r0, sub[2 * round], r1, sub[2 * round + 1]};
        mix(w);
        std::swap(w.a, w.c);
        std::swap(w.b, w.d);
        mix(w);
        uint32_t t0 = l0 ^ w.a ^ w.b;
        uint32_t t1 = l1 ^ w.c ^ w.d;
        // l takes the old r before r is overwritten, which is why the new values wait in t0 and
        // t1.
        l0 = r0, l1 = r1;
        r0 = t0, r1 = t1;
      }
      // The first eight bytes were loaded as r but are written from l; this order is part of the
      // result.
      storeLe(p, l0);
      storeLe(p + 4, l1);
      storeLe(p + 8, r0);
      storeLe(p + 12, r1);
    }
    return std::string(reinterpret_cast<const char*>(pool_.data()), keySize);
  }

 private:
  std::array<uint8_t, 256> pool_;
  uint8_t poolPos_ = 0;
  std::array<uint32_t, 4> key_{};
  size_t keyPos_ = 0;
};

}  // namespace

std::string passPhraseKey(std::string_view bytes, size_t keySize) {
  // A larger size would run past the end of the 256-byte pool in finish.
  if (keySize == 0 || keySize > 256) throw std::invalid_argument("key size out of range");
  Digest digest;
  for (char ch : bytes) digest.update(static_cast<uint8_t>(ch));
  return digest.finish(keySize);
}

}  // namespace nimbrel::platform
