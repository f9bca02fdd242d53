#include "platform/cipher/key_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::platform {
namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sequence(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((7 * i + 3) % 256);
  return s;
}

TEST(KeyDigest, KnownVectors) {
  struct Case {
    std::string input;
    const char* key;
  } cases[] = {
      {"", "0bd132aa831c56ac1f92e61084a342d2"},
      {"abc", "2aa17baa76a4c4cd4b73a5f934b4cc1a"},
      {"password", "e6d00ec7c951e166154bbdfcc708ce29"},
      {std::string("a\0b\0c\0", 6), "32c47f689ed674419bb4d120376097d6"},
      {std::string("p\0a\0s\0s\0w\0o\0r\0d\0", 16), "92bf61a90122d2f20b21faf44cde3d45"},
      {sequence(7), "ccb2d3251f2322ddc5789ae35f3e67e5"},
      {sequence(8), "ed80f1caafe99eb14a6ea40799fc63ac"},
      {sequence(256), "75accf875e34c78c4db2e9cfba727004"},
      {sequence(257), "a1da897d87c108d001a55e2999a40fd9"},
      {sequence(1000), "c1273ecc845fbffc39cf6ab895539dbc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(passPhraseKey(c.input, 16)), c.key) << "input length " << c.input.size();
  }
}

TEST(KeyDigest, LongerKeyExtendsShorterOne) {
  EXPECT_EQ(hex(passPhraseKey("abc", 32)),
            "2aa17baa76a4c4cd4b73a5f934b4cc1a6492b853fc94eb88eeb34e7ce128867b");
  EXPECT_THROW(passPhraseKey("abc", 0), std::invalid_argument);
}

}  // namespace
}  // namespace nimbrel::platform
