// The drive rows of the drive checker, their list (also the stored table "Sectorion" and the
// grid view's model), the option sets that keep them in the registry, and the statistics.
#include <algorithm>
#include <sstream>

#include "helpers/md5.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/scandisk/talvoSectorionTool.h"

namespace nimbrel {

namespace {

using S = TDriveState;

// The low byte is the index 8 of COLOR_WINDOWTEXT: the value names a system colour and is not an
// RGB triple.
constexpr TItemColor kWindowText = static_cast<TItemColor>(0xFF000008u);  // COLOR_WINDOWTEXT
constexpr int32_t kTextOffset = 4;
// Distance from the top of the status text to the link below it, on top of the extra height of a
// wrapped status.
constexpr int32_t kLinkOffset = 20;
// Must match the results part's text for a locked and scheduled drive letter for letter, because
// OffersRepairLink compares the row's Status with it.
constexpr const char* kScheduledByTool = "Drive Locked: Analysis scheduled for next restart";
constexpr const char* kRepairLink = "Click here to analyze and repair drive during next restart";
constexpr const char* kCancelLink = "Click here to cancel scheduled repairs on next restart";

uint32_t ansiCodePage() {
  return platform::Machine::current()->inspect(
      [](const platform::MachineState& s) { return s.ansiCodePage; });
}

}  // namespace

// Several states share an image: a failed drive and one with a scheduled repair both give 5. The
// answer -1 means no image.
int32_t DriveStateImageIndex(TDriveState state) {
  switch (state) {
    case S::dsNone:
      return -1;
    case S::dsPending:
      return 0;
    case S::dsSkipped:
    case S::dsLockedAndSkipped:
      return 1;
    case S::dsTesting:
      return 2;
    case S::dsCancelled:
    case S::dsCancelledWithRepairScheduled:
      return 3;
    case S::dsComplete:
      return 4;
    case S::dsFailed:
    case S::dsNeedsRepairScheduled:
    case S::dsRepairScheduled:
      return 5;
    case S::dsRepaired:
      return 6;
  }
  // Reached only by a value outside the enumeration; the switch has a case for each named state.
  return -1;
}

// ---- TSectorionDiskDriveItem -----------------------------------------------------------------

TSectorionDiskDriveItem::TSectorionDiskDriveItem(TtalvoItemsFound* collection)
    : TtalvoExtendedItem(collection) {
  // A new row starts unchecked, so whoever adds one must check it, as Load does.
  SetChecked(false);
}

// Copies the check mark, the letter and the last test's data. State, Status and the texts of a
// running test stay those of the target. The letter is set directly, without SetDriveLetter, so no
// volume query runs here.
void TSectorionDiskDriveItem::Assign(const TtalvoItemFound& source) {
  if (const auto* other = dynamic_cast<const TSectorionDiskDriveItem*>(&source)) {
    // GetChecked is not a const method, hence the cast; the source is only read.
    SetChecked(const_cast<TSectorionDiskDriveItem*>(other)->GetChecked());
    FDriveLetter = other->FDriveLetter;
    LastTestDate = other->LastTestDate;
    LastTestProblemsFound = other->LastTestProblemsFound;
    LastTestProblemsFixed = other->LastTestProblemsFixed;
    return;
  }
  TtalvoExtendedItem::Assign(source);
}

// Setting the letter also queries the volume, so it costs disk access and the label and sizes are
// a snapshot of this moment.
void TSectorionDiskDriveItem::SetDriveLetter(std::string value) {
  FDriveLetter = std::move(value);
  std::error_code ec;
  if (auto info = platform::volumeInformation(FDriveLetter, ec)) {
    FVolumeLabel = info->label.substr(0, 261);
  }
  // Both sizes go to -1 first, so a failed space query leaves "unknown" and not the sizes of the
  // previous letter.
  FTotalSize = -1;
  FFreeSpace = -1;
  if (auto space = platform::diskFreeSpace(FDriveLetter, ec)) {
    FTotalSize = static_cast<int64_t>(space->totalBytes);
    FFreeSpace = static_cast<int64_t>(space->freeBytesAvailable);
  }
}

// Builds the text from the counts above zero: 2 found and 1 fixed give "2 problems found, 1
// problem fixed", 0 found and 1 fixed give "1 problem fixed" without a leading comma.
std::string TSectorionDiskDriveItem::LastTestResult() const {
  std::string text;
  if (LastTestProblemsFound > 0) {
    text = std::to_string(LastTestProblemsFound) +
           (LastTestProblemsFound == 1 ? " problem found" : " problems found");
  }
  if (LastTestProblemsFixed > 0) {
    if (!platform::trimText(text).empty()) text += ", ";
    text += std::to_string(LastTestProblemsFixed) +
            (LastTestProblemsFixed == 1 ? " problem fixed" : " problems fixed");
  }
  return text.empty() ? "Never Tested" : text;
}

// The row's key in the table, returned by GetFieldValue as ItemID. It is taken over the ANSI bytes
// of letter and label, so a renamed volume gets another key, and so can another code page where
// the label has non-ASCII characters.
std::string TSectorionDiskDriveItem::Hash() const {
  return MD5Print(MD5String(platform::toAnsi(FDriveLetter + FVolumeLabel, ansiCodePage())));
}

// DrawItem and WithinAction both ask this, so the link that is drawn and the area that reacts
// follow one rule. The status test matters while ScheduleRepairsOnRestart waits before it writes
// the boot entry: HandleFailure has then already set dsLockedAndSkipped with the scheduled text,
// and no link may offer the same thing again.
bool TSectorionDiskDriveItem::OffersRepairLink() const {
  return (State == S::dsLockedAndSkipped || State == S::dsFailed ||
          State == S::dsNeedsRepairScheduled) &&
         Status != kScheduledByTool;
}

// Draws one column per call and leaves results behind for other methods: the extra height of each
// column's wrapped text for GetHeight and the link areas for WithinAction. Those two therefore
// answer from the last drawing.
void TSectorionDiskDriveItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                       const TItemRect& /*textRect*/, bool /*fullWidth*/,
                                       int32_t column) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  font.Style = 0;
  // A selected row loses its highlight while its collection draws as unfocused; a row without a
  // collection counts as focused.
  const bool highlight = GetSelected() && !(Collection() && Collection()->DrawingAsUnfocused());
  font.Color = highlight ? kItemHighlightText : kWindowText;
  TItemRect cell{itemRect.Left + kTextOffset, itemRect.Top + kTextOffset, itemRect.Right,
                 itemRect.Bottom};
  // Draws a text wrapped into the cell and answers its extra height over one line.
  auto draw = [&canvas](const std::string& text, TItemRect rect) {
    // The measuring call works on a copy because CalcRect changes the rectangle it is given; the
    // real drawing needs the full cell.
    TItemRect measured = rect;
    const int32_t height =
        canvas.DrawText(text, measured, drawtext::WordBreak | drawtext::CalcRect);
    canvas.DrawText(text, rect, drawtext::WordBreak);
    const int32_t line = canvas.TextExtent("Ag").cy;
    // With lines of 13 pixels, a text wrapped to three lines measures 39 and gives 26 extra; a
    // single line gives 0. The lower bound keeps an empty text from giving a negative height.
    return std::max(0, height - line);
  };
  // Draws an underlined text and stores its area relative to the row's corner, so the area stays
  // valid when the row is drawn at another place. Colour and style are put back afterwards, since
  // the font belongs to the canvas and later drawing uses it.
  auto link = [&](const char* text, int32_t top, TItemRect& where) {
    const TItemColor color = font.Color;
    const uint8_t style = font.Style;
    font.Color = highlight ? kItemHighlightText : kItemLinkColor;
    font.Style = fontstyle::Underline;
    canvas.TextOut(cell.Left, top, text);
    const TItemSize size = canvas.TextExtent(text);
    where = {cell.Left - itemRect.Left, top - itemRect.Top, cell.Left - itemRect.Left + size.cx,
             top - itemRect.Top + size.cy};
    font.Color = color;
    font.Style = style;
  };

  switch (column) {
    case 0: {
      // A blank label shows as "Local Disk", for example "Local Disk (C:\)".
      const std::string label =
          platform::trimText(FVolumeLabel).empty() ? "Local Disk" : FVolumeLabel;
      FWordWrapAdjCol0 = draw(label + " (" + FDriveLetter + ")", cell);
      break;
    }
    case 1:
      FWordWrapAdjCol1 = draw(TestDescription, cell);
      break;
    case 2: {
      // Drawing shows the row as it is: it changes no state.
      FRepairRect = kNoActionRect;
      // Both areas are cleared before the state is looked at; otherwise a link drawn for an
      // earlier state would keep its area after it is gone.
      FCancelRepairRect = kNoActionRect;
      if (OffersRepairLink()) {
        FWordWrapAdjCol2 = draw(Status, cell);
        // The status must be drawn first, as its wrap height places the link: with 13 extra pixels
        // the link starts 4 + 13 + 20 = 37 pixels below the row's top.
        link(kRepairLink, cell.Top + FWordWrapAdjCol2 + kLinkOffset, FRepairRect);
      } else if (State == S::dsRepairScheduled) {
        // The row's own status is shown when the tool made the schedule itself; otherwise the
        // general text stands in for it.
        const std::string status =
            WasInternalRepairSchedule ? Status : "Analysis on next restart is scheduled";
        FWordWrapAdjCol2 = draw(status, cell);
        link(kCancelLink, cell.Top + FWordWrapAdjCol2 + kLinkOffset, FCancelRepairRect);
      } else {
        // An unchecked row does not show its Status: after ResetStatus has set it to "Skipped" the
        // cell reads "Not tested".
        const bool checked = const_cast<TSectorionDiskDriveItem*>(this)->GetChecked();
        const char* fallback = State == S::dsComplete ? "Complete" : "Not tested";
        FWordWrapAdjCol2 = draw(checked ? Status : fallback, cell);
      }
      break;
    }
    default:
      break;
  }
}

// Images exist in the first column alone. Image list 1 holds the state images; for another list
// the answer is image 0.
int32_t TSectorionDiskDriveItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (column != 0) return -1;
  return imageListNo == 1 ? DriveStateImageIndex(State) : 0;
}

// The column with the most wrapped text decides: extra heights of 0, 13 and 26 give 46. The value
// follows the last drawing, so a changed text counts after the row is drawn again.
int32_t TSectorionDiskDriveItem::GetHeight() {
  return std::max({FWordWrapAdjCol0, FWordWrapAdjCol1, FWordWrapAdjCol2}) + 20;
}

// Action 0 is the repair link and action 1 the cancel link, both in the status column. The state
// is tested again here because it may have changed since the areas were stored. The areas are
// relative to the row's corner.
TItemRect TSectorionDiskDriveItem::WithinAction(IItemCanvas& /*canvas*/,
                                                const TItemRect& /*itemRect*/, int32_t actionNo,
                                                int32_t column) {
  if (column == 2 && actionNo == 0 && OffersRepairLink()) return FRepairRect;
  if (column == 2 && actionNo == 1 && State == S::dsRepairScheduled) return FCancelRepairRect;
  return kNoActionRect;
}

// ---- TSectorionDiskDrives --------------------------------------------------------------------

TSectorionDiskDrives::TSectorionDiskDrives()
    : TtalvoExtendedItems(ItemClass<TSectorionDiskDriveItem>()) {}

std::string TSectorionDiskDrives::GetColumnName(int32_t column) {
  static const char* const kNames[] = {"Drive", "Test Description", "Status"};
  return column >= 0 && column < 3 ? kNames[column] : std::string();
}

// Read as bits, 679 is 165 with 512 and 2 added; the status column, which carries the links, is
// the one that gets them.
TtalvoCellKindSet TSectorionDiskDrives::GetColumnType(int32_t column) {
  return column == 2 ? 679 : 165;
}

int32_t TSectorionDiskDrives::GetColumnWidth(int32_t column) {
  static const int32_t kWidths[] = {24, 26, 47};
  return column >= 0 && column < 3 ? kWidths[column] : 0;
}

// Compares the exact root text, case included: "c:\" or "C:" does not find a row stored as "C:\".
// With duplicates the first row is the answer.
int32_t TSectorionDiskDrives::IndexOf(std::string_view drive) {
  for (int32_t i = 0; i < Count(); ++i) {
    if (Items(i)->DriveLetter() == drive) return i;
  }
  return -1;
}

// Answers null for a drive that has no row; Load relies on this to pass over stored drives that
// are not present.
TSectorionDiskDriveItem* TSectorionDiskDrives::ItemsByDriveLetter(std::string_view drive) {
  const int32_t i = IndexOf(drive);
  return i < 0 ? nullptr : Items(i);
}

void TSectorionDiskDrives::SetItemByDriveLetter(std::string_view drive,
                                                const TSectorionDiskDriveItem& value) {
  Items(IndexOf(drive))->Assign(value);
}

// Prepares the rows for a run: checked ones become pending, the others skipped.
void TSectorionDiskDrives::ResetStatus() {
  for (int32_t i = 0; i < Count(); ++i) {
    TSectorionDiskDriveItem& row = *Items(i);
    row.TestDescription.clear();
    // State and status are saved before they are overwritten. HandleComplete and HandleFailure
    // read the saved state to see whether a boot-time check was already scheduled, and
    // RestorePrevious puts both back.
    row.PreviousState = row.State;
    row.PreviousStatus = row.Status;
    if (row.GetChecked()) {
      row.State = S::dsPending;
      row.Status = "Pending";
    } else if (row.State != S::dsRepairScheduled) {
      // An unchecked row with a scheduled repair keeps its state, since its entry for the next
      // restart still stands and the cancel link must stay available.
      row.State = S::dsSkipped;
      row.Status = "Skipped";
    }
  }
}

namespace {

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};
// The position in this table is the field index that the switches in GetFieldValue and
// SetFieldValue use, so a moved or inserted entry needs the same change in both. The last one,
// index 10, is handled by their default branches.
constexpr FieldDef kFields[] = {
    {"DriveLetter", TFieldType::ftWideString, 6},
    {"LastTestDate", TFieldType::ftDateTime, 8},
    {"LastTestProblemsFound", TFieldType::ftInteger, 4},
    {"LastTestProblemsFixed", TFieldType::ftInteger, 4},
    {"TestDescription", TFieldType::ftWideString, 128},
    {"PreviousState", TFieldType::ftInteger, 4},
    {"PreviousStatus", TFieldType::ftWideString, 128},
    {"State", TFieldType::ftInteger, 4},
    {"Status", TFieldType::ftWideString, 128},
    {"GroupID", TFieldType::ftInteger, 4},
    {"ItemID", TFieldType::ftWideString, 64},
};

// Valid indexes are 0 to 10. RaiseFieldIndexOutOfBounds must not return, because the table is read
// right after it.
const FieldDef& field(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(std::size(kFields))) {
    RaiseFieldIndexOutOfBounds(index);
  }
  return kFields[index];
}

// Turns a stored number into a state, with dsNone for anything outside 0 to 11. The test comes
// before the cast because the enumeration is one byte wide: 263 would otherwise turn into 7,
// dsComplete. A state added after the last one needs a new upper bound here.
TDriveState stateOf(int64_t ordinal) {
  if (ordinal < 0 || ordinal > static_cast<int64_t>(S::dsCancelledWithRepairScheduled)) {
    return S::dsNone;
  }
  return static_cast<TDriveState>(ordinal);
}

// A double is taken as it is, with its time of day; another kind goes through VarToInt and so
// yields a whole number.
double dateOf(const TtalvoVariant& value) {
  if (const double* d = std::get_if<double>(&value)) return *d;
  return static_cast<double>(VarToInt(value));
}

}  // namespace

std::string TSectorionDiskDrives::GetFieldName(int32_t index) { return field(index).name; }
TFieldType TSectorionDiskDrives::GetFieldType(int32_t index) { return field(index).type; }
int32_t TSectorionDiskDrives::GetFieldSize(int32_t index) { return field(index).size; }

// The current record number is -1 in an empty list or before the first row, so both field
// accessors pass through this check before they touch a row.
TSectorionDiskDriveItem& TSectorionDiskDrives::Current() {
  if (fCurrentRecordNo < 0 || fCurrentRecordNo >= Count()) {
    RaiseCurrentItemOutOfBounds(fCurrentRecordNo);
  }
  return *Items(fCurrentRecordNo);
}

TtalvoVariant TSectorionDiskDrives::GetFieldValue(int32_t index) {
  // Called for its range check; the result is not needed. After it the default branch can stand
  // for index 10 alone.
  field(index);
  TSectorionDiskDriveItem& row = Current();
  switch (index) {
    case 0:
      return row.DriveLetter();
    case 1:
      return row.LastTestDate;
    case 2:
      return static_cast<int64_t>(row.LastTestProblemsFound);
    case 3:
      return static_cast<int64_t>(row.LastTestProblemsFixed);
    case 4:
      return row.TestDescription;
    case 5:
      return static_cast<int64_t>(row.PreviousState);
    case 6:
      return row.PreviousStatus;
    case 7:
      return static_cast<int64_t>(row.State);
    case 8:
      return row.Status;
    case 9:
      return static_cast<int64_t>(row.GroupID());
    default:
      return row.Hash();
  }
}

void TSectorionDiskDrives::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  field(index);
  TSectorionDiskDriveItem& row = Current();
  switch (index) {
    case 0:
      // Goes through the setter, so loading a stored letter also reads the label and sizes of the
      // volume as it is now.
      row.SetDriveLetter(VarToStr(value));
      break;
    case 1:
      row.LastTestDate = dateOf(value);
      break;
    case 2:
      row.LastTestProblemsFound = static_cast<int32_t>(VarToInt(value));
      break;
    case 3:
      row.LastTestProblemsFixed = static_cast<int32_t>(VarToInt(value));
      break;
    case 4:
      row.TestDescription = VarToStr(value);
      break;
    case 5:
      // Stored numbers pass through stateOf, so an unknown one becomes dsNone.
      row.PreviousState = stateOf(VarToInt(value));
      break;
    case 6:
      row.PreviousStatus = VarToStr(value);
      break;
    case 7:
      row.State = stateOf(VarToInt(value));
      break;
    case 8:
      row.Status = VarToStr(value);
      break;
    case 9:
      row.SetGroupID(static_cast<int32_t>(VarToInt(value)));
      break;
    default:
      break;  // the key is the row's own hash
  }
}

void TSectorionDiskDrives::SetCurrentRecordNo(int32_t value) {
  // The end flag is taken from the requested number before it is clamped. With 3 rows a request
  // for 3 sets the flag and stays on row 2; in an empty list a request for 0 sets it and gives -1.
  fEof = value >= Count();
  fCurrentRecordNo = std::clamp(value, -1, Count() - 1);
}

// The new row becomes the current one, so the SetFieldValue calls that follow fill it.
void TSectorionDiskDrives::AppendRecord() {
  Add();
  SetCurrentRecordNo(Count() - 1);
}

// ---- TSectorionToolOptions -------------------------------------------------------------------

namespace {

// Starts with a backslash because it is appended directly to the options key. Load and Save share
// these names; changing one loses the values already stored under it.
constexpr std::string_view kDiskDrives = "\\Disk Drives";
constexpr std::string_view kFullScan = "Perform full surface scan";
constexpr std::string_view kAutoFix = "Automatically fix problems";

}  // namespace

// The fixed drives present now decide which rows exist; the registry merely fills in their
// settings. A stored drive that is absent gets no row, and the next Save drops its entry.
void TSectorionToolOptions::Load() {
  std::vector<std::string> roots;
  GetDrivesOfTypes(&roots, {platform::DriveType::Fixed}, true);
  FDiskDrives.Clear();
  for (const std::string& root : roots) {
    std::error_code ec;
    auto info = platform::volumeInformation(root, ec);
    // A drive whose volume cannot be read or names no file system gets no row.
    if (!info || info->fileSystem.empty()) continue;
    TSectorionDiskDriveItem* row = FDiskDrives.Add();
    row->SetDriveLetter(root);
    // A drive without a stored entry stays checked, so a newly added disk is tested by default.
    row->SetChecked(true);
  }

  const std::string drivesKey = FOptionsKey + std::string(kDiskDrives);
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  std::vector<std::string> names;
  // The subkey names are collected first and the key is closed; the loop below reads each entry by
  // its full path.
  if (reg.OpenKey(drivesKey, true)) {
    reg.GetKeyNames(names);
    reg.CloseKey();
  }
  for (const std::string& name : names) {
    const std::string key = drivesKey + "\\" + name;
    if (!RegistryValueExists(HKEY_CURRENT_USER, key, "Drive Letter", false)) continue;
    std::string drive;
    ReadRegistryString(key, "Drive Letter", HKEY_CURRENT_USER, drive, false, "");
    // The match goes by the stored letter and not by the subkey's name, since a name such as
    // "Drive #2" is just the row's position at the last Save.
    TSectorionDiskDriveItem* row = FDiskDrives.ItemsByDriveLetter(drive);
    if (row == nullptr) continue;
    row->SetChecked(true);
    row->SetChecked(ReadRegistryBool(key, "Checked", HKEY_CURRENT_USER, false, true));
    row->LastTestDate =
        ReadRegistryDateTime(key, "Last test date", HKEY_CURRENT_USER, false, row->LastTestDate);
    row->LastTestProblemsFound =
        ReadRegistryInteger(key, "Last test result: Problems found", HKEY_CURRENT_USER, false,
                            row->LastTestProblemsFound);
    row->LastTestProblemsFixed =
        ReadRegistryInteger(key, "Last test result: Problems fixed", HKEY_CURRENT_USER, false,
                            row->LastTestProblemsFixed);
  }

  if (reg.OpenKey(FOptionsKey, true)) reg.CloseKey();
  PerformFullSurfaceScan =
      ReadRegistryBool(FOptionsKey, kFullScan, HKEY_CURRENT_USER, false, false);
  AutomaticallyFixProblems =
      ReadRegistryBool(FOptionsKey, kAutoFix, HKEY_CURRENT_USER, false, true);
}

// Writes the rows as they stand, so Load must have run before: with an empty list the stored drive
// entries would be deleted and nothing put in their place.
void TSectorionToolOptions::Save() {
  const std::string drivesKey = FOptionsKey + std::string(kDiskDrives);
  // The old entries go first because the keys are numbered: after a change from 3 drives to 2,
  // "Drive #3" would otherwise remain and be read again.
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", drivesKey);
  for (int32_t i = 0; i < FDiskDrives.Count(); ++i) {
    TSectorionDiskDriveItem& row = *FDiskDrives.Items(i);
    const std::string key = drivesKey + "\\Drive #" + std::to_string(i + 1);
    WriteRegistryBool(key, "Checked", row.GetChecked(), false, HKEY_CURRENT_USER);
    WriteRegistryString(key, "Drive Letter", row.DriveLetter(), false, HKEY_CURRENT_USER);
    WriteRegistryDateTime(key, "Last test date", HKEY_CURRENT_USER, false, row.LastTestDate);
    WriteRegistryInteger(key, "Last test result: Problems found", row.LastTestProblemsFound, false,
                         HKEY_CURRENT_USER);
    WriteRegistryInteger(key, "Last test result: Problems fixed", row.LastTestProblemsFixed, false,
                         HKEY_CURRENT_USER);
  }
  WriteRegistryBool(FOptionsKey, kFullScan, PerformFullSurfaceScan, false, HKEY_CURRENT_USER);
  WriteRegistryBool(FOptionsKey, kAutoFix, AutomaticallyFixProblems, false, HKEY_CURRENT_USER);
}

// Counts the rows whose state is among the given ones; a row counts once.
int32_t TSectorionToolOptions::countOf(std::initializer_list<TDriveState> states) {
  int32_t n = 0;
  for (int32_t i = 0; i < FDiskDrives.Count(); ++i) {
    if (std::find(states.begin(), states.end(), FDiskDrives.Items(i)->State) != states.end()) ++n;
  }
  return n;
}

// Joins the root texts in row order, such as "C:\, D:\", and is empty when no row matches.
std::string TSectorionToolOptions::listOf(std::initializer_list<TDriveState> states) {
  std::string list;
  for (int32_t i = 0; i < FDiskDrives.Count(); ++i) {
    TSectorionDiskDriveItem& row = *FDiskDrives.Items(i);
    if (std::find(states.begin(), states.end(), row.State) == states.end()) continue;
    if (!list.empty()) list += ", ";
    list += row.DriveLetter();
  }
  return list;
}

int32_t TSectorionToolOptions::FailedDrivesCount() { return countOf({S::dsFailed}); }
std::string TSectorionToolOptions::FailedDrivesList() { return listOf({S::dsFailed}); }
// Scheduled drives and those that need a schedule count as locked too, so this overlaps the two
// schedule counts below and must not be added to them.
int32_t TSectorionToolOptions::LockedDrivesCount() {
  return countOf({S::dsLockedAndSkipped, S::dsNeedsRepairScheduled, S::dsRepairScheduled});
}
std::string TSectorionToolOptions::LockedDrivesList() {
  // Must name the same states as LockedDrivesCount, or the count and the list disagree.
  return listOf({S::dsLockedAndSkipped, S::dsNeedsRepairScheduled, S::dsRepairScheduled});
}
int32_t TSectorionToolOptions::RepairedDrivesCount() { return countOf({S::dsRepaired}); }
std::string TSectorionToolOptions::RepairedDrivesList() { return listOf({S::dsRepaired}); }
int32_t TSectorionToolOptions::RepairScheduledDrivesCount() {
  return countOf({S::dsRepairScheduled});
}
std::string TSectorionToolOptions::RepairScheduledDrivesList() {
  return listOf({S::dsRepairScheduled});
}
int32_t TSectorionToolOptions::RepairNeedsScheduledDrivesCount() {
  return countOf({S::dsNeedsRepairScheduled});
}
std::string TSectorionToolOptions::RepairNeedsScheduledDrivesList() {
  return listOf({S::dsNeedsRepairScheduled});
}

// ---- Statistics ------------------------------------------------------------------------------

void TToolDBStatItemSectorion::Assign(const TToolDBStatItemBase& source) {
  // The base part is copied from whatever kind of record is given; the drive's own fields follow
  // when the source is of this type.
  TToolDBStatItemBase::Assign(source);
  if (const auto* other = dynamic_cast<const TToolDBStatItemSectorion*>(&source)) {
    DriveLetter = other->DriveLetter;
    State = other->State;
  }
}

// The base collection gets a function that makes this record type, which is what lets Record cast
// the items back to it.
TSectorionToolDBStatistics::TSectorionToolDBStatistics()
    : TToolDBStatisticsCollection([] { return std::make_unique<TToolDBStatItemSectorion>(); },
                                  "Sectorion") {}

// Setting the same count again does nothing, so SetRepack is called for a real change alone.
void TSectorionToolDBStatistics::SetFailedDrivesCount(int32_t value) {
  if (value == fFailedDrivesCount) return;
  fFailedDrivesCount = value;
  SetRepack();
}

// The count is written as a text child beside what the base writes, and LoadFromXMLNode reads it
// back under the same name.
void TSectorionToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::SaveToXMLNode(root);
  root.append_child("FailedDrivesCount")
      .append_child(pugi::node_pcdata)
      .set_value(std::to_string(fFailedDrivesCount).c_str());
}

void TSectorionToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::LoadFromXMLNode(root);
  std::string text;
  // A missing or blank element leaves the count as it is. The field is set directly, so loading
  // does not call SetRepack through the setter.
  if (GetXMLChildText(root, "FailedDrivesCount", text) && !platform::trimText(text).empty()) {
    fFailedDrivesCount = std::stoi(std::string(platform::trimText(text)));
  }
}

// The name is tried as the count, then as a path to a record's property, then by the base. A path
// with an index out of range or another property also ends at the base. Names are compared without
// regard to case.
TtalvoVariant TSectorionToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "FailedDrivesCount")) return static_cast<int64_t>(fFailedDrivesCount);
  int32_t index = 0;
  std::string property;
  if (ParseItemPath(name, index, property)) {
    if (TToolDBStatItemSectorion* record = Record(index)) {
      if (platform::iequals(property, "DriveLetter")) return record->DriveLetter;
      if (platform::iequals(property, "State")) return static_cast<int64_t>(record->State);
    }
  }
  return TToolDBStatisticsCollection::GetPropertyByName(name);
}

// Resolves names in the same order as GetPropertyByName; a property added to one belongs in the
// other as well.
void TSectorionToolDBStatistics::SetPropertyByName(const std::string& name,
                                                   const TtalvoVariant& value) {
  if (platform::iequals(name, "FailedDrivesCount")) {
    SetFailedDrivesCount(static_cast<int32_t>(VarToInt(value)));
    return;
  }
  int32_t index = 0;
  std::string property;
  if (ParseItemPath(name, index, property)) {
    if (TToolDBStatItemSectorion* record = Record(index)) {
      if (platform::iequals(property, "DriveLetter")) {
        record->DriveLetter = VarToStr(value);
        // The record's field is written directly, so the collection has to be told here; this
        // happens even when the value is unchanged.
        SetRepack();
        return;
      }
      if (platform::iequals(property, "State")) {
        // The state is kept as its plain number, such as 6 for dsFailed.
        record->State = static_cast<int32_t>(VarToInt(value));
        SetRepack();
        return;
      }
    }
  }
  TToolDBStatisticsCollection::SetPropertyByName(name, value);
}

// Null for an index outside the collection or a record of another type; the property methods then
// fall back to the base.
TToolDBStatItemSectorion* TSectorionToolDBStatistics::Record(int32_t index) {
  if (index < 0 || index >= Collection().Count()) return nullptr;
  return dynamic_cast<TToolDBStatItemSectorion*>(Collection().Items(index));
}

}  // namespace nimbrel
