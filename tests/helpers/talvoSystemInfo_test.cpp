/*
 * Checks version detection, account flags, memory status, drive formats, icons, taskbar geometry,
 * GUID text and message pumping against a simulated machine instead of the real one. A typical
 * test edits the machine state through an update callback, calls the helper and compares its
 * outputs with fixed values. Helpers that depend on the Windows version need InitSystemInfo after
 * the edit, which is why setOs does both; drive, memory and screen edits are followed directly by
 * the call. The drive and window fixtures build on the same base fixture, while boot-sector
 * parsing, GUID and pump tests use no fixture.
 */
#include "helpers/talvoSystemInfo.h"

#include <array>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/talvoSystemTools.h"
#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/current_machine.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

using enum TOSVersion;

// One simulated Windows version and the enum value it must map to. The csd text matters as well as
// the numbers: platform 1, version 4.0 is osWin95 with " A" but osWin95OSR2 with " B" or " C".
struct VersionRow {
  uint32_t platformId, major, minor, productType;
  const char* csd;
  TOSVersion expected;
};

// Every row of the version table, with the product types and service-pack letters that decide.
const VersionRow kVersionRows[] = {
    {0, 3, 10, 1, "", osWin32s},
    {1, 4, 0, 1, "", osWin95},
    {1, 4, 0, 1, " A", osWin95},
    {1, 4, 0, 1, " B", osWin95OSR2},
    {1, 4, 0, 1, " C", osWin95OSR2},
    {1, 4, 10, 1, "", osWin98},
    {1, 4, 10, 1, " A ", osWin98SE},
    {1, 4, 90, 1, "", osWinME},
    {1, 5, 0, 1, "", osUnknown},
    {2, 10, 0, 1, "", osWin10},
    {2, 10, 0, 3, "", osWin10},
    {2, 6, 4, 1, "", osWin10},
    {2, 6, 4, 3, "", osWin10},
    {2, 6, 3, 1, "", osWin81},
    {2, 6, 3, 3, "", osUnknown},  // Server 2012 R2
    {2, 6, 2, 1, "", osWin8},
    {2, 6, 2, 3, "", osUnknown},  // Server 2012
    {2, 6, 1, 1, "Service Pack 1", osWin7},
    {2, 6, 1, 2, "", osUnknown},  // Server 2008 R2 (domain controller)
    {2, 6, 1, 3, "", osUnknown},
    {2, 6, 0, 1, "", osWinVista},
    {2, 6, 0, 3, "", osWinServer2008},
    {2, 5, 2, 1, "", osWinXP},  // XP x64
    {2, 5, 2, 3, "", osWinServer2003},
    {2, 5, 1, 1, "Service Pack 3", osWinXP},
    {2, 5, 1, 3, "", osWinXP},
    {2, 5, 0, 1, "", osWin2000},
    {2, 4, 0, 1, "", osWinNT},
    {2, 3, 51, 1, "", osWinNT},
    {2, 6, 5, 1, "", osUnknown},
    {2, 11, 0, 1, "", osUnknown},
    {3, 6, 1, 1, "", osUnknown},
};

// Base fixture. GoogleTest constructs a new one for each test, so every test starts with its own
// machine_ and its edits are not carried over through that member.
class SystemInfoTest : public ::testing::Test {
 protected:
  // Writes the row into the machine and re-initialises the helpers. Other state that the
  // initialisation may depend on, such as the account flags, has to be set before this call.
  void setOs(const VersionRow& row, bool is64Bit) {
    machine_.machine().update([&](platform::MachineState& s) {
      s.os.platformId = row.platformId;
      s.os.major = row.major;
      s.os.minor = row.minor;
      s.os.productType = row.productType;
      s.os.csdVersion = row.csd;
      s.os.is64Bit = is64Bit;
    });
    // Must follow the update: the version queries are expected to reflect the new row only once
    // initialisation has run on it.
    InitSystemInfo();
  }
  test::CurrentMachine machine_;
};

// The derived predicates are checked against the enum's ordering, so inserting or reordering
// TOSVersion values can change what these comparisons demand.
TEST_F(SystemInfoTest, VersionTableFromMachineJsonEveryRow) {
  for (const VersionRow& row : kVersionRows) {
    setOs(row, true);
    SCOPED_TRACE(testing::Message() << row.platformId << " " << row.major << "." << row.minor
                                    << " type " << row.productType << " '" << row.csd << "'");
    EXPECT_EQ(GetOSVersion(), row.expected);
    const bool fromXP = row.expected >= osWinXP;
    // Each row in this loop is set up as 64-bit, so a false result here comes from the version
    // alone, not from the machine's flag.
    EXPECT_EQ(IsWindows64Bit(), fromXP) << "only determined from XP on";
    EXPECT_EQ(IsWinNTFamily(), row.expected >= osWinNT351);
    EXPECT_EQ(IsVistaOrLater(), row.expected >= osWinVista);
    EXPECT_EQ(IsWin7OrLater(), row.expected >= osWin7);
    // Compared with the raw major number, not the mapped value: 6.3 with product type 3 maps to
    // osUnknown, yet must still count as NT 6 or later.
    EXPECT_EQ(IsNT6OrLater(), row.major >= 6);
  }
  // The loop covers only 64-bit machines; this is the counter-case, a version that does determine
  // bitness on a 32-bit machine.
  setOs({2, 6, 1, 1, "Service Pack 1", osWin7}, false);
  EXPECT_FALSE(IsWindows64Bit());
  // Pins the numeric values, so adding an enumerator ahead of these two is noticed.
  EXPECT_EQ(static_cast<int>(osWin10), 17);
  EXPECT_EQ(static_cast<int>(TDriveFormat::dfExFAT), 9);
}

// Shows which source decides. On Windows 98 HasAdminRights is true although isAdmin is false,
// while IsUserAdmin stays false. On Windows 7 the system flag follows runningAsSystem and ignores
// the SID; on XP it follows the SID and ignores runningAsSystem. The XP comparison disregards case
// and accepts S-1-5-18 and S-1-5-19 but not S-1-5-20.
TEST_F(SystemInfoTest, AdminAndSystemAccountFlags) {
  struct Case {
    VersionRow os;
    bool isAdmin, runningAsSystem;
    const char* sid;
    bool hasAdmin, userAdmin, system;
  };
  const Case cases[] = {
      {{1, 4, 10, 1, "", osWin98}, false, false, "S-1-5-21-1", true, false, false},
      {{2, 6, 1, 1, "", osWin7}, true, false, "S-1-5-18", true, true, false},
      {{2, 6, 1, 1, "", osWin7}, false, true, "S-1-5-21-1", false, false, true},
      {{2, 5, 1, 1, "", osWinXP}, false, true, "S-1-5-21-1", false, false, false},
      {{2, 5, 1, 1, "", osWinXP}, true, false, "s-1-5-18", true, true, true},
      {{2, 5, 1, 1, "", osWinXP}, true, false, "S-1-5-19", true, true, true},
      {{2, 5, 1, 1, "", osWinXP}, true, false, "S-1-5-20", true, true, false},
  };
  for (const Case& c : cases) {
    machine_.machine().update([&](platform::MachineState& s) {
      s.isAdmin = c.isAdmin;
      s.runningAsSystem = c.runningAsSystem;
      s.userSid = c.sid;
    });
    // Comes after the account fields are written, so initialisation sees the version and the
    // account of the same case.
    setOs(c.os, true);
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(HasAdminRights(), c.hasAdmin);
    EXPECT_EQ(IsUserAdmin(), c.userAdmin);
    EXPECT_EQ(IsSystemAccount(), c.system);
    EXPECT_EQ(RunningAsSystemAccount(), c.system);
  }
}

TEST_F(SystemInfoTest, MemoryStatusComesFromTheMachine) {
  machine_.machine().update([](platform::MachineState& s) {
    s.memory.memoryLoad = 71;
    s.memory.totalPhys = 8ULL << 30;
    s.memory.availPhys = 1ULL << 30;
  });
  TMemoryStatusEx status;
  GetMemoryStatus(status);
  // The Win32 structure has two 4-byte fields followed by seven 8-byte ones: 8 + 56 = 64.
  EXPECT_EQ(status.dwLength, 64u);
  EXPECT_EQ(status.dwMemoryLoad, 71u);
  EXPECT_EQ(status.ullTotalPhys, 8ULL << 30);
  EXPECT_EQ(status.ullAvailPhys, 1ULL << 30);
  // The page file size was not edited above, so the machine's default must come through unchanged.
  EXPECT_EQ(status.ullTotalPageFile, platform::MemoryStatus{}.totalPageFile);
}

//! A FAT16 boot sector with the given number of data clusters of one 512-byte sector.
std::array<uint8_t, 512> fatBootSector(uint32_t clusters) {
  std::array<uint8_t, 512> b{};
  std::memcpy(&b[3], "MSDOS5.0", 8);
  b[11] = 0x00;
  b[12] = 0x02;  // 512 bytes per sector
  b[13] = 1;     // sectors per cluster
  b[14] = 1;     // reserved sectors
  b[16] = 2;     // FATs
  b[17] = 0x00;
  b[18] = 0x02;  // 512 root entries = 32 sectors
  // Reserved sector, two FATs of 16 sectors, the root directory and the data: 65 + clusters. For
  // 4086 clusters that is 4151, or 0x1037, stored low byte first as 0x37, 0x10. The field has 16
  // bits, so clusters must not exceed 65470.
  const uint32_t total = 1 + 2 * 16 + 32 + clusters;
  b[19] = static_cast<uint8_t>(total & 0xFF);
  b[20] = static_cast<uint8_t>(total >> 8);
  b[22] = 16;  // sectors per FAT
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Adds a configurable drive D: to the base fixture. The volume figures come from the drive entry,
// the cluster geometry from the optional boot-sector image.
class DriveFormatTest : public SystemInfoTest {
 protected:
  //! Drive D: with a folder, the given file-system name and optionally a boot-sector image.
  void setDrive(const std::string& fileSystem, const std::array<uint8_t, 512>* boot = nullptr) {
    std::string image;
    if (boot) {
      image = "images/D.img";
      test::writeFile(machine_.root() / image,
                      std::string(reinterpret_cast<const char*>(boot->data()), boot->size()));
    }
    std::filesystem::create_directories(machine_.root() / "drives" / "D");
    machine_.machine().update([&](platform::MachineState& s) {
      // Removes an earlier D: entry first, so tests can call this in a loop without leaving two
      // drives with the same letter.
      std::erase_if(s.drives, [](const platform::DriveEntry& d) { return d.letter == 'D'; });
      platform::DriveEntry d;
      d.letter = 'D';
      d.folder = "drives/D";
      d.image = image;
      d.fileSystem = fileSystem;
      d.totalBytes = 2'000'000;
      d.freeBytes = 500'000;
      s.drives.push_back(d);
    });
  }
};

// Names are matched by exact spelling: "ntfs" falls through to dfRAW, while exFAT is accepted in
// two spellings and UDF shares the CDFS value. Plain "FAT" is absent because its result also
// depends on the cluster count, tested separately.
TEST_F(DriveFormatTest, FileSystemNamesMapToFormats) {
  struct Case {
    const char* name;
    TDriveFormat format;
  };
  const Case cases[] = {
      {"NTFS", TDriveFormat::dfNTFS},   {"FAT12", TDriveFormat::dfFAT12},
      {"FAT32", TDriveFormat::dfFAT32}, {"CDFS", TDriveFormat::dfCDFS},
      {"UDF", TDriveFormat::dfCDFS},    {"exFAT", TDriveFormat::dfExFAT},
      {"EXFAT", TDriveFormat::dfExFAT}, {"ntfs", TDriveFormat::dfRAW},
      {"ReFS", TDriveFormat::dfRAW},
  };
  for (const Case& c : cases) {
    setDrive(c.name);
    // Starts at a value that no case expects, so a call that leaves the format untouched cannot
    // pass.
    TDriveFormat format = TDriveFormat::dfUnknown;
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    int32_t bytesPerCluster = 0;
    ASSERT_TRUE(GetDriveFormat("D:\\", format, freeBytes, bytesPerCluster, totalBytes)) << c.name;
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(freeBytes, 500'000);
    EXPECT_EQ(totalBytes, 2'000'000);
  }
}

TEST_F(DriveFormatTest, FatWithAtMost4086ClustersIsFat12) {
  // Both sides of the limit are covered: 4085 and 4086 give FAT12, 4087 and 60000 give FAT16. The
  // volume name is "FAT" each time, so only the boot sector can make the difference.
  for (uint32_t clusters : {4085u, 4086u, 4087u, 60000u}) {
    const auto boot = fatBootSector(clusters);
    setDrive("FAT", &boot);
    TDriveFormat format = TDriveFormat::dfUnknown;
    int64_t freeBytes = 0;
    int64_t totalBytes = 0;
    int32_t bytesPerCluster = 0;
    ASSERT_TRUE(GetDriveFormat("D:\\", format, freeBytes, bytesPerCluster, totalBytes));
    EXPECT_EQ(format, clusters <= 4086 ? TDriveFormat::dfFAT12 : TDriveFormat::dfFAT16) << clusters;
    EXPECT_EQ(bytesPerCluster, 512);
  }
  // Uses the drive left by the last loop pass. A full file path is accepted, and the file itself
  // need not exist.
  EXPECT_EQ(GetClusterSize(R"(D:\some\file.txt)"), 512u);
}

TEST_F(DriveFormatTest, FailedVolumeLeavesMinusOneAndEmptyName) {
  std::string name = "old";
  int64_t freeBytes = 0;
  int64_t totalBytes = 0;
  // An arbitrary marker, so the check below can tell "left alone" from "reset to zero or -1".
  int32_t bytesPerCluster = 77;
  EXPECT_FALSE(GetVolumeSpaceInfo("Q:\\", name, freeBytes, bytesPerCluster, totalBytes));
  EXPECT_EQ(name, "");
  EXPECT_EQ(freeBytes, -1);
  EXPECT_EQ(totalBytes, -1);
  EXPECT_EQ(bytesPerCluster, 77) << "untouched when the volume information fails";
  // On failure the format keeps the caller's value, so callers must check the return value before
  // using it.
  TDriveFormat format = TDriveFormat::dfDevice;
  EXPECT_FALSE(GetDriveFormat("Q:\\", format, freeBytes, bytesPerCluster, totalBytes));
  EXPECT_EQ(format, TDriveFormat::dfDevice);
  EXPECT_EQ(GetClusterSize("Q:\\x"), 0u);
  EXPECT_GT(GetClusterSize("C:\\"), 0u) << "a folder drive: the cluster of its file system";
}

// Parses byte buffers directly, without a machine or a drive. An empty result means the sector was
// refused.
TEST(BootSectorGeometry, ReadsFatNtfsAndExfatAndRefusesNonsense) {
  auto fat = fatBootSector(4086);
  auto g = ParseBootSectorGeometry(fat.data(), fat.size());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->totalClusters, 4086u);
  EXPECT_FALSE(ParseBootSectorGeometry(fat.data(), 511)) << "too few bytes";

  std::array<uint8_t, 512> ntfs{};
  std::memcpy(&ntfs[3], "NTFS    ", 8);
  ntfs[12] = 0x02;
  ntfs[13] = 8;
  ntfs[0x28] = 0x00;
  // Little-endian sector count: 0x1000 is 4096, and at 8 sectors per cluster this gives the 512
  // clusters expected below.
  ntfs[0x29] = 0x10;  // 4096 sectors
  g = ParseBootSectorGeometry(ntfs.data(), ntfs.size());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->sectorsPerCluster, 8u);
  EXPECT_EQ(g->totalClusters, 512u);
  // Read as a signed byte this is -12, and a negative value means a power of two: 2^12 = 4096
  // sectors. Taken as unsigned it would be 244.
  ntfs[13] = 0xF4;  // 2^12 sectors per cluster
  EXPECT_EQ(ParseBootSectorGeometry(ntfs.data(), ntfs.size())->sectorsPerCluster, 4096u);

  std::array<uint8_t, 512> exfat{};
  std::memcpy(&exfat[3], "EXFAT   ", 8);
  exfat[92] = 100;
  // exFAT stores both sizes as exponents: 2^9 = 512 bytes per sector and 2^3 = 8 sectors per
  // cluster, so 4096 bytes per cluster.
  exfat[108] = 9;
  exfat[109] = 3;
  g = ParseBootSectorGeometry(exfat.data(), exfat.size());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytesPerSector * g->sectorsPerCluster, 4096u);
  // The cluster would be 2^(9 + 30) = 2^39 bytes, which does not fit in 32 bits; the parser must
  // refuse it.
  exfat[109] = 30;
  EXPECT_FALSE(ParseBootSectorGeometry(exfat.data(), exfat.size()));

  auto bad = fatBootSector(10);
  bad[13] = 3;  // not a power of two
  EXPECT_FALSE(ParseBootSectorGeometry(bad.data(), bad.size()));
  bad = fatBootSector(0);
  // One sector in total, while the reserved sector, FATs and root directory alone take 65.
  // Subtracting unsigned values without a check would wrap to a huge cluster count.
  bad[19] = 1;
  bad[20] = 0;  // fewer sectors than the metadata needs
  EXPECT_FALSE(ParseBootSectorGeometry(bad.data(), bad.size()));
}

// NTFS can keep a small file's data inside its own file record. Four bytes and an empty file count
// as resident, 5000 bytes do not, and a missing file gives false rather than an error.
TEST_F(SystemInfoTest, ResidentDataAndDetailImages) {
  test::writeFile(machine_.driveC() / "small.txt", "tiny");
  test::writeFile(machine_.driveC() / "empty.txt", "");
  test::writeFile(machine_.driveC() / "big.bin", std::string(5000, 'x'));
  EXPECT_TRUE(IsFileDataResident(R"(C:\small.txt)"));
  EXPECT_TRUE(IsFileDataResident(R"(C:\empty.txt)"));
  EXPECT_FALSE(IsFileDataResident(R"(C:\big.bin)"));
  EXPECT_FALSE(IsFileDataResident(R"(C:\missing.bin)"));

  // Zero is a valid index, so "not found" has to be tested as -1. The lookup is case-sensitive.
  EXPECT_EQ(DetailImageIndexOf("STATUS_COMPLETE"), 0);
  EXPECT_EQ(DetailImageIndexOf("SECTORIONDRIVEIMAGE"), 9);
  EXPECT_EQ(DetailImageIndexOf("status_complete"), -1);
  EXPECT_EQ(DetailImageIndexOf("NOT_THERE"), -1);
}

TEST_F(SystemInfoTest, ImageListIconsAndWindowsDrive) {
  TSystemImageListRef list;
  // Assigning is refused until shareImages is set, and the assertion surfaces as an exception.
  EXPECT_THROW(AssignSystemImageList(list, true), EAssertionFailed);
  list.shareImages = true;
  AssignSystemImageList(list, true);
  EXPECT_EQ(list.handle, kLargeSystemImageList);
  AssignSystemImageList(list, false);
  EXPECT_EQ(list.handle, kSmallSystemImageList);

  std::filesystem::create_directories(machine_.driveC() / "Folder.txt");
  // An existing directory wins over its extension. For paths that do not exist the extension alone
  // decides, whatever its case or drive.
  EXPECT_EQ(GetFileIconIndex(R"(C:\Folder.txt)"), kIconFolder);
  EXPECT_EQ(GetFileIconIndex(R"(C:\missing\a.exe)"), kIconProgram);
  EXPECT_EQ(GetFileIconIndex(R"(C:\x\readme)"), kIconDocument);
  EXPECT_EQ(GetFileIconIndex(R"(C:\a.TXT)"), GetFileIconIndex(R"(D:\other\b.txt)"));
  EXPECT_NE(GetFileIconIndex(R"(C:\a.txt)"), GetFileIconIndex(R"(C:\a.doc)"));
  // 0x10 is the Windows directory attribute. The passed attributes decide here, so the .txt ending
  // does not matter.
  EXPECT_EQ(GetFileIconIndexByAttributes(R"(C:\a.txt)", 0x10), kIconFolder);
  EXPECT_EQ(GetFileSysIconIndex(R"(C:\Folder.txt)"), kIconFolder);
  EXPECT_EQ(GetFileSysIconIndex(R"(C:\missing\a.exe)"), -1) << "the shell answers nothing";

  // The lists' pictures: 16 and 32 pixels, one picture per index, a type's colour its own.
  auto small = SystemImageListIcon(kSmallSystemImageList, GetFileIconIndex(R"(C:\a.txt)"));
  auto large = SystemImageListIcon(kLargeSystemImageList, GetFileIconIndex(R"(C:\a.txt)"));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(small->size, 16);
  EXPECT_EQ(large->pixels.size(), 32u * 32u);
  EXPECT_EQ(large->pixels[0], 0u) << "transparent around the page";
  auto doc = SystemImageListIcon(kSmallSystemImageList, GetFileIconIndex(R"(C:\a.doc)"));
  ASSERT_TRUE(doc);
  // Pixels are stored row by row, so this is row 11, column 8 of the 16-pixel picture.
  EXPECT_NE(doc->pixels[11 * 16 + 8], small->pixels[11 * 16 + 8]) << "the type's band";
  EXPECT_NE(SystemImageListIcon(kSmallSystemImageList, kIconFolder)->pixels,
            SystemImageListIcon(kSmallSystemImageList, kIconProgram)->pixels);
  // The count is one past the last valid index; it and an unknown list handle both yield no
  // picture.
  EXPECT_FALSE(SystemImageListIcon(kSmallSystemImageList, kSystemImageListCount));
  EXPECT_FALSE(SystemImageListIcon(0, kIconFolder));

  EXPECT_EQ(GetWindowsDrive(), "C:\\");
  TSecurityDescriptor descriptor;
  TSecurityAttributes attributes;
  EXPECT_TRUE(MakeNullDaclSecurityAttributes(attributes, descriptor));
  // Three 4-byte fields, the 32-bit layout of the structure.
  EXPECT_EQ(attributes.nLength, 12u);
  EXPECT_TRUE(attributes.bInheritHandle);
  EXPECT_TRUE(descriptor.nullDacl);
}

class WindowToolsTest : public SystemInfoTest {
 protected:
  void setScreen(int32_t w, int32_t h, TRect work) {
    machine_.machine().update([&](platform::MachineState& s) {
      s.screen.width = w;
      s.screen.height = h;
      s.screen.workArea = work;
    });
  }
  // Turns a rectangle into a tuple so that one comparison covers all four edges.
  static std::tuple<int32_t, int32_t, int32_t, int32_t> tie(const TRect& r) {
    return {r.left, r.top, r.right, r.bottom};
  }
};

// The bar is the strip between screen and work area: a work area ending at 728 on a 768-pixel
// screen leaves 728 to 768. When the work area fills the screen there is no such strip; the bar is
// then reported as 40 pixels at the bottom, and the free rectangle stays the full screen.
TEST_F(WindowToolsTest, TaskbarOnEachEdgeAndHidden) {
  using R = std::tuple<int32_t, int32_t, int32_t, int32_t>;
  struct Case {
    TRect work;
    R bar, free;
    bool autoHideOff;
  };
  const Case cases[] = {
      {{0, 0, 1366, 728}, R{0, 728, 1366, 768}, R{0, 0, 1366, 728}, true},   // bottom
      {{0, 40, 1366, 768}, R{0, 0, 1366, 40}, R{0, 40, 1366, 768}, true},    // top
      {{62, 0, 1366, 768}, R{0, 0, 62, 768}, R{62, 0, 1366, 768}, true},     // left
      {{0, 0, 1300, 768}, R{1300, 0, 1366, 768}, R{0, 0, 1300, 768}, true},  // right
      {{0, 0, 1366, 768}, R{0, 728, 1366, 768}, R{0, 0, 1366, 768}, false},  // hides itself
  };
  for (const Case& c : cases) {
    setScreen(1366, 768, c.work);
    TRect bar;
    ASSERT_TRUE(GetTaskbarRect(bar));
    EXPECT_EQ(tie(bar), c.bar);
    EXPECT_EQ(IsTaskbarAutoHideOff(), c.autoHideOff);
    TRect free;
    GetScreenRectExcludingTaskbar(free);
    EXPECT_EQ(tie(free), c.free);
  }
}

TEST_F(WindowToolsTest, ToasterGoesToTheBottomRightOfTheWorkArea) {
  setScreen(1366, 768, {0, 0, 1366, 728});
  TFormBounds form{0, 0, 300, 200};
  PositionToasterWindow(form, 4, 4);
  // Size plus margin is taken off the work area's corner: left 1366 - 300 - 4 = 1062, top 728 -
  // 200 - 4 = 524. Measured from the full screen height, the top would be 564 and the form would
  // overlap the taskbar.
  EXPECT_EQ(form.left, 1366 - 304);
  EXPECT_EQ(form.top, 728 - 204);
}

TEST(WindowTools, GuidTextsAreBracedUpperCaseAndFresh) {
  std::string a;
  std::string b;
  EXPECT_EQ(CreateGUIDString(a), kS_OK);
  EXPECT_EQ(CreateGUIDString(b), kS_OK);
  // The fixed 4 and the [89AB] digit are the version and variant marks of a random GUID.
  const std::regex form(
      R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  const uint8_t bytes[16] = {0xBF, 0xC2, 0x4E, 0x0A, 0x90, 0xDF, 0x77, 0x44,
                             0x83, 0xFD, 0x36, 0x16, 0x41, 0x88, 0x25, 0x63};
  // The first three groups are little-endian, so BF C2 4E 0A prints as 0A4EC2BF; the last eight
  // bytes print in stored order.
  EXPECT_EQ(GUIDToString(bytes), "{0A4EC2BF-DF90-4477-83FD-361641882563}");
}

TEST(WindowTools, ThrottledPumpPumpsOnceWithin200Milliseconds) {
  auto& loop = platform::mainLoop();
  int ran = 0;
  // A forced pump starts the interval now, so the result does not depend on when something last
  // pumped the shared loop.
  PumpWindowMessagesThrottled(true);
  loop.post([&] { ++ran; });
  // Refused because the interval is still running; the posted task stays queued until the forced
  // pump below runs it.
  EXPECT_FALSE(PumpWindowMessagesThrottled(false));
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(PumpWindowMessagesThrottled(true));
  EXPECT_EQ(ran, 1);
  // Slightly longer than the 200 ms interval, so the next unforced call may pump again.
  std::this_thread::sleep_for(std::chrono::milliseconds(210));
  loop.post([&] { ++ran; });
  EXPECT_TRUE(PumpWindowMessagesThrottled(false));
  EXPECT_EQ(ran, 2);

  // A quit request ends the pump and stays for the main loop.
  loop.postQuit(8);
  loop.post([&] { ++ran; });
  // False reports the quit request, yet the task posted after it has run. The quit code is not
  // consumed here: runUntilQuit still returns 8.
  EXPECT_FALSE(PumpWindowMessages());
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(loop.quitRequested());
  EXPECT_EQ(loop.runUntilQuit(), 8);
}

}  // namespace
}  // namespace nimbrel
