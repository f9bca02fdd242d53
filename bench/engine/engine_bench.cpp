// The defragmentation engine on FAT32 images laid out here cluster by cluster (mkfs.fat makes
// the volume, the bench writes its tables and folders; mtools would take minutes for 100,000
// files):
// - defragmenting 256 MiB (16 MiB with --smoke) of files in 16 interleaved pieces each, against
//   a pread/pwrite copy of the same clusters to the same free space (rate ratio: engine / raw);
// - the analysis of a 1 GiB volume (64 MiB with --smoke) of 100,000 files (2,000) in folders of
//   1,000, against `fsck.fat -n` on the same image (time ratio: engine / fsck);
// - gathering the free space behind 4,000 files on 256 MiB and 1 GiB, against the same run
//   without it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "engine/dunmere/DefragEngine.h"
#include "engine/dunmere/EngineClients.h"
#include "helpers/disk/LowlevelDiskIO.h"
#include "platform/host_programs.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

//! A temporary machine whose drive D is images/D.img, current while it lives.
class BenchMachine {
 public:
  BenchMachine() {
    char folder[] = "/tmp/nimbrel-engine-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = folder;
    machine_ = platform::Machine::open(dir_ / "machine");
    fs::create_directories(machine_->root() / "images");
    machine_->update([](platform::MachineState& s) {
      platform::DriveEntry d;
      d.letter = 'D';
      d.image = "images/D.img";
      d.fileSystem = "FAT32";
      s.drives.push_back(d);
    });
    platform::Machine::setCurrent(machine_);
  }
  ~BenchMachine() {
    CloseCachedVolume();
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path image() const { return machine_->root() / "images/D.img"; }

 private:
  fs::path dir_;
  std::shared_ptr<platform::Machine> machine_;
};

//! A FAT32 volume of mib MiB with 4 KiB clusters, written through a file descriptor.
class Fat32Builder {
 public:
  Fat32Builder(const fs::path& image, int mib) : image_(image) {
    fs::remove(image);
    // The image's blocks are written before mkfs.fat, so that neither the raw copy nor the
    // engine pays for the host file system allocating them.
    fd_ = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("no image");
    const std::vector<char> zeros(4u << 20, 0);
    for (int k = 0; k < mib / 4; ++k)
      write(uint64_t{static_cast<uint32_t>(k)} << 22, zeros.data(), zeros.size());
    ::fsync(fd_);
    ::close(fd_);
    platform::runHostProgram({"mkfs.fat", "-F", "32", "-s", "8", image.string()});
    fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    uint8_t boot[512];
    if (fd_ < 0 || ::pread(fd_, boot, 512, 0) != 512) throw std::runtime_error("no image");
    reserved_ = static_cast<uint32_t>(boot[14] | boot[15] << 8);
    fats_ = boot[16];
    std::memcpy(&fatSectors_, boot + 36, 4);
    uint32_t total = 0;
    std::memcpy(&total, boot + 32, 4);
    dataStart_ = (uint64_t{reserved_} + uint64_t{fats_} * fatSectors_) * 512;
    clusters_ = static_cast<uint32_t>((total * 512ull - dataStart_) / 4096);
    table_.assign(clusters_ + 2, 0);
    table_[0] = 0x0FFFFFF8;
    table_[1] = 0x0FFFFFFF;
    table_[2] = 0x0FFFFFFF;  // the root
  }
  ~Fat32Builder() {
    if (fd_ >= 0) ::close(fd_);
  }

  uint32_t clusterCount() const { return clusters_; }
  uint64_t clusterByte(uint32_t c) const { return dataStart_ + uint64_t{c - 2} * 4096; }
  void chain(const std::vector<uint32_t>& cs) {
    for (size_t i = 0; i < cs.size(); ++i) {
      table_[cs[i]] = i + 1 < cs.size() ? cs[i + 1] : 0x0FFFFFFF;
    }
  }
  //! A 32-byte entry at index of a folder whose first cluster is folder (the folder's clusters
  //! consecutive).
  void entry(uint32_t folder, uint32_t index, const std::string& name83, uint8_t attributes,
             uint32_t first, uint32_t size) {
    uint8_t e[32] = {};
    std::memset(e, ' ', 11);
    std::memcpy(e, name83.data(), std::min<size_t>(11, name83.size()));
    e[11] = attributes;
    e[20] = static_cast<uint8_t>(first >> 16);
    e[21] = static_cast<uint8_t>(first >> 24);
    e[26] = static_cast<uint8_t>(first);
    e[27] = static_cast<uint8_t>(first >> 8);
    std::memcpy(e + 28, &size, 4);
    write(clusterByte(folder) + uint64_t{index} * 32, e, 32);
  }
  void write(uint64_t at, const void* bytes, size_t size) {
    if (::pwrite(fd_, bytes, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("pwrite");
    }
  }
  //! Writes both tables and marks FSINFO's free count unknown.
  void finish() {
    for (uint32_t k = 0; k < fats_; ++k) {
      write((reserved_ + uint64_t{k} * fatSectors_) * 512, table_.data(), table_.size() * 4);
    }
    const uint32_t unknown = 0xFFFFFFFF;
    write(512 + 488, &unknown, 4);
    write(512 + 492, &unknown, 4);
    ::fsync(fd_);
  }
  int fd() const { return fd_; }

 private:
  fs::path image_;
  int fd_ = -1;
  uint32_t reserved_ = 0, fats_ = 0, fatSectors_ = 0, clusters_ = 0;
  uint64_t dataStart_ = 0;
  std::vector<uint32_t> table_;
};

std::string name83(const char* stem, int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%05dBIN", stem, i);
  return buffer;
}

//! Keeps how an operation ended.
struct Recorder final : dunmere::TAnalyzeClient, dunmere::TDefragClient {
  using HRESULT = dunmere::HRESULT;
  std::string end;
  std::string message;
  HRESULT VolumeAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t, int64_t) override {
    end = "VolumeAnalyzed";
    return 0;
  }
  HRESULT AnalyzeError(int32_t, const char16_t* m) override {
    end = "AnalyzeError";
    message = platform::toUtf8(m);
    return 0;
  }
  HRESULT VolumeDefragged(int32_t, const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t) override {
    end = "VolumeDefragged";
    return 0;
  }
  HRESULT DefragError(int32_t, const char16_t* m) override {
    end = "DefragError";
    message = platform::toUtf8(m);
    return 0;
  }
};

//! Folders of one-cluster files in the root, then the tables. Without gaps a file is 100 bytes
//! long and its cluster is left as it was; with gaps it holds 4 KiB and follows a free cluster,
//! so that gathering the free space moves every file but the first down by one.
void BuildFolders(Fat32Builder& fat, uint32_t folders, uint32_t perFolder, bool gapped) {
  const uint32_t dirClusters = (perFolder + 2) * 32 / 4096 + 1;
  uint32_t next = 3;
  std::vector<char> data(4096, 'c');
  for (uint32_t f = 0; f < folders; ++f) {
    const uint32_t dir = next;
    std::vector<uint32_t> dirChain;
    for (uint32_t k = 0; k < dirClusters; ++k) dirChain.push_back(next++);
    fat.chain(dirChain);
    fat.entry(2, f, name83("D", static_cast<int>(f)).substr(0, 8), 0x10, dir, 0);
    std::vector<char> zeros(dirClusters * 4096, 0);
    fat.write(fat.clusterByte(dir), zeros.data(), zeros.size());
    fat.entry(dir, 0, ".", 0x10, dir, 0);
    fat.entry(dir, 1, "..", 0x10, 0, 0);
    for (uint32_t i = 0; i < perFolder; ++i) {
      if (gapped) {
        ++next;  // the gap
        fat.write(fat.clusterByte(next), data.data(), data.size());
      }
      fat.chain({next});
      fat.entry(dir, i + 2, name83("F", static_cast<int>(i)), 0x20, next++, gapped ? 4096 : 100);
    }
  }
  fat.finish();
}

void BM_DefragVsRawCopy(benchmark::State& state) {
  const uint32_t fileMiB = 4, pieces = 16;
  const uint32_t files = bench::smoke ? 4 : 64;  // 16 or 256 MiB
  const uint32_t perFile = fileMiB * 256, perPiece = perFile / pieces;
  const int volumeMiB = static_cast<int>(files * fileMiB * 2 + 64);
  BenchMachine machine;
  double engineMs = 0, rawMs = 0;
  for (auto _ : state) {
    Fat32Builder fat(machine.image(), volumeMiB);
    // Pairs of files, their pieces interleaved: A0 B0 A1 B1 ...
    std::vector<char> piece(perPiece * 4096, 'x');
    uint32_t next = 3;
    std::vector<std::pair<uint32_t, uint32_t>> extents;  // (first cluster, clusters) to move
    for (uint32_t f = 0; f < files; f += 2) {
      std::vector<uint32_t> a, b;
      for (uint32_t p = 0; p < pieces; ++p) {
        for (auto* list : {&a, &b}) {
          for (uint32_t k = 0; k < perPiece; ++k) list->push_back(next + k);
          fat.write(fat.clusterByte(next), piece.data(), piece.size());
          extents.emplace_back(next, perPiece);
          next += perPiece;
        }
      }
      fat.chain(a);
      fat.chain(b);
      fat.entry(2, f, name83("F", static_cast<int>(f)), 0x20, a.front(), perFile * 4096);
      fat.entry(2, f + 1, name83("F", static_cast<int>(f + 1)), 0x20, b.front(), perFile * 4096);
    }
    fat.finish();

    // The raw rate: the same clusters copied to the free space after them.
    auto start = bench::Clock::now();
    uint64_t to = fat.clusterByte(next);
    for (const auto& [first, count] : extents) {
      const auto bytes = static_cast<size_t>(count) * 4096;
      if (::pread(fat.fd(), piece.data(), bytes, static_cast<off_t>(fat.clusterByte(first))) !=
              static_cast<ssize_t>(bytes) ||
          ::pwrite(fat.fd(), piece.data(), bytes, static_cast<off_t>(to)) !=
              static_cast<ssize_t>(bytes)) {
        state.SkipWithError("the raw copy failed");
        return;
      }
      to += bytes;
    }
    ::fsync(fat.fd());
    rawMs = bench::msSince(start);

    Recorder r;
    dunmere::TEngineRequest request;
    request.Volume = u'D';
    request.Defrag = &r;
    start = bench::Clock::now();
    dunmere::DefragVolume(request);
    engineMs = bench::msSince(start);
    if (r.end != "VolumeDefragged") {
      state.SkipWithError(("the defragmentation ended with " + r.end + ": " + r.message).c_str());
      return;
    }
  }
  state.counters["engine_ms"] = engineMs;
  state.counters["raw_ms"] = rawMs;
  state.counters["rate_vs_raw"] = rawMs / engineMs;
}
BENCHMARK(BM_DefragVsRawCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AnalysisVsFsck(benchmark::State& state) {
  const uint32_t folders = bench::smoke ? 2 : 100, perFolder = 1000;
  BenchMachine machine;
  bench::MedianPairs times;
  for (auto _ : state) {
    Fat32Builder fat(machine.image(), bench::smoke ? 64 : 1024);
    BuildFolders(fat, folders, perFolder, false);

    Recorder r;
    dunmere::TEngineRequest request;
    request.Volume = u'D';
    request.Analyze = &r;
    auto start = bench::Clock::now();
    dunmere::AnalyzeVolume(request);
    const double engineMs = bench::msSince(start);
    if (r.end != "VolumeAnalyzed") {
      state.SkipWithError(("the analysis ended with " + r.end + ": " + r.message).c_str());
      return;
    }
    start = bench::Clock::now();
    platform::runHostProgram({"fsck.fat", "-n", machine.image().string()});
    times.add(engineMs, bench::msSince(start));
  }
  times.report(state, "engine_ms", "fsck_ms", "vs_fsck");
}
BENCHMARK(BM_AnalysisVsFsck)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

//! A defragmentation that gathers the free space (IncludeFreeSpace) of 4,000 files, each behind
//! a gap, on a 256 MiB and a 1 GiB volume (64 MiB and 400 files with --smoke), against the same
//! run without it (time ratio: with / without).
void BM_ConsolidationVsWithout(benchmark::State& state) {
  const int mib = bench::smoke ? 64 : static_cast<int>(state.range(0));
  const uint32_t folders = bench::smoke ? 2 : 4, perFolder = bench::smoke ? 200 : 1000;
  BenchMachine machine;
  double withMs = 0, withoutMs = 0;
  for (auto _ : state) {
    for (bool freeSpace : {false, true}) {
      Fat32Builder fat(machine.image(), mib);
      BuildFolders(fat, folders, perFolder, true);
      Recorder r;
      dunmere::TEngineRequest request;
      request.Volume = u'D';
      request.Defrag = &r;
      request.IncludeFreeSpace = freeSpace ? dunmere::kTrue : dunmere::kFalse;
      const auto start = bench::Clock::now();
      dunmere::DefragVolume(request);
      (freeSpace ? withMs : withoutMs) = bench::msSince(start);
      CloseCachedVolume();
      if (r.end != "VolumeDefragged") {
        state.SkipWithError(("the defragmentation ended with " + r.end + ": " + r.message).c_str());
        return;
      }
    }
  }
  state.counters["with_ms"] = withMs;
  state.counters["without_ms"] = withoutMs;
  state.counters["vs_without"] = withMs / withoutMs;
}
BENCHMARK(BM_ConsolidationVsWithout)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
