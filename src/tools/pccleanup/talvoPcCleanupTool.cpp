// The PC cleanup tool, its removal-tool list, option sets and drive totals.
#include "tools/pccleanup/talvoPcCleanupTool.h"

#include <algorithm>
#include <cmath>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistry.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace {

// AddRemovalTool puts this text in a tool row's OptionName, while option rows carry their own name
// there. The three texts below it are registry value names, so changing one would leave settings
// that users already saved unread.
constexpr const char* kToolRow = "Tool";
constexpr const char* kSaveUndo = "Save Undo Information";
constexpr const char* kToolName = "Tool Name";
constexpr const char* kChecked = "Checked";

// Callers join subkey names straight onto the result, so the path must end in a separator. A path
// that already ends in one comes back unchanged, and an empty path becomes a single backslash.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}
// The registry calls here take the key without its closing separator. All trailing backslashes are
// stripped, but one character is kept, so a lone backslash stays as it is and does not become an
// empty string.
std::string withoutBackslash(std::string path) {
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// The output is written only after a successful read. On false it keeps whatever the caller put in
// it, which is why callers set their default first and may ignore the result.
bool readBool(TtalvoRegistry& reg, std::string_view name, bool& value) {
  try {
    if (!reg.ValueExists(name)) return false;
    value = reg.ReadBool(name);
    return true;
  } catch (const std::exception&) {
    return false;  // another type counts as missing
  }
}

//! The scan's view of one removal tool.
class TRemovalToolFace final : public IRemovalTool {
 public:
  // The tool keeps a callback that holds this object's address, so the face must neither move nor
  // be destroyed while the tool can still report search progress. The face's own handler is looked
  // up at each event, so it can be assigned after construction.
  explicit TRemovalToolFace(TRemovalToolBaseClass& tool) : tool_(tool) {
    tool_.OnSearchProgress = [this](void*, int32_t position, int32_t max, const std::string& msg) {
      if (OnSearchProgress) OnSearchProgress(position, max, msg);
    };
  }
  std::string ClassName() override { return tool_.ClassName(); }
  int32_t FilesFoundCount() override { return tool_.FilesFoundCount(); }
  int32_t FilesRemovedCount() override { return tool_.FilesRemovedCount(); }
  int64_t SpaceOccupied() override { return tool_.SpaceOccupied(); }
  int64_t SpaceFreed() override { return tool_.SpaceFreed(); }
  void SetIsAnalyzed(bool value) override { tool_.SetIsAnalyzed(value); }
  std::string NotMeasured() override { return tool_.NotMeasured(); }
  std::vector<std::string>& FoldersToInclude() override { return tool_.FoldersToInclude; }

 private:
  // A borrowed reference: the tool belongs to its row in the option set, so the face must not be
  // used after that set is gone.
  TRemovalToolBaseClass& tool_;
};

}  // namespace

// ==== Rows ======================================================================================

void TPcRemovalToolItem::Analyze() {
  if (FRemovalTool == nullptr) return;
  FRemovalTool->Analyze();
  DoItemChanged();
}

void TPcRemovalToolItem::Remove() {
  if (FRemovalTool == nullptr) return;
  // The arguments stand in the same order as in StartCleanup: save undo data, analyze, test.
  // Removing from a single row is therefore a real removal that asks for undo data, whatever the
  // option set's SaveUndoInformation says.
  FRemovalTool->Remove(true, false, false);
  DoItemChanged();
}

void TPcRemovalToolItem::Reset() {
  if (FRemovalTool == nullptr) return;
  FRemovalTool->Reset();
  DoItemChanged();
}

void TPcRemovalToolItem::Cancel() {
  if (FRemovalTool == nullptr) return;
  FRemovalTool->Cancel();
  DoItemChanged();
}

// An option row has text in column 0 alone. A tool row gives its name and description, parted by a
// tab, in column 0, and a text that depends on the list's display mode in the other column. A row
// outside a TPcRemovalTools list is treated as if the options were on display.
std::string TPcRemovalToolItem::GetTextData(int32_t column) {
  if (!IsToolRow()) return column == 0 ? OptionName : std::string();
  if (FRemovalTool == nullptr) return {};
  if (column == 0) return FRemovalTool->ToolName() + "\t" + FRemovalTool->Description();
  auto* list = dynamic_cast<TPcRemovalTools*>(Collection());
  const TDisplayMode mode = list != nullptr ? list->DisplayMode() : TDisplayMode::dmOptions;
  if (mode == TDisplayMode::dmRecommendations) return ToolRecommendation;
  const int64_t space = mode == TDisplayMode::dmReporting ? FRemovalTool->SpaceFreed()
                                                          : FRemovalTool->SpaceOccupied();
  // The order of these tests matters. A cancelled tool that freed nothing shows as canceled even
  // if its space is unknown or zero, but one that freed 500 bytes before the cancel shows its
  // size. A negative size means not known. Zero reads "Already Clean" in reporting mode and is
  // printed as a plain size in options mode.
  if (FRemovalTool->IsCancelled() && FRemovalTool->SpaceFreed() == 0) return "Canceled";
  if (space < 0) return "Unknown";
  if (space == 0 && mode == TDisplayMode::dmReporting) return "Already Clean";
  return FormatByteSize(2, space);
}

// ==== The list ==================================================================================

TPcRemovalTools::TPcRemovalTools(TLogUsageType logUsage)
    : TtalvoItemsFound(ItemClass<TPcRemovalToolItem>()), fLogUsage(logUsage) {}

// The row owns the new tool through FOwnedTool, and FRemovalTool is the plain pointer that the
// rest of the code reads. Option rows copy that pointer without owning it, so a tool row has to
// outlive the option rows of its group.
TPcRemovalToolItem* TPcRemovalTools::AddRemovalTool(const TRemovalToolClass& toolClass,
                                                    int32_t groupId) {
  auto* row = AddItem<TPcRemovalToolItem>();
  row->FOwnedTool = toolClass.Create(fLogUsage);
  row->FRemovalTool = row->FOwnedTool.get();
  row->SetGroupID(groupId);
  row->OptionName = kToolRow;
  row->SetVisible(false);  // the group row stands for it
  return row;
}

// The option row shares the tool and the group id of toolItem, which must not be null. Add the
// tool row first: FirstOfGroup takes the front row of a group, and its callers treat that row as
// the tool's.
TPcRemovalToolItem* TPcRemovalTools::AddRemovalToolOption(TPcRemovalToolItem* toolItem,
                                                          const std::string& optionName) {
  auto* row = AddItem<TPcRemovalToolItem>();
  row->FRemovalTool = toolItem->FRemovalTool;
  row->SetGroupID(toolItem->GroupID());
  row->OptionName = optionName;
  row->SetVisible(true);
  return row;
}

// Gives null for a group without rows and for an id that no longer leads to a row, so callers have
// to test the result.
TPcRemovalToolItem* TPcRemovalTools::FirstOfGroup(int32_t groupId) {
  const std::vector<int32_t>& ids = GroupItemIDs(groupId);
  if (ids.empty()) return nullptr;
  TtalvoItemFound* first = FindItemID(ids.front());
  return first == nullptr ? nullptr : ItemAs<TPcRemovalToolItem>(first);
}

// The index counts groups from 0 and is not the group id. If the first browser tool is missing and
// the second is there, the group at index 0 has id 1. The group record turns one into the other.
TPcRemovalToolItem* TPcRemovalTools::GetToolByGroupIndex(int32_t index) {
  const TGroupIDsRec* rec = GroupRecord(index);
  return rec == nullptr ? nullptr : FirstOfGroup(rec->SortedGID);
}

// Returns a group index, fit for GetToolByGroupIndex and SetGroupChecked, or -1 if no tool has
// that name. Letter case is ignored, so a name read from the registry matches in any case.
int32_t TPcRemovalTools::GroupOf(std::string_view toolName) {
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    TPcRemovalToolItem* row = GetToolByGroupIndex(i);
    if (row != nullptr && row->RemovalTool() != nullptr &&
        platform::iequals(row->RemovalTool()->ToolName(), toolName)) {
      return i;
    }
  }
  return -1;
}

// Searches the rows of all tools and stops at the first match, so an option name has to be unique
// in the whole list and not just within its tool.
int32_t TPcRemovalTools::IndexOfOption(std::string_view optionName) {
  for (int32_t i = 0; i < Count(); ++i) {
    if (platform::iequals(Item(i)->OptionName, optionName)) return i;
  }
  return -1;
}

bool TPcRemovalTools::GetOptionValue(std::string_view optionName, bool defaultValue) {
  const int32_t i = IndexOfOption(optionName);
  return i < 0 ? defaultValue : Item(i)->GetChecked();
}

// False means that no row has this option, as happens when the class list holds no tool that
// brings it. Nothing is changed then.
bool TPcRemovalTools::SetOptionValue(std::string_view optionName, bool value) {
  const int32_t i = IndexOfOption(optionName);
  if (i < 0) return false;
  Item(i)->SetChecked(value);
  return true;
}

// The run flag is set before the visual update because in recommendations mode GetChecked reads
// that flag to tell whether a group is ticked.
void TPcRemovalTools::SelectAll() {
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    if (TPcRemovalToolItem* row = GetToolByGroupIndex(i)) {
      row->RecommendedToRun = true;
      DoItemCheckedVisual(nullptr, true, i);
    }
  }
}

// Copies the outcome of the last analysis over the user's own ticks: a group that was ticked by
// hand but is not recommended loses its run flag.
void TPcRemovalTools::SelectRecommended() {
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    if (TPcRemovalToolItem* row = GetToolByGroupIndex(i)) {
      row->RecommendedToRun = row->Recommended;
      DoItemCheckedVisual(nullptr, row->Recommended, i);
    }
  }
}

TPcRemovalToolItem* TPcRemovalTools::GetItemByClass(const TRemovalToolClass& toolClass) {
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    TPcRemovalToolItem* row = GetToolByGroupIndex(i);
    if (row != nullptr && toolClass.Matches(row->RemovalTool())) return row;
  }
  return nullptr;
}

// Works out which groups and rows the new mode shows. The base class is called by name because
// this class's own GetChecked answers differently in recommendations mode, and the old mode is
// still in force until the last line.
void TPcRemovalTools::SetDisplayMode(TDisplayMode mode) {
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    TPcRemovalToolItem* row = GetToolByGroupIndex(i);
    const bool checked = TtalvoItemsFound::GetChecked(0, -1, i);
    bool visible = true;
    if (mode == TDisplayMode::dmRecommendations) visible = checked;
    // A report lists what was run: a group that is checked in the options but was unticked on the
    // recommendations page is hidden here, while the recommendations mode still shows it.
    if (mode == TDisplayMode::dmReporting)
      visible = checked && row != nullptr && row->RecommendedToRun;
    TtalvoItemsFound::SetVisible(0, -1, i, visible);
  }
  for (int32_t i = 0; i < Count(); ++i) {
    TPcRemovalToolItem* row = Item(i);
    if (!row->IsToolRow()) row->SetVisible(mode == TDisplayMode::dmOptions);
    SetRowHeightAdj(i, 0, 22);
    SetRowHeightAdj(i, 1, 22);
  }
  FDisplayMode = mode;
}

// Level 0 is the group level. On the recommendations page a group counts as ticked only if it is
// checked in the options and also flagged to run, so clearing either one unticks it.
bool TPcRemovalTools::GetChecked(int32_t level, int32_t indexParent, int32_t index) {
  const bool own = TtalvoItemsFound::GetChecked(level, indexParent, index);
  if (level != 0 || FDisplayMode != TDisplayMode::dmRecommendations) return own;
  TPcRemovalToolItem* row = GetToolByGroupIndex(index);
  return own && row != nullptr && row->RecommendedToRun;
}

// A tick on the recommendations page changes just the run flag of the row. The base class's check,
// which holds the choice made in the options, stays as it was, so skipping a tool for one run does
// not change that choice.
void TPcRemovalTools::SetChecked(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level != 0 || FDisplayMode != TDisplayMode::dmRecommendations) {
    TtalvoItemsFound::SetChecked(level, indexParent, index, value);
    return;
  }
  if (TPcRemovalToolItem* row = GetToolByGroupIndex(index)) row->RecommendedToRun = value;
}

bool TPcRemovalTools::GetCheckedExt(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0 && FDisplayMode == TDisplayMode::dmRecommendations) return false;
  return TtalvoItemsFound::GetCheckedExt(level, indexParent, index);
}

// Visits each group once through its first row, so a tool with option rows is not counted twice.
// The callback gets the group index, the row and the tool. Groups without a tool are passed over.
// Counts and yes-or-no questions use it too, by returning 1 or 0.
template <typename Fn>
int64_t TPcRemovalTools::SumOverTools(Fn&& value) {
  int64_t sum = 0;
  for (int32_t i = 0; i < GetGroupCount(); ++i) {
    TPcRemovalToolItem* row = GetToolByGroupIndex(i);
    if (row == nullptr || row->RemovalTool() == nullptr) continue;
    sum += value(i, *row, *row->RemovalTool());
  }
  return sum;
}

// An unknown size is negative and is raised to 0 before it is added. With sizes of 500, -1 and 300
// the sum is 800 and not 799. GetChecked is this class's version, so on the recommendations page
// groups that are not flagged to run are left out.
int64_t TPcRemovalTools::CheckedSpaceOccupied() {
  return SumOverTools([this](int32_t i, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
    const bool counts = TtalvoItemsFound::GetVisible(0, -1, i) && GetChecked(0, -1, i);
    return counts ? std::max<int64_t>(0, tool.SpaceOccupied()) : 0;
  });
}

// StartCleanup uses this as the number of items in a confirmed run. It looks at the run flag and
// at visibility, so the display mode has to be set before the count is taken.
int32_t TPcRemovalTools::RecommendedToolsCount() {
  return static_cast<int32_t>(
      SumOverTools([this](int32_t i, TPcRemovalToolItem& row, TRemovalToolBaseClass&) {
        return TtalvoItemsFound::GetVisible(0, -1, i) && row.RecommendedToRun ? 1 : 0;
      }));
}

int64_t TPcRemovalTools::TotalFilesFound() {
  return SumOverTools([](int32_t, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
    return static_cast<int64_t>(tool.FilesFoundCount());
  });
}

int64_t TPcRemovalTools::TotalFilesRemoved() {
  return SumOverTools([](int32_t, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
    return static_cast<int64_t>(tool.FilesRemovedCount());
  });
}

int64_t TPcRemovalTools::TotalSpaceOccupied() {
  return SumOverTools([](int32_t, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
    return std::max<int64_t>(0, tool.SpaceOccupied());
  });
}

int64_t TPcRemovalTools::TotalSpaceFreed() {
  return SumOverTools([](int32_t, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
    return std::max<int64_t>(0, tool.SpaceFreed());
  });
}

// Takes in the tools of all groups, checked or not, so one tool that ran earlier and needs a
// restart is enough for true.
bool TPcRemovalTools::RestartRequired() {
  return SumOverTools([](int32_t, TPcRemovalToolItem&, TRemovalToolBaseClass& tool) {
           return tool.RestartRequired() ? 1 : 0;
         }) > 0;
}

std::string TPcRemovalTools::GetColumnName(int32_t column) {
  if (column == 0) return "Description";
  if (column != 1) return {};
  switch (FDisplayMode) {
    case TDisplayMode::dmRecommendations:
      return "Recommendation";
    case TDisplayMode::dmReporting:
      return "Space Freed";
    case TDisplayMode::dmOptions:
      break;
  }
  return "Space Occupied";
}

// The two columns share a total of 96 in both layouts: 60 and 36 for recommendations, whose texts
// are longer, and 74 and 22 otherwise. Change them as a pair.
int32_t TPcRemovalTools::GetColumnWidth(int32_t column) {
  const bool recommendations = FDisplayMode == TDisplayMode::dmRecommendations;
  if (column == 0) return recommendations ? 60 : 74;
  if (column == 1) return recommendations ? 36 : 22;
  return 96;
}

std::string TPcRemovalTools::GetGroupName(int32_t groupId) {
  TPcRemovalToolItem* row = FirstOfGroup(groupId);
  return row != nullptr && row->RemovalTool() != nullptr ? row->RemovalTool()->ToolName()
                                                         : std::string();
}

// ==== Drives ====================================================================================

std::string TPcRemovalToolDriveItem::GetTextData(int32_t column) {
  if (column == 0) return DriveLetter;
  return SpaceToGain < 0 ? "Unknown" : FormatByteSize(2, SpaceToGain);
}

// The fixed drives are listed once, here. The other methods only change the space figure of these
// rows and add none, so a drive that appears later has no row.
TPcRemovalToolDrives::TPcRemovalToolDrives()
    : TtalvoExtendedItems(ItemClass<TPcRemovalToolDriveItem>()) {
  std::vector<std::string> roots;
  GetDrivesOfTypes(&roots, {platform::DriveType::Fixed}, true);
  for (const std::string& root : roots) {
    auto* row = AddItem<TPcRemovalToolDriveItem>();
    row->DriveLetter = root;
  }
}

// Adds a file's size to the drive named by the first two characters of its path, so
// "c:\temp\a.tmp" goes to the row of "C:". A path shorter than that, or one that starts with no
// listed drive, such as a network path, is dropped without notice.
void TPcRemovalToolDrives::AppendSpaceToGain(std::string_view path, int64_t spaceOccupied) {
  if (path.size() < 2) return;
  const std::string drive = platform::toUpperAscii(path.substr(0, 2));
  for (int32_t i = 0; i < Count(); ++i) {
    TPcRemovalToolDriveItem* row = Item(i);
    if (platform::toUpperAscii(std::string_view(row->DriveLetter).substr(0, 2)) != drive) continue;
    // -1 marks an unknown figure and must not enter the sum: a first file of 100 bytes gives 100
    // and not 99.
    if (row->SpaceToGain == -1) row->SpaceToGain = 0;
    row->SpaceToGain += spaceOccupied;
    return;
  }
}

// -1 makes GetTextData show "Unknown", the state before any files were counted. SetAllZero instead
// means that a count was made and found nothing.
void TPcRemovalToolDrives::SetAllUnknown() {
  for (int32_t i = 0; i < Count(); ++i) Item(i)->SpaceToGain = -1;
}

void TPcRemovalToolDrives::SetAllZero() {
  for (int32_t i = 0; i < Count(); ++i) Item(i)->SpaceToGain = 0;
}

std::string TPcRemovalToolDrives::GetColumnName(int32_t column) {
  return column == 0 ? "Location" : column == 1 ? "Space to Gain" : std::string();
}

// ==== Option sets ===============================================================================

std::vector<TRemovalToolClass> DefaultRemovalToolClasses() {
  // The order is part of the contract. TPcCleanupToolOptions takes the first six entries as the
  // browser tools and tests whether they are available, and it derives the group ids from the
  // positions. A new tool that is not for a browser belongs after the sixth entry.
  return {RemovalToolClass<TIExplorerCacheFilesRemoval>(),
          RemovalToolClass<TFireFoxCacheFilesRemoval>(),
          RemovalToolClass<TGoogleChromeCacheFilesRemoval>(),
          RemovalToolClass<TSafariCacheFilesRemoval>(),
          RemovalToolClass<TEdgeCacheFilesRemoval>(),
          RemovalToolClass<TOperaCacheFilesRemoval>(),
          RemovalToolClass<TTempWinFilesRemoval>(),
          RemovalToolClass<TDownloadedProgramFilesRemoval>(),
          RemovalToolClass<TEmptyRecycleBinRemoval>(),
          RemovalToolClass<TTempOfflineFilesRemoval>(),
          RemovalToolClass<TOfflineFilesRemoval>(),
          RemovalToolClass<TOutlookCacheFilesRemoval>()};
}

TPcCleanupToolOptions::TPcCleanupToolOptions(std::string optionsKey, TLogUsageType logUsage,
                                             const std::vector<TRemovalToolClass>& classes)
    : FOptionsKey(withBackslash(std::move(optionsKey))),
      FRemovalTools(std::make_unique<TPcRemovalTools>(logUsage)) {
  // The six browser tools (the first six classes) take group ids in a row, each only when its
  // browser is there; the six others follow them, always, the Outlook tool included.
  const size_t browsers = std::min<size_t>(6, classes.size());
  int32_t c = 0;
  for (size_t i = 0; i < browsers; ++i) {
    if (!classes[i].IsAvailable()) continue;
    // The first class takes id 0 without moving the counter. With the first, third and fifth
    // browsers present the ids are 0, 1 and 2. With the third alone its id is 1, and 0 stays
    // unused.
    const int32_t groupId = i == 0 ? 0 : ++c;
    FRemovalTools->AddRemovalTool(classes[i], groupId);
  }
  // Starts one past the last browser id. After browsers 0, 1 and 2 the other tools get 3, 4 and so
  // on; with no browser at all they start at 1.
  int32_t t = c + 1;
  for (size_t i = browsers; i < classes.size(); ++i) {
    TPcRemovalToolItem* row = FRemovalTools->AddRemovalTool(classes[i], t++);
    if (classes[i].ClassName == TTempWinFilesRemoval::kClassName) {
      FRemovalTools->AddRemovalToolOption(row, std::string(kDeepScanOption));
    }
  }
}

// Just the path changes. Nothing is read or written until the next Load, Save or Refresh.
void TPcCleanupToolOptions::SetOptionsKey(std::string key) {
  FOptionsKey = withBackslash(std::move(key));
}

// Reads the set's undo flag, then the stored checks and options of each tool. Groups without a
// stored entry keep their present check, so the caller has to set defaults beforehand.
// SaveUndoInformation is different: it falls back to false if its value is missing or of another
// type.
void TPcCleanupToolOptions::Load() {
  TPcRemovalTools& list = *FRemovalTools;
  const std::string setKey = withoutBackslash(FOptionsKey);
  TtalvoRegistry reg(false);
  SaveUndoInformation = false;
  if (reg.OpenKey(setKey, true)) {
    bool value = false;
    if (readBool(reg, kSaveUndo, value)) SaveUndoInformation = value;
    reg.CloseKey();
  }
  bool optionRead = false;
  const std::string toolsKey = FOptionsKey + "Available Tools";
  if (reg.OpenKey(toolsKey, false)) {
    std::vector<std::string> subKeys;
    reg.GetKeyNames(subKeys);
    reg.CloseKey();
    for (const std::string& name : subKeys) {
      TtalvoRegistry sub(false);
      if (!sub.OpenKey(toolsKey + "\\" + name, false) || !sub.ValueExists(kToolName)) continue;
      std::string toolName;
      try {
        toolName = sub.ReadString(kToolName);
      } catch (const std::exception&) {
        continue;
      }
      // A stored entry is matched by the tool name inside it and not by its key number, because
      // the group numbers shift when a browser is installed or removed.
      const int32_t g = list.GroupOf(toolName);
      if (g < 0) continue;  // a tool that is no longer listed (a browser removed since)
      // An entry that names a tool but has no readable check value leaves that tool unchecked.
      bool checked = false;
      readBool(sub, kChecked, checked);
      list.SetGroupChecked(g, checked);
      const std::string groupTool = list.GetToolByGroupIndex(g)->RemovalTool()->ToolName();
      for (int32_t i = 0; i < list.Count(); ++i) {
        TPcRemovalToolItem* row = list.Item(i);
        if (row->IsToolRow() || row->RemovalTool() == nullptr ||
            row->RemovalTool()->ToolName() != groupTool) {
          continue;
        }
        bool option = false;
        if (readBool(sub, row->OptionName, option)) {
          row->SetChecked(option);
          optionRead = true;
        }
      }
    }
  }
  // If no option at all was stored, as on a first start, the deep scan is turned on. The quick set
  // passes through here too, and LoadSettings turns its option off again afterwards.
  if (!optionRead) {
    for (int32_t i = 0; i < list.Count(); ++i) {
      if (list.Item(i)->OptionName == kDeepScanOption) list.Item(i)->SetChecked(true);
    }
  }
}

// Writes what Load reads back: the undo flag in the set's own key, and one numbered subkey per
// group with the tool's name, its check and its options. The numbers start at 1, so group index 0
// goes to "Tools #1".
void TPcCleanupToolOptions::Save() {
  TPcRemovalTools& list = *FRemovalTools;
  TtalvoRegistry reg(false);
  if (reg.OpenKey(withoutBackslash(FOptionsKey), true)) {
    reg.WriteBool(kSaveUndo, SaveUndoInformation);
    reg.CloseKey();
  }
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    TPcRemovalToolItem* toolRow = list.GetToolByGroupIndex(g);
    if (toolRow == nullptr || toolRow->RemovalTool() == nullptr) continue;
    TtalvoRegistry sub(false);
    // A subkey that cannot be opened costs that one tool its saved state; the loop goes on with
    // the others.
    if (!sub.OpenKey(FOptionsKey + "Available Tools\\Tools #" + std::to_string(g + 1), true)) {
      continue;
    }
    sub.WriteBool(kChecked, list.GetGroupChecked(g));
    sub.WriteString(kToolName, toolRow->RemovalTool()->ToolName());
    for (int32_t i = 0; i < list.Count(); ++i) {
      TPcRemovalToolItem* row = list.Item(i);
      // Option rows hold the same tool pointer as their tool row, so comparing pointers finds the
      // options of this tool.
      if (!row->IsToolRow() && row->RemovalTool() == toolRow->RemovalTool()) {
        sub.WriteBool(row->OptionName, row->GetChecked());
      }
    }
  }
}

// Rereads the undo flag alone. The checks and options in memory stay as they are, so ticks that
// were not saved survive a refresh before a run.
void TPcCleanupToolOptions::Refresh() {
  SaveUndoInformation =
      ReadRegistryBool(withoutBackslash(FOptionsKey), kSaveUndo, HKEY_CURRENT_USER, false, true);
}

// ==== Statistics ================================================================================

TPcCleanupToolDBStatistics::TPcCleanupToolDBStatistics()
    : TToolDBStatisticsCollection([] { return std::make_unique<TToolDBStatItemBase>(); },
                                  "PcCleanupData") {}

// Setting the value it already has does nothing, so SetRepack is called for real changes.
// LoadFromXMLNode writes the field directly and so does not trigger it.
void TPcCleanupToolDBStatistics::SetTotalSpaceOccupied(int64_t value) {
  if (value == fTotalSpaceOccupied) return;
  fTotalSpaceOccupied = value;
  SetRepack();
}

void TPcCleanupToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::SaveToXMLNode(root);
  root.append_child("TotalSpaceOccupied")
      .append_child(pugi::node_pcdata)
      .set_value(std::to_string(fTotalSpaceOccupied).c_str());
}

// A missing or empty node leaves the earlier total in place and does not set it to zero.
void TPcCleanupToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::LoadFromXMLNode(root);
  std::string text;
  if (ReadNodeText(root, "TotalSpaceOccupied", text) && !text.empty()) {
    fTotalSpaceOccupied = VarToInt(text);
  }
}

// This property is handled here, with letter case ignored, and other names go to the base class.
// SetPropertyByName follows the same split and goes through the setter, so a change made by name
// is noticed as well.
TtalvoVariant TPcCleanupToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "TotalSpaceOccupied")) return fTotalSpaceOccupied;
  return TToolDBStatisticsCollection::GetPropertyByName(name);
}

void TPcCleanupToolDBStatistics::SetPropertyByName(const std::string& name,
                                                   const TtalvoVariant& value) {
  if (platform::iequals(name, "TotalSpaceOccupied")) {
    SetTotalSpaceOccupied(VarToInt(value));
    return;
  }
  TToolDBStatisticsCollection::SetPropertyByName(name, value);
}

// ==== The tool ==================================================================================

TPcCleanupTool::TPcCleanupTool(std::string optionsKey, TLogUsageType logUsage, bool asSlaveTool,
                               const std::vector<TRemovalToolClass>& classes) {
  AsSlaveTool = asSlaveTool;
  SetRealToolID(28);
  SetLogUsage(logUsage);
  BeginLogEx();
  FStateDefs = std::make_unique<TPcCleanupToolStates>();
  // The closing backslash has to be there before the two sets are built, because their keys are
  // made by joining a name onto it.
  FOptionsKey = withBackslash(std::move(optionsKey));
  FDrives = std::make_unique<TPcRemovalToolDrives>();
  FQuickOptions =
      std::make_unique<TPcCleanupToolOptions>(FOptionsKey + "Quick Cleanup", logUsage, classes);
  FComprehensiveOptions =
      std::make_unique<TPcCleanupToolOptions>(FOptionsKey + "Deep Cleanup", logUsage, classes);
  // Needs both option sets, as it writes defaults into them and then loads. The events are wired
  // afterwards, so no handler of this class is attached to the tools while settings load.
  LoadSettings();
  WireEvents(*FQuickOptions);
  WireEvents(*FComprehensiveOptions);
  FStats = std::make_unique<TPcCleanupToolDBStatistics>();
}

TPcCleanupTool::~TPcCleanupTool() {
  // The faces refer to tools owned by the option sets. The members are destroyed after this body
  // has run, so clearing here makes sure that no face outlives its tool.
  FFaces.clear();
  EndLogEx();
}

// Maps the cleanup mode to its option set. The scheduled mode has none and gives null, so callers
// have to test the result; most treat null as nothing to do.
TPcCleanupToolOptions* TPcCleanupTool::CurrentOptions() {
  switch (FCleanupMode) {
    case TRepairMode::rmQuick:
      return FQuickOptions.get();
    case TRepairMode::rmComprehensive:
      return FComprehensiveOptions.get();
    case TRepairMode::rmScheduled:
      break;
  }
  return nullptr;
}

// Both sets move along with the tool's key, but their contents stay in memory unchanged. A later
// SaveSettings writes them under the new key.
void TPcCleanupTool::SetOptionsKey(const std::string& value) {
  FOptionsKey = withBackslash(value);
  FQuickOptions->SetOptionsKey(FOptionsKey + "Quick Cleanup");
  FComprehensiveOptions->SetOptionsKey(FOptionsKey + "Deep Cleanup");
}

std::string TPcCleanupTool::CurrentToolName() const {
  return FCurrentRemovalTool != nullptr && FCurrentRemovalTool->RemovalTool() != nullptr
             ? FCurrentRemovalTool->RemovalTool()->ToolName()
             : std::string();
}

// The two lists can be switched separately. Unless both are in the same mode, the tool reports the
// options mode.
TDisplayMode TPcCleanupTool::GetDisplayMode() {
  const TDisplayMode quick = FQuickOptions->RemovalTools().DisplayMode();
  const TDisplayMode deep = FComprehensiveOptions->RemovalTools().DisplayMode();
  if (quick == deep && quick != TDisplayMode::dmOptions) return quick;
  return TDisplayMode::dmOptions;
}

void TPcCleanupTool::SetDisplayMode(TDisplayMode mode) {
  FQuickOptions->RemovalTools().SetDisplayMode(mode);
  FComprehensiveOptions->RemovalTools().SetDisplayMode(mode);
}

bool TPcCleanupTool::RestartRequired() {
  TPcCleanupToolOptions* set = CurrentOptions();
  return set != nullptr && set->RemovalTools().RestartRequired();
}

std::string TPcCleanupTool::ETA() {
  return GetDurationEstimateText(GetDuration(InAnalyzeMode, InConfirmationMode));
}

// Passes the events of the set's tools on to this object's handlers. An option row shares its tool
// with the tool row, so that tool is wired twice, and the second assignment simply replaces the
// first. The callbacks hold this, so the tools must not raise events after the object is gone.
void TPcCleanupTool::WireEvents(TPcCleanupToolOptions& set) {
  TPcRemovalTools& list = set.RemovalTools();
  for (int32_t i = 0; i < list.Count(); ++i) {
    TRemovalToolBaseClass* tool = list.Item(i)->RemovalTool();
    if (tool == nullptr) continue;
    tool->OnAnalyzeBegin = [this](void*) {
      if (OnAnalyzeBegin) OnAnalyzeBegin();
    };
    tool->OnAnalyzeDone = [this](void*) {
      if (OnAnalyzeDone) OnAnalyzeDone();
    };
    tool->OnWorkBegin = [this](void*) {
      if (OnToolBegin) OnToolBegin();
    };
    tool->OnWorkDone = [this](void*) {
      if (OnToolDone) OnToolDone();
    };
    // The tool reports its own position and maximum. Listeners get the position in the whole run,
    // from 0 to 100.
    tool->OnAnalyzeProgress = [this](void*, int32_t position, int32_t max, const std::string&) {
      if (OnAnalyzeProgress) OnAnalyzeProgress(OverallPosition(position, max, false), 100, {});
    };
    tool->OnWorkProgress = [this](void*, int32_t position, int32_t max, const std::string&) {
      WorkProgress(position, max);
    };
    if (dynamic_cast<TTempWinFilesRemoval*>(tool) != nullptr) {
      tool->OnPreSearchBegin = [this](void*) {
        if (OnPreSearchBegin) OnPreSearchBegin();
      };
      tool->OnPreSearchEnd = [this](void*) {
        if (OnPreSearchEnd) OnPreSearchEnd();
      };
    }
  }
}

// Each item gets an equal share of 100. With 5 items, 2 of them done and the third halfway, this
// gives 2 * 20 + 20 * 0.5 = 50. Without items the share is the full 100. A maximum of 0 counts as
// no progress within the item, and so does a position of 0 or less during work.
int32_t TPcCleanupTool::OverallPosition(int32_t position, int32_t max, bool work) const {
  const double share = FTotalItems > 0 ? 100.0 / FTotalItems : 100.0;
  double fraction = 0.0;
  if (max > 0 && (!work || position > 0)) fraction = static_cast<double>(position) / max;
  return static_cast<int32_t>(std::nearbyint(FCurrentItem * share + share * fraction));
}

// A tool-progress handler takes precedence. The general one is a fallback and stays silent in test
// and analyze modes. Messages are then processed, so a cancel request can come in here, in the
// middle of a run.
void TPcCleanupTool::WorkProgress(int32_t position, int32_t max) {
  const int32_t p = OverallPosition(position, max, true);
  if (OnToolProgress) {
    OnToolProgress(p, 100, {});
  } else if (!InTestMode && !InAnalyzeMode && OnWorkProgress) {
    OnWorkProgress(p, 100, {});
  }
  ProcessPendingMessages();
}

// FTotalItems and FCurrentItem must be set before this call, since WorkProgress computes the
// overall position from them. A leftover item number would start the bar somewhere other than at
// 0.
void TPcCleanupTool::Preparation() {
  if (OnWorkBegin) OnWorkBegin();
  if (OnWorkProgress) OnWorkProgress(0, 100, "Preparing system for cleanup...");
  WorkProgress(0, 100);
}

// All groups start out checked in both sets. The deep scan of temporary files is on in the deep
// set and off in the quick one.
void TPcCleanupTool::SetOptionsDefaults() {
  for (TPcCleanupToolOptions* set : {FQuickOptions.get(), FComprehensiveOptions.get()}) {
    TPcRemovalTools& list = set->RemovalTools();
    list.SetOptionValue(kDeepScanOption, set == FComprehensiveOptions.get());
    for (int32_t g = 0; g < list.GetGroupCount(); ++g) list.SetGroupChecked(g, true);
  }
}

void TPcCleanupTool::LoadSettings() {
  SetOptionsDefaults();
  FQuickOptions->Load();
  // Has to follow the quick set's Load, which turns the deep scan on when nothing is stored.
  // Whatever the registry says, the quick set ends up without it.
  FQuickOptions->RemovalTools().SetOptionValue(kDeepScanOption, false);
  FComprehensiveOptions->Load();
}

void TPcCleanupTool::SaveSettings() {
  FQuickOptions->Save();
  FComprehensiveOptions->Save();
}

bool TPcCleanupTool::DeepScanForTemporaryFiles(TPcCleanupToolOptions& set) {
  return set.RemovalTools().GetOptionValue(kDeepScanOption, true);
}

// Call this before the tool scans or removes, as it hands over the change method and the mode. The
// temporary-files tool drops to quick mode if the deep set's option is off, even in a deep
// cleanup. The other tools follow the mode of the run.
void TPcCleanupTool::PrepareTool(TPcRemovalToolItem& row, TPcCleanupToolOptions& set) {
  TRemovalToolBaseClass& tool = *row.RemovalTool();
  tool.SetChangeMethod(set.ChangeMethod());
  tool.CleanupMode = FCleanupMode;
  if (dynamic_cast<TTempWinFilesRemoval*>(&tool) != nullptr &&
      !DeepScanForTemporaryFiles(*FComprehensiveOptions)) {
    tool.CleanupMode = TRepairMode::rmQuick;
  }
}

// Counts from zero each time over the files of all tools in the current set, so calling it after
// every tool does not add the same files twice. Without a current set the drive rows keep their
// values.
void TPcCleanupTool::RecomputeDrives() {
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return;
  FDrives->SetAllZero();
  TPcRemovalTools& list = set->RemovalTools();
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
    if (row == nullptr || row->RemovalTool() == nullptr) continue;
    TtalvoJunkFilesFound& files = row->RemovalTool()->JunkFiles();
    for (int32_t i = 0; i < files.Count(); ++i) {
      FDrives->AppendSpaceToGain(files.Items(i)->FilePath, files.Items(i)->Size());
    }
  }
}

void TPcCleanupTool::StartQuickCleanup() {
  FCleanupMode = TRepairMode::rmQuick;
  StartCleanup();
}

void TPcCleanupTool::StartDeepCleanup() {
  FCleanupMode = TRepairMode::rmComprehensive;
  StartCleanup();
}

// Tools that freed nothing, or whose figure is negative, get no line. The log holds the exact byte
// count, not the rounded size shown on screen.
void TPcCleanupTool::LogRemovals(TPcRemovalTools& list) {
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
    if (row == nullptr || row->RemovalTool() == nullptr || !list.GetGroupChecked(g)) continue;
    TRemovalToolBaseClass& tool = *row->RemovalTool();
    if (tool.SpaceFreed() <= 0) continue;
    LogLine("PC cleanup: " + tool.ToolName() + ": freed " + std::to_string(tool.SpaceFreed()) +
            " bytes (" + std::to_string(tool.FilesRemovedCount()) +
            (tool.FilesRemovedCount() == 1 ? " file" : " files") + " removed)");
  }
}

// Runs the checked tools of the current set in group order, to measure, to test or to remove, as
// the mode flags say. The work sits in two nested batches, the update log outside and the change
// set inside, and both are closed on an exception before it is passed on.
void TPcCleanupTool::StartCleanup() {
  FIsCancelled = false;
  FCurrentRemovalTool = nullptr;
  FCurrentRemovalToolIndex = -1;
  FAnalysisSpaceOccupied = 0;
  FAnalysisFilesFound = 0;
  if (RefreshRequired()) {
    FQuickOptions->Refresh();
    FComprehensiveOptions->Refresh();
  }
  auto& facade = ProgramSettings().ChangeTool();
  facade.BeginUpdateLog();
  try {
    TPcCleanupToolOptions* set = CurrentOptions();
    TPcRemovalTools* list = set != nullptr ? &set->RemovalTools() : nullptr;
    FTotalItems = 0;
    if (list != nullptr) {
      // The total has to match the groups that the loop below really runs, or the progress would
      // not end at 100. A confirmed run counts the groups flagged to run, and other runs count the
      // checked ones.
      FTotalItems = InConfirmationMode && !InAnalyzeMode ? list->RecommendedToolsCount()
                                                         : list->CheckedGroupsCount();
    }
    FCurrentItem = 0;
    WriteRegistryDateTime(kPcCleanupToolKey, "LastUsed", HKEY_CURRENT_USER, false, Now());
    Preparation();
    ResetDetails();
    Reset();
    if (list != nullptr) {
      for (int32_t g = 0; g < list->GetGroupCount(); ++g) {
        FCurrentRemovalTool = list->GetToolByGroupIndex(g);
        if (FCurrentRemovalTool != nullptr && FCurrentRemovalTool->RemovalTool() != nullptr) {
          // Each tool keeps a cancel flag of its own. Clearing it here keeps a cancel from an
          // earlier run from stopping the tool in this one.
          FCurrentRemovalTool->RemovalTool()->SetIsCancelled(false);
        }
      }
    }
    facade.SetToolname("DU Durivav Azezov");
    facade.BeginUpdate();
    // Used on both the normal and the failing path, so that the batch is closed exactly once. The
    // change ends before the update that encloses it.
    auto closeBatch = [&facade] {
      facade.SetConsolidate(false);
      facade.EndChange();
      facade.EndUpdate();
    };
    try {
      for (int32_t g = 0; list != nullptr && g < list->GetGroupCount() && !FIsCancelled; ++g) {
        FCurrentRemovalTool = list->GetToolByGroupIndex(g);
        FCurrentRemovalToolIndex = g;
        if (FCurrentRemovalTool == nullptr || FCurrentRemovalTool->RemovalTool() == nullptr) {
          continue;
        }
        TPcRemovalToolItem& row = *FCurrentRemovalTool;
        TRemovalToolBaseClass& tool = *row.RemovalTool();
        // This call reports the item number out of the number of items together with the tool's
        // name, while WorkProgress reports on a scale of 100.
        if (OnWorkProgress) OnWorkProgress(FCurrentItem, FTotalItems, tool.ToolName());
        row.ToolRecommendation.clear();
        if (InAnalyzeMode) row.Recommended = row.RecommendedToRun = true;
        // A skipped group does not advance FCurrentItem, because it was not counted in FTotalItems
        // either.
        if (!list->GetGroupChecked(g) || (InConfirmationMode && !row.RecommendedToRun)) continue;
        PrepareTool(row, *set);
        // The progress handler called above may have asked for a cancel after the loop condition
        // was tested, so the flag is read again before the tool starts.
        if (FIsCancelled) {
          row.ToolRecommendation = "Analysis Canceled";
        } else {
          // Adds this tool's figures to the totals, with unknown sizes as 0. It also runs when
          // Remove throws, so files removed before the failure are still counted. The analysis
          // totals start at 0 in each run, while the running ones are not reset by this method.
          auto count = [&] {
            if (InAnalyzeMode) {
              FAnalysisSpaceOccupied += std::max<int64_t>(0, tool.SpaceOccupied());
              FAnalysisFilesFound += tool.FilesFoundCount();
            } else {
              RunningClutterRemoved += std::max<int64_t>(0, tool.SpaceFreed());
              RunningFilesRemoved += tool.FilesRemovedCount();
            }
          };
          try {
            tool.Remove(set->SaveUndoInformation, InAnalyzeMode, InTestMode);
          } catch (...) {
            count();
            throw;
          }
          count();
        }
        ProcessPendingMessages();
        // Fills this item's share before the counter moves on. With 4 items the first one ends at
        // 25, and the second then starts at 25. In the opposite order the bar would jump to 50.
        WorkProgress(100, 100);
        ++FCurrentItem;
      }
      FCurrentRemovalTool = nullptr;
      RecomputeDrives();
    } catch (...) {
      closeBatch();
      throw;
    }
    closeBatch();
    const int64_t freed = list != nullptr ? list->TotalSpaceFreed() : 0;
    // A cancelled run that had already freed something reports the amount; the text says
    // "Cancelled." only if nothing was freed.
    if (freed == 0 && FIsCancelled) {
      FRepairResultsDecription = "Cancelled.";
    } else {
      FRepairResultsDecription = "Freed up " + FormatByteSize(2, freed) + " of drive space.";
    }
    if (!InAnalyzeMode && list != nullptr) {
      // No page shows the repair's result: Common.log keeps it.
      LogRemovals(*list);
      LogLine("PC cleanup: " + FRepairResultsDecription);
    }
    if (OnWorkDone) OnWorkDone();
  } catch (...) {
    facade.EndUpdateLog();
    throw;
  }
  facade.EndUpdateLog();
}

void TPcCleanupTool::StopCleanup() { SetIsCancelled(true); }

// A cancel reaches the current tool and those after it; tools that have finished are left alone.
// Before the first tool the index is -1 and is raised to 0, so all are cancelled. Passing false
// clears just this object's flag and not those of the tools.
void TPcCleanupTool::SetIsCancelled(bool value) {
  if (value) {
    if (TPcCleanupToolOptions* set = CurrentOptions()) {
      TPcRemovalTools& list = set->RemovalTools();
      for (int32_t g = std::max(FCurrentRemovalToolIndex, 0); g < list.GetGroupCount(); ++g) {
        if (TPcRemovalToolItem* row = list.GetToolByGroupIndex(g)) row->Cancel();
      }
    }
  }
  FIsCancelled = value;
}

// Scans the checked tools of the current set without removing anything and turns the sizes found
// into recommendations. It does nothing, and raises no events, when the mode has no option set.
void TPcCleanupTool::Analyze() {
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return;
  TPcRemovalTools& list = set->RemovalTools();
  SetIsCancelled(false);
  FCurrentRemovalTool = nullptr;
  FCurrentRemovalToolIndex = -1;
  FTotalItems = list.CheckedCount();
  FCurrentItem = 0;
  Preparation();
  // The drives show as unknown until the first tool is done. RecomputeDrives then brings them up
  // to date after each tool, so the figures grow while the analysis runs.
  FDrives->SetAllUnknown();
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    FCurrentRemovalTool = list.GetToolByGroupIndex(g);
    FCurrentRemovalToolIndex = g;
    if (FCurrentRemovalTool == nullptr || FCurrentRemovalTool->RemovalTool() == nullptr) continue;
    TPcRemovalToolItem& row = *FCurrentRemovalTool;
    TRemovalToolBaseClass& tool = *row.RemovalTool();
    row.ToolRecommendation.clear();
    if (InAnalyzeMode) row.Recommended = row.RecommendedToRun = true;
    if (!list.GetGroupChecked(g) || (InConfirmationMode && !row.RecommendedToRun)) continue;
    if (RefreshRequired()) {
      FQuickOptions->Refresh();
      FComprehensiveOptions->Refresh();
    }
    PrepareTool(row, *set);
    if (InAnalyzeMode && tool.IsAnalyzed()) continue;
    if (!FIsCancelled) row.Analyze();
    // The flag is tested a second time because a cancel can arrive during the scan. A partial size
    // then gives no recommendation.
    if (FIsCancelled) {
      row.ToolRecommendation = "Analysis Canceled";
    } else if (InAnalyzeMode) {
      // Replaces the provisional true set above with the measured result. A size of 0 and an
      // unknown, negative one both give "Not necessary".
      row.Recommended = row.RecommendedToRun = tool.SpaceOccupied() > 0;
      row.ToolRecommendation = tool.SpaceOccupied() > 0
                                   ? "Cleanup recommended (" +
                                         FormatByteSize(2, tool.SpaceOccupied()) +
                                         " space occupied)"
                                   : "Not necessary";
    }
    ++FCurrentItem;
    RecomputeDrives();
  }
  FCurrentRemovalTool = nullptr;
  if (OnWorkDone) OnWorkDone();
}

void TPcCleanupTool::Reset() {
  FCurrentRemovalTool = nullptr;
  if (TPcCleanupToolOptions* set = CurrentOptions()) {
    TPcRemovalTools& list = set->RemovalTools();
    for (int32_t i = 0; i < list.Count(); ++i) {
      // Option rows point to the same tool as their tool row, so resetting the tool rows alone
      // resets each tool once.
      if (list.Item(i)->IsToolRow()) list.Item(i)->Reset();
    }
  }
  FDrives->SetAllUnknown();
  if (OnAnalyzeProgress) OnAnalyzeProgress(0, 100, {});
  if (OnWorkProgress) OnWorkProgress(0, 100, {});
}

void TPcCleanupTool::ResetDetails() {
  if (TPcCleanupToolOptions* set = CurrentOptions()) {
    TPcRemovalTools& list = set->RemovalTools();
    for (int32_t i = 0; i < list.Count(); ++i) list.Item(i)->ShowDetailsLink = false;
  }
}

// Appends to the list unless clearStrings is set. The list is cleared before the search, so it can
// come back empty along with false. True means that the tool was found, even if it has no details.
// The name must match exactly, letter case included.
bool TPcCleanupTool::GetRepairDetails(const std::string& toolName,
                                      std::vector<std::string>* strings, bool clearStrings) {
  if (strings == nullptr) return false;
  if (clearStrings) strings->clear();
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return false;
  TPcRemovalTools& list = set->RemovalTools();
  for (int32_t i = 0; i < list.Count(); ++i) {
    TPcRemovalToolItem* row = list.Item(i);
    if (!row->IsToolRow() || row->RemovalTool() == nullptr) continue;
    if (row->RemovalTool()->ToolName() != toolName) continue;
    strings->insert(strings->end(), row->Details.begin(), row->Details.end());
    return true;
  }
  return false;
}

// Adds up the estimates of the checked groups, in seconds, with the current undo setting taken
// into account. Unchecked groups add nothing, and a mode without an option set gives 0. ETA turns
// the sum into text.
int32_t TPcCleanupTool::GetDuration(bool analize, bool confirm) {
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return 0;
  TPcRemovalTools& list = set->RemovalTools();
  bool deep = false;
  int32_t seconds = 0;
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
    if (row == nullptr || row->RemovalTool() == nullptr || !list.GetGroupChecked(g)) continue;
    TRemovalToolBaseClass& tool = *row->RemovalTool();
    if (dynamic_cast<TTempWinFilesRemoval*>(&tool) != nullptr)
      deep = DeepScanForTemporaryFiles(*set);
    // Naming the class in the call picks TtalvoToolObject's own version and bypasses any override
    // in the tool.
    seconds += tool.TtalvoToolObject::GetDuration(analize, confirm, set->SaveUndoInformation, deep);
  }
  return seconds;
}

// Calls fn once for each tool of the current set, whether it is checked or not. Callers that care
// about checks test the row themselves.
void TPcCleanupTool::ForEachTool(
    const std::function<void(TRemovalToolBaseClass&, TPcRemovalToolItem&)>& fn) {
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return;
  TPcRemovalTools& list = set->RemovalTools();
  for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
    TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
    if (row != nullptr && row->RemovalTool() != nullptr) fn(*row->RemovalTool(), *row);
  }
}

// The quick and deep modes also switch the cleanup mode for good, so later calls work on that set
// too. Other values leave the mode as it was. It has to be set before ForEachTool, which looks up
// the set from it.
void TPcCleanupTool::ClearResults(TOperationMode operationMode) {
  if (operationMode == TOperationMode::tomQuick) FCleanupMode = TRepairMode::rmQuick;
  if (operationMode == TOperationMode::tomDeep) FCleanupMode = TRepairMode::rmComprehensive;
  ForEachTool([](TRemovalToolBaseClass& tool, TPcRemovalToolItem&) { tool.ClearResults(); });
}

void TPcCleanupTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadStatisticsByName(
      "PcCleanup", count, recordDate, customData);
  // If no record was found the other fields keep their old values. The getters for the last dates
  // and modes test the available flag first, so those old values are not reported.
  FStats->SetAvailable(available);
  if (available) {
    FStats->SetCount(count);
    FStats->SetRecordDate(recordDate);
    FStats->SetCustomData(customData);
  }
  ForEachTool([](TRemovalToolBaseClass& tool, TPcRemovalToolItem&) { tool.LoadStatistics(); });
}

void TPcCleanupTool::LoadResults(TOperationMode operationMode, IDBEnumeratorProgress* progress) {
  if (progress != nullptr) progress->Start();
  if (operationMode == TOperationMode::tomQuick) FCleanupMode = TRepairMode::rmQuick;
  if (operationMode == TOperationMode::tomDeep) FCleanupMode = TRepairMode::rmComprehensive;
  if (TPcCleanupToolOptions* set = CurrentOptions()) {
    TPcRemovalTools& list = set->RemovalTools();
    list.SetDisplayMode(TDisplayMode::dmOptions);
    for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
      bool cancel = false;
      if (progress != nullptr)
        progress->Step(g + 1, list.GetGroupCount(), "Restoring results...", cancel);
      TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
      if (row != nullptr && row->RemovalTool() != nullptr) row->RemovalTool()->LoadResults(nullptr);
    }
  }
  if (progress != nullptr) progress->End();
}

// Rebuilds the statistics from all tools of the current set, one record each, and returns the
// total number of items. With saveResults the tools also store their results, inside one batch.
// The batch and the progress display are closed on failure as well.
int32_t TPcCleanupTool::UpdateStatisticsData(bool saveResults, IDBEnumeratorProgress* progress) {
  auto& facade = ProgramSettings().ChangeTool();
  if (progress != nullptr) progress->Start();
  if (saveResults) facade.BeginUpdate();
  int32_t items = 0;
  int64_t bytes = 0;
  auto finish = [&] {
    if (saveResults) facade.EndUpdate();
    if (progress != nullptr) progress->End();
  };
  try {
    FStats->SetAvailable(true);
    FStats->Collection().Clear();
    if (TPcCleanupToolOptions* set = CurrentOptions()) {
      TPcRemovalTools& list = set->RemovalTools();
      for (int32_t g = 0; g < list.GetGroupCount(); ++g) {
        bool cancel = false;
        if (progress != nullptr)
          progress->Step(g + 1, list.GetGroupCount(), "Saving results...", cancel);
        TPcRemovalToolItem* row = list.GetToolByGroupIndex(g);
        if (row == nullptr || row->RemovalTool() == nullptr) continue;
        TRemovalToolBaseClass& tool = *row->RemovalTool();
        // One of the two calls has to come before the figures are read, as the lines below take
        // them from the tool's DBStatistics.
        if (saveResults) {
          tool.SaveResults(nullptr);
        } else {
          tool.UpdateStatisticsData();
        }
        TToolDBStatItemBase* record = FStats->Collection().Add();
        record->Name = tool.ToolName();
        record->Tag = tool.DBStatistics().GetItemsCount();
        items += tool.DBStatistics().GetItemsCount();
        bytes += tool.DBStatistics().GetSpaceOccupied();
      }
    }
    FStats->SetTotalSpaceOccupied(bytes);
    FStats->SetCount(items);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return items;
}

void TPcCleanupTool::SaveResults(IDBEnumeratorProgress* progress) {
  // Has to run first: it gives the count and fills the statistics that GetCustomData returns.
  const int32_t count = UpdateStatisticsData(true, progress);
  ProgramSettings().ChangeTool().SaveStatisticsByName("PcCleanup", Now(), count,
                                                      FStats->GetCustomData());
}

// Stores the figures as they are, without counting again, first for each tool and then for the
// cleanup as a whole. The batch keeps the writes together.
void TPcCleanupTool::SaveStatisticsData() {
  auto& facade = ProgramSettings().ChangeTool();
  facade.BeginUpdate();
  ForEachTool([](TRemovalToolBaseClass& tool, TPcRemovalToolItem&) { tool.SaveStatisticsData(); });
  facade.SaveStatisticsByName("PcCleanup", Now(), FStats->GetCount(), FStats->GetCustomData());
  facade.EndUpdate();
}

// Builds the totals anew from the figures the tools already hold and saves the overall record. The
// tools are not asked to scan, update or save anything, which sets it apart from SaveResults and
// SaveStatisticsData.
void TPcCleanupTool::RecalcAndSaveStatisticsData() {
  SetIsCancelled(false);
  int32_t items = 0;
  int64_t bytes = 0;
  FStats->SetAvailable(true);
  FStats->Collection().Clear();
  ForEachTool([&](TRemovalToolBaseClass& tool, TPcRemovalToolItem&) {
    TToolDBStatItemBase* record = FStats->Collection().Add();
    record->Name = tool.ToolName();
    record->Tag = tool.DBStatistics().GetItemsCount();
    items += tool.DBStatistics().GetItemsCount();
    bytes += tool.DBStatistics().GetSpaceOccupied();
  });
  FStats->SetTotalSpaceOccupied(bytes);
  FStats->SetCount(items);
  ProgramSettings().ChangeTool().SaveStatisticsByName("PcCleanup", Now(), items,
                                                      FStats->GetCustomData());
}

// ---- Last dates and modes ----------------------------------------------------------------------

TDateTime TPcCleanupTool::LastQuickAnalysis() {
  // 0 stands for no date. This and the getters below give 0 or tomNone as long as no statistics
  // are available, so callers need not test for that themselves.
  return FStats->GetAvailable() ? FStats->GetLastQuickAnalysis() : 0;
}
TDateTime TPcCleanupTool::LastDeepAnalysis() {
  return FStats->GetAvailable() ? FStats->GetLastDeepAnalysis() : 0;
}
TDateTime TPcCleanupTool::LastQuickRepair() {
  return FStats->GetAvailable() ? FStats->GetLastQuickRepair() : 0;
}
TDateTime TPcCleanupTool::LastDeepRepair() {
  return FStats->GetAvailable() ? FStats->GetLastDeepRepair() : 0;
}
TOperationMode TPcCleanupTool::LastAnalysisOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TPcCleanupTool::LastRepairOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// Writing a date or mode writes it to the tool's statistics and to those of every tool whose row
// is checked.
#define NIMBREL_PC_CLEANUP_SETTER(Name, Type)                                   \
  void TPcCleanupTool::Set##Name(Type value) {                                  \
    FStats->Set##Name(value);                                                   \
    ForEachTool([value](TRemovalToolBaseClass& tool, TPcRemovalToolItem& row) { \
      if (row.GetChecked()) tool.DBStatistics().Set##Name(value);               \
    });                                                                         \
  }
// The tools concerned are those of the current set, so the cleanup mode has to be right before a
// setter is called. Without a set the value goes to the tool's own statistics alone.
NIMBREL_PC_CLEANUP_SETTER(LastQuickAnalysis, TDateTime)
NIMBREL_PC_CLEANUP_SETTER(LastDeepAnalysis, TDateTime)
NIMBREL_PC_CLEANUP_SETTER(LastQuickRepair, TDateTime)
NIMBREL_PC_CLEANUP_SETTER(LastDeepRepair, TDateTime)
NIMBREL_PC_CLEANUP_SETTER(LastAnalysisOperationMode, TOperationMode)
NIMBREL_PC_CLEANUP_SETTER(LastRepairOperationMode, TOperationMode)
#undef NIMBREL_PC_CLEANUP_SETTER

// ---- Credits and quotients ---------------------------------------------------------------------

std::string TPcCleanupTool::CreditKey() const { return withoutBackslash(FOptionsKey); }

TDateTime TPcCleanupTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(CreditKey(), "AutoRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TPcCleanupTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(CreditKey(), "AutoRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TPcCleanupTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(CreditKey(), "ManualRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

// A manual repair counts as an automatic one too, so both dates are equal after this call.
// SetAutoRepairCredit leaves the manual date alone.
void TPcCleanupTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(CreditKey(), "ManualRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
  SetAutoRepairCredit(value);
}

TDateTime TPcCleanupTool::GetActualRepairCredit() {
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

// Adds a score for the time since the last repair to one for the clutter found. A credit date in
// the future gives 0 straight away, whatever the clutter. Parts of a day are cut off, so 3.9 days
// count as 3.
int32_t TPcCleanupTool::HealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  if (now < credit) return 0;
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  int32_t score = FStateDefs->LastOptimizationDateScores().Estimate(days);
  // The table's ranges measure megabytes of clutter.
  if (FStats->GetAvailable())
    score += FStateDefs->Ranges.Estimate(FStats->GetTotalSpaceOccupied() / (1 << 20));
  return score;
}

// ---- The scan's face ---------------------------------------------------------------------------

int32_t TPcCleanupTool::GroupCount() {
  TPcCleanupToolOptions* set = CurrentOptions();
  return set != nullptr ? set->RemovalTools().GetGroupCount() : 0;
}

// The index refers to the current set, so the same number can mean another tool after the mode
// changes. The face stays owned by this object; callers must not delete it or keep it longer than
// the object lives.
IRemovalTool* TPcCleanupTool::GetToolByGroupIndex(int32_t index) {
  TPcCleanupToolOptions* set = CurrentOptions();
  if (set == nullptr) return nullptr;
  TPcRemovalToolItem* row = set->RemovalTools().GetToolByGroupIndex(index);
  if (row == nullptr || row->RemovalTool() == nullptr) return nullptr;
  // One face is kept for each tool, and repeated calls return the same pointer. A second face for
  // the tool would take over its search-progress callback and silence the first. The lookup
  // inserts an empty entry for a new tool, which the next line fills.
  std::unique_ptr<IRemovalTool>& face = FFaces[row->RemovalTool()];
  if (!face) face = std::make_unique<TRemovalToolFace>(*row->RemovalTool());
  return face.get();
}

bool TPcCleanupTool::GetGroupChecked(int32_t index) {
  TPcCleanupToolOptions* set = CurrentOptions();
  return set != nullptr && set->RemovalTools().GetGroupChecked(index);
}

void TPcCleanupTool::SetGroupChecked(int32_t index, bool checked) {
  if (TPcCleanupToolOptions* set = CurrentOptions())
    set->RemovalTools().SetGroupChecked(index, checked);
}

// ==== Makers ====================================================================================

std::unique_ptr<IPcCleanupTool> MakePcCleanupToolNoLock(const std::string& optionsKey,
                                                        bool asSlaveTool, TLogUsageType logUsage) {
  // The constructor takes the log usage before the slave flag, the reverse of this function's own
  // parameters, while MakePcCleanupTool below has the constructor's order. Mind this when changing
  // a call from one maker to the other.
  return std::make_unique<TPcCleanupToolNoLock>(optionsKey, logUsage, asSlaveTool);
}

std::unique_ptr<IPcCleanupTool> MakePcCleanupTool(const std::string& optionsKey,
                                                  TLogUsageType logUsage, bool asSlaveTool) {
  // The list of tool classes is left to the constructor's default argument. The caller owns the
  // returned object.
  return std::make_unique<TPcCleanupTool>(optionsKey, logUsage, asSlaveTool);
}

}  // namespace nimbrel
