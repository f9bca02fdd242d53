/*
 * Decides whether a volume may be written, testing the system drive, then the host's mounts, then
 * the volume lock. The first refusal ends the call, so the lock is attempted only after the other
 * tests pass.
 */
#include "helpers/disk/VolumeWriteLock.h"

#include <cctype>
#include <string>

#include "helpers/disk/VolumeHandle.h"
#include "platform/machine.h"

namespace nimbrel {

std::unique_ptr<platform::VolumeLock> LockVolumeForWriting(char letter,
                                                           const std::filesystem::path& image,
                                                           TVolumeWriteRefusal& why,
                                                           TVolumeWriter writer) {
  // toupper is undefined for negative values, hence the cast to unsigned char.
  const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
  const auto machine = platform::Machine::current();
  const std::string systemRoot =
      machine ? machine->inspect([](const platform::MachineState& s) { return s.systemRoot; })
              : std::string();
  // With a system root of C:\Windows, letter c is refused to an exclusive writer; an online writer
  // skips this test. Without a machine the root is empty and nothing is refused here.
  if (writer == TVolumeWriter::Exclusive && !systemRoot.empty() &&
      upper(systemRoot[0]) == upper(letter)) {
    why = TVolumeWriteRefusal::SystemDrive;
    return nullptr;
  }
  if (IsMountedByHost(image)) {
    why = TVolumeWriteRefusal::HostMounted;
    return nullptr;
  }
  platform::VolumeLockError error = platform::VolumeLockError::None;
  auto lock = platform::VolumeLock::tryAcquire(letter, &error);
  // Also set on success, so a reason left from an earlier call is cleared.
  why = lock                                       ? TVolumeWriteRefusal::None
        : error == platform::VolumeLockError::Held ? TVolumeWriteRefusal::HeldElsewhere
                                                   : TVolumeWriteRefusal::Unusable;
  return lock;
}

}  // namespace nimbrel
