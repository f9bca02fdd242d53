/*
 * Checks how certain Windows services are set to start and repairs the setting through the
 * registry, then stops or starts the service itself. One base test reports a service that starts
 * automatically though it is a risk; a derived one handles a service that should run, with hooks
 * for extra settings and for work before the start. The constructors of the concrete tests only
 * fill in names, texts and levels, which the shared code copies into findings and uses to locate
 * the service. Each repair writes the start type, commits the registry, marks the finding repaired
 * and only then touches the live service, asking for a restart if that service does not reach the
 * wanted state.
 */
#include "tools/security/talvoSecurityOptimizerCollections_Services.h"

#include "helpers/talvoActiveXHelpers.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "platform/services/services.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/common/talvoXMLDoc.h"

namespace nimbrel {

namespace svc = platform;

namespace {

// The Windows type code REG_DWORD, passed with the four-byte data of each value written here.
constexpr uint32_t kRegDword = 4;

//! A handle of the Service Control Manager, closed with its owner.
struct ScHandle {
  // Zero means that nothing is open and the destructor has nothing to close. The open calls write
  // straight into this field, so a ScHandle should be used for one open only. Copying is deleted
  // because two owners would close the same handle twice.
  svc::SC_HANDLE h = 0;
  ScHandle() = default;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != 0) svc::scCloseHandle(h);
  }
};

bool OpenManager(ScHandle& manager) {
  return svc::scOpenManager("", "", svc::svcaccess::GenericRead, &manager.h) ==
         svc::svcerr::Success;
}

}  // namespace

// The path is relative to HKEY_LOCAL_MACHINE, which callers pass separately. "Messenger" gives
// \SYSTEM\CurrentControlSet\Services\Messenger.
std::string SecurityServiceKey(std::string_view serviceName) {
  return "\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(serviceName);
}

// ==== Findings
// ====================================================================================

void TtalvoSecurityProblemItem_WindowsService::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_WindowsService*>(&source);
  // The cast alone would accept any kind of service finding, so the class names must match too
  // before the service name is taken over.
  if (other != nullptr && other->ClassName() == ClassName()) ServiceName = other->ServiceName;
}

std::string TtalvoSecurityProblemItem_WindowsService::GetHash() {
  // The service name keeps findings for different services apart even where their base hashes
  // agree.
  return DigestText(TtalvoSecurityProblemItem::GetHash() + ServiceName);
}

void TtalvoSecurityProblemItem_WindowsService::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  if (!node) return;
  node.append_child("ServiceName").append_child(pugi::node_pcdata).set_value(ServiceName.c_str());
}

void TtalvoSecurityProblemItem_WindowsService::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  if (!node) return;
  std::string text;
  // Without the child element the present ServiceName stays, so older or partial data does not
  // blank it.
  if (GetXMLChildText(node, "ServiceName", text)) ServiceName = text;
}

// ==== A risky service
// =============================================================================

template <typename T>
void TtalvoSecurityHoleTest_WindowsServiceRunning::FileProblem() {
  // Filed under the kind key plus the service name, so each service has its own identity. The
  // texts are copied from the test's fields, which the concrete constructor must have set by now.
  T* item = AddProblem<T>(T::kKindKey, ServiceName);
  item->ProblemName = ProblemName;
  item->ThreatDesc = ThreatDesc;
  item->SetThreatLevel(ThreatLevel);
  item->RepairDesc = RepairDesc;
  item->ServiceName = ServiceName;
  item->HelpContextID = ProblemHelpContextID;
}

void TtalvoSecurityHoleTest_WindowsServiceRunning::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  // This reads the configured start type and not whether the service is running now. A missing key
  // or value yields 0, which is not Auto, so a service that is not installed raises no finding. A
  // manually started service raises none either, even while it runs.
  const int32_t start =
      ReadRegistryInteger(SecurityServiceKey(ServiceName), "Start", HKEY_LOCAL_MACHINE, false, 0);
  if (start == static_cast<int32_t>(svc::svcstart::Auto))
    FileProblem<TtalvoSecurityProblemItem_WindowsServiceRunning>();
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// Shared by both repair directions: Disabled for a risky service, Auto for a needed one. The
// callers run PointChangeTool first and CommitRegistry afterwards, and they stop at once when this
// returns false.
bool TtalvoSecurityHoleTest_WindowsServiceRunning::WriteStartType(uint32_t startType) {
  return ProgramSettings().ChangeTool().ChangeRegistryValueData(
      HKEY_LOCAL_MACHINE, SecurityServiceKey(ServiceName), "Start", kRegDword,
      SecurityDwordData(startType), IsWindows64Bit());
}

// Sets the need for a restart in two places, on the single finding and on the test as a whole.
void TtalvoSecurityHoleTest_WindowsServiceRunning::FlagRestart(TtalvoSecurityProblemItem& problem) {
  problem.RestartRequired = true;
  SetRebootRequired(true);
}

void TtalvoSecurityHoleTest_WindowsServiceRunning::RepairProblem(
    TtalvoSecurityProblemItem* problem) {
  RunRepair(problem, [&] {
    ScHandle manager;
    // The manager is opened before anything is written, so if it cannot be reached the registry
    // stays untouched and the finding unrepaired.
    if (!OpenManager(manager)) return;
    PointChangeTool();
    if (!WriteStartType(svc::svcstart::Disabled)) return;
    // The service is stopped only once the hive holds its start type: an interrupted repair
    // leaves the two agreeing.
    if (!CommitRegistry()) return;
    // Repaired means that the new start type is committed. Whether the service has also stopped
    // decides only about the restart.
    problem->RepairStatus = TSecurityRepairStatus::rsRepaired;
    // Assumes the worst: if the service cannot be opened, it may still be running, and a restart
    // is requested.
    bool restart = true;
    ScHandle service;
    if (svc::scOpenService(manager.h, ServiceName,
                           svc::svcaccess::Stop | svc::svcaccess::QueryStatus,
                           &service.h) == svc::svcerr::Success) {
      svc::ServiceStatus status;
      svc::scControlService(service.h, svc::svccontrol::Stop, status);
      // The reported state decides, not the call's result. A service that is still stopping has
      // not reached Stopped, so it leads to a restart request as well.
      restart = status.currentState != svc::svcstate::Stopped;
    }
    if (restart) FlagRestart(*problem);
  });
}

void TtalvoSecurityHoleTest_WindowsServiceRunning::LoadSettings(const std::string& key) {
  LoadIncludeFrom(key, SettingsSubkey);
}

void TtalvoSecurityHoleTest_WindowsServiceRunning::SaveSettings(const std::string& key) {
  SaveIncludeTo(key, SettingsSubkey);
}

TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry::
    TtalvoSecurityHoleTest_WindowsServiceRunning_RemoteRegistry(
        TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_WindowsServiceRunning(problems, ignored) {
  TestName = "Windows Remote Registry Service";
  TestDesc = "Test to determine if Windows Remote Registry Service is enabled";
  // This is the service's registry key name, not its display name. It builds the registry path,
  // opens the service for the stop and identifies the finding.
  ServiceName = "RemoteRegistry";
  ProblemName = "Windows Remote Registry Service is Enabled";
  ThreatDesc =
      "The Windows Remote Registry Service allows other computers to view your system Registry "
      "over a network, potentially providing useful system information for attackers";
  ThreatLevel = 7;
  RepairDesc = "Disable the Windows Remote Registry Service";
  // One help page serves both the test and the findings it files.
  HelpContextID = ProblemHelpContextID = 260;
  SettingsSubkey = "RemoteRegistry";
}

TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger::
    TtalvoSecurityHoleTest_WindowsServiceRunning_Messenger(TtalvoSecurityProblemItems* problems,
                                                           TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_WindowsServiceRunning(problems, ignored) {
  TestName = "Windows Messenger Service";
  TestDesc = "Test to determine if Windows Messenger Service is enabled";
  ServiceName = "Messenger";
  ProblemName = "Windows Messenger Service is Enabled";
  ThreatDesc =
      "The Windows Messenger Service allows computers on a network to send popup messages to "
      "your computer. Internet spammers can use this service to display unwanted advertisements "
      "or solicitations";
  // Copied into the finding by FileProblem; the Remote Registry test rates its service higher, at
  // 7.
  ThreatLevel = 2;
  RepairDesc = "Disable the Windows Messenger Service";
  HelpContextID = ProblemHelpContextID = 259;
  SettingsSubkey = "Messenger";
}

// ==== A needed service
// ============================================================================

void TtalvoSecurityHoleTest_WindowsServiceNotRunning::RepairProblem(
    TtalvoSecurityProblemItem* problem) {
  // Unlike the repair of a risky service, this one writes first and opens the manager later,
  // because the stored start type is enough to bring the service up at the next boot. An
  // unreachable manager therefore costs only a restart.
  RunRepair(problem, [&] {
    PointChangeTool();
    if (!WriteStartType(svc::svcstart::Auto)) return;
    // Runs after PointChangeTool and before CommitRegistry, so that an override's registry writes
    // go out in the same commit as the start type.
    WriteMoreSettings();
    if (!CommitRegistry()) return;
    problem->RepairStatus = TSecurityRepairStatus::rsRepaired;
    // Runs only after a successful commit and just before the start attempt, whatever the outcome
    // of that attempt.
    BeforeServiceStart();
    bool restart = false;
    ScHandle manager;
    if (!OpenManager(manager)) {
      restart = true;
    } else {
      ScHandle service;
      if (svc::scOpenService(manager.h, ServiceName,
                             svc::svcaccess::Start | svc::svcaccess::QueryStatus,
                             &service.h) == svc::svcerr::Success) {
        // The result is ignored because starting a service that already runs reports an error. The
        // query below settles it: anything but Running, such as a start still pending, asks for a
        // restart.
        svc::scStartService(service.h);
        svc::ServiceStatus status;
        restart = !(svc::scQueryStatus(service.h, status) == svc::svcerr::Success &&
                    status.currentState == svc::svcstate::Running);
      }
    }
    if (restart) FlagRestart(*problem);
  });
}

TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::
    TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates(
        TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_WindowsServiceNotRunning(problems, ignored) {
  TestName = "Windows Automatic Updates";
  TestDesc = "Test to determine if Windows Automatic Updates Service is disabled";
  ServiceName = "wuauserv";
  ProblemName = "Windows Automatic Updates Service is Disabled";
  ThreatDesc =
      "The Windows Automatic Updates Service keeps your computer up to date with the latest "
      "Windows components";
  ThreatLevel = 6;
  RepairDesc =
      "Configure Windows Automatic Updates to automatically download and install the latest "
      "Windows updates";
  HelpContextID = ProblemHelpContextID = 258;
  SettingsSubkey = "AutoUpdates";
}

// The start types are 2 for automatic and 3 for manual. Windows 8, 8.1 and 10 accept both, since
// the service may be started on demand there; other versions accept only 2. So 3 is fine on
// Windows 10 but bad on Windows 7, while 4 (disabled), or 0 for a missing value, is bad
// everywhere.
bool TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::IsUpdateServiceStartBad(
    int32_t startType, TOSVersion version) {
  const bool triggerStarted = version == TOSVersion::osWin8 || version == TOSVersion::osWin81 ||
                              version == TOSVersion::osWin10;
  if (triggerStarted) return startType != 2 && startType != 3;
  return startType != 2;
}

int32_t TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::ReadAUOptions() {
  // The default of -1 lies outside the accepted range 2 to 4, so a missing value is treated like
  // an invalid one by both the test and the repair.
  return ReadRegistryInteger(kAutoUpdateKey, "AUOptions", HKEY_LOCAL_MACHINE, true, -1);
}

void TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  const TOSVersion version = GetOSVersion();
  const int32_t start =
      ReadRegistryInteger(SecurityServiceKey(ServiceName), "Start", HKEY_LOCAL_MACHINE, false, 0);
  bool bad = IsUpdateServiceStartBad(start, version);
  // The update option matters only once the start type has passed, and it is not read on Windows
  // 10. On Windows 7, start type 2 with option 1 is still a finding; with option 3 it is not.
  if (!bad && version != TOSVersion::osWin10) {
    const int32_t options = ReadAUOptions();
    bad = options < 2 || options > 4;
  }
  if (bad) FileProblem<TtalvoSecurityProblemItem_WindowsServiceNotRunning>();
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

void TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::WriteMoreSettings() {
  const int32_t options = ReadAUOptions();
  // An accepted setting, such as 4, is kept. Anything else is replaced by 2, the lowest value
  // PerformTest accepts.
  if (options >= 2 && options <= 4) return;
  ProgramSettings().ChangeTool().ChangeRegistryValueData(HKEY_LOCAL_MACHINE, kAutoUpdateKey,
                                                         "AUOptions", kRegDword,
                                                         SecurityDwordData(2), IsWindows64Bit());
}

void TtalvoSecurityHoleTest_WindowsServiceNotRunning_AutoUpdates::BeforeServiceStart() {
  // Whatever the registration throws ends here, so the repair still goes on to start the service.
  try {
    const std::string agent = IncludeTrailingBackslashW(GetNativeSystemFolder()) + "wuaueng.dll";
    // The library comes from the native system folder, so on 64-bit Windows it is registered
    // through the 64-bit helper.
    if (IsWindows64Bit()) {
      RegisterDLL64(agent, true);
    } else {
      RegisterActiveXDll(agent);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the registration's outcome does not matter
  }
}

}  // namespace nimbrel
