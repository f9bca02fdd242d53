// Sector I/O on the machine's image drives: the one cached handle, bounce buffers, rights,
// read-only opening, refusal of writes to images the host has mounted, and the texts.
#include <gtest/gtest.h>

#include <fstream>

#include "disk_fixtures.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Gives drives D and E an image of 64 sectors each. The cached volume handle is shared by the
// whole process, so it is closed before and after a test to keep one test's handle out of the
// next.
class SectorIO : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseCachedVolume();
    for (char letter : {'D', 'E'}) {
      const fs::path image = machine_.addImageDrive(letter, std::string(1, letter) + ".img", "FAT");
      std::string bytes(64 * 512, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) {
        // A byte is its sector number plus the drive letter, so sector 4 of D holds 4 + 68 = 72. A
        // read from the wrong drive or sector is seen at once.
        bytes[i] = static_cast<char>((i / 512 + static_cast<size_t>(letter)) & 0xFF);
      }
      test::writeFile(image, bytes);
    }
  }
  void TearDown() override { CloseCachedVolume(); }

  test::DiskMachine machine_;
};

// Drives are numbered from A = 1, which also makes 13 M, 17 Q and 24 X in the tests below.
constexpr uint8_t kD = 4, kE = 5;

TEST_F(SectorIO, OneCachedHandle) {
  std::vector<uint8_t> buffer(512);
  // The counter runs on through the whole process, so the tests compare differences instead of
  // totals.
  const uint64_t before = VolumeOpenCount();
  ReadSectors(kD, 1, buffer.data(), 3);
  ReadSectors(kD, 1, buffer.data(), 4);
  EXPECT_EQ(VolumeOpenCount() - before, 1U);
  EXPECT_EQ(buffer[0], static_cast<uint8_t>(4 + 'D'));
  ReadSectors(kE, 1, buffer.data(), 4);
  ReadSectors(kD, 1, buffer.data(), 4);
  // The two reads of D shared one opening. Going to E replaced the cached handle and coming back
  // to D replaced it again, which makes three.
  EXPECT_EQ(VolumeOpenCount() - before, 3U);
  // Flushing E while D is cached flushes E and leaves nothing cached.
  FlushVolume(kE);
  const uint64_t afterFlush = VolumeOpenCount();
  ReadSectors(kD, 1, buffer.data(), 4);
  EXPECT_EQ(VolumeOpenCount() - afterFlush, 1U);
}

TEST_F(SectorIO, UnalignedBuffersGoThroughABounceBuffer) {
  std::vector<uint8_t> storage(3 * 512 + 1);
  // One byte past the start of the storage, the pointer cannot be aligned to a sector.
  uint8_t* unaligned = storage.data() + 1;
  ASSERT_TRUE(ReadSectors(kE, 3, unaligned, 512, 10));
  EXPECT_EQ(unaligned[0], static_cast<uint8_t>(10 + 'E'));
  // Three sectors from 10 on end with sector 12, so the last byte carries that number.
  EXPECT_EQ(unaligned[3 * 512 - 1], static_cast<uint8_t>(12 + 'E'));
  EXPECT_EQ(LiveBounceBuffers(), 0);
  try {
    ReadSectors(kE, 2, unaligned, 512, 63);  // one sector past the end
    FAIL() << "a short read succeeded";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Unable to read sector 63 from drive E: Failed with message: ", 0),
              0U);
  }
  // The temporary buffer must be released on the failing path as well.
  EXPECT_EQ(LiveBounceBuffers(), 0);
}

TEST_F(SectorIO, WritesOpenForWritingOnlyWhenAsked) {
  std::vector<uint8_t> buffer(512, 0xAB);
  ReadSectors(kD, 1, buffer.data(), 0);
  TVolumeHandle* handle = OpenVolume(kD);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->writable());
  // The read above overwrote the buffer, so the pattern is filled in again before the write.
  std::fill(buffer.begin(), buffer.end(), 0xAB);
  // This overload takes the start sector before the count; the longer one used further down takes
  // the count first and the start sector last.
  ASSERT_TRUE(WriteSectors(kD, 5, 1, buffer.data()));
  // The handle is requested again, since the pointer obtained before the write may no longer be
  // the cached one.
  EXPECT_TRUE(OpenVolume(kD)->writable());
  std::vector<uint8_t> back(512);
  ReadSectors(kD, 1, back.data(), 5);
  EXPECT_EQ(back, buffer);
  // A write past the end never grows the image.
  EXPECT_THROW(WriteSectors(kD, 64, 1, buffer.data()), EReadError);
  EXPECT_EQ(fs::file_size(machine_.root() / "images/D.img"), 64U * 512);
}

TEST_F(SectorIO, RightsAndMissingDrives) {
  machine_.machine().update([](platform::MachineState& s) { s.isAdmin = false; });
  std::vector<uint8_t> buffer(512);
  const uint64_t before = VolumeOpenCount();
  EXPECT_THROW(ReadSectors(kD, 1, buffer.data(), 0), ENeedAdminPrivileges);
  // Rights are checked before anything is opened, so the counter has not moved.
  EXPECT_EQ(VolumeOpenCount(), before);
  machine_.machine().update([](platform::MachineState& s) { s.isAdmin = true; });
  try {
    ReadSectors(17, 1, buffer.data(), 0);
    FAIL();
  } catch (const ECannotOpenDrive& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to open drive Q: Failed with message: ", 0), 0U);
  }
  // An image path that leaves the machine folder is never opened.
  machine_.addImageDrive('X', "images/../../outside.img", "FAT");
  // The file really exists where the drive's path leads, so the refusal comes from the path and
  // not from a missing image.
  test::writeFile(machine_.root() / "../outside.img", std::string(1024, 'x'));
  EXPECT_THROW(ReadSectors(24, 1, buffer.data(), 0), ECannotOpenDrive);
  // So is a link in its place.
  fs::create_symlink(machine_.root() / "../outside.img", machine_.root() / "images/L.img");
  machine_.addImageDrive('L', "L.img", "FAT");
  EXPECT_THROW(ReadSectors(12, 1, buffer.data(), 0), ECannotOpenDrive);
  // An absolute path is an image its owner named (a real machine's partition): opened, but a
  // link there is not followed either.
  const fs::path named = fs::absolute(machine_.root() / "../outside.img").lexically_normal();
  // N names the file directly by its absolute path, while M gives the absolute path of the link
  // made above.
  machine_.machine().update([&](platform::MachineState& s) {
    platform::DriveEntry d;
    d.letter = 'N';
    d.image = named.string();
    s.drives.push_back(d);
    d.letter = 'M';
    d.image = (machine_.root() / "images/L.img").string();
    s.drives.push_back(d);
  });
  EXPECT_NO_THROW(ReadSectors(14, 1, buffer.data(), 0));
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 'x'));
  EXPECT_THROW(ReadSectors(13, 1, buffer.data(), 0), ECannotOpenDrive);
}

TEST_F(SectorIO, CdromModes) {
  machine_.addImageDrive('R', "R.img", "CDFS", platform::DriveType::CdRom);
  EXPECT_TRUE(IsCDROMDrive("R:"));
  EXPECT_FALSE(IsCDROMDrive("D:\\"));
  uint32_t access = 0, share = 0;
  GetVolumeOpenModes(access, share, true);
  EXPECT_EQ(access, volumeaccess::GenericRead | volumeaccess::GenericWrite);
  machine_.machine().update([](platform::MachineState& s) {
    s.os.major = 4;
    s.os.minor = 0;
  });
  // The system information is read again so that the open modes follow the changed version, 4.0.
  // There the access drops to reading alone, and the third argument decides whether others may
  // write.
  InitSystemInfo();
  GetVolumeOpenModes(access, share, true);
  EXPECT_EQ(access, volumeaccess::GenericRead);
  EXPECT_EQ(share, volumeaccess::FileShareRead);
  GetVolumeOpenModes(access, share, false);
  EXPECT_EQ(share, volumeaccess::FileShareRead | volumeaccess::FileShareWrite);
}

TEST_F(SectorIO, WriteToAnImageTheHostMountedIsRefused) {
  const fs::path image = machine_.addImageDrive('M', "M.img", "NTFS");
  ASSERT_EQ(test::run("truncate -s 8M " + test::shellQuote(image)), 0);
  ASSERT_EQ(test::run("mkntfs -F -Q -q " + test::shellQuote(image)), 0);
  const fs::path mount = machine_.root() / "mnt";
  fs::create_directories(mount);
  // Mounting needs FUSE, which the host may not offer; the test is then skipped.
  if (test::run("ntfs-3g " + test::shellQuote(image) + " " + test::shellQuote(mount)) != 0) {
    GTEST_SKIP() << "no FUSE mount of ntfs-3g here";
  }
  std::vector<uint8_t> sector(512);
  const bool read = ReadSectors(13, 1, sector.data(), 0);
  // Both outcomes are stored and checked after the unmount, so that a failed check cannot leave
  // the image mounted.
  bool refused = false;
  try {
    WriteSectors(13, 1, sector.data(), 512, 0);
  } catch (const ECannotOpenDrive&) {
    refused = true;
  }
  CloseCachedVolume();
  test::run("fusermount -u " + test::shellQuote(mount));
  EXPECT_TRUE(read);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(WriteSectors(13, 1, sector.data(), 512, 0));  // unmounted: allowed again
}

TEST_F(SectorIO, AReadOnlyMachineReadsItsDrivesButNeverWritesThem) {
  const fs::path image = machine_.root() / "images/D.img";
  const std::string before = test::readFile(image);
  machine_.machine().update([](platform::MachineState& s) { s.readOnly = true; });
  std::vector<uint8_t> sector(512, 0x5A);
  const uint64_t refusals = platform::machineWriteRefusals();
  EXPECT_TRUE(ReadSectors(kD, 1, sector.data(), 3));
  EXPECT_THROW(WriteSectors(kD, 3, 1, sector.data()), ECannotOpenDrive);
  // A refused write is counted as well as thrown, so a caller that swallows the exception still
  // leaves a trace.
  EXPECT_GT(platform::machineWriteRefusals(), refusals);
  CloseCachedVolume();
  EXPECT_EQ(test::readFile(image), before);
  // Asked to be writable, the machine writes its drives again.
  machine_.machine().update([](platform::MachineState& s) { s.readOnly = false; });
  EXPECT_TRUE(WriteSectors(kD, 3, 1, sector.data()));
}

TEST(HostMounts, DirectAndLoopMountsAreSeen) {
  test::TempDir dir;
  const fs::path image = dir / "vol.img";
  const fs::path other = dir / "other.img";
  test::writeFile(image, "x");
  test::writeFile(other, "y");
  const fs::path sys = dir / "sys";
  // A small imitation of the sysfs tree maps loop devices to their backing files: loop3 to the
  // image, loop4 to another file, here with the suffix for a deleted one.
  test::writeFile(sys / "loop3/loop/backing_file", image.string() + "\n");
  test::writeFile(sys / "loop4/loop/backing_file", other.string() + " (deleted)\n");
  struct Case {
    std::string source;
    bool mountedImage;
  };
  const std::string prefix = "36 35 98:0 / /mnt rw,noatime shared:1 - vfat ";
  // A partition such as loop3p1 counts as its loop device, but loop30 must not match merely
  // because its name begins with loop3.
  for (const Case& c :
       {Case{image.string(), true}, Case{"/dev/loop3", true}, Case{"/dev/loop3p1", true},
        Case{"/dev/loop4", false}, Case{"/dev/loop30", false}, Case{"/dev/sda1", false}}) {
    test::writeFile(dir / "mountinfo", prefix + c.source + " rw\n");
    EXPECT_EQ(IsMountedByHost(image, dir / "mountinfo", sys), c.mountedImage) << c.source;
  }
  // Blanks in a mounted path are escaped in mountinfo.
  const fs::path spaced = dir / "my vol.img";
  test::writeFile(spaced, "z");
  std::string escaped = spaced.string();
  // \040 is the octal code of a blank, so the path has to be decoded before it is compared.
  escaped.replace(escaped.find(' '), 1, "\\040");
  test::writeFile(dir / "mountinfo", prefix + escaped + " rw\n");
  EXPECT_TRUE(IsMountedByHost(spaced, dir / "mountinfo", sys));
}

}  // namespace
}  // namespace nimbrel
