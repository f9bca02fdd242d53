// The broken-shortcut cleaner tool: options, cleanups, the verdict on each link, the replacement
// search, the repair and the bookkeeping.
#include "tools/registry/talvoShortcutsCleanupTool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/files.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"

namespace nimbrel {
namespace {

// The switch is shared by the whole process: SetRepairPauseEnabled writes it and RemoveItem reads
// it after each item. It is atomic so that one thread may flip it while another is repairing.
std::atomic<bool> repairPauseEnabled{true};

// Load, Save and Refresh find the stored settings by these exact names. Changing one of them cuts
// users off from the value they saved, and Load then falls back to its default.
constexpr const char* kSearchForNewTargetsValue = "Search for new targets";
constexpr const char* kIgnoreRemovableMediaValue = "Ignore removable media reference";
constexpr const char* kAutoAssignValue = "Automatically assign new targets";
constexpr const char* kDeleteUnfixableValue = "Delete unfixable shortcuts";
constexpr const char* kChangeMethodValue = "Change Method";
constexpr const char* kSaveUndoValue = "Save undo information";
// The constructor fetches the saved durations under this name and the destructor stores them under
// it, so both must use the same constant.
constexpr const char* kDurationsName = "ShortCutCleanupTool";

// Adds a backslash where there is none at the end, so a path already ending in one comes back
// unchanged. An empty path becomes a lone backslash.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

//! Every occurrence of from (letter case ignored) replaced by to.
std::string replaceNoCase(std::string text, std::string_view from, std::string_view to) {
  // Each search resumes behind the text just inserted. Without that step, a replacement that
  // itself contains the searched text would be found again and the loop would not end.
  for (size_t at = platform::ifind(text, from); at != std::string::npos;
       at = platform::ifind(text, from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

//! The drive part of a path: "C:" of a drive path, "\\server\share" of a network path.
std::string drivePart(std::string_view path) {
  // The cast to unsigned char is needed because isalpha has undefined behaviour for negative char
  // values, which bytes above 127 can be.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  // The first find stops at the backslash after the server, the second at the one after the share:
  // "\\srv\data\x.exe" gives "\\srv\data". A path that ends earlier is returned whole, because
  // substr accepts npos as its length.
  if (path.starts_with("\\\\")) {
    size_t end = path.find('\\', 2);
    if (end != std::string_view::npos) end = path.find('\\', end + 1);
    return std::string(path.substr(0, end));
  }
  // An empty result means there is neither a drive letter nor a network prefix. BrokenTarget
  // relies on it to leave relative and empty targets alone.
  return {};
}

// A missing value, a value of another type and a failed read all end in the fallback, so one
// damaged setting does not stop the others from loading.
bool readBool(TRegistry& reg, const char* name, bool fallback) {
  try {
    if (reg.ValueExists(name) && reg.GetDataType(name) == TRegDataType::rdInteger) {
      return reg.ReadBool(name);
    }
  } catch (const ERegistryException&) {
  }
  return fallback;
}

//! The file search of the replacement search: the masks are plain file names, matched by a
//! lookup instead of one wildcard test per mask and file.
class TTargetNameSearch : public TFileSearch {
 public:
  using TFileSearch::TFileSearch;
  // The position in names becomes the stored index, so the caller must keep the same order in its
  // own tables. For a repeated name emplace keeps the first index. Call this before the search
  // starts, since an empty index matches nothing.
  void SetNames(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) index_.emplace(names[i], static_cast<uint32_t>(i));
  }

 protected:
  // Replaces the mask test with one hash lookup and reports which name matched through Reserved1,
  // as 1000 plus its index: the third name gives 1002. The handler in SearchForNewTargets
  // subtracts the 1000 again. Reserved1 is zeroed first so that a value left from earlier cannot
  // pass for a match, and folders are refused even when their name fits.
  bool MatchTest(const std::string& /*fileName*/, TFileSearchRec& rec) override {
    rec.Reserved1 = 0;
    if ((rec.Attributes & platform::fileattr::Directory) != 0) return false;
    auto it = index_.find(rec.FileName);
    if (it == index_.end()) return false;
    rec.Reserved1 = 1000u + it->second;
    return true;
  }

 private:
  std::unordered_map<std::string, uint32_t, platform::INameHash, platform::INameEqual> index_;
};

}  // namespace

// ---- Options ------------------------------------------------------------------------------------

void TtalvoShortcutsCleanupOptions::Load() {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  // If the key cannot be opened, the fields keep the values they had before the call.
  if (!reg.OpenKey(FOptionsKey, true)) return;
  SearchForNewTargets = readBool(reg, kSearchForNewTargetsValue, false);
  IgnoreRemovableMediaRef = readBool(reg, kIgnoreRemovableMediaValue, true);
  AutoAssignNewTargets = readBool(reg, kAutoAssignValue, false);
  DeleteUnfixableShortcuts = readBool(reg, kDeleteUnfixableValue, true);
  std::string method;
  try {
    if (reg.ValueExists(kChangeMethodValue)) method = reg.ReadString(kChangeMethodValue);
  } catch (const ERegistryException&) {
  }
  // An unknown or empty name falls back to plain deletion, and so do rmNone and
  // rmSaveUndoInformation. The undo variant is not accepted as a stored choice because
  // GetChangeMethod derives it from rmDelete together with SaveUndo.
  const auto named = ChangeMethodFromName(method);
  ChangeMethod = named && *named != TtalvoChangeMethod::rmNone &&
                         *named != TtalvoChangeMethod::rmSaveUndoInformation
                     ? *named
                     : TtalvoChangeMethod::rmDelete;
  SaveUndo = readBool(reg, kSaveUndoValue, true);
  reg.CloseKey();
}

// Writes the fields under the names Load reads. When the key cannot be opened the method returns
// quietly, so the caller gets no sign that nothing was stored.
void TtalvoShortcutsCleanupOptions::Save() {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(FOptionsKey, true)) return;
  reg.WriteBool(kSearchForNewTargetsValue, SearchForNewTargets);
  reg.WriteBool(kIgnoreRemovableMediaValue, IgnoreRemovableMediaRef);
  reg.WriteBool(kAutoAssignValue, AutoAssignNewTargets);
  reg.WriteBool(kDeleteUnfixableValue, DeleteUnfixableShortcuts);
  reg.WriteString(kChangeMethodValue, ChangeMethodName(ChangeMethod));
  reg.WriteBool(kSaveUndoValue, SaveUndo);
  reg.CloseKey();
}

// Rereads SaveUndo alone and opens the key just for reading. The other fields keep their values in
// memory, including those a cleanup has forced. The present SaveUndo serves as the fallback, so a
// missing value changes nothing.
void TtalvoShortcutsCleanupOptions::Refresh() {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKeyReadOnly(FOptionsKey)) return;
  SaveUndo = readBool(reg, kSaveUndoValue, SaveUndo);
  reg.CloseKey();
}

// ---- Statistics ---------------------------------------------------------------------------------

int32_t TShortcutsCleanupToolDBStatistics::GetBrokenShortcutsCount() {
  // The count may still sit unparsed in the custom data text that LoadStatistics handed over, so
  // parsing has to come before the field is read.
  ReparseIfNeeded();
  return fBrokenShortcutsCount;
}

void TShortcutsCleanupToolDBStatistics::SetBrokenShortcutsCount(int32_t value) {
  StoreField(fBrokenShortcutsCount, value);
}

TtalvoVariant TShortcutsCleanupToolDBStatistics::GetPropertyByName(const std::string& name) {
  TtalvoVariant value = TToolDBStatistics::GetPropertyByName(name);
  // The base class answers first, and the count is supplied just when the base returns null for
  // that name.
  if (VarIsNull(value) && platform::iequals(name, "BrokenShortcutsCount")) {
    value = static_cast<int64_t>(fBrokenShortcutsCount);
  }
  return value;
}

void TShortcutsCleanupToolDBStatistics::SetPropertyByName(const std::string& name,
                                                          const TtalvoVariant& value) {
  // Unlike the getter, this passes the name to the base class and then tests it here as well, so
  // the base sees the count's name too.
  TToolDBStatistics::SetPropertyByName(name, value);
  if (platform::iequals(name, "BrokenShortcutsCount")) {
    SetBrokenShortcutsCount(static_cast<int32_t>(VarToInt(value)));
  }
}

void TShortcutsCleanupToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  // A node with another name is left untouched. The name is compared with its letter case here,
  // while loading ignores case.
  if (std::string_view(root.name()) != "Statistics") return;
  root.append_child("BrokenShortcutsCount")
      .append_child(pugi::node_pcdata)
      .set_value(std::to_string(fBrokenShortcutsCount).c_str());
}

void TShortcutsCleanupToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  if (!platform::iequals(root.name(), "Statistics")) return;
  std::string text;
  // A missing or empty element keeps the present count instead of setting it to zero.
  if (!ReadNodeText(root, "BrokenShortcutsCount", text) || text.empty()) return;
  try {
    // stoi throws both for text without a leading number and for a number too large for int, and
    // in either case the assignment does not happen. Text such as "12 links" is read as 12.
    fBrokenShortcutsCount = std::stoi(text);
  } catch (const std::exception&) {
    // Text that is no number keeps the count.
  }
}

// ---- Construction -------------------------------------------------------------------------------

TtalvoShortcutsCleanupTool::TtalvoShortcutsCleanupTool(std::string optionsKey,
                                                       TLogUsageType logUsage, bool asSlaveTool)
    : FOptionsKey(std::move(optionsKey)) {
  AllowSaveOptions = true;
  LogUsage = logUsage;
  AsSlaveTool = asSlaveTool;
  RealToolID = 8;
  CurrentWorkMode = TShortcutWorkMode::swmAutomatic;
  // The two option sets live in separate subkeys of the tool's key, so changing the advanced
  // settings does not alter the automatic ones. CurrentOptions chooses between them by work mode.
  FAutomaticOptions =
      std::make_unique<TtalvoShortcutsCleanupOptions>(FOptionsKey + "\\Automatic Options");
  FAdvancedOptions =
      std::make_unique<TtalvoShortcutsCleanupOptions>(FOptionsKey + "\\Advanced Options");
  FBrokenShortcuts = std::make_unique<TBrokenShortcuts>();
  // These handlers turn the collection's removal run into calls on this tool. They capture this,
  // so the tool must stay at its address while the collection can still call them.
  FBrokenShortcuts->OnRemoveBegin = [this](TtalvoItemsFound*) { DoRemoveBegin(); };
  FBrokenShortcuts->OnRemoveItem = [this](TtalvoItemFound* item, bool& cancel) {
    RemoveItem(item, cancel);
  };
  FBrokenShortcuts->OnRemoveEnd = [this](TtalvoItemsFound*) { DoRemoveDone(); };
  // The question is answered at the moment the list asks it, so the reply follows the work mode
  // that RepairBrokenShortcuts has just set, not the mode at construction.
  FBrokenShortcuts->SaveUndoInformation = [this] { return CurrentOptions().SaveUndo; };
  ProgramSettings().ChangeTool().SetToolname(GetToolName());
  FStateDefs = std::make_unique<TShortcutsCleanupToolStates>();
  // The destructor closes this log with EndLogEx.
  BeginLogEx();
  ProgramSettings().ChangeTool().RetrieveToolDurationTime(
      kDurationsName, ScanDuration, DeepScanDuration, RemoveDuration, RemoveUndoDuration);
}

TtalvoShortcutsCleanupTool::TtalvoShortcutsCleanupTool(std::string optionsKey, bool useProtection,
                                                       TLogUsageType logUsage, bool asSlaveTool)
    : TtalvoShortcutsCleanupTool(std::move(optionsKey), logUsage, asSlaveTool) {
  // The parameter has the opposite sense of the field: asking for protection means not bypassing
  // the check strategy. The delegated constructor has finished by now, so this assignment has the
  // last word.
  fBypassCheckStrategy = !useProtection;
}

TtalvoShortcutsCleanupTool::~TtalvoShortcutsCleanupTool() {
  EndLogEx();
  // Durations are written back just when a scan or a repair was started. A tool that was merely
  // created and destroyed leaves the stored figures as they are.
  if (ScanStarted > 0 || RemoveStarted > 0) {
    ProgramSettings().ChangeTool().UpdateToolDurationTime(
        kDurationsName, ScanDuration, DeepScanDuration, RemoveDuration, RemoveUndoDuration);
  }
}

void TtalvoShortcutsCleanupTool::SetRepairPauseEnabled(bool enabled) {
  repairPauseEnabled.store(enabled);
}

// ---- Options ------------------------------------------------------------------------------------

void TtalvoShortcutsCleanupTool::LoadOptions() {
  FAutomaticOptions->Load();
  FAdvancedOptions->Load();
  // Both settings are forced on after loading, whatever the registry held. A later SaveOptions
  // therefore stores them as true for the advanced set.
  FAdvancedOptions->AutoAssignNewTargets = true;
  FAdvancedOptions->DeleteUnfixableShortcuts = true;
}

void TtalvoShortcutsCleanupTool::SaveOptions() {
  if (!AllowSaveOptions) return;
  FAutomaticOptions->Save();
  FAdvancedOptions->Save();
}

// Every mode other than swmAdvanced uses the automatic set. The result is a reference, so writing
// through it, as SetChangeMethod does, changes the chosen set itself.
TtalvoShortcutsCleanupOptions& TtalvoShortcutsCleanupTool::CurrentOptions() {
  return CurrentWorkMode == TShortcutWorkMode::swmAdvanced ? *FAdvancedOptions : *FAutomaticOptions;
}

// Turns the current options into the flags handed to each item's Repair. The set may hold both
// flags, one or none.
TShortcutRepairMethod TtalvoShortcutsCleanupTool::CurrentRepairMode() {
  TShortcutRepairMethod method;
  if (CurrentOptions().AutoAssignNewTargets) {
    method.insert(TShortcutRepairMethodFlag::srmAssignNewTarget);
  }
  if (CurrentOptions().DeleteUnfixableShortcuts) {
    method.insert(TShortcutRepairMethodFlag::srmDeleteIfNoTarget);
  }
  return method;
}

// The value read can differ from the value set: after SetChangeMethod(rmDelete) with SaveUndo on,
// this returns rmSaveUndoInformation. Other methods come back as stored.
TtalvoChangeMethod TtalvoShortcutsCleanupTool::GetChangeMethod() {
  const TtalvoShortcutsCleanupOptions& options = CurrentOptions();
  if (options.ChangeMethod == TtalvoChangeMethod::rmDelete && options.SaveUndo) {
    return TtalvoChangeMethod::rmSaveUndoInformation;
  }
  return options.ChangeMethod;
}

void TtalvoShortcutsCleanupTool::SetChangeMethod(TtalvoChangeMethod value) {
  CurrentOptions().ChangeMethod = value;
}

// ---- The file tool's hooks ----------------------------------------------------------------------

bool TtalvoShortcutsCleanupTool::GetIsCancelled() {
  // The named flag is another process's way in; the search asks for every file.
  return FCancelled || FScanFlag.Get();
}

// Both places must be written together, because GetIsCancelled reports a cancel if either is set.
// Clearing just the local field would leave the named flag stopping the next scan.
void TtalvoShortcutsCleanupTool::SetIsCancelled(bool value) {
  FCancelled = value;
  FScanFlag.Set(value);
}

uint8_t TtalvoShortcutsCleanupTool::GetProgressPercent() {
  // Without a total there is nothing to divide by, so the last known position is repeated and the
  // bar does not jump back.
  if (TotalItemsCount < 1) return FLastProgressPos;
  // With the default rounding mode a half goes to the even neighbour: 1 of 8 is 12.5 and shows 12,
  // 3 of 8 is 37.5 and shows 38.
  const double percent = std::nearbyint(static_cast<double>(FoundItemsCount) * 100.0 /
                                        static_cast<double>(TotalItemsCount));
  // More items may be found than were counted beforehand, so the value is capped at 100. The cap
  // comes before the cast because a large percentage would not fit into eight bits.
  FLastProgressPos = static_cast<uint8_t>(std::min(percent, 100.0));
  return FLastProgressPos;
}

void TtalvoShortcutsCleanupTool::DoSearchBegin() {
  // The position is cleared before the base call, so anything the base triggers at the start of a
  // search already sees zero.
  FLastProgressPos = 0;
  TtalvoFileTool::DoSearchBegin();
}

void TtalvoShortcutsCleanupTool::DoSearchDone() {
  // Here the order is reversed: the base finishes first, and the position is cleared for the next
  // run afterwards.
  TtalvoFileTool::DoSearchDone();
  FLastProgressPos = 0;
}

void TtalvoShortcutsCleanupTool::DoRemoveBegin() {
  FLastProgressPos = 0;
  TtalvoFileTool::DoRemoveBegin();
}

void TtalvoShortcutsCleanupTool::DoFolderFound(const std::string& folder, bool& skipSubfolders) {
  // The base class decides first. The listener then receives its decision by reference and can
  // still change skipSubfolders.
  TtalvoFileTool::DoFolderFound(folder, skipSubfolders);
  if (OnNewLocation) OnNewLocation(this, folder, skipSubfolders);
}

int32_t TtalvoShortcutsCleanupTool::FillFileMasks(std::vector<std::string>* list) {
  const int32_t result = TtalvoFileTool::FillFileMasks(list);
  // The list may be null. The return value is the base's own and does not take account of the mask
  // added here.
  if (list != nullptr) list->push_back("*.lnk");
  return result;
}

int32_t TtalvoShortcutsCleanupTool::FillFoldersToExclude(std::vector<std::string>* list) {
  const int32_t result = TtalvoFileTool::FillFoldersToExclude(list);
  if (list == nullptr) return result;
  GetDrivesOfTypes(list, {platform::DriveType::Fixed}, false);
  // The loop rewrites every entry in the list at that moment into a recycler folder, so other
  // folders must be appended after it, as the WinSxs folder is.
  for (std::string& entry : *list) entry = withBackslash(entry + "RECYCLER");
  list->push_back(GetWindowsFolder() + "WinSxs");
  return result;
}

// ---- Scans --------------------------------------------------------------------------------------

void TtalvoShortcutsCleanupTool::Reset() {
  // Drops the previous results together with all counters, so that FShortcutsFound and the list
  // start again from the same point.
  FBrokenShortcuts->Clear();
  FShortcutsFound = 0;
  FShortcutsRemoved = 0;
  FShortcutsRepaired = 0;
  FShortcutsFailed = 0;
  FSpaceFreed = 0;
}

void TtalvoShortcutsCleanupTool::SearchAllFixedDrives() {
  // Whatever search paths were set before are discarded.
  SearchPaths.clear();
  GetDrivesOfTypes(&SearchPaths, {platform::DriveType::Fixed}, true);
}

// Callers must set the work mode and SearchPaths first, as the three cleanup starters do. The
// cancel state, mode, results, masks and exclusions are prepared before the base scan starts,
// because CheckFile and GetIsCancelled depend on them while it runs.
void TtalvoShortcutsCleanupTool::StartScan() {
  FSearchCanceled = false;
  FRepairCanceled = false;
  SetIsCancelled(false);
  FSearchMode = TShortcutsSearchMode::smBrokenShortcuts;
  Reset();
  FillFileMasks(&FileMasks);
  FillFoldersToExclude(&FoldersToExclude);
  TtalvoFileTool::StartScan();
}

void TtalvoShortcutsCleanupTool::StopScan() {
  TtalvoFileTool::StopScan();
  FSearchCanceled = true;
}

// Stops the work through the same base call as StopScan, but records the cancel as one of the
// repair and leaves FSearchCanceled alone.
void TtalvoShortcutsCleanupTool::StopRepair() {
  TtalvoFileTool::StopScan();
  FRepairCanceled = true;
}

void TtalvoShortcutsCleanupTool::StartQuickCleanup() {
  OperationMode = TOperationMode::tomQuick;
  CurrentWorkMode = TShortcutWorkMode::swmAutomatic;
  // Removable media are ignored here whatever the user stored. The change is made in the automatic
  // options themselves, so it stays in force after the scan and SaveOptions would write it.
  FAutomaticOptions->IgnoreRemovableMediaRef = true;
  FillSearchPaths(&SearchPaths);
  for (int folder : {platform::csidl::Desktop, platform::csidl::CommonDesktopDirectory,
                     platform::csidl::Startup, platform::csidl::CommonStartup}) {
    const std::string path = GetSpecialFolderPath(folder);
    // The test for an empty path must come first, because path[0] is used right after it. Folders
    // that are absent or on a drive that is not ready are left out.
    if (path.empty() || !IsDriveReady(path[0]) || !platform::directoryExists(path)) continue;
    // Both sides are given a closing backslash, so "C:\Desk" and "c:\desk\" count as the same
    // folder and it is not searched twice.
    const bool listed = std::any_of(SearchPaths.begin(), SearchPaths.end(), [&](const auto& p) {
      return platform::iequals(withBackslash(p), withBackslash(path));
    });
    if (!listed) SearchPaths.push_back(path);
  }
  StartScan();
}

// Differs from the quick cleanup in its reach: it searches all fixed drives instead of a list of
// chosen folders.
void TtalvoShortcutsCleanupTool::StartDeepCleanup() {
  OperationMode = TOperationMode::tomDeep;
  CurrentWorkMode = TShortcutWorkMode::swmAutomatic;
  FAutomaticOptions->IgnoreRemovableMediaRef = true;
  SearchAllFixedDrives();
  StartScan();
}

// Uses the advanced options and, unlike the quick and deep cleanups, leaves
// IgnoreRemovableMediaRef as the user set it.
void TtalvoShortcutsCleanupTool::StartCustomCleanup() {
  OperationMode = TOperationMode::tomCustom;
  CurrentWorkMode = TShortcutWorkMode::swmAdvanced;
  SearchAllFixedDrives();
  StartScan();
}

// Returns the path to record as broken, or nothing when the target exists or cannot be judged. The
// caller treats these two cases alike, so a link in doubt is not reported. The returned path is
// expanded and can differ from the link's own target.
std::optional<std::string> TtalvoShortcutsCleanupTool::BrokenTarget(const std::string& target) {
  const std::string drive = drivePart(target);
  if (drive.empty() || drive.size() > 2) return std::nullopt;  // none, or a network path
  // A drive that is not ready counts as Unknown and so is not judged. A link to an empty disc
  // drive or an unplugged stick is therefore not reported as broken.
  const platform::DriveType type =
      IsDriveReady(drive[0]) ? platform::driveType(drive + "\\") : platform::DriveType::Unknown;
  // Targets on fixed drives are judged in every case, those on removable and CD drives just when
  // the option to ignore them is off. Other drive types are left alone.
  const bool judged =
      type == platform::DriveType::Fixed ||
      (!CurrentOptions().IgnoreRemovableMediaRef &&
       (type == platform::DriveType::Removable || type == platform::DriveType::CdRom));
  if (!judged) return std::nullopt;
  std::string path = ExpandEnvironmentVars(target);
  if (platform::pathExists(path)) return std::nullopt;
  if (IsWindows64Bit()) {
    // Each other spelling is looked up only when it differs from what was looked up already.
    const std::string native = replaceNoCase(path, "System32", "Sysnative");
    if (native != path && platform::pathExists(native)) return std::nullopt;
    // A target "C:\Program Files (x86)\App\a.exe" is also tried as "C:\Program Files\App\a.exe".
    // If that file exists, the link is not reported.
    std::string without = replaceNoCase(path, " (x86)", "");
    if (without != path) {
      if (platform::pathExists(without)) return std::nullopt;
      const std::string folder = withBackslash(platform::winParentPath(path));
      // If the file is missing in both places but the folder without " (x86)" exists, the shorter
      // path is the one recorded as broken.
      if (platform::directoryExists(replaceNoCase(folder, " (x86)", ""))) path = std::move(without);
    }
  }
  return path;
}

// Runs for each file the scan matches: it reads the link, has BrokenTarget judge it and adds an
// item for a broken one. If reading fails, target stays empty, which BrokenTarget does not judge,
// so an unreadable link is passed over.
void TtalvoShortcutsCleanupTool::CheckFile(TFileSearchRec& rec, bool& cancel) {
  TtalvoFileTool::CheckFile(rec, cancel);
  const std::string fullName = rec.FilePath + rec.FileName;
  std::string description, target;
  {
    TShortCut link;
    try {
      link.LoadFromFile(fullName);
      description = link.Description();
      target = link.Path();
    } catch (const std::exception&) {
      // Not a shortcut that can be read: never judged.
    }
  }
  std::optional<std::string> broken = BrokenTarget(target);
  if (!broken) return;
  // On Vista or later a link is passed over as a repeat when its file name and its broken target
  // are both in the list already. The return comes before the counter, so repeats are not counted.
  if (IsVistaOrLater() && FBrokenShortcuts->IndexOfFilename(fullName) >= 0 &&
      FBrokenShortcuts->IndexOfShortcutPath(*broken) >= 0) {
    return;
  }
  ++FShortcutsFound;
  TBrokenShortcutItem* item = FBrokenShortcuts->Add();
  item->FileName = fullName;
  item->FileSize = static_cast<int64_t>(rec.Size);
  item->ShortcutData().SetDescription(description);
  // The judged path is stored, not the raw target. SearchForNewTargets later takes the file name
  // to look for from it.
  item->ShortcutData().SetPath(*broken);
  if (OnBrokenShortcutFound) OnBrokenShortcutFound(this, item);
}

// Counts the items with at least one candidate target. Candidates are added by
// SearchForNewTargets, so after a fresh scan the result is zero until that has run.
int32_t TtalvoShortcutsCleanupTool::ShortcutsRepairable() {
  int32_t n = 0;
  for (int32_t i = 0; i < FBrokenShortcuts->Count(); ++i) {
    if (FBrokenShortcuts->Items(i)->AvailableTargets().Count() > 0) ++n;
  }
  return n;
}

// ---- The replacement search ---------------------------------------------------------------------

void TtalvoShortcutsCleanupTool::SearchForNewTargets() {
  // Works on the list of a finished scan or a loaded result. Without broken links it returns
  // before touching the cancel state or the search paths.
  if (FBrokenShortcuts->Count() == 0) return;
  SetCancelled(kFileToolCountFlag, false);
  FSearchCanceled = false;
  SetIsCancelled(false);
  FSearchMode = TShortcutsSearchMode::smReplacementTargets;
  SearchAllFixedDrives();

  // One mask per target name; every shortcut whose target has that name shares its matches.
  std::vector<std::string> names;
  // owners runs parallel to names: owners[i] holds the items whose target is called names[i]. Two
  // links to a.exe and one to b.exe give two names, with two items and one item behind them. Each
  // file on disk then needs one lookup, however many links share its name.
  std::vector<std::vector<TBrokenShortcutItem*>> owners;
  std::unordered_map<std::string, size_t, platform::INameHash, platform::INameEqual> byName;
  for (int32_t i = 0; i < FBrokenShortcuts->Count(); ++i) {
    TBrokenShortcutItem* item = FBrokenShortcuts->Items(i);
    const std::string name = platform::winFileName(item->ShortcutData().Path());
    // A target path without a file name gives nothing to search for, so its item gets no
    // candidates.
    if (name.empty()) continue;
    // names.size() is the index the name will have if it is new. If it is known already, emplace
    // leaves the map alone and returns the entry with the earlier index. Both vectors must grow
    // together to stay in step.
    auto [it, added] = byName.emplace(name, names.size());
    if (added) {
      names.push_back(name);
      owners.emplace_back();
    }
    owners[it->second].push_back(item);
  }

  TFileSearchEvents events = SearchEvents();
  // The handler uses owners by reference, so the search has to be over before this method returns.
  // It adds each match to all items waiting for that name.
  events.OnMatchFound = [&](TFileSearch&, TFileSearchRec& rec, bool& cancel) {
    // A number below 1000 was not set by a match in TTargetNameSearch, and subtracting 1000 from
    // it would not give a valid index.
    if (cancel || rec.Reserved1 < 1000) return;
    const size_t mask = rec.Reserved1 - 1000;
    if (mask >= owners.size()) return;
    for (TBrokenShortcutItem* item : owners[mask]) {
      // Each item gets its own copy of the details, so links sharing a target name can later be
      // sorted and repaired independently.
      TtalvoFileDetails* target = item->AvailableTargets().Add();
      target->FileName = rec.FileName;
      target->FilePath = rec.FilePath;
      target->AlternateFileName = rec.AlternateFileName;
      target->Attributes = rec.Attributes;
      target->SetSize(static_cast<int64_t>(rec.Size));
      target->CreationTime = rec.CreationTime;
      target->LastAccessTime = rec.LastAccessTime;
      target->LastWriteTime = rec.LastWriteTime;
      target->Reserved0 = rec.Reserved0;
      target->Reserved1 = rec.Reserved1;
      // Selects the first candidate. The lists are sorted after the search, so index 0 then means
      // whichever target SortByLastAccess puts in front, not the one found first.
      item->SetRepairIndex(0);
    }
    if (OnTargetFound) OnTargetFound(this, rec, cancel);
  };
  TTargetNameSearch search(this, false, std::move(events), true, {}, {}, {}, names, SearchPaths);
  // This must be the same list, in the same order, as the one behind owners, because the match
  // number is an index into it. It has to be set before StarSearch runs.
  search.SetNames(names);
  search.StarSearch();

  SetCancelled(kFileToolCountFlag, true);
  // Sorting waits until the search has returned, and it also covers the candidates collected
  // before a cancel.
  for (int32_t i = 0; i < FBrokenShortcuts->Count(); ++i) {
    FBrokenShortcuts->Items(i)->AvailableTargets().SortByLastAccess();
  }
}

// ---- Repair -------------------------------------------------------------------------------------

void TtalvoShortcutsCleanupTool::RepairBrokenShortcuts(bool isAuto,
                                                       TShortcutRepairMode repairMode) {
  // Picks up a SaveUndo setting that was changed in the registry since the options were loaded.
  // The other options keep their values in memory.
  if (RefreshRequired()) {
    FAutomaticOptions->Refresh();
    FAdvancedOptions->Refresh();
    CurrentOptions().Refresh();
  }
  auto& facade = ProgramSettings().ChangeTool();
  try {
    if (FBrokenShortcuts->Count() > 0) {
      FRepairCanceled = false;
      FShortcutsRemoved = 0;
      FShortcutsRepaired = 0;
      FShortcutsFailed = 0;
      FSpaceFreed = 0;
      // The mode must be set before the removal starts, because RemoveItem, GetChangeMethod and
      // the list's undo question all read their options through it.
      CurrentWorkMode = isAuto ? TShortcutWorkMode::swmAutomatic : TShortcutWorkMode::swmAdvanced;
      facade.BeginUpdateLog();
      FRemovePosition = 0;
      TtalvoItemsFound& list = *FBrokenShortcuts;
      // The total serves the progress reports of RemoveItem and has to cover the same selection
      // that RemoveDesired is given below.
      switch (repairMode) {
        case TShortcutRepairMode::srmAll:
          FRemoveTotal = list.Count();
          break;
        case TShortcutRepairMode::srmSelected:
          FRemoveTotal = list.SelectedCount();
          break;
        case TShortcutRepairMode::srmChecked:
          FRemoveTotal = list.CheckedCount();
          break;
      }
      try {
        // The list drives the repair from here: it calls back through the handlers set in the
        // constructor, and RemoveItem does the work for each item.
        list.RemoveDesired(repairMode == TShortcutRepairMode::srmAll ? list.CanRemoveAll()
                           : repairMode == TShortcutRepairMode::srmSelected
                               ? list.CanRemoveSelected()
                               : list.CanRemoveChecked(),
                           true);
      } catch (...) {
        // The log update must be closed on the failing path too, otherwise BeginUpdateLog would be
        // left without its counterpart.
        facade.EndUpdateLog();
        throw;
      }
      facade.EndUpdateLog();
    }
  } catch (...) {
    // The summary is also written when the run fails, so the links finished before the exception
    // are still reported.
    FRepairResultsDescription = RepairSummary();
    throw;
  }
  FRepairResultsDescription = RepairSummary();
}

// The first case that fits wins, and success comes before cancel and failure: with 3 links done
// and 2 failed the text is "Repaired 3 broken shortcuts." Deleted links count as repaired ones
// here.
std::string TtalvoShortcutsCleanupTool::RepairSummary() {
  const int32_t done = FShortcutsRemoved + FShortcutsRepaired;
  if (done == 1) return "Repaired 1 broken shortcut.";
  if (done > 1) return "Repaired " + std::to_string(done) + " broken shortcuts.";
  if (GetIsCancelled()) return "Canceled.";
  if (FShortcutsFailed == 1) return "Failed to repair 1 broken shortcut.";
  if (FShortcutsFailed > 1) {
    return "Failed to repair " + std::to_string(FShortcutsFailed) + " broken shortcuts.";
  }
  return "No broken shortcuts found.";
}

void TtalvoShortcutsCleanupTool::RemoveItem(TtalvoItemFound* found, bool& cancel) {
  // An item of another type gives null. It is then skipped without being counted, but the cancel
  // state is still reported to the list.
  auto* item = dynamic_cast<TBrokenShortcutItem*>(found);
  auto& facade = ProgramSettings().ChangeTool();
  if (item != nullptr) {
    ++FRemovePosition;
    if (OnRemoveProgress) {
      OnRemoveProgress(this, FRemovePosition, FRemoveTotal,
                       "Repairing " + platform::winFileName(item->FileName));
    }
    // Only a link this tool's last scan met, reached through no linked folder, is touched.
    platform::FileId seen;
    const platform::TreeGuard* guard = GuardOf(item->FileName, seen);
    if (guard != nullptr && SafeToRemove(item->FileName)) {
      // The guard and the file identity go along to Repair together with the permitted methods.
      // The outcome comes back in RepairStatus, which the switch below evaluates.
      item->Repair(CurrentRepairMode(), guard, seen);
    } else {
      item->RepairStatus = TShortcutRepairStatus::srsFailed;
    }
    // Deleted and repaired links are also taken out of the stored collection, by their hash.
    // Failed ones keep their entry. Freed space is added for deletions alone, since a repaired
    // link still exists.
    switch (item->RepairStatus) {
      case TShortcutRepairStatus::srsDeleted:
        ++FShortcutsRemoved;
        FSpaceFreed += static_cast<int64_t>(item->BytesFreed);
        facade.DeleteCollectionItem(FBrokenShortcuts.get(), item->Hash());
        break;
      case TShortcutRepairStatus::srsRepaired:
        ++FShortcutsRepaired;
        facade.DeleteCollectionItem(FBrokenShortcuts.get(), item->Hash());
        break;
      case TShortcutRepairStatus::srsFailed:
        ++FShortcutsFailed;
        break;
      case TShortcutRepairStatus::srsNone:
        break;
    }
    if (item->RepairStatus != TShortcutRepairStatus::srsFailed) ++RunningRepairedCount;
  }
  // A cancel can come from the settings facade or from this tool. The result overwrites what the
  // list passed in and tells it whether to go on.
  cancel = facade.ChangeCancelled() || GetIsCancelled();
  // With the pause on, each item takes at least 50 milliseconds, so 200 items add ten seconds. The
  // sleep blocks the calling thread.
  if (repairPauseEnabled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---- Results and statistics ---------------------------------------------------------------------

void TtalvoShortcutsCleanupTool::SaveResults(IDBEnumeratorProgress* progress) {
  // The statistics must be brought up to date first, because their custom data is saved along with
  // the collection.
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveCollection(FBrokenShortcuts.get(), FStats.GetCustomData(),
                                                true, progress);
}

void TtalvoShortcutsCleanupTool::LoadResults(TOperationMode operationMode,
                                             IDBEnumeratorProgress* progress) {
  OperationMode = operationMode;
  ProgramSettings().ChangeTool().LoadCollection(FBrokenShortcuts.get(), true, progress, nullptr);
  // Loaded items do not pass through CheckFile, so the counter is set from the list here.
  FShortcutsFound = FBrokenShortcuts->Count();
}

void TtalvoShortcutsCleanupTool::ClearResults(TOperationMode operationMode) {
  OperationMode = operationMode;
  FBrokenShortcuts->Clear();
  // This comes after the clearing, so the recorded count becomes zero.
  UpdateStatisticsData();
}

void TtalvoShortcutsCleanupTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime date = 0;
  std::string text;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      FBrokenShortcuts.get(), count, date, text);
  // When nothing could be loaded, the old fields stay in place but are marked unavailable, and the
  // getters for the last runs then return 0 or tomNone.
  FStats.SetAvailable(available);
  if (available) {
    FStats.SetCount(count);
    FStats.SetRecordDate(date);
    FStats.SetCustomData(text);
  }
}

void TtalvoShortcutsCleanupTool::UpdateStatisticsData() {
  // Statistics taken from the present list count as available even if none were ever loaded.
  FStats.SetAvailable(true);
  FStats.SetBrokenShortcutsCount(FBrokenShortcuts->Count());
}

// Stores the count and custom data with the current time, without saving the list itself. Call
// UpdateStatisticsData first if the list has changed.
void TtalvoShortcutsCleanupTool::SaveStatisticsData() {
  ProgramSettings().ChangeTool().SaveStatisticsByName(
      FBrokenShortcuts->TableName, Now(), FStats.GetBrokenShortcutsCount(), FStats.GetCustomData());
}

// This getter and the ones after it check availability first, so a caller sees 0 or tomNone
// instead of leftovers from an earlier load.
TDateTime TtalvoShortcutsCleanupTool::GetLastQuickAnalysis() {
  return FStats.GetAvailable() ? FStats.GetLastQuickAnalysis() : 0;
}
TDateTime TtalvoShortcutsCleanupTool::GetLastDeepAnalysis() {
  return FStats.GetAvailable() ? FStats.GetLastDeepAnalysis() : 0;
}
TDateTime TtalvoShortcutsCleanupTool::GetLastQuickRepair() {
  return FStats.GetAvailable() ? FStats.GetLastQuickRepair() : 0;
}
TDateTime TtalvoShortcutsCleanupTool::GetLastDeepRepair() {
  return FStats.GetAvailable() ? FStats.GetLastDeepRepair() : 0;
}
TOperationMode TtalvoShortcutsCleanupTool::GetLastAnalysisOperationMode() {
  return FStats.GetAvailable() ? FStats.GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TtalvoShortcutsCleanupTool::GetLastRepairOperationMode() {
  return FStats.GetAvailable() ? FStats.GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// ---- Credits and quotients ----------------------------------------------------------------------

TDateTime TtalvoShortcutsCleanupTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoShortcutsCleanupTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TtalvoShortcutsCleanupTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoShortcutsCleanupTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
  // A manual repair moves the automatic credit along with it, so right after this call both dates
  // are equal.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoShortcutsCleanupTool::GetActualRepairCredit() {
  // The later date wins, so an automatic credit set after the last manual repair takes over.
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

int32_t TtalvoShortcutsCleanupTool::GetHealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  // A credit dated in the future gives a quotient of 0 until that time has passed, however many
  // broken links are known.
  if (now < credit) return 0;
  // Only whole days count: 2.9 days since the credit are scored as 2. With a credit of 0 the
  // entire date value of now serves as the age.
  int32_t quotient = FStateDefs->LastOptimizationDateScores().Estimate(
      static_cast<int64_t>(std::trunc(now - credit)));
  // The number of broken links adds to the score just when statistics are available. Otherwise the
  // age alone decides.
  if (FStats.GetAvailable()) {
    quotient += FStateDefs->Ranges.Estimate(FStats.GetBrokenShortcutsCount());
  }
  return quotient;
}

int32_t TtalvoShortcutsCleanupTool::GetDuration(TOperationMode operationMode, bool analyze,
                                                bool repair) {
  // The undo setting comes from the option set that the given mode uses, not from the current work
  // mode. For any other mode it stays false.
  bool saveUndo = false;
  if (operationMode == TOperationMode::tomQuick || operationMode == TOperationMode::tomDeep) {
    saveUndo = FAutomaticOptions->SaveUndo;
  } else if (operationMode == TOperationMode::tomCustom) {
    saveUndo = FAdvancedOptions->SaveUndo;
  }
  // The second argument is false just when analysis and repair are both asked for. The last one is
  // true for every mode except the quick one.
  return TtalvoFileTool::GetDuration(analyze, !(analyze && repair), saveUndo,
                                     operationMode != TOperationMode::tomQuick);
}

std::string TtalvoShortcutsCleanupTool::GetDurationEstimate() {
  // Quick and deep runs are estimated as analysis plus repair, the other modes as analysis alone.
  const bool repair =
      OperationMode == TOperationMode::tomQuick || OperationMode == TOperationMode::tomDeep;
  return GetDurationEstimateText(GetDuration(OperationMode, true, repair));
}

}  // namespace nimbrel
