#include "tools/privacy/PrivacyCleanerTest_IE.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/text.h"
#include "platform/wininet/url_cache.h"
#include "platform/winpath.h"
#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {
namespace {

using platform::wininet::InternetCacheEntryInfo;
using platform::wininet::UrlCacheFindHandle;

// The types wininet.dll exports them with.
using FindFirstFn = decltype(platform::wininet::findFirstUrlCacheEntryEx);
using FindNextFn = decltype(platform::wininet::findNextUrlCacheEntryEx);
using FindCloseFn = decltype(platform::wininet::findCloseUrlCache);
using DeleteFn = decltype(platform::wininet::deleteUrlCacheEntry);

// NORMAL_CACHE_ENTRY, STICKY_CACHE_ENTRY and URLHISTORY_CACHE_ENTRY.
constexpr uint32_t kFilter = 0x200005;
constexpr uint32_t kBufferSize = 4096;

const std::string kScanning = "Scanning for Internet Explorer temporary Internet files";
const std::string kErasing = "Erasing Internet Explorer temporary Internet files";

struct UrlCacheFunctions {
  std::mutex mutex;
  platform::HMODULE module = 0;
  FindFirstFn* findFirst = nullptr;
  FindNextFn* findNext = nullptr;
  FindCloseFn* findClose = nullptr;
  DeleteFn* deleteEntry = nullptr;
};

UrlCacheFunctions& functions() {
  static UrlCacheFunctions f;
  return f;
}

// The entry buffer; it grows when an entry does not fit.
class EntryBuffer {
 public:
  EntryBuffer() { Resize(kBufferSize); }
  void Resize(uint32_t bytes) {
    storage_.assign((bytes + 7) / 8, 0);
    size_ = bytes;
  }
  InternetCacheEntryInfo* Info() {
    return reinterpret_cast<InternetCacheEntryInfo*>(storage_.data());
  }
  uint32_t Size() const { return size_; }

 private:
  std::vector<uint64_t> storage_;
  uint32_t size_ = 0;
};

// The bytes an entry's file holds on disk: what its deletion can free. The size the index
// claims for it is not used (a damaged or forged record may claim anything, a record may have
// lost its file); a link, a folder or a missing file hold nothing.
struct PresentFile {
  int64_t size = 0;
  std::filesystem::path host;  // where it lies; empty when it holds nothing
};

PresentFile presentFile(const std::string& localFile) {
  if (localFile.empty()) return {};
  std::error_code ec;
  auto host = platform::toLinuxPath(localFile, ec);
  if (!host) return {};
  auto info = platform::fileInfoOfLinuxPath(*host, ec);
  if (!info ||
      (info->attributes & (platform::fileattr::Directory | platform::fileattr::ReparsePoint)) != 0)
    return {};
  return {static_cast<int64_t>(info->size), std::move(*host)};
}

int64_t presentSize(const std::string& localFile) { return presentFile(localFile).size; }

// Whether a file found present is gone from where it lay (nothing has its name there now).
bool wentAway(const PresentFile& file) {
  struct stat st {};
  return !file.host.empty() && ::lstat(file.host.c_str(), &st) != 0 && errno == ENOENT;
}

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// A walk over the cache's entries: First, then Next until it answers false.
class UrlCacheWalk {
 public:
  explicit UrlCacheWalk(UrlCacheFunctions& f) : f_(f) {
    uint32_t size = buffer_.Size();
    handle_ =
        f_.findFirst(nullptr, 0, kFilter, 0, buffer_.Info(), &size, nullptr, nullptr, nullptr);
    if (handle_ == nullptr &&
        platform::getLastError() == platform::win32::ERROR_INSUFFICIENT_BUFFER) {
      buffer_.Resize(size);
      handle_ =
          f_.findFirst(nullptr, 0, kFilter, 0, buffer_.Info(), &size, nullptr, nullptr, nullptr);
    }
    if (handle_ == nullptr) error_ = platform::getLastError();
  }
  ~UrlCacheWalk() {
    if (handle_ != nullptr && f_.findClose != nullptr) f_.findClose(handle_);
  }
  UrlCacheWalk(const UrlCacheWalk&) = delete;
  UrlCacheWalk& operator=(const UrlCacheWalk&) = delete;

  bool Started() const { return handle_ != nullptr; }
  uint32_t Error() const { return error_; }
  const InternetCacheEntryInfo& Entry() { return *buffer_.Info(); }
  //! The next entry; the buffer grows for one that does not fit, and stays grown.
  bool Next() {
    uint32_t size = buffer_.Size();
    if (f_.findNext(handle_, buffer_.Info(), &size, nullptr, nullptr, nullptr)) return true;
    if (platform::getLastError() != platform::win32::ERROR_INSUFFICIENT_BUFFER) return false;
    buffer_.Resize(size);
    return f_.findNext(handle_, buffer_.Info(), &size, nullptr, nullptr, nullptr);
  }

 private:
  UrlCacheFunctions& f_;
  EntryBuffer buffer_;
  UrlCacheFindHandle handle_ = nullptr;
  uint32_t error_ = 0;
};

void logWebCache() {
  if (platform::wininet::containerKind() == platform::wininet::ContainerKind::WebCache)
    LogLine("Internet Explorer keeps its cache in a WebCache database on this machine (" +
            platform::wininet::webCachePath() + "); it is not read, so the cache counts as empty");
}

}  // namespace

bool LoadUrlCacheFunctions() {
  UrlCacheFunctions& f = functions();
  std::lock_guard lock(f.mutex);
  if (f.module != 0) return true;
  const platform::HMODULE module = platform::loadLibrary("wininet.dll");
  if (module == 0) return false;
  auto* first = platform::getProcAddressAs<FindFirstFn>(module, "FindFirstUrlCacheEntryExW");
  auto* next = platform::getProcAddressAs<FindNextFn>(module, "FindNextUrlCacheEntryExW");
  auto* del = platform::getProcAddressAs<DeleteFn>(module, "DeleteUrlCacheEntryW");
  if (first == nullptr || next == nullptr || del == nullptr) {
    platform::freeLibrary(module);
    return false;
  }
  f.module = module;
  f.findFirst = first;
  f.findNext = next;
  f.deleteEntry = del;
  f.findClose = platform::getProcAddressAs<FindCloseFn>(module, "FindCloseUrlCache");
  return true;
}

int64_t ScanUrlCache(int32_t& count, std::vector<std::string>* fileList, const bool& cancel) {
  count = 0;
  if (fileList) fileList->clear();
  if (!LoadUrlCacheFunctions()) return 0;
  int64_t total = 0;
  try {
    UrlCacheWalk walk(functions());
    if (!walk.Started()) {
      logWebCache();
      return 0;
    }
    // The first entry counts only with a local file; the later ones always.
    const std::string first = [&] {
      std::string name = text(walk.Entry().lpszLocalFileName);
      const size_t a = name.find_first_not_of(" \t");
      const size_t b = name.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
    }();
    if (!first.empty()) {
      if (fileList) fileList->push_back(first);
      total += presentSize(text(walk.Entry().lpszLocalFileName));
      ++count;
    }
    while (!cancel && walk.Next()) {
      const std::string local = text(walk.Entry().lpszLocalFileName);
      if (fileList) fileList->push_back(local);
      total += presentSize(local);
      ++count;
      PumpWindowMessages();
    }
  } catch (...) {
    // The total so far.
  }
  return total;
}

bool DeleteUrlCacheEntries(int64_t& removedBytes, int64_t& removedCount,
                           const TUrlCacheEntryCallback& callback) {
  removedBytes = 0;
  removedCount = 0;
  if (!LoadUrlCacheFunctions()) return false;
  try {
    UrlCacheFunctions& f = functions();
    UrlCacheWalk walk(f);
    if (!walk.Started()) {
      logWebCache();
      return walk.Error() == platform::win32::ERROR_NO_MORE_FILES ||
             walk.Error() == platform::win32::ERROR_NO_MORE_ITEMS;
    }
    // The index is rewritten once, after the last entry, not after each.
    platform::wininet::UrlCacheDeleteBatch batch;
    auto written = [&] {
      if (batch.flush()) return;
      // The files went; the records stay listed: none of them counts as removed.
      removedCount = 0;
    };
    bool firstEntry = true;
    do {
      const std::string url = text(walk.Entry().lpszSourceUrlName);
      const std::string local = text(walk.Entry().lpszLocalFileName);
      const PresentFile present = presentFile(local);
      bool stop = false;
      if (callback) callback(local, stop);
      // Counted only when the entry is gone; its bytes only when its file went with it.
      if (f.deleteEntry(url.c_str())) {
        if (present.size > 0 && wentAway(present)) removedBytes += present.size;
        ++removedCount;
      }
      PumpWindowMessages();
      if (stop) {
        written();
        return !firstEntry;
      }
      firstEntry = false;
    } while (walk.Next());
    written();
    return true;
  } catch (...) {
    return false;
  }
}

// ---- TPrivacyCleanerTest_IE_TempInternetFiles -------------------------------------------------

void TPrivacyCleanerTest_IE_TempInternetFiles::Scan() {
  ReportProgress(0, 100, kScanning);
  int32_t count = 0;
  SetOccupiedSpace(ScanUrlCache(count, &CacheFiles(), CancelFlag()));
  SetResultsMax(count);
  ReportProgress(0, 100, kScanning);
}

void TPrivacyCleanerTest_IE_TempInternetFiles::DoTest() { Scan(); }

void TPrivacyCleanerTest_IE_TempInternetFiles::DoCleanup() {
  if (CacheFiles().empty() || OccupiedSpace() == 0) Scan();
  ReportProgress(0, 100, kErasing);
  FCurFileCnt = 0;
  FPrevProgPct = 0;
  int64_t bytes = 0;
  int64_t entries = 0;
  DeleteUrlCacheEntries(bytes, entries, [this](const std::string& fileName, bool& stop) {
    if (ResultsMax() == 0) return;
    DoPrivacyFileDeleted(fileName);
    stop = Cancelled();
  });
  SetRemovedSpace(bytes);
  SetFilesRemovedCount(static_cast<uint32_t>(entries));
  ReportProgress(100, 100, kErasing);
}

void TPrivacyCleanerTest_IE_TempInternetFiles::DoPrivacyFileDeleted(const std::string& fileName) {
  if (ResultsMax() == 0) return;
  TPrivacyCleanerTest_IE_Base::DoPrivacyFileDeleted(fileName);
  ++FCurFileCnt;
  const auto percent = static_cast<int32_t>(int64_t{FCurFileCnt} * 100 / ResultsMax());
  if (percent != FPrevProgPct) {
    ReportProgress(percent, 100, kErasing);
    FPrevProgPct = percent;
  }
}

void TPrivacyCleanerTest_IE_TempInternetFiles::AddRemovedSpace(int64_t size) {
  TPrivacyCleanerTest_IE_Base::AddRemovedSpace(size);
  CountInternetDebris();
  ProgramSettings().ChangeTool().LogCacheFilesCleaned(1);
}

}  // namespace nimbrel
