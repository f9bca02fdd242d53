/*
 * Carries out Windows file operations on host files: a Windows path is mapped to a host path, the
 * refusals Windows would give are tested, and a system call does the work, with its outcome told
 * as an error code. Attributes and creation times that Linux has no place for live in extended
 * attributes, which statEntry reads into records and the setters and the copy write back. Files
 * that the machine state lists as open are resolved to device and inode, cached, and tested by
 * openExistingFile, deletes and renames. FileFinder's records carry the ids that TreeGuard
 * compares later, when it pins a target below its root before acting on it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/diagnostics.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

constexpr const char* kAttrName = "user.nimbrel.winattr";
// Set on a folder once any of its entries has kAttrName, so that enumeration reads the entries'
// extended attributes only in folders that have some.
constexpr const char* kFolderMarker = "user.nimbrel.winattr.children";
constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
// The attributes kept in the extended attribute (the rest follow from the mode bits).
constexpr uint32_t kStoredMask = ~(fileattr::Directory | fileattr::ReparsePoint |
                                   fileattr::ReadOnly | fileattr::Normal | fileattr::Device);

// On an NTFS volume mounted with ntfs-3g the file system keeps the real attributes: ntfs-3g shows
// the attribute word as the extended attribute below (four bytes, big-endian) and the creation
// time as a FILETIME (eight bytes, big-endian). There they are read and written in place of the
// project's own attribute, which ntfs-3g would store as an alternate data stream.
constexpr const char* kNtfsAttrName = "system.ntfs_attrib_be";
constexpr const char* kNtfsCreationName = "system.ntfs_crtime_be";
// FUSE file systems share this number, so it does not tell ntfs-3g from the others; onNtfs3g also
// asks for the attribute word.
constexpr long kFuseSuperMagic = 0x65735546;

// Reads errno, so it must come before any other call that could change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }
std::error_code errcCode(std::errc e) { return std::make_error_code(e); }

// The first byte is the highest: 00 00 01 21 gives 0x121. n is at most 8, the width of the result.
uint64_t bigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards, taking the low byte of v each time: 0x121 into four bytes
// gives 00 00 01 21. Bits of v beyond n bytes are dropped.
void putBigEndian(unsigned char* p, size_t n, uint64_t v) {
  for (size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<unsigned char>(v & 0xFF);
}

// True when path lies on an ntfs-3g mount: a FUSE file system that answers ntfs-3g's attribute
// word. Answered once per device.
bool onNtfs3g(const char* path) {
  struct stat st {};
  // Without a device number there is nothing to file the answer under, so a path that cannot be
  // read counts as another file system and is not remembered.
  if (::lstat(path, &st) != 0) return false;
  static std::mutex mutex;
  static std::unordered_map<dev_t, bool> known;
  {
    std::lock_guard lock(mutex);
    // The lock is let go before the probe below, so that a slow mount does not hold up lookups for
    // other devices. Two threads may then probe the same device; emplace keeps the first answer.
    if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  }
  struct statfs fs {};
  unsigned char word[4];
  bool ntfs = ::statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == kFuseSuperMagic &&
              ::lgetxattr(path, kNtfsAttrName, word, sizeof word) == sizeof word;
  std::lock_guard lock(mutex);
  known.emplace(st.st_dev, ntfs);
  return ntfs;
}

// An absent record and a record of 0 differ: a writable regular file without a record shows
// Archive, one with a stored 0 shows Normal (see fillRecord).
struct StoredAttributes {
  bool present = false;
  uint32_t attributes = 0;
  std::optional<FileTime> creation;
};

// Text that does not parse counts as no record at all. The mask drops the bits that the mode
// decides, so stored text cannot turn a file into a folder or a link.
StoredAttributes parseStored(const char* data, size_t size) {
  StoredAttributes out;
  if (auto parsed = parseStoredAttributeText(std::string_view(data, size))) {
    out.present = true;
    out.attributes = parsed->attributes & kStoredMask;
    out.creation = parsed->creation;
  }
  return out;
}

// Reads the stored attributes of a path (links are not followed). unsupported is set when the
// file system keeps no user extended attributes.
StoredAttributes readStored(const char* path, bool& unsupported) {
  if (onNtfs3g(path)) {
    StoredAttributes out;
    unsigned char word[4];
    // A word that cannot be read leaves present false but does not set unsupported: the mount does
    // keep attributes, and a later writeStored reports the real error.
    if (::lgetxattr(path, kNtfsAttrName, word, sizeof word) != sizeof word) return out;
    out.present = true;
    // ReadOnly is let through here, unlike in parseStored, because on this mount the file's own
    // word carries it.
    out.attributes = static_cast<uint32_t>(bigEndian(word, 4)) & (kStoredMask | fileattr::ReadOnly);
    unsigned char time[8];
    if (::lgetxattr(path, kNtfsCreationName, time, sizeof time) == sizeof time)
      out.creation = bigEndian(time, 8);
    return out;
  }
  // Room enough for what writeStored writes: "0x", 8 digits, a blank and 20 digits make 31
  // characters. A longer value makes the call fail and counts as no record.
  char buffer[64];
  ssize_t n = ::lgetxattr(path, kAttrName, buffer, sizeof buffer);
  if (n < 0) {
    // A file that merely has no record fails with another error and leaves the flag alone. The
    // flag is not cleared here, so the caller sets its starting value.
    if (errno == ENOTSUP) unsupported = true;
    return {};
  }
  return parseStored(buffer, static_cast<size_t>(n));
}

// Marks the folder of an entry that carries stored attributes.
void markFolderOf(const std::filesystem::path& entry) {
  ::lsetxattr(entry.parent_path().c_str(), kFolderMarker, "1", 1, 0);
}

// Marks the folder of an entry when the entry carries stored attributes (after a move).
void carryMarker(const std::filesystem::path& entry) {
  // A size of 0 asks only for the length of the value, so any result from 0 up means that the
  // record exists.
  if (::lgetxattr(entry.c_str(), kAttrName, nullptr, 0) >= 0) markFolderOf(entry);
}

// On ntfs-3g writeStored sets no folder marker, so there the entries are read in any case.
bool folderHasStoredEntries(const std::filesystem::path& folder) {
  return ::lgetxattr(folder.c_str(), kFolderMarker, nullptr, 0) >= 0 || onNtfs3g(folder.c_str());
}

std::error_code writeStored(const char* path, uint32_t attributes,
                            std::optional<FileTime> creation) {
  if (onNtfs3g(path)) {
    unsigned char word[4];
    if (::lgetxattr(path, kNtfsAttrName, word, sizeof word) != sizeof word) return lastError();
    uint32_t now = static_cast<uint32_t>(bigEndian(word, 4));
    // Bits outside kStoredMask keep their present value: a word of ReadOnly and Archive written
    // with Hidden becomes ReadOnly and Hidden. ReadOnly is changed through the mode bits instead.
    putBigEndian(word, 4, (now & ~kStoredMask) | (attributes & kStoredMask));
    if (::lsetxattr(path, kNtfsAttrName, word, sizeof word, 0) != 0) return lastError();
    if (creation) {
      unsigned char time[8];
      putBigEndian(time, 8, *creation);
      if (::lsetxattr(path, kNtfsCreationName, time, sizeof time, 0) != 0) return lastError();
    }
    return {};
  }
  char buffer[64];
  // The text replaces the whole record, so a call without a creation time drops one stored
  // earlier. Callers that change only the attributes must pass the old time along. Hidden alone is
  // written as "0x2".
  int n = creation ? std::snprintf(buffer, sizeof buffer, "0x%x %llu", attributes & kStoredMask,
                                   static_cast<unsigned long long>(*creation))
                   : std::snprintf(buffer, sizeof buffer, "0x%x", attributes & kStoredMask);
  if (n < 0) return errcCode(std::errc::invalid_argument);
  if (::lsetxattr(path, kAttrName, buffer, static_cast<size_t>(n), 0) != 0) return lastError();
  // Without the marker, FileFinder would not read this record while listing the folder, and the
  // entry would show its default attributes there.
  markFolderOf(path);
  return {};
}

FileTime fromStatxTime(const struct statx_timestamp& t) {
  return fileTimeFromUnix(t.tv_sec, static_cast<int64_t>(t.tv_nsec));
}

// Fills a find record from statx facts; isLinkToFolder tells a link's kind.
void fillRecord(const struct statx& st, const StoredAttributes& stored, bool isLinkToFolder,
                FindData& out) {
  const mode_t mode = st.stx_mode;
  uint32_t attributes = 0;
  out.reparseTag = 0;
  out.size = 0;
  // A link takes nothing from a record and has size 0. The Directory bit beside ReparsePoint tells
  // a link to a folder, which removeTree relies on to avoid walking into the target.
  if (S_ISLNK(mode)) {
    attributes =
        fileattr::ReparsePoint | (isLinkToFolder ? fileattr::Directory : fileattr::Archive);
    out.reparseTag = ReparseTagSymlink;
  } else if (S_ISDIR(mode)) {
    attributes = fileattr::Directory | (stored.present ? stored.attributes : 0);
  } else {
    attributes = stored.present ? stored.attributes : fileattr::Archive;
    out.size = st.stx_size;
    // Sockets, pipes and devices have no Windows counterpart among plain files and are shown as
    // System.
    if (!S_ISREG(mode)) attributes |= fileattr::System;
  }
  // ReadOnly means that nobody has a write bit: mode 0444 sets it, 0464 does not. The same test
  // guards deleting and overwriting.
  if (!S_ISLNK(mode) && (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    attributes |= fileattr::ReadOnly;
  // Normal stands alone by definition, so it is given only when no other bit is set, as for a
  // writable file whose record holds 0.
  if (attributes == 0) attributes = fileattr::Normal;
  out.attributes = attributes;
  // Joined back into one device number so that the id compares equal to one taken from a struct
  // stat, as idOf does for TreeGuard.
  out.id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.id.inode = st.stx_ino;
  out.lastWriteTime = fromStatxTime(st.stx_mtime);
  out.lastAccessTime = fromStatxTime(st.stx_atime);
  // A stored creation time wins over the file system's birth time, because Linux offers no call to
  // set the latter. Where neither exists, the last write stands in.
  if (stored.creation)
    out.creationTime = *stored.creation;
  else if ((st.stx_mask & STATX_BTIME) != 0)
    out.creationTime = fromStatxTime(st.stx_btime);
  else
    out.creationTime = out.lastWriteTime;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// statx of dirfd/name without following a link, plus the link's kind and stored attributes.
int statEntry(int dirfd, const char* name, const char* fullPath, bool& xattrUnsupported,
              FindData& out) {
  struct statx st {};
  // The result is the errno value itself, 0 for success. AT_NO_AUTOMOUNT keeps a mere listing from
  // mounting what it passes.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &st) != 0)
    return errno;
  bool linkToFolder = false;
  StoredAttributes stored;
  if (S_ISLNK(st.stx_mode)) {
    struct stat target {};
    // Flag 0 follows the link. A link whose target is gone fails here and counts as a link to a
    // file.
    linkToFolder = ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  } else if (!xattrUnsupported) {
    // The full path is needed beside dirfd and name because lgetxattr takes no folder descriptor.
    // A flag that is already set on entry skips the read.
    stored = readStored(fullPath, xattrUnsupported);
  }
  fillRecord(st, stored, linkToFolder, out);
  return 0;
}

// Taken around each use of rebootHandler. Both are function statics, built on first use, so they
// do not depend on the start-up order of other globals.
std::mutex& rebootMutex() {
  static std::mutex m;
  return m;
}
RebootRenameHandler& rebootHandler() {
  static RebootRenameHandler handler;
  return handler;
}

// The canonical folders of every drive of the machine.
std::vector<std::filesystem::path> canonicalDriveFolders() {
  auto machine = Machine::current();
  std::vector<std::filesystem::path> out;
  for (const auto& d : machine->state().drives) {
    // Joined with an empty folder, the path would be the machine root itself, and anything below
    // it would count as inside a drive.
    if (d.folder.empty()) continue;
    std::error_code ec;
    // The weak form also accepts a drive folder that does not exist yet.
    auto p = std::filesystem::weakly_canonical(machine->root() / d.folder, ec);
    if (!ec) out.push_back(p);
  }
  return out;
}

// Compares text only, so both paths must be canonical. With root /m/c, /m/c/x gives "x" and is
// inside, /m/d gives "../d" and is not; the root itself gives "." and counts as inside.
bool isInside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Opens a file for reading; a link is followed only when its target is inside a drive folder.
int openForRead(const std::filesystem::path& path, std::error_code& ec) {
  // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link, which is how the
  // links that need the test below are found.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return fd;
  if (errno != ELOOP) {
    ec = lastError();
    return -1;
  }
  std::error_code cec;
  auto target = std::filesystem::canonical(path, cec);
  bool inside = false;
  if (!cec) {
    for (const auto& root : canonicalDriveFolders()) inside = inside || isInside(root, target);
  }
  // A link that cannot be resolved, such as one whose target is gone, ends here too and is told as
  // Escape.
  if (!inside) {
    ec = PathError::Escape;
    return -1;
  }
  // Opens the resolved target and not the link again, so what is opened is the path that was
  // tested. O_NOFOLLOW makes the call fail if a link has taken that place meanwhile.
  fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) ec = lastError();
  return fd;
}

// Owns a descriptor for one scope; -1 is allowed and closes nothing. It cannot be copied, since
// two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::optional<std::filesystem::path> mapPath(std::string_view path, std::error_code& ec) {
  return toLinuxPath(path, ec);
}

// The host path of a file about to be changed; nullopt with PathError::WriteProtected when the
// machine is read-only and the file belongs to its installation.
std::optional<std::filesystem::path> mapPathForChange(std::string_view path, std::error_code& ec) {
  auto mapped = toLinuxPath(path, ec);
  if (!mapped) return std::nullopt;
  ec = checkMachineWrite(*mapped);
  if (ec) return std::nullopt;
  return mapped;
}

// A path that does not parse is not a root; its error is left to the caller's own mapping of the
// path.
bool isDriveRoot(std::string_view path) {
  std::error_code ec;
  auto parsed = parseWinPath(path, ec);
  return parsed && parsed->components.empty();
}

std::optional<std::filesystem::path> mapDriveFolder(std::string_view path, DriveEntry& drive,
                                                    std::error_code& ec) {
  ec.clear();
  char letter = 0;
  // A bare letter or anything starting with "C:" is decided by the letter alone, and the rest of
  // the path is neither parsed nor looked up. Other forms go through parseWinPath.
  if (!path.empty() && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
      (path.size() == 1 || path[1] == ':')) {
    letter = path[0];
  } else {
    auto parsed = parseWinPath(path, ec);
    if (!parsed) return std::nullopt;
    letter = parsed->drive;
  }
  auto machine = Machine::current();
  auto entry = machine->drive(letter);
  if (!entry) {
    ec = PathError::NoSuchDrive;
    return std::nullopt;
  }
  // Filled before the ready test, so the entry is known to the caller even when NotReady comes
  // back.
  drive = *entry;
  if (!entry->ready) {
    ec = PathError::NotReady;
    return std::nullopt;
  }
  return machine->root() / entry->folder;
}

// A file a running process holds open (machine.json "openFiles", its process listed), and the
// file its path named when the state was read.
struct HeldFile {
  std::string path;  // Windows path
  // The fileshare bits that the holder grants to others.
  uint32_t sharing = 0;
  std::filesystem::path mapped;  // empty: the path named no regular file then
  // The device and inode mean something only when mapped is not empty.
  dev_t device = 0;
  ino_t inode = 0;
};

// The files held open as of one state of one machine: resolved once, looked up by every open,
// delete and rename test until the state (or the current machine) changes.
struct HeldFiles {
  // Compared, never dereferenced. A later machine may be built at the same address, which is why
  // machineChanges is compared as well.
  const Machine* machine = nullptr;
  uint64_t machineChanges = 0;  // Machine::currentChanges() when resolved
  uint64_t stateChanges = 0;    // Machine::changes() when resolved
  uint64_t removals = 0;        // heldFileRemovals() when resolved
  std::vector<HeldFile> files;
};

// Moves on when a held file is deleted or renamed (its holder sharing that): its name may then
// name another file, which the next test looks up again.
std::atomic<uint64_t>& heldFileRemovals() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Maps a holder's path to the regular file it names now; false when it names none.
bool resolveHeld(HeldFile& held) {
  // Works on lstat, so a name that has become a link or a folder holds nothing. On failure held is
  // left as it was, and its empty mapped path tells isHeldFile to look again.
  std::error_code ec;
  auto mapped = toLinuxPath(held.path, ec);
  struct stat st {};
  if (!mapped || ::lstat(mapped->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  held.mapped = std::move(*mapped);
  held.device = st.st_dev;
  held.inode = st.st_ino;
  return true;
}

std::shared_ptr<const HeldFiles> heldFiles() {
  static std::mutex mutex;
  static std::shared_ptr<const HeldFiles> cached;
  // The counters are read before the state they stand for. A change that comes in between is then
  // filed under the older number, and the next call resolves again instead of keeping a stale
  // list.
  const uint64_t machineChanges = Machine::currentChanges();
  const uint64_t removals = heldFileRemovals().load(std::memory_order_acquire);
  auto machine = Machine::current();
  const uint64_t stateChanges = machine->changes();
  {
    std::lock_guard lock(mutex);
    if (cached && cached->machine == machine.get() && cached->machineChanges == machineChanges &&
        cached->stateChanges == stateChanges && cached->removals == removals) {
      // The caller shares ownership, so its list stays alive while another thread puts a newer one
      // in the cache.
      return cached;
    }
  }
  // Built without the lock, since it reads the machine and the disk. Threads that arrive together
  // may each build a list; the last one stored stays.
  auto fresh = std::make_shared<HeldFiles>();
  fresh->machine = machine.get();
  fresh->machineChanges = machineChanges;
  fresh->stateChanges = stateChanges;
  fresh->removals = removals;
  // Paths are mapped after the state is read (mapping reads the machine).
  machine->inspect([&](const MachineState& s) {
    for (const OpenFileEntry& f : s.openFiles) {
      // An entry whose pid is not among the processes is dropped. The break keeps a pid listed
      // twice from adding the file twice.
      for (const ProcessEntry& p : s.processes) {
        if (p.pid == f.pid) {
          fresh->files.push_back({f.path, f.sharing, {}, 0, 0});
          break;
        }
      }
    }
  });
  for (HeldFile& held : fresh->files) resolveHeld(held);
  std::lock_guard lock(mutex);
  cached = fresh;
  return fresh;
}

// Whether the file whose lstat is st is the one held: the file resolved for the state, still
// under its name (an inode number is given again once its file is gone); a holder whose path
// named no file then is looked up again, as the file may have come since.
bool isHeldFile(const HeldFile& held, const struct stat& st) {
  HeldFile now;
  const HeldFile* file = &held;
  if (held.mapped.empty()) {
    now.path = held.path;
    if (!resolveHeld(now)) return false;
    file = &now;
  }
  if (file->device != st.st_dev || file->inode != st.st_ino) return false;
  // Resolved a moment ago, so a second look at the name would tell nothing new.
  if (file == &now) return true;
  struct stat other {};
  // Suppose the held file had inode 50 and is gone, and a new file elsewhere was given 50: the ids
  // match, but the held name no longer leads to that inode, so the new file is not held. Another
  // hard link to the held file still counts as held.
  return ::lstat(held.mapped.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
         other.st_ino == st.st_ino;
}

// Whether opening the file whose lstat is st with access and shareMode conflicts with a process
// that holds it open. A holder is taken to have it open for reading and writing, so a new open
// must share both; and the holder's sharing must allow what the new open asks for. held tells
// whether a holder has the file open at all.
bool sharingConflict(const struct stat& st, uint32_t access, uint32_t shareMode,
                     bool* held = nullptr) {
  // Only regular files can be held; folders, links and devices pass.
  if (!S_ISREG(st.st_mode)) return false;
  const auto files = heldFiles();
  if (files->files.empty()) return false;
  const bool reads = (access & (fileaccess::GenericRead | fileaccess::GenericAll)) != 0;
  const bool writes = (access & (fileaccess::GenericWrite | fileaccess::GenericAll)) != 0;
  const bool deletes = (access & (fileaccess::Delete | fileaccess::GenericAll)) != 0;
  for (const HeldFile& file : files->files) {
    if (!isHeldFile(file, st)) continue;
    // Set before the conflict is judged, so it is true for a granted open as well. It is not set
    // to false here, so the caller must start it at false.
    if (held != nullptr) *held = true;
    const uint32_t sharing = file.sharing;
    // With a holder that shares only Read, an open for reading that shares Read and Write passes.
    // One for writing conflicts, and so does one for reading that shares only Read, because the
    // holder is taken to write.
    if ((reads && (sharing & fileshare::Read) == 0) ||
        (writes && (sharing & fileshare::Write) == 0) ||
        (deletes && (sharing & fileshare::Delete) == 0) || (shareMode & fileshare::Read) == 0 ||
        (shareMode & fileshare::Write) == 0) {
      return true;
    }
  }
  return false;
}

// What DeleteFile and a rename ask for: delete access, sharing everything.
// A held file its holder lets go is looked up again afterwards: its name may name another file.
bool deleteConflict(const struct stat& st) {
  bool held = false;
  if (sharingConflict(st, fileaccess::Delete,
                      fileshare::Read | fileshare::Write | fileshare::Delete, &held)) {
    return true;
  }
  // Reached only when every holder shares deletion. The count moves before the unlink or rename is
  // tried; if that fails, the cost is one more resolving.
  if (held) heldFileRemovals().fetch_add(1, std::memory_order_acq_rel);
  return false;
}

}  // namespace

// Reads what writeStored writes: "0x22 116444736000000000" gives attributes 0x22 and that creation
// time, "0x22" gives no time. Anything else is refused as a whole, so a damaged record is not half
// used.
std::optional<StoredWinAttributes> parseStoredAttributeText(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  size_t i = 2;
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] != ' '; ++i, ++digits) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Eight hex digits fill the 32 bits; a ninth would push the first one out.
    if (digits >= 8) return std::nullopt;
    value = value * 16 + d;
  }
  if (digits == 0) return std::nullopt;
  StoredWinAttributes out;
  out.attributes = value;
  if (i < text.size()) {
    ++i;  // the blank
    uint64_t time = 0;
    size_t timeDigits = 0;
    for (; i < text.size(); ++i, ++timeDigits) {
      char c = text[i];
      // Nineteen decimal digits stay below 2 to the power of 64, so the sum cannot overflow.
      if (c < '0' || c > '9' || timeDigits >= 19) return std::nullopt;
      time = time * 10 + static_cast<uint64_t>(c - '0');
    }
    // A blank with nothing after it is malformed, not a record without a time.
    if (timeDigits == 0) return std::nullopt;
    out.creation = time;
  }
  return out;
}

// Counts in units of 100 ns from 1601: second 0 of 1970 gives 116444736000000000, and 250 ns more
// add 2, as the rest is cut off. Times before 1601 cannot be expressed and become 0.
FileTime fileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  int64_t since1601 = seconds + kEpochDifference;
  if (since1601 < 0) return 0;
  return static_cast<FileTime>(since1601) * 10000000ULL + static_cast<FileTime>(nanoseconds / 100);
}

// The nanoseconds stay from 0 to 999999900 even before 1970, as a timespec needs:
// 116444735999999999 gives second -1 and 999999900 ns.
void fileTimeToUnix(FileTime time, int64_t& seconds, int64_t& nanoseconds) {
  seconds = static_cast<int64_t>(time / 10000000ULL) - kEpochDifference;
  nanoseconds = static_cast<int64_t>(time % 10000000ULL) * 100;
}

FileTime fileTimeNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return fileTimeFromUnix(ns / 1000000000, ns % 1000000000);
}

bool hasWildcards(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

namespace {

// The length is told by the first byte. A byte that cannot start a character counts as one, so the
// matcher moves on through malformed text.
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Both texts upper-cased already. Iterative "*" backtracking.
bool matchUpper(std::string_view p, std::string_view n) {
  // On a mismatch the last "*" takes one more character and matching resumes behind it. "*AB" on
  // "AAB": the star takes nothing, A fits, B fails against the second A; the star takes the first
  // A, then A and B fit. Only the last star is remembered, since giving an earlier one more could
  // not help.
  size_t pi = 0, ni = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = ++pi;
      starN = ni;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      // "?" stands for a whole character and not a byte. The minimum keeps a cut-off sequence at
      // the end of the name from running past it.
      ni += std::min(utf8Length(static_cast<unsigned char>(n[ni])), n.size() - ni);
    } else if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
    } else if (starP != std::string_view::npos) {
      pi = starP;
      starN += std::min(utf8Length(static_cast<unsigned char>(n[starN])), n.size() - starN);
      ni = starN;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Whatever is left of the pattern must have been stars: "AB*" matches "AB", "AB?" does not.
  return pi == p.size();
}

std::atomic<uint64_t>& passedOverCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Notes a line once per key in the diagnostics.
void noteOnce(const std::string& key, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    std::lock_guard lock(mutex);
    // The cap bounds the memory of the set; once it is reached, no further line is noted. The
    // report itself is made after the lock is released.
    if (noted.size() >= 100000 || !noted.insert(key).second) return;
  }
  reportDiagnostic(line);
}

// Counts an entry enumeration passed over; the first of each folder is noted.
void notePassedOver(const std::string& hostPath, bool& notedForFolder) {
  passedOverCount().fetch_add(1, std::memory_order_relaxed);
  if (notedForFolder) return;
  notedForFolder = true;
  const size_t slash = hostPath.rfind('/');
  // The key is the folder, so listing the same folder again adds no second line. The caller's flag
  // spares the string work and the lock for later names of the same listing.
  noteOnce("name:" + hostPath.substr(0, slash == std::string::npos ? 0 : slash),
           "a name Windows cannot have was passed over: " + hostPath);
}

}  // namespace

bool isWindowsName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Windows strips trailing dots and blanks from a name, so such an entry could not be reached by
  // the name shown for it.
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char ch : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
    // refused as control characters.
    if (static_cast<unsigned char>(ch) < 32) return false;
    switch (ch) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

uint64_t namesPassedOver() { return passedOverCount().load(std::memory_order_relaxed); }

// A pattern ending in ".*" also matches names without an extension: "readme.*" fails on "README"
// at first, then matches once the last two characters are cut off. For the same reason "*.*"
// matches everything.
bool matchesWildcard(std::string_view pattern, std::string_view name) {
  std::string p = toUpper(pattern);
  std::string n = toUpper(name);
  if (matchUpper(p, n)) return true;
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0) {
    return matchUpper(std::string_view(p).substr(0, p.size() - 2), n);
  }
  return false;
}

// Leaves the finder in one of three states that next() reads: an error, one ready record for a
// pattern without wildcards, or an open folder to list.
FileFinder::FileFinder(std::string_view pattern, const FindOptions& options) : options_(options) {
  size_t pos = pattern.find_last_of("\\/");
  if (pos == std::string_view::npos) {
    if (pattern.size() == 2 && pattern[1] == ':') {
      error_ = errcCode(std::errc::no_such_file_or_directory);
    } else {
      error_ = PathError::InvalidName;
    }
    return;
  }
  // The separator stays with the folder part, so that "C:\*" gives the root "C:\" and not the bare
  // "C:".
  std::string_view folderPart = pattern.substr(0, pos + 1);
  std::string_view namePart = pattern.substr(pos + 1);
  if (namePart.empty()) {
    error_ = errcCode(std::errc::no_such_file_or_directory);
    return;
  }
  if (!hasWildcards(namePart)) {
    auto mapped = toLinuxPath(pattern, error_);
    if (!mapped) return;
    auto info = fileInfoOfLinuxPath(*mapped, error_);
    if (!info) return;
    single_ = std::move(*info);
    return;
  }
  auto parsed = parseWinPath(folderPart, error_);
  if (!parsed) return;
  auto mapped = toLinuxPath(*parsed, error_);
  if (!mapped) return;
  folder_ = std::move(*mapped);
  dir_.reset(::opendir(folder_.c_str()));
  if (!dir_) {
    // A folder that is not there is told as not_a_directory, which keeps it apart from
    // no_such_file_or_directory, the answer of findFiles when nothing in the folder matches.
    error_ = errno == ENOENT ? errcCode(std::errc::not_a_directory) : lastError();
    return;
  }
  pattern_ = std::string(namePart);
  // Asked once per listing, so that in a folder without records the entries cost no extended
  // attribute reads.
  readStoredAttributes_ = folderHasStoredEntries(folder_);
  entryPath_ = folder_.string();
  // Ends in a slash from here on; readEntry appends a name to it and cuts it off again, which
  // saves building a path per entry.
  if (entryPath_.empty() || entryPath_.back() != '/') entryPath_ += '/';
  // A drive root lists no "." and "..", as on Windows.
  if (options_.includeDots && !parsed->components.empty()) dotsLeft_ = 2;
}

bool FileFinder::readEntry(const char* name, unsigned char type, FindData& out) {
  // The type from readdir is enough here and spares a statx per entry. Size, times, id, ReadOnly
  // and the kind of a link's target are then not filled in. An entry whose type the file system
  // does not tell takes the full way below.
  if (options_.kindsOnly && (type == DT_DIR || type == DT_LNK || type == DT_REG)) {
    out = FindData{};
    out.attributes = type == DT_DIR   ? fileattr::Directory
                     : type == DT_LNK ? fileattr::ReparsePoint
                                      : fileattr::Archive;
    out.name = name;
    return true;
  }
  size_t base = entryPath_.size();
  entryPath_ += name;
  // Goes in as a request to skip the stored attributes and comes back true when the file system
  // turns out to keep none; the rest of the listing then stops asking.
  bool skipStored = !readStoredAttributes_;
  int err = statEntry(dirfd(dir_.get()), name, entryPath_.c_str(), skipStored, out);
  if (skipStored) readStoredAttributes_ = false;
  entryPath_.resize(base);
  // An entry may vanish between readdir and statx. next() takes the false as a sign to go on with
  // the following one.
  if (err != 0) return false;
  out.name = name;
  return true;
}

bool FileFinder::next(FindData& out) {
  if (error_) return false;
  if (single_) {
    out = std::move(*single_);
    single_.reset();
    return true;
  }
  if (!dir_) return false;
  while (dotsLeft_ > 0) {
    const char* dots = dotsLeft_ == 2 ? "." : "..";
    --dotsLeft_;
    // The dots obey the pattern like other names: "*" lists them, "a*" does not.
    if (!matchesWildcard(pattern_, dots)) continue;
    if (readEntry(dots, DT_DIR, out)) return true;
  }
  // Both patterns match any name, so this only saves upper-casing and matching each one.
  const bool matchAll = pattern_ == "*" || pattern_ == "*.*";
  while (dirent* entry = ::readdir(dir_.get())) {
    const char* name = entry->d_name;
    // Dropped here because the loop above has already served them where they were asked for.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (!matchAll && !matchesWildcard(pattern_, name)) continue;
    // Tested after the pattern, so only names the caller would have got are counted as passed
    // over.
    if (!isWindowsName(name)) {
      notePassedOver(entryPath_ + name, passedOverNoted_);
      continue;
    }
    if (readEntry(name, entry->d_type, out)) return true;
  }
  // With the folder closed, later calls end at the test of dir_ above.
  dir_.reset();
  return false;
}

std::error_code findFiles(std::string_view pattern, std::vector<FindData>& out,
                          const FindOptions& options) {
  FileFinder finder(pattern, options);
  if (finder.error()) return finder.error();
  FindData data;
  // Records are appended to what out already holds, so "nothing found" is judged by growth and not
  // by an empty vector.
  size_t before = out.size();
  while (finder.next(data)) out.push_back(data);
  if (out.size() == before) return errcCode(std::errc::no_such_file_or_directory);
  return {};
}

std::optional<FindData> fileInfoOfLinuxPath(const std::filesystem::path& path,
                                            std::error_code& ec) {
  ec.clear();
  FindData out;
  bool unsupported = false;
  // Whether extended attributes are supported does not matter for a single lookup: without them
  // the record simply shows the defaults.
  int err = statEntry(AT_FDCWD, path.c_str(), path.c_str(), unsupported, out);
  if (err != 0) {
    ec = {err, std::generic_category()};
    return std::nullopt;
  }
  out.name = path.filename().string();
  return out;
}

std::optional<FindData> fileInfo(std::string_view path, std::error_code& ec) {
  auto mapped = mapPath(path, ec);
  if (!mapped) return std::nullopt;
  return fileInfoOfLinuxPath(*mapped, ec);
}

std::optional<FindData> fileInfo(std::string_view path) {
  std::error_code ec;
  return fileInfo(path, ec);
}

uint32_t fileAttributes(std::string_view path) {
  auto info = fileInfo(path);
  return info ? info->attributes : fileattr::Invalid;
}

bool pathExists(std::string_view path) { return fileInfo(path).has_value(); }

bool fileExists(std::string_view path) {
  auto info = fileInfo(path);
  // A link to a folder carries the Directory bit and is no file here; a link whose target is gone
  // counts as a file.
  return info && (info->attributes & fileattr::Directory) == 0;
}

bool directoryExists(std::string_view path) {
  auto info = fileInfo(path);
  return info && (info->attributes & fileattr::Directory) != 0;
}

std::error_code setFileAttributes(std::string_view path, uint32_t attributes) {
  std::error_code ec;
  auto mapped = mapPathForChange(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  if (::lstat(mapped->c_str(), &st) != 0) return lastError();
  if (S_ISLNK(st.st_mode)) return {};  // the link keeps no attributes of its own here
  // Directory is accepted and then ignored, so that a word read from a folder can be changed and
  // passed back whole.
  if ((attributes & ~fileattr::Settable & ~fileattr::Directory) != 0) {
    return errcCode(std::errc::invalid_argument);
  }
  mode_t mode = st.st_mode & 07777;
  // Setting ReadOnly clears all three write bits, clearing it gives back the owner's alone: 0664
  // becomes 0444, and then 0644.
  mode_t wanted =
      (attributes & fileattr::ReadOnly) != 0
          ? static_cast<mode_t>(mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
          : static_cast<mode_t>(mode | S_IWUSR);
  if (wanted != mode && ::chmod(mapped->c_str(), wanted) != 0) return lastError();
  bool unsupported = false;
  StoredAttributes old = readStored(mapped->c_str(), unsupported);
  // Normal leaves 0 behind the mask. That 0 is stored as a record of its own, since a file without
  // one would show Archive.
  uint32_t stored = attributes & kStoredMask;
  if (unsupported) {
    // Without extended attributes only the defaults can be kept.
    uint32_t defaults = S_ISDIR(st.st_mode) ? 0 : fileattr::Archive;
    // Archive on a file needs no record and succeeds; Hidden could not be kept and is refused.
    return stored == defaults ? std::error_code() : errcCode(std::errc::not_supported);
  }
  return writeStored(mapped->c_str(), stored, old.creation);
}

std::error_code setFileTimes(std::string_view path, std::optional<FileTime> creation,
                             std::optional<FileTime> lastAccess,
                             std::optional<FileTime> lastWrite) {
  std::error_code ec;
  auto mapped = mapPathForChange(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  if (::lstat(mapped->c_str(), &st) != 0) return lastError();
  struct timespec times[2];
  auto set = [](struct timespec& ts, std::optional<FileTime> t) {
    if (!t) {
      ts.tv_sec = 0;
      // UTIME_OMIT leaves that time as it is, so a caller can set one without reading the other
      // first.
      ts.tv_nsec = UTIME_OMIT;
      return;
    }
    int64_t s = 0, ns = 0;
    fileTimeToUnix(*t, s, ns);
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>(ns);
  };
  set(times[0], lastAccess);
  set(times[1], lastWrite);
  if ((lastAccess || lastWrite) &&
      ::utimensat(AT_FDCWD, mapped->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return lastError();
  }
  if (creation && !S_ISLNK(st.st_mode)) {
    bool unsupported = false;
    StoredAttributes old = readStored(mapped->c_str(), unsupported);
    if (unsupported) return errcCode(std::errc::not_supported);
    // A new record replaces the defaults, so it must spell them out: storing 0 with the time would
    // take Archive away from the file.
    uint32_t attributes =
        old.present ? old.attributes : (S_ISDIR(st.st_mode) ? 0 : fileattr::Archive);
    return writeStored(mapped->c_str(), attributes, creation);
  }
  return {};
}

namespace {

// A running program holds a shared lock on its own file (cmake/NimbrelVersionNote.cmake), as
// Windows keeps the image of a running program open: such a file can be neither deleted nor
// replaced (ERROR_ACCESS_DENIED). Only executable files are asked.
bool isRunningImage(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return false;
  // Asking needs read access; a file that cannot be opened counts as not running.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return false;
  // The exclusive lock fails as long as anyone else holds a lock on the file. If it is granted, it
  // ends when fd closes on return.
  return ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

namespace {

// What keeps DeleteFile from removing the entry whose lstat is st.
std::error_code deleteRefusal(const std::filesystem::path& mapped, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return errcCode(std::errc::permission_denied);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return errcCode(std::errc::permission_denied);
  }
  if (isRunningImage(mapped, st)) return errcCode(std::errc::permission_denied);
  // Last in order because it moves the removal count when a holder shares deletion, which makes no
  // sense for an entry refused on other grounds. The code differs from the ones above so that a
  // sharing conflict can be told from denied access.
  if (deleteConflict(st)) return errcCode(std::errc::text_file_busy);
  return {};
}

}  // namespace

std::error_code deleteFile(std::string_view path) {
  std::error_code ec;
  auto mapped = mapPathForChange(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  if (::lstat(mapped->c_str(), &st) != 0) return lastError();
  if (auto refused = deleteRefusal(*mapped, st)) return refused;
  if (::unlink(mapped->c_str()) != 0) return lastError();
  return {};
}

bool anyFileHeldOpen() { return !heldFiles()->files.empty(); }

std::vector<FileId> heldOpenFileIds() {
  std::vector<FileId> out;
  for (const HeldFile& held : heldFiles()->files) {
    // Resolved anew on a copy, because the cached id may belong to a file that has since left its
    // name. Holders whose path names no regular file now are left out.
    HeldFile now{held.path, held.sharing, {}, 0, 0};
    if (!resolveHeld(now)) continue;
    out.push_back({static_cast<uint64_t>(now.device), static_cast<uint64_t>(now.inode)});
  }
  return out;
}

// Only judges whether such an open would be granted: nothing is opened, and no claim on the file
// is left behind.
std::error_code openExistingFile(std::string_view path, uint32_t access, uint32_t shareMode) {
  std::error_code ec;
  auto mapped = mapPath(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  // Follows links, unlike the delete and rename tests, since an open acts on the target.
  if (::stat(mapped->c_str(), &st) != 0) return lastError();
  if (S_ISDIR(st.st_mode)) return errcCode(std::errc::permission_denied);
  const bool writes = (access & (fileaccess::GenericWrite | fileaccess::GenericAll)) != 0;
  if (writes && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return errcCode(std::errc::permission_denied);
  }
  if (writes) {
    if (auto wec = checkMachineWrite(*mapped)) return wec;
  }
  if (sharingConflict(st, access, shareMode)) return errcCode(std::errc::text_file_busy);
  return {};
}

std::error_code removeDirectory(std::string_view path) {
  std::error_code ec;
  auto mapped = mapPathForChange(path, ec);
  if (!mapped) return ec;
  if (isDriveRoot(path)) return errcCode(std::errc::permission_denied);
  struct stat st {};
  if (::lstat(mapped->c_str(), &st) != 0) return lastError();
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // Only a link that leads to a folder right now is removed this way, and the folder it leads to
    // is left alone. A link to a file or to nothing is refused.
    if (::stat(mapped->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return errcCode(std::errc::not_a_directory);
    }
    if (::unlink(mapped->c_str()) != 0) return lastError();
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return errcCode(std::errc::not_a_directory);
  // Removes an empty folder only; one with entries comes back as the error of rmdir.
  if (::rmdir(mapped->c_str()) != 0) return lastError();
  return {};
}

std::error_code createDirectory(std::string_view path) {
  std::error_code ec;
  auto mapped = mapPath(path, ec);
  if (!mapped) return ec;
  if (auto wec = checkMachineWrite(*mapped)) {
    struct stat st {};
    // On a protected machine a folder that is already there still answers file_exists, so a caller
    // that takes this for success can go on.
    return ::lstat(mapped->c_str(), &st) == 0 ? errcCode(std::errc::file_exists) : wec;
  }
  if (::mkdir(mapped->c_str(), 0777) != 0) {
    return errno == ENOENT ? errcCode(std::errc::not_a_directory) : lastError();
  }
  return {};
}

std::error_code createDirectories(std::string_view path) {
  std::error_code ec;
  auto mapped = mapPath(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  // Comes before the write test, so asking for a folder that exists succeeds on a read-only
  // machine too.
  if (::stat(mapped->c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : errcCode(std::errc::file_exists);
  }
  if (auto wec = checkMachineWrite(*mapped)) return wec;
  std::filesystem::create_directories(*mapped, ec);
  if (ec) return ec;
  if (::stat(mapped->c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return errcCode(std::errc::file_exists);
  return {};
}

// An empty handler takes the old one away; delayed moves then answer not_supported.
void setRebootRenameHandler(RebootRenameHandler handler) {
  std::lock_guard lock(rebootMutex());
  rebootHandler() = std::move(handler);
}

std::error_code moveFile(std::string_view from, std::string_view to, uint32_t flags) {
  std::error_code ec;
  // A delayed move is only parsed and handed on; neither path is looked up on the host. An empty
  // target is passed on as empty.
  if ((flags & movefile::DelayUntilReboot) != 0) {
    auto source = parseWinPath(from, ec);
    if (!source) return ec;
    std::string target;
    if (!to.empty()) {
      auto parsedTarget = parseWinPath(to, ec);
      if (!parsedTarget) return ec;
      target = parsedTarget->str();
    }
    RebootRenameHandler handler;
    {
      std::lock_guard lock(rebootMutex());
      // Copied under the lock and called without it, so a handler that sets another handler does
      // not deadlock.
      handler = rebootHandler();
    }
    if (!handler) return errcCode(std::errc::not_supported);
    return handler(source->str(), target);
  }
  auto source = parseWinPath(from, ec);
  if (!source) return ec;
  auto target = parseWinPath(to, ec);
  if (!target) return ec;
  if (source->components.empty() || target->components.empty()) {
    return errcCode(std::errc::permission_denied);
  }
  auto src = toLinuxPath(*source, ec);
  if (!src) return ec;
  auto dst = toLinuxPath(*target, ec);
  if (!dst) return ec;
  // Both sides are tested, as a rename changes the folder it takes from as well as the one it puts
  // into.
  if (auto wec = checkMachineWrite(*src)) return wec;
  if (auto wec = checkMachineWrite(*dst)) return wec;
  struct stat sst {};
  if (::lstat(src->c_str(), &sst) != 0) return lastError();
  const bool sourceIsFolder = S_ISDIR(sst.st_mode);
  if (deleteConflict(sst)) return errcCode(std::errc::text_file_busy);
  // The Windows drive letters decide here, even where both drives lie on one host file system and
  // a plain rename would work.
  if (source->drive != target->drive) {
    if (sourceIsFolder || (flags & movefile::CopyAllowed) == 0) {
      return errcCode(std::errc::cross_device_link);
    }
  }
  struct stat dstat {};
  if (::lstat(dst->c_str(), &dstat) == 0) {
    // Renaming "a.txt" to "A.TXT" maps both names to the one existing file. The target is then
    // rebuilt with the spelling that was asked for; otherwise source and target would be equal and
    // nothing would happen.
    if (dstat.st_dev == sst.st_dev && dstat.st_ino == sst.st_ino) {
      // The same entry under another spelling: a change of case only.
      *dst = dst->parent_path() / target->components.back();
      if (*dst == *src) return {};
      if (::rename(src->c_str(), dst->c_str()) != 0) return lastError();
      return {};
    }
    if ((flags & movefile::ReplaceExisting) == 0) return errcCode(std::errc::file_exists);
    // A folder neither replaces anything nor is replaced, even with ReplaceExisting.
    if (S_ISDIR(dstat.st_mode) || sourceIsFolder) return errcCode(std::errc::permission_denied);
    if (isRunningImage(*dst, dstat)) return errcCode(std::errc::permission_denied);
    if (deleteConflict(dstat)) return errcCode(std::errc::text_file_busy);
    if (::rename(src->c_str(), dst->c_str()) != 0) return lastError();
    carryMarker(*dst);
    return {};
  }
  // RENAME_NOREPLACE covers the time since the lstat above: a target that has appeared meanwhile
  // makes the call fail instead of being overwritten.
  if (::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE) != 0) {
    // The host paths may lie on different file systems, across which rename cannot work. The copy
    // is finished before the source is unlinked, so a failure leaves the source in place.
    if (errno == EXDEV && !sourceIsFolder && (flags & movefile::CopyAllowed) != 0) {
      if (auto cec = copyFile(from, to, true)) return cec;
      if (::unlink(src->c_str()) != 0) return lastError();
      return {};
    }
    return errno == ENOENT ? errcCode(std::errc::not_a_directory) : lastError();
  }
  // The record travels with the file, but the marker belongs to the folder. Without this step a
  // hidden file moved into an unmarked folder would be listed with default attributes.
  carryMarker(*dst);
  return {};
}

// Writes a temporary file beside the target and renames it into place at the end, so readers of
// the target name see the old contents or the complete new ones.
std::error_code copyFile(std::string_view from, std::string_view to, bool failIfExists) {
  std::error_code ec;
  auto src = mapPath(from, ec);
  if (!src) return ec;
  auto dst = mapPathForChange(to, ec);
  if (!dst) return ec;
  Fd in(openForRead(*src, ec));
  if (in.fd < 0) return ec;
  struct stat sst {};
  if (::fstat(in.fd, &sst) != 0) return lastError();
  if (!S_ISREG(sst.st_mode)) return errcCode(std::errc::permission_denied);
  struct stat dstat {};
  if (::lstat(dst->c_str(), &dstat) == 0) {
    if (failIfExists) return errcCode(std::errc::file_exists);
    if (S_ISDIR(dstat.st_mode)) return errcCode(std::errc::permission_denied);
    if (!S_ISLNK(dstat.st_mode) && (dstat.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      return errcCode(std::errc::permission_denied);
    }
    // Source and target are the same file, perhaps under two names; replacing it with its own copy
    // is refused.
    if (dstat.st_dev == sst.st_dev && dstat.st_ino == sst.st_ino) {
      return errcCode(std::errc::device_or_resource_busy);
    }
    if (isRunningImage(*dst, dstat)) return errcCode(std::errc::permission_denied);
  }
  std::string temp =
      (dst->parent_path() / ("." + dst->filename().string() + ".nimbrel-XXXXXX")).string();
  // In the target's own folder, so that the rename stays within one file system. mkstemp replaces
  // the six X in the string, which is why temp is not const, and creates the file with access for
  // its owner alone until the mode is set below.
  Fd out(::mkstemp(temp.data()));
  if (out.fd < 0) return errno == ENOENT ? errcCode(std::errc::not_a_directory) : lastError();
  // The error is evaluated before the body runs, so the unlink cannot overwrite the errno it came
  // from.
  auto fail = [&](std::error_code e) {
    ::unlink(temp.c_str());
    return e;
  };
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastError());
    }
    if (n == 0) break;
    size_t done = 0;
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped.
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(lastError());
      }
      done += static_cast<size_t>(w);
    }
  }
  // Flushed before the rename; after a crash the new name could otherwise stand for data that
  // never reached the disk.
  if (::fsync(out.fd) != 0) return fail(lastError());
  // Set after the last write, because a write would move the modification time again.
  struct timespec times[2] = {sst.st_atim, sst.st_mtim};
  ::futimens(out.fd, times);
  ::fchmod(out.fd, sst.st_mode & 0777);
  char attr[64];
  // The record is handed on as raw text, without parsing, and so with any creation time in it.
  ssize_t n = ::fgetxattr(in.fd, kAttrName, attr, sizeof attr);
  if (n > 0) ::fsetxattr(out.fd, kAttrName, attr, static_cast<size_t>(n), 0);
  // With failIfExists the test is repeated in the rename itself, for a target created while the
  // data was being copied.
  int rc = failIfExists
               ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE)
               : ::rename(temp.c_str(), dst->c_str());
  if (rc != 0) return fail(lastError());
  if (n > 0) markFolderOf(*dst);
  return {};
}

std::optional<std::string> readWholeFile(std::string_view path, std::error_code& ec) {
  auto mapped = mapPath(path, ec);
  if (!mapped) return std::nullopt;
  Fd in(openForRead(*mapped, ec));
  if (in.fd < 0) return std::nullopt;
  std::string out;
  char buffer[1 << 15];
  for (;;) {
    // Reads until read returns 0 and does not ask for the size beforehand, so files whose reported
    // size is 0 or changes are read to their end as well.
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = lastError();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::error_code writeWholeFile(std::string_view path, std::string_view bytes) {
  std::error_code ec;
  auto mapped = mapPathForChange(path, ec);
  if (!mapped) return ec;
  struct stat st {};
  bool existed = ::lstat(mapped->c_str(), &st) == 0;
  StoredAttributes old;
  if (existed) {
    if (S_ISDIR(st.st_mode)) return errcCode(std::errc::permission_denied);
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      return errcCode(std::errc::permission_denied);
    }
    bool unsupported = false;
    // Read before the write and put back after it, so that attributes and creation time survive
    // when the write puts a new file under the name.
    if (!S_ISLNK(st.st_mode)) old = readStored(mapped->c_str(), unsupported);
  }
  if (auto wec = writeFileAtomically(*mapped, bytes)) return wec;
  if (old.present) writeStored(mapped->c_str(), old.attributes, old.creation);
  return {};
}

// Bit 0 is A: a machine with C and D gives 4 + 8 = 12. Only capital letters are counted.
uint32_t logicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : Machine::current()->state().drives) {
    if (d.letter >= 'A' && d.letter <= 'Z') mask |= 1u << (d.letter - 'A');
  }
  return mask;
}

DriveType driveType(std::string_view root) {
  // Only the first character is looked at, so "C", "C:" and "C:\x" ask for the same drive.
  if (root.empty() || std::isalpha(static_cast<unsigned char>(root[0])) == 0) {
    return DriveType::NoRootDir;
  }
  auto d = Machine::current()->drive(root[0]);
  return d ? d->type : DriveType::NoRootDir;
}

std::optional<DiskSpace> diskFreeSpace(std::string_view path, std::error_code& ec) {
  DriveEntry drive;
  auto folder = mapDriveFolder(path, drive, ec);
  if (!folder) return std::nullopt;
  DiskSpace out;
  // A size given in the machine state wins over the host's. Without a free size beside it, the
  // drive counts as full.
  if (drive.totalBytes) {
    out.totalBytes = *drive.totalBytes;
    out.totalFreeBytes = drive.freeBytes.value_or(0);
    out.freeBytesAvailable = out.totalFreeBytes;
    return out;
  }
  // With no folder, the path would be the machine root, whose file system says nothing about this
  // drive.
  if (drive.folder.empty()) {
    ec = PathError::NotReady;
    return std::nullopt;
  }
  struct statvfs vfs {};
  if (::statvfs(folder->c_str(), &vfs) != 0) {
    ec = lastError();
    return std::nullopt;
  }
  // The block counts are in units of f_frsize: 1000 blocks of 4096 make 4096000 bytes. f_bavail
  // leaves out what is reserved for root, so the available bytes can be fewer than the free ones.
  out.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  out.totalFreeBytes = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  out.freeBytesAvailable = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return out;
}

std::optional<VolumeInformation> volumeInformation(std::string_view root, std::error_code& ec) {
  DriveEntry drive;
  if (!mapDriveFolder(root, drive, ec)) return std::nullopt;
  VolumeInformation out;
  out.label = drive.label;
  out.serial = drive.serial;
  out.fileSystem = drive.fileSystem;
  if (iequals(drive.fileSystem, "NTFS")) {
    out.flags =
        0x000700FF;  // case-preserved, Unicode, ACLs, compression, quotas, sparse, reparse ...
  } else {
    out.flags = 0x00000006;  // case-preserved names, Unicode on disk
  }
  return out;
}

// ---- TreeGuard ---------------------------------------------------------------------------------

namespace {

std::atomic<uint64_t>& refusalCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// A descriptor that closes itself and can be moved.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one of the two closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Moving an object onto itself would otherwise close the descriptor it is about to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership: from here on the caller must close the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The path a descriptor stands for, every link resolved, as the kernel keeps it.
std::filesystem::path realPathOf(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // One read into room for any path the kernel gives; a longer one is read by the library.
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink adds no terminating zero and cuts off silently, so n is the length, and a buffer
  // filled to the brim may hold only part of the path.
  if (n > 0 && static_cast<size_t>(n) < sizeof target) {
    return std::filesystem::path(std::string(target, static_cast<size_t>(n)));
  }
  std::error_code ec;
  std::filesystem::path out = std::filesystem::read_symlink(link, ec);
  // An empty path stands for failure, and atOrBelow takes it as lying outside.
  return ec ? std::filesystem::path() : out;
}

// path is root or lies below it (both absolute and free of links).
bool atOrBelow(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Compares whole components: /m/cd is not below /m/c, although its text starts the same.
  if (root.empty() || path.empty()) return false;
  auto p = path.begin();
  for (auto q = root.begin(); q != root.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == root.end()) break;  // a trailing separator of root
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

FileId idOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Each refusal is counted, but a path is noted only once.
std::error_code refuse(const std::filesystem::path& hostPath, const std::string& why) {
  refusalCount().fetch_add(1, std::memory_order_relaxed);
  noteOnce("guard:" + hostPath.string(),
           "a change outside what was found was refused: " + hostPath.string() + " (" + why + ")");
  return errcCode(std::errc::permission_denied);
}

// The target of a guarded operation, pinned: its folder held open, its entry as it is now.
struct Pinned {
  UniqueFd folder;
  // Used relative to folder by unlinkat and openat, so a change to the path above that folder
  // after the pinning does not lead them elsewhere.
  std::string name;
  std::filesystem::path mapped;
  struct stat st {};
};

}  // namespace

// Links on the way to the root are followed, and the real place is kept. If the root cannot be
// opened, realRoot_ stays empty and pinBelow refuses every path.
TreeGuard::TreeGuard(std::string_view root) : root_(root) {
  std::error_code ec;
  auto mapped = toLinuxPath(root, ec);
  if (!mapped) return;
  UniqueFd fd(::open(mapped->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
  realRoot_ = realPathOf(fd.get());
  rootId_ = idOf(st);
}

namespace {

// Pins path for a guarded operation; nullopt with ec set when it is gone or refused.
std::optional<Pinned> pinBelow(const std::filesystem::path& realRoot, const FileId& rootId,
                               const std::string& root, std::string_view path, const FileId& seen,
                               std::error_code& ec) {
  ec.clear();
  auto mapped = toLinuxPath(path, ec);
  if (!mapped) return std::nullopt;
  if (realRoot.empty()) {
    ec = refuse(*mapped, "the folder " + root + " cannot be resolved");
    return std::nullopt;
  }
  Pinned pin;
  pin.mapped = *mapped;
  pin.name = mapped->filename().string();
  if (pin.name.empty() || pin.name == "." || pin.name == "..") {
    ec = refuse(*mapped, "not below " + root);
    return std::nullopt;
  }
  pin.folder = UniqueFd(::open(mapped->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pin.folder.get() < 0) {
    ec = errno == ENOENT ? errcCode(std::errc::no_such_file_or_directory) : lastError();
    return std::nullopt;
  }
  // The open above followed links, so the folder's real path is what counts. With root /m/c/t and
  // t/x a link to /m/c/other, the file t/x/f has /m/c/other as its folder and is refused.
  const bool folderBelow = atOrBelow(realRoot, realPathOf(pin.folder.get()));
  if (::fstatat(pin.folder.get(), pin.name.c_str(), &pin.st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, because refuse makes calls that may change errno. A path outside the root is
    // refused even when nothing is there, so the answer does not tell whether it exists.
    const int err = errno;
    if (!folderBelow) {
      ec = refuse(*mapped, "not below " + root);
    } else {
      ec = {err, std::generic_category()};
    }
    return std::nullopt;
  }
  // The root's own folder lies above the root, so the test on the folder would refuse the root
  // itself. It is recognised by its id instead, which lets removeTree remove it.
  const bool isRoot = S_ISDIR(pin.st.st_mode) && idOf(pin.st) == rootId;
  if (!folderBelow && !isRoot) {
    ec = refuse(*mapped, "not below " + root);
    return std::nullopt;
  }
  // The name may have been given to another file since it was listed; the id shows that. A seen id
  // that is not known skips this test.
  if (seen.known() && idOf(pin.st) != seen) {
    ec = refuse(*mapped, "not the file that was found");
    return std::nullopt;
  }
  return pin;
}

}  // namespace

// Goes through the same pinning as a real operation and drops the pin; a refusal is counted and
// noted in the same way.
std::error_code TreeGuard::check(std::string_view path, const FileId& seen) const {
  std::error_code ec;
  pinBelow(realRoot_, rootId_, root_, path, seen, ec);
  return ec;
}

std::error_code TreeGuard::deleteFile(std::string_view path, const FileId& seen) const {
  std::error_code ec;
  auto pin = pinBelow(realRoot_, rootId_, root_, path, seen, ec);
  if (!pin) return ec;
  // pinBelow does not ask whether the machine may be written, so each change asks for itself.
  if (auto wec = checkMachineWrite(pin->mapped)) return wec;
  if (auto refused = deleteRefusal(pin->mapped, pin->st)) return refused;
  if (::unlinkat(pin->folder.get(), pin->name.c_str(), 0) != 0) return lastError();
  return {};
}

std::error_code TreeGuard::removeDirectory(std::string_view path, const FileId& seen) const {
  std::error_code ec;
  auto pin = pinBelow(realRoot_, rootId_, root_, path, seen, ec);
  if (!pin) return ec;
  if (auto wec = checkMachineWrite(pin->mapped)) return wec;
  if (isDriveRoot(path)) return errcCode(std::errc::permission_denied);
  if (S_ISLNK(pin->st.st_mode)) {
    struct stat target {};
    if (::stat(pin->mapped.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return errcCode(std::errc::not_a_directory);
    }
    if (::unlinkat(pin->folder.get(), pin->name.c_str(), 0) != 0) return lastError();
    return {};
  }
  if (!S_ISDIR(pin->st.st_mode)) return errcCode(std::errc::not_a_directory);
  // AT_REMOVEDIR makes unlinkat act like rmdir, so a folder with entries stays.
  if (::unlinkat(pin->folder.get(), pin->name.c_str(), AT_REMOVEDIR) != 0) return lastError();
  return {};
}

// Guards the source only; the target may lie anywhere that the plain moveFile accepts.
// TreeGuard::moveFile tests the target first and then comes here.
std::error_code TreeGuard::moveOut(std::string_view from, std::string_view to, uint32_t flags,
                                   const FileId& seen) const {
  if ((flags & movefile::DelayUntilReboot) != 0) {
    if (auto ec = check(from, seen)) return ec;
    return platform::moveFile(from, to, flags);
  }
  std::error_code ec;
  auto pin = pinBelow(realRoot_, rootId_, root_, from, seen, ec);
  if (!pin) return ec;
  return platform::moveFile(from, to, flags);
}

std::error_code TreeGuard::moveFile(std::string_view from, std::string_view to, uint32_t flags,
                                    const FileId& seen) const {
  // An empty target names no place to test; it is meant for a delayed removal.
  if (!to.empty()) {
    // The target's folder must lie below the root as well; the target itself may not exist.
    std::error_code ec;
    auto mapped = toLinuxPath(to, ec);
    if (!mapped) return ec;
    UniqueFd folder(::open(mapped->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = mapped->filename().string();
    if (folder.get() < 0)
      return errno == ENOENT ? errcCode(std::errc::not_a_directory) : lastError();
    if (name.empty() || name == "." || name == ".." ||
        !atOrBelow(realRoot_, realPathOf(folder.get()))) {
      return refuse(*mapped, "not below " + root_);
    }
  }
  return moveOut(from, to, flags, seen);
}

// The entry must exist: pinning a path that names nothing fails with the error of the lookup, so
// this does not create new files.
std::error_code TreeGuard::writeWholeFile(std::string_view path, std::string_view bytes,
                                          const FileId& seen) const {
  std::error_code ec;
  auto pin = pinBelow(realRoot_, rootId_, root_, path, seen, ec);
  if (!pin) return ec;
  return platform::writeWholeFile(path, bytes);
}

int TreeGuard::openForOverwrite(std::string_view path, const FileId& seen, std::error_code& ec,
                                bool truncate) const {
  auto pin = pinBelow(realRoot_, rootId_, root_, path, seen, ec);
  if (!pin) return -1;
  if ((ec = checkMachineWrite(pin->mapped))) return -1;
  // Anything but a regular file is turned away before the open; opening a pipe or a device could
  // block or have effects of its own.
  if (!S_ISREG(pin->st.st_mode)) {
    ec = errcCode(std::errc::permission_denied);
    return -1;
  }
  UniqueFd fd(::openat(pin->folder.get(), pin->name.c_str(),
                       O_RDWR | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0)));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    ec = lastError();
    return -1;
  }
  if (idOf(st) != idOf(pin->st)) {
    ec = refuse(pin->mapped, "not the file that was found");
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd.release();
}

// Works depth first and passes over failures of single entries. What could not be removed shows in
// the result, because the last step then finds the folder not empty.
std::error_code TreeGuard::removeTree(std::string_view folder, uint64_t* freedBytes,
                                      const FileId& seen) const {
  std::error_code ec;
  auto pin = pinBelow(realRoot_, rootId_, root_, folder, seen, ec);
  if (!pin) return ec;
  if (!S_ISDIR(pin->st.st_mode)) {
    // A link to a folder goes as a link, never its target.
    if (S_ISLNK(pin->st.st_mode)) return removeDirectory(folder, idOf(pin->st));
    return errcCode(std::errc::not_a_directory);
  }
  // Let go before going deeper, so that the depth of the tree does not add up open descriptors.
  pin.reset();
  const std::string base(folder);
  // A read-only folder keeps its entries on Linux: it loses that attribute first.
  if (const uint32_t attributes = fileAttributes(base);
      attributes != fileattr::Invalid && (attributes & fileattr::ReadOnly) != 0) {
    (void)setFileAttributes(base, fileattr::Normal);
  }
  // The whole list is taken before anything is deleted, so removals do not disturb a running
  // enumeration. Names that Windows cannot have are not in it; they stay and keep the folder from
  // being removed.
  std::vector<FindData> entries;
  (void)findFiles(joinWinPath(base, "*"), entries);
  for (const FindData& e : entries) {
    const std::string path = joinWinPath(base, e.name);
    const bool link = (e.attributes & fileattr::ReparsePoint) != 0;
    // A link to a folder has both bits. Without the test for the link, the walk would go on into
    // the target's contents.
    if ((e.attributes & fileattr::Directory) != 0 && !link) {
      (void)removeTree(path, freedBytes, e.id);
    } else if (link && (e.attributes & fileattr::Directory) != 0) {
      (void)removeDirectory(path, e.id);
    } else {
      // deleteRefusal turns down a read-only file, so the attribute goes first. setFileAttributes
      // works by path and knows no guard, hence the check before it; an empty error code means it
      // passed.
      if (!link && (e.attributes & fileattr::ReadOnly) != 0 && !check(path, e.id))
        (void)setFileAttributes(path, fileattr::Normal);
      uint64_t size = 0;
      // Measured before the delete, as there is nothing to ask afterwards. Links and special files
      // count as 0.
      if (auto measured = pinBelow(realRoot_, rootId_, root_, path, e.id, ec)) {
        size = S_ISREG(measured->st.st_mode) ? static_cast<uint64_t>(measured->st.st_size) : 0;
      }
      // An empty error code means success, so only bytes of files that were deleted are added.
      // freedBytes may be null.
      if (!deleteFile(path, e.id) && freedBytes != nullptr) *freedBytes += size;
    }
  }
  return removeDirectory(folder, seen);
}

uint64_t guardRefusals() { return refusalCount().load(std::memory_order_relaxed); }

}  // namespace nimbrel::platform
