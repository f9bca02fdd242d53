/*
 * Ties the startup item classes together: one list for scanning them all, and one table that maps
 * the source names of stored XML entries to the same classes. NewItemFromXMLNode rebuilds an item
 * from a stored entry and hands it to a callback, without changing the stored program's startup.
 * NewEntryFromXMLNode goes the other way and applies a stored entry to the live system: it scans
 * the entry's class for a matching item, updates that one, and creates a new entry just when none
 * matched. Both read the node through StoredEntry and branch on the row's Kind.
 */
#include "tools/startup/talvoStartupSources.h"

#include <charconv>
#include <stdexcept>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/startup/talvoStartupItemsFiles.h"
#include "tools/startup/talvoStartupItemsIE.h"
#include "tools/startup/talvoStartupItemsRegistry.h"
#include "tools/startup/talvoStartupItemsServices.h"
#include "tools/startup/talvoStartupItemsWinlogon.h"

namespace nimbrel {

using S = TtalvoStartupItemStatus;

// Built on the first call and kept, so callers may hold the reference. The order here is the order
// in which items reach a scan's callback.
const std::vector<TtalvoStartupItemClass>& AllStartupSources() {
  static const std::vector<TtalvoStartupItemClass> sources = {
      TtalvoStartupItemCURun::Class(),
      TtalvoStartupItemCURunOnce::Class(),
      TtalvoStartupItemLMRun::Class(),
      TtalvoStartupItemLMRunOnce::Class(),
      TtalvoStartupItemLMRunOnceEx::Class(),
      TtalvoStartupItemLMRunServices::Class(),
      TtalvoStartupItemLMRunServicesOnce::Class(),
      TtalvoStartupItemUserFolder::Class(),
      TtalvoStartupItemCommonFolder::Class(),
      TtalvoStartupItemIEBrowserExtensions::Class(),
      TtalvoStartupItemIEToolbarsCU::Class(),
      TtalvoStartupItemIEToolbarsLM::Class(),
      TtalvoStartupItemIEBrowserHelperObjects::Class(),
      TtalvoStartupItemIEMenuExtensions::Class(),
      TtalvoStartupItemLibraries::Class(),
      TtalvoStartupItemServices::Class(),
      TtalvoStartupItemWinlogonShell::Class(),
      TtalvoStartupItemWinlogonUIHost::Class(),
      TtalvoStartupItemWinlogonUserInit::Class(),
      TtalvoStartupItemBootExecute::Class(),
      TtalvoStartupItemBATAutoexec::Class(),
      TtalvoStartupItemBATConfig::Class(),
      TtalvoStartupItemBATWinstart::Class(),
  };
  return sources;
}

void ScanAllStartupSources(const TtalvoStartupNewItemEvent& onNewItem) {
  // Not used by name: its lifetime is its purpose. It is declared before the loop so that it
  // exists for the whole pass over the sources and goes away afterwards, also when a scan throws.
  TStartupFileExistenceMemo memo;
  // The loop looks at no stop flag, so a callback that clears findNext can end at most the source
  // being scanned. An exception ends the whole pass.
  for (TtalvoStartupItemClass source : AllStartupSources()) source->Scan(onNewItem, "");
}

// ---- The XML form ---------------------------------------------------------------------------

namespace {

// The fields of a stored entry; a missing child keeps its default.
struct StoredEntry {
  // Flags stay texts and are compared with "0", so "False" would count as set. With the defaults,
  // an entry that lacks these children is automatic, enabled and without delay.
  std::string source, name, path, absolutePath, parameters, reference, remoteMachineName,
      regValueName, serviceStatus = "0", automatic = "1", disabled = "0", delay = "0", md5;
  std::string fileVersion, description, company, internalName, language, originalName, product,
      productVersion;

  explicit StoredEntry(const pugi::xml_node& node) {
    struct Field {
      const char* name;
      std::string* text;
    };
    for (const Field& f : {Field{"Source", &source},
                           Field{"Name", &name},
                           Field{"Path", &path},
                           Field{"Parameters", &parameters},
                           Field{"Reference", &reference},
                           Field{"RemoteMachineName", &remoteMachineName},
                           Field{"RegValueName", &regValueName},
                           Field{"ServiceStatus", &serviceStatus},
                           Field{"Automatic", &automatic},
                           Field{"Disabled", &disabled},
                           Field{"Delay", &delay},
                           Field{"MD5", &md5},
                           Field{"FV_FileVersion", &fileVersion},
                           Field{"FV_Description", &description},
                           Field{"FV_Company", &company},
                           Field{"FV_Name", &internalName},
                           Field{"FV_Language", &language},
                           Field{"FV_OriginalName", &originalName},
                           Field{"FV_Product", &product},
                           Field{"FV_ProductVersion", &productVersion}})
      GetXMLChildText(node, f.name, *f.text);
  }
  //! AbsolutePath is read only by the rows that use it.
  void readAbsolutePath(const pugi::xml_node& node) {
    GetXMLChildText(node, "AbsolutePath", absolutePath);
  }
};

// Delphi's StrToInt: the whole text is a decimal number, else the conversion error.
uint16_t delayNumber(const std::string& text) {
  std::string_view t = platform::trimText(text);
  int value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return static_cast<uint16_t>(std::clamp(value, 0, 0xFFFF));
}

// Groups the sources by how their command line, reference and hash are put together and how a new
// entry is created. A new source needs a row with the Kind whose branches fit it in both XML
// methods.
enum class Kind { Folder, RegistryValue, Batch, BootExecute, IE, Library, Service };

struct Row {
  std::string_view source;
  TtalvoStartupItemClass (*cls)();
  Kind kind;
};

template <typename T>
TtalvoStartupItemClass classOf() {
  // Gives each class a plain function of one common type, so that the table can store its address
  // and ask for the class later.
  return T::Class();
}

const std::vector<Row>& rows() {
  // Two rows may name one class: Autoexec.nt and Autoexec.bat share one, as do Config.nt and
  // Config.sys. The Winlogon rows count as RegistryValue here and are told apart by a cast when a
  // new entry is created.
  static const std::vector<Row> table = {
      {"Current User Startup", classOf<TtalvoStartupItemUserFolder>, Kind::Folder},
      {"Common Startup", classOf<TtalvoStartupItemCommonFolder>, Kind::Folder},
      {"HKCU: Run", classOf<TtalvoStartupItemCURun>, Kind::RegistryValue},
      {"HKCU: RunOnce", classOf<TtalvoStartupItemCURunOnce>, Kind::RegistryValue},
      {"HKLM: Run", classOf<TtalvoStartupItemLMRun>, Kind::RegistryValue},
      {"HKLM: RunOnce", classOf<TtalvoStartupItemLMRunOnce>, Kind::RegistryValue},
      {"HKLM: RunOnceEx", classOf<TtalvoStartupItemLMRunOnceEx>, Kind::RegistryValue},
      {"HKLM: RunServices", classOf<TtalvoStartupItemLMRunServices>, Kind::RegistryValue},
      {"HKLM: RunServicesOnce", classOf<TtalvoStartupItemLMRunServicesOnce>, Kind::RegistryValue},
      {"REG:Winlogon Shell", classOf<TtalvoStartupItemWinlogonShell>, Kind::RegistryValue},
      {"REG:Winlogon Userinit", classOf<TtalvoStartupItemWinlogonUserInit>, Kind::RegistryValue},
      {"REG:Winlogon UIHost", classOf<TtalvoStartupItemWinlogonUIHost>, Kind::RegistryValue},
      {"BF: Autoexec.nt", classOf<TtalvoStartupItemBATAutoexec>, Kind::Batch},
      {"BF: Autoexec.bat", classOf<TtalvoStartupItemBATAutoexec>, Kind::Batch},
      {"BF: Config.nt", classOf<TtalvoStartupItemBATConfig>, Kind::Batch},
      {"BF: Config.sys", classOf<TtalvoStartupItemBATConfig>, Kind::Batch},
      {"BF: Winstart.bat", classOf<TtalvoStartupItemBATWinstart>, Kind::Batch},
      {"REG: Session Manager (BootExecute)", classOf<TtalvoStartupItemBootExecute>,
       Kind::BootExecute},
      {"IE: EXT", classOf<TtalvoStartupItemIEBrowserExtensions>, Kind::IE},
      {"IE: MenuExt", classOf<TtalvoStartupItemIEMenuExtensions>, Kind::IE},
      {"IE: Toolbar[LM-TB]", classOf<TtalvoStartupItemIEToolbarsLM>, Kind::IE},
      {"IE: Toolbar[CU-WEB]", classOf<TtalvoStartupItemIEToolbarsCU>, Kind::IE},
      {"IE: BHO", classOf<TtalvoStartupItemIEBrowserHelperObjects>, Kind::IE},
      {"Startup Libraries", classOf<TtalvoStartupItemLibraries>, Kind::Library},
      {"Installed Services", classOf<TtalvoStartupItemServices>, Kind::Service},
  };
  return table;
}

// Case is ignored. The pointer stays valid until the program ends because the table is static and
// never changed; null means an unknown source, which both callers skip silently.
const Row* rowOf(std::string_view source) {
  for (const Row& r : rows())
    if (platform::iequals(r.source, source)) return &r;
  return nullptr;
}

// The reference without the class's root name (its first occurrence, case ignored).
std::string withoutRootName(const std::string& reference, HKEY root) {
  // Only the name itself is cut: with the root name "HKLM", "HKLM\Software\X" becomes
  // "\Software\X", keeping the backslash. The result goes into the id hash, so its exact form
  // matters.
  std::string rootName = StartupRootKeyName(root);
  std::string out = reference;
  if (rootName.empty()) return out;
  size_t at = platform::ifind(out, rootName);
  if (at != std::string::npos) out.erase(at, rootName.size());
  return out;
}

std::string trimmed(const std::string& text) { return std::string(platform::trimText(text)); }

// The reference stored with an IE or library entry is the class's key path.
std::string fixedReference(const TtalvoStartupItemBase& proto) { return proto.GetInternalName(); }

std::string localSystemRoot(const std::string& remote) {
  if (remote.empty()) {
    // Trailing backslashes go because the text after %SystemRoot% brings its own.
    std::string windows = GetWindowsFolder();
    while (!windows.empty() && windows.back() == '\\') windows.pop_back();
    return windows;
  }
  if (!CanConnectToMachine(remote)) return {};
  std::string root;
  ReadRegistryString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot",
                     HKEY_LOCAL_MACHINE, root, false, "");
  return root;
}

}  // namespace

// Builds the item in a fixed order: texts by Kind, hash, start mode and statuses, file summary,
// then the fields that just some classes have. An empty node, a missing callback or an unknown
// source returns without a call. A malformed delay throws before the callback is reached, and the
// item is freed.
void TtalvoStartupItemBase::NewItemFromXMLNode(pugi::xml_node node,
                                               const TtalvoStartupNewItemEvent& onNewItem) {
  if (!node || !onNewItem) return;
  StoredEntry e(node);
  if (e.source.empty()) return;
  const Row* row = rowOf(e.source);
  if (!row) return;
  TtalvoStartupItemClass cls = row->cls();
  std::unique_ptr<TtalvoStartupItemBase> item = cls->Create();
  std::string commandLine, reference, hashed;
  switch (row->kind) {
    case Kind::Folder:
    case Kind::Batch:
      e.readAbsolutePath(node);
      // The trim removes the blank left over when there are no parameters: "C:\a.exe" and "/s"
      // give "C:\a.exe /s", and without parameters plain "C:\a.exe".
      commandLine = trimmed(e.absolutePath + " " + e.parameters);
      reference = row->kind == Kind::Folder ? e.path : e.regValueName;
      hashed = reference + commandLine;
      break;
    case Kind::RegistryValue:
      // No separator is put between the two, so Path has to end in its own backslash: "C:\App\"
      // and "a.exe" give "C:\App\a.exe".
      commandLine = trimmed(e.path + e.name + " " + e.parameters);
      reference = withoutRootName(e.reference, item->GetRootKey());
      hashed = reference + commandLine + e.regValueName;
      break;
    case Kind::BootExecute:
      // The quotes keep a path with blanks together as one program name before the parameters.
      commandLine = trimmed("\"" + e.path + e.name + "\" " + e.parameters);
      reference = fixedReference(*item);
      hashed = reference + commandLine + e.regValueName;
      break;
    case Kind::IE:
    case Kind::Library:
      commandLine = e.path;
      reference = fixedReference(*item);
      hashed = reference + commandLine + e.regValueName;
      break;
    case Kind::Service: {
      commandLine = e.path;
      // Runs for every stored service, even one without the placeholder, so a remote machine name
      // costs a connection check each time.
      std::string root = localSystemRoot(e.remoteMachineName);
      if (size_t at = platform::ifind(commandLine, "%SystemRoot%"); at != std::string::npos)
        commandLine.replace(at, 12, root);
      reference = e.reference;
      hashed = reference + e.remoteMachineName + commandLine + e.regValueName;
      auto& service = dynamic_cast<TtalvoStartupItemServices&>(*item);
      service.SetDisplayName(e.name);
      service.SetServiceName(e.regValueName);
      service.SetIsAutomaticField(e.automatic != "0" && e.serviceStatus != "3");
      // Changes the flag before the common code below reads it, so that a service with status "4"
      // gets both the disabled status and the disabled start mode there.
      if (e.serviceStatus == "4") e.disabled = "1";
      break;
    }
  }
  // The parts were joined without separators, and their order differs by Kind. Changing the order
  // or the form of a part gives the same stored entry another id.
  item->FIDHash = StartupIDHash(hashed);
  item->FStartupMode =
      e.automatic == "0" ? TJclServiceStartType::sstDemand : TJclServiceStartType::sstAuto;
  if (e.disabled != "0") {
    item->FStatuses.Include(S::isDisabled);
    // Only a service has its start mode overridden; other kinds keep automatic or demand and show
    // the disabling in their statuses alone.
    if (row->kind == Kind::Service) item->FStartupMode = TJclServiceStartType::sstDisabled;
  }
  item->FReference = reference;
  item->FFileSummary.SetProperties(commandLine, e.fileVersion, e.description, e.company,
                                   e.internalName, e.language, e.originalName, e.product,
                                   e.productVersion, e.md5, true);
  // The casts answer null for classes without the feature, so each block applies just where it
  // fits, and a bad delay text matters only for delayable classes.
  if (auto* registry = dynamic_cast<TtalvoStartupItemRegistry*>(item.get()))
    registry->SetValueName(e.regValueName);
  if (auto* delayable = dynamic_cast<TtalvoStartupItemRegistryDelayable*>(item.get()))
    delayable->SetDelayField(delayNumber(e.delay));
  if (auto* file = dynamic_cast<TtalvoStartupItemFile*>(item.get());
      file && row->kind == Kind::Batch)
    file->SetOriginalFileName(e.absolutePath);
  // A service shows its location instead of the stored reference. The hash was already taken from
  // the stored one, so this does not alter the id.
  if (row->kind == Kind::Service) item->FReference = item->Location();
  // Whether the program runs is asked now, not read from the entry.
  if (IsStartupProgramRunning(item->FileName())) item->FStatuses.Include(S::isRunning);
  bool findNext = true;
  // Ownership passes to the callback. There is just one item, so its answer in findNext is
  // ignored.
  onNewItem(std::move(item), findNext);
}

void TtalvoStartupItemBase::NewEntryFromXMLNode(pugi::xml_node node) {
  if (!node) return;
  StoredEntry e(node);
  if (e.source.empty()) return;
  const Row* row = rowOf(e.source);
  // IE and library entries are never applied to the live system; they end here without an error.
  if (!row || row->kind == Kind::IE || row->kind == Kind::Library) return;
  TtalvoStartupItemClass cls = row->cls();
  // The probe carries the stored values for comparing, passes its profile to a matching item and
  // otherwise creates the new entry itself. It is never handed out.
  std::unique_ptr<TtalvoStartupItemBase> probe = cls->Create();
  std::string commandLine;
  switch (row->kind) {
    case Kind::Folder:
    case Kind::Batch:
      e.readAbsolutePath(node);
      commandLine = trimmed(e.absolutePath + " " + e.parameters);
      break;
    case Kind::RegistryValue:
      commandLine = trimmed(e.path + e.name + " " + e.parameters);
      break;
    case Kind::BootExecute:
      commandLine = trimmed("\"" + e.path + e.name + "\" " + e.parameters);
      break;
    default:
      // Only services get here, as IE and library entries have returned. Matching goes by service
      // name and creation takes the stored path, so this text decides neither.
      commandLine = e.name;
  }
  probe->FFileSummary.SetFullCommandLine(commandLine);
  bool disabled = e.disabled != "0";
  if (disabled) probe->FStatuses.Include(S::isDisabled);
  if (auto* delayable = dynamic_cast<TtalvoStartupItemRegistryDelayable*>(probe.get()))
    delayable->SetDelayField(delayNumber(e.delay));
  auto* service = dynamic_cast<TtalvoStartupItemServices*>(probe.get());
  TJclServiceStartType serviceMode =
      e.automatic != "0" ? TJclServiceStartType::sstAuto : TJclServiceStartType::sstDemand;
  // Comes after the automatic flag and wins over it: Automatic "1" with status "4" gives the
  // disabled mode. The mode is used only if the service has to be created.
  if (e.serviceStatus == "4") serviceMode = TJclServiceStartType::sstDisabled;
  if (service) {
    service->SetServiceName(e.regValueName);
    // The live service follows the stored automatic flag.
    service->SetIsAutomaticField(e.automatic != "0");
  }

  TtalvoStartupItemBase& p = *probe;
  cls->Scan(
      [&](std::unique_ptr<TtalvoStartupItemBase> live, bool& findNext) {
        bool match = false;
        // Many Windows services share one host program, so a file name could not tell them apart;
        // the service name can, with case ignored. Other kinds need both the short file name and
        // the parameters to agree, so the same program with other parameters is no match.
        if (service) {
          auto* other = dynamic_cast<TtalvoStartupItemServices*>(live.get());
          match = other && platform::iequals(other->ServiceName(), service->ServiceName());
        } else {
          match =
              p.FFileSummary.ShortLoweredFileName() == live->FFileSummary.ShortLoweredFileName() &&
              p.Params() == live->Params();
        }
        if (match) {
          try {
            // The live item is switched only when its state differs from the stored one. The rest
            // of the profile follows after that.
            if (p.Has(S::isDisabled) && !live->Has(S::isDisabled)) {
              live->Disable();
            } else if (!p.Has(S::isDisabled) && live->Has(S::isDisabled)) {
              live->Enable();
            }
            p.ApplyProfileTo(*live);
          } catch (...) {
            // Set before the exception goes on: if the scan absorbs it, the check after the scan
            // still returns instead of creating a second entry for a program that was found.
            p.FUpdatedFromProfile = true;
            throw;
          }
          p.FUpdatedFromProfile = true;
        }
        // Asks for more items until one has matched. Further live items that would match as well
        // stay untouched.
        findNext = !p.FUpdatedFromProfile;
      },
      "");
  // Everything below creates a new entry, which must happen only when no live item matched.
  if (p.FUpdatedFromProfile) return;
  switch (row->kind) {
    case Kind::Folder:
      dynamic_cast<TtalvoStartupItemFolder&>(p).NewEntry(commandLine, disabled);
      break;
    case Kind::RegistryValue:
      // The delayable classes take the delay along and the Winlogon classes do not. A registry
      // class that is neither creates nothing.
      if (auto* delayable = dynamic_cast<TtalvoStartupItemRegistryDelayable*>(&p)) {
        delayable->NewEntry("", commandLine, delayNumber(e.delay), disabled);
      } else if (auto* winlogon = dynamic_cast<TtalvoStartupItemWinlogon*>(&p)) {
        winlogon->NewEntry(commandLine, disabled);
      }
      break;
    case Kind::Batch:
      dynamic_cast<TtalvoStartupItemBAT&>(p).NewEntry(e.regValueName, commandLine, disabled);
      break;
    case Kind::BootExecute:
      dynamic_cast<TtalvoStartupItemBootExecute&>(p).NewEntry(commandLine, disabled);
      break;
    case Kind::Service:
      // Takes the path as stored, with a %SystemRoot% in it left unexpanded, unlike the item built
      // by NewItemFromXMLNode.
      service->NewEntry("", e.path, e.name, serviceMode);
      break;
    default:
      break;
  }
}

}  // namespace nimbrel
