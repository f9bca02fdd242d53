// TtalvoX509Certificate: a certificate of a Windows store as the trusted-publishers test names and
// compares it: the subject's fields (several values of one type joined by Delimeter, " / " by
// default), the serial number as upper-case hexadecimal text, the signature and the issuer's
// organization. Only the public certificate is held (platform::trust::X509Certificate).
#pragma once

#include <string>
#include <string_view>

#include "platform/trust/x509_certificate.h"

namespace nimbrel {

class TtalvoX509Certificate {
 public:
  TtalvoX509Certificate() = default;
  explicit TtalvoX509Certificate(platform::trust::X509Certificate certificate)
      : FCertificate(std::move(certificate)) {}

  //! The certificate of another (Delimeter is copied too).
  void Assign(const TtalvoX509Certificate& source) { *this = source; }
  //! Reads DER bytes; false (the certificate left as it was) unless they are one certificate.
  bool LoadFromDer(std::string_view der);

  bool Empty() const { return FCertificate.empty(); }
  const std::string& Der() const { return FCertificate.der(); }
  const std::string& SerialNumber() const { return FCertificate.serialNumber(); }
  const std::string& SignatureValue() const { return FCertificate.signatureValue(); }
  //! The issuer's organizations, joined by Delimeter.
  std::string IssuerOrganization() const;

  //! The subject's values of one attribute type, in the name's order, empty ones left out,
  //! joined by Delimeter (only the first when Delimeter is empty).
  std::string GetSubjectField(platform::trust::NameAttribute type) const;
  std::string CommonName() const {
    return GetSubjectField(platform::trust::NameAttribute::CommonName);
  }
  std::string Country() const { return GetSubjectField(platform::trust::NameAttribute::Country); }
  std::string Locality() const { return GetSubjectField(platform::trust::NameAttribute::Locality); }
  std::string StateOrProvince() const {
    return GetSubjectField(platform::trust::NameAttribute::StateOrProvince);
  }
  std::string Organization() const {
    return GetSubjectField(platform::trust::NameAttribute::Organization);
  }
  std::string OrganizationUnit() const {
    return GetSubjectField(platform::trust::NameAttribute::OrganizationUnit);
  }
  std::string EMail() const { return GetSubjectField(platform::trust::NameAttribute::EMail); }
  //! Each serial number byte as two upper-case hexadecimal digits.
  std::string SerialNumberHex() const;

  std::string Delimeter = " / ";

 private:
  std::string Joined(const std::vector<platform::trust::NameEntry>& name,
                     platform::trust::NameAttribute type) const;
  platform::trust::X509Certificate FCertificate;
};

}  // namespace nimbrel
