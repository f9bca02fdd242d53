// The defragmenter's file lists: the files an analysis found fragmented (or misaligned), the
// files a run could not defragment, and the boot-time list (files the boot-time program treats
// at the next start or at every start). Each drive row owns three report lists; the tool keeps
// the boot-time list it edits. The report windows only bind the lists to their grids.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/talvoExtendedCollections.h"
#include "tools/defrag/talvoDefragConfigObj.h"

namespace nimbrel {

//! As what kind of system file the boot-time list holds an entry.
enum class TtalvoDefragSytemFileType : uint8_t { tdfstNone, tdfstMFT, tdfstPagefile, tdfstHive };

//! The value name of a frequency ("dotSinglePass", ...), as the options store it.
std::string DefragObjectTypeName(TDefragObjectType type);
//! The frequency of a value name; false when the name is none of them.
bool DefragObjectTypeFromName(std::string_view name, TDefragObjectType& type);

class TDefragReportItem : public TtalvoExtendedItem {
 public:
  explicit TDefragReportItem(TtalvoItemsFound* collection);

  void Assign(const TtalvoItemFound& source) override;

  const std::string& FileName() const { return FFileName; }
  //! Stores the path and derives the icon, the type name, the name, the folder (with a trailing
  //! backslash) and the size (0 when the file is missing).
  void SetFileName(const std::string& value);
  const std::string& ShortFileName() const { return FShortFileName; }
  const std::string& Directory() const { return FDirectory; }
  const std::string& FileType() const { return FFileType; }
  //! The size as text.
  const std::string& FileSize() const { return FFileSizeStr; }
  int64_t FileSizeInteger() const { return FFileSize; }
  //! Stores the size and its text (a byte size with two decimals).
  void SetFileSizeInteger(int64_t value);
  int32_t FragCount = 0;
  int32_t FragPct = 0;

  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return 18; }
  int32_t GetVerticalAlignment() override { return 9; }
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;

 protected:
  void Created() override;

 private:
  int32_t FImageIndexOfFile = -1;
  std::string FFileName;
  std::string FFileType = "File";
  int64_t FFileSize = 0;
  std::string FFileSizeStr;
  std::string FShortFileName;
  std::string FDirectory;
};

class TDefragReportItems : public TtalvoExtendedItems {
 public:
  explicit TDefragReportItems(TItemFactory itemClass = ItemClass<TDefragReportItem>());

  TDefragReportItem* Add();
  TDefragReportItem* Insert(int32_t index);
  TDefragReportItem* GetItem(int32_t index);
  void SetItem(int32_t index, const TDefragReportItem& value);
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  bool ShowCheckboxes() const { return FShowCheckboxes; }
  //! A new value sets every row's check-box visibility to it and redraws each row.
  void SetShowCheckboxes(bool value);

  int32_t GetColumnCount() override { return 6; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  bool voHeaderVisible() override { return true; }
  bool voHideFocusRect() override { return false; }
  std::string GetGroupName(int32_t /*groupId*/) override { return {}; }
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;

 private:
  bool FShowCheckboxes = true;
};

class TDefragBootTimeItem : public TDefragReportItem {
 public:
  explicit TDefragBootTimeItem(TtalvoItemsFound* collection) : TDefragReportItem(collection) {}

  TDefragObjectType DefragType = TDefragObjectType::dotNone;
  bool IsEnabled = true;
  TtalvoDefragSytemFileType SysFileType = TtalvoDefragSytemFileType::tdfstNone;

  void SetChecked(bool value) override;
  std::string GetTextData(int32_t column) override;
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
};

class TDefragBootTimeItems : public TDefragReportItems {
 public:
  TDefragBootTimeItems() : TDefragReportItems(ItemClass<TDefragBootTimeItem>()) {}

  TDefragBootTimeItem* Add();
  TDefragBootTimeItem* Insert(int32_t index);
  TDefragBootTimeItem* GetItem(int32_t index);
  void SetItem(int32_t index, const TDefragBootTimeItem& value);

  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  //! The rows RemoveAll takes: the visible ones.
  static bool CanRemoveAll(TtalvoItemFound* item) { return item->GetVisible(); }
};

}  // namespace nimbrel
