/*
 * Turns file paths into the rows and columns of the defragmenter's lists: a path given to a row is
 * split and looked up when it is set, and the grid then reads the stored results as cell texts,
 * icons and sort keys. The column number ties a list's names, kinds and widths to its rows' texts
 * and comparisons, so a column has to change in all of them together. The boot-time variants reuse
 * the path handling and lay two columns of their own over it. Rows take their check-box visibility
 * from the list that owns them.
 */
#include "tools/defrag/DefragReportItems.h"

#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemTools.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

// The Windows attribute value of a plain file, passed with the path when a row looks up its icon.
constexpr uint32_t kFileAttributeNormal = 0x80;

// Compares instead of subtracting, because a 64-bit difference need not fit the 32-bit result: 5
// GiB minus 1 GiB is 4294967296, which would be cut to 0 and read as equal.
int32_t Sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int32_t CompareCaseless(std::string_view a, std::string_view b) {
  const int c = platform::icompare(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string DefragObjectTypeName(TDefragObjectType type) {
  switch (type) {
    case TDefragObjectType::dotNone:
      return "dotNone";
    case TDefragObjectType::dotAnalyzing:
      return "dotAnalyzing";
    case TDefragObjectType::dotPermanent:
      return "dotPermanent";
    case TDefragObjectType::dotSinglePass:
      return "dotSinglePass";
  }
  return "dotNone";
}

// Ignores case and leaves type untouched when no name matches. A new enumerator has to be added to
// this list as well as to the switch above.
bool DefragObjectTypeFromName(std::string_view name, TDefragObjectType& type) {
  for (TDefragObjectType t : {TDefragObjectType::dotNone, TDefragObjectType::dotAnalyzing,
                              TDefragObjectType::dotPermanent, TDefragObjectType::dotSinglePass})
    if (platform::iequals(name, DefragObjectTypeName(t))) {
      type = t;
      return true;
    }
  return false;
}

// ---- TDefragReportItem --------------------------------------------------------------------------

TDefragReportItem::TDefragReportItem(TtalvoItemsFound* collection)
    : TtalvoExtendedItem(collection) {}

// A row added later follows the list's current setting here; under an owner of another class its
// check box is hidden.
void TDefragReportItem::Created() {
  TtalvoExtendedItem::Created();
  const auto* list = dynamic_cast<TDefragReportItems*>(Collection());
  SetCheckVisible(list != nullptr && list->ShowCheckboxes());
}

// Only the path and the two fragment values are copied; SetFileName derives the rest again, so the
// size is the one the disk reports now. A source of another class gives just its base part.
void TDefragReportItem::Assign(const TtalvoItemFound& source) {
  TtalvoExtendedItem::Assign(source);
  const auto* other = dynamic_cast<const TDefragReportItem*>(&source);
  if (other == nullptr) return;
  SetFileName(other->FFileName);
  FragCount = other->FragCount;
  FragPct = other->FragPct;
}

// Splits at the last separator of either kind: "C:\Data\a.txt" gives "a.txt" and "C:\Data\".
// Without a separator the whole value is the name and the folder stays empty.
void TDefragReportItem::SetFileName(const std::string& value) {
  FFileName = value;
  FImageIndexOfFile = GetFileIconIndexByAttributes(value, kFileAttributeNormal);
  FFileType = GetFileTypeName(value, true);
  const size_t slash = value.find_last_of("\\/");
  FShortFileName = slash == std::string::npos ? value : value.substr(slash + 1);
  FDirectory = slash == std::string::npos ? std::string() : value.substr(0, slash + 1);
  if (!FDirectory.empty() && FDirectory.back() == '/') FDirectory.back() = '\\';
  SetFileSizeInteger(static_cast<int64_t>(GetFileSize64(value)));
}

// Number and text are set together because column 3 shows the text but sorts by the number.
void TDefragReportItem::SetFileSizeInteger(int64_t value) {
  FFileSize = value;
  FFileSizeStr = FormatByteSize(2, value);
}

std::string TDefragReportItem::GetTextData(int32_t column) {
  switch (column) {
    case 0:
      return FShortFileName;
    case 1:
      return FDirectory;
    case 2:
      return FFileType;
    case 3:
      return FFileSizeStr;
    case 4:
      return std::to_string(FragCount);
    case 5:
      return std::to_string(FragPct) + "%";
    default:
      return {};
  }
}

int32_t TDefragReportItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (column != 0 || imageListNo != 0) return -1;
  // -1 means no icon was found by attributes, so the path itself is looked up on first need and
  // the result kept.
  if (FImageIndexOfFile == -1) FImageIndexOfFile = GetFileIconIndex(FFileName);
  return FImageIndexOfFile;
}

void TDefragReportItem::CustomizeFont(IItemCanvas& canvas, int32_t /*column*/) {
  TItemFont& f = canvas.Font();
  f.Name = "Tahoma";
  f.Size = 8;
  f.Style = 0;
}

// A row of another class, or an unknown column, compares as equal.
int32_t TDefragReportItem::DoCompare(TtalvoItemFound& with, int32_t column) {
  auto* other = dynamic_cast<TDefragReportItem*>(&with);
  if (other == nullptr) return 0;
  switch (column) {
    case 0:
      return CompareCaseless(FShortFileName, other->FShortFileName);
    case 1:
      return CompareCaseless(FDirectory, other->FDirectory);
    case 2:
      return CompareCaseless(FFileType, other->FFileType);
    case 3:
      return Sign(FFileSize, other->FFileSize);
    case 4:
      return Sign(FragCount, other->FragCount);
    case 5:
      return Sign(FragPct, other->FragPct);
    default:
      return 0;
  }
}

// ---- TDefragReportItems -------------------------------------------------------------------------

TDefragReportItems::TDefragReportItems(TItemFactory itemClass)
    : TtalvoExtendedItems(std::move(itemClass)) {}

TDefragReportItem* TDefragReportItems::Add() {
  return ItemAs<TDefragReportItem>(TtalvoItemsFound::Add());
}

TDefragReportItem* TDefragReportItems::Insert(int32_t index) {
  return ItemAs<TDefragReportItem>(TtalvoItemsFound::Insert(index));
}

TDefragReportItem* TDefragReportItems::GetItem(int32_t index) {
  return dynamic_cast<TDefragReportItem*>(Items(index));
}

void TDefragReportItems::SetItem(int32_t index, const TDefragReportItem& value) {
  if (TDefragReportItem* item = GetItem(index)) item->Assign(value);
}

// Rows are touched only when the value changes; rows added afterwards read it in Created.
void TDefragReportItems::SetShowCheckboxes(bool value) {
  if (value == FShowCheckboxes) return;
  FShowCheckboxes = value;
  for (int32_t i = 0; i < Count(); ++i) {
    Items(i)->SetCheckVisible(value);
    Items(i)->DoItemChangedVisual();
  }
}

std::string TDefragReportItems::GetColumnName(int32_t column) {
  static const char* const kNames[] = {"File", "Folder", "Type", "Size", "Fragments", "Frag %"};
  return column >= 0 && column < 6 ? kNames[column] : std::string();
}

TtalvoCellKindSet TDefragReportItems::GetColumnType(int32_t column) {
  // 750: the width is a percentage of the grid's client width; 622: pixels.
  return column >= 0 && column <= 2 ? 750 : 622;
}

// The first three are percentages and the rest pixels, as GetColumnType says: a grid 1000 wide
// gives 650 + 200 = 850 pixels.
int32_t TDefragReportItems::GetColumnWidth(int32_t column) {
  static const int32_t kWidths[] = {20, 30, 15, 70, 75, 55};
  return column >= 0 && column < 6 ? kWidths[column] : 100;
}

int32_t TDefragReportItems::GetItemHeight(int32_t level, int32_t indexParent, int32_t index) {
  if (index < 0 || index >= Count()) return 18;
  return TtalvoExtendedItems::GetItemHeight(level, indexParent, index);
}

// ---- TDefragBootTimeItem(s) ---------------------------------------------------------------------

void TDefragBootTimeItem::SetChecked(bool value) {
  TDefragReportItem::SetChecked(value);
  IsEnabled = value;
}

// Column 0 shows the full path here, where the report lists show the short name.
std::string TDefragBootTimeItem::GetTextData(int32_t column) {
  if (column == 0) return FileName();
  if (column != 1) return {};
  switch (DefragType) {
    case TDefragObjectType::dotNone:
      return "None";
    case TDefragObjectType::dotAnalyzing:
      return "[Analyzing...]";
    case TDefragObjectType::dotPermanent:
      return "Always";
    case TDefragObjectType::dotSinglePass:
      return "Once";
  }
  return {};
}

int32_t TDefragBootTimeItem::DoCompare(TtalvoItemFound& with, int32_t column) {
  auto* other = dynamic_cast<TDefragBootTimeItem*>(&with);
  if (other == nullptr) return 0;
  if (column == 0) {
    const int c =
        platform::toLowerAscii(FileName()).compare(platform::toLowerAscii(other->FileName()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Negated, so an ascending sort puts the higher enumerator value first.
  if (column == 1) return -Sign(static_cast<int>(DefragType), static_cast<int>(other->DefragType));
  return 0;
}

TDefragBootTimeItem* TDefragBootTimeItems::Add() {
  return ItemAs<TDefragBootTimeItem>(TtalvoItemsFound::Add());
}

TDefragBootTimeItem* TDefragBootTimeItems::Insert(int32_t index) {
  return ItemAs<TDefragBootTimeItem>(TtalvoItemsFound::Insert(index));
}

TDefragBootTimeItem* TDefragBootTimeItems::GetItem(int32_t index) {
  return dynamic_cast<TDefragBootTimeItem*>(Items(index));
}

// Assign knows nothing of the three boot-time fields, so they are copied here one by one.
void TDefragBootTimeItems::SetItem(int32_t index, const TDefragBootTimeItem& value) {
  if (TDefragBootTimeItem* item = GetItem(index)) {
    item->Assign(value);
    item->DefragType = value.DefragType;
    item->IsEnabled = value.IsEnabled;
    item->SysFileType = value.SysFileType;
  }
}

std::string TDefragBootTimeItems::GetColumnName(int32_t column) {
  return column == 0 ? "Filename" : (column == 1 ? "Frequency" : std::string());
}

TtalvoCellKindSet TDefragBootTimeItems::GetColumnType(int32_t /*column*/) { return 750; }

int32_t TDefragBootTimeItems::GetColumnWidth(int32_t column) { return column == 0 ? 90 : 10; }

}  // namespace nimbrel
