// What the program knows about the examined machine's Windows: its version (from machine.json's
// version record), whether it is 64-bit, its memory status, and the format, size and cluster
// size of its volumes.
//
// The version, the 64-bit flag and the system-account flag are fixed once a machine is current:
// main and tests call InitSystemInfo() after Machine::setCurrent (it also sets the flag of
// talvoSystemTools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace nimbrel {

//! Windows versions, compared by ordinal.
enum class TOSVersion : uint8_t {
  osUnknown,
  osWin32s,
  osWin95,
  osWin95OSR2,
  osWin98,
  osWin98SE,
  osWinME,
  osWinNT351,
  osWinNT,
  osWin2000,
  osWinXP,
  osWinServer2003,
  osWinVista,
  osWinServer2008,
  osWin7,
  osWin8,
  osWin81,
  osWin10,
};

//! Volume formats (GetDriveFormat gives dfFAT12, dfFAT16, dfFAT32, dfNTFS, dfCDFS, dfRAW and
//! dfExFAT).
enum class TDriveFormat : uint8_t {
  dfFAT12,
  dfFAT16,
  dfFAT32,
  dfNTFS,
  dfCDFS,
  dfUDF,
  dfRAW,
  dfUnknown,
  dfDevice,
  dfExFAT,
};

//! MEMORYSTATUSEX: sizes in bytes.
struct TMemoryStatusEx {
  uint32_t dwLength = 64;
  uint32_t dwMemoryLoad = 0;
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};

//! The Windows version of a version record (platform, version and product type).
TOSVersion DetectOSVersion(const platform::OsVersionRecord& record);

//! Reads the current machine's version record into the globals below and sets
//! RunningAsSystemAccount (talvoSystemTools). Call it after a machine is made current.
void InitSystemInfo();

//! The global version (osUnknown before InitSystemInfo).
TOSVersion GetOSVersion();
//! The native processor is x64 or Itanium; only determined from osWinXP on, false otherwise.
bool IsWindows64Bit();
//! The version falls in osWinNT351 .. osWin10.
bool IsWinNTFamily();
//! osWinVista .. osWin10.
bool IsVistaOrLater();
//! osWin7 .. osWin10.
bool IsWin7OrLater();
//! Asks the machine directly: the major version is 6 or higher.
bool IsNT6OrLater();

//! The machine's memory status. False, with every figure 0, when the machine has none: an
//! installation that is not running (machine.json "offline") measures no memory.
bool GetMemoryStatus(TMemoryStatusEx& status);

//! The geometry of a volume read from its first sector.
struct TVolumeGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t totalClusters = 0;
};
//! Reads the geometry from a FAT, exFAT or NTFS boot sector; nullopt when the bytes are too few
//! or the fields do not describe a volume.
std::optional<TVolumeGeometry> ParseBootSectorGeometry(const uint8_t* data, size_t size);

//! The file-system name, the free bytes of the caller and the size of the volume of root; the
//! sizes start at -1 and the name empty. bytesPerCluster is -1 when the cluster size cannot be
//! read and is left untouched when the volume information fails. True when the volume
//! information and the free space were read. totalClusters (when given) receives the cluster
//! count, 0 when unknown.
bool GetVolumeSpaceInfo(std::string_view root, std::string& fileSystemName, int64_t& freeBytes,
                        int32_t& bytesPerCluster, int64_t& totalBytes,
                        uint64_t* totalClusters = nullptr);
//! GetVolumeSpaceInfo and the format its file-system name gives: "NTFS"; "FAT12"; "FAT" (FAT12
//! when the volume has at most 4,086 clusters, else FAT16); "FAT32"; "CDFS" and "UDF" (both
//! dfCDFS); "EXFAT" in any case; anything else dfRAW. Names other than EXFAT compare with exact
//! case. format is unchanged when the result is false.
bool GetDriveFormat(std::string_view root, TDriveFormat& format, int64_t& freeBytes,
                    int32_t& bytesPerCluster, int64_t& totalBytes);
//! The bytes per cluster of the drive of path; 0 when it cannot be read.
uint32_t GetClusterSize(std::string_view path);
//! True when the file owns no clusters of its own (its data lives in the file-system record, or
//! it is empty). Here: a file of an NTFS drive whose size fits in a file record (up to 700
//! bytes), or an empty file; false for a path that cannot be read.
bool IsFileDataResident(std::string_view path);

//! The report-detail image names, index 0 to 9.
inline constexpr std::string_view kDetailImageNames[10] = {"STATUS_COMPLETE",
                                                           "STATUS_SKIPPED",
                                                           "STATUS_CANCELED",
                                                           "SEARCH_MALWARE_WKL",
                                                           "SEARCH_ADWARE_WKL",
                                                           "SEARCH_KEYLOGGER_WKL",
                                                           "SEARCH_OTHER_PARASITE_WKL",
                                                           "_LEGEND_DANGEROUS_ICON_WKL",
                                                           "_LEGEND_UNNECESSARY_ICON_WKL",
                                                           "SECTORIONDRIVEIMAGE"};
//! The index of name in the report-detail image table (exact comparison), or -1.
int DetailImageIndexOf(std::string_view name);

}  // namespace nimbrel
