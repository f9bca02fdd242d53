// MD5 message digests (RFC 1321), used as identities of items (paths, keys, list entries), not
// for security. The digests are computed by OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

//! The 16-byte RFC 1321 digest.
using MD5Digest = std::array<uint8_t, 16>;

//! The streaming steps: initialise on construction, update with buffers, finalise into a digest
//! (which also clears the context, so it may be used again).
class MD5Context {
 public:
  MD5Context();
  ~MD5Context();
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;

  void Update(const void* data, size_t length);
  MD5Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

//! The digest of the bytes of an ANSI text (callers convert their text to the code page first).
MD5Digest MD5String(std::string_view ansi);
//! The digest of a whole file (Windows path), read in blocks, however large it is. A file that
//! cannot be opened (missing, a folder, a link out of the machine) gives the digest of no data.
MD5Digest MD5File(std::string_view fileName);
//! The same for a file of the Linux file system (links are followed); only a regular file is
//! read: anything else (a named pipe, a device, a folder) gives the digest of no data at once.
MD5Digest MD5LinuxFile(const std::string& path);
//! The digest as 32 lower-case hexadecimal digits.
std::string MD5Print(const MD5Digest& digest);

}  // namespace nimbrel
