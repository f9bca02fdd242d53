// The registry problems: one TtalvoInvalidRegistryItem per key or value a registry test found
// wrong (diagnosis text and kind, the test that found it, the replacement files found for it
// and, after a repair, its outcome), all in one program-wide collection, InvalidRegistryItems().
//
// The collection groups the problems by test for the grid view (group id = the test's index,
// 100000 for the COM problems that stand alone, 100000 + n for a linked COM group, whose rows
// show no check box) and is the stored table "InvalidRegItems" (IDBEnumerator; the targets go
// into one field as an XML document).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/talvoRegistryTools.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/filetools/talvoFileTool.h"
#include "tools/registry/talvoRegistryCleanerToolIntf.h"

namespace nimbrel {

class TtalvoRegistryTest;
class TtalvoInvalidRegistryItems;

//! The group id of the COM problems that stand alone; linked groups follow it.
constexpr int32_t kCOMGroupID = 100000;
constexpr int32_t kLastLinkedGroupID = 4999999;

//! The replacement files found for one problem.
class TtalvoRegItemFound : public TtalvoFilesFound {
 public:
  TtalvoRegItemFound() : TtalvoFilesFound(ItemClass<TtalvoFileDetails>()) {}
};

class TtalvoInvalidRegistryItem : public TtalvoItemFound {
 public:
  explicit TtalvoInvalidRegistryItem(TtalvoItemsFound* collection);
  ~TtalvoInvalidRegistryItem() override;

  HKEY RootKey = 0;
  std::string KeyName;
  std::string ValueName;
  std::string ValueData;
  std::string Diagnosis;
  TDiagnosisResult DiagnosisResult = TDiagnosisResult::drEmptyKey;
  //! The key's last-write time as text.
  std::string DateEntered;
  //! The test that found the problem (not owned).
  TtalvoRegistryTest* RefTestObject = nullptr;
  int32_t SelectedTarget = -1;
  TRepairStatus RepairStatus = TRepairStatus::rsNone;
  int32_t SessionID = -1;
  std::string GroupCaption;

  //! The test's class name: given by the test that records the problem, or read back from
  //! storage.
  const std::string& LoadedTestType() const { return FLoadedTestType; }
  void SetLoadedTestType(std::string value) { FLoadedTestType = std::move(value); }
  //! The replacement files (created on first use).
  TtalvoRegItemFound& AvailableTargets();
  bool HasTargets() const { return FAvailableTargets && FAvailableTargets->Count() > 0; }
  //! The test's index, -1 without a test.
  int32_t TestIndex() const;
  //! The stored key: MD5 (32 lower-case hex digits) of the ANSI text of the root as an unsigned
  //! number, KeyName, ValueName, ValueData and the test's name.
  std::string Hash() const;
  //! In a linked COM group (group id 100001 .. 4999999).
  bool Linked() const;
  //! The repair as shown; the replacement texts keep their %0:s placeholder.
  std::string RepairDescription() const;
  //! The location: root name, key and value joined by backslashes.
  std::string ToString() const;
  const TItemRect& OptionsLinkRect() const { return FOptionsRect; }

  //! Its test's RepairInvalidItem. A problem without a test cannot be repaired: it raises.
  void Repair();

  //! Copies the problem's own fields and targets from another problem, else the base copy.
  void Assign(const TtalvoItemFound& source) override;
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override;
  bool GetCheckVisible() override { return !Linked(); }

  // Grid answers.
  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override;
  int32_t GetVerticalAlignment() override { return 12; }
  int32_t DefinedActionsCount() override { return 2; }
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;

  //! The targets as the stored XML document, and back (targets cleared and rebuilt).
  std::string TargetsToXML();
  void TargetsFromXML(std::string_view xml);

 private:
  TtalvoInvalidRegistryItems* Problems() const;

  std::unique_ptr<TtalvoRegItemFound> FAvailableTargets;
  std::string FLoadedTestType;
  TItemRect FRegKeyRect{};
  TItemRect FOptionsRect{};
};

class TtalvoInvalidRegistryItems : public TtalvoItemsFound, public IDBEnumerator {
 public:
  TtalvoInvalidRegistryItems();

  TtalvoInvalidRegistryItem* Add() {
    return ItemAs<TtalvoInvalidRegistryItem>(TtalvoItemsFound::Add());
  }
  //! A problem filled from the registry: the key's last-write time as DateEntered and, for a
  //! text value, its data.
  TtalvoInvalidRegistryItem* Add(TtalvoRegistryTest* testObj, HKEY rootKey,
                                 std::string_view keyName, std::string_view valueName,
                                 std::string_view diagnosis, TDiagnosisResult diagnosisResult,
                                 int32_t groupIndex);
  TtalvoInvalidRegistryItem* Items(int32_t index) {
    return ItemAs<TtalvoInvalidRegistryItem>(TtalvoItemsFound::Items(index));
  }
  //! The first problem of that root whose key and value names match ignoring case; -1 if none.
  int32_t IndexOf(HKEY rootKey, std::string_view keyName, std::string_view valName);
  //! Every problem's targets emptied and nothing selected.
  void ClearTargets();
  //! The number of targets of all problems.
  int32_t TargetsCount();
  bool IsInExpertMode() const { return FIsInExpertMode; }
  void SetIsInExpertMode(bool value) { FIsInExpertMode = value; }
  //! The problems that name a test are told it is gone: their RefTestObject is cleared (the
  //! test's class name stays as LoadedTestType).
  void ForgetTest(TtalvoRegistryTest* test);

  // Grid answers.
  std::string GetGroupName(int32_t groupId) override;
  //! The first problem's test description; "N/A" for a group without problems.
  std::string GetGroupDescription(int32_t groupId);
  int32_t GetColumnCount() override { return 3; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override;
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnAutoSize() override { return 1; }
  bool voHeaderVisible() override { return false; }
  bool voHotTrack() override { return false; }
  bool voMultiSelect() override { return false; }
  bool voAutoSelectChildren() override { return false; }
  int32_t DefinedActionsCount() override { return 1; }
  std::string GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                          int32_t column) override;
  int32_t GetImageIndex(int32_t level, int32_t indexParent, int32_t index, int32_t column,
                        int32_t imageListNo) override;
  int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index) override;
  int32_t GetVertAlign(int32_t level, int32_t indexParent, int32_t index) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;
  void DrawItem(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth,
                int32_t column) override;
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t level,
                         int32_t indexParent, int32_t index, int32_t actionNo,
                         int32_t column) override;

  // IDBEnumerator: the table "InvalidRegItems".
  std::string GetTableName() override { return "InvalidRegItems"; }
  int32_t GetFieldCount() override { return 14; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 13; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return fCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || fEof; }
  bool IsEmpty() override { return Count() == 0; }
  void Clear() override { TtalvoItemsFound::Clear(); }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(fCurrentRecordNo + 1); }

 private:
  TtalvoInvalidRegistryItem& Current();

  bool FIsInExpertMode = false;
  TItemRect FRepairGroupLinkRect{};
  bool fEof = true;
  int32_t fCurrentRecordNo = -1;
};

//! The program-wide problem list, created on first use.
TtalvoInvalidRegistryItems& InvalidRegistryItems();

//! A key's last-write time as the problem rows show it; "N/A" for a zero time.
std::string FileTimeToDisplayText(uint64_t fileTime);

}  // namespace nimbrel
