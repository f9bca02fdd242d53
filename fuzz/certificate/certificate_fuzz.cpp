// Outside bytes read as a certificate store's element blob (the "Blob" value of a
// SystemCertificates key) and, failing that, as DER bytes: the certificate's subject is walked
// field by field, its serial number written as hexadecimal text and its issuer's organization
// read, as the trusted-publishers test names and compares certificates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/trust/certificate_store.h"
#include "tools/security/talvoX509Certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto der =
      platform::trust::serializedProperty(bytes, platform::trust::kCertPropCertificate);
  TtalvoX509Certificate certificate;
  if (!certificate.LoadFromDer(der ? *der : bytes)) return 0;
  for (auto type :
       {platform::trust::NameAttribute::CommonName, platform::trust::NameAttribute::Organization,
        platform::trust::NameAttribute::Country, platform::trust::NameAttribute::EMail,
        platform::trust::NameAttribute::Other})
    (void)certificate.GetSubjectField(type);
  (void)certificate.SerialNumberHex();
  (void)certificate.IssuerOrganization();
  return 0;
}
