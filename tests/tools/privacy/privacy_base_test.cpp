/*
 * Exercises the operations that cleaner tests inherit: naming and grouping in a collection,
 * deleting one file, walking or emptying a folder, and compacting an SQLite database. A test class
 * that does almost nothing gives access to them, and the fixture records its progress lines and
 * the names passed to its deletion callback. Links point out of the cleaned folders, and their
 * targets are read back afterwards, because a deletion must not follow them. The clock and the
 * SQLite library name are set through free functions and have to be put back after use.
 */
#include <sqlite3.h>

#include "privacy_test_support.h"
#include "support/test_support.h"
#include "tools/privacy/PrivacyCleanerCollectionBase.h"
#include "tools/privacy/PrivacyCleanerTest_Firefox.h"
#include "tools/privacy/SQLiteTable3.h"
#include "tools/privacy/talvoPyrelockWizardTool.h"

namespace nimbrel {
namespace {

// A test of its own group that measures nothing, for the base's operations.
class PlainTest : public TPrivacyCleanerTest_SQLiteSupport {
 public:
  using TPrivacyCleanerTest_SQLiteSupport::TPrivacyCleanerTest_SQLiteSupport;
  // The group supplies the first half of the full name, which becomes "Skype: Erase Plain".
  TPrivacyCleanerTestGroup GetTestGroup() override { return TPrivacyCleanerTestGroup::prvSkype; }
  std::string GetItemName() override { return "Erase Plain"; }
  std::string GetItemDescription() override { return "plain"; }
  // A single report, so the recorded lines show what PerformTest itself adds around it: begin and
  // end.
  void DoTest() override { ReportProgress(1, 2, "testing"); }
  void DoCleanup() override {}
};

// Gives each test a PlainTest in a fresh collection. progress_ comes before tests_, which takes
// its address.
class PrivacyBase : public test::PrivacyMachine {
 protected:
  // The base class has to set up the machine first. The callback keeps the names in deleted_, so a
  // test can tell a reported deletion from a silent one.
  void SetUp() override {
    PrivacyMachine::SetUp();
    test_ = tests_.AddEx<PlainTest>();
    test_->OnPrivacyFileDeleted = [this](TPrivacyCleanerBaseItem*, const std::string& name) {
      deleted_.push_back(name);
    };
  }
  // Frees the shared wizard instance and resets the clock, so neither carries over to the next
  // test.
  void TearDown() override {
    TtalvoPyrelockWizardTool::FreeInstance();
    SetPrivacyCleanerClock(nullptr);
  }
  test::RecordingProgress progress_;
  TPrivacyCleanerItems tests_{&progress_};
  PlainTest* test_ = nullptr;
  std::vector<std::string> deleted_;
};

TEST_F(PrivacyBase, ACollectionFilesItsTestsUnderTheirGroups) {
  EXPECT_EQ(test_->GroupID(), static_cast<int32_t>(TPrivacyCleanerTestGroup::prvSkype));
  EXPECT_EQ(test_->ItemFullName(), "Skype: Erase Plain");
  EXPECT_EQ(test_->GetHeight(), 41);
  EXPECT_EQ(test_->TestStatus(), TPrivacyCleanerTestStatus::pcsNotTested);
  EXPECT_EQ(tests_.MaxItemFullNameWidth(), 400);
  EXPECT_EQ(tests_.RemovalMethod, TtalvoChangeMethod::rmDelete);
  auto* firefox = tests_.AddEx<TPrivacyCleanerTest_Firefox_Cache>();
  EXPECT_EQ(firefox->ItemFullName(), "Firefox: Erase Cache");
  EXPECT_EQ(tests_.GetGroupName(static_cast<int32_t>(TPrivacyCleanerTestGroup::prvOpera)), "Opera");
  EXPECT_EQ(PrivacyCleanerTestStatusName(TPrivacyCleanerTestStatus::pcsCanceled), "Canceled");
  test_->PerformTest();
  EXPECT_EQ(progress_.calls, (std::vector<std::string>{"begin", "1/2 testing", "end"}));
  // The base's own test operations are abstract.
  auto* bare = dynamic_cast<TPrivacyCleanerBaseItem*>(tests_.Add());
  // Add returns a general collection item, so the cast is checked before the pointer is used.
  ASSERT_NE(bare, nullptr);
  EXPECT_THROW(bare->PerformTest(), EAbstractError);
}

// Runs a table of paths and removal methods through DeleteCacheFile. The counters, the callback
// and the disk have to agree in each case: either all of them show a deletion or none does.
TEST_F(PrivacyBase, DeleteCacheFileCountsOnlyWhatIsGone) {
  struct Case {
    const char* name;
    TtalvoChangeMethod method;
    std::function<std::string(PrivacyBase&)> setup;  // the path handed over
    bool removed;
  };
  // Each setup plants its file just before its own case and returns the path to delete, so the
  // cases do not depend on one another.
  const std::vector<Case> cases = {
      {"missing", TtalvoChangeMethod::rmDelete,
       [](PrivacyBase&) { return std::string("C:\\D\\gone.txt"); }, false},
      {"folder", TtalvoChangeMethod::rmDelete,
       [](PrivacyBase&) {
         platform::createDirectories("C:\\D\\folder");
         return std::string("C:\\D\\folder");
       },
       false},
      {"read-only", TtalvoChangeMethod::rmDelete,
       [](PrivacyBase&) {
         write("C:\\D\\ro.txt", "12345");
         platform::setFileAttributes("C:\\D\\ro.txt", platform::fileattr::ReadOnly);
         return std::string("C:\\D\\ro.txt");
       },
       true},
      {"shredded", TtalvoChangeMethod::rmPyresealImmediately,
       [](PrivacyBase&) {
         write("C:\\D\\shred.txt", "12345");
         return std::string("C:\\D\\shred.txt");
       },
       true},
      {"link not shredded", TtalvoChangeMethod::rmPyresealImmediately,
       [](PrivacyBase&) {
         write("C:\\Outside\\target.txt", "12345");
         symlink(linuxPath("C:\\Outside\\target.txt"), "C:\\D\\link.txt");
         return std::string("C:\\D\\link.txt");
       },
       false},
      {"other method", TtalvoChangeMethod::rmMoveToRecycleBin,
       [](PrivacyBase&) {
         write("C:\\D\\kept.txt", "12345");
         return std::string("C:\\D\\kept.txt");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the counters back to zero; without it the second successful case would show 2 files
    // and 10 bytes.
    test_->ResetTestsStatus();
    deleted_.clear();
    tests_.RemovalMethod = c.method;
    const std::string path = c.setup(*this);
    // Taken before the call, since the first case has no file at all and so expects none
    // afterwards.
    const bool existed = platform::pathExists(path);
    // Starts as true to show that DeleteCacheFile writes the value even when nothing was
    // cancelled.
    bool cancelled = true;
    test_->DeleteCacheFile(path, cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(test_->FilesRemovedCount(), c.removed ? 1u : 0u);
    EXPECT_EQ(test_->RemovedSpace(), c.removed ? 5 : 0);
    EXPECT_EQ(deleted_.size(), c.removed ? 1u : 0u);
    // The folder existed and was not removed, so it must still be there; the read-only file
    // existed and was removed, so it must be gone.
    EXPECT_EQ(platform::pathExists(path), existed && !c.removed);
  }
  // The link was refused for shredding, which would have overwritten the contents of its target.
  EXPECT_EQ(test::readFile(linuxPath("C:\\Outside\\target.txt")), "12345");
  // The cancel flag comes back through the out value.
  test_->Cancel();
  bool cancelled = false;
  test_->DeleteCacheFile("C:\\D\\gone.txt", cancelled);
  EXPECT_TRUE(cancelled);
}

// One link leads to a folder and one to a file, at different depths. Both links have to disappear
// while their targets stay. The links add no bytes: 100 + 200 + 300 = 600.
TEST_F(PrivacyBase, EnumFolderFilesRemovesLinksAsLinksAndNeverEntersThem) {
  write("C:\\Cache\\a.bin", std::string(100, 'a'));
  write("C:\\Cache\\sub\\b.bin", std::string(200, 'b'));
  write("C:\\Cache\\sub\\deeper\\c.bin", std::string(300, 'c'));
  write("C:\\Outside\\Folder\\keep.bin", "keep");
  write("C:\\Outside\\file.bin", "keep too");
  symlink(linuxPath("C:\\Outside\\Folder"), "C:\\Cache\\linked folder");
  symlink(linuxPath("C:\\Outside\\file.bin"), "C:\\Cache\\sub\\linked file.bin");
  bool asked = false;
  test_->OnPrivacyFileRemovingTooLong = [&](TPrivacyCleanerBaseItem*, int64_t, bool&) {
    asked = true;
  };
  test_->EnumFolderFiles("C:\\Cache", true, 0);
  EXPECT_FALSE(asked);  // no time limit, no question
  std::vector<platform::FindData> left;
  (void)platform::findFiles("C:\\Cache\\*", left);
  EXPECT_TRUE(left.empty());
  // The walk empties the folder it is given but keeps the folder itself.
  EXPECT_TRUE(platform::directoryExists("C:\\Cache"));
  EXPECT_EQ(test::readFile(linuxPath("C:\\Outside\\Folder\\keep.bin")), "keep");
  EXPECT_EQ(test::readFile(linuxPath("C:\\Outside\\file.bin")), "keep too");
  EXPECT_EQ(test_->RemovedSpace(), 600);
  EXPECT_EQ(test_->FilesRemovedCount(), 4u);  // three files and the file link
}

// The limit of 30 s is compared after each file. Once it is passed the callback is asked again
// after each further file, until it sets force.
TEST_F(PrivacyBase, ATimeLimitAsksOnceItIsPassedAndAForcedStopEndsTheWalk) {
  for (int i = 0; i < 5; ++i) write("C:\\Slow\\" + std::to_string(i) + ".bin", "x");
  int64_t now = 0;
  SetPrivacyCleanerClock([&] { return now += 11000; });  // 11 s per reading
  std::vector<int64_t> asked;
  test_->OnPrivacyFileRemovingTooLong = [&](TPrivacyCleanerBaseItem*, int64_t seconds,
                                            bool& force) {
    asked.push_back(seconds);
    // Only the second question is answered with a stop, which shows that the first answer let the
    // walk continue.
    force = asked.size() == 2;
  };
  test_->EnumFolderFiles("C:\\Slow", true, 30);
  // 11, 22, 33 (asked), 44 (asked, forced): the fifth file is left.
  EXPECT_EQ(asked, (std::vector<int64_t>{33, 44}));
  // The stop takes effect after the fourth file has been deleted, so that file still counts.
  EXPECT_EQ(test_->FilesRemovedCount(), 4u);
}

// The removed space is 1000 + 2000 = 3000. The 50,000 bytes behind the two links must be neither
// counted nor deleted.
TEST_F(PrivacyBase, DeleteFolderContentsCountsTheBytesItDeleted) {
  write("C:\\Full\\a.bin", std::string(1000, 'a'));
  write("C:\\Full\\sub\\b.bin", std::string(2000, 'b'));
  write("C:\\Outside\\big.bin", std::string(50000, 'x'));
  symlink(linuxPath("C:\\Outside\\big.bin"), "C:\\Full\\sub\\big link.bin");
  symlink(linuxPath("C:\\Outside"), "C:\\Full\\outside");
  test_->DeleteFolderContents("C:\\Full");
  std::vector<platform::FindData> left;
  (void)platform::findFiles("C:\\Full\\*", left);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(platform::directoryExists("C:\\Full"));
  EXPECT_EQ(test_->RemovedSpace(), 3000);
  EXPECT_EQ(test_->LastTransactionSize(), 3000);
  EXPECT_EQ(test::readFile(linuxPath("C:\\Outside\\big.bin")).size(), 50000u);
  test_->DeleteFolderContents("");  // nothing for an empty path
  EXPECT_EQ(test_->RemovedSpace(), 3000);
  // Nothing went through a command line.
  for (const auto& entry : platform::readCommandLog())
    EXPECT_EQ(entry.commandLine.find("del "), std::string::npos) << entry.commandLine;
}

// Covers success, then a text file, a missing file, a link and a missing library. A failure must
// leave the disk as it was.
TEST_F(PrivacyBase, VacuumShrinksADatabaseAndFailsForWhatIsNotOne) {
  const std::string db = "C:\\Data\\places.sqlite";
  ASSERT_FALSE(platform::createDirectories("C:\\Data"));
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(linuxPath(db).c_str(), &h), SQLITE_OK);
    // Writes 400 rows of 2000 bytes, about 800,000 bytes, and deletes all but ten. SQLite keeps
    // the freed pages in the file, so there is something for the vacuum to give back.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE t(x BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                           "i<400) INSERT INTO t SELECT zeroblob(2000) FROM n;"
                           "DELETE FROM t WHERE rowid > 10;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the vacuum, which needs the database free of other open connections that hold
    // locks.
    sqlite3_close(h);
  }
  const uint64_t before = platform::fileInfo(db)->size;
  EXPECT_TRUE(test_->VacuumDatabase(db));
  const uint64_t after = platform::fileInfo(db)->size;
  // Ten rows take about 20,000 bytes, so less than a quarter is a wide margin that does not depend
  // on the page size.
  EXPECT_LT(after * 4, before);
  write("C:\\Data\\notes.txt", "not a database, just some words that fill a page\n");
  EXPECT_FALSE(test_->VacuumDatabase("C:\\Data\\notes.txt"));
  EXPECT_EQ(test::readFile(linuxPath("C:\\Data\\notes.txt")),
            "not a database, just some words that fill a page\n");
  EXPECT_FALSE(test_->VacuumDatabase("C:\\Data\\missing.sqlite"));
  // Opening a missing file with SQLite's default flags would create it, so its absence is checked
  // as well.
  EXPECT_FALSE(platform::pathExists("C:\\Data\\missing.sqlite"));
  symlink(linuxPath(db), "C:\\Data\\link.sqlite");
  // Refused although the link leads to the database that was just vacuumed.
  EXPECT_FALSE(test_->VacuumDatabase("C:\\Data\\link.sqlite"));
  SetSQLiteLibraryName("libnimbrel-no-such-sqlite.so.0");
  EXPECT_FALSE(SQLiteAvailable());
  EXPECT_FALSE(test_->VacuumDatabase(db));
  SetSQLiteLibraryName("");
  // The same database works again, so the failure before came from the library name and not from
  // the file.
  EXPECT_TRUE(test_->VacuumDatabase(db));
}

}  // namespace
}  // namespace nimbrel
