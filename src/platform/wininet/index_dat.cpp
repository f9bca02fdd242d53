/*
 * Reads and edits a cache file held as one byte string. parse or create sets up the bytes; listing
 * then goes from the hash table chain (hashTables) to the slots that point at URL records
 * (urlSlots) to the decoded records (urlEntryAt). add takes a hash slot, then blocks from the
 * bitmap, and writes the record before the slot that lists it; erase frees both again. Counters
 * are read from and written to the header bytes, while the folder list is also kept decoded in
 * directories_, so a changed file count has to be stored in both places.
 */
#include "platform/wininet/index_dat.h"

#include <algorithm>
#include <set>

#include "platform/shell/shell_link.h"
#include "platform/text.h"

namespace nimbrel::platform::indexdat {
namespace {

constexpr std::string_view kSignature = "Client UrlCache MMF Ver 5.2";
constexpr size_t kSignatureSize = 28;
// Header fields.
constexpr size_t kFileSizeAt = 28;
constexpr size_t kHashTableAt = 32;
constexpr size_t kTotalBlocksAt = 36;
constexpr size_t kAllocatedBlocksAt = 40;
constexpr size_t kQuotaAt = 48;
constexpr size_t kCacheSizeAt = 56;
constexpr size_t kDirectoryCountAt = 72;
constexpr size_t kDirectoriesAt = 76;
// A 4-byte file count, then an 8-byte name. 32 entries from offset 76 end at 460, below the bitmap
// at 592.
constexpr size_t kDirectoryEntrySize = 12;
// Hash tables: "HASH", blocks, next table, sequence number, then 8-byte entries.
constexpr uint32_t kHashTableBlocks = 32;
constexpr size_t kHashHeaderSize = 16;
// A hash entry whose record offset equals its hash value is unused; these two mark entries
// never used.
constexpr uint32_t kFreeSlot = 3;
constexpr uint32_t kUninitialized1 = 0x0BADF00D;
constexpr uint32_t kUninitialized2 = 0xDEADBEEF;
constexpr uint32_t kHashUnused = 0x01;
constexpr uint32_t kHashRedirected = 0x04;
// URL records (version 5.2).
constexpr size_t kUrlHeaderSize = 0x68;
constexpr size_t kLastModifiedAt = 8;
constexpr size_t kLastAccessAt = 16;
constexpr size_t kExpireAt = 24;
constexpr size_t kSizeAt = 32;  // 64 bits: the low half, then the high half at 36
constexpr size_t kExemptDeltaAt = 44;
constexpr size_t kUnknownOffsetAt = 48;
// This offset and those of the file name and the headers count from the start of the record, and 0
// means that the field is absent.
constexpr size_t kLocationAt = 52;
constexpr size_t kDirectoryAt = 56;
constexpr size_t kFileNameAt = 60;
constexpr size_t kEntryTypeAt = 64;
constexpr size_t kHeadersAt = 68;
constexpr size_t kHeadersSizeAt = 72;
constexpr size_t kSyncTimeAt = 80;
constexpr size_t kHitsAt = 84;
constexpr size_t kUseCountAt = 88;
// Files grow by this many blocks at a time.
constexpr uint32_t kGrowBlocks = 256;

// Little-endian. The offset is not checked, so callers make sure that four bytes are there. The
// uint8_t casts keep bytes of 0x80 and more from being sign-extended.
uint32_t read32(std::string_view b, size_t offset) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[offset])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[offset + 3])) << 24;
}

uint64_t read64(std::string_view b, size_t offset) {
  return static_cast<uint64_t>(read32(b, offset)) | static_cast<uint64_t>(read32(b, offset + 4))
                                                        << 32;
}

void write32(std::string& b, size_t offset, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void write64(std::string& b, size_t offset, uint64_t v) {
  write32(b, offset, static_cast<uint32_t>(v & 0xFFFFFFFF));
  write32(b, offset + 4, static_cast<uint32_t>(v >> 32));
}

// Subtracts instead of adding, so a huge offset or length from the file cannot wrap around: size
// 100 and offset 96 leave 4, and a length of 8 fails.
bool fits(size_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// A NUL-terminated ANSI string at offset within record (which is inside the file).
std::optional<std::string> recordString(std::string_view record, uint32_t offset,
                                        uint32_t codePage) {
  if (offset == 0 || offset >= record.size()) return std::nullopt;
  size_t end = record.find('\0', offset);
  // The terminator has to lie inside the record; text that runs to the record's end without one
  // counts as absent instead of continuing into the next record.
  if (end == std::string_view::npos) return std::nullopt;
  return fromAnsi(record.substr(offset, end - offset), codePage);
}

// A free slot holds 3 in both halves and fails on equality. Entries flagged unused or redirected
// are left out too, yet freeHashSlot does not reuse them unless they also match one of the free
// patterns.
bool slotIsUrl(uint32_t hash, uint32_t offset) {
  if (hash == offset || hash == kUninitialized1 || hash == kUninitialized2) return false;
  return (hash & (kHashUnused | kHashRedirected)) == 0;
}

}  // namespace

uint32_t urlHash(std::string_view url) {
  // FNV-1a over the ANSI bytes; the six low bits carry the entry's flags and stay zero.
  uint32_t h = 2166136261u;
  for (char c : url) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  // slotIsUrl would take set low bits for flags. Both uninitialized markers have low bits set, so
  // no URL hash can equal them.
  h &= ~0x3Fu;
  return h == 0 ? 0x40 : h;
}

FileTime fatTimeToFileTime(uint32_t fatTime) {
  // The records keep the date in the low word; the DOS form has it in the high word.
  return shell::fileTimeFromDosDateTime((fatTime << 16) | (fatTime >> 16));
}

uint32_t fileTimeToFatTime(FileTime time) {
  uint32_t dos = shell::dosDateTimeFromFileTime(time);
  // DOS 0x5A216000 (date 0x5A21, time 0x6000) becomes 0x60005A21; the same swap turns it back.
  return (dos << 16) | (dos >> 16);
}

uint32_t CacheFile::u32(size_t offset) const { return read32(bytes_, offset); }
void CacheFile::put32(size_t offset, uint32_t value) { write32(bytes_, offset, value); }

std::optional<CacheFile> CacheFile::parse(std::string bytes, std::string* error,
                                          uint32_t codePage) {
  auto fail = [&](const char* why) -> std::optional<CacheFile> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The header fields and the whole bitmap lie below kDataStart, so after this check their fixed
  // offsets can be read without further tests.
  if (bytes.size() < kDataStart) return fail("shorter than the header and the bitmap");
  if (std::string_view(bytes).substr(0, kSignatureSize) !=
      std::string(kSignature) + std::string(1, '\0'))
    return fail("not a cache file of version 5.2");
  CacheFile f;
  f.codePage_ = codePage;
  f.bytes_ = std::move(bytes);
  // The header's file size may be smaller than the file (a file is never read past it) but
  // never larger than what is there.
  const uint32_t declared = f.u32(kFileSizeAt);
  if (declared < kDataStart || declared > f.bytes_.size())
    return fail("the header's file size does not fit the file");
  // Cut to the declared size, so that later checks against bytes_.size() also keep to the header's
  // limit.
  f.bytes_.resize(declared);
  const uint32_t blocks = f.u32(kTotalBlocksAt);
  // The kMaxBlocks limit keeps the bits of the counted blocks inside the bitmap, which allocate
  // relies on when it scans up to the total. A declared size of 49,152 leaves 32,768 bytes, room
  // for 256 blocks.
  if (blocks > kMaxBlocks || (declared - kDataStart) / kBlockSize < blocks)
    return fail("the header's block count does not fit the file");
  const uint32_t count = f.u32(kDirectoryCountAt);
  if (count > kMaxDirectories) return fail("more than 32 cache folders");
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = kDirectoriesAt + i * kDirectoryEntrySize;
    CacheDirectory d;
    d.fileCount = f.u32(at);
    std::string_view name = std::string_view(f.bytes_).substr(at + 4, 8);
    name = name.substr(0, std::min(name.find('\0'), name.size()));
    d.name = fromAnsi(name, codePage);
    f.directories_.push_back(std::move(d));
  }
  return f;
}

CacheFile CacheFile::create(const std::vector<std::string>& directoryNames, uint64_t quota,
                            uint32_t codePage) {
  CacheFile f;
  f.codePage_ = codePage;
  // 16,384 bytes of header and bitmap plus 256 blocks of 128 make 49,152 bytes. The zero fill
  // stands for the fields not written below, among them the hash table's next link.
  f.bytes_.assign(kDataStart + static_cast<size_t>(kGrowBlocks) * kBlockSize, '\0');
  f.bytes_.replace(0, kSignature.size(), kSignature);
  f.put32(kFileSizeAt, static_cast<uint32_t>(f.bytes_.size()));
  f.put32(kTotalBlocksAt, kGrowBlocks);
  write64(f.bytes_, kQuotaAt, quota);
  const size_t count = std::min<size_t>(directoryNames.size(), kMaxDirectories);
  f.put32(kDirectoryCountAt, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    std::string name = toAnsi(directoryNames[i], codePage).substr(0, 8);
    f.bytes_.replace(kDirectoriesAt + i * kDirectoryEntrySize + 4, name.size(), name);
    f.directories_.push_back({fromAnsi(name, codePage), 0});
  }
  // The first hash table opens the data area.
  f.setBlocks(0, kHashTableBlocks, true);
  f.put32(kAllocatedBlocksAt, kHashTableBlocks);
  f.bytes_.replace(kDataStart, 4, "HASH");
  f.put32(kDataStart + 4, kHashTableBlocks);
  for (size_t at = kDataStart + kHashHeaderSize; at < kDataStart + kHashTableBlocks * kBlockSize;
       at += 8) {
    f.put32(at, kFreeSlot);
    f.put32(at + 4, kFreeSlot);
  }
  f.put32(kHashTableAt, kDataStart);
  return f;
}

uint32_t CacheFile::totalBlocks() const { return u32(kTotalBlocksAt); }
uint32_t CacheFile::allocatedBlocks() const { return u32(kAllocatedBlocksAt); }
uint64_t CacheFile::cacheSize() const { return read64(bytes_, kCacheSizeAt); }

std::vector<uint32_t> CacheFile::hashTables() const {
  std::vector<uint32_t> tables;
  std::set<uint32_t> seen;
  // The step to the next table is at the end of the body. A table is accepted only when its header
  // and all its blocks fit; at the first bad link the chain ends, and the tables before it still
  // count.
  for (uint32_t at = u32(kHashTableAt); at != 0 && seen.insert(at).second;) {
    if (at < kDataStart || !fits(bytes_.size(), at, kHashHeaderSize) ||
        bytes_.compare(at, 4, "HASH") != 0)
      break;
    const uint32_t blocks = u32(at + 4);
    if (blocks == 0 || !fits(bytes_.size(), at, static_cast<uint64_t>(blocks) * kBlockSize)) break;
    tables.push_back(at);
    at = u32(at + 8);
  }
  return tables;
}

std::vector<CacheFile::HashSlot> CacheFile::urlSlots() const {
  std::vector<HashSlot> slots;
  for (uint32_t table : hashTables()) {
    const size_t end = table + static_cast<size_t>(u32(table + 4)) * kBlockSize;
    for (size_t at = table + kHashHeaderSize; at + 8 <= end; at += 8) {
      const uint32_t hash = u32(at);
      const uint32_t record = u32(at + 4);
      if (!slotIsUrl(hash, record) || record < kDataStart || !fits(bytes_.size(), record, 8) ||
          bytes_.compare(record, 4, "URL ") != 0)
        continue;
      slots.push_back({static_cast<uint32_t>(at), record});
    }
  }
  return slots;
}

std::optional<UrlEntry> CacheFile::urlEntryAt(uint32_t recordOffset) const {
  if (recordOffset < kDataStart || !fits(bytes_.size(), recordOffset, kUrlHeaderSize) ||
      bytes_.compare(recordOffset, 4, "URL ") != 0)
    return std::nullopt;
  const uint32_t blocks = u32(recordOffset + 4);
  const uint64_t size = static_cast<uint64_t>(blocks) * kBlockSize;
  if (blocks == 0 || size < kUrlHeaderSize || !fits(bytes_.size(), recordOffset, size))
    return std::nullopt;
  // The view ends with the record's own blocks, so string and header offsets are judged against
  // the record and cannot reach into its neighbour.
  std::string_view record = std::string_view(bytes_).substr(recordOffset, size);
  UrlEntry e;
  e.recordOffset = recordOffset;
  e.blocks = blocks;
  auto location = recordString(record, read32(record, kLocationAt), codePage_);
  // A record without a readable URL is dropped whole, while a missing file name or headers that do
  // not fit only leave that field empty.
  if (!location) return std::nullopt;
  e.url = std::move(*location);
  e.fileName = recordString(record, read32(record, kFileNameAt), codePage_).value_or("");
  e.directory = static_cast<uint8_t>(record[kDirectoryAt]);
  e.entryType = read32(record, kEntryTypeAt);
  e.fileSize = read64(record, kSizeAt);
  e.lastModified = read64(record, kLastModifiedAt);
  e.lastAccess = read64(record, kLastAccessAt);
  e.expireTime = read32(record, kExpireAt);
  e.lastSyncTime = read32(record, kSyncTimeAt);
  e.hits = read32(record, kHitsAt);
  e.useCount = read32(record, kUseCountAt);
  e.exemptDelta = read32(record, kExemptDeltaAt);
  const uint32_t headersAt = read32(record, kHeadersAt);
  const uint32_t headersSize = read32(record, kHeadersSizeAt);
  if (headersAt != 0 && fits(record.size(), headersAt, headersSize)) {
    std::string_view h = record.substr(headersAt, headersSize);
    e.headers = fromAnsi(h.substr(0, std::min(h.find('\0'), h.size())), codePage_);
  }
  return e;
}

std::vector<UrlEntry> CacheFile::urlEntries() const {
  std::vector<UrlEntry> out;
  std::set<uint32_t> listed;
  for (const HashSlot& s : urlSlots()) {
    if (!listed.insert(s.recordOffset).second) continue;
    if (auto e = urlEntryAt(s.recordOffset)) out.push_back(std::move(*e));
  }
  return out;
}

// The block has to be below kMaxBlocks, as nothing is checked here. Block 10 is bit 2 of the byte
// at 0x251.
bool CacheFile::blockUsed(uint32_t block) const {
  const size_t at = kBitmapOffset + block / 8;
  return (static_cast<uint8_t>(bytes_[at]) >> (block % 8) & 1) != 0;
}

// Changes only the bitmap. Callers adjust the header's allocated count themselves, by the number
// of bits that really change.
void CacheFile::setBlocks(uint32_t first, uint32_t count, bool used) {
  for (uint32_t b = first; b < first + count && b < kMaxBlocks; ++b) {
    auto& byte = reinterpret_cast<unsigned char&>(bytes_[kBitmapOffset + b / 8]);
    const auto bit = static_cast<unsigned char>(1u << (b % 8));
    byte = used ? static_cast<unsigned char>(byte | bit) : static_cast<unsigned char>(byte & ~bit);
  }
}

// Rounds up to steps of 256 blocks and adds at least one block: a total of 256 and a minimum of
// 260 give 512. The result is capped at kMaxBlocks (126,336); false leaves the file as it was.
bool CacheFile::grow(uint32_t minimumBlocks) {
  const uint32_t total = totalBlocks();
  uint32_t wanted =
      (std::max(minimumBlocks, total + 1) + kGrowBlocks - 1) / kGrowBlocks * kGrowBlocks;
  wanted = std::min(wanted, kMaxBlocks);
  if (wanted < minimumBlocks || wanted <= total) return false;
  bytes_.resize(kDataStart + static_cast<size_t>(wanted) * kBlockSize, '\0');
  put32(kTotalBlocksAt, wanted);
  put32(kFileSizeAt, static_cast<uint32_t>(bytes_.size()));
  return true;
}

// First fit: takes the lowest run of count free blocks and returns its file offset, not its block
// number. count has to be at least 1. The blocks are marked and counted but not cleared, so the
// caller has to write all of their bytes.
std::optional<uint32_t> CacheFile::allocate(uint32_t count) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint32_t total = totalBlocks();
    uint32_t run = 0;
    for (uint32_t b = 0; b < total; ++b) {
      run = blockUsed(b) ? 0 : run + 1;
      if (run == count) {
        // Say only the last 3 of 256 blocks are free and 5 are wanted: the first pass asks grow
        // for 258 blocks and gets 512. With the new bits clear, the second pass completes the run
        // at block 257, and first is 257 + 1 - 5 = 253.
        const uint32_t first = b + 1 - count;
        setBlocks(first, count, true);
        put32(kAllocatedBlocksAt, allocatedBlocks() + count);
        return kDataStart + first * kBlockSize;
      }
    }
    // Room at the end: the free run already there plus the new blocks.
    if (!grow(total + count - run)) return std::nullopt;
  }
  return std::nullopt;
}

// Returns the file offset of a slot but does not mark it as taken; until the caller fills it,
// another call gives the same one.
std::optional<uint32_t> CacheFile::freeHashSlot() {
  std::vector<uint32_t> tables = hashTables();
  for (uint32_t table : tables) {
    const size_t end = table + static_cast<size_t>(u32(table + 4)) * kBlockSize;
    for (size_t at = table + kHashHeaderSize; at + 8 <= end; at += 8) {
      const uint32_t hash = u32(at);
      const uint32_t record = u32(at + 4);
      if (hash == record || hash == kUninitialized1 || hash == kUninitialized2)
        return static_cast<uint32_t>(at);
    }
  }
  // Every table is full: a new one is chained after the last.
  auto table = allocate(kHashTableBlocks);
  if (!table) return std::nullopt;
  bytes_.replace(*table, 4, "HASH");
  put32(*table + 4, kHashTableBlocks);
  // Written out because allocate leaves old block contents in place; a stale link here would
  // continue the chain.
  put32(*table + 8, 0);
  put32(*table + 12, static_cast<uint32_t>(tables.size()));
  for (size_t at = *table + kHashHeaderSize; at < *table + kHashTableBlocks * kBlockSize; at += 8) {
    put32(at, kFreeSlot);
    put32(at + 4, kFreeSlot);
  }
  if (tables.empty()) {
    put32(kHashTableAt, *table);
  } else {
    put32(tables.back() + 8, *table);
  }
  return *table + static_cast<uint32_t>(kHashHeaderSize);
}

std::optional<uint32_t> CacheFile::add(const UrlEntry& entry) {
  if (!entry.fileName.empty() && entry.directory >= directories_.size()) return std::nullopt;
  const std::string url = toAnsi(entry.url, codePage_);
  const std::string fileName = toAnsi(entry.fileName, codePage_);
  const std::string headers = toAnsi(entry.headers, codePage_);
  // Built apart from bytes_, with offsets relative to the record, so that a failure below leaves
  // no partial record in the file.
  std::string record(kUrlHeaderSize, '\0');
  record.replace(0, 4, "URL ");
  write64(record, kLastModifiedAt, entry.lastModified);
  write64(record, kLastAccessAt, entry.lastAccess);
  write32(record, kExpireAt, entry.expireTime);
  write64(record, kSizeAt, entry.fileSize);
  write32(record, kExemptDeltaAt, entry.exemptDelta);
  write32(record, kUnknownOffsetAt, 0x60);
  record[kDirectoryAt] = static_cast<char>(entry.fileName.empty() ? kNoDirectory : entry.directory);
  record[kDirectoryAt + 2] = 0x10;
  record[kDirectoryAt + 3] = 0x10;
  write32(record, kEntryTypeAt, entry.entryType);
  write32(record, kSyncTimeAt, entry.lastSyncTime);
  write32(record, kHitsAt, entry.hits);
  write32(record, kUseCountAt, entry.useCount);
  // Each text offset is the record's size just before that text is appended, so the two steps must
  // stay in this order. A 9-byte URL with its NUL fills 104 to 113, padding leads to 116, and the
  // file name starts there.
  write32(record, kLocationAt, static_cast<uint32_t>(record.size()));
  record += url + '\0';
  if (!fileName.empty()) {
    while (record.size() % 4 != 0) record += '\0';
    write32(record, kFileNameAt, static_cast<uint32_t>(record.size()));
    record += fileName + '\0';
  }
  if (!headers.empty()) {
    while (record.size() % 4 != 0) record += '\0';
    write32(record, kHeadersAt, static_cast<uint32_t>(record.size()));
    write32(record, kHeadersSizeAt, static_cast<uint32_t>(headers.size()));
    record += headers;
  }
  // Rounds up: 134 bytes give (134 + 127) / 128 = 2 blocks.
  const auto blocks = static_cast<uint32_t>((record.size() + kBlockSize - 1) / kBlockSize);
  record.resize(static_cast<size_t>(blocks) * kBlockSize, '\0');
  write32(record, 4, blocks);
  // The hash tables' blocks count as used whatever the bitmap says, and the hash slot is taken
  // first, so that neither a table nor the slot ends up where the record goes.
  for (uint32_t table : hashTables()) {
    const uint32_t first = (table - kDataStart) / kBlockSize;
    const uint32_t count = u32(table + 4);
    for (uint32_t b = first; b < first + count && b < kMaxBlocks; ++b) {
      // Only bits that were clear raise the allocated count, so repeated calls do not count a
      // table twice.
      if (blockUsed(b)) continue;
      setBlocks(b, 1, true);
      put32(kAllocatedBlocksAt, allocatedBlocks() + 1);
    }
  }
  auto slot = freeHashSlot();
  if (!slot) return std::nullopt;
  // allocate may resize bytes_; the slot stays valid because it is a file offset and not a
  // pointer.
  auto at = allocate(blocks);
  if (!at) return std::nullopt;
  bytes_.replace(*at, record.size(), record);
  // The slot is filled once the record is in place. The hash covers the ANSI bytes, the form in
  // which the URL is stored.
  put32(*slot, urlHash(url));
  put32(*slot + 4, *at);
  write64(bytes_, kCacheSizeAt, cacheSize() + entry.fileSize);
  if (!entry.fileName.empty()) {
    CacheDirectory& d = directories_[entry.directory];
    ++d.fileCount;
    put32(kDirectoriesAt + entry.directory * kDirectoryEntrySize, d.fileCount);
  }
  return *at;
}

bool CacheFile::erase(uint32_t recordOffset) {
  // Gathered before any slot changes; all slots that point at the record are freed, not just the
  // first.
  std::vector<HashSlot> slots = urlSlots();
  bool listed = false;
  for (const HashSlot& s : slots) {
    if (s.recordOffset != recordOffset) continue;
    listed = true;
    put32(s.slotOffset, kFreeSlot);
    put32(s.slotOffset + 4, kFreeSlot);
  }
  if (!listed) return false;
  auto entry = urlEntryAt(recordOffset);
  // A record that does not fit its blocks keeps its bytes; only its hash entry goes.
  if (!entry) return true;
  const size_t size = static_cast<size_t>(entry->blocks) * kBlockSize;
  bytes_.replace(recordOffset, size, size, '\0');
  const uint32_t first = (recordOffset - kDataStart) / kBlockSize;
  // Counts just the bits that are set, so blocks the bitmap already shows as free do not lower the
  // allocated count.
  uint32_t freed = 0;
  for (uint32_t b = first; b < first + entry->blocks && b < kMaxBlocks; ++b)
    if (blockUsed(b)) ++freed;
  setBlocks(first, entry->blocks, false);
  // The subtractions are capped because these counters come from the file: an allocated count of 1
  // with 2 blocks freed ends at 0 instead of wrapping around.
  put32(kAllocatedBlocksAt, allocatedBlocks() - std::min(freed, allocatedBlocks()));
  write64(bytes_, kCacheSizeAt, cacheSize() - std::min(cacheSize(), entry->fileSize));
  if (!entry->fileName.empty() && entry->directory < directories_.size()) {
    CacheDirectory& d = directories_[entry->directory];
    if (d.fileCount > 0) --d.fileCount;
    put32(kDirectoriesAt + entry->directory * kDirectoryEntrySize, d.fileCount);
  }
  return true;
}

}  // namespace nimbrel::platform::indexdat
