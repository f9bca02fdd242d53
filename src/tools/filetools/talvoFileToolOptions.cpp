// File tool options: the search lists, their registry layout and the merge with new defaults.
#include <algorithm>

#include "helpers/talvoActiveXHelpers_wipe.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistry.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/filetools/talvoFileTool.h"

namespace nimbrel {
namespace {

// Takes the entries of a defaults list into the user's list: the first entry with the same key
// gets the defaults' fields (update); an entry the user's list lacks is added, whole, when it is
// newer than the user's options (mine).
template <typename List, typename Item, typename Key, typename Update>
void mergeEntries(List& into, List& from, int32_t mine, Key Item::*key, Update update) {
  // Keys are compared exactly, so entries that differ only in case count as two. If the user's
  // options are at 7, a missing entry of version 8 is added, but one of version 6 is not, so an
  // old default the user removed stays away.
  for (int32_t i = 0; i < from.Count(); ++i) {
    const Item& d = from.Items(i);
    Item* found = nullptr;
    for (int32_t j = 0; j < into.Count() && found == nullptr; ++j) {
      // The pointer into the list stays valid because nothing is added once a match is found.
      if (into.Items(j).*key == d.*key) found = &into.Items(j);
    }
    if (found != nullptr) {
      update(*found, d);
    } else if (d.Version > mine) {
      into.Add() = d;
    }
  }
}

// The position is the number of the sort order. SortByName and SortByFromName both rely on it, and
// the names are what the registry stores, so renaming one makes stored settings unreadable.
constexpr const char* kSortNames[] = {"srt_FilePath", "srt_FileName",  "srt_FileExt",
                                      "srt_FileSize", "srt_LastWrite", "srt_LastAccess",
                                      "srt_Creation", "srt_Version",   "srt_AltFileName",
                                      "srt_Attribs",  "srt_GroupID"};
// Listed in the numeric order of TtalvoChangeMethod, because the value is used directly as the
// index.
constexpr const char* kChangeNames[] = {"rmNone",
                                        "rmDelete",
                                        "rmSaveUndoInformation",
                                        "rmMoveToRecycleBin",
                                        "rmMoveToPyrelock",
                                        "rmPyresealImmediately",
                                        "rmStoreUndoInformation"};

std::string withBackslash(std::string path) {
  // Adds a backslash only where none stands, so "C:\" stays as it is and "C:\Temp" becomes
  // "C:\Temp\". Matching on the result keeps "C:\Temporary" from counting as part of "C:\Temp".
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

std::string driveRoot(char letter) { return std::string(1, letter) + ":\\"; }

//! What the shell shows for a drive: its label or kind, then the letter.
std::string driveDisplayName(char letter, platform::DriveType type) {
  std::error_code ec;
  std::string label;
  // A drive that gives no information, such as an empty card reader, is treated like one without a
  // label and gets the name of its kind.
  if (auto info = platform::volumeInformation(driveRoot(letter), ec)) label = info->label;
  if (label.empty()) {
    label = type == platform::DriveType::Removable ? "Removable Disk" : "Local Disk";
  }
  // A volume labelled Data on drive D gives "Data (D:)".
  std::string name = label + " (" + std::string(1, letter) + ":)";
  if (name.size() > 260) name.resize(260);
  return name;
}

//! A path below the options key; without an options key (the tool has not named its key yet)
//! nothing is read or written, so the root of HKEY_CURRENT_USER is never touched.
bool usableKey(const std::string& path) { return !path.empty() && path.front() != '\\'; }

//! A registry session on one absolute key below HKEY_CURRENT_USER.
class Key {
 public:
  bool open(const std::string& path, bool canCreate) {
    // The leading backslash is added here, which is why usableKey refuses a path that already has
    // one. With an empty options key, a path such as "\Search Paths" is refused too.
    return usableKey(path) && reg_.OpenKey("\\" + path, canCreate);
  }
  bool has(std::string_view name) { return reg_.ValueExists(name); }
  // A missing value and one that cannot be read as text both give an empty text, so one damaged
  // value does not stop the loading of the rest.
  std::string str(std::string_view name) {
    try {
      return has(name) ? reg_.ReadString(name) : std::string();
    } catch (const std::exception&) {
      return {};
    }
  }
  bool boolean(std::string_view name, bool fallback) {
    try {
      return has(name) ? reg_.ReadBool(name) : fallback;
    } catch (const std::exception&) {
      return fallback;
    }
  }
  // Gives nothing for a missing or unreadable number, so the caller can tell that from a stored 0.
  std::optional<int32_t> integer(std::string_view name) {
    try {
      if (has(name)) return reg_.ReadInteger(name);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  void put(std::string_view name, std::string_view value) { reg_.WriteString(name, value); }
  void put(std::string_view name, int32_t value) { reg_.WriteInteger(name, value); }
  void putBool(std::string_view name, bool value) { reg_.WriteBool(name, value); }
  std::vector<std::string> subKeys() {
    // All names are collected before the caller opens any of the subkeys.
    std::vector<std::string> names;
    reg_.GetKeyNames(names);
    return names;
  }
  // Uses the same guard as open, which matters more here: without it an empty options key could
  // aim the deletion at a key outside the tool's own.
  bool deleteKey(const std::string& path) { return usableKey(path) && reg_.DeleteKey("\\" + path); }
  void close() { reg_.CloseKey(); }

 private:
  TtalvoRegistry reg_{false};
};

uint16_t version16(std::optional<int32_t> v, uint16_t fallback) {
  // Only the low 16 bits are kept, so 65537 becomes 1. Without a stored number the fallback stays.
  return v ? static_cast<uint16_t>(*v & 0xFFFF) : fallback;
}

void loadFolders(const std::string& key, TFoldersCollection& list) {
  Key k;
  // Opening may create the key, so a first load leaves an empty one behind. Entries are appended
  // to the list; Load clears it beforehand.
  if (!k.open(key, true)) return;
  for (const auto& name : k.subKeys()) {
    Key sub;
    // A subkey that cannot be opened is passed over and the others still load.
    if (!sub.open(key + "\\" + name, false)) continue;
    TFoldersItem* item = list.Add();
    item->SetLocation(sub.str("Location"));
    item->Description = sub.str("Description");
    item->SetChecked(sub.boolean("Selected", false));
    item->SetSubFolders(sub.boolean("SubFolders", false));
    // The new item's own version serves as the fallback, so an entry stored without one keeps its
    // default.
    item->Version = version16(sub.integer("Version"), item->Version);
  }
}

void saveFolders(const std::string& key, TFoldersCollection& list) {
  Key k;
  // The whole key goes first. Otherwise, after a list shrinks from 5 entries to 3, "Folder 4" and
  // "Folder 5" would still be there at the next load.
  k.deleteKey(key);
  for (int32_t i = 0; i < list.Count(); ++i) {
    TFoldersItem* item = list.Items(i);
    Key sub;
    // Numbers start at 1 and follow the list order. An entry whose key cannot be made is left out
    // without a message.
    if (!sub.open(key + "\\Folder " + std::to_string(i + 1), true)) continue;
    sub.put("Location", item->Location());
    sub.put("Description", item->Description);
    sub.putBool("Selected", item->GetChecked());
    sub.putBool("SubFolders", item->GetSubFolders());
    sub.put("Version", static_cast<int32_t>(item->Version));
  }
}

// Expects sub to be open on the entry's key already. Missing texts become empty and missing flags
// false.
void loadSearchPath(Key& sub, TSearchPathItem& item) {
  item.Path = sub.str("Path");
  item.Description = sub.str("Description");
  item.Selected = sub.boolean("Selected", false);
  item.SubFolders = sub.boolean("SubFolders", false);
  item.Version = version16(sub.integer("Version"), item.Version);
}

}  // namespace

std::string SortByName(uint8_t value) {
  // Tested before the table because kNoSortColumn is a mark of its own, not an index. Other
  // numbers outside the table give an empty text.
  if (value == kNoSortColumn) return "None";
  return value < std::size(kSortNames) ? kSortNames[value] : std::string();
}

std::optional<uint8_t> SortByFromName(std::string_view name) {
  if (platform::iequals(name, "None")) return kNoSortColumn;
  for (size_t i = 0; i < std::size(kSortNames); ++i) {
    if (platform::iequals(name, kSortNames[i])) return static_cast<uint8_t>(i);
  }
  // An unknown name gives no value, not a default, so Load can keep the sort order it already has.
  return std::nullopt;
}

std::string ChangeMethodName(TtalvoChangeMethod value) {
  const auto i = static_cast<size_t>(value);
  // A value outside the table gives an empty name, and ChangeMethodFromName finds no method for
  // that.
  return i < std::size(kChangeNames) ? kChangeNames[i] : std::string();
}

std::optional<TtalvoChangeMethod> ChangeMethodFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kChangeNames); ++i) {
    if (platform::iequals(name, kChangeNames[i])) return static_cast<TtalvoChangeMethod>(i);
  }
  return std::nullopt;
}

// ---- Lists -------------------------------------------------------------------------------------

TSearchPathItem& TSearchPaths::Insert(int32_t index) {
  // An index out of range is moved to the nearest end: in a list of 3 entries, -5 inserts at the
  // front and 10 appends. The returned reference should be used before the list changes again.
  index = std::clamp(index, 0, Count());
  return *items_.insert(items_.begin() + index, TSearchPathItem{});
}

int32_t TSearchPaths::IndexOf(std::string_view path) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    // Case is ignored, as it is in Windows paths, and the first match wins. -1 means the path is
    // not listed.
    if (platform::iequals(items_[i].Path, path)) return static_cast<int32_t>(i);
  }
  return -1;
}

std::vector<std::string> TSearchPaths::Paths() const {
  std::vector<std::string> out;
  for (const auto& it : items_) out.push_back(it.Path);
  return out;
}

TFileMaskItem& TFileMasks::Insert(int32_t index) {
  // Out-of-range positions go to the nearest end, as in TSearchPaths::Insert.
  index = std::clamp(index, 0, Count());
  return *items_.insert(items_.begin() + index, TFileMaskItem{});
}

int32_t TFileMasks::IndexOf(std::string_view mask) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (platform::iequals(items_[i].Mask, mask)) return static_cast<int32_t>(i);
  }
  return -1;
}

bool TFileMasks::Selected() const {
  // True as soon as one mask is selected; an empty list gives false.
  return std::any_of(items_.begin(), items_.end(), [](const auto& m) { return m.Selected; });
}

std::vector<std::string> TFileMasks::Masks() const {
  std::vector<std::string> out;
  for (const auto& it : items_) out.push_back(it.Mask);
  return out;
}

// ---- Folder entries ----------------------------------------------------------------------------

TFoldersCollection* TFoldersItem::Folders() const {
  // Null when the entry belongs to no collection or to one of another type; the callers check for
  // it.
  return dynamic_cast<TFoldersCollection*>(Collection());
}

void TFoldersItem::SetLocation(const std::string& value) {
  if (value == FLocation) return;
  // A new location makes the list's sizes out of date, so the list is marked as not calculated.
  // Setting the same text again changes nothing, but a change of case alone counts as a change.
  if (auto* c = Folders()) c->Calculated = false;
  FLocation = value;
}

bool TFoldersItem::GetSubFolders() {
  // While a box is hosted for this entry, its state is the answer and FSubFolders only the
  // fallback for when the box gives no value.
  if (GetExternalDataObject() != nullptr) {
    // The hosted box answers its state by name, as the text True or False.
    TtalvoVariant v = GetExternalObjectProp();
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (!VarIsNull(v)) return platform::iequals(VarToStr(v), "True");
  }
  return FSubFolders;
}

void TFoldersItem::SetSubFolders(bool value) {
  if (value == FSubFolders) return;
  // The field is set before the box. If the box then reports the change through DoItemChanged, the
  // repeated call finds the same value and ends there.
  FSubFolders = value;
  if (GetExternalDataObject() != nullptr) SetExternalObjectProp(value);
  // The folder is measured again only when the list has a handler for one of the two begin events.
  // Otherwise changing the setting starts no folder walk.
  if (auto* c = Folders(); c != nullptr && (c->OnCalcBegin || c->OnItemCalcBegin)) {
    CalculateSize();
  }
}

std::string TFoldersItem::GetTextData(int32_t column) {
  if (column == 0) return FLocation;
  if (column != 1) return {};
  // A size of -1 means not measured yet or cancelled. A folder that does not exist shows "N/A"
  // even while a calculation is running, because that test comes first.
  if (!platform::directoryExists(FLocation) || (!FCalculating && FSize == -1)) return "N/A";
  if (FCalculating) return "Calculating";
  return FormatByteSize(2, FSize);
}

void TFoldersItem::DoItemChanged() {
  // CalculateSize switches the box off and on again; changes reported while it works must not
  // start another calculation.
  if (FCalculating) return;
  TtalvoExtendedItemWDelay::DoItemChanged();
  // The field follows the box (and the size is measured again for the new setting).
  SetSubFolders(GetSubFolders());
}

void TFoldersItem::CalculateSize() {
  // Stops a second call from inside the event handlers while this entry is still being measured.
  if (FCalculating) return;
  // Clears an earlier cancellation, which would otherwise make the result of this walk count as
  // cancelled.
  SetCancelled(kFileToolCountFlag, false);
  FCalculating = true;
  TtalvoHostedControl* box = GetExternalDataObject();
  // The box is locked so that the subfolder setting cannot be switched through it during the walk.
  if (box != nullptr) box->SetEnabled(false);
  auto* folders = Folders();
  // The box is enabled again and the mark cleared on every way out.
  struct Done {
    TFoldersItem& item;
    TtalvoHostedControl* box;
    ~Done() {
      item.FCalculating = false;
      if (box != nullptr) box->SetEnabled(true);
    }
  } done{*this, box};
  if (folders != nullptr) folders->DoItemCalcBegin(this);
  // The folder walk's own total, also for a drive root (not the volume's used bytes).
  const int64_t bytes = FolderByteTotal(FLocation, GetSubFolders());
  // A cancelled walk has only part of the total, so it is dropped. With -1 the next CalculateSizes
  // measures this entry again.
  FSize = GetCancelled(kFileToolCountFlag) ? -1 : bytes;
  // Cleared before the end event, so a handler that reads GetTextData gets the size and not
  // "Calculating". The guard clears it once more and covers the ways out that do not reach this
  // line.
  FCalculating = false;
  if (folders != nullptr) folders->DoItemCalcEnd(this);
}

TFoldersItem* TFoldersCollection::Add() {
  // A new entry has not been measured, so the list as a whole no longer counts as calculated.
  Calculated = false;
  return ItemAs<TFoldersItem>(TtalvoItemsFound::Add());
}

TFoldersItem* TFoldersCollection::Insert(int32_t index) {
  Calculated = false;
  return ItemAs<TFoldersItem>(TtalvoItemsFound::Insert(index));
}

int32_t TFoldersCollection::IndexOf(std::string_view path) {
  for (int32_t i = 0; i < Count(); ++i) {
    // Compares the text without regard to case. A trailing backslash counts, so "C:\Temp" does not
    // find "C:\Temp\".
    if (platform::iequals(Items(i)->Location(), path)) return i;
  }
  return -1;
}

std::vector<std::string> TFoldersCollection::Locations() {
  std::vector<std::string> out;
  for (int32_t i = 0; i < Count(); ++i) out.push_back(Items(i)->Location());
  return out;
}

std::string TFoldersCollection::GetColumnName(int32_t column) {
  // The column numbers are shared with GetColumnType, GetColumnWidth and
  // TFoldersItem::GetTextData; a moved column must move in all four.
  switch (column) {
    case 0:
      return "Name";
    case 1:
      return "Total Size";
    case 2:
      return "Include Subfolders";
    default:
      return {};
  }
}

TtalvoCellKindSet TFoldersCollection::GetColumnType(int32_t column) {
  using K = TtalvoCellKind;
  switch (column) {
    case 0:
      return CellKindBit(K::ck_Text) | CellKindBit(K::ck_Font) | CellKindBit(K::ck_Percent);
    case 1:
      return CellKindBit(K::ck_Text) | CellKindBit(K::ck_Percent);
    case 2:
      // This column has no text kind: it shows the hosted box, and GetTextData gives an empty text
      // for it.
      return CellKindBit(K::ck_Percent) | CellKindBit(K::ck_Control);
    default:
      return 0;
  }
}

int32_t TFoldersCollection::GetColumnWidth(int32_t column) {
  static constexpr int32_t widths[] = {60, 15, 22};
  // The range is tested before the table is read; an unknown column has width 0.
  return column >= 0 && column < 3 ? widths[column] : 0;
}

void TFoldersCollection::DoCalcItem(TFoldersItem* item) {
  // The index is raised by one so that the handler can show a position such as "1 of 5" directly.
  if (OnCalcItem) OnCalcItem(item, item->Index() + 1, Count(), item->Location());
}

void TFoldersCollection::CalculateSizes() {
  DoCalcBegin();
  // The end event is raised on every way out, also when a handler or a folder walk raises, so each
  // begin event has its end.
  struct Finish {
    TFoldersCollection* c;
    ~Finish() {
      c->Calculated = true;
      c->DoCalcEnd();
    }
  } finish{this};
  // Count is read again in each round, so entries that a handler appends along the way are visited
  // as well.
  for (int32_t i = 0; i < Count(); ++i) {
    TFoldersItem* item = Items(i);
    DoCalcItem(item);
    // Only entries without a size are measured. Those already known are still reported through
    // DoCalcItem, so the progress stays complete.
    if (item->Size() == -1) item->CalculateSize();
  }
}

int32_t FindFolderIndex(std::string_view path, TFoldersCollection* folders) {
  Assert(folders != nullptr, "Assertion failure");
  // Covers the case where the assertion returns instead of stopping the call.
  if (folders == nullptr) return -1;
  for (int32_t i = 0; i < folders->Count(); ++i) {
    TFoldersItem* item = folders->Items(i);
    // The location may stand anywhere in the path, not just at its start. That lets an entry
    // without a drive, such as "Windows\WinSxs\", match "D:\Windows\WinSxs\a.dll". Unchecked
    // entries are ignored, and the first match in list order wins.
    if (item->GetChecked() &&
        platform::ifind(path, withBackslash(item->Location())) != std::string_view::npos) {
      return i;
    }
  }
  return -1;
}

int32_t FindSearchPathIndex(std::string_view path, TSearchPaths* searchPaths) {
  Assert(searchPaths != nullptr, "Assertion failure");
  if (searchPaths == nullptr) return -1;
  for (int32_t i = 0; i < searchPaths->Count(); ++i) {
    const auto& item = searchPaths->Items(i);
    // Matches as FindFolderIndex does: only selected paths, case ignored, with a closing backslash
    // so that only whole folder names match at the end.
    if (item.Selected &&
        platform::ifind(path, withBackslash(item.Path)) != std::string_view::npos) {
      return i;
    }
  }
  return -1;
}

// ---- Options -----------------------------------------------------------------------------------

TtalvoFilesOptions::TtalvoFilesOptions(std::string optionsKey)
    : OptionsKey(std::move(optionsKey)) {}

std::string TtalvoFilesOptions::XMLOptionsFileName() {
  return GetLocalizedFileName("maintenance.xml");
}

void TtalvoFilesOptions::Clear() {
  // With version 0, any defaults of version 1 or higher count as newer in SynchronizeWith. Load
  // also empties the lists but keeps the version when none is stored.
  Version = 0;
  FSearchPaths.Clear();
  FFileMasks.Clear();
  FFoldersToInclude.Clear();
  FSearchFolders.Clear();
  FFileMasksToExclude.Clear();
  FFoldersToExclude.Clear();
}

void TtalvoFilesOptions::GetSearchPaths(std::vector<std::string>& list, bool onlySelected) {
  // The caller's list is replaced, not extended, as in the other list getters here.
  list.clear();
  for (int32_t i = 0; i < FSearchPaths.Count(); ++i) {
    const auto& item = FSearchPaths.Items(i);
    if (!onlySelected || item.Selected) list.push_back(item.Path);
  }
  for (int32_t i = 0; i < FSearchFolders.Count(); ++i) {
    TFoldersItem* item = FSearchFolders.Items(i);
    // Folders must be checked whatever onlySelected says; that switch applies to the search paths
    // alone.
    if (!item->GetChecked()) continue;
    // The drive root comes from the first two characters: "D:\Data" gives "D:\". If that root is
    // already in the list, the folder is left out, since a search of the root can reach it and its
    // files could turn up twice.
    const std::string root = item->Location().substr(0, 2) + "\\";
    const bool rootListed = std::any_of(
        list.begin(), list.end(), [&](const std::string& p) { return platform::iequals(p, root); });
    if (!rootListed) list.push_back(item->Location());
  }
}

void TtalvoFilesOptions::GetFileMasks(std::vector<std::string>& list, bool onlySelected) {
  list.clear();
  for (int32_t i = 0; i < FFileMasks.Count(); ++i) {
    if (!onlySelected || FFileMasks.Items(i).Selected) list.push_back(FFileMasks.Items(i).Mask);
  }
}

void TtalvoFilesOptions::GetFileMasksToExclude(std::vector<std::string>& list, bool onlySelected) {
  list.clear();
  for (int32_t i = 0; i < FFileMasksToExclude.Count(); ++i) {
    const auto& m = FFileMasksToExclude.Items(i);
    if (!onlySelected || m.Selected) list.push_back(m.Mask);
  }
}

void TtalvoFilesOptions::GetFoldersToInclude(std::vector<std::string>& list, bool onlyChecked) {
  list.clear();
  for (int32_t i = 0; i < FFoldersToInclude.Count(); ++i) {
    TFoldersItem* item = FFoldersToInclude.Items(i);
    if (!onlyChecked || item->GetChecked()) list.push_back(item->Location());
  }
}

// Gives the stored folders first and then one recycle folder for each fixed drive, which is added
// whether or not onlyChecked is set.
void TtalvoFilesOptions::GetFoldersToExclude(std::vector<std::string>& list, bool onlyChecked) {
  list.clear();
  for (int32_t i = 0; i < FFoldersToExclude.Count(); ++i) {
    TFoldersItem* item = FFoldersToExclude.Items(i);
    if (!onlyChecked || item->GetChecked()) list.push_back(item->Location());
  }
  // The facade of this program keeps no undo store, so it adds no storage folders here.
  const uint32_t drives = platform::logicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Bit 0 of the mask stands for drive A and bit 2 for drive C. Letters without a drive are
    // skipped before their type is asked for.
    if ((drives & (1u << (letter - 'A'))) == 0) continue;
    if (platform::driveType(driveRoot(letter)) == platform::DriveType::Fixed) {
      list.push_back(driveRoot(letter) + "RECYCLER\\");
    }
  }
}

void TtalvoFilesOptions::GetDefaultSearchPaths(std::vector<std::string>& list) {
  list.clear();
  const uint32_t drives = platform::logicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) continue;
    // Only fixed drives are searched by default; removable, network and optical drives are left
    // out.
    if (platform::driveType(driveRoot(letter)) == platform::DriveType::Fixed) {
      list.push_back(driveRoot(letter));
    }
  }
}

// Each list's key is deleted and written again from the list, so the registry ends up with just
// the present entries. Keys that cannot be opened are skipped without an error to the caller.
void TtalvoFilesOptions::Save() {
  {
    Key k;
    if (k.open(OptionsKey, true)) {
      k.put("Version", Version);
      k.putBool("Save Undo Information", SaveUndo);
    }
  }
  {
    const std::string key = OptionsKey + "\\Search Paths";
    Key k;
    // Removes entries with higher numbers from an earlier, longer list, which Load would otherwise
    // bring back.
    k.deleteKey(key);
    for (int32_t i = 0; i < FSearchPaths.Count(); ++i) {
      const auto& item = FSearchPaths.Items(i);
      Key sub;
      if (!sub.open(key + "\\Search Path " + std::to_string(i + 1), true)) continue;
      sub.put("Path", item.Path);
      sub.put("Description", item.Description);
      sub.putBool("Selected", item.Selected);
      sub.putBool("SubFolders", item.SubFolders);
      sub.put("Version", static_cast<int32_t>(item.Version));
    }
  }
  {
    const std::string key = OptionsKey + "\\File Masks";
    Key k;
    k.deleteKey(key);
    for (int32_t i = 0; i < FFileMasks.Count(); ++i) {
      const auto& m = FFileMasks.Items(i);
      Key sub;
      // An empty mask has no name to give to its key, so it is left out.
      if (m.Mask.empty()) continue;
      if (m.Mask.find('\\') != std::string::npos) {
        // The mask names its own key, and a key's name holds no backslash.
        LogLine("File mask \"" + m.Mask +
                "\" not saved: a mask holding \"\\\" cannot name its key");
        continue;
      }
      // Registry key names ignore case, so two masks that differ only in case share one key and
      // the later one's values remain.
      if (!sub.open(key + "\\" + m.Mask, true)) continue;
      sub.put("Description", m.Description);
      sub.putBool("Selected", m.Selected);
      sub.put("Version", static_cast<int32_t>(m.Version));
    }
  }
  // The key "Folders to Include" holds the search folders, and Load reads it back into the same
  // list.
  saveFolders(OptionsKey + "\\Folders to Include", FSearchFolders);
  {
    const std::string key = OptionsKey + "\\File Masks to Exclude";
    Key k;
    k.deleteKey(key);
    for (int32_t i = 0; i < FFileMasksToExclude.Count(); ++i) {
      const auto& m = FFileMasksToExclude.Items(i);
      Key sub;
      if (!sub.open(key + "\\File Mask " + std::to_string(i + 1), true)) continue;
      // Here the key is only numbered and the mask is a value, so it may hold a backslash. Load
      // asks for "File Mask" and finds it, because the registry ignores case in value names.
      sub.put("File mask", m.Mask);
      sub.put("Description", m.Description);
      sub.putBool("Selected", m.Selected);
      sub.put("Version", static_cast<int32_t>(m.Version));
    }
  }
  saveFolders(OptionsKey + "\\Folders to Exclude", FFoldersToExclude);
  Key k;
  if (k.open(OptionsKey + "\\Options", true)) {
    // Both settings are stored by name, so stored options do not depend on the numbers behind
    // them.
    k.put("Change Method", ChangeMethodName(ChangeMethod));
    k.put("LastSortedColumn", SortByName(FLastSortedColumn));
  }
}

void TtalvoFilesOptions::Load() {
  FSearchPaths.Clear();
  FFileMasks.Clear();
  FFoldersToInclude.Clear();
  FSearchFolders.Clear();
  FFileMasksToExclude.Clear();
  FFoldersToExclude.Clear();
  {
    Key k;
    if (k.open(OptionsKey, true)) {
      // Without a stored version the present one is kept, and it also goes into the entries made
      // below for new drives.
      if (auto v = k.integer("Version")) Version = *v;
      // A missing value counts as false here, while Refresh takes it as true.
      SaveUndo = k.boolean("Save Undo Information", false);
    } else {
      SaveUndo = false;
    }
  }

  // Search paths: drive roots only while their drive is present and removable or fixed.
  const std::string pathsKey = OptionsKey + "\\Search Paths";
  std::vector<std::string> stored;
  {
    Key k;
    if (k.open(pathsKey, true)) stored = k.subKeys();
  }
  auto storedPath = [&](const std::string& name) {
    Key sub;
    // A key that cannot be opened gives an empty path, which matches no drive root.
    return sub.open(pathsKey + "\\" + name, false) ? sub.str("Path") : std::string();
  };
  std::vector<std::string> roots;
  const uint32_t drives = platform::logicalDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) continue;
    const std::string root = driveRoot(letter);
    // Recorded before the type test, so the second pass also knows the roots of network and
    // optical drives and leaves their stored entries out.
    roots.push_back(root);
    const platform::DriveType type = platform::driveType(root);
    if (type != platform::DriveType::Removable && type != platform::DriveType::Fixed) continue;
    bool loaded = false;
    for (const auto& name : stored) {
      // The first stored entry with exactly this root is used; further ones for the same root are
      // skipped in both passes.
      if (storedPath(name) != root) continue;
      Key sub;
      if (!sub.open(pathsKey + "\\" + name, false)) continue;
      loadSearchPath(sub, FSearchPaths.Add());
      loaded = true;
      break;
    }
    // A drive seen for the first time gets an entry of its own. A fixed drive starts selected; a
    // removable one is listed but not selected.
    if (!loaded) {
      TSearchPathItem& item = FSearchPaths.Add();
      item.Path = root;
      item.Description = driveDisplayName(letter, type);
      item.Selected = type == platform::DriveType::Fixed;
      item.SubFolders = true;
      item.Version = static_cast<uint16_t>(Version & 0xFFFF);
    }
  }
  // The second pass takes the stored paths that are not roots of present drives, and only while
  // their folder exists. The root of a drive that has been removed fails that test.
  for (const auto& name : stored) {
    Key sub;
    if (!sub.open(pathsKey + "\\" + name, false)) continue;
    const std::string path = sub.str("Path");
    if (std::find(roots.begin(), roots.end(), path) != roots.end()) continue;
    if (path.empty() || !platform::directoryExists(path)) continue;
    loadSearchPath(sub, FSearchPaths.Add());
  }

  {
    const std::string key = OptionsKey + "\\File Masks";
    Key k;
    if (k.open(key, true)) {
      for (const auto& name : k.subKeys()) {
        Key sub;
        if (!sub.open(key + "\\" + name, false)) continue;
        TFileMaskItem& m = FFileMasks.Add();
        // The mask is the key's own name, as Save wrote it, and not a value inside the key.
        m.Mask = name;
        m.Description = sub.str("Description");
        m.Selected = sub.boolean("Selected", false);
        m.Version = version16(sub.integer("Version"), m.Version);
      }
    }
  }
  loadFolders(OptionsKey + "\\Folders to Include", FSearchFolders);
  loadFolders(OptionsKey + "\\Folders to Exclude", FFoldersToExclude);
  {
    const std::string key = OptionsKey + "\\File Masks to Exclude";
    Key k;
    if (k.open(key, true)) {
      for (const auto& name : k.subKeys()) {
        Key sub;
        if (!sub.open(key + "\\" + name, false)) continue;
        TFileMaskItem& m = FFileMasksToExclude.Add();
        m.Mask = sub.str("File Mask");
        m.Description = sub.str("Description");
        m.Selected = sub.boolean("Selected", false);
        m.Version = version16(sub.integer("Version"), m.Version);
      }
    }
  }

  // The component store is always left out, on every drive.
  const std::string windows = GetWindowsFolder();
  // With a Windows folder of "C:\Windows\" the store becomes "Windows\WinSxs\". Since the drive is
  // cut off, FindFolderIndex matches it on each drive.
  const size_t slash = windows.find('\\');
  const std::string store =
      (slash == std::string::npos ? windows : windows.substr(slash + 1)) + "WinSxs\\";
  // Added only when it is missing, so a stored entry keeps its own settings and repeated loads
  // make no duplicates.
  if (FFoldersToExclude.IndexOf(store) < 0) {
    TFoldersItem* item = FFoldersToExclude.Add();
    item->SetLocation(store);
    item->Description = "Windows Side-By-Side Directory";
    item->SetSubFolders(true);
    item->SetChecked(true);
    item->Version = 8000;
  }

  Key k;
  if (k.open(OptionsKey + "\\Options", true)) {
    if (k.has("Change Method")) {
      // A name that is not known leaves the present change method in place.
      if (auto m = ChangeMethodFromName(k.str("Change Method"))) ChangeMethod = *m;
      // This method depends on the shell extension; if that is not registered, plain deletion
      // takes its place.
      if (ChangeMethod == TtalvoChangeMethod::rmPyresealImmediately &&
          !IsPyrelockShellExtRegistered()) {
        ChangeMethod = TtalvoChangeMethod::rmDelete;
      }
      // Moving needs just one of the two: the registered extension or Pyrelock being enabled. Only
      // when both are absent does the method become rmDelete.
      if (ChangeMethod == TtalvoChangeMethod::rmMoveToPyrelock && !IsPyrelockShellExtRegistered() &&
          !IsPyrelockEnabled()) {
        ChangeMethod = TtalvoChangeMethod::rmDelete;
      }
    }
    if (k.has("LastSortedColumn")) {
      if (auto s = SortByFromName(k.str("LastSortedColumn"))) FLastSortedColumn = *s;
    }
  }
}

void TtalvoFilesOptions::Refresh() {
  Key k;
  // Reads just this one setting again and leaves the lists alone. It stays true when the key
  // cannot be opened or holds no value.
  SaveUndo = true;
  if (k.open(OptionsKey, true)) SaveUndo = k.boolean("Save Undo Information", true);
}

bool TtalvoFilesOptions::SynchronizeWith(TtalvoFilesOptions* defaults) {
  if (defaults == nullptr) return false;
  // The defaults are filled from their XML source on each call, so whatever the passed object held
  // before does not decide the merge.
  defaults->LoadFromXML();
  // Equal versions count as up to date, so a second call with the same defaults changes nothing
  // and returns false.
  if (defaults->Version <= Version) return false;
  // Every merge below measures entries against the version from before the call.
  const int32_t mine = Version;

  mergeEntries(FSearchPaths, defaults->FSearchPaths, mine, &TSearchPathItem::Path,
               [](TSearchPathItem& found, const TSearchPathItem& d) {
                 found.Description = d.Description;
                 // The defaults also decide the selection of entries both lists have, so the
                 // user's own choice for them is replaced.
                 found.Selected = d.Selected;
                 found.SubFolders = d.SubFolders;
                 found.Version = d.Version;
               });
  auto mergeMasks = [mine](TFileMasks& into, TFileMasks& from) {
    mergeEntries(into, from, mine, &TFileMaskItem::Mask,
                 [](TFileMaskItem& found, const TFileMaskItem& d) {
                   found.Description = d.Description;
                   found.Selected = d.Selected;
                   found.Version = d.Version;
                 });
  };
  // Follows the same rule as mergeEntries, but these entries are objects owned by their
  // collection, so their fields are set one by one through the setters and not copied whole.
  auto mergeFolders = [mine](TFoldersCollection& into, TFoldersCollection& from) {
    for (int32_t i = 0; i < from.Count(); ++i) {
      TFoldersItem* d = from.Items(i);
      TFoldersItem* found = nullptr;
      for (int32_t j = 0; j < into.Count() && found == nullptr; ++j) {
        if (into.Items(j)->Location() == d->Location()) found = into.Items(j);
      }
      if (found == nullptr) {
        // An old default that the user's list lacks is not added back.
        if (d->Version <= mine) continue;
        found = into.Add();
        found->SetLocation(d->Location());
      }
      found->Description = d->Description;
      found->SetChecked(d->GetChecked());
      found->SetSubFolders(d->GetSubFolders());
      found->Version = d->Version;
    }
  };
  mergeMasks(FFileMasks, defaults->FFileMasks);
  mergeFolders(FFoldersToInclude, defaults->FFoldersToInclude);
  mergeFolders(FSearchFolders, defaults->FSearchFolders);
  mergeFolders(FFoldersToExclude, defaults->FFoldersToExclude);
  mergeMasks(FFileMasksToExclude, defaults->FFileMasksToExclude);
  // Raised only after all lists are merged. Nothing is written to the registry here; the result
  // lasts only if Save is called.
  Version = defaults->Version;
  return true;
}

void TtalvoFilesOptions::DeleteMask(TtalvoInclusionType type, std::string_view mask) {
  TFileMasks& list = MasksOf(type);
  const int32_t i = list.IndexOf(mask);
  // Removes the first match only, and a mask that is not listed is no error.
  if (i >= 0) list.Delete(i);
}

bool TtalvoFilesOptions::AddMask(TtalvoInclusionType type, const std::string& mask,
                                 const std::string& description, bool selected) {
  TFileMasks& list = MasksOf(type);
  // Case is ignored, so "*.TMP" is refused when "*.tmp" is listed. False means that nothing was
  // changed.
  if (list.IndexOf(mask) >= 0) return false;
  TFileMaskItem& m = list.Add();
  m.Mask = mask;
  m.Description = description;
  m.Selected = selected;
  // The entry takes the low 16 bits of the options' version, the width of an entry's version
  // field.
  m.Version = static_cast<uint16_t>(Version & 0xFFFF);
  return true;
}

bool TtalvoFilesOptions::EditMask(TtalvoInclusionType type, std::string_view oldMask,
                                  const std::string& newMask, const std::string& description,
                                  bool selected) {
  TFileMasks& list = MasksOf(type);
  // A new name may not clash with another entry, but changing only the case, from "*.tmp" to
  // "*.TMP", is allowed, since that finds the entry itself. All tests come before the first
  // change, so false leaves the entry as it was.
  if (!platform::iequals(newMask, oldMask) && list.IndexOf(newMask) >= 0) return false;
  const int32_t i = list.IndexOf(oldMask);
  if (i < 0) return false;
  TFileMaskItem& m = list.Items(i);
  m.Mask = newMask;
  m.Description = description;
  m.Selected = selected;
  return true;
}

void TtalvoFilesOptions::SelectAllMasks(TtalvoInclusionType type) {
  // Acts on the list chosen by type and leaves the masks of the other type as they are.
  TFileMasks& list = MasksOf(type);
  for (int32_t i = 0; i < list.Count(); ++i) list.Items(i).Selected = true;
}

void TtalvoFilesOptions::UnSelectAllMasks(TtalvoInclusionType type) {
  TFileMasks& list = MasksOf(type);
  for (int32_t i = 0; i < list.Count(); ++i) list.Items(i).Selected = false;
}

TFoldersItem* TtalvoFilesOptions::AddFolder(TtalvoInclusionType type, const std::string& path,
                                            const std::string& description, bool selected) {
  TFoldersCollection& list = FoldersOf(type);
  // Null means the folder is already listed, whatever its case. Otherwise the list owns the new
  // entry and the pointer is only lent to the caller.
  if (list.IndexOf(path) >= 0) return nullptr;
  TFoldersItem* item = list.Add();
  item->SetLocation(path);
  item->Description = description;
  item->SetSelected(selected);
  item->Version = static_cast<uint16_t>(Version & 0xFFFF);
  return item;
}

void TtalvoFilesOptions::SelectAllFolders(TtalvoInclusionType type) {
  TFoldersCollection& list = FoldersOf(type);
  // Uses the item's setter for each entry, not the field, so that whatever hangs on a change of
  // the check takes place.
  for (int32_t i = 0; i < list.Count(); ++i) list.Items(i)->SetChecked(true);
}

void TtalvoFilesOptions::UnSelectAllFolders(TtalvoInclusionType type) {
  TFoldersCollection& list = FoldersOf(type);
  for (int32_t i = 0; i < list.Count(); ++i) list.Items(i)->SetChecked(false);
}

bool TtalvoFilesOptions::IsSubFolderOfExisting(TtalvoInclusionType type, std::string_view path) {
  TFoldersCollection& list = FoldersOf(type);
  // Both sides get a closing backslash and lower-case ASCII letters, so "C:\Temporary" is not
  // taken for a subfolder of "c:\temp".
  const std::string target = platform::toLowerAscii(withBackslash(std::string(path)));
  for (int32_t i = 0; i < list.Count(); ++i) {
    TFoldersItem* item = list.Items(i);
    // An entry without subfolders covers only itself and is passed over. Whether an entry is
    // checked plays no part.
    if (!item->GetSubFolders()) continue;
    const std::string loc = platform::toLowerAscii(withBackslash(item->Location()));
    // The location must stand at the start of the path, which is stricter than FindFolderIndex. A
    // folder that is itself listed with subfolders also gives true.
    if (target.starts_with(loc)) return true;
  }
  return false;
}

}  // namespace nimbrel
