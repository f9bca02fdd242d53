/*
 * Turns DER bytes into a value object that no longer depends on OpenSSL. fromDer parses into a
 * temporary X509, copies the wanted fields out through the helpers above it, and frees the X509 on
 * return. nameEntries decodes a distinguished name entry by entry, and values later filters such a
 * list by attribute type. Text that cannot be decoded becomes an empty string, while a failed
 * parse or leftover input yields no certificate at all.
 */
#include "platform/trust/x509_certificate.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace nimbrel::platform::trust {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

NameAttribute attributeOf(int nid) {
  switch (nid) {
    case NID_commonName:
      return NameAttribute::CommonName;
    case NID_countryName:
      return NameAttribute::Country;
    case NID_localityName:
      return NameAttribute::Locality;
    case NID_stateOrProvinceName:
      return NameAttribute::StateOrProvince;
    case NID_organizationName:
      return NameAttribute::Organization;
    case NID_organizationalUnitName:
      return NameAttribute::OrganizationUnit;
    case NID_pkcs9_emailAddress:
      return NameAttribute::EMail;
    default:
      return NameAttribute::Other;
  }
}

std::string oidText(const ASN1_OBJECT* object) {
  char buffer[128];
  // The last argument 1 asks for the dotted number even where OpenSSL knows a name. The result is
  // the full text length, which can exceed the buffer, so the copy is capped at the 127 characters
  // that fit before the NUL.
  const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (n <= 0) return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

//! The value as UTF-8 by its string type (BMPString, UniversalString, T61String as Latin-1,
//! PrintableString, IA5String, UTF8String, ...); empty when it is no string or is malformed.
std::string valueText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0 || utf8 == nullptr) return {};
  // Built from the returned length, so a NUL inside the value does not cut it short. OpenSSL
  // allocated the buffer, so OPENSSL_free has to release it.
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

std::vector<NameEntry> nameEntries(const X509_NAME* name) {
  std::vector<NameEntry> entries;
  if (name == nullptr) return entries;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    NameEntry out;
    out.type = attributeOf(OBJ_obj2nid(object));
    out.oid = oidText(object);
    out.value = valueText(X509_NAME_ENTRY_get_data(entry));
    // An entry whose value failed to decode is still kept with its OID, so the list has the name's
    // order and count.
    entries.push_back(std::move(out));
  }
  return entries;
}

//! The content octets of an INTEGER's DER encoding.
std::string integerContent(const ASN1_INTEGER* value) {
  const int n = i2d_ASN1_INTEGER(value, nullptr);
  if (n <= 2) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ASN1_INTEGER(value, &p);
  // Tag, then a short length or 0x80 | the number of length bytes.
  const auto first = static_cast<unsigned char>(der[1]);
  // Content of 200 bytes starts 02 81 C8: 0x81 & 0x7F is 1, so the header is 3 bytes. A serial of
  // 128 is 02 02 00 80, has a 2-byte header and yields 00 80.
  const size_t header = first < 0x80 ? 2 : 2 + (first & 0x7F);
  return header <= der.size() ? der.substr(header) : std::string();
}

}  // namespace

std::optional<X509Certificate> X509Certificate::fromDer(std::string_view der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return std::nullopt;
  // d2i_X509 moves p past what it read, so bytes after the certificate leave p short of the end
  // and are refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
  X509Certificate cert;
  cert.der_ = std::string(der);
  cert.serial_ = integerContent(X509_get0_serialNumber(x.get()));
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  // Both pointers borrow from x, so the signature bytes are copied while x is still alive.
  X509_get0_signature(&signature, &algorithm, x.get());
  if (signature != nullptr) {
    cert.signature_ = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                                  static_cast<size_t>(ASN1_STRING_length(signature)));
  }
  cert.subject_ = nameEntries(X509_get_subject_name(x.get()));
  cert.issuer_ = nameEntries(X509_get_issuer_name(x.get()));
  return cert;
}

std::vector<std::string> X509Certificate::values(const std::vector<NameEntry>& name,
                                                 NameAttribute type) {
  std::vector<std::string> out;
  for (const NameEntry& entry : name) {
    if (entry.type == type && !entry.value.empty()) out.push_back(entry.value);
  }
  return out;
}

}  // namespace nimbrel::platform::trust
