/*
 * Answers find and delete calls from the URL records of the content cache's index.dat. A find
 * reads the index through readCache, keeps the matching entries in a FindState and registers it in
 * a mutex-guarded map under its own address; later calls look that handle up, and closing frees
 * it. A delete removes the entry's local file first, then erases the record from the in-memory
 * index and writes the index back. While a batch object lives on the thread, deletes share one
 * loaded index through a thread-local pointer, and the write waits for flush or the outer batch's
 * destructor.
 */
#include "platform/wininet/url_cache.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/wininet/index_dat.h"
#include "platform/winpath.h"

namespace nimbrel::platform::wininet {
namespace {

using indexdat::CacheDirectory;
using indexdat::CacheFile;
using indexdat::UrlEntry;

// A snapshot: it holds its own copies, so a walk goes on unchanged when index.dat is rewritten.
// next is the index of the entry the following call hands out.
struct FindState {
  std::vector<UrlEntry> entries;
  std::vector<CacheDirectory> directories;
  std::string folder;  // Content.IE5
  size_t next = 0;
};

std::mutex& handlesMutex() {
  static std::mutex m;
  return m;
}
// Owns the open finds. Hold handlesMutex() for every access, and for as long as a FindState taken
// from it is in use.
std::map<void*, std::unique_ptr<FindState>>& handles() {
  static std::map<void*, std::unique_ptr<FindState>> h;
  return h;
}

std::string contentFolder() { return winParentPath(contentIndexPath()); }

// A name that stays one component of its folder.
bool plainName(std::string_view name) {
  // The view is built with length 4 so that the NUL in the literal counts as a forbidden
  // character; a plain C string would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

// The entry's local file, when its folder and name are plain names of the cache's folders.
std::string localFile(const std::string& folder, const std::vector<CacheDirectory>& directories,
                      const UrlEntry& e) {
  // An entry without a file, or with a directory number beyond the table, has an empty path.
  // Callers take that as "no local file", not as an error.
  if (e.fileName.empty() || e.directory >= directories.size()) return {};
  const std::string& dir = directories[e.directory].name;
  if (!plainName(dir) || !plainName(e.fileName)) return {};
  return joinWinPath(joinWinPath(folder, dir), e.fileName);
}

// The index of a running delete batch (UrlCacheDeleteBatch), read on first use.
struct DeleteBatch {
  // Tells "not read yet" from "read, but there was no usable index": in the second case loaded is
  // true and cache stays empty, so the batch does not try again.
  bool loaded = false;
  bool dirty = false;
  std::optional<CacheFile> cache;
  std::vector<UrlEntry> entries;                               // as read, in table order
  std::unordered_map<std::string, std::vector<size_t>> byUrl;  // their indexes by URL
  std::vector<bool> gone;                                      // erased in this batch
  std::string folder;                                          // Content.IE5
  std::optional<TreeGuard> guard;                              // rooted there
};
// Per thread, so deletes on another thread do not see this batch and read and write the index
// themselves.
thread_local std::unique_ptr<DeleteBatch> tBatch;

// Gives nullopt when the WebCache database exists, when there is no index.dat and when it cannot
// be read. The finds turn that into an empty cache, the delete into ERROR_FILE_NOT_FOUND.
std::optional<CacheFile> readCache() {
  if (containerKind() != ContainerKind::IndexDat) return std::nullopt;
  std::error_code ec;
  auto bytes = readWholeFile(contentIndexPath(), ec);
  if (!bytes) return std::nullopt;
  return CacheFile::parse(std::move(*bytes));
}

// One shared bit is enough: filter 0x100000 matches type 0x100001, while filter 0x4 does not.
bool matches(const UrlEntry& e, uint32_t filter) {
  return filter == 0 || (e.entryType & filter) != 0;
}

// Writes the entry into the caller's buffer; false (with ERROR_INSUFFICIENT_BUFFER and the size
// needed) when it does not fit.
bool fillEntry(const FindState& s, const UrlEntry& e, InternetCacheEntryInfo* out, uint32_t* size) {
  if (size == nullptr) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string local = localFile(s.folder, s.directories, e);
  std::string extension;
  // The text after the last dot, without the dot: "page[1].htm" gives "htm". A name without a dot
  // leaves it empty.
  if (size_t dot = e.fileName.rfind('.'); dot != std::string::npos)
    extension = e.fileName.substr(dot + 1);
  // Each + 1 is a terminating NUL, and the four terms must match the four put() calls below. A
  // 20-byte URL with no file, headers or extension needs the record plus 21 + 1 + 1 + 1 = 24
  // bytes.
  const size_t needed = sizeof(InternetCacheEntryInfo) + e.url.size() + 1 + local.size() + 1 +
                        e.headers.size() + 1 + extension.size() + 1;
  if (needed > UINT32_MAX) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return false;
  }
  // A null buffer takes this path whatever *size says, which makes it a pure size query.
  if (out == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    setLastError(win32::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  char* text = reinterpret_cast<char*>(out) + sizeof(InternetCacheEntryInfo);
  // Copies a text with its NUL, moves the write position past it and returns where it starts. The
  // order of the calls is therefore the order of the texts in the buffer.
  auto put = [&text](const std::string& value) {
    const char* at = text;
    std::memcpy(text, value.c_str(), value.size() + 1);
    text += value.size() + 1;
    return at;
  };
  InternetCacheEntryInfo info;
  info.dwStructSize = sizeof(InternetCacheEntryInfo);
  info.lpszSourceUrlName = put(e.url);
  info.lpszLocalFileName = put(local);
  info.lpHeaderInfo = put(e.headers);
  info.dwHeaderInfoSize = static_cast<uint32_t>(e.headers.size());
  info.lpszFileExtension = put(extension);
  info.CacheEntryType = e.entryType;
  info.dwUseCount = e.useCount;
  info.dwHitRate = e.hits;
  // The 64-bit size is split in two halves: 0x100000005 gives low 5 and high 1.
  info.dwSizeLow = static_cast<uint32_t>(e.fileSize & 0xFFFFFFFF);
  info.dwSizeHigh = static_cast<uint32_t>(e.fileSize >> 32);
  info.LastModifiedTime = e.lastModified;
  // Expiry and sync times are stored as FAT times and need converting; the modified and access
  // times are copied as they are.
  info.ExpireTime = indexdat::fatTimeToFileTime(e.expireTime);
  info.LastAccessTime = e.lastAccess;
  info.LastSyncTime = indexdat::fatTimeToFileTime(e.lastSyncTime);
  info.dwExemptDelta = e.exemptDelta;
  *out = info;
  *size = static_cast<uint32_t>(needed);
  return true;
}

}  // namespace

std::string contentIndexPath() {
  return specialFolderPath(csidl::InternetCache).value_or("") + "\\Content.IE5\\index.dat";
}

std::string webCachePath() {
  return specialFolderPath(csidl::LocalAppData).value_or("") +
         "\\Microsoft\\Windows\\WebCache\\WebCacheV01.dat";
}

ContainerKind containerKind() {
  // Asked first, so a machine with both files counts as WebCache and its index.dat is not read.
  if (fileExists(webCachePath())) return ContainerKind::WebCache;
  if (fileExists(contentIndexPath())) return ContainerKind::IndexDat;
  return ContainerKind::None;
}

UrlCacheFindHandle findFirstUrlCacheEntryEx(const char* searchPattern, uint32_t /*flags*/,
                                            uint32_t filter, int64_t /*groupId*/,
                                            InternetCacheEntryInfo* entry, uint32_t* entrySize,
                                            void* /*groupAttributes*/,
                                            uint32_t* /*groupAttributesSize*/, void* /*reserved*/) {
  if (entrySize == nullptr) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_unique<FindState>();
  // Any other pattern leaves the state empty and ends in ERROR_NO_MORE_ITEMS below.
  if (searchPattern == nullptr || *searchPattern == '\0') {
    if (auto cache = readCache()) {
      // The directory table is kept along with the entries because fillEntry needs it for local
      // paths after cache is gone.
      state->directories = cache->directories();
      state->folder = contentFolder();
      for (UrlEntry& e : cache->urlEntries())
        if (matches(e, filter)) state->entries.push_back(std::move(e));
    }
  }
  if (state->entries.empty()) {
    setLastError(win32::ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  // A first entry that does not fit fails the call; the caller asks again with a larger buffer.
  if (!fillEntry(*state, state->entries.front(), entry, entrySize)) return nullptr;
  // Entry 0 has just been handed out, so the next call starts at 1.
  state->next = 1;
  // The address is taken before the move; moving the unique_ptr leaves the object where it is, so
  // the handle stays valid.
  void* handle = state.get();
  std::lock_guard lock(handlesMutex());
  handles()[handle] = std::move(state);
  return handle;
}

bool findNextUrlCacheEntryEx(UrlCacheFindHandle handle, InternetCacheEntryInfo* entry,
                             uint32_t* entrySize, void* /*groupAttributes*/,
                             uint32_t* /*groupAttributesSize*/, void* /*reserved*/) {
  // Held until the entry is copied, so that a close on another thread cannot free the state in
  // between.
  std::lock_guard lock(handlesMutex());
  auto it = handles().find(handle);
  // The handle is looked up by value and not dereferenced, so a closed or foreign one gives an
  // error.
  if (it == handles().end()) {
    setLastError(win32::ERROR_INVALID_HANDLE);
    return false;
  }
  FindState& s = *it->second;
  if (s.next >= s.entries.size()) {
    setLastError(win32::ERROR_NO_MORE_ITEMS);
    return false;
  }
  if (!fillEntry(s, s.entries[s.next], entry, entrySize)) return false;
  // Advanced only after a successful fill; a buffer that was too small gets the same entry again.
  ++s.next;
  return true;
}

bool findCloseUrlCache(UrlCacheFindHandle handle) {
  std::lock_guard lock(handlesMutex());
  if (handles().erase(handle) == 0) {
    setLastError(win32::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool deleteUrlCacheEntry(const char* url) {
  if (url == nullptr) {
    setLastError(win32::ERROR_INVALID_PARAMETER);
    return false;
  }
  DeleteBatch* batch = tBatch.get();
  std::optional<CacheFile> own;
  if (batch != nullptr && !batch->loaded) {
    // Read once for the whole batch: the entries, their URLs, the folder and its guard.
    batch->loaded = true;
    batch->cache = readCache();
    if (batch->cache) {
      batch->entries = batch->cache->urlEntries();
      // Indexes are added in ascending order, so the first one listed for a URL is the earliest in
      // the table.
      for (size_t i = 0; i < batch->entries.size(); ++i)
        batch->byUrl[batch->entries[i].url].push_back(i);
      batch->gone.assign(batch->entries.size(), false);
    }
    batch->folder = contentFolder();
    batch->guard.emplace(batch->folder);
  }
  if (batch == nullptr) own = readCache();
  std::optional<CacheFile>& cache = batch != nullptr ? batch->cache : own;
  if (!cache) {
    setLastError(win32::ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The first entry with this URL (not yet deleted in this batch).
  std::vector<UrlEntry> entries;
  const UrlEntry* found = nullptr;
  size_t index = 0;
  if (batch != nullptr) {
    if (auto it = batch->byUrl.find(url); it != batch->byUrl.end()) {
      for (size_t i : it->second) {
        // With one URL at indexes 3 and 9, the first delete takes 3, the second skips it and takes
        // 9, and a third fails with ERROR_FILE_NOT_FOUND.
        if (batch->gone[i]) continue;
        found = &batch->entries[i];
        index = i;
        break;
      }
    }
  } else {
    // Kept in the outer vector because found points into it after this block.
    entries = cache->urlEntries();
    for (const UrlEntry& e : entries) {
      if (e.url != url) continue;
      found = &e;
      break;
    }
  }
  if (found == nullptr) {
    setLastError(win32::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const UrlEntry& e = *found;
  const std::string folder = batch != nullptr ? batch->folder : contentFolder();
  const std::string local = localFile(folder, cache->directories(), e);
  std::error_code ec;
  // With no local path, or no file found there, the file step is skipped and the record is still
  // erased.
  if (auto info = local.empty() ? std::nullopt : fileInfo(local, ec)) {
    if ((info->attributes & (fileattr::ReparsePoint | fileattr::Directory)) ==
        fileattr::Directory) {
      setLastError(win32::ERROR_ACCESS_DENIED);
      return false;
    }
    // A link is removed as a link; a read-only file loses that attribute first.
    if ((info->attributes & (fileattr::ReparsePoint | fileattr::ReadOnly)) == fileattr::ReadOnly)
      (void)setFileAttributes(local, fileattr::Normal);
    // Below the cache's folder only (the guard of platform/files.h).
    const std::error_code refused =
        batch != nullptr ? batch->guard->deleteFile(local) : TreeGuard(folder).deleteFile(local);
    // Returning before erase() keeps the record of a file that could not be deleted.
    if (refused) {
      setLastError(win32::ERROR_ACCESS_DENIED);
      return false;
    }
  }
  cache->erase(e.recordOffset);
  if (batch != nullptr) {
    // batch->entries still lists the erased record, so this flag is what hides it from later
    // deletes.
    batch->gone[index] = true;
    batch->dirty = true;
    return true;
  }
  // The result is an error code: true means the write failed.
  if (writeWholeFile(contentIndexPath(), cache->bytes())) {
    setLastError(win32::ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Only the object that finds no batch on the thread creates one and later ends it.
UrlCacheDeleteBatch::UrlCacheDeleteBatch() : owner_(tBatch == nullptr) {
  if (owner_) tBatch = std::make_unique<DeleteBatch>();
}

UrlCacheDeleteBatch::~UrlCacheDeleteBatch() {
  if (!owner_) return;  // an inner batch: the outer one writes
  (void)flush();
  tBatch.reset();
}

// Works on the thread's batch, whichever object it is called on. The loaded index stays in use, so
// deletes may follow, and they mark it dirty again.
bool UrlCacheDeleteBatch::flush() {
  if (tBatch == nullptr || !tBatch->dirty || !tBatch->cache) return true;
  tBatch->dirty = false;
  return !writeWholeFile(contentIndexPath(), tBatch->cache->bytes());
}

}  // namespace nimbrel::platform::wininet
