// Authenticode signatures of a file, as the trust provider reports them: the verdict, and for a
// trusted file its signers with their certificate chains and counter-signers. Also the checks
// built on them: whether a file is signed by the maker, and whether the running program is the
// maker's installer or update stub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/trust/authenticode.h"

namespace nimbrel {

//! One certificate of a signer's chain.
class TCertificate {
 public:
  TCertificate() = default;
  explicit TCertificate(const platform::trust::CertificateDetails& cert);

  const std::string& Issuer() const { return FIssuer; }
  const std::string& Subject() const { return FSubject; }
  const std::string& Email() const { return FEmail; }
  TDateTime ValidFrom() const { return FValidFrom; }
  TDateTime ValidTo() const { return FValidTo; }
  const std::string& SerialNumber() const { return FSerialNumber; }
  uint32_t Version() const { return FVersion; }
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  const std::string& SubjectPublicKey() const { return FSubjectPublicKey; }
  //! The certificate's SHA-1 thumbprint, upper-case hexadecimal (used by the maker's pin).
  const std::string& Thumbprint() const { return FThumbprint; }

 private:
  std::string FIssuer;
  std::string FSubject;
  std::string FEmail;
  TDateTime FValidFrom = 0;
  TDateTime FValidTo = 0;
  std::string FSerialNumber;
  uint32_t FVersion = 0;
  std::string FSignatureAlgorithm;
  std::string FSubjectPublicKey;
  std::string FThumbprint;
};

class TCertificateChain {
 public:
  //! Adds an item built from a certificate.
  TCertificate& Add(const platform::trust::CertificateDetails& cert);
  int Count() const { return static_cast<int>(FItems.size()); }
  const TCertificate& Items(int index) const { return FItems.at(static_cast<size_t>(index)); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<TCertificate> FItems;
};

class TSignature;

class TSignatureList {
 public:
  TSignatureList();
  ~TSignatureList();
  TSignatureList(const TSignatureList&);
  TSignatureList& operator=(const TSignatureList&);
  //! Adds an item built from a signer record; verifiedAt (UTC Unix seconds) is the verification
  //! time that becomes its SigningTime.
  TSignature& Add(const platform::trust::SignerDetails& signer, int64_t verifiedAt);
  int Count() const;
  const TSignature& Items(int index) const;
  void Clear();

 private:
  std::vector<TSignature> FItems;
};

class TSignature {
 public:
  TSignature(const platform::trust::SignerDetails& signer, int64_t verifiedAt);

  const std::string& Issuer() const { return FIssuer; }
  const std::string& IssuerUniqueID() const { return FIssuerUniqueID; }
  //! The serial number's bytes, most significant first, each as "XX ".
  const std::string& SerialNumber() const { return FSerialNumber; }
  TDateTime SigningTime() const { return FSigningTime; }
  const TSignatureList& CounterSignatureList() const { return FCounterSignatureList; }
  const TCertificateChain& CertificateChain() const { return FCertificateChain; }
  const std::string& HashAlgorithm() const { return FHashAlgorithm; }
  const std::string& HashEncryptionAlgorithm() const { return FHashEncryptionAlgorithm; }
  const std::string& EncryptedHash() const { return FEncryptedHash; }
  //! The subject of the chain's first certificate; empty for an empty chain.
  std::string SignerName() const;
  std::string EMail() const;

 private:
  std::string FIssuer;
  std::string FIssuerUniqueID;
  std::string FSerialNumber;
  TDateTime FSigningTime = 0;
  TSignatureList FCounterSignatureList;
  TCertificateChain FCertificateChain;
  std::string FHashAlgorithm;
  std::string FHashEncryptionAlgorithm;
  std::string FEncryptedHash;
};

//! The signatures of one file. Setting FileName (a Windows path of the machine) runs the check
//! against the machine's certificate stores (platform::trust::machineCertificateStore()).
class TDigiSign {
 public:
  TDigiSign() = default;

  uint32_t ErrorCode() const { return fErrorCode; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string_view fileName);
  bool isTrusted() const { return FIsTrusted; }
  const TSignatureList& SignatureList() const { return FSignatureList; }
  //! Revocation of the whole chain, checked wherever a CRL is present.
  bool RevocationCheck() const { return FRevocationCheck; }
  void SetRevocationCheck(bool value) { FRevocationCheck = value; }

  //! True when a collected signature's SignerName equals signer, compared without regard to case.
  bool IsSignedBy(std::string_view signer) const;

 private:
  uint32_t fErrorCode = 0;
  std::string FFileName;
  bool FIsTrusted = false;
  TSignatureList FSignatureList;
  bool FRevocationCheck = false;
};

//! Settings of the maker's signature: the company name as it stands in its code-signing
//! certificate, and the issuer that must have issued that certificate (its simple name, and
//! when not empty the SHA-1 thumbprint of the issuing certificate).
struct TMakerSignatureSettings {
  std::string PublisherName = "Talvo Software";
  std::string IssuerName = "Talvo Code Signing CA";
  std::string IssuerThumbprint;
};
TMakerSignatureSettings MakerSignatureSettings();
void SetMakerSignatureSettings(TMakerSignatureSettings settings);
//! MakerSignatureSettings().PublisherName.
std::string MakerPublisherName();

//! True when the file is trusted, signed by MakerPublisherName, and its signer's certificate was
//! issued by the pinned issuer. Revocation is checked wherever a CRL is present.
bool IsFileSignedByMaker(std::string_view fileName);
//! True when the key HKLM "software\talvo\installer" exists (the program's 32-bit view; read
//! only).
bool IsProductInstallerRunning();
//! True when the file name's extension is ".tmp" (any case).
bool IsInvokerInstaller(std::string_view fileName);
//! True when the file's version resource names the product "Ruthmere" and the description
//! "Corvane Update" (trimmed, any case) and IsFileSignedByMaker holds for it.
bool IsInvokerProductUpdater(std::string_view fileName);

}  // namespace nimbrel
