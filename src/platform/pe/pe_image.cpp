/*
 * Turns the bytes of a PE file into headers, sections, resource leaves and certificates, and
 * decodes version, string and icon resources on request. Input comes through a ByteSource, and
 * readExact turns a range the source cannot fully supply into nullopt. PeImage::parse fills the
 * header fields, directories and sections first, because the resource walk needs them to translate
 * addresses. Resource leaves keep just an address and a size, so later lookups go through
 * rvaToOffset and read the source again; the image shares ownership of that source for this
 * reason. Certificate bytes, by contrast, are copied while parsing.
 */
#include "platform/pe/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text.h"

namespace nimbrel::platform::pe {

namespace {

// Little-endian reads from a byte string at an offset that the caller has not checked yet.
bool get16(std::string_view b, uint64_t off, uint16_t& out) {
  // The first test must come before the subtraction: with off past the end, b.size() - off would
  // wrap to a huge unsigned value and pass. On failure out is left untouched, which at16 relies
  // on.
  if (off > b.size() || b.size() - off < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  out = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return true;
}

bool get32(std::string_view b, uint64_t off, uint32_t& out) {
  if (off > b.size() || b.size() - off < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return true;
}

bool get64(std::string_view b, uint64_t off, uint64_t& out) {
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!get32(b, off, lo) || !get32(b, off + 4, hi)) return false;
  out = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

// A read that does not fit yields 0, the same as a stored zero. Callers that must tell the two
// apart use get16 or check the length first.
uint16_t at16(std::string_view b, uint64_t off) {
  uint16_t v = 0;
  get16(b, off, v);
  return v;
}

uint32_t at32(std::string_view b, uint64_t off) {
  uint32_t v = 0;
  get32(b, off, v);
  return v;
}

// Owns its bytes, unlike ViewSource, whose view must outlive it. A read that starts inside but
// runs over the end is shortened, and one that starts at or past the end copies nothing.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(uint64_t offset, void* buffer, size_t length) const override {
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min<size_t>(length, bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
};

class ViewSource final : public ByteSource {
 public:
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  size_t read(uint64_t offset, void* buffer, size_t length) const override {
    if (offset >= bytes_.size()) return 0;
    size_t n = std::min<size_t>(length, bytes_.size() - static_cast<size_t>(offset));
    if (n > 0) std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// Takes over the descriptor and closes it on destruction. Copying is deleted because two copies
// would close the same descriptor. The size is the one taken at opening and is not refreshed.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }
  size_t read(uint64_t offset, void* buffer, size_t length) const override {
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    // pread may return fewer bytes than asked, so the loop goes on until the request is met or the
    // recorded size is reached. An error or an early end of file stops it, and the short count
    // makes readExact give nullopt. pread leaves the descriptor's file position alone, so reads do
    // not disturb each other.
    while (done < length && offset + done < size_) {
      ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_;
};

class CallbackSource final : public ByteSource {
 public:
  CallbackSource(uint64_t size, std::function<size_t(uint64_t, void*, size_t)> fn)
      : size_(size), fn_(std::move(fn)) {}
  uint64_t size() const override { return size_; }
  size_t read(uint64_t offset, void* buffer, size_t length) const override {
    if (offset >= size_) return 0;
    // The request is cut to what remains before the callback sees it, and the callback's answer is
    // capped too, so the count reported never exceeds the length passed on.
    length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
    return std::min(fn_(offset, buffer, length), length);
  }

 private:
  uint64_t size_;
  std::function<size_t(uint64_t, void*, size_t)> fn_;
};

struct TypeName {
  const char* name;
  uint16_t id;
};

// Names stand without their RT_ prefix, which ResourceId::parse strips before searching. Numbers
// 13, 15 and 18 have no name here and can be given just as numbers.
constexpr std::array<TypeName, 21> kTypeNames{
    {{"CURSOR", 1},      {"BITMAP", 2},     {"ICON", 3},          {"MENU", 4},
     {"DIALOG", 5},      {"STRING", 6},     {"FONTDIR", 7},       {"FONT", 8},
     {"ACCELERATOR", 9}, {"RCDATA", 10},    {"MESSAGETABLE", 11}, {"GROUP_CURSOR", 12},
     {"GROUP_ICON", 14}, {"VERSION", 16},   {"DLGINCLUDE", 17},   {"PLUGPLAY", 19},
     {"VXD", 20},        {"ANICURSOR", 21}, {"ANIICON", 22},      {"HTML", 23},
     {"MANIFEST", 24}}};

// Accepts decimal digits alone, so a sign, a space or an empty text gives nullopt. The limit of
// five characters keeps v below 100000, so it cannot overflow before the range test: "65535"
// passes and "65536" does not. Leading zeros count towards the five, so "00010" is 10 but "000010"
// is no number.
std::optional<uint16_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The resource tree is at most three levels deep; a tree that revisits directories (a loop or
// a fan of shared subdirectories) is cut off after this many entries.
constexpr size_t kMaxResourceEntries = 1 << 16;

// The certificate table is read whole; a larger one is treated as damaged.
constexpr uint64_t kMaxCertificateTable = 64ULL << 20;

}  // namespace

std::optional<std::string> ByteSource::readExact(uint64_t offset, uint64_t length) const {
  uint64_t total = size();
  // Checked before the string is allocated, so a huge length from a damaged header costs no
  // memory. The subtraction form avoids the overflow that offset + length could have. A zero
  // length at exactly the end succeeds with an empty string.
  if (offset > total || total - offset < length) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  if (length == 0) return out;
  if (read(offset, out.data(), out.size()) != out.size()) return std::nullopt;
  return out;
}

std::shared_ptr<const ByteSource> bufferSource(std::string bytes) {
  return std::make_shared<BufferSource>(std::move(bytes));
}

std::shared_ptr<const ByteSource> viewSource(std::string_view bytes) {
  return std::make_shared<ViewSource>(bytes);
}

std::shared_ptr<const ByteSource> fileSource(const std::filesystem::path& path) {
  // Opened without waiting: a named pipe with no writer would block the open. Only a regular
  // file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that will be read even
  // if the path changes meanwhile. Until FileSource takes the descriptor over, each failing path
  // has to close it here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size));
}

std::shared_ptr<const ByteSource> callbackSource(
    uint64_t size, std::function<size_t(uint64_t, void*, size_t)> read) {
  return std::make_shared<CallbackSource>(size, std::move(read));
}

// --- resource ids -------------------------------------------------------------------------------

ResourceId ResourceId::parse(std::string_view text, bool isType) {
  // When what follows "#" is no 16-bit number, the text falls through with its "#" still on:
  // "#70000" ends up as a name, as does "70000".
  if (!text.empty() && text.front() == '#') {
    if (auto n = parseNumber(text.substr(1))) return number(*n);
  }
  if (auto n = parseNumber(text)) return number(*n);
  if (isType) {
    std::string_view bare = text;
    // The prefix is dropped just for the table search. An unknown type such as "RT_FOO" keeps its
    // full text as a name.
    if (istartsWith(bare, "RT_")) bare.remove_prefix(3);
    for (const auto& t : kTypeNames) {
      if (iequals(bare, t.name)) return number(t.id);
    }
  }
  return named(std::string(text));
}

std::string ResourceId::text() const { return isName ? name : std::to_string(id); }

// A number never matches a name, even when the name's text is that number's digits.
bool ResourceId::matches(const ResourceId& other) const {
  if (isName != other.isName) return false;
  return isName ? iequals(name, other.name) : id == other.id;
}

// --- version information ------------------------------------------------------------------------

namespace {

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// One block of a version resource: wLength, wValueLength, wType, szKey, padding, Value,
// padding, Children. Offsets are into the whole resource (alignment is relative to its start).
struct VersionBlock {
  // begin and end bound the whole block, header included, and end is exclusive. readBlock keeps
  // valueOffset and childrenOffset at or below end, so an empty value or child list shows as an
  // offset equal to end.
  uint64_t begin = 0;
  uint64_t end = 0;
  uint16_t valueLength = 0;
  uint16_t type = 0;
  std::string key;
  uint64_t valueOffset = 0;
  uint64_t childrenOffset = 0;
};

// Reads a null-terminated UTF-16 text between off and end; returns the offset after the null
// (or end when there is none).
uint64_t readSz(std::string_view b, uint64_t off, uint64_t end, std::string& out) {
  std::u16string text;
  while (off + 2 <= end) {
    uint16_t c = at16(b, off);
    off += 2;
    if (c == 0) break;
    text.push_back(static_cast<char16_t>(c));
  }
  // Text without a terminator is kept up to end rather than rejected; a lone last byte is left
  // out, since the loop needs two bytes for a unit.
  out = toUtf8(text);
  return std::min(off, end);
}

// Reads the block at off, which must end by limit, the end of its parent or of the resource. For a
// root block keyed VS_VERSION_INFO the six header bytes and 32 key bytes end at 38, the value
// starts at 40, and a 52-byte value puts the children at 92.
std::optional<VersionBlock> readBlock(std::string_view b, uint64_t off, uint64_t limit) {
  VersionBlock blk;
  uint16_t length = 0;
  // Six bytes are the three 16-bit header fields. A smaller length, zero included, could not hold
  // them and would give forEachChild no progress.
  if (!get16(b, off, length) || length < 6) return std::nullopt;
  if (off + length > limit) return std::nullopt;
  blk.begin = off;
  blk.end = off + length;
  blk.valueLength = at16(b, off + 2);
  blk.type = at16(b, off + 4);
  uint64_t afterKey = readSz(b, off + 6, blk.end, blk.key);
  blk.valueOffset = std::min(align4(afterKey), blk.end);
  // wValueLength counts characters for text values and bytes for binary ones.
  uint64_t valueBytes = blk.type == 1 ? uint64_t{blk.valueLength} * 2 : blk.valueLength;
  // Clamped before and after rounding: a value length that overruns the block, or padding cut off
  // at its end, leaves no children instead of an offset beyond the block.
  blk.childrenOffset = std::min(align4(std::min(blk.valueOffset + valueBytes, blk.end)), blk.end);
  return blk;
}

// Calls fn for each child block in file order. The first malformed child ends the walk, as the
// place of the next sibling is known just from this one's length; children already handed to fn
// stay.
template <typename Fn>
void forEachChild(std::string_view b, const VersionBlock& parent, Fn&& fn) {
  uint64_t off = parent.childrenOffset;
  while (off + 6 <= parent.end) {
    auto child = readBlock(b, off, parent.end);
    if (!child) break;
    fn(*child);
    // Siblings start on four-byte boundaries but a block's length does not count the padding after
    // it: a child ending at 134 is followed by one at 136.
    uint64_t next = align4(child->end);
    if (next <= off) break;
    off = next;
  }
}

// One character that is not a hex digit makes the whole result 0. The caller passes four digits,
// which fill exactly 16 bits: "040904B0" gives language 0x0409 and code page 0x04B0.
uint16_t hexValue(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<VersionInfo> parseVersionInfo(std::string_view bytes) {
  auto root = readBlock(bytes, 0, bytes.size());
  if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
  VersionInfo info;
  // The fixed part is optional. When it is too short or its signature differs, fixed stays empty
  // and the strings and translations are still read.
  if (root->valueLength >= 52 && root->valueOffset + 52 <= root->end) {
    FixedFileInfo f;
    uint64_t o = root->valueOffset;
    f.signature = at32(bytes, o);
    if (f.signature == 0xFEEF04BD) {
      f.strucVersion = at32(bytes, o + 4);
      f.fileVersionMS = at32(bytes, o + 8);
      f.fileVersionLS = at32(bytes, o + 12);
      f.productVersionMS = at32(bytes, o + 16);
      f.productVersionLS = at32(bytes, o + 20);
      f.fileFlagsMask = at32(bytes, o + 24);
      f.fileFlags = at32(bytes, o + 28);
      f.fileOS = at32(bytes, o + 32);
      f.fileType = at32(bytes, o + 36);
      f.fileSubtype = at32(bytes, o + 40);
      f.fileDateMS = at32(bytes, o + 44);
      f.fileDateLS = at32(bytes, o + 48);
      info.fixed = f;
    }
  }
  // String tables sit three levels down (StringFileInfo, table, string), translations two
  // (VarFileInfo, Translation). Keys are compared with exact case here, while VersionInfo::value
  // ignores case for string names. Blocks with other keys are skipped.
  forEachChild(bytes, *root, [&](const VersionBlock& child) {
    if (child.key == "StringFileInfo") {
      forEachChild(bytes, child, [&](const VersionBlock& table) {
        VersionStringTable t;
        t.key = table.key;
        if (t.key.size() == 8) {
          t.language = hexValue(std::string_view(t.key).substr(0, 4));
          t.codePage = hexValue(std::string_view(t.key).substr(4, 4));
        }
        forEachChild(bytes, table, [&](const VersionBlock& str) {
          std::string value;
          // valueLength decides just whether there is a value; its end is found by the null or the
          // end of the block. A string with length 0 is still listed, with an empty text.
          if (str.valueLength > 0) readSz(bytes, str.valueOffset, str.end, value);
          t.strings.emplace_back(str.key, std::move(value));
        });
        info.stringTables.push_back(std::move(t));
      });
    } else if (child.key == "VarFileInfo") {
      forEachChild(bytes, child, [&](const VersionBlock& var) {
        if (var.key != "Translation") return;
        uint64_t end = std::min<uint64_t>(var.valueOffset + var.valueLength, var.end);
        // Each pair takes four bytes, language first and then code page. A remainder shorter than
        // four bytes is ignored.
        for (uint64_t o = var.valueOffset; o + 4 <= end; o += 4) {
          info.translations.emplace_back(at16(bytes, o), at16(bytes, o + 2));
        }
      });
    }
  });
  return info;
}

std::optional<std::string> VersionInfo::value(std::string_view name) const {
  auto lookIn = [&](const VersionStringTable& t) -> std::optional<std::string> {
    for (const auto& [k, v] : t.strings) {
      if (iequals(k, name)) return v;
    }
    return std::nullopt;
  };
  // A table must match both language and code page to be preferred. A preferred table lacking the
  // name does not end the search: the later translations and then all tables in file order are
  // tried.
  for (const auto& [lang, cp] : translations) {
    for (const auto& t : stringTables) {
      if (t.language == lang && t.codePage == cp) {
        if (auto v = lookIn(t)) return v;
      }
    }
  }
  for (const auto& t : stringTables) {
    if (auto v = lookIn(t)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> parseStringBlock(std::string_view bytes) {
  // The result has 16 elements whatever the input, so loadString can index it with id % 16
  // unchecked. A block cut short leaves the remaining texts empty.
  std::vector<std::string> out(16);
  uint64_t off = 0;
  for (size_t i = 0; i < 16; ++i) {
    uint16_t n = 0;
    if (!get16(bytes, off, n)) break;
    off += 2;
    // The count is in UTF-16 units, without a terminator. A count of 2 at offset 0 takes bytes 2
    // to 5 and the next count is at 6; an empty string takes just its two count bytes.
    uint64_t len = uint64_t{n} * 2;
    if (off + len > bytes.size()) break;
    out[i] = utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes.data() + off),
                           static_cast<size_t>(len));
    off += len;
  }
  return out;
}

// --- the image ----------------------------------------------------------------------------------

std::optional<PeImage> PeImage::parseFile(const std::filesystem::path& path, std::string* error) {
  auto src = fileSource(path);
  if (!src) {
    if (error) *error = "cannot open file";
    return std::nullopt;
  }
  return parse(std::move(src), error);
}

std::optional<PeImage> PeImage::parse(std::shared_ptr<const ByteSource> source,
                                      std::string* error) {
  auto fail = [&](const char* why) -> std::optional<PeImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!source) return fail("no source");
  auto dos = source->readExact(0, 64);
  if (!dos || dos->compare(0, 2, "MZ") != 0) return fail("no DOS header");
  // The 64 bytes read end with this field, which gives the file offset of the PE signature. The 24
  // bytes read there are the four-byte signature and the 20-byte file header.
  uint64_t ntOff = at32(*dos, 0x3C);
  auto nt = source->readExact(ntOff, 24);
  if (!nt || nt->compare(0, 4, std::string_view("PE\0\0", 4)) != 0) {
    return fail("no PE signature");
  }
  PeImage img;
  img.source_ = source;
  img.machine_ = at16(*nt, 4);
  uint16_t sectionCount = at16(*nt, 6);
  img.timeDateStamp_ = at32(*nt, 8);
  uint16_t optSize = at16(*nt, 20);
  img.characteristics_ = at16(*nt, 22);

  uint64_t optOff = ntOff + 24;
  auto opt = source->readExact(optOff, optSize);
  if (!opt || optSize < 2) return fail("truncated optional header");
  uint16_t magic = at16(*opt, 0);
  uint64_t dirOff = 0;
  uint32_t dirCount = 0;
  // The two formats differ in the width of the image base and some size fields, which moves the
  // directory count and the directories by 16 bytes. The minimum sizes checked here also cover the
  // shared fields read below at offsets 60 to 71.
  if (magic == 0x10B) {
    if (optSize < 96) return fail("short optional header");
    img.imageBase_ = at32(*opt, 28);
    dirCount = at32(*opt, 92);
    dirOff = 96;
  } else if (magic == 0x20B) {
    if (optSize < 112) return fail("short optional header");
    get64(*opt, 24, img.imageBase_);
    dirCount = at32(*opt, 108);
    dirOff = 112;
    img.is64_ = true;
  } else {
    return fail("unknown optional header magic");
  }
  img.sizeOfHeaders_ = at32(*opt, 60);
  img.checkSum_ = at32(*opt, 64);
  img.checkSumOffset_ = optOff + 64;
  img.subsystem_ = at16(*opt, 68);
  img.dllCharacteristics_ = at16(*opt, 70);
  // The directory count in the file is not taken on its own: it is capped by what the optional
  // header has room for and by 16. A 224-byte PE32 header fits (224 - 96) / 8 = 16 entries.
  uint64_t fitting = (optSize - dirOff) / 8;
  uint64_t count = std::min<uint64_t>({dirCount, fitting, 16});
  for (uint64_t i = 0; i < count; ++i) {
    img.directories_.push_back({at32(*opt, dirOff + i * 8), at32(*opt, dirOff + i * 8 + 4)});
  }
  // This is where the directory entry itself lies in the file, not the table it points to. With
  // the PE signature at 128, a PE32 file has its optional header at 152 and this entry at 152 + 96
  // + 4 * 8 = 280.
  if (count > kDirSecurity) img.securityDirOffset_ = optOff + dirOff + kDirSecurity * 8;

  // The section table follows the optional header at its declared size, so optSize is used here
  // and not the size of the known fields. Each record is 40 bytes.
  auto table = source->readExact(optOff + optSize, uint64_t{sectionCount} * 40);
  if (!table) return fail("truncated section table");
  for (uint16_t i = 0; i < sectionCount; ++i) {
    uint64_t o = uint64_t{i} * 40;
    Section s;
    std::string rawName = table->substr(static_cast<size_t>(o), 8);
    // A name of a full eight characters has no null; find then gives npos and substr keeps all
    // eight.
    s.name = rawName.substr(0, rawName.find('\0'));
    s.virtualSize = at32(*table, o + 8);
    s.virtualAddress = at32(*table, o + 12);
    s.rawSize = at32(*table, o + 16);
    s.rawPointer = at32(*table, o + 20);
    s.characteristics = at32(*table, o + 36);
    img.sections_.push_back(std::move(s));
  }
  // Must come after the sections, directories and header size are filled, since rvaToOffset uses
  // them. Neither call can make the parse fail: a bad resource tree leaves resources out, and a
  // bad certificate table sets certTableDamaged_.
  img.readResourceTree();
  img.readCertificateTable();
  return img;
}

DataDirectory PeImage::directory(size_t index) const {
  return index < directories_.size() ? directories_[index] : DataDirectory{};
}

// Only bytes present in the file count, so the section test uses rawSize and not virtualSize. With
// a section at address 0x1000, raw size 0x200 and raw pointer 0x400, 0x1010 maps to 0x410 and
// 0x1200 is not in it. The first fitting section wins; below sizeOfHeaders_ the address is its own
// file offset. The result tells where data starts, not that all of it is there.
std::optional<uint64_t> PeImage::rvaToOffset(uint32_t rva) const {
  for (const auto& s : sections_) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
      uint64_t off = uint64_t{s.rawPointer} + (rva - s.virtualAddress);
      if (off < fileSize()) return off;
    }
  }
  if (rva < sizeOfHeaders_ && rva < fileSize()) return rva;
  return std::nullopt;
}

void PeImage::readResourceTree() {
  DataDirectory dir = directory(kDirResource);
  if (dir.rva == 0 || dir.size == 0) return;
  auto baseOpt = rvaToOffset(dir.rva);
  if (!baseOpt) return;
  const uint64_t base = *baseOpt;
  // Shared by the readDir calls at all levels, so the limit holds for the whole tree and not for
  // each directory.
  size_t visited = 0;

  auto readName = [&](uint32_t rel) -> std::optional<std::string> {
    auto len = source_->readExact(base + rel, 2);
    if (!len) return std::nullopt;
    // The name is a 16-bit count of UTF-16 units followed by the units, with no terminator.
    auto chars = source_->readExact(base + rel + 2, uint64_t{at16(*len, 0)} * 2);
    if (!chars) return std::nullopt;
    return utf16leToUtf8(reinterpret_cast<const uint8_t*>(chars->data()), chars->size());
  };

  // Reads the entries of the directory at rel; each yields its id and the entry's target.
  auto readDir = [&](uint32_t rel, auto&& onEntry) {
    auto head = source_->readExact(base + rel, 16);
    if (!head) return;
    // Named and numbered entries are counted separately but stored in one run, so the two counts
    // are added. If the run does not fit in the file, the directory is skipped whole.
    uint32_t n = uint32_t{at16(*head, 12)} + at16(*head, 14);
    auto entries = source_->readExact(base + rel + 16, uint64_t{n} * 8);
    if (!entries) return;
    for (uint32_t i = 0; i < n && visited < kMaxResourceEntries; ++i, ++visited) {
      uint32_t nameField = at32(*entries, uint64_t{i} * 8);
      uint32_t target = at32(*entries, uint64_t{i} * 8 + 4);
      ResourceId id;
      // The high bit marks a name, and the other 31 bits are then its offset from the start of the
      // resource section data. An unreadable name drops just that entry.
      if (nameField & 0x80000000U) {
        auto name = readName(nameField & 0x7FFFFFFFU);
        if (!name) continue;
        id = ResourceId::named(std::move(*name));
      } else {
        id = ResourceId::number(static_cast<uint16_t>(nameField & 0xFFFF));
      }
      onEntry(id, target);
    }
  };

  // Three nested calls stand for type, name and language, which fixes the depth. The high bit of a
  // target marks a subdirectory: it is required at the first two levels and refused at the third,
  // where the target must be a data record.
  readDir(0, [&](const ResourceId& type, uint32_t typeTarget) {
    if (!(typeTarget & 0x80000000U)) return;
    readDir(typeTarget & 0x7FFFFFFFU, [&](const ResourceId& name, uint32_t nameTarget) {
      if (!(nameTarget & 0x80000000U)) return;
      readDir(nameTarget & 0x7FFFFFFFU, [&](const ResourceId& lang, uint32_t dataTarget) {
        if (dataTarget & 0x80000000U) return;
        auto data = source_->readExact(base + dataTarget, 16);
        if (!data) return;
        ResourceEntry e;
        e.type = type;
        e.name = name;
        e.language = lang.isName ? 0 : lang.id;
        // Tree offsets are relative to base, but the address in the data record is relative to the
        // image, so resourceData has to pass it through rvaToOffset.
        e.dataRva = at32(*data, 0);
        e.size = at32(*data, 4);
        e.codePage = at32(*data, 8);
        resources_.push_back(std::move(e));
      });
    });
  });
}

void PeImage::readCertificateTable() {
  DataDirectory dir = directory(kDirSecurity);
  // Both fields zero means the file has no certificate table, which is not damage. Just one of
  // them zero is.
  if (dir.rva == 0 && dir.size == 0) return;
  uint64_t begin = dir.rva;
  uint64_t end = begin + dir.size;
  if (dir.rva == 0 || dir.size < 8 || end > fileSize() || dir.size > kMaxCertificateTable) {
    certTableDamaged_ = true;
    return;
  }
  auto tableBytes = source_->readExact(begin, dir.size);
  if (!tableBytes) {
    certTableDamaged_ = true;
    return;
  }
  uint64_t pos = 0;
  while (pos + 8 <= tableBytes->size()) {
    uint32_t length = at32(*tableBytes, pos);
    // Length includes the eight-byte header, so less than 8 is malformed and would make length - 8
    // below wrap. Entries read before the bad one are kept, so certificates() can be non-empty
    // while the table counts as damaged.
    if (length < 8 || length > tableBytes->size() - pos) {
      certTableDamaged_ = true;
      break;
    }
    WinCertificate c;
    c.revision = at16(*tableBytes, pos + 4);
    c.certificateType = at16(*tableBytes, pos + 6);
    c.fileOffset = begin + pos;
    c.data = tableBytes->substr(static_cast<size_t>(pos + 8), length - 8);
    certificates_.push_back(std::move(c));
    // Entries start on eight-byte boundaries: a length of 13 moves pos by 16. Fewer than eight
    // bytes left at the end are ignored.
    pos += (uint64_t{length} + 7) & ~uint64_t{7};
  }
}

// An exact language match returns at once, even when an earlier leaf of another language was
// noted. Without a language, the first match in tree order is returned.
std::optional<ResourceEntry> PeImage::findResource(const ResourceId& type, const ResourceId& name,
                                                   std::optional<uint16_t> language) const {
  const ResourceEntry* first = nullptr;
  for (const auto& e : resources_) {
    if (!e.type.matches(type) || !e.name.matches(name)) continue;
    if (!language || e.language == *language) return e;
    if (!first) first = &e;
  }
  if (first) return *first;
  return std::nullopt;
}

std::optional<std::string> PeImage::resourceData(const ResourceEntry& entry) const {
  auto off = rvaToOffset(entry.dataRva);
  if (!off) return std::nullopt;
  return source_->readExact(*off, entry.size);
}

std::optional<VersionInfo> PeImage::versionInfo() const {
  for (const auto& e : resources_) {
    // The first version resource decides: if its bytes cannot be read or parsed, later ones are
    // not tried.
    if (e.type.isName || e.type.id != kRtVersion) continue;
    auto bytes = resourceData(e);
    if (!bytes) return std::nullopt;
    return parseVersionInfo(*bytes);
  }
  return std::nullopt;
}

std::optional<std::string> PeImage::loadString(uint32_t id,
                                               std::optional<uint16_t> language) const {
  // String ids are grouped by 16 in blocks numbered from 1: id 100 is in block 7 at index 4. Ids
  // from 0xFFFF0 up would need a block number beyond 16 bits and give nullopt. An id missing from
  // an existing block gives an empty text, not nullopt.
  uint32_t block = id / 16 + 1;
  if (block > 0xFFFF) return std::nullopt;
  auto e = findResource(ResourceId::number(kRtString),
                        ResourceId::number(static_cast<uint16_t>(block)), language);
  if (!e) return std::nullopt;
  auto bytes = resourceData(*e);
  if (!bytes) return std::nullopt;
  auto strings = parseStringBlock(*bytes);
  return strings[id % 16];
}

std::optional<std::string> PeImage::iconFile(size_t groupIndex) const {
  const ResourceEntry* group = nullptr;
  size_t seen = 0;
  ResourceId lastName;
  for (const auto& e : resources_) {
    if (e.type.isName || e.type.id != kRtGroupIcon) continue;
    // Leaves of one group in several languages follow each other in tree order, so comparing with
    // the last name counts a group once and keeps its first language. The seen test is needed
    // because lastName starts as the number 0, which would hide a first group numbered 0.
    if (seen > 0 && e.name.matches(lastName) && e.name.isName == lastName.isName) continue;
    lastName = e.name;
    if (seen++ == groupIndex) {
      group = &e;
      break;
    }
  }
  if (!group) return std::nullopt;
  auto dir = resourceData(*group);
  // GRPICONDIR: reserved, type 1, count; then 14-byte GRPICONDIRENTRY records.
  if (!dir || dir->size() < 6) return std::nullopt;
  // Does no bounds check; the size tests before its uses must cover each offset.
  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                 (static_cast<uint8_t>(b[at + 1]) << 8));
  };
  uint16_t count = u16(*dir, 4);
  if (u16(*dir, 2) != 1 || count == 0 || dir->size() < 6 + size_t{count} * 14) return std::nullopt;
  std::vector<std::string> images;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t id = u16(*dir, 6 + size_t{i} * 14 + 12);
    auto icon = findResource(ResourceId::number(kRtIcon), ResourceId::number(id));
    if (!icon) return std::nullopt;
    auto bytes = resourceData(*icon);
    if (!bytes) return std::nullopt;
    images.push_back(std::move(*bytes));
  }
  // ICONDIR with 16-byte ICONDIRENTRY records (the image's file offset in place of its id).
  std::string out = dir->substr(0, 6);
  uint64_t offset = 6 + uint64_t{count} * 16;
  for (uint16_t i = 0; i < count; ++i) {
    // The first eight bytes of a record are the same in both formats. The stored size and the
    // two-byte id after them are replaced by the real image size and a four-byte offset, so 14
    // bytes become 16.
    out += dir->substr(6 + size_t{i} * 14, 8);
    uint32_t size = static_cast<uint32_t>(images[i].size());
    for (uint32_t v : {size, static_cast<uint32_t>(offset)})
      for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    // With two images the data starts at 6 + 2 * 16 = 38, and a first image of 100 bytes puts the
    // second at 138. The images must be appended below in this same order. The limit also covers
    // the end of the last image, as offsets are 32-bit.
    offset += size;
    if (offset > 0xFFFFFFFFu) return std::nullopt;
  }
  for (const std::string& image : images) out += image;
  return out;
}

std::optional<VersionInfo> readFileVersionInfo(const std::filesystem::path& path) {
  auto image = PeImage::parseFile(path);
  if (!image) return std::nullopt;
  return image->versionInfo();
}

}  // namespace nimbrel::platform::pe
