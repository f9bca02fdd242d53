/*
 * Builds the shared stream operations on the three virtual calls Read, Write and Seek, and
 * supplies those calls for bytes in memory and for a file descriptor. Read and Write report how
 * much they moved; ReadBuffer and WriteBuffer turn a short count into an exception. Position, Size
 * and Remaining all go through Seek unless a class overrides them, so a stream must be able to
 * seek for them to work.
 */
#include "containers/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbrel {

const TClassInfo& TStream::StaticClass() {
  static const TClassInfo info{"TStream", &TObject::StaticClass(), nullptr};
  return info;
}

// Measures by seeking to the end and then back, so the position is unchanged afterwards. Where
// Seek fails with -1, as on a pipe, Size is -1 and Remaining comes out as 0.
int64_t TStream::Size() {
  int64_t here = Seek(0, TSeekOrigin::soCurrent);
  int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(here, TSeekOrigin::soBeginning);
  return end;
}

uint64_t TStream::Remaining() {
  int64_t here = Position();
  int64_t size = Size();
  return here >= size ? 0 : static_cast<uint64_t>(size - here);
}

// A zero count never reaches Read, so buffer may then be null. After a short read the position has
// already moved by the bytes that did arrive.
void TStream::ReadBuffer(void* buffer, size_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// ---- TMemoryStream ----

const TClassInfo& TMemoryStream::StaticClass() {
  static const TClassInfo info{"TMemoryStream", &TStream::StaticClass(), [] {
                                 return std::shared_ptr<TObject>(std::make_shared<TMemoryStream>());
                               }};
  return info;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  // Seek may leave the position past the end; without this test the subtraction below would wrap
  // around.
  if (position_ >= bytes_.size()) return 0;
  size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // Writing past the end fills the gap with zero bytes: with 3 bytes held and position 5, writing
  // 2 gives 7 bytes, of which 3 and 4 are zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = static_cast<int64_t>(position_);
  if (origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(bytes_.size());
  int64_t target = base + offset;
  // A target before the start becomes 0, while the file stream returns -1 for it and stays where
  // it was.
  position_ = target < 0 ? 0 : static_cast<size_t>(target);
  return static_cast<int64_t>(position_);
}

void TMemoryStream::Clear() {
  bytes_.clear();
  position_ = 0;
}

// ---- TFileStream ----

const TClassInfo& TFileStream::StaticClass() {
  static const TClassInfo info{"TFileStream", &TStream::StaticClass(), nullptr};
  return info;
}

TFileStream::TFileStream(const std::filesystem::path& path, Mode mode) {
  // A stream that writes never follows a symbolic link at path.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
    case Mode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    case Mode::fmOpenReadWrite:
      flags |= O_RDWR | O_NOFOLLOW;
      break;
  }
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + path.string() + "\"");
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TFileStream::Read(void* buffer, size_t count) {
  size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = ::read(fd_, out + done, count - done);
    // A call interrupted by a signal is repeated. End of file or an error ends the loop, and the
    // caller gets the count reached so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  size_t done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::write(fd_, in + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

}  // namespace nimbrel
