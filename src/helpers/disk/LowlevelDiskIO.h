// Whole-sector reads and writes on a volume of the machine, addressed by drive number (1 is A,
// 2 is B, 3 is C ...) and sector number. One volume handle stays open between calls; asking for
// another drive closes it first. The volume opens read-only and is reopened for writing only when
// a write is asked for; a write to an image the host has mounted is refused (ECannotOpenDrive).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helpers/disk/VolumeHandle.h"

namespace nimbrel {

//! Base of the sector layer's exceptions.
class EDiskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
//! "You need administrator privileges!"
class ENeedAdminPrivileges : public EDiskError {
 public:
  ENeedAdminPrivileges() : EDiskError("You need administrator privileges!") {}
};
//! "Unable to open drive %s: Failed with message: %s"
class ECannotOpenDrive : public EDiskError {
 public:
  using EDiskError::EDiskError;
};
//! "Unable to read sector %d from drive %s: Failed with message: %s"
class EReadError : public EDiskError {
 public:
  using EDiskError::EDiskError;
};

//! The EReadError text of a sector, a drive letter and a system message.
std::string ReadErrorText(int64_t startSector, char letter, std::string_view systemMessage);

//! Drive letter of a drive number (1 -> 'A'); '?' outside 1..26.
char DriveLetter(uint8_t drive);

//! Access rights and share modes of a volume open, as Windows numbers them.
namespace volumeaccess {
constexpr uint32_t GenericRead = 0x80000000;
constexpr uint32_t GenericWrite = 0x40000000;
constexpr uint32_t FileShareRead = 0x1;
constexpr uint32_t FileShareWrite = 0x2;
}  // namespace volumeaccess

//! True when the first character of path names a CD-ROM drive of the machine.
bool IsCDROMDrive(std::string_view path);
//! Access and share mode of a volume: read-only with read sharing for a CD-ROM under Windows
//! NT 4, read-write with read-write sharing otherwise.
void GetVolumeOpenModes(uint32_t& access, uint32_t& shareMode, bool isCDROM);

//! The cached handle of drive, opening it when needed (for writing when forWrite); nullptr
//! when it cannot be opened (the next call tries again). Raises nothing.
TVolumeHandle* OpenVolume(uint8_t drive, bool forWrite = false);
//! Closes the cached handle and empties the cache.
void CloseCachedVolume();
//! Flushes drive's volume; keeps the cached handle when it is drive's, else opens, flushes and
//! closes, leaving no handle cached. Failures are ignored.
void FlushVolume(uint8_t drive);

//! Reads count sectors of sectorSize bytes from startSector into buffer (count x sectorSize
//! bytes). True on success; raises ENeedAdminPrivileges, ECannotOpenDrive or EReadError.
bool ReadSectors(uint8_t drive, uint16_t count, void* buffer, uint32_t sectorSize,
                 int64_t startSector);
//! ReadSectors with 512-byte sectors.
bool ReadSectors(uint8_t drive, uint16_t count, void* buffer, int64_t startSector);
//! Writes count sectors from buffer; same rules and exceptions as ReadSectors.
bool WriteSectors(uint8_t drive, uint16_t count, const void* buffer, uint32_t sectorSize,
                  int64_t startSector);
//! WriteSectors with 512-byte sectors.
bool WriteSectors(uint8_t drive, uint32_t startSector, uint16_t count, const void* buffer);

//! Diagnostics: how many times a volume was opened, and how many bounce buffers are live.
uint64_t VolumeOpenCount();
int64_t LiveBounceBuffers();

}  // namespace nimbrel
