// Defragmentation of FAT images: the files end whole with their bytes unchanged and fsck.fat
// clean; a crash after any write leaves lost clusters at most; volumes that must not be written
// are refused. NTFS files that are not moved are reported.
#include <gtest/gtest.h>

#include "engine/dunmere/DefragEngine.h"
#include "engine_fixtures.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/VolumeWriteLock.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

//! The drive's sectors, failing every write after the first `writes`.
class TFailingDevice : public TDriveSectorDevice {
 public:
  TFailingDevice(uint8_t drive, int64_t writes, int64_t& count)
      : TDriveSectorDevice(drive), left_(writes), count_(count) {}
  void Write(int64_t startSector, uint32_t n, uint32_t sectorSize, const void* buffer) override {
    if (left_ >= 0 && left_-- == 0) throw EReadError("the device failed");
    ++count_;
    TDriveSectorDevice::Write(startSector, n, sectorSize, buffer);
  }

 private:
  int64_t left_;
  int64_t& count_;
};

struct OpenerReset {
  ~OpenerReset() { dunmere::SetDeviceOpener(nullptr); }
};

class FatDefrag : public ::testing::TestWithParam<int> {};

TEST_P(FatDefrag, MovedFilesEndWholeWithTheirBytesAndTheVolumeChecksClean) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, GetParam(), source.path());
  const auto contents = FatContents(image);
  ASSERT_EQ(contents.size(), 5u);

  for (bool freeSpace : {false, true}) {
    TRecorder r;
    auto request = RequestFor(r, 'D');
    request.IncludeFreeSpace = freeSpace ? dunmere::kTrue : dunmere::kFalse;
    dunmere::DefragVolume(request);
    ASSERT_EQ(r.terminals(), 1);
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
    EXPECT_EQ(r.events.front(), "DefragBegin");
    EXPECT_EQ(r.defragStatus, dunmere::status::Complete);
    EXPECT_TRUE(r.saw("PreDefragAnalysis"));
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0)
        << capture("fsck.fat -n " + shellQuote(image));
    EXPECT_EQ(FatContents(image), contents);
    for (const auto& [name, fragments] : FatRootFragments(image, GetParam())) {
      EXPECT_LE(fragments, 1) << name;
    }
    if (!freeSpace) {
      // BIG.BIN moved (its two excess fragments gone); the pre-analysis saw it fragmented.
      EXPECT_TRUE(r.saw("MovingFile"));
      EXPECT_TRUE(r.saw("UpdateBitmapChunk"));
      EXPECT_EQ(r.preDefrag[5], 1);
      EXPECT_EQ(r.figures[7], 1);  // files defragged
      EXPECT_EQ(r.figures[9], 2);  // excess fragments eliminated
      EXPECT_EQ(r.bitmap.find(u'F'), std::u16string::npos);
    } else {
      // The free space gathers (the folder, which is not moved, may keep a gap before it).
      EXPECT_LT(r.figures[10], r.preDefrag[8]);
      EXPECT_GT(r.figures[11], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bits, FatDefrag, ::testing::Values(16, 32));

//! Runs one defragmentation of drive D on a device that fails after write `failAfter` (-1:
//! never); the number of writes made.
int64_t DefragWithFailingDevice(const dunmere::TEngineRequest& request, int64_t failAfter) {
  int64_t writes = 0;
  dunmere::SetDeviceOpener(
      [&](char) { return std::make_unique<TFailingDevice>(4, failAfter, writes); });
  dunmere::DefragVolume(request);
  CloseCachedVolume();
  dunmere::SetDeviceOpener(nullptr);
  return writes;
}

TEST(EngineDefrag, ACrashAfterAnyWriteLeavesLostClustersAtMostAndTheContentIntact) {
  struct Case {
    const char* what;
    int bits;
    bool folders;  // the fragmented-folder image, else the fragmented-files one
    bool freeSpace, dataMode;
  };
  const std::vector<Case> cases = {
      {"files and free space", 32, false, true, false},
      {"data mode", 16, false, false, true},
      {"a folder with a folder below it", 16, true, false, false},
      {"a folder on FAT32", 32, true, false, false},
  };
  OpenerReset reset;
  for (const Case& c : cases) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    if (c.folders) {
      MakeFragmentedFolderFat(image, c.bits, source.path());
    } else {
      MakeFragmentedFat(image, c.bits, source.path());
    }
    const fs::path pristine = source.path() / "pristine.img";
    fs::copy_file(image, pristine);
    const auto contents = FatContents(image);
    TRecorder whole;
    auto request = RequestFor(whole, 'D');
    request.IncludeFreeSpace = c.freeSpace ? dunmere::kTrue : dunmere::kFalse;
    request.DataDefrag = c.dataMode ? dunmere::kTrue : dunmere::kFalse;

    // One whole run counts the writes.
    const int64_t total = DefragWithFailingDevice(request, -1);
    ASSERT_EQ(whole.events.back(), "VolumeDefragged") << c.what << ": " << whole.errorMessage;
    ASSERT_TRUE(whole.saw("MovingFile")) << c.what;
    ASSERT_GE(total, 5) << c.what;
    for (int64_t n = 0; n < total; ++n) {
      fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
      TRecorder r;
      auto failing = RequestFor(r, 'D');
      failing.IncludeFreeSpace = request.IncludeFreeSpace;
      failing.DataDefrag = request.DataDefrag;
      DefragWithFailingDevice(failing, n);
      EXPECT_EQ(r.terminals(), 1) << c.what << " " << n;
      EXPECT_EQ(r.events.back(), "DefragError") << c.what << " " << n;
      EXPECT_EQ(r.errorCode, dunmere::errors::Write) << c.what << " " << n;
      EXPECT_EQ(FsckFindingsBeyondLostClusters(image), std::vector<std::string>{})
          << c.what << ", after write " << n;
      EXPECT_EQ(FatContents(image), contents) << c.what << ", after write " << n;
    }
  }
}

TEST(EngineDefrag, ANtfsCrashAfterAnyWriteLeavesLostClustersAtMostAndTheContentIntact) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
  MakeFragmentedNtfs(image);
  TempDir keep;
  const fs::path pristine = keep.path() / "pristine.img";
  fs::copy_file(image, pristine);
  const std::string img = shellQuote(image);
  const auto contents = [&] {
    return capture("ntfscat " + img + " a.bin") + "|" + capture("ntfscat " + img + " b.bin") + "|" +
           capture("ntfscat " + img + " small.txt");
  };
  const std::string before = contents();
  OpenerReset reset;
  TRecorder whole;
  const int64_t total = DefragWithFailingDevice(RequestFor(whole, 'D'), -1);
  ASSERT_EQ(whole.events.back(), "VolumeDefragged") << whole.errorMessage;
  ASSERT_TRUE(whole.saw("MovingFile"));
  ASSERT_GE(total, 4);
  for (int64_t n = 0; n < total; ++n) {
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    TRecorder r;
    DefragWithFailingDevice(RequestFor(r, 'D'), n);
    EXPECT_EQ(r.terminals(), 1) << n;
    EXPECT_EQ(r.errorCode, dunmere::errors::Write) << n;
    EXPECT_EQ(run("ntfsfix -n " + img), 0) << "after write " << n;
    EXPECT_EQ(contents(), before) << "after write " << n;
    EXPECT_EQ(NtfsClustersInUseButNotMarked(image), 0) << "after write " << n;
    // The engine reads the volume back without a cluster claimed twice.
    TRecorder again;
    dunmere::AnalyzeVolume(RequestFor(again, 'D'));
    EXPECT_EQ(again.events.back(), "VolumeAnalyzed") << "after write " << n;
  }
}

TEST(EngineDefrag, AFragmentedFolderMovesWithTheFoldersBelowIt) {
  for (int bits : {16, 32}) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeFragmentedFolderFat(image, bits, source.path());
    const auto contents = FatContents(image);
    ASSERT_EQ(contents.size(), 22u);
    TRecorder before;
    dunmere::AnalyzeVolume(RequestFor(before, 'D'));
    ASSERT_EQ(before.fragmented.count("D:\\DIR"), 1u) << bits;

    TRecorder r;
    dunmere::DefragVolume(RequestFor(r, 'D'));
    CloseCachedVolume();
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
    EXPECT_EQ(r.figures[6], 1) << bits;  // folders defragged
    EXPECT_EQ(r.notMoved.count("D:\\DIR"), 0u) << bits;
    // fsck.fat follows every "." and ".." and every chain.
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0)
        << capture("fsck.fat -n " + shellQuote(image));
    EXPECT_EQ(FatContents(image), contents) << bits;
    ASSERT_EQ(run("mdir -i " + shellQuote(image) + " ::/DIR/KID/.. > /dev/null"), 0);
    TRecorder after;
    dunmere::AnalyzeVolume(RequestFor(after, 'D'));
    EXPECT_EQ(after.fragmented.count("D:\\DIR"), 0u) << bits;
    EXPECT_EQ(after.figures[6], 0) << bits;  // no fragmented folders
  }
}

TEST(EngineDefrag, DataModeLaysOutEachFoldersFilesInNameOrder) {
  for (int bits : {16, 32}) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeFragmentedFat(image, bits, source.path());
    const auto contents = FatContents(image);
    TRecorder r;
    r.dataChunkCount = 60;
    auto request = RequestFor(r, 'D');
    request.DataDefrag = dunmere::kTrue;
    dunmere::DefragVolume(request);
    CloseCachedVolume();
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
    // A3, A5 and BIG.BIN of the root were out of line; all three now follow.
    EXPECT_EQ(r.preDefrag[13], 3) << bits;
    EXPECT_EQ(r.figures[15], 3) << bits;  // files re-aligned
    EXPECT_EQ(r.figures[14], 1) << bits;  // in one folder
    EXPECT_TRUE(r.saw("UpdateDataBitmapChunk")) << bits;
    ASSERT_EQ(r.dataBitmap.size(), 60u);
    for (char16_t c : r.dataBitmap) EXPECT_EQ(c, 1) << bits;  // nothing misaligned is left
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0) << bits;
    EXPECT_EQ(FatContents(image), contents) << bits;

    TRecorder again;
    auto analysis = RequestFor(again, 'D');
    analysis.DataDefrag = dunmere::kTrue;
    dunmere::AnalyzeVolume(analysis);
    EXPECT_EQ(again.figures[15], 0) << bits;
    EXPECT_EQ(again.figures[7], 0) << bits;  // nor fragmented
  }
}

TEST(EngineDefrag, AVolumeThatMustNotBeWrittenIsRefusedUntouched) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());
  const fs::path pristine = source.path() / "pristine.img";
  fs::copy_file(image, pristine);

  struct Case {
    const char* what;
    std::function<void()> damage;
    int32_t code;
  };
  std::unique_ptr<platform::VolumeLock> held;
  const auto a3Entry = [&] {
    // A3.BIN's directory entry: the root's entries after A1, A2 (deleted), A3.
    const auto boot = readBytes(image, 0, 512);
    const auto word = [&](size_t at) { return uint64_t{boot[at]} | uint64_t{boot[at + 1]} << 8; };
    const uint64_t root = word(14) + uint64_t{boot[16]} * word(22);
    return root * 512;
  };
  const std::vector<Case> cases = {
      {"dirty flag", [&] { patchBytes(image, 37, {0x01}); }, dunmere::errors::NeedsCheck},
      {"claimed twice",
       [&] {
         // Point the third root entry (A3.BIN) at A1.BIN's first cluster.
         const uint64_t at = a3Entry();
         const auto a1 = readBytes(image, at + 26, 2);
         patchBytes(image, at + 2 * 32 + 26, a1);
       },
       dunmere::errors::NeedsCheck},
      {"held by another writer",
       [&] {
         TVolumeWriteRefusal why{};
         held = LockVolumeForWriting('D', image, why);
         ASSERT_TRUE(held);
       },
       dunmere::errors::NotWritable},
  };
  for (const Case& c : cases) {
    CloseCachedVolume();
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    c.damage();
    const std::string before = capture("sha256sum " + shellQuote(image));
    TRecorder r;
    dunmere::DefragVolume(RequestFor(r, 'D'));
    EXPECT_EQ(r.terminals(), 1) << c.what;
    EXPECT_EQ(r.events.back(), "DefragError") << c.what;
    EXPECT_EQ(r.errorCode, c.code) << c.what << ": " << r.errorMessage;
    EXPECT_FALSE(r.saw("MovingFile")) << c.what;
    EXPECT_EQ(capture("sha256sum " + shellQuote(image)), before) << c.what;
    held.reset();
  }
}

TEST(EngineDefrag, AFolderThatFitsNoFreeRunIsReAlignedInChunksWhenAsked) {
  struct Case {
    bool chunks;
    int64_t realigned;  // of N2, N3, N4
    std::vector<std::string> notMoved;
  };
  const std::vector<Case> cases = {
      // Together they fit nowhere: the out-of-line files are reported, nothing moves.
      {false, 0, {"D:\\DIR\\N2.BIN", "D:\\DIR\\N3.BIN", "D:\\DIR\\N4.BIN"}},
      // N1 N2 in one hole, N3 N4 in the other: only N3 starts out of line.
      {true, 2, {}},
  };
  for (const Case& c : cases) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeMisalignedFat(image, source.path());
    const auto contents = FatContents(image);
    TRecorder r;
    auto request = RequestFor(r, 'D');
    request.DataDefrag = dunmere::kTrue;
    request.DataDefragChunk = c.chunks ? dunmere::kTrue : dunmere::kFalse;
    dunmere::DefragVolume(request);
    CloseCachedVolume();
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
    for (const std::string& name : c.notMoved) {
      EXPECT_EQ(r.notMoved.count(name), 1u) << c.chunks << " " << name;
    }
    EXPECT_EQ(r.notMoved.count("D:\\DIR\\N1.BIN"), 0u) << c.chunks;
    // In the root ZFILL.BIN stays out of line behind the hole after H1.BIN.
    EXPECT_EQ(r.preDefrag[13], 4) << c.chunks;
    EXPECT_EQ(r.figures[15], c.realigned) << c.chunks;
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0) << c.chunks;
    EXPECT_EQ(FatContents(image), contents) << c.chunks;
  }
}

TEST(EngineDefrag, PauseWaitsForResumeAndCancelEndsWithTheFiguresOfWhatWasDone) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());
  TRecorder r;
  r.pauseAtQuery = 0;
  r.resumeAfter = 3;
  dunmere::DefragVolume(RequestFor(r, 'D'));
  ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
  const auto paused = std::find(r.events.begin(), r.events.end(), "DefragPaused");
  ASSERT_NE(paused, r.events.end());
  EXPECT_EQ(*(paused + 1), "DefragResumed");
  EXPECT_TRUE(r.saw("MovingFile"));

  // Cancelled while the analysis runs: nothing is written.
  fs::path copy = source.path() / "copy.img";
  TRecorder c;
  c.cancelAtQuery = 0;
  const std::string before = capture("sha256sum " + shellQuote(image));
  dunmere::DefragVolume(RequestFor(c, 'D'));
  EXPECT_EQ(c.terminals(), 1);
  EXPECT_EQ(c.events.back(), "DefragError");
  EXPECT_EQ(c.errorCode, dunmere::errors::Cancelled);
  EXPECT_EQ(capture("sha256sum " + shellQuote(image)), before);
}

TEST(EngineDefrag, NtfsFilesMoveWholeAndTheVolumeChecksClean) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
  MakeFragmentedNtfs(image);
  ASSERT_EQ(NtfsFragments(image, "a.bin"), 2);
  TRecorder r;
  dunmere::DefragVolume(RequestFor(r, 'D'));
  CloseCachedVolume();
  ASSERT_EQ(r.terminals(), 1);
  ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
  EXPECT_EQ(r.notMoved.count("D:\\a.bin"), 0u);
  EXPECT_TRUE(r.saw("MovingFile"));
  EXPECT_EQ(NtfsFragments(image, "a.bin"), 1);
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(image)), 0);
  EXPECT_EQ(capture("ntfscat " + shellQuote(image) + " a.bin"),
            std::string(9000, 'a') + std::string(9000, 'a'));
  EXPECT_EQ(capture("ntfscat " + shellQuote(image) + " b.bin"), std::string(9000, 'b'));
  EXPECT_EQ(capture("ntfscat " + shellQuote(image) + " small.txt"), "small\n");
  // The engine reads back what it wrote: nothing fragmented is left to move.
  TRecorder again;
  dunmere::AnalyzeVolume(RequestFor(again, 'D'));
  EXPECT_EQ(again.fragmented.count("D:\\a.bin"), 0u);
}

TEST(EngineDefrag, FilesThatAreNotMovedAreReported) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());
  ASSERT_EQ(run("mattrib -i " + shellQuote(image) + " +s ::/BIG.BIN"), 0);
  TRecorder r;
  dunmere::DefragVolume(RequestFor(r, 'D'));
  ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
  EXPECT_EQ(r.notMoved["D:\\BIG.BIN"], std::make_pair(int64_t{3}, true));
  EXPECT_FALSE(r.saw("MovingFile"));
  EXPECT_EQ(FatRootFragments(image, 16).at("/BIG.BIN"), 3);
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0);
}

}  // namespace
}  // namespace nimbrel::test
