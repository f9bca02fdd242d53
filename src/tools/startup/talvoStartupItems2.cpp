/*
 * Runs a source's scan and supplies what its entries share: checks, identity hashes, operations
 * and XML output. A scan started through the class wrapper sets a flag on the thread; while the
 * source builds an entry, FinishScan sets its statuses and start actions, and SetIdentity then
 * leaves the hash text undigested because of that flag. The wrapper collects such entries, digests
 * their texts together and passes them to the receiver in listing order. Without the flag the hash
 * is computed at once, from the same bytes. Operations that are refused or fail raise
 * EtalvoStartupItem, and running state is judged by process file name.
 */
#include "tools/startup/talvoStartupItems2.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "helpers/md5.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/startup/talvoGorsewatchBlackList.h"
#include "tools/startup/talvoStartupDigest.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;

std::string FormatStartupText(std::string_view text, std::string_view name) {
  std::string out(text);
  size_t at = out.find("%s");
  // Only the first placeholder is filled; a text without one comes back unchanged.
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

// ---- Classes --------------------------------------------------------------------------------

TtalvoStartupItemClassRef::TtalvoStartupItemClassRef(std::string_view className, Factory factory)
    : name_(className), factory_(factory) {}

// Defined here, where TtalvoStartupItemBase is complete, because destroying proto_ needs its
// destructor.
TtalvoStartupItemClassRef::~TtalvoStartupItemClassRef() = default;

const TtalvoStartupItemBase& TtalvoStartupItemClassRef::Proto() const {
  // Made on first use and then kept, so the returned reference stays valid as long as this class
  // object lives.
  if (!proto_) proto_ = factory_();
  return *proto_;
}

namespace {

// Set on a thread while a source's scan runs under TtalvoStartupItemClassRef::Scan: the entries'
// identities wait to be digested together. Cleared while the receiver of the entries runs.
thread_local bool tIdentitiesGathered = false;

// Sets the thread's flag for one scope and puts the former value back on exit, by exception too.
// Restoring rather than clearing lets scopes nest: the receiver's false inside the scan's true, or
// another scan started by the receiver.
class GatheringIdentities {
 public:
  explicit GatheringIdentities(bool on) : was_(tIdentitiesGathered) { tIdentitiesGathered = on; }
  ~GatheringIdentities() { tIdentitiesGathered = was_; }
  GatheringIdentities(const GatheringIdentities&) = delete;
  GatheringIdentities& operator=(const GatheringIdentities&) = delete;

 private:
  bool was_;
};

}  // namespace

// With ten entries that wait, the first eight are digested and handed on when the eighth arrives,
// the last two when the source returns. If the fourth entry comes with its identity already set,
// the three before it are flushed first, so the order holds.
void TtalvoStartupItemClassRef::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                     std::string_view remoteMachineName) const {
  TStartupFileExistenceMemo memo;
  if (!onNewItem) {
    Proto().Scan(onNewItem, remoteMachineName);  // the sources do nothing without a receiver
    return;
  }
  // Entries whose identity waits are held until kStartupDigestLanes of them are listed (or the
  // scan ends, or an entry with its identity already set comes), their texts digested side by
  // side, and then handed on in the order they were listed.
  std::vector<std::unique_ptr<TtalvoStartupItemBase>> waiting;
  waiting.reserve(kStartupDigestLanes);
  bool stopped = false;
  auto handOn = [&](std::unique_ptr<TtalvoStartupItemBase> item) {
    // A receiver that calls SetIdentity must get a finished digest: the entry has left this
    // function, and no later flush would digest its text.
    GatheringIdentities receiving(false);
    bool findNext = true;
    try {
      onNewItem(std::move(item), findNext);
    } catch (...) {
      // The catch around the source's scan tests this, so entries still waiting are not handed on
      // after the receiver's exception.
      stopped = true;  // a receiver that failed is given nothing more
      throw;
    }
    if (!findNext) stopped = true;
  };
  auto handOnWaiting = [&] {
    std::string* texts[kStartupDigestLanes];
    // The array cannot overflow, since the scan callback flushes as soon as waiting reaches
    // kStartupDigestLanes. The pointers lead into the entries themselves, so each digest replaces
    // its text in FIDHash.
    for (size_t i = 0; i < waiting.size(); ++i) {
      texts[i] = &waiting[i]->FIDHash;
      waiting[i]->FIDHashWaits = false;
    }
    StartupDigestsInPlace(std::span<std::string* const>(texts, waiting.size()));
    // The receiver may stop in the middle of a batch. If it clears findNext at the third of eight,
    // the other five are digested already but are destroyed by the clear below.
    for (std::unique_ptr<TtalvoStartupItemBase>& item : waiting)
      if (!stopped) handOn(std::move(item));
    waiting.clear();
  };
  // Must be in force before the source runs, as SetIdentity reads the flag while each entry is
  // being built.
  GatheringIdentities gathering(true);
  try {
    Proto().Scan(
        [&](std::unique_ptr<TtalvoStartupItemBase> item, bool& findNext) {
          if (!stopped) {
            // Worked out before the item is moved away. A null item counts as not waiting, so it
            // flushes the batch and is then passed on as it is.
            const bool waits = item && item->FIDHashWaits;
            if (waits) waiting.push_back(std::move(item));
            if (!waits || waiting.size() == kStartupDigestLanes) handOnWaiting();
            // Tests stopped again because the flush just before may have ended the scan.
            if (!waits && !stopped) handOn(std::move(item));
          }
          // The source hears of a stop only after a flush. If the receiver stops at the first
          // entry of a full batch, the source has already listed eight.
          if (stopped) findNext = false;
        },
        remoteMachineName);
  } catch (...) {
    // What the source listed before it failed is handed on, as it would have been at once.
    if (!stopped) handOnWaiting();
    throw;
  }
  // Hands on the last, partly filled batch.
  handOnWaiting();
}

// ---- The entry ------------------------------------------------------------------------------

TtalvoStartupItemBase::TtalvoStartupItemBase() = default;

TtalvoStartupItemBase::~TtalvoStartupItemBase() = default;

namespace {

// Where the folder of an entry's file name ends: its last "\\" or ":", for a link "/" too.
size_t folderEnd(std::string_view name, bool link) {
  size_t cut = StartupLastOf(name, '\\', ':');
  if (!link) return cut;
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return cut;
  // npos is the largest size_t, so std::max would prefer it to a real position; that is why both
  // missing cases are settled before this line.
  return cut == std::string_view::npos ? slash : std::max(cut, slash);
}

}  // namespace

std::string TtalvoStartupItemBase::ProperFileName() const {
  const std::string& name = FileName();
  // For "C:\Tools\app.exe" the cut is 8, giving "app.exe" here and "C:\Tools\" from Location. A
  // name ending in a delimiter gives an empty string.
  const size_t cut = folderEnd(name, FFileSummary.IsLink());
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string TtalvoStartupItemBase::Location() const {
  const std::string& name = FileName();
  const bool link = FFileSummary.IsLink();
  const size_t cut = folderEnd(name, link);
  std::string folder = cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
  // A link's folder keeps "/" as its delimiter.
  if (link)
    for (char& c : folder)
      if (c == '\\') c = '/';
  return folder;
}

void TtalvoStartupItemBase::UpdateLookupInfo(int32_t categoryID, int64_t bvaItemID,
                                             std::string_view category,
                                             std::string_view categoryDescr,
                                             std::string_view lookupInfo, bool isDangerous) {
  FCategoryID = categoryID;
  FCategory = category;
  FBVAItemID = bvaItemID;
  if (!lookupInfo.empty()) {
    // A lookup text already loaded gives way only to one marked dangerous. Loaded means different
    // from the kNoLookup marker, so even an empty text counts as loaded.
    if (!LookupLoaded() || isDangerous) FLookupInfo = lookupInfo;
  } else {
    // Without a lookup text the category's description is used, and it replaces a loaded text as
    // well.
    FLookupInfo = categoryDescr;
  }
  auto culture = CultureInfo();
  if (!FLookupInfo.empty()) FLookupInfo = culture->TranslateNativeString(FLookupInfo);
  if (!FCategory.empty()) FCategory = culture->TranslateNativeString(FCategory);
}

void TtalvoStartupItemBase::SetProperties(std::string_view remoteMachineName,
                                          std::string_view fullCommandLine,
                                          std::string_view reference, int32_t categoryID,
                                          std::string_view category, std::string_view lookupInfo,
                                          TJclServiceStartType startupMode,
                                          TtalvoStartupItemAllowedActions allowedActions,
                                          TtalvoStartupItemStatuses statuses,
                                          std::string_view idHash) {
  FRemoteMachineName = remoteMachineName;
  // Set ahead of the command line so that it already applies when the summary parses that line.
  FFileSummary.SetFindLocation(false);
  FFileSummary.SetFullCommandLine(fullCommandLine);
  FReference = reference;
  FCategoryID = categoryID;
  FCategory = category;
  FLookupInfo = lookupInfo;
  FStartupMode = startupMode;
  FAllowedActions = allowedActions;
  FStatuses = statuses;
  // Taken as a finished hash; nothing is digested here.
  FIDHash = idHash;
  // There is no argument for this id, so it returns to its initial value and none is left from an
  // earlier lookup.
  FBVAItemID = -1;
}

void TtalvoStartupItemBase::Fail(std::string_view text) const {
  throw EtalvoStartupItem(FormatStartupText(text, ProperFileName()));
}

void TtalvoStartupItemBase::StopQuietly() {
  try {
    Stop();
  } catch (...) {
    // A disable or delete goes on whether the program could be stopped or not.
  }
}

void TtalvoStartupItemBase::Start(const TtalvoProgressCallback& /*progress*/) {
  // An entry whose file is missing is skipped silently, before the permission check could raise an
  // error.
  if (Has(S::isInvalid)) return;
  if (!Allows(A::aaStart)) Fail(startuptext::StartNotAllowed);
  // The quotes keep a path with spaces together as the first argument, as in "C:\My Tools\app.exe"
  // -x.
  std::string commandLine = "\"" + FileName() + "\"";
  if (!Params().empty()) commandLine += " " + Params();
  StartProcess(FileName(), commandLine, platform::showmode::Normal);
  // Gives the process time to appear, or to exit again, before the machine's list decides the
  // status.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (IsStartupProgramRunning(FileName())) {
    FStatuses.Include(S::isRunning);
  } else {
    FStatuses.Exclude(S::isRunning);
  }
}

namespace {

// The file part of a path (after its last "\" or "/"), as winFileName gives it.
std::string_view fileNamePart(std::string_view path) {
  const size_t cut = StartupLastOf(path, '\\', '/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The process id of the machine's process of that file name (looked up in place, nothing
// copied: scans ask once per entry).
std::optional<uint32_t> processNamed(std::string_view fileName) {
  return platform::Machine::current()->inspect(
      [&](const platform::MachineState& s) -> std::optional<uint32_t> {
        for (const platform::ProcessEntry& p : s.processes)
          if (platform::iequals(fileNamePart(p.imagePath), fileName)) return p.pid;
        return std::nullopt;
      });
}

// The parts joined in the thread's buffer (valid until the next join on the thread): the
// identity texts of a listing need no allocation each.
std::string_view joined(std::initializer_list<std::string_view> parts) {
  thread_local std::string buffer;
  // Clearing keeps the capacity for the next text. No part may be a view returned by an earlier
  // call, because it would point into this buffer.
  buffer.clear();
  for (std::string_view part : parts) buffer.append(part);
  return buffer;
}

// Whether every byte of text is ASCII (looked at eight at a time).
bool asciiText(std::string_view text) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    // memcpy reads the eight bytes without needing aligned text. For 11 bytes the loop takes one
    // word and the next loop the other three.
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  // The mask tests the top bit of each byte position. A byte such as 0xC3 leaves that bit set in
  // seen; the single bytes at the end land in the lowest position.
  return (seen & 0x8080808080808080ull) == 0;
}

void report(const TtalvoProgressCallback& progress, uint16_t position) {
  // Calling an empty std::function would throw.
  if (!progress) return;
  bool cancelled = false;
  progress(100, position, cancelled);
}

}  // namespace

void TtalvoStartupItemBase::Stop(const TtalvoProgressCallback& progress) {
  if (!Has(S::isRunning)) return;
  if (!Allows(A::aaStop)) Fail(startuptext::StopNotAllowed);
  report(progress, 20);
  report(progress, 50);
  std::string name = platform::winFileName(FileName());
  bool failed = true;
  // The result of the terminate call reads as true when it failed. failed also stays true when no
  // process of that name is found.
  if (auto pid = processNamed(name)) failed = bool(platform::terminateMachineProcess(*pid));
  report(progress, 80);
  // Looks again after the attempt: if a process of that name is still listed, the entry keeps
  // isRunning and the error names the full path.
  if (processNamed(name))
    throw EtalvoStartupItem(FormatStartupText(startuptext::ProcessUnavailable, FileName()));
  // Cleared before the failure is raised, since no such process is listed any more, whoever ended
  // it.
  FStatuses.Exclude(S::isRunning);
  report(progress, 100);
  if (failed) Fail(startuptext::OperationFailed);
}

void TtalvoStartupItemBase::Restart(const TtalvoProgressCallback& progress) {
  if (!Has(S::isRunning)) return;
  if (!Allows(A::aaRestart)) Fail(startuptext::RestartNotAllowed);
  // Stop and Start make their own permission checks, so a restart needs all three actions. If Stop
  // throws, Start is not reached.
  Stop(progress);
  Start(progress);
}

void TtalvoStartupItemBase::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  // Comes after the permission check, so a refused delete leaves the program running.
  StopQuietly();
  std::string file = platform::winFileName(FReference);
  // Without a file part, the path built below for a disabled entry would name the folder itself.
  if (file.empty()) Fail(startuptext::OperationFailed);
  // A disabled entry's file is looked for in the folder named after its class, not at its
  // reference: "C:\A\x.lnk" becomes "Disabled Entries\", the internal name and "\x.lnk" under the
  // temp folder.
  std::string target = Has(S::isDisabled) ? ProgramTempFolder() + "Disabled Entries\\" +
                                                GetInternalName() + "\\" + file
                                          : FReference;
  if (!FileExistsWithSysnative(target) || !DeleteFileWithSysnative(target))
    Fail(startuptext::OperationFailed);
}

void TtalvoStartupItemBase::Block() {
  if (Has(S::isBlocked)) return;
  if (!Allows(A::aaBlock)) Fail(startuptext::BlockNotAllowed);
  AddFileToBlacklist(ProperFileName());
  FStatuses.Include(S::isBlocked);
}

void TtalvoStartupItemBase::DeleteAndBlock() {
  std::string deleteError;
  try {
    Delete();
  } catch (const EtalvoStartupItem& e) {
    // With the block already in place, the delete's error is the whole result. Otherwise it is
    // kept, to be joined with a refused block.
    if (Has(S::isBlocked)) throw;
    deleteError = e.what();
  }
  // A block that succeeds ends the call normally, even after a failed delete.
  if (Allows(A::aaBlock)) {
    if (!Has(S::isBlocked)) {
      AddFileToBlacklist(ProperFileName());
      FStatuses.Include(S::isBlocked);
    }
    return;
  }
  std::string text = deleteError.empty() ? std::string(startuptext::BlockNotAllowed)
                                         : deleteError + "\n" + startuptext::BlockNotAllowed;
  throw EtalvoStartupItem(FormatStartupText(text, ProperFileName()));
}

void TtalvoStartupItemBase::OpenFileProperties() { ShowFileProperties(FileName()); }
void TtalvoStartupItemBase::OpenLocation() { OpenFolderInExplorer(FileName()); }
void TtalvoStartupItemBase::OpenReference() { OpenFolderInExplorer(GetReference()); }
void TtalvoStartupItemBase::AskGoogle() { TtalvoVisitWebsiteHelper::OpenGoogle(ProperFileName()); }

void TtalvoStartupItemBase::SaveToXMLNode(pugi::xml_node node) {
  if (!node) return;
  try {
    auto add = [&](const char* name, const std::string& text) {
      // Always appends, so saving twice into one node would give each element twice.
      node.append_child(name).text().set(text.c_str());
    };
    TtalvoFileSummary& fs = FFileSummary;
    add("Source", GetSourceName());
    add("Name", ProperFileName());
    add("Path", WithSystemRootVariable(Location()));
    // Elements the base has no value for are written empty or as "0". SetXMLChildText can fill
    // them later without adding a second element.
    add("AbsolutePath", "");
    add("Parameters", Params());
    add("Reference", "");
    add("RegValueName", "");
    add("ServiceStatus", "0");
    add("Automatic", FStartupMode == TJclServiceStartType::sstAuto ? "1" : "0");
    add("Disabled", Has(S::isDisabled) ? "1" : "0");
    add("Excluded", "0");
    add("Delay", "0");
    add("MD5", fs.MD5());
    add("FV_FileVersion", fs.Version());
    add("FV_Description", fs.Description());
    add("FV_Copyright", "");
    add("FV_Company", fs.Company());
    add("FV_Name", fs.InternalName());
    add("FV_Language", fs.Language());
    add("FV_OriginalName", fs.OriginalName());
    add("FV_Product", fs.Product());
    add("FV_ProductVersion", fs.ProductVersion());
  } catch (...) {
    // What was written stays; the rest is left out.
  }
}

// ---- Checks ---------------------------------------------------------------------------------

namespace {

// IsProgramFileExtension of a path whose file part is name.
bool programNamed(std::string_view name) {
  static uint64_t readFor = 0;
  static std::string programs;
  uint64_t machine = platform::Machine::currentChanges();
  // The list is read again when the machine's change count moves. The empty test covers the first
  // call, when the count may equal the initial 0; after a read the list is never empty, thanks to
  // the default.
  if (readFor != machine || programs.empty()) {
    std::string value;
    ReadRegistryString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "Programs",
                       HKEY_CURRENT_USER, value, false, "");
    programs = platform::toLowerAscii(value);
    if (programs.empty()) programs = "exe com bat cmd";
    readFor = machine;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  const std::string_view extension = name.substr(dot + 1);
  // Lower-cased on the stack (an extension is short).
  char lowered[16];
  // An extension longer than the stack buffer takes the allocating path, so the loop below cannot
  // write past its 16 bytes.
  if (extension.size() > sizeof lowered)
    return programs.find(platform::toLowerAscii(extension)) != std::string::npos;
  for (size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  // Searches the list as one string: "EXE" is lowered to "exe" and found in the default list,
  // while "lnk" is not.
  return programs.find(std::string_view(lowered, extension.size())) != std::string::npos;
}

}  // namespace

void TtalvoStartupItemBase::FinishChecks(bool local, bool runningByFile) {
  const std::string_view name = fileNamePart(FileName());
  if (local) {
    // The summary looked for the file when it parsed the command line.
    if (!FFileSummary.FileExists()) {
      // A missing file rules out isRunning, so a process that merely shares the name is not looked
      // for.
      FStatuses.Include(S::isInvalid);
    } else if (runningByFile || (!name.empty() && processNamed(name))) {
      FStatuses.Include(S::isRunning);
    }
  }
  // Applies to remote entries too, although their statuses are left alone above.
  if (!programNamed(name)) FAllowedActions.Exclude({A::aaStart, A::aaStop, A::aaRestart});
}

void TtalvoStartupItemBase::FinishScan(std::string_view hashText, bool local, bool runningByFile) {
  FinishChecks(local, runningByFile);
  SetIdentity(hashText);
}

void TtalvoStartupItemBase::FinishScan(std::initializer_list<std::string_view> hashParts,
                                       bool local, bool runningByFile) {
  FinishChecks(local, runningByFile);
  SetIdentity(hashParts);
}

namespace {

uint32_t ansiCodePage() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
}

}  // namespace

void TtalvoStartupItemBase::SetIdentity(std::string_view hashText) { SetIdentity({hashText}); }

void TtalvoStartupItemBase::SetIdentity(std::initializer_list<std::string_view> hashParts) {
  if (!tIdentitiesGathered) {
    // The joined view is used up within this call, before the thread's buffer can be filled again.
    FIDHash = StartupIDHash(joined(hashParts));
    return;
  }
  // The parts joined where the digest will be read from (they are views of other texts).
  size_t size = 0;
  // Adding up the sizes first lets the text be built with at most one allocation.
  for (std::string_view part : hashParts) size += part.size();
  FIDHash.clear();
  FIDHash.reserve(size);
  for (std::string_view part : hashParts) FIDHash.append(part);
  // The batch digests the bytes as they stand, so the conversion StartupIDHash makes has to happen
  // here for both paths to give the same hash.
  if (!asciiText(FIDHash)) FIDHash = platform::toAnsi(FIDHash, ansiCodePage());
  // Tells the class scan to hold this entry; until the flush IDHash returns the raw text.
  FIDHashWaits = true;
}

bool IsStartupProgramRunning(std::string_view filePath) {
  const std::string_view name = fileNamePart(filePath);
  return !name.empty() && processNamed(name);
}

bool IsProgramFileExtension(std::string_view filePath) {
  return programNamed(fileNamePart(filePath));
}

std::string StartupIDHash(std::initializer_list<std::string_view> parts) {
  return StartupIDHash(joined(parts));
}

std::string StartupIDHash(std::string_view text) {
  // ASCII text is the same in every ANSI code page.
  if (asciiText(text)) return MD5Print(MD5String(text));
  return MD5Print(MD5String(platform::toAnsi(text, ansiCodePage())));
}

std::string WithSystemRootVariable(std::string_view path) {
  std::string windows = GetWindowsFolder();
  while (!windows.empty() && windows.back() == '\\') windows.pop_back();
  std::string out(path);
  // An empty folder name would match at every position.
  if (windows.empty()) return out;
  // Goes on past matches that end inside a longer name. With "C:\Windows", the path
  // "C:\WindowsOld\a" has "O" at index 10 and stays as it is, while "C:\Windows\a.exe" becomes
  // "%SystemRoot%\a.exe".
  for (size_t at = platform::ifind(out, windows); at != std::string::npos;
       at = platform::ifind(out, windows, at + 1)) {
    size_t end = at + windows.size();
    if (end == out.size() || out[end] == '\\') {
      out.replace(at, windows.size(), "%SystemRoot%");
      break;
    }
  }
  return out;
}

bool CanConnectToMachine(std::string_view remoteMachineName) {
  return platform::isLocalComputerName(remoteMachineName);
}

void SetXMLChildText(pugi::xml_node node, std::string_view name, std::string_view text) {
  // pugixml takes null-terminated names, which a string_view does not promise.
  std::string key(name);
  pugi::xml_node child = node.child(key.c_str());
  if (!child) child = node.append_child(key.c_str());
  child.text().set(std::string(text).c_str());
}

}  // namespace nimbrel
