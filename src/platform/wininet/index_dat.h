// The cache file of Internet Explorer's Temporary Internet Files (Content.IE5\index.dat,
// "Client UrlCache MMF Ver 5.2"): a reader and an editor of our own.
//
//   0x0000  header: signature, file size, first hash table, block counts, cache sizes, the
//           cache folders (number of files and 8-character name each)
//   0x0250  allocation bitmap: one bit per 128-byte block of the data area, lowest bit first
//   0x4000  data area: records of whole blocks, each "URL ", "REDR", "LEAK" or "HASH" with its
//           number of blocks; hash tables (4,096 bytes, chained) list the records by URL hash
//
// The file comes from the examined machine: every offset and length is checked against the bytes
// that are there. A header that does not fit yields nullopt with a reason; a hash entry or record
// that points outside the file or does not fit its blocks is skipped, never read past its end.
// Text in the file is ANSI (code page 1252 unless given); this interface speaks UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace nimbrel::platform::indexdat {

inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint32_t kDataStart = 0x4000;
inline constexpr uint32_t kBitmapOffset = 0x250;
//! Blocks the bitmap can describe.
inline constexpr uint32_t kMaxBlocks = (kDataStart - kBitmapOffset) * 8;
inline constexpr uint32_t kMaxDirectories = 32;
//! A directory index of a record that has no local file.
inline constexpr uint8_t kNoDirectory = 0xFF;

//! One cache folder of the header.
struct CacheDirectory {
  std::string name;  //!< up to 8 characters, the folder's name beside index.dat
  uint32_t fileCount = 0;
};

//! One URL record.
struct UrlEntry {
  uint32_t recordOffset = 0;         //!< file offset of the record (0 for an entry not yet added)
  uint32_t blocks = 0;               //!< its length in 128-byte blocks
  std::string url;                   //!< the location ("http://...", "Visited: ...")
  std::string fileName;              //!< the local file's name in its cache folder; empty for none
  uint8_t directory = kNoDirectory;  //!< index of that folder in the header's table
  uint32_t entryType = 0;            //!< CacheEntryType bits (NORMAL_CACHE_ENTRY ...)
  uint64_t fileSize = 0;
  FileTime lastModified = 0;
  FileTime lastAccess = 0;
  uint32_t expireTime = 0;    //!< FAT date (low word) and time (high word)
  uint32_t lastSyncTime = 0;  //!< FAT date and time
  uint32_t hits = 0;
  uint32_t useCount = 0;
  uint32_t exemptDelta = 0;  //!< seconds the entry is kept from scavenging
  std::string headers;       //!< the response headers kept with the entry
};

//! A cache file in memory. Changes edit the bytes in place; bytes() gives the file to write.
class CacheFile {
 public:
  //! Reads a version 5.2 cache file; nullopt with a reason in *error when the bytes are not one
  //! or its header does not fit them.
  static std::optional<CacheFile> parse(std::string bytes, std::string* error = nullptr,
                                        uint32_t codePage = 1252);
  //! An empty cache file with these cache folders (at most 32, names of 1 to 8 characters) and
  //! one hash table.
  static CacheFile create(const std::vector<std::string>& directoryNames,
                          uint64_t quota = 50ull << 20, uint32_t codePage = 1252);

  const std::vector<CacheDirectory>& directories() const { return directories_; }
  //! The URL records the hash tables list, in table order. Hash entries that are free, point to
  //! another kind of record or outside the file, and records that do not fit their blocks are
  //! left out; each record is listed once.
  std::vector<UrlEntry> urlEntries() const;
  //! The URL record at a file offset, read as urlEntries() reads it.
  std::optional<UrlEntry> urlEntryAt(uint32_t recordOffset) const;
  //! Adds a URL record and its hash entry (the file grows as needed); the record's offset, or
  //! nullopt when the file cannot hold it (the bitmap's limit) or the directory is not in the
  //! table.
  std::optional<uint32_t> add(const UrlEntry& entry);
  //! Frees the URL record at recordOffset: its hash entries become free, its blocks are zeroed
  //! and leave the bitmap, the header's block count, cache size and the folder's file count go
  //! down. False when no hash entry lists a URL record there.
  bool erase(uint32_t recordOffset);

  //! The file as it stands.
  const std::string& bytes() const { return bytes_; }
  uint32_t totalBlocks() const;
  uint32_t allocatedBlocks() const;
  //! The cache size the header records (bytes of the cached files).
  uint64_t cacheSize() const;

 private:
  CacheFile() = default;

  struct HashSlot {
    uint32_t slotOffset;    // file offset of the 8-byte entry
    uint32_t recordOffset;  // what it points at
  };
  //! The hash entries that point at URL records.
  std::vector<HashSlot> urlSlots() const;
  //! Offsets of the hash tables in chain order (a loop ends the chain).
  std::vector<uint32_t> hashTables() const;
  bool blockUsed(uint32_t block) const;
  void setBlocks(uint32_t first, uint32_t count, bool used);
  std::optional<uint32_t> allocate(uint32_t count);
  bool grow(uint32_t minimumBlocks);
  std::optional<uint32_t> freeHashSlot();
  uint32_t u32(size_t offset) const;
  void put32(size_t offset, uint32_t value);

  std::string bytes_;
  std::vector<CacheDirectory> directories_;
  uint32_t codePage_ = 1252;
};

//! The hash value a record is filed under in the hash table (the low six bits, which carry the
//! entry's flags, are zero).
uint32_t urlHash(std::string_view url);

//! FAT date and time packed as the records keep them (date in the low word) to FILETIME, and
//! back; 0 stays 0.
FileTime fatTimeToFileTime(uint32_t fatTime);
uint32_t fileTimeToFatTime(FileTime time);

}  // namespace nimbrel::platform::indexdat
