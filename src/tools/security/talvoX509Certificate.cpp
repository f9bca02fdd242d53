/*
 * Turns parts of one held certificate into text. Subject and issuer lookups both go through Joined
 * and differ only in the name they hand it.
 */
#include "tools/security/talvoX509Certificate.h"

namespace nimbrel {

bool TtalvoX509Certificate::LoadFromDer(std::string_view der) {
  auto certificate = platform::trust::X509Certificate::fromDer(der);
  if (!certificate) return false;
  FCertificate = std::move(*certificate);
  return true;
}

std::string TtalvoX509Certificate::Joined(const std::vector<platform::trust::NameEntry>& name,
                                          platform::trust::NameAttribute type) const {
  std::string result;
  for (const std::string& value : platform::trust::X509Certificate::values(name, type)) {
    // With the default Delimeter the values A and B give "A / B"; an empty Delimeter keeps A
    // alone.
    if (result.empty()) {
      result = value;
      if (Delimeter.empty()) break;
    } else {
      result += Delimeter + value;
    }
  }
  return result;
}

std::string TtalvoX509Certificate::GetSubjectField(platform::trust::NameAttribute type) const {
  return Joined(FCertificate.subject(), type);
}

std::string TtalvoX509Certificate::IssuerOrganization() const {
  return Joined(FCertificate.issuer(), platform::trust::NameAttribute::Organization);
}

std::string TtalvoX509Certificate::SerialNumberHex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : FCertificate.serialNumber()) {
    // Unsigned, as a negative char would index before kDigits. The byte 0xA5 gives 'A' then '5',
    // and leading zero bytes are kept.
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace nimbrel
