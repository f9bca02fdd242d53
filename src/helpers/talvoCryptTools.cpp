#include "helpers/talvoCryptTools.h"

#include "platform/cipher/key_digest.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr size_t kKeySize = 16;

uint32_t ansiCodePage() { return platform::Machine::current()->state().ansiCodePage; }

}  // namespace

void EncryptTextWide(std::string_view text, std::string_view passPhrase, std::string& cipher) {
  std::string key = platform::passPhraseKey(platform::utf8ToUtf16le(passPhrase), kKeySize);
  cipher = platform::base64Encode(platform::encipherBlocks(platform::utf8ToUtf16le(text), key));
}

void DecryptTextWide(std::string_view cipher, std::string_view passPhrase, std::string& text) {
  std::string key = platform::passPhraseKey(platform::utf8ToUtf16le(passPhrase), kKeySize);
  std::string plain = platform::decipherBlocks(platform::base64Decode(cipher), key);
  text = platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
}

void EncryptTextAnsi(std::string_view text, std::string_view passPhrase, std::string& cipher) {
  uint32_t cp = ansiCodePage();
  std::string key = platform::passPhraseKey(platform::toAnsi(passPhrase, cp), kKeySize);
  cipher = platform::base64Encode(platform::encipherBlocks(platform::toAnsi(text, cp), key));
}

void DecryptTextAnsi(std::string_view cipher, std::string_view passPhrase, std::string& text) {
  size_t end = 0;
  while (end < cipher.size() && cipher[end] >= '+' && cipher[end] <= 'z') ++end;
  uint32_t cp = ansiCodePage();
  std::string key = platform::passPhraseKey(platform::toAnsi(passPhrase, cp), kKeySize);
  std::string plain = platform::decipherBlocks(platform::base64Decode(cipher.substr(0, end)), key);
  text = platform::fromAnsi(plain, cp);
}

}  // namespace nimbrel
