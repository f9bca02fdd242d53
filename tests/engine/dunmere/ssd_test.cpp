// The SSD scan's answer from the drive table, and TRIM: the free clusters of an image become
// holes, the files stay as they were.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "engine/dunmere/DefragEngine.h"
#include "engine_fixtures.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// Changes the drive table through the machine's update, matching by letter, so the drive must
// already have been added; a letter not in the table changes nothing.
void setFlags(DiskMachine& m, char letter, bool ssd, bool trim) {
  m.machine().update([&](platform::MachineState& s) {
    for (auto& d : s.drives) {
      if (d.letter == letter) {
        d.ssd = ssd;
        d.trim = trim;
      }
    }
  });
}

TEST(EngineSsd, TheScanAnswersEachFixedDriveFromTheDriveTable) {
  DiskMachine m;
  m.addImageDrive('D', "D.img", "FAT");
  m.addImageDrive('E', "E.img", "FAT");
  m.addImageDrive('R', "R.img", "CDFS", platform::DriveType::CdRom);
  setFlags(m, 'D', true, true);
  // E differs from D only in the trim flag, so its expected entry shows that is_ssd and
  // trim_capable are answered separately.
  setFlags(m, 'E', true, false);
  TRecorder r;
  dunmere::TSSDRequest request;
  request.Scan = &r;
  dunmere::ScanSSD(request);
  EXPECT_EQ(r.events, (std::vector<std::string>{"ScanBegin", "SSDDrivesFound", "ScanEnd"}));
  EXPECT_NE(r.drivesXml.find("<values>"), std::string::npos);
  EXPECT_NE(
      r.drivesXml.find("<drive_id>D</drive_id><is_ssd>1</is_ssd><trim_capable>1</trim_capable>"),
      std::string::npos);
  EXPECT_NE(
      r.drivesXml.find("<drive_id>E</drive_id><is_ssd>1</is_ssd><trim_capable>0</trim_capable>"),
      std::string::npos);
  // R is a CD-ROM drive and must be left out of the answer altogether, not listed with zeros.
  EXPECT_EQ(r.drivesXml.find("<drive_id>R</drive_id>"), std::string::npos);
  EXPECT_FALSE(fs::exists(m.root() / "images/D.img"));  // the scan writes nothing
}

TEST(EngineSsd, TrimPunchesTheFreeClustersAndKeepsTheFiles) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 32, source.path());
  // A dense image, so that every hole afterwards is the trim's.
  ASSERT_EQ(run("cp --sparse=never " + shellQuote(image) + " " + shellQuote(source.path() / "d")),
            0);
  // The dense copy goes back to the same path because drive D refers to the image there.
  fs::copy_file(source.path() / "d", image, fs::copy_options::overwrite_existing);
  const auto contents = FatContents(image);
  const auto size = fs::file_size(image);

  // D's trim flag is not set yet, so the request ends in NoTrim. TrimEnd still follows the error.
  TRecorder refused;
  dunmere::TSSDRequest request;
  request.DriveLetter = u'D';
  request.Trim = &refused;
  dunmere::TrimSSD(request);
  EXPECT_EQ(refused.events, (std::vector<std::string>{"TrimBegin", "TrimError", "TrimEnd"}));
  EXPECT_EQ(refused.errorCode, dunmere::errors::NoTrim);

  setFlags(m, 'D', true, true);
  TRecorder r;
  request.Trim = &r;
  dunmere::TrimSSD(request);
  ASSERT_EQ(r.events.back(), "TrimEnd");
  ASSERT_TRUE(r.saw("TrimComplete")) << r.errorMessage;
  EXPECT_FALSE(r.saw("TrimError"));
  // The drive was registered as "FAT", so this name cannot be a plain copy of the table's entry.
  EXPECT_EQ(r.fileSystem, u"FAT32");
  EXPECT_GT(r.clustersTrimmed, 70000u);
  EXPECT_FALSE(r.progress.empty());

  EXPECT_EQ(fs::file_size(image), size);
  const int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The last half of the volume is free: a hole from its start.
  const auto half = static_cast<off_t>(size / 2);
  // SEEK_HOLE counts the end of the file as a hole, so a dense image would answer its full size
  // and fail here. The 4096 bytes allow for a hole that starts at the next block boundary: from
  // 10000 it would begin at 12288.
  EXPECT_LE(::lseek(fd, half, SEEK_HOLE), half + 4096);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  // st_blocks counts units of 512 bytes whatever the block size of the file system. An image of 40
  // MiB would have to occupy less than 10 MiB.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size / 4);
  EXPECT_EQ(FatContents(image), contents);
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0);

  // A cancelled TRIM ends once, as cancelled.
  TRecorder cancelled;
  // Zero makes the client ask for cancellation from its first answer on; the default of -1 never
  // does.
  cancelled.cancelAtQuery = 0;
  request.Trim = &cancelled;
  dunmere::TrimSSD(request);
  EXPECT_EQ(cancelled.events.back(), "TrimEnd");
  EXPECT_FALSE(cancelled.saw("TrimComplete"));
  // Cancellation arrives as a TrimError with its own code, so the count guards against a second
  // report.
  EXPECT_EQ(std::count(cancelled.events.begin(), cancelled.events.end(), "TrimError"), 1);
  EXPECT_EQ(cancelled.errorCode, dunmere::errors::Cancelled);
  EXPECT_EQ(FatContents(image), contents);
}

}  // namespace
}  // namespace nimbrel::test
