#include "tools/demo/demo_ntfs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

// libntfs-3g's headers are C and define min and max as macros: they come last.
extern "C" {
#include <ntfs-3g/types.h>
// clang-format off
#include <ntfs-3g/volume.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
// clang-format on
}
#undef min
#undef max

namespace nimbrel::demo {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Unmount {
  void operator()(ntfs_volume* v) const { ntfs_umount(v, FALSE); }
};
struct CloseInode {
  void operator()(ntfs_inode* ni) const { ntfs_inode_close(ni); }
};
struct CloseAttr {
  void operator()(ntfs_attr* na) const { ntfs_attr_close(na); }
};
using Volume = std::unique_ptr<ntfs_volume, Unmount>;
using Inode = std::unique_ptr<ntfs_inode, CloseInode>;
using Attr = std::unique_ptr<ntfs_attr, CloseAttr>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::u16string ntfsName(const fs::path& name) {
  std::u16string units = platform::toUtf16(name.filename().string());
  if (units.empty() || units.size() > 255) throw std::runtime_error("bad name " + name.string());
  return units;
}
const ntfschar* units(const std::u16string& s) {
  return reinterpret_cast<const ntfschar*>(s.data());
}

// The image being written. libntfs-3g keeps no cache of open inodes, so one record must never be
// open twice: a folder is open only while an entry is made in it or removed from it, and a file
// only while its data is written (closing a file updates its entry in its folder, which opens the
// folder once more).
class Writer {
 public:
  explicit Writer(const fs::path& image) : volume_(ntfs_mount(image.c_str(), NTFS_MNT_NONE)) {
    if (!volume_) fail("cannot open the NTFS image " + image.string());
  }

  void finish() {
    ntfs_volume* v = volume_.release();
    if (ntfs_umount(v, FALSE) != 0) fail("cannot close the NTFS image");
  }

  MFT_REF root() const { return FILE_root; }

  Inode open(MFT_REF ref, const std::string& what) {
    Inode ni(ntfs_inode_open(volume_.get(), ref));
    if (!ni) fail("cannot open " + what + " in the image");
    return ni;
  }

  //! A new folder or file in folder; its reference.
  MFT_REF create(MFT_REF folder, const fs::path& name, mode_t type) {
    const std::u16string n = ntfsName(name);
    Inode dir = open(folder, "the folder of " + name.string());
    Inode ni(ntfs_create(dir.get(), 0, units(n), static_cast<u8>(n.size()), type));
    if (!ni) fail("cannot make " + name.string() + " in the image");
    return ni->mft_no;
  }

  //! Removes the entry name of folder, which is ref.
  void remove(MFT_REF folder, MFT_REF ref, const fs::path& name) {
    const std::u16string n = ntfsName(name);
    Inode dir = open(folder, "the folder of " + name.string());
    Inode ni = open(ref, name.string());
    // ntfs_delete closes both inodes, whatever it answers.
    if (ntfs_delete(volume_.get(), ("/" + name.string()).c_str(), ni.release(), dir.release(),
                    units(n), static_cast<u8>(n.size())) != 0)
      fail("cannot remove " + name.string() + " from the image");
  }

  //! Copies the file at source into ref, at most chunk bytes a write: its data runs; its holes
  //! stay holes.
  void copyFile(MFT_REF ref, const fs::path& source, size_t chunk = size_t{1} << 20) {
    Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) fail("cannot read " + source.string());
    Inode ni = open(ref, source.string());
    Attr na(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
    if (!na) fail("cannot open the data of " + source.string());
    std::vector<char> buffer(chunk);
    const auto size = static_cast<off_t>(st.st_size);
    for (off_t pos = 0; pos < size;) {
      const off_t data = ::lseek(in.fd, pos, SEEK_DATA);
      if (data < 0) break;  // the rest is a hole
      off_t end = ::lseek(in.fd, data, SEEK_HOLE);
      if (end < 0 || end > size) end = size;
      for (off_t at = data; at < end;) {
        const auto want =
            static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(in.fd, buffer.data(), want, at);
        if (got <= 0) fail("cannot read " + source.string());
        if (ntfs_attr_pwrite(na.get(), at, got, buffer.data()) != got)
          fail("cannot write " + source.string() + " into the image");
        at += got;
      }
      pos = end;
    }
    if (na->data_size < size && ntfs_attr_truncate(na.get(), size) != 0)
      fail("cannot size " + source.string() + " in the image");
    na.reset();
    setTimes(ni.get(), st);
    setAttributes(ni.get(), source);
  }

  //! Gives the folder ref the attributes and times of the folder at source.
  void copyFolderFacts(MFT_REF ref, const fs::path& source) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) fail("cannot read " + source.string());
    Inode ni = open(ref, source.string());
    setTimes(ni.get(), st);
    setAttributes(ni.get(), source);
  }

  //! Writes bytes as the data of ref, which has none yet.
  void write(MFT_REF ref, std::string_view bytes, const fs::path& name) {
    Inode ni = open(ref, name.string());
    Attr na(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
    const auto size = static_cast<s64>(bytes.size());
    if (!na || ntfs_attr_pwrite(na.get(), 0, size, bytes.data()) != size)
      fail("cannot write " + name.string() + " into the image");
  }

  //! Allocates every free cluster to ref (a file without data): its size.
  int64_t takeFreeSpace(MFT_REF ref) {
    Inode ni = open(ref, "the filler");
    Attr na(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
    if (!na) fail("cannot open the data of the filler");
    const int64_t cluster = volume_->cluster_size;
    int64_t size = 0;
    for (int64_t step : {int64_t{4096}, int64_t{64}, int64_t{1}}) {
      while (ntfs_attr_truncate_solid(na.get(), size + step * cluster) == 0) size += step * cluster;
    }
    return size;
  }

  int64_t clusterSize() const { return volume_->cluster_size; }
  uint64_t freeBytes() {
    if (ntfs_volume_get_free_space(volume_.get()) != 0) fail("cannot count the free clusters");
    return static_cast<uint64_t>(volume_->free_clusters) * volume_->cluster_size;
  }

  //! The cluster that holds the start of ref's data (negative when none does).
  int64_t firstCluster(MFT_REF ref) {
    Inode ni = open(ref, "a gap");
    Attr na(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
    return na ? ntfs_attr_vcn_to_lcn(na.get(), 0) : -1;
  }

 private:
  static void setTimes(ntfs_inode* ni, const struct stat& st) {
    const ntfs_time t = timespec2ntfs(st.st_mtim);
    ni->creation_time = ni->last_data_change_time = ni->last_mft_change_time = t;
    ni->last_access_time = timespec2ntfs(st.st_atim);
    NInoSetDirty(ni);
    NInoFileNameSetDirty(ni);
  }

  // The DOS attributes (read-only, hidden, system, archive, not indexed) and the creation time
  // that the file layer keeps for the entry at source (docs/machine.md).
  static void setAttributes(ntfs_inode* ni, const fs::path& source) {
    char text[64] = {};
    const ssize_t n = ::lgetxattr(source.c_str(), "user.nimbrel.winattr", text, sizeof text - 1);
    if (n <= 0) return;
    const auto stored =
        platform::parseStoredAttributeText(std::string_view(text, static_cast<size_t>(n)));
    if (!stored) return;
    constexpr uint32_t kDos = 0x2027;
    const uint32_t flags = static_cast<uint32_t>(ni->flags);
    ni->flags = static_cast<FILE_ATTR_FLAGS>((flags & ~kDos) | (stored->attributes & kDos));
    if (stored->creation) ni->creation_time = static_cast<ntfs_time>(*stored->creation);
    NInoSetDirty(ni);
    NInoFileNameSetDirty(ni);
  }

  Volume volume_;
};

struct Entry {
  fs::path relative;
  MFT_REF ref = 0;
};

}  // namespace

uint64_t fillNtfsImage(const fs::path& folder, const fs::path& image,
                       const std::vector<fs::path>& fragmented) {
  Writer w(image);
  // Every folder and file first, folder by folder, so that each folder's index is written in one
  // go; then the data, so that each file's clusters follow one another.
  std::vector<Entry> files;
  std::deque<Entry> folders{{fs::path(), w.root()}};
  std::vector<Entry> madeFolders;
  while (!folders.empty()) {
    const Entry dir = folders.front();
    folders.pop_front();
    if (!dir.relative.empty()) madeFolders.push_back(dir);
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder / dir.relative, ec))
      entries.push_back(e);
    if (ec) throw std::runtime_error("cannot list " + (folder / dir.relative).string());
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& e : entries) {
      const fs::path relative = dir.relative / e.path().filename();
      if (e.is_symlink(ec)) continue;
      if (e.is_directory(ec)) {
        folders.push_back({relative, w.create(dir.ref, relative, S_IFDIR)});
      } else if (e.is_regular_file(ec)) {
        files.push_back({relative, w.create(dir.ref, relative, S_IFREG)});
      }
    }
  }
  const std::set<fs::path> pieces(fragmented.begin(), fragmented.end());
  for (const Entry& f : madeFolders) w.copyFolderFacts(f.ref, folder / f.relative);
  std::vector<const Entry*> planted;
  for (const Entry& f : files) {
    if (pieces.count(f.relative)) {
      planted.push_back(&f);
    } else {
      w.copyFile(f.ref, folder / f.relative);
    }
  }
  if (planted.size() != pieces.size())
    throw std::runtime_error("a file to fragment is not in " + folder.string());

  if (!planted.empty()) {
    // The holes: one-cluster files, the rest of the volume taken by a filler, every other of
    // those files in cluster order removed. The planted files can then only go into those holes,
    // one cluster each, with a used cluster between two; afterwards the filler and the other
    // small files go again.
    uint64_t clusters = 0;
    for (const Entry* f : planted) {
      const uint64_t size = fs::file_size(folder / f->relative);
      clusters += (size + static_cast<uint64_t>(w.clusterSize()) - 1) /
                  static_cast<uint64_t>(w.clusterSize());
    }
    const fs::path fillerName = "nimbrel-filler";
    const MFT_REF filler = w.create(w.root(), fillerName, S_IFREG);
    std::vector<Entry> gaps;
    for (uint64_t i = 0; i < 2 * clusters + 1; ++i) {
      const fs::path name = "nimbrel-gap-" + std::to_string(i);
      gaps.push_back({name, w.create(w.root(), name, S_IFREG)});
    }
    // Data, since zeros written into a new file stay a hole.
    const std::string oneCluster(static_cast<size_t>(w.clusterSize()), 'x');
    std::vector<std::pair<int64_t, const Entry*>> byCluster;
    for (const Entry& g : gaps) {
      w.write(g.ref, oneCluster, g.relative);
      byCluster.emplace_back(w.firstCluster(g.ref), &g);
    }
    std::sort(byCluster.begin(), byCluster.end());
    w.takeFreeSpace(filler);
    for (size_t i = 1; i < byCluster.size(); i += 2)
      w.remove(w.root(), byCluster[i].second->ref, byCluster[i].second->relative);
    for (const Entry* f : planted)
      w.copyFile(f->ref, folder / f->relative, static_cast<size_t>(w.clusterSize()));
    w.remove(w.root(), filler, fillerName);
    for (size_t i = 0; i < byCluster.size(); i += 2)
      w.remove(w.root(), byCluster[i].second->ref, byCluster[i].second->relative);
  }
  const uint64_t free = w.freeBytes();
  w.finish();
  return free;
}

void setNtfsSerial(const fs::path& image, uint32_t serial) {
  Fd fd{::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) fail("cannot open " + image.string());
  uint8_t bytes[8] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(serial >> (8 * i));
  // The boot sector and its copy, which mkntfs puts in the volume's last sector.
  uint8_t boot[512];
  if (::pread(fd.fd, boot, sizeof boot, 0) != 512 || std::memcmp(boot + 3, "NTFS    ", 8) != 0)
    throw std::runtime_error("not an NTFS image: " + image.string());
  uint64_t sectors = 0;
  std::memcpy(&sectors, boot + 0x28, 8);
  for (const uint64_t sector : {uint64_t{0}, sectors}) {
    const auto at = static_cast<off_t>(sector * 512 + 0x48);
    if (at + 8 > st.st_size) continue;
    if (::pwrite(fd.fd, bytes, sizeof bytes, at) != 8) fail("cannot write " + image.string());
  }
}

}  // namespace nimbrel::demo
