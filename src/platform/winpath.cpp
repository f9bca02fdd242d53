/*
 * Translates between Windows paths and the host's file system. parseWinPath turns text into a
 * WinPath, a drive letter and clean components, and toLinuxPath maps that below the folder the
 * current Machine assigns to the drive, matching names without regard to case and refusing links
 * on the way that lead out of the root. toWindowsPath goes the other way by comparing path
 * prefixes. Failures travel as PathError codes in an std::error_code, and toWin32Error turns those
 * and errno values into Win32 error numbers. The remaining helpers join, split and compare path
 * text without touching the disk.
 */
#include "platform/winpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/machine.h"
#include "platform/text.h"

namespace nimbrel::platform {

namespace {

class PathErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "nimbrel.path"; }
  std::string message(int value) const override {
    switch (static_cast<PathError>(value)) {
      case PathError::InvalidName:
        return "The file name, folder name or volume label syntax is incorrect.";
      case PathError::NetworkPath:
        return "The network path was not found.";
      case PathError::DevicePath:
        return "The path names a device, not a file.";
      case PathError::NoSuchDrive:
        return "The system cannot find the path specified.";
      case PathError::NotReady:
        return "The device is not ready.";
      case PathError::Escape:
        return "The path leaves its drive.";
      case PathError::WriteProtected:
        return "The media is write protected.";
    }
    return "Unknown path error.";
  }
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The cast matters: isalpha is undefined for negative char values, which bytes of UTF-8 text can
// be.
bool isDriveLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Refuses control characters and the characters Windows reserves. Separators are not tested
// because splitComponents has already cut at them, and bytes from 128 up pass, so UTF-8 names are
// accepted.
bool validComponent(std::string_view name) {
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32) return false;
    switch (ch) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The drive of the machine's system root in upper case, or C when that root does not begin with a
// letter and a colon.
char systemDriveLetter() {
  std::string root = Machine::current()->state().systemRoot;
  if (root.size() >= 2 && root[1] == ':' && isDriveLetter(root[0])) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  }
  return 'C';
}

// Splits the part of a path after its drive into components, resolving "." and "..".
bool splitComponents(std::string_view rest, std::vector<std::string>& out, std::error_code& ec) {
  // Resolved on the text alone: "\a\.\b\..\c" pushes a, skips ".", pushes b, pops it and pushes c,
  // leaving a and c.
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    // Doubled and trailing separators give empty parts, which count for nothing.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." above the root is an error rather than being ignored: in "C:\a\..\.." the first one
      // pops a and the second finds nothing left.
      if (out.empty()) {
        ec = PathError::Escape;
        return false;
      }
      out.pop_back();
      continue;
    }
    if (!validComponent(part)) {
      ec = PathError::InvalidName;
      return false;
    }
    out.emplace_back(part);
  }
  return true;
}

// Compares whole components, so "/m/c" is a prefix of "/m/c/x" but not of "/m/cd".
bool isPrefixOf(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty() && std::next(q) == prefix.end()) break;  // trailing separator of prefix
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The entry of folder whose name equals name case-insensitively; empty when none.
std::string findEntryIgnoringCase(const std::filesystem::path& folder, std::string_view name) {
  // closedir runs on every return; unique_ptr does not call it for a null pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return {};
  while (dirent* entry = readdir(dir.get())) {
    std::string_view candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    // When names differ only in case, the first one readdir delivers wins, and that order is up to
    // the file system.
    if (iequals(candidate, name)) return std::string(candidate);
  }
  return {};
}

// The host path of components below root in a few calls, when they all exist in the case given
// and no link lies on the way to the last one (the kernel's own name for the folder above it is
// that folder's path, so no link is in it, nor above root): what the walk below would give.
// nullopt when that is not so, and the walk decides.
std::optional<std::filesystem::path> mappedAsGiven(const std::filesystem::path& root,
                                                   const std::vector<std::string>& components) {
  // The drive's root itself goes to the walk, which returns it unchanged.
  if (components.empty()) return std::nullopt;
  std::filesystem::path parent = root;
  for (size_t i = 0; i + 1 < components.size(); ++i) parent /= components[i];
  std::filesystem::path full = parent / components.back();
  struct stat st {};
  // lstat looks at the last component without following it, so a link there is accepted and
  // returned as a link.
  if (::lstat(full.c_str(), &st) != 0 || !isLinkFreeFolder(parent)) return std::nullopt;
  return full;
}

// A path below one of the overlay folders of a read-only machine: its file lives in the
// machine's run/overlay/<letter>/, never in the installation.
bool inOverlay(const Machine& machine, const WinPath& path) {
  // A machine that is not read-only yields an empty list, so nothing is in its overlay.
  std::vector<std::string> overlay = machine.inspect([](const MachineState& state) {
    return state.readOnly ? state.overlay : std::vector<std::string>();
  });
  for (const std::string& entry : overlay) {
    std::error_code ec;
    auto folder = parseWinPath(entry, ec);
    // Entries that do not parse, name a whole drive or are deeper than the path cannot contain it.
    // The length test also keeps the index below within path.components.
    if (!folder || folder->drive != path.drive || folder->components.empty() ||
        folder->components.size() > path.components.size())
      continue;
    bool under = true;
    // The entry "C:\Temp" covers "C:\temp" and "C:\temp\a", but not "C:\Temp2".
    for (size_t i = 0; i < folder->components.size() && under; ++i)
      under = iequals(folder->components[i], path.components[i]);
    if (under) return true;
  }
  return false;
}

}  // namespace

const std::error_category& pathErrorCategory() {
  // One shared instance is required: error categories compare equal by address.
  static const PathErrorCategory category;
  return category;
}

std::error_code make_error_code(PathError e) { return {static_cast<int>(e), pathErrorCategory()}; }

uint32_t toWin32Error(std::error_code ec) {
  if (!ec) return win32::ERROR_SUCCESS;
  if (ec.category() == pathErrorCategory()) {
    switch (static_cast<PathError>(ec.value())) {
      case PathError::InvalidName:
        return win32::ERROR_INVALID_NAME;
      case PathError::NetworkPath:
        return win32::ERROR_BAD_NETPATH;
      // Has no Win32 number of its own here, so the difference from InvalidName is lost for
      // callers that see only the number.
      case PathError::DevicePath:
        return win32::ERROR_INVALID_NAME;
      case PathError::NoSuchDrive:
        return win32::ERROR_PATH_NOT_FOUND;
      case PathError::NotReady:
        return win32::ERROR_NOT_READY;
      case PathError::Escape:
        return win32::ERROR_ACCESS_DENIED;
      case PathError::WriteProtected:
        return win32::ERROR_WRITE_PROTECT;
    }
    return win32::ERROR_GEN_FAILURE;
  }
  // The errno table below applies to these two categories only; in another category the same
  // number can mean something else.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return win32::ERROR_GEN_FAILURE;
  }
  switch (ec.value()) {
    // ENOENT is reported as a missing file even if it was a folder on the way that is missing;
    // errno does not tell the two apart.
    case ENOENT:
      return win32::ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return win32::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return win32::ERROR_ACCESS_DENIED;
    case EROFS:
      return win32::ERROR_WRITE_PROTECT;
    case EXDEV:
      return win32::ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return win32::ERROR_SHARING_VIOLATION;
    case ENOTSUP:
    case ENOSYS:
      return win32::ERROR_NOT_SUPPORTED;
    case EEXIST:
      return win32::ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return win32::ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return win32::ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return win32::ERROR_DIR_NOT_EMPTY;
    case EINVAL:
      return win32::ERROR_INVALID_PARAMETER;
    default:
      return win32::ERROR_GEN_FAILURE;
  }
}

std::string WinPath::str() const {
  std::string out;
  out += drive;
  out += ":\\";
  // Separators go between components, so a bare drive gives "C:\" and components a and b give
  // "C:\a\b".
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '\\';
    out += components[i];
  }
  return out;
}

bool isUncPath(std::string_view path) {
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1])) return false;
  // "\\?\" and "\\.\" are prefixes, not server names. After one of them a path is UNC only with
  // "UNC" and a separator, which takes at least 4 + 3 + 1 = 8 characters.
  if ((path[2] == '?' || path[2] == '.') && (path.size() == 3 || isSeparator(path[3]))) {
    return path.size() >= 8 && istartsWith(path.substr(4), "UNC") && isSeparator(path[7]);
  }
  return true;
}

std::optional<WinPath> parseWinPath(std::string_view path, std::error_code& ec) {
  ec.clear();
  // A NUL inside the text would end the name early in every C call that receives it.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    ec = PathError::InvalidName;
    return std::nullopt;
  }
  std::string_view rest;
  WinPath out;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
      std::string_view inner = path.substr(4);
      if (inner.size() >= 4 && istartsWith(inner, "UNC") && isSeparator(inner[3])) {
        ec = PathError::NetworkPath;
        return std::nullopt;
      }
      // Behind the prefix, the drive must stand alone or be followed by a separator; "\\?\C:a" is
      // taken as a device path.
      if (inner.size() >= 2 && isDriveLetter(inner[0]) && inner[1] == ':' &&
          (inner.size() == 2 || isSeparator(inner[2]))) {
        out.drive = inner[0];
        rest = inner.substr(2);
      } else {
        ec = PathError::DevicePath;
        return std::nullopt;
      }
    } else {
      // Two separators with nothing after them name no server, so that is a bad name rather than a
      // network path.
      ec = path.size() > 2 ? make_error_code(PathError::NetworkPath)
                           : make_error_code(PathError::InvalidName);
      return std::nullopt;
    }
  } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    // No current folder is kept per drive: "C:a" and "C:\a" give the same components.
    out.drive = path[0];
    rest = path.substr(2);
  } else if (isSeparator(path[0])) {
    // A path such as "\Windows" has no drive and is placed on the system drive.
    out.drive = systemDriveLetter();
    rest = path;
  } else {
    ec = PathError::InvalidName;
    return std::nullopt;
  }
  // Upper case here lets drives be compared as plain characters, as inOverlay and toLinuxPath do.
  out.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(out.drive)));
  if (!splitComponents(rest, out.components, ec)) return std::nullopt;
  return out;
}

// "c:/Windows//x/.." becomes "C:\Windows". The case of the components is kept, so compare results
// with iequals.
std::optional<std::string> normalizeWinPath(std::string_view path) {
  std::error_code ec;
  auto parsed = parseWinPath(path, ec);
  if (!parsed) return std::nullopt;
  return parsed->str();
}

// Opens the folder, following any links, and asks /proc for the name the kernel has for it. That
// name equals the given one only when no link was followed, so the caller must pass an absolute,
// normalized path.
bool isLinkFreeFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Large enough: 14 characters of prefix, at most 10 digits and the NUL make 25.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(link, real, sizeof real);
  ::close(fd);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as cut off.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real) return false;
  std::string_view lexical = folder.native();
  // The kernel's name has no trailing slash, except for "/" itself.
  if (lexical.size() > 1 && lexical.back() == '/') lexical.remove_suffix(1);
  return std::string_view(real, static_cast<size_t>(n)) == lexical;
}

std::optional<std::filesystem::path> toLinuxPath(const WinPath& winPath, std::error_code& ec) {
  ec.clear();
  auto machine = Machine::current();
  auto drive = machine->drive(winPath.drive);
  if (!drive) {
    ec = PathError::NoSuchDrive;
    return std::nullopt;
  }
  if (drive->folder.empty() || !drive->ready) {
    ec = PathError::NotReady;
    return std::nullopt;
  }
  std::filesystem::path root = (machine->root() / drive->folder).lexically_normal();
  // Only the root changes; all components are kept below the overlay folder, which is why
  // toWindowsPath can rebuild the path from there.
  if (inOverlay(*machine, winPath)) root = machine->overlayFolder(winPath.drive);
  if (winPath.components.size() >= 2 && iequals(winPath.components[1], "Sysnative")) {
    // A 32-bit process on 64-bit Windows reaches the real system folder as "Sysnative".
    MachineState state = machine->state();
    auto systemRoot = parseWinPath(state.systemRoot, ec);
    // An unusable system root only rules out the Sysnative case; its error must not reach the
    // caller.
    ec.clear();
    if (state.os.is64Bit && systemRoot && systemRoot->drive == winPath.drive &&
        systemRoot->components.size() == 1 &&
        iequals(systemRoot->components[0], winPath.components[0])) {
      WinPath native = winPath;
      native.components[1] = "System32";
      // Recurses once at most, since the second component is now "System32".
      return toLinuxPath(native, ec);
    }
  }
  if (auto given = mappedAsGiven(root, winPath.components)) return given;
  std::filesystem::path current = root;
  std::optional<std::filesystem::path> canonicalRoot;
  const size_t count = winPath.components.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = winPath.components[i];
    std::filesystem::path candidate = current / name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      int err = errno;
      // The folder is searched only when the exact name is missing. Other errors, such as a file
      // standing where a folder is needed, leave found empty and end the walk.
      std::string found = err == ENOENT ? findEntryIgnoringCase(current, name) : std::string();
      if (found.empty()) {
        // Not there (or not a folder): the rest keeps the case given.
        for (size_t j = i; j < count; ++j) current /= winPath.components[j];
        // This is a success, so that callers can create the file. With "Users" on disk,
        // "C:\USERS\New\a.txt" gives <root>/Users/New/a.txt.
        return current;
      }
      candidate = current / found;
      // The entry can vanish between the listing and this call; it is then treated as not there.
      if (::lstat(candidate.c_str(), &st) != 0) {
        for (size_t j = i; j < count; ++j) current /= winPath.components[j];
        return current;
      }
    }
    // Links in the middle are checked because the rest of the path would be looked up through
    // them. A link as the last component is returned unresolved.
    if (S_ISLNK(st.st_mode) && i + 1 < count) {
      // The root may itself be reached through a link, so both sides are compared in resolved
      // form. It is worked out at the first link met and reused for later ones.
      if (!canonicalRoot) {
        std::error_code cec;
        canonicalRoot = std::filesystem::weakly_canonical(root, cec);
        if (cec) canonicalRoot = root;
      }
      std::error_code lec;
      std::filesystem::path target = std::filesystem::weakly_canonical(candidate, lec);
      // A link that cannot be resolved is refused just like one that points outside the root.
      if (lec || !isPrefixOf(*canonicalRoot, target)) {
        ec = PathError::Escape;
        return std::nullopt;
      }
    }
    // Keeps the link's own name rather than its target, so the result still mirrors the Windows
    // path.
    current = std::move(candidate);
  }
  return current;
}

std::optional<std::filesystem::path> toLinuxPath(std::string_view winPath, std::error_code& ec) {
  auto parsed = parseWinPath(winPath, ec);
  if (!parsed) return std::nullopt;
  return toLinuxPath(*parsed, ec);
}

std::optional<std::filesystem::path> toLinuxPath(std::string_view winPath) {
  std::error_code ec;
  return toLinuxPath(winPath, ec);
}

std::optional<std::string> toWindowsPath(const std::filesystem::path& linuxPath) {
  auto machine = Machine::current();
  // Normalized as text, without resolving links; a relative path counts from the process's current
  // folder.
  std::filesystem::path path = std::filesystem::absolute(linuxPath).lexically_normal();
  std::filesystem::path overlays = machine->runFolder() / "overlay";
  // Tested before the drives, so an overlay file gets its overlay letter even if a drive's folder
  // contains the run folder.
  if (isPrefixOf(overlays, path)) {
    // A file of a read-only machine's overlay keeps the Windows path it was created under.
    std::filesystem::path rel = path.lexically_relative(overlays);
    auto part = rel.begin();
    std::string letter = part != rel.end() ? part->string() : std::string();
    if (letter.size() == 1 && isDriveLetter(letter[0])) {
      WinPath out;
      out.drive = letter[0];
      for (++part; part != rel.end(); ++part) {
        std::string s = part->string();
        // The relative path of the folder itself is ".", which must give the bare drive, "C:\".
        if (s.empty() || s == ".") continue;
        out.components.push_back(std::move(s));
      }
      return out.str();
    }
  }
  for (const auto& drive : machine->state().drives) {
    // Without this, an empty folder would stand for the machine's root and claim every path below
    // it.
    if (drive.folder.empty()) continue;
    std::filesystem::path root = (machine->root() / drive.folder).lexically_normal();
    // The first drive in the list whose folder contains the path wins, so their order matters when
    // folders are nested.
    if (!isPrefixOf(root, path)) continue;
    WinPath out;
    out.drive = drive.letter;
    std::filesystem::path rel = path.lexically_relative(root);
    for (const auto& part : rel) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.components.push_back(std::move(s));
    }
    return out.str();
  }
  return std::nullopt;
}

// Leaves exactly one separator at the seam when folder ends in at most one: "C:\" and "\a" give
// "C:\a". An empty folder returns the name without its leading separators.
std::string joinWinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string winParentPath(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  if (pos == std::string_view::npos) return {};
  // A separator at position 2 belongs to the drive and is kept: "C:\a" gives "C:\", and so does
  // "C:\" itself, so a loop climbing upwards must stop when the path no longer changes.
  if (pos == 2 && path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, pos));
}

// A path that ends in a separator has an empty file name.
std::string winFileName(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// A plain comparison of endings, so pass the dot: "exe" would also match "myexe".
bool hasWinExtension(std::string_view path, std::string_view extension) {
  return path.size() >= extension.size() &&
         iequals(path.substr(path.size() - extension.size()), extension);
}

// True for the folder itself, not for paths below it. The names are compared as text, so the
// folders need not exist.
bool isSystemFolder(std::string_view folder) {
  auto normal = normalizeWinPath(folder);
  if (!normal) return false;
  auto root = normalizeWinPath(Machine::current()->state().systemRoot);
  if (!root) return false;
  for (const char* sub : {"System32", "SysWOW64", "Sysnative"}) {
    if (iequals(*normal, joinWinPath(*root, sub))) return true;
  }
  return false;
}

}  // namespace nimbrel::platform
