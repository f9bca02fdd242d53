// The list of registered tests and the list of their states.
#include "tools/security/talvoSecurityOptimizerCollections.h"

#include "platform/text.h"

namespace nimbrel {

namespace {

//! Every cell of the two lists: Tahoma 9 pt, bold.
void ListFont(IItemCanvas& canvas) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 9;
  font.Style = fontstyle::Bold;
}

//! A group's name as the two lists head it: a blank and the display name.
std::string IndentedGroupName(int32_t groupId) {
  auto group = SecurityTestGroupFromId(groupId);
  return group ? " " + SecurityTestGroupName(*group) : std::string();
}

}  // namespace

// ==== TtalvoSecurityTestItem
// ======================================================================

std::string TtalvoSecurityTestItem::TestName() const {
  return FTestObject ? FTestObject->TestName : std::string("Test object not available");
}

std::string TtalvoSecurityTestItem::TestDesc() const {
  return FTestObject ? FTestObject->TestDesc : std::string();
}

int32_t TtalvoSecurityTestItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  return column == 0 && imageListNo == 0 ? 2 * Index() : -1;
}

TItemRect TtalvoSecurityTestItem::WithinAction(IItemCanvas& /*canvas*/,
                                               const TItemRect& /*itemRect*/, int32_t actionNo,
                                               int32_t /*column*/) {
  return actionNo == 0 ? CustomizeRect : kNoActionRect;
}

void TtalvoSecurityTestItem::CustomizeTest() {
  if (FTestObject) FTestObject->CustomizeTest();
}

// ==== TtalvoSecurityTestStatusItem
// ================================================================

TtalvoSecurityTestStatusItem::~TtalvoSecurityTestStatusItem() = default;

void TtalvoSecurityTestStatusItem::SetTestObject(TtalvoSecurityHoleTest* test) {
  FTestObject = test;
  if (test == nullptr) return;
  // The test may outlive the row: the handler does nothing once the row is gone.
  std::weak_ptr<int> alive = FAlive;
  test->OnTestStatusChange = [this, alive](void*) {
    if (!alive.expired()) UpdateCounts();
  };
}

std::string TtalvoSecurityTestStatusItem::TestName() const {
  return FTestObject != nullptr ? FTestObject->TestName : std::string("Test object not available");
}

std::string TtalvoSecurityTestStatusItem::TestDesc() const {
  return FTestObject != nullptr ? FTestObject->TestDesc : std::string();
}

void TtalvoSecurityTestStatusItem::UpdateCounts() {
  if (FTestObject == nullptr) return;
  FTestObject->GetTestProblemCounts(ProblemCount, RepairedCount);
  IgnoredCount = FTestObject->GetIgnoredCount();
  DoItemChangedVisual();
}

std::string TtalvoSecurityTestStatusItem::StatusText() const {
  if (FTestObject == nullptr) return {};
  if (FTestObject->Status() != TTestStatus::tsCompleted)
    return TestStatusName(FTestObject->Status());
  if (ProblemCount == 0) return "Passed";
  if (ProblemCount == RepairedCount) return "Repaired";
  return "Failed";
}

std::string TtalvoSecurityTestStatusItem::StatusSummary() const {
  if (FTestObject == nullptr || FTestObject->Status() != TTestStatus::tsCompleted) return {};
  auto counted = [](int32_t n, std::string_view head, std::string_view one, std::string_view many) {
    return std::string(head) + (n == 1 ? std::string(one) : std::to_string(n) + std::string(many));
  };
  std::string text;
  if (RepairedCount > 0) {
    text += counted(RepairedCount, "Fixed ", "1 security vulnerability. ",
                    " security vulnerabilities. ");
    if (RepairedCount < ProblemCount) {
      text += counted(ProblemCount - RepairedCount, "", "1 security vulnerability remains. ",
                      " security vulnerabilities remain. ");
    }
  } else if (ProblemCount > 0) {
    text += counted(ProblemCount, "Found ", "1 security vulnerability. ",
                    " security vulnerabilities. ");
  }
  if (IgnoredCount > 0) {
    text += counted(IgnoredCount, "Ignoring ", "1 known security vulnerability. ",
                    " known security vulnerabilities. ");
  }
  return std::string(platform::trimText(text));
}

void TtalvoSecurityTestStatusItem::DoOnSuggestionClicked() {
  if (FTestObject != nullptr && FTestObject->SuggestionItem != nullptr)
    FTestObject->SuggestionItem->DoOnSuggestionClick();
}

int32_t TtalvoSecurityTestStatusItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (FTestObject == nullptr) return -1;
  const TTestStatus status = FTestObject->Status();
  if (column == 0) {
    if (imageListNo == 0) return 2 * FTestObject->TestIndex;
    if (status == TTestStatus::tsTesting || status == TTestStatus::tsRepairing) return 2;
    return status == TTestStatus::tsCompleted ? 1 : 0;
  }
  if (column != 1 || imageListNo != 0) return -1;
  switch (status) {
    case TTestStatus::tsNotTested:
      return 3;
    case TTestStatus::tsPending:
      return 4;
    case TTestStatus::tsTesting:
      return 5;
    case TTestStatus::tsRepairing:
      return 6;
    case TTestStatus::tsCanceled:
      return 7;
    case TTestStatus::tsCompleted:
      if (ProblemCount == 0) return 8;
      return ProblemCount == RepairedCount ? 9 : 10;
  }
  return -1;
}

int32_t TtalvoSecurityTestStatusItem::DoCompare(TtalvoItemFound& with, int32_t /*column*/) {
  auto* other = dynamic_cast<TtalvoSecurityTestStatusItem*>(&with);
  if (other == nullptr || FTestObject == nullptr || other->FTestObject == nullptr) return 0;
  const int32_t a = FTestObject->TestIndex;
  const int32_t b = other->FTestObject->TestIndex;
  return (a > b) - (a < b);
}

TItemRect TtalvoSecurityTestStatusItem::WithinAction(IItemCanvas& canvas, const TItemRect& itemRect,
                                                     int32_t actionNo, int32_t column) {
  if (actionNo == 0) return SuggestionRect;
  if (actionNo == 1) return RepairRect;
  return TtalvoExtendedItem::WithinAction(canvas, itemRect, actionNo, column);
}

// ==== TtalvoSecurityTestStatusItems
// ===============================================================

TtalvoSecurityTestStatusItems::TtalvoSecurityTestStatusItems()
    : TtalvoExtendedItems(ItemClass<TtalvoSecurityTestStatusItem>()) {}

std::string TtalvoSecurityTestStatusItems::GetColumnName(int32_t column) {
  if (column == 0) return "Test Description";
  return column == 1 ? "Status" : std::string();
}

std::string TtalvoSecurityTestStatusItems::GetGroupName(int32_t groupId) {
  return IndentedGroupName(groupId);
}

void TtalvoSecurityTestStatusItems::CustomizeFont(int32_t /*level*/, int32_t /*indexParent*/,
                                                  int32_t /*index*/, IItemCanvas& canvas,
                                                  int32_t /*column*/) {
  ListFont(canvas);
}

// ==== TtalvoSecurityTestItems
// =====================================================================

TtalvoSecurityTestItems::TtalvoSecurityTestItems(TtalvoSecurityTestStatusItems* testStatusItems,
                                                 TtalvoSecurityProblemItems* problemItems,
                                                 TtalvoSecurityProblemItems* ignoredProblemItems)
    : TtalvoItemsFound(ItemClass<TtalvoSecurityTestItem>()),
      FTestStatusItems(testStatusItems),
      FProblemItems(problemItems),
      FIgnoredProblemItems(ignoredProblemItems) {}

template <typename Fn>
void TtalvoSecurityTestItems::ForEachTest(Fn&& fn) {
  for (int32_t i = 0; i < Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = Test(i)) fn(*test);
  }
}

TtalvoSecurityTestItem* TtalvoSecurityTestItems::AddTest(
    const TtalvoSecurityHoleTestClass& testClass, TSecurityTestGroup group,
    const std::string& key) {
  std::unique_ptr<TtalvoSecurityHoleTest> test = testClass(FProblemItems, FIgnoredProblemItems);
  test->ToolName = FToolName;
  test->SetChangeMethod(FChangeMethod);
  test->OnTestBegin = FOnTestBegin;
  test->OnTestProgress = FOnTestProgress;
  test->OnTestEnd = FOnTestEnd;
  test->OnRepairBegin = FOnRepairBegin;
  test->OnRepairProgress = FOnRepairProgress;
  test->OnRepairEnd = FOnRepairEnd;
  test->TestGroup = group;
  test->LoadSettings(key);

  auto* row = static_cast<TtalvoSecurityTestItem*>(Add());
  TtalvoSecurityHoleTest* added = test.get();
  added->TestIndex = row->Index();
  row->SetTestObject(std::move(test));
  row->SetChecked(added->Include);
  row->SetGroupID(static_cast<int32_t>(group));

  TtalvoSecurityTestStatusItem* status = FTestStatusItems->Add();
  status->SetTestObject(added);
  status->SetGroupID(static_cast<int32_t>(group));
  return row;
}

int32_t TtalvoSecurityTestItems::GetPendingCount() {
  int32_t n = 0;
  ForEachTest([&](TtalvoSecurityHoleTest& test) {
    if (test.Status() == TTestStatus::tsPending) ++n;
  });
  return n;
}

void TtalvoSecurityTestItems::UpdateCheckboxes() {
  for (int32_t i = 0; i < Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = Test(i)) GetItem(i)->SetChecked(test->Include);
  }
}

void TtalvoSecurityTestItems::UpdateIncludedTests() {
  for (int32_t i = 0; i < Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = Test(i)) test->Include = GetItem(i)->GetChecked();
  }
}

void TtalvoSecurityTestItems::SetToolName(std::string value) {
  FToolName = std::move(value);
  ForEachTest([&](TtalvoSecurityHoleTest& test) { test.ToolName = FToolName; });
}

void TtalvoSecurityTestItems::SetChangeMethod(TtalvoChangeMethod value) {
  FChangeMethod = value;
  ForEachTest([&](TtalvoSecurityHoleTest& test) { test.SetChangeMethod(value); });
}

template <typename Event>
void TtalvoSecurityTestItems::SetEvent(Event& stored, Event value,
                                       Event TtalvoSecurityHoleTest::*member) {
  stored = std::move(value);
  ForEachTest([&](TtalvoSecurityHoleTest& test) { test.*member = stored; });
}

void TtalvoSecurityTestItems::SetOnTestBegin(TOnSecOptTestBeginEvent value) {
  SetEvent(FOnTestBegin, std::move(value), &TtalvoSecurityHoleTest::OnTestBegin);
}

void TtalvoSecurityTestItems::SetOnTestProgress(TOnSecOptTestProgressEvent value) {
  SetEvent(FOnTestProgress, std::move(value), &TtalvoSecurityHoleTest::OnTestProgress);
}

void TtalvoSecurityTestItems::SetOnTestEnd(TOnSecOptTestEndEvent value) {
  SetEvent(FOnTestEnd, std::move(value), &TtalvoSecurityHoleTest::OnTestEnd);
}

void TtalvoSecurityTestItems::SetOnRepairBegin(TOnSecOptProblemRepairBeginEvent value) {
  SetEvent(FOnRepairBegin, std::move(value), &TtalvoSecurityHoleTest::OnRepairBegin);
}

void TtalvoSecurityTestItems::SetOnRepairProgress(TOnSecOptProblemRepairProgressEvent value) {
  SetEvent(FOnRepairProgress, std::move(value), &TtalvoSecurityHoleTest::OnRepairProgress);
}

void TtalvoSecurityTestItems::SetOnRepairEnd(TOnSecOptProblemRepairEndEvent value) {
  SetEvent(FOnRepairEnd, std::move(value), &TtalvoSecurityHoleTest::OnRepairEnd);
}

int32_t TtalvoSecurityTestItems::GetVertAlign(int32_t /*level*/, int32_t /*indexParent*/,
                                              int32_t /*index*/) {
  return 20;
}

std::string TtalvoSecurityTestItems::GetGroupName(int32_t groupId) {
  return IndentedGroupName(groupId);
}

std::string TtalvoSecurityTestItems::GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                                                 int32_t column) {
  std::string text = TtalvoItemsFound::GetTextItem(level, indexParent, index, column);
  if (level != 0 || column != 0 || Updating()) return text;
  const int32_t groupId = TranslateIndexToGroupID(index);
  int32_t rows = 0;
  int32_t checked = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoSecurityTestItem* row = GetItem(i);
    if (row->GroupID() != groupId) continue;
    ++rows;
    if (row->GetChecked()) ++checked;
  }
  return text + " (" + std::to_string(checked) + "/ " + std::to_string(rows) + ")";
}

int32_t TtalvoSecurityTestItems::GetImageIndex(int32_t level, int32_t indexParent, int32_t index,
                                               int32_t column, int32_t imageListNo) {
  if (level == 0) return column == 0 && imageListNo == 0 ? TranslateIndexToGroupID(index) : -1;
  return TtalvoItemsFound::GetImageIndex(level, indexParent, index, column, imageListNo);
}

void TtalvoSecurityTestItems::CustomizeFont(int32_t /*level*/, int32_t /*indexParent*/,
                                            int32_t /*index*/, IItemCanvas& canvas,
                                            int32_t /*column*/) {
  ListFont(canvas);
}

void TtalvoSecurityTestItems::DoItemAction(TtalvoItemFound* item, int32_t actionNo,
                                           int32_t column) {
  if (auto* row = dynamic_cast<TtalvoSecurityTestItem*>(item); row != nullptr && actionNo == 0) {
    row->CustomizeTest();
    return;
  }
  TtalvoItemsFound::DoItemAction(item, actionNo, column);
}

}  // namespace nimbrel
