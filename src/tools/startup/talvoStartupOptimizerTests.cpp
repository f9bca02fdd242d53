/*
 * Builds the fixed list of search areas, paints its rows, and keeps the exclusion rows in step
 * with their check boxes. The tests constructor copies a text table into checked items. Each row
 * then measures its own description while painting and grows when the text needs more room, so row
 * height settles during paints rather than at load. For exclusions, PartialMatching lives both in
 * a field and in the row's external property: the setter writes field then property, and
 * DoItemChanged reads the property back.
 */
#include "tools/startup/talvoStartupOptimizerTests.h"

#include <array>

namespace nimbrel {

namespace {

// Pointers to string literals, copied into the items' own strings later. The table must hold
// exactly kCount texts: one too many does not compile, while one too few leaves null pointers that
// the constructor would copy from.
struct TestText {
  const char* name;
  const char* description;
};

// Resource texts of the seven search areas, in their order.
constexpr std::array<TestText, startuptest::kCount> kTests = {{
    {"Registry: Startup settings for current user",
     "Search for startup programs configured in the HKEY_CURRENT_USER area of the registry"},
    {"Registry: Startup settings for all users",
     "Search for startup programs configured in the HKEY_LOCAL_MACHINE area of the registry"},
    {"Start menu: Startup folder for current user",
     "Search for programs in the Startup folder for the current user"},
    {"Start menu: Startup folder for all users",
     "Search for programs in the Startup folder for all users"},
    {"Internet Explorer extensions",
     "Search for extensions which load automatically with Internet Explorer"},
    {"Startup libraries", "Search for DLLs which load automatically with Windows"},
    {"Services", "Search for background services which start automatically with Windows"},
}};

// The three bytes are equal, so the colour is the same grey in either RGB or BGR order.
constexpr TItemColor kDescriptionGrey = 0x5A5A5A;

}  // namespace

// ---- Search areas -----------------------------------------------------------------------------

std::string TStartupOptimizerTestItem::GetTextData(int32_t /*column*/) { return {}; }

int32_t TStartupOptimizerTestItem::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  return 0;
}

void TStartupOptimizerTestItem::CustomizeFont(IItemCanvas& canvas, int32_t column) {
  if (column != 0) return;
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  font.Style = fontstyle::Bold;
}

void TStartupOptimizerTestItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                         const TItemRect& /*textRect*/, bool /*fullWidth*/,
                                         int32_t column) {
  if (column != 0) return;
  canvas.SetTextFlags(0);  // a transparent text background
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  // The plain style is set before measuring because bold text is wider and could wrap into more
  // lines than the description really takes.
  font.Style = 0;
  font.Color = kDescriptionGrey;
  TItemRect box{itemRect.Left + 4, itemRect.Top + 22, itemRect.Right, itemRect.Bottom - 4};
  // Measuring works on a copy, so box keeps the row's full width for the real drawing below.
  TItemRect measured = box;
  const int32_t needed =
      canvas.DrawText(Description, measured, drawtext::CalcRect | drawtext::WordBreak);
  // If the text needs 26 and FDescrHeight is 15, the height becomes 26 and GetHeight answers 26 +
  // 25 = 51. Nothing is drawn in the old, too small row. The next paint measures 26 again, which
  // is no longer greater, so it draws. The height never shrinks here.
  if (needed > FDescrHeight) {
    FDescrHeight = needed;
    DoItemHeightVisual();
    return;
  }
  font.Style = fontstyle::Bold;
  font.Color = 0;
  canvas.TextOut(itemRect.Left + 4, itemRect.Top + 6, Name);
  font.Style = 0;
  font.Color = kDescriptionGrey;
  canvas.DrawText(Description, box, drawtext::WordBreak);
}

TStartupOptimizerTests::TStartupOptimizerTests()
    : TtalvoExtendedItems(ItemClass<TStartupOptimizerTestItem>()) {
  // The table's order gives each item its position, which is what the startuptest constants index:
  // the sixth text lands at 5, kLibraries.
  for (const TestText& t : kTests) {
    TStartupOptimizerTestItem* item = Add();
    item->Name = t.name;
    item->Description = t.description;
    item->SetChecked(true);
  }
}

std::string TStartupOptimizerTests::GetColumnName(int32_t column) {
  return column == 0 ? "Test" : std::string();
}

TtalvoCellKindSet TStartupOptimizerTests::GetColumnType(int32_t column) {
  return column == 0 ? 225 : 0;
}

int32_t TStartupOptimizerTests::GetColumnWidth(int32_t column) { return column == 0 ? 97 : 100; }

// ---- Exclusions -------------------------------------------------------------------------------

void TStartupOptimizerExclusionItem::SetFilePath(std::string_view path) {
  // "C:\Tools" is stored as "C:\Tools\", a path that already ends in a backslash stays as it is,
  // and an empty path becomes a single backslash.
  FFilePath = path;
  if (FFilePath.empty() || FFilePath.back() != '\\') FFilePath += '\\';
}

void TStartupOptimizerExclusionItem::SetPartialMatching(bool value) {
  if (FPartialMatching == value) return;
  FPartialMatching = value;
  SetExternalObjectProp(TtalvoVariant(value));
}

std::string TStartupOptimizerExclusionItem::GetTextData(int32_t column) {
  return column == 0 ? FileName : std::string();
}

// The property may hold a bool or a text. Only the exact text "True" counts as set, so "true"
// clears the flag; a value of another type leaves it unchanged. The base method runs last, when
// PartialMatching is already up to date.
void TStartupOptimizerExclusionItem::DoItemChanged() {
  const TtalvoVariant value = GetExternalObjectProp();
  if (const bool* checked = std::get_if<bool>(&value)) {
    FPartialMatching = *checked;
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    FPartialMatching = *text == "True";
  }
  TtalvoExtendedItem::DoItemChanged();
}

std::string TStartupOptimizerExclusions::GetColumnName(int32_t column) {
  switch (column) {
    case 0:
      return "Name";
    case 1:
      return "Partial Match";
    case 2:
      return "Exclusion Type";
    default:
      return {};
  }
}

TtalvoCellKindSet TStartupOptimizerExclusions::GetColumnType(int32_t column) {
  switch (column) {
    case 0:
      return 193;
    case 1:
      return 384;
    default:
      return 0;
  }
}

int32_t TStartupOptimizerExclusions::GetColumnWidth(int32_t column) {
  switch (column) {
    case 0:
      return 65;
    case 1:
      return 18;
    default:
      return 100;
  }
}

}  // namespace nimbrel
