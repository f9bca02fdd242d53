/*
 * Builds FAT and NTFS image files with a known layout, reads them back, and records what an engine
 * run reports. The layouts come from the order in which command-line tools and an ntfs-3g mount
 * create, grow and delete files, so steps of a Make function cannot be reordered freely.
 * RequestFor puts one TRecorder in each callback slot of a request, so the callbacks of a run
 * share its event list, progress list and result fields. The readers at the end examine the image
 * through mtools, fsck.fat, the ntfs tools or raw bytes, and return plain values that a test can
 * compare before and after a run.
 */
#include "engine_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "helpers/disk/FAT16Utils.h"
#include "helpers/disk/FAT32Utils.h"
#include "helpers/disk/NTFSUtils.h"
#include "platform/text.h"

namespace nimbrel::test {

namespace fs = std::filesystem;
using dunmere::kFalse;
using dunmere::kTrue;
using dunmere::S_OK;

namespace {
// Null becomes an empty string here, because building a u16string_view from a null pointer is
// undefined.
std::string utf8(const char16_t* text) {
  return text == nullptr ? std::string() : platform::toUtf8(std::u16string_view(text));
}
}  // namespace

// Counts how many closing events arrived, so a test can tell a run that ended once from one that
// ended twice or not at all. TrimComplete and TrimError are not in the list: a trim counts through
// its TrimEnd.
int TRecorder::terminals() const {
  static const std::vector<std::string> ends = {
      "VolumeAnalyzed", "FilesAnalyzed", "AnalyzeCancelled", "AnalyzeError", "VolumeDefragged",
      "FilesDefragged", "DefragError",   "ScanEnd",          "ScanError",    "TrimEnd"};
  int n = 0;
  for (const auto& e : events) n += std::find(ends.begin(), ends.end(), e) != ends.end() ? 1 : 0;
  return n;
}

bool TRecorder::saw(const std::string& event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TRecorder::HRESULT TRecorder::AnalyzeBegin() {
  events.emplace_back("AnalyzeBegin");
  return S_OK;
}
TRecorder::HRESULT TRecorder::AnalyzeProgress(int32_t OverallPct, int32_t CurOperation, int32_t,
                                              const char16_t*) {
  // Stored as operation first and percentage second, the reverse of the parameters; SetDataBitmap
  // reads the operation back as first. Progress stays out of events, so event sequences can be
  // compared without it.
  progress.emplace_back(CurOperation, OverallPct);
  return S_OK;
}
TRecorder::HRESULT TRecorder::FilesAnalyzed(const char16_t* FileSystem, int64_t a, int64_t b,
                                            int64_t c, int64_t d, int64_t e, int64_t f, int64_t g,
                                            int64_t h, int64_t i, int64_t j, int64_t k, int64_t l) {
  events.emplace_back("FilesAnalyzed");
  fileSystem = FileSystem;
  // The values keep the order of the parameters, and each result replaces the one before. The
  // length tells the results apart: 12 for analyzed files, 14 for defragged files, 17 for either
  // volume result.
  figures = {a, b, c, d, e, f, g, h, i, j, k, l};
  return S_OK;
}
TRecorder::HRESULT TRecorder::AnalyzeCancelled() {
  events.emplace_back("AnalyzeCancelled");
  return S_OK;
}
// The query number counts from the value before the increment, and the answer stays true once
// reached. With queries at 0 and cancelAtQuery at 2, the first two calls get false and the third
// and later ones true. A negative cancelAtQuery never cancels.
TRecorder::HRESULT TRecorder::QueryCancel(WordBool* Cancel) {
  *Cancel = cancelAtQuery >= 0 && queries >= cancelAtQuery ? kTrue : kFalse;
  ++queries;
  return S_OK;
}
TRecorder::HRESULT TRecorder::VolumeAnalyzed(const char16_t* FileSystem, int64_t a, int64_t b,
                                             int64_t c, int64_t d, int64_t e, int64_t f, int64_t g,
                                             int64_t h, int64_t i, int64_t j, int64_t k, int64_t l,
                                             int64_t m, int64_t n, int64_t o, int64_t p,
                                             int64_t q) {
  events.emplace_back("VolumeAnalyzed");
  fileSystem = FileSystem;
  figures = {a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q};
  return S_OK;
}
TRecorder::HRESULT TRecorder::AnalyzeError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  events.emplace_back("AnalyzeError");
  errorCode = ErrorCode;
  errorMessage = utf8(ErrorMsg);
  return S_OK;
}
TRecorder::HRESULT TRecorder::FolderFragmented(const char16_t* Name, int64_t Fragments, WordBool,
                                               int32_t) {
  // Keyed by name, so a second report of the same folder overwrites the first. The item type is
  // dropped here, while FileFragmented keeps it in types.
  fragmented[utf8(Name)] = Fragments;
  return S_OK;
}
TRecorder::HRESULT TRecorder::FileFragmented(const char16_t* Name, int64_t Fragments, WordBool,
                                             int32_t ItemType) {
  fragmented[utf8(Name)] = Fragments;
  types[utf8(Name)] = ItemType;
  return S_OK;
}
TRecorder::HRESULT TRecorder::SetBitmap(const char16_t* Bitmap) {
  bitmap = Bitmap;
  return S_OK;
}
TRecorder::HRESULT TRecorder::GetBitmapChunkCount(int32_t* Count) {
  *Count = chunkCount;
  return S_OK;
}
TRecorder::HRESULT TRecorder::SetDataBitmap(const char16_t* Bitmap) {
  dataBitmap = Bitmap;
  // Remembers which operation was running when the data bitmap came, taken from the latest
  // progress report, or -1 when none had come yet. The order of progress and bitmap calls
  // therefore matters.
  dataBitmapPhase = progress.empty() ? -1 : progress.back().first;
  return S_OK;
}
TRecorder::HRESULT TRecorder::GetDataBitmapChunkCount(int32_t* Count) {
  *Count = dataChunkCount;
  return S_OK;
}
TRecorder::HRESULT TRecorder::UpdateBitmapChunk(int32_t Index, int16_t NewValue) {
  // The bitmap holds one UTF-16 unit per chunk. An index outside it changes nothing, yet the call
  // is still recorded as an event, so the event count can exceed the number of changes.
  if (Index >= 0 && static_cast<size_t>(Index) < bitmap.size()) {
    bitmap[static_cast<size_t>(Index)] = static_cast<char16_t>(NewValue);
  }
  events.emplace_back("UpdateBitmapChunk");
  return S_OK;
}
TRecorder::HRESULT TRecorder::UpdateDataBitmapChunk(int32_t Index, int16_t NewValue) {
  if (Index >= 0 && static_cast<size_t>(Index) < dataBitmap.size()) {
    dataBitmap[static_cast<size_t>(Index)] = static_cast<char16_t>(NewValue);
  }
  events.emplace_back("UpdateDataBitmapChunk");
  return S_OK;
}
TRecorder::HRESULT TRecorder::DefragBegin() {
  events.emplace_back("DefragBegin");
  return S_OK;
}
TRecorder::HRESULT TRecorder::DefragProgress(int32_t OverallPct, int32_t CurOperation, int32_t,
                                             const char16_t*) {
  progress.emplace_back(CurOperation, OverallPct);
  return S_OK;
}
TRecorder::HRESULT TRecorder::FilesDefragged(int32_t DefragStatus, const char16_t* FileSystem,
                                             int64_t a, int64_t b, int64_t c, int64_t d, int64_t e,
                                             int64_t f, int64_t g, int64_t h, int64_t i, int64_t j,
                                             int64_t k, int64_t l, int64_t m, int64_t n) {
  events.emplace_back("FilesDefragged");
  defragStatus = DefragStatus;
  fileSystem = FileSystem;
  figures = {a, b, c, d, e, f, g, h, i, j, k, l, m, n};
  return S_OK;
}
TRecorder::HRESULT TRecorder::VolumeDefragged(int32_t DefragStatus, const char16_t* FileSystem,
                                              int64_t a, int64_t b, int64_t c, int64_t d, int64_t e,
                                              int64_t f, int64_t g, int64_t h, int64_t i, int64_t j,
                                              int64_t k, int64_t l, int64_t m, int64_t n, int64_t o,
                                              int64_t p, int64_t q) {
  events.emplace_back("VolumeDefragged");
  defragStatus = DefragStatus;
  fileSystem = FileSystem;
  figures = {a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q};
  return S_OK;
}
TRecorder::HRESULT TRecorder::DefragError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  events.emplace_back("DefragError");
  errorCode = ErrorCode;
  errorMessage = utf8(ErrorMsg);
  return S_OK;
}
TRecorder::HRESULT TRecorder::PreDefragAnalysis(int64_t a, int64_t b, int64_t c, int64_t d,
                                                int64_t e, int64_t f, int64_t g, int64_t h,
                                                int64_t i, int64_t j, int64_t k, int64_t l,
                                                int64_t m, int64_t n, int64_t o) {
  events.emplace_back("PreDefragAnalysis");
  // Kept apart from figures, so that the final result of the defragmentation does not overwrite
  // the values from before it.
  preDefrag = {a, b, c, d, e, f, g, h, i, j, k, l, m, n, o};
  return S_OK;
}
TRecorder::HRESULT TRecorder::MovingFile(int32_t, int32_t, int64_t, int64_t,
                                         int64_t ClustersToMove) {
  events.emplace_back("MovingFile");
  movedClusters.push_back(static_cast<int32_t>(ClustersToMove));
  return S_OK;
}
TRecorder::HRESULT TRecorder::FolderNotMoved(const char16_t* Name, int64_t Fragments,
                                             WordBool Unmovable, int32_t ItemType) {
  // WordBool is reduced to a bool by comparing with kFalse, so any nonzero value counts as
  // unmovable.
  notMoved[utf8(Name)] = {Fragments, Unmovable != kFalse};
  types[utf8(Name)] = ItemType;
  return S_OK;
}
TRecorder::HRESULT TRecorder::FileNotMoved(const char16_t* Name, int64_t Fragments,
                                           WordBool Unmovable, int32_t ItemType) {
  notMoved[utf8(Name)] = {Fragments, Unmovable != kFalse};
  types[utf8(Name)] = ItemType;
  return S_OK;
}
TRecorder::HRESULT TRecorder::DefragPaused() {
  events.emplace_back("DefragPaused");
  return S_OK;
}
TRecorder::HRESULT TRecorder::DefragResumed() {
  events.emplace_back("DefragResumed");
  return S_OK;
}
// Equality with a counter that moves on at each call gives a single pause: with the counter at 0
// and pauseAtQuery at 1, the second call gets true and the third false again.
TRecorder::HRESULT TRecorder::QueryPause(WordBool* Pause) {
  *Pause = pauseQueries_++ == pauseAtQuery ? kTrue : kFalse;
  return S_OK;
}
// Counts before comparing, so with the counter at 0 and resumeAfter at 3 the first two calls get
// false and the third gets true. The counter is not reset here, so later pauses resume at their
// first query.
TRecorder::HRESULT TRecorder::QueryResume(WordBool* Resume) {
  *Resume = ++resumeQueries_ >= resumeAfter ? kTrue : kFalse;
  return S_OK;
}
TRecorder::HRESULT TRecorder::ScanBegin() {
  events.emplace_back("ScanBegin");
  return S_OK;
}
TRecorder::HRESULT TRecorder::ScanProgress(int32_t Pct, const char16_t*) {
  // A scan has no operation number, so 0 takes its place to fit the pair that analysis and
  // defragmentation use; TrimProgress does the same.
  progress.emplace_back(0, Pct);
  return S_OK;
}
TRecorder::HRESULT TRecorder::SSDDrivesFound(const char16_t* DrivesData) {
  events.emplace_back("SSDDrivesFound");
  drivesXml = utf8(DrivesData);
  return S_OK;
}
TRecorder::HRESULT TRecorder::ScanEnd() {
  events.emplace_back("ScanEnd");
  return S_OK;
}
TRecorder::HRESULT TRecorder::ScanError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  events.emplace_back("ScanError");
  errorCode = ErrorCode;
  errorMessage = utf8(ErrorMsg);
  return S_OK;
}
TRecorder::HRESULT TRecorder::TrimBegin() {
  events.emplace_back("TrimBegin");
  return S_OK;
}
TRecorder::HRESULT TRecorder::TrimProgress(int32_t Pct, const char16_t*) {
  progress.emplace_back(0, Pct);
  return S_OK;
}
TRecorder::HRESULT TRecorder::TrimComplete(int32_t, const char16_t* FileSystem, uint64_t, uint64_t,
                                           uint64_t ClustersTrimmed) {
  events.emplace_back("TrimComplete");
  fileSystem = FileSystem;
  clustersTrimmed = ClustersTrimmed;
  return S_OK;
}
TRecorder::HRESULT TRecorder::TrimError(int32_t ErrorCode, const char16_t* ErrorMsg) {
  events.emplace_back("TrimError");
  errorCode = ErrorCode;
  errorMessage = utf8(ErrorMsg);
  return S_OK;
}
TRecorder::HRESULT TRecorder::TrimEnd() {
  events.emplace_back("TrimEnd");
  return S_OK;
}

// The request holds plain pointers to r, so the recorder must outlive it and every run started
// with it.
dunmere::TEngineRequest RequestFor(TRecorder& r, char letter) {
  dunmere::TEngineRequest q;
  q.Volume = static_cast<char16_t>(letter);
  q.DataDirectory = u"/tmp";
  q.Analyze = &r;
  q.AnalyzeExt = &r;
  q.AnalyzeBitmap = &r;
  q.AnalyzeBitmapExt = &r;
  q.Defrag = &r;
  q.DefragExt = &r;
  q.DefragPause = &r;
  q.DefragBitmap = &r;
  q.DefragBitmapExt = &r;
  return q;
}

// Leaves BIG.BIN in pieces among small files. The ASSERT macros return from this function alone,
// which is why it yields void; a caller has to check for a fatal failure before it relies on the
// image.
void MakeFragmentedFat(const fs::path& image, int bits, const fs::path& source) {
  // One sector per cluster makes clusters of 512 bytes, so each 300-byte file takes exactly one
  // and its deletion opens a hole of one cluster.
  makeFatImage(image, bits, bits == 32 ? 40000 : 16384, "-s 1");
  fs::create_directories(source / "SUB");
  std::string small;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "A" + std::to_string(i) + ".BIN";
    writeFile(source / name, std::string(300, static_cast<char>('a' + i)));
    small += " " + shellQuote(source / name);
  }
  const std::string img = shellQuote(image);
  ASSERT_EQ(run("mcopy -i " + img + small + " ::/"), 0);
  ASSERT_EQ(run("mdel -i " + img + " ::/A2.BIN ::/A4.BIN ::/A6.BIN"), 0);
  // The source folder follows the image, so it can still serve as the expected contents
  // afterwards.
  for (int i : {2, 4, 6}) fs::remove(source / ("A" + std::to_string(i) + ".BIN"));
  // FAT32 keeps this hint in its FSInfo sector, here sector 1, at offset 492, and all ones mean
  // unknown. FAT16 has no such sector, so nothing is patched there.
  if (bits == 32) {
    // The next-free hint at the start, so that the next file fills the holes.
    patchBytes(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF});
  }
  // 3000 bytes need six clusters. If A1 lies at cluster n, the holes are n+1, n+3 and n+5, the
  // last joined to the free space behind it; filling from the lowest up gives n+1, n+3 and n+5 to
  // n+8, three fragments. The running alphabet makes swapped clusters show up in the contents.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('A' + i % 26);
  writeFile(source / "BIG.BIN", big);
  ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(source / "BIG.BIN") + " ::/"), 0);
  writeFile(source / "SUB" / "NOTE.TXT", "a note in a folder\n");
  ASSERT_EQ(run("mmd -i " + img + " ::/SUB"), 0);
  ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(source / "SUB" / "NOTE.TXT") + " ::/SUB/"), 0);
}

// Fragments a folder rather than a file: DIR gets its first cluster early and outgrows it only
// after other data has taken the clusters behind it.
void MakeFragmentedFolderFat(const fs::path& image, int bits, const fs::path& source) {
  makeFatImage(image, bits, bits == 32 ? 40000 : 16384, "-s 1");
  const std::string img = shellQuote(image);
  fs::create_directories(source / "DIR" / "KID");
  writeFile(source / "DIR" / "KID" / "NOTE.TXT", "a note two folders down\n");
  writeFile(source / "X.BIN", std::string(2000, 'x'));
  std::string files;
  // A 512-byte cluster holds 16 entries of 32 bytes. The two dot entries and KID take three, so
  // F01 to F13 fit and F14 forces a second cluster. The names are upper-case 8.3 names, which need
  // no extra long-name entries.
  for (int i = 1; i <= 20; ++i) {
    const std::string name = (i < 10 ? "F0" : "F") + std::to_string(i) + ".TXT";
    writeFile(source / "DIR" / name, "file " + std::to_string(i) + "\n");
    files += " " + shellQuote(source / "DIR" / name);
  }
  ASSERT_EQ(run("mmd -i " + img + " ::/DIR ::/DIR/KID"), 0);
  ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(source / "DIR" / "KID" / "NOTE.TXT") +
                " ::/DIR/KID/"),
            0);
  // These 2000 bytes fill four clusters between the start of DIR and the space it will grow into,
  // so X.BIN has to be copied before the F files.
  ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(source / "X.BIN") + " ::/"), 0);
  ASSERT_EQ(run("mcopy -i " + img + files + " ::/DIR/"), 0);
}

// Makes files that are whole but out of name order, on a volume whose free space is two separate
// gaps of four clusters.
void MakeMisalignedFat(const fs::path& image, const fs::path& source) {
  makeFatImage(image, 16, 16384, "-s 1");
  const std::string img = shellQuote(image);
  ASSERT_EQ(run("mmd -i " + img + " ::/DIR"), 0);
  // Copied one by one in this order, so that the folder entries and the clusters run N2, N1, N4,
  // N3. Each file takes two clusters.
  for (const char* name : {"N2", "N1", "N4", "N3"}) {
    const fs::path file = source / (std::string(name) + ".BIN");
    writeFile(file, std::string(1000, name[1]));
    ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(file) + " ::/DIR/"), 0);
  }
  // H1 takes one cluster between the two 2048-byte files. When G1 and G2 are deleted at the end,
  // it keeps their gaps of four clusters from merging into one of eight.
  for (const auto& [name, bytes] : {std::pair{"G1", 2048}, {"H1", 300}, {"G2", 2048}}) {
    const fs::path file = source / (std::string(name) + ".BIN");
    writeFile(file, std::string(static_cast<size_t>(bytes), name[0]));
    ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(file) + " ::/"), 0);
  }
  // The rest of the free space in one file.
  std::string free = capture("mdir -i " + img + " :: | grep 'bytes free'");
  // mdir groups the digits with spaces, as in 16 384 bytes free, so everything but the digits goes
  // before the conversion. The check for an empty result comes first because stoull throws on one.
  free.erase(std::remove_if(free.begin(), free.end(), [](char c) { return c < '0' || c > '9'; }),
             free.end());
  ASSERT_FALSE(free.empty());
  // The FAT16 root folder has a fixed area of its own, so the new entry costs no cluster and a
  // file of exactly the free size fits.
  writeFile(source / "ZFILL.BIN", std::string(std::stoull(free), 'z'));
  ASSERT_EQ(run("mcopy -i " + img + " " + shellQuote(source / "ZFILL.BIN") + " ::/"), 0);
  ASSERT_EQ(run("mdel -i " + img + " ::/G1.BIN ::/G2.BIN"), 0);
}

// Maps each file in the whole tree to its bytes. The keys have no leading slash, as in
// DIR/F01.TXT, unlike those of FatRootFragments.
std::map<std::string, std::string> FatContents(const fs::path& image) {
  std::map<std::string, std::string> files;
  std::istringstream lines(capture("mdir -/ -b -i " + shellQuote(image) + " ::"));
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix test also drops empty lines, so back() is not called on an empty string. A
    // trailing slash marks a folder.
    if (line.rfind("::/", 0) != 0 || line.back() == '/') continue;
    files[line.substr(3)] = capture("mtype -i " + shellQuote(image) + " " + shellQuote(line));
  }
  return files;
}

namespace {
template <typename Table>
int64_t chainFragments(Table& table, uint32_t first,
                       const std::function<bool(Table&, typename Table::Entry&)>& advance) {
  // Data clusters are numbered from 2, so a lower start means a file without clusters, which has 0
  // fragments. Each step that does not land on the next cluster adds one: 3, 5, 7, 8, 9 gives 3.
  int64_t fragments = first >= 2 ? 1 : 0;
  auto cluster = static_cast<typename Table::Entry>(first);
  // The bound of 1 << 20 steps ends the walk on a chain that loops back on itself.
  for (int guard = 0; first >= 2 && guard < 1 << 20; ++guard) {
    const auto previous = cluster;
    if (!advance(table, cluster)) break;
    if (cluster != previous + 1) ++fragments;
  }
  return fragments;
}

std::string name83(const char* name, const char* ext) {
  // The fields are padded with spaces and have no terminating zero, so the lengths are given: A1
  // with six spaces and BIN becomes A1.BIN.
  std::string n(name, 8), e(ext, 3);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e.empty() ? n : n + "." + e;
}
}  // namespace

// Walks the chains in the allocation table itself instead of asking a tool. Files directly in the
// root are covered, not folders or what they hold. An unreadable boot sector gives an empty map,
// the same as a root without files.
std::map<std::string, int64_t> FatRootFragments(const fs::path& image, int bits) {
  std::map<std::string, int64_t> out;
  std::vector<uint8_t> bytes(fs::file_size(image));
  std::ifstream(image, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  TMemorySectorDevice device(bytes);
  if (bits == 32) {
    std::unique_ptr<TExtFSBR> boot;
    if (!ReadFAT32BootSector(device, boot)) return out;
    TFAT32 fat(device, boot->BPB.ReservedSectors, boot->BPB.BigSectorsPerFat, *boot);
    TDirEntrySectorsFAT32 root(device, boot->BPB.RootDirStartCluster, fat, *boot);
    for (int i = 0; i < root.ItemCount(); ++i) {
      const TDirEntryFAT32 e = root.GetItems(i);
      // A free entry marks the end of the folder, so nothing behind it is read; deleted entries
      // may have live ones after them and are just skipped.
      if (IsFreeEntry(e)) break;
      if (IsDeletedEntry(e) || !IsFileOrDirEntry(e) || IsDotEntry(e) ||
          IsDirectoryAttr(e.Attributes))
        continue;
      // A FAT32 entry stores its first cluster in two halves, so FirstClusterOf is used here,
      // where the FAT16 branch reads a single field.
      out["/" + name83(e.Name, e.Extention)] = chainFragments<TFAT32>(
          fat, FirstClusterOf(e), [](TFAT32& t, uint32_t& c) { return t.Advance(c, false); });
    }
  } else {
    std::unique_ptr<TFSBR> boot;
    if (!ReadFAT16BootSector(device, boot)) return out;
    TFAT16 fat(device, boot->BPB.ReservedSectors, boot->BPB.SectorsPerFAT, *boot);
    TDirEntrySectorsFAT16 root(device, 2, fat, *boot, true);
    for (int i = 0; i < root.ItemCount(); ++i) {
      const TDirEntryFAT16 e = root.GetItems(i);
      if (IsFreeEntry(e)) break;
      if (IsDeletedEntry(e) || !IsFileOrDirEntry(e) || IsDotEntry(e) ||
          IsDirectoryAttr(e.Attributes))
        continue;
      out["/" + name83(e.Name, e.Extention)] = chainFragments<TFAT16>(
          fat, e.FirstCluster, [](TFAT16& t, uint16_t& c) { return t.Advance(c, false, false); });
    }
  }
  return out;
}

// With -n fsck.fat changes nothing, so the check can run between other steps. Standard error is
// read too, so a message that the tool could not start becomes a finding instead of passing for a
// good volume.
std::vector<std::string> FsckFindingsBeyondLostClusters(const fs::path& image) {
  // The whole line must match. Differing table copies, unused clusters and a wrong free count are
  // let through, along with the banner and the summary; anything else is returned.
  static const std::regex allowed(
      "^(fsck\\.fat .*|FATs differ but appear to be intact\\.|  Using first FAT\\.|"
      "Reclaimed [0-9]+ unused clusters? .*|Free cluster summary wrong .*|  Auto-correcting\\.|"
      "Leaving filesystem unchanged\\.|.*: [0-9]+ files, [0-9]+/[0-9]+ clusters|)$");
  std::vector<std::string> findings;
  std::istringstream lines(capture("fsck.fat -n " + shellQuote(image) + " 2>&1"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, allowed)) findings.push_back(line);
  }
  return findings;
}

void MakeFragmentedNtfs(const fs::path& image) {
  // truncate keeps the bytes of an existing file, so the old image goes first and the new one
  // starts as zeros.
  fs::remove(image);
  ASSERT_EQ(run("truncate -s 8M " + shellQuote(image)), 0);
  ASSERT_EQ(run("mkntfs -F -Q -q " + shellQuote(image)), 0);
  TempDir source;
  // With the 4096-byte clusters mkntfs picks for so small a volume, 9000 bytes take three clusters
  // and the doubled 18000 bytes take five.
  std::string a(9000, 'a'), b(9000, 'b');
  writeFile(source / "a", a);
  writeFile(source / "b", b);
  writeFile(source / "aa", a + a);
  // So few bytes stay inside the file's own MFT record, which gives the volume a file without
  // clusters.
  writeFile(source / "s", "small\n");
  const std::string img = shellQuote(image);
  ASSERT_EQ(run("ntfscp -q " + img + " " + shellQuote(source / "a") + " a.bin"), 0);
  ASSERT_EQ(run("ntfscp -q " + img + " " + shellQuote(source / "b") + " b.bin"), 0);
  // Must come after b.bin: the grown a.bin needs two more clusters than it had, and b.bin was
  // written in between to block the space behind it.
  ASSERT_EQ(run("ntfscp -q -f " + img + " " + shellQuote(source / "aa") + " a.bin"), 0);
  ASSERT_EQ(run("ntfscp -q " + img + " " + shellQuote(source / "s") + " small.txt"), 0);
}

namespace {
//! A FUSE mount of an NTFS image through ntfs-3g, unmounted when it goes.
class TNtfs3gMount {
 public:
  TNtfs3gMount(const fs::path& image, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = run("ntfs-3g " + shellQuote(image) + " " + shellQuote(at)) == 0;
  }
  // Unmounting hands over what the driver still holds, so the image should be read only after
  // this. A failed mount is not unmounted, and copying is deleted because two owners would unmount
  // twice.
  ~TNtfs3gMount() {
    if (mounted_) (void)run("umount " + shellQuote(at_));
  }
  TNtfs3gMount(const TNtfs3gMount&) = delete;
  TNtfs3gMount& operator=(const TNtfs3gMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

//! Writes (or appends) bytes to a file of the mount; false when the volume is full.
bool put(const fs::path& file, const std::string& bytes, bool append = false) {
  std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed by hand because the stream buffers: a full volume may show only when the last bytes are
  // flushed, and the destructor would hide that failure.
  out.close();
  return !out.fail();
}
}  // namespace

std::vector<std::string> MakeNtfsWithNamesInExtensionRecords(const fs::path& image) {
  fs::remove(image);
  const std::string img = shellQuote(image);
  EXPECT_EQ(run("truncate -s 8M " + img), 0);
  EXPECT_EQ(run("mkntfs -F -Q -q " + img), 0);
  TempDir work;
  const fs::path at = work.path() / "mnt";
  // Declared after work, so it is destroyed first and the mount is gone before the folder it sits
  // on. The image is complete only once this function has returned.
  TNtfs3gMount mount(image, at);
  EXPECT_TRUE(mount.mounted());
  // Without this return the files would be written into the plain folder of the host. The EXPECT
  // macros do not leave the function, and ASSERT cannot be used where a value is returned.
  if (!mount.mounted()) return {};
  // Two fragments: grown after another file took the clusters behind it.
  EXPECT_TRUE(put(at / "f", std::string(9000, 'f')));
  EXPECT_TRUE(put(at / "g", std::string(9000, 'g')));
  EXPECT_TRUE(put(at / "f", std::string(9000, 'f'), true));
  std::vector<std::string> names;
  // Each name has 47 or 48 characters of two bytes, so 40 of them need over 3700 bytes, far more
  // than a 1024-byte record holds.
  for (int i = 1; i <= 40; ++i) {
    names.push_back("a link with a long name that fills the record " + std::to_string(i));
    fs::create_hard_link(at / "f", at / names.back());
  }
  // The base record holds the first names; the others went to extension records.
  fs::remove(at / "f");
  // The data survives these deletions because the other 37 hard links still refer to it; those are
  // the names returned.
  for (int i = 0; i < 3; ++i) fs::remove(at / names[static_cast<size_t>(i)]);
  names.erase(names.begin(), names.begin() + 3);
  return names;
}

// Forces the file table itself into pieces, by leaving only small holes when new records are
// needed. Returns the expected contents by name, or an empty map when the mount fails.
std::map<std::string, std::string> MakeFragmentedMftNtfs(const fs::path& image,
                                                         uint32_t clusterBytes, int files) {
  std::map<std::string, std::string> contents;
  fs::remove(image);
  const std::string img = shellQuote(image);
  EXPECT_EQ(run("truncate -s 8M " + img), 0);
  EXPECT_EQ(run("mkntfs -F -Q -q -c " + std::to_string(clusterBytes) + " " + img), 0);
  TempDir work;
  const fs::path at = work.path() / "mnt";
  {
    TNtfs3gMount mount(image, at);
    EXPECT_TRUE(mount.mounted());
    if (!mount.mounted()) return contents;
    const auto name = [](char kind, int i) {
      char text[16];
      std::snprintf(text, sizeof text, "%c%04d", kind, i);
      return std::string(text);
    };
    // A pair takes 29 + 3 = 32 clusters. The 3-cluster file is larger than a 1024-byte record even
    // with 512-byte clusters, so its data does take clusters.
    const std::string large(29 * clusterBytes, 'k');
    int pairs = 0;
    for (;; ++pairs) {
      const std::string k = name('K', pairs), h = name('H', pairs);
      if (!put(at / k, large)) {
        // A failed write can leave part of the file behind, so it is removed to keep the volume
        // equal to contents. If the small file is the one that fails, its large partner stays in
        // both, while pairs counts complete pairs only.
        fs::remove(at / k);
        break;
      }
      contents[k] = large;
      if (!put(at / h, std::string(3 * clusterBytes, 'h'))) {
        fs::remove(at / h);
        break;
      }
      contents[h] = "";
    }
    // Limits the cluster size a caller may pass: 2048 bytes make a pair 64 KiB, at most 128 in 8
    // MiB, while 4096 bytes allow at most 64 and miss this.
    EXPECT_GT(pairs, 100);
    // The small files emptied: holes of three clusters, their records still in use, so that
    // the new files need new records.
    for (int i = 0; i < pairs; ++i) fs::resize_file(at / name('H', i), 0);
    for (int i = 0; i < files; ++i) {
      char g[16];
      std::snprintf(g, sizeof g, "G%02d", i);
      // Two clusters fit a hole of three, so the first parts go in while the volume has little
      // other room. With the five appended later, each file ends at seven clusters.
      const std::string head(2 * clusterBytes, static_cast<char>('A' + i % 26));
      EXPECT_TRUE(put(at / g, head));
      contents[g] = head;
    }
    // Room: every fourth large file goes, and the files' second parts land in the holes.
    for (int i = 0; i < pairs; i += 4) {
      fs::remove(at / name('K', i));
      contents.erase(name('K', i));
    }
    for (int i = 0; i < files; ++i) {
      char g[16];
      std::snprintf(g, sizeof g, "G%02d", i);
      const std::string tail(5 * clusterBytes, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(put(at / g, tail, true));
      contents[g] += tail;
    }
  }
  return contents;
}

// Only the keys of names are used; its values are ignored. With dirtyToo the tool is forced to
// read a volume marked dirty.
std::map<std::string, std::string> NtfsContents(const fs::path& image,
                                                const std::map<std::string, std::string>& names,
                                                bool dirtyToo) {
  std::map<std::string, std::string> out;
  const std::string cat = dirtyToo ? "ntfscat -f " : "ntfscat ";
  const std::string img = shellQuote(image);
  for (const auto& [name, bytes] : names) {
    (void)bytes;
    // If ntfscat fails, the marker follows whatever it had already written, so the result equals
    // the bare marker only when nothing came out.
    out[name] =
        capture(cat + img + " " + shellQuote(name) + " 2>/dev/null || printf '" + "<unreadable>'");
  }
  return out;
}

namespace {
//! Where $Volume's record (3) begins in the table (mirror false) or in its mirror: both hold
//! their first records in their first run.
std::optional<uint64_t> volumeRecordByte(const fs::path& image, bool mirror) {
  std::ifstream in(image, std::ios::binary);
  std::array<uint8_t, 512> boot{};
  if (!in.read(reinterpret_cast<char*>(boot.data()), boot.size())) return std::nullopt;
  // Holds the bytes per sector in spite of its name; the next value is the cluster size. Sectors
  // per cluster above 0x80 stand for a power of two: 0xF4 gives 1 << 12, or 4096 sectors.
  const uint64_t cluster = uint64_t{boot[11]} | uint64_t{boot[12]} << 8;
  const uint64_t bytes =
      cluster * (boot[13] <= 0x80 ? uint64_t{boot[13]} : uint64_t{1} << (256u - boot[13]));
  uint64_t lcn = 0;
  const size_t field = mirror ? 0x38 : 0x30;
  // Reads the 8-byte little-endian cluster number from its highest byte down. With 4096-byte
  // clusters and number 4, the result is 16384 + 3 * 1024 = 19456, which takes records to be 1024
  // bytes.
  for (size_t i = 8; i-- > 0;) lcn = lcn << 8 | boot[field + i];
  return lcn * bytes + 3 * 1024;
}

//! $Volume's record of the table or of its mirror with its fixups undone, and the offset of its
//! volume flags (0 when it has none).
std::pair<std::vector<uint8_t>, size_t> volumeRecord(const fs::path& image, bool mirror) {
  std::vector<uint8_t> record(1024);
  const auto at = volumeRecordByte(image, mirror);
  std::ifstream in(image, std::ios::binary);
  if (!at || !in.seekg(static_cast<std::streamoff>(*at)) ||
      !in.read(reinterpret_cast<char*>(record.data()), 1024) ||
      !ApplyFixups(record.data(), record.size())) {
    return {};
  }
  const auto le16 = [&](size_t i) { return size_t{record[i]} | size_t{record[i + 1]} << 8; };
  const auto le32 = [&](size_t i) { return le16(i) | le16(i + 2) << 16; };
  // Walks the attributes from the offset stored at byte 20 up to the end mark. A length below the
  // 24-byte header or past the record stops the walk, so a damaged record can neither loop forever
  // nor be read beyond its end.
  for (size_t a = le16(20); a + 24 <= record.size() && le32(a) != 0xFFFFFFFF;) {
    const size_t length = le32(a + 4);
    if (length < 24 || length > record.size() - a) break;
    // Type 0x70 is $VOLUME_INFORMATION. It must be resident and hold at least 12 bytes, since its
    // flags are the two bytes at offset 10 of the value.
    if (le32(a) == 0x70 && record[a + 8] == 0 && le32(a + 16) >= 12 &&
        a + le16(a + 20) + 12 <= record.size()) {
      // std::move is just a cast until the pair is built, so le16 still reads the full record
      // here.
      return {std::move(record), a + le16(a + 20) + 10};
    }
    a += length;
  }
  return {std::move(record), 0};
}
//! The lines of ntfsresize's cluster accounting that counts picks; -1 when it could not account.
int64_t accountingFindings(const fs::path& image,
                           const std::function<bool(const std::string&)>& counts) {
  // Runs in information mode, which leaves the image as it is. The accounting line must appear,
  // because otherwise a run that failed early would look like zero findings.
  std::istringstream lines(capture("ntfsresize -i -f " + shellQuote(image) + " 2>&1"));
  std::string line;
  int64_t findings = 0;
  bool accounted = false;
  while (std::getline(lines, line)) {
    accounted = accounted || line.find("Accounting clusters") != std::string::npos;
    if (counts(line)) ++findings;
  }
  return accounted ? findings : -1;
}
}  // namespace

// Gives the state of the table first and that of the mirror second, as in dirty clean. The suffix
// tells that the two records differ in more than the dirty bit.
std::string NtfsVolumeFlags(const fs::path& image) {
  auto [table, tableFlags] = volumeRecord(image, false);
  auto [mirror, mirrorFlags] = volumeRecord(image, true);
  if (tableFlags == 0 || mirrorFlags == 0) return "no $Volume";
  const auto state = [](const std::vector<uint8_t>& r, size_t at) {
    return (r[at] & 1) != 0 ? "dirty" : "clean";
  };
  std::string out = std::string(state(table, tableFlags)) + " " + state(mirror, mirrorFlags);
  // Otherwise the same: the flag and the update sequence number aside.
  for (auto [r, flags] : {std::pair{&table, tableFlags}, std::pair{&mirror, mirrorFlags}}) {
    (*r)[flags] &= 0xFE;
    // The update sequence number changes when a record is written, so two otherwise equal copies
    // may differ in it. Its place comes from bytes 4 and 5; the fixups are already undone, so it
    // no longer stands at the sector ends.
    const size_t usa = size_t{(*r)[4]} | size_t{(*r)[5]} << 8;
    if (usa + 1 < r->size()) (*r)[usa] = (*r)[usa + 1] = 0;
  }
  return table == mirror ? out : out + " and more";
}

// Copies the raw record, fixups included, so the mirror gets a valid record without any
// recalculation. The other records of the mirror stay as they are.
void NtfsCorrectMirror(const fs::path& image) {
  const auto from = volumeRecordByte(image, false), to = volumeRecordByte(image, true);
  ASSERT_TRUE(from && to);
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> record(1024);
  io.seekg(static_cast<std::streamoff>(*from));
  ASSERT_TRUE(io.read(record.data(), 1024));
  // A file stream needs a seek between reading and writing, besides the new position.
  io.seekp(static_cast<std::streamoff>(*to));
  ASSERT_TRUE(io.write(record.data(), 1024));
}

int64_t NtfsLostClusters(const fs::path& image) {
  return accountingFindings(image, [](const std::string& line) {
    return line.find("extra cluster in $Bitmap") != std::string::npos;
  });
}

// Finds files whose MFT record is split between two pieces of the table. The arithmetic holds for
// 512-byte clusters and 1024-byte records.
std::vector<std::string> NtfsRecordsAcrossPieces(const fs::path& image,
                                                 const std::vector<std::string>& names) {
  const std::string img = shellQuote(image);
  // The first virtual cluster of each piece of $MFT's data (the first run list ntfsinfo shows).
  std::set<int64_t> starts;
  {
    std::istringstream lines(capture("ntfsinfo -v -i 0 " + img + " 2>/dev/null"));
    static const std::regex row("^\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s*$");
    std::string line;
    bool inRuns = false;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (line.find("Runlist:") != std::string::npos) {
        // $MFT also has a $BITMAP attribute with clusters of its own, so a second run list ends
        // the search before its rows mix with those of the data.
        if (!starts.empty()) break;
        inRuns = true;
      } else if (inRuns && std::regex_match(line, m, row)) {
        starts.insert(std::stoll(m[1], nullptr, 16));
      } else if (inRuns && !starts.empty()) {
        break;
      }
    }
  }
  std::vector<std::string> across;
  static const std::regex inode("Dumping Inode ([0-9]+)");
  for (const std::string& name : names) {
    const std::string out = capture("ntfsinfo -F " + shellQuote(name) + " " + img + " 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(out, m, inode)) continue;
    // Record n fills virtual clusters 2n and 2n + 1, so it is split when a piece begins at its
    // second half: record 40 when one begins at 81.
    if (starts.count(2 * std::stoll(m[1]) + 1) != 0) across.push_back(name);
  }
  return across;
}

// An empty result means equal. Differences in the expected files come first in name order, then
// names that only actual has.
std::vector<std::string> FilesThatDiffer(const std::map<std::string, std::string>& actual,
                                         const std::map<std::string, std::string>& expected) {
  std::vector<std::string> differ;
  for (const auto& [name, bytes] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      differ.push_back(name + " (missing)");
    } else if (found->second != bytes) {
      // The marker must match the text NtfsContents writes, character for character.
      differ.push_back(name + (found->second == "<unreadable>" ? " (unreadable)" : " (changed)"));
    }
  }
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) differ.push_back(name + " (new)");
  }
  return differ;
}

// Inode 0 is $MFT. The first total is taken, and 0 means that the tool reported none, not that the
// table is empty.
int64_t NtfsMftPieces(const fs::path& image) {
  const std::string out = capture("ntfsinfo -v -i 0 " + shellQuote(image) + " 2>/dev/null");
  std::smatch m;
  static const std::regex runs("Total runs: ([0-9]+)");
  return std::regex_search(out, m, runs) ? std::stoll(m[1]) : 0;
}

// Takes the accounting failures that NtfsLostClusters leaves out, so a finding is counted by one
// of the two. Like it, returns -1 when the accounting did not run.
int64_t NtfsClustersInUseButNotMarked(const fs::path& image) {
  return accountingFindings(image, [](const std::string& line) {
    return line.find("Cluster accounting failed") != std::string::npos &&
           line.find("extra cluster in $Bitmap") == std::string::npos;
  });
}

int64_t NtfsFragments(const fs::path& image, const std::string& name) {
  const std::string out = capture("ntfsinfo -v -F " + shellQuote(name) + " " + shellQuote(image));
  std::smatch m;
  int64_t most = 0;
  static const std::regex fragments("fragments: ([0-9]+)");
  // The iterators point into out and use the expression, so both must be named objects that
  // outlive the loop. A file may show several counts; the largest is returned, and 0 when there is
  // none.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), fragments);
       it != std::sregex_iterator(); ++it) {
    most = std::max<int64_t>(most, std::stoll((*it)[1]));
  }
  return most;
}

}  // namespace nimbrel::test
