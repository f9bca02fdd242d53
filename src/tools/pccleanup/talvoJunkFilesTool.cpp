// The junk-file tool: options, the three scan setups, the folder and file decisions, the grouped
// found list, the removal texts and the removal method.
#include "tools/pccleanup/talvoJunkFilesTool.h"

#include <algorithm>
#include <cmath>

#include "helpers/SearchFunctionsInterface.h"
#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistry.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"

namespace nimbrel {

namespace {

// Load and Save share these registry value names; after a change to one of the texts, the setting
// already stored under the old name reads as missing.
constexpr const char* kSkipSystem = "Skip system files";
constexpr const char* kSkipReadOnly = "Skip read-only files";
constexpr const char* kSkipInUse = "Skip in-use files";
constexpr const char* kFindInTemp = "Find in the Windows \"Temporary\" folder";
constexpr const char* kFindEmptyTemp = "Find empty temporary subfolders";
constexpr const char* kSkipRecent = "Skip recently used files";
constexpr const char* kAgeToSkip = "Age of files to skip in days";
constexpr const char* kFindZeroLength = "Find zero length files";
constexpr const char* kAutoChangeMethod = "Auto Change Method";
constexpr const char* kAutoEstimate = "Auto Estimate";

constexpr const char* kSessionManagerKey = "\\System\\CurrentControlSet\\Control\\Session Manager";

// GetGroupName indexes this array with the group id, 0 to 2, so the order of the texts is bound to
// the group numbers.
const char* const kFixedGroupNames[] = {"Items found in TEMP Folder",
                                        "Items found in user included folder",
                                        "Items found as having zero size"};

// An empty path becomes a single backslash, which IsOwnTempFolder has to rule out before it
// compares.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

//! The key of the options below HKEY_CURRENT_USER, opened on reg; false without a usable key
//! (an empty key would reach the root of the user's hive).
bool openOptionsKey(TtalvoRegistry& reg, const std::string& optionsKey, bool canCreate) {
  if (optionsKey.empty() || optionsKey.front() == '\\') return false;
  return reg.OpenKey("\\" + optionsKey + "\\Options", canCreate);
}

// A missing value gives false, not the option's previous value, so each switch that Load reads
// this way is off until it has been stored.
bool readBool(TtalvoRegistry& reg, const char* name) {
  try {
    return reg.ValueExists(name) && reg.ReadBool(name);
  } catch (const std::exception&) {
    return false;  // a value of another type reads as missing
  }
}

//! The shredder's methods fall back to deletion when the shredder is not there.
TtalvoChangeMethod withoutMissingShredder(TtalvoChangeMethod m) {
  // The first method needs the shell extension; the second falls back only when the extension is
  // missing and the shredder is not enabled either.
  if (m == TtalvoChangeMethod::rmPyresealImmediately && !IsPyrelockShellExtRegistered()) {
    return TtalvoChangeMethod::rmDelete;
  }
  if (m == TtalvoChangeMethod::rmMoveToPyrelock && !IsPyrelockShellExtRegistered() &&
      !IsPyrelockEnabled()) {
    return TtalvoChangeMethod::rmDelete;
  }
  return m;
}

//! Whole days from then to now, cut toward zero.
int64_t wholeDaysSince(TDateTime then) { return static_cast<int64_t>(std::trunc(Now() - then)); }

// Takes the text from the last dot on: "a.tar.gz" gives ".gz", and a name without a dot gives an
// empty string.
std::string extensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Replaces the whole list. The version is cut to its low 16 bits, so 65537 would be kept as 1.
void fillFolders(TFoldersCollection& into, const TXMLNodeCollection<TXMLFolderType>& from) {
  into.Clear();
  for (int32_t i = 0; i < from.Count(); ++i) {
    const TXMLFolderType f = from.Get(i);
    TFoldersItem* item = into.Add();
    item->SetLocation(f.GetName());
    item->Description = f.GetDescription();
    item->SetSubFolders(f.GetSubFolders());
    item->SetChecked(f.GetActive());
    item->Version = static_cast<uint16_t>(f.GetVersion() & 0xFFFF);
  }
}

// Keeps the order of the document, which matters later: CheckFile makes a mask's position in the
// options list part of the group id, and RemoveItem turns that id back into a mask.
void fillMasks(TFileMasks& into, const TXMLExtensionSearchListType& from) {
  into.Clear();
  for (int32_t i = 0; i < from.Count(); ++i) {
    const TXMLScanForFileType m = from.ScanForFile(i);
    TFileMaskItem& item = into.Add();
    item.Mask = m.GetName();
    item.Description = m.GetDescription();
    item.Selected = m.GetActive();
    item.Version = static_cast<uint16_t>(m.GetVersion() & 0xFFFF);
  }
}

}  // namespace

// ==== Options ===================================================================================

void TtalvoJunkFilesOptions::Load() {
  TtalvoFilesOptions::Load();
  TtalvoRegistry reg(false);
  // The key is created when it is missing. If it cannot be opened, the options of this class keep
  // the values they had.
  if (openOptionsKey(reg, OptionsKey, true)) {
    SkipSystemFiles = readBool(reg, kSkipSystem);
    SkipReadOnlyFiles = readBool(reg, kSkipReadOnly);
    SkipInUseFiles = readBool(reg, kSkipInUse);
    FindInWindowsTemp = readBool(reg, kFindInTemp);
    FindEmptySubfoldersInTemp = readBool(reg, kFindEmptyTemp);
    SkipRecentlyUsedFiles = readBool(reg, kSkipRecent);
    // Unlike the switches, a missing age leaves the field alone, so a value set earlier, for
    // example from the XML defaults, survives.
    try {
      if (reg.ValueExists(kAgeToSkip)) FileAgeToSkip = reg.ReadInteger(kAgeToSkip);
    } catch (const std::exception&) {
      // another type: the age stays as it was
    }
    FindZeroLengthFiles = readBool(reg, kFindZeroLength);
    // Deletion is set first, so a missing value, an unknown name, rmNone or a value of another
    // type all end as rmDelete.
    AutoChangeMethod = TtalvoChangeMethod::rmDelete;
    try {
      if (reg.ValueExists(kAutoChangeMethod)) {
        if (auto m = ChangeMethodFromName(reg.ReadString(kAutoChangeMethod))) {
          if (*m != TtalvoChangeMethod::rmNone) AutoChangeMethod = withoutMissingShredder(*m);
        }
      }
    } catch (const std::exception&) {
    }
    AutoEstimateTemp = readBool(reg, kAutoEstimate);
  }
  // Stands outside the key test: the files waiting for a reboot come from HKEY_LOCAL_MACHINE and
  // do not depend on the options key.
  LoadPrevBootActionFiles();
}

void TtalvoJunkFilesOptions::Save() {
  TtalvoFilesOptions::Save();
  TtalvoRegistry reg(false);
  // Without a usable key the options of this class are not stored, and the caller is not told.
  if (!openOptionsKey(reg, OptionsKey, true)) return;
  reg.WriteBool(kSkipSystem, SkipSystemFiles);
  reg.WriteBool(kSkipReadOnly, SkipReadOnlyFiles);
  reg.WriteBool(kSkipInUse, SkipInUseFiles);
  reg.WriteBool(kFindInTemp, FindInWindowsTemp);
  reg.WriteBool(kFindEmptyTemp, FindEmptySubfoldersInTemp);
  reg.WriteBool(kSkipRecent, SkipRecentlyUsedFiles);
  reg.WriteInteger(kAgeToSkip, FileAgeToSkip);
  reg.WriteBool(kFindZeroLength, FindZeroLengthFiles);
  // Stored as the method's name, which Load turns back with ChangeMethodFromName.
  reg.WriteString(kAutoChangeMethod, ChangeMethodName(AutoChangeMethod));
  reg.WriteBool(kAutoEstimate, AutoEstimateTemp);
}

// Gives the full path of the first file that exists, or an empty string when there is none;
// ValidateTool uses the empty result to tell that the defaults are missing.
std::string TtalvoJunkFilesOptions::XMLFilePath() {
  const std::string folder = IncludeTrailingBackslashW(ProgramTempFolder2());
  // The UI language's file when there is one; the file the scan core writes otherwise.
  for (const std::string& name : {XMLOptionsFileName(), std::string("maintenance.xml")}) {
    if (platform::fileExists(folder + name)) return folder + name;
  }
  return {};
}

void TtalvoJunkFilesOptions::LoadFromXML() {
  const std::string folder = IncludeTrailingBackslashW(ProgramTempFolder2());
  const std::string name = XMLOptionsFileName();
  const std::string path = XMLFilePath();
  std::error_code ec;
  // An empty path skips the read, so a missing file and an unreadable one take the same way out
  // below, with the options unchanged.
  auto bytes = path.empty() ? std::nullopt : platform::readWholeFile(path, ec);
  if (!bytes) {
    // The program has no window to show the warning in: Common.log keeps it.
    if (!ProgramSettings().COMServerMode) {
      LogLine("Warning: Couldn't find default settings file " + name + " in " + folder +
              ". Default options will not be accessible.");
    }
    return;
  }
  pugi::xml_document doc;
  LoadMaintenanceXML(doc, *bytes);
  auto root = GetMaintenanceWizard(doc);
  // A file that is there but has another document element raises, whereas a missing file is only
  // logged.
  if (!root) throw EXMLDocError("maintenance.xml: the document element is not MaintenanceWizard");
  LoadFromDocument(*root);
}

// Replaces the path, mask and folder lists with those of the document and then takes the single
// options. Nothing is written to the registry here; that takes a call of Save.
void TtalvoJunkFilesOptions::LoadFromDocument(const TXMLMaintenanceWizardType& root) {
  const TXMLJunkFileToolType tool = root.JunkFileTool();
  Version = tool.GetVersion();

  const TXMLSearchPathsType paths = tool.SearchPaths();
  SearchPaths().Clear();
  for (int32_t i = 0; i < paths.Count(); ++i) {
    const TXMLSearchPathType p = paths.SearchPath(i);
    TSearchPathItem& item = SearchPaths().Add();
    item.Path = p.GetName();
    item.Selected = p.GetActive();
    item.SubFolders = p.GetSubFolders();
    item.Version = static_cast<uint16_t>(p.GetVersion() & 0xFFFF);
  }
  fillMasks(FileMasks(), tool.ExtensionSearchList());
  fillMasks(FileMasksToExclude(), tool.ExtensionExcludeList());
  fillFolders(FoldersToExclude(), tool.ExcludedFoldersList());

  // The Windows folder's side-by-side store, without its drive ("Windows\WinSxs\").
  const std::string store = GetWindowsFolder() + "WinSxs\\";
  const size_t slash = store.find('\\');
  const std::string location = slash == std::string::npos ? store : store.substr(slash + 1);
  // The comparison ignores case, and an entry that the document already has keeps its own checked
  // and subfolder settings; the entry below is added only when none is found.
  bool listed = false;
  for (int32_t i = 0; i < FoldersToExclude().Count() && !listed; ++i) {
    listed = platform::iequals(FoldersToExclude().Items(i)->Location(), location);
  }
  if (!listed) {
    TFoldersItem* item = FoldersToExclude().Add();
    item->SetLocation(location);
    item->Description = "Windows Side-By-Side Directory";
    item->SetSubFolders(true);
    item->SetChecked(true);
    item->Version = 8000;
  }
  fillFolders(FoldersToInclude(), tool.IncludedFoldersList());

  const TXMLOptionsType options = tool.Options();
  FindInWindowsTemp = options.TemporaryFolders().GetFindInWindowsTemp();
  FindZeroLengthFiles = options.FileConditions().GetFindZeroLengthFiles();
  FileAgeToSkip = options.OlderThan().GetDays();
  SkipSystemFiles = options.SkipAttributes().GetSkipSystem();
  SkipReadOnlyFiles = options.SkipAttributes().GetSkipReadOnly();
  SkipInUseFiles = options.SkipInUse().GetInUseByAssocApp();
  FindEmptySubfoldersInTemp = options.TemporaryFolders().GetFindEmptySubfoldersInTemp();
  // Not read from the document: loading the defaults turns the estimate on.
  AutoEstimateTemp = true;
}

// Gathers the files that await an action at the next reboot from two places, the program's own key
// and the Session Manager's list. The paths are made upper case because DoFileFound looks them up
// in that form.
void TtalvoJunkFilesOptions::LoadPrevBootActionFiles() {
  FilesMarkedForRebootAction.clear();
  TtalvoRegistry reg(platform::keyaccess::Read, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (reg.OpenKeyReadOnly(kRebootActionFilesKey)) {
    std::vector<std::string> names;
    reg.GetValueNames(names);
    // The paths are the names of the values; their data is not read.
    for (const std::string& n : names) FilesMarkedForRebootAction.push_back(platform::toUpper(n));
    reg.CloseKey();
  }
  if (!reg.OpenKeyReadOnly(kSessionManagerKey)) return;
  std::vector<std::string> lines;
  // Windows keeps this list as pairs of lines, source and then target, so fewer than two lines
  // hold no complete entry.
  if (!reg.ReadMultiString("PendingFileRenameOperations", &lines) || lines.size() < 2) return;
  // Steps by pairs; the bound i + 1 drops a last line that has no partner.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (!platform::trimText(lines[i + 1]).empty()) continue;  // a rename, not a deletion
    const size_t at = lines[i].find("\\??\\");
    const std::string path = at == std::string::npos ? std::string() : lines[i].substr(at + 4);
    FilesMarkedForRebootAction.push_back(platform::toUpper(path));
  }
}

// The base decides whether anything has to be taken over. The junk options follow only when it
// says so and the defaults are junk options too; with another options class the cast gives null
// and they stay as they are.
bool TtalvoJunkFilesOptions::SynchronizeWith(TtalvoFilesOptions* defaults) {
  const bool changed = TtalvoFilesOptions::SynchronizeWith(defaults);
  auto* junk = dynamic_cast<TtalvoJunkFilesOptions*>(defaults);
  if (changed && junk != nullptr) {
    FindInWindowsTemp = junk->FindInWindowsTemp;
    FindZeroLengthFiles = junk->FindZeroLengthFiles;
    FileAgeToSkip = junk->FileAgeToSkip;
    SkipSystemFiles = junk->SkipSystemFiles;
    SkipReadOnlyFiles = junk->SkipReadOnlyFiles;
    SkipInUseFiles = junk->SkipInUseFiles;
    FindEmptySubfoldersInTemp = junk->FindEmptySubfoldersInTemp;
  }
  return changed;
}

// ==== Found list ================================================================================

TtalvoJunkFilesFound::TtalvoJunkFilesFound() : TtalvoFilesFound(ItemClass<TtalvoJunkFile>()) {
  TableName = "JunkFilesFound";
}

// Ids 0 to 2 have fixed names, and other ids below kJunkMaskGroups share the all-files text. A
// mask group is named after the extension of its first file, so "old.log" gives ".log"; a group
// without files falls back to its number.
std::string TtalvoJunkFilesFound::GetGroupName(int32_t groupId) {
  if (groupId >= 0 && groupId < 3) return kFixedGroupNames[groupId];
  if (groupId < kJunkMaskGroups) return "*.* (All files)";
  const std::vector<int32_t>& ids = GroupItemIDs(groupId);
  if (!ids.empty()) {
    if (auto* first = dynamic_cast<TtalvoFileDetails*>(FindItemID(ids.front()))) {
      return extensionOf(first->FileName);
    }
  }
  return "Extension group " + std::to_string(groupId);
}

// Differs from the name only for ids from 3 up to kJunkMaskGroups, where the plain pattern is
// given without the words in brackets.
std::string TtalvoJunkFilesFound::GetGroupDescription(int32_t groupId) {
  if (groupId >= 3 && groupId < kJunkMaskGroups) return "*.*";
  return GetGroupName(groupId);
}

// Gives the folder of the group's first file, so when several user folders were searched only that
// one is told. Other groups, and an empty one, give an empty string.
std::string TtalvoJunkFilesFound::GetUserFolderFound(int32_t groupId) {
  if (groupId != kJunkGroupUserFolder) return {};
  const std::vector<int32_t>& ids = GroupItemIDs(groupId);
  if (ids.empty()) return {};
  auto* first = dynamic_cast<TtalvoFileDetails*>(FindItemID(ids.front()));
  return first != nullptr ? first->FilePath : std::string();
}

// ==== Tool ======================================================================================

TtalvoJunkFilesTool::TtalvoJunkFilesTool(TLogUsageType logUsage, bool asSlaveTool) {
  Construct(logUsage, asSlaveTool);
}

// Construct sets the standard keys first, so the caller's key has to be put in afterwards. The
// defaults live in a subkey of it.
TtalvoJunkFilesTool::TtalvoJunkFilesTool(const std::string& optionsKey, TLogUsageType logUsage,
                                         bool asSlaveTool) {
  Construct(logUsage, asSlaveTool);
  Options().OptionsKey = optionsKey;
  DefaultOptions().OptionsKey = optionsKey + "\\Defaults";
  ProgramSettings().ChangeTool().SetToolname(GetToolName());
}

void TtalvoJunkFilesTool::Construct(TLogUsageType logUsage, bool asSlaveTool) {
  CreateOptions();  // the junk options (the base made plain ones)
  // The casts are unchecked and rely on CreateOptions having just run: while the base is being
  // constructed, a virtual call cannot reach this class's GetOptionsClass, so the objects made
  // there are of the plain type.
  FJunkOptions = static_cast<TtalvoJunkFilesOptions*>(GetOptions());
  FJunkDefaults = static_cast<TtalvoJunkFilesOptions*>(GetDefaultOptions());
  AsSlaveTool = asSlaveTool;
  SetRealToolID(19);
  SetLogUsage(logUsage);
  Options().OptionsKey = std::string(kJunkFileToolKey);
  DefaultOptions().OptionsKey = std::string(kJunkFileToolKey) + "\\Defaults";
  Options().ChangeMethod = TtalvoChangeMethod::rmDelete;
  DefaultOptions().ChangeMethod = TtalvoChangeMethod::rmDelete;
  FJunkFiles.TableName = "PcCleanup.TempWin";
  BuildTempFolders();
  // The entries must be lower case, because IsPatternInBlackList lowers the pattern it is given
  // and then compares exactly.
  FBlackList = {"*.syd", "*.exe", "*.dll", "*.com", "*.sys", "*.tmpl"};
  FOwnTempFolder = withBackslash(ProgramTempFolder());
  // The log opened here is closed by the destructor.
  BeginLogEx();
}

TtalvoJunkFilesTool::~TtalvoJunkFilesTool() { EndLogEx(); }

TtalvoFilesOptionsClass TtalvoJunkFilesTool::GetOptionsClass() {
  return [] { return std::make_unique<TtalvoJunkFilesOptions>(); };
}

// The closing backslash that each folder gets keeps prefix tests exact: "C:\Temp\" is no prefix of
// "C:\Temp2\a.txt". The list serves as search paths, as include folders and for choosing the group
// of a file.
void TtalvoJunkFilesTool::BuildTempFolders() {
  FTempFolders.clear();
  if (IsWinNTFamily()) {
    AddTempFolders(FTempFolders);
  } else {
    FTempFolders.push_back(ExpandEnvironmentVars(GetTempFolder()));
  }
  // The machine keeps long names only, so the long form is the path itself. The folders keep
  // their case (the search reports paths as it was given them) and compare without regard to it.
  for (std::string& folder : FTempFolders) folder = withBackslash(folder);
}

// Either the base's state or the scan flag is enough to cancel.
bool TtalvoJunkFilesTool::GetIsCancelled() {
  return TtalvoFileTool::GetIsCancelled() || FScanFlag.Get();
}

// Both places are set together; clearing only one would leave GetIsCancelled true.
void TtalvoJunkFilesTool::SetIsCancelled(bool value) {
  TtalvoFileTool::SetIsCancelled(value);
  FScanFlag.Set(value);
}

uint8_t TtalvoJunkFilesTool::GetProgressPercent() {
  // Without a total there is nothing to divide by, so the last position is shown again rather than
  // a jump back to 0.
  if (TotalItemsCount < 1) return FLastProgressPos;
  const double percent = std::nearbyint(static_cast<double>(FoundItemsCount) * 100.0 /
                                        static_cast<double>(TotalItemsCount));
  // The cap comes before the narrowing to eight bits. 1 of 3 items gives 33; 600 found of an
  // expected 200 would be 300, which does not fit, and becomes 100.
  FLastProgressPos = static_cast<uint8_t>(std::min(percent, 100.0));
  return FLastProgressPos;
}

// The method is chosen in three steps: by operation mode, then matched to the undo setting, then
// checked against the shredder. With SaveUndo on, rmDelete becomes rmSaveUndoInformation; with it
// off, both undo methods become rmDelete.
TtalvoChangeMethod TtalvoJunkFilesTool::GetChangeMethod() {
  TtalvoJunkFilesOptions& o = Options();
  if (RefreshRequired()) o.Refresh();
  TtalvoChangeMethod m =
      OperationMode == TOperationMode::tomCustom ? o.ChangeMethod : o.AutoChangeMethod;
  if (m == TtalvoChangeMethod::rmDelete && o.SaveUndo) {
    m = TtalvoChangeMethod::rmSaveUndoInformation;
  } else if ((m == TtalvoChangeMethod::rmSaveUndoInformation ||
              m == TtalvoChangeMethod::rmStoreUndoInformation) &&
             !o.SaveUndo) {
    m = TtalvoChangeMethod::rmDelete;
  }
  const TtalvoChangeMethod usable = withoutMissingShredder(m);
  // The fallback also goes into the custom and the automatic option, so later calls start from
  // deletion. This changes the options in memory; it does not save them.
  if (usable != m) {
    o.ChangeMethod = TtalvoChangeMethod::rmDelete;
    o.AutoChangeMethod = TtalvoChangeMethod::rmDelete;
  }
  return usable;
}

// The user's options count only for a custom scan; the quick and deep scans use the defaults.
// RunScan must therefore have set OperationMode before files arrive.
TtalvoJunkFilesOptions& TtalvoJunkFilesTool::ScanOptions() {
  return OperationMode == TOperationMode::tomCustom ? Options() : DefaultOptions();
}

bool TtalvoJunkFilesTool::IsOwnTempFolder(std::string_view folder) const {
  // A lone backslash is what withBackslash makes of an empty folder name. It counts as no folder,
  // so nothing is matched against it.
  if (FOwnTempFolder.size() <= 1) return false;
  // The folder itself, with or without its backslash, or anything below it.
  const std::string_view own =
      std::string_view(FOwnTempFolder).substr(0, FOwnTempFolder.size() - 1);
  return platform::iequals(folder, own) || platform::istartsWith(folder, FOwnTempFolder);
}

// The fragments are built once by RunScan, so a change to FoldersToExclude during a scan has no
// effect here.
bool TtalvoJunkFilesTool::IsExcludedFolder(const std::string& folder) const {
  return PathContainsAnyFolder(folder, FExcludeMasks);
}

// Answers from the list of open files that RunScan took at the start, so a file opened later in
// the scan is not noticed. When that list is empty, the answer is false without any further test.
bool TtalvoJunkFilesTool::FileInUse(const TFileSearchRec& rec) {
  if (FHeldOpen.empty()) return false;
  if (!rec.Id.known()) {
    // A record without its identity (not from an enumeration): the plain test.
    const std::error_code ec = platform::openExistingFile(
        rec.FilePath + rec.FileName,
        platform::fileaccess::GenericRead | platform::fileaccess::GenericWrite, 0);
    // Asking for read and write access without sharing fails with this code when another handle is
    // in the way. Other errors, such as denied access, do not count as in use.
    return platform::toWin32Error(ec) == platform::win32::ERROR_SHARING_VIOLATION;
  }
  // DoFileFound and CheckFile can both ask about the same file, so the last answer is kept and the
  // list is searched once.
  if (rec.Id == FInUseTested) return FInUseAnswer;
  FInUseTested = rec.Id;
  FInUseAnswer = std::find(FHeldOpen.begin(), FHeldOpen.end(), rec.Id) != FHeldOpen.end();
  return FInUseAnswer;
}

// ---- Search ------------------------------------------------------------------------------------

void TtalvoJunkFilesTool::DoSearchBegin() {
  // Reset before the base runs, so that whatever it triggers does not see the position of an
  // earlier run.
  FLastProgressPos = 0;
  TtalvoFileTool::DoSearchBegin();
}

void TtalvoJunkFilesTool::DoFolderFound(const std::string& folder, bool& skipSubfolders) {
  // The program's own temporary folder is not descended into. The base is still told about the
  // folder, but the rules further down are skipped so that they cannot switch the subfolders on
  // again.
  if (IsOwnTempFolder(folder)) skipSubfolders = true;
  TtalvoFileTool::DoFolderFound(folder, skipSubfolders);
  if (IsOwnTempFolder(folder)) return;
  TtalvoJunkFilesOptions& o = Options();
  // For a folder that is itself a search path, the choice made so far stands.
  if (FindSearchPathIndex(folder, &o.SearchPaths()) >= 0) return;
  // When the scan is below a configured search folder, that entry's subfolder setting decides
  // alone, and the include folders are not looked at.
  const int32_t current = o.SearchFolders().IndexOf(CurrentSearchPath);
  if (current >= 0) {
    skipSubfolders = !o.SearchFolders().Items(current)->GetSubFolders();
    return;
  }
  const int32_t searched = FindFolderIndex(folder, &o.SearchFolders());
  if (searched >= 0) skipSubfolders = !o.SearchFolders().Items(searched)->GetSubFolders();
  // There is no early exit: when several include folders occur in the path, the last one with an
  // entry in the options decides, and it also overrides the search folder's setting above.
  for (const std::string& include : FoldersToInclude) {
    if (platform::ifind(folder, include) == std::string::npos) continue;
    const int32_t entry = o.FoldersToInclude().IndexOf(include);
    if (entry >= 0) skipSubfolders = !o.FoldersToInclude().Items(entry)->GetSubFolders();
  }
}

// Both ways of finding a file end here. It does not look for duplicates; FNonMaskFileAdded is what
// keeps a file from being added twice.
void TtalvoJunkFilesTool::AddFile(const TFileSearchRec& rec, int32_t groupId) {
  TtalvoJunkFile* file = FJunkFiles.Add();
  file->SetGroupID(groupId);
  file->FileName = rec.FileName;
  file->FilePath = rec.FilePath;
  file->AlternateFileName = rec.AlternateFileName;
  file->Attributes = rec.Attributes;
  file->CreationTime = rec.CreationTime;
  file->LastAccessTime = rec.LastAccessTime;
  file->LastWriteTime = rec.LastWriteTime;
  file->Reserved0 = rec.Reserved0;
  file->Reserved1 = rec.Reserved1;
  file->SetSize(static_cast<int64_t>(rec.Size));
}

void TtalvoJunkFilesTool::DoFileFound(TFileSearchRec& rec, bool& cancel) {
  TtalvoFileTool::DoFileFound(rec, cancel);
  // Cleared for each file before any return, so that a mark left by the previous file cannot make
  // CheckFile drop this one.
  FNonMaskFileAdded = false;
  if (cancel || IsOwnTempFolder(rec.FilePath)) return;
  TtalvoJunkFilesOptions& set = ScanOptions();
  int32_t group = -1;
  // Tested before the temporary folders, so an empty file inside one of them is put in the
  // zero-size group. Directories are left out of this test.
  if ((rec.Attributes & platform::fileattr::Directory) == 0 && set.FindZeroLengthFiles &&
      rec.Size == 0) {
    group = kJunkGroupZeroSize;
  } else if (set.FindInWindowsTemp) {
    for (const std::string& temp : FTempFolders) {
      if (platform::istartsWith(rec.FilePath, temp)) {
        group = kJunkGroupTemp;
        break;
      }
    }
  }
  if (group < 0) return;
  // A file already marked for action at the next reboot is not listed again. The set holds
  // upper-case paths, hence the conversion.
  if (!FRebootFiles.empty() && FRebootFiles.count(platform::toUpper(rec.FilePath + rec.FileName))) {
    return;
  }
  // A file in use could not be removed: it is not taken (the mask test leaves it out too).
  if (set.SkipInUseFiles && FileInUse(rec)) return;
  AddFile(rec, group);
  // Tells CheckFile that this file is already in the list.
  FNonMaskFileAdded = true;
}

void TtalvoJunkFilesTool::CheckFile(TFileSearchRec& rec, bool& cancel) {
  TtalvoFileTool::CheckFile(rec, cancel);
  if (cancel) return;
  TtalvoJunkFilesOptions& o = Options();
  if (o.SkipSystemFiles && (rec.Attributes & platform::fileattr::System) != 0) return;
  if (o.SkipReadOnlyFiles && (rec.Attributes & platform::fileattr::ReadOnly) != 0) return;
  // Days are cut to whole ones and the limit itself is still skipped: with an age of 7, a file
  // written 7.9 days ago is left out and one written 8.0 days ago is taken. An age of 0 turns the
  // rule off.
  if (o.SkipRecentlyUsedFiles && o.FileAgeToSkip > 0 &&
      wholeDaysSince(rec.LastWriteTime) <= o.FileAgeToSkip) {
    return;
  }
  if (o.SkipInUseFiles && FileInUse(rec)) return;
  // The file was added under the zero-size or temporary group; adding it again for its mask would
  // list and count it twice.
  if (FNonMaskFileAdded) {
    FNonMaskFileAdded = false;
    return;
  }
  if (IsOwnTempFolder(rec.FilePath)) return;
  int32_t group = 0;
  // Reserved1 carries the mask's position in this scan's FileMasks, raised by kJunkMaskGroups.
  // That list can differ from the one in the options, so the position is translated through the
  // mask's text: if "*.bak" is entry 0 here but entry 2 in the options, the group is
  // kJunkMaskGroups + 2.
  if (rec.Reserved1 >= static_cast<uint32_t>(kJunkMaskGroups)) {
    const size_t index = rec.Reserved1 - static_cast<uint32_t>(kJunkMaskGroups);
    const std::string mask = index < FileMasks.size() ? FileMasks[index] : std::string();
    group = kJunkMaskGroups + o.FileMasks().IndexOf(mask);
  } else {
    bool inTemp = false;
    for (const std::string& temp : FTempFolders) {
      inTemp = inTemp || platform::ifind(rec.FilePath, temp) != std::string::npos;
    }
    bool included = false;
    for (const std::string& include : FoldersToInclude) {
      included = included || platform::ifind(rec.FilePath, include) != std::string::npos;
    }
    // The order sets the precedence when several apply: temporary folder, then user folder, then
    // zero size.
    if (inTemp) {
      group = kJunkGroupTemp;
    } else if (included) {
      group = kJunkGroupUserFolder;
    } else if (rec.Size == 0) {
      group = kJunkGroupZeroSize;
    }
  }
  AddFile(rec, group);
}

// ---- Scan setups -------------------------------------------------------------------------------

void TtalvoJunkFilesTool::AddTempFoldersTo(std::vector<std::string>& list) const {
  // A folder is left out when an entry of the list occurs in its path, so that it is not searched
  // twice: "C:\Users\" covers "C:\Users\Me\Temp\". Folders added in this loop count as entries for
  // those after them.
  for (const std::string& temp : FTempFolders) {
    bool covered = false;
    for (const std::string& entry : list) {
      covered = covered || platform::ifind(temp, entry) != std::string::npos;
    }
    if (!covered) list.push_back(temp);
  }
}

// The common end of the three scan setups. They must have filled the paths, masks and excluded
// folders before, because what the file decisions need is derived here once for the whole scan.
void TtalvoJunkFilesTool::RunScan(TOperationMode mode) {
  OperationMode = mode;
  TtalvoJunkFilesOptions& o = Options();
  // Read again at each scan, since files may have been marked for the next reboot after the
  // options were loaded.
  o.LoadPrevBootActionFiles();
  FRebootFiles.clear();
  FRebootFiles.insert(o.FilesMarkedForRebootAction.begin(), o.FilesMarkedForRebootAction.end());
  FExcludeMasks = SearchFolderFragments(FoldersToExclude);
  FHeldOpen = platform::heldOpenFileIds();
  // The kept answer belongs to the previous list of open files and must go with it.
  FInUseTested = {};
  TtalvoFileTool::StartScan();
}

void TtalvoJunkFilesTool::StartScan() {
  TtalvoJunkFilesOptions& o = Options();
  o.GetSearchPaths(SearchPaths, true);
  // With no mask selected, FileMasks falls back to "*" below. Dropping the user's paths first
  // keeps that from taking every file in them; the temporary folders are added afterwards and can
  // still be searched.
  if (!o.FileMasks().Selected()) SearchPaths.clear();
  if (o.FindInWindowsTemp) AddTempFoldersTo(SearchPaths);
  o.GetFileMasks(FileMasks, true);
  if (FileMasks.empty()) FileMasks = {"*"};
  o.GetFileMasksToExclude(FileMasksToExclude, true);
  // Clears what an earlier scan with defaults may have left, which would otherwise affect the
  // grouping and the subfolder choice.
  FoldersToInclude.clear();
  o.GetFoldersToExclude(FoldersToExclude, true);
  RunScan(TOperationMode::tomCustom);
}

void TtalvoJunkFilesTool::StartScanWithDefaults() {
  TtalvoJunkFilesOptions& d = DefaultOptions();
  TtalvoFilesOptions::GetDefaultSearchPaths(SearchPaths);
  if (d.FindInWindowsTemp) AddTempFoldersTo(SearchPaths);
  d.GetFileMasks(FileMasks, true);
  d.GetFileMasksToExclude(FileMasksToExclude, true);
  d.GetFoldersToInclude(FoldersToInclude, true);
  // The temporary folders go into the include list as well as the search paths, each time only
  // where no entry covers them yet.
  if (d.FindInWindowsTemp) AddTempFoldersTo(FoldersToInclude);
  d.GetFoldersToExclude(FoldersToExclude, true);
  RunScan(TOperationMode::tomDeep);
}

// Searches the temporary folders alone, with all files and no excluded masks. Quick and deep
// differ here only in the operation mode that is passed on.
void TtalvoJunkFilesTool::StartScanTemp(bool quick) {
  SearchPaths = FTempFolders;
  FileMasks = {"*"};
  FileMasksToExclude.clear();
  DefaultOptions().GetFoldersToExclude(FoldersToExclude, true);
  RunScan(quick ? TOperationMode::tomQuick : TOperationMode::tomDeep);
}

// The tool counts as valid only while a file with the default settings can be found.
bool TtalvoJunkFilesTool::ValidateTool() {
  return TtalvoFileTool::ValidateTool() && !Options().XMLFilePath().empty();
}

// ---- Removal -----------------------------------------------------------------------------------

void TtalvoJunkFilesTool::DoRemoveBegin() {
  FLastProgressPos = 0;
  FGroupSizesCache.clear();
  // Sizes are taken before the first removal, so the text for a group shows the same total from
  // its first file to its last.
  for (int32_t i = 0; i < FJunkFiles.GetGroupCount(); ++i) {
    if (const TGroupIDsRec* rec = FJunkFiles.GroupRecord(i)) {
      FGroupSizesCache[rec->SortedGID] = FJunkFiles.GetSizePerGroup(rec->SortedGID);
    }
  }
  TtalvoFileTool::DoRemoveBegin();
}

void TtalvoJunkFilesTool::RemoveItem(TtalvoItemFound* item, bool& cancel) {
  auto* file = dynamic_cast<TtalvoFileDetails*>(item);
  if (file != nullptr && OnRemoveProgress) {
    const int32_t group = file->GroupID();
    std::string text;
    if (group >= kJunkMaskGroups) {
      const int32_t index = group - kJunkMaskGroups;
      // A group can outlive its mask when the options list has become shorter since the scan; the
      // general text is used then.
      text = index < Options().FileMasks().Count()
                 ? "Removing " + Options().FileMasks().Items(index).Mask + " files"
                 : std::string("Removing *.* files");
    } else {
      text = "Removing " + platform::toLowerAscii(FJunkFiles.GetGroupName(group));
    }
    auto cached = FGroupSizesCache.find(group);
    // Without a kept size, the files still listed and those already removed are added up, which
    // again gives the group's whole size.
    const int64_t size = cached != FGroupSizesCache.end() ? cached->second
                                                          : FJunkFiles.GetSizePerGroup(group) +
                                                                FJunkRemoved.GetSizePerGroup(group);
    OnRemoveProgress(item, RemovedInAdvance + 1, SelectedToRemove,
                     text + " (" + FormatByteSize(2, size) + ")");
  }
  // The base reports the removal by the file's name; this tool reports it by its group instead.
  TtalvoFileProgressEvent progress = std::move(OnRemoveProgress);
  // A moved-from handler is not guaranteed to be empty, so it is cleared explicitly; otherwise the
  // base might still call it.
  OnRemoveProgress = nullptr;
  try {
    TtalvoFileTool::RemoveItem(item, cancel);
  } catch (...) {
    // The handler is put back on this way out too, or one failed removal would silence the
    // progress of those that follow.
    OnRemoveProgress = std::move(progress);
    throw;
  }
  OnRemoveProgress = std::move(progress);
}

void TtalvoJunkFilesTool::DoRemoveDone() {
  FGroupSizesCache.clear();
  // Passed on before the base ends the removal, so that the mark is already set when the base's
  // own end steps run.
  if (RestartRequired()) SetRebootRequired(true);
  TtalvoFileTool::DoRemoveDone();
  FLastProgressPos = 0;
}

// ---- Options and results -----------------------------------------------------------------------

void TtalvoJunkFilesTool::ResetToDefaultFileMasks() {
  // The user's masks are replaced by copies of the defaults, and later edits do not reach the
  // default list. Save then stores the complete options, including other unsaved changes.
  TFileMasks& masks = Options().FileMasks();
  masks.Clear();
  TFileMasks& defaults = DefaultOptions().FileMasks();
  for (int32_t i = 0; i < defaults.Count(); ++i) masks.Add() = defaults.Items(i);
  Options().Save();
}

// Only the exact pattern matches, whatever its case: "*.EXE" is found, "setup*.exe" is not.
bool TtalvoJunkFilesTool::IsPatternInBlackList(std::string_view pattern) const {
  const std::string lowered = platform::toLowerAscii(pattern);
  return std::find(FBlackList.begin(), FBlackList.end(), lowered) != FBlackList.end();
}

// Adds one scan time and one removal time; the two switches choose independently, so four sums are
// possible.
int32_t TtalvoJunkFilesTool::GetDuration(bool saveUndo, bool deepScan) {
  return (deepScan ? GetDeepScanDuration() : GetScanDuration()) +
         (saveUndo ? GetRemoveUndoDuration() : GetRemoveDuration());
}

// Stores the list of found files; the removed ones in FJunkRemoved are not part of it.
void TtalvoJunkFilesTool::SaveResults(IDBEnumeratorProgress* progress) {
  ProgramSettings().ChangeTool().SaveCollection(&FJunkFiles, {}, true, progress);
}

void TtalvoJunkFilesTool::LoadResults(IDBEnumeratorProgress* progress) {
  ProgramSettings().ChangeTool().LoadCollection(&FJunkFiles, true, progress, nullptr);
}

}  // namespace nimbrel
