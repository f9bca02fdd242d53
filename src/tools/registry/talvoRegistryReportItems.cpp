#include "tools/registry/talvoRegistryReportItems.h"

#include <algorithm>

#include "helpers/talvologgingtools.h"

namespace nimbrel {

void TtalvoRegistryReportItem::Assign(const TtalvoItemFound& source) {
  if (const auto* other = dynamic_cast<const TtalvoRegistryReportItem*>(&source)) {
    Repaired = other->Repaired;
    ProblemsCount = other->ProblemsCount;
    State = other->State;
    Color = other->Color;
    RefTestObject = other->RefTestObject;
  }
  TtalvoExtendedItem::Assign(source);
}

int32_t TtalvoRegistryReportItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (RefTestObject == nullptr) {
    Assert(false, "Assertion failure");
    return -1;
  }
  if (column == 0 && imageListNo == 0) return RefTestObject->TestIndex();
  if (column == 0 && imageListNo == 1) {
    switch (RefTestObject->Status()) {
      case TTestStatus::tsTesting:
      case TTestStatus::tsRepairing:
        return 3;
      case TTestStatus::tsCompleted:
        return 2;
      default:
        return 0;
    }
  }
  if (column == 1 && imageListNo == 1) return TestStateImageIndex;
  return TtalvoExtendedItem::GetImageIndex(column, imageListNo);
}

int32_t TtalvoRegistryReportItem::GetHeight() {
  return static_cast<int32_t>(std::max(FWordWrapAdjCol0, FWordWrapAdjCol1)) + 24;
}

void TtalvoRegistryReportItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                        const TItemRect& textRect, bool /*fullWidth*/,
                                        int32_t column) {
  if (column != 0 && column != 1) return;
  auto* list = Collection();
  const bool highlight = GetSelected() && !(list && list->DrawingAsUnfocused());
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Color = highlight ? kItemHighlightText : kClWindowText;
  const int32_t width = textRect.Right - textRect.Left;
  uint32_t wrapped = 0;
  auto wrap = [&](const std::string& text, int32_t less) {
    font.Size = 7;
    font.Style = 0;
    TItemRect rect{textRect.Left + 4, textRect.Top + 20, textRect.Left + width - less,
                   textRect.Top + 20};
    const int32_t height = canvas.DrawText(text, rect, drawtext::WordBreak | drawtext::CalcRect);
    canvas.DrawText(text, rect, drawtext::WordBreak);
    return static_cast<uint32_t>(std::max(height, 0));
  };
  font.Size = 8;
  font.Style = fontstyle::Bold;
  if (column == 0) {
    canvas.TextOut(textRect.Left + 4, textRect.Top + 4,
                   " " + (RefTestObject ? RefTestObject->TestName() : std::string()));
    wrapped = wrap(RefTestObject ? RefTestObject->Description() : std::string(), 10);
  } else {
    if (!highlight) font.Color = Color;
    canvas.TextOut(textRect.Left + 4, textRect.Top + 4, State);
    font.Color = highlight ? kItemHighlightText : kClWindowText;
    if (!InfoText.empty()) wrapped = wrap(InfoText, 5);
  }
  uint32_t& stored = column == 0 ? FWordWrapAdjCol0 : FWordWrapAdjCol1;
  if (stored != wrapped) {
    stored = wrapped;
    DoItemHeightVisual();
  }
}

void TtalvoRegistryReportItems::FillWithTests(TtalvoRegistryCleanerTests* tests) {
  if (tests == nullptr) return;
  BeginUpdate();
  Clear();
  for (int32_t i = 0; i < tests->Count(); ++i) {
    TtalvoRegistryCleanerTestItem* entry = tests->Items(i);
    TtalvoRegistryReportItem* row = Add();
    row->RefTestObject = entry->TestObject();
    row->SetGroupID(entry->GroupID());
  }
  EndUpdate();
}

int32_t TtalvoRegistryReportItems::TotalProblemsCount() {
  int32_t total = 0;
  for (int32_t i = 0; i < Count(); ++i) total += Items(i)->ProblemsCount;
  return total;
}

std::string TtalvoRegistryReportItems::GetColumnName(int32_t column) {
  if (column == 0) return "Test Description";
  if (column == 1) return "Status";
  return {};
}

int32_t TtalvoRegistryReportItems::GetItemHeight(int32_t level, int32_t indexParent,
                                                 int32_t index) {
  auto* row = ItemByVisualPos(level, indexParent, index);
  return row ? row->GetHeight() : 24;
}

}  // namespace nimbrel
