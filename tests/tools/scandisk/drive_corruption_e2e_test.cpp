// The drive-corruption check end to end, through its home-page item and the check's runner as
// nimbrel-check runs it: on a fresh demo machine (the damaged data drive D: found by the deep
// analysis, repaired by the deep repair, healthy afterwards), and on a machine whose system drive
// is a damaged NTFS image (the repair schedules a boot-time check, a healthy check in a new
// process removes it).
#include <gtest/gtest.h>

#include <fstream>

#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/volume_lock.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/demo/check_run.h"
#include "tools/demo/demo_findings.h"
#include "tools/demo/demo_machine.h"
#include "tools/scandisk/talvoSectorionTool.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class DriveCorruption : public ::testing::Test {
 protected:
  void Open(const fs::path& root) {
    platform::Machine::setCurrent(platform::Machine::open(root));
    InitFoundation();
    InitNBLDefinitions();
    ResetCancelEvents();
  }
  void SetUp() override {
    TToolThreadBase::SetPausesEnabled(false);
    TSectorionTool::SetScheduleWaitEnabled(false);
  }
  void TearDown() override {
    TToolThreadBase::SetPausesEnabled(true);
    TSectorionTool::SetScheduleWaitEnabled(true);
    ResetCancelEvents();
    platform::Machine::setCurrent(nullptr);
  }

  std::string Log() {
    std::error_code ec;
    return platform::readWholeFile(LogFileName(), ec).value_or("");
  }
  //! Runs the check as nimbrel-check does; its result's data.
  json Run(bool repair, bool deep) {
    logFrom_ = Log().size();
    demo::TCheckRequest request;
    request.check = TtalvoNBLToolType::nblttDriveCorruption;
    request.repair = repair;
    request.deep = deep;
    const demo::TCheckOutcome outcome = demo::RunCheck(request);
    EXPECT_TRUE(outcome.ran && outcome.built && !outcome.failed) << outcome.outcome;
    EXPECT_EQ(outcome.deep, deep);
    lastOutcome_ = outcome.outcome;
    const bool hasData = outcome.result.is_object() && outcome.result.contains("data") &&
                         outcome.result["data"].is_array() && !outcome.result["data"].empty();
    return hasData ? outcome.result["data"][0] : json();
  }
  //! Common.log holds the line since the last Run began.
  bool Logged(const std::string& line) { return Log().find(line, logFrom_) != std::string::npos; }
  std::vector<std::string> BootExecute() {
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(kSessionManager)) return {};
    platform::RegValue v;
    if (platform::regQueryValue(reg.CurrentKey(), "BootExecute", v) != 0) return {};
    return platform::regValueStrings(v);
  }

  test::TempDir dir_;
  size_t logFrom_ = 0;
  std::string lastOutcome_;
};

TEST_F(DriveCorruption, TheDeepAnalysisFindsTheDemosDataDriveAndTheDeepRepairFixesIt) {
  const fs::path root = dir_ / "machine";
  ASSERT_TRUE(demo::makeDemoMachine(root));
  Open(root);
  const fs::path image = root / "images/D.img";
  const std::string fresh = Bytes(image);

  // The quick analysis: the system drive only, read through its sector view, which is healthy.
  json quick = Run(false, false);
  EXPECT_EQ(quick["problemCount"], 0);
  EXPECT_TRUE(Logged("Drive checker: C:\\ dsComplete: No problems detected:  Drive is healthy"))
      << Log();

  json deep = Run(false, true);
  EXPECT_EQ(deep["problemCount"], 1);
  EXPECT_EQ(deep["problems"], json::parse(R"([{"failedDrive": "D:\\"}])"));
  EXPECT_TRUE(Logged("Drive checker: D:\\ dsFailed: Problems detected:  Repairs are required"));
  EXPECT_EQ(Bytes(image), fresh) << "the analysis leaves the image as it was";

  Run(true, true);
  EXPECT_TRUE(Logged("Drive checker: D:\\ dsRepaired: Problems detected:  Successfully repaired"));
  EXPECT_TRUE(Logged("Drive checker: Repaired errors on 1 hard drive."));
  size_t rows = 0;
  for (const demo::test::Finding& f : demo::test::findingsTable("What a repair leaves")) {
    if (f.check != "drive corruption") continue;
    ++rows;
    demo::test::expectFinding(f, root, json::object());
  }
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk *"}));

  json again = Run(false, true);
  EXPECT_EQ(again["problemCount"], 0);
  EXPECT_TRUE(Logged("Drive checker: D:\\ dsComplete: No problems detected:  Drive is healthy"));
}

// A used cluster (the first of the master file table) cleared in $Bitmap.
void DamageNtfs(const fs::path& image) {
  const auto boot = test::readBytes(image, 0, 512);
  const int64_t mft = LoadLE<int64_t>(&boot[0x30]);
  const std::string bytes = Bytes(image);
  TMemorySectorDevice device(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  TNTFSBootRecord record{};
  device.Read(0, 1, 512, &record);
  TMFT table(device, record);
  std::vector<uint8_t> bitmapRecord(table.GetFilerecord(6),
                                    table.GetFilerecord(6) + kMFTRecordSize);
  const TRunList runs(FindAttribute(table, bitmapRecord.data(), ntfsattr::Data));
  const uint64_t at =
      static_cast<uint64_t>(runs.GetStartLCN(0)) * 4096 + static_cast<uint64_t>(mft / 8);
  auto byte = test::readBytes(image, at, 1);
  byte[0] = static_cast<uint8_t>(byte[0] & ~(1u << (mft % 8)));
  test::patchBytes(image, at, byte);
}

TEST_F(DriveCorruption, ADamagedSystemDriveIsCheckedAtTheNextStartAndTheLineGoesWhenItIsHealthy) {
  const fs::path root = dir_ / "machine";
  platform::Machine::open(root);  // the template machine
  const fs::path image = root / "images/C.img";
  fs::create_directories(image.parent_path());
  test::makeNtfsImage(image, 16, 2);
  DamageNtfs(image);
  {
    auto machine = platform::Machine::open(root);
    machine->update([](platform::MachineState& s) {
      for (auto& d : s.drives) {
        if (d.letter == 'C') d.image = "images/C.img";
      }
    });
  }
  Open(root);
  const std::string before = Bytes(image);
  Run(true, false);
  EXPECT_EQ(Bytes(image), before) << "NTFS is never written";
  EXPECT_EQ(BootExecute(),
            (std::vector<std::string>{"autocheck autochk /p \\??\\C:", "autocheck autochk *"}))
      << Log().substr(logFrom_);
  EXPECT_TRUE(ReadRegistryBool("\\software\\talvo\\Corvane\\RebootFlag", "reboot",
                               HKEY_LOCAL_MACHINE, false, false));
  EXPECT_TRUE(
      Logged("Drive checker: C:\\ dsRepairScheduled: Drive Locked: Analysis scheduled for "
             "next restart"));
  EXPECT_TRUE(Logged("Drive checker: Repairs are scheduled for next restart."));

  // autochk ran at the start and left the volume healthy; the next check, in a process of its
  // own, finds the line and takes it out.
  test::makeNtfsImage(image, 16, 2);
  platform::Machine::setCurrent(nullptr);
  const auto check =
      demo::test::runProgram({(test::binaryDir() / "src/tools/demo/nimbrel-check").string(),
                              "drive corruption", root.string()},
                             {}, true);
  EXPECT_EQ(check.status, 0) << check.errors;
  Open(root);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk *"})) << Log();
}

TEST_F(DriveCorruption, OnWindows98TheOwnCheckerFindsAndRepairsADamagedFat32Drive) {
  const fs::path root = dir_ / "machine";
  platform::Machine::open(root);  // the template machine
  const fs::path image = root / "images/D.img";
  fs::create_directories(image.parent_path());
  test::makeFatImage(image, 32, 40960, "-s 1");
  test::populateFat(image, {"DATA/", "DATA/ONE.TXT", "TWO.TXT"});
  // A lost chain of three clusters near the end of the volume.
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t fat = uint64_t{LoadLE<uint16_t>(&boot[14])} * 512;
  const uint64_t fatSize = uint64_t{LoadLE<uint32_t>(&boot[36])} * 512;
  for (uint64_t copy = 0; copy < 2; ++copy) {
    test::patchBytes(image, fat + copy * fatSize + 70000 * 4,
                     {0x71, 0x11, 0x01, 0x00, 0x72, 0x11, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x0F});
  }
  ASSERT_NE(test::run("fsck.fat -n " + test::shellQuote(image) + " >/dev/null 2>&1"), 0);
  {
    auto machine = platform::Machine::open(root);
    machine->update([](platform::MachineState& s) {
      s.os.platformId = 1;
      s.os.major = 4;
      s.os.minor = 10;
      platform::DriveEntry d;
      d.letter = 'D';
      d.image = "images/D.img";
      d.fileSystem = "FAT32";
      d.type = platform::DriveType::Fixed;
      d.totalBytes = 40ULL << 20;
      d.freeBytes = 30ULL << 20;
      s.drives.push_back(d);
    });
  }
  Open(root);
  const std::string before = Bytes(image);
  json analysis = Run(false, true);
  EXPECT_EQ(analysis["problems"], json::parse(R"([{"failedDrive": "D:\\"}])")) << Log();
  EXPECT_TRUE(Logged("Drive checker: D:\\ dsFailed"));
  EXPECT_EQ(Bytes(image), before) << "the analysis leaves the image as it was";

  Run(true, true);
  EXPECT_TRUE(Logged("Drive checker: D:\\ dsRepaired")) << Log().substr(logFrom_);
  EXPECT_EQ(test::run("fsck.fat -n " + test::shellQuote(image) + " >/dev/null 2>&1"), 0);
}

// A FAT32 image of 40 MiB with a few files and a lost chain of three clusters.
void MakeDamagedFat32(const fs::path& image, const std::vector<std::string>& files) {
  fs::create_directories(image.parent_path());
  test::makeFatImage(image, 32, 40960, "-s 1");
  test::populateFat(image, files);
  const auto boot = test::readBytes(image, 0, 512);
  const uint64_t fat = uint64_t{LoadLE<uint16_t>(&boot[14])} * 512;
  const uint64_t fatSize = uint64_t{LoadLE<uint32_t>(&boot[36])} * 512;
  for (uint64_t copy = 0; copy < 2; ++copy) {
    test::patchBytes(image, fat + copy * fatSize + 70000 * 4,
                     {0x71, 0x11, 0x01, 0x00, 0x72, 0x11, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x0F});
  }
}

// What the check reports for a drive it could not repair, could not test or could be fooled
// about: the outcome nimbrel-check shows, the row's line in Common.log, and BootExecute.
TEST_F(DriveCorruption, TheVerdictTellsWhatBecameOfEachDrive) {
  struct Row {
    const char* name;
    bool win98;
    char letter;
    //! The drive's image, made damaged; without it the drive is a folder (no sector view).
    std::function<void(const fs::path&)> image;
    bool repair;
    bool lockHeld;         //!< another writer holds the drive's lock during the run
    bool bootExecuteIsSz;  //!< BootExecute cannot be read as lines (it is never overwritten)
    const char* outcome;   //!< a part of the check's outcome
    const char* logged;    //!< a part of Common.log since the run began
  };
  const std::vector<Row> rows = {
      {"a file name that holds the healthy verdict", true, 'D',
       [](const fs::path& i) {
         MakeDamagedFat32(i, {"The file system was checked and no problems were found.x"});
       },
       false, false, false, "found 1 problem",
       "Drive checker: D:\\ dsFailed: Problems detected:  Repairs are required"},
      {"Windows 98: a system drive that cannot be written", true, 'C',
       [](const fs::path& i) { MakeDamagedFat32(i, {"TWO.TXT"}); }, true, false, false,
       "repaired 0, 1 left", "Drive checker: C:\\ dsFailed: Problems detected:  Unable to repair"},
      {"a lock held elsewhere and BootExecute that cannot be read", false, 'D',
       [](const fs::path& i) { MakeDamagedFat32(i, {"TWO.TXT"}); }, true, true, true,
       "repaired 0, 1 left",
       "Drive checker: D:\\ dsFailed: Unable to schedule analysis or repairs on restart"},
      {"a drive the checker cannot read", false, 'D',
       [](const fs::path& i) {
         MakeDamagedFat32(i, {"TWO.TXT"});
         test::patchBytes(i, 19, {0, 0});
         test::patchBytes(i, 32, {0, 0, 0, 0});
       },
       true, false, false,
       "skipped: not tested: C:\\ Unable to access drive; D:\\ The file system checker could "
       "not read the volume to its end",
       "Drive checker: D:\\ dsSkipped: Not tested:  The file system checker could not read"},
      {"Windows 98: a drive the own checker cannot read", true, 'D',
       [](const fs::path& i) {
         MakeDamagedFat32(i, {"TWO.TXT"});
         test::patchBytes(i, 19, {0, 0});
         test::patchBytes(i, 32, {0, 0, 0, 0});
       },
       true, false, false, "D:\\ The boot sector gives no sector count: the volume cannot be read.",
       "Drive checker: D:\\ dsSkipped: Not tested:  The boot sector gives no sector count"},
      {"a drive without a sector view", false, 'D', nullptr, false, false, false,
       "skipped: not tested: C:\\ Unable to access drive; D:\\ Unable to access drive",
       "Drive checker: 2 hard drives not tested."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir_ / ("verdict" + std::to_string(n++));
    platform::Machine::open(root);  // the template machine: C: a folder
    const std::string imageName = std::string("images/") + row.letter + ".img";
    if (row.image) row.image(root / imageName);
    {
      auto machine = platform::Machine::open(root);
      machine->update([&](platform::MachineState& s) {
        if (row.win98) {
          s.os.platformId = 1;
          s.os.major = 4;
          s.os.minor = 10;
        }
        platform::DriveEntry* d = nullptr;
        for (auto& e : s.drives) {
          if (e.letter == row.letter) d = &e;
        }
        if (d == nullptr) {
          s.drives.emplace_back();
          d = &s.drives.back();
          d->letter = row.letter;
          d->type = platform::DriveType::Fixed;
          d->totalBytes = 40ULL << 20;
          d->freeBytes = 30ULL << 20;
        }
        if (row.image) {
          d->image = imageName;
          d->fileSystem = "FAT32";
        } else {
          d->folder = std::string("drives/") + row.letter;
        }
      });
    }
    if (!row.image) fs::create_directories(root / "drives" / std::string(1, row.letter));
    Open(root);
    const std::string sz = "autocheck autochk *";
    if (row.bootExecuteIsSz) {
      TtalvoRegistry reg(KEY_ALL_ACCESS, false);
      reg.SetRootKey(HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(reg.OpenKey(kSessionManager, true));
      ASSERT_EQ(platform::regSetValue(reg.CurrentKey(), "BootExecute", platform::regtype::Sz,
                                      sz.c_str(), static_cast<uint32_t>(sz.size() + 1)),
                0);
    }
    const std::vector<std::string> bootBefore = BootExecute();
    const std::string before = row.image ? Bytes(root / imageName) : std::string();
    {
      std::unique_ptr<platform::VolumeLock> held;
      if (row.lockHeld) held = platform::VolumeLock::tryAcquire(row.letter);
      ASSERT_EQ(held != nullptr, row.lockHeld);
      Run(row.repair, true);
    }
    EXPECT_NE(lastOutcome_.find(row.outcome), std::string::npos) << lastOutcome_;
    EXPECT_TRUE(Logged(row.logged)) << Log().substr(logFrom_);
    EXPECT_FALSE(Logged("Drive Locked")) << "no drive here is locked by the system";
    EXPECT_FALSE(Logged("No hard drive errors detected."));
    EXPECT_EQ(BootExecute(), bootBefore) << "nothing is scheduled";
    if (row.image) {
      EXPECT_EQ(Bytes(root / imageName), before) << "nothing was written";
    }
    if (row.bootExecuteIsSz) {
      TtalvoRegistry reg(KEY_READ, false);
      reg.SetRootKey(HKEY_LOCAL_MACHINE);
      ASSERT_TRUE(reg.OpenKeyReadOnly(kSessionManager));
      platform::RegValue v;
      ASSERT_EQ(platform::regQueryValue(reg.CurrentKey(), "BootExecute", v), 0);
      EXPECT_EQ(v.type, platform::regtype::Sz) << "a value that is no list is left alone";
    }
    platform::Machine::setCurrent(nullptr);
  }
}

}  // namespace
}  // namespace nimbrel
