// The seven cache tests on small machines of their own.
#include <sys/stat.h>

#include <set>

#include "platform/wininet/index_dat.h"
#include "platform/wininet/msiecf_export.h"
#include "privacy_test_support.h"
#include "support/test_support.h"
#include "tools/privacy/PrivacyCleanerTest_Chrome.h"
#include "tools/privacy/PrivacyCleanerTest_Edge.h"
#include "tools/privacy/PrivacyCleanerTest_Firefox.h"
#include "tools/privacy/PrivacyCleanerTest_IE.h"
#include "tools/privacy/PrivacyCleanerTest_Opera.h"
#include "tools/privacy/PrivacyCleanerTest_Safari.h"
#include "tools/privacy/PrivacyCleanerTest_Windows.h"

namespace nimbrel {
namespace {

using test::kInetCache;
using test::kLocal;
using test::kRoaming;

// Fixture for the browser cache tests. A test plants files with write and registry keys with reg,
// adds a cleaner test to tests_, runs PerformTest and PerformCleanup, and compares counts, bytes
// and progress lines. processes sets which programs count as running. progress_ is declared before
// tests_ because tests_ takes its address at construction and must be destroyed first.
class CacheTests : public test::PrivacyMachine {
 protected:
  // The clock is set through a free function and not held by the fixture, so a stepping clock left
  // in place would change the time limits of the next test.
  void TearDown() override { SetPrivacyCleanerClock(nullptr); }
  // Takes its argument by value, so the list of the cleaner test stays in its own order. It serves
  // checks where the order of the search is not part of the expectation.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Registers a 32-bit Firefox the way its installer does: CurrentVersion names the subkey whose
  // Main key holds PathToExe. The version text has to be the same in the value and in the subkey,
  // or the lookup from one to the other breaks.
  void installFirefox() {
    reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox]\n"
        "\"CurrentVersion\"=\"52.9.0 (x86 en-US)\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Mozilla\\Mozilla Firefox\\52.9.0 (x86 "
        "en-US)\\Main]\n"
        "\"PathToExe\"=\"C:\\\\Program Files (x86)\\\\Mozilla Firefox\\\\firefox.exe\"\n");
    // The path in the registry gets a real file behind it; two bytes are enough, as nothing here
    // runs it.
    write(kFirefox, "MZ");
  }
  // The same path as PathToExe above, where the backslashes are doubled once more for the registry
  // text. The two must be changed together, since the running check is fed with this one.
  const std::string kFirefox = "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe";
  test::RecordingProgress progress_;
  TPrivacyCleanerItems tests_{&progress_};
};

// Runs one search and two cleanups over two profiles. Only the three cache2 files count, 1000 +
// 100 + 2000 = 3100 bytes; the old cache, the offline cache and the history lie beside them to
// show that they are left out.
TEST_F(CacheTests, FirefoxSearchesTheCache2FolderOfEveryProfile) {
  installFirefox();
  ASSERT_TRUE(TPrivacyCleanerTest_Firefox_Cache::IsAvailable());
  // Relative profile paths are written with forward slashes. They must come back with backslashes,
  // below the roaming folder for the profile itself and below the local folder for its cache.
  write(kRoaming + "\\Mozilla\\Firefox\\profiles.ini",
        "[Profile0]\nIsRelative=1\nPath=Profiles/one.default\n"
        "[Profile1]\nIsRelative=1\nPath=Profiles/two.work\n");
  const std::string one = kLocal + "\\Mozilla\\Firefox\\Profiles\\one.default\\";
  const std::string two = kLocal + "\\Mozilla\\Firefox\\Profiles\\two.work\\";
  // The folder is created as cache2 but reported as Cache2 further down: paths are matched without
  // regard to case, and the result keeps the spelling of the path searched for.
  write(one + "cache2\\entries\\0A1B2C", std::string(1000, 'x'));
  write(one + "cache2\\index", std::string(100, 'i'));
  write(two + "cache2\\entries\\3D4E5F", std::string(2000, 'y'));
  write(one + "Cache\\_CACHE_001_", "old cache");  // the old cache folder is not searched
  write(one + "OfflineCache\\index.sqlite", "offline");
  write(one + "places.sqlite", "history");
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Firefox_Cache>();
  // Asked before the search has run. The second profile has no OfflineCache folder, yet its path
  // is listed, so these lists follow from profiles.ini and are not filtered by what exists on
  // disk.
  EXPECT_EQ(test->CachePaths(), (std::vector<std::string>{one + "Cache2\\", two + "Cache2\\"}));
  EXPECT_EQ(test->OfflineCachePaths(),
            (std::vector<std::string>{one + "OfflineCache\\", two + "OfflineCache\\"}));
  EXPECT_EQ(test->ProfilePaths()[0], kRoaming + "\\Mozilla\\Firefox\\Profiles\\one.default\\");
  test->ResetTestsStatus();
  test->PerformTest();
  EXPECT_EQ(sorted(test->CacheFiles()),
            (std::vector<std::string>{one + "Cache2\\entries\\0A1B2C", one + "Cache2\\index",
                                      two + "Cache2\\entries\\3D4E5F"}));
  EXPECT_EQ(test->OccupiedSpace(), 3100);
  // The search reports a single 0/1 step wrapped in a note, with no line for each file.
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "note", "0/1 Scanning for Firefox cache files",
                                      "note end", "end"}));
  // While Firefox runs the cleanup removes nothing.
  processes({kFirefox});
  // The recorder keeps adding to its list, so it is emptied before each cleanup to compare that
  // run alone.
  progress_.calls.clear();
  test->PerformCleanup();
  EXPECT_EQ(test->FilesRemovedCount(), 0u);
  // A refused cleanup still reports its start and its end at 100, so the progress display does not
  // stay at zero.
  EXPECT_EQ(progress_.calls, (std::vector<std::string>{"begin", "0/100 Erasing Firefox cache",
                                                       "100/100 Erasing Firefox cache", "end"}));
  processes({});
  progress_.calls.clear();
  // No new PerformTest comes in between: the refused cleanup must leave the test ready to be run
  // again once Firefox has closed.
  test->PerformCleanup();
  EXPECT_EQ(test->FilesRemovedCount(), 3u);
  EXPECT_EQ(test->RemovedSpace(), 3100);
  // Three files give whole percentages rounded down: 1/3 is 33, 2/3 is 66 and 3/3 is 100. The
  // second 100 is the closing report, the same one that the refused run gave.
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{
                "begin", "0/100 Erasing Firefox cache", "33/100 Erasing Firefox cache",
                "66/100 Erasing Firefox cache", "100/100 Erasing Firefox cache",
                "100/100 Erasing Firefox cache", "end"}));
  EXPECT_FALSE(platform::pathExists(one + "cache2\\index"));
  EXPECT_TRUE(platform::fileExists(one + "Cache\\_CACHE_001_"));
  EXPECT_TRUE(platform::fileExists(one + "OfflineCache\\index.sqlite"));
  EXPECT_TRUE(platform::fileExists(one + "places.sqlite"));
}

// The same test object is cleaned twice, first with Chrome running and then without it. The 500 +
// 700 = 1200 bytes must stay whole in the first run and go in the second.
TEST_F(CacheTests, ChromeRunningKeepsItsCache) {
  const std::string cache = kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache\\";
  write(cache + "data_1", std::string(500, 'd'));
  write(cache + "f_000001", std::string(700, 'f'));
  // The key has no values. It is the only registry entry this test adds before Chrome has to count
  // as available.
  reg("[HKEY_CURRENT_USER\\Software\\Google\\Update\\Clients\\{8A69D345-D564-463c-AFF1-"
      "A69D9E530F96}]\n");
  ASSERT_TRUE(TPrivacyCleanerTest_Chrome_InternetCache::IsAvailable());
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Chrome_InternetCache>();
  test->PerformTest();
  EXPECT_EQ(test->OccupiedSpace(), 1200);
  EXPECT_EQ(test->CacheFiles().size(), 2u);
  processes({"C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"});
  progress_.calls.clear();
  test->PerformCleanup();
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "0/100 Erasing Google Chrome Internet cache",
                                      "100/100 Erasing Google Chrome Internet cache", "end"}));
  EXPECT_TRUE(platform::fileExists(cache + "data_1"));
  // The refused run must not book the 1200 bytes found by the search as removed.
  EXPECT_EQ(test->RemovedSpace(), 0);
  processes({});
  test->PerformCleanup();
  EXPECT_FALSE(platform::fileExists(cache + "data_1"));
  EXPECT_EQ(test->RemovedSpace(), 1200);
}

// A clock that moves on by step milliseconds at each reading.
TPrivacyClock steppingClock(int64_t step) {
  // The time sits behind a shared pointer, so copies of the returned function continue one count.
  // The first reading gives step and not zero: with 10000 the readings are 10000, 20000, 30000 and
  // so on.
  auto now = std::make_shared<int64_t>(0);
  return [now, step] { return *now += step; };
}

// Pins the edge of the search's time limit: 30 whole seconds are still allowed, 31 are too many.
// What counts is the time since the folder's first reading. With 10 s steps the search starts at
// 10 s, and the fourth file is read at 50 s, which is 40 s later; the third, at 30 s, does not end
// it.
TEST_F(CacheTests, EdgeAndOperaSearchesEndAt31WholeSecondsAndSkipTheLaterFolders) {
  windows(10, 0);
  ASSERT_TRUE(TPrivacyCleanerTest_Edge_InternetCache::IsAvailable());
  // Four files in each browser's first folder, one in its second.
  const std::string package = kLocal + "\\Packages\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\AC\\";
  // The common parent of Roaming and Local, because Opera keeps its GPU cache in one and its page
  // cache in the other.
  const std::string opera = "C:\\Users\\User\\AppData\\";
  for (int i = 0; i < 4; ++i) {
    write(package + "Temp\\" + std::to_string(i) + ".tmp", std::string(10, 't'));
    write(opera + "Roaming\\Opera Software\\Opera Stable\\GPUCache\\data_" + std::to_string(i),
          std::string(10, 'g'));
  }
  // This file and the next one are found only if the search gets past the first folder, which
  // makes the difference between 4 and 5 files.
  write(package + "#!001\\Temp\\later.tmp", std::string(10, 'l'));
  write(opera + "Local\\Opera Software\\Opera Stable\\Cache\\f_000001", std::string(10, 'c'));
  struct Case {
    int64_t stepMs;
    size_t found;
    bool timedOut;
  };
  // The clock is read when a folder's search starts and after each file.
  for (const Case& c : {Case{10000, 4, true},     // 10, 20, 30, 40 s: the fourth file ends it
                        Case{7500, 5, false},     // 7, 15, 22, 30 s: on to the next folder
                        Case{15500, 2, true}}) {  // 15, 31 s: the second file ends it
    SCOPED_TRACE(c.stepMs);
    // A generic lambda, so that one body checks both browser classes by their own types.
    auto check = [&](auto* test) {
      // Each check gets a clock of its own that starts from zero, so the Opera search does not
      // continue the readings of the Edge search.
      SetPrivacyCleanerClock(steppingClock(c.stepMs));
      test->PerformTest();
      EXPECT_EQ(test->CacheFiles().size(), c.found) << test->ItemFullName();
      EXPECT_EQ(test->SearchTimedOut(), c.timedOut) << test->ItemFullName();
      // Each file has ten bytes, so the space must agree with the number of files even where the
      // search was cut short.
      EXPECT_EQ(test->OccupiedSpace(), static_cast<int64_t>(test->CacheFiles().size()) * 10);
    };
    // Both tests are added anew for each case; files or a timeout flag from an earlier case cannot
    // leak into this one.
    check(tests_.AddEx<TPrivacyCleanerTest_Edge_InternetCache>());
    check(tests_.AddEx<TPrivacyCleanerTest_Opera_InternetCache>());
  }
}

// Cleans without a PerformTest before it, so the removed space can come only from measuring during
// the deletion: 6 * 100 + 1000 = 1600 bytes, with the last 1000 in a subfolder.
TEST_F(CacheTests, EdgeCleanupEmptiesASlowFolderAtOnceAndMeasuresWhatItDeleted) {
  windows(10, 0);
  const std::string temp = kLocal + "\\Packages\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\AC\\Temp";
  for (int i = 0; i < 6; ++i)
    write(temp + "\\" + std::to_string(i) + ".tmp", std::string(100, 't'));
  write(temp + "\\sub\\deep.tmp", std::string(1000, 'd'));
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Edge_InternetCache>();
  // Only the content process is listed, not the main program; that alone must hold the cleanup
  // back.
  processes(
      {"C:\\Windows\\SystemApps\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\MicrosoftEdgeCP.exe"});
  test->PerformCleanup();
  EXPECT_TRUE(platform::fileExists(temp + "\\0.tmp"));  // it runs: nothing goes
  processes({});
  // Set only after the refused run, so the readings belong to the cleanup that is meant to be
  // slow.
  SetPrivacyCleanerClock(steppingClock(16000));  // 16 s an entry: past 30 s at the second
  progress_.calls.clear();
  test->PerformCleanup();
  std::vector<platform::FindData> left;
  (void)platform::findFiles(temp + "\\*", left);
  EXPECT_TRUE(left.empty());
  // Entry by entry, then the rest at once: every byte counts once.
  EXPECT_EQ(test->RemovedSpace(), 1600);
  // The last folder name set by the cleanup. This machine does not have that folder, which shows
  // that the slow Temp folder did not end the pass over the others.
  EXPECT_EQ(test->CurrentFolderToRemove(),
            kLocal +
                "\\Packages\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\AC\\#!"
                "002\\Microsoft\\CryptnetUrlCache");
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "note", "0/1 Erasing Edge temporary Internet files",
                                      "note end", "end"}));
  EXPECT_EQ(test->InternetDebrisRemoved(), test->FilesRemovedCount() + 2);
}

// The user's own folder name begins with Roaming. The base folder has to be found by going up one
// level from the roaming folder; cutting the path at the first Roaming in it would end at
// C:\Users.
TEST_F(CacheTests, OperaLivesBelowTheParentOfTheRoamingFolder) {
  const std::string profile = "C:\\Users\\Roaming Hill";
  // Both folder keys get the same paths, so the result does not depend on which of the two is
  // read.
  reg("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
      "Folders]\n"
      "\"AppData\"=\"C:\\\\Users\\\\Roaming Hill\\\\AppData\\\\Roaming\"\n"
      "\"Local AppData\"=\"C:\\\\Users\\\\Roaming Hill\\\\AppData\\\\Local\"\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\n"
      "\"AppData\"=\"C:\\\\Users\\\\Roaming Hill\\\\AppData\\\\Roaming\"\n"
      "\"Local AppData\"=\"C:\\\\Users\\\\Roaming Hill\\\\AppData\\\\Local\"\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Opera Software]\n");
  ASSERT_TRUE(TPrivacyCleanerTest_Opera_InternetCache::IsAvailable());
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Opera_InternetCache>();
  EXPECT_EQ(test->BaseFolder(), profile + "\\AppData\\");
  write(profile + "\\AppData\\Roaming\\Opera Software\\Opera Stable\\GPUCache\\data_0",
        std::string(40, 'g'));
  write(profile + "\\AppData\\Local\\Opera Software\\Opera Stable\\Cache\\f_000001",
        std::string(60, 'c'));
  // Cookies lie directly in the profile folder, next to GPUCache. They must survive the cleanup
  // and must not add to the 40 + 60 = 100 bytes.
  write(profile + "\\AppData\\Roaming\\Opera Software\\Opera Stable\\Cookies", "keep");
  test->PerformTest();
  EXPECT_EQ(test->OccupiedSpace(), 100);
  processes({"C:\\Program Files\\Opera\\opera.exe"});
  test->PerformCleanup();
  EXPECT_EQ(test->RemovedSpace(), 0);
  processes({});
  test->PerformCleanup();
  EXPECT_EQ(test->RemovedSpace(), 100);
  EXPECT_TRUE(
      platform::fileExists(profile + "\\AppData\\Roaming\\Opera Software\\Opera Stable\\Cookies"));
}

// Adds a WinINet cache to the fixture: an index.dat whose records name files in one subfolder. The
// tests vary how well the records agree with the files on disk.
class IECache : public CacheTests {
 protected:
  const std::string kContent = kInetCache + "\\Content.IE5";
  // index.dat with an entry per name (size 1000 + its index) and its file; a long entry second.
  void writeCache(size_t entries) {
    // One subfolder is registered. The directory number 0 in each record refers to it, and the
    // files are written below the same name.
    auto f = platform::indexdat::CacheFile::create({"K3ZQ8W1P"});
    for (size_t i = 0; i < entries; ++i) {
      platform::indexdat::UrlEntry e;
      // The 5000 extra characters make the second record larger than the 4096 bytes commonly set
      // aside for a WinINet cache entry, so a walk with such a buffer has to enlarge it and try
      // again.
      e.url =
          "http://www.example.com/" + std::to_string(i) + (i == 1 ? std::string(5000, 'q') : "");
      e.fileName = std::to_string(i) + "[1].htm";
      e.directory = 0;
      e.entryType = 1;
      // Record and file agree here, and each entry has its own size, so a wrong total tells which
      // one was missed. Four entries make 1000 + 1001 + 1002 + 1003 = 4006.
      e.fileSize = 1000 + i;
      // ASSERT_TRUE leaves the current function by a plain return, so writeCache has to stay void.
      ASSERT_TRUE(f.add(e));
      write(kContent + "\\K3ZQ8W1P\\" + e.fileName, std::string(1000 + i, 'h'));
    }
    write(kContent + "\\index.dat", f.bytes());
  }
};

// Follows the whole path through WinINet: the walk over the records, the deletion entry by entry
// with its callback, and the index afterwards. File identity is used to see when index.dat is
// rewritten.
TEST_F(IECache, ScansThroughTheUrlCacheAndDeletesEveryEntry) {
  writeCache(4);
  ASSERT_TRUE(LoadUrlCacheFunctions());
  auto* test = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  test->PerformTest();
  EXPECT_EQ(test->ResultsMax(), 4);  // the long second entry does not end the walk
  EXPECT_EQ(test->OccupiedSpace(), 4006);
  ASSERT_EQ(test->CacheFiles().size(), 4u);
  EXPECT_EQ(test->CacheFiles()[3], kContent + "\\K3ZQ8W1P\\3[1].htm");
  std::vector<std::string> deleted;
  // The index as each entry's turn comes: one file all along, rewritten once, at the end.
  const auto index = linuxPath(kContent + "\\index.dat");
  std::set<uint64_t> indexInodes;
  // Gives the inode of index.dat, or 0 if it cannot be read. A 0 would enter the set as a second
  // value and fail the comparison below.
  auto inode = [&] {
    struct stat st {};
    return ::stat(index.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  const uint64_t before = inode();
  // Called for each deleted entry, so the inode is sampled while the cleanup is still under way.
  test->OnPrivacyFileDeleted = [&](TPrivacyCleanerBaseItem*, const std::string& name) {
    deleted.push_back(name);
    indexInodes.insert(inode());
  };
  progress_.calls.clear();
  test->PerformCleanup();
  // One value equal to the first means that the index was not replaced during the deletions. If
  // the callback had not run, the set would be empty and this would fail as well.
  EXPECT_EQ(indexInodes, std::set<uint64_t>{before});
  // The index is replaced by a new file in the end; the same inode here would mean that the
  // deletions were not written that way.
  EXPECT_NE(inode(), before);
  EXPECT_EQ(test->FilesRemovedCount(), 4u);
  EXPECT_EQ(test->RemovedSpace(), 4006);
  EXPECT_EQ(deleted, test->CacheFiles());
  const std::string erasing = " Erasing Internet Explorer temporary Internet files";
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "0/100" + erasing, "25/100" + erasing,
                                      "50/100" + erasing, "75/100" + erasing, "100/100" + erasing,
                                      "100/100" + erasing, "end"}));
  for (const std::string& f : test->CacheFiles()) EXPECT_FALSE(platform::pathExists(f)) << f;
  // The external reader may not be installed. The checks above stand without it; with it, a second
  // program confirms that no records are left.
  if (test::haveMsiecfexport()) {
    auto exported = test::msiecfExport(linuxPath(kContent + "\\index.dat"));
    ASSERT_TRUE(exported.ran);
    EXPECT_TRUE(exported.records.empty());
  }
}

// Of two entries with 1000 and 1001 bytes the first is refused, so one file and 1001 bytes remain
// to be counted. The refusal must not stop the walk before the second entry.
TEST_F(IECache, AnEntryThatCannotBeDeletedIsNotCounted) {
  writeCache(2);
  // The first entry's file is a folder now: WinINet refuses it.
  ASSERT_FALSE(platform::deleteFile(kContent + "\\K3ZQ8W1P\\0[1].htm"));
  // These calls return an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(platform::createDirectories(kContent + "\\K3ZQ8W1P\\0[1].htm"));
  auto* test = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  test->PerformTest();
  test->PerformCleanup();
  EXPECT_EQ(test->FilesRemovedCount(), 1u);
  EXPECT_EQ(test->RemovedSpace(), 1001);
}

// The space comes from the disk and not from the size field of a record: 300 + 200 + 0 = 500,
// whatever the records claim.
TEST_F(IECache, SizesAreThoseOfTheFilesOnDisk) {
  // Records that claim 2^62 bytes, a size smaller than the file, and a file that is gone.
  auto f = platform::indexdat::CacheFile::create({"K3ZQ8W1P"});
  struct Entry {
    const char* name;
    uint64_t claimed;
    size_t onDisk;  // 0: no file
  };
  const Entry entries[] = {
      {"big[1].htm", uint64_t{1} << 62, 300}, {"small[1].htm", 10, 200}, {"gone[1].htm", 5000, 0}};
  for (const Entry& entry : entries) {
    platform::indexdat::UrlEntry e;
    e.url = std::string("http://www.example.com/") + entry.name;
    e.fileName = entry.name;
    e.directory = 0;
    e.entryType = 1;
    e.fileSize = entry.claimed;
    ASSERT_TRUE(f.add(e));
    // The third record gets no file, but it is still a record: it counts in ResultsMax and in the
    // entries removed, and adds no bytes.
    if (entry.onDisk > 0)
      write(kContent + "\\K3ZQ8W1P\\" + entry.name, std::string(entry.onDisk, 'h'));
  }
  write(kContent + "\\index.dat", f.bytes());
  auto* test = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  test->PerformTest();
  EXPECT_EQ(test->ResultsMax(), 3);
  EXPECT_EQ(test->OccupiedSpace(), 500);
  test->PerformCleanup();
  EXPECT_EQ(test->FilesRemovedCount(), 3u);  // every record is gone ...
  EXPECT_EQ(test->RemovedSpace(), 500);      // ... but only the files present freed anything
}

TEST_F(IECache, AnEmptyCacheScansToNothing) {
  auto* test = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  test->PerformTest();
  EXPECT_EQ(test->OccupiedSpace(), 0);
  EXPECT_EQ(test->ResultsMax(), 0);
  // Cleared after the search, so the scanning lines expected below come from PerformCleanup
  // itself: with nothing found before, it scans once more and then erases. With four entries
  // found, as in the test further up, it does not.
  progress_.calls.clear();
  test->PerformCleanup();
  const std::string erasing = " Erasing Internet Explorer temporary Internet files";
  const std::string scanning = " Scanning for Internet Explorer temporary Internet files";
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "0/100" + scanning, "0/100" + scanning,
                                      "0/100" + erasing, "100/100" + erasing, "end"}));
  // Starting from -1 shows that both out values are really set to zero, and that an empty cache
  // counts as success.
  int64_t bytes = -1, count = -1;
  EXPECT_TRUE(DeleteUrlCacheEntries(bytes, count, nullptr));
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(count, 0);
}

// Unlike the Chrome, Edge, Firefox and Opera tests, this one does not wait for its browser to
// close. Safari is listed as running before the search, and its one database file must still go.
TEST_F(CacheTests, SafariDeletesItsDatabaseEvenWhileRunning) {
  reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Apple Computer, Inc.\\Safari]\n"
      "\"BrowserExe\"=\"C:\\\\Program Files (x86)\\\\Safari\\\\Safari.exe\"\n");
  ASSERT_TRUE(TPrivacyCleanerTest_Safari_Cache::IsAvailable());
  const std::string db = kLocal + "\\Apple Computer\\Safari\\Cache.db";
  write(db, std::string(3000, 's'));
  processes({"C:\\Program Files (x86)\\Safari\\Safari.exe"});
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Safari_Cache>();
  test->PerformTest();
  EXPECT_EQ(test->OccupiedSpace(), 3000);
  EXPECT_EQ(test->CacheFiles(), std::vector<std::string>{db});
  test->PerformCleanup();
  EXPECT_FALSE(platform::pathExists(db));
  EXPECT_EQ(test->RemovedSpace(), 3000);
  EXPECT_EQ(test->InternetDebrisRemoved(), 1);
}

TEST_F(CacheTests, OutlookCleansOnlyItsStandardFolder) {
  const std::string standard = kInetCache + "\\Content.Outlook\\";
  write(standard + "AB12CD34\\invoice.pdf", std::string(400, 'p'));
  write(standard + "AB12CD34\\photo.jpg", std::string(600, 'j'));
  write("C:\\Work\\Attachments\\contract.doc", "mine");
  reg("[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\14.0\\Outlook\\Security]\n"
      "\"OutlookSecureTempFolder\"=\"C:\\\\Work\\\\Attachments\\\\\"\n");
  auto* test = tests_.AddEx<TPrivacyCleanerTest_Windows_OutlookCache>();
  test->PerformTest();
  // Even the attachments in the standard folder are not found now: a foreign folder in the
  // registry gives an empty result and no fallback.
  EXPECT_TRUE(test->CacheFiles().empty());
  test->PerformCleanup();
  EXPECT_TRUE(platform::fileExists("C:\\Work\\Attachments\\contract.doc"));
  EXPECT_TRUE(platform::fileExists(standard + "AB12CD34\\invoice.pdf"));

  std::string escaped;
  // Registry text needs each backslash doubled, otherwise the path would not be read back as it
  // was meant.
  for (char ch : standard + "AB12CD34\\")
    escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  reg("[HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\14.0\\Outlook\\Security]\n"
      "\"OutlookSecureTempFolder\"=\"" +
      escaped + "\"\n");
  // The same test object searches again and must take up the changed registry value.
  test->PerformTest();
  // The registry names the subfolder AB12CD34, but the path reported is its parent, the standard
  // folder.
  EXPECT_EQ(test->OutlookTempDocPaths(), std::vector<std::string>{standard});
  EXPECT_EQ(test->OccupiedSpace(), 1000);
  progress_.calls.clear();
  test->PerformCleanup();
  EXPECT_FALSE(platform::pathExists(standard + "AB12CD34\\invoice.pdf"));
  EXPECT_EQ(test->RemovedSpace(), 1000);
  // These files count as privacy violations, one for each of the two attachments, whereas the
  // Safari test above counts its file as internet debris.
  EXPECT_EQ(test->PrivacyViolationsRemoved(), 2);
  const std::string erasing = " Erasing Outlook Temporary Downloaded Files";
  EXPECT_EQ(progress_.calls,
            (std::vector<std::string>{"begin", "0/100" + erasing, "50/100" + erasing,
                                      "100/100" + erasing, "100/100" + erasing, "end"}));
  EXPECT_TRUE(platform::fileExists("C:\\Work\\Attachments\\contract.doc"));
}

}  // namespace
}  // namespace nimbrel
