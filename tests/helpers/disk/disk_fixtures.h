// Fixtures of the disk suites: a current machine with image drives, FAT and NTFS images made
// with mkfs.fat/mtools and mkntfs/ntfscp, and their listings by the same tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "support/test_support.h"

namespace nimbrel::test {

//! Runs a shell command line (the tests build it from their own temporary paths); its exit code.
int run(const std::string& command);
//! Runs a command and returns what it wrote to stdout.
std::string capture(const std::string& command);
//! A path quoted for the shell.
std::string shellQuote(const std::filesystem::path& path);

//! A machine in a temporary folder, made current for the fixture's life; image drives are added
//! to its drive table.
class DiskMachine {
 public:
  DiskMachine();
  ~DiskMachine();
  DiskMachine(const DiskMachine&) = delete;
  DiskMachine& operator=(const DiskMachine&) = delete;

  platform::Machine& machine() { return *machine_; }
  std::filesystem::path root() const { return machine_->root(); }
  //! Adds drive letter backed by images/<name> (relative path kept as given when it is not a
  //! plain name). Returns the image's full path.
  std::filesystem::path addImageDrive(char letter, const std::string& image,
                                      const std::string& fileSystem,
                                      platform::DriveType type = platform::DriveType::Fixed);

 private:
  TempDir dir_;
  std::shared_ptr<platform::Machine> machine_;
};

//! An empty FAT image of kib KiB (fatBits 16 or 32) made by mkfs.fat.
void makeFatImage(const std::filesystem::path& image, int fatBits, int kib,
                  const std::string& extra = "");
//! Creates folders (mmd) and files (mcopy) on a FAT image; each path is relative to the root
//! with "/" separators; a path ending in "/" is a folder.
void populateFat(const std::filesystem::path& image, const std::vector<std::string>& paths);
//! Files and folders that `mdir -/ -b` lists below the root.
std::pair<int64_t, int64_t> mdirCounts(const std::filesystem::path& image);

//! An NTFS image of mib MiB (mkntfs -F -Q) with files named "file number <i>.txt" copied to its
//! root by ntfscp. clusterSize 0 keeps mkntfs's default.
void makeNtfsImage(const std::filesystem::path& image, int mib, int files, int clusterSize = 0);
//! Files and directories from record 16 on, as `ntfsls -s -a -R -i -F` lists them (each record
//! once; "." and ".." not counted).
std::pair<int64_t, int64_t> ntfslsCounts(const std::filesystem::path& image);

//! Reads and writes bytes of an image file in place (for damaged copies).
std::vector<uint8_t> readBytes(const std::filesystem::path& image, uint64_t offset, size_t size);
void patchBytes(const std::filesystem::path& image, uint64_t offset,
                const std::vector<uint8_t>& bytes);

//! A FAT32 volume in memory with 1-sector clusters: reserved 32 sectors, fats copies of the
//! table, clusters data clusters, the root at cluster 2 (its table entry end-of-chain).
struct SyntheticFat32 {
  SyntheticFat32(uint32_t clusters, uint8_t fats = 2);
  void setEntry(uint32_t cluster, uint32_t value);
  uint32_t entry(uint32_t cluster, int copy = 0) const;
  uint64_t clusterOffset(uint32_t cluster) const;
  //! Writes a 32-byte directory entry into a cluster's sector.
  void putEntry(uint32_t cluster, int index, const std::string& name83, uint8_t attributes,
                uint32_t firstCluster);
  std::vector<uint8_t> bytes;
  uint32_t fatSectors = 0;
  uint8_t fats = 2;
};

}  // namespace nimbrel::test
