/*
 * Finds startup programs stored as registry values, makes an entry of each, and carries changes to
 * an entry back into the registry. A scan runs scanValues over the live key and then over the
 * disabled copies below HKEY_CURRENT_USER, with one findNext flag for both. Disabling moves the
 * value to the copies and enabling moves it back. Delaying disables the value, writes two keys
 * that describe it and registers a launcher; later scans read the delay back from one of those
 * keys, so the names built for writing and for looking up must stay identical.
 */
#include "tools/startup/talvoStartupItemsRegistry.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryHelpers.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;

namespace {

// Windows access rights that CanOpenKeyForWrite adds to KEY_SET_VALUE for its trial opening.
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kCreateSubKey = 0x0004;

// Values of a Run key that are no startup programs.
constexpr std::string_view kSkippedValues[] = {"talvoDelayModule", "CVNRequiresRestart",
                                               "DllDirectory", "BootEventQueryFailed"};

// The cast is to a reference, so a source class whose prototype is no registry entry throws
// std::bad_cast. Callers must pass a registry source.
const TtalvoStartupItemRegistry& registrySource(TtalvoStartupItemClass source) {
  return dynamic_cast<const TtalvoStartupItemRegistry&>(source->Proto());
}

// A backslash inside a key name would open a deeper key, so a whole path is flattened to fit in
// one name: Software\Run becomes Software#Run.
std::string escapedReference(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '#');
  std::replace(out.begin(), out.end(), '/', '#');
  return out;
}

// Trim(file name + " " + parameters).
std::string entryName(std::string_view properFileName, std::string_view params) {
  // The trimming matters when there are no parameters: "app.exe" and an empty string would
  // otherwise give a name with a space at its end.
  return std::string(platform::trimText(std::string(properFileName) + " " + std::string(params)));
}

// The delayed-list key of an entry (below HKCU).
std::string delayedListKey(std::string_view properFileName, std::string_view params,
                           std::string_view rootName, std::string_view reference) {
  return std::string(kStartupConfigurationKey) + "Delayed\\List\\" +
         entryName(properFileName, params) + "@" +
         escapedReference(std::string(rootName) + std::string(reference));
}

// The second delayed copy (below HKCU); fullKeyPath ends with a backslash, so the path holds
// two in a row there, which the registry reads as one.
std::string delayedCopyKey(std::string_view fullKeyPath, std::string_view properFileName,
                           std::string_view params) {
  return std::string(kStartupConfigurationKey) + "Delayed\\" + std::string(fullKeyPath) + "\\" +
         entryName(properFileName, params);
}

// The result of the deletion is dropped, because callers also ask for keys that may not exist,
// such as NewEntry for an entry without a delay.
void deleteKeyQuietly(std::string_view path) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  reg.DeleteKey(path);
}

// Writes the same delay to two places in different shapes: the copy holds file name and parameters
// in one value, the list keeps them apart and adds the reference. Each key is opened by itself, so
// a failure on one does not hold back the other.
void writeDelayedKeys(std::string_view copyKey, std::string_view listKey, uint16_t delay,
                      std::string_view location, std::string_view properFileName,
                      std::string_view params, std::string_view reference) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(copyKey, true)) {
    reg.WriteInteger("Delay", delay);
    reg.WriteString("Location", location);
    reg.WriteString("FileName", entryName(properFileName, params));
    reg.CloseKey();
  }
  // This is the key that listedDelay reads back during a scan; its value names have to match the
  // ones asked for there.
  if (reg.OpenKey(listKey, true)) {
    reg.WriteInteger("Delay", delay);
    reg.WriteString("Location", location);
    reg.WriteString("FileName", properFileName);
    reg.WriteString("Reference", reference);
    reg.WriteString("Parameters", params);
    reg.CloseKey();
  }
}

//! True while the delayed list still names an entry.
bool anyDelayedEntry() {
  // A list that cannot be opened counts as having no entry, and the callers then remove the
  // launcher's value.
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(std::string(kStartupConfigurationKey) + "Delayed\\List")) return false;
  std::vector<std::string> names;
  reg.GetKeyNames(names);
  return !names.empty();
}

//! The names of the delayed list's keys (upper-cased), read once per pass.
std::set<std::string> delayedNames() {
  // Registry key names ignore case, so they are stored in upper case and listedDelay converts its
  // name the same way before looking it up.
  std::set<std::string> names;
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(std::string(kStartupConfigurationKey) + "Delayed\\List")) return names;
  std::vector<std::string> list;
  reg.GetKeyNames(list);
  for (const std::string& n : list) names.insert(platform::toUpper(n));
  return names;
}

//! The delay the delayed list gives the entry, when its folder matches (0 otherwise).
uint16_t listedDelay(const TtalvoStartupItemRegistry& entry, bool needFileName,
                     const std::set<std::string>& listed) {
  if (listed.empty()) return 0;  // nothing is delayed
  // The names in the set are direct children of the list, so only the part before the first
  // backslash can match. With the parameters /f C:\a.ini, the comparison uses "APP.EXE /F C:". A
  // name without a backslash is compared whole.
  std::string name =
      entryName(entry.ProperFileName(), entry.Params()) + "@" +
      escapedReference(StartupRootKeyName(entry.GetRootKey()) + entry.ReferenceField());
  // Most entries are not delayed: only a listed name is worth opening.
  if (listed.count(platform::toUpper(name.substr(0, name.find('\\')))) == 0) return 0;
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  std::string key = delayedListKey(entry.ProperFileName(), entry.Params(),
                                   StartupRootKeyName(entry.GetRootKey()), entry.ReferenceField());
  if (!reg.OpenKeyReadOnly(key)) return 0;
  // needFileName is set for the live pass; a disabled entry is accepted with the delay and the
  // location alone.
  if (!reg.ValueExists("Delay") || !reg.ValueExists("Location") ||
      (needFileName && !reg.ValueExists("FileName")))
    return 0;
  try {
    // The key name holds no folder, so two programs called app.exe with equal parameters and
    // reference share one key. The stored location tells which of them is delayed.
    if (!platform::iequals(reg.ReadString("Location"), entry.Location())) return 0;
    int32_t delay = reg.ReadInteger("Delay");
    // Clamping comes before narrowing: -5 gives 0 and 70000 gives 300, whereas a bare cast would
    // turn 70000 into 4464.
    return static_cast<uint16_t>(std::clamp(delay, 0, 300));
  } catch (const ERegistryException&) {
    // A value that cannot be read as expected means no delay for this entry, and the scan goes on
    // with the next.
    return 0;
  }
}

// The disabled pass is local only, marks its entries as disabled, accepts empty strings and does
// not filter the skipped names.
enum class Pass { Live, Disabled };

// The text of a string value as TtalvoRegistry::ReadString reads it (up to its first NUL,
// trimmed; empty when the value cannot be read), in text; false when the value holds no string.
// ASCII text is narrowed where it lies.
bool readStringValue(HKEY key, std::string_view name, platform::RegValue& scratch,
                     std::string& text) {
  // The caller reuses one string for all values, and the early returns below would otherwise leave
  // the previous value's text in it.
  text.clear();
  // Into the buffer, which grows to the largest value: after the key's values were listed, the
  // registry reads each from its place without a lookup by name.
  if (scratch.data.size() < 512) scratch.data.resize(512);
  // Goes in as the room in the buffer and comes back as the number of bytes the value has or
  // needs.
  uint32_t size = static_cast<uint32_t>(scratch.data.size());
  long status = platform::regQueryValue(key, name, &scratch.type, scratch.data.data(), &size);
  // size tells what the value needs (a value that grows meanwhile is asked for again).
  while (status == platform::regerr::MoreData && size > scratch.data.size()) {
    // Each round enlarges the buffer, as the loop demands a size above the present one. A MoreData
    // that asks for no more room ends the loop and is handled as unreadable below.
    scratch.data.resize(size);
    status = platform::regQueryValue(key, name, &scratch.type, scratch.data.data(), &size);
  }
  // An unreadable or empty value counts as an empty string, not as a wrong type. The live pass
  // then skips it, while the disabled pass still makes an entry.
  if (status != platform::regerr::Success || size == 0) return true;
  if (scratch.type != platform::regtype::Sz && scratch.type != platform::regtype::ExpandSz)
    return false;
  const std::string_view data(scratch.data.data(), size);
  // UTF-16 uses two bytes a unit, so an odd byte count is left to the general conversion.
  bool ascii = data.size() % 2 == 0;
  if (ascii) {
    // Room for the longest possible result; the resize after the loops cuts it to what was
    // written. Six bytes holding "Hi" and a NUL give room for three characters, of which two
    // remain.
    text.resize(data.size() / 2);
    size_t length = 0;
    size_t i = 0;
    // Four units at a time while each is ASCII and none is NUL.
    for (; i + 8 <= data.size(); i += 8, length += 4) {
      uint64_t units = 0;
      // Copied instead of read through a cast pointer, which keeps the access free of alignment
      // and aliasing rules.
      std::memcpy(&units, data.data() + i, 8);
      // In each 16-bit unit the mask keeps the high byte and the top bit of the low byte. An A,
      // 0x0041, leaves nothing; an accented e, 0x00E9, leaves 0x0080 and ends the fast loop.
      if ((units & 0xFF80FF80FF80FF80ull) != 0) break;
      const char c0 = data[i], c1 = data[i + 2], c2 = data[i + 4], c3 = data[i + 6];
      // A NUL passes the mask, so it needs its own test. Leaving here changes neither i nor
      // length, and the loop below goes through the same four units one by one to find the exact
      // end.
      if (c0 == 0 || c1 == 0 || c2 == 0 || c3 == 0) break;
      text[length] = c0;
      text[length + 1] = c1;
      text[length + 2] = c2;
      text[length + 3] = c3;
    }
    for (; i < data.size(); i += 2) {
      const auto low = static_cast<unsigned char>(data[i]);
      if (low >= 0x80 || data[i + 1] != 0) {
        // One unit outside ASCII discards what was narrowed so far; the whole value is then
        // converted again from its first byte.
        ascii = false;
        break;
      }
      if (low == 0) break;  // the text ends at its first NUL
      text[length++] = static_cast<char>(low);
    }
    text.resize(length);
  }
  if (!ascii) {
    text = platform::utf16leToUtf8(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    size_t nul = text.find('\0');
    // The conversion covers all the bytes, so the text is cut here at its first NUL to agree with
    // the ASCII path.
    if (nul != std::string::npos) text.resize(nul);
  }
  const std::string_view trimmed = platform::trimText(text);
  // trimmed points into text itself, so a separate string is built before text is replaced.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
  return true;
}

// source decides which keys are read and itemClass decides the class of the entries made from
// them. The value names are listed once, and each value is then read, checked and handed over in
// turn.
void scanValues(Pass pass, TtalvoStartupItemClass source, std::string_view remoteMachineName,
                TtalvoStartupItemClass itemClass, const TtalvoStartupNewItemEvent& onNewItem,
                bool& findNext) {
  if (!onNewItem) return;
  const TtalvoStartupItemRegistry& src = registrySource(source);
  const bool local = remoteMachineName.empty();
  TtalvoRegistry reg(KEY_READ, false);
  if (pass == Pass::Live) {
    if (!CanOpenKeyForWrite(src.GetInternalName(), false)) return;
    if (!CanConnectToMachine(remoteMachineName)) return;
    reg.SetRootKey(src.GetRootKey());
    if (!reg.OpenKeyReadOnly(src.GetInternalName())) return;
  } else {
    // Disabled copies are kept on this computer, so a scan of another machine has nothing to read
    // here.
    if (!local) return;
    if (!CanOpenKeyForWrite(src.GetDisabledKeyPath(), true)) return;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(src.GetDisabledKeyPath())) return;
  }
  std::vector<std::string> names;
  reg.GetValueNames(names);
  // Asked once of the prototype, which also justifies the static cast to the delayable class
  // inside the loop.
  const bool delaysEntries =
      dynamic_cast<const TtalvoStartupItemRegistryDelayable*>(&itemClass->Proto()) != nullptr;
  // Stays empty for a remote scan or a class without delays, which then does not open the list at
  // all.
  const std::set<std::string> delayed =
      delaysEntries && local ? delayedNames() : std::set<std::string>();
  if (pass == Pass::Live) {
    // Dropped before any value is read, and from the live key only; the disabled copies are listed
    // as they are.
    std::erase_if(names, [](const std::string& n) {
      return std::find(std::begin(kSkippedValues), std::end(kSkippedValues), n) !=
             std::end(kSkippedValues);
    });
  }
  // Every entry the class creates is of the prototype's class.
  if (!dynamic_cast<const TtalvoStartupItemRegistry*>(&itemClass->Proto())) return;
  // Disabled entries also carry the live key. The delayed list's key names were built from that
  // reference, so listedDelay would miss them with the path of the copies.
  const std::string reference = src.GetInternalName();
  // Buffer and string live outside the loop, so their memory is reused from one value to the next.
  platform::RegValue scratch;
  std::string data;
  for (const std::string& name : names) {
    if (!findNext) break;
    // No string: no entry (also among the disabled copies).
    if (!readStringValue(reg.CurrentKey(), name, scratch, data)) continue;
    if (pass == Pass::Live && data.empty()) continue;
    std::unique_ptr<TtalvoStartupItemBase> item = itemClass->Create();
    auto* entry = static_cast<TtalvoStartupItemRegistry*>(item.get());
    entry->SetValueName(name);
    // A remote command line keeps its variables, since this computer's values need not fit the
    // other machine.
    entry->FileSummary().SetExpandEnv(pass == Pass::Disabled || local);
    entry->FileSummary().SetFullCommandLine(data);
    entry->SetReference(reference);
    entry->SetRemoteMachineName(pass == Pass::Live ? remoteMachineName : std::string_view());
    if (delaysEntries && local) {
      auto* delayable = static_cast<TtalvoStartupItemRegistryDelayable*>(entry);
      // The lookup uses the file name, parameters, folder and reference, so it has to come after
      // the command line and the reference are set.
      uint16_t delay = listedDelay(*entry, pass == Pass::Live, delayed);
      delayable->SetDelayField(delay);
      if (delay > 0) entry->Statuses().Include(S::isDelayed);
    }
    // A delayed program normally turns up in this pass, since delaying moves its value to the
    // copies, and then carries both statuses.
    if (pass == Pass::Disabled) entry->Statuses().Include(S::isDisabled);
    const TtalvoFileSummary& summary = entry->FileSummary();
    // Takes its parts from the fields filled above, so it must stay behind the setters.
    entry->FinishScan({entry->ReferenceField(), entry->RemoteMachineName(), summary.FileName(),
                       summary.ParamsSeparator(), summary.FileParams(), name},
                      local);
    // Deleting and moving are not in this list and remain as the entry had them.
    if (!local)
      entry->AllowedActions().Exclude(
          {A::aaEnable, A::aaDisable, A::aaStart, A::aaStop, A::aaRestart, A::aaBlock});
    // The callback owns the entry from here on, and can clear findNext to end the loop before the
    // next value.
    onNewItem(std::move(item), findNext);
  }
}

}  // namespace

// Named roots come back with a backslash at the end, so callers append a key path directly. For
// another root the result is empty and the path stands without a root name.
std::string StartupRootKeyName(HKEY root) {
  bool named = root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER ||
               root == HKEY_LOCAL_MACHINE || root == HKEY_USERS;
  return named ? platform::rootKeyName(root) + "\\" : std::string();
}

// Only the text comes back, so a missing value and an empty one look alike. A caller that must
// tell them apart asks RegistryValueExists first, as the browser extension scan does.
std::string StartupRegistryText(HKEY root, std::string_view keyPath, std::string_view valueName) {
  std::string text;
  ReadRegistryString(keyPath, valueName, root, text, false, "");
  return text;
}

// Tries the opening with write rights and changes nothing. A key that cannot be opened and an
// exception on the way both give false.
bool CanOpenKeyForWrite(std::string_view keyPath, bool currentUser) {
  try {
    TtalvoRegistry reg(KEY_SET_VALUE | kCreateSubKey | kReadControl, false);
    reg.SetRootKey(currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    bool opened = reg.OpenKey(keyPath, false);
    reg.CloseKey();
    return opened;
  } catch (...) {
    return false;
  }
}

void ScanRegistryValues(TtalvoStartupItemClass source, std::string_view remoteMachineName,
                        TtalvoStartupItemClass itemClass,
                        const TtalvoStartupNewItemEvent& onNewItem, bool& findNext) {
  scanValues(Pass::Live, source, remoteMachineName, itemClass, onNewItem, findNext);
}

void ScanDisabledRegistryValues(TtalvoStartupItemClass source, std::string_view remoteMachineName,
                                TtalvoStartupItemClass itemClass,
                                const TtalvoStartupNewItemEvent& onNewItem, bool& findNext) {
  scanValues(Pass::Disabled, source, remoteMachineName, itemClass, onNewItem, findNext);
}

// The roots are passed source first but the key paths destination first, which is easy to swap in
// a call. The value is copied before the original is deleted, so a failure up to that point leaves
// the original in place. A value of the same name at the destination is overwritten.
bool MoveRegistryValue(std::string_view remoteMachineName, HKEY sourceRoot, HKEY destinationRoot,
                       std::string_view valueName, std::string_view destinationKey,
                       std::string_view sourceKey) {
  if (!CanConnectToMachine(remoteMachineName)) return false;
  TtalvoRegistry from(KEY_READ | KEY_WRITE, false);
  from.SetRootKey(sourceRoot);
  if (!from.OpenKey(sourceKey, false) || !from.ValueExists(valueName)) return false;
  platform::RegValue value;
  if (platform::regQueryValue(from.CurrentKey(), valueName, value) != platform::regerr::Success)
    return false;
  using namespace platform::regtype;
  // Other types are refused before the destination key is opened, so a refusal leaves nothing
  // behind there.
  if (value.type != Sz && value.type != ExpandSz && value.type != Dword && value.type != Binary)
    return false;
  TtalvoRegistry to(KEY_READ | KEY_WRITE, false);
  to.SetRootKey(destinationRoot);
  if (!to.OpenKey(destinationKey, true)) return false;
  if (platform::regSetValue(to.CurrentKey(), valueName, value.type, value.data.data(),
                            static_cast<uint32_t>(value.data.size())) != platform::regerr::Success)
    return false;
  // False here means that the copy was written but the original could not be removed.
  return from.DeleteValue(valueName);
}

// ---- TtalvoStartupItemRegistry --------------------------------------------------------------

TtalvoStartupItemRegistry::TtalvoStartupItemRegistry() {
  // Seven actions to begin with; derived constructors run later and add to the set or take from
  // it. Moving is not among them, as only the delayable entries add it.
  FAllowedActions = {A::aaEnable,  A::aaDisable, A::aaStart, A::aaStop,
                     A::aaRestart, A::aaDelete,  A::aaBlock};
}

HKEY TtalvoStartupItemRegistry::GetRootKey() const { return HKEY_LOCAL_MACHINE; }

// The root's name is part of the path because the current user's Run key and the machine's have
// the same path. Without it, their disabled values would share one key and overwrite each other.
std::string TtalvoStartupItemRegistry::GetDisabledKeyPath() const {
  return std::string(kStartupConfigurationKey) + "Disabled\\Registry\\" +
         StartupRootKeyName(GetRootKey()) + GetInternalName();
}

std::string TtalvoStartupItemRegistry::GetReference() const {
  std::string out = StartupRootKeyName(GetRootKey()) + FReference;
  if (Has(S::isDisabled)) {
    // Searching again from the same position also handles longer runs: of three backslashes the
    // first round leaves two and the second leaves one.
    for (size_t at = out.find("\\\\"); at != std::string::npos; at = out.find("\\\\", at))
      out.erase(at, 1);
  }
  return out;
}

// Returns quietly for an entry that is already disabled, before permissions are looked at.
// SetDelayTime relies on this when it changes the delay of an entry that is already delayed.
void TtalvoStartupItemRegistry::Disable() {
  if (Has(S::isDisabled)) return;
  if (!Allows(A::aaDisable)) Fail(startuptext::DisableNotAllowed);
  StopQuietly();
  // The live value is looked up by the class's root and key, and arrives under the same name in
  // the disabled copies.
  if (!MoveRegistryValue(FRemoteMachineName, GetRootKey(), HKEY_CURRENT_USER, FValueName,
                         GetDisabledKeyPath(), GetInternalName()))
    Fail(startuptext::OperationFailed);
  FStatuses.Include(S::isDisabled);
}

// The counterpart of Disable, with roots and keys exchanged. The status is cleared after the value
// is back in the live key.
void TtalvoStartupItemRegistry::Enable() {
  if (!Has(S::isDisabled)) return;
  if (!Allows(A::aaEnable)) Fail(startuptext::EnableNotAllowed);
  if (!MoveRegistryValue(FRemoteMachineName, HKEY_CURRENT_USER, GetRootKey(), FValueName,
                         GetInternalName(), GetDisabledKeyPath()))
    Fail(startuptext::OperationFailed);
  FStatuses.Exclude(S::isDisabled);
}

void TtalvoStartupItemRegistry::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  StopQuietly();
  bool disabled = Has(S::isDisabled);
  if (!CanConnectToMachine(FRemoteMachineName)) Fail(startuptext::OperationFailed);
  TtalvoRegistry reg(KEY_READ | KEY_WRITE, false);
  // A disabled entry's value lies in the copies, although FReference still names the live key, so
  // root and path must both follow the status.
  reg.SetRootKey(disabled ? HKEY_CURRENT_USER : GetRootKey());
  if (!reg.OpenKey(disabled ? GetDisabledKeyPath() : FReference, false) ||
      !reg.DeleteValue(FValueName))
    Fail(startuptext::OperationFailed);
}

void TtalvoStartupItemRegistry::OpenReference() { OpenKeyInRegedit(GetReference(), true); }

void TtalvoStartupItemRegistry::SetProperties(
    std::string_view remoteMachineName, std::string_view fullCommandLine,
    std::string_view reference, int32_t categoryID, std::string_view category,
    std::string_view lookupInfo, TJclServiceStartType startupMode,
    TtalvoStartupItemAllowedActions allowedActions, TtalvoStartupItemStatuses statuses,
    std::string_view idHash) {
  TtalvoStartupItemBase::SetProperties(remoteMachineName, fullCommandLine, reference, categoryID,
                                       category, lookupInfo, startupMode, allowedActions, statuses,
                                       idHash);
  // FReference is kept without its root, which GetReference puts in front again.
  // HKEY_LOCAL_MACHINE\Software\X becomes Software\X, and a root name with nothing behind it
  // becomes empty.
  if (platform::toUpperAscii(FReference).find("HKEY_") != std::string::npos) {
    size_t slash = FReference.find('\\');
    FReference = slash == std::string::npos ? std::string() : FReference.substr(slash + 1);
  }
}

// A null class, the entry's own class, a missing permission or a target that is no registry source
// ends the call without an error.
void TtalvoStartupItemRegistry::Move(TtalvoStartupItemClass newItemClass) {
  if (!newItemClass || newItemClass == ClassType() || !Allows(A::aaMove)) return;
  auto* target = dynamic_cast<const TtalvoStartupItemRegistry*>(&newItemClass->Proto());
  if (!target) return;
  // A disabled entry goes from one set of copies to the other, both under the current user, and so
  // stays disabled. A live one goes from its reference to the target's live key.
  bool moved =
      Has(S::isDisabled)
          ? MoveRegistryValue(FRemoteMachineName, HKEY_CURRENT_USER, HKEY_CURRENT_USER, FValueName,
                              target->GetDisabledKeyPath(), GetDisabledKeyPath())
          : MoveRegistryValue(FRemoteMachineName, GetRootKey(), target->GetRootKey(), FValueName,
                              target->GetInternalName(), FReference);
  if (!moved) Fail(startuptext::OperationFailed);
}

// ---- TtalvoStartupItemRegistryDelayable -----------------------------------------------------

TtalvoStartupItemRegistryDelayable::TtalvoStartupItemRegistryDelayable() {
  FAllowedActions.Include(A::aaMove);
}

std::string TtalvoStartupItemRegistryDelayable::GetFullKeyPath() const {
  return StartupRootKeyName(GetRootKey()) + GetInternalName() + "\\";
}

void TtalvoStartupItemRegistryDelayable::SetDelayTime(uint16_t value) {
  if (value == FDelayTime) return;
  // The highest delay stored is 300, the same bound listedDelay applies on reading; 400 becomes
  // 300.
  uint16_t delay = std::min<uint16_t>(value, 300);
  std::string launcher = ExeFolder() + std::string(kLauncherProgram);
  // The launcher is registered only when it is there to start the delayed programs.
  if (delay > 0 && !FileExistsWithSysnative(launcher)) Fail(startuptext::OperationFailed);
  // The value leaves the live key so that Windows does not start the program in addition to the
  // launcher. Going from 30 to 60 moves nothing, as Disable returns at once for a disabled entry,
  // and only the keys are rewritten.
  if (delay > 0) {
    Disable();
  } else {
    Enable();
  }
  FDelayTime = delay;
  std::string rootName = StartupRootKeyName(GetRootKey());
  // Both names come from the current file name, parameters and reference; listedDelay builds the
  // list name from the same parts.
  std::string copyKey = delayedCopyKey(GetFullKeyPath(), ProperFileName(), Params());
  std::string listKey = delayedListKey(ProperFileName(), Params(), rootName, FReference);
  TtalvoRegistry run(KEY_ALL_ACCESS, false);
  // The launcher's own value belongs to the local machine, whichever root the entry has.
  run.SetRootKey(HKEY_LOCAL_MACHINE);
  if (delay == 0) {
    // Both keys must be gone before anyDelayedEntry is asked, or this entry would count itself and
    // keep the launcher registered.
    deleteKeyQuietly(copyKey);
    deleteKeyQuietly(listKey);
    FStatuses.Exclude(S::isDelayed);
    // The launcher stays registered while another entry is still delayed.
    if (!anyDelayedEntry() && run.OpenKey(kLauncherRunKey, false)) run.DeleteValue(kLauncherValue);
    return;
  }
  writeDelayedKeys(copyKey, listKey, delay, Location(), ProperFileName(), Params(),
                   rootName + FReference);
  FStatuses.Include(S::isDelayed);
  if (run.OpenKey(kLauncherRunKey, true)) run.WriteString(kLauncherValue, launcher);
}

void TtalvoStartupItemRegistryDelayable::Delete() {
  TtalvoStartupItemRegistry::Delete();
  // Without a delay there are no keys to clear and the launcher is not affected.
  if (FDelayTime == 0) return;
  // The value is gone: only the delayed keys are left to remove (enabling it again, as
  // undelaying does, would fail on the value just deleted).
  std::string rootName = StartupRootKeyName(GetRootKey());
  deleteKeyQuietly(delayedCopyKey(GetFullKeyPath(), ProperFileName(), Params()));
  deleteKeyQuietly(delayedListKey(ProperFileName(), Params(), rootName, FReference));
  FDelayTime = 0;
  FStatuses.Exclude(S::isDelayed);
  TtalvoRegistry run(KEY_ALL_ACCESS, false);
  run.SetRootKey(HKEY_LOCAL_MACHINE);
  // Asked after this entry's list key was removed, so only other delayed entries keep the
  // launcher.
  if (!anyDelayedEntry() && run.OpenKey(kLauncherRunKey, false)) run.DeleteValue(kLauncherValue);
}

void TtalvoStartupItemRegistryDelayable::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  // Built from the class's live key and not from FReference, so the saved reference does not
  // depend on how the entry was filled.
  SetXMLChildText(node, "Reference", StartupRootKeyName(GetRootKey()) + GetInternalName());
  SetXMLChildText(node, "RegValueName", FValueName);
}

// Uses the keys of the class and no field of the object, so it can be called on a prototype. The
// value is written first and the delayed keys follow.
bool TtalvoStartupItemRegistryDelayable::NewEntry(std::string_view remoteMachineName,
                                                  std::string_view fullCommandLine, uint16_t delay,
                                                  bool disabled) const {
  if (!CanConnectToMachine(remoteMachineName)) return false;
  TtalvoRegistry reg(KEY_READ | KEY_WRITE, false);
  reg.SetRootKey(disabled ? HKEY_CURRENT_USER : GetRootKey());
  if (!reg.OpenKey(disabled ? GetDisabledKeyPath() : GetInternalName(), true)) return false;
  // The value is named after what follows the last backslash or colon: C:\Tools\app.exe gives
  // app.exe. A command line with neither is used whole.
  size_t cut = fullCommandLine.find_last_of("\\:");
  std::string base(cut == std::string_view::npos ? fullCommandLine
                                                 : fullCommandLine.substr(cut + 1));
  std::string name = base;
  // A name already taken gets a number, so an existing value is not overwritten: app.exe, then
  // app.exe_1, then app.exe_2.
  for (int n = 1; reg.ValueExists(name); ++n) name = base + "_" + std::to_string(n);
  reg.WriteString(name, fullCommandLine);
  reg.CloseKey();

  uint16_t stored = std::min<uint16_t>(delay, 300);
  // Split by the same class the scan uses, so that the key names match those built for the entry
  // when it is found later.
  TtalvoFileSummary parsed;
  parsed.SetFullCommandLine(fullCommandLine);
  std::string fileName = platform::winFileName(parsed.FileName());
  std::string rootName = StartupRootKeyName(GetRootKey());
  std::string copyKey = delayedCopyKey(GetFullKeyPath(), fileName, parsed.FileParams());
  std::string listKey = delayedListKey(fileName, parsed.FileParams(), rootName, GetInternalName());
  if (stored == 0) {
    // Keys left under these names would give the new entry a delay at the next scan.
    deleteKeyQuietly(copyKey);
    deleteKeyQuietly(listKey);
  } else {
    // Cuts the file name off the end of the full path: C:\Tools\app.exe has 16 characters and
    // app.exe has 7, so the first 9, C:\Tools\, remain.
    std::string folder = parsed.FileName().substr(0, parsed.FileName().size() - fileName.size());
    writeDelayedKeys(copyKey, listKey, stored, IncludeTrailingBackslashW(folder), fileName,
                     parsed.FileParams(), rootName + GetInternalName());
  }
  return true;
}

// This object supplies the delay and live receives it; an entry of a class without delays is left
// alone. SetDelayTime also disables or enables the live value when the delay differs.
void TtalvoStartupItemRegistryDelayable::ApplyProfileTo(TtalvoStartupItemBase& live) {
  if (auto* entry = dynamic_cast<TtalvoStartupItemRegistryDelayable*>(&live))
    entry->SetDelayTime(FDelayTime);
}

// ---- The seven Run keys ---------------------------------------------------------------------

namespace {

constexpr const char* kUserEntries = "User Registry Entries";
constexpr const char* kCommonEntries = "Common Registry Entries";

// T serves as source and as entry class. If the callback stops during the live pass, the second
// call leaves its loop before handing over an entry.
template <typename T>
void scanBothPasses(const TtalvoStartupNewItemEvent& onNewItem, std::string_view remote) {
  if (!onNewItem) return;
  bool findNext = true;
  ScanRegistryValues(T::Class(), remote, T::Class(), onNewItem, findNext);
  ScanDisabledRegistryValues(T::Class(), remote, T::Class(), onNewItem, findNext);
}

}  // namespace

// The Run keys differ only in root, path and texts, so one macro defines their methods. Scan names
// T itself, so that each entry is created as exactly the class whose key it came from.
#define NIMBREL_RUN_KEY_IMPL(T, Root, Path, Source, Display, Description)                   \
  HKEY T::GetRootKey() const { return Root; }                                               \
  std::string T::GetInternalName() const { return Path; }                                   \
  std::string T::GetDescription() const { return Description; }                             \
  std::string T::GetSourceDisplayName() const { return Display; }                           \
  std::string T::GetSourceName() const { return Source; }                                   \
  void T::Scan(const TtalvoStartupNewItemEvent& onNewItem, std::string_view remote) const { \
    scanBothPasses<T>(onNewItem, remote);                                                   \
  }
// Paths are written without a backslash at either end, because GetDisabledKeyPath and
// GetFullKeyPath add the separators themselves.
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemCURun, HKEY_CURRENT_USER,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKCU: Run",
                     "Registry - Run key (current user)", kUserEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemCURunOnce, HKEY_CURRENT_USER,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "HKCU: RunOnce",
                     "Registry - RunOnce key (current user)", kUserEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemLMRun, HKEY_LOCAL_MACHINE,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKLM: Run",
                     "Registry - Run key (all users)", kCommonEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemLMRunOnce, HKEY_LOCAL_MACHINE,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "HKLM: RunOnce",
                     "Registry - RunOnce key (all users)", kCommonEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemLMRunOnceEx, HKEY_LOCAL_MACHINE,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", "HKLM: RunOnceEx",
                     "Registry - RunOnceEx key (all users)", kCommonEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemLMRunServices, HKEY_LOCAL_MACHINE,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices",
                     "HKLM: RunServices", "Registry - RunServices key (all users)", kCommonEntries)
NIMBREL_RUN_KEY_IMPL(TtalvoStartupItemLMRunServicesOnce, HKEY_LOCAL_MACHINE,
                     "Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce",
                     "HKLM: RunServicesOnce", "Registry - RunServicesOnce key (all users)",
                     kCommonEntries)
#undef NIMBREL_RUN_KEY_IMPL

// ---- Known libraries ------------------------------------------------------------------------

TtalvoStartupItemLibraries::TtalvoStartupItemLibraries() {
  // The entries are libraries and not programs, so there is nothing to start or stop on its own.
  FAllowedActions.Exclude({A::aaStart, A::aaStop, A::aaRestart});
}

// The two Windows families spell the key differently, with and without a space in Session Manager.
// The disabled path contains this name and follows the same choice.
std::string TtalvoStartupItemLibraries::GetInternalName() const {
  return IsWinNTFamily() ? "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs"
                         : "SYSTEM\\CurrentControlSet\\Control\\SessionManager\\KnownDLLs";
}

void TtalvoStartupItemLibraries::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                      std::string_view remote) const {
  scanBothPasses<TtalvoStartupItemLibraries>(onNewItem, remote);
}

void TtalvoStartupItemLibraries::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  // The path is written with the system root as a variable, so it does not depend on where Windows
  // is installed.
  SetXMLChildText(node, "Path", WithSystemRootVariable(FileName()));
  SetXMLChildText(node, "RegValueName", FValueName);
}

}  // namespace nimbrel
