/*
 * Carries out requests on a drive's volume: analysing it, defragmenting it, trimming its free
 * space, and listing the drives with their SSD flags. Analysis and defragmentation both go through
 * analyse(), which opens the device, loads the volume and counts its items, and then sendMaps(),
 * which draws the cluster maps. A defragmentation takes the write lock first, then plans moves
 * that commit() writes in batches, so clusters given up by a planned move can be used only after a
 * commit. Results leave through the callback interfaces of the request. TFailure and TCancelled
 * unwind to the running operation, which turns them into its closing callback.
 */
#include "engine/dunmere/DefragEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/dunmere/EngineVolume.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/VolumeHandle.h"
#include "helpers/disk/VolumeWriteLock.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace dunmere {
namespace {

using Clock = std::chrono::steady_clock;
using nimbrel::platform::toUtf16;

// The phase numbers grow in the order the phases run. TPulse::at relies on this, as it drops a
// report whose phase is lower than the current one.
constexpr int32_t kPhaseStart = 200;
constexpr int32_t kPhaseFiles = 210;
constexpr int32_t kPhaseMap = 220;
constexpr int32_t kPhaseData = 221;
constexpr int32_t kPhaseMove = 240;
// The least time between two cancel questions that are not forced. The pause loop sleeps half of
// it between its questions.
constexpr auto kAskEvery = std::chrono::milliseconds(100);
// A batch of moves is written when it holds this many moves or bytes.
constexpr size_t kBatchMoves = 256;
// 64u << 20 is 67,108,864 bytes, which is reached by 16,384 clusters of 4,096 bytes. The limit is
// tested after a move is planned, so a batch may pass it by the size of its last move.
constexpr uint64_t kBatchBytes = 64u << 20;

// The hook that replaces the built-in ways of opening a device; an empty function means they are
// used. As a local static it is constructed at the first call, so it can be set during the
// start-up of another source file. Reads take no lock, so set it while no operation runs.
TDeviceOpener& opener() {
  static TDeviceOpener value;
  return value;
}

//! A failure that ends an operation with its error callback.
struct TFailure {
  // Handed to the error callback unchanged, so it must be one of the codes in errors.
  int32_t code;
  std::string message;
};
// Neither this type nor TFailure derives from std::exception, so a handler for std::exception does
// not catch them and they reach the handlers meant for them.
struct TCancelled {};

// Changes only a to z. Anything else passes through, so callers that need a drive compare the
// result with 'A' to 'Z' afterwards.
char upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char>(c - u'a' + 'A') : static_cast<char>(c);
}

// When set, currentMachine() fails without even asking for the current machine. It is atomic, so
// it may be set from another thread.
std::atomic<bool>& noMachine() {
  static std::atomic<bool> none{false};
  return none;
}

// Returns a machine or throws, so callers need no null test. The shared pointer keeps the machine
// alive while the caller uses it.
std::shared_ptr<nimbrel::platform::Machine> currentMachine() {
  if (noMachine().load()) {
    throw TFailure{errors::NoMachine, "No machine folder was given to the engine"};
  }
  auto machine = nimbrel::platform::Machine::current();
  if (!machine) throw TFailure{errors::NoMachine, "No machine folder was given to the engine"};
  return machine;
}

std::optional<nimbrel::platform::DriveEntry> driveOf(char letter) {
  return currentMachine()->drive(letter);
}

//! The image or device behind a drive, or a failure.
std::filesystem::path volumePath(char letter) {
  // One machine pointer serves the whole function, so the drive entry and the root folder come
  // from the same machine.
  const auto machine = currentMachine();
  const auto drive = machine->drive(letter);
  if (!drive) throw TFailure{errors::NoVolume, std::string("No drive ") + letter + ":"};
  // A device name wins over an image name when the drive has both.
  const std::string& name = !drive->device.empty() ? drive->device : drive->image;
  if (name.empty()) {
    throw TFailure{errors::NoVolume, std::string("Drive ") + letter + ": has no volume image"};
  }
  std::filesystem::path path = name;
  // A relative name counts from the machine's root folder, not from the working directory of the
  // process.
  if (path.is_relative()) path = machine->root() / path;
  std::error_code ec;
  // With an error code given, exists() returns false instead of throwing when the check itself
  // fails, so a path that cannot be examined is reported as missing too.
  if (!std::filesystem::exists(path, ec)) {
    throw TFailure{errors::NoVolume, std::string("The volume image of drive ") + letter +
                                         ": is missing: " + path.string()};
  }
  return path;
}

// Opens a drive for reading. A set opener takes over completely, and the check that the volume's
// path exists is then skipped.
std::unique_ptr<nimbrel::TSectorDevice> openDevice(char letter) {
  if (opener()) return opener()(letter);
  (void)volumePath(letter);
  // Drives are numbered from 1 here: 'A' gives 1 and 'C' gives 3. The letter must already be upper
  // case.
  return std::make_unique<nimbrel::TDriveSectorDevice>(static_cast<uint8_t>(letter - 'A' + 1));
}

//! The volume of a defragmentation, opened by the engine itself: its writes are cached and
//! reach the disk at each flush, which a move makes between any two of its steps.
class TDefragDevice final : public nimbrel::THandleSectorDevice {
 public:
  // The base class is initialised before handle_, so *handle is read while the parameter still
  // owns the handle. Moving the unique_ptr afterwards leaves the handle at the same address, and
  // what the base was given stays valid.
  explicit TDefragDevice(std::unique_ptr<nimbrel::TVolumeHandle> handle)
      : THandleSectorDevice(*handle), handle_(std::move(handle)) {}

 private:
  // Keeps the handle open for as long as the device exists.
  std::unique_ptr<nimbrel::TVolumeHandle> handle_;
};

// Opens a drive for the moves of a defragmentation. It throws NotWritable when the volume is there
// but refuses writes, and NoVolume for other failures to open it, so the caller can tell the two
// apart.
std::unique_ptr<nimbrel::TSectorDevice> openForWriting(char letter) {
  if (opener()) return opener()(letter);
  // A read-only machine refuses every write: the volume cannot be taken for writing.
  if (const std::error_code refused = nimbrel::platform::checkMachineWrite(volumePath(letter))) {
    throw TFailure{errors::NotWritable, std::string("The volume of drive ") + letter +
                                            ": cannot be written: " + refused.message()};
  }
  std::error_code ec;
  // ByFlush asks for cached writes ordered by flushes, which is what lets many moves share each
  // flush.
  auto handle = nimbrel::TVolumeHandle::open(letter, true, ec, nimbrel::TWriteOrder::ByFlush);
  if (handle) return std::make_unique<TDefragDevice>(std::move(handle));
  if (ec == std::error_code(nimbrel::VolumeError::MountedByHost)) {
    throw TFailure{errors::NotWritable, "The volume is mounted by the host and cannot be written"};
  }
  // These codes all mean that writing is refused. An error not listed here falls through to
  // NoVolume below.
  if (ec == std::error_code(nimbrel::VolumeError::ReadOnlyDrive) ||
      ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
      ec == std::errc::operation_not_permitted) {
    throw TFailure{errors::NotWritable, std::string("The volume of drive ") + letter +
                                            ": cannot be written: " + ec.message()};
  }
  throw TFailure{errors::NoVolume, std::string("The volume of drive ") + letter +
                                       ": cannot be opened: " + ec.message()};
}

//! Opens and reads a volume: failures become TFailure, a cancel TCancelled.
std::unique_ptr<TVolume> loadVolume(nimbrel::TSectorDevice& device, char letter,
                                    const std::function<void(uint64_t, uint64_t)>& progress) {
  // Load() may throw TCancelled out of the progress callback, and that passes on unchanged. The
  // handlers run from special to general: std::bad_alloc derives from std::exception, so its own
  // message would be lost if the general handler came first.
  try {
    auto volume = OpenVolume(device, letter);
    volume->Load(progress);
    return volume;
  } catch (const TCancelled&) {
    throw;
  } catch (const EVolumeFormat& e) {
    throw TFailure{errors::FileSystem, e.what()};
  } catch (const nimbrel::EDiskError& e) {
    throw TFailure{errors::Read, e.what()};
  } catch (const std::bad_alloc&) {
    throw TFailure{errors::FileSystem, "The volume's structures are too large"};
  } catch (const std::exception& e) {
    throw TFailure{errors::FileSystem, e.what()};
  }
}

//! The figures of an analysis.
struct TCounts {
  // The counts cover the selected items without the root. excess adds up the fragments beyond the
  // first of each item, and the data fields stay 0 unless data mode is on.
  int64_t folders = 0, files = 0, fileBytes = 0;
  int64_t fragmentedFolders = 0, fragmentedFiles = 0, excess = 0, fragmentedBytes = 0;
  int64_t freeFragments = 0, pageFileBytes = 0, pageFileFragments = 0;
  int64_t dataFolders = 0, dataFiles = 0, dataBytes = 0;
};

//! Which items an operation covers: the whole volume, or the paths of a file-list request.
class TSelection {
 public:
  TSelection() = default;
  // Splits the targets at each '|'. The text "C:\A\|C:\B" gives the two paths "C:\A" and "C:\B".
  // Trailing backslashes are cut only while the path is longer than three characters, so "C:\"
  // keeps its own.
  TSelection(const std::u16string& targets, bool subfolders)
      : all_(false), subfolders_(subfolders) {
    size_t start = 0;
    // The test is <= so that an empty text, or an empty piece after a last '|', still ends
    // normally: bar becomes the size, start becomes the size plus one, and the loop stops.
    while (start <= targets.size()) {
      size_t bar = targets.find(u'|', start);
      if (bar == std::u16string::npos) bar = targets.size();
      std::string path = nimbrel::platform::toUtf8(targets.substr(start, bar - start));
      while (path.size() > 3 && path.back() == '\\') path.pop_back();
      // Empty pieces are dropped, so a path in the list has at least one character, which letter()
      // and covers() need for [0] and back().
      if (!path.empty()) paths_.push_back(path);
      start = bar + 1;
    }
  }
  bool all() const { return all_; }
  // The drive comes from the first path only. Without paths it is 0, which fails the callers' test
  // for 'A' to 'Z' and ends the request with NoVolume.
  char letter() const { return paths_.empty() ? 0 : upper(static_cast<char16_t>(paths_[0][0])); }
  // An item is covered when it is one of the paths or lies below one. The items are passed as well
  // because the test for a direct child looks up the parent's path by its index.
  bool covers(const std::vector<TVolumeItem>& items, const TVolumeItem& item) const {
    if (all_) return true;
    for (const std::string& p : paths_) {
      if (nimbrel::platform::iequals(item.path, p)) return true;
      // The backslash at the end keeps a folder apart from neighbours whose names begin alike:
      // "C:\Data" must not cover "C:\Database\x".
      const std::string prefix = p.back() == '\\' ? p : p + "\\";
      if (item.path.size() <= prefix.size() ||
          !nimbrel::platform::iequals(std::string_view(item.path).substr(0, prefix.size()),
                                      prefix)) {
        continue;
      }
      if (subfolders_) return true;
      // Without subfolders only direct children count, so the path of the item's parent must
      // itself be the requested path.
      if (item.parent >= 0 &&
          nimbrel::platform::iequals(items[static_cast<size_t>(item.parent)].path, p)) {
        return true;
      }
    }
    return false;
  }

 private:
  bool all_ = true;
  bool subfolders_ = false;
  std::vector<std::string> paths_;
};

// The order of the tests decides: a page file is reported as such even when it is also a system
// file, and a system folder is reported as a system file.
int32_t typeOf(const TVolumeItem& item) {
  if (item.pageFile) return itemtype::PageFile;
  if (item.system) return itemtype::SystemFile;
  return item.folder ? itemtype::Folder : itemtype::File;
}

//! The files of each folder that have clusters, in name order (case ignored), per folder.
std::vector<std::vector<size_t>> filesInNameOrder(const std::vector<TVolumeItem>& items) {
  // Indexed by the item number of the parent folder. Most slots stay empty, and the second loop
  // keeps only those with files.
  std::vector<std::vector<size_t>> byFolder(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Files without extents are left out, so users of the result may call extents.front() and
    // extents.back() freely.
    if (!items[i].folder && !items[i].extents.empty() && items[i].parent >= 0) {
      byFolder[static_cast<size_t>(items[i].parent)].push_back(i);
    }
  }
  std::vector<std::vector<size_t>> folders;
  for (std::vector<size_t>& files : byFolder) {
    if (files.empty()) continue;
    // Sorting pairs compares the lower-case name first and the item number second, so names that
    // differ only in case keep a fixed order from call to call.
    std::vector<std::pair<std::string, size_t>> named;
    for (size_t i : files) {
      std::string name = items[i].name;
      // std::tolower is undefined for negative values, so each byte is made unsigned first; bytes
      // of UTF-8 text above 127 would otherwise be negative where char is signed.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      named.emplace_back(std::move(name), i);
    }
    std::sort(named.begin(), named.end());
    for (size_t k = 0; k < named.size(); ++k) files[k] = named[k].second;
    folders.push_back(std::move(files));
  }
  return folders;
}

//! Marks, in each folder, the files whose first cluster does not follow the previous file of the
//! folder in name order.
void markMisaligned(std::vector<TVolumeItem>& items) {
  // The marks are worked out afresh on every call, since the function runs again after moves and
  // old marks would otherwise remain.
  for (TVolumeItem& item : items) item.misaligned = false;
  for (const std::vector<size_t>& files : filesInNameOrder(items)) {
    // Starts at 1, so the first file of a folder is never marked. realignSegment() depends on this
    // when it looks at the file before a marked one.
    for (size_t k = 1; k < files.size(); ++k) {
      const TExtent& last = items[files[k - 1]].extents.back();
      // With a previous file whose last extent starts at 100 and has 5 clusters, this file is in
      // line only if it starts at 105. Its later extents play no part.
      items[files[k]].misaligned = items[files[k]].extents.front().start != last.start + last.count;
    }
  }
}

// Needs the marks of markMisaligned() to be current when dataMode is set, since it only reads
// them.
TCounts countItems(const TVolume& volume, const TSelection& selection, bool dataMode) {
  TCounts n;
  std::vector<bool> dataFolder(volume.items.size(), false);
  for (const TVolumeItem& item : volume.items) {
    if (item.root || !selection.covers(volume.items, item)) continue;
    const auto fragments = static_cast<int64_t>(item.fragments());
    const auto bytes = static_cast<int64_t>(item.size);
    if (item.folder) {
      ++n.folders;
      n.fragmentedFolders += fragments >= 2 ? 1 : 0;
    } else {
      ++n.files;
      n.fileBytes += bytes;
      if (fragments >= 2) {
        ++n.fragmentedFiles;
        n.fragmentedBytes += bytes;
      }
      if (dataMode && item.misaligned) {
        ++n.dataFiles;
        n.dataBytes += bytes;
        // A flag per folder rather than a counter, so a folder with several misaligned files is
        // counted once.
        if (item.parent >= 0) dataFolder[static_cast<size_t>(item.parent)] = true;
      }
    }
    // A file in 5 fragments adds 4.
    if (fragments >= 2) n.excess += fragments - 1;
    if (item.pageFile) {
      n.pageFileBytes = bytes;
      n.pageFileFragments = fragments;
    }
  }
  for (bool d : dataFolder) n.dataFolders += d ? 1 : 0;
  // Counts the free runs of the whole volume, even when the selection covers only some paths.
  n.freeFragments = static_cast<int64_t>(volume.freeRuns().size());
  return n;
}

//! The cluster map: one character per chunk, the chunk's most telling kind.
class TClusterMap {
 public:
  //! Per cluster its letter (o free, x system, M the MFT, P the page file, F/D fragmented file or
  //! folder, f/d contiguous ones); misaligned marks the files out of name order.
  void build(const TVolume& volume) {
    // Everything starts as free. The system clusters are drawn next and the items last, so system
    // clusters that belong to no item still show as 'x'.
    letters_.assign(volume.clusterCount, 'o');
    misaligned_.assign(volume.clusterCount, 0);
    for (uint64_t i = 0; i < volume.clusterCount; ++i) {
      if (volume.use[i] == TClusterUse::System) letters_[i] = 'x';
    }
    for (const TVolumeItem& item : volume.items) {
      char letter =
          item.folder ? (item.fragments() >= 2 ? 'D' : 'd') : (item.fragments() >= 2 ? 'F' : 'f');
      if (item.pageFile) letter = 'P';
      // Comes after the page file test and therefore overrides it. The root folder is exempt and
      // keeps its folder letter.
      if (item.system && !item.root) letter = item.record == 0 ? 'M' : 'x';
      for (const TExtent& e : item.extents) {
        for (uint64_t c = e.start; c < e.start + e.count; ++c) {
          // A cluster below firstCluster wraps to a huge unsigned number, and the bounds test on
          // the next line then skips it too.
          const uint64_t i = c - volume.firstCluster;
          if (i >= letters_.size()) continue;
          // Equal rank replaces: 'M' and 'x' both have rank 2, so the MFT can take over clusters
          // already drawn as 'x'. With > they would stay 'x'.
          if (rank(letter) >= rank(letters_[i])) letters_[i] = letter;
          misaligned_[i] = item.misaligned ? 1 : 0;
        }
      }
    }
  }

  //! The characters of count chunks over the volume.
  std::u16string text(const TVolume& volume, int32_t count) const {
    std::u16string out;
    for (int32_t i = 0; i < count; ++i)
      out.push_back(static_cast<char16_t>(chunk(volume, count, i)));
    return out;
  }
  //! The data map: the misaligned share of each chunk's used clusters, 0-100, as the character
  //! of that value plus one.
  std::u16string dataText(const TVolume& volume, int32_t count) const {
    // Uses the same chunk borders as the cluster map, so for equal counts chunk i of both maps
    // describes the same clusters.
    std::u16string out;
    for (int32_t i = 0; i < count; ++i) {
      const auto [from, to, system] = clustersOf(volume, count, i);
      (void)system;
      uint64_t used = 0, off = 0;
      for (uint64_t c = from; c < to; ++c) {
        if (letters_[c] == 'o') continue;
        ++used;
        off += misaligned_[c];
      }
      // With 8 used clusters of which 3 are misaligned this is 300 / 8 = 37, sent as character 38.
      // Adding one keeps a share of 0 from becoming a null character, which would end the text
      // early for a receiver of c_str().
      const uint64_t pct = used == 0 ? 0 : off * 100 / used;
      out.push_back(static_cast<char16_t>(pct + 1));
    }
    return out;
  }

 private:
  // Decides which kind a chunk shows: fragmented before system, MFT or page file, those before
  // contiguous, and free last. One fragmented cluster is thus enough to mark its whole chunk.
  static int rank(char letter) {
    switch (letter) {
      case 'F':
      case 'D':
        return 3;
      case 'f':
      case 'd':
        return 1;
      case 'o':
        return 0;
      default:
        return 2;
    }
  }
  //! total x i / count without overflow.
  static uint64_t share(uint64_t total, int32_t count, int32_t i) {
    const auto n = static_cast<uint64_t>(count);
    const auto k = static_cast<uint64_t>(i);
    // Splits total into quotient and remainder so that total x i is never formed. For total 10,
    // count 4 and i 3 it gives 2 x 3 + 2 x 3 / 4 = 6 + 1 = 7, the same as 30 / 4. count must not
    // be 0.
    return total / n * k + total % n * k / n;
  }
  //! The clusters [from, to) of chunk i, and whether it covers the area before the clusters.
  std::tuple<uint64_t, uint64_t, bool> clustersOf(const TVolume& volume, int32_t count,
                                                  int32_t i) const {
    const uint64_t lo = share(volume.volumeBytes, count, i);
    uint64_t hi = share(volume.volumeBytes, count, i + 1);
    // With more chunks than bytes the two borders can coincide; the chunk then covers one byte
    // instead of none.
    if (hi <= lo) hi = lo + 1;
    const bool system = lo < volume.dataStartByte;
    // Borders are turned into offsets from the start of the cluster area, with bytes before it
    // clamped to 0, so a chunk wholly in front of the area holds no clusters.
    const uint64_t a = lo > volume.dataStartByte ? lo - volume.dataStartByte : 0;
    const uint64_t b = hi > volume.dataStartByte ? hi - volume.dataStartByte : 0;
    const uint64_t size = letters_.size();
    uint64_t from = std::min(a / volume.clusterBytes, size);
    // The start is rounded down and the end up, so partly covered clusters count. With 4,096-byte
    // clusters, offsets 6,000 to 9,000 give from 1 and to 3, which is clusters 1 and 2. A cluster
    // on a border counts for both chunks.
    uint64_t to = std::min((b + volume.clusterBytes - 1) / volume.clusterBytes, size);
    if (to <= from && b > a && from < size) to = from + 1;
    return {from, to, system};
  }
  char chunk(const TVolume& volume, int32_t count, int32_t i) const {
    const auto [from, to, system] = clustersOf(volume, count, i);
    // A chunk that begins before the cluster area starts as 'x', so only a fragmented cluster can
    // outrank it.
    char best = system ? 'x' : 'o';
    // Stops at the first cluster of rank 3, as nothing ranks higher; this shortens the scan of
    // large chunks.
    for (uint64_t c = from; c < to && rank(best) < 3; ++c) {
      if (rank(letters_[c]) > rank(best)) best = letters_[c];
    }
    return best;
  }

  std::vector<char> letters_;
  std::vector<uint8_t> misaligned_;
};

//! Progress and the cancel question of one operation, with the callbacks it speaks through.
class TPulse {
 public:
  // Either function may be left empty: progress is then not sent, or the operation cannot be
  // cancelled.
  std::function<void(int32_t pct, int32_t phase, const std::u16string& msg)> report;
  std::function<bool()> cancelled;

  //! Reports pct of phase when it rose, and asks whether to stop at least every 100 ms.
  void at(int32_t phase, int32_t pct, const std::u16string& msg = {}) {
    pct = std::clamp(pct, 0, 100);
    // Loading repeats its report of phase 200 at each step. Once phase 210 has begun those calls
    // end here and only ask the cancel question.
    if (phase < phase_) return ask(false);  // a phase that is over stays over
    // A new message alone is not sent: within a phase the percentage must rise. While many small
    // files share one percentage, only the first of their names is reported.
    if (phase != phase_ || pct > pct_) {
      phase_ = phase;
      pct_ = pct;
      if (report) report(pct, phase, msg);
    }
    ask(false);
  }
  // Throws TCancelled from whatever code is running, so call it only where the operation can be
  // left. now skips the time limit but still restarts the interval.
  void ask(bool now) {
    const auto t = Clock::now();
    if (!now && t - asked_ < kAskEvery) return;
    asked_ = t;
    if (cancelled && cancelled()) throw TCancelled{};
  }

 private:
  // Both start below any real value, so a first report of phase 0 at 0 per cent, as TrimSSD makes,
  // is sent.
  int32_t phase_ = -1;
  int32_t pct_ = -1;
  Clock::time_point asked_ = Clock::now();
};

//! The analysis phases 200-221 on a loaded volume: the walk (its progress), the map and, in
//! data mode, the data map.
struct TAnalysis {
  // Declared before volume, and so destroyed after it, since members are destroyed in reverse
  // order and the volume was opened on this device.
  std::unique_ptr<nimbrel::TSectorDevice> device;
  std::unique_ptr<TVolume> volume;
  TClusterMap map;
  TCounts counts;
  std::u16string fileSystem;
};

// A template because analysis and defragmentation have different bitmap interfaces that offer the
// same methods. The receiver chooses the number of chunks, and a count of 0 means that it wants no
// map.
template <typename BitmapIntf>
void sendMaps(TAnalysis& a, TPulse& pulse, BitmapIntf* bitmap, bool dataMode) {
  pulse.at(kPhaseMap, 0, u"Building the cluster map");
  a.map.build(*a.volume);
  if (bitmap != nullptr) {
    int32_t chunks = 0;
    bitmap->GetBitmapChunkCount(&chunks);
    if (chunks > 0) bitmap->SetBitmap(a.map.text(*a.volume, chunks).c_str());
    // The data map goes with the cluster map, while the phase is still the map's: the
    // defragmenter takes a data map in that phase only.
    chunks = 0;
    if (dataMode) bitmap->GetDataBitmapChunkCount(&chunks);
    if (chunks > 0) bitmap->SetDataBitmap(a.map.dataText(*a.volume, chunks).c_str());
  }
  pulse.at(kPhaseMap, 100);
  if (!dataMode) return;
  // Only reports the phase. The order of the files was already checked in analyse(), before the
  // counts were made.
  pulse.at(kPhaseData, 0, u"Checking the order of the files");
  pulse.at(kPhaseData, 100);
}

// Opens, loads, marks and counts, in that order, and sends no results apart from progress. The
// selection limits only the counts; the volume is read whole.
TAnalysis analyse(char letter, const TSelection& selection, bool dataMode, TPulse& pulse,
                  bool forWriting = false) {
  TAnalysis a;
  pulse.at(kPhaseStart, 0, u"Reading the volume");
  try {
    a.device = forWriting ? openForWriting(letter) : openDevice(letter);
  } catch (const nimbrel::EDiskError& e) {
    // A disk error while opening means that the volume cannot be reached, whereas the same error
    // while loading becomes errors::Read in loadVolume().
    throw TFailure{errors::NoVolume, e.what()};
  }
  // Asks at once, whatever the interval, because reading the volume can take long.
  pulse.ask(true);
  a.volume = loadVolume(*a.device, letter, [&](uint64_t done, uint64_t total) {
    pulse.at(kPhaseStart, 100);
    // A total of 0 counts as finished, which also avoids dividing by zero.
    pulse.at(kPhaseFiles, total == 0 ? 100 : static_cast<int32_t>(done * 100 / total),
             u"Analyzing files");
  });
  pulse.at(kPhaseStart, 100);
  pulse.at(kPhaseFiles, 100);
  // Must come before countItems(), which reads the marks.
  if (dataMode) markMisaligned(a.volume->items);
  a.counts = countItems(*a.volume, selection, dataMode);
  a.fileSystem = toUtf16(a.volume->fileSystem);
  (void)selection;
  return a;
}

class TAnalyzeRun {
 public:
  // Keeps only a reference, so the request must outlive the run. The entry points at the end meet
  // this by running within the call.
  TAnalyzeRun(const TEngineRequest& r, bool files) : r_(r), files_(files) {}

  // After AnalyzeBegin the run closes with one of FilesAnalyzed, VolumeAnalyzed, AnalyzeCancelled
  // or AnalyzeError. The checks sit inside the try block so that a missing drive, too, is answered
  // by a callback.
  void run() {
    if (r_.Analyze) r_.Analyze->AnalyzeBegin();
    try {
      TSelection selection;
      char letter = upper(r_.Volume);
      if (files_) {
        // Null targets become an empty selection, whose letter of 0 then fails the drive test
        // below.
        selection = TSelection(r_.Targets ? std::u16string(r_.Targets) : u"",
                               r_.IncludeSubfolders != kFalse);
        letter = selection.letter();
      }
      if (letter < 'A' || letter > 'Z') throw TFailure{errors::NoVolume, "No drive was given"};
      TPulse pulse;
      pulse.report = [&](int32_t pct, int32_t phase, const std::u16string& msg) {
        if (r_.Analyze) r_.Analyze->AnalyzeProgress(pct, phase, pct, msg.c_str());
      };
      pulse.cancelled = [&] {
        WordBool cancel = kFalse;
        if (r_.Analyze) r_.Analyze->QueryCancel(&cancel);
        return cancel != kFalse;
      };
      const bool dataMode = r_.DataDefrag != kFalse;
      TAnalysis a = analyse(letter, selection, dataMode, pulse);
      if (r_.AnalyzeExt) {
        for (const TVolumeItem& item : a.volume->items) {
          // Only fragmented items are reported one by one, before the maps and the totals.
          if (item.root || item.fragments() < 2 || !selection.covers(a.volume->items, item)) {
            continue;
          }
          const std::u16string name = toUtf16(item.path);
          // WhyUnmovable() gives a reason as text, and an empty text means that the item can be
          // moved.
          const WordBool unmovable = a.volume->WhyUnmovable(item).empty() ? kFalse : kTrue;
          const auto fragments = static_cast<int64_t>(item.fragments());
          if (item.folder) {
            r_.AnalyzeExt->FolderFragmented(name.c_str(), fragments, unmovable, typeOf(item));
          } else {
            r_.AnalyzeExt->FileFragmented(name.c_str(), fragments, unmovable, typeOf(item));
          }
          pulse.ask(false);
        }
      }
      sendMaps(a, pulse, r_.AnalyzeBitmap, dataMode);
      // The last point at which a cancel still replaces the totals.
      pulse.ask(true);
      const TCounts& n = a.counts;
      if (!r_.Analyze) return;
      if (files_) {
        r_.Analyze->FilesAnalyzed(a.fileSystem.c_str(), n.folders, n.files, n.folders + n.files,
                                  n.fileBytes, n.fragmentedFolders, n.fragmentedFiles,
                                  n.fragmentedFolders + n.fragmentedFiles, n.excess,
                                  n.fragmentedBytes, n.dataFolders, n.dataFiles, n.dataBytes);
      } else {
        const TVolume& v = *a.volume;
        r_.Analyze->VolumeAnalyzed(
            a.fileSystem.c_str(), static_cast<int64_t>(v.volumeBytes),
            static_cast<int64_t>(v.freeClusters() * v.clusterBytes), n.folders, n.files,
            n.folders + n.files, n.fileBytes, n.fragmentedFolders, n.fragmentedFiles,
            n.fragmentedFolders + n.fragmentedFiles, n.excess, n.freeFragments, n.pageFileBytes,
            n.pageFileFragments, n.fragmentedBytes, n.dataFolders, n.dataFiles, n.dataBytes);
      }
    } catch (const TCancelled&) {
      if (r_.Analyze) r_.Analyze->AnalyzeCancelled();
    } catch (const TFailure& f) {
      if (r_.Analyze) r_.Analyze->AnalyzeError(f.code, toUtf16(f.message).c_str());
    } catch (const std::exception& e) {
      if (r_.Analyze) r_.Analyze->AnalyzeError(errors::Read, toUtf16(e.what()).c_str());
    }
  }

 private:
  const TEngineRequest& r_;
  bool files_;
};

// Defragments a volume or a list of paths. run() prepares and checks, move() does the work, and
// finish() reports it. The totals are members because plan() and commit() are reached from several
// stages of move().
class TDefragRun {
 public:
  TDefragRun(const TEngineRequest& r, bool files) : r_(r), files_(files) {}

  void run() {
    if (r_.Defrag) r_.Defrag->DefragBegin();
    try {
      char letter = upper(r_.Volume);
      if (files_) {
        selection_ = TSelection(r_.Targets ? std::u16string(r_.Targets) : u"",
                                r_.IncludeSubfolders != kFalse);
        letter = selection_.letter();
      }
      if (letter < 'A' || letter > 'Z') throw TFailure{errors::NoVolume, "No drive was given"};
      pulse_.report = [&](int32_t pct, int32_t phase, const std::u16string& msg) {
        if (r_.Defrag) r_.Defrag->DefragProgress(pct, phase, pct, msg.c_str());
      };
      pulse_.cancelled = [&] {
        WordBool cancel = kFalse;
        if (r_.Defrag) r_.Defrag->QueryCancel(&cancel);
        return cancel != kFalse;
      };
      // The volume is taken before it is read, so that what the analysis sees stays so. Windows
      // defragments the drive it runs from, too.
      nimbrel::TVolumeWriteRefusal why = nimbrel::TVolumeWriteRefusal::None;
      // Declared before the analysis, so the lock is released only after the volume and its device
      // are destroyed at the end of the block.
      const auto lock = nimbrel::LockVolumeForWriting(letter, volumePath(letter), why,
                                                      nimbrel::TVolumeWriter::Online);
      if (!lock) throw TFailure{errors::NotWritable, refusalText(why)};
      dataMode_ = r_.DataDefrag != kFalse;
      const bool dataMode = dataMode_;
      TAnalysis a = analyse(letter, selection_, dataMode, pulse_, true);
      const TCounts& n = a.counts;
      if (r_.Defrag) {
        r_.Defrag->PreDefragAnalysis(n.folders, n.files, n.folders + n.files, n.fileBytes,
                                     n.fragmentedFolders, n.fragmentedFiles,
                                     n.fragmentedFolders + n.fragmentedFiles, n.excess,
                                     n.freeFragments, n.pageFileBytes, n.pageFileFragments,
                                     n.fragmentedBytes, n.dataFolders, n.dataFiles, n.dataBytes);
      }
      sendMaps(a, pulse_, r_.DefragBitmap, dataMode);
      TVolume& v = *a.volume;
      // The three checks come after the figures and maps have been sent but before the first move.
      // Moving clusters relies on the volume's own record of what is free, and a volume with such
      // marks offers no reliable one.
      if (v.dirty) {
        throw TFailure{errors::NeedsCheck, "The volume is dirty: check the drive for errors first"};
      }
      if (v.claimedTwice) {
        throw TFailure{errors::NeedsCheck,
                       "Clusters are claimed twice: check the drive for errors first"};
      }
      if (!v.damage.empty()) {
        throw TFailure{errors::NeedsCheck, v.damage + ": check the drive for errors first"};
      }
      // Returns a status even when it is cancelled, so a cancel during the moves still reaches
      // finish() and its figures. The handler for TCancelled below serves the stages before it.
      const int32_t status = move(a);
      finish(a, status, n);
    } catch (const TCancelled&) {
      // Cancelled before anything was written: the figures of nothing done.
      if (r_.Defrag)
        r_.Defrag->DefragError(errors::Cancelled, u"Cancelled before anything was moved");
    } catch (const TFailure& f) {
      if (r_.Defrag) r_.Defrag->DefragError(f.code, toUtf16(f.message).c_str());
    } catch (const std::exception& e) {
      if (r_.Defrag) r_.Defrag->DefragError(errors::Read, toUtf16(e.what()).c_str());
    }
  }

 private:
  static std::string refusalText(nimbrel::TVolumeWriteRefusal why) {
    switch (why) {
      case nimbrel::TVolumeWriteRefusal::SystemDrive:
        return "The volume is the system drive and cannot be written";
      case nimbrel::TVolumeWriteRefusal::HostMounted:
        return "The volume is mounted by the host and cannot be written";
      case nimbrel::TVolumeWriteRefusal::HeldElsewhere:
        return "Another program is writing the volume";
      default:
        return "The volume cannot be taken for writing";
    }
  }

  //! Asks the pause question; while paused, waits for resume (or a cancel).
  void pauseIfAsked() {
    // Holds the operation here until it is resumed. Moves already planned stay unwritten
    // meanwhile, and move() writes them if the pause ends in a cancel.
    if (!r_.DefragPause) return;
    WordBool pause = kFalse;
    r_.DefragPause->QueryPause(&pause);
    if (pause == kFalse) return;
    r_.DefragPause->DefragPaused();
    for (;;) {
      WordBool resume = kFalse;
      r_.DefragPause->QueryResume(&resume);
      if (resume != kFalse) break;
      // Asks at once on each round, as a cancel is the other way out of the pause. DefragResumed
      // is then not sent.
      pulse_.ask(true);
      std::this_thread::sleep_for(kAskEvery / 2);
    }
    r_.DefragPause->DefragResumed();
  }

  // The flag tells apart an item that cannot be moved, or not to the place found, from one for
  // which there was no room.
  void notMoved(const TVolumeItem& item, bool unmovable) {
    if (!r_.DefragExt) return;
    const std::u16string name = toUtf16(item.path);
    const auto fragments = static_cast<int64_t>(item.fragments());
    const WordBool flag = unmovable ? kTrue : kFalse;
    if (item.folder) {
      r_.DefragExt->FolderNotMoved(name.c_str(), fragments, flag, typeOf(item));
    } else {
      r_.DefragExt->FileNotMoved(name.c_str(), fragments, flag, typeOf(item));
    }
  }

  //! The lowest free run that holds count clusters and starts below limit, outside the zone
  //! kept for the master file table unless the request allows it; nullopt when none.
  std::optional<uint64_t> freeRun(const TVolume& v, uint64_t count, uint64_t limit) const {
    // An empty extent stands for no zone, so with UseMFTZone set the whole volume is open.
    const TExtent zone = r_.UseMFTZone != kFalse ? TExtent{} : v.reservedZone;
    // The runs in cluster order, from the lowest free cluster on, read only as far as needed.
    for (std::optional<TExtent> next = v.NextFreeRun(v.LowestFree()); next;
         next = v.NextFreeRun(next->start + next->count)) {
      const TExtent& run = *next;
      // The parts of the run before and after the zone.
      std::vector<TExtent> parts;
      const uint64_t end = run.start + run.count, zoneEnd = zone.start + zone.count;
      if (zone.count == 0 || end <= zone.start || run.start >= zoneEnd) {
        parts.push_back(run);
      } else {
        // A run that overlaps the zone is cut in two. Run 100 to 199 with a zone of 120 to 149
        // leaves 20 clusters from 100 and 50 from 150. Either part is left out when it would be
        // empty.
        if (run.start < zone.start) parts.push_back({run.start, zone.start - run.start});
        if (end > zoneEnd) parts.push_back({zoneEnd, end - zoneEnd});
      }
      for (const TExtent& part : parts) {
        // Runs arrive in ascending order, so nothing later can start below the limit. The limit
        // bounds only the start, but a free run that starts below a used cluster also ends before
        // it.
        if (part.start >= limit) return std::nullopt;
        if (part.count >= count) return part.start;
      }
    }
    return std::nullopt;
  }

  //! The lowest free run for count clusters below limit; when none is free yet but the moves
  //! planned would free clusters, they are written first and the search is made again.
  std::optional<uint64_t> findRun(TAnalysis& a, uint64_t count, uint64_t limit) {
    auto found = freeRun(*a.volume, count, limit);
    // Writing early shortens the batch, so it is done only when the first search failed and there
    // are planned moves whose old clusters could help.
    if (!found && a.volume->Planned() != 0) {
      commit(a);
      found = freeRun(*a.volume, count, limit);
    }
    return found;
  }

  //! Plans item i's move to target after its MovingFile callback. The moves are written in
  //! batches, so that each step of the crash-safe order is flushed once for many files.
  void plan(TAnalysis& a, size_t i, uint64_t target, int32_t pct) {
    TVolume& v = *a.volume;
    const TVolumeItem& item = v.items[i];
    // The callback comes before Plan() so that it names the item's old place and fragments.
    if (r_.DefragExt) {
      r_.DefragExt->MovingFile(pct, static_cast<int32_t>(item.fragments()),
                               static_cast<int64_t>(item.extents.front().start),
                               static_cast<int64_t>(target),
                               static_cast<int64_t>(v.ClustersToMove(i)));
    }
    // Such an item gets a batch of its own: what was planned before it is written first, and the
    // item itself directly after planning.
    const bool alone = v.MovesAlone(item);
    if (alone) commit(a);
    v.Plan(i, target);
    ++moved_;
    // Any of the three conditions ends the batch. Callers must therefore expect that items may
    // already have new extents when plan() returns.
    if (alone || v.Planned() >= kBatchMoves ||
        v.PlannedClusters() * v.clusterBytes >= kBatchBytes) {
      commit(a);
    }
  }

  //! Runs a write of the volume; a failure is a failed write.
  template <typename F>
  static void writing(F&& write) {
    // Without this translation a failed write could reach the general handler in run(), which
    // reports errors::Read.
    try {
      write();
    } catch (const EVolumeFormat& e) {
      throw TFailure{errors::Write, e.what()};
    } catch (const nimbrel::EDiskError& e) {
      throw TFailure{errors::Write, e.what()};
    }
  }

  //! Writes the planned moves and sends the map chunks they changed.
  void commit(TAnalysis& a) {
    TVolume& v = *a.volume;
    // With nothing planned this costs nothing, so callers may commit freely before they rely on
    // the current layout.
    if (v.Planned() == 0) return;
    writing([&] { v.Commit(); });
    // Both interfaces are needed: the number of chunks comes from the first bitmap interface and
    // the updates go to the extended one.
    if (!r_.DefragBitmapExt || !r_.DefragBitmap) return;
    // The marks must be renewed before build(), which copies them into the map.
    if (dataMode_) markMisaligned(v.items);
    a.map.build(v);
    // Sends only the chunks that differ and then remembers the new map. Going from "oofF" to
    // "offf" sends chunks 1 and 3. If the number of chunks has grown, the added ones are sent as
    // well.
    const auto update = [&](std::u16string& shown, const std::u16string& now, auto send) {
      for (size_t k = 0; k < now.size(); ++k) {
        if (k >= shown.size() || shown[k] != now[k]) {
          send(static_cast<int32_t>(k), static_cast<int16_t>(now[k]));
        }
      }
      shown = now;
    };
    int32_t chunks = 0;
    r_.DefragBitmap->GetBitmapChunkCount(&chunks);
    if (chunks > 0) {
      update(shown_, a.map.text(v, chunks),
             [&](int32_t k, int16_t c) { r_.DefragBitmapExt->UpdateBitmapChunk(k, c); });
    }
    if (!dataMode_) return;
    chunks = 0;
    r_.DefragBitmap->GetDataBitmapChunkCount(&chunks);
    if (chunks > 0) {
      update(shownData_, a.map.dataText(v, chunks),
             [&](int32_t k, int16_t c) { r_.DefragBitmapExt->UpdateDataBitmapChunk(k, c); });
    }
  }

  // Works in stages: fragmented items first, then in data mode the order of files, then the free
  // space if requested. Each stage plans through plan(), and the status tells finish() whether all
  // stages ran.
  int32_t move(TAnalysis& a) {
    TVolume& v = *a.volume;
    // Remembers the maps as they stand before the first move, so the first commit sends only what
    // has changed since.
    if (r_.DefragBitmap) {
      int32_t chunks = 0;
      r_.DefragBitmap->GetBitmapChunkCount(&chunks);
      if (chunks > 0) shown_ = a.map.text(v, chunks);
      chunks = 0;
      if (dataMode_) r_.DefragBitmap->GetDataBitmapChunkCount(&chunks);
      if (chunks > 0) shownData_ = a.map.dataText(v, chunks);
    }
    // The baseline from which finish() works out how far the misaligned files were put right.
    before_ = countItems(v, selection_, dataMode_);
    freeBefore_ = static_cast<int64_t>(v.freeRuns().size());
    // The list is fixed before the first move and holds item numbers, so moves that change
    // fragments do not disturb the loop.
    std::vector<size_t> work;
    for (size_t i = 0; i < v.items.size(); ++i) {
      const TVolumeItem& item = v.items[i];
      if (item.root || item.fragments() < 2 || !selection_.covers(v.items, item)) continue;
      work.push_back(i);
    }
    pulse_.at(kPhaseMove, 0, u"Defragmenting");
    try {
      for (size_t k = 0; k < work.size(); ++k) {
        // In data mode this stage fills only the first half and realign() the second. Item 5 of 10
        // gives 25 per cent there and 50 otherwise.
        const int32_t pct = static_cast<int32_t>(k * (dataMode_ ? 50 : 100) / work.size());
        pulse_.at(kPhaseMove, pct, toUtf16(v.items[work[k]].path));
        pulse_.ask(true);
        pauseIfAsked();
        const TVolumeItem& item = v.items[work[k]];
        if (item.fragments() < 2) continue;  // moved whole with the folder above it
        if (!v.WhyUnmovable(item).empty()) {
          notMoved(item, true);
          continue;
        }
        // UINT64_MAX means no limit: a fragmented item may go up as well as down, as long as it
        // becomes whole.
        const auto to = findRun(a, v.ClustersToMove(work[k]), UINT64_MAX);
        if (!to) {
          notMoved(item, false);
          continue;
        }
        if (!v.WhyNotTo(item, *to).empty()) {
          notMoved(item, true);
          continue;
        }
        // Read before plan(), which may write the batch at once and leave the item with a single
        // fragment.
        const uint64_t fragments = item.fragments();
        plan(a, work[k], *to, pct);
        if (item.folder) {
          ++foldersDone_;
        } else {
          ++filesDone_;
          bytesDone_ += static_cast<int64_t>(item.size);
        }
        excessDone_ += static_cast<int64_t>(fragments - 1);
      }
      if (dataMode_) realign(a);
      if (r_.IncludeFreeSpace != kFalse) {
        if (dataMode_) {
          consolidateInOrder(a);
        } else {
          consolidate(a);
        }
      }
      commit(a);
    } catch (const TCancelled&) {
      // Moves already planned were announced through MovingFile and counted, so they are still
      // written and the totals stay true.
      commit(a);
      writing([&] { v.EndWrites(); });
      return status::Cancelled;
    }
    writing([&] { v.EndWrites(); });
    pulse_.at(kPhaseMove, 100);
    return status::Complete;
  }

  //! Data mode: lays out the files of each folder that holds a misaligned one in name order,
  //! each file right after the one before it.
  void realign(TAnalysis& a) {
    TVolume& v = *a.volume;
    // The planned moves are written first so that the marks reflect where the files now lie.
    commit(a);
    markMisaligned(v.items);
    const std::vector<std::vector<size_t>> folders = filesInNameOrder(v.items);
    for (size_t f = 0; f < folders.size(); ++f) {
      const std::vector<size_t>& files = folders[f];
      // Takes over at 50 per cent: the second of 4 folders gives 50 + 1 x 50 / 4 = 62.
      pulse_.at(kPhaseMove, static_cast<int32_t>(50 + f * 50 / folders.size()));
      // A folder is left alone unless at least one of its misaligned files is in the selection.
      if (std::none_of(files.begin(), files.end(), [&](size_t i) {
            return v.items[i].misaligned && selection_.covers(v.items, v.items[i]);
          })) {
        continue;
      }
      pulse_.ask(false);
      pauseIfAsked();
      // The files that stay where they are split the folder into runs of files that move.
      const auto fixed = [&](size_t i) {
        return !v.WhyUnmovable(v.items[i]).empty() || !selection_.covers(v.items, v.items[i]);
      };
      // Cuts the folder at its fixed files. For A, B, X, C with X fixed the segments are [0, 2)
      // and [3, 4), each handled on its own.
      for (size_t s = 0; s < files.size();) {
        if (fixed(files[s])) {
          ++s;
          continue;
        }
        size_t e = s;
        while (e < files.size() && !fixed(files[e])) ++e;
        realignSegment(a, files, s, e);
        s = e;
      }
    }
    commit(a);
  }

  //! Re-aligns files[s, e) of a folder, whose files before s stay where they are.
  void realignSegment(TAnalysis& a, const std::vector<size_t>& files, size_t s, size_t e) {
    TVolume& v = *a.volume;
    // Files before the first misaligned one are already in line and keep their place in step 1.
    size_t j = s;
    while (j < e && !v.items[files[j]].misaligned) ++j;
    if (j == e) return;
    const auto clustersOf = [&](size_t from, size_t to) {
      uint64_t n = 0;
      for (size_t k = from; k < to; ++k) n += v.items[files[k]].clusters();
      return n;
    };
    // Plans the files back to back from at. The caller must have checked the range with
    // fitsEach(), since nothing is tested here.
    const auto place = [&](size_t from, size_t to, uint64_t at) {
      for (size_t k = from; k < to; ++k) {
        const TVolumeItem& item = v.items[files[k]];
        plan(a, files[k], at, 50);
        at += item.clusters();
      }
    };
    // 1. The files from the first misaligned one, right after the file before it (there is
    // one: the first file of a folder is never out of line).
    const TExtent& last = v.items[files[j - 1]].extents.back();
    // The cluster right after the file before the first misaligned one. That file may be a fixed
    // one from an earlier part of the folder.
    const uint64_t anchor = last.start + last.count;
    const uint64_t need = clustersOf(j, e);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The whole range must be free, so a file that already lies in part of it, even one of this
      // folder, rules this step out.
      if (runIsFree(v, anchor, need) && fitsEach(v, files, j, e, anchor)) {
        place(j, e, anchor);
        return;
      }
      // Writing the batch helps only if it frees clusters before the end of the wanted range. With
      // anchor 500 and 40 clusters needed, moves that free space from 540 on change nothing. One
      // retry is enough, since nothing is planned after the commit.
      if (v.Planned() == 0 || v.PlannedFreesFrom() >= anchor + need) break;
      commit(a);
    }
    // 2. The whole run of files to one free run (when nothing before it stays in place).
    if (s == 0) {
      const auto to = findRun(a, clustersOf(0, e), UINT64_MAX);
      if (to && fitsEach(v, files, 0, e, *to)) {
        place(0, e, *to);
        return;
      }
    }
    // 3. In chunks: consecutive files in the lowest free runs that hold two or more of them,
    // so that only the first file of each chunk stays out of line. From the folder's first file
    // when it may move (its chunk is then wholly in line), else from the first misaligned one.
    size_t next = j;
    if (r_.DataDefragChunk != kFalse) {
      if (s == 0 && chunkAt(v, files, 0, e)) next = 0;
      // At least two files must remain, as moving a single file would leave it out of line all the
      // same.
      while (next + 1 < e) {
        size_t fits = 0;
        uint64_t at = 0;
        for (const TExtent& run : v.freeRuns()) {
          size_t k = next;
          uint64_t used = 0;
          // Fills the run with as many consecutive files as fit. Files of 10, 20 and 30 clusters
          // in a run of 35 give two files and 30 clusters, while a run of 15 holds only one and is
          // passed over.
          while (k < e && used + v.items[files[k]].clusters() <= run.count) {
            used += v.items[files[k]].clusters();
            ++k;
          }
          if (k - next >= 2 && inZoneAllowed(v, run.start, used)) {
            fits = k - next;
            at = run.start;
            break;
          }
        }
        if (fits == 0 || !fitsEach(v, files, next, next + fits, at)) break;
        place(next, next + fits, at);
        next += fits;
      }
    }
    // Files that no step placed are reported if they are still out of line; the flag is false
    // because room was lacking.
    for (size_t k = next; k < e; ++k) {
      if (v.items[files[k]].misaligned) notMoved(v.items[files[k]], false);
    }
  }

  //! Whether a free run holds files[from] and the file after it, one after the other.
  bool chunkAt(const TVolume& v, const std::vector<size_t>& files, size_t from, size_t e) const {
    // A chunk needs two files, and this test also guards the access to from + 1.
    if (from + 1 >= e) return false;
    const uint64_t two = v.items[files[from]].clusters() + v.items[files[from + 1]].clusters();
    for (const TExtent& run : v.freeRuns()) {
      if (run.count >= two && inZoneAllowed(v, run.start, two)) return true;
    }
    return false;
  }

  //! Whether count clusters from start are free (and outside the kept zone unless allowed).
  bool runIsFree(const TVolume& v, uint64_t start, uint64_t count) const {
    // The first test keeps the subtraction from wrapping below zero, and the second keeps the loop
    // inside the use table.
    if (start < v.firstCluster || start - v.firstCluster + count > v.use.size()) return false;
    for (uint64_t c = start; c < start + count; ++c) {
      if (v.use[c - v.firstCluster] != TClusterUse::Free) return false;
    }
    return inZoneAllowed(v, start, count);
  }
  bool inZoneAllowed(const TVolume& v, uint64_t start, uint64_t count) const {
    const TExtent zone = r_.UseMFTZone != kFalse ? TExtent{} : v.reservedZone;
    // Start and end are compared as half-open ranges: for a zone of 100 to 149, a block that ends
    // just before 100 or starts at 150 is allowed.
    return zone.count == 0 || start + count <= zone.start || start >= zone.start + zone.count;
  }
  //! Whether files[from, to) can be laid out one after the other from at.
  static bool fitsEach(const TVolume& v, const std::vector<size_t>& files, size_t from, size_t to,
                       uint64_t at) {
    // Tests each file at the place it would really get. Callers ask this before planning anything,
    // so a run of files is placed whole or not at all.
    for (size_t k = from; k < to; ++k) {
      if (!v.WhyNotTo(v.items[files[k]], at).empty()) return false;
      at += v.items[files[k]].clusters();
    }
    return true;
  }

  //! Data mode: gathers the free space without undoing the name order. A folder's files that lie
  //! in line one after the other move down together, as one block, into a free run below them
  //! that holds the block whole; a block that follows a file that stays is left where it is.
  void consolidateInOrder(TAnalysis& a) {
    TVolume& v = *a.volume;
    commit(a);
    markMisaligned(v.items);
    struct TBlock {
      std::vector<size_t> files;
      uint64_t clusters = 0;
    };
    std::vector<TBlock> blocks;
    const auto movable = [&](size_t i) {
      // A file in several fragments is not moved in this stage and ends the block before it.
      return v.WhyUnmovable(v.items[i]).empty() && v.items[i].fragments() == 1;
    };
    for (const std::vector<size_t>& files : filesInNameOrder(v.items)) {
      for (size_t k = 0; k < files.size();) {
        // A block starts at the folder's first file or at one out of line.
        if (!movable(files[k]) || (k > 0 && !v.items[files[k]].misaligned)) {
          // A file in line behind one that stays is skipped too, as moving it would put it out of
          // line.
          ++k;
          continue;
        }
        TBlock block;
        // The first file is taken without testing its mark, since it starts the block. With A and
        // B in line, C out of line and D behind it, the blocks are A, B and C, D.
        do {
          block.files.push_back(files[k]);
          block.clusters += v.items[files[k]].clusters();
          ++k;
        } while (k < files.size() && movable(files[k]) && !v.items[files[k]].misaligned);
        blocks.push_back(std::move(block));
      }
    }
    const auto startOf = [&](const TBlock& b) { return v.items[b.files.front()].extents[0].start; };
    // Lowest block first, so the space a block leaves can be filled by those above it.
    std::sort(blocks.begin(), blocks.end(),
              [&](const TBlock& x, const TBlock& y) { return startOf(x) < startOf(y); });
    for (const TBlock& block : blocks) {
      pulse_.ask(false);
      pauseIfAsked();
      const uint64_t from = startOf(block);
      auto to = freeRun(v, block.clusters, from);
      // If the planned moves free clusters below the target found, or below the block when none
      // was found, a lower place may open up. They are written and the search is repeated: target
      // 900 with space freed from 300 commits, from 950 it does not.
      if (v.Planned() != 0 && v.PlannedFreesFrom() < (to ? *to : from)) {
        commit(a);
        to = freeRun(v, block.clusters, from);
      }
      if (!to || !fitsEach(v, block.files, 0, block.files.size(), *to)) continue;
      uint64_t at = *to;
      for (size_t i : block.files) {
        // Read before plan(), which may write the batch and change the item.
        const uint64_t clusters = v.items[i].clusters();
        plan(a, i, at, 100);
        at += clusters;
      }
    }
    commit(a);
  }

  //! Moves whole files down into free runs below them, lowest file first, so that the free space
  //! gathers at the end.
  void consolidate(TAnalysis& a) {
    TVolume& v = *a.volume;
    std::vector<size_t> order;
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (!v.items[i].root && !v.items[i].folder && v.WhyUnmovable(v.items[i]).empty()) {
        order.push_back(i);
      }
    }
    // In ascending order each file can use the gaps left by the files below it, which pushes the
    // free space upwards.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return v.items[x].extents.front().start < v.items[y].extents.front().start;
    });
    for (size_t i : order) {
      pulse_.ask(false);
      pauseIfAsked();
      const TVolumeItem& item = v.items[i];
      // A file still in fragments stays where it is; gathering free space is done with contiguous
      // files only.
      if (item.fragments() != 1) continue;
      auto to = freeRun(v, item.clusters(), item.extents.front().start);
      // Space that planned moves free lower down is taken once they are written.
      if (v.Planned() != 0 && v.PlannedFreesFrom() < (to ? *to : item.extents.front().start)) {
        commit(a);
        to = freeRun(v, item.clusters(), item.extents.front().start);
      }
      if (to && v.WhyNotTo(item, *to).empty()) plan(a, i, *to, 100);
    }
  }

  // Combines three sources: the analysis before the moves (n), the totals kept while planning, and
  // a fresh count for the data mode figures.
  void finish(TAnalysis& a, int32_t status, const TCounts& n) {
    const TVolume& v = *a.volume;
    if (!r_.Defrag) return;
    const int64_t freeAfter = static_cast<int64_t>(v.freeRuns().size());
    // Moves can also split free space, so the difference is cut off at 0 rather than reported as
    // negative. The data figures below are treated alike: 12 before and 5 after gives 7.
    const int64_t freeGone = std::max<int64_t>(0, freeBefore_ - freeAfter);
    // Needed before countItems(), as the last moves have changed which files are in line.
    if (dataMode_) markMisaligned(a.volume->items);
    const TCounts after = countItems(v, selection_, dataMode_);
    const int64_t dataFiles = std::max<int64_t>(0, before_.dataFiles - after.dataFiles);
    const int64_t dataFolders = std::max<int64_t>(0, before_.dataFolders - after.dataFolders);
    const int64_t dataBytes = std::max<int64_t>(0, before_.dataBytes - after.dataBytes);
    if (files_) {
      r_.Defrag->FilesDefragged(status, a.fileSystem.c_str(), n.folders, n.files,
                                n.folders + n.files, n.fileBytes, foldersDone_, filesDone_,
                                foldersDone_ + filesDone_, excessDone_, freeGone, moved_,
                                bytesDone_, dataFolders, dataFiles, dataBytes);
    } else {
      r_.Defrag->VolumeDefragged(status, a.fileSystem.c_str(), static_cast<int64_t>(v.volumeBytes),
                                 static_cast<int64_t>(v.freeClusters() * v.clusterBytes), n.folders,
                                 n.files, n.folders + n.files, n.fileBytes, foldersDone_,
                                 filesDone_, foldersDone_ + filesDone_, excessDone_, freeAfter,
                                 freeGone, moved_, bytesDone_, dataFolders, dataFiles, dataBytes);
    }
  }

  const TEngineRequest& r_;
  bool files_;
  // Stays at its default, the whole volume, unless the request names files.
  TSelection selection_;
  TPulse pulse_;
  // The cluster map as the receiver last got it; commit() compares against it. shownData_ does the
  // same for the data map.
  std::u16string shown_;
  bool dataMode_ = false;
  std::u16string shownData_;
  TCounts before_;
  int64_t freeBefore_ = 0;
  int64_t foldersDone_ = 0, filesDone_ = 0, excessDone_ = 0, bytesDone_ = 0, moved_ = 0;
};

}  // namespace

// An empty function brings back the built-in way of opening devices.
void SetDeviceOpener(TDeviceOpener value) { opener() = std::move(value); }
void SetNoMachine(bool none) { noMachine().store(none); }

// The four entry points run to the end on the calling thread and return after the closing
// callback. The flag chooses whether the drive comes from Targets or from Volume.
void AnalyzeFiles(const TEngineRequest& request) { TAnalyzeRun(request, true).run(); }
void AnalyzeVolume(const TEngineRequest& request) { TAnalyzeRun(request, false).run(); }
void DefragFiles(const TEngineRequest& request) { TDefragRun(request, true).run(); }
void DefragVolume(const TEngineRequest& request) { TDefragRun(request, false).run(); }

// Reports the drives as one XML text. Without a Scan interface there is no one to tell, so nothing
// is done. After ScanError the function returns without calling ScanEnd.
void ScanSSD(const TSSDRequest& request) {
  IScanSSDIntf* s = request.Scan;
  if (!s) return;
  s->ScanBegin();
  std::shared_ptr<nimbrel::platform::Machine> machine;
  try {
    machine = currentMachine();
  } catch (const TFailure& f) {
    s->ScanError(f.code, toUtf16(f.message).c_str());
    return;
  }
  s->ScanProgress(0, u"Scanning drives");
  std::string xml = "<?xml version=\"1.0\"?>\n<ssd_drives><values>";
  for (const nimbrel::platform::DriveEntry& d : machine->state().drives) {
    // Only fixed and removable drives are listed; other types are left out of the XML altogether.
    if (d.type != nimbrel::platform::DriveType::Fixed &&
        d.type != nimbrel::platform::DriveType::Removable) {
      continue;
    }
    xml += "<drive><drive_id>";
    xml += upper(static_cast<char16_t>(d.letter));
    xml += "</drive_id><is_ssd>" + std::string(d.ssd ? "1" : "0") + "</is_ssd><trim_capable>" +
           (d.trim ? "1" : "0") + "</trim_capable></drive>";
  }
  xml += "</values></ssd_drives>\n";
  s->ScanProgress(100, u"Scanning drives");
  // The text lives only until this call returns, so a receiver that wants to keep it must copy it.
  // The same holds for the other texts passed to callbacks through c_str().
  s->SSDDrivesFound(toUtf16(xml).c_str());
  s->ScanEnd();
}

// Frees the volume's unused clusters in the image or device behind the drive. The Trim interface
// may be null, and the work is then done without reports. TrimEnd comes last after success, cancel
// and failure alike.
void TrimSSD(const TSSDRequest& request) {
  ISSDTrimIntf* t = request.Trim;
  if (t) t->TrimBegin();
  const char letter = upper(request.DriveLetter);
  try {
    if (letter < 'A' || letter > 'Z') throw TFailure{errors::NoVolume, "No drive was given"};
    const auto drive = driveOf(letter);
    if (!drive) throw TFailure{errors::NoVolume, std::string("No drive ") + letter + ":"};
    if (!drive->trim) {
      throw TFailure{errors::NoTrim, std::string("Drive ") + letter + ": is not trim-capable"};
    }
    const std::filesystem::path path = volumePath(letter);
    auto device = openDevice(letter);
    TPulse pulse;
    pulse.report = [&](int32_t pct, int32_t, const std::u16string& msg) {
      if (t) t->TrimProgress(pct, msg.c_str());
    };
    pulse.cancelled = [&] {
      WordBool cancel = kFalse;
      if (t) t->QueryCancel(&cancel);
      return cancel != kFalse;
    };
    // Reading and trimming share phase 0, so the percentage only rises, and the text for trimming
    // appears once it passes 0.
    pulse.at(0, 0, u"Reading the volume");
    // The progress function is empty, so no cancel question is asked while the volume loads.
    const auto volume = loadVolume(*device, letter, [](uint64_t, uint64_t) {});
    // Trimming discards what the volume calls free, so a volume whose records are in doubt is
    // refused.
    if (volume->dirty || volume->claimedTwice || !volume->damage.empty()) {
      throw TFailure{errors::NeedsCheck, "The volume needs a drive check before it is trimmed"};
    }
    nimbrel::TVolumeWriteRefusal why = nimbrel::TVolumeWriteRefusal::None;
    const auto lock = nimbrel::LockVolumeForWriting(letter, path, why);
    if (!lock) throw TFailure{errors::NotWritable, "The volume cannot be taken for writing"};
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw TFailure{errors::Write, "Cannot open " + path.string()};
    uint64_t trimmed = 0;
    const std::vector<TExtent> runs = volume->freeRuns();
    // Failure and cancel are kept in variables instead of being thrown from the loop, so that the
    // descriptor is closed in one place before either is raised.
    std::string failure;
    bool cancelled = false;
    for (size_t k = 0; k < runs.size() && failure.empty(); ++k) {
      const auto offset = static_cast<off_t>(volume->clusterByte(runs[k].start));
      const auto length = static_cast<off_t>(runs[k].count * volume->clusterBytes);
      // Gives the range back to the storage below and leaves the length of the file as it is.
      // Linux requires the keep-size flag together with hole punching.
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
        failure = std::string("The free clusters cannot be trimmed: ") + std::strerror(errno);
        break;
      }
      trimmed += runs[k].count;
      try {
        // The share of free runs done, not of bytes: after 3 of 8 runs it is 300 / 8 = 37.
        pulse.at(0, static_cast<int32_t>((k + 1) * 100 / runs.size()), u"Trimming free space");
        pulse.ask(true);
      } catch (const TCancelled&) {
        cancelled = true;
        break;
      }
    }
    ::close(fd);
    if (!failure.empty()) throw TFailure{errors::Write, failure};
    // A cancelled TRIM ends as cancelled, never also as complete.
    if (cancelled) throw TCancelled{};
    if (t) {
      // The volume size and the free space are passed in bytes, but trimmed is a number of
      // clusters. A volume without free runs completes with 0.
      t->TrimComplete(0, toUtf16(volume->fileSystem).c_str(), volume->volumeBytes,
                      volume->freeClusters() * volume->clusterBytes, trimmed);
    }
  } catch (const TCancelled&) {
    if (t) t->TrimError(errors::Cancelled, u"Cancelled");
  } catch (const TFailure& f) {
    if (t) t->TrimError(f.code, toUtf16(f.message).c_str());
  } catch (const std::exception& e) {
    if (t) t->TrimError(errors::Read, toUtf16(e.what()).c_str());
  }
  if (t) t->TrimEnd();
}

}  // namespace dunmere
