// The cache tests on the demo machine: the four caches of the internet-clutter check measured
// above its 5 MiB, erased as the browsers allow, and the profiles' databases left as they were.
#include <map>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/wininet/index_dat.h"
#include "platform/wininet/msiecf_export.h"
#include "platform/winpath.h"
#include "privacy_test_support.h"
#include "support/test_support.h"
#include "tools/demo/demo_machine.h"
#include "tools/privacy/PrivacyCleanerTest_Chrome.h"
#include "tools/privacy/PrivacyCleanerTest_Edge.h"
#include "tools/privacy/PrivacyCleanerTest_Firefox.h"
#include "tools/privacy/PrivacyCleanerTest_IE.h"
#include "tools/privacy/PrivacyCleanerTest_Opera.h"
#include "tools/privacy/PrivacyCleanerTest_Safari.h"
#include "tools/privacy/PrivacyCleanerTest_Windows.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// 5,242,880 bytes. The comparison is strict, so a cache of exactly this size would not be enough.
constexpr int64_t kFiveMiB = 5 * 1024 * 1024;
// kContent and kDatabases below are built from these two strings while the program starts.
// Constants of one source file are initialized from top to bottom, so the order has to stay.
const std::string kLocal = "C:\\Users\\User\\AppData\\Local";
const std::string kRoaming = "C:\\Users\\User\\AppData\\Roaming";
const std::string kContent = kLocal + "\\Microsoft\\Windows\\Temporary Internet Files\\Content.IE5";

// The databases of the profiles, which no cache cleanup may touch.
const std::vector<std::string> kDatabases = {
    kRoaming + "\\Mozilla\\Firefox\\Profiles\\d3m0abcd.default\\places.sqlite",
    kRoaming + "\\Mozilla\\Firefox\\Profiles\\d3m0abcd.default\\cookies.sqlite",
    kRoaming + "\\Mozilla\\Firefox\\Profiles\\d3m0abcd.default\\formhistory.sqlite",
    kLocal + "\\Google\\Chrome\\User Data\\Default\\History",
    kLocal + "\\Google\\Chrome\\User Data\\Default\\Cookies",
};

// A path that cannot be mapped gives a text other than "ok", so the comparison fails with a
// readable message and an empty optional is not dereferenced.
std::string integrity(const std::string& winPath) {
  auto path = platform::toLinuxPath(winPath);
  return path ? test::sqliteIntegrity(*path) : "cannot open";
}

// Fixture for the demo machine. Nothing is built in a SetUp, because each test needs its own
// Windows variant: make has to be its first call, before the cleaner tests look at the registry or
// the folders.
class DemoCaches : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the current machine is let go while its folder still
  // exists.
  void TearDown() override {
    platform::Machine::setCurrent(nullptr);
    SetPrivacyCleanerClock(nullptr);
  }
  // The order matters: the files are created first, then the machine is opened and made current,
  // and InitFoundation runs with it in place. The function is void because ASSERT_TRUE returns
  // from it; the test itself goes on after such a failure.
  void make(demo::Variant variant) {
    demo::MakeOptions options;
    options.variant = variant;
    options.plantDamage = false;
    ASSERT_TRUE(demo::makeDemoMachine(dir_ / "machine", options));
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
  }
  // Declared first and so destroyed last: the folder outlives the collection and its tests.
  test::TempDir dir_;
  test::RecordingProgress progress_;
  TPrivacyCleanerItems tests_{&progress_};
};

// One long pass over the Windows 7 machine: availability, a snapshot of the databases, search,
// cleanup, then the comparison with the snapshot. The tests for Outlook and Opera follow only
// after that comparison, so it covers the four large caches alone.
TEST_F(DemoCaches, TheFourCachesAreMeasuredAndErasedAsTheirBrowsersAllow) {
  make(demo::Variant::Win7);
  ASSERT_TRUE(TPrivacyCleanerTest_IE_TempInternetFiles::IsAvailable());
  ASSERT_TRUE(TPrivacyCleanerTest_Firefox_Cache::IsAvailable());  // its keys are in Wow6432Node
  ASSERT_TRUE(TPrivacyCleanerTest_Chrome_InternetCache::IsAvailable());
  ASSERT_TRUE(TPrivacyCleanerTest_Safari_Cache::IsAvailable());
  EXPECT_TRUE(TPrivacyCleanerTest_Opera_InternetCache::IsAvailable());
  EXPECT_TRUE(TPrivacyCleanerTest_Windows_OutlookCache::IsAvailable());
  // The Windows 7 machine has no Edge, so its test must not be offered.
  EXPECT_FALSE(TPrivacyCleanerTest_Edge_InternetCache::IsAvailable());
  EXPECT_EQ(GetChromeExePath(), "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
  // These two states decide the outcome below: Chrome is running and keeps its cache, Firefox is
  // not and loses it.
  EXPECT_TRUE(IsChromeRunning());
  EXPECT_FALSE(IsFirefoxRunning());

  // Holds the full contents by path. A missing database would compare equal to itself later, but
  // the integrity check in the same loop already reports it.
  std::map<std::string, std::string> before;
  for (const std::string& db : kDatabases) {
    std::error_code ec;
    before[db] = platform::readWholeFile(db, ec).value_or("missing");
    EXPECT_EQ(integrity(db), "ok") << db;
  }

  // The index.dat that Internet Explorer's test walks reads the same with msiecfexport.
  std::error_code ec;
  auto index = platform::indexdat::CacheFile::parse(
      platform::readWholeFile(kContent + "\\index.dat", ec).value_or(""));
  ASSERT_TRUE(index);
  if (test::haveMsiecfexport()) {
    auto exported = test::msiecfExport(*platform::toLinuxPath(kContent + "\\index.dat"));
    ASSERT_TRUE(exported.ran);
    // Each record becomes one line of address and file name. Both lists are sorted, because the
    // two readers need not return the records in the same order.
    std::vector<std::string> ours, theirs;
    for (const auto& e : index->urlEntries()) ours.push_back(e.url + " " + e.fileName);
    for (const auto& r : exported.records) theirs.push_back(r.location + " " + r.fileName);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }

  auto* ie = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  auto* firefox = tests_.AddEx<TPrivacyCleanerTest_Firefox_Cache>();
  auto* chrome = tests_.AddEx<TPrivacyCleanerTest_Chrome_InternetCache>();
  auto* safari = tests_.AddEx<TPrivacyCleanerTest_Safari_Cache>();
  // The base class is enough for the steps common to all four; the typed pointers are kept for
  // ResultsMax, which is read only from Internet Explorer's test.
  std::vector<TPrivacyCleanerBaseItem*> four = {ie, firefox, chrome, safari};
  for (TPrivacyCleanerBaseItem* t : four) {
    t->ResetTestsStatus();
    t->PerformTest();
    EXPECT_GT(t->OccupiedSpace(), kFiveMiB) << t->ItemFullName();
  }
  EXPECT_EQ(ie->ResultsMax(), 7);
  EXPECT_EQ(ie->CacheFiles().size(), 7u);
  EXPECT_EQ(firefox->CacheFiles().size(), 7u);  // six entries and the index
  EXPECT_EQ(chrome->CacheFiles().size(), 7u);   // index, data_0 to data_3, two f_ files
  EXPECT_EQ(safari->CacheFiles().size(), 1u);
  // A copy from before the cleanup, so the later check does not depend on what PerformCleanup
  // leaves in the list.
  const std::vector<std::string> chromeFiles = chrome->CacheFiles();

  // All four are cleaned before anything is checked, so the checks also show that no cleanup
  // disturbed the files of another.
  for (TPrivacyCleanerBaseItem* t : four) t->PerformCleanup();
  // Internet Explorer's, Firefox's and Safari's files are gone; Chrome runs, so its stay.
  for (TPrivacyCleanerBaseItem* t : std::vector<TPrivacyCleanerBaseItem*>{ie, firefox, safari}) {
    // Everything found has to be removed, in number and in bytes; a single locked or skipped file
    // would make the two differ.
    EXPECT_EQ(t->FilesRemovedCount(), t->CacheFiles().size()) << t->ItemFullName();
    EXPECT_EQ(t->RemovedSpace(), t->OccupiedSpace()) << t->ItemFullName();
    for (const std::string& f : t->CacheFiles()) EXPECT_FALSE(platform::pathExists(f)) << f;
  }
  EXPECT_EQ(chrome->FilesRemovedCount(), 0u);
  for (const std::string& f : chromeFiles) EXPECT_TRUE(platform::fileExists(f)) << f;
  // index.dat lists nothing any more, for either reader.
  index = platform::indexdat::CacheFile::parse(
      platform::readWholeFile(kContent + "\\index.dat", ec).value_or(""));
  // The index was parsed again from disk, because the object from before the cleanup still holds
  // the old records.
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->urlEntries().empty());
  if (test::haveMsiecfexport()) {
    auto exported = test::msiecfExport(*platform::toLinuxPath(kContent + "\\index.dat"));
    ASSERT_TRUE(exported.ran);
    EXPECT_TRUE(exported.records.empty());
  }
  for (const std::string& db : kDatabases) {
    // Compares byte for byte. The integrity check alone would also pass for a database that had
    // been compacted or had lost rows.
    EXPECT_EQ(platform::readWholeFile(db, ec).value_or("missing"), before[db]) << db;
    EXPECT_EQ(integrity(db), "ok") << db;
  }

  // Outlook's attachments go too; Opera's caches, and not its cookies.
  auto* outlook = tests_.AddEx<TPrivacyCleanerTest_Windows_OutlookCache>();
  outlook->PerformTest();
  // Outlook's search starts only here, after the four cleanups, so its two attachments have also
  // survived them.
  EXPECT_EQ(outlook->CacheFiles().size(), 2u);
  outlook->PerformCleanup();
  EXPECT_EQ(outlook->FilesRemovedCount(), 2u);
  auto* opera = tests_.AddEx<TPrivacyCleanerTest_Opera_InternetCache>();
  opera->PerformTest();
  EXPECT_EQ(opera->CacheFiles().size(), 6u);
  opera->PerformCleanup();
  EXPECT_EQ(opera->RemovedSpace(), opera->OccupiedSpace());
  // The cookies lie in the same profile as the caches just erased and have to remain.
  EXPECT_TRUE(platform::fileExists(kRoaming + "\\Opera Software\\Opera Stable\\Cookies"));
}

// Reads four bytes with the lowest first: C3 CA 03 C1 gives 0xC103CAC3. Bytes past the end count
// as zero, so a short or missing file leads to a failed comparison and not to a read outside the
// string. The cast to uint8_t keeps bytes from 0x80 up from being extended as negative numbers.
uint32_t le32At(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// Checks the planted caches themselves and runs no cleaner test: sizes, header fields and offsets
// must be those of the real browser formats.
TEST_F(DemoCaches, TheCachesAreInTheirBrowsersFormats) {
  make(demo::Variant::Win7);
  std::error_code ec;
  // An unreadable file becomes an empty string, and the size checks that follow report it.
  auto read = [&](const std::string& path) {
    return platform::readWholeFile(path, ec).value_or("");
  };
  // Chrome's blockfile cache: the index and the four block files with their block sizes.
  const std::string cache = kLocal + "\\Google\\Chrome\\User Data\\Default\\Cache\\";
  const std::string index = read(cache + "index");
  // A header of 368 bytes and a table of 65,536 slots with four bytes each: 368 + 262,144 =
  // 262,512.
  ASSERT_EQ(index.size(), 368u + 0x10000u * 4);
  EXPECT_EQ(le32At(index, 0), 0xC103CAC3u);
  EXPECT_EQ(le32At(index, 8), 5u);   // entries
  EXPECT_EQ(le32At(index, 16), 2u);  // f_ files
  // The position is the number of the file: data_0 has blocks of 36 bytes, data_3 has blocks of
  // 4096.
  const uint32_t blockSizes[] = {36, 256, 1024, 4096};
  for (uint32_t n = 0; n < 4; ++n) {
    const std::string data = read(cache + "data_" + std::to_string(n));
    EXPECT_EQ(le32At(data, 0), 0xC104CAC3u) << n;
    EXPECT_EQ(le32At(data, 12), blockSizes[n]) << n;
    // An 8192-byte header is followed by 1024 blocks. For data_0 that is 8192 + 36,864 = 45,056
    // bytes, for data_3 it is 8192 + 4,194,304 = 4,202,496.
    EXPECT_EQ(data.size(), 8192u + 1024u * blockSizes[n]) << n;
  }
  // Firefox's cache2 entry: its last four bytes (network order) point at the metadata, which
  // holds the key.
  const std::string entry = read(kLocal +
                                 "\\Mozilla\\Firefox\\Profiles\\d3m0abcd.default\\cache2\\entries\\"
                                 "139F17D2F105D6A650CAD9F51DDEF780EF79D549");
  // Has to be an ASSERT: the lines below index the last four bytes, which an empty string does not
  // have.
  ASSERT_GT(entry.size(), 65536u);
  // The highest byte comes first here, unlike in Chrome's files, so le32At cannot be used. The
  // bytes 00 01 00 00 give 65536. Each byte is widened before the shift, so a high first byte does
  // not overflow an int.
  const size_t offset = static_cast<size_t>(static_cast<uint8_t>(entry[entry.size() - 4])) << 24 |
                        static_cast<size_t>(static_cast<uint8_t>(entry[entry.size() - 3])) << 16 |
                        static_cast<size_t>(static_cast<uint8_t>(entry[entry.size() - 2])) << 8 |
                        static_cast<size_t>(static_cast<uint8_t>(entry[entry.size() - 1]));
  EXPECT_EQ(offset, 65536u);
  // The search begins at the metadata, so the same address within the page body would not satisfy
  // it.
  EXPECT_NE(entry.find(":http://news.example.org/today", offset), std::string::npos);
  // Safari's database is one of CFNetwork's.
  EXPECT_EQ(integrity(kLocal + "\\Apple Computer\\Safari\\Cache.db"), "ok");
}

// On XP the local data lies below Local Settings and not AppData, so the constants at the top do
// not apply and the expected path is written out.
TEST_F(DemoCaches, WindowsXpKeepsItsCachesWhereXpDoes) {
  make(demo::Variant::WinXP);
  ASSERT_TRUE(TPrivacyCleanerTest_Firefox_Cache::IsAvailable());
  ASSERT_TRUE(TPrivacyCleanerTest_Safari_Cache::IsAvailable());
  auto* ie = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  auto* firefox = tests_.AddEx<TPrivacyCleanerTest_Firefox_Cache>();
  auto* outlook = tests_.AddEx<TPrivacyCleanerTest_Windows_OutlookCache>();
  for (TPrivacyCleanerBaseItem* t : std::vector<TPrivacyCleanerBaseItem*>{ie, firefox, outlook})
    t->PerformTest();
  EXPECT_EQ(ie->ResultsMax(), 7);
  EXPECT_GT(firefox->OccupiedSpace(), kFiveMiB);
  // Has to hold before the first element is read in the next check.
  ASSERT_EQ(outlook->OutlookTempDocPaths().size(), 1u);
  EXPECT_EQ(outlook->OutlookTempDocPaths()[0],
            "C:\\Documents and Settings\\User\\Local Settings\\Temporary Internet "
            "Files\\Content.Outlook\\");
  EXPECT_EQ(outlook->CacheFiles().size(), 2u);
}

// Edge's cache is found and erased, while an index.dat that is also present must be neither read
// nor deleted by Internet Explorer's test.
TEST_F(DemoCaches, Windows10HasEdgeAndAnInternetExplorerCacheItDoesNotRead) {
  make(demo::Variant::Win10);
  ASSERT_TRUE(TPrivacyCleanerTest_Edge_InternetCache::IsAvailable());
  auto* edge = tests_.AddEx<TPrivacyCleanerTest_Edge_InternetCache>();
  edge->PerformTest();
  EXPECT_EQ(edge->CacheFiles().size(), 7u);
  // No stepping clock is set here, so the search runs on real time and has to finish within its
  // limit.
  EXPECT_FALSE(edge->SearchTimedOut());
  edge->PerformCleanup();
  EXPECT_EQ(edge->RemovedSpace(), edge->OccupiedSpace());

  auto* ie = tests_.AddEx<TPrivacyCleanerTest_IE_TempInternetFiles>();
  ie->PerformTest();
  EXPECT_EQ(ie->OccupiedSpace(), 0);
  EXPECT_TRUE(ie->CacheFiles().empty());
  std::error_code ec;
  // The empty result alone could also mean an empty cache; the log shows that the test recognized
  // the other cache format. The whole log is printed if the line is missing.
  const std::string log = platform::readWholeFile(LogFileName(), ec).value_or("");
  EXPECT_NE(log.find("Internet Explorer keeps its cache in a WebCache database"), std::string::npos)
      << log;
  // index.dat is left alone: it is not the cache there.
  EXPECT_TRUE(platform::fileExists(kContent + "\\index.dat"));
  // A cleanup after an empty search has to leave the folder alone too, both the index and the
  // files beside it.
  ie->PerformCleanup();
  EXPECT_TRUE(platform::fileExists(kContent + "\\K3ZQ8W1P\\logo[1].png"));
}

}  // namespace
}  // namespace nimbrel
