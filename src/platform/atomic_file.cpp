/*
 * Replaces a file by building the new one under a temporary name and renaming it over the target,
 * and reads a file whole into a string. The order write, fsync, close, rename matters: the rename
 * may come only once the bytes are flushed, so a crash leaves the old or the new content. A
 * failure after the temporary file exists removes it again.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine.h"

namespace nimbrel::platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec = checkMachineWrite(path);
  if (ec) return ec;
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, which can be neither created nor opened.
  if (folder.empty()) folder = ".";
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;

  // Sharing the target's folder keeps the rename within one file system. mkstemp overwrites the
  // six X in place, so tmp then holds the real name.
  std::string tmp = (folder / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return lastError();

  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      ec = lastError();
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    // write may accept fewer bytes than asked, so the loop moves on by what it took.
    data += n;
    left -= static_cast<size_t>(n);
  }
  // mkstemp creates the file readable by its owner alone; fchmod opens it to other readers.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0644) != 0) {
    ec = lastError();
    ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::close(fd) != 0) {
    ec = lastError();
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ec = lastError();
    ::unlink(tmp.c_str());
    return ec;
  }
  // Flushing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

std::optional<std::string> readFileBytes(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buffer[1 << 15];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    // Zero means end of file; an empty file thus gives an empty string, not nullopt.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace nimbrel::platform
