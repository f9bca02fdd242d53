// The Windows system certificate stores as a program opens them (CertOpenSystemStore), over the
// SystemCertificates keys of the machine's registry where Windows keeps them:
//
//   HKCU\Software\Microsoft\SystemCertificates\<store>             the user's store
//   HKCU\Software\Policies\Microsoft\SystemCertificates\<store>    the user's policy store
//   HKLM\SOFTWARE\Microsoft\SystemCertificates\<store>             the machine's store
//   HKLM\SOFTWARE\Policies\Microsoft\SystemCertificates\<store>    the machine's policy store
//
// each holding Certificates\<SHA-1 thumbprint> with the serialised element in "Blob". The
// current user's view shows all four, the local machine's view the machine's two; a certificate
// held in several of them is listed once. A view changes only its own store (the user's, or the
// machine's): a policy store is written by group policy alone.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_types.h"
#include "platform/trust/x509_certificate.h"

namespace nimbrel::platform::trust {

inline constexpr std::string_view kStoreTrustedPublisher = "TrustedPublisher";

//! A store operation that failed (a certificate that cannot be removed, an index outside the
//! store).
class EElCertStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

//! The four places of a system store.
enum class StoreLocation : uint8_t {
  CurrentUser,
  CurrentUserPolicy,
  LocalMachine,
  LocalMachinePolicy
};

//! The root key and the path below it of a store at a location
//! ("Software\Microsoft\SystemCertificates\<store>").
struct StoreKey {
  HKEY root = 0;
  std::string path;
};
StoreKey storeKeyOf(StoreLocation location, std::string_view store);

//! Adds a certificate to the store at one location as Windows keeps it (the key named by its
//! thumbprint, created with the keys above it, its element in "Blob"); false when the bytes are
//! no certificate or the key cannot be written.
bool addCertificate(StoreLocation location, std::string_view store, std::string_view der);

//! Whose stores a view opens.
enum class StoreAccess : uint8_t { CurrentUser, LocalMachine };

//! The certificates of one or more system stores in one view, read when the store names change
//! (the component's TElWinCertStorage).
class WinCertStorage {
 public:
  explicit WinCertStorage(StoreAccess access = StoreAccess::CurrentUser) : access_(access) {}

  StoreAccess AccessType() const { return access_; }
  //! Another view; the stores are read again.
  void SetAccessType(StoreAccess access);

  const std::vector<std::string>& SystemStores() const { return stores_; }
  //! The stores the view shows (names as Windows names them, "TrustedPublisher"); read at once.
  void SetSystemStores(std::vector<std::string> stores);
  void AddSystemStore(std::string_view store);

  int32_t Count() const { return static_cast<int32_t>(held_.size()); }
  //! A certificate of the view, in store order; raises EElCertStorageError outside 0 .. Count-1.
  const X509Certificate& Certificates(int32_t index) const;
  //! Deletes the certificate from the view's own store (every copy there) and takes it out of
  //! the list. Raises EElCertStorageError when a copy cannot be deleted (the user lacks the
  //! rights), or when a copy stays in a store the view cannot change: the machine's store seen
  //! from the user's view, or a policy store. The copies it could delete stay deleted.
  void Remove(int32_t index);

 private:
  struct Copy {
    StoreLocation location;
    std::string keyPath;  //!< below the location's root: ...\Certificates\<key name>
  };
  struct Held {
    X509Certificate certificate;
    std::string thumbprint;
    std::vector<Copy> copies;
  };
  std::vector<StoreLocation> locations() const;
  StoreLocation ownLocation() const;
  void Load();

  StoreAccess access_;
  std::vector<std::string> stores_;
  std::vector<Held> held_;
};

}  // namespace nimbrel::platform::trust
