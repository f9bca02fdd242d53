#include "platform/shell/recycle_bin.h"

#include <cctype>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform::shell {

namespace {

constexpr size_t kInfoHeader = 24;  // version, size, deletion time
constexpr size_t kInfoV1PathBytes = 520;
constexpr uint32_t kMaxPathChars = 32767;
constexpr size_t kInfo2Header = 20;
constexpr size_t kInfo2AnsiPath = 260;
constexpr size_t kInfo2Wide = 520;

// The caller must have checked that b holds 8 bytes from at. Going through uint8_t matters: a char
// of 0x80 or above may be negative, and its sign bits would fill the upper part of v.
uint64_t le64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
void putLe64(std::string& out, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putLe32(std::string& out, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

//! UTF-16LE up to the first NUL (in whole code units) of a field.
std::string wideField(std::string_view field) {
  // Both bytes of a unit must be zero to stop: "A" is stored as 41 00, so a search for one zero
  // byte would cut after the first letter. Without a NUL, end stops at the last whole unit: a
  // 5-byte field gives 4.
  size_t end = 0;
  while (end + 1 < field.size() && (field[end] != '\0' || field[end + 1] != '\0')) end += 2;
  return utf16leToUtf8(reinterpret_cast<const uint8_t*>(field.data()), end);
}

uint32_t ansiCodePage() {
  return Machine::current()->inspect([](const MachineState& s) { return s.ansiCodePage; });
}

// The dot is looked for in the file name alone and is kept in the result: "x.tar.gz" gives ".gz",
// while a dot in a folder's name gives nothing.
std::string extensionOf(std::string_view path) {
  const std::string name = winFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

struct DriveBin {
  std::string folder;   // the user's bin folder on the drive, with a trailing backslash
  bool legacy = false;  // RECYCLER / RECYCLED with INFO2
};

//! The user's bin of the drive of root; nullopt with the HRESULT when the drive cannot be read.
std::optional<DriveBin> binOf(char letter, uint32_t& result) {
  auto machine = Machine::current();
  auto drive = machine->drive(letter);
  if (!drive || !drive->ready || drive->folder.empty()) {
    result = hresult::E_FAIL;
    return std::nullopt;
  }
  const auto [major, sid] =
      machine->inspect([](const MachineState& s) { return std::make_pair(s.os.major, s.userSid); });
  DriveBin bin;
  const std::string root = std::string(1, drive->letter) + ":\\";
  if (major >= 6) {
    bin.folder = root + "$Recycle.Bin\\" + sid + "\\";
  } else {
    bin.legacy = true;
    // The prefix test takes "FAT", "FAT16" and "FAT32" alike; the path on those drives has no SID
    // level.
    bin.folder = istartsWith(drive->fileSystem, "FAT") ? root + "RECYCLED\\"
                                                       : root + "RECYCLER\\" + sid + "\\";
  }
  result = hresult::S_OK;
  return bin;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto info = fileInfo(path, ec);
  if (!info || (info->attributes & (fileattr::Directory | fileattr::ReparsePoint)) != 0) {
    return std::nullopt;
  }
  return readWholeFile(path, ec);
}

//! The bytes an item's contents hold on disk: a file's size, the sizes of the files below a
//! folder (links neither counted nor entered). The size its record claims is not used: a forged
//! or stale record may claim anything.
uint64_t bytesOnDisk(const std::string& contents) {
  std::error_code ec;
  auto info = fileInfo(contents, ec);
  if (!info || (info->attributes & fileattr::ReparsePoint) != 0) return 0;
  if ((info->attributes & fileattr::Directory) == 0) return info->size;
  uint64_t total = 0;
  // The folders still to visit are kept in a vector instead of recursing, so a deep tree uses heap
  // and not call stack.
  std::vector<std::string> folders{contents};
  while (!folders.empty()) {
    // The name is moved out before the pop because the push_back below may reallocate the vector.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    std::vector<FindData> entries;
    // A folder that cannot be listed adds nothing and the walk goes on, so the total may be lower
    // than the real one.
    if (findFiles(folder + "\\*", entries)) continue;
    for (const FindData& e : entries) {
      if ((e.attributes & fileattr::ReparsePoint) != 0 || e.name == "." || e.name == "..") continue;
      if ((e.attributes & fileattr::Directory) != 0) {
        folders.push_back(folder + "\\" + e.name);
      } else {
        total += e.size;
      }
    }
  }
  return total;
}

// Pairs each record with its contents and skips what does not pair. Read failures are not
// reported, so an empty list can mean an empty bin or one whose folder or index could not be read.
std::vector<RecycledItem> itemsOf(const DriveBin& bin) {
  std::vector<RecycledItem> items;
  if (bin.legacy) {
    const std::string index = bin.folder + "INFO2";
    auto bytes = readSmallFile(index);
    if (!bytes) return items;
    auto info2 = parseInfo2(*bytes, ansiCodePage());
    if (!info2) return items;
    for (const Info2Record& r : info2->records) {
      if (r.removed) continue;
      const std::string contents = bin.folder + info2ItemName(r);
      if (!pathExists(contents)) continue;
      // Legacy items all carry the same infoPath, the shared INFO2. That is why emptyBin must not
      // delete infoPath for them.
      items.push_back({index, contents, r.path, bytesOnDisk(contents)});
    }
    return items;
  }
  std::vector<FindData> entries;
  if (findFiles(bin.folder + "$I*", entries)) return items;
  for (const FindData& e : entries) {
    if ((e.attributes & (fileattr::Directory | fileattr::ReparsePoint)) != 0) continue;
    // Something must follow the two-character prefix, as it is the suffix that links the pair. The
    // letter is compared without case, so "$i..." counts too.
    if (e.name.size() < 3 || e.name[0] != '$' ||
        std::toupper(static_cast<unsigned char>(e.name[1])) != 'I')
      continue;
    const std::string infoPath = bin.folder + e.name;
    auto bytes = readSmallFile(infoPath);
    if (!bytes) continue;
    auto info = parseRecycleInfo(*bytes);
    if (!info) continue;
    // "$IABC123.txt" pairs with "$RABC123.txt": substr(2) keeps "ABC123.txt".
    const std::string contents = bin.folder + "$R" + e.name.substr(2);
    if (!pathExists(contents)) continue;
    items.push_back({infoPath, contents, info->originalPath, bytesOnDisk(contents)});
  }
  return items;
}

//! Deletes a file, a link (as a link) or a folder with everything in it, below the bin's folder
//! only (the guard of docs/machine.md: a record's name never reaches past it).
std::error_code deleteEntry(const TreeGuard& guard, const std::string& path) {
  std::error_code ec;
  auto info = fileInfo(path, ec);
  if (!info) return ec;
  const bool link = (info->attributes & fileattr::ReparsePoint) != 0;
  if ((info->attributes & fileattr::Directory) != 0) {
    if (link) return guard.removeDirectory(path);
    return guard.removeTree(path);
  }
  // Windows refuses to delete a read-only file, so the attributes are reset first, but only for a
  // path the guard accepts and not for a link. A failure here is ignored because deleteFile
  // reports the outcome.
  if (!link && !guard.check(path)) (void)setFileAttributes(path, fileattr::Normal);
  return guard.deleteFile(path);
}

// Goes on after a failure and returns the first error, so one stuck item does not keep the others
// in the bin.
uint32_t emptyBin(const DriveBin& bin) {
  uint32_t result = hresult::S_OK;
  std::vector<std::string> deleted;  // contents that went (XP drops their records)
  const TreeGuard guard(bin.folder);
  for (const RecycledItem& item : itemsOf(bin)) {
    // The contents go before the record. If they cannot be deleted, the record stays and the item
    // is still listed; the other order could leave contents that itemsOf no longer finds.
    std::error_code ec = deleteEntry(guard, item.contentsPath);
    if (!ec && !bin.legacy) ec = deleteEntry(guard, item.infoPath);
    if (ec) {
      if (result == hresult::S_OK) result = hresult::fromWin32(toWin32Error(ec));
    } else {
      deleted.push_back(item.contentsPath);
    }
  }
  if (!bin.legacy || deleted.empty()) return result;
  const std::string index = bin.folder + "INFO2";
  // The index is read again because itemsOf does not hand on its raw bytes, which are needed to
  // copy the kept records.
  auto bytes = readSmallFile(index);
  if (!bytes) return result;
  auto info2 = parseInfo2(*bytes, ansiCodePage());
  if (!info2) return result;
  std::string out = info2->header;
  for (size_t i = 0; i < info2->records.size(); ++i) {
    const Info2Record& r = info2->records[i];
    bool gone = false;
    if (!r.removed) {
      const std::string contents = bin.folder + info2ItemName(r);
      for (const std::string& d : deleted) gone = gone || iequals(d, contents);
    }
    // Kept records are copied byte for byte, so fields that parseInfo2 does not read survive, as
    // do records already marked removed. With 800-byte records, number 2 starts at 20 + 2 * 800 =
    // 1620.
    if (!gone) out.append(bytes->data() + kInfo2Header + i * info2->recordSize, info2->recordSize);
  }
  if (auto ec = writeWholeFile(index, out); ec && result == hresult::S_OK) {
    result = hresult::fromWin32(toWin32Error(ec));
  }
  return result;
}

//! The drive letters a root path names: its drive, or every drive for an empty path.
std::optional<std::vector<char>> drivesOf(std::string_view rootPath) {
  std::vector<char> letters;
  if (rootPath.empty()) {
    const uint32_t drives = logicalDrives();
    for (char l = 'A'; l <= 'Z'; ++l) {
      // Bit 0 stands for A:, so a mask of 0b1100 gives C and D.
      if ((drives & (1u << (l - 'A'))) != 0) letters.push_back(l);
    }
    return letters;
  }
  // Only the first two characters count, so "c:\any\path" gives C, while a UNC path has no drive
  // and is refused.
  if (rootPath.size() < 2 || rootPath[1] != ':' ||
      std::isalpha(static_cast<unsigned char>(rootPath[0])) == 0) {
    return std::nullopt;
  }
  letters.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(rootPath[0]))));
  return letters;
}

}  // namespace

std::optional<RecycleInfo> parseRecycleInfo(std::string_view bytes) {
  if (bytes.size() < kInfoHeader) return std::nullopt;
  RecycleInfo info;
  info.version = le64(bytes, 0);
  info.size = le64(bytes, 8);
  info.deleted = le64(bytes, 16);
  if (info.version == 1) {
    // substr stops at the end of the bytes, so a version 1 file shorter than 544 bytes is read as
    // far as it goes. With nothing after the header the path is empty and is refused below.
    info.originalPath = wideField(bytes.substr(kInfoHeader, kInfoV1PathBytes));
  } else if (info.version == 2) {
    if (bytes.size() < kInfoHeader + 4) return std::nullopt;
    const uint32_t chars = le32(bytes, kInfoHeader);
    if (chars == 0 || chars > kMaxPathChars) return std::nullopt;
    const size_t length = static_cast<size_t>(chars) * 2;
    // The size check above keeps this subtraction from wrapping. "C:\a.b" has 6 characters and a
    // NUL, so chars is 7, length is 14 and the file needs at least 28 + 14 = 42 bytes.
    if (bytes.size() - (kInfoHeader + 4) < length) return std::nullopt;
    info.originalPath = wideField(bytes.substr(kInfoHeader + 4, length));
  } else {
    return std::nullopt;
  }
  if (info.originalPath.empty()) return std::nullopt;
  return info;
}

std::string makeRecycleInfo(const RecycleInfo& info) {
  std::string out;
  putLe64(out, info.version);
  putLe64(out, info.size);
  putLe64(out, info.deleted);
  // The NUL is added before the length is taken, so the stored count includes it: "C:\a.txt" has 8
  // characters and is written as 9. The fixed field of version 1 is padded or cut to 520 bytes
  // instead.
  std::string wide = utf8ToUtf16le(info.originalPath) + std::string(2, '\0');
  if (info.version == 2) {
    putLe32(out, static_cast<uint32_t>(wide.size() / 2));
  } else {
    wide.resize(kInfoV1PathBytes, '\0');
  }
  return out + wide;
}

std::optional<Info2File> parseInfo2(std::string_view bytes, uint32_t codePage) {
  if (bytes.size() < kInfo2Header) return std::nullopt;
  Info2File file;
  file.header.assign(bytes.substr(0, kInfo2Header));
  file.version = le32(bytes, 0);
  file.recordSize = le32(bytes, 12);
  if (file.recordSize != kInfo2AnsiPath + 20 &&
      file.recordSize != kInfo2AnsiPath + 20 + kInfo2Wide) {
    return std::nullopt;
  }
  // The subtraction cannot wrap, as at moves on only when a whole record was left. With 1720 bytes
  // and 800-byte records, two are read and the last 100 bytes are left out.
  for (size_t at = kInfo2Header; bytes.size() - at >= file.recordSize; at += file.recordSize) {
    const std::string_view record = bytes.substr(at, file.recordSize);
    Info2Record r;
    std::string_view ansi = record.substr(0, kInfo2AnsiPath);
    // This must come before the cut on the next line, after which the view may be empty and have
    // no first byte.
    r.removed = ansi[0] == '\0';
    ansi = ansi.substr(0, ansi.find('\0'));
    r.index = le32(record, kInfo2AnsiPath);
    r.drive = le32(record, kInfo2AnsiPath + 4);
    r.deleted = le64(record, kInfo2AnsiPath + 8);
    r.size = le32(record, kInfo2AnsiPath + 16);
    if (file.recordSize > kInfo2AnsiPath + 20)
      r.path = wideField(record.substr(kInfo2AnsiPath + 20));
    if (r.path.empty()) r.path = fromAnsi(ansi, codePage);
    file.records.push_back(std::move(r));
  }
  return file;
}

// Index 5 with the path "C:\docs\a.txt" gives "Dc5.txt".
std::string info2ItemName(const Info2Record& record) {
  return "Dc" + std::to_string(record.index) + extensionOf(record.path);
}

std::vector<RecycledItem> recycledItems(std::string_view root) {
  auto letters = drivesOf(root);
  // An empty root expands to every drive, so it passes only when exactly one drive exists.
  if (!letters || letters->size() != 1) return {};
  uint32_t result = 0;
  auto bin = binOf(letters->front(), result);
  return bin ? itemsOf(*bin) : std::vector<RecycledItem>();
}

uint32_t queryRecycleBin(std::string_view rootPath, QueryRecycleBinInfo& info) {
  if (info.cbSize != 20) return hresult::E_INVALIDARG;
  auto letters = drivesOf(rootPath);
  if (!letters) return hresult::E_INVALIDARG;
  // The totals are cleared only after both argument checks, so a call that returns E_INVALIDARG
  // leaves them as they were.
  info.i64Size = 0;
  info.i64NumItems = 0;
  for (char letter : *letters) {
    uint32_t result = 0;
    auto bin = binOf(letter, result);
    if (!bin) {
      if (!rootPath.empty()) return result;
      continue;  // all drives: those that cannot be read add nothing
    }
    for (const RecycledItem& item : itemsOf(*bin)) {
      info.i64Size += static_cast<int64_t>(item.size);
      ++info.i64NumItems;
    }
  }
  return hresult::S_OK;
}

uint32_t emptyRecycleBin(std::string_view rootPath, uint32_t /*flags*/) {
  auto letters = drivesOf(rootPath);
  if (!letters) return hresult::E_INVALIDARG;
  uint32_t first = hresult::S_OK;
  for (char letter : *letters) {
    uint32_t result = 0;
    auto bin = binOf(letter, result);
    if (!bin) {
      if (!rootPath.empty()) return result;
      continue;
    }
    result = emptyBin(*bin);
    // Later drives are still emptied after a failure; only the first error is kept for the caller.
    if (first == hresult::S_OK) first = result;
  }
  return first;
}

}  // namespace nimbrel::platform::shell
