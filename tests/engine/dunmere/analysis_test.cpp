// Analysis of FAT and NTFS images made by the host's tools: the engine's fragment counts against
// the disk layer's and ntfsinfo's, the callbacks a client sees, and the errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"

#include "engine/dunmere/DefragEngine.h"
#include "engine_fixtures.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// Returns the output of sha256sum, not the bytes. That text includes the path, so two results can
// only be compared for the same image.
std::string imageBytes(const fs::path& image) { return capture("sha256sum " + shellQuote(image)); }

//! The phases in order of first appearance, and whether each phase's percentages only rose.
std::vector<int32_t> phasesOf(const TRecorder& r, bool& rising) {
  std::vector<int32_t> phases;
  rising = true;
  int32_t last = -1;
  for (const auto& [phase, pct] : r.progress) {
    // Only the phase just before is compared, so a phase that came back would be listed again:
    // 200, 210, 200 gives three entries and fails against the expected list.
    if (phases.empty() || phases.back() != phase) {
      phases.push_back(phase);
      // Each phase starts its own count, so its first percentage may be 0.
      last = -1;
    }
    // A repeated percentage counts as not rising. Once false, the flag stays false.
    rising = rising && pct > last;
    last = pct;
  }
  return phases;
}

// The parameter is the FAT width in bits, 16 or 32.
class FatAnalysis : public ::testing::TestWithParam<int> {};

TEST_P(FatAnalysis, ReportsEachFragmentedFileWithTheDiskLayersCountAndWritesNothing) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, GetParam(), source.path());
  // Taken after the image is filled and before the engine opens it, so a difference at the end can
  // only come from the analysis.
  const std::string before = imageBytes(image);

  TRecorder r;
  dunmere::AnalyzeVolume(RequestFor(r, 'D'));

  ASSERT_EQ(r.terminals(), 1);
  ASSERT_EQ(r.events.front(), "AnalyzeBegin");
  ASSERT_EQ(r.events.back(), "VolumeAnalyzed") << r.errorMessage;
  EXPECT_EQ(r.fileSystem, GetParam() == 32 ? u"FAT32" : u"FAT16");
  const std::map<std::string, int64_t> peer = FatRootFragments(image, GetParam());
  // Makes sure the fixture really produced a file in three pieces; without it the loop could pass
  // with no fragmented file to check.
  ASSERT_EQ(peer.at("/BIG.BIN"), 3);
  for (const auto& [name, fragments] : peer) {
    // The disk layer names root files as "/BIG.BIN"; the engine reports "D:\BIG.BIN".
    const std::string path = "D:\\" + name.substr(1);
    if (fragments >= 2) {
      // A path that was never reported reads as 0 here and fails the comparison.
      EXPECT_EQ(r.fragmented[path], fragments) << path;
    } else {
      EXPECT_EQ(r.fragmented.count(path), 0u) << path;
    }
  }
  // Folders 1, files 5 (A1, A3, A5, BIG and SUB\NOTE), one fragmented file of 2 excess.
  ASSERT_EQ(r.figures.size(), 17u);
  EXPECT_EQ(r.figures[2], 1);
  EXPECT_EQ(r.figures[3], 5);
  EXPECT_EQ(r.figures[7], 1);
  // Excess fragments are those beyond a file's first: 3 pieces of BIG.BIN count as 2.
  EXPECT_EQ(r.figures[9], 2);
  EXPECT_GE(r.figures[10], 1);  // free-space fragments
  EXPECT_EQ(r.figures[14], 0);  // no data mode: no misaligned files
  // 392 is the chunk count requested when a test sets none.
  EXPECT_EQ(r.bitmap.size(), 392u);
  EXPECT_NE(r.bitmap.find(u'F'), std::u16string::npos);
  EXPECT_NE(r.bitmap.find(u'o'), std::u16string::npos);
  bool rising = false;
  EXPECT_EQ(phasesOf(r, rising), (std::vector<int32_t>{200, 210, 220}));
  EXPECT_TRUE(rising);
  EXPECT_EQ(imageBytes(image), before);
}

TEST_P(FatAnalysis, DataModeCountsFilesOutOfNameOrderAndSendsTheDataMap) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, GetParam(), source.path());
  TRecorder r;
  // The data map has its own chunk count, separate from that of the cluster map.
  r.dataChunkCount = 50;
  auto request = RequestFor(r, 'D');
  request.DataDefrag = dunmere::kTrue;
  dunmere::AnalyzeVolume(request);

  ASSERT_EQ(r.events.back(), "VolumeAnalyzed") << r.errorMessage;
  // In the root A3, A5 and BIG.BIN do not follow the file before them; SUB\NOTE.TXT is alone.
  EXPECT_EQ(r.figures[15], 3);
  EXPECT_EQ(r.figures[14], 1);
  ASSERT_EQ(r.dataBitmap.size(), 50u);
  // These characters are small numbers, not letters, hence the cast for the message. The range
  // starts at 1, so the text never holds a zero character.
  for (char16_t c : r.dataBitmap) EXPECT_TRUE(c >= 1 && c <= 101) << static_cast<int>(c);
  EXPECT_TRUE(
      std::any_of(r.dataBitmap.begin(), r.dataBitmap.end(), [](char16_t c) { return c > 1; }));
  // The data map comes in the map's phase, where the defragmenter takes it.
  EXPECT_EQ(r.dataBitmapPhase, 220);
  bool rising = false;
  // Data mode adds phase 221 after the three phases of a plain analysis.
  EXPECT_EQ(phasesOf(r, rising), (std::vector<int32_t>{200, 210, 220, 221}));
}

// Runs both tests above for each width, four runs in all.
INSTANTIATE_TEST_SUITE_P(Bits, FatAnalysis, ::testing::Values(16, 32));

TEST(EngineAnalysis, FileListCoversTheFolderGivenAndEndsWithFilesAnalyzed) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());
  struct Case {
    const char16_t* targets;
    int64_t files;
    int64_t fragmented;
  };
  // Targets are separated by "|", and the drive letter may be lower case. The whole drive gives 5
  // files because the one in SUB counts too; naming two files gives just those two.
  for (const Case& c :
       {Case{u"D:\\SUB", 1, 0}, Case{u"D:\\BIG.BIN|D:\\A1.BIN", 2, 1}, Case{u"d:\\", 5, 1}}) {
    TRecorder r;
    // No volume letter is given, as the targets name the drive.
    auto request = RequestFor(r, 0);
    request.Targets = c.targets;
    request.IncludeSubfolders = dunmere::kTrue;
    dunmere::AnalyzeFiles(request);
    ASSERT_EQ(r.terminals(), 1);
    ASSERT_EQ(r.events.back(), "FilesAnalyzed") << r.errorMessage;
    // A file list yields 12 figures instead of the 17 of a volume, and the two checked here sit
    // two places earlier: files at 1 instead of 3, fragmented files at 5 instead of 7.
    ASSERT_EQ(r.figures.size(), 12u);
    EXPECT_EQ(r.figures[1], c.files) << platform::toUtf8(c.targets);
    EXPECT_EQ(r.figures[5], c.fragmented) << platform::toUtf8(c.targets);
  }
}

TEST(EngineAnalysis, EachCallEndsOnceAlsoWhenItFailsOrIsCancelled) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 16, source.path());
  // The drive is added but its image is never written, so there is nothing to open.
  m.addImageDrive('E', "missing.img", "FAT");
  const fs::path zeros = m.addImageDrive('F', "zeros.img", "FAT");
  // One MiB of zeros can be read but holds no file system to recognize.
  writeFile(zeros, std::string(1 << 20, '\0'));
  const fs::path shortImage = m.addImageDrive('G', "short.img", "FAT");
  // The first 64 KiB of the good image keep its boot sector, so the file system is recognized and
  // the failure comes later, from a read past the end. The image of D must be filled before this
  // copy.
  writeFile(shortImage, capture("head -c 65536 " + shellQuote(image)));

  // A cancelAt of -1 lets the run go on; a cancelled run must end with code 0, as it is no error.
  struct Case {
    char letter;
    int cancelAt;
    std::string end;
    int32_t code;
  };
  for (const Case& c : {Case{'D', 0, "AnalyzeCancelled", 0}, Case{'D', 1, "AnalyzeCancelled", 0},
                        Case{'E', -1, "AnalyzeError", dunmere::errors::NoVolume},
                        Case{'F', -1, "AnalyzeError", dunmere::errors::FileSystem},
                        Case{'G', -1, "AnalyzeError", dunmere::errors::Read},
                        Case{'Q', -1, "AnalyzeError", dunmere::errors::NoVolume}}) {
    TRecorder r;
    r.cancelAtQuery = c.cancelAt;
    dunmere::AnalyzeVolume(RequestFor(r, c.letter));
    EXPECT_EQ(r.terminals(), 1) << c.letter;
    EXPECT_EQ(r.events.back(), c.end) << c.letter << " " << r.errorMessage;
    EXPECT_EQ(r.errorCode, c.code) << c.letter << " " << r.errorMessage;
  }
}

TEST(EngineAnalysis, MapTextsHaveExactlyTheChunkCountAsked) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "FAT");
  TempDir source;
  MakeFragmentedFat(image, 32, source.path());
  for (int32_t chunks : {1, 7, 392, 5000}) {
    TRecorder r;
    r.chunkCount = chunks;
    dunmere::AnalyzeVolume(RequestFor(r, 'D'));
    EXPECT_EQ(r.bitmap.size(), static_cast<size_t>(chunks));
  }
  // A client that wants no map and no reports still gets its figures.
  TRecorder r;
  // Built by hand instead of with RequestFor: only the volume and the callback are set, everything
  // else keeps its default.
  dunmere::TEngineRequest request;
  request.Volume = u'D';
  request.Analyze = &r;
  dunmere::AnalyzeVolume(request);
  EXPECT_EQ(r.events.back(), "VolumeAnalyzed");
  EXPECT_TRUE(r.bitmap.empty());
}

TEST(EngineAnalysis, NtfsFragmentsAreThoseNtfsinfoReads) {
  DiskMachine m;
  const fs::path image = m.addImageDrive('D', "D.img", "NTFS");
  MakeFragmentedNtfs(image);
  const std::string before = imageBytes(image);
  TRecorder r;
  dunmere::AnalyzeVolume(RequestFor(r, 'D'));
  ASSERT_EQ(r.terminals(), 1);
  ASSERT_EQ(r.events.back(), "VolumeAnalyzed") << r.errorMessage;
  EXPECT_EQ(r.fileSystem, u"NTFS");
  // Confirms with the outside tool that a.bin is really in two pieces before the engine's count is
  // judged.
  ASSERT_EQ(NtfsFragments(image, "a.bin"), 2);
  EXPECT_EQ(r.fragmented["D:\\a.bin"], 2);
  EXPECT_EQ(r.fragmented.count("D:\\b.bin"), 0u);
  EXPECT_EQ(r.fragmented.count("D:\\small.txt"), 0u);
  // A lower bound, because the number of $Extend files depends on the tool that formatted the
  // image.
  EXPECT_GE(r.figures[3], 3);  // a.bin, b.bin, small.txt and the user files of $Extend
  EXPECT_EQ(r.bitmap.size(), 392u);
  EXPECT_NE(r.bitmap.find(u'M'), std::u16string::npos);
  EXPECT_EQ(imageBytes(image), before);
}

}  // namespace
}  // namespace nimbrel::test
