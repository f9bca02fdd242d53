#include "helpers/disk/VolumeHandle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/machine.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

class VolumeErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "volume"; }
  std::string message(int code) const override {
    switch (static_cast<VolumeError>(code)) {
      case VolumeError::NoSuchDrive:
        return "The system cannot find the drive specified.";
      case VolumeError::NoImage:
        return "The drive has no volume image.";
      case VolumeError::OutsideMachine:
        return "The volume image lies outside the machine folder.";
      case VolumeError::NotBlockDevice:
        return "The drive's device is not a block device.";
      case VolumeError::MountedByHost:
        return "The volume is mounted by the host and cannot be written.";
      case VolumeError::ReadOnlyDrive:
        return "The drive can only be read.";
    }
    return "Unknown volume error.";
  }
};

// Mount sources in /proc/self/mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string canonicalText(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal().string() : c.string();
}

// True when source names device itself or one of its partitions (/dev/loop3, /dev/loop3p1).
bool namesDeviceOrPartition(const std::string& source, const std::string& device) {
  if (source == device) return true;
  if (source.size() <= device.size() || source.compare(0, device.size(), device) != 0) {
    return false;
  }
  // A device whose name ends in a digit numbers its partitions after a "p" (loop3p1, nvme0n1p2);
  // others straight after the name (sda1).
  const bool endsInDigit = !device.empty() && device.back() >= '0' && device.back() <= '9';
  size_t pos = device.size();
  if (endsInDigit) {
    if (source[pos] != 'p') return false;
    ++pos;
  }
  if (pos >= source.size()) return false;
  for (; pos < source.size(); ++pos) {
    if (source[pos] < '0' || source[pos] > '9') return false;
  }
  return true;
}

// True when relative stays inside its base folder lexically: not absolute, no "..".
bool isContainedRelative(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative.lexically_normal()) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

const std::error_category& volumeErrorCategory() {
  static VolumeErrorCategory category;
  return category;
}

std::error_code make_error_code(VolumeError e) {
  return {static_cast<int>(e), volumeErrorCategory()};
}

bool IsMountedByHost(const fs::path& path, const fs::path& mountInfo, const fs::path& sysBlock) {
  const std::string target = canonicalText(path);
  std::vector<std::string> devices{target};
  std::error_code ec;
  for (fs::directory_iterator it(sysBlock, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    std::ifstream backing(it->path() / "loop" / "backing_file");
    std::string file;
    if (!backing || !std::getline(backing, file)) continue;
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() &&
        file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0) {
      continue;  // backed by a file that no longer exists under that name
    }
    if (canonicalText(file) == target) devices.push_back("/dev/" + name);
  }
  std::ifstream info(mountInfo);
  std::string line;
  while (std::getline(info, line)) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string fsType, source;
    if (!(rest >> fsType >> source)) continue;
    source = unescapeMountField(source);
    std::string resolved = source.rfind('/', 0) == 0 ? canonicalText(source) : source;
    for (const auto& device : devices) {
      if (device == target) {
        if (source == target || resolved == target) return true;
      } else if (namesDeviceOrPartition(source, device) ||
                 namesDeviceOrPartition(resolved, device)) {
        return true;
      }
    }
  }
  return false;
}

TVolumeHandle::TVolumeHandle(int fd, fs::path path, char letter, bool writable, bool block,
                             uint64_t size)
    : fd_(fd),
      path_(std::move(path)),
      letter_(letter),
      writable_(writable),
      blockDevice_(block),
      size_(size) {}

TVolumeHandle::~TVolumeHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<TVolumeHandle> TVolumeHandle::openPath(const fs::path& path, char letter,
                                                       bool writable, std::error_code& ec,
                                                       TWriteOrder order) {
  ec.clear();
  if (writable && IsMountedByHost(path)) {
    ec = VolumeError::MountedByHost;
    return nullptr;
  }
  // O_NOFOLLOW: a link in place of the image is refused rather than followed.
  const int sync = order == TWriteOrder::EachWrite ? O_DSYNC : 0;
  int flags = (writable ? O_RDWR | sync : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return nullptr;
  }
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) {
    ::close(fd);
    ec = VolumeError::NotBlockDevice;
    return nullptr;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (block) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = bytes;
  }
  return std::unique_ptr<TVolumeHandle>(new TVolumeHandle(fd, path, letter, writable, block, size));
}

namespace {

//! A volume of a read-only machine is opened for reading only: the write is refused as every
//! other change of its installation is (ERROR_WRITE_PROTECT, counted and logged).
bool refusedOnReadOnlyMachine(const fs::path& path, bool writable, std::error_code& ec) {
  if (!writable) return false;
  ec = platform::checkMachineWrite(path);
  return static_cast<bool>(ec);
}

}  // namespace

std::unique_ptr<TVolumeHandle> TVolumeHandle::open(char letter, bool writable, std::error_code& ec,
                                                   TWriteOrder order) {
  ec.clear();
  auto machine = platform::Machine::current();
  auto entry = machine->drive(letter);
  if (!entry) {
    ec = VolumeError::NoSuchDrive;
    return nullptr;
  }
  const char upper = entry->letter;
  if (!entry->image.empty()) {
    const fs::path relative(entry->image);
    // An absolute path names an image file outside the machine that its owner chose, as
    // nimbrel-make-machine --from --image writes it (the folder of the row is then the mounted
    // volume); a relative one never leaves the machine folder.
    if (relative.is_absolute()) {
      const fs::path image = relative.lexically_normal();
      if (refusedOnReadOnlyMachine(image, writable, ec)) return nullptr;
      return openPath(image, upper, writable, ec, order);
    }
    if (!isContainedRelative(relative)) {
      ec = VolumeError::OutsideMachine;
      return nullptr;
    }
    const fs::path full = machine->root() / relative;
    // Folders on the way may be links: the resolved image must still lie in the machine.
    const std::string root = canonicalText(machine->root());
    const std::string resolved = canonicalText(full);
    if (resolved.size() <= root.size() || resolved.compare(0, root.size(), root) != 0 ||
        resolved[root.size()] != '/') {
      ec = VolumeError::OutsideMachine;
      return nullptr;
    }
    if (refusedOnReadOnlyMachine(full, writable, ec)) return nullptr;
    return openPath(full, upper, writable, ec, order);
  }
  if (!entry->device.empty()) {
    const fs::path device(entry->device);
    struct stat st {};
    if (!device.is_absolute() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      ec = VolumeError::NotBlockDevice;
      return nullptr;
    }
    if (refusedOnReadOnlyMachine(device, writable, ec)) return nullptr;
    return openPath(device, upper, writable, ec, order);
  }
  ec = VolumeError::NoImage;
  return nullptr;
}

std::unique_ptr<TVolumeHandle> TVolumeHandle::openPhysicalDrive(uint32_t number, bool writable,
                                                                std::error_code& ec) {
  ec.clear();
  if (writable) {
    ec = VolumeError::ReadOnlyDrive;
    return nullptr;
  }
  auto machine = platform::Machine::current();
  const fs::path image = machine->root() / "disks" / ("disk" + std::to_string(number) + ".img");
  struct stat st {};
  if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = VolumeError::NoSuchDrive;
    return nullptr;
  }
  auto handle = openPath(image, 0, false, ec);
  if (handle) handle->physicalDrive_ = true;
  return handle;
}

namespace {

// Moves size bytes at offset through transfer (pread or pwrite), again after an interrupt, until
// all are moved or the file ends; the bytes moved, or -1 on an error.
template <typename Byte, typename Transfer>
int64_t transferAll(int fd, uint64_t offset, Byte* buffer, size_t size, Transfer transfer) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = transfer(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t TVolumeHandle::readAt(uint64_t offset, void* buffer, size_t size) const {
  return transferAll(fd_, offset, static_cast<char*>(buffer), size, ::pread);
}

int64_t TVolumeHandle::writeAt(uint64_t offset, const void* buffer, size_t size) const {
  if (!writable_) {
    errno = EBADF;
    return -1;
  }
  return transferAll(fd_, offset, static_cast<const char*>(buffer), size, ::pwrite);
}

void TVolumeHandle::flush() const {
  ::fsync(fd_);  // also flushes data written through other descriptors of the file
}

}  // namespace nimbrel
