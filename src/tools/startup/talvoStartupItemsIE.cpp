/*
 * Turns Internet Explorer add-ons found in the registry into startup entries, and moves or deletes
 * the subkeys behind them. A Scan hands its own lambda to bothPasses, which runs it on the live
 * key and then, for the local computer, on the disabled copies; the lambda finds the file for each
 * name and leaves building the entry to handOver. One findNext flag runs through both passes, so
 * the callback can end the whole scan. For subkey sources, Disable and Enable are the same
 * MoveRegistryKey call with its two ends swapped, and the status changes after the move.
 */
#include "tools/startup/talvoStartupItemsIE.h"

#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;

namespace {

// A key that cannot be opened gives an empty list, so a missing source reads like a source without
// add-ons.
std::vector<std::string> subKeysOf(HKEY root, const std::string& path) {
  std::vector<std::string> names;
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(root);
  if (reg.OpenKeyReadOnly(path)) reg.GetKeyNames(names);
  return names;
}

enum class Pass { Live, Disabled };

// Steps 1 to 10 of every add-on with a file: the entry, its statuses and its hand-over.
void handOver(TtalvoStartupItemClass itemClass, Pass pass, const std::string& valueName,
              const std::string& file, const std::string& reference, std::string_view remote,
              bool existingRunsWhenDisabled, std::string_view lookupInfo,
              const TtalvoStartupNewItemEvent& onNewItem, bool& findNext) {
  // A CLSID without a registered server ends here, so it gives no entry.
  if (file.empty()) return;
  std::unique_ptr<TtalvoStartupItemBase> item = itemClass->Create();
  auto* entry = dynamic_cast<TtalvoStartupItemRegistry*>(item.get());
  if (!entry) return;
  // The disabled pass counts as local whatever remote holds, because bothPasses runs it only when
  // remote is empty.
  const bool local = pass == Pass::Disabled || remote.empty();
  entry->SetValueName(valueName);
  // Expansion is off for a remote machine, whose variables may differ from those of this computer.
  if (pass == Pass::Live) entry->FileSummary().SetExpandEnv(local);
  entry->FileSummary().SetFullCommandLine(file);
  entry->SetReference(reference);
  entry->SetRemoteMachineName(pass == Pass::Live ? remote : std::string_view());
  if (!lookupInfo.empty()) entry->SetLookupInfo(lookupInfo);
  if (pass == Pass::Disabled) entry->Statuses().Include(S::isDisabled);
  // The text is put together from fields read back from the entry, so the setters above have to
  // run first. The last argument is true for live entries, and for disabled ones only when the
  // source asks for it.
  entry->FinishScan(
      reference + entry->RemoteMachineName() + entry->FileSummary().FullCommandLine() + valueName,
      local, pass == Pass::Live || existingRunsWhenDisabled);
  // Deleting is not in this list, so it remains as the entry had it.
  if (pass == Pass::Live && !remote.empty())
    entry->AllowedActions().Exclude(
        {A::aaEnable, A::aaDisable, A::aaBlock, A::aaStart, A::aaStop, A::aaRestart});
  // Ownership passes to the callback here; entry must not be used afterwards.
  onNewItem(std::move(item), findNext);
}

// Runs the live pass and, for the local computer, the disabled pass of a source.
template <typename Fn>
void bothPasses(const TtalvoStartupItemRegistry& source, std::string_view remote,
                const TtalvoStartupNewItemEvent& onNewItem, Fn&& pass) {
  if (!onNewItem) return;
  bool findNext = true;
  if (CanConnectToMachine(remote))
    pass(Pass::Live, source.GetRootKey(), source.GetInternalName(), findNext);
  // Disabled copies lie under the current user of this computer, so a remote scan has none to
  // read. A callback that stopped the live pass also cancels this one.
  if (findNext && remote.empty())
    pass(Pass::Disabled, HKEY_CURRENT_USER, source.GetDisabledKeyPath(), findNext);
}

// A GUID has 32 hex digits and 4 hyphens, and the two braces make 38 characters. What stands
// between the braces is not looked at.
bool isBracedGuidName(std::string_view name) {
  return name.size() == 38 && name.front() == '{' && name.back() == '}';
}

}  // namespace

// The clsid must bring its own braces, as it goes into the path unchanged: {X} is looked up below
// CLSID\{X}\InprocServer32.
std::string InprocServerOf(std::string_view clsid) {
  return StartupRegistryText(HKEY_CLASSES_ROOT, "CLSID\\" + std::string(clsid) + "\\InprocServer32",
                             "");
}

// Works depth first: subkeys move by recursion, then the key's own values are copied, and the
// emptied source key is deleted last. Subkeys that moved before a failure stay at the destination.
bool MoveRegistryKey(std::string_view remoteMachineName, HKEY sourceRoot,
                     std::string_view sourcePath, HKEY destinationRoot,
                     std::string_view destinationPath, std::string_view keyName) {
  if (!CanConnectToMachine(remoteMachineName)) return false;
  std::string from = std::string(sourcePath) + "\\" + std::string(keyName);
  std::string to = std::string(destinationPath) + "\\" + std::string(keyName);
  TtalvoRegistry source(KEY_READ | KEY_WRITE, false);
  source.SetRootKey(sourceRoot);
  if (!source.OpenKey(from, false)) return false;
  std::vector<std::string> subKeys;
  source.GetKeyNames(subKeys);
  source.CloseKey();
  // The names were collected beforehand because each successful call deletes its subkey, which
  // would disturb a listing still under way. For key K with subkey S, the call moves S from
  // sourcePath\K to destinationPath\K.
  for (const std::string& sub : subKeys)
    if (!MoveRegistryKey(remoteMachineName, sourceRoot, from, destinationRoot, to, sub))
      return false;
  if (!source.OpenKey(from, false)) return false;
  TtalvoRegistry destination(KEY_READ | KEY_WRITE, false);
  destination.SetRootKey(destinationRoot);
  // Runs also for a key without values, so an empty subkey still arrives at the destination.
  if (!destination.OpenKey(to, true)) return false;
  std::vector<std::string> values;
  source.GetValueNames(values);
  for (const std::string& name : values) {
    // Type and bytes pass through untouched, so an expandable string keeps its variables and no
    // value type is refused.
    platform::RegValue v;
    if (platform::regQueryValue(source.CurrentKey(), name, v) != platform::regerr::Success ||
        platform::regSetValue(destination.CurrentKey(), name, v.type, v.data.data(),
                              static_cast<uint32_t>(v.data.size())) != platform::regerr::Success)
      return false;
  }
  source.CloseKey();
  return source.DeleteKey(from);
}

// ---- The entries ----------------------------------------------------------------------------

TtalvoStartupItemIE::TtalvoStartupItemIE() {
  // The base constructor has already filled the set with seven actions; enable, disable, delete
  // and block are left.
  FAllowedActions.Exclude({A::aaStart, A::aaStop, A::aaRestart});
}

void TtalvoStartupItemIE::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  SetXMLChildText(node, "Path", WithSystemRootVariable(FileName()));
  SetXMLChildText(node, "Parameters", "key");
  SetXMLChildText(node, "RegValueName", FValueName);
}

void TtalvoStartupItemIEToolbars::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemIE::SaveToXMLNode(node);
  // Has to follow the inherited call, which writes "key" to the same child.
  if (node) SetXMLChildText(node, "Parameters", "value");
}

// An entry that is already disabled returns before the permission check, so a repeated call does
// nothing.
void TtalvoStartupItemIESubKey::Disable() {
  if (Has(S::isDisabled)) return;
  if (!Allows(A::aaDisable)) Fail(startuptext::DisableNotAllowed);
  StopQuietly();
  // FValueName holds a subkey name here: GetInternalName()\{X} under the source's root becomes
  // GetDisabledKeyPath()\{X} under the current user.
  if (!MoveRegistryKey(FRemoteMachineName, GetRootKey(), GetInternalName(), HKEY_CURRENT_USER,
                       GetDisabledKeyPath(), FValueName))
    Fail(startuptext::OperationFailed);
  FStatuses.Include(S::isDisabled);
}

void TtalvoStartupItemIESubKey::Enable() {
  if (!Has(S::isDisabled)) return;
  if (!Allows(A::aaEnable)) Fail(startuptext::EnableNotAllowed);
  if (!MoveRegistryKey(FRemoteMachineName, HKEY_CURRENT_USER, GetDisabledKeyPath(), GetRootKey(),
                       GetInternalName(), FValueName))
    Fail(startuptext::OperationFailed);
  FStatuses.Exclude(S::isDisabled);
}

void TtalvoStartupItemIESubKey::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  StopQuietly();
  // A disabled add-on lies among the disabled copies, also when it was disabled after the scan
  // (its reference then still names the live key).
  bool disabled = Has(S::isDisabled);
  // With an empty name the path below would end at the parent key, which holds all add-ons of the
  // source.
  if (!CanConnectToMachine(FRemoteMachineName) || FValueName.empty())
    Fail(startuptext::OperationFailed);
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(disabled ? HKEY_CURRENT_USER : GetRootKey());
  std::string parent = disabled ? GetDisabledKeyPath() : FReference;
  if (!reg.KeyExists(parent + "\\" + FValueName) || !reg.DeleteKey(parent + "\\" + FValueName))
    Fail(startuptext::OperationFailed);
}

// ---- The scans ------------------------------------------------------------------------------

void TtalvoStartupItemIEBrowserExtensions::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                                std::string_view remote) const {
  bothPasses(*this, remote, onNewItem,
             [&](Pass pass, HKEY root, const std::string& key, bool& findNext) {
               for (const std::string& name : subKeysOf(root, key)) {
                 if (!findNext) return;
                 std::string sub = key + "\\" + name;
                 // The first value that exists names the file, also when it is empty (an
                 // empty file gives no entry): Exec, then the CLSIDs (the disabled copies
                 // only CLSID).
                 auto has = [&](const char* value) {
                   return RegistryValueExists(root, sub, value, false);
                 };
                 std::string file;
                 if (has("Exec")) {
                   file = StartupRegistryText(root, sub, "Exec");
                 } else {
                   std::vector<const char*> rules = {"CLSID"};
                   if (pass == Pass::Live) rules = {"BandClsid", "ClsidExtension", "CLSID"};
                   for (const char* value : rules) {
                     if (!has(value)) continue;
                     std::string clsid = StartupRegistryText(root, sub, value);
                     if (!clsid.empty()) file = InprocServerOf(clsid);
                     // The first value present ends the search: with an empty BandClsid and a
                     // filled ClsidExtension, file stays empty and handOver makes no entry.
                     break;
                   }
                 }
                 handOver(Class(), pass, name, file, key, remote, false, {}, onNewItem, findNext);
               }
             });
}

void TtalvoStartupItemIEToolbars::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                       std::string_view remote) const {
  // Entries of both passes carry the live key as their reference, unlike the subkey sources, which
  // store the key they were read from.
  const std::string liveKey = GetInternalName();
  bothPasses(*this, remote, onNewItem,
             [&](Pass pass, HKEY root, const std::string& key, bool& findNext) {
               std::vector<std::string> names;
               TtalvoRegistry reg(KEY_READ, false);
               reg.SetRootKey(root);
               if (reg.OpenKeyReadOnly(key)) reg.GetValueNames(names);
               for (const std::string& name : names) {
                 if (!findNext) return;
                 // Values whose names do not have the shape of a GUID are no toolbars and are
                 // passed over.
                 if (!isBracedGuidName(name)) continue;
                 // ClassType() follows the object the scan runs on, so the derived toolbar classes
                 // share this method and still get entries of their own class.
                 handOver(ClassType(), pass, name, InprocServerOf(name), liveKey, remote, false, {},
                          onNewItem, findNext);
               }
             });
}

void TtalvoStartupItemIEBrowserHelperObjects::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                                   std::string_view remote) const {
  bothPasses(*this, remote, onNewItem,
             [&](Pass pass, HKEY root, const std::string& key, bool& findNext) {
               for (const std::string& name : subKeysOf(root, key)) {
                 if (!findNext) return;
                 // The subkey's name is itself the CLSID, so the server is looked up from it
                 // directly.
                 handOver(Class(), pass, name, InprocServerOf(name), key, remote, false, {},
                          onNewItem, findNext);
               }
             });
}

void TtalvoStartupItemIEMenuExtensions::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                             std::string_view remote) const {
  bothPasses(*this, remote, onNewItem,
             [&](Pass pass, HKEY root, const std::string& key, bool& findNext) {
               for (const std::string& name : subKeysOf(root, key)) {
                 if (!findNext) return;
                 std::string caption;
                 // An ampersand marks the shortcut letter in a menu text: "&Open" becomes "Open".
                 // The entry keeps the unchanged name, which is needed to find its subkey again.
                 for (char c : name)
                   if (c != '&') caption += c;
                 // The file comes straight from the extension's subkey, without a CLSID step. This
                 // is the one scan here that passes true for existingRunsWhenDisabled.
                 handOver(Class(), pass, name, StartupRegistryText(root, key + "\\" + name, ""),
                          key, remote, true, caption, onNewItem, findNext);
               }
             });
}

// The inherited answer is the local machine. The root's name is also part of GetDisabledKeyPath,
// so this override moves the disabled copies to a separate place as well.
HKEY TtalvoStartupItemIEToolbarsCU::GetRootKey() const { return HKEY_CURRENT_USER; }
HKEY TtalvoStartupItemIEMenuExtensions::GetRootKey() const { return HKEY_CURRENT_USER; }

}  // namespace nimbrel
