/*
 * Converts document text to and from its enciphered form. DecipherXMLDocument undoes the steps of
 * EncipherXMLDocument in reverse: signature, Base64, DES, final block. Both get their key from
 * XMLDocumentKey and share ecb for the cipher itself. Malformed input gives nullopt, while an
 * unavailable or failing DES cipher throws std::runtime_error, so callers have two kinds of
 * failure to handle.
 */
#include "tools/common/talvoXMLCipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/cipher/block_cipher.h"
#include "platform/cipher/key_digest.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

constexpr size_t kBlock = 8;

// DES lives in OpenSSL 3's legacy provider. It is loaded into a library context of our own so
// the process-wide default context (which other parts use for AES and digests) stays as it is.
struct DesCipher {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
  DesCipher() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    // Loading one provider explicitly stops OpenSSL from adding the default one to the context by
    // itself, so both are named.
    OSSL_PROVIDER_load(ctx, "legacy");
    OSSL_PROVIDER_load(ctx, "default");
    // If the legacy provider did not load, the fetch gives null here, and desEcb turns that into
    // an exception.
    cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  }
  ~DesCipher() {
    EVP_CIPHER_free(cipher);
    // The context and its providers live until the process ends.
  }
  DesCipher(const DesCipher&) = delete;
  DesCipher& operator=(const DesCipher&) = delete;
};

const EVP_CIPHER* desEcb() {
  // Built once, on first use; a failed fetch is kept too, so later calls throw again without
  // another try.
  static DesCipher des;
  if (des.cipher == nullptr) throw std::runtime_error("DES cipher unavailable");
  return des.cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The input must be whole 8-byte blocks and the key 8 bytes, as neither is checked here. The
// output is then as long as the input.
std::string ecb(std::string_view in, std::string_view key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  if (!c) throw std::runtime_error("DES cipher unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex2(c.get(), desEcb(), k, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    throw std::runtime_error("DES cipher unavailable");
  }
  // The format brings its own final block. With OpenSSL's padding left on, deciphering would hold
  // back the last block until a final call, which is not made here.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() && EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    throw std::runtime_error("DES cipher failed");
  }
  return out;
}

}  // namespace

bool HasXMLDocumentSignature(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  uint32_t v = 0;
  // Assembled byte by byte, so the machine's byte order does not matter: 6D 32 71 01 reads as
  // 0x0171326D.
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return v == static_cast<uint32_t>(kXMLDocumentSignature);
}

std::string XMLDocumentKey(std::string_view password) {
  return platform::passPhraseKey(platform::toAnsi(password), kBlock);
}

std::string EncipherXMLDocument(std::string_view ansiText, std::string_view password) {
  const std::string blocks = platform::padFinalBlock(ansiText, kBlock);
  std::string out;
  auto sig = static_cast<uint32_t>(kXMLDocumentSignature);
  for (size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((sig >> (8 * i)) & 0xFF));
  out += platform::base64Encode(ecb(blocks, XMLDocumentKey(password), true));
  return out;
}

std::optional<std::string> DecipherXMLDocument(std::string_view bytes, std::string_view password) {
  if (!HasXMLDocumentSignature(bytes)) return std::nullopt;
  std::string_view text = bytes.substr(4);
  // Line ends and zero bytes after the Base64 text are dropped so that they do not reach the
  // decoder.
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  std::string cipher;
  try {
    cipher = platform::base64Decode(text);
  } catch (const platform::ECipherError&) {
    return std::nullopt;
  }
  // DES works on whole blocks, so 12 decoded bytes, for example, cannot be a cipher text.
  if (cipher.empty() || cipher.size() % kBlock != 0) return std::nullopt;
  std::string plain = ecb(cipher, XMLDocumentKey(password), false);
  if (!platform::stripFinalBlock(plain, kBlock)) return std::nullopt;
  return plain;
}

}  // namespace nimbrel
