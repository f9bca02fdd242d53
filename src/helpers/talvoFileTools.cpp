/*
 * Looks up Windows folders, file data, drives and local file times, and reshapes path texts for
 * display or storage. Questions about the machine go to the platform layer, and failures mostly
 * come back as an empty text, 0, false or the unchanged input. The functions with a sysnative
 * variant try the given path first and the replaced one second, on 64-bit Windows. Versions,
 * shortcuts and renames are forwarded to the helper classes. The state kept here is the file type
 * name source, which typeNameMutex guards.
 */
#include "helpers/talvoFileTools.h"

#include <mutex>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolFileRemoveAndRenameHelpers.h"
#include "helpers/talvoFileToolVersionHelpers.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/environment.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

std::mutex& typeNameMutex() {
  // A local static is built on first use, and that is thread-safe, so the mutex works even when
  // called while other globals are still being built.
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared source, so the caller must hold typeNameMutex while using
// it.
FileTypeNameSource& typeNameSource() {
  static FileTypeNameSource source;
  return source;
}

// The candidates are tried in order, so their order is the preference. The drive root at the end
// gives callers a usable folder text even when none exists.
std::string firstExistingFolder(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (platform::directoryExists(c)) return IncludeTrailingBackslashW(c);
  }
  return "c:\\";
}

// Every "System32" of path replaced by "sysnative", compared case-insensitively.
std::string withSysnative(std::string_view path) {
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t pos = platform::ifind(path, "System32", from);
    if (pos == std::string_view::npos) break;
    out.append(path.substr(from, pos - from));
    out += "sysnative";
    // Skips the 8 characters of "System32" in the source text; the inserted name is not searched
    // again.
    from = pos + 8;
  }
  out.append(path.substr(from));
  return out;
}

// A folder of that name does not count, which is why the attributes are tested as well.
bool existsAsFile(std::string_view path) {
  auto info = platform::fileInfo(path);
  return info && (info->attributes & platform::fileattr::Directory) == 0;
}

// Byte offsets of the code-point boundaries of text (0 and text.size() included).
std::vector<size_t> codePointBoundaries(std::string_view text) {
  std::vector<size_t> out{0};
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte of a UTF-8 sequence tells its length, so "aé" gives 0, 1, 3. A stray byte
    // counts as one character and a sequence cut off at the end is clipped to the text, so the
    // loop advances each time and the last offset is text.size().
    size_t len = lead < 0x80             ? 1
                 : (lead & 0xE0) == 0xC0 ? 2
                 : (lead & 0xF0) == 0xE0 ? 3
                 : (lead & 0xF8) == 0xF0 ? 4
                                         : 1;
    i = std::min(text.size(), i + len);
    out.push_back(i);
  }
  return out;
}

}  // namespace

std::string GetFontsFolder() { return GetSpecialFolderPath(platform::csidl::Fonts); }

std::string GetCommonDataFolder() {
  std::string common = GetSpecialFolderPath(platform::csidl::CommonAppData);
  if (common.empty()) return "talvo\\";  // the format "%0:stalvo\" on no folder
  return IncludeTrailingBackslashW(common) + "talvo\\";
}

std::string GetTempResourcesFolder() {
  if (CommonDataFolder().empty()) return {};
  std::string folder = CommonDataFolder() + "TempResources\\";
  // The folder is not created here; an empty text tells the caller that it does not exist.
  return platform::directoryExists(folder) ? folder : std::string();
}

std::string GetCommonLibPath() {
  std::string programFiles(platform::trimText(GetSpecialFolderPath(platform::csidl::ProgramFiles)));
  if (programFiles.empty()) return {};
  return IncludeTrailingBackslashW(programFiles) + "talvo\\common\\Lib\\";
}

std::string GetTempFolder() { return platform::tempPath(); }

void AddTempFolders(std::vector<std::string>& list) {
  // The list is appended to, not cleared, and the machine-wide folder is added only with
  // administrator rights.
  list.push_back(GetTempFolder());
  if (HasAdminRights()) list.push_back(ExpandEnvironmentVars("%SystemRoot%\\TEMP"));
}

std::string GetWindowsFolder() {
  std::string windows = platform::windowsDirectory();
  if (!windows.empty()) return IncludeTrailingBackslashW(windows);
  return firstExistingFolder({"c:\\windows", "c:\\winnt"});
}

std::string GetSystemFolder() {
  // The system folder is asked for only when the Windows folder is known; otherwise the fixed
  // candidates below decide.
  std::string system =
      platform::windowsDirectory().empty() ? std::string() : platform::systemDirectory();
  if (!system.empty()) return IncludeTrailingBackslashW(system);
  return firstExistingFolder(
      {"c:\\windows\\system", "c:\\windows\\system32", "c:\\winnt\\system32", "c:\\winnt\\system"});
}

std::string GetNativeSystemFolder() {
  // Sysnative is the alias through which a 32-bit process reaches the 64-bit System32 folder. It
  // is offered from Vista on, so other systems get the plain system folder.
  if (IsVistaOrLater() && IsWindows64Bit()) return GetWindowsFolder() + "Sysnative\\";
  return GetSystemFolder();
}

std::string GetWow64SystemFolder() {
  // SysWOW64 holds the 32-bit system files of a 64-bit Windows; a 32-bit Windows has a single
  // system folder.
  if (IsWindows64Bit()) return GetWindowsFolder() + "SysWOW64\\";
  return GetSystemFolder();
}

bool FindFileData(std::string_view path, TWin32FindData& data) {
  platform::FileFinder finder(path, platform::FindOptions{true});
  return finder.next(data);
}

int64_t LocalTimeBiasMinutes() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.timeZoneBiasMinutes; });
}

std::optional<platform::FileTime> FileTimeToLocalFileTime(platform::FileTime fileTime) {
  // The overload with a bias lets a caller that converts many times look the bias up once.
  return FileTimeToLocalFileTime(fileTime, LocalTimeBiasMinutes());
}

std::optional<platform::FileTime> FileTimeToLocalFileTime(platform::FileTime fileTime,
                                                          int64_t biasMinutes) {
  constexpr auto kLimit = static_cast<uint64_t>(INT64_MAX);
  // File times count units of 100 ns, so a minute is 60 * 10000000 of them. The bias is UTC minus
  // local time: a bias of -60 adds 36000000000 units, one hour.
  const int64_t shift = biasMinutes * 60 * 10000000LL;
  const auto magnitude = static_cast<uint64_t>(shift >= 0 ? shift : -shift);
  if (fileTime > kLimit) return std::nullopt;
  if (shift >= 0) {
    // The range is tested before each calculation because unsigned arithmetic would wrap to a
    // distant date instead of failing.
    if (fileTime < magnitude) return std::nullopt;
    return fileTime - magnitude;
  }
  if (fileTime > kLimit - magnitude) return std::nullopt;
  return fileTime + magnitude;
}

TDateTime FileTimeToLocalDateTime(platform::FileTime fileTime) {
  return FileTimeToLocalDateTime(fileTime, LocalTimeBiasMinutes());
}

TDateTime FileTimeToLocalDateTime(platform::FileTime fileTime, int64_t biasMinutes) {
  const auto local = FileTimeToLocalFileTime(fileTime, biasMinutes);
  if (!local) return 0;
  TDateTimeParts parts = DecodeDateTime(FileTimeToDateTime(*local));
  if (parts.year < 1980 || parts.year > 2107) return 0;  // outside what a DOS date can hold
  // DOS times store seconds in steps of two, so 13:05:37.480 becomes 13:05:36.
  parts.second &= ~1;
  parts.millisecond = 0;
  return EncodeDateTime(parts).value_or(0);
}

bool GetFileCreationTimeAndSize(std::string_view path, TDateTime& time, uint64_t& size) {
  // Both results are cleared first, so they hold 0 rather than old values when the file is not
  // found.
  time = 0;
  size = 0;
  auto info = platform::fileInfo(path);
  if (!info) return false;
  time = FileTimeToLocalDateTime(info->creationTime);
  size = info->size;
  return true;
}

uint64_t GetFileSize64(std::string_view path) { return GetFileSize64ByFind(path); }

uint64_t GetFileSize64ByFind(std::string_view path) {
  TWin32FindData data;
  // A size of 0 stands for an empty file as well as for a path that is not found.
  return FindFileData(path, data) ? data.size : 0;
}

bool IsDirectory(std::string_view path) {
  uint32_t attributes = platform::fileAttributes(path);
  // The value for a failed query is ruled out first, so that its bits are not read as a folder
  // flag.
  return attributes != platform::fileattr::Invalid &&
         (attributes & platform::fileattr::Directory) != 0;
}

bool IsFolderEmpty(std::string_view folder) {
  platform::FileFinder finder(IncludeTrailingBackslashW(folder) + "*.*");
  TWin32FindData data;
  // True means that the finder gave no entry, which does not by itself tell an empty folder from
  // one that cannot be listed.
  return !finder.next(data);
}

void SetFileTypeNameSource(FileTypeNameSource source) {
  std::lock_guard lock(typeNameMutex());
  typeNameSource() = std::move(source);
}

std::string GetFileTypeName(std::string_view path, bool useFallback) {
  // Folders are answered before the extension is looked at, so a folder named "data.txt" is still
  // a folder.
  if (IsDirectory(path)) return "File folder";
  std::string name = platform::winFileName(path);
  size_t dot = name.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  FileTypeNameSource source;
  {
    // The source is copied under the lock and called after its release, so a slow source does not
    // block other threads and one that calls SetFileTypeNameSource does not deadlock.
    std::lock_guard lock(typeNameMutex());
    source = typeNameSource();
  }
  std::string typeName = source && !extension.empty() ? source(extension) : std::string();
  // The fallback's format: the extension without its dot, upper-cased, then " File" (just
  // " File" for a name without one).
  if (typeName.empty() && useFallback) {
    typeName = platform::toUpper(extension.empty() ? extension : extension.substr(1)) + " File";
  }
  return typeName;
}

bool FileExistsWithSysnative(std::string_view path) {
  if (existsAsFile(path)) return true;
  return IsWindows64Bit() && existsAsFile(withSysnative(path));
}

bool DeleteFileWithSysnative(std::string_view path) {
  // deleteFile gives an error code, so no error means success. Any failure, not just a missing
  // file, leads to the second attempt.
  if (!platform::deleteFile(path)) return true;
  return IsWindows64Bit() && !platform::deleteFile(withSysnative(path));
}

bool PathExistsNoRedirect(std::string_view path, bool noRedirect) {
  void* old = nullptr;
  // The revert below runs only when this call succeeded, which keeps the two calls paired around
  // the lookup.
  bool disabled = noRedirect && DisableWow64Redirection(old);
  TWin32FindData data;
  bool found = FindFileData(path, data);
  if (disabled) RevertWow64Redirection(old);
  return found;
}

bool IsDriveReady(char driveLetter) {
  std::error_code ec;
  // The presence of an answer counts, not its value, so a full drive is still ready.
  return platform::diskFreeSpace(std::string(1, driveLetter) + ":\\", ec).has_value();
}

bool DisableWow64Redirection(void*& oldValue) {
  // No redirection is switched here: the old value becomes null and the result tells whether
  // Windows is 64-bit.
  oldValue = nullptr;
  return IsWindows64Bit();
}

bool RevertWow64Redirection(void* /*oldValue*/) { return IsWindows64Bit(); }

std::string ExpandEnvironmentVars(std::string_view text) {
  // An exception during the expansion gives back the text as it came, so callers need no handler
  // for it.
  try {
    return platform::expandEnvironmentStrings(text);
  } catch (...) {
    return std::string(text);
  }
}

std::string ExpandEnvironmentVarsLong(std::string_view text) {
  std::string expanded = ExpandEnvironmentVars(text);
  // UTF-16 never takes more units than UTF-8 takes bytes.
  if (expanded.size() > 32767 && platform::toUtf16(expanded).size() > 32767)
    return std::string(text);
  return expanded;
}

std::string UnExpandEnvironmentVars(std::string_view path) {
  try {
    return platform::unexpandEnvironmentStrings(path).value_or(std::string(path));
  } catch (...) {
    return std::string(path);
  }
}

std::string IncludeTrailingBackslashW(std::string_view path) {
  std::string out(path);
  // An empty path becomes "\", the root of the current drive, so callers such as GetCommonLibPath
  // test for an empty folder first. A trailing forward slash still gets a backslash.
  if (out.empty() || out.back() != '\\') out += '\\';
  return out;
}

int AverageCharTextWidth(std::string_view text) {
  // There is one boundary more than there are characters, hence the minus 1; five characters give
  // a width of 35.
  return static_cast<int>(codePointBoundaries(text).size() - 1) * 7;
}

std::string CompactPathToWidth(const TextWidthFn& measure, int width, std::string_view path) {
  if (width <= 8) return " ";
  const TextWidthFn& fits = measure ? measure : TextWidthFn(AverageCharTextWidth);
  auto bounds = codePointBoundaries(path);
  // The cut is made at a character boundary, so a multi-byte character is not split.
  if (bounds.size() - 1 > 259) path = path.substr(0, bounds[259]);
  if (fits(path) <= width) return std::string(path);
  size_t slash = path.find_last_of('\\');
  std::string_view fileName = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash != std::string_view::npos) {
    // Cut the folder part back, keeping "\<file name>" whole.
    std::string_view folder = path.substr(0, slash);
    auto folderBounds = codePointBoundaries(folder);
    // Goes from the whole folder down to nothing, so the first candidate that fits keeps the most.
    // With 7 per character and width 105, "C:\Data\Reports\a.txt" (147) becomes "C:\Dat...\a.txt",
    // 15 characters. Decrementing inside the condition lets the unsigned index reach 0 without
    // wrapping.
    for (size_t k = folderBounds.size(); k-- > 0;) {
      std::string candidate =
          std::string(folder.substr(0, folderBounds[k])) + "...\\" + std::string(fileName);
      if (fits(candidate) <= width) return candidate;
    }
  }
  // Even "...\<file name>" is too wide: shorten the file name itself.
  std::string prefix = slash == std::string_view::npos ? "" : "...\\";
  auto nameBounds = codePointBoundaries(fileName);
  for (size_t k = nameBounds.size(); k-- > 0;) {
    std::string candidate = prefix + std::string(fileName.substr(0, nameBounds[k])) + "...";
    if (fits(candidate) <= width) return candidate;
  }
  // The last resort is returned without a comparison, so it can be wider than the requested width.
  return "...";
}

bool GetLogicalDriveLetters(std::string& letters, int& count) {
  uint32_t mask = platform::logicalDrives();
  count = 0;
  if (mask == 0) return false;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 is drive A, so a mask of 0x0C appends "CD" and counts 2. The letters are added to the
    // caller's text, while count starts again from 0.
    if ((mask & (1u << i)) != 0) {
      letters += static_cast<char>('A' + i);
      ++count;
    }
  }
  return true;
}

void GetDrivesOfTypes(std::vector<std::string>* list, const std::set<platform::DriveType>& types,
                      bool clearFirst) {
  Assert(list != nullptr, "Assertion failure");
  // Keeps a null list from being used should Assert return.
  if (list == nullptr) return;
  if (clearFirst) list->clear();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = std::string(1, letter) + ":\\";
    // Each letter is tested in turn, so the roots are appended in alphabetical order.
    if (types.count(platform::driveType(root)) != 0) list->push_back(root);
  }
}

std::string GetFileVersionText(std::string_view fileName) {
  return TtalvoFileToolVersionHelpers::GetFileVersionStr(fileName);
}

bool GetShortcutInfo(std::string_view linkFileName, TShellLinkInfo& info) {
  return TtalvoFileToolShortcutHelpers::GetShortcutInformation(linkFileName, info);
}

bool RenameFileOrFolder(std::string_view oldName, std::string_view newName) {
  return TtalvoFileToolFileRenameHelpers::talvoRenameFileW(oldName, newName);
}

}  // namespace nimbrel
