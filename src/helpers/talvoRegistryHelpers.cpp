/*
 * Works on registry keys from the outside: it builds the display text of a location and splits it
 * back, shows a key in the registry editor and edits access lists. Granting and revoking share one
 * path, in which changeKeyDacl splits the text, opens the key for its security, lets a callback
 * edit the list and writes it back only if the callback agrees. A revoke undoes a grant only while
 * the granted entry is still first in the list, so the two belong in pairs around a change. Taking
 * ownership walks a whole tree downwards instead and stops at the first key that fails.
 */
#include "helpers/talvoRegistryHelpers.h"

#include <exception>
#include <functional>
#include <vector>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

using platform::RegAce;
using platform::RegKeyHandle;
using platform::RegKeySecurity;
namespace regerr = platform::regerr;

namespace {

struct RootName {
  HKEY root;
  const char* text;
};
// Serves both directions: BuildRegistryPathText looks up a root here by handle and splitLocation
// by name, so a root added here becomes known to both.
constexpr RootName kRootNames[] = {{HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
                                   {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
                                   {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
                                   {HKEY_USERS, "HKEY_USERS"},
                                   {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"}};

// A location text "HKEY_LOCAL_MACHINE\SOFTWARE\X" as root and path.
bool splitLocation(std::string_view text, HKEY& root, std::string& path) {
  std::string t(platform::trimText(text));
  size_t cut = t.find('\\');
  // Without a backslash cut is npos and substr takes the whole text, so "HKEY_USERS" alone names
  // the root itself with an empty path.
  std::string rootName = t.substr(0, cut);
  for (const RootName& r : kRootNames)
    if (platform::iequals(r.text, rootName)) {
      root = r.root;
      path = cut == std::string::npos ? std::string() : t.substr(cut + 1);
      return true;
    }
  return false;
}

std::string currentUserSid() { return platform::MachineRegistry::current()->userSid(); }

constexpr uint8_t kInherit = platform::aceflag::ContainerInherit | platform::aceflag::ObjectInherit;

// Handles this key, then calls itself for each subkey. The first failure ends the walk with false,
// and keys already handled keep their new owner and entry, since nothing is rolled back.
bool takeOwnership(HKEY parent, std::string_view subKey) {
  const std::string admins = platform::wellknownsid::Administrators;
  const uint32_t readControl = platform::keyaccess::ReadControl;
  RegKeyHandle key;
  bool ownerSet = false;
  long st =
      platform::regOpenKey(parent, subKey, 0, WRITE_OWNER | WRITE_DAC | GENERIC_READ, key.put());
  if (st == regerr::AccessDenied) {
    // A key that grants the administrators nothing: become its owner first (taking ownership
    // needs no other right), then set its list as the owner.
    RegKeyHandle ownerOnly;
    if (platform::regOpenKey(parent, subKey, 0, WRITE_OWNER, ownerOnly.put()) != regerr::Success)
      return false;
    RegKeySecurity owner;
    owner.owner = admins;
    if (platform::regSetKeySecurity(ownerOnly.get(), platform::secinfo::Owner, owner) !=
        regerr::Success)
      return false;
    ownerSet = true;
    // Opened again because a handle keeps the rights it was opened with, and ownerOnly carries
    // WRITE_OWNER alone. The owner of a key may read its security and change its list, which is
    // just what is asked for here.
    st = platform::regOpenKey(parent, subKey, 0, WRITE_DAC | readControl, key.put());
  }
  if (st != regerr::Success) return false;
  RegKeySecurity sd;
  if (platform::regGetKeySecurity(key.get(), sd) != regerr::Success) return false;
  sd.owner = admins;
  sd.dacl.insert(sd.dacl.begin(), RegAce{platform::acetype::Allow, kInherit, GENERIC_ALL, admins});
  // After the detour above the handle lacks WRITE_OWNER, so naming the owner part again would make
  // the call fail; the owner is already set in that case.
  uint32_t parts = platform::secinfo::Dacl | (ownerSet ? 0u : platform::secinfo::Owner);
  if (platform::regSetKeySecurity(key.get(), parts, sd) != regerr::Success) return false;
  // The new entry lets the subkeys be listed; each is opened relative to this key.
  RegKeyHandle listing;
  // The first handle may hold only the rights for the key's security, so listing the subkeys takes
  // a second one.
  if (platform::regOpenKey(parent, subKey, 0, GENERIC_READ, listing.put()) != regerr::Success)
    return false;
  std::vector<std::string> names;
  if (platform::regEnumKeys(listing.get(), names) != regerr::Success) return false;
  for (const std::string& name : names)
    if (!takeOwnership(listing.get(), name)) return false;
  return true;
}

// Opens the key of a path text for its security, lets change edit the DACL (false: leave the key
// as it is) and writes the DACL back; true when it was written.
bool changeKeyDacl(std::string_view keyPathText,
                   const std::function<bool(RegKeySecurity& sd)>& change) {
  HKEY root = 0;
  std::string path;
  if (!splitLocation(keyPathText, root, path)) return false;
  RegKeyHandle key;
  if (platform::regOpenKey(root, path, 0, platform::keyaccess::ReadControl | WRITE_DAC,
                           key.put()) != regerr::Success)
    return false;
  RegKeySecurity sd;
  if (platform::regGetKeySecurity(key.get(), sd) != regerr::Success) return false;
  if (!change(sd)) return false;
  return platform::regSetKeySecurity(key.get(), platform::secinfo::Dacl, sd) == regerr::Success;
}

}  // namespace

void BuildRegistryPathText(HKEY root, std::string_view key, std::string_view value,
                           std::string& text) {
  text.clear();
  if (root != NO_ROOT_KEY) {
    // For HKEY_USERS, key "A\B" and value "C" the text becomes "HKEY_USERS\A\B\C"; with key and
    // value empty it is just "HKEY_USERS".
    for (const RootName& r : kRootNames)
      if (r.root == root) {
        text = r.text;
        break;
      }
    if (!platform::trimText(key).empty()) text += "\\";
  }
  text = std::string(platform::trimText(text + std::string(key)));
  if (!platform::trimText(value).empty()) text += "\\" + std::string(value);
}

void OpenKeyInRegedit(std::string_view keyText, bool closeRunning) {
  // Has to come before the start below: the editor reads its last key as it starts, so an instance
  // already running would not move to the new one.
  if (closeRunning) {
    // The editor's window is its process on this machine: closing it ends the process.
    for (const auto& p : platform::machineProcesses()) {
      std::string image = platform::toLowerAscii(p.imagePath);
      // The image may be a full path or a bare file name. The backslash in the first test keeps a
      // name such as "myregedit.exe" from matching.
      if (platform::iendsWith(image, "\\regedit.exe") || platform::iequals(image, "regedit.exe"))
        platform::terminateMachineProcess(p.pid);
    }
  }
  std::string prefix = IsVistaOrLater() ? "Computer\\" : "My Computer\\";
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Applets\\Regedit", true))
    reg.WriteString("LastKey", prefix + std::string(keyText));
  reg.CloseKey();
  platform::shellExecute("open", GetNativeSystemFolder() + "regedt32.exe", "", "", 5);
}

bool GrantRegistryKeyAccess(std::string_view keyPathText) {
  return changeKeyDacl(keyPathText, [](RegKeySecurity& sd) {
    // First place matters twice: Windows goes through the entries in order, so this one is met
    // before a deny entry, and RevokeRegistryKeyAccess looks for it only there.
    sd.dacl.insert(sd.dacl.begin(),
                   RegAce{platform::acetype::Allow, kInherit, GENERIC_ALL, currentUserSid()});
    return true;
  });
}

bool RevokeRegistryKeyAccess(std::string_view keyPathText) {
  return changeKeyDacl(keyPathText, [](RegKeySecurity& sd) {
    // When the list is empty or begins with another account's entry, false keeps changeKeyDacl
    // from writing anything back.
    if (sd.dacl.empty() || !platform::iequals(sd.dacl.front().sid, currentUserSid())) return false;
    sd.dacl.erase(sd.dacl.begin());
    return true;
  });
}

bool RegTakeOwnership(HKEY root, std::string_view keyPath) {
  try {
    std::string_view path = keyPath;
    // The platform calls take a path relative to the root, without the leading backslash that
    // TRegistry uses to mark an absolute key.
    if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    return takeOwnership(root, path);
  } catch (const std::exception& e) {
    Assert(false, std::string("!->RegTakeOwnership - exception ") + e.what());
    return false;
  }
}

}  // namespace nimbrel
