/*
 * Enciphers and deciphers byte strings with AES-128-ECB through OpenSSL, and converts bytes to and
 * from Base64. Enciphering pads and then runs the cipher; deciphering checks the length, runs the
 * cipher and then strips the padding, so both directions share one cipher helper and one block
 * size. No state is kept between calls, and malformed input ends in an ECipherError.
 */
#include "platform/cipher/block_cipher.h"

#include <memory>

#include <openssl/evp.h>

namespace nimbrel::platform {

namespace {

constexpr size_t kBlock = 16;
constexpr const char* kInvalid = "Invalid file format";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-ECB over whole blocks, without padding.
std::string ecb(std::string_view in, std::string_view key, bool encrypt) {
  if (key.size() != kBlock || in.size() % kBlock != 0) throw ECipherError(kInvalid);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw ECipherError("cipher unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) {
    throw ECipherError("cipher unavailable");
  }
  // OpenSSL pads by default and holds back the last block when deciphering. With padding off, the
  // update call yields every whole block, so out is exactly as long as in and no final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    throw ECipherError(kInvalid);
  }
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// A final block is added even when plain ends on a block boundary, so the count stays below
// blockSize. With blockSize 16, 20 bytes give whole 16 and rest 4: the last block is 4 bytes, 11
// zeros and the count 4, making 32 bytes in all.
std::string padFinalBlock(std::string_view plain, size_t blockSize) {
  const size_t whole = plain.size() / blockSize * blockSize;
  const size_t rest = plain.size() - whole;
  std::string blocks(plain.substr(0, whole));
  blocks.append(plain.substr(whole));
  blocks.append(blockSize - rest - 1, '\0');
  blocks.push_back(static_cast<char>(rest));
  return blocks;
}

bool stripFinalBlock(std::string& blocks, size_t blockSize) {
  if (blocks.size() < blockSize) return false;
  // Read as unsigned, so that a byte above 127 does not turn into a negative count.
  const auto count = static_cast<unsigned char>(blocks.back());
  if (count >= blockSize) return false;
  // Drops the final block but keeps its real bytes: 32 - 16 + 4 = 20.
  blocks.resize(blocks.size() - blockSize + count);
  return true;
}

std::string encipherBlocks(std::string_view plain, std::string_view key) {
  return ecb(padFinalBlock(plain, kBlock), key, true);
}

std::string decipherBlocks(std::string_view cipher, std::string_view key) {
  // Even empty plain text enciphers to one block, so anything shorter is malformed.
  if (cipher.size() < kBlock || cipher.size() % kBlock != 0) throw ECipherError(kInvalid);
  std::string plain = ecb(cipher, key, false);
  if (!stripFinalBlock(plain, kBlock)) throw ECipherError(kInvalid);
  return plain;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t n) { return static_cast<unsigned char>(bytes[n]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(byte(i)) << 16 | static_cast<uint32_t>(byte(i + 1)) << 8 |
                 byte(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
    // byte 0x41 gives v = 0x410000, the indexes 16 and 16, and so "QQ==".
    uint32_t v = static_cast<uint32_t>(byte(i)) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(byte(i + 1)) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) throw ECipherError(kInvalid);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool lastQuad = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // "=" counts as padding only in the last two places of the last group; elsewhere it falls
      // through to decodeChar and is rejected.
      if (c == '=' && lastQuad && j >= 2) {
        v[j] = 0;
        ++pads;
        continue;
      }
      // Once padding has begun nothing else may follow, so "QQ=A" throws.
      if (pads > 0) throw ECipherError(kInvalid);
      v[j] = decodeChar(c);
      if (v[j] < 0) throw ECipherError(kInvalid);
    }
    uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    // Each "=" drops one byte: "QQ==" gives w = 0x410000, of which only 0x41 is kept.
    if (pads < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

}  // namespace nimbrel::platform
