// Windows paths inside the program, mapped to files of the current machine.
//
// The program names files as Windows does ("C:\Users\x\AppData", "\\?\C:\...", "c:/x").
// A drive letter is looked up in the drive table of Machine::current() and the rest of the path
// is resolved below that drive's folder, component by component and case-insensitively (the
// case found on disk is kept). ".." never climbs above the drive root: such a path is refused.
// UNC paths ("\\server\share\...") and device paths map to nothing and fail cleanly.
//
// Errors are std::error_code values: PathError for paths that cannot be mapped, std::errc
// (generic category) for what the Linux file system answers. toWin32Error turns either into the
// number GetLastError would give.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbrel::platform {

//! Why a Windows path could not be mapped to a file of the machine.
enum class PathError {
  InvalidName = 1,  //!< empty, relative, bad characters, or not a path at all
  NetworkPath,      //!< a UNC path: the machine has no network shares
  DevicePath,       //!< "\\.\PHYSICALDRIVE0", "\\?\Volume{...}": not a file
  NoSuchDrive,      //!< the letter is not in the drive table
  NotReady,         //!< the drive exists but has no folder or is not ready
  Escape,           //!< ".." or a link would leave the drive's folder
  WriteProtected,   //!< the machine is read-only: its installation is never changed
};

const std::error_category& pathErrorCategory();
std::error_code make_error_code(PathError e);

//! The Win32 error number (GetLastError) for an error of this layer: PathError values and the
//! generic (errno) category. 0 for no error; ERROR_GEN_FAILURE (31) for anything unknown.
uint32_t toWin32Error(std::error_code ec);

//! Win32 error numbers the layer answers with.
namespace win32 {
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr uint32_t ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
}  // namespace win32

//! A Windows drive path taken apart: the drive letter (upper case) and the components below the
//! root, with "." and ".." already resolved. An empty component list is the drive root.
struct WinPath {
  char drive = 'C';
  std::vector<std::string> components;

  //! "C:\A\b" (the root is "C:\").
  std::string str() const;
};

//! Parses a Windows path: "C:\x", "c:/x", "C:" (the root), "C:x" (taken as "C:\x"), "\x" (on the
//! system drive), "\\?\C:\x" and "\\.\C:\x". Separators may be "\" or "/" and repeat; "." is
//! dropped and ".." removes the previous component. Fails with PathError::Escape when ".." would
//! climb above the root, NetworkPath for "\\server\share" and "\\?\UNC\...", DevicePath for other
//! "\\.\" and "\\?\" forms, InvalidName for relative paths and for components holding a NUL,
//! ':' or one of the characters <>"|?* (wildcards are matched by enumeration, not here).
std::optional<WinPath> parseWinPath(std::string_view path, std::error_code& ec);

//! parseWinPath(...).str(): the normal form of a path, or nullopt.
std::optional<std::string> normalizeWinPath(std::string_view path);

//! The Linux path of a Windows path on the current machine. Each existing component is matched
//! case-insensitively against the folder's entries (the exact case is tried first); components
//! that do not exist yet keep the case given, so the result also names files about to be created.
//! The last component is never followed when it is a symbolic link; a link in the middle of the
//! path is followed only when its target stays inside the same drive folder (else
//! PathError::Escape). Errors: see parseWinPath, plus NoSuchDrive and NotReady.
std::optional<std::filesystem::path> toLinuxPath(std::string_view winPath, std::error_code& ec);
//! As above, dropping the reason.
std::optional<std::filesystem::path> toLinuxPath(std::string_view winPath);
//! As above for an already parsed path.
std::optional<std::filesystem::path> toLinuxPath(const WinPath& winPath, std::error_code& ec);

//! True when the host folder exists and no link lies anywhere on its path: the kernel's own name
//! for it is the path itself (absolute, normal). False also when that cannot be told.
bool isLinkFreeFolder(const std::filesystem::path& folder);

//! The Windows path of a Linux path that lies inside one of the machine's drive folders (the
//! path is made absolute and lexically normal, links are not resolved); nullopt otherwise.
std::optional<std::string> toWindowsPath(const std::filesystem::path& linuxPath);

//! True when the path is a UNC path ("\\server\share", "\\?\UNC\...").
bool isUncPath(std::string_view path);

//! Joins a folder and a name with exactly one backslash between them.
std::string joinWinPath(std::string_view folder, std::string_view name);
//! The folder part of a Windows path (without the trailing backslash; "C:\" for a file in the
//! root); empty when the path has no backslash.
std::string winParentPath(std::string_view path);
//! The last component of a Windows path (after the last "\" or "/").
std::string winFileName(std::string_view path);
//! True when the file name of a Windows path ends in extension (".lnk": ASCII, no separator),
//! letter case ignored: what iendsWith(winFileName(path), extension) tells, without a copy.
bool hasWinExtension(std::string_view path, std::string_view extension);

//! True when folder is the current machine's System32, SysWOW64 or Sysnative folder (below its
//! Windows folder), whatever the form and case of the path.
bool isSystemFolder(std::string_view folder);

}  // namespace nimbrel::platform

template <>
struct std::is_error_code_enum<nimbrel::platform::PathError> : std::true_type {};
