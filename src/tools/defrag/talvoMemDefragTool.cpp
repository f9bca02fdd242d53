/*
 * Measures how much memory one pass of the basic tool gives back, turns that into a one-line
 * result and a log entry, and keeps the figures that rate memory health. DefragMemoryEx runs the
 * pass between two readings of free memory, while the basic tool reports through the private
 * callbacks, which hand on to the events that are set. One statistics object carries the memory
 * figures and dates between loading and saving, and its dates count only while it is marked
 * available. HealthQuotient combines the later of two registry credits with the share of memory in
 * use.
 */
#include "tools/defrag/talvoMemDefragTool.h"

#include <algorithm>
#include <cmath>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace {

constexpr std::string_view kAutoRepairCredit = "AutoRepairCredit";
constexpr std::string_view kManualRepairCredit = "ManualRepairCredit";

// Writes value as decimal text in a new child element. pugixml copies the string, so the temporary
// from to_string may die at the end of the statement.
void appendNumber(pugi::xml_node parent, const char* name, int64_t value) {
  parent.append_child(name)
      .append_child(pugi::node_pcdata)
      .set_value(std::to_string(value).c_str());
}

}  // namespace

// ==== Statistics ================================================================================

int64_t TMemDefragToolDBStatistics::GetTotalMemory() {
  // The reparse comes before the read, so that the field reflects the current custom data; the
  // other getters keep the same order.
  ReparseIfNeeded();
  return fTotalMemory;
}

void TMemDefragToolDBStatistics::SetTotalMemory(int64_t value) { StoreField(fTotalMemory, value); }

int64_t TMemDefragToolDBStatistics::GetFreeMemory() {
  ReparseIfNeeded();
  return fFreeMemory;
}

void TMemDefragToolDBStatistics::SetFreeMemory(int64_t value) { StoreField(fFreeMemory, value); }

double TMemDefragToolDBStatistics::GetFragmentation() {
  ReparseIfNeeded();
  // Guards the division: with nothing measured the total is 0 and the share is reported as 0. With
  // 8 GB in total and 2 GB free the result is 0.25.
  if (fTotalMemory <= 0) return 0.0;
  return static_cast<double>(fFreeMemory) / static_cast<double>(fTotalMemory);
}

void TMemDefragToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  // The base class has already handled the node by now; under a root of another name the two
  // memory figures are left out.
  if (std::string_view(root.name()) != RootName()) return;
  appendNumber(root, "TotalMemory", fTotalMemory);
  appendNumber(root, "FreeMemory", fFreeMemory);
}

void TMemDefragToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  if (std::string_view(root.name()) != RootName()) return;
  std::string text;
  // A missing or empty element leaves the field at its earlier value instead of turning it into 0.
  if (ReadNodeText(root, "TotalMemory", text) && !text.empty()) fTotalMemory = VarToInt(text);
  if (ReadNodeText(root, "FreeMemory", text) && !text.empty()) fFreeMemory = VarToInt(text);
}

TtalvoVariant TMemDefragToolDBStatistics::GetPropertyByName(const std::string& name) {
  TtalvoVariant base = TToolDBStatistics::GetPropertyByName(name);
  // Names known to the base class win. A null answer from it is taken as "not mine" and lets the
  // three memory names be tried; an unknown name ends as an empty variant.
  if (!VarIsNull(base)) return base;
  if (platform::iequals(name, "TotalMemory")) return GetTotalMemory();
  if (platform::iequals(name, "FreeMemory")) return GetFreeMemory();
  if (platform::iequals(name, "Fragmentation")) return GetFragmentation();
  return {};
}

void TMemDefragToolDBStatistics::SetPropertyByName(const std::string& name,
                                                   const TtalvoVariant& value) {
  // The base class sees every name first, and the two memory names are then stored here as well.
  // "Fragmentation" cannot be set, since it is computed from the other two.
  TToolDBStatistics::SetPropertyByName(name, value);
  if (platform::iequals(name, "TotalMemory")) {
    SetTotalMemory(VarToInt(value));
  } else if (platform::iequals(name, "FreeMemory")) {
    SetFreeMemory(VarToInt(value));
  }
}

// ==== The tool ==================================================================================

TtalvoMemDefragTool::TtalvoMemDefragTool(std::string optionsKey, TLogUsageType logUsage,
                                         bool asSlaveTool)
    : FMemDefragBasicTool(
          std::make_unique<TMemDefragBasicTool>(static_cast<IMemDefragProgress*>(this))) {
  SetRealToolID(12);
  AsSlaveTool = asSlaveTool;
  SetLogUsage(logUsage);
  // The key must be in the member before the next two lines, which build the subkeys of both
  // option sets from it; the parameter is empty after the move.
  fOptionsKey = std::move(optionsKey);
  fManualOptions = std::make_unique<TtalvoMemDefragOptions>(fOptionsKey + "\\Manual Options");
  fAutomaticOptions = std::make_unique<TtalvoMemDefragOptions>(fOptionsKey + "\\Automatic Options");
  OnDefragBegin = nullptr;
  OnProgress = nullptr;
  OnDefragEnd = nullptr;
  fStats = std::make_unique<TMemDefragToolDBStatistics>();
  fStateDefs = std::make_unique<TtalvoMemDefragToolStates>();
  // Comes last, once the tool ID, slave flag and log usage are set. The destructor's EndLogEx is
  // its counterpart.
  BeginLogEx();
}

TtalvoMemDefragTool::~TtalvoMemDefragTool() { EndLogEx(); }

// ---- The pass ----------------------------------------------------------------------------------

void TtalvoMemDefragTool::DefragMemoryEx(int32_t mode) {
  // Must be read before the pass, because the recovered amount is only the difference between the
  // two readings.
  const int64_t before = FreeMemory();
  FMemDefragBasicTool->DefragMemory3(mode != 0);
  const int64_t after = FreeMemory();
  // Other programs can take memory during the pass, so free memory may end up lower than it began.
  // From 3000 MB down to 2900 MB counts as 0 recovered, not as -100 MB.
  const int64_t recovered = after > before ? after - before : 0;
  // A cancelled pass that still freed something is reported by its amount; only one that freed
  // nothing reads "Canceled."
  if (Cancelled() && recovered == 0) {
    FRepairResultsDescription = "Canceled.";
  } else {
    FRepairResultsDescription = "Recovered " + FormatByteSize(2, recovered) + " of system memory.";
    if (recovered > 0) LogAction(std::make_shared<TCompleteMemoryDefragActionClass>(recovered));
  }
  // No page shows the result: Common.log keeps it.
  LogLine("Memory optimizer: " + FRepairResultsDescription);
}

// Only raises the flag and returns without waiting. DefragMemoryEx still takes its second reading
// and writes a result after the pass has stopped.
void TtalvoMemDefragTool::StopDefrag() { SetCancelled(true); }

void TtalvoMemDefragTool::DefragBegin(void* /*sender*/) {
  // An event nobody has set is an empty function, and calling one would throw; hence the test here
  // and in the next two callbacks.
  if (OnDefragBegin) OnDefragBegin();
}

void TtalvoMemDefragTool::DefragEnd(void* /*sender*/) {
  if (OnDefragEnd) OnDefragEnd();
}

void TtalvoMemDefragTool::DefragProgress(void* /*sender*/, int32_t position, int32_t max,
                                         const std::string& msg) {
  if (OnProgress) OnProgress(position, max, msg);
}

// ---- Memory ------------------------------------------------------------------------------------

double TtalvoMemDefragTool::Fragmentation() {
  const int64_t total = TotalMemory();
  // A total that could not be measured gives 0 rather than a division by zero. With 16 GB in total
  // and 10 GB in use the result is 0.625.
  if (total <= 0) return 0.0;
  return static_cast<double>(MemoryInUse()) / static_cast<double>(total);
}

std::string TtalvoMemDefragTool::ETA() const { return GetDurationEstimateText(Duration()); }

// ---- Options, results and statistics ---------------------------------------------------------

void TtalvoMemDefragTool::LoadOptions() {
  // Both sets are plain TtalvoMemDefragOptions objects, so loading just resets their version to 0
  // and saving writes nothing.
  fManualOptions->Load();
  fAutomaticOptions->Load();
}

void TtalvoMemDefragTool::SaveOptions() {
  fManualOptions->Save();
  fAutomaticOptions->Save();
}

// The mode is ignored: one statistics record serves them all.
void TtalvoMemDefragTool::LoadResults(TOperationMode /*operationMode*/) { LoadStatistics(); }

void TtalvoMemDefragTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadStatisticsByName(
      TMemDefragToolDBStatistics::kName, count, recordDate, customData);
  // Set before the early return, so that a failed load also turns off the dates of an earlier one.
  // The old values stay in the object, but the Last... methods below check availability first.
  fStats->SetAvailable(available);
  if (!available) return;
  fStats->SetCount(count);
  fStats->SetRecordDate(recordDate);
  fStats->SetCustomData(customData);
}

void TtalvoMemDefragTool::UpdateStatisticsData() {
  // Fresh figures make the record usable even when nothing could be loaded, so the Last... methods
  // start to answer from it.
  fStats->SetAvailable(true);
  fStats->SetTotalMemory(TotalMemory());
  fStats->SetFreeMemory(FreeMemory());
}

void TtalvoMemDefragTool::SaveResults(IDBEnumeratorProgress* /*progress*/) {
  // The current memory figures must go into the record first, because SaveStatisticsData writes
  // only what the record's custom data holds.
  UpdateStatisticsData();
  SaveStatisticsData();
}

void TtalvoMemDefragTool::SaveStatisticsData() {
  ProgramSettings().ChangeTool().SaveStatisticsByName(TMemDefragToolDBStatistics::kName, Now(), 0,
                                                      fStats->GetCustomData());
}

TDateTime TtalvoMemDefragTool::LastQuickAnalysis() {
  // Without an available record the date is 0, which callers must read as "no date". The other
  // dates follow the same rule, and the two operation modes fall back to tomNone.
  return fStats->GetAvailable() ? fStats->GetLastQuickAnalysis() : 0;
}
TDateTime TtalvoMemDefragTool::LastDeepAnalysis() {
  return fStats->GetAvailable() ? fStats->GetLastDeepAnalysis() : 0;
}
TDateTime TtalvoMemDefragTool::LastQuickRepair() {
  return fStats->GetAvailable() ? fStats->GetLastQuickRepair() : 0;
}
TDateTime TtalvoMemDefragTool::LastDeepRepair() {
  return fStats->GetAvailable() ? fStats->GetLastDeepRepair() : 0;
}
TOperationMode TtalvoMemDefragTool::LastAnalysisOperationMode() {
  return fStats->GetAvailable() ? fStats->GetLastAnalysisOperationMode() : TOperationMode::tomNone;
}
TOperationMode TtalvoMemDefragTool::LastRepairOperationMode() {
  return fStats->GetAvailable() ? fStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// ---- Credits and quotients ---------------------------------------------------------------------

TDateTime TtalvoMemDefragTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(fOptionsKey, kAutoRepairCredit, HKEY_CURRENT_USER, false, 0);
}

void TtalvoMemDefragTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(fOptionsKey, kAutoRepairCredit, HKEY_CURRENT_USER, false, value);
}

TDateTime TtalvoMemDefragTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(fOptionsKey, kManualRepairCredit, HKEY_CURRENT_USER, false, 0);
}

void TtalvoMemDefragTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(fOptionsKey, kManualRepairCredit, HKEY_CURRENT_USER, false, value);
  // Both credits get the same date, so the actual credit, being the later of the two, becomes
  // exactly this value even if the automatic one lay further ahead.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoMemDefragTool::GetActualRepairCredit() {
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

int32_t TtalvoMemDefragTool::HealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  // A credit that lies in the future suppresses the whole quotient, including the part for memory
  // in use.
  if (now < credit) return 0;
  // Dates count in days, so the fraction is the time of day and only full days score: 45003.5 less
  // 45000.75 is 2.75 and gives 2.
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  // The platform's Round: halves go to the even neighbour.
  const auto inUse = static_cast<int64_t>(std::nearbyint(Fragmentation() * 100.0));
  // The two scores are added without a cap. With 0.625 of the memory in use, 62.5 has become 62
  // before the lookup, while 63.5 would become 64.
  return fStateDefs->LastOptimizationDateScores().Estimate(days) +
         fStateDefs->Ranges.Estimate(inUse);
}

// ---- The face ----------------------------------------------------------------------------------

std::unique_ptr<IMemDefragTool> MakeMemDefragTool(const std::string& optionsKey, bool asSlaveTool,
                                                  TLogUsageType logUsage) {
  // The constructor takes the log usage before the slave flag, the reverse of this function's own
  // order.
  return std::make_unique<TtalvoMemDefragTool>(optionsKey, logUsage, asSlaveTool);
}

}  // namespace nimbrel
