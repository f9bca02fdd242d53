#include "platform/trust/machine_stores.h"

#include <mutex>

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

}  // namespace

std::shared_ptr<const CertificateStore> machineCertificateStore() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.store) s.store = std::make_shared<MemoryCertificateStore>();
  return s.store;
}

void setMachineCertificateStore(std::shared_ptr<const CertificateStore> store) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.store = std::move(store);
}

}  // namespace nimbrel::platform::trust
