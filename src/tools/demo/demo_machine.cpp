/*
 * Builds a complete demo machine in a folder from a template directory: machine state, registry
 * hives, files, links, databases, a Recycle Bin and drive images. makeDemoMachine drives it. It
 * writes the merged machine.json, makes that machine the current one, imports the registry texts,
 * then parses the manifest into entries and hands them to a maker chosen by their kind. Links wait
 * until the files exist, because they record facts of their targets, and the NTFS image comes last
 * because it is filled from the finished folder. Helpers report failure by throwing, and a guard
 * in makeDemoMachine then removes the half-made machine.
 */
#include "tools/demo/demo_machine.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/pe/pe_writer.h"
#include "platform/registry/registry.h"
#include "platform/registry/template_hives.h"
#include "platform/shell/shell_link.h"
#include "platform/text.h"
#include "platform/trust/system_store.h"
#include "platform/winpath.h"
#include "tools/demo/demo_browser_caches.h"
#include "tools/demo/demo_ntfs_image.h"

// run passes this on unchanged, so the spawned tools inherit the environment of this process.
extern char** environ;

namespace nimbrel::demo {

namespace fs = std::filesystem;
using platform::FileTime;

namespace {

// Reads in binary mode, since disk images go through here as well as text. An empty file gives an
// empty string: inserting nothing sets a fail bit on ss, which is not consulted.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again and the loop ends. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Runs a program with its arguments (no shell); throws when it cannot start or fails. Quiet also
// drops what it says on stderr (mkntfs warns that an image file is no block device).
void run(const std::vector<std::string>& args, bool quiet = false) {
  // The pointers borrow from args, which outlives the spawn. posix_spawnp takes non-const pointers
  // but does not change the strings, hence the cast. args must hold at least the program name.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tools' normal output is dropped in both modes; stderr stays visible unless quiet is set,
  // so a failing tool can still explain itself.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot run " + args.front());
  int status = 0;
  // A tool ended by a signal counts as failed, like one with a non-zero exit code. This also
  // catches a program that could not be executed when that is reported as exit code 127 of the
  // child.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args.front() + " failed");
}

// Removes a folder tree that holds nothing but folders; a tree with a file or a link in it is
// kept (only what is empty goes). Links are never followed.
bool removeEmptyTree(const fs::path& dir) {
  std::error_code ec;
  // The link test is needed beside the folder test, because is_directory follows a link and would
  // answer true for a link to a folder.
  if (fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return false;
  bool empty = true;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    // The loop goes on after it has met a file, so empty folders beside that file are still
    // removed. With a\x.txt and an empty a\b, b goes and a stays.
    if (e.is_symlink(ec) || !e.is_directory(ec) || !removeEmptyTree(e.path())) empty = false;
  }
  if (ec || !empty) return false;
  return fs::remove(dir, ec) && !ec;
}

// The platform's template lays out drive C as Windows 7 64-bit does. A machine of another version
// loses the folders its Windows does not have: a 32-bit one the 32-bit program and system folders,
// XP the Vista profile folders (Users, ProgramData) and the Vista Recycle Bin. Only folders the
// template made and nothing was put into are removed.
void removeForeignSkeleton(const fs::path& driveC, const platform::OsVersionRecord& os) {
  std::vector<const char*> foreign;
  // A 32-bit XP machine matches both conditions and so drops all five folders; a 64-bit Windows 7
  // one matches neither and drops none.
  if (!os.is64Bit) foreign.insert(foreign.end(), {"Windows/SysWOW64", "Program Files (x86)"});
  if (os.major < 6) foreign.insert(foreign.end(), {"Users", "ProgramData", "$Recycle.Bin"});
  // The result is ignored on purpose: a folder that is missing or holds something is simply left
  // alone.
  for (const char* f : foreign) removeEmptyTree(driveC / f);
}

// "2024-03-05" or "2024-03-05T10:20:30" (UTC) as FILETIME.
FileTime parseTime(std::string_view text) {
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string t(text);
  // The count of fields read tells the two forms apart: 3 for a date alone, 6 with a full time.
  // "2024-03-05T10:20" reads 5 and is refused.
  int n = std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  if (n != 3 && n != 6) throw std::runtime_error("bad time " + t);
  // struct tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the result does not depend on the time zone of the computer
  // that builds the demo. mktime would apply the local zone.
  return platform::fileTimeFromUnix(static_cast<int64_t>(timegm(&tm)));
}

// Letters may come in either case and any order, and repeats do no harm: "rh" gives ReadOnly |
// Hidden. An empty text gives 0, and an unknown letter throws.
uint32_t parseAttributes(std::string_view letters) {
  uint32_t a = 0;
  for (char c : letters) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'R':
        a |= platform::fileattr::ReadOnly;
        break;
      case 'H':
        a |= platform::fileattr::Hidden;
        break;
      case 'S':
        a |= platform::fileattr::System;
        break;
      case 'A':
        a |= platform::fileattr::Archive;
        break;
      case 'T':
        a |= platform::fileattr::Temporary;
        break;
      case 'N':
        a |= platform::fileattr::NotContentIndexed;
        break;
      default:
        throw std::runtime_error("bad attribute letter " + std::string(letters));
    }
  }
  return a;
}

// "a\nb" escapes of manifest texts: \n, \r, \t, \\ and \|.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Deterministic filler bytes of a given size (text-like, so viewers show something).
std::string fillerBytes(uint64_t size, std::string_view seed) {
  std::string out;
  out.reserve(static_cast<size_t>(size));
  uint32_t x = 2166136261u;
  // The seed is mixed into the 32-bit start state, so the filler depends on the path as well as
  // the size, yet repeats from run to run.
  for (char c : seed) x = (x ^ static_cast<uint8_t>(c)) * 16777619u;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>('a' + static_cast<char>(x % 26));
    // Breaks the text into lines of 63 letters and a newline, 64 bytes each.
    if (out.size() % 64 == 63) out += '\n';
  }
  // The newline can overshoot by one byte: for size 63 the loop ends with 64 bytes, and this cuts
  // the last one off.
  out.resize(static_cast<size_t>(size));
  return out;
}

// Writes the low byte first whatever the byte order of the host: le64(2) is 02 followed by seven
// zero bytes. The on-disk records below are built by joining such pieces.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (size_t i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Quoted strings in .reg text need backslashes and quotes escaped, so C:\Program Files becomes
// C:\\Program Files.
std::string regEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Turns a failed translation into an exception, so callers can use the result at once without
// testing it.
fs::path linuxPathOf(const std::string& winPath) {
  std::error_code ec;
  auto p = platform::toLinuxPath(winPath, ec);
  if (!p) throw std::runtime_error("path outside the machine: " + winPath);
  return *p;
}

void writeFileAt(const std::string& winPath, std::string_view bytes) {
  fs::path p = linuxPathOf(winPath);
  std::error_code ec;
  // An error here is not tested, because the write that follows fails too when the folder is
  // missing and reports the Windows path.
  fs::create_directories(p.parent_path(), ec);
  if (platform::writeFileAtomically(p, bytes)) throw std::runtime_error("cannot write " + winPath);
}

// A file of that size that holds no data (sparse): large fillers whose size is what counts cost
// no disk. Written under a temporary name and renamed into place.
void writeSparseFileAt(const std::string& winPath, uint64_t size) {
  fs::path p = linuxPathOf(winPath);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in one step.
  const fs::path temp = p.string() + ".demo-tmp";
  const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  // ftruncate extends the new, empty file to the wanted length without writing data; the hole
  // reads back as zeros.
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (sized) fs::rename(temp, p, ec);
  // Once sized is true, ec holds the outcome of the rename, which also clears an error left by
  // create_directories.
  if (!sized || ec) {
    fs::remove(temp, ec);
    throw std::runtime_error("cannot write " + winPath);
  }
}

// The makers call this once the contents are in place, since a later write would give the file a
// new modification time. Fields missing from the entry cause no call: without attr= the attributes
// are not touched, and without a time field neither are the times.
void applyAttributesAndTimes(const ManifestEntry& e) {
  if (auto a = e.field("attr")) {
    if (platform::setFileAttributes(e.path, parseAttributes(*a)))
      throw std::runtime_error("cannot set attributes of " + e.path);
  }
  std::optional<FileTime> mtime, ctime, atime;
  if (auto t = e.field("mtime")) mtime = parseTime(*t);
  if (auto t = e.field("ctime")) ctime = parseTime(*t);
  if (auto t = e.field("atime")) atime = parseTime(*t);
  if ((mtime || ctime || atime) && platform::setFileTimes(e.path, ctime, atime, mtime))
    throw std::runtime_error("cannot set times of " + e.path);
}

// The first field that applies decides the contents: sparse, then text, then size. An entry with
// none of them makes an empty file.
void makeFile(const ManifestEntry& e) {
  // Only the presence of the field counts, not its value, so "sparse=" is enough.
  if (e.field("sparse")) {
    auto size = e.field("size");
    if (!size) throw std::runtime_error("sparse file without size=: " + e.path);
    writeSparseFileAt(e.path, std::stoull(*size));
    applyAttributesAndTimes(e);
    return;
  }
  std::string bytes;
  if (auto text = e.field("text")) {
    bytes = unescape(*text);
  } else if (auto src = e.field("from")) {
    throw std::runtime_error("from= is resolved by the caller: " + *src);
  } else if (auto size = e.field("size")) {
    // The path serves as seed, so two files of the same size still get their own text.
    bytes = fillerBytes(std::stoull(*size), e.path);
  }
  writeFileAt(e.path, bytes);
  applyAttributesAndTimes(e);
}

// A program or library of an installed product: a small PE image holding only a version
// resource (company=, description=, product=, version= "a.b.c.d"), so its publisher and
// description show; a ".dll" path makes a library, anything else a program.
void makePe(const ManifestEntry& e) {
  platform::pe::VersionResource v;
  // Version parts that are not given keep these defaults: "6.1" becomes 6, 1, 0, 0. Parts after
  // the fourth are ignored, while the version strings below carry the text exactly as written.
  uint16_t parts[4] = {1, 0, 0, 0};
  std::string version = e.field("version").value_or("1.0.0.0");
  std::istringstream in(version);
  std::string part;
  for (size_t i = 0; i < 4 && std::getline(in, part, '.'); ++i)
    parts[i] = static_cast<uint16_t>(std::stoul(part));
  auto [ms, ls] = platform::pe::versionWords(parts[0], parts[1], parts[2], parts[3]);
  v.fixed.fileVersionMS = v.fixed.productVersionMS = ms;
  v.fixed.fileVersionLS = v.fixed.productVersionLS = ls;
  std::string name = platform::winFileName(e.path);
  // The names fall back step by step: without description= the file name is used, and without
  // product= the description.
  std::string description = e.field("description").value_or(name);
  v.strings = {{"CompanyName", e.field("company").value_or("")},
               {"FileDescription", description},
               {"FileVersion", version},
               {"InternalName", name.substr(0, name.find_last_of('.'))},
               {"OriginalFilename", name},
               {"ProductName", e.field("product").value_or(description)},
               {"ProductVersion", version}};
  platform::pe::ResourceDllOptions options;
  options.program = !platform::iendsWith(name, ".dll");
  writeFileAt(e.path, platform::pe::buildResourceDll({}, v, options));
  applyAttributesAndTimes(e);
}

// The ID list and LinkInfo of a link to a drive path; an existing target gives its facts.
platform::shell::ShellLink makeDriveLink(const ManifestEntry& e, const std::string& target,
                                         const platform::MachineState& state) {
  // At least "C:\" is needed, because the text behind the third character is taken as the path.
  if (target.size() < 3 || target[1] != ':')
    throw std::runtime_error("link without a drive target: " + e.path);
  std::vector<platform::shell::PathComponent> parts;
  std::string rest = target.substr(3);
  size_t pos = 0;
  // Splits at backslashes and skips empty pieces, so a doubled backslash does no harm.
  // "Windows\notepad.exe" gives Windows as a folder and notepad.exe as a file.
  while (pos <= rest.size()) {
    size_t next = rest.find('\\', pos);
    if (next == std::string::npos) next = rest.size();
    if (next > pos) {
      platform::shell::PathComponent c;
      c.name = rest.substr(pos, next - pos);
      // A piece followed by a backslash is a folder, so a target written with a trailing backslash
      // ends in a folder too.
      c.directory = next < rest.size();
      c.attributes = c.directory ? platform::fileattr::Directory : platform::fileattr::Archive;
      parts.push_back(c);
    }
    pos = next + 1;
  }
  // The recorded facts of an existing target come from the target itself.
  std::error_code ec;
  if (auto info = platform::fileInfo(target, ec); info && !parts.empty()) {
    // The link's size field has 32 bits, so a larger target is recorded as 4,294,967,295 instead
    // of wrapping to a small number.
    parts.back().size = static_cast<uint32_t>(std::min<uint64_t>(info->size, 0xFFFFFFFFu));
    parts.back().writeTime = info->lastWriteTime;
    parts.back().creationTime = info->creationTime;
    parts.back().attributes = info->attributes;
  } else if (!parts.empty()) {
    // A link whose target does not exist gets a fixed time, so the generated link does not change
    // from run to run.
    parts.back().writeTime = parseTime("2012-06-01T09:00:00");
  }
  platform::shell::VolumeId volume;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(target[0])));
  // When the state lists no drive of this letter, the volume keeps its default values and the link
  // is still made.
  for (const platform::DriveEntry& d : state.drives)
    if (std::toupper(static_cast<unsigned char>(d.letter)) == letter) {
      volume.serial = d.serial;
      volume.label = d.label;
      volume.driveType = static_cast<uint32_t>(d.type);
    }
  return platform::shell::makeFileLink(letter, parts, volume, state.ansiCodePage);
}

// A link to a drive path ("C:\..."), to a path with %VARIABLES% (the expanded path, with the
// environment block), or to a network path ("\\server\share\...").
void makeLink(const ManifestEntry& e, const platform::MachineState& state) {
  auto given = e.field("target");
  if (!given) throw std::runtime_error("link without a target: " + e.path);
  platform::shell::ShellLink link;
  if (given->starts_with("\\\\")) {
    link = platform::shell::makeNetworkLink(*given);
  } else {
    // The link is built from the expanded path, while the text with its variables is stored beside
    // it below, so the link carries both.
    link = makeDriveLink(e, platform::expandEnvironmentStrings(*given), state);
    if (given->find('%') != std::string::npos)
      link.setEnvironmentPath({*given, *given}, state.ansiCodePage);
  }
  link.showCommand = platform::shell::kShowNormal;
  if (auto v = e.field("args")) link.arguments = *v;
  if (auto v = e.field("workdir")) link.workingDir = *v;
  if (auto v = e.field("desc")) link.name = *v;
  if (auto v = e.field("icon")) link.iconLocation = *v;
  if (auto v = e.field("iconindex")) link.iconIndex = std::stoi(*v);
  // Base 0 lets the manifest write the number in decimal or in hex: 0x0641 and 1601 are the same
  // key.
  if (auto v = e.field("hotkey")) link.hotKey = static_cast<uint16_t>(std::stoul(*v, nullptr, 0));
  fs::path p = linuxPathOf(e.path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (platform::shell::writeShellLinkFile(p, link))
    throw std::runtime_error("cannot write link " + e.path);
  applyAttributesAndTimes(e);
}

// Runs an SQL script of the template into a new database. The work happens in a temporary file
// that is renamed at the end, so a failing script leaves no half-filled database at the final
// path.
void makeSqlite(const ManifestEntry& e, const fs::path& templateDir) {
  auto sql = e.field("sql");
  if (!sql) throw std::runtime_error("sqlite entry without sql=: " + e.path);
  if (sql->find("..") != std::string::npos) throw std::runtime_error("bad sql file " + *sql);
  std::string text = readText(templateDir / *sql);
  fs::path p = linuxPathOf(e.path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  fs::path temp = p.string() + ".demo-tmp";
  // SQLite would open a leftover temporary file instead of starting afresh, and the script would
  // then meet its old tables.
  fs::remove(temp, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle has to be
    // closed. Closing a null one does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot create " + e.path);
  }
  char* err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases the buffer it points to.
  std::string message = err ? err : "";
  sqlite3_free(err);
  // The database must be closed before the rename, so SQLite has finished with the file and with
  // any journal named after the temporary path.
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    fs::remove(temp, ec);
    throw std::runtime_error(*sql + ": " + message);
  }
  fs::rename(temp, p, ec);
  if (ec) throw std::runtime_error("cannot write " + e.path);
  applyAttributesAndTimes(e);
}

// A deleted file in the Recycle Bin: Vista and later keep $I (facts) and $R (contents) pairs in
// $Recycle.Bin\<SID>; XP keeps Dc<n>.<ext> files and one INFO2 index in RECYCLER\<SID>.
struct RecycleState {
  // Collected over the entries and written in one go by finishRecycleBin, since XP keeps a single
  // index for the folder.
  std::string info2;  // XP records
  // The last number handed out: n of Dc<n> on XP, and of the default id DEMO<n> on later versions.
  uint32_t count = 0;
};

// The entry's path is where the file lay before it was deleted. Nothing is written there; the path
// goes into the record and lends its extension to the stored file.
void makeRecycled(const ManifestEntry& e, Variant variant, const platform::MachineState& state,
                  RecycleState& recycle) {
  uint64_t size = std::stoull(e.field("size").value_or("0"));
  FileTime deleted = parseTime(e.field("deleted").value_or("2013-01-01"));
  std::string ext;
  size_t dot = e.path.rfind('.');
  // The dot counts only when no backslash follows it, so C:\a.b\file has no extension.
  if (dot != std::string::npos && e.path.find('\\', dot) == std::string::npos)
    ext = e.path.substr(dot);
  const bool sparse = e.field("sparse").has_value();
  auto writeContents = [&](const std::string& path) {
    if (sparse) {
      writeSparseFileAt(path, size);
    } else {
      writeFileAt(path, fillerBytes(size, e.path));
    }
  };
  if (variant == Variant::WinXP) {
    std::string folder = "C:\\RECYCLER\\" + state.userSid;
    uint32_t index = ++recycle.count;
    writeContents(folder + "\\Dc" + std::to_string(index) + ext);
    std::string ansi = platform::toAnsi(e.path);
    // Both paths fill fixed fields, 260 bytes here and 260 UTF-16 units (520 bytes) below. Shorter
    // ones are padded with zeros and longer ones are cut, because each record must have the same
    // length.
    ansi.resize(260, '\0');
    std::string wide = platform::utf8ToUtf16le(e.path);
    wide.resize(520, '\0');
    // The size is stored rounded up to whole 4096-byte clusters: 5000 bytes become 8192, 4096 stay
    // 4096 and 0 stays 0.
    recycle.info2 += ansi + le32(index) + le32(2) + le64(deleted) +
                     le32(static_cast<uint32_t>((size + 4095) / 4096 * 4096)) + wide;
    return;
  }
  // The argument of value_or is evaluated in any case, so the count rises even for an entry with
  // its own id=. If the first entry has one and the second does not, the second is DEMO2.
  std::string id = e.field("id").value_or("DEMO" + std::to_string(++recycle.count));
  std::string folder = "C:\\$Recycle.Bin\\" + state.userSid;
  std::string info;
  // The two zero bytes end the UTF-16 text, and the Windows 10 record counts them as a character.
  std::string wide = platform::utf8ToUtf16le(e.path) + std::string(2, '\0');
  // Windows 10 stores the path with its length: C:\a.txt has 8 characters, so 9 with the
  // terminator. The older form has no length but a fixed 520-byte field, which makes its record
  // 544 bytes.
  if (variant == Variant::Win10) {
    info =
        le64(2) + le64(size) + le64(deleted) + le32(static_cast<uint32_t>(wide.size() / 2)) + wide;
  } else {
    wide.resize(520, '\0');
    info = le64(1) + le64(size) + le64(deleted) + wide;
  }
  writeFileAt(folder + "\\$I" + id + ext, info);
  writeContents(folder + "\\$R" + id + ext);
}

void finishRecycleBin(Variant variant, const platform::MachineState& state,
                      const RecycleState& recycle) {
  // Later versions have already written their facts beside each file, and an XP machine without
  // recycled entries gets no index.
  if (variant != Variant::WinXP || recycle.count == 0) return;
  // The header is 20 bytes. Its 800 is the length of one record from makeRecycled: 260 + 4 + 4 + 8
  // + 4 + 520. A change to the record must change this number too.
  std::string header = le32(5) + le32(0) + le32(0) + le32(800) + le32(0);
  writeFileAt("C:\\RECYCLER\\" + state.userSid + "\\INFO2", header + recycle.info2);
}

// --- the data drive image ---

struct Fat32Layout {
  // readLayout fills these from the boot sector. Positions and lengths are in sectors, except
  // where a name says clusters.
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t fatSectors = 0;
  uint32_t rootCluster = 0;
  uint32_t fsInfoSector = 0;
  // Data clusters are numbered from 2, so valid numbers run from 2 to clusterCount + 1.
  uint32_t clusterCount = 0;
};

//! The toolbar's publisher certificate in the user's TrustedPublisher store, as its installer
//! put it there: self-signed, made afresh with a P-256 key that is thrown away at once.
void addTrustedPublisher() {
  // One deleter with two overloads serves both kinds of pointer, so the key and the certificate
  // are freed on each way out, including the throws.
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Free> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make the publisher's certificate");
  // The X.509 version field counts from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x5A17C3E1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The offset is in seconds from now, so the certificate is valid for 3650 days from the moment
  // the demo is made.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  // This pointer belongs to the certificate: the entries added below change the subject in place,
  // and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("C", "US");
  add("O", "Toolbar Helper Ltd");
  add("CN", "Toolbar Helper Software");
  // Using the subject as issuer is what makes the certificate self-signed. It must follow the
  // additions, because the name is copied as it stands.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last, since the signature covers the fields set above. A result of 0 or less
  // means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("cannot sign the publisher's certificate");
  // The first call with a null output only measures. The second writes the bytes and moves out
  // past them, so der is what is used afterwards.
  const int size = i2d_X509(cert.get(), nullptr);
  std::string der(static_cast<size_t>(size > 0 ? size : 0), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  if (!platform::trust::addCertificate(platform::trust::StoreLocation::CurrentUser,
                                       platform::trust::kStoreTrustedPublisher, der))
    throw std::runtime_error("cannot add the publisher's certificate");
}

// The bytes go through uint8_t because char may be signed, and a byte such as 0x80 would otherwise
// spread its sign into the upper bits. The offset is not checked, so callers must know that it
// lies within the string.
uint32_t rd16(const std::string& b, size_t off) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[off]) |
                               (static_cast<uint8_t>(b[off + 1]) << 8));
}
uint32_t rd32(const std::string& b, size_t off) { return rd16(b, off) | (rd16(b, off + 2) << 16); }
// Overwrites four bytes in place, so the image keeps its length.
void wr32(std::string& b, size_t off, uint32_t v) { b.replace(off, 4, le32(v)); }

// Gives nullopt when the bytes cannot be a usable FAT32 volume. The functions below rely on that
// check before they compute offsets from the fields.
std::optional<Fat32Layout> readLayout(const std::string& img) {
  if (img.size() < 512) return std::nullopt;
  Fat32Layout l;
  l.bytesPerSector = rd16(img, 11);
  l.sectorsPerCluster = static_cast<uint8_t>(img[13]);
  l.reservedSectors = rd16(img, 14);
  l.fatCount = static_cast<uint8_t>(img[16]);
  l.fatSectors = rd32(img, 36);
  l.rootCluster = rd32(img, 44);
  l.fsInfoSector = rd16(img, 48);
  uint32_t totalSectors = rd32(img, 32);
  // Zero fields would break the divisions and offsets below, and a volume larger than its file
  // would lead reads past the end.
  if (l.bytesPerSector < 512 || l.sectorsPerCluster == 0 || l.fatCount == 0 || l.fatSectors == 0 ||
      static_cast<uint64_t>(totalSectors) * l.bytesPerSector > img.size())
    return std::nullopt;
  uint64_t dataStart = l.reservedSectors + static_cast<uint64_t>(l.fatCount) * l.fatSectors;
  if (dataStart >= totalSectors) return std::nullopt;
  // For example, 81920 sectors with 32 reserved, two FATs of 630 sectors and one sector per
  // cluster leave 81920 - 1292 = 80628 clusters.
  l.clusterCount = static_cast<uint32_t>((totalSectors - dataStart) / l.sectorsPerCluster);
  uint64_t fatEntries = static_cast<uint64_t>(l.fatSectors) * l.bytesPerSector / 4;
  // A cluster without a FAT entry cannot be used, so the count is capped by the table. The first
  // two entries belong to no cluster: 630 sectors of 512 bytes hold 80640 entries, enough for
  // 80638 clusters.
  l.clusterCount = static_cast<uint32_t>(std::min<uint64_t>(l.clusterCount, fatEntries - 2));
  return l;
}

// The byte offset of a cluster's 4-byte entry in one copy of the FAT. With 32 reserved sectors,
// FATs of 630 sectors and 512-byte sectors, cluster 5 in copy 1 is at (32 + 630) * 512 + 20 =
// 338964.
size_t fatOffset(const Fat32Layout& l, uint32_t copy, uint32_t cluster) {
  return (static_cast<size_t>(l.reservedSectors) + static_cast<size_t>(copy) * l.fatSectors) *
             l.bytesPerSector +
         static_cast<size_t>(cluster) * 4;
}

// Callers change the whole image in memory and store it here at the end, so a check that throws
// earlier leaves the file as it was.
void writeBytes(const fs::path& image, const std::string& bytes) {
  if (platform::writeFileAtomically(image, bytes))
    throw std::runtime_error("cannot write " + image.string());
}

// Sets the next-free hint of the FSInfo sector, so the next file written starts there.
void setNextFreeHint(const fs::path& image, uint32_t cluster) {
  std::string img = readText(image);
  auto l = readLayout(img);
  if (!l) throw std::runtime_error("not a FAT32 image: " + image.string());
  // The hint is the four bytes at offset 492 of the FSInfo sector. With FSInfo in sector 1 of 512
  // bytes, that is byte 1004 of the image.
  size_t off = static_cast<size_t>(l->fsInfoSector) * l->bytesPerSector + 492;
  // The sector number comes from the image itself, so the position is tested before anything is
  // written there.
  if (off + 4 > img.size()) throw std::runtime_error("FSInfo outside the image");
  wr32(img, off, cluster);
  writeBytes(image, img);
}

// The damage: the volume's dirty flags (boot sector and FAT entry 1) and a chain of clusters
// that are allocated in the FAT but belong to no file.
void plantDamage(const fs::path& image, uint32_t lostFirst, uint32_t lostCount) {
  std::string img = readText(image);
  auto l = readLayout(img);
  // Cluster numbers below 2 belong to no data, and the last lost cluster, lostFirst + lostCount -
  // 1, may be at most clusterCount.
  if (!l || lostFirst < 2 || lostCount == 0 || lostFirst + lostCount >= l->clusterCount + 2)
    throw std::runtime_error("cannot plant damage in " + image.string());
  // The flag of the boot sector and of its backup copy, so the two still agree.
  const size_t backup = static_cast<size_t>(rd16(img, 50)) * l->bytesPerSector;
  // The backup is touched only if it lies within the reserved sectors; otherwise the write would
  // land in the FAT or in data. A backup number of 0 sets the same bit of the same sector twice,
  // which changes nothing.
  for (size_t bs : {size_t{0}, backup})
    if (bs + 0x41 < img.size() &&
        (bs == 0 || bs < static_cast<size_t>(l->reservedSectors) * l->bytesPerSector))
      img[bs + 0x41] = static_cast<char>(static_cast<uint8_t>(img[bs + 0x41]) | 0x01);
  // Each copy of the FAT gets the same changes, so the lost chain is the damage and not a
  // difference between the copies.
  for (uint32_t copy = 0; copy < l->fatCount; ++copy) {
    size_t e1 = fatOffset(*l, copy, 1);
    // This flag works the other way round from the boot sector's: the bit is set on a cleanly
    // closed volume, so clearing it marks the volume dirty.
    wr32(img, e1, rd32(img, e1) & ~0x08000000u);
    for (uint32_t i = 0; i < lostCount; ++i) {
      uint32_t c = lostFirst + i;
      // The upper four bits of a FAT32 entry are reserved, and the lower 28 are zero for a free
      // cluster. Because the image is still in memory here, the throw leaves the file unchanged.
      if (rd32(img, fatOffset(*l, copy, c)) & 0x0FFFFFFF)
        throw std::runtime_error("lost chain would overwrite a used cluster");
      // Each entry points to the next cluster and the last holds the end mark. For 3 clusters from
      // 100: 100 to 101, 101 to 102, and 102 ends the chain.
      wr32(img, fatOffset(*l, copy, c), i + 1 < lostCount ? c + 1 : 0x0FFFFFFF);
    }
  }
  writeBytes(image, img);
}

// Reads a drive description: one "<op> <words>" a line, "#" comments. Calls line for each; a
// line it answers false for is refused, naming the file and the line.
void readDescription(const fs::path& description, const std::string& text,
                     const std::function<bool(const std::string&, std::istringstream&)>& line) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    // Blank lines and comments are counted too, so the number in the message is the line number in
    // the file.
    ++lineNo;
    std::string t(platform::trimText(raw));
    if (t.empty() || t[0] == '#') continue;
    std::istringstream words(t);
    std::string op;
    words >> op;
    // The callback gets the stream just behind the operation word and reads its own arguments from
    // there. Exceptions it throws pass through without the file and line added.
    if (!line(op, words))
      throw std::runtime_error(description.string() + ":" + std::to_string(lineNo) + ": " + t);
  }
}

// The data drive from data/demo/D-drive.txt: "size <MiB>", "label <text>", "serial <hex>",
// "file <path> <bytes>", "delete <path>", "hint <cluster>", "lost <first> <count>", "dirty".
void makeDataDrive(const fs::path& root, const fs::path& description, bool damage) {
  fs::path image = root / "images" / "D.img";
  fs::path staging = root / "run" / "demo-staging";
  std::error_code ec;
  // Clears what an interrupted earlier run may have left.
  fs::remove_all(staging, ec);
  fs::create_directories(staging);
  fs::create_directories(image.parent_path());
  // These values hold unless the description names others before the volume is formatted.
  uint32_t sizeMiB = 40;
  std::string label = "DATA";
  std::string serial = "1A2B3C4D";
  bool formatted = false;
  std::optional<std::pair<uint32_t, uint32_t>> lost;
  // Formatting waits for the first line that needs the volume, so that size, label and serial can
  // be gathered first. Those lines must therefore stand above the first file or hint line.
  auto format = [&] {
    if (formatted) return;
    // mkfs.fat with -C creates the image itself and refuses a file that already exists.
    fs::remove(image, ec);
    // The size is given in blocks of 1024 bytes, so 40 MiB is 40960. With one sector per cluster,
    // a small volume still has the many clusters that FAT32 needs.
    run({"mkfs.fat", "-C", "-F", "32", "-s", "1", "-n", label, "-i", serial, image.string(),
         std::to_string(sizeMiB * 1024)});
    formatted = true;
  };
  readDescription(
      description, readText(description), [&](const std::string& op, std::istringstream& words) {
        if (op == "size") {
          // FAT32 needs at least 65525 clusters. At one 512-byte sector each, 34 MiB gives 69632
          // sectors before the FATs are taken off.
          if (!(words >> sizeMiB) || sizeMiB < 34 || sizeMiB > 512) return false;
        } else if (op == "label") {
          words >> label;
        } else if (op == "serial") {
          words >> serial;
        } else if (op == "file") {
          std::string path;
          uint64_t bytes = 0;
          // Words are split at white space, so a path here cannot contain a space. A single file
          // may have up to 64 MiB.
          if (!(words >> path >> bytes) || path.find("..") != std::string::npos ||
              bytes > (64u << 20))
            return false;
          format();
          // One staging name is reused, since each file is copied into the image before the next
          // one is written.
          fs::path local = staging / "f";
          writeBytes(local, fillerBytes(bytes, path));
          // For the mtools programs, "::" names the image given with -i.
          std::string dest = "::/" + path;
          // Folders on the way are made first; mmd fails for one that exists.
          for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) {
            // A failure is swallowed because it is the usual answer for a folder that exists. If
            // the folder really could not be made, the mcopy below fails and ends the run.
            try {
              run({"mmd", "-D", "s", "-i", image.string(), "::/" + path.substr(0, s)});
            } catch (const std::runtime_error&) {
            }
          }
          run({"mcopy", "-o", "-i", image.string(), local.string(), dest});
        } else if (op == "delete") {
          std::string path;
          if (!(words >> path)) return false;
          // Frees the file's clusters at this point of the script, so the order of file and delete
          // lines shapes which clusters later files take.
          run({"mdel", "-i", image.string(), "::/" + path});
        } else if (op == "hint") {
          uint32_t cluster = 0;
          if (!(words >> cluster)) return false;
          format();
          // Takes effect at this point of the script: it steers where the next file lines begin,
          // not the earlier ones.
          setNextFreeHint(image, cluster);
        } else if (op == "lost") {
          uint32_t first = 0, count = 0;
          if (!(words >> first >> count)) return false;
          // Only remembered here and planted after all lines are done, so the tools still work on
          // an undamaged volume. A second lost line replaces the first.
          lost = {first, count};
        } else if (op == "dirty") {
          // planted together with the lost chain
        } else {
          return false;
        }
        return true;
      });
  // Makes the volume when no line needed it; does nothing if it is already formatted.
  format();
  fs::remove_all(staging, ec);
  if (damage && lost) plantDamage(image, lost->first, lost->second);
}

// --- the system drive's sector view ---

// The NTFS image of a drive that names both a folder and an image, from the folder's files and
// data/demo/<L>-drive.txt: "size <MiB>", "fragmented <Windows path>" (a file of the folder that
// the image holds in pieces, one fragment per cluster).
void makeSectorView(const fs::path& root, const platform::DriveEntry& drive,
                    const fs::path& description, Variant variant,
                    const platform::MachineState& ms) {
  // Placeholders are filled as in the manifest, so a fragmented line can name a file under
  // {PROFILE} whatever the variant.
  const std::string text =
      fillManifestPlaceholders(readText(description), variant, ms.userProfile, ms.userSid);
  uint32_t sizeMiB = 128;
  std::vector<fs::path> fragmented;
  const fs::path folder = root / drive.folder;
  readDescription(description, text, [&](const std::string& op, std::istringstream& words) {
    if (op == "size") return words >> sizeMiB && sizeMiB >= 16 && sizeMiB <= 4096;
    if (op != "fragmented") return false;
    std::string path;
    // Takes the whole rest of the line after the blanks, so the path may contain spaces.
    std::getline(words >> std::ws, path);
    std::error_code ec;
    const auto file = platform::toLinuxPath(path, ec);
    if (!file) return false;
    // The image is filled with paths relative to the drive's folder. A file outside it gives a
    // path that begins with "..", and the line is refused.
    const fs::path relative = file->lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || !fs::is_regular_file(*file, ec))
      return false;
    fragmented.push_back(relative);
    return true;
  });
  const fs::path image = root / drive.image;
  std::error_code ec;
  fs::create_directories(image.parent_path(), ec);
  // Starting from no file gives an image of zeros at the new size, with nothing of an earlier one
  // in it.
  fs::remove(image, ec);
  run({"truncate", "-s", std::to_string(sizeMiB) + "M", image.string()});
  // A plain file has no disk geometry that mkntfs could ask for, so sector size, partition start,
  // heads and sectors per track are given. The sectors are 512 bytes and the clusters 4096.
  std::vector<std::string> mkntfs = {"mkntfs", "-F", "-Q",  "-q", "-s", "512", "-p",
                                     "2048",   "-H", "255", "-S", "63", "-c",  "4096"};
  if (!drive.label.empty()) mkntfs.insert(mkntfs.end(), {"-L", drive.label});
  // The device argument goes last, after the optional label.
  mkntfs.push_back(image.string());
  run(mkntfs, true);
  const uint64_t free = fillNtfsImage(folder, image, fragmented);
  setNtfsSerial(image, drive.serial);
  // The drive's sizes are the image's, so that every answer about C: (free space in bytes and in
  // clusters, the engine's volume) agrees.
  const std::error_code written =
      platform::Machine::current()->update([&](platform::MachineState& s) {
        for (platform::DriveEntry& d : s.drives) {
          if (d.letter != drive.letter) continue;
          // The size in bytes, so 128 MiB is stored as 134217728.
          d.totalBytes = uint64_t{sizeMiB} << 20;
          d.freeBytes = free;
        }
      });
  if (written) throw std::runtime_error("cannot write machine.json: " + written.message());
}

}  // namespace

// When a name occurs twice, the first value wins. The result is a copy, so it stays valid without
// the entry.
std::optional<std::string> ManifestEntry::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

// Case does not matter. Each name that variantName returns is accepted here and leads back to the
// same variant.
std::optional<Variant> variantFromName(std::string_view name) {
  std::string n = platform::toLowerAscii(name);
  if (n == "win7" || n == "7") return Variant::Win7;
  if (n == "xp" || n == "winxp") return Variant::WinXP;
  if (n == "win10" || n == "10") return Variant::Win10;
  return std::nullopt;
}

// The result is also the name of the variant's folder under "variants" in the template, so
// changing it means renaming that folder.
std::string variantName(Variant variant) {
  switch (variant) {
    case Variant::WinXP:
      return "xp";
    case Variant::Win10:
      return "win10";
    case Variant::Win7:
      break;
  }
  return "win7";
}

fs::path defaultTemplateDir() {
  // A variable that is set but empty counts as not set, and the folder compiled into the program
  // is used.
  if (const char* env = std::getenv("NIMBREL_DEMO_TEMPLATE"); env && *env) return env;
  return NIMBREL_DEMO_TEMPLATE_DIR;
}

// Puts the folders of the chosen Windows in place of the {NAME} marks, so one manifest serves the
// variants although XP keeps its profile folders elsewhere. A mark that is not known here stays in
// the text.
std::string fillManifestPlaceholders(std::string_view text, Variant variant,
                                     const std::string& userProfile, const std::string& userSid) {
  std::string out(text);
  const bool xp = variant == Variant::WinXP;
  const std::string allUsers = xp ? "C:\\Documents and Settings\\All Users" : "C:\\ProgramData";
  const std::string appData = userProfile + (xp ? "\\Application Data" : "\\AppData\\Roaming");
  const std::string localAppData =
      userProfile + (xp ? "\\Local Settings\\Application Data" : "\\AppData\\Local");
  replaceAll(out, "{PROFILE}", userProfile);
  replaceAll(out, "{SID}", userSid);
  replaceAll(out, "{APPDATA}", appData);
  replaceAll(out, "{LOCALAPPDATA}", localAppData);
  replaceAll(out, "{TEMP}", xp ? userProfile + "\\Local Settings\\Temp" : localAppData + "\\Temp");
  replaceAll(out, "{INETCACHE}",
             xp ? userProfile + "\\Local Settings\\Temporary Internet Files"
                : localAppData + "\\Microsoft\\Windows\\Temporary Internet Files");
  replaceAll(out, "{COOKIES}",
             xp ? userProfile + "\\Cookies" : appData + "\\Microsoft\\Windows\\Cookies");
  replaceAll(out, "{STARTMENU}",
             xp ? userProfile + "\\Start Menu" : appData + "\\Microsoft\\Windows\\Start Menu");
  replaceAll(out, "{COMMONSTARTMENU}",
             allUsers + (xp ? "\\Start Menu" : "\\Microsoft\\Windows\\Start Menu"));
  replaceAll(out, "{PICTURES}", userProfile + (xp ? "\\My Documents\\My Pictures" : "\\Pictures"));
  replaceAll(out, "{DESKTOP}", userProfile + "\\Desktop");
  // The folder that holds the profiles is the parent of the user's own: C:\Users\Demo gives
  // C:\Users, and so C:\Users\Public\Desktop.
  const std::string profiles = userProfile.substr(0, userProfile.rfind('\\'));
  replaceAll(out, "{COMMONDESKTOP}", xp ? allUsers + "\\Desktop" : profiles + "\\Public\\Desktop");
  replaceAll(out, "{SENDTO}",
             xp ? userProfile + "\\SendTo" : appData + "\\Microsoft\\Windows\\SendTo");
  replaceAll(out, "{RECENT}",
             xp ? userProfile + "\\Recent" : appData + "\\Microsoft\\Windows\\Recent");
  replaceAll(out, "{DOCUMENTS}", userProfile + (xp ? "\\My Documents" : "\\Documents"));
  replaceAll(out, "{PF32}",
             variant == Variant::WinXP ? "C:\\Program Files" : "C:\\Program Files (x86)");
  replaceAll(out, "{PF}", "C:\\Program Files");
  return out;
}

// Turns the text into entries in the order of its lines and throws at the first bad one. Kinds are
// checked here, but a field's meaning only when the entry is made.
std::vector<ManifestEntry> parseManifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t(platform::trimText(line));
    if (t.empty() || t[0] == '#') continue;
    // Split on " | " that is not escaped as "\|".
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
        // Both characters are kept, because the value is still escaped at this stage: text=x\|y
        // stays one part, and unescape later makes x|y of it.
        cur += "\\|";
        ++i;
      } else if (t[i] == '|') {
        parts.emplace_back(platform::trimText(cur));
        cur.clear();
      } else {
        cur += t[i];
      }
    }
    // The last part has no separator behind it. A line that ends in "|" yields an empty part,
    // which is refused below when it is a field.
    parts.emplace_back(platform::trimText(cur));
    auto bad = [&](const std::string& why) {
      return std::runtime_error("manifest line " + std::to_string(lineNo) + ": " + why);
    };
    if (parts.size() < 2 || parts[1].empty()) throw bad("expected kind | path");
    ManifestEntry e;
    e.kind = parts[0];
    e.path = parts[1];
    static const char* kinds[] = {"file", "dir", "lnk", "sqlite", "recycle", "pe"};
    if (std::find(std::begin(kinds), std::end(kinds), e.kind) == std::end(kinds) &&
        !BrowserCaches::Handles(e.kind))
      throw bad("unknown kind " + e.kind);
    for (size_t i = 2; i < parts.size(); ++i) {
      // Splits at the first equals sign, so a value such as a URL may contain more of them. An
      // empty value is allowed, an empty name is not.
      size_t eq = parts[i].find('=');
      if (eq == std::string::npos || eq == 0) throw bad("expected name=value: " + parts[i]);
      e.fields.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// An image that cannot be read gives an empty chain, the same answer as a file that is not found.
std::vector<uint32_t> fat32RootFileChain(const fs::path& image, std::string_view name83) {
  try {
    return fat32RootFileChainOfBytes(readText(image), name83);
  } catch (const std::runtime_error&) {
    return {};
  }
}

// The name is in the form of a folder entry: 11 characters, padded with spaces and without the
// dot, as in "README  TXT". The result lists the file's clusters in order; it is empty for a
// missing file and for an empty one, which has no first cluster.
std::vector<uint32_t> fat32RootFileChainOfBytes(const std::string& img, std::string_view name83) {
  std::vector<uint32_t> chain;
  auto l = readLayout(img);
  if (!l || name83.size() != 11) return chain;
  const size_t clusterBytes = static_cast<size_t>(l->sectorsPerCluster) * l->bytesPerSector;
  const size_t dataStart =
      (l->reservedSectors + static_cast<size_t>(l->fatCount) * l->fatSectors) * l->bytesPerSector;
  auto next = [&](uint32_t c) { return rd32(img, fatOffset(*l, 0, c)) & 0x0FFFFFFF; };
  // A free entry and the end mark both fall outside this range, so testing a cluster number is
  // enough to end a walk.
  auto valid = [&](uint32_t c) { return c >= 2 && c < l->clusterCount + 2; };
  // Walk the root folder's clusters for the entry.
  uint32_t firstOfFile = 0;
  // Bounds the walk by the number of clusters, so a chain that loops back on itself still ends.
  // The last loop below does the same with the length of the chain.
  size_t guard = 0;
  for (uint32_t c = l->rootCluster; valid(c) && !firstOfFile && guard++ < l->clusterCount;
       c = next(c)) {
    // The data area begins with cluster 2, hence the subtraction.
    size_t off = dataStart + static_cast<size_t>(c - 2) * clusterBytes;
    if (off + clusterBytes > img.size()) break;
    for (size_t e = off; e + 32 <= off + clusterBytes; e += 32) {
      // A zero first byte means that no entries follow in this folder.
      if (img[e] == '\0') break;
      // Entries with this attribute value hold pieces of a long name, not a file, so their bytes
      // must not be compared as a short name.
      if (static_cast<uint8_t>(img[e + 11]) == 0x0F) continue;
      if (img.compare(e, 11, name83) == 0) {
        // The first cluster is stored in two halves: the high 16 bits at offset 20 and the low
        // ones at offset 26.
        firstOfFile = (rd16(img, e + 20) << 16) | rd16(img, e + 26);
        break;
      }
    }
  }
  for (uint32_t c = firstOfFile; valid(c) && chain.size() < l->clusterCount; c = next(c))
    chain.push_back(c);
  return chain;
}

namespace {

// Removes what a folder holds, and keeps the folder (it may be the caller's working folder).
void emptyFolder(const fs::path& folder) {
  std::error_code ec;
  // The names are collected first, because removing entries while the iterator is open could
  // disturb the listing.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
  if (ec) throw std::runtime_error("cannot list " + folder.string());
  for (const fs::path& entry : entries) {
    fs::remove_all(entry, ec);  // a link is removed itself, never followed
    if (ec) throw std::runtime_error("cannot remove " + entry.string());
  }
}

}  // namespace

// Returns true when it made a machine and false when one was there and was kept. Other outcomes
// throw, and once the guard below is set up, a throw also clears the folder.
bool makeDemoMachine(const fs::path& root, const MakeOptions& options) {
  std::error_code ec;
  // machine.json is the sign that a folder holds a machine. Without it, a folder that is not empty
  // is refused, even with recreate set.
  if (fs::exists(root / "machine.json", ec)) {
    if (!options.recreate) return false;
    // Only a machine folder is emptied, never a link to one or any other folder.
    if (fs::is_symlink(root, ec))
      throw std::runtime_error("refusing to remove a link: " + root.string());
    emptyFolder(root);
  } else if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
    throw std::runtime_error(root.string() + " holds files but no machine; refusing to use it");
  }
  // A machine that could not be made whole is not left behind, where the next run would keep it.
  const bool madeFolder = !fs::exists(root, ec);
  struct Undo {
    const fs::path& root;
    bool madeFolder;
    bool done = false;
    ~Undo() {
      if (done) return;
      // The machine is let go before its files are deleted. Release, declared later, has run by
      // then if it was reached; for earlier failures this call does the work.
      platform::Machine::setCurrent(nullptr);
      // A destructor that throws while another exception is on its way would end the program, so
      // nothing may escape from here.
      try {
        std::error_code ec;
        fs::remove(root / "machine.json", ec);
        emptyFolder(root);
        if (madeFolder) fs::remove(root, ec);
      } catch (...) {
        // What cannot be removed stays; machine.json goes first, so it is never kept as made.
      }
    }
  } undo{root, madeFolder};
  const fs::path& tpl = options.templateDir;
  const fs::path variantDir = tpl / "variants" / variantName(options.variant);

  // machine.json: the template's state with the variant's changes merged in.
  nlohmann::json state = nlohmann::json::parse(readText(tpl / "machine.json"));
  // The patch merges object by object: a null removes a key, and an array replaces the old one as
  // a whole. A variant without this file uses the template's state as it is.
  if (fs::exists(variantDir / "machine.json"))
    state.merge_patch(nlohmann::json::parse(readText(variantDir / "machine.json")));
  platform::MachineState ms = state.get<platform::MachineState>();
  fs::create_directories(root);
  // The file is written from ms, the same state the steps below work with, so the two agree.
  if (platform::writeFileAtomically(root / "machine.json", nlohmann::json(ms).dump(2) + "\n"))
    throw std::runtime_error("cannot write machine.json");
  if (options.variant == Variant::WinXP)
    fs::create_directories(root / "drives" / "C" / "Documents and Settings");

  platform::createMachineFromTemplate(root);  // the skeleton and the base hives, for this state
  // Done before the manifest is written, while the folders to be dropped are still empty.
  removeForeignSkeleton(root / "drives" / "C", ms.os);
  // From here on the helpers that take Windows paths and no root act on this machine.
  platform::Machine::setCurrent(platform::Machine::open(root));
  struct Release {
    // No machine stays current after this function, whether it succeeds or throws.
    ~Release() { platform::Machine::setCurrent(nullptr); }
  } release;

  // Registry: the template's additions, the 64-bit keys, then the variant's changes.
  std::vector<fs::path> regFiles;
  // The order is that of import, so a value set again by a later file replaces the earlier one.
  // The template's files must exist; those of the variant are optional.
  for (const char* name : {"SYSTEM.reg", "SOFTWARE.reg", "NTUSER.reg", "UsrClass.reg"})
    regFiles.push_back(tpl / "registry" / name);
  if (ms.os.is64Bit) regFiles.push_back(tpl / "registry" / "wow64.reg");
  for (const char* name : {"SYSTEM.reg", "SOFTWARE.reg", "NTUSER.reg", "UsrClass.reg"})
    if (fs::exists(variantDir / name)) regFiles.push_back(variantDir / name);
  for (const fs::path& file : regFiles) {
    std::string text = readText(file);
    // The path is escaped because it lands within quoted .reg strings, where C:\Program Files must
    // read C:\\Program Files.
    replaceAll(text, "{{PF32}}",
               regEscape(ms.os.is64Bit ? "C:\\Program Files (x86)" : "C:\\Program Files"));
    text = platform::fillTemplatePlaceholders(text, ms);
    std::string error;
    if (long rc = platform::importRegText(text, &error); rc != 0)
      throw std::runtime_error(file.string() + ": " +
                               (error.empty() ? "error " + std::to_string(rc) : error));
  }
  addTrustedPublisher();
  // One flush after the last import and the certificate writes the finished hives to disk.
  if (platform::flushRegistry() != 0) throw std::runtime_error("cannot write the hives");

  // Files, links, databases and the Recycle Bin.
  std::string manifest = readText(tpl / "files.txt");
  // The variant's lines come after the template's, so a file named in both ends up as the variant
  // wants it. The newline keeps the two texts apart when the first does not end in one. Line
  // numbers in error messages count through the joined text.
  if (fs::exists(variantDir / "files.txt")) manifest += "\n" + readText(variantDir / "files.txt");
  manifest = fillManifestPlaceholders(manifest, options.variant, ms.userProfile, ms.userSid);
  RecycleState recycle;
  // Gives the cache writer the same filler, file writing and attribute helpers that the other
  // entries use.
  BrowserCaches caches(ManifestWriter{
      [](uint64_t size, std::string_view seed) { return fillerBytes(size, seed); },
      [](const std::string& path, std::string_view bytes) { writeFileAt(path, bytes); },
      [](const ManifestEntry& e, const std::string&) { applyAttributesAndTimes(e); }});
  std::vector<ManifestEntry> links;
  // The whole manifest is parsed before the first entry is made, so a bad line stops the run
  // before any of its files are written.
  for (const ManifestEntry& e : parseManifest(manifest)) {
    if (e.kind == "file") {
      makeFile(e);
    } else if (e.kind == "pe") {
      makePe(e);
    } else if (e.kind == "dir") {
      std::error_code dec;
      fs::create_directories(linuxPathOf(e.path), dec);
      applyAttributesAndTimes(e);
    } else if (e.kind == "lnk") {
      links.push_back(e);  // after the files, so links record their targets' facts
    } else if (e.kind == "sqlite") {
      makeSqlite(e, tpl);
    } else if (e.kind == "recycle") {
      makeRecycled(e, options.variant, ms, recycle);
    } else if (BrowserCaches::Handles(e.kind)) {
      caches.Add(e);
    }
  }
  // The index files cover all entries of a cache, so this must follow the last Add.
  caches.Finish();
  for (const ManifestEntry& e : links) makeLink(e, ms);
  // Writes the index of the XP records gathered in the loop above.
  finishRecycleBin(options.variant, ms, recycle);

  if (fs::exists(tpl / "D-drive.txt"))
    makeDataDrive(root, tpl / "D-drive.txt", options.plantDamage);
  // A drive seen twice: its folder for the file tools, its image for the sector tools, written
  // last from the folder's files.
  for (const platform::DriveEntry& drive : ms.drives) {
    // Drives with only a folder or only an image need no second view.
    if (drive.folder.empty() || drive.image.empty()) continue;
    const fs::path description = tpl / (std::string(1, drive.letter) + "-drive.txt");
    if (!fs::exists(description))
      throw std::runtime_error("drive " + std::string(1, drive.letter) +
                               ": names an image but the template has no " +
                               description.filename().string());
    makeSectorView(root, drive, description, options.variant, ms);
  }
  // Set after the last step that can throw; until then, leaving the function removes what was
  // made.
  undo.done = true;
  return true;
}

}  // namespace nimbrel::demo
