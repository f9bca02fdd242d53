#include "platform/atomic_file.h"
#include "platform/machine.h"

namespace nimbrel::platform {

void createMachineFromTemplate(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "run");
  MachineState state;
  DriveEntry c;
  c.letter = 'C';
  c.folder = "drives/C";
  c.fileSystem = "NTFS";
  c.serial = 0x5A3C19E2;
  state.drives.push_back(c);
  std::filesystem::create_directories(root / c.folder);
  if (!std::filesystem::exists(root / "machine.json")) {
    nlohmann::json j = state;
    writeFileAtomically(root / "machine.json", j.dump(2) + "\n");
  }
}

}  // namespace nimbrel::platform
