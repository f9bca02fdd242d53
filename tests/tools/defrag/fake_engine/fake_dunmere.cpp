// A stand-in for the defragmentation engine library, built from the same calling convention
// (DefragEngineIntf.h) and placed as dunmere.dll beside the test binary, where the loader looks.
// It does nothing of its own: each call goes to the handler the test installs through
// FakeEngineSetHandler, on the calling (worker) thread, so a test plays the engine's part.
#include <mutex>
#include <string>

#include "engine/dunmere/DefragEngineIntf.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Handler = int32_t (*)(int32_t ordinal, const void* arguments);

std::mutex gMutex;
Handler gHandler = nullptr;
std::string gMachineFolder;
int gSetups = 0;

}  // namespace

FAKE_EXPORT void DefragEngineSetup(const char* machineFolder) {
  std::lock_guard lock(gMutex);
  gMachineFolder = machineFolder != nullptr ? machineFolder : "";
  ++gSetups;
}

FAKE_EXPORT int32_t DefragEngineCall(int32_t ordinal, const void* arguments) {
  Handler handler = nullptr;
  {
    std::lock_guard lock(gMutex);
    handler = gHandler;
  }
  return handler != nullptr ? handler(ordinal, arguments) : dunmere::E_NOINTERFACE;
}

//! The test's engine.
FAKE_EXPORT void FakeEngineSetHandler(Handler handler) {
  std::lock_guard lock(gMutex);
  gHandler = handler;
}

//! The folder the last DefragEngineSetup handed over, and how many there were.
FAKE_EXPORT const char* FakeEngineMachineFolder(int* setups) {
  std::lock_guard lock(gMutex);
  if (setups != nullptr) *setups = gSetups;
  return gMachineFolder.c_str();
}
