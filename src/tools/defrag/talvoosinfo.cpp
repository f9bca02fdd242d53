#include "tools/defrag/talvoosinfo.h"

#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"

namespace nimbrel {

namespace {

constexpr uint32_t kPlatformWin9x = 1;
constexpr uint32_t kPlatformNT = 2;
constexpr size_t kServicePackChars = 128;

}  // namespace

TOsVer ClassifyOsVersion(uint32_t platformId, uint32_t major, uint32_t minor) {
  if (platformId == kPlatformWin9x && major == 4) {
    if (minor == 0) return TOsVer::vWin95;
    if (minor == 10) return TOsVer::vWin98;
    if (minor == 90) return TOsVer::vWinMe;
    return TOsVer::vWin95;
  }
  if (platformId != kPlatformNT) return TOsVer::vWin95;
  if (major == 3 && minor == 51) return TOsVer::vWinNT351;
  if (major == 4 && minor == 0) return TOsVer::vWinNT40;
  if (major == 5) {
    if (minor == 0) return TOsVer::vWin2000;
    if (minor == 1) return TOsVer::vWinXP;
    if (minor == 2) return TOsVer::vWin2003;
    return TOsVer::vWin95;
  }
  if (major == 6 && minor == 0) return TOsVer::vWinVista;
  if (major == 6 && minor == 1) return TOsVer::vWin7;
  // Windows 8, 8.1 and 10 are NT systems that the class list does not name: the newest NT class
  // fits them, where the zero value would class them with Windows 95.
  if (major > 6 || (major == 6 && minor >= 2)) return TOsVer::vWin7;
  return TOsVer::vWin95;
}

TFileSys FileSysOfName(std::string_view name) {
  if (name == "NTFS") return TFileSys::fsNTFS;
  if (name == "FAT12") return TFileSys::fsFAT12;
  if (name == "FAT") return TFileSys::fsFAT16;
  if (name == "FAT32") return TFileSys::fsFAT32;
  if (name == "CDFS") return TFileSys::fsCDFS;
  return TFileSys::fsUnknown;
}

TtalvoOSInfo::TtalvoOSInfo() {
  auto machine = platform::Machine::current();
  if (!machine) return;  // no version record: the version fields stay zero
  const platform::OsVersionRecord os =
      machine->inspect([](const platform::MachineState& s) { return s.os; });
  FPlatformID = os.platformId;
  FMajorVersion = os.major;
  FMinorVersion = os.minor;
  FOsVersion = ClassifyOsVersion(os.platformId, os.major, os.minor);
  FServPack = os.csdVersion.substr(0, kServicePackChars);
  if (os.platformId == kPlatformWin9x) FBuildNumber = os.build;
}

bool TtalvoOSInfo::GetVolumeInfo(std::string_view volume) {
  FFileSys = TFileSys::fsUnknown;
  FFreeSpace = -1;
  FTotalSpace = -1;
  std::string fileSystem;
  int64_t freeBytes = -1;
  int64_t totalBytes = -1;
  int32_t bytesPerCluster = -1;
  // One query gives the name, the sizes (64-bit on every version) and the cluster size; the
  // name is empty when the volume information itself failed.
  const bool read = GetVolumeSpaceInfo(volume, fileSystem, freeBytes, bytesPerCluster, totalBytes);
  if (fileSystem.empty()) return false;
  FFileSys = FileSysOfName(fileSystem);
  FClusterSize = bytesPerCluster;
  if (!read) return false;
  FFreeSpace = freeBytes;
  FTotalSpace = totalBytes;
  return true;
}

}  // namespace nimbrel
