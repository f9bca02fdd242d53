/*
 * Turns text into enciphered Base64 and back, in a wide UTF-16LE form and in a code-page form, and
 * keeps the wide form in files. Enciphering digests the pass phrase into a key, enciphers the
 * encoded text and writes Base64; deciphering undoes these steps in reverse. The pass phrase is
 * encoded the same way as the text, so a text has to be read back with the form that wrote it.
 */
#include "helpers/talvoCryptTools.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/cipher/key_digest.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

constexpr size_t kKeySize = 16;

uint32_t ansiCodePage() { return platform::Machine::current()->state().ansiCodePage; }

}  // namespace

void EncryptTextWide(std::string_view text, std::string_view passPhrase, std::string& cipher) {
  std::string key = platform::passPhraseKey(platform::utf8ToUtf16le(passPhrase), kKeySize);
  cipher = platform::base64Encode(platform::encipherBlocks(platform::utf8ToUtf16le(text), key));
}

// The output is assigned in the last step, so an exception from decoding or deciphering leaves the
// caller's text as it was.
void DecryptTextWide(std::string_view cipher, std::string_view passPhrase, std::string& text) {
  std::string key = platform::passPhraseKey(platform::utf8ToUtf16le(passPhrase), kKeySize);
  std::string plain = platform::decipherBlocks(platform::base64Decode(cipher), key);
  text = platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
}

// Key and text bytes both depend on the machine's ANSI code page, so the reading side must use the
// same one.
void EncryptTextAnsi(std::string_view text, std::string_view passPhrase, std::string& cipher) {
  uint32_t cp = ansiCodePage();
  std::string key = platform::passPhraseKey(platform::toAnsi(passPhrase, cp), kKeySize);
  cipher = platform::base64Encode(platform::encipherBlocks(platform::toAnsi(text, cp), key));
}

void DecryptTextAnsi(std::string_view cipher, std::string_view passPhrase, std::string& text) {
  // For "QUJD\r\n" the scan stops at end = 4, because a carriage return sorts below "+". Anything
  // after the first character outside the range is ignored, even if it is Base64 again.
  size_t end = 0;
  while (end < cipher.size() && cipher[end] >= '+' && cipher[end] <= 'z') ++end;
  uint32_t cp = ansiCodePage();
  std::string key = platform::passPhraseKey(platform::toAnsi(passPhrase, cp), kKeySize);
  std::string plain = platform::decipherBlocks(platform::base64Decode(cipher.substr(0, end)), key);
  text = platform::fromAnsi(plain, cp);
}

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

bool SaveEncryptedTextFile(std::string_view fileName, std::string_view text,
                           std::string_view passPhrase) {
  // The new file replaces the old one by a rename, so a crash never leaves the settings half
  // written or gone; the replaced file's attributes (read-only and the like) go with it.
  auto path = platform::toLinuxPath(fileName);
  if (!path) return false;
  try {
    std::string cipher;
    EncryptTextWide(text, passPhrase, cipher);
    // The write's result tests true on an error, hence the negation.
    return !platform::writeFileAtomically(*path, std::string(kBom) + cipher);
  } catch (const std::exception&) {
    return false;
  }
}

bool LoadEncryptedTextFile(std::string_view fileName, std::string_view passPhrase,
                           std::string& text) {
  // Clearing first makes the early return for an unreadable file leave text empty too.
  text.clear();
  std::error_code ec;
  const std::optional<std::string> content = platform::readWholeFile(fileName, ec);
  if (!content) return false;
  std::string_view body(*content);
  // The mark is optional: a file without it, or one shorter than three bytes, is passed on
  // unchanged.
  if (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());
  try {
    DecryptTextWide(body, passPhrase, text);
    return true;
  } catch (const std::exception&) {
    text.clear();
    return false;
  }
}

}  // namespace nimbrel
