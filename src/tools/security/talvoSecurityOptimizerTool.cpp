/*
 * Drives a Windows security check: it runs a set of tests, collects their findings, repairs them
 * on request and keeps options, ignore lists and statistics. The constructor builds the lists,
 * wires their callbacks to the tool and registers the tests. PerformTests then picks the options
 * for the mode, prepares and runs the tests, and may repair after each one. The repair entries
 * meet in BetweenRepairBeginAndEnd, which puts begin and end work around the TryItem calls and
 * raises an error if the registry could not be flushed. Progress positions, counters and
 * FCancelled are shared between passes, so a pass resets them before it starts.
 */
#include "tools/security/talvoSecurityOptimizerTool.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "tools/common/talvoCVNHomePageCollectionBase.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoXMLDoc.h"
#include "tools/security/talvoSecurityOptimizerCollections_FileTypes.h"
#include "tools/security/talvoSecurityOptimizerCollections_IE.h"
#include "tools/security/talvoSecurityOptimizerCollections_Network.h"
#include "tools/security/talvoSecurityOptimizerCollections_Publishers.h"
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

namespace nimbrel {

namespace {

// Shared by every tool in the process and atomic, so SetPausesEnabled may be called while another
// thread is in SleepRandom.
std::atomic<bool> pausesEnabled{true};

// A function-local static is built on first use, so the mutex is ready even if a hook is set
// during the start-up of another source file. It guards repairWindowHook.
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
// Touch the returned reference only while holding hookMutex. RepairWithWindow copies the hook out
// under the lock and calls the copy.
TSecOptRepairWindowHook& repairWindowHook() {
  static TSecOptRepairWindowHook hook;
  return hook;
}

constexpr std::string_view kAutoRepairCredit = "AutoRepairCredit";
constexpr std::string_view kManualRepairCredit = "ManualRepairCredit";
constexpr std::string_view kLastScanDate = "LastScanDate";
constexpr std::string_view kAntiMalwareKey = "\\SOFTWARE\\Malwarebytes' Anti-Malware";
// 32-bit programs on 64-bit Windows have their software keys redirected below Wow6432Node, so
// RegisterTests looks here as well on such systems.
constexpr std::string_view kAntiMalwareWow64Key =
    "\\SOFTWARE\\Wow6432Node\\Malwarebytes' Anti-Malware";

//! The finding classes a stored row may name, in the order the factory compares them.
const std::vector<std::pair<std::string_view, TItemFactory>>& ProblemItemClasses() {
  // Built once and then only read by DBOnItemAddToCollection. The views point at string literals,
  // so they stay valid for the life of the process. A finding class absent from this table is
  // loaded as a plain TtalvoSecurityProblemItem.
  static const std::vector<std::pair<std::string_view, TItemFactory>> classes = {
      {"TtalvoSecurityProblemItem", ItemClass<TtalvoSecurityProblemItem>()},
      {"TtalvoSecurityProblemItem_Suggestion", ItemClass<TtalvoSecurityProblemItem_Suggestion>()},
      {"TtalvoSecurityProblemItem_WindowsServiceNotRunning",
       ItemClass<TtalvoSecurityProblemItem_WindowsServiceNotRunning>()},
      {"TtalvoSecurityProblemItem_WindowsServiceRunning",
       ItemClass<TtalvoSecurityProblemItem_WindowsServiceRunning>()},
      {"TtalvoSecurityProblemItem_IETrustedSite",
       ItemClass<TtalvoSecurityProblemItem_IETrustedSite>()},
      {"TtalvoSecurityProblemItem_IEStartPage", ItemClass<TtalvoSecurityProblemItem_IEStartPage>()},
      {"TtalvoSecurityProblemItem_IESearchPage",
       ItemClass<TtalvoSecurityProblemItem_IESearchPage>()},
      {"TtalvoSecurityProblemItem_HostsFileRedirection",
       ItemClass<TtalvoSecurityProblemItem_HostsFileRedirection>()},
      {"TtalvoSecurityProblemItem_TrustedPublisher",
       ItemClass<TtalvoSecurityProblemItem_TrustedPublisher>()},
      {"TtalvoSecurityProblemItem_TrustedPublisherX509",
       ItemClass<TtalvoSecurityProblemItem_TrustedPublisherX509>()},
      {"TtalvoSecurityProblemItem_TrustedPublisherReg",
       ItemClass<TtalvoSecurityProblemItem_TrustedPublisherReg>()},
      {"TtalvoSecurityProblemItem_NoAntivirus", ItemClass<TtalvoSecurityProblemItem_NoAntivirus>()},
      {"TtalvoSecurityProblemItem_NoFirewall", ItemClass<TtalvoSecurityProblemItem_NoFirewall>()},
      {"TtalvoSecurityProblemItem_NullSession", ItemClass<TtalvoSecurityProblemItem_NullSession>()},
      {"TtalvoSecurityProblemItem_RegSynAttackProtect",
       ItemClass<TtalvoSecurityProblemItem_RegSynAttackProtect>()},
      {"TtalvoSecurityProblemItem_RegEnableDeadGWDetect",
       ItemClass<TtalvoSecurityProblemItem_RegEnableDeadGWDetect>()},
      {"TtalvoSecurityProblemItem_RegKeepAliveTime",
       ItemClass<TtalvoSecurityProblemItem_RegKeepAliveTime>()},
      {"TtalvoSecurityProblemItem_RegEnablePMTUDiscovery",
       ItemClass<TtalvoSecurityProblemItem_RegEnablePMTUDiscovery>()},
      {"TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand",
       ItemClass<TtalvoSecurityProblemItem_RegNoNameReleaseOnDemand>()},
      {"TtalvoSecurityProblemItem_ExeFileType", ItemClass<TtalvoSecurityProblemItem_ExeFileType>()},
      {"TtalvoSecurityProblemItem_IESecurityZone",
       ItemClass<TtalvoSecurityProblemItem_IESecurityZone>()},
  };
  return classes;
}

// A failed repair counts as open, so a later run may try the finding again. This looks at the
// repair status alone; Repairable adds the checks for suggestions, ignore flags and selection.
bool OpenOrRepairable(const TtalvoSecurityProblemItem& item) {
  return item.RepairStatus == TSecurityRepairStatus::rsNone ||
         item.RepairStatus == TSecurityRepairStatus::rsFailedToRepair;
}

// Both texts bring their own leading space: 1 gives "1 security vulnerability." and 0 or 2 take
// the plural.
std::string CountedText(int32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

//! The true Boolean (integer) values below an HKCU key, subkeys included; with stopAtFirst the
//! walk ends at the first one.
int32_t CountTrueFlags(const std::string& key, bool stopAtFirst) {
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // A key that cannot be opened counts as holding no flags, so an ignore list that was never
  // written reads as empty.
  if (!reg.OpenKeyReadOnly(key)) return 0;
  int32_t n = 0;
  std::vector<std::string> names;
  reg.GetValueNames(names);
  for (const std::string& name : names) {
    // Values of other types are passed over, and so is an integer that fails to read. Any nonzero
    // number counts as one flag: the values 1, 0 and 5 give 2.
    if (reg.GetDataType(name) != TRegDataType::rdInteger) continue;
    try {
      if (reg.ReadInteger(name) == 0) continue;
    } catch (const ERegistryException&) {
      continue;
    }
    ++n;
    if (stopAtFirst) return n;
  }
  std::vector<std::string> subkeys;
  reg.GetKeyNames(subkeys);
  // The names are already copied, so the key can be closed before the recursion; otherwise each
  // level of the walk would keep a handle open.
  reg.CloseKey();
  for (const std::string& sub : subkeys) {
    n += CountTrueFlags(key + "\\" + sub, stopAtFirst);
    // In this mode the result only tells zero from nonzero and is no full count.
    if (stopAtFirst && n > 0) return n;
  }
  return n;
}

std::string IgnoreListText(int32_t count, const char* list) {
  const std::string head = std::string("Your ") + list + " Ignore List ";
  if (count == 0) return head + "is empty";
  if (count == 1) return head + "contains 1 item";
  return head + "contains " + std::to_string(count) + " items";
}

}  // namespace

// ==== Options
// ======================================================================================

void TtalvoSecurityOptimizerToolOptions::Load() {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // The second argument lets the key be created, so a first run has a place for the options. If
  // that fails, the fields keep the values they had.
  if (!reg.OpenKey(fOptionsKey, true)) return;
  reg.CloseKey();
  // The fallback depends on the set: the automatic options are built with tomDeep and repair by
  // default, while the manual ones are built with tomCustom and do not.
  AutoRepair = ReadRegistryBool(fOptionsKey, "AutoRepair", HKEY_CURRENT_USER, false,
                                fOperationMode == TOperationMode::tomDeep);
  SaveUndo = ReadRegistryBool(fOptionsKey, "SaveUndo", HKEY_CURRENT_USER, false, true);
}

// Reads SaveUndo again but leaves AutoRepair as it is, so a choice made in memory for AutoRepair
// survives the refresh that PerformTests does before a pass.
void TtalvoSecurityOptimizerToolOptions::Refresh() {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (!reg.OpenKey(fOptionsKey, true)) return;
  reg.CloseKey();
  SaveUndo = ReadRegistryBool(fOptionsKey, "SaveUndo", HKEY_CURRENT_USER, false, true);
}

void TtalvoSecurityOptimizerToolOptions::Save() {
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // A registry error ends the save quietly, so callers cannot tell from this method whether the
  // options were stored.
  try {
    if (!reg.OpenKey(fOptionsKey, true)) return;
    reg.WriteBool("AutoRepair", AutoRepair);
    reg.WriteBool("SaveUndo", SaveUndo);
  } catch (const ERegistryException&) {
  }
}

// ==== Statistics
// ===================================================================================

void TSecurityOptimizerToolDBStatistics::SetRepairableProblemCount(int32_t value) {
  // An equal value returns early, so SetRepack is called only for a real change.
  if (value == FRepairableProblemCount) return;
  FRepairableProblemCount = value;
  SetRepack();
}

void TSecurityOptimizerToolDBStatistics::SetOverallThreatLevel(int32_t value) {
  if (value == FOverallThreatLevel) return;
  FOverallThreatLevel = value;
  SetRepack();
}

void TSecurityOptimizerToolDBStatistics::SaveToXMLNode(pugi::xml_node root) {
  TToolDBStatistics::SaveToXMLNode(root);
  // The base class writes its part first. A node with another name than RootName gets none of the
  // two counts, the same test LoadFromXMLNode makes.
  if (std::string_view(root.name()) != RootName()) return;
  for (auto [name, value] : {std::pair{"RepairableProblemCount", FRepairableProblemCount},
                             std::pair{"OverallThreatLevel", FOverallThreatLevel}}) {
    root.append_child(name)
        .append_child(pugi::node_pcdata)
        .set_value(std::to_string(value).c_str());
  }
}

void TSecurityOptimizerToolDBStatistics::LoadFromXMLNode(pugi::xml_node root) {
  TToolDBStatistics::LoadFromXMLNode(root);
  if (std::string_view(root.name()) != RootName()) return;
  std::string text;
  // The fields are set directly and not through the setters, so loading stored numbers does not
  // call SetRepack. A missing or empty node leaves its field alone.
  try {
    if (ReadNodeText(root, "RepairableProblemCount", text) && !text.empty())
      FRepairableProblemCount = static_cast<int32_t>(VarToInt(text));
    if (ReadNodeText(root, "OverallThreatLevel", text) && !text.empty())
      FOverallThreatLevel = static_cast<int32_t>(VarToInt(text));
  } catch (const std::exception&) {  // a number that does not read keeps the value
  }
}

// The two names of this class are matched first, in any case, and the rest goes to the base class.
// SetPropertyByName must know the same names, or a property could be read but not written.
TtalvoVariant TSecurityOptimizerToolDBStatistics::GetPropertyByName(const std::string& name) {
  if (platform::iequals(name, "RepairableProblemCount"))
    return static_cast<int64_t>(FRepairableProblemCount);
  if (platform::iequals(name, "OverallThreatLevel"))
    return static_cast<int64_t>(FOverallThreatLevel);
  return TToolDBStatistics::GetPropertyByName(name);
}

void TSecurityOptimizerToolDBStatistics::SetPropertyByName(const std::string& name,
                                                           const TtalvoVariant& value) {
  if (platform::iequals(name, "RepairableProblemCount")) {
    // Goes through the setter, so a changed value calls SetRepack as a direct call would.
    SetRepairableProblemCount(static_cast<int32_t>(VarToInt(value)));
  } else if (platform::iequals(name, "OverallThreatLevel")) {
    SetOverallThreatLevel(static_cast<int32_t>(VarToInt(value)));
  } else {
    TToolDBStatistics::SetPropertyByName(name, value);
  }
}

// ==== Creation
// =====================================================================================

void TtalvoSecurityOptimizerTool::SetPausesEnabled(bool enabled) { pausesEnabled.store(enabled); }

void TtalvoSecurityOptimizerTool::SetRepairWindowHook(TSecOptRepairWindowHook hook) {
  std::lock_guard lock(hookMutex());
  repairWindowHook() = std::move(hook);
}

// The order matters. FOptionsKey is set before the option sets that build their paths from it, the
// three lists exist before FTestItems gets their raw pointers, and FTestItems exists before
// SetChangeMethod, which forwards to it. FCurrentOptions is not chosen here; the first call of
// CurrentOptions does that.
TtalvoSecurityOptimizerTool::TtalvoSecurityOptimizerTool(TLogUsageType logUsage, bool asSlaveTool,
                                                         int32_t sleepMin, int32_t sleepMax)
    : FOptionsKey(kSecurityOptimizerKey) {
  FAutomaticOptions = std::make_unique<TtalvoSecurityOptimizerToolOptions>(
      FOptionsKey + "\\Options", TOperationMode::tomDeep);
  FManualOptions = std::make_unique<TtalvoSecurityOptimizerToolOptions>(
      FOptionsKey + "\\Manual Options", TOperationMode::tomCustom);
  LoadOptions();
  AsSlaveTool = asSlaveTool;
  SetRealToolID(18);
  SetLogUsage(logUsage);
  FSleepMin = sleepMin;
  FSleepMax = sleepMax;
  // The seed differs from tool to tool, so the pauses of SleepRandom do not follow one fixed
  // pattern.
  FRandomState = std::random_device{}();

  FTestStatusItems = std::make_unique<TtalvoSecurityTestStatusItems>();
  FProblemItems = std::make_unique<TtalvoSecurityProblemItems>();
  FIgnoredProblemItems = std::make_unique<TtalvoSecurityProblemItems>();
  FTestItems = std::make_unique<TtalvoSecurityTestItems>(
      FTestStatusItems.get(), FProblemItems.get(), FIgnoredProblemItems.get());
  FDBStatistics = std::make_unique<TSecurityOptimizerToolDBStatistics>();
  FStateDefs = std::make_unique<TSecurityOptimizerToolStates>();
  FTestItems->SetToolName(FToolName);
  SetChangeMethod(TtalvoChangeMethod::rmSaveUndoInformation);

  // The session's ignore flags last one tool's life.
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", FOptionsKey + std::string(kIgnoreSessionSubkey));

  // The callbacks capture this, so the tool must stay at one address while FTestItems can call
  // them. They go to the Do... methods, which work out the progress positions and then call the
  // public events if set.
  FTestItems->SetOnTestBegin(
      [this](void* sender, TtalvoSecurityHoleTest* test) { DoTestBegin(sender, test); });
  FTestItems->SetOnTestProgress(
      [this](void* sender, TtalvoSecurityHoleTest* test, int32_t cur, int32_t max,
             const std::string& msg) { DoTestProgress(sender, test, cur, max, msg); });
  FTestItems->SetOnTestEnd(
      [this](void* sender, TtalvoSecurityHoleTest* test) { DoTestEnd(sender, test); });
  FTestItems->SetOnRepairBegin([this](void* sender, TtalvoSecurityProblemItem* problem) {
    DoProblemRepairBegin(sender, problem);
  });
  FTestItems->SetOnRepairProgress(
      [this](void* sender, TtalvoSecurityProblemItem* problem, int32_t cur, int32_t max,
             const std::string& msg) { DoProblemRepairProgress(sender, problem, cur, max, msg); });
  FTestItems->SetOnRepairEnd([this](void* sender, TtalvoSecurityProblemItem* problem) {
    DoProblemRepairEnd(sender, problem);
  });
  FRepairLinkAction.OnExecute = [this](void* sender) {
    // A void pointer must be cast back to the type it was made from, so the sender has to arrive
    // as a TtalvoItemFound pointer. The dynamic_cast then yields null for an item of another
    // class, and RepairProblem ignores null.
    RepairProblem(dynamic_cast<TtalvoSecurityProblemItem*>(static_cast<TtalvoItemFound*>(sender)));
  };
  FProblemItems->SetAction(1, &FRepairLinkAction);

  // Comes after the callbacks and the tool name are in place, so the tests are added to a list
  // that is already set up.
  RegisterTests();
  BeginLogEx();
}

// The order of the calls is the order of the test list, and PerformTests, RepairAuto and Details
// go through the tests in that order. Each test gets the Tests subkey along with its group.
void TtalvoSecurityOptimizerTool::RegisterTests() {
  const std::string key = FOptionsKey + "\\Tests";
  auto add = [&](const TtalvoSecurityHoleTestClass& testClass, TSecurityTestGroup group) {
    FTestItems->AddTest(testClass, group, key);
  };
  using G = TSecurityTestGroup;
  add(SecurityTestClass<TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates>(),
      G::stg_WindowsServices);
  add(SecurityTestClass<TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry>(),
      G::stg_WindowsServices);
  // Windows Vista and later no longer have the Messenger service, so the test is added only on
  // older systems.
  if (!IsVistaOrLater()) {
    add(SecurityTestClass<TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger>(),
        G::stg_WindowsServices);
  }
  add(SecurityTestClass<TtalvoSecurityHoleTest_IESecurityZone_Internet>(), G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet>(),
      G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IESecurityZone_TrustedSites>(),
      G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites>(),
      G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IETrustedSites>(), G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IETrustedPublishers>(), G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IEStartPage>(), G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_IESearchPage>(), G::stg_InternetExplorer);
  add(SecurityTestClass<TtalvoSecurityHoleTest_NullSession>(), G::stg_NetworkSettings);
  add(SecurityTestClass<TtalvoSecurityHoleTest_DOSAttack>(), G::stg_NetworkSettings);
  add(SecurityTestClass<TtalvoSecurityHoleTest_HostsFileRedirection>(), G::stg_NetworkSettings);
  // Not with the anti-malware product, which guards the file types itself.
  const bool antiMalware =
      RegistryKeyExists(HKEY_LOCAL_MACHINE, kAntiMalwareKey, false) ||
      (IsWindows64Bit() && RegistryKeyExists(HKEY_LOCAL_MACHINE, kAntiMalwareWow64Key, false));
  if (!antiMalware)
    add(SecurityTestClass<TtalvoSecurityHoleTest_ExeFileTypes>(), G::stg_FileAssociations);
}

TtalvoSecurityOptimizerTool::~TtalvoSecurityOptimizerTool() {
  // An exception that leaves a destructor ends the program, so a failure here is logged and
  // dropped. The change log is closed before the options are saved.
  try {
    EndLogEx();
    ProgramSettings().ChangeTool().EndChange();
    SaveOptions();
  } catch (const std::exception& e) {
    LogLine(std::string("Security optimizer: saving the options failed: ") + e.what());
  }
}

// ==== Options and test settings
// ====================================================================

void TtalvoSecurityOptimizerTool::SetChangeMethod(TtalvoChangeMethod value) {
  // Kept here and handed to the test list at once, so both hold the same method. FTestItems must
  // exist by then.
  FChangeMethod = value;
  FTestItems->SetChangeMethod(value);
}

// Quick and deep mode share the automatic options, and other modes use the manual ones. The test
// settings are loaded only when the chosen set differs from the current one, so repeated calls do
// not overwrite changes to the test flags. The first call finds FCurrentOptions null and so always
// loads.
TtalvoSecurityOptimizerToolOptions& TtalvoSecurityOptimizerTool::CurrentOptions() {
  const TOperationMode mode = GetOperationMode();
  TtalvoSecurityOptimizerToolOptions* wanted =
      mode == TOperationMode::tomQuick || mode == TOperationMode::tomDeep ? FAutomaticOptions.get()
                                                                          : FManualOptions.get();
  if (wanted != FCurrentOptions) {
    // Must be set before LoadTestSettings, which takes the registry key from FCurrentOptions.
    FCurrentOptions = wanted;
    LoadTestSettings();
  }
  return *FCurrentOptions;
}

void TtalvoSecurityOptimizerTool::SetOperationMode(TOperationMode value) {
  // The base class stores the mode first, because CurrentOptions picks the option set from it.
  TtalvoToolObject::SetOperationMode(value);
  (void)CurrentOptions();
}

void TtalvoSecurityOptimizerTool::LoadOptions() {
  FAutomaticOptions->Load();
  FManualOptions->Load();
}

void TtalvoSecurityOptimizerTool::SaveOptions() {
  // Only a tool in manual use writes options. PerformTests turns AllowSaveOptions off when it
  // replaces the user's test choice with the defaults, and FCurrentOptions is null when no mode
  // was ever chosen; in both cases there is nothing of the user's to store.
  if (!AllowSaveOptions || GetLogUsage() != TLogUsageType::tlutManual || FCurrentOptions == nullptr)
    return;
  FCurrentOptions->Save();
  // In quick mode the Include flags come from QuickTest and not from a choice, so saving them
  // would overwrite the stored selection.
  if (GetOperationMode() != TOperationMode::tomQuick)
    SaveTestSettings(FCurrentOptions->OptionsKey());
}

void TtalvoSecurityOptimizerTool::LoadTestSettings() {
  const bool quick = GetOperationMode() == TOperationMode::tomQuick;
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    TtalvoSecurityHoleTest* test = FTestItems->Test(i);
    if (test == nullptr) continue;
    if (quick) {
      test->Include = test->QuickTest;
    } else if (FCurrentOptions != nullptr) {
      test->LoadSettings(FCurrentOptions->OptionsKey());
    }
    // The row's check mark follows Include here, and SaveTestSettings copies it back the other
    // way, so the two agree after a load.
    FTestItems->GetItem(i)->SetChecked(test->Include);
  }
}

void TtalvoSecurityOptimizerTool::SaveTestSettings(const std::string& key) {
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    TtalvoSecurityHoleTest* test = FTestItems->Test(i);
    if (test == nullptr) continue;
    // The check marks win: an Include value set elsewhere is replaced by the state of the row
    // before it is stored.
    test->Include = FTestItems->GetItem(i)->GetChecked();
    test->SaveSettings(key);
  }
}

void TtalvoSecurityOptimizerTool::IncludeDefaultTests() {
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->Include = test->DefInclude;
  }
}

void TtalvoSecurityOptimizerTool::IncludeQuickTests() {
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->Include = test->QuickTest;
  }
}

void TtalvoSecurityOptimizerTool::IncludeCheckedTests() { FTestItems->UpdateIncludedTests(); }

TDateTime TtalvoSecurityOptimizerTool::GetLastScanDate() {
  // Reads the value PerformTests writes after a pass that was not cancelled. Without a stored date
  // the result is 0.
  return ReadRegistryDateTime(kSecurityOptimizerKey, kLastScanDate, HKEY_CURRENT_USER, false, 0);
}

// ==== Passes
// =======================================================================================

void TtalvoSecurityOptimizerTool::StartComprehensiveOptimization(bool autoRepair) {
  PerformTests(TOperationMode::tomDeep, true, autoRepair);
}

void TtalvoSecurityOptimizerTool::StartQuickOptimization(bool autoRepair) {
  PerformTests(TOperationMode::tomQuick, true, autoRepair);
}

void TtalvoSecurityOptimizerTool::PrepareTests() {
  const bool quick = GetOperationMode() == TOperationMode::tomQuick;
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->InitializeTest(quick);
  }
}

void TtalvoSecurityOptimizerTool::StopTests() {
  // The flag is raised before the tests are told to stop, so when the running test returns,
  // PerformTests already sees it and does not go on to the next one.
  FCancelled.store(true);
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->Stop();
  }
}

void TtalvoSecurityOptimizerTool::UpdateChangeMethod() {
  // Asks CurrentOptions, so it must run after the mode is set and after any Refresh; otherwise a
  // pass would use an outdated undo choice.
  SetChangeMethod(CurrentOptions().SaveUndo ? TtalvoChangeMethod::rmSaveUndoInformation
                                            : TtalvoChangeMethod::rmNone);
}

// Leaves FOverallBase and the Pos... fields to the callers, which set them differently for a scan
// and for a repair run. Callers set RepairableCount and FRepairStep after this call, since it
// clears both.
void TtalvoSecurityOptimizerTool::ResetRepairCounters() {
  RepairableCount = 0;
  RepairedCount = 0;
  RepairAttemptCount = 0;
  RepairGroupAttemptCount = 0;
  RepairTestAttemptCount = 0;
  FRepairStep = 0;
  FCurrentBase = 0;
}

// Clears the handlers of one repair run, so those of an earlier run are not called in the next.
// The OnAuto... handlers stay and can be copied in again by CopyAutoEvents.
void TtalvoSecurityOptimizerTool::ClearRepairEvents() {
  OnRepairBegin = nullptr;
  OnRepairEnd = nullptr;
  OnProblemRepairBegin = nullptr;
  OnProblemRepairProgress = nullptr;
  OnProblemRepairEnd = nullptr;
}

// With copyAll the repair events become exact images of the automatic ones, and an unset automatic
// handler clears its counterpart. Without it, only handlers that are set replace something, so
// RepairAdvanced keeps events its caller installed.
void TtalvoSecurityOptimizerTool::CopyAutoEvents(bool copyAll) {
  if (copyAll || OnAutoRepairBegin) {
    OnRepairBegin = OnAutoRepairBegin ? TOnSecOptRepairBeginEvent([this](void*) {
      // Looked up again at the time of the call, because the automatic handler may have been
      // cleared since the wrapper was made.
      if (OnAutoRepairBegin) OnAutoRepairBegin();
    })
                                      : nullptr;
  }
  if (copyAll || OnAutoRepairEnd) {
    OnRepairEnd = OnAutoRepairEnd ? TOnSecOptRepairEndEvent([this](void*) {
      if (OnAutoRepairEnd) OnAutoRepairEnd();
    })
                                  : nullptr;
  }
  if (copyAll || OnAutoProblemRepairProgress) {
    OnProblemRepairProgress = OnAutoProblemRepairProgress
                                  ? TOnSecOptProblemRepairProgressEvent(
                                        [this](void*, TtalvoSecurityProblemItem*, int32_t cur,
                                               int32_t max, const std::string& msg) {
                                          if (OnAutoProblemRepairProgress)
                                            OnAutoProblemRepairProgress(cur, max, msg);
                                        })
                                  : nullptr;
  }
  // These two events have the same form as their automatic counterparts, so they are copied
  // without a wrapper, and only in a full copy.
  if (copyAll) {
    OnProblemRepairBegin = OnAutoProblemRepairBegin;
    OnProblemRepairEnd = OnAutoProblemRepairEnd;
  }
}

// Keeps one failing test from ending the whole pass. The exception is logged and the test is
// marked as cancelled, which also keeps PerformTests from repairing its findings, since it repairs
// only after tsCompleted.
void TtalvoSecurityOptimizerTool::RunTest(TtalvoSecurityHoleTest& test) {
  std::string error;
  try {
    test.PerformTest();
    return;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  test.SetStatus(TTestStatus::tsCanceled);
  LogLine("Security optimizer: the test \"" + test.TestName + "\" failed: " + error);
}

void TtalvoSecurityOptimizerTool::PerformTests(TOperationMode opMode, bool overrideRepair,
                                               bool autoRepair) {
  // Sets the mode before anything else, since the option set, the test settings and the undo
  // choice below all depend on it.
  SetOperationMode(opMode);
  const TLogUsageType usage = GetLogUsage();
  // An unattended deep pass uses the default tests and not the user's selection. Saving is turned
  // off with it, or the defaults would be stored as if the user had chosen them.
  if ((usage == TLogUsageType::tlutAutomatic || usage == TLogUsageType::tlutHomepage) &&
      opMode == TOperationMode::tomDeep) {
    IncludeDefaultTests();
    AllowSaveOptions = false;
  }
  // The refresh has to come before UpdateChangeMethod, which reads SaveUndo from the options.
  if (RefreshRequired()) {
    FAutomaticOptions->Refresh();
    FManualOptions->Refresh();
  }
  UpdateChangeMethod();
  PrepareTests();
  const bool repairAfter = overrideRepair ? autoRepair : CurrentOptions().AutoRepair;
  ScanStarted = Now();
  LogEvent(TLogActionType::tlgetNone);
  ProgramSettings().ChangeTool().EndChange();

  ResetRepairCounters();
  // Starts without repair events, so when repairs follow the tests only the automatic handlers are
  // called.
  ClearRepairEvents();
  if (repairAfter) CopyAutoEvents(true);
  FOverallBase = 0;
  PosOverallCur = 0;
  PosMax = 100;
  // Each pending test is worth 100 steps, and another 100 if repairs follow. Five pending tests
  // give 500 without repair and 1000 with it.
  PosOverallMax = 100 * FTestItems->GetPendingCount() * (repairAfter ? 2 : 1);

  FCancelled.store(false);
  // Both lists start empty, so the counts after this pass cover only what this pass found.
  // Pointers to earlier findings must not be used beyond this point.
  FProblemItems->Clear();
  FIgnoredProblemItems->Clear();
  if (OnTestingBegin) OnTestingBegin();

  const bool quick = opMode == TOperationMode::tomQuick;
  // Runs on the normal way out and on an exception, so OnTestingEnd follows in both cases. The
  // scan date is written only if the pass was not cancelled, so a stopped scan does not count as
  // the last one.
  auto finish = [&] {
    if (!FCancelled.load()) {
      ScanStoped = Now();
      WriteRegistryDateTime(FOptionsKey, kLastScanDate, HKEY_CURRENT_USER, false, Now());
    }
    if (OnTestingEnd) OnTestingEnd();
  };
  try {
    for (int32_t i = 0; i < FTestItems->Count(); ++i) {
      // Cancelling leaves by exception: finish runs in the handler below and the EAbort then goes
      // on to the caller.
      if (FCancelled.load()) throw EAbort();
      TtalvoSecurityHoleTest* test = FTestItems->Test(i);
      if (test == nullptr || !test->TakesPart(quick)) continue;
      if (OnTestScroll) OnTestScroll(this, test);
      FCurrentBase = 0;
      PosCur = 0;
      RunTest(*test);
      // Adds the test's full share whatever its last progress call reported, so the overall
      // position is right even for a test that failed or reported nothing.
      FOverallBase += PosMax;
      PosOverallCur = FOverallBase;
      if (!repairAfter) continue;
      RepairableCount = 0;
      // Must be zero when there is nothing to repair, because the correction after the repairs
      // subtracts FRepairStep * RepairableCount.
      FRepairStep = 0;
      if (test->Status() == TTestStatus::tsCompleted)
        RepairableCount = CountRepairableProblemsOfTest(test, TSelectionMode::rmAll);
      if (RepairableCount > 0) {
        FCurrentBase = 0;
        PosCur = 0;
        // Integer division: three findings get 33 steps each, and more than 100 findings get 0
        // each. The line that sets FOverallBase after the repairs makes up the difference.
        FRepairStep = PosMax / RepairableCount;
        int32_t tried = 0;
        BetweenRepairBeginAndEnd([&] { TryItemsOfTest(*test, RepairableCount, false, tried); });
      }
      // Brings the repair half to exactly PosMax steps. With three findings the three tries have
      // added 99, so 100 - 99 adds the last 1. With none, the whole 100 is added at once.
      FOverallBase = FOverallBase + PosMax - FRepairStep * RepairableCount;
      PosOverallCur = FOverallBase;
    }
  } catch (...) {
    // Ends the scan for the listeners before the exception reaches the caller.
    finish();
    throw;
  }
  finish();
}

// ==== Forwarders
// ===================================================================================

void TtalvoSecurityOptimizerTool::SleepRandom() {
  // Returns before the random state moves on, so skipped pauses do not use up numbers.
  if (SkipSleepRandom || !pausesEnabled.load()) return;
  const int32_t range = FSleepMax - FSleepMin;
  // One step of a linear congruential generator. The low bits of such a generator repeat after
  // short periods, so the remainder below is taken after shifting 8 of them away.
  FRandomState = FRandomState * 1103515245u + 12345u;
  // The upper bound is not reached: a minimum of 10 and a maximum of 30 give 10 to 29
  // milliseconds. If the maximum is not above the minimum, the pause is the minimum, and a
  // negative result becomes 0.
  const int32_t ms = std::max(
      0,
      (range > 0 ? static_cast<int32_t>((FRandomState >> 8) % static_cast<uint32_t>(range)) : 0) +
          FSleepMin);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TtalvoSecurityOptimizerTool::DoTestBegin(void* sender, TtalvoSecurityHoleTest* test) {
  // Without a handler there is no pause either, so a tool with no listener runs at full speed.
  if (!OnTestBegin) return;
  OnTestBegin(sender, test);
  SleepRandom();
}

void TtalvoSecurityOptimizerTool::DoTestProgress(void* sender, TtalvoSecurityHoleTest* test,
                                                 int32_t curPos, int32_t maxPos,
                                                 const std::string& msg) {
  int32_t step = 0;
  // A test that reports a maximum of 0 stays at the start of its share, which avoids a division by
  // zero. Otherwise the ratio is held between 0 and 1: position 3 of 8 with PosMax 100 gives step
  // 37, and position 9 of 8 gives 100.
  if (maxPos != 0) {
    const double ratio = std::clamp(static_cast<double>(curPos) / maxPos, 0.0, 1.0);
    step = static_cast<int32_t>(std::trunc(PosMax * ratio));
  }
  PosCur = FCurrentBase + step;
  PosOverallCur = step + FOverallBase;
  if (OnTestProgress) {
    const double tick = CurrentTickCount();
    // Reports that come 200 ticks or less after the last one sent are dropped, so the handler may
    // miss even the final one. PosCur and PosOverallCur are updated before this, and the two
    // events below are not held back.
    if (tick - FLastTestProgressTick > 200) {
      FLastTestProgressTick = tick;
      OnTestProgress(sender, test, curPos, maxPos, msg);
    }
  }
  if (OnSchedWorkProgress) {
    OnSchedWorkProgress(sender, PosOverallCur, PosOverallMax, msg);
    SleepRandom();
  }
  if (OnTestingProgress) OnTestingProgress(PosOverallCur, PosOverallMax, msg);
}

void TtalvoSecurityOptimizerTool::DoTestEnd(void* sender, TtalvoSecurityHoleTest* test) {
  if (!OnTestEnd) return;
  OnTestEnd(sender, test);
  SleepRandom();
}

void TtalvoSecurityOptimizerTool::DoProblemRepairBegin(void* sender,
                                                       TtalvoSecurityProblemItem* problem) {
  if (!OnProblemRepairBegin) return;
  OnProblemRepairBegin(sender, problem);
  SleepRandom();
}

void TtalvoSecurityOptimizerTool::DoProblemRepairProgress(void* sender,
                                                          TtalvoSecurityProblemItem* problem,
                                                          int32_t curPos, int32_t maxPos,
                                                          const std::string& msg) {
  int32_t step = 0;
  if (maxPos != 0) {
    const double ratio = std::clamp(static_cast<double>(curPos) / maxPos, 0.0, 1.0);
    // The same sum as in DoTestProgress, with the share of one finding in place of a test: half
    // way through a finding worth 33 steps gives 16. TryItem adds the full share once the finding
    // is done.
    step = static_cast<int32_t>(std::trunc(FRepairStep * ratio));
  }
  PosCur = FCurrentBase + step;
  PosOverallCur = step + FOverallBase;
  if (!OnProblemRepairProgress) return;
  const double tick = CurrentTickCount();
  // Has its own tick field, so test progress reported shortly before does not hold back repair
  // progress.
  if (tick - FLastRepairProgressTick > 200) {
    FLastRepairProgressTick = tick;
    OnProblemRepairProgress(sender, problem, curPos, maxPos, msg);
  }
}

void TtalvoSecurityOptimizerTool::DoProblemRepairEnd(void* sender,
                                                     TtalvoSecurityProblemItem* problem) {
  if (!OnProblemRepairEnd) return;
  OnProblemRepairEnd(sender, problem);
  SleepRandom();
}

// Opens the brackets that DoRepairEnd closes: BeginRepairs with EndRepairs, BeginUpdateLog with
// EndUpdateLog, and BeginUpdate with EndUpdate. OnRepairBegin is called between the last two.
void TtalvoSecurityOptimizerTool::DoRepairBegin() {
  TtalvoChangeToolWrapper& changeTool = ProgramSettings().ChangeTool();
  // Forgets the error of an earlier run; BetweenRepairBeginAndEnd would otherwise raise it again
  // after a run that went well.
  FCommitError = 0;
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->BeginRepairs();
  }
  changeTool.BeginUpdateLog();
  if (OnRepairBegin) {
    OnRepairBegin(this);
    SleepRandom();
  }
  changeTool.BeginUpdate();
}

void TtalvoSecurityOptimizerTool::DoRepairEnd() {
  TtalvoChangeToolWrapper& changeTool = ProgramSettings().ChangeTool();
  // What was gathered is written, the rest of the registry reaches the hive files too.
  CommitGatheredRepairs();
  // Follows CommitGatheredRepairs, since the tests must still be in their repair state while they
  // write what they gathered.
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    if (TtalvoSecurityHoleTest* test = FTestItems->Test(i)) test->EndRepairs();
  }
  if (const long error = platform::flushRegistry(); error != 0) {
    // Only the first failure of a run is logged, so a registry that keeps refusing does not fill
    // the log. The latest code is kept for the error raised after the run.
    if (FCommitError == 0)
      LogLine("Security optimizer: writing the registry failed (" + std::to_string(error) + ")");
    FCommitError = error;
  }
  // Built only after the gathered repairs are written, because a failed commit can turn a repaired
  // finding into a failed one and so change the text.
  RepairResultsDescription = BuildRepairResultsDescription();
  // No page shows the outcome: Common.log keeps it.
  LogLine("Security optimizer: " + RepairResultsDescription);
  changeTool.EndUpdateLog();
  if (OnRepairEnd) {
    OnRepairEnd(this);
    SleepRandom();
  }
  // Stops at the first repaired or open finding that asks for a restart. A RequiresRestart that is
  // already true is kept, so the need for a restart carries over from one run to the next.
  for (int32_t i = 0; i < FProblemItems->Count() && !RequiresRestart; ++i)
    RequiresRestart = FProblemItems->GetItem(i)->RestartRequired;
  if (RequiresRestart && RequiresRestartNotify) RequiresRestartNotify(this);
  changeTool.EndUpdate();
}

std::string TtalvoSecurityOptimizerTool::BuildRepairResultsDescription() {
  int32_t repaired = 0;
  int32_t failed = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    // Suggestions and ignored findings are left out of both numbers, whatever their repair status
    // says.
    if (item->IsSuggestion() || item->Ignored() || item->IgnoredPermanently()) continue;
    if (item->RepairStatus == TSecurityRepairStatus::rsRepaired) ++repaired;
    if (item->RepairStatus == TSecurityRepairStatus::rsFailedToRepair) ++failed;
  }
  // When nothing was repaired and nothing failed, the text tells a cancelled run from one that had
  // nothing to do. One repaired and two failed give "Repaired 1 security vulnerability. Failed to
  // repair 2 security vulnerabilities."
  if (repaired == 0 && failed == 0)
    return IsCancelled() ? "Canceled." : "No repairable security vulnerabilities found.";
  std::string text =
      "Repaired " + CountedText(repaired, " security vulnerability.", " security vulnerabilities.");
  if (failed > 0) {
    text += " Failed to repair " +
            CountedText(failed, " security vulnerability.", " security vulnerabilities.");
  }
  return text;
}

// ==== Counts
// =======================================================================================

void TtalvoSecurityOptimizerTool::GetProblemCounts(int32_t& problemCount, int32_t& suggestionCount,
                                                   int32_t& repairedCount) {
  // This total includes suggestions and repaired findings, so the two other numbers are parts of
  // it and not additions to it. A repaired suggestion counts as a suggestion only.
  problemCount = FProblemItems->Count();
  suggestionCount = 0;
  repairedCount = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->IsSuggestion()) {
      ++suggestionCount;
    } else if (item->RepairStatus == TSecurityRepairStatus::rsRepaired) {
      ++repairedCount;
    }
  }
}

// Unlike GetProblemCounts, this counts a repaired suggestion too.
int32_t TtalvoSecurityOptimizerTool::GetRepairedItemCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    if (FProblemItems->GetItem(i)->RepairStatus == TSecurityRepairStatus::rsRepaired) ++n;
  }
  return n;
}

int32_t TtalvoSecurityOptimizerTool::GetIgnoredItemCount() {
  // Adds the findings held in the separate ignored list to those still in the main list that carry
  // an ignore flag. A finding with both flags counts once.
  int32_t n = FIgnoredProblemItems->Count();
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->Ignored() || item->IgnoredPermanently()) ++n;
  }
  return n;
}

int32_t TtalvoSecurityOptimizerTool::GetHiddenIgnoredItemCount() {
  return FIgnoredProblemItems->Count();
}

// Adds the threat level of one open finding per test, so a test with many findings does not
// outweigh the others. Two findings of level 3 from one test and one of level 2 from another give
// 5, not 8. Findings ignored only for the session still count.
int32_t TtalvoSecurityOptimizerTool::GetOverallThreatLevel() {
  std::vector<std::string> counted;
  int32_t level = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    const bool open = item->RepairStatus != TSecurityRepairStatus::rsRepaired &&
                      item->RepairStatus != TSecurityRepairStatus::rsNotRepairable &&
                      !item->IgnoredPermanently() && !item->IsSuggestion();
    if (!open) continue;
    // Findings without a test share the empty name, so together they add only the level of the
    // first one.
    const std::string test = item->RefTestObject ? item->RefTestObject->ClassName() : std::string();
    if (std::find(counted.begin(), counted.end(), test) != counted.end()) continue;
    counted.push_back(test);
    level += item->ThreatLevel();
  }
  return level;
}

// The one rule behind the CountRepairable... methods. The selection matters only for rmSelected
// and rmChecked; other modes accept every finding that passes the first check.
bool TtalvoSecurityOptimizerTool::Repairable(TtalvoSecurityProblemItem& item, TSelectionMode mode) {
  if (!OpenOrRepairable(item) || item.IsSuggestion() || item.Ignored() || item.IgnoredPermanently())
    return false;
  if (mode == TSelectionMode::rmSelected) return item.GetSelected();
  if (mode == TSelectionMode::rmChecked) return item.GetChecked();
  return true;
}

int32_t TtalvoSecurityOptimizerTool::CountRepairableProblems(TSelectionMode mode) {
  int32_t n = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    if (Repairable(*FProblemItems->GetItem(i), mode)) ++n;
  }
  return n;
}

int32_t TtalvoSecurityOptimizerTool::CountRepairableProblemsOfTest(
    const TtalvoSecurityHoleTest* test, TSelectionMode mode) {
  int32_t n = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    // Compares the test pointer, so a stored finding belongs to a test only after
    // DBOnItemAddToCollection has linked the two.
    if (item->RefTestObject == test && Repairable(*item, mode)) ++n;
  }
  return n;
}

int32_t TtalvoSecurityOptimizerTool::CountRepairableProblemsOfGroup(int32_t groupId,
                                                                    TSelectionMode mode) {
  int32_t n = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->GroupID() == groupId && Repairable(*item, mode)) ++n;
  }
  return n;
}

// ==== Results and statistics
// =======================================================================

void TtalvoSecurityOptimizerTool::UpdateStatisticsData() {
  FDBStatistics->SetAvailable(true);
  FDBStatistics->SetRepairableProblemCount(CountRepairableProblems(TSelectionMode::rmAll));
  FDBStatistics->SetOverallThreatLevel(GetOverallThreatLevel());
}

void TtalvoSecurityOptimizerTool::SaveStatisticsData() {
  ProgramSettings().ChangeTool().SaveStatisticsByName(TtalvoSecurityProblemItems::kTableName, Now(),
                                                      FDBStatistics->GetRepairableProblemCount(),
                                                      FDBStatistics->GetCustomData());
}

void TtalvoSecurityOptimizerTool::SaveResults(IDBEnumeratorProgress* progress) {
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveCollection(FProblemItems.get(), FDBStatistics->GetCustomData(),
                                                true, progress);
}

void TtalvoSecurityOptimizerTool::LoadResults(TOperationMode operationMode,
                                              IDBEnumeratorProgress* progress) {
  SetOperationMode(operationMode);
  // Passes the tool itself as the receiver of the rows, so each row arrives in
  // DBOnItemAddToCollection, which creates the fitting finding.
  ProgramSettings().ChangeTool().LoadCollection(FProblemItems.get(), true, progress, this);
}

void TtalvoSecurityOptimizerTool::ClearResults(TOperationMode operationMode) {
  SetOperationMode(operationMode);
  FProblemItems->Clear();
  // Runs on the emptied list, so the statistics in memory drop to zero findings and a threat level
  // of 0.
  UpdateStatisticsData();
}

void TtalvoSecurityOptimizerTool::LoadStatistics() {
  int32_t count = 0;
  TDateTime recordDate = 0;
  std::string customData;
  const bool available = ProgramSettings().ChangeTool().LoadCollectionStatistics(
      FProblemItems.get(), count, recordDate, customData);
  FDBStatistics->SetAvailable(available);
  // With no stored statistics the other fields keep their old values. That is why the Last...
  // methods ask GetAvailable before they read one.
  if (!available) return;
  FDBStatistics->SetCount(count);
  FDBStatistics->SetRecordDate(recordDate);
  FDBStatistics->SetCustomData(customData);
}

// Turns a stored row into a finding. Column 0 names the finding class and column 12 the test
// class; both must be present before either is looked up. An unknown finding class gives the plain
// base class, and a test that is not registered on this system leaves the link null, so other code
// has to expect findings without a test.
void TtalvoSecurityOptimizerTool::DBOnItemAddToCollection(IDBEnumerator* /*collection*/,
                                                          IDBRowValuesEnumerator* row,
                                                          bool& itemAdded) {
  TItemFactory itemClass;
  TtalvoSecurityHoleTest* test = nullptr;
  if (row != nullptr && row->HasValues()) {
    const std::string itemClassName = VarToStr(row->GetValue(0));
    const std::string testClassName = VarToStr(row->GetValue(12));
    if (!itemClassName.empty() && !testClassName.empty()) {
      for (const auto& [name, factory] : ProblemItemClasses()) {
        if (platform::iequals(name, itemClassName)) {
          itemClass = factory;
          break;
        }
      }
      for (int32_t i = 0; i < FTestItems->Count() && test == nullptr; ++i) {
        TtalvoSecurityHoleTest* candidate = FTestItems->Test(i);
        if (candidate != nullptr && platform::iequals(candidate->ClassName(), testClassName))
          test = candidate;
      }
    }
  }
  TtalvoSecurityProblemItem* item =
      FProblemItems->AddEx(itemClass ? itemClass : ItemClass<TtalvoSecurityProblemItem>());
  item->RefTestObject = test;
  // The new finding was added at the end, so Count - 1 is its position. It becomes the current
  // record for the row being loaded.
  FProblemItems->SetCurrentRecordNo(FProblemItems->Count() - 1);
  itemAdded = true;
}

TDateTime TtalvoSecurityOptimizerTool::LastQuickAnalysis() {
  // A date of 0 stands for no known analysis. The three methods below follow the same rule, and
  // the two for modes return tomNone.
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastQuickAnalysis() : 0;
}
TDateTime TtalvoSecurityOptimizerTool::LastDeepAnalysis() {
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastDeepAnalysis() : 0;
}
TDateTime TtalvoSecurityOptimizerTool::LastQuickRepair() {
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastQuickRepair() : 0;
}
TDateTime TtalvoSecurityOptimizerTool::LastDeepRepair() {
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastDeepRepair() : 0;
}
TOperationMode TtalvoSecurityOptimizerTool::LastAnalysisOperationMode() {
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastAnalysisOperationMode()
                                       : TOperationMode::tomNone;
}
TOperationMode TtalvoSecurityOptimizerTool::LastRepairOperationMode() {
  return FDBStatistics->GetAvailable() ? FDBStatistics->GetLastRepairOperationMode()
                                       : TOperationMode::tomNone;
}

// ==== Credits and quotients
// ========================================================================

TDateTime TtalvoSecurityOptimizerTool::GetAutoRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, kAutoRepairCredit, FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoSecurityOptimizerTool::SetAutoRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, kAutoRepairCredit, FStateDefs->GetToolRegRootKey(), false,
                        value);
}

TDateTime TtalvoSecurityOptimizerTool::GetManualRepairCredit() {
  return ReadRegistryDateTime(FOptionsKey, kManualRepairCredit, FStateDefs->GetToolRegRootKey(),
                              false, 0);
}

void TtalvoSecurityOptimizerTool::SetManualRepairCredit(TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, kManualRepairCredit, FStateDefs->GetToolRegRootKey(), false,
                        value);
  // A manual repair counts as an automatic one too, so the automatic date is moved along with it.
  // The reverse does not hold: SetAutoRepairCredit leaves the manual date alone.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoSecurityOptimizerTool::GetActualRepairCredit() {
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

int32_t TtalvoSecurityOptimizerTool::SecurityQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  // A repair date in the future, for example after the clock was set back, gives 0 and not a
  // negative number of days.
  if (now < credit) return 0;
  // Only full days count: a repair 2.75 days ago gives 2. The score for these days is then raised
  // by the one for the threat level, if statistics are available.
  const auto days = static_cast<int64_t>(std::trunc(now - credit));
  int32_t quotient = FStateDefs->LastOptimizationDateScores().Estimate(days);
  if (FDBStatistics->GetAvailable())
    quotient += FStateDefs->Ranges.Estimate(FDBStatistics->GetOverallThreatLevel());
  return quotient;
}

// ==== Repairs
// ======================================================================================

void TtalvoSecurityOptimizerTool::TryItem(TtalvoSecurityProblemItem& item) {
  // Test mode only marks the finding as repaired: nothing is changed on the system and no stored
  // row is deleted.
  if (IsInTestMode) {
    item.RepairStatus = TSecurityRepairStatus::rsRepaired;
  } else {
    item.Repair();
    // Must come before the status is read below, since a failed flush turns a repaired finding
    // into a failed one, and its stored row then has to stay.
    CommitItem(item);
    // The stored row goes (its key is a digest of the finding, computed only for a store).
    TtalvoChangeToolWrapper& changes = ProgramSettings().ChangeTool();
    if (item.RepairStatus == TSecurityRepairStatus::rsRepaired && changes.StoresCollections())
      changes.DeleteCollectionItem(FProblemItems.get(), item.Hash());
  }
  FCurrentBase += FRepairStep;
  PosCur = FCurrentBase;
  FOverallBase += FRepairStep;
  PosOverallCur = FOverallBase;
  if (item.RepairStatus == TSecurityRepairStatus::rsRepaired) {
    ++RunningRepairedCount;
    ++RepairedCount;
  }
}

void TtalvoSecurityOptimizerTool::CommitItem(TtalvoSecurityProblemItem& item) {
  TtalvoSecurityHoleTest* test = item.RefTestObject;
  // A finding without a test, or of a test that does not change the registry, has nothing to
  // flush.
  if (test == nullptr || !test->ChangesRegistry()) return;
  // Each finding's registry changes reach the hive files before the next finding is repaired,
  // so an interrupted repair leaves the hives agreeing with the services and files it changed.
  const long error = platform::flushRegistry();
  if (error == 0) return;
  if (FCommitError == 0)
    LogLine("Security optimizer: writing the registry failed (" + std::to_string(error) + ")");
  FCommitError = error;
  // A finding the repair itself could not fix keeps its status. One that looked repaired becomes
  // failed and is shown checked again, so it can be picked for another try. The run goes on, and
  // the kept error is raised once it has ended.
  if (item.RepairStatus != TSecurityRepairStatus::rsRepaired) return;
  item.RepairStatus = TSecurityRepairStatus::rsFailedToRepair;
  item.SetCheckVisible(true);
  item.SetChecked(true);
  item.DoItemChangedVisual();
}

void TtalvoSecurityOptimizerTool::CommitGatheredRepairs() {
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    TtalvoSecurityHoleTest* test = FTestItems->Test(i);
    if (test == nullptr) continue;
    // A repair that is only gathered was already counted as repaired in TryItem, so those that
    // fail on writing are taken off again: 5 counted and 2 failed leave 3.
    const int32_t failed = test->CommitRepairs();
    RepairedCount -= failed;
    RunningRepairedCount -= failed;
  }
}

void TtalvoSecurityOptimizerTool::RepairProblemsOfGroup(int32_t groupId, TSelectionMode mode) {
  auto group = SecurityTestGroupFromId(groupId);
  // A number that belongs to no group gives an empty name and is no error.
  RepairGroupName = group ? SecurityTestGroupName(*group) : std::string();
  RepairGroupAttemptCount = 0;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    // The pumped messages can lead to StopTests, so the flag is checked right after them.
    ProcessPendingMessages();
    // Leaves the loop and not the method, so repairs gathered before the cancellation are still
    // written below.
    if (FCancelled.load()) break;
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->GroupID() != groupId || !OpenOrRepairable(*item)) continue;
    if (mode == TSelectionMode::rmChecked && !item->GetChecked()) continue;
    if (mode == TSelectionMode::rmSelected && !item->GetSelected()) continue;
    ++RepairGroupAttemptCount;
    ++RepairAttemptCount;
    TryItem(*item);
  }
  CommitGatheredRepairs();
}

// Prepares the counters and positions for a run where each finding is worth 100 steps, so 4
// findings give an overall maximum of 400. The argument is counted by the caller before this call
// clears RepairableCount. PosMax starts at 0; RepairAuto sets it for each test.
void TtalvoSecurityOptimizerTool::StartRepairRun(int32_t repairable) {
  ResetRepairCounters();
  FCancelled.store(false);
  RepairableCount = repairable;
  PosCur = PosMax = FCurrentBase = FOverallBase = PosOverallCur = 0;
  FRepairStep = 100;
  PosOverallMax = repairable * 100;
  UpdateChangeMethod();
}

// Makes sure DoRepairEnd runs once for a DoRepairBegin that succeeded, also when the work throws.
// An exception from the work takes precedence: the flush error below is raised only after work
// that ended normally.
void TtalvoSecurityOptimizerTool::BetweenRepairBeginAndEnd(const std::function<void()>& work) {
  DoRepairBegin();
  try {
    work();
  } catch (...) {
    DoRepairEnd();
    throw;
  }
  DoRepairEnd();
  // Changes the hive files did not take were not made: the repair failed.
  if (FCommitError != 0)
    throw std::runtime_error("Writing the registry failed (error " + std::to_string(FCommitError) +
                             ")");
}

// Tries at most limit findings of one test. With pumping, messages are handled and a cancellation
// is noticed between findings; without it, the test's findings are worked through in one go. The
// caller chooses which counter attempts refers to, while RepairAttemptCount goes up in any case.
void TtalvoSecurityOptimizerTool::TryItemsOfTest(const TtalvoSecurityHoleTest& test, int32_t limit,
                                                 bool pumping, int32_t& attempts) {
  int32_t tried = 0;
  for (int32_t i = 0; i < FProblemItems->Count() && tried < limit; ++i) {
    if (pumping) {
      ProcessPendingMessages();
      if (FCancelled.load()) break;
    }
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->RefTestObject != &test || !OpenOrRepairable(*item)) continue;
    ++tried;
    ++attempts;
    ++RepairAttemptCount;
    TryItem(*item);
  }
  // Written per test, so the gathered changes of one test are on record before the next test's
  // repairs begin.
  CommitGatheredRepairs();
}

void TtalvoSecurityOptimizerTool::RepairAdvanced(TSelectionMode selectionMode) {
  StartRepairRun(CountRepairableProblems(selectionMode));
  // Keeps events already set where no automatic handler exists, so a repair window can listen to
  // the run with its own handlers.
  CopyAutoEvents(false);
  BetweenRepairBeginAndEnd([&] {
    // Group numbers run from 0 to kSecurityTestGroupCount - 1, so the repairs follow the order of
    // the groups and not that of the findings list.
    for (int32_t group = 0; group < kSecurityTestGroupCount; ++group) {
      ProcessPendingMessages();
      if (FCancelled.load()) break;
      RepairProblemsOfGroup(group, selectionMode);
    }
  });
}

void TtalvoSecurityOptimizerTool::RepairAdvanced(TtalvoSecurityProblemItem* problemItem) {
  if (problemItem == nullptr) return;
  // One finding, so one share of 100 steps. The finding is tried as given, without asking
  // Repairable; RepairProblem turns away a repaired one before it gets here.
  StartRepairRun(1);
  BetweenRepairBeginAndEnd([&] {
    ProcessPendingMessages();
    auto group = SecurityTestGroupFromId(problemItem->GroupID());
    RepairGroupName = group ? SecurityTestGroupName(*group) : std::string();
    RepairGroupAttemptCount = 1;
    ++RepairAttemptCount;
    TryItem(*problemItem);
    CommitGatheredRepairs();
  });
}

void TtalvoSecurityOptimizerTool::RepairAdvanced(int32_t groupId) {
  StartRepairRun(CountRepairableProblemsOfGroup(groupId, TSelectionMode::rmAll));
  BetweenRepairBeginAndEnd([&] { RepairProblemsOfGroup(groupId, TSelectionMode::rmAll); });
}

void TtalvoSecurityOptimizerTool::RepairAdvanced(TtalvoSecurityHoleTest* testObject) {
  if (testObject == nullptr) return;
  StartRepairRun(CountRepairableProblemsOfTest(testObject, TSelectionMode::rmAll));
  // INT32_MAX lifts the limit, so the loop ends at the end of the list or when the run is
  // cancelled.
  BetweenRepairBeginAndEnd(
      [&] { TryItemsOfTest(*testObject, INT32_MAX, true, RepairGroupAttemptCount); });
}

void TtalvoSecurityOptimizerTool::RepairAuto() {
  ResetRepairCounters();
  ClearRepairEvents();
  FCancelled.store(false);
  CopyAutoEvents(true);
  const int32_t repairable = CountRepairableProblems(TSelectionMode::rmAll);
  // With nothing to repair the method ends with cleared counters and without calling the begin or
  // end event.
  if (repairable == 0) return;
  StartRepairRun(repairable);
  BetweenRepairBeginAndEnd([&] {
    for (int32_t t = 0; t < FTestItems->Count(); ++t) {
      ProcessPendingMessages();
      // The second condition ends the loop once as many findings were tried as were counted at the
      // start.
      if (FCancelled.load() || RepairAttemptCount >= RepairableCount) break;
      TtalvoSecurityHoleTest* test = FTestItems->Test(t);
      const int32_t n = CountRepairableProblemsOfTest(test, TSelectionMode::rmAll);
      if (n <= 0) continue;
      if (OnTestScroll) OnTestScroll(this, test);
      // PosCur and PosMax start over for each test, while the overall position keeps growing: a
      // test with 3 findings runs from 0 to 300.
      PosMax = n * 100;
      FRepairStep = 100;
      FCurrentBase = 0;
      PosCur = 0;
      RepairTestAttemptCount = 0;
      TryItemsOfTest(*test, n, false, RepairTestAttemptCount);
    }
  });
}

// RepairType decides which field of the request is read, and the type of that field picks the
// RepairAdvanced overload. The other fields may be left unset.
void TtalvoSecurityOptimizerTool::RunRepairRequest(const TSecOptRepairRequest& request) {
  switch (request.RepairType) {
    case TSecOptRepairType::rtGroup:
      RepairAdvanced(request.GroupToRepair);
      break;
    case TSecOptRepairType::rtTest:
      RepairAdvanced(request.TestToRepair);
      break;
    case TSecOptRepairType::rtProblem:
      RepairAdvanced(request.ProblemToRepair);
      break;
    case TSecOptRepairType::rtMixed:
      RepairAdvanced(request.SelectionMode);
      break;
  }
}

// Gives the run to the hook if one is set and otherwise runs it directly. The repair events are
// cleared before and after, also on an exception, so handlers that belong to a window are not kept
// once that window may be gone.
void TtalvoSecurityOptimizerTool::RepairWithWindow(const TSecOptRepairRequest& request) {
  ClearRepairEvents();
  TSecOptRepairWindowHook hook;
  {
    std::lock_guard lock(hookMutex());
    // The hook is copied and called outside the lock. Held during the call, the mutex would block
    // other threads for the whole repair, and a hook that calls SetRepairWindowHook would
    // deadlock.
    hook = repairWindowHook();
  }
  try {
    if (hook) {
      hook(*this, request);
    } else {
      RunRepairRequest(request);
    }
  } catch (...) {
    ClearRepairEvents();
    throw;
  }
  ClearRepairEvents();
}

void TtalvoSecurityOptimizerTool::RepairSelected() {
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtMixed;
  request.SelectionMode = TSelectionMode::rmSelected;
  RepairWithWindow(request);
}

void TtalvoSecurityOptimizerTool::RepairProblem(TtalvoSecurityProblemItem* problemItem) {
  // A finding that is already repaired is left alone, so a second click on its repair link does
  // nothing.
  if (problemItem == nullptr || problemItem->RepairStatus == TSecurityRepairStatus::rsRepaired)
    return;
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtProblem;
  request.ProblemToRepair = problemItem;
  RepairWithWindow(request);
}

void TtalvoSecurityOptimizerTool::RepairGroup(int32_t groupId) {
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtGroup;
  request.GroupToRepair = groupId;
  RepairWithWindow(request);
}

void TtalvoSecurityOptimizerTool::RepairTest(TtalvoSecurityHoleTest* testObject) {
  if (testObject == nullptr) return;
  TSecOptRepairRequest request;
  request.RepairType = TSecOptRepairType::rtTest;
  request.TestToRepair = testObject;
  RepairWithWindow(request);
}

// ==== Ignore lists
// =================================================================================

void TtalvoSecurityOptimizerTool::IgnoreItems(TSelectionMode mode, bool permanently) {
  // The number of findings to expect, used only to end the loop early. With 2 of 50 selected, the
  // loop stops after the second one.
  int32_t selection = FProblemItems->Count();
  if (mode == TSelectionMode::rmSelected) selection = FProblemItems->SelectedCount();
  if (mode == TSelectionMode::rmChecked) selection = FProblemItems->CheckedCount();
  int32_t handled = 0;
  for (int32_t i = 0; i < FProblemItems->Count() && handled < selection; ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (mode == TSelectionMode::rmSelected && !item->GetSelected()) continue;
    if (mode == TSelectionMode::rmChecked && !item->GetChecked()) continue;
    // Counted before the check for an existing flag, since the expected number includes findings
    // that are already ignored.
    ++handled;
    if (!permanently) {
      if (item->Ignored()) continue;
      item->SetIgnored(true);
      item->DoItemChangedVisual();
    } else {
      if (item->IgnoredPermanently()) continue;
      item->SetIgnoredPermanently(true);
      item->DoItemChangedVisual();
      ProgramSettings().ChangeTool().DeleteCollectionItem(FProblemItems.get(), item->Hash());
      ++RunningWhitelistedCount;
    }
  }
}

// True as soon as one selected finding could still be ignored, so a mixed selection is enough.
// CanPermIgnoreSelected does the same with the permanent flag.
bool TtalvoSecurityOptimizerTool::CanIngoreSelected() {
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->GetSelected() && !item->Ignored() &&
        item->RepairStatus != TSecurityRepairStatus::rsRepaired)
      return true;
  }
  return false;
}

bool TtalvoSecurityOptimizerTool::CanPermIgnoreSelected() {
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    if (item->GetSelected() && !item->IgnoredPermanently() &&
        item->RepairStatus != TSecurityRepairStatus::rsRepaired)
      return true;
  }
  return false;
}

void TtalvoSecurityOptimizerTool::ClearIgnoreList() {
  RunningWhitelistedCount = 0;
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", FOptionsKey + std::string(kIgnoreSubkey));
  DeleteRegistryKeyTree("HKEY_CURRENT_USER", FOptionsKey + std::string(kIgnoreSessionSubkey));
  // The findings in the list carry their own flags, so deleting the keys alone would leave them
  // ignored until the next scan.
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    item->SetIgnored(false);
    item->SetIgnoredPermanently(false);
  }
  // These findings are dropped and not moved to the main list, so they show up again only when a
  // scan finds them.
  FIgnoredProblemItems->Clear();
}

void TtalvoSecurityOptimizerTool::GetIgnoreListCount(int32_t& permCount, int32_t& sessionCount) {
  permCount = CountTrueFlags(FOptionsKey + std::string(kIgnoreSubkey), false);
  sessionCount = CountTrueFlags(FOptionsKey + std::string(kIgnoreSessionSubkey), false);
}

void TtalvoSecurityOptimizerTool::GetIgnoreListCountStr(std::string& permCountStr,
                                                        std::string& sessionCountStr) {
  int32_t perm = 0;
  int32_t session = 0;
  GetIgnoreListCount(perm, session);
  permCountStr = IgnoreListText(perm, "Permanent");
  sessionCountStr = IgnoreListText(session, "Session");
}

// Stops at the first flag in each tree and skips the session tree if the permanent one has any, so
// it is cheaper than comparing the counts with 0.
bool TtalvoSecurityOptimizerTool::GetIgnoreListIsEmpty() {
  return CountTrueFlags(FOptionsKey + std::string(kIgnoreSubkey), true) == 0 &&
         CountTrueFlags(FOptionsKey + std::string(kIgnoreSessionSubkey), true) == 0;
}

// Reads the same permanent key that IgnoreAV writes, so the two must keep the same kind name;
// IgnoringFW and IgnoreFW form the second such pair. Nothing stored means not ignored.
bool TtalvoSecurityOptimizerTool::IgnoringAV() {
  return ReadRegistryBool(IgnoreKindKeyPath(true, "NoAntivirus"), "", HKEY_CURRENT_USER, false,
                          false);
}

bool TtalvoSecurityOptimizerTool::IgnoringFW() {
  return ReadRegistryBool(IgnoreKindKeyPath(true, "NoFirewall"), "", HKEY_CURRENT_USER, false,
                          false);
}

void TtalvoSecurityOptimizerTool::IgnoreAV(bool value) {
  WriteRegistryBool(IgnoreKindKeyPath(true, "NoAntivirus"), "", value, false, HKEY_CURRENT_USER);
}

void TtalvoSecurityOptimizerTool::IgnoreFW(bool value) {
  WriteRegistryBool(IgnoreKindKeyPath(true, "NoFirewall"), "", value, false, HKEY_CURRENT_USER);
}

// ==== Detail texts
// =================================================================================

namespace {

// Builds one line in the small markup of the detail view. The link target is the test's help
// number, and an empty colour leaves the status word in the default colour.
std::string DetailEntry(std::string_view image, const TtalvoSecurityHoleTest& test,
                        std::string_view status, std::string_view color, bool paragraph) {
  std::string entry = paragraph ? "<P>" : "";
  entry += "<IMG src=\"idx:" + std::to_string(DetailImageIndexOf(image)) +
           "\" align=\"middle\">&nbsp;" + test.TestName + "&nbsp;&nbsp;<A href=\"" +
           std::to_string(test.HelpContextID) + "\">More Info</A><IND x=\"300\">";
  const std::string word = "<B>" + std::string(status) + "</B>";
  entry += color.empty() ? word : "<FONT color=\"" + std::string(color) + "\">" + word + "</FONT>";
  if (paragraph) entry += "</P>";
  return entry;
}

// Only 1 takes the singular: 1 gives "1 problem found", while 0 gives "0 problems repaired".
std::string CountLine(int32_t n, std::string_view what) {
  return "<P><IND x=\"300\"><FONT size=\"7\">" + std::to_string(n) +
         (n == 1 ? " problem " : " problems ") + std::string(what) + "</FONT></P>";
}

}  // namespace

// Adds a heading and then the tests that want to be listed, each with its status. With
// clearStrings off, the lines are appended to what the caller already has. A status without a case
// of its own adds no line.
void TtalvoSecurityOptimizerTool::Details(std::vector<std::string>* strings, bool clearStrings,
                                          bool repair) {
  if (strings == nullptr) return;
  if (clearStrings) strings->clear();
  strings->push_back("<B>Test Name</B><IND x=\"300\"><B>Status</B><HR>");
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    TtalvoSecurityHoleTest* test = FTestItems->Test(i);
    if (test == nullptr || !test->ListedInDetails()) continue;
    switch (test->Status()) {
      case TTestStatus::tsNotTested:
        strings->push_back(DetailEntry("STATUS_SKIPPED", *test, "Not Tested", "", false));
        break;
      case TTestStatus::tsCanceled:
        strings->push_back(DetailEntry("STATUS_CANCELED", *test, "Canceled", "clRed", false));
        break;
      case TTestStatus::tsCompleted: {
        int32_t problems = 0;
        int32_t repaired = 0;
        test->GetTestProblemCounts(problems, repaired);
        if (problems == 0) {
          strings->push_back(DetailEntry("STATUS_COMPLETE", *test, "Passed", "clBlue", true));
        } else if (repair && repaired == problems) {
          strings->push_back(DetailEntry("STATUS_COMPLETE", *test, "Repaired", "clGreen", true));
          strings->push_back(CountLine(repaired, "repaired"));
        } else {
          strings->push_back(DetailEntry("STATUS_CANCELED", *test, "Failed", "clRed", true));
          strings->push_back(CountLine(problems, "found"));
          if (repair) strings->push_back(CountLine(repaired, "repaired"));
        }
        if (const int32_t ignored = test->GetIgnoredCount(); ignored > 0)
          strings->push_back(CountLine(ignored, "ignored"));
        break;
      }
      default:
        break;
    }
  }
}

void TtalvoSecurityOptimizerTool::GetConfirmationDetails(std::vector<std::string>* strings,
                                                         bool clearStrings) {
  Details(strings, clearStrings, false);
}

void TtalvoSecurityOptimizerTool::GetRepairDetails(std::vector<std::string>* strings,
                                                   bool clearStrings) {
  Details(strings, clearStrings, true);
}

// ==== The face
// =====================================================================================

std::vector<TSecurityTestEntry> TtalvoSecurityOptimizerTool::TestEntries() {
  std::vector<TSecurityTestEntry> entries;
  for (int32_t i = 0; i < FTestItems->Count(); ++i) {
    TtalvoSecurityTestItem* row = FTestItems->GetItem(i);
    TSecurityTestEntry entry;
    entry.TestName = row->TestName();
    entry.TestDesc = row->TestDesc();
    if (TtalvoSecurityHoleTest* test = row->TestObject()) {
      entry.TestIndex = test->TestIndex;
      entry.TestGroup = test->TestGroup;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<TSecurityProblemEntry> TtalvoSecurityOptimizerTool::ProblemEntries() {
  std::vector<TSecurityProblemEntry> entries;
  for (int32_t i = 0; i < FProblemItems->Count(); ++i) {
    TtalvoSecurityProblemItem* item = FProblemItems->GetItem(i);
    // Lists what is still open: findings ignored only for the session stay in, and so do failed
    // repairs and suggestions.
    if (item->RepairStatus == TSecurityRepairStatus::rsRepaired || item->IgnoredPermanently())
      continue;
    TSecurityProblemEntry entry;
    // An index of -1 marks a finding without a test, so check for it before using the number to
    // find a test.
    entry.RefTestIndex = item->RefTestObject != nullptr ? item->RefTestObject->TestIndex : -1;
    entry.ProblemName = item->GetProblemName();
    entry.ThreatLevel = item->ThreatLevel();
    entry.ThreatDesc = item->ThreatDesc;
    entry.RepairDesc = item->GetRepairDesc();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Takes the longer pause before the shorter one, while the constructor wants the minimum first, so
// the two are swapped in the call. Passed in the wrong order they would make the range negative,
// and SleepRandom would always wait the same time.
std::unique_ptr<ISecurityOptimizerTool> MakeSecurityOptimizerTool(TLogUsageType logUsage,
                                                                  int32_t maxPause,
                                                                  int32_t minPause,
                                                                  bool asSlaveTool) {
  return std::make_unique<TtalvoSecurityOptimizerTool>(logUsage, asSlaveTool, minPause, maxPause);
}

}  // namespace nimbrel
