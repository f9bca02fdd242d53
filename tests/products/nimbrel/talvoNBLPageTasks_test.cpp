// First-run tasks and page libraries: the libraries written to the data folder, the view's pages
// unpacked into "home", the scheduled task and shortcuts of the first run.
#include "products/nimbrel/talvoNBLPageTasks.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/pe/module_resources.h"
#include "platform/pe/pe_image.h"
#include "platform/pe/pe_writer.h"
#include "platform/process.h"
#include "platform/shell/shell_link.h"
#include "platform/winpath.h"
#include "resources/nimbrel_pages.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Lists one level only, and folders count as entries too, which is how "SUB" shows up in a later
// test. The folder must exist, or the iterator throws.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class PageTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine has to be current before InitFoundation runs; setVersion calls InitFoundation
    // again after changing the version numbers. TearDown drops the machine while dir_ still
    // exists, since members are destroyed after it.
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "machine"));
    InitFoundation();
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  std::string dataFolder() const { return CommonDataFolder() + "NBL\\"; }
  // The result is dereferenced unchecked, so pass only Windows paths that the current machine can
  // map.
  fs::path onDisk(const std::string& winPath) const { return *platform::toLinuxPath(winPath); }
  fs::path home() const { return onDisk(dataFolder() + "home"); }
  void setVersion(uint32_t major, uint32_t minor) {
    platform::Machine::current()->update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      // Only two builds are known here: 2600 for major 5 and 7601 for anything else. A test for
      // another version needs its own number.
      s.os.build = major == 5 ? 2600 : 7601;
    });
    InitFoundation();
  }
  std::vector<std::string> loggedCommands() const {
    std::vector<std::string> lines;
    for (const auto& entry : platform::readCommandLog()) lines.push_back(entry.commandLine);
    return lines;
  }

  test::TempDir dir_;
};

TEST_F(PageTasks, HomeHoldsExactlyTheViewLibrarysFiles) {
  auto view = resources::nimbrel_pages().find("RCDATA", "EMBEDDEDHTM");
  auto toaster = resources::nimbrel_pages().find("RCDATA", "TOASTERHTM");
  ASSERT_TRUE(view && toaster);
  // The library is parsed from the embedded bytes in memory, so the expected names do not depend
  // on the files that the code under test writes.
  auto library = platform::pe::peModule(
      *platform::pe::PeImage::parse(platform::pe::bufferSource(std::string(*view))));
  std::set<std::string> expected;
  for (const auto& [type, name] : library->list()) {
    EXPECT_EQ(type, "23");
    expected.insert(name);
  }
  // Comparing "home" with the library alone would also pass if pages were missing from both, so
  // these names are required explicitly.
  for (const char* name : {"DEFAULT.HTML",        "RAVELIN.JS",
                           "CONSTS.JS",           "JQUERY.JS",
                           "JQUERY-1.11.1.JS",    "JQUERY-2.1.0.JS",
                           "BROWSER.JS",          "RAVELIN.CSS",
                           "NBLMAIN.CSS",         "ANIMATION.CSS",
                           "FONTELLO.CSS",        "FONTELLO-EMBEDDED.CSS",
                           "FONTELLO.EOT",        "FONTELLO.SVG",
                           "FONTELLO.TTF",        "FONTELLO.WOFF",
                           "NIMBREL-LOGO.PNG",    "RAVELIN_GUAGE-SPRITE.PNG",
                           "PROGRESS-SPRITE.PNG", "PROGRESS-SPRITE-02.PNG",
                           "FEATURES_ICON_10.GIF"}) {
    EXPECT_TRUE(expected.count(name)) << name;
  }

  TNBLPageTasks tasks;
  // A page left over from an earlier start goes.
  test::writeFile(home() / "OLD.HTML", "old");
  tasks.WritePageLibraries(dataFolder());

  EXPECT_EQ(filesIn(home()), expected);
  // Compares contents with the source page, to show that packing and unpacking leave the bytes
  // unchanged.
  EXPECT_EQ(test::readFile(home() / "DEFAULT.HTML"),
            test::readFile(test::sourceDir() / "web/view/DEFAULT.HTML"));
  EXPECT_EQ(test::readFile(onDisk(dataFolder() + "nblebhtml.dll")), std::string(*view));
  EXPECT_EQ(test::readFile(onDisk(dataFolder() + "nbltstr.dll")), std::string(*toaster));
  // Opening the written file as a resource module shows that it is usable as a library and not
  // merely a copy of the right size.
  auto toasterLibrary = platform::pe::openResourceModule(onDisk(dataFolder() + "nbltstr.dll"));
  ASSERT_TRUE(toasterLibrary);
  EXPECT_TRUE(toasterLibrary->find("23", "TOASTER.HTM"));
  EXPECT_TRUE(toasterLibrary->find("23", "inittoaster.htm"));

  // At the end "home" goes; the libraries stay.
  tasks.ClearHomeFolder(dataFolder());
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_TRUE(fs::exists(onDisk(dataFolder() + "nblebhtml.dll")));
}

TEST_F(PageTasks, ResourceNamesThatAreNoPlainFileNamesAreRefused) {
  using platform::pe::ResourceData;
  using platform::pe::ResourceId;
  auto page = [](const std::string& name) {
    return ResourceData{ResourceId::number(23), ResourceId::named(name), 0x0409,
                        "<p>" + name + "</p>"};
  };
  // One good page, five names that are not plain file names, and one resource of another type,
  // which must not be unpacked either.
  std::string dll = platform::pe::buildResourceDll(
      {page("GOOD.HTML"), page("..\\ESCAPE.HTML"), page("SUB\\INNER.JS"), page("A/B.JS"),
       page("C:X.JS"), page(".."),
       ResourceData{ResourceId::number(10), ResourceId::named("DATA.BIN"), 0x0409, "rcdata"}});
  TNBLPageTaskOptions options;
  // Hands out the same library whatever name is asked for. It refers to dll, which therefore has
  // to outlive the tasks object.
  options.FindResource = [&](std::string_view) { return dll; };
  TNBLPageTasks tasks(options);
  tasks.ExtractEmbeddedPages();

  EXPECT_EQ(filesIn(home()), (std::set<std::string>{"GOOD.HTML"}));
  // Joined to "home", "..\ESCAPE.HTML" would land one level up, in the data folder, so that place
  // is checked too.
  EXPECT_FALSE(fs::exists(onDisk(dataFolder() + "ESCAPE.HTML")));
  EXPECT_FALSE(fs::exists(home() / "SUB"));
  for (const char* name : {"GOOD.HTML", "X-Y_1.2.JS"})
    EXPECT_TRUE(IsSafeHomeFileName(name)) << name;
  // Two dots are refused even in the middle of a name, as in "a..b"; single dots, as in
  // "X-Y_1.2.JS" above, are fine.
  for (const char* name : {"", "..", "a..b", "a\\b", "a/b", "c:b", "a\nb"})
    EXPECT_FALSE(IsSafeHomeFileName(name)) << name;
}

TEST_F(PageTasks, ClearingHomeNeverEntersALinkAndKeepsFolders) {
  TNBLPageTasks tasks;
  test::TempDir outside;
  test::writeFile(outside / "keep.txt", "mine");
  fs::create_directories(home().parent_path());
  // Here "home" is itself a link to a folder outside; clearing must remove the link and leave the
  // target's files alone.
  fs::create_directory_symlink(outside.path(), home());
  tasks.ClearHomeFolder();
  // symlink_status looks at the link itself. A plain exists would follow it and could miss a link
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home())));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "mine");

  // A folder inside "home" is not deleted, so "home" stays with it; files go.
  test::writeFile(home() / "A.JS", "a");
  fs::create_directories(home() / "SUB");
  tasks.ClearHomeFolder();
  EXPECT_EQ(filesIn(home()), (std::set<std::string>{"SUB"}));
}

TEST_F(PageTasks, AMissingResourceOrAnUnwritableLibraryRaises) {
  TNBLPageTaskOptions options;
  // No resource is found for any name, so extraction has nothing to write and must throw.
  options.FindResource = [](std::string_view) { return std::nullopt; };
  TNBLPageTasks missing(options);
  EXPECT_THROW(missing.ExtractToasterPages(), std::runtime_error);

  // A folder where the library file belongs cannot be replaced by it.
  TNBLPageTasks tasks;
  // The inner folder "x" keeps the blocking folder from being empty, so it cannot simply be
  // removed to make room for the file.
  fs::create_directories(onDisk(dataFolder() + "nbltstr.dll") / "x");
  EXPECT_THROW(tasks.ExtractToasterPages(), std::runtime_error);
}

TEST_F(PageTasks, FirstRunOnWindows7WritesTheTaskCommandAndTheLaunchShortcut) {
  setVersion(6, 1);
  const std::string program = "C:\\Program Files\\talvo\\Nimbrel\\Nimbrel.exe";
  test::writeFile(onDisk(program), "MZ");
  TNBLPageTaskOptions options;
  options.ProgramFile = program;
  TNBLPageTasks tasks(options);
  tasks.CreateFirstRunTasks();

  // The task starts the shortcut and adds "/toaster" itself, so the shortcut must carry no
  // arguments of its own, as checked below.
  const std::string command =
      "schtasks /create /tn \"talvo NBL task one\" /tr \"C:\\ProgramData\\talvo\\NBL\\nbllnch.lnk "
      "/toaster\" "
      "/sc hourly /mo 2 /st 08:00:00 /rl HIGHEST";
  EXPECT_EQ(NBLScheduledTaskCommand(dataFolder()), command);
  auto lines = loggedCommands();
  // cmd runs it hidden through the shell and logs its own line first.
  EXPECT_EQ(lines, (std::vector<std::string>{"\"cmd.exe\" /C " + command, command}));
  // The task file shows that the command took effect on the machine, beyond being logged.
  EXPECT_TRUE(fs::exists(onDisk("C:\\Windows\\System32\\Tasks\\talvo NBL task one")));

  auto link = platform::shell::readShellLinkFile(onDisk(dataFolder() + "nbllnch.lnk"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->targetPath(), program);
  EXPECT_FALSE(link->arguments);
  // The second shortcut belongs to the XP path, where the jobs need it.
  EXPECT_FALSE(fs::exists(onDisk(dataFolder() + "nblststr.lnk")));

  // Works although the first run created only task one; the command is issued without checking
  // that task two exists.
  tasks.DeleteSecondTask();
  EXPECT_EQ(loggedCommands().back(), "schtasks /f /delete /tn \"talvo NBL task two\"");
}

TEST_F(PageTasks, FirstRunOnWindowsXPMakesEightAtJobsAndBothShortcuts) {
  setVersion(5, 1);
  std::vector<std::chrono::milliseconds> pauses;
  TNBLPageTaskOptions options;
  options.ProgramFile = "C:\\Program Files\\talvo\\Nimbrel\\Nimbrel.exe";
  // Records the pauses instead of waiting, so their number and length can be checked without
  // slowing the test.
  options.Sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  TNBLPageTasks tasks(options);
  tasks.CreateScheduledTasks();

  std::vector<std::string> cmdLines;
  for (const auto& line : loggedCommands()) {
    const std::string prefix = "\"cmd.exe\" /C ";
    // The log may hold both the cmd line and the command it runs; keeping only the prefixed lines
    // counts a job once.
    if (line.rfind(prefix, 0) == 0) cmdLines.push_back(line.substr(prefix.size()));
  }
  std::vector<std::string> expected;
  // From 8 to 22 in steps of 2 gives (22 - 8) / 2 + 1 = 8 jobs, one for each of the eight 100 ms
  // pauses expected below.
  for (int hour = 8; hour <= 22; hour += 2) {
    expected.push_back("at " + std::to_string(hour) +
                       ":00:00 /INTERACTIVE /every:M,T,W,TH,F,SA,SU "
                       "\"C:\\ProgramData\\talvo\\NBL\\nblststr.lnk\"");
  }
  EXPECT_EQ(cmdLines, expected);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(8, std::chrono::milliseconds(100)));
  auto toaster = platform::shell::readShellLinkFile(onDisk(dataFolder() + "nblststr.lnk"));
  ASSERT_TRUE(toaster);
  // The at command names only the shortcut, so "/toaster" has to be stored inside it, unlike on
  // Windows 7.
  EXPECT_EQ(toaster->arguments.value_or(""), "/toaster");
  EXPECT_TRUE(fs::exists(onDisk(dataFolder() + "nbllnch.lnk")));
  // The at jobs replace the scheduled task on XP, so creating both would be wrong.
  EXPECT_FALSE(fs::exists(onDisk("C:\\Windows\\System32\\Tasks\\talvo NBL task one")));
}

}  // namespace
}  // namespace nimbrel
