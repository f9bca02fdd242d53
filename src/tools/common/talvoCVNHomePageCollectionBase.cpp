/*
 * Carries one analysis or repair of a tool from start to end: it decides whether the operation may
 * run, stamps its times, forwards progress to an attached IToolProgress and settles FState. A
 * Start call only fixes the mode and checks inclusion and credit, with EAbort as the refusal; the
 * work itself reports through the DoAnalysis and DoRepair calls. Those funnel into
 * DoProgressBegin, DoProgress and DoProgressEnd, which share FState. Dates, credits, texts and
 * stored results come from overrides, because their versions here throw EAbstractError.
 */
#include "tools/common/talvoCVNHomePageCollectionBase.h"

#include "tools/common/talvoFileToolRestartReqdHelpers.h"

namespace nimbrel {

TtalvoCVNHomePageToolItemBase::TtalvoCVNHomePageToolItemBase(
    TtalvoItemsFound* collection, std::shared_ptr<IToolProgress> progress, bool autoRepair,
    TLogUsageType logUsage)
    : TtalvoItemFound(collection),
      LogUsage(logUsage),
      FProgressIntf(std::move(progress)),
      FAutoRepair(autoRepair) {}

TtalvoCVNHomePageToolItemBase::~TtalvoCVNHomePageToolItemBase() = default;

// The state is reset even with no listener attached, so a cancellation left by the previous
// operation does not silence the progress of this one.
void TtalvoCVNHomePageToolItemBase::DoProgressBegin(void* /*sender*/) {
  FState = State::tsRunning;
  if (FProgressIntf) FProgressIntf->ToolBegin(this);
}

void TtalvoCVNHomePageToolItemBase::DoProgress(void* /*sender*/, int32_t position, int32_t max,
                                               const std::string& msg) {
  // Without a listener the whole report is dropped, OnWorkProgress included.
  if (!FProgressIntf) return;
  bool cancel = FState == State::tsCancelled;
  if (cancel) return;
  if (OnWorkProgress) OnWorkProgress(this, position, max, msg);
  // cancel is false at this point and goes by reference, so the listener requests a stop by
  // setting it. The default CancelCurrentOperation only marks the state; later progress calls then
  // return early.
  FProgressIntf->ToolProgress(this, position, max, msg, cancel);
  if (cancel) CancelCurrentOperation();
}

void TtalvoCVNHomePageToolItemBase::DoProgressEnd(void* /*sender*/) {
  // Only a running operation becomes complete. tsCancelled and tsSkipped stay as they are, so the
  // listener can still tell them apart in ToolEnd.
  if (FState == State::tsRunning) FState = State::tsComplete;
  if (FProgressIntf) FProgressIntf->ToolEnd(this);
}

void TtalvoCVNHomePageToolItemBase::DoAnalysisBegin(void* sender) {
  // Stamped before the notification, so a listener that asks for AnalysisBegin during ToolBegin
  // gets the time of this run.
  FAnalysisBegin = Clock();
  DoProgressBegin(sender);
}

void TtalvoCVNHomePageToolItemBase::DoAnalysisProgress(void* sender, int32_t position, int32_t max,
                                                       const std::string& msg) {
  DoProgress(sender, position, max, msg);
}

void TtalvoCVNHomePageToolItemBase::DoAnalysisEnd(void* sender) {
  FAnalysisEnd = Clock();
  DoProgressEnd(sender);
}

void TtalvoCVNHomePageToolItemBase::DoRepairBegin(void* sender) {
  FRepairBegin = Clock();
  DoProgressBegin(sender);
}

void TtalvoCVNHomePageToolItemBase::DoRepairProgress(void* sender, int32_t position, int32_t max,
                                                     const std::string& msg) {
  DoProgress(sender, position, max, msg);
}

void TtalvoCVNHomePageToolItemBase::DoRepairEnd(void* sender) {
  // One clock reading serves the end time, the credit and the last-repair date, so the three
  // agree.
  TDateTime now = Clock();
  FRepairEnd = now;
  // A cancelled or skipped repair earns no credit and leaves the last-repair date and mode
  // unchanged. The test must come before DoProgressEnd, which changes the state and notifies the
  // listener.
  if (FState == State::tsRunning || FState == State::tsComplete) {
    int32_t delta = GetAutoRepairCreditDefaultDelta();
    // TDateTime counts days, so the delta is in hours: 12 gives 12 * 60 / 1440 = 0.5 day. A delta
    // of zero or less leaves the stored credit alone.
    if (delta > 0) SetAutoRepairCredit(now + delta * 60.0 / 1440.0);
    if (FOperationMode == TOperationMode::tomQuick) {
      SetLastQuickRepair(now);
    } else if (FOperationMode == TOperationMode::tomDeep) {
      SetLastDeepRepair(now);
    }
    SetLastRepairOperationMode(FOperationMode);
  }
  DoProgressEnd(sender);
}

void TtalvoCVNHomePageToolItemBase::CheckRepairCredit() {
  TDateTime now = Clock();
  if (GetAutoRepair()) {
    // The comparison is strict: a credit equal to the current time has already run out, and a
    // credit of 0 never holds anything back.
    if (now < GetAutoRepairCredit()) throw EAbort();
  } else if (now < GetManualRepairCredit()) {
    throw EAbort();
  }
}

void TtalvoCVNHomePageToolItemBase::StartAnalysis(TOperationMode mode, bool included,
                                                  bool ignoreCredit) {
  FOperationMode = mode;
  if (!included) {
    // A check left out of the mode still sends a begin and an end, so the listener sees a closed
    // pair. tsSkipped has to be set after the begin, which sets tsRunning, and before the end,
    // which would otherwise turn it into tsComplete.
    try {
      DoAnalysisBegin(this);
      FState = State::tsSkipped;
    } catch (...) {
      // If the begin notification throws, the item is still marked skipped and ended before the
      // exception goes on. The normal end call stands outside the try block so that it cannot run
      // twice.
      FState = State::tsSkipped;
      DoAnalysisEnd(this);
      throw;
    }
    DoAnalysisEnd(this);
    throw EAbort();
  }
  // Repair credit holds back analyses too, not just repairs. An included check returns from here
  // with no begin notification sent.
  if (!ignoreCredit) CheckRepairCredit();
}

void TtalvoCVNHomePageToolItemBase::StartQuickAnalysis(bool ignoreCredit) {
  StartAnalysis(TOperationMode::tomQuick, GetIncludeInQuickMode(), ignoreCredit);
}

void TtalvoCVNHomePageToolItemBase::StartDeepAnalysis(bool ignoreCredit) {
  StartAnalysis(TOperationMode::tomDeep, GetIncludeInDeepMode(), ignoreCredit);
}

void TtalvoCVNHomePageToolItemBase::StartQuickRepair(bool ignoreCredit) {
  StartRepair(TOperationMode::tomQuick, ignoreCredit);
}

void TtalvoCVNHomePageToolItemBase::StartDeepRepair(bool ignoreCredit) {
  StartRepair(TOperationMode::tomDeep, ignoreCredit);
}

void TtalvoCVNHomePageToolItemBase::StartRepair(TOperationMode mode, bool ignoreCredit) {
  // Set even when credit is ignored, because DoRepairEnd reads the mode to choose which
  // last-repair date to write.
  FOperationMode = mode;
  if (ignoreCredit) return;
  try {
    CheckRepairCredit();
  } catch (const EAbort&) {
    DoRepairEnd(this);
    throw;
  }
}

void TtalvoCVNHomePageToolItemBase::SetProgressIntf(std::shared_ptr<IToolProgress> value) {
  if (value != FProgressIntf) FProgressIntf = std::move(value);
}

TDateTime TtalvoCVNHomePageToolItemBase::GetResultsDate() {
  auto* stats = GetDBStatisticsIntf();
  // A result of 0 means there are no statistics to take a date from.
  return stats ? stats->GetRecordDate() : 0;
}

// The outputs are, in order, instant action, instant description, manual action and manual
// description. An override must keep this order, as the four getters below each pick one by
// position. The default clears whatever the caller passed in.
void TtalvoCVNHomePageToolItemBase::GetRepairOptionStrings(std::string& a, std::string& b,
                                                           std::string& c, std::string& d) {
  a.clear();
  b.clear();
  c.clear();
  d.clear();
}

std::string TtalvoCVNHomePageToolItemBase::GetInstantRepairAction() {
  std::string a, b, c, d;
  GetRepairOptionStrings(a, b, c, d);
  return a;
}
std::string TtalvoCVNHomePageToolItemBase::GetInstantRepairDescription() {
  std::string a, b, c, d;
  GetRepairOptionStrings(a, b, c, d);
  return b;
}
std::string TtalvoCVNHomePageToolItemBase::GetManualRepairAction() {
  std::string a, b, c, d;
  GetRepairOptionStrings(a, b, c, d);
  return c;
}
std::string TtalvoCVNHomePageToolItemBase::GetManualRepairDescription() {
  std::string a, b, c, d;
  GetRepairOptionStrings(a, b, c, d);
  return d;
}

TDateTime TtalvoCVNHomePageToolItemBase::GetLastRepair() {
  TDateTime quick = GetLastQuickRepair();
  TDateTime deep = GetLastDeepRepair();
  return quick > deep ? quick : deep;
}

int32_t TtalvoCVNHomePageToolItemBase::GetQuickAnalysisWeight() {
  // An excluded check weighs 0, whatever its default; an included one weighs 100 unless the
  // default is overridden.
  return GetIncludeInQuickMode() ? GetDefaultQuickAnalysisWeight() : 0;
}

int32_t TtalvoCVNHomePageToolItemBase::GetDeepAnalysisWeight() {
  return GetIncludeInDeepMode() ? GetDefaultDeepAnalysisWeight() : 0;
}

std::string TtalvoCVNHomePageToolItemBase::GetETA(TOperationMode mode, bool analyze, bool repair) {
  return GetDurationEstimateText(GetDuration(mode, analyze, repair));
}

bool TtalvoCVNHomePageToolItemBase::GetProblemReport(std::vector<std::string>& /*lines*/) {
  // False with lines untouched is the default for an item that builds no report.
  return false;
}

// Operations each tool's item supplies.
TtalvoCVNHomePageItemProblemType TtalvoCVNHomePageToolItemBase::GetProblemType() {
  // Throwing here instead of being pure virtual means that a forgotten override shows up only when
  // it is called. GetToolGUID and GetToolName both depend on this one.
  throw EAbstractError();
}
// An override may return null; GetResultsDate handles it.
TToolDBStatistics* TtalvoCVNHomePageToolItemBase::GetDBStatisticsIntf() { throw EAbstractError(); }
int64_t TtalvoCVNHomePageToolItemBase::GetProblemsCount() { throw EAbstractError(); }
THPProblemsActionButtonType TtalvoCVNHomePageToolItemBase::GetActionButtonType() {
  throw EAbstractError();
}
std::string TtalvoCVNHomePageToolItemBase::GetAutoRepairOptionText() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetAutoRepairEnabledText() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetProblemTypeDescription() { throw EAbstractError(); }
// Also supplies GetAutoRepairOptionDetails unless that is overridden.
std::string TtalvoCVNHomePageToolItemBase::GetProblemTypeDetails() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetResultsDescription() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetShortResultsDescription() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetRepairResultsDescription() { throw EAbstractError(); }
TDateTime TtalvoCVNHomePageToolItemBase::GetActualRepairCredit() { throw EAbstractError(); }
// CheckRepairCredit reads this credit when auto repair is on and the manual one otherwise.
TDateTime TtalvoCVNHomePageToolItemBase::GetAutoRepairCredit() { throw EAbstractError(); }
TDateTime TtalvoCVNHomePageToolItemBase::GetManualRepairCredit() { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetAutoRepairCredit(TDateTime) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetManualRepairCredit(TDateTime) { throw EAbstractError(); }
// DoRepairEnd calls this for each repair that counts, so an item that wants no credit must still
// override it and return 0.
int32_t TtalvoCVNHomePageToolItemBase::GetAutoRepairCreditDefaultDelta() { throw EAbstractError(); }
int32_t TtalvoCVNHomePageToolItemBase::GetHealthQuotient() { throw EAbstractError(); }
int32_t TtalvoCVNHomePageToolItemBase::GetSecurityQuotient() { throw EAbstractError(); }
TDateTime TtalvoCVNHomePageToolItemBase::GetLastQuickRepair() { throw EAbstractError(); }
TDateTime TtalvoCVNHomePageToolItemBase::GetLastDeepRepair() { throw EAbstractError(); }
// DoRepairEnd needs these setters and the mode setter below; if one throws, ToolEnd is not sent.
void TtalvoCVNHomePageToolItemBase::SetLastQuickRepair(TDateTime) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetLastDeepRepair(TDateTime) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetLastRepairOperationMode(TOperationMode) {
  throw EAbstractError();
}
TDateTime TtalvoCVNHomePageToolItemBase::GetLastQuickAnalysis() { throw EAbstractError(); }
TDateTime TtalvoCVNHomePageToolItemBase::GetLastDeepAnalysis() { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetLastQuickAnalysis(TDateTime) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SetLastDeepAnalysis(TDateTime) { throw EAbstractError(); }
TOperationMode TtalvoCVNHomePageToolItemBase::GetLastAnalysisOperationMode() {
  throw EAbstractError();
}
TOperationMode TtalvoCVNHomePageToolItemBase::GetLastRepairOperationMode() {
  throw EAbstractError();
}
void TtalvoCVNHomePageToolItemBase::SetLastAnalysisOperationMode(TOperationMode) {
  throw EAbstractError();
}
TtalvoCVNHomePageToolStatusCategory TtalvoCVNHomePageToolItemBase::GetStatusCategory() {
  throw EAbstractError();
}
uint8_t TtalvoCVNHomePageToolItemBase::GetToolCode() { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::LoadStatistics() { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::LoadResults(TOperationMode, IDBEnumeratorProgress*) {
  throw EAbstractError();
}
void TtalvoCVNHomePageToolItemBase::SaveResults(IDBEnumeratorProgress*) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::ClearResults(TOperationMode) { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::UpdateStatisticsData() { throw EAbstractError(); }
void TtalvoCVNHomePageToolItemBase::SaveStatisticsData() { throw EAbstractError(); }
// GetETA formats this value as text, so it needs an override before an estimate can be shown.
int32_t TtalvoCVNHomePageToolItemBase::GetDuration(TOperationMode, bool, bool) {
  throw EAbstractError();
}
std::string TtalvoCVNHomePageToolItemBase::GetAnalysisCaption() { throw EAbstractError(); }
std::string TtalvoCVNHomePageToolItemBase::GetRepairCaption() { throw EAbstractError(); }

}  // namespace nimbrel
