/*
 * Presents certificates from several registry locations as one indexed list, and adds or deletes
 * them there. Load() rebuilds the list from the chosen stores and locations, merging equal
 * certificates into one entry that remembers the key path of every copy. Remove() relies on those
 * paths to delete the copies in the view's own location. Changing the view or its stores reloads
 * the list, but the free function addCertificate() writes only to the registry, so an existing
 * view shows the addition after its next load.
 */
#include "platform/trust/system_store.h"

#include <algorithm>

#include "platform/registry/registry.h"
#include "platform/trust/certificate_store.h"

namespace nimbrel::platform::trust {

namespace {

// SystemCertificates is shared by the 32- and 64-bit views; the native one is used.
constexpr uint32_t kView = keyaccess::Wow64_64Key;

HKEY rootOf(StoreLocation location) {
  return location == StoreLocation::CurrentUser || location == StoreLocation::CurrentUserPolicy
             ? HKEY_CURRENT_USER
             : HKEY_LOCAL_MACHINE;
}

std::string locationName(StoreLocation location) {
  switch (location) {
    case StoreLocation::CurrentUser:
      return "the current user's store";
    case StoreLocation::CurrentUserPolicy:
      return "the current user's policy store";
    case StoreLocation::LocalMachine:
      return "the local machine's store";
    case StoreLocation::LocalMachinePolicy:
      return "the local machine's policy store";
  }
  // Reached only by a value outside the four enumerators.
  return {};
}

}  // namespace

// LocalMachinePolicy with "ROOT" gives HKEY_LOCAL_MACHINE and
// "SOFTWARE\Policies\Microsoft\SystemCertificates\ROOT". The path leaves out the root because the
// registry calls take it separately.
StoreKey storeKeyOf(StoreLocation location, std::string_view store) {
  const bool policy =
      location == StoreLocation::CurrentUserPolicy || location == StoreLocation::LocalMachinePolicy;
  const bool user = rootOf(location) == HKEY_CURRENT_USER;
  std::string path = user ? "Software\\" : "SOFTWARE\\";
  if (policy) path += "Policies\\";
  path += "Microsoft\\SystemCertificates\\" + std::string(store);
  return {rootOf(location), std::move(path)};
}

bool addCertificate(StoreLocation location, std::string_view store, std::string_view der) {
  // Parsing comes first so that bytes which are no certificate never create a key.
  if (!X509Certificate::fromDer(der)) return false;
  const StoreKey key = storeKeyOf(location, store);
  HKEY handle = 0;
  // The key name derives from the DER bytes, so adding the same certificate again addresses the
  // same key.
  if (regCreateKey(key.root, key.path + "\\Certificates\\" + sha1Thumbprint(der), 0,
                   keyaccess::AllAccess | kView, &handle) != regerr::Success)
    return false;
  RegKeyHandle owned(handle);
  const std::string blob = serializeElement(kCertPropCertificate, der);
  return regSetValue(handle, "Blob", regtype::Binary, blob.data(),
                     static_cast<uint32_t>(blob.size())) == regerr::Success;
}

void WinCertStorage::SetAccessType(StoreAccess access) {
  access_ = access;
  // locations() depends on access_, so the list read for the former view no longer applies.
  Load();
}

void WinCertStorage::SetSystemStores(std::vector<std::string> stores) {
  stores_ = std::move(stores);
  Load();
}

void WinCertStorage::AddSystemStore(std::string_view store) {
  stores_.emplace_back(store);
  Load();
}

// The order decides the list order within each store name, and the view's own location comes
// first.
std::vector<StoreLocation> WinCertStorage::locations() const {
  if (access_ == StoreAccess::LocalMachine)
    return {StoreLocation::LocalMachine, StoreLocation::LocalMachinePolicy};
  return {StoreLocation::CurrentUser, StoreLocation::CurrentUserPolicy, StoreLocation::LocalMachine,
          StoreLocation::LocalMachinePolicy};
}

// The one location Remove() may delete from; the policy locations are never returned.
StoreLocation WinCertStorage::ownLocation() const {
  return access_ == StoreAccess::LocalMachine ? StoreLocation::LocalMachine
                                              : StoreLocation::CurrentUser;
}

// Starts from an empty list, so earlier indexes and references from Certificates() do not survive
// a load. Keys that cannot be opened or read, and elements that do not parse, are passed over
// without an error.
void WinCertStorage::Load() {
  held_.clear();
  for (const std::string& store : stores_) {
    for (StoreLocation location : locations()) {
      const StoreKey key = storeKeyOf(location, store);
      const std::string folder = key.path + "\\Certificates";
      HKEY handle = 0;
      if (regOpenKey(key.root, folder, 0, keyaccess::Read | kView, &handle) != regerr::Success)
        continue;
      RegKeyHandle owned(handle);
      std::vector<std::string> names;
      if (regEnumKeys(handle, names) != regerr::Success) continue;
      for (const std::string& name : names) {
        HKEY element = 0;
        if (regOpenKey(handle, name, 0, keyaccess::QueryValue | kView, &element) != regerr::Success)
          continue;
        RegKeyHandle ownedElement(element);
        RegValue blob;
        if (regQueryValue(element, "Blob", blob) != regerr::Success) continue;
        auto der = serializedProperty(blob.data, kCertPropCertificate);
        if (!der) continue;
        auto certificate = X509Certificate::fromDer(*der);
        if (!certificate) continue;
        const std::string thumbprint = sha1Thumbprint(*der);
        // Keeps the key name as found, since deletion needs the real path, while merging goes by
        // the thumbprint computed from the bytes.
        const Copy copy{location, folder + "\\" + name};
        auto same = std::find_if(held_.begin(), held_.end(),
                                 [&](const Held& h) { return h.thumbprint == thumbprint; });
        if (same != held_.end()) {
          // A certificate in both the user's and the machine's ROOT becomes one entry with two
          // copies, counted once.
          same->copies.push_back(copy);
        } else {
          held_.push_back({std::move(*certificate), thumbprint, {copy}});
        }
      }
    }
  }
}

const X509Certificate& WinCertStorage::Certificates(int32_t index) const {
  if (index < 0 || index >= Count())
    throw EElCertStorageError("Certificate index out of bounds (" + std::to_string(index) + ")");
  // The reference points into held_, so it lasts only until the next load or removal.
  return held_[static_cast<size_t>(index)].certificate;
}

// Works through every copy before deciding the outcome. From the user's view, a certificate in the
// user's and the machine's store loses the user copy, keeps its list entry with the machine copy,
// and the call throws.
void WinCertStorage::Remove(int32_t index) {
  if (index < 0 || index >= Count())
    throw EElCertStorageError("Certificate index out of bounds (" + std::to_string(index) + ")");
  Held& held = held_[static_cast<size_t>(index)];
  const StoreLocation own = ownLocation();
  std::vector<Copy> left;
  std::string failure;
  for (const Copy& copy : held.copies) {
    if (copy.location != own) {
      left.push_back(copy);
      // Only the first foreign location is named, and it never replaces a deletion error; a
      // deletion error below does replace it.
      if (failure.empty())
        failure = "The certificate is held in " + locationName(copy.location) +
                  ", which this view cannot change";
      continue;
    }
    const long status = regDeleteKey(rootOf(copy.location), copy.keyPath, kView);
    // A key that is already gone counts as deleted, as when another program removed it after the
    // load.
    if (status != regerr::Success && status != regerr::FileNotFound) {
      left.push_back(copy);
      failure = "The certificate cannot be deleted from " + locationName(copy.location) +
                " (error " + std::to_string(status) + ")";
    }
  }
  if (left.empty()) {
    // Later entries move down by one, so a caller removing several should go from the highest
    // index to the lowest.
    held_.erase(held_.begin() + index);
    return;
  }
  // Recording what remains before throwing keeps a repeated call from trying the deleted copies
  // again.
  held.copies = std::move(left);
  throw EElCertStorageError(failure);
}

}  // namespace nimbrel::platform::trust
