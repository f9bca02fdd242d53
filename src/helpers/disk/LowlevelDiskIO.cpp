/*
 * Reads and writes whole sectors of a drive through one volume handle that is cached for the
 * process. Each public call takes the cache's mutex, and openLocked then reuses the handle or
 * replaces it when the drive, the machine or the needed access differs. The reads and writes all
 * end in transfer, which checks the range, swaps in an aligned buffer where needed, retries failed
 * calls and throws on any failure. Opening, closing and flushing work on the same cached handle,
 * so a call for one drive can close the handle of another.
 */
#include "helpers/disk/LowlevelDiskIO.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "platform/machine.h"

namespace nimbrel {

namespace {

constexpr size_t kBounceAlignment = 4096;  // a page, as VirtualAlloc gives

// The mutex guards the fields except opens, which is atomic so that it can be read without the
// lock. Holding the machine by shared_ptr keeps it alive, so a new machine cannot appear at the
// same address and be mistaken for it.
struct VolumeCache {
  std::mutex mutex;
  std::shared_ptr<platform::Machine> machine;  // the machine the handle belongs to
  uint8_t drive = 0;
  std::unique_ptr<TVolumeHandle> handle;
  std::atomic<uint64_t> opens{0};
};

// A local static is built on first use, and the language makes that safe between threads.
VolumeCache& cache() {
  static VolumeCache c;
  return c;
}

std::atomic<int64_t> liveBounce{0};

// unique_ptr skips the deleter for a null pointer, so the count falls only for buffers that
// allocateBounce counted.
struct BounceFree {
  void operator()(void* p) const {
    std::free(p);
    liveBounce.fetch_sub(1);
  }
};
using BounceBuffer = std::unique_ptr<void, BounceFree>;

BounceBuffer allocateBounce(size_t size) {
  // aligned_alloc wants a size that is a multiple of the alignment: 5120 bytes become 8192, and 0
  // becomes 4096.
  const size_t rounded = (size + kBounceAlignment - 1) / kBounceAlignment * kBounceAlignment;
  void* p = std::aligned_alloc(kBounceAlignment, rounded == 0 ? kBounceAlignment : rounded);
  if (p == nullptr) throw std::bad_alloc();
  liveBounce.fetch_add(1);
  return BounceBuffer(p);
}

std::string systemMessage(int error) { return std::strerror(error); }

// Opens (or reuses) the cached handle; the caller holds the cache's mutex.
TVolumeHandle* openLocked(VolumeCache& c, uint8_t drive, bool forWrite, int& error) {
  auto machine = platform::Machine::current();
  // A writable handle also serves reads, but a read-only one is replaced when a write is asked
  // for.
  if (c.handle && c.drive == drive && c.machine == machine && (!forWrite || c.handle->writable())) {
    return c.handle.get();
  }
  // The old handle is closed before the new one is opened, so a failed open leaves the cache empty
  // and the next call tries again.
  c.handle.reset();
  c.drive = 0;
  c.machine = machine;
  const char letter = DriveLetter(drive);
  uint32_t access = 0, share = 0;
  GetVolumeOpenModes(access, share, IsCDROMDrive(std::string(1, letter) + ":"));
  // Read-only unless a write is asked for (and the mode allows one).
  const bool writable = forWrite && (access & volumeaccess::GenericWrite) != 0;
  std::error_code ec;
  c.handle = letter == '?' ? nullptr : TVolumeHandle::open(letter, writable, ec);
  // Counts attempts, failed ones included.
  c.opens.fetch_add(1);
  c.drive = drive;
  if (!c.handle) {
    // Turns the failure into an errno value for the message. A code of another category becomes
    // ENOENT, except a volume mounted by the host, which becomes EBUSY; a drive number without a
    // letter sets no code and becomes EINVAL.
    error = ec.category() == std::generic_category() ? ec.value() : 0;
    if (error == 0) error = ec ? ENOENT : EINVAL;
    if (ec.category() == volumeErrorCategory() &&
        ec == std::error_code(VolumeError::MountedByHost)) {
      error = EBUSY;
    }
    return nullptr;
  }
  return c.handle.get();
}

enum class Transfer { Read, Write };

// The lock is held for the whole transfer, since another thread could otherwise close the handle
// in the middle of it. The result is never false: failures leave as exceptions.
bool transfer(Transfer kind, uint8_t drive, uint16_t count, void* buffer, uint32_t sectorSize,
              int64_t startSector) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (!IsUserAdmin()) throw ENeedAdminPrivileges();
  const char letter = DriveLetter(drive);
  int openError = 0;
  TVolumeHandle* handle = openLocked(c, drive, kind == Transfer::Write, openError);
  if (handle == nullptr) {
    throw ECannotOpenDrive("Unable to open drive " + std::string(1, letter) +
                           ": Failed with message: " + systemMessage(openError));
  }
  const size_t size = static_cast<size_t>(count) * sectorSize;
  const uint64_t bytes = static_cast<uint64_t>(size);
  // Refuses a start whose byte offset would not fit in 64 bits, before the multiplication below.
  if (startSector < 0 ||
      (sectorSize != 0 &&
       static_cast<uint64_t>(startSector) > std::numeric_limits<uint64_t>::max() / sectorSize)) {
    throw EReadError(ReadErrorText(startSector, letter, systemMessage(EINVAL)));
  }
  const uint64_t offset = static_cast<uint64_t>(startSector) * sectorSize;
  // Testing offset first keeps the subtraction from wrapping, and offset + bytes is never formed
  // because it could overflow. On a volume of 1048576 bytes, sector 2047 leaves 512 bytes: one
  // sector fits, two are refused.
  if (kind == Transfer::Write && (offset > handle->size() || bytes > handle->size() - offset)) {
    // Never grow an image: a write past the volume's end fails like one on a disk.
    throw EReadError(ReadErrorText(startSector, letter, systemMessage(ENOSPC)));
  }
  // The handle is given a buffer whose address is a multiple of the sector size; other buffers go
  // through a page-aligned copy.
  const bool aligned = sectorSize == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize == 0;
  BounceBuffer bounce;
  void* io = buffer;
  if (!aligned) {
    bounce = allocateBounce(size);
    io = bounce.get();
    if (kind == Transfer::Write) std::memcpy(io, buffer, size);
  }
  int64_t moved = -1;
  int error = 0;
  // Up to three tries, but only after an outright failure. A short count ends the loop and is
  // reported below as an error.
  for (int attempt = 0; attempt < 3 && moved < 0; ++attempt) {
    moved = kind == Transfer::Read ? handle->readAt(offset, io, size)
                                   : handle->writeAt(offset, io, size);
    // Taken at once, before another call can change errno.
    if (moved < 0) error = errno;
  }
  if (moved != static_cast<int64_t>(size)) {
    if (moved >= 0) error = kind == Transfer::Read ? EIO : ENOSPC;  // a short transfer
    throw EReadError(ReadErrorText(startSector, letter, systemMessage(error)));
  }
  // Copied back only after a complete read, so an unaligned caller's buffer is untouched on
  // failure.
  if (!aligned && kind == Transfer::Read) std::memcpy(buffer, io, size);
  return true;
}

}  // namespace

std::string ReadErrorText(int64_t startSector, char letter, std::string_view message) {
  return "Unable to read sector " + std::to_string(startSector) + " from drive " +
         std::string(1, letter) + ": Failed with message: " + std::string(message);
}

// Drives count from 1: 3 gives C, while 0 and 27 give the question mark that openLocked treats as
// no drive.
char DriveLetter(uint8_t drive) {
  return drive >= 1 && drive <= 26 ? static_cast<char>('A' + drive - 1) : '?';
}

// Only the first character counts, so a bare letter and a full path give the same answer.
bool IsCDROMDrive(std::string_view path) {
  if (path.empty()) return false;
  auto entry = platform::Machine::current()->drive(path[0]);
  return entry && entry->type == platform::DriveType::CdRom;
}

// Leaving out GenericWrite for a CD-ROM is what makes openLocked open it read-only even for a
// write.
void GetVolumeOpenModes(uint32_t& access, uint32_t& shareMode, bool isCDROM) {
  if (isCDROM && GetOSVersion() == TOSVersion::osWinNT) {
    access = volumeaccess::GenericRead;
    shareMode = volumeaccess::FileShareRead;
  } else {
    access = volumeaccess::GenericRead | volumeaccess::GenericWrite;
    shareMode = volumeaccess::FileShareRead | volumeaccess::FileShareWrite;
  }
}

// The cache keeps ownership: the pointer is good only until another call replaces or closes the
// handle, and the lock is already released on return. Any failure gives null without a reason.
TVolumeHandle* OpenVolume(uint8_t drive, bool forWrite) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  int error = 0;
  try {
    return openLocked(c, drive, forWrite, error);
  } catch (...) {
    return nullptr;
  }
}

void CloseCachedVolume() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.handle.reset();
  c.drive = 0;
  c.machine.reset();
}

// A matching cached handle is flushed and kept. Otherwise one is opened just for the flush and
// closed again at the end. Errors are dropped, and a flush that throws also closes the cached
// handle, so the next access opens a new one.
void FlushVolume(uint8_t drive) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  try {
    if (c.handle && c.drive == drive && c.machine == platform::Machine::current()) {
      c.handle->flush();
      return;
    }
    int error = 0;
    if (TVolumeHandle* handle = openLocked(c, drive, false, error)) handle->flush();
  } catch (...) {
  }
  c.handle.reset();
  c.drive = 0;
}

bool ReadSectors(uint8_t drive, uint16_t count, void* buffer, uint32_t sectorSize,
                 int64_t startSector) {
  return transfer(Transfer::Read, drive, count, buffer, sectorSize, startSector);
}

bool ReadSectors(uint8_t drive, uint16_t count, void* buffer, int64_t startSector) {
  return ReadSectors(drive, count, buffer, 512, startSector);
}

bool WriteSectors(uint8_t drive, uint16_t count, const void* buffer, uint32_t sectorSize,
                  int64_t startSector) {
  // transfer() only reads from buffer when writing.
  return transfer(Transfer::Write, drive, count, const_cast<void*>(buffer), sectorSize,
                  startSector);
}

// Here the start sector comes before the count, unlike in the other overload.
bool WriteSectors(uint8_t drive, uint32_t startSector, uint16_t count, const void* buffer) {
  return WriteSectors(drive, count, buffer, 512, startSector);
}

uint64_t VolumeOpenCount() { return cache().opens.load(); }
// Back at zero whenever no unaligned transfer is running.
int64_t LiveBounceBuffers() { return liveBounce.load(); }

}  // namespace nimbrel
