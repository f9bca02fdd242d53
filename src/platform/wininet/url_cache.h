// WinINet's URL-cache functions over the machine's Temporary Internet Files: the user's content
// cache is <temporary internet files>\Content.IE5\index.dat (platform/wininet/index_dat.h) with
// its cache folders beside it.
//
// Entries are walked as WinINet walks them: FindFirstUrlCacheEntryEx takes a snapshot of the URL
// records the hash tables list, FindNextUrlCacheEntryEx hands them out one by one. An entry is
// written into the caller's buffer as INTERNET_CACHE_ENTRY_INFO with its texts after the record
// (UTF-8 here, sizes in bytes); when it does not fit, the call fails with
// ERROR_INSUFFICIENT_BUFFER, the size holds what is needed, and the same entry comes again on
// the next call. DeleteUrlCacheEntry frees the entry's record, deletes its local file (never
// through a link, never outside its cache folder) and writes index.dat back atomically.
//
// From Internet Explorer 10 on, WinINet keeps the cache in the WebCache database instead
// (<local app data>\Microsoft\Windows\WebCache\WebCacheV01.dat, what Windows 10 has). That
// database is not read here: a machine that holds one answers an empty cache, and
// containerKind() says which case applies, for the caller's log.
//
// Errors are left for getLastError() of platform/last_error.h, as GetLastError would give them:
// ERROR_NO_MORE_ITEMS (259) at the end or for an empty cache, ERROR_INSUFFICIENT_BUFFER (122),
// ERROR_FILE_NOT_FOUND (2) for a URL that is not cached, ERROR_INVALID_HANDLE (6),
// ERROR_INVALID_PARAMETER (87), ERROR_ACCESS_DENIED (5) when a file or index.dat cannot be
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"

namespace nimbrel::platform::wininet {

//! CacheEntryType bits.
namespace cacheentry {
constexpr uint32_t Normal = 0x1;
constexpr uint32_t Sticky = 0x4;
constexpr uint32_t Edited = 0x8;
constexpr uint32_t TrackOffline = 0x10;
constexpr uint32_t TrackOnline = 0x20;
constexpr uint32_t Sparse = 0x10000;
constexpr uint32_t Cookie = 0x100000;
constexpr uint32_t UrlHistory = 0x200000;
}  // namespace cacheentry

//! INTERNET_CACHE_ENTRY_INFO. The texts point into the caller's buffer, after the record.
struct InternetCacheEntryInfo {
  uint32_t dwStructSize = 0;
  const char* lpszSourceUrlName = nullptr;
  const char* lpszLocalFileName = nullptr;  //!< full Windows path; empty without a file
  uint32_t CacheEntryType = 0;
  uint32_t dwUseCount = 0;
  uint32_t dwHitRate = 0;
  uint32_t dwSizeLow = 0;
  uint32_t dwSizeHigh = 0;
  FileTime LastModifiedTime = 0;
  FileTime ExpireTime = 0;
  FileTime LastAccessTime = 0;
  FileTime LastSyncTime = 0;
  const char* lpHeaderInfo = nullptr;
  uint32_t dwHeaderInfoSize = 0;
  const char* lpszFileExtension = nullptr;
  uint32_t dwExemptDelta = 0;
};

//! A find handle; nullptr is a failed call.
using UrlCacheFindHandle = void*;

//! FindFirstUrlCacheEntryEx: searchPattern null or empty walks the content cache (other
//! containers, "cookie:" and "visited:", hold nothing here); an entry matches when filter is 0
//! or shares a bit with its type; flags and group are not used. entry may be null with *size 0
//! to ask for the size.
UrlCacheFindHandle findFirstUrlCacheEntryEx(const char* searchPattern, uint32_t flags,
                                            uint32_t filter, int64_t groupId,
                                            InternetCacheEntryInfo* entry, uint32_t* entrySize,
                                            void* groupAttributes, uint32_t* groupAttributesSize,
                                            void* reserved);
//! FindNextUrlCacheEntryEx.
bool findNextUrlCacheEntryEx(UrlCacheFindHandle handle, InternetCacheEntryInfo* entry,
                             uint32_t* entrySize, void* groupAttributes,
                             uint32_t* groupAttributesSize, void* reserved);
//! FindCloseUrlCache: releases a find handle.
bool findCloseUrlCache(UrlCacheFindHandle handle);
//! DeleteUrlCacheEntry: the first entry of the content cache with this URL (exact text).
bool deleteUrlCacheEntry(const char* url);

//! While one lives on a thread, that thread's deleteUrlCacheEntry calls read index.dat once and
//! rewrite it once, when the batch ends (through a temporary file and a rename, as every
//! rewrite), instead of once per entry. Files are still deleted at once. A batch made inside
//! another on the same thread changes nothing: the outer one writes.
class UrlCacheDeleteBatch {
 public:
  UrlCacheDeleteBatch();
  ~UrlCacheDeleteBatch();
  UrlCacheDeleteBatch(const UrlCacheDeleteBatch&) = delete;
  UrlCacheDeleteBatch& operator=(const UrlCacheDeleteBatch&) = delete;
  //! Writes what the batch changed now; false when the index could not be written.
  bool flush();

 private:
  bool owner_;
};

//! Where the machine's content cache is kept.
enum class ContainerKind {
  None,      //!< no index.dat and no WebCache database
  IndexDat,  //!< Content.IE5\index.dat
  WebCache,  //!< the WebCache database (Internet Explorer 10 and later): read as empty
};
ContainerKind containerKind();
//! The Windows path of Content.IE5\index.dat for the machine's user (it need not exist).
std::string contentIndexPath();
//! The Windows path of the WebCache database the machine would use.
std::string webCachePath();

}  // namespace nimbrel::platform::wininet
