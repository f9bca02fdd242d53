// Defragmentation of FAT images: the files end whole with their bytes unchanged and fsck.fat
// clean; a crash after any write leaves lost clusters at most; volumes that must not be written
// are refused. NTFS files that are not moved are reported.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "engine/dunmere/DefragEngine.h"
#include "engine_fixtures.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/VolumeWriteLock.h"
#include "platform/machine.h"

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

const std::vector<std::string> kNone;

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
  struct Case {
    const char* what;
    // Makes the image; every file with its bytes.
    std::function<std::map<std::string, std::string>(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"4 KiB clusters",
       [](const fs::path& image) {
         MakeFragmentedNtfs(image);
         return std::map<std::string, std::string>{{"a.bin", std::string(18000, 'a')},
                                                   {"b.bin", std::string(9000, 'b')},
                                                   {"small.txt", "small\n"}};
       }},
      // A record of one of the files moved lies across two pieces of the table.
      {"512-byte clusters",
       [](const fs::path& image) {
         auto all = MakeFragmentedMftNtfs(image, 512, 12);
         std::map<std::string, std::string> some;
         for (const auto& [name, bytes] : all) {
           if (name[0] == 'G' || name == "K0001" || name == "H0001") some[name] = bytes;
         }
         return some;
       }},
  };
  OpenerReset reset;
  for (const Case& c : cases) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
    const auto contents = c.make(image);
    ASSERT_EQ(FilesThatDiffer(NtfsContents(image, contents), contents), kNone) << c.what;
    TempDir keep;
    const fs::path pristine = keep.path() / "pristine.img";
    fs::copy_file(image, pristine);
    const std::string img = shellQuote(image);
    TRecorder whole;
    const int64_t total = DefragWithFailingDevice(RequestFor(whole, 'D'), -1);
    ASSERT_EQ(whole.events.back(), "VolumeDefragged") << c.what << ": " << whole.errorMessage;
    ASSERT_TRUE(whole.saw("MovingFile")) << c.what;
    ASSERT_GE(total, 8) << c.what;
    // A whole run ends as sound as it began: no flag left, no cluster lost.
    EXPECT_EQ(NtfsVolumeFlags(image), "clean clean") << c.what;
    EXPECT_EQ(NtfsLostClusters(image), 0) << c.what;
    EXPECT_EQ(FilesThatDiffer(NtfsContents(image, contents), contents), kNone) << c.what;
    int dirtyWithLostClusters = 0, mirrorsLagging = 0;
    for (int64_t n = 0; n < total; ++n) {
      const std::string at = std::string(c.what) + ", after write " + std::to_string(n);
      fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
      TRecorder r;
      DefragWithFailingDevice(RequestFor(r, 'D'), n);
      EXPECT_EQ(r.terminals(), 1) << at;
      EXPECT_EQ(r.errorCode, dunmere::errors::Write) << at;
      // Every state a crash leaves is one a drive check repairs, and the volume asks for that
      // check whenever it is not sound as it stands: while the table's $Volume says dirty, lost
      // clusters and a mirror still saying clean are allowed (the check frees the ones and
      // corrects the other, as done here); a volume not flagged is sound as it stands.
      const std::string flags = NtfsVolumeFlags(image);
      if (flags == "dirty clean") {
        ++mirrorsLagging;
        NtfsCorrectMirror(image);
      } else if (flags != "dirty dirty") {
        EXPECT_EQ(flags, "clean clean") << at;
        EXPECT_EQ(NtfsLostClusters(image), 0) << at;
      }
      if (flags != "clean clean" && NtfsLostClusters(image) > 0) ++dirtyWithLostClusters;
      EXPECT_EQ(run("ntfsfix -n " + img), 0) << at;
      EXPECT_EQ(FilesThatDiffer(NtfsContents(image, contents, true), contents), kNone) << at;
      EXPECT_EQ(NtfsClustersInUseButNotMarked(image), 0) << at;
      // The engine reads the volume back without a cluster claimed twice.
      TRecorder again;
      dunmere::AnalyzeVolume(RequestFor(again, 'D'));
      EXPECT_EQ(again.events.back(), "VolumeAnalyzed") << at;
    }
    // The states the rule allows are met: the flag set before the mirror, clusters marked
    // before the records point at them.
    EXPECT_GE(mirrorsLagging, 2) << c.what;
    EXPECT_GT(dirtyWithLostClusters, 0) << c.what;
  }
}

TEST(EngineDefrag, NtfsWithSmallClustersAndTheTableInPiecesKeepsEveryFile) {
  for (uint32_t clusterBytes : {512u, 1024u}) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
    const auto contents = MakeFragmentedMftNtfs(image, clusterBytes, 60);
    ASSERT_GE(NtfsMftPieces(image), 3) << clusterBytes;
    std::vector<std::string> moved;
    for (const auto& [name, bytes] : contents) {
      if (name[0] == 'G') moved.push_back(name);
    }
    ASSERT_EQ(moved.size(), 60u);
    if (clusterBytes == 512) {
      // The fault the fixture is for: a record to rewrite lies across two pieces.
      EXPECT_FALSE(NtfsRecordsAcrossPieces(image, moved).empty());
    }
    TRecorder before;
    dunmere::AnalyzeVolume(RequestFor(before, 'D'));
    ASSERT_EQ(before.events.back(), "VolumeAnalyzed") << before.errorMessage;
    ASSERT_EQ(before.fragmented.count("D:\\G03"), 1u) << clusterBytes;
    TempDir keep;
    const fs::path pristine = keep.path() / "pristine.img";
    fs::copy_file(image, pristine);

    TRecorder r;
    dunmere::DefragVolume(RequestFor(r, 'D'));
    CloseCachedVolume();
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << clusterBytes << ": " << r.errorMessage;
    EXPECT_EQ(r.defragStatus, dunmere::status::Complete);
    EXPECT_GE(r.figures[7], 60) << clusterBytes;  // files defragged
    EXPECT_EQ(FilesThatDiffer(NtfsContents(image, contents), contents), kNone) << clusterBytes;
    EXPECT_EQ(run("ntfsfix -n " + shellQuote(image)), 0) << clusterBytes;
    EXPECT_EQ(NtfsClustersInUseButNotMarked(image), 0) << clusterBytes;
    TRecorder after;
    dunmere::AnalyzeVolume(RequestFor(after, 'D'));
    ASSERT_EQ(after.events.back(), "VolumeAnalyzed") << after.errorMessage;
    EXPECT_EQ(after.figures[3], before.figures[3]) << clusterBytes;  // every file still counted
    for (const std::string& name : moved) {
      EXPECT_EQ(after.fragmented.count("D:\\" + name), 0u) << clusterBytes << " " << name;
    }
    EXPECT_EQ(NtfsVolumeFlags(image), "clean clean") << clusterBytes;

    // Cancelled half-way (a question per file): what was planned is written, and the volume
    // ends as sound as a whole run leaves it.
    fs::copy_file(pristine, image, fs::copy_options::overwrite_existing);
    TRecorder c;
    c.cancelAtQuery = r.queries - 30;
    dunmere::DefragVolume(RequestFor(c, 'D'));
    CloseCachedVolume();
    ASSERT_EQ(c.events.back(), "VolumeDefragged") << clusterBytes << ": " << c.errorMessage;
    EXPECT_EQ(c.defragStatus, dunmere::status::Cancelled);
    EXPECT_GT(c.figures[7], 0) << clusterBytes;
    EXPECT_LT(c.figures[7], r.figures[7]) << clusterBytes;
    EXPECT_EQ(NtfsVolumeFlags(image), "clean clean") << clusterBytes;
    EXPECT_EQ(NtfsLostClusters(image), 0) << clusterBytes;
    EXPECT_EQ(FilesThatDiffer(NtfsContents(image, contents), contents), kNone) << clusterBytes;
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
  // With the free space gathered too, the files keep their order.
  for (const auto& [bits, freeSpace] :
       std::vector<std::pair<int, bool>>{{16, false}, {32, false}, {16, true}, {32, true}}) {
    SCOPED_TRACE(freeSpace ? "with free space" : "files only");
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeFragmentedFat(image, bits, source.path());
    const auto contents = FatContents(image);
    TRecorder r;
    r.dataChunkCount = 60;
    auto request = RequestFor(r, 'D');
    request.DataDefrag = dunmere::kTrue;
    request.IncludeFreeSpace = freeSpace ? dunmere::kTrue : dunmere::kFalse;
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
      // Left last: the machine stays read-only.
      {"a read-only machine",
       [&] {
         platform::Machine::current()->update([](platform::MachineState& s) { s.readOnly = true; });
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

//! What a FAT image's boot sector says of its layout.
struct TFatLayout {
  int bits = 16;
  uint64_t tableByte = 0;  // the first table
  uint64_t tableBytes = 0;
  uint64_t copies = 0;
  uint64_t dataByte = 0;  // cluster 2
  uint64_t clusterBytes = 0;
  uint64_t clusters = 0;
  uint64_t rootCluster = 0;  // FAT32

  explicit TFatLayout(const fs::path& image, int fatBits) : bits(fatBits) {
    const auto b = readBytes(image, 0, 512);
    const auto word = [&](size_t at) { return uint64_t{b[at]} | uint64_t{b[at + 1]} << 8; };
    const auto dword = [&](size_t at) { return word(at) | word(at + 2) << 16; };
    const uint64_t reserved = word(14), rootSectors = (word(17) * 32 + 511) / 512;
    const uint64_t fatSectors = word(22) != 0 ? word(22) : dword(36);
    const uint64_t total = word(19) != 0 ? word(19) : dword(32);
    copies = b[16];
    tableByte = reserved * 512;
    tableBytes = fatSectors * 512;
    dataByte = (reserved + copies * fatSectors + rootSectors) * 512;
    clusterBytes = uint64_t{b[13]} * 512;
    clusters = (total * 512 - dataByte) / clusterBytes;
    rootCluster = bits == 32 ? dword(44) : 0;
  }
  //! Sets a cluster's entry in every table copy.
  void setEntry(const fs::path& image, uint64_t cluster, uint32_t value) const {
    const size_t size = bits == 32 ? 4 : 2;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    for (uint64_t copy = 0; copy < copies; ++copy) {
      patchBytes(image, tableByte + copy * tableBytes + cluster * size, bytes);
    }
  }
  uint32_t entry(const fs::path& image, uint64_t cluster) const {
    const size_t size = bits == 32 ? 4 : 2;
    const auto bytes = readBytes(image, tableByte + cluster * size, size);
    uint32_t v = 0;
    for (size_t i = 0; i < size; ++i) v |= uint32_t{bytes[i]} << (8 * i);
    return bits == 32 ? v & 0x0FFFFFFF : v;
  }
};

//! The byte of the first directory entry of an 11-character name (a folder's when folder).
uint64_t EntryOf(const fs::path& image, const std::string& name83, bool folder) {
  std::string bytes(fs::file_size(image), '\0');
  std::ifstream(image, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (size_t at = bytes.find(name83); at != std::string::npos; at = bytes.find(name83, at + 1)) {
    if (at % 32 == 0 && ((static_cast<uint8_t>(bytes[at + 11]) & 0x10) != 0) == folder) {
      return at;
    }
  }
  ADD_FAILURE() << "no entry " << name83;
  return 0;
}

//! Points a directory entry at a cluster.
void PointEntry(const fs::path& image, uint64_t entry, uint64_t cluster) {
  patchBytes(image, entry + 20,
             {static_cast<uint8_t>(cluster >> 16), static_cast<uint8_t>(cluster >> 24)});
  patchBytes(image, entry + 26,
             {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
}

uint64_t FirstClusterOf(const fs::path& image, uint64_t entry) {
  const auto e = readBytes(image, entry, 32);
  return uint64_t{e[26]} | uint64_t{e[27]} << 8 | uint64_t{e[20]} << 16 | uint64_t{e[21]} << 24;
}

TEST(EngineDefrag, AFatVolumeWhoseAllocationIsDamagedIsRefusedUntouched) {
  struct Case {
    const char* what;
    int bits;
    std::function<void(const fs::path&, const TFatLayout&)> damage;
  };
  const std::vector<Case> cases = {
      {"a cluster claimed by two files", 32,
       [](const fs::path& image, const TFatLayout&) {
         PointEntry(image, EntryOf(image, "A3      BIN", false),
                    FirstClusterOf(image, EntryOf(image, "A1      BIN", false)));
       }},
      {"a folder entry pointing at its parent's cluster", 32,
       [](const fs::path& image, const TFatLayout& fat) {
         PointEntry(image, EntryOf(image, "SUB        ", true), fat.rootCluster);
       }},
      {"a chain into a free cluster", 16,
       [](const fs::path& image, const TFatLayout& fat) {
         const uint64_t a1 = FirstClusterOf(image, EntryOf(image, "A1      BIN", false));
         fat.setEntry(image, a1, static_cast<uint32_t>(fat.clusters + 1));
         ASSERT_EQ(fat.entry(image, fat.clusters + 1), 0u);
       }},
      {"a chain beyond the volume", 16,
       [](const fs::path& image, const TFatLayout& fat) {
         const uint64_t a1 = FirstClusterOf(image, EntryOf(image, "A1      BIN", false));
         fat.setEntry(image, a1, static_cast<uint32_t>(fat.clusters + 40));
       }},
      {"an entry beyond the volume", 32,
       [](const fs::path& image, const TFatLayout& fat) {
         PointEntry(image, EntryOf(image, "A5      BIN", false), fat.clusters + 40);
       }},
  };
  for (const Case& c : cases) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeFragmentedFat(image, c.bits, source.path());
    c.damage(image, TFatLayout(image, c.bits));
    const std::string before = capture("sha256sum " + shellQuote(image));
    for (bool data : {false, true}) {
      TRecorder r;
      auto request = RequestFor(r, 'D');
      request.DataDefrag = data ? dunmere::kTrue : dunmere::kFalse;
      request.IncludeFreeSpace = dunmere::kTrue;
      dunmere::DefragVolume(request);
      CloseCachedVolume();
      EXPECT_EQ(r.terminals(), 1) << c.what;
      EXPECT_EQ(r.events.back(), "DefragError") << c.what;
      EXPECT_EQ(r.errorCode, dunmere::errors::NeedsCheck) << c.what << ": " << r.errorMessage;
      EXPECT_FALSE(r.saw("MovingFile")) << c.what;
      EXPECT_EQ(capture("sha256sum " + shellQuote(image)), before) << c.what;
      // A drive check is what it needs; the analysis still reads it.
      TRecorder a;
      dunmere::AnalyzeVolume(RequestFor(a, 'D'));
      EXPECT_EQ(a.events.back(), "VolumeAnalyzed") << c.what << ": " << a.errorMessage;
    }
  }
}

TEST(EngineDefrag, ClustersTheTableHoldsInUseAreNeverATarget) {
  // Every free cluster made a lost one-cluster chain with bytes of its own: BIG.BIN has nowhere
  // to go, and nothing of the lost chains may change.
  for (int bits : {16, 32}) {
    DiskMachine m;
    const fs::path image = m.addImageDrive('D', "D.img", "FAT");
    TempDir source;
    MakeFragmentedFat(image, bits, source.path());
    const TFatLayout fat(image, bits);
    const auto contents = FatContents(image);
    std::string bytes(fs::file_size(image), '\0');
    std::ifstream(image, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const size_t size = bits == 32 ? 4 : 2;
    const auto entryAt = [&](uint64_t copy, uint64_t c) {
      return bytes.data() + fat.tableByte + copy * fat.tableBytes + c * size;
    };
    for (uint64_t c = 2; c < fat.clusters + 2; ++c) {
      const char* first = entryAt(0, c);
      if (std::any_of(first, first + size, [](char b) { return b != 0; })) continue;
      for (uint64_t copy = 0; copy < fat.copies; ++copy) {
        char* e = entryAt(copy, c);
        std::fill(e, e + size, '\xFF');
        if (bits == 32) e[3] = '\x0F';
      }
      std::fill_n(bytes.data() + fat.dataByte + (c - 2) * fat.clusterBytes, fat.clusterBytes,
                  '\x5A');
    }
    std::ofstream(image, std::ios::binary | std::ios::in)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string before = capture("sha256sum " + shellQuote(image));
    TRecorder r;
    auto request = RequestFor(r, 'D');
    request.IncludeFreeSpace = dunmere::kTrue;
    dunmere::DefragVolume(request);
    CloseCachedVolume();
    ASSERT_EQ(r.events.back(), "VolumeDefragged") << bits << ": " << r.errorMessage;
    EXPECT_EQ(r.notMoved.count("D:\\BIG.BIN"), 1u) << bits;
    EXPECT_FALSE(r.saw("MovingFile")) << bits;
    EXPECT_EQ(capture("sha256sum " + shellQuote(image)), before) << bits;
    EXPECT_EQ(FatContents(image), contents) << bits;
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

// A file of $Extend belongs to the file system: it is reported as a system file and its record
// and clusters stay as they are, while the run moves a file of the root.
TEST(EngineDefrag, AFileInExtendIsASystemFileAndNeverMoves) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
  MakeFragmentedNtfs(image);
  TempDir source;
  writeFile(source.path() / "x", std::string(9000, 'x'));
  writeFile(source.path() / "c", std::string(9000, 'c'));
  writeFile(source.path() / "xx", std::string(18000, 'x'));
  const std::string img = shellQuote(image), x = shellQuote("$Extend/x.bin");
  ASSERT_EQ(run("ntfscp -q " + img + " " + shellQuote(source.path() / "x") + " " + x), 0);
  ASSERT_EQ(run("ntfscp -q " + img + " " + shellQuote(source.path() / "c") + " c.bin"), 0);
  ASSERT_EQ(run("ntfscp -q -f " + img + " " + shellQuote(source.path() / "xx") + " " + x), 0);
  ASSERT_EQ(NtfsFragments(image, "$Extend/x.bin"), 2);
  const std::string record = capture("ntfsinfo -v -F " + x + " " + img);

  TRecorder a;
  dunmere::AnalyzeVolume(RequestFor(a, 'D'));
  ASSERT_EQ(a.events.back(), "VolumeAnalyzed") << a.errorMessage;
  EXPECT_EQ(a.fragmented["D:\\$Extend\\x.bin"], 2);
  EXPECT_EQ(a.types["D:\\$Extend\\x.bin"], dunmere::itemtype::SystemFile);
  EXPECT_EQ(a.types["D:\\a.bin"], dunmere::itemtype::File);

  TRecorder r;
  dunmere::DefragVolume(RequestFor(r, 'D'));
  CloseCachedVolume();
  ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
  EXPECT_EQ(r.notMoved["D:\\$Extend\\x.bin"], std::make_pair(int64_t{2}, true));
  EXPECT_EQ(r.types["D:\\$Extend\\x.bin"], dunmere::itemtype::SystemFile);
  EXPECT_EQ(r.notMoved.count("D:\\a.bin"), 0u);
  EXPECT_EQ(NtfsFragments(image, "a.bin"), 1);
  EXPECT_EQ(capture("ntfsinfo -v -F " + x + " " + img), record);
  EXPECT_EQ(capture("ntfscat " + img + " " + x), std::string(18000, 'x'));
  EXPECT_EQ(run("ntfsfix -n " + img), 0);
}

// A file whose names all lie in extension records (a long attribute list) is named by them in
// the reports, never "D:\?".
TEST(EngineDefrag, AnNtfsNameHeldOnlyInAnExtensionRecordIsUsed) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
  const std::vector<std::string> names = MakeNtfsWithNamesInExtensionRecords(image);
  ASSERT_EQ(names.size(), 37u);
  // The fixture's point: the base record holds no name of its own.
  const std::string info = capture("ntfsinfo -v -F " + shellQuote(names.back()) + " " +
                                   shellQuote(image) + " 2>/dev/null");
  std::smatch inode;
  ASSERT_TRUE(std::regex_search(info, inode, std::regex("Dumping Inode ([0-9]+)")));
  ASSERT_EQ(info.find("$FILE_NAME (0x30) from mft record " + inode[1].str() + " "),
            std::string::npos);
  ASSERT_NE(info.find("$FILE_NAME (0x30) from mft record"), std::string::npos);

  const auto named = [&](const std::map<std::string, int64_t>& reported) {
    std::vector<std::string> out;
    for (const auto& [path, fragments] : reported) out.push_back(path);
    return out;
  };
  TRecorder a;
  dunmere::AnalyzeVolume(RequestFor(a, 'D'));
  ASSERT_EQ(a.events.back(), "VolumeAnalyzed") << a.errorMessage;
  ASSERT_EQ(a.fragmented.size(), 1u) << ::testing::PrintToString(named(a.fragmented));
  const std::string path = a.fragmented.begin()->first;
  EXPECT_EQ(a.fragmented.begin()->second, 2);
  EXPECT_NE(std::find(names.begin(), names.end(), path.substr(std::min<size_t>(3, path.size()))),
            names.end())
      << path;
  EXPECT_EQ(path.rfind("D:\\", 0), 0u) << path;

  // The defragmentation reports it by the same name (its attributes continue elsewhere).
  TRecorder r;
  dunmere::DefragVolume(RequestFor(r, 'D'));
  ASSERT_EQ(r.events.back(), "VolumeDefragged") << r.errorMessage;
  EXPECT_EQ(r.notMoved.count(path), 1u);
  EXPECT_EQ(r.notMoved.count("D:\\?"), 0u);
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
