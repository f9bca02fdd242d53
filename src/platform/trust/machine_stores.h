// The certificate stores of the current machine, as the trust checks of the program read them.
#pragma once

#include <memory>

#include "platform/trust/certificate_store.h"

namespace nimbrel::platform::trust {

//! The stores the program's trust checks use. Until a source is installed this is an empty
//! store, so that nothing chains to a trusted root.
std::shared_ptr<const CertificateStore> machineCertificateStore();
//! Installs the stores' source (the registry layer's SystemCertificates keys, or a test's
//! memory store); nullptr goes back to the empty store.
void setMachineCertificateStore(std::shared_ptr<const CertificateStore> store);

}  // namespace nimbrel::platform::trust
