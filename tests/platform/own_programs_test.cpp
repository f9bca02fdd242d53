// The project's own executables on a machine: known by their version note, started for real
// where they lie, and their files guarded while they run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "current_machine.h"
#include "platform/files.h"
#include "platform/ipc/named_objects.h"
#include "platform/pe/version_note.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace nimbrel::platform {
namespace {

std::filesystem::path child() { return test::binaryDir() / "tests" / "bin" / "nimbrel_test_child"; }

std::string note(std::string_view version, uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                 size_t padding = 0) {
  std::string bytes(pe::kVersionNoteMagic);
  for (uint16_t part : {a, b, c, d}) {
    bytes += static_cast<char>(part & 0xFF);
    bytes += static_cast<char>(part >> 8);
  }
  bytes += static_cast<char>(version.size());
  bytes += '\0';
  bytes += version;
  bytes += std::string(padding, '\0');
  return bytes;
}

TEST(VersionNote, ParsesTheNoteAndRefusesWhatIsShort) {
  auto info = pe::parseVersionNote(note("1.2.3.4", 1, 2, 3, 4, 3));
  ASSERT_TRUE(info && info->fixed);
  // A word joins two parts with the earlier one in the high half, so 1 and 2 give 1 << 16 | 2.
  EXPECT_EQ(info->fixed->fileVersionMS, 0x00010002u);
  EXPECT_EQ(info->fixed->fileVersionLS, 0x00030004u);
  EXPECT_EQ(info->value("FileVersion"), "1.2.3.4");
  std::string truncated = note("1.2.3.4", 1, 2, 3, 4);
  // With no padding the last byte belongs to the text: the length still says 7 while 6 bytes are
  // left.
  truncated.pop_back();
  EXPECT_FALSE(pe::parseVersionNote(truncated));
  EXPECT_FALSE(pe::parseVersionNote("NBLVER02" + std::string(12, '\0')));
  EXPECT_FALSE(pe::parseVersionNote(""));
}

TEST(VersionNote, TheBuildsExecutablesCarryTheProjectVersion) {
  auto info = pe::readFileVersionNote(child());
  ASSERT_TRUE(info && info->fixed);
  EXPECT_EQ(info->value("FileVersion").value_or(""), NIMBREL_TEST_FILE_VERSION);
  // The smallest image that carries one (the fuzz target's seed).
  auto seed = pe::readFileVersionNote(test::sourceDir() / "fuzz" / "corpus" / "versionnote" /
                                      "minimal.elf");
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->value("FileVersion").value_or(""), "0.1.0.0");
  // A file that is not such an executable has none.
  test::TempDir dir;
  // The literal is split because a hex escape swallows following hex digits, and the E of ELF is
  // one.
  test::writeFile(dir / "plain",
                  "\x7f"
                  "ELF plain text");
  EXPECT_FALSE(pe::readFileVersionNote(dir / "plain"));
  EXPECT_FALSE(pe::readFileVersionNote(dir / "missing"));
}

// Puts a copy of the test child on the machine as C:\Tools\noted.exe without registering it as an
// own program. Working on a copy lets the tests delete and replace the file while the build's
// executable stays as it is.
class OwnProgramsTest : public ::testing::Test {
 protected:
  OwnProgramsTest() {
    std::filesystem::create_directories(machine_.driveC() / "Tools");
    std::filesystem::copy_file(child(), machine_.driveC() / "Tools" / "noted.exe");
    // The remove option takes away just this bit; without it the call would set the whole mode to
    // owner_exec.
    std::filesystem::permissions(machine_.driveC() / "Tools" / "noted.exe",
                                 std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::remove);
  }
  test::CurrentMachine machine_;
};

TEST_F(OwnProgramsTest, AMachineFileWithTheNoteRunsWhereItLies) {
  ProcessOptions options;
  options.captureOutput = true;
  auto process = Process::start("", R"("C:\Tools\noted.exe" --cwd --exit 4)", options);
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->isEmulated());
  EXPECT_EQ(process->wait(), 4u);
}

TEST_F(OwnProgramsTest, ARunningProgramsFileCannotBeDeletedOrReplaced) {
  auto process = Process::start("", R"("C:\Tools\noted.exe" --sleep 3000)");
  ASSERT_TRUE(process);
  // The child takes its lock as it starts: wait for it (however long a loaded machine takes to
  // start the child) before asking for the delete. The kernel's lock table shows it without
  // taking a lock that could stand in the child's way.
  struct stat st {};
  ASSERT_EQ(::stat((machine_.driveC() / "Tools" / "noted.exe").c_str(), &st), 0);
  // A line of /proc/locks gives the file as major:minor:inode and a blank. The colon and blank
  // around the number keep inode 12 from matching 112 or 120.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; !locked && std::getline(locks, line);)
      locked = line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(locked) << "the child never took its lock";
  std::error_code ec = copyFile(R"(C:\Tools\noted.exe)", R"(C:\Tools\copy.exe)", false);
  ASSERT_FALSE(ec) << ec.message();
  // Fatal on success, since the move and copy below need noted.exe still in place as their target.
  ec = deleteFile(R"(C:\Tools\noted.exe)");
  ASSERT_TRUE(ec) << "the running program's file was deleted";
  EXPECT_EQ(toWin32Error(ec), 5u);  // ERROR_ACCESS_DENIED
  test::writeFile(machine_.driveC() / "Tools" / "other.exe", "x");
  EXPECT_EQ(toWin32Error(moveFile(R"(C:\Tools\other.exe)", R"(C:\Tools\noted.exe)",
                                  movefile::ReplaceExisting)),
            5u);
  EXPECT_EQ(toWin32Error(copyFile(R"(C:\Tools\other.exe)", R"(C:\Tools\noted.exe)", false)), 5u);
  // The lock goes with the process, so the child must have ended before the delete that was
  // refused above can succeed.
  process->terminate(0);
  process->wait();
  EXPECT_FALSE(deleteFile(R"(C:\Tools\noted.exe)"));
}

TEST_F(OwnProgramsTest, AskingForANamedObjectCreatesNothing) {
  EXPECT_FALSE(namedObjectExists("Global\\{5835D87C-99C8-49C9-B674-1610EF226C0B}"));
  std::error_code ec;
  // A folder that is missing and one that is empty both pass; is_empty is asked just when the
  // folder exists.
  EXPECT_FALSE(std::filesystem::exists(namedObjectsFolder(), ec) &&
               !std::filesystem::is_empty(namedObjectsFolder(), ec));
  auto held = NamedMutex::openOrCreate("Global\\probe-me");
  EXPECT_TRUE(namedObjectExists("Global\\probe-me"));
}

}  // namespace
}  // namespace nimbrel::platform
