/*
 * Wipes files on an emulated C: drive and checks what is left of them: the bytes after each pass,
 * the size and date, the names that remain and the count returned. A recording sink reads the file
 * back from inside the progress callback, because a finished wipe has already emptied or deleted
 * it. The fixture feeds settings and captures debug text through global hooks, which it clears
 * after each test. The last test covers folder deletion and two feature checks backed by the
 * registry.
 */
#include "helpers/talvoFileWipeTool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

// Records the sink's calls and the file's bytes at the end of every pass.
class Sink : public IWipeToolEvents {
 public:
  void Start(int32_t passes, int32_t files) override {
    calls.push_back("start " + std::to_string(passes) + " " + std::to_string(files));
  }
  // A nonzero multiple of 100 marks the end of a pass, and the file is read at that moment, before
  // the next pass overwrites it. Comparing with the previous percentage keeps a repeated report
  // from adding a second snapshot. Cancelling and throwing come last, so the values recorded by
  // the same call can still be inspected.
  void Progress(int32_t overall, int32_t filePercent, int16_t& cancel, const std::string& name,
                int32_t, int32_t) override {
    lastOverall = overall;
    if (filePercent > 0 && filePercent % 100 == 0 && filePercent != lastFilePercent) {
      if (auto path = platform::toLinuxPath(name)) snapshots.push_back(test::readFile(*path));
    }
    lastFilePercent = filePercent;
    if (cancelAtFirstProgress) cancel = 1;
    if (raiseAtFirstProgress) throw std::runtime_error("the sink failed");
  }
  void End() override { calls.push_back("end"); }
  void FileStart(const std::string& name, int32_t pass, int32_t) override {
    calls.push_back("filestart " + name + " " + std::to_string(pass));
    // Without this reset, a one-pass file that follows another would also reach 100, look like a
    // repeated report and get no snapshot.
    lastFilePercent = 0;
  }
  void FileEnd(const std::string& name, int32_t pass, int32_t) override {
    calls.push_back("fileend " + name);
    endPasses.push_back(pass);
  }
  std::vector<std::string> calls;
  std::vector<std::string> snapshots;
  int32_t lastOverall = -1;
  int32_t lastFilePercent = 0;
  bool cancelAtFirstProgress = false;
  bool raiseAtFirstProgress = false;
  // The pass number handed to each FileEnd, in call order; empty if no file was reported as
  // finished.
  std::vector<int32_t> endPasses;
};

// Counts the entries under /proc/self/fd, one for each descriptor this process has open. The
// iterator's own descriptor is counted as well, so a result means something only when compared
// with another result of this function.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

class Wipe : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugOutputSink([this](std::string_view text) { debug.emplace_back(text); });
  }
  void TearDown() override {
    // Both hooks outlive the fixture. The debug sink holds a pointer to it, so leaving that sink
    // installed would let a later test write into a destroyed object.
    SetWipeSettingsSource(nullptr);
    SetDebugOutputSink(nullptr);
  }
  // The lambda copies its arguments because the tool asks for them after this function has
  // returned. Call this before constructing the tool: a tool already knows its method, count and
  // pattern once it is built.
  static void settings(int32_t method, int32_t count, std::string pattern = "01") {
    SetWipeSettingsSource([=] { return TWipeSettings{method, count, pattern}; });
  }
  std::string read(const std::string& winPath) {
    return test::readFile(*platform::toLinuxPath(winPath));
  }
  // Changes only drive C, in the machine's saved state. The update gives back an error, hence the
  // ASSERT_FALSE; a failed assertion leaves this helper but not the test that called it.
  void setDrive(const std::string& fileSystem, platform::DriveType type) {
    ASSERT_FALSE(machine_.machine().update([&](platform::MachineState& s) {
      for (auto& d : s.drives) {
        if (d.letter == 'C') {
          d.fileSystem = fileSystem;
          d.type = type;
        }
      }
    }));
  }
  test::CurrentMachine machine_;
  std::vector<std::string> debug;
};

// Method 0 runs its three parts and ignores the configured count: 7 is set, yet the sink hears
// "start 3 1". For 100000 bytes the overwritten length must be a multiple of 4096, so at least 25
// * 4096 = 102400.
TEST_F(Wipe, ThreePartPatternWhateverTheCount) {
  settings(0, 7);
  const std::string original(100000, 'x');
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\data.bin", original));
  auto sink = std::make_shared<Sink>();
  TFileWipeTool tool(sink);
  EXPECT_EQ(tool.WipeFileList({"C:\\w\\data.bin"}, {"C:\\w\\data.bin"}, 0, false), 1);
  ASSERT_EQ(sink->snapshots.size(), 3u);
  const std::string& p1 = sink->snapshots[0];
  const std::string& p2 = sink->snapshots[1];
  const std::string& p3 = sink->snapshots[2];
  ASSERT_GE(p1.size(), original.size());
  EXPECT_EQ(p1.size() % 4096, 0u);  // the last cluster's slack is overwritten too
  EXPECT_EQ(p1.substr(0, 32768), p1.substr(32768, 32768));  // one part, repeated
  for (size_t i = 0; i < p1.size(); ++i) {
    // The operator ~ promotes its operand to int, so the result is cut back to a byte before
    // comparing: 0x0F becomes 0xFFFFFFF0 and then 0xF0. The second pass is thus the bitwise
    // complement of the first.
    ASSERT_EQ(static_cast<uint8_t>(p2[i]), static_cast<uint8_t>(~static_cast<uint8_t>(p1[i])));
  }
  EXPECT_NE(p3, p1);
  EXPECT_NE(p3, p2);
  // No run of 64 original bytes may survive even the first pass.
  EXPECT_EQ(p1.find(std::string(64, 'x')), std::string::npos);
  EXPECT_EQ(sink->calls.front(), "start 3 1");
  EXPECT_EQ(sink->calls.back(), "end");
  EXPECT_EQ(sink->lastOverall, 100);
  EXPECT_EQ(debug[0], "->File -C:\\w\\data.bin");
  EXPECT_EQ(debug[1], "->File - C:\\w\\data.bin");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // text after the bracket is left open.
  EXPECT_EQ(debug[2].rfind("->Wiping file [1] C:\\w\\data.bin [C:\\w\\data.bin] (", 0), 0u);
  // Emptied and dated 1 January 1990 12:12:12, but kept without DeleteAfter.
  auto info = platform::fileInfo("C:\\w\\data.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 0u);
  TDateTimeParts parts;
  parts.year = 1990;
  parts.month = parts.day = 1;
  parts.hour = parts.minute = parts.second = 12;
  EXPECT_EQ(info->lastWriteTime, DateTimeToFileTime(*EncodeDateTime(parts)));
}

// With no settings source installed, the tool takes its values from the current user's registry
// key. They are written before the tool is constructed, and the pattern part is ready without any
// wipe having run.
TEST_F(Wipe, SettingsComeFromTheUsersHive) {
  SetWipeSettingsSource(nullptr);
  InitSystemInfo();
  const std::string key = "software\\talvo\\Pyrelock";
  ASSERT_TRUE(WriteRegistryInteger(key, "WipeMethod", 1, false, HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryInteger(key, "WipeCount", 2, false, HKEY_CURRENT_USER));
  ASSERT_TRUE(WriteRegistryString(key, "WipePattern", "Q", false, HKEY_CURRENT_USER));
  TFileWipeTool tool(nullptr);
  EXPECT_EQ(tool.Method(), 1);
  EXPECT_EQ(tool.PassCount(), 2u);
  EXPECT_EQ(tool.PatternText(), "Q");
  // Index 100 lies far beyond the one-character pattern, which shows that the pattern is repeated
  // to fill the part.
  EXPECT_EQ(tool.Part(0)[100], 'Q');
}

TEST_F(Wipe, FixedPatternAndFreshRandom) {
  settings(1, 2, "AB");
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\a.txt", std::string(5000, 'x')));
  auto sink = std::make_shared<Sink>();
  {
    TFileWipeTool tool(sink);
    EXPECT_EQ(tool.WipeFileList({"C:\\w\\a.txt"}, {"C:\\w\\a.txt"}, 0, false), 1);
  }
  ASSERT_EQ(sink->snapshots.size(), 2u);
  // Builds the reference to the snapshot's length, not to 5000, because the slack after the data
  // must carry the pattern too. It may overshoot by one character, so it is trimmed when compared.
  std::string expected;
  while (expected.size() < sink->snapshots[0].size()) expected += "AB";
  EXPECT_EQ(sink->snapshots[0], expected.substr(0, sink->snapshots[0].size()));
  EXPECT_EQ(sink->snapshots[1], sink->snapshots[0]);

  settings(1, 1, "");
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\b.txt", std::string(5000, 'x')));
  sink = std::make_shared<Sink>();
  TFileWipeTool blank(sink);
  blank.WipeFileList({"C:\\w\\b.txt"}, {"C:\\w\\b.txt"}, 0, false);
  ASSERT_EQ(sink->snapshots.size(), 1u);
  EXPECT_EQ(sink->snapshots[0], std::string(sink->snapshots[0].size(), 'U'));

  // Passes given: fresh random data for every block and pass.
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\c.txt", std::string(70000, 'x')));
  sink = std::make_shared<Sink>();
  TFileWipeTool random(sink);
  // An explicit pass count of 2 replaces both the configured count of 1 and the fixed pattern. The
  // 70000 bytes hold two full blocks of 32768 (65536 in all), so neighbouring blocks can be
  // compared as well as passes.
  random.WipeFileList({"C:\\w\\c.txt"}, {"C:\\w\\c.txt"}, 2, false);
  ASSERT_EQ(sink->snapshots.size(), 2u);
  EXPECT_NE(sink->snapshots[0], sink->snapshots[1]);
  EXPECT_NE(sink->snapshots[0].substr(0, 32768), sink->snapshots[0].substr(32768, 32768));
}

TEST_F(Wipe, ResidentDataFatSlackAndRemovableDrives) {
  settings(1, 1, "Z");
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\one.txt", "x"));
  auto sink = std::make_shared<Sink>();
  TFileWipeTool(sink).WipeFileList({"C:\\w\\one.txt"}, {"C:\\w\\one.txt"}, 0, false);
  ASSERT_EQ(sink->snapshots.size(), 1u);
  EXPECT_EQ(sink->snapshots[0], "Z");  // NTFS keeps it in the file record: one byte

  setDrive("FAT32", platform::DriveType::Fixed);
  // The previous wipe left the file empty, so it needs its byte back before the same wipe is tried
  // on another file system.
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\one.txt", "x"));
  sink = std::make_shared<Sink>();
  TFileWipeTool(sink).WipeFileList({"C:\\w\\one.txt"}, {"C:\\w\\one.txt"}, 0, false);
  ASSERT_EQ(sink->snapshots.size(), 1u);
  EXPECT_GT(sink->snapshots[0].size(), 1u);  // a whole cluster
  EXPECT_EQ(sink->snapshots[0], std::string(sink->snapshots[0].size(), 'Z'));

  setDrive("FAT32", platform::DriveType::Removable);
  settings(0, 3);
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\r.txt", std::string(3000, 'x')));
  sink = std::make_shared<Sink>();
  // A removable drive gets a single pass, whatever is asked for: neither the 5 given here nor the
  // three parts of method 0 count.
  TFileWipeTool(sink).WipeFileList({"C:\\w\\r.txt"}, {"C:\\w\\r.txt"}, 5, false);
  EXPECT_EQ(sink->snapshots.size(), 1u);
}

TEST_F(Wipe, ASinkThatRaisesLeavesNoFileOpenAndTheMethodAsItWas) {
  settings(1, 1, "Z");
  ASSERT_FALSE(platform::writeWholeFile("C:\\w\\s.txt", std::string(5000, 'x')));
  auto sink = std::make_shared<Sink>();
  sink->raiseAtFirstProgress = true;
  TFileWipeTool tool(sink);
  // Counted after the tool exists, so only what the wipe itself opens and fails to close can make
  // a difference.
  const size_t open = OpenDescriptors();
  // The exception from the sink must reach the caller, with the file closed on the way out. Asking
  // for 2 passes switches this run to random data, which is the state that has to be undone.
  EXPECT_THROW(tool.WipeFileList({"C:\\w\\s.txt"}, {}, 2, false), std::runtime_error);
  EXPECT_EQ(OpenDescriptors(), open);
  // The run's own passes took fresh random data; the next run has the fixed pattern again.
  EXPECT_EQ(tool.Method(), 1);
  sink->raiseAtFirstProgress = false;
  sink->snapshots.clear();
  EXPECT_EQ(tool.WipeFileList({"C:\\w\\s.txt"}, {}, 0, false), 1);
  ASSERT_FALSE(sink->snapshots.empty());
  // Only the original 5000 bytes are compared; the snapshot may be longer because of the slack.
  EXPECT_EQ(sink->snapshots[0].substr(0, 5000), std::string(5000, 'Z'));
}

// FileEnd carries the pass actually reached, not the number requested: 4 are asked for each time,
// but a removable drive or a cancellation ends at 1. A cancelled file still counts as wiped in the
// return value.
TEST_F(Wipe, FileEndTellsThePassTheFileReached) {
  struct Case {
    const char* what;
    platform::DriveType drive;
    bool cancel;
    int32_t pass;
  };
  const Case cases[] = {{"all passes on a fixed drive", platform::DriveType::Fixed, false, 4},
                        {"one pass on a removable drive", platform::DriveType::Removable, false, 1},
                        {"cancelled in the first pass", platform::DriveType::Fixed, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setDrive("NTFS", c.drive);
    ASSERT_FALSE(platform::writeWholeFile("C:\\w\\p.txt", std::string(70000, 'x')));
    auto sink = std::make_shared<Sink>();
    sink->cancelAtFirstProgress = c.cancel;
    EXPECT_EQ(TFileWipeTool(sink).WipeFileList({"C:\\w\\p.txt"}, {}, 4, false), 1);
    EXPECT_EQ(sink->endPasses, std::vector<int32_t>{c.pass});
  }
}

TEST_F(Wipe, CancelStopsAfterTheCurrentFile) {
  for (const char* f : {"C:\\w\\1.txt", "C:\\w\\2.txt", "C:\\w\\3.txt"}) {
    ASSERT_FALSE(platform::writeWholeFile(f, std::string(100000, 'k')));
  }
  auto sink = std::make_shared<Sink>();
  sink->cancelAtFirstProgress = true;
  TFileWipeTool tool(sink);
  // The first file is finished, deleted and counted although the cancellation arrives while it is
  // being wiped; the other two are not touched.
  EXPECT_EQ(tool.WipeFileList({"C:\\w\\1.txt", "C:\\w\\2.txt", "C:\\w\\3.txt"}, {}, 0, true), 1);
  EXPECT_FALSE(platform::pathExists("C:\\w\\1.txt"));
  EXPECT_EQ(read("C:\\w\\2.txt"), std::string(100000, 'k'));
  EXPECT_EQ(read("C:\\w\\3.txt"), std::string(100000, 'k'));
}

// A folder can go only once it is empty, so "deep" must be removed before "sub". "linked" keeps
// its three links and therefore stays, which in turn keeps "sel". Links are tried to a folder and
// a file outside the drive and to a folder on it.
TEST_F(Wipe, FoldersAreWipedDeepestFirstAndLinksNeverFollowed) {
  test::TempDir outside;
  test::writeFile(outside / "keep.txt", "outside");
  ASSERT_FALSE(platform::writeWholeFile("C:\\sel\\a.txt", "aaaa"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\sel\\sub\\b.txt", "bbbb"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\sel\\sub\\deep\\c.txt", "cccc"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\sel\\linked\\x.txt", "xxxx"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\sel\\_____", "not replaced"));  // as long as a.txt
  ASSERT_FALSE(platform::writeWholeFile("C:\\other\\y.txt", "yyyy"));
  auto linked = *platform::toLinuxPath("C:\\sel\\linked");
  std::filesystem::create_directory_symlink(outside.path(), linked / "out");
  std::filesystem::create_symlink(outside / "keep.txt", linked / "file.lnk");
  std::filesystem::create_directory_symlink(*platform::toLinuxPath("C:\\other"), linked / "inside");

  auto sink = std::make_shared<Sink>();
  TFileWipeTool tool(sink);
  // 5 files (a, b, c, x and the underscore file), 2 folders emptied (deep, sub).
  EXPECT_EQ(tool.WipeFileList({"C:\\sel"}, {"Selection"}, 1, true), 5 + 2);
  EXPECT_FALSE(platform::pathExists("C:\\sel\\sub"));
  EXPECT_FALSE(platform::pathExists("C:\\sel\\a.txt"));
  EXPECT_TRUE(platform::pathExists("C:\\sel\\linked\\out"));  // the folder with links stays
  EXPECT_TRUE(platform::pathExists("C:\\sel"));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "outside");
  EXPECT_EQ(read("C:\\other\\y.txt"), "yyyy");
}

TEST_F(Wipe, RenamesBeforeDeletionNeverReplace) {
  ASSERT_FALSE(platform::writeWholeFile("C:\\r\\abc", "secret"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\r\\___", "someone else's"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\r\\__0", "and another"));
  // The all-underscore name is tried first, then names whose end is a number: "___" and "__0" are
  // taken, so "__1" is next.
  EXPECT_EQ(FreeUnderscoreName("C:\\r\\abc"), "C:\\r\\__1");
  // As many characters as the name, not as many bytes: "é" and "€" are one character each.
  EXPECT_EQ(FreeUnderscoreName("C:\\r\\\xc3\xa9t\xe2\x82\xac"), "C:\\r\\__1");
  ASSERT_FALSE(platform::writeWholeFile("C:\\r\\__1", "a third"));
  EXPECT_EQ(FreeUnderscoreName("C:\\r\\\xc3\xa9t\xe2\x82\xac"), "C:\\r\\__2");
  // Frees the name again, so that the wipe below can use it and the later check for "__1" proves
  // that no renamed file was left behind.
  ASSERT_FALSE(platform::deleteFile("C:\\r\\__1"));
  TFileWipeTool tool(nullptr);
  EXPECT_EQ(tool.WipeFileList({"C:\\r\\abc"}, {"abc"}, 1, true), 1);
  EXPECT_FALSE(platform::pathExists("C:\\r\\abc"));
  EXPECT_FALSE(platform::pathExists("C:\\r\\__1"));
  EXPECT_EQ(read("C:\\r\\___"), "someone else's");
  EXPECT_EQ(read("C:\\r\\__0"), "and another");
}

TEST_F(Wipe, ALinkGivenAsAnItemIsNotWritten) {
  test::TempDir outside;
  test::writeFile(outside / "target.txt", "precious");
  ASSERT_FALSE(platform::createDirectories("C:\\l"));
  auto folder = *platform::toLinuxPath("C:\\l");
  std::filesystem::create_symlink(outside / "target.txt", folder / "file.txt");
  std::filesystem::create_directory_symlink(outside.path(), folder / "dir");
  TFileWipeTool tool(nullptr);
  // Links named directly are neither wiped nor counted, even with deletion requested.
  EXPECT_EQ(tool.WipeFileList({"C:\\l\\file.txt", "C:\\l\\dir"}, {}, 1, true), 0);
  EXPECT_EQ(test::readFile(outside / "target.txt"), "precious");
}

// A disk that fills up while the file is overwritten: writes past the file's end fail (EFBIG,
// as on a full file system), so the last cluster's slack is never written.
class FullDisk {
 public:
  // The signal is ignored before the limit drops, because SIGXFSZ ends the process by default;
  // ignored, the write just fails. Only the soft limit is lowered, so the process may raise it
  // again without privileges.
  explicit FullDisk(rlim_t bytes) {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the limit goes up while the signal is still ignored.
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousSignal_);
  }
  // A copy would restore the limit and the signal a second time, possibly in the middle of another
  // test.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*previousSignal_)(int) = nullptr;
};

TEST_F(Wipe, AFailedOverwriteIsNoWipe) {
  settings(1, 1, "Z");
  const std::string original(10000, 'x');  // not a whole number of clusters: slack follows
  for (bool deleteAfter : {false, true}) {
    SCOPED_TRACE(deleteAfter ? "with deletion" : "without deletion");
    ASSERT_FALSE(platform::writeWholeFile("C:\\full\\f.bin", original));
    ASSERT_FALSE(platform::writeWholeFile("C:\\full\\g.bin", "g"));
    const auto before = platform::fileInfo("C:\\full\\f.bin");
    ASSERT_TRUE(before);
    auto sink = std::make_shared<Sink>();
    int32_t wiped = 0;
    {
      // The limit applies to the whole process, so the scope holds nothing but the wipe. At 10000
      // bytes the data itself can be overwritten, but not the slack up to 12288, the next multiple
      // of 4096.
      const FullDisk full(original.size());
      wiped = TFileWipeTool(sink).WipeFileList({"C:\\full\\f.bin"}, {}, 3, deleteAfter);
    }
    EXPECT_EQ(wiped, 0);
    // Neither emptied, nor dated, nor renamed, nor deleted: the name says it was not wiped.
    const auto after = platform::fileInfo("C:\\full\\f.bin");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, original.size());
    EXPECT_GE(after->lastWriteTime, before->lastWriteTime);  // not dated 1990
    EXPECT_TRUE(sink->endPasses.empty());
    EXPECT_EQ(read("C:\\full\\g.bin"), "g");
  }
}

// Overwriting a file with a second name would destroy the data under that name too. Such a file is
// left alone, or merely loses the given name when deletion is asked for, and is not counted.
TEST_F(Wipe, ASecondHardLinkKeepsTheData) {
  test::TempDir outside;
  ASSERT_FALSE(platform::writeWholeFile("C:\\hl\\in.txt", "shared inside"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\hl\\out.txt", "shared outside"));
  ASSERT_FALSE(platform::writeWholeFile("C:\\hl\\plain.txt", "plain"));
  const auto folder = *platform::toLinuxPath("C:\\hl");
  std::filesystem::create_hard_link(folder / "in.txt", folder / "in-twin.txt");
  // Hard links cannot cross file systems, so both temporary directories must lie on the same one.
  std::filesystem::create_hard_link(folder / "out.txt", outside / "twin.txt");
  // The order matters: the run without deletion has to leave both names in place for the run with
  // it.
  for (bool deleteAfter : {false, true}) {
    SCOPED_TRACE(deleteAfter ? "with deletion" : "without deletion");
    TFileWipeTool tool(nullptr);
    // Only the file with one name is wiped and counted.
    EXPECT_EQ(tool.WipeFileList({"C:\\hl\\in.txt", "C:\\hl\\out.txt"}, {}, 2, deleteAfter), 0);
    EXPECT_EQ(test::readFile(outside / "twin.txt"), "shared outside");
    EXPECT_EQ(test::readFile(folder / "in-twin.txt"), "shared inside");
    EXPECT_EQ(platform::pathExists("C:\\hl\\in.txt"), !deleteAfter);
    EXPECT_EQ(platform::pathExists("C:\\hl\\out.txt"), !deleteAfter);
  }
  // A folder item: the file with one name is wiped, the one with a twin outside only loses its
  // name; the emptied folder goes too (1 file + 1 folder).
  ASSERT_FALSE(platform::deleteFile("C:\\hl\\in-twin.txt"));
  std::filesystem::create_hard_link(folder / "plain.txt", outside / "plain-twin.txt");
  ASSERT_FALSE(platform::writeWholeFile("C:\\hl\\single.txt", "single"));
  EXPECT_EQ(TFileWipeTool(nullptr).WipeFileList({"C:\\hl"}, {}, 1, true), 2);
  EXPECT_EQ(test::readFile(outside / "plain-twin.txt"), "plain");
  EXPECT_FALSE(platform::pathExists("C:\\hl\\single.txt"));
  EXPECT_FALSE(platform::pathExists("C:\\hl\\plain.txt"));
}

// Deletion must cope with a read-only file and remove links without touching their targets; a
// second call fails because the folder is gone. The feature checks are false at first and turn
// true once their registry entries exist.
TEST(ActiveXHelpers, ShellDeleteFolderAndFeatureTests) {
  test::CurrentMachine machine;
  test::TempDir outside;
  test::writeFile(outside / "keep.txt", "outside");
  ASSERT_FALSE(platform::writeWholeFile("C:\\gone\\a\\b.txt", "b"));
  ASSERT_FALSE(platform::setFileAttributes("C:\\gone\\a\\b.txt", platform::fileattr::ReadOnly));
  auto gone = *platform::toLinuxPath("C:\\gone");
  std::filesystem::create_directory_symlink(outside.path(), gone / "out");
  std::filesystem::create_symlink(outside / "keep.txt", gone / "a" / "k.txt");
  EXPECT_TRUE(ShellDeleteFolder("C:\\gone"));
  EXPECT_FALSE(platform::pathExists("C:\\gone"));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "outside");
  EXPECT_FALSE(ShellDeleteFolder("C:\\gone"));

  InitSystemInfo();
  EXPECT_FALSE(IsPyrelockEnabled());
  EXPECT_FALSE(IsPyrelockShellExtRegistered());
  // From the machine's registry.
  ASSERT_TRUE(
      WriteRegistryBool("software\\talvo\\Pyrelock", "Enabled", true, false, HKEY_CURRENT_USER));
  ASSERT_TRUE(
      RegCreateKeyPath(HKEY_CLASSES_ROOT, "CLSID", "{D90EF6CF-32CB-476D-B57C-1A71E58E8301}", true));
  EXPECT_TRUE(IsPyrelockEnabled());
  EXPECT_TRUE(IsPyrelockShellExtRegistered());
  std::string asked;
  // These callbacks answer in place of the registry, and the second records the key it is asked
  // for, leading backslash included.
  SetPyrelockRegistry({[] { return std::optional<bool>(true); },
                       [&](const std::string& key) {
                         asked = key;
                         return true;
                       }});
  EXPECT_TRUE(IsPyrelockEnabled());
  EXPECT_TRUE(IsPyrelockShellExtRegistered());
  EXPECT_EQ(asked, "\\CLSID\\{D90EF6CF-32CB-476D-B57C-1A71E58E8301}");
  // The callback refers to the local "asked", so it must be removed before this test returns.
  SetPyrelockRegistry({});
}

}  // namespace
}  // namespace nimbrel
