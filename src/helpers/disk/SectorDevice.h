// Where the FAT and NTFS readers get their sectors: a drive of the machine through the sector
// layer, an open volume handle, or bytes in memory (fuzzing, tests). Every reader goes through
// this one read(offset, length) seam, so a fuzzer's bytes are the disk image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "helpers/disk/LowlevelDiskIO.h"

namespace nimbrel {

class TSectorDevice {
 public:
  virtual ~TSectorDevice() = default;
  //! Reads count sectors of sectorSize bytes at startSector; raises EReadError (or the sector
  //! layer's other exceptions) when they cannot all be read.
  virtual void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) = 0;
  //! Writes count sectors; raises EReadError when they cannot all be written.
  virtual void Write(int64_t startSector, uint32_t count, uint32_t sectorSize,
                     const void* buffer) = 0;
  //! Flushes written sectors to the disk.
  virtual void Flush() {}
  //! The drive number (1 is A), 0 when the device is no drive.
  virtual uint8_t Drive() const { return 0; }
};

//! A drive of the current machine through ReadSectors/WriteSectors/FlushVolume.
class TDriveSectorDevice : public TSectorDevice {
 public:
  explicit TDriveSectorDevice(uint8_t drive) : drive_(drive) {}
  void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) override;
  void Write(int64_t startSector, uint32_t count, uint32_t sectorSize, const void* buffer) override;
  void Flush() override { FlushVolume(drive_); }
  uint8_t Drive() const override { return drive_; }

 private:
  uint8_t drive_;
};

//! An open volume handle (the handle must outlive the device).
class THandleSectorDevice : public TSectorDevice {
 public:
  explicit THandleSectorDevice(const TVolumeHandle& handle) : handle_(handle) {}
  void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) override;
  void Write(int64_t startSector, uint32_t count, uint32_t sectorSize, const void* buffer) override;
  void Flush() override { handle_.flush(); }
  uint8_t Drive() const override;

 private:
  const TVolumeHandle& handle_;
};

//! Bytes in memory as a volume; reads past the end fail. Writes change the copy.
class TMemorySectorDevice : public TSectorDevice {
 public:
  explicit TMemorySectorDevice(std::span<const uint8_t> bytes)
      : bytes_(bytes.begin(), bytes.end()) {}
  void Read(int64_t startSector, uint32_t count, uint32_t sectorSize, void* buffer) override;
  void Write(int64_t startSector, uint32_t count, uint32_t sectorSize, const void* buffer) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  //! Sectors (of 512 bytes) that fail to read, to model bad sectors.
  std::vector<int64_t> badSectors;

 private:
  std::vector<uint8_t> bytes_;
};

//! Pumps the thread's window messages (PumpWindowMessages) while long waits and walks run, so
//! that the program's windows stay responsive.
void PumpDiskMessages();

}  // namespace nimbrel
