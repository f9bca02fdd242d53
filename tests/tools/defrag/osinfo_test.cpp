// The Windows version classes and the facts of a volume as the cluster map reads them.
#include "tools/defrag/talvoosinfo.h"

#include <gtest/gtest.h>

#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

// Checks how platform, major and minor number become a version class, and how TtalvoOSInfo reports
// the current machine and one volume at a time. The machine tests change the simulated system
// first and then make the object, which takes its version from that state. GetVolumeInfo fills the
// same object again on each call, so the tests also check what is left after a drive that does not
// exist.
TEST(OsInfo, VersionClasses) {
  struct Case {
    uint32_t platform, major, minor;
    TOsVer expected;
  };
  const Case cases[] = {
      {1, 4, 0, TOsVer::vWin95},
      {1, 4, 10, TOsVer::vWin98},
      {1, 4, 90, TOsVer::vWinMe},
      {2, 3, 51, TOsVer::vWinNT351},
      {2, 4, 0, TOsVer::vWinNT40},
      {2, 5, 0, TOsVer::vWin2000},
      {2, 5, 1, TOsVer::vWinXP},
      {2, 5, 2, TOsVer::vWin2003},
      {2, 6, 0, TOsVer::vWinVista},
      {2, 6, 1, TOsVer::vWin7},
      // Windows 8, 8.1 and 10 take the newest NT class, not the zero value of Windows 95.
      {2, 6, 2, TOsVer::vWin7},
      {2, 6, 3, TOsVer::vWin7},
      {2, 10, 0, TOsVer::vWin7},
      {0, 3, 1, TOsVer::vWin95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.major << "." << c.minor);
    EXPECT_EQ(ClassifyOsVersion(c.platform, c.major, c.minor), c.expected);
  }
}

class OsInfoMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder becomes the current machine before InitFoundation and before a test changes its
    // state.
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  void TearDown() override { platform::Machine::setCurrent(nullptr); }
  test::TempDir dir_;
};

TEST_F(OsInfoMachine, VersionRecordOfTheMachine) {
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    s.os.platformId = 2;
    s.os.major = 10;
    s.os.minor = 0;
    s.os.build = 19045;
    s.os.csdVersion = std::string(200, 'S');
  }));
  TtalvoOSInfo nt;
  EXPECT_EQ(nt.OsVersion(), TOsVer::vWin7);
  EXPECT_EQ(nt.BuildNumber(), 0);  // the build is kept on the 9x platform only
  EXPECT_EQ(nt.MajorVersion(), 10u);
  // The 200 characters are cut to 128, the length of the service pack field in the Windows version
  // record.
  EXPECT_EQ(nt.ServPack().size(), 128u);
  // Before a volume has been read the size is -1, which keeps unknown apart from a full volume
  // with 0 bytes free.
  EXPECT_EQ(nt.FreeSpace(), -1);

  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    s.os.platformId = 1;
    s.os.major = 4;
    s.os.minor = 10;
    s.os.build = 2222;
    s.os.csdVersion = " A ";
  }));
  // A second object is made for the changed machine; nt keeps the version it was made with.
  TtalvoOSInfo win98;
  EXPECT_EQ(win98.OsVersion(), TOsVer::vWin98);
  EXPECT_EQ(win98.BuildNumber(), 2222);
  // The spaces around the text are kept.
  EXPECT_EQ(win98.ServPack(), " A ");
}

TEST_F(OsInfoMachine, VolumeFacts) {
  constexpr uint64_t kBig = uint64_t{6} << 40;  // 6 TB: past every 32-bit count
  ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
    platform::DriveEntry cd;
    cd.letter = 'E';
    cd.folder = "drives/E";
    cd.type = platform::DriveType::CdRom;
    cd.fileSystem = "CDFS";
    cd.totalBytes = 700u << 20;
    cd.freeBytes = 0;
    // The second drive starts as a copy of the first, so each field that must differ is set again
    // below.
    platform::DriveEntry exfat = cd;
    exfat.letter = 'F';
    exfat.folder = "drives/F";
    exfat.type = platform::DriveType::Removable;
    exfat.fileSystem = "exFAT";
    exfat.totalBytes = kBig;
    exfat.freeBytes = kBig / 3;
    s.drives.push_back(cd);
    s.drives.push_back(exfat);
  }));
  // The drive entries name these folders relative to the machine folder, so they are created
  // before the volumes are read.
  std::filesystem::create_directories(dir_.path() / "drives/E");
  std::filesystem::create_directories(dir_.path() / "drives/F");
  // The 9x path of old: sizes are 64-bit there too.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    s.os.platformId = 1;
    s.os.major = 4;
    s.os.minor = 0;
    s.os.build = 950;
  }));
  TtalvoOSInfo info;
  ASSERT_EQ(info.OsVersion(), TOsVer::vWin95);

  EXPECT_TRUE(info.GetVolumeInfo("E:\\"));
  EXPECT_EQ(info.FileSystem(), TFileSys::fsCDFS);
  EXPECT_EQ(info.TotalSpace(), int64_t{700} << 20);

  EXPECT_TRUE(info.GetVolumeInfo("F:\\"));
  // A file system without a class of its own is not a failure: the call succeeds and the sizes are
  // filled in. A third of 6 TB is exactly 2 TB free.
  EXPECT_EQ(info.FileSystem(), TFileSys::fsUnknown);
  EXPECT_EQ(info.TotalSpace(), static_cast<int64_t>(kBig));
  EXPECT_EQ(info.FreeSpace(), static_cast<int64_t>(kBig / 3));

  EXPECT_TRUE(info.GetVolumeInfo("C:\\"));
  EXPECT_EQ(info.FileSystem(), TFileSys::fsNTFS);
  EXPECT_GT(info.TotalSpace(), 0);

  // A failed call clears the facts of C read just before, so no caller can take them for those of
  // Q.
  EXPECT_FALSE(info.GetVolumeInfo("Q:\\"));
  EXPECT_EQ(info.FileSystem(), TFileSys::fsUnknown);
  EXPECT_EQ(info.FreeSpace(), -1);
  EXPECT_EQ(info.TotalSpace(), -1);
}

TEST(OsInfo, FileSystemNames) {
  EXPECT_EQ(FileSysOfName("NTFS"), TFileSys::fsNTFS);
  EXPECT_EQ(FileSysOfName("FAT12"), TFileSys::fsFAT12);
  // The plain name FAT stands for the 16-bit kind; the other two kinds carry their number in the
  // name.
  EXPECT_EQ(FileSysOfName("FAT"), TFileSys::fsFAT16);
  EXPECT_EQ(FileSysOfName("FAT32"), TFileSys::fsFAT32);
  EXPECT_EQ(FileSysOfName("CDFS"), TFileSys::fsCDFS);
  EXPECT_EQ(FileSysOfName("ntfs"), TFileSys::fsUnknown);  // names map exactly
  EXPECT_EQ(FileSysOfName("UDF"), TFileSys::fsUnknown);
}

}  // namespace
}  // namespace nimbrel
