/*
 * Installs and removes the program. An install checks the embedded payload against its digests,
 * swaps the new program in, clears an older stand-alone installation and then writes the shortcut,
 * registry entries and uninstaller copy; an uninstall takes files, keys and tasks away again.
 * Order matters: the swap comes before any removal, so a program that cannot be replaced leaves
 * the older installation whole, and the survey reads its registry values before they are deleted.
 * The steps share the log file name and the RebootRequired flag, and most failures are collected
 * or logged instead of stopping the sequence.
 */
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <openssl/evp.h>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolFileRemoveAndRenameHelpers.h"
#include "helpers/talvoFileToolShortcutHelpers.h"
#include "helpers/talvoFileToolVersionHelpers.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoNBLRegistryHelper.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvoWindowTools.h"
#include "platform/atomic_file.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/pe/version_note.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/RVLConfig.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoMarketingLinkThread.h"
#include "products/ravelininstall/talvoProductComponentHelpers.h"
#include "products/ravelininstall/talvoRVLFileTools.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "products/ravelininstall/talvoResourceBrandingHelper.h"

namespace nimbrel {

namespace {

using std::chrono::milliseconds;
using H = TRVLInstallUninstallHelper;
using NBL = TtalvoNBLRegistryHelper;

// Passed to the registry helpers that take a view, so that what the install writes and what a
// later step looks up or deletes are found in the same view.
constexpr bool kView64 = false;
constexpr const char* kTrue = "True";
constexpr const char* kFalse = "False";

const char* boolText(bool value) { return value ? kTrue : kFalse; }

// The list is empty until SetRVLCommandLine has run, so a switch looked up before that counts as
// absent.
std::vector<std::string>& commandLine() {
  static std::vector<std::string> arguments;
  return arguments;
}

// A null progress is allowed, which lets the sequences mark their steps without a check at each
// place.
void step(ItalvoRVLInstallUninstallProgress* progress) {
  if (progress) progress->Step(0, 0, "");
}

// One row of a language table.
struct LanguageRow {
  uint32_t lcid;
  // The text is borrowed, not owned, so the table it comes from has to outlive the row.
  const char* shortName;
};

// The partner table, searched first.
constexpr LanguageRow kPartnerLanguages[] = {
    {0x040C, "fr"},    {0x080C, "fr"},    {0x2C0C, "fr"},    {0x0C0C, "fr"},    {0x240C, "fr"},
    {0x300C, "fr"},    {0x3C0C, "fr"},    {0x140C, "fr"},    {0x340C, "fr"},    {0x180C, "fr"},
    {0x380C, "fr"},    {0xE40C, "fr"},    {0x200C, "fr"},    {0x280C, "fr"},    {0x100C, "fr"},
    {0x1C0C, "fr"},    {0x0411, "ja"},    {0x0413, "nl"},    {0x0813, "nl"},    {0x0407, "de"},
    {0x0C07, "de"},    {0x1407, "de"},    {0x1007, "de"},    {0x0807, "de"},    {0x0C0A, "es"},
    {0x040A, "es"},    {0x2C0A, "es"},    {0x400A, "es"},    {0x340A, "es"},    {0x240A, "es"},
    {0x140A, "es"},    {0x1C0A, "es"},    {0x300A, "es"},    {0x440A, "es"},    {0x100A, "es"},
    {0x480A, "es"},    {0x580A, "es"},    {0x080A, "es"},    {0x4C0A, "es"},    {0x180A, "es"},
    {0x3C0A, "es"},    {0x280A, "es"},    {0x500A, "es"},    {0x540A, "es"},    {0x380A, "es"},
    {0x200A, "es"},    {0x0410, "it"},    {0x0810, "it"},    {0x0416, "pt-BR"}, {0x0816, "pt-BR"},
    {0x0412, "ko"},    {0x0804, "zh-cn"}, {0x1004, "zh-cn"}, {0x0C04, "zh-cn"}, {0x1404, "zh-cn"},
    {0x0404, "zh-tw"},
};

// Searches the half-open range from begin to end and stops at the first match, so an earlier row
// wins over a later one with the same id. On failure shortName keeps what it held, which lets the
// caller try another table.
bool searchLanguages(uint32_t lcid, const LanguageRow* begin, const LanguageRow* end,
                     std::string& shortName) {
  for (const LanguageRow* row = begin; row != end; ++row) {
    // The ids are logged in decimal: the row 0x0407 shows up as 1031.
    InstallLog("SetupLanguageProperties : Checking whether " + std::to_string(lcid) + " = " +
               std::to_string(row->lcid) + ".");
    if (row->lcid == lcid) {
      shortName = row->shortName;
      InstallLog("SetupLanguageProperties : LCIDs match, current lang short name = \"" + shortName +
                 "\".");
      return true;
    }
  }
  return false;
}

// The bytes are compared as unsigned, so UTF-8 bytes from 0x80 up pass. As a signed char they
// would be negative and count as lying below 0x20.
bool hasControlCharacter(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// An empty text stays empty instead of becoming a lone backslash, which would name the root of the
// current drive. Callers that append a folder name to an empty result therefore get a relative
// path.
std::string withBackslash(std::string text) {
  if (!text.empty() && text.back() != '\\') text += '\\';
  return text;
}

std::array<uint16_t, 4> programVersion(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    auto note = platform::pe::readFileVersionNote(std::filesystem::path(path));
    if (!note || !note->fixed) return {};
    // Each 32-bit half packs two parts, the high word first: a fileVersionMS of 0x0001000C gives 1
    // and 12.
    return {static_cast<uint16_t>(note->fixed->fileVersionMS >> 16),
            static_cast<uint16_t>(note->fixed->fileVersionMS & 0xFFFF),
            static_cast<uint16_t>(note->fixed->fileVersionLS >> 16),
            static_cast<uint16_t>(note->fixed->fileVersionLS & 0xFFFF)};
  }
  return TtalvoFileToolVersionHelpers::GetFileVersionNumbers(path);
}

std::string versionText(const std::array<uint16_t, 4>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

// Runs a command of the installer to its end and logs its exit code.
void runLogged(std::string_view routine, std::string_view commandLineText) {
  // Blocks until the command has ended, so the commands of one routine run strictly one after
  // another. A command that does not start or ends with an error is only logged; the caller learns
  // nothing of it and goes on.
  platform::ProcessOptions options;
  options.showMode = platform::showmode::Hide;
  uint32_t lastError = 0;
  auto process = platform::Process::start("", commandLineText, options, &lastError);
  const std::string line(commandLineText);
  if (!process) {
    InstallLog(std::string(routine) + " : \"" + line + "\" did not start, error " +
               std::to_string(lastError) + ".");
    return;
  }
  InstallLog(std::string(routine) + " : \"" + line + "\" ended with exit code " +
             std::to_string(process->wait()) + ".");
}

// The same log file name switch as the removal of older installations makes.
class TLogFileSwitch {
 public:
  // The initializer copies the current name before the body overwrites the shared string. The
  // destructor puts it back on each way out, including the early return when the product is not
  // installed and an exception.
  explicit TLogFileSwitch(std::string name) : saved_(InstallLogFileName()) {
    InstallLogFileName() = std::move(name);
  }
  ~TLogFileSwitch() { InstallLogFileName() = saved_; }
  // Not copyable, since a second object would restore the name a second time, possibly over one
  // set in between.
  TLogFileSwitch(const TLogFileSwitch&) = delete;
  TLogFileSwitch& operator=(const TLogFileSwitch&) = delete;

 private:
  // Has to be a copy: InstallLogFileName returns a reference to the very string that is being
  // replaced.
  std::string saved_;
};

// Key paths compared without the leading backslash and case.
bool sameKey(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '\\') a.remove_prefix(1);
  while (!b.empty() && b.front() == '\\') b.remove_prefix(1);
  while (!a.empty() && a.back() == '\\') a.remove_suffix(1);
  while (!b.empty() && b.back() == '\\') b.remove_suffix(1);
  // Backslashes at both ends are gone by now, so "\Software\talvo\Nimbrel" equals
  // "software\talvo\nimbrel\". Two empty paths count as equal.
  return platform::iequals(a, b);
}

// A gate in front of a recursive delete: an empty path and one that IsMakerProductKey does not
// admit are left alone. Callers get no result, so only the log tells a kept key from a removed
// one.
void deleteKeyTreeLogged(std::string_view key) {
  if (key.empty()) return;
  if (!IsMakerProductKey(key)) {
    InstallLog("Keeping Registry Key HKLM \"" + std::string(key) +
               "\": it lies outside the maker's keys.");
    return;
  }
  InstallLog("Removing Registry Key HKLM \"" + std::string(key) + "\" and all its children.");
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", key);
}

// The parts of a key path between its backslashes.
std::vector<std::string> keyParts(std::string_view key) {
  std::vector<std::string> parts;
  // Empty parts are dropped, so leading, trailing and doubled backslashes make no difference. For
  // "A\B" the first round takes A from 0 to 1, the second finds no backslash, uses the size 3 as
  // the end and takes B; at is then 4 and the loop stops.
  for (size_t at = 0; at <= key.size();) {
    const size_t end = std::min(key.find('\\', at), key.size());
    if (end > at) parts.emplace_back(key.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Empties the user's key below parts but for keep: the keys on the way to keep lose their values
// and their other subkeys, keep stays whole.
void pruneUserKeyKeeping(const std::vector<std::string>& parts,
                         const std::vector<std::string>& keep) {
  // The path ends in a backslash after the loop, so a child's name can be appended directly
  // further down.
  std::string path;
  for (const std::string& part : parts) path += part + "\\";
  std::vector<std::string> values, keys;
  {
    TtalvoRegistry reg(false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    // A key that cannot be opened is left as it is, together with its subkeys.
    if (!reg.OpenKey(path, false)) return;
    // All names are collected before the first delete, because deleting during an enumeration by
    // index shifts the entries that follow. The key is closed at the end of the block, before its
    // subkeys are deleted or entered.
    reg.GetValueNames(values);
    reg.GetKeyNames(keys);
    for (const std::string& value : values) reg.DeleteValue(value);
    reg.CloseKey();
  }
  for (const std::string& key : keys) {
    std::vector<std::string> child = parts;
    child.push_back(key);
    // A child is on the way when its path is a leading part of keep or keep itself, ignoring case.
    // With keep A\B\C, the child A\B is entered, A\X is deleted whole, and A\B\C, being as long as
    // keep, is neither deleted nor entered.
    const bool onTheWay =
        child.size() <= keep.size() && std::equal(child.begin(), child.end(), keep.begin(),
                                                  [](const std::string& a, const std::string& b) {
                                                    return platform::iequals(a, b);
                                                  });
    if (!onTheWay)
      DeleteRegistryKeyTree("HKEY_CURRENT_USER", path + key);
    else if (child.size() < keep.size())
      pruneUserKeyKeeping(child, keep);
  }
}

// Deletes the user's key tree; the startup entries the user turned off stay when they lie below
// it (with the keys on the way to them).
void deleteUserKeyTreeKeepingDisabled(std::string_view key) {
  const auto parts = keyParts(key);
  const auto keep = keyParts(rvl::kDisabledStartupKey);
  // Only a true parent of the kept key counts. When key is the kept key itself or lies elsewhere,
  // the plain delete at the end takes the whole tree.
  const bool below =
      parts.size() < keep.size() && std::equal(parts.begin(), parts.end(), keep.begin(),
                                               [](const std::string& a, const std::string& b) {
                                                 return platform::iequals(a, b);
                                               });
  // When the user has turned nothing off, there is no key to protect and the tree can go in one
  // call.
  if (below && RegistryKeyExists(HKEY_CURRENT_USER, rvl::kDisabledStartupKey, false)) {
    InstallLog(std::string("Keeping the disabled startup entries \"") + rvl::kDisabledStartupKey +
               "\".");
    pruneUserKeyKeeping(parts, keep);
    return;
  }
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", key);
}

// The jobs of the older task scheduler that start a file of the product.
const std::vector<std::string>& atJobFileNames() {
  static const std::vector<std::string> names = {
      "Nimbrel.exe", "uninstrvl.exe", "NBLDownloader.exe", "nblststr.lnk", "nbllnch.lnk"};
  return names;
}

// Deletes, one by one and by number, the jobs of "at" that start a file of the product.
void removeProductAtJobs(std::string_view routine) {
  // The listing is taken once and the jobs are deleted from that snapshot. A failed "at" does not
  // end the routine: whatever lines it printed are searched, and without a matching line nothing
  // is deleted.
  const platform::CommandResult listing = platform::runCommand("at");
  InstallLog(std::string(routine) + " : \"at\" ended with exit code " +
             std::to_string(listing.exitCode) + ".");
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    bool ours = false;
    // The name may stand anywhere in the line, since the command of a job comes after its number,
    // day and time and may hold a full path.
    for (const std::string& name : atJobFileNames())
      if (platform::ifind(line, name) != std::string::npos) ours = true;
    if (!ours) continue;
    std::istringstream words(line);
    // The first word made of digits only is taken as the job number, because a status word can
    // stand before it. A time such as "10:00" holds a colon and does not qualify. The break keeps
    // later numbers, such as days or arguments, from being taken for jobs.
    for (std::string token; words >> token;) {
      if (token.find_first_not_of("0123456789") != std::string::npos) continue;
      runLogged(routine, "cmd.exe /C at " + token + " /delete");
      break;
    }
  }
}

// Gives lower-case hex, the form ExpectedResourceDigest brings its digests into. A failed digest
// gives an empty text, which is why the callers refuse an empty expected digest before they
// compare: two empty texts would otherwise match.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // High half of the byte first, so 0x2F becomes "2f".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

// The flag ok is needed because an unreadable file and an empty one both give an empty string.
std::string readHostFile(const std::string& path, bool& ok) {
  std::error_code ec;
  auto bytes = platform::readFileBytes(path, ec);
  ok = bytes.has_value();
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

void SetRVLCommandLine(std::vector<std::string> arguments) { commandLine() = std::move(arguments); }

const std::vector<std::string>& RVLCommandLine() { return commandLine(); }

// Asks the partner table, then the product's table, and falls back to "en", so each id gets an
// answer. An id found in both tables takes the partner's name: 0x0816 gives "pt-BR" whatever the
// product's table says.
std::string LanguageShortNameForLCID(uint32_t lcid) {
  std::string shortName;
  if (searchLanguages(lcid, std::begin(kPartnerLanguages), std::end(kPartnerLanguages), shortName))
    return shortName;
  InstallLog("SetupLanguageProperties : Current LCID = " + std::to_string(lcid) +
             " not located in custom Parvell list, checking against talvo list.");
  // Copied into the same row type so that one search with its logging serves both tables. The rows
  // are needed only until the name has been copied into shortName.
  std::vector<LanguageRow> product;
  for (const auto& row : LanguageTable()) product.push_back({row.LocaleId, row.Code});
  if (searchLanguages(lcid, product.data(), product.data() + product.size(), shortName))
    return shortName;
  shortName = "en";
  InstallLog("SetupLanguageProperties : Current LCID = " + std::to_string(lcid) +
             " not located in custom Parvell or talvo list, setting current lang short name to \"" +
             shortName + "\"");
  return shortName;
}

// DeleteValuesNaming looks for these as parts of a text and minds the case, so the bare "Nimbrel"
// also catches longer names and folder paths that contain it.
const std::vector<std::string>& NBLProgramNames() {
  static const std::vector<std::string> names = {"Nimbrel.exe", "Nimbrel", "uninstrvl.exe",
                                                 "NBLDownloader.exe"};
  return names;
}

// ---- Start-up --------------------------------------------------------------------------------

bool H::IsUninstaller(std::string_view exeName) {
  // The program's own name decides first, so a copy that bears the uninstaller's name needs no
  // switch. Under any other name the exact switch "/uninstall" makes the same file act as the
  // uninstaller.
  if (platform::iequals(platform::winFileName(exeName), rvl::kUninstallerName)) return true;
  // Covers a host path, whose parts are separated by slashes: the text after the last one is
  // compared.
  const std::string name(exeName);
  if (auto slash = name.find_last_of('/');
      slash != std::string::npos &&
      platform::iequals(name.substr(slash + 1), rvl::kUninstallerName))
    return true;
  std::string value;
  return CommandLineSwitchExists("/uninstall", value, true);
}

// Stops at the first argument that matches. An exact match compares the whole argument and leaves
// value empty; otherwise the switch may stand anywhere in the argument and value receives what
// follows it, so "/bi=7" searched for "/bi=" gives "7". A bare "/bi=" is found with an empty
// value, so callers must test the result and not the value.
bool H::CommandLineSwitchExists(std::string_view switchText, std::string& value, bool exactMatch) {
  value.clear();
  const std::string wanted(switchText);
  bool found = false;
  for (const std::string& argument : commandLine()) {
    InstallLog("CommandLineSwitchExists : Current parameter = " + argument);
    if (exactMatch) {
      InstallLog("CommandLineSwitchExists : Exact match expected, checking whether " + wanted +
                 " = " + argument + ".");
      found = platform::iequals(argument, wanted);
    } else {
      InstallLog("CommandLineSwitchExists : Exact match not expected, checking whether " + wanted +
                 " exists in " + argument + ".");
      found = platform::ifind(argument, wanted) != std::string::npos;
      if (found) value = TextAfter(argument, wanted);
    }
    if (found) break;
  }
  InstallLog(std::string("CommandLineSwitchExists : Result of check = ") + boolText(found) +
             ".  Param Value (if not exact match) = " + value + ".");
  return found;
}

// Starts from the defaults and lets the command line override them. An exception is logged and
// goes no further, so config then holds only what was set up to that point.
void H::GetDownloaderConfigInfo(std::string_view exeName, TDownloadConfigInfo& config) {
  try {
    config = TDownloadConfigInfo();
    // An install is silent from the start, so the "/silent" switch below changes the outcome only
    // for the uninstaller.
    config.Silent = !IsUninstaller(exeName);
    std::string value;
    if (CommandLineSwitchExists("/bi=", value, false)) {
      // The brand ends up in the launch command line and in the address of the install report, so
      // a value with a control character is dropped as a whole and both fields keep their
      // defaults.
      if (hasControlCharacter(value)) {
        InstallLog(
            "GetDownloaderConfigInfo : The brand value holds a control character; it is "
            "ignored.");
      } else {
        InstallLog(
            "GetDownloaderConfigInfo : \"App Launch Params\" command-line switch exists, "
            "overriding resource val and setting to \"/runembedded " +
            value + "\".");
        config.BrandID = value;
        // Quoted as one argument, so blanks or quotes in the brand cannot split it into further
        // switches for the program. An empty brand adds nothing after "/runembedded ", not even a
        // pair of quotes.
        config.AppLaunchParams =
            "/runembedded " + (value.empty() ? std::string() : platform::quoteArgument(value));
        InstallLog("GetDownloaderConfigInfo : DownloadConfigInfo.AppLaunchParams now = \"" +
                   config.AppLaunchParams + "\".");
      }
    }
    if (CommandLineSwitchExists("/silent", value, true)) {
      InstallLog(
          "GetDownloaderConfigInfo : Silent Install command-line switch exists, setting to "
          "True.");
      config.Silent = true;
    }
  } catch (const std::exception& e) {
    InstallLog(
        std::string("GetDownloaderConfigInfo : An error occurred retrieving the download config "
                    "settings.  Error in Class Exception.  ") +
        e.what());
  }
}

// The folder and the file are set apart from each other: InstallLogFolder becomes the parent of
// the temporary uninstaller, where a later removal of an older installation puts its log, while
// the uninstall's own lines go to a file directly in the temporary folder.
void H::SetUninstallLogFileName() {
  InstallLogDate() = FormatInstallLogDate();
  InstallLogFolder() = withBackslash(platform::winParentPath(GetTempRVLUninstallerPath()));
  // One file for the day: the installed uninstaller and its temporary copy append to it.
  InstallLogFileName() =
      withBackslash(platform::tempPath()) + "Uninstall Log " + InstallLogDate() + ".txt";
}

// Looks the string up by its number and cuts it to at most 1024 UTF-16 units. A missing block
// leaves text empty, and callers get no other sign of it.
void H::LoadResWideStr(const platform::pe::ModuleResources& module, uint32_t identifier,
                       std::string& text) {
  constexpr size_t kMaxCharacters = 1024;
  text.clear();
  // String resources have type 6 and lie in blocks of sixteen, with block numbers that begin at 1.
  // The identifier 100 is in block 100 / 16 + 1 = 7, at position 100 % 16 = 4.
  const auto block = module.find("#6", std::to_string(identifier / 16 + 1));
  if (!block) return;
  // Converted to UTF-16 before the cut because the limit counts UTF-16 units, not UTF-8 bytes.
  std::string wide =
      platform::utf8ToUtf16le(platform::pe::parseStringBlock(*block)[identifier % 16]);
  if (wide.size() > kMaxCharacters * 2) {
    wide.resize(kMaxCharacters * 2);
    // A surrogate pair is never cut in half.
    const auto last = static_cast<uint16_t>(static_cast<uint8_t>(wide[wide.size() - 2]) |
                                            static_cast<uint8_t>(wide[wide.size() - 1]) << 8);
    // A last unit from 0xD800 to 0xDBFF is the first half of a pair whose second half has just
    // been cut off. It goes too, which leaves 1023 units.
    if (last >= 0xD800 && last < 0xDC00) wide.resize(wide.size() - 2);
  }
  text = platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(wide.data()), wide.size());
}

// Shares the whole path of the install's copy, so a failure here sets RebootRequired as well.
bool H::UninstallCopyUninstaller(std::string_view source, std::string_view destination) {
  return CopyUninstallerFile(source, destination);
}

// Takes one of three ways: the folder is refused, a host source is read and written, or a Windows
// source is copied. The helpers return error codes that test true on failure, hence the negations.
// Whichever way fails, the result is false and RebootRequired is set.
bool H::CopyUninstallerFile(std::string_view source, std::string_view destination) {
  bool copied = false;
  // The folder is checked first: a link on the way to it, planted to lead out of the folders
  // of the layout, is never written through. The copy goes to a temporary file of a unique name
  // made exclusively and is renamed into place, so a link of the destination's name is
  // replaced, and what it pointed at stays as it was.
  const std::string root = WriteRootOf(destination);
  // An empty root means that no folder to stay below was found. It is turned into a denial here
  // instead of being handed to the check as a root.
  if (std::error_code ec = root.empty()
                               ? std::make_error_code(std::errc::permission_denied)
                               : CheckWritableBelow(root, platform::winParentPath(destination))) {
    InstallLog("CopyUninstallerFile : The folder of \"" + std::string(destination) +
               "\" cannot be written: " + ec.message() + ".");
  } else if (!source.empty() && source.front() == '/') {
    // A program started from outside the machine reads its own file by its host path.
    bool read = false;
    const std::string bytes = readHostFile(std::string(source), read);
    // An empty source counts as a failure, so an uninstaller of zero bytes is not put in place of
    // a working one.
    copied = read && !bytes.empty() && !platform::writeWholeFile(destination, bytes);
    // The copy keeps the mode of its source (it is started as a program), set on the file
    // written, never through a link.
    struct stat sourceStat {};
    auto target = platform::toLinuxPath(destination);
    if (copied && target && ::stat(std::string(source).c_str(), &sourceStat) == 0) {
      // The open fails when the last part of the path is a link, and the mode is then set through
      // the descriptor of the file opened. If it fails, the copy still counts as made, only
      // without the source's mode. The mask 0777 takes over the permission bits and leaves out
      // set-user-id, set-group-id and the sticky bit.
      const int fd = ::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        ::fchmod(fd, sourceStat.st_mode & 0777);
        ::close(fd);
      }
    }
  } else {
    copied = !platform::copyFile(source, destination, false);
  }
  if (!copied) RebootRequired() = true;
  return copied;
}

// ---- Install ---------------------------------------------------------------------------------

bool H::CanExtractFromResource(const platform::ResourceTable& module, std::string_view targetExe,
                               std::string_view sourcePath) {
  // Without a program at the target the answer is yes. With one there are two hurdles: no
  // installation of the same model and brand may be on record, and the new file must not be older
  // than the installed one.
  const std::string target(targetExe);
  InstallLog("CanExtractFromResource : Checking whether target file \"" + target + "\" exists.");
  bool result = true;
  if (platform::fileExists(targetExe)) {
    const std::string brand = TtalvoResourceBrander::GetFileResourceBrand(module);
    const auto model =
        static_cast<rvl::TtalvoRVLModelType>(TtalvoResourceBrander::GetFileResourceModel(module));
    // Ends the check before any version is compared, so a recorded installation is not replaced
    // even by a newer file. The closing result line is missing from the log in this case.
    if (GetRVLInstallExists(model, brand)) return false;
    using V = TtalvoFileToolVersionHelpers;
    // The source may be a host path while the target is a Windows path; programVersion accepts
    // both. The single numbers made from these texts are only logged, and the comparison below
    // works on the texts.
    const std::string source = versionText(programVersion(sourcePath));
    const std::string installed = versionText(programVersion(targetExe));
    InstallLog("CanExtractFromResource : Getting the version diff between installing file \"" +
               std::string(sourcePath) + "\" (" +
               std::to_string(V::GetFileVersionIntFromStrVer(source, 4)) + ") and target file \"" +
               target + "\" (" + std::to_string(V::GetFileVersionIntFromStrVer(installed, 4)) +
               ").");
    // Part by part, so that 1.12 counts as newer than 1.9.
    const int64_t diff = V::CompareVersionStr(source, installed);
    InstallLog("CanExtractFromResource : VerDiff = " + std::to_string(diff) + ".");
    // Zero is enough, so the same version may be put over itself; only a newer installed program
    // blocks the install.
    result = diff >= 0;
    InstallLog(std::string("CanExtractFromResource : Result of (VerDiff >= 0) = ") +
               boolText(result) + ".");
  }
  InstallLog(std::string("CanExtractFromResource : Result = ") + boolText(result) + ".");
  return result;
}

// Checks the bytes twice against one digest from the module: in memory before anything is written,
// and again as read back from the disk. A missing resource gives false without a log line, and a
// resource that has no digest on the list is refused like one that does not match.
bool H::ExtractAndDeployResFile(const platform::ResourceTable& module, std::string_view fileName,
                                std::string_view resourceName) {
  auto bytes = module.find("RCDATA", resourceName);
  if (!bytes) return false;
  const std::string file(fileName);
  InstallLog("ExtractAndDeployResFile : Attempting to save resource \"" +
             std::string(resourceName) + "\" to file \"" + file + "\".");
  const std::string expected = ExpectedResourceDigest(module, resourceName);
  if (expected.empty() || sha256Hex(*bytes) != expected) {
    InstallLog("ExtractAndDeployResFile : The resource \"" + std::string(resourceName) +
               "\" does not match its digest; it is not written.");
    return false;
  }
  // A temporary file of a unique name in the checked folder, and a rename.
  std::error_code ec = WriteFileBelow(fileName, *bytes);
  // After a failed write there is nothing to read back; the error is reported further down.
  if (!ec) {
    // What landed on disk is read back and compared.
    std::error_code rec;
    auto written = platform::readWholeFile(fileName, rec);
    if (!written || sha256Hex(*written) != expected) {
      InstallLog("ExtractAndDeployResFile : The file \"" + file +
                 "\" does not match the digest of its resource; it is removed.");
      platform::TreeGuard(platform::winParentPath(fileName)).deleteFile(fileName);
      // The file is gone at this point, so a caller that gets false finds no damaged program under
      // that name.
      return false;
    }
  }
  if (ec) {
    InstallLog("ExtractAndDeployResFile : Failed to extract resource \"" +
               std::string(resourceName) + "\" from downloader.  Error in Class EFCreateError.  " +
               ec.message());
    return false;
  }
  InstallLog("ExtractAndDeployResFile : Successfully saved res to target file.");
  return true;
}

// The list is plain text of pairs, a name and then its digest, separated by blanks or line ends.
// The result is lower case to suit sha256Hex, and empty when the list or the name is missing,
// which the callers treat as a mismatch.
std::string H::ExpectedResourceDigest(const platform::ResourceTable& module,
                                      std::string_view resourceName) {
  auto list = module.find("RCDATA", "DIGESTS");
  if (!list) return {};
  std::istringstream lines{std::string(*list)};
  // The first pair with the name wins. A name at the end without a digest fails the second read
  // and ends the loop, so it is not taken for an entry.
  for (std::string name, digest; lines >> name >> digest;)
    if (platform::iequals(name, resourceName)) return platform::toLowerAscii(digest);
  return {};
}

// ExtractAndDeployResFile checks each resource again when it writes it. Checking both here first
// makes a damaged engine library stop the install before the program has been replaced.
bool H::PayloadDigestsMatch(const platform::ResourceTable& module) {
  for (const char* name : {"MAINFILEEXE", "DEFRAGDLL"}) {
    auto bytes = module.find("RCDATA", name);
    // A resource that is absent passes here. A missing main program then fails at its extraction
    // and ends the install, while a missing library only leaves a line in the log.
    if (!bytes) continue;
    const std::string expected = ExpectedResourceDigest(module, name);
    if (expected.empty() || sha256Hex(*bytes) != expected) {
      InstallLog(std::string("PayloadDigestsMatch : The resource \"") + name +
                 "\" does not match its digest.");
      return false;
    }
  }
  return true;
}

// On success aside names the renamed older program, or is empty when there was none, and the
// caller has to delete it. On failure aside is empty, pending has been given up for deletion, and
// an older program that was already renamed is moved back.
bool H::PutProgramInPlace(std::string_view pending, std::string_view targetExe,
                          std::string& aside) {
  const platform::TreeGuard guard(platform::winParentPath(targetExe));
  aside.clear();
  if (platform::fileExists(targetExe)) {
    // The older program is renamed first: when it cannot be (held open, read-only), nothing of
    // the older installation has been touched yet.
    aside =
        TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(std::string(targetExe) + ".old");
    if (std::error_code ec = guard.moveFile(targetExe, aside)) {
      InstallLog("PutProgramInPlace : The installed program cannot be replaced: " + ec.message() +
                 ".");
      // Nothing lies under the generated name, so the caller must not get it as a file to delete.
      aside.clear();
      guard.deleteFile(pending);
      return false;
    }
  }
  if (std::error_code ec = guard.moveFile(pending, targetExe)) {
    InstallLog("PutProgramInPlace : The new program cannot be put in place: " + ec.message() + ".");
    // Undoes the first rename, so that the older program is found under its own name again. With
    // no older program there is nothing to bring back.
    if (!aside.empty()) guard.moveFile(aside, targetExe);
    aside.clear();
    guard.deleteFile(pending);
    return false;
  }
  return true;
}

bool H::CreateRVLStartMenuShortcut(std::string_view targetExe, std::string_view targetFolder) {
  const std::string folder = GetStartMenuFolder();
  if (!platform::directoryExists(folder)) platform::createDirectories(folder);
  // The name is appended directly, so the folder has to end in a backslash.
  const std::string link = folder + rvl::kShortcutName;
  InstallLog("CreateRVLStartMenuShortcut : Checking for existence of shortcut file \"" + link +
             "\".");
  // An existing link counts as success and is left as it is, whatever it points at.
  if (platform::fileExists(link)) return true;
  InstallLog("CreateRVLStartMenuShortcut : Creating shortcut file \"" + link + "\" pointing to \"" +
             std::string(targetExe) + "\" in \"" + std::string(targetFolder) + "\".");
  return TtalvoFileToolShortcutHelpers::CreateShortcut(link, targetExe, targetFolder, "/launch", "",
                                                       0);
}

// Needs the program in its place, because the version stored in both keys is read from the
// deployed file. In each line the write stands to the left of "&& ok", so it is made even after an
// earlier one failed, and a single failure still makes the result false.
bool H::CreateRVLRegKeys(std::string_view folder) {
  const std::string targetExe = GetInstalledRVLExePath(folder);
  InstallLog("CreateRVLRegKeys : Retrieving the file version from the deployed file.");
  const std::string version = TtalvoFileToolVersionHelpers::GetFileVersionStr(targetExe);
  const std::string productsKey = GetRVLInstalledProdsKey();
  const std::string appKey = GetRVLAppRegKey();
  bool ok = RegCreateKeyPath(HKEY_LOCAL_MACHINE, rvl::kInstalledProductsKey,
                             EnsureBraces(rvl::kInstallerProductGUID), kView64);
  ok = WriteRegistryString(productsKey, "AppKey", appKey, kView64, HKEY_LOCAL_MACHINE) && ok;
  InstallLog("CreateRVLRegKeys : Setting version string in installed prods registry key = " +
             version + ".");
  ok = WriteRegistryString(productsKey, "Version", version, kView64, HKEY_LOCAL_MACHINE) && ok;
  ok = WriteRegistryString(appKey, "AppPath", targetExe, kView64, HKEY_LOCAL_MACHINE) && ok;
  InstallLog("CreateRVLRegKeys : Setting version string in application registry key = " + version +
             ".");
  ok = WriteRegistryString(appKey, "Version", version, kView64, HKEY_LOCAL_MACHINE) && ok;
  // The number, from 0 to 999, is drawn only when the value is missing. An install over an
  // existing application key therefore keeps the number drawn before.
  if (!RegistryValueExists(HKEY_LOCAL_MACHINE, appKey, "wugroupid", kView64)) {
    std::random_device device;
    const int32_t id = static_cast<int32_t>(std::uniform_int_distribution<int>(0, 999)(device));
    ok = WriteRegistryInteger(appKey, "wugroupid", id, kView64, HKEY_LOCAL_MACHINE) && ok;
  }
  NBL::ConvertLastRepairKey();
  return ok;
}

// Month and day are padded, so 7 March 2024 gives "20240307", unlike the log date "2024-3-7". The
// eight digits and the closing zero fit the buffer.
std::string H::GetInstallDateText() {
  const TDateTimeParts today = DecodeDateTime(Now());
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", today.year, today.month, today.day);
  return text;
}

// Creates the key from the braced product id and "_is1", then writes through the name
// GetProdUninstallKeyName gives; the two have to name the same key. A key that cannot be created
// ends the method, while a failed value only turns the result false and the others are still
// written.
bool H::WriteRVLUninstallEntry(std::string_view folder) {
  const std::string key =
      TtalvoProductsHelper::GetProdUninstallKeyName(rvl::kInstallerProductGUID, true);
  if (!RegCreateKeyPath(HKEY_LOCAL_MACHINE, rvl::kUninstallParentKey,
                        EnsureBraces(rvl::kInstallerProductGUID) + "_is1", kView64))
    return false;
  const std::string exe = GetInstalledRVLExePath(folder);
  const auto v = TtalvoFileToolVersionHelpers::GetFileVersionNumbers(exe);
  const std::string year = std::to_string(DecodeDateTime(Now()).year);
  std::string comments = RVLConfigValue("comments");
  // The configured text may hold the placeholder "%0:s", four characters long, for the current
  // year. Only its first occurrence is replaced, and a text without it stays as it is.
  if (auto at = comments.find("%0:s"); at != std::string::npos) comments.replace(at, 4, year);
  // The uninstaller lies in the common data folder, whose path may hold blanks: quoted, the
  // command line names it whole.
  const std::string uninstall = "\"" + GetRVLUninstallerPath() + "\" /uninstall";
  // All of these are written as strings, the numbers and the two "1" flags included. The quiet and
  // the normal uninstall command are the same.
  const std::pair<const char*, std::string> values[] = {
      {"Comments", comments},
      {"Contact", RVLConfigValue("contact")},
      {"DisplayIcon", exe},
      {"DisplayName", "Nimbrel " + std::to_string(v[0]) + "." + std::to_string(v[1])},
      {"DisplayVersion", versionText(v)},
      {"InstallDate", GetInstallDateText()},
      {"InstallLocation", withBackslash(platform::winParentPath(exe))},
      {"MajorVersion", std::to_string(v[0])},
      {"MinorVersion", std::to_string(v[1])},
      {"NoModify", "1"},
      {"NoRepair", "1"},
      {"Publisher", RVLConfigValue("publisher")},
      {"QuietUninstallString", uninstall},
      {"UninstallString", uninstall},
      {"URLInfoAbout", RVLConfigValue("contact")},
  };
  bool ok = true;
  for (const auto& [name, data] : values)
    ok = WriteRegistryString(key, name, data, kView64, HKEY_LOCAL_MACHINE) && ok;
  return ok;
}

// Falls back to 0x0409, US English, when there is no current machine.
void H::SetupLanguageProperties() {
  uint32_t lcid = 0x0409;
  // The low 16 bits hold the language and the bits above them the sort order, which the tables do
  // not know. A locale of 0x00010407 becomes 0x0407 and so gives "de"; unmasked it would match no
  // row there.
  if (auto machine = platform::Machine::current()) lcid = machine->state().locale & 0xFFFF;
  char digits[8];
  // After the mask at most four hex digits are left, so the buffer of eight is large enough.
  std::snprintf(digits, sizeof digits, "%04X", lcid);
  InstallLog(std::string("SetupLanguageProperties : WindowsLanguage = $") + digits + ".");
  InstallLog("SetupLanguageProperties : Current LCID = " + std::to_string(lcid) + ".");
  WriteRegistryString(GetRVLAppRegKey(), "mlugn", LanguageShortNameForLCID(lcid), kView64,
                      HKEY_LOCAL_MACHINE);
}

// Records the accepted licence, registers the start after a restart and starts the program, in
// this order, so that a suppressed launch still leaves the first two done. Without the program
// file nothing at all is written.
void H::HandleAppLaunchStep(const TDownloadConfigInfo& config, std::string_view targetExe,
                            ItalvoRVLInstallUninstallProgress* progress) {
  if (!platform::fileExists(targetExe)) return;
  step(progress);
  RVLSleep(milliseconds(1000));
  if (config.SuppressEULA) {
    InstallLog("DoSuppressEULAIfNecessary : Writing EULA accepted flag to registry.");
    WriteRegistryString(GetRVLAppRegKey(), "License", "True", kView64, HKEY_LOCAL_MACHINE);
  }
  InstallLog(std::string("DoLaunchOnRestartIfNecessary : LaunchOnRestart = ") +
             boolText(config.LaunchOnRestart) + ".");
  if (config.LaunchOnRestart) {
    // The path is quoted because a program folder usually holds blanks; unquoted, the command in
    // the Run key could be split at the first of them.
    std::string command = "\"" + std::string(targetExe) + "\" /AutoRestart";
    if (config.AppendTFI) {
      InstallLog("DoLaunchOnRestartIfNecessary : Adding -TFI to app launch command-line.");
      command += " -TFI";
    }
    // A value already there stays, even when its command line differs from the one built here.
    if (!RegistryValueExists(HKEY_LOCAL_MACHINE, rvl::kRunKey, rvl::kRunValueName, kView64))
      WriteRegistryString(rvl::kRunKey, rvl::kRunValueName, platform::trimText(command), kView64,
                          HKEY_LOCAL_MACHINE);
  }
  InstallLog(std::string("HandleAppLaunchStep : SuppressAppLaunch = ") +
             boolText(config.SkipAppLaunch) + ".");
  if (config.SkipAppLaunch) {
    InstallLog("HandleAppLaunchStep : Skipping launch of RVL (SkipAppLaunch = True).");
    return;
  }
  InstallLog("HandleAppLaunchStep : AppLaunchParams = \"" + config.AppLaunchParams + "\".");
  // A negative delay is a second way to ask for no launch. Zero and positive delays both go on to
  // the start.
  if (config.DelayAppLaunch < 0) {
    InstallLog("HandleAppLaunchStep : Skipping launch of RVL (DelayAppLaunch < 0).");
    return;
  }
  // The delay is only handed to the form. Nothing waits here, so the program starts as soon as
  // AppLaunchDelayed returns; without a progress object it starts at once.
  if (progress) {
    InstallLog("HandleAppLaunchStep : App launch delayed " + std::to_string(config.DelayAppLaunch) +
               " seconds, alerting main form.");
    progress->AppLaunchDelayed(config.DelayAppLaunch);
  }
  InstallLog("HandleAppLaunchStep : Executing \"" + std::string(targetExe) + "\" \"" +
             config.AppLaunchParams + "\".");
  platform::shellExecute("OPEN", targetExe, config.AppLaunchParams, "", platform::showmode::Normal);
}

// Relies on installedBefore having been found out before this run wrote the application key. The
// type goes through the registry: it is stored first and read back for the call.
void H::SendInstallReport(const TDownloadConfigInfo& config, bool installedBefore) {
  // The flags go into the key of this installation, whatever the stand-alone product names.
  const std::string appKey = GetRVLAppRegKey();
  // The mark of an earlier report is removed so that this install is reported again. If it cannot
  // be removed, the check two lines down finds it and no report is sent.
  DeleteRegistryValue(HKEY_LOCAL_MACHINE, appKey, "sirpt", kView64);
  // A first install is stored as 1 and an install over an earlier one as 2.
  WriteRegistryInteger(appKey, "sitype", installedBefore ? 2 : 1, kView64, HKEY_LOCAL_MACHINE);
  if (RegistryValueExists(HKEY_LOCAL_MACHINE, appKey, "sirpt", kView64)) return;
  // Should the value be missing, the default of 1 reports a first install.
  const int installType = ReadRegistryInteger(appKey, "sitype", HKEY_LOCAL_MACHINE, kView64, 1);
  const std::string base =
      BuildInstallReportBaseURL(RVLConfigValue("reportEndpoint"), config.BrandID);
  TtalvoMarketingLinkThread::CallMarketingLink(base, "", "", installType, false, true);
  WriteRegistryBool(appKey, "sirpt", true, kView64, HKEY_LOCAL_MACHINE);
}

// Returns true even when the install fails. The outcome goes to DeployComplete as a code: kExitOK,
// kExitNotDeployed when the program was not put in place, or kExitStepFailed when a later step
// failed. A caller that passes no progress object finds it only in the log.
bool H::InstallRVL(const platform::ResourceTable& module, std::string_view sourcePath,
                   std::string_view targetPath, const TDownloadConfigInfo& config,
                   ItalvoRVLInstallUninstallProgress* progress) {
  int code = rvl::kExitOK;
  try {
    InstallLog("InstallRVL : Creating log and initializing installer.");
    if (progress) progress->Start();
    step(progress);
    const std::string targetExe = GetInstalledRVLExePath(targetPath);
    const std::string targetFolder = GetInstalledRVLFolder(targetPath);
    step(progress);
    RVLSleep(milliseconds(1000));
    // Has to be settled before anything is deployed. Afterwards the program file and the key exist
    // in either case, and a first install would be reported as a repeated one.
    InstalledBefore() = platform::fileExists(targetExe) ||
                        RegistryKeyExists(HKEY_LOCAL_MACHINE, GetRVLAppRegKey(), kView64);
    // Whether the embedded program may replace what is there is decided before anything is
    // removed; it is written beside its place first and renamed into place once the older
    // stand-alone installation has gone.
    InstallLog("ExtractRVLFromResource : Checking whether we can extract RVL from the resource.");
    bool deployed = false;
    const std::string pending = TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(
        targetFolder + rvl::kMainExeName + ".new");
    // The digests come first, so with a damaged payload the installed program is not even looked
    // at. If either check fails, deployed stays false and nothing on the disk has changed.
    if (PayloadDigestsMatch(module) && CanExtractFromResource(module, targetExe, sourcePath)) {
      InstallLog(
          "ExtractRVLFromResource : We can extract RVL from the resource, extracting and "
          "deploying RVL.");
      deployed = ExtractAndDeployResFile(module, pending, "MAINFILEEXE");
      // The older program is renamed aside and the new one put in place before anything of
      // the older installation is removed: a program that cannot be replaced ends the install
      // with the older installation whole.
      std::string aside;
      if (deployed) deployed = PutProgramInPlace(pending, targetExe, aside);
      if (deployed) {
        // The target folder is passed as the one to keep: when the older installation lives in the
        // same folder, the program just put in place must not go with it.
        HandleRemoveExistingNBL(targetFolder);
        // The older program may still be running and then cannot be deleted at once, though it
        // could be renamed. In that case it waits for the next restart.
        if (!aside.empty()) DeleteFileOrSchedule(aside);
      }
      InstallLog(std::string("ExtractRVLFromResource : Result of extraction and deployment "
                             "attempt = ") +
                 boolText(deployed) + ".");
    }
    if (!deployed) {
      code = rvl::kExitNotDeployed;
      InstallLog("InstallRVL : Failed to deploy main exe, setting return code = " +
                 std::to_string(code) + ".");
    } else {
      // Gathers the results without stopping. A failed shortcut, for instance, does not keep the
      // registry entries or the uninstaller from being made; it only changes the final code.
      bool stepsOK = true;
      // The engine library goes beside the program, which loads it from there by full path.
      InstallLog(std::string("ExtractSupportFilesFromResource : Attempting to extract ") +
                 rvl::kEngineLibraryName + " from resources.");
      // The failure is logged but does not touch stepsOK, so an install without the library can
      // still end with kExitOK.
      if (!ExtractAndDeployResFile(module, targetFolder + rvl::kEngineLibraryName, "DEFRAGDLL"))
        InstallLog(std::string("ExtractSupportFilesFromResource : Failed to extract ") +
                   rvl::kEngineLibraryName + " from resources.");
      step(progress);
      RVLSleep(milliseconds(1000));
      stepsOK = CreateRVLStartMenuShortcut(targetExe, targetFolder) && stepsOK;
      step(progress);
      RVLSleep(milliseconds(1000));
      stepsOK = CreateRVLRegKeys("") && stepsOK;
      step(progress);
      RVLSleep(milliseconds(1000));
      // The call returns an error code, so the negation turns "no error" into success. It stands
      // on the left to run even when an earlier step failed.
      stepsOK = !platform::createDirectories(GetRVLDataFolder()) && stepsOK;
      step(progress);
      RVLSleep(milliseconds(1000));
      // The installer's own file serves as the uninstaller. Started again from there, it is
      // recognised by IsUninstaller through its name or through the "/uninstall" switch that the
      // uninstall entry passes.
      stepsOK = CopyUninstallerFile(sourcePath, GetRVLUninstallerPath()) && stepsOK;
      SendInstallReport(config, InstalledBefore());
      stepsOK = WriteRVLUninstallEntry("") && stepsOK;
      SetupLanguageProperties();
      HandleAppLaunchStep(config, targetExe, progress);
      if (!stepsOK) {
        code = rvl::kExitStepFailed;
        InstallLog("InstallRVL : An install step failed, setting return code = " +
                   std::to_string(code) + ".");
      }
    }
  } catch (const std::exception& e) {
    InstallLog(std::string("InstallRVL : The install ended early.  ") + e.what());
    // A code already set, such as kExitNotDeployed, says more than a general step failure and is
    // kept.
    if (code == rvl::kExitOK) code = rvl::kExitStepFailed;
  }
  if (progress) {
    InstallLog("InstallRVL : Calling deploy complete event with a return code = " +
               std::to_string(code) + ".");
    progress->DeployComplete(code);
  }
  return true;
}

// ---- Uninstall -------------------------------------------------------------------------------

void H::OpenUninstallSurvey() {
  // Everything used here is read from the application key or below it, so this must run before
  // RemoveRVLRegistryEntries deletes that key. A missing or false "suis" opens no page.
  const std::string appKey = GetRVLAppRegKey();
  if (!ReadRegistryBool(appKey, "suis", HKEY_LOCAL_MACHINE, kView64, false)) return;
  std::string page, brand, version;
  ReadRegistryString(appKey, "uispid", HKEY_LOCAL_MACHINE, page, kView64, "");
  ReadRegistryString(appKey + "\\id", "Current", HKEY_LOCAL_MACHINE, brand, kView64, "");
  ReadRegistryString(appKey, "Version", HKEY_LOCAL_MACHINE, version, kView64, "0.0.0.0");
  const std::string url = TtalvoVisitWebsiteHelper::GenerateRedirectURL(
      page, rvl::kInstallerProductGUID, brand, 0, version, RVLConfigValue("redirectEndpoint"));
  TtalvoVisitWebsiteHelper::VisitWebSiteEx(url);
}

// Removes the product's own folders first and the folders shared by the maker's products only when
// no other product is installed. Each wipe passes the folder guard on its own, and files that
// cannot be deleted now are counted in a local flag for the restart.
void H::RemoveFromFileSystem() {
  bool reboot = false;
  const std::string temp = withBackslash(platform::tempPath());
  const std::string commonAppData =
      withBackslash(platform::specialFolderPath(platform::csidl::CommonAppData).value_or(""));
  const std::string programFolder = GetInstalledRVLFolder("");
  WipeFolderClean(GetRVLTempDataFolder(), reboot);
  WipeFolderClean(GetRVLCommonDataFolder(), reboot);
  WipeFolderClean(GetRVLDataFolder(), reboot);
  // The startup optimizer's disabled entries are the user's: they stay, so that a startup
  // program turned off can be turned on again.
  WipeFolderClean(temp + "Nimbrel\\", reboot, rvl::kDisabledEntriesFolder);
  // WipeFolderClean would refuse a folder outside the layout and leave the program behind. There
  // the known files are deleted by name instead, and whatever else the folder holds stays.
  if (IsFolderSafeToClean(programFolder))
    WipeFolderClean(programFolder, reboot);
  else
    RemoveInstalledFiles(programFolder, reboot);
  // The uninstaller copy in the common data folder is the installation's too.
  DeleteFileOrSchedule(GetRVLUninstallerPath());
  const bool other = IsOtherTalvoProductInstalled();
  InstallLog(std::string("RemoveFromFileSystem : Other products installed = ") + boolText(other) +
             ".");
  if (!other) {
    WipeFolderClean(GetBaseProgramFilesPath() + "talvo\\", reboot);
    const std::string appData =
        withBackslash(platform::specialFolderPath(platform::csidl::AppData).value_or(""));
    // When the folder is unknown, appData is empty and "talvo\" alone would be a relative path, so
    // the step is left out.
    if (appData.size() > 1) WipeFolderClean(appData + "talvo\\", reboot);
    WipeFolderClean(commonAppData + "talvo\\logs\\", reboot);
    WipeFolderClean(commonAppData + "talvo\\", reboot);
    WipeFolderClean(platform::winParentPath(GetTempRVLUninstallerPath()), reboot);
  }
  InstallLog(std::string("RemoveFromFileSystem : Reboot Required from file system cleanup = ") +
             boolText(reboot) + ".");
  // The shared flag is only raised here. A restart asked for earlier, for example by
  // DeleteFileOrSchedule, must not be cleared by a removal that went through.
  if (!RebootRequired()) RebootRequired() = reboot;
}

// The product's own keys go first, then the keys it shares with others, and those only when
// nothing else needs them. Trees below HKEY_CURRENT_USER take the way that spares the disabled
// startup entries, while those below HKEY_LOCAL_MACHINE are deleted whole.
void H::RemoveRVLRegistryEntries() {
  deleteKeyTreeLogged(GetRVLAppRegKey());
  deleteKeyTreeLogged(GetRVLInstalledProdsKey());
  InstallLog("Checking whether CVN is installed.");
  if (!IsCVNInstalled()) {
    const std::string key = std::string(rvl::kMakerKey) + "\\Corvane\\";
    InstallLog("Removing \"" + key + "\" from HKCU and HKLM.");
    deleteUserKeyTreeKeepingDisabled(key);
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", key);
  }
  const bool other = IsOtherTalvoProductInstalled();
  InstallLog(std::string("Other products installed = ") + boolText(other) + ".");
  if (!other) {
    const std::pair<const char*, const char*> keys[] = {
        {"HKEY_LOCAL_MACHINE", rvl::kInstalledProductsKey},
        {"HKEY_LOCAL_MACHINE", rvl::kMakerKey},
        {"HKEY_CURRENT_USER", rvl::kMakerKey}};
    for (const auto& [root, key] : keys) {
      InstallLog(std::string("No other talvo products installed, removing key \"") + key +
                 "\" and all children.");
      // Wrapped in a string_view so that the characters are compared; two literals of equal text
      // need not have the same address.
      if (std::string_view(root) == "HKEY_CURRENT_USER")
        deleteUserKeyTreeKeepingDisabled(key);
      else
        DeleteRegistryKeyTree(root, key);
    }
  }
  NBL::RemoveLastRepairKey();
  RemovetalvoAppEventLogKey();
  // The start entry that HandleAppLaunchStep may have made lies outside the product's keys, so the
  // tree deletes above do not reach it.
  if (RegistryValueExists(HKEY_LOCAL_MACHINE, rvl::kRunKey, rvl::kRunValueName, kView64))
    DeleteRegistryValue(HKEY_LOCAL_MACHINE, rvl::kRunKey, rvl::kRunValueName, kView64);
}

// A task that does not exist makes schtasks end with an error, which is logged, and the next one
// is tried. The switch /f matters because the window is hidden: a question for confirmation would
// wait for an answer nobody can see.
void H::RemoveNBLScheduledTasks() {
  for (const char* task : {"talvo NBL task one", "talvo NBL task two"})
    runLogged("RemoveNBLScheduledTasks",
              std::string("cmd.exe /C schtasks /delete /tn \"") + task + "\" /f");
  // On XP the program makes jobs of the older scheduler instead of the two tasks.
  removeProductAtJobs("RemoveNBLScheduledTasks");
}

// The result says that the sequence reached its end, not that everything is gone: files left for
// the next restart show only in rebootNeeded. An exception skips the remaining steps, gives
// kExitStepFailed and false, and still sets rebootNeeded and calls DeployComplete.
bool H::UninstallRVL(bool& rebootNeeded, std::string_view /*exeName*/,
                     ItalvoRVLInstallUninstallProgress* progress) {
  bool completed = false;
  int code = rvl::kExitOK;
  try {
    // The log stays in the one file of the day in the temporary folder, which the uninstall
    // does not remove.
    SetUninstallLogFileName();
    if (progress) progress->Start();
    step(progress);
    OpenUninstallSurvey();
    RVLSleep(milliseconds(1000));
    step(progress);
    RVLSleep(milliseconds(1000));
    InstallLog("UninstallRVL : Removing desktop icon file.");
    RemoveDesktopShortcut();
    RemoveStartMenuEntries();
    InstallLog("UninstallRVL : Removing quicklaunch icon file.");
    RemoveQuickLaunchShortcut();
    step(progress);
    RVLSleep(milliseconds(2500));
    InstallLog("UninstallRVL : Removing files from file system.");
    RemoveFromFileSystem();
    step(progress);
    RVLSleep(milliseconds(1000));
    InstallLog("UninstallRVL : Removing registry keys.");
    RemoveRVLRegistryEntries();
    InstallLog("UninstallRVL : Removing from uninstall registry location.");
    // Comes after the files and keys, so when an exception ends the uninstall earlier, the entry
    // in the system's list of programs is still there to start it again.
    DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", TtalvoProductsHelper::GetProdUninstallKeyName(
                                                    rvl::kInstallerProductGUID, true));
    RVLSleep(milliseconds(1000));
    step(progress);
    InstallLog("UninstallRVL : Removing scheduled tasks.");
    RemoveNBLScheduledTasks();
    RVLSleep(milliseconds(1000));
    step(progress);
    completed = true;
  } catch (const std::exception& e) {
    InstallLog(std::string("UninstallRVL : The uninstall ended early.  ") + e.what());
    code = rvl::kExitStepFailed;
  }
  // Taken from the shared flag, which is not cleared at the start, so a restart asked for before
  // this call is passed on too.
  rebootNeeded = RebootRequired();
  if (progress) progress->DeployComplete(code);
  return completed;
}

// ---- The stand-alone installation ------------------------------------------------------------

void H::HandleRemoveExistingNBL(std::string_view keepFolder) {
  // Uses the shared folder and date, which InitInstallLog or SetUninstallLogFileName must have set
  // before. All lines until the return go to this separate log, those of the helpers called from
  // here included.
  TLogFileSwitch log(TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(
      InstallLogFolder() + "CVNRemoveNBL_Uninstall Log " + InstallLogDate() + ".txt"));
  // Asks for the stand-alone product by its own id, so an installation made by this installer does
  // not trigger the removal.
  if (!TtalvoProductsHelper::GetIsProductInstalled(rvl::kStandaloneProductGUID)) return;
  InstallLog("HandleRemoveExistingNBL : Removing NBL Desktop Icon.");
  RemoveDesktopShortcut();
  InstallLog("HandleRemoveExistingNBL : Removing NBL Quicklaunch Icon.");
  RemoveQuickLaunchShortcut();
  InstallLog("HandleRemoveExistingNBL : Removing NBL Files and Folders.");
  RemoveNBLFromFileSystem(keepFolder);
  InstallLog("HandleRemoveExistingNBL : Removing NBL Registry information.");
  RemoveNBLRegistryEntries();
  InstallLog("HandleRemoveExistingNBL : Removing NBL Uninstall information.");
  RemoveNBLUninstallEntry();
  InstallLog("HandleRemoveExistingNBL : Removing NBL Scheduled Tasks.");
  RemoveNBLTasks("talvo Nimbrel");
  InstallLog("HandleRemoveExistingNBL : Removing NBL Uninstall Scheduled Tasks.");
  RemoveNBLTasks("talvo Nimbrel Uninstall");
}

// Does the removal of UninstallRVL for use inside another sequence: no survey, no pauses, no
// progress calls, and the Start menu entries are not touched. The log goes to a separate file for
// the duration.
void H::HandleRemoveExistingRVL() {
  TLogFileSwitch log(TtalvoFileToolFileRenameHelpers::GenerateUniqueFileName(
      InstallLogFolder() + "CVNRemoveNBL_Uninstall Log " + InstallLogDate() + ".txt"));
  if (!TtalvoProductsHelper::GetIsProductInstalled(rvl::kInstallerProductGUID)) return;
  InstallLog("HandleRemoveExistingRVL : Removing RVL Desktop Icon.");
  RemoveDesktopShortcut();
  InstallLog("HandleRemoveExistingRVL : Removing RVL Quicklaunch Icon.");
  RemoveQuickLaunchShortcut();
  InstallLog("HandleRemoveExistingRVL : Removing RVL Files and Folders.");
  RemoveFromFileSystem();
  InstallLog("HandleRemoveExistingRVL : Removing RVL Registry information.");
  RemoveRVLRegistryEntries();
  InstallLog("HandleRemoveExistingRVL : Removing RVL Uninstall information.");
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", TtalvoProductsHelper::GetProdUninstallKeyName(
                                                  rvl::kInstallerProductGUID, true));
  InstallLog("HandleRemoveExistingRVL : Removing RVL Scheduled Tasks.");
  RemoveNBLScheduledTasks();
}

// Removes the stand-alone product first and then this one. Each part does nothing when its product
// is not registered, so the call is harmless on a machine that has neither. An empty folder leaves
// the log folder as it was set before.
void H::CVNRemoveInstalledNBL(std::string_view folder) {
  if (!folder.empty()) InstallLogFolder() = withBackslash(std::string(folder));
  HandleRemoveExistingNBL();
  HandleRemoveExistingRVL();
}

void H::CreateRVLScheduledTaskUninstall() {
  RemoveNBLTasks("talvo Ravelin Uninstall");
  RVLSleep(milliseconds(500));
  const TOSVersion os = GetOSVersion();
  // Systems after Vista qualify at once, Vista itself only with a service pack, and Vista without
  // a current machine counts as having none. The others get a job of the older scheduler further
  // down.
  bool vistaWithServicePack = os > TOSVersion::osWinVista;
  if (os == TOSVersion::osWinVista)
    if (auto machine = platform::Machine::current())
      vistaWithServicePack = machine->state().os.servicePackMajor > 0;
  if (vistaWithServicePack) {
    const std::string link = withBackslash(GetRVLCommonDataFolder()) + "rvlustask.lnk";
    const std::string uninstaller = GetRVLUninstallerPath();
    TtalvoFileToolShortcutHelpers::CreateShortcut(link, uninstaller,
                                                  platform::winParentPath(uninstaller), "", "", 0);
    RVLSleep(milliseconds(500));
    // The task waits until the machine has been idle for ten minutes and then starts the link with
    // the highest rights of the user.
    const std::string command = "schtasks /create /tn \"talvo Nimbrel Uninstall\" /tr \"" + link +
                                "\" /sc onidle /i 10 /rl HIGHEST";
    platform::shellExecute("", "cmd.exe", "/C " + command, "", platform::showmode::Hide);
    InstallLog("Creating Scheduled task using: " + command);
    return;
  }
  // Dates count in days, so 5.0 / (24 * 60) adds five minutes. At 23:58 this gives 00:03 on the
  // next day; only the time is passed on, and "at" takes it as the next moment with that time.
  const TDateTimeParts at = DecodeDateTime(Now() + 5.0 / (24 * 60));
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", at.hour, at.minute, at.second);
  const std::string command =
      std::string("at ") + time + " /INTERACTIVE \"" + GetRVLUninstallerPath() + "\"";
  platform::shellExecute("", "cmd.exe", "/C " + command, "", platform::showmode::Hide);
  InstallLog("Creating XP AT task using: " + command);
}

// Works through three groups: the product's data folders, its program folder and the maker's
// folders. keepFolder is the folder the new installation uses; what the two installations share
// there is thinned out by file name and not emptied.
void H::RemoveNBLFromFileSystem(std::string_view keepFolder) {
  bool collected = false;
  const std::string temp = withBackslash(platform::tempPath());
  const std::string programFolder = GetNBLAppFolder();
  // The product's own folders; the maker's common data folder holds other products' data and
  // this install's log, so only its "NBL" folder goes.
  const std::string folders[] = {GetRVLTempDataFolder(), GetRVLCommonDataFolder(),
                                 GetRVLDataFolder(), temp + "Nimbrel\\"};
  for (const std::string& folder : folders) {
    InstallLog("RemoveNBLFromFileSystem : Checking whether folder \"" + folder +
               "\" is okay to clean.");
    // A folder that is missing or refused by the guard is skipped, and the others are still
    // handled.
    if (!platform::directoryExists(folder) || !IsFolderSafeToClean(folder)) continue;
    InstallLog("RemoveNBLFromFileSystem : Removing folder \"" + folder + "\" and all files.");
    // The startup optimizer's disabled entries stay (in the temporary "Nimbrel\" folder).
    TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(folder, collected,
                                                       rvl::kDisabledEntriesFolder);
  }
  // An empty path means that no program folder is known, so there is nothing to remove.
  if (!programFolder.empty()) {
    InstallLog("RemoveNBLFromFileSystem : Checking whether folder \"" + programFolder +
               "\" is okay to clean.");
    // The program folder that the new installation shares, or one outside the layout, loses
    // only the files an installer wrote.
    if (platform::iequals(programFolder, withBackslash(std::string(keepFolder))) ||
        !IsFolderSafeToClean(programFolder)) {
      // The new program is in place already when the folder is shared.
      RemoveInstalledFiles(programFolder, collected,
                           platform::iequals(programFolder, withBackslash(std::string(keepFolder)))
                               ? rvl::kMainExeName
                               : "");
    } else {
      InstallLog("RemoveNBLFromFileSystem : Removing folder \"" + programFolder +
                 "\" and all files.");
      TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(programFolder, collected);
    }
  }
  const bool other = IsOtherTalvoProductInstalled();
  InstallLog("RemoveNBLFromFileSystem : Registry key \"" + std::string(rvl::kInstalledProductsKey) +
             "\" is empty = " + (other ? "0" : "-1") + ".");
  if (!other) {
    // When a special folder is unknown, its entry shrinks to the relative "talvo\". That lies
    // below no root of the layout, so the guard in the loop turns it down.
    const std::string makerFolders[] = {
        GetBaseProgramFilesPath() + "talvo\\",
        withBackslash(platform::specialFolderPath(platform::csidl::AppData).value_or("")) +
            "talvo\\",
        withBackslash(platform::specialFolderPath(platform::csidl::CommonAppData).value_or("")) +
            "talvo\\"};
    // More cautious than RemoveFromFileSystem, which empties these folders: here a folder goes
    // only when no file is left anywhere below it. Nested empty folders do not hold it back.
    for (const std::string& folder : makerFolders) {
      InstallLog("RemoveNBLFromFileSystem : Checking whether path \"" + folder +
                 "\" is okay to clean.");
      if (!platform::directoryExists(folder) || !IsFolderSafeToClean(folder)) continue;
      // Removed only when it is empty now (the install's own log keeps the common one).
      if (!TtalvoFileToolFileRemoveHelpers::IsDirEmpty(folder, false)) continue;
      InstallLog("RemoveNBLFromFileSystem : Deleting path \"" + folder +
                 "\" and all its contents.");
      TtalvoFileToolFileRemoveHelpers::RemoveDirAndFiles(folder, collected);
    }
  }
  // Raises the shared flag without ever clearing it, as RemoveFromFileSystem does.
  if (!RebootRequired()) RebootRequired() = collected;
}

void H::RemoveNBLRegistryEntries() {
  // This runs in the middle of an install, so the key is compared with two others before it is
  // deleted: the one this installation uses and the default one. A match with either keeps it, and
  // values such as "wugroupid" survive the change of programs.
  const std::string appKey = GetNBLAppRegKey();
  // The application key the new installation uses too (by default both programs use
  // "\Software\talvo\Nimbrel") keeps its values.
  if (sameKey(appKey, GetRVLAppRegKey()) || sameKey(appKey, NBL::DefaultAppKey))
    InstallLog("Keeping Registry Key HKLM \"" + appKey + "\": the new installation uses it.");
  else
    deleteKeyTreeLogged(appKey);
  // This key belongs to the stand-alone product alone, so it needs no comparison and goes in
  // either case, provided it passes the check for the maker's keys.
  deleteKeyTreeLogged(GetNBLInstalledProdsKey());
  InstallLog(
      "Removing user-specific reg entries for start menu pinned items and MS added app "
      "compatiblity keys.");
  CleanPerUserProgramEntries();
}

// Cleans the current user's keys and then the same keys in each hive below HKEY_USERS. Only loaded
// hives appear there, so the entries of a user who is not logged on stay.
void H::CleanPerUserProgramEntries() {
  constexpr const char* kSHC = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\UFH\\SHC";
  constexpr const char* kStore =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
      "Assistant\\Store";
  const auto& names = NBLProgramNames();
  // The two keys keep the program's path in different places: here it is the data of a value,
  // hence false, and in the next call it is the value's name, hence true.
  DeleteValuesNaming(kSHC, names, HKEY_CURRENT_USER, false);
  DeleteValuesNaming(kStore, names, HKEY_CURRENT_USER, true);
  std::vector<std::string> hives;
  TtalvoRegistry users(KEY_READ, false);
  users.SetRootKey(HKEY_USERS);
  // If the root cannot be opened, the list stays empty and only the current user's keys have been
  // cleaned.
  if (users.OpenKeyReadOnly("")) users.GetKeyNames(hives);
  for (const std::string& hive : hives) {
    DeleteValuesNaming(hive + "\\" + kSHC, names, HKEY_USERS, false);
    DeleteValuesNaming(hive + "\\" + kStore, names, HKEY_USERS, true);
  }
}

// Deletes the values whose name (byName) or string data contains one of the names, with the case
// minded. A key that is missing or cannot be opened for writing is passed over.
void H::DeleteValuesNaming(std::string_view key, const std::vector<std::string>& names,
                           platform::HKEY root, bool byName) {
  TtalvoRegistry registry(false);
  registry.SetRootKey(root);
  if (!registry.OpenKey(key, false)) return;
  std::vector<std::string> values;
  // The names are collected first, so that deleting in the loop does not disturb the enumeration.
  registry.GetValueNames(values);
  for (const std::string& value : values) {
    if (!registry.ValueExists(value)) continue;
    std::string text = value;
    if (!byName) {
      const auto type = registry.GetDataType(value);
      // Only the two string types are read. A number or binary value gets an empty text, which the
      // next check skips, so it stays.
      text = (type == TRegDataType::rdString || type == TRegDataType::rdExpandString)
                 ? registry.ReadString(value)
                 : "";
    }
    if (text.empty()) continue;
    for (const std::string& name : names) {
      if (text.find(name) == std::string::npos) continue;
      // One hit is enough; the break keeps the remaining names from deleting a value that is
      // already gone.
      registry.DeleteValue(value);
      break;
    }
  }
}

// Uses the id of the stand-alone product, so the entry this installer writes under its own id is
// not affected.
void H::RemoveNBLUninstallEntry() {
  DeleteRegistryKeyTree("HKEY_LOCAL_MACHINE", TtalvoProductsHelper::GetProdUninstallKeyName(
                                                  rvl::kStandaloneProductGUID, true));
}

void H::RemoveNBLTasks(std::string_view taskName) {
  const std::string task(taskName);
  // Ends a running instance first, since deleting a task does not stop the program it has started.
  // The name is put between quotes as it is, so it must not hold a quote itself.
  runLogged("RemoveNBLTasks", "cmd.exe /C schtasks /end /tn \"" + task + "\"");
  runLogged("RemoveNBLTasks", "cmd.exe /C schtasks /delete /tn \"" + task + "\" /f");
  // The older task scheduler's jobs are everyone's: only a job that starts a file of the
  // product goes, by its number.
  removeProductAtJobs("RemoveNBLTasks");
}

}  // namespace nimbrel
