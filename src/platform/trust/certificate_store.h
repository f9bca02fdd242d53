// The machine's certificate stores, as Windows keeps them: under
// ...\SystemCertificates\<Store>\Certificates\<SHA-1 thumbprint> the value "Blob" holds the
// certificate's properties serialised one after the other (the certificate itself is property
// 32), and ...\<Store>\CRLs\<thumbprint> holds CRLs the same way (property 33).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace nimbrel::platform::trust {

// Store names as Windows names them.
inline constexpr std::string_view kStoreRoot = "ROOT";
inline constexpr std::string_view kStoreAuthRoot = "AuthRoot";
inline constexpr std::string_view kStoreCa = "CA";
inline constexpr std::string_view kStoreDisallowed = "Disallowed";

//! Certificates and CRLs by store name.
class CertificateStore {
 public:
  virtual ~CertificateStore() = default;
  //! The DER certificates of a store (names compared without regard to case); empty when the
  //! store does not exist.
  virtual std::vector<std::string> certificates(std::string_view store) const = 0;
  //! The DER CRLs of a store.
  virtual std::vector<std::string> crls(std::string_view store) const = 0;
};

//! A store held in memory, for tests and for stores assembled by the program.
class MemoryCertificateStore final : public CertificateStore {
 public:
  void addCertificate(std::string_view store, std::string der);
  void addCrl(std::string_view store, std::string der);
  std::vector<std::string> certificates(std::string_view store) const override;
  std::vector<std::string> crls(std::string_view store) const override;

 private:
  std::map<std::string, std::vector<std::string>, INameLess> certs_;
  std::map<std::string, std::vector<std::string>, INameLess> crls_;
};

// Property ids of a serialised store element.
inline constexpr uint32_t kCertPropCertificate = 32;
inline constexpr uint32_t kCertPropCrl = 33;

//! The bytes of one property of a property-serialised blob; nullopt when the blob holds no such
//! property or is malformed (every length is checked against the blob).
std::optional<std::string> serializedProperty(std::string_view blob, uint32_t propertyId);
//! A blob holding one element (a certificate as property 32, a CRL as 33), as Windows writes it.
std::string serializeElement(uint32_t propertyId, std::string_view der);

//! The SHA-1 thumbprint of DER bytes as upper-case hexadecimal text (the key name in a store).
std::string sha1Thumbprint(std::string_view der);

//! Read access to the registry keys of the stores, kept small so that the registry layer (or a
//! test) can provide it.
struct RegistryStoreAccess {
  //! Subkey names of a key (a path such as
  //! "HKLM\SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates"); empty when the key does
  //! not exist.
  std::function<std::vector<std::string>(const std::string& keyPath)> subkeys;
  //! The binary data of a value; nullopt when absent.
  std::function<std::optional<std::string>(const std::string& keyPath, const std::string& name)>
      binaryValue;
};

//! The stores of the machine's registry: each store name is read from every location Windows
//! merges into the local-machine and current-user views (SOFTWARE\Microsoft, SOFTWARE\Policies
//! \Microsoft under HKLM and HKCU). Elements whose blob is malformed are skipped.
class RegistryCertificateStore final : public CertificateStore {
 public:
  explicit RegistryCertificateStore(RegistryStoreAccess access) : access_(std::move(access)) {}
  std::vector<std::string> certificates(std::string_view store) const override;
  std::vector<std::string> crls(std::string_view store) const override;

  //! The key paths searched for a store, in order.
  static std::vector<std::string> storeKeys(std::string_view store);

 private:
  std::vector<std::string> read(std::string_view store, std::string_view folder,
                                uint32_t propertyId) const;
  RegistryStoreAccess access_;
};

}  // namespace nimbrel::platform::trust
