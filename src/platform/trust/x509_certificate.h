// An X.509 certificate read from its DER bytes through OpenSSL: the parts the program compares
// and shows (serial number, signature, the subject's and the issuer's distinguished names), kept
// as plain values. Only the public certificate is ever held; no private key is read or kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform::trust {

//! The attribute types of a distinguished name that the program names.
enum class NameAttribute : uint8_t {
  CommonName,
  Country,
  Locality,
  StateOrProvince,
  Organization,
  OrganizationUnit,
  EMail,
  Other,
};

//! One attribute of a distinguished name, in the order the name lists them.
struct NameEntry {
  NameAttribute type = NameAttribute::Other;
  std::string oid;    //!< the attribute's object identifier ("2.5.4.3")
  std::string value;  //!< UTF-8, decoded by the value's ASN.1 string type; empty when undecodable
};

class X509Certificate {
 public:
  //! An empty certificate (no bytes).
  X509Certificate() = default;
  //! The certificate of DER bytes; nullopt unless the bytes are exactly one certificate.
  static std::optional<X509Certificate> fromDer(std::string_view der);

  bool empty() const { return der_.empty(); }
  const std::string& der() const { return der_; }
  //! The content octets of the serial number's DER INTEGER (a leading zero byte included where
  //! the encoding has one), as Windows shows the serial number.
  const std::string& serialNumber() const { return serial_; }
  //! The bytes of the signature's BIT STRING.
  const std::string& signatureValue() const { return signature_; }
  const std::vector<NameEntry>& subject() const { return subject_; }
  const std::vector<NameEntry>& issuer() const { return issuer_; }
  //! The values of a name's entries of one type, in order, leaving out empty ones.
  static std::vector<std::string> values(const std::vector<NameEntry>& name, NameAttribute type);

 private:
  std::string der_;
  std::string serial_;
  std::string signature_;
  std::vector<NameEntry> subject_;
  std::vector<NameEntry> issuer_;
};

}  // namespace nimbrel::platform::trust
