/*
 * Builds browser caches on disk from manifest entries, in three layouts: the index.dat cache,
 * Firefox's cache2 and Chrome's blockfile. Add takes one entry at a time and files an Item under
 * its cache folder; for the first two layouts it also writes the entry's own file at once. Finish
 * then writes what needs all the items of a folder together: the indexes and, for the blockfile,
 * every body and record. All Add calls must therefore come before Finish.
 */
#include "tools/demo/demo_browser_caches.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/wininet/index_dat.h"
#include "platform/winpath.h"

namespace nimbrel::demo {
namespace {

// The start of 1970 in FILETIME units, which are 100 ns steps counted from 1601.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
constexpr uint64_t kThirtyDays = 30ull * 24 * 3600 * 10000000;

// Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[3 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Overwrites four bytes in place, so the buffer keeps its length as long as at + 4 lies within it.
void put32(std::string& b, size_t at, uint32_t v) { b.replace(at, 4, le32(v)); }
// The caller keeps at + 4 within the buffer. The cast through uint8_t stops a byte of 0x80 or more
// from being sign-extended over the higher bytes.
uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// Times up to the start of 1970 give 0, since the unsigned subtraction would wrap around.
uint32_t unixSeconds(uint64_t fileTime) {
  return fileTime <= kUnixEpochFileTime
             ? 0
             : static_cast<uint32_t>((fileTime - kUnixEpochFileTime) / 10000000);
}

// Goes by the very end of the URL, so "a.png" is an image but "a.png?x=1" falls through to
// text/html.
std::string contentType(std::string_view url) {
  const std::string u = platform::toLowerAscii(url);
  for (const auto& [ext, type] :
       std::vector<std::pair<std::string, std::string>>{{".png", "image/png"},
                                                        {".gif", "image/gif"},
                                                        {".jpg", "image/jpeg"},
                                                        {".css", "text/css"},
                                                        {".js", "application/javascript"}})
    if (u.size() >= ext.size() && u.compare(u.size() - ext.size(), ext.size(), ext) == 0)
      return type;
  return "text/html";
}

std::string responseHead(const std::string& url, uint64_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType(url) +
         "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

// Returns the 20 raw bytes, not hex digits: the cache2 index stores them as they are, and the
// entry's file name passes them through upperHex.
std::string sha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string upperHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Without the cast a byte of 0x80 or more could be negative and index before the digits.
    out += digits[static_cast<uint8_t>(c) >> 4];
    out += digits[static_cast<uint8_t>(c) & 0xF];
  }
  return out;
}

// Bob Jenkins' hash (lookup2), which Firefox's cache uses for its index and metadata.
uint32_t jenkinsHash(std::string_view data, uint32_t initval = 0) {
  auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
  };
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
  size_t k = 0;
  size_t len = data.size();
  // Takes 12 bytes a round, each four read lowest byte first. Afterwards len is 0 to 11 and k
  // points at the first byte left over.
  for (; len >= 12; len -= 12, k += 12) {
    a += byte(k) + (byte(k + 1) << 8) + (byte(k + 2) << 16) + (byte(k + 3) << 24);
    b += byte(k + 4) + (byte(k + 5) << 8) + (byte(k + 6) << 16) + (byte(k + 7) << 24);
    c += byte(k + 8) + (byte(k + 9) << 8) + (byte(k + 10) << 16) + (byte(k + 11) << 24);
    mix(a, b, c);
  }
  c += static_cast<uint32_t>(data.size());
  // The last bytes; the lowest byte of c holds the length.
  const uint32_t shifts[11] = {0, 8, 16, 24, 0, 8, 16, 24, 8, 16, 24};
  // For 14 bytes of input len is 2 and k is 12: byte 13 goes into a shifted by 8, then byte 12
  // unshifted. Leftover bytes 8 to 10 go into c from bit 8 up.
  for (size_t i = len; i-- > 0;) {
    uint32_t& target = i < 4 ? a : i < 8 ? b : c;
    target += byte(k + i) << shifts[i];
  }
  mix(a, b, c);
  return c;
}

// Paul Hsieh's SuperFastHash, with which Chrome's blockfile cache files its keys.
uint32_t superFastHash(std::string_view data) {
  if (data.empty()) return 0;
  auto get16 = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(data[i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
  };
  uint32_t hash = static_cast<uint32_t>(data.size());
  // After the loop i stands at the first byte left over: 10 bytes take two rounds and leave i at 8
  // with two bytes for the switch.
  size_t i = 0;
  for (size_t n = data.size() / 4; n > 0; --n, i += 4) {
    hash += get16(i);
    const uint32_t tmp = (get16(i + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  switch (data.size() & 3) {
    case 3:
      hash += get16(i);
      hash ^= hash << 16;
      // The odd last byte is sign-extended here and in case 1, as the hash defines it, unlike the
      // bytes get16 reads. It matters for keys with bytes of 0x80 and above.
      hash ^= static_cast<uint32_t>(static_cast<signed char>(data[i + 2])) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += get16(i);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += static_cast<uint32_t>(static_cast<signed char>(data[i]));
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

// Chrome's blockfile layout.
constexpr uint32_t kIndexMagic = 0xC103CAC3;
constexpr uint32_t kBlockMagic = 0xC104CAC3;
constexpr uint32_t kBlockVersion2 = 0x20000;
// Must stay a power of two, because a bucket is picked by masking the key's hash with this size
// less one.
constexpr uint32_t kIndexTableSize = 0x10000;
constexpr size_t kIndexHeaderSize = 368;
constexpr size_t kBlockHeaderSize = 8192;
// One bit per block: 1024 blocks need 128 bytes, so the bitmap fills bytes 80 to 207 of the
// header.
constexpr size_t kBlockBitmapAt = 80;
// Four blocks of 4096 bytes, the longest run an address can express. A larger body gets a file of
// its own.
constexpr uint32_t kMaxBlockBody = 4 * 4096;
constexpr uint32_t kInitialBlocks = 1024;

// One data_N file held in memory, header included. The field used is the first block not yet
// handed out, counting blocks skipped for alignment.
struct BlockFile {
  uint32_t entrySize;
  std::string bytes;
  uint32_t used = 0;
};

// Packs a block run into 32 bits: the top bit marks it as in use, then come type, run length less
// one, file number and first block. Type 4, file 3, start 8 and three blocks give 0xC2030008. The
// top bit keeps an address from being 0, which stands for "none" in the links.
uint32_t blockAddress(uint32_t fileType, uint32_t fileNumber, uint32_t start, uint32_t blocks) {
  return 0x80000000u | fileType << 28 | (blocks - 1) << 24 | fileNumber << 16 | start;
}

}  // namespace

// Add treats a kind that is neither "ieurl" nor "blockcache" as cache2, so callers should ask here
// first.
bool BrowserCaches::Handles(std::string_view kind) {
  return kind == "ieurl" || kind == "cache2" || kind == "blockcache";
}

void BrowserCaches::Add(const ManifestEntry& e) {
  Item item;
  item.url = e.field("url").value_or("");
  // A missing size means an empty body; text that is not a number makes std::stoull throw.
  item.size = std::stoull(e.field("size").value_or("0"));
  if (item.url.empty()) throw std::runtime_error(e.kind + " entry without url=: " + e.path);
  if (e.kind == "ieurl") {
    writer_.write(e.path, writer_.filler(item.size, e.path));
    writer_.finish(e, e.path);
    item.file = e.path;
    // Read back after finish, so that the index will carry the time the file has by then.
    item.modified = platform::fileInfo(e.path)->lastWriteTime;
    // The file lies in a subdirectory of the cache, and index.dat belongs one level above that,
    // hence two parents.
    indexDat_[platform::winParentPath(platform::winParentPath(e.path))].push_back(item);
    return;
  }
  item.modified = platform::fileTimeNow();
  // Nothing is written yet: the entries of a folder share the same block files, which are laid out
  // in Finish.
  if (e.kind == "blockcache") {
    blockfile_[e.path].push_back(item);
    return;
  }
  // Firefox: the body, then the metadata (hashes of the chunks, the header, the key, the
  // elements), then the offset where the metadata starts, all numbers in network order.
  const std::string key = ":" + item.url;
  std::string body = writer_.filler(item.size, item.url);
  std::string meta;
  // One 16-bit hash for each 256 KiB chunk: a body of 600000 bytes has three, the last over 75712
  // bytes, and an empty body has none.
  for (size_t at = 0; at < body.size(); at += 262144)
    meta += be16(
        static_cast<uint16_t>(jenkinsHash(std::string_view(body).substr(at, 262144)) & 0xFFFF));
  const uint32_t fetched = unixSeconds(item.modified);
  // The key length leaves out the zero byte that follows the key.
  meta += be32(3) + be32(1) + be32(fetched) + be32(fetched) + be32(fetched) +
          be32(fetched + 30 * 24 * 3600) + be32(static_cast<uint32_t>(key.size())) + be32(0);
  meta += key + '\0';
  // The explicit 19 counts both inner zeros (14 + 1 + 3 + 1); without it the string would end at
  // the first.
  meta += std::string("request-method\0GET\0", 19) + "response-head" + '\0' +
          responseHead(item.url, item.size) + '\0';
  // The hash covers the metadata but not the body. The closing size lets a reader find the
  // metadata from the end of the file.
  const std::string file =
      body + be32(jenkinsHash(meta)) + meta + be32(static_cast<uint32_t>(body.size()));
  // The name is the SHA-1 of the key with its leading ":". FinishCache2 must hash the same text,
  // or its record would not lead to this file.
  writer_.write(platform::joinWinPath(e.path, "entries\\" + upperHex(sha1(key))), file);
  cache2_[e.path].push_back(item);
}

// The maps are not emptied, so a second call would write the same folders again.
void BrowserCaches::Finish() {
  for (const auto& [folder, items] : indexDat_) FinishIndexDat(folder, items);
  for (const auto& [folder, items] : cache2_) FinishCache2(folder, items);
  for (const auto& [folder, items] : blockfile_) FinishBlockfile(folder, items);
}

void BrowserCaches::FinishIndexDat(const std::string& folder, const std::vector<Item>& items) {
  // The distinct subdirectories in order of first appearance. An entry refers to its directory by
  // position in this list, so the order must not change once the cache file is created.
  std::vector<std::string> directories;
  for (const Item& item : items) {
    const std::string dir = platform::winFileName(platform::winParentPath(item.file));
    if (std::find(directories.begin(), directories.end(), dir) == directories.end())
      directories.push_back(dir);
  }
  auto cache = platform::indexdat::CacheFile::create(directories);
  for (const Item& item : items) {
    platform::indexdat::UrlEntry e;
    e.url = item.url;
    e.fileName = platform::winFileName(item.file);
    const std::string dir = platform::winFileName(platform::winParentPath(item.file));
    e.directory = static_cast<uint8_t>(std::find(directories.begin(), directories.end(), dir) -
                                       directories.begin());
    e.entryType = 1;  // NORMAL_CACHE_ENTRY
    e.fileSize = item.size;
    e.lastModified = item.modified;
    e.lastAccess = item.modified;
    // Expiry and sync times are converted to FAT time, while the modified and access times stay
    // FILETIMEs.
    e.expireTime = platform::indexdat::fileTimeToFatTime(item.modified + kThirtyDays);
    e.lastSyncTime = platform::indexdat::fileTimeToFatTime(item.modified);
    e.hits = 1;
    e.useCount = 0;
    e.headers = responseHead(item.url, item.size) + "~U:user\r\n";
    if (!cache.add(e)) throw std::runtime_error("index.dat cannot hold " + item.url);
  }
  const std::string index = platform::joinWinPath(folder, "index.dat");
  writer_.write(index, cache.bytes());
  // A nonzero return means failure. The attributes can be set only once the file exists.
  if (platform::setFileAttributes(index, platform::fileattr::Hidden | platform::fileattr::System))
    throw std::runtime_error("cannot set attributes of " + index);
}

void BrowserCaches::FinishCache2(const std::string& folder, const std::vector<Item>& items) {
  // cache2\index: the header, a record per entry, the hash of all of it.
  std::string index =
      be32(0x0000000A) + be32(unixSeconds(platform::fileTimeNow())) + be32(0) + be32(0);
  for (const Item& item : items) {
    // Rounds up to whole KiB, so 2500 bytes count as 3, and caps at 24 bits because the top byte
    // of the same word holds flags.
    const uint32_t kilobytes =
        static_cast<uint32_t>(std::min<uint64_t>((item.size + 1023) / 1024, 0xFFFFFF));
    // Each record is 41 bytes long, so no padding may slip in between the fields.
    index += sha1(":" + item.url) + be32(unixSeconds(item.modified)) + std::string(8, '\0') +
             be16(0xFFFF) + be16(0xFFFF) + std::string(1, '\0') + be32(0x80000000u | kilobytes);
  }
  // The hash is taken before it is appended and covers the header and all records.
  index += be32(jenkinsHash(index));
  writer_.write(platform::joinWinPath(folder, "index"), index);
  for (const char* sub : {"doomed", "trash"})
    (void)platform::createDirectories(platform::joinWinPath(folder, sub));
}

void BrowserCaches::FinishBlockfile(const std::string& folder, const std::vector<Item>& items) {
  std::vector<BlockFile> files;
  // The position in this list is the file number used in addresses: rankings in data_0, entries in
  // data_1, response heads in data_2, bodies in data_3.
  for (uint32_t size : {36u, 256u, 1024u, 4096u}) {
    BlockFile f{size,
                std::string(kBlockHeaderSize + static_cast<size_t>(kInitialBlocks) * size, '\0')};
    files.push_back(std::move(f));
  }
  std::string index(kIndexHeaderSize + static_cast<size_t>(kIndexTableSize) * 4, '\0');
  const uint64_t internalNow = platform::fileTimeNow() / 10;  // microseconds since 1601
  // Reserves a run in one block file, marks it in the bitmap and returns its first block. The
  // files do not grow, so running out of blocks throws.
  auto take = [&](uint32_t file, uint32_t blocks) -> uint32_t {
    BlockFile& f = files[file];
    // Runs of up to four blocks never cross a group of four, as the cache allocates them.
    uint32_t start = f.used;
    // With 6 blocks used, a run of three would cross into the next group, so it starts at 8.
    // Blocks 6 and 7 stay unmarked in the bitmap.
    if (start % 4 + blocks > 4) start = (start + 3) / 4 * 4;
    if (start + blocks > kInitialBlocks) throw std::runtime_error("blockfile cache too small");
    for (uint32_t b = start; b < start + blocks; ++b) {
      const size_t at = kBlockBitmapAt + (b / 32) * 4;
      // Block 37 is bit 5 of the second 32-bit word.
      put32(f.bytes, at, get32(f.bytes, at) | 1u << (b % 32));
    }
    f.used = start + blocks;
    return start;
  };
  std::vector<uint32_t> rankings, entries;
  uint32_t externals = 0;
  uint64_t totalBytes = 0;
  for (const Item& item : items) {
    const std::string key = item.url;
    const std::string head = responseHead(item.url, item.size);
    const uint32_t rank = blockAddress(1, 0, take(0, 1), 1);
    const uint32_t entry = blockAddress(2, 1, take(1, 1), 1);
    const uint32_t headAddr = blockAddress(3, 2, take(2, 1), 1);
    uint32_t bodyAddr = 0;
    const std::string body = writer_.filler(item.size, key);
    if (item.size <= kMaxBlockBody) {
      // An empty body still takes one block; 5000 bytes take two.
      const auto blocks = std::max<uint32_t>(1, static_cast<uint32_t>((item.size + 4095) / 4096));
      const uint32_t start = take(3, blocks);
      bodyAddr = blockAddress(4, 3, start, blocks);
      files[3].bytes.replace(kBlockHeaderSize + static_cast<size_t>(start) * 4096, body.size(),
                             body);
    } else {
      // The type bits stay 0 for a separate file, and the low bits hold its number: 0x80000001 is
      // f_000001.
      bodyAddr = 0x80000000u | ++externals;
      char name[16];
      std::snprintf(name, sizeof name, "f_%06x", externals);
      writer_.write(platform::joinWinPath(folder, name), body);
    }
    files[2].bytes.replace(kBlockHeaderSize + static_cast<size_t>(headAddr & 0xFFFF) * 1024,
                           head.size(), head);
    // EntryStore (256 bytes) in data_1.
    std::string store = le32(superFastHash(key)) + le32(0) + le32(rank) + le32(0) + le32(0) +
                        le32(0) + le64(internalNow) + le32(static_cast<uint32_t>(key.size())) +
                        le32(0) + le32(static_cast<uint32_t>(head.size())) +
                        le32(static_cast<uint32_t>(item.size)) + le32(0) + le32(0) +
                        le32(headAddr) + le32(bodyAddr) + le32(0) + le32(0) + le32(0) +
                        std::string(16, '\0') + le32(0);
    // The fields before it fill 96 bytes, so the key starts there and up to 159 bytes of it fit
    // before the closing zero.
    store += key.substr(0, 256 - store.size() - 1);
    store.resize(256, '\0');
    files[1].bytes.replace(kBlockHeaderSize + static_cast<size_t>(entry & 0xFFFF) * 256, 256,
                           store);
    // The index: the entry in its bucket, chained after an entry already there.
    const size_t bucket = kIndexHeaderSize + (superFastHash(key) & (kIndexTableSize - 1)) * 4;
    // An unused bucket is zero, which no entry address can be.
    if (index.compare(bucket, 4, std::string(4, '\0')) == 0) {
      put32(index, bucket, entry);
    } else {
      uint32_t last = get32(index, bucket);
      // Follows the link at byte 4 of each record until it is zero, leaving last at the end of the
      // chain. The new record is already in data_1 with a zero link, so it becomes the new end.
      for (uint32_t next = last; next != 0;) {
        last = next;
        next =
            get32(files[1].bytes, kBlockHeaderSize + static_cast<size_t>(last & 0xFFFF) * 256 + 4);
      }
      put32(files[1].bytes, kBlockHeaderSize + static_cast<size_t>(last & 0xFFFF) * 256 + 4, entry);
    }
    // The two lists run in step: entries[i] is the entry that rankings[i] belongs to.
    rankings.push_back(rank);
    entries.push_back(entry);
    totalBytes += item.size;
  }
  // Rankings nodes (36 bytes) in data_0: one list, newest first.
  for (size_t i = 0; i < rankings.size(); ++i) {
    // Zero ends the list in both directions.
    const uint32_t next = i + 1 < rankings.size() ? rankings[i + 1] : 0;
    const uint32_t prev = i > 0 ? rankings[i - 1] : 0;
    const std::string node = le64(internalNow) + le64(internalNow) + le32(next) + le32(prev) +
                             le32(entries[i]) + le32(0) + le32(0);
    files[0].bytes.replace(kBlockHeaderSize + static_cast<size_t>(rankings[i] & 0xFFFF) * 36, 36,
                           node);
  }
  // The block files' headers.
  for (uint32_t n = 0; n < files.size(); ++n) {
    // The headers come last because used is final only when all items have their blocks.
    BlockFile& f = files[n];
    std::string h = le32(kBlockMagic) + le32(kBlockVersion2) +
                    std::string{static_cast<char>(n), '\0', '\0', '\0'} + le32(f.entrySize) +
                    le32(f.used) + le32(kInitialBlocks);
    // Empty runs by length (1 to 4 blocks) in each group of four.
    uint32_t empty[4] = {0, 0, 0, 0};
    // With 5 blocks used, the first group is full, the second has a run of three, and the other
    // 254 are runs of four. Blocks skipped for alignment lie below used and count as taken.
    for (uint32_t g = 0; g < kInitialBlocks; g += 4) {
      uint32_t free = 0;
      for (uint32_t b = g; b < g + 4; ++b) free += b >= f.used ? 1 : 0;
      if (free > 0) ++empty[free - 1];
    }
    for (uint32_t c : empty) h += le32(c);
    // These 40 bytes end well before the bitmap at byte 80, which must survive.
    f.bytes.replace(0, h.size(), h);
    writer_.write(platform::joinWinPath(folder, "data_" + std::to_string(n)), f.bytes);
  }
  // The index header and its eviction list.
  std::string header =
      le32(kIndexMagic) + le32(kBlockVersion2) + le32(static_cast<uint32_t>(items.size())) +
      le32(static_cast<uint32_t>(std::min<uint64_t>(totalBytes, 0x7FFFFFFF))) + le32(externals) +
      le32(0) + le32(0) + le32(kIndexTableSize) + le32(0) + le32(0) + le64(internalNow);
  // Pads the fixed fields to 256 bytes, so the eviction data begins at its own offset.
  header.resize(256, '\0');
  header += le32(0) + le32(0) + le32(1);  // LruData: pad, filled
  // Size, head and tail are arrays of five lists. Only the first is used here, and the 16 zero
  // bytes are the other four.
  header += le32(static_cast<uint32_t>(rankings.size())) + std::string(16, '\0');
  header += le32(rankings.empty() ? 0 : rankings.front()) + std::string(16, '\0');
  header += le32(rankings.empty() ? 0 : rankings.back()) + std::string(16, '\0');
  header.resize(kIndexHeaderSize, '\0');
  // Replaces exactly the first 368 bytes and leaves the bucket table behind them untouched.
  index.replace(0, header.size(), header);
  writer_.write(platform::joinWinPath(folder, "index"), index);
}

}  // namespace nimbrel::demo
