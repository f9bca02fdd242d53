/*
 * Decides whether a startup program may be blocked and records the blocked ones as registry
 * subkeys. Adding runs in a fixed order: the name is tested against the table below, the list is
 * searched for an enabled entry with the same file name, and only then is a new GUID subkey
 * created and filled. Nothing is kept in memory between calls, so each search reads the registry
 * again.
 */
#include "tools/startup/talvoGorsewatchBlackList.h"

#include <vector>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoWindowTools.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

// Windows programs and files, antivirus programs, the delayed-start launcher, the boot-time
// defragmenter and the product family's own programs; the last two rows can only match a file
// name of exactly that text.
constexpr std::string_view kNeverBlock[] = {
    "alg.exe",
    "tarrowin.exe",
    "desktop.ini",
    "diskimageservice.exe",
    "dllhost.exe",
    "explorer.exe",
    "installds.exe",
    "harrowick.exe",
    "quistrel.exe",
    "kav.exe",
    "kavpf.exe",
    "kavsvc.exe",
    "lsass.exe",
    "macros.exe",
    "ferrowind.exe",
    "popupblocker.exe",
    "rundll32.exe",
    "findrevive.exe",
    "services.exe",
    "velmorra.exe",
    "smss.exe",
    "brantique.exe",
    "ostlewin.exe",
    "streamserver.exe",
    "svchost.exe",
    "corvane6.exe",
    "bastionetalerter.exe",
    "wardcastle.exe",
    "task_agent.exe",
    "taskmgr.exe",
    "winlogon.exe",
    "corvane7.exe",
    "uninstallcvnpro.exe",
    "talvoav.exe",
    "talvofw.exe",
    "platewipe.exe",
    "driveimageservice.exe",
    "dunhallow.exe",
    "pennecrest.exe",
    "cressilow.exe",
    "talvotestvalue",
    "ipconfig /renew",
};

}  // namespace

bool CanBlockFile(std::string_view filePath) {
  // The colon counts as a separator too, so "C:alg.exe" gives "alg.exe" just as
  // "C:\Windows\alg.exe" does. Text without either separator is compared whole.
  size_t cut = filePath.find_last_of("\\:");
  std::string_view name =
      platform::trimText(cut == std::string_view::npos ? filePath : filePath.substr(cut + 1));
  for (std::string_view never : kNeverBlock)
    if (platform::iequals(name, never)) return false;
  return true;
}

void FindBlacklistEntry(std::string_view keyPath, std::string_view fileName, std::string& result) {
  result.clear();
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(keyPath)) return;
  std::vector<std::string> names;
  reg.GetKeyNames(names);
  // The names are already copied into the vector, so the list's key can be closed before each
  // subkey is opened by its full path.
  reg.CloseKey();
  for (const std::string& name : names) {
    std::string path = std::string(keyPath) + "\\" + name;
    if (!reg.OpenKey(path, false)) continue;
    if (reg.ValueExists("FileName") && reg.ValueExists("Enabled")) {
      try {
        std::string stored = reg.ReadString("FileName");
        bool enabled = reg.ReadBool("Enabled");
        // A disabled entry does not count as listed, so adding its file again creates a second
        // subkey.
        if (enabled && platform::iequals(stored, fileName)) {
          result = path;
          return;
        }
      } catch (const ERegistryException&) {
        // An entry of another program with values of other types is no entry of this list.
      }
    }
    // Reached after a mismatch or a caught exception, so one subkey is closed before the next is
    // opened.
    reg.CloseKey();
  }
}

bool IsFileBlacklisted(std::string_view fileName) {
  std::string found;
  FindBlacklistEntry(kGorsewatchBlackListKey, fileName, found);
  return !found.empty();
}

bool AddFileToBlacklist(std::string_view fileName) {
  // The whole text is compared with the stored one, so "x.exe" and "C:\x.exe" count as different
  // files here, although CanBlockFile looks only at the name part.
  if (!CanBlockFile(fileName) || IsFileBlacklisted(fileName)) return false;
  std::string guid;
  // The GUID is made before the registry is opened for writing, so a failure here leaves no
  // half-filled entry.
  if (CreateGUIDString(guid) != 0) return false;
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(std::string(kGorsewatchBlackListKey) + "\\" + guid, true)) return false;
  reg.WriteString("FileName", fileName);
  reg.WriteInteger("Enabled", 1);
  // LastAlert is stored as the eight raw bytes of a double, zero for a new entry.
  double noAlert = 0.0;
  reg.WriteBinaryData("LastAlert", &noAlert, sizeof noAlert);
  reg.WriteInteger("AlertCount", 0);
  reg.CloseKey();
  return true;
}

bool ExtractBlacklistProgram(std::string_view command, bool keepPath, std::string& result) {
  return ExtractProgramFromCommand(command, keepPath, result);
}

}  // namespace nimbrel
