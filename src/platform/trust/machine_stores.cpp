/*
 * Holds one certificate source for the whole process behind a mutex. The getter builds the
 * registry-backed source when the slot is empty, and the setter replaces it or, with null, empties
 * it for the next getter call to refill. Callers share ownership, so a source already handed out
 * outlives its replacement. The registry callbacks ask for MachineRegistry::current() on each call
 * instead of keeping the one present when the source was built.
 */
#include "platform/trust/machine_stores.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel::platform::trust {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const CertificateStore> store;
};

Slot& slot() {
  static Slot s;
  return s;
}

// "HKLM\..." and "HKCU\..." to a root key and the path below it.
std::optional<std::pair<HKEY, std::string>> splitRoot(const std::string& keyPath) {
  // Five is the length of "HKLM\", so "HKLM\SOFTWARE\X" gives HKEY_LOCAL_MACHINE and "SOFTWARE\X".
  // Other roots give nullopt, which the callbacks answer as an absent key.
  if (istartsWith(keyPath, "HKLM\\")) return std::pair{HKEY_LOCAL_MACHINE, keyPath.substr(5)};
  if (istartsWith(keyPath, "HKCU\\")) return std::pair{HKEY_CURRENT_USER, keyPath.substr(5)};
  return std::nullopt;
}

// The stores of the current machine's registry. SystemCertificates is shared by the 32-bit and
// 64-bit views, so the native view is read.
std::shared_ptr<const CertificateStore> registryStores() {
  RegistryStoreAccess access;
  access.subkeys = [](const std::string& keyPath) {
    std::vector<std::string> names;
    auto where = splitRoot(keyPath);
    auto registry = MachineRegistry::current();
    if (!where || !registry) return names;
    if (registry->subKeyNames(where->first, where->second, false, names) != regerr::Success) {
      // Drops names gathered before a failure, so no partial list gets out.
      names.clear();
    }
    return names;
  };
  access.binaryValue = [](const std::string& keyPath,
                          const std::string& name) -> std::optional<std::string> {
    auto where = splitRoot(keyPath);
    auto registry = MachineRegistry::current();
    if (!where || !registry) return std::nullopt;
    RegValue value;
    if (registry->getValue(where->first, where->second, false, name, value) != regerr::Success) {
      return std::nullopt;
    }
    return value.data;
  };
  return std::make_shared<RegistryCertificateStore>(std::move(access));
}

}  // namespace

std::shared_ptr<const CertificateStore> machineCertificateStore() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // Testing and filling under one lock keeps two first callers from building separate sources.
  if (!s.store) s.store = registryStores();
  return s.store;
}

void setMachineCertificateStore(std::shared_ptr<const CertificateStore> store) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
}

}  // namespace nimbrel::platform::trust
