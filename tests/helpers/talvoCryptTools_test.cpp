/*
 * Checks password-based text encryption in an ANSI and a wide form, and the encrypted text files
 * built on it. Cipher text is Base64 over whole 16-byte blocks, and decryption takes the number of
 * valid bytes from a final count byte. The text functions throw ECipherError on malformed input,
 * whereas the file functions return false and leave the text empty. File tests use Windows paths,
 * which the current machine maps into a temporary directory.
 */
#include "helpers/talvoCryptTools.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

class CryptTools : public ::testing::Test {
 protected:
  void SetUp() override { platform::Machine::setCurrent(platform::Machine::open(dir_.path())); }
  // The current machine is cleared while dir_, which backs its drives, still exists.
  void TearDown() override { platform::Machine::setCurrent(nullptr); }
  test::TempDir dir_;
};

// Fixed results are possible because the same text and password give the same cipher text. Even an
// empty text takes one block, 24 Base64 characters. The wide "abcdefgh" fills 16 bytes at two per
// character and still needs a second block, so its cipher text decodes to 32 bytes.
TEST_F(CryptTools, KnownCipherTexts) {
  struct Case {
    bool wide;
    const char* text;
    const char* cipher;
  } cases[] = {
      {false, "abc", "G+zXZxyZNSSfLQen1PWwtw=="},
      {false, "", "qC/kTMeA9zhTg71/EiT23A=="},
      {true, "abc", "oQ5yJO0xTC29s3PbUD0NOw=="},
      {true, "", "n50q4+m2Zsv1ZT0t7r+TRw=="},
      {true, "abcdefgh", "X1jRbli3cGBNRqdT/4CP2p+dKuPptmbL9WU9Le6/k0c="},
  };
  for (const auto& c : cases) {
    std::string cipher;
    std::string back;
    if (c.wide) {
      EncryptTextWide(c.text, "password", cipher);
      DecryptTextWide(cipher, "password", back);
    } else {
      EncryptTextAnsi(c.text, "password", cipher);
      DecryptTextAnsi(cipher, "password", back);
    }
    EXPECT_EQ(cipher, c.cipher) << c.text;
    EXPECT_EQ(back, c.text);
  }
}

TEST_F(CryptTools, RoundTripsNonAsciiAndDropsTrailingLineBreak) {
  std::string cipher;
  std::string back;
  EncryptTextWide("Grüße, Привет, 日本", "pass", cipher);
  DecryptTextWide(cipher, "pass", back);
  EXPECT_EQ(back, "Grüße, Привет, 日本");

  EncryptTextAnsi("café", "pass", cipher);
  DecryptTextAnsi(cipher + "\r\n", "pass", back);
  EXPECT_EQ(back, "café");
  // Reading stops at the NUL, so whatever follows it in the buffer does no harm.
  DecryptTextAnsi(cipher + std::string(1, '\0') + "garbage", "pass", back);
  EXPECT_EQ(back, "café");
}

TEST_F(CryptTools, MalformedCipherTextIsInvalidFormat) {
  std::string text;
  // In order: no data, 3 bytes, 15 bytes (one short of a block), and a character outside the
  // Base64 alphabet.
  const char* bad[] = {"", "QUJD", "qC/kTMeA9zhTg71/EiT2", "qC/kTMeA9zhTg71/EiT2*A=="};
  for (const char* b : bad) {
    EXPECT_THROW(DecryptTextWide(b, "password", text), ECipherError) << b;
  }
  // A wrong pass phrase gives a count byte above 15 in most cases, never more bytes than a block.
  std::string cipher;
  EncryptTextWide("some settings text", "right", cipher);
  // Both outcomes are accepted, since a wrongly decrypted count byte can by chance fall within 0
  // to 15.
  try {
    DecryptTextWide(cipher, "wrong", text);
    EXPECT_LE(text.size(), 64u);
  } catch (const ECipherError& e) {
    EXPECT_STREQ(e.what(), "Invalid file format");
  }
}

TEST_F(CryptTools, FilesRoundTripReplaceReadOnlyFilesAndRejectDamage) {
  const std::string file = "C:\\ProgramData\\talvo\\NBL\\rvlscn.dll";
  std::string text = "stale";
  // A missing file also clears the old content of text, so a caller never keeps stale data.
  EXPECT_FALSE(LoadEncryptedTextFile(file, "pp", text));
  EXPECT_EQ(text, "");

  ASSERT_TRUE(SaveEncryptedTextFile(file, R"({"lang":"fr"})", "pp"));
  auto linux = dir_ / "drives/C/ProgramData/talvo/NBL/rvlscn.dll";
  std::string raw = test::readFile(linux);
  EXPECT_EQ(raw.substr(0, 3), "\xEF\xBB\xBF");
  // Without write permission the file cannot simply be opened and overwritten by an ordinary user,
  // yet the next save has to succeed.
  std::filesystem::permissions(linux, std::filesystem::perms::owner_read);
  ASSERT_TRUE(SaveEncryptedTextFile(file, R"({"lang":"de"})", "pp"));
  ASSERT_TRUE(LoadEncryptedTextFile(file, "pp", text));
  EXPECT_EQ(text, R"({"lang":"de"})");

  // Truncated Base64, a wrong block count, and a final count byte above 15 all read as failure.
  std::string good = test::readFile(linux);
  // The last entry is the valid wide cipher text of an empty string under "password"; read with
  // "pp" it decrypts to an unusable count byte.
  std::string damaged[] = {good.substr(0, good.size() - 3),
                           "\xEF\xBB\xBF"
                           "QUJDRA==",
                           "\xEF\xBB\xBFn50q4+m2Zsv1ZT0t7r+TRw=="};
  for (const auto& bytes : damaged) {
    test::writeFile(linux, bytes);
    EXPECT_FALSE(LoadEncryptedTextFile(file, "pp", text));
    EXPECT_EQ(text, "");
  }
  // A network share path makes the save return false.
  EXPECT_FALSE(SaveEncryptedTextFile("\\\\server\\share\\x", "t", "pp"));
}

}  // namespace
}  // namespace nimbrel
