/*
 * Answers where browsers and Outlook keep their data and whether they run, using the registry, the
 * user's shell folders, Firefox's profiles.ini and the process list. Folder functions build on one
 * another and pass an empty text down the chain: when userFolder finds nothing, the profile folder
 * is empty and so is the cache folder made from it. For Firefox, profileFolders reads the one
 * profiles.ini and hands its bytes to ParseFirefoxProfilesIni, which resolves relative entries
 * against the base it is given. The running checks all end in IsProgramRunning. No result is kept
 * between calls.
 */
#include "tools/privacy/PrivacyCleanerBrowserHelpers.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {
namespace {

constexpr std::string_view kFirefoxKey = "SOFTWARE\\Mozilla\\Mozilla Firefox";
constexpr std::string_view kChromeUpdateKey =
    "Software\\Google\\Update\\Clients\\{8A69D345-D564-463c-AFF1-A69D9E530F96}";
constexpr std::string_view kChromeAppPath =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr std::string_view kSafariKey = "SOFTWARE\\Apple Computer, Inc.\\Safari";
constexpr std::string_view kOfficeKey = "Software\\Microsoft\\Office";
// These three are CSIDL folder numbers, passed to GetSpecialFolderPath through userFolder.
constexpr int kRoamingAppData = 26;
constexpr int kLocalAppData = 28;
constexpr int kInternetCache = 32;

// A well-known folder of the user with a trailing backslash; empty when the shell has none.
std::string userFolder(int csidl) {
  std::string folder = GetSpecialFolderPath(csidl);
  // An empty folder is returned as it is, so that callers can test for it before they append a
  // subfolder; otherwise a missing folder could turn into a path that looks real.
  return folder.empty() ? folder : IncludeTrailingBackslashW(folder);
}

// The views Firefox's keys are looked for in: native first, then the 32-bit view.
std::vector<bool> firefoxViews() {
  // The flag is the use64 argument of readText. On 32-bit Windows there is one view, so one pass
  // is enough.
  if (IsWindows64Bit()) return {true, false};
  return {false};
}

// A text value as it stands (not trimmed), when it exists.
std::optional<std::string> readText(HKEY root, std::string_view key, std::string_view name,
                                    bool use64) {
  // The existence test keeps a missing value (nullopt) apart from one that exists but is empty.
  // Callers that try several registry views move on only for the first case.
  if (!RegistryValueExists(root, key, name, use64)) return std::nullopt;
  std::string value;
  ReadRegistryString(key, name, root, value, use64, "");
  return value;
}

// TIniFile.ReadInteger's reading of a number: decimal, or hexadecimal after "$" or "0x".
std::optional<int64_t> iniInteger(std::string_view text) {
  // The sign and the base prefix come off first because from_chars accepts neither a plus sign nor
  // a prefix. "$1F" gives 31, "-0x10" gives -16.
  int base = 10;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it can't use, so the end must be the end of the text:
  // "12a" gives no number rather than 12. An empty text and a number too large for int64_t give
  // none either.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Keys stay in file order and may repeat; a lookup returns the first one.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  //! The first value of a key (any case), as the profile functions read it.
  std::optional<std::string> value(std::string_view key) const {
    for (const auto& [k, v] : values)
      if (platform::iequals(k, key)) return v;
    return std::nullopt;
  }
};

// The sections of an INI text in file order; a section named twice is one section.
std::vector<IniSection> parseIni(std::string_view text) {
  std::vector<IniSection> sections;
  // Points into sections. A push_back may move the elements, so the pointer is set again right
  // after each one and must not be kept across another.
  IniSection* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(platform::trimText(text.substr(pos, end - pos)));
    // For a last line without a line feed, end is the text size, so pos goes one past it and the
    // loop ends.
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // Without a closing bracket the name runs to the end of the line: "[Profile0" and
      // "[Profile0]" both take 8 characters from index 1 and give "Profile0".
      const std::string name(platform::trimText(
          line.substr(1, (close == std::string::npos ? line.size() : close) - 1)));
      auto it = std::find_if(sections.begin(), sections.end(),
                             [&](const IniSection& s) { return platform::iequals(s.name, name); });
      if (it == sections.end()) {
        sections.push_back({name, {}});
        current = &sections.back();
      } else {
        current = &*it;
      }
      continue;
    }
    const size_t eq = line.find('=');
    // Lines ahead of the first section header and lines without "=" are dropped. Only the first
    // "=" splits, so "Path=a=b" has the value "a=b".
    if (current == nullptr || eq == std::string::npos) continue;
    std::string value(platform::trimText(line.substr(eq + 1)));
    // A value between double quotes loses them.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    current->values.emplace_back(platform::trimText(line.substr(0, eq)), std::move(value));
  }
  return sections;
}

bool profileFolders(std::vector<std::string>* list, const std::string& base) {
  if (list == nullptr) return false;
  // Clearing before the first early return means that a failure never leaves folders of an earlier
  // call in the list.
  list->clear();
  const std::string ini = GetFirefoxProfilesIniPath();
  if (ini.empty() || base.empty()) return false;
  std::error_code ec;
  auto bytes = platform::readWholeFile(ini, ec);
  if (!bytes) return false;
  *list = ParseFirefoxProfilesIni(*bytes, base, platform::Machine::current()->state().ansiCodePage);
  return !list->empty();
}

}  // namespace

std::vector<std::string> ParseFirefoxProfilesIni(std::string_view text, const std::string& base,
                                                 uint32_t codePage) {
  std::string utf8(text);
  // A byte order mark left in place would stand before the first "[", and that line would not be
  // recognised as a section header.
  if (utf8.size() >= 3 && utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) utf8.erase(0, 3);
  // Text that does not read back as UTF-8 is in the ANSI code page.
  if (platform::toUtf8(platform::toUtf16(utf8)) != utf8) utf8 = platform::fromAnsi(utf8, codePage);
  std::vector<std::string> folders;
  for (const IniSection& section : parseIni(utf8)) {
    if (!platform::istartsWith(section.name, "profile")) continue;
    std::string path = section.value("Path").value_or("");
    if (path.empty()) continue;
    // Slashes are turned before the search for ".." below, which splits at backslashes only;
    // "a/../b" would pass it otherwise.
    std::replace(path.begin(), path.end(), '/', '\\');
    path = IncludeTrailingBackslashW(path);
    bool climbs = false;
    // The loop relies on the trailing backslash added above: find then always has a hit, and start
    // ends at path.size(). Without it, end + 1 would wrap to 0 and the loop would start over. Only
    // a whole component equal to ".." counts, so "a..b" is kept.
    for (size_t start = 0; start < path.size();) {
      const size_t end = path.find('\\', start);
      if (path.compare(start, end - start, "..") == 0) climbs = true;
      start = end + 1;
    }
    if (climbs) continue;
    // A missing or unreadable IsRelative counts as 0, and the path is then used as written. With
    // base "C:\U\Firefox\", Path=Profiles/x and IsRelative=1 give "C:\U\Firefox\Profiles\x\".
    const auto relative = iniInteger(section.value("IsRelative").value_or("0"));
    if (relative && *relative != 0) path = base + path;
    folders.push_back(std::move(path));
  }
  return folders;
}

std::string GetFirefoxProfilesIniPath() {
  const std::string roaming = userFolder(kRoamingAppData);
  return roaming.empty() ? roaming : roaming + "Mozilla\\Firefox\\profiles.ini";
}

bool GetFirefoxProfileFolders(std::vector<std::string>* list) {
  const std::string roaming = userFolder(kRoamingAppData);
  // An empty base makes profileFolders return false, so no relative profile path is ever returned
  // without a folder in front.
  return profileFolders(list, roaming.empty() ? roaming : roaming + "Mozilla\\Firefox\\");
}

bool GetFirefoxLocalProfileFolders(std::vector<std::string>* list) {
  const std::string local = userFolder(kLocalAppData);
  // The profile names still come from the roaming profiles.ini; only the base differs. Absolute
  // entries therefore come out the same as in GetFirefoxProfileFolders.
  return profileFolders(list, local.empty() ? local : local + "Mozilla\\Firefox\\");
}

std::string GetFirefoxVersion() {
  for (bool view : firefoxViews()) {
    // Without a "(" find returns npos, and substr then takes the whole text. "3.6.12 (en-US)"
    // gives "3.6.12 " with its blank. A value that exists ends the search even when it is empty.
    if (auto v = readText(HKEY_LOCAL_MACHINE, kFirefoxKey, "CurrentVersion", view))
      return v->substr(0, v->find('('));
  }
  return {};
}

bool IsFirefox3OrLater() {
  const std::string version = GetFirefoxVersion();
  const size_t dot = version.find('.');
  if (dot == std::string::npos) return false;
  // Trimming matters because iniInteger rejects blanks. "3.6" is cut to "3" and passes; "2.0" does
  // not.
  return iniInteger(platform::trimText(version.substr(0, dot))).value_or(0) >= 3;
}

std::string GetFirefoxExePath() {
  for (bool view : firefoxViews()) {
    auto version = readText(HKEY_LOCAL_MACHINE, kFirefoxKey, "CurrentVersion", view);
    if (!version) continue;
    // Uses the whole version text, not the shortened one from GetFirefoxVersion, because the
    // subkey carries the full name. If this view has no usable PathToExe, the loop goes on with
    // the next view.
    const std::string main = std::string(kFirefoxKey) + "\\" + *version + "\\Main";
    if (auto path = readText(HKEY_LOCAL_MACHINE, main, "PathToExe", view);
        path && !platform::trimText(*path).empty())
      return *path;
  }
  return {};
}

bool IsFirefoxRunning() {
  const std::string exe = GetFirefoxExePath();
  return !exe.empty() && platform::fileExists(exe) && IsProgramRunning(exe);
}

bool IsChromeInstalled() {
  return RegistryKeyExists(HKEY_CURRENT_USER, kChromeUpdateKey, false) ||
         RegistryKeyExists(HKEY_LOCAL_MACHINE, kChromeUpdateKey, false) ||
         RegistryKeyExists(HKEY_LOCAL_MACHINE, kChromeUpdateKey, true);
}

std::string GetChromeExePath() {
  std::string path;
  ReadRegistryString(kChromeAppPath, "", HKEY_LOCAL_MACHINE, path, IsWindows64Bit(), "");
  return path;
}

bool IsChromeRunning() {
  const std::string exe = GetChromeExePath();
  // When the registered file exists, its answer is final: a Chrome started from another folder
  // does not count. The search by file name is only for a missing or outdated registration.
  if (!exe.empty() && platform::fileExists(exe)) return IsProgramRunning(exe);
  return IsProgramRunning("Chrome.exe");
}

std::string GetChromeDefaultProfileFolder() {
  const std::string local = userFolder(kLocalAppData);
  return local.empty() ? local : local + "Google\\Chrome\\User Data\\Default\\";
}

std::string GetChromeCacheFolder() {
  const std::string profile = GetChromeDefaultProfileFolder();
  return profile.empty() ? profile : profile + "Cache\\";
}

bool IsSafariInstalled() {
  try {
    TtalvoRegistry reg(KEY_READ, false);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // The order matters: ValueExists asks about the key that OpenKeyReadOnly has just opened.
    return reg.OpenKeyReadOnly(kSafariKey) && reg.ValueExists("BrowserExe");
  } catch (...) {
    return false;
  }
}

bool IsWindows10() { return GetOSVersion() == TOSVersion::osWin10; }
bool IsEdgeRunning() { return IsProgramRunning("MicrosoftEdgeCP.exe"); }
bool IsOperaRunning() { return IsProgramRunning("Opera.exe"); }

bool FindOutlookSecurityKey(std::string& key) {
  key.clear();
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(kOfficeKey)) return false;
  std::vector<std::string> versions;
  reg.GetKeyNames(versions);
  reg.CloseKey();
  // The subkeys are not checked for looking like a version number; one without Outlook\Security
  // below it is simply passed over.
  for (const std::string& version : versions) {
    const std::string security = std::string(kOfficeKey) + "\\" + version + "\\Outlook\\Security";
    if (RegistryKeyExists(HKEY_CURRENT_USER, security, false)) {
      key = security;
      return true;
    }
  }
  return false;
}

bool IsOutlookInstalled() {
  std::string key;
  return FindOutlookSecurityKey(key);
}

std::string GetOutlookStandardTempFolder() {
  const std::string cache = userFolder(kInternetCache);
  return cache.empty() ? cache : cache + "Content.Outlook\\";
}

bool IsStandardOutlookTempFolder(const std::string& path) {
  return platform::iequals(path, GetOutlookStandardTempFolder());
}

std::string GetParentFolder(const std::string& path) {
  if (path.empty() || path.back() != '\\') return path;
  const std::string withoutSlash = path.substr(0, path.size() - 1);
  // "C:\A\B\" loses its last backslash and is cut after the one at index 4, giving "C:\A\". The
  // colon is a separator too, so "C:\" gives "C:". A name with no separator left gives an empty
  // text.
  const size_t slash = withoutSlash.find_last_of("\\:");
  return slash == std::string::npos ? std::string() : withoutSlash.substr(0, slash + 1);
}

std::string GetOutlookSecureTempFolder() {
  std::string key;
  if (!FindOutlookSecurityKey(key)) return {};
  std::string folder;
  ReadRegistryString(key, "OutlookSecureTempFolder", HKEY_CURRENT_USER, folder, false, "");
  if (folder.empty() || !platform::directoryExists(folder)) return {};
  // The parent is tested first, so a subfolder directly inside Content.Outlook yields the whole
  // standard folder, not just itself. Both comparisons need the registry text to end with a
  // backslash, since the standard folder does.
  if (IsStandardOutlookTempFolder(GetParentFolder(folder))) return GetOutlookStandardTempFolder();
  if (IsStandardOutlookTempFolder(folder)) return folder;
  return {};
}

bool IsProgramRunning(std::string_view program) {
  const bool byPath = program.find('\\') != std::string_view::npos;
  // Both sides of a path comparison are normalised, so different spellings of one path match; a
  // path that can't be normalised is compared as it stands.
  const std::string wanted =
      byPath ? platform::normalizeWinPath(program).value_or(std::string(program))
             : std::string(program);
  for (const platform::ProcessEntry& p : platform::machineProcesses()) {
    if (p.pid == 0 || p.imagePath.empty()) continue;  // not a valid process
    if (byPath) {
      if (platform::iequals(platform::normalizeWinPath(p.imagePath).value_or(p.imagePath), wanted))
        return true;
    } else if (platform::iequals(platform::winFileName(p.imagePath), wanted)) {
      return true;
    }
  }
  return false;
}

}  // namespace nimbrel
