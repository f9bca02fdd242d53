// The demo's system drive seen twice: drives/C for the tools that read files, images/C.img for
// the tools that read sectors. The image holds C:'s files byte for byte, the planted files in
// pieces, and the engine, loaded as the defragmenter loads it, analyses and defragments C:
// through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "demo_findings.h"
#include "engine/dunmere/engine_fixtures.h"
#include "platform/machine.h"
#include "support/test_support.h"
#include "tools/demo/demo_machine.h"

namespace nimbrel::demo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using nimbrel::test::capture;
using nimbrel::test::readFile;
using nimbrel::test::shellQuote;

// The planted files, as the engine names them, and their fragments (one per cluster).
const std::map<std::string, int64_t> kPlanted = {
    {"C:\\Users\\User\\Documents\\Family Tree\\family.ged", 12},
    {"C:\\Users\\User\\Documents\\Family Tree\\parish records.pdf", 10},
    {"C:\\Users\\User\\Documents\\Taxes\\2012 return.pdf", 8},
};

std::string NtfsCat(const fs::path& image, const std::string& path) {
  return capture("ntfscat " + shellQuote(image) + " " + shellQuote(path) + " 2>/dev/null");
}

std::string WinToNtfs(const std::string& enginePath) {
  std::string p = enginePath.substr(2);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

//! The share of excess fragments in excess fragments and files, in percent: the drive row's file
//! fragmentation, from an analysis's figures (VolumeAnalyzed order).
double FileFragmentation(const std::vector<int64_t>& figures) {
  const int64_t files = figures.at(3), excess = figures.at(9);
  return files > 0 ? 100.0 * static_cast<double>(excess) / static_cast<double>(excess + files)
                   : 0.0;
}

//! dunmere.dll as the defragmenter loads it: by full path, beside the program file.
class EngineLibrary {
 public:
  EngineLibrary() {
    const fs::path library = fs::path(NIMBREL_BINARY_DIR) / "src/products/nimbrel/dunmere.dll";
    handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    setup = reinterpret_cast<dunmere::DefragEngineSetupProc>(::dlsym(handle_, "DefragEngineSetup"));
    call = reinterpret_cast<dunmere::DefragEngineCallProc>(::dlsym(handle_, "DefragEngineCall"));
  }
  ~EngineLibrary() {
    if (setup) setup(nullptr);
    if (handle_) ::dlclose(handle_);
  }
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;
  bool loaded() const { return setup && call; }
  //! Runs an ordinal on a drive of the machine at root; what the engine said.
  nimbrel::test::TRecorder Run(const fs::path& root, int32_t ordinal, char letter) {
    setup(root.c_str());
    nimbrel::test::TRecorder r;
    auto request = nimbrel::test::RequestFor(r, letter);
    EXPECT_EQ(call(ordinal, &request), dunmere::S_OK);
    return r;
  }

  dunmere::DefragEngineSetupProc setup = nullptr;
  dunmere::DefragEngineCallProc call = nullptr;

 private:
  void* handle_ = nullptr;
};

class DemoSectorView : public ::testing::Test {
 protected:
  void TearDown() override { platform::Machine::setCurrent(nullptr); }

  fs::path Make(Variant variant) {
    const fs::path root = dir_.path() / variantName(variant);
    MakeOptions options;
    options.variant = variant;
    EXPECT_TRUE(makeDemoMachine(root, options));
    return root;
  }
  static json Drive(const fs::path& root, char letter) {
    const json state = json::parse(readFile(root / "machine.json"));
    for (const json& d : state["drives"])
      if (d.value("letter", "") == std::string(1, letter)) return d;
    return json();
  }

  nimbrel::test::TempDir dir_;
};

TEST_F(DemoSectorView, TheImageHoldsTheDrivesFilesByteForByte) {
  const fs::path root = Make(Variant::Win7);
  const json c = Drive(root, 'C');
  EXPECT_EQ(c.value("folder", ""), "drives/C");
  ASSERT_EQ(c.value("image", ""), "images/C.img");
  const fs::path image = root / "images/C.img";
  EXPECT_EQ(c.value("totalBytes", uint64_t{0}), fs::file_size(image));

  EXPECT_EQ(nimbrel::test::run("ntfsfix -n " + shellQuote(image) + " >/dev/null 2>&1"), 0);
  // The volume serial number of the drive table, in the boot sector and in its copy.
  const auto boot = nimbrel::test::readBytes(image, 0, 512);
  uint32_t serial = 0;
  std::memcpy(&serial, &boot[0x48], 4);
  EXPECT_EQ(serial, c.value("serial", 0u));
  uint64_t sectors = 0;
  std::memcpy(&sectors, &boot[0x28], 8);
  EXPECT_EQ(nimbrel::test::readBytes(image, sectors * 512, 512), boot);

  // Every file of the folder (links aside), sparse ones included, in every folder.
  const fs::path folder = root / "drives/C";
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string inside = "/" + fs::relative(it->path(), folder).string();
    ASSERT_EQ(nimbrel::test::run("ntfscat " + shellQuote(image) + " " + shellQuote(inside) +
                                 " 2>/dev/null | cmp -s - " + shellQuote(it->path())),
              0)
        << inside;
    ++files;
  }
  EXPECT_GT(files, 100u);
  // The attributes and times the file layer keeps go along: a hidden system file, written in
  // 2012.
  const std::string thumbs =
      capture("ntfsinfo -F '/Users/User/Pictures/Thumbs.db' " + shellQuote(image));
  EXPECT_NE(thumbs.find("File attributes:\t HIDDEN SYSTEM (0x00000006)"), std::string::npos)
      << thumbs;
  EXPECT_NE(thumbs.find("File Altered Time:\t Wed Aug 15 14:05:00 2012 UTC"), std::string::npos);
  // Nothing of the writer's own is left in the volume.
  EXPECT_EQ(capture("ntfsls " + shellQuote(image) + " | grep -c nimbrel-"), "0\n");
}

TEST_F(DemoSectorView, TheEngineFindsCFragmentedAndDefragmentsIt) {
  const fs::path root = Make(Variant::Win7);
  const fs::path image = root / "images/C.img";
  EngineLibrary engine;
  ASSERT_TRUE(engine.loaded()) << ::dlerror();
  std::map<std::string, std::string> bytes;
  for (const auto& [path, fragments] : kPlanted) bytes[path] = NtfsCat(image, WinToNtfs(path));
  const fs::path inFolder = root / "drives/C/Users/User/Documents/Taxes/2012 return.pdf";
  const std::string folderBefore = readFile(inFolder);

  const auto first = engine.Run(root, 2, 'C');
  ASSERT_EQ(first.events.back(), "VolumeAnalyzed") << first.errorMessage;
  // The drive table tells the free space the engine counts.
  EXPECT_EQ(Drive(root, 'C').value("freeBytes", int64_t{0}), first.figures.at(1));
  EXPECT_GE(FileFragmentation(first.figures), 8.0);
  // Only the planted files are fragmented, and the engine can move each of them.
  std::map<std::string, int64_t> fragmented(first.fragmented.begin(), first.fragmented.end());
  EXPECT_EQ(fragmented, kPlanted);

  const auto defrag = engine.Run(root, 4, 'C');
  ASSERT_EQ(defrag.events.back(), "VolumeDefragged") << defrag.errorMessage;
  EXPECT_EQ(defrag.defragStatus, 0);
  EXPECT_TRUE(defrag.notMoved.empty());
  EXPECT_EQ(nimbrel::test::run("ntfsfix -n " + shellQuote(image) + " >/dev/null 2>&1"), 0);
  for (const auto& [path, content] : bytes) EXPECT_EQ(NtfsCat(image, WinToNtfs(path)), content);
  // The file tools' side of the drive is not the image.
  EXPECT_EQ(readFile(inFolder), folderBefore);

  const auto again = engine.Run(root, 2, 'C');
  ASSERT_EQ(again.events.back(), "VolumeAnalyzed") << again.errorMessage;
  EXPECT_LT(FileFragmentation(again.figures), 8.0);
  EXPECT_TRUE(again.fragmented.empty());

  // D:\\backup.zip is fragmented too, but D: is dirty: the engine refuses to move anything there
  // until the drive checker has repaired it.
  auto analysis = engine.Run(root, 2, 'D');
  EXPECT_EQ(analysis.fragmented["D:\\BACKUP.ZIP"], 3);
  const std::string md5 = "md5sum " + shellQuote(root / "images/D.img");
  const std::string data = capture(md5);
  const auto d = engine.Run(root, 4, 'D');
  EXPECT_EQ(d.events.back(), "DefragError");
  EXPECT_EQ(d.errorCode, 4) << d.errorMessage;
  EXPECT_EQ(capture(md5), data) << "D: is left as it was";
}

TEST_F(DemoSectorView, ARealMachinesImageIsItsSectorViewToo) {
  // A machine over an installation (nimbrel-make-machine --from) with its partition's image: the
  // same drive field, the folder and the image of C:, which the engine reads.
  const fs::path demo = Make(Variant::Win7);
  const fs::path image = dir_.path() / "partition.img";
  ASSERT_EQ(nimbrel::test::run("cp --sparse=always " + shellQuote(demo / "images/C.img") + " " +
                               shellQuote(image)),
            0);
  const fs::path root = dir_.path() / "installed";
  const auto made = test::runProgram(
      {(fs::path(NIMBREL_BINARY_DIR) / "src/tools/demo/nimbrel-make-machine").string(), "--from",
       (demo / "drives/C").string(), "--image", image.string(), root.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  const json c = Drive(root, 'C');
  EXPECT_EQ(c.value("folder", ""), "drives/C");
  EXPECT_EQ(c.value("image", ""), image.string());

  EngineLibrary engine;
  ASSERT_TRUE(engine.loaded()) << ::dlerror();
  const auto analysis = engine.Run(root, 2, 'C');
  ASSERT_EQ(analysis.events.back(), "VolumeAnalyzed") << analysis.errorMessage;
  std::map<std::string, int64_t> fragmented(analysis.fragmented.begin(), analysis.fragmented.end());
  EXPECT_EQ(fragmented, kPlanted);
}

TEST_F(DemoSectorView, ADescriptionItCannotFollowIsRefusedByItsLine) {
  const fs::path tpl = dir_.path() / "template";
  fs::copy(nimbrel::test::sourceDir() / "data/demo", tpl, fs::copy_options::recursive);
  // A machine of one file, without a data drive: quick to make.
  nimbrel::test::writeFile(tpl / "files.txt", "file | C:\\Windows\\notepad.exe | size=1024\n");
  fs::remove(tpl / "D-drive.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"size 8", "C-drive.txt:2: size 8"},
      {"fragmented C:\\Windows\\no such file.dat", "C-drive.txt:2: fragmented"},
      {"fragmented D:\\backup.zip", "C-drive.txt:2: fragmented"},
      {"defragmented C:\\Windows\\notepad.exe", "C-drive.txt:2: defragmented"},
  };
  for (const auto& [line, refusal] : cases) {
    SCOPED_TRACE(line);
    nimbrel::test::writeFile(tpl / "C-drive.txt", "# a comment\n" + line + "\n");
    MakeOptions options;
    options.templateDir = tpl;
    options.recreate = true;
    try {
      makeDemoMachine(dir_.path() / "refused", options);
      ADD_FAILURE() << "made";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
    }
  }
}

TEST_F(DemoSectorView, OnlyADriveThatIsNoSolidStateDriveHasOne) {
  // The variants: XP's C: has a sector view with the same planted files; Windows 10's C: is a
  // solid-state drive, which the defragmenter leaves alone, so it stays a folder.
  const fs::path xp = Make(Variant::WinXP);
  EXPECT_EQ(Drive(xp, 'C').value("image", ""), "images/C.img");
  const std::string ged = "/Documents and Settings/User/My Documents/Family Tree/family.ged";
  EXPECT_EQ(NtfsCat(xp / "images/C.img", ged), readFile(xp / "drives/C" / ged.substr(1)));
  EXPECT_EQ(nimbrel::test::NtfsFragments(xp / "images/C.img", ged), 12);
  EngineLibrary engine;
  ASSERT_TRUE(engine.loaded()) << ::dlerror();
  const auto analysis = engine.Run(xp, 2, 'C');
  ASSERT_EQ(analysis.events.back(), "VolumeAnalyzed") << analysis.errorMessage;
  EXPECT_GE(FileFragmentation(analysis.figures), 8.0);
  EXPECT_EQ(analysis.fragmented.size(), kPlanted.size());

  const fs::path win10 = Make(Variant::Win10);
  const json c = Drive(win10, 'C');
  EXPECT_TRUE(c.value("ssd", false));
  EXPECT_EQ(c.value("image", ""), "");
  EXPECT_FALSE(fs::exists(win10 / "images/C.img"));
}

}  // namespace
}  // namespace nimbrel::demo
