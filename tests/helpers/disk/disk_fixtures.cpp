/*
 * Builds the disk images the tests read back, and gets reference counts of their contents from
 * outside tools. The FAT and NTFS builders and the two listing helpers go through a shell, so each
 * path is quoted before it joins a command line. DiskMachine keeps process-wide state: its machine
 * is the current one from constructor to destructor, and drives added to it point at image files
 * that the builders create separately. SyntheticFat32 needs no tools and lays out a volume in a
 * byte vector, which its methods edit at computed offsets.
 */
#include "disk_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/wait.h>

#include "helpers/talvoSystemInfo.h"

namespace nimbrel::test {

namespace fs = std::filesystem;

int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A shell ended by a signal has no exit code, so it gives -1 and still fails a comparison with
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command's exit status is dropped: a failed tool looks like one that printed nothing, and the
// counting helpers then return zeros.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::string shellQuote(const fs::path& path) {
  std::string q = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: a'b becomes 'a'\''b'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

DiskMachine::DiskMachine() : machine_(platform::Machine::open(dir_ / "machine")) {
  // The machine has to be current before InitSystemInfo runs; a test that changes the OS version
  // later calls InitSystemInfo again.
  platform::Machine::setCurrent(machine_);
  InitSystemInfo();
}

DiskMachine::~DiskMachine() { platform::Machine::setCurrent(nullptr); }

fs::path DiskMachine::addImageDrive(char letter, const std::string& image,
                                    const std::string& fileSystem, platform::DriveType type) {
  const std::string relative = image.find('/') == std::string::npos ? "images/" + image : image;
  fs::create_directories(machine_->root() / "images");
  machine_->update([&](platform::MachineState& s) {
    platform::DriveEntry d;
    d.letter = letter;
    d.image = relative;
    d.fileSystem = fileSystem;
    d.type = type;
    // Fixed sizes, unrelated to the image file: 64 MiB less 16 MiB free gives the 48 MiB the count
    // tests expect as size.
    d.totalBytes = 64ULL << 20;
    d.freeBytes = 16ULL << 20;
    s.drives.push_back(d);
  });
  return machine_->root() / relative;
}

void makeFatImage(const fs::path& image, int fatBits, int kib, const std::string& extra) {
  // mkfs.fat -C refuses to overwrite an existing file.
  fs::remove(image);
  ASSERT_EQ(run("mkfs.fat -C -F " + std::to_string(fatBits) + " " + extra + " " +
                shellQuote(image) + " " + std::to_string(kib)),
            0);
}

// Folders are made first, in the order given, so a parent must be listed before its children.
// Files follow, grouped so that each folder takes one mcopy run. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void populateFat(const fs::path& image, const std::vector<std::string>& paths) {
  TempDir source;
  std::vector<std::string> folders;
  std::map<std::string, std::vector<std::string>> filesByFolder;
  for (const auto& p : paths) {
    if (!p.empty() && p.back() == '/') {
      folders.push_back(p.substr(0, p.size() - 1));
      continue;
    }
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : p.substr(0, slash);
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const fs::path local = source / folder / name;
    writeFile(local, "content of " + p + "\n");
    filesByFolder[folder].push_back(shellQuote(local));
  }
  for (const auto& f : folders) {
    ASSERT_EQ(run("mmd -i " + shellQuote(image) + " " + shellQuote("::/" + f)), 0) << f;
  }
  for (const auto& [folder, files] : filesByFolder) {
    std::string command = "mcopy -i " + shellQuote(image);
    for (const auto& f : files) command += " " + f;
    command += " " + shellQuote("::/" + folder + (folder.empty() ? "" : "/"));
    ASSERT_EQ(run(command), 0) << folder;
  }
}

std::pair<int64_t, int64_t> mdirCounts(const fs::path& image) {
  std::istringstream lines(capture("mdir -/ -b -i " + shellQuote(image) + " ::"));
  int64_t files = 0, dirs = 0;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("::/", 0) != 0) continue;
    if (line.back() == '/') {
      ++dirs;
    } else {
      ++files;
    }
  }
  return {files, dirs};
}

void makeNtfsImage(const fs::path& image, int mib, int files, int clusterSize) {
  fs::remove(image);
  ASSERT_EQ(run("truncate -s " + std::to_string(mib) + "M " + shellQuote(image)), 0);
  const std::string cluster = clusterSize > 0 ? " -c " + std::to_string(clusterSize) : "";
  ASSERT_EQ(run("mkntfs -F -Q -q" + cluster + " " + shellQuote(image)), 0);
  TempDir source;
  for (int i = 1; i <= files; ++i) {
    const fs::path local = source / ("f" + std::to_string(i));
    writeFile(local, "file " + std::to_string(i) + "\n");
    ASSERT_EQ(run("ntfscp -q " + shellQuote(image) + " " + shellQuote(local) + " " +
                  shellQuote("file number " + std::to_string(i) + ".txt")),
              0);
  }
}

std::pair<int64_t, int64_t> ntfslsCounts(const fs::path& image) {
  // Lines that don't start with "::/" are skipped, which also means back() below never sees an
  // empty line.
  std::istringstream lines(capture("ntfsls -s -a -R -i -F " + shellQuote(image)));
  // Sets, because a record can be listed under more than one name and must count once.
  std::set<int64_t> files, dirs;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int64_t inode = -1;
    if (!(in >> inode)) continue;  // a section heading ("/$Extend:") or a blank line
    std::string name;
    std::getline(in, name);
    name.erase(0, name.find_first_not_of(' '));
    // Records below 16 are NTFS's own metadata files. Those inside $Extend have higher numbers and
    // stay in, hence the 3 extra files the NTFS test expects.
    if (name == "./" || name == "../" || name == "." || name == ".." || inode < 16) continue;
    if (!name.empty() && name.back() == '/') {
      dirs.insert(inode);
    } else {
      files.insert(inode);
    }
  }
  return {static_cast<int64_t>(files.size()), static_cast<int64_t>(dirs.size())};
}

std::vector<uint8_t> readBytes(const fs::path& image, uint64_t offset, size_t size) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // The size is fixed beforehand, so a read past the end of the image still returns size bytes,
  // with zeros for the rest.
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

void patchBytes(const fs::path& image, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening with in as well as out keeps the existing content; out alone would truncate the image.
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
}  // namespace

SyntheticFat32::SyntheticFat32(uint32_t clusters, uint8_t copies) : fats(copies) {
  // Entries are 4 bytes and numbering starts at 2, so the table needs clusters + 2 of them,
  // rounded up to whole sectors: 300 clusters take 1208 bytes, or 3 sectors.
  fatSectors = ((clusters + 2) * 4 + 511) / 512;
  const uint32_t total = 32 + fats * fatSectors + clusters;
  bytes.assign(static_cast<size_t>(total) * 512, 0);
  bytes[0] = 0xEB;
  bytes[1] = 0x58;
  bytes[2] = 0x90;
  std::memcpy(&bytes[3], "NIMBREL ", 8);
  put16(bytes, 11, 512);
  bytes[13] = 1;
  put16(bytes, 14, 32);
  bytes[16] = fats;
  bytes[21] = 0xF8;
  put32(bytes, 32, total);
  put32(bytes, 36, fatSectors);
  put32(bytes, 44, 2);
  bytes[66] = 0x29;
  std::memcpy(&bytes[71], "SYNTHETIC  ", 11);
  std::memcpy(&bytes[82], "FAT32   ", 8);
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  // Entries 0 and 1 are reserved and belong to no cluster; the low byte of entry 0 repeats the
  // media byte at offset 21.
  setEntry(0, 0x0FFFFFF8);
  setEntry(1, 0x0FFFFFFF);
  setEntry(2, 0x0FFFFFFF);
}

// Writes every copy of the table so they stay identical. Cluster 200 lands at byte 288 of the
// table's second sector, sector 33 in the first copy.
void SyntheticFat32::setEntry(uint32_t cluster, uint32_t value) {
  for (uint32_t copy = 0; copy < fats; ++copy) {
    put32(bytes, (32 + copy * fatSectors) * 512 + cluster * 4, value);
  }
}

uint32_t SyntheticFat32::entry(uint32_t cluster, int copy) const {
  uint32_t v = 0;
  std::memcpy(&v, &bytes[(32 + static_cast<uint32_t>(copy) * fatSectors) * 512 + cluster * 4], 4);
  return v;
}

uint64_t SyntheticFat32::clusterOffset(uint32_t cluster) const {
  // Data starts after the reserved sectors and all table copies, and cluster must be at least 2.
  // With 300 clusters and 2 copies, cluster 2 is at sector 38, byte 19456.
  return (32 + static_cast<uint64_t>(fats) * fatSectors + (cluster - 2)) * 512;
}

// The index runs from 0 to 15, since a one-sector cluster holds 16 entries; 16 would fall in the
// next cluster. The table isn't touched, so a chain from firstCluster has to be set with setEntry.
void SyntheticFat32::putEntry(uint32_t cluster, int index, const std::string& name83,
                              uint8_t attributes, uint32_t firstCluster) {
  const size_t at = clusterOffset(cluster) + static_cast<size_t>(index) * 32;
  std::string padded = name83;
  // Names are in packed form without a dot, such as "ONE     TXT"; shorter ones are padded with
  // spaces and longer ones cut.
  padded.resize(11, ' ');
  std::memcpy(&bytes[at], padded.data(), 11);
  bytes[at + 11] = attributes;
  put16(bytes, at + 20, static_cast<uint16_t>(firstCluster >> 16));
  put16(bytes, at + 26, static_cast<uint16_t>(firstCluster & 0xFFFF));
}

}  // namespace nimbrel::test
