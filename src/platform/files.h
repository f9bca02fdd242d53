// Files and folders of the machine as the Windows file API presents them: find records with DOS
// attributes and FILETIME stamps, wildcard enumeration, and the operations the program needs
// (delete, create and remove folders, MoveFileEx, CopyFile, attributes and times, whole-file
// reads and writes, volume facts). Every path is a Windows path mapped by platform/winpath.h.
//
// Attributes: directory and read-only come from the mode bits; hidden, system, archive and the
// rest are kept in the extended attribute "user.nimbrel.winattr" (text: the attribute word in
// hex, then optionally a blank and the creation FILETIME in decimal:
// "0x22 132537600000000000"). A file without it reports FILE_ATTRIBUTE_ARCHIVE, a folder
// FILE_ATTRIBUTE_DIRECTORY. Whoever writes the attribute also marks the entry's folder with
// "user.nimbrel.winattr.children": enumeration reads the entries' attributes only in marked
// folders (a plain tree costs no extra call per entry), while fileInfo() always reads them.
// Symbolic links are reported as reparse points (with FILE_ATTRIBUTE_DIRECTORY when they point
// at a folder) and are never followed by enumeration or by any destructive operation.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/machine.h"
#include "platform/winpath.h"

namespace nimbrel::platform {

//! 100-nanosecond intervals since 1 January 1601 UTC.
using FileTime = uint64_t;

//! FILE_ATTRIBUTE_* as Windows numbers them.
namespace fileattr {
constexpr uint32_t ReadOnly = 0x1;
constexpr uint32_t Hidden = 0x2;
constexpr uint32_t System = 0x4;
constexpr uint32_t Directory = 0x10;
constexpr uint32_t Archive = 0x20;
constexpr uint32_t Device = 0x40;
constexpr uint32_t Normal = 0x80;
constexpr uint32_t Temporary = 0x100;
constexpr uint32_t SparseFile = 0x200;
constexpr uint32_t ReparsePoint = 0x400;
constexpr uint32_t Compressed = 0x800;
constexpr uint32_t Offline = 0x1000;
constexpr uint32_t NotContentIndexed = 0x2000;
constexpr uint32_t Encrypted = 0x4000;
constexpr uint32_t Invalid = 0xFFFFFFFF;  //!< INVALID_FILE_ATTRIBUTES
//! The attributes SetFileAttributes may change.
constexpr uint32_t Settable =
    ReadOnly | Hidden | System | Archive | Normal | Temporary | Offline | NotContentIndexed;
}  // namespace fileattr

//! IO_REPARSE_TAG_SYMLINK, the tag of a reparse point that is a symbolic link.
constexpr uint32_t ReparseTagSymlink = 0xA000000C;

//! The identity of a file: device and inode of the entry itself (a link is a file of its own).
//! An inode of 0 means "not known" (a walk with FindOptions::kindsOnly reads none).
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known() const { return inode != 0; }
  bool operator==(const FileId&) const = default;
};

//! WIN32_FIND_DATA: one directory entry.
struct FindData {
  uint32_t attributes = 0;
  FileTime creationTime = 0;
  FileTime lastAccessTime = 0;
  FileTime lastWriteTime = 0;
  uint64_t size = 0;  //!< 0 for folders and links
  uint32_t reparseTag = 0;
  std::string name;  //!< the name as stored, case kept
  FileId id;         //!< what the entry was when it was read (not part of WIN32_FIND_DATA)
};

//! True when name can be one component of a Windows path: not empty, not "." or "..", no
//! character below 32 (NUL included) and none of \ / : * ? " < > |, and not ending in a dot or a
//! blank (Windows strips those, so the name would open another file). Enumeration hands out no
//! other name: a Linux folder may hold "..\..\Documents" or "with\back.tmp" as one name, and
//! joined into a Windows path it would name a file elsewhere.
bool isWindowsName(std::string_view name);
//! How many entries enumeration passed over in this process because their names are no Windows
//! names (each counted each time it is met). The first such entry of each folder is noted once
//! in the diagnostics: "a name Windows cannot have was passed over: <host path>".
uint64_t namesPassedOver();

//! The text of the "user.nimbrel.winattr" extended attribute, parsed.
struct StoredWinAttributes {
  uint32_t attributes = 0;
  std::optional<FileTime> creation;
};
//! Parses "0x<hex, at most 8 digits>" optionally followed by a blank and a decimal FILETIME (at
//! most 19 digits); trailing NULs and a line end are ignored. nullopt when malformed.
std::optional<StoredWinAttributes> parseStoredAttributeText(std::string_view text);

//! FILETIME of a Unix time (seconds and nanoseconds since 1970).
FileTime fileTimeFromUnix(int64_t seconds, int64_t nanoseconds = 0);
//! Unix seconds and nanoseconds of a FILETIME.
void fileTimeToUnix(FileTime time, int64_t& seconds, int64_t& nanoseconds);
//! The current time as FILETIME.
FileTime fileTimeNow();

//! True when name matches a Windows wildcard pattern: "*" any run, "?" one character, compared
//! case-insensitively; a pattern ending in ".*" also matches the name without that extension
//! (so "*.*" matches every name and "readme.*" matches "readme").
bool matchesWildcard(std::string_view pattern, std::string_view name);
//! True when text holds "*" or "?".
bool hasWildcards(std::string_view text);

struct FindOptions {
  //! Report "." and ".." first for folders other than a drive root, as FindFirstFile does.
  //! Off by default: walks over the results never need them.
  bool includeDots = false;
  //! Report of each entry only its name and kind as the folder listing tells them (a folder:
  //! Directory, a link: ReparsePoint, a file: Archive), without looking the entry up; sizes and
  //! times stay 0. An entry whose kind the listing does not tell is looked up as usual. For
  //! walks that only count.
  bool kindsOnly = false;
};

//! The entries of a folder that match the last component of pattern ("C:\x\*.txt",
//! "C:\x\*", "C:\x\name"). The folder part is mapped once; entries are read with their
//! attributes without re-resolving each entry's path. Returns ERROR_FILE_NOT_FOUND-style
//! errors (errc::no_such_file_or_directory) when nothing matches, so the caller can tell an
//! empty result from a missing folder (errc::not_a_directory or PathError).
std::error_code findFiles(std::string_view pattern, std::vector<FindData>& out,
                          const FindOptions& options = {});

//! A FindFirstFile/FindNextFile enumeration that reads the folder as it goes (for large
//! folders and early stops).
class FileFinder {
 public:
  //! Opens the folder part of pattern; check error() before calling next().
  explicit FileFinder(std::string_view pattern, const FindOptions& options = {});
  ~FileFinder() = default;
  FileFinder(const FileFinder&) = delete;
  FileFinder& operator=(const FileFinder&) = delete;

  //! Why the folder could not be opened; empty when it was.
  std::error_code error() const { return error_; }
  //! The next matching entry; false at the end (or after an error).
  bool next(FindData& out);
  //! The Linux folder being read.
  const std::filesystem::path& folder() const { return folder_; }
  //! The descriptor of the folder being read, for opening an entry next() gave relative to it
  //! (openat); -1 when no folder is open (an error, a pattern without wildcards, the end).
  int folderFd() const { return dir_ ? dirfd(dir_.get()) : -1; }

 private:
  bool readEntry(const char* name, unsigned char type, FindData& out);

  std::filesystem::path folder_;
  std::string pattern_;
  FindOptions options_;
  std::error_code error_;
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir_;
  std::string entryPath_;           // folder_ + "/", reused for each entry's name
  std::optional<FindData> single_;  // the one answer of a pattern without wildcards
  int dotsLeft_ = 0;
  bool exactName_ = false;
  bool readStoredAttributes_ = false;  // the folder is marked as holding stored attributes
  bool passedOverNoted_ = false;       // a name of this folder was passed over and noted
};

//! The find record of one path (GetFileAttributesEx); the name is the last component as found.
std::optional<FindData> fileInfo(std::string_view path, std::error_code& ec);
std::optional<FindData> fileInfo(std::string_view path);
//! The find record of a Linux path (the name is the Linux name). Links are not followed.
std::optional<FindData> fileInfoOfLinuxPath(const std::filesystem::path& path, std::error_code& ec);

//! GetFileAttributes: the attributes, or fileattr::Invalid when the path does not exist.
uint32_t fileAttributes(std::string_view path);
//! True when something (file, folder or link) exists at path.
bool pathExists(std::string_view path);
//! True when a file (not a folder) exists at path.
bool fileExists(std::string_view path);
//! True when a folder exists at path (a link to a folder counts).
bool directoryExists(std::string_view path);

//! SetFileAttributes: read-only goes to the mode bits, the rest to the extended attribute.
//! FILE_ATTRIBUTE_NORMAL alone clears them all.
std::error_code setFileAttributes(std::string_view path, uint32_t attributes);
//! SetFileTime: each time that is given is set; the link itself when path is a link.
std::error_code setFileTimes(std::string_view path, std::optional<FileTime> creation,
                             std::optional<FileTime> lastAccess, std::optional<FileTime> lastWrite);

//! Access rights of CreateFile that the sharing test tells apart.
namespace fileaccess {
constexpr uint32_t GenericRead = 0x80000000;
constexpr uint32_t GenericWrite = 0x40000000;
constexpr uint32_t GenericAll = 0x10000000;
constexpr uint32_t Delete = 0x00010000;
}  // namespace fileaccess

//! CreateFile with OPEN_EXISTING, as a test: whether the file can be opened now with this access
//! and sharing (fileshare::*, machine.h). No handle is kept. Fails with errc::text_file_busy
//! (ERROR_SHARING_VIOLATION) when a running process holds the file open (machine.json
//! "openFiles") and either side's sharing does not allow the other's access; a holder counts as
//! reading and writing. Folders and, for write access, read-only files fail with access denied.
std::error_code openExistingFile(std::string_view path, uint32_t access, uint32_t shareMode);
//! Whether a running process holds any file open at all (a test that maps no path).
bool anyFileHeldOpen();
//! The regular files running processes hold open, each resolved now to what it is (device and
//! inode); holders whose path does not resolve are left out. A scan resolves them once and tests
//! each file it meets against them: a file among them is one an open without sharing
//! (openExistingFile with shareMode 0) would find in use.
std::vector<FileId> heldOpenFileIds();

//! DeleteFile: removes a file or a link (never its target). Folders fail with access denied, as
//! do read-only files; a file a running process holds open without delete sharing fails with
//! errc::text_file_busy (ERROR_SHARING_VIOLATION), where a Linux unlink would succeed.
std::error_code deleteFile(std::string_view path);
//! RemoveDirectory: removes an empty folder (a link to a folder is removed as a link).
std::error_code removeDirectory(std::string_view path);
//! CreateDirectory: one folder; errc::file_exists when something is there already.
std::error_code createDirectory(std::string_view path);
//! Creates a folder and every missing parent; no error when it exists already as a folder.
std::error_code createDirectories(std::string_view path);

//! MOVEFILE_* flags of MoveFileEx.
namespace movefile {
constexpr uint32_t ReplaceExisting = 0x1;
constexpr uint32_t CopyAllowed = 0x2;
constexpr uint32_t DelayUntilReboot = 0x4;
constexpr uint32_t WriteThrough = 0x8;
}  // namespace movefile

//! MoveFileEx: renames a file or folder. Without ReplaceExisting an existing target fails
//! (errc::file_exists); with it a file target is replaced, a folder target never is. Across
//! drives a file is copied and the source deleted when CopyAllowed is given. With
//! DelayUntilReboot the rename is handed to the reboot-rename handler instead (an empty `to`
//! means "delete at reboot"). A file held open without delete sharing (as source, or as the
//! target it would replace) fails with errc::text_file_busy.
std::error_code moveFile(std::string_view from, std::string_view to, uint32_t flags = 0);

//! What a rename queued for the next start of Windows goes to: the registry layer installs a
//! handler that appends the pair to the PendingFileRenameOperations value of
//! HKLM\SYSTEM\CurrentControlSet\Control\Session Manager. Without one, DelayUntilReboot fails with
//! errc::not_supported.
using RebootRenameHandler =
    std::function<std::error_code(const std::string& from, const std::string& to)>;
void setRebootRenameHandler(RebootRenameHandler handler);

//! CopyFile: copies a file's bytes, attributes and write time through a temporary file and a
//! rename; with failIfExists an existing target fails with errc::file_exists. A source that is
//! a link is copied from its target only when that target lies inside a drive of the machine.
std::error_code copyFile(std::string_view from, std::string_view to, bool failIfExists);

//! The whole content of a file.
std::optional<std::string> readWholeFile(std::string_view path, std::error_code& ec);
//! Replaces a file's content atomically (temporary file and rename); creates missing folders.
std::error_code writeWholeFile(std::string_view path, std::string_view bytes);

//! GetLogicalDrives: bit 0 for A: ... bit 25 for Z:.
uint32_t logicalDrives();
//! GetDriveType of a root ("C:\", "C:", "c"); NoRootDir for a letter the machine lacks.
DriveType driveType(std::string_view root);

struct DiskSpace {
  uint64_t freeBytesAvailable = 0;  //!< free to the caller
  uint64_t totalBytes = 0;
  uint64_t totalFreeBytes = 0;
};
//! GetDiskFreeSpaceEx of a drive (any path on it): the drive table's sizes when it reports
//! them, else statvfs of the drive folder.
std::optional<DiskSpace> diskFreeSpace(std::string_view path, std::error_code& ec);

struct VolumeInformation {
  std::string label;
  uint32_t serial = 0;
  uint32_t maxComponentLength = 255;
  uint32_t flags = 0;  //!< FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK ...
  std::string fileSystem;
};
//! GetVolumeInformation of a root ("C:\"): label, serial and file-system name from the drive
//! table; fails with PathError::NotReady for a drive that is not ready.
std::optional<VolumeInformation> volumeInformation(std::string_view root, std::error_code& ec);

//! The guard of every destructive operation a tool makes on what it found (delete, wipe, rename,
//! move, truncate, overwrite, folder removal). It is made with the folder the operation was given
//! or enumerated from (its root, a Windows path) and lets an operation act on a target only when
//!
//! - the target, with every link on the way to it resolved, lies below the root (or is the root
//!   folder itself, never through a link): a climb out ("..\..\x" resolved, a folder on the way
//!   that is a link to Documents or to a folder outside the machine) is refused;
//! - the target is the same file, by device and inode, that the enumeration saw, when the caller
//!   hands in that FileId: an entry swapped for a link or for another file since is refused.
//!
//! A refusal is ERROR_ACCESS_DENIED (errc::permission_denied, the file untouched), noted once per
//! file in the diagnostics ("a change outside the folder it was given was refused: <host path>
//! (not below <root>)" or "... (not the file that was found)") and counted (guardRefusals), so a
//! tool counts the item as failed, never as done. The last component is never followed: a link
//! is removed as a link. Deletion and folder removal work on the folder the check pinned
//! (unlinkat), so a folder on the way swapped after the check changes nothing; every other rule
//! of the plain operations (read-only files, files held open, a read-only machine) holds as well.
//! A guard whose root cannot be resolved refuses everything.
class TreeGuard {
 public:
  explicit TreeGuard(std::string_view root);

  //! The root as given.
  const std::string& root() const { return root_; }
  //! Whether an operation may act on path now; errc::no_such_file_or_directory when it is gone.
  std::error_code check(std::string_view path, const FileId& seen = {}) const;
  //! deleteFile below the root.
  std::error_code deleteFile(std::string_view path, const FileId& seen = {}) const;
  //! removeDirectory below the root (or of the root itself).
  std::error_code removeDirectory(std::string_view path, const FileId& seen = {}) const;
  //! moveFile of a file or folder below the root to a place below the root (a rename in place,
  //! the shredder's rename before its delete).
  std::error_code moveFile(std::string_view from, std::string_view to, uint32_t flags = 0,
                           const FileId& seen = {}) const;
  //! moveFile of a file or folder below the root to a place outside it (the startup folders'
  //! moves to the program's backup folder): only the source is guarded.
  std::error_code moveOut(std::string_view from, std::string_view to, uint32_t flags = 0,
                          const FileId& seen = {}) const;
  //! writeWholeFile of a file below the root.
  std::error_code writeWholeFile(std::string_view path, std::string_view bytes,
                                 const FileId& seen = {}) const;
  //! Opens a regular file below the root for writing in place (the shredder's passes, a
  //! truncation): a descriptor the caller closes, or -1 with ec set. Never through a link.
  int openForOverwrite(std::string_view path, const FileId& seen, std::error_code& ec,
                       bool truncate = false) const;
  //! Removes a folder with everything below it, entry by entry through this guard (links as
  //! links, never entered; names that are no Windows names are passed over, so their folders
  //! stay). freedBytes, when given, receives the sizes of the files removed, each measured as it
  //! went. Succeeds only when the folder itself is gone.
  std::error_code removeTree(std::string_view folder, uint64_t* freedBytes = nullptr,
                             const FileId& seen = {}) const;

 private:
  std::string root_;
  std::filesystem::path realRoot_;  // empty when the root could not be resolved
  FileId rootId_;
};

//! How many operations a TreeGuard has refused in this process. The check's runner compares it
//! before and after a repair and says in the result and the log what the repair passed over.
uint64_t guardRefusals();

}  // namespace nimbrel::platform
