/*
 * Keeps one error number per thread, starting at 0, so needs no lock.
 */
#include "platform/last_error.h"

namespace nimbrel::platform {

namespace {
thread_local uint32_t tLastError = 0;
}  // namespace

uint32_t getLastError() { return tLastError; }

void setLastError(uint32_t error) { tLastError = error; }

}  // namespace nimbrel::platform
