/*
 * Runs a list of network settings, chosen by Windows version, through one cycle: read from the
 * registry, change, write, read back. The constructor builds the list and later operations loop
 * over it. OptimizeSettings, SetAllDefault, SetAllOriginal and LoadFromProfile give the items new
 * values and mark them as set by the user; SaveToRegistry has them write themselves and then
 * judges the outcome by what it reads back. That verdict goes into the statistics object, which
 * together with the two stored repair credits feeds HealthQuotient. OptimizeSettings and
 * SaveToRegistry also share a remembered credit, so that a failed write can undo the gain of a
 * repair.
 */
#include "tools/network/talvoWaveliftTool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "helpers/talvologgingtools.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/filetools/talvoFileTool.h"
#include "tools/network/talvoWaveliftGlobalTCPSettings.h"
#include "tools/network/talvoWaveliftOptimizeDNS.h"
#include "tools/network/talvoWaveliftOptimizeMTU.h"
#include "tools/network/talvoWaveliftRegistrySettings.h"

namespace nimbrel {

namespace {

using O = TOSVersion;

constexpr std::string_view kGeneralOptionsKey = "\\software\\talvo\\Corvane\\General Options";
constexpr std::string_view kLogsKey = "\\software\\talvo\\Corvane\\logs";
constexpr std::string_view kStatisticsName = "WaveliftTool";
constexpr int kWritePauseMs = 500;

// One switch for the whole process, not per tool object; it is atomic because one thread may flip
// it while another is between two writes.
std::atomic<bool> writePausesEnabled{true};

void PauseMs(int milliseconds) {
  if (writePausesEnabled.load() && milliseconds > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string ProfileKey(const std::string& profileName) {
  return std::string(kWaveliftProfilesKey) + "\\" + profileName;
}

}  // namespace

// Only 2 and 3 are told apart. A missing value reads as 0 and, like any other number, means a
// plain high-speed connection.
TtalvoWVLConnectionType ReadConnectionType() {
  switch (ReadRegistryInteger(kGeneralOptionsKey, "ConnectionType", HKEY_LOCAL_MACHINE, false, 0)) {
    case 2:
      return TtalvoWVLConnectionType::connHighSpeedPPPOE;
    case 3:
      return TtalvoWVLConnectionType::connDialUp56k;
    default:
      return TtalvoWVLConnectionType::connHighSpeed;
  }
}

// ---- Options and statistics -------------------------------------------------------------------

void TWaveliftToolOptions::Load() {
  std::string name;
  // The default given here covers a missing value; value_or in the next statement covers a stored
  // name that matches no change method. Both end at saving undo information.
  ReadRegistryString(kWaveliftKey, "Change method", HKEY_CURRENT_USER, name, false,
                     "rmSaveUndoInformation");
  ChangeMethod = ChangeMethodFromName(name).value_or(TtalvoChangeMethod::rmSaveUndoInformation);
}

void TWaveliftToolOptions::Save() {
  WriteRegistryString(kWaveliftKey, "Change method", ChangeMethodName(ChangeMethod), false,
                      HKEY_CURRENT_USER);
}

// The flag is added only under a node named "Statistics", and true is written as "-1", which
// LoadFromXMLNode accepts because it is neither "0" nor "false".
void TWaveliftToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  if (std::string_view(root.name()) == "Statistics") {
    root.append_child("IsOptimized")
        .append_child(pugi::node_pcdata)
        .set_value(fIsOptimized ? "-1" : "0");
  }
}

void TWaveliftToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  // A missing or empty element leaves the flag as it was. Any other text counts as true except "0"
  // and "false" in any case, so "-1", "1" and "True" all load as true.
  const std::string text = root.child("IsOptimized").text().as_string();
  if (!text.empty()) fIsOptimized = text != "0" && !platform::iequals(text, "false");
}

TtalvoVariant TWaveliftToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "IsOptimized")) return GetIsOptimized();
  return TToolDBStatistics::GetPropertyByName(name);
}

void TWaveliftToolDBStatistics::SetPropertyByName(const std::string& name,
                                                  const TtalvoVariant& value) {
  if (platform::iequals(name, "IsOptimized")) {
    SetIsOptimized(VarToInt(value) != 0);
    return;
  }
  TToolDBStatistics::SetPropertyByName(name, value);
}

bool TWaveliftToolDBStatistics::GetIsOptimized() {
  // Must come before the field is read, since the flag can be behind the custom data text that
  // LoadStatistics hands over.
  ReparseIfNeeded();
  return fIsOptimized;
}

void TWaveliftToolDBStatistics::SetIsOptimized(bool value) { StoreField(fIsOptimized, value); }

// ---- The tool -----------------------------------------------------------------------------------

void TtalvoWaveliftTool::SetWritePausesEnabled(bool enabled) { writePausesEnabled.store(enabled); }

TtalvoWaveliftTool::TtalvoWaveliftTool(TLogUsageType logUsage, bool asSlaveTool)
    : TtalvoWaveliftTool(ReadConnectionType(), logUsage, asSlaveTool) {}

// The order matters: the items must exist before SetChangeMethod and SetToolName, which pass their
// value on to each item in the list, and the options must be loaded before their change method is
// used. FOSVersion has to be set before BuildItems, which picks the list by it.
TtalvoWaveliftTool::TtalvoWaveliftTool(TtalvoWVLConnectionType connType, TLogUsageType logUsage,
                                       bool asSlaveTool) {
  FRestartRequired = false;
  AllowSaveOptions = true;
  RealToolID = 16;
  AsSlaveTool = asSlaveTool;
  SetLogUsage(logUsage);
  FOptions = std::make_unique<TWaveliftToolOptions>();
  FOptions->Load();
  FOSVersion = GetOSVersion();
  FNetConnType = connType;
  FOptionsKey = kWaveliftKey;
  FWaveliftItems = std::make_unique<TtalvoWaveliftItems>();
  BuildItems();
  FStats = std::make_shared<TWaveliftToolDBStatistics>();
  FStateDefs = std::make_unique<TtalvoWaveliftToolStates>();
  SetChangeMethod(FOptions->ChangeMethod);
  SetToolName("Wavelift");
  ProgressSleepInterval = 0;
  BeginLogEx();
  LoadResults();
}

TtalvoWaveliftTool::~TtalvoWaveliftTool() {
  // An exception leaving a destructor would end the program, so a failed save is only logged.
  try {
    FOptions->Save();
    EndLogEx();
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the options could not be saved: ") + e.what());
  }
}

// Fills the list for FOSVersion. The order of the AddEx calls is also the order in which the items
// are optimized, written and reported as progress. A version with no case gets an empty list, for
// which the loops do nothing and IsOptimized returns true.
void TtalvoWaveliftTool::BuildItems() {
  TtalvoWaveliftItems& items = *FWaveliftItems;
  switch (FOSVersion) {
    case O::osWin2000:
    case O::osWinXP: {
      auto* mtu = items.AddEx<TtalvoWaveliftItem_MTU>();
      // The MTU item reports to the tool rather than to the window item directly; DoOnMTUChanged
      // passes the number on through FMTUChangedEvent.
      mtu->OnMTUChanged = [this](void* sender, int32_t value) { DoOnMTUChanged(sender, value); };
      auto* window = items.AddEx<TtalvoWaveliftItem_TCPRcvWinSize>();
      // The lambda keeps a plain pointer to the window item, so that item must stay in the list
      // for as long as the MTU item can send changes.
      FMTUChangedEvent = [window](void* sender, int32_t value) {
        window->DoOnMTUChange(sender, value);
      };
      // The receive window was connected only just now and has missed any earlier notice, so the
      // current MTU is sent once by hand. With an MTU of 1500 the window gets a segment size of
      // 1460 and thus a slider from 1460 to 1460000.
      mtu->DoOnMTUChange();
      items.AddEx<TtalvoWaveliftItem_TimeToLive>();
      items.AddEx<TtalvoWaveliftItem_DetectBH>();
      items.AddEx<TtalvoWaveliftItem_DetectMTU>();
      items.AddEx<TtalvoWaveliftItem_TCPLargeWin>();
      items.AddEx<TtalvoWaveliftItem_SACK>();
      items.AddEx<TtalvoWaveliftItem_FastRecovery>();
      items.AddEx<TtalvoWaveliftItem_HTTP10Conn>();
      items.AddEx<TtalvoWaveliftItem_HTTP11Conn>();
      return;
    }
    case O::osWinServer2003:
    case O::osWinServer2008:
    case O::osWin7:
    case O::osWinVista:
    case O::osWin8:
    case O::osWin81:
    case O::osWin10:
      break;
    default:
      return;  // no settings on other versions
  }
  const bool withNetDMA = FOSVersion == O::osWinServer2003 || FOSVersion == O::osWinServer2008 ||
                          FOSVersion == O::osWin7;
  auto* mtu = items.AddEx<TtalvoWaveliftItem_OptimizeMTU_W6>();
  // No receive window item exists on these versions and this branch sets no FMTUChangedEvent, so
  // DoOnMTUChanged drops the number unless a listener has been set.
  mtu->OnMTUChanged = [this](void* sender, int32_t value) { DoOnMTUChanged(sender, value); };
  items.AddEx<TtalvoWaveliftItem_ReceiveSideScalingState_W6>();
  items.AddEx<TtalvoWaveliftItem_ChimneyOffloadState_W6>();
  if (withNetDMA) {
    items.AddEx<TtalvoWaveliftItem_NetDMAState_W6>();
    items.AddEx<TtalvoWaveliftItem_DirectCacheAccess_W6>();
  }
  items.AddEx<TtalvoWaveliftItem_ReceiveWindowAutoTuningLevel_W6>();
  items.AddEx<TtalvoWaveliftItem_AddOnCongestionControlProvider_W6>();
  items.AddEx<TtalvoWaveliftItem_ECNCapability_W6>();
  items.AddEx<TtalvoWaveliftItem_RFC1323Timestamps_W6>();
  items.AddEx<TtalvoWaveliftItem_MaxSYNRetransmissions_W6>();
  items.AddEx<TtalvoWaveliftItem_InitialRTO_W6>();
  items.AddEx<TtalvoWaveliftItem_Non_Sack_RTT_Resiliency_W6>();
  if (FOSVersion == O::osWin10)
    items.AddEx<TtalvoWaveliftItem_Receive_Segment_Coalescing_State_W6>();
  items.AddEx<TtalvoWaveliftItem_NaglesAlgorithm_W6>();
  items.AddEx<TtalvoWaveliftItem_OptimizeDNS_W6>();
}

// Having no listener is a normal state, hence the test: calling an empty std::function would
// throw.
void TtalvoWaveliftTool::DoOnMTUChanged(void* sender, int32_t mtu) {
  if (FMTUChangedEvent) FMTUChangedEvent(sender, mtu);
}

TOperationMode TtalvoWaveliftTool::GetOperationMode() {
  const TLogUsageType usage = GetLogUsage();
  return usage == TLogUsageType::tlutManual || usage == TLogUsageType::tlutHomepage
             ? TOperationMode::tomCustom
             : TOperationMode::tomAutomatic;
}

void TtalvoWaveliftTool::SetToolName(const std::string& value) {
  FToolName = value;
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i)
    FWaveliftItems->GetItem(i)->SetToolName(value);
}

void TtalvoWaveliftTool::SetChangeMethod(TtalvoChangeMethod value) {
  // Only these two methods are supported here. Any other value is ignored and the tool and its
  // items keep the method they had, so the two never disagree.
  if (value != TtalvoChangeMethod::rmNone && value != TtalvoChangeMethod::rmSaveUndoInformation)
    return;
  FChangeMethod = value;
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i)
    FWaveliftItems->GetItem(i)->SetChangeMethod(value);
}

void TtalvoWaveliftTool::LoadOptions() {
  FOptions->Load();
  SetChangeMethod(FOptions->ChangeMethod);
}

// ---- The settings -------------------------------------------------------------------------------

void TtalvoWaveliftTool::SetAllFromRegistry() {
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    // The mark is cleared first, so GetChangedCount no longer counts the item once its value comes
    // from the system. If a read throws, the items after it keep both their old values and their
    // marks.
    item->SetSetByUser(false);
    item->SetValueFromRegistry();
  }
}

// Compares the values the items hold now, which may be unsaved, with the optimal ones for
// FNetConnType, and stops at the first that differs.
bool TtalvoWaveliftTool::IsOptimized() {
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    if (item->SettingID() == "OptimizeDNS") continue;  // the DNS setting never counts
    if (!item->GetIsOptimized(FNetConnType)) return false;
  }
  return true;
}

// Recognises the two measuring items by their type. The Windows 2000 and XP list contains neither,
// so the result is empty there.
std::vector<std::pair<std::string, std::string>> TtalvoWaveliftTool::Measurements() {
  std::vector<std::pair<std::string, std::string>> found;
  constexpr const char* kNotMeasured = "not measured";
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    if (auto* mtu = dynamic_cast<TtalvoWaveliftItem_OptimizeMTU_W6*>(item)) {
      found.emplace_back("mtu",
                         mtu->MTUDetermined()
                             ? "measured " + WaveliftValueText(mtu->GetOptimalValue(FNetConnType))
                             : kNotMeasured);
    } else if (auto* dns = dynamic_cast<TtalvoWaveliftItem_OptimizeDNS_W6*>(item)) {
      // Any one of three sources is enough: a cached result, one determined by this item, or a
      // benchmark recorded outside it.
      found.emplace_back("dns", dns->DNSCached() || dns->DNSDetermined() || DNSBenchmarkMeasured()
                                    ? "measured"
                                    : kNotMeasured);
    }
  }
  return found;
}

int32_t TtalvoWaveliftTool::GetChangedCount() {
  int32_t count = 0;
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i)
    count += FWaveliftItems->GetItem(i)->SetByUser() ? 1 : 0;
  return count;
}

void TtalvoWaveliftTool::OptimizeSettings() {
  // Read before the repair can move the credit; SaveToRegistry puts this value back if the writing
  // fails.
  fCreditBeforeRepair = GetAutoRepairCredit();
  if (OnRepairBegin) OnRepairBegin();
  LogEvent(TLogActionType::tlgetNone);
  TtalvoChangeToolWrapper& changes = ProgramSettings().ChangeTool();
  changes.SetToolname(FToolName);
  changes.SetChangeMethod(FChangeMethod);
  changes.BeginChange();
  changes.BeginUpdateLog();
  const int32_t count = FWaveliftItems->Count();
  for (int32_t i = 0; i < count; ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    item->SetCallerToolID(fCallerToolID);
    // Marks every item, even one already at its optimal value, so GetChangedCount afterwards
    // equals the size of the list.
    item->SetSetByUser(true);
    item->SetValueToOptimal(FNetConnType);
    if (OnRepairProgress) OnRepairProgress(i + 1, count, "");
  }
  DoOnRepairDone();
  FStats->SetIsOptimized(true);
  // SaveResults works the flag out again from the items, so the true set just above is stored only
  // if each counted item really holds its optimal value. It runs before EndChange, inside the same
  // change session.
  SaveResults();
  changes.EndChange();
  changes.EndUpdateLog();
}

// Sets fRepaired, which SaveStatisticsData later stores as the optimized flag; SaveToRegistry
// takes it back when the values read from the system are not optimal.
void TtalvoWaveliftTool::DoOnRepairDone() {
  FRestartRequired = false;
  FStats->SetLastQuickRepair(Now());
  FStats->SetIsOptimized(true);
  fRepaired = true;
  if (OnRepairDone) OnRepairDone();
}

void TtalvoWaveliftTool::Report(int32_t position, int32_t count, const std::string& text) {
  if (OnProgress) OnProgress(this, position, count, text);
}

void TtalvoWaveliftTool::PauseAfterWrite() {
  // The random part needs a progress listener and a positive interval, because the distribution's
  // upper bound is the interval minus 1: an interval of 200 gives 0 to 199 ms. The constructor
  // sets 0, which leaves just the fixed pause.
  if (OnProgress && ProgressSleepInterval > 0) {
    static thread_local std::minstd_rand random(std::random_device{}());
    PauseMs(std::uniform_int_distribution<int>(0, ProgressSleepInterval - 1)(random));
  }
  // Gives what a write started time to settle before the next one.
  PauseMs(kWritePauseMs);
}

// Writes the items in order and stops at the first failure, but still flushes, reads back, updates
// the statistics and calls OnWorkEnd before it throws. The first error is the one reported. It
// blocks the calling thread for at least half a second per written item while pauses are enabled:
// the 13 items of Windows 10 take 6.5 seconds or more.
void TtalvoWaveliftTool::SaveToRegistry() {
  if (OnWorkBegin) OnWorkBegin();
  std::string failure;
  const int32_t count = FWaveliftItems->Count();
  for (int32_t i = 0; i < count && failure.empty(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    const std::string text = "Setting " + item->GetSettingName();
    try {
      Report(i, count, text);
      item->SetCallerToolID(fCallerToolID);
      item->SaveValueToRegistry();
      // Reached only when the write did not throw, so a failed item keeps its mark until the
      // read-back below.
      item->SetSetByUser(false);
      Report(i + 1, count, text);
      PauseAfterWrite();
    } catch (const std::exception& e) {
      failure = item->GetSettingName() + ": " + e.what();
    }
  }
  // The flush runs even after a failed item, since the items before it have already been written.
  // Its own error is used only when there is no earlier one.
  if (const long error = platform::flushRegistry(); error != 0 && failure.empty()) {
    failure = "the registry could not be saved (error " + std::to_string(error) + ")";
  }
  // What the system holds now decides, not what was asked for.
  try {
    SetAllFromRegistry();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = std::string("reading the settings back: ") + e.what();
  }
  const bool optimized = IsOptimized();
  FStats->SetIsOptimized(optimized);
  // The flag is only ever lowered here: reading back optimal values does not by itself count as a
  // repair.
  if (!optimized) fRepaired = false;
  UpdateStatisticsData();
  if (OnWorkEnd) OnWorkEnd();
  // The remembered credit is dropped on both paths. Otherwise a later, unrelated save that fails
  // would set the credit back to an outdated date.
  if (failure.empty()) fCreditBeforeRepair.reset();
  if (!failure.empty()) {
    LogLine("Wavelift: writing the settings failed: " + failure);
    // A repair that did not reach the system earns no credit.
    if (fCreditBeforeRepair) SetAutoRepairCredit(*fCreditBeforeRepair);
    fCreditBeforeRepair.reset();
    throw std::runtime_error("Writing the network settings failed: " + failure);
  }
}

void TtalvoWaveliftTool::SetAllDefault() {
  LogEvent(TLogActionType::tlgetNone);
  TtalvoChangeToolWrapper& changes = ProgramSettings().ChangeTool();
  changes.SetToolname(FToolName);
  changes.SetChangeMethod(FChangeMethod);
  changes.BeginChange();
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    item->SetSetByUser(true);
    item->SetValueToDefault();
  }
  // Stores the statistics for the default values, so the flag is true only if the defaults happen
  // to be optimal for this connection.
  SaveResults();
  changes.EndChange();
}

// Unlike SetAllDefault this opens no change session and stores no statistics; it only changes and
// marks the items.
void TtalvoWaveliftTool::SetAllOriginal() {
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    item->SetSetByUser(true);
    item->SetValueToOriginal();
  }
}

void TtalvoWaveliftTool::SaveToLog() {
  // The log is written only if the user's "DoWavelift" value is on.
  if (!ReadCurrentUserBool(kLogsKey, "DoWavelift")) return;
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) FWaveliftItems->GetItem(i)->SaveToLog();
}

// ---- Profiles -----------------------------------------------------------------------------------

bool TtalvoWaveliftTool::SaveAsProfile(const std::string& profileName, bool overwritePrompt) {
  const std::string key = ProfileKey(profileName);
  if (RegistryKeyExists(HKEY_CURRENT_USER, key, false) && overwritePrompt) {
    // Without a handler for the question the answer counts as no, so an existing profile is not
    // replaced unasked. When overwritePrompt is false the question and the deletion are both
    // skipped, and the items are saved into the existing key.
    const bool yes = OnAskYesNo && OnAskYesNo("A profile named \"" + profileName +
                                              "\" already exists.\rDo you want to replace it?");
    if (!yes) return false;
    // Removing the whole key first keeps values of the old profile from mixing with the new ones.
    DeleteRegistryKey(HKEY_CURRENT_USER, key, false);
  }
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  reg.CreateKey(key);
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i)
    FWaveliftItems->GetItem(i)->SaveValueToProfile(profileName);
  return true;
}

bool TtalvoWaveliftTool::LoadFromProfile(const std::string& profileName) {
  if (!RegistryKeyExists(HKEY_CURRENT_USER, ProfileKey(profileName), false)) {
    // Used here just to show the message; the answer makes no difference.
    if (OnAskYesNo) OnAskYesNo("Profile \"" + profileName + "\" not found!");
    return false;
  }
  for (int32_t i = 0; i < FWaveliftItems->Count(); ++i) {
    TtalvoWaveliftItem* item = FWaveliftItems->GetItem(i);
    item->LoadValueFromProfile(profileName);
    // Set after loading, so the loaded values count as pending changes until SaveToRegistry writes
    // them or SetAllFromRegistry discards them.
    item->SetSetByUser(true);
  }
  return true;
}

void TtalvoWaveliftTool::GetProfileNames(std::vector<std::string>* profileNames) {
  if (profileNames == nullptr) return;
  // Cleared before the key is opened, so when no profile key exists the caller gets an empty list
  // and not its old content.
  profileNames->clear();
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKeyReadOnly(kWaveliftProfilesKey)) reg.GetKeyNames(*profileNames);
}

bool TtalvoWaveliftTool::DeleteProfile(const std::string& profileName) {
  const std::string key = ProfileKey(profileName);
  if (!RegistryKeyExists(HKEY_CURRENT_USER, key, false)) return false;
  // Deleting needs an explicit yes: with no handler nothing is deleted. The result is false for a
  // missing profile, a refusal and a failed deletion alike.
  if (!OnAskYesNo || !OnAskYesNo("Delete Profile \"" + profileName + "?\"")) return false;
  return DeleteRegistryKey(HKEY_CURRENT_USER, key, false);
}

// ---- Results ------------------------------------------------------------------------------------

TDateTime TtalvoWaveliftTool::GetAutoRepairCredit() {
  // A credit never stored reads as 0, which is earlier than any real repair and so loses the
  // comparison in GetActualRepairCredit.
  return ReadRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoWaveliftTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "AutoRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TtalvoWaveliftTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoWaveliftTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, "ManualRepairCredit", FStateDefs->GetToolRegRootKey(), false,
                        value);
  // A manual repair moves the automatic credit to the same date too, even if that one was later.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoWaveliftTool::GetActualRepairCredit() {
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

// Adds a score for the age of the last repair to one for the state of the settings. Part days are
// cut off, so a repair 2.9 days ago is scored as 2 days. A credit that lies in the future gives 0
// at once, whatever the settings are. Without available statistics only the age counts.
int32_t TtalvoWaveliftTool::HealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  if (now < credit) return 0;
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  int32_t q = FStateDefs->LastOptimizationDateScores().Estimate(days);
  // The second table is asked with 0 for optimized and 1 for not optimized.
  if (FStats->GetAvailable()) q += FStateDefs->Ranges.Estimate(FStats->GetIsOptimized() ? 0 : 1);
  return q;
}

TDateTime TtalvoWaveliftTool::LastQuickAnalysis() {
  // 0 stands for no known date when there are no statistics.
  return FStats->GetAvailable() ? FStats->GetLastQuickAnalysis() : 0;
}

TDateTime TtalvoWaveliftTool::LastQuickRepair() {
  return FStats->GetAvailable() ? FStats->GetLastQuickRepair() : 0;
}

TOperationMode TtalvoWaveliftTool::LastRepairOperationMode() {
  return FStats->GetAvailable() ? FStats->GetLastRepairOperationMode() : TOperationMode::tomNone;
}

// Works from the items in memory, so call it after their values are up to date.
void TtalvoWaveliftTool::UpdateStatisticsData() {
  FStats->SetAvailable(true);
  FStats->SetIsOptimized(IsOptimized());
}

void TtalvoWaveliftTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime date = 0;
  std::string text;
  const bool available =
      ProgramSettings().ChangeTool().LoadStatisticsByName(kStatisticsName, count, date, text);
  FStats->SetAvailable(available);
  // If no record is found, only the availability changes and the other fields keep their content.
  if (available) {
    FStats->SetCount(count);
    FStats->SetRecordDate(date);
    FStats->SetCustomData(text);
  }
}

void TtalvoWaveliftTool::SaveResults() {
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveStatisticsByName(kStatisticsName, Now(), FStats->GetCount(),
                                                      FStats->GetCustomData());
}

// Differs from SaveResults in the source of the flag: it stores whether a repair was done and
// still holds, without comparing the items, and it leaves the availability alone.
void TtalvoWaveliftTool::SaveStatisticsData() {
  FStats->SetIsOptimized(fRepaired);
  ProgramSettings().ChangeTool().SaveStatisticsByName(kStatisticsName, Now(), FStats->GetCount(),
                                                      FStats->GetCustomData());
}

}  // namespace nimbrel
