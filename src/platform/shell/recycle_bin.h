// The shell's Recycle Bin over the machine's drive folders, as SHQueryRecycleBin and
// SHEmptyRecycleBin see it for the machine's user (machine.json "userSid"):
//
//   Windows Vista and later: <drive>\$Recycle.Bin\<SID>\ holds one pair per deleted item: "$I"
//     + id + extension (the facts: original path, size, deletion time) and "$R" + the same
//     suffix (the file or folder itself). $I files come in version 1 (Vista to 8.1, 544 bytes)
//     and version 2 (Windows 10, the path's length given); both are read on every version.
//   Windows XP and older: <drive>\RECYCLER\<SID>\ (RECYCLED\ on FAT drives) holds "Dc" + number
//     + extension for each item and one INFO2 index of 800-byte records (280 bytes without the
//     UTF-16 path).
//
// An item counts when its record reads and its contents are there; its bytes are what its
// contents hold on disk (a file's size, a folder's files), not the size its record claims, which
// a damaged or forged record may set to anything. Emptying deletes both halves of each item (a
// folder with everything in it; links as links, never what they point at) and, on XP, rewrites
// INFO2 without the records of the items it deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace nimbrel::platform::shell {

//! The facts of a $I file.
struct RecycleInfo {
  uint64_t version = 0;  //!< 1 or 2
  uint64_t size = 0;     //!< the item's bytes (a folder's: everything in it)
  FileTime deleted = 0;
  std::string originalPath;
};

//! Reads a $I file. Version 1: version, size and deletion time (8 bytes each), then the path in
//! UTF-16 in a field of 520 bytes; version 2: the same three, the path's length in characters
//! (4 bytes, counting its NUL), then the path. nullopt for another version, bytes too short for
//! the header or for the length given, a length of 0 or above 32,767, or an empty path.
std::optional<RecycleInfo> parseRecycleInfo(std::string_view bytes);
//! The bytes of a $I file of version 1 or 2 (the reader's inverse).
std::string makeRecycleInfo(const RecycleInfo& info);

//! One record of INFO2.
struct Info2Record {
  std::string path;    //!< the original path (from the UTF-16 field when the record has one)
  uint32_t index = 0;  //!< n of the "Dc<n>" file
  uint32_t drive = 0;  //!< 0 for A: ... 25 for Z:
  FileTime deleted = 0;
  uint32_t size = 0;
  bool removed = false;  //!< the ANSI path's first byte is 0: the item is gone
};

struct Info2File {
  uint32_t version = 0;
  uint32_t recordSize = 0;  //!< 800, or 280 without the UTF-16 path
  std::string header;       //!< the 20 bytes of the header as they stand
  std::vector<Info2Record> records;
};

//! Reads INFO2: a 20-byte header (version, two words, the record size, a word) and whole records
//! after it (a partial record at the end is left out). nullopt for bytes shorter than the header
//! or a record size other than 280 or 800. The path is the UTF-16 field up to its NUL, or, when
//! the record has none or it is empty, the ANSI field read in codePage.
std::optional<Info2File> parseInfo2(std::string_view bytes, uint32_t codePage = 1252);
//! The name of the contents of a record: "Dc" + index + the original path's extension.
std::string info2ItemName(const Info2Record& record);

//! SHQUERYRBINFO; cbSize must be 20, as the 32-bit structure is.
struct QueryRecycleBinInfo {
  uint32_t cbSize = 20;
  int64_t i64Size = 0;
  int64_t i64NumItems = 0;
};

//! HRESULTs of the two calls.
namespace hresult {
constexpr uint32_t S_OK = 0;
constexpr uint32_t E_FAIL = 0x80004005u;
constexpr uint32_t E_INVALIDARG = 0x80070057u;
//! HRESULT_FROM_WIN32 of a Win32 error.
constexpr uint32_t fromWin32(uint32_t error) {
  return error == 0 ? 0 : (error & 0xFFFFu) | 0x80070000u;
}
}  // namespace hresult

//! SHERB_* flags of SHEmptyRecycleBin (no dialog, progress or sound is shown here anyway).
namespace sherb {
constexpr uint32_t NoConfirmation = 0x1;
constexpr uint32_t NoProgressUI = 0x2;
constexpr uint32_t NoSound = 0x4;
}  // namespace sherb

//! SHQueryRecycleBin: the user's items on the drive of rootPath ("C:\", "C:", or any path on it),
//! or on every drive when rootPath is empty. E_INVALIDARG for a cbSize other than 20 or a path
//! without a drive; E_FAIL for a drive the machine lacks, that is not ready or has no folder
//! (an image alone cannot be read here). A drive without a bin folder has 0 items.
uint32_t queryRecycleBin(std::string_view rootPath, QueryRecycleBinInfo& info);

//! SHEmptyRecycleBin: deletes the user's items on the drive of rootPath, or on every drive when
//! it is empty. S_OK when every item went (also when there were none); otherwise the HRESULT of
//! the first failure, the items that could not be deleted staying listed. Errors of the drive as
//! for queryRecycleBin.
uint32_t emptyRecycleBin(std::string_view rootPath, uint32_t flags);

//! One item of a bin, as the two calls above see it (for tests and the docs' figures).
struct RecycledItem {
  std::string infoPath;      //!< the $I file, or INFO2
  std::string contentsPath;  //!< the $R or Dc entry
  std::string originalPath;
  uint64_t size = 0;
};
//! The user's items on one drive ("C:\"); empty when the drive has none or cannot be read.
std::vector<RecycledItem> recycledItems(std::string_view root);

}  // namespace nimbrel::platform::shell
