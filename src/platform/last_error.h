// The calling thread's last Win32 error (GetLastError / SetLastError), for the calls of this layer
// that answer failure as Windows does: a plain result (false, 0, nullptr) and the reason kept
// per thread.
#pragma once

#include <cstdint>

namespace nimbrel::platform {

//! GetLastError: the error number the calling thread's last failing call of the layer set.
uint32_t getLastError();
//! SetLastError.
void setLastError(uint32_t error);

}  // namespace nimbrel::platform
