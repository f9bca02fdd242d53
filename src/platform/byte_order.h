// Little-endian fields of on-disk structures (boot sectors, FAT entries, directory entries, file
// records), read from and written to bytes the caller has already checked are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nimbrel::platform {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

//! The low 16 bits of v, low byte first.
inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

//! The same fields at an offset into bytes (hive images, log entries).
inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return le16(b.data() + at); }
inline uint32_t get32(std::span<const uint8_t> b, size_t at) { return le32(b.data() + at); }
inline uint64_t get64(std::span<const uint8_t> b, size_t at) { return le64(b.data() + at); }
inline void put32(std::string& b, size_t at, uint32_t v) {
  put32(reinterpret_cast<uint8_t*>(b.data() + at), v);
}

}  // namespace nimbrel::platform
