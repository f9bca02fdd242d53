// The two lists of the startup optimizer's settings that the user sees: the seven search areas
// (tests) a scan walks, each with a check box, and the exclusions, programs the optimizer leaves
// alone because the user kept them on or will decide later. Both are flat result lists, so the
// options window can show them in the grid view. The settings object (talvoStartupOptimizerOptions)
// loads and saves them below its key:
//
//   Tests\Test #<n>            n = 1 .. 7 (the area's position + 1): "Checked" (DWORD 0/1), "Name"
//   Exclusions\Exclusion #<n>  n = 1 .. count: "Hash", "File Path", "File Name", "File Params",
//                              "Test Name", "Reference" (strings), "Partial Matching" (DWORD 0/1),
//                              "Exclusion Type" (DWORD: 0 kept on, 1 to be decided later)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/talvoExtendedCollections.h"

namespace nimbrel {

//! The search areas by position: the scan reads them by these numbers.
namespace startuptest {
inline constexpr int32_t kCurrentUserRegistry = 0;
inline constexpr int32_t kAllUsersRegistry = 1;
inline constexpr int32_t kCurrentUserFolder = 2;
inline constexpr int32_t kAllUsersFolder = 3;
inline constexpr int32_t kIEExtensions = 4;
inline constexpr int32_t kLibraries = 5;
inline constexpr int32_t kServices = 6;
inline constexpr int32_t kCount = 7;
}  // namespace startuptest

class TStartupOptimizerTestItem : public TtalvoExtendedItem {
 public:
  explicit TStartupOptimizerTestItem(TtalvoItemsFound* collection)
      : TtalvoExtendedItem(collection) {}

  std::string Name;
  std::string Description;
  int32_t DescrHeight() const { return FDescrHeight; }

  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return FDescrHeight + 25; }
  int32_t GetVerticalAlignment() override { return 14; }
  //! The name bold, the description below it; a description that needs more room than the row
  //! has grows the row (drawn on the next paint) instead of being drawn.
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;

 private:
  int32_t FDescrHeight = 15;
};

class TStartupOptimizerTests : public TtalvoExtendedItems {
 public:
  //! The seven areas, in their order, each checked.
  TStartupOptimizerTests();

  TStartupOptimizerTestItem* Add() {
    return static_cast<TStartupOptimizerTestItem*>(TtalvoExtendedItems::Add());
  }
  TStartupOptimizerTestItem* Insert(int32_t index) {
    return static_cast<TStartupOptimizerTestItem*>(TtalvoExtendedItems::Insert(index));
  }
  TStartupOptimizerTestItem* Items(int32_t index) {
    return static_cast<TStartupOptimizerTestItem*>(TtalvoExtendedItems::Items(index));
  }

  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool voHeaderVisible() override { return false; }
  bool voFullRowSelection() override { return true; }
  bool voHideFocusRect() override { return true; }
  //! The list is never kept in a file.
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}
};

enum class TStartupOptimizerExclusionType : uint8_t { etKeptOn, etToBeDecidedLater };

class TStartupOptimizerExclusionItem : public TtalvoExtendedItem {
 public:
  explicit TStartupOptimizerExclusionItem(TtalvoItemsFound* collection)
      : TtalvoExtendedItem(collection) {}

  std::string Hash;
  std::string FileName;
  std::string FileParams;
  std::string TestName;
  std::string Reference;
  TStartupOptimizerExclusionType ExclusionType = TStartupOptimizerExclusionType::etKeptOn;

  const std::string& FilePath() const { return FFilePath; }
  //! Stored with a trailing backslash.
  void SetFilePath(std::string_view path);
  bool PartialMatching() const { return FPartialMatching; }
  //! Stores the value and shows it in the row's check box.
  void SetPartialMatching(bool value);

  std::string GetTextData(int32_t column) override;
  int32_t GetHeight() override { return 18; }
  //! A change of the row's check box becomes PartialMatching.
  void DoItemChanged() override;

 private:
  std::string FFilePath;
  bool FPartialMatching = false;
};

class TStartupOptimizerExclusions : public TtalvoExtendedItems {
 public:
  TStartupOptimizerExclusions()
      : TtalvoExtendedItems(ItemClass<TStartupOptimizerExclusionItem>()) {}

  TStartupOptimizerExclusionItem* Add() {
    return static_cast<TStartupOptimizerExclusionItem*>(TtalvoExtendedItems::Add());
  }
  TStartupOptimizerExclusionItem* Insert(int32_t index) {
    return static_cast<TStartupOptimizerExclusionItem*>(TtalvoExtendedItems::Insert(index));
  }
  TStartupOptimizerExclusionItem* Items(int32_t index) {
    return static_cast<TStartupOptimizerExclusionItem*>(TtalvoExtendedItems::Items(index));
  }

  int32_t GetColumnCount() override { return 2; }
  //! "Name", "Partial Match", and "Exclusion Type" for column 2, which is not shown.
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool voCheckSupport() override { return false; }
  bool voFullRowSelection() override { return true; }
};

}  // namespace nimbrel
