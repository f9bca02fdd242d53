/*
 * Supplies DER certificates and CRLs by store name, either from memory or from registry keys
 * reached through two callbacks. Both registry queries go through read(), which walks the paths of
 * storeKeys(), unpacks each "Blob" with serializedProperty() and drops repeats by
 * sha1Thumbprint(). serializeElement() writes the same layout that serializedProperty() reads, so
 * the two must change together. The registry class caches nothing: each query calls the callbacks
 * again.
 */
#include "platform/trust/certificate_store.h"

#include <openssl/sha.h>

#include <set>

namespace nimbrel::platform::trust {

void MemoryCertificateStore::addCertificate(std::string_view store, std::string der) {
  certs_[std::string(store)].push_back(std::move(der));
}

void MemoryCertificateStore::addCrl(std::string_view store, std::string der) {
  crls_[std::string(store)].push_back(std::move(der));
}

std::vector<std::string> MemoryCertificateStore::certificates(std::string_view store) const {
  auto it = certs_.find(std::string(store));
  return it == certs_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> MemoryCertificateStore::crls(std::string_view store) const {
  auto it = crls_.find(std::string(store));
  return it == crls_.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// The caller must make sure that four bytes exist at off. Going through unsigned char keeps bytes
// from 0x80 up from being sign-extended; 20 00 00 00 gives 32.
uint32_t le32(std::string_view b, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void putLe32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<std::string> serializedProperty(std::string_view blob, uint32_t propertyId) {
  // Each property: id (4 bytes), a reserved 1 (4 bytes), length (4 bytes), then the bytes.
  size_t pos = 0;
  // pos never passes blob.size(), so the unsigned subtraction cannot wrap. A tail shorter than one
  // 12-byte header ends the search.
  while (blob.size() - pos >= 12) {
    uint32_t id = le32(blob, pos);
    uint32_t length = le32(blob, pos + 8);
    pos += 12;
    // Comparing with the bytes left avoids an overflow in pos + length. With 40 bytes left, a
    // length of 100 ends the whole search, since the next header cannot be located.
    if (length > blob.size() - pos) return std::nullopt;
    if (id == propertyId) return std::string(blob.substr(pos, length));
    pos += length;
  }
  return std::nullopt;
}

// A three-byte certificate under property 32 becomes 15 bytes: 20 00 00 00, 01 00 00 00, 03 00 00
// 00, then the DER.
std::string serializeElement(uint32_t propertyId, std::string_view der) {
  std::string b;
  putLe32(b, propertyId);
  putLe32(b, 1);
  putLe32(b, static_cast<uint32_t>(der.size()));
  b += der;
  return b;
}

std::string sha1Thumbprint(std::string_view der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : md) {
    // The high half goes first, so 0xAF gives "AF" and the 20-byte hash gives 40 characters.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::vector<std::string> RegistryCertificateStore::storeKeys(std::string_view store) {
  std::string s(store);
  return {"HKLM\\SOFTWARE\\Microsoft\\SystemCertificates\\" + s,
          "HKLM\\SOFTWARE\\Policies\\Microsoft\\SystemCertificates\\" + s,
          "HKCU\\Software\\Microsoft\\SystemCertificates\\" + s,
          "HKCU\\Software\\Policies\\Microsoft\\SystemCertificates\\" + s};
}

std::vector<std::string> RegistryCertificateStore::read(std::string_view store,
                                                        std::string_view folder,
                                                        uint32_t propertyId) const {
  std::vector<std::string> out;
  // Calling an empty std::function would throw, so a missing callback makes the store read as
  // empty.
  if (!access_.subkeys || !access_.binaryValue) return out;
  // Shared by all the key paths, so an element found under several of them is returned once, at
  // its first place.
  std::set<std::string> seen;
  for (const auto& key : storeKeys(store)) {
    std::string path = key + "\\" + std::string(folder);
    for (const auto& thumb : access_.subkeys(path)) {
      auto blob = access_.binaryValue(path + "\\" + thumb, "Blob");
      if (!blob) continue;
      auto der = serializedProperty(*blob, propertyId);
      if (!der || der->empty()) continue;
      if (seen.insert(sha1Thumbprint(*der)).second) out.push_back(std::move(*der));
    }
  }
  return out;
}

std::vector<std::string> RegistryCertificateStore::certificates(std::string_view store) const {
  return read(store, "Certificates", kCertPropCertificate);
}

std::vector<std::string> RegistryCertificateStore::crls(std::string_view store) const {
  return read(store, "CRLs", kCertPropCrl);
}

}  // namespace nimbrel::platform::trust
