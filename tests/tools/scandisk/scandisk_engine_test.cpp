// The drive-check engine: the sector layer's base offset, the walk of the partition tables, the
// physical drives, the volumes of the drive table, the test registry, parameters and the life of
// a test run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "helpers/disk/FATUtils.h"
#include "helpers/disk/disk_fixtures.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/ScanDiskIO.h"
#include "tools/scandisk/ScanDiskManager.h"
#include "tools/scandisk/ScanDiskNtfsVolume.h"
#include "tools/scandisk/ScanDiskTestFat.h"
#include "tools/scandisk/ScanDiskTestNtNaitive.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// ---- Disk images with partition tables ---------------------------------------------------------

struct TEntry {
  // Only these four fields of a 16-byte table entry are filled. The remaining bytes keep what the
  // image already held, which is zero in a freshly grown one.
  uint8_t boot, type;
  // Both are in sectors. What start counts from depends on the entry: the disk's start in the
  // table at sector 0, the table's own sector for a logical drive, the extended partition's start
  // for a link to the next table.
  uint32_t start, count;
};

// A partition table (MBR or EBR) at a sector of a disk image in memory.
void PutTable(std::vector<uint8_t>& disk, uint64_t sector, const std::vector<TEntry>& entries) {
  // Grows the image but never shrinks it, so tables can be put in any order. The new bytes are
  // zero, so a gap between tables carries no signature. This has to come before the pointer below
  // is taken, as a resize may move the data.
  if (disk.size() < (sector + 1) * 512) disk.resize((sector + 1) * 512);
  uint8_t* table = disk.data() + sector * 512;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries begin at byte 446. Four of them end exactly at the signature, 446 + 4 * 16 = 510; a
    // fifth would run past the sector's end.
    uint8_t* e = table + 446 + 16 * i;
    e[0] = entries[i].boot;
    e[4] = entries[i].type;
    StoreLE<uint32_t>(e + 8, entries[i].start);
    StoreLE<uint32_t>(e + 12, entries[i].count);
  }
  // Stored little-endian, so byte 510 is 0x55 and byte 511 is 0xAA. The walk takes a sector
  // without it for no table at all.
  StoreLE<uint16_t>(table + 510, 0xAA55);
}

// The layout the walk's numbering is shown on: a primary FAT16, an empty entry, an extended
// partition with a chain of two logical drives, and a primary NTFS.
std::vector<uint8_t> ChainedDisk() {
  std::vector<uint8_t> disk;
  PutTable(
      disk, 0,
      {{0x80, 0x06, 2048, 4096}, {0, 0, 0, 0}, {0, 0x0F, 8192, 16384}, {0, 0x07, 30000, 2000}});
  // The first logical drive's table: a logical NTFS, then the link to the next table (relative to
  // the extended partition).
  PutTable(disk, 8192, {{0, 0x07, 63, 1000}, {0, 0x05, 2000, 3000}});
  // Sits at 8192 + 2000 = 10192, where the previous table's link leads. Its own link of 4000 is
  // again counted from the extended partition at 8192, not from this table, so the walk goes on to
  // sector 12192.
  PutTable(disk, 10192, {{0, 0x0B, 63, 900}, {0, 0x05, 4000, 100}});
  // 8192 + 4000 holds no table (no signature): the chain ends.
  disk.resize(40000 * 512);
  return disk;
}

// Runs the walk over an image in memory. The default filter of -1 lets entries of every type
// through; another value keeps only that partition type.
std::vector<TPartitionTableEntry> Walk(const std::vector<uint8_t>& disk, int32_t filter = -1) {
  return WalkPartitionTables(
      [&disk](int64_t offset, uint8_t* sector) {
        // A read that would leave the image fails instead of running past the vector. The sign is
        // tested first because a negative offset would turn into a huge unsigned number in the
        // cast.
        if (offset < 0 || static_cast<uint64_t>(offset) + 512 > disk.size()) return false;
        std::memcpy(sector, disk.data() + offset, 512);
        return true;
      },
      512, filter);
}

// The whole table at sector 0 is reported before the chain is followed. There the counter gives 0
// to the FAT16, 1 to the empty entry, 2 to the extended one and 3 to the NTFS. The first logical
// table starts at 5, its link shows 6 without advancing the counter, and its two empty slots use
// up 6 and 7, so the next logical drive is 8.
TEST(PartitionWalk, NumbersPrimaryLogicalAndExtendedEntriesAsTheCounterRuns) {
  struct Expected {
    int32_t partNo;
    uint8_t type;
    bool boot;
    int64_t startSector, sectors;
  };
  // Numbering: every entry that is not extended counts, empty ones too; an extended one only
  // while the counter is at most 4; the logical drives start at 5 at the earliest.
  const std::vector<Expected> expected = {
      {0, 0x06, true, 2048, 4096},         {2, 0x0F, false, 8192, 16384},
      {3, 0x07, false, 30000, 2000},       {5, 0x07, false, 8192 + 63, 1000},
      {6, 0x05, false, 8192 + 2000, 3000}, {8, 0x0B, false, 10192 + 63, 900},
      {9, 0x05, false, 10192 + 4000, 100},
  };
  const auto found = Walk(ChainedDisk());
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].PartNo, expected[i].partNo);
    EXPECT_EQ(found[i].PartitionType, expected[i].type);
    EXPECT_EQ(found[i].BootIndicator, expected[i].boot);
    // Reported offsets are absolute bytes, counted from the table that holds the entry. The last
    // link is therefore listed at 10192 + 4000, although the chain is followed to 8192 + 4000.
    EXPECT_EQ(found[i].StartingOffset, expected[i].startSector * 512);
    EXPECT_EQ(found[i].PartitionLength, expected[i].sectors * 512);
  }
  // A filter keeps the numbering of the whole walk.
  const auto ntfs = Walk(ChainedDisk(), 0x07);
  ASSERT_EQ(ntfs.size(), 2u);
  EXPECT_EQ(ntfs[0].PartNo, 3);
  EXPECT_EQ(ntfs[1].PartNo, 5);
}

TEST(PartitionWalk, StopsAtAMissingSignatureAndAtAChainThatLoops) {
  std::vector<uint8_t> disk(4096, 0);
  EXPECT_TRUE(Walk(disk).empty()) << "no signature: no table";
  // A logical drive's table whose link points back at itself.
  PutTable(disk, 0, {{0, 0x0F, 2, 100}});
  // The link's start of 0 is relative to the extended partition at sector 2, so it leads to this
  // very table. A walk that did not remember where it had been would never end here.
  PutTable(disk, 2, {{0, 0x07, 1, 10}, {0, 0x05, 0, 10}});
  const auto found = Walk(disk);
  // The three are the extended entry at sector 0, the logical drive and the link itself. The link
  // is still listed even though it is not followed again.
  EXPECT_EQ(found.size(), 3u) << "each table once";
}

// ---- The sector layer ------------------------------------------------------------------------

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { InitFoundation(); }
  // The operation table is shared by the whole process, so it is put back after each test to keep
  // replaced entries from reaching the next one.
  void TearDown() override { ResetScanDiskIOTable(); }

  // Writes an image as the backing of a physical drive. The number in the file name is the drive
  // number under which the engine finds it.
  fs::path Disk(uint32_t number, const std::vector<uint8_t>& bytes) {
    const fs::path path = machine_.root() / "disks" / ("disk" + std::to_string(number) + ".img");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  test::DiskMachine machine_;
};

// The base offset is one shared value and not part of a handle: opening a device sets it for the
// reads that follow. Hence the physical drive is closed before the volume is opened.
TEST_F(Engine, TheBaseOffsetFollowsTheDeviceLastOpened) {
  std::vector<uint8_t> disk(4 << 20, 0);
  disk[1048576] = 0xAB;  // byte 1 MiB of physical drive 1
  Disk(0, std::vector<uint8_t>(512, 0));
  Disk(1, disk);
  const fs::path image = machine_.addImageDrive('D', "d.img", "FAT16");
  test::makeFatImage(image, 16, 32768);

  uint8_t sector[512];
  // The arguments are drive number, base offset in bytes, read-only and retries. With base
  // 1048576, a read of sector 0 lands on byte 1048576, which is sector 2048 of the drive.
  TDriveHandle drive = OpenPhysicalDriveHandle(1, 1048576, true, 1);
  ASSERT_TRUE(drive);
  EXPECT_EQ(PartitionBaseOffset(), 1048576);
  ASSERT_TRUE(ReadDriveSectors(drive.get(), 1, sector, 3, 0));
  EXPECT_EQ(sector[0], 0xAB) << "sector 0 is the partition's start";
  EXPECT_FALSE(OpenPhysicalDriveHandle(1, 0, false, 1)) << "physical drives are read-only";
  CloseDriveHandle(drive, 1);

  // Drives count from A: as 0, so 3 is the D: image made above.
  TDriveHandle volume = OpenVolumeHandle(3, true, 1);
  ASSERT_TRUE(volume);
  EXPECT_EQ(PartitionBaseOffset(), 0) << "a volume resets the base";
  ASSERT_TRUE(ReadDriveSectors(volume.get(), 1, sector, 1, 0));
  EXPECT_EQ(LoadLE<uint16_t>(sector + 510), 0xAA55) << "the volume's own boot sector";
  EXPECT_TRUE(ReadDriveSectors(volume.get(), 0, sector, 1, 5)) << "a count of 0 moves nothing";
  EXPECT_FALSE(ReadDriveSectors(volume.get(), 1, sector, 0, 0)) << "no retries: no attempt";
  EXPECT_FALSE(ReadDriveSectors(volume.get(), 1, sector, 3, 1 << 30)) << "past the end";
  EXPECT_FALSE(WriteDriveSectors(volume.get(), 1, sector, 1, 0)) << "opened read-only";
  EXPECT_FALSE(OpenVolumeHandle(3, true, 0)) << "no retries: no attempt";
}

TEST_F(Engine, HardDrivesAreEnumeratedUpToTheFirstNumberMissing) {
  const std::vector<uint8_t> chained = ChainedDisk();
  Disk(0, chained);
  Disk(2, chained);  // after the gap at 1: never reached
  THardDrives drives;
  ASSERT_EQ(drives.Count(), 1);
  THardDrive& drive = drives[0];
  EXPECT_EQ(drive.Name, "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(drive.Geometry.BytesPerSector, 512u);
  ASSERT_EQ(drive.Partitions.size(), 7u);
  // The list index is not the partition number: empty entries are left out of the list but still
  // counted, so the fourth item carries number 5.
  EXPECT_EQ(drive.Partitions[3]->PartNo, 5);
  EXPECT_EQ(drive.Partitions[3]->HardDrive, &drive);
  EXPECT_EQ(drive.Partitions[1]->BootSector[510], 0x55) << "the first EBR is read as boot sector";
}

TEST_F(Engine, VolumesAreTheDrivesOfRegisteredFileSystemsThatCanBeOpened) {
  test::makeFatImage(machine_.addImageDrive('D', "d.img", "FAT32"), 32, 40000);
  test::makeNtfsImage(machine_.addImageDrive('E', "e.img", "NTFS"), 8, 1);
  test::makeFatImage(machine_.addImageDrive('F', "f.img", "FAT16", platform::DriveType::Removable),
                     16, 32768);
  test::makeFatImage(machine_.addImageDrive('G', "g.img", "FAT16", platform::DriveType::CdRom), 16,
                     32768);
  machine_.addImageDrive('H', "h.img", "exFAT");
  TScandiskManager manager;
  manager.InitializeObjects();
  std::map<std::string, TCustomVolume*> volumes;
  for (int32_t i = 0; i < manager.VolumeCount(); ++i) {
    // Keyed by root path, so the checks below do not depend on the order in which the manager
    // lists its volumes.
    volumes[manager.GetVolume(i)->GetRootPath()] = manager.GetVolume(i);
  }
  // C: is a folder (its device cannot be opened: no volume is made), G: a CD-ROM, H: exFAT.
  EXPECT_EQ(volumes.size(), 3u);
  // Looking up a missing key adds a null entry to the map, so the size has to be checked before
  // this line. A missing volume then shows up as a null pointer.
  auto* fat = dynamic_cast<TFatVolume*>(volumes["D:\\"]);
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(fat->Kind, TKind::fat32);
  EXPECT_EQ(fat->SBR[510], 0x55);
  EXPECT_EQ(fat->BytesPerSect, 512u);
  EXPECT_GT(fat->FreeClusters, 0u);
  auto* ntfs = dynamic_cast<TNtfsVolume*>(volumes["E:\\"]);
  ASSERT_NE(ntfs, nullptr);
  EXPECT_EQ(ntfs->VolumeData.BytesPerCluster, 4096u);
  EXPECT_EQ(std::memcmp(ntfs->SBR.SystemID, "NTFS    ", 8), 0);
  EXPECT_EQ(dynamic_cast<TFatVolume*>(volumes["F:\\"])->Kind, TKind::fat16);
}

// ---- Registry, parameters and runs -------------------------------------------------------------

TEST_F(Engine, TestsAreFoundByNameInAnyCaseWithTheirDefaultParameters) {
  // Has to run before the registry is read, as it makes sure that the tests are registered.
  EnsureScanDiskStartup();
  TTestCaseManager& registry = TestCaseManager();
  ASSERT_EQ(registry.Count(), 2);
  EXPECT_EQ(registry.Strings(0), "FAT TEST");
  EXPECT_EQ(registry.Strings(1), "NT NATIVE TEST");
  TScandiskManager manager;
  TFatVolume fat("FAT32", 3, 3, "", 0, 0);
  TNtfsVolume ntfs("NTFS", 4, 3, "", 0, 0);
  EXPECT_TRUE(registry.Supported("fat test", &fat));
  EXPECT_FALSE(registry.Supported("Fat Test", &ntfs));
  EXPECT_TRUE(registry.Supported("nt native TEST", &fat)) << "any registered volume";
  TPartition partition;
  // A partition has no file system name to go by, so support is decided from its boot sector,
  // which is still blank here.
  EXPECT_FALSE(registry.Supported("FAT Test", &partition));
  // Byte 54 is where a FAT12 or FAT16 boot sector keeps its type text, eight characters padded
  // with spaces and without a terminator.
  std::memcpy(partition.BootSector.data() + 54, "FAT16   ", 8);
  EXPECT_TRUE(registry.Supported("FAT Test", &partition));
  try {
    registry.Instantiate(&manager, "Surface Test", "test...", &fat, nullptr, TLogLevel::llError);
    ADD_FAILURE() << "an unknown test";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Test ID=Surface Test");
  }

  auto test =
      registry.Instantiate(&manager, "fat TEST", "test...", &fat, nullptr, TLogLevel::llError);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->Flags(), TTestFlags{TTestFlag::tfReadOnly});
  EXPECT_EQ(test->Params().Count(), 40);
  // Two rows are named "Verbose": by name the first (row 5) is found.
  test->Params().ParamByName("verbose").SetBoolean(true);
  // Rows are counted from 1 in the comment above but indexed from 0 here: index 4 is row 5, which
  // was set, and index 37 is the other "Verbose", which has to stay untouched.
  EXPECT_TRUE(test->Params()[4].AsBoolean());
  EXPECT_FALSE(test->Params()[37].AsBoolean());
  // The length is given because the value contains a zero byte; built from the literal alone, the
  // string would end after three characters.
  EXPECT_EQ(test->Params().ParamByName("Write Test@Pattern Chars").AsString(),
            std::string("\xA5\x0F\xF0\x00\xFF", 5));
  EXPECT_EQ(test->Params().ParamByName("IO Retries").AsInteger(), 3);
  EXPECT_EQ(NtNativeTestDefaultParams().Count(), 4);
  EXPECT_EQ(test->GetStatus(), "Not Started");
}

// A test whose Execute does what the test body says.
class TScriptedTest : public TCustomTest {
 public:
  // A function-local static, so the reference handed to the base class stays valid for as long as
  // any test object lives. Create is null because these tests are constructed directly and never
  // through the registry.
  static const TTestClass& Class() {
    static const TTestClass cls{.Name = "Scripted",
                                .Flags = {},
                                .Supported = [](TScanDiskObject*) { return true; },
                                .DefaultParams = [] { return nullptr; },
                                .Create = nullptr};
    return cls;
  }
  TScriptedTest(TScandiskManager* manager, TScanDiskObject* subject,
                std::function<bool(TScriptedTest&)> body)
      : TCustomTest(manager, "test...", subject, nullptr, TLogLevel::llError, Class()),
        body_(std::move(body)) {}

 protected:
  bool Execute() override { return body_(*this); }

 private:
  // The bodies capture locals of the test function by reference, so those locals have to be
  // declared before the test object and outlive its run.
  std::function<bool(TScriptedTest&)> body_;
};

TEST_F(Engine, ARunEndsCompleteOrFailedAndACancelledStepStillCompletes) {
  TScandiskManager manager;
  TFatVolume subject("FAT32", 3, 3, "", 0, 0);
  std::vector<std::string> events;
  manager.OnStart = [&](TCustomTest*, const std::string&) { events.push_back("start"); };
  manager.OnCancel = [&](TCustomTest*, const std::string&) { events.push_back("cancel"); };
  manager.OnComplete = [&](TCustomTest*, const std::string&, bool done) {
    events.push_back(done ? "complete true" : "complete false");
  };
  manager.OnFailure = [&](TCustomTest*, const std::string&) { events.push_back("failure"); };
  manager.OnStep = [](TCustomTest*, bool& cancel) { cancel = true; };

  // OnStep asks to cancel, so DoStep returns false and the body passes that on as its result. The
  // run still ends in tsComplete; only the false given to OnComplete and the status text tell that
  // it was cut short.
  TScriptedTest stepped(&manager, &subject, [](TScriptedTest& t) { return t.DoStep(); });
  stepped.Cancel();  // a synchronous test: no effect, no event
  stepped.Start(false);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "cancel", "complete false"}));
  EXPECT_EQ(stepped.StatusText(), "Canceled");
  EXPECT_EQ(stepped.State(), TTestState::tsComplete);
  EXPECT_EQ(stepped.GetStatus(), "Complete");
  EXPECT_THROW(stepped.Start(false), EAssertionFailed) << "a test runs once";

  // An exception from a handler outside the test's own protection fails the run.
  events.clear();
  manager.OnStart = [](TCustomTest*, const std::string&) { throw std::runtime_error("boom"); };
  TScriptedTest failing(&manager, &subject, [](TScriptedTest&) { return true; });
  failing.Start(false);
  // The replaced OnStart records nothing, and a failed run raises OnFailure in place of
  // OnComplete, so a single event is left.
  EXPECT_EQ(events, (std::vector<std::string>{"failure"}));
  EXPECT_EQ(failing.State(), TTestState::tsFailed);
  EXPECT_EQ(failing.StatusText(), "Exception=std::runtime_error ProgressStatus=boom");
}

TEST_F(Engine, AnAsynchronousTestRunsOnTheWorkerAndPausesAtItsSteps) {
  TScandiskManager manager;
  TFatVolume subject("FAT32", 3, 3, "", 0, 0);
  std::atomic<int> steps{0};
  // Holds the worker ahead of its first step until the main thread has called Pause. Without it,
  // the steps could be over before the pause took hold.
  std::atomic<bool> go{false};
  std::thread::id ranOn;
  TScriptedTest test(&manager, &subject, [&](TScriptedTest& t) {
    ranOn = std::this_thread::get_id();
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 3; ++i) {
      // A paused test blocks inside this call, and the count goes up only after it returns. A body
      // that never stepped could not be paused.
      t.DoStep();
      ++steps;
    }
    return true;
  });
  test.Start(true);
  test.Pause();
  // The state changes at once, although the worker is still looping on the gate and has not
  // reached a step.
  EXPECT_EQ(test.State(), TTestState::tsPaused);
  go = true;
  EXPECT_EQ(test.Wait(std::chrono::milliseconds(100)), TWaitResult::wrTimeout);
  EXPECT_EQ(steps, 0) << "held at its first step";
  test.Resume();
  EXPECT_EQ(test.Wait(std::chrono::seconds(10)), TWaitResult::wrSignaled);
  EXPECT_EQ(steps, 3);
  // The thread id is a plain variable, so it is read only after Wait has signaled the end of the
  // run.
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(test.State(), TTestState::tsComplete);
}

TEST_F(Engine, OnlyAnAdministratorMayCheckDrivesOnTheNtFamily) {
  // Has to come before the manager is made, since its constructor is what checks the right and
  // throws.
  machine_.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  try {
    TScandiskManager manager;
    ADD_FAILURE() << "made without administrator rights";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Must Be Administrator");
  }
}

}  // namespace
}  // namespace nimbrel
