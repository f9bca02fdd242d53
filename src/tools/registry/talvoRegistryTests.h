// The registry test base and the test list.
//
// A registry test owns its search keys (the places it walks), its fixed exclusions and two
// registry objects. PerformTest walks every checked search key with the registry walker into one
// item list (so items of an earlier search key are judged before items of a later one), then
// hands each item to the test's verdict, TestItem, which records problems in the program-wide
// problem list. RepairInvalidItem repairs one problem through the change-tracking facade:
// deleting its key or value, renaming the value to a chosen replacement or writing the
// replacement into it.
//
// TtalvoRegistryCleanerTests is the list of tests as the tool and the grid see it: each entry
// owns its test; the entry's index is the test's TestIndex and its group id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/registry/talvoInvalidRegistryItems.h"
#include "tools/registry/talvoRegistryEnumeration.h"

namespace nimbrel {

//! One place a test walks.
struct TSearchKeyItem {
  HKEY RootKey = 0;
  std::string KeyName;  //!< below the root; "" is the root itself
  std::string Description;
  bool EnumSubKeys = false;
  bool EnumValues = false;
  bool Checked = true;
  int32_t Version = 0;
  int32_t Stage = 0;  //!< copied into every item found below this key
};

enum class TTestStatus : uint8_t {
  tsNotTested,
  tsPending,
  tsTesting,
  tsRepairing,
  tsCanceled,
  tsCompleted
};

using TRegistryTestNotifyEvent = std::function<void(void* sender)>;
using TOnRegistryTestProgressEvent = std::function<void(void* sender, int32_t position, int32_t max,
                                                        const std::string& msg, bool& cancelled)>;
using TOnRegistryInvalidItemFoundEvent =
    std::function<void(void* sender, TtalvoInvalidRegistryItem* invalidItem)>;
using TOnRegistryNewTestEvent = std::function<void(void* sender, int32_t testIndex)>;

//! "Please wait while enumerating the Registry": the progress text of the walk.
extern const char* const kEnumeratingRegistryText;

//! The text with one level of surrounding double quotes removed, as a quoted string is read (a
//! doubled quote inside stands for one, what follows the closing quote is dropped); a text that
//! is no quoted string comes back unchanged.
std::string DequotedText(std::string_view text);
//! The part of a path after its last backslash, slash or drive colon.
std::string FileNamePart(std::string_view path);
//! The text of a value of the registry object's open key; "" when the value is missing or is no
//! text (REG_SZ, REG_EXPAND_SZ).
std::string OpenKeyText(TtalvoRegistry& reg, const std::string& name);

class TtalvoRegistryTest {
 public:
  TtalvoRegistryTest();
  virtual ~TtalvoRegistryTest();
  TtalvoRegistryTest(const TtalvoRegistryTest&) = delete;
  TtalvoRegistryTest& operator=(const TtalvoRegistryTest&) = delete;

  //! The test's class name: what the stored table keeps of it.
  virtual std::string ClassName() const = 0;

  void AddPathToSearch(HKEY rootKey, std::string keyName, std::string description, bool enumSubKeys,
                       bool enumValues, bool checked, int32_t stage);
  //! The walker's exclusion callback: GlobalExclusions first, then the test's own.
  bool IsExcluded(const std::string& fullPath, TRegExclusionValue& value);
  //! Records a problem of a walked item (its last-write time as the date).
  TtalvoInvalidRegistryItem* AddInvalidItem(const TRegistryItem& regItem,
                                            const std::string& diagnosis,
                                            TDiagnosisResult diagResult, int32_t groupId,
                                            const std::string& groupCaption);
  TtalvoInvalidRegistryItem* AddInvalidItem(
      HKEY rootKey, const std::string& keyName, const std::string& valueName,
      const std::string& valueData, const std::string& timeStamp, const std::string& diagnosis,
      TDiagnosisResult diagResult, int32_t groupId, const std::string& groupCaption);

  //! One complete run over the checked search keys.
  virtual void PerformTest();
  //! Repairs one problem; its RepairStatus tells the outcome. A change that raises still marks
  //! the problem as failed before the error goes on.
  virtual void RepairInvalidItem(TtalvoInvalidRegistryItem& item);
  //! Asks a running test to stop.
  virtual void StopTest();

  TRegExclusions& TestExclusions() { return FTestExclusions; }
  std::vector<TSearchKeyItem>& SearchKeys() { return FSearchKeys; }
  const std::string& TestName() const { return FTestName; }
  const std::string& Description() const { return FDescription; }
  int32_t TestIndex() const { return FTestIndex; }
  void SetTestIndex(int32_t value) { FTestIndex = value; }
  TTestStatus Status() const { return FStatus; }
  void SetStatus(TTestStatus value) { FStatus = value; }
  bool IsQuickTest() const { return FIsQuickTest; }
  bool DrawValue() const { return FDrawValue; }
  bool ForceDelete() const { return FForceDelete; }
  int32_t SkippedInvalidItemCount() const { return FSkippedInvalidItemCount; }
  void SetSkippedInvalidItemCount(int32_t value) { FSkippedInvalidItemCount = value; }
  bool Canceled() const { return FCanceled; }
  //! The 64-bit view is in use (64-bit Windows 7 or later).
  bool Use64BitView() const { return FUse64BitView; }

  TRegistryTestNotifyEvent OnTestBegin;
  TOnRegistryTestProgressEvent OnTestProgress;
  TOnRegistryInvalidItemFoundEvent OnInvalidItemFound;
  TOnRegistryNewTestEvent OnTestDone;

 protected:
  virtual void DoTestProgress(int32_t position, int32_t max, bool& cancelled,
                              const std::string& msg);
  virtual void DoInvalidItemFound(TtalvoInvalidRegistryItem* item);
  virtual void DoTestBegin();
  virtual void BeforeSearchKey(TSearchKeyItem& /*searchKey*/) {}
  //! The verdict on one item. The base copies the stop flag into cancel and runs the pending
  //! messages once.
  virtual void TestItem(TRegistryItem& item, bool& cancel);
  virtual void DoTestDone();
  virtual void BeforeEnumeration() {}
  virtual void DoTestStageProgress(bool& cancelled);
  virtual void AfterEnumeration() {}

  //! The read-only registry object's text of a value of the item's key (or another key), ""
  //! when it cannot be read.
  std::string ReadKeyString(HKEY root, const std::string& keyName, const std::string& valueName);

  std::string FTestName;
  std::string FDescription;
  TtalvoRegistry FRegInternal;
  TtalvoRegistry FRegReadWrite;
  bool FCanceled = false;
  bool FIsQuickTest = true;
  bool FDrawValue = true;
  bool FForceDelete = true;

 private:
  TRegExclusions FTestExclusions;
  std::vector<TSearchKeyItem> FSearchKeys;
  TRegItems fRegItems;
  int32_t FTestIndex = -1;
  TTestStatus FStatus = TTestStatus::tsNotTested;
  int32_t FSkippedInvalidItemCount = 0;
  bool FUse64BitView = false;
};

//! Makes a test of one class.
using TRegistryTestClass = std::function<std::unique_ptr<TtalvoRegistryTest>()>;
template <typename T>
TRegistryTestClass RegistryTestClass() {
  return [] { return std::make_unique<T>(); };
}

class TtalvoRegistryCleanerTestItem : public TtalvoExtendedItem {
 public:
  explicit TtalvoRegistryCleanerTestItem(TtalvoItemsFound* collection)
      : TtalvoExtendedItem(collection) {}

  TtalvoRegistryTest* TestObject() const { return FTestObject.get(); }
  void SetTestObject(std::unique_ptr<TtalvoRegistryTest> test) { FTestObject = std::move(test); }
  //! The test's name, or "Test object not available".
  std::string TestName() const;
  std::string Description() const;

  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return FDescrHeight + 25; }
  int32_t GetVerticalAlignment() override { return 12; }
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;

 private:
  std::unique_ptr<TtalvoRegistryTest> FTestObject;
  int32_t FDescrHeight = 15;
};

class TtalvoRegistryCleanerTests : public TtalvoExtendedItems {
 public:
  TtalvoRegistryCleanerTests() : TtalvoExtendedItems(ItemClass<TtalvoRegistryCleanerTestItem>()) {}

  TtalvoRegistryCleanerTestItem* Items(int32_t index) {
    return ItemAs<TtalvoRegistryCleanerTestItem>(TtalvoItemsFound::Items(index));
  }
  //! Appends an entry with a new test of the class, its handlers installed, its TestIndex and
  //! the entry's group id set to the entry's index.
  TtalvoRegistryCleanerTestItem* AddTest(const TRegistryTestClass& testClass,
                                         TOnRegistryTestProgressEvent onTestProgress,
                                         TOnRegistryInvalidItemFoundEvent onInvalidItemFound,
                                         TOnRegistryNewTestEvent onTestDone);
  TtalvoRegistryCleanerTestItem* AddTest(const TRegistryTestClass& testClass);
  void StopAllTests();
  void ResetSkippedInvalidItemCounts();
  //! The tests' names in order.
  void AssignTo(std::vector<std::string>& dest);
  //! The test of that index; nullptr when none.
  TtalvoRegistryTest* TestByIndex(int32_t testIndex);

  int32_t GetColumnCount() override { return 1; }
  std::string GetColumnName(int32_t column) override { return column == 0 ? "Test names" : ""; }
  int32_t GetColumnWidth(int32_t /*column*/) override { return 96; }
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 229; }
  bool voHeaderVisible() override { return false; }
  bool voFullRowSelection() override { return true; }
  int32_t GetItemHeight(int32_t /*level*/, int32_t /*indexParent*/, int32_t /*index*/) override {
    return 38;
  }
};

}  // namespace nimbrel
