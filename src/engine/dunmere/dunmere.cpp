// The library's two exports: the set-up entry the loader calls with the current machine's folder,
// and the one entry that answers ordinals 1-6.
#include <exception>

#include "engine/dunmere/DefragEngine.h"
#include "platform/machine.h"

#define DUNMERE_EXPORT extern "C" __attribute__((visibility("default")))

DUNMERE_EXPORT void DefragEngineSetup(const char* machineFolder) {
  // Without a machine (none given, or one that cannot be opened) every call ends with error 8.
  std::shared_ptr<nimbrel::platform::Machine> machine;
  try {
    if (machineFolder != nullptr) machine = nimbrel::platform::Machine::open(machineFolder);
  } catch (const std::exception&) {
    machine.reset();
  }
  dunmere::SetNoMachine(machine == nullptr);
  nimbrel::platform::Machine::setCurrent(std::move(machine));
}

DUNMERE_EXPORT int32_t DefragEngineCall(int32_t ordinal, const void* arguments) {
  if (arguments == nullptr) return dunmere::E_NOINTERFACE;
  const auto request = [&] { return *static_cast<const dunmere::TEngineRequest*>(arguments); };
  const auto ssd = [&] { return *static_cast<const dunmere::TSSDRequest*>(arguments); };
  try {
    switch (ordinal) {
      case 1:
        dunmere::AnalyzeFiles(request());
        return dunmere::S_OK;
      case 2:
        dunmere::AnalyzeVolume(request());
        return dunmere::S_OK;
      case 3:
        dunmere::DefragFiles(request());
        return dunmere::S_OK;
      case 4:
        dunmere::DefragVolume(request());
        return dunmere::S_OK;
      case 5:
        dunmere::ScanSSD(ssd());
        return dunmere::S_OK;
      case 6:
        dunmere::TrimSSD(ssd());
        return dunmere::S_OK;
      default:
        return dunmere::E_NOINTERFACE;
    }
  } catch (...) {
    return static_cast<int32_t>(0x8000FFFF);  // E_UNEXPECTED; the terminal callback was sent
  }
}
