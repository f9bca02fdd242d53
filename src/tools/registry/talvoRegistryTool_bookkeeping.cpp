// The registry cleaner's bookkeeping: the problem list and statistics record handed to the
// change-tracking facade (which keeps nothing), the last dates and modes, the repair credits,
// the quotients, the duration estimates and the summary markup of a scan and of a repair.
#include <charconv>
#include <cmath>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/registry/talvoRegistryTool.h"

namespace nimbrel {

// ---- The statistics record ---------------------------------------------------------------------

TtalvoRegCleanerToolDBStatistics::TtalvoRegCleanerToolDBStatistics()
    : TToolDBStatisticsCollection([] { return std::make_unique<TToolDBStatItemBase>(); },
                                  "RegCleanerData") {}

void TtalvoRegCleanerToolDBStatistics::SetItemsCount(int32_t value) {
  if (value == fItemsCount) return;
  fItemsCount = value;
  SetRepack();
}

void TtalvoRegCleanerToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::LoadFromXMLNode(root);
  std::string text;
  if (!ReadNodeText(root, "ItemsCount", text) || text.empty()) return;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) fItemsCount = value;
}

void TtalvoRegCleanerToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatisticsCollection::SaveToXMLNode(root);
  root.append_child("ItemsCount").text().set(std::to_string(fItemsCount).c_str());
}

TtalvoVariant TtalvoRegCleanerToolDBStatistics::GetPropertyByName(const std::string& name) {
  TtalvoVariant base = TToolDBStatistics::GetPropertyByName(name);
  if (!VarIsNull(base)) return base;
  if (platform::iequals(name, "ItemsCount")) return static_cast<int64_t>(fItemsCount);
  return TToolDBStatisticsCollection::GetPropertyByName(name);
}

void TtalvoRegCleanerToolDBStatistics::SetPropertyByName(const std::string& name,
                                                         const TtalvoVariant& value) {
  if (platform::iequals(name, "ItemsCount")) {
    SetItemsCount(static_cast<int32_t>(VarToInt(value)));
    return;
  }
  TToolDBStatisticsCollection::SetPropertyByName(name, value);
}

// ---- Results and statistics --------------------------------------------------------------------

void TtalvoRegistryCleanerTool::SaveResults(IDBEnumeratorProgress* progress) {
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveCollection(&InvalidRegistryItems(), FStats->GetCustomData(),
                                                false, progress);
}

void TtalvoRegistryCleanerTool::LoadResults(TOperationMode operationMode,
                                            IDBEnumeratorProgress* progress) {
  OperationMode = operationMode;
  if (operationMode == TOperationMode::tomQuick) {
    FAutomaticOptions->Load(FTests.get(), true);
    CheckQuickTestsOnly();
  } else if (operationMode == TOperationMode::tomDeep) {
    FAutomaticOptions->Load(FTests.get(), true);
  }
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  ProgramSettings().ChangeTool().LoadCollection(&problems, true, progress, nullptr);
  for (int32_t i = 0; i < problems.Count(); ++i) {
    TtalvoInvalidRegistryItem* item = problems.Items(i);
    for (int32_t t = 0; t < FTests->Count(); ++t) {
      TtalvoRegistryTest* test = FTests->Items(t)->TestObject();
      if (test && platform::iequals(test->ClassName(), item->LoadedTestType())) {
        item->RefTestObject = test;
        break;
      }
    }
  }
}

void TtalvoRegistryCleanerTool::ClearResults(TOperationMode operationMode) {
  OperationMode = operationMode;
  if (operationMode == TOperationMode::tomQuick) {
    FAutomaticOptions->Load(FTests.get(), true);
    CheckQuickTestsOnly();
  } else if (operationMode == TOperationMode::tomDeep) {
    FAutomaticOptions->Load(FTests.get(), true);
  }
  InvalidRegistryItems().Clear();
  UpdateStatisticsData();
}

void TtalvoRegistryCleanerTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime date = 0;
  std::string data;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      &InvalidRegistryItems(), count, date, data);
  FStats->SetAvailable(available);
  if (!available) return;
  FStats->SetCount(count);
  FStats->SetRecordDate(date);
  FStats->SetCustomData(data);
}

void TtalvoRegistryCleanerTool::UpdateStatisticsData() {
  FStats->SetAvailable(true);
  TToolDBStatCollection& records = FStats->Collection();
  records.Clear();
  TtalvoInvalidRegistryItems& problems = InvalidRegistryItems();
  for (int32_t g = 0; g < problems.GetGroupCount(); ++g) {
    const int32_t groupId = problems.TranslateIndexToGroupID(g);
    TToolDBStatItemBase* record = records.Add();
    record->Name = problems.GetGroupName(groupId);
    record->Tag = problems.GetItemCountForGroup(groupId);
  }
  FStats->SetItemsCount(problems.Count());
  FStats->SetRepack();
}

void TtalvoRegistryCleanerTool::SaveStatisticsData() {
  ProgramSettings().ChangeTool().SaveStatisticsByName(
      InvalidRegistryItems().GetTableName(), Now(), FStats->ItemsCount(), FStats->GetCustomData());
}

TDateTime TtalvoRegistryCleanerTool::LastQuickAnalysis() {
  return FStats->GetAvailable() ? FStats->GetLastQuickAnalysis() : 0;
}
TDateTime TtalvoRegistryCleanerTool::LastDeepAnalysis() {
  return FStats->GetAvailable() ? FStats->GetLastDeepAnalysis() : 0;
}
TDateTime TtalvoRegistryCleanerTool::LastQuickRepair() {
  return FStats->GetAvailable() ? FStats->GetLastQuickRepair() : 0;
}
TDateTime TtalvoRegistryCleanerTool::LastDeepRepair() {
  return FStats->GetAvailable() ? FStats->GetLastDeepRepair() : 0;
}
TOperationMode TtalvoRegistryCleanerTool::LastAnalysisOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TtalvoRegistryCleanerTool::LastRepairOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// ---- Credits and quotients ---------------------------------------------------------------------

TDateTime TtalvoRegistryCleanerTool::AutoRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoRegistryCleanerTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TtalvoRegistryCleanerTool::ManualRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoRegistryCleanerTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
  SetAutoRepairCredit(value);
}

TDateTime TtalvoRegistryCleanerTool::ActualRepairCredit() {
  return std::max(AutoRepairCredit(), ManualRepairCredit());
}

int32_t TtalvoRegistryCleanerTool::HealthQuotient() {
  const TDateTime credit = ActualRepairCredit();
  const TDateTime now = Now();
  if (now < credit) return 0;
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  int32_t quotient = FStateDefs->LastOptimizationDateScores().Estimate(days);
  if (FStats->GetAvailable()) quotient += FStateDefs->Ranges.Estimate(FStats->ItemsCount());
  return quotient;
}

// ---- Durations ---------------------------------------------------------------------------------

int32_t TtalvoRegistryCleanerTool::GetDuration(TOperationMode operationMode, bool analyze,
                                               bool /*repair*/) {
  TtalvoRegistryCleanerOptions* options = OptionsOfMode(OperationMode);
  const bool autoRepair = options && options->AutomaticallyRepair;
  const bool saveUndo = options && options->SaveUndoInformation;
  return TtalvoToolObject::GetDuration(true, !(analyze && autoRepair), saveUndo,
                                       operationMode != TOperationMode::tomQuick);
}

std::string TtalvoRegistryCleanerTool::EstimatedDurationText() {
  TtalvoRegistryCleanerOptions* options = OptionsOfMode(OperationMode);
  const bool autoRepair = options && options->AutomaticallyRepair;
  return GetDurationEstimateText(TtalvoToolObject::GetDuration(
      true, !autoRepair, ChangeMethod() == TtalvoChangeMethod::rmSaveUndoInformation,
      OperationMode != TOperationMode::tomQuick));
}

// ---- Summary markup ----------------------------------------------------------------------------

namespace {

std::string DetailLine(std::string_view image, const std::string& testName,
                       const std::string& text) {
  return "<IMG src=\"idx:" + std::to_string(DetailImageIndexOf(image)) +
         "\" align=\"middle\">&nbsp;" + testName + "<IND x=\"300\">" + text;
}

std::string Colored(const char* color, const std::string& text) {
  return std::string("<FONT color=\"") + color + "\">" + text + "</FONT>";
}

}  // namespace

void TtalvoRegistryCleanerTool::GetConfirmationDetails(std::vector<std::string>* strings,
                                                       bool clearStrings) {
  AddDetails(strings, clearStrings, "Problems Found", [](const TtalvoRegistryReportItem& row) {
    const bool clean = row.ProblemsCount == 0;
    return std::make_pair(clean ? "STATUS_COMPLETE" : "STATUS_CANCELED",
                          Colored(clean ? "clBlue" : "clRed", std::to_string(row.ProblemsCount)));
  });
}

void TtalvoRegistryCleanerTool::GetRepairDetails(std::vector<std::string>* strings,
                                                 bool clearStrings) {
  AddDetails(strings, clearStrings, "Problems Repaired", [](const TtalvoRegistryReportItem& row) {
    return std::make_pair("STATUS_COMPLETE", Colored(row.RepairedCount < 1 ? "clBlue" : "clGreen",
                                                     std::to_string(row.RepairedCount)));
  });
}

void TtalvoRegistryCleanerTool::AddDetails(
    std::vector<std::string>* strings, bool clearStrings, const char* countColumn,
    const std::function<std::pair<const char*, std::string>(const TtalvoRegistryReportItem&)>&
        completed) {
  if (strings == nullptr) return;
  if (clearStrings) strings->clear();
  strings->push_back(std::string("<B>Test Name</B><IND x=\"300\"><B>") + countColumn + "</B><HR>");
  for (int32_t i = 0; i < FReportStatus->Count(); ++i) {
    TtalvoRegistryReportItem* row = FReportStatus->Items(i);
    TtalvoRegistryTest* test = row->RefTestObject;
    if (test == nullptr) continue;
    switch (test->Status()) {
      case TTestStatus::tsNotTested:
        strings->push_back(DetailLine("STATUS_SKIPPED", test->TestName(), "Not Tested"));
        break;
      case TTestStatus::tsCanceled:
        strings->push_back(
            DetailLine("STATUS_CANCELED", test->TestName(), Colored("clRed", "Canceled")));
        break;
      case TTestStatus::tsCompleted: {
        const auto [image, text] = completed(*row);
        strings->push_back(DetailLine(image, test->TestName(), text));
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace nimbrel
