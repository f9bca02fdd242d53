// The system checker (fmifs.dll's Chkdsk) on FAT and NTFS images damaged by patching, its verdicts
// next to those of fsck.fat -n and ntfsfix -n; the NTFS walk of the disk layer; the free space by
// clusters; physical drives.
#include "helpers/disk/SystemChecker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "disk_fixtures.h"
#include "helpers/disk/DiskFreeSpace.h"
#include "helpers/disk/FATUtils.h"
#include "helpers/disk/NTFSCheck.h"
#include "helpers/disk/NTFSUtils.h"
#include "helpers/disk/VolumeIoctl.h"
#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/text.h"
#include "platform/volume_lock.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
namespace msg = platform::ulibmsg;
using test::patchBytes;
using test::readBytes;
using test::run;
using test::shellQuote;

// ---- Calling the checker as a program would ---------------------------------------------------

struct TCheckerRun {
  std::vector<std::string> lines;
  std::vector<uint32_t> percents;
  std::optional<bool> done;
  int calls = 0;
  int answerFalseAtCall = -1;  // the callback answers false at this call (counted from 0)
};
// The callback receives no context pointer, so it finds the run it reports to through this global.
// Check sets it just before the call and clears it right after, so it is null outside a check and
// two checks must not overlap.
TCheckerRun* gRun = nullptr;

// Sorts what the checker reports by command: text lines, percentages and the final verdict go to
// separate fields, and commands of other kinds are only counted. The return value tells the
// checker whether to go on.
uint8_t Callback(uint8_t command, uint32_t, void* info) {
  TCheckerRun& r = *gRun;
  // The count is compared before it is raised, so answerFalseAtCall = 0 refuses the very first
  // call. The default of -1 equals no count, and each call is then answered with true.
  const bool answer = r.calls++ != r.answerFalseAtCall;
  if (command == fmifs::Output) {
    r.lines.emplace_back(static_cast<const fmifs::TTextOutput*>(info)->Output);
  } else if (command == fmifs::Progress) {
    r.percents.push_back(*static_cast<const uint32_t*>(info));
  } else if (command == fmifs::Done) {
    // The field stays empty until a Done command arrives, which lets a test tell a check that was
    // stopped from one that ended with the verdict false.
    r.done = *static_cast<const uint8_t*>(info) != 0;
  }
  return answer ? 1 : 0;
}

// Runs one check through the library loader, as an outside program would: register the library,
// load it by name, look up the export and call it with a drive root and a file system name in
// UTF-16. All that the callback collected comes back by value.
TCheckerRun Check(char letter, const char* fileSystem, bool fix, bool scan = false,
                  int answerFalseAtCall = -1) {
  // Registration has to come before loadLibrary, which looks fmifs.dll up by name.
  RegisterSystemCheckerLibrary();
  const platform::HMODULE module = platform::loadLibrary("fmifs.dll");
  EXPECT_NE(module, 0u);
  auto* chkdsk = platform::getProcAddressAs<fmifs::TChkdsk>(module, "Chkdsk");
  EXPECT_NE(chkdsk, nullptr);
  TCheckerRun result;
  result.answerFalseAtCall = answerFalseAtCall;
  gRun = &result;
  const std::u16string root = {static_cast<char16_t>(letter), u':', u'\\'};
  const std::u16string name = platform::toUtf16(fileSystem);
  chkdsk(root.c_str(), name.c_str(), fix, 0, 0, scan, nullptr, nullptr, &Callback);
  gRun = nullptr;
  platform::freeLibrary(module);
  return result;
}

// Builds the expected line from the same message table the checker's texts are compared with, so
// the tests do not repeat the wording. An id that is not in the table gives an empty string, so
// callers must pass ids that exist.
std::string Message(uint32_t id, const std::vector<std::string>& arguments = {}) {
  for (const auto& entry : platform::ulibMessageTable()) {
    if (entry.id != id) continue;
    auto text = platform::formatMessageText(0, entry.text, arguments);
    // A text that cannot be formatted becomes an empty line. The line ends are then stripped, so
    // the result can be compared with a collected line or searched for within one.
    std::string line = text.value_or("");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return {};
}

// A match anywhere within a line is enough, so callers can pass a fragment such as "/F" as well as
// a whole message.
bool Has(const TCheckerRun& r, const std::string& text) {
  for (const auto& line : r.lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Dump(const TCheckerRun& r) {
  std::string text;
  for (const auto& line : r.lines) text += line + "\n";
  return text;
}

// Reads the whole image into memory, so that two calls around a check show whether a single byte
// was written.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(fs::file_size(path)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// ---- FAT damage -------------------------------------------------------------------------------

struct TFatLayout {
  uint32_t bytesPerSector, reserved, fatSectors, fats;
};

TFatLayout FatLayout(const fs::path& image) {
  const auto boot = readBytes(image, 0, 512);
  // These are little-endian fields of the boot sector. The table size is taken from the 32-bit
  // field at offset 36, which has this meaning on FAT32 only, so the layout does not hold for
  // FAT12 or FAT16.
  return {LoadLE<uint16_t>(&boot[11]), LoadLE<uint16_t>(&boot[14]), LoadLE<uint32_t>(&boot[36]),
          boot[16]};
}

// Sets a FAT32 entry in the given copies of the table.
void SetEntry(const fs::path& image, uint32_t cluster, uint32_t value,
              std::vector<uint32_t> copies) {
  const TFatLayout l = FatLayout(image);
  for (uint32_t copy : copies) {
    // The tables lie one after another behind the reserved sectors, with four bytes to an entry.
    // With 32 reserved sectors and 600 sectors to a table of 512-byte sectors, entry 1000 of copy
    // 1 is at (32 + 600) * 512 + 4000 = 327584.
    const uint64_t at =
        (static_cast<uint64_t>(l.reserved) + copy * l.fatSectors) * l.bytesPerSector +
        cluster * 4ULL;
    std::vector<uint8_t> bytes(4);
    // The whole 32-bit word is replaced, including the upper four bits that are not part of a
    // cluster number.
    StoreLE<uint32_t>(bytes.data(), value);
    patchBytes(image, at, bytes);
  }
}

uint32_t FirstCluster(const fs::path& image, const std::string& file) {
  // mshowfat prints the clusters of a file as ranges in angle brackets, and the number after the
  // first bracket is where the file starts. Without a match the result is 0, which is no data
  // cluster since those start at 2.
  const std::string listing = test::capture("mshowfat -i " + shellQuote(image) + " ::/" + file);
  std::smatch m;
  const std::regex first(R"(<(\d+))");
  return std::regex_search(listing, m, first) ? static_cast<uint32_t>(std::stoul(m[1])) : 0;
}

void MakeFat32WithFiles(const fs::path& image) {
  test::makeFatImage(image, 32, 40000);
  test::populateFat(image, {"a.txt", "docs/", "docs/b.txt"});
  // Two files of six clusters each, one after the other, to cross-link.
  test::TempDir source;
  for (const char* name : {"x.bin", "y.bin"}) {
    // With clusters of 512 bytes, 3000 bytes need six of them (five hold 2560). The cross-link
    // damage counts on this length and on each file lying in one piece.
    test::writeFile(source / name, std::string(3000, 'x'));
    ASSERT_EQ(run("mcopy -i " + shellQuote(image) + " " + shellQuote(source / name) + " ::/"), 0);
  }
}

struct TFatDamage {
  const char* name;
  std::function<void(const fs::path&)> damage;
  // The same text is looked for in the output of fsck.fat and in the lines of the checker.
  const char* fsckSays;  // what fsck.fat -n reports about it
};

const std::vector<TFatDamage>& FatDamages() {
  // Other tests take the lost chain as element 0, so it must stay first. Except for the differing
  // tables, each damage writes both copies alike, so that a mismatch between them does not become
  // a second finding.
  static const std::vector<TFatDamage> damages = {
      {"lost chain",
       [](const fs::path& image) {
         // Clusters 1000 to 1002 form a proper chain with an end mark, but no directory entry
         // leads to it. They have to be free beforehand, which holds because the few small files
         // take up only the start of the volume.
         SetEntry(image, 1000, 1001, {0, 1});
         SetEntry(image, 1001, 1002, {0, 1});
         SetEntry(image, 1002, 0x0FFFFFFF, {0, 1});
       },
       "Reclaimed 3 unused clusters"},
      {"cross-link",
       [](const fs::path& image) {
         // x.bin's fifth cluster leads to y.bin's last one: both end in it.
         const uint32_t x = FirstCluster(image, "x.bin");
         const uint32_t y = FirstCluster(image, "y.bin");
         // x.bin then runs x to x + 4 and on to y + 5. Its own sixth cluster, x + 5, is no longer
         // reached by any chain.
         SetEntry(image, x + 4, y + 5, {0, 1});
       },
       "share clusters"},
      {"dirty flag",
       [](const fs::path& image) {
         // Entry 1 starts four bytes into the first table. Its bit 0x08000000 is set on a cleanly
         // unmounted FAT32 volume, so clearing it marks the volume dirty.
         const auto entry = readBytes(image, FatLayout(image).reserved * 512ULL + 4, 4);
         SetEntry(image, 1, LoadLE<uint32_t>(entry.data()) & ~0x08000000u, {0, 1});
         // The state byte at offset 65 is set in the boot sector and in its backup at sector 6, so
         // the two sectors still agree with each other.
         for (uint64_t sector : {uint64_t{0}, uint64_t{6}})
           patchBytes(image, sector * 512 + 65, {0x01});
       },
       "Dirty bit is set"},
      {"differing FATs", [](const fs::path& image) { SetEntry(image, 2000, 0x0FFFFFFF, {1}); },
       "FATs differ"},
  };
  return damages;
}

// Each test gets a machine of its own, so drives, images and the system root set by one test do
// not reach the next.
class SystemChecker : public ::testing::Test {
 protected:
  test::DiskMachine machine_;
};

// For each damage the order matters: the intact volume must pass first, so that later findings
// come from the damage. The analysis then has to leave the image unchanged, because the repair
// that follows needs the damage still in place.
TEST_F(SystemChecker, FatDamageIsFoundReadOnlyThenRepairedOnAVolumeItCanLock) {
  for (const TFatDamage& d : FatDamages()) {
    SCOPED_TRACE(d.name);
    const fs::path image = machine_.root() / "images" / (std::string("fat-") + d.name + ".img");
    fs::create_directories(image.parent_path());
    MakeFat32WithFiles(image);
    {
      const TCheckerRun clean = [&] {
        // The drives are emptied in each round so that D: can be given to the new image.
        machine_.machine().update([&](platform::MachineState& s) { s.drives.clear(); });
        machine_.addImageDrive('D', "images/" + image.filename().string(), "FAT32");
        return Check('D', "FAT32", false);
      }();
      ASSERT_TRUE(Has(clean, Message(msg::NoProblemsFound))) << Dump(clean);
    }
    d.damage(image);
    const std::string fsck = test::capture("fsck.fat -n " + shellQuote(image) + " 2>&1");
    EXPECT_NE(fsck.find(d.fsckSays), std::string::npos) << fsck;
    // fsck.fat exits with 1 when it has found errors and with 0 when it has found none, which the
    // check after the repair relies on.
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 1) << "fsck.fat -n finds it too";

    const std::string before = FileBytes(image);
    const TCheckerRun analysis = Check('D', "FAT32", false);
    EXPECT_EQ(FileBytes(image), before) << "an analysis leaves the image byte-identical";
    EXPECT_TRUE(analysis.done.value_or(false));
    EXPECT_TRUE(Has(analysis, d.fsckSays)) << Dump(analysis);
    // The hint to run again with /F belongs to a check that left problems behind, so it must be
    // present here and absent after the repair.
    EXPECT_TRUE(Has(analysis, "/F")) << Dump(analysis);
    EXPECT_FALSE(Has(analysis, Message(msg::NoProblemsFound)));
    EXPECT_FALSE(Has(analysis, image.string())) << "the host's path never shows";
    EXPECT_EQ(analysis.lines.front(), Message(msg::FileSystemType, {"FAT32"}));

    const TCheckerRun repair = Check('D', "FAT32", true);
    EXPECT_TRUE(Has(repair, Message(msg::ProblemsRepaired))) << Dump(repair);
    EXPECT_FALSE(Has(repair, "/F"));
    EXPECT_EQ(run("fsck.fat -n " + shellQuote(image)), 0) << "clean after the repair";
    EXPECT_EQ(test::capture("fsck.fat -n " + shellQuote(image) + " 2>&1")
                  .find("differences between boot sector and its backup"),
              std::string::npos)
        << "the backup boot sector keeps no dirty flag";
    EXPECT_FALSE(platform::volumeLockHeld('D')) << "the lock ends with the repair";
    EXPECT_EQ(analysis.percents.front(), 0u);
    EXPECT_EQ(repair.percents.back(), 100u);
  }
}

// A volume fsck.fat cannot read to its end (no sector count in the boot sector) is not checked:
// the check does not finish, and says why; a repair writes nothing.
TEST_F(SystemChecker, AVolumeTheCheckerCannotReadIsNotChecked) {
  const fs::path image = machine_.addImageDrive('D', "d.img", "FAT32");
  MakeFat32WithFiles(image);
  // Offsets 19 and 32 are the 16-bit and the 32-bit total sector count. Both must be zero, since a
  // reader turns to the second when the first is zero.
  patchBytes(image, 19, {0, 0});
  patchBytes(image, 32, {0, 0, 0, 0});
  const std::string before = FileBytes(image);
  for (const bool fix : {false, true}) {
    const TCheckerRun r = Check('D', "FAT32", fix);
    EXPECT_FALSE(r.done.value_or(false)) << Dump(r);
    EXPECT_TRUE(Has(r, Message(msg::VolumeUnreadable))) << Dump(r);
    EXPECT_FALSE(Has(r, "/F"));
    EXPECT_EQ(FileBytes(image), before);
  }
}

TEST_F(SystemChecker, AVolumeItCannotLockIsOnlyReadAndTheOutputSaysWhy) {
  const fs::path image = machine_.addImageDrive('D', "d.img", "FAT32");
  MakeFat32WithFiles(image);
  // The volume needs real damage here, or an unchanged image would prove nothing about the refusal
  // to write.
  FatDamages()[0].damage(image);
  const std::string before = FileBytes(image);

  {
    // The lock is held only within this block. It is released before the system drive case, so the
    // message there cannot be caused by the lock.
    auto held = platform::VolumeLock::tryAcquire('D');
    ASSERT_TRUE(held);
    const TCheckerRun r = Check('D', "FAT32", true);
    EXPECT_TRUE(Has(r, Message(msg::ReadOnlyLockedElsewhere))) << Dump(r);
    EXPECT_TRUE(Has(r, "/F"));
    EXPECT_EQ(FileBytes(image), before);
  }
  // The drive Windows runs from.
  machine_.machine().update([](platform::MachineState& s) { s.systemRoot = "D:\\Windows"; });
  // Now the volume could be locked, and the system root on D: is the only thing that keeps the
  // repair from writing.
  const TCheckerRun system = Check('D', "FAT32", true);
  EXPECT_TRUE(Has(system, Message(msg::ReadOnlySystemDrive))) << Dump(system);
  EXPECT_TRUE(Has(system, "/F"));
  EXPECT_EQ(FileBytes(image), before);
}

TEST_F(SystemChecker, AFalseAnswerStopsTheCheckAndNothingFollows) {
  const fs::path image = machine_.addImageDrive('D', "d.img", "FAT32");
  MakeFat32WithFiles(image);
  FatDamages()[0].damage(image);
  const std::string before = FileBytes(image);
  // The first output line (the file-system type) is answered with false.
  const TCheckerRun r = Check('D', "FAT32", true, false, 0);
  // After the refusal there is no further call at all, not even a Done, which is why the verdict
  // below must have no value rather than false.
  EXPECT_EQ(r.calls, 1) << Dump(r);
  EXPECT_FALSE(r.done.has_value());
  EXPECT_EQ(FileBytes(image), before);
}

TEST_F(SystemChecker, ADriveWithoutSectorAccessCannotBeOpened) {
  // The template's C: is a folder only.
  const TCheckerRun r = Check('C', "NTFS", false);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_NE(r.lines[0].find("cannot be opened for direct access"), std::string::npos);
  // Unlike a check stopped by its callback, one that cannot open the drive does report its end,
  // with the verdict false.
  EXPECT_EQ(r.done, std::optional<bool>(false));
}

// ---- NTFS -------------------------------------------------------------------------------------

// The LCN where $Bitmap's data starts and the image's bytes per cluster.
std::pair<int64_t, uint32_t> BitmapStart(const fs::path& image) {
  const std::string bytes = FileBytes(image);
  TMemorySectorDevice device(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  TNTFSBootRecord boot{};
  device.Read(0, 1, 512, &boot);
  TMFT mft(device, boot);
  // Record 6 of the master file table is $Bitmap. The search runs on a copy of the record, and
  // both calls must return the same buffer for the two pointers to form a valid range.
  std::vector<uint8_t> record(mft.GetFilerecord(6), mft.GetFilerecord(6) + kMFTRecordSize);
  TRunList runs(FindAttribute(mft, record.data(), ntfsattr::Data));
  // Only the start of the first run is returned, so an offset added to it is right only as long as
  // it stays within that run.
  return {runs.GetStartLCN(0), SectorsPerCluster(boot) * 512};
}

// Clears the bit of a cluster in use (the first of the master file table) in $Bitmap.
void ClearUsedClusterBit(const fs::path& image) {
  const auto boot = readBytes(image, 0, 512);
  // Offset 0x30 of the boot sector holds the first cluster of the master file table, which is in
  // use on any NTFS volume.
  const int64_t used = LoadLE<int64_t>(&boot[0x30]);
  const auto [lcn, clusterBytes] = BitmapStart(image);
  // Cluster n is bit n % 8 of byte n / 8 in the bitmap. For cluster 4 that is byte 0 and the mask
  // ~0x10, which turns 0xFF into 0xEF and leaves the neighbours alone.
  const uint64_t at = static_cast<uint64_t>(lcn) * clusterBytes + static_cast<uint64_t>(used / 8);
  auto byte = readBytes(image, at, 1);
  byte[0] = static_cast<uint8_t>(byte[0] & ~(1u << (used % 8)));
  patchBytes(image, at, byte);
}

TEST_F(SystemChecker, NtfsIsReadByNtfsfixAndTheDiskLayersWalkAndNeverWritten) {
  const fs::path image = machine_.addImageDrive('E', "e.img", "NTFS");
  test::makeNtfsImage(image, 16, 3);
  const TCheckerRun clean = Check('E', "NTFS", false);
  EXPECT_TRUE(Has(clean, Message(msg::NoProblemsFound))) << Dump(clean);
  EXPECT_TRUE(Has(clean, Message(msg::SummaryFollows)));
  EXPECT_TRUE(Has(clean, Message(msg::StageFileRecords, {"1", "3"})));
  EXPECT_EQ(clean.done, std::optional<bool>(true));

  ClearUsedClusterBit(image);
  // Since ntfsfix reports success on this damage, the finding expected below can only come from
  // the disk layer's own walk.
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(image)), 0) << "ntfsfix -n does not look there";
  const std::string before = FileBytes(image);
  for (bool fix : {false, true}) {
    const TCheckerRun damaged = Check('E', "NTFS", fix, true);
    EXPECT_TRUE(Has(damaged, "in use but marked free in the volume bitmap")) << Dump(damaged);
    EXPECT_TRUE(Has(damaged, Message(msg::RunWithFix)));
    // The note that NTFS is only read appears exactly when a repair was asked for, while the hint
    // to run with /F appears in both rounds.
    EXPECT_EQ(Has(damaged, Message(msg::ReadOnlyNtfs)), fix);
    EXPECT_TRUE(Has(damaged, Message(msg::StageFreeClusters, {"5", "5"}))) << "the surface scan";
    EXPECT_EQ(FileBytes(image), before) << "NTFS is never written";
  }
}

// A fresh volume walks clean; each kind of damage is one finding of its own.
TEST(NTFSCheck, FindsTornRecordsBitmapMismatchesAndAVolumeCutShort) {
  test::TempDir dir;
  const fs::path image = dir / "n.img";
  test::makeNtfsImage(image, 8, 2);
  // The image is read again on each call, so every walk sees the patches made since the last one.
  auto walk = [&image] {
    const std::string bytes = FileBytes(image);
    TMemorySectorDevice device(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return CheckNTFSVolume(device, bytes.size());
  };
  const TNTFSCheckReport fresh = walk();
  EXPECT_TRUE(fresh.complete);
  // The streamed text is evaluated only if the expectation fails, so front() is not called on the
  // empty list.
  EXPECT_TRUE(fresh.findings.empty()) << fresh.findings.front();
  EXPECT_GT(fresh.recordsInUse, 16);
  // The free count and the count in use must add up to the whole volume, so no cluster is left out
  // or counted twice.
  EXPECT_EQ(fresh.totalClusters - fresh.clustersFree, fresh.clustersInUse);

  const auto boot = readBytes(image, 0, 512);
  const uint64_t mft = static_cast<uint64_t>(LoadLE<int64_t>(&boot[0x30])) * 4096;
  // Record 16 (the first file's): a sector that was not written with the rest.
  const uint64_t record16 = mft + 16 * 1024;
  // The last word of a sector repeats the record's sequence number on disk. Inverting its low byte
  // is certain to make it differ, whatever the number is.
  const auto sequence = readBytes(image, record16 + 510, 2);
  patchBytes(image, record16 + 510, {static_cast<uint8_t>(sequence[0] ^ 0xFF), sequence[1]});
  const TNTFSCheckReport torn = walk();
  ASSERT_EQ(torn.findings.size(), 1u);
  EXPECT_EQ(torn.findings[0], "The file record 16 is damaged: its update sequence does not match.");

  // The word is put back first, so that the bitmap damage is the only finding of the next walk.
  patchBytes(image, record16 + 510, sequence);
  ClearUsedClusterBit(image);
  const TNTFSCheckReport bitmap = walk();
  ASSERT_EQ(bitmap.findings.size(), 1u) << bitmap.findings.front();
  EXPECT_NE(bitmap.findings[0].find("in use but marked free"), std::string::npos);

  // A volume cut short: the boot sector gives more clusters than there are.
  const std::string bytes = FileBytes(image);
  // The cleared bitmap bit is still in these bytes. The size mismatch is therefore expected as the
  // first finding, not as the only one.
  TMemorySectorDevice half(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2));
  const TNTFSCheckReport cut = CheckNTFSVolume(half, bytes.size() / 2);
  ASSERT_FALSE(cut.findings.empty());
  EXPECT_NE(cut.findings[0].find("but the volume holds"), std::string::npos);
}

// ---- Free space by clusters and physical drives -----------------------------------------------

TEST_F(SystemChecker, FreeSpaceByClustersComesFromTheImage) {
  const fs::path fat = machine_.addImageDrive('D', "d.img", "FAT32");
  MakeFat32WithFiles(fat);
  TDiskFreeSpace space;
  ASSERT_TRUE(GetDiskFreeSpace("D:\\", space));
  EXPECT_EQ(space.BytesPerSector, 512u);
  EXPECT_EQ(space.SectorsPerCluster, 1u);
  // fsck.fat counts the clusters in use the same way.
  const std::string summary = test::capture("fsck.fat -n " + shellQuote(fat));
  std::smatch m;
  // The summary of fsck.fat ends in used/total clusters, so the first group is compared with total
  // minus free and the second with the total.
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+)/(\d+) clusters)")));
  EXPECT_EQ(space.TotalNumberOfClusters, std::stoul(m[2]));
  EXPECT_EQ(space.TotalNumberOfClusters - space.NumberOfFreeClusters, std::stoul(m[1]));

  const fs::path ntfs = machine_.addImageDrive('E', "e.img", "NTFS");
  test::makeNtfsImage(ntfs, 8, 1);
  // The drive is given without a backslash here, and that form must be accepted too.
  ASSERT_TRUE(GetDiskFreeSpace("E:", space));
  EXPECT_EQ(space.SectorsPerCluster * space.BytesPerSector, 4096u);
  // The 8 MiB image has 16384 sectors, of which NTFS keeps the last for the backup boot sector.
  // The remaining 16383 make 2047 whole clusters of eight sectors.
  EXPECT_EQ(space.TotalNumberOfClusters, 2047u);
  EXPECT_GT(space.NumberOfFreeClusters, 0u);

  // A drive that is a folder: its free bytes in 4 KiB clusters.
  ASSERT_TRUE(GetDiskFreeSpace("C:\\", space));
  EXPECT_EQ(space.SectorsPerCluster, 8u);
  EXPECT_FALSE(GetDiskFreeSpace("Q:\\", space));
}

TEST_F(SystemChecker, PhysicalDrivesAreTheDiskImagesReadOnly) {
  const fs::path disk = machine_.root() / "disks/disk0.img";
  fs::create_directories(disk.parent_path());
  // The image is an empty sparse file, because only its size matters to the geometry.
  ASSERT_EQ(run("truncate -s 16M " + shellQuote(disk)), 0);
  std::error_code ec;
  // Drive 0 exists, so the refusal is due to the request for write access alone, while drive 1
  // below fails for want of an image.
  EXPECT_FALSE(TVolumeHandle::openPhysicalDrive(0, true, ec));
  EXPECT_EQ(ec, VolumeError::ReadOnlyDrive);
  EXPECT_FALSE(TVolumeHandle::openPhysicalDrive(1, false, ec));
  EXPECT_EQ(ec, VolumeError::NoSuchDrive);
  auto handle = TVolumeHandle::openPhysicalDrive(0, false, ec);
  ASSERT_TRUE(handle) << ec.message();
  EXPECT_TRUE(handle->isPhysicalDrive());
  size_t returned = 0;
  EXPECT_EQ(DeviceIoControl(*handle, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, nullptr, 0, returned),
            ioctlerror::Success);
  DISK_GEOMETRY geometry{};
  ASSERT_EQ(DeviceIoControl(*handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                            sizeof geometry, returned),
            ioctlerror::Success);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.TracksPerCylinder, 255u);
  EXPECT_EQ(geometry.SectorsPerTrack, 63u);
  // 16 MiB are 32768 sectors and a cylinder holds 255 * 63 = 16065, so two whole cylinders fit and
  // the remaining 638 sectors are not counted.
  EXPECT_EQ(geometry.Cylinders, 2);
  EXPECT_EQ(geometry.MediaType, FixedMedia);
}

}  // namespace
}  // namespace nimbrel
