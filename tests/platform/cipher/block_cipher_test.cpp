#include "platform/cipher/block_cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::platform {
namespace {

TEST(BlockCipher, FinalBlockHoldsTheRestZerosAndTheirCount) {
  struct Case {
    size_t size, block, padded;
  };
  for (const Case& c : {Case{0, 8, 8}, Case{1, 8, 8}, Case{7, 8, 8}, Case{8, 8, 16}, Case{9, 8, 16},
                        Case{15, 16, 16}, Case{33, 16, 48}}) {
    SCOPED_TRACE(std::to_string(c.size) + " in blocks of " + std::to_string(c.block));
    const std::string plain(c.size, 'x');
    std::string blocks = padFinalBlock(plain, c.block);
    ASSERT_EQ(blocks.size(), c.padded);
    EXPECT_EQ(blocks.substr(0, c.size), plain);
    EXPECT_EQ(blocks.substr(c.size, c.padded - 1 - c.size), std::string(c.padded - 1 - c.size, 0));
    EXPECT_EQ(static_cast<size_t>(blocks.back()), c.size % c.block);
    ASSERT_TRUE(stripFinalBlock(blocks, c.block));
    EXPECT_EQ(blocks, plain);
  }
}

TEST(BlockCipher, MalformedFinalBlocksAreRefused) {
  std::string shortInput(7, '\0');
  EXPECT_FALSE(stripFinalBlock(shortInput, 8));
  std::string badCount(8, '\0');
  badCount.back() = 8;
  EXPECT_FALSE(stripFinalBlock(badCount, 8));
  EXPECT_EQ(badCount.size(), 8U);

  const std::string key(16, 'k');
  const std::string cipher = encipherBlocks("seventeen bytes!!", key);
  EXPECT_EQ(cipher.size(), 32U);
  EXPECT_EQ(decipherBlocks(cipher, key), "seventeen bytes!!");
  EXPECT_THROW(decipherBlocks(cipher.substr(0, 31), key), ECipherError);
}

}  // namespace
}  // namespace nimbrel::platform
