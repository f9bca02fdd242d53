// The per-test report rows of the registry cleaner: one row per test with its state text and
// colour, state image, a line of counts and the numbers of problems found, repaired and failed,
// as the scan and repair report shows them. The tool fills the texts and counts.
#pragma once

#include <cstdint>
#include <string>

#include "tools/registry/talvoRegistryTests.h"

namespace nimbrel {

//! The system window-text colour (COLOR_WINDOWTEXT) and the named colours of the state texts.
constexpr TItemColor kClWindowText = static_cast<TItemColor>(0xFF000008u);
constexpr TItemColor kClRed = 0x0000FF;
constexpr TItemColor kClBlue = 0xFF0000;
constexpr TItemColor kClGreen = 0x008000;

class TtalvoRegistryReportItem : public TtalvoExtendedItem {
 public:
  explicit TtalvoRegistryReportItem(TtalvoItemsFound* collection)
      : TtalvoExtendedItem(collection) {}

  bool Repaired = false;
  int32_t ProblemsCount = 0;
  int32_t RepairedCount = 0;
  std::string State;
  TItemColor Color = kClWindowText;
  TtalvoRegistryTest* RefTestObject = nullptr;  //!< not owned
  int32_t TestStateImageIndex = 0;
  std::string InfoText;
  int32_t FailedCount = 0;

  //! Copies Repaired, ProblemsCount, State, Color and RefTestObject from another report row,
  //! then the base fields.
  void Assign(const TtalvoItemFound& source) override;
  std::string GetTextData(int32_t /*column*/) override { return " "; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override;
  int32_t GetVerticalAlignment() override { return 12; }
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;

 private:
  uint32_t FWordWrapAdjCol0 = 0;
  uint32_t FWordWrapAdjCol1 = 0;
};

class TtalvoRegistryReportItems : public TtalvoExtendedItems {
 public:
  TtalvoRegistryReportItems() : TtalvoExtendedItems(ItemClass<TtalvoRegistryReportItem>()) {}

  TtalvoRegistryReportItem* Add() {
    return ItemAs<TtalvoRegistryReportItem>(TtalvoItemsFound::Add());
  }
  TtalvoRegistryReportItem* Items(int32_t index) {
    return ItemAs<TtalvoRegistryReportItem>(TtalvoItemsFound::Items(index));
  }
  //! One row per test, in list order (nothing for nullptr).
  void FillWithTests(TtalvoRegistryCleanerTests* tests);
  int32_t TotalProblemsCount();

  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 63 : 34; }
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 750; }
  bool GetColumnClickable(int32_t /*column*/) override { return false; }
  bool voAutoSpanColumns() override { return true; }
  bool voAutoSizeColumns() override { return true; }
  bool voCheckSupport() override { return false; }
  bool voFullRowSelection() override { return true; }
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;
};

}  // namespace nimbrel
