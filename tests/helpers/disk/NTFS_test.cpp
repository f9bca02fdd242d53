// NTFS structures: fixups, run lists, the MFT reader, directory indexes and the emulated file
// record answers, on an image made by mkntfs/ntfscp and on hand-made bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "disk_fixtures.h"
#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/VolumeIoctl.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// One image for the suite: 120 files in the root (so the root index needs index blocks).
class NtfsImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::makeNtfsImage(image(), 24, 120);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path image() { return *dir_ / "ntfs.img"; }

  void SetUp() override {
    bytes_ = test::readBytes(image(), 0, static_cast<size_t>(fs::file_size(image())));
    device_ = std::make_unique<TMemorySectorDevice>(bytes_);
    ASSERT_TRUE(ReadNTFSBootSector(*device_, boot_));
    mft_ = std::make_unique<TMFT>(*device_, *boot_);
  }

  static test::TempDir* dir_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<TMemorySectorDevice> device_;
  std::unique_ptr<TNTFSBootRecord> boot_;
  std::unique_ptr<TMFT> mft_;
};
test::TempDir* NtfsImage::dir_ = nullptr;

std::string assertionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EAssertionFailed& e) {
    return e.what();
  }
  return "no assertion";
}

TEST(NTFSFixups, ReplaceSectorEndsAndCompareTheSequenceNumber) {
  std::vector<uint8_t> record(1024, 0);
  record[4] = 48;  // array at 48
  record[6] = 3;   // the number and two entries
  StoreLE<uint16_t>(&record[48], 0x0007);
  StoreLE<uint16_t>(&record[50], 0x1111);
  StoreLE<uint16_t>(&record[52], 0x2222);
  StoreLE<uint16_t>(&record[510], 0x0007);
  StoreLE<uint16_t>(&record[1022], 0x0007);
  std::vector<uint8_t> copy = record;
  EXPECT_TRUE(ApplyFixups(copy.data(), copy.size()));
  EXPECT_EQ(LoadLE<uint16_t>(&copy[510]), 0x1111);
  EXPECT_EQ(LoadLE<uint16_t>(&copy[1022]), 0x2222);
  copy = record;
  StoreLE<uint16_t>(&copy[1022], 0x0008);  // the second sector was not written with the first
  EXPECT_FALSE(ApplyFixups(copy.data(), copy.size()));
  copy = record;
  copy[6] = 1;  // only the number: nothing to replace
  EXPECT_TRUE(ApplyFixups(copy.data(), copy.size()));
  EXPECT_EQ(copy, [&] {
    auto r = record;
    r[6] = 1;
    return r;
  }());
  copy = record;
  copy[4] = 0xFF;
  copy[5] = 0x03;  // the array would end beyond the record
  EXPECT_TRUE(ApplyFixups(copy.data(), copy.size()));
  EXPECT_EQ(LoadLE<uint16_t>(&copy[510]), 0x0007);
}

// A non-resident attribute whose run list is the given bytes.
std::vector<uint8_t> attributeWithRuns(const std::vector<uint8_t>& runs) {
  std::vector<uint8_t> a(64 + runs.size(), 0);
  StoreLE<uint32_t>(&a[0], ntfsattr::Data);
  StoreLE<uint32_t>(&a[4], static_cast<uint32_t>(a.size()));
  a[8] = 1;
  StoreLE<uint16_t>(&a[32], 64);
  std::copy(runs.begin(), runs.end(), a.begin() + 64);
  return a;
}

TEST(NTFSRunList, DecodesRelativeRunsAndSparseRuns) {
  const auto a = attributeWithRuns(
      {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x01, 0x05, 0x11, 0x02, 0x20, 0x00});
  TRunList runs(a.data());
  ASSERT_EQ(runs.Count(), 4);
  EXPECT_EQ(runs.GetStartLCN(0), 0x5634);
  EXPECT_EQ(runs.GetRunLength(0), 0x18);
  EXPECT_EQ(runs.GetStartLCN(1), 0x5634 - 16);
  EXPECT_TRUE(runs.IsSparse(2));
  EXPECT_EQ(runs.GetStartLCN(3), 0x5634 - 16 + 0x20);  // relative to the last real run
  EXPECT_EQ(runs.VCNCount(), 0x18 + 0x10 + 5 + 2);
  EXPECT_EQ(runs.VCN2LCN(0x18), 0x5624);
  EXPECT_EQ(runs.VCN2LCN(0x18 + 0x10 + 1), TRunList::kSparse);
  EXPECT_EQ(assertionText([&] { runs.VCN2LCN(runs.VCNCount()); }).rfind("VCN exceeds VCNCount", 0),
            0U);
  std::vector<std::string> dump;
  runs.Dump(dump);
  ASSERT_EQ(dump.size(), 4U);
  EXPECT_EQ(dump[0], "Run 1: clusters 22068 - 22091");
  EXPECT_EQ(dump[1], "Run 2: clusters 22052 - 22067");
  EXPECT_EQ(dump[2], "Run 3: sparse, 5 clusters");
}

TEST(NTFSRunList, RefusesDamagedRuns) {
  const std::vector<std::vector<uint8_t>> damaged = {
      {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // a length field of 9 bytes
      {0x91, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // an offset field of 9 bytes
      {0x33, 0x10, 0x00},                     // fields beyond the attribute
      {0x11, 0x10, 0x80},                     // a run before the volume's first cluster
  };
  for (const auto& runs : damaged) {
    const auto a = attributeWithRuns(runs);
    EXPECT_THROW(TRunList{a.data()}, EAssertionFailed);
  }
  auto resident = attributeWithRuns({0x00});
  resident[8] = 0;
  EXPECT_EQ(assertionText([&] {
              TRunList r(resident.data());
            }).rfind("Resident attribute cannot have a runlist!", 0),
            0U);
}

TEST_F(NtfsImage, TableAndSanityCheck) {
  const int64_t mftBytes = GetDataSize(*mft_, mft_->GetFilerecord(0));
  EXPECT_EQ(mft_->Count(), mftBytes / 1024);
  EXPECT_GE(mft_->Count(), 64 + 120);
  std::vector<std::string> lines;
  mft_->SanityCheck(lines);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "*** BEGIN SANITY CHECK OF MFT ***",
                "StartSector = " + std::to_string(boot_->LCNofVCN0 * boot_->SectorsPerCluster),
                "Count = " + std::to_string(mft_->Count()), "SectorsPerMFT = 2",
                "SectorsPerMFT = 2", "*** END SANITY CHECK OF MFT ***"}));
  // Record 9 of a volume with 8 sectors per cluster: virtual cluster 2, sector 2 in it.
  ASSERT_EQ(boot_->SectorsPerCluster, 8);
  EXPECT_EQ(mft_->CalcSectorOfMFTRecord(9), mft_->RunList().VCN2LCN(2) * 8 + 2);
  const uint8_t* record = mft_->GetFilerecord(70);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record), 4), "FILE");
  EXPECT_EQ(LoadLE<uint32_t>(record + 44), 70U);
  boot_->SectorsPerCluster = 3;
  EXPECT_EQ(assertionText([&] {
              mft_->CalcSectorOfMFTRecord(1);
            }).rfind("Unsupported cluster size: 3", 0),
            0U);
}

TEST_F(NtfsImage, CleaningTouchesOnlyFreeRecords) {
  const auto recordBytes = [&](TMFTNumber n) {
    const auto at = static_cast<std::ptrdiff_t>(mft_->CalcSectorOfMFTRecord(n) * 512);
    return std::vector<uint8_t>(device_->bytes().begin() + at,
                                device_->bytes().begin() + at + 1024);
  };
  const auto inUse = recordBytes(70);
  const auto system = recordBytes(5);
  ASSERT_NE(recordBytes(30), std::vector<uint8_t>(1024, 0));  // free, but formatted
  EXPECT_FALSE(mft_->WaitForDeleteFlagToBeSet(70, 30));
  EXPECT_TRUE(mft_->WaitForDeleteFlagToBeSet(30, 30));
  for (TMFTNumber n : {5, 30, 70}) mft_->CleanMFTNumber(n);
  EXPECT_EQ(recordBytes(70), inUse);
  EXPECT_EQ(recordBytes(5), system);
  EXPECT_EQ(recordBytes(30), std::vector<uint8_t>(1024, 0));
}

class CountingAction : public TDepthFirstAction {
 public:
  void Visit(TMFT&, TMFTNumber n) override { ++visits[n]; }
  void StepIn(TMFT&, TMFTNumber n) override { steps.push_back(n); }
  std::map<TMFTNumber, int> visits;
  std::vector<TMFTNumber> steps;
};

TEST_F(NtfsImage, DirectoryIndexesAndTheDepthFirstWalk) {
  TNTFSDirectory root(*mft_, 5);
  ASSERT_NE(root.RunList(), nullptr);  // 120 names do not fit in the record
  int names = 0;
  std::string previous;
  for (auto* node = root.GetFirst(); node != nullptr; node = root.GetNext()) {
    if (node->IsLast()) continue;
    ++names;
    const std::string name = platform::toUpper(node->Name());
    EXPECT_LT(platform::toUtf16(previous), platform::toUtf16(name));  // key order
    previous = name;
  }
  EXPECT_EQ(names, 120 + 12);  // the files, the 11 system files and "."
  auto* found = root.Find("FILE NUMBER 77.TXT");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name(), "file number 77.txt");
  EXPECT_EQ(root.Find("file number 121.txt"), nullptr);

  TNTFSDirectory extend(*mft_, 11);  // a small index: in the record, one level
  EXPECT_EQ(extend.RunList(), nullptr);
  for (auto* node = extend.GetFirst(); node != nullptr; node = extend.GetNext()) {
    EXPECT_EQ(node->Child(), nullptr);
  }

  CountingAction action;
  mft_->DepthFirst(5, &action);
  EXPECT_EQ(action.steps, std::vector<TMFTNumber>{11});
  for (const auto& [record, times] : action.visits) EXPECT_EQ(times, 1) << record;
  EXPECT_EQ(action.visits.size(), 120U + 12U + 3U);
  EXPECT_EQ(assertionText([&] { TNTFSDirectory d(*mft_, 70); })
                .rfind("MFT record 70 is not a directory, so cannot create TNTFSDirectory object "
                       "for it!",
                       0),
            0U);
  EXPECT_EQ(assertionText([&] {
              mft_->DepthFirst(5, nullptr);
            }).rfind("TMFT.DepthFirst called without specifying an action!", 0),
            0U);
}

TEST_F(NtfsImage, IndexThatNamesABlockTwiceIsRefused) {
  // Make the root's second entry with a subnode name the first one's index block. The root's
  // index root lies in an extension record (the root has an attribute list by now).
  TMFTNumber holder = 5;
  for (TMFTNumber n = 16; n < mft_->Count(); ++n) {
    const uint8_t* r = mft_->GetFilerecord(n);
    if (RecordNumberOf(LoadLE<uint64_t>(r + 32)) == 5 &&
        FindAttribute(*mft_, r, ntfsattr::IndexRoot) != nullptr) {
      holder = n;
    }
  }
  ASSERT_NE(holder, 5);
  const size_t at = static_cast<size_t>(mft_->CalcSectorOfMFTRecord(holder)) * 512;
  uint8_t* record = bytes_.data() + at;
  size_t pos = LoadLE<uint16_t>(record + 20);
  while (LoadLE<uint32_t>(record + pos) != ntfsattr::IndexRoot)
    pos += LoadLE<uint32_t>(record + pos + 4);
  uint8_t* value = record + pos + LoadLE<uint16_t>(record + pos + 20);
  uint8_t* header = value + 16;
  uint8_t* entry = header + LoadLE<uint32_t>(header);
  std::vector<uint8_t*> vcns;
  for (;;) {
    const uint16_t length = LoadLE<uint16_t>(entry + 8);
    const uint16_t flags = LoadLE<uint16_t>(entry + 12);
    if (flags & 0x01) vcns.push_back(entry + length - 8);
    if (flags & 0x02) break;
    entry += length;
  }
  ASSERT_FALSE(vcns.empty());
  // In the block the root points at, make the first entry with a subnode point at that block.
  const uint64_t vcn = LoadLE<uint64_t>(vcns[0]);
  const TNTFSDirectory intact(*mft_, 5);
  const size_t blockAt = static_cast<size_t>(intact.RunList()->VCN2LCN(static_cast<int64_t>(vcn))) *
                         boot_->SectorsPerCluster * 512;
  std::vector<uint8_t> block(bytes_.begin() + static_cast<std::ptrdiff_t>(blockAt),
                             bytes_.begin() + static_cast<std::ptrdiff_t>(blockAt + 4096));
  ASSERT_TRUE(ApplyFixups(block.data(), block.size()));
  size_t e = 24 + LoadLE<uint32_t>(&block[24]);
  size_t target = 0;
  while (target == 0 && e + 16 <= block.size()) {
    const uint16_t length = LoadLE<uint16_t>(&block[e + 8]);
    const uint16_t flags = LoadLE<uint16_t>(&block[e + 12]);
    if (flags & 0x01) target = e + length - 8;
    if ((flags & 0x02) || length == 0) break;
    e += length;
  }
  ASSERT_NE(target, 0U);
  ASSERT_LT(target % 512, 502U);  // the field does not cover a sector's last word
  std::memcpy(&bytes_[blockAt + target], &vcn, 8);
  TMemorySectorDevice damaged(bytes_);
  TMFT mft(damaged, *boot_);
  EXPECT_THROW(TNTFSDirectory(mft, 5), EAssertionFailed);
}

TEST_F(NtfsImage, FileRecordAnswersAndTornRecords) {
  test::DiskMachine machine;
  const auto copy = machine.addImageDrive('N', "n.img", "NTFS");
  fs::copy_file(image(), copy);
  // Tear record 70: the first sector's last word no longer holds the sequence number.
  const uint64_t record70 = static_cast<uint64_t>(mft_->CalcSectorOfMFTRecord(70)) * 512;
  auto word = test::readBytes(copy, record70 + 510, 2);
  word[0] = static_cast<uint8_t>(word[0] + 1);
  test::patchBytes(copy, record70 + 510, word);
  std::error_code ec;
  auto volume = TVolumeHandle::open('N', false, ec);
  ASSERT_TRUE(volume) << ec.message();
  std::vector<uint8_t> out(kFileRecordOutputHeader + 1024 + 4);
  auto ask = [&](int64_t n) {
    NTFS_FILE_RECORD_INPUT_BUFFER in{n};
    size_t returned = 0;
    const uint32_t error = DeviceIoControl(*volume, FSCTL_GET_NTFS_FILE_RECORD, &in, sizeof(in),
                                           out.data(), out.size(), returned);
    EXPECT_EQ(error, ioctlerror::Success);
    EXPECT_EQ(returned, kFileRecordOutputHeader + 1024);
    return LoadLE<int64_t>(out.data());
  };
  EXPECT_EQ(ask(71), 71);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()) + 12, 4), "FILE");
  EXPECT_EQ(ask(70), 69);  // the torn record is not in use as far as the answer goes
  TMFTNumber highest = 0;
  for (TMFTNumber n = 0; n < mft_->Count(); ++n) {
    const uint8_t* r = mft_->GetFilerecord(n);
    if (std::memcmp(r, "FILE", 4) == 0 && (LoadLE<uint16_t>(r + 22) & 1) != 0) highest = n;
  }
  EXPECT_GE(highest, 64 + 119);
  EXPECT_EQ(ask(1000000), highest);
  EXPECT_EQ(ask(40), 26);  // records 27..63 are free
  size_t returned = 0;
  NTFS_FILE_RECORD_INPUT_BUFFER in{71};
  EXPECT_EQ(DeviceIoControl(*volume, FSCTL_GET_NTFS_FILE_RECORD, &in, sizeof(in), out.data(), 100,
                            returned),
            ioctlerror::InsufficientBuffer);

  NTFS_VOLUME_DATA_BUFFER data{};
  ASSERT_EQ(DeviceIoControl(*volume, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                            returned),
            ioctlerror::Success);
  EXPECT_EQ(data.BytesPerCluster, 4096U);
  EXPECT_EQ(data.MftStartLcn, boot_->LCNofVCN0);
  EXPECT_EQ(data.TotalClusters, boot_->SectorsInVolume / 8);
  EXPECT_GT(data.FreeClusters, data.TotalClusters / 2);
  EXPECT_LT(data.FreeClusters, data.TotalClusters);
  DISK_GEOMETRY geometry{};
  ASSERT_EQ(DeviceIoControl(*volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                            sizeof(geometry), returned),
            ioctlerror::Success);
  EXPECT_EQ(geometry.BytesPerSector, 512U);
  EXPECT_EQ(DeviceIoControl(*volume, 0x12345678, nullptr, 0, &geometry, sizeof(geometry), returned),
            ioctlerror::InvalidFunction);
}

}  // namespace
}  // namespace nimbrel

#include <sys/xattr.h>

namespace nimbrel {
namespace {

// Names in the DOS namespace only are passed over, so a file with a short name beside its long
// one is visited once and a folder walked once, even when other names sort between the two.
// Short names are given through an ntfs-3g mount; without FUSE the test is skipped.
TEST(NTFSShortNames, FilesWithShortNamesAreVisitedOnce) {
  test::TempDir dir;
  const fs::path image = dir / "dos.img";
  const fs::path mount = dir / "mnt";
  fs::create_directories(mount);
  ASSERT_EQ(test::run("truncate -s 16M " + test::shellQuote(image)), 0);
  ASSERT_EQ(test::run("mkntfs -F -Q -q " + test::shellQuote(image)), 0);
  if (test::run("ntfs-3g " + test::shellQuote(image) + " " + test::shellQuote(mount)) != 0) {
    GTEST_SKIP() << "no FUSE mount of ntfs-3g here";
  }
  const fs::path folder = mount / "Long Directory Name";
  fs::create_directories(folder);
  test::writeFile(folder / "A long file name.txt", "x");
  test::writeFile(mount / "LONGA.TXT", "between the two names of the folder");
  const auto dosName = [](const fs::path& p, const std::string& name) {
    return ::setxattr(p.c_str(), "system.ntfs_dos_name", name.data(), name.size(), 0) == 0;
  };
  const bool named =
      dosName(folder, "LONGDI~1") && dosName(folder / "A long file name.txt", "ALONGF~1.TXT");
  test::run("fusermount -u " + test::shellQuote(mount));
  ASSERT_TRUE(named);

  std::vector<uint8_t> bytes = test::readBytes(image, 0, 16 << 20);
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TNTFSBootRecord> boot;
  ASSERT_TRUE(ReadNTFSBootSector(device, boot));
  TMFT mft(device, *boot);
  CountingAction action;
  mft.DepthFirst(5, &action);
  EXPECT_EQ(action.steps.size(), 2U);  // $Extend and the folder, once each
  for (const auto& [record, times] : action.visits) EXPECT_EQ(times, 1) << record;
  EXPECT_EQ(action.visits.size(), 12U + 3U + 3U);
}

}  // namespace
}  // namespace nimbrel

#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/talvoFileEnumeration.h"

namespace nimbrel {
namespace {

// Clusters above 64 KiB: a sectors-per-cluster byte above 0x80 stands for 2^(256 - n) sectors.
// A volume of 2 MiB clusters (as Windows 10 formats them) is read like any other: its table, its
// records (several to a cluster), a root index whose 4 KiB blocks are numbered in 512-byte units
// inside the clusters, the file record answers and the volume file count.
TEST(NTFSLargeClusters, TwoMebibyteClustersReadLikeAnyOther) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('N', "big.img", "NTFS");
  test::makeNtfsImage(image, 64, 120, 2 << 20);
  std::vector<uint8_t> bytes = test::readBytes(image, 0, static_cast<size_t>(fs::file_size(image)));
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TNTFSBootRecord> boot;
  ASSERT_TRUE(ReadNTFSBootSector(device, boot));
  ASSERT_EQ(boot->SectorsPerCluster, 0xF4);
  EXPECT_EQ(SectorsPerCluster(*boot), 4096U);
  TMFT mft(device, *boot);
  EXPECT_EQ(mft.StartSector(), boot->LCNofVCN0 * 4096);
  EXPECT_GE(mft.Count(), 64 + 120);
  // Record 9: virtual cluster 0, 18 sectors into it.
  EXPECT_EQ(mft.CalcSectorOfMFTRecord(9), mft.RunList().VCN2LCN(0) * 4096 + 18);
  const uint8_t* record = mft.GetFilerecord(70);
  EXPECT_EQ(LoadLE<uint32_t>(record + 44), 70U);

  TNTFSDirectory root(mft, 5);
  ASSERT_NE(root.RunList(), nullptr);
  ASSERT_NE(root.Find("FILE NUMBER 120.TXT"), nullptr);
  CountingAction action;
  mft.DepthFirst(5, &action);
  EXPECT_EQ(action.visits.size(), 120U + 12U + 3U);

  const auto [files, dirs] = test::ntfslsCounts(image);
  TtalvoFileEnumeration counter;
  int64_t counted = -1, folders = -1, size = -1;
  EXPECT_TRUE(counter.GetFileCount("N:\\", counted, folders, size)) << counter.FailReason();
  CloseCachedVolume();
  EXPECT_EQ(counted, files);
  EXPECT_EQ(folders, dirs);
  EXPECT_GT(files, 120);
  std::error_code ec;
  auto volume = TVolumeHandle::open('N', false, ec);
  ASSERT_TRUE(volume) << ec.message();
  NTFS_VOLUME_DATA_BUFFER data{};
  size_t returned = 0;
  ASSERT_EQ(DeviceIoControl(*volume, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof(data),
                            returned),
            ioctlerror::Success);
  EXPECT_EQ(data.BytesPerCluster, 2U << 20);
  EXPECT_EQ(data.TotalClusters, boot->SectorsInVolume / 4096);
}

// A cluster byte that names no size Windows formats fails the count with its reason, never as a
// volume of no files.
TEST(NTFSLargeClusters, AClusterSizeTheReaderCannotPlaceFailsTheCount) {
  test::DiskMachine machine;
  const fs::path image = machine.addImageDrive('N', "n.img", "NTFS");
  test::makeNtfsImage(image, 8, 3);
  for (const uint8_t byte : {uint8_t{0x03}, uint8_t{0x81}, uint8_t{0xF3}, uint8_t{0x00}}) {
    SCOPED_TRACE(static_cast<int>(byte));
    test::patchBytes(image, 13, {byte});
    TtalvoFileEnumeration counter;
    int64_t files = -1, dirs = -1, size = -1;
    EXPECT_FALSE(counter.GetFileCount("N:\\", files, dirs, size));
    CloseCachedVolume();
    EXPECT_EQ(files, 0);
    EXPECT_EQ(dirs, 0);
    EXPECT_NE(counter.FailReason().find("Unsupported cluster size: " + std::to_string(byte)),
              std::string::npos)
        << counter.FailReason();
  }
}

// The ntfs fuzz target's seed of this shape (128 KiB clusters) holds the volume's table.
TEST(NTFSLargeClusters, FuzzSeedHoldsTheTable) {
  const fs::path seed = test::sourceDir() / "fuzz/corpus/ntfs/ntfs-large-clusters-head.bin";
  std::vector<uint8_t> bytes = test::readBytes(seed, 0, static_cast<size_t>(fs::file_size(seed)));
  TMemorySectorDevice device(bytes);
  std::unique_ptr<TNTFSBootRecord> boot;
  ASSERT_TRUE(ReadNTFSBootSector(device, boot));
  EXPECT_EQ(SectorsPerCluster(*boot), 256U);
  TMFT mft(device, *boot);
  EXPECT_GT(mft.Count(), 16);
  EXPECT_EQ(LoadLE<uint32_t>(mft.GetFilerecord(5) + 44), 5U);
}

}  // namespace
}  // namespace nimbrel
