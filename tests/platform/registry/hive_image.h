// Building hive images by hand in tests: the fields of key and value cells, little-endian reads
// and writes, a bin of new cells appended to an image, and a hive left in the middle of a write
// with the transaction logs (old and new format) that finish it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/hive_log.h"
#include "platform/registry/regf_writer.h"

namespace nimbrel::platform::hive_image {

// Field offsets of a cell, counted from the cell's size field (a handle).
constexpr size_t kNkFlags = 4 + 2;
constexpr size_t kNkSubkeyCount = 4 + 20;
constexpr size_t kNkSubkeyList = 4 + 28;
constexpr size_t kNkValueCount = 4 + 36;
constexpr size_t kNkValueList = 4 + 40;
constexpr size_t kNkNameLength = 4 + 72;
constexpr size_t kNkName = 4 + 76;
constexpr size_t kVkNameLength = 4 + 2;
constexpr size_t kVkDataLength = 4 + 4;
constexpr size_t kVkDataOffset = 4 + 8;
constexpr size_t kVkFlags = 4 + 16;

inline uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b.at(at)) |
                               (static_cast<uint8_t>(b.at(at + 1)) << 8));
}
inline uint32_t get32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | (static_cast<uint32_t>(get16(b, at + 2)) << 16);
}
inline void put16(std::string& b, size_t at, uint16_t v) {
  b.at(at) = static_cast<char>(v & 0xFF);
  b.at(at + 1) = static_cast<char>(v >> 8);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// A cell offset as the hive stores it (from the first bin).
inline uint32_t stored(size_t handle) { return static_cast<uint32_t>(handle - 0x1000); }
inline void putSize(std::string& b, size_t cell, int32_t size) {
  put32(b, cell, static_cast<uint32_t>(size));
}
inline int32_t cellSize(const std::string& b, size_t cell) {
  return static_cast<int32_t>(get32(b, cell));
}

inline void seal(std::string& hive) {
  put32(hive, 0x1FC, regfHeaderChecksum(std::string_view(hive).substr(0, 0x200)));
}

// Appends one bin of new cells to a hive image: each reserved cell gets its (used) size field and
// a zeroed payload, the rest of the bin is one free cell, and the header counts the bin.
class BinAppender {
 public:
  explicit BinAppender(std::string& hive)
      : hive_(hive), start_(hive.size()), next_(start_ + 0x20) {}
  size_t reserve(size_t payload) {
    const size_t at = next_;
    const size_t size = (payload + 4 + 7) & ~size_t{7};
    cells_.emplace_back(at, size);
    next_ += size;
    return at;
  }
  void finish() {
    const size_t binSize = (next_ + 8 - start_ + 0xFFF) & ~size_t{0xFFF};
    hive_.resize(start_ + binSize, '\0');
    std::memcpy(hive_.data() + start_, "hbin", 4);
    put32(hive_, start_ + 4, stored(start_));
    put32(hive_, start_ + 8, static_cast<uint32_t>(binSize));
    for (auto [at, size] : cells_) putSize(hive_, at, -static_cast<int32_t>(size));
    putSize(hive_, next_, static_cast<int32_t>(start_ + binSize - next_));
    put32(hive_, 0x28, stored(hive_.size()));
    seal(hive_);
  }

 private:
  std::string& hive_;
  size_t start_;
  size_t next_;
  std::vector<std::pair<size_t, size_t>> cells_;
};

// ---- transaction logs ------------------------------------------------------------------------

// Base block fields.
constexpr size_t kPrimarySequence = 4, kSecondarySequence = 8, kTimestamp = 12, kFileType = 28;
constexpr size_t kBinsSize = 40;

inline uint64_t get64(const std::string& b, size_t at) {
  return get32(b, at) | (uint64_t{get32(b, at + 4)} << 32);
}
inline void put64(std::string& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// The hive bins (offsets from the first bin) of 4 KiB where two states of a hive differ, up to
// the size of the later one.
inline std::vector<size_t> changedBlocks(const std::string& before, const std::string& after) {
  std::vector<size_t> out;
  const size_t bins = get32(after, kBinsSize);
  for (size_t at = 0; at < bins; at += 0x1000) {
    const std::string a = after.substr(0x1000 + at, 0x1000);
    const std::string b = 0x1000 + at < before.size() ? before.substr(0x1000 + at, 0x1000) : "";
    if (a != b) out.push_back(at);
  }
  return out;
}

// A hive written as before was, whose next write (to after) began and did not finish: before's
// bytes with the primary sequence number raised.
inline std::string interruptedWrite(const std::string& before) {
  std::string hive = before;
  put32(hive, kPrimarySequence, get32(hive, kSecondarySequence) + 1);
  seal(hive);
  return hive;
}

// A log's first sector: the base block of base with the log's file type and sequence numbers.
inline std::string logBaseBlock(const std::string& base, uint32_t fileType, uint32_t sequence) {
  std::string block = base.substr(0, 512);
  put32(block, kFileType, fileType);
  put32(block, kPrimarySequence, sequence);
  put32(block, kSecondarySequence, sequence);
  seal(block);
  return block;
}

// An old-format log of the write from before to after: after's base block (with before's
// last-written time, which the log must share with the hive), its dirty vector and the 512-byte
// pages of the blocks that changed.
inline std::string oldFormatLog(const std::string& before, const std::string& after,
                                uint32_t sequence) {
  std::string log = logBaseBlock(after, 1, sequence);
  put64(log, kTimestamp, get64(before, kTimestamp));
  seal(log);
  const size_t pages = get32(after, kBinsSize) / 512;
  std::string vector = "DIRT" + std::string((pages + 7) / 8, '\0');
  std::string data;
  for (size_t block : changedBlocks(before, after)) {
    for (size_t page = block / 512; page < block / 512 + 8; ++page) {
      vector[4 + page / 8] = static_cast<char>(vector[4 + page / 8] | (1 << (page % 8)));
    }
    data += after.substr(0x1000 + block, 0x1000);
  }
  vector.resize((vector.size() + 511) / 512 * 512, '\0');
  return log + vector + data;
}

// Marvin32 written out here from its definition (checked against the published vectors in
// hive_log_test.cpp), so that the logs the tests make do not lean on the layer's own function.
inline uint64_t referenceMarvin32(std::span<const uint8_t> data, uint64_t seed) {
  uint32_t p0 = static_cast<uint32_t>(seed), p1 = static_cast<uint32_t>(seed >> 32);
  const auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  const auto block = [&] {
    p1 ^= p0;
    p0 = rotl(p0, 20) + p1;
    p1 = rotl(p1, 9) ^ p0;
    p0 = rotl(p0, 27) + p1;
    p1 = rotl(p1, 19);
  };
  size_t i = 0;
  for (; data.size() - i >= 4; i += 4) {
    p0 += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8) |
          (static_cast<uint32_t>(data[i + 2]) << 16) | (static_cast<uint32_t>(data[i + 3]) << 24);
    block();
  }
  uint32_t final = 0x80;
  for (size_t j = data.size(); j > i; --j) final = (final << 8) | data[j - 1];
  p0 += final;
  block();
  block();
  return (static_cast<uint64_t>(p1) << 32) | p0;
}
// The seed with which Windows hashes the entries of its new-format logs.
constexpr uint64_t kWindowsLogSeed = 0x82EF4D887A4E55C5ULL;

// Computes a new-format log entry's two hashes (after its fields were set or changed).
inline void sealEntry(std::string& entry) {
  put64(entry, 24, referenceMarvin32(bytesOf(entry).subspan(40), kWindowsLogSeed));
  put64(entry, 32, referenceMarvin32(bytesOf(entry).first(32), kWindowsLogSeed));
}

// One new-format log entry of the write from before to after: the changed blocks as pages, the
// sequence number and both hashes.
inline std::string logEntry(const std::string& before, const std::string& after,
                            uint32_t sequence) {
  const std::vector<size_t> blocks = changedBlocks(before, after);
  std::string entry(40 + blocks.size() * 8, '\0');
  entry.replace(0, 4, "HvLE");
  for (size_t i = 0; i < blocks.size(); ++i) {
    put32(entry, 40 + i * 8, static_cast<uint32_t>(blocks[i]));
    put32(entry, 44 + i * 8, 0x1000);
  }
  for (size_t block : blocks) entry += after.substr(0x1000 + block, 0x1000);
  entry.resize((entry.size() + 511) / 512 * 512, '\0');
  put32(entry, 4, static_cast<uint32_t>(entry.size()));
  put32(entry, 12, sequence);
  put32(entry, 16, get32(after, kBinsSize));
  put32(entry, 20, static_cast<uint32_t>(blocks.size()));
  sealEntry(entry);
  return entry;
}

// A new-format log: base's base block (file type 6) and entries.
inline std::string newFormatLog(const std::string& base, uint32_t sequence,
                                const std::vector<std::string>& entries) {
  std::string log = logBaseBlock(base, 6, sequence);
  for (const std::string& e : entries) log += e;
  return log;
}

}  // namespace nimbrel::platform::hive_image
