#include "tools/startup/talvoStartupItemsServices.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/text.h"
#include "tools/startup/talvoStartupItemsRegistry.h"

namespace nimbrel {

using A = TtalvoStartupItemAllowedAction;
using S = TtalvoStartupItemStatus;
using namespace platform;

namespace {

// Connect, enumerate, lock, query lock status, read control.
constexpr uint32_t kFrameManagerAccess = 0x2001D;

void report(const TtalvoProgressCallback& progress, uint16_t position) {
  if (!progress) return;
  bool cancelled = false;
  progress(100, position, cancelled);
}

//! One handle of the manager or of a service, closed on the way out.
class ScHandle {
 public:
  ScHandle() = default;
  ~ScHandle() {
    if (handle_) scCloseHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE* out() { return &handle_; }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_ = 0;
};

//! The start type kept for a service that Disable turned off; nullopt when none was kept.
std::optional<uint32_t> keptStartType(std::string_view serviceName) {
  const std::string key = DisabledServicesKeyPath();
  if (!RegistryValueExists(HKEY_CURRENT_USER, key, serviceName, false)) return std::nullopt;
  const int32_t kept = ReadRegistryInteger(key, serviceName, HKEY_CURRENT_USER, false, -1);
  if (kept < 0) return std::nullopt;
  return static_cast<uint32_t>(kept);
}

void forgetStartType(std::string_view serviceName) {
  const std::string key = DisabledServicesKeyPath();
  if (RegistryValueExists(HKEY_CURRENT_USER, key, serviceName, false))
    DeleteRegistryValue(HKEY_CURRENT_USER, key, serviceName, false);
}

bool lockWithRetries(SC_HANDLE manager, SC_LOCK& lock) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (scLockDatabase(manager, &lock) == svcerr::Success) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

//! The handles of one service operation: the manager, the database lock when asked for, and the
//! service; released on the way out.
class ScmFrame {
 public:
  ScmFrame(std::string_view remote, std::string_view service, bool takeLock,
           uint32_t managerAccess = kFrameManagerAccess,
           uint32_t serviceAccess = svcaccess::AllAccess) {
    if (scOpenManager(remote, "ServicesActive", managerAccess, &manager_) != svcerr::Success)
      return;
    if (takeLock && !lockWithRetries(manager_, lock_)) {
      lockFailed_ = true;
      return;
    }
    opened_ = scOpenService(manager_, service, serviceAccess, &service_);
  }
  ~ScmFrame() {
    if (service_) scCloseHandle(service_);
    if (lock_) scUnlockDatabase(lock_);
    if (manager_) scCloseHandle(manager_);
  }
  ScmFrame(const ScmFrame&) = delete;
  ScmFrame& operator=(const ScmFrame&) = delete;

  bool managerOpened() const { return manager_ != 0; }
  bool lockFailed() const { return lockFailed_; }
  //! The status of opening the service (svcerr::Success when it is open).
  uint32_t opened() const { return service_ ? svcerr::Success : opened_; }
  SC_HANDLE service() const { return service_; }
  SC_HANDLE manager() const { return manager_; }

 private:
  SC_HANDLE manager_ = 0;
  SC_HANDLE service_ = 0;
  SC_LOCK lock_ = 0;
  bool lockFailed_ = false;
  uint32_t opened_ = svcerr::InvalidHandle;
};

TJclServiceStartType startTypeOf(uint32_t start) {
  return start <= svcstart::Disabled ? static_cast<TJclServiceStartType>(start)
                                     : TJclServiceStartType::sstDemand;
}

std::optional<ServiceStatus> statusOf(SC_HANDLE service) {
  ServiceStatus st;
  if (scQueryStatus(service, st) != svcerr::Success) return std::nullopt;
  return st;
}

}  // namespace

std::string DisabledServicesKeyPath() {
  return std::string(kStartupConfigurationKey) + "Disabled\\Services";
}

std::string ServiceDllOf(std::string_view serviceName) {
  std::string dll;
  std::string key = "SYSTEM\\CurrentControlSet\\services\\" + std::string(serviceName);
  ReadRegistryString(key + "\\Parameters", "ServiceDll", HKEY_LOCAL_MACHINE, dll, false, "");
  if (dll.empty()) ReadRegistryString(key, "ServiceDll", HKEY_LOCAL_MACHINE, dll, false, "");
  return dll;
}

TtalvoStartupItemServices::TtalvoStartupItemServices() {
  FAllowedActions = {A::aaEnable,  A::aaDisable, A::aaStart,    A::aaStop,
                     A::aaRestart, A::aaPause,   A::aaContinue, A::aaDelete};
}

TtalvoStartupItemSVCHostService::TtalvoStartupItemSVCHostService()
    : fDLLFileSummary(std::make_unique<TtalvoFileSummary>()) {}

HKEY TtalvoStartupItemServices::GetRootKey() const { return HKEY_LOCAL_MACHINE; }

void TtalvoStartupItemServices::FailService() const {
  throw EtalvoStartupItem(FormatStartupText(startuptext::OperationFailed, FDisplayName));
}

// ---- The scan -------------------------------------------------------------------------------

void TtalvoStartupItemServices::Scan(const TtalvoStartupNewItemEvent& onNewItem,
                                     std::string_view remote) const {
  if (!onNewItem) return;
  // The handles are closed also when the callback raises.
  ScHandle manager;
  if (scOpenManager(remote, "ServicesActive", scmaccess::Connect | scmaccess::EnumerateService,
                    manager.out()) != svcerr::Success)
    return;
  // The scan only looks: each service's configuration, description and delayed start come
  // with the enumeration, as opening it for query would give them.
  std::vector<EnumServiceDetails> services;
  scEnumServiceDetails(manager.get(), svctype::Win32, svcstate::FilterAll, services);
  const bool local = remote.empty();
  bool findNext = true;
  for (EnumServiceDetails& found : services) {
    if (!findNext) break;
    EnumServiceStatus& listed = found.listed;
    ServiceDetails& details = found.details;
    const ServiceConfig& config = details.config;
    std::unique_ptr<TtalvoStartupItemBase> item;
    TtalvoStartupItemServices* made = nullptr;
    bool shared = (config.serviceType & svctype::Win32ShareProcess) != 0;
    if (shared && ifind(config.binaryPathName, "\\SvcHost.exe") != std::string::npos) {
      auto host = std::make_unique<TtalvoStartupItemSVCHostService>();
      host->ServiceDLLFileSummary().SetExpandEnv(local);
      host->ServiceDLLFileSummary().SetFullCommandLine(ServiceDllOf(listed.serviceName));
      made = host.get();
      item = std::move(host);
    } else if (shared || (config.serviceType & svctype::Win32OwnProcess) != 0) {
      auto own = std::make_unique<TtalvoStartupItemServices>();
      made = own.get();
      item = std::move(own);
    } else {
      continue;  // drivers are no startup programs
    }
    TtalvoStartupItemServices& entry = *made;
    entry.FileSummary().SetExpandEnv(local);
    entry.FileSummary().SetFullCommandLine(config.binaryPathName);
    entry.FServiceName = std::move(listed.serviceName);
    entry.FDisplayName = std::move(listed.displayName);
    if (local) {
      entry.FReference = entry.Location();
    } else {
      TtalvoFileSummary unsearched;
      unsearched.SetFindLocation(false);
      unsearched.SetExpandEnv(false);
      unsearched.SetFullCommandLine(config.binaryPathName);
      size_t cut = unsearched.FileName().find_last_of("\\:");
      entry.FReference =
          cut == std::string::npos ? std::string() : unsearched.FileName().substr(0, cut + 1);
    }
    entry.FRemoteMachineName = remote;
    entry.FLookupInfo = std::move(details.description);
    entry.FStartupMode = startTypeOf(config.startType);
    if (entry.FStartupMode == TJclServiceStartType::sstDisabled)
      entry.FStatuses.Include(S::isDisabled);
    entry.FIsAutomatic = entry.FStartupMode == TJclServiceStartType::sstAuto;
    // The delayed start matters to an automatic service and to a disabled one (see below).
    const bool delayMatters =
        entry.FIsAutomatic || entry.FStartupMode == TJclServiceStartType::sstDisabled;
    const bool delayKnown = delayMatters && details.delayedStatus == svcerr::Success;
    const bool delayed = delayKnown && details.delayed;
    if (entry.FStartupMode == TJclServiceStartType::sstDisabled) {
      // A disabled service comes back with the start type it had: the one Disable kept, else
      // automatic when its record still asks for a delayed automatic start.
      if (auto kept = keptStartType(entry.FServiceName)) {
        entry.FIsAutomatic = *kept == svcstart::Auto;
      } else {
        entry.FIsAutomatic = delayKnown && delayed;
      }
    }
    if (delayKnown) entry.fIsDelayed = delayed && entry.FIsAutomatic;
    // The enumeration gave the status of this moment.
    const ServiceStatus& st = listed.status;
    if ((st.controlsAccepted & svcaccept::PauseContinue) != 0) {
      entry.FAllowedActions.Include(A::aaPause);
      entry.FAllowedActions.Include(A::aaContinue);
    } else {
      entry.FAllowedActions.Exclude({A::aaPause, A::aaContinue});
    }
    if (st.currentState == svcstate::Stopped) entry.FStatuses.Exclude(S::isRunning);
    if (st.currentState == svcstate::Running) entry.FStatuses.Include(S::isRunning);
    if (st.currentState == svcstate::Paused) entry.FStatuses.Include(S::isPaused);
    const TtalvoFileSummary& summary = entry.FileSummary();
    entry.SetIdentity({entry.FReference, entry.FRemoteMachineName, summary.FileName(),
                       summary.ParamsSeparator(), summary.FileParams(), entry.FServiceName});
    if (!entry.FileSummary().FileExists())
      entry.FAllowedActions.Exclude({A::aaStart, A::aaStop, A::aaRestart});
    onNewItem(std::move(item), findNext);
  }
}

// ---- Controls -------------------------------------------------------------------------------

uint32_t TtalvoStartupItemServices::WaitTimeout(uint32_t waitHint) {
  return std::clamp<uint32_t>(waitHint, 1000, 60000);
}

bool TtalvoStartupItemServices::WaitFor(SC_HANDLE service, uint32_t state,
                                        const TtalvoProgressCallback& progress) {
  bool cancelled = false;
  if (progress) {
    progress(100, 0, cancelled);
    cancelled = false;
  }
  ServiceStatus st;
  scQueryStatus(service, st);
  const uint32_t timeout = WaitTimeout(st.waitHint);
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begin)
                                     .count());
  };
  while (elapsed() < timeout && !cancelled) {
    if (scQueryStatus(service, st) != svcerr::Success) break;
    if (st.currentState == state) break;
    if (progress) {
      double position = st.waitHint != 0 ? st.checkPoint * 100.0 / st.waitHint
                                         : static_cast<double>(elapsed()) * 100.0 / timeout;
      progress(100, static_cast<uint16_t>(std::clamp(std::nearbyint(position), 0.0, 100.0)),
               cancelled);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool reached = st.currentState == state;
  if (progress) {
    progress(100, 100, cancelled);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return reached;
}

void TtalvoStartupItemServices::Start(const TtalvoProgressCallback& progress) {
  if (Has(S::isRunning)) return;
  if (!Allows(A::aaStart)) Fail(startuptext::StartNotAllowed);
  report(progress, 0);
  ScmFrame frame(FRemoteMachineName, FServiceName, false);
  if (frame.opened() != svcerr::Success) FailService();
  auto st = statusOf(frame.service());
  bool running = false;
  if (st && st->currentState != svcstate::Running && st->currentState != svcstate::StartPending) {
    if (scStartService(frame.service()) != svcerr::Success) FailService();
    WaitFor(frame.service(), svcstate::Running, progress);
    st = statusOf(frame.service());
  }
  running = st && st->currentState == svcstate::Running;
  if (!running) FailService();
  FStatuses.Include(S::isRunning);
}

void TtalvoStartupItemServices::Stop(const TtalvoProgressCallback& progress) {
  if (!Has(S::isRunning)) return;
  if (!Allows(A::aaStop)) Fail(startuptext::StopNotAllowed);
  report(progress, 0);
  ScmFrame frame(FRemoteMachineName, FServiceName, true);
  if (frame.opened() != svcerr::Success) FailService();
  auto st = statusOf(frame.service());
  if (st && (st->controlsAccepted & svcaccept::Stop) != 0 &&
      st->currentState != svcstate::Stopped && st->currentState != svcstate::StopPending) {
    ServiceStatus after;
    if (scControlService(frame.service(), svccontrol::Stop, after) == svcerr::Success) {
      WaitFor(frame.service(), svcstate::Stopped, progress);
      st = statusOf(frame.service());
    }
  }
  if (!st || st->currentState != svcstate::Stopped) FailService();
  FStatuses.Exclude(S::isRunning);
}

void TtalvoStartupItemServices::PauseService(const TtalvoProgressCallback& progress) {
  if (!Has(S::isRunning) || Has(S::isPaused)) return;
  if (!Allows(A::aaPause)) Fail(startuptext::PauseNotAllowed);
  report(progress, 0);
  ScmFrame frame(FRemoteMachineName, FServiceName, true);
  if (frame.opened() != svcerr::Success) FailService();
  auto st = statusOf(frame.service());
  if (st && (st->controlsAccepted & svcaccept::PauseContinue) != 0 &&
      st->currentState != svcstate::Paused && st->currentState != svcstate::PausePending) {
    ServiceStatus after;
    if (scControlService(frame.service(), svccontrol::Pause, after) == svcerr::Success) {
      WaitFor(frame.service(), svcstate::Paused, progress);
      st = statusOf(frame.service());
    }
  }
  if (!st || st->currentState != svcstate::Paused) FailService();
  // A paused service is marked as the scan marks it, so that it can be continued.
  FStatuses.Include(S::isPaused);
  FStatuses.Exclude(S::isRunning);
}

void TtalvoStartupItemServices::ContinueService(const TtalvoProgressCallback& progress) {
  if (!Has(S::isPaused) || Has(S::isRunning)) return;
  if (!Allows(A::aaContinue)) Fail(startuptext::ContinueNotAllowed);
  report(progress, 0);
  ScmFrame frame(FRemoteMachineName, FServiceName, true);
  if (frame.opened() != svcerr::Success) FailService();
  auto st = statusOf(frame.service());
  if (st && (st->controlsAccepted & svcaccept::PauseContinue) != 0 &&
      st->currentState != svcstate::Running && st->currentState != svcstate::ContinuePending) {
    ServiceStatus after;
    if (scControlService(frame.service(), svccontrol::Continue, after) == svcerr::Success) {
      WaitFor(frame.service(), svcstate::Running, progress);
      st = statusOf(frame.service());
    }
  }
  if (!st || st->currentState != svcstate::Running) FailService();
  FStatuses.Exclude(S::isPaused);
  FStatuses.Include(S::isRunning);
}

// ---- The start type -------------------------------------------------------------------------

void TtalvoStartupItemServices::Disable() {
  if (Has(S::isDisabled)) return;
  if (!Allows(A::aaDisable)) Fail(startuptext::DisableNotAllowed);
  StopQuietly();
  ScmFrame frame(FRemoteMachineName, FServiceName, true);
  if (frame.opened() != svcerr::Success) FailService();
  ServiceConfig config;
  if (scQueryConfig(frame.service(), config) != svcerr::Success) FailService();
  if (config.startType != svcstart::Disabled) {
    // The start type is kept first, so that Enable gives it back.
    if (!WriteRegistryInteger(DisabledServicesKeyPath(), FServiceName,
                              static_cast<int32_t>(config.startType), false, HKEY_CURRENT_USER))
      FailService();
    ServiceConfigChange change;
    change.startType = svcstart::Disabled;
    if (scChangeConfig(frame.service(), change) != svcerr::Success) FailService();
    auto st = statusOf(frame.service());
    if (!st) FailService();
    if (st->currentState == svcstate::Stopped) FStatuses.Exclude(S::isRunning);
  }
  // Disabled already (by another program) or now: the entry says so.
  FStatuses.Include(S::isDisabled);
  FStartupMode = TJclServiceStartType::sstDisabled;
}

void TtalvoStartupItemServices::Enable() {
  if (!Has(S::isDisabled)) return;
  if (!Allows(A::aaEnable)) Fail(startuptext::EnableNotAllowed);
  ScmFrame frame(FRemoteMachineName, FServiceName, true);
  if (frame.opened() != svcerr::Success) FailService();
  ServiceConfig config;
  if (scQueryConfig(frame.service(), config) != svcerr::Success) FailService();
  if (config.startType != svcstart::Disabled) return;
  ServiceConfigChange change;
  change.startType = FIsAutomatic ? svcstart::Auto : svcstart::Demand;
  if (scChangeConfig(frame.service(), change) != svcerr::Success) FailService();
  auto st = statusOf(frame.service());
  if (!st) FailService();
  if (st->currentState == svcstate::Running || st->currentState == svcstate::StopPending)
    FStatuses.Include(S::isRunning);
  FStatuses.Exclude(S::isDisabled);
  FStartupMode = FIsAutomatic ? TJclServiceStartType::sstAuto : TJclServiceStartType::sstDemand;
  forgetStartType(FServiceName);
}

void TtalvoStartupItemServices::SetIsAutomatic(bool value) {
  if (value == FIsAutomatic) return;
  FIsAutomatic = value;
  {
    ScmFrame frame(FRemoteMachineName, FServiceName, true);
    if (frame.lockFailed()) {
      FIsAutomatic = FStartupMode == TJclServiceStartType::sstAuto;
      FailService();
    }
    if (frame.opened() == svcerr::Success) {
      ServiceConfigChange change;
      change.startType = value ? svcstart::Auto : svcstart::Demand;
      scChangeConfig(frame.service(), change);
      ServiceConfig config;
      if (scQueryConfig(frame.service(), config) == svcerr::Success) {
        FStartupMode = config.startType == svcstart::Auto     ? TJclServiceStartType::sstAuto
                       : config.startType == svcstart::Demand ? TJclServiceStartType::sstDemand
                                                              : TJclServiceStartType::sstDisabled;
      }
    }
  }
  FIsAutomatic = FStartupMode == TJclServiceStartType::sstAuto;
}

void TtalvoStartupItemServices::Delete() {
  if (!Allows(A::aaDelete)) Fail(startuptext::DeleteNotAllowed);
  StopQuietly();
  ScmFrame frame(FRemoteMachineName, FServiceName, true, scmaccess::AllAccess, svcaccess::Delete);
  if (!frame.managerOpened() || frame.lockFailed()) FailService();
  uint32_t st = frame.opened();
  if (st == svcerr::Success) st = scDeleteService(frame.service());
  if (st != svcerr::Success && st != svcerr::ServiceMarkedForDelete) FailService();
  forgetStartType(FServiceName);
}

bool TtalvoStartupItemServices::NewEntry(std::string_view remoteMachineName,
                                         std::string_view fullCommandLine,
                                         std::string_view description,
                                         TJclServiceStartType startupMode) const {
  if (!IsWinNTFamily() || !remoteMachineName.empty()) return false;
  SC_HANDLE manager = 0;
  if (scOpenManager("", "ServicesActive", scmaccess::AllAccess, &manager) != svcerr::Success)
    return false;
  SC_LOCK lock = 0;
  if (!lockWithRetries(manager, lock)) {
    scCloseHandle(manager);
    return false;
  }
  std::vector<EnumServiceStatus> all;
  scEnumServices(manager, svctype::All, svcstate::FilterAll, all);
  size_t cut = fullCommandLine.find_last_of("\\:");
  std::string base(cut == std::string_view::npos ? fullCommandLine
                                                 : fullCommandLine.substr(cut + 1));
  auto taken = [&](const std::string& name) {
    for (const EnumServiceStatus& s : all)
      if (iequals(s.serviceName, name)) return true;
    return false;
  };
  std::string name = base;
  for (int n = 1; taken(name); ++n) name = base + "_" + std::to_string(n);
  ServiceCreateInfo info;
  info.serviceName = name;
  info.displayName = name;
  info.serviceType = svctype::Win32OwnProcess;
  info.startType = startupMode == TJclServiceStartType::sstAuto       ? svcstart::Auto
                   : startupMode == TJclServiceStartType::sstDisabled ? svcstart::Disabled
                                                                      : svcstart::Demand;
  info.errorControl = 1;
  info.binaryPathName = fullCommandLine;
  SC_HANDLE service = 0;
  bool created = scCreateService(manager, info, &service) == svcerr::Success;
  scUnlockDatabase(lock);
  if (created && info.startType != svcstart::Disabled &&
      scStartService(service) != svcerr::Success) {
    scDeleteService(service);
    created = false;
  }
  if (service) scCloseHandle(service);
  scCloseHandle(manager);
  TOSVersion os = GetOSVersion();
  if (created && !description.empty() && (os == TOSVersion::osWin2000 || os == TOSVersion::osWinXP))
    WriteRegistryString("\\System\\CurrentControlSet\\Services\\" + name, "Description",
                        description, false, HKEY_LOCAL_MACHINE);
  return created;
}

void TtalvoStartupItemServices::SaveToXMLNode(pugi::xml_node node) {
  TtalvoStartupItemBase::SaveToXMLNode(node);
  if (!node) return;
  SetXMLChildText(node, "Name", FDisplayName);
  SetXMLChildText(node, "Path", WithSystemRootVariable(FileSummary().FullCommandLine()));
  SetXMLChildText(node, "Reference", FReference);
  SetXMLChildText(node, "RemoteMachineName", FRemoteMachineName);
  SetXMLChildText(node, "RegValueName", FServiceName);
  SetXMLChildText(node, "ServiceStatus",
                  FStartupMode == TJclServiceStartType::sstDisabled ? "4"
                  : FStartupMode == TJclServiceStartType::sstAuto   ? "2"
                                                                    : "0");
}

void TtalvoStartupItemServices::ApplyProfileTo(TtalvoStartupItemBase& live) {
  if (auto* service = dynamic_cast<TtalvoStartupItemServices*>(&live))
    service->SetIsAutomatic(FIsAutomatic);
}

}  // namespace nimbrel
