// An in-memory device behind ScanDiskIO's operation table for the own FAT checker's tests and
// fuzzer: whole 512-byte sectors read and written in a byte vector, a transfer count, and a
// transfer that fails on purpose.
#pragma once

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "helpers/disk/VolumeHandle.h"
#include "tools/scandisk/ScanDiskIO.h"

namespace nimbrel::test {

class MemoryFatDevice {
 public:
  explicit MemoryFatDevice(std::vector<uint8_t> image) : bytes(std::move(image)) {
    // An empty regular file is the token the opens hand out; its descriptor is never used.
    char name[] = "/tmp/nimbrel-fatdev-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    token_ = name;
    install();
  }
  ~MemoryFatDevice() {
    ResetScanDiskIOTable();
    std::error_code ec;
    std::filesystem::remove(token_, ec);
  }
  MemoryFatDevice(const MemoryFatDevice&) = delete;
  MemoryFatDevice& operator=(const MemoryFatDevice&) = delete;

  std::vector<uint8_t> bytes;
  //! Counts every read and write; the transfer with this number (from 1) fails; 0: none.
  uint64_t transfers = 0;
  uint64_t failAt = 0;
  //! A sector range (byte offsets) whose writes read back differently (a bad surface).
  std::function<bool(uint64_t offset, bool write)> failing;

 private:
  void install() {
    TScanDiskIOTable& table = ScanDiskIOTable();
    const auto token = [this](bool) {
      std::error_code ec;
      return TVolumeHandle::openPath(token_, 'D', false, ec);
    };
    table.OpenVolume = [token](uint8_t, bool readOnly, uint16_t) { return token(readOnly); };
    table.OpenPhysicalDrive = [token](uint8_t, int64_t, bool readOnly, uint16_t) {
      return token(readOnly);
    };
    table.Close = [](TDriveHandle& handle, uint16_t) { handle.reset(); };
    table.Read = [this](TVolumeHandle*, uint16_t count, void* buffer, uint16_t retries,
                        int64_t sector) {
      return transfer(count, static_cast<uint8_t*>(buffer), nullptr, retries, sector);
    };
    table.Write = [this](TVolumeHandle*, uint16_t count, const void* buffer, uint16_t retries,
                         int64_t sector) {
      return transfer(count, nullptr, static_cast<const uint8_t*>(buffer), retries, sector);
    };
  }

  std::filesystem::path token_;

  bool transfer(uint16_t count, uint8_t* out, const uint8_t* in, uint16_t retries, int64_t sector) {
    if (retries == 0 || sector < 0) return false;
    ++transfers;
    if (failAt != 0 && transfers == failAt) return false;
    const uint64_t offset = static_cast<uint64_t>(sector) * kScanDiskSectorSize;
    const uint64_t size = uint64_t{count} * kScanDiskSectorSize;
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    if (failing && failing(offset, in != nullptr)) {
      if (in == nullptr) return false;
      // A write that lands wrong: the sectors read back inverted.
      for (uint64_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(~in[i]);
      return true;
    }
    if (out != nullptr) std::memcpy(out, bytes.data() + offset, size);
    if (in != nullptr) std::memcpy(bytes.data() + offset, in, size);
    return true;
  }
};

}  // namespace nimbrel::test
