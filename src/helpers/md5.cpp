#include "helpers/md5.h"

#include <fcntl.h>
// The digest's own steps keep their state in a plain structure: no allocation and no lookup of
// an implementation at each start, which the envelope functions make (and which the many short
// texts of a listing would pay for each).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/winpath.h"

namespace nimbrel {

struct MD5Context::Impl {
  MD5_CTX ctx{};
  void init() { MD5_Init(&ctx); }
};

MD5Context::MD5Context() : impl_(std::make_unique<Impl>()) { impl_->init(); }

MD5Context::~MD5Context() = default;

void MD5Context::Update(const void* data, size_t length) {
  if (length > 0) MD5_Update(&impl_->ctx, data, length);
}

MD5Digest MD5Context::Final() {
  MD5Digest digest{};
  MD5_Final(digest.data(), &impl_->ctx);
  impl_->init();
  return digest;
}

MD5Digest MD5String(std::string_view ansi) {
  // One context per thread, started afresh for each text: the many short texts of a listing
  // need no allocation each.
  thread_local MD5Context context;
  context.Update(ansi.data(), ansi.size());
  return context.Final();
}

MD5Digest MD5LinuxFile(const std::string& path) {
  MD5Context ctx;
  // Opened without waiting (a named pipe with no writer would block the open, a device could
  // block the reads), and read only when it is a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ctx.Final();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ctx.Final();
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the data, as a mapped view would
    ctx.Update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return ctx.Final();
}

MD5Digest MD5File(std::string_view fileName) {
  auto path = platform::toLinuxPath(fileName);
  if (!path) return MD5String({});
  std::error_code ec;
  auto status = std::filesystem::symlink_status(*path, ec);
  if (ec) return MD5String({});
  if (std::filesystem::is_symlink(status)) {
    // A link is read from its target only when that lies inside a drive of the machine.
    auto target = std::filesystem::canonical(*path, ec);
    if (ec || !platform::toWindowsPath(target)) return MD5String({});
    return MD5LinuxFile(target.string());
  }
  if (!std::filesystem::is_regular_file(status)) return MD5String({});
  return MD5LinuxFile(path->string());
}

std::string MD5Print(const MD5Digest& digest) {
  static const char* hex = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace nimbrel
