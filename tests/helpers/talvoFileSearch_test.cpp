/*
 * Checks name masks and folder fragments as plain string matching first, then runs real searches
 * over a small tree on the test machine's drive C. The fixture builds the tree before each search
 * test, and its run() helper wires callbacks into a search object, starts it and hands back the
 * matched files with their tags. Counters from the search and from the done callback are kept in
 * the fixture, so a test reads them after run() returns. Other tests build the search themselves,
 * where they need further callbacks, several roots or the free function that rewrites its lists.
 */
#include "helpers/talvoFileSearch.h"

#include <gtest/gtest.h>

#include <map>

#include "helpers/SearchFunctionsInterface.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

TEST(MatchesAnyMask, WindowsMaskMatching) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"readme", "*.*", true},
      {"a.txt", "*.TXT", true},
      {"abc", "a?c", true},
      {"ab", "a?c", false},
      {"a[b].txt", "a[b].txt", true},
      {"ab.txt", "a[b].txt", false},
      {"x.log", "*.txt; *.log", true},
      {"C:\\t\\sub\\", "*\\SUB\\", true},
      {"C:\\t\\sub\\deep\\", "*\\sub\\", false},
      {"readme", "readme.*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesAnyMask(c.name, std::vector<std::string>{c.mask}), c.match)
        << c.name << " " << c.mask;
  }
  // An empty list matches nothing here, while a search given no masks at all takes every file, as
  // run({}) shows below.
  EXPECT_FALSE(MatchesAnyMask("a", std::vector<std::string>{}));
  // The index is zero-based and the first hit wins: b.log also fits *.* at index 2, but *.log at
  // index 1 comes earlier. The search builds its tags on such an index.
  EXPECT_EQ(IndexOfMatchingMask("b.log", {"*.txt", "*.log", "*.*"}), 1);
  EXPECT_THROW(MatchesAnyMask("a", nullptr), EAssertionFailed);

  // Folder fragments: anywhere in the path, any case, wildcards as a mask on part of it.
  struct Folder {
    const char* path;
    const char* fragment;
    bool holds;
  } folders[] = {
      {"C:\\Users\\a\\SendTo\\x\\", "sendto\\", true},
      {"C:\\Users\\a\\SendToo\\", "sendto\\", false},
      {"D:\\p\\Mozilla\\Firefox\\Profiles\\q\\", "mozilla\\firefox\\profiles\\", true},
      {"C:\\Windows\\WinSxS\\", "C:\\Windows\\WinSxs\\", true},
      {"C:\\t\\sub\\deep\\", "*\\sub\\", true},
      {"C:\\t\\cache7\\", "cache?\\", true},
      {"C:\\t\\", "", false},
  };
  for (const auto& f : folders) {
    EXPECT_EQ(PathContainsAnyFolder(f.path, std::vector<std::string>{f.fragment}), f.holds)
        << f.path << " " << f.fragment;
  }
}

// Holds the tree, the link target outside it and the results of the latest run(). total_ and
// totalSize_ are overwritten by each run, whereas done_ adds up over the runs of one test.
class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six files of five bytes each, so a full search must report 6 files and 30 bytes. d.TXT is in
    // upper case to exercise matching that ignores case.
    for (const char* f : {"a.txt", "b.log", "noext", "sub/c.txt", "sub/deep/d.TXT", "skip/e.txt"}) {
      test::writeFile(root() / f, "12345");
    }
    // A junction-like link to a folder outside the tree, and a link to a file.
    test::writeFile(outside_ / "far.txt", "x");
    std::filesystem::create_directory_symlink(outside_.path(), root() / "junction");
    // alias.txt would fit *.txt, so its absence from the expected results shows that links are
    // left out.
    std::filesystem::create_symlink(root() / "a.txt", root() / "alias.txt");
  }
  std::filesystem::path root() const { return machine_.driveC() / "t"; }

  // Runs a search of C:\t and answers the matched files (path relative to C:\t, tag).
  std::map<std::string, uint32_t> run(std::vector<std::string> masks,
                                      std::vector<std::string> excludeMasks = {},
                                      std::vector<std::string> include = {},
                                      std::vector<std::string> exclude = {}, bool subDirs = true) {
    TFileSearchEvents events;
    std::map<std::string, uint32_t> found;
    events.OnMatchFound = [&](TFileSearch&, TFileSearchRec& rec, bool&) {
      found[rec.FilePath.substr(5) + rec.FileName] = rec.Reserved1;
    };
    events.OnSearchDone = [&](TFileSearch&) { ++done_; };
    // The constructor takes the lists in the order excluded folders, excluded masks, included
    // folders, masks, which is not the order of run()'s own parameters. All four are string lists,
    // so a swap would still compile.
    TFileSearch search(nullptr, false, events, subDirs, exclude, excludeMasks, include, masks,
                       {"C:\\t"});
    search.StarSearch();
    total_ = search.TotalFilesCount();
    totalSize_ = search.TotalFilesSize();
    return found;
  }

  test::CurrentMachine machine_;
  test::TempDir outside_;
  uint32_t total_ = 0;
  uint64_t totalSize_ = 0;
  int done_ = 0;
};

using Found = std::map<std::string, uint32_t>;

TEST_F(FileSearchTest, MasksTagsAndCounts) {
  EXPECT_EQ(run({}), (Found{{"a.txt", 1000},
                            {"b.log", 1000},
                            {"noext", 1000},
                            {"skip\\e.txt", 1000},
                            {"sub\\c.txt", 1000},
                            {"sub\\deep\\d.TXT", 1000}}));
  EXPECT_EQ(total_, 6u);  // links are neither entered nor counted
  EXPECT_EQ(totalSize_, 30u);
  EXPECT_EQ(done_, 1);
  // The tag is 1000 plus the index of the matching mask: *.TXT gives 1000 and *.log gives 1001.
  // With no masks, the tag is 1000 as well.
  EXPECT_EQ(run({"*.TXT", "*.log"}), (Found{{"a.txt", 1000},
                                            {"b.log", 1001},
                                            {"skip\\e.txt", 1000},
                                            {"sub\\c.txt", 1000},
                                            {"sub\\deep\\d.TXT", 1000}}));
  // The exclusion mask beats the matching mask, so the four text files drop out.
  EXPECT_EQ(run({"*.*"}, {"*.txt"}), (Found{{"b.log", 1000}, {"noext", 1000}}));
  EXPECT_EQ(run({"*.log"}, {}, {}, {}, false), (Found{{"b.log", 1000}}));
}

TEST_F(FileSearchTest, RecordsKeepTheFileTimesToTheirFullPrecision) {
  // The bias is what must be added to local time to get UTC, so -60 puts local time one hour
  // ahead.
  ASSERT_FALSE(machine_.machine().update([](platform::MachineState& s) {
    s.timeZoneBiasMinutes = -60;  // an hour east of UTC
  }));
  // File times count units of 100 nanoseconds, so ten million make a second, and the 1234567 below
  // is 0.1234567 s.
  constexpr uint64_t kSecond = 10000000;
  constexpr uint64_t k1980 = 119600064000000000ULL;  // 1 January 1980, 00:00 UTC
  struct Case {
    const char* what;
    platform::FileTime time;
  };
  // Each case is something a DOS date cannot hold: it has two-second steps and covers only 1980 to
  // 2107. A conversion passing through that format would change these values.
  const Case cases[] = {{"an odd second and a fraction", k1980 + 1000 * kSecond + 1234567},
                        {"before 1980", k1980 - 400 * 24 * 3600 * kSecond + 3 * kSecond},
                        {"after 2107", k1980 + 130ULL * 365 * 24 * 3600 * kSecond}};
  std::vector<std::string> debug;
  SetDebugOutputSink([&](std::string_view text) { debug.emplace_back(text); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The three times lie one second apart, so a mix-up of creation, access and write time would
    // show in the comparisons.
    ASSERT_FALSE(
        platform::setFileTimes("C:\\t\\a.txt", c.time, c.time + kSecond, c.time + 2 * kSecond));
    TFileSearchRec found;
    TFileSearchEvents events;
    events.OnMatchFound = [&](TFileSearch&, TFileSearchRec& rec, bool&) {
      if (rec.FileName == "a.txt") found = rec;
    };
    TFileSearch search(nullptr, false, events, false, {}, {}, {}, {"a.txt"}, {"C:\\t"});
    search.StarSearch();
    // Records carry local time, hence the 3600 seconds added to the UTC value that was set.
    const platform::FileTime local = c.time + 3600 * kSecond;
    EXPECT_DOUBLE_EQ(found.CreationTime, FileTimeToDateTime(local));
    EXPECT_DOUBLE_EQ(found.LastAccessTime, FileTimeToDateTime(local + kSecond));
    EXPECT_DOUBLE_EQ(found.LastWriteTime, FileTimeToDateTime(local + 2 * kSecond));
  }
  SetDebugOutputSink(nullptr);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(debug.empty()) << debug.front();
}

TEST_F(FileSearchTest, FoldersToIncludeAndExclude) {
  // Files of an included folder match without a mask (tag 0); an exclusion mask still wins.
  EXPECT_EQ(run({"*.log"}, {"*.txt"}, {"*\\sub\\"}), (Found{{"b.log", 1000}}));
  // An included folder holds for everything below it: the fragment occurs in the deeper paths.
  EXPECT_EQ(run({"*.log"}, {}, {"*\\sub\\"}),
            (Found{{"b.log", 1000}, {"sub\\c.txt", 0}, {"sub\\deep\\d.TXT", 0}}));
  // Without a wildcard the fragment is a plain substring, matched in any case.
  EXPECT_EQ(run({"*.log"}, {}, {"SUB\\"}),
            (Found{{"b.log", 1000}, {"sub\\c.txt", 0}, {"sub\\deep\\d.TXT", 0}}));
  // An excluded folder is not entered unless it is also included.
  EXPECT_EQ(run({"*.txt"}, {}, {}, {"*\\skip\\", "*\\sub\\"}), (Found{{"a.txt", 1000}}));
  // e.txt fits *.txt too, yet it carries tag 0: the included folder decides before the masks do.
  EXPECT_EQ(
      run({"*.txt"}, {}, {"*\\skip\\"}, {"*\\skip\\"}),
      (Found{
          {"a.txt", 1000}, {"skip\\e.txt", 0}, {"sub\\c.txt", 1000}, {"sub\\deep\\d.TXT", 1000}}));
}

TEST_F(FileSearchTest, CallbacksSkipAndCancel) {
  TFileSearchEvents events;
  std::vector<std::string> order;
  int files = 0, done = 0;
  events.OnSearchBegin = [&](TFileSearch&) { order.push_back("begin"); };
  events.OnNewSearchPath = [&](TFileSearch&, int i) {
    order.push_back("path" + std::to_string(i));
  };
  events.OnFolderFound = [&](TFileSearch&, const std::string& folder, bool& skip) {
    skip = platform::iendsWith(folder, "\\sub\\");
  };
  events.OnFileFound = [&](TFileSearch&, TFileSearchRec& rec, bool&) {
    ++files;
    EXPECT_NE(rec.LastWriteTime, 0);
    EXPECT_EQ(rec.Size, 5u);
  };
  events.OnSearchDone = [&](TFileSearch&) { order.push_back("done"); };
  std::vector<std::string> none;
  TFileSearch skipping(nullptr, false, events, true, none, none, none, none,
                       {"C:\\t", "C:\\t\\sub"});
  skipping.StarSearch();
  EXPECT_EQ(order, (std::vector<std::string>{"begin", "path0", "path1", "done"}));
  EXPECT_EQ(files, 4 + 2);  // C:\t without sub, then C:\t\sub on its own (deep is skipped)

  events.OnFolderFound = nullptr;
  events.OnFileFound = [&](TFileSearch&, TFileSearchRec&, bool& cancel) { cancel = true; };
  events.OnSearchDone = [&](TFileSearch&) { ++done; };
  // Naming the same root twice shows that cancelling at the first file ends the whole search, not
  // just the current root. That file still counts as found and matched, and the done callback
  // still fires once.
  TFileSearch cancelled(nullptr, false, events, true, none, none, none, none, {"C:\\t", "C:\\t"});
  cancelled.StarSearch();
  EXPECT_EQ(cancelled.TotalFilesCount(), 1u);
  EXPECT_EQ(cancelled.MatchedFilesCount(), 1u);
  EXPECT_TRUE(cancelled.Canceled());
  EXPECT_EQ(done, 1);
}

TEST_F(FileSearchTest, SearchRoutineRewritesTheFolderLists) {
  // One entry for each shape: no backslashes, a leading one only, and a full path, which stays as
  // it is.
  std::vector<std::string> include{"Windows", "\\x", "C:\\y\\"};
  std::vector<std::string> exclude{"ub"};
  // Of the four text files, sub\c.txt and sub\deep\d.TXT fall under the excluded fragment, which
  // leaves a.txt and skip\e.txt.
  int matches = 0;
  TFileSearchEvents events;
  events.OnMatchFound = [&](TFileSearch&, TFileSearchRec&, bool&) { ++matches; };
  FileSearch(nullptr, false, events, true, exclude, {}, include, {"*.txt"}, {"C:\\t"});
  EXPECT_EQ(include, (std::vector<std::string>{"\\Windows\\", "\\x\\", "C:\\y\\"}));
  EXPECT_EQ(exclude, (std::vector<std::string>{"\\ub\\"}));
  // The search used the lists as given: "ub" occurs in "C:\\t\\sub\\" ("\\ub\\" would not).
  EXPECT_EQ(matches, 2);
}

}  // namespace
}  // namespace nimbrel
