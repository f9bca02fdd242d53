// Counting the files of a volume from its structures, against the file systems' own tools on
// the same images in the same run: a FAT32 image counted by TtalvoFileEnumeration and by
// `fsck.fat -n`, an NTFS image of the same files counted by it and by `ntfsls -R`.
//
// Full mode: a 1 GiB FAT32 image with 100,000 files (40 folders x 50 folders x 50 files, written
// with mtools, which takes minutes) and a 2 GiB NTFS image of the same tree (written through an
// ntfs-3g mount when FUSE is available, else by ntfscp into the root, 2,000 files). --smoke: tiny
// images of a few files.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "helpers/disk/LowlevelDiskIO.h"
#include "helpers/disk/talvoFileEnumeration.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/machine.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

namespace fs = std::filesystem;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool sh(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Volumes {
 public:
  static Volumes& get() {
    static Volumes v;
    return v;
  }
  ~Volumes() {
    nimbrel::CloseCachedVolume();
    nimbrel::platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  int64_t expectedFiles = 0;
  int64_t expectedDirs = 0;
  fs::path fat, ntfs;
  bool ready = false;
  bool ntfsFilesOnly = false;  // no FUSE: the NTFS image holds files in its root only

 private:
  Volumes() {
    char folder[] = "/tmp/nimbrel-bench-disk-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    root_ = folder;
    auto machine = nimbrel::platform::Machine::open(root_ / "machine");
    nimbrel::platform::Machine::setCurrent(machine);
    nimbrel::InitSystemInfo();
    fs::create_directories(machine->root() / "images");
    fat = machine->root() / "images/F.img";
    ntfs = machine->root() / "images/N.img";
    machine->update([](nimbrel::platform::MachineState& s) {
      for (auto [letter, name, fsName] :
           {std::tuple{'F', "images/F.img", "FAT32"}, std::tuple{'N', "images/N.img", "NTFS"}}) {
        nimbrel::platform::DriveEntry d;
        d.letter = letter;
        d.image = name;
        d.fileSystem = fsName;
        d.totalBytes = 1ULL << 30;
        d.freeBytes = 1ULL << 29;
        s.drives.push_back(d);
      }
    });
    ready = nimbrel::bench::smoke ? build(2, 2, 5, 40000, 16) : build(40, 50, 50, 1048576, 2048);
  }

  // A tree of top x sub folders with files files each, on both images.
  bool build(int top, int sub, int files, int fatKib, int ntfsMib) {
    const fs::path tree = root_ / "tree";
    for (int t = 0; t < top; ++t) {
      for (int s = 0; s < sub; ++s) {
        const fs::path folder = tree / ("T" + std::to_string(t)) / ("S" + std::to_string(s));
        fs::create_directories(folder);
        for (int f = 0; f < files; ++f) std::ofstream(folder / ("F" + std::to_string(f) + ".TXT"));
      }
    }
    expectedFiles = static_cast<int64_t>(top) * sub * files;
    expectedDirs = static_cast<int64_t>(top) * sub + top;
    if (!sh("mkfs.fat -C -F 32 " + q(fat) + " " + std::to_string(fatKib))) return false;
    for (int t = 0; t < top; ++t) {
      const std::string topName = "::/T" + std::to_string(t);
      std::string mmd = "mmd -i " + q(fat) + " " + topName;
      for (int s = 0; s < sub; ++s) mmd += " " + topName + "/S" + std::to_string(s);
      if (!sh(mmd)) return false;
      for (int s = 0; s < sub; ++s) {
        const fs::path folder = tree / ("T" + std::to_string(t)) / ("S" + std::to_string(s));
        if (!sh("mcopy -i " + q(fat) + " " + q(folder) + "/* " + topName + "/S" +
                std::to_string(s) + "/")) {
          return false;
        }
      }
    }
    if (!sh("truncate -s " + std::to_string(ntfsMib) + "M " + q(ntfs)) ||
        !sh("mkntfs -F -Q -q " + q(ntfs))) {
      return false;
    }
    const fs::path mount = root_ / "mnt";
    fs::create_directories(mount);
    if (!nimbrel::bench::smoke && sh("ntfs-3g " + q(ntfs) + " " + q(mount))) {
      const bool copied = sh("cp -r " + q(tree) + "/. " + q(mount));
      sh("fusermount -u " + q(mount));
      return copied;
    }
    // Without FUSE: files into the root only (ntfscp makes no folders).
    ntfsFilesOnly = true;
    const int count = nimbrel::bench::smoke ? 20 : 2000;
    const fs::path one = root_ / "one.txt";
    std::ofstream(one) << "x";
    for (int i = 0; i < count; ++i) {
      if (!sh("ntfscp -q " + q(ntfs) + " " + q(one) + " F" + std::to_string(i) + ".TXT")) {
        return false;
      }
    }
    return true;
  }

  fs::path root_;
};

// Counts the volume of root in every iteration; the last count's files and folders.
std::pair<int64_t, int64_t> countVolume(benchmark::State& state, const char* root) {
  int64_t files = 0, dirs = 0, size = 0;
  for (auto _ : state) {
    nimbrel::TtalvoFileEnumeration counter;
    counter.GetFileCount(root, files, dirs, size);
    nimbrel::CloseCachedVolume();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["dirs"] = static_cast<double>(dirs);
  return {files, dirs};
}

void BM_CountFat32(benchmark::State& state) {
  auto& v = Volumes::get();
  if (!v.ready) return state.SkipWithError("could not build the images");
  const auto [files, dirs] = countVolume(state, "F:\\");
  if (files != v.expectedFiles || dirs != v.expectedDirs) state.SkipWithError("wrong count");
}

void BM_FsckFat(benchmark::State& state) {
  auto& v = Volumes::get();
  if (!v.ready) return state.SkipWithError("could not build the images");
  for (auto _ : state) {
    if (!sh("fsck.fat -n " + q(v.fat))) state.SkipWithError("fsck.fat failed");
  }
}

void BM_CountNtfs(benchmark::State& state) {
  auto& v = Volumes::get();
  if (!v.ready) return state.SkipWithError("could not build the images");
  const int64_t files = countVolume(state, "N:\\").first;
  // The count takes $Quota, $ObjId and $Reparse as files too.
  const int64_t expected = v.ntfsFilesOnly ? (nimbrel::bench::smoke ? 20 : 2000) : v.expectedFiles;
  if (files != expected + 3) state.SkipWithError("wrong count");
}

void BM_NtfslsR(benchmark::State& state) {
  auto& v = Volumes::get();
  if (!v.ready) return state.SkipWithError("could not build the images");
  for (auto _ : state) {
    if (!sh("ntfsls -R " + q(v.ntfs))) state.SkipWithError("ntfsls failed");
  }
}

BENCHMARK(BM_CountFat32)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FsckFat)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CountNtfs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NtfslsR)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
