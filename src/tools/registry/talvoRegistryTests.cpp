#include "tools/registry/talvoRegistryTests.h"

#include <chrono>

#include "helpers/talvologgingtools.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "tools/common/CVNProgramSettings.h"

namespace nimbrel {

namespace regtype = platform::regtype;

const char* const kEnumeratingRegistryText = "Please wait while enumerating the Registry";

namespace {

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The type of an existing text value, as the rewrite keeps it: 1, 2 or 7; 0 for any other
// type or a missing value.
uint32_t TextValueType(HKEY root, const std::string& keyName, const std::string& valueName,
                       bool use64) {
  TtalvoRegistry reg(KEY_READ, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(keyName) || !reg.ValueExists(valueName)) return 0;
  switch (reg.GetDataTypeEx(valueName)) {
    case TRegDataTypeEx::erdString:
      return regtype::Sz;
    case TRegDataTypeEx::erdExpandString:
      return regtype::ExpandSz;
    case TRegDataTypeEx::erdMultiString:
      return regtype::MultiSz;
    default:
      return 0;
  }
}

}  // namespace

std::string DequotedText(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  std::string inner;
  size_t i = 1;
  bool closed = false;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        inner += '"';
        i += 2;
        continue;
      }
      closed = true;
      ++i;
      break;
    }
    inner += text[i++];
  }
  // A quoted string that runs to the end of the text without its closing quote is no quoted
  // string: the text stays as it is.
  if (!closed) return std::string(text);
  return inner;
}

std::string FileNamePart(std::string_view path) {
  const size_t at = path.find_last_of("\\/:");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string OpenKeyText(TtalvoRegistry& reg, const std::string& name) {
  try {
    return reg.ReadString(name);  // "" for a missing value; raises for one of another type
  } catch (const ERegistryException&) {
    return {};
  }
}

// ---- The test base -----------------------------------------------------------------------------

TtalvoRegistryTest::TtalvoRegistryTest()
    : FRegInternal(KEY_READ, RegistryCleanerUses64BitView()),
      FRegReadWrite(KEY_ALL_ACCESS, RegistryCleanerUses64BitView()),
      FUse64BitView(RegistryCleanerUses64BitView()) {}

TtalvoRegistryTest::~TtalvoRegistryTest() {
  // The problem list outlives its tests: its problems must not point at a test that is gone.
  InvalidRegistryItems().ForgetTest(this);
}

void TtalvoRegistryTest::AddPathToSearch(HKEY rootKey, std::string keyName, std::string description,
                                         bool enumSubKeys, bool enumValues, bool checked,
                                         int32_t stage) {
  TSearchKeyItem& key = FSearchKeys.emplace_back();
  key.RootKey = rootKey;
  key.KeyName = std::move(keyName);
  key.Description = std::move(description);
  key.EnumSubKeys = enumSubKeys;
  key.EnumValues = enumValues;
  key.Checked = checked;
  key.Stage = stage;
}

bool TtalvoRegistryTest::IsExcluded(const std::string& fullPath, TRegExclusionValue& value) {
  if (GlobalExclusions().Find(fullPath, value)) return true;
  return FTestExclusions.Find(fullPath, value);
}

TtalvoInvalidRegistryItem* TtalvoRegistryTest::AddInvalidItem(const TRegistryItem& regItem,
                                                              const std::string& diagnosis,
                                                              TDiagnosisResult diagResult,
                                                              int32_t groupId,
                                                              const std::string& groupCaption) {
  return AddInvalidItem(regItem.RootKey(), regItem.KeyName(), regItem.ValueName(),
                        regItem.ValueData(), regItem.TimeStamp(), diagnosis, diagResult, groupId,
                        groupCaption);
}

TtalvoInvalidRegistryItem* TtalvoRegistryTest::AddInvalidItem(
    HKEY rootKey, const std::string& keyName, const std::string& valueName,
    const std::string& valueData, const std::string& timeStamp, const std::string& diagnosis,
    TDiagnosisResult diagResult, int32_t groupId, const std::string& groupCaption) {
  TtalvoInvalidRegistryItem* item = InvalidRegistryItems().Add();
  item->RootKey = rootKey;
  item->KeyName = keyName;
  item->ValueName = valueName;
  item->ValueData = valueData;
  item->Diagnosis = diagnosis;
  item->DiagnosisResult = diagResult;
  item->DateEntered = timeStamp;
  item->RefTestObject = this;
  item->SetLoadedTestType(ClassName());
  item->SetGroupID(groupId);
  item->GroupCaption = groupCaption;
  DoInvalidItemFound(item);
  return item;
}

void TtalvoRegistryTest::PerformTest() {
  FSkippedInvalidItemCount = 0;
  FStatus = TTestStatus::tsTesting;
  FCanceled = false;
  fRegItems.Clear();
  DoTestBegin();
  const auto start = std::chrono::steady_clock::now();
  {
    TRegistryEnumeration walker(
        [this](const std::string& path, TRegExclusionValue& value) {
          return IsExcluded(path, value);
        },
        [this](bool& cancelled) { DoTestStageProgress(cancelled); });
    BeforeEnumeration();
    for (TSearchKeyItem& key : FSearchKeys) {
      if (!key.Checked) continue;
      BeforeSearchKey(key);
      walker.EnumAllKeys(key.RootKey, key.KeyName, key.EnumSubKeys, key.EnumValues, fRegItems,
                         key.Stage);
      if (FCanceled) break;
    }
  }
  Assert(false, "!->EnumKeys Time - " + std::to_string(MillisecondsSince(start)) +
                    "   Keys & Values - " + std::to_string(fRegItems.Count()));
  if (!FCanceled) AfterEnumeration();
  if (!FCanceled) {
    const std::string msg = "Scanning for " + FTestName;
    const int32_t count = fRegItems.Count();
    for (int32_t i = 0; i < count; ++i) {
      DoTestProgress(i, count, FCanceled, msg);
      TestItem(*fRegItems[i], FCanceled);
      if (FCanceled) {
        FStatus = TTestStatus::tsCanceled;
        break;
      }
    }
  }
  if (FStatus != TTestStatus::tsCanceled) FStatus = TTestStatus::tsCompleted;
  DoTestDone();
  Assert(false, "!->PerformTest Time - " + std::to_string(MillisecondsSince(start)) +
                    "   Keys & Values - " + std::to_string(fRegItems.Count()));
  fRegItems.Clear();
}

void TtalvoRegistryTest::StopTest() {
  FCanceled = true;
  if (FStatus == TTestStatus::tsPending || FStatus == TTestStatus::tsTesting)
    FStatus = TTestStatus::tsCanceled;
}

void TtalvoRegistryTest::RepairInvalidItem(TtalvoInvalidRegistryItem& item) {
  TtalvoChangeToolWrapper& change = ProgramSettings().ChangeTool();
  const bool view = FUse64BitView;
  const bool chosen = item.HasTargets() && item.SelectedTarget != -1 &&
                      item.SelectedTarget < item.AvailableTargets().Count();
  bool done = false;
  try {
    if (chosen && item.DiagnosisResult == TDiagnosisResult::drInvalidValueName) {
      TtalvoFileDetails* target = item.AvailableTargets().Items(item.SelectedTarget);
      done = change.RenameRegistryValue(item.RootKey, item.KeyName, item.ValueName,
                                        target->FilePath + target->FileName, view);
    } else if (chosen && item.DiagnosisResult == TDiagnosisResult::drInvalidValueData) {
      TtalvoFileDetails* target = item.AvailableTargets().Items(item.SelectedTarget);
      const uint32_t type = TextValueType(item.RootKey, item.KeyName, item.ValueName, view);
      if (type != 0) {
        std::string data = platform::utf8ToUtf16le(target->FilePath + target->FileName);
        data.append(2, '\0');
        if (type == regtype::MultiSz) data.append(2, '\0');
        done = change.ChangeRegistryValueData(item.RootKey, item.KeyName, item.ValueName, type,
                                              data, view);
      }
    } else if (item.DiagnosisResult == TDiagnosisResult::drEmptyKey ||
               item.DiagnosisResult == TDiagnosisResult::drInvalidKey) {
      // The force argument of the facade's changes takes no key ownership: it is not passed.
      done = change.DeleteRegistryKey(item.RootKey, "", item.KeyName, view);
    } else {
      done = change.DeleteRegistryValue(item.RootKey, item.KeyName, item.ValueName, view);
    }
  } catch (...) {
    item.RepairStatus = TRepairStatus::rsFailedToRepair;
    throw;
  }
  item.RepairStatus = done ? TRepairStatus::rsRepaired : TRepairStatus::rsFailedToRepair;
}

void TtalvoRegistryTest::DoTestProgress(int32_t position, int32_t max, bool& cancelled,
                                        const std::string& msg) {
  if (OnTestProgress) OnTestProgress(this, position, max, msg, cancelled);
}

void TtalvoRegistryTest::DoInvalidItemFound(TtalvoInvalidRegistryItem* item) {
  Assert(item->RefTestObject != nullptr,
         "The test object for newly added invalid registry item should be set");
  if (OnInvalidItemFound) OnInvalidItemFound(this, item);
}

void TtalvoRegistryTest::DoTestBegin() {
  FCanceled = false;
  if (OnTestBegin) OnTestBegin(this);
  if (OnTestProgress) OnTestProgress(this, 0, 0, kEnumeratingRegistryText, FCanceled);
}

void TtalvoRegistryTest::TestItem(TRegistryItem& /*item*/, bool& cancel) {
  cancel = FCanceled;
  ProcessRegistryPendingMessages();
}

void TtalvoRegistryTest::DoTestDone() {
  if (OnTestDone) OnTestDone(this, FTestIndex);
}

void TtalvoRegistryTest::DoTestStageProgress(bool& cancelled) {
  if (OnTestProgress) OnTestProgress(this, -1, 0, kEnumeratingRegistryText, cancelled);
}

std::string TtalvoRegistryTest::ReadKeyString(HKEY root, const std::string& keyName,
                                              const std::string& valueName) {
  FRegInternal.SetRootKey(root);
  FRegInternal.CloseKey();
  std::string text;
  if (FRegInternal.OpenKeyReadOnly(keyName)) text = OpenKeyText(FRegInternal, valueName);
  FRegInternal.CloseKey();
  return text;
}

// ---- The test list -----------------------------------------------------------------------------

std::string TtalvoRegistryCleanerTestItem::TestName() const {
  return FTestObject ? FTestObject->TestName() : "Test object not available";
}

std::string TtalvoRegistryCleanerTestItem::Description() const {
  return FTestObject ? FTestObject->Description() : std::string();
}

int32_t TtalvoRegistryCleanerTestItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (imageListNo != 0) return -1;
  return TtalvoExtendedItem::GetImageIndex(column, imageListNo);
}

void TtalvoRegistryCleanerTestItem::CustomizeFont(IItemCanvas& canvas, int32_t column) {
  if (column != 0) return;
  canvas.Font().Name = "Tahoma";
  canvas.Font().Size = 8;
  canvas.Font().Style |= fontstyle::Bold;
}

void TtalvoRegistryCleanerTestItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                             const TItemRect& textRect, bool /*fullWidth*/,
                                             int32_t column) {
  if (column != 0) return;
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = 8;
  font.Style = fontstyle::Bold;
  canvas.TextOut(textRect.Left + 4, textRect.Top + 6, TestName());
  font.Size = 7;
  font.Style = 0;
  TItemRect rect{textRect.Left + 4, textRect.Top + 22, textRect.Right, textRect.Bottom - 4};
  const int32_t height =
      canvas.DrawText(Description(), rect, drawtext::WordBreak | drawtext::CalcRect);
  canvas.DrawText(Description(), rect, drawtext::WordBreak);
  if (height > FDescrHeight) {
    FDescrHeight = height;
    DoItemHeightVisual();
  }
}

TtalvoRegistryCleanerTestItem* TtalvoRegistryCleanerTests::AddTest(
    const TRegistryTestClass& testClass, TOnRegistryTestProgressEvent onTestProgress,
    TOnRegistryInvalidItemFoundEvent onInvalidItemFound, TOnRegistryNewTestEvent onTestDone) {
  TtalvoRegistryCleanerTestItem* entry = AddTest(testClass);
  TtalvoRegistryTest* test = entry->TestObject();
  test->OnTestProgress = std::move(onTestProgress);
  test->OnInvalidItemFound = std::move(onInvalidItemFound);
  test->OnTestDone = std::move(onTestDone);
  return entry;
}

TtalvoRegistryCleanerTestItem* TtalvoRegistryCleanerTests::AddTest(
    const TRegistryTestClass& testClass) {
  auto* entry = dynamic_cast<TtalvoRegistryCleanerTestItem*>(TtalvoItemsFound::Add());
  entry->SetTestObject(testClass());
  const int32_t index = entry->Index();
  entry->TestObject()->SetTestIndex(index);
  entry->SetGroupID(index);
  return entry;
}

void TtalvoRegistryCleanerTests::StopAllTests() {
  for (int32_t i = 0; i < Count(); ++i)
    if (TtalvoRegistryTest* test = Items(i)->TestObject()) test->StopTest();
}

void TtalvoRegistryCleanerTests::ResetSkippedInvalidItemCounts() {
  for (int32_t i = 0; i < Count(); ++i)
    if (TtalvoRegistryTest* test = Items(i)->TestObject()) test->SetSkippedInvalidItemCount(0);
}

void TtalvoRegistryCleanerTests::AssignTo(std::vector<std::string>& dest) {
  dest.clear();
  for (int32_t i = 0; i < Count(); ++i) dest.push_back(Items(i)->TestName());
}

TtalvoRegistryTest* TtalvoRegistryCleanerTests::TestByIndex(int32_t testIndex) {
  for (int32_t i = 0; i < Count(); ++i) {
    TtalvoRegistryTest* test = Items(i)->TestObject();
    if (test && test->TestIndex() == testIndex) return test;
  }
  return nullptr;
}

}  // namespace nimbrel
