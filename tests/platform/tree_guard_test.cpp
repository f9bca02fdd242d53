// Names enumeration passes over, and the guard of destructive operations.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/current_machine.h"
#include "platform/diagnostics.h"
#include "platform/files.h"

namespace nimbrel::platform {
namespace {

namespace fs = std::filesystem;

// Collects the diagnostics while it lives.
class DiagnosticLines {
 public:
  // The sink captures this, so lines must exist before it is installed: members are built in order
  // of declaration, and lines stands before previous_.
  DiagnosticLines()
      : previous_(setDiagnosticSink([this](std::string_view line) { lines.emplace_back(line); })) {}
  // Puts the former sink back before lines is destroyed. Nested collectors therefore have to end
  // in reverse order, as locals of one scope do.
  ~DiagnosticLines() { setDiagnosticSink(previous_); }
  // A copy would restore the same former sink a second time, while the installed sink still wrote
  // to the first object.
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;
  size_t countContaining(std::string_view text) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::vector<std::string> lines;

 private:
  DiagnosticSink previous_;
};

TEST(WindowsNames, OnlyNamesWindowsCanHaveAreOneComponent) {
  // The name is a std::string because one row holds a NUL: given as five characters it reaches the
  // check whole, where a C string would end after "nul".
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.txt", true},
      {"Temp", true},
      {".hidden", true},
      {"name with blanks", true},
      {"grüße.doc", true},
      {"", false},
      {".", false},
      {"..", false},
      {"..\\..\\Documents", false},
      {"with\\back.tmp", false},
      {"a:b", false},
      {"star*", false},
      {"what?", false},
      {"quote\"", false},
      {"<less", false},
      {"more>", false},
      {"pipe|", false},
      {"tab\tname", false},
      {std::string("nul\0x", 5), false},
      {"trailing.", false},
      {"trailing ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWindowsName(c.name), c.valid) << c.name;
}

TEST(WindowsNames, EnumerationPassesOverOtherNamesAndNotesEachFolderOnce) {
  test::CurrentMachine m;
  const fs::path temp = m.driveC() / "Users" / "User" / "AppData" / "Local" / "Temp";
  test::writeFile(temp / "kept.tmp", "x");
  // A backslash is an ordinary character in a Linux file name, so each of these becomes a single
  // file directly in Temp and no path is climbed.
  for (const char* bad : {"..\\..\\..\\Documents", "with\\back.tmp", "a:b", "q?", "dot.", "tab\t"})
    test::writeFile(temp / bad, "bad");
  fs::create_directories(temp / "sub");
  test::writeFile(temp / "sub" / "x|y", "bad");
  DiagnosticLines notes;
  // Only the difference is checked further down, since other tests in the same process may already
  // have raised the count.
  const uint64_t before = namesPassedOver();
  // Both option sets have to give the same two names. The folder is thus read twice, which counts
  // its six bad names twice.
  for (FindOptions options : {FindOptions{}, FindOptions{false, true}}) {
    std::vector<FindData> found;
    ASSERT_FALSE(findFiles("C:\\Users\\User\\AppData\\Local\\Temp\\*", found, options));
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept.tmp", "sub"}));
  }
  std::vector<FindData> sub;
  // The only entry of sub is passed over, so the search reports an error as for no match, not an
  // empty success.
  EXPECT_TRUE(findFiles("C:\\Users\\User\\AppData\\Local\\Temp\\sub\\*", sub));  // nothing left
  // Two passes over six bad names in Temp and one pass over one in sub: 2 * 6 + 1 = 13.
  EXPECT_EQ(namesPassedOver() - before, 13u);
  // Three enumerations but two folders: the second pass over Temp adds to the count and writes no
  // further line.
  EXPECT_EQ(notes.countContaining("a name Windows cannot have was passed over: "), 2u);
  EXPECT_EQ(notes.countContaining((temp / "sub" / "x|y").string()), 1u);
}

// One shape of the guard's table: what is planted, and what the guarded operation then does.
struct GuardCase {
  const char* shape;
  // Plants the files below C:\Root (and around it); answers the FileId the "enumeration" saw.
  std::function<FileId(const fs::path& drive)> plant;
  // Receives the id that plant returned, so a case can change the file between the two steps and
  // still act on the old id.
  std::function<std::error_code(const TreeGuard& guard, const FileId& seen)> operate;
  // An empty code stands for success. Equality of std::error_code looks at the category as well as
  // the value, so the guard must answer with codes of the same category as std::make_error_code
  // gives.
  std::error_code expected;
  // The files that must be there afterwards, with their contents.
  std::vector<std::pair<std::string, std::string>> kept;
  // Paths relative to the drive, with forward slashes, because they are looked up on the Linux
  // side.
  std::vector<std::string> gone;
};

// Falls back to a default FileId when the file can't be read; the error itself is dropped.
FileId idOf(const fs::path& path) {
  std::error_code ec;
  auto info = fileInfoOfLinuxPath(path, ec);
  return info ? info->id : FileId{};
}

// Runs each row on a fresh machine: plant the files, make the guard, operate, then compare the
// code, the refusal count, the diagnostics and what is left on disk. The canary lies in Docs,
// beside the root, and its contents show whether an operation reached through a link or a path.
TEST(TreeGuard, RefusesWhatLiesOutsideOrIsNotWhatWasFound) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const std::string canaryText = "canary bytes";
  auto withCanary = [&](const fs::path& drive) {
    test::writeFile(drive / "Docs" / "canary.txt", canaryText);
  };
  const std::vector<GuardCase> cases = {
      {"a file below the root is deleted",
       [&](const fs::path& d) {
         test::writeFile(d / "Root" / "a.tmp", "x");
         return idOf(d / "Root" / "a.tmp");
       },
       [](const TreeGuard& g, const FileId& id) { return g.deleteFile("C:\\Root\\a.tmp", id); },
       {},
       {},
       {"Root/a.tmp"}},
      {"a link swapped in between enumeration and delete",
       [&](const fs::path& d) {
         withCanary(d);
         test::writeFile(d / "Root" / "a.tmp", "x");
         FileId seen = idOf(d / "Root" / "a.tmp");
         // The link is made under another name and renamed over a.tmp, since creating a link fails
         // where the name exists. The id in seen still belongs to the replaced file.
         fs::create_symlink(d / "Docs" / "canary.txt", d / "Root" / "a.new");
         fs::rename(d / "Root" / "a.new", d / "Root" / "a.tmp");
         return seen;
       },
       [](const TreeGuard& g, const FileId& id) { return g.deleteFile("C:\\Root\\a.tmp", id); },
       denied,
       {{"Docs/canary.txt", canaryText}},
       {}},
      {"the same name, another inode",
       [&](const fs::path& d) {
         test::writeFile(d / "Root" / "a.tmp", "first");
         FileId seen = idOf(d / "Root" / "a.tmp");
         // The second file is created while the first still exists, so the two can't share an
         // inode number. Deleting first could let the number be reused and the ids match.
         test::writeFile(d / "Root" / "b.tmp", "second");
         fs::rename(d / "Root" / "b.tmp", d / "Root" / "a.tmp");
         return seen;
       },
       [](const TreeGuard& g, const FileId& id) { return g.deleteFile("C:\\Root\\a.tmp", id); },
       denied,
       {{"Root/a.tmp", "second"}},
       {}},
      {"a climb through a link to another folder of the machine",
       [&](const fs::path& d) {
         withCanary(d);
         fs::create_directories(d / "Root");
         // By its text C:\Root\docs\canary.txt lies below the root; only resolving the link shows
         // that it leads to Docs.
         fs::create_directory_symlink(d / "Docs", d / "Root" / "docs");
         return FileId{};
       },
       [](const TreeGuard& g, const FileId& id) {
         return g.deleteFile("C:\\Root\\docs\\canary.txt", id);
       },
       denied,
       {{"Docs/canary.txt", canaryText}},
       {}},
      {"a climb by dots",
       [&](const fs::path& d) {
         withCanary(d);
         fs::create_directories(d / "Root");
         return FileId{};
       },
       [](const TreeGuard& g, const FileId&) {
         return g.deleteFile("C:\\Root\\..\\Docs\\canary.txt");
       },
       denied,
       {{"Docs/canary.txt", canaryText}},
       {}},
      {"an overwrite through a swapped link",
       [&](const fs::path& d) {
         withCanary(d);
         test::writeFile(d / "Root" / "a.tmp", "x");
         FileId seen = idOf(d / "Root" / "a.tmp");
         fs::create_symlink(d / "Docs" / "canary.txt", d / "Root" / "a.new");
         fs::rename(d / "Root" / "a.new", d / "Root" / "a.tmp");
         return seen;
       },
       [](const TreeGuard& g, const FileId& id) {
         std::error_code ec;
         int fd = g.openForOverwrite("C:\\Root\\a.tmp", id, ec, true);
         // The descriptor is closed should the open succeed; the canary's contents then tell
         // whether the open had already truncated it.
         if (fd >= 0) ::close(fd);
         return ec;
       },
       denied,
       {{"Docs/canary.txt", canaryText}},
       {}},
      {"a rename to a place outside the root",
       [&](const fs::path& d) {
         test::writeFile(d / "Root" / "a.tmp", "x");
         // The target folder exists, so the refusal can't come from a missing directory.
         fs::create_directories(d / "Docs");
         return idOf(d / "Root" / "a.tmp");
       },
       [](const TreeGuard& g, const FileId& id) {
         return g.moveFile("C:\\Root\\a.tmp", "C:\\Docs\\a.tmp", 0, id);
       },
       denied,
       {{"Root/a.tmp", "x"}},
       {"Docs/a.tmp"}},
      {"a rename in place",
       [&](const fs::path& d) {
         test::writeFile(d / "Root" / "a.tmp", "x");
         return idOf(d / "Root" / "a.tmp");
       },
       [](const TreeGuard& g, const FileId& id) {
         return g.moveFile("C:\\Root\\a.tmp", "C:\\Root\\_____", 0, id);
       },
       {},
       {{"Root/_____", "x"}},
       {"Root/a.tmp"}},
      {"a tree removed: links as links, names no Windows has stay",
       [&](const fs::path& d) {
         withCanary(d);
         test::writeFile(d / "Root" / "sub" / "f.tmp", "x");
         // Following this link would delete the canary. The link itself has to go, because sub is
         // expected to vanish.
         fs::create_directory_symlink(d / "Docs", d / "Root" / "sub" / "docs");
         fs::create_symlink(d / "Docs" / "canary.txt", d / "Root" / "c.lnk");
         // One file whose name contains backslashes. It is left in place, which keeps odd and Root
         // from being removed and gives directory_not_empty.
         test::writeFile(d / "Root" / "odd" / "..\\..\\Docs", "y");
         return FileId{};
       },
       [](const TreeGuard& g, const FileId&) {
         uint64_t freed = 0;
         auto ec = g.removeTree("C:\\Root", &freed);
         // Only f.tmp, one byte, may count as freed: the links add nothing, not even the 12 bytes
         // of the canary. Any other sum turns into bad_message, which fails the comparison.
         return freed == 1 ? ec : std::make_error_code(std::errc::bad_message);
       },
       std::make_error_code(std::errc::directory_not_empty),
       {{"Docs/canary.txt", canaryText}, {"Root/odd/..\\..\\Docs", "y"}},
       {"Root/sub", "Root/c.lnk"}},
      {"the root folder itself, once empty",
       [&](const fs::path& d) {
         fs::create_directories(d / "Root");
         return FileId{};
       },
       [](const TreeGuard& g, const FileId&) { return g.removeDirectory("C:\\Root"); },
       {},
       {},
       {"Root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    test::CurrentMachine m;
    DiagnosticLines notes;
    // Planting comes before the guard is made, so that C:\Root exists by then; a guard of a
    // missing folder refuses, as the last test here shows.
    const FileId seen = c.plant(m.driveC());
    const uint64_t refusedBefore = guardRefusals();
    TreeGuard guard("C:\\Root");
    EXPECT_EQ(c.operate(guard, seen), c.expected);
    // A refusal counts exactly once. Ordinary failures such as directory_not_empty leave the
    // counter alone.
    EXPECT_EQ(guardRefusals() - refusedBefore, c.expected == denied ? 1u : 0u);
    if (c.expected == denied) {
      EXPECT_EQ(notes.countContaining("a change outside what was found was refused: "), 1u);
    }
    for (const auto& [file, text] : c.kept) {
      EXPECT_TRUE(fs::is_regular_file(m.driveC() / file)) << file;
      // The expectation above doesn't stop the test, so a missing file is not read.
      if (fs::is_regular_file(m.driveC() / file)) {
        EXPECT_EQ(test::readFile(m.driveC() / file), text);
      }
    }
    for (const auto& file : c.gone) {
      // symlink_status doesn't follow links, so a link left behind counts as present even if its
      // target is gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(m.driveC() / file))) << file;
    }
  }
}

TEST(TreeGuard, AGuardOfAFolderThatCannotBeResolvedRefusesEverything) {
  test::CurrentMachine m;
  test::writeFile(m.driveC() / "Other" / "a.tmp", "x");
  TreeGuard guard("C:\\Missing");
  // The file exists and could be deleted, so the error comes from the guard and not from a failed
  // lookup.
  EXPECT_EQ(guard.deleteFile("C:\\Other\\a.tmp"),
            std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(fs::exists(m.driveC() / "Other" / "a.tmp"));
}

}  // namespace
}  // namespace nimbrel::platform
