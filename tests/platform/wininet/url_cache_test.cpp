#include "platform/wininet/url_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/current_machine.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/wininet/index_dat.h"
#include "platform/wininet/msiecf_export.h"
#include "platform/winpath.h"

namespace nimbrel::platform::wininet {
namespace {

using indexdat::CacheFile;
using indexdat::UrlEntry;

const std::string kContent =
    "C:\\Users\\User\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files\\Content.IE5";

// A buffer as a caller allocates one for INTERNET_CACHE_ENTRY_INFO.
struct EntryBuffer {
  explicit EntryBuffer(uint32_t bytes) : storage((bytes + 7) / 8), size(bytes) {}
  InternetCacheEntryInfo* info() {
    return reinterpret_cast<InternetCacheEntryInfo*>(storage.data());
  }
  std::vector<uint64_t> storage;
  uint32_t size;
};

class UrlCache : public ::testing::Test {
 protected:
  // Writes index.dat with the entries and a file of its size for each entry that has one.
  void writeCache(const std::vector<UrlEntry>& entries, const std::vector<std::string>& folders) {
    CacheFile f = CacheFile::create(folders);
    for (const UrlEntry& e : entries) {
      ASSERT_TRUE(f.add(e));
      // Entries of size 0 and names that are not plain get no file.
      if (e.fileSize == 0 || e.fileName == ".." || e.fileName.find('\\') != std::string::npos)
        continue;
      std::string path = kContent + "\\" + folders[e.directory] + "\\" + e.fileName;
      ASSERT_FALSE(writeWholeFile(path, std::string(static_cast<size_t>(e.fileSize), 'c')));
    }
    ASSERT_FALSE(writeWholeFile(kContent + "\\index.dat", f.bytes()));
    ASSERT_FALSE(setFileAttributes(kContent + "\\index.dat", fileattr::Hidden | fileattr::System));
  }
  static UrlEntry entry(std::string url, std::string fileName, uint8_t directory, uint64_t size,
                        uint32_t type = cacheentry::Normal) {
    UrlEntry e;
    e.url = std::move(url);
    e.fileName = std::move(fileName);
    e.directory = directory;
    e.fileSize = size;
    e.entryType = type;
    e.hits = 2;
    e.headers = "HTTP/1.1 200 OK\r\n\r\n";
    return e;
  }
  // Walks the cache as the Internet Explorer test does, growing the buffer for an entry that does
  // not fit; the URLs in walk order and how often the buffer was too small.
  std::vector<std::string> walk(uint32_t filter, int* tooSmall = nullptr) {
    std::vector<std::string> urls;
    EntryBuffer buffer(4096);
    uint32_t size = buffer.size;
    UrlCacheFindHandle h = findFirstUrlCacheEntryEx(nullptr, 0, filter, 0, buffer.info(), &size,
                                                    nullptr, nullptr, nullptr);
    if (h == nullptr) return urls;
    for (;;) {
      urls.emplace_back(buffer.info()->lpszSourceUrlName);
      size = buffer.size;
      if (findNextUrlCacheEntryEx(h, buffer.info(), &size, nullptr, nullptr, nullptr)) continue;
      if (getLastError() != win32::ERROR_INSUFFICIENT_BUFFER) break;
      if (tooSmall) ++*tooSmall;
      buffer = EntryBuffer(size);
      EXPECT_TRUE(findNextUrlCacheEntryEx(h, buffer.info(), &size, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(getLastError(), win32::ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(findCloseUrlCache(h));
    return urls;
  }

  test::CurrentMachine machine_;
};

TEST_F(UrlCache, WalksEveryEntryAndGrowsTheBufferForALargeOne) {
  const std::string longUrl = "http://www.example.com/search?q=" + std::string(5000, 'q');
  writeCache({entry("http://www.example.com/logo.png", "logo[1].png", 0, 6144),
              entry(longUrl, "search[1].htm", 1, 512),
              entry("http://www.example.com/style.css", "style[1].css", 0, 3072),
              entry("Cookie:user@example.com/", "", indexdat::kNoDirectory, 0, cacheentry::Cookie)},
             {"K3ZQ8W1P", "9TPLR2XA"});
  ASSERT_EQ(containerKind(), ContainerKind::IndexDat);

  int tooSmall = 0;
  std::vector<std::string> urls = walk(0x200005, &tooSmall);
  ASSERT_EQ(urls.size(), 3u);  // the cookie entry is not of the filter's types
  EXPECT_EQ(urls[1], longUrl);
  EXPECT_EQ(tooSmall, 1);
  EXPECT_EQ(walk(0).size(), 4u);

  EntryBuffer buffer(4096);
  uint32_t size = buffer.size;
  UrlCacheFindHandle h = findFirstUrlCacheEntryEx(nullptr, 0, 0x200005, 0, buffer.info(), &size,
                                                  nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  const InternetCacheEntryInfo& info = *buffer.info();
  EXPECT_EQ(std::string(info.lpszLocalFileName), kContent + "\\K3ZQ8W1P\\logo[1].png");
  EXPECT_EQ(info.dwSizeLow, 6144u);
  EXPECT_EQ(info.dwSizeHigh, 0u);
  EXPECT_EQ(info.dwHitRate, 2u);
  EXPECT_EQ(std::string(info.lpszFileExtension), "png");
  EXPECT_EQ(std::string(info.lpHeaderInfo), "HTTP/1.1 200 OK\r\n\r\n");
  // The same entry comes again after a call with too small a buffer.
  size = 16;
  EXPECT_FALSE(findNextUrlCacheEntryEx(h, buffer.info(), &size, nullptr, nullptr, nullptr));
  EXPECT_EQ(getLastError(), win32::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 5000u);
  EntryBuffer big(size);
  EXPECT_TRUE(findNextUrlCacheEntryEx(h, big.info(), &size, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string(big.info()->lpszSourceUrlName), longUrl);
  EXPECT_TRUE(findCloseUrlCache(h));
  EXPECT_FALSE(findCloseUrlCache(h));
  EXPECT_EQ(getLastError(), win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(findNextUrlCacheEntryEx(h, big.info(), &size, nullptr, nullptr, nullptr));
  // Other containers hold nothing here.
  size = buffer.size;
  EXPECT_EQ(
      findFirstUrlCacheEntryEx("cookie:", 0, 0, 0, buffer.info(), &size, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_NO_MORE_ITEMS);
}

TEST_F(UrlCache, DeleteFreesTheRecordDeletesTheFileAndRewritesIndexDat) {
  writeCache({entry("http://a.example/1.png", "1[1].png", 0, 100),
              entry("http://a.example/2.png", "2[1].png", 0, 200)},
             {"K3ZQ8W1P"});
  ASSERT_FALSE(setFileAttributes(kContent + "\\K3ZQ8W1P\\1[1].png", fileattr::ReadOnly));
  EXPECT_TRUE(deleteUrlCacheEntry("http://a.example/1.png"));
  EXPECT_FALSE(pathExists(kContent + "\\K3ZQ8W1P\\1[1].png"));
  EXPECT_TRUE(pathExists(kContent + "\\K3ZQ8W1P\\2[1].png"));
  EXPECT_EQ(walk(0), std::vector<std::string>{"http://a.example/2.png"});
  EXPECT_FALSE(deleteUrlCacheEntry("http://a.example/1.png"));
  EXPECT_EQ(getLastError(), win32::ERROR_FILE_NOT_FOUND);
  // index.dat keeps its attributes and no temporary file is left beside it.
  EXPECT_EQ(fileAttributes(kContent + "\\index.dat") & (fileattr::Hidden | fileattr::System),
            fileattr::Hidden | fileattr::System);
  std::vector<FindData> files;
  ASSERT_FALSE(findFiles(kContent + "\\*", files));
  EXPECT_EQ(files.size(), 2u);  // index.dat and the folder
  // An entry whose file is gone already is deleted all the same.
  ASSERT_FALSE(deleteFile(kContent + "\\K3ZQ8W1P\\2[1].png"));
  EXPECT_TRUE(deleteUrlCacheEntry("http://a.example/2.png"));
  EXPECT_TRUE(walk(0).empty());
  if (test::haveMsiecfexport()) {
    auto exported = test::msiecfExport(*toLinuxPath(kContent + "\\index.dat"));
    ASSERT_TRUE(exported.ran);
    EXPECT_TRUE(exported.records.empty());
  }
}

TEST_F(UrlCache, NeverLeavesItsCacheFolders) {
  ASSERT_FALSE(writeWholeFile("C:\\Users\\User\\secret.txt", "keep"));
  ASSERT_FALSE(writeWholeFile("C:\\Users\\User\\target.txt", "keep too"));
  writeCache({entry("http://a.example/up", "..\\..\\..\\..\\..\\..\\secret.txt", 0, 4),
              entry("http://a.example/dots", "..", 0, 4),
              entry("http://a.example/link", "link[1].htm", 0, 0)},
             {"K3ZQ8W1P"});
  ASSERT_FALSE(createDirectories(kContent + "\\K3ZQ8W1P"));
  std::filesystem::create_symlink(*toLinuxPath("C:\\Users\\User\\target.txt"),
                                  *toLinuxPath(kContent + "\\K3ZQ8W1P\\link[1].htm"));
  EntryBuffer buffer(4096);
  uint32_t size = buffer.size;
  UrlCacheFindHandle h =
      findFirstUrlCacheEntryEx(nullptr, 0, 0, 0, buffer.info(), &size, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(buffer.info()->lpszLocalFileName), "");
  findCloseUrlCache(h);
  EXPECT_TRUE(deleteUrlCacheEntry("http://a.example/up"));
  EXPECT_TRUE(deleteUrlCacheEntry("http://a.example/dots"));
  EXPECT_TRUE(deleteUrlCacheEntry("http://a.example/link"));
  EXPECT_TRUE(fileExists("C:\\Users\\User\\secret.txt"));
  EXPECT_TRUE(fileExists("C:\\Users\\User\\target.txt"));  // the link went, not its target
  EXPECT_FALSE(pathExists(kContent + "\\K3ZQ8W1P\\link[1].htm"));
  EXPECT_TRUE(walk(0).empty());
}

TEST_F(UrlCache, EmptyWithoutIndexDatAndForAWebCacheDatabase) {
  EntryBuffer buffer(4096);
  uint32_t size = buffer.size;
  EXPECT_EQ(containerKind(), ContainerKind::None);
  EXPECT_EQ(
      findFirstUrlCacheEntryEx(nullptr, 0, 0, 0, buffer.info(), &size, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_NO_MORE_ITEMS);
  writeCache({entry("http://a.example/1.png", "1[1].png", 0, 100)}, {"K3ZQ8W1P"});
  ASSERT_FALSE(writeWholeFile(webCachePath(), std::string(8192, '\0')));
  EXPECT_EQ(containerKind(), ContainerKind::WebCache);
  EXPECT_EQ(
      findFirstUrlCacheEntryEx(nullptr, 0, 0, 0, buffer.info(), &size, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_NO_MORE_ITEMS);
  EXPECT_FALSE(deleteUrlCacheEntry("http://a.example/1.png"));
  EXPECT_TRUE(fileExists(kContent + "\\K3ZQ8W1P\\1[1].png"));
}

TEST_F(UrlCache, WininetExportsTheCacheFunctions) {
  HMODULE a = loadLibrary("wininet.dll");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(loadLibrary("C:\\Windows\\System32\\WININET.DLL"), a);
  EXPECT_EQ(getProcAddressAs<decltype(findFirstUrlCacheEntryEx)>(a, "FindFirstUrlCacheEntryExW"),
            &findFirstUrlCacheEntryEx);
  EXPECT_EQ(getProcAddressAs<decltype(findNextUrlCacheEntryEx)>(a, "FindNextUrlCacheEntryExW"),
            &findNextUrlCacheEntryEx);
  EXPECT_EQ(getProcAddressAs<decltype(findCloseUrlCache)>(a, "FindCloseUrlCache"),
            &findCloseUrlCache);
  EXPECT_EQ(getProcAddressAs<decltype(deleteUrlCacheEntry)>(a, "DeleteUrlCacheEntryW"),
            &deleteUrlCacheEntry);
  EXPECT_EQ(getProcAddress(a, "InternetOpenW"), nullptr);
  EXPECT_EQ(getLastError(), win32::ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(freeLibrary(a));
  EXPECT_TRUE(freeLibrary(a));
}

}  // namespace
}  // namespace nimbrel::platform::wininet
