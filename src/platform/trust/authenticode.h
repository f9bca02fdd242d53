// Authenticode verification of PE files with OpenSSL, answering as the Windows trust provider
// does: the image hash, the PKCS#7 SignedData with its SpcIndirectDataContent, the signer's
// signature, counter-signatures (PKCS#9 and RFC 3161 timestamps), the chain to the machine's
// ROOT store, the Disallowed store and, when asked, revocation where a CRL is present.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pe/pe_image.h"
#include "platform/trust/certificate_store.h"

namespace nimbrel::platform::trust {

// Results as the trust provider reports them (HRESULT values).
inline constexpr uint32_t kTrustSuccess = 0;
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr uint32_t kTrustESubjectFormUnknown = 0x800B0003;
inline constexpr uint32_t kTrustESubjectNotTrusted = 0x800B0004;
inline constexpr uint32_t kTrustEExplicitDistrust = 0x800B0111;
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kCertERevoked = 0x800B010C;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
inline constexpr uint32_t kCryptEAsn1BadTag = 0x8009310B;
inline constexpr uint32_t kErrorFileNotFound = 2;

//! What a certificate says, as the Windows certificate context gives it.
struct CertificateDetails {
  std::string der;
  std::string subject;    // simple display name (CN, else OU, O, e-mail)
  std::string issuer;     // the issuer's simple display name
  std::string subjectDn;  // the whole name, "CN=..., O=..." in RFC 2253 order
  std::string issuerDn;
  std::string email;      // rfc822Name of the alternative names, else the emailAddress
  int64_t notBefore = 0;  // Unix seconds, UTC
  int64_t notAfter = 0;
  std::string serial;              // big-endian bytes of the serial number
  uint32_t version = 0;            // 0 for v1 ... 2 for v3, as Windows counts
  std::string signatureAlgorithm;  // object identifier text
  std::string publicKey;           // the subject public key's bits
  std::string thumbprint;          // SHA-1, upper-case hexadecimal
};

//! One signer (or counter-signer) of a signature.
struct SignerDetails {
  std::string issuer;  // simple display name of the signer certificate's issuer
  std::string issuerDn;
  std::string serial;                  // big-endian bytes of the signer certificate's serial number
  std::optional<int64_t> signingTime;  // Unix seconds, UTC, from the signed attributes
  std::string hashAlgorithm;           // object identifier text
  std::string hashEncryptionAlgorithm;  // object identifier text
  std::string encryptedHash;            // the signature's bytes
  //! The chain in order, the signer's certificate first (only it when no chain was built).
  std::vector<CertificateDetails> chain;
  std::vector<SignerDetails> counterSigners;
};

struct TrustOptions {
  //! Check revocation of every certificate of the chain for which a CRL is present (in the
  //! signature or the machine's stores); a certificate without a CRL is not held against.
  bool revocationCheck = false;
  //! The time to verify at; now when absent (a valid timestamp's time wins over both).
  std::optional<int64_t> verifyTime;
};

struct TrustResult {
  uint32_t result = kTrustENoSignature;     // what WinVerifyTrust returns
  uint32_t lastError = kTrustENoSignature;  // what GetLastError gives afterwards
  int64_t verifiedAt = 0;                   // the verification time used (Unix seconds)
  std::vector<SignerDetails> signers;       // filled whenever a signature could be decoded
  bool trusted() const { return result == kTrustSuccess; }
};

//! The Authenticode image hash: the file up to the certificate table (or its end), leaving out
//! the header checksum and the certificate-table directory entry. digestName is an OpenSSL
//! digest name ("SHA1", "SHA256"); nullopt for an unknown digest or unreadable bytes.
std::optional<std::string> authenticodeDigest(const pe::PeImage& image,
                                              std::string_view digestName);

//! Verifies the embedded signature of a parsed image.
TrustResult verifyImage(const pe::PeImage& image, const CertificateStore& stores,
                        const TrustOptions& options = {});
//! Verifies a file (a Linux path); a file that is not a PE image answers
//! kTrustESubjectFormUnknown as its last error, a missing file kErrorFileNotFound.
TrustResult verifyFile(const std::filesystem::path& path, const CertificateStore& stores,
                       const TrustOptions& options = {});

//! The details of a DER certificate; nullopt when it does not decode.
std::optional<CertificateDetails> describeCertificate(std::string_view der);

}  // namespace nimbrel::platform::trust
