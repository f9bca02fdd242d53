// An open volume of the machine: the image file (or block device) behind a drive-table row,
// read and written with pread/pwrite. A volume opens read-only unless a write is asked for, and a
// write handle is refused for an image the host has mounted (directly or through a loop device).
// A physical drive (\\.\PHYSICALDRIVEn) is the disk image disks/disk<n>.img, opened read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace nimbrel {

//! How the writes of a writable handle reach the disk.
enum class TWriteOrder {
  EachWrite,  //!< each write is on the disk when it returns (O_DSYNC)
  ByFlush,    //!< writes are cached; flush() puts them on the disk, so the writer flushes
              //!< between any two steps whose order must survive a crash
};

//! One open volume. Not copyable; closes its descriptor on destruction.
class TVolumeHandle {
 public:
  //! Opens the volume of a drive letter of the current machine. writable asks for a handle that
  //! may write. Returns nullptr with ec set when the drive has no image or device, the image lies
  //! outside the machine folder, the host has it mounted (for a write handle), or open fails.
  static std::unique_ptr<TVolumeHandle> open(char letter, bool writable, std::error_code& ec,
                                             TWriteOrder order = TWriteOrder::EachWrite);
  //! Opens a file or block device given directly (tests, tools). Same mount rule for writes.
  static std::unique_ptr<TVolumeHandle> openPath(const std::filesystem::path& path, char letter,
                                                 bool writable, std::error_code& ec,
                                                 TWriteOrder order = TWriteOrder::EachWrite);
  //! Opens physical drive number of the current machine, disks/disk<number>.img. Physical drives
  //! are read-only here: writable fails with VolumeError::ReadOnlyDrive; a missing image with
  //! VolumeError::NoSuchDrive.
  static std::unique_ptr<TVolumeHandle> openPhysicalDrive(uint32_t number, bool writable,
                                                          std::error_code& ec);

  ~TVolumeHandle();
  TVolumeHandle(const TVolumeHandle&) = delete;
  TVolumeHandle& operator=(const TVolumeHandle&) = delete;

  //! Reads up to size bytes at offset, retrying interrupted calls; the number of bytes read,
  //! or -1 with errno set.
  int64_t readAt(uint64_t offset, void* buffer, size_t size) const;
  //! Writes size bytes at offset; the number written, or -1 with errno set (EBADF when the
  //! handle is read-only).
  int64_t writeAt(uint64_t offset, const void* buffer, size_t size) const;
  //! Flushes written data to the disk; failures are ignored.
  void flush() const;

  //! The drive letter; 0 for a physical drive.
  char letter() const { return letter_; }
  //! True for a handle of openPhysicalDrive.
  bool isPhysicalDrive() const { return physicalDrive_; }
  bool writable() const { return writable_; }
  bool isBlockDevice() const { return blockDevice_; }
  //! Bytes of the image or device.
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }

  //! Per-handle state of the emulated control codes (kept here so repeated answers reuse it).
  std::shared_ptr<void> ioctlState;

 private:
  TVolumeHandle(int fd, std::filesystem::path path, char letter, bool writable, bool block,
                uint64_t size);

  int fd_ = -1;
  std::filesystem::path path_;
  char letter_ = 0;
  bool writable_ = false;
  bool blockDevice_ = false;
  uint64_t size_ = 0;
  bool physicalDrive_ = false;
};

//! True when the host has the file or block device at path mounted: a mount whose source is the
//! path itself, or a loop device (or one of its partitions) backed by it. mountInfo and sysBlock
//! default to /proc/self/mountinfo and /sys/block.
bool IsMountedByHost(const std::filesystem::path& path,
                     const std::filesystem::path& mountInfo = "/proc/self/mountinfo",
                     const std::filesystem::path& sysBlock = "/sys/block");

//! Why TVolumeHandle::open failed, besides errno values.
enum class VolumeError {
  NoSuchDrive = 1,
  NoImage,
  OutsideMachine,
  NotBlockDevice,
  MountedByHost,
  ReadOnlyDrive,
};
const std::error_category& volumeErrorCategory();
std::error_code make_error_code(VolumeError e);

}  // namespace nimbrel

template <>
struct std::is_error_code_enum<nimbrel::VolumeError> : std::true_type {};
