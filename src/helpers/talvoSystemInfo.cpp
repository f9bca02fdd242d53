/*
 * Works out which Windows the current machine runs, how much memory it has and how its volumes are
 * laid out. InitSystemInfo stores the version and the 64-bit flag in two atomics, and the range
 * tests read the version, so they answer false until it has run. GetDriveFormat and GetClusterSize
 * both go through GetVolumeSpaceInfo, which takes the cluster size from the drive image's boot
 * sector or, failing that, from the host file system that holds the drive's folder.
 */
#include "helpers/talvoSystemInfo.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "helpers/talvoSystemTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

std::atomic<TOSVersion> gOSVersion{TOSVersion::osUnknown};
std::atomic<bool> gIsWindows64Bit{false};

constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWindows = 1;  // the Windows 9x family
constexpr uint32_t kPlatformNT = 2;
constexpr uint32_t kWorkstation = 1;

// Both ends count. The test follows the order of the enumerators, so a version added to TOSVersion
// must go in at its place in that order; osUnknown sorts below every range used here.
bool inRange(TOSVersion v, TOSVersion first, TOSVersion last) { return v >= first && v <= last; }

}  // namespace

TOSVersion DetectOSVersion(const platform::OsVersionRecord& r) {
  using enum TOSVersion;
  const bool workstation = r.productType == kWorkstation;
  // Windows 9x puts a space before the letter, as in " B", so the second character is tested.
  // Shorter strings give NUL, which matches no letter.
  const char sp = r.csdVersion.size() > 1 ? r.csdVersion[1] : '\0';
  switch (r.platformId) {
    case kPlatformWin32s:
      return osWin32s;
    case kPlatformWindows:
      if (r.major == 4 && r.minor == 0) return sp == 'C' || sp == 'B' ? osWin95OSR2 : osWin95;
      if (r.major == 4 && r.minor == 10) return sp == 'A' ? osWin98SE : osWin98;
      if (r.major == 4 && r.minor == 90) return osWinME;
      return osUnknown;
    case kPlatformNT:
      // 6.4 was the number of early Windows 10 previews. The product type is not looked at, so a
      // server with 10.0 is osWin10 too.
      if ((r.major == 10 && r.minor == 0) || (r.major == 6 && r.minor == 4)) return osWin10;
      if (r.major == 6 && r.minor == 3) return workstation ? osWin81 : osUnknown;
      if (r.major == 6 && r.minor == 2) return workstation ? osWin8 : osUnknown;
      if (r.major == 6 && r.minor == 1) return workstation ? osWin7 : osUnknown;
      if (r.major == 6 && r.minor == 0) return workstation ? osWinVista : osWinServer2008;
      // The 64-bit Windows XP reports 5.2 like Server 2003; only the product type tells them
      // apart.
      if (r.major == 5 && r.minor == 2) return workstation ? osWinXP : osWinServer2003;
      if (r.major == 5 && r.minor == 1) return osWinXP;
      if (r.major == 5 && r.minor == 0) return osWin2000;
      // 3.51 and 4.0 both end here as osWinNT; osWinNT351 is never returned and only serves as a
      // bound in comparisons.
      if (r.major < 5) return osWinNT;
      return osUnknown;
    default:
      return osUnknown;
  }
}

void InitSystemInfo() {
  const platform::MachineState state = platform::Machine::current()->state();
  const TOSVersion version = DetectOSVersion(state.os);
  gOSVersion = version;
  gIsWindows64Bit = inRange(version, TOSVersion::osWinXP, TOSVersion::osWin10) && state.os.is64Bit;
  LogFmt("Os Version Major:[%d]  Minor:[%d]", state.os.major, state.os.minor);
  // Must come after gOSVersion is stored: it calls IsSystemAccount, which picks its test through
  // IsVistaOrLater. With the version still osUnknown, a Windows 10 machine would be judged by its
  // user SID and not by runningAsSystem.
  InitSystemTools();
}

TOSVersion GetOSVersion() { return gOSVersion.load(); }
bool IsWindows64Bit() { return gIsWindows64Bit.load(); }

bool IsWinNTFamily() {
  return inRange(GetOSVersion(), TOSVersion::osWinNT351, TOSVersion::osWin10);
}
bool IsVistaOrLater() {
  return inRange(GetOSVersion(), TOSVersion::osWinVista, TOSVersion::osWin10);
}
bool IsWin7OrLater() { return inRange(GetOSVersion(), TOSVersion::osWin7, TOSVersion::osWin10); }

// Goes by the major number alone and needs no InitSystemInfo. A 6.1 record that is not a
// workstation is osUnknown to IsVistaOrLater but true here.
bool IsNT6OrLater() { return platform::Machine::current()->state().os.major >= 6; }

bool GetMemoryStatus(TMemoryStatusEx& status) {
  const auto [offline, m] = platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return std::pair(s.offline, s.memory); });
  // Cleared before the offline test, so a failed call leaves zeros and not the caller's old
  // figures.
  status = TMemoryStatusEx{};
  if (offline) return false;
  status.dwMemoryLoad = m.memoryLoad;
  status.ullTotalPhys = m.totalPhys;
  status.ullAvailPhys = m.availPhys;
  status.ullTotalPageFile = m.totalPageFile;
  status.ullAvailPageFile = m.availPageFile;
  status.ullTotalVirtual = m.totalVirtual;
  status.ullAvailVirtual = m.availVirtual;
  return true;
}

// ---- Volumes ------------------------------------------------------------------------------

namespace {

using nimbrel::platform::le16;
using nimbrel::platform::le32;
using nimbrel::platform::le64;
// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// The name at byte 3 picks the layout; a sector that is neither exFAT nor NTFS is read as FAT.
// Every offset used lies inside the first 512 bytes, so the one size check covers all the reads.
std::optional<TVolumeGeometry> ParseBootSectorGeometry(const uint8_t* data, size_t size) {
  constexpr size_t kSector = 512;
  if (data == nullptr || size < kSector) return std::nullopt;
  TVolumeGeometry g;
  if (std::memcmp(data + 3, "EXFAT   ", 8) == 0) {
    // exFAT is handled before the check of byte 11 because it keeps that area zero. Both sizes are
    // shifts: 9 and 3 mean 512-byte sectors and 8 sectors per cluster, or 4096 bytes. Together
    // they may reach 25, a 32 MB cluster.
    const uint8_t bytesShift = data[108];
    const uint8_t clusterShift = data[109];
    if (bytesShift < 9 || bytesShift > 12 || clusterShift > 25 - bytesShift) return std::nullopt;
    g.bytesPerSector = 1u << bytesShift;
    g.sectorsPerCluster = 1u << clusterShift;
    g.totalClusters = le32(data + 92);
    return g;
  }
  g.bytesPerSector = le16(data + 11);
  if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !isPowerOfTwo(g.bytesPerSector)) {
    return std::nullopt;
  }
  const uint8_t spc = data[13];
  if (std::memcmp(data + 3, "NTFS    ", 8) == 0) {
    // Values above 0x80 give the cluster size as a negative power of two.
    if (spc <= 0x80) {
      g.sectorsPerCluster = spc;
    } else {
      // 0xF4 is 244, so the shift is 12 and a cluster has 4096 sectors, or 2 MB with 512-byte
      // sectors.
      const unsigned shift = 256u - spc;
      if (shift > 16) return std::nullopt;
      g.sectorsPerCluster = 1u << shift;
    }
    // Also rejects a count of 0, which would be the divisor below.
    if (!isPowerOfTwo(g.sectorsPerCluster)) return std::nullopt;
    g.totalClusters = le64(data + 0x28) / g.sectorsPerCluster;
    return g;
  }
  // FAT12, FAT16 and FAT32.
  if (!isPowerOfTwo(spc)) return std::nullopt;
  g.sectorsPerCluster = spc;
  const uint32_t reserved = le16(data + 14);
  const uint32_t fats = data[16];
  const uint32_t rootEntries = le16(data + 17);
  const uint32_t total16 = le16(data + 19);
  const uint32_t fatSize16 = le16(data + 22);
  // A zero 16-bit field means that the 32-bit one holds the value; the FAT size works the same
  // way.
  const uint64_t totalSectors = total16 != 0 ? total16 : le32(data + 32);
  const uint64_t fatSize = fatSize16 != 0 ? fatSize16 : le32(data + 36);
  if (reserved == 0 || fats == 0 || totalSectors == 0 || fatSize == 0) return std::nullopt;
  const uint64_t rootSectors =
      (static_cast<uint64_t>(rootEntries) * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  const uint64_t metadata = reserved + fats * fatSize + rootSectors;
  // Keeps the unsigned subtraction below from wrapping. A 1.44 MB floppy has 2880 sectors: 1
  // reserved, 2 FATs of 9 and 224 root entries (14 sectors) make 33 of metadata, which leaves 2847
  // clusters of one sector.
  if (metadata >= totalSectors) return std::nullopt;
  g.totalClusters = (totalSectors - metadata) / spc;
  return g;
}

namespace {

//! The geometry of the drive of root: from its image's boot sector, else from the file system
//! that holds its folder.
std::optional<TVolumeGeometry> driveGeometry(const platform::DriveEntry& drive) {
  auto machine = platform::Machine::current();
  if (!drive.image.empty()) {
    const std::filesystem::path image = machine->root() / drive.image;
    // A symbolic link as the last part of the path fails to open. That, a short read or a sector
    // the parser rejects is not an error: the folder is tried next.
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      uint8_t sector[512];
      const ssize_t n = ::pread(fd, sector, sizeof sector, 0);
      ::close(fd);
      if (n > 0) {
        if (auto g = ParseBootSectorGeometry(sector, static_cast<size_t>(n))) return g;
      }
    }
  }
  if (!drive.folder.empty()) {
    struct statvfs vfs {};
    const std::filesystem::path folder = machine->root() / drive.folder;
    // The lower bound keeps sectorsPerCluster from becoming 0. An f_frsize of 4096 gives 8 sectors
    // per cluster, and a totalBytes set on the drive replaces the host's block count.
    if (::statvfs(folder.c_str(), &vfs) == 0 && vfs.f_frsize >= 512) {
      TVolumeGeometry g;
      g.bytesPerSector = 512;
      g.sectorsPerCluster = static_cast<uint32_t>(vfs.f_frsize / 512);
      g.totalClusters = drive.totalBytes ? *drive.totalBytes / vfs.f_frsize : vfs.f_blocks;
      return g;
    }
  }
  return std::nullopt;
}

}  // namespace

bool GetVolumeSpaceInfo(std::string_view root, std::string& fileSystemName, int64_t& freeBytes,
                        int32_t& bytesPerCluster, int64_t& totalBytes, uint64_t* totalClusters) {
  fileSystemName.clear();
  freeBytes = -1;
  totalBytes = -1;
  if (totalClusters) *totalClusters = 0;
  std::error_code ec;
  auto info = platform::volumeInformation(root, ec);
  if (!info || root.empty()) return false;
  fileSystemName = info->fileSystem;

  auto drive = platform::Machine::current()->drive(root[0]);
  std::optional<TVolumeGeometry> geometry;
  if (drive) geometry = driveGeometry(*drive);
  if (geometry) {
    const uint64_t size =
        static_cast<uint64_t>(geometry->bytesPerSector) * geometry->sectorsPerCluster;
    bytesPerCluster = size <= INT32_MAX ? static_cast<int32_t>(size) : -1;
    if (totalClusters) *totalClusters = geometry->totalClusters;
  } else {
    bytesPerCluster = -1;
  }

  auto space = platform::diskFreeSpace(root, ec);
  // Failing here leaves the name, cluster size and cluster count filled in; only the two sizes
  // stay at -1.
  if (!space) return false;
  freeBytes = static_cast<int64_t>(space->freeBytesAvailable);
  totalBytes = static_cast<int64_t>(space->totalBytes);
  return true;
}

bool GetDriveFormat(std::string_view root, TDriveFormat& format, int64_t& freeBytes,
                    int32_t& bytesPerCluster, int64_t& totalBytes) {
  std::string name;
  uint64_t clusters = 0;
  if (!GetVolumeSpaceInfo(root, name, freeBytes, bytesPerCluster, totalBytes, &clusters)) {
    return false;
  }
  if (name == "NTFS") {
    format = TDriveFormat::dfNTFS;
  } else if (name == "FAT12") {
    format = TDriveFormat::dfFAT12;
  } else if (name == "FAT") {
    // The cluster count comes with the free space; without it the volume stays FAT16.
    format = clusters != 0 && clusters <= 4086 ? TDriveFormat::dfFAT12 : TDriveFormat::dfFAT16;
  } else if (name == "FAT32") {
    format = TDriveFormat::dfFAT32;
  } else if (name == "CDFS" || name == "UDF") {
    format = TDriveFormat::dfCDFS;
  } else if (platform::iequals(name, "EXFAT")) {
    format = TDriveFormat::dfExFAT;
  } else {
    format = TDriveFormat::dfRAW;
  }
  return true;
}

uint32_t GetClusterSize(std::string_view path) {
  if (path.empty()) return 0;
  const std::string root = std::string(1, path[0]) + ":\\";
  std::string name;
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  int32_t bytesPerCluster = -1;
  if (!GetVolumeSpaceInfo(root, name, freeBytes, bytesPerCluster, totalBytes)) return 0;
  return bytesPerCluster > 0 ? static_cast<uint32_t>(bytesPerCluster) : 0;
}

bool IsFileDataResident(std::string_view path) {
  auto info = platform::fileInfo(path);
  if (!info || (info->attributes & platform::fileattr::Directory) != 0) return false;
  // An empty file has no data to place, so this holds on every file system and the volume is not
  // asked.
  if (info->size == 0) return true;
  std::error_code ec;
  // The first three characters, such as C:\, are taken as the volume root. The answer rests on the
  // size alone; the file record itself is not read.
  auto volume = platform::volumeInformation(path.substr(0, 3), ec);
  constexpr uint64_t kResidentLimit = 700;  // what fits in a 1 KB file record beside its header
  return volume && volume->fileSystem == "NTFS" && info->size <= kResidentLimit;
}

int DetailImageIndexOf(std::string_view name) {
  for (size_t i = 0; i < std::size(kDetailImageNames); ++i) {
    if (kDetailImageNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace nimbrel
