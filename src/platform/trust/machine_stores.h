// The certificate stores of the current machine, as the trust checks of the program read them.
#pragma once

#include <memory>

#include "platform/trust/certificate_store.h"

namespace nimbrel::platform::trust {

//! The stores the program's trust checks use: unless another source is installed, the
//! SystemCertificates keys of the current machine's registry (HKLM and HKCU, with their policy
//! keys), read at each use.
std::shared_ptr<const CertificateStore> machineCertificateStore();
//! Installs another source of the stores (a test's memory store); nullptr goes back to the
//! machine's registry.
void setMachineCertificateStore(std::shared_ptr<const CertificateStore> store);

}  // namespace nimbrel::platform::trust
