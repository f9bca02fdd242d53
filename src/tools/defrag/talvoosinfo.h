// The Windows version class and the facts of one volume, as the cluster map asks for them:
// TtalvoOSInfo classifies the examined machine's version when it is made, and reads the file
// system, free and total bytes and cluster size of a volume on request.
//
// Windows 8 and later (NT 6.2 and up) are classed as vWin7, the newest NT class; sizes are
// 64-bit on every path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

enum class TOsVer : uint8_t {
  vWin95,
  vWin98,
  vWinMe,
  vWinNT351,
  vWinNT40,
  vWin2000,
  vWinXP,
  vWin2003,
  vWinVista,
  vWinServer2008,
  vWin7,
};

enum class TFileSys : uint8_t { fsUnknown, fsNTFS, fsFAT12, fsFAT16, fsFAT32, fsCDFS };

//! The class of a version record: platform 1 (9x) 4.0, 4.10, 4.90; platform 2 (NT) 3.51 to 6.1 by
//! the table, 6.2 and later vWin7; anything else vWin95.
TOsVer ClassifyOsVersion(uint32_t platformId, uint32_t major, uint32_t minor);
//! "NTFS", "FAT12", "FAT" (FAT16), "FAT32" and "CDFS" by exact name; anything else fsUnknown.
TFileSys FileSysOfName(std::string_view name);

class TtalvoOSInfo {
 public:
  //! Reads the current machine's version record; without a machine every field stays zero.
  TtalvoOSInfo();

  TOsVer OsVersion() const { return FOsVersion; }
  //! The service-pack text (at most 128 characters).
  const std::string& ServPack() const { return FServPack; }
  //! The build number on the Windows 9x platform; 0 on NT.
  int64_t BuildNumber() const { return FBuildNumber; }
  //! Free bytes of the last volume read (available to the caller); -1 before a successful read.
  int64_t FreeSpace() const { return FFreeSpace; }
  int64_t TotalSpace() const { return FTotalSpace; }
  //! Bytes per cluster of the last volume read; -1 when unknown.
  int32_t ClusterSize() const { return FClusterSize; }
  TFileSys FileSystem() const { return FFileSys; }
  uint32_t PlatformID() const { return FPlatformID; }
  uint32_t MajorVersion() const { return FMajorVersion; }
  uint32_t MinorVersion() const { return FMinorVersion; }

  //! Reads one volume ("C:\"): true when the free and total space could be read. The file system
  //! is fsUnknown and the sizes -1 when the volume information fails.
  bool GetVolumeInfo(std::string_view volume);

 private:
  TOsVer FOsVersion = TOsVer::vWin95;
  std::string FServPack;
  int64_t FBuildNumber = 0;
  int64_t FFreeSpace = -1;
  int64_t FTotalSpace = -1;
  int32_t FClusterSize = -1;
  TFileSys FFileSys = TFileSys::fsUnknown;
  uint32_t FPlatformID = 0;
  uint32_t FMajorVersion = 0;
  uint32_t FMinorVersion = 0;
};

}  // namespace nimbrel
